#include "restore/aw/bootability/mapped_objects_finder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/text.h"
#include "products/kiv/kiv_da/iteration.h"
#include "testing/boot_model.h"

namespace mapped_objects_finder_test {

using RestoreAnywhere::DiskMap;
using RestoreAnywhere::MappedLayout;
using RestoreAnywhere::MappedObjectsFinder;
using RestoreAnywhere::PartitionMap;
using Testing::BootModel;
using Testing::BootModelComputer;
using Testing::BootModelDisk;
using Testing::BootModelPartition;

std::string Narrow(const kiv::wstring& text) { return Common::WStringToUtf8(text); }

BootModelDisk DiskRow(const std::string& name, unsigned int id, unsigned int bios, unsigned int partitions,
                      unsigned long long first) {
  BootModelDisk disk;
  disk.id = id;
  disk.biosNumber = bios;
  disk.strid = Common::Utf8ToWString(name);
  for (unsigned int p = 0; p < partitions; ++p) {
    BootModelPartition row;
    row.id = id * 10 + p + 1;
    row.begin = first + p * 4096;
    row.size = 2048;
    row.numbers[0] = p + 1;
    row.strid = Common::Utf8ToWString(name + std::to_string(p + 1));
    disk.partitions.push_back(row);
  }
  return disk;
}

// Computer 0 (the archive, id 1): S (0x80; S1, S2) and S2 (0x81; S21).
// Computer 1 (the restored one, id 2): T (0x80; T1, T2) got S, U (0x81;
// U1) got S2, V (0x82; V1) is untouched, X (0x83; X1, X2) is restored onto
// itself, W (0x84) gets the disk O of another computer.
// Computer 2 (id 3): O (0x81).
BootModel Model() {
  BootModelComputer archive;
  archive.kind = BootModelComputer::Kind::kArchive;
  archive.id = 1;
  archive.disks = {DiskRow("S", 11, 0x80, 2, 2048), DiskRow("S2", 12, 0x81, 1, 2048)};
  BootModelComputer restored;
  restored.id = 2;
  restored.disks = {DiskRow("T", 21, 0x80, 2, 10240), DiskRow("U", 22, 0x81, 1, 63), DiskRow("V", 23, 0x82, 1, 2048),
                    DiskRow("X", 24, 0x83, 2, 2048), DiskRow("W", 25, 0x84, 0, 0)};
  BootModelComputer other;
  other.id = 3;
  other.disks = {DiskRow("O", 31, 0x81, 1, 2048)};
  return BootModel({archive, restored, other});
}

struct Handles {
  explicit Handles(const BootModel& m) : model(m) {}
  std::shared_ptr<kiv::disk_info> D(unsigned int c, unsigned int d) const {
    return std::shared_ptr<kiv::disk_info>(model.Disk(c, d));
  }
  std::shared_ptr<kiv::partition_info> P(unsigned int c, unsigned int d, unsigned int p) const {
    return std::shared_ptr<kiv::partition_info>(model.Partition(c, d, p));
  }
  const BootModel& model;
};

// The restore's maps; with `otherComputer` W got O, else U got S2.
void Maps(const Handles& h, bool otherComputer, DiskMap& disks, PartitionMap& partitions) {
  disks[h.D(1, 0)] = h.D(0, 0);
  if (otherComputer)
    disks[h.D(1, 4)] = h.D(2, 0);
  else
    disks[h.D(1, 1)] = h.D(0, 1);
  disks[h.D(1, 3)] = h.D(1, 3);
  partitions[h.P(1, 0, 0)] = h.P(0, 0, 0);
  partitions[h.P(1, 0, 1)] = h.P(0, 0, 1);
  if (!otherComputer) partitions[h.P(1, 1, 0)] = h.P(0, 1, 0);
  partitions[h.P(1, 3, 0)] = h.P(1, 3, 0);
  partitions[h.P(1, 3, 1)] = h.P(1, 3, 1);
}

std::string Name(const kiv::disk_info* disk) { return disk ? Narrow(disk->GetStrid()) : "nothing"; }
std::string Name(const kiv::partition_info* partition) { return partition ? Narrow(partition->GetStrid()) : "nothing"; }

TEST(MappedFinder, Directions) {
  BootModel model = Model();
  {
    Handles h(model);
    DiskMap disks;
    PartitionMap partitions;
    Maps(h, false, disks, partitions);
    MappedObjectsFinder finder(disks, partitions);
    EXPECT_EQ(finder.DiskPairs().size(), 3u);
    // The disk restored onto itself is no source disk.
    std::vector<std::string> sources;
    for (const auto& e : finder.SourceDisks().Elements()) sources.push_back(Name(e.GetObject().get()));
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, (std::vector<std::string>{"S", "S2"}));
    std::vector<std::string> overwritten;
    for (const auto& e : finder.OverwrittenPartitions().Elements()) overwritten.push_back(Name(e.GetObject().get()));
    std::sort(overwritten.begin(), overwritten.end());
    EXPECT_EQ(overwritten, (std::vector<std::string>{"T1", "T2", "U1"}));

    struct DiskCase {
      const char* name;
      unsigned int c, d;
      std::string previous;
    } diskCases[] = {
        {"an archive disk restored onto T", 1, 0, "S"},
        {"the archive disk itself", 0, 0, "nothing"},
        {"an untouched disk", 1, 2, "V"},
        {"a disk restored onto itself", 1, 3, "X"},
        {"the other archive disk, by a clone", 1, 1, "S2"},
    };
    for (const DiskCase& c : diskCases) {
      SCOPED_TRACE(c.name);
      auto disk = model.Disk(c.c, c.d)->Clone();
      EXPECT_EQ(Name(finder.GetPreviousDisk(*disk).get()), c.previous);
    }
    // Mapped disks come back as the map's objects; an untouched one as a
    // new clone.
    for (const auto& [restored, earlier] : disks)
      if (Name(restored.get()) == "T") {
        EXPECT_EQ(finder.GetPreviousDisk(*model.Disk(1, 0)), earlier);
      }
    auto v = h.D(1, 2);
    auto previousV = finder.GetPreviousDisk(*v);
    EXPECT_NE(previousV, v);
    EXPECT_TRUE(kiv::IsDisksEqu(previousV.get(), v.get()));

    struct PartitionCase {
      const char* name;
      unsigned int c, d, p;
      std::string current;
    } partitionCases[] = {
        {"p onto q", 0, 0, 0, "T1"},
        {"the second", 0, 0, 1, "T2"},
        {"q's old content is gone", 1, 0, 0, "nothing"},
        {"U1's too", 1, 1, 0, "nothing"},
        {"onto itself", 1, 3, 1, "X2"},
        {"untouched", 1, 2, 0, "V1"},
        {"another computer's, untouched", 2, 0, 0, "O1"},
    };
    for (const PartitionCase& c : partitionCases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Name(finder.GetCurrentPart(h.P(c.c, c.d, c.p)).get()), c.current);
    }
    // An untouched partition is the same reference.
    auto v1 = h.P(1, 2, 0);
    EXPECT_EQ(finder.GetCurrentPart(v1), v1);
    EXPECT_EQ(finder.GetCurrentPart(nullptr), nullptr);
  }
  EXPECT_EQ(model.Live(), 0);
}

class SomeDevice : public Fdisk::SimpleDisk {
 public:
  Common::Error IoOp(Fdisk::DiskOp, unsigned long long, void*, unsigned long long) override { return {}; }
};

TEST(MappedLayoutTest, GrubReferencesAsTheEarlierLayoutMeantThem) {
  BootModel model = Model();
  {
    Handles h(model);
    for (bool otherComputer : {false, true}) {
      SCOPED_TRACE(otherComputer ? "W got the disk of another computer" : "U got S2");
      DiskMap disks;
      PartitionMap partitions;
      Maps(h, otherComputer, disks, partitions);
      MappedObjectsFinder finder(disks, partitions);
      auto t = model.Disk(1, 0);
      SomeDevice device;
      MappedLayout layout(finder, *t, device);
      EXPECT_EQ(layout.GetBootDevice(), &device);
      EXPECT_EQ(layout.GetRootDisk(), t.get());
      EXPECT_EQ(layout.GetBiosBootPartition(), nullptr);

      struct BiosCase {
        unsigned int number;
        std::string disk;
      } biosCases[] = {
          {0xFF, "T"},
          {0x80, "T"},
          // S2 had 0x81 on the archive; O had it on another computer.
          {0x81, otherComputer ? "nothing" : "U"},
          {0x82, "nothing"},  // V took no part
          {0x83, "nothing"},  // X's earlier self is of the restored computer
          {0x00, "nothing"},
      };
      for (const BiosCase& c : biosCases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(Name(layout.FindDiskByBiosNumber(c.number).get()), c.disk);
      }

      struct IndexCase {
        unsigned int d;  // of the restored computer
        unsigned int index;
        std::string partition;
      } indexCases[] = {
          {0, 0, "T1"},  // partition number 1 of S
          {0, 1, "T2"},
          {0, 2, "nothing"},
          {0, ~0u, "nothing"},
          {2, 0, "V1"},  // untouched: its own partition
          {3, 1, "X2"},
      };
      for (const IndexCase& c : indexCases) {
        SCOPED_TRACE(std::to_string(c.d) + "/" + std::to_string(c.index));
        auto disk = model.Disk(1, c.d);
        EXPECT_EQ(Name(layout.FindPartitionByIndex(*disk, c.index).get()), c.partition);
      }
      // An earlier disk has no earlier state of its own.
      EXPECT_EQ(layout.FindPartitionByIndex(*model.Disk(0, 0), 0), nullptr);

      // Sectors of S's layout.
      EXPECT_EQ(Name(layout.FindPartitionBySector(*t, 2048).get()), "T1");
      EXPECT_EQ(Name(layout.FindPartitionBySector(*t, 6144).get()), "T2");
      EXPECT_EQ(Name(layout.FindPartitionBySector(*t, 6143).get()), "nothing");
      EXPECT_EQ(Name(layout.FindPartitionBySector(*t, 10240).get()), "nothing");  // T1's own start
      EXPECT_EQ(Name(layout.FindPartitionOwner(*model.Partition(1, 0, 1)).get()), "T");
    }
    // 0xFF is the root disk also when the root disk is in no map.
    DiskMap none;
    PartitionMap nothing;
    MappedObjectsFinder empty(none, nothing);
    auto v = model.Disk(1, 2);
    SomeDevice device;
    MappedLayout layout(empty, *v, device);
    EXPECT_EQ(Name(layout.FindDiskByBiosNumber(0xFF).get()), "V");
    EXPECT_EQ(Name(layout.FindDiskByBiosNumber(0x82).get()), "nothing");
  }
  EXPECT_EQ(model.Live(), 0);
}

}  // namespace
