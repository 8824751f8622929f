// DaGetProperty in its resolution order: the error code, computer reads,
// disk reads, the interface's state, then the pending-operation reads (with
// the operation cursor) or the live reads of the current partition and the
// context. Reads never change the model; every read but `error` clears the
// error code first, and a read that cannot be answered sets it.

#include <algorithm>
#include <memory>
#include <vector>

#include "da_api/archive_computer.h"
#include "da_api/archive_pit.h"
#include "da_api/context.h"
#include "da_api/da_backup.h"
#include "da_api/da_helpers.h"
#include "da_api/da_interface.h"
#include "da_api/da_state.h"
#include "da_api/emulated_computer.h"
#include "da_api/history.h"
#include "da_api/progress.h"
#include "da_api/strid_objects.h"
#include "fdisk/boot_entry.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/fs_state.h"
#include "fdisk/gpt_holder.h"
#include "fdisk/gpt_table.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/holder_sort.h"
#include "fdisk/part_id.h"
#include "fdisk/plain_computer.h"
#include "fdisk/stddisk.h"
#include "fdisk/vol_handler.h"
#include "resizer/backup/image_reader.h"

namespace da_get_property_cpp { namespace {

using u64 = unsigned long long;

constexpr const char* kNoErrorText = "No error";
// The unnamed read of the current computer's emulated-computer reader.
constexpr da_property kPropEmulatedReader = static_cast<da_property>(276);
// Unnamed reads of the current holder: part of a composite volume, and
// whether its volume can take a snapshot.
constexpr da_property kPropPartOfComposite = static_cast<da_property>(338);
constexpr da_property kPropCanSnapshot = static_cast<da_property>(357);
// The unnamed read of the user operation registered for the current holder.
constexpr da_property kPropUserOp = static_cast<da_property>(365);

u64 Ptr(const void* p) { return reinterpret_cast<u64>(p); }

void SetError(unsigned int code) { GetContext().error = code; }

// The text of an error record into the context's buffer; "No error" for
// none.
u64 ErrorText(const Common::Error& error) {
  context& c = GetContext();
  if (!error.Failed())
    c.wtext = Common::Utf8ToWString(kNoErrorText);
  else
    c.wtext = error.GetText();
  return Ptr(c.wtext.c_str());
}

u64 NewStrid(StridText text) { return Ptr(text.release()); }

da_computer* CurrentComputer() { return DaCurrentComputer(); }
stddisk* CurrentDisk() { return DaCurrentDisk(); }

bool IsComputerRead(da_property p) {
  if (p == kPropEmulatedReader) return true;
  switch (p) {
    case prop_computer_archive:
    case prop_computer_local:
    case prop_computer_remote:
    case prop_computer_emulated:
    case prop_archive_pit_cur:
    case prop_archive_pit_uuid:
    case prop_archive_pit_desc:
    case prop_archive_pit_time:
    case prop_archive_pit_type:
    case prop_strid_computer:
    case prop_system_restore:
    case prop_computer_os:
    case prop_can_set_letter:
    case prop_computer_is_uefi:
    case prop_computer_common_error:
    case prop_disks:
    case prop_free_letters:
    case prop_need_reboot_after:
    case prop_need_reboot_obligatory_after:
    case prop_primary_group_guid:
    case prop_primary_group_name:
      return true;
    default:
      return false;
  }
}

u64 ComputerRead(da_property p, da_computer* computer) {
  const context& c = GetContext();
  const int pit = static_cast<int>(c.archive_pit_cur);
  resizer::BackupImageReader* reader = GetBackupImageReader(computer);
  if (p == kPropEmulatedReader) {
    EmulatedComputerReader* emulated = GetEmulatedComputerReader(computer);
    if (!emulated) SetError(DaPropertyError::kNoComputer);
    return Ptr(emulated);
  }
  switch (p) {
    case prop_computer_archive:
      return IsComputerArchive(computer);
    case prop_computer_local:
      return IsComputerLocal(computer);
    case prop_computer_remote:
      return IsComputerRemote(computer);
    case prop_computer_emulated:
      return IsComputerEmulated(computer);
    case prop_archive_pit_cur:
      if (!IsComputerArchive(computer)) {
        SetError(DaPropertyError::kNoComputer);
        return static_cast<u64>(-1);
      }
      return static_cast<u64>(static_cast<long long>(pit));
    case prop_archive_pit_uuid:
    case prop_archive_pit_desc:
    case prop_archive_pit_time:
    case prop_archive_pit_type: {
      if (!reader || pit == -1) {
        SetError(DaPropertyError::kNoComputer);
        return 0;
      }
      const auto index = static_cast<unsigned int>(pit);
      if (p == prop_archive_pit_uuid) return Ptr(reader->GetImageUniqueID(index));
      if (p == prop_archive_pit_desc) {
        // Borrowed, as every text read: it lives in the context's buffer.
        GetContext().wtext = reader->GetImageDescription(index);
        return Ptr(GetContext().wtext.c_str());
      }
      if (p == prop_archive_pit_time) return reader->GetImageTime(index);
      return reader->GetImageType(index);
    }
    case prop_strid_computer:
      return NewStrid(GetComputerStrid(computer, pit));
    case prop_system_restore:
      return 1;
    case prop_computer_os:
      return computer->GetOsKind();
    case prop_can_set_letter:
      return (computer->GetStartupFlags() & kStartupCanSetLetter) != 0;
    case prop_computer_is_uefi:
      return (computer->GetStartupFlags() & kStartupUefi) != 0;
    case prop_computer_common_error:
      return Ptr(new Common::Error(computer->GetCommonError()));
    case prop_disks: {
      u64 n = 0;
      for (const stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext())
        if (d != computer->GetEasyVolDisk()) ++n;
      return n;
    }
    case prop_free_letters:
      return computer->GetCurrentFreeLetters();
    case prop_need_reboot_after:
      return computer->GetNeedRebootAfter();
    case prop_need_reboot_obligatory_after:
      return computer->GetNeedRebootObligatoryAfter();
    case prop_primary_group_guid:
      return Ptr(computer->GetPrimaryGroupGuid());
    case prop_primary_group_name:
      return Ptr(computer->GetPrimaryGroupName());
    default:
      return 0;
  }
}

// The first Microsoft reserved entry of the disk's GPT and its index; of an
// archive disk, of the table its stored sectors hold (the archive's own
// disk lists no holder for it). Null when there is none.
const GptTableEntry* ReservedEntry(stddisk* disk, unsigned int& index) {
  stddisk* plain = GetPlainDisk(disk);
  if (!plain || plain->GetPSType(kPSCurrent) != kPSTypeGpt) return nullptr;
  GptTableHeader* header = nullptr;
  if (!GetGptEntries(plain->GetMainPSHolder(kPSCurrent), nullptr, &header) || !header) return nullptr;
  const std::size_t count = std::min<std::size_t>(header->entries.size(), header->entryCount);
  for (std::size_t i = 0; i < count; ++i) {
    const GptTableEntry& entry = header->entries[i];
    if (!entry.used || !IsGptTypeReserved(entry.type) || entry.lastLba < entry.firstLba) continue;
    index = static_cast<unsigned int>(i);
    return &entry;
  }
  return nullptr;
}

// The current disk of a disk read, in `disk`; none sets the error.
bool NeedDisk(stddisk*& disk) {
  disk = CurrentDisk();
  if (!disk) SetError(DaPropertyError::kNoDisk);
  return disk != nullptr;
}

// Reads of the current disk: its numbers, signatures, marks and counters of the engine.
bool DiskMarksRead(da_property p, u64& out) {
  stddisk* disk = nullptr;
  auto need = [&disk]() { return NeedDisk(disk); };
  switch (p) {
    case prop_easy_vol_disk:
      out = need() ? disk->IsEasyVol() : 0;
      return true;
    case prop_disk_bios_num:
      out = need() ? disk->GetBiosNumber() : 0;
      return true;
    case prop_disk_has_bios_num:
      out = need() ? disk->HasBiosNumber() : 0;
      return true;
    case prop_disk_nt_signature:
      out = need() ? disk->GetNtSerial() : 0;
      return true;
    case prop_disk_data:
      out = need() ? disk->GetUserData() : 0;
      return true;
    case prop_backup_disk:
      out = need() ? disk->GetBackupMark() : 0;
      return true;
    case prop_disk_flag:
      out = need() ? disk->GetUserFlag() : 0;
      return true;
    case prop_disk_speed:
      out = need() ? disk->GetSpeed() : 0;
      return true;
    case prop_disk_num:
      out = need() ? disk->GetNumber() : 0;
      return true;
    case prop_disk_quillet_num:
      out = need() ? disk->GetIndex() : 0;
      return true;
    case prop_lba_flag:
      out = need() ? disk->GetUserLbaFlag() : 0;
      return true;
    case prop_strid_disk:
      out = need() ? NewStrid(GetDiskStrid(disk, false)) : 0;
      return true;
    case prop_disk_lock:
      out = need() ? CountUnlockedVolumes(disk) == 0 : 0;
      return true;
    case prop_disk_migrated:
      out = need() ? disk->GetMigratedFlag() : 0;
      return true;
    case prop_disk_restored:
      out = need() ? disk->GetRestoredId() : 0;
      return true;
    default:
      return false;
  }
}

// Reads of the current disk: its reserved GPT entry, table lock and archive point.
bool DiskTableRead(da_property p, u64& out) {
  stddisk* disk = nullptr;
  auto need = [&disk]() { return NeedDisk(disk); };
  switch (p) {
    case prop_disk_reserved_begin:
    case prop_disk_reserved_entry:
    case prop_disk_reserved_size: {
      unsigned int index = 0;
      const GptTableEntry* entry = need() ? ReservedEntry(disk, index) : nullptr;
      out = !entry                              ? 0
            : p == prop_disk_reserved_begin     ? entry->firstLba
            : p == prop_disk_reserved_entry     ? index
                                                : entry->lastLba - entry->firstLba + 1;
      return true;
    }
    case prop_disk_array_begin: {
      stddisk* plain = need() ? GetPlainDisk(disk) : nullptr;
      GptTableHeader* header = nullptr;
      out = plain && plain->GetPSType(kPSCurrent) == kPSTypeGpt &&
                    GetGptEntries(plain->GetMainPSHolder(kPSCurrent), nullptr, &header) && header
                ? header->primaryArrayLba
                : 0;
      return true;
    }
    case prop_lock_part_struc: {
      holder* mbr = need() ? disk->GetMbr(kPSCurrent) : nullptr;
      out = mbr ? mbr->IsVolLocked() : 0;
      return true;
    }
    case prop_disk_archive_pit:
      out = need() ? GetArchivePitIndex(disk) : 0;
      return true;
    default:
      return false;
  }
}

// Reads of the current disk: what the BIOS and the system tell of the hardware.
bool DiskHardwareRead(da_property p, u64& out) {
  stddisk* disk = nullptr;
  auto need = [&disk]() { return NeedDisk(disk); };
  auto text = [](Common::Error e, const unsigned short* t) { return e.Failed() ? 0 : Ptr(t); };
  switch (p) {
    case prop_disk_bios_edd:
      out = need() ? Ptr(disk->GetBiosEddParams()) : 0;
      return true;
    case prop_disk_bios_ext:
      out = need() ? Ptr(disk->GetBiosExtParams()) : 0;
      return true;
    case prop_disk_bios_hdd:
      out = need() ? Ptr(disk->GetBiosHddParams()) : 0;
      return true;
    case prop_linux_ide:
      out = need() ? Ptr(disk->GetLinuxIdeParams()) : 0;
      return true;
    case prop_disk_controller_desc:
      out = need() ? Ptr(disk->GetControllerDesc()) : 0;
      return true;
    case prop_disk_hw_serial:
      out = need() ? Ptr(disk->GetHwSerial()) : 0;
      return true;
    case prop_disk_model:
      out = need() ? Ptr(disk->GetModel()) : 0;
      return true;
    case prop_disk_counter_read:
      out = need() ? disk->GetReadCounter() : 0;
      return true;
    case prop_disk_counter_write:
      out = need() ? disk->GetWriteCounter() : 0;
      return true;
    case prop_disk_devname: {
      const unsigned short* t = nullptr;
      out = need() ? text(disk->GetDevName(t), t) : 0;
      return true;
    }
    case prop_disk_sysname: {
      const unsigned short* t = nullptr;
      out = need() ? text(disk->GetSysName(t), t) : 0;
      return true;
    }
    case prop_disk_gpt_guid:
      out = need() ? Ptr(disk->GetGptGuid(0)) : 0;
      return true;
    case prop_disk_iface_type:
      out = need() ? disk->GetIfaceType() : 0;
      return true;
    case prop_disk_iface_host:
      out = need() ? disk->GetIfaceHost() : 0;
      return true;
    case prop_disk_iface_bus:
      out = need() ? disk->GetIfaceBus() : 0;
      return true;
    case prop_disk_iface_target:
      out = need() ? disk->GetIfaceTarget() : 0;
      return true;
    default:
      return false;
  }
}

// Reads of the current disk: its capabilities, sizes, scheme and geometry.
bool DiskGeometryRead(da_property p, u64& out) {
  stddisk* disk = nullptr;
  auto need = [&disk]() { return NeedDisk(disk); };
  switch (p) {
    case prop_disk_is_bios_ext:
      out = need() ? disk->IsBiosExt() : 0;
      return true;
    case prop_disk_is_copied:
      out = need() ? disk->IsCopied() : 0;
      return true;
    case prop_disk_is_mbr_ext:
      out = need() ? disk->IsMbrExt() : 0;
      return true;
    case prop_disk_is_removable:
      out = need() ? disk->IsRemovable() : 0;
      return true;
    case prop_disk_is_present:
      out = need() ? disk->IsPresent() : 0;
      return true;
    case prop_disk_is_read_write:
      out = need() ? disk->IsReadWrite() : 0;
      return true;
    case prop_disk_logical_sector_offset:
      out = need() ? disk->GetLogicalSectorOffset() : 0;
      return true;
    case prop_disk_physical_sector_size:
      out = need() ? disk->GetPhysicalSectorSize() : 0;
      return true;
    case prop_disk_msdos_size1:
      out = need() ? disk->GetMaxMsdosAbsSector() : 0;
      return true;
    case prop_disk_nt_size1:
      out = need() ? GetMaxNtAbsSector(disk) : 0;
      return true;
    case prop_disk_size1:
      out = need() ? disk->GetMaxAbsSector() : 0;
      return true;
    case prop_disk_object:
      out = need() ? Ptr(disk) : 0;
      return true;
    case prop_disk_nt_serial:
      out = need() ? disk->GetNtSerial() : 0;
      return true;
    case prop_disk_ps_type:
      out = need() ? disk->GetPSType(0) : 0;
      return true;
    case prop_disk_underlayer_ldm_part_struc:
      out = need() ? disk->GetUnderlayeredLDMPartStruc() : 0;
      return true;
    case prop_disk_unsup:
      out = need() ? disk->GetUnsupPartStruc() : 0;
      return true;
    case prop_max_cyl:
      out = need() ? disk->GetMaxLocus().cylinder : 0;
      return true;
    case prop_max_cyl_pts:
      out = need() ? GetMaxPtsdosCylinder(disk) : 0;
      return true;
    case prop_disk_check:
      out = need() ? GetContext().CountCheckDisk(disk) == 0 : 0;
      return true;
    case prop_disk_bios_num_emu:
      out = need() ? disk->GetEmulatedBiosNumber() : 0;
      return true;
    case prop_disk_bios_num_emu_active:
      out = need() ? disk->IsBiosEmulationActive() : 0;
      return true;
    case prop_disk_has_bios_num_emu:
      out = need() ? disk->HasEmulatedBiosNumber() : 0;
      return true;
    case prop_max_head:
      out = need() ? disk->GetMaxLocus().head : 0;
      return true;
    case prop_max_sect:
      out = need() ? disk->GetMaxLocus().sector : 0;
      return true;
    case prop_sector_size:
      out = need() ? disk->GetSectorSize() : 0;
      return true;
    default:
      return false;
  }
}

// Answers true when the property is a disk read (the value in `out`): one
// family of disk properties after the other.
bool DiskRead(da_property p, u64& out) {
  return DiskMarksRead(p, out) || DiskTableRead(p, out) || DiskHardwareRead(p, out) || DiskGeometryRead(p, out);
}

// Answers true when the property is a read of the interface's own state.
bool StateRead(da_property p, u64& out) {
  context& c = GetContext();
  switch (p) {
    case prop_default_group:
      out = Ptr(&c.group_guid);
      return true;
    case prop_computer:
      out = c.computer;
      return true;
    case prop_easy_vol_show:
      out = c.easy_vol_show;
      return true;
    case prop_merge_params:
      // A block the caller owns.
      out = Ptr(c.MergeGetParams());
      return true;
    case prop_backup_op_mode:
      out = DaBackupOpModeFlag();
      return true;
    case prop_backup_speed:
      out = DaGetBackupSpeed();
      return true;
    case prop_cancel_flag:
      out = c.cancel_flag;
      return true;
    case prop_consistency:
      out = c.consistency;
      return true;
    case prop_deact_part:
      out = c.deact_part;
      return true;
    case prop_no_relock:
      out = c.no_relock;
      return true;
    case prop_op_merge:
      out = c.op_merge;
      return true;
    case prop_op_mode:
      out = c.op_mode;
      return true;
    case prop_op_part:
      out = c.op_part;
      return true;
    case prop_original:
      out = c.original;
      return true;
    case prop_tmp:
      out = c.tmp;
      return true;
    case prop_use_bare_metal:
      out = c.use_bare_metal;
      return true;
    case prop_op_next:
      out = DaGetOperationCursor() != nullptr;
      return true;
    case prop_refresh_allow:
      out = GetRefreshNotifyPreventCount() >= 0;
      return true;
    case prop_refresh_prevent:
      out = static_cast<u64>(static_cast<long long>(GetRefreshNotifyPreventCount()));
      return true;
    case prop_trace_disk:
      out = c.trace_disk;
      return true;
    case prop_trace_sector:
      out = c.trace_sector;
      return true;
    case prop_fs_len:
      out = GetRealFsList().GetLen();
      return true;
    case prop_history_len:
      out = GetHistory().GetLen();
      return true;
    case prop_op_len:
      out = GetProgressList().GetLen();
      return true;
    case prop_stack_len:
      out = GetStateStack().GetLen();
      return true;
    case prop_op_code:
      out = DaGetOperationCursor() ? static_cast<u64>(DaGetOperationCursor()->code) : 0;
      return true;
    case prop_op_duration:
      out = DaGetOperationCursor() ? DaGetOperationCursor()->duration : 0;
      return true;
    case prop_resizer_error:
      out = c.resizer_error.GetCode();
      return true;
    case prop_resizer_error_text:
      out = ErrorText(c.resizer_error);
      return true;
    case prop_sort_size:
      out = GetHolderSortResult().count;
      return true;
    case prop_backup_commit:
      out = da_backup::Is();
      return true;
    case prop_backup_params:
      out = Ptr(da_backup::GetParams());
      return true;
    case prop_sort_advanced:
      out = DaGetSortParams().includeSkipping;
      return true;
    case prop_sort_computer:
      out = DaGetSortParams().computerId;
      return true;
    case prop_sort_descending:
      out = DaGetSortParams().descending;
      return true;
    case prop_sort_disk:
      out = DaGetSortParams().diskId;
      return true;
    case prop_sort_letters:
      out = DaGetSortParams().letterOrder;
      return true;
    case prop_sort_method:
      out = DaGetSortParams().sortKey;
      return true;
    case prop_sort_number:
      out = DaGetSortParams().byNumber;
      return true;
    case prop_sort_numbers:
      out = DaGetSortParams().numberOrder;
      return true;
    case prop_sort_skipfree:
      out = DaGetSortParams().excludeFree;
      return true;
    default:
      return false;
  }
}

// The snapshot the pending-operation reads look at.
const progress_partition* CursorSnapshot(const progress* record) {
  const context& c = GetContext();
  if (c.op_merge) return record->merged.get();
  const progress_partition* chosen = c.op_part ? record->second.get() : record->first.get();
  if (!chosen) chosen = c.op_part ? record->first.get() : record->second.get();
  return chosen;
}

u64 PendingRead(da_property p) {
  const context& c = GetContext();
  const progress* record = DaGetOperationCursor();
  if (!record) {
    SetError(DaPropertyError::kNoPartition);
    return 0;
  }
  if (p == prop_need_reboot_before)
    return record->lockCount - (record->GetPrev() ? record->GetPrev()->lockCount : 0);
  if (p == prop_parameter) return record->parameter;
  if (p == prop_user_property) return c.op_part ? record->value2 : record->value1;
  const progress_partition* s = CursorSnapshot(record);
  if (!s) return 0;
  const unsigned int letters = DaGetSortParams().letterOrder;
  const unsigned int numbers = DaGetSortParams().numberOrder;
  switch (p) {
    case prop_active:
      return s->active;
    case prop_current:
      return s->number;
    case prop_gpt_type:
      return s->hasGptType ? Ptr(&s->gptType) : 0;
    case prop_hidden:
      return s->hidden;
    case prop_id:
      return s->GetId();
    case prop_letter:
      return static_cast<unsigned char>(s->GetLetter(static_cast<letter_order>(letters)));
    case prop_type:
      return s->mbrType;
    case prop_index:
      return s->GetSlot();
    case prop_disk:
      return s->diskId;
    case prop_begin:
      return s->GetStart();
    case prop_primary:
      return s->number < 5;
    case prop_size:
      return s->GetSize();
    case prop_is_free:
      return 0;
    case prop_is_mbr:
    case prop_is_table:
      return 0;
    case prop_is_partition:
      return 1;
    case prop_letter_flags:
      return s->GetLetterFlags(static_cast<letter_order>(letters));
    case prop_number:
      return s->GetNumber(static_cast<number_order>(numbers));
    case prop_vol_location_cnt:
    case prop_vol_locations: {
      unsigned int count = 0;
      const vol_location* locations = nullptr;
      s->GetVolLocations(count, locations);
      return p == prop_vol_location_cnt ? count : Ptr(locations);
    }
    default:
      return GetFsProperty(p, &s->params);
  }
}

// With `original` on: the values the file-system object recorded when it
// was opened. Answers true when the property is one of them.
bool OriginalRead(da_property p, const virt_fs* view, unsigned int letters, unsigned int numbers, u64& out) {
  const real_fs* object = view ? view->GetRealFs() : nullptr;
  const bool saved = p == prop_letter || p == prop_disk || p == prop_letter_flags || p == prop_number;
  if (!saved && p != prop_begin && p != prop_size && !IsFsRead(p)) return false;
  if (!object) {
    SetError(DaPropertyError::kNoPartition);
    out = 0;
    return true;
  }
  const real_fs_saved_params& at = object->GetSavedParams();
  switch (p) {
    case prop_letter:
      out = letters < 9 ? at.letters[letters] : 0;
      return true;
    case prop_letter_flags:
      out = letters < 9 ? at.letterFlags[letters] : 0;
      return true;
    case prop_number:
      out = numbers < 3 ? at.numbers[numbers] : 0;
      return true;
    case prop_disk:
      out = at.diskId;
      return true;
    default:
      out = GetFsProperty(p, object);
      return true;
  }
}

// The partition being prepared: no holder yet, but a kept view.
bool PreparedPartitionRead(da_property p, u64& out) {
  context& c = GetContext();
  if (!c.IsKept() || c.kept_holder) return false;
  switch (p) {
    case prop_active:
      out = c.active;
      return true;
    case prop_gpt_type: {
      // Borrowed like every GUID read: valid until the next such read.
      static FdiskGuid effective;
      effective = c.GetEffectiveGptType();
      out = Ptr(&effective);
      return true;
    }
    case prop_type:
      out = c.GetEffectiveMbrType();
      return true;
    case prop_disk:
      out = c.target_disk;
      return true;
    case prop_is_partition:
      out = 1;
      return true;
    default:
      return false;
  }
}

// The current holder's volume: what the system has open of it.
bool HolderVolumeRead(da_property p, holder* h, u64& out) {
  if (p == kPropPartOfComposite) {
    out = h->IsPartOfComposite();
    return true;
  }
  if (p == kPropCanSnapshot) {
    vol_handler* volume = h->GetVolHandler();
    out = volume && volume->CanCreateSnapshot();
    return true;
  }
  switch (p) {
    case prop_discard_redo:
      out = h->GetVolHandler() ? 1 : 0;
      return true;
    case prop_vol_system_restore: {
      vol_handler* volume = h->GetVolHandler();
      bool on = false;
      if (!volume) {
        SetError(DaPropertyError::kNoPartition);
        out = 0;
      } else if (!vol_handler::SmartSysRestIsEnabled(volume, on)) {
        SetError(DaPropertyError::kSystemRestore);
        out = 0;
      } else {
        out = on;
      }
      return true;
    }
    case prop_vol_location_cnt:
    case prop_vol_locations: {
      unsigned int count = 0;
      const vol_location* locations = nullptr;
      h->GetVolLocations(count, locations);
      out = p == prop_vol_location_cnt ? count : Ptr(locations);
      return true;
    }
    case prop_is_volume: {
      vol_handler* volume = h->GetVolHandler();
      unsigned int flags = 0;
      if (!volume)
        out = 0;
      else if (volume->HandlerIsHook())
        out = 4;
      else if (volume->GetHandle())
        out = volume->VolGetFlags(flags).IsSuccess() && (flags & 8) ? 3 : 2;
      else
        out = 1;
      return true;
    }
    case prop_vol_flags: {
      vol_handler* volume = h->GetVolHandler();
      unsigned int flags = 0;
      out = volume && volume->VolGetFlags(flags).IsSuccess() ? flags : 0;
      return true;
    }
    case prop_vol_write_counter: {
      vol_handler* volume = h->GetVolHandler();
      unsigned long long counter = 0;
      out = volume && volume->VolGetWriteCounter(counter).IsSuccess() ? counter : 0;
      return true;
    }
    case prop_vol_sysname:
      out = Ptr(h->GetVolSysName());
      return true;
    case prop_vol_unsup_ps: {
      // The scheme that the disk of the volume's first piece does not know;
      // 0xBB when the volume lies on no disk.
      unsigned int count = 0;
      const vol_location* locations = nullptr;
      h->GetVolLocations(count, locations);
      const stddisk* disk = count && locations ? GetDiskById(locations[0].diskId) : nullptr;
      out = disk ? disk->GetUnsupPartStruc() : 0xBB;
      return true;
    }
    case prop_os_unlocked: {
      // Open by the system, and what it holds is no real lock.
      vol_handler* volume = h->GetVolHandler();
      out = volume && volume->GetHandle() && !IsRealLock(volume);
      return true;
    }
    case prop_vol_raid_level: {
      ExtraPartitionParameters extra;
      h->Fill(extra);
      out = static_cast<u64>(static_cast<unsigned int>(extra.Raid.Type));
      FreeRaidParameters(extra.Raid);
      return true;
    }
    case prop_vol_devname: {
      // The device node the system mounts the volume from; an emulated
      // computer's volumes have none on this machine.
      const da_computer* computer = h->GetDisk() ? h->GetDisk()->GetComputer() : nullptr;
      vol_handler* volume = h->GetVolHandler();
      const unsigned short* device = nullptr;
      if (!volume || (computer && IsComputerEmulated(computer)) || volume->GetDevName(device).Failed()) device = nullptr;
      out = Ptr(device);
      return true;
    }
    default:
      return false;
  }
}

// The current holder's view and file-system record.
bool HolderViewRead(da_property p, holder* h, const std::shared_ptr<virt_fs>& view, u64& out) {
  auto needView = [&view]() {
    if (!view) SetError(DaPropertyError::kNoPartition);
    return view != nullptr;
  };
  switch (p) {
    case prop_type:
      out = GetEffectiveMbrType(h, view.get());
      return true;
    case prop_user_data:
      out = needView() ? view->userData : 0;
      return true;
    case prop_merge_dir:
      out = needView() ? Ptr(view->mergeDir.get()) : 0;
      return true;
    case prop_adv_boot:
      out = needView() ? view->advBoot : 0;
      return true;
    case prop_unusable_fs:
      out = needView() ? view->unusableFs : 0;
      return true;
    case prop_is_fs_archive: {
      real_fs* object = view ? view->GetRealFs() : nullptr;
      const holder* owner = object ? object->GetLinkHolder() : nullptr;
      out = owner && GetBackupImageReader(owner) != nullptr;
      return true;
    }
    case prop_linked_id: {
      if (!needView()) {
        out = 0;
        return true;
      }
      real_fs* object = view->GetRealFs();
      const holder* owner = object ? object->GetLinkHolder() : nullptr;
      out = owner ? owner->GetId() : h->GetId();
      return true;
    }
    case prop_fs_error:
    case prop_fs_error_text: {
      real_fs* object = view ? view->GetRealFs() : nullptr;
      const Common::Error error = object ? object->Error : Common::Error();
      out = p == prop_fs_error ? error.GetCode() : ErrorText(error);
      return true;
    }
    default:
      return false;
  }
}

// The current holder's own place, kind, marks, names and letters.
bool HolderRead(da_property p, holder* h, u64& out) {
  context& c = GetContext();
  const unsigned int letters = DaGetSortParams().letterOrder;
  const unsigned int numbers = DaGetSortParams().numberOrder;
  switch (p) {
    case prop_active:
      out = h->IsActive();
      return true;
    case prop_hidden:
      out = h->IsHidden();
      return true;
    case prop_id:
      out = h->GetId();
      return true;
    case prop_gpt_attributes:
      out = h->GetGptAttributes();
      return true;
    case prop_is_free:
      out = h->IsFree();
      return true;
    case prop_is_mbr:
      out = h->IsMbr();
      return true;
    case prop_is_partition:
      out = h->IsPartition();
      return true;
    case prop_is_table:
      out = h->IsTable();
      return true;
    case prop_copy:
      out = h == c.copy_source;
      return true;
    case prop_merge:
      out = h == c.merge_holder;
      return true;
    case prop_flag:
      out = h->GetUserFlag();
      return true;
    case prop_backup_part:
      out = h->GetBackupLevel();
      return true;
    case prop_struct_errs:
      out = h->GetFlags();
      return true;
    case prop_gpt_type:
      out = Ptr(h->GetGptPartitionType());
      return true;
    case prop_part_vol_guid:
    case prop_ldm_vol_guid:
      out = Ptr(h->GetPartVolGuid());
      return true;
    case prop_letter:
      out = static_cast<unsigned char>(h->GetLetter(static_cast<letter_order>(letters)));
      return true;
    case prop_letter_flags:
      out = h->GetLetterFlags(static_cast<letter_order>(letters));
      return true;
    case prop_number:
      out = h->GetNumber(static_cast<number_order>(numbers));
      return true;
    case prop_disk:
      out = GetDiskId(h);
      return true;
    case prop_path:
      out = Ptr(GetPath(h));
      return true;
    case prop_strid_partition:
      out = NewStrid(GetPartitionStrid(h));
      return true;
    case prop_index:
      out = h->GetSlot();
      return true;
    case prop_begin:
      out = h->GetStart();
      return true;
    case prop_size:
      out = h->GetSize();
      return true;
    case prop_lock:
      out = h->IsVolLocked();
      return true;
    case prop_mount_letter:
      out = static_cast<unsigned char>(h->GetMountLetter());
      return true;
    case prop_restored:
      out = h->GetRestoredId();
      return true;
    case prop_archive_index:
      out = GetBackupImageIndex(h);
      return true;
    case prop_ext_part_start: {
      holder* table = h->GetParent();
      if (!table) SetError(DaPropertyError::kNoPartition);
      out = table ? table->GetStart() : 0;
      return true;
    }
    case prop_undelete:
      // The disk model keeps no list of deleted partitions, so no free area
      // is ever one that an undelete would bring back.
      out = 0;
      return true;
    case prop_is_creatable:
    case prop_is_creatable_pri:
    case prop_is_creatable_log: {
      auto fits = [h](unsigned int kind) {
        for (unsigned int n = 1; n <= 4; ++n)
          if (h->IsCreatable(kind, n)) return true;
        return false;
      };
      if (p == prop_is_creatable_pri) {
        out = fits(2);
      } else if (p == prop_is_creatable) {
        out = fits(0) || fits(1) || fits(2);
      } else {
        unsigned char slot = 0;
        const holder* table = h->GetDisk() ? FindNearestTableBefore(h->GetDisk(), h->GetStart(), slot) : nullptr;
        out = fits(1) || (fits(0) && (!table || table->IsMbr()));
      }
      return true;
    }
    case prop_uefi_boot_variables: {
      auto entries = std::make_unique<std::vector<BootEntryInformation>>();
      c.resizer_error = GetUefiBootVariables(*h, *entries);
      // A new list the caller releases; none when the variables could not
      // be read.
      out = c.resizer_error.Failed() ? 0 : Ptr(entries.release());
      return true;
    }
    default:
      return false;
  }
}

// The file-system values of the current holder: the kept parameters while
// it is the kept partition, else its view's.
bool HolderFsRead(da_property p, holder* h, u64& out) {
  if (!IsFsRead(p)) return false;
  context& c = GetContext();
  std::shared_ptr<virt_fs> view;
  const PartitionParameters* params = nullptr;
  if (h == c.kept_holder && c.IsKept() && c.is_context_filled) {
    params = &c.kept_params;
  } else {
    view = GetVirtFs(h);
    params = view.get();
  }
  if (!params) {
    SetError(DaPropertyError::kNoPartition);
    out = 0;
    return true;
  }
  out = GetFsProperty(p, params);
  return true;
}

// Reads of the partition family over the current holder (or the partition
// being prepared), family by family. Answers true when the property belongs
// to the family.
bool PartitionRead(da_property p, u64& out) {
  context& c = GetContext();
  holder* h = c.cur_holder;
  if (!h) return PreparedPartitionRead(p, out);
  const std::shared_ptr<virt_fs> view = GetVirtFs(h);
  if (c.original &&
      OriginalRead(p, view.get(), DaGetSortParams().letterOrder, DaGetSortParams().numberOrder, out))
    return true;
  return HolderVolumeRead(p, h, out) || HolderViewRead(p, h, view, out) || HolderRead(p, h, out) ||
         HolderFsRead(p, h, out);
}

// The placement and format switches: the context's own values while the
// current holder is the one the context is set up for (the effective
// alignment, with the written one under `desired_align_*`), else what the
// current holder and its view hold. Answers true when the property is one
// of them.
bool PlacementRead(da_property p, u64& out) {
  switch (p) {
    case prop_align_custom:
    case prop_align_mode:
    case prop_format:
    case prop_bigend:
    case prop_block128:
    case prop_full:
    case prop_ignore_fs:
    case prop_nofit:
    case prop_primary:
    case prop_retain:
      break;
    default:
      return false;
  }
  const context& c = GetContext();
  if (c.IsKeptPath()) {
    switch (p) {
      case prop_align_custom:
        out = c.effective_align_custom;
        break;
      case prop_align_mode:
        out = c.effective_align_mode;
        break;
      case prop_format:
        out = c.IsFormat();
        break;
      case prop_bigend:
        out = c.bigend;
        break;
      case prop_block128:
        out = c.format_params.block128;
        break;
      case prop_full:
        out = c.full;
        break;
      case prop_ignore_fs:
        out = c.ignore_fs;
        break;
      case prop_nofit:
        out = c.format_params.DisableFitting;
        break;
      case prop_primary:
        out = c.primary;
        break;
      default:
        out = c.retain;
        break;
    }
    return true;
  }
  const holder* h = c.cur_holder;
  const std::shared_ptr<virt_fs> view = h ? GetVirtFs(h) : nullptr;
  const bool ofHolder = p == prop_align_custom || p == prop_align_mode || p == prop_primary;
  if (!h || (!view && !ofHolder)) {
    SetError(DaPropertyError::kNoPartition);
    out = 0;
    return true;
  }
  switch (p) {
    case prop_align_custom:
      out = 0;
      break;
    case prop_align_mode:
      out = GetHolderAlignMode(h);
      break;
    case prop_primary:
      // A primary slot of its table: an MBR primary, and every GPT entry.
      out = h->IsPartition() && h->IsPrimary();
      break;
    case prop_format:
      out = view->GetRealFs() == nullptr;
      break;
    case prop_bigend:
      out = view->bigend;
      break;
    case prop_block128:
      out = view->format.Enable64KClusters;
      break;
    case prop_full:
      out = view->full;
      break;
    case prop_ignore_fs:
      // Only a partition being set up can be told to ignore its file system.
      out = 0;
      break;
    case prop_nofit:
      out = view->format.DisableFitting;
      break;
    default:
      out = view->retain;
      break;
  }
  return true;
}

} }  // namespace da_get_property_cpp

// The file-system reads: the family of GetFsProperty.
bool IsFsRead(da_property p) {
  switch (p) {
    case prop_check:
    case prop_label:
    case prop_block:
    case prop_boot:
    case prop_fats:
    case prop_fs:
    case prop_inode_bytes:
    case prop_opt_fat12:
    case prop_opt_ext2_sparse_super:
    case prop_opt_ext2_filetype:
    case prop_opt_ext2_dir_prealloc:
    case prop_opt_ext2_dir_index:
    case prop_opt_reiserfs_3_5:
    case prop_opt_xfs_4:
    case prop_opt_ext2_large_file:
    case prop_opt_ext2_ext_attr:
    case prop_opt_ext2_meta_bg:
    case prop_opt_ext2_resize_inode:
    case prop_root_entries:
    case prop_blocks:
    case prop_blocks_bad:
    case prop_blocks_free:
    case prop_blocks_free_dyn:
    case prop_can_mount:
    case prop_devs_blk:
    case prop_devs_char:
    case prop_dirs:
    case prop_fat:
    case prop_fat_type:
    case prop_fifos:
    case prop_files:
    case prop_free:
    case prop_free_dyn:
    case prop_fs_size:
    case prop_fs_warnings:
    case prop_inode:
    case prop_inodes:
    case prop_inodes_free:
    case prop_is_free_known:
    case prop_journal:
    case prop_links_hard:
    case prop_links_sym:
    case prop_root_used:
    case prop_safe_shrink_size:
    case prop_sernum:
    case prop_sockets:
    case prop_useful:
    case prop_vol_sector_size:
      return true;
    default:
      return false;
  }
}

unsigned long long GetFsProperty(da_property p, const PartitionParameters* params) {
  if (!params) return 0;
  const PartitionParameters& f = *params;
  auto option = [&f](unsigned int bit) -> da_get_property_cpp::u64 { return (f.FSOptions & bit) ? 2 : 1; };
  switch (p) {
    case prop_check:
      return (f.Flags & 1) != 0;
    case prop_label:
      return da_get_property_cpp::Ptr(f.VolumeLabel);
    case prop_disk: {
      auto* disk = dynamic_cast<stddisk*>(f.Disk);
      return disk ? disk->GetDiskId() : 0;
    }
    case prop_begin:
      return f.FirstSector;
    case prop_block:
      return f.BlockSize;
    case prop_boot:
      return f.ReservedSectors;
    case prop_fats:
      return f.FATCount;
    case prop_fs:
      return f.FSType;
    case prop_inode_bytes:
      return f.BytesPerInode;
    case prop_opt_fat12:
      return option(0x1);
    case prop_opt_ext2_sparse_super:
      return option(0x2);
    case prop_opt_ext2_filetype:
      return option(0x4);
    case prop_opt_ext2_dir_prealloc:
      return option(0x20);
    case prop_opt_ext2_dir_index:
      return option(0x40);
    case prop_opt_reiserfs_3_5:
      return option(0x200);
    case prop_opt_xfs_4:
      return option(0x400);
    case prop_opt_ext2_large_file:
      return option(0x8);
    case prop_opt_ext2_ext_attr:
      return option(0x10);
    case prop_opt_ext2_meta_bg:
      return option(0x80);
    case prop_opt_ext2_resize_inode:
      return option(0x100);
    case prop_root_entries:
      return static_cast<da_get_property_cpp::u64>(f.RootSize) * 16;
    case prop_size:
      return f.Size;
    case prop_blocks:
      return f.BlockCount;
    case prop_blocks_bad:
      return f.BadBlockCount;
    case prop_blocks_free:
    case prop_blocks_free_dyn:
      return f.FreeBlockCount;
    case prop_can_mount:
      if (f.FSType == FsType::kNtfs) return DaGetType07LetterSwitch();
      if (f.FSType == FsType::kFat16) return 1;
      if (f.FSType == FsType::kFat32) return DaGetFat32LetterSwitch();
      return 0;
    case prop_devs_blk:
      return f.BlockDeviceCount;
    case prop_devs_char:
      return f.CharDeviceCount;
    case prop_dirs:
      return f.DirectoriesCount;
    case prop_fat:
      return f.FATSize;
    case prop_fat_type:
      if (f.FSType == FsType::kFat16) return (f.FSOptions & 0x1) ? 12 : 16;
      return f.FSType == FsType::kFat32 ? 32 : 0;
    case prop_fifos:
      return f.FifoCount;
    case prop_files:
      return f.FilesCount;
    case prop_free:
    case prop_free_dyn:
      return static_cast<da_get_property_cpp::u64>(f.BlockSize) * f.FreeBlockCount;
    case prop_fs_error:
      return f.Error.GetCode();
    case prop_fs_error_text:
      return da_get_property_cpp::ErrorText(f.Error);
    case prop_fs_size:
      return f.FSSize;
    case prop_fs_warnings:
      return f.Flags;
    case prop_inode:
      return f.InodeSize;
    case prop_inodes:
      return f.InodeCount;
    case prop_inodes_free:
      return f.FreeInodeCount;
    case prop_is_free_known:
      return f.BlockCount != 0;
    case prop_journal:
      return f.JournalSize;
    case prop_links_hard:
      return f.HardLinkCount;
    case prop_links_sym:
      return f.SymLinkCount;
    case prop_root_used:
      return f.UsedRootEntries;
    case prop_safe_shrink_size:
      return f.SafeShrinkSize;
    case prop_sernum:
      return da_get_property_cpp::Ptr(f.SerialNumber);
    case prop_sockets:
      return f.SocketCount;
    case prop_useful:
      return f.UsefulInformation;
    case prop_vol_sector_size:
      return f.SectorSize;
    default:
      da_get_property_cpp::SetError(DaPropertyError::kNotWritable);
      return 0;
  }
}

unsigned long long DaGetProperty1(da_property p) {
  context& c = GetContext();
  da_get_property_cpp::u64 out = 0;
  // The working holder's letter is the one the partition being set up will
  // have: the migrated letter, else the target's current one.
  if (p == prop_letter && c.IsKeptPath() && c.kept_holder && c.kept_holder->GetDisk() &&
      DaGetSortParams().letterOrder == 8) {
    return static_cast<unsigned char>(c.clone_letter ? c.clone_letter : c.context_letter);
  }
  if (da_get_property_cpp::PartitionRead(p, out)) return out;
  if (da_get_property_cpp::PlacementRead(p, out)) return out;
  if (p == da_get_property_cpp::kPropUserOp) {
    const auto op = c.cur_holder ? c.user_ops.find(c.cur_holder->GetId()) : c.user_ops.end();
    return op != c.user_ops.end() ? da_get_property_cpp::Ptr(op->second) : 0;
  }
  switch (p) {
    case prop_current: {
      const unsigned int n = c.cur_holder ? c.cur_holder->GetNumber(number_order_0) : 0;
      return n < 0xFFFF ? n : 0;
    }
    case prop_cur_disk:
      return c.cur_disk;
    case prop_holder:
      return da_get_property_cpp::Ptr(c.cur_holder);
    case prop_user_property:
      return c.user_property;
    case prop_clone:
      return c.clone;
    case prop_strid:
      if (c.cur_holder) return da_get_property_cpp::NewStrid(GetPartitionStrid(c.cur_holder));
      if (stddisk* disk = da_get_property_cpp::CurrentDisk()) return da_get_property_cpp::NewStrid(GetDiskStrid(disk, false));
      return da_get_property_cpp::NewStrid(GetComputerStrid(da_get_property_cpp::CurrentComputer(), static_cast<int>(c.archive_pit_cur)));
    case prop_is_context:
      return c.IsKeptPath();
    case prop_context_op:
    case prop_is_context_filled:
    case prop_free_begin:
    case prop_free_size:
    case prop_is_primary_locked:
    case prop_full_begin:
    case prop_full_size:
    case prop_maximum:
    case prop_minimum: {
      if (!c.IsKept()) {
        da_get_property_cpp::SetError(DaPropertyError::kNoContextView);
        return 0;
      }
      if (p == prop_context_op) return c.context_op;
      if (p == prop_is_context_filled) return c.is_context_filled;
      const bool freeArea = p == prop_free_begin || p == prop_free_size || p == prop_is_primary_locked;
      const bool fullArea = p == prop_full_begin || p == prop_full_size;
      const bool valid = freeArea ? c.free_valid : fullArea ? c.full_valid : c.min_max_valid;
      if (!valid) {
        da_get_property_cpp::SetError(DaPropertyError::kNotComputed);
        return 0;
      }
      switch (p) {
        case prop_free_begin:
          return c.free_begin;
        case prop_free_size:
          return c.free_size;
        case prop_is_primary_locked:
          return c.is_primary_locked;
        case prop_full_begin:
          return c.full_begin;
        case prop_full_size:
          return c.full_size;
        case prop_maximum:
          return c.maximum;
        default:
          return c.minimum;
      }
    }
    case prop_desired_begin:
      return c.begin;
    case prop_desired_size:
      return c.size;
    case prop_desired_fs:
      return c.format_params.FS;
    case prop_desired_block:
      return c.format_params.BlockSize;
    case prop_desired_root:
      return c.format_params.GetRootEntries();
    case prop_desired_fats:
      return c.format_params.FATCount;
    case prop_desired_inode:
      return c.format_params.BytesPerInode;
    case prop_desired_opt_fat12:
      return c.format_params.GetOption(0x1);
    case prop_desired_opt_ext2_sparse_super:
      return c.format_params.GetOption(0x2);
    case prop_desired_opt_ext2_filetype:
      return c.format_params.GetOption(0x4);
    case prop_desired_opt_ext2_dir_prealloc:
      return c.format_params.GetOption(0x20);
    case prop_desired_opt_ext2_dir_index:
      return c.format_params.GetOption(0x40);
    case prop_desired_opt_reiserfs_3_5:
      return c.format_params.GetOption(0x200);
    case prop_desired_opt_xfs_4:
      return c.format_params.GetOption(0x400);
    case prop_desired_align_custom:
      return c.align_custom;
    case prop_desired_align_mode:
      return c.align_mode;
    case prop_split_params:
      return reinterpret_cast<da_get_property_cpp::u64>(c.SplitGetParams());
    case prop_need_reboot_before:
      return c.warning_flags ? (c.warning_flags | 1) : 0;
    default:
      break;
  }
  // A kept partition still being prepared reads its own parameters.
  if (!c.cur_holder && c.IsKept() && !c.kept_holder && IsFsRead(p)) return GetFsProperty(p, &c.kept_params);
  if (!c.cur_holder && IsFsRead(p)) {
    da_get_property_cpp::SetError(DaPropertyError::kNoPartition);
    return 0;
  }
  da_get_property_cpp::SetError(DaPropertyError::kNotWritable);
  return 0;
}

unsigned long long DaGetProperty(da_property p) {
  context& c = GetContext();
  if (p == prop_error) return c.error;
  c.error = 0;
  if (da_get_property_cpp::IsComputerRead(p)) {
    da_computer* computer = da_get_property_cpp::CurrentComputer();
    if (!computer) {
      da_get_property_cpp::SetError(DaPropertyError::kNoComputer);
      return p == prop_archive_pit_cur ? static_cast<da_get_property_cpp::u64>(-1) : 0;
    }
    return da_get_property_cpp::ComputerRead(p, computer);
  }
  da_get_property_cpp::u64 out = 0;
  if (da_get_property_cpp::DiskRead(p, out)) return out;
  if (da_get_property_cpp::StateRead(p, out)) return out;
  if (c.op_mode || DaBackupOpModeFlag()) return da_get_property_cpp::PendingRead(p);
  return DaGetProperty1(p);
}

Common::Error DaGetError(da_property p) {
  const context& c = GetContext();
  if (p == prop_resizer_error) return c.resizer_error;
  if (p != prop_fs_error) return Common::Error();
  if (c.cur_holder) {
    const std::shared_ptr<virt_fs> view = GetVirtFs(c.cur_holder);
    real_fs* object = view ? view->GetRealFs() : nullptr;
    return object ? object->Error : Common::Error();
  }
  if (c.IsKept() && !c.kept_holder && c.kept_virt_fs) return c.kept_virt_fs->Error;
  return Common::Error();
}
