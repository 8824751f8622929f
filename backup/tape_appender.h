#pragma once

// An archive on tape opened to grow at its end: read first, as the tape
// reader reads it, then written after the last file mark of its last
// volume by a tape writer over the same drive. The next flush writes a
// trailer that lists every volume with the last one's grown size.

#include <cstdint>

#include "backup/tape_reader.h"
#include "backup/tape_writer.h"

namespace backupmedia {

class TapeArchiveAppender : public rio_file,
                            private TapeArchiveReader,
                            private TapeArchiveWriter,
                            private virtual TapeDrive {
 public:
  // Takes over both callbacks. The tape in the drive must be the archive's
  // last volume; a failure stays as the appender's error.
  TapeArchiveAppender(const RecorderInfo& recorder, ArchiveCallback* readCallback, ArchiveCallback* writeCallback,
                      bool silentFirstVolume);
  ~TapeArchiveAppender() override;

  // Refused once writing has begun.
  void Read(void* buffer, unsigned long size, unsigned long& done) override;
  using i_file::Read;
  // Refused until the padding of the archive's end is collected ("WPAD").
  void Write(const void* data, unsigned long size, unsigned long& written) override;
  void Truncate(long long size) override;
  void Flush() override;
  // "WPAD"; the writer's requests once writing has begun, the reader's
  // before.
  void IOCTL(ioctl_argument& request) override;

  long long Size() override { return TapeArchiveReader::Size(); }
  long long Seek(long long position) override { return TapeArchiveReader::Seek(position); }
  long long SeekRel(long long delta) override { return TapeArchiveReader::SeekRel(delta); }
  long long SeekEnd(long long delta) override { return TapeArchiveReader::SeekEnd(delta); }
  long long Rewind() override { return TapeArchiveReader::Seek(0); }

 private:
  std::uint32_t m_padding = 0;
  bool m_writing = false;
};

// The appender over the tape in `recorder`, or null with `error` set; both
// callbacks are taken over in every case.
rio_file* AppendTapeArchive(const RecorderInfo& recorder, ArchiveCallback* readCallback,
                            ArchiveCallback* writeCallback, bool silentFirstVolume, Common::Error& error);

}  // namespace backupmedia
