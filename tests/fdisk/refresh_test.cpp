// The general refresh over images rewritten by sfdisk behind the model's
// back: holder ids survive for partitions that kept their place, the others
// become invalidated volumes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/plain_disk.h"
#include "fdisk/refresh.h"
#include "testing/classic_computer.h"
#include "testing/classic_vol_handler.h"
#include "testing/temp_dir.h"

namespace {

// A handler that stands for a platform volume with an index.
class IndexedVolHandler : public Testing::ScriptedVolHandler {
 public:
  explicit IndexedVolHandler(unsigned int index) : m_index(index) {}
  unsigned int GetIndex() const override { return m_index; }

 private:
  unsigned int m_index;
};

const char* kLayout =
    "label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=8192, type=83\\nstart=10240, size=8192, type=7\\n"
    "start=18432, size=8192, type=83\\n";

void Partition(const std::string& image, const std::string& script) {
  ASSERT_EQ(std::system(("printf '" + script + "' | sfdisk -q --no-reread '" + image + "' >/dev/null 2>&1").c_str()),
            0);
}

std::vector<holder*> Parts(stddisk* disk) {
  std::vector<holder*> out;
  ForEachTreeHolder(disk, nullptr, [&](holder* h) {
    if (h->IsPartition()) out.push_back(h);
  });
  return out;
}

struct Fixture {
  explicit Fixture(Testing::TempDir& dir) : image(dir.Path() + "/disk.img") {
    EXPECT_EQ(std::system(("truncate -s 32M '" + image + "'").c_str()), 0);
    Partition(image, kLayout);
    computer = std::make_unique<Testing::ClassicTestComputer>(std::vector<std::string>{image});
    disk = computer->Disk(1);
    const std::vector<holder*> parts = Parts(disk);
    EXPECT_EQ(parts.size(), 3u);
    for (holder* h : parts) ids.push_back(h->GetId());
    // Attached before the original tree is taken, which then shares it.
    if (parts.size() == 3) parts[1]->SetVolHandler(new IndexedVolHandler(5));
    CloneToMbrOrig(disk);
  }
  std::string image;
  std::unique_ptr<Testing::ClassicTestComputer> computer;
  stddisk* disk = nullptr;
  std::vector<unsigned int> ids;
};

TEST(GeneralRefresh, NothingReportedReadsNothing) {
  Testing::TempDir dir;
  Fixture f(dir);
  Partition(f.image, "label: dos\\nstart=4096, size=8192, type=83\\n");
  EXPECT_EQ(GeneralRefresh(f.computer.get(), 0), 0u);
  EXPECT_EQ(Parts(f.disk).size(), 3u);
}

TEST(GeneralRefresh, SameLayoutKeepsIdsAndPendingEdits) {
  Testing::TempDir dir;
  Fixture f(dir);
  // A pending edit of the user survives a refresh of an unchanged disk.
  f.disk->GetMbr(kPSCurrent)->GetPartitionTable()[0].child->SetPartitionType(nullptr, 0x0C, false);
  Partition(f.image, kLayout);
  f.disk->SetRefreshFlags(kDiskRefreshReread);
  EXPECT_EQ(GeneralRefresh(f.computer.get(), 0), 0u);
  EXPECT_EQ(f.disk->GetMbr(kPSCurrent)->GetPartitionTable()[0].child->GetPartitionType(), 0x0C);
  std::vector<unsigned int> now;
  for (holder* h : Parts(f.disk)) now.push_back(h->GetId());
  EXPECT_EQ(now, f.ids);
}

TEST(GeneralRefresh, RewrittenTableKeepsIdsOfUnmovedPartitions) {
  Testing::TempDir dir;
  Fixture f(dir);
  // The same three partitions and one more: the tree is rebuilt.
  Partition(f.image, std::string(kLayout) + "start=26624, size=4096, type=83\\n");
  f.disk->SetRefreshFlags(kDiskRefreshReread);
  const unsigned int changes = GeneralRefresh(f.computer.get(), 0);
  EXPECT_EQ(changes, kRefreshChangedTrees | kRefreshChangedVolumes);
  const std::vector<holder*> parts = Parts(f.disk);
  ASSERT_EQ(parts.size(), 4u);
  for (unsigned int i = 0; i < 3; ++i) EXPECT_EQ(parts[i]->GetId(), f.ids[i]);
  EXPECT_EQ(f.computer->GetInvVols().GetLen(), 0u);
  EXPECT_TRUE(AreDiskPssEqu(f.disk));
}

TEST(GeneralRefresh, MovedPartitionGetsANewIdAndAnInvalidatedVolume) {
  Testing::TempDir dir;
  Fixture f(dir);
  Partition(f.image,
            "label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=8192, type=83\\nstart=10241, size=8191, type=7\\n"
            "start=18432, size=8192, type=83\\n");
  f.disk->SetRefreshFlags(kDiskRefreshReread);
  EXPECT_EQ(GeneralRefresh(f.computer.get(), 0), kRefreshChangedTrees | kRefreshChangedVolumes);
  const std::vector<holder*> parts = Parts(f.disk);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]->GetId(), f.ids[0]);
  EXPECT_NE(parts[1]->GetId(), f.ids[1]);
  EXPECT_EQ(parts[2]->GetId(), f.ids[2]);
  ASSERT_EQ(f.computer->GetInvVols().GetLen(), 1u);
  const inv_vol* entry = f.computer->GetInvVols().GetFirst();
  EXPECT_EQ(entry->GetVolumeIndex(), 5u);
  EXPECT_EQ(entry->GetFirst(), 10240u);
  EXPECT_EQ(entry->GetSize(), 8192u);
}

TEST(GeneralRefresh, RemovedDiskLosesItsTrees) {
  Testing::TempDir dir;
  Fixture f(dir);
  f.disk->SetRefreshFlags(kDiskRefreshRemoved);
  EXPECT_EQ(GeneralRefresh(f.computer.get(), 0), kRefreshChangedVolumes);
  EXPECT_FALSE(f.disk->IsPresent());
  EXPECT_EQ(f.disk->GetMbr(kPSCurrent), nullptr);
  EXPECT_EQ(f.disk->GetMbr(kPSOriginal), nullptr);
  EXPECT_EQ(GeneralRefresh(nullptr, 0), 0u);
}

}  // namespace
