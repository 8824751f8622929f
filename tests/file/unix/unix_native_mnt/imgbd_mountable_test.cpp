// The engine's block-device server against the module's stand-in: an ext4
// image made by mkfs.ext4 served whole and checked with cmp and e2fsck, the
// memory overlay, a disk of 4096-byte sectors placed by byte offset, the
// refused requests that leave the service running, the stop and the
// channel failure, failed constructions that leave nothing behind, the
// device nodes, the module load and the mount function.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file/file_error.h"
#include "file/unix/unix_native_mnt/imgbd_mountable.h"
#include "testing/child_process.h"
#include "testing/fdisk_disks.h"
#include "testing/imgbd_standin.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace imgbd_mountable_test {

using Testing::ImgbdStandin;
using Testing::Quote;
using UnixNativeMountDetail::ImgbdMountable;
using UnixNativeMountDetail::kImgbdRead;
using UnixNativeMountDetail::kImgbdWrite;
using UnixNativeMountDetail::MemBufferedDisk;

constexpr unsigned long long kImageBytes = 8ull << 20;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::set<std::string> Entries(const char* dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}
// The descriptors and threads of this process, without the ones the
// listing itself uses.
std::set<std::string> OpenFds() {
  std::set<std::string> fds;
  for (const std::string& name : Entries("/proc/self/fd")) {
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strcmp(target, "/proc/self/fd") != 0 &&
        std::string(target).rfind("/proc/", 0) != 0)
      fds.insert(name + " " + target);
  }
  return fds;
}
std::size_t Threads() { return Entries("/proc/self/task").size(); }

bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

std::vector<unsigned char> Pattern(std::size_t bytes, unsigned char seed) {
  std::vector<unsigned char> data(bytes);
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<unsigned char>(seed + i * 7);
  return data;
}

// One ext4 image from a tree, made once for the program, and a pristine
// copy to compare against.
class ImgbdServedImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new Testing::TempDir;
    s_failure = Testing::MissingPrograms({"mkfs.ext4", "e2fsck", "cmp", "dd"});
    if (!s_failure.empty()) return;
    const std::string tree = s_dir->Join("tree");
    const std::string image = s_dir->Join("image");
    if (Testing::RunShell("mkdir -p " + Quote(tree + "/sub") + " && head -c 300000 /dev/urandom > " +
                          Quote(tree + "/sub/blob") + " && echo served > " + Quote(tree + "/note") +
                          " && mkfs.ext4 -q -F -b 1024 -d " + Quote(tree) + " " + Quote(image) + " 8M >/dev/null" +
                          " && cp " + Quote(image) + " " + Quote(image + ".orig")) != 0)
      s_failure = "mkfs.ext4 -d failed";
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(s_failure, "");
    devDir = std::make_unique<Testing::TempDir>();
  }

  static std::string Image() { return s_dir->Join("image"); }
  static std::string Pristine() { return s_dir->Join("image.orig"); }
  std::string DevDir() const { return devDir->Path() + "/"; }

  // The whole device read as the kernel would, in requests of varied
  // lengths, into `out`.
  static void ReadDevice(ImgbdStandin& standin, unsigned long long units, const std::string& out) {
    static const unsigned int lengths[] = {512, 4096, 1536, 65536, 131072, 3072, 1024, 32768};
    std::ofstream file(out, std::ios::binary);
    unsigned long long at = 0;
    for (std::size_t i = 0; at < units; ++i) {
      const unsigned long long length = std::min<unsigned long long>(lengths[i % 8], (units - at) * 512);
      const auto answer = standin.Request(kImgbdRead, at, static_cast<unsigned int>(length));
      ASSERT_TRUE(answer.answered && answer.echoed && !answer.failed) << "at unit " << at;
      file.write(reinterpret_cast<const char*>(standin.Area()), static_cast<std::streamsize>(length));
      at += length / 512;
    }
  }

  std::unique_ptr<Testing::TempDir> devDir;
  static Testing::TempDir* s_dir;
  static std::string s_failure;
};
Testing::TempDir* ImgbdServedImage::s_dir = nullptr;
std::string ImgbdServedImage::s_failure;

TEST_F(ImgbdServedImage, TheWholeDeviceReadsAsTheImageAndWritesStayInMemory) {
  auto disk = Testing::FileDisk::Open(Image());
  const unsigned long long sectors = disk->GetMaxAbsSector() + 1;
  ImgbdStandin standin(DevDir());
  ImgbdMountable served(*disk, 0, sectors);
  EXPECT_EQ(standin.deviceUnits, kImageBytes / 512);
  EXPECT_EQ(served.BlockDevice(), DevDir() + "imgbd1d");

  const std::string copy = devDir->Join("read");
  ReadDevice(standin, standin.deviceUnits, copy);
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(copy) + " " + Quote(Pristine())), 0);
  int status = -1;
  const std::string fsck = Testing::Capture("e2fsck -fn " + Quote(copy) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fsck;

  // Sector 10 written among 8 to 11, and two more further on.
  const auto ten = Pattern(512, 10);
  ASSERT_FALSE(standin.Request(kImgbdWrite, 10, 512, ten).failed);
  const auto far = Pattern(1024, 99);
  ASSERT_FALSE(standin.Request(kImgbdWrite, 5000, 1024, far).failed);
  const auto back = standin.Request(kImgbdRead, 8, 2048);
  ASSERT_TRUE(back.answered && !back.failed);
  const auto original = Testing::ReadFile(Pristine(), 8 * 512, 2048);
  EXPECT_EQ(std::memcmp(standin.Area(), original.data(), 1024), 0);
  EXPECT_EQ(std::memcmp(standin.Area() + 1024, ten.data(), 512), 0);
  EXPECT_EQ(std::memcmp(standin.Area() + 1536, original.data() + 1536, 512), 0);
  ASSERT_FALSE(standin.Request(kImgbdRead, 4999, 2048).failed);
  EXPECT_EQ(std::memcmp(standin.Area() + 512, far.data(), 1024), 0);

  // A request that ends exactly at the last sector is served.
  const auto last = standin.Request(kImgbdRead, sectors - 4, 2048);
  EXPECT_TRUE(last.answered && !last.failed);
  const auto tail = Testing::ReadFile(Pristine(), (sectors - 4) * 512, 2048);
  EXPECT_EQ(std::memcmp(standin.Area(), tail.data(), 2048), 0);

  EXPECT_EQ(served.Stop(), 0u);
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(Image()) + " " + Quote(Pristine())), 0);
}

TEST_F(ImgbdServedImage, FourKilobyteSectorsArePlacedByByteOffset) {
  const std::string image4k = devDir->Join("image4k");
  ASSERT_EQ(Testing::RunShell("cp " + Quote(Image()) + " " + Quote(image4k)), 0);
  auto disk = Testing::FileDisk::Open(image4k, 4096);
  const unsigned long long sectors = disk->GetMaxAbsSector() + 1;
  ImgbdStandin standin(DevDir());
  ImgbdMountable served(*disk, 0, sectors);
  EXPECT_EQ(standin.deviceUnits, kImageBytes / 512);

  struct Case {
    unsigned long long unit;
    unsigned int length;
  };
  for (const Case c : {Case{0, 4096}, Case{8, 8192}, Case{24, 65536}, Case{kImageBytes / 512 - 8, 4096}}) {
    const auto answer = standin.Request(kImgbdRead, c.unit, c.length);
    ASSERT_TRUE(answer.answered && !answer.failed) << c.unit;
    const std::string expected = Testing::Capture("dd if=" + Quote(image4k) + " bs=512 skip=" +
                                                  std::to_string(c.unit) + " count=" + std::to_string(c.length / 512) +
                                                  " status=none");
    ASSERT_EQ(expected.size(), c.length);
    EXPECT_EQ(std::memcmp(standin.Area(), expected.data(), c.length), 0) << c.unit;
  }

  const auto block = Pattern(4096, 3);
  ASSERT_FALSE(standin.Request(kImgbdWrite, 16, 4096, block).failed);
  ASSERT_FALSE(standin.Request(kImgbdRead, 8, 12288).failed);
  EXPECT_EQ(std::memcmp(standin.Area() + 4096, block.data(), 4096), 0);

  // Offsets and lengths that cut an engine sector are refused, and the
  // service goes on.
  for (const Case c : {Case{3, 4096}, Case{8, 512}, Case{4, 8192}, Case{16, 6144}}) {
    const auto answer = standin.Request(kImgbdRead, c.unit, c.length);
    EXPECT_TRUE(answer.answered && answer.echoed && answer.failed) << c.unit << " " << c.length;
  }
  EXPECT_FALSE(standin.Request(kImgbdRead, 0, 4096).failed);
  EXPECT_TRUE(served.Serving());
  served.Stop();
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(image4k) + " " + Quote(Pristine())), 0);
}

// Requests the server must refuse: each is answered with bit 31 and every
// other field as received, and the next good request is still served.
TEST(ImgbdRequests, RefusedRequestsAreAnsweredAndTheServiceGoesOn) {
  Testing::TempDir dev;
  Testing::MemoryDisk disk(2048);
  for (unsigned long long s = 0; s < 2048; ++s) std::memset(disk.Sector(s), static_cast<int>(s & 0xFF), 512);
  ImgbdStandin standin(dev.Path() + "/", 1, 64 * 1024);
  // The served range is sectors 100 to 1099 of the disk.
  ImgbdMountable served(disk, 100, 1000);
  struct Case {
    const char* what;
    unsigned int command;
    unsigned long long sector;
    unsigned int length;
  };
  const Case cases[] = {
      {"command 2", 2, 0, 512},
      {"command with high bits", 0x40000001u, 0, 512},
      {"length not a multiple of the sector", kImgbdRead, 0, 700},
      {"range past the served sectors", kImgbdRead, 999, 1024},
      {"start past the served sectors", kImgbdWrite, 1000, 512},
      {"sector whose byte offset wraps to sector 1", kImgbdRead, (1ull << 55) + 1, 512},
      {"range that wraps", kImgbdRead, ~0ull / 512, 1024},
      {"length past the area", kImgbdRead, 0, 128 * 1024},
  };
  for (const Case& c : cases) {
    const auto bad = standin.Request(c.command, c.sector, c.length, {}, 0x1234u);
    EXPECT_TRUE(bad.answered && bad.failed && bad.echoed) << c.what;
    EXPECT_EQ(bad.record.tag, 0x1234u) << c.what;
    const auto good = standin.Request(kImgbdRead, 999, 512);
    ASSERT_TRUE(good.answered && !good.failed) << "after " << c.what;
    EXPECT_EQ(standin.Area()[0], (100 + 999) & 0xFF) << "after " << c.what;
  }
  // A read the disk fails is refused as well, and does not end the service.
  Testing::FaultyDisk faulty(&disk);
  faulty.FailSector(5, 0);
  ImgbdStandin second(dev.Path() + "/", 2, 64 * 1024);
  ImgbdMountable servedFaulty(faulty, 0, 2048);
  EXPECT_TRUE(second.Request(kImgbdRead, 4, 1024).failed);
  EXPECT_FALSE(second.Request(kImgbdRead, 6, 1024).failed);
  EXPECT_EQ(disk.Writes(), 0u);
}

TEST(ImgbdLifecycle, StopWakesTheServiceAndReleasesEverything) {
  Testing::TempDir dev;
  Testing::MemoryDisk disk(256);
  std::unique_ptr<ImgbdStandin> standin = std::make_unique<ImgbdStandin>(dev.Path() + "/");
  const auto fdsBefore = OpenFds();
  const std::size_t threadsBefore = Threads();
  {
    ImgbdMountable served(disk, 0, 256);
    EXPECT_GT(OpenFds().size(), fdsBefore.size());
    EXPECT_EQ(Threads(), threadsBefore + 1);
    EXPECT_EQ(standin->liveMaps, 1);
    EXPECT_FALSE(standin->Request(kImgbdRead, 0, 512).failed);
    EXPECT_EQ(served.Stop(), 0u);
    EXPECT_EQ(served.WakeWrites(), 1u);
    EXPECT_FALSE(served.Serving());
    // The service said goodbye with a failed record.
    EXPECT_EQ(standin->DrainUnsolicited(), 1u);
    EXPECT_EQ(OpenFds(), fdsBefore);
    EXPECT_EQ(standin->liveMaps, 0);
  }
  EXPECT_EQ(OpenFds(), fdsBefore);
  EXPECT_EQ(Threads(), threadsBefore);

  // The kernel side goes away: the service ends by itself, and the stop
  // only waits for it.
  {
    ImgbdMountable served(disk, 0, 256);
    standin->Hangup();
    ASSERT_TRUE(WaitUntil([&] { return !served.Serving(); }));
    EXPECT_EQ(served.Stop(), 1u);
    EXPECT_EQ(served.WakeWrites(), 0u);
    EXPECT_EQ(standin->liveMaps, 0);
  }
  EXPECT_EQ(OpenFds(), fdsBefore);
  EXPECT_EQ(Threads(), threadsBefore);
}

// A process deep in a restore may hold thousands of folders open, so the
// service's descriptors can stand past FD_SETSIZE: it must still serve and
// stop there.
TEST(ImgbdLifecycle, DescriptorsPastTheSelectLimitAreServedAndStopped) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const rlim_t wanted = FD_SETSIZE + 256;
  ASSERT_TRUE(before.rlim_max == RLIM_INFINITY || before.rlim_max >= wanted) << "hard limit " << before.rlim_max;
  rlimit raised = before;
  if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < wanted) raised.rlim_cur = wanted;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  // Every free number below the limit is taken, so what the service opens
  // next lies past it.
  std::vector<int> held;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    if (fd >= FD_SETSIZE + 8) break;
  }
  {
    Testing::TempDir dev;
    Testing::MemoryDisk disk(256);
    for (unsigned long long s = 0; s < 256; ++s) std::memset(disk.Sector(s), static_cast<int>(s), 512);
    ImgbdStandin standin(dev.Path() + "/");
    {
      ImgbdMountable served(disk, 0, 256);
      const auto answer = standin.Request(kImgbdRead, 7, 512);
      EXPECT_TRUE(answer.answered && !answer.failed);
      EXPECT_EQ(standin.Area()[0], 7);
      EXPECT_EQ(served.Stop(), 0u);
      EXPECT_FALSE(served.Serving());
    }
  }
  for (const int fd : held) ::close(fd);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

TEST(ImgbdLifecycle, AFailedConstructionLeavesNothingBehind) {
  struct Case {
    const char* what;
    void (*arrange)(ImgbdStandin&, const std::string& devDir);
    unsigned int code;
  };
  const Case cases[] = {
      {"devices list unreadable", [](ImgbdStandin& s, const std::string&) { s.failOpenDevices = true; },
       File::kOpenError},
      {"no control device after the load", [](ImgbdStandin& s, const std::string&) { s.devices = "Character devices:\n"; },
       File::kOpenError},
      {"control device not opened", [](ImgbdStandin& s, const std::string&) { s.failOpenControl = true; },
       File::kOpenError},
      {"size refused", [](ImgbdStandin& s, const std::string&) { s.failSetSize = true; }, File::kReadError},
      {"description refused", [](ImgbdStandin& s, const std::string&) { s.failDescribe = true; }, File::kReadError},
      {"block node cannot be made",
       [](ImgbdStandin&, const std::string& dir) { ::mkdir((dir + "imgbd1d").c_str(), 0700), ::mkdir((dir + "imgbd1d/x").c_str(), 0700); },
       File::kCreateError},
      {"area not mapped", [](ImgbdStandin& s, const std::string&) { s.failMap = true; }, File::kReadError},
  };
  Testing::MemoryDisk disk(64);
  for (const Case& c : cases) {
    Testing::TempDir dev;
    ImgbdStandin standin(dev.Path() + "/");
    c.arrange(standin, dev.Path() + "/");
    const auto fdsBefore = OpenFds();
    const std::size_t threadsBefore = Threads();
    unsigned int code = 0;
    try {
      ImgbdMountable served(disk, 0, 64);
    } catch (const Common::Error& error) {
      code = error.GetCode();
    }
    EXPECT_EQ(code, c.code) << c.what;
    EXPECT_EQ(OpenFds(), fdsBefore) << c.what;
    EXPECT_EQ(Threads(), threadsBefore) << c.what;
    EXPECT_EQ(standin.liveMaps, 0) << c.what;
  }
}

TEST(ImgbdLifecycle, AHighUnitMapsItsOwnStretchBeyondFourGigabytes) {
  Testing::TempDir dev;
  Testing::MemoryDisk disk(128);
  std::memset(disk.Sector(3), 0xA7, 512);
  const unsigned int unit = 70000;
  ImgbdStandin standin(dev.Path() + "/", unit, 64 * 1024);
  ImgbdMountable served(disk, 0, 128);
  EXPECT_EQ(standin.mapOffset, 64ull * 1024 * (unit - 1));
  EXPECT_GT(standin.mapOffset, 0xFFFFFFFFull);
  ASSERT_FALSE(standin.Request(kImgbdRead, 3, 512).failed);
  EXPECT_EQ(standin.Area()[0], 0xA7);
  EXPECT_EQ(served.BlockDevice(), dev.Path() + "/imgbd70000d");
}

std::string StatLine(const std::string& path) {
  return Trim(Testing::Capture("stat -c '%F %t:%T %a' " + Quote(path)));
}

TEST(ImgbdNodes, NodesAreMadeReusedAndReplaced) {
  ASSERT_EQ(::geteuid(), 0u) << "device nodes need root";
  Testing::TempDir dev;
  const std::string dir = dev.Path() + "/";
  Testing::MemoryDisk disk(64);
  ImgbdStandin standin(dir);
  // A umask that would leave the nodes without rights: the mode must not
  // depend on it, and it must be left as it was.
  const mode_t before = ::umask(0777);
  {
    ImgbdMountable served(disk, 0, 64);
    EXPECT_EQ(::umask(0777), 0777u);
  }
  ::umask(before);
  EXPECT_EQ(StatLine(dir + "imgbdctl"), "character special file 3d:0 600");
  EXPECT_EQ(StatLine(dir + "imgbd1d"), "block special file 3c:1 600");
  EXPECT_EQ(standin.openedNodes, std::vector<std::string>{dir + "imgbdctl"});

  // Right kind and number: kept as they are (same inode).
  struct stat ctl {}, blk {};
  ASSERT_EQ(::stat((dir + "imgbdctl").c_str(), &ctl), 0);
  ASSERT_EQ(::stat((dir + "imgbd1d").c_str(), &blk), 0);
  { ImgbdMountable served(disk, 0, 64); }
  struct stat ctl2 {}, blk2 {};
  ASSERT_EQ(::stat((dir + "imgbdctl").c_str(), &ctl2), 0);
  ASSERT_EQ(::stat((dir + "imgbd1d").c_str(), &blk2), 0);
  EXPECT_EQ(ctl2.st_ino, ctl.st_ino);
  EXPECT_EQ(blk2.st_ino, blk.st_ino);

  // Wrong kind or number: replaced.
  ASSERT_EQ(::unlink((dir + "imgbdctl").c_str()), 0);
  ASSERT_EQ(::mknod((dir + "imgbdctl").c_str(), S_IFCHR | 0644, makedev(61, 3)), 0);
  ASSERT_EQ(::unlink((dir + "imgbd1d").c_str()), 0);
  ASSERT_EQ(Testing::RunShell("echo stale > " + Quote(dir + "imgbd1d")), 0);
  { ImgbdMountable served(disk, 0, 64); }
  EXPECT_EQ(StatLine(dir + "imgbdctl"), "character special file 3d:0 600");
  EXPECT_EQ(StatLine(dir + "imgbd1d"), "block special file 3c:1 600");
  ASSERT_EQ(::unlink((dir + "imgbd1d").c_str()), 0);
  ASSERT_EQ(::mknod((dir + "imgbd1d").c_str(), S_IFBLK | 0600, makedev(60, 2)), 0);
  { ImgbdMountable served(disk, 0, 64); }
  EXPECT_EQ(StatLine(dir + "imgbd1d"), "block special file 3c:1 600");
}

TEST(ImgbdModule, AMissingControlDeviceLoadsTheModuleOnce) {
  Testing::TempDir dev;
  Testing::MemoryDisk disk(64);
  {
    ImgbdStandin standin(dev.Path() + "/");
    standin.devices = "Character devices:\n  1 mem\n\nBlock devices:\n  7 loop\n";
    EXPECT_THROW(
        {
          try {
            ImgbdMountable served(disk, 0, 64);
          } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), File::kOpenError);
            throw;
          }
        },
        Common::Error);
    EXPECT_EQ(standin.loads, std::vector<std::string>{"imgbd26"});
    EXPECT_EQ(standin.devicesOpened, 2u);
    EXPECT_TRUE(standin.openedNodes.empty());
  }
  {
    // The module brings the control device: the server then starts.
    ImgbdStandin standin(dev.Path() + "/");
    standin.devicesAfterLoad = standin.devices;
    standin.devices = "Character devices:\n  1 mem\n";
    ImgbdMountable served(disk, 0, 64);
    EXPECT_EQ(standin.loads, std::vector<std::string>{"imgbd26"});
    EXPECT_TRUE(served.Serving());
  }
  {
    ImgbdStandin standin(dev.Path() + "/");
    ImgbdMountable served(disk, 0, 64);
    EXPECT_TRUE(standin.loads.empty());
    EXPECT_EQ(standin.devicesOpened, 1u);
  }
}

TEST(ImgbdMountFunction, OptionsAndChannelFailuresGiveNull) {
  Testing::TempDir dev;
  Testing::MemoryDisk disk(64);
  EXPECT_EQ(MountNativeFileSystem.Function(), &MountNativeFileSystemImplementation);
  EXPECT_EQ(MountNativeFileSystem.TypeMask(), 0xFFFFFFFFu);
  ImgbdStandin standin(dev.Path() + "/");
  EXPECT_EQ(MountNativeFileSystemImplementation(&disk, 0, 64, 0, nullptr, nullptr, 1), nullptr);
  EXPECT_EQ(standin.devicesOpened, 0u);
  EXPECT_FALSE(standin.sizeSet);

  standin.failSetSize = true;
  unsigned int code = 0;
  try {
    UnixNativeMount::MountHandler::Create(&disk, 0, 64);
  } catch (const Common::Error& error) {
    code = error.GetCode();
  }
  EXPECT_EQ(code, File::kReadError);
  EXPECT_EQ(MountNativeFileSystemImplementation(&disk, 0, 64, 0, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(standin.devicesOpened, 2u);
}

// With the channel working, Create gets as far as the mount, which fails:
// no block device answers behind the stand-in's node. The served device,
// its thread and the temporary mount point are gone again. In a child with
// a /tmp of its own, so that every temporary mount point there is this
// test's: programs running beside it make theirs in the machine's /tmp.
TEST(ImgbdMountFunction, AMountThatFailsReleasesTheServedDevice) {
  const auto ownTmp = [] {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
  };
  EXPECT_TRUE(Testing::InChildProcess(ownTmp, "no /tmp of its own", [] {
    Testing::TempDir dev;
    Testing::MemoryDisk disk(64);
    ImgbdStandin standin(dev.Path() + "/");
    const auto fdsBefore = OpenFds();
    const std::size_t threadsBefore = Threads();
    unsigned int code = 0;
    try {
      UnixNativeMount::MountHandler::Create(&disk, 0, 64);
    } catch (const Common::Error& error) {
      code = error.GetCode();
    }
    EXPECT_EQ(code, File::kOpenError);
    EXPECT_TRUE(standin.sizeSet && standin.described);
    EXPECT_EQ(MountNativeFileSystemImplementation(&disk, 0, 64, 0, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(OpenFds(), fdsBefore);
    EXPECT_EQ(Threads(), threadsBefore);
    EXPECT_EQ(standin.liveMaps, 0);
    for (const std::string& name : Entries("/tmp")) EXPECT_NE(name.rfind(".temp_mount_", 0), 0u) << name;
  }));
}

TEST(MemBufferedDisk, WritesStayInMemoryAndLieOverReads) {
  Testing::MemoryDisk disk(32);
  for (unsigned long long s = 0; s < 32; ++s) std::memset(disk.Sector(s), static_cast<int>(s), 512);
  const std::vector<unsigned char> before = disk.Data();
  MemBufferedDisk overlay(disk);
  EXPECT_EQ(overlay.GetSectorSize(), 512u);
  EXPECT_EQ(overlay.GetMaxAbsSector(), 31u);

  std::vector<unsigned char> two(1024, 0xC3);
  ASSERT_EQ(overlay.IoOp(Fdisk::DiskOpWrite, 10, two.data(), 2).GetCode(), 0u);
  std::vector<unsigned char> again(512, 0x3C);
  ASSERT_EQ(overlay.IoOp(Fdisk::DiskOpWrite, 11, again.data(), 1).GetCode(), 0u);
  EXPECT_EQ(overlay.BufferedSectors(), 2u);
  ASSERT_NE(overlay.GetSector(10), nullptr);
  EXPECT_EQ(overlay.GetSector(10)->data[0], 0xC3);
  EXPECT_EQ(overlay.GetSector(9), nullptr);

  std::vector<unsigned char> out(6 * 512);
  ASSERT_EQ(overlay.IoOp(Fdisk::DiskOpRead, 8, out.data(), 6).GetCode(), 0u);
  const unsigned char expected[] = {8, 9, 0xC3, 0x3C, 12, 13};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i * 512 + 100], expected[i]) << i;
  EXPECT_EQ(disk.Data(), before);
  EXPECT_EQ(disk.Writes(), 0u);

  // Past the disk nothing is kept.
  EXPECT_NE(overlay.IoOp(Fdisk::DiskOpWrite, 31, two.data(), 2).GetCode(), 0u);
  EXPECT_NE(overlay.IoOp(Fdisk::DiskOpWrite, ~0ull, two.data(), 2).GetCode(), 0u);
  EXPECT_EQ(overlay.BufferedSectors(), 2u);
}

}  // namespace imgbd_mountable_test
