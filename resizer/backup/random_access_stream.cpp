#include "resizer/backup/random_access_stream.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/int_math.h"
#include "file/file_error.h"
#include "resizer/backup/block_storage.h"
#include "resizer/backup/image_damage.h"
#include "resizer/backup/regions.h"
#include "resizer/backup/stream_wrapper.h"
#include "resizer/errors.h"
#include "resizer/generic/image_parameters.h"
#include "resizer/library/store.h"

namespace resizer {

namespace random_access_stream_cpp { namespace {

namespace R = RandomAccessRecords;

constexpr Fdisk::DiskOp kDiskOpFlush = static_cast<Fdisk::DiskOp>(4);
constexpr unsigned int kHead = StoredChunk::kHeadBytes;
constexpr unsigned int kSaveAttempts = 3;
// Storage blocks the arithmetic accepts: what an archive's writer makes.
constexpr unsigned int kMinStorageBlock = 512;
constexpr unsigned int kMaxStorageBlock = 64u << 20;
// Chunk numbers stop below the "no chunk in hand" mark.
constexpr unsigned long long kMaxChunkCount = MapBlock::kNoBlock;
constexpr const char* kShortReference = "an old-chunk reference is cut short";
constexpr const char* kMarkerInside = "an old-chunk marker inside a chunk";
constexpr const char* kSlack = "the chunk's slack is larger than its blocks";

// Buffers grow with the chunks actually read or written: a damaged header
// never sizes more than the stored chunks can hold.
void Ensure(std::vector<unsigned char>& buffer, unsigned long long bytes) {
  if (buffer.size() < bytes) buffer.resize(static_cast<std::size_t>(bytes), 0);
}

// Keeps map blocks from being created while it lives.
class NoCreation {
 public:
  explicit NoCreation(ChunkMapCache& cache) : m_cache(cache) { m_cache.ForbidCreation(); }
  ~NoCreation() { m_cache.AllowCreation(); }
  NoCreation(const NoCreation&) = delete;
  NoCreation& operator=(const NoCreation&) = delete;

 private:
  ChunkMapCache& m_cache;
};

} }  // namespace random_access_stream_cpp

RandomAccessStream::RandomAccessStream(ri_file* file, BlockStorage* storage, FreeBlocksList* freeList,
                                       unsigned long long sectors, unsigned long long* storedBytes,
                                       long long* changedBytes)
    : m_file(file),
      m_storage(storage),
      m_freeList(freeList),
      m_storedBytes(storedBytes),
      m_changedBytes(changedBytes),
      m_cache(std::make_unique<ChunkMapCache>(freeList, kNone, kCacheBudget)) {
  if (storage == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no block storage");
  m_cache->SetBlockStorage(storage);
  m_sectors = sectors;
  m_maxAbsSector = sectors != 0 ? sectors - 1 : 0;
  m_maxLocus.cylinder = m_maxAbsSector / 16 / 63;
  m_maxLocus.head = 15;
  m_maxLocus.sector = 63;
}

RandomAccessStream::~RandomAccessStream() = default;

// --- Parameters ---

void RandomAccessStream::InitializeFromStore(StoreReader* store) {
  if (store == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no store");
  store->GetU32(random_access_stream_cpp::R::kSectorSize, m_streamSectorSize);
  store->GetU32(random_access_stream_cpp::R::kBlockSectors, m_blockSize);
  store->GetU32(random_access_stream_cpp::R::kChunkBlocks, m_blocksPerChunk);
  store->GetU32(random_access_stream_cpp::R::kAlignment, m_alignment);
  compression_algorithm stored = compression_none;
  Decode(stored, *store);
  if (m_algorithm == compression_none || stored == compression_none) m_algorithm = stored;
  (void)store->Has(random_access_stream_cpp::R::kRandomAccess);  // read: the store is this stream's own
  if (store->GetU32(random_access_stream_cpp::R::kRoot, m_root)) {
    m_hasRoot = true;
    if (!store->GetU32(random_access_stream_cpp::R::kSafeRoot, m_safeRoot)) m_safeRoot = kNone;
    if (!store->GetU32(random_access_stream_cpp::R::kFreeChain, m_freeChainBlock)) m_freeChainBlock = kNone;
    store->GetU32(random_access_stream_cpp::R::kEntriesPerChunk, m_perChunk);
    store->GetU32(random_access_stream_cpp::R::kStorageBlockSectors, m_storageBlockSectors);
    store->GetU32(random_access_stream_cpp::R::kChunkCount, m_chunkCount);
  } else {
    std::uint32_t ignored = 0;
    store->GetU32(random_access_stream_cpp::R::kIgnored, ignored);
    store->GetU32(random_access_stream_cpp::R::kChunkCount, m_oldChunkCount);
    // Chunks completed by a deduplication callback cannot be referenced:
    // read as plain chunks they would give other bytes.
    if (store->Has(random_access_stream_cpp::R::kSectorBitmap)) throw DedupInvalid(COMMON_LOCATION);
  }
  SetGeometry(m_streamSectorSize, m_sectors);
}

unsigned long long RandomAccessStream::StorageBlockBytes() const { return m_storage->GetBlockSize(); }

void RandomAccessStream::CheckGeometry() const {
  CheckSectorSize(m_streamSectorSize);
  (void)ChunkBytes(m_streamSectorSize, m_blockSize, m_blocksPerChunk);  // for its check; the size itself is not needed
}

Common::Error RandomAccessStream::MapDamage(unsigned long long location, const char* reason) const {
  return ImageDamage(location, ImageIndex(), kNoChunk, m_headerPosition, reason);
}

Common::Error RandomAccessStream::DamagedChunk(unsigned long long location, unsigned long long chunk,
                                               unsigned long long block, const char* reason) const {
  // A chunk's place is its first block in the block storage; one not
  // found again is named at the stream's header.
  const unsigned long long offset = block == kUnknownBlock ? m_headerPosition : block * StorageBlockBytes();
  return ImageDamage(location, ImageIndex(), chunk, offset, reason);
}

void RandomAccessStream::CheckStorageBlock() const {
  // The tree's arithmetic rests on the archive's block size: a block must
  // hold whole sectors and at least two map entries.
  const unsigned long long S = StorageBlockBytes();
  if (S < random_access_stream_cpp::kMinStorageBlock || S > random_access_stream_cpp::kMaxStorageBlock || S % m_streamSectorSize != 0)
    throw MapDamage(COMMON_LOCATION, "the storage block size does not fit the stream");
}

void RandomAccessStream::MakeCodecs() {
  m_compressor.reset(Common::CreateCompressor(m_algorithm));
  m_decompressor.reset(Common::CreateDecompressor(m_algorithm));
}

unsigned int RandomAccessStream::StoredBlocksBound(bool forConversion) const {
  // The fast compressor is sized by the zlib bound, the larger of the two.
  std::unique_ptr<Common::Compressor> sizing(
      Common::CreateCompressor(m_algorithm == compression_fast ? compression_zlib0 : m_algorithm));
  // The head and the bitmap share the blocks with the compressed data.
  const unsigned long long bytes = random_access_stream_cpp::kHead + m_bitmapBytes + sizing->MaxOutputSize(ChunkByteCount());
  unsigned long long blocks = Common::CeilDiv(bytes, StorageBlockBytes());
  if (forConversion) blocks = std::max<unsigned long long>(blocks, MapBlock::kOldChunkWords);
  return static_cast<unsigned int>(blocks);
}

void RandomAccessStream::AllocateBuffers() {
  // The bitmaps now; the data as chunks come (Ensure).
  m_compactBuffer.assign(random_access_stream_cpp::kHead + m_bitmapBytes, 0);
  m_expandedBuffer.assign(random_access_stream_cpp::kHead + m_bitmapBytes, 0);
  m_storedBuffer.assign(random_access_stream_cpp::kHead + m_bitmapBytes, 0);
  // Room for every block of a chunk and for the compressor's worst case.
  m_storedLimit = random_access_stream_cpp::kHead + m_bitmapBytes +
                  std::max<unsigned long long>(static_cast<unsigned long long>(m_perChunk) * StorageBlockBytes(),
                                               random_access_stream_cpp::kHead + m_bitmapBytes + m_compressor->MaxOutputSize(ChunkByteCount()));
}

void RandomAccessStream::SetMapParameters() {
  m_cache->SetMapParameters(static_cast<unsigned int>(StorageBlockBytes()),
                            static_cast<unsigned long long>(m_perChunk) * m_chunkCount, m_perChunk);
}

void RandomAccessStream::InheritImage() {
  CheckGeometry();
  CheckStorageBlock();
  m_bitmapBytes = (m_blocksPerChunk + 7) / 8;
  if (!m_hasRoot || m_storageBlockSectors == 0 ||
      static_cast<unsigned long long>(m_storageBlockSectors) * m_streamSectorSize != StorageBlockBytes())
    throw MapDamage(COMMON_LOCATION, "the map has no root or another storage block size");
  if (m_chunkCount >= random_access_stream_cpp::kMaxChunkCount) throw MapDamage(COMMON_LOCATION, "the chunk count is too large");
  // E sizes the stored buffer: no more blocks than twice a writer's bound
  // (the bound of another compressor may differ a little).
  const unsigned int bound = StoredBlocksBound(true);
  if (m_perChunk == 0 || m_perChunk > 2 * bound + 1)
    throw MapDamage(COMMON_LOCATION, "the entries per chunk do not fit a chunk");
  MakeCodecs();
  AllocateBuffers();
  SetMapParameters();
  unsigned int root = kNone;
  if (m_safeRoot != kNone && m_cache->CheckChunkMap(m_safeRoot)) {
    root = m_safeRoot;
  } else if (m_root != kNone && m_cache->CheckChunkMap(m_root)) {
    root = m_root;
  } else {
    throw MapDamage(COMMON_LOCATION, "neither root of the map tree is a sealed block");
  }
  m_cache->SetRoot(root);
  if (m_freeList != nullptr) TakeFreeChain();
}

// An editing session starts from the blocks the last commit left free. The
// stored head is cleared at once, so that a session that ends without a
// commit (or an image derived from this one) leaves no chain naming blocks
// it may have used since; a chain that does not read back costs only its
// blocks: the archive grows instead of handing a block out twice.
void RandomAccessStream::TakeFreeChain() {
  if (m_freeChainBlock == kNone) return;
  const unsigned int S = static_cast<unsigned int>(StorageBlockBytes());
  std::vector<unsigned char> block(S, 0);
  unsigned int head = kNone;
  if (m_freeChainBlock < m_storage->GetBlocksCount()) {
    m_storage->ReadBlock(m_freeChainBlock, block.data());
    if (MapBlock::IsSealed(block.data(), S)) head = MapBlock::Entry(block.data(), 0) & MapBlock::kNumberMask;
  }
  try {
    m_freeList->Initialize(head);
  } catch (const Common::Error& e) {
    if (e.GetCode() != CorruptImage::kCode) throw;
    m_freeList->Initialize(kNone);
  }
  if (head != kNone) WriteFreeChainHead(kNone);
  m_freeList->SetOnFirstChange([this] { WriteFreeChainHead(kNone); });
}

void RandomAccessStream::WriteFreeChainHead(unsigned int head) {
  if (m_freeChainBlock == kNone) return;
  const unsigned int S = static_cast<unsigned int>(StorageBlockBytes());
  std::vector<unsigned char> block(S, 0);
  MapBlock::Clear(block.data(), S);
  MapBlock::SetEntry(block.data(), 0, head);
  MapBlock::Seal(block.data(), S);
  m_storage->WriteBlock(m_freeChainBlock, block.data());
}

void RandomAccessStream::InheritImage(StreamWrapper& out, raccess_file* file, bool safe) {
  if (safe) EnableSafeEditing();
  InheritImage();
  m_cache->EnableCopyOnWrite();
  BuildHeader(out, file);
  m_cache->Flush(true);
}

void RandomAccessStream::Initialize(const PartitionParameters& params, unsigned int chunkBytes,
                                    compression_algorithm algorithm) {
  if (params.SectorSize == 0) ThrowInternal(COMMON_LOCATION, "Internal error: sector size of the partition is 0");
  m_streamSectorSize = params.SectorSize;
  SetGeometry(params.SectorSize, params.Size);
  const unsigned int sectors = std::max(1u, chunkBytes / params.SectorSize);
  unsigned int block = params.BlockSize != 0 ? params.BlockSize : 1;
  // Halved down to the chunk; an odd size above it cannot be, and becomes 1.
  while (block > sectors) {
    if (block % 2 != 0) {
      block = 1;
      break;
    }
    block /= 2;
  }
  m_blockSize = block;
  m_blocksPerChunk = sectors / block;
  m_alignment = 0;
  CheckGeometry();
  CheckStorageBlock();
  m_bitmapBytes = (m_blocksPerChunk + 7) / 8;
  const unsigned long long count = params.Size / ChunkSectors() + 2;
  if (count >= random_access_stream_cpp::kMaxChunkCount) ThrowInternal(COMMON_LOCATION, "Internal error: too many chunks");
  m_chunkCount = static_cast<unsigned int>(count);
  m_algorithm = algorithm;
  MakeCodecs();
  m_perChunk = StoredBlocksBound(false);
  m_storageBlockSectors = static_cast<unsigned int>(StorageBlockBytes() / m_streamSectorSize);
  SetMapParameters();
  AllocateBuffers();
}

void RandomAccessStream::InitializeImage(unsigned int sectorSize, unsigned int blockSize, unsigned int blocksPerChunk,
                                         bool safe, StreamWrapper& out, raccess_file* file) {
  m_streamSectorSize = sectorSize;
  m_blockSize = blockSize;
  m_blocksPerChunk = blocksPerChunk;
  m_alignment = 0;
  if (safe) EnableSafeEditing();
  InitializeImage(out, file);
  Flush(true);
}

void RandomAccessStream::InitializeImage(StreamWrapper& out, raccess_file* file) {
  CheckGeometry();
  CheckStorageBlock();
  SetGeometry(m_streamSectorSize, m_sectors);
  m_bitmapBytes = (m_blocksPerChunk + 7) / 8;
  m_storageBlockSectors = static_cast<unsigned int>(StorageBlockBytes() / m_streamSectorSize);
  MakeCodecs();
  m_perChunk = StoredBlocksBound(m_converting);
  // Every sector of the stream, shifted by the alignment, falls in a chunk,
  // and so does every chunk of a converted map.
  unsigned long long count = Common::CeilDiv(m_sectors + m_alignment, ChunkSectors());
  count = std::max<unsigned long long>({count, m_chunkCount, m_oldChunkCount});
  if (count >= random_access_stream_cpp::kMaxChunkCount) ThrowInternal(COMMON_LOCATION, "Internal error: too many chunks");
  m_chunkCount = static_cast<unsigned int>(count);
  AllocateBuffers();
  SetMapParameters();
  BuildHeader(out, file);
}

void RandomAccessStream::ConvertFromOldFormat(StreamWrapper& out, raccess_file* file, const PositionAndSize& oldMap,
                                              bool safe) {
  if (safe) EnableSafeEditing();
  m_converting = true;
  InitializeImage(out, file);
  ConvertMap(oldMap, m_oldChunkCount);
  Flush(true);
}

void RandomAccessStream::ConvertMap(const PositionAndSize& where, unsigned long long count) {
  if (m_file == nullptr) throw MapDamage(COMMON_LOCATION, "the stream names a sequential map but has no archive");
  // The sequential map's own reader decodes and checks the items.
  const BackupImageOpener::SequentialChunkMap map(m_file, where);
  if (map.Count() != count || count > m_chunkCount || map.SectorSize() != m_streamSectorSize ||
      map.BlockSize() != m_blockSize || map.BlocksPerChunk() != m_blocksPerChunk || map.Alignment() != m_alignment)
    throw ImageDamage(COMMON_LOCATION, ImageIndex(), kNoChunk, where.position,
                      "the sequential map has another geometry than its stream");
  if (map.Deduplicated()) throw DedupInvalid(COMMON_LOCATION);
  for (unsigned long long i = 0; i < count; ++i) {
    const ChunkMapItem& item = map.Item(i);
    if (item.size != 0) m_cache->SetOldChunkReference(FirstEntry(i), item);
  }
}

void RandomAccessStream::BuildHeader(StreamWrapper& out, raccess_file* file) {
  if (file == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no archive file");
  const unsigned int S = static_cast<unsigned int>(StorageBlockBytes());
  const auto emptyBlock = [&]() {
    std::vector<unsigned char> block(S, 0);
    MapBlock::Clear(block.data(), S);
    MapBlock::Seal(block.data(), S);
    const unsigned int n = m_cache->GetFreeBlock(true, kNone);
    m_storage->WriteBlock(n, block.data());
    return n;
  };
  if (m_cache->GetRoot() == kNone) m_cache->SetRoot(emptyBlock());
  StoreBuilder store;
  store.AddU32(random_access_stream_cpp::R::kSectorSize, m_streamSectorSize);
  store.AddU32(random_access_stream_cpp::R::kBlockSectors, m_blockSize);
  store.AddU32(random_access_stream_cpp::R::kChunkBlocks, m_blocksPerChunk);
  // The real alignment: a converted stream keeps the grid of its chunks.
  store.AddU32(random_access_stream_cpp::R::kAlignment, m_alignment);
  store.AddU32(random_access_stream_cpp::R::kChunkCount, m_chunkCount);
  store.AddU32(random_access_stream_cpp::R::kEntriesPerChunk, m_perChunk);
  store.AddU32(random_access_stream_cpp::R::kStorageBlockSectors, m_storageBlockSectors);
  store.AddFlag(random_access_stream_cpp::R::kRandomAccess);
  store.AddU32(random_access_stream_cpp::R::kRoot, m_cache->GetRoot(), true);
  if (m_freeList != nullptr) {
    m_freeChainBlock = emptyBlock();
    m_freeList->SetOnFirstChange([this] { WriteFreeChainHead(kNone); });
    store.AddU32(random_access_stream_cpp::R::kFreeChain, m_freeChainBlock, true);
  }
  if (m_safe) {
    m_safeRoot = emptyBlock();
    m_cache->EnableSafeEditing(m_safeRoot);
    store.AddU32(random_access_stream_cpp::R::kSafeRoot, m_safeRoot, true);
  }
  Encode(m_algorithm, store);
  const unsigned int length = store.GetSize();
  if (length == 0 || length > 255) ThrowInternal(COMMON_LOCATION, "Internal error: stream header too long");
  std::vector<unsigned char> header(length + 1ull);
  header[0] = static_cast<unsigned char>(length);
  store.Get(header.data() + 1);

  const long long end = file->SeekEnd(0);
  if (file->IsErrorPending() || end < 0) {
    Common::Error cause = file->GetError();
    ThrowFileError(COMMON_LOCATION, WriteError::kCode, TEXT_RESERR_WriteError, cause);
  }
  out.SetPosition(static_cast<unsigned long long>(end));
  out.WritePadding();
  m_headerPosition = out.GetPosition();
  m_headerLength = header.size();
  out.Write(header.data(), static_cast<unsigned long>(header.size()), kDataMap);
  out.FlushEncryption();
  out.WritePlainPadding(S);
  m_root = m_cache->GetRoot();
}

void RandomAccessStream::EnableSafeEditing() {
  try {
    m_storage->SetPreservingFiles();
  } catch (const Common::Error& e) {
    // No layer of the system answers the request: say so before anything
    // is written, rather than fail the first commit as a write error.
    if (e.GetSuberror().GetCode() == File::kUnsupported) {
      Common::Error refusal(COMMON_LOCATION, WriteError::kCode,
                            "The archive's file layer does not support safe editing");
      refusal.AddSuberror(e.GetSuberror());
      throw refusal;
    }
    throw;
  }
  m_safe = true;
}

// --- Map queries ---

RandomAccessStream::SizeAndOffset RandomAccessStream::GetChunkSizeAndOffset(unsigned long long c) {
  if (c >= m_chunkCount) return {0, kNone, false};
  const unsigned long long first = FirstEntry(c);
  const unsigned int v = m_cache->GetRawBlockOffset(first, false);
  if (v == MapBlock::kOldChunk) {
    if (m_perChunk < MapBlock::kOldChunkWords) throw DamagedChunk(COMMON_LOCATION, c, kUnknownBlock, random_access_stream_cpp::kShortReference);
    return {m_cache->GetOldChunkSize(first), m_cache->GetOldChunkOffset(first), false};
  }
  const unsigned int block = v & MapBlock::kNumberMask;
  if (block == kNone) return {0, kNone, false};
  unsigned long long used = 1;
  for (; used < m_perChunk; ++used) {
    const unsigned int e = m_cache->GetRawBlockOffset(first + used, false);
    if (e == MapBlock::kOldChunk) throw DamagedChunk(COMMON_LOCATION, c, block, random_access_stream_cpp::kMarkerInside);
    if ((e & MapBlock::kNumberMask) == kNone) break;
  }
  random_access_stream_cpp::Ensure(m_storedBuffer, StorageBlockBytes());
  m_storage->ReadBlock(block, m_storedBuffer.data());
  const unsigned long long slack = Common::LoadLE32(m_storedBuffer.data());
  const unsigned long long total = used * StorageBlockBytes();
  if (slack >= total - random_access_stream_cpp::kHead) throw DamagedChunk(COMMON_LOCATION, c, block, random_access_stream_cpp::kSlack);
  return {static_cast<unsigned int>(total - random_access_stream_cpp::kHead - slack), block, true};
}

unsigned int RandomAccessStream::GetChunkSize(unsigned long long i) { return GetChunkSizeAndOffset(i).size; }

unsigned long long RandomAccessStream::GetChunkOffset(unsigned long long i) { return GetChunkSizeAndOffset(i).offset; }

bool RandomAccessStream::ChunkOffsetIsBlockNumber(unsigned long long i) {
  if (i >= m_chunkCount) return false;
  const unsigned int v = m_cache->GetRawBlockOffset(FirstEntry(i), false);
  return v != MapBlock::kOldChunk && (v & MapBlock::kNumberMask) != kNone;
}

bool RandomAccessStream::IsSimpleChunkFormat(unsigned long long i) {
  return i < m_chunkCount && m_cache->GetRawBlockOffset(FirstEntry(i), false) == MapBlock::kOldChunk;
}

unsigned long long RandomAccessStream::ChunkSize() {
  ThrowInternal(COMMON_LOCATION, "Internal error: RandomAccessStream::ChunkSize is dummy");
}

void RandomAccessStream::Read(unsigned long long, unsigned long long, unsigned long long, void*) {
  ThrowInternal(COMMON_LOCATION, "Internal error: RandomAccessStream::Read is dummy");
}

// --- Chunks ---

unsigned long long RandomAccessStream::SetBits(const unsigned char* bitmap) const {
  unsigned long long n = 0;
  for (unsigned long long k = 0; k < m_blocksPerChunk; ++k) n += Bit(bitmap, k) ? 1 : 0;
  return n;
}

unsigned long long RandomAccessStream::DoReadChunk(unsigned long long c) {
  const unsigned long long first = FirstEntry(c);
  const unsigned int v = m_cache->GetRawBlockOffset(first, false);
  if (v == MapBlock::kOldChunk) {
    if (m_file == nullptr || m_perChunk < MapBlock::kOldChunkWords)
      throw DamagedChunk(COMMON_LOCATION, c, kUnknownBlock, random_access_stream_cpp::kShortReference);
    const unsigned long long offset = m_cache->GetOldChunkOffset(first);
    const unsigned long long size = m_cache->GetOldChunkSize(first);
    if (size > m_storedLimit - random_access_stream_cpp::kHead)
      throw ImageDamage(COMMON_LOCATION, ImageIndex(), c, offset, "the old chunk is larger than a chunk");
    // The reference must name bytes of the archive before they size the
    // buffer.
    const long long end = m_file->Size();
    if (m_file->IsErrorPending()) {
      Common::Error cause = m_file->GetError();
      ThrowFileError(COMMON_LOCATION, ReadError::kCode, TEXT_RESERR_ReadError, cause);
    }
    if (end < 0 || offset > static_cast<unsigned long long>(end) || size > static_cast<unsigned long long>(end) - offset)
      throw ImageDamage(COMMON_LOCATION, ImageIndex(), c, offset, "the old chunk lies outside the archive");
    random_access_stream_cpp::Ensure(m_storedBuffer, random_access_stream_cpp::kHead + size);
    ReadArchiveArea(*m_file, offset, m_storedBuffer.data() + random_access_stream_cpp::kHead, size);
    Common::StoreLE32(m_storedBuffer.data(), 0);
    return size;
  }
  if ((v & MapBlock::kNumberMask) == kNone) {
    // No stored data: an all-clear bitmap.
    std::memset(m_compactBuffer.data() + random_access_stream_cpp::kHead, 0, m_bitmapBytes);
    std::memset(m_storedBuffer.data() + random_access_stream_cpp::kHead, 0, m_bitmapBytes);
    return m_bitmapBytes;
  }
  const unsigned long long S = StorageBlockBytes();
  unsigned long long used = 0;
  for (; used < m_perChunk; ++used) {
    const unsigned int e = used == 0 ? v : m_cache->GetRawBlockOffset(first + used, false);
    if (e == MapBlock::kOldChunk) throw DamagedChunk(COMMON_LOCATION, c, v & MapBlock::kNumberMask, random_access_stream_cpp::kMarkerInside);
    const unsigned int block = e & MapBlock::kNumberMask;
    if (block == kNone) break;
    random_access_stream_cpp::Ensure(m_storedBuffer, (used + 1) * S);
    m_storage->ReadBlock(block, m_storedBuffer.data() + used * S);
  }
  const unsigned long long slack = Common::LoadLE32(m_storedBuffer.data());
  const unsigned long long total = used * S;
  if (slack > total - random_access_stream_cpp::kHead - m_bitmapBytes) throw DamagedChunk(COMMON_LOCATION, c, v & MapBlock::kNumberMask, random_access_stream_cpp::kSlack);
  return total - random_access_stream_cpp::kHead - slack;
}

void RandomAccessStream::NewChunk(unsigned long long c) {
  m_expandedBuffer.assign(static_cast<std::size_t>(random_access_stream_cpp::kHead + m_bitmapBytes + ChunkByteCount()), 0);
  m_chunk = c;
  m_compact = false;
  m_dirty = false;
  m_previousDataSize = 0;
}

void RandomAccessStream::LoadChunk(unsigned long long c) {
  m_chunk = kNone;
  m_dirty = false;
  const unsigned long long n = DoReadChunk(c);
  if (n == m_bitmapBytes) {
    // Nothing stored: a new chunk, held compact with an all-clear bitmap
    // until it is written to.
    std::memset(m_compactBuffer.data() + random_access_stream_cpp::kHead, 0, m_bitmapBytes);
    m_previousDataSize = 0;
    m_compact = true;
    m_chunk = c;
    return;
  }
  if (n < m_bitmapBytes)
    throw DamagedChunk(COMMON_LOCATION, c, kUnknownBlock, "the stored chunk is shorter than its bitmap");
  unsigned char* bitmap = m_compactBuffer.data() + random_access_stream_cpp::kHead;
  std::memcpy(bitmap, m_storedBuffer.data() + random_access_stream_cpp::kHead, m_bitmapBytes);
  // Bits past the chunk's blocks are no blocks.
  if (m_blocksPerChunk % 8 != 0) bitmap[m_bitmapBytes - 1] &= static_cast<unsigned char>((1u << (m_blocksPerChunk % 8)) - 1);
  const unsigned long long want = SetBits(bitmap) * BlockBytes();
  // What the stored bytes could inflate to bounds the buffer.
  if (m_algorithm != compression_none ? want > Common::InflationBound(n - m_bitmapBytes) : want > n - m_bitmapBytes)
    throw DamagedChunk(COMMON_LOCATION, c, kUnknownBlock, "the chunk's bitmap names more blocks than it holds");
  random_access_stream_cpp::Ensure(m_compactBuffer, random_access_stream_cpp::kHead + m_bitmapBytes + want);
  bitmap = m_compactBuffer.data() + random_access_stream_cpp::kHead;
  unsigned char spare = 0;
  unsigned char* data = m_compactBuffer.data() + random_access_stream_cpp::kHead + m_bitmapBytes;
  const unsigned long long got =
      m_decompressor->Process(m_storedBuffer.data() + random_access_stream_cpp::kHead + m_bitmapBytes, n - m_bitmapBytes,
                              want != 0 ? data : &spare, want);
  if (got != want)
    throw DamagedChunk(COMMON_LOCATION, c, kUnknownBlock, "the stored chunk holds fewer blocks than its bitmap");
  m_previousDataSize = want;
  m_compact = true;
  m_chunk = c;
}

void RandomAccessStream::CompactChunk() {
  if (m_compact) return;
  random_access_stream_cpp::Ensure(m_compactBuffer, random_access_stream_cpp::kHead + m_bitmapBytes + ChunkByteCount());
  const unsigned char* bitmap = m_expandedBuffer.data() + random_access_stream_cpp::kHead;
  std::memcpy(m_compactBuffer.data() + random_access_stream_cpp::kHead, bitmap, m_bitmapBytes);
  const unsigned long long bb = BlockBytes();
  unsigned char* to = m_compactBuffer.data() + random_access_stream_cpp::kHead + m_bitmapBytes;
  const unsigned char* from = m_expandedBuffer.data() + random_access_stream_cpp::kHead + m_bitmapBytes;
  for (unsigned long long k = 0; k < m_blocksPerChunk;) {
    if (!Bit(bitmap, k)) {
      ++k;
      continue;
    }
    unsigned long long end = k + 1;
    while (end < m_blocksPerChunk && Bit(bitmap, end)) ++end;
    std::memmove(to, from + k * bb, static_cast<std::size_t>((end - k) * bb));
    to += (end - k) * bb;
    k = end;
  }
  m_compact = true;
}

void RandomAccessStream::ExpandChunk() {
  if (!m_compact) return;
  random_access_stream_cpp::Ensure(m_expandedBuffer, random_access_stream_cpp::kHead + m_bitmapBytes + ChunkByteCount());
  const unsigned char* bitmap = m_compactBuffer.data() + random_access_stream_cpp::kHead;
  std::memcpy(m_expandedBuffer.data() + random_access_stream_cpp::kHead, bitmap, m_bitmapBytes);
  const unsigned long long bb = BlockBytes();
  const unsigned char* from = m_compactBuffer.data() + random_access_stream_cpp::kHead + m_bitmapBytes;
  unsigned char* to = m_expandedBuffer.data() + random_access_stream_cpp::kHead + m_bitmapBytes;
  for (unsigned long long k = 0; k < m_blocksPerChunk;) {
    const bool set = Bit(bitmap, k);
    unsigned long long end = k + 1;
    while (end < m_blocksPerChunk && Bit(bitmap, end) == set) ++end;
    const std::size_t bytes = static_cast<std::size_t>((end - k) * bb);
    if (set) {
      std::memcpy(to + k * bb, from, bytes);
      from += bytes;
    } else {
      std::memset(to + k * bb, 0, bytes);
    }
    k = end;
  }
  m_compact = false;
}

void RandomAccessStream::Release(unsigned int block, bool reusable) {
  // Shared blocks belong to an earlier image, old-chunk words are no blocks.
  if (!reusable) return;
  if (m_safe) {
    if (m_cache->IsNewBlock(block)) {
      m_cache->FreeNewBlock(block);
    } else {
      m_cache->SaveObsoleteBlock(block);
    }
  } else if (m_freeList != nullptr) {
    m_freeList->AddFreeBlock(block);
  }
}

void RandomAccessStream::SaveChunk() {
  if (m_chunk == kNone) return;
  CompactChunk();
  const unsigned char* bitmap = m_compactBuffer.data() + random_access_stream_cpp::kHead;
  const unsigned long long d = SetBits(bitmap) * BlockBytes();
  random_access_stream_cpp::Ensure(m_storedBuffer, random_access_stream_cpp::kHead + m_bitmapBytes + m_compressor->MaxOutputSize(d));
  unsigned char* stored = m_storedBuffer.data();
  std::memcpy(stored + random_access_stream_cpp::kHead, bitmap, m_bitmapBytes);
  const unsigned long long room = m_storedBuffer.size() - random_access_stream_cpp::kHead - m_bitmapBytes;
  unsigned char spare = 0;
  const unsigned long long g =
      m_compressor->Process(d != 0 ? m_compactBuffer.data() + random_access_stream_cpp::kHead + m_bitmapBytes : &spare, d,
                            stored + random_access_stream_cpp::kHead + m_bitmapBytes, room);
  const unsigned long long S = StorageBlockBytes();
  const unsigned long long m = Common::CeilDiv(g + m_bitmapBytes + random_access_stream_cpp::kHead, S);
  // Never a part of a chunk: its blocks are all there or it stays in hand.
  if (m > m_perChunk) ThrowInternal(COMMON_LOCATION, "Internal error: chunk does not fit into its storage blocks");
  const unsigned long long slack = m * S - m_bitmapBytes - g - random_access_stream_cpp::kHead;
  random_access_stream_cpp::Ensure(m_storedBuffer, m * S);
  stored = m_storedBuffer.data();
  Common::StoreLE32(stored, static_cast<std::uint32_t>(slack));
  std::memset(stored + random_access_stream_cpp::kHead + m_bitmapBytes + g, 0, static_cast<std::size_t>(slack));

  const unsigned long long first = FirstEntry(m_chunk);
  bool wasOld = false;
  bool lastReusable = true;
  unsigned int previous = kNone;
  for (unsigned long long k = 0; k < m_perChunk; ++k) {
    const unsigned long long i = first + k;
    bool stop = false;
    for (unsigned int attempt = 1;; ++attempt) {
      try {
        unsigned int v = kNone;
        bool shared = false;
        if (k >= m) {
          // Past the chunk's new end a lookup for writing would create the
          // path only to find nothing there.
          m_cache->GetBlockOffset(i, v, false, nullptr);
          if (v == kNone && !(wasOld && k < MapBlock::kOldChunkWords)) {
            stop = true;
            break;
          }
        }
        // For writing: a shared path is copied first, which marks what it
        // shares.
        m_cache->GetBlockOffset(i, v, true, &shared);
        if (k == 0) wasOld = v == MapBlock::kOldChunk;
        const bool reusable = !shared && !wasOld;
        lastReusable = reusable;
        if (k < m) {
          const bool owned = reusable && v != kNone;
          // In safe editing a block of the committed state stays as it is.
          const bool fresh = !owned || (m_safe && !m_cache->IsNewBlock(v));
          const unsigned int block = fresh ? m_cache->GetFreeBlock(false, previous) : v;
          m_storage->WriteBlock(block, stored + k * S);
          if (fresh && owned) m_cache->SaveObsoleteBlock(v);
          if (block != v) m_cache->SetBlockOffset(i, block);
          previous = block;
        } else if (wasOld && k < MapBlock::kOldChunkWords) {
          m_cache->SetBlockOffset(i, kNone);
        } else if (v == kNone) {
          stop = true;
        } else {
          m_cache->SetBlockOffset(i, kNone);
          Release(v, reusable);
        }
        break;
      } catch (const Common::Error& e) {
        if (e.GetCode() == DiskFull::kCode) throw;
        if (attempt < random_access_stream_cpp::kSaveAttempts) continue;
        try {
          DiscardChunk(kNone);
        } catch (const Common::Error&) {
          // The save's own failure is the one to report.
        }
        throw;
      }
    }
    if (stop) break;
  }
  if (m_storedBytes != nullptr && m_changedBytes != nullptr) {
    *m_storedBytes += d;
    if (lastReusable) *m_storedBytes -= std::min(*m_storedBytes, m_previousDataSize);
    *m_changedBytes += static_cast<long long>(d) - static_cast<long long>(m_previousDataSize);
  }
  m_previousDataSize = d;
  m_dirty = false;
}

void RandomAccessStream::DiscardChunk(unsigned long long limit) {
  if (m_chunk != kNone) {
    const unsigned long long first = FirstEntry(m_chunk);
    unsigned long long end = first + m_perChunk;
    if (limit != kNone) end = std::min(end, limit);
    bool wasOld = false;
    for (unsigned long long i = first; i < end; ++i) {
      unsigned int v = kNone;
      bool shared = false;
      try {
        m_cache->GetBlockOffset(i, v, false, nullptr);
        if (i == first) wasOld = v == MapBlock::kOldChunk;
        const bool word = wasOld && i < first + MapBlock::kOldChunkWords;
        if (v == kNone && !word) break;
        m_cache->GetBlockOffset(i, v, true, &shared);
      } catch (const Common::Error&) {
        break;
      }
      if (wasOld && i < first + MapBlock::kOldChunkWords) {
        m_cache->SetBlockOffset(i, kNone);
        continue;
      }
      if (v == kNone) break;
      m_cache->SetBlockOffset(i, kNone);
      Release(v, !shared && !wasOld);
    }
  }
  m_chunk = kNone;
  m_dirty = false;
  m_previousDataSize = 0;
}

void RandomAccessStream::Flush(bool commit) {
  Common::Error failure;
  if (m_dirty) {
    try {
      SaveChunk();
    } catch (const Common::Error& e) {
      failure = e;
      if (commit) {
        try {
          DiscardChunk(kNone);
        } catch (const Common::Error&) {
          // The save's failure is reported; the map is flushed as it stands.
        }
      }
    }
  }
  m_cache->Flush(commit);
  if (commit && m_freeList != nullptr) {
    m_freeList->Flush();
    WriteFreeChainHead(m_freeList->GetHead());
  }
  if (failure.Failed()) throw failure;
}

const unsigned char* RandomAccessStream::ReadRawChunk(unsigned long long i) {
  if (i >= m_chunkCount) ThrowInternal(COMMON_LOCATION, "Internal error: Chunk index is out of range");
  if (m_chunk != i) {
    if (m_dirty) SaveChunk();
    LoadChunk(i);
  }
  CompactChunk();
  return m_compactBuffer.data() + random_access_stream_cpp::kHead;
}

unsigned int RandomAccessStream::ReadChunk(unsigned long long i, void* buffer) {
  if (i >= m_chunkCount) ThrowInternal(COMMON_LOCATION, "Internal error: Chunk index is out of range");
  const unsigned long long n = DoReadChunk(i);
  std::memcpy(buffer, m_storedBuffer.data() + random_access_stream_cpp::kHead, static_cast<std::size_t>(n));
  return static_cast<unsigned int>(n);
}

void RandomAccessStream::PreloadRegion() {
  if (m_file == nullptr) return;
  random_access_stream_cpp::NoCreation guard(*m_cache);
  RegionMerger merger;
  const long long S = static_cast<long long>(StorageBlockBytes());
  for (unsigned long long c = 0; c < m_chunkCount; ++c) {
    const unsigned long long first = FirstEntry(c);
    const unsigned int v = m_cache->GetRawBlockOffset(first, false);
    if (v == MapBlock::kOldChunk) {
      if (m_perChunk < MapBlock::kOldChunkWords) throw DamagedChunk(COMMON_LOCATION, c, kUnknownBlock, random_access_stream_cpp::kShortReference);
      merger.Add(static_cast<long long>(m_cache->GetOldChunkOffset(first)), m_cache->GetOldChunkSize(first));
      continue;
    }
    for (unsigned long long k = 0; k < m_perChunk; ++k) {
      const unsigned int e = k == 0 ? v : m_cache->GetRawBlockOffset(first + k, false);
      if (e == MapBlock::kOldChunk) throw DamagedChunk(COMMON_LOCATION, c, v & MapBlock::kNumberMask, random_access_stream_cpp::kMarkerInside);
      const unsigned int block = e & MapBlock::kNumberMask;
      if (block == kNone) break;
      merger.Add(static_cast<long long>(block) * S, S);
    }
  }
  merger.Send(*m_file, 0);
}

// --- Sectors ---

Common::Error RandomAccessStream::IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                       unsigned long long count) {
  NewHandler handler;
  try {
    if (op == random_access_stream_cpp::kDiskOpFlush) {
      Flush(true);
      return Common::Error();
    }
    if (count == 0) return Common::Error();
    if (m_sectors == 0 || start > m_maxAbsSector)
      ThrowInternal(COMMON_LOCATION, "Internal error: start sector is outside input stream");
    if (m_maxAbsSector - start + 1 < count)
      ThrowInternal(COMMON_LOCATION, "Internal error: end sector is outside input stream");
    if (op == Fdisk::DiskOpRead) {
      DoIoRead(start + m_alignment, static_cast<unsigned char*>(buffer), count);
    } else if (op == Fdisk::DiskOpWrite) {
      DoIoWrite(start + m_alignment, static_cast<const unsigned char*>(buffer), count);
    } else {
      ThrowInternal(COMMON_LOCATION, "Internal error: invalid disk operation");
    }
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

void RandomAccessStream::DoIoRead(unsigned long long p, unsigned char* buffer, unsigned long long count) {
  const unsigned long long C = ChunkSectors();
  const unsigned long long B = m_blockSize;
  const unsigned long long ss = m_streamSectorSize;
  unsigned long long remaining = count;
  while (remaining != 0) {
    const unsigned long long chunk = p / C;
    const unsigned long long o = p % C;
    const unsigned long long r = std::min(C - o, remaining);
    if (chunk >= m_chunkCount) {
      std::memset(buffer, 0, static_cast<std::size_t>(remaining * ss));
      return;
    }
    if (chunk != m_chunk) {
      if (m_dirty) SaveChunk();
      LoadChunk(chunk);
    }
    const unsigned char* base = m_compact ? m_compactBuffer.data() : m_expandedBuffer.data();
    const unsigned char* bitmap = base + random_access_stream_cpp::kHead;
    const unsigned long long w = o / B;
    const bool set = Bit(bitmap, w);
    const unsigned long long last = (o + r - 1) / B;
    unsigned long long past = w + 1;
    while (past <= last && Bit(bitmap, past) == set) ++past;
    const unsigned long long run = std::min(B * past - o, r);
    if (set) {
      unsigned long long at = o;
      if (m_compact) {
        unsigned long long before = 0;
        for (unsigned long long k = 0; k < w; ++k) before += Bit(bitmap, k) ? 1 : 0;
        at = before * B + o % B;
      }
      std::memcpy(buffer, bitmap + m_bitmapBytes + at * ss, static_cast<std::size_t>(run * ss));
    } else {
      std::memset(buffer, 0, static_cast<std::size_t>(run * ss));
    }
    remaining -= run;
    p += run;
    buffer += run * ss;
  }
}

void RandomAccessStream::DoIoWrite(unsigned long long p, const unsigned char* buffer, unsigned long long count) {
  if (m_storage->IsReadOnly()) {
    Common::Error error = WriteError(COMMON_LOCATION);
    error.AddSuberror(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
    throw error;
  }
  const unsigned long long C = ChunkSectors();
  const unsigned long long B = m_blockSize;
  const unsigned long long ss = m_streamSectorSize;
  unsigned long long remaining = count;
  while (remaining != 0) {
    const unsigned long long h = p % C;
    const unsigned long long l = p / C;
    if (l >= m_chunkCount) ThrowInternal(COMMON_LOCATION, "Internal error: attempt to write outside RandomAccessStream");
    const unsigned long long n = std::min(C - h, remaining);
    if (l != m_chunk) {
      if (m_dirty) {
        // A chunk that the rest of this write covers whole is not saved:
        // its bytes are about to be replaced.
        const unsigned long long m = m_chunk;
        if (l < m && m < (p + remaining) / C) {
          m_dirty = false;
        } else {
          SaveChunk();
        }
      }
      if (h != 0 || n < C) {
        LoadChunk(l);
      } else {
        std::memset(m_compactBuffer.data() + random_access_stream_cpp::kHead, 0, m_bitmapBytes);
        NewChunk(l);
      }
    }
    if (m_compact) ExpandChunk();
    unsigned char* bitmap = m_expandedBuffer.data() + random_access_stream_cpp::kHead;
    std::memcpy(bitmap + m_bitmapBytes + h * ss, buffer, static_cast<std::size_t>(n * ss));
    for (unsigned long long k = h / B; k <= (h + n - 1) / B; ++k)
      bitmap[k >> 3] = static_cast<unsigned char>(bitmap[k >> 3] | (1u << (k & 7)));
    m_dirty = true;
    remaining -= n;
    p += n;
    buffer += n * ss;
  }
}

}  // namespace resizer
