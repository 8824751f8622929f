// Loading partition structures from images made by the partitioning tools,
// writing marked tables back, and the damaged and foreign structures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <string>
#include <vector>

#include "fdisk/adv_boot.h"
#include "fdisk/adv_boot_ext.h"
#include "fdisk/computer.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/part_types.h"
#include "fdisk/plain_disk.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/raw_scheme.h"
#include "fdisk/raw_holder.h"
#include "fdisk/tree_op.h"
#include "testing/classic_disk.h"
#include "testing/temp_dir.h"

namespace load_test {

using Testing::ClassicImageDisk;

using Testing::Capture;

struct Part {
  unsigned int number = 0;
  unsigned long long start = 0;
  unsigned long long size = 0;
  unsigned int type = 0;
  bool bootable = false;
  friend bool operator==(const Part& a, const Part& b) {
    return a.number == b.number && a.start == b.start && a.size == b.size && a.type == b.type &&
           a.bootable == b.bootable;
  }
};

std::ostream& operator<<(std::ostream& os, const Part& p) {
  return os << "#" << p.number << " " << p.start << "+" << p.size << " type " << std::hex << p.type << std::dec
            << (p.bootable ? " boot" : "");
}

// The value after "key": in a JSON object text (quotes stripped).
std::string Field(const std::string& object, const std::string& key) {
  const std::size_t at = object.find("\"" + key + "\"");
  if (at == std::string::npos) return "";
  std::size_t i = object.find(':', at);
  if (i == std::string::npos) return "";
  ++i;
  while (i < object.size() && (object[i] == ' ' || object[i] == '"')) ++i;
  std::size_t j = i;
  while (j < object.size() && object[j] != '"' && object[j] != ',' && object[j] != '}' && object[j] != '\n') ++j;
  return object.substr(i, j - i);
}

// The partitions as sfdisk -J reports them.
std::vector<Part> SfdiskParts(const std::string& image) {
  const std::string json = Capture("sfdisk -J '" + image + "' 2>/dev/null");
  std::vector<Part> parts;
  std::size_t pos = 0;
  while ((pos = json.find("\"node\"", pos)) != std::string::npos) {
    const std::size_t open = json.rfind('{', pos);
    const std::size_t close = json.find('}', pos);
    const std::string o = json.substr(open, close - open + 1);
    pos = close;
    Part p;
    const std::string node = Field(o, "node");
    std::size_t digits = node.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(node[digits - 1]))) --digits;
    p.number = static_cast<unsigned int>(std::stoul(node.substr(digits)));
    p.start = std::stoull(Field(o, "start"));
    p.size = std::stoull(Field(o, "size"));
    p.type = static_cast<unsigned int>(std::stoul(Field(o, "type"), nullptr, 16));
    p.bootable = Field(o, "bootable") == "true";
    parts.push_back(p);
  }
  return parts;
}

// The on-disk type byte of a holder: hidden FAT and NTFS types carry 0x10.
unsigned int DiskType(const holder* h) {
  unsigned int type = h->GetPartitionType();
  if (h->IsHidden() == hidden_yes && IsTypeHidable(static_cast<unsigned char>(type))) type |= 0x10;
  return type;
}


std::vector<Part> ModelParts(stddisk* disk) {
  std::vector<Part> parts;
  AllPSHolderIterator it(disk, kIterPlain, nullptr);
  do {
    if (it.Do() || it.GetType() == 0) continue;
    holder* h = it.GetHolderPtr();
    if (!h) continue;
    if (h->IsPartition()) {
      parts.push_back({h->GetNumber(number_order_0), h->GetStart(), h->GetSize(), DiskType(h), h->IsActive()});
    } else if (h->IsTable() && h->IsPrimary()) {
      const MbrTableEntry& e = h->GetParent()->GetPartitionTable()[h->GetSlot()];
      parts.push_back({h->GetNumber(number_order_0), h->GetStart(), e.sectorCount, e.type,
                       (e.bootIndicator & 0x80) != 0});
    }
  } while (it.While(nullptr, nullptr));
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.number < b.number; });
  return parts;
}

// Marks every table of the current structure for writing.
void MarkAllTables(stddisk* disk) {
  AllPSHolderIterator it(disk, kIterPlain, nullptr);
  do {
    if (!it.Do() && it.GetType() != 0 && it.GetHolderPtr() && it.GetHolderPtr()->IsTable()) {
      it.GetHolderPtr()->SetWriteFlag(true);
    }
  } while (it.While(nullptr, nullptr));
}

class Images : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
  }
  void TearDown() override {
    if (computer) computer->Destroy();
  }

  std::string Make(const std::string& name, const std::string& script, unsigned int mib = 64) {
    const std::string path = dir.Join(name);
    const std::string cmd = "truncate -s " + std::to_string(mib) + "M '" + path + "' && printf '" + script +
                            "' | sfdisk -q '" + path + "' >/dev/null 2>&1";
    EXPECT_EQ(Testing::RunShell(cmd), 0) << cmd;
    return path;
  }

  // A computer with one disk over the image, its structure loaded and
  // numbered.
  ClassicImageDisk* Load(const std::string& path, unsigned int startup = 0) {
    if (computer) computer->Destroy();
    computer = new da_computer;
    computer->SetStartupFlags(startup);
    auto* disk = new ClassicImageDisk(path);
    computer->AddDisk(disk);
    LoadDiskPs(disk);
    TreeOperation(computer, false, disk, tree_operation_plain);
    return disk;
  }

  Testing::TempDir dir;
  da_computer* computer = nullptr;
};

struct Recipe {
  const char* name;
  const char* script;
};

const Recipe kRecipes[] = {
    {"primaries and a 0x05 chain",
     "label: dos\\nstart=2048, size=20480, type=6, bootable\\nstart=22528, size=8192, type=16\\n"
     "start=30720, type=5\\nstart=32768, size=8192, type=83\\nstart=43008, size=8192, type=7\\n"},
    {"a 0x0F chain",
     "label: dos\\nstart=2048, size=8192, type=83, bootable\\nstart=10240, type=f\\nstart=12288, size=4096, type=c\\n"
     "start=18432, size=4096, type=83\\nstart=24576, size=4096, type=82\\n"},
    {"an empty EBR", "label: dos\\nstart=2048, size=8192, type=83, bootable\\nstart=10240, type=5\\n"},
    {"four primaries", "label: dos\\nsize=8192, type=b\\nsize=8192, type=7, bootable\\nsize=8192, type=83\\ntype=82\\n"},
};

TEST_F(Images, LoadMatchesSfdiskAndWriteBackKeepsTheTables) {
  int n = 0;
  for (const Recipe& r : kRecipes) {
    SCOPED_TRACE(r.name);
    const std::string path = Make("img" + std::to_string(n++) + ".img", r.script);
    const std::vector<Part> expected = SfdiskParts(path);
    ASSERT_FALSE(expected.empty());
    const std::string dumpBefore = Capture("sfdisk --dump '" + path + "'");

    ClassicImageDisk* disk = Load(path);
    EXPECT_EQ(disk->GetPSType(kPSCurrent), kPSTypeMbr);
    EXPECT_EQ(disk->GetUnsupPartStruc(), 0u);
    EXPECT_TRUE(disk->GetDiskPS(kPSCurrent)->loadError.IsSuccess());
    EXPECT_EQ(ModelParts(disk), expected);
    char id[16];
    std::snprintf(id, sizeof(id), "0x%08x", disk->GetNtSerial());
    EXPECT_NE(dumpBefore.find(std::string("label-id: ") + id), std::string::npos) << id;

    MarkAllTables(disk);
    ASSERT_TRUE(TreeOperation(computer, true, disk, tree_operation_plain));
    EXPECT_TRUE(disk->GetChangeError().IsSuccess());
    EXPECT_GE(disk->CountCalls(Fdisk::DiskOpWrite), 1u);
    EXPECT_EQ(Capture("sfdisk --dump '" + path + "'"), dumpBefore);
    EXPECT_EQ(Testing::RunShell("sfdisk --verify '" + path + "' >/dev/null 2>&1"), 0);

    // A fresh load of what was written gives the same tree.
    ClassicImageDisk* again = Load(path);
    EXPECT_EQ(ModelParts(again), expected);
  }
}

TEST_F(Images, WritingAnMbrWithoutActiveEntryActivatesOne) {
  struct Case {
    const char* name;
    const char* script;
    const char* active;
  } cases[] = {
      {"first FAT partition", "label: dos\\nsize=8192, type=83\\nsize=8192, type=c\\nsize=8192, type=6\\n",
       "size=        8192, type=c, bootable"},
      {"an extended entry when nothing else is there", "label: dos\\nstart=2048, type=5\\n",
       "type=5, bootable"},
      {"a protective entry is never activated", "label: dos\\nstart=1, type=ee\\n", nullptr},
      {"first non-extended", "label: dos\\nsize=8192, type=5\\nsize=8192, type=83\\n",
       "size=        8192, type=83, bootable"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Make("active" + std::to_string(n++) + ".img", c.script);
    ClassicImageDisk* disk = Load(path);
    disk->GetMbr(kPSCurrent)->SetWriteFlag(true);
    TreeOperation(computer, true, disk, tree_operation_plain);
    const std::string dump = Capture("sfdisk --dump '" + path + "'");
    if (c.active) {
      EXPECT_NE(dump.find(c.active), std::string::npos) << dump;
    }
    EXPECT_EQ(dump.find("bootable") == std::string::npos, c.active == nullptr) << dump;
  }
}

TEST_F(Images, HiddenTypesRoundTripThroughTheOwnRecord) {
  const std::string path = Make("hidden.img", kRecipes[0].script);
  ClassicImageDisk* disk = Load(path);
  // The hidden FAT16 primary is FAT16 in hidden mode 1.
  holder* mbr = disk->GetMbr(kPSCurrent);
  ASSERT_NE(mbr, nullptr);
  holder* second = mbr->GetPartitionTable()[1].child;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetPartitionType(), 0x06);
  EXPECT_EQ(second->IsHidden(), hidden_yes);

  // Hide the Linux logical partition: its type goes into the EBR's own
  // record and the entry shows 0xBB.
  holder* linux = nullptr;
  for (const Part& p : ModelParts(disk)) {
    if (p.type == 0x83) {
      AllPSHolderIterator it(disk, kIterPlain, nullptr);
      do {
        if (!it.Do() && it.GetHolderPtr() && it.GetHolderPtr()->IsPartition() && it.GetHolderPtr()->GetStart() == p.start)
          linux = it.GetHolderPtr();
      } while (it.While(nullptr, nullptr));
    }
  }
  ASSERT_NE(linux, nullptr);
  linux->SetHidden(hidden_yes, true);
  EXPECT_TRUE(disk->GetChangeError().IsSuccess());
  const std::string dump = Capture("sfdisk --dump '" + path + "'");
  EXPECT_NE(dump.find("start=       32768, size=        8192, type=bb"), std::string::npos) << dump;

  ClassicImageDisk* again = Load(path);
  bool found = false;
  AllPSHolderIterator it(again, kIterPlain, nullptr);
  do {
    holder* h = (!it.Do() && it.GetType()) ? it.GetHolderPtr() : nullptr;
    if (h && h->IsPartition() && h->GetStart() == 32768) {
      found = true;
      EXPECT_EQ(h->GetPartitionType(), 0x83);
      EXPECT_EQ(h->IsHidden(), hidden_yes);
    }
  } while (it.While(nullptr, nullptr));
  EXPECT_TRUE(found);
}

TEST_F(Images, FailedTableWriteReachesTheCaller) {
  const std::string path = Make("fail.img", kRecipes[0].script);
  const std::string dumpBefore = Capture("sfdisk --dump '" + path + "'");
  ClassicImageDisk* disk = Load(path);
  holder* mbr = disk->GetMbr(kPSCurrent);
  mbr->SetWriteFlag(true);
  disk->FailSector(0, Fdisk::DiskOpWrite);
  TreeOperation(computer, true, disk, tree_operation_plain);
  EXPECT_EQ(disk->GetChangeError().GetCode(), ClassicImageDisk::kFailureCode);
  EXPECT_TRUE(mbr->GetFlags() & kHolderWriteFailed);
  EXPECT_TRUE(mbr->GetWriteFlag());  // still owed to the disk

  // A failed read of the MBR before writing is reported the same way.
  disk->ClearFailures();
  disk->ClearChangeError();
  disk->FailSector(0, Fdisk::DiskOpRead);
  TreeOperation(computer, true, disk, tree_operation_plain);
  EXPECT_TRUE(disk->GetChangeError().Failed());
  EXPECT_TRUE(mbr->GetWriteFlag());

  disk->ClearFailures();
  disk->ClearChangeError();
  TreeOperation(computer, true, disk, tree_operation_plain);
  EXPECT_TRUE(disk->GetChangeError().IsSuccess());
  EXPECT_FALSE(mbr->GetWriteFlag());
  EXPECT_FALSE(mbr->GetFlags() & kHolderWriteFailed);
  EXPECT_EQ(Capture("sfdisk --dump '" + path + "'"), dumpBefore);
}

void ZeroEntry(const std::string& path, unsigned long long sector, unsigned int slot) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  unsigned char entry[16] = {};
  std::fseek(f, static_cast<long>(sector * 512 + 446 + 16 * slot), SEEK_SET);
  std::fwrite(entry, 1, sizeof(entry), f);
  std::fclose(f);
}

// Rewrites the link entry of the EBR at `ebr` so that it points `relative`
// sectors past the start of the extended partition.
void PatchLink(const std::string& path, unsigned long long ebr, unsigned int relative) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  unsigned char sector[512];
  std::fseek(f, static_cast<long>(ebr * 512), SEEK_SET);
  ASSERT_EQ(std::fread(sector, 1, 512, f), 512u);
  unsigned char* link = sector + 446 + 16;
  link[4] = 0x05;
  std::memcpy(link + 8, &relative, 4);
  const unsigned int one = 1;
  std::memcpy(link + 12, &one, 4);
  std::fseek(f, static_cast<long>(ebr * 512), SEEK_SET);
  std::fwrite(sector, 1, 512, f);
  std::fclose(f);
}

TEST_F(Images, LoopingEbrChainsEnd) {
  // EBR1 at 30720 (the extended start), EBR2 at 40960.
  const std::string path = Make("loop.img", kRecipes[0].script);
  struct Case {
    const char* name;
    unsigned long long ebr;
    unsigned int target;
    unsigned int logicals;
  } cases[] = {
      {"second links back to the first", 40960, 0, 2},
      {"first links to itself", 30720, 0, 1},
      {"second links to itself", 40960, 10240, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make("loop.img", kRecipes[0].script);
    PatchLink(path, c.ebr, c.target);
    ClassicImageDisk* disk = Load(path);
    unsigned int logicals = 0;
    for (const Part& p : ModelParts(disk)) logicals += p.number >= 5 ? 1 : 0;
    EXPECT_EQ(logicals, c.logicals);
    // Every kind of walk over the damaged tree ends too, and writing leaves
    // the chain as it was.
    MarkAllTables(disk);
    EXPECT_TRUE(TreeOperation(computer, true, disk, tree_operation_collapse));
    EXPECT_LE(disk->GetHolderList().GetLen(), 16u);
    ClassicImageDisk* again = Load(path);
    unsigned int after = 0;
    for (const Part& p : ModelParts(again)) after += p.number >= 5 ? 1 : 0;
    EXPECT_EQ(after, c.logicals);
  }
}

TEST_F(Images, CollapsingAnEmptyLoopEnds) {
  const std::string path = Make("emptyloop.img", kRecipes[0].script);
  ZeroEntry(path, 30720, 0);
  PatchLink(path, 30720, 0);  // the empty first EBR links to itself
  ClassicImageDisk* disk = Load(path);
  ASSERT_TRUE(TreeOperation(computer, true, disk, tree_operation_collapse));
  const std::vector<Part> parts = SfdiskParts(path);
  ASSERT_EQ(parts.size(), 2u);  // the extended entry held nothing and is gone
  EXPECT_EQ(parts[1].number, 2u);
  EXPECT_EQ(Testing::RunShell("sfdisk --verify '" + path + "' >/dev/null 2>&1"), 0);
}

TEST_F(Images, ForeignEmptyAndUnreadableDisks) {
  const std::string empty = dir.Join("empty.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 8M '" + empty + "'"), 0);
  ClassicImageDisk* disk = Load(empty);
  EXPECT_EQ(disk->GetPSType(kPSCurrent), kPSTypeUnsupported);
  EXPECT_EQ(disk->GetDiskPS(kPSCurrent)->unsupCode, kUnsupNotRecognised);
  EXPECT_NE(dynamic_cast<UnsupHolder*>(disk->GetMainPSHolder(kPSCurrent)), nullptr);
  EXPECT_EQ(disk->GetMbr(kPSCurrent), nullptr);

  // Unreadable sector 0.
  computer->Destroy();
  computer = new da_computer;
  auto* bad = new ClassicImageDisk(empty);
  computer->AddDisk(bad);
  bad->FailSector(0, Fdisk::DiskOpRead);
  LoadDiskPs(bad);
  EXPECT_EQ(bad->GetPSType(kPSCurrent), kPSTypeUnsupported);
  EXPECT_EQ(bad->GetDiskPS(kPSCurrent)->unsupCode, kUnsupReadFailed);
  EXPECT_EQ(bad->GetDiskPS(kPSCurrent)->loadError.GetCode(), ClassicImageDisk::kFailureCode);
  EXPECT_NE(dynamic_cast<UnsupHolder*>(bad->GetMainPSHolder(kPSCurrent)), nullptr);

  ASSERT_EQ(Testing::MissingPrograms({"parted"}), "");
  struct Case {
    const char* label;
    unsigned int code;
  } cases[] = {{"mac", kUnsupAppleMap}, {"sun", kUnsupSunLabel}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.Join(std::string(c.label) + ".img");
    ASSERT_EQ(Testing::RunShell("truncate -s 16M '" + path + "' && parted -s '" + path + "' mklabel " + c.label +
                                " >/dev/null 2>&1"),
              0);
    ClassicImageDisk* foreign = Load(path);
    EXPECT_EQ(foreign->GetPSType(kPSCurrent), kPSTypeUnsupported);
    EXPECT_EQ(foreign->GetDiskPS(kPSCurrent)->unsupCode, c.code);
  }
}

TEST_F(Images, SpecialMbrTypesKeepTheRootOnly) {
  const std::string path = Make("ldm.img", "label: dos\\nstart=2048, size=8192, type=83\\nstart=10240, size=8192, type=42\\n");
  for (unsigned int startup : {0u, static_cast<unsigned int>(kStartupProtectLdm)}) {
    SCOPED_TRACE(startup);
    ClassicImageDisk* disk = Load(path, startup);
    EXPECT_EQ(disk->GetPSType(kPSCurrent), kPSTypeMbr);
    EXPECT_EQ(disk->GetUnsupPartStruc(), 0x42u);
    EXPECT_TRUE(ModelParts(disk).empty());
    holder* root = disk->GetMbr(kPSCurrent);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->GetVolHandler(), nullptr);
    EXPECT_EQ(root->GetVolHandler()->GetHandle(), startup ? 1 : 0);
  }
}


holder* FindPartition(stddisk* disk, unsigned long long start) {
  holder* found = nullptr;
  AllPSHolderIterator it(disk, kIterPlain, nullptr);
  do {
    holder* h = (!it.Do() && it.GetType()) ? it.GetHolderPtr() : nullptr;
    if (h && h->IsPartition() && h->GetStart() == start) found = h;
  } while (it.While(nullptr, nullptr));
  return found;
}


TEST_F(Images, NumbersFollowTheChainKinds) {
  ClassicImageDisk* disk = Load(Make("n5.img", kRecipes[0].script));
  holder* first = FindPartition(disk, 32768);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetNumber(number_order_0), 5u);
  EXPECT_NE(first->GetNumber(number_order_1), kNoNumber);
  EXPECT_NE(first->GetNumber(number_order_2), kNoNumber);

  // Below a 0x0F entry there are no numbers of order 1.
  disk = Load(Make("nf.img", kRecipes[1].script));
  for (unsigned long long start : {12288ull, 18432ull, 24576ull}) {
    holder* h = FindPartition(disk, start);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->GetNumber(number_order_1), kNoNumber);
  }
  EXPECT_EQ(FindPartition(disk, 24576)->GetNumber(number_order_0), 7u);
  EXPECT_EQ(FindPartition(disk, 2048)->GetNumber(number_order_0), 1u);
}

TEST_F(Images, CollapsingEmptyEbrs) {
  // A first EBR without a logical partition gives way to the next one.
  const std::string path = Make("collapse.img", kRecipes[0].script);
  ZeroEntry(path, 30720, 0);
  ClassicImageDisk* disk = Load(path);
  ASSERT_TRUE(TreeOperation(computer, true, disk, tree_operation_collapse));
  EXPECT_TRUE(disk->GetChangeError().IsSuccess());
  const std::vector<Part> parts = SfdiskParts(path);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2], (Part{3, 40960, 10240, 0x05, false}));
  EXPECT_EQ(parts[3], (Part{5, 43008, 8192, 0x07, false}));
  EXPECT_EQ(Testing::RunShell("sfdisk --verify '" + path + "' >/dev/null 2>&1"), 0);
  EXPECT_EQ(ModelParts(Load(path)), parts);

  // An extended entry whose only EBR is empty is cleared.
  const std::string empty = Make("collapse2.img", kRecipes[2].script);
  disk = Load(empty);
  ASSERT_TRUE(TreeOperation(computer, true, disk, tree_operation_collapse));
  const std::vector<Part> left = SfdiskParts(empty);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].number, 1u);
}

TEST_F(Images, HiddenByZeroType) {
  const std::string path = Make("zero.img", kRecipes[0].script);
  ClassicImageDisk* disk = Load(path);
  holder* ntfs = FindPartition(disk, 43008);
  ASSERT_NE(ntfs, nullptr);
  ntfs->SetHidden(hidden_zero_type, true);
  // The entry on disk carries no type any more.
  for (const Part& p : SfdiskParts(path)) {
    if (p.start == 43008u) {
      EXPECT_EQ(p.type, 0u);
    }
  }
  holder* again = FindPartition(Load(path), 43008);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetPartitionType(), 0x07);
  EXPECT_EQ(again->IsHidden(), hidden_zero_type);
}

TEST_F(Images, FreshMbrOnAnEmptyDisk) {
  const std::string path = dir.Join("fresh.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 8M '" + path + "'"), 0);
  ClassicImageDisk* disk = Load(path);
  ASSERT_TRUE(DestroyPS(disk, nullptr, false).IsSuccess());
  ASSERT_TRUE(InitPS(kPSTypeMbr, disk, nullptr, true).IsSuccess());
  unsigned char sector[512];
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_EQ(std::fread(sector, 1, 512, f), 512u);
  std::fclose(f);
  EXPECT_EQ(sector[510], 0x55);
  EXPECT_EQ(sector[511], 0xAA);
  EXPECT_EQ(std::memcmp(sector, GetKestromMbrCode(), kKestromMbrCodeSize), 0);
  unsigned int signature = 0;
  std::memcpy(&signature, sector + 440, 4);
  EXPECT_NE(signature, 0u);
  EXPECT_EQ(signature, disk->GetNtSerial());
  EXPECT_NE(Capture("sfdisk --dump '" + path + "'").find("label: dos"), std::string::npos);
  EXPECT_TRUE(ModelParts(Load(path)).empty());
  EXPECT_EQ(computer->GetDisks().GetFirst()->GetPSType(kPSCurrent), kPSTypeMbr);
}

TEST_F(Images, WriteBufferTakesTheImageInsteadOfTheDisk) {
  const std::string path = Make("buffer.img", kRecipes[3].script);
  ClassicImageDisk* disk = Load(path);
  unsigned char image[512] = {};
  holder* mbr = disk->GetMbr(kPSCurrent);
  mbr->SetWriteBuffer(image);
  disk->ClearCalls();
  TreeOperation(computer, true, disk, tree_operation_plain);
  EXPECT_EQ(disk->CountCalls(Fdisk::DiskOpWrite), 0u);
  EXPECT_EQ(mbr->GetWriteBuffer(), nullptr);
  EXPECT_EQ(image[510], 0x55);
  EXPECT_EQ(image[446 + 4], 0x0B);
  EXPECT_EQ(image[446 + 16 + 0], 0x80);
}

TEST_F(Images, AixRecordIsRecognised) {
  const std::string path = dir.Join("aix.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 4M '" + path + "' && printf '\\301\\324\\302\\311' | dd of='" + path +
                              "' conv=notrunc status=none"),
            0);
  ClassicImageDisk* disk = Load(path);
  EXPECT_EQ(disk->GetPSType(kPSCurrent), kPSTypeUnsupported);
  EXPECT_EQ(disk->GetDiskPS(kPSCurrent)->unsupCode, kUnsupAixBoot);
}

TEST_F(Images, CloneAndCompareStructures) {
  ClassicImageDisk* disk = Load(Make("clone.img", kRecipes[0].script));
  CloneDisk(disk, disk->GetDiskPS(kPSOriginal), disk, nullptr);
  ASSERT_TRUE(disk->GetDiskPS(kPSOriginal)->IsFilled());
  EXPECT_NE(disk->GetMbr(kPSOriginal), disk->GetMbr(kPSCurrent));
  EXPECT_TRUE(AreDiskPssEqu(disk));
  // The copy stands for the same partitions.
  std::vector<unsigned long long> starts;
  AllPSHolderIterator it(disk, kIterPlain, disk->GetDiskPS(kPSOriginal));
  do {
    holder* h = (!it.Do() && it.GetType()) ? it.GetHolderPtr() : nullptr;
    if (h && h->IsPartition()) starts.push_back(h->GetStart());
  } while (it.While(nullptr, nullptr));
  EXPECT_EQ(starts, (std::vector<unsigned long long>{2048, 22528, 32768, 43008}));

  disk->GetDiskPS(kPSOriginal)->guid = FdiskGuid::FromBytes("0123456789abcdef");
  EXPECT_FALSE(AreDiskPssEqu(disk));
  disk->GetDiskPS(kPSOriginal)->guid = FdiskGuid();
  EXPECT_TRUE(AreDiskPssEqu(disk));
  FindPartition(disk, 2048)->SetActive(false);  // already active: same tree
  EXPECT_TRUE(AreDiskPssEqu(disk));
  holder* second = FindPartition(disk, 22528);
  second->SetActive(false);
  EXPECT_FALSE(AreDiskPssEqu(disk));
}

TEST_F(Images, NtSignatureRules) {
  ClassicImageDisk* disk = Load(Make("nt.img", kRecipes[3].script));
  // Without a committed MBR nothing counts as invalid.
  EXPECT_FALSE(IsNtSignatureInvalid(disk, 0));
  CloneDisk(disk, disk->GetDiskPS(kPSOriginal), disk, nullptr);
  struct ReadWrite : da_computer {
    bool IsReadWrite() const override { return true; }
  };
  // On a computer that may change disks a zero or duplicate signature is invalid.
  auto* rw = new ReadWrite;
  computer->RemoveDisk(disk);
  rw->AddDisk(disk);
  auto* other = new plain_disk;
  other->SetNtSerial(0x1234);
  rw->AddDisk(other);
  EXPECT_TRUE(IsNtSignatureInvalid(disk, 0));
  EXPECT_TRUE(IsNtSignatureInvalid(disk, 0x1234));
  EXPECT_FALSE(IsNtSignatureInvalid(disk, 0x4321));
  unsigned int fresh = 0;
  RandomizeNtSignature(disk, fresh);
  EXPECT_FALSE(IsNtSignatureInvalid(disk, fresh));
  rw->Destroy();
}


TEST_F(Images, CreatableKindsFollowTheTable) {
  // Four used primary slots and free space behind them: nothing can be made.
  ClassicImageDisk* disk =
      Load(Make("full.img", "label: dos\\nsize=8192, type=83\\nsize=8192, type=83\\nsize=8192, type=83\\nsize=8192, type=83\\n"));
  for (unsigned int kind = 0; kind <= 2; ++kind)
    for (unsigned int mode = 0; mode <= 4; ++mode) EXPECT_FALSE(disk->IsCreatable(kind, mode)) << kind << mode;
  EXPECT_TRUE(disk->IsLogicalPreferred());
  EXPECT_FALSE(computer->GetCreatableAnywhere());
  // A free-space holder stands behind the last partition.
  holder* last = disk->GetHolderList().GetLast();
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->IsFree());
  EXPECT_GT(last->GetStart(), 2048u + 4 * 8192 - 1);

  // A free slot makes primaries creatable in the grid modes.
  disk = Load(Make("roomy.img", "label: dos\\nsize=8192, type=83\\n"));
  EXPECT_TRUE(disk->IsCreatable(2, 3));
  EXPECT_TRUE(computer->GetCreatableAnywhere());
  EXPECT_FALSE(disk->IsLogicalPreferred());
}

TEST_F(Images, FileSystemChangesAreReported) {
  struct IndexedDisk : ClassicImageDisk {
    using ClassicImageDisk::ClassicImageDisk;
    unsigned int GetIndex() const override { return 3; }
  };
  const std::string path = Make("notify.img", kRecipes[3].script);
  da_computer local;
  auto* disk = new IndexedDisk(path);
  local.AddDisk(disk);
  disk->NotifyFsChanges(100, 8);
  disk->NotifyFsChanges(101, 2);  // inside what is recorded already
  ASSERT_EQ(local.GetInvVols().GetLen(), 1u);
  EXPECT_EQ(local.GetInvVols().GetFirst()->GetDiskIndex(), 3u);
  EXPECT_EQ(local.GetInvVols().GetFirst()->GetFirst(), 100u);
  EXPECT_EQ(local.GetInvVols().GetFirst()->GetSize(), 8u);
  EXPECT_TRUE(local.GetPendingNotifications() == 0);
  EXPECT_TRUE(GetChangeSeenFlag());
  // A disk of index 0 records nothing.
  ClassicImageDisk plain(path);
  local.AddDisk(&plain);
  plain.NotifyFsChanges(0, 1);
  EXPECT_EQ(local.GetInvVols().GetLen(), 1u);
  local.RemoveDisk(&plain);
}


TEST_F(Images, GptBehindTheProtectiveMbr) {
  ASSERT_EQ(Testing::MissingPrograms({"sgdisk"}), "");
  const std::string path = dir.Join("gpt.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 64M '" + path + "' && sgdisk -o -n 1:2048:+8M -t 1:8300 '" + path +
                              "' >/dev/null 2>&1"),
            0);
  ClassicImageDisk* disk = Load(path);
  EXPECT_EQ(disk->GetPSType(kPSCurrent), kPSTypeGpt);
  EXPECT_EQ(disk->GetUnsupPartStruc(), 0u);
  ASSERT_NE(disk->GetMbr(kPSCurrent), nullptr);
  ASSERT_NE(disk->GetMainPSHolder(kPSCurrent), nullptr);
  EXPECT_NE(disk->GetMainPSHolder(kPSCurrent), disk->GetMbr(kPSCurrent));
  EXPECT_NE(disk->GetGptGuid(kPSCurrent), nullptr);
  EXPECT_NE(FindPartition(disk, 2048), nullptr);

  // A fresh GPT on an empty disk is one that sgdisk accepts.
  const std::string fresh = dir.Join("fresh-gpt.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 64M '" + fresh + "'"), 0);
  disk = Load(fresh);
  ASSERT_TRUE(DestroyPS(disk, nullptr, false).IsSuccess());
  ASSERT_TRUE(InitPS(kPSTypeGpt, disk, nullptr, true).IsSuccess());
  EXPECT_TRUE(disk->GetChangeError().IsSuccess());
  EXPECT_NE(Capture("sgdisk -v '" + fresh + "' 2>&1").find("No problems found"), std::string::npos)
      << Capture("sgdisk -v '" + fresh + "' 2>&1");
  EXPECT_EQ(Load(fresh)->GetPSType(kPSCurrent), kPSTypeGpt);
}


unsigned char SmallFat16(holder*) { return 0x04; }

TEST_F(Images, TypeChangesFollowTheRules) {
  ClassicImageDisk* disk = Load(Make("types.img", kRecipes[0].script));
  holder* fat16 = FindPartition(disk, 2048);
  ASSERT_NE(fat16, nullptr);
  fat16->SetLba(true, false);
  EXPECT_EQ(fat16->GetPartitionType(), 0x0E);
  fat16->SetLba(false, false);
  EXPECT_EQ(fat16->GetPartitionType(), 0x06);
  SetGetFat16TypeCallBack(SmallFat16);
  fat16->SetLba(false, false);
  EXPECT_EQ(fat16->GetPartitionType(), 0x04);
  SetGetFat16TypeCallBack(nullptr);

  holder* ntfs = FindPartition(disk, 43008);
  ntfs->SetLba(true, false);
  EXPECT_EQ(ntfs->GetPartitionType(), 0x07);
  ntfs->SetPartitionType(nullptr, 0, false);
  ntfs->SetPartitionType(nullptr, 0x0F, false);
  ntfs->SetPartitionType(nullptr, 0x42, false);
  EXPECT_EQ(ntfs->GetPartitionType(), 0x07);
  ntfs->SetPartitionType(nullptr, 0x83, true);
  EXPECT_EQ(ntfs->GetPartitionType(), 0x83);
  for (const Part& p : SfdiskParts(dir.Join("types.img"))) {
    if (p.start == 43008) {
      EXPECT_EQ(p.type, 0x83u);
    }
  }

  // The extended link can only take another extended code.
  holder* ebr = disk->GetMbr(kPSCurrent)->GetPartitionTable()[2].child;
  ASSERT_NE(ebr, nullptr);
  ebr->SetPartitionType(nullptr, 0x83, false);
  EXPECT_EQ(ebr->GetPartitionType(), 0x05);
  ebr->SetLba(true, false);
  EXPECT_EQ(ebr->GetPartitionType(), 0x0F);
  ebr->SetLba(false, false);
  EXPECT_EQ(ebr->GetPartitionType(), 0x05);
}

}  // namespace
