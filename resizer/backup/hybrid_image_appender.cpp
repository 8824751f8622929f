#include "resizer/backup/hybrid_image_appender.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "resizer/errors.h"

namespace resizer {

// --- the earlier hybrid partition ---

HybridChunkMapAndHash::HybridChunkMapAndHash(ri_file* file, const PartitionPositions& positions)
    : HybridChunkMap(file, positions.map) {
  LoadHashes(file, positions, Count());
}

void HybridChunkMapAndHash::ExportHashTable(HybridImageBuilder& builder) {
  const unsigned long long n = Count();
  m_keys.resize(n);
  m_hashItems.resize(n);
  for (unsigned long long i = 0; i < n; ++i) {
    const ExChunkMapItem& item = Item(i);
    HybridImageBuilder::HashItem entry{};
    std::memcpy(entry.digest, m_digests.data() + 16 * i, 16);
    entry.stored.offset = item.offset;
    entry.stored.size = item.size;
    bool inserted = false;
    HybridImageBuilder::HashItem* held = builder.InsertHash(entry, inserted);
    // No worker runs yet: the committing thread alone writes the set here.
    if (!inserted && held->stored.offset < item.offset) held->stored = entry.stored;
    m_keys[i] = item.key;
    m_hashItems[i] = held;
  }
  // Only the two tables (and the incremental hashes) are needed from here.
  std::vector<ExChunkMapItem>().swap(m_items);
  std::vector<unsigned char>().swap(m_digests);
}

unsigned long long HybridChunkMapAndHash::GetMaxChunkCount() const {
  ThrowInternal(COMMON_LOCATION, "Internal error: HybridChunkMapAndHash::GetMaxChunkCount is dummy");
}

ChunkMapItem* HybridChunkMapAndHash::GetChunkMap() const {
  ThrowInternal(COMMON_LOCATION, "Internal error: HybridChunkMapAndHash::GetChunkMap is dummy");
}

unsigned char* HybridChunkMapAndHash::GetChunkHash() const {
  ThrowInternal(COMMON_LOCATION, "Internal error: HybridChunkMapAndHash::GetChunkHash is dummy");
}

const unsigned char* HybridChunkMapAndHash::GetRawChunkHash(unsigned long long&) const {
  ThrowInternal(COMMON_LOCATION, "Internal error: HybridChunkMapAndHash::GetRawChunkHash is dummy");
}

void HybridChunkMapAndHash::SelectCompatibleCompression(compression_algorithm& algorithm) const {
  resizer::SelectCompatibleCompression(Compression(), algorithm);
}

HybridImageBuilder::HashItem* HybridChunkMapAndHash::FindHashByKey(unsigned long long key) const {
  const auto found = std::lower_bound(m_keys.begin(), m_keys.end(), key);
  if (found == m_keys.end() || *found != key) return nullptr;
  return m_hashItems[static_cast<std::size_t>(found - m_keys.begin())];
}

// --- the appender ---

HybridImageAppender::HybridImageAppender(rio_file* file, bool& owned)
    : BackupImageBuilderImp(file, owned), BackupImageAppender(file, owned), HybridImageBuilder(file, owned) {}

HybridImageAppender::~HybridImageAppender() = default;

BackupImageAppender::ChunkMapAndHash* HybridImageAppender::CreateChunkMapAndHash(ri_file* file,
                                                                               const PartitionPositions& positions,
                                                                               unsigned long long sectors) {
  if (!hybrid) return BackupImageAppender::CreateChunkMapAndHash(file, positions, sectors);
  auto made = std::make_unique<HybridChunkMapAndHash>(file, positions);
  made->ExportHashTable(*this);
  return made.release();
}

void HybridImageAppender::MarkDeduplicationPoint() {
  ImageItem* const stop = PointInTime();
  ImageItem* chosen = nullptr;
  for (ImageItem* item = GetFirst(); item != nullptr && item != stop; item = item->next) {
    if (item->type != kItemPointInTime) continue;
    chosen = item;
    if (Params().backup_type == kBasedOnFirst) break;
  }
  if (chosen == nullptr) return;
  for (ImageItem* item = chosen->next; item != nullptr && item != stop && item->type != kItemPointInTime;
       item = item->next) {
    // A partition written with backup_type 0 keeps no digests: it cannot
    // lend them, and is passed over rather than taken for damage.
    if (item->type != kItemPartition || item->additions || item->partition.positions.chunkHash.size == 0) continue;
    item->additions = std::make_unique<ImageItemAdditions>();
  }
}

Common::Error HybridImageAppender::CommitBackup(bool volatile* cancel, OperationCallback operation,
                                                ResizerCallback* callback) {
  {
    NewHandler handler;
    try {
      // The archive's own mode holds: `hybrid` is what its list says.
      if (hybrid && Params().backup_type != kFull) MarkDeduplicationPoint();
    } catch (const std::bad_alloc&) {
      return NotEnoughMemory(COMMON_LOCATION);
    }
  }
  return BackupImageAppender::CommitBackup(cancel, operation, callback);
}

}  // namespace resizer
