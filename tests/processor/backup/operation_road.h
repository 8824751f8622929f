// The backup and restore operations driven as the host drives them, for
// tests that name their archive by URI: a folder selection, the cycle of
// Prepare, Execute and Done, and a restore of one point chosen by its
// number into a folder.

#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "common/text.h"
#include "enterprise/file_manager/vfs/local_provider.h"
#include "enterprise/file_manager/vfs/vfs_provider.h"
#include "processor/backup/archive_pit.h"
#include "processor/backup/backup.h"
#include "processor/backup/restore.h"
#include "processor/file/file_holder.h"
#include "processor/file/file_selection.h"
#include "processor/stl_iterator.h"
#include "tests/processor/backup/file_selection_fixture.h"

namespace OperationRoad {

using Processor::AutoRef;
using Processor::String;
using BackupTestSelection::ListSelection;
using BackupTestSelection::PathItem;
using BackupTestSelection::RegisterLocalProviders;

inline String S(const std::string& text) { return String::FromUtf8(text); }

class HostLikeBackup : public DaProcessor::Backup {
 public:
  HostLikeBackup() : ImageArchive(nullptr) {}
};

// The codes and texts of an error chain, outermost first.
inline std::string Chain(const Common::Error& error) {
  std::string out;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    char code[16];
    std::snprintf(code, sizeof code, "%#x", e.GetCode());
    out += std::string(out.empty() ? "" : " <- ") + code + " " + Common::WStringToUtf8(e.GetText());
  }
  return out;
}

// One backup of the folder `source`; `select` names the target and may set
// credentials and the volume size. Empty on success, else what failed.
inline std::string RunBackup(const std::function<bool(DaProcessor::Backup&)>& select, const std::string& source,
                             unsigned int increment) {
  RegisterLocalProviders();
  AutoRef<HostLikeBackup> backup(new HostLikeBackup());
  backup->SetIncrementType(increment);
  backup->SetBackupSnapshotMode(2);
  backup->SetBackupFileByBlocks(false);
  if (!select(*backup)) return "target not selected";
  AutoRef<ListSelection> selection(new ListSelection(source));
  backup->SelectSource(selection.get());
  if (!backup->Prepare(nullptr)) return "prepare failed: " + Chain(backup->GetLastOpenError());
  const Common::Error result = backup->Execute(nullptr);
  backup->Done();
  return result.IsSuccess() ? "" : "backup failed: " + Chain(result);
}

// Point `number` of the archive `select` chooses, restored below `into` (at
// the items' full paths). `setup` may set the destination's credentials.
// Empty on success; "no point" when the archive has no such point.
inline std::string RunRestore(const std::function<bool(DaProcessor::Restore&)>& select, int number,
                              const std::string& into,
                              const std::function<void(DaProcessor::Restore&)>& setup = nullptr) {
  RegisterLocalProviders();
  AutoRef<DaProcessor::Restore> restore(new DaProcessor::Restore());
  if (!select(*restore)) return "archive not selected";
  const unsigned int opened = restore->Open();
  if (opened != DaProcessor::ImageArchive::kOpened)
    return "open result " + std::to_string(opened) + ": " + Chain(restore->GetLastOpenError());
  if (restore->GetArchiveType() != DaProcessor::ImageArchive::kFileArchive) return "not a file archive";
  bool found = false;
  {
    std::unique_ptr<DaProcessor::ImageArchive::Iterator> it = restore->GetPitsIterator();
    for (; it->valid(); it->next()) {
      AutoRef<DaProcessor::ArchivePit> pit = static_cast<AutoRef<DaProcessor::ArchivePit>>(*it);
      if (!pit || pit->GetId() != number) continue;
      if (!restore->SelectPitUID(*pit->GetUID())) return "point not selected";
      found = true;
      break;
    }
  }
  if (!found) return "no point";
  restore->SelectDestination(S(into));
  restore->SelectArchiveFiles({}, {});
  restore->SetProcessSecurity(true);
  restore->SetOverwriteMode(2);
  restore->SetTouchRestored(false);
  restore->SetUseCommonRoot(false);
  if (setup) setup(*restore);
  if (!restore->Prepare(nullptr)) return "prepare failed";
  const Common::Error result = restore->Execute(nullptr);
  restore->Done();
  return result.IsSuccess() ? "" : "restore failed: " + Chain(result);
}

}  // namespace OperationRoad
