#pragma once

// The UTF-16 units of one code point and the point of a surrogate pair.
// Nothing is checked, as in utf8_form.h: a point below 0x10000 (a lone
// surrogate's value too) is one unit as it is, and a point past U+10FFFF is
// the caller's to refuse before it gets here.

namespace Common {

// Long, so that a decoder's "no point" (-1) is neither.
constexpr bool IsHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr bool IsSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// The point a high and a low surrogate stand for.
constexpr unsigned int SurrogatePairPoint(unsigned int high, unsigned int low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Writes the point's one or two units to `units` and returns how many.
inline unsigned int EncodeUtf16(unsigned int point, unsigned short* units) {
  if (point < 0x10000) {
    units[0] = static_cast<unsigned short>(point);
    return 1;
  }
  point -= 0x10000;
  units[0] = static_cast<unsigned short>(0xD800 + (point >> 10));
  units[1] = static_cast<unsigned short>(0xDC00 + (point & 0x3FF));
  return 2;
}

// `String` holds unsigned short units (WString).
template <class String>
void AppendUtf16(String& out, unsigned int point) {
  unsigned short units[2];
  out.append(units, EncodeUtf16(point, units));
}

}  // namespace Common
