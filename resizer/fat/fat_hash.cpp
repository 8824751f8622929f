// The hash-mode read of the FAT processors and what rests on it: the
// incremental hash, which lets an incremental image skip the clusters of
// files and directories whose metadata digest did not change, and the
// directory-tree traversal, which shows every file to a file filter and
// keeps only the clusters of what the filter keeps.

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "common/endian.h"
#include "common/md5.h"
#include "common/text.h"
#include "common/text_table.h"
#include "fdisk/ver2c/snapshot_volume.h"
#include "file/backup_file_filter.h"
#include "file/file_error.h"
#include "resizer/errors.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/text_helpers.h"

namespace resizer {

namespace fat_hash_cpp { namespace {

constexpr unsigned int kDigestBytes = 16;

// One file as the traversal shows it to the filter.
class FileInfo : public BackupFileInfo {
 public:
  FileInfo(unsigned int partition, const unsigned short* parentPath, const FATDirectoryEntry* entry,
           unsigned int longNames, unsigned long long position, unsigned long long sizeOnDisk)
      : m_partition(partition), m_entry(entry), m_position(position), m_sizeOnDisk(sizeOnDisk) {
    if (parentPath != nullptr)
      for (const unsigned short* p = parentPath; *p != 0; ++p) m_path.push_back(*p);
    m_path.push_back('/');
    m_nameOffset = m_path.size();
    // The long-name pieces, the one next to the short entry first.
    bool ended = false;
    for (unsigned int k = 1; k <= longNames && !ended; ++k) {
      for (unsigned int u = 0; u < kLFNUnitsPerEntry; ++u) {
        const unsigned short unit = GetLFNUnit(*(entry - k), u);
        if (unit == 0) {
          ended = true;
          break;
        }
        m_path.push_back(unit);
      }
    }
    Common::WString shortName;
    const bool converted = ShortNameOemText(*entry, shortName);
    if (longNames == 0 || m_path.size() == m_nameOffset) {
      if (converted) m_path += shortName;
    } else if (converted) {
      m_short = shortName;
    }
  }

  // Milliseconds since 1970 of a DOS date and time, read in the local time
  // zone; 0 for a date and time of 0.
  static long long ConvertTime(unsigned short date, unsigned short time, unsigned char hundredths) {
    if (date == 0 && time == 0) return 0;
    std::tm t{};
    t.tm_sec = (time & 0x1F) * 2;
    t.tm_min = (time >> 5) & 0x3F;
    t.tm_hour = (time >> 11) & 0x1F;
    t.tm_mday = date & 0x1F;
    t.tm_mon = ((date >> 5) & 0x0F) - 1;
    t.tm_year = (date >> 9) + 80;
    t.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&t);
    return static_cast<long long>(seconds) * 1000 + static_cast<long long>(hundredths) * 10;
  }

  void Next() override {
    SetErrorIfNone(Common::Error(COMMON_LOCATION, ::File::kUnsupported, TEXT_FILE_UNSUPPORTED));
  }
  file_identifier* GetIdentifier() override { return nullptr; }
  const unsigned short* FileName() override { return m_path.c_str() + m_nameOffset; }
  const unsigned short* ShortName() override { return m_short.empty() ? nullptr : m_short.c_str(); }
  long long Size() override { return m_entry->Size(); }
  long long SizeOnDisk() override { return static_cast<long long>(m_sizeOnDisk); }
  file_type FileType() override { return m_entry->IsDirectory() ? FILE_TYPE_DIRECTORY : FILE_TYPE_REGULAR; }
  long long ModificationTime() override {
    return ConvertTime(Common::LoadLE16(m_entry->modificationDate), Common::LoadLE16(m_entry->modificationTime), 0);
  }
  long long CreationTime() override {
    return ConvertTime(Common::LoadLE16(m_entry->creationDate), Common::LoadLE16(m_entry->creationTime),
                       m_entry->creationHundredths);
  }
  long long AccessTime() override { return ConvertTime(Common::LoadLE16(m_entry->accessDate), 0, 0); }
  unsigned int DOSAttributes() override { return m_entry->attributes; }
  bool IsHidden() override { return (m_entry->attributes & FATDirectoryEntry::kHidden) != 0; }
  unsigned long long InodeId() override { return m_position; }
  unsigned int PartitionID() override { return m_partition; }
  const unsigned short* Path() override { return m_path.c_str(); }

 private:
  unsigned int m_partition;
  const FATDirectoryEntry* m_entry;
  unsigned long long m_position;
  unsigned long long m_sizeOnDisk;
  std::size_t m_nameOffset = 0;
  Common::WString m_path;
  Common::WString m_short;
};

} }  // namespace fat_hash_cpp

long long FATProcessor::ConvertTime(unsigned short date, unsigned short time, unsigned char hundredths) {
  return fat_hash_cpp::FileInfo::ConvertTime(date, time, hundredths);
}

// --- Hash items ---

void FATProcessor::AddFileHashItem(unsigned int firstBlock, MD5Context& md5) {
  if (hashCount % HashListItem::kItems == 0) {
    HashListItem* node = nullptr;
    try {
      node = new HashListItem;
    } catch (const std::bad_alloc&) {
      throw NotEnoughMemory(COMMON_LOCATION);
    }
    node->next = hashList;
    hashList = node;
  }
  unsigned char* item = hashList->items[hashCount % HashListItem::kItems];
  Common::StoreLE32(item, firstBlock);
  md5.Final(item + 4);
  ++hashCount;
}

void FATProcessor::DoGetIncrementalHash() {
  if (hashParsed) return;
  // Open files are known only to a live snapshot; a plain disk has none.
  openFiles.clear();
  if (dynamic_cast<Fdisk::SnapshotVolume*>(disk) != nullptr) {
    unsigned int count = 0;
    std::unique_ptr<unsigned long long[]> ids(GetOpenFiles(count));
    if (ids) openFiles.assign(ids.get(), ids.get() + count);
    std::sort(openFiles.begin(), openFiles.end());
  }
  struct Forget {
    std::vector<unsigned long long>& list;
    ~Forget() {
      list.clear();
      list.shrink_to_fit();
    }
  } forget{openFiles};
  readMode = kModeHash;
  DoReadControlStructures(true);
  hashParsed = true;
}

void FATProcessor::GetIncrementalHash(Bitmap& hashed, AlignedBuffer& digests, Bitmap& unchanged) {
  DoGetIncrementalHash();
  // What the previous image kept comes from an archive: one digest per set
  // bit, or the image is damaged.
  const std::unique_ptr<FastBitmap<Bitmap>> previous = IndexRanks(hashed);
  // The digests reach the file system without their image's index: nothing more to name.
  if (previous->Total() > digests.Size() / fat_hash_cpp::kDigestBytes)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "previous image's digests", kDamageSingle, kDamageNoOffset,
                              "%llu clusters hashed, %llu digests stored",
                              static_cast<unsigned long long>(previous->Total()),
                              static_cast<unsigned long long>(digests.Size() / fat_hash_cpp::kDigestBytes));
  unchanged.Init(blockCount, 0);
  auto keptByFilter = [&](unsigned int block) {
    if (!filterActive || block >= blockCount || !usedClusters.Get(block)) return !filterActive;
    const unsigned int rank = RankOf(block);
    return rank < filterResult.Count() && filterResult.Get(rank);
  };
  unsigned int largest = 0;
  for (HashIterator it(hashList, hashCount); it != HashIterator(); ++it) {
    const unsigned char* item = *it;
    const unsigned int key = Common::LoadLE32(item);
    largest = std::max(largest, key + 1);
    if (key >= hashed.Count() || !hashed.Get(key)) continue;
    if (std::memcmp(digests.Data() + fat_hash_cpp::kDigestBytes * previous->CountBefore(key), item + 4, fat_hash_cpp::kDigestBytes) != 0) continue;
    if (!keptByFilter(key) || key >= blockCount || !usedClusters.Get(key)) continue;
    unsigned int rank = RankOf(key);
    for (unsigned long long steps = 0; steps <= usedCount; ++steps) {
      unchanged.Set(BlockOfRank(rank), true);
      const unsigned long long v = compactFat.Get(rank);
      if (v == kEndOfChain) break;
      if (v < kFirstRank) ThrowInternal(COMMON_LOCATION, "Internal error: invalid chain in the hashed file");
      rank = static_cast<unsigned int>(v - kFirstRank);
    }
  }

  Bitmap next;
  next.Init(hashCount != 0 ? largest : 0, 0);
  for (HashIterator it(hashList, hashCount); it != HashIterator(); ++it) {
    const unsigned int key = Common::LoadLE32(*it);
    if (keptByFilter(key)) next.Set(key, true);
  }
  const std::unique_ptr<FastBitmap<Bitmap>> ranks = IndexRanks(next);
  digests.Release();
  if (hashCount != 0) {
    digests.Allocate(static_cast<std::size_t>(fat_hash_cpp::kDigestBytes * hashCount), 8);
    for (HashIterator it(hashList, hashCount); it != HashIterator(); ++it) {
      const unsigned int key = Common::LoadLE32(*it);
      if (next.Get(key)) std::memcpy(digests.Data() + fat_hash_cpp::kDigestBytes * ranks->CountBefore(key), *it + 4, fat_hash_cpp::kDigestBytes);
    }
  }
  hashed = next;
}

// --- Traversal ---

unsigned int FATProcessor::AskFilter(FATDirectoryEntry* entries, unsigned int index, unsigned int longNames,
                                     unsigned long long position, const DirQueueItem* item, bool isRoot,
                                     Common::WString& path) {
  const FATDirectoryEntry& e = entries[index];
  unsigned long long clusters = 0;
  if (e.IsDirectory()) {
    const unsigned int block = ConvertCluster(e);
    if (block >= blockCount || !usedClusters.Get(block))
      ThrowDamage<CorruptFAT>(COMMON_LOCATION, "cluster", block + 2ull, kDamageNoOffset,
                              "a directory's first cluster beyond the volume or free");
    unsigned int rank = RankOf(block);
    const unsigned long long limit = MaxChainClusters();
    for (;;) {
      if (++clusters > limit)
        ThrowDamage<CorruptFAT>(COMMON_LOCATION, "cluster", block + 2ull, kDamageNoOffset,
                                "a directory's chain longer than %llu clusters", limit);
      const unsigned long long v = compactFat.Get(rank);
      if (v == kEndOfChain) break;
      if (v < kFirstRank)
        ThrowDamage<CorruptFAT>(COMMON_LOCATION, "cluster", block + 2ull, kDamageNoOffset,
                                "a directory's chain leads to a free or bad cluster");
      rank = static_cast<unsigned int>(v - kFirstRank);
    }
  } else {
    clusters = (static_cast<unsigned long long>(e.Size()) + ClusterBytes() - 1) / ClusterBytes();
  }
  const unsigned short* parent = item != nullptr && !item->path.empty() ? item->path.data() : nullptr;
  fat_hash_cpp::FileInfo info(partitionId, parent, &e, longNames, position, clusters * ClusterBytes());
  path = info.Path();
  char name[13];
  ShortNameText(e, name);
  unsigned int verdict = BackupFileFilter::kExclude;
  if ((excludePagefiles && !e.IsDirectory() && IsPageFile(name, isRoot)) ||
      (excludedEntryPos != 0 && position == excludedEntryPos)) {
    verdict = BackupFileFilter::kExclude;
  } else if (item != nullptr && item->wholeSubtree) {
    verdict = BackupFileFilter::kIncludeAll;
  } else {
    verdict = fileFilter->Filter(&info);
    if (verdict > BackupFileFilter::kExcludeButDescend) throw Canceled(COMMON_LOCATION);
  }
  if (verdict <= BackupFileFilter::kIncludeAll && item != nullptr) {
    // The directory that holds a kept entry and those above it stay.
    for (unsigned int c : item->clusters) {
      if (c >= blockCount || !usedClusters.Get(c)) break;
      const unsigned int rank = RankOf(c);
      if (filterResult.Get(rank)) break;
      MarkInFilterBitmap(rank);
    }
  }
  return verdict;
}

void FATProcessor::TraverseDirectoryTree(BackupFileFilter* filter, unsigned int partition, bool useOpenFiles) {
  fileFilter = filter;
  partitionId = partition;
  struct Forget {
    BackupFileFilter*& filter;
    ~Forget() { filter = nullptr; }
  } forget{fileFilter};
  if (useOpenFiles) {
    DoGetIncrementalHash();
  } else {
    readMode = kModeHash;
    DoReadControlStructures(true);
    hashParsed = true;
  }
  fileFilter = nullptr;
  filterActive = true;
  if (filterResult.Count() != usedCount) filterResult.Init(usedCount, 0);
  for (unsigned int rank = 0; rank < usedCount; ++rank) {
    if (filterResult.Get(rank)) continue;
    compactFat.Set(rank, kBrokenLink);
    if (rank < metaClusters.Count()) metaClusters.Set(rank, false);
  }
  // Only the first cluster of each kept chain stays marked.
  for (unsigned int rank = 0; rank < usedCount; ++rank) {
    if (!filterResult.Get(rank)) continue;
    unsigned int r = rank;
    for (unsigned long long steps = 0; steps < usedCount; ++steps) {
      const unsigned long long v = compactFat.Get(r);
      if (v < kFirstRank || v - kFirstRank >= usedCount || !filterResult.Get(v - kFirstRank)) break;
      r = static_cast<unsigned int>(v - kFirstRank);
      filterResult.Set(r, false);
    }
  }
}

}  // namespace resizer
