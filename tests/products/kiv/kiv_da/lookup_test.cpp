// Searches of the partial bases and the lookups through identifiers, over
// disk rows read from images that sgdisk and sfdisk made.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/text_table.h"
#include "products/kiv/kiv_da/base.h"
#include "products/kiv/kiv_da/computer_helper.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/kiv_da/kiv_errors.h"
#include "testing/boot_model.h"
#include "testing/temp_dir.h"

namespace lookup_test {

using Testing::BootModel;
using Testing::BootModelComputer;
using Testing::BootModelDisk;
using Testing::BootModelPartition;

// The value after "<label>: " on the line that has it.
std::string Field(const std::string& text, const std::string& label) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(label + ": ");
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + label.size() + 2);
    return rest.substr(0, rest.find_first_of(" \r"));
  }
  return std::string();
}

std::string Shell(const std::string& command) {
  int status = -1;
  std::string out = Testing::Capture(command, &status);
  EXPECT_EQ(status, 0) << command;
  return out;
}

// One GPT disk (ESP, BIOS boot, two data partitions; known GUIDs) and two
// MBR disks (known signatures), made once.
class ImageLookups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(Testing::MissingPrograms({"sgdisk", "sfdisk"}), "");
    s_dir = new Testing::TempDir;
    const std::string gpt = s_dir->Join("gpt.img");
    Shell("truncate -s 16M " + gpt);
    Shell("sgdisk -o -U 0F0E0D0C-0B0A-0908-0706-050403020100"
        " -n1:2048:+2M -t1:EF00 -u1:11111111-2222-3333-4444-555555555501"
        " -n2:0:+1M -t2:EF02 -u2:11111111-2222-3333-4444-555555555502"
        " -n3:0:+3M -t3:0700 -u3:11111111-2222-3333-4444-555555555503"
        " -n4:0:+3M -t4:8300 -u4:11111111-2222-3333-4444-555555555504 " +
        gpt + " >/dev/null");
    for (unsigned int i = 0; i < 2; ++i) {
      const std::string mbr = s_dir->Join("mbr" + std::to_string(i) + ".img");
      Shell("truncate -s 8M " + mbr);
      Shell("printf 'label: dos\\nlabel-id: 0x" + std::string(i ? "c0ffee01" : "1234abcd") +
          "\\n2048,4096,7,*\\n6144,,83\\n' | sfdisk -q " + mbr);
    }
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  // Disk 0: the GPT disk (BIOS 0x80), disks 1 and 2: the MBR disks.
  static std::vector<BootModelComputer> Computers() {
    BootModelComputer computer;
    computer.id = 7;
    computer.disks.push_back(Testing::DiskRowFromImage(s_dir->Join("gpt.img")));
    computer.disks.push_back(Testing::DiskRowFromImage(s_dir->Join("mbr0.img")));
    computer.disks.push_back(Testing::DiskRowFromImage(s_dir->Join("mbr1.img")));
    unsigned int id = 1;
    for (unsigned int d = 0; d < computer.disks.size(); ++d) {
      computer.disks[d].id = 100 + d;
      computer.disks[d].biosNumber = 0x80 + d;
      for (auto& p : computer.disks[d].partitions) p.id = id++;
    }
    return {computer};
  }

  static Testing::TempDir* s_dir;
};
Testing::TempDir* ImageLookups::s_dir = nullptr;

TEST_F(ImageLookups, EveryPartitionByTheGuidSgdiskPrints) {
  BootModel model(Computers());
  auto computer = model.Computer(0);
  const std::string gpt = s_dir->Join("gpt.img");
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    const std::string info = Shell("sgdisk -i " + std::to_string(n) + " " + gpt);
    kiv::GUID guid;
    ASSERT_TRUE(Common::Text2Guid(guid, Field(info, "Partition unique GUID").c_str()));
    auto found = computer->GetPartitionByGuid(guid, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetBegin(), std::stoull(Field(info, "First sector")));
    EXPECT_EQ(found->GetGuid(), guid);
  }
  const std::string table = Shell("sgdisk -p " + gpt);
  kiv::GUID diskGuid;
  ASSERT_TRUE(Common::Text2Guid(diskGuid, Field(table, "Disk identifier (GUID)").c_str()));
  auto disk = computer->GetDiskByGuid(diskGuid, nullptr);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->GetBiosNumber(), 0x80u);

  EXPECT_EQ(computer->GetPartitionByGuid(kiv::GUID(), nullptr), nullptr) << "no partition answers the zero GUID";
  kiv::GUID unknown;
  Common::Text2Guid(unknown, "11111111-2222-3333-4444-555555555599");
  EXPECT_EQ(computer->GetPartitionByGuid(unknown, nullptr), nullptr);
  computer.reset();
  disk.reset();
  EXPECT_EQ(model.Live(), 0);
}

TEST_F(ImageLookups, EveryDiskByItsSfdiskDiskId) {
  BootModel model(Computers());
  auto computer = model.Computer(0);
  for (unsigned int i = 0; i < 2; ++i) {
    const std::string text = Shell("sfdisk --disk-id " + s_dir->Join("mbr" + std::to_string(i) + ".img"));
    const unsigned int id = static_cast<unsigned int>(std::stoul(text, nullptr, 16));
    auto disk = computer->GetDiskByNtSerial(id, nullptr);
    ASSERT_NE(disk, nullptr) << text;
    EXPECT_TRUE(kiv::IsDisksEqu(disk.get(), model.Disk(0, 1 + i).get()));
    EXPECT_EQ(disk->GetBiosNumber(), 0x81 + i);
    auto byNumber = computer->GetDiskByBiosNumber(0x81 + i, nullptr);
    EXPECT_TRUE(kiv::IsDisksEqu(byNumber.get(), disk.get()));
  }
  EXPECT_EQ(computer->GetDiskByNtSerial(0x0BADF00D, nullptr), nullptr);
  EXPECT_EQ(computer->GetDiskByBiosNumber(0x90, nullptr), nullptr);
  computer.reset();
  EXPECT_EQ(model.Live(), 0);
}

TEST_F(ImageLookups, TheBiosBootPartitionOfAnSgdiskEf02Image) {
  class Found : public kiv::FindBiosBootPartitionFunctor {
   public:
    Action ProcessBiosBootPartition(kiv::partition_info& p) override {
      begins.push_back(p.GetBegin());
      return Continue;
    }
    std::vector<unsigned long long> begins;
  };
  BootModel model(Computers());
  Found finder;
  ASSERT_TRUE(kiv::Iterate(model.Workspace().get(), finder).IsSuccess());
  const std::string info = Shell("sgdisk -i 2 " + s_dir->Join("gpt.img"));
  EXPECT_EQ(finder.begins, std::vector<unsigned long long>{std::stoull(Field(info, "First sector"))});
  EXPECT_TRUE(finder.GetError().IsSuccess());
  EXPECT_EQ(model.Live(), 0);
}

TEST_F(ImageLookups, SectorBoundaries) {
  BootModel model(Computers());
  auto disk = model.Disk(0, 1);  // 2048+4096, then 6144 to the end
  struct Case {
    unsigned long long sector;
    long long begin;  // -1: none
  };
  const std::vector<Case> cases = {{2047, -1}, {2048, 2048}, {6143, 2048}, {6144, 6144}, {16383, 6144}, {16384, -1}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.sector);
    auto found = disk->GetPartitionBySector(row.sector);
    EXPECT_EQ(found ? static_cast<long long>(found->GetBegin()) : -1, row.begin);
  }
  // GetBegin() + GetSize() lies outside the partition, also on the last one.
  auto gpt = model.Disk(0, 0);
  auto it = gpt->GetIterator();
  for (; it->IsValid(); it->Next()) {
    auto p = it->GetObject();
    auto inside = gpt->GetPartitionBySector(p->GetBegin() + p->GetSize() - 1);
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(inside->GetBegin(), p->GetBegin());
    auto outside = gpt->GetPartitionBySector(p->GetBegin() + p->GetSize());
    if (outside) {
      EXPECT_NE(outside->GetBegin(), p->GetBegin());
    }
  }
  EXPECT_EQ(gpt->GetPartitionByBegin(2048)->GetGuid(), model.Partition(0, 0, 0)->GetGuid());
  EXPECT_EQ(gpt->GetPartitionByBegin(2049), nullptr);
  EXPECT_EQ(gpt->GetPartitionByNumber(number_order_2, 3)->GetBegin(), model.Partition(0, 0, 2)->GetBegin());
  EXPECT_EQ(gpt->GetPartitionByNumber(number_order_2, 9), nullptr);
  it.reset();
  disk.reset();
  gpt.reset();
  EXPECT_EQ(model.Live(), 0);
}

// The test model's sector I/O: partitions are partition-relative windows of
// the image, and nothing past a partition's end is reached through it.
TEST_F(ImageLookups, PartitionSectorsArePartitionRelative) {
  BootModel model(Computers());
  auto partition = model.Partition(0, 0, 2);
  auto disk = model.Disk(0, 0);
  std::vector<unsigned char> written(512, 0x5A), read(512);
  ASSERT_TRUE(partition->IoOp(Fdisk::DiskOpWrite, 1, written.data(), 1).IsSuccess());
  ASSERT_TRUE(disk->IoOp(Fdisk::DiskOpRead, partition->GetBegin() + 1, read.data(), 1).IsSuccess());
  EXPECT_EQ(read, written);
  EXPECT_EQ(partition->IoOp(Fdisk::DiskOpRead, partition->GetSize(), read.data(), 1).GetCode(), 0x100404u);
  EXPECT_EQ(partition->IoOp(Fdisk::DiskOpRead, partition->GetSize() - 1, read.data(), 2).GetCode(), 0x100404u);
  auto sectors = partition->GetSimpleDisk();
  ASSERT_NE(sectors, nullptr);
  EXPECT_EQ(sectors->GetMaxAbsSector() + 1, partition->GetSize());
  std::fill(read.begin(), read.end(), 0);
  ASSERT_TRUE(sectors->IoOp(Fdisk::DiskOpRead, 1, read.data(), 1).IsSuccess());
  EXPECT_EQ(read, written);
  EXPECT_EQ(disk->GetSimpleDisk()->GetMaxAbsSector() + 1, disk->GetSize());
}

// A partition near the top of the 64-bit range: begin + size wraps.
TEST(Searches, SectorOfAPartitionWhoseEndWraps) {
  BootModelComputer computer;
  computer.disks.resize(1);
  BootModelPartition p;
  p.begin = ~0ull - 10;
  p.size = 100;
  computer.disks[0].partitions.push_back(p);
  BootModel model({computer});
  auto disk = model.Disk(0, 0);
  EXPECT_EQ(disk->GetPartitionBySector(5), nullptr);
  EXPECT_NE(disk->GetPartitionBySector(~0ull - 1), nullptr);
}

TEST(Searches, LettersWithoutRegardToCase) {
  BootModelComputer computer;
  computer.disks.resize(2);
  for (unsigned int d = 0; d < 2; ++d) {
    for (unsigned int i = 0; i < 2; ++i) {
      BootModelPartition p;
      p.begin = 100 * d + i;
      p.size = 1;
      computer.disks[d].partitions.push_back(p);
    }
  }
  computer.disks[0].partitions[1].letters[letter_order_2] = 'C';
  computer.disks[1].partitions[0].letters[letter_order_2] = 'd';
  computer.disks[1].partitions[0].letters[letter_order_0] = 'C';
  computer.disks[1].partitions[1].assignedLetter = 'E';
  BootModel model({computer});
  auto c = model.Computer(0);
  struct Case {
    char letter;
    letter_order order;
    long long begin;
  };
  for (const Case& row : std::vector<Case>{{'c', letter_order_2, 1},
                                           {'C', letter_order_2, 1},
                                           {'D', letter_order_2, 100},
                                           {'c', letter_order_0, 100},
                                           {'e', letter_order_2, -1}}) {
    SCOPED_TRACE(std::string(1, row.letter) + " in order " + std::to_string(row.order));
    auto found = c->GetPartitionByLetter(row.letter, row.order);
    EXPECT_EQ(found ? static_cast<long long>(found->GetBegin()) : -1, row.begin);
  }
  auto assigned = c->GetPartitionByAssignedLetter('e');
  ASSERT_NE(assigned, nullptr);
  EXPECT_EQ(assigned->GetBegin(), 101u);
  EXPECT_EQ(c->GetPartitionByAssignedLetter('C'), nullptr);
  EXPECT_EQ(kiv::ComputerInfoHelper(c.get(), nullptr).GetPartitionByLetter('d', letter_order_2)->GetBegin(), 100u);
}

// A partition without a GUID (every basic MBR partition) does not end the
// search of its disk: the dynamic volumes listed after the basic
// partitions have GUIDs of their own.
TEST(Searches, GuidBehindAPartitionWithoutOne) {
  kiv::GUID volume, later;
  Common::Text2Guid(volume, "6A0B5D6E-0000-4000-8000-000000000001");
  Common::Text2Guid(later, "6A0B5D6E-0000-4000-8000-000000000002");
  BootModelComputer computer;
  computer.disks.resize(2);
  for (unsigned int i = 0; i < 3; ++i) {
    BootModelPartition p;
    p.begin = 10 + i;
    p.size = 1;
    computer.disks[0].partitions.push_back(p);
  }
  computer.disks[0].partitions[2].guid = volume;
  BootModelPartition other;
  other.begin = 99;
  other.size = 1;
  other.guid = later;
  computer.disks[1].partitions.push_back(other);
  BootModel model({computer});
  auto c = model.Computer(0);
  auto found = c->GetPartitionByGuid(volume, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetBegin(), 12u);
  found = c->GetPartitionByGuid(later, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetBegin(), 99u);
}

// Disks of three points in time of an archive computer (and one of none).
std::vector<BootModelComputer> Archive() {
  BootModelComputer computer;
  computer.kind = BootModelComputer::Kind::kArchive;
  computer.id = 3;
  const int pits[] = {0, 1, 1, -1};
  for (unsigned int d = 0; d < 4; ++d) {
    BootModelDisk disk;
    disk.id = 10 + d;
    disk.pit = pits[d];
    disk.biosNumber = 0x80;
    disk.ntSerial = 0xAB;
    BootModelPartition p;
    p.begin = 100 * d;
    p.size = 10;
    Common::Text2Guid(p.guid, "AAAAAAAA-0000-4000-8000-000000000001");
    disk.partitions.push_back(p);
    computer.disks.push_back(disk);
  }
  return {computer};
}

TEST(ComputerHelper, DisksOfOnePointInTime) {
  BootModel model(Archive());
  auto computer = model.Computer(0);
  struct Case {
    const char* name;
    std::unique_ptr<kiv::pit_identifier> pit;
    std::vector<unsigned int> disks;
  };
  std::vector<Case> cases;
  cases.push_back({"no point in time", nullptr, {10, 11, 12, 13}});
  cases.push_back({"the first", std::make_unique<Testing::TaggedPitId>(3, 0), {10}});
  cases.push_back({"the second", std::make_unique<Testing::TaggedPitId>(3, 1), {11, 12}});
  cases.push_back({"another computer's", std::make_unique<Testing::TaggedPitId>(4, 1), {}});
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    kiv::ComputerInfoHelper helper(computer.get(), row.pit.get());
    std::vector<unsigned int> seen;
    auto it = helper.GetIterator();
    for (; it->IsValid(); it->Next()) {
      auto disk = it->GetObject();
      seen.push_back(dynamic_cast<const Testing::TaggedDiskId&>(*disk->GetIdentifier()).id);
    }
    EXPECT_FALSE(it->IsValid());
    EXPECT_EQ(it->GetObject(), nullptr) << "an exhausted iterator yields null";
    EXPECT_EQ(seen, row.disks);
    // The point-in-time searches look at those disks only.
    auto byNumber = computer->GetDiskByBiosNumber(0x80, row.pit.get());
    auto bySerial = computer->GetDiskByNtSerial(0xAB, row.pit.get());
    auto byGuid = computer->GetPartitionByGuid(model.Partition(0, 0, 0)->GetGuid(), row.pit.get());
    EXPECT_EQ(byNumber != nullptr, !row.disks.empty());
    EXPECT_EQ(bySerial != nullptr, !row.disks.empty());
    ASSERT_EQ(byGuid != nullptr, !row.disks.empty());
    if (byGuid) {
      EXPECT_EQ(byGuid->GetBegin(), 100u * (row.disks[0] - 10));
    }
    if (byNumber) {
      EXPECT_TRUE(kiv::IsDisksEqu(byNumber.get(), helper.GetDiskByBiosNumber(0x80).get()));
    }
  }
  computer.reset();
  cases.clear();
  EXPECT_EQ(model.Live(), 0);
}

TEST(ComputerHelper, NoComputer) {
  try {
    kiv::ComputerInfoHelper helper(nullptr, nullptr);
    FAIL() << "a helper without a computer was made";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kiv::kKivFailedOpenComputer);
    EXPECT_EQ(error.GetText(), Common::WString(TEXT_KIV_FAILED_OPEN_COMPUTER));
  }
}

TEST(Searches, LocalComputerOfTheWorkspace) {
  std::vector<BootModelComputer> computers(3);
  computers[0].kind = BootModelComputer::Kind::kArchive;
  computers[1].kind = BootModelComputer::Kind::kEmulated;
  computers[2].kind = BootModelComputer::Kind::kEmulated;
  BootModel model(computers);
  EXPECT_EQ(model.Workspace()->GetLocalComputer(), nullptr);
  model.Computers()[2].kind = BootModelComputer::Kind::kLocal;
  model.Computers()[2].id = 9;
  auto local = model.Workspace()->GetLocalComputer();
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(kiv::IsComputersEqu(local.get(), model.Computer(2).get()));
  EXPECT_EQ(local->GetPrimaryGroupId(), kiv::GUID());
  EXPECT_EQ(local->GetPrimaryGroupName(), "");
}

// Restored identifiers, identity lookups and serial numbers over a
// workspace of two computers.
std::vector<BootModelComputer> Restored() {
  std::vector<BootModelComputer> computers(2);
  for (unsigned int c = 0; c < 2; ++c) {
    computers[c].id = 1 + c;
    computers[c].disks.resize(2);
    for (unsigned int d = 0; d < 2; ++d) {
      computers[c].disks[d].id = 10 * (c + 1) + d;
      for (unsigned int i = 0; i < 2; ++i) {
        BootModelPartition p;
        p.begin = 1000 * c + 100 * d + i;
        p.size = 1;
        p.id = 100 * (c + 1) + 10 * d + i;
        computers[c].disks[d].partitions.push_back(p);
      }
    }
  }
  // Source 100 was restored twice on the second computer, 101 once.
  computers[1].disks[0].partitions[1].restoredId = 100;
  computers[1].disks[1].partitions[0].restoredId = 100;
  computers[1].disks[1].partitions[1].restoredId = 101;
  computers[0].disks[1].partitions[0].serial = std::string("\x01\x00\x02", 3);
  computers[0].disks[1].partitions[1].serial = std::string("\x01\x00", 2);
  computers[1].disks[0].partitions[0].serial = "NTFS";
  computers[1].disks[0].partitions[1].serial = "NTFS";
  return computers;
}

TEST(Lookups, RestoredPartitions) {
  BootModel model(Restored());
  const Testing::TaggedPartitionId source(100), once(101), never(110);
  auto target = model.Computer(1);
  auto twice = kiv::GetPartitionsByRestoredIdentifier(target.get(), &source);
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0]->GetBegin(), 1001u);
  EXPECT_EQ(twice[1]->GetBegin(), 1100u);
  EXPECT_EQ(kiv::GetPartitionsByRestoredIdentifier(target.get(), &once).size(), 1u);
  EXPECT_EQ(kiv::GetPartitionsByRestoredIdentifier(model.Disk(1, 0).get(), &once).size(), 0u);
  EXPECT_TRUE(kiv::GetPartitionsByRestoredIdentifier(model.Computer(0).get(), &source).empty())
      << "no partition of the first computer was restored";
  EXPECT_TRUE(kiv::GetPartitionsByRestoredIdentifier(target.get(), &never).empty());
  twice.clear();
  target.reset();
  EXPECT_EQ(model.Live(), 0);
}

TEST(Lookups, ByIdentifier) {
  BootModel model(Restored());
  auto workspace = model.Workspace();
  for (unsigned int id : {100u, 111u, 200u, 211u}) {
    SCOPED_TRACE(id);
    const Testing::TaggedPartitionId wanted(id);
    auto found = kiv::GetPartitionByIdentifier(workspace.get(), &wanted);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetBegin(), 1000u * (id / 100 - 1) + 100 * (id / 10 % 10) + id % 10);
    EXPECT_TRUE(kiv::IsPartitionsEqu(found.get(), &wanted));
  }
  const Testing::TaggedPartitionId missing(300);
  EXPECT_EQ(kiv::GetPartitionByIdentifier(workspace.get(), &missing), nullptr);
  const Testing::TaggedPartitionId onOther(200);
  EXPECT_EQ(kiv::GetPartitionByIdentifier(model.Computer(0).get(), &onOther), nullptr);
  EXPECT_EQ(kiv::GetPartitionByIdentifier(model.Disk(1, 0).get(), &onOther)->GetBegin(), 1000u);

  const Testing::TaggedDiskId disk(21);
  auto foundDisk = kiv::GetDiskByIdentifier(workspace.get(), &disk);
  ASSERT_NE(foundDisk, nullptr);
  EXPECT_TRUE(kiv::IsDisksEqu(foundDisk.get(), model.Disk(1, 1).get()));
  EXPECT_EQ(kiv::GetDiskByIdentifier(model.Computer(0).get(), &disk), nullptr);
  EXPECT_EQ(kiv::GetPartitionByIdentifier(workspace.get(), nullptr), nullptr);

  // Without an identifier an object is not even equal to itself.
  model.Computers()[0].disks[0].partitions[0].id = 0;
  auto anonymous = model.Partition(0, 0, 0);
  EXPECT_FALSE(kiv::IsPartitionsEqu(anonymous.get(), anonymous.get()));
  auto named = model.Partition(0, 0, 1);
  EXPECT_TRUE(kiv::IsPartitionsEqu(named.get(), named.get()));
  EXPECT_FALSE(kiv::IsPartitionsEqu(named.get(), anonymous.get()));

  const Testing::TaggedComputerId first(1), second(2);
  auto computer = model.Computer(1);
  EXPECT_FALSE(kiv::IsComputerPresentInList(computer.get(), {}));
  EXPECT_FALSE(kiv::IsComputerPresentInList(computer.get(), {&first}));
  EXPECT_TRUE(kiv::IsComputerPresentInList(computer.get(), {&first, &second}));

  const Testing::TaggedPitId pit(1, 0);
  model.Computers()[0].disks[1].pit = 0;
  EXPECT_TRUE(kiv::IsPitContainsDisk(&pit, model.Disk(0, 1).get()));
  EXPECT_FALSE(kiv::IsPitContainsDisk(&pit, model.Disk(0, 0).get()));
  EXPECT_TRUE(kiv::IsPitsContainsDisk({&pit}, model.Disk(0, 1).get()));
  EXPECT_FALSE(kiv::IsPitsContainsDisk({}, model.Disk(0, 1).get()));
  workspace.reset();
  foundDisk.reset();
  anonymous.reset();
  named.reset();
  computer.reset();
  EXPECT_EQ(model.Live(), 0);
}

TEST(Lookups, BySerialNumber) {
  BootModel model(Restored());
  struct Case {
    std::string serial;
    unsigned int computer;
    long long begin;
  };
  for (const Case& row : std::vector<Case>{{std::string("\x01\x00\x02", 3), 0, 100},
                                           {std::string("\x01\x00", 2), 0, 101},
                                           {std::string("\x01", 1), 0, -1},
                                           {"", 0, 0},
                                           {"NTFS", 1, 1000},
                                           {"", 1, 1100}}) {
    SCOPED_TRACE(row.begin);
    auto found = kiv::GetPartitionBySerialNumber(model.Computer(row.computer).get(), row.serial);
    EXPECT_EQ(found ? static_cast<long long>(found->GetBegin()) : -1, row.begin);
  }
  EXPECT_EQ(kiv::GetPartitionBySerialNumber(model.Disk(0, 1).get(), ""), nullptr)
      << "every partition of this disk has a serial";
  EXPECT_EQ(model.Live(), 0);
}

TEST(Identifiers, BinaryAgainstOtherFamilies) {
  const unsigned char bytes[] = {1, 2, 3};
  const kiv::bin_partition_identifier a(bytes, 3), b(bytes, 3), shorter(bytes, 2), emptyA(nullptr, 0),
      emptyB(bytes, 0);
  const Testing::TaggedPartitionId tagged(1);
  EXPECT_TRUE(a.IsEqu(&b));
  EXPECT_TRUE(b.IsEqu(&a));
  EXPECT_FALSE(a.IsEqu(&shorter));
  EXPECT_FALSE(shorter.IsEqu(&a));
  EXPECT_TRUE(emptyA.IsEqu(&emptyB));
  EXPECT_FALSE(emptyA.IsEqu(&tagged));
  EXPECT_FALSE(a.IsEqu(&tagged));
  EXPECT_FALSE(tagged.IsEqu(&a));
  EXPECT_TRUE(a.Clone()->IsEqu(&a));
  EXPECT_FALSE(a.IsEqu(nullptr));

  const kiv::bin_computer_identifier c1(bytes, 3), c2(bytes, 3), e1(nullptr, 0), e2(nullptr, 0);
  const Testing::TaggedComputerId taggedComputer(1);
  EXPECT_TRUE(c1.IsEqu(&c2));
  EXPECT_TRUE(e1.IsEqu(&e2));
  EXPECT_FALSE(c1.IsEqu(&taggedComputer));
  EXPECT_FALSE(taggedComputer.IsEqu(&c1));
  EXPECT_TRUE(c1.Clone()->IsEqu(&c2));

  const kiv::bin_disk_identifier d1(bytes, 1), d2(bytes, 1), d3(bytes + 1, 1), de1(nullptr, 0), de2(nullptr, 0);
  const Testing::TaggedDiskId taggedDisk(1);
  EXPECT_TRUE(d1.IsEqu(&d2));
  EXPECT_FALSE(d1.IsEqu(&d3));
  EXPECT_TRUE(de1.IsEqu(&de2));
  EXPECT_FALSE(d1.IsEqu(&taggedDisk));
  EXPECT_FALSE(taggedDisk.IsEqu(&d1));
  EXPECT_TRUE(d1.Clone()->IsEqu(&d2));

  // A model object against a binary identifier, both ways.
  BootModelComputer computer;
  computer.disks.resize(1);
  BootModelPartition p;
  p.id = 1;
  computer.disks[0].partitions.push_back(p);
  BootModel model({computer});
  auto partition = model.Partition(0, 0, 0);
  EXPECT_TRUE(kiv::IsPartitionsEqu(partition.get(), &tagged));
  EXPECT_FALSE(kiv::IsPartitionsEqu(partition.get(), &a));
  EXPECT_FALSE(a.IsEqu(partition->GetIdentifier().get()));
}

}  // namespace
