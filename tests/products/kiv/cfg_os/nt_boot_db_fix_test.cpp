// The fix-up of boot entries after a restore, over the scripted boot
// database and the table model: one row per case of what an entry names
// and what became of its partition, with the setters each row must call
// (and no others).

#include "products/kiv/cfg_os/nt_boot_db_fix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/text_table.h"
#include "products/kiv/kiv_da/iteration.h"
#include "testing/boot_model.h"
#include "testing/boot_restore_spies.h"
#include "testing/nt_boot_script.h"

namespace nt_boot_db_fix_test {

using Testing::BootModel;
using Testing::BootModelComputer;
using Testing::BootModelDisk;
using Testing::BootModelPartition;
using Testing::ScriptedBootDatabase;
using Testing::ScriptedBootEntry;
using Testing::SpyBootRestore;
using Kind = BootModelComputer::Kind;

constexpr unsigned int kMbr = Fdisk::PS::Mbr;
constexpr unsigned int kGpt = Fdisk::PS::Gpt;

kiv::GUID G(unsigned char seed) {
  kiv::GUID g;
  unsigned char bytes[16];
  for (unsigned char i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(seed + i);
  std::memcpy(&g, bytes, 16);
  return g;
}

BootModelPartition P(unsigned int id, unsigned long long begin, unsigned int number, unsigned int restored = 0) {
  BootModelPartition p;
  p.id = id;
  p.restoredId = restored;
  p.begin = begin;
  p.size = 1000;
  for (unsigned int& n : p.numbers) n = number;
  p.guid = G(static_cast<unsigned char>(id));
  return p;
}

BootModelDisk D(unsigned int id, unsigned int ps, unsigned int bios, unsigned int serial,
                std::vector<BootModelPartition> parts, int pit = -1) {
  BootModelDisk d;
  d.id = id;
  d.psType = ps;
  d.biosNumber = bios;
  d.ntSerial = serial;
  d.guid = G(static_cast<unsigned char>(0x80 + id));
  d.pit = pit;
  d.sectors = 1 << 22;
  d.partitions = std::move(parts);
  return d;
}

BootModelComputer C(unsigned int id, Kind kind, std::vector<BootModelDisk> disks) {
  BootModelComputer c;
  c.id = id;
  c.kind = kind;
  c.disks = std::move(disks);
  return c;
}

// Before: computer 1, MBR disk 10 (BIOS 0x80, signature 0x1111) with 100 at
// 2048 (number 1) and 101 at 10000 (number 2); an archive computer 2 with
// MBR disk 20 (signature 0x2020, point in time 0) holding 200 at 2048.
// After: disk 10 signature 0x2222; 100 moved to 4096 and numbered 2, 101
// unchanged; 102 restored from 200 at 30000 (number 3).
std::vector<BootModelComputer> BeforeRows() {
  return {C(1, Kind::kEmulated, {D(10, kMbr, 0x80, 0x1111, {P(100, 2048, 1), P(101, 10000, 2)})}),
          C(2, Kind::kArchive, {D(20, kMbr, 0, 0x2020, {P(200, 2048, 1)}, 0)})};
}
std::vector<BootModelComputer> AfterRows() {
  return {C(1, Kind::kEmulated,
            {D(10, kMbr, 0x80, 0x2222, {P(100, 4096, 2), P(101, 10000, 2), P(102, 30000, 3, 200)})}),
          C(2, Kind::kArchive, {D(20, kMbr, 0, 0x2020, {P(200, 2048, 1)}, 0)})};
}

ScriptedBootEntry SerialEntry(unsigned int serial, unsigned long long begin, const char* key = "e") {
  ScriptedBootEntry e;
  e.key = key;
  e.systemRoot = Common::ToWString(u"WINDOWS");
  e.devices[0].ntSerial = serial;
  e.devices[0].partitionBegin = begin;
  e.devices[1] = ScriptedBootDatabase::Absent();
  e.devices[2] = ScriptedBootDatabase::Absent();
  return e;
}

struct Outcome {
  unsigned int code = 0;  // of FixEntries (or AddEntry)
  std::vector<std::string> calls;
  std::vector<unsigned int> chain;  // codes of the whole chain
};

// Runs `body` with a fix-up over the database while the boot restore holds
// both workspaces; the database lives on in `db`.
struct FixRun {
  BootModel before{BeforeRows()};
  BootModel after{AfterRows()};
  std::shared_ptr<ScriptedBootDatabase> db = std::make_shared<ScriptedBootDatabase>();
  unsigned int bootDisk = 0, bootPartition = 0;  // in computer 0 of after

  Outcome Run(const std::function<Common::Error(kiv::NtBootDBFix&)>& body) {
    Outcome outcome;
    SpyBootRestore restore;
    {
      auto workspace = before.Workspace();
      restore.Before(workspace.get());
    }
    bool ran = false;
    restore.during = [&](SpyBootRestore& r) {
      ran = true;
      std::shared_ptr<kiv::partition_info> boot = after.Partition(0, bootDisk, bootPartition);
      kiv::NtBootDBFix fix(r, Testing::OpenScriptedBootDatabase(db), boot);
      const Common::Error error = body(fix);
      outcome.code = error.GetCode();
      for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) outcome.chain.push_back(e.GetCode());
    };
    {
      auto workspace = after.Workspace();
      restore.After(workspace.get());
    }
    EXPECT_TRUE(ran);
    outcome.calls = db->calls;
    EXPECT_EQ(db->live, 0) << "a parser, iterator or entry was not deleted";
    return outcome;
  }
  Outcome FixEntries() {
    return Run([](kiv::NtBootDBFix& fix) { return fix.FixEntries(); });
  }
};

struct Row {
  const char* what;
  std::function<void(FixRun&)> setup;
  unsigned int code;
  std::vector<std::string> calls;
  unsigned int inChain = 0;  // a code the chain must hold as well
};

TEST(NtBootDBFix, EntriesAgainstWhatBecameOfTheirPartitions) {
  const Row rows[] = {
      {"a signature + begin entry follows its moved partition and the new signature",
       [](FixRun& r) { r.db->entries = {SerialEntry(0x1111, 2048)}; }, 0,
       {"0 SetDiskNtSerial os 2222", "0 SetPartitionBegin os 4096"}},
      {"a signature + number entry keeps its kind of datum (the number, never a begin)",
       [](FixRun& r) {
         ScriptedBootEntry e = SerialEntry(0x1111, 0);
         e.devices[0].partitionBegin.reset();
         e.devices[0].partitionNumber = 1;
         e.devices[0].refused = {"SetPartitionBegin"};
         r.db->entries = {e};
       },
       0, {"0 SetDiskNtSerial os 2222", "0 SetPartitionNumber os 2"}},
      {"a partition without a number in the order fails before anything is written",
       [](FixRun& r) {
         ScriptedBootEntry e = SerialEntry(0x1111, 0);
         e.devices[0].partitionBegin.reset();
         e.devices[0].partitionNumber = 1;
         r.db->entries = {e};
         for (unsigned int& n : r.after.State().Partition(0, 0, 0).numbers) n = 0;
       },
       kiv::kKivNtBootFixFailed, {}},
      {"a BIOS-disk entry gets the new number; the BIOS number stays",
       [](FixRun& r) {
         ScriptedBootEntry e = SerialEntry(0, 0);
         e.devices[0] = {};
         e.devices[0].biosNumber = 0x80;
         e.devices[0].partitionNumber = 1;
         r.db->entries = {e};
       },
       0, {"0 SetPartitionNumber os 2"}},
      {"an entry that names its partition already: nothing changed",
       [](FixRun& r) {
         r.db->entries = {SerialEntry(0x1111, 10000)};
         r.after.State().Disk(0, 0).ntSerial = 0x1111;
       },
       kiv::kKivNtBootNothingChanged, {}},
      {"order 3 is left untouched", [](FixRun& r) {
         r.db->entries = {SerialEntry(0x1111, 2048)};
         r.db->order = kiv::kNumberOrderUnknown;
       },
       kiv::kKivNtBootNotFixable, {}},
      {"no entry walk", [](FixRun& r) {
         r.db->entries = {SerialEntry(0x1111, 2048)};
         r.db->noIterator = true;
       },
       kiv::kKivNtBootNotFixable, {}},
      {"an on-boot device is left alone", [](FixRun& r) {
         ScriptedBootEntry e = SerialEntry(0x1111, 2048);
         e.devices[0].onBoot = true;
         r.db->entries = {e};
       },
       0, {}},
      {"an MBR target turns loader type 1 into 0, even when the data were right", [](FixRun& r) {
         r.db->entries = {SerialEntry(0x1111, 10000)};
         r.db->entries[0].loaderType = kiv::BootTypeUefi;
         r.after.State().Disk(0, 0).ntSerial = 0x1111;
       },
       0, {"0 SetLoaderType 0"}},
      {"a GPT target turns a signature entry into GUIDs with the UEFI loader", [](FixRun& r) {
         ScriptedBootEntry e = SerialEntry(0x1111, 2048);
         e.loaderType = kiv::BootTypeBios;
         r.db->entries = {e};
         r.after.State().Disk(0, 0).psType = kGpt;
       },
       0,
       {"0 SetDiskGuid os " + Common::Guid2Text(G(0x80 + 10)), "0 SetPartitionGuid os " + Common::Guid2Text(G(100)),
        "0 SetLoaderType 1"}},
      {"a BIOS-disk entry cannot go to a GPT disk", [](FixRun& r) {
         ScriptedBootEntry e = SerialEntry(0, 0);
         e.devices[0] = {};
         e.devices[0].biosNumber = 0x80;
         e.devices[0].partitionNumber = 1;
         r.db->entries = {e};
         r.after.State().Disk(0, 0).psType = kGpt;
       },
       kiv::kKivNtBootFixFailed, {}},
      {"a refused setter fails the entry, the others go on", [](FixRun& r) {
         ScriptedBootEntry bad = SerialEntry(0x1111, 2048, "bad");
         bad.devices[0].refused = {"SetPartitionBegin"};
         r.db->entries = {bad, SerialEntry(0x1111, 10000, "good")};
       },
       kiv::kKivNtBootFixFailed, {"0 SetDiskNtSerial os 2222", "1 SetDiskNtSerial os 2222"}},
      {"a boot-sector entry names no disk", [](FixRun& r) {
         ScriptedBootEntry e;
         e.key = "c:\\";
         e.ntKernel = false;
         e.bootsector = true;
         r.db->entries = {e};
       },
       kiv::kKivNtBootFixFailed, {}, kiv::kKivNtBootPartitionNotFound},
      {"an entry that can start nothing is skipped", [](FixRun& r) {
         ScriptedBootEntry e = SerialEntry(0x1111, 2048);
         e.anyPossible = false;
         r.db->entries = {e};
       },
       kiv::kKivNtBootNothingChanged, {}},
      {"a deleted partition is found again by its file system's serial", [](FixRun& r) {
         r.db->entries = {SerialEntry(0x1111, 10000)};
         r.before.State().Partition(0, 0, 1).serial = "\x12\x34\x56\x78";
         BootModelPartition& gone = r.after.State().Partition(0, 0, 1);
         gone.id = 105;
         gone.begin = 50000;
         gone.serial = "\x12\x34\x56\x78";
       },
       0, {"0 SetDiskNtSerial os 2222", "0 SetPartitionBegin os 50000"}},
      {"a 4096-byte disk: begins convert between its sectors and 512-byte units", [](FixRun& r) {
         // Before: 100 at disk sector 256 (unit 2048); after: at 512 (unit 4096).
         r.before.State().Disk(0, 0).sectorSize = 4096;
         r.before.State().Partition(0, 0, 0).begin = 256;
         r.after.State().Disk(0, 0).sectorSize = 4096;
         r.after.State().Partition(0, 0, 0).begin = 512;
         r.db->entries = {SerialEntry(0x1111, 2048)};
       },
       0, {"0 SetDiskNtSerial os 2222", "0 SetPartitionBegin os 4096"}},
      {"a begin inside a 4096-byte sector names no partition", [](FixRun& r) {
         r.before.State().Disk(0, 0).sectorSize = 4096;
         r.before.State().Partition(0, 0, 0).begin = 256;
         r.db->entries = {SerialEntry(0x1111, 2049)};
       },
       kiv::kKivNtBootFixFailed, {}, kiv::kKivNtBootPartitionNotFound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FixRun run;
    row.setup(run);
    const Outcome got = run.FixEntries();
    EXPECT_EQ(got.code, row.code) << std::hex << got.code;
    EXPECT_EQ(got.calls, row.calls);
    if (row.inChain) {
      EXPECT_NE(std::find(got.chain.begin(), got.chain.end(), row.inChain), got.chain.end());
    }
  }
}

// The boot partition restored from the archive: entries are resolved in the
// archived computer and mapped to the partitions restored from them.
TEST(NtBootDBFix, FromTheRestoredComputer) {
  struct FromRow {
    const char* what;
    bool restoredTwice;
    unsigned int code;
    std::vector<std::string> calls;
  };
  const FromRow rows[] = {
      {"one target", false, 0, {"0 SetDiskNtSerial os 2222", "0 SetPartitionBegin os 30000"}},
      {"two restored targets", true, kiv::kKivNtBootFixFailed, {}},
  };
  for (const FromRow& row : rows) {
    SCOPED_TRACE(row.what);
    FixRun run;
    run.bootPartition = 2;  // 102, restored from 200
    if (row.restoredTwice) run.after.State().Disk(0, 0).partitions.push_back(P(103, 40000, 4, 200));
    run.db->entries = {SerialEntry(0x2020, 2048)};
    const Outcome got = run.FixEntries();
    EXPECT_EQ(got.code, row.code) << std::hex << got.code;
    EXPECT_EQ(got.calls, row.calls);
    if (row.restoredTwice) {
      EXPECT_NE(std::find(got.chain.begin(), got.chain.end(), kiv::kKivNtBootPartitionNotFound), got.chain.end());
    }
  }
  // No source in the archive: nothing to resolve against.
  FixRun run;
  run.after.State().Partition(0, 0, 2).restoredId = 999;
  run.bootPartition = 2;
  run.db->entries = {SerialEntry(0x2020, 2048)};
  const Outcome got = run.FixEntries();
  EXPECT_EQ(got.code, kiv::kKivNtBootFixFailed);
  EXPECT_TRUE(got.calls.empty());
}

TEST(NtBootDBFix, AddEntry) {
  {
    SCOPED_TRACE("a database that cannot add entries");
    FixRun run;
    const Outcome got = run.Run([&](kiv::NtBootDBFix& fix) {
      std::shared_ptr<kiv::nt_boot_entry> entry;
      auto target = run.after.Partition(0, 0, 1);
      return fix.AddEntry(*target, entry);
    });
    EXPECT_EQ(got.chain, (std::vector<unsigned int>{kiv::kKivNtBootEntryNotAdded, kiv::kKivNtBootUnsupported}));
  }
  {
    SCOPED_TRACE("a new entry names the partition by both devices and becomes the default");
    FixRun run;
    run.db->canCreate = true;
    const Outcome got = run.Run([&](kiv::NtBootDBFix& fix) {
      std::shared_ptr<kiv::nt_boot_entry> entry;
      auto target = run.after.Partition(0, 0, 1);
      Common::Error error = fix.AddEntry(*target, entry);
      EXPECT_TRUE(entry);
      if (entry) {
        EXPECT_EQ(entry->GetName(), Common::ToWString(u"Windows"));
      }
      return error;
    });
    EXPECT_EQ(got.code, 0u) << std::hex << got.code;
    EXPECT_EQ(got.calls,
              (std::vector<std::string>{"CreateNewBootEntry", "0 SetDiskNtSerial os 2222",
                                        "0 SetPartitionBegin os 10000", "0 SetDiskNtSerial app 2222",
                                        "0 SetPartitionBegin app 10000", "SetDefault Windows"}));
  }
}

TEST(NtBootDBFix, TheCodesHaveTexts) {
  std::size_t count = 0;
  const kiv::NtBootErrorEntry* table = kiv::NtBootErrorTable(count);
  ASSERT_EQ(count, 6u);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(table[i].code, 0x390017u + i);
    ASSERT_NE(table[i].text, nullptr);
    EXPECT_TRUE(Common::IsMessageTableText(table[i].text));
    EXPECT_FALSE(Common::WString(table[i].text).empty());
  }
  EXPECT_EQ(kiv::NtBootErrorText(0x390016), nullptr);
}

}  // namespace
