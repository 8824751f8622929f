// The disk-administration browser on the real engine, over an emulated
// computer of two sfdisk images: the disks of the computer, then the areas
// of each disk in the order of sfdisk -J (free areas where sfdisk -F finds
// them), an area listing itself, and the engine's selection the same before
// and after every walk.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "processor/diskadm/browser.h"
#include "processor/diskadm/disk.h"
#include "processor/diskadm/disk_space.h"
#include "processor/diskadm/factories.h"
#include "processor/diskadm/partition.h"
#include "testing/host_driver.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace browser_test {

using Processor::AutoRef;
using Testing::Capture;
using Testing::Quote;
using Testing::RunShell;

unsigned long long Get(da_property p) { return DaGetProperty(p); }

struct Selection {
  unsigned long long computer, disk, holder;
  bool operator==(const Selection&) const = default;
};
Selection Now() { return {Get(prop_computer), Get(prop_cur_disk), Get(prop_holder)}; }

// Two disks: partitions with a gap between them and free space at the end,
// then a smaller disk with one partition.
class Fixture {
 public:
  Fixture() : first(dir.Join("a.img")), second(dir.Join("b.img")) {
    failure = Testing::MissingPrograms({"sfdisk", "truncate"});
    if (!failure.empty()) return;
    const std::string script =
        "set -e; truncate -s 64M " + Quote(first) + " " + Quote(second) +
        "; printf 'label: dos\\nstart=2048, size=20480, type=83\\nstart=40960, size=20480, type=7\\n"
        "start=81920, size=20480, type=5\\nstart=83968, size=8192, type=83\\n' | sfdisk -q " +
        Quote(first) + " >/dev/null; printf 'label: dos\\nstart=2048, size=32768, type=c\\n' | sfdisk -q " +
        Quote(second) + " >/dev/null";
    if (RunShell(script) != 0) failure = "making the images failed";
  }

  // sfdisk -J's partition starts of `image`, in its order.
  static std::vector<unsigned long long> Starts(const std::string& image) {
    std::vector<unsigned long long> out;
    const std::string json = Capture("sfdisk -J " + Quote(image));
    for (std::size_t at = json.find("\"start\":"); at != std::string::npos; at = json.find("\"start\":", at + 1))
      out.push_back(std::stoull(json.substr(at + 8)));
    return out;
  }
  // sfdisk -F's free ranges of `image` as (start, end) pairs.
  static std::vector<std::pair<unsigned long long, unsigned long long>> Free(const std::string& image) {
    std::vector<std::pair<unsigned long long, unsigned long long>> out;
    const std::string text = Capture("sfdisk -F -q " + Quote(image) + " | awk 'NR>1 {print $1, $2}'");
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t line = text.find('\n', at);
      const std::string row = text.substr(at, line == std::string::npos ? std::string::npos : line - at);
      if (const auto space = row.find(' '); space != std::string::npos)
        out.emplace_back(std::stoull(row), std::stoull(row.substr(space + 1)));
      if (line == std::string::npos) break;
      at = line + 1;
    }
    return out;
  }

  const Testing::TempDir dir;
  const std::string first;
  const std::string second;
  std::string failure;
};

const Fixture& Made() {
  static const Fixture made;
  return made;
}

// A disk by its id, an area by its first sector.
std::string Key(const Processor::Browser::Iterator& it) {
  const AutoRef<Processor::BrowserItem> item = it;
  if (const auto disk = item.QueryInterface<DaProcessor::Disk>()) return "disk " + std::to_string(disk->GetId());
  if (const auto area = item.QueryInterface<DaProcessor::DiskSpace>()) return "area " + std::to_string(area->GetBegin());
  return "?";
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Made().failure, "");
    DaStartup(0x1310);
    m_computer = m_host.OpenEmulatedByProperty({Made().first, Made().second});
    ASSERT_NE(m_computer, 0u);
    DaSetProperty(prop_computer, m_computer);
  }
  void TearDown() override { DaCleanup(); }

  // Every item of a walk below `parent` (null: the current computer).
  static std::vector<AutoRef<DaProcessor::BrowserItem>> Walk(Processor::Interface* parent) {
    AutoRef<DaProcessor::DaBrowser> browser = Processor::MakeRef<DaProcessor::DaBrowser>();
    auto it = browser->GetIterator(parent);
    std::vector<AutoRef<DaProcessor::BrowserItem>> out;
    for (unsigned int guard = 0; it && it->valid() && guard < 100; ++guard, it->next())
      out.push_back(AutoRef<Processor::BrowserItem>(*it).QueryInterface<DaProcessor::BrowserItem>());
    return out;
  }

  Testing::HostDriver m_host;
  unsigned int m_computer = 0;
};

TEST_F(Browser, TheComputerListsItsDisksThenEachDiskItsAreasInTheEnginesOrder) {
  const Selection before = Now();
  const auto disks = Walk(nullptr);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(Now(), before);
  const std::string images[] = {Made().first, Made().second};
  for (std::size_t d = 0; d < disks.size(); ++d) {
    ASSERT_TRUE(disks[d]);
    EXPECT_TRUE(disks[d].QueryInterface<DaProcessor::Disk>()) << d;
    const auto areas = Walk(disks[d].get());
    EXPECT_EQ(Now(), before);
    std::vector<unsigned long long> partitions;
    std::vector<std::pair<unsigned long long, unsigned long long>> free;
    unsigned long long last = 0;
    for (const auto& area : areas) {
      const AutoRef<DaProcessor::DiskSpace> space = area.QueryInterface<DaProcessor::DiskSpace>();
      ASSERT_TRUE(space);
      // The engine's order runs along the disk (an extended table sits at
      // its container's start, before the logical inside it).
      EXPECT_GE(space->GetBegin(), last);
      last = space->GetBegin();
      if (area.QueryInterface<DaProcessor::Partition>()) partitions.push_back(space->GetBegin());
      if (area->GetItemType() == DaProcessor::ItemTypes::kFreeSpace) free.emplace_back(space->GetBegin(), space->GetSize());
    }
    std::vector<unsigned long long> primariesAndLogicals;
    for (unsigned long long start : Fixture::Starts(images[d]))
      if (start != 81920) primariesAndLogicals.push_back(start);  // the extended container is a table
    std::vector<unsigned long long> sorted = primariesAndLogicals;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(partitions, sorted) << images[d];
    // Every range sfdisk -F finds lies in a free area of the engine's (the
    // engine also shows the unaligned gaps sfdisk leaves out).
    for (const auto& [from, to] : Fixture::Free(images[d])) {
      bool inside = false;
      for (const auto& [begin, size] : free) inside |= begin <= from && to < begin + size;
      EXPECT_TRUE(inside) << from << ".." << to << " on " << images[d];
    }
  }
}

TEST_F(Browser, AnAreaListsItselfOnceAndOneMoreNextStartsAgain) {
  const auto disks = Walk(nullptr);
  ASSERT_EQ(disks.size(), 2u);
  const auto areas = Walk(disks[1].get());
  AutoRef<DaProcessor::BrowserItem> partition;
  for (const auto& area : areas)
    if (area.QueryInterface<DaProcessor::Partition>()) partition = area;
  ASSERT_TRUE(partition);
  const auto self = Walk(partition.get());
  ASSERT_EQ(self.size(), 1u);
  // Items are read when first asked for more than browsing needs.
  ASSERT_TRUE(self[0].QueryInterface<DaProcessor::Partition>());
  EXPECT_EQ(self[0]->Compare(partition.get()), 1);
  // prev never moves; a next past the end puts the iterator on the first
  // child again, for a computer as for a disk.
  AutoRef<DaProcessor::DaBrowser> browser = Processor::MakeRef<DaProcessor::DaBrowser>();
  for (Processor::Interface* parent : {static_cast<Processor::Interface*>(nullptr),
                                       static_cast<Processor::Interface*>(disks[0].get())}) {
    auto it = browser->GetIterator(parent);
    ASSERT_TRUE(it && it->valid());
    const std::string first = Key(*it);
    it->prev();
    EXPECT_EQ(Key(*it), first);
    unsigned int steps = 0;
    while (it->valid() && steps < 100) {
      it->next();
      ++steps;
    }
    EXPECT_FALSE(it->valid());
    it->next();
    ASSERT_TRUE(it->valid());
    EXPECT_EQ(Key(*it), first);
  }
}

TEST_F(Browser, AnObjectThatIsNoComputerDiskOrAreaListsNothing) {
  // A plain interface object: not a browser item at all.
  AutoRef<DaProcessor::DaBrowser> browser = Processor::MakeRef<DaProcessor::DaBrowser>();
  auto it = browser->GetIterator(browser.get());
  ASSERT_TRUE(it);
  EXPECT_FALSE(it->valid());
}

}  // namespace browser_test
