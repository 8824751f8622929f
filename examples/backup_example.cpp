// The library's main job on a small built-in example. It grows with the
// exported host interface; for now it only proves that the shared library
// loads and exports its message table.

#include "common/text_table.h"

#include <cstdio>

int main() {
  std::printf("kestrom: shared library loaded (message table language %s, locale %s)\n",
              TEXT_LANGUAGE_NUMBER, TEXT_SYSTEM_LOCALE);
  std::printf("kestrom: the backup road (Backup_Init, DiskBackup_Emulated, Backup_Open, "
              "BackupDisk_Read) is not built yet.\n");
  return 0;
}
