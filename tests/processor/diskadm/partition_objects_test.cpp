// Partition objects and the factories on the real engine, over an sfdisk
// image whose partitions were formatted by mkfs.vfat, mkfs.ext4, mkfs.ntfs
// and mkswap, with a type-0xBC partition. File systems and labels are
// checked against blkid -p, labels and free space against the file systems'
// own tools.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "fdisk/ver2c/fs_type.h"
#include "processor/diskadm/factories.h"
#include "processor/diskadm/partition.h"
#include "processor/diskadm/texts.h"
#include "testing/driver_archive.h"
#include "testing/host_driver.h"
#include "testing/temp_dir.h"

namespace partition_objects_test {

using Processor::AutoRef;
using Processor::InterfaceCast;
using Processor::String;
using Testing::Capture;
using Testing::HostDriver;
using Testing::Quote;
using Testing::RunShell;

unsigned long long Get(da_property p) { return DaGetProperty(p); }
std::string Utf8(const String& s) { return s.ToUtf8(); }

// Partition starts (sectors) of the image.
constexpr unsigned long long kFat = 2048, kExt = 34816, kNtfs = 59392, kSwap = 86016, kService = 96256;

class Fixture {
 public:
  Fixture() : image(dir.Join("parts.img")) {
    failure = Testing::MissingPrograms({"sfdisk", "truncate", "mkfs.vfat", "mkfs.ext4", "mkfs.ntfs", "mkswap", "blkid",
                                        "dd", "fsck.fat", "dumpe2fs", "fatlabel", "e2label", "ntfslabel", "sed"});
    if (!failure.empty()) return;
    const std::string part = dir.Join("part");
    auto put = [&](unsigned long long start, const std::string& mkfs, unsigned int mib) {
      return "rm -f " + Quote(part) + "; truncate -s " + std::to_string(mib) + "M " + Quote(part) + "; " + mkfs + " " +
             Quote(part) + " >/dev/null 2>&1; dd if=" + Quote(part) + " of=" + Quote(image) +
             " bs=512 seek=" + std::to_string(start) + " conv=notrunc status=none; ";
    };
    const std::string script =
        "set -e; truncate -s 64M " + Quote(image) +
        "; printf 'label: dos\\nstart=2048, size=32768, type=6\\nstart=34816, size=24576, type=83\\n"
        "start=59392, size=24576, type=7\\nstart=83968, size=47104, type=5\\n"
        "start=86016, size=8192, type=82\\nstart=96256, size=8192, type=bc\\n' | sfdisk -q " +
        Quote(image) + " >/dev/null; " + put(kFat, "mkfs.vfat -F 16 -n DATA", 16) +
        put(kExt, "mkfs.ext4 -q -F -b 4096 -L root", 12) + put(kNtfs, "mkfs.ntfs -q -f -F -L SYSTEM", 12) +
        put(kSwap, "mkswap -L sw", 4) + "rm -f " + Quote(part);
    if (RunShell(script) != 0) failure = "making the image failed";
  }

  // blkid -p's answer for the partition at `start`.
  std::string Blkid(unsigned long long start, const char* tag) const {
    return Capture("blkid -p -o value -s " + std::string(tag) + " -O " + std::to_string(start * 512) + " " +
                   Quote(image) + " | tr -d '\\n'");
  }

  const Testing::TempDir dir;
  const std::string image;
  std::string failure;
};

const Fixture& Made() {
  static const Fixture made;
  return made;
}

struct Selection {
  unsigned long long computer, disk, holder;
  bool operator==(const Selection&) const = default;
};
Selection Now() { return {Get(prop_computer), Get(prop_cur_disk), Get(prop_holder)}; }

class PartitionObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Made().failure, "");
    DaStartup(0x1310);
    // The file systems are recognised by the resizer's processors.
    DaEnableResizer();
    m_computer = m_host.OpenEmulatedByProperty({Made().image});
    ASSERT_NE(m_computer, 0u);
    DaSetProperty(prop_computer, m_computer);
  }
  void TearDown() override { DaCleanup(); }

  // The partitions of the only disk by first sector, as objects.
  std::map<unsigned long long, AutoRef<DaProcessor::Partition>> Partitions() {
    std::vector<int> ids;
    DaSetProperty(prop_cur_disk, 0);
    DaSetProperty(prop_disk_next, 0);
    const unsigned long long disk = Get(prop_cur_disk);
    DaSetProperty(prop_sort_disk, disk);
    DaSetProperty(prop_holder, 0);
    for (DaSetProperty(prop_next_disk, 0); Get(prop_holder) != 0; DaSetProperty(prop_next_disk, 0))
      if (Get(prop_is_partition) != 0) ids.push_back(static_cast<int>(Get(prop_id)));
    std::map<unsigned long long, AutoRef<DaProcessor::Partition>> out;
    for (const int id : ids) {
      AutoRef<DaProcessor::Partition> p = DaProcessor::CreatePartition(static_cast<unsigned int>(id));
      out.emplace(p->GetBegin(), p);
    }
    return out;
  }

  static std::string Text(DaProcessor::Partition* p, unsigned int kind, bool* result = nullptr) {
    String text(u"stale");
    auto* impl = dynamic_cast<DaProcessor::PartitionImpl*>(p);
    const bool r = impl->GetText(kind, text, 0);
    if (result) *result = r;
    return Utf8(text);
  }

  HostDriver m_host;
  unsigned int m_computer = 0;
};

TEST_F(PartitionObjects, FileSystemsLabelsAndTextsAgreeWithBlkid) {
  auto parts = Partitions();
  ASSERT_EQ(parts.size(), 5u);
  struct Expect {
    unsigned long long start;
    fs_type fs;
    const char* blkidType;
    const char* label;
    const char* typeText;
    bool primary;
    bool resizable;
  };
  const Expect table[] = {
      {kFat, FsType::kFat16, "vfat", "DATA", "6h", true, true},
      {kExt, FsType::kExt4, "ext4", "root", "83h", true, true},
      {kNtfs, FsType::kNtfs, "ntfs", "SYSTEM", "7h", true, true},
      {kSwap, FsType::kLswap, "swap", "sw", "82h", false, false},
      {kService, FsType::kNone, "", "", "0BCh", false, false},
  };
  for (const Expect& e : table) {
    SCOPED_TRACE("partition at " + std::to_string(e.start));
    ASSERT_TRUE(parts.count(e.start));
    DaProcessor::Partition* p = parts[e.start].get();
    EXPECT_EQ(Made().Blkid(e.start, "TYPE"), e.blkidType);
    EXPECT_EQ(Made().Blkid(e.start, "LABEL"), e.label);
    if (e.start != kService) {
      EXPECT_EQ(p->GetFs(), e.fs);
    }
    if (e.start != kSwap) {
      EXPECT_EQ(Utf8(p->GetLabel()), e.label);
    }
    EXPECT_EQ(Text(p, 17), e.typeText);
    EXPECT_EQ(p->IsPrimary(), e.primary);
    EXPECT_EQ(p->IsResizable(), e.resizable) << "fs error " << p->GetFsError() << " fs " << p->GetFs();
    EXPECT_EQ(p->IsServicePartition(), e.start == kService);
    EXPECT_EQ(p->GetSectorSize(), 512u);
    bool result = true;
    EXPECT_EQ(Text(p, 32, &result), "");
    EXPECT_FALSE(result);
    EXPECT_EQ(Text(p, 19), e.primary ? "Pri" : "");
    // An object made again for the same partition is the same partition.
    const AutoRef<DaProcessor::Partition> again = DaProcessor::CreatePartition(static_cast<unsigned int>(p->GetId()));
    EXPECT_EQ(dynamic_cast<DaProcessor::PartitionImpl*>(again.get())->Compare(p), 1);
    // Its textual id names it again.
    String path;
    ASSERT_TRUE(dynamic_cast<DaProcessor::PartitionImpl*>(p)->GetPath(path));
    const AutoRef<DaProcessor::Holder> byId = DaProcessor::CreateHolderBySTRID(path);
    ASSERT_TRUE(byId);
    EXPECT_EQ(dynamic_cast<DaProcessor::PartitionImpl*>(p)->Compare(byId.get()), 1);
  }
  DaProcessor::Partition* service = parts[kService].get();
  EXPECT_EQ(Text(service, 0), "Kestrom Safenook");
  EXPECT_EQ(dynamic_cast<DaProcessor::PartitionImpl*>(service)->GetIconId(0), 10);
  EXPECT_FALSE(service->IsBrowsableFs());
  // Different partitions differ.
  EXPECT_EQ(dynamic_cast<DaProcessor::PartitionImpl*>(parts[kFat].get())->Compare(parts[kExt].get()), 0);
}

TEST_F(PartitionObjects, LabelSearchIsExactAndLeavesTheSelection) {
  const Selection before = Now();
  EXPECT_FALSE(DaProcessor::CreatePartitionByLabel(String(u"data")));
  EXPECT_EQ(Now(), before);
  const AutoRef<DaProcessor::Holder> found = DaProcessor::CreatePartitionByLabel(String(u"DATA"));
  ASSERT_TRUE(found);
  const auto p = InterfaceCast<DaProcessor::Partition>(found.get());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetBegin(), kFat);
  EXPECT_EQ(Now(), before);
}

TEST_F(PartitionObjects, LetterSearchUpperCasesOnlyLatinLetters) {
  auto parts = Partitions();
  const Selection before = Now();
  int lettered = 0;
  for (const auto& [begin, p] : parts) {
    if (p->GetLetter() == 0) continue;
    ++lettered;
    SCOPED_TRACE(std::string(1, p->GetLetter()));
    const auto lower = static_cast<unsigned short>(p->GetLetter() - 'A' + 'a');
    const AutoRef<DaProcessor::Holder> found = DaProcessor::CreateHolder(lower);
    ASSERT_TRUE(found);
    EXPECT_EQ(dynamic_cast<DaProcessor::PartitionImpl*>(p.get())->Compare(found.get()), 1);
    EXPECT_EQ(Now(), before);
  }
  EXPECT_GT(lettered, 0);
  // A unit beyond unsigned char has no upper case here, and nobody has it.
  for (const unsigned short letter : {0x0157, 0xFF41, 0x00E9})
    EXPECT_FALSE(DaProcessor::CreateHolder(static_cast<unsigned short>(letter)));
  EXPECT_EQ(Now(), before);
}

TEST_F(PartitionObjects, StaleObjectNeitherLocksNorBecomesCurrent) {
  auto parts = Partitions();
  DaProcessor::Partition* p = parts[kExt].get();
  EXPECT_TRUE(dynamic_cast<DaProcessor::PartitionImpl*>(p)->MakeCurrent());
  const auto stale = Processor::MakeRef<DaProcessor::PartitionImpl>(static_cast<int>(m_computer), 1, kExt, 0x7FFF0000);
  EXPECT_FALSE(stale->MakeCurrent());
  EXPECT_FALSE(stale->Lock());
  EXPECT_FALSE(stale->IsBrowsableFs());
}

// The free space against the file systems' own checkers, on each partition
// cut out with dd: fsck.fat counts free clusters, dumpe2fs free blocks.
TEST_F(PartitionObjects, FreeSpaceAndLabelsAgreeWithTheFileSystemsTools) {
  auto parts = Partitions();
  const std::string cut = Made().dir.Join("cut");
  auto cutOut = [&](unsigned long long start, unsigned long long sectors) {
    return "dd if=" + Quote(Made().image) + " of=" + Quote(cut) + " bs=512 skip=" + std::to_string(start) +
           " count=" + std::to_string(sectors) + " status=none; ";
  };
  // fsck.fat -v: "N bytes per cluster" and ", used/total clusters".
  const std::string fat = Capture(cutOut(kFat, 32768) + "fsck.fat -n -v " + Quote(cut) +
                                  " | sed -n -e 's/^ *\\([0-9]*\\) bytes per cluster$/\\1/p'"
                                  " -e 's/.*, \\([0-9]*\\)\\/\\([0-9]*\\) clusters$/\\1 \\2/p' | tr '\\n' ' '");
  unsigned long long cluster = 0, used = 0, total = 0;
  ASSERT_EQ(std::sscanf(fat.c_str(), "%llu %llu %llu", &cluster, &used, &total), 3) << fat;
  const std::string ext = Capture(cutOut(kExt, 24576) + "dumpe2fs -h " + Quote(cut) +
                                  " 2>/dev/null | sed -n -e 's/^Free blocks: *//p' -e 's/^Block size: *//p' |"
                                  " tr '\\n' ' '");
  unsigned long long freeBlocks = 0, block = 0;
  ASSERT_EQ(std::sscanf(ext.c_str(), "%llu %llu", &freeBlocks, &block), 2) << ext;
  struct Expect {
    unsigned long long start;
    const char* labelTool;
    unsigned long long freeBytes;
  };
  for (const Expect& e : {Expect{kFat, "fatlabel", (total - used) * cluster},
                          Expect{kExt, "e2label", freeBlocks * block}, Expect{kNtfs, "ntfslabel -f", 0}}) {
    SCOPED_TRACE("partition at " + std::to_string(e.start));
    DaProcessor::Partition* p = parts[e.start].get();
    const unsigned long long sectors = p->GetSize();
    const std::string label =
        Capture(cutOut(e.start, sectors) + e.labelTool + " " + Quote(cut) + " 2>/dev/null | tr -d '\\n'");
    EXPECT_EQ(Utf8(p->GetLabel()), label);
    ASSERT_TRUE(p->IsFreeKnown());
    if (e.freeBytes != 0) {
      EXPECT_EQ(static_cast<unsigned long long>(p->GetFreeCapacity()), e.freeBytes);
    }
    EXPECT_LE(p->GetFreeCapacity(), static_cast<double>(sectors) * 512);
  }
  RunShell("rm -f " + Quote(cut));
}

// A letter change and a label change queued through the engine show in the
// objects made after them; the original letter stays beside the new one.
TEST_F(PartitionObjects, QueuedLetterAndLabelChangesShowInTheChangeKinds) {
  auto parts = Partitions();
  DaProcessor::Partition* fat = parts[kFat].get();
  const char before = fat->GetLetter();
  ASSERT_NE(before, 0);
  const char wanted = before == 'Q' ? 'R' : 'Q';
  ASSERT_TRUE(dynamic_cast<DaProcessor::PartitionImpl*>(fat)->MakeCurrent());
  DaSetProperty(prop_letter, static_cast<unsigned long long>(wanted));
  DaProcessor::SetPartitionLabel(String(u"RENAMED"));
  const AutoRef<DaProcessor::Partition> after = DaProcessor::CreatePartition(static_cast<unsigned int>(fat->GetId()));
  EXPECT_EQ(after->GetLetter(), wanted);
  EXPECT_EQ(Text(after.get(), 16), std::string(1, wanted));
  EXPECT_EQ(Text(after.get(), 15), "RENAMED");
  EXPECT_EQ(Utf8(after->GetLabel()), "RENAMED");
  // The two older letter orders assign letters by their own rules, which a
  // chosen letter does not enter: their change kinds show what the engine
  // holds for them, before and after.
  for (const auto& [kind, order] : {std::pair<unsigned int, unsigned long long>{26, 2}, {27, 3}}) {
    ASSERT_TRUE(dynamic_cast<DaProcessor::PartitionImpl*>(after.get())->MakeCurrent());
    const unsigned long long sorting = Get(prop_sort_letters);
    DaSetProperty(prop_sort_letters, order);
    DaSetProperty(prop_original, 1);
    const auto was = static_cast<char>(Get(prop_letter));
    DaSetProperty(prop_original, 0);
    const auto now = static_cast<char>(Get(prop_letter));
    DaSetProperty(prop_sort_letters, sorting);
    ASSERT_NE(was, 0);
    EXPECT_EQ(Text(after.get(), kind), was == now ? std::string(1, now) : std::string(1, was) + " -> " + now) << kind;
  }
  // The object made before the changes keeps what it read, and no longer
  // compares equal.
  EXPECT_EQ(fat->GetLetter(), before);
  EXPECT_EQ(Utf8(fat->GetLabel()), "DATA");
  EXPECT_EQ(dynamic_cast<DaProcessor::PartitionImpl*>(after.get())->Compare(fat), 0);
  // The image is not written until a commit.
  EXPECT_EQ(Made().Blkid(kFat, "LABEL"), "DATA");
}

TEST(PartitionTexts, ChangesPercentagesAndTypeBytes) {
  struct LetterCase {
    unsigned short original, current;
    const char* text;
    bool result;
  };
  for (const LetterCase& c : {LetterCase{'E', 'E', "E", true}, LetterCase{0, 'F', "- -> F", true},
                              LetterCase{'E', 'F', "E -> F", true}, LetterCase{'E', 0, "E -> -", true},
                              LetterCase{0, 0, "", false}}) {
    String text(u"stale");
    EXPECT_EQ(DaProcessor::LetterChangeText(text, c.original, c.current), c.result);
    EXPECT_EQ(Utf8(text), c.text);
  }
  struct SignatureCase {
    const char16_t *original, *current, *text;
  };
  for (const SignatureCase& c : {SignatureCase{u"", u"d(0)p(3)", u"d(0)p(3)"},
                                 SignatureCase{u"d(0)p(3)", u"d(0)p(3)", u"d(0)p(3)"},
                                 SignatureCase{u"d(0)p(2)", u"d(0)p(3)", u"d(0)p(2) -> d(0)p(3)"}}) {
    String text;
    DaProcessor::SignatureChangeText(text, String(c.original), String(c.current));
    EXPECT_EQ(text, String(c.text));
  }
  struct PercentCase {
    double part, whole;
    const char* text;
  };
  for (const PercentCase& c : {PercentCase{0, 100, "<1"}, PercentCase{0.5, 100, "<1"}, PercentCase{50, 100, "50"},
                               PercentCase{99.9, 100, "99"}, PercentCase{5, 0, "<1"}}) {
    String text;
    DaProcessor::PercentText(text, c.part, c.whole);
    EXPECT_EQ(Utf8(text), c.text);
  }
  for (const auto& [type, text] : std::vector<std::pair<unsigned char, const char*>>{
           {0x07, "7h"}, {0x83, "83h"}, {0xBC, "0BCh"}, {0x0C, "0Ch"}, {0xEE, "0EEh"}}) {
    String out;
    DaProcessor::TypeByteText(out, type);
    EXPECT_EQ(Utf8(out), text);
  }
}

}  // namespace partition_objects_test
