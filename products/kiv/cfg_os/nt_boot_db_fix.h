#pragma once

// The fix-up of one NT boot database after a restore: every entry is
// rewritten to name the partition where its system lives now, through the
// database's own setters (so a boot.ini default follows its entry). The
// boot restore knows what each partition was before the commit and what it
// became; this turns that into identification data. The default entry and
// the timeout are never changed here.
//
// One object per database and run: construct, optionally SetBeforeDisk,
// then FixEntries or AddEntry. Nothing throws; failures are errors of
// nt_boot.h's codes with the lower failure as the cause, and one entry's
// failure never stops the others.

#include <memory>

#include "common/error.h"
#include "products/kiv/cfg_os/nt_boot.h"
#include "products/kiv/cfg_os/nt_boot_entry_info.h"

namespace kiv {

class boot_restore_impl;

class NtBootDBFix {
 public:
  // The computer against which entries are resolved; neither is owned, and
  // the point in time is null for the computer's current state.
  struct ComputerSlice {
    explicit ComputerSlice(computer_info* c) : computer(c) {}
    ComputerSlice(computer_info* c, pit_identifier* p) : computer(c), pit(p) {}
    computer_info* computer = nullptr;
    pit_identifier* pit = nullptr;
  };

  // How the partition an entry names in the slice maps to its partition now.
  enum FixType : int {
    // The slice is the boot partition's own computer before the commit; a
    // partition maps to what became of it.
    Local = 0,
    // The slice is an archived computer that was restored; a partition maps
    // to the one partition restored from it.
    FromComputer = 1,
  };

  // `bootPartition` is the partition, as it is after the commit, that holds
  // the database.
  NtBootDBFix(const boot_restore_impl& restore, std::unique_ptr<nt_boot_parser> parser,
              std::shared_ptr<partition_info> bootPartition);
  ~NtBootDBFix();
  NtBootDBFix(const NtBootDBFix&) = delete;
  NtBootDBFix& operator=(const NtBootDBFix&) = delete;

  // The disk whose computer and point in time are the source of the
  // entries when the boot partition is new (a clone is kept).
  void SetBeforeDisk(const disk_info& disk);

  // Every entry of the database. Success when at least one entry changed
  // and none failed; kKivNtBootNothingChanged when all were right already.
  [[nodiscard]] Common::Error FixEntries();
  [[nodiscard]] Common::Error FixLocalEntries(FixType type);
  [[nodiscard]] Common::Error FixEntiesFromComputer(ComputerSlice& slice);
  [[nodiscard]] Common::Error FixEntiesFromComputerInternal(ComputerSlice& slice, FixType type);
  // The three devices of one entry.
  [[nodiscard]] Common::Error FixOs(nt_boot_entry* entry, ComputerSlice& slice, FixType type);
  // One device of one entry, resolved in the slice.
  [[nodiscard]] Common::Error FixEntry(nt_boot_entry* entry, ComputerSlice& slice, FixType type,
                                       partition_data_type device);
  // One device of one entry made to name the partition.
  [[nodiscard]] Common::Error FixEntry(nt_boot_entry* entry, const partition_info& partition,
                                       partition_data_type device);
  // A new entry "Windows" for the system on the partition; it stays with
  // the caller, which may merge an older entry's settings into it.
  [[nodiscard]] Common::Error AddEntry(const partition_info& partition, std::shared_ptr<nt_boot_entry>& entry);

 private:
  const boot_restore_impl& m_restore;
  std::unique_ptr<nt_boot_parser> m_parser;
  std::shared_ptr<partition_info> m_bootPartition;
  std::unique_ptr<disk_info> m_beforeDisk;
};

// The partition the record names in the slice: the boot device (onBoot),
// else the disk by BIOS number, NT serial or disk GUID and on it the
// partition by begin, number (under `order`) or GUID. Not found:
// kKivNtBootPartitionNotFound.
[[nodiscard]] Common::Error GetSystemPartition(PartitionResult& result, NtBootEntryInfo& info,
                                               const NtBootDBFix::ComputerSlice& slice, number_order order);

// Make the entry's device name the partition of an MBR disk (by the
// signature, or the BIOS disk it already names, and by the kind of
// partition datum it already holds) or of a GPT disk (by GUIDs), with the
// loader type of that scheme. kKivNtBootNothingChanged when it named the
// partition already; kKivNtBootFixFailed when the entry cannot hold what
// the partition needs (checked before anything is written) or a setter
// refused.
[[nodiscard]] Common::Error SetMbrIdentification(nt_boot_entry* entry, const partition_info& partition,
                                                 number_order order, partition_data_type device);
[[nodiscard]] Common::Error SetGptIdentification(nt_boot_entry* entry, const partition_info& partition,
                                                 number_order order, partition_data_type device);

}  // namespace kiv
