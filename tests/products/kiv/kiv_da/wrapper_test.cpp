// The forwarding wrappers and their creator.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/kiv_da/wrappers.h"
#include "testing/boot_model.h"
#include "testing/cat.h"

namespace wrapper_test {

using Testing::BootModel;
using Testing::BootModelComputer;
using Testing::BootModelPartition;

std::vector<BootModelComputer> Tables() {
  std::vector<BootModelComputer> computers(2);
  computers[1].kind = BootModelComputer::Kind::kLocal;
  for (unsigned int c = 0; c < 2; ++c) {
    computers[c].id = c + 1;
    computers[c].disks.resize(2);
    for (unsigned int d = 0; d < 2; ++d) {
      auto& disk = computers[c].disks[d];
      disk.id = 10 * (c + 1) + d;
      disk.biosNumber = 0x80 + d;
      disk.ntSerial = 0x1000 + d;
      disk.strid = {'d', static_cast<unsigned short>('0' + c), static_cast<unsigned short>('0' + d)};
      for (unsigned int i = 0; i < 2; ++i) {
        BootModelPartition p;
        p.begin = 1000 * c + 100 * d + i;
        p.size = 1;
        p.id = 100 * (c + 1) + 10 * d + i;
        p.letters[letter_order_0] = static_cast<char>('C' + 2 * d + i);
        p.serial = Testing::Cat("s", std::to_string(p.id));
        p.label = {'L'};
        p.fs = 12;
        p.fatSize = 9;
        p.fatCount = 2;
        p.bootSectors = 1;
        p.rootEntries = 512;
        p.strid = {'p', static_cast<unsigned short>('0' + c), static_cast<unsigned short>('0' + d),
                   static_cast<unsigned short>('0' + i)};
        Common::Text2Guid(p.guid, ("AAAAAAAA-0000-4000-8000-00000000" + std::to_string(p.id) + "0").c_str());
        p.extents = {{d, p.begin, 1}, {1 - d, 50, 2}};
        disk.partitions.push_back(p);
      }
    }
  }
  return computers;
}

// Counts what it was handed, wrapped or not.
class CountingCreator : public kiv::WrapperObjectCreator {
 public:
  std::unique_ptr<kiv::partition_info> CreatePartitionInfo(std::unique_ptr<kiv::partition_info> p) override {
    ++(p ? partitions : nulls);
    return WrapperObjectCreator::CreatePartitionInfo(std::move(p));
  }
  std::unique_ptr<kiv::disk_info> CreateDiskInfo(std::unique_ptr<kiv::disk_info> d) override {
    ++(d ? disks : nulls);
    return WrapperObjectCreator::CreateDiskInfo(std::move(d));
  }
  std::unique_ptr<kiv::disk_iterator> CreateDiskIterator(std::unique_ptr<kiv::disk_iterator> i) override {
    ++diskIterators;
    return WrapperObjectCreator::CreateDiskIterator(std::move(i));
  }
  int partitions = 0, disks = 0, diskIterators = 0, nulls = 0;
};

template <class Wrapper, class T>
bool IsWrapper(const std::unique_ptr<T>& object) {
  return dynamic_cast<const Wrapper*>(object.get()) != nullptr;
}

class Visits : public kiv::PartitionVisitor {
 public:
  Action Do(kiv::partition_info& p) override {
    begins.push_back(p.GetBegin());
    allWrapped = allWrapped && dynamic_cast<kiv::PartitionInfoWrapper*>(&p) != nullptr;
    return Continue;
  }
  std::vector<unsigned long long> begins;
  bool allWrapped = true;
};

TEST(Wrappers, AWrappedWorkspaceWalksAsTheOriginal) {
  BootModel model(Tables());
  CountingCreator creator;
  auto wrapped = creator.CreateComputersWorkspace(model.Workspace());
  Visits plain, through;
  ASSERT_TRUE(kiv::Iterate(model.Workspace().get(), plain).IsSuccess());
  ASSERT_TRUE(kiv::Iterate(wrapped.get(), through).IsSuccess());
  EXPECT_EQ(through.begins, plain.begins);
  EXPECT_TRUE(through.allWrapped);
  EXPECT_EQ(creator.partitions, 8);
  EXPECT_EQ(creator.diskIterators, 2);

  auto local = wrapped->GetLocalComputer();
  ASSERT_TRUE(IsWrapper<kiv::ComputerInfoWrapper>(local));
  EXPECT_TRUE(local->IsLocal());
  EXPECT_TRUE(IsWrapper<kiv::ComputersWorkspaceWrapper>(wrapped->Clone()));
  // Identifiers are handed through unwrapped, so a wrapper equals its object.
  EXPECT_TRUE(kiv::IsComputersEqu(local.get(), model.Computer(1).get()));
  wrapped.reset();
  local.reset();
  EXPECT_EQ(model.Live(), 0);
}

TEST(Wrappers, NothingFoundGivesNullAndNoEmptyWrapper) {
  BootModel model(Tables());
  CountingCreator creator;
  auto computer = creator.CreateComputerInfo(model.Computer(0));
  auto disk = creator.CreateDiskInfo(model.Disk(0, 0));
  const int disksBefore = creator.disks;
  kiv::GUID unknown;
  Common::Text2Guid(unknown, "BBBBBBBB-0000-4000-8000-000000000000");
  EXPECT_EQ(computer->GetPartitionByGuid(unknown, nullptr), nullptr);
  EXPECT_EQ(computer->GetPartitionByLetter('Z', letter_order_0), nullptr);
  EXPECT_EQ(computer->GetPartitionByAssignedLetter('Z'), nullptr);
  EXPECT_EQ(computer->GetPartitionByDir(nullptr), nullptr);
  EXPECT_EQ(computer->GetDiskByGuid(unknown, nullptr), nullptr);
  EXPECT_EQ(computer->GetDiskByBiosNumber(0x99, nullptr), nullptr);
  EXPECT_EQ(computer->GetDiskByNtSerial(7, nullptr), nullptr);
  EXPECT_EQ(computer->GetActivatableVolumeLocation(nullptr), nullptr);
  EXPECT_EQ(disk->GetPartitionByBegin(77), nullptr);
  EXPECT_EQ(disk->GetPartitionBySector(5000), nullptr);
  EXPECT_EQ(disk->GetPartitionByNumber(number_order_0, 9), nullptr);
  EXPECT_EQ(disk->GetLocationBySector(5000), nullptr);
  EXPECT_EQ(creator.partitions, 0);
  EXPECT_EQ(creator.disks, disksBefore);
  EXPECT_EQ(creator.nulls, 10);

  // What is found comes back wrapped.
  auto byLetter = computer->GetPartitionByLetter('d', letter_order_0);
  ASSERT_TRUE(IsWrapper<kiv::PartitionInfoWrapper>(byLetter));
  EXPECT_EQ(byLetter->GetBegin(), 1u);
  EXPECT_TRUE(IsWrapper<kiv::DiskInfoWrapper>(computer->GetDiskByNtSerial(0x1001, nullptr)));
  EXPECT_TRUE(IsWrapper<kiv::PartitionInfoWrapper>(disk->GetPartitionBySector(1)));
  EXPECT_TRUE(IsWrapper<kiv::VolumeLocationWrapper>(disk->GetLocationBySector(1)));
  EXPECT_TRUE(IsWrapper<kiv::ComputerInfoWrapper>(disk->GetOwner()));
  EXPECT_TRUE(IsWrapper<kiv::DiskInfoWrapper>(byLetter->GetOwner()));
  EXPECT_EQ(creator.CreateComputerInfo(nullptr), nullptr);
  EXPECT_EQ(creator.CreateVolumeLocation(nullptr), nullptr);
  EXPECT_EQ(creator.CreatePartitionIterator(nullptr), nullptr);
  EXPECT_EQ(creator.CreateComputerIterator(nullptr), nullptr);
  EXPECT_EQ(creator.CreateComputersWorkspace(nullptr), nullptr);
}

TEST(Wrappers, CloneMakesANewWrapperOverAClone) {
  BootModel model(Tables());
  CountingCreator creator;
  auto computer = creator.CreateComputerInfo(model.Computer(0));
  const int live = model.Live();
  auto clone = computer->Clone();
  ASSERT_TRUE(IsWrapper<kiv::ComputerInfoWrapper>(clone));
  EXPECT_NE(clone.get(), computer.get());
  EXPECT_EQ(model.Live(), live + 1) << "the wrapped computer was cloned";
  computer.reset();  // the clone stands alone
  const int iterators = creator.diskIterators;
  auto it = clone->GetIterator();
  EXPECT_EQ(creator.diskIterators, iterators + 1) << "the clone records the same creator";
  EXPECT_TRUE(IsWrapper<kiv::DiskIteratorWrapper>(it));
  EXPECT_TRUE(IsWrapper<kiv::DiskInfoWrapper>(it->GetObject()));
  EXPECT_TRUE(kiv::IsComputersEqu(clone.get(), model.Computer(0).get()));

  auto partition = creator.CreatePartitionInfo(model.Partition(0, 1, 0));
  auto partitionClone = partition->Clone();
  EXPECT_TRUE(IsWrapper<kiv::PartitionInfoWrapper>(partitionClone));
  EXPECT_TRUE(kiv::IsPartitionsEqu(partitionClone.get(), partition.get()));
  auto disk = creator.CreateDiskInfo(model.Disk(0, 1));
  EXPECT_TRUE(IsWrapper<kiv::DiskInfoWrapper>(disk->Clone()));
}

TEST(Wrappers, LocationsAreNewWrappers) {
  BootModel model(Tables());
  CountingCreator creator;
  auto partition = creator.CreatePartitionInfo(model.Partition(1, 1, 1));
  const auto own = model.Partition(1, 1, 1)->GetLocations();
  const auto locations = partition->GetLocations();
  ASSERT_EQ(locations.size(), own.size());
  ASSERT_EQ(locations.size(), 2u);
  auto a = own.begin();
  for (auto b = locations.begin(); b != locations.end(); ++a, ++b) {
    EXPECT_NE(dynamic_cast<kiv::VolumeLocationWrapper*>(b->get()), nullptr);
    EXPECT_EQ(dynamic_cast<kiv::VolumeLocationWrapper*>(a->get()), nullptr);
    EXPECT_EQ((*b)->GetBegin(), (*a)->GetBegin());
    EXPECT_EQ((*b)->GetSize(), (*a)->GetSize());
    auto disk = (*b)->GetDisk();
    EXPECT_TRUE(IsWrapper<kiv::DiskInfoWrapper>(disk));
    EXPECT_TRUE(kiv::IsDisksEqu(disk.get(), (*a)->GetDisk().get()));
    EXPECT_TRUE(IsWrapper<kiv::VolumeLocationWrapper>((*b)->Clone()));
  }
}

TEST(Wrappers, ResolveStrid) {
  BootModel model(Tables());
  CountingCreator creator;
  auto computer = creator.CreateComputerInfo(model.Computer(1));
  std::unique_ptr<kiv::partition_info> partition = model.Partition(0, 0, 0);
  std::unique_ptr<kiv::disk_info> disk = model.Disk(0, 0);
  kiv::partition_info* const earlierPartition = partition.get();
  kiv::disk_info* const earlierDisk = disk.get();
  const kiv::wstring unknown = {'n', 'o'};
  EXPECT_TRUE(computer->ResolveStrid(unknown, partition, disk).Failed());
  EXPECT_EQ(partition.get(), earlierPartition) << "a failure leaves the caller's pointers";
  EXPECT_EQ(disk.get(), earlierDisk);

  const kiv::wstring strid = {'p', '1', '0', '1'};
  ASSERT_TRUE(computer->ResolveStrid(strid, partition, disk).IsSuccess());
  ASSERT_TRUE(IsWrapper<kiv::PartitionInfoWrapper>(partition));
  ASSERT_TRUE(IsWrapper<kiv::DiskInfoWrapper>(disk));
  EXPECT_EQ(partition->GetBegin(), 1001u);
  EXPECT_EQ(disk->GetNtSerial(), 0x1000u);

  const kiv::wstring diskStrid = {'d', '1', '1'};
  ASSERT_TRUE(computer->ResolveStrid(diskStrid, partition, disk).IsSuccess());
  EXPECT_EQ(partition, nullptr) << "the string names a disk only";
  EXPECT_EQ(disk->GetNtSerial(), 0x1001u);
  partition.reset();
  disk.reset();
  computer.reset();
  EXPECT_EQ(model.Live(), 0);
}

// Every value operation answers what the wrapped object answers.
TEST(Wrappers, ValuesPassThrough) {
  BootModel model(Tables());
  CountingCreator creator;
  auto plain = model.Partition(1, 0, 1);
  auto wrapped = creator.CreatePartitionInfo(model.Partition(1, 0, 1));
  EXPECT_EQ(wrapped->GetBegin(), plain->GetBegin());
  EXPECT_EQ(wrapped->GetSize(), plain->GetSize());
  EXPECT_EQ(wrapped->GetNumber(number_order_0), plain->GetNumber(number_order_0));
  EXPECT_EQ(wrapped->GetLetter(letter_order_0), plain->GetLetter(letter_order_0));
  EXPECT_EQ(wrapped->GetGuid(), plain->GetGuid());
  EXPECT_EQ(wrapped->GetSerialNumber(), plain->GetSerialNumber());
  EXPECT_EQ(wrapped->GetLabel(), plain->GetLabel());
  EXPECT_EQ(wrapped->GetStrid(), plain->GetStrid());
  EXPECT_EQ(wrapped->GetFsStartSector(), plain->GetFsStartSector());
  EXPECT_EQ(wrapped->GetFsStartSector(), 1u + 9 * 2 + 32);
  EXPECT_TRUE(kiv::IsPartitionsEqu(wrapped.get(), plain.get()));

  auto plainDisk = model.Disk(1, 1);
  auto disk = creator.CreateDiskInfo(model.Disk(1, 1));
  EXPECT_EQ(disk->GetBiosNumber(), plainDisk->GetBiosNumber());
  EXPECT_EQ(disk->GetNtSerial(), plainDisk->GetNtSerial());
  EXPECT_EQ(disk->GetStrid(), plainDisk->GetStrid());
  EXPECT_EQ(disk->GetPSType(), plainDisk->GetPSType());
  EXPECT_TRUE(kiv::IsDisksEqu(disk.get(), plainDisk.get()));
}

// The use the GRUB layout makes of the layer: a disk that changes its
// sector I/O, put in place of every disk reached through the wrappers.
class RerouteCreator : public kiv::WrapperObjectCreator {
 public:
  std::unique_ptr<kiv::disk_info> CreateDiskInfo(std::unique_ptr<kiv::disk_info> disk) override;
  int ios = 0;
};

class ReroutedDisk : public kiv::DiskInfoWrapper {
 public:
  ReroutedDisk(RerouteCreator* creator, std::unique_ptr<kiv::disk_info> disk)
      : DiskInfoWrapper(creator, std::move(disk)), m_creator(creator) {}
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    ++m_creator->ios;
    return DiskInfoWrapper::IoOp(op, sector, buffer, count);
  }
  std::unique_ptr<kiv::disk_info> Clone() const override {
    return std::make_unique<ReroutedDisk>(m_creator, Wrapped().Clone());
  }

 private:
  RerouteCreator* m_creator;
};

std::unique_ptr<kiv::disk_info> RerouteCreator::CreateDiskInfo(std::unique_ptr<kiv::disk_info> disk) {
  if (!disk) return nullptr;
  return std::make_unique<ReroutedDisk>(this, std::move(disk));
}

TEST(Wrappers, ASubclassReplacesEveryDisk) {
  BootModel model(Tables());
  RerouteCreator creator;
  auto computer = creator.CreateComputerInfo(model.Computer(0));
  auto it = computer->GetIterator();
  unsigned char sector[512];
  for (; it->IsValid(); it->Next()) {
    auto disk = it->GetObject();
    ASSERT_TRUE(IsWrapper<ReroutedDisk>(disk));
    (void)disk->IoOp(Fdisk::DiskOpRead, 0, sector, 1);  // no image: refused, but counted
    auto clone = disk->Clone();
    ASSERT_TRUE(IsWrapper<ReroutedDisk>(clone)) << "a copy keeps the rerouted I/O";
    (void)clone->IoOp(Fdisk::DiskOpRead, 0, sector, 1);
    auto partitions = disk->GetIterator();
    auto owner = partitions->GetObject()->GetOwner();
    EXPECT_TRUE(IsWrapper<ReroutedDisk>(owner)) << "a partition's owner is replaced too";
  }
  EXPECT_EQ(creator.ios, 4);
  it.reset();
  computer.reset();
  EXPECT_EQ(model.Live(), 0);
}

}  // namespace
