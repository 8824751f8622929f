#include "file/backup/advanced_copy.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/text_table.h"
#include "common/thread.h"
#include "common/trace.h"
#include "file/backup/backup_file.h"
#include "file/backup/per_file_stream.h"
#include "file/backup/restore_file.h"
#include "file/backup/sequential_chunk.h"
#include "file/file_error.h"

advanced_copy_callback::~advanced_copy_callback() = default;

bool NullBackupCallback::GetCanceled() const { return m_wrapped != nullptr && m_wrapped->GetCanceled(); }

int NullBackupCallback::OnError(ErrorState state, const unsigned short* text) {
  return m_wrapped != nullptr ? m_wrapped->OnError(state, text) : 0;
}

void BackupSizeAccumulator::SetProcessed(long long processed) {
  if (m_inner == nullptr) return;
  const long long held = m_limited ? std::min(processed, m_limit) : processed;
  m_inner->SetProcessed(held + m_total);
}

bool BackupSizeAccumulator::GetCanceled() const { return m_inner != nullptr && m_inner->GetCanceled(); }

int BackupSizeAccumulator::OnError(ErrorState state, const unsigned short* text) {
  return m_inner != nullptr ? m_inner->OnError(state, text) : 0;
}

void BackupSizeAccumulator::SetFileName(const unsigned short* name) {
  if (m_inner != nullptr) m_inner->SetFileName(name);
}

void BackupSizeAccumulator::SetLimit(long long limit) {
  // A limit of 0 holds too: an empty file that grows while it is read must
  // not push the running count past what the next entries start from.
  m_limit = limit > 0 ? limit : 0;
  m_limited = true;
}

void BackupSizeAccumulator::SetFinish() {
  if (m_limited && m_inner != nullptr) m_inner->SetProcessed(m_limit + m_total);
}

void BackupSizeAccumulator::IncTotal(long long bytes) { m_total += bytes; }

// ---------------------------------------------------------------------------

namespace advanced_copy_cpp { namespace {

Common::Error FileCode(unsigned long long location, unsigned int code) {
  return Common::Error(location, code, File::ErrorText(code));
}

// The message with {0} replaced.
Common::WString FormatText(const unsigned short* text, const Common::WString& value) {
  Common::WString out(text);
  const Common::WString mark = Common::ToWString(u"{0}");
  const std::size_t at = out.find(mark);
  if (at != Common::WString::npos) out.replace(at, mark.size(), value);
  return out;
}

Common::Error NamedError(unsigned long long location, unsigned int code, const unsigned short* text,
                         const Common::WString& path, const Common::Error& cause = Common::Error()) {
  Common::Error error(location, code, FormatText(text, path).c_str());
  if (cause.Failed()) error.AddSuberror(cause);
  return error;
}

struct BackupSide {
  backup_file_params params;
  i_dir* source = nullptr;
  const file_identifier* id = nullptr;
  FileWriter* writer = nullptr;
  Common::Error result;
};

unsigned int RunBackupSide(void* argument) {
  auto* side = static_cast<BackupSide*>(argument);
  side->result = BackupFile(side->source, side->id, side->params);
  // The result is stored before the end of the stream goes through the
  // pipe, so the restore side sees it once it meets that end.
  side->writer->Finish(side->result);
  return 0;
}

// The restore side's reader: a stream whose backup side failed does not
// end as a complete entry, so the restore fails too and puts nothing half
// made under the entry's name (nor over what stood there).
class CopyStreamReader : public file_backup_reader {
 public:
  CopyStreamReader(FileReader& pipe, const BackupSide& side) : m_pipe(pipe), m_side(side) {}
  ri_file* NextChunk(char& kind) override {
    if (IsErrorPending()) return nullptr;
    ri_file* chunk = m_pipe.NextChunk(kind);
    if (chunk != nullptr) return chunk;
    if (m_pipe.IsErrorPending()) {
      SetError(m_pipe.GetError());
    } else if (m_side.result.Failed() && m_side.result.GetCode() != FileBackup::kReaderFinished) {
      SetError(m_side.result);
    }
    return nullptr;
  }

 private:
  FileReader& m_pipe;
  const BackupSide& m_side;
};

// Entries whose whole stream stays under this travel through memory on the
// calling thread: for a tree of small files, handing every chunk to a
// pooled thread and back costs more than copying the entry.
constexpr std::uint64_t kSpoolLimit = 256 * 1024;

class SpoolWriter;

// One chunk's payload, appended to its writer's copy of the entry.
class SpoolStream : public file_backup_stream {
 public:
  SpoolStream(SpoolWriter* owner, std::size_t chunk) : m_owner(owner), m_chunk(chunk) {}
  ~SpoolStream() override;
  void Write(std::unique_ptr<raw_data> data) override;

 private:
  SpoolWriter* m_owner;
  std::size_t m_chunk;
};

// The whole entry's stream kept in memory, up to kSpoolLimit bytes; past
// that it stops the producer as a finished consumer would, and the copy
// goes the threaded way instead.
class SpoolWriter : public file_backup_writer {
 public:
  struct Chunk {
    char kind;
    std::vector<unsigned char> bytes;
  };

  std::unique_ptr<file_backup_stream> CreateChunk(char kind) override {
    if (IsErrorPending()) return nullptr;
    if (m_open) {
      SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
      return nullptr;
    }
    if (m_overflowed) {
      SetError(Common::Error(COMMON_LOCATION, FileBackup::kReaderFinished));
      return nullptr;
    }
    m_chunks.push_back(Chunk{kind, {}});
    m_open = true;
    ClearError();
    return std::make_unique<SpoolStream>(this, m_chunks.size() - 1);
  }
  bool Overflowed() const { return m_overflowed; }
  std::vector<Chunk>& Chunks() { return m_chunks; }

 private:
  friend class SpoolStream;
  std::vector<Chunk> m_chunks;
  std::uint64_t m_total = 0;
  bool m_open = false;
  bool m_overflowed = false;
};

SpoolStream::~SpoolStream() { m_owner->m_open = false; }

void SpoolStream::Write(std::unique_ptr<raw_data> data) {
  if (!data || IsErrorPending()) return;
  if (!data->Fits()) {
    SetError(Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED));
    return;
  }
  if (m_owner->m_overflowed || data->length > kSpoolLimit - m_owner->m_total) {
    m_owner->m_overflowed = true;
    SetError(Common::Error(COMMON_LOCATION, FileBackup::kReaderFinished));
    return;
  }
  std::vector<unsigned char>& bytes = m_owner->m_chunks[m_chunk].bytes;
  bytes.insert(bytes.end(), data->Data(), data->Data() + data->length);
  m_owner->m_total += data->length;
}

// The spooled entry handed to the restore side chunk by chunk, as the pipe's
// reader hands them: one chunk file open at a time, read from its start.
class SpoolReader : public file_backup_reader {
 public:
  explicit SpoolReader(std::vector<SpoolWriter::Chunk>& chunks) : m_chunks(chunks) {}

  class ChunkFile : public SequentialChunkFile {
   public:
    ChunkFile(SpoolReader* owner, const std::vector<unsigned char>& bytes) : m_owner(owner), m_bytes(bytes) {}
    ~ChunkFile() override { m_owner->m_open = false; }
    void Read(void* buffer, unsigned long size, unsigned long& done) override {
      done = 0;
      if (IsErrorPending() || size == 0 || m_at >= m_bytes.size()) return;
      const std::size_t n = std::min<std::size_t>(size, m_bytes.size() - m_at);
      std::memcpy(buffer, m_bytes.data() + m_at, n);
      m_at += n;
      done = static_cast<unsigned long>(n);
    }
    using ri_file::Read;

   private:
    SpoolReader* m_owner;
    const std::vector<unsigned char>& m_bytes;
    std::size_t m_at = 0;
  };

  ri_file* NextChunk(char& kind) override {
    kind = 0;
    if (IsErrorPending()) return nullptr;
    if (m_open) {
      SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
      return nullptr;
    }
    ClearError();
    if (m_next >= m_chunks.size()) return nullptr;
    const SpoolWriter::Chunk& chunk = m_chunks[m_next++];
    kind = chunk.kind;
    m_open = true;
    return new ChunkFile(this, chunk.bytes);
  }

 private:
  std::vector<SpoolWriter::Chunk>& m_chunks;
  std::size_t m_next = 0;
  bool m_open = false;
};

} }  // namespace advanced_copy_cpp

Common::Error AdvancedCopyFile(i_dir* source, const file_identifier* id, ro_dir* target, const unsigned short* name,
                               bool useTemporary, bool& renamePending, backup_callback* callback,
                               unsigned int restoreFlags, unsigned int backupFlags, long long sizeHint) {
  if (sizeHint >= 0 && static_cast<std::uint64_t>(sizeHint) <= advanced_copy_cpp::kSpoolLimit) {
    std::unique_ptr<NullBackupCallback> wrapped;
    if (callback != nullptr) wrapped = std::make_unique<NullBackupCallback>(callback);
    advanced_copy_cpp::SpoolWriter spool;
    const Common::Error backedUp = BackupFile(source, id, {&spool, wrapped.get(), backupFlags});
    if (!spool.Overflowed()) {
      // A failed read ends the copy before anything is written, as the
      // threaded copy's restore side would fail on the cut stream.
      if (backedUp.Failed() && backedUp.GetCode() != FileBackup::kReaderFinished) return backedUp;
      advanced_copy_cpp::SpoolReader stream(spool.Chunks());
      return RestoreFile(target, name, {&stream, callback, restoreFlags}, useTemporary, renamePending);
    }
    // Larger than it looked when listed: read again, streamed.
  }
  DataPipe pipe;
  FileWriter writer(&pipe);
  FileReader reader(&pipe);
  std::unique_ptr<NullBackupCallback> wrapped;
  if (callback != nullptr) wrapped = std::make_unique<NullBackupCallback>(callback);
  advanced_copy_cpp::BackupSide side;
  side.params = {&writer, wrapped.get(), backupFlags};
  side.source = source;
  side.id = id;
  side.writer = &writer;
  // A pooled thread: a tree of small files would otherwise start and end a
  // thread for every entry, which costs more than copying the entry.
  std::unique_ptr<Common::ThreadAccessor> thread;
  try {
    thread = Common::ThreadPool::CreateThread(&advanced_copy_cpp::RunBackupSide, &side, Common::ThreadAccessor::PriorityNormal);
  } catch (const Common::Error&) {
    // Without its producer the restore side would wait on the pipe for ever.
    return advanced_copy_cpp::FileCode(COMMON_LOCATION, File::kBackupError);
  }
  advanced_copy_cpp::CopyStreamReader stream(reader, side);
  Common::Error restored = RestoreFile(target, name, {&stream, callback, restoreFlags}, useTemporary, renamePending);
  reader.Finish();
  thread->Wait();
  if (side.result.Failed() && side.result.GetCode() != FileBackup::kReaderFinished) return side.result;
  return restored;
}

Common::Error AdvancedCopyFile(i_dir* source, const file_identifier* id, ro_dir* target, const unsigned short* name,
                               backup_callback* callback, unsigned int restoreFlags, unsigned int backupFlags,
                               long long sizeHint) {
  bool renamePending = false;
  return AdvancedCopyFile(source, id, target, name, false, renamePending, callback, restoreFlags, backupFlags,
                          sizeHint);
}

// ---------------------------------------------------------------------------

namespace advanced_copy_cpp { namespace {

constexpr unsigned int kLabelUnits = 128;

Common::WString Text(const unsigned short* text) { return text != nullptr ? Common::WString(text) : Common::WString(); }

// An entry's identity: the same folder met again inside itself is a loop.
// The times keep apart folders of different volumes that share a number.
struct EntryIdentity {
  unsigned long long inode = 0;
  long long modification = 0;
  long long change = 0;
  bool operator==(const EntryIdentity&) const = default;
};

EntryIdentity IdentityOf(i_dir::iterator& entry) {
  return {entry.InodeId(), entry.ModificationTime(), entry.StatusChangeTime()};
}

// One folder level of the walk.
struct CopyLevel {
  std::unique_ptr<i_dir> ownedSource;
  i_dir* source = nullptr;
  std::unique_ptr<rio_dir> ownedTarget;
  rio_dir* target = nullptr;
  std::unique_ptr<i_dir::iterator> entries;
  // Copies just the entry it stands on (the source folder itself) as
  // `ownName`, then stops.
  bool topLevel = false;
  Common::WString ownName;
  EntryIdentity identity;
  // The folder entry whose contents are being copied one level down; its
  // own attributes follow them.
  bool pending = false;
  bool pendingOwnCopy = false;
  Common::WString pendingName;
};

class TreeCopy {
 public:
  TreeCopy(bool& renamePending, BackupSizeAccumulator* accumulator)
      : m_renamePending(renamePending), m_accumulator(accumulator) {}

  Common::Error Run(i_dir* source, rio_dir* target);

 private:
  // Steps through the current entry of `level`; a folder entry may push the
  // next level.
  Common::Error CopyEntry(CopyLevel& level);
  Common::Error EnterFolder(CopyLevel& level, i_dir::iterator& entry, std::unique_ptr<i_dir> sub,
                            const Common::WString& targetName, const Common::WString& path);
  // The folder entry's own copy, after its contents.
  void FinishFolder(CopyLevel& level);
  Common::Error CopyOne(CopyLevel& level, i_dir::iterator& entry, const Common::WString& targetName, bool folder);
  bool UsableName(const rio_dir& target, const Common::WString& name) const;
  void PassOver(const Common::WString& path) const;

  bool& m_renamePending;
  BackupSizeAccumulator* m_accumulator;
  std::vector<std::unique_ptr<CopyLevel>> m_levels;
};

bool TreeCopy::UsableName(const rio_dir& target, const Common::WString& name) const {
  if (name.empty() || name == Common::ToWString(u".") || name == Common::ToWString(u"..")) return false;
  for (unsigned short c : name) {
    if (c == u'/' || target.IsPathSeparator(c)) return false;
  }
  return true;
}

void TreeCopy::PassOver(const Common::WString& path) const {
  const Common::WString text = FormatText(TEXT_FILE_COPY_NAME_PASSED_OVER, path);
  Common::Event(Common::kEventWarning, File::kModule, File::kOpenError & 0xFFFF, text.c_str());
}

Common::Error TreeCopy::Run(i_dir* source, rio_dir* target) {
  auto root = std::make_unique<CopyLevel>();
  root->source = source;
  root->target = target;
  // Both parents open: the source folder itself is the one entry copied, onto
  // the target folder, so its own attributes arrive too.
  const Common::WString up = Common::ToWString(u"..");
  std::unique_ptr<i_dir> sourceParent(source->OpenDir(up.c_str()));
  if (sourceParent && sourceParent->IsErrorPending()) sourceParent.reset();
  std::unique_ptr<rio_dir> targetParent;
  if (sourceParent) {
    targetParent.reset(target->OpenDir(up.c_str()));
    if (targetParent && targetParent->IsErrorPending()) targetParent.reset();
  }
  if (sourceParent && targetParent) {
    std::unique_ptr<i_dir::iterator> targetSelf(target->GetSelfIterator());
    const Common::WString ownName =
        targetSelf && !targetSelf->IsErrorPending() ? Text(targetSelf->FileName()) : Common::WString();
    std::unique_ptr<i_dir::iterator> sourceSelf;
    if (UsableName(*target, ownName)) sourceSelf.reset(source->GetSelfIterator());
    // A drive or volume root has no attributes of its own to bring: its
    // contents go straight into the target.
    if (sourceSelf && !sourceSelf->IsErrorPending() && sourceSelf->FileType() == FILE_TYPE_DIRECTORY) {
      root->ownedSource = std::move(sourceParent);
      root->source = root->ownedSource.get();
      root->ownedTarget = std::move(targetParent);
      root->target = root->ownedTarget.get();
      root->entries = std::move(sourceSelf);
      root->topLevel = true;
      root->ownName = ownName;
    }
  }
  // What the probes for parents left behind is not the copy's.
  source->ClearError();
  target->ClearError();
  if (!root->topLevel) {
    std::unique_ptr<i_dir::iterator> self(source->GetSelfIterator());
    if (self && !self->IsErrorPending()) root->identity = IdentityOf(*self);
    source->ClearError();
    root->entries.reset(source->GetIterator());
    if (!root->entries) {
      Common::Error error = source->GetError();
      return error.Failed() ? error : FileCode(COMMON_LOCATION, File::kOpenError);
    }
  }
  m_levels.push_back(std::move(root));

  while (!m_levels.empty()) {
    CopyLevel& level = *m_levels.back();
    if (level.pending) {
      FinishFolder(level);
      if (level.topLevel) {
        m_levels.pop_back();
        continue;
      }
      level.entries->Next();
    }
    if (level.entries->IsErrorPending()) {
      // The end of a listing shows as 0x40002; anything else is a listing
      // that failed part-way, which must not pass for a complete copy.
      Common::Error error = level.entries->GetError();
      if (error.GetCode() != File::kEof) return error;
      m_levels.pop_back();
      continue;
    }
    const std::size_t depth = m_levels.size();
    Common::Error copied = CopyEntry(level);
    if (copied.Failed()) return copied;
    // A pushed level runs next; otherwise this level goes on.
    if (m_levels.size() == depth && !m_levels.back()->pending) {
      if (m_levels.back()->topLevel) {
        m_levels.pop_back();
        continue;
      }
      m_levels.back()->entries->Next();
    }
  }
  return Common::Error();
}

Common::Error TreeCopy::CopyEntry(CopyLevel& level) {
  i_dir::iterator& entry = *level.entries;
  if (m_accumulator != nullptr && m_accumulator->GetCanceled()) return FileCode(COMMON_LOCATION, File::kCanceled);
  const file_type type = entry.FileType();
  const Common::WString name = Text(entry.FileName());
  const Common::WString path = Text(level.source->FullPath()) + name;
  level.source->ClearError();
  if (m_accumulator != nullptr) m_accumulator->SetFileName(path.c_str());
  Common::WString targetName = level.topLevel ? level.ownName : name;
  // A drive's folder gets a name of its own below; any other entry's name
  // must do in the destination as it stands.
  if (!level.topLevel && type <= FILE_TYPE_DIRECTORY && !UsableName(*level.target, targetName)) {
    PassOver(path);
    return Common::Error();
  }
  const bool folder = type >= FILE_TYPE_DIRECTORY;

  if (type > FILE_TYPE_DIRECTORY) {
    // A drive or volume root: its contents go into a folder of its own.
    std::unique_ptr<i_dir> sub(level.source->OpenDir(&entry));
    if (sub && sub->IsErrorPending()) sub.reset();
    std::unique_ptr<i_dir::iterator> targetSelf(level.target->GetSelfIterator());
    const file_type targetType = targetSelf && !targetSelf->IsErrorPending() ? targetSelf->FileType() : FILE_TYPE_REGULAR;
    level.target->ClearError();
    if (targetType == FILE_TYPE_DIRECTORY) {
      unsigned short label[kLabelUnits] = {};
      if (sub) {
        sub->GetVolumeLabel(label, kLabelUnits);
        label[kLabelUnits - 1] = 0;
        sub->ClearError();
      }
      const Common::WString made = CreateNameForDrive(level.target, entry.FileName(), entry.DisplayName(), label);
      if (!UsableName(*level.target, made)) {
        PassOver(path);
        return Common::Error();
      }
      level.target->CreateDir(made.c_str(), nullptr);
      Common::Error created = level.target->GetError();
      if (created.Failed() && created.GetCode() != File::kAlreadyExist) return created;
      targetName = made;
    }
    if (type == FILE_TYPE_LOCAL_DRIVE && targetType == FILE_TYPE_LOCAL_DRIVE) {
      const Common::WString own = Text(targetSelf->FileName());
      if (!own.empty()) targetName = own;
    }
    if (!UsableName(*level.target, targetName)) {
      PassOver(path);
      return Common::Error();
    }
    if (!sub) return NamedError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_COPY_OPEN_SOURCE, path, level.source->GetError());
    level.pendingOwnCopy = false;
    return EnterFolder(level, entry, std::move(sub), targetName, path);
  }

  if (!folder) return CopyOne(level, entry, targetName, false);

  // A folder: made here, filled one level down, its own attributes last. A
  // drive or volume root that stands at the name keeps its own.
  bool ownCopy = true;
  {
    std::unique_ptr<i_dir::iterator> standing(level.target->GetIterator(targetName.c_str()));
    if (standing && !standing->IsErrorPending() && standing->FileType() >= FILE_TYPE_DIRECTORY) {
      std::unique_ptr<rio_dir> there(level.target->OpenDir(targetName.c_str()));
      std::unique_ptr<i_dir::iterator> self(there ? there->GetSelfIterator() : nullptr);
      if (self && !self->IsErrorPending() && self->FileType() > FILE_TYPE_DIRECTORY) ownCopy = false;
    }
    level.target->ClearError();
  }
  if (ownCopy) {
    level.target->CreateDir(targetName.c_str(), nullptr);
    // An existing entry is checked below; any other failure shows there too.
    level.target->ClearError();
  }
  std::unique_ptr<i_dir> sub(level.source->OpenDir(&entry));
  if (sub && sub->IsErrorPending()) sub.reset();
  if (!sub) return NamedError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_COPY_OPEN_SOURCE, path, level.source->GetError());
  level.pendingOwnCopy = ownCopy;
  return EnterFolder(level, entry, std::move(sub), targetName, path);
}

Common::Error TreeCopy::EnterFolder(CopyLevel& level, i_dir::iterator& entry, std::unique_ptr<i_dir> sub,
                                    const Common::WString& targetName, const Common::WString& path) {
  // Only a real folder is entered: a link at the name would take the copy
  // out of the destination.
  {
    std::unique_ptr<i_dir::iterator> standing(level.target->GetIterator(targetName.c_str()));
    const bool real = standing && !standing->IsErrorPending() && standing->FileType() >= FILE_TYPE_DIRECTORY;
    if (!real) {
      Common::Error cause = level.target->GetError();
      return NamedError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_COPY_NOT_A_FOLDER, path, cause);
    }
  }
  // Neither a tree too deep nor a folder met again inside itself (a bind
  // mount below itself) is damage of the source: the copy stops, by name.
  if (m_levels.size() >= kMaxCopyDepth)
    return NamedError(COMMON_LOCATION, File::kRestoreError, TEXT_FILE_COPY_TOO_DEEP, path);
  const EntryIdentity identity = IdentityOf(entry);
  if (identity.inode != 0) {
    for (const auto& outer : m_levels) {
      if (outer->identity == identity)
        return NamedError(COMMON_LOCATION, File::kRestoreError, TEXT_FILE_COPY_LOOP, path);
    }
  }
  std::unique_ptr<rio_dir> targetSub(level.target->OpenDir(targetName.c_str()));
  if (targetSub && targetSub->IsErrorPending()) targetSub.reset();
  if (!targetSub)
    return NamedError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_COPY_NOT_A_FOLDER, path, level.target->GetError());

  auto next = std::make_unique<CopyLevel>();
  next->entries.reset(sub->GetIterator());
  if (!next->entries) {
    Common::Error error = sub->GetError();
    return error.Failed() ? error : FileCode(COMMON_LOCATION, File::kOpenError);
  }
  next->ownedSource = std::move(sub);
  next->source = next->ownedSource.get();
  next->ownedTarget = std::move(targetSub);
  next->target = next->ownedTarget.get();
  next->identity = identity;
  level.pending = true;
  level.pendingName = targetName;
  m_levels.push_back(std::move(next));
  return Common::Error();
}

void TreeCopy::FinishFolder(CopyLevel& level) {
  level.pending = false;
  if (!level.pendingOwnCopy) return;
  level.pendingOwnCopy = false;
  // A folder whose attributes could not be set does not stop the copy; the
  // restore side has said what it lost.
  static_cast<void>(CopyOne(level, *level.entries, level.pendingName, true));
}

Common::Error TreeCopy::CopyOne(CopyLevel& level, i_dir::iterator& entry, const Common::WString& targetName,
                                bool folder) {
  std::unique_ptr<file_identifier> id(entry.GetIdentifier());
  if (!id) {
    Common::Error error = entry.GetError();
    return error.Failed() ? error : FileCode(COMMON_LOCATION, File::kReadError);
  }
  const long long size = folder ? 0 : entry.Size();
  std::unique_ptr<BackupSizeAccumulator> counter;
  if (m_accumulator != nullptr) {
    counter = std::make_unique<BackupSizeAccumulator>(m_accumulator);
    if (!folder) counter->SetLimit(size);
  }
  bool pending = false;
  Common::Error copied = AdvancedCopyFile(level.source, id.get(), level.target, targetName.c_str(), !folder, pending,
                                          counter.get(), 0, 0, size);
  if (!folder && counter) {
    counter->SetFinish();
    m_accumulator->IncTotal(size > 0 ? size : 0);
  }
  if (pending) m_renamePending = true;
  return copied;
}

} }  // namespace advanced_copy_cpp

Common::Error AdvancedCopyDirs(i_dir* source, rio_dir* target, bool, bool& renamePending,
                               advanced_copy_callback* callback) {
  if (source == nullptr || target == nullptr) return advanced_copy_cpp::FileCode(COMMON_LOCATION, File::kInvalidUsage);
  std::unique_ptr<BackupSizeAccumulator> accumulator;
  if (callback != nullptr) accumulator = std::make_unique<BackupSizeAccumulator>(callback);
  advanced_copy_cpp::TreeCopy copy(renamePending, accumulator.get());
  return copy.Run(source, target);
}

// ---------------------------------------------------------------------------

namespace advanced_copy_cpp { namespace {

bool AllowedInName(unsigned short c) {
  if (c < 32) return false;
  switch (c) {
    case u'"':
    case u'*':
    case u'/':
    case u':':
    case u'<':
    case u'>':
    case u'?':
    case u'\\':
    case u'|':
      return false;
    default:
      return true;
  }
}

} }  // namespace advanced_copy_cpp

Common::WString FilterFileName(const unsigned short* text, bool replace) {
  Common::WString out;
  if (text == nullptr) return out;
  bool seenAllowed = false;
  for (const unsigned short* p = text; *p != 0; ++p) {
    if (advanced_copy_cpp::AllowedInName(*p)) {
      out.push_back(*p);
      seenAllowed = true;
    } else if (seenAllowed && replace) {
      out.push_back(u' ');
    }
  }
  while (!out.empty() && out.back() == u' ') out.pop_back();
  return out;
}

Common::WString CreateNameForDrive(i_dir*, const unsigned short* name, const unsigned short* displayName,
                                   const unsigned short* label) {
  const Common::WString raw = advanced_copy_cpp::Text(name);
  if (raw.find(Common::ToWString(u"//")) != Common::WString::npos) return FilterFileName(name, true);
  const Common::WString display = FilterFileName(displayName, false);
  const Common::WString cleaned = FilterFileName(name, false);
  if (!display.empty() && display != cleaned) return display;
  Common::WString out = FilterFileName(label, false);
  if (out.empty()) {
    if (cleaned.size() >= 2) return cleaned;
    out = Common::ToWString(u"Drive");
  }
  if (!cleaned.empty()) out += Common::ToWString(u"(") + cleaned + Common::ToWString(u")");
  return out;
}
