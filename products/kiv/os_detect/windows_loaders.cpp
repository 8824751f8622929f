// Windows and DOS installations from their loaders: NTLDR with boot.ini,
// the Windows boot manager with its BCD store (BIOS and UEFI), and IO.SYS
// with MSDOS.SYS. Every failure ends only the loader or entry at hand,
// with a line in the debug trace.

#include <cstring>

#include "file/file.h"
#include "products/kiv/cfg_os/bootini/bootini.h"
#include "products/kiv/cfg_os/nt_boot.h"
#include "products/kiv/cfg_os/nt_boot_entry_info.h"
#include "products/kiv/cfg_os/nt_version.h"
#include "products/kiv/cfg_os/os_loader.h"
#include "products/kiv/cfg_os/vista_bmgr/vista_bmgr.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/kiv_da/supp.h"
#include "products/kiv/os_detect/file_readers.h"
#include "products/kiv/os_detect/os_iterator.h"
#include "products/kiv/os_enum/common.h"

namespace kiv {

using namespace os_detect_detail;

namespace windows_loaders_cpp { namespace {

wstring W(const char16_t* text) { return Common::ToWString(text); }

// The mounted root, released with "DMNT" when it goes.
struct MountedRoot {
  std::unique_ptr<rio_dir> root;
  explicit MountedRoot(const partition_info* partition) : root(partition->MountRootFolder()) {}
  ~MountedRoot() {
    if (root) ReleaseRootFolder(root);
  }
  MountedRoot(const MountedRoot&) = delete;
  MountedRoot& operator=(const MountedRoot&) = delete;
};

bool Contains(const char* data, unsigned int size, const char* text) {
  const std::size_t n = std::strlen(text);
  if (n == 0 || size < n) return false;
  for (std::size_t i = 0; i + n <= size; ++i)
    if (std::memcmp(data + i, text, n) == 0) return true;
  return false;
}

// The drive letter, colon and backslash go; a shorter text goes whole.
template <class String>
String WithoutDrive(const String& path) {
  return path.size() > 3 ? path.substr(3) : String();
}

} }  // namespace windows_loaders_cpp

kiv_api::os_type GetWindowsTypeByIoSys(rio_dir* root, const wstring& fileName) {
  std::unique_ptr<char[]> data;
  const unsigned int size = ReadFile(root, fileName, data);
  if (!size) return kiv_api::os_win95;
  if (windows_loaders_cpp::Contains(data.get(), size, "MSCM")) return kiv_api::os_winme;
  if (windows_loaders_cpp::Contains(data.get(), size, "Windows 98")) return kiv_api::os_win98;
  if (windows_loaders_cpp::Contains(data.get(), size, "FAT32")) return kiv_api::os_win95osr2;
  return kiv_api::os_win95;
}

void os_iterator_impl::DetectNtLoader(const disk_info* disk, partition_info* partition) {
  windows_loaders_cpp::MountedRoot mounted(partition);
  if (!mounted.root) {
    DebugTrace("Root folder not mounted!");
    return;
  }
  DetectNtLoader(disk, partition, mounted.root.get());
}

void os_iterator_impl::DetectNtLoader(const disk_info* disk, partition_info* partition, rio_dir* root) {
  if (GetFileSize(root, windows_loaders_cpp::W(u"ntldr")) == 0) {
    DebugTrace("ntldr is absent or empty");
    return;
  }
  std::unique_ptr<char[]> text;
  const unsigned int size = ReadFile(root, windows_loaders_cpp::W(u"boot.ini"), text);
  if (!size) {
    DebugTrace("boot.ini is absent or empty");
    return;
  }
  {
    trace_frame frame("boot.ini file content");
    unsigned int position = 0;
    std::string line;
    while (GetLine(line, text.get(), position, size)) DebugTrace("%s", line.c_str());
  }
  text.reset();
  std::unique_ptr<nt_boot_parser> parser = OpenBootini(root);
  if (!parser) return;
  DetectCommonNtLoader(disk, partition, parser.get(), root);
}

void os_iterator_impl::DetectVistaLoader(const disk_info* disk, partition_info* partition) {
  windows_loaders_cpp::MountedRoot mounted(partition);
  if (!mounted.root) {
    DebugTrace("Root folder not mounted!");
    return;
  }
  DetectVistaLoader(disk, partition, mounted.root.get());
}

void os_iterator_impl::DetectVistaLoader(const disk_info* disk, partition_info* partition, rio_dir* root) {
  const wstring name = windows_loaders_cpp::W(u"bootmgr");
  std::unique_ptr<i_dir::iterator> entry(root->GetIterator(name.c_str()));
  if (!entry || entry->IsErrorPending()) {
    (void)root->GetError();
    DebugTrace("Bootmgr is absent. Try to detect ntldr");
    DetectNtLoader(disk, partition, root);
    return;
  }
  std::unique_ptr<nt_boot_parser> parser = OpenVistaBootmgr(root, static_cast<BootType>(0), true);
  if (parser) DetectCommonNtLoader(disk, partition, parser.get(), root);
}

void os_iterator_impl::DetectWbmLoaderOnUefi(disk_info* disk, partition_info* espPartition, rio_dir* efiDirectory) {
  std::unique_ptr<rio_dir> microsoft = OpenExistentDir(efiDirectory, windows_loaders_cpp::W(u"Microsoft"));
  if (!microsoft) return;
  std::unique_ptr<nt_boot_parser> parser = OpenVistaBootmgr(microsoft.get(), static_cast<BootType>(1), true);
  if (parser) DetectCommonNtLoader(disk, espPartition, parser.get(), microsoft.get());
}

void os_iterator_impl::DetectCommonNtLoader(const disk_info* disk, partition_info* bootPartition,
                                            nt_boot_parser* parser, rio_dir* bootDirectory) {
  std::unique_ptr<nt_boot_iterator> it = parser->GetIterator();
  if (!it) return;
  const number_order order = parser->GetNumberOrder();
  if (static_cast<unsigned int>(order) > 2) return;
  for (; it->Valid(); it->Next()) {
    std::unique_ptr<nt_boot_entry> entry = it->GetEntry();
    if (!entry) continue;
    if (entry->IsNtldrEntry()) {
      DetectNtLoader(disk, bootPartition, bootDirectory);
    } else if (entry->IsNtKernelEntry()) {
      NtBootEntryInfo info;
      os_info_impl record(kiv_api::os_no_type);
      record.SetName(entry->GetName());
      record.SetBootPartition(*bootPartition);
      info.Fill(entry.get(), order, os_device);
      std::unique_ptr<partition_info> system = info.GetSystemPartition(disk, bootPartition);
      if (!system) {
        DebugTrace("System partition not defined!");
        continue;
      }
      record.SetSystemPartition(system);
      const wstring systemRoot = entry->GetSystemRoot();
      if (systemRoot.empty()) {
        DebugTrace("System root not defined!");
        continue;
      }
      record.SetSystemRoot(systemRoot);
      windows_loaders_cpp::MountedRoot mounted(record.GetSystemPartition());
      if (!mounted.root) {
        DebugTrace("System root folder not mounted!");
        continue;
      }
      unsigned int major = 0, minor = 0;
      if (GetWinntVer(mounted.root.get(), systemRoot, major, minor)) {
        const kiv_api::os_type type = kiv_api::GetWinntTypeByPeVer(major, minor);
        if (type != kiv_api::os_no_type) {
          record.SetOsType(type);
          AddOs(record);
        } else {
          DebugTrace("Unknown Windows version %u.%u", major, minor);
        }
      }
    } else if (entry->IsBootsectorEntry()) {
      letter_order letters;
      if (order == static_cast<number_order>(1)) letters = static_cast<letter_order>(6);
      else if (order == static_cast<number_order>(2)) letters = static_cast<letter_order>(7);
      else continue;
      const wstring file = entry->GetBootsectorFile();
      if (file.empty()) continue;
      std::unique_ptr<partition_info> found =
          m_helper.GetPartitionByLetter(static_cast<char>(file[0] & 0xFF), letters);
      if (!found) continue;
      windows_loaders_cpp::MountedRoot mounted(found.get());
      if (!mounted.root) continue;
      std::unique_ptr<char[]> sector;
      const unsigned int size = ReadFile(mounted.root.get(), windows_loaders_cpp::WithoutDrive(file), sector);
      if (size != 0 && size % 512 == 0 && DetectLoaderType(found.get(), sector.get()) == kOsLoaderIoSys)
        DetectWin9x(bootPartition);
    }
  }
}

void os_iterator_impl::DetectWin9x(partition_info* partition) {
  trace_frame frame("DetectWin9x");
  windows_loaders_cpp::MountedRoot mounted(partition);
  if (!mounted.root) {
    DebugTrace("Root folder not mounted!");
    return;
  }
  rio_dir* root = mounted.root.get();
  wstring loader = windows_loaders_cpp::W(u"winboot.sys");
  unsigned long long loaderSize = GetFileSize(root, loader);
  if (loaderSize == 0) {
    loader = windows_loaders_cpp::W(u"io.sys");
    loaderSize = GetFileSize(root, loader);
  }
  if (loaderSize == 0) {
    DebugTrace("io.sys is absent or empty");
    return;
  }
  DebugTrace("io.sys size is %llu", loaderSize);
  if (loaderSize <= 99999) return;  // a plain DOS loader
  wstring config;
  for (const char16_t* name : {u"winboot.ini", u"msdos.w40", u"msdos.sys"}) {
    if (GetFileSize(root, windows_loaders_cpp::W(name)) != 0) {
      config = windows_loaders_cpp::W(name);
      break;
    }
  }
  if (config.empty()) {
    DebugTrace("msdos.sys is absent");
    return;
  }
  const std::string windir = GetCommandValue(root, config, "Paths", "WinDir");
  if (windir.empty()) {
    DebugTrace("windir is absent");
    return;
  }
  DebugTrace("windir is %s", windir.c_str());
  const kiv_api::os_type type = GetWindowsTypeByIoSys(root, loader);
  os_info_impl record(type);
  record.SetBootPartition(*partition);
  std::unique_ptr<partition_info> system = m_helper.GetPartitionByLetter(windir[0], kiv_api::GetLetterOrderByOs(type));
  if (!system) {
    DebugTrace("System partition not defined");
    return;
  }
  record.SetSystemPartition(system);
  record.SetSystemRoot(GetFileStringByAnsi(windows_loaders_cpp::WithoutDrive(windir)));
  AddOs(record);
}

}  // namespace kiv
