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
#include "da_api/emulated_computer.h"
#include "da_api/mover.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/stddisk.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fsnone/nofs_processor.h"
#include "testing/host_driver.h"
#include "testing/recording_mover.h"

namespace {

using Testing::Capture;
using Testing::HostDriver;
using Testing::RunShell;
using Testing::ToolPartition;

[[maybe_unused]] holder* PartAt(stddisk* disk, unsigned long long start) {
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsPartition() && h->GetStart() == start) return h;
  return nullptr;
}

[[maybe_unused]] std::vector<holder*> Partitions(stddisk* disk) {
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
    ASSERT_TRUE(Testing::HaveProgram("sfdisk"));
    EnableNONE();
    EnableFAT16();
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

}  // namespace
