#pragma once

// The disk backup the host tests start from: an image file backed up through
// the host's entry point, as the host tool does it.

#include <memory>
#include <string>

#include "common/error.h"
#include "host/backup_common.h"
#include "host/backup_info.h"
#include "host/disk_backup.h"
#include "host/image_snapshot.h"
#include "host/proxy_local.h"
#include "host_test_util.h"

namespace HostTest {

// Backs `image` up into `archive` (a local proxy directory, fast
// compression); the library's result code, or 1000 when the call could not
// be set up.
inline unsigned int BackupImage(const std::string& image, const std::string& archive, bool raw, bool append = false) {
  Vantorell::Backup::Initer library;
  std::unique_ptr<KBackupProxyLocal> dir(CreateLocalProxyDir(""));
  Common::Error error;
  std::unique_ptr<Vantorell::Backup::ImageSnapshot> snapshot =
      Vantorell::Backup::ImageSnapshot::Open(image, false, 512, error);
  if (!dir || !snapshot) return 1000;
  snapshot->SetDiskName(image);
  const Common::WString name = W(archive);
  CBackupInfo info{};
  info.archiveDir = dir.get();
  info.archiveName = name.c_str();
  info.compression = 1;
  info.rawMode = raw ? 1 : 0;
  info.append = append ? 1 : 0;
  return DiskBackup_Emulated(&info, snapshot.get());
}

}  // namespace HostTest
