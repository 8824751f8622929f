#include "backup/archive_name.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace backupmedia {

namespace archive_name_cpp { namespace {
constexpr std::size_t kNumberRoom = 10;  // any 32-bit number in decimal
} }  // namespace archive_name_cpp

ArchiveNameGenerator::ArchiveNameGenerator(const unsigned short* name) { SetBaseName(name); }

ArchiveNameGenerator::ArchiveNameGenerator(const ArchiveNameGenerator& other) {
  CopyBaseFrom(other);
}

ArchiveNameGenerator& ArchiveNameGenerator::operator=(const ArchiveNameGenerator& other) {
  if (this != &other) CopyBaseFrom(other);
  return *this;
}

ArchiveNameGenerator::~ArchiveNameGenerator() = default;

void ArchiveNameGenerator::CopyBaseFrom(const ArchiveNameGenerator& other) {
  if (!other.m_buffer) {
    m_buffer.reset();
    m_capacity = m_prefixLength = m_numberLength = m_suffixLength = 0;
    return;
  }
  const std::size_t capacity = other.m_prefixLength + other.m_suffixLength + archive_name_cpp::kNumberRoom;
  std::unique_ptr<unsigned short[]> buffer(new (std::nothrow) unsigned short[capacity]);
  if (!buffer) {
    m_buffer.reset();
    m_capacity = m_prefixLength = m_numberLength = m_suffixLength = 0;
    return;
  }
  std::memcpy(buffer.get(), other.m_buffer.get(), other.m_prefixLength * 2);
  std::memcpy(buffer.get() + other.m_prefixLength,
              other.m_buffer.get() + other.m_prefixLength + other.m_numberLength,
              other.m_suffixLength * 2);
  m_buffer = std::move(buffer);
  m_capacity = capacity;
  m_prefixLength = other.m_prefixLength;
  m_suffixLength = other.m_suffixLength;
  m_numberLength = 0;
}

void ArchiveNameGenerator::SetBaseName(const unsigned short* name) {
  std::size_t n = 0;
  if (name)
    while (name[n]) ++n;
  m_prefixLength = n;
  m_suffixLength = 1;
  m_numberLength = 0;
  for (std::size_t i = n; i-- > 0;) {
    const unsigned short c = name[i];
    if (c == u'.') {
      m_prefixLength = i;
      m_suffixLength = n - i + 1;
      break;
    }
    if (c == u'/' || c == u'\\') break;
  }
  m_buffer.reset(new (std::nothrow) unsigned short[n + 1 + archive_name_cpp::kNumberRoom]);
  if (!m_buffer) {
    m_capacity = m_prefixLength = m_numberLength = m_suffixLength = 0;
    return;
  }
  m_capacity = n + 1 + archive_name_cpp::kNumberRoom;
  if (n) std::memcpy(m_buffer.get(), name, n * 2);
  m_buffer[n] = 0;
}

std::size_t ArchiveNameGenerator::PrepareNumberPart(unsigned int number, char* text) const {
  switch (number) {
    case 0xFFFFFFFFu:
      std::memcpy(text, "$1", 3);
      return 2;
    case 0xFFFFFFFEu:
      std::memcpy(text, "$2", 3);
      return 2;
    case 0xFFFFFFFDu:
      text[0] = 0;
      return 1;
    default:
      return static_cast<std::size_t>(std::snprintf(text, 11, "%u", number));
  }
}

void ArchiveNameGenerator::SetNumberLen(std::size_t length) {
  if (!m_buffer || length == m_numberLength) return;
  if (m_prefixLength + length + m_suffixLength > m_capacity) return;  // never with 32-bit numbers
  std::memmove(m_buffer.get() + m_prefixLength + length,
               m_buffer.get() + m_prefixLength + m_numberLength, m_suffixLength * 2);
  m_numberLength = length;
}

unsigned short* ArchiveNameGenerator::GetName(unsigned int number) {
  if (!m_buffer) return nullptr;
  if (number == 0) {
    SetNumberLen(0);
    return m_buffer.get();
  }
  char text[11];
  const std::size_t length = PrepareNumberPart(number, text);
  SetNumberLen(length);
  if (m_numberLength != length) return nullptr;
  for (std::size_t i = 0; i < length; ++i)
    m_buffer[m_prefixLength + i] = static_cast<unsigned char>(text[i]);
  return m_buffer.get();
}

bool ArchiveNameGenerator::StripOutIndex(unsigned int number, const i_dir* dir) {
  if (!m_buffer || number == 0) return false;
  char text[11];
  const std::size_t length = PrepareNumberPart(number, text);
  if (length >= m_prefixLength) return false;
  const std::size_t start = m_prefixLength - length;
  if (dir && dir->IsPathSeparator(m_buffer[start - 1])) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (m_buffer[start + i] != static_cast<unsigned char>(text[i])) return false;
  m_prefixLength -= length;
  m_numberLength += length;
  return true;
}

}  // namespace backupmedia
