// The context's operations that hand their work to other components: the
// check of the archive behind an archive computer, the queued file
// deletions and renames on a partition (carried out through a driver
// mount), and the set-up and start of a partition split through the split
// mover.

#include <cstring>
#include <memory>

#include "common/endian.h"
#include "da_api/archive_computer.h"
#include "da_api/context.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_helpers.h"
#include "da_api/file_op_list.h"
#include "da_api/mover.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/stddisk.h"
#include "file/file.h"
#include "file/file_error.h"
#include "file/filesys/mount_function.h"
#include "resizer/backup/image_reader.h"

namespace context_file_ops_cpp { namespace {

constexpr unsigned int kSplitWarnCrypted = 0x8;
constexpr unsigned int kSplitWarnCompressed = 0x10;

// A copy the split owns: the queued write keeps the caller's text, and a
// replay hands the same text again to a split made anew.
unsigned short* SplitTextCopy(const unsigned short* text) {
  if (unsigned short* copy = CloneStr(text)) return copy;
  return new unsigned short[1]{0};
}

// A copy of a length-prefixed block (its first 32-bit word is its own size
// in bytes; a smaller size copies that word alone).
unsigned char* BlockCopy(const unsigned char* block) {
  if (!block) return nullptr;
  std::size_t size = Common::LoadLE32(block);
  if (size < 4) size = 4;
  auto* copy = new unsigned char[size];
  std::memcpy(copy, block, size);
  return copy;
}

bool IsNameSeparator(unsigned short ch) { return ch == '/' || ch == '\\'; }

// The name as a path below the mounted root: leading separators go (a
// rooted path would leave the volume), and a ".." component refuses the
// name for the same reason. False for an empty or refused name.
bool BelowRoot(const Common::WString& name, Common::WString& out) {
  std::size_t start = 0;
  while (start < name.size() && IsNameSeparator(name[start])) ++start;
  if (start == name.size()) return false;
  for (std::size_t at = start; at <= name.size();) {
    std::size_t end = at;
    while (end < name.size() && !IsNameSeparator(name[end])) ++end;
    if (end - at == 2 && name[at] == '.' && name[at + 1] == '.') return false;
    at = end + 1;
  }
  out = name.substr(start);
  return true;
}

} }  // namespace context_file_ops_cpp

// ---- archive check ----

void context::CheckArchive(bool now, unsigned int* list) {
  da_computer* current = GetComputerById(computer);
  resizer::BackupImageReader* reader = current ? GetBackupImageReader(current) : nullptr;
  if (!reader) {
    error = ContextError::kNotArchive;
  } else if (!now && InProgressPass()) {
    progress_partition* snapshot = nullptr;
    if (const auto make = GetDaContextServices().MakeSnapshot) snapshot = make(nullptr, nullptr, computer);
    progress* record = DaProgressStore(prop_archive_check, snapshot, nullptr, nullptr, 0, 0);
    // The weight follows the time the archive takes to read; a disk whose
    // speed was never measured counts as the fixed weight.
    unsigned long long weight = 1000;
    const stddisk* first = current->GetDisks().GetFirst();
    if (first && first->GetSpeed() != 0) weight = reader->ArchiveSize() * 1000 / first->GetSpeed();
    DaProgressSetWeight(record, weight);
  } else if (now || InCommit()) {
    if (!now) DaCallCommitCallBack(prop_archive_check);
    const unsigned int count = list ? list[0] : 0;
    resizer_error = count > 0 ? reader->CheckArchive(list + 1, count, &cancel_flag, DaGetResizerCallBackInstance())
                              : reader->CheckArchive(&cancel_flag, DaGetResizerCallBackInstance());
    if (resizer_error.GetCode() == kDaCancelledCode) {
      // The cancel stays raised, so that the commit stops after this write
      // and reports it.
      resizer_error = Common::Error();
      cancel_flag = true;
    } else if (resizer_error.Failed()) {
      DaCallErrorCallBack(0, 0, prop_archive_check, resizer_error, false);
      error = ContextError::kFailed;
    }
  }
  if (now || tmp) delete[] list;
}

// ---- queued file operations ----

void context::FileOp(da_property which, unsigned long long value) {
  auto* name = reinterpret_cast<unsigned short*>(value);
  if (tmp) {
    delete[] name;
    return;
  }
  if (InProgressPass() || InCommit()) FileOpItem::Store(which, name);
}

void context::FileStart() {
  if (!tmp) (void)LockSysVol(GetLocalComputer(), true, 2);  // each file operation checks the lock it needs
  FileOpItem_list& list = GetFileOpItemList();
  if (!(InProgressPass() || InCommit()) || list.IsEmpty() || !GetLocalComputer()) return;
  const unsigned int n = list.GetLen();
  if (InProgressPass()) {
    DaProgressStore(prop_file_start, nullptr, nullptr, nullptr, n, 0);
    CleanupFileOpItemList();
    return;
  }
  DaCallCommitCallBack(prop_file_start);
  std::unique_ptr<rio_dir> root;
  unsigned int mounted = 0;
  bool first = true;
  unsigned int i = 0;
  while (FileOpItem* item = list.GetFirst()) {
    DaCallResizerCallBack(i++, n, 0, 0);
    const unsigned int id = item->GetPartitionId();
    if (first || id != mounted) {
      root.reset();
      Common::Error why;
      root.reset(MountFileSystemFunction::Default().TryMount(id, 0, why));
      mounted = id;
      first = false;
      if (!root) {
        // The code stays the open error callers know; damage met while
        // mounting rides along as its cause.
        Common::Error failure(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
        if (why.Failed()) failure.AddSuberror(why);
        ReportFailure(0, id, prop_file_start, failure);
      }
    }
    if (root) {
      Common::WString name;
      Common::WString newName;
      const bool renaming = !item->GetNewName().empty();
      if (!context_file_ops_cpp::BelowRoot(item->GetName(), name) || (renaming && !context_file_ops_cpp::BelowRoot(item->GetNewName(), newName))) {
        ReportFailure(0, id, prop_file_start,
                      Common::Error(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED));
      } else {
        // A rename takes the name over in one step, so that the named file
        // stays in place whenever the new one cannot take its name; removing
        // it first would lose it on a failed rename.
        if (renaming)
          root->Rename(newName.c_str(), name.c_str());
        else
          root->Remove(name.c_str());
        const Common::Error result = root->GetError();
        if (result.Failed()) ReportFailure(0, id, prop_file_start, result);
      }
    }
    delete item;
  }
  root.reset();
  DaCallResizerCallBack(n, n, 0, 0);
}

// ---- split set-up ----

bool context::SplitHasPartition() {
  if (!split) {
    error = ContextError::kSplit;
    return false;
  }
  if (!cur_holder || !cur_holder->IsPartition()) {
    error = ContextError::kNoPartition;
    return false;
  }
  return true;
}

unsigned long long context::SplitInit(unsigned long long value) {
  if (split) {
    error = ContextError::kSplit;
    return 0;
  }
  if (!cur_holder || !cur_holder->IsPartition()) {
    error = ContextError::kNoPartition;
    return 0;
  }
  Flush();
  split = DaCreateSplit();
  if (!split) {
    error = ContextError::kSplitCreate;
    return 0;
  }
  if (!tmp) return 0;
  error = split->Check(true);
  unsigned long long answer = 0;
  if (value != 0) {
    split->SetPreCheckParametrs(reinterpret_cast<unsigned char*>(value));
    answer = value;
  } else {
    answer = reinterpret_cast<unsigned long long>(split->GetPreCheckParametrs());
  }
  if (error || answer == 0) {
    // A block handed over goes with the split; answering it would hand the
    // caller freed memory.
    if (value != 0) answer = 0;
    SplitCleanup();
  }
  return answer;
}

bool context::SplitSetParams(unsigned char* block) {
  const bool taken = SplitHasPartition();
  if (taken) split->SetFileCheckParametrs(context_file_ops_cpp::BlockCopy(block));
  if (tmp || !taken) {
    delete[] block;
    return false;
  }
  return true;
}

bool context::SplitAddPath(unsigned short* path, bool add) {
  const bool taken = SplitHasPartition();
  if (taken) {
    if (add)
      split->AddPath(context_file_ops_cpp::SplitTextCopy(path));
    else
      split->RemovePath(context_file_ops_cpp::SplitTextCopy(path));
  }
  if (tmp || !taken) {
    delete[] path;
    return false;
  }
  return true;
}

void context::SplitSetPercent(unsigned long long value) {
  if (!SplitHasPartition()) return;
  split->SetOriginalPercent(static_cast<float>(value) / 10000.0f);
}

unsigned char* context::SplitGetParams() {
  if (!split) {
    error = ContextError::kSplit;
    return nullptr;
  }
  return split->GetFileCheckParametrs();
}

unsigned long long context::SplitStart_(unsigned long long value) {
  if (!SplitHasPartition()) return 0;
  const unsigned int id = cur_holder->GetId();
  unsigned long long newId = 0;
  progress_partition* before = nullptr;
  if (InCommit()) {
    DaCallCommitCallBack(prop_split_start);
    newId = split->Commit();
  } else if (InProgressPass()) {
    before = DaProgressSnapshot(cur_holder);
    const progress_mode mode = cur_progress_mode;
    cur_progress_mode = progress_none;
    emulating = true;
    newId = split->Emulate();
    emulating = false;
    cur_progress_mode = mode;
    if (split->NumberCrypted()) warning_flags |= context_file_ops_cpp::kSplitWarnCrypted;
    if (split->NumberCompressed()) warning_flags |= context_file_ops_cpp::kSplitWarnCompressed;
  } else if (tmp) {
    if (value == 0) return 0;
    split->SetPreCheckParametrs(reinterpret_cast<unsigned char*>(value));
    error = split->Check(false);
    return reinterpret_cast<unsigned long long>(split->GetFileCheckParametrs());
  } else {
    emulating = true;
    newId = split->Emulate();
    emulating = false;
  }
  cur_holder = GetHolderById(id);
  holder* made = newId ? GetHolderById(static_cast<unsigned int>(newId)) : nullptr;
  if (newId == 0) {
    error = ContextError::kFailed;
  } else {
    MarkUnusable(cur_holder, InCommit() ? 0 : split->GetUsedSizeSourcePartition());
    MarkUnusable(made, InCommit() ? 0 : split->GetUsedSizeDestinationPartition());
  }
  if (InProgressPass()) {
    DaProgressStore(prop_split_start, before, cur_holder ? DaProgressSnapshot(cur_holder) : nullptr,
                    made ? DaProgressSnapshot(made) : nullptr, split->GetNumMovedSectors(), 0);
  }
  return 0;
}

unsigned long long context::SplitStart(unsigned long long value) {
  const unsigned long long answer = SplitStart_(value);
  if (value == 0) SplitCleanup();
  return answer;
}
