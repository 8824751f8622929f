#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/id_object.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/unowned_locations.h"
#include "testing/fdisk_disks.h"

namespace objects_test {

TEST(FdiskIdObject, IdsFollowCreationOrderAndCopiesShareThem) {
  const Fdisk::IdObject first;
  const Fdisk::IdObject second;
  EXPECT_GT(first.GetID(), 0u);
  EXPECT_EQ(second.GetID(), first.GetID() + 1);
  EXPECT_EQ(Fdisk::GenerateLuid(), second.GetID() + 1);

  Fdisk::IdObject copy(first);
  EXPECT_EQ(copy.GetID(), first.GetID());
  EXPECT_TRUE(copy == first);
  Fdisk::IdObject assigned(77);
  assigned = second;
  EXPECT_TRUE(assigned == second);
  copy.SetId(5);
  EXPECT_EQ(copy.GetID(), 5u);
  EXPECT_NE(first.GetID(), 5u);
  EXPECT_TRUE(Fdisk::PropertyObject().GetProperties().GetMap().empty());
}

// Counts its deletions.
class CountedDisk : public Testing::MemoryDisk {
 public:
  explicit CountedDisk(int& deleted) : Testing::MemoryDisk(4), m_deleted(deleted) {}
  ~CountedDisk() override { ++m_deleted; }

 private:
  int& m_deleted;
};

TEST(FdiskWiseObject, SharedObjectIsDeletedOnceByTheLastCopy) {
  int deleted = 0;
  {
    Fdisk::WiseObject<Fdisk::SimpleDisk> a(new CountedDisk(deleted));
    EXPECT_EQ(a.UseCount(), 1);
    {
      Fdisk::WiseObject<Fdisk::SimpleDisk> b(a);
      Fdisk::WiseObject<Fdisk::SimpleDisk> c(new CountedDisk(deleted));
      EXPECT_EQ(a.UseCount(), 2);
      c = b;  // releases c's own object
      EXPECT_EQ(deleted, 1);
      EXPECT_EQ(a.UseCount(), 3);
      c = a;  // same block: no count changes
      EXPECT_EQ(a.UseCount(), 3);
      EXPECT_EQ(c.Get(), a.Get());
    }
    EXPECT_EQ(a.UseCount(), 1);
    EXPECT_EQ(deleted, 1);
  }
  EXPECT_EQ(deleted, 2);
  Fdisk::WiseObject<Fdisk::SimpleDisk> none(static_cast<Fdisk::SimpleDisk*>(nullptr));
  EXPECT_EQ(none.Get(), nullptr);
}

TEST(FdiskWiseObject, CopiesReleasedOnSeveralThreadsDeleteTheObjectOnce) {
  for (int round = 0; round < 20; ++round) {
    int deleted = 0;
    std::vector<std::thread> threads;
    {
      Fdisk::WiseObject<Fdisk::SimpleDisk> shared(new CountedDisk(deleted));
      std::vector<Fdisk::WiseObject<Fdisk::SimpleDisk>> copies(4, shared);
      for (auto& copy : copies)
        threads.emplace_back([c = std::move(copy)]() mutable {
          for (int i = 0; i < 100; ++i) {
            Fdisk::WiseObject<Fdisk::SimpleDisk> local(c);
            (void)local.Get();
          }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(deleted, 1);
  }
}

const unsigned int kNumbers[3] = {1, 5, 9};

TEST(FdiskPortion, CopiesKeepIdentityAndShareTheRegion) {
  Testing::MemoryDisk disk(8192);
  Fdisk::PSPortion portion(
      17,
      std::make_unique<Fdisk::MbrLocation>(3, 2048, 100, 100, 2048, 0x83, &disk, Fdisk::PartitionStatus::InMbr,
                                           true, kNumbers),
      false, Fdisk::SimpleDiskRestricted::IOMode::Degraded);
  Fdisk::PSPortion copy(portion);
  EXPECT_EQ(copy.GetID(), portion.GetID());
  EXPECT_EQ(copy.GetDriverId(), 17u);
  EXPECT_FALSE(copy.IsEmpty());
  EXPECT_NE(copy.GetLocation(), portion.GetLocation());
  EXPECT_EQ(copy.GetLocation()->GetSimpleDisk(), portion.GetLocation()->GetSimpleDisk());
  EXPECT_EQ(copy.GetSimpleDisk()->GetIOMode(), Fdisk::SimpleDiskRestricted::IOMode::Degraded);
  EXPECT_NE(copy.GetSimpleDisk(), portion.GetSimpleDisk());
  auto* mbr = static_cast<Fdisk::MbrLocation*>(copy.GetLocation());
  EXPECT_EQ(mbr->GetDiskId(), 3u);
  EXPECT_EQ(mbr->GetNumber(static_cast<number_order>(1)), 5u);
  EXPECT_TRUE(mbr->GetBootStatus());

  // The window reads partition-relative sectors.
  disk.Sector(2048)[0] = 0x42;
  unsigned char sector[512];
  ASSERT_TRUE(copy.GetSimpleDisk()->IoOp(Fdisk::DiskOpRead, 0, sector, 1).IsSuccess());
  EXPECT_EQ(sector[0], 0x42);
  EXPECT_EQ(copy.GetSimpleDisk()->GetMaxAbsSector(), 99u);

  // Setters change the record, not the region.
  Fdisk::SimpleDisk* region = mbr->GetSimpleDisk();
  mbr->SetSize(50);
  mbr->SetStart(4000);
  EXPECT_EQ(mbr->GetSize(), 50u);
  EXPECT_EQ(mbr->GetOriginalSize(), 50u);
  EXPECT_EQ(mbr->GetSimpleDisk(), region);
  EXPECT_EQ(region->GetMaxAbsSector(), 99u);

  Fdisk::PSPortion other(5, std::make_unique<Fdisk::SFLocation>(1, &disk), true,
                         Fdisk::SimpleDiskRestricted::IOMode::Normal);
  other = portion;
  EXPECT_EQ(other.GetID(), portion.GetID());
  EXPECT_EQ(other.GetDriverId(), 17u);
}

TEST(FdiskPortion, GptAndDynamicLocations) {
  Testing::MemoryDisk disk(8192);
  Fdisk::Guid unique, type;
  ASSERT_TRUE(Common::Text2Guid(unique, "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"));
  ASSERT_TRUE(Common::Text2Guid(type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"));
  Fdisk::GptLocation gpt(2, 34, 1000, unique, type, &disk);
  EXPECT_EQ(gpt.GetGuid(), unique);
  EXPECT_EQ(gpt.GetPartitionType(), type);
  Fdisk::SimpleDisk* region = gpt.GetSimpleDisk();
  gpt.SetStart(40);
  EXPECT_EQ(gpt.GetSimpleDisk(), region);
  EXPECT_EQ(gpt.Clone()->GetSimpleDisk(), region);

  Fdisk::LdmLocation ldm({}, nullptr, true, false);
  EXPECT_TRUE(ldm.GetVolumeGuid().IsNull());
  EXPECT_TRUE(ldm.GetGroupGuid().IsNull());
  EXPECT_EQ(ldm.GetVolumeSize(), 0u);
  EXPECT_EQ(ldm.GetStripeSize(), 0u);
  EXPECT_TRUE(ldm.GetGroupName().empty());
  EXPECT_FALSE(ldm.IsRetaining());
  EXPECT_EQ(ldm.GetSimpleDisk(), nullptr);
  EXPECT_TRUE(ldm.GetIsBootable());
  {
    auto lower = std::make_unique<Fdisk::SFLocation>(1, &disk);
    {
      auto retaining = std::make_unique<Fdisk::LdmLocation>(Fdisk::LdmLocation::LocationList{}, new Testing::MemoryDisk(4),
                                                            false, true);
      retaining->SetLowerLocation(lower.get());
      EXPECT_TRUE(retaining->IsRetaining());
      auto clone = retaining->Clone();
      EXPECT_EQ(static_cast<Fdisk::LdmLocation&>(*clone).GetLowerLocation(), lower.get());
      EXPECT_EQ(clone->GetSimpleDisk(), retaining->GetSimpleDisk());
    }
    EXPECT_EQ(lower->GetDiskId(), 1u);  // not deleted with the dynamic location
  }
}

TEST(FdiskPortion, PlaceholdersAndAbsentIdsFailWithNotImplemented) {
  Fdisk::DummyLocation dummy;
  Fdisk::LocationVisitor visitor;
  EXPECT_THROW(dummy.Accept(&visitor), Fdisk::Error);
  EXPECT_THROW((void)dummy.GetSimpleDisk(), Fdisk::Error);
  EXPECT_FALSE(dummy.GetIsBootable());
  try {
    Fdisk::PSPortion portion;
    FAIL();
  } catch (const Fdisk::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x100401u);
  }
  Testing::MemoryDisk disk(16);
  Fdisk::PortionMap layer;
  Fdisk::PSPortion raw(1, std::make_unique<Fdisk::SFLocation>(1, &disk), false,
                       Fdisk::SimpleDiskRestricted::IOMode::Normal);
  layer.emplace(raw.GetID(), raw);
  EXPECT_THROW((void)layer[raw.GetID() + 1000], Fdisk::Error);
  EXPECT_EQ(layer.size(), 1u);
  EXPECT_NO_THROW((void)layer[raw.GetID()]);
}

TEST(FdiskRawLocationVisitor, ExtractsOnlyFromRawLocations) {
  Testing::MemoryDisk disk(2048);
  Fdisk::RawLocation raw(4, &disk);
  EXPECT_EQ(raw.GetSize(), 2048u);
  Fdisk::GetRawLocationVisitor visitor;
  visitor.size = 1;
  visitor.diskId = 2;
  Fdisk::MbrLocation mbr(4, 1, 1, 1, 1, 7, &disk, Fdisk::PartitionStatus::InMbr, false, nullptr);
  mbr.Accept(&visitor);
  EXPECT_FALSE(visitor.found);
  EXPECT_EQ(visitor.size, 1u);
  EXPECT_EQ(visitor.diskId, 2u);
  raw.Accept(&visitor);
  EXPECT_TRUE(visitor.found);
  EXPECT_EQ(visitor.size, 2048u);
  EXPECT_EQ(visitor.diskId, 4u);

  Fdisk::UnsupportedLocation unsupported(3, {{7, 1, 2}, {9, 3, 4}});
  auto clone = unsupported.Clone();
  const auto& chips = static_cast<Fdisk::UnsupportedLocation&>(*clone).GetChipList();
  ASSERT_EQ(chips.size(), 2u);
  EXPECT_EQ(chips[1].diskId, 9u);
  EXPECT_EQ(clone->GetSimpleDisk(), nullptr);
}

}  // namespace
