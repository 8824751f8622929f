// The boot restore over the table model: the correspondence of disks and
// partitions before and after a commit, the dispatch of the partition pass,
// the order of the steps, the Linux hand-over, and what a failing or
// throwing repair leaves.

#include "products/kiv/cfg_os/winboot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/os_enum/os_info.h"
#include "testing/boot_model.h"
#include "testing/boot_restore_spies.h"

namespace winboot_test {

using Testing::BootModel;
using Testing::BootModelComputer;
using Testing::BootModelDisk;
using Testing::BootModelPartition;
using Testing::SpyBootRestore;
using Testing::SpyFault;
using Testing::TagOf;

BootModelPartition P(unsigned int id, unsigned int restored, unsigned long long begin) {
  BootModelPartition p;
  p.id = id;
  p.restoredId = restored;
  p.begin = begin;
  p.size = 1000;
  p.numbers[0] = id;
  return p;
}
BootModelDisk D(unsigned int id, unsigned int restored, unsigned int ps, std::vector<BootModelPartition> parts,
                int pit = -1) {
  BootModelDisk d;
  d.id = id;
  d.restoredId = restored;
  d.psType = ps;
  d.pit = pit;
  d.sectors = 1 << 20;
  d.partitions = std::move(parts);
  return d;
}
BootModelComputer C(unsigned int id, BootModelComputer::Kind kind, std::vector<BootModelDisk> disks) {
  BootModelComputer c;
  c.id = id;
  c.kind = kind;
  c.disks = std::move(disks);
  return c;
}

constexpr unsigned int kMbr = Fdisk::PS::Mbr;
constexpr unsigned int kGpt = Fdisk::PS::Gpt;
using Kind = BootModelComputer::Kind;

// Before: computer 1 with an MBR disk 10 (100, 101) and a GPT disk 11
// (110); archive computer 2 with a GPT disk 20 (200) and an MBR disk 21
// (210).
// After: disk 10 keeps 100, holds 101 moved as 103 (a pair), 104 restored
// from 210 and 105 from 200; disk 12 (restored from 21) holds 106 from 210,
// 107 and 109 from 200, and 108 made new. The archive is unchanged.
std::vector<BootModelComputer> BeforeRows() {
  return {C(1, Kind::kEmulated, {D(10, 0, kMbr, {P(100, 0, 2048), P(101, 0, 5000)}), D(11, 0, kGpt, {P(110, 0, 2048)})}),
          C(2, Kind::kArchive, {D(20, 0, kGpt, {P(200, 0, 2048)}, 0), D(21, 0, kMbr, {P(210, 0, 2048)}, 0)})};
}
std::vector<BootModelComputer> AfterRows(unsigned char schemeType = 0) {
  std::vector<BootModelComputer> rows = {
      C(1, Kind::kEmulated,
        {D(10, 0, kMbr, {P(100, 0, 2048), P(103, 0, 5000), P(104, 210, 8000), P(105, 200, 11000)}),
         D(12, 21, kGpt, {P(106, 210, 2048), P(107, 200, 5000), P(108, 0, 8000), P(109, 200, 11000)})}),
      C(2, Kind::kArchive, {D(20, 0, kGpt, {P(200, 0, 2048)}, 0), D(21, 0, kMbr, {P(210, 0, 2048)}, 0)})};
  rows[0].disks[0].schemeType = schemeType;
  return rows;
}

struct Scenario {
  BootModel before{BeforeRows()};
  BootModel after{AfterRows()};
  Testing::TaggedPartitionId moved{103}, former{101};
  Testing::TaggedComputerId output{1};
  kiv::partition_identifier_pair_list pairs{{&moved, &former}};
  kiv::computer_identifier_list outputs{&output};
};

std::unique_ptr<kiv::partition_info> Find(const kiv::computers_workspace* workspace, unsigned int id) {
  const Testing::TaggedPartitionId tag(id);
  return kiv::GetPartitionByIdentifier(workspace, &tag);
}
unsigned int Tag(const std::unique_ptr<kiv::partition_info>& p) { return p ? TagOf(*p) : 0; }
unsigned int Tag(const std::unique_ptr<kiv::disk_info>& d) { return d ? TagOf(*d) : 0; }

TEST(BootRestoreCorrespondence, QueriesAnswerAsTheTablesSay) {
  Scenario s;
  SpyBootRestore restore;
  {
    auto before = s.before.Workspace();
    restore.Before(before.get());
  }
  bool ran = false;
  restore.during = [&](SpyBootRestore& r) {
    ran = true;
    const kiv::computers_workspace* after = r.GetAfterWorkspace();
    const kiv::computers_workspace* before = r.GetBeforeWorkspace();
    ASSERT_NE(before, nullptr);
    struct Row {
      const char* what;
      unsigned int got, expected;
    };
    auto kept = Find(after, 100), moved = Find(after, 103), restored = Find(after, 104), fresh = Find(after, 108);
    auto beforeMoved = Find(before, 101);
    const Row rows[] = {
        {"before self of a kept partition", Tag(r.GetBeforeSelfPartition(kept.get())), 100},
        {"before self of a moved partition, by its pair", Tag(r.GetBeforeSelfPartition(moved.get())), 101},
        {"before self of a new partition", Tag(r.GetBeforeSelfPartition(fresh.get())), 0},
        {"before source of a restored partition", Tag(r.GetBeforeSourcePartition(restored.get())), 210},
        {"before source of a kept partition", Tag(r.GetBeforeSourcePartition(kept.get())), 0},
        {"after source of a restored partition", Tag(r.GetAfterSourcePartition(restored.get())), 210},
        {"after self of a moved partition's former self", Tag(r.GetAfterSelfPartition(beforeMoved.get())), 103},
        {"after self of a kept partition", Tag(r.GetAfterSelfPartition(kept.get())), 100},
        {"before source disk of a restored disk", Tag(r.GetBeforeSourceDisk(s.after.Disk(0, 1).get())), 21},
        {"before self disk of a kept disk", Tag(r.GetBeforeSelfDisk(s.after.Disk(0, 0).get())), 10},
        {"before self disk of a new disk", Tag(r.GetBeforeSelfDisk(s.after.Disk(0, 1).get())), 0},
        {"before source disk of a kept disk", Tag(r.GetBeforeSourceDisk(s.after.Disk(0, 0).get())), 0},
        {"kept is not created just now", r.IsCreatedJustNow(*kept), false},
        {"moved is not created just now", r.IsCreatedJustNow(*moved), false},
        {"restored is created just now", r.IsCreatedJustNow(*restored), true},
        {"new is created just now", r.IsCreatedJustNow(*fresh), true},
        {"kept is not copied or created", r.CheckPartitionWasCopiedOrCreated(kept.get()), false},
        {"moved is copied", r.CheckPartitionWasCopiedOrCreated(moved.get()), true},
        {"new without pair or source is not", r.CheckPartitionWasCopiedOrCreated(fresh.get()), false},
    };
    for (const Row& row : rows) EXPECT_EQ(row.got, row.expected) << row.what;

    // 210 was restored twice: to 104 on disk 10, then 106 on disk 12.
    auto source210 = Find(after, 210);
    std::vector<unsigned int> targets;
    for (const auto& t : r.GetAfterTargetPartitions(source210.get())) targets.push_back(TagOf(*t));
    EXPECT_EQ(targets, (std::vector<unsigned int>{104, 106}));

    // Three targets of 200: 105 on disk 10, 107 and 109 on disk 12.
    auto source200 = Find(after, 200);
    auto disk12 = s.after.Disk(0, 1), disk10 = s.after.Disk(0, 0), disk11 = s.before.Disk(0, 1);
    auto target109 = Find(after, 109);
    EXPECT_EQ(Tag(r.GetAfterTargetPartition(source200.get(), kept.get(), disk12.get())), 107u)
        << "none is the preferred partition; two are on the preferred disk: the first of them";
    EXPECT_EQ(Tag(r.GetAfterTargetPartition(source200.get(), target109.get(), disk10.get())), 109u)
        << "the preferred partition wins over the preferred disk";
    EXPECT_EQ(Tag(r.GetAfterTargetPartition(source200.get(), kept.get(), disk11.get())), 105u)
        << "nothing preferred matches: the first candidate";
    EXPECT_EQ(Tag(r.GetAfterTargetPartition(kept.get(), kept.get(), disk10.get())), 0u);
    EXPECT_EQ(Tag(r.GetTargetPartition(beforeMoved.get(), nullptr, nullptr, true)), 103u);
    EXPECT_EQ(Tag(r.GetTargetPartition(source200.get(), nullptr, disk12.get(), false)), 107u);

    auto c1 = s.after.Computer(0), c2 = s.after.Computer(1);
    EXPECT_TRUE(r.IsComputerUsedAsOutput(c1.get(), s.outputs));
    EXPECT_FALSE(r.IsComputerUsedAsOutput(c2.get(), s.outputs));
    EXPECT_TRUE(r.IsComputerUsedAsInput(c1.get(), {}, s.outputs));
  };
  {
    auto after = s.after.Workspace();
    restore.After(after.get(), s.outputs, s.pairs);
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(restore.GetAfterWorkspace(), nullptr) << "the after workspace is borrowed only during After";
  EXPECT_TRUE(restore.GetRepairWarning().IsSuccess());
}

TEST(BootRestoreCorrespondence, EmptyPairsAndNoBefore) {
  Scenario s;
  {
    SpyBootRestore restore;
    auto before = s.before.Workspace();
    restore.Before(before.get());
    restore.during = [&](SpyBootRestore& r) {
      auto beforeMoved = Find(r.GetBeforeWorkspace(), 101);
      auto moved = Find(r.GetAfterWorkspace(), 103);
      EXPECT_EQ(r.GetAfterSelfPartition(beforeMoved.get()), nullptr);
      EXPECT_EQ(r.GetBeforeSelfPartition(moved.get()), nullptr);
      EXPECT_FALSE(r.CheckPartitionWasCopiedOrCreated(moved.get()));
    };
    auto after = s.after.Workspace();
    restore.After(after.get(), s.outputs, {});
  }
  // Without Before, every partition counts as created just now.
  SpyBootRestore fresh;
  for (unsigned int d = 0; d < 2; ++d)
    for (unsigned int p = 0; p < 4; ++p) {
      auto partition = s.after.Partition(0, d, p);
      EXPECT_TRUE(fresh.IsCreatedJustNow(*partition)) << d << " " << p;
      EXPECT_EQ(fresh.GetBeforeSelfPartition(partition.get()), nullptr);
      EXPECT_EQ(fresh.GetBeforeSourcePartition(partition.get()), nullptr);
    }
  EXPECT_EQ(s.before.Live(), 0);
  EXPECT_EQ(s.after.Live(), 0);
}

// The calls of one After over the scenario, with the disk 10 scheme code.
std::vector<std::string> CallsOf(unsigned char schemeType, const kiv::computer_identifier_list* outputs = nullptr) {
  Scenario s;
  s.after.Computers() = AfterRows(schemeType);
  SpyBootRestore restore;
  auto before = s.before.Workspace();
  restore.Before(before.get());
  Testing::NotingWorkspace after(s.after.Workspace(), restore.calls);
  restore.After(&after, outputs ? *outputs : s.outputs, s.pairs);
  return restore.calls;
}

TEST(BootRestoreSequence, DispatchByTheSchemesAndTheStepOrder) {
  const std::vector<std::string> expected = {
      "PushState",
      "SetTmpMode",
      // 103 was moved and 104 restored MBR to MBR: nothing without a scheme
      // code; 100 and 108 are untouched; the archive is not walked.
      "UefiToBiosMigration 105",
      "BiosToUefiMigraton 106",
      "UefiToUefiBootabilityRestore 107",
      "UefiToUefiBootabilityRestore 109",
      "FixUefiBootVariables",
      "RestoreWindowsLoader 1",
      "RestoreAnywhere 1",
      "FixRegistries 1",
      "PopState",
  };
  EXPECT_EQ(CallsOf(0), expected);

  std::vector<std::string> withScheme = expected;
  withScheme.insert(withScheme.begin() + 2, {"FixRetainedBootSector 103", "FixRetainedBootSector 104"});
  EXPECT_EQ(CallsOf(1), withScheme);

  // No outputs: the partition pass and the UEFI step still run.
  const kiv::computer_identifier_list none;
  const std::vector<std::string> partitionPassOnly(expected.begin(), expected.begin() + 7);
  std::vector<std::string> noOutputs = partitionPassOnly;
  noOutputs.push_back("PopState");
  EXPECT_EQ(CallsOf(0, &none), noOutputs);
}

TEST(BootRestoreSequence, LinuxHandOverGetsTheDiskAndPartitionPairs) {
  Scenario s;
  SpyBootRestore restore;
  auto before = s.before.Workspace();
  restore.Before(before.get());
  auto after = s.after.Workspace();
  restore.After(after.get(), s.outputs, s.pairs);
  std::sort(restore.linuxDisks.begin(), restore.linuxDisks.end());
  std::sort(restore.linuxPartitions.begin(), restore.linuxPartitions.end());
  using Pairs = std::vector<std::pair<unsigned int, unsigned int>>;
  // Disk 12 maps to its source 21, disk 10 to itself.
  EXPECT_EQ(restore.linuxDisks, (Pairs{{10, 10}, {12, 21}}));
  // Kept and moved partitions map to their former selves, restored ones to
  // their sources; the new 108 has no counterpart.
  EXPECT_EQ(restore.linuxPartitions,
            (Pairs{{100, 100}, {103, 101}, {104, 210}, {105, 200}, {106, 210}, {107, 200}, {109, 200}}));
}

TEST(BootRestoreSequence, TheSeamsPairsAreBeforeThenAfter) {
  Scenario s;
  SpyBootRestore restore;
  kiv::computer_list inputs, outputs;
  inputs.push_back(std::make_unique<Testing::TaggedComputerId>(1));
  inputs.push_back(std::make_unique<Testing::TaggedComputerId>(2));
  outputs.push_back(std::make_unique<Testing::TaggedComputerId>(1));
  auto before = s.before.Workspace();
  static_cast<kiv::boot_restore&>(restore).Before(before.get(), inputs, kiv::pit_list(), outputs);
  kiv::partition_pair_list replaced;
  replaced.emplace_back(std::make_unique<Testing::TaggedPartitionId>(101),
                        std::make_unique<Testing::TaggedPartitionId>(103));
  unsigned int formerOfMoved = 0;
  restore.during = [&](SpyBootRestore& r) {
    formerOfMoved = Tag(r.GetBeforeSelfPartition(Find(r.GetAfterWorkspace(), 103).get()));
  };
  auto after = s.after.Workspace();
  static_cast<kiv::boot_restore&>(restore).After(after.get(), outputs, replaced);
  EXPECT_EQ(formerOfMoved, 101u);
}

// Every step fails in each way in turn; the later steps still run, the
// selection is popped, and the warning names each failure's object.
TEST(BootRestoreSequence, FailingAndThrowingRepairsLeaveTheRestRunning) {
  const char* steps[] = {"FixUefiBootVariables", "RestoreWindowsLoader", "RestoreAnywhere",
                         "FixRegistries"};
  const std::vector<std::string> all = CallsOf(0);
  for (SpyFault fault : {SpyFault::kReturn, SpyFault::kThrow, SpyFault::kBadCast})
    for (const char* step : steps) {
      Scenario s;
      SpyBootRestore restore;
      auto before = s.before.Workspace();
      restore.Before(before.get());
      restore.faults[step] = fault;
      restore.faults["BiosToUefiMigraton"] = fault;
      Testing::NotingWorkspace after(s.after.Workspace(), restore.calls);
      ASSERT_NO_THROW(restore.After(&after, s.outputs, s.pairs)) << step;
      EXPECT_EQ(restore.calls, all) << step;
      ASSERT_EQ(restore.GetStepErrors().size(), 2u) << step;
      const Common::Error warning = restore.GetRepairWarning();
      EXPECT_EQ(warning.GetCode(), kiv::kKivBootRepairIncomplete);
      EXPECT_EQ(Common::WStringToUtf8(warning.GetText()), "boot repair incomplete");
      const unsigned int cause = fault == SpyFault::kBadCast ? Testing::kNamedVarsBadCast : Testing::kSpyError;
      std::vector<std::string> texts;
      for (Common::Error e = warning.GetSuberror(); e.Failed(); e = e.GetSuberror()) {
        EXPECT_EQ(e.GetCode(), kiv::kKivBootRepairStepFailed);
        texts.push_back(Common::WStringToUtf8(e.GetText()));
      }
      ASSERT_EQ(texts.size(), 2u);
      // The partition pass came first: its record names the partition by
      // disk, number and file system, and says its cause once.
      EXPECT_EQ(texts[0].rfind("The boot repair step failed: the boot repair of disk 1, partition 106 (no file system): ", 0),
                0u)
          << texts[0];
      EXPECT_EQ(texts[0].find("The boot repair step failed", 1), std::string::npos) << texts[0];
      char code[16];
      std::snprintf(code, sizeof code, "0x%X", cause);
      EXPECT_NE(texts[0].find(code), std::string::npos) << texts[0];
      for (const Common::Error& e : restore.GetStepErrors()) EXPECT_TRUE(e.Contains(cause)) << step;
      // The next After starts clean.
      restore.faults.clear();
      restore.calls.clear();
      Testing::NotingWorkspace again(s.after.Workspace(), restore.calls);
      restore.After(&again, s.outputs, s.pairs);
      EXPECT_TRUE(restore.GetRepairWarning().IsSuccess());
    }
}

// The warning's record and its steps must not share a code with the errors
// they wrap, or a caller could not tell a failed repair from one of them.
TEST(BootRestoreSequence, TheWarningsCodesAreTheirOwn) {
  const unsigned int taken[] = {kiv::kKivOsNoSystemPartition, 0x390021u /* no drive letter */,
                                0x390024u /* no ESX helper */};
  for (const unsigned int code : taken) {
    EXPECT_NE(kiv::kKivBootRepairIncomplete, code);
    EXPECT_NE(kiv::kKivBootRepairStepFailed, code);
  }
  EXPECT_NE(kiv::kKivBootRepairIncomplete, kiv::kKivBootRepairStepFailed);
}

TEST(BootRestoreSequence, ADestroyedRestoreReleasesTheSnapshot) {
  Scenario s;
  {
    SpyBootRestore restore;
    auto before = s.before.Workspace();
    restore.Before(before.get());
    restore.Before(before.get());  // a later Before replaces the snapshot
    EXPECT_NE(restore.GetBeforeWorkspace(), nullptr);
  }
  EXPECT_EQ(s.before.Live(), 0);
  SpyBootRestore noWorkspace;
  noWorkspace.Before(static_cast<kiv::computers_workspace*>(nullptr));
  noWorkspace.After(static_cast<kiv::computers_workspace*>(nullptr));
  EXPECT_TRUE(noWorkspace.calls.empty());
}

}  // namespace
