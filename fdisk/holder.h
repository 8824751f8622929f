#pragma once

// Partition holders: the nodes of a disk's partition structure (partitions,
// partition tables, scheme metadata and free-space ranges), the list in
// which a disk keeps them in disk order, the table mix-in and the base of
// the data that users attach to partitions.

#include <memory>

#include "common/error.h"
#include "common/intrusive_list.h"
#include "common/guid.h"
#include "fdisk/disk_ps_state.h"
#include "fdisk/vol_location.h"

namespace Fdisk {
class SimpleDisk;
}
class stddisk;
class vol_handler;
class da_computer;
struct DiskPS;
struct InitPSData;
struct create_part_params;
struct MbrTableEntry;
struct ExtraPartitionParameters;
struct PartitionAlignmentEx;

using FdiskGuid = Common::GuidTemplate<Common::LittleEndian>;

// Orders under which letters are stored; 8 and above ask for the
// computer's default order.
enum letter_order : unsigned int {
  letter_order_0 = 0,
  letter_order_1,
  letter_order_2,
  letter_order_3,
  letter_order_4,
  letter_order_5,
  letter_order_6,
  letter_order_7,
  letter_order_default = 8,
};

enum number_order : unsigned int {
  number_order_0 = 0,
  number_order_1 = 1,
  number_order_2 = 2,
};

enum hidden_mode : unsigned int {
  hidden_none = 0,
  hidden_yes = 1,
  hidden_zero_type = 2,  // hidden so that the system no longer sees the partition
};

// Skip states of holders.
constexpr unsigned int kSkipIncluded = 0;
constexpr unsigned int kSkipBelowExcluded = 1;
constexpr unsigned int kSkipExplicit = 2;

// Bits of a holder's flags word.
constexpr unsigned int kHolderCrossed = 0x01;
constexpr unsigned int kHolderReadFailed = 0x02;
constexpr unsigned int kHolderNoSignature = 0x04;
constexpr unsigned int kHolderWriteFailed = 0x08;
constexpr unsigned int kHolderUnread = 0x10;
// The table describes the holder impossibly: it lies (partly) past the
// disk's end, overlaps another partition or a table, or (GPT) lies outside
// the usable range. Its extent is cut to the disk; it is listed as the tools
// list it, but nothing should read it as a file system.
constexpr unsigned int kHolderDamaged = 0x20;

// Letter value for "no letter" and number value for "no number".
constexpr char kNoLetter = 0x7F;
constexpr unsigned int kNoNumber = 0xFFFF;

class user_holder_data {
 public:
  virtual ~user_holder_data() = default;
  virtual void BeforeLock() {}
  virtual void AfterUnlock() {}
  virtual std::shared_ptr<user_holder_data> Clone() const = 0;
};

class holder {
 public:
  holder(stddisk* disk, unsigned long long start, unsigned long long size, unsigned int slot,
         holder* parent);
  explicit holder(const holder* source);
  holder(stddisk* disk, const holder* source, holder* parent);
  virtual ~holder();
  holder(const holder&) = delete;
  holder& operator=(const holder&) = delete;

  virtual void AssignFirstPrimaryLetters(letter_order order, char& next);
  virtual void CloneEvData(bool restore);
  virtual holder* Clone() const;
  virtual holder* CloneForDisk(stddisk* disk, DiskPS& ps, holder* parent) const;
  virtual Common::Error CopyDiskSignatures(unsigned int mode, stddisk& disk, bool apply,
                                           const DiskPSAndSignaturesState* state);
  virtual holder* CreatePartition(unsigned long long start, unsigned long long offset,
                                  unsigned long long size, create_part_params& params, bool mark);
  virtual bool Delete(unsigned int flags, create_part_params* saved);
  virtual Common::Error DestroyPS(InitPSData* data);
  virtual bool Fill(ExtraPartitionParameters& params) const;
  virtual Common::Error FixPSSize(bool mark);
  // A new sector device over an archive partition's stored image (sector 0
  // is the partition's first); null for every other holder.
  virtual std::unique_ptr<Fdisk::SimpleDisk> GetArchiveRawFS() const;
  virtual std::unique_ptr<DiskPSAndSignaturesState> GetDiskPSAndSignaturesState() const;
  virtual unsigned long long GetGptAttributes() const;
  virtual const FdiskGuid* GetGptDiskGuid() const;
  virtual const FdiskGuid* GetGptPartitionType() const;
  virtual unsigned int GetId() const;
  virtual Fdisk::SimpleDisk* GetIoDisk() const;
  virtual char GetLetter(letter_order order) const;
  virtual unsigned int GetLetterFlags(letter_order order) const;
  virtual char GetMigratedLetter() const;
  virtual char GetMountLetter() const;
  virtual unsigned int GetNumber(number_order order) const;
  virtual MbrTableEntry* GetPartitionTable();
  virtual unsigned char GetPartitionType() const;
  virtual const FdiskGuid* GetPartVolGuid() const;
  virtual bool GetPrelockedFlag() const;
  virtual unsigned int GetRestoredId() const;
  virtual std::shared_ptr<user_holder_data> GetUserData() const;
  virtual char GetVolLetter() const;
  virtual void GetVolLocations(unsigned int& count, const vol_location*& locations) const;
  virtual const unsigned short* GetVolSysName() const;
  virtual void* GetWriteBuffer() const;
  virtual bool GetWriteFlag() const;
  virtual bool IsActive() const;
  virtual bool IsEasyVol() const;
  virtual bool IsFree() const;
  virtual hidden_mode IsHidden() const;
  virtual bool IsMbr() const;
  virtual bool IsPartition() const;
  virtual bool IsPartOfDiskPSCopy() const;
  virtual bool IsPrimary() const;
  virtual bool IsPSDwordLimited() const;
  virtual bool IsTable() const;
  virtual bool IsVer2c() const;
  virtual void SetActive(bool mark);
  virtual void SetBackupLevel(unsigned int level);
  virtual void SetDiskCreatableFlagsAccordingToPartitionTable();
  virtual void SetHidden(hidden_mode mode, bool mark);
  virtual void SetId(unsigned int id);
  virtual void SetLba(bool lba, bool mark);
  virtual void SetLetter(letter_order order, char& next, unsigned int flags);
  virtual void SetLetterInt(letter_order order, char letter, unsigned int flags);
  virtual void SetMigratedLetter(char letter);
  virtual void SetMountLetter(char letter);
  virtual void SetPartitionType(const FdiskGuid* guid, unsigned char type, bool mark);
  virtual void SetPrelockedFlag(bool flag);
  virtual void SetRestoredId(unsigned int id);
  virtual void SetSkip(bool skip);
  virtual void SetSuperIndex(unsigned int slot, bool mark);
  virtual void SetUserData(std::shared_ptr<user_holder_data> data);
  // Takes over one reference of handler (may be null); drops the reference
  // of the handler attached before.
  virtual void SetVolHandler(vol_handler* handler);
  virtual void SetVolLetter(char letter);
  virtual void SetVolLetterOrig(char letter);
  virtual void SetWriteFlag(bool flag);
  virtual void SetWriteBuffer(void* buffer);
  virtual bool SkipSorting() const;
  virtual void VolClose();
  virtual Common::Error VolCreate(bool create, vol_handler* handler, char letter);
  virtual void VolSetLetter(char letter, bool apply);
  virtual Common::Error DirectPartitionRemove();
  // The common end of a deletion; destroys the holder. A volume that has to
  // go with the partition is deleted only once it is locked; otherwise it
  // stays and the lock error is returned (and kept as the disk's change
  // error).
  virtual Common::Error CompleteDelete(unsigned int flags, create_part_params* saved);
  virtual void ResetLetters();
  virtual void SetNumber(number_order order, unsigned int number);
  virtual void SetNumber(number_order order, unsigned int* counters);

  // Whether a partition of `kind` (2 primary, 0 and 1 logical) fits this
  // free range under the alignment.
  bool IsCreatable(unsigned int kind, const PartitionAlignmentEx& alignment) const;
  bool IsCreatable(unsigned int kind, unsigned int mode) const;
  // Marks this holder and every holder of the disk's list that overlaps it;
  // true when one of them is a table.
  bool UpdateCrossing(unsigned int flags);
  // Marks this holder and every partition or table of the disk's list that
  // overlaps it damaged (used on a fresh load only: tables that overlap on
  // disk, not an edit in progress).
  void MarkCrossingsDamaged();
  bool IsDamaged() const { return (m_flags & kHolderDamaged) != 0; }
  // Inserts the holder into its disk's current list in start order.
  void UpdateDiskHolderList(unsigned int flags);
  Common::Error CompleteCreate(bool mark, create_part_params& params, holder* created);
  Common::Error ClearDiskSector(unsigned long long sector);
  bool IsPartOfComposite() const;
  unsigned int IsVolLocked() const;
  // Takes lock levels on the volume, with the disk locks that a real lock
  // needs; false when the volume lock failed.
  bool VolLock(unsigned int flags, bool quiet);
  // Drops lock levels, then the disk locks no volume needs any more.
  void VolUnlock(unsigned int flags);
  bool TreeRefresh(da_computer* computer, unsigned int code);
  unsigned int GetOrdinal() const;

  // Plain fields.
  holder* GetNext() const { return m_listLink.Next(); }
  holder* GetPrev() const { return m_listLink.Prev(); }
  unsigned long long GetStart() const { return m_start; }
  unsigned long long GetSize() const { return m_size; }
  unsigned long long GetEnd() const { return m_start + m_size - 1; }
  void SetStart(unsigned long long start) { m_start = start; }
  void SetSize(unsigned long long size) { m_size = size; }
  unsigned int GetSkipState() const { return m_skip; }
  void SetSkipState(unsigned int state) { m_skip = state; }
  unsigned int GetSlot() const { return m_slot; }
  void SetSlot(unsigned int slot) { m_slot = slot; }
  holder* GetParent() const { return m_parent; }
  void SetParent(holder* parent) { m_parent = parent; }
  vol_handler* GetVolHandler() const { return m_volHandler; }
  // Lets go of the handler without dropping its reference; the caller takes it.
  vol_handler* DetachVolHandler();
  unsigned int GetBackupLevel() const { return m_backupLevel; }
  stddisk* GetDisk() const { return m_disk; }
  void SetDisk(stddisk* disk) { m_disk = disk; }
  unsigned int GetFlags() const { return m_flags; }
  void SetFlags(unsigned int flags) { m_flags = flags; }
  holder* GetSortLink() const { return m_sortLink; }
  void SetSortLink(holder* link) { m_sortLink = link; }
  unsigned int GetOrderNumber() const { return m_orderNumber; }
  void SetOrderNumber(unsigned int n) { m_orderNumber = n; }
  bool GetUserFlag() const { return m_userFlag != 0; }
  void SetUserFlag(bool flag) { m_userFlag = flag ? 1 : 0; }
  bool GetRefreshMark() const { return m_refreshMark != 0; }
  void SetRefreshMark(bool mark) { m_refreshMark = mark ? 1 : 0; }
  // The computer of the holder's disk, or null.
  da_computer* GetComputer() const;

 protected:
  // For the mix-ins, whose holder part the complete object builds.
  holder() = default;

 private:
  friend class holder_list;

  Common::IntrusiveLink<holder> m_listLink;
  unsigned long long m_start = 0;
  unsigned long long m_size = 0;
  unsigned int m_skip = 0;
  unsigned int m_slot = 0;
  holder* m_parent = nullptr;
  vol_handler* m_volHandler = nullptr;
  unsigned int m_backupLevel = 0;
  stddisk* m_disk = nullptr;
  unsigned int m_flags = 0;
  holder* m_sortLink = nullptr;
  unsigned int m_orderNumber = 0;
  unsigned char m_userFlag = 0;
  unsigned char m_refreshMark = 0;
};

// A disk's holders in disk order, linked through the holders' own links; a
// holder is in at most one list. Clear() deletes the holders; a holder
// deleted while listed leaves its list.
class holder_list : public Common::IntrusiveList<holder, &holder::m_listLink> {};

// The table mix-in: a holder that stands for a partition table or scheme
// metadata, with the write state of the table.
class BaseMetaHolder : public virtual holder {
 public:
  BaseMetaHolder(stddisk* disk, unsigned long long start, unsigned int slot, holder* parent);
  explicit BaseMetaHolder(const holder* source);
  ~BaseMetaHolder() override;

  bool GetWriteFlag() const override { return m_writeFlag != 0; }
  void* GetWriteBuffer() const override { return m_writeBuffer; }
  bool IsFree() const override { return false; }
  bool IsTable() const override { return true; }
  void SetWriteFlag(bool flag) override { m_writeFlag = flag ? 1 : 0; }
  void SetWriteBuffer(void* buffer) override { m_writeBuffer = buffer; }
  bool SkipSorting() const override { return true; }

 private:
  unsigned char m_writeFlag = 0;
  void* m_writeBuffer = nullptr;
};

// True when the two holders lie on the same disk and their ranges overlap.
bool AreCrossed(const holder* a, const holder* b);
// True when the holder's range overlaps [start, start + count).
bool AreCrossed(const holder* h, unsigned long long start, unsigned long long count);
