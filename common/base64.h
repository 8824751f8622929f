#pragma once

// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks) between
// bytes and text of any character unit; the system's strings use
// unsigned short.

#include <cstddef>
#include <string>
#include <vector>

namespace Base64 {

namespace Detail {

inline constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Class of an ASCII code: 0-63 alphabet value, kBlank, kPad or kInvalid.
inline constexpr signed char kBlank = -2;
inline constexpr signed char kPad = -3;
inline constexpr signed char kInvalid = -1;

constexpr signed char ClassOf(unsigned code) {
  if (code >= 'A' && code <= 'Z') return static_cast<signed char>(code - 'A');
  if (code >= 'a' && code <= 'z') return static_cast<signed char>(code - 'a' + 26);
  if (code >= '0' && code <= '9') return static_cast<signed char>(code - '0' + 52);
  if (code == '+') return 62;
  if (code == '/') return 63;
  if (code == '=') return kPad;
  if (code == '\t' || code == '\n' || code == '\r' || code == ' ') return kBlank;
  return kInvalid;
}

}  // namespace Detail

// Units needed for n bytes.
constexpr std::size_t EncodedLength(std::size_t n) { return (n + 2) / 3 * 4; }
// Bytes that m units can decode to at most.
constexpr std::size_t MaxDecodedLength(std::size_t m) { return (m + 3) / 4 * 3; }

// Writes the Base64 of [begin, end) to `out` (room for EncodedLength units,
// no terminator) and returns the position after the last unit.
template <class Char>
Char* Encode(Char* out, const unsigned char* begin, const unsigned char* end) {
  using Detail::kAlphabet;
  while (end - begin >= 3) {
    const unsigned v = (static_cast<unsigned>(begin[0]) << 16) |
                       (static_cast<unsigned>(begin[1]) << 8) | begin[2];
    *out++ = static_cast<Char>(kAlphabet[(v >> 18) & 63]);
    *out++ = static_cast<Char>(kAlphabet[(v >> 12) & 63]);
    *out++ = static_cast<Char>(kAlphabet[(v >> 6) & 63]);
    *out++ = static_cast<Char>(kAlphabet[v & 63]);
    begin += 3;
  }
  if (end - begin == 1) {
    *out++ = static_cast<Char>(kAlphabet[begin[0] >> 2]);
    *out++ = static_cast<Char>(kAlphabet[(begin[0] & 3) << 4]);
    *out++ = static_cast<Char>('=');
    *out++ = static_cast<Char>('=');
  } else if (end - begin == 2) {
    const unsigned v = (static_cast<unsigned>(begin[0]) << 8) | begin[1];
    *out++ = static_cast<Char>(kAlphabet[(v >> 10) & 63]);
    *out++ = static_cast<Char>(kAlphabet[(v >> 4) & 63]);
    *out++ = static_cast<Char>(kAlphabet[(v & 15) << 2]);
    *out++ = static_cast<Char>('=');
  }
  return out;
}

// Decodes [begin, end) into `out` (room for MaxDecodedLength bytes) and
// returns the position after the last byte, or null when the text is no
// valid Base64 (some bytes may have been written then). Blanks (tab, LF, CR,
// space) are skipped wherever they stand.
template <class Char>
unsigned char* Decode(unsigned char* out, const Char* begin, const Char* end) {
  using namespace Detail;
  unsigned accumulator = 0;
  int inGroup = 0;
  const Char* p = begin;
  auto classAt = [](Char c) -> signed char {
    const unsigned long long code = static_cast<unsigned long long>(c);
    return code > 0x7F ? kInvalid : ClassOf(static_cast<unsigned>(code));
  };
  for (; p != end; ++p) {
    const signed char k = classAt(*p);
    if (k == kInvalid) return nullptr;
    if (k == kBlank) continue;
    if (k == kPad) break;
    accumulator = (accumulator << 6) | static_cast<unsigned>(k);
    if (++inGroup == 4) {
      *out++ = static_cast<unsigned char>(accumulator >> 16);
      *out++ = static_cast<unsigned char>(accumulator >> 8);
      *out++ = static_cast<unsigned char>(accumulator);
      accumulator = 0;
      inGroup = 0;
    }
  }
  if (p == end) return inGroup == 0 ? out : nullptr;

  // A pad character at *p.
  if (inGroup == 2) {
    ++p;
    while (p != end && classAt(*p) == kBlank) ++p;
    if (p == end || classAt(*p) != kPad) return nullptr;
    *out++ = static_cast<unsigned char>(accumulator >> 4);
  } else if (inGroup == 3) {
    *out++ = static_cast<unsigned char>(accumulator >> 10);
    *out++ = static_cast<unsigned char>(accumulator >> 2);
  } else {
    return nullptr;
  }
  for (++p; p != end; ++p)
    if (classAt(*p) != kBlank) return nullptr;
  return out;
}

// Convenience over whole strings.
template <class Char>
std::basic_string<Char> EncodeToString(const unsigned char* data, std::size_t size) {
  std::basic_string<Char> text(EncodedLength(size), Char());
  if (size) Encode<Char>(text.data(), data, data + size);
  return text;
}

template <class Char>
bool DecodeString(const std::basic_string<Char>& text, std::vector<unsigned char>& bytes) {
  bytes.assign(MaxDecodedLength(text.size()) + 1, 0);
  unsigned char* end = Decode<Char>(bytes.data(), text.data(), text.data() + text.size());
  if (!end) {
    bytes.clear();
    return false;
  }
  bytes.resize(static_cast<std::size_t>(end - bytes.data()));
  return true;
}

}  // namespace Base64
