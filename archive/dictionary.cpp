#include "archive/dictionary.h"

#include <unistd.h>

#include "archive/errors.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Itzam {

void AppendBigEndian(Bytes& out, unsigned long long value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

unsigned long long ReadBigEndian(BytesView in, std::size_t at, int bytes) {
  unsigned long long value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
  return value;
}

void AppendLittleEndian(Bytes& out, unsigned long long value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

unsigned long long ReadLittleEndian(BytesView in, std::size_t at, int bytes) {
  unsigned long long value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
  return value;
}

void ThrowMalformedValue(unsigned long long location) {
  throw Archive::Damage(location, "temporary ordered store", "a stored value does not decode");
}

Bytes ValueForm<Common::WString>::Encode(const Common::WString& value) {
  if (value.size() > 0xFFFF) throw Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  Bytes out;
  out.reserve(2 + 2 * value.size());
  AppendLittleEndian(out, value.size(), 2);
  for (unsigned short unit : value) AppendLittleEndian(out, unit, 2);
  return out;
}

bool ValueForm<Common::WString>::Decode(BytesView bytes, Common::WString& value) {
  if (bytes.size() < 2) return false;
  const std::size_t n = ReadLittleEndian(bytes, 0, 2);
  if (bytes.size() != 2 + 2 * n) return false;
  value.resize(n);
  for (std::size_t i = 0; i < n; ++i) value[i] = static_cast<unsigned short>(ReadLittleEndian(bytes, 2 + 2 * i, 2));
  return true;
}

std::unique_ptr<Store> OpenStore(const Common::WString& path, std::size_t pageBytes) {
  return std::make_unique<Store>(Common::WStringToUtf8(path), pageBytes);
}

void RemoveFile(const Common::WString& path) noexcept {
  if (!path.empty()) (void)::unlink(Common::WStringToUtf8(path).c_str());
}

}  // namespace Itzam
