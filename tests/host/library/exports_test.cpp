// The names the host links against are exported by libkestrom.so.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "host/backup_common.h"
#include "host/backup_reader.h"
#include "host_test_util.h"

namespace exports_test {

TEST(Exports, EveryHostNameIsDefined) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&Backup_Init), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  int status = 0;
  const std::string symbols =
      HostTest::Capture("nm -D --defined-only -C '" + std::string(info.dli_fname) + "'", &status);
  ASSERT_EQ(status, 0);
  const char* names[] = {
      " Backup_Init\n", " Backup_Deinit\n", " BackupIo_Init\n", " BackupIo_Deinit\n",
      " Vantorell::Backup::Initer::Initer()\n", " Vantorell::Backup::Initer::~Initer()\n",
      " Vantorell::Backup::Initer::setSandbox(char const*)\n", " LoggingPrefs::LoggingPrefs()\n",
      " CommonErrorCode2RetCode(int)\n", " CommonError2RetCode(Common::Error const&)\n",
      " GetFirstErrorCode(Common::Error const&)\n", " DisplayError(char const*, Common::Error const&)\n",
      " getKestromError(unsigned int, unsigned int&)\n",
      " getKestromFileError(file_object*, int&, unsigned int&)\n",
      " getKestromNetworkError(int&, unsigned int&)\n", " deleteKestromSerializedError(char*)\n",
      " proxy_error\n", " CreateProxyDir(IBackupProxyClient*)\n",
      " KBackupProxyDir::KBackupProxyDir(IBackupProxyClient*)\n",
      " KBackupProxyRIOFile::KBackupProxyRIOFile(int, IBackupProxyClient*)\n",
      " KBackupProxyRIOFile::Open(char const*, int)\n", " CreateLocalProxyDir(char const*)\n",
      " Wrap_OSFiles()\n",
      " KBackupProxyLocal::KBackupProxyLocal(char const*)\n",
      " Backup_CreateEmulatedComputer\n",
      " SnapshotAdapter::SnapshotAdapter(Vantorell::Backup::ISnapshot*)\n",
      " VantorellEmulatedComputer::VantorellEmulatedComputer(Vantorell::Backup::ISnapshot*)\n",
      " CreateBackupImageBuilder(CBackupInfo*)\n",
      " VntBackup_KestromWriteCallback(ArchiveCallback*, unsigned int)\n",
      " VntArchiveCallback::Process()\n",
      " Vantorell::Backup::Cancel::Command::~Command()\n",
      " DiskBackup_Emulated\n", " SelectDiskForBackup(CBackupInfo*)\n", " NeedRawBackup()\n",
      " GetCurrentDiskIterations()\n", " SetBackup_CallBack(CBackupInfo*)\n",
      " Disk::Callback::execute()\n",
      " Backup_GetRioDir\n", " Backup_Open\n", " Backup_GetDisksCount\n", " BackupDisk_Open\n",
      " BackupDisk_GetSize\n", " BackupDisk_GetSectorSize\n", " BackupDisk_Read\n", " BackupDisk_Close\n",
      " Backup_Close\n", " Backup_GetDiskInfo\n", " Backup_GetDiskInfoEx\n", " ShowBackupBaseName\n",
      " Backup_RestoreEmulated\n", " typeinfo for EmulatedComputerReader\n",
      " typeinfo for Vantorell::Backup::Cancel::Command\n",
      " CreateBackupImageReader(CBackupInfo*)\n",
      " CBackupDisk::IoOp(Fdisk::DiskOp, unsigned long long, char*, unsigned long long)\n",
      " CBackupDisk::CBackupDisk()\n",
  };
  for (const char* name : names) EXPECT_NE(symbols.find(name), std::string::npos) << name;
}

// The standard library's template instantiations the library's code makes
// stay inside: the host links its own, and two copies of one weak symbol
// across the boundary would be bound to whichever loaded first.
TEST(Exports, NoStandardLibrarySymbolIsExported) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&Backup_Init), &info), 0);
  int status = 0;
  const std::string symbols =
      HostTest::Capture("nm -D --defined-only -C '" + std::string(info.dli_fname) + "'", &status);
  ASSERT_EQ(status, 0);
  std::string found;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < symbols.size();) {
    const std::size_t end = std::min(symbols.find('\n', at), symbols.size());
    const std::string line = symbols.substr(at, end - at);
    at = end + 1;
    ++lines;
    // "ADDRESS TYPE NAME": the name begins after the type letter.
    const std::size_t name = line.find(' ', line.find(' ') + 1);
    if (name == std::string::npos) continue;
    const std::string what = line.substr(name + 1);
    for (const char* prefix : {"std::", "vtable for std::", "typeinfo for std::", "typeinfo name for std::",
                               "VTT for std::", "guard variable for std::"})
      if (what.rfind(prefix, 0) == 0 && found.size() < 2000) found += what + "\n";
  }
  EXPECT_GT(lines, 100u);
  EXPECT_EQ(found, "");
}

// Nor does any exported name take a standard type: what crosses the
// boundary is C types, the library's own handles and classes, so that a
// host built with another standard library (or another ABI of this one)
// links and calls the same names. Demangled, such a name shows " std::".
TEST(Exports, NoExportedNameTakesAStandardType) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&Backup_Init), &info), 0);
  int status = 0;
  const std::string symbols =
      HostTest::Capture("nm -DC --defined-only '" + std::string(info.dli_fname) + "'", &status);
  ASSERT_EQ(status, 0);
  EXPECT_NE(symbols.find(" Backup_Init\n"), std::string::npos) << "the listing holds the exported names";
  std::string found;
  for (std::size_t at = 0; at < symbols.size();) {
    const std::size_t end = std::min(symbols.find('\n', at), symbols.size());
    const std::string line = symbols.substr(at, end - at);
    at = end + 1;
    // Also a standard string given back, which only its ABI tag shows.
    if (line.find(" std::") != std::string::npos || line.find("[abi:cxx11]") != std::string::npos) found += line + "\n";
  }
  EXPECT_EQ(found, "");
}

TEST(Exports, TheHostsLogLibraryIsLinkedBySoname) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&Backup_Init), &info), 0);
  const std::string library = info.dli_fname;
  int status = 0;
  const std::string dynamic = HostTest::Capture("readelf -d '" + library + "'", &status);
  ASSERT_EQ(status, 0);
  EXPECT_NE(dynamic.find("(NEEDED)             Shared library: [libvntcommon.so.1]"), std::string::npos) << dynamic;
  // The four symbols come from the host's library; none is defined here.
  const std::string undefined = HostTest::Capture("nm -D --undefined-only '" + library + "'", &status);
  ASSERT_EQ(status, 0);
  const std::string defined = HostTest::Capture("nm -D --defined-only '" + library + "'", &status);
  for (const char* name : {" log_release\n", " SetLogLevel\n", " SetConsoleLogging\n", " __log_level\n"}) {
    EXPECT_NE(undefined.find(name), std::string::npos) << name;
    EXPECT_EQ(defined.find(name), std::string::npos) << name;
  }
}

}  // namespace
