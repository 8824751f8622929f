#include "archive/header_manager.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>

#include "archive/errors.h"
#include "archive/header_item.h"
#include "archive/item_store.h"
#include "archive/layout.h"
#include "archive/offset_setter.h"
#include "archive/pit.h"
#include "archive/read_cache.h"
#include "archive/reader.h"
#include "archive/temp_path.h"
#include "archive/writer.h"
#include "backup/crypt/file_crypt.h"
#include "common/text.h"
#include "common/time.h"
#include "common/trace.h"
#include "file/file_error.h"

namespace Archive::Header {

namespace header_manager_cpp { namespace {

Common::Error Wrap(unsigned long long location, unsigned int code, const Common::Error& cause) {
  return WrapError(location, code, File::ErrorText(code), cause);
}

// Memory or a cancel anywhere in the chain stopped the reading, whatever
// layer (the item index, a codec) said so first: no damage of the archive.
bool StoppedShort(const Common::Error& error) {
  for (Common::Error at = error; at.Failed(); at = at.GetSuberror())
    if (at.GetCode() == File::kOutOfMemory || at.GetCode() == File::kCanceled) return true;
  return false;
}

// Whether the failure is the item index's own, in the temporary folder (a
// file system that is full, read-only or failing), rather than the
// archive's: the index's creation, or a write of SQLite's that failed.
bool IndexFailed(const Common::Error& error) {
  for (Common::Error at = error; at.Failed(); at = at.GetSuberror()) {
    if (at.GetCode() != kItzamFailed || at.GetAString("functionName") == nullptr) continue;
    switch (at.GetNumber("code") & 0xFFu) {
      case 8:   // read-only
      case 10:  // an I/O error
      case 13:  // full
      case 14:  // cannot open
        return true;
      default: break;
    }
  }
  return false;
}

bool FolderFull(const Common::Error& error) {
  for (Common::Error at = error; at.Failed(); at = at.GetSuberror()) {
    if (at.GetCode() == File::kDiskFull) return true;
    if (at.GetCode() == kItzamFailed && at.GetAString("functionName") != nullptr && (at.GetNumber("code") & 0xFFu) == 13)
      return true;
    if (at.GetCode() == Common::kPosixErrorCode) {
      const unsigned long long number = at.GetNumber("errno");
      if (number == ENOSPC || number == EDQUOT) return true;
    }
  }
  return false;
}

// The failure of the item index in the temporary folder, told as such with
// the folder's path: 0x40004 when it is full, else 0x4000A.
Common::Error TemporaryFolderFailure(unsigned long long location, const Common::Error& cause) {
  const Common::WString where = CallArchiveGetTempFilePathCallback(Common::Utf8ToWString("x"));
  std::size_t slash = where.size();
  while (slash > 0 && where[slash - 1] != u'/') --slash;
  Common::WString folder = where.substr(0, slash > 1 ? slash - 1 : slash);
  if (folder.empty()) folder = Common::Utf8ToWString(".");
  Common::Error error = MakeErrorWithMessageAndPath(location, kTemporaryFolderFailed, TEXT_ARCHIVE_TEMPORARY_FOLDER_FAILED, folder);
  // SQLite may tell a write that found no room as an I/O error: the
  // folder's own file system says whether it is full.
  struct statvfs room{};
  const bool noRoom = ::statvfs(Common::WStringToUtf8(folder).c_str(), &room) == 0 &&
                      (room.f_bavail == 0 || (room.f_files != 0 && room.f_favail == 0));
  const unsigned int code = noRoom || FolderFull(cause) ? File::kDiskFull : File::kCreateError;
  Common::Error kind(location, code, File::ErrorText(code));
  kind.AddSuberror(cause);
  error.AddSuberror(kind);
  return error;
}

// The failure a title's chunk holds; a title whose fields run past the
// chunk's content is damage of that chunk.
Common::Error TitleCut(i_file& chunk) {
  Common::Error error = chunk.GetError();
  if (error.GetCode() != File::kEof) return error;
  return DamageIn(COMMON_LOCATION, chunk, "title", "its fields run past the chunk's content", error);
}

} }  // namespace header_manager_cpp

Manager::Manager(std::unique_ptr<Title> title, Common::Error& error, const std::list<PitImpl*>* earlier)
    : m_title(std::move(title)), m_earlier(earlier) {
  error = CreateIndex();
}

Manager::Manager(std::shared_ptr<Item> previousRoot, std::unique_ptr<Title> title, Common::Error& error,
                 const std::list<PitImpl*>* earlier)
    : m_title(std::move(title)), m_earlier(earlier) {
  error = CreateIndex();
  if (error.Failed() || !previousRoot || !previousRoot->GetStore()) return;
  DataBaseTreeHolder* store = m_root->GetStore();
  store->Insert(previousRoot->GetStore());
  if (store->IsErrorPending()) error = store->GetError();
}

Manager::Manager(ri_file* file, Common::Error& error) : m_file(file) {
  error = Common::Error();
  if (!file) {
    error = Common::Error(COMMON_LOCATION, File::kInvalidUsage);
    return;
  }
  const long long header = file->SeekRel(0);
  if (file->IsErrorPending()) {
    error = file->GetError();
    return;
  }
  CachedFile cache(file, nullptr);
  std::unique_ptr<Reader> reader = cache.OpenStream(ComplexOffset(header, 0));
  std::unique_ptr<ri_file> chunk;
  for (;;) {
    char id = 0;
    chunk.reset(reader->NextChunk(id));
    if (!chunk || chunk->IsErrorPending() || reader->IsErrorPending()) break;
    if (ChunkId::IsDataChunk(id) || id == ChunkId::kHeaderEnd) break;
    if (id == ChunkId::kArchiveHeader) {
      std::shared_ptr<Item> root = InitHeadingFromArchiveHeaderChunk(chunk.get(), header, error);
      if (error.IsSuccess()) m_root = std::move(root);
      break;
    }
    if (id == ChunkId::kTitle) {
      m_title = std::make_unique<Title>(chunk.get(), header, false);
      if (chunk->IsErrorPending())
        error = header_manager_cpp::Wrap(COMMON_LOCATION, File::kReadError, header_manager_cpp::TitleCut(*chunk));
      break;
    }
  }
  if (chunk && error.IsSuccess()) {
    if (chunk->IsErrorPending())
      error = chunk->GetError();
    else if (reader->IsErrorPending())
      error = reader->GetError();
  }
  if (!m_title && error.IsSuccess())
    error = DamageAt(COMMON_LOCATION, *file, header, "header", "no title chunk before its data or its end",
                     reader->GetError());
  if (error.IsSuccess() && file->IsErrorPending()) error = file->GetError();
  const ComplexOffset at = reader->GetPos();
  chunk.reset();
  reader.reset();
  file->Seek(WrappingAdd(at.first, at.second));
}

Manager::~Manager() = default;

std::shared_ptr<Item> Manager::InitHeadingFromArchiveHeaderChunk(i_file* chunk, const long long& headerOffset,
                                                                 Common::Error& error) {
  error = CreateIndex();
  if (error.Failed()) return nullptr;
  m_root->ReadRootItem(chunk, 0, error);
  if (error.Failed()) return nullptr;
  m_title = std::make_unique<Title>(chunk, headerOffset, true);
  if (chunk->IsErrorPending()) {
    error = header_manager_cpp::Wrap(COMMON_LOCATION, File::kReadError, header_manager_cpp::TitleCut(*chunk));
    return nullptr;
  }
  return m_root;
}

bool Manager::Save(Writer* writer, long long base, long long& headerOffset, Common::Error& error,
                   bool updateTime) {
  error = Common::Error();
  if (!writer || !m_title) {
    error = Common::Error(COMMON_LOCATION, File::kInvalidUsage);
    return false;
  }
  Common::Error flushed = writer->Flush(true);
  if (flushed.Failed()) {
    error = header_manager_cpp::Wrap(COMMON_LOCATION, File::kWriteError, flushed);
    return false;
  }
  FileWriter* raw = writer->GetRawTarget();
  headerOffset = base + (raw ? raw->GetWriteCount() : 0);
  if (raw && raw->IsErrorPending()) {
    error = header_manager_cpp::Wrap(COMMON_LOCATION, File::kSeekError, raw->GetError());
    return false;
  }
  m_title->SetHeaderOffset(headerOffset);
  if (updateTime) m_title->SetTime(CurrentTime());
  Common::Error failure;
  if (!m_title->Save(writer, failure)) {
    error = header_manager_cpp::Wrap(COMMON_LOCATION, File::kWriteError, failure);
    return false;
  }
  if (m_earlier) {
    for (auto it = m_earlier->rbegin(); it != m_earlier->rend(); ++it) {
      const Manager* header = *it ? (*it)->GetHeader() : nullptr;
      const Title* title = header ? header->GetTitle() : nullptr;
      if (!title || title->GetChunkId() == ChunkId::kArchiveHeader) continue;
      if (!title->Save(writer, failure)) {
        error = header_manager_cpp::Wrap(COMMON_LOCATION, File::kWriteError, failure);
        return false;
      }
    }
  }
  if (!m_skipSaveTree && !WriteTree(writer, error)) return false;
  std::unique_ptr<FileWriter> end;
  Common::Error created = writer->CreateChunk(end, ChunkId::kHeaderEnd, OffsetSetter());
  if (created.IsSuccess() && end) created = end->Close();
  if (created.Failed() || !end) {
    error = header_manager_cpp::Wrap(COMMON_LOCATION, File::kWriteError,
                 created.Failed() ? created : Common::Error(COMMON_LOCATION, File::kWriteError));
    return false;
  }
  end.reset();
  flushed = writer->Flush(true);
  if (flushed.Failed()) {
    error = header_manager_cpp::Wrap(COMMON_LOCATION, File::kWriteError, flushed);
    return false;
  }
  return true;
}

bool Manager::SaveTree(Writer* writer, Common::Error& error) {
  if (!m_skipSaveTree) return false;
  return WriteTree(writer, error);
}

bool Manager::WriteTree(Writer* writer, Common::Error& error) {
  std::unique_ptr<FileWriter> chunk;
  Common::Error created = writer ? writer->CreateChunk(chunk, ChunkId::kItemTree, OffsetSetter())
                                 : Common::Error(COMMON_LOCATION, File::kInvalidUsage);
  if (created.Failed() || !chunk) {
    error = header_manager_cpp::Wrap(COMMON_LOCATION, File::kWriteError,
                 created.Failed() ? created : Common::Error(COMMON_LOCATION, File::kWriteError));
    return false;
  }
  Common::Error failure;
  std::shared_ptr<Item> root = GetTree(failure);
  if (failure.Failed()) {
    error = header_manager_cpp::Wrap(COMMON_LOCATION, File::kReadError, failure);
    return false;
  }
  root->WriteRootItem(chunk.get(), failure);
  if (failure.IsSuccess()) failure = chunk->Close();
  if (failure.Failed()) {
    error = header_manager_cpp::Wrap(COMMON_LOCATION, File::kWriteError, failure);
    return false;
  }
  error = Common::Error();
  return true;
}

std::shared_ptr<Item> Manager::GetTree(Common::Error& error) {
  if (m_root) {
    error = m_treeError;
    return m_root;
  }
  CreateTree(error);
  m_treeError = error;
  return m_root;
}

std::shared_ptr<Item> Manager::GetTree(Common::Error& error) const {
  return const_cast<Manager*>(this)->GetTree(error);
}

void Manager::CreateTree(Common::Error& error) const { const_cast<Manager*>(this)->CreateTree(error); }

void Manager::CreateTree(Common::Error& error) { ReadTreeChunk(nullptr, error); }

Common::Error Manager::ReadTreeInto(const std::shared_ptr<Item>& root) const {
  if (!root || !root->GetStore()) return Common::Error(COMMON_LOCATION, File::kInvalidUsage);
  Common::Error error;
  if (!m_root) {
    const_cast<Manager*>(this)->ReadTreeChunk(root.get(), error);
    return error;
  }
  if (m_treeError.Failed()) return m_treeError;
  if (!m_root->GetStore()) return Common::Error();
  DataBaseTreeHolder* store = root->GetStore();
  store->Insert(m_root->GetStore());
  if (store->IsErrorPending()) error = store->GetError();
  return error;
}

void Manager::ReadTreeChunk(Item* into, Common::Error& error) {
  error = Common::Error();
  bool found = false;
  auto giveUp = [this, into] {
    if (!into) CreateEmptyTree();
  };
  if (!m_file || !m_title) {
    error = Common::Error(COMMON_LOCATION, File::kInvalidUsage);
    giveUp();
    return;
  }
  if (m_file->IsErrorPending()) {
    error = m_file->GetError();
    giveUp();
    return;
  }
  const bool encrypted = m_title->HasKeyInformation();
  ri_file* source = m_file;
  long long start = m_title->GetHeaderOffset();
  std::unique_ptr<ri_file> view;
  if (encrypted) {
    Common::Error wrapped = Crypto::WrapForDecryption(source, m_cryptoKey);
    if (wrapped.Failed() || source == m_file) {
      error = header_manager_cpp::Wrap(COMMON_LOCATION, File::kCreateError,
                   wrapped.Failed() ? wrapped : Common::Error(COMMON_LOCATION, File::kCreateError));
      giveUp();
      return;
    }
    view.reset(source);
    start = m_title->GetTreeOffset();
  }
  {
    CachedFile cache(source, nullptr);
    std::unique_ptr<Reader> reader = cache.OpenStream(ComplexOffset(start, 0));
    std::unique_ptr<ri_file> chunk;
    long long treeChunk = -1;  // where the item tree's chunk starts, once found
    for (;;) {
      char id = 0;
      chunk.reset(reader->NextChunk(id));
      if (!chunk || chunk->IsErrorPending() || reader->IsErrorPending()) break;
      if (ChunkId::IsDataChunk(id) || id == ChunkId::kHeaderEnd) break;
      if (id != ChunkId::kItemTree) {
        if (encrypted) break;
        continue;
      }
      found = true;
      if (auto* stream = dynamic_cast<ChunkReader*>(chunk.get()); stream != nullptr && !encrypted)
        treeChunk = stream->StreamStart() - 1;
      if (into) {
        into->ReadRootItem(chunk.get(), m_title->GetVersion(), error);
      } else {
        error = CreateIndex();
        if (error.Failed()) break;
        m_root->ReadRootItem(chunk.get(), m_title->GetVersion(), error);
      }
      if (error.Failed() && header_manager_cpp::IndexFailed(error)) {
        error = header_manager_cpp::TemporaryFolderFailure(COMMON_LOCATION, error);
        break;
      }
      if (error.IsSuccess()) error = FinishTreeChunk(*chunk, cache);
      break;
    }
    if (chunk && error.IsSuccess()) {
      if (chunk->IsErrorPending())
        error = header_manager_cpp::Wrap(COMMON_LOCATION, File::kReadError, chunk->GetError());
      else if (reader->IsErrorPending())
        error = header_manager_cpp::Wrap(COMMON_LOCATION, File::kReadError, reader->GetError());
    }
    if (error.IsSuccess() && cache.IsErrorPending())
      error = header_manager_cpp::Wrap(COMMON_LOCATION, File::kReadError, cache.GetError());
    // A chunk that could not be read for the system's failure is no proof
    // that there is none.
    if (!found && error.IsSuccess()) {
      const Common::Error cause = reader->GetError();
      error = SystemFailed(cause) ? header_manager_cpp::Wrap(COMMON_LOCATION, File::kReadError, cause)
                                  : DamageAt(COMMON_LOCATION, *m_file, start, "header",
                                             "no item tree chunk before its data or its end", cause);
    }
    // A tree that fails to decode is damage of its chunk, named where the
    // chunk lies, as a failed data chunk is.
    if (error.Failed() && treeChunk >= 0 && !NamesItsPlace(error) && !header_manager_cpp::StoppedShort(error) &&
        !error.Contains(kTemporaryFolderFailed))
      error = DamageAt(COMMON_LOCATION, cache, treeChunk, "item tree's chunk", "its tree does not decode", error);
  }
  view.reset();
  giveUp();
  if (error.IsSuccess() && m_file->IsErrorPending()) error = header_manager_cpp::Wrap(COMMON_LOCATION, File::kSeekError, m_file->GetError());
}

Common::Error Manager::CheckEndMark() const {
  if (!m_file || !m_title) return Common::Error(COMMON_LOCATION, File::kInvalidUsage);
  if (m_title->HasKeyInformation()) return Common::Error();
  const long long start = m_title->GetHeaderOffset();
  const long long size = m_file->Size();
  const long long was = m_file->SeekRel(0);
  if (m_file->IsErrorPending()) return header_manager_cpp::Wrap(COMMON_LOCATION, File::kSeekError, m_file->GetError());
  Common::Error error;
  {
    CachedFile cache(m_file, nullptr);
    std::unique_ptr<Reader> reader = cache.OpenStream(ComplexOffset(start, 0));
    std::unique_ptr<ri_file> chunk;
    long long mark = -1;
    for (;;) {
      char id = 0;
      chunk.reset(reader->NextChunk(id));
      if (!chunk || chunk->IsErrorPending() || reader->IsErrorPending()) break;
      if (ChunkId::IsDataChunk(id)) break;
      if (id != ChunkId::kHeaderEnd) continue;
      auto* stream = dynamic_cast<ChunkReader*>(chunk.get());
      if (stream == nullptr) break;
      mark = stream->StreamStart() - 1;
      // The mark holds nothing: reading it to its end checks its checksum.
      char byte = 0;
      unsigned long got = 0;
      do stream->Read(&byte, 1, got);
      while (got != 0 && !stream->IsErrorPending());
      if (!stream->IsErrorPending()) stream->Close();
      break;
    }
    if (chunk && chunk->IsErrorPending())
      error = chunk->GetError();
    else if (reader->IsErrorPending())
      error = reader->GetError();
    if (error.IsSuccess() && cache.IsErrorPending()) error = cache.GetError();
    if (error.IsSuccess() && mark < 0)
      error = DamageAt(COMMON_LOCATION, cache, start, "header", "no end mark after its chunks");
    if (error.IsSuccess()) {
      chunk.reset();
      const ComplexOffset at = reader->GetPos();
      const long long end = WrappingAdd(at.first, at.second);
      if (end != size - static_cast<long long>(Tail::kSize))
        error = DamageAt(COMMON_LOCATION, cache, mark, "end mark",
                         DamageReason("the tail should follow it at byte %lld, the archive's tail lies at %lld", end,
                                      size - static_cast<long long>(Tail::kSize)));
    }
    if (error.Failed() && !NamesItsPlace(error))
      error = DamageAt(COMMON_LOCATION, cache, mark >= 0 ? mark : start, mark >= 0 ? "end mark" : "header",
                       "it does not read", error);
  }
  m_file->Seek(was);
  if (error.IsSuccess() && m_file->IsErrorPending())
    error = header_manager_cpp::Wrap(COMMON_LOCATION, File::kSeekError, m_file->GetError());
  return error;
}

Common::Error Manager::FinishTreeChunk(ri_file& chunk, CachedFile& cache) {
  // The tree is used only once its chunk's checksum stands behind it: a
  // damaged stream may decode into a tree and run on past its chunk.
  auto* stream = dynamic_cast<ChunkReader*>(&chunk);
  if (stream == nullptr) return Common::Error();
  const long long used = stream->SeekRel(0);
  const long long size = stream->Size();
  if (stream->IsErrorPending()) return header_manager_cpp::Wrap(COMMON_LOCATION, File::kReadError, stream->GetError());
  if (m_title->GetVersion() >= kVersion52 && used >= 0 && size != used) {
    char reason[96];
    std::snprintf(reason, sizeof reason, "the item tree ends %lld bytes before its chunk does", size - used);
    return ChunkDamage(cache, stream->StreamStart() - 1, reason);
  }
  stream->Close();
  if (stream->IsErrorPending()) return header_manager_cpp::Wrap(COMMON_LOCATION, File::kReadError, stream->GetError());
  return Common::Error();
}

Common::Error Manager::CreateIndex() {
  const Common::Error error = CreateDefaultTree();
  // No index to hold the items: the temporary folder's failure, unless
  // memory ran out or a cancel came.
  if (error.Failed() && !header_manager_cpp::StoppedShort(error))
    return header_manager_cpp::TemporaryFolderFailure(COMMON_LOCATION, error);
  return error;
}

void Manager::CreateEmptyTree() {
  if (!m_root) m_root = std::make_shared<Item>(FILE_TYPE_REGULAR);
}

Common::Error Manager::CreateDefaultTree() {
  auto* store = new DataBaseTreeHolder();
  if (store->IsErrorPending()) {
    Common::Error error = store->GetError();
    delete store;
    return error;
  }
  auto root = std::make_shared<Item>(FILE_TYPE_REGULAR);
  if (!store->InsertItem(Common::WString(), root)) {
    Common::Error error = store->GetError();
    delete store;
    return error.Failed() ? error : Common::Error(COMMON_LOCATION, File::kCreateError);
  }
  m_root = std::move(root);
  return Common::Error();
}

unsigned long long Manager::GetSizeOnDisk() const {
  const unsigned long long sum = m_title->GetBackupedDataSize() + m_title->GetUnchangedDataSize();
  if (sum != 0) return sum;
  Common::Error error;
  std::shared_ptr<Item> root = GetTree(error);
  if (error.Failed() || !root) {
    Common::Event(Common::kEventWarning, error);
    return 0;
  }
  return static_cast<unsigned long long>(root->CalcItemsSizeOnDiskRecursively());
}

Manager::Guid Manager::GetParentPitID() const {
  return Archive::GetParentPitID(m_title->GetNumber(), m_title->GetBackupType(), m_earlier);
}

}  // namespace Archive::Header
