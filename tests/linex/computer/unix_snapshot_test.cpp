// LocalSnapshots of local volumes over the stand-in snapshot module: the locked
// kind on a held loop volume, the module's kind with its copy-on-write
// blocks, the cache file and its thread, the bitmap conversions, the read
// records, the ext bitmap requests and the LVM steps through a recording
// `lvm`.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/registry/linux/reg_linux.h"
#include "common/text.h"
#include "fdisk/local_fs_probe.h"
#include "file/unix/posix_dir.h"
#include "linex/computer/unix_errors.h"
#include "linex/computer/unix_snapshot.h"
#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/module_channel.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/vol_id_resources.h"
#include "testing/shell_quote.h"
#include "testing/snapshot_module_standin.h"
#include "testing/temp_dir.h"

namespace unix_snapshot_test {

using LinuxEx::UnixSnapshotUnlocked;

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void WriteFile(const std::string& path, const std::vector<unsigned char>& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
}

// Every ext field dumpe2fs -h prints as "Name:   value".
unsigned long long Dumpe2fsField(const std::string& image, const std::string& name) {
  const std::string text = Testing::Capture("dumpe2fs -h " + Testing::Quote(image) + " 2>/dev/null | sed -n 's/^" +
                                            name + ": *//p'");
  return std::strtoull(text.c_str(), nullptr, 10);
}

// A started registry whose module is the stand-in, on a machine with no
// devices listed.
class LocalSnapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.Join("root");
    Testing::RunShell("mkdir -p " + Testing::Quote(root + "/dev") + " " + Testing::Quote(root + "/proc") + " " +
                      Testing::Quote(dir.Join("cache")));
    std::ofstream(root + "/proc/partitions") << "major minor  #blocks  name\n\n";
    std::ofstream(root + "/proc/swaps") << "Filename Type Size Used Priority\n";
    dsk_supp::ResetDeviceMapsForTesting();
    dsk_supp::ResetDeviceNamesForTesting();
    dsk_supp::SetSystemRoot(root);
    setenv("KESTROM_PROC_PARTITIONS_LOCATION", (root + "/proc/partitions").c_str(), 1);
    setenv("KESTROM_SNAPSHOT_TMP_DIR", dir.Join("cache").c_str(), 1);
    unsetenv("KESTROM_VEID");
    dsk_supp::ecodes code{};
    ASSERT_TRUE(dsk_supp::InitInternals(code));
  }
  void TearDown() override {
    for (const auto& [major, minor] : erase) dsk_supp::EraseUnixVolIDResources(major, minor);
    dsk_supp::ResetDeviceMapsForTesting();
    dsk_supp::SetSystemRoot("/");
    unsetenv("KESTROM_PROC_PARTITIONS_LOCATION");
    unsetenv("KESTROM_SNAPSHOT_TMP_DIR");
    unsetenv("KESTROM_VEID");
    for (const std::string& node : loops) Testing::RunShell("losetup -d " + node);
  }

  // An ext4 image with a small file tree, attached to a loop device.
  std::string MakeLoopVolume(const std::string& name, const std::string& mkfs = "mkfs.ext4 -q -b 4096") {
    const std::string tree = dir.Join(name + ".tree");
    const std::string image = dir.Join(name + ".img");
    Testing::RunShell("mkdir -p " + Testing::Quote(tree + "/docs") + " && seq 1 4000 > " +
                      Testing::Quote(tree + "/docs/numbers") + " && echo first > " + Testing::Quote(tree + "/note"));
    EXPECT_EQ(Testing::RunShell("truncate -s 16M " + Testing::Quote(image) + " && " + mkfs + " -d " +
                                Testing::Quote(tree) + " " + Testing::Quote(image) + " >/dev/null 2>&1"),
              0);
    const std::string node = Trim(Testing::Capture("losetup -f --show " + Testing::Quote(image)));
    if (!node.empty()) loops.push_back(node);
    return node;
  }

  std::string Attach(const std::string& image) {
    const std::string node = Trim(Testing::Capture("losetup -f --show " + Testing::Quote(image)));
    if (!node.empty()) loops.push_back(node);
    return node;
  }

  UnixVolID VolumeOf(const std::string& path, unsigned long long sectors) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    const bool block = S_ISBLK(st.st_mode);
    // A plain file stands for a device no map knows.
    UnixVolID v(block ? major(st.st_rdev) : 250, block ? minor(st.st_rdev) : ++fileMinor);
    v.dev_path = path;
    v.size = sectors;
    v.sector_size = 512;
    erase.emplace_back(v.major, v.minor);
    return v;
  }

  // A module snapshot of `path` in force, with every block selected.
  std::unique_ptr<UnixSnapshotUnlocked> InForce(const std::string& path, unsigned long long sectors) {
    UnixVolID v = VolumeOf(path, sectors);
    auto snap = std::make_unique<UnixSnapshotUnlocked>(v, v);
    EXPECT_FALSE(snap->Control(LinuxEx::kSnapControlCreate | LinuxEx::kSnapControlStarted).Failed());
    const unsigned int perBlock = module.blockSize / 512;
    std::vector<unsigned char> all((sectors / perBlock + 7) / 8, 0xFF);
    EXPECT_FALSE(snap->SetBitmap(0, perBlock, sectors / perBlock, all.data()).Failed());
    return snap;
  }

  // Changes the origin to `wanted` block by block, through the stand-in.
  void ChangeOriginTo(const std::vector<unsigned char>& now, const std::vector<unsigned char>& wanted) {
    ASSERT_EQ(now.size(), wanted.size());
    for (std::size_t at = 0; at < now.size(); at += module.blockSize) {
      if (std::memcmp(now.data() + at, wanted.data() + at, module.blockSize) != 0)
        module.WriteOrigin(at, wanted.data() + at, module.blockSize);
    }
  }

  std::vector<unsigned char> ReadAll(Fdisk::SimpleDisk& snap, unsigned long long sectors, unsigned long long chunk) {
    std::vector<unsigned char> out(sectors * 512);
    for (unsigned long long s = 0; s < sectors; s += chunk) {
      const unsigned long long n = std::min(chunk, sectors - s);
      const Common::Error e = snap.IoOp(Fdisk::DiskOpRead, s, out.data() + s * 512, n);
      EXPECT_FALSE(e.Failed()) << std::hex << e.GetCode() << " at " << std::dec << s;
      if (e.Failed()) break;
    }
    return out;
  }

  bool WaitForDrain() {
    for (int i = 0; i < 500; ++i) {
      if (module.RunsWaiting() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Testing::SnapshotModuleStandin module;
  Testing::TempDir dir;
  std::string root;
  std::vector<std::string> loops;
  std::vector<std::pair<unsigned int, unsigned int>> erase;
  unsigned int fileMinor = 0;
};

TEST_F(LocalSnapshots, AHeldVolumeGivesTheLockedKindThatReadsTheDeviceAndReleasesTheLock) {
  ASSERT_EQ(Testing::MissingPrograms({"losetup", "mkfs.ext4", "dd"}), "");
  const std::string node = MakeLoopVolume("locked");
  ASSERT_FALSE(node.empty());
  UnixVolID v = VolumeOf(node, 32768);
  {
    std::unique_ptr<Fdisk::SnapshotVolume> snap = CreateUnixSnapshot(v);
    ASSERT_TRUE(snap);
    EXPECT_TRUE(snap->IsFullyLocked());
    EXPECT_FALSE(snap->HonorsBitmap());
    EXPECT_EQ(module.fullLocked.count({v.major, v.minor}), 1u);
    std::vector<unsigned char> got(64 * 512);
    ASSERT_FALSE(snap->IoOp(Fdisk::DiskOpRead, 100, got.data(), 64).Failed());
    const std::string dd = dir.Join("dd.bin");
    Testing::RunShell("dd if=" + node + " of=" + Testing::Quote(dd) + " bs=512 skip=100 count=64 status=none");
    EXPECT_EQ(got, Testing::ReadWholeFileBytes(dd));
    EXPECT_EQ(snap->IoOp(Fdisk::DiskOpWrite, 100, got.data(), 1).GetCode(), LinuxEx::SnapshotError::kNotImplemented);
    EXPECT_EQ(module.Count(dsk_supp::SnapRequest::kUnlockFull), 0u);
  }
  EXPECT_EQ(module.Count(dsk_supp::SnapRequest::kUnlockFull), 1u);
  EXPECT_TRUE(module.fullLocked.empty());

  // A swap area that is also a hidden member: locked kind, never unlocked.
  std::ofstream(root + "/proc/swaps") << "Filename Type Size Used Priority\n" << node << " partition 1024 0 -2\n";
  UnixVolID swap = VolumeOf(node, 32768);
  swap.flags |= UnixVolID::kHiddenMember;
  {
    std::unique_ptr<Fdisk::SnapshotVolume> snap = CreateUnixSnapshot(swap);
    EXPECT_TRUE(snap->IsFullyLocked());
  }
  EXPECT_EQ(module.Count(dsk_supp::SnapRequest::kLockFull), 1u);
  EXPECT_EQ(module.Count(dsk_supp::SnapRequest::kUnlockFull), 1u);
}

// The module snapshot keeps the moment it was set in force while files
// change; with a large backlog the thread moves the kept blocks into the
// unlinked cache file.
class LocalModuleSnapshots : public LocalSnapshots, public ::testing::WithParamInterface<unsigned long long> {};

TEST_P(LocalModuleSnapshots, ReadsKeepTheMomentWhileTheOriginChanges) {
  ASSERT_EQ(Testing::MissingPrograms({"losetup", "mkfs.ext4", "dd", "e2fsck", "debugfs", "cmp"}), "");
  const std::string node = MakeLoopVolume("module");
  ASSERT_FALSE(node.empty());
  module.refuseLockFull = true;
  module.sharedSize = 64 * 1024;
  module.origin = node;
  module.backlog = GetParam();
  UnixVolID v = VolumeOf(node, 32768);
  std::unique_ptr<Fdisk::SnapshotVolume> made = CreateUnixSnapshot(v);
  auto* snap = dynamic_cast<UnixSnapshotUnlocked*>(made.get());
  ASSERT_TRUE(snap);
  ASSERT_FALSE(snap->Control(LinuxEx::kSnapControlCreate | LinuxEx::kSnapControlStarted).Failed());
  EXPECT_EQ(snap->GetBlockSize(), 8u);

  // Before the bitmap: the live device.
  const std::string before = dir.Join("before.img");
  Testing::RunShell("dd if=" + node + " of=" + Testing::Quote(before) + " bs=1M status=none");
  EXPECT_EQ(ReadAll(*snap, 32768, 100), Testing::ReadWholeFileBytes(before));

  std::vector<unsigned char> all(32768 / 8 / 8, 0xFF);
  ASSERT_FALSE(snap->SetBitmap(0, 8, 32768 / 8, all.data()).Failed());

  // The files change: a copy changed by debugfs gives the new blocks.
  const std::string changed = dir.Join("changed.img");
  Testing::RunShell("cp " + Testing::Quote(before) + " " + Testing::Quote(changed) + " && echo second > " +
                    Testing::Quote(dir.Join("new")));
  ASSERT_EQ(Testing::RunShell("debugfs -w -R 'rm /note' " + Testing::Quote(changed) + " >/dev/null 2>&1 && debugfs -w -R 'write " +
                              dir.Join("new") + " note' " + Testing::Quote(changed) + " >/dev/null 2>&1"),
            0);
  ChangeOriginTo(Testing::ReadWholeFileBytes(before), Testing::ReadWholeFileBytes(changed));
  EXPECT_EQ(Trim(Testing::Capture("debugfs -R 'cat /note' " + node + " 2>/dev/null")), "second");

  const std::string taken = dir.Join("taken.img");
  WriteFile(taken, ReadAll(*snap, 32768, 64));
  if (GetParam() > LinuxEx::kCacheBacklogLimit) {
    ASSERT_TRUE(WaitForDrain());
    EXPECT_GT(snap->CacheItems(), 0u);
    // A second pass reads what the module gave up from the cache file.
    WriteFile(taken, ReadAll(*snap, 32768, 64));
    EXPECT_EQ(Trim(Testing::Capture("ls -A " + Testing::Quote(dir.Join("cache")))), "");
    EXPECT_NE(Testing::Capture("ls -l /proc/self/fd/ 2>/dev/null; ls -l /proc/" + std::to_string(getpid()) + "/fd"),
              "");
    EXPECT_NE(Testing::Capture("ls -l /proc/" + std::to_string(getpid()) + "/fd | grep ktrm_cache_").find("(deleted)"),
              std::string::npos);
  } else {
    EXPECT_EQ(snap->CacheItems(), 0u);
  }
  EXPECT_EQ(Testing::RunShell("cmp -s " + Testing::Quote(before) + " " + Testing::Quote(taken)), 0);
  EXPECT_EQ(Testing::RunShell("e2fsck -fn " + Testing::Quote(taken) + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(Trim(Testing::Capture("debugfs -R 'cat /note' " + Testing::Quote(taken) + " 2>/dev/null")), "first");
}

INSTANTIATE_TEST_SUITE_P(Backlog, LocalModuleSnapshots, ::testing::Values(0ull, 20000ull));

// The start loads no module; the first snapshot does, and a module that
// is still missing then is said so, under the snapshot's own failure.
TEST_F(LocalSnapshots, AMissingModuleIsLoadedByTheSnapshotAndNamedWhenItStaysMissing) {
  EXPECT_TRUE(module.loadRequests.empty());
  const std::string origin = dir.Join("origin.bin");
  WriteFile(origin, std::vector<unsigned char>(64 * 1024, 0));
  module.loaded = false;
  module.refuseOpen = true;
  UnixVolID v = VolumeOf(origin, 128);
  UnixSnapshotUnlocked snap(v, v);
  const Common::Error error = snap.Control(LinuxEx::kSnapControlCreate);
  EXPECT_EQ(error.GetCode(), LinuxEx::SnapshotError::kFailed);
  EXPECT_TRUE(error.Contains(UnixError::kNoModule));
  ASSERT_EQ(module.loadRequests.size(), 1u);
  EXPECT_EQ(module.loadRequests[0].rfind("quillet", 0), 0u);
}

TEST_F(LocalSnapshots, OverlappingRunsKeepTheFirstCopyAndEveryOtherSector) {
  const std::string origin = dir.Join("origin.bin");
  std::vector<unsigned char> old(16 * 4096);
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<unsigned char>(i / 4096 + 1);
  WriteFile(origin, old);
  module.sharedSize = 16 * 4096;
  module.origin = origin;
  module.backlog = 20000;
  auto snap = InForce(origin, 128);
  // Blocks 0 and 1 change (one run of their old contents); a second run
  // starting at block 0 reaches block 2.
  std::vector<unsigned char> fresh(2 * 4096, 0xEE);
  module.WriteOrigin(0, fresh.data(), fresh.size());
  module.QueueRun(0, std::vector<unsigned char>(3 * 4096, 0x77));
  std::vector<unsigned char> got(3 * 4096);
  ASSERT_FALSE(snap->IoOp(Fdisk::DiskOpRead, 0, got.data(), 24).Failed());
  ASSERT_TRUE(WaitForDrain());
  // Block 2 itself changes now; the module no longer holds it.
  std::vector<unsigned char> later(4096, 0xDD);
  module.WriteOrigin(2 * 4096, later.data(), later.size());
  ASSERT_TRUE(WaitForDrain());
  ASSERT_FALSE(snap->IoOp(Fdisk::DiskOpRead, 0, got.data(), 24).Failed());
  EXPECT_EQ(std::vector<unsigned char>(got.begin(), got.begin() + 8192),
            std::vector<unsigned char>(old.begin(), old.begin() + 8192));
  EXPECT_EQ(std::vector<unsigned char>(got.begin() + 8192, got.end()), std::vector<unsigned char>(4096, 0x77));
  // A read starting inside a stored run takes only the overlap.
  std::vector<unsigned char> part(3 * 512);
  ASSERT_FALSE(snap->IoOp(Fdisk::DiskOpRead, 15, part.data(), 3).Failed());
  EXPECT_EQ(part[0], 2);
  EXPECT_EQ(part[512], 0x77);
}

TEST_F(LocalSnapshots, AFailedDrainFailsEveryLaterRead) {
  const std::string origin = dir.Join("origin.bin");
  WriteFile(origin, std::vector<unsigned char>(16 * 4096, 0x11));
  module.sharedSize = 16 * 4096;
  module.origin = origin;
  module.backlog = 20000;
  setenv("KESTROM_SNAPSHOT_TMP_DIR", dir.Join("no such dir").c_str(), 1);
  auto snap = InForce(origin, 128);
  std::vector<unsigned char> fresh(4096, 0xEE);
  module.WriteOrigin(4096, fresh.data(), fresh.size());
  std::vector<unsigned char> got(4096);
  (void)snap->IoOp(Fdisk::DiskOpRead, 0, got.data(), 8);
  for (int i = 0; i < 500 && !(snap->State() & UnixSnapshotUnlocked::kThreadEnded); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(snap->State() & UnixSnapshotUnlocked::kThreadEnded);
  for (unsigned long long sector : {0ull, 8ull, 64ull})
    EXPECT_EQ(snap->IoOp(Fdisk::DiskOpRead, sector, got.data(), 8).GetCode(), LinuxEx::SnapshotError::kFailed);
}

// The cache directory is a 64 KiB tmpfs in a private mount namespace: the
// second drain fills it. Run in a child, which owns the namespace.
TEST_F(LocalSnapshots, AFullCacheDirectoryFailsEveryLaterRead) {
  const std::string origin = dir.Join("origin.bin");
  WriteFile(origin, std::vector<unsigned char>(64 * 4096, 0x11));
  const std::string small = dir.Join("small");
  Testing::RunShell("mkdir -p " + Testing::Quote(small));
  module.sharedSize = 64 * 4096;
  module.origin = origin;
  module.backlog = 20000;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
      _exit(2);
    setenv("KESTROM_SNAPSHOT_TMP_DIR", small.c_str(), 1);
    int code = 0;
    {
      auto snap = InForce(origin, 512);
      std::vector<unsigned char> fresh(4096, 0xEE), got(4096);
      // 40 KiB fit; the next 40 KiB do not.
      for (int round = 0; round < 2 && !code; ++round) {
        for (int b = 0; b < 10; ++b) module.WriteOrigin((round * 10 + b) * 4096ull, fresh.data(), fresh.size());
        (void)snap->IoOp(Fdisk::DiskOpRead, 0, got.data(), 8);
        for (int i = 0; i < 500 && module.RunsWaiting() && !(snap->State() & UnixSnapshotUnlocked::kThreadEnded); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (round == 0 && (snap->State() & UnixSnapshotUnlocked::kThreadEnded)) code = 3;
      }
      for (int i = 0; i < 500 && !(snap->State() & UnixSnapshotUnlocked::kThreadEnded); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!code && !(snap->State() & UnixSnapshotUnlocked::kThreadEnded)) code = 4;
      for (unsigned long long sector : {0ull, 80ull, 400ull})
        if (!code && snap->IoOp(Fdisk::DiskOpRead, sector, got.data(), 8).GetCode() != LinuxEx::SnapshotError::kFailed)
          code = 5;
    }
    umount(small.c_str());
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LocalSnapshots, TheBitmapIsConvertedToTheSessionsBlocksOnce) {
  const std::string origin = dir.Join("origin.bin");
  WriteFile(origin, std::vector<unsigned char>(64 * 1024, 0));
  module.sharedSize = 64 * 1024;
  module.origin = origin;
  for (const char* container : {"", "7"}) {
    SCOPED_TRACE(container);
    if (*container) setenv("KESTROM_VEID", container, 1);
    module.veids.clear();
    // Bits finer than the session's 8-sector blocks (1 KiB ext blocks, or
    // one sector per bit) keep every block that holds a selected sector.
    module.blockSize = 4096;
    struct Finer {
      unsigned int first, perBit;
      unsigned long long bits;
      std::vector<unsigned char> map;
      unsigned long long blocks;
      std::vector<unsigned char> kept;
    };
    const Finer finer[] = {
        {0, 1, 16, {0xFF, 0xFF}, 2, {0x03}},
        // 2-sector bits 0 and 8 of 12: sectors 0-1 and 16-17.
        {0, 2, 12, {0x01, 0x01}, 3, {0x05}},
        // 2 sectors in front, then bit 3 (sectors 8-9) and the last bit 14
        // (sectors 30-31): the blocks 0, 1 and 3 of 4.
        {2, 2, 15, {0x08, 0x40}, 4, {0x0B}},
        // Without a bitmap only the extent is counted, rounded up.
        {0, 2, 13, {}, 4, {}},
    };
    for (const Finer& row : finer) {
      SCOPED_TRACE(std::to_string(row.first) + "+" + std::to_string(row.perBit) + "x" + std::to_string(row.bits));
      UnixVolID v = VolumeOf(origin, 128);
      UnixSnapshotUnlocked snap(v, v);
      ASSERT_FALSE(snap.Control(LinuxEx::kSnapControlCreate).Failed());
      ASSERT_FALSE(snap.SetBitmap(row.first, row.perBit, row.bits, row.map.empty() ? nullptr : row.map.data()).Failed());
      EXPECT_EQ(module.bitmapBits, row.blocks);
      if (!row.map.empty()) {
        EXPECT_EQ(module.bitmap, row.kept);
      }
      if (*container) {
        ASSERT_FALSE(module.veids.empty());
        EXPECT_EQ(module.veids.back(), std::make_pair(1u, 7u));
      }
    }
    // 1-sector blocks, `first` 2, two sectors per input bit.
    module.blockSize = 512;
    UnixVolID v = VolumeOf(origin, 128);
    UnixSnapshotUnlocked snap(v, v);
    ASSERT_FALSE(snap.Control(LinuxEx::kSnapControlCreate).Failed());
    const unsigned char map[1] = {0x05};  // bits 0 and 2 of 4
    const std::size_t before = module.bitmapsSet;
    ASSERT_FALSE(snap.SetBitmap(2, 2, 4, map).Failed());
    EXPECT_EQ(module.bitmapsSet, before + 1);
    EXPECT_EQ(module.bitmapBits, 10u);
    // Sectors 0-1 (first), 2-3 (bit 0), 6-7 (bit 2).
    ASSERT_EQ(module.bitmap.size(), 2u);
    EXPECT_EQ(module.bitmap[0], 0xCF);
    EXPECT_EQ(module.bitmap[1], 0x00);
    EXPECT_EQ(snap.SetBitmap(0, 1, 128, std::vector<unsigned char>(16, 0xFF).data()).GetCode(),
              LinuxEx::SnapshotError::kFailed);
    EXPECT_EQ(module.bitmapsSet, before + 1);
  }
}

TEST_F(LocalSnapshots, ReadsAskForWholeBlocksAndStayInsideTheMapping) {
  const std::string origin = dir.Join("origin.bin");
  std::vector<unsigned char> data(64 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 / 512);
  WriteFile(origin, data);
  module.sharedSize = 8192;  // two blocks
  module.origin = origin;
  auto snap = InForce(origin, 128);
  std::vector<unsigned char> got(5 * 512);
  ASSERT_FALSE(snap->IoOp(Fdisk::DiskOpRead, 5, got.data(), 5).Failed());
  std::vector<Testing::SnapReadRecord> reads = module.Reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].firstBlock, 0u);
  EXPECT_EQ(reads[0].blocks, 2u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 5 * 512));
  // Unaligned reads longer than the mapping, into a buffer of their exact
  // size (ASan sees any copy past the mapping).
  for (unsigned long long sector : {7ull, 1ull, 15ull}) {
    auto buffer = std::make_unique<unsigned char[]>(20 * 512);
    ASSERT_FALSE(snap->IoOp(Fdisk::DiskOpRead, sector, buffer.get(), 20).Failed());
    EXPECT_TRUE(std::equal(buffer.get(), buffer.get() + 20 * 512, data.begin() + sector * 512)) << sector;
  }
}

TEST_F(LocalSnapshots, ExtBitmapsGoToTheModuleWithTheFileSystemsGeometry) {
  ASSERT_EQ(Testing::MissingPrograms({"losetup", "mkfs.ext3", "dumpe2fs", "mkfs.vfat"}), "");
  const std::string image = dir.Join("ext3.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 24M " + Testing::Quote(image) + " && mkfs.ext3 -q -b 1024 " +
                              Testing::Quote(image) + " >/dev/null 2>&1"),
            0);
  const unsigned long long blockSize = Dumpe2fsField(image, "Block size");
  const unsigned long long blocks = Dumpe2fsField(image, "Block count");
  const unsigned long long firstData = Dumpe2fsField(image, "First block");
  const unsigned long long perGroup = Dumpe2fsField(image, "Blocks per group");
  ASSERT_EQ(firstData, 1u);
  const unsigned int groups = static_cast<unsigned int>((blocks - firstData + perGroup - 1) / perGroup);
  ASSERT_GT(groups, 1u);
  module.sharedSize = 64 * 1024;
  module.blockSize = 1024;
  module.origin = image;
  Fdisk::InstallLocalFileSystemProbe();
  const std::string node = Attach(image);
  ASSERT_FALSE(node.empty());
  UnixVolID v = VolumeOf(node, blocks * blockSize / 512);
  UnixSnapshotUnlocked snap(v, v);
  ASSERT_FALSE(snap.Control(LinuxEx::kSnapControlCreate).Failed());
  EXPECT_TRUE(snap.CollectExt2BitmapSupported());
  const std::size_t probes = module.ext4Requests;

  // Group list out of order, with one group flagged uninitialised.
  std::vector<Fdisk::SnapshotVolume::Ext2Parameters::Group> list(groups);
  for (unsigned int i = 0; i < groups; ++i) list[i].blockBitmap = firstData + (groups - 1 - i) * perGroup + 2;
  list[1].blockUninit = 1;
  std::vector<unsigned char> bitmap((blocks + 7) / 8, 0xAA);
  Fdisk::SnapshotVolume::Ext2Parameters params;
  params.blockSize = static_cast<unsigned int>(blockSize);
  params.blockCount = blocks;
  params.firstDataBlock = static_cast<unsigned int>(firstData);
  params.blocksPerGroup = static_cast<unsigned int>(perGroup);
  params.groupCount = groups;
  params.groups = list.data();
  params.bitmap = bitmap.data();

  module.ext2Errno = ENOTTY;
  ASSERT_EQ(snap.CollectExt2Bitmap(params).GetCode(), 0u);
  EXPECT_EQ(module.ext4Requests, probes + 1);
  ASSERT_EQ(module.ext4Groups.size(), groups);
  for (unsigned int i = 0; i < groups; ++i) {
    const auto& g = module.ext4Groups[i];
    if (i) {
      EXPECT_LT(module.ext4Groups[i - 1].block, g.block);
    }
    EXPECT_EQ(g.block, list[g.index].blockBitmap);
    EXPECT_EQ(g.hasBitmap, list[g.index].blockUninit ? 0 : 1);
  }
  EXPECT_EQ(module.ext2Record.blockCount, blocks);
  EXPECT_EQ(module.ext2Record.groupCount, groups);
  EXPECT_EQ(bitmap[0] & 1, 1);  // bits below the first data block

  module.ext4Errno = ENOMEM;
  EXPECT_EQ(snap.CollectExt2Bitmap(params).GetCode(), LinuxEx::SnapshotError::kOutOfMemory);
  module.ext2Errno = 0;
  module.ext4Errno = 0;
  std::fill(bitmap.begin(), bitmap.end(), 0);
  ASSERT_FALSE(snap.CollectExt2Bitmap(params).Failed());
  EXPECT_EQ(module.ext4Requests, probes + 2);
  EXPECT_EQ(bitmap[0] & 1, 1);
  // The ext2 request carried the group bitmaps' own blocks.
  const unsigned long long own = list[0].blockBitmap;
  EXPECT_TRUE(bitmap[own / 8] & (1u << (own % 8)));

  // Not an ext volume: not implemented, the bitmap untouched.
  const std::string fat = dir.Join("fat.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 8M " + Testing::Quote(fat) + " && mkfs.vfat " + Testing::Quote(fat) +
                              " >/dev/null 2>&1"),
            0);
  const std::string fatNode = Attach(fat);
  ASSERT_FALSE(fatNode.empty());
  UnixVolID f = VolumeOf(fatNode, 16384);
  UnixSnapshotUnlocked vfat(f, f);
  ASSERT_FALSE(vfat.Control(LinuxEx::kSnapControlCreate).Failed());
  std::fill(bitmap.begin(), bitmap.end(), 0x5A);
  EXPECT_EQ(vfat.CollectExt2Bitmap(params).GetCode(), LinuxEx::SnapshotError::kNotImplemented);
  EXPECT_EQ(bitmap[0], 0x5A);
}

TEST_F(LocalSnapshots, TheBlockDeviceIsBackedByTheUnlinkedCacheFile) {
  const std::string origin = dir.Join("origin.bin");
  WriteFile(origin, std::vector<unsigned char>(64 * 1024, 0));
  module.sharedSize = 64 * 1024;
  module.origin = origin;
  UnixVolID v = VolumeOf(origin, 128);
  UnixSnapshotUnlocked snap(v, v);
  ASSERT_FALSE(snap.Control(LinuxEx::kSnapControlCreate).Failed());
  int major = 0, minor = 0;
  ASSERT_FALSE(snap.CreateBlockDevice(major, minor).Failed());
  EXPECT_EQ(major, 252);
  EXPECT_EQ(minor, 7);
  ASSERT_GE(module.blockDeviceFd, 0);
  char target[512] = {};
  ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(module.blockDeviceFd)).c_str(), target, sizeof(target) - 1), 0);
  EXPECT_NE(std::string(target).find("(deleted)"), std::string::npos) << target;
  EXPECT_EQ(Trim(Testing::Capture("ls -A " + Testing::Quote(dir.Join("cache")))), "");
}

// A recording `lvm` first on PATH: each call is one line of bracketed
// arguments; lvdisplay and lvs answer from files, lvcreate makes the
// snapshot volume's node under the machine root (a link to a file).
class LvmSnapshots : public LocalSnapshots {
 protected:
  void SetUp() override {
    LocalSnapshots::SetUp();
    bin = dir.Join("bin");
    log = dir.Join("lvm.log");
    Testing::RunShell("mkdir -p " + Testing::Quote(bin));
    std::ofstream(bin + "/lvm") << "#!/bin/sh\n"
                                << "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> " << Testing::Quote(log) << "\n"
                                << "case \"$1\" in\n"
                                << "lvdisplay) cat " << Testing::Quote(dir.Join("lvdisplay")) << ";;\n"
                                << "lvs) cat " << Testing::Quote(dir.Join("origin")) << ";;\n"
                                << "lvcreate) mkdir -p " << Testing::Quote(root + "/dev/vg0") << " && ln -sf "
                                << Testing::Quote(dir.Join("snap.bin")) << " " << Testing::Quote(root + "/dev/vg0/") << "\"$5\";;\n"
                                << "esac\nexit 0\n";
    chmod((bin + "/lvm").c_str(), 0755);
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    volumePath = dir.Join("vol one");
    WriteFile(volumePath, std::vector<unsigned char>(64 * 1024, 0x11));
    WriteFile(dir.Join("snap.bin"), std::vector<unsigned char>(64 * 1024, 0x5C));
    std::ofstream(dir.Join("origin")) << "  lv0\n";
    module.sharedSize = 64 * 1024;
    module.origin = volumePath;
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    LocalSnapshots::TearDown();
  }
  void Free(unsigned long long sectors) {
    std::ofstream(dir.Join("lvdisplay")) << "  vg0 lv0 " << sectors << " 8\n";
  }
  UnixVolID Lvm(unsigned long long sectors) {
    UnixVolID v = VolumeOf(volumePath, sectors);
    v.flags |= UnixVolID::kLvmVolume;
    return v;
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string bin, log, oldPath, volumePath;
};

TEST_F(LvmSnapshots, TheSnapshotVolumeIsMadeConvertedReadAndRemoved) {
  const std::string expectedPath = "/dev/vg0/lv0_kestrom_snapshot";
  Free(10000);  // exactly 10 % of the volume
  {
    UnixVolID v = Lvm(100000);
    UnixSnapshotUnlocked snap(v, v);
    ASSERT_FALSE(snap.Control(LinuxEx::kSnapControlLvmStorage | LinuxEx::kSnapControlCreate).Failed());
    EXPECT_EQ(snap.LvmSnapshotPath(), expectedPath);
    EXPECT_EQ(module.Count(dsk_supp::SnapRequest::kSessionOpen), 0u);
    ASSERT_FALSE(snap.SetBitmap(0, 1, 100000, nullptr).Failed());
    std::vector<unsigned char> got(4 * 512);
    ASSERT_FALSE(snap.IoOp(Fdisk::DiskOpRead, 10, got.data(), 4).Failed());
    EXPECT_EQ(got, std::vector<unsigned char>(4 * 512, 0x5C));
  }
  const std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "[lvdisplay][" + volumePath + "][-C][-o][vg_name,lv_name,vg_free,vg_extent_size][--units][s][--nosuffix][--noheadings]");
  // The whole free space, 10000 sectors of 8-sector extents.
  EXPECT_EQ(calls[1], "[lvcreate][vg0][-l1250][-n][lv0_kestrom_snapshot][-p][r]");
  EXPECT_EQ(calls[2], "[lvconvert][-s][/dev/vg0/lv0][" + expectedPath + "]");
  EXPECT_EQ(calls[3], "[lvremove][-f][" + expectedPath + "]");
}

TEST_F(LvmSnapshots, TooLittleSpaceOrAStrangeLeftOverGivesTheModuleSnapshot) {
  for (bool strange : {false, true}) {
    SCOPED_TRACE(strange);
    Testing::RunShell("rm -f " + Testing::Quote(log));
    Free(strange ? 10000 : 9999);
    if (strange) {
      // A volume of the snapshot's name that LVM says is not ours stays.
      Testing::RunShell("mkdir -p " + Testing::Quote(root + "/dev/vg0") + " && : > " +
                        Testing::Quote(root + "/dev/vg0/lv0_kestrom_snapshot"));
      std::ofstream(dir.Join("origin")) << "  data\n";
    }
    UnixVolID v = Lvm(100000);
    UnixSnapshotUnlocked snap(v, v);
    ASSERT_FALSE(snap.Control(LinuxEx::kSnapControlLvmStorage | LinuxEx::kSnapControlCreate).Failed());
    EXPECT_EQ(snap.LvmSnapshotPath(), "");
    for (const std::string& call : Calls()) {
      EXPECT_EQ(call.find("[lvremove]"), std::string::npos) << call;
      EXPECT_EQ(call.find("[lvcreate]"), std::string::npos) << call;
    }
  }
  EXPECT_EQ(module.Count(dsk_supp::SnapRequest::kSessionOpen), 2u);
}

TEST_F(LvmSnapshots, OurOwnLeftOverIsRemovedFirst) {
  Free(50000);
  Testing::RunShell("mkdir -p " + Testing::Quote(root + "/dev/vg0") + " && : > " +
                    Testing::Quote(root + "/dev/vg0/lv0_kestrom_snapshot"));
  UnixVolID v = Lvm(20000);
  UnixSnapshotUnlocked snap(v, v);
  ASSERT_FALSE(snap.Control(LinuxEx::kSnapControlLvmStorage).Failed());
  const std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1], "[lvs][--noheadings][-o][origin][/dev/vg0/lv0_kestrom_snapshot]");
  EXPECT_EQ(calls[2], "[lvremove][-f][/dev/vg0/lv0_kestrom_snapshot]");
  // A volume smaller than the free space: its own size in extents.
  EXPECT_EQ(calls[3], "[lvcreate][vg0][-l2500][-n][lv0_kestrom_snapshot][-p][r]");
}

// The setting, written into the machine's registry at run time.
void SetMinimalFree(const std::string& root, const Common::RegistryVariable& value) {
  posix_dir directory(root);
  std::unique_ptr<Common::RegKey> machine, key;
  ASSERT_TRUE(Common::CreateRegistryLinux(machine, Common::kRegistryLocalMachine, &directory).IsSuccess());
  ASSERT_TRUE(machine->CreateSubkey(Common::Utf8ToWString("SOFTWARE\\Kestrom\\OrvantaHome\\Settings\\LVMSnapshots").c_str(),
                                    key, nullptr)
                  .IsSuccess());
  std::unique_ptr<Common::RegValue> handle;
  ASSERT_TRUE(key->CreateValue(Common::Utf8ToWString("MinimalVGFReeRelative").c_str(), handle).IsSuccess());
  ASSERT_TRUE(handle->SetValue(value, false).IsSuccess());
}

TEST_F(LvmSnapshots, TheRegistrySettingRaisesTheThresholdAndMustBeANumber) {
  Testing::RunShell("mkdir -p " + Testing::Quote(root + "/etc/Kestrom"));
  SetMinimalFree(root, Common::RegistryVariable(std::uint32_t{20}));
  Free(19999);  // 10 % is no longer enough
  {
    UnixVolID v = Lvm(100000);
    UnixSnapshotUnlocked snap(v, v);
    ASSERT_FALSE(snap.Control(LinuxEx::kSnapControlLvmStorage).Failed());
    EXPECT_EQ(snap.LvmSnapshotPath(), "");
  }
  Free(20000);
  {
    UnixVolID v = Lvm(100000);
    UnixSnapshotUnlocked snap(v, v);
    ASSERT_FALSE(snap.Control(LinuxEx::kSnapControlLvmStorage).Failed());
    EXPECT_EQ(snap.LvmSnapshotPath(), "/dev/vg0/lv0_kestrom_snapshot");
  }
  SetMinimalFree(root, Common::RegistryVariable(Common::Utf8ToWString("20")));
  UnixVolID v = Lvm(100000);
  try {
    UnixSnapshotUnlocked snap(v, v);
    ADD_FAILURE() << "a text setting was taken";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), LinuxEx::SnapshotError::kFailed);
  }
}


// The backup asks a snapshot for the blocks changed since it was set in
// force, one at a time, as the first sector of each.
TEST_F(LocalSnapshots, TheNextChangedBlockComesAsItsFirstSectorOnlyWhileInForce) {
  const std::string origin = dir.Join("origin.bin");
  WriteFile(origin, std::vector<unsigned char>(64 * 1024, 0x11));
  module.sharedSize = 64 * 1024;
  module.origin = origin;
  UnixVolID v = VolumeOf(origin, 128);
  UnixSnapshotUnlocked snap(v, v);
  ASSERT_FALSE(snap.Control(LinuxEx::kSnapControlCreate | LinuxEx::kSnapControlStarted).Failed());
  Fdisk::SnapshotVolume* next = &snap;
  unsigned long long sector = 0;
  // Not in force: nothing changed, and the module is not asked.
  ASSERT_FALSE(snap.GetNextSector(next, sector).Failed());
  EXPECT_EQ(next, nullptr);
  EXPECT_EQ(sector, ~0ull);
  EXPECT_EQ(module.Count(dsk_supp::SnapRequest::kNextChanged), 0u);

  const std::vector<unsigned char> all(2, 0xFF);
  ASSERT_FALSE(snap.SetBitmap(0, 8, 16, all.data()).Failed());
  const std::vector<unsigned char> block(4096, 0x22);
  module.WriteOrigin(3 * 4096, block.data(), block.size());
  module.WriteOrigin(1 * 4096 + 512, block.data(), 512);
  std::vector<unsigned long long> sectors;
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(snap.GetNextSector(next, sector).Failed());
    if (next == nullptr) break;
    EXPECT_EQ(next, &snap);
    sectors.push_back(sector);
  }
  EXPECT_EQ(sectors, (std::vector<unsigned long long>{24, 8}));
  EXPECT_EQ(sector, ~0ull);

  // The locked kind keeps the whole volume still: nothing ever changes.
  LinuxEx::UnixSnapshotLocked locked(v, v, false);
  next = &locked;
  sector = 0;
  ASSERT_FALSE(locked.GetNextSector(next, sector).Failed());
  EXPECT_EQ(next, nullptr);
  EXPECT_EQ(sector, ~0ull);
}

// A read without a buffer tells the module that the backup is done with
// those blocks; before the snapshot is in force there is nothing to give up.
TEST_F(LocalSnapshots, AReadWithoutABufferGivesUpTheWholeBlocksItTouches) {
  const std::string origin = dir.Join("origin.bin");
  WriteFile(origin, std::vector<unsigned char>(64 * 1024, 0));
  module.sharedSize = 64 * 1024;
  module.origin = origin;
  {
    UnixVolID v = VolumeOf(origin, 128);
    UnixSnapshotUnlocked snap(v, v);
    ASSERT_FALSE(snap.Control(LinuxEx::kSnapControlCreate).Failed());
    EXPECT_EQ(snap.IoOp(Fdisk::DiskOpRead, 0, nullptr, 8).GetCode(), LinuxEx::SnapshotError::kFailed);
    EXPECT_TRUE(module.freed.empty());
  }
  auto snap = InForce(origin, 128);
  struct Case {
    unsigned long long sector, count, first, blocks;
  };
  // 8-sector blocks.
  for (const Case& c : {Case{5, 10, 0, 2}, Case{16, 8, 2, 1}, Case{17, 1, 2, 1}, Case{0, 128, 0, 16}}) {
    SCOPED_TRACE(c.sector);
    module.freed.clear();
    ASSERT_FALSE(snap->IoOp(Fdisk::DiskOpRead, c.sector, nullptr, c.count).Failed());
    ASSERT_EQ(module.freed.size(), 1u);
    EXPECT_EQ(module.freed[0], std::make_pair(c.first, c.blocks));
  }
  EXPECT_TRUE(module.Reads().empty());
}

TEST_F(LocalSnapshots, TheLockedKindMapsItsSharedMemoryOnce) {
  const std::string origin = dir.Join("origin.bin");
  WriteFile(origin, std::vector<unsigned char>(64 * 1024, 0));
  UnixVolID v = VolumeOf(origin, 128);
  LinuxEx::UnixSnapshotLocked snap(v, v, false);
  EXPECT_EQ(snap.MaxSharedMemory(), ~0ul);
  void* memory = nullptr;
  EXPECT_EQ(snap.AllocateSharedMemory(memory, 0).GetCode(), LinuxEx::SnapshotError::kFailed);
  ASSERT_FALSE(snap.AllocateSharedMemory(memory, 8192).Failed());
  ASSERT_NE(memory, nullptr);
  std::memset(memory, 0x5A, 8192);
  void* again = nullptr;
  ASSERT_FALSE(snap.AllocateSharedMemory(again, 4096).Failed());
  EXPECT_EQ(again, memory);
  EXPECT_EQ(static_cast<unsigned char*>(again)[8191], 0x5A);
  again = nullptr;
  EXPECT_EQ(snap.AllocateSharedMemory(again, 8193).GetCode(), LinuxEx::SnapshotError::kFailed);
  EXPECT_EQ(again, nullptr);
}

// The count of completed writes is the kernel's (the fifth figure of the
// device's line in /proc/diskstats, awk's eighth field).
TEST_F(LocalSnapshots, TheWriteCounterIsTheKernelsCountOfCompletedWrites) {
  ASSERT_EQ(Testing::MissingPrograms({"losetup", "mkfs.ext4", "dd", "awk"}), "");
  const std::string node = MakeLoopVolume("counted");
  ASSERT_FALSE(node.empty());
  ASSERT_EQ(Testing::RunShell("dd if=/dev/zero of=" + node + " bs=4096 count=3 seek=100 oflag=direct status=none"), 0);
  ASSERT_EQ(Testing::RunShell("cp /proc/diskstats " + Testing::Quote(root + "/proc/diskstats")), 0);
  UnixVolID v = VolumeOf(node, 32768);
  const std::string expected =
      Trim(Testing::Capture("awk '$1 == " + std::to_string(v.major) + " && $2 == " + std::to_string(v.minor) +
                            " {print $8}' " + Testing::Quote(root + "/proc/diskstats")));
  ASSERT_FALSE(expected.empty());
  ASSERT_GE(std::stoull(expected), 3u);
  LinuxEx::UnixSnapshotLocked snap(v, v, false);
  unsigned long long counter = 0;
  ASSERT_FALSE(snap.GetWriteCounter(counter).Failed());
  EXPECT_EQ(std::to_string(counter), expected);

  // A device the statistics do not list, and a line cut short.
  WriteFile(dir.Join("origin.bin"), std::vector<unsigned char>(512, 0));
  UnixVolID absent = VolumeOf(dir.Join("origin.bin"), 1);
  LinuxEx::UnixSnapshotLocked none(absent, absent, false);
  EXPECT_EQ(none.GetWriteCounter(counter).GetCode(), LinuxEx::SnapshotError::kFailed);
  std::ofstream(root + "/proc/diskstats") << "   " << v.major << "       " << v.minor << " loop 1 2 3\n";
  EXPECT_EQ(snap.GetWriteCounter(counter).GetCode(), LinuxEx::SnapshotError::kFailed);
}

}  // namespace unix_snapshot_test

namespace unix_snapshot_test {

// Before the snapshot is in force its reads go to the device, and every two
// seconds at most the module hears that the session is still in use.
TEST_F(LocalSnapshots, ReadsBeforeTheBitmapKeepTheSessionAliveEveryTwoSeconds) {
  const std::string origin = dir.Join("origin.bin");
  WriteFile(origin, std::vector<unsigned char>(64 * 1024, 0x33));
  module.sharedSize = 64 * 1024;
  module.origin = origin;
  UnixVolID v = VolumeOf(origin, 128);
  UnixSnapshotUnlocked snap(v, v);
  ASSERT_FALSE(snap.Control(LinuxEx::kSnapControlCreate).Failed());
  const std::size_t atStart = module.Count(dsk_supp::SnapRequest::kSessionInfo);
  std::vector<unsigned char> got(512);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(snap.IoOp(Fdisk::DiskOpRead, 1, got.data(), 1).Failed());
  EXPECT_EQ(got, std::vector<unsigned char>(512, 0x33));
  EXPECT_EQ(module.Count(dsk_supp::SnapRequest::kSessionInfo), atStart);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(snap.IoOp(Fdisk::DiskOpRead, 2, got.data(), 1).Failed());
  EXPECT_EQ(module.Count(dsk_supp::SnapRequest::kSessionInfo), atStart + 1);
}

}  // namespace unix_snapshot_test
