#pragma once

// The backup engine: one point in time of a source tree written into an
// archive file. Execute frames the point (ids, padding), walks the source
// against the previous point's items, writes each new or changed item, and
// closes the point with its header region and tail. Hard links are stored
// once per group: the key is the inode number qualified by the device the
// entry's directory answers to "GSYP", so equal inode numbers of two file
// systems never join. On every failure the target is cut back to where the
// point began, so the archive still ends with its last complete point.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/callback.h"
#include "archive/compressor.h"
#include "archive/header_manager.h"
#include "archive/item_writer.h"
#include "archive/read_cache.h"
#include "archive/traverser.h"
#include "common/byte_array_allocator.h"
#include "common/sync.h"
#include "file/file.h"

namespace RaderidaVedavid {
class StorageWriter;
}

namespace Archive {

class Operation {
 public:
  virtual ~Operation();
  [[nodiscard]] virtual Common::Error Execute() = 0;
  virtual void Cancel() = 0;
};

class Activity : public Operation {
 public:
  void Cancel() override { m_canceled.store(true); }
  bool IsCanceled() const { return m_canceled.load(); }

 private:
  std::atomic<bool> m_canceled{false};
};

// Cancel comes from another thread while Execute installs or replaces the
// context, so both take the lock; the old context is destroyed under it, never
// while Cancel still reaches into it. GetContext is for the executing thread,
// the only one that changes the pointer.
template <class Context>
class ActivityImpl : public Activity {
 public:
  void Cancel() override {
    {
      std::lock_guard<std::mutex> hold(m_contextLock);
      if (Context* context = m_context.get()) context->Cancel();
    }
    Activity::Cancel();
  }

 protected:
  void SetContext(std::unique_ptr<Context> context) {
    std::lock_guard<std::mutex> hold(m_contextLock);
    m_context = std::move(context);
  }
  Context* GetContext() const { return m_context.get(); }

 private:
  std::mutex m_contextLock;
  std::unique_ptr<Context> m_context;
};

struct InodeKey {
  InodeKey(long long inodeNumber, int) : inode(inodeNumber) {}
  InodeKey(long long inodeNumber, std::string device) : inode(inodeNumber), qualifier(std::move(device)) {}
  long long inode;
  std::string qualifier;
  bool operator<(const InodeKey& other) const {
    if (inode != other.inode) return inode < other.inode;
    return qualifier < other.qualifier;
  }
};

class Backuper : public ActivityImpl<BackupContext> {
 public:
  static constexpr unsigned int kOptionByBlocks = Archive::kOptionByBlocks;

  // An engine with no reader of earlier points: a full point, or one whose
  // changed files are stored whole even by blocks.
  Backuper(o_file* target, ri_dir* source, std::unique_ptr<Header::Manager> manager, long long pitStart,
           CompressionLevel level, unsigned int options, BackupCallback* callback,
           const std::vector<unsigned char>* key, RaderidaVedavid::StorageWriter* storage, bool stampTime,
           const Header::PathList* includes, const Header::PathList* mounts, const Header::PathList* noDescend,
           const Header::PathSet* forcedChange, std::unique_ptr<Mutex> lock);
  // For an append by blocks: `cached` reads the block lists of earlier
  // points (over `readerFile`, the decrypting reader of an encrypted
  // archive, kept as long as the engine). `lock`, when given, is the one
  // the cached reader was made with; the writer shares it.
  Backuper(o_file* target, ri_dir* source, std::unique_ptr<Header::Manager> manager, long long pitStart,
           CompressionLevel level, unsigned int options, std::unique_ptr<ri_file> readerFile,
           std::unique_ptr<CachedFile> cached, BackupCallback* callback, const std::vector<unsigned char>* key,
           RaderidaVedavid::StorageWriter* storage, bool stampTime, const Header::PathList* includes,
           const Header::PathList* mounts, const Header::PathList* noDescend, const Header::PathSet* forcedChange,
           std::unique_ptr<Mutex> lock);
  ~Backuper() override;

  [[nodiscard]] Common::Error Execute() override;
  bool ProcessItems(Writer* writer, Common::Error& error);
  Header::Manager& GetManager() { return *m_manager; }
  // Whether the walk runs ahead on a thread of its own, or on the
  // engine's thread between the entries it hands on: the point is the same
  // either way. By default it runs ahead for a first point only, where it
  // pays (BackuperHelper::SetWalkAhead).
  void SetWalkAhead(bool ahead) { m_walkAhead = ahead; }
  // Whether the folders are listed ahead of the walk on a thread of their
  // own (Header::Traverser::ListAhead); the point is the same either way.
  // By default an append lists ahead and a first point, whose walk runs
  // ahead already, does not: an unchanged append of 153,695 entries took
  // 0.72 of the time with it (1.86 s against 2.57 s, `tar -g` 1.09 s; 8
  // cores, medians of 7), for a tenth more CPU and 19 MiB more at its peak.
  void SetListAhead(bool ahead) { m_listAhead = ahead; }
  // The source's listing, started while the tree this point builds on was
  // read; the walk takes it where it lists ahead, else it is let go.
  void SetEarlyListing(Header::EarlyListing&& early) { m_earlyListing = std::move(early); }

 private:
  Common::Error Run(std::unique_ptr<Writer>& writer, std::unique_ptr<o_file>& wrapper);
  void ProcessHardLink(const std::shared_ptr<Header::Traverser::Node>& node);
  Common::Error CutBack(const Common::Error& error);

  o_file* m_target;
  ri_dir* m_source;
  std::unique_ptr<Header::Manager> m_manager;
  long long m_pitStart;
  long long m_cutPosition;
  CompressionLevel m_level;
  unsigned int m_options;
  BackupCallback* m_callback;
  std::vector<unsigned char> m_key;
  bool m_encrypted;
  RaderidaVedavid::StorageWriter* m_storage;
  bool m_stampTime;
  const Header::PathList* m_includes;
  const Header::PathList* m_mounts;
  const Header::PathList* m_noDescend;
  const Header::PathSet* m_forcedChange;
  std::unique_ptr<Mutex> m_lock;
  std::unique_ptr<SizedByteArrayAllocator> m_allocator;
  std::unique_ptr<ri_file> m_readerFile;
  std::unique_ptr<CachedFile> m_cached;
  std::map<InodeKey, std::shared_ptr<Header::Item>> m_hardLinks;
  unsigned int m_lastInodeId = 0;
  std::optional<bool> m_walkAhead;
  std::optional<bool> m_listAhead;
  Header::EarlyListing m_earlyListing;
};

}  // namespace Archive
