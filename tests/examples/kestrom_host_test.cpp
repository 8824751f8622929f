// The stand-in host tool run as the user runs it: a subprocess whose exit
// status is the host interface's result code.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "fdisk/ver2c/simple_disk.h"
#include "host/backup_common.h"
#include "host/backup_info.h"
#include "host/image_builder.h"
#include "host/proxy_local.h"
#include "resizer/backup/builder_base.h"
#include "tests/host/library/host_test_util.h"

namespace {

std::string Tool() { return KESTROM_HOST_TOOL; }

// The tool's exit status (its result code), with its output in `output`.
int RunTool(const std::string& arguments, std::string* output = nullptr) {
  int status = -1;
  const std::string text = HostTest::Capture(Tool() + " " + arguments + " 2>&1", &status);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/kestrom-host-XXXXXX";
    m_path = ::mkdtemp(name) != nullptr ? name : "";
  }
  ~TempDir() {
    if (!m_path.empty()) HostTest::Run("rm -rf '" + m_path + "'");
  }
  std::string Join(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

TEST(KestromHost, UsageAndArgumentErrorsGiveTheInvalidArgumentCode) {
  std::string out;
  EXPECT_EQ(RunTool("", &out), 65) << out;
  EXPECT_NE(out.find("usage: kestrom-host"), std::string::npos) << out;
  EXPECT_EQ(RunTool("--help", &out), 0) << out;
  EXPECT_EQ(RunTool("backup --help", &out), 0) << out;
  EXPECT_NE(out.find("--raw"), std::string::npos) << out;
  struct Case {
    const char* arguments;
    const char* says;
  };
  const Case cases[] = {
      {"frobnicate", "unknown command"},
      {"backup", "usage: kestrom-host backup"},
      {"backup only-one", "usage: kestrom-host backup"},
      {"backup a b c", "usage: kestrom-host backup"},
      {"backup --compression 10 a b", "--compression"},
      {"backup --compression x a b", "--compression"},
      {"backup --sector-size 1024 a b", "--sector-size"},
      {"backup --bogus a b", "unknown option"},
      {"info", "usage: kestrom-host info"},
      {"info a b", "usage: kestrom-host info"},
      {"info --bogus a", "unknown option"},
      {"read a", "usage: kestrom-host read"},
      {"read --pit 0 a b", "--pit"},
      {"read --disk -1 a b", "--disk"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunTool(c.arguments, &out), 65) << c.arguments << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.arguments << ": " << out;
  }
}

TEST(KestromHost, ADiskImageThatCannotBeOpenedIsAClearFailureAndNoArchive) {
  TempDir dir;
  { std::ofstream(dir.Join("empty.img")); }
  { std::ofstream(dir.Join("odd.img")) << "not a multiple of a sector"; }
  for (const char* image : {"missing.img", "empty.img", "odd.img"}) {
    std::string out;
    const int code = RunTool("backup " + dir.Join("vm.tib") + " " + dir.Join(image), &out);
    EXPECT_NE(code, 0) << image;
    EXPECT_LT(code, 256) << image << ": " << out;
    EXPECT_NE(out.find("cannot open the disk image"), std::string::npos) << image << ": " << out;
    EXPECT_NE(HostTest::Run("test -e '" + dir.Join("vm.tib") + "'"), 0) << image;
  }
}

TEST(KestromHost, AnArchiveThatIsNotThereIsAClearFailureAndNothingIsWritten) {
  TempDir dir;
  HostTest::Run("mkdir '" + dir.Join("empty") + "'");
  for (const std::string& archive : {dir.Join("missing.tib"), dir.Join("empty/vm.tib")}) {
    std::string out;
    EXPECT_NE(RunTool("info " + archive, &out), 0) << archive;
    EXPECT_NE(out.find("cannot open the archive"), std::string::npos) << out;
    EXPECT_NE(RunTool("read " + archive + " " + dir.Join("out.img"), &out), 0) << archive;
    EXPECT_NE(out.find("cannot open the archive"), std::string::npos) << out;
    EXPECT_NE(HostTest::Run("test -e '" + dir.Join("out.img") + "'"), 0) << archive;
  }
}

// A raw disk image file as a sector device.
class FileDisk : public Fdisk::SimpleDisk {
 public:
  explicit FileDisk(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    m_sectorSize = 512;
    m_maxAbsSector = static_cast<unsigned long long>(::lseek(m_fd, 0, SEEK_END)) / 512 - 1;
  }
  ~FileDisk() override { ::close(m_fd); }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    const auto bytes = static_cast<ssize_t>(count * 512);
    if (op != Fdisk::DiskOpRead || ::pread(m_fd, buffer, bytes, static_cast<off_t>(start * 512)) != bytes)
      return Common::Error(COMMON_LOCATION, 0x40001);
    return Common::Error();
  }

 private:
  int m_fd;
};

// An archive holding every sector of `image` as its one disk, made by the
// host's own image builder.
void MakeArchive(const std::string& image, const std::string& archive) {
  Vantorell::Backup::Initer library;
  std::unique_ptr<KBackupProxyLocal> dir(CreateLocalProxyDir(nullptr));
  const Common::WString name = HostTest::W(archive);
  CBackupInfo info{};
  info.archiveDir = dir.get();
  info.archiveName = name.c_str();
  info.compression = 1;
  std::unique_ptr<BackupImageBuilder> builder = CreateBackupImageBuilder(&info);
  ASSERT_TRUE(builder);
  FileDisk disk(image);
  HardDiskParameters hd;
  hd.Number = 1;
  hd.SectorSize = 512;
  hd.LastSector = disk.GetMaxAbsSector();
  hd.Heads = 255;
  hd.SectorsPerTrack = 63;
  const unsigned long long ranges[2] = {0, disk.GetMaxAbsSector() + 1};
  builder->BackupHardDisk(0, &disk, hd, ranges, 1, false);
  ASSERT_EQ(builder->CommitBackup(nullptr, nullptr, nullptr).GetCode(), 0u);
}

TEST(KestromHost, InfoAndReadGiveBackTheDiskOfAnArchive) {
  TempDir dir;
  const std::string image = dir.Join("disk.img");
  ASSERT_EQ(HostTest::Run("truncate -s 8M '" + image + "' && printf 'label: dos\\n2048,,c\\n' | sfdisk -q '" +
                          image + "' && mkfs.fat --offset 2048 '" + image +
                          "' 7168 >/dev/null && head -c 65536 /dev/urandom | dd of='" + image +
                          "' bs=512 seek=9000 conv=notrunc status=none"),
            0);
  const std::string archive = dir.Join("vm.tib");
  MakeArchive(image, archive);

  std::string out;
  ASSERT_EQ(RunTool("info --json " + archive, &out), 0) << out;
  EXPECT_NE(out.find("\"disks\": [{\"disk\": 0, \"sectors\": 16384, \"sector_size\": 512}]}]}"), std::string::npos)
      << out;
  ASSERT_EQ(RunTool("info " + archive, &out), 0) << out;
  EXPECT_NE(out.find("16384"), std::string::npos) << out;

  const std::string back = dir.Join("out.img");
  ASSERT_EQ(RunTool("read " + archive + " " + back, &out), 0) << out;
  EXPECT_EQ(HostTest::Run("cmp '" + image + "' '" + back + "'"), 0);
  // A read never writes over an existing file.
  const std::string before = HostTest::Capture("md5sum < '" + back + "'");
  EXPECT_NE(RunTool("read " + archive + " " + back, &out), 0);
  EXPECT_NE(out.find("cannot create"), std::string::npos) << out;
  EXPECT_EQ(HostTest::Capture("md5sum < '" + back + "'"), before);
  // Points and disks that are not there.
  EXPECT_NE(RunTool("read --pit 2 " + archive + " " + dir.Join("p2.img"), &out), 0);
  EXPECT_NE(RunTool("read --disk 1 " + archive + " " + dir.Join("d1.img"), &out), 0);
  EXPECT_NE(HostTest::Run("test -e '" + dir.Join("p2.img") + "'"), 0);
  EXPECT_NE(HostTest::Run("test -e '" + dir.Join("d1.img") + "'"), 0);
}

}  // namespace
