#include "common/registry/linux/key_file.h"

#include <limits>
#include <new>
#include <utility>

#include "common/base64.h"
#include "common/latin_text.h"
#include "common/registry/linux/reg_linux_errors.h"
#include "common/registry/reg_key.h"
#include "common/registry/reg_tools.h"
#include "common/text.h"
#include "common/text_table.h"
#include "common/utf16_form.h"
#include "file/file_error.h"
#include "file/xml_file.h"

namespace Common::RegLinux {

namespace key_file_cpp { namespace {

std::string KeyFileAttributeName(const char* name) { return std::string(name); }

xml_parser::tag* AppendNamedTag(xml_parser::tag& parent, const char* tagName, const WString& name) {
  auto child = std::make_unique<xml_parser::tag>(tagName);
  child->setString(kNameAttribute, name);
  return parent.insertTag(xml_parser::tag::npos, std::move(child));
}

Error DamagedKeyFile(unsigned long long location, unsigned line, unsigned column) {
  const ErrorFieldValue fields[] = {
      {"line", ErrorFieldType::Number, line, {}, {}},
      {"column", ErrorFieldType::Number, column, {}, {}},
  };
  return MakeFieldError(location, kLxDamagedKeyFile,
                        std::basic_string_view<unsigned short>(TEXT_REG_ERROR_LX_DAMAGED_KEY_FILE),
                        "line,column,$module", fields, 2);
}

bool IsClassicSpace(unsigned short c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One unsigned decimal number filling the whole text, as a classic stream
// extraction reads it, except that a minus sign is refused: the extraction
// would wrap "-1" to the largest number.
template <class T>
bool ParseDecimal(const WString& text, T& out) {
  std::size_t i = 0;
  while (i < text.size() && IsClassicSpace(text[i])) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return false;
  T value = 0;
  for (; i < text.size(); ++i) {
    const unsigned short c = text[i];
    if (c < '0' || c > '9') return false;
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return false;
    value = static_cast<T>(value * 10 + digit);
  }
  out = value;
  return true;
}

template <class T>
WString FormatDecimal(T value) {
  return Common::LatinToWString(std::to_string(value).c_str());
}

} }  // namespace key_file_cpp

std::unique_ptr<xml_parser::tag> CreateRegKeyRootXmlTag(const WString& name) {
  auto root = std::make_unique<xml_parser::tag>(kRootTag);
  root->setString(kNameAttribute, name);
  return root;
}

xml_parser::tag* CreateRegKeyXmlTag(xml_parser::tag& parent, const WString& name) {
  return key_file_cpp::AppendNamedTag(parent, kKeyTag, name);
}

xml_parser::tag* CreateRegValueXmlTag(xml_parser::tag& parent, const WString& name) {
  return key_file_cpp::AppendNamedTag(parent, kValueTag, name);
}

bool GetRegValueTypeNameFromXmlTag(const xml_parser::tag& element, WString& type) {
  type.clear();
  const xml_parser::attribute* found = element.findAttribute(key_file_cpp::KeyFileAttributeName(kTypeAttribute));
  if (!found) return false;
  type = found->getString();
  return true;
}

void SetRegValueTypeNameForXmlTag(xml_parser::tag& element, const WString& type) {
  element.setString(kTypeAttribute, type);
}

WString GetXmlTagName(const xml_parser::tag& element) {
  const xml_parser::attribute* found = element.findAttribute(key_file_cpp::KeyFileAttributeName(kNameAttribute));
  return found ? found->getString() : WString();
}

Error CheckKeyFileDepth(const xml_parser::tag& root) {
  struct Pending {
    const xml_parser::tag* element;
    std::size_t depth;
  };
  std::vector<Pending> pending{{&root, 0}};
  while (!pending.empty()) {
    const Pending at = pending.back();
    pending.pop_back();
    // A key may lie kRegistryMaxDepth levels below the root; its values one
    // level further.
    const bool isValue = at.element->getName() == kValueTag;
    if (at.depth > kRegistryMaxDepth + (isValue ? 1u : 0u))
      return Error(COMMON_LOCATION, kRegErrorTooDeep, TEXT_REG_ERROR_TOO_DEEP);
    for (std::size_t i = 0; i < at.element->getChildCount(); ++i)
      pending.push_back({at.element->getChild(i), at.depth + 1});
  }
  return Error();
}

Error LoadXmlData(ri_file* file, std::unique_ptr<xml_parser::tag>& root) {
  if (!file) return Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  file->Rewind();
  if (file->IsErrorPending()) return file->GetError();
  xml_parser document;
  unsigned line = 0;
  unsigned column = 0;
  if (!XmlReadFile(document, file, line, column)) {
    if (file->IsErrorPending()) return file->GetError();
    return key_file_cpp::DamagedKeyFile(COMMON_LOCATION, line, column);
  }
  std::unique_ptr<xml_parser::tag> loaded(document.releaseRoot());
  if (loaded) {
    const Error depth = CheckKeyFileDepth(*loaded);
    if (depth.Failed()) {
      Error error = key_file_cpp::DamagedKeyFile(COMMON_LOCATION, 0, 0);
      error.AddSuberror(depth);
      return error;
    }
  }
  root = std::move(loaded);
  return Error();
}

Error FormatKeyFile(const xml_parser::tag& root, std::string& text) {
  const Error depth = CheckKeyFileDepth(root);
  if (depth.Failed()) return depth;
  xml_parser document;
  document.setRoot(std::make_unique<xml_parser::tag>(root));
  std::string written;
  document.write(written, kKeyFileWriteMode);
  // A name or text the reader refuses (a NUL written as "&#0;", a lone
  // surrogate) would turn the key file into one that no longer opens, and
  // with it every key it holds.
  xml_parser reread;
  unsigned line = 0;
  unsigned column = 0;
  std::string again;
  if (!reread.read(written.data(), written.size(), line, column) || !reread.write(again, kKeyFileWriteMode) ||
      again != written) {
    return Error(COMMON_LOCATION, kLxUnwritableContent, TEXT_REG_ERROR_LX_UNWRITABLE_CONTENT);
  }
  text = std::move(written);
  return Error();
}

namespace key_file_cpp { namespace {

// Characters of XML 1.0 documents: no C0 control but tab, line feed and
// carriage return, no lone surrogate, no U+FFFE or U+FFFF. Our reader takes
// some of the others back, but other XML tools refuse the file.
bool IsXmlText(const WString& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned short unit = text[i];
    if (unit < 0x20 && unit != 0x9 && unit != 0xA && unit != 0xD) return false;
    if (unit == 0xFFFE || unit == 0xFFFF) return false;
    if (Common::IsLowSurrogate(unit)) return false;
    if (Common::IsHighSurrogate(unit)) {
      if (i + 1 >= text.size() || !Common::IsLowSurrogate(text[i + 1])) return false;
      ++i;
    }
  }
  return true;
}

} }  // namespace key_file_cpp

Error CheckStorableElement(bool value, const WString& name, const WString& type, const WString& data) {
  if (!key_file_cpp::IsXmlText(name) || !key_file_cpp::IsXmlText(type) || !key_file_cpp::IsXmlText(data))
    return Error(COMMON_LOCATION, kLxUnwritableContent, TEXT_REG_ERROR_LX_UNWRITABLE_CONTENT);
  std::unique_ptr<xml_parser::tag> probe = CreateRegKeyRootXmlTag(WString());
  if (value) {
    xml_parser::tag* element = CreateRegValueXmlTag(*probe, name);
    SetRegValueTypeNameForXmlTag(*element, type);
    element->setText(data, 0);
  } else {
    CreateRegKeyXmlTag(*probe, name);
  }
  std::string ignored;
  return FormatKeyFile(*probe, ignored);
}

Error SaveXmlData(ro_file* file, const xml_parser::tag& root) {
  if (!file) return Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  std::string text;
  const Error format = FormatKeyFile(root, text);
  if (format.Failed()) return format;
  file->Rewind();
  if (!file->IsErrorPending()) file->Truncate(0);
  std::size_t written = 0;
  while (!file->IsErrorPending() && written < text.size()) {
    const unsigned long part = static_cast<unsigned long>(text.size() - written);
    unsigned long done = 0;
    file->Write(text.data() + written, part, done);
    if (file->IsErrorPending()) break;
    written += done;
    if (done < part) file->SetError(Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
  }
  if (!file->IsErrorPending()) file->Flush();
  return file->GetError();
}

// --- value text -------------------------------------------------------------

WString RegValueText<WString>::Type2Str() { return Common::LatinToWString("TString"); }
WString RegValueText<WString>::ToString(const WString& value) { return value; }
bool RegValueText<WString>::FromString(const WString& text, WString& out) {
  out = text;
  return true;
}

WString RegValueText<std::vector<WString>>::Type2Str() { return Common::LatinToWString("TMultiString"); }

WString RegValueText<std::vector<WString>>::ToString(const std::vector<WString>& value) {
  WString text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i) text.push_back('\n');
    text += value[i];
  }
  return text;
}

bool RegValueText<std::vector<WString>>::FromString(const WString& text, std::vector<WString>& out) {
  std::vector<WString> strings;
  std::size_t start = 0;
  for (;;) {
    const std::size_t feed = text.find(static_cast<unsigned short>('\n'), start);
    if (feed == WString::npos) {
      // The piece after the last line feed counts only when it holds
      // something; the empty text is one empty string.
      if (start < text.size() || strings.empty()) strings.push_back(text.substr(start));
      break;
    }
    strings.push_back(text.substr(start, feed - start));
    start = feed + 1;
  }
  out = std::move(strings);
  return true;
}

WString RegValueText<std::uint32_t>::Type2Str() { return Common::LatinToWString("Tdword"); }
WString RegValueText<std::uint32_t>::ToString(std::uint32_t value) { return key_file_cpp::FormatDecimal(value); }
bool RegValueText<std::uint32_t>::FromString(const WString& text, std::uint32_t& out) {
  return key_file_cpp::ParseDecimal(text, out);
}

WString RegValueText<std::uint64_t>::Type2Str() { return Common::LatinToWString("Tqword"); }
WString RegValueText<std::uint64_t>::ToString(std::uint64_t value) { return key_file_cpp::FormatDecimal(value); }
bool RegValueText<std::uint64_t>::FromString(const WString& text, std::uint64_t& out) {
  return key_file_cpp::ParseDecimal(text, out);
}

WString RegValueText<std::vector<unsigned char>>::Type2Str() { return Common::LatinToWString("TBinaryValue"); }

WString RegValueText<std::vector<unsigned char>>::ToString(const std::vector<unsigned char>& value) {
  return Base64::EncodeToString<unsigned short>(value.data(), value.size());
}

bool RegValueText<std::vector<unsigned char>>::FromString(const WString& text, std::vector<unsigned char>& out) {
  std::vector<unsigned char> bytes;
  if (!Base64::DecodeString<unsigned short>(text, bytes)) return false;
  out = std::move(bytes);
  return true;
}

}  // namespace Common::RegLinux
