#include "common/aligned_buffer.h"
#include "linex/dsk_supp/unix_vol_id.h"
#include "linex/dsk_supp/vol_id_resources.h"
#include "tests/linex/dsk_supp/loop_devices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <fcntl.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace sector_io_test {

using DskSuppTest::Bytes;
using DskSuppTest::LoopDevice;
using Routine = UnixVolID::RWRoutine;

constexpr std::size_t kImageBytes = 2 << 20;

unsigned long long Number(const std::string& command) {
  return std::stoull(Testing::Capture(command));
}

// A page-aligned block with room for an odd start.
struct IoBuffer {
  explicit IoBuffer(std::size_t bytes) {
    EXPECT_EQ(block.Allocate(bytes + 8192, 4096), Common::AlignedBuffer::Result::kDone);
  }
  unsigned char* At(std::size_t offset) { return block.Data() + offset; }
  Common::AlignedBuffer block;
};

UnixVolID IdentityOf(const LoopDevice& loop) {
  UnixVolID v(loop.major, loop.minor);
  v.dev_path = loop.node;
  v.detect_parameters();
  return v;
}

// The image as it is now, and a copy to patch with dd the way the write
// should have gone.
struct Expected {
  Expected(LoopDevice& device, const std::string& name) : loop(device), copy(device.Dir().Join(name)) {
    EXPECT_EQ(Testing::RunShell("cp " + Testing::Quote(device.image) + " " + Testing::Quote(copy)), 0);
  }
  void Patch(const Bytes& data, unsigned int sectorSize, unsigned long long sector) {
    const std::string piece = copy + ".piece";
    Testing::RunShell("truncate -s 0 " + Testing::Quote(piece));
    Testing::WriteFile(piece, 0, data);
    EXPECT_EQ(Testing::RunShell("dd if=" + Testing::Quote(piece) + " of=" + Testing::Quote(copy) +
                                " bs=" + std::to_string(sectorSize) + " seek=" + std::to_string(sector) +
                                " conv=notrunc status=none"),
              0);
  }
  // cmp's verdict: "" when the image equals the patched copy.
  std::string Cmp() const {
    int status = -1;
    std::string out = Testing::Capture("cmp " + Testing::Quote(loop.image) + " " + Testing::Quote(copy) + " 2>&1", &status);
    return status == 0 ? std::string() : out.empty() ? "cmp failed" : out;
  }
  LoopDevice& loop;
  std::string copy;
};

// The loop devices of the tests: the first free one at 512 and at 4096
// bytes a sector, and one whose minor (300) needs more than 8 bits.
struct Kind {
  unsigned int sectorSize;
  int minor;
};

class SectorIo : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    loop = std::make_unique<LoopDevice>(kImageBytes, GetParam().sectorSize, GetParam().minor);
    ASSERT_EQ(loop->Failure(), "");
  }
  void TearDown() override { loop.reset(); }

  std::unique_ptr<LoopDevice> loop;
};

TEST_P(SectorIo, DetectionAgreesWithBlockdev) {
  UnixVolID fresh(loop->major, loop->minor);
  EXPECT_EQ(fresh.sector_size, UnixVolID::kUnknownSectorSize);
  EXPECT_EQ(fresh.geo_sectors, 255);
  EXPECT_EQ(fresh.geo_max_head, 255);
  EXPECT_EQ(fresh.geo_cylinders, ~0ull);
  EXPECT_EQ(fresh.media_type, 1u);

  if (GetParam().minor >= 0) {
    EXPECT_EQ(loop->minor, static_cast<unsigned int>(GetParam().minor));
  }
  UnixVolID v = IdentityOf(*loop);
  const unsigned long long logical = Number("blockdev --getss " + loop->node);
  EXPECT_EQ(v.sector_size, logical);
  EXPECT_EQ(v.phys_sector_size, Number("blockdev --getpbsz " + loop->node));
  EXPECT_EQ(v.size, Number("blockdev --getsize64 " + loop->node) / logical);
  // Loop devices have no geometry of their own.
  EXPECT_EQ(v.geo_sectors, 63);
  EXPECT_EQ(v.geo_max_head, 254);
}

TEST_P(SectorIo, ReadsEqualDdInEveryRoutine) {
  UnixVolID v = IdentityOf(*loop);
  const unsigned int ss = v.sector_size;
  const unsigned long long chunk = 64ull * dsk_supp::GetPageSize() / ss;
  struct Case {
    const char* name;
    unsigned long long sector;
    unsigned long long count;
    std::size_t offset;  // of the buffer from a page start
  } cases[] = {
      {"aligned", 5, 3, 0},
      {"odd address", 7, 3, 1},
      {"across one bounce chunk", 1, chunk + 2, 3},
      {"last sector", v.size - 1, 1, 0},
      {"last sector, odd address", v.size - 1, 1, 5},
  };
  for (Routine routine : {Routine::Direct, Routine::Common, Routine::PageAligned}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in routine " + std::to_string(static_cast<int>(routine)));
      UnixVolID w = v;
      w.SetRWRoutine(routine);
      IoBuffer buffer(c.count * ss);
      ASSERT_TRUE(w.OpInt(Fdisk::DiskOpRead, c.sector, buffer.At(c.offset), c.count).IsSuccess());
      Bytes got(buffer.At(c.offset), buffer.At(c.offset) + c.count * ss);
      EXPECT_TRUE(got == loop->Dd(ss, c.sector, c.count));
    }
  }
}

TEST_P(SectorIo, WritesLandWhereDdPutsThem) {
  UnixVolID v = IdentityOf(*loop);
  const unsigned int ss = v.sector_size;
  // Two sectors in the middle of a page (a 4096-byte sector is a page).
  const unsigned long long spp = std::max(1u, dsk_supp::GetPageSize() / ss);
  struct Case {
    const char* name;
    Routine routine;
    unsigned long long sector;
    std::size_t offset;
  } cases[] = {
      {"direct", Routine::Direct, 8 * spp + spp / 2 - 1, 0},
      {"direct through the bounce buffer", Routine::Direct, 12 * spp + 1, 3},
      {"page-aligned", Routine::PageAligned, 16 * spp + spp / 2 - 1, 0},
      {"page-aligned, odd address", Routine::PageAligned, 20 * spp + 1, 1},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expected expected(*loop, "expected");
    Bytes data = DskSuppTest::RandomBytes(2 * ss, seed++);
    UnixVolID w = v;
    w.SetRWRoutine(c.routine);
    IoBuffer buffer(data.size());
    std::memcpy(buffer.At(c.offset), data.data(), data.size());
    ASSERT_TRUE(w.OpInt(Fdisk::DiskOpWrite, c.sector, buffer.At(c.offset), 2).IsSuccess());
    expected.Patch(data, ss, c.sector);
    EXPECT_EQ(expected.Cmp(), "");
  }
}

TEST_P(SectorIo, TransfersPastTheEndFailAndChangeNothing) {
  UnixVolID v = IdentityOf(*loop);
  const unsigned int ss = v.sector_size;
  Expected unchanged(*loop, "unchanged");
  for (Routine routine : {Routine::Direct, Routine::Common, Routine::PageAligned}) {
    for (std::size_t offset : {0, 1}) {
      UnixVolID w = v;
      w.SetRWRoutine(routine);
      IoBuffer buffer(4 * ss);
      std::memset(buffer.At(0), 0xA5, 4 * ss);
      Common::Error write = w.OpInt(Fdisk::DiskOpWrite, v.size - 1, buffer.At(offset), 2);
      EXPECT_EQ(write.GetCode(), 0x590001u);
      EXPECT_EQ(w.OpInt(Fdisk::DiskOpWrite, v.size, buffer.At(offset), 1).GetCode(), 0x590001u);
      EXPECT_EQ(w.OpInt(Fdisk::DiskOpRead, v.size - 2, buffer.At(offset), 3).GetCode(), 0x590001u);
    }
  }
  EXPECT_EQ(unchanged.Cmp(), "");
}

TEST_P(SectorIo, APlaceholderIsReachedThroughItsDiskAtItsStart) {
  UnixVolID disk = IdentityOf(*loop);
  const unsigned int ss = disk.sector_size;
  const unsigned long long start = 16384 / ss + 3;  // not on a page boundary at 512
  struct Case {
    const char* name;
    Routine routine;
    std::size_t offset;
  } cases[] = {
      {"direct", Routine::Direct, 0},
      {"bounce buffer", Routine::Direct, 1},
      {"page-aligned", Routine::PageAligned, 0},
      {"common", Routine::Common, 0},
  };
  unsigned seed = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnixVolID part = disk;
    part.flags2 |= UnixVolID::kPlaceholder;
    part.start = start;
    part.size = disk.size - start;
    part.SetRWRoutine(c.routine);
    const unsigned long long sector = 5;
    IoBuffer buffer(3 * ss);
    ASSERT_TRUE(part.OpInt(Fdisk::DiskOpRead, sector, buffer.At(c.offset), 3).IsSuccess());
    EXPECT_TRUE(Bytes(buffer.At(c.offset), buffer.At(c.offset) + 3 * ss) == loop->Dd(ss, start + sector, 3));

    // The sectors before the start (the partition table among them) stay.
    Expected expected(*loop, "expected");
    const Bytes data = DskSuppTest::RandomBytes(2 * ss, seed++);
    std::memcpy(buffer.At(c.offset), data.data(), data.size());
    ASSERT_TRUE(part.OpInt(Fdisk::DiskOpWrite, 0, buffer.At(c.offset), 2).IsSuccess());
    expected.Patch(data, ss, start);
    EXPECT_EQ(expected.Cmp(), "");
    EXPECT_EQ(Testing::RunShell("cmp -n " + std::to_string(start * ss) + " " + Testing::Quote(loop->image) +
                                " " + Testing::Quote(expected.copy)),
              0);
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, SectorIo,
                         ::testing::Values(Kind{512, -1}, Kind{4096, -1}, Kind{512, 300}),
                         [](const ::testing::TestParamInfo<Kind>& p) {
                           return "s" + std::to_string(p.param.sectorSize) +
                                  (p.param.minor < 0 ? std::string() : "_loop" + std::to_string(p.param.minor));
                         });

// A device that refuses transfers smaller than a page (a 4096-byte loop
// device addressed in 512-byte sectors) is served page by page, and the
// identity and its later copies keep that routine.
TEST(CommonRoutine, FallsBackToWholePagesAndRemembersIt) {
  LoopDevice loop(kImageBytes, 4096);
  ASSERT_EQ(loop.Failure(), "");
  UnixVolID v(loop.major, loop.minor);
  v.dev_path = loop.node;
  v.sector_size = 512;
  v.size = kImageBytes / 512;
  v.SetRWRoutine(Routine::Common);
  IoBuffer buffer(2 * 512);
  EXPECT_FALSE(v.DirectRW(Fdisk::DiskOpRead, 3, buffer.At(0), 2).IsSuccess());
  EXPECT_EQ(v.GetRWRoutine(), Routine::Common);
  ASSERT_TRUE(v.OpInt(Fdisk::DiskOpRead, 3, buffer.At(0), 2).IsSuccess());
  EXPECT_TRUE(Bytes(buffer.At(0), buffer.At(0) + 1024) == Testing::ReadFile(loop.image, 3 * 512, 1024));
  EXPECT_EQ(v.GetRWRoutine(), Routine::PageAligned);
  UnixVolID copy = v;
  EXPECT_EQ(copy.GetRWRoutine(), Routine::PageAligned);

  Expected expected(loop, "expected");
  const Bytes data = DskSuppTest::RandomBytes(1024, 77);
  std::memcpy(buffer.At(0), data.data(), data.size());
  ASSERT_TRUE(copy.OpInt(Fdisk::DiskOpWrite, 13, buffer.At(0), 2).IsSuccess());
  expected.Patch(data, 512, 13);
  EXPECT_EQ(expected.Cmp(), "");
}

// The last page of a device whose size is no whole number of pages is
// reached through the kernel's last-sector requests only.
TEST(LastSector, ThePartialLastPageGoesThroughTheLastSectorRequests) {
  LoopDevice loop((1 << 20) + 512, 512);
  ASSERT_EQ(loop.Failure(), "");
  DskSuppTest::CannedRequests requests;
  struct Record {
    std::uint32_t block;
    std::uint32_t padding;
    std::uint64_t length;
    void* buffer;
  };
  const Bytes last = Testing::ReadFile(loop.image, 1 << 20, 512);
  Bytes written;
  unsigned int asked = ~0u;
  requests.handlers[dsk_supp::kBlkGetLastSect] = [&](void* arg) {
    auto* r = static_cast<Record*>(arg);
    asked = r->block;
    if (r->length != 512) return -1;
    std::memcpy(r->buffer, last.data(), 512);
    return 0;
  };
  requests.handlers[dsk_supp::kBlkSetLastSect] = [&](void* arg) {
    auto* r = static_cast<Record*>(arg);
    asked = r->block;
    written.assign(static_cast<unsigned char*>(r->buffer), static_cast<unsigned char*>(r->buffer) + r->length);
    return 0;
  };
  UnixVolID v(loop.major, loop.minor);
  v.dev_path = loop.node;
  v.detect_parameters();
  ASSERT_EQ(v.size, 2049u);
  v.SetRWRoutine(Routine::PageAligned);
  IoBuffer buffer(512);
  ASSERT_TRUE(v.OpInt(Fdisk::DiskOpRead, 2048, buffer.At(1), 1).IsSuccess());
  EXPECT_EQ(asked, 0u);
  EXPECT_TRUE(Bytes(buffer.At(1), buffer.At(1) + 512) == last);

  Expected unchanged(loop, "unchanged");
  std::memset(buffer.At(1), 0x5A, 512);
  ASSERT_TRUE(v.OpInt(Fdisk::DiskOpWrite, 2048, buffer.At(1), 1).IsSuccess());
  EXPECT_EQ(written, Bytes(512, 0x5A));
  EXPECT_EQ(unchanged.Cmp(), "");  // the canned request wrote nothing itself
  // A refused request is a failed transfer, not a silent one.
  requests.Refuse(dsk_supp::kBlkGetLastSect);
  EXPECT_EQ(v.OpInt(Fdisk::DiskOpRead, 2048, buffer.At(1), 1).GetCode(), 0x590001u);
  // Whole pages before it are read as they are.
  ASSERT_TRUE(v.OpInt(Fdisk::DiskOpRead, 2040, buffer.At(1), 1).IsSuccess());
  EXPECT_TRUE(Bytes(buffer.At(1), buffer.At(1) + 512) == Testing::ReadFile(loop.image, 2040 * 512, 512));
}

std::set<std::string> OpenDescriptors() {
  std::set<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), &closedir);
  while (dirent* e = dir ? readdir(dir.get()) : nullptr) {
    char target[512] = {};
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 && std::string(target).find("/proc/") != 0 &&
        std::strncmp(e->d_name, ".", 1) != 0)
      names.insert(std::string(e->d_name) + " " + target);
  }
  return names;
}

TEST(DeviceObjects, DescriptorsAreTheSameAfterOpensAndRelease) {
  LoopDevice loop(kImageBytes, 512);
  ASSERT_EQ(loop.Failure(), "");
  const std::set<std::string> before = OpenDescriptors();
  {
    UnixVolID v(loop.major, loop.minor);
    v.dev_path = loop.node;
    UnixVolID copy = v;
    IoBuffer buffer(8 * 512);
    struct Step {
      const char* name;
      std::function<bool()> run;
    } steps[] = {
        {"detect", [&] { return v.detect_parameters(); }},
        {"read", [&] { return v.OpInt(Fdisk::DiskOpRead, 1, buffer.At(0), 2).IsSuccess(); }},
        {"bounce read", [&] { return copy.OpInt(Fdisk::DiskOpRead, 1, buffer.At(1), 2).IsSuccess(); }},
        {"write", [&] { return v.OpInt(Fdisk::DiskOpWrite, 9, buffer.At(0), 1).IsSuccess(); }},
        {"page write",
         [&] {
           copy.SetRWRoutine(UnixVolID::RWRoutine::PageAligned);
           return copy.OpInt(Fdisk::DiskOpWrite, 3, buffer.At(1), 2).IsSuccess();
         }},
        {"address", [&] {
           unsigned h = 0, b = 0, t = 0, l = 0;
           dsk_supp::HBTI_scsi(loop.node.c_str(), h, b, t, l);
           return true;
         }},
    };
    for (const Step& s : steps) {
      EXPECT_TRUE(s.run()) << s.name;
      // Both copies reach the one open descriptor.
      EXPECT_EQ(v.GetResources(), copy.GetResources());
    }
    EXPECT_NE(OpenDescriptors(), before);
    copy.ReleaseResources();
    EXPECT_EQ(OpenDescriptors(), before);
    // A release leaves the device usable: the next transfer opens it again.
    EXPECT_TRUE(v.OpInt(Fdisk::DiskOpRead, 0, buffer.At(0), 1).IsSuccess());
    v.ReleaseResources();
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(DeviceObjects, TheFirstOpenWaitsForALateNodeAndWantsAWholePage) {
  Testing::TempDir dir;
  const std::string late = dir.Join("late");
  std::thread maker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Whole at once, as a device node appears.
    Testing::RunShell("truncate -s 8192 " + Testing::Quote(late + ".new") + " && mv " +
                      Testing::Quote(late + ".new") + " " + Testing::Quote(late));
  });
  int error = -1;
  const int fd = dsk_supp::OpenAndCheck(late, O_RDONLY, &error);
  maker.join();
  EXPECT_GE(fd, 0);
  EXPECT_EQ(error, 0);
  if (fd >= 0) close(fd);

  // A node that cannot give its first page is no usable device, and is not
  // tried again (a second try comes only after a 200 ms wait for udev: any
  // time below that, however loaded the machine, holds no second try).
  const std::string small = dir.Join("small");
  Testing::RunShell("truncate -s 100 " + Testing::Quote(small));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(dsk_supp::OpenAndCheck(small, O_RDONLY, &error), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
  EXPECT_EQ(dsk_supp::OpenAndCheck(dir.Join("never"), O_RDONLY, &error), -1);
  EXPECT_EQ(error, ENOENT);
}

TEST(DeviceObjects, AMissingNodeGivesTheOpenErrorWithItsNumbers) {
  Testing::TempDir dir;
  UnixVolID v(7, 4093);
  v.dev_path = dir.Join("loop4093");
  v.sector_size = 512;
  IoBuffer buffer(512);
  const auto begin = std::chrono::steady_clock::now();
  Common::Error e = v.OpInt(Fdisk::DiskOpRead, 0, buffer.At(0), 1);
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(e.GetCode(), 0x590006u);
  EXPECT_EQ(e.GetNumber("token1"), 7u);
  EXPECT_EQ(e.GetNumber("token2"), 4093u);
  // The node may still be on its way: the open was retried for seconds.
  EXPECT_GE(waited, std::chrono::seconds(5));
  // An empty path or a directory is no device either.
  UnixVolID d(7, 4094);
  d.dev_path = dir.Path();
  d.sector_size = 512;
  EXPECT_EQ(d.OpInt(Fdisk::DiskOpRead, 0, buffer.At(0), 1).GetCode(), 0x590006u);
  dsk_supp::EraseUnixVolIDResources(7, 4093);
  dsk_supp::EraseUnixVolIDResources(7, 4094);
}

// A device keeps its numbers when its node moves (a new system root, a
// renamed node): the next open after a release goes to the node its
// identity now names, not to the first one, which may be gone; an open
// descriptor stays in use meanwhile.
TEST(DeviceObjects, ARecordFollowsItsDeviceToItsCurrentNode) {
  LoopDevice loop(kImageBytes, 512);
  ASSERT_EQ(loop.Failure(), "");
  Testing::TempDir dir;
  const std::string first = dir.Join("first");
  const std::string second = dir.Join("second");
  ASSERT_EQ(symlink(loop.node.c_str(), first.c_str()), 0);
  ASSERT_EQ(symlink(loop.node.c_str(), second.c_str()), 0);
  IoBuffer buffer(512);
  // A record an earlier device of these numbers left behind.
  dsk_supp::EraseUnixVolIDResources(loop.major, loop.minor);
  {
    UnixVolID old(loop.major, loop.minor);
    old.dev_path = first;
    old.sector_size = 512;
    ASSERT_TRUE(old.OpInt(Fdisk::DiskOpRead, 0, buffer.At(0), 1).IsSuccess());
  }
  UnixVolID moved(loop.major, loop.minor);
  moved.dev_path = second;
  moved.sector_size = 512;
  // Still open: the descriptor of the first node serves.
  EXPECT_EQ(moved.GetResources()->MainHolder().GetPath(), first);
  moved.ReleaseResources();
  ASSERT_EQ(unlink(first.c_str()), 0);
  const Common::Error read = moved.OpInt(Fdisk::DiskOpRead, 0, buffer.At(0), 1);
  EXPECT_TRUE(read.IsSuccess()) << std::hex << read.GetCode();
  EXPECT_EQ(moved.GetResources()->MainHolder().GetPath(), second);
  moved.ReleaseResources();
  dsk_supp::EraseUnixVolIDResources(loop.major, loop.minor);
}

TEST(DeviceObjects, AlignedTransfersWithoutADeviceAnswerAtOnce) {
  Testing::TempDir dir;
  UnixVolID v(7, 4095);
  v.dev_path = dir.Join("gone");
  v.sector_size = 512;
  IoBuffer buffer(1024);
  EXPECT_EQ(v.AlignedRW(Fdisk::DiskOpRead, 0, buffer.At(1), 2).GetCode(), 0x590001u);
  EXPECT_EQ(v.PageAlignedRW(Fdisk::DiskOpWrite, 0, buffer.At(1), 2).GetCode(), 0x590001u);
  dsk_supp::EraseUnixVolIDResources(7, 4095);
}

TEST(DeviceObjects, PartitionTableReReadTriesThreeTimes) {
  LoopDevice loop(kImageBytes, 512);
  ASSERT_EQ(loop.Failure(), "");
  DskSuppTest::CannedRequests requests;
  UnixVolID disk(loop.major, loop.minor);
  disk.dev_path = loop.node;
  disk.sector_size = 512;
  disk.media_level = 0;
  int calls = 0;
  requests.handlers[dsk_supp::kBlkRrPart] = [&](void*) {
    ++calls;
    return calls == 2 ? 0 : -1;
  };
  EXPECT_TRUE(disk.PartTableReRead().IsSuccess());
  EXPECT_EQ(calls, 2);
  requests.Refuse(dsk_supp::kBlkRrPart);
  EXPECT_EQ(disk.PartTableReRead().GetCode(), 0x590009u);
  // A partition has no table of its own to re-read.
  UnixVolID part = disk;
  part.media_level = 1;
  calls = 0;
  requests.handlers[dsk_supp::kBlkRrPart] = [&](void*) { return ++calls, 0; };
  EXPECT_TRUE(part.PartTableReRead().IsSuccess());
  EXPECT_EQ(calls, 0);
}

}  // namespace sector_io_test
