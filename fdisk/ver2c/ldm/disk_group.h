#pragma once

// The in-memory image of one dynamic-disk group: its disks, every record of
// its database and the counters new records take their ids from. Lists are
// singly linked, newest first, and every look-up is a linear walk in which
// the first match wins. Used by the engine's operating thread only.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "fdisk/ver2c/ldm/ldm_disk.h"
#include "fdisk/ver2c/ldm/record.h"
#include "fdisk/ver2c/ldm_types.h"
#include "fdisk/ver2c/portion.h"

namespace Fdisk {

class LdmComputer;
class PSDriver;
class PSDriverFactory;

// The trace word of a volume type ("!!! INVALID !!!" for 0 and unknown ones).
const char* LdmVolTypeWord(unsigned int type);

// One entry of a volume operation's request: where space is asked for.
struct LdmRequestSpace {
  unsigned long long diskRid = 0;
  unsigned long long size = 0;
  unsigned int plexIndex = 0;
  unsigned long long windowStart = 0;
  unsigned long long windowLength = 0;
  // The column inside the plex an automatic layout chose; the volume
  // operations place columns in request order.
  unsigned int columnIndex = 0;
};

// One sub-disk of a volume as its device is built from it.
struct LdmVolLayout {
  LdmDisk* disk = nullptr;
  // Absolute on a present disk (public start + offset), else the offset.
  unsigned long long start = 0;
  unsigned long long size = 0;
  unsigned long long volumeOffset = 0;
  unsigned int plexIndex = 0;
  unsigned int columnIndex = 0;
  bool present = false;
  // 1 when the copy cannot give current data: its plex is marked stalled
  // or still to be synchronised, or its column is marked stalled.
  unsigned int plexStalled = 0;
  // The disk's type when present, else 5 (missing).
  unsigned int diskState = 0;
};

// The engine-facing object of one volume.
struct LdmVolume {
  LdmVolume* nextInComputer = nullptr;
  LdmVolume* nextInGroup = nullptr;
  LdmDgAccess* group = nullptr;
  LdmRecord* record = nullptr;
  unsigned int number = 0;
  unsigned long long rid = 0;
  char name[32] = {};
  unsigned int type = LdmVolTypeUnknown;
  unsigned long long size = 0;
  unsigned int state = 0;
  LdmComputer* computer = nullptr;

  LdmVolume() = default;
  explicit LdmVolume(LdmComputer* owner) : computer(owner) {}
  // The object of a volume record: first in the group's volume list, its
  // type and size from the record, numbered and owned by the group's
  // computer (when the group has one).
  LdmVolume(LdmRecord* volumeRecord, LdmDgAccess* owner);

  // Type and size again from the record.
  void Update();
  // Clears everything but the computer.
  void InternalInit();
  LdmComputer* GetLocalLdmComputer() const { return computer; }

  // A copy for the computer being cloned: its group is the clone of this
  // one's (found through the clone link), its record the one with the same
  // RID there; it keeps its number and joins the new group's volume list.
  LdmVolume* InternalClone(LdmComputer* owner) const;
};

// The share of one disk in a volume of `size` sectors over `n` disks: size / n
// for striped kinds, size / (n - 1) for parity kinds; rounded up when
// `roundUp` is non-zero, down otherwise.
unsigned long long LdmGetPerDiskSize(LdmVolType type, unsigned int n, unsigned long long size,
                                     unsigned char roundUp);

class LdmDgAccess {
 public:
  // Where a group made from scratch starts its RIDs and commit ids.
  static constexpr unsigned long long kFirstRid = 1028;

  LdmDgAccess();
  // A new empty group of that name on `owner`: the computer's host GUID
  // text, a new random group GUID, counters at kFirstRid and the group's own
  // disk-group record.
  LdmDgAccess(const char* name, LdmComputer* owner);
  // A deep copy for `owner` (a computer being cloned): the records copied and
  // linked again, the matching disks of `owner` joined, the primary disk the
  // one with the same RID; `source` keeps the copy in its clone link.
  LdmDgAccess(LdmDgAccess* source, LdmComputer* owner);
  ~LdmDgAccess();
  LdmDgAccess(const LdmDgAccess&) = delete;
  LdmDgAccess& operator=(const LdmDgAccess&) = delete;

  // The group a disk's private header names (the disk is added by the
  // caller).
  explicit LdmDgAccess(LdmDisk* disk);

  LdmDgAccess* InternalClone(LdmComputer* owner) { return new LdmDgAccess(this, owner); }
  std::string GetGroupName() const { return groupName; }
  // The first other dynamic disk becomes the primary disk; none: 0x101C06
  // and no primary disk.
  [[nodiscard]] Common::Error ReselectPrimaryDisk();
  // The group GUID in binary form, from its text; zero when the text is not
  // a GUID.
  Common::GuidTemplate<Common::LittleEndian> GetGroupGuid() const;
  // Adds the record and makes the group its owner: it is freed with the
  // group.
  LdmRecord* AdoptRecord(std::unique_ptr<LdmRecord> record);

  // Membership; nothing is allocated or freed.
  void AddDisk(LdmDisk* disk);
  void RemoveDisk(LdmDisk* disk);
  void AddRecord(LdmRecord* record);
  void RemoveRecord(LdmRecord* record);
  void RemoveParent(LdmRecord* record);
  void RemoveDiskParent(LdmRecord* record);
  void RemoveRecordSuper(LdmRecord* record);

  // Look-ups.
  LdmRecord* FindByRid(unsigned long long rid) const;
  LdmRecord* FindByVolNum(unsigned int number) const;
  LdmRecord* FindVolumeByLuid(unsigned int luid) const;
  LdmDisk* FindLdmDiskByRid(unsigned long long rid) const;
  LdmVolume* FindLdmVolumeByRid(unsigned long long rid) const;
  static LdmRecord* GetVolumeRecordBySubdisk(const LdmRecord* subdisk);
  LdmComputer* GetLocalLdmComputer() const { return computer; }
  unsigned char* GetDiskSectorBuffer() { return m_sectorBuffer; }
  bool IsGroupContainGptDisk() const;

  LdmRecord* FindByName(const char* name) const;
  LdmRecord* FindVolumeByBinGuid(const unsigned char* guid) const;
  LdmRecord* FindVolumeByGuidEx(const Guid& guid) const;
  // Compares the 64 bytes of the disk GUID text.
  LdmRecord* FindDiskByGuid(const char* guidText) const;
  // The group's disk whose GUID text is that of a version-3 disk record.
  LdmDisk* FindDiskByDiskRec(const LdmRecord* diskRecord) const;

  // Names: the smallest free number of the pattern ("Disk%d", "Volume%d",
  // "Stripe%d", "Raid%d", "<parent>-%02d"); a name is free when no record
  // of any kind carries it. A parent's name is cut so that its suffix
  // always fits the 31 characters of a name.
  void GenerateDiskName(LdmRecord* disk);
  void GenerateVolName(LdmRecord* volume, LdmVolType type);
  void GenerateVolPlex(LdmRecord* plex);
  void GenerateSdName(LdmRecord* subdisk);
  // The volume's drive hint, at most 255 characters; none: one space.
  void SetDriveHint(LdmRecord* volume, const char* text);
  // Drops and frees the record of that RID.
  [[nodiscard]] Common::Error RemoveFromDiskDisk(unsigned long long rid);
  // The first sector of a 2048-sector private area that ends at the last
  // sector of the disk's Windows geometry ("AdvancedLocus" of the engine
  // disk; a missing or mistyped property throws 0x100803 or 0x100802, a
  // disk too small for the area 0x10901B).
  unsigned long long ComputePrivAreaLocation(const LdmDisk* disk) const;

  // Rollback of a volume operation: marked records are removed, saved
  // copies put back.
  void PrepareRecordForRollback(const LdmRecord* record);
  void MarkVolumeForRollback(LdmRecord* volume);
  void PrepareVolumeForRollback(LdmRecord* volume);
  void RollbackRemoveMarkedRecords();
  void DeleteRollbackCache();
  void CancelRollback();
  void Rollback();
  // Links from the RIDs: a plex only under a volume record, a sub-disk only
  // under a plex and a disk record, so that a damaged database cannot make
  // a cycle. Returns how many records found no parent of the right kind.
  void RemoveCrossLinks();
  unsigned int RebornCrossLinks();
  // Takes the record off every list and frees it.
  void FreeRecord(LdmRecord* record);

  // Whether a Windows LDM service may handle the volume or the request:
  // no disk of it carries the Windows mark (never set on this platform).
  bool IsVolumeWinLdmBinded(const LdmRecord* volume) const;
  bool IsRequestSpaceArrayWinLdmBinded(const LdmRequestSpace* entries, unsigned int count) const;

  // Import of foreign disks into this (the root) group.
  [[nodiscard]] Common::Error PartialImportForeignDisk(LdmDisk* disk);
  [[nodiscard]] Common::Error PartialImportForeignDisk(const LdmRecord* foreignDiskRecord);
  void CopyDiskVblk(LdmRecord* to, const LdmRecord* from) const;
  bool IsDiskPartialImported(const LdmDisk* disk) const;
  // Empty when the foreign volume lies on a disk being imported; 0x10900E
  // when it does not, 0x109002 when a sub-disk names no disk record.
  [[nodiscard]] Common::Error IsVolumeMustBeImported(LdmDgAccess* foreign, const LdmRecord* volume) const;
  // Copies the volume with its plexes and sub-disks under new RIDs and
  // names; 0x109011 when it was imported already. Nothing changes when a
  // sub-disk names no disk record of the foreign group (0x109002).
  [[nodiscard]] Common::Error ImportForeignVolume(LdmDgAccess* foreign, const LdmRecord* volume);
  // Imports every volume that must be; the first failure ends it.
  [[nodiscard]] Common::Error ImportForeignDatabase(LdmDgAccess* foreign);
  // Rewrites the disk's header copies to name this group. A copy that
  // cannot be read is left as it is, the others are still written, and
  // the first failure is returned.
  [[nodiscard]] Common::Error FinalImportForeignDisk(LdmDisk* disk);

  // The checks every volume operation runs on its request first.
  [[nodiscard]] Common::Error ReactivateDisksByVolume(const LdmRecord* volume);
  [[nodiscard]] Common::Error ReactivateRequestSpaceArray(const LdmRequestSpace* entries, unsigned int count);
  [[nodiscard]] Common::Error ValidateRequestSpaceArray(const LdmRequestSpace* entries, unsigned int count) const;

  // Identifiers.
  unsigned long long FindMaxRid() const;
  unsigned long long FindMaxLogCommitId() const;
  unsigned long long GenerateRid();
  unsigned long long GenerateLogCommitId();
  unsigned int GenerateVolNumber() const;

  // Volume shape.
  LdmVolType GetLdmInternalVolumeType(const LdmRecord* volume) const;
  LdmVolType GetVolumeType(const LdmRecord* volume) const { return GetLdmInternalVolumeType(volume); }
  unsigned long long GetVolumeSize(const LdmRecord* volume) const { return volume->volumeSize; }
  unsigned long long GetStripeSize(const LdmRecord* volume) const;
  unsigned int GetNumberOfRAIDDisks(const LdmRecord* volume) const;
  unsigned int GetNumberOfPlexDisks(const LdmRecord* plex) const;
  unsigned long long GetPlexPerDiskSize(const LdmRecord* plex) const;
  LdmRecord* FindLastSpanSd(const LdmRecord* plex) const;
  LdmRecord* FindLastStripeSd(const LdmRecord* plex, unsigned int column) const;
  LdmRecord* FindSpanSdEx(const LdmRecord* plex, unsigned long long offset) const;
  LdmRecord* FindStripeSdEx(const LdmRecord* plex, unsigned long long offset, unsigned int column) const;
  unsigned int GetStripeIndexForDisk(const LdmRecord* plex, unsigned long long diskRid) const;
  unsigned long long GetDiskRidByStripeIndex(const LdmRecord* plex, unsigned int column) const;
  bool IsPlexBasedOnDisk(const LdmRecord* plex, unsigned long long diskRid) const;
  bool IsVolumeBasedOnDisk(const LdmRecord* volume, unsigned long long diskRid) const;
  void SetSyncPosition(LdmRecord* volume, unsigned long long position) const;

  // Health.
  bool IsColumnFailed(const LdmRecord* volume, unsigned int column) const;
  bool IsColumnStalled(const LdmRecord* volume, unsigned int column) const;
  bool IsColumnHealthy(const LdmRecord* volume, unsigned int column) const;
  // The first failed column of the volume's first plex; kLdmNoColumn when
  // none has failed.
  unsigned int GetFailedRAID5ColumnIdx(const LdmRecord* volume) const;
  bool IsPlexFailed(const LdmRecord* plex) const;
  bool IsPlexStalled(const LdmRecord* plex) const;
  bool IsPlexHealthy(const LdmRecord* plex) const;
  LdmRecord* FindStalledActivablePlex(const LdmRecord* volume, const LdmRecord* after) const;
  LdmRecord* FindFirstHealthyPlex(const LdmRecord* volume) const;
  bool CheckIfPlexIsValidForIo(const LdmRecord* plex) const;
  bool IsVolumeRedundant(const LdmRecord* volume) const;
  bool IsDiskNonRedundant(const LdmDisk* disk) const;
  bool IsVolumeStallable(const LdmRecord* volume) const;
  bool IsRetainableVolume(const LdmVolume* volume) const;

  // Volume state and layout. Health: 0 cannot be told, 1 healthy, 2
  // degraded, 3 failed. Synchronisation: 0 active, 1 synchronising, 2 other.
  unsigned int GetVolumeState(const LdmRecord* volume);
  unsigned int GetVolumeStateEx(const LdmRecord* volume) const;
  bool IsVolumeSynchronized(const LdmRecord* volume) const;
  void ClearVolumeSynchronize(LdmRecord* volume);
  void GetVolumeGuid(Common::GuidTemplate<Common::LittleEndian>& out, const LdmRecord* volume) const;
  // With `count` 0 only the number of entries is told; too few entries give
  // 0x10900B. `count` always gets the number of sub-disks.
  [[nodiscard]] Common::Error GetVolumeLayout(const LdmRecord* volume, LdmVolLayout* entries, unsigned int& count) const;
  // Makes a volume of `type` from the request's disks (in spanning, column
  // or plex order): checks, sizes (a striped kind rounds down to whole
  // stripe rows and refuses less than one row, a stripe unit of 0 or no
  // column with 0x109009), allocation and records, all rolled back on a
  // failure once records are made. Option bit 0x4 reactivates the request's
  // stalled disks first. A retained volume (a simple volume or mirror that
  // is also an MBR partition, `factory` required) gets its partitions
  // through the disks' MBR drivers. `luid` (may be null) gets the volume
  // record's id.
  [[nodiscard]] Common::Error CreateVolume(LdmVolType type, unsigned long long size, unsigned int mirrors,
                                           unsigned int stripeSize, LdmRequestSpace* request, unsigned int count,
                                           unsigned int partitionType, unsigned int* luid, unsigned int options,
                                           PSDriverFactory* factory, bool primary, bool active, bool retained);
  // A simple volume with one sub-disk at exactly `size` sectors from the
  // absolute sector `start` of `disk` (no free-space check: the caller
  // knows the extent is the disk's and unused), its flags marking it
  // retained and, with `boot`, the boot volume. `inScope`: the caller has
  // opened the rollback scope, which this closes.
  [[nodiscard]] Common::Error CreateVolumeStrictlyAtPartition(LdmDisk* disk, unsigned long long start,
                                                              unsigned long long size, unsigned int partitionType,
                                                              unsigned int* luid, bool inScope, bool boot);
  // The same for every partition of `portions` on `disk` that lies in its
  // public area and is not an OEM partition; the first failure is
  // returned, volumes made before it stay.
  [[nodiscard]] Common::Error CreateVolumeStrictlyAtPartition(LdmDisk* disk, unsigned long long unused,
                                                              const std::map<unsigned int, PSPortion>& portions,
                                                              bool unusedFlag, unsigned long long unusedSize);
  // The volume whose 0x42 partition (FindMbrPortionUnderLdm) is `portion`;
  // null for other portions.
  LdmRecord* FindVolumeByMbrPortion(const PSPortion& portion) const;
  // The retained half of a creation: each plex's disk gets a 0x42
  // partition exactly over the volume, through the disk's MBR driver.
  [[nodiscard]] Common::Error RetainVolume(LdmRecord* volume, PSDriverFactory& factory, bool primary, bool active);
  // A new record of `kind` in the group, marked for rollback, under
  // `parent` when given.
  LdmRecord* NewVolumeRecord(LdmRecord* parent, unsigned int kind);
  // The phases of CreateVolume (volume_create.cpp says what each does).
  [[nodiscard]] Common::Error CheckDisksHoldVolume(LdmVolType type, unsigned long long size, unsigned long long column,
                                                   const LdmRequestSpace* request, unsigned int count, bool retained,
                                                   unsigned long long& volumeSize);
  LdmRecord* AddVolumeRecord(LdmVolType type, unsigned long long volumeSize, unsigned int partitionType, bool retained);
  LdmRecord* NewVolumePlex(LdmRecord* volume, LdmVolType type, unsigned int stripeSize, unsigned long long plexColumns);
  [[nodiscard]] Common::Error AllocateVolumePlexes(LdmRecord* volume, LdmVolType type, const LdmRequestSpace* request,
                                                   unsigned int count, unsigned long long volumeSize,
                                                   unsigned long long column, unsigned int stripeSize);
  // Sub-disks of `plex` for `amount` sectors on the entry's disk inside its
  // window, from volume (or column) offset `offset` on.
  [[nodiscard]] Common::Error AllocateSubdisks(LdmRecord* plex, const LdmRequestSpace& entry, unsigned long long amount,
                                               unsigned long long offset, unsigned int column, bool simple);
  // The 0x42 partition of the computer's portion map that lies exactly
  // under the volume's first sub-disk, or null.
  const PSPortion* FindMbrPortionUnderLdm(const LdmRecord* volume) const;
  LdmRecord* GetPlexByPlexIdx(const LdmRecord* volume, unsigned int index) const;
  unsigned int GetDiskVolPlexIndex(const LdmRecord* volume, unsigned long long diskRid) const;

  // Deletion, in memory only (a commit writes it). The free spaces of the
  // disks concerned are recomputed at once. Option 0x4: reactivate the
  // volume's stalled disks first.
  void DeleteVolume(LdmRecord* volume, unsigned int options);
  [[nodiscard]] Common::Error DeletePlex(LdmRecord* volume, LdmRecord* plex);
  [[nodiscard]] Common::Error DeleteRAID5ColumnInternal(LdmRecord* plex, unsigned int column);
  void RemoveVolumeObject(const LdmRecord* volume);
  // A disk leaves the group: a mirror loses the plexes on it, a parity
  // volume its column (the volume goes when two columns are gone), any
  // other volume goes whole.
  [[nodiscard]] Common::Error RemoveVolumeFromDisk(LdmRecord* volume, unsigned long long diskRid);
  [[nodiscard]] Common::Error RemoveOrdinaryVolumeFromDisk(LdmRecord* volume, unsigned long long diskRid);
  [[nodiscard]] Common::Error RemoveRAID5VolumeFromDisk(LdmRecord* volume, unsigned long long diskRid);
  [[nodiscard]] Common::Error RemoveMirroredVolumeFromDisk(LdmRecord* volume, unsigned long long diskRid);
  // Every dynamic or stalled disk recomputes its free spaces.
  void UpdateGroupFreeSpaces();

  // Changes to existing volumes, in memory only like creation. Growth, a
  // new mirror, a column replaced and a reactivation run under the
  // volume's rollback scope: a failure puts the records back. A plex or
  // column given new space or a new place is marked in step only once its
  // data has been copied or rebuilt through the device mapper; a copy that
  // fails fails the operation.
  // The records put back by a rollback are copies: pointers into the
  // volume taken before are no longer valid, the volume is found again by
  // its RID or GUID.
  [[nodiscard]] Common::Error GrowVolume(LdmRecord* volume, unsigned long long size, LdmRequestSpace* request,
                                         unsigned int count, unsigned char typeChange, unsigned int options);
  [[nodiscard]] Common::Error ShrinkVolume(LdmRecord* volume, unsigned long long size, unsigned int options);
  [[nodiscard]] Common::Error AddMirror(LdmRecord* volume, LdmRequestSpace* request, unsigned int count,
                                        unsigned int options);
  // Refused when the plex removed is the volume's last healthy one.
  [[nodiscard]] Common::Error RemoveMirror(LdmRecord* volume, LdmRecord* plex, unsigned int options);
  [[nodiscard]] Common::Error BreakMirror(LdmRecord* volume, LdmRecord* plex, unsigned int* luid,
                                          unsigned int options);
  // A parity volume only, onto a disk that holds no other of its columns.
  [[nodiscard]] Common::Error ReplaceRAID5Column(LdmRecord* volume, unsigned int column, unsigned long long diskRid,
                                                 unsigned int options);
  [[nodiscard]] Common::Error ReactivateVolume(LdmRecord* volume);
  [[nodiscard]] Common::Error RemoveAllVolumesFromDisk(LdmDisk* disk);

  // A disk leaves the group. ConvertDiskToBasic also takes its dynamic
  // partitions out of the partition layers (an MBR disk's 0x42 partitions,
  // a GPT disk's LDM metadata and data partitions; the layers' drivers
  // write that with their next commit) and, on MBR, zeroes its private
  // headers. Every failure is returned.
  [[nodiscard]] Common::Error ConvertDiskToBasic(LdmDisk* disk, bool unused, PSDriverFactory& factory);
  [[nodiscard]] Common::Error RevertDiskToMbrInternal(LdmDisk* disk, PSDriverFactory& factory);
  [[nodiscard]] Common::Error RevertDiskToGptInternal(LdmDisk* disk, PSDriverFactory& factory);
  [[nodiscard]] Common::Error RemoveFromDiskToBasic(LdmDisk* disk);
  // Moves the disks of a foreign group, with the volumes on them, into
  // this one; the first failed step ends the import with its error.
  [[nodiscard]] Common::Error ImportForeignDisks(LdmDgAccess* foreign, LdmDisk** moved, unsigned int count);

  // Marks and state changes.
  void ClearUsage();
  void ClearRecordBinding();
  void ClearRollbackMarks();
  void MarkRecordForRollback(LdmRecord* record) { record->rollback = true; }
  void MarkPlexAsStalled(LdmRecord* plex) { plex->plexFlags |= kLdmPlexFlagStalled; }
  void MarkColumnAsStalled(LdmRecord* subdisk) { subdisk->subdiskFlags |= kLdmSubdiskFlagColumnStalled; }
  void ClearDiskSynchronize(LdmRecord* diskRecord);
  [[nodiscard]] Common::Error ConvertStalledToDynamic(LdmDisk* disk);

  // Resynchronisation through the device mapper, done at once (the
  // waiting and the starting forms are the same here): a mirror's other
  // plexes get the first current plex's data, a parity volume its parity
  // rewritten, one plex or one column its data copied or rebuilt. Only
  // then are the marks of what was copied cleared; a failure leaves them.
  [[nodiscard]] Common::Error TaskSyncMirror(LdmRecord* volume, unsigned long long position);
  [[nodiscard]] Common::Error TaskSyncRAID5(LdmRecord* volume, unsigned long long position);
  [[nodiscard]] Common::Error TaskSyncMirrorPlex(LdmRecord* volume, LdmRecord* plex);
  [[nodiscard]] Common::Error TaskSyncRAID5Column(LdmRecord* volume, unsigned int column);
  [[nodiscard]] Common::Error TaskSyncMirrorPlexWait(LdmRecord* volume, LdmRecord* plex);
  [[nodiscard]] Common::Error TaskSyncRAID5ColumnWait(LdmRecord* volume, unsigned int column);

  // The commit: the records packed into slots 4 on of the primary disk,
  // unused slots up to the last used one emptied, the database header, the
  // private headers, the table of contents and the log rewritten, then the
  // configuration region copied to every other dynamic disk and each of
  // them stamped alike. A database that does not fit its slots is refused
  // before anything is written (0x10900B); otherwise the first write
  // failure is answered, and every disk is still written as far as it goes.
  // Each commit writes a sequence number larger than the last.
  // Automatic layout: the request array a create, a mirror or a growth
  // would need over the free space of the group's dynamic, unnamed and
  // stalled disks. Nothing is allocated. With a given array (count above
  // 0) its copy is the answer, when every entry names a disk. The caller
  // frees `out` with delete[]. Every failure is 0x109017 and leaves the
  // outputs untouched. Flags: 1 best fit, 2 even spread (spanned) or the
  // most columns first (striped kinds).
  [[nodiscard]] Common::Error AutoSizeCreateVolume(LdmVolType type, unsigned long long size, unsigned int mirrors,
                                                   unsigned int stripeSize, const LdmRequestSpace* given,
                                                   unsigned int givenCount, unsigned int flags, LdmRequestSpace** out,
                                                   unsigned int* outCount);
  [[nodiscard]] Common::Error AutoSizeCreateVolumeAll(LdmVolType type, unsigned long long size, unsigned int mirrors,
                                                      unsigned int stripeSize, unsigned int flags,
                                                      LdmRequestSpace** out, unsigned int* outCount);
  [[nodiscard]] Common::Error AutoSizeAddMirror(LdmRecord* volume, const LdmRequestSpace* given,
                                                unsigned int givenCount, unsigned int flags, LdmRequestSpace** out,
                                                unsigned int* outCount);
  [[nodiscard]] Common::Error AutoSizeAddMirrorAll(LdmRecord* volume, unsigned int flags, LdmRequestSpace** out,
                                                   unsigned int* outCount);
  [[nodiscard]] Common::Error AutoSizeGrowVolume(LdmRecord* volume, unsigned long long size,
                                                 const LdmRequestSpace* given, unsigned int givenCount,
                                                 unsigned char mayChangeType, unsigned int flags,
                                                 LdmRequestSpace** out, unsigned int* outCount);
  [[nodiscard]] Common::Error AutoSizeGrowVolumeAll(LdmRecord* volume, unsigned long long size,
                                                    unsigned char mayChangeType, unsigned int flags,
                                                    LdmRequestSpace** out, unsigned int* outCount);

  [[nodiscard]] Common::Error Commit();
  [[nodiscard]] Common::Error RemoveFromDiskCommit() { return Commit(); }
  [[nodiscard]] Common::Error PackAndStoreDB();
  [[nodiscard]] Common::Error ReplicateDB(LdmDisk* target);

  // The database's sectors.
  static void ComputeHeaderChecksum(unsigned char* sector) { LdmStoreHeaderChecksum(sector); }
  // Rewrites every header copy of the disk with the time stamp (the current
  // time for 0) and the sequence number. A copy that cannot be read is left
  // as it is, the others are still written, and the first failure is
  // returned.
  [[nodiscard]] Common::Error UpdatePrivheadTimeStamp(LdmDisk* disk, unsigned long long timeStamp,
                                                      unsigned long long sequence);
  // Reads the primary disk's database header into the group's image; the
  // disk's layout must have been validated.
  [[nodiscard]] Common::Error ReadDatabaseHeader();
  // The slot count of the group's database header image.
  unsigned int GetSlotCount() const;
  // One 128-byte slot of the primary disk; slots 0 to 3 are the header and
  // a slot at or past the count does not exist (0x109006).
  [[nodiscard]] Common::Error ReadVblk(unsigned int slot, void* out);
  [[nodiscard]] Common::Error WriteVblk(unsigned int slot, const void* in, LdmDisk* disk);
  // The slot holding fragment `fragment` of record `record` on the primary
  // disk; -1 when none does. Free slots never match.
  int FindVblk(unsigned int record, unsigned short fragment);

  // The conversion of a basic disk to dynamic: the private and public
  // areas placed, a fresh database written into the private area (with
  // `write`; without it everything is built in memory only and nothing is
  // written), the disk and its record added to the group, the partition
  // phase of the disk's scheme and the commit. Every write and every
  // partition request is checked: a failure stops the conversion with
  // that error, and one before the partition phase leaves the partition
  // table as it was.
  [[nodiscard]] Common::Error ConvertDiskToDynamic(LdmDisk* disk, bool unusedFlag, void* unused, bool write,
                                                   PSDriverFactory& factory);
  // Where a conversion puts the disk's private and public areas: on an MBR
  // disk the private area at the end of the space, on GPT in or behind the
  // reserved partition (made when there is none: `madeReserved` is its
  // start, and `gptDriver` the driver that holds it). A start of 0 or a
  // public length of 0 is no place.
  struct LdmAreaPlacement {
    unsigned long long privateStart = 0, publicStart = 0, publicLength = 0;
    PSDriver* gptDriver = nullptr;
    unsigned long long madeReserved = 0;
  };
  [[nodiscard]] Common::Error PlaceDatabaseAreas(LdmDisk* disk, PSDriverFactory& factory, LdmAreaPlacement& area);
  // Whether an MBR disk can become dynamic with its private area at
  // `privateStart` and its public area from `publicStart`: no partition
  // may reach past the private area's start (0x10901B), and no OEM
  // partition may lie at or after the public area's start, where the
  // phase would have to drop it (0x10901B naming the partition).
  [[nodiscard]] Common::Error ConvertDiskToDynamicMbrInternal1(LdmDisk* disk, unsigned long long privateStart,
                                                               unsigned long long publicStart,
                                                               const std::map<unsigned int, PSPortion>& portions);
  // The MBR phase: a simple volume over every data partition of the
  // public area, every other partition but the kept OEM one re-typed
  // 0x42, every free region covered by a 0x42 partition and, with a kept
  // OEM partition, the table rewritten in the order a dynamic disk keeps.
  // A refused request or commit stops the phase with its error; a table
  // being rewritten is put back from the list of its former partitions.
  // Without `commit` the requests change the driver's layer only.
  [[nodiscard]] Common::Error ConvertDiskToDynamicMbrInternal(LdmDisk* disk, unsigned long long privateStart,
                                                              PSDriverFactory& factory,
                                                              const std::map<unsigned int, PSPortion>& portions,
                                                              bool commit, unsigned long long unusedSize);
  // The GPT finders over the computer's portion map (partitions only).
  bool FindMSReservedArea(const LdmDisk* disk) const;
  // The end of the disk's first reserved partition of 2304 sectors or
  // more; 0 otherwise.
  unsigned long long GetMSReservedLastSector(const LdmDisk* disk) const;
  // The start of the disk's first LDM metadata partition; 0 if none.
  unsigned long long FindPrivAreaLocation(const LdmDisk* disk) const;
  // Search flags of SearchGptPartitionOnDisk; a start or size of 0 turns
  // its comparisons off.
  enum GptSearch : unsigned short {
    kGptStartBelow = 0x01,
    kGptStartAbove = 0x02,
    kGptSizeEqual = 0x04,
    kGptSizeBelow = 0x08,
    kGptSizeAbove = 0x10,
    kGptTypeEqual = 0x20,
    kGptFree = 0x40,
    kGptPartition = 0x80,
  };
  // The first GPT region of the disk in `regions` (key order) that passes
  // every flag; null when none does.
  static const PSPortion* SearchGptPartitionOnDisk(const LdmDisk* disk, const std::map<unsigned int, PSPortion>& regions,
                                                   const Guid& type, unsigned long long start, unsigned long long size,
                                                   unsigned short flags);
  // Places a reserved partition (128 MiB, 32 MiB on a disk under 16 GiB)
  // in the disk's first region when it is free and large enough, else at
  // the end of its last free region (at least `minimum` sectors), and
  // creates it unless it is exactly `minimum` sectors, which are left for
  // the private area. `first`, `start` and `end` get the first region's
  // start and the reserved area; `driver` the GPT driver. 0x10901C when
  // there is no room.
  [[nodiscard]] Common::Error TryCreateMSReservedArea(LdmDisk* disk, PSDriverFactory& factory,
                                                      std::map<unsigned int, PSPortion> unused, bool unusedFlag,
                                                      unsigned long long& first, unsigned long long& start,
                                                      unsigned long long& end, unsigned long long minimum,
                                                      PSDriver** driver);
  // A GPT partition of `size` sectors at `start`, which must lie in a
  // free region of the disk: reserved, LDM metadata or LDM data by the
  // flags. A start in no free region is refused (0x10900F naming it).
  [[nodiscard]] Common::Error CreateGptPartitionAt(unsigned int driverId, PSDriverFactory& factory, LdmDisk* disk,
                                                   unsigned long long start, unsigned long long size, bool metadata,
                                                   bool reserved);
  // The GPT phase: the metadata partition carved from the reserved
  // partition (or put into the free region left for it), a simple volume
  // over every data partition, which then leaves the table, LDM data
  // partitions over every free region, and the table committed. Only a
  // free region or the reserved partition gives the metadata partition
  // its sectors (else 0x10901B before anything changes).
  [[nodiscard]] Common::Error ConvertDiskToDynamicGptInternal(LdmDisk* disk, PSDriverFactory& factory,
                                                              PSDriver* driver, bool commit = true);

  // State, open to the loader, the computer and the volume operations.
  LdmDgAccess* next = nullptr;
  LdmDisk* disks = nullptr;
  LdmVolume* volumes = nullptr;
  char hostGuid[65] = {};
  char groupGuid[65] = {};
  char groupName[32] = {};
  unsigned int groupIndex = 0;
  LdmDisk* primaryDisk = nullptr;
  unsigned long long databaseStamp = 0;
  unsigned char databaseHeader[528] = {};
  unsigned int lastUsedBlock = 0;
  LdmRecord* records = nullptr;
  unsigned long long commitCounter = 0;
  unsigned long long nextRid = 0;
  LdmComputer* computer = nullptr;
  LdmDgAccess* cloneLink = nullptr;
  bool rootLike = false;

 private:
  const LdmRecord* FirstPlex(const LdmRecord* volume) const;
  // The shapes of a growth and the steps of a new mirror, inside the
  // volume's rollback scope.
  [[nodiscard]] Common::Error GrowConcatenated(LdmRecord* volume, unsigned long long size, LdmRequestSpace* request,
                                               unsigned char typeChange, unsigned int options);
  [[nodiscard]] Common::Error GrowStriped(LdmRecord* volume, unsigned long long size, LdmRequestSpace* request,
                                          unsigned int count, unsigned int options);
  [[nodiscard]] Common::Error GrowMirror(LdmRecord* volume, unsigned long long size, LdmRequestSpace* request,
                                         unsigned int count);
  [[nodiscard]] Common::Error GrowMirrorOfStripes(LdmRecord* volume, unsigned long long size, LdmRequestSpace* request,
                                                  unsigned int count, unsigned int options);
  [[nodiscard]] Common::Error GrowColumn(LdmRecord* plex, unsigned int column, LdmDisk* disk, unsigned long long need,
                                         unsigned int options);
  [[nodiscard]] Common::Error AddMirrorPlex(LdmRecord* volume, LdmRequestSpace* request, unsigned int count);
  const LdmDisk* DiskOf(const LdmRecord* subdisk) const;
  const LdmRecord* DiskRecordOf(const LdmRecord* subdisk) const;

  alignas(512) unsigned char m_sectorBuffer[2048] = {};
  std::vector<std::unique_ptr<LdmRecord>> m_ownedRecords;
  // Newest first.
  std::vector<std::unique_ptr<LdmRecord>> m_rollbackCache;
};

}  // namespace Fdisk
