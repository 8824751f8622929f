// The smallest host of the library: it starts and stops the library as the
// host's backup tool does, with the temporary files in a sandbox, through
// the exported interface alone. kestrom-host (kestrom_host.cpp) is the
// whole tool.

#include <cstdio>

#include "common/text_table.h"
#include "host/backup_common.h"

int main() {
  std::printf("kestrom: shared library loaded (message table language %s, locale %s)\n",
              TEXT_LANGUAGE_NUMBER, TEXT_SYSTEM_LOCALE);
  {
    Vantorell::Backup::Initer initer;
    Vantorell::Backup::Initer::setSandbox("/tmp");
    std::printf("kestrom: started; temporary files go under /tmp\n");
  }
  std::printf("kestrom: stopped. kestrom-host backs disks and files up and restores them "
              "(DiskBackup_Emulated, Backup_Open, BackupDisk_Read, DiskBackup_FileBased).\n");
  return 0;
}
