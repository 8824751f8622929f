#include "common/guid.h"

#include "common/random.h"

namespace Common {

namespace guid_cpp { namespace {

constexpr unsigned int kGuidTextLength = 36;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDashPosition(unsigned int i) { return i == 8 || i == 13 || i == 18 || i == 23; }

} }  // namespace guid_cpp

bool CreateGuid(GuidTemplate<LittleEndian>& guid, const char* name) {
  if (name != nullptr) return false;
  unsigned char bytes[GuidTemplate<LittleEndian>::kSize];
  if (!Randomize(bytes, sizeof bytes, false)) return false;
  bytes[7] = static_cast<unsigned char>((bytes[7] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  guid = GuidTemplate<LittleEndian>::FromBytes(bytes);
  return true;
}

bool Text2Guid(GuidTemplate<LittleEndian>& guid, const char* text) {
  if (text == nullptr) {
    guid.Clear();
    return false;
  }
  // The 32 digits in text order.
  unsigned char nibbles[32];
  unsigned int count = 0;
  for (unsigned int i = 0; i < guid_cpp::kGuidTextLength; ++i) {
    const char c = text[i];
    if (c == 0) return false;
    if (guid_cpp::IsDashPosition(i)) {
      if (c != '-') return false;
      continue;
    }
    const int d = guid_cpp::HexDigit(c);
    if (d < 0) return false;
    nibbles[count++] = static_cast<unsigned char>(d);
  }
  if (text[guid_cpp::kGuidTextLength] != 0) return false;
  unsigned char text_bytes[16];
  for (unsigned int i = 0; i < 16; ++i) {
    text_bytes[i] = static_cast<unsigned char>(nibbles[2 * i] << 4 | nibbles[2 * i + 1]);
  }
  // The first three groups are numbers written most significant first.
  const unsigned char stored[16] = {
      text_bytes[3],  text_bytes[2],  text_bytes[1],  text_bytes[0],  text_bytes[5],
      text_bytes[4],  text_bytes[7],  text_bytes[6],  text_bytes[8],  text_bytes[9],
      text_bytes[10], text_bytes[11], text_bytes[12], text_bytes[13], text_bytes[14],
      text_bytes[15]};
  guid = GuidTemplate<LittleEndian>::FromBytes(stored);
  return true;
}

char* GuidBytesToText(char* buffer, const unsigned char* bytes, GuidByteOrder order, GuidTextCase textCase) {
  const char* hex = textCase == GuidTextCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  static const unsigned char kGroupsLittleEndian[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static const unsigned char kAsText[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const unsigned char* at = order == GuidByteOrder::kGroupsLittleEndian ? kGroupsLittleEndian : kAsText;
  char* p = buffer;
  for (unsigned int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = hex[bytes[at[i]] >> 4];
    *p++ = hex[bytes[at[i]] & 0xF];
  }
  *p = 0;
  return buffer;
}

char* Guid2Text(char* buffer, const GuidTemplate<LittleEndian>& guid) {
  if (buffer == nullptr) return nullptr;
  return GuidBytesToText(buffer, guid.Bytes(), GuidByteOrder::kGroupsLittleEndian, GuidTextCase::kUpper);
}

std::string Guid2Text(const GuidTemplate<LittleEndian>& guid) {
  char buffer[guid_cpp::kGuidTextLength + 1];
  return std::string(Guid2Text(buffer, guid), guid_cpp::kGuidTextLength);
}

}  // namespace Common
