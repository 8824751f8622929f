#include "file/backup/backup_file.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/endian.h"
#include "common/text_table.h"
#include "common/time.h"
#include "file/backup/chunk_records.h"
#include "file/dir_ioctl.h"
#include "file/file_ioctl.h"
#include "file/file_error.h"

namespace backup_file_cpp { namespace {

Common::Error Canceled() { return Common::Error(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED); }

Common::Error OutOfMemory() { return Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY); }

// The error an object holds, or `fallback` when it holds none.
Common::Error TakeOr(file_object& object, Common::Error fallback) {
  Common::Error error = object.GetError();
  return error.Failed() ? error : fallback;
}

// Writes one chunk of `bytes` in a single block; the stream ends with the call.
Common::Error WriteChunk(file_backup_writer& writer, char kind, const void* bytes, std::size_t size) {
  std::unique_ptr<file_backup_stream> chunk = writer.CreateChunk(kind);
  if (!chunk) return TakeOr(writer, Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
  std::unique_ptr<file_backup_raw_data_factory::raw_data> block = chunk->CreateRawData(size);
  if (!block) return TakeOr(*chunk, OutOfMemory());
  if (size != 0) std::memcpy(block->Data(), bytes, size);
  chunk->Write(std::move(block));
  if (chunk->IsErrorPending()) return chunk->GetError();
  return Common::Error();
}

bool AskCanceled(const backup_callback* callback) { return callback != nullptr && callback->GetCanceled(); }

// The largest file stored as plain data without a look for its holes: the
// usual block, the least a hole can be.
constexpr long long kWholeFileMost = 4096;

// The first run of data at or after `from` as the file's file system maps
// it; false where the file cannot tell.
bool NextData(i_file& source, long long from, long long& data, long long& hole) {
  ioctl_next_data request;
  request.code = kIoctlNextData;
  request.from = from;
  source.IOCTL(request);
  if (source.IsErrorPending()) {
    source.ClearError();
    return false;
  }
  data = request.data;
  hole = request.hole;
  return true;
}

// A read whose caller reads the file again once it is seen changed stops
// there: every byte read after it would be stored and given up (a file
// rewritten all the while its read lasts took three times its size in the
// archive). The file read is looked at every kWatchedBytes, not before its
// first byte: a small file costs no status more; and only while its name
// still leads to that file is the read stopped, as the next read goes by
// name.
constexpr long long kWatchedBytes = 1ll << 20;

class ReadWatch {
 public:
  // `read` holds the status the read is measured against.
  ReadWatch(i_dir* dir, const file_identifier* id, i_file& source, backup_file_read& read)
      : m_dir(dir), m_id(id), m_source(source), m_read(read) {}

  // True where the read stops with `done` bytes read (then noted in `read`).
  bool Cut(long long done) {
    if (m_done || done < m_next) return false;
    m_next = done + kWatchedBytes;
    ioctl_get_file_status status;
    status.code = kIoctlGetFileStatus;
    m_source.IOCTL(status);
    if (m_source.IsErrorPending()) {
      // The file cannot tell: it is read whole and judged after.
      m_source.ClearError();
      m_done = true;
      return false;
    }
    if (status.links != 0 && status.size == m_read.sizeBefore && status.modification == m_read.modifiedBefore &&
        status.change == m_read.changedBefore)
      return false;
    m_done = true;
    if (status.links == 0 || status.inode == 0 || m_id == nullptr) return false;
    Common::Error gone;
    std::unique_ptr<i_dir::iterator> at = BackupHelpers::BackupEntry(m_dir, m_id, gone);
    const bool same = at && at->FileType() == FILE_TYPE_REGULAR && at->InodeId() == status.inode;
    if (at) at->ClearError();
    m_dir->ClearError();
    m_read.cutShort = same;
    return same;
  }

 private:
  i_dir* m_dir;
  const file_identifier* m_id;
  i_file& m_source;
  backup_file_read& m_read;
  long long m_next = kWatchedBytes;
  bool m_done = false;
};

// One block holding the head of a sparse-block record: the data of
// [offset, offset + length) follows it.
Common::Error PutSparseHead(file_backup_stream& sink, long long offset, long long length) {
  FileBackup::Win32StreamHeader header;
  header.id = FileBackup::kWin32StreamSparseBlock;
  header.attributes = FileBackup::kWin32StreamAttributeSparse;
  header.size = static_cast<std::uint64_t>(length) + FileBackup::kWin32SparseOffsetSize;
  unsigned char bytes[FileBackup::kWin32StreamHeaderSize + FileBackup::kWin32SparseOffsetSize];
  unsigned char encoded[FileBackup::kWin32StreamHeaderSize];
  header.EncodeTo(encoded);
  std::memcpy(bytes, encoded, sizeof encoded);
  Common::StoreLE64(bytes + sizeof encoded, static_cast<std::uint64_t>(offset));
  std::unique_ptr<file_backup_raw_data_factory::raw_data> block = sink.CreateRawDataCopy(bytes, sizeof bytes);
  if (!block) return TakeOr(sink, OutOfMemory());
  sink.Write(std::move(block));
  if (sink.IsErrorPending()) return sink.GetError();
  return Common::Error();
}

// A file with holes, stored as the runs of data its file system maps
// (zeros it allocated included) in the sparse-block records of a Win32
// stream chunk, so that its restore allocates what the source did and no
// more; a hole at its end is one empty record at its size. A run that
// shrinks while it is read is filled up with the zeros the file now reads
// as. `stored` stays false for a file without holes or one whose file
// system cannot tell: its bytes go as they are.
// `known` (>= 0), the size the entry's status gave: a file that small has
// its status read no more here.
// `watch`, when given, may stop the copy (its record then ends short).
Common::Error BackupSparseStream(i_file& source, file_backup_writer& writer, const backup_file_params& params,
                                 long long known, ReadWatch* watch, bool& stored, long long& length) {
  stored = false;
  length = 0;
  if (known >= 0 && known <= kWholeFileMost) return Common::Error();
  auto* seekable = dynamic_cast<raccess_file*>(&source);
  if (seekable == nullptr) return Common::Error();
  const long long size = seekable->Size();
  length = size;
  if (source.IsErrorPending()) {
    source.ClearError();
    return Common::Error();
  }
  // A file of one block or less is read whole: a hole in it saves nothing
  // in the archive (its zeros compress away, and a restore makes holes of
  // zero blocks again), and looking for its holes cost three seeks a file
  // on a tree of small files.
  if (size <= kWholeFileMost) return Common::Error();
  long long data = 0, hole = 0;
  const bool mapped = NextData(source, 0, data, hole);
  if (!mapped || (data == 0 && hole >= size)) {
    // The look-up moved the position: the bytes go as they are, from the start.
    seekable->Seek(0);
    if (source.IsErrorPending()) return source.GetError();
    return Common::Error();
  }
  std::unique_ptr<file_backup_stream> chunk = writer.CreateChunk(FileBackup::kChunkWin32Stream);
  if (!chunk) return TakeOr(writer, Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
  stored = true;
  backup_callback* callback = params.callback;
  long long total = 0;
  long long end = 0;
  while (data >= 0 && data < size) {
    const long long stop = std::min(hole, size);
    if (stop <= data) break;
    if (Common::Error put = PutSparseHead(*chunk, data, stop - data); put.Failed()) return put;
    seekable->Seek(data);
    if (source.IsErrorPending()) return source.GetError();
    bool shrunk = false;
    for (long long at = data; at < stop;) {
      if (AskCanceled(callback)) return Canceled();
      if (watch != nullptr && watch->Cut(total)) {
        length = at;
        return Common::Error();
      }
      std::unique_ptr<file_backup_raw_data_factory::raw_data> block =
          chunk->CreateRawData(file_backup_raw_data_factory::kDefaultSize);
      if (!block) return TakeOr(*chunk, OutOfMemory());
      const unsigned long want = static_cast<unsigned long>(
          std::min<long long>(stop - at, static_cast<long long>(std::min<std::uint64_t>(block->length, 0x40000000u))));
      unsigned long got = 0;
      if (!shrunk) source.Read(block->Data(), want, got);
      if (source.IsErrorPending()) {
        chunk->TidyRawData(std::move(block));
        return source.GetError();
      }
      if (got < want) {
        shrunk = true;
        std::memset(block->Data() + got, 0, want - got);
      }
      block->length = want;
      chunk->Write(std::move(block));
      if (chunk->IsErrorPending()) return chunk->GetError();
      at += static_cast<long long>(want);
      total += static_cast<long long>(want);
      if (callback != nullptr) callback->SetProcessed(total);
    }
    end = stop;
    if (stop >= size || !NextData(source, stop, data, hole)) break;
  }
  // The runs the file system gave back stop short of the size: the rest
  // is a hole, or reads as one.
  if (end < size) return PutSparseHead(*chunk, size, 0);
  return Common::Error();
}

// BackupPlainStream, which `watch`, when given, may stop.
Common::Error PlainStream(i_file* source, file_backup_stream* sink, const backup_file_params& params,
                          long long* copied, long long expected, ReadWatch* watch) {
  backup_callback* callback = params.callback;
  long long total = 0;
  long long ignored = 0;
  long long& bytes = copied != nullptr ? *copied : ignored;
  bytes = 0;
  for (;;) {
    if (AskCanceled(callback)) return Canceled();
    if (watch != nullptr && watch->Cut(bytes)) return Common::Error();
    std::unique_ptr<file_backup_raw_data_factory::raw_data> block =
        sink->CreateRawData(file_backup_raw_data_factory::kDefaultSize);
    if (!block) return TakeOr(*sink, OutOfMemory());
    const unsigned long room = block->length > 0xFFFFFFFFull ? 0xFFFFFFFFul : static_cast<unsigned long>(block->length);
    unsigned long got = 0;
    source->Read(block->Data(), room, got);
    if (source->IsErrorPending()) {
      sink->TidyRawData(std::move(block));
      return source->GetError();
    }
    if (got == 0) {
      sink->TidyRawData(std::move(block));
      return Common::Error();
    }
    block->length = got;
    if (AskCanceled(callback)) {
      sink->TidyRawData(std::move(block));
      return Canceled();
    }
    sink->Write(std::move(block));
    if (sink->IsErrorPending()) return sink->GetError();
    bytes += static_cast<long long>(got);
    if (callback != nullptr) {
      total += static_cast<long long>(got);
      callback->SetProcessed(total);
    }
    if (expected >= 0 && got < room && bytes >= expected) return Common::Error();
  }
}

} }  // namespace backup_file_cpp

std::unique_ptr<file_backup_raw_data_factory::raw_data> CreateChunkPosixAttributes(file_type type,
                                                                                    std::size_t linkUnits) {
  if (linkUnits > FileBackup::kMaxLinkUnits) return nullptr;
  const std::size_t size = FileBackup::PosixRecordSize(type, linkUnits);
  file_backup_raw_data_factory factory;
  std::unique_ptr<file_backup_raw_data_factory::raw_data> block = factory.CreateRawData(size);
  if (!block) return nullptr;
  std::memset(block->buffer.get(), 0, size);
  FileBackup::PosixHead head;
  head.length = static_cast<std::uint32_t>(size);
  head.type = type;
  head.EncodeTo(block->buffer.get());
  return block;
}

Common::Error BackupFile(i_dir* dir, const file_identifier* id, const backup_file_params& params) {
  if (dir == nullptr) return Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  if (params.writer == nullptr) return Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
  ioctl_backup_file request{};
  request.code = kIoctlBackupFile;
  request.params = params;
  request.file = id;
  dir->IOCTL(request);
  Common::Error answer = dir->GetError();
  if (answer.GetCode() == File::kUnsupported) return BackupHelpers::CommonBackupFile(dir, id, params);
  return answer;
}

namespace BackupHelpers {

std::unique_ptr<i_dir::iterator> BackupEntry(i_dir* dir, const file_identifier* id, Common::Error& error) {
  std::unique_ptr<i_dir::iterator> entry(id != nullptr ? dir->GetIterator(id) : dir->GetSelfIterator());
  if (entry && !entry->IsErrorPending()) return entry;
  error = dir->GetError();
  if (error.IsSuccess()) error = entry ? entry->GetError() : Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  return nullptr;
}

Common::Error CommonBackupFile(i_dir* dir, const file_identifier* id, const backup_file_params& params) {
  if (dir == nullptr) return Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  if (params.writer == nullptr) return Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
  Common::Error failed;
  std::unique_ptr<i_dir::iterator> entry = BackupEntry(dir, id, failed);
  if (!entry) return failed;
  return CommonBackupFile(dir, id, *entry, params);
}

Common::Error CommonBackupFile(i_dir* dir, const file_identifier* id, i_dir::iterator& iterator,
                               const backup_file_params& params, unsigned int* flags, bool* flagsRead,
                               std::unique_ptr<i_file>* opened) {
  if (flagsRead != nullptr) *flagsRead = false;
  if (dir == nullptr) return Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  if (params.writer == nullptr) return Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
  file_backup_writer& writer = *params.writer;
  i_dir::iterator* entry = &iterator;

  const unsigned int type = entry->FileType();
  // The folder itself, and its name no longer leads to a folder (a link
  // put there since the walk entered it): gone from its name, never stored
  // as a folder whose record says otherwise.
  if (id == nullptr && !FileTypeIsFolder(static_cast<file_type>(type))) {
    entry->ClearError();
    Common::Error gone(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
    gone.AddPosixError(ESTALE);
    return gone;
  }
  unsigned int attributes = entry->DOSAttributes();
  if (attributes == FileBackup::kNoDosAttributes) attributes = type >= FILE_TYPE_DIRECTORY ? FileBackup::kDosDirectory : 0;
  if (id == nullptr) attributes |= FileBackup::kDosDirectory;
  const bool withAttributes = (params.flags & kBackupFlagNoAttributes) == 0;

  if (withAttributes) {
    unsigned char bytes[FileBackup::kDosAttributesSize];
    Common::StoreLE32(bytes, attributes);
    Common::Error written = backup_file_cpp::WriteChunk(writer, FileBackup::kChunkDosAttributes, bytes, sizeof bytes);
    if (written.Failed()) return written;
  }

  if ((type == FILE_TYPE_REGULAR || type == FILE_TYPE_SYMLINK_2) && (params.flags & kBackupFlagNoData) == 0) {
    std::unique_ptr<i_file> source(dir->OpenI(entry, true));
    if (!source) return backup_file_cpp::TakeOr(*dir, Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    backup_file_read* read = params.read;
    // Only a regular file's size says how much its read will find; the
    // size before the read counts only where the read is checked after.
    long long known = -1;
    if (read != nullptr) {
      *read = backup_file_read{};
      read->sizeBefore = entry->Size();
      read->modifiedBefore = entry->ModificationTime();
      read->changedBefore = entry->StatusChangeTime();
      if (!entry->IsErrorPending() && type == FILE_TYPE_REGULAR) known = read->sizeBefore;
      entry->ClearError();
    }
    bool sparse = false;
    long long length = 0;
    std::optional<backup_file_cpp::ReadWatch> watch;
    if (read != nullptr && params.cutWhenChanged && type == FILE_TYPE_REGULAR) watch.emplace(dir, id, *source, *read);
    backup_file_cpp::ReadWatch* watching = watch ? &*watch : nullptr;
    if (Common::Error copied =
            backup_file_cpp::BackupSparseStream(*source, writer, params, known, watching, sparse, length);
        copied.Failed())
      return copied;
    if (!sparse) {
      std::unique_ptr<file_backup_stream> chunk = writer.CreateChunk(FileBackup::kChunkData);
      if (!chunk) return backup_file_cpp::TakeOr(writer, Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
      Common::Error copied = backup_file_cpp::PlainStream(source.get(), chunk.get(), params, &length, known, watching);
      if (copied.Failed()) return copied;
    }
    if (read != nullptr) {
      // One status read after the data: a file rewritten or cut while it
      // was read shows in its size or times. The file read answers for
      // itself where it can: a rename away or a removal changes its status
      // time, and a removed one has no name left; its name is looked up
      // only where the file cannot tell.
      read->read = true;
      read->bytes = length;
      read->statusTakenAt = CurrentTime();
      ioctl_get_file_status status;
      status.code = kIoctlGetFileStatus;
      source->IOCTL(status);
      unsigned long long inode = 0;
      if (!source->IsErrorPending()) {
        inode = status.inode;
        read->sizeAfter = status.links == 0 ? -1 : status.size;
        read->modifiedAfter = status.modification;
        read->changedAfter = status.change;
        read->changeInWholeSeconds = status.changeInWholeSeconds;
      } else {
        source->ClearError();
        Common::Error gone;
        if (std::unique_ptr<i_dir::iterator> after = BackupEntry(dir, id, gone)) {
          read->sizeAfter = after->Size();
          read->modifiedAfter = after->ModificationTime();
          read->changedAfter = after->StatusChangeTime();
        } else {
          read->sizeAfter = -1;
        }
        dir->ClearError();
      }
      // Only the change time moved: a rename away, a removal, or anything
      // done to the file at its name (attributes, a link, or new bytes
      // with their times set back, which no status shows). Which one is
      // asked of the name, only here, where it is rare.
      if (read->sizeAfter == -1) {
        read->leftItsName = true;
        // Removed, or another file renamed over it: asked of the name, as
        // only a file gone from it comes here.
        if (id != nullptr) {
          Common::Error gone;
          std::unique_ptr<i_dir::iterator> after = BackupEntry(dir, id, gone);
          read->replaced = after && (after->FileType() != type || (inode != 0 && after->InodeId() != inode));
          if (after) after->ClearError();
          dir->ClearError();
        }
      } else if (read->changedAfter != read->changedBefore && id != nullptr) {
        Common::Error gone;
        std::unique_ptr<i_dir::iterator> after = BackupEntry(dir, id, gone);
        read->leftItsName = !after || after->FileType() != type || (inode != 0 && after->InodeId() != inode);
        if (after) after->ClearError();
        dir->ClearError();
      }
    }
    if (flags != nullptr && flagsRead != nullptr) {
      // The same file as its data, without a second open of it by name.
      ioctl_get_unix_flags request;
      request.code = kIoctlGetUnixFlags;
      request.flags = 0;
      source->IOCTL(request);
      if (source->IsErrorPending()) {
        source->ClearError();
      } else {
        *flags = request.flags;
        *flagsRead = true;
      }
    }
    if (opened != nullptr) *opened = std::move(source);
  }

  if (!withAttributes) return Common::Error();

  FileBackup::Times times;
  times.modification = entry->ModificationTime();
  times.creation = entry->CreationTime();
  // 0 is a time too (1970-01-01 00:00:00.000, or less than a millisecond
  // after): only an entry that cannot tell its times goes without.
  const bool known = !entry->IsErrorPending();
  entry->ClearError();
  if (known || times.modification != 0 || times.creation != 0) {
    unsigned char bytes[FileBackup::kTimesSize];
    times.EncodeTo(bytes);
    Common::Error written = backup_file_cpp::WriteChunk(writer, FileBackup::kChunkTimes, bytes, sizeof bytes);
    if (written.Failed()) return written;
  }

  const unsigned int mode = entry->UnixPermissions();
  const bool special = type >= FILE_TYPE_CHAR_DEVICE && type <= FILE_TYPE_SOCKET;
  const bool link = type == FILE_TYPE_SYMLINK;
  if (!special && !link && mode == FileBackup::kNoPermissions) return Common::Error();
  const unsigned short* target = link ? entry->SymbolicLinkTarget() : nullptr;
  std::size_t units = 0;
  while (target != nullptr && target[units] != 0) ++units;
  // A target no record can hold is damage in the source, not something to cut.
  if (units > FileBackup::kMaxLinkUnits) return Common::Error(COMMON_LOCATION, File::kBackupError, TEXT_FILE_BACKUP_ERROR);

  std::unique_ptr<file_backup_raw_data_factory::raw_data> record =
      CreateChunkPosixAttributes(static_cast<file_type>(type), units);
  if (!record) return backup_file_cpp::OutOfMemory();
  unsigned char* bytes = record->buffer.get();
  FileBackup::PosixHead head = FileBackup::PosixHead::DecodeFrom(bytes);
  head.owner = entry->OwnerID();
  head.group = entry->GroupID();
  head.mode = mode;
  head.EncodeTo(bytes);
  if (type == FILE_TYPE_CHAR_DEVICE || type == FILE_TYPE_BLOCK_DEVICE) {
    Common::StoreLE32(bytes + FileBackup::kPosixHeadSize, entry->DeviceMajor());
    Common::StoreLE32(bytes + FileBackup::kPosixHeadSize + 4, entry->DeviceMinor());
  } else if (link) {
    Common::StoreLE16(bytes + FileBackup::kPosixHeadSize, static_cast<std::uint16_t>(units));
    for (std::size_t i = 0; i < units; ++i)
      Common::StoreLE16(bytes + FileBackup::kPosixHeadSize + 2 + 2 * i, target[i]);
    // The block came zeroed: the terminating unit is already there.
  }
  return backup_file_cpp::WriteChunk(writer, FileBackup::kChunkPosixAttributes, bytes, static_cast<std::size_t>(record->length));
}

Common::Error BackupPlainStream(i_file* source, file_backup_stream* sink, const backup_file_params& params,
                                long long* copied, long long expected) {
  return backup_file_cpp::PlainStream(source, sink, params, copied, expected, nullptr);
}

}  // namespace BackupHelpers
