#include "restore/aw/bootability/kernel_version.h"

#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/numbers.h"
#include "restore/aw/bootability/helpers.h"

namespace RestoreAnywhere {

const char* const kUnknownKernelVersion = "Unknown";

namespace kernel_version_cpp { namespace {

// Offsets of the x86 boot protocol's setup header, from the image's start.
constexpr std::size_t kBootFlagOffset = 0x1FE;
constexpr std::size_t kHeaderMagicOffset = 0x202;
constexpr std::size_t kProtocolOffset = 0x206;
constexpr std::size_t kVersionPointerOffset = 0x20E;
constexpr std::size_t kHeaderEnd = 0x212;
constexpr std::size_t kVersionWindow = 512;
constexpr unsigned kBootFlag = 0xAA55;
// Protocols up to this one have no kernel version pointer.
constexpr unsigned kLastProtocolWithoutVersion = 0x01FE;

// Reads up to `size` bytes, looping over short reads; stops at the end of
// the file. The file's error, if any, stays pending.
std::size_t ReadUpTo(ri_file& file, unsigned char* buffer, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    unsigned long done = 0;
    file.Read(buffer + total, static_cast<unsigned long>(size - total), done);
    if (file.IsErrorPending() || done == 0 || done > size - total) break;
    total += done;
  }
  return total;
}

// A read that ended with the end-of-file error is a short file here, not a
// failure: the file keeps no error for it.
void ForgiveEndOfFile(ri_file& file) {
  if (file.PeekError().GetCode() == 0x40002u) file.ClearError();
}

} }  // namespace kernel_version_cpp

void CheckFile(file_object& file) {
  if (file.IsErrorPending()) throw file.GetError();
}

std::string GetKernelVersion(ri_file& file) {
  unsigned char header[kernel_version_cpp::kHeaderEnd] = {};
  const std::size_t got = kernel_version_cpp::ReadUpTo(file, header, sizeof header);
  kernel_version_cpp::ForgiveEndOfFile(file);
  CheckFile(file);
  if (got < kernel_version_cpp::kHeaderEnd) return {};
  if (std::memcmp(header + kernel_version_cpp::kHeaderMagicOffset, "HdrS", 4) != 0 ||
      Common::LoadLE16(header + kernel_version_cpp::kBootFlagOffset) != kernel_version_cpp::kBootFlag) {
    return {};
  }
  if (Common::LoadLE16(header + kernel_version_cpp::kProtocolOffset) <= kernel_version_cpp::kLastProtocolWithoutVersion) return kUnknownKernelVersion;
  // A 16-bit pointer plus 0x200 cannot leave the first 128 KiB of the file.
  const long long at = static_cast<long long>(Common::LoadLE16(header + kernel_version_cpp::kVersionPointerOffset)) + 0x200;
  file.Seek(at);
  CheckFile(file);
  std::vector<unsigned char> window(kernel_version_cpp::kVersionWindow);
  const std::size_t length = kernel_version_cpp::ReadUpTo(file, window.data(), window.size());
  kernel_version_cpp::ForgiveEndOfFile(file);
  CheckFile(file);
  const unsigned char* begin = window.data();
  const unsigned char* blank = static_cast<const unsigned char*>(std::memchr(begin, ' ', length));
  if (!blank) return kUnknownKernelVersion;
  return std::string(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(blank - begin));
}

KernelVersion::KernelVersion(const std::string& text) {
  const std::size_t run = text.find_first_not_of(".01234567890");
  std::vector<std::string> parts;
  Common::Split(text.substr(0, run), '.', parts);
  parts.resize(3);
  unsigned int value = 0;
  for (const std::string& part : parts) {
    unsigned long long number = 0;
    if (!part.empty() && TextToNumber(number, part.c_str(), 10)) {
      value = value * 256u + static_cast<unsigned int>(number);
    } else {
      value = 0;
    }
  }
  m_value = value;
}

std::string KernelVersion::ToString() const {
  return std::to_string((m_value >> 16) & 0xFF) + "." + std::to_string((m_value >> 8) & 0xFF) + "." +
         std::to_string(m_value & 0xFF);
}

}  // namespace RestoreAnywhere
