// The operation-context methods that copy one disk onto the current disk:
// the whole disk with its scheme, partitions and file systems (partitions
// of an archive disk are restored from their images), only the MBR and the
// boot track, or only the geometry; and the disk-level file-system check
// and the scheme-size fix.

#include <algorithm>
#include <memory>

#include "common/aligned_buffer.h"
#include "da_api/archive_computer.h"
#include "da_api/archive_disk.h"
#include "da_api/context.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_helpers.h"
#include "fdisk/adv_boot_ops.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/da_services.h"
#include "fdisk/fs_state.h"
#include "fdisk/fs_types.h"
#include "fdisk/gpt_holder.h"
#include "fdisk/gpt_table.h"
#include "fdisk/letters.h"
#include "fdisk/mbr_boot.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/nt_signature.h"
#include "fdisk/part_holder.h"
#include "fdisk/plain_disk.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/stddisk.h"
#include "fdisk/tree_op.h"
#include "fdisk/ver2c/shared_codes.h"
#include "fdisk/vol_handler.h"
#include "resizer/backup/image_reader.h"
#include "resizer/errors.h"

namespace context_copy_cpp { namespace {

// The boot track reaches at least 256 KiB into the disk.
constexpr unsigned long long kBootTrackBytes = 262144;
constexpr unsigned int kLetterCount = 24;

char ReserveLetter(da_computer* computer, char wanted) {
  if (!computer) return 0;
  unsigned int mask = computer->GetCurrentFreeLetters();
  char chosen = 0;
  if (wanted >= 'C' && wanted <= 'Z' && (mask & (1u << (wanted - 'C')))) {
    chosen = wanted;
  } else if (wanted != 0) {
    chosen = FindFirstFreeLetter(mask & ((1u << kLetterCount) - 1));
  }
  if (chosen < 'C' || chosen > 'Z') return 0;
  mask &= ~(1u << (chosen - 'C'));
  computer->SetCurrentFreeLetters(mask);
  return chosen;
}

// The first partition of the source that starts where q starts and is not
// larger.
holder* SourcePartitionFor(stddisk* source, const holder* q) {
  for (holder* h = source->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsPartition() && h->GetStart() == q->GetStart() && h->GetSize() <= q->GetSize()) return h;
  return nullptr;
}

bool SourceHasSamePartition(stddisk* source, const holder* q) {
  for (holder* h = source->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->GetStart() == q->GetStart() && h->GetSize() == q->GetSize()) return true;
  return false;
}

bool PlainHasSameHolder(stddisk* plain, const holder* q) {
  bool found = false;
  AllPSHolderIterator it(plain, kIterPlain, nullptr);
  do {
    if (!it.Do() && it.GetType() != 0) {
      if (const holder* h = it.GetHolderPtr(); h && h->GetStart() == q->GetStart() && h->GetSize() == q->GetSize())
        found = true;
    }
  } while (!found && it.While(nullptr, nullptr));
  return found;
}

kept_virt_fs* KeptRecordAt(unsigned long long start) {
  for (kept_virt_fs* k = GetKeptVirtFsList().GetFirst(); k; k = k->GetNext())
    if (k->fs && k->fs->FirstSector == start) return k;
  return nullptr;
}

Common::Error SectorCopyFailure(unsigned long long location, bool read, const Common::Error& cause) {
  Common::Error error = read ? Common::Error(resizer::ReadError(location)) : Common::Error(resizer::WriteError(location));
  if (cause.Failed()) error.AddSuberror(cause);
  return error;
}

// The copy that brings a source's boot code and signature under a table
// made for the source's own partitions (a restore with a new layout): a
// source that marks no partition active keeps none marked. The table
// writer marks one on a disk that has none (the engine's own boot program
// starts the active partition), and the source's loader has just replaced
// that program. The flags are cleared in the model and in sector 0, which
// holds the table as written; false when sector 0 cannot be rewritten.
bool KeepSourceInactive(stddisk* source, stddisk* target) {
  for (holder* h = source->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsPartition() && h->IsActive()) return true;
  holder* mbr = target->GetMbr(kPSCurrent);
  MbrTableEntry* entries = mbr ? mbr->GetPartitionTable() : nullptr;
  if (!entries) return true;
  bool marked = false;
  for (unsigned int i = 0; i < kMbrSlots; ++i) {
    marked = marked || entries[i].bootIndicator != 0;
    entries[i].bootIndicator = 0;
  }
  if (!marked) return true;
  Common::AlignedBuffer sector = NewSectorBuffer(*target);
  unsigned char* bytes = sector.Data();
  if (!bytes || target->GetSectorSize() < 512 || target->IoOp(Fdisk::DiskOpRead, 0, bytes, 1).Failed()) return false;
  for (unsigned int i = 0; i < kMbrSlots; ++i) {
    MbrTableEntry entry;
    entry.FromBytes(bytes + kMbrTableOffset + 16 * i);
    entry.bootIndicator = 0;
    entry.ToBytes(bytes + kMbrTableOffset + 16 * i);
  }
  return target->IoOp(Fdisk::DiskOpWrite, 0, bytes, 1).IsSuccess();
}

// An extended partition the stored disk holds without a logical one has
// no boot record in the archive: the target's sector at its start, left
// from an older chain, would name logical partitions the disk never had,
// and a fresh target's holds no signature where the source's record had
// one. Either becomes an empty record, as fdisk makes it, where the stored
// disk's names none; a signed one that names nothing stays as it is.
// Entries are read from the MBR just copied.
Common::Error ClearStaleExtendedRecords(stddisk& stored, stddisk& target) {
  Common::AlignedBuffer mbrSector = NewSectorBuffer(target);
  Common::AlignedBuffer record = NewSectorBuffer(target);
  unsigned char* mbr = mbrSector.Data();
  unsigned char* ebr = record.Data();
  const unsigned int bytes = target.GetSectorSize();
  if (mbr == nullptr || ebr == nullptr || bytes < 512) return Common::Error();
  if (const Common::Error read = target.IoOp(Fdisk::DiskOpRead, 0, mbr, 1); read.Failed()) return read;
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return Common::Error();
  const auto le32 = [](const unsigned char* at) {
    return static_cast<unsigned long long>(at[0]) | static_cast<unsigned long long>(at[1]) << 8 |
           static_cast<unsigned long long>(at[2]) << 16 | static_cast<unsigned long long>(at[3]) << 24;
  };
  for (unsigned int i = 0; i < 4; ++i) {
    const unsigned char* entry = mbr + 446 + i * 16;
    if (entry[4] != 0x05 && entry[4] != 0x0F && entry[4] != 0x85) continue;
    const unsigned long long start = le32(entry + 8), count = le32(entry + 12);
    if (start == 0 || count == 0 || start > target.GetMaxAbsSector()) continue;
    const auto isSigned = [](const unsigned char* at) { return at[510] == 0x55 && at[511] == 0xAA; };
    const auto names = [&isSigned](const unsigned char* at) {
      return isSigned(at) && (at[446 + 4] != 0 || at[462 + 4] != 0);
    };
    // The stored disk's own record there: one that names partitions was
    // copied as it was. An archive holds none for an empty extended
    // partition: its sector does not read, and the target's, whatever it
    // holds, is no record of this disk's unless signed and empty.
    const bool unstored = stored.IoOp(Fdisk::DiskOpRead, start, ebr, 1).Failed();
    if (!unstored && names(ebr)) continue;
    if (const Common::Error read = target.IoOp(Fdisk::DiskOpRead, start, ebr, 1); read.Failed()) return read;
    if (!names(ebr) && (isSigned(ebr) || !unstored)) continue;
    std::fill(ebr, ebr + bytes, static_cast<unsigned char>(0));
    ebr[510] = 0x55;
    ebr[511] = 0xAA;
    if (const Common::Error written = target.IoOp(Fdisk::DiskOpWrite, start, ebr, 1); written.Failed()) return written;
  }
  return Common::Error();
}

// Whether the GPT read from `disk` names its backup header before the
// disk's last sector, with room for it at the end past every partition
// (a table without that room stays as it was copied).
bool BackupGptShortOfEnd(stddisk& disk) {
  GptTableHeader* header = nullptr;
  (void)GetGptEntries(disk.GetMainPSHolder(kPSCurrent), nullptr, &header);
  const unsigned long long last = disk.GetMaxAbsSector();
  if (header == nullptr || header->backupHeaderSector <= 1 || header->backupHeaderSector >= last ||
      last <= header->arrayLength + 1ull)
    return false;
  for (const GptTableEntry& entry : header->entries)
    if (entry.used && entry.lastLba > last - header->arrayLength - 1) return false;
  return true;
}

} }  // namespace context_copy_cpp

stddisk* GetPlainDisk(stddisk* disk) {
  if (!disk) return nullptr;
  if (IsComputerArchive(disk->GetComputer())) return GetArcPlnDisk(disk);
  return disk;
}

// ---- geometry ----

void context::CopyGeometry(stddisk* source) {
  stddisk* target = CurrentDisk();
  if (!target || target->HasBiosNumber()) {
    error = ContextError::kNoDisk;
    return;
  }
  if (!target->IsPsChangable()) {
    error = ContextError::kLocked;
    return;
  }
  if (!source || !source->IsCopied() || source->GetSectorSize() != target->GetSectorSize()) {
    error = ContextError::kSourceDisk;
    return;
  }
  const Fdisk::Locus locus = source->GetMaxLocus();
  target->SetGeometry(locus.sector, locus.head);
}

// ---- MBR and boot track ----

void context::CopyMbr(stddisk* source, da_property variant) {
  stddisk* target = CurrentDisk();
  if (!target || !target->GetMbr(kPSCurrent)) {
    error = ContextError::kNoDisk;
    return;
  }
  if (!target->IsPsChangable()) {
    error = ContextError::kLocked;
    return;
  }
  holder* sourceFirst = source ? source->GetHolderList().GetFirst() : nullptr;
  stddisk* plain = GetPlainDisk(source);
  if (!source || source->GetSectorSize() != target->GetSectorSize() || !sourceFirst || !sourceFirst->IsMbr() ||
      !plain) {
    error = ContextError::kSourceDisk;
    return;
  }
  const unsigned int targetSignature = target->GetNtSerial();
  const unsigned int sourceSignature = plain->GetNtSerial();
  (void)LockPartStruc(target, 2);  // a failed lock shows in the write, which the platform refuses
  if (IsKept() && (target_disk == target->GetDiskId() || target_disk == source->GetDiskId())) Flush();

  if (InProgressPass()) {
    DaProgressStore(prop_copy_mbr, DaProgressSnapshot(sourceFirst), DaProgressSnapshot(target->GetMbr(kPSCurrent)),
                    nullptr, 0, 0);
    return;
  }
  if (!InCommit()) return;

  DaCallCommitCallBack(prop_copy_mbr);
  const unsigned int ss = target->GetSectorSize();
  Common::AlignedBuffer sector = NewSectorBuffer(*plain);
  // Sector 0 that cannot be read, or a boot track that cannot be written,
  // is a failed copy: a target left with its own MBR or half a boot loader
  // must never be reported as a copy of the source's.
  Common::Error failure;
  if (const Common::Error read = plain->IoOp(Fdisk::DiskOpRead, 0, sector.Data(), 1); read.Failed()) {
    failure = context_copy_cpp::SectorCopyFailure(COMMON_LOCATION, true, read);
  } else {
    unsigned int flags = plain->IsMbrExt() ? 0 : kWriteMbrOwnRecord;
    if (variant == prop_copy_mbr_dangerous) {
      flags |= kWriteMbrImageSignature;
    } else if (variant == prop_copy_mbr_new_sign) {
      flags |= kWriteMbrNewSignature;
    } else if (variant == prop_copy_mbr) {
      if (sourceSignature != targetSignature) flags |= boot_restore ? kWriteMbrNewSignature : kWriteMbrImageSignature;
    }
    if (!WriteMbrEx(sector.Data(), target, flags, 0)) {
      failure = context_copy_cpp::SectorCopyFailure(COMMON_LOCATION, false, Common::Error());
    } else if (variant == prop_copy_mbr_dangerous && !context_copy_cpp::KeepSourceInactive(source, target)) {
      failure = context_copy_cpp::SectorCopyFailure(COMMON_LOCATION, false, Common::Error());
    } else {
      RefreshFDiskVer2Disks(target->GetComputer());
      // The refresh only reads the signature back.
      if (variant != prop_copy_mbr_lite) (void)RefreshStatusInfo(target, false);
    }
  }

  if (failure.IsSuccess()) {
    unsigned long long n = std::min<unsigned long long>(source->GetMaxLocus().sector, target->GetMaxLocus().sector);
    n = std::max<unsigned long long>(n, ss ? context_copy_cpp::kBootTrackBytes / ss : 0);
    const unsigned int unsup = target->GetUnsupPartStruc();
    if (unsup == 0) {
      for (holder* h = target->GetHolderList().GetFirst(); h; h = h->GetNext())
        if (!h->IsMbr() && !h->IsFree()) n = std::min(n, h->GetStart());
    } else if (unsup == kUnsupLdm) {
      n = target->GetUnderlayeredLDMPartStruc() ? 1 : std::min<unsigned long long>(n, 6);
    } else {
      n = 1;
    }
    // The source's boot track ends where its first partition begins: a
    // partition at sector 63 moved further in must not bring its own first
    // sectors along into the target's gap.
    for (holder* h = sourceFirst; h; h = h->GetNext())
      if (!h->IsMbr() && !h->IsFree()) n = std::min(n, h->GetStart());
    for (unsigned long long i = 1; i < n && failure.IsSuccess(); ++i) {
      const Common::Error read = plain->IoOp(Fdisk::DiskOpRead, i, sector.Data(), 1);
      // A sector the archive does not store is no part of the boot track;
      // the archive's plain disk hands that error on wrapped.
      if (read.Failed() && read.Contains(kSectorNotInImageCode)) continue;
      if (read.Failed()) {
        failure = context_copy_cpp::SectorCopyFailure(COMMON_LOCATION, true, read);
      } else if (const Common::Error written = target->IoOp(Fdisk::DiskOpWrite, i, sector.Data(), 1);
                 written.Failed()) {
        failure = context_copy_cpp::SectorCopyFailure(COMMON_LOCATION, false, written);
      }
    }
  }

  if (failure.Failed()) {
    resizer_error = failure;
    ReportFailure(source->GetDiskId(), 0, prop_copy_mbr, failure);
    return;
  }
  if (IsArchive(source)) {
    target->SetRestoredId(source->GetDiskId());
  } else {
    target->SetRestoredId(source->GetRestoredId() ? source->GetRestoredId() : source->GetDiskId());
  }
}

// ---- the whole disk ----

// A whole-disk copy, in its phases:
//   CopyDiskTarget           the current disk, writable, and a source like it
//   PrepareDiskCopy          the target's old state kept, the source checked, the
//                            partitions both share kept
//   ClearCopyTarget          the target (the current disk) emptied
//   CloneCopyScheme          the source's scheme and boot pointers on the target
//   CopyDiskPartitions       each partition restored, resized or made anew
//   StoreDiskCopyProgress    the progress pass: one record a partition
//   WriteCopyScheme          the scheme's sectors (in the progress pass, their
//                            record), the MBR signature, the GPT's backup and
//                            the disk signatures
//   FinishDiskCopy           a failed or cancelled copy leaves the target cleared
void context::CopyDisk(stddisk* source, da_property variant) {
  stddisk* target = CopyDiskTarget(source);
  if (!target) return;
  stddisk* plain = GetPlainDisk(source);
  std::unique_ptr<DiskPSAndSignaturesState> state;
  const unsigned int oldSignature = PrepareDiskCopy(source, target, plain, variant, state);
  if (!ClearCopyTarget(plain)) return;
  da_computer* owner = CloneCopyScheme(target, plain);
  resizer_error = Common::Error();
  DaResizerCallBackClass* callback = DaGetResizerCallBackInstance();
  const unsigned int failedPartition = CopyDiskPartitions(source, target, owner, callback);
  TreeOperation(owner, 0, nullptr);
  if (InProgressPass()) StoreDiskCopyProgress(source, target);
  const bool stop = (InCommit() && cancel_flag) || resizer_error.Failed();
  if (!stop) WriteCopyScheme(source, target, plain, variant, state.get(), oldSignature, callback);
  FinishDiskCopy(source, failedPartition);
}

// The current disk when the copy may go onto it from `source`; else null
// with the error set.
stddisk* context::CopyDiskTarget(stddisk* source) {
  stddisk* target = CurrentDisk();
  if (!target) {
    error = ContextError::kNoDisk;
    return nullptr;
  }
  if (!target->IsPsChangable()) {
    error = ContextError::kLocked;
    return nullptr;
  }
  stddisk* plain = GetPlainDisk(source);
  if (!source || !source->IsCopied() || source->GetSectorSize() != target->GetSectorSize() || !plain) {
    error = ContextError::kSourceDisk;
    // An archive disk whose image gives no sectors says why (a damaged
    // chunk map is damage of the archive, not a wrong source).
    const archive_disk* stored = source != nullptr && plain == nullptr ? AsArchiveDisk(source) : nullptr;
    resizer_error = stored != nullptr ? stored->GetPlainError() : Common::Error();
    return nullptr;
  }
  return target;
}

// The target's old signature.
unsigned int context::PrepareDiskCopy(stddisk* source, stddisk* target, stddisk* plain, da_property variant,
                                      std::unique_ptr<DiskPSAndSignaturesState>& state) {
  if (!cancel_flag && variant != prop_copy_disk_dangerous && variant != prop_copy_disk_new_sign)
    if (holder* main = target->GetMainPSHolder(kPSCurrent)) state = main->GetDiskPSAndSignaturesState();
  const unsigned int oldSignature = target->GetNtSerial();
  (void)LockVolumes(source, 2, nullptr, true, 0);  // a failed lock shows in the reads, which the platform refuses
  if (IsKept() && (target_disk == target->GetDiskId() || target_disk == source->GetDiskId())) Flush();
  (void)CheckDisk(source, false);  // the check marks what it finds on the disk's partitions

  // Partitions the target shares with the plain source but that are no
  // partition of the source keep their file system and open volume.
  for (holder* q = target->GetHolderList().GetFirst(); q; q = q->GetNext())
    if (q->IsPartition() && context_copy_cpp::PlainHasSameHolder(plain, q) && !context_copy_cpp::SourceHasSamePartition(source, q))
      GetKeptVirtFsList().AddLast(new ::kept_virt_fs(q, true));
  return oldSignature;
}

bool context::ClearCopyTarget(stddisk* plain) {
  // A target whose partitions could not go (no real lock in the commit) would be copied over while they are
  // live: the copy stops with the clearing's error. The tmp model clears by dropping the holders below.
  if (ClearDisk(0, true, plain->GetPSType(kPSCurrent)) != 0 || (error != 0 && !tmp)) {
    GetKeptVirtFsList().Clear();
    return false;
  }
  return true;
}

da_computer* context::CloneCopyScheme(stddisk* target, stddisk* plain) {
  target->DestroyHolderList();
  CloneDisk(target, target->GetDiskPS(kPSCurrent), plain, nullptr);
  if (adv_boot* to = target->GetMbrExt()) {
    if (const adv_boot* from = plain->GetMbrExt()) {
      *to = *from;
      target->SetMbrExtFlag(plain->IsMbrExt());
    }
  }
  da_computer* owner = target->GetComputer();
  TreeOperation(owner, 0, nullptr);
  return owner;
}

// The id of the source partition whose copy failed (0: none, or a new one).
unsigned int context::CopyDiskPartitions(stddisk* source, stddisk* target, da_computer* owner,
                                         DaResizerCallBackClass* callback) {
  const bool sameGeometry = source->GetMaxLocus().sector == target->GetMaxLocus().sector &&
                            source->GetMaxLocus().head == target->GetMaxLocus().head;
  unsigned int failedPartition = 0;

  if (!(InCommit() && cancel_flag)) {
    for (holder* q = target->GetHolderList().GetFirst(); q; q = q->GetNext()) {
      if (!q->IsPartition()) continue;
      holder* s = context_copy_cpp::SourcePartitionFor(source, q);
      ::kept_virt_fs* kept = nullptr;
      if (!s) {
        kept = context_copy_cpp::KeptRecordAt(q->GetStart());
        if (kept && kept->id != 0) q->SetId(kept->id);
      }
      const bool noLetter = q->IsHidden() != hidden_none || !IsTypeLetter(q->GetPartitionType());
      std::shared_ptr<virt_fs> fs;
      char wanted = 0;
      vol_handler* keptHandler = nullptr;
      if (s || !kept) {
        const std::shared_ptr<virt_fs> sourceFs = GetVirtFs(s);
        real_fs* sourceReal = sourceFs ? sourceFs->GetRealFs() : nullptr;
        FormatParameters fp;
        if (!sourceReal) fp.FS = GetFsByType(q->GetPartitionType());
        fp.PhysicalSectorSize = GetPhysicalSectorHint(target, q->GetStart());
        // A partition that keeps its place on a disk of the source's
        // geometry keeps its boot sector as stored: what it says of the
        // geometry was true of the source disk and is true of the target.
        fp.DoNotFixGeometry = sameGeometry;
        real_fs* fresh = nullptr;
        if (InCommit()) {
          DaCallCommitCallBack(sourceReal ? prop_clone : prop_create);
          fresh = new real_fs();
          if (sourceReal) DoCopyParams(fresh, sourceReal);
          SetArea(fresh, target, q->GetStart(), q->GetSize());
          fresh->CancelFlag = &cancel_flag;
          fp.Callback = callback;
          fp.ProgressCounter = &progress_counter;
          Common::Error result;
          if (resizer::BackupImageReader* reader = s ? GetBackupImageReader(s) : nullptr) {
            result = RestorePartition(reader, s, *fresh, fp);
          } else if (sourceReal) {
            if (sourceReal->Error.IsSuccess()) fp.FS = sourceReal->FSType;
            bool partial = false;
            result = fresh->Resize(*sourceReal, fp, partial);
          } else {
            result = fresh->Format(fp);
          }
          fp.Callback = nullptr;
          fp.ProgressCounter = nullptr;
          resizer_error = result;
          if (result.Failed()) {
            delete fresh;
            failedPartition = s ? s->GetId() : 0;
            break;
          }
          fresh->CheckPerformedToCheckLevel();
          if (s) {
            unsigned int restored = s->GetId();
            if (!GetBackupImageReader(s) && s->GetRestoredId()) restored = s->GetRestoredId();
            q->SetRestoredId(restored);
          }
          GetRealFsList().AddFirst(fresh);
        }
        fs = std::make_shared<virt_fs>();
        if (sourceFs) fs->FSType = sourceFs->FSType;
        fs->SetRealFs(InCommit() ? fresh : sourceReal);
        fs->LoadFromReal();
        SetArea(fs.get(), target, q->GetStart(), q->GetSize());
        // Detection failing is an answer: no file system.
        if (!InCommit() && !sourceReal) (void)fs->GetFormatParameters(fp);
        wanted = s ? s->GetLetter(letter_order_default) : (noLetter ? 0 : 'C');
        fs->InitDesiredTypes(q);
      } else {
        fs = kept->fs;
        wanted = noLetter ? 0 : kept->letter;
        keptHandler = kept->handler;
      }
      SetVirtFs(q, fs);
      wanted = context_copy_cpp::ReserveLetter(owner, wanted);
      fs->wantedLetter = wanted;
      fs->letterFixed = noLetter ? (wanted != 0) : (wanted == 0);
      if (keptHandler) {
        q->SetVolHandler(keptHandler);
        keptHandler->AddRef();
        q->SetVolLetter(wanted);
      } else {
        (void)q->VolCreate(immediate, nullptr, wanted);  // a partition without a volume is still copied
      }
    }
  }
  return failedPartition;
}

void context::StoreDiskCopyProgress(stddisk* source, stddisk* target) {
  for (holder* q = target->GetHolderList().GetFirst(); q; q = q->GetNext()) {
    if (!q->IsPartition()) continue;
    if (holder* s = context_copy_cpp::SourcePartitionFor(source, q)) {
      DaProgressStore(prop_clone, DaProgressSnapshot(s), DaProgressSnapshot(q), nullptr, GetBackupNoSbs(s) ? 1 : 0,
                      0);
    } else if (!context_copy_cpp::KeptRecordAt(q->GetStart())) {
      DaProgressStore(prop_create, nullptr, DaProgressSnapshot(q), nullptr, 0, 0);
    }
  }
}

void context::WriteCopyScheme(stddisk* source, stddisk* target, stddisk* plain, da_property variant,
                              DiskPSAndSignaturesState* state, unsigned int oldSignature,
                              DaResizerCallBackClass* callback) {
  resizer::BackupImageReader* reader = GetBackupImageReader(source->GetComputer());
  const bool diskImage = reader && HasBackupImageIndex(source);
  const unsigned int imageIndex = GetBackupImageIndex(source);
  if (InProgressPass()) {
    unsigned long long amount = 1;
    if (diskImage) {
      HardDiskParameters params;
      params.Value = 1;
      if (reader->GetDiskImageParameters(imageIndex, params).IsSuccess()) amount = params.Value;
    } else {
      amount = GetPartStrucSize(source, false, false);
    }
    holder* first = source->GetHolderList().GetFirst();
    std::unique_ptr<BasePartitionHolder> placeholder;
    if (!first) {
      placeholder = std::make_unique<BasePartitionHolder>(source, nullptr);
      first = placeholder.get();
    }
    DaProgressStore(prop_copy_disk, DaProgressSnapshot(first), DaProgressSnapshot(target->GetMbr(kPSCurrent)),
                    nullptr, amount, 0);
  }
  if (InCommit()) {
    DaCallCommitCallBack(prop_copy_disk);
    if (diskImage) {
      resizer_error = reader->RestoreHardDisk(imageIndex, target, nullptr, callback, &progress_counter);
    } else {
      // Every sector of the structure is checked on both sides: a sector
      // that cannot be read must never be written from what the buffer
      // held before.
      unsigned int count = 0;
      std::unique_ptr<unsigned long long[]> runs(GetPartStrucArray(source, count, false, false));
      Common::AlignedBuffer sector = NewSectorBuffer(*source);
      for (unsigned int i = 0; runs && i + 1 < count && resizer_error.IsSuccess(); i += 2) {
        for (unsigned long long s = runs[i]; s < runs[i] + runs[i + 1]; ++s) {
          if (const Common::Error read = source->IoOp(Fdisk::DiskOpRead, s, sector.Data(), 1); read.Failed()) {
            resizer_error = context_copy_cpp::SectorCopyFailure(COMMON_LOCATION, true, read);
            break;
          }
          if (const Common::Error written = target->IoOp(Fdisk::DiskOpWrite, s, sector.Data(), 1);
              written.Failed()) {
            resizer_error = context_copy_cpp::SectorCopyFailure(COMMON_LOCATION, false, written);
            break;
          }
        }
      }
    }
    if (resizer_error.IsSuccess() && plain->GetMbr(kPSCurrent) && plain->GetPSType(kPSCurrent) != kPSTypeGpt) {
      if (const Common::Error cleared = context_copy_cpp::ClearStaleExtendedRecords(*plain, *target); cleared.Failed())
        resizer_error = context_copy_cpp::SectorCopyFailure(COMMON_LOCATION, false, cleared);
    }
    if (resizer_error.IsSuccess() && plain->GetMbr(kPSCurrent)) {
      const bool same = plain->GetNtSerial() == oldSignature;
      bool written = true;
      Common::Error refreshed;
      if (variant == prop_copy_disk_new_sign) {
        written = WriteMbrEx(nullptr, target, kWriteMbrNewSignature, oldSignature);
      } else if (same || variant == prop_copy_disk_dangerous) {
        refreshed = RefreshStatusInfo(target, false);
      } else if (variant == prop_copy_disk) {
        if (boot_restore) {
          written = WriteMbrEx(nullptr, target, kWriteMbrNewSignature, oldSignature);
        } else {
          refreshed = RefreshStatusInfo(target, false);
        }
      } else if (variant == prop_copy_disk_lite) {
        written = WriteMbrEx(nullptr, target, kWriteMbrGivenSignature, oldSignature);
      }
      if (!written) resizer_error = context_copy_cpp::SectorCopyFailure(COMMON_LOCATION, false, Common::Error());
      if (resizer_error.IsSuccess() && refreshed.Failed()) resizer_error = refreshed;
    }
    // A GPT copied onto a disk of another size describes the source's
    // disk: its backup table follows the target's end. So does one whose
    // backup sat short of the source's end (its disk grew since the table
    // was written), which no reader finds there. (An MBR says nothing of
    // the disk's end; it is left as the copy wrote it.)
    if (resizer_error.IsSuccess() && target->GetPSType(kPSCurrent) == kPSTypeGpt &&
        (target->GetMaxAbsSector() != plain->GetMaxAbsSector() ||
         context_copy_cpp::BackupGptShortOfEnd(*target))) {
      if (const Common::Error fixed = target->FixPSSize(true); fixed.Failed()) resizer_error = fixed;
    }
    if (resizer_error.IsSuccess()) {
      if (diskImage) {
        target->SetRestoredId(source->GetDiskId());
      } else {
        target->SetRestoredId(source->GetRestoredId() ? source->GetRestoredId() : source->GetDiskId());
      }
      for (holder* q = target->GetHolderList().GetFirst(); q; q = q->GetNext()) {
        if (!q->IsPartition() || context_copy_cpp::SourcePartitionFor(source, q) || context_copy_cpp::KeptRecordAt(q->GetStart())) continue;
        adv_boot_ext record;
        AdvBootGet(record, *q, true);
        if (record.sector != 0 && record.drive != 0) deact_part = q->GetId();
        AdvBootRemove(record, false);
      }
    }
  }
  if (resizer_error.IsSuccess()) {
    if (holder* main = target->GetMainPSHolder(kPSCurrent)) {
      const unsigned int mode = MapDAPropertyToSignatureMode(variant);
      const Common::Error copied = main->CopyDiskSignatures(mode, *source, immediate, state);
      // A GPT that names its backup past its disk's end, with no room for
      // one before it (a disk cut by no more than that room), is never
      // written again by the engine; the copy has put its sectors on a
      // target of the stored disk's size as they were stored, which a
      // restore that renews no GUID leaves as they are.
      const bool asStored = copied.GetCode() == kGptBackupBeyondDiskCode && mode == signatures_copy_none &&
                            target->GetMaxAbsSector() == source->GetMaxAbsSector();
      if (resizer_error.IsSuccess() && copied.Failed() && !asStored) resizer_error = copied;
    }
  }
}

void context::FinishDiskCopy(stddisk* source, unsigned int failedPartition) {
  GetKeptVirtFsList().Clear();
  if ((InCommit() && cancel_flag) || resizer_error.Failed()) {
    const Common::Error failure = resizer_error;
    (void)ClearDisk(0, true, 0);  // undoing a failed copy: its own failure is the one reported
    resizer_error = failure;
    if (resizer_error.GetCode() == kDaCancelledCode) {
      resizer_error = Common::Error();
    } else if (resizer_error.Failed()) {
      ReportFailure(source->GetDiskId(), failedPartition, prop_copy_disk, resizer_error);
    }
  }
}

// ---- checks and the scheme size ----

unsigned int context::CountCheckDisk(const stddisk* disk) const {
  if (!disk || IsArchive(disk)) return 0;
  unsigned int count = 0;
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext()) {
    const std::shared_ptr<virt_fs> fs = GetVirtFs(h);
    if (real_fs* r = fs ? fs->GetRealFs() : nullptr; r && r->NeedCheck(0)) ++count;
  }
  return count;
}

bool context::CheckDisk(stddisk* disk, bool stop_on_cancel) {
  CheckCallBackState* state = GetCheckCallBackState();
  const unsigned int total = CountCheckDisk(disk);
  state->done = 0;
  state->total = total;
  if (disk) {
    for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext()) {
      if (!h->IsPartition()) continue;
      if (!GetBackupImageReader(h)) {
        // A check records its finding on the file system.
        if (const std::shared_ptr<virt_fs> fs = GetVirtFs(h)) (void)fs->SmartCheck(1, nullptr);
      }
      if (cancel_flag && stop_on_cancel) break;
    }
  }
  if (total != 0) {
    DaCallCheckCallBack(0, false, total, total);
    state->done = 0;
    state->total = 0;
  }
  return !(stop_on_cancel && cancel_flag);
}

void context::FixPSSize() {
  stddisk* disk = CurrentDisk();
  if (!disk) {
    error = ContextError::kNoDisk;
    return;
  }
  if (tmp) return;
  (void)LockPartStruc(disk, 2);  // a failed lock shows in the write, which the platform refuses
  if (InCommit()) {
    DaCallCommitCallBack(prop_fix_ps_size);
    if (const Common::Error e = disk->FixPSSize(true); e.Failed())
      ReportFailure(disk->GetDiskId(), 0, prop_fix_ps_size, e);
  }
  if (InProgressPass()) {
    holder* main = disk->GetMainPSHolder(kPSCurrent);
    DaProgressStore(prop_fix_ps_size, DaProgressSnapshot(main), DaProgressSnapshot(main), nullptr, 0, 0);
  }
}
