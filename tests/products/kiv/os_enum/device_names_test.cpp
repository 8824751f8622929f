// Linux device names of model objects, and load options filled from
// partitions and partitions found from load options (over the recording
// fake of the load-option interface).

#include "products/kiv/os_enum/device_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/trace.h"
#include "products/kiv/os_enum/trace_description.h"
#include "testing/boot_model.h"
#include "testing/uefi_load_options_fake.h"

namespace device_names_test {

using Testing::BootModel;
using Testing::BootModelComputer;
using Testing::BootModelDisk;
using Testing::BootModelPartition;
using Testing::UefiLoadOptionsFake;

Common::WString W(const char16_t* text) { return Common::ToWString(text); }

std::vector<std::string>& Messages() {
  static std::vector<std::string> seen;
  return seen;
}

void MessageSink(Common::EventLevel level, unsigned int module, unsigned int, const unsigned short* text) {
  if (level == Common::kEventInformation && module == 0x39)
    Messages().push_back(text ? Common::WStringToUtf8(Common::WString(text)) : std::string());
}

class DeviceNames : public ::testing::Test {
 protected:
  void SetUp() override {
    Messages().clear();
    Common::EnableDefaultEventFunc(false);
    ASSERT_TRUE(Common::AddEventFunc(&MessageSink));
  }
  void TearDown() override {
    Common::RemoveEventFunc(&MessageSink);
    Common::EnableDefaultEventFunc(true);
  }
};

BootModelDisk DeviceDisk(unsigned int kind, unsigned int host, unsigned int bus, unsigned int target, int pit = -1) {
  BootModelDisk disk;
  disk.interfaceType = kind;
  disk.host = host;
  disk.bus = bus;
  disk.target = target;
  disk.pit = pit;
  BootModelPartition first;
  first.numbers[0] = 1;
  BootModelPartition second;
  second.numbers[0] = 2;
  BootModelPartition unnumbered;
  disk.partitions = {first, second, unnumbered};
  return disk;
}

TEST_F(DeviceNames, GuessesFromTheInterfaceAndTheTriplets) {
  BootModelComputer computer;
  computer.disks = {DeviceDisk(3, 1, 0, 1), DeviceDisk(1, 0, 0, 1), DeviceDisk(1, 0, 0, 0), DeviceDisk(1, 1, 0, 0),
                    DeviceDisk(13, 0, 0, 0), DeviceDisk(12, 0, 0, 1)};
  BootModel model({computer});
  struct Case {
    unsigned int disk;
    const char* name;
  };
  // The IDE disk counts among the triplets as well: (0,0,0) < (0,0,1) <
  // (1,0,0) < (1,0,1), duplicates collapsing.
  const std::vector<Case> cases = {{0, "hdf"}, {1, "sdb"}, {2, "sda"}, {3, "sdc"}, {4, ""}, {5, "sdb"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    Messages().clear();
    EXPECT_EQ(kiv::GetApproximateDeviceLinuxName(model.Disk(0, c.disk).get()), c.name);
    // Every guess is reported, an empty one too; interface 13 reports nothing.
    EXPECT_EQ(Messages().size(), c.disk == 4 ? 0u : 1u);
    if (!Messages().empty()) {
      EXPECT_NE(Messages()[0].find(c.name), std::string::npos) << Messages()[0];
    }
  }
  Messages().clear();
  EXPECT_EQ(kiv::GetApproximateDeviceLinuxName(model.Partition(0, 1, 1).get()), "sdb2");
  EXPECT_EQ(Messages().size(), 2u);  // the disk's guess and the partition's
  EXPECT_EQ(kiv::GetApproximateDeviceLinuxName(model.Partition(0, 2, 2).get()), "");  // number 0
  EXPECT_EQ(kiv::GetApproximateDeviceLinuxName(model.Partition(0, 4, 0).get()), "");
  EXPECT_EQ(model.Live(), 0);
}

TEST_F(DeviceNames, OnlyTheDisksOfThePointInTimeCount) {
  BootModelComputer computer;
  computer.kind = BootModelComputer::Kind::kArchive;
  computer.id = 4;
  computer.disks = {DeviceDisk(1, 0, 0, 0, 0), DeviceDisk(1, 0, 0, 5, 1), DeviceDisk(1, 0, 0, 9, 0)};
  BootModel model({computer});
  EXPECT_EQ(kiv::GetApproximateDeviceLinuxName(model.Disk(0, 2).get()), "sdb");  // (0,0,5) is of another time
  EXPECT_EQ(kiv::GetApproximateDeviceLinuxName(model.Disk(0, 1).get()), "sda");
}

TEST_F(DeviceNames, KnownNamesFirst) {
  BootModelComputer computer;
  computer.disks = {DeviceDisk(1, 0, 0, 0)};
  BootModelPartition& named = computer.disks[0].partitions[0];
  named.deviceName = W(u"/dev/nvme0n1p1");
  BootModelPartition& bare = computer.disks[0].partitions[1];
  bare.deviceName = W(u"/dev/");  // exactly the prefix: not a device name
  bare.humanReadableName = W(u"");
  BootModelPartition& human = computer.disks[0].partitions[2];
  human.deviceName = W(u"\\Device\\HarddiskVolume3");
  human.humanReadableName = W(u"vda3");
  BootModel model({computer});
  EXPECT_EQ(kiv::GetDeviceLinuxName(model.Partition(0, 0, 0).get()), "nvme0n1p1");
  EXPECT_EQ(kiv::GetDeviceLinuxName(model.Partition(0, 0, 1).get()), "sda2");
  EXPECT_EQ(kiv::GetDeviceLinuxName(model.Partition(0, 0, 2).get()), "vda3");
  EXPECT_EQ(kiv::GetHumanReadableDeviceLinuxName(model.Partition(0, 0, 0).get()), "/dev/nvme0n1p1");
}

kiv::GUID DeviceGuid(const char* text) {
  kiv::GUID guid;
  EXPECT_TRUE(Common::Text2Guid(guid, text));
  return guid;
}

BootModel LoadOptionModel(BootModelComputer::Kind kind) {
  BootModelComputer computer;
  computer.kind = kind;
  BootModelDisk mbr;
  mbr.psType = kiv::kPsTypeMbr;
  mbr.ntSerial = 0xA1B2C3D4;
  BootModelPartition p0;
  p0.begin = 2048;
  p0.size = 1000;
  p0.index = 0;
  p0.numbers[2] = 1;
  BootModelPartition p1;
  p1.begin = 4096;
  p1.size = 5000;
  p1.index = 1;
  p1.numbers[2] = 2;
  mbr.partitions = {p0, p1};
  BootModelDisk gpt;
  gpt.psType = kiv::kPsTypeGpt;
  BootModelPartition esp;
  esp.begin = 2048;
  esp.size = 0x10000;
  esp.index = 2;
  esp.guid = DeviceGuid("11111111-2222-3333-4444-555555555555");
  BootModelPartition zero;
  zero.begin = 0x20000;
  zero.size = 10;
  gpt.partitions = {esp, zero};
  BootModelDisk other;
  other.psType = kiv::kPsTypeOther;
  other.partitions = {p0};
  computer.disks = {mbr, gpt, other};
  return BootModel({computer});
}

TEST(LoadOptions, FilledFromMbrAndGptPartitions) {
  BootModel model = LoadOptionModel(BootModelComputer::Kind::kLocal);
  auto fake = std::make_shared<UefiLoadOptionsFake>();
  std::shared_ptr<Uefi::LoadOptions> options = fake;
  ASSERT_TRUE(kiv::CreateLoadOptionFromPartition(*model.Partition(0, 0, 1), options).IsSuccess());
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"SetNtSignature 2712847316", "SetPartitionNumber 2",
                                                   "SetPartitionStart 4096", "SetPartitionSize 5000"}));

  fake->calls.clear();
  ASSERT_TRUE(kiv::CreateLoadOptionFromPartition(*model.Partition(0, 1, 0), options).IsSuccess());
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"SetPartitionGUID 11111111-2222-3333-4444-555555555555",
                                                   "SetPartitionNumber 3", "SetPartitionStart 2048",
                                                   "SetPartitionSize 65536"}));

  // The same option leads back to each partition.
  std::unique_ptr<kiv::partition_info> found;
  auto computer = model.Computer(0);
  ASSERT_TRUE(kiv::GetPartitionByLoadOptions(*computer, options, found).IsSuccess());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetBegin(), 2048u);
  EXPECT_EQ(found->GetGuid(), DeviceGuid("11111111-2222-3333-4444-555555555555"));
  fake->calls.clear();
  ASSERT_TRUE(kiv::CreateLoadOptionFromPartition(*model.Partition(0, 0, 1), options).IsSuccess());
  ASSERT_TRUE(kiv::GetPartitionByLoadOptions(*computer, options, found).IsSuccess());
  EXPECT_EQ(found->GetBegin(), 4096u);
  found.reset();
  EXPECT_EQ(model.Live(), 1);  // the computer
}

TEST(LoadOptions, FailuresAndWhatTheyLeave) {
  BootModel model = LoadOptionModel(BootModelComputer::Kind::kLocal);
  auto fake = std::make_shared<UefiLoadOptionsFake>();
  std::shared_ptr<Uefi::LoadOptions> options = fake;

  // A zero GUID: 0x39000C without a cause, nothing written.
  Common::Error error = kiv::CreateLoadOptionFromPartition(*model.Partition(0, 1, 1), options);
  EXPECT_EQ(error.GetCode(), kiv::kKivLoadOptionNotFilled);
  EXPECT_TRUE(error.GetData() == nullptr || error.GetData()->Cause().IsSuccess());
  EXPECT_FALSE(fake->Written());

  // Another scheme: 0x39000C caused by 0x39000B.
  error = kiv::CreateLoadOptionFromPartition(*model.Partition(0, 2, 0), options);
  EXPECT_EQ(error.GetCode(), kiv::kKivLoadOptionNotFilled);
  ASSERT_NE(error.GetData(), nullptr);
  EXPECT_EQ(error.GetData()->Cause().GetCode(), kiv::kKivLoadOptionSchemeUnsupported);
  EXPECT_FALSE(fake->Written());

  // A setter's failure is the cause; the size's failure comes back as it is.
  fake->failures["SetPartitionStart"] = 0x12F0005;
  error = kiv::CreateLoadOptionFromPartition(*model.Partition(0, 0, 0), options);
  EXPECT_EQ(error.GetCode(), kiv::kKivLoadOptionNotFilled);
  EXPECT_EQ(error.GetData()->Cause().GetCode(), 0x12F0005u);
  fake->failures = {{"SetPartitionSize", 0x12F0009}};
  EXPECT_EQ(kiv::CreateLoadOptionFromPartition(*model.Partition(0, 0, 0), options).GetCode(), 0x12F0009u);

  // No load option yet: the codec makes one, and it is filled.
  std::shared_ptr<Uefi::LoadOptions> none;
  EXPECT_TRUE(kiv::CreateLoadOptionFromPartition(*model.Partition(0, 0, 0), none).IsSuccess());
  EXPECT_NE(none, nullptr);

  // Lookups: an archive computer is refused before the options are read.
  BootModel archive = LoadOptionModel(BootModelComputer::Kind::kArchive);
  auto reading = std::make_shared<UefiLoadOptionsFake>();
  std::shared_ptr<Uefi::LoadOptions> asked = reading;
  std::unique_ptr<kiv::partition_info> found = model.Partition(0, 0, 0);
  EXPECT_EQ(kiv::GetPartitionByLoadOptions(*archive.Computer(0), asked, found).GetCode(), kiv::kKivLoadOptionNotLocal);
  EXPECT_TRUE(reading->Gets().empty());
  EXPECT_EQ(found->GetBegin(), 2048u);  // untouched

  auto computer = model.Computer(0);
  reading->guid = DeviceGuid("99999999-2222-3333-4444-555555555555");
  EXPECT_EQ(kiv::GetPartitionByLoadOptions(*computer, asked, found).GetCode(), kiv::kKivLoadOptionNoPartition);
  reading->gpt = false;
  reading->signature = 0xA1B2C3D4;
  reading->number = 9;
  EXPECT_EQ(kiv::GetPartitionByLoadOptions(*computer, asked, found).GetCode(), kiv::kKivLoadOptionNoPartition);
  reading->signature = 0x1234;
  reading->number = 1;
  EXPECT_EQ(kiv::GetPartitionByLoadOptions(*computer, asked, found).GetCode(), kiv::kKivLoadOptionNoPartition);
  reading->failures["GetPartitionNumber"] = 0x12F0005;
  reading->signature = 0xA1B2C3D4;
  error = kiv::GetPartitionByLoadOptions(*computer, asked, found);
  EXPECT_EQ(error.GetCode(), kiv::kKivLoadOptionNoPartition);
  EXPECT_EQ(error.GetData()->Cause().GetCode(), 0x12F0005u);
  reading->failures = {{"GetPartitionGUID", 0x12F0005}};
  reading->gpt = true;
  EXPECT_EQ(kiv::GetPartitionByLoadOptions(*computer, asked, found).GetCode(), 0x12F0005u);  // unchanged
  EXPECT_EQ(found->GetBegin(), 2048u);
}

TEST(TraceDescriptions, ComputersDisksPartitions) {
  BootModelComputer computer;
  computer.kind = BootModelComputer::Kind::kLocal;
  BootModelDisk disk;
  disk.biosNumber = 0x80;
  disk.ntSerial = 0xFFFFFFFE;
  disk.guid = DeviceGuid("0a1b2c3d-2222-3333-4444-555555555555");
  BootModelPartition partition;
  partition.numbers[0] = 3;
  disk.partitions = {partition};
  computer.disks = {disk};
  BootModel model({computer});
  EXPECT_EQ(kiv::GetComputerTraceDescription(model.Computer(0).get()), "Computer - local");
  EXPECT_EQ(kiv::GetDiskTraceDescription(model.Disk(0, 0).get()),
            "Disk BIOS num - 128 GUID - 0A1B2C3D-2222-3333-4444-555555555555 NtSignature - -2");
  EXPECT_EQ(kiv::GetPartitionTraceDescription(model.Partition(0, 0, 0).get()), "Partition num - 3");
  model.State().computers[0].uefi = true;
  model.State().computers[0].kind = BootModelComputer::Kind::kArchive;
  model.State().computers[0].disks[0].guid = kiv::GUID();
  EXPECT_EQ(kiv::GetComputerTraceDescription(model.Computer(0).get()), "Computer - archive");
  EXPECT_EQ(kiv::GetDiskTraceDescription(model.Disk(0, 0).get()), "Disk NtSignature - -2");
  model.State().computers[0].kind = BootModelComputer::Kind::kEmulated;
  EXPECT_EQ(kiv::GetComputerTraceDescription(model.Computer(0).get()), "Computer - emulated");
}

}  // namespace
