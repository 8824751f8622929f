#include "archive/item_writer.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <new>
#include <vector>

#include "archive/block_reader.h"
#include "archive/errors.h"
#include "archive/incremental_writer.h"
#include "archive/layout.h"
#include "archive/offset_setter.h"
#include "archive/read_cache.h"
#include "archive/reader.h"
#include "archive/utility.h"
#include "common/pipeline/ahead_queue.h"
#include "common/pipeline/job_queue.h"
#include "common/pipeline/waking_queue.h"
#include "common/sync.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/backup/backup_file.h"
#include "file/file_error.h"

namespace Archive {

using Header::Item;
using Header::Traverser;

BackupContext::BackupContext(i_dir* dir, BackupCallback* callback, const std::atomic<long long>& total)
    : Slider(dir, callback, total), m_callback(callback) {}

namespace item_writer_cpp { namespace {

// The errno the failure carries, 0 for none.
int PosixErrno(const Common::Error& error) {
  for (Common::Error at = error; at.Failed(); at = at.GetSuberror())
    if (at.GetCode() == Common::kPosixErrorCode) return static_cast<int>(at.GetNumber("errno"));
  return 0;
}

// A file that changed while it was read and still stands at its name is
// read again, at most this often, for one state of it whole; one that
// never holds still (a log written all the time) is stored as last read.
constexpr int kMostRereads = 2;

// The bytes read may mix two states of the file, and a read by its name
// again reads the same file; or the read stopped at a change, for this.
bool ReadAgain(const backup_file_read& read) {
  return read.read && (read.cutShort || (!read.Steady() && !read.leftItsName));
}

// A read that another may follow (`rereads` made before it) stops where it
// sees the file changed.
bool MayCut(int rereads) { return rereads < kMostRereads; }

// How close after its last change a read of a file whose file system
// keeps whole seconds (ext's 128-byte inodes; FAT's two seconds) may come
// and still see a later change carry the same stamp.
constexpr long long kWholeSecondStampMargin = 2000;

// The status change time a record keeps for a file read too soon after
// its last change: one no status reads, so that the next append reads the
// file again rather than take a later change under the same stamp for none.
constexpr long long kUnsureChangeTime = -1;

bool ReadTooSoonAfterItsChange(long long changed, const backup_file_read& read) {
  return read.statusTakenAt != 0 && read.changeInWholeSeconds &&
         changed > read.statusTakenAt - kWholeSecondStampMargin;
}

} }  // namespace item_writer_cpp

BackupContext::EntryFailure BackupContext::KindOf(const Common::Error& error) {
  switch (item_writer_cpp::PosixErrno(error)) {
    case EACCES:
    case EPERM:
      return EntryFailure::kUnreadable;
    case ENOENT:
    case ENOTDIR:
    case ESTALE:
    // A link now stands where the walk found something else: the entry
    // it listed is gone from its name, and the link is not followed.
    case ELOOP:
      return EntryFailure::kGone;
    default:
      return EntryFailure::kOther;
  }
}

Common::Error BackupContext::SkippedWarning(const Common::WString& path, const Common::Error& error) {
  Common::Error warning;
  switch (KindOf(error)) {
    case EntryFailure::kGone:
      warning = MakeErrorWithMessageAndPath(COMMON_LOCATION, kItemSkipped, TEXT_ARCHIVE_ITEM_CHANGED_WHILE_READ, path);
      break;
    case EntryFailure::kUnreadable:
      warning = MakeErrorWithMessageAndPath(COMMON_LOCATION, kItemSkipped, TEXT_ARCHIVE_ITEM_UNREADABLE, path);
      break;
    default:
      return MakeItemSkippedError(COMMON_LOCATION, kItemSkipped, path);
  }
  warning.AddSuberror(error);
  return warning;
}

int BackupContext::ProcessError(i_dir* dir, const file_identifier* entry, const Common::Error& error) {
  if (!m_callback) return kOnErrorFail;
  const i_dir::dir_and_ident pair{dir, entry};
  return m_callback->OnError(pair, error);
}

void BackupContext::PostProcessItem(i_dir* dir, const std::shared_ptr<Item>& item) {
  if (!m_callback || !item || item->GetFileType() != FILE_TYPE_REGULAR ||
      !IsItemForBackup(item->GetStatus()))
    return;
  Common::WString path = dir && dir->FullPath() ? Common::WString(dir->FullPath()) : Common::WString();
  path += item->GetName();
  m_callback->OnFileBackuped(path, item->GetModificationTime());
}

std::unique_ptr<file_backup_stream> DataWriter::CreateChunk(char id) {
  if (IsErrorPending()) return nullptr;
  std::unique_ptr<FileWriter> chunk;
  const Common::Error error = m_writer->CreateChunk(chunk, id, OffsetSetter());
  if (error.Failed()) {
    SetError(error);
    return nullptr;
  }
  return chunk;
}

// Where one attempt's node start chunk reports its position. The writer may
// report it on its own thread, later; once the attempt is given up (retry,
// skip) its report must not move the item's offset any more.
class BackuperHelper::AttemptOffset final : public OffsetReceiver {
 public:
  explicit AttemptOffset(std::shared_ptr<Item> item) : m_item(std::move(item)) {}
  void IncreaseOffset(long long delta) override {
    {
      const std::lock_guard<std::mutex> hold(m_lock);
      if (m_item) m_item->IncreaseOffset(delta);
      m_placed = true;
    }
    m_reached.notify_all();
  }
  void GiveUp() {
    const std::lock_guard<std::mutex> hold(m_lock);
    m_item.reset();
  }
  // The position has reached the item (`wait`: waits for it).
  bool Placed(bool wait) {
    std::unique_lock<std::mutex> hold(m_lock);
    if (wait) m_reached.wait(hold, [&] { return m_placed; });
    return m_placed;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_reached;
  bool m_placed = false;
  std::shared_ptr<Item> m_item;
};

// A file handed to a reader: what the reader needs, and what it found.
struct BackuperHelper::Handed {
  std::shared_ptr<Traverser::Node> node;
  std::shared_ptr<AttemptOffset> attempt;
  std::unique_ptr<Writer> group;  // the reader's until it is done
  unsigned int flags = 0;
  long long size = 0;
  backup_file_read read;  // the reader's until done
  Common::Error error;  // the reader's until done
  bool outOfMemory = false;  // the reader's until done: error is that
  std::atomic<bool> done{false};
};

// The reader threads: one per processor, started as files come, each
// taking the oldest file not yet taken, so the output, which waits for the
// oldest file still open, never waits for a file no thread has. Handing a
// file over costs a short lock; a sleeping reader is woken only when no
// reader is awake or when the files waiting beyond the awake ones are
// worth it (kWakeBytes, or kWakeFiles of them): a wake-up costs the walk
// more than a small file's read costs a reader. The walk is woken only
// when it waits.
class BackuperHelper::Readers {
 public:
  explicit Readers(BackuperHelper* owner)
      : m_queue(
            [owner](const std::shared_ptr<Handed>& handed) {
              owner->WriteHanded(*handed);
              handed->done.store(true);
            },
            std::max(1u, Common::OnlineProcessorCount()), kWakeBytes, kWakeFiles) {}

  // False when no thread could be had: the caller writes the file itself.
  bool Post(const std::shared_ptr<Handed>& handed) {
    return m_queue.Post(handed, static_cast<std::uint64_t>(std::max(handed->size, 0LL)));
  }
  static bool IsDone(const Handed& handed) { return handed.done.load(); }
  void WaitDone(const Handed& handed) {
    m_queue.Await([&handed] { return handed.done.load(); });
  }

 private:
  static constexpr std::uint64_t kWakeBytes = 256 * 1024;
  static constexpr std::size_t kWakeFiles = 4;
  Common::WakingQueue<std::shared_ptr<Handed>> m_queue;
};

// The traverser on a thread of its own, running ahead of the walk: on a
// tree of small files the listing, the status of each entry and its item
// cost as much as everything else the walk does for the entry, and the two
// halves overlap. The thread hands over steps: a node, and what stepping
// past it found. It steps past a node before handing it over, as the walk
// itself does before a reader takes one.
// It stops and leaves the traverser to the walk where the walk must decide
// (a failure: the walk answers it on the traverser, then lets the thread
// go on) and before a node that shares the traverser's directory object
// (the walk writes it, then steps past it itself). The nodes the walk is
// done with are let go on that thread, as it made them (freed on the walk,
// the two threads met on the allocator's lock); an item's end writes its
// record there.
class BackuperHelper::WalkAhead {
 public:
  struct Step {
    std::shared_ptr<Traverser::Node> node;
    Common::Error error;          // of stepping past the node
    std::exception_ptr thrown;    // the same, thrown
    bool stepped = true;          // false: the walk steps past it itself
    bool end = false;             // the traverser is done
    bool Stops() const { return end || !stepped || error.Failed() || thrown; }
  };

  explicit WalkAhead(Traverser& traverser)
      : m_queue([&traverser] { return Make(traverser); }, [](const Step& step) { return step.Stops(); }, kMostAhead) {}

  // False when no thread could be had. The traverser must have no failure
  // pending.
  bool Start() { return m_queue.Start(); }
  const Step& Current() const { return m_queue.Current(); }
  // The next step (waits for it). After one that stops the thread, only
  // once the walk is done with the traverser, which Resume tells.
  void Next() { m_queue.Next(); }
  void Bury(std::shared_ptr<Traverser::Node>&& node) {
    if (node) m_queue.Bury(std::move(node));
  }
  void Resume() { m_queue.Resume(); }

 private:
  static Step Make(Traverser& traverser) {
    Step step;
    if (traverser.IsDone()) {
      step.end = true;
    } else {
      step.node = traverser.GetNode();
      if (step.node && !step.node->OwnsDir()) {
        step.stepped = false;
      } else {
        try {
          traverser.DoNext(&step.error);
        } catch (...) {
          step.thrown = std::current_exception();
        }
      }
    }
    return step;
  }

  // Steps waiting at most.
  static constexpr std::size_t kMostAhead = 512;
  Common::AheadQueue<Step, std::shared_ptr<Traverser::Node>> m_queue;
};

namespace item_writer_cpp { namespace {

// A reader's file counts its bytes against the block the walk handed away
// for it; cancel is the backup's, or the walk's when it gave up.
class HandedProgress final : public backup_callback {
 public:
  HandedProgress(BackupContext* context, long long size, const std::atomic<bool>& abandon)
      : m_context(context), m_away(context, size), m_abandon(abandon) {}

  void SetProcessed(long long total) override { m_away.Reached(total); }
  bool GetCanceled() const override { return m_abandon.load() || m_context->GetCanceled(); }
  int OnError(ErrorState state, const unsigned short* text) override { return m_context->OnError(state, text); }

 private:
  BackupContext* m_context;
  AwayCount m_away;
  const std::atomic<bool>& m_abandon;
};

} }  // namespace item_writer_cpp

BackuperHelper::BackuperHelper(Writer* writer, Traverser& traverser, BackupContext* context,
                               ProgressTextComposer* composer, long long dataOffset, unsigned int options,
                               BackupProgressHelper& counter, const Header::PathList* includes,
                               const Header::PathList* mounts, const Header::PathList* noDescend)
    : m_counter(counter),
      m_writer(writer),
      m_traverser(traverser),
      m_context(context),
      m_composer(composer),
      m_dataOffset(dataOffset),
      m_options(options),
      m_includes(includes),
      m_mounts(mounts),
      m_noDescend(noDescend) {}

BackuperHelper::~BackuperHelper() { AbandonHanded(); }

void BackuperHelper::SetBlockSources(CachedFile* cached, RaderidaVedavid::StorageWriter* storage,
                                     SizedByteArrayAllocator* allocator) {
  m_cached = cached;
  m_storage = storage;
  m_allocator = allocator;
}

bool BackuperHelper::FailsWithinSkipped() const {
  if (m_skipping.empty()) return false;
  const Common::WString path = m_traverser.FailurePath();
  if (path.compare(0, m_skipping.size(), m_skipping) != 0) return false;
  return path.size() == m_skipping.size() || m_skipping.back() == u'/' || path[m_skipping.size()] == u'/';
}

bool BackuperHelper::HandleWalkFailure(Common::Error& error) {
  while (error.Failed() && m_traverser.PendingFailure() != Traverser::Failure::kNone) {
    if (error.Contains(File::kCanceled)) return false;
    if (FailsWithinSkipped()) {
      // The item store's own failure is no part of the skipped item: it
      // stays with the store whatever is skipped, so the walk ends here,
      // where it was met.
      if (m_traverser.FailureOfTheStore()) return false;
      // The item being skipped was said once, with why; what its walk
      // meets below it goes with it, unasked and unsaid again.
      error = Common::Error();
      m_traverser.SkipFailure(&error);
      continue;
    }
    const std::unique_ptr<file_identifier> entry = m_traverser.FailureEntry();
    const int answer = m_context->ProcessError(m_traverser.FailureDir(), entry.get(), error);
    if (answer == kOnErrorFail) return false;
    const Common::WString path = m_traverser.FailurePath();
    const Common::Error cause = error;
    error = Common::Error();
    if (answer == kOnErrorSkip) {
      if (m_traverser.PendingFailure() == Traverser::Failure::kDirectory && m_traverser.FailureAfterEntries()) {
        // What its listing gave is stored already: only the rest is left out.
        Common::Error warning =
            MakeErrorWithMessageAndPath(COMMON_LOCATION, kItemSkipped, TEXT_ARCHIVE_FOLDER_LISTED_IN_PART, path);
        warning.AddSuberror(cause);
        Common::Event(Common::kEventWarning, warning);
      } else {
        Common::Event(Common::kEventWarning, BackupContext::SkippedWarning(path, cause));
      }
      m_traverser.SkipFailure(&error);
    } else {
      m_traverser.RetryFailure(&error);
    }
  }
  return error.IsSuccess();
}

void BackuperHelper::LetGo(std::shared_ptr<Traverser::Node>& node) {
  // Only the last holder lets the node go on the traverser's thread.
  if (m_ahead && node.use_count() == 1) {
    m_ahead->Bury(std::move(node));
  } else {
    node.reset();
  }
}

std::shared_ptr<Traverser::Node> BackuperHelper::CurrentNode() const {
  return m_ahead ? m_ahead->Current().node : m_traverser.GetNode();
}

bool BackuperHelper::WalkDone() const { return m_ahead ? m_ahead->Current().end : m_traverser.IsDone(); }

bool BackuperHelper::TraverserDoNext(Common::Error& error) {
  const std::shared_ptr<Traverser::Node> left = CurrentNode();
  if (!m_ahead) {
    m_traverser.DoNext(&error);
  } else {
    const WalkAhead::Step& step = m_ahead->Current();
    if (step.end) return true;
    if (step.thrown) std::rethrow_exception(step.thrown);
    if (step.stepped) {
      error = step.error;
    } else {
      m_traverser.DoNext(&error);
    }
  }
  const bool stopped = m_ahead && m_ahead->Current().Stops();
  if (!HandleWalkFailure(error)) return false;
  if (m_ahead) {
    if (stopped) m_ahead->Resume();
    m_ahead->Next();
  }
  if (!WalkDone() && left && m_composer)
    m_composer->ProcessItem(left->GetItem()->GetDisplayName().c_str(), left->GetItem()->IsFolder());
  return true;
}

bool BackuperHelper::ReadPreviousBlocks(const std::shared_ptr<Item>& item, std::list<ChunkData>& chunks,
                                        Common::Error& error) {
  // A changed item whose previous version went by blocks keeps the blocks
  // that did not change; the others start from nothing.
  if (item->GetStatus() != Header::kStatusChanged || !item->IsBackupedByBlocks() || !m_cached) return true;
  std::unique_ptr<Reader> stream = m_cached->OpenStream(ComplexOffset(item->GetOffset(), item->GetUnpackedOffset()));
  if (!stream) {
    error = m_cached->GetError();
    if (error.IsSuccess()) error = Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
    return false;
  }
  error = ReadBlockItem(stream.get(), chunks, true, false);
  if (error.Failed()) return false;
  m_cached->ReturnStream(std::move(stream));
  // An unchanged block is kept by its earlier position, unread: a list
  // pointing at or past this point's start names no earlier block, and the
  // new list would carry that on.
  for (const ChunkData& chunk : chunks)
    for (const auto& [name, info] : chunk.streams)
      for (const auto& [offset, block] : info.blocks)
        if (block.position >= m_dataOffset) {
          error = ItemDamage(item->GetFullPath(),
                             DamageReason("its unchanged block at archive byte %lld lies at or past the start of the "
                                          "point at %lld",
                                          block.position, m_dataOffset));
          return false;
        }
  return true;
}

bool BackuperHelper::FlushPending(PendingWriters& pending, bool wait, Common::Error& error) {
  while (!pending.empty()) {
    const Common::Error flushed = pending.front()->Flush(wait);
    if (flushed.Failed()) {
      // Its blocks are still on their way: this one and the later ones wait.
      if (!wait && flushed.GetCode() == File::kNotReady) return true;
      error = flushed;
      return false;
    }
    m_context->SetBytesSaved(m_writer->GetRawTarget()->GetWriteCount());
    pending.pop_front();
  }
  return true;
}

bool BackuperHelper::ProcessTraverser(const std::function<bool()>& canceled, const NodeHook& before,
                                      Common::Error& error) {
  error = m_traverser.GetError();
  if (!HandleWalkFailure(error)) return false;
  const bool byBlocks = (m_options & kOptionByBlocks) != 0;
  // Whatever way the walk ends, no reader writes on behind it.
  struct Abandon {
    BackuperHelper* helper;
    ~Abandon() { helper->AbandonHanded(); }
  } abandon{this};
  // The traverser runs ahead from here, and never past the walk's end.
  struct Ahead {
    BackuperHelper* helper;
    ~Ahead() { helper->m_ahead.reset(); }
  } ahead{this};
  if (m_walkAhead && !m_traverser.IsDone()) {
    m_ahead = std::make_unique<WalkAhead>(m_traverser);
    if (m_ahead->Start()) {
      m_ahead->Next();
    } else {
      m_ahead.reset();
    }
  }
  // Dropped unflushed on a failure: nothing of a failed walk needs to land.
  PendingWriters pending;
  while (!WalkDone()) {
    if (!m_handed.empty() && !CollectHanded(false, canceled, error)) return false;
    // A cancel between nodes ends the walk; the caller tells it by its flag.
    if (canceled && canceled()) break;
    struct Walked {
      BackuperHelper* helper;
      std::shared_ptr<Traverser::Node> node;
      ~Walked() { helper->LetGo(node); }
    } walked{this, CurrentNode()};
    const std::shared_ptr<Traverser::Node>& node = walked.node;
    if (!node) break;
    if (before) before(node);
    const std::shared_ptr<Item>& item = node->GetItem();
    std::unique_ptr<Writer> incremental;
    // Only items that get written change how they are stored; an unchanged
    // one keeps the marks of the point that holds its data.
    if (byBlocks && IsItemForBackup(item->GetStatus()) && !item->IsBackuped()) {
      std::list<ChunkData> previous;
      if (!ReadPreviousBlocks(item, previous, error)) return false;
      item->SetBackupedByBlocks(true);
      item->SetDeduplicated(m_storage != nullptr);
      incremental = CreateIncrementalForFileWriter(m_writer, previous, m_dataOffset, m_storage, m_allocator);
    } else if (IsItemForBackup(item->GetStatus()) && !item->IsBackuped()) {
      // A version stored by blocks earlier is a plain stream now.
      item->SetBackupedByBlocks(false);
      item->SetDeduplicated(false);
    }
    if (!incremental && CanHandOver(node)) {
      bool handed = false;
      if (!HandOver(node, handed, error)) return false;
      if (handed) continue;
    }
    if (!ProcessItem(incremental ? *incremental : *m_writer, node, error)) return false;
    if (!incremental) {
      m_context->SetBytesSaved(m_writer->GetRawTarget()->GetWriteCount());
      continue;
    }
    if ((error = incremental->Close()).Failed()) return false;
    pending.push_back(std::move(incremental));
    if (pending.size() >= kMaxPendingWriters && !FlushPending(pending, false, error)) return false;
  }
  // The files still out end soon after a cancel; one that a cancel stopped
  // midway fails the walk as it would have on the walk itself.
  if (!CollectHanded(true, canceled, error)) return false;
  LetGoPlaced(true);
  return FlushPending(pending, true, error);
}

bool BackuperHelper::CanHandOver(const std::shared_ptr<Traverser::Node>& node) const {
  if (m_groups == Groups::kNo || !node->OwnsDir()) return false;
  const std::shared_ptr<Item>& item = node->GetItem();
  return static_cast<unsigned int>(item->GetFileType()) < FILE_TYPE_DIRECTORY && IsItemForBackup(item->GetStatus()) &&
         !item->IsBackuped() && !item->HasContentItem();
}

bool BackuperHelper::HandOver(const std::shared_ptr<Traverser::Node>& node, bool& handed, Common::Error& error) {
  handed = false;
  const std::shared_ptr<Item>& item = node->GetItem();
  auto out = std::make_shared<Handed>();
  out->node = node;
  // The group's position may reach the item on the output thread as soon
  // as the group is reserved: until the reader is done and the attempt
  // given up or settled, the walk only reads the item.
  item->SetOffset(m_dataOffset);
  item->SetBackuped(true);
  out->attempt = std::make_shared<AttemptOffset>(item);
  const Common::Error reserved =
      m_writer->CreateGroup(out->group, OffsetSetter(std::static_pointer_cast<OffsetReceiver>(out->attempt), nullptr));
  if (reserved.Failed() || !out->group) {
    // The item goes the walk's own way, which meets the same failure and
    // answers it as ever.
    out->attempt->GiveUp();
    item->SetBackuped(false);
    if (reserved.IsSuccess()) m_groups = Groups::kNo;
    return true;
  }
  m_groups = Groups::kYes;
  if (!m_readers) m_readers = std::make_unique<Readers>(this);
  m_context->SetText(item->GetFullPath().c_str());
  bool underInclude = false, mountPoint = false, noDescend = false;
  Utility::SearchPathInIncludesAndMounts(item->GetFullPath(), m_includes, m_mounts, m_noDescend, underInclude,
                                         mountPoint, noDescend);
  out->flags = ((mountPoint || underInclude) ? 0x10u : 0u) | (m_options & 0x3u);
  out->size = item->GetSizeOnDisk();
  m_progressBase = m_context->GetPrevProgressValue();
  m_context->StartBlock(out->size);
  m_context->EndBlockAway();
  m_context->SetProgress(GetProgress(node->GetDir(), item));
  // The walk steps past the entry before a reader takes it: the step asks
  // the entry its kind once more, through the objects the reader then uses.
  const bool moved = TraverserDoNext(error);
  if (!moved || !m_readers->Post(out)) {
    WriteHanded(*out);
    out->done = true;
  }
  m_handed.push_back(std::move(out));
  handed = true;
  return moved;
}

void BackuperHelper::WriteHanded(Handed& handed) {
  Common::Error error;
  try {
    item_writer_cpp::HandedProgress progress(m_context, handed.size, m_abandon);
    if (WriteNodeStart(*handed.group, OffsetSetter(), error)) {
      DataWriter data(handed.group.get());
      backup_file_params params;
      params.writer = &data;
      params.callback = &progress;
      params.flags = handed.flags;
      params.read = &handed.read;
      // The output reads the file again on the walk's writer (Reread).
      params.cutWhenChanged = item_writer_cpp::MayCut(0);
      const Common::Error result = BackupFile(handed.node->GetDir(), handed.node->GetIdentifier(), params);
      if (result.Failed()) error = WrapError(COMMON_LOCATION, File::kBackupError, TEXT_FILE_BACKUP_ERROR, result);
    }
  } catch (const std::bad_alloc&) {
    // Thrown on a reader's thread it would end the process; it ends the
    // backup instead, the file's group abandoned as after any failure.
    handed.outOfMemory = true;
    error = WrapError(COMMON_LOCATION, File::kBackupError, TEXT_FILE_BACKUP_ERROR,
                      Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
  }
  handed.group.reset();
  handed.error = error;
}

bool BackuperHelper::CollectHanded(bool all, const std::function<bool()>& canceled, Common::Error& error) {
  while (!m_handed.empty()) {
    const std::shared_ptr<Handed> oldest = m_handed.front();
    if (all) {
      m_readers->WaitDone(*oldest);
    } else if (!Readers::IsDone(*oldest)) {
      return true;
    }
    m_handed.pop_front();
    if (!SettleHanded(*oldest, error)) return false;
    // The bytes shown take in the file its reader has ended (the last
    // ones of a backup come only from here).
    m_context->SetBytesSaved(m_writer->GetRawTarget()->GetWriteCount());
    if (oldest->error.IsSuccess()) {
      m_placing.push_back(oldest);
    } else {
      LetGo(oldest->node);
    }
    LetGoPlaced(all);
    // A cancel after a whole file is one between nodes: the files after it
    // are dropped with the walk, whatever a cancel did to them.
    if (canceled && canceled()) {
      AbandonHanded();
      return true;
    }
  }
  return true;
}

bool BackuperHelper::SettleHanded(Handed& handed, Common::Error& error) {
  const std::shared_ptr<Traverser::Node>& node = handed.node;
  const std::shared_ptr<Item>& item = node->GetItem();
  if (handed.error.IsSuccess()) {
    // Read again here, where the output is now, as a retry is.
    int rereads = 0;
    if (Reread(node, handed.attempt, handed.read, rereads, handed.error)) {
      NoteRead(*item, handed.read, rereads);
      m_backuped += item->GetSizeOnDisk();
      m_context->PostProcessItem(node->GetDir(), item);
      return true;
    }
  }
  handed.attempt->GiveUp();
  error = handed.error;
  // Neither a retry nor a skip makes room: the next allocation fails as
  // well, or fails on another thread where nothing answers it.
  if (handed.outOfMemory) return false;
  for (;;) {
    if (error.Contains(File::kCanceled)) return false;
    const int answer = m_context->ProcessError(node->GetDir(), node->GetIdentifier(), error);
    if (answer == kOnErrorFail) return false;
    if (answer == kOnErrorSkip) {
      // A file has nothing below it, and the walk is past it already.
      Common::Event(Common::kEventWarning, BackupContext::SkippedWarning(item->GetFullPath(), error));
      RestoreSkipped(*node);
      error = Common::Error();
      return true;
    }
    // Again, here: the item's data goes where the output is now. The
    // reader's attempt counted the whole file already; this one counts it
    // afresh, as a retry on the walk does.
    error = Common::Error();
    m_context->SetCurrentPos(m_context->GetCurrentPos() - item->GetSizeOnDisk());
    item->SetOffset(m_dataOffset);
    const auto attempt = std::make_shared<AttemptOffset>(item);
    if (WriteNodeStart(*m_writer, OffsetSetter(std::static_pointer_cast<OffsetReceiver>(attempt), nullptr), error))
      WriteNodeData(*m_writer, node, error);
    if (error.IsSuccess()) {
      m_backuped += item->GetSizeOnDisk();
      m_context->PostProcessItem(node->GetDir(), item);
      return true;
    }
    attempt->GiveUp();
  }
}

void BackuperHelper::LetGoPlaced(bool wait) {
  // The item dies where the walk lets its node go (on the traverser's
  // thread while that runs ahead), never on the output thread while the
  // traverser may take the same record from the store again.
  while (!m_placing.empty()) {
    Handed& oldest = *m_placing.front();
    if (!oldest.attempt->Placed(wait || m_placing.size() > kMostPlacing)) return;
    oldest.attempt->GiveUp();
    LetGo(oldest.node);
    m_placing.pop_front();
  }
}

void BackuperHelper::AbandonHanded() {
  // A failed walk keeps no position: what has not reached an item yet
  // never will.
  for (const std::shared_ptr<Handed>& placing : m_placing) placing->attempt->GiveUp();
  m_placing.clear();
  if (m_handed.empty()) return;
  m_abandon = true;
  while (!m_handed.empty()) {
    m_readers->WaitDone(*m_handed.front());
    m_handed.front()->attempt->GiveUp();
    m_handed.pop_front();
  }
  m_abandon = false;
}

bool BackuperHelper::ProcessItem(Writer& writer, const std::shared_ptr<Traverser::Node>& node, Common::Error& error) {
  const std::shared_ptr<Item>& item = node->GetItem();
  bool skipped = false;
  if (item->GetStatus() == Header::kStatusUnchanged) {
    m_unchanged += item->GetSizeOnDisk();
  } else if (!IsItemForBackup(item->GetStatus()) || item->IsBackuped()) {
    m_context->Skip(item->GetSizeOnDisk());
  } else {
    m_context->SetText(item->GetFullPath().c_str());
    item->SetOffset(m_dataOffset);
    item->SetBackuped(true);
    if (!WriteNode(writer, node, error, skipped)) return false;
    if (!skipped) m_backuped += item->GetSizeOnDisk();
  }
  if (!skipped && !TraverserDoNext(error)) return false;
  return true;
}

bool BackuperHelper::WriteNode(Writer& writer, const std::shared_ptr<Traverser::Node>& node, Common::Error& error,
                               bool& skipped) {
  const std::shared_ptr<Item>& item = node->GetItem();
  m_progressBase = m_context->GetPrevProgressValue();
  const long long base = item->GetOffset();
  // A failed attempt moved the position past the file; each attempt
  // counts it from where the first began.
  const long long position = m_context->GetCurrentPos();
  backup_file_read read;
  int rereads = 0;
  for (;;) {
    error = Common::Error();
    m_context->SetCurrentPos(position);
    item->SetOffset(base);
    const auto attempt = std::make_shared<AttemptOffset>(item);
    if (WriteNodeStart(writer, OffsetSetter(std::static_pointer_cast<OffsetReceiver>(attempt), nullptr), error))
      WriteNodeData(writer, node, error, &read, rereads > 0, &writer == m_writer && item_writer_cpp::MayCut(rereads));
    if (error.IsSuccess()) {
      // The block-wise writer of an append keeps what it found of the
      // earlier version; only a plain stream is written again.
      if (&writer != m_writer || rereads == item_writer_cpp::kMostRereads || !item_writer_cpp::ReadAgain(read)) break;
      attempt->GiveUp();
      ++rereads;
      continue;
    }
    attempt->GiveUp();
    if (error.Contains(File::kCanceled)) return false;
    const int answer = m_context->ProcessError(node->GetDir(), node->GetIdentifier(), error);
    if (answer == kOnErrorFail) return false;
    if (answer == kOnErrorSkip) {
      error = SkipNodes(node, error);
      skipped = error.IsSuccess();
      return error.IsSuccess();
    }
  }
  NoteRead(*item, read, rereads);
  m_context->SetProgress(GetProgress(node->GetDir(), item));
  m_context->PostProcessItem(node->GetDir(), item);
  return true;
}

bool BackuperHelper::WriteNodeStart(Writer& writer, const OffsetSetter& setter, Common::Error& error) {
  std::unique_ptr<FileWriter> chunk;
  error = writer.CreateChunk(chunk, ChunkId::kNodeStart, setter);
  if (error.Failed()) return false;
  const unsigned char zeros[4] = {0, 0, 0, 0};
  for (unsigned long size : {4ul, 1ul}) {
    std::unique_ptr<file_backup_raw_data_factory::raw_data> block = chunk->CreateRawDataCopy(zeros, size);
    if (!block) {
      error = Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
      return false;
    }
    chunk->Write(std::move(block));
    error = chunk->GetError();
    if (error.Failed()) return false;
  }
  error = chunk->Close();
  return error.IsSuccess();
}

bool BackuperHelper::WriteNodeData(Writer& writer, const std::shared_ptr<Traverser::Node>& node, Common::Error& error,
                                   backup_file_read* seen, bool again, bool cut) {
  const std::shared_ptr<Item>& item = node->GetItem();
  if (item->HasContentItem()) return true;
  bool underInclude = false, mountPoint = false, noDescend = false;
  Utility::SearchPathInIncludesAndMounts(item->GetFullPath(), m_includes, m_mounts, m_noDescend, underInclude,
                                         mountPoint, noDescend);
  // A folder's own size is no data of the backup: the bytes shown are its
  // files' (the folders on the way to the source, a /tmp of many entries
  // among them, would add some 100 KiB each).
  m_context->StartBlock(item->IsFolder() ? 0 : item->GetSizeOnDisk());
  DataWriter data(&writer);
  backup_file_params params;
  params.writer = &data;
  params.callback = m_context;
  params.flags = ((mountPoint || underInclude) ? 0x10u : 0u) | (m_options & 0x3u);
  backup_file_read read;
  params.read = &read;
  params.again = again;
  params.cutWhenChanged = cut && seen != nullptr;
  const Common::Error result = BackupFile(node->GetDir(), node->GetIdentifier(), params);
  if (result.Failed()) error = WrapError(COMMON_LOCATION, File::kBackupError, TEXT_FILE_BACKUP_ERROR, result);
  m_context->EndBlock();
  if (seen != nullptr) {
    *seen = read;
  } else if (error.IsSuccess()) {
    NoteRead(*item, read, 0);
  }
  return error.IsSuccess();
}

bool BackuperHelper::Reread(const std::shared_ptr<Traverser::Node>& node, std::shared_ptr<AttemptOffset> last,
                            backup_file_read& read, int& rereads, Common::Error& error) {
  const std::shared_ptr<Item>& item = node->GetItem();
  while (rereads < item_writer_cpp::kMostRereads && item_writer_cpp::ReadAgain(read)) {
    // The bytes of the read before stay in the archive, reached by no item.
    last->GiveUp();
    ++rereads;
    m_context->SetCurrentPos(m_context->GetCurrentPos() - item->GetSizeOnDisk());
    item->SetOffset(m_dataOffset);
    last = std::make_shared<AttemptOffset>(item);
    if (WriteNodeStart(*m_writer, OffsetSetter(std::static_pointer_cast<OffsetReceiver>(last), nullptr), error))
      WriteNodeData(*m_writer, node, error, &read, true, item_writer_cpp::MayCut(rereads));
    if (error.Failed()) {
      last->GiveUp();
      return false;
    }
  }
  return true;
}

void BackuperHelper::NoteRead(Item& item, const backup_file_read& read, int rereads) {
  if (!read.read) return;
  // The walk's status may be older than the read: the item records what
  // its stream holds, so that the point restores whatever happened. Its
  // times stay the walk's: an append that finds them moved stores the
  // file again, never keeping bytes older than its times say.
  const bool moved = item.GetSize() != read.bytes || item.GetModificationTime() != read.modifiedBefore ||
                     (item.HasChangeStamp() && item.GetChangeTime() != read.changedBefore);
  // A file changed again within its stamps' grain after this read keeps
  // the stamp of the state read: the next append would take it for
  // unchanged and keep these bytes in a point that calls them current.
  if (item.HasChangeStamp() && item_writer_cpp::ReadTooSoonAfterItsChange(item.GetChangeTime(), read))
    item.SetChangeStamp(item_writer_cpp::kUnsureChangeTime, item.GetFileNumber());
  if (item.GetSize() != read.bytes) item.SetSize(read.bytes);
  if (!moved && !read.Changed() && rereads == 0) return;
  const unsigned short* text = nullptr;
  if (read.Steady()) {
    // The last read met the file still: one state of it, whole.
    text = rereads > 0 ? TEXT_ARCHIVE_ITEM_CHANGED_READ_AGAIN : TEXT_ARCHIVE_ITEM_CHANGED_BEFORE_READ;
  } else {
    // A rename away or a removal moves only the change time of the file
    // read: its bytes are whole (a removed file's size after the read is
    // -1). At its name, a change time that moved may be new bytes with
    // their times set back.
    const bool removed = read.sizeAfter == -1;
    const bool contentMoved = read.bytes != read.sizeBefore || (!removed && read.sizeAfter != read.sizeBefore) ||
                              read.modifiedAfter != read.modifiedBefore || !read.leftItsName;
    text = contentMoved    ? TEXT_ARCHIVE_ITEM_CHANGED_STORED_AS_READ
           : read.replaced ? TEXT_ARCHIVE_ITEM_REPLACED_STORED_AS_READ
           : removed       ? TEXT_ARCHIVE_ITEM_REMOVED_STORED_AS_READ
                           : TEXT_ARCHIVE_ITEM_STATUS_CHANGED_STORED_AS_READ;
  }
  Common::Event(Common::kEventWarning,
                MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kReadError, text, item.GetFullPath()));
}

void BackuperHelper::RestoreSkipped(const Traverser::Node& node) {
  const std::shared_ptr<Item>& item = node.GetItem();
  if (!IsItemForBackup(item->GetStatus()) && !item->IsBackuped()) return;
  if (const std::shared_ptr<Header::ItemData>& previous = node.GetPrevious()) {
    // Its earlier data stays behind it: the previous record, unchanged.
    Header::ItemData& data = *item->GetData();
    const bool visited = data.visited;
    const Header::PrelHardLinkInfo links = data.prelHardLinkInfo;
    data = *previous;
    data.visited = visited;
    data.prelHardLinkInfo = links;
    data.status = Header::kStatusUnchanged;
    data.modified = true;
    item->SetBackuped(false);
    m_unchanged += item->GetSizeOnDisk();
    return;
  }
  item->SetBackuped(false);
  item->SetStatus(Header::kStatusRemoved);
}

Common::Error BackuperHelper::SkipNodes(const std::shared_ptr<Traverser::Node>& node, const Common::Error& why) {
  const std::shared_ptr<Item>& item = node->GetItem();
  Common::Event(Common::kEventWarning, BackupContext::SkippedWarning(item->GetFullPath(), why));
  if (IsItemForBackup(item->GetStatus())) m_context->Skip(item->GetSizeOnDisk());
  RestoreSkipped(*node);
  Common::Error result;
  const long long total = SkipCurrentNode(result);
  m_context->Skip(total);
  return result;
}

long long BackuperHelper::SkipCurrentNode(Common::Error& error) {
  error = Common::Error();
  if (WalkDone() || !CurrentNode()) return 0;
  const unsigned int depth = Utility::GetRelativePathLevel(CurrentNode()->GetItem()->GetFullPath());
  struct Skipping {
    Common::WString& path;
    ~Skipping() { path.clear(); }
  } skipping{m_skipping};
  m_skipping = CurrentNode()->GetItem()->GetFullPath();
  long long total = 0;
  for (;;) {
    if (!TraverserDoNext(error)) return 0;
    if (WalkDone()) break;
    const std::shared_ptr<Traverser::Node> next = CurrentNode();
    if (!next || Utility::GetRelativePathLevel(next->GetItem()->GetFullPath()) <= depth) break;
    if (IsItemForBackup(next->GetItem()->GetStatus())) total += next->GetItem()->GetSizeOnDisk();
    RestoreSkipped(*next);
  }
  return total;
}

float BackuperHelper::GetProgress(ri_dir* dir, const std::shared_ptr<Item>& item) {
  const file_type type = item->GetFileType();
  const unsigned short* folder = (type == FILE_TYPE_REGULAR || type == FILE_TYPE_USER_APPDATA) && dir ? dir->FullPath() : nullptr;
  if (folder) {
    std::size_t length = 0;
    while (folder[length] != 0) ++length;
    m_progressBase += m_counter.GetProgressIncrement(folder, length);
  }
  return m_progressBase;
}

}  // namespace Archive
