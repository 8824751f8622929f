#include "backup/cdrecord/cd_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <new>

#include "backup/appender.h"
#include "backup/multi_reader.h"
#include "backup/volume_ioctl.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/unix/unix_tree.h"

namespace backupmedia {

namespace cd_writer_cpp { namespace {

constexpr std::uint32_t kRoomUnit = 32;
constexpr long long kLargestVolumeFile = 0x7FFFF800;
constexpr long long kWriteCache = 0x400000;
constexpr unsigned int kFifoPadding = 0x100000;

Common::Error FileError(unsigned long long location, unsigned int code, const unsigned short* text) {
  return Common::Error(location, code, text);
}
Common::Error Unsupported() { return FileError(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED); }

bool StartsWith(const std::string& text, std::size_t at, const char* word) {
  return text.compare(at, std::strlen(word), word) == 0;
}

// "Turning ", "BURN-Free ", "is ", ON or OFF (first letter O or o, the
// rest in either case), ".", the end: answers whether it matched and the
// setting.
bool BurnFreeAt(const std::string& line, std::size_t at, bool& on) {
  if (StartsWith(line, at, "Turning ")) at += 8;
  if (!StartsWith(line, at, "BURN-Free ")) return false;
  at += 10;
  if (StartsWith(line, at, "is ")) at += 3;
  if (at >= line.size() || (line[at] != 'O' && line[at] != 'o')) return false;
  std::string word;
  while (at < line.size() && std::isalpha(static_cast<unsigned char>(line[at]))) word += static_cast<char>(std::toupper(line[at++]));
  if (word != "ON" && word != "OFF") return false;
  if (at < line.size() && line[at] == '.') ++at;
  if (at != line.size()) return false;
  on = word == "ON";
  return true;
}

} }  // namespace cd_writer_cpp

AddFilesToCDImageCallBack::~AddFilesToCDImageCallBack() = default;

// The drive whose writing report is scanned as it arrives.
class CDRArchiveWriter::WritingDrive : public CDRWriter {
 public:
  WritingDrive(const RecorderInfo& recorder, CDRArchiveWriter& owner) : CDRWriter(recorder), m_owner(owner) {}

 protected:
  void HandleInput() override {
    std::size_t scanned = m_transcript.size();
    char piece[4096];
    for (;;) {
      const ssize_t got = ReadOutput(piece, sizeof piece);
      if (got > 0) m_transcript.append(piece, static_cast<std::size_t>(got));
      // Every piece ended by a line end or a carriage return is a line.
      for (;;) {
        const std::size_t end = m_transcript.find_first_of("\n\r", scanned);
        if (end == std::string::npos) break;
        m_owner.ScanReportLine(m_transcript.substr(scanned, end - scanned));
        scanned = end + 1;
      }
      if (got <= 0) break;
    }
    if (scanned < m_transcript.size()) m_owner.ScanReportLine(m_transcript.substr(scanned));
  }

 private:
  CDRArchiveWriter& m_owner;
};

CDRWriter& CDRArchiveWriter::DiscDrive() { return *m_drive; }

void CDRArchiveWriter::ScanReportLine(const std::string& line) {
  // Steps start at the line's start, after every ")" and at every "(".
  for (std::size_t at = 0; at <= line.size(); ++at) {
    const bool step = at == 0 || line[at - 1] == ')' || (at < line.size() && line[at] == '(');
    if (!step) continue;
    bool on = false;
    if (cd_writer_cpp::BurnFreeAt(line, at, on)) m_burnFree.store(on);
    if (cd_writer_cpp::StartsWith(line, at, "(fifo ")) {
      std::size_t p = at + 6;
      while (p < line.size() && line[p] == ' ') ++p;
      unsigned percent = 0;
      const std::size_t digits = p;
      while (p < line.size() && std::isdigit(static_cast<unsigned char>(line[p])) && percent < 1000)
        percent = percent * 10 + static_cast<unsigned>(line[p++] - '0');
      if (p > digits && cd_writer_cpp::StartsWith(line, p, "%)") && !m_burnFree.load()) m_fifoLow.store(percent < 25);
    }
  }
}

CDRArchiveWriter::CDRArchiveWriter(const RecorderInfo& recorder, AddFilesToCDImageCallBack* addFiles)
    : m_addFiles(addFiles), m_drive(new WritingDrive(recorder, *this)) {
  std::unique_ptr<rio_dir> directory(OpenRecorderDirectory(recorder.name));
  if (directory) {
    static const unsigned short kDot[] = {'.', 0};
    rio_dir* self = directory->OpenDir(kDot);
    if (self == nullptr) self = directory.release();
    m_directorySpace.reset(CreateFileSpaceWrapperWithReserve(self, cd_writer_cpp::kLargestVolumeFile));
  }
}

CDRArchiveWriter::~CDRArchiveWriter() {
  m_builder.reset();
  m_directorySpace.reset();
  m_addFiles.reset();
  m_drive->Close();
  m_drive.reset();
}

void CDRArchiveWriter::Fallback() {
  m_builder.reset();
  // A fresh disc never falls back to the drive's directory.
  if (m_directorySpace && !m_fallbackFresh) {
    m_drive->Unlock();
    m_state = kDirectoryMode;
    ClearError();
    return;
  }
  SetError(m_mediaPresent ? cd_writer_cpp::FileError(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL)
                          : cd_writer_cpp::FileError(COMMON_LOCATION, File::kDeviceBusy, TEXT_FILE_DEVICE_BUSY));
}

void CDRArchiveWriter::OpenSession() { DoOpenSession(false); }
void CDRArchiveWriter::FormatDisk() { DoOpenSession(true); }

void CDRArchiveWriter::DoOpenSession(bool format) {
  if (m_state == kSessionOpen || m_state == kDirectoryMode) {
    ClearError();
    return;
  }
  m_builder.reset();
  m_state = kIdle;
  bool fresh = format;
  if (!format && m_addFiles) fresh = m_addFiles->IsFreshDiscRequired(m_discNumber);
  m_fallbackFresh = fresh;
  std::uint32_t previous = 0, last = 0;
  if (!m_drive->Lock()) {
    m_mediaPresent = false;
    return Fallback();
  }
  m_mediaPresent = true;
  m_capacity = m_drive->GetDiscSize();
  if (m_capacity == kDiscIsDvd) {
    if (!m_drive->GetDVDInformation(previous, last, m_sessionStart, m_capacity, m_rewriteMode, format)) return Fallback();
    m_isDvd = true;
    if (m_rewriteMode == kEmulatedRewritable && !format) {
      m_drive->SetReadPosition(0);
      m_discEnd = 0x10000;
      unsigned size = 0;
      if (CDImageBuilderISO::GetEmulatedSessionSize(static_cast<ri_file*>(this), size).Failed()) return Fallback();
      m_sessionStart = size;
    }
  } else {
    if (m_capacity < kMinimumSession) return Fallback();
    m_sessionStart = 0;
    m_isDvd = false;
    m_rewriteMode = kTrueMultisession;
    if (format) {
      if (!m_drive->BlankDisc()) return Fallback();
    } else {
      std::uint32_t lastTrack = 0, leadOut = 0;
      m_drive->GetTrackInfo(lastTrack, leadOut);
      if (leadOut != 0) {
        if (fresh || std::uint64_t{leadOut} + kMinimumSession > m_capacity) return Fallback();
        m_drive->GetMultisessionInfo(previous, m_sessionStart);
        if (previous != lastTrack || previous >= m_sessionStart) return Fallback();
      }
    }
  }
  if (std::uint64_t{m_sessionStart} + kMinimumSession > m_capacity) return Fallback();
  // Every medium with sessions of its own carries UDF beside ISO 9660 and
  // Joliet: an archive over 4 GiB, and a tree UDF readers take.
  m_builder.reset(new (std::nothrow) CDImageBuilderISO(m_rewriteMode == kTrueMultisession));
  if (!m_builder) return SetError(cd_writer_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
  m_builder->session_gaps = !m_isDvd;
  // Without sessions of its own, the medium reads as one volume grown by
  // each session; the descriptors at its start tell the next session's place.
  m_builder->grown_volume = m_isDvd && m_rewriteMode != kTrueMultisession;
  if (m_sessionStart != 0) {
    if (fresh || m_sessionStart <= previous) return Fallback();
    if (last == 0) last = previous + 256;
    m_drive->SetReadPosition(std::uint64_t{previous} * kSectorSize);
    m_discEnd = (std::uint64_t{last} + 1) * kSectorSize;
    m_builder->LoadPreviousSession(static_cast<ri_file*>(this));
    if (m_builder->IsErrorPending()) return Fallback();
  }
  if (m_addFiles) {
    SetError(m_addFiles->AddFiles(m_builder.get(), m_discNumber, m_sessionStart == 0));
    if (IsErrorPending()) {
      m_builder.reset();
      return;
    }
  } else {
    ClearError();
  }
  m_state = kSessionOpen;
}

void CDRArchiveWriter::StartWriting() {
  const std::uint32_t track = m_builder->CalculateTrackSize(m_capacity - m_sessionStart);
  m_burnFree.store(false);
  m_fifoLow.store(false);
  // A volume opened before the archive's end is known may end anywhere
  // below its room, and the session ends right after its data. Announcing
  // the room as the track would promise the program sectors that never
  // come, so such a track goes out without a length. A session that does
  // not fit keeps its track size of 0, which no recording matches.
  const CDImageSpecialFile* volume = m_builder->special_file;
  const bool lengthKnown = track == 0 || volume == nullptr || volume->min_size >= volume->size;
  const bool started =
      m_isDvd ? m_drive->OpenDVDForWriting(m_sessionStart, lengthKnown ? std::optional<std::uint32_t>(track) : std::nullopt,
                                           m_rewriteMode == kEmulatedRewritable)
              : m_drive->OpenForWriting(track);
  if (!started) return SetError(cd_writer_cpp::FileError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
  m_state = kWriting;
  ClearError();
  m_builder->BurnEx(static_cast<o_file*>(this), m_sessionStart, m_capacity, 0);
  if (m_builder->IsErrorPending()) TakeErrorFrom(*m_builder);
  if (IsErrorPending()) {
    m_drive->Close();
    m_state = kSessionOpen;
  }
}

bool CDRArchiveWriter::PrepareNextSession() {
  const std::uint64_t expected = std::uint64_t{m_sessionStart} + m_builder->session_sectors;
  std::uint32_t previous = 0, next = 0;
  if (!m_isDvd) {
    m_drive->GetMultisessionInfo(previous, next);
  } else if (m_rewriteMode == kEmulatedRewritable) {
    previous = m_sessionStart;
    next = static_cast<std::uint32_t>(std::min<std::uint64_t>(expected, 0xFFFFFFFFu));
  } else {
    std::uint32_t last = 0, mode = 0;
    if (!m_drive->GetDVDInformation(previous, last, next, m_capacity, mode, false) || mode != m_rewriteMode) return false;
    if (m_rewriteMode == kEmulatedPseudoOverwrite) previous = m_sessionStart;
  }
  if (previous != m_sessionStart || next < expected || std::uint64_t{next} + kMinimumSession > m_capacity) return false;
  m_sessionStart = next;
  return true;
}

o_file* CDRArchiveWriter::Create(const unsigned short* name, long long minimumSize, long long maximumSize) {
  if (m_state == kSessionOpen) {
    maximumSize = std::min<long long>(maximumSize, static_cast<long long>(m_capacity - m_sessionStart) * kSectorSize);
    minimumSize = std::max<long long>(minimumSize, 0);
    if (maximumSize < minimumSize) {
      SetError(cd_writer_cpp::FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
      return nullptr;
    }
    if (m_isDvd && m_rewriteMode != kTrueMultisession && m_sessionStart == 0) {
      // The image so far goes out as a session of its own first.
      StartWriting();
      if (IsErrorPending()) return nullptr;
      Flush();
      if (IsErrorPending()) return nullptr;
      if (!PrepareNextSession()) {
        SetError(cd_writer_cpp::FileError(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
        return nullptr;
      }
    }
    m_builder->AddSpecialFile(name, minimumSize, maximumSize);
    if (m_builder->IsErrorPending()) {
      TakeErrorFrom(*m_builder);
      return nullptr;
    }
    StartWriting();
    return IsErrorPending() ? nullptr : static_cast<o_file*>(m_builder.get());
  }
  if (m_state == kDirectoryMode) {
    o_file* file = m_directorySpace->Create(name, minimumSize, maximumSize);
    if (file == nullptr) {
      TakeErrorFrom(*m_directorySpace);
      const unsigned int code = PeekError().GetCode();
      if (code == File::kCreateError) ReplaceError(m_mediaPresent ? File::kDiskFull : File::kDeviceBusy);
      else if (code == File::kDiskFull && !m_mediaPresent) ReplaceError(File::kDeviceBusy);
    }
    return file;
  }
  SetError(cd_writer_cpp::Unsupported());
  return nullptr;
}

void CDRArchiveWriter::ReplaceError(unsigned int code) {
  const Common::Error cause = PeekError();
  Common::Error replaced = code == File::kDiskFull ? cd_writer_cpp::FileError(COMMON_LOCATION, code, TEXT_FILE_DISK_FULL)
                                                   : cd_writer_cpp::FileError(COMMON_LOCATION, code, TEXT_FILE_DEVICE_BUSY);
  replaced.AddSuberror(cause);
  SetError(replaced);
}

bool CDRArchiveWriter::Close(o_file* file) {
  if (m_state == kWriting) {
    m_drive->Close();
    m_state = kSessionOpen;
    return false;
  }
  if (m_state == kDirectoryMode) {
    const bool exact = m_directorySpace->Close(file);
    TakeErrorFrom(*m_directorySpace);
    return exact;
  }
  return false;
}

void CDRArchiveWriter::CloseSession() {
  if (m_state == kSessionOpen) {
    if (m_builder->IsErrorPending() || !m_builder->modified) {
      TakeErrorFrom(*m_builder);
      return;
    }
    if (!PrepareNextSession()) return SetError(cd_writer_cpp::FileError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
    StartWriting();
    if (!IsErrorPending()) Flush();
    return;
  }
  if (m_state == kDirectoryMode) {
    ClearError();
    return;
  }
  SetError(cd_writer_cpp::Unsupported());
}

void CDRArchiveWriter::Finalize() {
  m_drive->Close();
  m_builder.reset();
  m_state = kIdle;
}

void CDRArchiveWriter::Eject() {
  Finalize();
  m_drive->Eject();
}

unsigned int CDRArchiveWriter::GetBufferAlignment() const {
  return m_state == kDirectoryMode ? m_directorySpace->GetBufferAlignment() : 1;
}

long long CDRArchiveWriter::MaxFileSize(const unsigned short* name, bool withFreeSpace) {
  if (m_state == kSessionOpen) {
    if (!withFreeSpace && m_isDvd) return std::numeric_limits<long long>::max();
    std::uint32_t room = (m_capacity - m_sessionStart) / cd_writer_cpp::kRoomUnit * cd_writer_cpp::kRoomUnit;
    const bool extra = withFreeSpace && m_isDvd && m_rewriteMode != kTrueMultisession && m_sessionStart == 0;
    // Asked as an archive of a fixed length, whose Joliet record the
    // session carries: the room told is never more than such a one gets.
    m_builder->AddSpecialFile(name, static_cast<long long>(room) * kSectorSize, static_cast<long long>(room) * kSectorSize);
    const std::uint32_t raw = m_builder->CalculateRawTrackSize(!extra);
    m_builder->RemoveSpecialFile();
    if (m_builder->IsErrorPending()) {
      TakeErrorFrom(*m_builder);
      return 0;
    }
    if (raw >= room) return 0;
    room -= raw;
    if (!extra) return static_cast<long long>(room) * kSectorSize;
    const std::uint32_t track = m_builder->CalculateTrackSize(room);
    return track == 0 ? 0 : static_cast<long long>(room - track) * kSectorSize;
  }
  if (m_state == kDirectoryMode) {
    const long long size = m_directorySpace->MaxFileSize(name, withFreeSpace);
    TakeErrorFrom(*m_directorySpace);
    if (size == 0 && !m_mediaPresent) SetError(cd_writer_cpp::FileError(COMMON_LOCATION, File::kDeviceBusy, TEXT_FILE_DEVICE_BUSY));
    return size;
  }
  return std::numeric_limits<long long>::max();
}

unsigned int CDRArchiveWriter::PaddingSize() { return m_fifoLow.exchange(false) ? cd_writer_cpp::kFifoPadding : 0; }

unsigned int CDRArchiveWriter::PaddingSizeAtEOF(unsigned int n) const {
  return m_state == kWriting && m_builder ? m_builder->GetPaddingAtEOF(n) : 0;
}

bool CDRArchiveWriter::RenameBeforeClose() const {
  return m_state == kWriting && m_isDvd && m_rewriteMode == kTrueMultisession;
}

bool CDRArchiveWriter::RenameIsExpensive() const {
  return m_state == kSessionOpen && m_builder && (m_builder->IsErrorPending() || !m_builder->modified);
}

void CDRArchiveWriter::Remove(const unsigned short* name) {
  if (m_state == kSessionOpen) {
    m_builder->Remove(name);
    TakeErrorFrom(*m_builder);
  } else if (m_state == kDirectoryMode) {
    m_directorySpace->Remove(name);
    TakeErrorFrom(*m_directorySpace);
    if (PeekError().GetCode() == File::kRemoveError) ReplaceError(m_mediaPresent ? File::kDiskFull : File::kDeviceBusy);
  } else {
    SetError(cd_writer_cpp::Unsupported());
  }
}

void CDRArchiveWriter::Rename(const unsigned short* from, const unsigned short* to) {
  if (m_state == kSessionOpen || m_state == kWriting) {
    m_builder->Rename(from, to);
    TakeErrorFrom(*m_builder);
  } else if (m_state == kDirectoryMode) {
    m_directorySpace->Rename(from, to);
    TakeErrorFrom(*m_directorySpace);
  } else {
    SetError(cd_writer_cpp::Unsupported());
  }
}

void CDRArchiveWriter::Write(const void* data, unsigned long size, unsigned long& done) {
  done = 0;
  if (IsErrorPending() || size == 0) return;
  if (m_state != kWriting) return SetError(cd_writer_cpp::Unsupported());
  if (!m_drive->Write(data, size)) return SetError(cd_writer_cpp::FileError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
  done = size;
}

void CDRArchiveWriter::Flush() {
  if (m_state == kSessionOpen) return;
  if (m_state != kWriting) return SetError(cd_writer_cpp::Unsupported());
  if (!m_drive->Close() && !IsErrorPending()) SetError(cd_writer_cpp::FileError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
  m_state = kSessionOpen;
}

void CDRArchiveWriter::Truncate(long long) { SetErrorIfNone(cd_writer_cpp::Unsupported()); }

void CDRArchiveWriter::Read(void* buffer, unsigned long size, unsigned long& done) {
  m_drive->Read(buffer, size, done);
  if (m_drive->IsErrorPending()) SetError(m_drive->GetError());
}

long long CDRArchiveWriter::Seek(long long position) {
  m_drive->SetReadPosition(static_cast<std::uint64_t>(std::max(0ll, position)));
  return static_cast<long long>(m_drive->ReadPosition());
}

long long CDRArchiveWriter::SeekRel(long long delta) {
  return Seek(static_cast<long long>(m_drive->ReadPosition()) + delta);
}

long long CDRArchiveWriter::SeekEnd(long long delta) { return Seek(static_cast<long long>(m_discEnd) + delta); }

void CDRArchiveWriter::IOCTL(ioctl_argument& request) {
  if (request.code == kIoctlTargetRecorderInfo) {
    static_cast<target_recorder_ioctl&>(request).recorder =
        reinterpret_cast<const target_recorder_info*>(&m_drive->Recorder());
    return;
  }
  file_object::IOCTL(request);
}

// ---------------------------------------------------------------------------
// The chained callback and the entry points

ArchiveCallbackChainWrapper::ArchiveCallbackChainWrapper(std::uint32_t* discNumber, ArchiveCallback* next)
    : m_discNumber(discNumber), m_next(next) {}

ArchiveCallbackChainWrapper::~ArchiveCallbackChainWrapper() = default;

void ArchiveCallbackChainWrapper::Process() {
  if (m_discNumber) *m_discNumber = static_cast<std::uint32_t>(volumeNumber);
  if (!m_next) return;
  m_next->CopyFrom(*this);
  m_next->Process();
  CopyFrom(*m_next);
}

ArchiveCallback* CDRArchiveWriter::GetCallback(ArchiveCallback* callback) {
  auto* chain = new ArchiveCallbackChainWrapper(&m_discNumber, callback);
  chain->Reset();
  return chain;
}

ArchiveCallback* CDRArchiveWriter::GetCallback(MultiFileArchiveCallBack* callback) {
  return GetCallback(new ArchiveCallbackWrapper(callback));
}

CDRArchiveWriter* CreateCDFileSpace(const RecorderInfo& recorder) { return new CDRArchiveWriter(recorder, nullptr); }

MultiFileArchiveWriter* DoCreateCDROMArchive(CDRArchiveWriter* writer, const unsigned short* baseName,
                                             ArchiveCallback* callback, bool flag) {
  auto* archive = new MultiFileArchiveWriter(writer, baseName, callback, flag, cd_writer_cpp::kWriteCache);
  if (archive->IsErrorPending()) {
    delete archive;
    return nullptr;
  }
  return archive;
}

}  // namespace backupmedia

using backupmedia::CDRArchiveWriter;

backupmedia::MultiFileArchiveWriter* CreateCDROMArchive(const RecorderInfo& recorder, const unsigned short* baseName,
                                                         ArchiveCallback* callback, bool flag,
                                                         backupmedia::AddFilesToCDImageCallBack* addFiles) {
  auto* writer = new CDRArchiveWriter(recorder, addFiles);
  return backupmedia::DoCreateCDROMArchive(writer, baseName, writer->GetCallback(callback), flag);
}

backupmedia::MultiFileArchiveWriter* CreateCDROMArchive(const RecorderInfo& recorder, const unsigned short* baseName,
                                                         MultiFileArchiveCallBack* callback, bool flag,
                                                         backupmedia::AddFilesToCDImageCallBack* addFiles) {
  auto* writer = new CDRArchiveWriter(recorder, addFiles);
  return backupmedia::DoCreateCDROMArchive(writer, baseName, writer->GetCallback(callback), flag);
}

backupmedia::MultiFileArchiveAppender* AppendCDROMArchive(const RecorderInfo& recorder, const unsigned short* baseName,
                                                           ArchiveCallback* readCallback, ArchiveCallback* writeCallback,
                                                           bool flag, Common::Error& error) {
  std::unique_ptr<ArchiveCallback> read(readCallback), write(writeCallback);
  error = Common::Error();
  if (recorder.name[0] == 0) {
    error = backupmedia::cd_writer_cpp::FileError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    return nullptr;
  }
  rio_dir* directory = backupmedia::OpenRecorderDirectory(recorder.name);
  if (directory == nullptr) {
    error = backupmedia::cd_writer_cpp::FileError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    return nullptr;
  }
  const unsigned short* name = baseName;
  std::unique_ptr<backupmedia::ReaderFileSpace> space(backupmedia::CreateReaderFileSpace(directory, name, error));
  delete directory;
  if (!space) return nullptr;
  auto* writer = backupmedia::CreateCDFileSpace(recorder);
  // Every later disc of the appended archive learns its true number.
  ArchiveCallback* chained = writer->GetCallback(write.release());
  auto* reader = new backupmedia::MultiFileArchiveReader(space.release(), name, read.release());
  auto* archive = new backupmedia::MultiFileArchiveWriter(writer, name, chained, flag, backupmedia::cd_writer_cpp::kWriteCache);
  auto* appender = new backupmedia::MultiFileArchiveAppender(reader, archive);
  appender->InitArchive(true);
  if (appender->IsErrorPending()) {
    error = appender->GetError();
    delete appender;
    return nullptr;
  }
  return appender;
}

backupmedia::MultiFileArchiveAppender* AppendCDROMArchive(const RecorderInfo& recorder, const unsigned short* baseName,
                                                           MultiFileArchiveCallBack* readCallback,
                                                           MultiFileArchiveCallBack* writeCallback, bool flag,
                                                           Common::Error& error) {
  return AppendCDROMArchive(recorder, baseName, new backupmedia::ArchiveCallbackWrapper(readCallback),
                            new backupmedia::ArchiveCallbackWrapper(writeCallback), flag, error);
}
