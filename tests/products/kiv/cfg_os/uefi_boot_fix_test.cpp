// The firmware boot entries after a restore of this machine: GPT images made
// by sgdisk with an ESP by mkfs.fat holding EFI/debian/grubx64.efi (mcopy),
// the machine's disks as the boot model sees them before and after, and the
// efivarfs stand-in holding entries written by the load-option code. The
// boot restore runs its whole After sequence; efibootdump decodes what the
// stand-in holds afterwards.

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "grub_parser/uefi/bootvars/boot_entries.h"
#include "grub_parser/uefi/bootvars/fw_vendor_linux.h"
#include "grub_parser/uefi/bootvars/load_options.h"
#include "grub_parser/uefi/bootvars/variable.h"
#include "products/kiv/cfg_os/uefi_boot_fix.h"
#include "products/kiv/cfg_os/winboot.h"
#include "products/kiv/os_enum/trace_description.h"
#include "testing/boot_model.h"
#include "testing/efivarfs_standin.h"
#include "testing/recording_trace_sink.h"
#include "testing/temp_dir.h"

namespace uefi_boot_fix_test {

using Bytes = std::vector<unsigned char>;
using Testing::BootModel;
using Testing::BootModelComputer;
using Testing::EfivarfsStandin;

constexpr const char* kEspGuid = "B1B2B3B4-C1C2-D1D2-E1E2-E3E4E5E6E7E8";
constexpr const char* kDataGuid = "0A0B0C0D-1111-2222-3333-444455556666";
constexpr const char* kNewEspGuid = "5A5B5C5D-6E6F-7071-7273-747576777879";
constexpr const char* kOtherGuid = "99999999-8888-7777-6666-555544443333";
constexpr const char* kNewDataGuid = "12121212-3434-5656-7878-9A9A9A9A9A9A";

std::string Tool(const std::string& command) {
  int status = -1;
  const std::string out = Testing::Capture(command, &status);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct Part {
  const char* guid;
  const char* type;  // sgdisk type code
  unsigned int mib;
  bool esp;
};

// A GPT image of these partitions, one after the other from sector 2048;
// an ESP gets FAT16 and, when asked, the loader.
std::string MakeDisk(Testing::TempDir& dir, const std::string& name, const std::vector<Part>& parts,
                     bool loader = true) {
  const std::string image = dir.Join(name);
  Tool("truncate -s 40M " + image);
  std::string command = "sgdisk -o";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    command += " -n " + n + ":0:+" + std::to_string(parts[i].mib) + "M -t " + n + ":" + parts[i].type + " -u " + n +
               ":" + parts[i].guid;
  }
  Tool(command + " " + image + " >/dev/null");
  unsigned long long start = 2048;
  for (const Part& p : parts) {
    if (p.esp) {
      const std::string offset = std::to_string(start * 512);
      Tool("mkfs.fat -F 16 --offset " + std::to_string(start) + " " + image + " " + std::to_string(p.mib * 1024) +
           " >/dev/null 2>&1");
      if (loader) {
        const std::string at = " -i " + image + "@@" + offset + " ";
        Tool("printf 'MZ grub loader' > " + dir.Join("grubx64.efi"));
        Tool("MTOOLS_SKIP_CHECK=1 mmd" + at + "::EFI ::EFI/debian");
        Tool("MTOOLS_SKIP_CHECK=1 mcopy" + at + dir.Join("grubx64.efi") + " ::EFI/debian/grubx64.efi");
      }
    }
    start += p.mib * 2048ull;
  }
  return image;
}

// The local machine (or another kind) with that disk; partition i gets the
// identifier ids[i].
BootModelComputer ComputerOf(const std::string& image, const std::vector<unsigned int>& ids,
                             BootModelComputer::Kind kind = BootModelComputer::Kind::kLocal) {
  BootModelComputer computer;
  computer.kind = kind;
  computer.uefi = true;
  computer.id = 1;
  computer.disks.push_back(Testing::DiskRowFromImage(image));
  Testing::BootModelDisk& disk = computer.disks[0];
  disk.id = 10;
  EXPECT_EQ(disk.partitions.size(), ids.size());
  for (std::size_t i = 0; i < disk.partitions.size() && i < ids.size(); ++i) {
    Testing::BootModelPartition& p = disk.partitions[i];
    p.id = ids[i];
    if (p.partitionType == kiv::kEfiSystemPartitionType) {
      p.ownDriver = true;
      EXPECT_TRUE(Testing::ReadFatGeometry(image, p));
    }
  }
  return computer;
}

std::shared_ptr<Uefi::LoadOptions> Options(const char* description, const char* path, const char* guid,
                                           unsigned int number, unsigned long long start, unsigned long long size) {
  std::shared_ptr<Uefi::LoadOptions> lo;
  EXPECT_TRUE(Uefi::LoadOptions::CreateNew(lo).IsSuccess());
  EXPECT_TRUE(lo->SetDescription(Common::Utf8ToWString(description)).IsSuccess());
  Uefi::GUID g;
  EXPECT_TRUE(Common::Text2Guid(g, guid));
  EXPECT_TRUE(lo->SetPartitionGUID(g).IsSuccess());
  EXPECT_TRUE(lo->SetPartitionNumber(number).IsSuccess());
  EXPECT_TRUE(lo->SetPartitionStart(start).IsSuccess());
  EXPECT_TRUE(lo->SetPartitionSize(size).IsSuccess());
  if (*path) {
    EXPECT_TRUE(lo->SetPath(Common::Utf8ToWString(path)).IsSuccess());
  }
  return lo;
}

Bytes Value(const std::shared_ptr<Uefi::LoadOptions>& lo, const Bytes& additional = {}) {
  Uefi::Constructor out;
  EXPECT_TRUE(static_cast<Uefi::LoadOptionsImpl&>(*lo).ToArray(out).IsSuccess());
  Bytes b = out.Data();
  b.insert(b.end(), additional.begin(), additional.end());
  return b;
}

Bytes Order(std::initializer_list<unsigned short> numbers) {
  Bytes b;
  for (unsigned short n : numbers) {
    b.push_back(static_cast<unsigned char>(n));
    b.push_back(static_cast<unsigned char>(n >> 8));
  }
  return b;
}

Bytes Attr(const Bytes& value) {
  Bytes b(4 + value.size(), 0);
  b[0] = 7;
  std::copy(value.begin(), value.end(), b.begin() + 4);
  return b;
}

std::string Name(const char* variable) { return EfivarfsStandin::FileName(variable); }

// Every file of the stand-in with its bytes and its change time.
std::map<std::string, std::pair<Bytes, long long>> Snapshot(const EfivarfsStandin& store) {
  std::map<std::string, std::pair<Bytes, long long>> files;
  DIR* dir = ::opendir(store.Path().c_str());
  if (!dir) return files;
  while (const dirent* item = ::readdir(dir)) {
    if (item->d_name[0] == '.') continue;
    struct stat st{};
    ::stat(store.Join(item->d_name).c_str(), &st);
    files[item->d_name] = {store.Content(item->d_name), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  ::closedir(dir);
  return files;
}

const Bytes kOptionalData = {0x01, 0x02, 0x1A, 0xFF};
constexpr unsigned long long kEspStart = 2048, kEspSize = 16 * 2048;

class UefiBootFix : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sgdisk", "mkfs.fat", "mmd", "mcopy", "efibootdump"}), "");
    ASSERT_EQ(FileSystemProbes::GetProbe(FileSystemProbes::kFat), &MountFATFileSystemImplementation);
    Uefi::SetVariablesDirectory(m_store.Path());
    Uefi::SetFirmwareTablePaths(m_dir.Join("no-dmi"), m_dir.Join("no-mem"));
    // Before: ESP (id 100) and a data partition (id 101).
    m_before = MakeDisk(m_dir, "before.img", {{kEspGuid, "ef00", 16, true}, {kDataGuid, "8300", 8, false}});
    // The entries of this machine, as the load-option code writes them.
    Put("Boot0001", Options("debian", "\\EFI\\debian\\grubx64.efi", kEspGuid, 1, kEspStart, kEspSize), kOptionalData);
    Put("Boot0002", Options("data", "\\EFI\\other.efi", kDataGuid, 2, kEspStart + kEspSize, 8 * 2048));
    Put("Boot0003", Options("elsewhere", "\\EFI\\x.efi", kOtherGuid, 1, 2048, 100));
    Put("Boot0004", Options("upper case", "\\EFI\\DEBIAN\\GRUBX64.EFI", kEspGuid, 1, kEspStart, kEspSize));
    Put("Boot0005", Options("gone", "\\EFI\\missing.efi", kEspGuid, 1, kEspStart, kEspSize));
    m_store.Put(Name("BootOrder"), 7, Order({1, 2, 3, 4, 5}));
  }
  void TearDown() override {
    Uefi::SetVariablesDirectory(Uefi::kDefaultVariablesDirectory);
    Uefi::SetFirmwareTablePaths("", "");
  }
  void Put(const char* name, const std::shared_ptr<Uefi::LoadOptions>& lo, const Bytes& additional = {}) {
    auto var = Uefi::Variable::Construct(Uefi::GlobalVariableGuid(), Common::Utf8ToWString(name), false, 7);
    const Bytes value = Value(lo, additional);
    ASSERT_TRUE(var->Set(value.data(), value.size()).IsSuccess());
  }

  // The restore's After over the two models; the failed steps.
  std::vector<Common::Error> Restore(BootModel& before, BootModel& after) {
    kiv::boot_restore_impl restore;
    {
      auto workspace = before.Workspace();
      restore.Before(workspace.get());
    }
    auto workspace = after.Workspace();
    restore.After(workspace.get());
    m_warning = restore.GetRepairWarning();
    return restore.GetStepErrors();
  }
  // The ESP restored at partition 2 with a new GUID; the data partition is
  // new (id 102), so the old one (101) is gone.
  std::string RestoredDisk(bool loader = true) {
    return MakeDisk(m_dir, "after.img", {{kNewDataGuid, "8300", 4, false}, {kNewEspGuid, "ef00", 20, true}}, loader);
  }

  Testing::TempDir m_dir;
  EfivarfsStandin m_store;
  std::string m_before;
  Common::Error m_warning;
};

TEST_F(UefiBootFix, ANewGuidIsWrittenIntoTheEntriesWhoseLoaderIsThere) {
  const std::string restored = RestoredDisk();
  EXPECT_NE(Tool("sgdisk -i 2 " + restored).find(std::string("Partition unique GUID: ") + kNewEspGuid),
            std::string::npos);
  BootModel before({ComputerOf(m_before, {100, 101})});
  BootModel after({ComputerOf(restored, {102, 100})});
  const Bytes elsewhere = m_store.Content(Name("Boot0003"));
  EXPECT_TRUE(Restore(before, after).empty());
  EXPECT_TRUE(m_warning.IsSuccess());

  // The ESP's entries name the new GUID, number, start and size; path,
  // description and optional data are as before.
  const unsigned long long start = 2048 + 4 * 2048, size = 20 * 2048;
  EXPECT_EQ(m_store.Content(Name("Boot0001")),
            Attr(Value(Options("debian", "\\EFI\\debian\\grubx64.efi", kNewEspGuid, 2, start, size), kOptionalData)));
  const std::string dump = Tool("efibootdump -f " + m_store.Join(Name("Boot0001")) + " 2>&1");
  char hd[160];
  std::snprintf(hd, sizeof hd, "debian HD(2,GPT,%s,0x%llx,0x%llx)/File(\\EFI\\debian\\grubx64.efi)",
                Lower(kNewEspGuid).c_str(), start, size);
  EXPECT_NE(dump.find(hd), std::string::npos) << dump;
  // FAT matches names without regard to case.
  EXPECT_EQ(m_store.Content(Name("Boot0004")),
            Attr(Value(Options("upper case", "\\EFI\\DEBIAN\\GRUBX64.EFI", kNewEspGuid, 2, start, size))));
  // The loader is not on the restored ESP: removed. The data partition is
  // gone: its entry removed. Others stay.
  EXPECT_FALSE(m_store.Exists(Name("Boot0005")));
  EXPECT_FALSE(m_store.Exists(Name("Boot0002")));
  EXPECT_EQ(m_store.Content(Name("Boot0003")), elsewhere);
  EXPECT_EQ(m_store.Content(Name("BootOrder")), Attr(Order({1, 3, 4})));

  // A second run finds nothing left to do.
  const auto now = Snapshot(m_store);
  EXPECT_TRUE(Restore(before, after).empty());
  EXPECT_EQ(Snapshot(m_store), now);
  EXPECT_EQ(before.Live() + after.Live(), 0);
}

TEST_F(UefiBootFix, EntriesOfARestoredEspWithoutItsLoaderAreRemoved) {
  const std::string restored = RestoredDisk(false);
  BootModel before({ComputerOf(m_before, {100, 101})});
  BootModel after({ComputerOf(restored, {102, 100})});
  EXPECT_TRUE(Restore(before, after).empty());
  for (const char* gone : {"Boot0001", "Boot0002", "Boot0004", "Boot0005"}) EXPECT_FALSE(m_store.Exists(Name(gone)));
  EXPECT_EQ(m_store.Content(Name("BootOrder")), Attr(Order({3})));
}

TEST_F(UefiBootFix, TheSameIdentityOrAnotherComputerWritesNothing) {
  const auto untouched = Snapshot(m_store);
  {
    SCOPED_TRACE("restored in place, same GUIDs");
    BootModel before({ComputerOf(m_before, {100, 101})});
    BootModel after({ComputerOf(m_before, {100, 101})});
    // Start and size changes do not count.
    after.Computers()[0].disks[0].partitions[0].size -= 2048;
    EXPECT_TRUE(Restore(before, after).empty());
    EXPECT_EQ(Snapshot(m_store), untouched);
  }
  const std::string restored = RestoredDisk();
  for (auto kind : {BootModelComputer::Kind::kEmulated, BootModelComputer::Kind::kArchive}) {
    SCOPED_TRACE(kind == BootModelComputer::Kind::kEmulated ? "emulated" : "archive");
    BootModel before({ComputerOf(m_before, {100, 101}, kind)});
    BootModel after({ComputerOf(restored, {102, 100}, kind)});
    EXPECT_TRUE(Restore(before, after).empty());
    EXPECT_EQ(Snapshot(m_store), untouched);
  }
  {
    SCOPED_TRACE("a vendor that is not written to");
    // The kernel's SMBIOS 3 copy of a BIOS-information structure.
    const std::string dmi = m_dir.Join("dmi");
    Tool("mkdir -p " + dmi);
    Bytes table = {0x00, 0x12, 0x00, 0x00, 1, 0, 0, 0xE0, 0, 0};
    table.resize(0x12, 0);
    for (char c : std::string("Hewlett-Packard")) table.push_back(static_cast<unsigned char>(c));
    table.insert(table.end(), {0, 0, 0x7F, 0x04, 0x01, 0x00, 0x00, 0x00});
    Bytes entry(24, 0);
    std::memcpy(entry.data(), "_SM3_", 5);
    entry[6] = 24;
    entry[7] = 3;
    entry[12] = static_cast<unsigned char>(table.size());
    unsigned char sum = 0;
    for (unsigned char b : entry) sum = static_cast<unsigned char>(sum + b);
    entry[5] = static_cast<unsigned char>(-sum);
    std::FILE* f = std::fopen((dmi + "/smbios_entry_point").c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(entry.data(), 1, entry.size(), f);
    std::fclose(f);
    f = std::fopen((dmi + "/DMI").c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(table.data(), 1, table.size(), f);
    std::fclose(f);
    Uefi::SetFirmwareTablePaths(dmi, m_dir.Join("no-mem"));
    ASSERT_FALSE(Uefi::IsUsingBootVariablesAllowed());
    BootModel before({ComputerOf(m_before, {100, 101})});
    BootModel after({ComputerOf(restored, {102, 100})});
    Testing::RecordingTraceSink trace;
    EXPECT_TRUE(Restore(before, after).empty());
    EXPECT_EQ(Snapshot(m_store), untouched);
    bool traced = false;
    for (const auto& event : trace.Events(Common::kEventDebug, 0x39))
      traced = traced || event.text.find("Hewlett-Packard") != std::string::npos;
    EXPECT_TRUE(traced);
  }
}

TEST_F(UefiBootFix, ARefusedWriteIsAStepErrorNamingThePartitionAndTheRepairsStillRun) {
  const std::string restored = RestoredDisk();
  {
    SCOPED_TRACE("the removal of the vanished partition's entry is refused");
    m_store.Refuse(Name("Boot0002"));
    BootModel before({ComputerOf(m_before, {100, 101})});
    BootModel after({ComputerOf(restored, {102, 100})});
    const std::vector<Common::Error> steps = Restore(before, after);
    ASSERT_EQ(steps.size(), 1u);
    const Common::Error fix = steps[0].GetSuberror();
    EXPECT_EQ(fix.GetCode(), kiv::kKivUefiBootVariables);
    const std::string named = kiv::GetPartitionTraceDescription(before.Partition(0, 0, 1).get());
    EXPECT_NE(Common::WStringToUtf8(fix.GetText()).find(named), std::string::npos)
        << Common::WStringToUtf8(fix.GetText()) << " / " << named;
    EXPECT_EQ(m_warning.GetCode(), kiv::kKivBootRepairIncomplete);
    // The second walk ran: the ESP's entry names the new GUID.
    Uefi::BootEntryPtr one;
    ASSERT_TRUE(Uefi::BootEntry::Obtain(1, one).IsSuccess());
    std::shared_ptr<Uefi::LoadOptions> lo;
    ASSERT_TRUE(one->GetLoadOptions(lo).IsSuccess());
    Uefi::GUID guid;
    ASSERT_TRUE(lo->GetPartitionGUID(guid).IsSuccess());
    EXPECT_EQ(Common::Guid2Text(guid), kNewEspGuid);
  }
}

TEST_F(UefiBootFix, BothWalksFailingGiveTwoStepErrors) {
  const std::string restored = RestoredDisk();
  m_store.Refuse(Name("Boot0002"));
  m_store.Refuse(Name("Boot0001"));
  BootModel before({ComputerOf(m_before, {100, 101})});
  BootModel after({ComputerOf(restored, {102, 100})});
  const std::vector<Common::Error> steps = Restore(before, after);
  ASSERT_EQ(steps.size(), 2u);
  for (const Common::Error& step : steps) {
    EXPECT_EQ(step.GetCode(), kiv::kKivBootRepairStepFailed);
    EXPECT_EQ(step.GetSuberror().GetCode(), kiv::kKivUefiBootVariables);
  }
  // The refused entry keeps its old identity.
  Uefi::BootEntryPtr one;
  ASSERT_TRUE(Uefi::BootEntry::Obtain(1, one).IsSuccess());
  std::shared_ptr<Uefi::LoadOptions> lo;
  ASSERT_TRUE(one->GetLoadOptions(lo).IsSuccess());
  Uefi::GUID guid;
  ASSERT_TRUE(lo->GetPartitionGUID(guid).IsSuccess());
  EXPECT_EQ(Common::Guid2Text(guid), kEspGuid);
}

}  // namespace

namespace uefi_boot_fix_test {

TEST_F(UefiBootFix, OnlyADefiniteNotFoundRemovesAnEntry) {
  {
    SCOPED_TRACE("the loader's name is a directory");
    const std::string restored = RestoredDisk(false);
    Tool("MTOOLS_SKIP_CHECK=1 mmd -i " + restored + "@@" + std::to_string(10240 * 512) +
         " ::EFI ::EFI/debian ::EFI/debian/grubx64.efi");
    BootModel before({ComputerOf(m_before, {100, 101})});
    BootModel after({ComputerOf(restored, {102, 100})});
    const std::vector<Common::Error> steps = Restore(before, after);
    // The driver cannot open a directory as a file: no definite answer,
    // so the entry stays and the failure is reported.
    EXPECT_TRUE(m_store.Exists(Name("Boot0001")));
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].GetSuberror().GetCode(), kiv::kKivUefiBootVariables);
    EXPECT_TRUE(steps[0].GetSuberror().GetSuberror().Failed());
  }
  {
    SCOPED_TRACE("the restored ESP cannot be mounted");
    const std::string restored = RestoredDisk();
    Put("Boot0001", Options("debian", "\\EFI\\debian\\grubx64.efi", kEspGuid, 1, kEspStart, kEspSize), kOptionalData);
    const Bytes one = m_store.Content(Name("Boot0001"));
    BootModel before({ComputerOf(m_before, {100, 101})});
    BootModel after({ComputerOf(restored, {102, 100})});
    after.Computers()[0].disks[0].partitions[1].ownDriver = false;
    const std::vector<Common::Error> steps = Restore(before, after);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].GetSuberror().GetCode(), kiv::kKivUefiLoaderMount);
    EXPECT_EQ(m_store.Content(Name("Boot0001")), one);
  }
}

TEST_F(UefiBootFix, AnEntryWithoutAPathIsRepairedWithoutAMount) {
  const std::string restored = RestoredDisk();
  m_store.Put(Name("BootOrder"), 7, Order({6}));
  for (const char* name : {"Boot0001", "Boot0002", "Boot0003", "Boot0004", "Boot0005"})
    ASSERT_EQ(::unlink(m_store.Join(Name(name)).c_str()), 0);
  Put("Boot0006", Options("pathless", "", kEspGuid, 1, kEspStart, kEspSize));
  BootModel before({ComputerOf(m_before, {100, 101})});
  BootModel after({ComputerOf(restored, {102, 100})});
  // Mounting would fail: a repair that mounts is a step error.
  after.Computers()[0].disks[0].partitions[1].ownDriver = false;
  EXPECT_TRUE(Restore(before, after).empty());
  EXPECT_EQ(m_store.Content(Name("Boot0006")),
            Attr(Value(Options("pathless", "", kNewEspGuid, 2, 2048 + 4 * 2048, 20 * 2048))));
}

}  // namespace

// ---- through the engine, on the classic model's local machine ----

#include "common/env.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "fdisk/computer.h"
#include "fdisk/plain_computer.h"
#include "testing/classic_local_computer.h"

namespace uefi_boot_fix_test {

unsigned long long Get(da_property p) { return DaGetProperty(p); }

// The local machine's disk is a GPT image; the engine deletes its data
// partition and commits; the installed boot restore runs the fix-up.
TEST_F(UefiBootFix, AnEngineCommitOnTheLocalMachineRemovesTheEntriesOfADeletedPartition) {
  // The partition list is the library's setting for the whole process:
  // dropped again at the end, or later tests find no partitions.
  struct PartitionListOverride {
    ~PartitionListOverride() { Common::ClearEnvVariable(Common::Utf8ToWString("KESTROM_PROC_PARTITIONS_LOCATION").c_str()); }
  } partitionList;
  ASSERT_TRUE(Common::SetEnvVariable(Common::Utf8ToWString("KESTROM_PROC_PARTITIONS_LOCATION").c_str(),
                                     Common::Utf8ToWString("/dev/null").c_str()));
  const Bytes esp = m_store.Content(Name("Boot0001"));
  const Bytes elsewhere = m_store.Content(Name("Boot0003"));
  Testing::ClassicLocalPlatform::Get() = Testing::ClassicLocalPlatform();
  Testing::ClassicLocalPlatform::Get().images = {m_before};
  SetLocalComputerMaker(&Testing::ClassicLocalComputer::Make);
  DaStartup(0x1210);
  DaEnableResizer();
  DaSetProperty(prop_open_local, 0);
  ASSERT_NE(GetLocalComputer(), nullptr);
  DaSetProperty(prop_tmp, 0);
  DaSetProperty(prop_disk_next, 0);
  const unsigned long long disk = Get(prop_cur_disk);
  ASSERT_NE(disk, 0u);
  DaSetProperty(prop_cur_disk, disk);
  DaSetProperty(prop_find_interior, kEspStart + kEspSize);
  DaSetProperty(prop_delete, 0);
  ASSERT_EQ(Get(prop_error), 0u);
  DaCommit();
  EXPECT_EQ(Get(prop_error), 0u) << Common::WStringToUtf8(DaGetError(prop_resizer_error).GetText());
  DaCleanup();
  SetLocalComputerMaker(nullptr);
  Testing::ClassicLocalPlatform::Get() = Testing::ClassicLocalPlatform();
  EXPECT_EQ(Tool("sgdisk -p " + m_before + " | grep -c '^ *[0-9]'"), "1\n");

  EXPECT_FALSE(m_store.Exists(Name("Boot0002")));
  EXPECT_EQ(m_store.Content(Name("BootOrder")), Attr(Order({1, 3, 4, 5})));
  EXPECT_EQ(m_store.Content(Name("Boot0001")), esp);
  EXPECT_EQ(m_store.Content(Name("Boot0003")), elsewhere);
}

}  // namespace
