#pragma once

// One record of a dynamic-disk group's database (a volume, plex, sub-disk,
// disk or the group itself) with its 128-byte fragments, the decoder that
// reads its fields from them and the encoder that writes them back.
//
// A record's data is one byte stream that starts at byte 24 of its first
// fragment and continues at byte 16 of every further one (the bytes before
// are slot headers). Numbers are big-endian; a packed number or string is a
// length byte and that many bytes. Every field read from disk is outside
// input: each step of the decoder is bounded by the record's data length and
// by its fragments, and a record that overruns them is refused.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Fdisk {

enum LdmRecordKind : unsigned int {
  LdmRecordVolume = 1,
  LdmRecordPlex = 2,
  LdmRecordSubdisk = 3,
  LdmRecordDisk = 4,
  LdmRecordDiskGroup = 5,
};

// Plex layouts.
constexpr unsigned char kLdmLayoutStripe = 1;
constexpr unsigned char kLdmLayoutConcat = 2;
constexpr unsigned char kLdmLayoutRaid = 3;
// Flag bits.
constexpr unsigned int kLdmVolumeFlagNt4Parity = 0x100000;
constexpr unsigned char kLdmVolumeTypeRaid5 = 4;
constexpr unsigned int kLdmPlexFlagStalled = 0x2;
// A plex whose data is not yet a copy of the volume's.
constexpr unsigned int kLdmPlexFlagNeedsSync = 0x8;
constexpr unsigned int kLdmSubdiskFlagColumnStalled = 0x8;
constexpr unsigned int kLdmDiskFlagSynchronizing = 0x200;
// Synchronising disk-record flags that still count as healthy.
constexpr unsigned int kLdmDiskFlagsSyncHealthy = 0x214;
constexpr unsigned int kLdmNoColumn = 0xFFFFFFFF;

constexpr std::size_t kLdmFragmentSize = 128;
// Where the data stream starts in the first fragment and in the others.
constexpr unsigned int kLdmRecordDataStart = 24;
constexpr unsigned int kLdmFragmentHeader = 16;

// The 36-character lower-case text of a binary GUID whose first three
// groups are stored little-endian; `text` takes 37 bytes.
void LdmGuidToText(char* text, const unsigned char* guid);
// The text of a binary GUID of a record (a version-4 disk or group, a
// version-5 volume), stored in the order its text reads, every field
// big-endian as the rest of the database; `text` takes 37 bytes.
void LdmRecordGuidToText(char* text, const unsigned char* guid);

// One database record. The links are set by the database load and kept by
// the volume operations: a volume's children are its plexes, a plex's its
// sub-disks (through `nextSibling`), a disk record's the sub-disks lying on
// it (through `nextDiskSibling`).
struct LdmRecord {
  LdmRecord* next = nullptr;
  LdmRecord* parent = nullptr;
  LdmRecord* diskParent = nullptr;
  LdmRecord* firstChild = nullptr;
  unsigned int childCount = 0;
  LdmRecord* nextSibling = nullptr;
  LdmRecord* nextDiskSibling = nullptr;

  // Record type (0 for an empty record), version and flags (only the low
  // byte is stored).
  unsigned int kind = 0;
  unsigned int version = 0;
  unsigned int flags = 0;
  unsigned long long rid = 0;
  char name[32] = {};
  // The record's fragments, 128 bytes each.
  std::vector<unsigned char> blocks;
  unsigned int blockCount = 0;
  unsigned int dataLength = 0;
  bool rollback = false;
  unsigned char binding = 0;
  unsigned char mark = 0;
  unsigned int importMark = 0;
  unsigned int luid = 0;

  // Volumes.
  char volumeTypeText[32] = {};
  char comment[17] = {};
  unsigned char volumeState[14] = {};
  unsigned char volumeType = 0;
  unsigned int volumeNumber = 0;
  unsigned int volumeFlags = 0;
  unsigned int plexCount = 0;
  unsigned long long secondId = 0;
  unsigned long long volumeSize = 0;
  unsigned long long drlSize = 0;
  unsigned int partitionType = 0;
  unsigned char volumeGuid[16] = {};
  unsigned long long prefer = 0;
  unsigned long long logRid = 0;
  unsigned long long subVolumeSize = 0;
  unsigned long long checkpoint = 0;
  unsigned int recoverSequence = 0;
  char driveHint[256] = {};
  unsigned char volumeExtra[16] = {};
  unsigned long long syncPosition = 0;
  // Volumes, plexes and sub-disks.
  unsigned long long commitId = 0;
  // Plexes.
  char plexState[15] = {};
  unsigned char layout = 0;
  unsigned int plexFlags = 0;
  unsigned int subdiskCount = 0;
  unsigned long long plexUnknown = 0;
  unsigned long long parentRid = 0;
  unsigned long long logPart = 0;
  unsigned long long stripeSize = 0;
  unsigned int columnCount = 0;
  unsigned long long snapshotId = 0;
  unsigned char plexExtra[16] = {};
  unsigned long long dcoPlex = 0;
  // Sub-disks.
  unsigned int subdiskFlags = 0;
  unsigned long long start = 0;
  unsigned long long volumeOffset = 0;
  unsigned long long size = 0;
  unsigned long long plexRid = 0;
  unsigned long long diskRid = 0;
  unsigned int column = 0;
  unsigned long long deatach = 0;
  unsigned long long detach = 0;
  unsigned int minor = 0;
  unsigned long long hiddenSectors = 0;
  unsigned long long originalRid = 0;
  unsigned long long originalParent = 0;
  // Disk records (the GUID text is formed from the binary GUID of a
  // version-4 record).
  char diskGuid[65] = {};
  unsigned char diskGuidBinary[16] = {};
  unsigned char diskGuidSecond[16] = {};
  char altName[255] = {};
  unsigned int diskFlags = 0;
  // Disk-group records.
  char groupGuid[65] = {};
  unsigned char groupGuidBinary[16] = {};
  unsigned char groupGuidSecond[16] = {};
  unsigned int groupFlags = 0;
  unsigned int copies1 = 0;
  unsigned int copies2 = 0;
  unsigned int groupVersion = 0;
  unsigned int groupBaseMinor = 0;
  // Disk and disk-group records.
  unsigned long long logId = 0;

  // An empty record with a new id.
  LdmRecord();
  // An empty record with room for `fragments` fragments.
  explicit LdmRecord(unsigned int fragments);
  // A copy without links or rollback mark; same id and fragments.
  explicit LdmRecord(const LdmRecord* source);
  LdmRecord(const LdmRecord&) = default;
  LdmRecord& operator=(const LdmRecord&) = default;

  // Clears every member and draws a new id.
  void InternalInit() { *this = LdmRecord(); }

  // Tree links.
  void AddChild(LdmRecord* child);
  void AddChildIncNum(LdmRecord* child);
  void AddChildDisk(LdmRecord* subdisk);
  void AddChildDiskIncNum(LdmRecord* subdisk);
  LdmRecord* FindChildByRid(unsigned long long id) const;
  void UpdateNumberOfChilds();
  // The number after the first "-" of a plex's name (its digits only); 0
  // for other records and names without one.
  unsigned int GetPlexVolIndex() const;
  void SetDriveHint(const char* text);
  void SetEmptyDriveHint();
  void SetMountPointFlag();

  // Decodes the record from its fragments. False for a type or version this
  // code does not read, and for a record whose fields overrun its data
  // length or its fragments.
  bool UnpackRecord();
  // The number of fragments the packed record takes; raises the version
  // and sets the flags its fields need.
  unsigned int GetPackSizeRecord();
  // Encodes the record into its fragments (grown to the sized count; bytes
  // past the data are kept) and fills the record header of the first.
  void PackRecord();
  // Encodings no record layout uses: a UTF-16 text as a packed string of
  // two bytes a unit, high byte first (an empty text is one 0 byte), and
  // the size of a packed number whose first byte keeps its top bit clear.
  void PackUnicode(const unsigned short* text);
  static unsigned int GetPackSizeSignRid(unsigned long long value);

 private:
  // The stream walk shared by the decoder, the sizing and the encoder.
  void IncPos();
  bool ParseByte(unsigned char& out);
  bool ParseSRid(unsigned long long& out);
  bool ParseSRid32(unsigned int& out);
  bool ParseFixed(unsigned char width, unsigned long long& out);
  bool ParseFixed32(unsigned char width, unsigned int& out);
  bool ParseSStr(unsigned int capacity, char* out);
  bool ParseFixStr(unsigned int width, unsigned char* out);
  void PackByte(unsigned char v);
  void PackRid(unsigned long long v);
  void PackFixed(unsigned char width, unsigned long long v);
  void PackString(const char* text, std::size_t maxLength);
  void PackFixedStr(unsigned int width, const unsigned char* bytes);
  // Size mode: the encoder only advances the position.
  void Put(unsigned char v);

  bool UnpackVolumeRecord();
  bool UnpackPlexRecord();
  bool UnpackSdRecord();
  bool UnpackDiskRecord();
  bool UnpackDgRecord();
  void UnpackVer4();
  void PromoteFlags();
  void PackFields();

  unsigned int m_position = 0;
  unsigned int m_end = 0;
  bool m_sizing = false;
};

}  // namespace Fdisk
