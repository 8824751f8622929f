#include "backup/appender.h"

#include <new>

#include "backup/archive_create.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace backupmedia {

namespace {

const unsigned short kDot[] = {u'.', 0};

Common::Error MakeError(unsigned long long location, unsigned int code) {
  return Common::Error(location, code, File::ErrorText(code));
}

}  // namespace

// ---------------------------------------------------------------------------

MultiFileArchiveBufferedWriter::MultiFileArchiveBufferedWriter(ReaderFileSpace* readerSpace,
                                                               ExtendedFileSpace* space,
                                                               const unsigned short* name,
                                                               ArchiveCallback* callback,
                                                               bool firstVolumeFlag,
                                                               long long chunkSize)
    : MultiFileArchiveWriter(space, name, callback, firstVolumeFlag, chunkSize),
      m_readerSpace(readerSpace) {}

MultiFileArchiveBufferedWriter::~MultiFileArchiveBufferedWriter() = default;

long long MultiFileArchiveBufferedWriter::GetCacheSizeToRemove(long long written,
                                                               long long flushedPosition) {
  if (written == 0) return 0;
  const long long kept = flushedPosition - static_cast<long long>(GetCache().BeginPosition());
  return kept > 0 ? kept / 2 : 0;
}

void MultiFileArchiveBufferedWriter::PrepareVolumeCreation() {
  const auto& paths = GetPrevVolumes();
  if (paths.empty() || !m_readerSpace) return;
  long long total = 0;
  long long last = 0;
  for (const Common::WString& path : paths) {
    const unsigned short* name = path.c_str();
    m_readerSpace->OpenDirOfFile(name);
    if (m_readerSpace->IsErrorPending()) {
      SetError(m_readerSpace->GetError());
      return;
    }
    ri_dir* dir = m_readerSpace->Current();
    std::unique_ptr<i_dir::iterator> entry(dir ? dir->GetIterator(name) : nullptr);
    if (!dir || dir->IsErrorPending() || !entry) {
      Common::Error e = dir ? dir->GetError() : Common::Error();
      if (e.IsSuccess()) e = MakeError(COMMON_LOCATION, File::kNotFound);
      SetError(e);
      return;
    }
    // A volume holds at most what its link says: bytes behind that are the
    // start of a trailer that did not fit.
    long long data = std::max(0ll, entry->Size() - static_cast<long long>(kVolumeHeaderSize));
    if (const BackupVolumeLink* link = LinkOfPath(path))
      data = std::min(data, static_cast<long long>(link->dataSize));
    total += data;
    if (path == LastClosedPath()) last = data;
  }
  // The cache must still hold every byte from the measured end on, or data
  // was lost that can no longer be written again.
  const long long end = ClosedPathsBase() + total;
  if (GetCache().BeginPosition() <= static_cast<unsigned long long>(std::max(0ll, end))) {
    SetLastVolumeSize(last);
    SetCacheFlushedSize(end);
  } else {
    SetError(MakeError(COMMON_LOCATION, File::kWriteError));
  }
}

// ---------------------------------------------------------------------------

MultiFileArchiveAppender::MultiFileArchiveAppender(MultiFileArchiveReader* reader,
                                                   MultiFileArchiveWriter* writer)
    : m_reader(reader), m_writer(writer) {}

MultiFileArchiveAppender::~MultiFileArchiveAppender() {
  m_reader.reset();
  m_writer.reset();
}

void MultiFileArchiveAppender::InitArchive(bool findLast) {
  if (IsErrorPending()) return;
  m_reader->InitArchive(findLast);
  TakeErrorFrom(m_reader.get());
  if (IsErrorPending()) return;
  m_writer->SetReader(m_reader.get());
  TakeErrorFrom(m_writer.get());
}

void MultiFileArchiveAppender::Read(void* buffer, unsigned long size, unsigned long& got) {
  got = 0;
  if (IsErrorPending()) return;
  m_reader->Read(buffer, size, got);
  TakeErrorFrom(m_reader.get());
}

void MultiFileArchiveAppender::Write(const void* data, unsigned long size, unsigned long& done) {
  done = 0;
  if (IsErrorPending()) return;
  m_reader->CloseVolumes();
  m_writer->Write(data, size, done);
  TakeErrorFrom(m_writer.get());
}

void MultiFileArchiveAppender::Flush() {
  if (IsErrorPending()) return;
  m_reader->CloseVolumes();
  m_writer->Flush();
  TakeErrorFrom(m_writer.get());
}

void MultiFileArchiveAppender::Truncate(long long) {
  if (!IsErrorPending()) SetError(MakeError(COMMON_LOCATION, File::kUnsupported));
}

void MultiFileArchiveAppender::IOCTL(ioctl_argument& request) {
  if (IsErrorPending()) {
    // Requests that store no error reach the writer all the same.
    if (request.code == kIoctlWriteLock || request.code == kIoctlEject) m_writer->IOCTL(request);
    return;
  }
  m_reader->IOCTL(request);
  TakeErrorFrom(m_reader.get());
  if (PeekError().GetCode() != File::kUnsupported) return;
  ClearError();
  m_writer->IOCTL(request);
  TakeErrorFrom(m_writer.get());
}

long long MultiFileArchiveAppender::Size() { return m_reader->Size(); }
long long MultiFileArchiveAppender::Seek(long long position) { return m_reader->Seek(position); }
long long MultiFileArchiveAppender::SeekRel(long long delta) { return m_reader->SeekRel(delta); }
long long MultiFileArchiveAppender::SeekEnd(long long delta) { return m_reader->SeekEnd(delta); }

}  // namespace backupmedia

namespace {

template <bool kBuffered>
rio_file* AppendMultiFileArchiveImpl(rio_dir* dir, const unsigned short* name,
                                     ArchiveCallback* readCallback, ArchiveCallback* writeCallback,
                                     const MultiFileArchiveParameters& parameters, Common::Error& error,
                                     bool findLast) {
  using namespace backupmedia;
  std::unique_ptr<ArchiveCallback> reads(readCallback);
  std::unique_ptr<ArchiveCallback> writes(writeCallback);
  rio_dir* handle = dir ? dir->OpenDir(kDot) : nullptr;
  if (dir && !handle) {
    // The folder's own failure (no access, gone, a dead share) is what the
    // caller must hear, not a want of memory.
    error = dir->GetError();
    if (error.IsSuccess()) error = MakeError(COMMON_LOCATION, File::kNotFound);
    dir->ClearError();
    return nullptr;
  }
  if (dir) dir->ClearError();
  std::unique_ptr<ExtendedFileSpace> space(
      CreateFileSpaceWrapper(handle ? static_cast<o_dir*>(handle) : nullptr, parameters));
  if (!space) {
    error = MakeError(COMMON_LOCATION, File::kOutOfMemory);
    return nullptr;
  }
  const unsigned short* fileName = name;
  space->OpenDirOfFile(fileName);
  if (space->IsErrorPending()) {
    error = space->GetError();
    return nullptr;
  }
  const unsigned short* readerName = name;
  std::unique_ptr<ReaderFileSpace> readerSpace(CreateReaderFileSpace(dir, readerName, error));
  if (!readerSpace) return nullptr;
  std::unique_ptr<ReaderFileSpace> measuringSpace;
  if (kBuffered) {
    const unsigned short* again = name;
    measuringSpace.reset(CreateReaderFileSpace(dir, again, error));
    if (!measuringSpace) return nullptr;
  }

  MultiFileArchiveWriter* writer = nullptr;
  if (kBuffered)
    writer = new (std::nothrow) MultiFileArchiveBufferedWriter(
        measuringSpace.get(), space.get(), fileName, writes.get(), parameters.firstVolumeFlag,
        MultiFileArchiveWriter::kChunkSize);
  else
    writer = new (std::nothrow) MultiFileArchiveWriter(space.get(), fileName, writes.get(),
                                                       parameters.firstVolumeFlag,
                                                       MultiFileArchiveWriter::kChunkSize);
  if (!writer) {
    error = MakeError(COMMON_LOCATION, File::kOutOfMemory);
    return nullptr;
  }
  space.release();
  writes.release();
  measuringSpace.release();
  std::unique_ptr<MultiFileArchiveWriter> ownedWriter(writer);
  auto* reader = new (std::nothrow) MultiFileArchiveReader(readerSpace.get(), readerName, reads.get());
  if (!reader) {
    error = MakeError(COMMON_LOCATION, File::kOutOfMemory);
    return nullptr;
  }
  readerSpace.release();
  reads.release();
  std::unique_ptr<MultiFileArchiveAppender> appender(
      new (std::nothrow) MultiFileArchiveAppender(reader, ownedWriter.get()));
  if (!appender) {
    delete reader;
    error = MakeError(COMMON_LOCATION, File::kOutOfMemory);
    return nullptr;
  }
  ownedWriter.release();
  if (writer->IsErrorPending()) {
    error = writer->GetError();
    return nullptr;
  }
  appender->InitArchive(findLast);
  if (appender->IsErrorPending()) {
    error = appender->GetError();
    return nullptr;
  }
  error = Common::Error();
  return appender.release();
}

}  // namespace

rio_file* AppendMultiFileArchive(rio_dir* dir, const unsigned short* name, ArchiveCallback* readCallback,
                                 ArchiveCallback* writeCallback, const MultiFileArchiveParameters& parameters,
                                 Common::Error& error, bool findLast) {
  return AppendMultiFileArchiveImpl<false>(dir, name, readCallback, writeCallback, parameters, error,
                                           findLast);
}

rio_file* AppendMultiFileBufferedArchive(rio_dir* dir, const unsigned short* name,
                                         ArchiveCallback* readCallback, ArchiveCallback* writeCallback,
                                         const MultiFileArchiveParameters& parameters, Common::Error& error,
                                         bool findLast) {
  return AppendMultiFileArchiveImpl<true>(dir, name, readCallback, writeCallback, parameters, error,
                                          findLast);
}

o_file* CreateMultiFileBufferedArchive(rio_dir* dir, const unsigned short* name, ArchiveCallback* callback,
                                       const MultiFileArchiveParameters& parameters) {
  using namespace backupmedia;
  std::unique_ptr<ArchiveCallback> owned(callback);
  if (!dir) return nullptr;
  rio_dir* handle = dir->OpenDir(kDot);
  dir->ClearError();
  std::unique_ptr<ExtendedFileSpace> space(
      CreateFileSpaceWrapper(handle ? static_cast<o_dir*>(handle) : nullptr, parameters));
  if (!space) return nullptr;
  const unsigned short* fileName = name;
  space->OpenDirOfFile(fileName);
  Common::Error error;
  const unsigned short* readerName = name;
  std::unique_ptr<ReaderFileSpace> readerSpace(CreateReaderFileSpace(dir, readerName, error));
  if (!readerSpace) return nullptr;
  auto* writer = new (std::nothrow) MultiFileArchiveBufferedWriter(
      readerSpace.get(), space.get(), fileName, owned.get(), parameters.firstVolumeFlag);
  if (!writer) return nullptr;
  readerSpace.release();
  space.release();
  owned.release();
  if (writer->IsErrorPending()) {
    delete writer;
    return nullptr;
  }
  return writer;
}
