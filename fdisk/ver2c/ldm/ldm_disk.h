#pragma once

// One physical disk as the dynamic-disk code sees it: whether it is blank,
// basic or dynamic (MBR or GPT), where its private and public areas lie, the
// identity its private header carries and the state of its database copy.
// It is the only road by which the dynamic-disk code reads and writes the
// disk's sectors. A disk that a group's database names but that is not
// present is a placeholder of the same type, without an engine disk.

#include <list>
#include <memory>

#include "common/error.h"
#include "fdisk/ver2c/aligned_buffer.h"
#include "fdisk/ver2c/fdisk_guid.h"
#include "fdisk/ver2c/ldm/free_space.h"
#include "fdisk/ver2c/ldm/private_area.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/simple_disk.h"
#include "fdisk/ver2c/visitors.h"

namespace Fdisk {

class Disk;
class LdmComputer;
class LdmDgAccess;
struct LdmRecord;

// The state of a disk as the dynamic-disk code sees it.
enum LdmDiskState : unsigned int {
  LdmDiskUnknown = 0,
  LdmDiskUninitialized = 1,
  LdmDiskBasic = 2,
  LdmDiskDynamic = 3,
  // Usable for allocation like a dynamic disk.
  LdmDiskNoName = 4,
  LdmDiskMissing = 5,
  LdmDiskStalled = 6,
  LdmDiskUnsupportedVersion = 7,
  LdmDiskCorrupted = 8,
};

// The state of a disk's database copy.
enum LdmDatabaseState : unsigned int {
  LdmDatabaseValid = 0,
  LdmDatabaseInvalid = 1,
  LdmDatabaseInconsistent = 2,
  LdmDatabaseNotValidated = 3,
  // Made in memory by a conversion and not written yet.
  LdmDatabaseCreated = 4,
};

// The trace word of a disk state ("internal error" for 4 and unknown values).
const char* LdmDiskStateWord(unsigned int state);
// The text the disk trace gives a disk type.
const char* LdmDiskTypeText(unsigned int state);

// GPT partition types the dynamic-disk code knows.
const Guid& LdmGptReservedType();
const Guid& LdmGptBasicDataType();
const Guid& LdmGptMetadataType();  // the private area of a GPT dynamic disk
const Guid& LdmGptDataType();      // its public area
const Guid& LdmGptEfiSystemType();
const Guid& LdmGptLegacyMbrType();

// Tells what kind of lower-layer portion (MBR or GPT partition, ...) a
// portion is, and keeps its own copy of the portion so the location stays
// valid while the visitor lives.
class LdmLowerLayerVisitor : public LocationVisitor {
 public:
  explicit LdmLowerLayerVisitor(const PSPortion& portion);

  void ProcessMbr(MbrLocation* l) override { Take(isMbr, mbr, l); }
  void ProcessGpt(GptLocation* l) override { Take(isGpt, gptLocation, l); }
  void ProcessLdm(LdmLocation* l) override { Take(isLdm, ldm, l); }
  void ProcessSF(SFLocation* l) override { Take(isSF, sf, l); }
  void ProcessRaw(RawLocation* l) override { Take(isRaw, raw, l); }
  void ProcessApplePT(ApplePTLocation* l) override { Take(isApple, apple, l); }
  void ProcessMD(MDLocation* l) override { Take(isMD, md, l); }

  bool isMbr = false, isGpt = false, isLdm = false, isSF = false, isRaw = false, isApple = false, isMD = false;
  bool isUnknown = true;
  MbrLocation* mbr = nullptr;
  GptLocation* gptLocation = nullptr;
  LdmLocation* ldm = nullptr;
  SFLocation* sf = nullptr;
  RawLocation* raw = nullptr;
  ApplePTLocation* apple = nullptr;
  MDLocation* md = nullptr;
  PSPortion portion;

 private:
  template <typename T>
  void Take(bool& flag, T*& slot, T* location) {
    isUnknown = false;
    flag = true;
    slot = location;
  }
};

// The dynamic-disk view of one engine disk, or a placeholder for a member
// that is not present (no engine disk).
struct LdmDisk {
  LdmDisk* nextInComputer = nullptr;
  LdmDisk* nextInGroup = nullptr;
  Disk* disk = nullptr;
  // The object's own locally unique id, answered for a placeholder.
  unsigned int id = 0;
  unsigned long long rid = 0;
  unsigned long long words[4] = {};
  unsigned int state = LdmDiskUnknown;
  char diskGuid[65] = {};
  char hostGuid[65] = {};
  char groupGuid[65] = {};
  char groupName[32] = {};
  LdmDgAccess* group = nullptr;
  unsigned int number = 0;
  unsigned char mark = 0;
  bool gpt = false;
  // Absolute sectors and sector counts.
  unsigned long long privateStart = 0;
  unsigned long long privateLength = 0;
  unsigned long long publicStart = 0;
  unsigned long long publicLength = 0;
  unsigned int databaseState = LdmDatabaseNotValidated;
  unsigned long long databaseStamp = 0;
  // Absolute start and size of the database's two regions, from the
  // primary table of contents.
  unsigned long long configStart = 0;
  unsigned long long configSize = 0;
  // The header copy read from the end of the private area.
  std::unique_ptr<LdmPrivhead> header;
  unsigned long long groupWords[2] = {};
  bool used = false;
  // The usable stretches of the public area, and those of them that no
  // sub-disk occupies.
  LdmFreeSpaceList partSpaces;
  LdmFreeSpaceList freeSpaces;
  // Where the header copies 0 and 1 of an MBR disk lie.
  unsigned long long headerCopy[2] = {};
  // Where the header was first read: 6, or the private area's last sector
  // on a GPT disk.
  unsigned long long firstHeaderSector = 0;
  unsigned long long logStart = 0;
  unsigned long long logSize = 0;
  LdmComputer* computer = nullptr;
  unsigned char windowsMark = 0;

  // A bare object (tests and placeholders fill it in).
  LdmDisk();
  // The view of a present disk, not yet classified.
  LdmDisk(Disk* engineDisk, LdmComputer* owner);
  // A member the group's database names but that is not present: type
  // missing, identity from the record and the group.
  LdmDisk(LdmDgAccess* owner, const LdmRecord* diskRecord);
  // A copy without list links and group, with a new sector buffer and id.
  explicit LdmDisk(const LdmDisk* source);
  // The disk owns its chain of free regions and its header image.
  ~LdmDisk();
  LdmDisk(const LdmDisk&) = delete;
  LdmDisk& operator=(const LdmDisk&) = delete;

  // Back to the state of a fresh examination, keeping the computer-list
  // link, the engine disk, the number, the GPT flag and the computer.
  void InternalReinit();

  unsigned long long GetTotalFreeSpace() const { return freeSpaces.Total(); }
  // The partition spaces: the empty or dynamic-data partitions of this
  // disk in the computer's portion map, clipped to the public area.
  void GetLdmPartSpaces();
  // The free spaces: the partition spaces less every sub-disk of the group
  // on this disk. A dynamic or stalled disk only; a stalled disk still
  // takes new sub-disks, so its spaces must be known.
  void GetLdmFreeSpaces();
  LdmFreeSpaceList& GetFreeSpaces() { return freeSpaces; }
  // The smallest free stretch of at least `minimum` sectors inside the
  // window (length 0: no upper bound), else the largest; the entries met
  // are clipped to the window in place.
  LdmFreeSpace* FindBestFreeSpace(unsigned long long minimum, unsigned long long windowStart,
                                  unsigned long long windowLength);
  LdmFreeSpace* FindFreeSpaceAtLocation(unsigned long long sector) const;
  // The sectors a backup keeps for the disk: sector 6 of an MBR disk, then
  // the private area.
  std::list<unsigned long long> GetBackupSectors() const;
  [[nodiscard]] Common::Error BuildXSpaceList();
  void LogFreeSpace() const;
  void LogPartSpace() const;
  // The engine id of the disk below; the placeholder's own id for a
  // missing member.
  unsigned int GetLuid() const;
  // A copy bound to `owner` with the same id, its own free regions and no
  // list links.
  LdmDisk* InternalClone(LdmComputer* owner) const;
  bool IsGptDisk() const { return gpt; }
  LdmComputer* GetLocalLdmComputer() const { return computer; }
  unsigned char* GetDiskSectorBuffer() { return m_sectorBuffer.GetData(); }
  void LogDiskType() const;

  // Classification: blank, basic, dynamic (its private header read) or of
  // an unsupported version. A failed read of sector 0 is returned and the
  // type stays.
  [[nodiscard]] Common::Error GetDiskType();
  void CheckIfMbrDynamic();
  void CheckIfGptDynamic();
  [[nodiscard]] Common::Error ReadPrivHead();
  // Reads the table of contents and the database header, and admits their
  // layout only when every region and slot lies where a read may go.
  [[nodiscard]] Common::Error ValidateDB();

  // Sector I/O of 512-byte sectors; a disk of other sectors is refused.
  [[nodiscard]] Common::Error Read(unsigned long long start, void* buffer, unsigned long long count);
  [[nodiscard]] Common::Error Write(unsigned long long start, void* buffer, unsigned long long count);
  [[nodiscard]] Common::Error IoOp(DiskOp op, unsigned long long start, void* buffer, unsigned long long count);
  // The engine's answer is not used: a lock that fails still lets the
  // commit write, as the engine disk decides.
  Common::Error LockDisk();
  Common::Error UnlockDisk();

  // Header copies: 0 when the header gave no sector inside the private area.
  unsigned long long GetLocMBRPrivHead(unsigned char index) const;
  [[nodiscard]] Common::Error LoadPrivHead(unsigned char index, LdmPrivhead* out);
  // The commit's rewrites. A copy that cannot be read is left as it is, the
  // others are still written, and the first failure is returned.
  [[nodiscard]] Common::Error UpdateTOC(unsigned long long sequence);
  [[nodiscard]] Common::Error ClearDBLog(unsigned long long commitId);
  [[nodiscard]] Common::Error ClearDBLog2(unsigned long long unused);

 private:
  SimpleDisk* Device() const;
  template <typename Sector, typename Change>
  Common::Error RewriteSector(unsigned long long sector, const char* readFailure, const char* writeFailure,
                              int index, Change change);

  AlignedBuffer m_sectorBuffer;
};

}  // namespace Fdisk
