// Editing GPT disks on images made by sgdisk: creating, deleting and
// re-creating entries, commit and discard, type, hidden, active and skip
// rules, fitting the table to a grown or shrunk disk, destroying the scheme
// and renewing its GUIDs, checked against sgdisk and wipefs.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/gpt_holder.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/plain_disk.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/tree_op.h"
#include "fdisk/tree_operation_all.h"
#include "fdisk/vol_handler.h"
#include "testing/classic_computer.h"
#include "testing/temp_dir.h"

namespace gpt_holder_test {

using Testing::Capture;
using Testing::ClassicImageDisk;

// 64 MiB: a Linux partition, a basic-data one and an EFI system partition.
const char* const kThree =
    "-n 1:2048:+8M -t 1:8300 -c 1:root -n 2:0:+8M -t 2:0700 -c 2:data -n 3:0:+8M -t 3:EF00 -c 3:efi";

FdiskGuid Guid(const char* text) {
  FdiskGuid g;
  EXPECT_TRUE(Common::Text2Guid(g, text)) << text;
  return g;
}

const FdiskGuid kLinuxSwap = Guid("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F");

std::basic_string<unsigned short> Name(const std::string& text) { return {text.begin(), text.end()}; }

// The text after "key" up to the end of its line.
std::string After(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  return text.substr(from, text.find('\n', from) - from);
}

// The words of the line of sgdisk's table whose first word is `number`;
// padded to two empty words when there is none.
std::vector<std::string> RowOf(const std::string& table, const std::string& number) {
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> row;
    std::string word;
    while (words >> word) row.push_back(word);
    if (!row.empty() && row[0] == number) return row;
  }
  return {};
}

unsigned long long Le(const std::vector<unsigned char>& b, std::size_t at, int n) {
  return Common::LoadLE(&b.at(at + n - 1) - (n - 1), static_cast<unsigned int>(n));
}

// Counts the volume calls that hiding makes.
class CountingVolHandler : public vol_handler {
 public:
  CountingVolHandler(unsigned int* unhides, unsigned int* deletes)
      : vol_handler(0), m_unhides(unhides), m_deletes(deletes) {}
  Common::Error VolUnhide() override {
    ++*m_unhides;
    return Common::Error();
  }
  Common::Error VolDelete() override {
    ++*m_deletes;
    return Common::Error();
  }

 private:
  unsigned int* m_unhides;
  unsigned int* m_deletes;
};

class GptEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sgdisk"}), "");
  }

  std::string Make(const std::string& args, unsigned int mib = 64) {
    const std::string path = dir.Join("disk.img");
    const std::string cmd = "rm -f '" + path + "' && truncate -s " + std::to_string(mib) + "M '" + path +
                            "' && sgdisk -o " + args + " '" + path + "' >/dev/null 2>&1";
    EXPECT_EQ(Testing::RunShell(cmd), 0) << cmd;
    return path;
  }

  static GptTableHolder* Primary(stddisk* disk) {
    return dynamic_cast<GptTableHolder*>(disk->GetDiskPS(kPSCurrent)->main);
  }
  static GptTableHeader* Header(stddisk* disk) {
    GptTableHolder* p = Primary(disk);
    return p ? p->GetHeader() : nullptr;
  }
  static holder* Entry(stddisk* disk, unsigned int index) { return Header(disk)->entries[index].entryHolder; }

  static holder* Create(stddisk* disk, unsigned long long start, unsigned long long size, const FdiskGuid& type,
                        bool mark, int index = -1, create_part_params* given = nullptr) {
    create_part_params own;
    create_part_params& params = given ? *given : own;
    params.gptType = type;
    params.gptEntryIndex = index;
    params.keepVolume = 1;
    return BasePartitionHolder::Create(start, 0, size, disk, params, mark);
  }

  static bool Verified(const std::string& path) {
    return Capture("sgdisk -v '" + path + "' 2>&1").find("No problems found") != std::string::npos;
  }
  static std::string Info(const std::string& path, unsigned int n) {
    return Capture("sgdisk -i " + std::to_string(n) + " '" + path + "' 2>&1");
  }
  static std::string Hash(const std::string& path) { return Capture("sha256sum < '" + path + "'"); }

  Testing::TempDir dir;
};

TEST_F(GptEdit, CreateCommitAndSgdiskAgrees) {
  const std::string path = Make(kThree);
  Testing::ClassicTestComputer computer({path});
  stddisk* disk = computer.Disk(1);
  CloneToMbrOrig(disk);
  ASSERT_TRUE(AreDiskPssEqu(disk));
  ASSERT_NE(Header(disk), nullptr);

  // With its own GUID, name and attributes, in the first free entry.
  create_part_params params;
  params.partitionGuid = Guid("0F0E0D0C-0B0A-4908-8706-050403020100");
  params.partitionName = Name("swap space");
  params.gptAttributes = 0x8000000000000001ull;
  holder* swap = Create(disk, 51200, 8192, kLinuxSwap, true, -1, &params);
  ASSERT_NE(swap, nullptr);
  EXPECT_EQ(swap->GetSlot(), 3u);
  EXPECT_TRUE(swap->IsPartition());
  EXPECT_TRUE(swap->IsPrimary());
  EXPECT_EQ(swap->GetParent(), Primary(disk));
  EXPECT_EQ(Entry(disk, 3), swap);
  EXPECT_EQ(*swap->GetGptPartitionType(), kLinuxSwap);
  EXPECT_EQ(swap->GetGptAttributes(), 0x8000000000000001ull);
  EXPECT_TRUE(disk->GetHolderList().Contains(swap));
  // Written by the change itself; nothing stays marked.
  EXPECT_TRUE(disk->GetChangeError().IsSuccess());
  EXPECT_FALSE(Primary(disk)->GetWriteFlag());
  EXPECT_FALSE(Primary(disk)->GetBackupTable()->GetWriteFlag());

  // A used entry asked for: the first free one. A free one asked for: that
  // one. A zero GUID is made up and handed back.
  create_part_params second;
  holder* basic = Create(disk, 59392, 4096, GptTypeBasicData(), true, 1, &second);
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(basic->GetSlot(), 4u);
  EXPECT_FALSE(second.partitionGuid.IsNull());
  EXPECT_EQ(*basic->GetPartVolGuid(), second.partitionGuid);
  holder* far = Create(disk, 63488, 4096, GptTypeBasicData(), true, 100);
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(far->GetSlot(), 100u);
  EXPECT_NE(*far->GetPartVolGuid(), second.partitionGuid);

  EXPECT_FALSE(AreDiskPssEqu(disk));
  CommitDisks();
  EXPECT_TRUE(AreDiskPssEqu(disk));
  EXPECT_TRUE(Verified(path)) << Capture("sgdisk -v '" + path + "' 2>&1");

  const std::string info = Info(path, 4);
  EXPECT_EQ(After(info, "Partition GUID code: ").substr(0, 36), "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F") << info;
  EXPECT_EQ(After(info, "Partition unique GUID: "), "0F0E0D0C-0B0A-4908-8706-050403020100");
  EXPECT_EQ(After(info, "First sector: ").substr(0, 5), "51200");
  EXPECT_EQ(After(info, "Last sector: ").substr(0, 5), "59391");
  EXPECT_EQ(After(info, "Attribute flags: "), "8000000000000001");
  EXPECT_EQ(After(info, "Partition name: "), "'swap space'");
  EXPECT_EQ(After(Info(path, 5), "Partition unique GUID: "), Common::Guid2Text(second.partitionGuid));
  EXPECT_EQ(After(Info(path, 101), "First sector: ").substr(0, 5), "63488");
  const std::string table = Capture("sgdisk -p '" + path + "'");
  using Row = std::vector<std::string>;
  EXPECT_EQ(RowOf(table, "1"), (Row{"1", "2048", "18431", "8.0", "MiB", "8300", "root"})) << table;
  EXPECT_EQ(RowOf(table, "4"), (Row{"4", "51200", "59391", "4.0", "MiB", "8200", "swap", "space"})) << table;
  EXPECT_EQ(RowOf(table, "101"), (Row{"101", "63488", "67583", "2.0", "MiB", "0700"})) << table;

  // A fresh load sees what was written.
  Testing::ClassicTestComputer again({path});
  GptTableHeader* header = Header(again.Disk(1));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->entries[3].name, u"swap space");
  EXPECT_NE(header->entries[100].entryHolder, nullptr);
}

TEST_F(GptEdit, DiscardRestoresTheOriginalTree) {
  const std::string path = Make(kThree + std::string(" -n 4:0:+4M -t 4:0C01"));
  const std::string before = Hash(path);
  Testing::ClassicTestComputer computer({path});
  stddisk* disk = computer.Disk(1);
  CloneToMbrOrig(disk);
  holder* root = Entry(disk, 0);
  ASSERT_NE(Create(disk, 61440, 4096, GptTypeBasicData(), false), nullptr);
  ASSERT_TRUE(root->Delete(0, nullptr));
  EXPECT_FALSE(Header(disk)->entries[0].used);
  EXPECT_FALSE(AreDiskPssEqu(disk));

  DiscardDisks();
  EXPECT_TRUE(AreDiskPssEqu(disk));
  EXPECT_EQ(Hash(path), before);
  GptTableHeader* header = Header(disk);
  ASSERT_NE(header, nullptr);
  EXPECT_TRUE(header->entries[0].used);
  EXPECT_FALSE(header->entries[4].used);
  EXPECT_EQ(header->entries[0].name, u"root");
  // Every copy stands in its own place of the tree again.
  GptTableHolder* primary = Primary(disk);
  ASSERT_NE(primary->GetBackupTable(), nullptr);
  EXPECT_EQ(primary->GetParent(), nullptr);
  EXPECT_EQ(primary->GetBackupTable()->GetParent(), nullptr);
  for (unsigned int i = 0; i < 4; ++i) {
    ASSERT_NE(header->entries[i].entryHolder, nullptr) << i;
    EXPECT_EQ(header->entries[i].entryHolder->GetParent(), primary) << i;
    EXPECT_EQ(header->entries[i].entryHolder->GetSlot(), i);
  }
  EXPECT_TRUE(header->entries[3].entryHolder->IsTable());

  // The restored tree commits and writes like the loaded one, twice over.
  for (unsigned long long start : {61440ull, 69632ull}) {
    ASSERT_NE(Create(disk, start, 4096, GptTypeBasicData(), true), nullptr);
    CommitDisks();
    DiscardDisks();
    EXPECT_TRUE(AreDiskPssEqu(disk));
  }
  EXPECT_TRUE(Verified(path)) << Capture("sgdisk -v '" + path + "' 2>&1");
  const std::string table = Capture("sgdisk -p '" + path + "'");
  EXPECT_EQ(RowOf(table, "5").at(1), "61440") << table;
  EXPECT_EQ(RowOf(table, "5").at(2), "65535") << table;
  EXPECT_EQ(RowOf(table, "6").at(1), "69632") << table;
  EXPECT_EQ(RowOf(table, "7").size(), 0u) << table;
}

TEST_F(GptEdit, RefusedCreationsChangeNothing) {
  const std::string path = Make(kThree);
  const std::string before = Hash(path);
  Testing::ClassicTestComputer computer({path});
  stddisk* disk = computer.Disk(1);
  CloneToMbrOrig(disk);
  const unsigned long long lastUsable = Header(disk)->lastUsable;
  ASSERT_EQ(lastUsable, 131038u);

  struct Case {
    const char* name;
    unsigned long long start;
    unsigned long long size;
    FdiskGuid type;
    int index;
  };
  const std::vector<Case> cases = {
      {"empty type", 51200, 2048, FdiskGuid(), -1},
      {"reserved type", 51200, 2048, GptTypeMsReserved(), -1},
      {"LDM data type", 51200, 2048, GptTypeLdmData(), -1},
      {"entry beyond the array", 51200, 2048, GptTypeBasicData(), 128},
      {"negative entry", 51200, 2048, GptTypeBasicData(), -2},
      {"inside the primary array", 33, 2048, GptTypeBasicData(), -1},
      {"into the backup array", 130048, 1000, GptTypeBasicData(), -1},
      {"beyond the disk", 140000, 2048, GptTypeBasicData(), -1},
      {"no sectors", 51200, 0, GptTypeBasicData(), -1},
      {"end past 64 bits", 51200, ~0ull, GptTypeBasicData(), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    create_part_params params;
    EXPECT_EQ(Create(disk, c.start, c.size, c.type, true, c.index, &params), nullptr);
    EXPECT_TRUE(params.partitionGuid.IsNull());
  }
  // The last usable sector itself is usable.
  EXPECT_NE(Create(disk, lastUsable, 1, GptTypeBasicData(), false), nullptr);
  DiscardDisks();
  EXPECT_TRUE(AreDiskPssEqu(disk));
  EXPECT_EQ(Hash(path), before);

  // A full array takes no more; a primary can be made again once an entry
  // is skipped.
  EXPECT_TRUE(disk->IsCreatable(2, 1));
  for (unsigned int i = 3; i < 128; ++i)
    ASSERT_NE(Create(disk, 60000 + i, 1, GptTypeBasicData(), false), nullptr) << i;
  EXPECT_EQ(Create(disk, 70000, 8, GptTypeBasicData(), false), nullptr);
  for (unsigned int mode = 0; mode <= 4; ++mode) EXPECT_FALSE(disk->IsCreatable(2, mode)) << mode;
  Entry(disk, 1)->SetSkip(true);
  EXPECT_EQ(Entry(disk, 1)->GetSkipState(), kSkipExplicit);
  EXPECT_TRUE(disk->IsCreatable(2, 1));
  EXPECT_FALSE(disk->IsCreatable(0, 1));
  EXPECT_FALSE(disk->IsCreatable(1, 1));
  Entry(disk, 1)->SetSkip(false);
  EXPECT_EQ(Entry(disk, 1)->GetSkipState(), kSkipIncluded);
  EXPECT_FALSE(disk->IsCreatable(2, 1));
  DiscardDisks();
  EXPECT_EQ(Hash(path), before);
}

TEST_F(GptEdit, FailedTableWriteReachesTheCaller) {
  const std::string path = Make(kThree);
  Testing::ClassicTestComputer computer({path});
  ClassicImageDisk* disk = computer.Disk(1);
  disk->FailSector(2, Fdisk::DiskOpWrite);
  holder* created = Create(disk, 51200, 4096, GptTypeBasicData(), true);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(GetTreeWriteError(&computer, disk).GetCode(), ClassicImageDisk::kFailureCode);
  EXPECT_TRUE(Primary(disk)->GetWriteFlag());
  // The next marked change writes it.
  disk->ClearFailures();
  disk->ClearChangeError();
  created->SetActive(true);
  EXPECT_TRUE(GetTreeWriteError(&computer, disk).IsSuccess());
  EXPECT_FALSE(Primary(disk)->GetWriteFlag());
  EXPECT_TRUE(Verified(path));
  EXPECT_EQ(After(Info(path, 4), "Attribute flags: "), "0000000000000004");
}

TEST_F(GptEdit, DeleteSavesWhatRecreatesTheEntry) {
  const std::string path = Make(kThree + std::string(" -A 2:set:62 -A 2:set:60"));
  const std::string original = Info(path, 2);
  Testing::ClassicTestComputer computer({path});
  stddisk* disk = computer.Disk(1);
  CloneToMbrOrig(disk);
  holder* data = Entry(disk, 1);
  const unsigned long long start = data->GetStart();
  const unsigned long long size = data->GetSize();

  create_part_params saved;
  ASSERT_TRUE(data->Delete(1, &saved));
  EXPECT_EQ(saved.gptEntryIndex, 1);
  EXPECT_EQ(saved.gptType, GptTypeBasicData());
  EXPECT_EQ(saved.gptAttributes, 0x5000000000000000ull);
  EXPECT_EQ(saved.partitionName, Name("data"));
  EXPECT_EQ(Common::Guid2Text(saved.partitionGuid), After(original, "Partition unique GUID: "));
  EXPECT_EQ(Header(disk)->entries[1].entryHolder, nullptr);
  EXPECT_TRUE(disk->GetChangeError().IsSuccess());
  EXPECT_TRUE(Verified(path));
  EXPECT_EQ(Info(path, 2).find("Partition GUID code"), std::string::npos) << Info(path, 2);

  // The saved record makes the same entry again.
  holder* again = BasePartitionHolder::Create(start, 0, size, disk, saved, true);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetSlot(), 1u);
  CommitDisks();
  EXPECT_TRUE(Verified(path));
  EXPECT_EQ(Info(path, 2), original);
}

TEST_F(GptEdit, TypeHiddenAndActiveRules) {
  const std::string path = Make(kThree + std::string(" -A 1:set:2"));
  Testing::ClassicTestComputer computer({path});
  stddisk* disk = computer.Disk(1);
  holder* root = Entry(disk, 0);
  holder* data = Entry(disk, 1);
  holder* efi = Entry(disk, 2);

  // Only a valid GUID retypes; the type byte means nothing here.
  const FdiskGuid linuxData = *root->GetGptPartitionType();
  for (const FdiskGuid& refused : {FdiskGuid(), GptTypeMsReserved(), GptTypeLdmData()}) {
    root->SetPartitionType(&refused, 0x07, true);
    EXPECT_EQ(*root->GetGptPartitionType(), linuxData);
  }
  root->SetPartitionType(nullptr, 0x82, true);
  EXPECT_EQ(*root->GetGptPartitionType(), linuxData);
  root->SetPartitionType(&kLinuxSwap, 0, true);
  EXPECT_EQ(*root->GetGptPartitionType(), kLinuxSwap);

  // Only basic data hides.
  root->SetHidden(hidden_yes, true);
  EXPECT_EQ(root->GetGptAttributes(), 0x4u);
  EXPECT_EQ(root->IsHidden(), hidden_none);

  unsigned int unhides = 0;
  unsigned int deletes = 0;
  data->SetVolHandler(new CountingVolHandler(&unhides, &deletes));
  data->SetHidden(hidden_yes, true);
  EXPECT_EQ(data->GetGptAttributes(), 0x4000000000000000ull);
  EXPECT_EQ(data->IsHidden(), hidden_yes);
  // Mode 2 goes on and hides, without touching the volume.
  data->SetHidden(hidden_zero_type, true);
  EXPECT_EQ(data->IsHidden(), hidden_yes);
  EXPECT_EQ(deletes, 0u);
  // Unhiding without mark leaves the volume; with mark it is told.
  data->SetHidden(hidden_none, false);
  EXPECT_EQ(data->IsHidden(), hidden_none);
  EXPECT_EQ(unhides, 0u);
  data->SetHidden(hidden_yes, false);
  data->SetHidden(hidden_none, true);
  EXPECT_EQ(unhides, 1u);
  data->SetHidden(hidden_none, true);
  EXPECT_EQ(unhides, 1u);
  data->SetHidden(hidden_yes, true);

  // Activating clears the bit on every other entry, used or not.
  Header(disk)->entries[9].attributes = 0x4;
  efi->SetActive(true);
  EXPECT_TRUE(efi->IsActive());
  EXPECT_FALSE(root->IsActive());
  EXPECT_EQ(Header(disk)->entries[9].attributes, 0u);
  EXPECT_EQ(root->GetGptAttributes(), 0u);

  EXPECT_TRUE(Verified(path));
  EXPECT_EQ(After(Info(path, 1), "Partition GUID code: ").substr(0, 36), "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F");
  EXPECT_EQ(After(Info(path, 1), "Attribute flags: "), "0000000000000000");
  EXPECT_EQ(After(Info(path, 2), "Attribute flags: "), "4000000000000000");
  EXPECT_EQ(After(Info(path, 3), "Attribute flags: "), "0000000000000004");
}

TEST_F(GptEdit, FirstPrimaryLettersGoToVisibleBasicData) {
  const std::string path = Make("-n 1:2048:+4M -t 1:8300 -n 2:0:+4M -t 2:0700 -n 3:0:+4M -t 3:0700 -A 3:set:62 "
                                "-n 4:0:+4M -t 4:0700 -n 5:0:+4M -t 5:0700");
  Testing::ClassicTestComputer computer({path});
  stddisk* disk = computer.Disk(1);
  Entry(disk, 3)->SetSkip(true);
  holder* main = disk->GetMainPSHolder(kPSCurrent);
  char next = 'C';
  main->AssignFirstPrimaryLetters(letter_order_3, next);
  EXPECT_EQ(next, 'C');
  for (unsigned int i = 0; i < 5; ++i) Entry(disk, i)->ResetLetters();
  main->AssignFirstPrimaryLetters(letter_order_7, next);
  EXPECT_EQ(next, 'E');
  EXPECT_EQ(Entry(disk, 1)->GetLetter(letter_order_7), 'C');
  EXPECT_EQ(Entry(disk, 4)->GetLetter(letter_order_7), 'D');
  for (unsigned int i : {0u, 2u, 3u}) EXPECT_EQ(Entry(disk, i)->GetLetter(letter_order_7), kNoLetter) << i;
}

TEST_F(GptEdit, GrownDiskTakesItsNewEnd) {
  const std::string path = Make(kThree);
  ASSERT_EQ(Testing::RunShell("truncate -s 65M '" + path + "'"), 0);
  Testing::ClassicTestComputer computer({path});
  ClassicImageDisk* disk = computer.Disk(1);
  const unsigned long long last = disk->GetMaxAbsSector();
  ASSERT_EQ(last, 133119u);
  GptTableHeader* header = Header(disk);
  ASSERT_EQ(header->backupHeaderSector, 131071u);

  // The primary's write fails: the caller hears it and the table stays
  // marked until a later change writes it.
  disk->FailSector(1, Fdisk::DiskOpWrite);
  EXPECT_EQ(disk->FixPSSize(true).GetCode(), ClassicImageDisk::kFailureCode);
  EXPECT_TRUE(Primary(disk)->GetWriteFlag());
  disk->ClearFailures();
  disk->ClearChangeError();
  TreeOperation(&computer, true, disk, tree_operation_plain);
  EXPECT_TRUE(GetTreeWriteError(&computer, disk).IsSuccess());
  EXPECT_FALSE(Primary(disk)->GetWriteFlag());

  const MbrTableEntry& protective = disk->GetMbr(kPSCurrent)->GetPartitionTable()[0];
  EXPECT_EQ(protective.type, 0xEE);
  EXPECT_EQ(protective.firstSector, 1u);
  EXPECT_EQ(protective.sectorCount, last);
  EXPECT_EQ(header->backupHeaderSector, last);
  EXPECT_EQ(header->lastUsable, last - 33);
  GptTableHolder* backup = Primary(disk)->GetBackupTable();
  EXPECT_EQ(backup->GetStart(), last - 32);
  EXPECT_EQ(backup->GetSize(), 33u);

  EXPECT_TRUE(Verified(path)) << Capture("sgdisk -v '" + path + "' 2>&1");
  const std::string table = Capture("sgdisk -p '" + path + "'");
  EXPECT_NE(table.find("last usable sector is 133086"), std::string::npos) << table;
  const std::vector<unsigned char> mbr = Testing::ReadFile(path, 0, 512);
  EXPECT_EQ(Le(mbr, 446 + 8, 4), 1u);
  EXPECT_EQ(Le(mbr, 446 + 12, 4), last);
  // CHS of sector 1 (cylinder 0, head 0, sector 2) and of the end.
  EXPECT_EQ(mbr[446 + 1], 0x00);
  EXPECT_EQ(mbr[446 + 2], 0x02);
  EXPECT_EQ(mbr[446 + 3], 0x00);
  EXPECT_EQ(mbr[446 + 5], 0xFE);
  EXPECT_EQ(mbr[446 + 6], 0xFF);
  EXPECT_EQ(mbr[446 + 7], 0xFF);

  // Nothing to fit any more: nothing is written.
  disk->ClearCalls();
  EXPECT_TRUE(disk->FixPSSize(true).IsSuccess());
  EXPECT_EQ(disk->CountCalls(Fdisk::DiskOpWrite), 0u);
}

TEST_F(GptEdit, ShrunkDiskWithAPartitionInTheBackupPlaceKeepsItsTable) {
  const std::string path = Make("-n 1:2048:+8M -t 1:8300 -n 2:0:0 -t 2:0700");
  ASSERT_EQ(Testing::RunShell("truncate -s -8K '" + path + "'"), 0);
  const std::string before = Hash(path);
  Testing::ClassicTestComputer computer({path});
  stddisk* disk = computer.Disk(1);
  GptTableHeader* header = Header(disk);
  const unsigned long long alternate = header->backupHeaderSector;
  const unsigned int count = disk->GetMbr(kPSCurrent)->GetPartitionTable()[0].sectorCount;
  EXPECT_EQ(disk->FixPSSize(true).GetCode(), kGptBackupBeyondDiskCode);
  EXPECT_EQ(header->backupHeaderSector, alternate);
  EXPECT_EQ(disk->GetMbr(kPSCurrent)->GetPartitionTable()[0].sectorCount, count);
  EXPECT_EQ(Hash(path), before);
}

TEST_F(GptEdit, DestroyedSchemeLeavesNoSignature) {
  ASSERT_EQ(Testing::MissingPrograms({"wipefs"}), "");
  // Grown since it was written, so a stale backup header sits inside the disk.
  const std::string path = Make(kThree);
  ASSERT_EQ(Testing::RunShell("truncate -s 65M '" + path + "'"), 0);
  ASSERT_NE(Capture("wipefs -n -O TYPE '" + path + "' 2>/dev/null").find("gpt"), std::string::npos);
  const std::string guid = After(Capture("sgdisk -p '" + path + "'"), "Disk identifier (GUID): ");
  Testing::ClassicTestComputer computer({path});
  stddisk* disk = computer.Disk(1);
  disk->SetNtSerial(0x12345678);
  InitPSData data;
  ASSERT_TRUE(disk->GetMainPSHolder(kPSCurrent)->DestroyPS(&data).IsSuccess());
  EXPECT_EQ(Common::Guid2Text(data.guid), guid);
  EXPECT_EQ(data.ntSignature, 0x12345678u);
  EXPECT_TRUE(Header(disk)->diskGuid.IsNull());
  EXPECT_EQ(disk->GetNtSerial(), 0u);

  const std::string found = Capture("wipefs -n -O TYPE,OFFSET '" + path + "' 2>/dev/null");
  EXPECT_EQ(found.find("gpt"), std::string::npos) << found;
  EXPECT_EQ(found.find("PMBR"), std::string::npos) << found;
  const std::vector<unsigned char> zero(512, 0);
  EXPECT_EQ(Testing::ReadFile(path, 0, 512), zero);
  EXPECT_EQ(Testing::ReadFile(path, 512, 512), zero);
  EXPECT_EQ(Testing::ReadFile(path, 131071ull * 512, 512), zero);
  EXPECT_EQ(Testing::ReadFile(path, 133119ull * 512, 512), zero);
}

TEST_F(GptEdit, DestroyReportsTheFirstFailedWrite) {
  const std::string path = Make(kThree);
  Testing::ClassicTestComputer computer({path});
  ClassicImageDisk* disk = computer.Disk(1);
  disk->FailSector(disk->GetMaxAbsSector(), Fdisk::DiskOpWrite, 0, 0x40007);
  disk->FailSector(0, Fdisk::DiskOpWrite, 0, 0x40008);
  EXPECT_EQ(disk->GetMainPSHolder(kPSCurrent)->DestroyPS(nullptr).GetCode(), 0x40007u);
  disk->ClearFailures();
  disk->FailSector(0, Fdisk::DiskOpWrite, 0, 0x40008);
  EXPECT_EQ(disk->GetMainPSHolder(kPSCurrent)->DestroyPS(nullptr).GetCode(), 0x40008u);
}

TEST_F(GptEdit, SignaturesAfterACopy) {
  const std::string path = Make(kThree);
  Testing::ClassicTestComputer computer({path});
  stddisk* disk = computer.Disk(1);
  holder* main = disk->GetMainPSHolder(kPSCurrent);
  GptTableHeader* header = Header(disk);
  auto guids = [&] {
    std::vector<FdiskGuid> out{header->diskGuid};
    for (unsigned int i = 0; i < 3; ++i) out.push_back(header->entries[i].unique);
    return out;
  };

  const std::unique_ptr<DiskPSAndSignaturesState> taken = main->GetDiskPSAndSignaturesState();
  const auto* state = dynamic_cast<const GptDiskPSAndSignaturesState*>(taken.get());
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->diskGuid, header->diskGuid);
  ASSERT_EQ(state->partitionGuids.size(), 3u);
  EXPECT_EQ(state->partitionGuids[2], header->entries[2].unique);

  const std::vector<FdiskGuid> loaded = guids();
  EXPECT_TRUE(main->CopyDiskSignatures(signatures_copy_none, *disk, false, nullptr).IsSuccess());
  EXPECT_EQ(guids(), loaded);
  // Same disk: only what the state does not list is renewed.
  EXPECT_TRUE(main->CopyDiskSignatures(signatures_copy_keep_known, *disk, false, state).IsSuccess());
  EXPECT_EQ(guids(), loaded);
  GptDiskPSAndSignaturesState partial;
  partial.diskGuid = state->diskGuid;
  partial.partitionGuids = {loaded[1], loaded[3]};
  EXPECT_TRUE(main->CopyDiskSignatures(signatures_copy_keep_known, *disk, false, &partial).IsSuccess());
  std::vector<FdiskGuid> now = guids();
  EXPECT_EQ(now[0], loaded[0]);
  EXPECT_EQ(now[1], loaded[1]);
  EXPECT_NE(now[2], loaded[2]);
  EXPECT_EQ(now[3], loaded[3]);
  // By place: an entry keeps its GUID only where the state has it at the
  // entry's own index.
  partial.partitionGuids = {now[1], now[2], now[1]};
  EXPECT_TRUE(main->CopyDiskSignatures(signatures_copy_keep_in_place, *disk, false, &partial).IsSuccess());
  std::vector<FdiskGuid> placed = guids();
  EXPECT_EQ(placed[0], now[0]);
  EXPECT_EQ(placed[1], now[1]);
  EXPECT_EQ(placed[2], now[2]);
  EXPECT_NE(placed[3], now[3]);

  // Another disk, no state, a foreign state or mode 1: everything is new.
  partial.diskGuid = FdiskGuid();
  struct OtherState : DiskPSAndSignaturesState {};
  const OtherState other{};
  const std::vector<std::pair<unsigned int, const DiskPSAndSignaturesState*>> renewing = {
      {signatures_copy_keep_known, &partial}, {signatures_copy_keep_known, nullptr},
      {signatures_copy_keep_in_place, &other}, {signatures_copy_renew_all, state}};
  for (const auto& [mode, given] : renewing) {
    const std::vector<FdiskGuid> old = guids();
    EXPECT_TRUE(main->CopyDiskSignatures(mode, *disk, false, given).IsSuccess());
    const std::vector<FdiskGuid> renewed = guids();
    for (std::size_t i = 0; i < old.size(); ++i) EXPECT_NE(renewed[i], old[i]) << mode << " " << i;
  }

  // With mark the new GUIDs reach the disk.
  EXPECT_TRUE(main->CopyDiskSignatures(signatures_copy_renew_all, *disk, true, nullptr).IsSuccess());
  EXPECT_TRUE(Verified(path));
  EXPECT_EQ(After(Capture("sgdisk -p '" + path + "'"), "Disk identifier (GUID): "),
            Common::Guid2Text(header->diskGuid));
  EXPECT_EQ(After(Info(path, 3), "Partition unique GUID: "), Common::Guid2Text(header->entries[2].unique));

  // A disk without GPT header.
  const std::string mbrPath = dir.Join("mbr.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 8M '" + mbrPath + "' && echo 'label: dos' | sfdisk -q '" + mbrPath +
                              "' >/dev/null 2>&1"),
            0);
  Testing::ClassicTestComputer plain({mbrPath});
  GptTableHolder lone(plain.Disk(1), 1, 33, false, nullptr, 0, nullptr);
  const Common::Error error = lone.CopyDiskSignatures(signatures_copy_keep_known, *plain.Disk(1), false, nullptr);
  EXPECT_EQ(error.GetCode(), kGptNoHeaderCode);
  EXPECT_TRUE(lone.CopyDiskSignatures(signatures_copy_none, *plain.Disk(1), false, nullptr).IsSuccess());
  const std::unique_ptr<DiskPSAndSignaturesState> empty = lone.GetDiskPSAndSignaturesState();
  const auto* none = dynamic_cast<const GptDiskPSAndSignaturesState*>(empty.get());
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->diskGuid.IsNull());
  EXPECT_TRUE(none->partitionGuids.empty());
}

TEST_F(GptEdit, NewGptHasAProtectiveEntryOverTheDisk) {
  const std::string path = Make(kThree);
  Testing::ClassicTestComputer computer({path});
  stddisk* disk = computer.Disk(1);
  ASSERT_TRUE(DestroyPS(disk, nullptr, false).IsSuccess());
  ASSERT_TRUE(InitGpt(disk, nullptr, false).IsSuccess());
  computer.Refresh();
  const MbrTableEntry& entry = disk->GetMbr(kPSCurrent)->GetPartitionTable()[0];
  EXPECT_EQ(entry.type, 0xEE);
  EXPECT_EQ(entry.firstSector, 1u);
  EXPECT_EQ(entry.sectorCount, disk->GetMaxAbsSector());
  // Cylinder 0, head 0, sector 2; the end past the last full cylinder.
  EXPECT_EQ(std::vector<unsigned char>(entry.firstChs, entry.firstChs + 3), (std::vector<unsigned char>{0, 2, 0}));
  EXPECT_EQ(std::vector<unsigned char>(entry.lastChs, entry.lastChs + 3),
            (std::vector<unsigned char>{0xFE, 0xFF, 0xFF}));
}

TEST_F(GptEdit, NewGptOnASmallDiskIsOneSgdiskAccepts) {
  // The reserved partition takes 32 MiB: on a disk that cannot hold it
  // inside the usable area the table goes without it.
  struct Case {
    unsigned int mib;
    bool reserved;
  };
  for (const Case c : {Case{8, false}, Case{16, false}, Case{32, false}, Case{33, true}}) {
    SCOPED_TRACE(c.mib);
    const std::string path = dir.Join("small.img");
    ASSERT_EQ(Testing::RunShell("rm -f '" + path + "' && truncate -s " + std::to_string(c.mib) + "M '" + path + "'"),
              0);
    Testing::ClassicTestComputer computer({path});
    stddisk* disk = computer.Disk(1);
    ASSERT_TRUE(DestroyPS(disk, nullptr, false).IsSuccess());
    ASSERT_TRUE(InitPS(kPSTypeGpt, disk, nullptr, true).IsSuccess());
    EXPECT_TRUE(disk->GetChangeError().IsSuccess());
    EXPECT_TRUE(Verified(path)) << Capture("sgdisk -v '" + path + "' 2>&1");
    const std::vector<std::string> row = RowOf(Capture("sgdisk -p '" + path + "'"), "1");
    EXPECT_EQ(!row.empty(), c.reserved);
    EXPECT_EQ(Header(disk)->entries[0].used != 0, c.reserved);
    if (c.reserved) {
      EXPECT_EQ(row, (std::vector<std::string>{"1", "34", "65569", "32.0", "MiB", "0C01"}));
    }
    // The usable area takes partitions.
    EXPECT_NE(Create(disk, c.reserved ? 65570 : 34, 64, GptTypeBasicData(), true), nullptr);
    EXPECT_TRUE(Verified(path)) << Capture("sgdisk -v '" + path + "' 2>&1");
  }
}

TEST_F(GptEdit, CloningNeedsThePrimaryFirst) {
  const std::string path = Make(kThree + std::string(" -n 4:0:+4M -t 4:0C01"));
  Testing::ClassicTestComputer computer({path});
  stddisk* disk = computer.Disk(1);
  GptTableHolder* primary = Primary(disk);
  DiskPS target;
  EXPECT_EQ(primary->GetBackupTable()->CloneForDisk(disk, target, nullptr), nullptr);
  EXPECT_EQ(Entry(disk, 0)->CloneForDisk(disk, target, nullptr), nullptr);
  EXPECT_EQ(Entry(disk, 3)->CloneForDisk(disk, target, nullptr), nullptr);
  EXPECT_EQ(target.main, nullptr);

  std::unique_ptr<holder> main(primary->CloneForDisk(disk, target, disk->GetMbr(kPSCurrent)));
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(target.main, main.get());
  EXPECT_EQ(main->GetParent(), nullptr);
  EXPECT_FALSE(main->GetWriteFlag());
  std::unique_ptr<holder> backup(primary->GetBackupTable()->CloneForDisk(disk, target, main.get()));
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(backup->GetParent(), nullptr);
  EXPECT_EQ(dynamic_cast<GptTableHolder*>(main.get())->GetBackupTable(), backup.get());
  EXPECT_TRUE(main->IsPartOfDiskPSCopy());
  EXPECT_FALSE(backup->IsPartOfDiskPSCopy());
  std::unique_ptr<holder> reserved(Entry(disk, 3)->CloneForDisk(disk, target, backup.get()));
  std::unique_ptr<holder> root(Entry(disk, 0)->CloneForDisk(disk, target, reserved.get()));
  ASSERT_NE(reserved, nullptr);
  ASSERT_NE(root, nullptr);
  GptTableHeader* copy = dynamic_cast<GptTableHolder*>(main.get())->GetHeader();
  ASSERT_NE(copy, Header(disk));
  EXPECT_EQ(copy->entries[3].entryHolder, reserved.get());
  EXPECT_EQ(copy->entries[0].entryHolder, root.get());
  EXPECT_EQ(copy->entries[1].entryHolder, nullptr);
  EXPECT_EQ(reserved->GetParent(), main.get());
  EXPECT_EQ(root->GetParent(), main.get());
  EXPECT_EQ(root->GetId(), Entry(disk, 0)->GetId());
  EXPECT_EQ(copy->entries[0].unique, Header(disk)->entries[0].unique);
  EXPECT_EQ(copy->entries[0].name, u"root");
}

// A partition's number is its entry's, from 1, as sgdisk and the kernel
// name it, in every order and past an unused entry: warnings and the boot
// repair name partitions by it.
TEST_F(GptEdit, PartitionsAreNumberedByTheirEntry) {
  const std::string path = Make("-n 1:2048:+8M -n 3:0:+8M -n 4:0:+8M");
  Testing::ClassicTestComputer computer({path});
  stddisk* disk = computer.Disk(1);
  for (const unsigned int entry : {0u, 2u, 3u}) {
    SCOPED_TRACE(entry);
    const holder* h = Entry(disk, entry);
    ASSERT_NE(h, nullptr);
    for (const number_order order : {number_order_0, number_order_1, number_order_2})
      EXPECT_EQ(h->GetNumber(order), entry + 1);
  }
}

}  // namespace
