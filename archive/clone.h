#pragma once

// Cloning: chosen points in time of an opened file archive copied into a
// new archive, numbered again from 0, the first of them made full so that
// the new archive stands on its own. Every chunk that is copied is read
// back to its content (decrypted) and written again through the new
// point's asynchronous writer, with the new archive's compression and
// encryption. An unchanged item whose data an earlier cloned point already
// holds is referenced there, matched by the source data it came from;
// otherwise its data is copied into the point that needs it. Block-data
// chunks that several points share are copied once; the shift map says
// where each went.
//
// The operation runs on its caller's thread (Execute); Cancel may come from
// any thread. A point that fails goes to the callback: retry puts the
// target back to where the point began (a target that cannot be put back
// stops instead), skip ends with the point's error, stop ends with
// 0x17000B. Points completed before a failure stay in the target.

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "archive/backuper.h"
#include "archive/block_list.h"
#include "archive/callback.h"
#include "archive/compressor.h"
#include "archive/depository.h"
#include "archive/reader.h"
#include "archive/read_cache.h"
#include "archive/shift_map.h"
#include "archive/slider.h"
#include "backup/crypt/genkey.h"
#include "backup/crypt/hash.h"
#include "backup/crypt/hashing_writer.h"
#include "common/byte_array_allocator.h"
#include "common/error.h"
#include "file/file.h"

namespace RaderidaVedavid {
class StorageWriter;
}

namespace Archive {

class HashToDataProcessor;
class Writer;
class FileWriter;

namespace Header {
class Item;
class Manager;
}  // namespace Header

// Archive codes of the clone.
constexpr unsigned int kNoPitsChosen = 0x17000A;
constexpr unsigned int kCloneAborted = 0x17000B;
constexpr unsigned int kCloneFailed = 0x17000C;
constexpr unsigned int kCloneSizeLimit = 0x170017;

// Items of at least this many bytes go to a dedup receiver.
constexpr long long kDedupThreshold = 4096;
// The CD/DVD recorder kind a "GTRI" answer names: flushed once, at the end.
constexpr unsigned int kRecorderKindOptical = 134;

// The smallest multiple of `unit` (not 0) that is not less than `value`.
template <class T>
constexpr T AlignUp(T value, T unit) {
  return unit * (value / unit + (value % unit != 0 ? 1 : 0));
}

// Where an item's deduplicated data goes: the receiver takes the data from
// `source` (positioned at its start, still the caller's) and stores it under
// the hashes; for an NT backup stream it may write into `chunk`, an open
// kind-2 chunk of the new archive (null for plain data).
class ItemDedupReceiver {
 public:
  virtual ~ItemDedupReceiver() = default;
  [[nodiscard]] virtual Common::Error ReceiveItem(bool ntStream, ri_file* source, const Crypto::Hash& fullHash,
                                                  const Crypto::Hash& quickHash, FileWriter* chunk) = 0;
};

// The hashing state of the deduplicating copy: data goes through the
// hashing writer, whose blocks go back to a buffer usurer unstored.
struct Caches {
  Caches();
  ~Caches();
  std::unique_ptr<Deduplication::HashingWriter> writer;
  Crypto::Hash fullHash;
  Crypto::Hash quickHash;
};

// One chunk of the content `content` copied into `chunk` buffer by buffer;
// a cancel of `activity` ends it after the buffer written (0x4000F).
[[nodiscard]] Common::Error RelocateChunkData(FileWriter* chunk, ri_file* content, const Activity& activity);
// False: at least one byte is there and the position is unchanged; true
// with an empty error: the file is empty; true with an error: it could not
// be told.
bool IsRIFileEmpty(ri_file& file, Common::Error& error);

// The hash chunk 'k': u8 type, u16 length (little-endian), the bytes.
[[nodiscard]] Common::Error WriteFullHashChunk(Writer& writer, const Crypto::Hash& hash);
[[nodiscard]] Common::Error FinalizeHashes(Writer& writer, Caches& caches);
[[nodiscard]] Common::Error DedupChunkData(Writer& writer, std::unique_ptr<ri_file> source,
                                           ItemDedupReceiver* receiver, Caches& caches, long long& total);
[[nodiscard]] Common::Error DedupChunkWinnt(Writer& writer, std::unique_ptr<ri_file> source,
                                            ItemDedupReceiver* receiver, const Activity& activity, Caches& caches,
                                            long long& total);

// A chosen point in time: the source's, its data range [offset of the point,
// offset of its header), its item tree, and the clone once it is made.
struct ResolvedPit {
  PitImpl* pit = nullptr;
  std::pair<ComplexOffset, ComplexOffset> range;
  std::shared_ptr<Header::Item> tree;
  std::shared_ptr<PitImpl> newPit;
};
using DataRange = std::pair<ComplexOffset, ComplexOffset>;

void GetDataRange(const PitImpl& pit, DataRange& range);
inline bool Inside(const ComplexOffset& offset, const DataRange& range) {
  return range.first <= offset && offset < range.second;
}

// Reports progress and nothing else; its OnError answers 0, so any failure
// of a point ends the clone.
class DefaultBackupCallback final : public BackupCallback {
 public:
  void SetFileName(const Common::WString&) override {}
  void SetProgress(unsigned int, unsigned long long, unsigned long long) override {}
};
std::unique_ptr<BackupCallback> CreateDefaultBackupCallback();

class CloneOp : public ActivityImpl<Slider> {
 public:
  CloneOp(Depository& depository, ri_file& source, o_file& target, CompressionLevel level,
          const std::vector<unsigned char>* sourceKey, const Crypto::EncryptionParameters& encryption,
          const std::vector<unsigned int>& pits, BackupCallback* callback, ItemDedupReceiver* receiver,
          bool restampTime, HashToDataProcessor* hashProcessor, long long sizeLimit, bool byBlocks,
          RaderidaVedavid::StorageWriter* storage);
  ~CloneOp() override;

  [[nodiscard]] Common::Error Execute() override;
  bool CanFlushEachPit();

 private:
  struct PitRun;

  Common::Error ProcessResolvedPit(unsigned int index, ResolvedPit& resolved, long long& progress,
                                   std::vector<ResolvedPit>& all, Caches* caches, ShiftMap& shiftMap,
                                   std::list<PitImpl*>& cloned);
  Common::Error RunPit(PitRun& run);
  Common::Error ProcessItem(PitRun& run, const std::shared_ptr<Header::Item>& item, bool& skipSubitems);
  Common::Error RelocateItemData(const std::shared_ptr<Header::Item>& item, Reader& reader, Writer& writer,
                                 const OffsetSetter& setter, long long& progress, Caches* caches,
                                 unsigned long long& backed, long long dataStart);
  Common::Error RelocateBlockItemData(const std::shared_ptr<Header::Item>& item, Reader& reader, Writer& writer,
                                      const OffsetSetter& setter, long long& progress, Caches* caches,
                                      unsigned long long& backed, long long dataStart, ResolvedPit& resolved,
                                      std::vector<ResolvedPit>& all, ShiftMap& shiftMap, Writer& placing);
  Common::Error RelocateBlockDataChunk(const std::shared_ptr<Header::Item>& item, Reader& reader, Writer& writer,
                                       long long dataStart, long long old, BlockInfo& block, ShiftMap& shiftMap);
  Common::Error WriteBlockDataChunkByHash(const std::shared_ptr<Header::Item>& item, long long offset,
                                          Writer& writer, BlockInfo& block);
  Common::Error RelocateBlockDataChunkWithDedup(ri_file& chunk, BlockInfo& block);
  void FinishItemProgress(const Header::Item& item, Writer& writer, long long& progress,
                          unsigned long long& backed);
  // Before a retry: the target back at `start`, nothing after it.
  Common::Error PutTargetBack(long long start);

  Depository& m_depository;
  ri_file& m_source;
  std::unique_ptr<CachedFile> m_cache;
  o_file& m_target;
  CompressionLevel m_level;
  const std::vector<unsigned char>* m_sourceKey;
  Crypto::EncryptionParameters m_encryption;
  bool m_encrypt;
  std::vector<unsigned char> m_keyBlob;
  std::vector<unsigned char> m_keyInformation;
  std::vector<unsigned int> m_pitIds;
  BackupCallback* m_callback;
  std::unique_ptr<BackupCallback> m_ownCallback;
  std::list<PitImpl*> m_allPits;
  std::list<PitImpl*> m_chosenPits;
  std::list<PitImpl*> m_otherPits;
  long long m_writtenSize = 0;
  ItemDedupReceiver* m_receiver;
  bool m_restampTime;
  HashToDataProcessor* m_hashProcessor;
  Decompressor m_decompressor;
  long long m_sizeLimit;
  bool m_byBlocks;
  RaderidaVedavid::StorageWriter* m_storage;
  std::unique_ptr<SizedByteArrayAllocator> m_allocator;
  std::atomic<long long> m_total{0};
  // Source data offset of an item copied into an earlier cloned point →
  // that copy, for unchanged items of later points.
  std::map<ComplexOffset, std::shared_ptr<Header::Item>> m_copiedData;
};

// The operation over an opened archive; `error` is set to the empty error.
std::unique_ptr<Activity> CreateCloneOperation(Depository& depository, ri_file& source, o_file& target,
                                               CompressionLevel level, const std::vector<unsigned char>* sourceKey,
                                               const Crypto::EncryptionParameters& encryption,
                                               const std::vector<unsigned int>& pits, Common::Error& error,
                                               BackupCallback* callback, ItemDedupReceiver* receiver,
                                               bool restampTime, HashToDataProcessor* hashProcessor,
                                               long long sizeLimit, bool byBlocks,
                                               RaderidaVedavid::StorageWriter* storage);

}  // namespace Archive
