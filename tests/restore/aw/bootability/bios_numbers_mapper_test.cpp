#include "restore/aw/bootability/bios_numbers_mapper.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "testing/boot_model.h"
#include "testing/recording_trace_sink.h"

namespace bios_numbers_mapper_test {

using RestoreAnywhere::BiosNumbersMapper;
using RestoreAnywhere::PartitionMap;
using Testing::BootModel;
using Testing::BootModelComputer;
using Testing::BootModelDisk;

BootModelDisk DiskRow(unsigned int id, unsigned int bios) {
  BootModelDisk disk;
  disk.id = id;
  disk.biosNumber = bios;
  disk.strid = Common::Utf8ToWString("disk" + std::to_string(id));
  disk.partitions.resize(1);
  disk.partitions[0].id = id * 10;
  disk.partitions[0].size = 100;
  return disk;
}

BootModelComputer ComputerRow(unsigned int id, std::vector<BootModelDisk> disks, bool uefi = false) {
  BootModelComputer computer;
  computer.id = id;
  computer.uefi = uefi;
  computer.disks = std::move(disks);
  return computer;
}

std::shared_ptr<kiv::partition_info> P(const BootModel& model, unsigned int c, unsigned int d) {
  return std::shared_ptr<kiv::partition_info>(model.Partition(c, d, 0));
}

unsigned int Number(const BiosNumbersMapper& mapper, const BootModel& model, unsigned int c, unsigned int d,
                    bool& reassigned) {
  return mapper.GetBiosNumber(*model.Disk(c, d), reassigned);
}

struct Expected {
  unsigned int number;
  bool reassigned;
};

TEST(BiosNumbers, InvalidNumbersGetFreeOnes) {
  struct Case {
    const char* name;
    std::vector<unsigned int> numbers;  // of the disks of computer 0, in its order
    std::vector<Expected> expected;
    std::size_t warnings;
  } cases[] = {
      {"0x80, 0x81 and 0", {0x80, 0x81, 0}, {{0x80, false}, {0x81, false}, {0x82, true}}, 1},
      {"two at 0 beside 0x80", {0, 0x80, 0}, {{0x81, true}, {0x80, false}, {0x82, true}}, 2},
      {"two at 0x80 are kept", {0x80, 0x80}, {{0x80, false}, {0x80, false}}, 0},
      {"a hole is filled, numbers held are skipped", {0x7F, 0x82, 0x80}, {{0x81, true}, {0x82, false}, {0x80, false}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BootModelDisk> disks;
    for (std::size_t d = 0; d < c.numbers.size(); ++d) disks.push_back(DiskRow(static_cast<unsigned>(d + 1), c.numbers[d]));
    BootModel model({ComputerRow(1, disks)});
    Testing::RecordingTraceSink trace;
    {
      // Restored partitions name the disks in the reverse order of the
      // computer's: numbers still follow the computer's order.
      PartitionMap map;
      for (std::size_t d = c.numbers.size(); d-- > 0;) {
        map[P(model, 0, static_cast<unsigned>(d))] = P(model, 0, static_cast<unsigned>(d));
      }
      auto mapper = BiosNumbersMapper::Create(map);
      for (std::size_t d = 0; d < c.numbers.size(); ++d) {
        bool reassigned = !c.expected[d].reassigned;
        EXPECT_EQ(Number(*mapper, model, 0, static_cast<unsigned>(d), reassigned), c.expected[d].number) << d;
        EXPECT_EQ(reassigned, c.expected[d].reassigned) << d;
      }
    }
    EXPECT_EQ(model.Live(), 0);
    const auto warnings = trace.Events(Common::kEventWarning, 29);
    ASSERT_EQ(warnings.size(), c.warnings);
    for (const auto& w : warnings) EXPECT_EQ(w.error.GetCode(), 0x1D01F4u);
  }
}

TEST(BiosNumbers, WarningNamesDiskOldAndNewNumber) {
  BootModel model({ComputerRow(1, {DiskRow(1, 0x80), DiskRow(2, 0x81), DiskRow(3, 0)})});
  Testing::RecordingTraceSink trace;
  PartitionMap map{{P(model, 0, 2), P(model, 0, 0)}, {P(model, 0, 1), P(model, 0, 2)}};
  auto mapper = BiosNumbersMapper::Create(map);
  const auto warnings = trace.Events(Common::kEventWarning, 29);
  ASSERT_EQ(warnings.size(), 1u);  // disk 3 occurs twice, and is recorded once
  EXPECT_EQ(warnings[0].text, "The disk disk3 has no valid BIOS number (0); it is taken as BIOS disk 130.");
  bool reassigned = false;
  EXPECT_EQ(Number(*mapper, model, 0, 2, reassigned), 0x82u);
  EXPECT_TRUE(reassigned);
}

TEST(BiosNumbers, SourceAndTargetComputersNumberedApart) {
  // Source: an archive computer whose only disk has no number; target: a
  // computer with 0x80 and a disk without a number.
  BootModel model({ComputerRow(1, {DiskRow(1, 0)}), ComputerRow(2, {DiskRow(2, 0x80), DiskRow(3, 0)})});
  PartitionMap map{{P(model, 1, 1), P(model, 0, 0)}};
  auto mapper = BiosNumbersMapper::Create(map);
  bool reassigned = false;
  EXPECT_EQ(Number(*mapper, model, 0, 0, reassigned), 0x80u);
  EXPECT_TRUE(reassigned);
  // 0x80 is held by a disk of the target that took no part: never given out.
  EXPECT_EQ(Number(*mapper, model, 1, 1, reassigned), 0x81u);
  reassigned = true;
  EXPECT_EQ(Number(*mapper, model, 1, 0, reassigned), 0u);  // not recorded
  EXPECT_TRUE(reassigned);
}

TEST(BiosNumbers, UefiComputerAnswersZero) {
  BootModel model({ComputerRow(1, {DiskRow(1, 0x80), DiskRow(2, 0)}, /*uefi=*/true)});
  Testing::RecordingTraceSink trace;
  PartitionMap map{{P(model, 0, 0), P(model, 0, 1)}};
  auto mapper = BiosNumbersMapper::Create(map);
  for (unsigned d = 0; d < 2; ++d) {
    bool reassigned = true;
    EXPECT_EQ(Number(*mapper, model, 0, d, reassigned), 0u);
    EXPECT_TRUE(reassigned);
    reassigned = false;
    EXPECT_EQ(Number(*mapper, model, 0, d, reassigned), 0u);
    EXPECT_FALSE(reassigned);
  }
  EXPECT_EQ(trace.Count(Common::kEventWarning, 29), 0u);
}

TEST(BiosNumbers, NullPartitionsAndAnEmptyMap) {
  BootModel model({ComputerRow(1, {DiskRow(1, 0)})});
  PartitionMap map{{P(model, 0, 0), nullptr}};
  auto mapper = BiosNumbersMapper::Create(map);
  bool reassigned = false;
  EXPECT_EQ(Number(*mapper, model, 0, 0, reassigned), 0x80u);
  auto empty = BiosNumbersMapper::Create({});
  reassigned = false;
  EXPECT_EQ(Number(*empty, model, 0, 0, reassigned), 0u);
  EXPECT_FALSE(reassigned);
}

}  // namespace
