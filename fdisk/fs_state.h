#pragma once

// What the classic model knows of the file system on each partition.
//
// A real_fs is what was found on the disk: one record per disk area holding a
// file system, with what detection or a check produced, how thoroughly the
// file system has been examined and the volume's write counter at that time,
// so that the later decision whether to check again needs no disk access. All
// records live in one process-wide registry.
//
// A virt_fs is the planned state of a partition after the pending operations
// of the disk-administration layer: the holder's user data, pointing at the
// real_fs it started from.

#include <memory>

#include "common/intrusive_list.h"
#include "fdisk/holder.h"
#include "resizer/parameters.h"

class holder;
namespace Fdisk {
class SimpleDisk;
}

// The first identity of the holder a record was linked to when it was made.
struct real_fs_saved_params {
  unsigned int diskId = 0;
  unsigned char letters[9] = {127, 127, 127, 127, 127, 127, 127, 127, 127};
  unsigned int letterFlags[9] = {};
  unsigned int numbers[3] = {kNoNumber, kNoNumber, kNoNumber};
};

// Check levels.
constexpr int kCheckLevelNone = 0;
constexpr int kCheckLevelDetected = 1;
constexpr int kCheckLevelFast = 3;
constexpr int kCheckLevelFull = 4;

// Check-request flags of one progress run.
constexpr unsigned int kCheckAsked = 0x1;
constexpr unsigned int kFullCheckAsked = 0x4;

// Flags of NeedCheck and SmartCheck.
constexpr unsigned int kCheckModeReport = 0x1;        // passed on to the error callback
constexpr unsigned int kCheckModeQuiet = 0x2;         // failures are not reported
constexpr unsigned int kCheckModeLockedToo = 0x4;     // check even a volume locked now
constexpr unsigned int kCheckModeFull = 0x8;          // full check
constexpr unsigned int kCheckModeTakeCounter = 0x10;  // take the new write counter
constexpr unsigned int kCheckModeReuseFull = 0x20;    // reuse the run's full-check decision

class real_fs : public PartitionParameters {
 public:
  real_fs();
  ~real_fs();
  real_fs(const real_fs&) = delete;
  real_fs& operator=(const real_fs&) = delete;

  // The record itself when it is in the registry, else null.
  static real_fs* Find(real_fs* r);
  // The first record on the disk with that first sector, a size not above
  // size and no link holder.
  static real_fs* Find(Fdisk::SimpleDisk* disk, unsigned long long begin, unsigned long long size);
  static real_fs* Find(const holder* h);
  // The first record of the disk whose range, taken one sector past its end,
  // meets [begin, begin + size).
  static real_fs* FindCrossing(Fdisk::SimpleDisk* disk, unsigned long long begin, unsigned long long size);
  static void DeleteCrossing(Fdisk::SimpleDisk* disk, unsigned long long begin, unsigned long long size);
  static void DeleteUnlinked();
  // A disk that dies leaves its records without a disk or link holder: a
  // partition view that still shows one keeps its figures, and a disk made
  // later at the same address never takes them for its own.
  static void ForgetDisk(const Fdisk::SimpleDisk* disk);
  static void ClearLinkFlags();
  // Ends a progress run's check requests, also on archive computers'
  // partitions.
  static void ClearSvldFlags();

  // The record of the area (the holder's when no disk is given), made and
  // detected when there is none; linked to h. Null when there is neither a
  // disk nor a holder, or when no record can be made.
  static real_fs* Detect(const holder* h, bool volatile* cancel, bool fast, Fdisk::SimpleDisk* disk,
                         unsigned long long begin, unsigned long long size);
  // Out: the holder's record. True when there is none, or with fast when it
  // needs a fast check.
  static bool NeedFastCheck(const holder* h, bool fast, real_fs*& out);

  void SetLinkHolder(const holder* h) { m_link = h; }
  const holder* GetLinkHolder() const { return m_link; }
  void StoreWriteCounter(unsigned long long counter) { WriteCounter = counter; }
  // other must be given.
  void CopySavedParams(const real_fs* other) { m_saved = other->m_saved; }
  const real_fs_saved_params& GetSavedParams() const { return m_saved; }
  void SetOrigInfo();
  void CheckPerformedToCheckLevel();

  bool NeedFastCheckInt() const;
  bool IsFullCheck(unsigned int flags) const;
  bool IsWriteCounterChanged(unsigned long long* out) const;
  bool NeedCheck(unsigned int flags);
  // Detection (fast false) or the fast check.
  Common::Error SmartFastCheck(bool fast);
  Common::Error SmartCheck(unsigned int flags, bool& performed);
  void BeforeLock();
  void AfterUnlock();

  int GetCheckLevel() const { return m_checkLevel; }
  void SetCheckLevel(int level) { m_checkLevel = level; }
  unsigned int GetCheckRequestFlags() const { return m_checkRequest; }
  void SetCheckRequestFlags(unsigned int flags) { m_checkRequest = flags; }
  unsigned long long GetLockCounter() const { return m_lockCounter; }

  real_fs* GetNext() const { return m_listLink.Next(); }
  real_fs* GetPrev() const { return m_listLink.Prev(); }
  unsigned int GetOrdinal() const;

 private:
  friend class real_fs_list;

  real_fs_saved_params m_saved;
  Common::IntrusiveLink<real_fs> m_listLink;
  int m_checkLevel = kCheckLevelNone;
  unsigned int m_checkRequest = 0;
  unsigned long long m_lockCounter = 0;
  const holder* m_link = nullptr;
};

// Records link through their own fields; null arguments are ignored. The
// list deletes its records when it goes (Clear()); a record deleted while
// listed leaves it.
class real_fs_list : public Common::IntrusiveList<real_fs, &real_fs::m_listLink> {
 public:
  real_fs_list() = default;
  ~real_fs_list() { Clear(); }
};

// The process-wide registry.
real_fs_list& GetRealFsList();

class virt_fs : public user_holder_data, public PartitionParameters {
 public:
  virt_fs();
  ~virt_fs() override;
  virt_fs& operator=(const virt_fs&) = delete;

  void BeforeLock() override;
  void AfterUnlock() override;
  // Every field copied, the error record and the linked record shared; the
  // merge directory stays with this record.
  std::shared_ptr<user_holder_data> Clone() const override;

  void LoadFromReal();
  void SyncLabel();
  void InitDesiredTypes(const holder* h);
  Common::Error SmartCheck(unsigned int flags, bool* performed);

  real_fs* GetRealFs() const { return m_real; }
  void SetRealFs(real_fs* r) { m_real = r; }

  // Pending-operation state that the disk-administration layer reads and
  // writes.
  FormatParameters format;
  // Placement switches: the result may end past its file system (bigend),
  // full checks (full), and a new engine partition keeps its place (retain).
  unsigned char bigend = 0;
  unsigned char full = 0;
  unsigned char retain = 0;
  FdiskGuid desiredGptType;
  unsigned char desiredMbrType = 0;
  unsigned char advBoot = 0;
  unsigned long long userData = 0;
  unsigned char unusableFs = 0;
  // The letter the partition had on the computer it was copied from (127: none).
  char migratedLetter = 0;
  std::unique_ptr<unsigned short[]> mergeDir;
  // The partition's place with its table (0: not fixed), and the requested
  // alignment: a custom unit in sectors (0: none) and the mode.
  unsigned long long fullBegin = 0;
  unsigned long long fullSize = 0;
  unsigned long long alignCustom = 0;
  unsigned int alignMode = 80;
  // The partition's wanted drive letter (0: none) and whether it was asked
  // for explicitly (then it is had or no letter at all).
  char wantedLetter = 0;
  unsigned char letterFixed = 0;

 private:
  virt_fs(const virt_fs& source);

  real_fs* m_real = nullptr;
};

// The holder's user data as a virt_fs; empty for a null holder or other data.
std::shared_ptr<virt_fs> GetVirtFs(const holder* h);
// Shares the record with the holder; nothing for a null holder.
void SetVirtFs(holder* h, const std::shared_ptr<virt_fs>& fs);
