#pragma once

// Continuing an existing archive with new volumes, and the buffered writer
// that keeps part of what it wrote in its cache and rewrites whatever did not
// reach the target.
//
// The appender is one read-write file made of a reader of the existing
// volumes and a writer of new ones; both report through the appender's one
// error slot, which stops all further work until the caller takes it.

#include <memory>

#include "backup/archive_params.h"
#include "backup/multi_reader.h"
#include "backup/multi_writer.h"
#include "file/file.h"

namespace backupmedia {

class MultiFileArchiveBufferedWriter : public MultiFileArchiveWriter {
 public:
  // Owns `readerSpace`, through which it measures the closed volume files.
  MultiFileArchiveBufferedWriter(ReaderFileSpace* readerSpace, ExtendedFileSpace* space,
                                 const unsigned short* name, ArchiveCallback* callback,
                                 bool firstVolumeFlag, long long chunkSize = kBufferedChunkSize);
  ~MultiFileArchiveBufferedWriter() override;

 protected:
  void PrepareVolumeCreation() override;
  long long GetCacheSizeToRemove(long long written, long long flushedPosition) override;
  bool WriteErrorIsFatal() const override { return false; }
  // What it keeps must have passed through the cache.
  bool KeepsWrittenBytes() const override { return true; }

 private:
  std::unique_ptr<ReaderFileSpace> m_readerSpace;
};

class MultiFileArchiveAppender : public rio_file {
 public:
  // Owns both parts.
  MultiFileArchiveAppender(MultiFileArchiveReader* reader, MultiFileArchiveWriter* writer);
  ~MultiFileArchiveAppender() override;

  // Opens the existing archive and hands it to the writer.
  virtual void InitArchive(bool findLast);

  // Reads cover the existing volumes only.
  void Read(void* buffer, unsigned long size, unsigned long& got) override;
  void Write(const void* data, unsigned long size, unsigned long& done) override;
  void Flush() override;
  // An archive is never cut back: 0x4000E.
  void Truncate(long long size) override;
  // The reader's requests first; what it does not know goes to the writer.
  void IOCTL(ioctl_argument& request) override;
  long long Size() override;
  long long Seek(long long position) override;
  long long SeekRel(long long delta) override;
  long long SeekEnd(long long delta) override;

  MultiFileArchiveReader& Reader() { return *m_reader; }
  MultiFileArchiveWriter& Writer() { return *m_writer; }

 private:
  void TakeErrorFrom(file_object* other) { SetError(other->GetError()); }

  std::unique_ptr<MultiFileArchiveReader> m_reader;
  std::unique_ptr<MultiFileArchiveWriter> m_writer;
};

}  // namespace backupmedia

// Continue the archive one of whose volumes is `name` in `dir`: the result
// reads the existing stream and appends new volumes. Takes ownership of both
// callbacks. Null with `error` set on failure.
rio_file* AppendMultiFileArchive(rio_dir* dir, const unsigned short* name, ArchiveCallback* readCallback,
                                 ArchiveCallback* writeCallback, const MultiFileArchiveParameters& parameters,
                                 Common::Error& error, bool findLast);
// The same with a buffered writer.
rio_file* AppendMultiFileBufferedArchive(rio_dir* dir, const unsigned short* name,
                                         ArchiveCallback* readCallback, ArchiveCallback* writeCallback,
                                         const MultiFileArchiveParameters& parameters, Common::Error& error,
                                         bool findLast);
// A new archive through a buffered writer; null on failure.
o_file* CreateMultiFileBufferedArchive(rio_dir* dir, const unsigned short* name, ArchiveCallback* callback,
                                       const MultiFileArchiveParameters& parameters);
