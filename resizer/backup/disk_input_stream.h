#pragma once

// A stored hard disk (its partition tables and the ranges between
// partitions) as a read-only sector device over the disk chunk map, and
// its restore onto a target disk at the sectors' own numbers. Only stored
// sectors can be read: a request that touches any other sector fails with
// "sector not stored".

#include <memory>
#include <vector>

#include "common/pipeline/compressor.h"
#include "fdisk/ver2c/simple_disk.h"
#include "resizer/backup/image_opener.h"

class ResizerCallback;

namespace resizer {

class DiskInputStream : public Fdisk::SimpleDisk, private BackupImageOpener::DiskChunkMap {
 public:
  // Loads and checks the map at `where` of `file` (which stays the
  // caller's), the disk item `image` of the image list, which names its
  // damage. Throws.
  DiskInputStream(ri_file* file, const PositionAndSize& where, const Fdisk::Locus& lastLocus,
                  unsigned long long lastSector, unsigned int image);
  ~DiskInputStream() override;

  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override;
  // The sectors from `start` (at most `count`, at least 1 when count is
  // not 0) that are alike: all stored (`stored` true) or none stored. A
  // reader of the whole disk asks this instead of failing on every sector
  // it does not store. Throws on a damaged chunk.
  unsigned long long StoredRun(unsigned long long start, unsigned long long count, bool& stored);
  // Writes every stored sector onto `target` at its own number; `total`
  // (the stored-sector count) only scales the progress. Throws.
  void CopyTo(Fdisk::SimpleDisk* target, unsigned long long total, bool volatile* cancel, ResizerCallback* callback,
              unsigned long long* counter);

 private:
  void LoadChunk(unsigned long long i);
  // The sector number of record r of the held chunk.
  unsigned long long RecordSector(unsigned long long r) const;
  // The first record of the held chunk whose sector is not below `sector`
  // (m_heldRecords when none is).
  unsigned long long FirstRecordFrom(unsigned long long sector) const;
  const unsigned char* RecordData(unsigned long long r) const;
  void Read(unsigned long long start, unsigned char* out, unsigned long long count);

  std::unique_ptr<Common::Decompressor> m_decompressor;
  unsigned long long m_recordBytes;    // sector size + 4
  unsigned long long m_chunkBytes;     // sectors per chunk x record bytes
  unsigned long long m_compressedRoom;  // the most one stored chunk may take
  std::vector<unsigned char> m_compressed;
  std::unique_ptr<unsigned char[]> m_chunk;  // the held chunk's records, m_chunkRoom bytes
  unsigned long long m_chunkRoom = 0;
  long long m_held = -1;
  unsigned long long m_heldRecords = 0;
  unsigned int m_image;
};

}  // namespace resizer
