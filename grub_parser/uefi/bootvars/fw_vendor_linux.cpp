#include "grub_parser/uefi/bootvars/fw_vendor_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/endian.h"
#include "linex/fd_io.h"
#include "linex/smbios.h"

namespace Uefi {

namespace fw_vendor_linux_cpp { namespace {

struct TablePaths {
  std::string dmi = kDefaultDmiTablesDirectory;
  std::string memory = kDefaultPhysicalMemory;
};

std::mutex& PathsMutex() {
  static std::mutex m;
  return m;
}
TablePaths& Paths() {
  static TablePaths paths;
  return paths;
}

class Fd {
 public:
  explicit Fd(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

// Reads up to `size` bytes at `offset`, repeating until all came, the end
// was reached or a failure other than an interruption; the count read.
std::size_t ReadAt(int fd, unsigned long long offset, unsigned char* out, std::size_t size) {
  return LinuxEx::PreadAll(fd, out, size, static_cast<off_t>(offset));
}

// A whole small file, at most `limit` bytes; false when it cannot be read
// or is longer.
bool ReadWhole(const std::string& path, std::size_t limit, std::vector<unsigned char>& out) {
  const Fd fd(path);
  if (fd.Get() < 0) return false;
  out.assign(limit + 1, 0);
  const std::size_t got = ReadAt(fd.Get(), 0, out.data(), out.size());
  if (got > limit) return false;
  out.resize(got);
  return true;
}

unsigned char Sum(const unsigned char* p, std::size_t n) {
  unsigned char s = 0;
  for (std::size_t i = 0; i < n; ++i) s = static_cast<unsigned char>(s + p[i]);
  return s;
}

// The vendor string of the first BIOS-information structure.
Common::WString VendorOf(const unsigned char* table, std::size_t length, unsigned short count) {
  using namespace LinuxEx::SMBIOS;
  const Header* bios = FindStructure(table, length, count, 0);
  if (!bios || bios->length <= 4) return Common::WString();
  const std::size_t available = length - static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(bios) - table);
  const char* vendor = GetString(bios, available, reinterpret_cast<const unsigned char*>(bios)[4], "");
  Common::WString out;
  for (const char* p = vendor; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
  return out;
}

// The kernel's copy of the tables. False when there is none (the memory
// scan is then tried).
bool VendorFromSysfs(const std::string& directory, Common::WString& vendor) {
  std::vector<unsigned char> entry;
  if (!ReadWhole(directory + "/smbios_entry_point", 64, entry)) return false;
  std::vector<unsigned char> table;
  if (!ReadWhole(directory + "/DMI", kMaxSmbiosTable, table)) return false;
  std::size_t length = 0;
  unsigned short count = 0xFFFF;
  if (entry.size() >= 24 && std::memcmp(entry.data(), "_SM3_", 5) == 0) {
    const unsigned int entryLength = entry[6];
    if (entryLength < 24 || entryLength > entry.size() || Sum(entry.data(), entryLength) != 0) return false;
    // SMBIOS 3: no structure count; the maximum size bounds the walk.
    length = Common::LoadLE32(entry.data() + 12);
  } else {
    LinuxEx::SMBIOS::EntryPoint point{};
    std::memcpy(point.bytes, entry.data(), std::min(entry.size(), sizeof point.bytes));
    if (!LinuxEx::SMBIOS::RecognizeEntryPoint(point)) return false;
    length = point.TableLength();
    count = point.StructureCount();
  }
  if (length > table.size()) length = table.size();
  vendor = VendorOf(table.data(), length, count);
  return true;
}

Common::WString VendorFromMemory(const std::string& device) {
  const Fd fd(device);
  if (fd.Get() < 0) return Common::WString();
  LinuxEx::SMBIOS::EntryPoint point{};
  bool found = false;
  for (unsigned long long offset = 0xF0000; offset <= 0xFFFF0; offset += 16) {
    if (ReadAt(fd.Get(), offset, point.bytes, sizeof point.bytes) < sizeof point.bytes) break;
    if (LinuxEx::SMBIOS::RecognizeEntryPoint(point)) {
      found = true;
      break;
    }
  }
  if (!found) return Common::WString();
  const std::size_t length = point.TableLength();
  std::vector<unsigned char> table(length);
  if (ReadAt(fd.Get(), point.TableAddress(), table.data(), length) < length) return Common::WString();
  return VendorOf(table.data(), length, point.StructureCount());
}

} }  // namespace fw_vendor_linux_cpp

void SetFirmwareTablePaths(const std::string& dmiTablesDirectory, const std::string& physicalMemory) {
  std::lock_guard<std::mutex> lock(fw_vendor_linux_cpp::PathsMutex());
  fw_vendor_linux_cpp::Paths().dmi = dmiTablesDirectory.empty() ? kDefaultDmiTablesDirectory : dmiTablesDirectory;
  fw_vendor_linux_cpp::Paths().memory = physicalMemory.empty() ? kDefaultPhysicalMemory : physicalMemory;
}

Common::WString GetFirmwareVendor() {
  fw_vendor_linux_cpp::TablePaths paths;
  {
    std::lock_guard<std::mutex> lock(fw_vendor_linux_cpp::PathsMutex());
    paths = fw_vendor_linux_cpp::Paths();
  }
  Common::WString vendor;
  if (fw_vendor_linux_cpp::VendorFromSysfs(paths.dmi, vendor)) return vendor;
  return fw_vendor_linux_cpp::VendorFromMemory(paths.memory);
}

bool IsUsingBootVariablesAllowed() { return GetFirmwareVendor() != Common::Utf8ToWString("Hewlett-Packard"); }

}  // namespace Uefi
