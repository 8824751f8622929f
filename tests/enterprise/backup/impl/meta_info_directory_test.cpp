// Meta-information directories in a child with a private mount namespace
// and a tmpfs over /var/lib, so the product's common data directory is the
// test's own: what exists there is made and checked with mkdir and test.
// Tape and CD drives are folders that answer their drive type and "GTRI".

#include "enterprise/backup/impl/meta_info_directory.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "backup/deviceid.h"
#include "backup/volume_ioctl.h"
#include "common/text.h"
#include "enterprise/backup/impl/archive_data_impl.h"
#include "enterprise/backup/impl/location_factory_impl.h"
#include "enterprise/file_manager/vfs/local_provider.h"
#include "enterprise/file_manager/vfs/vfs_provider.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace meta_info_directory_test {

using Backup::Impl::GetMetaInfoDirectory;
using Common::WString;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const WString& text) { return Common::WStringToUtf8(text); }
std::string PathOf(i_dir& dir) { return dir.FullPath() ? N(WString(dir.FullPath())) : std::string(); }

const std::string kProduct = "/var/lib/Kestrom/OrvantaHome/";
const std::string kRemovable = kProduct + "RemovableDrivesMetaInformation/";

// A folder that says it is a drive of `type`; with `device` set it
// answers "GTRI" as a tape drive does.
class DriveDir : public posix_dir {
 public:
  DriveDir(const std::string& path, unsigned int type, const char* device)
      : posix_dir(path), m_type(type), m_hasRecorder(device != nullptr) {
    std::memset(&m_recorder, 0, sizeof(m_recorder));
    m_recorder.kind = type;
    if (device) std::snprintf(m_recorder.device, sizeof(m_recorder.device), "%s", device);
  }
  file_type DriveType() override { return static_cast<file_type>(m_type); }
  void IOCTL(ioctl_argument& request) override {
    if (request.code == backupmedia::kIoctlTargetRecorderInfo && m_hasRecorder) {
      static_cast<backupmedia::target_recorder_ioctl&>(request).recorder =
          reinterpret_cast<const backupmedia::target_recorder_info*>(&m_recorder);
      return;
    }
    posix_dir::IOCTL(request);
  }

 private:
  unsigned int m_type;
  bool m_hasRecorder;
  RecorderInfo m_recorder;
};

class DrivePlace : public Places::Place {
 public:
  DrivePlace(std::string path, unsigned int type, const char* device, bool root = true)
      : Place(Common::Uri(W("file://" + path))), m_path(std::move(path)), m_type(type),
        m_device(device ? device : ""), m_hasDevice(device != nullptr), m_root(root) {}
  std::unique_ptr<ri_file> OpenForRead(const WString&) override { return nullptr; }
  std::unique_ptr<o_file> OpenForWrite(const WString&) override { return nullptr; }
  std::unique_ptr<rio_file> OpenForReadWrite(const WString&) override { return nullptr; }
  std::unique_ptr<i_dir> AsDir() override {
    if (!m_root) return nullptr;
    return std::make_unique<DriveDir>(m_path, m_type, m_hasDevice ? m_device.c_str() : nullptr);
  }

 private:
  std::string m_path;
  unsigned int m_type;
  std::string m_device;
  bool m_hasDevice;
  bool m_root;
};

std::vector<unsigned int> Chain(const Common::Error& error) {
  std::vector<unsigned int> codes;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) codes.push_back(e.GetCode());
  return codes;
}

Common::Error Thrown(const std::function<void()>& run) {
  try {
    run();
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Runs `body` in a child with a private mount namespace, tmpfs over
// /var/lib, and the local file system registered as "avfs:/localos" (or,
// with `startUp`, only the providers the library's start-up registers).
bool InPrivateVarLib(const std::function<void()>& body, bool startUp = false) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    alarm(120);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/var/lib", "tmpfs", 0, "size=4m,mode=0755") != 0) {
      ADD_FAILURE() << "no private mount namespace";
      _exit(1);
    }
    try {
      auto repo = FileManagement::VFSProviderManager::CreateProvidersRepo();
      if (startUp)
        FileManagement::GetDefaultVfsProviders(repo);
      else
        repo->Add({std::make_shared<FileManagement::VFSProviderOSFiles>(Common::Uri(W("avfs:/localos"))), 0});
      FileManagement::RegisterVfsProviders(repo);
      body();
    } catch (const Common::Error& error) {
      ADD_FAILURE() << "error " << std::hex << error.GetCode() << ": " << N(error.GetText());
    }
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(MetaInfoDirectory, FolderNamesKeepOnlyAsciiLettersAndDigits) {
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/st0", "devst0"},
      {"usb-Vendor_Tape.2-0:0", "usbVendorTape200"},
      {"\x80\xC3\xA9t\xFFz9\x7F", "tz9"},
      {"-./", ""},
      {"", ""},
  };
  for (const auto& [id, folder] : cases) EXPECT_EQ(N(Backup::Impl::ConvertToFolderName(id)), folder) << id;
}

TEST(MetaInfoDirectory, TapesKeepTheirMetaInformationUnderTheCommonDataDirectory) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "test", "rm"}), "");
  Testing::TempDir tmp;
  const std::string root = tmp.Path();
  EXPECT_TRUE(InPrivateVarLib([&] {
    // Opened, never made.
    std::unique_ptr<i_dir> product = Backup::Impl::GetProductCommonDataDirectory();
    ASSERT_NE(product, nullptr);
    EXPECT_EQ(PathOf(*product), kProduct);
    EXPECT_TRUE(Sh("test ! -e /var/lib/Kestrom"));
    // No RemovableDrivesMetaInformation: the tape has no directory.
    DrivePlace tape(root, 135, "/dev/st0");
    const Common::Error missing = Thrown([&] { (void)GetMetaInfoDirectory(tape); });
    EXPECT_EQ(Chain(missing).size() >= 2 ? Chain(missing)[1] : 0u,
              Backup::Impl::kFailedToOpenRemovableDriveDirectoryCode);
    EXPECT_EQ(missing.GetCode(), Backup::Impl::kFailedToOpenMetaInfoDirectoryCode);
    EXPECT_TRUE(Sh("test ! -e /var/lib/Kestrom"));

    ASSERT_TRUE(Sh("mkdir -p " + kRemovable + "devst0"));
    std::unique_ptr<i_dir> meta = GetMetaInfoDirectory(tape);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(PathOf(*meta), kRemovable + "devst0/");
    // Without an answer, or with a device path of no letter or digit, the
    // common folder itself.
    for (const char* device : {static_cast<const char*>(nullptr), "-./"}) {
      DrivePlace other(root, 135, device);
      std::unique_ptr<i_dir> shared = GetMetaInfoDirectory(other);
      ASSERT_NE(shared, nullptr);
      EXPECT_EQ(PathOf(*shared), kRemovable);
    }
  }));
}

// The library's start-up registers the machine's files as "avfs:/local"
// only, so a tape's meta-information, which lives below the common data
// directory of the operating system's own tree, is a clear error there
// even when the folder exists, naming the provider that is missing.
TEST(MetaInfoDirectory, AfterTheLibrarysStartUpATapeHasNoMetaInformationDirectory) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir"}), "");
  Testing::TempDir tmp;
  const std::string root = tmp.Path();
  EXPECT_TRUE(InPrivateVarLib(
      [&] {
        ASSERT_TRUE(Sh("mkdir -p " + kRemovable + "devst0"));
        const Common::Error common = Thrown([] { (void)Backup::Impl::GetProductCommonDataDirectory(); });
        EXPECT_EQ(Chain(common), (std::vector<unsigned int>{Backup::Impl::kFailedToOpenCommonDataDirectoryCode,
                                                            0x920014u}));
        DrivePlace tape(root, 135, "/dev/st0");
        const Common::Error error = Thrown([&] { (void)GetMetaInfoDirectory(tape); });
        EXPECT_EQ(Chain(error), (std::vector<unsigned int>{Backup::Impl::kFailedToOpenMetaInfoDirectoryCode,
                                                           Backup::Impl::kFailedToOpenCommonDataDirectoryCode,
                                                           0x920014u}));
        const Common::Error missing = error.GetSuberror().GetSuberror();
        const unsigned short* scheme = missing.GetWString("scheme");
        EXPECT_EQ(scheme ? N(scheme) : "(none)", "avfs:/localos");
        // A disk keeps its meta-information in its own root all the same.
        DrivePlace disk(root, 131, nullptr);
        std::unique_ptr<i_dir> meta = GetMetaInfoDirectory(disk);
        ASSERT_NE(meta, nullptr);
        EXPECT_EQ(PathOf(*meta), root + "/");
      },
      true));
}

TEST(MetaInfoDirectory, OtherDrivesUseTheirRootAndCdDrivesHaveNone) {
  Testing::TempDir tmp;
  for (unsigned int type : {133u, 134u}) {
    DrivePlace cd(tmp.Path(), type, nullptr);
    EXPECT_EQ(GetMetaInfoDirectory(cd), nullptr) << type;
  }
  DrivePlace disk(tmp.Path(), 131, nullptr);
  std::unique_ptr<i_dir> meta = GetMetaInfoDirectory(disk);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(PathOf(*meta), tmp.Path() + "/");
  // A location answers with its place's.
  Processor::ResultRef<Backup::Location> location = Backup::Location::Open(W("file://" + tmp.Path()), false);
  std::unique_ptr<i_dir> own = location->GetMetaInfoDirectory();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(PathOf(*own), tmp.Path() + "/");
  // No root at all.
  DrivePlace none(tmp.Path(), 131, nullptr, false);
  EXPECT_EQ(Chain(Thrown([&] { (void)GetMetaInfoDirectory(none); })),
            (std::vector<unsigned int>{Backup::Impl::kFailedToOpenMetaInfoDirectoryCode,
                                       Backup::Impl::kInvalidArchiveDataCode}));
}

}  // namespace meta_info_directory_test
