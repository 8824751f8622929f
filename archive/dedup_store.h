#pragma once

// The deduplicating store outside the archive: the interfaces through which
// a backup hands blocks of files stored by blocks to a store instead of
// writing them as 'm' chunks, and through which a restore fetches them back
// by digest. The archive's caller provides the store; nothing here knows
// its protocol.

#include <list>
#include <memory>
#include <vector>

#include "archive/sized_byte_array.h"
#include "backup/crypt/hash.h"
#include "common/error.h"
#include "common/sync.h"
#include "file/file.h"
#include "file/file_error.h"

namespace RaderidaVedavid {

// One stored block.
struct Item {
  Crypto::Hash hash;
  // The block's bytes after trailing zeros are cut; a store may hand them
  // back packed (see flag).
  Archive::SizedByteArray data;
  // Nonzero: `data` is packed, a zlib stream of the block-data kind, which
  // the first reader inflates in place (the writer stores bytes as they
  // are, 0).
  unsigned char flag = 0;
  // The unpacked length.
  long long size = 0;
  // Held while a reader checks the flag and unpacks: readers on several
  // threads share one item.
  Mutex unpackLock;
};

using ItemList = std::list<std::shared_ptr<Item>>;

// Told of the bytes a store sends over its network link.
class NetworkProgress {
 public:
  virtual ~NetworkProgress() = default;
  virtual void AddBytesTransmitted(unsigned long long count) = 0;
};

class StorageWriter {
 public:
  virtual ~StorageWriter() = default;
  // Where the store reports what it sent; null detaches. A store that
  // reports nothing may ignore it.
  virtual void SetNetworkProgress(NetworkProgress* progress) { static_cast<void>(progress); }
  // Success: the store has taken the items.
  [[nodiscard]] virtual Common::Error Put(ItemList& items) = 0;
  // Once, after a point in time was completed.
  [[nodiscard]] virtual Common::Error Finish() = 0;
};

// Fetches items by digest.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // `items` is empty on entry. Success promises one item per hash, in the
  // order of the hashes, each carrying its hash; callers check it.
  [[nodiscard]] virtual Common::Error Fetch(std::vector<Crypto::Hash>& hashes, ItemList& items) = 0;
};

// Checks deduplicated data for the verifier.
class HashChecker {
 public:
  virtual ~HashChecker() = default;
  // Success when the store holds a block with this digest.
  [[nodiscard]] virtual Common::Error Check(const Crypto::Hash& hash) = 0;
  // The verifier's batch form: `present` (emptied first) gets one entry per
  // hash, in their order, true where the store holds the block. By default
  // each hash is checked alone, a not-found answer counting as absent and
  // any other failure returned.
  [[nodiscard]] virtual Common::Error CheckHashes(const std::vector<Crypto::Hash>& hashes,
                                                  std::vector<bool>& present) {
    present.clear();
    for (const Crypto::Hash& hash : hashes) {
      const Common::Error error = Check(hash);
      if (error.Failed() && !error.Contains(File::kNotFound)) return error;
      present.push_back(error.IsSuccess());
    }
    return Common::Error();
  }
};

// Looks items up by digest for a restore that asks for them one at a time.
class StorageReader {
 public:
  virtual ~StorageReader() = default;
  // Appends what the store holds for `hashes` to `items`.
  [[nodiscard]] virtual Common::Error GetItems(std::vector<Crypto::Hash>& hashes, ItemList& items) = 0;
};

// What a backup asks of a store: whether to deduplicate at all, the
// compression level of what it sends, and two words whose meaning is the
// store's (a backup passes 0, and false for a disk image, true for files).
// A store that also deduplicates disk images implements
// DiskBackupDedupFactory (processor/backup/disk_dedup_factory.h).
struct DedupParameters {
  bool enabled = true;
  unsigned int compressionLevel = 2;
  unsigned long long reserved = 0;
  bool fileBackup = false;
};

class RemoteDedupFactory {
 public:
  virtual ~RemoteDedupFactory() = default;
  // The writer a file backup hands its blocks to; none from a store that
  // does not take files by blocks.
  virtual std::unique_ptr<StorageWriter> CreateFileBackupStorageWriter(const DedupParameters& parameters) {
    static_cast<void>(parameters);
    return nullptr;
  }
  // Each may throw a Common::Error.
  virtual std::unique_ptr<HashChecker> CreateHashChecker() = 0;
  virtual std::unique_ptr<Receiver> CreateReceiver() = 0;
  // None from a store that cannot look items up one by one.
  virtual std::unique_ptr<StorageReader> CreateStorageReader() { return nullptr; }
};

}  // namespace RaderidaVedavid

namespace Deduplication {

// Serves the whole data of a file whose archive item keeps only its content
// hash.
class FileRestoreDedupCallback {
 public:
  virtual ~FileRestoreDedupCallback() = default;
  // The data stored under `hash`, or none. May be called from several
  // threads at once.
  virtual std::unique_ptr<ri_file> OpenDataStream(const Crypto::Hash& hash) = 0;
};

}  // namespace Deduplication
