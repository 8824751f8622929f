// A real restore: an sfdisk disk of four partitions backed up, then restored
// through the disk-administration interface onto a larger disk with every
// partition at a new start. Over the engine's model, with the maps built as
// the boot restore hands them over, GRUB's references of the source disk
// (partition indexes and sectors) reach the restored partitions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "products/kiv/kiv_da/da1.h"
#include "products/kiv/kiv_da/iteration.h"
#include "restore/aw/bootability/mapped_objects_finder.h"
#include "testing/host_driver.h"

namespace mapped_restore_test {

using RestoreAnywhere::DiskMap;
using RestoreAnywhere::MappedLayout;
using RestoreAnywhere::MappedObjectsFinder;
using RestoreAnywhere::PartitionMap;
using Testing::HostDriver;
using Testing::ToolPartition;

unsigned long long Get(da_property p) { return DaGetProperty(p); }

template <class Object, class Iterator>
std::vector<std::shared_ptr<Object>> All(std::unique_ptr<Iterator> it) {
  std::vector<std::shared_ptr<Object>> objects;
  for (; it && it->IsValid(); it->Next()) objects.push_back(std::shared_ptr<Object>(it->GetObject()));
  return objects;
}

// The object of the workspace's computers whose identifier the given one
// names, as the boot restore's before lookups find it.
std::shared_ptr<kiv::disk_info> DiskById(const std::vector<std::shared_ptr<kiv::computer_info>>& computers,
                                         const kiv::disk_identifier& id) {
  for (const auto& computer : computers)
    for (const auto& disk : All<kiv::disk_info>(computer->GetIterator()))
      if (auto own = disk->GetIdentifier(); own && own->IsEqu(&id)) return disk;
  return nullptr;
}
std::shared_ptr<kiv::partition_info> PartitionById(const std::vector<std::shared_ptr<kiv::computer_info>>& computers,
                                                   const kiv::partition_identifier& id) {
  for (const auto& computer : computers)
    for (const auto& disk : All<kiv::disk_info>(computer->GetIterator()))
      for (const auto& partition : All<kiv::partition_info>(disk->GetIterator()))
        if (auto own = partition->GetIdentifier(); own && own->IsEqu(&id)) return partition;
  return nullptr;
}

class SomeDevice : public Fdisk::SimpleDisk {
 public:
  Common::Error IoOp(Fdisk::DiskOp, unsigned long long, void*, unsigned long long) override { return {}; }
};

class MappedRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "jq"}), "");
    DaStartup(0x1210);
    DaEnableResizer();
  }
  void TearDown() override { DaCleanup(); }
  HostDriver m_host;
};

TEST_F(MappedRestore, GrubReferencesOfTheSourceReachTheRestoredPartitions) {
  const std::string source = m_host.MakeSfdiskImage("source.img", 24,
                                                    "label: dos\\nlabel-id: 0x5eed0001\\n"
                                                    "start=2048, size=4096, type=83\\n"
                                                    "start=8192, size=4096, type=83\\n"
                                                    "start=16384, size=2048, type=83\\n"
                                                    "start=20480, size=2048, type=82\\n");
  for (const char* area : {"seek=2048 count=16", "seek=8192 count=16", "seek=16384 count=16", "seek=20480 count=16"})
    ASSERT_EQ(Testing::RunShell("dd if=/dev/urandom of='" + source + "' bs=512 " + area + " conv=notrunc status=none"),
              0);
  const std::vector<ToolPartition> sourceParts = HostDriver::SfdiskPartitions(source);
  ASSERT_EQ(sourceParts.size(), 4u);
  std::string bytes;
  {
    emulated_computer* computer = m_host.OpenEmulated({source});
    ASSERT_NE(computer, nullptr);
    bytes = m_host.BackupComputer(computer);
    ASSERT_FALSE(bytes.empty());
  }

  // The restore: the MBR, then each partition at a start of its own.
  const std::string target = m_host.MakeBlankImage("target.img", 48);
  const unsigned int emulated = m_host.OpenEmulatedByProperty({target});
  ASSERT_NE(emulated, 0u);
  DaSetProperty(prop_disk_next, 0);
  const unsigned long long targetDisk = Get(prop_cur_disk);
  const unsigned int archive = m_host.OpenArchiveByProperty(bytes);
  ASSERT_NE(archive, 0u);
  DaSetProperty(prop_tmp, 0);
  DaSetProperty(prop_cur_disk, targetDisk);
  DaSetProperty(prop_disk_init, kPSTypeMbr);
  ASSERT_EQ(Get(prop_error), 0u);
  DaSetProperty(prop_computer, archive);
  DaSetProperty(prop_archive_pit_cur, 0);
  DaSetProperty(prop_disk_next, 0);
  const unsigned long long archiveDisk = Get(prop_cur_disk);
  ASSERT_NE(archiveDisk, 0u);
  DaSetProperty(prop_cur_disk, targetDisk);
  DaSetProperty(prop_copy_mbr, archiveDisk);
  ASSERT_EQ(Get(prop_error), 0u);
  const std::vector<unsigned long long> newStarts = {4096, 12288, 26624, 34816};
  for (std::size_t i = 0; i < sourceParts.size(); ++i) {
    SCOPED_TRACE(i);
    DaSetProperty(prop_computer, archive);
    DaSetProperty(prop_archive_pit_cur, 0);
    DaSetProperty(prop_disk_next, 0);
    DaSetProperty(prop_find_interior, sourceParts[i].start);
    ASSERT_EQ(Get(prop_begin), sourceParts[i].start);
    const unsigned long long id = Get(prop_id);
    ASSERT_NE(id, 0u);
    DaSetProperty(prop_id, id);
    DaSetProperty(prop_copy, 0);
    ASSERT_EQ(Get(prop_error), 0u);
    DaSetProperty(prop_disk, targetDisk);
    ASSERT_EQ(Get(prop_error), 0u);
    DaSetProperty(prop_begin, newStarts[i]);
    ASSERT_EQ(Get(prop_error), 0u);
  }
  DaSetProperty(prop_tmp, 1);
  DaCommit();
  ASSERT_EQ(Get(prop_error), 0u);

  const std::vector<ToolPartition> targetParts = HostDriver::SfdiskPartitions(target);
  ASSERT_EQ(targetParts.size(), 4u) << Testing::Capture("sfdisk -d '" + target + "'");
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(targetParts[i].start, newStarts[i]);
    EXPECT_NE(targetParts[i].start, sourceParts[i].start);
  }

  // The model of the engine, and the maps as the boot restore builds them:
  // each restored disk and partition with the one its restored identifier
  // names, else with itself.
  auto& creator = kiv::da1_object_creator_impl::Instance();
  const std::vector<std::shared_ptr<kiv::computer_info>> before = {
      std::shared_ptr<kiv::computer_info>(creator.CreateComputer(archive)),
      std::shared_ptr<kiv::computer_info>(creator.CreateComputer(emulated))};
  std::shared_ptr<kiv::computer_info> restored(creator.CreateComputer(emulated));
  DiskMap disks;
  PartitionMap partitions;
  std::shared_ptr<kiv::disk_info> targetModel;
  for (const auto& disk : All<kiv::disk_info>(restored->GetIterator())) {
    std::shared_ptr<kiv::disk_info> earlier;
    if (auto id = disk->GetRestoredIdentifier()) earlier = DiskById(before, *id);
    if (!earlier) earlier = DiskById(before, *disk->GetIdentifier());
    if (earlier) disks[disk] = earlier;
    if (disk->GetSize() > 40000) targetModel = disk;
    for (const auto& partition : All<kiv::partition_info>(disk->GetIterator())) {
      std::shared_ptr<kiv::partition_info> was;
      if (auto id = partition->GetRestoredIdentifier()) was = PartitionById(before, *id);
      if (!was) was = PartitionById(before, *partition->GetIdentifier());
      if (was) partitions[partition] = was;
    }
  }
  ASSERT_NE(targetModel, nullptr);
  EXPECT_EQ(partitions.size(), 4u);

  MappedObjectsFinder finder(disks, partitions);
  std::shared_ptr<kiv::disk_info> archiveModel = All<kiv::disk_info>(before[0]->GetIterator()).at(0);
  auto previous = finder.GetPreviousDisk(*targetModel);
  ASSERT_NE(previous, nullptr);
  EXPECT_TRUE(kiv::IsDisksEqu(previous.get(), archiveModel.get()));
  EXPECT_TRUE(previous->GetOwner()->IsArchive());

  SomeDevice device;
  MappedLayout layout(finder, *targetModel, device);
  for (unsigned int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto byIndex = layout.FindPartitionByIndex(*targetModel, i);
    ASSERT_NE(byIndex, nullptr);
    EXPECT_EQ(byIndex->GetBegin(), targetParts[i].start);
    EXPECT_EQ(byIndex->GetSize(), targetParts[i].size);
    auto bySector = layout.FindPartitionBySector(*targetModel, sourceParts[i].start);
    ASSERT_NE(bySector, nullptr);
    EXPECT_EQ(bySector->GetBegin(), targetParts[i].start);
    EXPECT_EQ(bySector->GetSize(), targetParts[i].size);
    EXPECT_TRUE(kiv::IsDisksEqu(layout.FindPartitionOwner(*bySector).get(), targetModel.get()));
  }
  EXPECT_EQ(layout.FindPartitionByIndex(*targetModel, 4), nullptr);
  // A sector between the source's partitions is in none of them.
  EXPECT_EQ(layout.FindPartitionBySector(*targetModel, 6144), nullptr);
  EXPECT_TRUE(kiv::IsDisksEqu(layout.FindDiskByBiosNumber(0xFF).get(), targetModel.get()));
}

}  // namespace
