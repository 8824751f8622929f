#include "resizer/backup/hybrid_image_builder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "backup/crypt/hash.h"
#include "common/endian.h"
#include "fdisk/ver2c/snapshot_volume.h"
#include "resizer/async_controller.h"
#include "resizer/backup/chunk_sequencer.h"
#include "resizer/errors.h"
#include "resizer/generic/image_parameters.h"
#include "resizer/library/store.h"
#include "resizer/library/transpond.h"
#include "resizer/partition_operations.h"

namespace resizer {

namespace hybrid_image_builder_cpp { namespace {

constexpr unsigned int kHybridItemBytes = 20;
constexpr unsigned int kRecordCustomAddressing = 223;
constexpr unsigned long long kZeroArea = ChunkEnumerator::Area::kZeroFill;

// The head of a hybrid chunk buffer, then room for the data aligned to the
// sector size and four bytes for the Adler-32 of an uncompressed chunk.
constexpr unsigned long long kHybridBufferSlack = 67;

bool BitOf(const Bitmap& bitmap, unsigned long long i) { return i < bitmap.Count() && bitmap.Get(i); }

} }  // namespace hybrid_image_builder_cpp

// --- the builder ---

bool HybridImageBuilder::HashItemCompare::operator()(const HashItem& a, const HashItem& b) const {
  return std::memcmp(a.digest, b.digest, sizeof a.digest) < 0;
}

HybridImageBuilder::HybridImageBuilder(o_file* file, bool& ok) : BackupImageBuilderImp(file, ok) {}

HybridImageBuilder::~HybridImageBuilder() = default;

HybridImageBuilder::HashItem* HybridImageBuilder::InsertHash(const HashItem& item, bool& inserted) {
  Common::ScopedLock<Mutex> lock(m_hashLock);
  return &m_hashes.Insert(item, inserted)->GetItem();
}

std::size_t HybridImageBuilder::DistinctChunks() {
  Common::ScopedLock<Mutex> lock(m_hashLock);
  return m_hashes.Size();
}

Common::Error HybridImageBuilder::CommitBackup(bool volatile* cancel, OperationCallback operation,
                                               ResizerCallback* callback) {
  // The streams, the digests and the image list all ask this one flag.
  hybrid = Params().hybrid != 0;
  return BackupImageBuilderImp::CommitBackup(cancel, operation, callback);
}

bool HybridImageBuilder::UpdateHash(const Common::ChunkJob& job, OutputStream& stream) {
  if (!hybrid) return BackupImageBuilderImp::UpdateHash(job, stream);
  JobHeader& header = HeaderOf(job);
  if (header.digestPending == 0) return false;
  const unsigned char* data = DataOf(job);
  // Trailing zeros are not stored (a reader fills them in), so they are not
  // part of the content either: every all-zero chunk shares one stored chunk.
  unsigned int n = header.total;
  while (n > 0 && data[n - 1] == 0) --n;
  header.total = n;
  HashItem wanted{};
  if (!Crypto::DigestInto(Crypto::kHashMD5, data, n, wanted.digest))
    ThrowInternal(COMMON_LOCATION, "Internal error: MD5 digest failed");
  bool inserted = false;
  HashItem* item = InsertHash(wanted, inserted);
  // The chunk's slot in its stream's table: the writer records the stored
  // chunk in the item it names.
  static_cast<HybridOutputStream&>(stream).SetItem(header.chunk, item);
  header.digestPending = 0;
  return !inserted;
}

BackupImageBuilderImp::OutputStream* HybridImageBuilder::CreateOutputStream(ImageItem* item, unsigned int number,
                                                                            bool volatile* cancel) {
  if (!hybrid) return BackupImageBuilderImp::CreateOutputStream(item, number, cancel);
  auto stream = std::make_unique<HybridOutputStream>();
  stream->Init(this, item, number, cancel);
  return stream.release();
}

// --- the stream ---

HybridOutputStream::~HybridOutputStream() = default;

void HybridOutputStream::Init(HybridImageBuilder* builder, ImageItem* item, unsigned int number,
                              bool volatile* cancel) {
  OutputStreamImpl::Init(builder, item, number, cancel);
  m_hybrid = builder;
  m_sectorSize = m_snapshot->GetSectorSize();
  if (m_sectorSize == 0) ThrowInternal(COMMON_LOCATION, "Internal error: sector size of the partition is 0");
  const unsigned long long b = static_cast<unsigned long long>(m_sectorSize) * m_blockSectors;
  const unsigned long long wanted = builder->Params().chunk_size;
  const unsigned long long bytes = b * std::max(1ull, wanted / b);
  // A reader refuses larger chunks as damage; such an image could not be
  // read back.
  if (bytes > kMaxChunkBytes) ThrowInternal(COMMON_LOCATION, "Internal error: chunk size out of range");
  m_chunkBytes = static_cast<unsigned int>(bytes);
}

unsigned int HybridOutputStream::MaxAreas() const {
  // One area per block at most; room for one per sector, so that an
  // enumerator whose blocks are smaller than the stream's cannot write past
  // the table before its count is checked.
  return m_chunkBytes / m_sectorSize + 1;
}

void HybridOutputStream::MarkProcessed(unsigned long long i) {
  if (m_processed.Count() == 0) m_processed.Init(m_keys.size(), 0);
  m_processed.Set(i, true);
}

unsigned long long HybridOutputStream::ChunkBufferBytes() const {
  return kJobHeaderBytes + m_chunkBytes + m_sectorSize + hybrid_image_builder_cpp::kHybridBufferSlack;
}

void HybridOutputStream::CompressionChunkSize(unsigned long long& buffer, unsigned long long& data) const {
  buffer = kJobHeaderBytes + m_chunkBytes + m_sectorSize + hybrid_image_builder_cpp::kHybridBufferSlack;
  data = m_chunkBytes;
}

void HybridOutputStream::LoadPreviousBackup() {
  HandParametersBack();
  PartitionParameters& itemParams = m_item->partition.params;
  ExtraPartitionParameters& extra = m_item->partition.extra;
  const BackupImageBuilderBase::Parameters& bp = m_builder->Params();

  std::unique_ptr<PreviousBackup> previous(m_builder->FindPreviousBackup(itemParams, extra));
  previous->SelectCompatibleCompression(m_compression);

  const bool keep = m_hasBitmap && bp.incremental_hashes != 0 && bp.backup_type != 0;
  if (keep) {
    const unsigned long long earlier = static_cast<unsigned long long>(previous->GetChunkBlocks()) *
                                       previous->GetBlockSize() * previous->GetSectorSize();
    // Incremental hashes are kept per chunk of the earlier geometry.
    if (earlier == m_chunkBytes) {
      previous->GetIncrementalHashBitmap(m_incrementalBitmap);
      previous->GetIncrementalHashValues(m_incrementalValues);
    }
  }

  Bitmap unchanged;
  Bitmap metadata;
  ChunkEnumerator* made = nullptr;
  if (m_hasBitmap && bp.file_filter != nullptr) {
    auto* additions = static_cast<PartitionAdditions*>(m_item->additions.get());
    made = GetChunkEnumerator(m_snapshot, m_params, additions->number, bp.file_filter, bp.exclude_page_files != 0,
                              m_filterBitmap, m_incrementalBitmap, m_incrementalValues, unchanged, metadata, m_used,
                              m_chunkBytes);
  } else {
    made = GetChunkEnumerator(m_snapshot, m_params, bp.exclude_page_files != 0, m_incrementalBitmap,
                              m_incrementalValues, unchanged, metadata, m_used, m_chunkBytes);
  }
  if (made == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no chunk enumerator");
  m_enumerator.reset(made);
  // Keys that are sectors put a chunk where a reader's sector grid finds it
  // only when the blocks start on it; an enumerator of that kind also never
  // reads what lies before the first block. Such an image would restore
  // without the file system's metadata, so it is not written at all.
  if (m_hasBitmap && m_firstBlock != 0 && !m_enumerator->CustomAddressing())
    ThrowInternal(COMMON_LOCATION, "Internal error: chunk enumerator cannot address the area before the first block");
  if (!keep) {
    m_incrementalBitmap.Init(0, 0);
    m_incrementalValues.Release();
    unchanged.Init(0, 0);
  }

  Common::Error error = m_snapshot->Control(0x40);
  if (error.Failed()) {
    Common::Error snapshot = SnapshotError(COMMON_LOCATION);
    snapshot.AddSuberror(error);
    throw snapshot;
  }

  InitKeyTable(metadata);
  m_items.assign(m_keys.size(), nullptr);
  // What the stream stands for, also where it takes chunks over unread.
  dataSectors = sectorsToRead;
  const auto* lender = dynamic_cast<const HybridPreviousBackup*>(previous.get());
  if (unchanged.Count() != 0 && lender != nullptr) TakeOverUnchanged(unchanged, lender);
}

void HybridOutputStream::InitKeyTable(Bitmap& metadata) {
  ChunkEnumerator& e = *m_enumerator;
  const unsigned long long first = e.GetKey();
  unsigned long long count = 1;
  while (e.NextChunk()) ++count;
  e.FindChunk(first);
  m_keys.assign(count, 0);
  m_areas.assign(MaxAreas(), ChunkEnumerator::Area{});

  const unsigned long long F = m_firstBlock;
  const unsigned long long B = m_blockSectors;
  // Sector ranges below the first block that chunks read; two bounds first.
  std::vector<std::pair<unsigned long long, unsigned long long>> below = {{0, 0}, {F, 0}};
  const bool haveMetadata = metadata.Count() != 0;
  Bitmap chunks;
  if (haveMetadata) chunks.Init(count, 0);
  unsigned long long lastMetadata = 0;
  bool anyMetadata = false;

  for (unsigned long long i = 0; i < count; ++i) {
    const unsigned long long key = e.GetKey();
    if (i > 0 && key <= m_keys[i - 1]) ThrowInternal(COMMON_LOCATION, "Internal error: invalid chunk order");
    m_keys[i] = key;
    const unsigned int n = e.GetReadAreas(m_areas.data());
    if (n > m_areas.size()) ThrowInternal(COMMON_LOCATION, "Internal error: too many areas in a chunk");
    bool isMetadata = false;
    for (unsigned int a = 0; a < n; ++a) {
      const unsigned long long s = m_areas[a].sector;
      const unsigned long long c = m_areas[a].count;
      if (s == hybrid_image_builder_cpp::kZeroArea) continue;
      sectorsToRead += c;
      if (s < F) {
        below.emplace_back(s, c);
        isMetadata = true;
        continue;
      }
      if ((s - F) % B != 0) ThrowInternal(COMMON_LOCATION, "Internal error: area is misaligned");
      const unsigned long long j = (s - F) / B;
      const unsigned long long k = (s - F + c + B - 1) / B;
      if (m_hasBitmap) {
        for (unsigned long long b = j; b < k; ++b) {
          if (!hybrid_image_builder_cpp::BitOf(m_used, b)) ThrowInternal(COMMON_LOCATION, "Internal error: chunk intersection detected");
          m_used.Set(b, false);
        }
      }
      for (unsigned long long b = j; haveMetadata && !isMetadata && b < k; ++b)
        if (hybrid_image_builder_cpp::BitOf(metadata, b)) isMetadata = true;
    }
    if (isMetadata && haveMetadata) {
      chunks.Set(i, true);
      lastMetadata = i;
      anyMetadata = true;
    }
    const bool more = e.NextChunk();
    if (more != (i + 1 < count)) ThrowInternal(COMMON_LOCATION, "Internal error: inconsistent chunk count");
  }

  // From here on one bit per chunk, cut after the last set one.
  m_metadataChunks.Init(0, 0);
  if (anyMetadata) {
    m_metadataChunks.Init(lastMetadata + 1, 0);
    for (unsigned long long i = 0; i <= lastMetadata; ++i)
      if (chunks.Get(i)) m_metadataChunks.Set(i, true);
  }

  // The sectors below the first block that no chunk reads are let go.
  if (F > 0) {
    std::sort(below.begin() + 1, below.end());
    std::vector<std::pair<unsigned long long, unsigned long long>> merged = {below[0]};
    for (std::size_t i = 1; i < below.size(); ++i) {
      auto& last = merged.back();
      const unsigned long long end = last.first + last.second;
      if (below[i].first < end) ThrowInternal(COMMON_LOCATION, "Internal error: chunk intersection detected");
      if (below[i].first == end) {
        last.second += below[i].second;
      } else {
        merged.push_back(below[i]);
      }
    }
    for (std::size_t i = 1; i < merged.size(); ++i) {
      const unsigned long long gap = merged[i - 1].first + merged[i - 1].second;
      if (merged[i].first > gap) ReadDrive(m_snapshot, gap, merged[i].first - gap, nullptr);
    }
  }

  // Used blocks that no chunk claimed are let go too.
  if (m_hasBitmap) {
    const unsigned long long blocks = m_used.Count();
    for (unsigned long long b = 0; b < blocks;) {
      if (!m_used.Get(b)) {
        ++b;
        continue;
      }
      unsigned long long end = b;
      while (end < blocks && m_used.Get(end)) ++end;
      ReadDrive(m_snapshot, F + b * B, (end - b) * B, nullptr);
      b = end;
    }
    m_used.Init(0, 0);
  }
}

void HybridOutputStream::TakeOverUnchanged(const Bitmap& unchanged, const HybridPreviousBackup* previous) {
  ChunkEnumerator& e = *m_enumerator;
  const unsigned long long F = m_firstBlock;
  const unsigned long long B = m_blockSectors;
  e.FindChunk(m_keys[0]);
  for (unsigned long long i = 0; i < m_keys.size(); ++i) {
    if (e.GetKey() != m_keys[i]) ThrowInternal(COMMON_LOCATION, "Internal error: inconsistent enumerator");
    const unsigned int n = e.GetReadAreas(m_areas.data());
    if (n > m_areas.size()) ThrowInternal(COMMON_LOCATION, "Internal error: too many areas in a chunk");
    // Only chunks of blocks can be known unchanged: what lies below the
    // first block has no such report.
    bool candidate = false;
    for (unsigned int a = 0; a < n; ++a) {
      const unsigned long long s = m_areas[a].sector;
      if (s == hybrid_image_builder_cpp::kZeroArea) continue;
      if (s < F) {
        candidate = false;
        break;
      }
      candidate = true;
      const unsigned long long j = (s - F) / B;
      const unsigned long long k = (s - F + m_areas[a].count + B - 1) / B;
      for (unsigned long long b = j; candidate && b < k; ++b) candidate = hybrid_image_builder_cpp::BitOf(unchanged, b);
      if (!candidate) break;
    }
    HybridImageBuilder::HashItem* item = candidate ? previous->FindHashByKey(m_keys[i]) : nullptr;
    if (item != nullptr) {
      m_items[i] = item;
      for (unsigned int a = 0; a < n; ++a) {
        if (m_areas[a].sector == hybrid_image_builder_cpp::kZeroArea) continue;
        ReadDrive(m_snapshot, m_areas[a].sector, m_areas[a].count, nullptr);
        sectorsToRead -= m_areas[a].count;
      }
      MarkProcessed(i);
    }
    const bool more = e.NextChunk();
    if (more != (i + 1 < m_keys.size())) ThrowInternal(COMMON_LOCATION, "Internal error: inconsistent enumerator");
  }
}

bool HybridOutputStream::BackupNext() {
  unsigned long long next = m_cursor;
  while (next < m_keys.size() && Processed(next)) ++next;
  if (next >= m_keys.size()) {
    m_cursor = ~0ull;
    return false;
  }
  m_cursor = next;
  BackupOutOfOrder(m_keys[next]);
  return true;
}

void HybridOutputStream::BackupOutOfOrder(unsigned long long sector) {
  ChunkEnumerator& e = *m_enumerator;
  e.FindChunk(sector);
  const unsigned long long key = e.GetKey();
  const auto found = std::lower_bound(m_keys.begin(), m_keys.end(), key);
  if (found == m_keys.end() || *found != key) ThrowInternal(COMMON_LOCATION, "Internal error: unable to find chunk");
  const auto i = static_cast<unsigned long long>(found - m_keys.begin());
  if (i < m_cursor || Processed(i)) ThrowInternal(COMMON_LOCATION, "Internal error: chunk already processed");
  if (i == m_cursor) {
    m_cursor = i + 1;
  } else {
    MarkProcessed(i);
  }

  // The buffer stays the stream's until the controller has it: a read still
  // in flight into it is waited for before the stream goes.
  m_job = NewChunkBuffer(m_target);
  JobHeader* header = &HeaderOf(m_job);
  std::memset(header, 0, kJobHeaderBytes);
  const auto start = reinterpret_cast<std::uintptr_t>(m_job.Bytes());
  const std::uintptr_t aligned = (start + kJobHeaderBytes + m_sectorSize - 1) / m_sectorSize * m_sectorSize;
  header->dataOffset = static_cast<unsigned int>(aligned - start);
  header->room = static_cast<unsigned int>(ChunkBufferBytes());
  header->stream = static_cast<int>(m_number);
  header->firstSector = static_cast<long long>(key);
  header->chunk = i;
  header->digestPending = 1;
  header->storeUncompressed = m_compression == compression_none ? 1 : 0;
  header->dataType = hybrid_image_builder_cpp::BitOf(m_metadataChunks, i) ? 1 : 0;

  const unsigned int n = e.GetReadAreas(m_areas.data());
  if (n > m_areas.size()) ThrowInternal(COMMON_LOCATION, "Internal error: too many areas in a chunk");
  unsigned char* cursor = DataOf(m_job);
  unsigned long long filled = 0;
  bool inFlight = false;
  for (unsigned int a = 0; a < n; ++a) {
    const unsigned long long count = m_areas[a].count;
    const unsigned long long bytes = count * m_sectorSize;
    if (bytes > m_chunkBytes - filled) ThrowInternal(COMMON_LOCATION, "Internal error: chunk areas exceed the chunk");
    if (m_areas[a].sector == hybrid_image_builder_cpp::kZeroArea) {
      std::memset(cursor, 0, bytes);
    } else {
      CheckCancel();
      Common::AsyncOperation* operation = m_snapshot->AsyncIoOp(Fdisk::DiskOpRead, m_areas[a].sector, cursor, count);
      if (operation != nullptr) {
        m_target->NewOperation(operation);
        inFlight = true;
      } else {
        ReadDrive(m_snapshot, m_areas[a].sector, count, cursor);
      }
      sectorsRead += count;
    }
    cursor += bytes;
    filled += bytes;
  }
  // What PostProcess writes into the chunk must land after the reads, not
  // under them.
  if (inFlight && e.PostProcessUsesData()) m_target->Settle();
  const unsigned int length = e.PostProcess(DataOf(m_job));
  if (length > m_chunkBytes) ThrowInternal(COMMON_LOCATION, "Internal error: chunk areas exceed the chunk");
  header->total = length;
  header->dataSize = length;
  header->sequence = m_sequencer != nullptr ? m_sequencer->Admit(m_target) : 0;
  m_target->NewJob(m_job.Pass());
}

void HybridOutputStream::WriteMap() {
  StreamWrapper& stream = m_builder->GetStream();
  PartitionPositions& positions = m_item->partition.positions;
  stream.ReportHeaderType(kDataMap);
  positions = PartitionPositions();
  positions.map.position = stream.GetPosition();

  const unsigned long long N = m_keys.size();
  StoreBuilder header;
  header.AddU32(ChunkMapRecords::kSectorSize, m_sectorSize, true);
  header.AddU32(ChunkMapRecords::kChunkBlocks, m_chunkBytes / m_sectorSize, true);
  header.AddU64(ChunkMapRecords::kItemCount, N, true);
  Encode(m_compression, header);
  if (m_enumerator->CustomAddressing()) header.AddFlag(hybrid_image_builder_cpp::kRecordCustomAddressing);
  if (header.GetSize() == 0 || header.GetSize() > 255)
    ThrowInternal(COMMON_LOCATION, "Internal error: map header is too large");
  std::vector<unsigned char> head(1 + header.GetSize());
  head[0] = static_cast<unsigned char>(header.GetSize());
  header.Get(head.data() + 1);
  stream.Write(head.data(), static_cast<unsigned long>(head.size()), kDataMap);

  std::vector<unsigned char> items(N * hybrid_image_builder_cpp::kHybridItemBytes);
  unsigned long long p = 0;
  unsigned long long q = 0;
  for (unsigned long long i = 0; i < N; ++i) {
    const HybridImageBuilder::HashItem* item = m_items[i];
    // Every chunk was taken over or read, and every digest's chunk written
    // before the pipeline drained.
    if (item == nullptr || item->stored.size == 0)
      ThrowInternal(COMMON_LOCATION, "Internal error: chunk was not stored");
    const unsigned long long position = item->stored.offset;
    const unsigned long long code = position >= p ? 2 * (position - p) : 2 * (p - position) + 1;
    unsigned char* at = items.data() + i * hybrid_image_builder_cpp::kHybridItemBytes;
    Common::StoreLE64(at, code);
    Common::StoreLE32(at + 8, item->stored.size);
    Common::StoreLE64(at + 12, m_keys[i] - q);
    p = position + item->stored.size;
    q = m_keys[i];
  }
  if (N != 0) Transpond(items.data(), hybrid_image_builder_cpp::kHybridItemBytes, N);
  std::unique_ptr<Common::Compressor> compressor(Common::CreateCompressor(m_compression));
  std::vector<unsigned char> packed(compressor->MaxOutputSize(items.size()));
  const unsigned long long packedSize = compressor->Process(items.data(), items.size(), packed.data(), packed.size());
  stream.Write(packed.data(), static_cast<unsigned long>(packedSize), kDataMap);
  positions.map.size = stream.GetPosition() - positions.map.position;

  if (m_builder->Params().backup_type != 0) {
    positions.chunkHash.position = stream.GetPosition();
    for (unsigned long long i = 0; i < N; ++i) stream.Write(m_items[i]->digest, 16, kDataMap);
    positions.chunkHash.size = 16 * N;
  }
  WriteAreasAfterMap(positions);
}

}  // namespace resizer
