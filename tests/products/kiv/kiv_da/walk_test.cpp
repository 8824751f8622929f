// Walks with a visitor over tables of computers, disks and partitions, and
// the three finders.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/text_table.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/kiv_da/kiv_errors.h"
#include "testing/boot_model.h"

namespace walk_test {

using Testing::BootModel;
using Testing::BootModelComputer;
using Testing::BootModelDisk;
using Testing::BootModelPartition;

BootModelPartition Part(unsigned long long begin) {
  BootModelPartition p;
  p.begin = begin;
  p.size = 100;
  return p;
}

BootModelDisk DiskOf(std::vector<unsigned long long> begins) {
  BootModelDisk d;
  d.sectors = 10000;
  for (unsigned long long b : begins) d.partitions.push_back(Part(b));
  return d;
}

// Two computers of two disks of two partitions each; the partitions begin
// at 1000 * computer + 100 * disk + 10 * partition + 1.
std::vector<BootModelComputer> Grid() {
  std::vector<BootModelComputer> computers(2);
  for (unsigned int c = 0; c < 2; ++c)
    for (unsigned int d = 0; d < 2; ++d)
      computers[c].disks.push_back(DiskOf({1000ull * c + 100 * d + 1, 1000ull * c + 100 * d + 11}));
  return computers;
}

// Records the first sector of every partition it is shown; answers Stop on
// the n-th visit (0: never).
class Recorder : public kiv::PartitionVisitor {
 public:
  explicit Recorder(int stopAt) : m_stopAt(stopAt) {}
  Action Do(kiv::partition_info& partition) override {
    seen.push_back(partition.GetBegin());
    return static_cast<int>(seen.size()) == m_stopAt ? Stop : Continue;
  }
  std::vector<unsigned long long> seen;

 private:
  int m_stopAt;
};

enum class Over { kDisk, kComputer, kWorkspace, kNullDisk, kNullComputer, kNullWorkspace };

struct WalkCase {
  const char* name;
  Over over;
  int stopAt;
  std::function<void(std::vector<BootModelComputer>&, Testing::BootModelState&)> damage;
  unsigned int code;
  std::vector<unsigned long long> seen;
};

TEST(Iterate, Walks) {
  const auto none = [](std::vector<BootModelComputer>&, Testing::BootModelState&) {};
  const std::vector<WalkCase> cases = {
      {"a disk to its end", Over::kDisk, 0, none, 0, {1, 11}},
      {"a computer to its end", Over::kComputer, 0, none, 0, {1, 11, 101, 111}},
      {"a workspace to its end", Over::kWorkspace, 0, none, 0, {1, 11, 101, 111, 1001, 1011, 1101, 1111}},
      {"stop on the first partition of a computer", Over::kComputer, 1, none, 0, {1}},
      {"stop on the first partition of a workspace", Over::kWorkspace, 1, none, 0, {1}},
      {"stop ends the whole walk, not the disk", Over::kWorkspace, 3, none, 0, {1, 11, 101}},
      {"a null partition after a visit", Over::kComputer, 0,
       [](auto& c, auto&) { c[0].disks[0].nullAt = 1; }, kiv::kKivIterateFailed, {1}},
      {"a null partition on a later disk", Over::kComputer, 0,
       [](auto& c, auto&) { c[0].disks[1].nullAt = 0; }, kiv::kKivIterateFailed, {1, 11}},
      {"a null partition ends the workspace walk", Over::kWorkspace, 0,
       [](auto& c, auto&) { c[1].disks[0].nullAt = 1; }, kiv::kKivIterateFailed, {1, 11, 101, 111, 1001}},
      {"a disk without an iterator", Over::kComputer, 0,
       [](auto& c, auto&) { c[0].disks[1].noIterator = true; }, kiv::kKivIterateFailed, {1, 11}},
      {"a null disk", Over::kComputer, 0, [](auto& c, auto&) { c[0].nullAt = 0; }, kiv::kKivIterateFailed, {}},
      {"a computer without an iterator", Over::kWorkspace, 0,
       [](auto& c, auto&) { c[1].noIterator = true; }, kiv::kKivIterateFailed, {1, 11, 101, 111}},
      {"a workspace without an iterator", Over::kWorkspace, 0, [](auto&, auto& s) { s.noIterator = true; },
       kiv::kKivIterateFailed, {}},
      {"no disk", Over::kNullDisk, 0, none, kiv::kKivIterateFailed, {}},
      {"no computer", Over::kNullComputer, 0, none, kiv::kKivIterateFailed, {}},
      {"no workspace", Over::kNullWorkspace, 0, none, kiv::kKivIterateFailed, {}},
      {"a stop before the fault hides it", Over::kComputer, 1,
       [](auto& c, auto&) { c[0].disks[0].nullAt = 1; }, 0, {1}},
  };
  for (const WalkCase& row : cases) {
    SCOPED_TRACE(row.name);
    BootModel model(Grid());
    row.damage(model.Computers(), model.State());
    Recorder visitor(row.stopAt);
    Common::Error result;
    switch (row.over) {
      case Over::kDisk:
        result = kiv::Iterate(model.Disk(0, 0).get(), visitor);
        break;
      case Over::kComputer:
        result = kiv::Iterate(model.Computer(0).get(), visitor);
        break;
      case Over::kWorkspace:
        result = kiv::Iterate(model.Workspace().get(), visitor);
        break;
      case Over::kNullDisk:
        result = kiv::Iterate(static_cast<kiv::disk_info*>(nullptr), visitor);
        break;
      case Over::kNullComputer:
        result = kiv::Iterate(static_cast<kiv::computer_info*>(nullptr), visitor);
        break;
      case Over::kNullWorkspace:
        result = kiv::Iterate(static_cast<kiv::computers_workspace*>(nullptr), visitor);
        break;
    }
    EXPECT_EQ(result.GetCode(), row.code);
    EXPECT_EQ(visitor.seen, row.seen);
    EXPECT_EQ(model.Live(), 0) << "every object of the walk is deleted";
  }
}

// The finders over one disk; each records what it matched and answers a
// chosen action.
template <class Finder>
class Recording : public Finder {
 public:
  template <class... Args>
  explicit Recording(kiv::PartitionVisitor::Action answer, Args... args) : Finder(args...), m_answer(answer) {}
  std::vector<unsigned long long> matched;

 protected:
  kiv::PartitionVisitor::Action Record(kiv::partition_info& p) {
    matched.push_back(p.GetBegin());
    return m_answer;
  }

 private:
  kiv::PartitionVisitor::Action m_answer;
};

class Esp : public Recording<kiv::FindEfiSystemPartitionFunctor> {
 public:
  using Recording::Recording;
  Action ProcessEfiPartition(kiv::partition_info& p) override { return Record(p); }
};
class Active : public Recording<kiv::FindActiveFatOrNtfsPartition> {
 public:
  using Recording::Recording;
  Action ProcessActiveFatOrNtfsPartition(kiv::partition_info& p) override { return Record(p); }
};
class BiosBoot : public Recording<kiv::FindBiosBootPartitionFunctor> {
 public:
  using Recording::Recording;
  Action ProcessBiosBootPartition(kiv::partition_info& p) override { return Record(p); }
};

enum class Kind { kEsp, kActiveFirstOnly, kActiveAny, kBiosBoot };

struct FinderCase {
  const char* name;
  Kind kind;
  unsigned int biosNumber;
  unsigned int psType;
  std::vector<BootModelPartition> partitions;
  kiv::PartitionVisitor::Action answer;
  std::vector<unsigned long long> matched;
};

BootModelPartition Row(unsigned long long begin, std::function<void(BootModelPartition&)> set) {
  BootModelPartition p = Part(begin);
  set(p);
  return p;
}

TEST(Finders, PresetNotFoundAndClearOnMatch) {
  using A = kiv::PartitionVisitor::Action;
  const auto esp = [](BootModelPartition& p) { p.partitionType = 0xEF; };
  const auto logicalEsp = [](BootModelPartition& p) {
    p.partitionType = 0xEF;
    p.primary = false;
  };
  const auto activeNtfs = [](BootModelPartition& p) {
    p.active = true;
    p.fs = 10;
  };
  const auto activeFat32 = [](BootModelPartition& p) {
    p.active = true;
    p.fs = 13;
  };
  const auto activeExt4 = [](BootModelPartition& p) {
    p.active = true;
    p.fs = 4;
  };
  const auto inactiveNtfs = [](BootModelPartition& p) { p.fs = 10; };
  const auto biosBoot = [](BootModelPartition& p) { p.type = kiv::BiosBootPartitionType(); };
  const auto basicData = [](BootModelPartition& p) {
    Common::Text2Guid(p.type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  };
  const unsigned int mbr = Fdisk::PS::Mbr, gpt = Fdisk::PS::Gpt;
  const std::vector<FinderCase> cases = {
      {"a primary ESP", Kind::kEsp, 0x80, gpt, {Row(1, esp)}, A::Continue, {1}},
      {"a logical 0xEF is no ESP", Kind::kEsp, 0x80, mbr, {Row(1, logicalEsp)}, A::Continue, {}},
      {"every ESP until one stops", Kind::kEsp, 0x80, gpt, {Row(1, esp), Row(2, esp), Row(3, esp)}, A::Stop, {1}},
      {"first BIOS disk only: not on 0x81", Kind::kActiveFirstOnly, 0x81, mbr, {Row(1, activeNtfs)}, A::Continue,
       {}},
      {"any BIOS disk: on 0x81", Kind::kActiveAny, 0x81, mbr, {Row(1, activeNtfs)}, A::Continue, {1}},
      {"first BIOS disk only: on 0x80", Kind::kActiveFirstOnly, 0x80, mbr, {Row(1, activeFat32)}, A::Continue, {1}},
      {"an inactive NTFS", Kind::kActiveAny, 0x80, mbr, {Row(1, inactiveNtfs)}, A::Continue, {}},
      {"an active ext4", Kind::kActiveAny, 0x80, mbr, {Row(1, activeExt4)}, A::Continue, {}},
      {"an active NTFS on a GPT disk", Kind::kActiveAny, 0x80, gpt, {Row(1, activeNtfs)}, A::Continue, {}},
      {"a BIOS boot partition", Kind::kBiosBoot, 0, gpt, {Row(1, basicData), Row(2, biosBoot)}, A::Continue, {2}},
      {"no BIOS boot partition", Kind::kBiosBoot, 0, gpt, {Row(1, basicData)}, A::Continue, {}},
  };
  for (const FinderCase& row : cases) {
    SCOPED_TRACE(row.name);
    BootModelComputer computer;
    BootModelDisk disk;
    disk.biosNumber = row.biosNumber;
    disk.psType = row.psType;
    disk.partitions = row.partitions;
    computer.disks.push_back(disk);
    BootModel model({computer});

    std::unique_ptr<kiv::PartitionVisitor> finder;
    std::vector<unsigned long long>* matched = nullptr;
    switch (row.kind) {
      case Kind::kEsp: {
        auto f = std::make_unique<Esp>(row.answer);
        matched = &f->matched;
        finder = std::move(f);
        break;
      }
      case Kind::kActiveFirstOnly:
      case Kind::kActiveAny: {
        auto f = std::make_unique<Active>(row.answer, row.kind == Kind::kActiveFirstOnly);
        matched = &f->matched;
        finder = std::move(f);
        break;
      }
      case Kind::kBiosBoot: {
        auto f = std::make_unique<BiosBoot>(row.answer);
        matched = &f->matched;
        finder = std::move(f);
        break;
      }
    }
    const Common::Error preset = finder->GetError();
    EXPECT_EQ(preset.GetCode(), kiv::kKivNotFound);
    EXPECT_EQ(preset.GetText(), row.kind == Kind::kEsp || row.kind == Kind::kBiosBoot
                                    ? Common::WString(TEXT_KIV_DA_ESP_NOT_FOUND)
                                    : Common::WString());

    EXPECT_TRUE(kiv::Iterate(model.Computer(0).get(), *finder).IsSuccess());
    EXPECT_EQ(*matched, row.matched);
    EXPECT_EQ(finder->GetError().GetCode(), row.matched.empty() ? kiv::kKivNotFound : 0u);
    EXPECT_EQ(model.Live(), 0);
  }
}

// What the processing operation sets stays the finder's answer.
TEST(Finders, ProcessingMaySetTheErrorAgain) {
  class Failing : public kiv::FindEfiSystemPartitionFunctor {
   public:
    Action ProcessEfiPartition(kiv::partition_info&) override {
      m_error = Common::Error(COMMON_LOCATION, 0x390001);
      return Stop;
    }
  };
  BootModelComputer computer;
  computer.disks.push_back(DiskOf({1}));
  computer.disks[0].partitions[0].partitionType = 0xEF;
  BootModel model({computer});
  Failing finder;
  EXPECT_TRUE(kiv::Iterate(model.Computer(0).get(), finder).IsSuccess());
  EXPECT_EQ(finder.GetError().GetCode(), 0x390001u);
}

}  // namespace
