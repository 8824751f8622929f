#pragma once

// The log file of an NTFS volume as far as this driver needs it: the
// unnamed data of $LogFile as a random-access file, and its restart pages,
// found, checked, read and written back. The driver neither replays the log
// nor writes log records; before its first change it makes the log forget
// the NTFS client's pending work (ntfs_driver.cpp).

#include <cstdint>
#include <memory>

#include "file/file.h"
#include "file/filesys/ntfs/ntfs_file_record.h"
#include "common/fs_formats/ntfs_format.h"

namespace lfs {

using resizer::NTFSLe16;
using resizer::NTFSLe32;
using resizer::NTFSLe64;

constexpr std::uint32_t kRestartMagic = 0x52545352;  // "RSTR"
constexpr std::uint32_t kRecordMagic = 0x44524352;   // "RCRD"
constexpr std::uint32_t kCheckedMagic = 0x444B4843;  // "CHKD"
constexpr std::uint16_t kNoClient = 0xFFFF;
// The restart area's flag of a log that holds no work to replay.
constexpr std::uint16_t kRestartVolumeIsClean = 0x0002;
// Restart pages above this size are not taken, whatever their header says.
constexpr std::uint32_t kMaxSystemPageSize = 65536;
constexpr std::uint32_t kMinRestartUsaOffset = 0x1E;

struct LFSRestartPageHdr {
  NTFSLe32 magic;
  NTFSLe16 usaOffset;
  NTFSLe16 usaCount;
  NTFSLe64 chkdskLsn;
  NTFSLe32 systemPageSize;
  NTFSLe32 logPageSize;
  NTFSLe16 restartAreaOffset;
  NTFSLe16 minorVer;
  NTFSLe16 majorVer;
};
static_assert(sizeof(LFSRestartPageHdr) == 0x1E);

struct LFSRestartArea {
  NTFSLe64 currentLsn;
  NTFSLe16 logClients;
  NTFSLe16 clientFreeList;
  NTFSLe16 clientInUseList;
  NTFSLe16 flags;
  NTFSLe32 seqNumberBits;
  NTFSLe16 restartAreaLength;   // 1.1
  NTFSLe16 clientArrayOffset;   // 1.1
  NTFSLe64 fileSize;
  NTFSLe32 lastLsnDataLength;
  NTFSLe16 logRecordHeaderLength;  // 1.1
  NTFSLe16 logPageDataOffset;      // 1.1
  NTFSLe32 restartLogOpenCount;    // 1.1
  NTFSLe32 reserved;               // 1.1
};
static_assert(sizeof(LFSRestartArea) == 0x30);
// Where the client array starts in the 1.0 layout.
constexpr std::uint32_t kClientArrayOffset10 = 0x28;

struct LFSClientRecord {
  NTFSLe64 oldestLsn;
  NTFSLe64 clientRestartLsn;
  NTFSLe16 prevClient;
  NTFSLe16 nextClient;
  NTFSLe16 seqNumber;
  unsigned char reserved[6];
  NTFSLe32 clientNameLength;
  unsigned char clientName[128];
};
static_assert(sizeof(LFSClientRecord) == 160);

// Views of a restart page in memory form. Each answers null where the
// structure would not lie inside the `size` bytes of the page.
const LFSRestartArea* RestartArea(const LFSRestartPageHdr& page, std::uint32_t size);
std::uint32_t ClientArrayOffset(const LFSRestartPageHdr& page, const LFSRestartArea& area);
LFSClientRecord* Client(LFSRestartPageHdr& page, std::uint32_t size, std::uint16_t index);
// True for the file system's own client, named "NTFS".
bool IsNtfsClient(const LFSClientRecord& client);

// A restart page copy; the holder frees it.
struct RestartPage {
  std::unique_ptr<unsigned char[]> bytes;
  std::uint32_t size = 0;
  LFSRestartPageHdr& Header() const { return *reinterpret_cast<LFSRestartPageHdr*>(bytes.get()); }
};

// The restart pages of a log, through any random-access file. Failures of
// the file are taken from its kept error after each transfer; a damaged or
// missing page is simply not found.
class LogFileT {
 public:
  explicit LogFileT(rio_file& file) : m_file(file) {}

  // Searches from `offset`; the page, its size and the offset where it was
  // found, or false.
  bool ReadRestart(RestartPage& page, std::uint64_t& offset);
  bool WriteRestart(const unsigned char* page, std::uint32_t size, std::uint64_t offset);

  // The checks on a page in memory form; `bytes` of it are present (the
  // fields they need must lie inside).
  bool RestartPageValid(const unsigned char* page, std::uint32_t bytes, std::uint64_t offset);
  static bool RestartAreaValid(const unsigned char* page, std::uint32_t bytes);
  static bool ClientAreaValid(const unsigned char* page, std::uint32_t bytes, bool checkLength);

 private:
  // Reads `length` bytes at `offset`; false for an error or a short read.
  bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t length);

  rio_file& m_file;
};

}  // namespace lfs

namespace ntfs {

class NTFSDriver;

// The unnamed data of $LogFile (record 2) as a random-access file. Errors
// are kept in the file, except a failure to open the record.
class LogFile : public rio_file {
 public:
  explicit LogFile(NTFSDriver& driver);
  ~LogFile() override;

  void Read(void* buffer, unsigned long size, unsigned long& done) override;
  using rio_file::Read;
  void Write(const void* data, unsigned long size, unsigned long& done) override;
  void Truncate(long long size) override;
  long long Size() override;
  long long Seek(long long position) override;
  long long SeekRel(long long delta) override;
  long long SeekEnd(long long delta) override;
  long long Rewind() override { return Seek(0); }

 private:
  std::unique_ptr<BaseFileRecord, file_record_eliminator_t> m_record;
  attribute_t m_data;
  std::uint64_t m_position = 0;
};

}  // namespace ntfs
