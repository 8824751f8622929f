#include "resizer/backup/disk_input_stream.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/endian.h"
#include "resizer/aligned_buffer.h"
#include "resizer/backup/image_damage.h"
#include "resizer/errors.h"
#include "resizer/progress.h"

namespace resizer {

DiskInputStream::DiskInputStream(ri_file* file, const PositionAndSize& where, const Fdisk::Locus& lastLocus,
                                 unsigned long long lastSector, unsigned int image)
    : DiskChunkMap(file, where), m_image(image) {
  // The buffers are sized from the map's geometry: only what a writer makes.
  // (The map refuses the same at load; the sizes below divide and allocate.)
  const unsigned int ss = SectorSize();
  const unsigned long long perChunk = SectorsPerChunk();
  m_recordBytes = ss + 4ull;
  if (ss < 512 || (ss & (ss - 1)) != 0 || perChunk == 0 ||
      __builtin_mul_overflow(perChunk, m_recordBytes, &m_chunkBytes) || m_chunkBytes > kMaxChunkBytes)
    // The map's geometry: named by the opener, which knows the image (OpenImageStream).
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk map", kDamageSingle, kDamageNoOffset,
                              "sector size %u with %llu sectors per chunk", ss, perChunk);
  m_decompressor.reset(Common::CreateDecompressor(Compression()));
  m_compressedRoom = m_decompressor->MaxOutputSize(m_chunkBytes);
  Fdisk::SimpleDisk::m_sectorSize = ss;
  m_maxAbsSector = lastSector;
  m_maxLocus = lastLocus;
}

DiskInputStream::~DiskInputStream() = default;

unsigned long long DiskInputStream::RecordSector(unsigned long long r) const {
  const unsigned long long key = Item(static_cast<unsigned long long>(m_held)).key;
  return (key & ~0xFFFFFFFFull) | Common::LoadLE32(m_chunk.get() + r * m_recordBytes);
}

// A writer stores a chunk's records in ascending order, so the first one
// at or past a sector is found by halving: a whole-disk read asks this once
// for every piece of free space past the last chunk, and a scan of the
// chunk's records each time cost more than the read itself.
unsigned long long DiskInputStream::FirstRecordFrom(unsigned long long sector) const {
  unsigned long long lo = 0;
  unsigned long long hi = m_heldRecords;
  while (lo < hi) {
    const unsigned long long mid = lo + (hi - lo) / 2;
    if (RecordSector(mid) < sector)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

const unsigned char* DiskInputStream::RecordData(unsigned long long r) const {
  return m_chunk.get() + r * m_recordBytes + 4;
}

void DiskInputStream::LoadChunk(unsigned long long i) {
  if (m_held >= 0 && static_cast<unsigned long long>(m_held) == i) return;
  const unsigned long long s = Item(i).size;
  if (s == 0 || s > m_compressedRoom)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid compressed chunk size in disk stream");
  // The buffers grow with the chunks read, bounded by what the stored bytes
  // can inflate to, never by the header alone.
  if (m_compressed.size() < s) m_compressed.resize(static_cast<std::size_t>(s));
  ReadArchiveArea(*File(), Item(i).offset, m_compressed.data(), s);
  m_held = -1;
  const unsigned long long room =
      Compression() == compression_none ? std::min(m_chunkBytes, s) : std::min(m_chunkBytes, Common::InflationBound(s));
  // Not zero-filled: only the bytes the decompressor gives are read, and
  // the room a small stored chunk could inflate to is megabytes that a
  // fill would fault in page by page, on every stream an open makes.
  if (m_chunkRoom < room) {
    m_chunk.reset();
    m_chunkRoom = 0;
    m_chunk = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(room));
    m_chunkRoom = room;
  }
  unsigned long long length = 0;
  try {
    length = m_decompressor->Process(m_compressed.data(), s, m_chunk.get(), room);
  } catch (const CorruptImage& e) {
    // Named as a partition's chunk is: the image and the archive byte, the
    // volume and its byte where the archive has volumes, then the chunk's
    // own account as the cause.
    const std::string reason = "the stored chunk does not decode" + InVolume(*File(), Item(i).offset);
    Common::Error damage = ImageDamage(COMMON_LOCATION, m_image, i, Item(i).offset, reason.c_str());
    damage.AddSuberror(ChunkDamage(COMMON_LOCATION, i, Item(i).offset, s, e));
    throw damage;
  }
  if (length % m_recordBytes != 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid uncompressed chunk size in disk stream");
  m_held = static_cast<long long>(i);
  m_heldRecords = length / m_recordBytes;
}

void DiskInputStream::Read(unsigned long long start, unsigned char* out, unsigned long long count) {
  const unsigned long long n = Count();
  // The last item whose key is not above the sector.
  unsigned long long lo = 0;
  unsigned long long hi = n;
  while (lo < hi) {
    const unsigned long long mid = lo + (hi - lo) / 2;
    if (Item(mid).key <= start)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) throw SectorNotStored(COMMON_LOCATION);
  unsigned long long item = lo - 1;
  if ((Item(item).key >> 32) != (start >> 32)) throw SectorNotStored(COMMON_LOCATION);
  LoadChunk(item);
  unsigned long long r = FirstRecordFrom(start);
  const unsigned long long ss = SectorSize();
  for (unsigned long long k = 0; k < count; ++k) {
    const unsigned long long sector = start + k;
    if (r == m_heldRecords) {
      // The run goes on in the next chunk only if that chunk begins with it.
      if (item + 1 >= n || Item(item + 1).key != sector) throw SectorNotStored(COMMON_LOCATION);
      ++item;
      LoadChunk(item);
      r = 0;
    }
    if (r >= m_heldRecords || RecordSector(r) != sector) throw SectorNotStored(COMMON_LOCATION);
    std::memcpy(out + k * ss, RecordData(r), static_cast<std::size_t>(ss));
    ++r;
  }
}

unsigned long long DiskInputStream::StoredRun(unsigned long long start, unsigned long long count, bool& stored) {
  stored = false;
  if (count == 0) return 0;
  const unsigned long long n = Count();
  // The first item whose key is above the sector.
  unsigned long long lo = 0;
  unsigned long long hi = n;
  while (lo < hi) {
    const unsigned long long mid = lo + (hi - lo) / 2;
    if (Item(mid).key <= start)
      lo = mid + 1;
    else
      hi = mid;
  }
  // Where the next stored sector may be: the next chunk's first (none
  // after the last chunk).
  bool following = lo < n;
  unsigned long long next = following ? Item(lo).key : 0;
  if (lo > 0 && (Item(lo - 1).key >> 32) == (start >> 32)) {
    unsigned long long item = lo - 1;
    LoadChunk(item);
    unsigned long long r = FirstRecordFrom(start);
    if (r < m_heldRecords && RecordSector(r) == start) {
      stored = true;
      unsigned long long run = 1;
      for (++r; run < count; ++r, ++run) {
        const unsigned long long sector = start + run;
        if (r == m_heldRecords) {
          if (item + 1 >= n || Item(item + 1).key != sector) break;
          ++item;
          LoadChunk(item);
          r = 0;
        }
        if (r >= m_heldRecords || RecordSector(r) != sector) break;
      }
      return run;
    }
    if (r < m_heldRecords) {
      next = RecordSector(r);
      following = true;
    }
  }
  return following && next - start < count ? next - start : count;
}

Common::Error DiskInputStream::IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                    unsigned long long count) {
  NewHandler handler;
  try {
    if (op != Fdisk::DiskOpRead) ThrowInternal(COMMON_LOCATION, "Internal error: attempt to write to DiskInputStream");
    if (count == 0) return Common::Error();
    if (start > ~0ull - count) throw SectorNotStored(COMMON_LOCATION);
    Read(start, static_cast<unsigned char*>(buffer), count);
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

void DiskInputStream::CopyTo(Fdisk::SimpleDisk* target, unsigned long long total, bool volatile* cancel,
                             ResizerCallback* callback, unsigned long long* counter) {
  if (target == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: destination drive not specified");
  const unsigned int ss = SectorSize();
  // The runs are handed over as they are stored: a target of another sector
  // size would take them for runs of its own sectors.
  if (target->GetSectorSize() != ss) throw SectorSizeMismatch(COMMON_LOCATION);
  Progress progress(callback, counter);
  progress.Init(total, ss);
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(SectorsPerChunk()) * ss, std::max(8u, ss));
  unsigned long long done = 0;
  const auto write = [&](unsigned long long first, unsigned long long length) {
    const Common::Error result = target->IoOp(Fdisk::DiskOpWrite, first, buffer.Data(), length);
    if (result.Failed()) {
      Common::Error error(COMMON_LOCATION, WriteError::kCode, TEXT_RESERR_WriteError);
      error.AddSuberror(result);
      throw error;
    }
    if (cancel != nullptr && *cancel) throw Canceled(COMMON_LOCATION);
  };
  for (unsigned long long i = 0; i < Count(); ++i) {
    LoadChunk(i);
    unsigned long long first = 0;
    unsigned long long length = 0;
    for (unsigned long long r = 0; r < m_heldRecords; ++r) {
      const unsigned long long sector = RecordSector(r);
      if (length != 0 && sector != first + length) {
        write(first, length);
        length = 0;
      }
      if (length == 0) first = sector;
      // The room bounds a chunk to its sectors per chunk; the buffer holds
      // as many.
      // The held records of one chunk, before its place is known to the stream.
      if (length >= SectorsPerChunk())
        ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk", kDamageSingle, kDamageNoOffset,
                                  "%llu held sectors in a run, %llu per chunk", length,
                                  static_cast<unsigned long long>(SectorsPerChunk()));
      std::memcpy(buffer.Data() + length * ss, RecordData(r), ss);
      ++length;
    }
    if (length != 0) write(first, length);
    done += m_heldRecords;
    progress.Show(done);
  }
  // Without a callback the progress keeps no scale; the total still grows.
  if (callback == nullptr && counter != nullptr) *counter += done * ss;
}

}  // namespace resizer
