// The BCD store over hives made at run time by hivexregedit --merge: the
// open beside the boot manager, the entries' answers, the default and
// timeout with their restorable forms, new loader entries, hostile values
// and a flush that fails, each checked with hivexget, hivexsh and hivexml.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "file/unix/posix_dir.h"
#include "products/kiv/cfg_os/vista_bmgr/vista_bmgr.h"
#include "testing/boot_model.h"
#include "testing/mount_standin.h"
#include "testing/recording_trace_sink.h"
#include "tests/products/kiv/cfg_os/vista_bmgr/bcd_fixture.h"

namespace bcd_store_test {

using namespace BcdTest;

const unsigned char kDisk[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kPart[16] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,
                                 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30};

Reg FullStore() {
  Reg reg;
  AddBootmgr(reg, {kWindows, kRecovery, kGptLoader});
  AddWindows(reg, 0x11111111, 2u << 20);
  AddRecovery(reg, 0x11111111, 2u << 20);
  AddGptLoader(reg, kDisk, kPart);
  return reg;
}

// A folder holding bootmgr and Boot/BCD.
struct StoreDir {
  Testing::TempDir dir;
  std::string bcd;

  explicit StoreDir(const Reg& reg, bool bootmgr = true) {
    Tool("mkdir -p " + dir.Join("Boot"));
    if (bootmgr) Tool("echo bootmgr > " + dir.Join("bootmgr"));
    bcd = dir.Join("Boot/BCD");
    MakeStore(bcd, reg);
  }
  std::unique_ptr<kiv::nt_boot_parser> Open(bool readOnly = false) {
    posix_dir root(dir.Path());
    return kiv::OpenVistaBootmgr(&root, kiv::BootTypeBios, readOnly);
  }
};

// How many debug traces of the boot code carried the text.
unsigned int Traced(const Testing::RecordingTraceSink& trace, const std::string& text) {
  unsigned int count = 0;
  for (const Testing::RecordedEvent& event : trace.Events())
    if (event.module == 0x39 && event.text.find(text) != std::string::npos) ++count;
  return count;
}

std::string Name(const kiv::nt_boot_entry& entry) { return Common::WStringToUtf8(entry.GetName()); }

kiv::vista_bmgr_entry_impl& Bcd(kiv::nt_boot_entry& entry) {
  return dynamic_cast<kiv::vista_bmgr_entry_impl&>(entry);
}

std::shared_ptr<kiv::nt_boot_entry> ById(kiv::nt_boot_parser& parser, const std::string& id) {
  Common::Guid guid;
  EXPECT_TRUE(Common::Text2Guid(guid, id.substr(1, 36).c_str()));
  return static_cast<kiv::vista_bmgr_parser_base&>(parser).FindEntryByGuid(guid);
}

TEST(BcdStore, OpensBesideItsBootManagerOnly) {
  NeedHiveTools();
  {
    StoreDir store(FullStore());
    Testing::RecordingTraceSink trace;
    EXPECT_TRUE(dynamic_cast<kiv::vista_bmgr_parser_raw*>(store.Open().get()));
    EXPECT_EQ(Traced(trace, "Open BCD parser using raw registry parser"), 1u);
    posix_dir root(store.dir.Path());
    // UEFI wants Boot/bootmgfw.efi, BIOS bootmgr.
    EXPECT_FALSE(kiv::OpenVistaBootmgr(&root, kiv::BootTypeUefi, true));
    Tool("echo efi > " + store.dir.Join("Boot/bootmgfw.efi"));
    EXPECT_TRUE(kiv::OpenVistaBootmgr(&root, kiv::BootTypeUefi, true));
    EXPECT_FALSE(kiv::OpenVistaBootmgr(&root, static_cast<kiv::BootType>(2), true));
    EXPECT_FALSE(kiv::OpenVistaBootmgr(nullptr, kiv::BootTypeBios, true));
    Tool("rm " + store.bcd);
    EXPECT_FALSE(kiv::OpenVistaBootmgr(&root, kiv::BootTypeBios, true));
  }
  {
    StoreDir store(FullStore(), false);
    EXPECT_FALSE(store.Open());
  }
  {
    // A store that is no hive is still a store: an empty one.
    StoreDir store(FullStore());
    Tool("echo garbage > " + store.bcd);
    std::unique_ptr<kiv::nt_boot_parser> parser = store.Open();
    ASSERT_TRUE(parser);
    EXPECT_FALSE(parser->GetIterator());
    EXPECT_FALSE(parser->GetBootmanagerEntry());
  }
}

TEST(BcdStore, AStoreWhoseOpenIsRefusedGivesTheLiveRegistryVariant) {
  NeedHiveTools();
  StoreDir store(FullStore());
  Testing::MountStandin standin;
  auto volume = standin.Add(1, Testing::MountStandinVolume::Kind::kOwnDriver, store.dir.Path());
  volume->unreadable.insert("BCD");
  std::unique_ptr<rio_dir> root(standin.Mount(1, 0));
  ASSERT_TRUE(root);
  Testing::RecordingTraceSink trace;
  std::unique_ptr<kiv::nt_boot_parser> parser = kiv::OpenVistaBootmgr(root.get(), kiv::BootTypeBios, false);
  ASSERT_TRUE(dynamic_cast<kiv::vista_bmgr_parser_win32*>(parser.get()));
  EXPECT_EQ(Traced(trace, "Open BCD parser using windows registry"), 1u);
  EXPECT_EQ(Traced(trace, "raw registry"), 0u);
  EXPECT_FALSE(parser->GetIterator());
  EXPECT_FALSE(parser->GetDefault());
  EXPECT_FALSE(parser->GetBootmanagerEntry());
  EXPECT_FALSE(parser->SetTimeout(3));
  EXPECT_FALSE(parser->RestoreTimeout());
  std::shared_ptr<kiv::nt_boot_entry> entry;
  EXPECT_EQ(parser->CreateNewBootEntry(W("x"), entry).GetCode(), kiv::kKivNtBootEntryNotAdded);
  EXPECT_FALSE(entry);
  root.reset();
}

TEST(BcdStore, EntriesAnswerFromTheirElements) {
  NeedHiveTools();
  Reg reg = FullStore();
  // Upper-case hexadecimal in a key name is another identifier.
  AddWindows(reg, 0x22222222, 1u << 20, "{6A2B1C3D-0000-4000-8000-00000000000D}");
  // A RAM-disk entry, a loader whose relative path is .efi and whose path
  // is .exe, and an entry without devices.
  reg.Object("{6a2b1c3d-0000-4000-8000-00000000000e}", 0x10200003);
  reg.Binary("{6a2b1c3d-0000-4000-8000-00000000000e}", "31000003", MbrKey(1, 512));
  reg.String("{6a2b1c3d-0000-4000-8000-00000000000e}", "12000002", "\\Windows\\system32\\winload.exe");
  reg.String("{6a2b1c3d-0000-4000-8000-00000000000e}", "42000002", "system32\\WINLOAD.efi");
  reg.Object("{6a2b1c3d-0000-4000-8000-00000000000f}", 0x10200003);
  reg.String("{6a2b1c3d-0000-4000-8000-00000000000f}", "12000002", "\\NTLDR");
  StoreDir store(reg);
  std::unique_ptr<kiv::nt_boot_parser> parser = store.Open(true);
  ASSERT_TRUE(parser);
  EXPECT_EQ(static_cast<unsigned int>(parser->GetNumberOrder()), 2u);

  unsigned int count = 0;
  std::unique_ptr<kiv::nt_boot_iterator> it = parser->GetIterator();
  ASSERT_TRUE(it);
  for (; it->Valid(); it->Next()) ++count;
  EXPECT_EQ(count, 7u);

  std::shared_ptr<kiv::nt_boot_entry> manager = parser->GetBootmanagerEntry();
  ASSERT_TRUE(manager);
  EXPECT_EQ(Name(*manager), "Windows Boot Manager");
  EXPECT_FALSE(manager->IsAnyPossibleBootEntry());
  std::shared_ptr<kiv::nt_boot_entry> def = parser->GetDefault();
  ASSERT_TRUE(def);
  EXPECT_EQ(Common::WStringToUtf8(Bcd(*def).GetId()), kWindows);

  std::shared_ptr<kiv::nt_boot_entry> windows = ById(*parser, kWindows);
  ASSERT_TRUE(windows);
  EXPECT_EQ(Name(*windows), "Windows 7");
  EXPECT_EQ(Common::WStringToUtf8(windows->GetSystemRoot()), "Windows");
  EXPECT_TRUE(windows->IsNtKernelEntry());
  EXPECT_FALSE(windows->IsNtldrEntry());
  EXPECT_FALSE(Bcd(*windows).IsRecoveryEntry());
  EXPECT_TRUE(windows->IsAnyPossibleBootEntry());
  kiv::BootType loader = static_cast<kiv::BootType>(7);
  EXPECT_TRUE(windows->GetLoaderType(loader));
  EXPECT_EQ(loader, kiv::BootTypeBios);
  EXPECT_EQ(windows->GetSystemRootIdentifier(), Hex(MbrKey(0x11111111, 2u << 20)) + "\\Windows");
  unsigned int serial = 0;
  unsigned long long begin = 0;
  EXPECT_TRUE(windows->GetDiskNtSerial(kiv::os_device, serial));
  EXPECT_EQ(serial, 0x11111111u);
  EXPECT_TRUE(windows->GetPartitionBegin(kiv::application_device, begin));
  EXPECT_EQ(begin, 4096u);
  EXPECT_FALSE(windows->GetPartitionBegin(kiv::ramdisk_sdi_device, begin));
  EXPECT_FALSE(windows->GetDiskBiosNumber(kiv::os_device, serial));
  EXPECT_FALSE(windows->IsPartitionOnBoot(kiv::os_device));
  std::shared_ptr<kiv::nt_boot_entry> unused;
  EXPECT_TRUE(windows->MergeEntry(unused).IsSuccess());

  std::shared_ptr<kiv::nt_boot_entry> recovery = ById(*parser, kRecovery);
  ASSERT_TRUE(recovery);
  EXPECT_TRUE(Bcd(*recovery).IsRecoveryEntry());
  EXPECT_FALSE(recovery->IsNtKernelEntry());
  EXPECT_TRUE(Bcd(*recovery).IsAppPath(W("SYSTEM32\\winload.EXE")));
  EXPECT_TRUE(recovery->GetPartitionBegin(kiv::application_device, begin));
  EXPECT_EQ(begin, 4096u);
  EXPECT_EQ(recovery->GetSystemRootIdentifier(), "");

  std::shared_ptr<kiv::nt_boot_entry> gpt = ById(*parser, kGptLoader);
  ASSERT_TRUE(gpt);
  kiv::GUID guid;
  EXPECT_TRUE(gpt->GetDiskGuid(kiv::os_device, guid));
  EXPECT_EQ(guid, kiv::GUID::FromBytes(kDisk));
  EXPECT_TRUE(gpt->GetPartitionGuid(kiv::application_device, guid));
  EXPECT_EQ(guid, kiv::GUID::FromBytes(kPart));
  EXPECT_FALSE(gpt->GetDiskNtSerial(kiv::os_device, serial));
  EXPECT_TRUE(gpt->GetLoaderType(loader));
  EXPECT_EQ(loader, kiv::BootTypeUefi);

  EXPECT_FALSE(ById(*parser, "{6a2b1c3d-0000-4000-8000-00000000000d}"));
  std::shared_ptr<kiv::nt_boot_entry> ramdisk = ById(*parser, "{6a2b1c3d-0000-4000-8000-00000000000e}");
  ASSERT_TRUE(ramdisk);
  EXPECT_TRUE(ramdisk->IsAnyPossibleBootEntry());
  EXPECT_TRUE(ramdisk->GetLoaderType(loader));
  EXPECT_EQ(loader, kiv::BootTypeBios);  // the application path decides
  EXPECT_TRUE(ramdisk->IsNtKernelEntry());  // the relative path, compared whole, apart from case
  std::shared_ptr<kiv::nt_boot_entry> ntldr = ById(*parser, "{6a2b1c3d-0000-4000-8000-00000000000f}");
  ASSERT_TRUE(ntldr);
  EXPECT_TRUE(ntldr->IsNtldrEntry());
  EXPECT_FALSE(ntldr->IsAnyPossibleBootEntry());
  EXPECT_FALSE(ntldr->GetLoaderType(loader));

  EXPECT_EQ(Common::WStringToUtf8(kiv::BcdElementName(0xABC)), "00000ABC");
  EXPECT_EQ(Common::WStringToUtf8(kiv::BcdElementName(0x25000004)), "25000004");
  // Read-only: nothing can be written, and a copy whose write is refused
  // is no saved copy: the restorable set stops before the default.
  EXPECT_FALSE(parser->SetTimeout(5));
  EXPECT_FALSE(Bcd(*manager).CloneElement(kiv::kBcdTimeout, W("Element"), W("KestromElement")));
  EXPECT_FALSE(parser->SetDefaultRestorable(windows.get()));
  EXPECT_FALSE(parser->SetTimeoutRestorable(5));
}

TEST(BcdStore, DefaultAndTimeoutAndTheirRestorableForms) {
  NeedHiveTools();
  StoreDir store(FullStore());
  const std::string stored = Get(store.bcd, kBootmgr, "25000004");
  EXPECT_EQ(stored, "1e00000000000000");
  {
    std::unique_ptr<kiv::nt_boot_parser> parser = store.Open();
    ASSERT_TRUE(parser);
    EXPECT_FALSE(parser->RestoreTimeout());  // nothing saved
    EXPECT_FALSE(parser->RestoreDefault());
    EXPECT_TRUE(parser->SetTimeout(5));
    EXPECT_EQ(Get(store.bcd, kBootmgr, "25000004"), "0500000000000000");
    EXPECT_TRUE(parser->SetTimeoutRestorable(0));
    EXPECT_EQ(Get(store.bcd, kBootmgr, "25000004"), "0000000000000000");
    EXPECT_EQ(Get(store.bcd, kBootmgr, "25000004", "KestromElement"), "0500000000000000");
  }
  {
    // The saved copy outlives the run; a second restorable set replaces it.
    std::unique_ptr<kiv::nt_boot_parser> parser = store.Open();
    EXPECT_TRUE(parser->SetTimeoutRestorable(9));
    EXPECT_TRUE(parser->RestoreTimeout());
    EXPECT_EQ(Get(store.bcd, kBootmgr, "25000004"), "0000000000000000");
    EXPECT_EQ(Get(store.bcd, kBootmgr, "25000004", "KestromElement"), "");
    EXPECT_FALSE(parser->RestoreTimeout());
    EXPECT_TRUE(parser->SetTimeoutRestorable(0));
    EXPECT_TRUE(parser->RestoreTimeout());
  }
  Tool("hivexml " + store.bcd + " > /dev/null");

  {
    std::unique_ptr<kiv::nt_boot_parser> parser = store.Open();
    std::shared_ptr<kiv::nt_boot_entry> recovery = ById(*parser, kRecovery);
    std::shared_ptr<kiv::nt_boot_entry> gpt = ById(*parser, kGptLoader);
    ASSERT_TRUE(recovery && gpt);
    EXPECT_TRUE(parser->SetDefaultRestorable(recovery.get()));
    EXPECT_TRUE(parser->SetDefaultRestorable(gpt.get()));
    EXPECT_EQ(Common::WStringToUtf8(Bcd(*parser->GetDefault()).GetId()), kGptLoader);
    EXPECT_TRUE(parser->RestoreDefault());
    EXPECT_EQ(Common::WStringToUtf8(Bcd(*parser->GetDefault()).GetId()), kRecovery);
    EXPECT_EQ(Get(store.bcd, kBootmgr, "23000003", "KestromElement"), "");
    EXPECT_TRUE(parser->SetDefault(gpt.get()));
    EXPECT_EQ(Get(store.bcd, kBootmgr, "24000002"), "");
    EXPECT_TRUE(parser->SetDefaultOnce(recovery.get()));
    EXPECT_EQ(Text(store.bcd, kBootmgr, "24000002"), std::string(kRecovery) + "\n\n");
  }
  EXPECT_EQ(Text(store.bcd, kBootmgr, "23000003"), std::string(kGptLoader) + "\n");
  Tool("hivexml " + store.bcd + " > /dev/null");
}

TEST(BcdStore, TimeoutsOfOtherLengthsAndStoresWithoutADefault) {
  NeedHiveTools();
  struct Row {
    const char* name;
    Bytes stored;
    unsigned int seconds;
    bool answer;
    std::string after;
  };
  const Row rows[] = {
      {"12 bytes keep their length, the bytes after the 8th become zero",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 7, true, "070000000000000000000000"},
      {"4 bytes", Le(30, 4), 0x01020304, true, "04030201"},
      {"2 bytes refuse a number they cannot hold", Le(30, 2), 70000, false, "1e00"},
      {"2 bytes take one they can", Le(30, 2), 600, true, "5802"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reg reg;
    AddBootmgr(reg, {kWindows}, row.stored);
    AddWindows(reg, 1, 1 << 20);
    StoreDir store(reg);
    EXPECT_EQ(store.Open()->SetTimeout(row.seconds), row.answer);
    EXPECT_EQ(Get(store.bcd, kBootmgr, "25000004"), row.after);
  }
  {
    // A copy saved by an earlier run: a store that refuses the write keeps
    // both values and answers false; a writable one gets the copy back.
    Reg saved;
    AddBootmgr(saved, {kWindows}, Le(30, 8));
    saved.Value(kBootmgr, "25000004", 3, Le(12, 8), "KestromElement");
    StoreDir store(saved);
    EXPECT_FALSE(store.Open(true)->RestoreTimeout());
    EXPECT_EQ(Get(store.bcd, kBootmgr, "25000004"), "1e00000000000000");
    EXPECT_EQ(Get(store.bcd, kBootmgr, "25000004", "KestromElement"), "0c00000000000000");
    EXPECT_TRUE(store.Open()->RestoreTimeout());
    EXPECT_EQ(Get(store.bcd, kBootmgr, "25000004"), "0c00000000000000");
    EXPECT_EQ(Get(store.bcd, kBootmgr, "25000004", "KestromElement"), "");
  }
  // No default element: SetDefault changes nothing; no timeout: false.
  Reg reg;
  reg.Object(kBootmgr, 0x10100002);
  AddWindows(reg, 1, 1 << 20);
  StoreDir store(reg);
  const std::string sum = Tool("md5sum < " + store.bcd);
  {
    std::unique_ptr<kiv::nt_boot_parser> parser = store.Open();
    std::shared_ptr<kiv::nt_boot_entry> windows = ById(*parser, kWindows);
    ASSERT_TRUE(windows);
    EXPECT_FALSE(parser->GetDefault());
    EXPECT_FALSE(parser->SetDefault(windows.get()));
    EXPECT_FALSE(parser->SetDefaultRestorable(windows.get()));
    EXPECT_FALSE(parser->SetTimeout(1));
    EXPECT_FALSE(parser->SetTimeoutRestorable(1));
  }
  EXPECT_EQ(Tool("md5sum < " + store.bcd), sum);
}

TEST(BcdStore, NewLoaderEntries) {
  NeedHiveTools();
  StoreDir store(FullStore());
  std::string id;
  {
    std::unique_ptr<kiv::nt_boot_parser> parser = store.Open();
    std::shared_ptr<kiv::nt_boot_entry> entry;
    ASSERT_TRUE(parser->CreateNewBootEntry(W("Restored Windows"), entry).IsSuccess());
    ASSERT_TRUE(entry);
    id = Common::WStringToUtf8(Bcd(*entry).GetId());
    EXPECT_EQ(id.size(), 38u);
    EXPECT_EQ(id, Common::WStringToUtf8(kiv::BcdObjectId([&] {
                Common::Guid g;
                Common::Text2Guid(g, id.substr(1, 36).c_str());
                return g;
              }())));
    kiv::GUID guid;
    EXPECT_TRUE(entry->GetDiskGuid(kiv::os_device, guid));
    EXPECT_TRUE(guid.IsNull());
    unsigned int serial = 0;
    EXPECT_FALSE(entry->GetDiskNtSerial(kiv::os_device, serial));
  }
  EXPECT_EQ(Tool("hivexget " + store.bcd + " '\\Objects\\" + id + "\\Elements\\12000004' Element"),
            "Restored Windows\n");
  EXPECT_EQ(Tool("hivexget " + store.bcd + " '\\Objects\\" + id + "\\Elements\\22000002' Element"), "\\Windows\n");
  // A BIOS boot manager starts the BIOS loader.
  EXPECT_EQ(Tool("hivexget " + store.bcd + " '\\Objects\\" + id + "\\Elements\\12000002' Element"),
            "\\Windows\\system32\\winload.exe\n");
  EXPECT_EQ(Tool("hivexget " + store.bcd + " '\\Objects\\" + id + "\\Description' Type"), "270532611\n");
  Bytes fresh(88, 0);
  fresh[16] = 6;
  fresh[24] = 0x48;
  EXPECT_EQ(Get(store.bcd, id, "11000001"), Hex(fresh));
  EXPECT_EQ(Get(store.bcd, id, "21000001"), Hex(fresh));
  EXPECT_EQ(Text(store.bcd, kBootmgr, "24000001"),
            std::string(kWindows) + "\n" + kRecovery + "\n" + kGptLoader + "\n" + id + "\n\n");
  Tool("hivexml " + store.bcd + " > /dev/null");
  {
    // The store of a UEFI boot manager: its new entries start the UEFI loader.
    StoreDir uefi(FullStore(), false);
    Tool("echo bootmgfw > " + uefi.dir.Join("Boot/bootmgfw.efi"));
    posix_dir root(uefi.dir.Path());
    std::unique_ptr<kiv::nt_boot_parser> parser = kiv::OpenVistaBootmgr(&root, kiv::BootTypeUefi, false);
    ASSERT_TRUE(parser);
    std::shared_ptr<kiv::nt_boot_entry> entry;
    ASSERT_TRUE(parser->CreateNewBootEntry(W("UEFI Windows"), entry).IsSuccess());
    const std::string made = Common::WStringToUtf8(Bcd(*entry).GetId());
    entry.reset();
    parser.reset();
    EXPECT_EQ(Text(uefi.bcd, made, "12000002"), "\\Windows\\system32\\winload.efi\n");
  }

  // Without a display order: refused, and no half-built object is left.
  Reg reg;
  reg.Object(kBootmgr, 0x10100002);
  AddWindows(reg, 1, 1 << 20);
  StoreDir bare(reg);
  const std::string before = Tool("printf 'cd \\\\Objects\\nls\\n' | hivexsh " + bare.bcd);
  {
    std::unique_ptr<kiv::nt_boot_parser> parser = bare.Open();
    std::shared_ptr<kiv::nt_boot_entry> entry;
    EXPECT_EQ(parser->CreateNewBootEntry(W("x"), entry).GetCode(), kiv::kKivNtBootEntryNotAdded);
    EXPECT_FALSE(entry);
    unsigned int count = 0;
    for (auto it = parser->GetIterator(); it->Valid(); it->Next()) ++count;
    EXPECT_EQ(count, 2u);
  }
  EXPECT_EQ(Tool("printf 'cd \\\\Objects\\nls\\n' | hivexsh " + bare.bcd), before);
  Tool("hivexml " + bare.bcd + " > /dev/null");
}

// The source's entry is found by the partition its OS device names, and a
// new entry takes its settings over but for the devices and the loader's
// path, which belong to the new partition and firmware.
TEST(BcdStore, FindEntryByPartitionAndMergeEntryTakesTheSettingsOver) {
  NeedHiveTools();
  Reg reg = FullStore();
  reg.Binary(kWindows, "25000020", Le(7, 8));
  reg.Binary(kGptLoader, "250000c2", Le(1, 8));
  StoreDir source(reg);

  // An MBR disk with the Windows partition at 2 MiB, a GPT disk with the
  // loader's partition; a partition of neither.
  Testing::BootModelComputer computer;
  Testing::BootModelDisk mbr;
  mbr.id = 10;
  mbr.ntSerial = 0x11111111;
  Testing::BootModelPartition windows;
  windows.id = 11;
  windows.begin = 4096;
  windows.size = 4096;
  Testing::BootModelPartition other = windows;
  other.id = 12;
  other.begin = 8192;
  other.index = 1;
  mbr.partitions = {windows, other};
  Testing::BootModelDisk gpt;
  gpt.id = 20;
  gpt.psType = Fdisk::PS::Gpt;
  gpt.guid = kiv::GUID::FromBytes(kDisk);
  Testing::BootModelPartition loader;
  loader.id = 21;
  loader.begin = 2048;
  loader.size = 4096;
  loader.guid = kiv::GUID::FromBytes(kPart);
  gpt.partitions = {loader};
  computer.disks = {mbr, gpt};
  Testing::BootModel model({computer});

  std::unique_ptr<kiv::nt_boot_parser> from = source.Open(true);
  struct Row {
    unsigned int disk, partition;
    const char* found;  // empty: none
  };
  for (const Row row : {Row{0, 0, kWindows}, Row{0, 1, ""}, Row{1, 0, kGptLoader}}) {
    SCOPED_TRACE(row.found);
    std::shared_ptr<kiv::nt_boot_entry> entry;
    ASSERT_TRUE(from->FindEntry(*model.Partition(0, row.disk, row.partition), entry).IsSuccess());
    EXPECT_EQ(entry ? Common::WStringToUtf8(Bcd(*entry).GetId()) : std::string(), row.found);
  }

  std::shared_ptr<kiv::nt_boot_entry> found;
  ASSERT_TRUE(from->FindEntry(*model.Partition(0, 0, 0), found).IsSuccess());
  ASSERT_TRUE(found);
  Reg target;
  AddBootmgr(target, {});
  StoreDir into(target);
  std::string id;
  {
    std::unique_ptr<kiv::nt_boot_parser> parser = into.Open();
    std::shared_ptr<kiv::nt_boot_entry> entry;
    ASSERT_TRUE(parser->CreateNewBootEntry(W("Restored"), entry).IsSuccess());
    id = Common::WStringToUtf8(Bcd(*entry).GetId());
    ASSERT_TRUE(entry->MergeEntry(found).IsSuccess());
  }
  EXPECT_EQ(Text(into.bcd, id, "12000004"), "Windows 7\n");
  EXPECT_EQ(Get(into.bcd, id, "25000020"), Hex(Le(7, 8)));
  EXPECT_EQ(Text(into.bcd, id, "22000002"), "\\Windows\n");
  EXPECT_EQ(Text(into.bcd, id, "12000002"), "\\Windows\\system32\\winload.exe\n") << "the new entry's loader";
  Bytes fresh(88, 0);
  fresh[16] = 6;
  fresh[24] = 0x48;
  EXPECT_EQ(Get(into.bcd, id, "11000001"), Hex(fresh)) << "the new entry's device";
  EXPECT_EQ(Get(into.bcd, id, "21000001"), Hex(fresh));
  Tool("hivexml " + into.bcd + " > /dev/null");
}

TEST(BcdStore, HostileValuesAnswerFalse) {
  NeedHiveTools();
  Reg reg;
  reg.Object(kBootmgr, 0x10100002);
  reg.String(kBootmgr, "23000003", kWindows);
  reg.Binary(kBootmgr, "24000001", Utf16(kWindows));  // a binary display order
  reg.Value(kBootmgr, "25000004", 1, Utf16("30"));    // a string timeout
  reg.Object(kWindows, 0x10200003);
  reg.String(kWindows, "11000001", "not a device");   // a string where a key belongs
  reg.Value(kWindows, "21000001", 4, Le(6, 4));       // a number where a key belongs
  reg.Binary(kWindows, "31000003", Bytes(40, 0));     // too short for a key
  reg.Value(kWindows, "12000004", 3, Utf16("binary name"));
  reg.Binary(kRecovery, "11000001", Nested(MbrKey(1, 512), 100));  // nested, too short
  StoreDir store(reg);
  const std::string sum = Tool("md5sum < " + store.bcd);
  {
    std::unique_ptr<kiv::nt_boot_parser> parser = store.Open();
    std::shared_ptr<kiv::nt_boot_entry> windows = ById(*parser, kWindows);
    ASSERT_TRUE(windows);
    unsigned int serial = 0;
    kiv::GUID guid;
    for (kiv::partition_data_type device : {kiv::os_device, kiv::application_device, kiv::ramdisk_sdi_device}) {
      EXPECT_FALSE(windows->GetDiskNtSerial(device, serial));
      EXPECT_FALSE(windows->GetDiskGuid(device, guid));
      EXPECT_FALSE(windows->SetDiskNtSerial(device, 5));
      EXPECT_FALSE(windows->SetPartitionGuid(device, guid));
    }
    EXPECT_TRUE(windows->IsAnyPossibleBootEntry());  // the short RAM-disk device
    EXPECT_EQ(Name(*windows), "");
    EXPECT_EQ(windows->GetSystemRootIdentifier(), "");
    std::shared_ptr<kiv::nt_boot_entry> recovery = ById(*parser, kRecovery);
    ASSERT_TRUE(recovery);
    EXPECT_TRUE(Bcd(*recovery).IsRecoveryEntry());
    EXPECT_FALSE(recovery->SetPartitionBegin(kiv::application_device, 2048));
    kiv::partition_binary_key key = kiv::bcd_device::NewKey();
    EXPECT_FALSE(Bcd(*recovery).SetPartitionBinaryKey(kiv::kBcdApplicationDevice, key));
    EXPECT_FALSE(parser->SetTimeout(3));
    EXPECT_FALSE(parser->SetTimeoutRestorable(3));
    std::shared_ptr<kiv::nt_boot_entry> entry;
    EXPECT_EQ(parser->CreateNewBootEntry(W("x"), entry).GetCode(), kiv::kKivNtBootEntryNotAdded);
    EXPECT_FALSE(Bcd(*parser->GetBootmanagerEntry()).AppendToMultiSizeString(kiv::kBcdDisplayOrder, W("y")));
  }
  EXPECT_EQ(Tool("printf 'cd \\\\Objects\\nls\\n' | hivexsh " + store.bcd),
            std::string(kWindows) + "\n" + kRecovery + "\n" + kBootmgr + "\n");
  Tool("hivexml " + store.bcd + " > /dev/null");
  (void)sum;
}

TEST(BcdStore, AFailedFlushFailsTheOperation) {
  NeedHiveTools();
  StoreDir store(FullStore());
  const std::string sum = Tool("md5sum < " + store.bcd);
  Testing::MountStandin standin;
  auto volume = standin.Add(1, Testing::MountStandinVolume::Kind::kOwnDriver, store.dir.Path());
  // Every write to the store runs short.
  for (int i = 1; i < 64; ++i) volume->shortWrites["BCD"].insert(i);
  std::unique_ptr<rio_dir> root(standin.Mount(1, 0));
  ASSERT_TRUE(root);
  {
    std::unique_ptr<kiv::nt_boot_parser> parser = kiv::OpenVistaBootmgr(root.get(), kiv::BootTypeBios, false);
    ASSERT_TRUE(dynamic_cast<kiv::vista_bmgr_parser_raw*>(parser.get()));
    EXPECT_FALSE(parser->SetTimeout(4));
    std::shared_ptr<kiv::nt_boot_entry> entry;
    const Common::Error error = parser->CreateNewBootEntry(W("x"), entry);
    EXPECT_EQ(error.GetCode(), kiv::kKivNtBootEntryNotAdded);
    EXPECT_TRUE(error.GetSuberror().Failed());
    EXPECT_FALSE(entry);
  }
  root.reset();
  Tool("hivexml " + store.bcd + " > /dev/null");
  (void)sum;
}

}  // namespace
