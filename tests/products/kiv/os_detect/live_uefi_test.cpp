#include "products/kiv/os_detect/live_uefi.h"

#include <gtest/gtest.h>

#include "testing/boot_model.h"
#include "testing/mount_standin.h"
#include "testing/temp_dir.h"

namespace {

// EFI system partitions on the stand-in, each with EFI/Microsoft/Boot/BCD;
// `locked` of them held by the running system (access denied).
struct Esps {
  Esps(int count, int locked) {
    Testing::BootModelDisk disk;
    disk.id = 10;
    disk.sectors = 1 << 20;
    for (int n = 0; n < count; ++n) {
      const std::string root = m_dir.Join("esp" + std::to_string(n));
      EXPECT_EQ(Testing::RunShell("mkdir -p " + root + "/EFI/Microsoft/Boot && echo x > " + root +
                                  "/EFI/Microsoft/Boot/BCD"),
                0);
      auto volume = m_mounts.Add(20 + n, Testing::MountStandinVolume::Kind::kSystem, root);
      if (n < locked) volume->unreadable.insert("BCD");
      Testing::BootModelPartition p;
      p.begin = 2048 + n * 4096;
      p.size = 4096;
      p.id = 100 + n;
      p.fs = 13;
      p.partitionType = 0xEF;
      p.mountId = 20 + n;
      disk.partitions.push_back(p);
    }
    Testing::BootModelComputer c;
    c.id = 1;
    c.disks.push_back(disk);
    model = std::make_unique<Testing::BootModel>(std::vector<Testing::BootModelComputer>{c});
  }
  Testing::TempDir m_dir;
  Testing::MountStandin m_mounts;
  std::unique_ptr<Testing::BootModel> model;
};

TEST(LiveUefi, OnlyASingleLockedBcdStoreNamesTheBootPartition) {
  struct Row {
    int esps, locked;
    unsigned int code;
    bool found;
    unsigned long long begin;
  } rows[] = {
      {2, 1, 0, true, 2048},
      {2, 2, 0x39000D, true, 2048},  // the first is kept, the answer says "no single one"
      {1, 0, 0x39000D, false, 0},
      {0, 0, 0x600003, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.esps) + " " + std::to_string(row.locked));
    Esps esps(row.esps, row.locked);
    std::unique_ptr<kiv::computer_info> computer = esps.model->Computer(0);
    std::unique_ptr<kiv::partition_info> result;
    // An emulated computer: the firmware of this machine is not asked.
    EXPECT_EQ(kiv::DetectUefiBootPartition(*computer, result).GetCode(), row.code);
    ASSERT_EQ(result != nullptr, row.found);
    if (result) {
      EXPECT_EQ(result->GetBegin(), row.begin);
    }
    result.reset();
    computer.reset();
    EXPECT_EQ(esps.model->Live(), 0);
  }
}

}  // namespace
