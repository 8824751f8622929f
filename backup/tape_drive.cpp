#include "backup/tape_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "backup/volume_ioctl.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "linex/scsi.h"

namespace backupmedia {

namespace tape_drive_cpp { namespace {

class RealTapeOperations : public TapeOperations {
 public:
  int Open(const char* path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
  int Close(int fd) override { return ::close(fd); }
  ssize_t Read(int fd, void* buffer, size_t size) override { return ::read(fd, buffer, size); }
  ssize_t Write(int fd, const void* buffer, size_t size) override { return ::write(fd, buffer, size); }
  int Operation(int fd, const mtop& operation) override { return ::ioctl(fd, MTIOCTOP, &operation); }
  int Status(int fd, mtget& status) override { return ::ioctl(fd, MTIOCGET, &status); }
  int Position(int fd, mtpos& position) override { return ::ioctl(fd, MTIOCPOS, &position); }
};

RealTapeOperations g_real;
std::atomic<TapeOperations*> g_operations{&g_real};

TapeOperations& Ops() { return *g_operations.load(); }

// Every boolean driver option at once: exactly logical block addresses,
// partitions and fast end-of-medium positioning on (no buffered or
// asynchronous writes, read-ahead, two file marks or automatic locking).
constexpr int kDriverOptions = 0x10000C20;
constexpr unsigned int kNoMedium = 123;  // ENOMEDIUM

Common::Error FileError(unsigned long long location, unsigned int code, const unsigned short* text) {
  return Common::Error(location, code, text);
}

bool ScsiInquiry(const char* path, unsigned char* answer) {
  LinuxEx::scsi_request request{};
  if (!LinuxEx::SendSCSIInquiry(path, request)) return false;
  std::memcpy(answer, request.Answer(), 36);
  return true;
}

} }  // namespace tape_drive_cpp

TapeOperations& SystemTapeOperations() { return tape_drive_cpp::g_real; }

TapeOperations* InstallTapeOperations(TapeOperations* operations) {
  TapeOperations* before = tape_drive_cpp::g_operations.exchange(operations ? operations : &tape_drive_cpp::g_real);
  return before == &tape_drive_cpp::g_real ? nullptr : before;
}

TapeDrive::TapeDrive(const RecorderInfo& recorder, bool writable) : m_recorder(recorder), m_writable(writable) {}

TapeDrive::~TapeDrive() { Close(); }

void TapeDrive::Fail(unsigned long long location, unsigned int code, const unsigned short* text, int posixError) {
  Common::Error error = tape_drive_cpp::FileError(location, code, text);
  if (posixError != 0) error.AddPosixError(posixError);
  SetError(error);
}

void TapeDrive::Open() {
  if (IsErrorPending() || m_fd >= 0) return;
  char path[sizeof m_recorder.device + 1] = {};
  std::memcpy(path, m_recorder.device, sizeof m_recorder.device);
  m_fd = tape_drive_cpp::Ops().Open(path, m_writable ? O_RDWR : O_RDONLY);
  if (m_fd < 0) {
    const int error = errno;
    if (error == static_cast<int>(tape_drive_cpp::kNoMedium)) {
      Fail(COMMON_LOCATION, File::kNotReady, TEXT_FILE_NOT_READY, error);
    } else {
      Fail(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR, error);
    }
    m_fd = -1;
    return;
  }
  mtop options{};
  options.mt_op = MTSETDRVBUFFER;
  options.mt_count = tape_drive_cpp::kDriverOptions;
  if (tape_drive_cpp::Ops().Operation(m_fd, options) != 0) Fail(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR, errno);
  mtop compression{};
  compression.mt_op = MTCOMPRESSION;
  compression.mt_count = 0;
  (void)tape_drive_cpp::Ops().Operation(m_fd, compression);  // drives without compression refuse it
  if (IsErrorPending()) Close();
}

void TapeDrive::Close() {
  if (m_fd < 0) return;
  (void)tape_drive_cpp::Ops().Close(m_fd);
  m_fd = -1;
}

void TapeDrive::CallMTIOCTOP(unsigned int operation, unsigned int count, const Common::Error& refused) {
  if (IsErrorPending()) return;
  if (m_fd < 0) return Fail(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR, 0);
  mtop request{};
  request.mt_op = static_cast<short>(operation);
  request.mt_count = static_cast<int>(count);
  if (tape_drive_cpp::Ops().Operation(m_fd, request) != 0 && refused.Failed()) {
    Common::Error error = refused;
    error.AddPosixError(errno);
    SetError(error);
  }
}

void TapeDrive::EjectMedia() { CallMTIOCTOP(MTOFFL, 0, Common::Error()); }
void TapeDrive::WriteFileMarks(unsigned int count) {
  CallMTIOCTOP(MTWEOF, count, tape_drive_cpp::FileError(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
}
void TapeDrive::FormatPartitions(unsigned int count) {
  CallMTIOCTOP(MTMKPART, count, tape_drive_cpp::FileError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
}
void TapeDrive::SeekToEndOfData() {
  CallMTIOCTOP(MTEOM, 0, tape_drive_cpp::FileError(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR));
}
void TapeDrive::BackwardSkipFileMarks(unsigned int count) {
  CallMTIOCTOP(MTBSF, count, tape_drive_cpp::FileError(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
}
void TapeDrive::ForwardSkipFileMarks(unsigned int count) {
  CallMTIOCTOP(MTFSF, count, tape_drive_cpp::FileError(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
}
void TapeDrive::SetPosition(unsigned int block) {
  CallMTIOCTOP(MTSEEK, block, tape_drive_cpp::FileError(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR));
}
void TapeDrive::SetBlockSize(unsigned int size) {
  CallMTIOCTOP(MTSETBLK, size, tape_drive_cpp::FileError(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR));
}
void TapeDrive::Rewind() { CallMTIOCTOP(MTREW, 0, tape_drive_cpp::FileError(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR)); }
void TapeDrive::SetPartition(unsigned int partition) {
  CallMTIOCTOP(MTSETPART, partition, tape_drive_cpp::FileError(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR));
}

unsigned int TapeDrive::Write(const void* buffer, unsigned int size) {
  if (IsErrorPending()) return 0;
  if (m_fd < 0) {
    Fail(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR, 0);
    return 0;
  }
  const ssize_t written = tape_drive_cpp::Ops().Write(m_fd, buffer, size);
  if (written < 0) {
    if (errno == ENOSPC) {
      Fail(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL, 0);
    } else {
      Fail(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR, errno);
    }
    return 0;
  }
  if (static_cast<size_t>(written) < size) Fail(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL, 0);
  return static_cast<unsigned int>(written);
}

unsigned int TapeDrive::Read(void* buffer, unsigned int size, bool& fileMark) {
  fileMark = false;
  if (IsErrorPending()) return 0;
  if (m_fd < 0) {
    Fail(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR, 0);
    return 0;
  }
  const ssize_t got = tape_drive_cpp::Ops().Read(m_fd, buffer, size);
  if (got < 0) {
    Fail(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, errno);
    return 0;
  }
  if (got > 0) return static_cast<unsigned int>(got);
  mtget status{};
  if (tape_drive_cpp::Ops().Status(m_fd, status) != 0) {
    Fail(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, errno);
    return 0;
  }
  if (static_cast<unsigned long>(status.mt_gstat) & (kTapeStatusEndOfTape | kTapeStatusEndOfData)) {
    Fail(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF, 0);
  } else {
    fileMark = true;
  }
  return 0;
}

unsigned int TapeDrive::DetectBlockSize(void* buffer, unsigned int maximum, bool& fileMark) {
  fileMark = false;
  SetPartition(0);
  if (IsErrorPending()) return 0;
  SetBlockSize(0);
  Rewind();
  unsigned int got = Read(buffer, maximum, fileMark);
  if (got == 0 && PeekError().GetCode() == File::kEof) return 0;  // blank
  if (!IsErrorPending()) {
    SetBlockSize(got);
    return IsErrorPending() ? 0 : got;
  }
  // Drives that refuse variable blocks: fixed sizes from the largest down.
  for (unsigned int size = maximum; size != 0; size /= 2) {
    ClearError();
    SetBlockSize(size);
    Rewind();
    got = Read(buffer, size, fileMark);
    if (!IsErrorPending()) {
      SetBlockSize(got);
      return IsErrorPending() ? 0 : got;
    }
  }
  return 0;
}

unsigned int TapeDrive::GetPosition() {
  if (IsErrorPending()) return 0xFFFFFFFF;
  if (m_fd < 0) {
    Fail(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR, 0);
    return 0xFFFFFFFF;
  }
  mtpos position{};
  if (tape_drive_cpp::Ops().Position(m_fd, position) != 0) {
    Fail(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR, errno);
    return 0xFFFFFFFF;
  }
  return static_cast<unsigned int>(position.mt_blkno);
}

void TapeDrive::IOCTL(ioctl_argument& request) {
  if (request.code == kIoctlTargetRecorderInfo) {
    // The description begins with the kind, as RecorderInfo does.
    static_cast<target_recorder_ioctl&>(request).recorder = reinterpret_cast<const target_recorder_info*>(&m_recorder);
  } else if (request.code == kIoctlEjectMedia) {
    EjectMedia();
  } else if (request.code == kIoctlReopenTape) {
    const RecorderInfo* recorder = static_cast<reopen_tape_ioctl&>(request).recorder;
    if (recorder == nullptr) return;
    Close();
    m_recorder = *recorder;
    Open();
  } else {
    file_object::IOCTL(request);
  }
}

// ---------------------------------------------------------------------------
// Discovery

void AddTapeDrive(RecorderList& list, const char* path, const unsigned char* answer) {
  RecorderInfo info{};
  info.kind = kRecorderTape;
  std::strncpy(info.device, path, sizeof info.device - 1);
  unsigned char response[36];
  std::memcpy(response, answer, sizeof response);
  const unsigned length = response[4] + 5u;
  if (length < sizeof response) std::memset(response + length, 0, sizeof response - length);
  InquiryFieldText(info.vendor, response + 8, 8);
  InquiryFieldText(info.product, response + 16, 16);
  InquiryFieldText(info.revision, response + 32, 4);
  list.push_back(info);
}

void CheckTapeRecorder(const char* path, RecorderList& list, bool* seen, const TapeDiscovery& where) {
  // A longer path would be cut in the record and then name another node.
  if (std::strlen(path) >= sizeof(RecorderInfo{}.device)) return;
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) return;
  const unsigned major = ::major(st.st_rdev) & 0xFF, minor = ::minor(st.st_rdev) & 0xFF;
  if ((major != 9 && major != 206) || minor < 128 || minor > 159) return;
  bool& flag = seen[(major == 9 ? 0 : 32) + (minor - 128)];
  if (flag) return;
  flag = true;
  unsigned char answer[36] = {};
  if (!(where.inquiry ? where.inquiry : tape_drive_cpp::ScsiInquiry)(path, answer)) return;
  AddTapeDrive(list, path, answer);
}

void GetTapeRecordersList(RecorderList& list, const TapeDiscovery& where) {
  bool seen[64] = {};
  for (const std::string& directory : where.directories) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      CheckTapeRecorder((directory + "/" + entry->d_name + "/mtn").c_str(), list, seen, where);
    }
    ::closedir(dir);
    break;
  }
  for (const std::string& node : where.nodes) CheckTapeRecorder(node.c_str(), list, seen, where);
}

}  // namespace backupmedia
