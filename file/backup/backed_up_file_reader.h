#pragma once

// Looking into a per-file backup stream without restoring it: the entry's
// data as a readable file, and its attributes as one record.
//
// - CreateBackupedFileReader takes the chunks of a stream until the first
//   one that holds data: a plain data chunk (kind 4) is itself the result, a
//   sequential file; a Win32 stream chunk (kind 2) becomes an
//   NTBackupStreamData over it.
// - NTBackupStreamData is the random-access view of the unnamed data inside
//   a Win32 stream chunk: the data record and the sparse blocks in record
//   order, with the gap before each sparse block read as zeros. Every other
//   record contributes nothing. A block index of record headers already met
//   lets a backward seek start again at the nearest header instead of the
//   chunk's start; reading forward never re-reads.
// - FillRestoreFileAttributes collects the DOS attributes (chunk 1), the
//   creation time (chunk 5) and the POSIX attributes (chunk 6), and stops as
//   soon as it has what it was asked for.
//
// Record sizes and offsets come from outside: a header cut short, a sparse
// block shorter than its offset, an offset that goes back, a size or an end
// past 2^63 - 1, and a source that ends inside a record are damage
// (0x4000D). Damage stays: every later Read gives 0 bytes and keeps it. A
// source that cannot be positioned (its positioning calls answer 0) is read
// forward only; a seek back over it fails with 0x40005.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/text.h"
#include "file/file.h"
#include "file/file_backup_stream.h"

class NTBackupStreamData : public ri_file {
 public:
  // Reads `source` from its current position on; `callback` (not owned,
  // may be null) is asked for cancellation (0x4000F).
  NTBackupStreamData(std::unique_ptr<ri_file> source, backup_callback* callback);
  ~NTBackupStreamData() override;

  // A read at the logical end gives 0 bytes; a read positioned beyond it,
  // or before 0, fails with 0x40005.
  void Read(void* buffer, unsigned long size, unsigned long& done) override;
  using ri_file::Read;
  long long Seek(long long position) override;
  long long SeekRel(long long delta) override;
  long long SeekEnd(long long delta) override;
  // The logical size, holes and a trailing empty sparse block included;
  // scans the rest of the chunk once and caches it. 0 with an error held.
  long long Size() override;
  // Back to the first record; the block index and the cached size stay.
  long long Rewind() override;

  // One entry of the block index: the logical offset of a record's first
  // byte (before its hole) and the source position of its header.
  using IndexEntry = std::pair<std::int64_t, std::int64_t>;
  const std::vector<IndexEntry>& BlockIndex() const noexcept { return m_index; }

 private:
  // Produces up to `count` bytes into `buffer` (or drops them when it is
  // null); answers how many.
  std::int64_t Deliver(unsigned char* buffer, std::int64_t count);
  // Reads the next record header; false at the end or on an error.
  bool StartNextRecord();
  void Reposition();
  // Reads at most `count` source bytes (dropping them when `buffer` is null).
  std::int64_t ReadSource(unsigned char* buffer, std::int64_t count);
  // Moves the source forward by `count` bytes; false on failure (kept).
  bool SkipSource(std::int64_t count);
  // Puts the source at `position`; false on failure (kept).
  bool SeekSource(std::int64_t position);
  bool SourcePositionable();
  bool TakeSourceError();
  void Damaged();

  std::unique_ptr<ri_file> m_source;
  backup_callback* m_callback;
  std::int64_t m_holeLeft = 0;
  std::int64_t m_dataLeft = 0;
  std::int64_t m_current = 0;
  std::int64_t m_requested = 0;
  std::int64_t m_size = -1;
  std::int64_t m_start = 0;
  // Where the source stands, as this object moved it.
  std::int64_t m_sourcePosition = 0;
  // -1 not asked yet, 0 read forward only, 1 positionable.
  int m_positionable = -1;
  std::int64_t m_sourceSize = -1;
  bool m_damaged = false;
  bool m_ended = false;  // the last record was met
  std::vector<IndexEntry> m_index;
};

// The entry's data: the first kind-4 chunk as it stands, or the first
// kind-2 chunk behind an NTBackupStreamData without callback; other chunks
// are dropped. Null at the end of the stream (or when the reader fails,
// with its error kept in the reader). The 64-bit argument has no effect.
// The result may still need the reader: destroy it first.
std::unique_ptr<ri_file> CreateBackupedFileReader(file_backup_reader* reader, long long reserved = 0);

// A view over a kind-2 chunk's payload; null for a null chunk.
std::unique_ptr<NTBackupStreamData> CreateBackupedFileReaderFromChunkWinntBackup(std::unique_ptr<ri_file> chunk);

// An entry's attributes as its stream holds them; fields the stream does not
// give keep their defaults.
struct restore_file_attributes {
  // What FillRestoreFileAttributes is asked for; bits may be combined.
  enum WhatRetrieve : unsigned int {
    kRetrieveDosAttributes = 1,
    kRetrieveCreationTime = 2,
    kRetrievePosixAttributes = 4,
    kRetrieveAll = 7,
  };

  std::uint32_t dosAttributes = 0xFFFFFFFF;
  std::uint32_t permissions = 0xFFFFFFFF;
  std::uint32_t owner = 0xFFFFFFFF;
  std::uint32_t group = 0xFFFFFFFF;
  std::uint32_t deviceMajor = 0;  // device nodes only
  std::uint32_t deviceMinor = 0;
  std::int64_t creationTime = 0;
  // A symbolic link's target (c_str() is 0-terminated); empty otherwise.
  Common::WString linkTarget;
};

// Never null and never fails: a short or damaged chunk leaves the defaults.
// A POSIX record longer than any writer makes leaves them too, and sizes
// nothing.
std::unique_ptr<restore_file_attributes> FillRestoreFileAttributes(file_backup_reader* reader,
                                                                   restore_file_attributes::WhatRetrieve what);
