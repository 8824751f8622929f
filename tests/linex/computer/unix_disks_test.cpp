// The local Linux computer over device maps filled by hand: start-up and
// counting, opening disks and volumes, the disk's lock between processes,
// and the volume handlers' path, GUID, flags, deletion and creation.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/refresh.h"
#include "linex/computer/disk_u.h"
#include "linex/computer/linux_computer.h"
#include "linex/computer/unix_errors.h"
#include "linex/computer/unix_vol_handler.h"
#include "linex/computer/vi_map.h"
#include "linex/dsk_supp/notifications.h"
#include "linex/dsk_supp/bios_data.h"
#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/module_channel.h"
#include "tests/linex/dsk_supp/identify_blocks.h"
#include "tests/linex/dsk_supp/loop_devices.h"
#include "testing/hex_text.h"
#include "testing/narrow_text.h"
#include "testing/shell_quote.h"
#include "testing/snapshot_module_standin.h"
#include "testing/temp_dir.h"

namespace unix_disks_test {

using Testing::Narrow;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A machine root with a started registry and no devices of its own; the
// tests add identities to the maps.
class Machine : public ::testing::Test {
 protected:
  void SetUp() override {
    Testing::RunShell("mkdir -p " + Testing::Quote(root.Join("dev")) + " " + Testing::Quote(root.Join("proc")) +
                      " && mkfifo " + Testing::Quote(root.Join("dev/snapctl")) + " && : > " +
                      Testing::Quote(root.Join("partitions")));
    dsk_supp::ResetDeviceMapsForTesting();
    dsk_supp::ResetDeviceNamesForTesting();
    dsk_supp::ResetBiosDataForTesting();
    VIMap<disk_u*>::GetMap().Clear();
    VIMap<unix_vol_handler*>::GetMap().Clear();
    dsk_supp::SetSystemRoot(root.Path());
    setenv("KESTROM_PROC_PARTITIONS_LOCATION", root.Join("partitions").c_str(), 1);
  }
  void TearDown() override {
    dsk_supp::ResetDeviceMapsForTesting();
    dsk_supp::ResetDeviceNamesForTesting();
    dsk_supp::SetSystemRoot("/");
    unsetenv("KESTROM_PROC_PARTITIONS_LOCATION");
  }

  void Start() {
    dsk_supp::ecodes code{};
    ASSERT_TRUE(dsk_supp::InitInternals(code));
  }

  unsigned int AddDisk(const std::string& name, unsigned int major, unsigned int minor, unsigned int sectorSize = 512,
                       unsigned char flags = 0, unsigned char flags2 = 0) {
    UnixVolID v(major, minor);
    v.dev_path = root.Join("dev/" + name);
    v.hname = name;
    v.size = 1 << 20;
    v.sector_size = sectorSize;
    v.flags = flags;
    v.flags2 = flags2;
    unsigned int index = 0;
    dsk_supp::AddToMap(v, dsk_supp::kDiskMap, index);
    return index;
  }

  unsigned int AddVolume(const std::string& name, unsigned int major, unsigned int minor, unsigned long long start,
                         unsigned long long size) {
    UnixVolID v(major, minor);
    v.dev_path = root.Join("dev/" + name);
    v.hname = name;
    v.start = start;
    v.size = size;
    v.sector_size = 512;
    unsigned int index = 0;
    dsk_supp::AddToMap(v, dsk_supp::kVolumeMap, index);
    return index;
  }

  Testing::TempDir root;
};

TEST_F(Machine, TheStartSetsTheStageTheFlagsAndTheSystemAndCountsTheMaps) {
  std::unique_ptr<local_computer> computer(LocalComputerCreate<LiveLinuxComputer>());
  ASSERT_TRUE(computer);
  unsigned int count = 77;
  Common::Error error = computer->SbGetDiskCnt(count);
  EXPECT_EQ(error.GetCode(), UnixError::kDisksNotInitialized);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(computer->SbGetVolumeCnt(count).GetCode(), UnixError::kVolsNotInitialized);

  // A regular file where the control node belongs fails the start: the
  // computer keeps the error, stays at stage 0 and tries again next time.
  Testing::RunShell("rm " + Testing::Quote(root.Join("dev/snapctl")) + " && echo keep > " +
                    Testing::Quote(root.Join("dev/snapctl")));
  error = computer->RefreshStartupFlags(0);
  EXPECT_EQ(error.GetCode(), UnixError::kInitFailed);
  EXPECT_EQ(computer->GetCommonError().GetCode(), UnixError::kInitFailed);
  EXPECT_EQ(computer->GetPlatformState(), 0u);
  EXPECT_EQ(Slurp(root.Join("dev/snapctl")), "keep\n");

  Testing::RunShell("rm " + Testing::Quote(root.Join("dev/snapctl")) + " && mkfifo " +
                    Testing::Quote(root.Join("dev/snapctl")));
  EXPECT_FALSE(computer->RefreshStartupFlags(0).Failed());
  // The handler is registered with the dispatcher: stage 4.
  EXPECT_EQ(computer->GetPlatformState(), 4u);
  EXPECT_EQ(computer->GetOsKind(), 3u);
  EXPECT_EQ(computer->GetStartupFlags() & 0x88148u, 0x88148u);
  AddDisk("sdz", 8, 0);
  AddDisk("sdy", 8, 16);
  AddVolume("sdz1", 8, 1, 2048, 4096);
  EXPECT_FALSE(computer->SbGetDiskCnt(count).Failed());
  EXPECT_EQ(count, 2u);
  EXPECT_FALSE(computer->SbGetVolumeCnt(count).Failed());
  EXPECT_EQ(count, 1u);
  unsigned long letters = 0;
  EXPECT_FALSE(computer->SbGetFreeLetters(letters).Failed());
  EXPECT_EQ(letters, ~0ul);
  unsigned int index = 9;
  EXPECT_FALSE(computer->SbGetVolIndexByDir(8, 1, nullptr, index).Failed());
  EXPECT_EQ(index, 1u);
  error = computer->SbGetVolIndexByDir(8, 2, nullptr, index);
  EXPECT_EQ(error.GetCode(), UnixError::kNotFoundByMajorMinor);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(error.GetNumber("token1"), 8u);
  EXPECT_EQ(error.GetNumber("token2"), 2u);
  EXPECT_STREQ(error.GetFieldList(), "token1,token2,$module");
  // At stage 4 a change goes to the dispatcher, which must know the disk.
  EXPECT_FALSE(computer->SbNotifyDisks().Failed());
  EXPECT_EQ(computer->SbNotifyDisk(5).GetCode(), UnixError::kDiskNotFound);

  // A refused registration keeps stage 3, where a change goes the classic
  // way.
  computer.reset();
  dsk_notify::GetInstance().Finalize();
  std::unique_ptr<local_computer> refused(LocalComputerCreate<LiveLinuxComputer>());
  EXPECT_FALSE(refused->RefreshStartupFlags(0).Failed());
  EXPECT_EQ(refused->GetPlatformState(), 3u);
  EXPECT_FALSE(refused->SbNotifyDisks().Failed());
  EXPECT_EQ(refused->SbNotifyDisk(5).GetCode(), 0u);
  refused.reset();
  dsk_notify::GetInstance().ResetForTesting();
}

std::atomic<unsigned int> g_notified{0};
void CountNotification(const snap_message* record, void*) {
  if (record->type >= 1 && record->type <= 5) ++g_notified;
}

TEST_F(Machine, WithoutAReaderEveryChangeReachesTheHandlersOnTheCallersThread) {
  // The virtual partition list: no kernel callback, so no reader runs.
  Start();
  std::unique_ptr<local_computer> computer(LocalComputerCreate<LiveLinuxComputer>());
  ASSERT_FALSE(computer->RefreshStartupFlags(0).Failed());
  ASSERT_EQ(computer->GetPlatformState(), 4u);
  ASSERT_FALSE(LinuxEx::NotificationReaderRunning());
  const unsigned int disk = AddDisk("sdz", 8, 0);
  const unsigned int volume = AddVolume("sdz1", 8, 1, 2048, 4096);
  g_notified = 0;
  ASSERT_TRUE(LinuxEx::RegisterQuilletCallBack(&CountNotification, nullptr));
  // More records than the control FIFO holds: written there, where nobody
  // reads, they would fill it and the rest would fail.
  constexpr unsigned int kCalls = 3000;
  for (unsigned int i = 0; i < kCalls; ++i) {
    Common::Error error;
    switch (i % 5) {
      case 0: error = computer->SbNotifyDisks(); break;
      case 1: error = computer->SbNotifyVolumes(); break;
      case 2: error = computer->SbNotifyDisk(disk); break;
      case 3: error = computer->SbNotifyDisk(disk, i, 8); break;
      default: error = computer->SbNotifyVolume(volume); break;
    }
    ASSERT_FALSE(error.Failed()) << i;
  }
  EXPECT_EQ(g_notified.load(), kCalls);
  // Nothing went into the node.
  const int reader = open(root.Join("dev/snapctl").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  char byte;
  EXPECT_EQ(read(reader, &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(reader);
  LinuxEx::UnregisterQuilletCallBack(&CountNotification);
}

std::vector<snap_message> g_records;
void RecordNotification(const snap_message* records, void*) {
  for (const snap_message* r = records; r->type >= 1 && r->type <= 5; ++r) g_records.push_back(*r);
}

// Each change names its kind, the device's numbers and, for a range, its
// sectors; a device the maps lack sends nothing.
TEST_F(Machine, EachChangeSendsOneRecordForItsDevice) {
  Start();
  std::unique_ptr<local_computer> computer(LocalComputerCreate<LiveLinuxComputer>());
  ASSERT_FALSE(computer->RefreshStartupFlags(0).Failed());
  ASSERT_EQ(computer->GetPlatformState(), 4u);
  const unsigned int disk = AddDisk("sdy", 8, 16);
  const unsigned int volume = AddVolume("sdy3", 8, 19, 2048, 4096);
  g_records.clear();
  ASSERT_TRUE(LinuxEx::RegisterQuilletCallBack(&RecordNotification, nullptr));
  EXPECT_FALSE(computer->SbNotifyDisks().Failed());
  EXPECT_FALSE(computer->SbNotifyVolumes().Failed());
  EXPECT_FALSE(computer->SbNotifyDisk(disk).Failed());
  EXPECT_FALSE(computer->SbNotifyDisk(disk, 1ull << 33, 77).Failed());
  EXPECT_FALSE(computer->SbNotifyVolume(volume).Failed());
  EXPECT_EQ(computer->SbNotifyDisk(disk + 40).GetCode(), UnixError::kDiskNotFound);
  EXPECT_EQ(computer->SbNotifyDisk(disk + 40, 0, 1).GetCode(), UnixError::kDiskNotFound);
  EXPECT_EQ(computer->SbNotifyVolume(volume + 40).GetCode(), UnixError::kVolNotFound);
  LinuxEx::UnregisterQuilletCallBack(&RecordNotification);
  struct Expected {
    std::uint32_t type, major, minor;
    std::uint64_t start, count;
  };
  const Expected expected[] = {{1, 0, 0, 0, 0}, {2, 0, 0, 0, 0}, {3, 8, 16, 0, 0}, {4, 8, 16, 1ull << 33, 77},
                               {5, 8, 19, 0, 0}};
  ASSERT_EQ(g_records.size(), std::size(expected));
  for (std::size_t i = 0; i < g_records.size(); ++i) {
    SCOPED_TRACE(i);
    const snap_message r = g_records[i];
    EXPECT_EQ(r.type, expected[i].type);
    EXPECT_EQ(r.major, expected[i].major);
    EXPECT_EQ(r.minor, expected[i].minor);
    EXPECT_EQ(r.start, expected[i].start);
    EXPECT_EQ(r.count, expected[i].count);
  }
}

TEST_F(Machine, OpeningDisksRefusesOtherMediaAndHandsOutTheSameDiskAgain) {
  Start();
  std::unique_ptr<local_computer> computer(LocalComputerCreate<LiveLinuxComputer>());
  ASSERT_FALSE(computer->RefreshStartupFlags(0).Failed());
  struct Refused {
    const char* name;
    unsigned char flags;
    unsigned char flags2;
  };
  for (const Refused& r : {Refused{"cd", UnixVolID::kCdrom, 0}, Refused{"fd0", 0, UnixVolID::kFloppy},
                           Refused{"usb", UnixVolID::kRemovable, 0}, Refused{"member", UnixVolID::kHiddenMember, 0}}) {
    const unsigned int index = AddDisk(r.name, 11, static_cast<unsigned int>(r.flags + r.flags2 * 3), 512, r.flags,
                                       r.flags2);
    stddisk* disk = reinterpret_cast<stddisk*>(1);
    const Common::Error error = computer->SbOpenDisk(index, disk);
    EXPECT_EQ(error.GetCode(), UnixError::kNotSupportedMedia) << r.name;
    EXPECT_EQ(disk, nullptr);
    EXPECT_NE(Common::WStringToUtf8(error.GetText()).find(root.Join("dev/") + r.name), std::string::npos);
  }
  stddisk* none = nullptr;
  EXPECT_EQ(computer->SbOpenDisk(99, none).GetCode(), UnixError::kVolNotFound);

  // The disk's node holds its sectors: opening reads them, and a missing
  // node would be waited for as one udev has not made yet.
  ASSERT_EQ(Testing::RunShell("truncate -s 512M " + Testing::Quote(root.Join("dev/sdz"))), 0);
  const unsigned int index = AddDisk("sdz", 8, 0);
  stddisk* first = nullptr;
  stddisk* second = nullptr;
  ASSERT_FALSE(computer->SbOpenDisk(index, first).Failed());
  ASSERT_FALSE(computer->SbOpenDisk(index, second).Failed());
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->GetIndex(), index);
  EXPECT_EQ(first->GetHandle(), static_cast<long long>(index));
  EXPECT_EQ(first->GetMaxAbsSector(), (1u << 20) - 1);
  EXPECT_EQ(VIMap<disk_u*>::GetMap().Get(8, 0), first);
  delete first;
  // Gone from the registry with the object; the next open makes a new one.
  EXPECT_EQ(VIMap<disk_u*>::GetMap().Get(8, 0), nullptr);

  // A volume opened twice is one handler with one more reference.
  AddVolume("sdz1", 8, 1, 2048, 4096);
  vol_handler* a = nullptr;
  vol_handler* b = nullptr;
  ASSERT_FALSE(computer->SbOpenVolume(1, a).Failed());
  EXPECT_EQ(a->GetRefCount(), 1u);
  ASSERT_FALSE(computer->SbOpenVolume(1, b).Failed());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->GetRefCount(), 2u);
  EXPECT_EQ(a->GetDiskBegin(), 2048u);
  EXPECT_EQ(a->VolGetSize(), 4096u);
  EXPECT_EQ(a->HandlerGetUnixDev(), makedev(8, 1));
  EXPECT_TRUE(a->CanCreateSnapshot());
  const Common::Error missing = computer->SbOpenVolume(42, b);
  EXPECT_EQ(missing.GetCode(), UnixError::kVolNotFound);
  EXPECT_EQ(missing.GetNumber("token1"), 42u);
  a->Release();
  a->Release();
  EXPECT_EQ(VIMap<unix_vol_handler*>::GetMap().Get(8, 1), nullptr);
}

TEST_F(Machine, TheSectorSizeOfTheDeviceDecidesTheDisks) {
  Start();
  AddDisk("zero", 8, 32, 0);
  AddDisk("big", 8, 48, 4096);
  AddDisk("huge", 8, 64, 65536);
  try {
    disk_u::Load(root.Join("dev/zero"), 0);
    ADD_FAILURE() << "no throw";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), UnixError::kNoSize);
    EXPECT_NE(Common::WStringToUtf8(error.GetText()).find(root.Join("dev/zero")), std::string::npos);
  }
  std::unique_ptr<disk_u> big(disk_u::Load(root.Join("dev/big"), 0));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->GetSectorSize(), 4096u);
  std::unique_ptr<disk_u> huge(disk_u::Load(root.Join("dev/huge"), 0));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->GetSectorSize(), 512u);
  EXPECT_EQ(disk_u::Load(root.Join("dev/nothing"), 0), nullptr);
}

// The identify block a disk hands out is its device's: the kernel's copy of
// what the drive answered, byte for byte; a device that answers none gives
// null.
TEST_F(Machine, ADiskHandsOutTheIdentifyBlockOfItsDevice) {
  DskSuppTest::LoopDevice loop(1 << 20, 512);
  ASSERT_EQ(loop.Failure(), "");
  const struct {
    const char* name;
    bool answers;
  } cases[] = {{"sdy", true}, {"sdx", false}};
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DskSuppTest::CannedRequests requests;
    const DskSuppTest::IdentifyWords id = DskSuppTest::AtaDisk("KESTROM IDENTIFY DISK");
    DskSuppTest::Serve(requests, id, DskSuppTest::Route::Kernel);
    if (!c.answers) requests.Refuse(dsk_supp::kHdioGetIdentity);
    dsk_supp::EraseUnixVolIDResources(loop.major, loop.minor);
    const std::string node = root.Join(std::string("dev/") + c.name);
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, makedev(loop.major, loop.minor)), 0);
    AddDisk(c.name, loop.major, loop.minor);
    std::unique_ptr<disk_u> disk(disk_u::Load(node, 0));
    ASSERT_TRUE(disk);
    const auto* block = static_cast<const unsigned char*>(disk->GetLinuxIdeParams());
    if (!c.answers) {
      EXPECT_EQ(block, nullptr);
    } else {
      ASSERT_NE(block, nullptr);
      const DskSuppTest::Bytes kernel = id.Kernel();
      EXPECT_EQ(DskSuppTest::Bytes(block, block + 512), kernel);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(block) + 54, 21), "KESTROM IDENTIFY DISK");
    }
    disk.reset();
    dsk_supp::EraseUnixVolIDResources(loop.major, loop.minor);
    dsk_supp::ResetDeviceMapsForTesting();
    Start();
  }
}

// The lock between processes: a child holds it with its reason while the
// parent tries.
TEST_F(Machine, TheDiskLockIsSharedBetweenProcessesThroughItsFile) {
  Start();
  AddDisk("sdz", 8, 0);
  std::unique_ptr<disk_u> disk(disk_u::Load(root.Join("dev/sdz"), 0));
  ASSERT_TRUE(disk);
  const std::string file = disk_u::LockPath(8, 0);
  EXPECT_EQ(file, root.Join("var/lock/subsys/quillet_8_0.lock"));

  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::u16string why = u"imaging the disk";
    const unsigned short* owner = reinterpret_cast<const unsigned short*>(why.c_str());
    bool allocated = false;
    const char answer = disk->Lock(owner, allocated).Failed() ? 'F' : 'L';
    (void)!write(ready[1], &answer, 1);
    char c;
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'L');

  const unsigned short* owner = nullptr;
  bool allocated = false;
  const Common::Error refused = disk->Lock(owner, allocated);
  EXPECT_EQ(refused.GetCode(), UnixError::kCannotLock);
  ASSERT_TRUE(allocated);
  EXPECT_EQ(Narrow(owner), "imaging the disk");
  delete[] owner;
  // Our Unlock leaves the child's lock alone.
  EXPECT_FALSE(disk->Unlock().Failed());
  EXPECT_EQ(Testing::Capture("head -1 " + Testing::Quote(file)), std::to_string(child) + "\n");

  (void)!write(done[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  // The holder is gone: its stale file is taken over.
  owner = nullptr;
  EXPECT_FALSE(disk->Lock(owner, allocated).Failed());
  EXPECT_EQ(owner, nullptr);
  EXPECT_FALSE(allocated);
  EXPECT_EQ(Testing::Capture("head -1 " + Testing::Quote(file)), std::to_string(getpid()) + "\n");
  // The same process locks again.
  EXPECT_FALSE(disk->Lock(owner, allocated).Failed());
  EXPECT_FALSE(disk->Unlock().Failed());
  EXPECT_NE(access(file.c_str(), F_OK), 0);

  // A file holding "0" is stale too.
  Testing::RunShell("echo 0 > " + Testing::Quote(file));
  EXPECT_FALSE(disk->Lock(owner, allocated).Failed());
  disk->Unlock().GetCode();
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(Machine, AVolumeKnowsItsGuidItsRootMarkAndItsMountPoint) {
  Start();
  AddDisk("sdz", 8, 0);
  const unsigned int index = AddVolume("sdz1", 8, 1, 2048, 4096);
  unix_vol_handler handler(index);
  const FdiskGuid* guid = nullptr;
  ASSERT_FALSE(handler.VolGetGuid(guid).Failed());
  ASSERT_TRUE(guid);
  const std::string expected =
      Testing::Capture("python3 -c 'import hashlib; print(hashlib.md5(b\"/sdz1\").hexdigest())'");
  EXPECT_EQ(Testing::HexText(guid, 16) + "\n", expected);

  // Only the volume whose number "/dev/root" carries is the running root.
  ASSERT_EQ(mknod(root.Join("dev/root").c_str(), S_IFBLK | 0600, makedev(8, 1)), 0);
  unsigned int flags = 9;
  ASSERT_FALSE(handler.VolGetFlags(flags).Failed());
  EXPECT_EQ(flags, 2u);
  const unsigned int other = AddVolume("sdz2", 8, 2, 8192, 4096);
  unix_vol_handler second(other);
  ASSERT_FALSE(second.VolGetFlags(flags).Failed());
  EXPECT_EQ(flags, 0u);

  // Mount points on a file system other than the root's: two listed for the
  // same device, the first with a blank in its name.
  char pattern[] = "/dev/shm/kestrom-mounts-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string base = pattern;
  Testing::RunShell("mkdir -p " + Testing::Quote(base + "/a b") + " " + Testing::Quote(base + "/c"));
  struct stat st;
  ASSERT_EQ(stat(base.c_str(), &st), 0);
  struct stat rootStat;
  ASSERT_EQ(stat(root.Path().c_str(), &rootStat), 0);
  ASSERT_NE(st.st_dev, rootStat.st_dev) << "/dev/shm is on the root's file system";
  const unsigned int mounted = AddVolume("sdz3", ::major(st.st_dev), ::minor(st.st_dev), 16384, 4096);
  {
    std::ofstream out(root.Join("proc/mounts"));
    out << "//server/share " << base << "/c cifs rw 0 0\n";
    out << "proc /proc proc rw 0 0\n";
    out << "/dev/sdz3 " << base << "/a\\040b ext4 rw 0 0\n";
    out << "/dev/sdz3 " << base << "/c ext4 rw 0 0\n";
  }
  unix_vol_handler third(mounted);
  const unsigned short* path = nullptr;
  ASSERT_FALSE(third.VolGetPath(path).Failed());
  EXPECT_EQ(Narrow(path), base + "/a b");
  // The root's own device is "/" without a look at the table.
  const unsigned int rootVolume = AddVolume("sdz4", ::major(rootStat.st_dev), ::minor(rootStat.st_dev), 32768, 8);
  unix_vol_handler fourth(rootVolume);
  ASSERT_FALSE(fourth.VolGetPath(path).Failed());
  EXPECT_EQ(Narrow(path), "/");
  const Common::Error unmounted = second.VolGetPath(path);
  EXPECT_EQ(unmounted.GetCode(), UnixError::kNoMountPoint);
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(std::string(unmounted.GetAString("token1")), root.Join("dev/sdz2"));

  // Lines longer than a line buffer of 512 bytes are read whole: a mount
  // point of 500 and more characters is found, and a piece of an overlay's
  // long options is no line of its own, though it begins with "/" and a
  // name of the device follows.
  const std::string deep = base + "/" + std::string(250, 'l') + "/" + std::string(250, 'm');
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Testing::Quote(deep)), 0);
  const std::string overlay = "overlay /merged overlay rw,lowerdir=";
  const std::string spill = "/l " + base + "/c x";
  const struct {
    std::string table;
    std::string point;
  } longLines[] = {
      {"/dev/sdz3 " + deep + " ext4 rw 0 0\n/dev/sdz3 " + base + "/a\\040b ext4 rw 0 0\n", deep},
      {overlay + std::string(511 - overlay.size(), 'o') + spill + " 0 0\n/dev/sdz3 " + base + "/a\\040b ext4 rw 0 0\n",
       base + "/a b"},
  };
  for (const auto& c : longLines) {
    std::ofstream(root.Join("proc/mounts")) << c.table;
    ASSERT_FALSE(third.VolGetPath(path).Failed()) << c.point;
    EXPECT_EQ(Narrow(path), c.point);
    std::string point;
    EXPECT_EQ(UnixVolID(::major(st.st_dev), ::minor(st.st_dev)).GetMountPoint(point), 0);
    EXPECT_EQ(point, c.point);
  }
  Testing::RunShell("rm -rf " + Testing::Quote(base));

  unix_vol_handler empty;
  EXPECT_EQ(empty.OpInt(Fdisk::DiskOpRead, 0, nullptr, 1).GetCode(), UnixError::kTargetUnknown);
  EXPECT_EQ(empty.VolGetFlags(flags).GetCode(), UnixError::kVolGetFlags);
}

TEST_F(Machine, ADeletedVolumeMadeAgainAtItsPlaceGetsItsIndexBack) {
  Start();
  const unsigned int diskIndex = AddDisk("sdz", 8, 0);
  const unsigned int index = AddVolume("sdz1", 8, 1, 2048, 4096);
  std::unique_ptr<disk_u> disk(disk_u::Load(root.Join("dev/sdz"), 0));
  ASSERT_TRUE(disk);
  ASSERT_EQ(disk->GetHandle(), static_cast<long long>(diskIndex));
  {
    unix_vol_handler handler(index);
    ASSERT_FALSE(handler.VolDelete().Failed());
    UnixVolID v;
    ASSERT_TRUE(dsk_supp::VolIDbyIndex(index, dsk_supp::kVolumeMap, v));
    EXPECT_TRUE(v.flags2 & UnixVolID::kDeleted);
  }
  unix_vol_handler made;
  ASSERT_FALSE(made.VolCreateInt(disk.get(), 2048, 4096, 0).Failed());
  EXPECT_EQ(made.GetHandle(), static_cast<long long>(index));
  EXPECT_TRUE(made.GetCreatedMark());
  // Past 2^32 sectors the place is kept whole: a placeholder at that place.
  const unsigned long long far = (1ull << 32) + 2048;
  unix_vol_handler beyond;
  ASSERT_FALSE(beyond.VolCreateInt(disk.get(), far, 4096, 0).Failed());
  UnixVolID placeholder;
  ASSERT_TRUE(dsk_supp::VolIDbyIndex(static_cast<unsigned int>(beyond.GetHandle()), dsk_supp::kVolumeMap, placeholder));
  EXPECT_EQ(placeholder.start, far);
  EXPECT_TRUE(placeholder.IsPlaceholder());

  unix_vol_handler orphan;
  EXPECT_EQ(orphan.VolCreateInt(nullptr, 0, 1, 0).GetCode(), UnixError::kNoDiskHandle);
  // A handler whose device left the map deletes as success and forgets it.
  dsk_supp::RemoveFromMap(index, dsk_supp::kVolumeMap);
  EXPECT_FALSE(made.VolDelete().Failed());
  EXPECT_EQ(made.GetHandle(), 0);
}

TEST_F(Machine, ACompositeDiskStaysRegisteredUntilTheCleanupDestroysIt) {
  Start();
  std::unique_ptr<local_computer> computer(LocalComputerCreate<LiveLinuxComputer>());
  ASSERT_FALSE(computer->RefreshStartupFlags(0).Failed());
  const unsigned int md = AddDisk("md0", 9, 0, 512, UnixVolID::kComposite);
  ASSERT_EQ(Testing::RunShell("truncate -s 512M " + Testing::Quote(root.Join("dev/sdz"))), 0);
  const unsigned int plain = AddDisk("sdz", 8, 0);
  stddisk* disk = nullptr;
  const Common::Error refused = computer->SbOpenDisk(md, disk);
  EXPECT_EQ(refused.GetCode(), UnixError::kOpenFail);
  EXPECT_EQ(disk, nullptr);
  disk_u* composite = VIMap<disk_u*>::GetMap().Get(9, 0);
  ASSERT_NE(composite, nullptr);
  EXPECT_TRUE(composite->IsCompositeMark());
  // Opened again while registered: still refused.
  EXPECT_EQ(computer->SbOpenDisk(md, disk).GetCode(), UnixError::kOpenFail);
  ASSERT_FALSE(computer->SbOpenDisk(plain, disk).Failed());
  bool part = true;
  EXPECT_FALSE(disk->IsPartOfComposite(part).Failed());
  EXPECT_FALSE(part);
  EXPECT_FALSE(disk->IsRemoved());

  EXPECT_FALSE(computer->PlatformCleanup().Failed());
  EXPECT_EQ(VIMap<disk_u*>::GetMap().Get(9, 0), nullptr);
  EXPECT_EQ(VIMap<disk_u*>::GetMap().Get(8, 0), disk);
  // The maps are gone: the disk counts as removed and says so.
  dsk_supp::ResetDeviceMapsForTesting();
  EXPECT_TRUE(disk->IsRemoved());
  EXPECT_EQ(disk->IsPartOfComposite(part).GetCode(), UnixError::kVolNotFound);
  unsigned char sector[512];
  EXPECT_EQ(disk->OpInt(Fdisk::DiskOpRead, 0, sector, 1).GetCode(), UnixError::kDiskNotFound);
  delete disk;
}

// A disk that becomes a member of a software RAID (its array now stands for
// it, and the maps mark it hidden) leaves the computer at the next refresh
// of the disk set, its partitions with it; a refresh before the mark keeps it.
TEST_F(Machine, ADiskMarkedAsARaidMemberLeavesAtTheNextRefresh) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
  Start();
  const std::string image = root.Join("dev/sdz");
  ASSERT_EQ(Testing::RunShell("truncate -s 16M " + Testing::Quote(image) +
                              " && printf 'label: dos\\nstart=2048, size=8192, type=fd\\n"
                              "start=10240, size=8192, type=fd\\n' | sfdisk -q " +
                              Testing::Quote(image) + " >/dev/null 2>&1"),
            0);
  UnixVolID v(8, 0);
  v.dev_path = image;
  v.hname = "sdz";
  v.size = 32768;
  v.sector_size = 512;
  unsigned int index = 0;
  dsk_supp::AddToMap(v, dsk_supp::kDiskMap, index);
  ASSERT_NE(index, 0u);
  EXPECT_FALSE(IsNeedToRemoveInRaidDisk(v));
  local_computer* computer = LocalComputerCreate<LiveLinuxComputer>();
  computer->Construct(0);
  ASSERT_EQ(computer->GetDisks().GetLen(), 1u);
  stddisk* disk = computer->GetDisks().GetFirst();
  auto partitions = [&] {
    unsigned int n = 0;
    ForEachTreeHolder(disk, nullptr, [&](holder* h) { n += h->IsPartition() ? 1 : 0; });
    return n;
  };
  EXPECT_EQ(partitions(), 2u);

  EXPECT_FALSE(computer->SbNotifyDisks().Failed());
  EXPECT_EQ(GeneralRefresh(computer, 0) & kRefreshChangedVolumes, 0u);
  EXPECT_TRUE(disk->IsPresent());
  EXPECT_EQ(partitions(), 2u);

  ASSERT_TRUE(dsk_supp::VolIDbyIndex(index, dsk_supp::kDiskMap, v));
  v.flags |= UnixVolID::kHiddenMember;
  ASSERT_TRUE(dsk_supp::UpdateMapItem(v, dsk_supp::kDiskMap, index));
  EXPECT_TRUE(IsNeedToRemoveInRaidDisk(v));
  EXPECT_TRUE(disk->IsRemoved());
  EXPECT_FALSE(computer->SbNotifyDisks().Failed());
  EXPECT_NE(GeneralRefresh(computer, 0) & kRefreshChangedVolumes, 0u);
  EXPECT_FALSE(disk->IsPresent());
  EXPECT_EQ(partitions(), 0u);
  computer->Destroy();
}

// What a volume handler asks of the module, the kernel's statistics and the
// maps: its locks, its write count, its places on the disk and the mount
// point it had before a restore; an index the map lacks fails each alike.
TEST_F(Machine, AVolumeLocksCountsWritesAndNamesItsPlaces) {
  Testing::SnapshotModuleStandin module;
  Start();
  const unsigned int disk = AddDisk("sdz", 8, 0);
  const unsigned int index = AddVolume("sdz1", 8, 1, 2048, 4096);
  unix_vol_handler handler(index);

  ASSERT_FALSE(handler.VolLockFast().Failed());
  EXPECT_EQ(module.fastLocked.count({8, 1}), 1u);
  ASSERT_FALSE(handler.VolUnlock().Failed());
  EXPECT_TRUE(module.fastLocked.empty());
  ASSERT_FALSE(handler.VolLockFull().Failed());
  EXPECT_EQ(module.fullLocked.count({8, 1}), 1u);
  ASSERT_FALSE(handler.VolUnlock().Failed());
  EXPECT_TRUE(module.fullLocked.empty());
  module.refuseLockFast = true;
  module.refuseSessionOpen = true;
  module.refuseLockFull = true;
  const Common::Error fast = handler.VolLockFast();
  EXPECT_EQ(fast.GetCode(), UnixError::kFastLock);
  EXPECT_EQ(std::string(fast.GetAString("token1")), root.Join("dev/sdz1"));
  EXPECT_EQ(handler.VolLockFull().GetCode(), UnixError::kFullLock);
  EXPECT_TRUE(module.fastLocked.empty() && module.fullLocked.empty());

  // The fifth number after the name counts the completed writes.
  std::ofstream(root.Join("proc/diskstats")) << "   8       0 sdz 1 2 3 4 5 6 7 8 0 9 9\n"
                                             << "   8       1 sdz1 10 0 80 5 42 0 336 7 0 12 12\n";
  unsigned long long writes = 0;
  ASSERT_FALSE(handler.VolGetWriteCounter(writes).Failed());
  EXPECT_EQ(writes, 42u);

  const vol_location* places = nullptr;
  unsigned int count = 9;
  Fdisk::PS::Type type{};
  ASSERT_FALSE(handler.VolGetLocations(places, count, type).Failed());
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(places[0].platformDiskNumber, disk);
  EXPECT_EQ(places[0].first, 2048u);
  EXPECT_EQ(places[0].count, 4096u);
  EXPECT_EQ(static_cast<unsigned int>(type), 0u);
  // A volume on no disk of the map has no places.
  unix_vol_handler stray(AddVolume("sdy1", 8, 17, 63, 100));
  const Common::Error none = stray.VolGetLocations(places, count, type);
  EXPECT_EQ(none.GetCode(), UnixError::kNoLocations);
  EXPECT_EQ(places, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(stray.VolGetWriteCounter(writes).GetCode(), UnixError::kVolNotFound);

  handler.SetMountPointOriginal("/mnt/a b");
  UnixVolID stored;
  ASSERT_TRUE(dsk_supp::VolIDbyIndex(index, dsk_supp::kVolumeMap, stored));
  EXPECT_EQ(stored.aux_name, "/mnt/a b");
  handler.SetMountPointOriginal(nullptr);
  ASSERT_TRUE(dsk_supp::VolIDbyIndex(index, dsk_supp::kVolumeMap, stored));
  EXPECT_EQ(stored.aux_name, "");

  unix_vol_handler gone(index + 100);
  EXPECT_EQ(gone.VolLockFast().GetCode(), UnixError::kVolNotFound);
  EXPECT_EQ(gone.VolLockFull().GetCode(), UnixError::kVolNotFound);
  EXPECT_EQ(gone.VolGetWriteCounter(writes).GetCode(), UnixError::kVolNotFound);
  EXPECT_EQ(gone.VolGetLocations(places, count, type).GetCode(), UnixError::kVolNotFound);
  dsk_supp::ResetDeviceMapsForTesting();
}

}  // namespace unix_disks_test
