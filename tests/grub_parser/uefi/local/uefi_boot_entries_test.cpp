// The local computer's UEFI boot entries of a partition over the efivarfs
// stand-in: a GPT loop disk (its partition GUID as sgdisk reports it, the
// entries as efibootdump prints them), an MBR disk's template with the
// label id sfdisk gave it, and the refusals.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "da_api/da_interface.h"
#include "fdisk/boot_entry.h"
#include "fdisk/computer.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/plain_computer.h"
#include "fdisk/tree_op.h"
#include "common/text_table.h"
#include "grub_parser/uefi/bootvars/boot_entries.h"
#include "grub_parser/uefi/bootvars/variable.h"
#include "linex/computer/linux_computer.h"
#include "grub_parser/uefi/local/uefi_boot_entries.h"
#include "linex/computer/vi_map.h"
#include "linex/computer/disk_u.h"
#include "linex/dsk_supp/bios_data.h"
#include "testing/classic_disk.h"
#include "testing/efivarfs_standin.h"
#include "tests/linex/dsk_supp/fixture_machine.h"

namespace uefi_boot_entries_test {

using DskSuppTest::FixtureMachine;
using DskSuppTest::Trim;

Common::WString W(const std::string& text) { return Common::WString(text.begin(), text.end()); }

BootEntryInformation Record(const std::string& description, const std::string& path,
                            std::vector<unsigned char> data = {}) {
  return BootEntryInformation{W(description), W(path), std::move(data)};
}

// The Boot#### files of the store, sorted.
std::vector<std::string> BootFiles(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 8 && name.compare(0, 4, "Boot") == 0 && std::isxdigit(static_cast<unsigned char>(name[4])) &&
          name[8] == '-')
        names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The store of every test of this file, pointed at once per test.
class UefiStore : public ::testing::Test {
 protected:
  void SetUp() override {
    m_previous = Uefi::GetVariablesDirectory();
    Uefi::SetVariablesDirectory(store.Path());
  }
  void TearDown() override { Uefi::SetVariablesDirectory(m_previous); }

  Testing::EfivarfsStandin store;

 private:
  std::string m_previous;
};

// A local machine of one GPT disk (sgdisk's first partition at 2048, 64 MiB)
// and one MBR disk, made once: loop devices are slow to set up.
class LocalDisks : public UefiStore {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(Testing::MissingPrograms({"losetup", "sfdisk", "sgdisk", "blockdev", "efibootdump"}).empty())
        << Testing::MissingPrograms({"losetup", "sfdisk", "sgdisk", "blockdev", "efibootdump"});
    dsk_supp::ResetBiosDataForTesting();
    VIMap<disk_u*>::GetMap().Clear();
    machine = new FixtureMachine();
    auto& gpt = machine->AddDisk("sdz", 80, "label: gpt\nstart=2048, size=131072\n");
    ASSERT_EQ(gpt.partitions.size(), 1u);
    const std::string info = Testing::Capture("sgdisk -i 1 " + Testing::Quote(gpt.image));
    const std::string key = "Partition unique GUID: ";
    const std::size_t at = info.find(key);
    ASSERT_NE(at, std::string::npos) << info;
    guid = Lower(Trim(info.substr(at + key.size(), 36)));
    auto& mbr = machine->AddDisk("sdy", 16, "label: dos\nlabel-id: 0x1234abcd\nstart=2048, type=83\n");
    ASSERT_EQ(mbr.partitions.size(), 1u);
    machine->Publish();
    Testing::RunShell("mkdir -p " + Testing::Quote(machine->root + "/etc/Kestrom") + " && : > " +
                      Testing::Quote(machine->root + "/etc/Kestrom/device.map"));
    machine->Use();
    SetLocalComputerMaker(&LinuxComputerMaker);
    computer = LoadLocalComputer(0);
    ASSERT_NE(computer, nullptr);
    for (stddisk* disk = computer->GetDisks().GetFirst(); disk; disk = disk->GetNext()) LoadDiskPs(disk);
    (void)TreeOperation(computer, false, nullptr, tree_operation_plain);
    for (holder* h = GetNextHolder(nullptr, computer); h; h = GetNextHolder(h, computer)) {
      if (!h->IsPartition() || !h->GetDisk()) continue;
      if (h->GetDisk()->GetPSType(0) == 8) gptPart = h;
      if (h->GetDisk()->GetPSType(0) == 2) mbrPart = h;
    }
    ASSERT_NE(gptPart, nullptr);
    ASSERT_NE(mbrPart, nullptr);
  }
  static void TearDownTestSuite() {
    if (computer) computer->Destroy();
    computer = nullptr;
    gptPart = mbrPart = nullptr;
    SetLocalComputerMaker(nullptr);
    dsk_supp::ResetDeviceMapsForTesting();
    delete machine;
    machine = nullptr;
  }

  static FixtureMachine* machine;
  static da_computer* computer;
  static holder* gptPart;
  static holder* mbrPart;
  static std::string guid;
};

FixtureMachine* LocalDisks::machine = nullptr;
da_computer* LocalDisks::computer = nullptr;
holder* LocalDisks::gptPart = nullptr;
holder* LocalDisks::mbrPart = nullptr;
std::string LocalDisks::guid;

TEST_F(LocalDisks, EntriesOfAGptPartitionAreWrittenOnceAndReadBack) {
  const std::vector<BootEntryInformation> list = {Record("Linux", "\\EFI\\debian\\shimx64.efi"),
                                                  Record("Other", "\\EFI\\other\\a.efi", {1, 2, 3})};
  // The classic model's own road reaches this library's callbacks.
  ASSERT_TRUE(::SetUefiBootVariables(*gptPart, list).IsSuccess());
  const std::vector<std::string> files = BootFiles(store.Path());
  ASSERT_EQ(files.size(), 2u);
  const char* paths[] = {"\\EFI\\debian\\shimx64.efi", "\\EFI\\other\\a.efi"};
  const char* names[] = {"Linux", "Other"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string dump = Testing::Capture("efibootdump -f " + Testing::Quote(store.Join(files[i])) + " 2>&1");
    EXPECT_NE(dump.find(names[i]), std::string::npos) << dump;
    const std::string node = "HD(1,GPT," + guid + ",0x800,0x20000)/File(" + paths[i] + ")";
    EXPECT_NE(Lower(dump).find(Lower(node)), std::string::npos) << dump << "\nwanted " << node;
  }

  std::vector<BootEntryInformation> read;
  ASSERT_TRUE(::GetUefiBootVariables(*gptPart, read).IsSuccess());
  // In the store's enumeration order.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(std::count(read.begin(), read.end(), list[0]), 1);
  EXPECT_EQ(std::count(read.begin(), read.end(), list[1]), 1);
  // The MBR disk's partition is named by none of them.
  std::vector<BootEntryInformation> none;
  ASSERT_TRUE(::GetUefiBootVariables(*mbrPart, none).IsSuccess());
  EXPECT_TRUE(none.empty());

  // The same list again writes nothing; one record twice, present once,
  // gives one new entry.
  ASSERT_TRUE(::SetUefiBootVariables(*gptPart, read).IsSuccess());
  EXPECT_EQ(BootFiles(store.Path()), files);
  ASSERT_TRUE(::SetUefiBootVariables(*gptPart, {list[0], list[0]}).IsSuccess());
  EXPECT_EQ(BootFiles(store.Path()).size(), 3u);
  read.clear();
  ASSERT_TRUE(::GetUefiBootVariables(*gptPart, read).IsSuccess());
  EXPECT_EQ(std::count(read.begin(), read.end(), list[0]), 2);

  // An empty description fails there; the record before it was committed,
  // the one after it was not.
  const std::vector<BootEntryInformation> broken = {Record("Before", "\\a.efi"), Record("", "\\b.efi"),
                                                    Record("After", "\\c.efi")};
  const Common::Error error = ::SetUefiBootVariables(*gptPart, broken);
  EXPECT_EQ(error.GetCode(), LinuxUefi::kBootVariablesError);
  EXPECT_EQ(error.GetText(), Common::WString(TEXT_FDISK_EFI_ERROR_BOOT_VARIABLES_ERROR));
  read.clear();
  ASSERT_TRUE(::GetUefiBootVariables(*gptPart, read).IsSuccess());
  EXPECT_EQ(std::count(read.begin(), read.end(), broken[0]), 1);
  EXPECT_EQ(std::count(read.begin(), read.end(), broken[2]), 0);
  EXPECT_EQ(BootFiles(store.Path()).size(), 4u);
}

TEST_F(LocalDisks, TheTemplateNamesThePartitionByItsSchemesIdentity) {
  Uefi::LoadOptionsPtr options;
  ASSERT_TRUE(LinuxUefi::GetHolderUefiLoadOptions(*mbrPart, options).IsSuccess());
  unsigned int signature = 0, number = 0;
  unsigned long long start = 0, size = 0;
  ASSERT_TRUE(options->GetNtSignature(signature).IsSuccess());
  EXPECT_EQ(signature, 0x1234abcdu);
  ASSERT_TRUE(options->GetPartitionNumber(number).IsSuccess());
  EXPECT_EQ(number, 1u);
  ASSERT_TRUE(options->GetPartitionStart(start).IsSuccess());
  EXPECT_EQ(start, machine->disks[1]->partitions[0].start);
  ASSERT_TRUE(options->GetPartitionSize(size).IsSuccess());
  EXPECT_EQ(size, machine->disks[1]->partitions[0].sectors);

  Uefi::LoadOptionsPtr gpt;
  ASSERT_TRUE(LinuxUefi::GetHolderUefiLoadOptions(*gptPart, gpt).IsSuccess());
  Uefi::GUID read;
  ASSERT_TRUE(gpt->GetPartitionGUID(read).IsSuccess());
  EXPECT_EQ(read, *gptPart->GetPartVolGuid());
  ASSERT_TRUE(gpt->GetPartitionStart(start).IsSuccess());
  EXPECT_EQ(start, 2048u);
  ASSERT_TRUE(gpt->GetPartitionSize(size).IsSuccess());
  EXPECT_EQ(size, 131072u);
}

// A disk that answers a chosen scheme, with a partition that has no GUID.
class SchemeDisk : public Testing::ClassicImageDisk {
 public:
  SchemeDisk(const std::string& path, unsigned int scheme) : ClassicImageDisk(path), m_scheme(scheme) {}
  unsigned int GetPSType(unsigned int) const override { return m_scheme; }

 private:
  unsigned int m_scheme;
};

class Refusals : public UefiStore {
 protected:
  void SetUp() override {
    UefiStore::SetUp();
    Testing::RunShell("truncate -s 1M " + Testing::Quote(image.Join("disk.img")));
  }
  Testing::TempDir image;
};

TEST_F(Refusals, OtherSchemesAndMissingGuidsAreRefusedLeavingTheListAlone) {
  struct Case {
    unsigned int scheme;
    unsigned int code;
  };
  for (const Case c : {Case{8, LinuxUefi::kNoObject}, Case{0, LinuxUefi::kBootVariablesError},
                       Case{5, LinuxUefi::kBootVariablesError}}) {
    SchemeDisk disk(image.Join("disk.img"), c.scheme);
    holder part(&disk, 2048, 100, 0, nullptr);
    std::vector<BootEntryInformation> list = {Record("Kept", "\\k.efi")};
    const Common::Error error = LinuxUefi::GetUefiBootVariables(part, list);
    EXPECT_EQ(error.GetCode(), c.code) << c.scheme;
    if (c.code == LinuxUefi::kNoObject) {
      EXPECT_EQ(error.GetText(), Common::WString(TEXT_FDISK_ERROR_ABSENCE_NO_OBJECT));
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], Record("Kept", "\\k.efi"));
    EXPECT_EQ(LinuxUefi::SetUefiBootVariables(part, list).GetCode(), c.code);
    EXPECT_TRUE(BootFiles(store.Path()).empty());
  }
}

TEST_F(Refusals, WithoutAStoreReadingIsEmptyAndWritingChangesNothing) {
  SchemeDisk disk(image.Join("disk.img"), 8);
  holder part(&disk, 2048, 100, 0, nullptr);
  Uefi::SetVariablesDirectory(image.Join("no store"));
  std::vector<BootEntryInformation> list = {Record("Dropped", "\\d.efi")};
  EXPECT_TRUE(LinuxUefi::GetUefiBootVariables(part, list).IsSuccess());
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(LinuxUefi::SetUefiBootVariables(part, {Record("New", "\\n.efi")}).IsSuccess());
  EXPECT_TRUE(BootFiles(store.Path()).empty());
  struct stat st;
  EXPECT_NE(stat(image.Join("no store").c_str(), &st), 0);
}

// A local machine of one disk partitioned by sgdisk -n, opened through the
// exported interface as a host opens it (open_local).
class InterfaceMachine : public UefiStore {
 protected:
  void SetUp() override {
    UefiStore::SetUp();
    ASSERT_EQ(Testing::MissingPrograms({"losetup", "sgdisk", "sfdisk", "efibootdump"}), "");
    dsk_supp::ResetBiosDataForTesting();
    VIMap<disk_u*>::GetMap().Clear();
    auto& disk = machine.AddDiskMadeBy("sdx", 80, [](const std::string& image) {
      Testing::RunShell("sgdisk -n 1:2048:+64M " + Testing::Quote(image) + " >/dev/null");
    });
    ASSERT_EQ(disk.partitions.size(), 1u);
    ASSERT_EQ(disk.partitions[0].start, 2048u);
    ASSERT_EQ(disk.partitions[0].sectors, 131072u);
    const std::string info = Testing::Capture("sgdisk -i 1 " + Testing::Quote(disk.image));
    const std::string key = "Partition unique GUID: ";
    ASSERT_NE(info.find(key), std::string::npos) << info;
    guid = Lower(Trim(info.substr(info.find(key) + key.size(), 36)));
    machine.Publish();
    Testing::RunShell("mkdir -p " + Testing::Quote(machine.root + "/etc/Kestrom") + " && : > " +
                      Testing::Quote(machine.root + "/etc/Kestrom/device.map"));
    machine.Use();
  }
  void TearDown() override {
    if (m_started) DaCleanup();
    SetLocalComputerMaker(nullptr);
    dsk_supp::ResetDeviceMapsForTesting();
    UefiStore::TearDown();
  }
  void Open() {
    SetLocalComputerMaker(&LinuxComputerMaker);
    DaStartup(0x1210);
    m_started = true;
    DaSetProperty(prop_open_local, 0);
    ASSERT_NE(DaGetProperty(prop_computer), 0u);
  }
  // The holder of the partition sgdisk made, selected.
  holder* Partition() {
    DaSetProperty(prop_cur_disk, 0);
    for (DaSetProperty(prop_disk_next, 0); DaGetProperty(prop_cur_disk) != 0; DaSetProperty(prop_disk_next, 0)) {
      if (DaGetProperty(prop_easy_vol_disk)) continue;
      DaSetProperty(prop_find_interior, 2048 + 10);
      if (DaGetProperty(prop_is_partition) && DaGetProperty(prop_begin) == 2048)
        return reinterpret_cast<holder*>(DaGetProperty(prop_holder));
    }
    return nullptr;
  }

  FixtureMachine machine;
  std::string guid;

 private:
  bool m_started = false;
};

// The partition's entries read by the property are the ones written through
// the classic model; the machine with a store is a UEFI machine.
TEST_F(InterfaceMachine, ThePropertyOfALocalPartitionReadsItsEntries) {
  Open();
  EXPECT_EQ(DaGetProperty(prop_computer_is_uefi), 1u);
  holder* part = Partition();
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(DaGetProperty(prop_size), 131072u);

  const std::vector<BootEntryInformation> list = {Record("Linux", "\\EFI\\debian\\grubx64.efi"),
                                                  Record("Tools", "\\EFI\\tools\\shell.efi", {9, 8})};
  ASSERT_TRUE(::SetUefiBootVariables(*part, list).IsSuccess());
  const std::vector<std::string> files = BootFiles(store.Path());
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& file : files) {
    const std::string dump = Testing::Capture("efibootdump -f " + Testing::Quote(store.Join(file)) + " 2>&1");
    EXPECT_NE(Lower(dump).find("hd(1,gpt," + guid + ",0x800,0x20000)"), std::string::npos) << dump;
  }
  const auto* read = reinterpret_cast<std::vector<BootEntryInformation>*>(DaGetProperty(prop_uefi_boot_variables));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->size(), 2u);
  EXPECT_EQ(std::count(read->begin(), read->end(), list[0]), 1);
  EXPECT_EQ(std::count(read->begin(), read->end(), list[1]), 1);
  delete read;
}

// Without variables to read the machine boots through its BIOS: no UEFI
// flag, and the property lists nothing.
TEST_F(InterfaceMachine, WithoutAStoreTheLocalComputerIsNoUefiMachine) {
  Uefi::SetVariablesDirectory(store.Join("no store"));
  Open();
  EXPECT_EQ(DaGetProperty(prop_computer_is_uefi), 0u);
  ASSERT_NE(Partition(), nullptr);
  const auto* read = reinterpret_cast<std::vector<BootEntryInformation>*>(DaGetProperty(prop_uefi_boot_variables));
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->empty());
  delete read;
}

TEST(BitmapError, CarriesItsBlocksAndNoText) {
  const Common::Error error = Fdisk::Platform::Efi::SetBitmapError(COMMON_LOCATION, 0x10D023, 77);
  EXPECT_EQ(error.GetCode(), 0x10D023u);
  EXPECT_EQ(error.GetNumber("blocks"), 77u);
  EXPECT_STREQ(error.GetFieldList(), "blocks,$module");
  EXPECT_TRUE(error.GetText().empty());
}

}  // namespace uefi_boot_entries_test
