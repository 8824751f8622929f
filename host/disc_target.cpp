#include "host/disc_target.h"

#include <climits>
#include <cstdlib>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backup/appender.h"
#include "backup/archive_callback.h"
#include "backup/cdrecord/cd_writer.h"
#include "backup/cdrecord/programs.h"
#include "backup/deviceid.h"
#include "backup/multi_reader.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/delegate.h"
#include "file/file_error.h"
#include "file/unix/mountable.h"
#include "file/unix/unix_tree.h"
#include "host/log.h"

namespace Host {

namespace disc_target_cpp { namespace {

// Below the writer's direct-write size: an archive that fits its cache is
// whole before its volume opens, so the session's length is told and its
// trees (and the anchor at sector 256 of a DVD) list the archive at once.
constexpr unsigned long kPiece = backupmedia::MultiFileArchiveWriter::kDirectWriteMinimum / 2;
// How much of the disc's copy is compared with the local archive, at its
// start and at its end, before anything is added to it.
constexpr long long kCompared = 0x10000;

Common::Error Failure(unsigned long long location, unsigned int code, const unsigned short* text) {
  return Common::Error(location, code, text);
}

// The tree takes full paths only; a host's relative one is taken from the
// working directory.
std::string FullPath(const std::string& path) {
  if (path.empty()) return path;
  char full[PATH_MAX];
  return ::realpath(path.c_str(), full) != nullptr ? std::string(full) : path;
}

// The disc's volume in the folder that stands for its mount: nothing is
// mounted there for the recorder to take away, so the unmount that comes
// before every recording has nothing to do.
class MountedFolder : public rio_dir_delegate {
 public:
  using rio_dir_delegate::rio_dir_delegate;
  void IOCTL(ioctl_argument& request) override {
    if (request.code == kIoctlMountDismount) {
      ClearError();
      return;
    }
    rio_dir_delegate::IOCTL(request);
  }
};

rio_dir* OpenMountedFolder(const unsigned short* name) {
  rio_dir* tree = GUIFiles();
  rio_dir* dir = tree ? tree->OpenDir(name) : nullptr;
  return dir ? new MountedFolder(dir) : nullptr;
}

// The recording programs and the mount folder for the length of one call.
class Settings {
 public:
  explicit Settings(const DiscTarget& target) : m_programs(backupmedia::GetRecordingPrograms()) {
    if (target.programs && *target.programs) {
      const std::string folder = target.programs;
      backupmedia::RecordingPrograms programs;
      programs.cdrecord = folder + "/cdrecord";
      programs.readcd = folder + "/readcd";
      programs.growisofs = folder + "/growisofs";
      backupmedia::SetRecordingPrograms(programs);
    }
    backupmedia::SetRecorderDirectoryOpenerForTesting(&OpenMountedFolder);
  }
  ~Settings() {
    backupmedia::SetRecorderDirectoryOpenerForTesting(nullptr);
    backupmedia::SetRecordingPrograms(m_programs);
  }
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

 private:
  backupmedia::RecordingPrograms m_programs;
};

class AnsweringCallback : public ArchiveCallback {
 public:
  explicit AnsweringCallback(const DiscTarget& target) : m_answer(target.answer), m_context(target.context) {}
  void Process() override {
    const unsigned int failed = error.Failed() ? error.GetCode() : 0;
    const bool goOn = m_answer ? m_answer(m_context, kind, volumeNumber, failed) : failed == 0;
    VNT_LOG(2, "Disc request %u for volume %llu (failed 0x%x): %s", kind, volumeNumber, failed,
            goOn ? "going on" : "cancelled");
    answer = goOn ? kGoOn : kCancel;
    if (goOn) error = Common::Error();
  }

 private:
  bool (*m_answer)(void*, unsigned int, unsigned long long, unsigned int);
  void* m_context;
};

// Reads `size` bytes at `at`; false when fewer came.
bool ReadAt(ri_file& file, long long at, std::vector<char>& out, long long size) {
  out.assign(static_cast<std::size_t>(size), 0);
  if (file.Seek(at) != at) return false;
  unsigned long done = 0;
  file.Read(out.data(), static_cast<unsigned long>(size), done);
  return done == static_cast<unsigned long>(size) && !file.IsErrorPending();
}

// The local archive's stream from `from` to its end into `out`.
template <class Out>
Common::Error Copy(ri_file& local, long long from, Out& out) {
  std::vector<char> piece(kPiece);
  const long long end = local.Size();
  if (local.Seek(from) != from)
    return local.IsErrorPending() ? local.GetError() : Failure(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR);
  for (long long at = from; at < end;) {
    const unsigned long n = static_cast<unsigned long>(std::min<long long>(kPiece, end - at));
    unsigned long got = 0;
    local.Read(piece.data(), n, got);
    if (local.IsErrorPending()) return local.GetError();
    if (got != n) return Failure(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF);
    unsigned long done = 0;
    out.Write(piece.data(), n, done);
    if (out.IsErrorPending()) return out.GetError();
    if (done != n) return Failure(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
    at += n;
  }
  out.Flush();
  return out.IsErrorPending() ? out.GetError() : Common::Error();
}

} }  // namespace disc_target_cpp

Common::Error RecordArchiveOnDisc(const DiscTarget& target, const char* archiveText, bool append) {
  const std::string archive = archiveText ? archiveText : "";
  const std::string targetDevice = target.device ? target.device : "";
  const std::size_t slash = archive.rfind('/');
  const std::string folder = disc_target_cpp::FullPath(slash == std::string::npos ? "." : archive.substr(0, slash == 0 ? 1 : slash));
  const std::string mounted = disc_target_cpp::FullPath(target.mounted ? target.mounted : "");
  const std::string leaf = slash == std::string::npos ? archive : archive.substr(slash + 1);
  Common::WString wideFolder, wideLeaf, wideMounted;
  if (leaf.empty() || !Common::ConvertFromUtf8(wideFolder, folder.c_str(), static_cast<unsigned long>(folder.size())) ||
      !Common::ConvertFromUtf8(wideLeaf, leaf.c_str(), static_cast<unsigned long>(leaf.size())) ||
      !Common::ConvertFromUtf8(wideMounted, mounted.c_str(), static_cast<unsigned long>(mounted.size())))
    return disc_target_cpp::Failure(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  RecorderInfo recorder{};
  recorder.kind = kRecorderOptical;
  const std::string device = "-dev=" + targetDevice;
  // A name that does not fit the record would name another drive or folder.
  if (targetDevice.empty() || device.size() >= sizeof recorder.device ||
      wideMounted.size() >= sizeof recorder.name / sizeof recorder.name[0])
    return disc_target_cpp::Failure(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  device.copy(recorder.device, sizeof recorder.device - 1);
  std::copy(wideMounted.begin(), wideMounted.end(), recorder.name);

  rio_dir* tree = GUIFiles();
  std::unique_ptr<rio_dir> dir(tree ? tree->OpenDir(wideFolder.c_str()) : nullptr);
  if (!dir) return disc_target_cpp::Failure(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  Common::Error error;
  std::unique_ptr<backupmedia::MultiFileArchiveReader> local(
      backupmedia::OpenMultiFileArchive(dir.get(), wideLeaf.c_str(), nullptr, error, true));
  if (!local) return error.Failed() ? error : disc_target_cpp::Failure(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  const long long size = local->Size();

  disc_target_cpp::Settings settings(target);
  if (!append) {
    std::unique_ptr<backupmedia::MultiFileArchiveWriter> writer(
        CreateCDROMArchive(recorder, wideLeaf.c_str(), new disc_target_cpp::AnsweringCallback(target), false, nullptr));
    if (!writer) return disc_target_cpp::Failure(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
    return disc_target_cpp::Copy(*local, 0, *writer);
  }
  std::unique_ptr<backupmedia::MultiFileArchiveAppender> appender(
      AppendCDROMArchive(recorder, wideLeaf.c_str(), static_cast<ArchiveCallback*>(nullptr),
                         new disc_target_cpp::AnsweringCallback(target), false, error));
  if (!appender) return error.Failed() ? error : disc_target_cpp::Failure(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  // Only an earlier state of this very archive may be continued: the
  // disc's copy must be the start of the local stream.
  const long long onDisc = appender->Size();
  bool same = onDisc <= size;
  std::vector<char> theirs, ours;
  for (long long at : {0ll, std::max(0ll, onDisc - disc_target_cpp::kCompared)}) {
    const long long n = std::min(disc_target_cpp::kCompared, onDisc - at);
    if (!same || n <= 0) break;
    same = disc_target_cpp::ReadAt(*appender, at, theirs, n) && disc_target_cpp::ReadAt(*local, at, ours, n) && theirs == ours;
  }
  if (!same) return disc_target_cpp::Failure(COMMON_LOCATION, File::kAlreadyExist, TEXT_HOST_DISC_HOLDS_ANOTHER_ARCHIVE);
  if (onDisc == size) return Common::Error();
  appender->SeekEnd(0);
  return disc_target_cpp::Copy(*local, onDisc, *appender);
}

}  // namespace Host
