#pragma once

// The NT boot databases: one interface over boot.ini (bootini/bootini.h)
// and the BCD store, for OS detection and the fix-up of boot entries after
// a restore (nt_boot_db_fix.h). Callers never know which database they hold.
//
// A parser is one open database; it owns the database and whatever it
// caches. Iterators and entries refer to their parser and must be deleted
// before it. Entries write their changes through the parser as they are
// made (boot.ini rewrites the file before the setter returns).
//
// Every getter answers false and leaves its out-argument untouched when the
// entry holds no such datum; every setter answers false when the entry
// cannot hold the datum or the change could not be stored. A database that
// has no device of a partition_data_type for an entry answers false to
// every getter and setter of it (boot.ini serves only os_device).
//
// Units: BIOS drive numbers from 0x80 (the first hard disk); the NT serial
// is the MBR disk signature; a partition begin is the partition's first
// sector counted in 512-byte units from the start of the disk, whatever the
// disk's own sector size; a partition number follows the database's
// GetNumberOrder; GUIDs are the GPT disk and unique partition GUIDs.

#include <cstddef>
#include <memory>
#include <string>

#include "common/error.h"
#include "products/kiv/kiv_da/kiv_da.h"

namespace kiv {

// Which device of an entry an operation addresses.
enum partition_data_type : int {
  os_device = 0,           // the partition that holds the system root
  application_device = 1,  // the partition the boot application is loaded from
  ramdisk_sdi_device = 2,  // the partition of a RAM-disk entry's SDI file
};

// number_order beyond the model's three numberings: the loader is unknown,
// and partition numbers of such a database are never changed.
constexpr number_order kNumberOrderUnknown = static_cast<number_order>(3);

// Codes of the boot databases and their fix-up (module 0x39); texts in
// NtBootErrorText. A failure of a lower layer travels as the cause.
constexpr unsigned int kKivNtBootUnsupported = 0x390017;       // the database cannot do this
constexpr unsigned int kKivNtBootPartitionNotFound = 0x390018;  // an entry's partition, or what it became
constexpr unsigned int kKivNtBootFixFailed = 0x390019;          // an identification could not be written
constexpr unsigned int kKivNtBootNotFixable = 0x39001A;         // unknown numbering, or no entry walk
constexpr unsigned int kKivNtBootNothingChanged = 0x39001B;     // every entry was right already
constexpr unsigned int kKivNtBootEntryNotAdded = 0x39001C;      // no entry was added

struct NtBootErrorEntry {
  unsigned int code;
  const unsigned short* text;
};
// Every code above with its text, in code order.
const NtBootErrorEntry* NtBootErrorTable(std::size_t& count) noexcept;
// Null for other codes.
const unsigned short* NtBootErrorText(unsigned int code) noexcept;
// An error of one of the codes above with its text, and the cause attached
// when it is a failure.
Common::Error MakeNtBootError(unsigned long long location, unsigned int code,
                              const Common::Error& cause = Common::Error());

class nt_boot_entry;

class nt_boot_iterator {
 public:
  virtual ~nt_boot_iterator() = default;
  // Part of the interface; the implementations leave the position as it is.
  virtual void Prev() = 0;
  virtual void Next() = 0;
  virtual bool Valid() const = 0;
  // A new entry for the current position; null when not valid.
  virtual std::unique_ptr<nt_boot_entry> GetEntry() = 0;
};

class nt_boot_entry {
 public:
  virtual ~nt_boot_entry() = default;
  // The display name of the boot menu.
  virtual wstring GetName() const = 0;
  // The device is given as the device the boot manager started from, not as
  // a concrete disk and partition.
  virtual bool IsPartitionOnBoot(partition_data_type type) const = 0;
  virtual bool GetDiskBiosNumber(partition_data_type type, unsigned int& number) const = 0;
  virtual bool SetDiskBiosNumber(partition_data_type type, unsigned int number) = 0;
  virtual bool GetDiskNtSerial(partition_data_type type, unsigned int& serial) const = 0;
  virtual bool SetDiskNtSerial(partition_data_type type, unsigned int serial) = 0;
  virtual bool GetPartitionBegin(partition_data_type type, unsigned long long& begin) const = 0;
  virtual bool SetPartitionBegin(partition_data_type type, unsigned long long begin) = 0;
  virtual bool GetPartitionNumber(partition_data_type type, unsigned int& number) const = 0;
  virtual bool SetPartitionNumber(partition_data_type type, unsigned int number) = 0;
  virtual bool GetPartitionGuid(partition_data_type type, GUID& guid) const = 0;
  virtual bool SetPartitionGuid(partition_data_type type, const GUID& guid) = 0;
  virtual bool GetDiskGuid(partition_data_type type, GUID& guid) const = 0;
  virtual bool SetDiskGuid(partition_data_type type, const GUID& guid) = 0;
  // Whether the entry's loader is the BIOS or the UEFI variant.
  virtual bool GetLoaderType(BootType& type) const = 0;
  virtual bool SetLoaderType(BootType type) = 0;
  // A key that tells the entry's system apart from the others of the
  // database (boot.ini: the ARC path).
  virtual std::string GetSystemRootIdentifier() const = 0;
  // The system root directory on its partition.
  virtual wstring GetSystemRoot() const = 0;
  // For an entry that chains to a saved boot sector, the file holding it.
  virtual wstring GetBootsectorFile() const = 0;
  virtual bool IsNtKernelEntry() const = 0;
  // The entry starts the old NT loader from a boot-manager database.
  virtual bool IsNtldrEntry() const = 0;
  virtual bool IsBootsectorEntry() const = 0;
  // The entry can start anything at all; only such entries are fixed.
  virtual bool IsAnyPossibleBootEntry() const = 0;
  // Takes over the settings of another database's entry that are not
  // identification data; kKivNtBootUnsupported where the database cannot.
  [[nodiscard]] virtual Common::Error MergeEntry(std::shared_ptr<nt_boot_entry>& other) = 0;
};

class nt_boot_parser {
 public:
  virtual ~nt_boot_parser() = default;
  // Empty when there is none.
  virtual std::shared_ptr<nt_boot_entry> GetDefault() = 0;
  // The entry of the boot manager itself; empty when the database has none.
  virtual std::shared_ptr<nt_boot_entry> GetBootmanagerEntry() = 0;
  // True when the database was changed.
  virtual bool SetDefault(const nt_boot_entry* entry) = 0;
  // Discards an older saved default, saves the current one in the database
  // and sets the entry; false, the default unchanged, when there is no
  // current default to save. The saved value survives between runs.
  virtual bool SetDefaultRestorable(const nt_boot_entry* entry) = 0;
  // The default for the next start only; false where it cannot be said.
  virtual bool SetDefaultOnce(const nt_boot_entry* entry) = 0;
  // Puts the saved default back and removes the copy; false, nothing
  // changed, without one.
  virtual bool RestoreDefault() = 0;
  virtual bool SetTimeout(unsigned int seconds) = 0;
  virtual bool SetTimeoutRestorable(unsigned int seconds) = 0;
  virtual bool RestoreTimeout() = 0;
  // A walk over the entries in database order, on the first; may be null.
  virtual std::unique_ptr<nt_boot_iterator> GetIterator() = 0;
  // kKivNtBootUnsupported, entry untouched, where the database cannot.
  [[nodiscard]] virtual Common::Error CreateNewBootEntry(const wstring& name,
                                                         std::shared_ptr<nt_boot_entry>& entry) = 0;
  // The entry whose system lives on the partition.
  [[nodiscard]] virtual Common::Error FindEntry(const partition_info& partition,
                                                std::shared_ptr<nt_boot_entry>& entry) = 0;
  // The numbering the partition numbers follow: 1 NT 3.x, 2 NT 4.0 up to
  // Server 2003 and every BCD store, kNumberOrderUnknown otherwise.
  virtual number_order GetNumberOrder() = 0;
};

}  // namespace kiv
