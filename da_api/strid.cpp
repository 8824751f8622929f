#include "da_api/strid.h"

#include <cstring>
#include <vector>

namespace strid_cpp { namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How many conversions the form of w words reads, the way sscanf counts
// them: reading stops at the first mismatch.
unsigned int ScanForm(const char* text, const char* prefix, unsigned int w, unsigned int* words,
                      const char* suffix, unsigned int& number) {
  StridCursor s(text);
  unsigned int read = 0;
  if (!s.Literal(prefix) || !s.Literal("(")) return 0;
  for (unsigned int i = 0; i < w; ++i) {
    if (!s.Hex(8, words[i])) return read;
    ++read;
  }
  if (!suffix) return read;
  if (!s.Literal(")") || !s.Literal(suffix) || !s.Literal("(")) return read;
  unsigned long long value = 0;
  if (!s.Decimal(0xFFFFFFFFull, value)) return read;
  number = static_cast<unsigned int>(value);
  return read + 1;
}

} }  // namespace strid_cpp

bool StridCursor::Literal(const char* s) {
  const std::size_t n = std::strlen(s);
  if (std::strncmp(m_p, s, n) != 0) return false;
  m_p += n;
  return true;
}

bool StridCursor::Hex(unsigned int maxDigits, unsigned int& out) {
  SkipBlanks();
  unsigned int value = 0;
  unsigned int digits = 0;
  for (; digits < maxDigits; ++digits) {
    const int v = strid_cpp::HexValue(m_p[digits]);
    if (v < 0) break;
    value = (value << 4) | static_cast<unsigned int>(v);
  }
  if (digits == 0) return false;
  m_p += digits;
  out = value;
  return true;
}

bool StridCursor::Decimal(unsigned long long max, unsigned long long& out) {
  SkipBlanks();
  const char* p = m_p;
  unsigned long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const unsigned int digit = static_cast<unsigned int>(*p - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (p == m_p) return false;
  m_p = p;
  out = value;
  return true;
}

void StridCursor::SkipBlanks() {
  while (strid_cpp::IsBlank(*m_p)) ++m_p;
}

std::unique_ptr<char[]> GetStridItem(const unsigned short* strid, unsigned int n, bool& more) {
  more = false;
  if (!strid || n == 0) return nullptr;
  const unsigned short* p = strid;
  for (unsigned int seen = 0; seen < n; ++p) {
    if (*p == 0) return nullptr;
    if (*p == '\\') ++seen;
  }
  std::vector<char> item;
  int depth = 0;
  for (; *p && *p != '\\'; ++p) {
    const char c = static_cast<char>(*p & 0xFF);
    if (c == '(') ++depth;
    if (c == ')') --depth;
    item.push_back(depth > 0 ? c : strid_cpp::LowerAscii(c));
  }
  more = *p == '\\';
  auto out = std::make_unique<char[]>(item.size() + 1);
  if (!item.empty()) std::memcpy(out.get(), item.data(), item.size());
  out[item.size()] = '\0';
  return out;
}

bool ScanSernum(const char* text, const char* prefix, unsigned int& length, unsigned int* words,
                const char* suffix, unsigned int* extra) {
  length = 0;
  if (!text || !prefix || !words) return false;
  // The 12-byte form is left out: the identifiers know 16, 8 and 4 bytes.
  for (const unsigned int bytes : {16u, 8u, 4u}) {
    const unsigned int w = bytes / 4;
    unsigned int scanned[4] = {};
    unsigned int number = 0;
    const unsigned int read = strid_cpp::ScanForm(text, prefix, w, scanned, suffix, number);
    if (read == w || (suffix && read == w + 1)) {
      std::memcpy(words, scanned, w * sizeof(unsigned int));
      length = bytes;
      if (extra) *extra = read == w + 1 ? number : 0;
      return true;
    }
  }
  return false;
}

bool ScanEmulatedID(const char* text, const char* prefix, std::string& out) {
  if (!text || !prefix) return false;
  const std::size_t n = std::strlen(prefix);
  if (std::strncmp(text, prefix, n) != 0 || text[n] != '(') return false;
  const char* open = text + n + 1;
  const char* close = std::strchr(open, ')');
  if (!close) return false;
  out.assign(open, close);
  return true;
}

StridComputerType GetStridComputerType(const unsigned short* strid) {
  bool more = false;
  const std::unique_ptr<char[]> item = GetStridItem(strid, 1, more);
  if (!item) return kStridComputerNone;
  const char* local = "local";
  const char* p = item.get();
  std::size_t i = 0;
  for (; local[i] && strid_cpp::LowerAscii(p[i]) == local[i]; ++i) {
  }
  if (local[i] == 0 && p[i] == 0) return kStridComputerLocal;
  unsigned int length = 0;
  unsigned int words[4] = {};
  if (ScanSernum(p, "archpit", length, words)) return kStridComputerArchive;
  std::string name;
  if (ScanEmulatedID(p, "comp_emu", name)) return kStridComputerEmulated;
  return kStridComputerNone;
}
