// The operation context driven as the property dispatch drives it: the
// selection setters, each method in queue mode, then the same calls in
// commit mode after Startup(true, ...), over images that sfdisk and sgdisk
// made and then read back.

#include "da_api/context.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/guid.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_helpers.h"
#include "da_api/emulated_computer.h"
#include "da_api/file_op_list.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/gpt_table.h"
#include "fdisk/part_id.h"
#include "fdisk/stddisk.h"
#include "testing/classic_computer.h"
#include "testing/host_driver.h"

namespace {

using Testing::Capture;
using Testing::HostDriver;
using Testing::RunShell;

// One entry as sfdisk -d dumps it: number, start, size, type, bootable.
using Entry = std::tuple<unsigned int, unsigned long long, unsigned long long, std::string, bool>;
using Table = std::set<Entry>;

// fdisk -b reads a table in any sector size (sfdisk here has no
// sector-size option; it is the same library).
Table FdiskList(const std::string& image, unsigned int sectorSize) {
  const std::string text = Capture("fdisk -b " + std::to_string(sectorSize) +
                                   " -l -o Device,Boot,Start,Sectors,Id '" + image + "' 2>/dev/null");
  const std::regex line(R"(.*?(\d+)\s+(\*)?\s+(\d+)\s+(\d+)\s+([0-9a-f]+)\s*)");
  Table out;
  std::istringstream in(text);
  std::string l;
  bool body = false;
  while (std::getline(in, l)) {
    if (l.rfind("Device", 0) == 0) {
      body = true;
      continue;
    }
    std::smatch m;
    if (!body || !std::regex_match(l, m, line)) continue;
    out.insert({static_cast<unsigned int>(std::stoul(m[1])), std::stoull(m[3]), std::stoull(m[4]), m[5],
                m[2].matched});
  }
  return out;
}

bool Same(const std::string& a, const std::string& b) { return RunShell("cmp -s '" + a + "' '" + b + "'") == 0; }

holder* PartAt(stddisk* disk, unsigned long long start) {
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsPartition() && h->GetStart() == start) return h;
  return nullptr;
}

stddisk* DiskOf(da_computer* computer, unsigned int n) { return computer->GetDisks().GetByOrdinal(n); }

// The views the disk scan will give every partition: a planned state that
// wants the letter the partition has.
void AttachViews(da_computer* computer) {
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext()) {
      if (!h->IsPartition() || GetVirtFs(h)) continue;
      auto fs = std::make_shared<virt_fs>();
      fs->FirstSector = h->GetStart();
      fs->Size = h->GetSize();
      fs->wantedLetter = h->GetVolLetter();
      SetVirtFs(h, fs);
    }
  }
}

std::vector<unsigned int> g_commitCalls;
void RecordCommit(da_property property) { g_commitCalls.push_back(property); }

struct ErrorReport {
  unsigned int disk;
  unsigned int id;
  unsigned int property;
  unsigned int code;
};
std::vector<ErrorReport> g_errors;
void RecordError(unsigned int disk, unsigned int id, da_property property, const Common::Error& error, bool) {
  g_errors.push_back({disk, id, property, error.GetCode()});
}

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Testing::HaveProgram("sfdisk") && Testing::HaveProgram("sgdisk"));
    Reset();
    g_commitCalls.clear();
    g_errors.clear();
    m_commit = DaGetCommitCallBack();
    m_error = DaGetErrorCallBack();
    DaSetCommitCallBack(&RecordCommit);
    DaSetErrorCallBack(&RecordError);
  }
  void TearDown() override {
    DaSetCommitCallBack(m_commit);
    DaSetErrorCallBack(m_error);
    *DaGetCancelFlag() = false;
    Reset();
  }
  static void Reset() {
    context& c = GetContext();
    c.Startup(false, context::progress_none, false);
    c.tmp = false;
    c.error = 0;
    c.resizer_error = Common::Error();
  }
  // An image partitioned by sfdisk from `script`, and a copy of it.
  std::string Sfdisk(const std::string& name, unsigned int sectorSize, const std::string& script) {
    const std::string path = m_host.Dir().Join(name);
    // sfdisk writes the MBR's 512 bytes in sector units, which any sector
    // size reads alike; extended chains (tables at sector offsets) only
    // come with 512-byte sectors.
    (void)sectorSize;
    EXPECT_EQ(RunShell("truncate -s 64M '" + path + "' && printf '" + script + "' | sfdisk -q '" + path +
                       "' >/dev/null 2>&1"),
              0);
    return path;
  }
  std::string Copy(const std::string& path) {
    EXPECT_EQ(RunShell("cp '" + path + "' '" + path + ".orig'"), 0);
    return path + ".orig";
  }

  HostDriver m_host;
  DaCommitCallBack m_commit = nullptr;
  DaErrorCallBack m_error = nullptr;
};

// ---- queue, then commit ----

constexpr const char* kMbrPrimaries =
    "label: dos\\nlabel-id: 0x11223344\\n"
    "start=256, size=2048, type=7\\n"
    "start=2304, size=2048, type=83\\n"
    "start=4352, size=2048, type=7\\n";
constexpr const char* kMbrLogical =
    "start=6400, size=4096, type=5\\n"
    "start=6656, size=1024, type=83\\n";

// The same calls in both modes, as the commit replays the queued writes.
// Disk 1: delete, active, hidden, type, letter, index and the LBA flag;
// disk 2: clear_disk 0; disk 3: disk_init 2 (MBR again); disk 4 (512-byte
// sectors only): disk_init 8 (GPT); disk 5 (GPT, 512 only): gpt_type and
// hidden.
void RunSequence(da_computer* computer, bool withGpt) {
  context& c = GetContext();
  stddisk* d1 = DiskOf(computer, 1);
  // Each write starts with no error, as the dispatch clears it.
  auto expectOk = [&c](const char* what) {
    EXPECT_EQ(c.error, 0u) << what;
    c.error = 0;
  };
  c.SetCurPart(PartAt(d1, 2304));
  c.DeleteCurPart(0);
  expectOk("delete");
  c.SetCurPart(PartAt(d1, 256));
  c.SetActive();
  expectOk("active");
  c.SetCurPart(PartAt(d1, 4352));
  c.SetHidden(1);
  expectOk("hidden");
  c.SetCurPart(PartAt(d1, 256));
  c.SetType(prop_type, nullptr, 0x0b);
  expectOk("type");
  c.SetCurPart(PartAt(d1, 256));
  c.SetLetter('E');
  expectOk("letter");
  c.SetCurPart(PartAt(d1, 4352));
  c.SetIndex(1);
  expectOk("index");
  c.SetCurDisk(d1);
  c.SetLbaFlag(true);
  expectOk("lba_flag");

  c.SetCurDisk(DiskOf(computer, 2));
  c.ClearDisk(0, false, 0);
  expectOk("clear_disk");
  c.SetCurDisk(DiskOf(computer, 3));
  c.ClearDisk(0, false, kPSTypeMbr);
  expectOk("disk_init 2");
  if (!withGpt) return;
  c.SetCurDisk(DiskOf(computer, 4));
  c.ClearDisk(0, false, kPSTypeGpt);
  expectOk("disk_init 8");
  stddisk* d5 = DiskOf(computer, 5);
  c.SetCurPart(PartAt(d5, 2048));
  FdiskGuid linux;
  ASSERT_TRUE(Common::Text2Guid(linux, "0FC63DAF-8483-4772-8E79-3D69D8477DE4"));
  auto* buffer = new unsigned char[16];
  std::memcpy(buffer, &linux, 16);
  c.SetGptType(reinterpret_cast<unsigned long long>(buffer));
  delete[] buffer;  // the queued write's buffer; the test owns it
  expectOk("gpt_type");
  c.SetCurPart(PartAt(d5, 2048 + 32768));
  c.SetHidden(1);
  expectOk("gpt hidden");
}

class QueueThenCommit : public ContextTest, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(QueueThenCommit, NothingIsWrittenUntilTheCommitWhichWritesExactlyTheQueue) {
  const unsigned int sectorSize = GetParam();
  const bool withGpt = sectorSize == 512;
  std::vector<std::string> images = {
      Sfdisk("d1.img", sectorSize, std::string(kMbrPrimaries) + (withGpt ? kMbrLogical : "")),
      Sfdisk("d2.img", sectorSize, std::string(kMbrPrimaries) + (withGpt ? kMbrLogical : "")),
      Sfdisk("d3.img", sectorSize, "label: dos\\nstart=256, size=2048, type=83\\n"),
  };
  if (withGpt) {
    images.push_back(Sfdisk("d4.img", sectorSize, std::string(kMbrPrimaries) + kMbrLogical));
    const std::string gpt = m_host.Dir().Join("d5.img");
    ASSERT_EQ(RunShell("truncate -s 64M '" + gpt + "' && sgdisk -n 1:2048:+16M -t 1:0700 -n 2:0:+8M -t 2:0700 '" +
                       gpt + "' >/dev/null 2>&1"),
              0);
    images.push_back(gpt);
  }
  std::vector<std::string> copies;
  for (const std::string& i : images) copies.push_back(Copy(i));

  Testing::FileEmulatedComputerReader::Options options;
  options.sectorSize = sectorSize;
  emulated_computer* computer = m_host.OpenEmulated(images, options);
  ASSERT_NE(computer, nullptr);
  AttachViews(computer);

  RunSequence(computer, withGpt);
  EXPECT_TRUE(g_commitCalls.empty());
  for (std::size_t i = 0; i < images.size(); ++i) EXPECT_TRUE(Same(images[i], copies[i])) << images[i];

  // The commit: the model back to what is on disk, the context restarted in
  // commit mode, the same calls again, then the model's tables written.
  DiscardDisks();
  AttachViews(computer);
  GetContext().Startup(true, context::progress_none, false);
  RunSequence(computer, withGpt);
  CommitDisks();
  ASSERT_TRUE(SyncDisks().IsSuccess());
  GetContext().Startup(false, context::progress_none, false);

  const std::vector<unsigned int> expectedCalls = {prop_delete, prop_active,     prop_hidden,     prop_type,
                                                   prop_letter, prop_index,      prop_lba_flag,   prop_clear_disk,
                                                   prop_clear_disk};
  ASSERT_GE(g_commitCalls.size(), expectedCalls.size());
  EXPECT_TRUE(std::equal(expectedCalls.begin(), expectedCalls.end(), g_commitCalls.begin()));

  // Disk 1: the deleted partition is gone, the first is active with its new
  // type, the third hidden (0x17) and moved to entry 2.
  Table expected1 = {{1, 256, 2048, "b", true}, {2, 4352, 2048, "17", false}};
  if (withGpt) {
    expected1.insert({4, 6400, 4096, "5", false});
    expected1.insert({5, 6656, 1024, "83", false});
  }
  EXPECT_EQ(FdiskList(images[0], sectorSize), expected1);
  if (withGpt) {
    EXPECT_EQ(RunShell("sfdisk -d '" + images[0] + "' | grep -q 'start=         256, size=        2048, type=b, bootable'"), 0)
        << Capture("sfdisk -d '" + images[0] + "'");
  }
  EXPECT_TRUE(FdiskList(images[1], sectorSize).empty());
  EXPECT_NE(Capture("fdisk -b " + std::to_string(sectorSize) + " -l '" + images[1] + "' 2>&1").find("Disklabel type: dos"),
            std::string::npos);
  EXPECT_TRUE(FdiskList(images[2], sectorSize).empty());
  if (withGpt) {
    const std::string print = Capture("sgdisk -p '" + images[3] + "' 2>&1");
    // A fresh GPT scheme holds only the 32 MiB reserved partition that the
    // systems expect on a new GPT disk.
    const std::string listing = print.substr(std::min(print.find("Number  Start"), print.size()));
    EXPECT_NE(listing.find("   1              34           65569"), std::string::npos) << print;
    EXPECT_NE(listing.find("0C01"), std::string::npos) << print;
    EXPECT_EQ(listing.find("   2  "), std::string::npos) << print;
    EXPECT_EQ(RunShell("sgdisk -v '" + images[3] + "' 2>&1 | grep -q 'No problems found'"), 0)
        << Capture("sgdisk -v '" + images[3] + "' 2>&1");
    EXPECT_EQ(HostDriver::SgdiskPartition(images[4], 1).type, "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
    EXPECT_NE(Capture("sgdisk -A 2:show '" + images[4] + "' 2>&1").find("62"), std::string::npos)
        << Capture("sgdisk -A 2:show '" + images[4] + "' 2>&1");
    EXPECT_EQ(RunShell("sgdisk -v '" + images[4] + "' 2>&1 | grep -q 'No problems found'"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, QueueThenCommit, ::testing::Values(512u, 4096u));

}  // namespace
