#pragma once

// ntfs::Mft: the raw records of the volume's master file table, read
// through their update sequences and shared, with open counts, while they
// are open. Record 0 is read at the MFT's first cluster; every other record
// through the runs of the $MFT's unnamed $DATA.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "file/filesys/driver.h"
#include "file/filesys/ntfs/ntfs_runlist.h"
#include "common/fs_formats/ntfs_format.h"

namespace ntfs {

class NTFSDriver;

// The update sequence of a multi-sector structure through the codec:
// UnpatchRecord raises 0x4000D where the codec answers false; PatchRecord
// raises 0x4000D for a header that does not fit the structure, placed at
// `recordByte`, the structure's byte on the volume.
void UnpatchRecord(resizer::NTFSStructHeader& record, std::uint32_t minimumOffset, std::uint32_t bytes,
                   unsigned long long recordByte);
void PatchRecord(resizer::NTFSStructHeader& record, std::uint32_t bytes, unsigned long long recordByte);
// The same, answering false instead of raising.
bool UnpackStructure(resizer::NTFSStructHeader& record, std::uint32_t bytes, std::uint32_t minimumOffset);
bool PackStructure(resizer::NTFSStructHeader& record, std::uint32_t bytes);

// A record's own number where its header keeps one (from NTFS 3.1 on),
// else File::kSingle: how damage names a record read without its number.
unsigned long long RecordNumberOf(const resizer::NTFSFileRecord& record);

// The first attribute of a record (memory form) with `type` and no name,
// or null. Every attribute passed over must lie whole inside the record and
// pass the codec's header check; a broken chain is 0x4000D, naming the
// attribute's byte when `recordByte` places the record on the volume.
const resizer::NTFSAttrHeader* FindUnnamedAttribute(const resizer::NTFSFileRecord& record, std::uint32_t recordSize,
                                                    std::uint32_t type,
                                                    unsigned long long recordByte = Common::kNoDamageOffset);

class Mft {
 public:
  // Reads record 0 and the runs of its unnamed $DATA; 0x4000D when they
  // are missing or damaged.
  explicit Mft(NTFSDriver& driver);
  ~Mft();
  Mft(const Mft&) = delete;
  Mft& operator=(const Mft&) = delete;

  // The record's bytes in memory form, shared and counted; 0x4000D for a
  // record beyond the MFT or with a broken update sequence (nothing stays
  // open then), 0x40001 for a read error.
  resizer::NTFSFileRecord& Open(std::uint64_t record);
  // Drops one open count of the record named by the reference's low 32
  // bits; unknown records are ignored.
  void Close(const resizer::NTFSFileReference& reference);
  void Close(std::uint64_t record);

  // Writes the open record from its buffer unless its deletion is pending;
  // a record that is not open is left alone.
  void Flush(std::uint64_t record);
  // Writes `bytes` (memory form) as the record: the update sequence goes
  // onto a copy, and `bytes` keeps its new number. Records 0 to 3 are then
  // copied into the mirror, and so is every further record the mirror
  // keeps (MirroredRecords); when the mirror cannot take the copy the flush
  // fails with 0x40003 (the cause says why), after the MFT copy was written.
  // Every write first passes the driver's OnWrite.
  void Flush(std::uint64_t record, resizer::NTFSFileRecord& bytes);

  // Marks an open record for deletion at its last Close, or deletes one
  // that is not open at once.
  void Delete(const resizer::NTFSFileReference& reference);
  // Deletes the record now: a new sequence number, the in-use flag cleared,
  // the record written and its bit freed. Records 0 to 15 and records not
  // in use are left alone.
  void Delete(std::uint64_t record, resizer::NTFSFileRecord& bytes);

  // A new record, initialised, written and open once, with its reference
  // (record number in the low 48 bits, sequence number in the high 16);
  // null when the free bit found lies over a record still in use (the bit
  // stays set). 0x40004 when the bitmap has no free record, 0x4000E when
  // $BITMAP or $MFT would have to grow past their clusters.
  resizer::NTFSFileRecord* Create(resizer::NTFSFileReference& reference);
  // The same, keeping one record made ahead: growing $MFT may need a record
  // for $MFT itself while a record is being made, and that one must not
  // come from the allocator again. `forMft` hands out the spare; otherwise a
  // plain record is made once the spare exists. 0x40004 while the spare is
  // being made.
  resizer::NTFSFileRecord* Create(resizer::NTFSFileReference& reference, bool forMft);

  // Records 0 to 23 are never handed out; 0 to 15 are never freed.
  static constexpr std::uint64_t kFirstFreeRecord = 24;
  static constexpr std::uint64_t kFirstUserRecord = 16;
  // Whether the record's bit is set in the MFT bitmap, and how many bits
  // the bitmap holds.
  bool RecordInUse(std::uint64_t record);
  std::uint64_t BitmapBits();
  // Clears the bits of records 16 and above in [first, first + count).
  void FreeRecords(std::uint64_t first, std::uint64_t count);
  // Sets the record's bit.
  void MarkRecordInUse(std::uint64_t record) { SetRecordBit(record, true); }
  bool IsOpen(std::uint64_t record) const { return m_buffers.count(record) != 0; }

  // Records the $MFT's data holds.
  std::uint64_t RecordCount() const { return m_dataSize / m_recordSize; }
  // The records $MFTMirr keeps: its data length in records, as far as one
  // cluster holds, and never fewer than the four it must keep.
  static constexpr std::uint64_t kMinimumMirroredRecords = resizer::kRecordVolume + 1;
  std::uint64_t MirroredRecords();
  const RunList& Runs() const { return m_runs; }
  // The byte of the volume where record `record` starts, for the words of
  // damage found in it; Common::kNoDamageOffset when the MFT's runs do not
  // place it (yet).
  unsigned long long RecordByte(std::uint64_t record) const;

 private:
  struct Buffer {
    std::uint32_t openCount = 0;
    bool deletePending = false;
    std::unique_ptr<unsigned char[]> bytes;
  };

  void ReadMftFileRecord(unsigned char* out);
  void ReadGeneralFileRecord(std::uint64_t record, unsigned char* out);
  void WriteMftFileRecord(const unsigned char* in);
  void WriteGeneralFileRecord(std::uint64_t record, const unsigned char* in);
  void MirrorFileRecord(std::uint64_t record, const unsigned char* in);
  // The volume sector that holds sector k of the record in a file whose
  // data has these runs; 0x4000D when the runs do not reach it.
  std::uint64_t RecordSector(const RunList& runs, std::uint64_t record, unsigned int k) const;
  std::vector<std::uint64_t> RecordSectors(const RunList& runs, std::uint64_t record) const;
  // Writes one record's bytes over the sectors, through the block cache.
  void WriteSectors(const std::vector<std::uint64_t>& sectors, const unsigned char* in);
  // The record bytes (memory form) kept for every open record.
  resizer::NTFSFileRecord& Record0() const;
  // The unnamed attribute of record 0, non-resident; 0x4000D without it.
  resizer::NTFSNonresAttr& MftAttribute(std::uint32_t type) const;
  // One byte of the record bitmap: the sector that holds it and where.
  FileSystemDriver::Buffer BitmapSector(std::uint64_t byte, std::uint32_t& offset);
  void SetRecordBit(std::uint64_t record, bool value);
  // A clear bit at kFirstFreeRecord or above, set; grows $BITMAP by 8 bytes
  // when every bit is taken.
  std::uint64_t AllocateRecord();
  void GrowBitmap();
  // Makes $MFT's data hold the record.
  void GrowData(std::uint64_t record);
  // Gives the unnamed attribute of $MFT clusters for `size` bytes through
  // the MFT's own file, whose run list grows as any value's does (into
  // extension records when record 0 is full); its data size becomes
  // `size`, its initialized size stays. 0x40004 when the volume has too
  // few free clusters (nothing changes then but clusters kept allocated).
  void GrowAllocation(std::uint32_t type, std::uint64_t size);
  // The runs of every extent of $MFT's $DATA: record 0's, then those its
  // attribute list names, in VCN order, each read through the runs before.
  void LoadRuns();
  // The value of record 0's attribute list; empty without one.
  std::vector<unsigned char> MftAttributeList();
  resizer::NTFSFileRecord* CreatePlain(resizer::NTFSFileReference& reference);

  NTFSDriver& m_driver;
  std::uint32_t m_recordSize;
  std::map<std::uint64_t, Buffer> m_buffers;
  RunList m_runs;
  std::uint64_t m_dataSize = 0;
  // MirroredRecords, read from $MFTMirr at the first need (0 until then).
  std::uint64_t m_mirroredRecords = 0;
  // The record made ahead for $MFT itself.
  std::uint64_t m_spareRecord = kNoSpare;
  resizer::NTFSFileRecord* m_spareBytes = nullptr;
  bool m_spareBusy = false;
  // Set while $MFT or its bitmap takes clusters: growing again then would
  // work on runs that are being rewritten.
  bool m_growing = false;
  // No clear bit of a handed-out record lies below this one.
  std::uint64_t m_cursor = kFirstFreeRecord;
  static constexpr std::uint64_t kNoSpare = 0xFFFFFFFF;
};

}  // namespace ntfs
