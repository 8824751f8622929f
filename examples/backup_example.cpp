// The library's main job on a small built-in example. It grows with the
// exported host interface; for now it starts and stops the library as the
// host's backup tool does, with the temporary files in a sandbox.

#include <cstdio>
#include <string>

#include "common/text_table.h"
#include "host/backup_common.h"
#include "archive/temp_path.h"

int main() {
  std::printf("kestrom: shared library loaded (message table language %s, locale %s)\n",
              TEXT_LANGUAGE_NUMBER, TEXT_SYSTEM_LOCALE);
  {
    Vantorell::Backup::Initer initer;
    Vantorell::Backup::Initer::setSandbox("/tmp");
    const Common::WString path = Archive::GetArchiveGetTempFilePathCallback()(Common::WString(
        reinterpret_cast<const unsigned short*>(u"example.tmp")));
    std::string narrow;
    for (unsigned short c : path) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    std::printf("kestrom: started; temporary files go to %s\n", narrow.c_str());
  }
  std::printf("kestrom: stopped. The backup road (DiskBackup_Emulated, Backup_Open, "
              "BackupDisk_Read) is not built yet.\n");
  return 0;
}
