// The kept partition driven as the property writes drive it, over image
// files: set-up, the effective alignment and where a new partition lands
// (checked with sfdisk after a commit), the size limits, the disk scan, and
// the execution in commit mode (format, restore from an archive, lock and
// cancel failures).

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "da_api/context.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_helpers.h"
#include "da_api/da_interface.h"
#include "da_api/emulated_computer.h"
#include "da_api/mover.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/part_holder.h"
#include "fdisk/stddisk.h"
#include "common/env.h"
#include "common/text.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fsnone/nofs_processor.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "testing/classic_vol_handler.h"
#include "testing/host_driver.h"
#include "testing/recording_mover.h"

namespace context_placement_test {

using Testing::Capture;
using Testing::HostDriver;
using Testing::RunShell;
using Testing::ToolPartition;

holder* PartAt(stddisk* disk, unsigned long long start) {
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsPartition() && h->GetStart() == start) return h;
  return nullptr;
}

std::vector<holder*> Partitions(stddisk* disk) {
  std::vector<holder*> out;
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsPartition()) out.push_back(h);
  return out;
}

struct ErrorReport {
  unsigned int id;
  unsigned int property;
  unsigned int code;
};
std::vector<ErrorReport> g_errors;
void RecordError(unsigned int, unsigned int id, da_property property, const Common::Error& error, bool) {
  g_errors.push_back({id, property, error.GetCode()});
}
std::vector<unsigned int> g_commits;
void RecordCommit(da_property property) { g_commits.push_back(property); }

class KeptPartition : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
    // The local machine's own disks stay out of every scan.
    ASSERT_TRUE(Common::SetEnvVariable(Common::Utf8ToWString("KESTROM_PROC_PARTITIONS_LOCATION").c_str(),
                                       Common::Utf8ToWString("/dev/null").c_str()));
    EnableNONE();
    EnableFAT16();
    EnableNTFS();
    g_errors.clear();
    g_commits.clear();
    m_error = DaGetErrorCallBack();
    m_commit = DaGetCommitCallBack();
    DaSetErrorCallBack(&RecordError);
    DaSetCommitCallBack(&RecordCommit);
    Reset();
  }
  void TearDown() override {
    DaSetErrorCallBack(m_error);
    DaSetCommitCallBack(m_commit);
    *DaGetCancelFlag() = false;
    Reset();
  }
  static void Reset() {
    context& c = GetContext();
    c.Startup(false, context::progress_none, false);
    c.tmp = false;
    c.error = 0;
    c.resizer_error = Common::Error();
    c.startup_flags = 0;
  }
  // An empty MBR disk of `size` (truncate's units).
  std::string EmptyMbr(const std::string& name, const std::string& size) {
    const std::string path = m_host.Dir().Join(name);
    EXPECT_EQ(RunShell("truncate -s " + size + " '" + path + "' && echo 'label: dos' | sfdisk -q '" + path +
                       "' >/dev/null 2>&1"),
              0);
    return path;
  }
  stddisk* Open(const std::vector<std::string>& images) {
    emulated_computer* computer = m_host.OpenEmulated(images);
    EXPECT_NE(computer, nullptr);
    if (!computer) return nullptr;
    m_computer = computer;
    GetContext().AddDisks(false, 0);
    return computer->GetDisks().GetFirst();
  }

  HostDriver m_host;
  da_computer* m_computer = nullptr;
  DaErrorCallBack m_error = nullptr;
  DaCommitCallBack m_commit = nullptr;
};

// ---- alignment ----

struct AlignCase {
  const char* name;
  const char* size;          // truncate's size
  const char* script;        // sfdisk script after "label: dos", "" for none
  unsigned int mode;         // written align_mode (0 with a custom value)
  unsigned long long custom; // written align_custom
  unsigned int effective;    // the effective mode
  unsigned long long start;  // where the new partition lands
};

class Alignment : public KeptPartition, public ::testing::WithParamInterface<AlignCase> {};

TEST_P(Alignment, TheEffectiveModePlacesTheNewPartition) {
  const AlignCase& a = GetParam();
  const std::string image = m_host.Dir().Join("disk.img");
  std::string script = std::string("label: dos\\n") + a.script;
  ASSERT_EQ(RunShell("truncate -s " + std::string(a.size) + " '" + image + "' && printf '" + script +
                     "' | sfdisk -q '" + image + "' >/dev/null 2>&1"),
            0);
  const std::vector<ToolPartition> before = HostDriver::SfdiskPartitions(image);
  stddisk* disk = Open({image});
  ASSERT_NE(disk, nullptr);
  context& c = GetContext();
  auto writes = [&]() {
    c.SetCurDisk(disk);
    EXPECT_EQ(HostDriver::Operation(prop_create), prop_create);
    EXPECT_EQ(c.error, 0u);
    c.error = 0;
    if (a.custom) {
      EXPECT_TRUE(HostDriver::SetAlignCustom(a.custom)) << c.error;
    } else {
      EXPECT_TRUE(HostDriver::SetAlignMode(a.mode)) << c.error;
    }
    EXPECT_EQ(c.effective_align_mode, a.effective);
    EXPECT_EQ(c.effective_align_custom, a.custom);
    EXPECT_EQ(c.area_begin, a.start);
    c.error = 0;
  };
  writes();
  // Nothing reaches the disk before the commit.
  EXPECT_EQ(HostDriver::SfdiskPartitions(image).size(), before.size());
  ASSERT_EQ(HostDriver::Commit(writes), 0u);
  const std::vector<ToolPartition> after = HostDriver::SfdiskPartitions(image);
  ASSERT_EQ(after.size(), before.size() + 1) << Capture("sfdisk -d '" + image + "'");
  bool found = false;
  for (const ToolPartition& p : after) found = found || p.start == a.start;
  EXPECT_TRUE(found) << Capture("sfdisk -d '" + image + "'");
  // The commit callback heard the format of the new partition.
  EXPECT_FALSE(g_commits.empty());
}

const AlignCase kAlignCases[] = {
    {"Auto8GiB", "8G", "", 86, 0, 3, 2048},
    {"Auto2GiB", "2G", "", 86, 0, 3, 128},
    {"Mode84OnlyCylinderAligned", "64M", "start=63, size=16002, type=83\\n", 84, 0, 1, 16065},
    {"Mode84WithOneGridAligned", "64M",
     "start=63, size=16002, type=83\\nstart=16384, size=16384, type=83\\n", 84, 0, 3, 32768},
    {"Custom", "64M", "", 0, 3000, 0, 3000},
};

INSTANTIATE_TEST_SUITE_P(Cases, Alignment, ::testing::ValuesIn(kAlignCases),
                         [](const ::testing::TestParamInfo<AlignCase>& p) { return p.param.name; });

TEST_F(KeptPartition, ARawSchemeTurnsAlignmentOffWhateverTheMode) {
  const std::string image = m_host.MakeBlankImage("raw.img", 16);
  stddisk* disk = Open({image});
  ASSERT_NE(disk, nullptr);
  context& c = GetContext();
  c.SetCurDisk(disk);
  // The disk is given the raw scheme in the model.
  (void)c.ClearDisk(0, false, kPSTypeRaw);
  ASSERT_EQ(c.error, 0u);
  ASSERT_EQ(disk->GetPSType(kPSCurrent), kPSTypeRaw);
  (void)c.Init(prop_create);
  ASSERT_EQ(c.error, 0u);
  for (unsigned int mode : {0u, 1u, 3u, 80u, 84u, 86u, 87u}) {
    c.align_mode = mode;
    c.align_custom = 0;
    c.FillEffectiveAlignMode();
    EXPECT_EQ(c.effective_align_mode, 4u) << mode;
    EXPECT_EQ(c.effective_align_custom, 0u) << mode;
  }
  // A custom unit stays even there, with the mode written beside it.
  c.align_mode = 1;
  c.align_custom = 77;
  c.FillEffectiveAlignMode();
  EXPECT_EQ(c.effective_align_custom, 77u);
  EXPECT_EQ(c.effective_align_mode, 1u);
}

TEST(AlignModes, FixingAndTheSignatureModes) {
  for (unsigned int m : {0u, 1u, 2u, 3u}) EXPECT_EQ(StrictlyFixAlignMode(m), m);
  for (unsigned int m : {4u, 5u, 79u, 80u, 88u, 1000u}) EXPECT_EQ(StrictlyFixAlignMode(m), 80u);
  EXPECT_EQ(MapDAPropertyToSignatureMode(prop_copy_disk_dangerous), 2u);
  EXPECT_EQ(MapDAPropertyToSignatureMode(prop_copy_disk_lite), 3u);
  EXPECT_EQ(MapDAPropertyToSignatureMode(prop_copy_disk_new_sign), 1u);
  for (da_property p : {prop_copy, prop_copy_disk, prop_create, prop_context})
    EXPECT_EQ(MapDAPropertyToSignatureMode(p), 0u) << p;
  EXPECT_EQ(GetHolderAlignMode(nullptr), 80u);
  EXPECT_FALSE(IsReadWrite(nullptr));
}

// ---- set-up ----

TEST_F(KeptPartition, TheOperationKindsAndTheSavedPlacementOfATarget) {
  const std::string image = m_host.MakeSfdiskImage(
      "setup.img", 64, "label: dos\\nstart=2048, size=8192, type=da\\nstart=10240, size=8192, type=da\\n");
  stddisk* disk = Open({image});
  ASSERT_NE(disk, nullptr);
  context& c = GetContext();
  holder* a = PartAt(disk, 2048);
  holder* b = PartAt(disk, 10240);
  ASSERT_TRUE(a && b && GetVirtFs(a) && GetVirtFs(b));

  // A new partition needs no target: FAT16, no size, a fresh view.
  c.SetCurPart(nullptr);
  c.SetCurDisk(disk);
  EXPECT_EQ(c.Init(prop_create), static_cast<unsigned int>(prop_create));
  EXPECT_EQ(c.error, 0u);
  EXPECT_EQ(c.format_params.FS, FsType::kFat16);
  EXPECT_EQ(c.size, 0u);
  ASSERT_TRUE(c.IsKept());
  EXPECT_EQ(c.kept_virt_fs->GetRealFs(), nullptr);
  EXPECT_TRUE(c.IsFormat());

  // A copy of a partition whose view holds no record is a copy_create.
  real_fs* record = GetVirtFs(a)->GetRealFs();
  GetVirtFs(a)->SetRealFs(nullptr);
  c.SetCurPart(a);
  c.SetCurDisk(disk);
  EXPECT_EQ(c.Init(prop_copy), static_cast<unsigned int>(prop_copy_create));
  EXPECT_EQ(c.copy_source, a);
  GetVirtFs(a)->SetRealFs(record);

  // A format of a pending copy makes it a create.
  c.SetCurPart(b);
  c.SetCurDisk(disk);
  EXPECT_EQ(c.Init(prop_copy), static_cast<unsigned int>(prop_copy));
  EXPECT_NE(c.kept_virt_fs->GetRealFs(), nullptr);
  c.Format();
  EXPECT_EQ(c.context_op, static_cast<unsigned int>(prop_create));
  EXPECT_EQ(c.kept_virt_fs->GetRealFs(), nullptr);

  // Two settings of the same partition set it up once.
  c.SetCurPart(b);
  EXPECT_EQ(c.Init(prop_context), static_cast<unsigned int>(prop_context));
  EXPECT_EQ(c.kept_holder, b);
  c.kept_params_dirty = true;
  EXPECT_EQ(c.Init(prop_context), static_cast<unsigned int>(prop_context));
  EXPECT_TRUE(c.kept_params_dirty);

  // A target's place replaces the placement; no target puts it back exactly.
  c.SetCurPart(nullptr);
  c.SetCurDisk(disk);
  (void)c.Init(prop_create);
  c.begin = 123;
  c.size = 4567;
  c.align_mode = 84;
  c.align_custom = 0;
  c.letter = 'K';
  const unsigned char primary = c.primary;
  EXPECT_EQ(c.SetTarget(PartAt(disk, 2048)), c.effective_align_mode);
  EXPECT_EQ(c.error, 0u);
  EXPECT_EQ(c.begin, 2048u);
  EXPECT_EQ(c.size, 8192u);
  EXPECT_EQ(c.align_mode, 87u);
  // The target's space is freed for the result at once.
  EXPECT_EQ(PartAt(disk, 2048), nullptr);
  (void)c.SetTarget(nullptr);
  EXPECT_EQ(c.begin, 123u);
  EXPECT_EQ(c.size, 4567u);
  EXPECT_EQ(c.align_mode, 84u);
  EXPECT_EQ(c.letter, 'K');
  EXPECT_EQ(c.primary, primary);
  EXPECT_EQ(c.target_disk, disk->GetDiskId());
  EXPECT_EQ(c.default_target_align_mode, 80u);
  c.Flush();
}

// ---- size limits and undelete ----

TEST_F(KeptPartition, TheLimitsOfARawPartitionAreOneUnitAndTheAreaFromTheAlignedBegin) {
  const std::string image = EmptyMbr("limits.img", "64M");
  stddisk* disk = Open({image});
  ASSERT_NE(disk, nullptr);
  context& c = GetContext();
  c.SetCurDisk(disk);
  (void)HostDriver::Operation(prop_create);
  ASSERT_EQ(c.error, 0u);
  ASSERT_TRUE(HostDriver::Set([](context& k) { k.format_params.FS = FsType::kNone; })) << c.error;
  // 64 MiB lies below 4 GiB: the grid is 64 KiB, 128 sectors.
  ASSERT_EQ(c.effective_align_mode, 3u);
  ASSERT_TRUE(c.free_valid);
  ASSERT_TRUE(c.min_max_valid);
  const unsigned long long areaEnd = c.free_begin + c.free_size - 1;
  EXPECT_EQ((areaEnd + 1) % 128, 0u);
  EXPECT_EQ(c.area_begin, 128u);
  // The smallest raw file system is one sector, rounded up to one unit; the
  // largest fills the area from the aligned begin.
  EXPECT_EQ(c.minimum, 128u);
  EXPECT_EQ(c.maximum, areaEnd + 1 - 128);
  EXPECT_EQ(c.area_size, areaEnd + 1 - 128);
  // Asked again at the placed begin, the limits are the same.
  unsigned long long min = 0;
  unsigned long long max = 0;
  unsigned long long raw = 0;
  c.GetMinMax(min, &max, &raw);
  EXPECT_EQ(min, 128u);
  EXPECT_EQ(max, areaEnd + 1 - 128);
  EXPECT_EQ(raw, max);
}

TEST_F(KeptPartition, UndeleteWithAFullBeginBelowTheAreaGivesError2) {
  const std::string image =
      m_host.MakeSfdiskImage("undelete.img", 64, "label: dos\\nstart=2048, size=8192, type=83\\n");
  stddisk* disk = Open({image});
  ASSERT_NE(disk, nullptr);
  context& c = GetContext();
  c.SetCurDisk(disk);
  (void)HostDriver::Operation(prop_create);
  ASSERT_EQ(c.error, 0u);
  // The range reaches the free area behind the partition but starts before it.
  EXPECT_FALSE(HostDriver::Set([](context& k) {
    k.undelete = 1;
    k.begin = 10000;
    k.size = 10000;
  }));
  EXPECT_EQ(c.error, ContextError::kNoArea);
  EXPECT_EQ(c.free_begin, 10240u);
}

// ---- execution ----

TEST_F(KeptPartition, ANewRawPartitionIsFormattedWithAZeroedHeadAndTail) {
  const std::string image = m_host.Dir().Join("format.img");
  ASSERT_EQ(RunShell("tr '\\000' '\\377' < /dev/zero | head -c 33554432 > '" + image +
                     "' && echo 'label: dos' | sfdisk -q '" + image + "' >/dev/null 2>&1"),
            0);
  stddisk* disk = Open({image});
  ASSERT_NE(disk, nullptr);
  context& c = GetContext();
  unsigned long long begin = 0;
  unsigned long long sectors = 0;
  auto writes = [&]() {
    c.SetCurDisk(disk);
    (void)HostDriver::Operation(prop_create);
    EXPECT_TRUE(HostDriver::Set([](context& k) {
      k.format_params.FS = FsType::kNone;
      k.mbr_type = 0xda;
    })) << c.error;
    begin = c.area_begin;
    sectors = c.area_size;
  };
  writes();
  ASSERT_EQ(HostDriver::Commit(writes), 0u) << std::hex << GetContext().resizer_error.GetCode();
  const std::vector<ToolPartition> parts = HostDriver::SfdiskPartitions(image);
  ASSERT_EQ(parts.size(), 1u) << Capture("sfdisk -d '" + image + "'");
  EXPECT_EQ(parts[0].start, begin);
  EXPECT_EQ(parts[0].size, sectors);
  EXPECT_EQ(parts[0].type, "da");
  // The raw format clears the first MiB (and a sector more) and the last
  // 128 KiB of the partition; what lies between keeps its bytes.
  const unsigned long long head = 0x100FFF / 512 + 1;
  const unsigned long long tail = 0x1FFFF / 512 + 1;
  auto zero = [&](unsigned long long first, unsigned long long count) {
    return RunShell("dd if='" + image + "' bs=512 skip=" + std::to_string(first) + " count=" + std::to_string(count) +
                    " status=none | cmp -s -n " + std::to_string(count * 512) + " - /dev/zero") == 0;
  };
  EXPECT_TRUE(zero(begin, head));
  EXPECT_TRUE(zero(begin + sectors - tail, tail));
  EXPECT_FALSE(zero(begin + head, 1));
  EXPECT_FALSE(zero(begin + sectors, 1) && begin + sectors < disk->GetMaxAbsSector());
}

TEST_F(KeptPartition, LocksNotHeldForRealStopTheCommitWithError28AndLeaveTheImage) {
  const std::string image =
      m_host.MakeSfdiskImage("lock.img", 32, "label: dos\\nstart=2048, size=8192, type=da\\n");
  const std::string before = Capture("md5sum < '" + image + "'");
  stddisk* disk = Open({image});
  ASSERT_NE(disk, nullptr);
  context& c = GetContext();
  auto writes = [&]() {
    holder* h = PartAt(disk, 2048);
    ASSERT_NE(h, nullptr);
    if (c.InCommit()) {
      // A volume whose full lock the system refuses.
      auto* volume = new Testing::ScriptedVolHandler(0, 1);
      volume->ScriptFailure("VolLockFull", 0x12345);
      h->SetVolHandler(volume);
    }
    c.SetCurPart(h);
    EXPECT_TRUE(HostDriver::Set([](context& k) {
      k.Format();
      k.format_params.FS = FsType::kNone;
    })) << c.error;
  };
  writes();
  EXPECT_EQ(HostDriver::Commit(writes), ContextError::kNotRealLock);
  EXPECT_TRUE(g_errors.empty());
  EXPECT_EQ(Capture("md5sum < '" + image + "'"), before);
}

// A disk copy whose target still has a partition that cannot be locked
// for real stops with the clearing's error: the copy used to go on and
// write the source's sectors under the live partition.
TEST_F(KeptPartition, ACopyOntoADiskWhosePartitionCannotBeClearedStopsAndLeavesTheTarget) {
  const std::string source =
      m_host.MakeSfdiskImage("copy-source.img", 32, "label: dos\\nstart=2048, size=8192, type=83\\n");
  const std::string target =
      m_host.MakeSfdiskImage("copy-target.img", 32, "label: dos\\nstart=4096, size=8192, type=da\\n");
  const std::string before = Capture("md5sum < '" + target + "'");
  ASSERT_NE(Open({source, target}), nullptr);
  context& c = GetContext();
  auto writes = [&]() {
    stddisk* from = m_computer->GetDisks().GetFirst();
    ASSERT_NE(from, nullptr);
    stddisk* to = from->GetNext();
    ASSERT_NE(to, nullptr);
    holder* h = PartAt(to, 4096);
    ASSERT_NE(h, nullptr);
    if (c.InCommit()) {
      // A volume whose full lock the system refuses.
      auto* volume = new Testing::ScriptedVolHandler(0, 1);
      volume->ScriptFailure("VolLockFull", 0x12345);
      h->SetVolHandler(volume);
    }
    c.SetCurDisk(to);
    c.CopyDisk(from, prop_copy_disk);
  };
  writes();
  EXPECT_EQ(c.error, 0u);
  EXPECT_EQ(HostDriver::Commit(writes), ContextError::kNotRealLock);
  EXPECT_EQ(Capture("md5sum < '" + target + "'"), before);
}

// A mounted volume, locked fast, that reads the partition through its disk
// and whose online extend the system refuses (the base handler's answer).
class MountedVolume : public Testing::ScriptedVolHandler {
 public:
  MountedVolume(stddisk* disk, unsigned long long first, unsigned long long count)
      : ScriptedVolHandler(4, 1), m_disk(disk), m_first(first) {
    m_sectorSize = disk->GetSectorSize();
    m_maxAbsSector = count - 1;
    m_maxLocus = disk->GetMaxLocus();
  }
  Common::Error OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    return m_disk->IoOp(op, m_first + sector, buffer, count);
  }

 private:
  stddisk* m_disk;
  unsigned long long m_first;
};

TEST_F(KeptPartition, AFailedOnlineExtendIsTheOperationsFailureAndNothingIsTakenOver) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs"}), "");
  const std::string image =
      m_host.MakeSfdiskImage("grow.img", 64, "label: dos\\nstart=2048, size=16384, type=7\\n");
  const std::string volume = m_host.Dir().Join("ntfs.raw");
  ASSERT_EQ(RunShell("truncate -s 8M '" + volume + "' && mkntfs -Q -F -q -p 2048 -H 255 -S 63 '" + volume +
                     "' >/dev/null 2>&1 && dd if='" + volume + "' of='" + image +
                     "' bs=512 seek=2048 conv=notrunc status=none"),
            0);
  stddisk* disk = Open({image});
  ASSERT_NE(disk, nullptr);
  // The computer grows mounted NTFS volumes online.
  m_computer->SetStartupFlags(m_computer->GetStartupFlags() | 0x400);
  holder* h = PartAt(disk, 2048);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(GetVirtFs(h), nullptr);
  ASSERT_EQ(GetVirtFs(h)->FSType, FsType::kNtfs);
  h->SetVolHandler(new MountedVolume(disk, 2048, 16384));
  const std::string before = Capture("md5sum < '" + image + "'");

  // The commit of a grow at the end: the partition is set up and placed
  // where it stays, twice its size (the file systems' own resize is not
  // built, so placement is given, not asked of the resizer).
  context& c = GetContext();
  c.Startup(true, context::progress_none, false);
  c.SetCurPart(h);
  (void)c.Init(prop_context);
  ASSERT_EQ(c.error, 0u);
  EXPECT_TRUE(c.in_place_resize);
  c.kept_params_dirty = true;
  c.area_begin = 2048;
  c.area_size = 32768;
  c.table_offset = 0;
  c.Flush();
  EXPECT_EQ(c.error, ContextError::kFailed);
  EXPECT_TRUE(c.in_place_resize);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0].id, h->GetId());
  EXPECT_EQ(g_errors[0].property, static_cast<unsigned int>(prop_context));
  EXPECT_NE(g_errors[0].code, 0u);
  EXPECT_EQ(c.resizer_error.GetCode(), g_errors[0].code);
  EXPECT_EQ(g_commits, std::vector<unsigned int>{prop_context});
  c.Startup(false, context::progress_none, false);
  // Nothing was taken over: the partition keeps its size and its record.
  EXPECT_EQ(h->GetSize(), 16384u);
  ASSERT_NE(GetVirtFs(h), nullptr);
  ASSERT_NE(GetVirtFs(h)->GetRealFs(), nullptr);
  EXPECT_EQ(GetVirtFs(h)->GetRealFs()->Size, 16384u);
  CommitDisks();
  EXPECT_EQ(Capture("md5sum < '" + image + "'"), before);
}

// A partition of random bytes backed up into an archive and opened again as
// an archive computer, and a blank target disk.
class CopyFromArchive : public KeptPartition {
 protected:
  void Make(unsigned int partitionMiB) {
    const unsigned long long sectors = static_cast<unsigned long long>(partitionMiB) * 2048;
    m_source = m_host.MakeSfdiskImage("source.img", partitionMiB + 4,
                                      "label: dos\\nstart=2048, size=" + std::to_string(sectors) + ", type=da\\n");
    ASSERT_EQ(RunShell("dd if=/dev/urandom of='" + m_source + "' bs=512 seek=2048 count=" + std::to_string(sectors) +
                       " conv=notrunc status=none"),
              0);
    emulated_computer* source = m_host.OpenEmulated({m_source});
    ASSERT_NE(source, nullptr);
    const std::string bytes = m_host.BackupComputer(source);
    ASSERT_FALSE(bytes.empty());
    m_archive = m_host.OpenArchive(bytes);
    ASSERT_NE(m_archive, nullptr);
    m_target = EmptyMbr("target.img", std::to_string(partitionMiB + 8) + "M");
    emulated_computer* target = m_host.OpenEmulated({m_target});
    ASSERT_NE(target, nullptr);
    m_disk = target->GetDisks().GetFirst();
    m_sectors = sectors;
    GetContext().AddDisks(false, 0);
  }
  // The queued copy of the stored partition onto the target disk.
  void Copy() {
    context& c = GetContext();
    holder* stored = PartAt(m_archive->GetDisks().GetFirst(), 2048);
    ASSERT_NE(stored, nullptr);
    c.SetCurPart(stored);
    c.SetCurDisk(m_disk);
    EXPECT_EQ(HostDriver::Operation(prop_copy), prop_copy);
    EXPECT_EQ(c.error, 0u);
    m_placed = c.area_begin;
    m_placedSize = c.area_size;
  }

  std::string m_source;
  std::string m_target;
  archive_computer* m_archive = nullptr;
  stddisk* m_disk = nullptr;
  unsigned long long m_sectors = 0;
  unsigned long long m_placed = 0;
  unsigned long long m_placedSize = 0;
};

TEST_F(CopyFromArchive, TheRestoredPartitionLandsWherePlacementPutItWithTheSourceSectors) {
  Make(8);
  Copy();
  ASSERT_EQ(m_placedSize, m_sectors);
  ASSERT_EQ(HostDriver::Commit([this]() { Copy(); }), 0u) << std::hex << GetContext().resizer_error.GetCode();
  const std::vector<ToolPartition> parts = HostDriver::SfdiskPartitions(m_target);
  ASSERT_EQ(parts.size(), 1u) << Capture("sfdisk -d '" + m_target + "'");
  EXPECT_EQ(parts[0].start, m_placed);
  EXPECT_EQ(parts[0].size, m_placedSize);
  const std::string a = m_host.Dir().Join("a.raw");
  const std::string b = m_host.Dir().Join("b.raw");
  ASSERT_EQ(RunShell("dd if='" + m_source + "' of='" + a + "' bs=512 skip=2048 count=" + std::to_string(m_sectors) +
                     " status=none && dd if='" + m_target + "' of='" + b + "' bs=512 skip=" + std::to_string(m_placed) +
                     " count=" + std::to_string(m_sectors) + " status=none"),
            0);
  EXPECT_EQ(RunShell("cmp -s '" + a + "' '" + b + "'"), 0);
  EXPECT_TRUE(g_errors.empty());
  // The new partition remembers the stored one it came from.
  holder* made = PartAt(m_disk, m_placed);
  ASSERT_NE(made, nullptr);
}

// A FAT16 restored onto a disk larger than its most clusters reach, with its
// size kept to the sector (as a library caller asks for a size off the
// alignment): its most is taken, and no size past it, not even one within
// the last cluster's reach, is placed. Its clusters are 32 KiB from the
// start, so that the stored layout too has clusters of 64 sectors.
TEST_F(KeptPartition, AFat16KeptToTheSectorTakesItsMostAndNoSectorMore) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.fat"}), "");
  const std::string source = m_host.MakeSfdiskImage("fat.img", 204, "label: dos\\nstart=2048, size=409600, type=6\\n");
  const std::string fs = m_host.Dir().Join("fs.img");
  ASSERT_EQ(RunShell("mkfs.fat -F 16 -s 64 -C '" + fs + "' 204800 >/dev/null && dd if='" + fs + "' of='" + source +
                     "' bs=1M seek=1 conv=notrunc,sparse status=none"),
            0);
  emulated_computer* computer = m_host.OpenEmulated({source});
  ASSERT_NE(computer, nullptr);
  const std::string bytes = m_host.BackupComputer(computer);
  ASSERT_FALSE(bytes.empty());
  archive_computer* archive = m_host.OpenArchive(bytes);
  ASSERT_NE(archive, nullptr);
  stddisk* target = Open({EmptyMbr("target.img", "3G")});
  ASSERT_NE(target, nullptr);
  context& c = GetContext();
  // Each size asked of a copy of its own, dropped again after: the error,
  // the area placed and the most reported.
  struct Placed {
    unsigned int error;
    unsigned long long area;
    unsigned long long most;
  };
  const auto place = [&](unsigned long long sectors) {
    holder* stored = PartAt(archive->GetDisks().GetFirst(), 2048);
    EXPECT_NE(stored, nullptr);
    c.SetCurPart(stored);
    c.SetCurDisk(target);
    EXPECT_EQ(HostDriver::Operation(prop_copy), prop_copy);
    EXPECT_EQ(c.error, 0u);
    (void)DaSetProperty(prop_align_custom, 1);
    EXPECT_EQ(c.error, 0u);
    (void)DaSetProperty(prop_size, sectors);
    const Placed got{c.error, c.area_size, DaGetProperty(prop_maximum)};
    DaUndo(false, false, 0);
    (void)DaSetProperty(prop_discard_redo, 0);
    Reset();
    return got;
  };
  // A size of its own lets the processor place it, and so tell its most.
  const Placed stored = place(409600);
  ASSERT_EQ(stored.error, 0u);
  const unsigned long long most = stored.most;
  // Held by its clusters (65524 of 32 KiB at most) well short of the 3 GiB.
  ASSERT_GT(most, 4000000u);
  ASSERT_LT(most, 4300000u);
  const Placed atMost = place(most);
  EXPECT_EQ(atMost.error, 0u);
  EXPECT_EQ(atMost.area, most);
  for (const unsigned long long past : {1ull, 2ull, 63ull, 64ull})
    EXPECT_EQ(place(most + past).error, ContextError::kResize) << past;
}

// A copy starts out on its source's disk: a size and a type written before
// `disk` names the target wait for it, instead of failing on the archive
// disk where nothing can be placed (the host's road for the volumes of an
// easy-volume disk writes them in that order).
TEST_F(CopyFromArchive, ASizeAndTypeWrittenBeforeTheTargetDiskWaitForIt) {
  Make(8);
  context& c = GetContext();
  stddisk* archiveDisk = m_archive->GetDisks().GetFirst();
  holder* stored = PartAt(archiveDisk, 2048);
  ASSERT_NE(stored, nullptr);
  c.SetCurPart(stored);
  c.SetCurDisk(archiveDisk);
  c.Init(prop_copy);
  ASSERT_EQ(c.error, 0u);
  (void)DaSetProperty(prop_fs, 0);
  EXPECT_EQ(c.error, 0u);
  (void)DaSetProperty(prop_size, 0);
  EXPECT_EQ(c.error, 0u);
  (void)DaSetProperty(prop_disk, m_disk->GetDiskId());
  EXPECT_EQ(c.error, 0u);
  EXPECT_EQ(c.area_size, m_sectors) << "placed on the target as a copy with no size";
}

std::atomic<bool> g_cancelled{false};
void CancelFromAnotherThread(unsigned int, unsigned int, unsigned long long, unsigned long long) {
  if (g_cancelled.exchange(true)) return;
  std::thread other([]() { *DaGetCancelFlag() = true; });
  other.join();
}

TEST_F(CopyFromArchive, ACopyCancelledFromAnotherThreadEndsWithError8AndTheCancelKept) {
  Make(16);
  Copy();
  g_cancelled = false;
  const DaResizerCallBack saved = DaGetResizerCallBack();
  DaSetResizerCallBack(&CancelFromAnotherThread);
  const unsigned int error = HostDriver::Commit([this]() { Copy(); });
  DaSetResizerCallBack(saved);
  EXPECT_TRUE(g_cancelled);
  EXPECT_EQ(error, ContextError::kFailed);
  // The cancel stays visible beside the failure: the flag is still set and
  // the last resizer result is the cancel, which no error callback reports.
  EXPECT_TRUE(*DaGetCancelFlag());
  EXPECT_EQ(GetContext().resizer_error.GetCode(), kDaCancelledCode);
  EXPECT_TRUE(g_errors.empty());
  // No partition was entered for the unfinished copy.
  EXPECT_TRUE(HostDriver::SfdiskPartitions(m_target).empty()) << Capture("sfdisk -d '" + m_target + "'");
}

// A partition the partition engine made for the result, as on a dynamic
// disk; it records its direct removal.
class EngineHolder : public BasePartitionHolder {
 public:
  EngineHolder(stddisk* disk, unsigned long long start, unsigned long long count)
      : holder(disk, start, count, 0, nullptr), BasePartitionHolder(0x7777) {}
  bool IsVer2c() const override { return true; }
  Common::Error DirectPartitionRemove() override {
    ++removed;
    return Common::Error();
  }
  unsigned int removed = 0;
};

TEST_F(CopyFromArchive, ACancelledCopyOntoAnEnginePartitionRemovesItWithoutAnErrorReport) {
  Make(8);
  context& c = GetContext();
  c.Startup(true, context::progress_none, false);
  holder* stored = PartAt(m_archive->GetDisks().GetFirst(), 2048);
  ASSERT_NE(stored, nullptr);
  c.SetCurPart(stored);
  c.SetCurDisk(m_disk);
  ASSERT_EQ(HostDriver::Operation(prop_copy), prop_copy);
  ASSERT_EQ(c.error, 0u);
  EngineHolder made(m_disk, c.area_begin, c.area_size);
  c.kept_holder = &made;
  *DaGetCancelFlag() = true;
  c.Flush();
  EXPECT_EQ(c.error, ContextError::kFailed);
  EXPECT_EQ(c.resizer_error.GetCode(), kDaCancelledCode);
  EXPECT_EQ(made.removed, 1u);
  EXPECT_EQ(c.kept_holder, nullptr);
  EXPECT_TRUE(*DaGetCancelFlag());
  EXPECT_TRUE(g_errors.empty());
  c.Startup(false, context::progress_none, false);
}

// ---- the merge mover ----

TEST_F(KeptPartition, MergeInitWithoutAMoverFactoryGivesError31) {
  const std::string image = m_host.MakeSfdiskImage(
      "merge.img", 32, "label: dos\\nstart=2048, size=8192, type=da\\nstart=10240, size=8192, type=da\\n");
  stddisk* disk = Open({image});
  ASSERT_NE(disk, nullptr);
  context& c = GetContext();
  holder* target = PartAt(disk, 2048);
  holder* source = PartAt(disk, 10240);
  ASSERT_TRUE(target && source);
  c.SetCurPart(target);
  EXPECT_EQ(c.MergeInit(source->GetId()), 0u);
  EXPECT_EQ(c.error, ContextError::kUnusable);
  EXPECT_EQ(c.merge, nullptr);
}

TEST_F(KeptPartition, TheMergeRunsThroughTheMoverItsModeAsks) {
  const std::string image = m_host.MakeSfdiskImage(
      "merge.img", 32, "label: dos\\nstart=2048, size=8192, type=da\\nstart=10240, size=8192, type=da\\n");
  stddisk* disk = Open({image});
  ASSERT_NE(disk, nullptr);
  Testing::RecordingMover::Scope mover;
  mover.script->usedBytes = 1024 * 1024;
  context& c = GetContext();
  holder* target = PartAt(disk, 2048);
  holder* source = PartAt(disk, 10240);
  ASSERT_TRUE(target && source);
  c.SetCurPart(target);
  // A second merge_init while one is set up is refused.
  EXPECT_EQ(c.MergeInit(source->GetId()), 0u);
  EXPECT_EQ(c.error, 0u);
  EXPECT_EQ(c.MergeInit(source->GetId()), 0u);
  EXPECT_EQ(c.error, ContextError::kMover);
  c.error = 0;
  EXPECT_EQ(mover.script->source, source->GetId());
  // The queue emulates and marks the target's view unusable.
  EXPECT_EQ(c.MergeStart(0), 0u);
  EXPECT_EQ(c.error, 0u);
  EXPECT_EQ(c.merge, nullptr);
  EXPECT_EQ(mover.script->destroyed, 1u);
  ASSERT_NE(GetVirtFs(target), nullptr);
  EXPECT_EQ(GetVirtFs(target)->unusableFs, 1);

  // In the commit the mover commits, after the commit callback.
  g_commits.clear();
  c.Startup(true, context::progress_none, false);
  c.SetCurPart(target);
  (void)c.MergeInit(source->GetId());
  EXPECT_EQ(c.MergeStart(0), 0u);
  c.Startup(false, context::progress_none, false);
  EXPECT_EQ(g_commits, std::vector<unsigned int>{prop_context});
  // Under the no-history switch the check runs at once and its block is
  // the answer.
  c.tmp = true;
  c.SetCurPart(target);
  const unsigned long long block = c.MergeInit(source->GetId());
  ASSERT_NE(block, 0u);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(block)[4], 0x13);
  delete[] reinterpret_cast<unsigned char*>(block);
  c.MergeCleanup();
  c.tmp = false;
  EXPECT_EQ(mover.script->calls,
            (std::vector<std::string>{"SetSourcePartition", "Emulate", "SetSourcePartition", "Commit",
                                      "SetSourcePartition", "Check(quick)", "GetPreCheckParametrs"}));
  // A mover that cannot be made.
  mover.script->refuseCreation = true;
  c.SetCurPart(target);
  EXPECT_EQ(c.MergeInit(source->GetId()), 0u);
  EXPECT_EQ(c.error, ContextError::kUnusable);
}

// ---- the disk scan ----

std::vector<std::vector<unsigned int>> g_checks;
void RecordCheck(unsigned int id, bool, unsigned int done, unsigned int total) { g_checks.push_back({id, done, total}); }

class DiskScan : public KeptPartition {
 protected:
  void SetUp() override {
    KeptPartition::SetUp();
    g_checks.clear();
    m_check = DaGetCheckCallBack();
    DaSetCheckCallBack(&RecordCheck);
  }
  void TearDown() override {
    DaSetCheckCallBack(m_check);
    KeptPartition::TearDown();
  }
  DaCheckCallBack m_check = nullptr;
};

TEST_F(DiskScan, EveryPartitionGetsAViewAndTheLastCheckReportsTheTotal) {
  const std::string image = m_host.MakeMbrImage("scan.img");
  stddisk* disk = Open({image});
  ASSERT_NE(disk, nullptr);
  // Views and records gone, as after a refresh that found the disk anew.
  for (holder* h : Partitions(disk)) {
    if (const std::shared_ptr<virt_fs> fs = GetVirtFs(h)) DestroyRealFs(fs->GetRealFs());
    SetVirtFs(h, nullptr);
  }
  g_checks.clear();
  GetContext().AddDisks(false, 0);
  const std::vector<holder*> parts = Partitions(disk);
  ASSERT_EQ(parts.size(), 3u);
  for (holder* h : parts) {
    const std::shared_ptr<virt_fs> fs = GetVirtFs(h);
    ASSERT_NE(fs, nullptr) << h->GetStart();
    unsigned long long begin = 0;
    unsigned long long size = 0;
    GetFullBeginSize(h, begin, size);
    EXPECT_EQ(fs->fullBegin, begin);
    EXPECT_EQ(fs->fullSize, size);
    EXPECT_NE(fs->GetRealFs(), nullptr);
  }
  // One fast check per partition, each reported with its id, and the last
  // report is the whole.
  ASSERT_EQ(g_checks.size(), 4u);
  for (unsigned int i = 0; i < 3; ++i) {
    EXPECT_EQ(g_checks[i][0], parts[i]->GetId());
    EXPECT_EQ(g_checks[i][1], i);
    EXPECT_EQ(g_checks[i][2], 3u);
  }
  EXPECT_EQ(g_checks.back(), (std::vector<unsigned int>{0, 3, 3}));
  // A view whose record still lives is kept by the next scan.
  const std::shared_ptr<virt_fs> kept = GetVirtFs(parts[0]);
  GetContext().AddDisks(false, 0);
  EXPECT_EQ(GetVirtFs(parts[0]), kept);
}

TEST_F(DiskScan, OnlySelectedPartitionsAreMeasuredUnderBit0x800) {
  const std::string image = m_host.MakeMbrImage("measure.img");
  stddisk* disk = Open({image});
  ASSERT_NE(disk, nullptr);
  context& c = GetContext();
  disk->SetMeasureWanted(true);
  disk->SetSpeed(kSpeedToMeasure);
  c.startup_flags = 0x800;
  const std::size_t reads = m_host.State()->transfers.size();
  c.AddDisks(false, 0);
  EXPECT_EQ(disk->GetSpeed(), kSpeedToMeasure);
  EXPECT_EQ(m_host.State()->transfers.size(), reads);
  // Selected by its id, the partition's disk is measured once.
  g_checks.clear();
  c.AddDisks(false, PartAt(disk, 2048)->GetId());
  EXPECT_NE(disk->GetSpeed(), kSpeedToMeasure);
  EXPECT_NE(disk->GetSpeed(), kSpeedChosen);
  EXPECT_GT(m_host.State()->transfers.size(), reads);
  ASSERT_FALSE(g_checks.empty());
  EXPECT_EQ(g_checks.front()[0], 0u);
  EXPECT_EQ(g_checks.back()[1], g_checks.back()[2]);
}

TEST_F(DiskScan, ADiskBelowOneMeasuringBlockIsReadWholeFromSector0) {
  const std::string image = m_host.Dir().Join("small.img");
  ASSERT_EQ(RunShell("truncate -s 128K '" + image + "' && printf 'label: dos\\nstart=1, size=255, type=da\\n' | sfdisk -q '" +
                     image + "' >/dev/null 2>&1"),
            0);
  stddisk* disk = Open({image});
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->GetMaxAbsSector(), 255u);
  disk->SetMeasureWanted(true);
  disk->SetSpeed(kSpeedToMeasure);
  const std::size_t first = m_host.State()->transfers.size();
  GetContext().AddDisks(false, 0);
  const auto& log = m_host.State()->transfers;
  unsigned int measuring = 0;
  for (std::size_t i = first; i < log.size(); ++i) {
    if (log[i].op != Fdisk::DiskOpRead || log[i].count != 256) continue;
    ++measuring;
    EXPECT_EQ(log[i].sector, 0u);
  }
  EXPECT_GT(measuring, 0u);
  EXPECT_NE(disk->GetSpeed(), kSpeedToMeasure);
}

}  // namespace
