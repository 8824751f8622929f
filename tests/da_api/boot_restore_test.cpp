// The boot-restore adapter around a commit: what it hands the boot-manager
// layer, and that the pending operations and the selection come back as
// they were, also when the layer throws.

#include "da_api/boot_restore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "da_api/context.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "da_api/history.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/stddisk.h"
#include "testing/boot_restore_double.h"
#include "testing/host_driver.h"

namespace boot_restore_test {

using Testing::HostDriver;

unsigned long long Get(da_property p) { return DaGetProperty(p); }

std::vector<unsigned long long> PartitionStarts(unsigned long long disk) {
  std::vector<unsigned long long> starts;
  for (holder* h = GetDiskById(static_cast<unsigned int>(disk))->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsPartition()) starts.push_back(h->GetStart());
  return starts;
}

struct Selection {
  unsigned long long computer, disk, begin, letters, numbers, tmp;
  bool operator==(const Selection&) const = default;
};
Selection CurrentSelection() {
  return {Get(prop_computer), Get(prop_cur_disk), Get(prop_begin), Get(prop_sort_letters), Get(prop_sort_numbers),
          Get(prop_tmp)};
}

class BootRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
    DaStartup(0x1210);
    DaEnableResizer();
    m_image = m_host.MakeMbrImage("boot.img");
    m_computer = m_host.OpenEmulatedByProperty({m_image});
    ASSERT_NE(m_computer, 0u);
    // Recorded from here on, the selection too: the commit replays it.
    DaSetProperty(prop_tmp, 0);
    DaSetProperty(prop_computer, m_computer);
    DaSetProperty(prop_disk_next, 0);
    m_disk = Get(prop_cur_disk);
    ASSERT_NE(m_disk, 0u);
    DaSetProperty(prop_cur_disk, m_disk);
  }
  void TearDown() override { DaCleanup(); }

  // The last primary (at 53248) deleted, the first made active; the first
  // stays selected, with sort orders of its own.
  void QueueDeleteAndActive() {
    DaSetProperty(prop_find_interior, 53248);
    ASSERT_EQ(reinterpret_cast<holder*>(Get(prop_holder))->GetStart(), 53248u);
    m_deleted = Get(prop_id);
    DaSetProperty(prop_delete, 0);
    ASSERT_EQ(Get(prop_error), 0u);
    DaSetProperty(prop_find_interior, 2048);
    DaSetProperty(prop_active, 0);
    ASSERT_EQ(Get(prop_error), 0u);
    DaSetProperty(prop_sort_letters, 3);
    DaSetProperty(prop_sort_numbers, 2);
    ASSERT_EQ(PartitionStarts(m_disk), (std::vector<unsigned long long>{2048, 20480}));
  }

  HostDriver m_host;
  std::string m_image;
  unsigned int m_computer = 0;
  unsigned long long m_disk = 0;
  unsigned long long m_deleted = 0;
};

TEST_F(BootRestoreTest, BeforeSeesTheDisksAsTheyAreAndLeavesHistoryAndSelectionAsTheyWere) {
  QueueDeleteAndActive();
  Testing::InstalledBootRestore boot;
  std::vector<unsigned long long> seen;
  boot.Record().during = [&](bool) { seen = PartitionStarts(m_disk); };
  // The pending operations as the host walks them: the delete reads the
  // size it removes.
  DaSetProperty(prop_op_mode, 1);
  std::vector<std::pair<unsigned long long, unsigned long long>> records;
  for (DaSetProperty(prop_op_next, 0); Get(prop_op_next); DaSetProperty(prop_op_next, 1))
    records.push_back({Get(prop_op_code), Get(prop_size)});
  DaSetProperty(prop_op_mode, 0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (std::pair<unsigned long long, unsigned long long>{prop_delete, 8192}));
  EXPECT_EQ(records[1].first, prop_active);

  const unsigned int items = GetHistory().GetLen();
  const Selection before = CurrentSelection();
  ASSERT_EQ(before.begin, 2048u);
  {
    da_api_boot_restore_impl adapter;
    adapter.Before();
    EXPECT_EQ(adapter.GetSourcePartitions(), (std::set<unsigned int>{static_cast<unsigned int>(m_deleted)}));
    EXPECT_TRUE(adapter.GetTargetPartitions().empty());
  }
  EXPECT_EQ(seen, (std::vector<unsigned long long>{2048, 20480, 53248}));
  ASSERT_EQ(boot.Record().calls.size(), 1u);
  const Testing::BootRestoreCall& call = boot.Record().calls[0];
  EXPECT_EQ(call.sourceComputers, (std::vector<unsigned int>{m_computer}));
  EXPECT_TRUE(call.sourcePits.empty());
  EXPECT_TRUE(call.targetComputers.empty());

  EXPECT_EQ(GetHistory().GetLen(), items);
  EXPECT_EQ(GetRedoPosition(), nullptr);
  EXPECT_EQ(CurrentSelection(), before);
  EXPECT_EQ(PartitionStarts(m_disk), (std::vector<unsigned long long>{2048, 20480}));
  EXPECT_EQ(GetStateStack().GetLen(), 0u);
}

TEST_F(BootRestoreTest, AThrowBeforeTheCommitRedoesEverythingAndCommitsNothing) {
  QueueDeleteAndActive();
  const std::string table = Testing::Capture("sfdisk -d '" + m_image + "'");
  Testing::InstalledBootRestore boot;
  boot.Record().throwInBefore = true;
  const unsigned int items = GetHistory().GetLen();
  const Selection before = CurrentSelection();
  DaCommit();
  EXPECT_EQ(Get(prop_error), 8u);
  EXPECT_EQ(boot.Record().calls.size(), 1u);
  EXPECT_EQ(boot.Record().objectsDestroyed, 1u);
  // Pending as before, and nothing written.
  EXPECT_EQ(GetHistory().GetLen(), items);
  EXPECT_EQ(GetRedoPosition(), nullptr);
  EXPECT_EQ(CurrentSelection(), before);
  EXPECT_EQ(PartitionStarts(m_disk), (std::vector<unsigned long long>{2048, 20480}));
  EXPECT_EQ(Testing::Capture("sfdisk -d '" + m_image + "'"), table);
}

TEST_F(BootRestoreTest, ACommitWithoutCopiesOrDeletesHandsOverEmptyLists) {
  DaSetProperty(prop_find_interior, 2048);
  DaSetProperty(prop_active, 0);
  DaSetProperty(prop_tmp, 1);
  Testing::InstalledBootRestore boot;
  DaCommit();
  EXPECT_EQ(Get(prop_error), 0u);
  const auto& calls = boot.Record().calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].before);
  EXPECT_TRUE(calls[0].sourceComputers.empty() && calls[0].sourcePits.empty() && calls[0].targetComputers.empty());
  EXPECT_FALSE(calls[1].before);
  EXPECT_TRUE(calls[1].targetComputers.empty() && calls[1].replaced.empty());
  EXPECT_NE(Testing::Capture("sfdisk -d '" + m_image + "'").find("type=7, bootable"), std::string::npos);
}

TEST_F(BootRestoreTest, ACommitOfADeleteWithTheDefaultSeamDoesItsWork) {
  QueueDeleteAndActive();
  DaSetProperty(prop_tmp, 1);
  DaCommit();
  EXPECT_EQ(Get(prop_error), 0u);
  const std::string dump = Testing::Capture("sfdisk -d '" + m_image + "'");
  EXPECT_EQ(dump.find("start=       53248"), std::string::npos) << dump;
  EXPECT_NE(dump.find("start=        2048, size=       16384, type=7, bootable"), std::string::npos) << dump;
}

}  // namespace

namespace boot_restore_test {

TEST_F(BootRestoreTest, ACopyOntoAnExistingPartitionNamesThePartitionItReplaces) {
  DaSetProperty(prop_find_interior, 20480);
  const unsigned long long replaced = Get(prop_id);
  DaSetProperty(prop_find_interior, 53248);
  const unsigned long long source = Get(prop_id);
  DaSetProperty(prop_copy, 0);
  ASSERT_EQ(Get(prop_error), 0u);
  DaSetProperty(prop_target, replaced);
  ASSERT_EQ(Get(prop_error), 0u);
  DaSetProperty(prop_flush, 0);
  Testing::InstalledBootRestore boot;
  da_api_boot_restore_impl adapter;
  adapter.Before();
  adapter.After();
  EXPECT_EQ(adapter.GetSourcePartitions().count(static_cast<unsigned int>(source)), 1u);
  EXPECT_EQ(adapter.GetSourcePartitions().count(static_cast<unsigned int>(replaced)), 1u);
  ASSERT_EQ(adapter.GetTargetPartitions().size(), 1u);
  const unsigned int made = *adapter.GetTargetPartitions().begin();
  const auto& calls = boot.Record().calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].sourceComputers, (std::vector<unsigned int>{m_computer}));
  EXPECT_EQ(calls[0].targetComputers, (std::vector<unsigned int>{m_computer}));
  EXPECT_EQ(calls[1].replaced,
            (std::vector<std::pair<unsigned int, unsigned int>>{{static_cast<unsigned int>(replaced), made}}));
}

}  // namespace
