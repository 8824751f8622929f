#include "products/kiv/os_detect/live_uefi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "common/text.h"
#include "grub_parser/uefi/bootvars/load_options.h"
#include "grub_parser/uefi/bootvars/variable.h"
#include "testing/boot_model.h"
#include "testing/efivarfs_standin.h"
#include "testing/mount_standin.h"
#include "testing/temp_dir.h"

namespace live_uefi_test {

// The unique GUID of ESP n.
std::string EspGuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "E5E5E5E5-0000-4000-8000-%012d", n + 1);
  return text;
}

// EFI system partitions of a GPT disk on the stand-in, each with
// EFI/Microsoft/Boot/BCD; `locked` of them held by the running system
// (access denied).
struct Esps {
  Esps(int count, int locked, Testing::BootModelComputer::Kind kind = Testing::BootModelComputer::Kind::kEmulated) {
    Testing::BootModelDisk disk;
    disk.id = 10;
    disk.sectors = 1 << 20;
    disk.psType = Fdisk::PS::Gpt;
    for (int n = 0; n < count; ++n) {
      const std::string root = m_dir.Join("esp" + std::to_string(n));
      EXPECT_EQ(
          Testing::RunShell("mkdir -p " + root + "/EFI/Microsoft/Boot && echo x > " + root + "/EFI/Microsoft/Boot/BCD"),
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
      EXPECT_TRUE(Common::Text2Guid(p.guid, EspGuid(n).c_str()));
      p.numbers[0] = p.numbers[1] = p.numbers[2] = p.numbers[3] = static_cast<unsigned int>(n + 1);
      disk.partitions.push_back(p);
    }
    Testing::BootModelComputer c;
    c.kind = kind;
    c.uefi = true;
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

// The firmware's entry: a hard-drive node of the ESP and the loader's path.
std::vector<unsigned char> Entry(const std::string& guid, unsigned int number, unsigned long long start) {
  std::shared_ptr<Uefi::LoadOptions> lo;
  EXPECT_TRUE(Uefi::LoadOptions::CreateNew(lo).IsSuccess());
  EXPECT_TRUE(lo->SetDescription(Common::Utf8ToWString("Windows Boot Manager")).IsSuccess());
  Uefi::GUID g;
  EXPECT_TRUE(Common::Text2Guid(g, guid.c_str()));
  EXPECT_TRUE(lo->SetPartitionGUID(g).IsSuccess());
  EXPECT_TRUE(lo->SetPartitionNumber(number).IsSuccess());
  EXPECT_TRUE(lo->SetPartitionStart(start).IsSuccess());
  unsigned long long size = 4096;
  EXPECT_TRUE(lo->SetPartitionSize(size).IsSuccess());
  EXPECT_TRUE(lo->SetPath(Common::Utf8ToWString("\\EFI\\Microsoft\\Boot\\bootmgfw.efi")).IsSuccess());
  Uefi::Constructor out;
  EXPECT_TRUE(static_cast<Uefi::LoadOptionsImpl&>(*lo).ToArray(out).IsSuccess());
  return out.Data();
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The running machine: BootCurrent's entry names its ESP, whatever the BCD
// stores say; without a usable BootCurrent the locked store decides.
class LiveUefiLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"efibootdump"}), "");
    Uefi::SetVariablesDirectory(m_store.Path());
  }
  void TearDown() override { Uefi::SetVariablesDirectory(Uefi::kDefaultVariablesDirectory); }

  unsigned long long Detect(Esps& esps, unsigned int code) {
    std::unique_ptr<kiv::computer_info> computer = esps.model->Computer(0);
    EXPECT_TRUE(computer->IsLocal());
    std::unique_ptr<kiv::partition_info> result;
    EXPECT_EQ(kiv::DetectUefiBootPartition(*computer, result).GetCode(), code);
    return result ? result->GetBegin() : 0;
  }

  Testing::EfivarfsStandin m_store;
};

TEST_F(LiveUefiLocal, BootCurrentsEntryNamesTheEspItBootedFrom) {
  const std::string boot = Testing::EfivarfsStandin::FileName("Boot0002");
  m_store.Put(boot, 7, Entry(EspGuid(1), 2, 2048 + 4096));
  m_store.Put(Testing::EfivarfsStandin::FileName("BootCurrent"), 6, {0x02, 0x00});
  // The entry as the firmware tools read it.
  const std::string dump = Testing::Capture("efibootdump -f " + m_store.Join(boot) + " 2>&1");
  const std::string hd = "Windows Boot Manager HD(2,GPT," + Lower(EspGuid(1)) +
                         ",0x1800,0x1000)/File(\\EFI\\Microsoft\\Boot\\bootmgfw.efi)";
  EXPECT_NE(dump.find(hd), std::string::npos) << dump;
  // Both stores locked: the search by store alone would find no single one.
  Esps esps(2, 2, Testing::BootModelComputer::Kind::kLocal);
  EXPECT_EQ(Detect(esps, 0), 2048u + 4096u);
  // On an emulated computer the firmware is not asked.
  Esps emulated(2, 2);
  std::unique_ptr<kiv::computer_info> computer = emulated.model->Computer(0);
  std::unique_ptr<kiv::partition_info> result;
  EXPECT_EQ(kiv::DetectUefiBootPartition(*computer, result).GetCode(), 0x39000Du);
}

TEST_F(LiveUefiLocal, WithoutAUsableBootCurrentTheSingleLockedStoreDecides) {
  struct Row {
    const char* what;
    bool current;  // BootCurrent present (naming Boot0002)
    bool entry;    // Boot0002 present, naming a partition of no disk here
    int locked;
    unsigned int code;
    unsigned long long begin;
  } rows[] = {
      {"no BootCurrent, one locked", false, false, 1, 0, 2048},
      {"no BootCurrent, two locked", false, false, 2, 0x39000D, 2048},
      {"BootCurrent without its entry", true, false, 1, 0, 2048},
      {"an entry of another disk", true, true, 1, 0, 2048},
      {"an entry of another disk, none locked", true, true, 0, 0x39000D, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Testing::EfivarfsStandin store;
    Uefi::SetVariablesDirectory(store.Path());
    if (row.current) store.Put(Testing::EfivarfsStandin::FileName("BootCurrent"), 6, {0x02, 0x00});
    if (row.entry) store.Put(Testing::EfivarfsStandin::FileName("Boot0002"), 7, Entry(EspGuid(7), 2, 2048));
    Esps esps(2, row.locked, Testing::BootModelComputer::Kind::kLocal);
    EXPECT_EQ(Detect(esps, row.code), row.begin);
  }
}

}  // namespace
