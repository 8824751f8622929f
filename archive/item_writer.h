#pragma once

// Writing the items of one point in time as the walk gives them: a new or
// changed item becomes its node start chunk 'f' and its per-file backup
// stream; unchanged ones are only counted. A failure goes to the caller's
// callback, which aborts, retries or skips the item with everything below
// it. The reading and the chunks of an entry with nothing below it (a file,
// a link, a device) may go to a reader thread while
// the walk goes on (the writer reserves their place, CreateGroup); its
// failure then reaches the callback when the walk collects it, in the
// order of the walk, before the walk ends. A skipped item the previous point held gets its previous record back
// (unchanged), a new one is recorded as removed, so the tree never claims
// data that was not written nor drops what still exists. Failures of the
// walk itself (a directory that cannot be listed) take the same way.

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "archive/block_list.h"
#include "archive/callback.h"
#include "archive/slider.h"
#include "archive/traverser.h"
#include "archive/writer.h"
#include "file/file_backup_stream.h"
#include "file/per_file_backup.h"

namespace RaderidaVedavid {
class StorageWriter;
}

namespace Archive {

class CachedFile;
class SizedByteArrayAllocator;

// Option bit: files are stored by blocks, each item through its own
// incremental writer that keeps unchanged blocks of the previous version.
constexpr unsigned int kOptionByBlocks = 0x10;
// Block-mode writers waiting for their final flush before the walk polls
// the oldest ones.
constexpr std::size_t kMaxPendingWriters = 32;
// Files written whose positions have not reached their items yet, before
// the walk waits for the output: the items stay in memory until then.
constexpr std::size_t kMostPlacing = 4096;

// The slider of a backup, which also knows the caller's callback.
class BackupContext : public Slider {
 public:
  BackupContext(i_dir* dir, BackupCallback* callback, const std::atomic<long long>& total);
  // What stopped the read of one entry.
  enum class EntryFailure { kUnreadable, kGone, kOther };
  // By the errno it carries: refused (EACCES, EPERM), gone since it was
  // listed (ENOENT, ENOTDIR, ESTALE), or anything else.
  static EntryFailure KindOf(const Common::Error& error);
  // The warning of an entry skipped for `error`, naming `path` ("changed
  // while it was read", "cannot be read", or plain "was skipped").
  static Common::Error SkippedWarning(const Common::WString& path, const Common::Error& error);

  // The callback's answer (0 without one): 0 abort, 2 skip, other retry.
  int ProcessError(i_dir* dir, const file_identifier* entry, const Common::Error& error);
  void PostProcessItem(i_dir* dir, const std::shared_ptr<Header::Item>& item);
  BackupCallback* GetCallback() const { return m_callback; }

 private:
  BackupCallback* m_callback;
};

// The chunk factory the per-file backup writes through.
class DataWriter : public file_backup_writer {
 public:
  explicit DataWriter(Writer* writer) : m_writer(writer) {}
  std::unique_ptr<file_backup_stream> CreateChunk(char id) override;

 private:
  Writer* m_writer;
};

constexpr bool IsItemForBackup(unsigned int status) {
  return status == Header::kStatusNew || status == Header::kStatusChanged;
}

class BackuperHelper {
 public:
  BackuperHelper(Writer* writer, Header::Traverser& traverser, BackupContext* context,
                 ProgressTextComposer* composer, long long dataOffset, unsigned int options,
                 BackupProgressHelper& counter, const Header::PathList* includes, const Header::PathList* mounts,
                 const Header::PathList* noDescend);
  // Waits for the files still with the readers.
  ~BackuperHelper();
  BackuperHelper(const BackuperHelper&) = delete;
  BackuperHelper& operator=(const BackuperHelper&) = delete;

  // The walk: every node to the end, or false with the error. `canceled`
  // (may be empty) is asked before each node and ends the walk (true), `before` (may be empty) sees
  // each node before it is written.
  using NodeHook = std::function<void(const std::shared_ptr<Header::Traverser::Node>&)>;
  bool ProcessTraverser(const std::function<bool()>& canceled, const NodeHook& before, Common::Error& error);
  bool ProcessItem(Writer& writer, const std::shared_ptr<Header::Traverser::Node>& node, Common::Error& error);
  long long GetUnchangedDataSize() const { return m_unchanged; }
  long long GetBackupedDataSize() const { return m_backuped; }

  // Moves the walk on; a failure of the walk goes to the callback first.
  bool TraverserDoNext(Common::Error& error);

  // Block mode (option 0x10): `cached` (may be null for a first point)
  // reads the block lists of the previous versions; `storage` (may be null)
  // takes new blocks, `allocator` gives its arrays. None is owned.
  void SetBlockSources(CachedFile* cached, RaderidaVedavid::StorageWriter* storage,
                       SizedByteArrayAllocator* allocator);
  // Whether the traverser runs ahead on a thread of its own (the default).
  // It pays where the walk has work of its own for most entries (a first
  // point); an append finds most entries as they were, and handing them
  // from thread to thread costs it more than the overlap gains: even with
  // its unchanged entries passed without stopping the thread, an append of
  // 150,000 unchanged entries took a tenth longer and a tenth more CPU (the
  // thread ahead does the whole walk then, and each node is made on one
  // core and handled on another).
  void SetWalkAhead(bool ahead) { m_walkAhead = ahead; }

 private:
  class AttemptOffset;
  class Readers;
  class WalkAhead;
  struct Handed;
  using PendingWriters = std::list<std::unique_ptr<Writer>>;
  bool ReadPreviousBlocks(const std::shared_ptr<Header::Item>& item, std::list<ChunkData>& chunks,
                          Common::Error& error);
  bool FlushPending(PendingWriters& pending, bool wait, Common::Error& error);

  bool WriteNode(Writer& writer, const std::shared_ptr<Header::Traverser::Node>& node, Common::Error& error,
                 bool& skipped);
  static bool WriteNodeStart(Writer& writer, const OffsetSetter& setter, Common::Error& error);
  // An entry that may go to a reader: one with nothing below it (a file,
  // a link, a device), its own directory object, its data written as a
  // plain stream through the writer's groups. A folder stays with the walk,
  // whose answer to its failure skips what lies below it.
  bool CanHandOver(const std::shared_ptr<Header::Traverser::Node>& node) const;
  // Hands the file over and moves the walk on; false with the error.
  bool HandOver(const std::shared_ptr<Header::Traverser::Node>& node, bool& handed, Common::Error& error);
  // Runs on a reader: the node start and the per-file stream into the group.
  void WriteHanded(Handed& handed);
  // Takes the files the readers are done with, oldest first, up to the first
  // still being read (`all`: waits for every one); a failure goes to the
  // callback as the walk's own would, a cancel after a file drops the rest.
  // False with the error.
  bool CollectHanded(bool all, const std::function<bool()>& canceled, Common::Error& error);
  bool SettleHanded(Handed& handed, Common::Error& error);
  // Lets the readers stop soon and waits for them, nothing reported.
  void AbandonHanded();
  // Drops the files written whose positions reached their items, oldest
  // first (`wait`: all of them, waiting for each).
  void LetGoPlaced(bool wait);
  // `seen`: where the read's record goes, noted by the caller; null: it
  // is noted here. `again`: a read again after a change. `cut`: a change
  // seen mid-read stops the read, as another follows.
  bool WriteNodeData(Writer& writer, const std::shared_ptr<Header::Traverser::Node>& node, Common::Error& error,
                     backup_file_read* seen = nullptr, bool again = false, bool cut = false);
  // A file whose read may mix two of its states is written again on the
  // walk's writer (`last`: the attempt of the read before), until a read
  // meets it still or the reads allowed are spent (counted in `rereads`).
  // False with the error of a read that failed.
  bool Reread(const std::shared_ptr<Header::Traverser::Node>& node, std::shared_ptr<AttemptOffset> last,
              backup_file_read& read, int& rereads, Common::Error& error);
  // The item records the size its stream holds; a file that changed while
  // it was read is warned about by name (on the walk's thread), `rereads`
  // the times it was read again.
  void NoteRead(Header::Item& item, const backup_file_read& read, int rereads);
  Common::Error SkipNodes(const std::shared_ptr<Header::Traverser::Node>& node, const Common::Error& why);
  long long SkipCurrentNode(Common::Error& error);
  void RestoreSkipped(const Header::Traverser::Node& node);
  bool HandleWalkFailure(Common::Error& error);
  // Whether the walk's failure lies at or below the item being skipped
  // now (m_skipping): that item was warned about already.
  bool FailsWithinSkipped() const;
  // The node the walk stands on, and whether it is done: the traverser's,
  // or while it runs ahead on its own thread, the step this thread is on.
  std::shared_ptr<Header::Traverser::Node> CurrentNode() const;
  bool WalkDone() const;
  // The walk is done with the node (empty after).
  void LetGo(std::shared_ptr<Header::Traverser::Node>& node);
  float GetProgress(ri_dir* dir, const std::shared_ptr<Header::Item>& item);

  BackupProgressHelper m_counter;
  Writer* m_writer;
  Header::Traverser& m_traverser;
  BackupContext* m_context;
  ProgressTextComposer* m_composer;
  long long m_dataOffset;
  unsigned int m_options;
  float m_progressBase = 0;
  long long m_unchanged = 0;
  long long m_backuped = 0;
  const Header::PathList* m_includes;
  const Header::PathList* m_mounts;
  const Header::PathList* m_noDescend;
  CachedFile* m_cached = nullptr;
  RaderidaVedavid::StorageWriter* m_storage = nullptr;
  SizedByteArrayAllocator* m_allocator = nullptr;
  // The writer places groups (asked once, with the first file).
  enum class Groups { kUnknown, kYes, kNo } m_groups = Groups::kUnknown;
  std::unique_ptr<Readers> m_readers;
  // The traverser's own thread while ProcessTraverser runs (none when no
  // thread could be had: the walk then steps it itself).
  std::unique_ptr<WalkAhead> m_ahead;
  bool m_walkAhead = true;
  // Handed over and not yet collected, in the order of the walk.
  std::deque<std::shared_ptr<Handed>> m_handed;
  // Collected, written, and held until their positions reach their items.
  std::deque<std::shared_ptr<Handed>> m_placing;
  std::atomic<bool> m_abandon{false};
  // The path of the item whose subtree SkipCurrentNode steps past (empty
  // otherwise).
  Common::WString m_skipping;
};

}  // namespace Archive
