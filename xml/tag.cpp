#include "xml/xml_parser.h"

#include "common/base64.h"
#include "common/text.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace tag_cpp { namespace {

template <class T>
T LeadingDigits(const xml_parser::string16& text) {
  T value = 0;
  for (unsigned short c : text) {
    if (c < '0' || c > '9') break;
    const T digit = static_cast<T>(c - '0');
    if (value > (static_cast<T>(-1) - digit) / 10) return static_cast<T>(-1);
    value = value * 10 + digit;
  }
  return value;
}

xml_parser::string16 Ascii(const std::string& text) {
  return xml_parser::string16(text.begin(), text.end());
}

// Base64 is made in pieces of this many bytes (a multiple of 3, so the
// pieces join into one text).
constexpr std::size_t kBase64Chunk = 1536;

} }  // namespace tag_cpp

unsigned int xml_parser::attribute::getUInt() const {
  return tag_cpp::LeadingDigits<unsigned int>(m_value);
}

unsigned long long xml_parser::attribute::getULongLong() const {
  return tag_cpp::LeadingDigits<unsigned long long>(m_value);
}

xml_parser::tag::tag(const std::string& name) : m_name(name), m_texts(1) {}

xml_parser::tag::tag(const tag& other)
    : m_name(other.m_name), m_attributes(other.m_attributes), m_texts(other.m_texts) {
  m_children.reserve(other.m_children.size());
  for (const auto& child : other.m_children) m_children.push_back(std::make_unique<tag>(*child));
}

xml_parser::tag& xml_parser::tag::operator=(const tag& other) {
  if (this != &other) {
    tag copy(other);
    m_name.swap(copy.m_name);
    m_attributes.swap(copy.m_attributes);
    m_children.swap(copy.m_children);
    m_texts.swap(copy.m_texts);
  }
  return *this;
}

xml_parser::tag::~tag() = default;

void xml_parser::tag::setUInt(const std::string& name, unsigned int value) {
  m_attributes[name] = attribute(tag_cpp::Ascii(std::to_string(value)));
}

void xml_parser::tag::setULongLong(const std::string& name, unsigned long long value) {
  m_attributes[name] = attribute(tag_cpp::Ascii(std::to_string(value)));
}

void xml_parser::tag::setCString(const std::string& name, const char* value) {
  string16 text;
  if (value) Common::ConvertFromUtf8(text, value, std::strlen(value));
  m_attributes[name] = attribute(text);
}

void xml_parser::tag::setString(const std::string& name, const string16& value) {
  m_attributes[name] = attribute(value);
}

const xml_parser::attribute* xml_parser::tag::findAttribute(const std::string& name) const {
  auto it = m_attributes.find(name);
  return it == m_attributes.end() ? nullptr : &it->second;
}

bool xml_parser::tag::removeAttribute(const std::string& name) {
  return m_attributes.erase(name) != 0;
}

unsigned int xml_parser::tag::getUInt(const std::string& name, unsigned int defaultValue) const {
  const attribute* a = findAttribute(name);
  return a ? a->getUInt() : defaultValue;
}

unsigned long long xml_parser::tag::getULongLong(const std::string& name,
                                                 unsigned long long defaultValue) const {
  const attribute* a = findAttribute(name);
  return a ? a->getULongLong() : defaultValue;
}

std::string xml_parser::tag::getCString(const std::string& name, const char* defaultValue) const {
  const attribute* a = findAttribute(name);
  if (!a) return defaultValue ? std::string(defaultValue) : std::string();
  std::string out;
  Common::ConvertToUtf8(out, a->getString().data(), a->getString().size());
  return out;
}

xml_parser::string16 xml_parser::tag::getString(const std::string& name,
                                                const string16& defaultValue) const {
  const attribute* a = findAttribute(name);
  return a ? a->getString() : defaultValue;
}

xml_parser::tag* xml_parser::tag::getChild(std::size_t index) const {
  return index < m_children.size() ? m_children[index].get() : nullptr;
}

xml_parser::tag* xml_parser::tag::findTag(const std::string& name) const {
  for (const auto& child : m_children)
    if (child->m_name == name) return child.get();
  return nullptr;
}

xml_parser::tag* xml_parser::tag::findTag(const std::string& name,
                                          const std::string& attributeName,
                                          const string16& value) const {
  for (const auto& child : m_children) {
    if (child->m_name != name) continue;
    const attribute* a = child->findAttribute(attributeName);
    if (a && a->getString() == value) return child.get();
  }
  return nullptr;
}

xml_parser::tag* xml_parser::tag::insertTag(std::size_t position, tag* child) {
  return insertTag(position, std::unique_ptr<tag>(child));
}

xml_parser::tag* xml_parser::tag::insertTag(std::size_t position, std::unique_ptr<tag> child) {
  if (!child) return nullptr;
  if (position >= m_texts.size()) position = m_texts.size() - 1;
  tag* raw = child.get();
  // Piece `position` stays before the child; a new empty piece follows it.
  m_texts.insert(m_texts.begin() + static_cast<std::ptrdiff_t>(position) + 1, string16());
  m_children.insert(m_children.begin() + static_cast<std::ptrdiff_t>(position), std::move(child));
  return raw;
}

std::unique_ptr<xml_parser::tag> xml_parser::tag::releaseTag(tag* child) {
  auto it = std::find_if(m_children.begin(), m_children.end(),
                         [child](const std::unique_ptr<tag>& c) { return c.get() == child; });
  if (!child || it == m_children.end()) return nullptr;
  const std::size_t index = static_cast<std::size_t>(it - m_children.begin());
  std::unique_ptr<tag> out = std::move(*it);
  m_children.erase(it);
  m_texts[index] += m_texts[index + 1];
  m_texts.erase(m_texts.begin() + static_cast<std::ptrdiff_t>(index) + 1);
  return out;
}

bool xml_parser::tag::removeTag(tag* child) { return releaseTag(child) != nullptr; }

void xml_parser::tag::setBase64(const unsigned char* data, std::size_t size) {
  string16 text;
  text.reserve(Base64::EncodedLength(size));
  unsigned short chunk[Base64::EncodedLength(tag_cpp::kBase64Chunk)];
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(tag_cpp::kBase64Chunk, size - done);
    unsigned short* end = Base64::Encode<unsigned short>(chunk, data + done, data + done + n);
    text.append(chunk, end);
    done += n;
  }
  m_texts[0] = std::move(text);
}

bool xml_parser::tag::getBase64(std::vector<unsigned char>& data) const {
  return Base64::DecodeString(m_texts[0], data);
}

xml_parser::xml_parser(const xml_parser& other)
    : m_root(other.m_root ? std::make_unique<tag>(*other.m_root) : nullptr) {}

xml_parser& xml_parser::operator=(const xml_parser& other) {
  if (this != &other) m_root = other.m_root ? std::make_unique<tag>(*other.m_root) : nullptr;
  return *this;
}

xml_parser::~xml_parser() = default;
