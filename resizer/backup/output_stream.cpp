#include "resizer/backup/output_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>

#include "common/deflate.h"
#include "common/endian.h"
#include "common/pipeline/buffer_pool.h"
#include "common/trace.h"
#include "fdisk/ver2c/snapshot_volume.h"
#include "resizer/async_controller.h"
#include "resizer/backup/backup_image_builder.h"
#include "resizer/backup/chunk_sequencer.h"
#include "resizer/errors.h"
#include "resizer/generic/image_parameters.h"
#include "resizer/library/store.h"
#include "resizer/library/transpond.h"
#include "resizer/partition_operations.h"

namespace resizer {

namespace output_stream_cpp { namespace {

[[noreturn]] void ThrowSnapshot(const Common::Error& cause) {
  Common::Error error = SnapshotError(COMMON_LOCATION);
  error.AddSuberror(cause);
  throw error;
}

// The first set bit in [from, limit), or limit.
unsigned long long NextSet(const Bitmap& bitmap, unsigned long long from, unsigned long long limit) {
  limit = std::min(limit, bitmap.Count());
  const unsigned char* bits = bitmap.Bits();
  unsigned long long i = from;
  while (i < limit) {
    if ((i & 7) == 0 && bits[i >> 3] == 0) {
      i += 8;
      continue;
    }
    if ((bits[i >> 3] >> (i & 7)) & 1) return i;
    ++i;
  }
  return limit;
}

// The first clear bit in [from, limit), or limit.
unsigned long long NextClear(const Bitmap& bitmap, unsigned long long from, unsigned long long limit) {
  limit = std::min(limit, bitmap.Count());
  const unsigned char* bits = bitmap.Bits();
  unsigned long long i = from;
  while (i < limit) {
    if ((i & 7) == 0 && bits[i >> 3] == 0xFF) {
      i += 8;
      continue;
    }
    if (((bits[i >> 3] >> (i & 7)) & 1) == 0) return i;
    ++i;
  }
  return limit;
}

unsigned long long PopCount(const Bitmap& bitmap) {
  return bitmap.Count() == 0 ? 0 : CountSetBits(bitmap.Bits(), 0, bitmap.Count());
}

bool BitOr0(const Bitmap& bitmap, unsigned long long i) { return i < bitmap.Count() && bitmap.Get(i); }

// Bytes up to and including the byte of the last set bit; 0 without one.
unsigned long long BytesToLastSet(const Bitmap& bitmap) {
  for (unsigned long long byte = (bitmap.Count() + 7) / 8; byte > 0; --byte) {
    unsigned char value = bitmap.Bits()[byte - 1];
    if (byte * 8 > bitmap.Count()) value &= static_cast<unsigned char>((1u << (bitmap.Count() & 7)) - 1);
    if (value != 0) return byte;
  }
  return 0;
}

} }  // namespace output_stream_cpp

void ReadDrive(Fdisk::SimpleDisk* disk, unsigned long long first, unsigned long long count, void* buffer) {
  Common::Error error = disk->IoOp(Fdisk::DiskOpRead, first, buffer, count);
  if (error.Failed()) {
    Common::Error read = ReadError(COMMON_LOCATION);
    read.AddSuberror(error);
    throw read;
  }
}

Common::ChunkJob OutputStream::NewChunkBuffer(AsyncController* inFlight) {
  const auto bytes = static_cast<std::size_t>(ChunkBufferBytes());
  if (m_chunkBuffers != nullptr && bytes > m_chunkBuffers->BufferBytes())
    ThrowInternal(COMMON_LOCATION, "Internal error: chunk buffer of the pipeline too small");
  if (Common::ChunkJob job = Common::ChunkJob::TryTake(m_chunkBuffers, bytes)) return job;
  // Chunks whose reads are still in flight hold their buffers in the
  // controller until it waits for those reads; none would come back.
  if (inFlight != nullptr) inFlight->Drain();
  return Common::ChunkJob::Take(m_chunkBuffers, bytes);
}

OutputStreamImpl::~OutputStreamImpl() = default;

void OutputStreamImpl::CheckCancel() const {
  if (*m_cancel) throw Canceled(COMMON_LOCATION);
}

bool OutputStreamImpl::DedupCondition() const {
  const unsigned long long blockBytes = static_cast<unsigned long long>(m_sectorSize) * m_blockSectors;
  return m_builder->DedupCallback() != nullptr && blockBytes >= 4096 && blockBytes % 4096 == 0;
}

unsigned int OutputStreamImpl::SectorBitmapBytes() const {
  return DedupCondition() ? static_cast<unsigned int>((ChunkSectors() + 7) / 8) : 0;
}

void OutputStreamImpl::Init(BackupImageBuilderImp* builder, ImageItem* item, unsigned int number,
                            bool volatile* cancel) {
  m_builder = builder;
  m_item = item;
  m_number = number;
  m_cancel = cancel != nullptr ? cancel : &m_noCancel;
  const BackupImageBuilderBase::Parameters& bp = builder->Params();
  m_compression = bp.compression;
  auto* additions = dynamic_cast<PartitionAdditions*>(item->additions.get());
  if (additions == nullptr || additions->snapshot == nullptr)
    ThrowInternal(COMMON_LOCATION, "Internal error: partition has no snapshot");
  m_snapshot = additions->snapshot;

  PartitionParameters& itemParams = item->partition.params;
  if (itemParams.CandidateTypes != 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: file system not detected before backup");
  m_params = itemParams;
  m_params.CandidateTypes = 0;

  if (m_snapshot->IsFullyLocked() && bp.file_filter == nullptr) {
    unsigned long long counter = 0;
    Common::Error error = m_snapshot->GetWriteCounter(counter);
    if (error.Failed()) output_stream_cpp::ThrowSnapshot(error);
    m_params.WriteCounter = counter;
    if (counter != itemParams.WriteCounter) m_params.UsefulInformation = 0;
    if (m_params.UsefulInformation == 0 && !m_params.Error.Failed() && !builder->GetStream().IsPadding())
      CheckPartition(&PartitionParameters::Check, m_params, itemParams, m_snapshot, m_cancel);
  } else {
    m_params.UsefulInformation = 0;
  }
  m_checked = m_params.UsefulInformation != 0;

  ExtraPartitionParameters& extra = item->partition.extra;
  extra.ParentIndex = 0;
  const bool askedWhole = extra.HighBackupLevel;
  if (extra.HighBackupLevel) {
    if (static_cast<int>(m_params.FSType) != 0 && !m_params.Error.Failed() && !m_checked)
      CheckPartition(&PartitionParameters::FastCheck, m_params, itemParams, m_snapshot, m_cancel);
    m_sectorBySector = true;
  } else {
    m_sectorBySector = static_cast<int>(m_params.FSType) == 0 || m_params.Error.Failed();
  }

  NumberArray scratch;
  if (!m_sectorBySector) {
    try {
      GetBitmap(m_snapshot, m_params, m_ranges, m_used, scratch, bp.exclude_page_files != 0, bp.uninit_data_inodes);
    } catch (const Common::Error& error) {
      if (error.GetCode() == Canceled::kCode) throw;
      // A file system its processor cannot read is still imaged: every
      // sector, with the error kept in the item for whoever restores it.
      Common::Event(Common::kEventWarning, error);
      m_params.Error = error;
      itemParams.Error = error;
      m_sectorBySector = true;
    }
  }
  if (m_sectorBySector) {
    // Asked for its used blocks, stored whole for a failure found only now:
    // the caller did not see it when it chose, so the builder keeps it.
    if (!askedWhole && m_params.Error.Failed()) builder->NoteStoredWhole(additions->number, m_params.Error);
    extra.HighBackupLevel = true;
    m_params.FSType = FsType::kNone;
  }

  m_sectorSize = m_params.SectorSize;
  if (m_sectorSize == 0) ThrowInternal(COMMON_LOCATION, "Internal error: sector size of the partition is 0");
  m_partitionSectors = m_snapshot->GetMaxAbsSector() + 1;
  if (!m_sectorBySector) {
    if (m_params.BlockSize == 0) ThrowInternal(COMMON_LOCATION, "Internal error: block size of the partition is 0");
    if (m_ranges.Count() == 0) ThrowInternal(COMMON_LOCATION, "Internal error: sector range list is empty");
    const unsigned long long first = m_ranges.Get(m_ranges.Count() - 1);
    if (first > 0xFFFFFFFFull || first > m_partitionSectors)
      ThrowInternal(COMMON_LOCATION, "Internal error: first block sector out of range");
    m_hasBitmap = true;
    m_blockSectors = m_params.BlockSize;
    m_blockCount = m_used.Count();
    m_firstBlock = static_cast<unsigned int>(first);
  } else {
    m_hasBitmap = false;
    m_used.Init(0, 0);
    m_ranges.Init(1, 0);
    m_blockSectors = m_snapshot->GetBlockSize();
    // A block size of 0 cannot cut the partition into blocks.
    if (m_blockSectors == 0) {
      Common::Error cause(COMMON_LOCATION, kInternalError, "Internal error: snapshot block size is 0");
      output_stream_cpp::ThrowSnapshot(cause);
    }
    m_firstBlock = 0;
    // Every sector is stored: blocks that do not cut the partition whole
    // would leave its tail out of the image. A divisor of the snapshot's
    // block still nests in it, so the snapshot keeps its own unit.
    if (m_partitionSectors % m_blockSectors != 0)
      m_blockSectors = static_cast<unsigned int>(std::gcd<unsigned long long>(m_blockSectors, m_partitionSectors));
    m_blockCount = m_partitionSectors / m_blockSectors;
    Common::Error error = m_snapshot->Control(0x20);
    if (error.Failed()) output_stream_cpp::ThrowSnapshot(error);
  }
}

bool OutputStreamImpl::CanContinue(const PreviousBackup& prev) const {
  const unsigned int b = prev.GetBlockSize();
  if (b == 0) return false;
  if (m_hasBitmap) return b == m_blockSectors;
  return b % m_blockSectors == 0 && m_partitionSectors % b == 0;
}

void OutputStreamImpl::SetBitmap() {
  Common::Error error = m_snapshot->SetBitmap(m_firstBlock, m_blockSectors, m_blockCount,
                                              m_hasBitmap && m_used.Count() != 0 ? m_used.Bits() : nullptr);
  if (error.Failed()) output_stream_cpp::ThrowSnapshot(error);
}

unsigned long long OutputStreamImpl::GetSectorsCount() const {
  unsigned long long blocks = m_hasBitmap ? output_stream_cpp::PopCount(m_used) : m_blockCount - std::min(m_blockCount, m_blockCursor);
  unsigned long long sectors = blocks * m_blockSectors;
  if (!m_rangesDone)
    for (unsigned long long i = 0; 2 * i + 1 < m_ranges.Count(); ++i)
      sectors += m_ranges.Get(2 * i + 1) - m_ranges.Get(2 * i);
  return sectors;
}

void OutputStreamImpl::HandParametersBack() {
  PartitionParameters& itemParams = m_item->partition.params;
  if (m_checked) {
    itemParams.UsefulInformation = 1;
  } else if (m_sectorBySector && static_cast<int>(itemParams.FSType) != 0) {
    itemParams.UsefulInformation = 0;
  } else {
    // The item keeps its own place on the disk; the copy was pointed at the
    // snapshot.
    Fdisk::SimpleDisk* disk = itemParams.Disk;
    const unsigned long long first = itemParams.FirstSector;
    const unsigned long long size = itemParams.Size;
    itemParams = m_params;
    itemParams.Disk = disk;
    itemParams.FirstSector = first;
    itemParams.Size = size;
  }
}

void OutputStreamImpl::LoadPreviousBackup() {
  PartitionParameters& itemParams = m_item->partition.params;
  ExtraPartitionParameters& extra = m_item->partition.extra;
  const BackupImageBuilderBase::Parameters& bp = m_builder->Params();
  HandParametersBack();

  std::unique_ptr<PreviousBackup> prev(m_builder->FindPreviousBackup(itemParams, extra));
  if (!CanContinue(*prev)) {
    // An earlier point whose blocks cannot cut this partition is no base for
    // it: the partition is stored whole rather than the commit given up.
    PartitionParameters whole = itemParams;
    whole.BlockSize = m_blockSectors;
    extra.ParentIndex = 0;
    prev = std::make_unique<DummyPreviousBackup>(whole, extra.HighBackupLevel, bp);
  }
  prev->SelectCompatibleCompression(m_compression);

  const bool compare = m_hasBitmap && bp.incremental_hashes != 0 && bp.backup_type != 0;
  if (compare) {
    prev->GetIncrementalHashBitmap(m_incrementalBitmap);
    prev->GetIncrementalHashValues(m_incrementalValues);
  }
  Bitmap kept;
  Bitmap unchanged;
  Bitmap metadata;
  if (m_hasBitmap && (bp.file_filter != nullptr || compare)) {
    auto* additions = static_cast<PartitionAdditions*>(m_item->additions.get());
    try {
      if (bp.file_filter != nullptr) {
        GetIncrementalHash(m_snapshot, m_params, additions->number, bp.file_filter, bp.exclude_page_files != 0,
                           m_filterBitmap, kept, m_incrementalBitmap, m_incrementalValues, unchanged, metadata);
        if (!compare) {
          m_incrementalBitmap.Init(0, 0);
          m_incrementalValues.Release();
          unchanged.Init(0, 0);
        }
      } else {
        GetIncrementalHash(m_snapshot, m_params, bp.exclude_page_files != 0, m_incrementalBitmap,
                           m_incrementalValues, unchanged, metadata);
      }
    } catch (const Common::Error& error) {
      if (error.GetCode() == Canceled::kCode) throw;
      Common::Event(Common::kEventWarning, error);
      m_filterBitmap.Init(0, 0);
      kept.Init(0, 0);
      m_incrementalBitmap.Init(0, 0);
      m_incrementalValues.Release();
      unchanged.Init(0, 0);
      metadata.Init(0, 0);
      itemParams.UsefulInformation = 0;
      itemParams.Error = error;
    }
  }

  Common::Error error = m_snapshot->Control(0x40);
  if (error.Failed()) output_stream_cpp::ThrowSnapshot(error);

  m_sectorSize = prev->GetSectorSize();
  const unsigned int blockSize = prev->GetBlockSize();
  if (blockSize != m_blockSectors) {
    // Sector by sector only (CanContinue): a coarser block of the earlier
    // point that still cuts the partition whole.
    m_blockSectors = blockSize;
    m_blockCount = m_partitionSectors / m_blockSectors;
  }
  m_chunkBlocks = prev->GetChunkBlocks();
  m_capacity = prev->GetMaxChunkCount();
  m_alignment = prev->GetAlignment();
  m_map.reset(prev->GetChunkMap());
  m_hashes.reset(prev->GetChunkHash());
  if (m_chunkBlocks == 0 || m_sectorSize == 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: chunk geometry is empty");
  const unsigned long long C = ChunkSectors();
  if ((static_cast<unsigned long long>(m_firstBlock) + m_alignment) % C != 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: alignment miscalculated");
  if (m_hashes) m_hashPresent.Init(m_capacity, 0);

  auto release = [&](unsigned long long firstBlock, unsigned long long endBlock) {
    ReadDrive(m_snapshot, m_firstBlock + firstBlock * m_blockSectors, (endBlock - firstBlock) * m_blockSectors,
              nullptr);
  };
  // With a filter the processor hands back the blocks of what the filter
  // keeps (its used-block bitmap after the traversal); every other used
  // block is left out.
  if (m_hasBitmap && kept.Count() != 0) {
    const unsigned long long limit = m_used.Count();
    auto keptBlock = [&](unsigned long long b) { return b < kept.Count() && kept.Get(b); };
    for (unsigned long long b = output_stream_cpp::NextSet(m_used, 0, limit); b < limit;) {
      unsigned long long e = b;
      while (e < limit && m_used.Get(e) && !keptBlock(e)) ++e;
      if (e > b) {
        m_used.SetRange(b, e, false);
        release(b, e);
      } else {
        e = b + 1;
      }
      b = output_stream_cpp::NextSet(m_used, e, limit);
    }
  }

  dataSectors = GetSectorsCount();
  const unsigned long long d = (static_cast<unsigned long long>(m_firstBlock) + m_alignment) / C;
  // Chunks whose every used block is unchanged keep the earlier point's entry.
  if (m_hasBitmap && unchanged.Count() != 0) {
    for (unsigned long long i = d; i < m_capacity; ++i) {
      if (m_map[i].size == 0) continue;
      const unsigned long long s = (i - d) * m_chunkBlocks;
      if (s >= m_blockCount) break;
      const unsigned long long e = std::min(s + m_chunkBlocks, m_blockCount);
      bool any = false;
      bool all = true;
      for (unsigned long long b = output_stream_cpp::NextSet(m_used, s, e); b < e; b = output_stream_cpp::NextSet(m_used, b + 1, e)) {
        any = true;
        if (!output_stream_cpp::BitOr0(unchanged, b)) {
          all = false;
          break;
        }
      }
      if (!any || !all) continue;
      m_hashPresent.Set(i, true);
      for (unsigned long long b = output_stream_cpp::NextSet(m_used, s, e); b < e;) {
        const unsigned long long f = output_stream_cpp::NextClear(m_used, b, e);
        m_used.SetRange(b, f, false);
        release(b, f);
        b = output_stream_cpp::NextSet(m_used, f, e);
      }
    }
  }
  // Chunks that hold file-system metadata.
  if (metadata.Count() != 0) {
    unsigned long long last = metadata.Count();
    while (last > 0 && !metadata.Get(last - 1)) --last;
    const unsigned long long bits = (last + m_chunkBlocks - 1) / m_chunkBlocks + d;
    m_metadataChunks.Init(bits, 0);
    m_metadataChunks.SetRange(0, std::min(d, bits), true);
    for (unsigned long long j = 0; d + j < bits; ++j) {
      const unsigned long long s = j * m_chunkBlocks;
      if (output_stream_cpp::NextSet(metadata, s, s + m_chunkBlocks) < std::min(s + m_chunkBlocks, metadata.Count()))
        m_metadataChunks.Set(d + j, true);
    }
  }
  // The sector ranges that are passed over.
  for (unsigned long long i = 1; i + 1 < m_ranges.Count(); i += 2) {
    const unsigned long long a = m_ranges.Get(i);
    const unsigned long long b = m_ranges.Get(i + 1);
    if (b > a) ReadDrive(m_snapshot, a, b - a, nullptr);
  }
  sectorsToRead = GetSectorsCount();
}

unsigned long long OutputStreamImpl::ChunkBufferBytes() const {
  // Room to align the blocks to the sector size, for the checksum an
  // uncompressed chunk ends with or the headers of the stored blocks a
  // chunk that cannot be compressed into its output becomes where it lies,
  // and for the writer to move the chunk to where the archive can write it
  // without a copy.
  const unsigned long long payload = SectorBitmapBytes() + ChunkSectors() * m_sectorSize;
  const unsigned long long framing = Common::ZlibStoredSize(static_cast<std::size_t>(payload)) - payload;
  return kJobHeaderBytes + 63 + BlockBitmapBytes() + m_sectorSize + payload + std::max(4ull, framing) +
         kChunkPlacementSlack;
}

void OutputStreamImpl::CompressionChunkSize(unsigned long long& buffer, unsigned long long& data) const {
  const unsigned long long C = ChunkSectors();
  buffer = BlockBitmapBytes() + C * m_sectorSize + (C + 7) / 8;
  data = C * m_sectorSize;
}

bool OutputStreamImpl::BackupNext() {
  if (!m_rangesDone) {
    BackupMetadata();
    return true;
  }
  if (m_hasBitmap) m_blockCursor = output_stream_cpp::NextSet(m_used, m_blockCursor, m_used.Count());
  if (m_blockCursor >= m_blockCount) return false;
  BackupChunk(m_blockCursor);
  return true;
}

void OutputStreamImpl::BackupMetadata() {
  const unsigned long long C = ChunkSectors();
  for (unsigned long long i = 0; 2 * i + 1 < m_ranges.Count(); ++i) {
    unsigned long long s = m_ranges.Get(2 * i);
    const unsigned long long end = m_ranges.Get(2 * i + 1);
    if (end <= s) continue;
    CheckCancel();
    while (s < end) {
      const unsigned long long t = s + m_alignment;
      const unsigned long long n = std::min(C - t % C, end - s);
      if (m_filled != 0 && m_chunk != t / C) CloseChunk();
      ReadSectors(s, n);
      s += n;
      CheckCancel();
    }
  }
  CloseChunk();
  m_rangesDone = true;
}

void OutputStreamImpl::BackupChunk(unsigned long long block) {
  const unsigned long long s = m_chunkBlocks * (block / m_chunkBlocks);
  const unsigned long long e = std::min(s + m_chunkBlocks, m_blockCount);
  unsigned long long current;
  if (m_blockCursor < s) {
    if (!m_hasBitmap) {
      // The snapshot asked for a chunk ahead: the chunks skipped are stored
      // later, by bitmap.
      m_used.Init(m_blockCount, 0);
      m_used.SetRange(m_blockCursor, m_blockCount, true);
      m_hasBitmap = true;
    }
    current = s;
  } else {
    current = m_blockCursor;
    m_blockCursor = e;
  }
  while (current < e) {
    CheckCancel();
    unsigned long long b;
    unsigned long long f;
    if (m_hasBitmap) {
      const unsigned long long limit = std::min(e, m_used.Count());
      b = output_stream_cpp::NextSet(m_used, current, limit);
      if (b >= limit) break;
      f = output_stream_cpp::NextClear(m_used, b, limit);
    } else {
      b = current;
      f = e;
    }
    ReadSectors(b * m_blockSectors + m_firstBlock, (f - b) * m_blockSectors);
    if (m_hasBitmap) m_used.SetRange(b, f, false);
    current = f;
  }
  CloseChunk();
}

void OutputStreamImpl::BackupOutOfOrder(unsigned long long sector) {
  if (sector < m_firstBlock) {
    if (!m_rangesDone) {
      BackupMetadata();
      return;
    }
    ThrowInternal(COMMON_LOCATION, "Internal error: start sector is not in uncopied area #1");
  }
  const unsigned long long block = (sector - m_firstBlock) / m_blockSectors;
  const bool valid = m_hasBitmap ? block < m_used.Count() && m_used.Get(block)
                                 : m_blockCursor <= block && block < m_blockCount;
  if (!valid) ThrowInternal(COMMON_LOCATION, "Internal error: start sector is not in uncopied area #2");
  BackupChunk(block);
}

void OutputStreamImpl::ReadSectors(unsigned long long sector, unsigned long long count) {
  if (count == 0) return;
  const unsigned long long C = ChunkSectors();
  const unsigned long long t = sector + m_alignment;
  const unsigned long long chunk = t / C;
  const unsigned long long o = t % C;
  if (chunk >= m_capacity) ThrowInternal(COMMON_LOCATION, "Internal error: attempt to write outside OutputStream");
  if (C * (chunk + 1) < t + count) ThrowInternal(COMMON_LOCATION, "Internal error: attempt to write multiple chunks");
  const unsigned int bb = BlockBitmapBytes();
  const unsigned int sb = SectorBitmapBytes();
  const unsigned long long B = m_blockSectors;
  if (m_filled != 0) {
    if (m_chunk != chunk) ThrowInternal(COMMON_LOCATION, "Internal error: chunk is not closed");
    if (o < m_filled) ThrowInternal(COMMON_LOCATION, "Internal error: attempt to overwrite sector in OutputStream");
  } else {
    m_job = NewChunkBuffer(m_target);
    JobHeader* header = &HeaderOf(m_job);
    std::memset(header, 0, kJobHeaderBytes);
    // The blocks start on a sector boundary of memory, for reads that go
    // straight to a device.
    const auto start = reinterpret_cast<std::uintptr_t>(m_job.Bytes());
    const std::uintptr_t base = start + kJobHeaderBytes + bb + sb;
    const std::uintptr_t aligned = (base + m_sectorSize - 1) / m_sectorSize * m_sectorSize;
    header->dataOffset = static_cast<unsigned int>(aligned - start - bb - sb);
    header->room = static_cast<unsigned int>(ChunkBufferBytes());
    header->stream = static_cast<int>(m_number);
    header->firstSector = static_cast<long long>(C * chunk);
    header->chunk = chunk;
    if (m_hashes) {
      header->digestPending = 1;
      m_hashPresent.Set(chunk, true);
    }
    header->blockBitmapSize = bb;
    header->sectorBitmapSize = sb;
    header->storeUncompressed = m_compression == compression_none ? 1 : 0;
    header->dataType = output_stream_cpp::BitOr0(m_metadataChunks, chunk) ? 1 : 0;
    std::memset(DataOf(m_job), 0, bb + sb);
    m_cursor = DataOf(m_job) + bb + sb;
    m_chunk = chunk;
  }
  unsigned char* bitmap = DataOf(m_job);
  // Sectors between the last filled one and this range: whole blocks in
  // between take no room; the rest of a started block and the start of
  // this one are zero.
  const unsigned long long h = m_filled;
  const unsigned long long firstWhole = (h + B - 1) / B;
  const unsigned long long g = o / B > firstWhole ? o / B - firstWhole : 0;
  const unsigned long long zeros = o - h - g * B;
  std::memset(m_cursor, 0, zeros * m_sectorSize);
  m_cursor += zeros * m_sectorSize;
  for (unsigned long long j = o / B; j <= (o + count - 1) / B; ++j)
    bitmap[j >> 3] |= static_cast<unsigned char>(1u << (j & 7));
  Common::AsyncOperation* operation = m_snapshot->AsyncIoOp(Fdisk::DiskOpRead, sector, m_cursor, count);
  if (operation != nullptr) {
    m_target->NewOperation(operation);
  } else {
    ReadDrive(m_snapshot, sector, count, m_cursor);
  }
  sectorsRead += count;
  m_cursor += count * m_sectorSize;
  m_filled = static_cast<unsigned int>(o + count);
}

void OutputStreamImpl::CloseChunk() {
  if (m_filled == 0) return;
  const unsigned long long B = m_blockSectors;
  const unsigned long long rest = m_filled % B;
  if (rest != 0) {
    std::memset(m_cursor, 0, (B - rest) * m_sectorSize);
    m_cursor += (B - rest) * m_sectorSize;
  }
  JobHeader& header = HeaderOf(m_job);
  header.total = static_cast<unsigned int>(m_cursor - DataOf(m_job));
  header.dataSize = header.total - header.blockBitmapSize - header.sectorBitmapSize;
  m_filled = 0;
  header.sequence = m_sequencer != nullptr ? m_sequencer->Admit(m_target) : 0;
  m_target->NewJob(m_job.Pass());
}

void OutputStreamImpl::WriteMap() {
  StreamWrapper& stream = m_builder->GetStream();
  PartitionPositions& positions = m_item->partition.positions;
  unsigned long long kept = 0;
  if (m_hashes) {
    for (unsigned long long i = 0; i < m_capacity; ++i) {
      if (m_hashPresent.Get(i)) {
        if (m_map[i].size == 0) ThrowInternal(COMMON_LOCATION, "Internal error: inconsistent chunk bitmap");
        if (kept != i) std::memcpy(m_hashes.get() + 16 * kept, m_hashes.get() + 16 * i, 16);
        ++kept;
      } else {
        m_map[i] = ChunkMapItem();
      }
    }
  }
  unsigned long long n = 0;
  for (unsigned long long i = m_capacity; i > 0; --i) {
    if (m_map[i - 1].size != 0) {
      n = i;
      break;
    }
  }
  positions = PartitionPositions();
  positions.map.position = stream.GetPosition();
  stream.ReportHeaderType(kDataMap);

  namespace R = ChunkMapRecords;
  StoreBuilder header;
  header.AddU32(R::kSectorSize, m_sectorSize, true);
  header.AddU32(R::kBlockSectors, m_blockSectors, true);
  header.AddU32(R::kChunkBlocks, m_chunkBlocks, true);
  header.AddU32(R::kAlignment, m_alignment, true);
  header.AddU64(R::kItemCount, n, true);
  if (DedupCondition()) header.AddFlag(R::kSectorBitmap);
  Encode(m_compression, header);
  if (header.GetSize() == 0 || header.GetSize() > 255)
    ThrowInternal(COMMON_LOCATION, "Internal error: map header is too large");
  std::vector<unsigned char> head(1 + header.GetSize());
  head[0] = static_cast<unsigned char>(header.GetSize());
  header.Get(head.data() + 1);
  stream.Write(head.data(), static_cast<unsigned long>(head.size()), kDataMap);

  std::vector<unsigned char> items(n * kChunkMapItemBytes);
  unsigned long long p = 0;
  for (unsigned long long k = 0; k < n; ++k) {
    const ChunkMapItem& item = m_map[k];
    if (item.size == 0) continue;
    unsigned long long code;
    if (item.offset >= p) {
      code = 2 * (item.offset - p);
    } else {
      code = 2 * (p - item.offset) + 1;
    }
    Common::StoreLE64(items.data() + k * kChunkMapItemBytes, code);
    Common::StoreLE32(items.data() + k * kChunkMapItemBytes + 8, item.size);
    p = item.offset + item.size;
  }
  if (n != 0) Transpond(items.data(), kChunkMapItemBytes, n);
  std::unique_ptr<Common::Compressor> compressor(Common::CreateCompressor(m_compression));
  std::vector<unsigned char> packed(compressor->MaxOutputSize(items.size()));
  const unsigned long long packedSize = compressor->Process(items.data(), items.size(), packed.data(), packed.size());
  stream.Write(packed.data(), static_cast<unsigned long>(packedSize), kDataMap);
  positions.map.size = stream.GetPosition() - positions.map.position;

  auto area = [&](PositionAndSize& where, const void* data, unsigned long long size, int type) {
    where.position = stream.GetPosition();
    stream.Write(data, static_cast<unsigned long>(size), type);
    where.size = stream.GetPosition() - where.position;
  };
  if (m_hashes && kept != 0) area(positions.chunkHash, m_hashes.get(), 16 * kept, kDataMap);
  WriteAreasAfterMap(positions);
  auto* additions = static_cast<PartitionAdditions*>(m_item->additions.get());
  std::vector<BootEntryInformation> entries;
  m_builder->GetPartitionBootEntries(additions->number, entries);
  std::vector<unsigned char> boot;
  FillBufferUsingBootEntries(entries, boot);
  if (!boot.empty()) area(positions.bootEntry, boot.data(), boot.size(), kDataHeader);
}

void OutputStreamImpl::WriteAreasAfterMap(PartitionPositions& positions) {
  StreamWrapper& stream = m_builder->GetStream();
  auto area = [&](PositionAndSize& where, const void* data, unsigned long long size, int type) {
    where.position = stream.GetPosition();
    stream.Write(data, static_cast<unsigned long>(size), type);
    where.size = stream.GetPosition() - where.position;
  };
  const unsigned long long incrementalBytes = output_stream_cpp::BytesToLastSet(m_incrementalBitmap);
  if (incrementalBytes != 0) {
    const unsigned long long values = 16 * output_stream_cpp::PopCount(m_incrementalBitmap);
    if (m_incrementalValues.Size() < values)
      ThrowInternal(COMMON_LOCATION, "Internal error: incremental hash values are missing");
    std::vector<unsigned char> bytes(incrementalBytes + values);
    std::memcpy(bytes.data(), m_incrementalBitmap.Bits(), incrementalBytes);
    std::memcpy(bytes.data() + incrementalBytes, m_incrementalValues.Data(), values);
    if (incrementalBytes * 8 > m_incrementalBitmap.Count() && (m_incrementalBitmap.Count() & 7) != 0)
      bytes[incrementalBytes - 1] &= static_cast<unsigned char>((1u << (m_incrementalBitmap.Count() & 7)) - 1);
    area(positions.incrementalHash, bytes.data(), bytes.size(), kDataMap);
  }
  if (m_metadataChunks.Count() != 0) {
    std::vector<unsigned char> bytes(m_metadataChunks.Bits(), m_metadataChunks.Bits() + (m_metadataChunks.Count() + 7) / 8);
    if ((m_metadataChunks.Count() & 7) != 0)
      bytes.back() &= static_cast<unsigned char>((1u << (m_metadataChunks.Count() & 7)) - 1);
    area(positions.metadataChunk, bytes.data(), bytes.size(), kDataMap);
  }
  stream.ReportHeaderType(kDataChunk);
  if (m_filterBitmap.Count() != 0) {
    unsigned long long bytes = output_stream_cpp::BytesToLastSet(m_filterBitmap);
    std::vector<unsigned char> data(std::max(bytes, 1ull), 0);
    if (bytes != 0) std::memcpy(data.data(), m_filterBitmap.Bits(), bytes);
    if (bytes != 0 && bytes * 8 > m_filterBitmap.Count() && (m_filterBitmap.Count() & 7) != 0)
      data[bytes - 1] &= static_cast<unsigned char>((1u << (m_filterBitmap.Count() & 7)) - 1);
    area(positions.filterBitmap, data.data(), data.size(), kDataMetadataChunk);
  }
}

}  // namespace resizer
