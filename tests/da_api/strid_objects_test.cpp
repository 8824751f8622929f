// Stored identifiers of computers, disks and partitions: produced for
// every object of emulated, archive and local computers and parsed back.

#include "da_api/strid_objects.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/endian.h"
#include "da_api/archive_computer.h"
#include "da_api/archive_pit.h"
#include "da_api/emulated_computer.h"
#include "da_api/emulated_disk.h"
#include "fdisk/computer_list.h"
#include "fdisk/da_services.h"
#include "fdisk/fs_state.h"
#include "fdisk/plain_disk.h"
#include "testing/classic_computer.h"
#include "testing/host_driver.h"

namespace strid_objects_test {

using Testing::FileEmulatedComputerReader;
using Testing::HostDriver;

std::string Narrow(const StridText& text) {
  std::string out;
  if (!text) return "(none)";
  for (const unsigned short* p = text.get(); *p; ++p) out.push_back(static_cast<char>(*p));
  return out;
}

std::basic_string<unsigned short> Wide(const std::string& text) {
  std::basic_string<unsigned short> out;
  for (const char c : text) out.push_back(static_cast<unsigned char>(c));
  return out;
}

std::vector<holder*> PartitionsOf(stddisk* disk) {
  std::vector<holder*> out;
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsPartition()) out.push_back(h);
  return out;
}

void ExpectRoundTrip(da_computer* current, da_computer* computer) {
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    const StridText disk = GetDiskStrid(d, false);
    SCOPED_TRACE(Narrow(disk));
    ASSERT_NE(disk, nullptr);
    bool more = true;
    bool weak = true;
    EXPECT_EQ(GetStridDisk(current, disk.get(), more, weak), d);
    EXPECT_FALSE(more);
    for (holder* h : PartitionsOf(d)) {
      const StridText part = GetPartitionStrid(h);
      SCOPED_TRACE(Narrow(part));
      ASSERT_NE(part, nullptr);
      EXPECT_EQ(GetStridPartition(current, part.get(), more, weak), h);
      EXPECT_FALSE(more);
    }
  }
}

// A file system with a serial number on a holder.
void GiveSerial(holder* h, fs_type fs, const std::vector<unsigned char>& serial) {
  auto view = std::make_shared<virt_fs>();
  view->FSType = fs;
  std::memcpy(view->SerialNumber, serial.data(), serial.size());
  SetVirtFs(h, view);
}

// ---- emulated computers ----

TEST(StridEmulated, EveryDiskAndPartitionParsesBack) {
  HostDriver host;
  const std::string mbr = host.MakeMbrImage("mbr.img");
  const std::string gpt = host.MakeGptImage("gpt.img");
  FileEmulatedComputerReader::Options options;
  options.id = "VM (one) of host";
  emulated_computer* computer = host.OpenEmulated({mbr, gpt}, options);
  ASSERT_NE(computer, nullptr);

  // The computer's id with its parentheses escaped.
  const StridText self = GetComputerStrid(computer, -1);
  EXPECT_EQ(Narrow(self), "\\comp_emu(VM %28one%29 of host)");
  bool more = true;
  bool weak = true;
  int pit = 5;
  EXPECT_EQ(GetStridComputer(nullptr, self.get(), &pit, more, weak), computer);
  EXPECT_EQ(pit, -1);
  EXPECT_FALSE(more);
  EXPECT_FALSE(weak);

  stddisk* first = computer->GetDisks().GetFirst();
  EXPECT_EQ(Narrow(GetDiskStrid(first, false)), "\\comp_emu(VM %28one%29 of host)\\hd_emu(vnt1)");
  const std::vector<holder*> parts = PartitionsOf(first);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(Narrow(GetPartitionStrid(parts[2])), "\\comp_emu(VM %28one%29 of host)\\hd_emu(vnt1)\\part_type(07)num(2)");

  ExpectRoundTrip(nullptr, computer);
  // With a serial, a partition is named by it and its first sector.
  GiveSerial(parts[0], FsType::kNtfs, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(Narrow(GetPartitionStrid(parts[0])),
            "\\comp_emu(VM %28one%29 of host)\\hd_emu(vnt1)\\part_sn(0403020108070605)start(2048)");
  ExpectRoundTrip(nullptr, computer);

  // GPT partitions go by their volume GUID, on the easy-volume name.
  stddisk* second = first->GetNext();
  const std::vector<holder*> gptParts = PartitionsOf(second);
  ASSERT_EQ(gptParts.size(), 2u);
  const std::string named = Narrow(GetPartitionStrid(gptParts[1]));
  EXPECT_EQ(named.rfind("\\comp_emu(VM %28one%29 of host)\\hd_ev\\vol_guid(", 0), 0u) << named;

  // Keywords in upper case; the disk id without regard to case, the
  // computer id exactly.
  EXPECT_EQ(GetStridDisk(nullptr, Wide("\\COMP_EMU(VM %28one%29 of host)\\HD_EMU(VNT2)").c_str(), more, weak), second);
  EXPECT_EQ(GetStridComputer(nullptr, Wide("\\comp_emu(vm %28one%29 of host)").c_str(), nullptr, more, weak),
            nullptr);

  // An emulated computer with an empty id cannot be named.
  FileEmulatedComputerReader::Options unnamed;
  unnamed.id = "";
  emulated_computer* other = host.OpenEmulated({mbr}, unnamed);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(GetComputerStrid(other, -1), nullptr);
  EXPECT_EQ(GetDiskStrid(other->GetDisks().GetFirst(), false), nullptr);
  other->Destroy();
  computer->Destroy();
}

// ---- archive computers ----

// The faces an archive computer and its disks give.
class TestArchiveDisk : public plain_disk, public ArchivePitDisk {
 public:
  TestArchiveDisk(unsigned int pit, unsigned int number, unsigned int signature) : m_pit(pit), m_number(number) {
    SetNtSerial(signature);
    SetPresent(true);
  }
  unsigned int GetPitIndex() const override { return m_pit; }
  unsigned int GetNumber() const override { return m_number; }
  // The disk's top-level list is a view: the disk owns what it lists here.
  holder* AddPartition(unsigned long long start, unsigned char type);

 private:
  std::vector<std::unique_ptr<holder>> m_owned;
  unsigned int m_pit;
  unsigned int m_number;
};

class TestPartition : public holder {
 public:
  TestPartition(stddisk* disk, unsigned long long start, unsigned char type)
      : holder(disk, start, 2048, 0, nullptr), m_type(type) {}
  bool IsPartition() const override { return true; }
  bool IsFree() const override { return false; }
  unsigned char GetPartitionType() const override { return m_type; }
  std::shared_ptr<user_holder_data> GetUserData() const override { return m_data; }
  void SetUserData(std::shared_ptr<user_holder_data> data) override { m_data = std::move(data); }

 private:
  unsigned char m_type;
  std::shared_ptr<user_holder_data> m_data;
};

holder* TestArchiveDisk::AddPartition(unsigned long long start, unsigned char type) {
  m_owned.push_back(std::make_unique<TestPartition>(this, start, type));
  GetHolderList().AddLast(m_owned.back().get());
  return m_owned.back().get();
}

class TestArchiveComputer : public da_computer, public ArchivePitComputer {
 public:
  int GetLastPitIndex() const override { return m_ids.empty() ? -1 : m_ids.rbegin()->first; }
  bool GetImageUniqueID(int pit, unsigned char id[16]) const override {
    const auto it = m_ids.find(pit);
    if (it == m_ids.end()) return false;
    std::memcpy(id, it->second.data(), 16);
    return true;
  }
  void SetId(int pit, unsigned char seed) {
    std::vector<unsigned char> id(16);
    for (unsigned int i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(seed + i);
    m_ids[pit] = id;
  }
  TestArchiveDisk* Add(unsigned int pit, unsigned int number, unsigned int signature) {
    auto* disk = new TestArchiveDisk(pit, number, signature);
    AddDisk(disk);
    return disk;
  }

 private:
  std::map<int, std::vector<unsigned char>> m_ids;
};

TEST(StridArchive, PointsInTimeNameTheirDisksAndPartitions) {
  TestArchiveComputer archive;
  archive.SetId(0, 0x10);
  archive.SetId(3, 0xA0);
  // The same disks at two points in time (same signatures).
  TestArchiveDisk* early = archive.Add(0, 1, 0x1234ABCD);
  TestArchiveDisk* late = archive.Add(3, 1, 0x1234ABCD);
  TestArchiveDisk* lateSecond = archive.Add(3, 2, 0x0BADF00D);
  for (TestArchiveDisk* d : {early, late, lateSecond}) {
    d->AddPartition(2048, 0x07);
    d->AddPartition(8192, 0x83);
  }
  EXPECT_EQ(GetArchiveLastPitIndex(&archive), 3);
  EXPECT_EQ(GetArchivePitIndex(late), 3u);

  EXPECT_EQ(Narrow(GetComputerStrid(&archive, 3)), "\\archpit(A3A2A1A0A7A6A5A4ABAAA9A8AFAEADAC)");
  EXPECT_EQ(Narrow(GetDiskStrid(late, false)), "\\archpit(A3A2A1A0A7A6A5A4ABAAA9A8AFAEADAC)\\hd_sign(1234ABCD)");
  EXPECT_EQ(Narrow(GetPartitionStrid(PartitionsOf(late)[1])),
            "\\archpit(A3A2A1A0A7A6A5A4ABAAA9A8AFAEADAC)\\hd_sign(1234ABCD)\\part_type(83)num(1)");
  // A point in time without an id has no name.
  EXPECT_EQ(GetComputerStrid(&archive, 1), nullptr);

  bool more = false;
  bool weak = false;
  int pit = -7;
  EXPECT_EQ(GetStridComputer(&archive, GetDiskStrid(late, false).get(), &pit, more, weak), &archive);
  EXPECT_EQ(pit, 3);
  EXPECT_TRUE(more);
  ExpectRoundTrip(&archive, &archive);

  // An id no point in time has selects them all; a computer of another kind
  // takes no archive name.
  std::string other = "\\";
  const unsigned char id[16] = {9, 9, 9};
  AddSernum(other, "archpit", id, 16);
  EXPECT_EQ(GetStridDisk(&archive, Wide(other + "\\hd_sign(0BADF00D)").c_str(), more, weak), lateSecond);
  emulated_computer plain(nullptr);
  EXPECT_EQ(GetStridComputer(&plain, Wide(other).c_str(), nullptr, more, weak), nullptr);
  // The archive's 8-byte and 4-byte forms are not point-in-time ids.
  EXPECT_EQ(GetStridComputer(&archive, Wide("\\archpit(0123456789ABCDEF)").c_str(), nullptr, more, weak), nullptr);

  // Two disks of one point in time with one signature: weak.
  lateSecond->SetNtSerial(0x1234ABCD);
  EXPECT_NE(GetStridDisk(&archive, GetDiskStrid(late, false).get(), more, weak), nullptr);
  EXPECT_TRUE(weak);
}

TEST(StridArchive, ARealArchiveNamesItsPointDisksAndPartitions) {
  HostDriver host;
  const std::string mbr = host.MakeMbrImage("mbr.img");
  const std::string gpt = host.MakeGptImage("gpt.img");
  emulated_computer* source = host.OpenEmulated({mbr, gpt});
  ASSERT_NE(source, nullptr);
  Common::Error error;
  const std::string bytes = host.BackupComputer(source, &error);
  ASSERT_TRUE(error.IsSuccess()) << std::hex << error.GetCode();
  archive_computer* archive = host.OpenArchive(bytes, &error);
  ASSERT_NE(archive, nullptr);

  // The point in time goes by the unique id the writer gave it.
  const int pit = GetArchiveLastPitIndex(archive);
  ASSERT_EQ(pit, 0);
  const unsigned char* id = archive->GetReader()->GetImageUniqueID(static_cast<unsigned int>(pit));
  ASSERT_NE(id, nullptr);
  std::string name = "\\";
  AddSernum(name, "archpit", id, 16);
  EXPECT_EQ(Narrow(GetComputerStrid(archive, pit)), name);
  stddisk* first = archive->GetDisks().GetFirst();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Narrow(GetDiskStrid(first, false)), name + "\\hd_sign(1A2B3C4D)");
  const std::vector<holder*> parts = PartitionsOf(first);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(Narrow(GetPartitionStrid(parts[2])), name + "\\hd_sign(1A2B3C4D)\\part_type(07)num(2)");

  bool more = false;
  bool weak = false;
  int found = -7;
  EXPECT_EQ(GetStridComputer(archive, GetDiskStrid(first, false).get(), &found, more, weak), archive);
  EXPECT_EQ(found, pit);
  EXPECT_TRUE(more);
  // Every stored disk and partition parses back to itself, and a name taken
  // on the source computer still names the source's disk, not its copy.
  ExpectRoundTrip(archive, archive);
  stddisk* original = source->GetDisks().GetFirst();
  EXPECT_EQ(GetStridDisk(archive, GetDiskStrid(original, false).get(), more, weak), original);
}

TEST(StridArchive, SerialsNameDisksAndPartitions) {
  TestArchiveComputer archive;
  archive.SetId(0, 0x10);
  TestArchiveDisk* disk = archive.Add(0, 1, 0);
  holder* a = disk->AddPartition(2048, 0x07);
  holder* b = disk->AddPartition(6000000000ull, 0x07);
  // Without a signature the disk goes by the first serial it holds.
  GiveSerial(a, FsType::kFat32, {0xEF, 0xBE, 0xAD, 0xDE});
  GiveSerial(b, FsType::kFat32, {0xEF, 0xBE, 0xAD, 0xDE});
  const std::string prefix = "\\archpit(13121110171615141B1A19181F1E1D1C)";
  EXPECT_EQ(Narrow(GetDiskStrid(disk, false)), prefix + "\\hd_partsn(DEADBEEF)");
  // Equal serials: the first sector decides (it may lie past 2^32).
  EXPECT_EQ(Narrow(GetPartitionStrid(b)), prefix + "\\hd_partsn(DEADBEEF)\\part_sn(DEADBEEF)start(6000000000)");
  bool more = false;
  bool weak = false;
  EXPECT_EQ(GetStridPartition(&archive, GetPartitionStrid(b).get(), more, weak), b);
  EXPECT_FALSE(weak);
  // No start matches: the first match, weakly.
  EXPECT_EQ(GetStridPartition(&archive, Wide(prefix + "\\hd_partsn(DEADBEEF)\\part_sn(DEADBEEF)start(7)").c_str(),
                              more, weak),
            a);
  EXPECT_TRUE(weak);
  // Two partitions matching the disk's serial: weak too.
  EXPECT_EQ(GetStridDisk(&archive, GetDiskStrid(disk, false).get(), more, weak), disk);
  EXPECT_TRUE(weak);
}

TEST(Strid, SerialMatching) {
  virt_fs ntfs;
  ntfs.FSType = FsType::kNtfs;
  const unsigned char serial[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(ntfs.SerialNumber, serial, 8);
  virt_fs none;
  struct Row {
    const virt_fs* view;
    unsigned int length;
    bool matched;
  };
  for (const Row& row : {Row{&ntfs, 8, true}, Row{&ntfs, 4, true}, Row{&ntfs, 16, false}, Row{&none, 4, false},
                         Row{nullptr, 8, false}}) {
    EXPECT_EQ(IsSernumMatched(row.view, serial, row.length), row.matched) << row.length;
  }
  const unsigned char other[8] = {1, 2, 3, 4, 9, 9, 9, 9};
  EXPECT_TRUE(IsSernumMatched(&ntfs, other, 4));
  EXPECT_FALSE(IsSernumMatched(&ntfs, other, 8));

  EXPECT_EQ(Replace("a((b(", "(", "%28"), "a%28%28b%28");
  EXPECT_EQ(Replace("aaa", "a", "aa"), "aaaaaa");
}

// ---- the local form ----

class StridLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    image = host.MakeSfdiskImage("local.img", 16,
                                 "label: dos\\nstart=2048, size=4096, type=7\\n"
                                 "start=8192, size=4096, type=83\\nstart=14336, size=4096, type=7\\n");
    // No NT signature.
    Testing::WriteFile(image, 440, {0, 0, 0, 0});
    ASSERT_TRUE(host.ToolsOk());
  }
  HostDriver host;
  std::string image;
};

TEST_F(StridLocal, GoldenStringAndItsFlags) {
  Testing::ClassicTestComputer computer({image});
  stddisk* disk = computer.GetDisks().GetFirst();
  const std::vector<holder*> parts = PartitionsOf(disk);
  ASSERT_EQ(parts.size(), 3u);
  const StridText text = GetPartitionStrid(parts[2]);
  EXPECT_EQ(Narrow(text), "\\local\\hd_num(1)\\part_type(07)num(2)");
  // Naming the disk wrote no signature.
  EXPECT_EQ(Testing::ReadFile(image, 440, 4), std::vector<unsigned char>(4, 0));

  struct Row {
    const char* strid;
    int level;  // 1 computer, 2 disk, 3 partition
    const void* expected;
    bool more;
    bool weak;
  };
  const Row rows[] = {
      {"\\local", 1, &computer, false, false},
      {"\\LOCAL", 1, &computer, false, false},
      {"\\local\\hd_num(1)", 1, &computer, true, false},
      {"\\local\\hd_num(1)", 2, disk, false, true},
      {"\\local\\hd_num(2)", 2, nullptr, false, true},
      {"\\local\\hd_num(1)\\part_type(07)num(2)", 2, disk, true, true},
      {"\\local\\hd_num(1)\\part_type(07)num(2)", 3, parts[2], false, true},
      {"\\local\\HD_NUM(1)\\PART_TYPE(83)NUM(1)", 3, parts[1], false, true},
      {"\\local\\hd_num(1)\\part_type(07)num(3)", 3, nullptr, false, true},
      {"\\local\\hd_num(1)\\part_type(07)num(0)", 3, nullptr, false, true},
      {"\\local\\hd_what(1)", 2, nullptr, false, false},
      {"\\nowhere\\hd_num(1)", 2, nullptr, true, false},
      {"\\local", 2, nullptr, false, false},
      {"", 1, nullptr, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.strid) + " at level " + std::to_string(row.level));
    const std::basic_string<unsigned short> wide = Wide(row.strid);
    bool more = !row.more;
    bool weak = !row.weak;
    const void* got = nullptr;
    if (row.level == 1) got = GetStridComputer(&computer, wide.c_str(), nullptr, more, weak);
    if (row.level == 2) got = GetStridDisk(&computer, wide.c_str(), more, weak);
    if (row.level == 3) got = GetStridPartition(&computer, wide.c_str(), more, weak);
    EXPECT_EQ(got, row.expected);
    EXPECT_EQ(more, row.more);
    EXPECT_EQ(weak, row.weak);
  }
  // Holders that are not partitions have no name.
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext()) {
    if (!h->IsPartition()) {
      EXPECT_EQ(GetPartitionStrid(h), nullptr);
    }
  }
  ExpectRoundTrip(&computer, &computer);
}

TEST_F(StridLocal, SharedGptGuidsAreNotUsed) {
  const std::string a = host.MakeGptImage("a.img");
  const std::string b = host.Dir().Join("b.img");
  ASSERT_EQ(Testing::RunShell("cp --sparse=always '" + a + "' '" + b + "'"), 0);
  const std::string c = host.MakeGptImage("c.img");
  Testing::ClassicTestComputer computer({a, b, c});
  stddisk* first = computer.GetDisks().GetFirst();
  stddisk* third = first->GetNext()->GetNext();
  EXPECT_EQ(Narrow(GetDiskStrid(first, false)), "\\local\\hd_num(1)");
  const std::string unique = Narrow(GetDiskStrid(third, false));
  EXPECT_EQ(unique.rfind("\\local\\hd_gpt(", 0), 0u) << unique;
  bool more = false;
  bool weak = true;
  EXPECT_EQ(GetStridDisk(&computer, GetDiskStrid(third, false).get(), more, weak), third);
  EXPECT_FALSE(weak);
  // Asked for by the shared GUID, the last of the two answers, weakly.
  std::string shared = "\\local\\";
  unsigned char guid[16];
  std::memcpy(guid, first->GetGptGuid(kPSCurrent), 16);
  AddSernum(shared, "hd_gpt", guid, 16);
  EXPECT_EQ(GetStridDisk(&computer, Wide(shared).c_str(), more, weak), first->GetNext());
  EXPECT_TRUE(weak);
}

}  // namespace
