#include "products/kiv/kiv_da/supp.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "common/numbers.h"
#include "fdisk/ver2c/format_message.h"

namespace supp_cpp { namespace {

std::string SuppNarrow(const Common::WString& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned short unit : text) out.push_back(static_cast<char>(unit & 0xFF));
  return out;
}

bool SuppIsBlank(unsigned short unit) { return unit == 0x20 || unit == 0xA0; }

template <class Text, class Unit>
void SuppBetween(Text& text, Unit c) {
  const auto first = text.find(c);
  if (first == Text::npos) return;
  const auto second = text.find(c, first + 1);
  if (second == Text::npos) return;
  text = text.substr(first + 1, second - first - 1);
}

} }  // namespace supp_cpp

bool CompareIgnoreCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

bool CompareIgnoreCase(const std::string& a, const char* b) { return b && strcasecmp(a.c_str(), b) == 0; }

bool CompareIgnoreCase(const Common::WString& a, const Common::WString& b) {
  return strcasecmp(supp_cpp::SuppNarrow(a).c_str(), supp_cpp::SuppNarrow(b).c_str()) == 0;
}

bool CompareIgnoreSpace(const unsigned short* a, const unsigned short* b) {
  if (!a || !b) return a == b;
  for (;; ++a, ++b) {
    if (*a == 0 || *b == 0) return *a == *b;
    if (*a != *b && !(supp_cpp::SuppIsBlank(*a) && supp_cpp::SuppIsBlank(*b))) return false;
  }
}

int Wcscmpi(const wchar_t* a, const wchar_t* b) {
  if (!a || !b) return a == b ? 0 : 1;
  for (;; ++a, ++b) {
    if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b))) return 1;
    if (*a == 0) return 0;
  }
}

int Stristr(const char* haystack, const char* needle) {
  if (!haystack || !needle || *haystack == '\0') return -1;
  const std::size_t n = std::strlen(needle);
  const std::size_t size = std::strlen(haystack);
  for (std::size_t i = 0; i + n <= size; ++i)
    if (strncasecmp(haystack + i, needle, n) == 0) return static_cast<int>(i);
  return -1;
}

bool Memstr(const void* block, const char* needle, int length) {
  if (!needle) return false;
  const std::size_t n = std::strlen(needle);
  if (n == 0) return true;
  if (!block || length < 0 || static_cast<std::size_t>(length) < n) return false;
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i + n <= static_cast<std::size_t>(length); ++i)
    if (std::memcmp(bytes + i, needle, n) == 0) return true;
  return false;
}

bool IsAnsiString(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool IsAllBytesEqu(const void* block, unsigned int length) {
  if (length <= 1) return true;
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (unsigned int i = 1; i < length; ++i)
    if (bytes[i] != bytes[0]) return false;
  return true;
}

bool CheckHardDiskBiosNum(unsigned int number) { return number >= 0x80 && number <= 0xFF; }

std::string GetAnsiByFileString(const Common::WString& text, bool) {
  std::string out;
  for (unsigned short unit : text) {
    if ((unit & 0xFF) == 0) break;
    out.push_back(static_cast<char>(unit & 0xFF));
  }
  return out;
}

Common::WString GetFileStringByAnsi(const std::string& text, bool) {
  Common::WString out;
  for (char c : text) {
    if (c == '\0') break;
    out.push_back(static_cast<unsigned char>(c));
  }
  return out;
}

bool GetStrBool(const Common::WString& text) {
  const std::string narrow = GetAnsiByFileString(text);
  return std::strtoul(narrow.c_str(), nullptr, 10) != 0;
}

void RemoveMicrosoftFromName(std::string& name) {
  const int at = Stristr(name.c_str(), "microsoft windows");
  if (at >= 0) name.erase(static_cast<std::size_t>(at), 10);
}

Common::WString GetDummyFileName(const Common::WString& name) {
  Common::WString out = name;
  const auto dot = out.rfind(u'.');
  if (dot == Common::WString::npos)
    out.push_back(u'~');
  else
    out.insert(dot, 1, u'~');
  return out;
}

void GetStringBetweenChars(std::string& text, char c) { supp_cpp::SuppBetween(text, c); }

void GetStringBetweenChars(Common::WString& text, unsigned short c) { supp_cpp::SuppBetween(text, c); }

unsigned short Crc16(const void* block, unsigned int length) {
  if (!block || length == 0) return 0;
  const auto* bytes = static_cast<const unsigned char*>(block);
  unsigned int reg = 0;
  for (unsigned int i = 0; i < length; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool top = (reg & 0x8000) != 0;
      reg = ((reg << 1) | ((bytes[i] >> bit) & 1u)) & 0xFFFF;
      if (top) reg ^= 0x1021;
    }
  }
  return static_cast<unsigned short>(reg);
}

namespace supp_cpp { namespace {

// Where the number of the component "word(...)" lies: the offsets of its
// "(" and of the ")" after it. False when the word's first occurrence is not
// followed directly by "(", or no ")" follows.
bool SuppFindComponent(const std::string& path, const char* word, std::size_t& open, std::size_t& close) {
  if (!word) return false;
  const int at = Stristr(path.c_str(), word);
  if (at < 0) return false;
  open = static_cast<std::size_t>(at) + std::strlen(word);
  if (open >= path.size() || path[open] != '(') return false;
  close = path.find(')', open + 1);
  return close != std::string::npos;
}

} }  // namespace supp_cpp

int ParseMulti(const std::string& path, const char* word) {
  std::size_t open = 0, close = 0;
  if (!supp_cpp::SuppFindComponent(path, word, open, close)) return -1;
  return std::atoi(path.substr(open + 1, close - open - 1).c_str());
}

bool GetMultiNum(const std::string& path, const char* word, unsigned int radix, unsigned int& number) {
  std::size_t open = 0, close = 0;
  if (!supp_cpp::SuppFindComponent(path, word, open, close) || radix < 2 || radix > 36) return false;
  unsigned long long value = 0;
  const std::string digits = path.substr(open + 1, close - open - 1);
  if (!TextToNumber(value, digits.c_str(), static_cast<unsigned char>(radix)) || value > 0xFFFFFFFFull) return false;
  number = static_cast<unsigned int>(value);
  return true;
}

bool SetMultiNum(std::string& path, const char* word, unsigned int radix, unsigned int number) {
  std::size_t open = 0, close = 0;
  if (!supp_cpp::SuppFindComponent(path, word, open, close)) return false;
  char digits[24] = {};
  if (radix == 10)
    NumberToText(digits, number, kNumberTerminate);
  else
    HexNumberToText(digits, number, kNumberTerminate);
  path = path.substr(0, open + 1) + digits + path.substr(close);
  return true;
}

int GetRdiskByMulti(const std::string& path) { return ParseMulti(path, "rdisk"); }

int GetPartitionByMulti(const std::string& path) { return ParseMulti(path, "partition"); }

bool CheckMulti(const std::string& path) { return ParseMulti(path, "multi") == 0 && ParseMulti(path, "disk") == 0; }

Common::WString GetSysDirByMulti(const std::string& path) {
  const auto slash = path.find('\\');
  if (slash == std::string::npos) return Common::WString();
  return GetFileStringByAnsi(path.substr(slash + 1));
}

void SetMultiNum(std::string& path, const char* word, unsigned int number) {
  if (!word || *word == '\0') return;
  const std::size_t wordLength = std::strlen(word);
  std::size_t from = 0;
  while (from < path.size()) {
    const int found = Stristr(path.c_str() + from, word);
    if (found < 0) return;
    const std::size_t end = from + static_cast<std::size_t>(found) + wordLength;
    if (end >= path.size()) return;
    from = end + 1;  // the character after the word is taken to be '('
    const std::size_t close = path.find(')', from);
    if (close != std::string::npos) {
      char digits[16];
      std::snprintf(digits, sizeof(digits), "%u", number);
      path = path.substr(0, from) + digits + path.substr(close);
    }
  }
}

std::string GenerateMulti(int rdisk, int partition, const Common::WString& systemDirectory) {
  std::string path = "multi(0)disk(0)rdisk(0)partition(0)\\";
  SetMultiNum(path, "rdisk", static_cast<unsigned int>(rdisk));
  SetMultiNum(path, "partition", static_cast<unsigned int>(partition));
  return path + supp_cpp::SuppNarrow(systemDirectory);
}

namespace kiv {

Common::Error MakeFormattedError(unsigned long long location, unsigned int code, const Common::WString& templateText,
                                 const std::string& argument) {
  Fdisk::FormatMessage message(templateText.c_str());
  message << argument;
  return Common::Error(location, code, message.Text().c_str());
}

Common::Error MakeFormattedError(unsigned long long location, unsigned int code, const Common::WString& templateText,
                                 const Common::WString& argument) {
  Fdisk::FormatMessage message(templateText.c_str());
  message << argument;
  return Common::Error(location, code, message.Text().c_str());
}

}  // namespace kiv
