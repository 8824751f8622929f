// UTF-8 <-> UTF-16 without ICU: these run on every file name, so they are
// kept allocation-light and independent of any converter state.

#include "common/text.h"
#include "common/utf16_form.h"
#include "common/utf8_form.h"

namespace Common {

namespace text_utf8_cpp { namespace {

constexpr unsigned short kReplacement = '?';

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the source: at most n bytes, up to the first zero byte.
template <class Unit>
unsigned long BoundedLength(const Unit* src, unsigned long n) {
  unsigned long len = 0;
  while (len < n && src[len] != 0) ++len;
  return len;
}

// Decodes one well-formed sequence at src[0..len). Returns the number of bytes
// consumed and the code point in `cp`; on an ill-formed sequence returns the
// length of its maximal well-formed prefix (at least 1) and sets `cp` to -1.
// Three-byte encodings of surrogates are passed through as surrogate values:
// the caller decides whether they pair up.
unsigned long DecodeOne(const unsigned char* src, unsigned long len, long& cp) {
  const unsigned char b0 = src[0];
  cp = -1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  unsigned long need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  long value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 1;  // stray continuation byte, C0/C1 overlong lead, F5..FF
  }
  for (unsigned long i = 1; i <= need; ++i) {
    if (i >= len) return i;
    const unsigned char b = src[i];
    if (i == 1 ? (b < lo || b > hi) : !IsContinuation(b)) return i;
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  return need + 1;
}

} }  // namespace text_utf8_cpp

bool ConvertFromUtf8(WString& out, const char* src, unsigned long n) {
  out.clear();
  if (src == nullptr) return true;
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  const unsigned long len = text_utf8_cpp::BoundedLength(s, n);
  out.reserve(len);
  bool ok = true;
  unsigned long i = 0;
  while (i < len) {
    long cp;
    const unsigned long used = text_utf8_cpp::DecodeOne(s + i, len - i, cp);
    i += used;
    if (cp < 0) {
      out.push_back(text_utf8_cpp::kReplacement);
      ok = false;
    } else if (cp >= 0x10000) {
      AppendUtf16(out, static_cast<unsigned int>(cp));
    } else if (IsHighSurrogate(cp)) {
      // Older writers stored characters above U+FFFF as two three-byte
      // surrogate encodings; accept them when they form a pair.
      long low = -1;
      unsigned long usedLow = 0;
      if (i < len) usedLow = text_utf8_cpp::DecodeOne(s + i, len - i, low);
      if (IsLowSurrogate(low)) {
        i += usedLow;
        out.push_back(static_cast<unsigned short>(cp));
        out.push_back(static_cast<unsigned short>(low));
      } else {
        out.push_back(text_utf8_cpp::kReplacement);
        ok = false;
      }
    } else if (IsLowSurrogate(cp)) {
      out.push_back(text_utf8_cpp::kReplacement);
      ok = false;
    } else {
      out.push_back(static_cast<unsigned short>(cp));
    }
  }
  return ok;
}

bool ConvertToUtf8(std::string& out, const unsigned short* src, unsigned long n) {
  out.clear();
  if (src == nullptr) return true;
  const unsigned long len = text_utf8_cpp::BoundedLength(src, n);
  out.reserve(len);
  bool ok = true;
  for (unsigned long i = 0; i < len; ++i) {
    const unsigned int u = src[i];
    if (IsHighSurrogate(u) && i + 1 < len && IsLowSurrogate(src[i + 1])) {
      AppendUtf8(out, SurrogatePairPoint(u, src[i + 1]));
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      out.push_back(static_cast<char>(text_utf8_cpp::kReplacement));
      ok = false;
    } else {
      AppendUtf8(out, u);
    }
  }
  return ok;
}

WString ToWString(const char16_t* text) {
  WString out;
  if (text == nullptr) return out;
  while (*text) out.push_back(static_cast<unsigned short>(*text++));
  return out;
}

WString Utf8ToWString(const std::string& text) {
  WString out;
  (void)ConvertFromUtf8(out, text.c_str(), text.size());
  return out;
}

std::string WStringToUtf8(const WString& text) {
  std::string out;
  (void)ConvertToUtf8(out, text.c_str(), text.size());
  return out;
}

}  // namespace Common
