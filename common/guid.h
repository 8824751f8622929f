#pragma once

// GUIDs in the byte layout of GPT and EFI_GUID: a 32-bit and two 16-bit groups
// stored little-endian, then eight bytes in order. The all-zero GUID means
// none.

#include <cstring>
#include <string>
#include <type_traits>

#include "common/endian.h"

namespace Common {

struct LittleEndian {};

template <class ByteOrder>
class GuidTemplate;

template <>
class GuidTemplate<LittleEndian> {
 public:
  static constexpr unsigned int kSize = 16;

  constexpr GuidTemplate() noexcept : m_bytes{} {}
  // From the 16 stored bytes.
  static GuidTemplate FromBytes(const void* bytes) noexcept {
    GuidTemplate g;
    std::memcpy(g.m_bytes, bytes, kSize);
    return g;
  }
  // From the numeric groups as written in the text form.
  static GuidTemplate FromFields(unsigned int data1, unsigned short data2, unsigned short data3,
                                 const unsigned char (&data4)[8]) noexcept {
    GuidTemplate g;
    g.SetData1(data1);
    g.SetData2(data2);
    g.SetData3(data3);
    std::memcpy(g.m_bytes + 8, data4, 8);
    return g;
  }

  const unsigned char* Bytes() const noexcept { return m_bytes; }
  unsigned char* Bytes() noexcept { return m_bytes; }

  unsigned int GetData1() const noexcept {
    return LoadLE32(m_bytes);
  }
  unsigned short GetData2() const noexcept {
    return LoadLE16(m_bytes + 4);
  }
  unsigned short GetData3() const noexcept {
    return LoadLE16(m_bytes + 6);
  }
  // The last eight bytes, in order.
  const unsigned char* GetData4() const noexcept { return m_bytes + 8; }

  void SetData1(unsigned int v) noexcept {
    StoreLE32(m_bytes, v);
  }
  void SetData2(unsigned short v) noexcept {
    StoreLE16(m_bytes + 4, v);
  }
  void SetData3(unsigned short v) noexcept {
    StoreLE16(m_bytes + 6, v);
  }

  bool IsNull() const noexcept {
    for (unsigned char b : m_bytes) {
      if (b != 0) return false;
    }
    return true;
  }
  void Clear() noexcept { std::memset(m_bytes, 0, kSize); }

  friend bool operator==(const GuidTemplate& a, const GuidTemplate& b) noexcept {
    return std::memcmp(a.m_bytes, b.m_bytes, kSize) == 0;
  }
  friend bool operator!=(const GuidTemplate& a, const GuidTemplate& b) noexcept {
    return !(a == b);
  }
  // Byte order, for ordered containers.
  friend bool operator<(const GuidTemplate& a, const GuidTemplate& b) noexcept {
    return std::memcmp(a.m_bytes, b.m_bytes, kSize) < 0;
  }

 private:
  unsigned char m_bytes[kSize];
};

static_assert(sizeof(GuidTemplate<LittleEndian>) == 16);
static_assert(std::is_trivially_copyable_v<GuidTemplate<LittleEndian>>);
static_assert(std::is_standard_layout_v<GuidTemplate<LittleEndian>>);

using Guid = GuidTemplate<LittleEndian>;

// With a null name: a new random (version 4, RFC 4122 variant) GUID, true;
// false (GUID unchanged) when no random bytes can be had. A non-null name
// (name-based GUIDs are not made) answers false and leaves the GUID alone.
bool CreateGuid(GuidTemplate<LittleEndian>& guid, const char* name);

// Parses exactly "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hex digits of either
// case, nothing before or after). False for a null text (the GUID is then
// zeroed) or a text that does not match (the GUID is then left unchanged).
bool Text2Guid(GuidTemplate<LittleEndian>& guid, const char* text);

// How 16 GUID bytes are laid out: the first three groups little-endian (GPT,
// EFI_GUID), or every byte in the order its text reads (big-endian stores).
enum class GuidByteOrder { kGroupsLittleEndian, kAsText };
enum class GuidTextCase { kUpper, kLower };

// Writes the 36-character text of the 16 bytes and a terminating zero into
// `buffer` (at least 37 bytes) and returns it.
char* GuidBytesToText(char* buffer, const unsigned char* bytes, GuidByteOrder order, GuidTextCase textCase);

// Writes the 36-character upper-case text and a terminating zero into
// `buffer` (at least 37 bytes) and returns it; does nothing for a null buffer.
char* Guid2Text(char* buffer, const GuidTemplate<LittleEndian>& guid);
std::string Guid2Text(const GuidTemplate<LittleEndian>& guid);

}  // namespace Common
