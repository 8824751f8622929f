#include "backup/tape_appender.h"

#include <new>

#include "backup/volume_ioctl.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace backupmedia {

namespace tape_appender_cpp { namespace {

Common::Error Unsupported() { return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED); }

} }  // namespace tape_appender_cpp

TapeArchiveAppender::TapeArchiveAppender(const RecorderInfo& recorder, ArchiveCallback* readCallback,
                                         ArchiveCallback* writeCallback, bool silentFirstVolume)
    : TapeDrive(recorder, true),
      TapeArchiveReader(recorder, readCallback),
      TapeArchiveWriter(recorder, writeCallback, silentFirstVolume) {
  if (IsErrorPending()) return;
  m_padding = GetPadding();
  SetReader(*this);
}

TapeArchiveAppender::~TapeArchiveAppender() = default;

void TapeArchiveAppender::Read(void* buffer, unsigned long size, unsigned long& done) {
  if (m_writing) {
    done = 0;
    SetErrorIfNone(tape_appender_cpp::Unsupported());
    return;
  }
  TapeArchiveReader::Read(buffer, size, done);
}

void TapeArchiveAppender::Write(const void* data, unsigned long size, unsigned long& written) {
  if (m_padding != 0) {
    written = 0;
    SetErrorIfNone(tape_appender_cpp::Unsupported());
    return;
  }
  m_writing = true;
  TapeArchiveWriter::Write(data, size, written);
}

void TapeArchiveAppender::Truncate(long long) { SetErrorIfNone(tape_appender_cpp::Unsupported()); }

void TapeArchiveAppender::Flush() {
  m_writing = true;
  TapeArchiveWriter::Flush();
  m_padding += ResetPadding();
}

void TapeArchiveAppender::IOCTL(ioctl_argument& request) {
  if (request.code == kIoctlWritePadding) {
    if (IsErrorPending()) return;
    auto& answer = static_cast<write_padding_ioctl&>(request);
    answer.paddingWritten = m_padding;
    answer.granularity = 1;
    answer.padded = false;
    m_padding = 0;
  } else if (m_writing) {
    TapeArchiveWriter::IOCTL(request);
  } else {
    TapeArchiveReader::IOCTL(request);
  }
}

rio_file* AppendTapeArchive(const RecorderInfo& recorder, ArchiveCallback* readCallback,
                            ArchiveCallback* writeCallback, bool silentFirstVolume, Common::Error& error) {
  error = Common::Error();
  auto* appender = new (std::nothrow) TapeArchiveAppender(recorder, readCallback, writeCallback, silentFirstVolume);
  if (appender == nullptr) {
    delete readCallback;
    delete writeCallback;
    error = Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
    return nullptr;
  }
  if (appender->IsErrorPending()) {
    error = appender->GetError();
    delete appender;
    return nullptr;
  }
  return appender;
}

}  // namespace backupmedia
