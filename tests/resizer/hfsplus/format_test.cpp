// New volumes through the imaging core's Format, judged by file, blkid,
// grub, 7-Zip, partclone and our own strict read; the label change through
// the imaging core's SetLabel on new, kernel-filled and journaled volumes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/partition_operations.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/hfsplus/format_fixture.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"

namespace format_test {

using HfsFormat::Formatted;
using HfsFormat::FormatImage;
using HfsFormat::JudgeVolume;


using Testing::Quote;

constexpr unsigned long long kMiB = 1ull << 20;
constexpr unsigned long long kGiB = 1ull << 30;

struct Row {
  const char* what;
  unsigned long long bytes;
  unsigned int sectorSize;
  bool hfsx;
  bool journaled;
};

const Row kRows[] = {
    {"8 MiB, no journal", 8 * kMiB, 512, false, false},
    {"9 MiB, a journal of 8 MiB", 9 * kMiB, 512, false, true},
    {"1 GiB", kGiB, 512, false, true},
    {"HFSX at 5 GiB, no metadata zone", 5 * kGiB, 512, true, true},
    {"HFSX at 200 GiB, a metadata zone", 200 * kGiB, 512, true, true},
    {"1,024-byte sectors", 16 * kMiB, 1024, false, true},
    {"4,096-byte sectors", 16 * kMiB, 4096, false, true},
};

TEST(HfsFormat, EveryRowIsAVolumeTheToolsAndTheStrictReadAccept) {
  Testing::TempDir dir;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    const std::string image = dir.Join("v.img");
    std::remove(image.c_str());
    const Formatted f = FormatImage(image, row.bytes, row.sectorSize, row.hfsx);
    ASSERT_EQ(f.error, "") << row.what;
    EXPECT_EQ(f.journaled, row.journaled);
    JudgeVolume(image, row.sectorSize, row.hfsx, "untitled");
    std::remove(image.c_str());
  }
}

TEST(HfsFormat, AVolumeUnder512KiBIsRefusedWithNothingWritten) {
  Testing::TempDir dir;
  const std::string image = dir.Join("small.img");
  const Formatted f = FormatImage(image, 256 * 1024, 512, false);
  EXPECT_EQ(f.code, resizer::ResizeImpossible::kCode);
  EXPECT_EQ(f.error, "Resize impossible");
  EXPECT_EQ(Testing::Capture("tr -d '\\0' < " + Quote(image) + " | wc -c"), "0\n");
}

// The 9 MiB layout in blocks of 4 KiB: header area block 0, allocation
// file block 1, journal info block 2, journal 3 to 2,050, the two trees of
// 18 blocks each; the root leaf holds the root, its thread and the two
// journal files with their threads.
TEST(HfsFormat, NineMiBHasTheJournalLayout) {
  Testing::TempDir dir;
  const std::string image = dir.Join("nine.img");
  ASSERT_EQ(FormatImage(image, 9 * kMiB, 512, false).error, "");
  using HfsTest::HeaderWord;
  EXPECT_EQ(HeaderWord(image, 40), 4096u);
  EXPECT_EQ(HeaderWord(image, 44), 2304u);
  EXPECT_EQ(HeaderWord(image, 4) & 0x2000u, 0x2000u) << "journaled";
  EXPECT_EQ(HeaderWord(image, 12), 2u) << "journal info block";
  EXPECT_EQ(HeaderWord(image, 32), 2u) << "fileCount";
  EXPECT_EQ(HeaderWord(image, 64), 18u) << "nextCatalogID";
  struct Fork {
    const char* name;
    unsigned int offset, start, blocks;
  };
  for (const Fork& fork : {Fork{"allocation", 112, 1, 1}, Fork{"extents", 192, 2051, 18}, Fork{"catalog", 272, 2069, 18}}) {
    SCOPED_TRACE(fork.name);
    EXPECT_EQ(HeaderWord(image, fork.offset + 16), fork.start);
    EXPECT_EQ(HeaderWord(image, fork.offset + 20), fork.blocks);
    EXPECT_EQ(HeaderWord(image, fork.offset + 12), fork.blocks);
  }
  // The used blocks: 0 to the catalog's end, and the alternate header's.
  EXPECT_EQ(HeaderWord(image, 48), 2304u - 2087u - 1u);

  // The info block: flags 5, the journal right after it, 8 MiB.
  const std::vector<unsigned char> info = Testing::ReadFile(image, 2 * 4096, 4096);
  EXPECT_EQ(Common::LoadBE32(info.data()), 5u);
  EXPECT_EQ(Common::LoadBE64(info.data() + 36), 3u * 4096);
  EXPECT_EQ(Common::LoadBE64(info.data() + 44), 8 * kMiB);
  EXPECT_EQ(info[179], 0);
  EXPECT_EQ(info[180], 0xDB);
  EXPECT_EQ(info[4095], 0xDB);

  auto disk = Testing::FileDisk::Open(image);
  auto p = HfsTest::Open(disk.get());
  p->ReadControlStructures(0, nullptr);
  std::vector<std::string> names;
  for (const std::vector<unsigned char>& key : HfsTest::LeafKeys(*p, p->catalogMeta)) {
    std::string name = std::to_string(Common::LoadBE32(key.data() + 2)) + ":";
    const unsigned int units = Common::LoadBE16(key.data() + 6);
    for (unsigned int i = 0; i < units; ++i) name += static_cast<char>(Common::LoadBE16(key.data() + 8 + 2 * i));
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"1:untitled", "2:", "2:.journal", "2:.journal_info_block", "16:", "17:"}));
  EXPECT_EQ(p->journalBufferFileId, 16u);
  EXPECT_EQ(p->journalInfoFileId, 17u);
  EXPECT_EQ(p->journalBufferFork.extents.extent[0].startBlock.Get(), 3u);
  EXPECT_EQ(p->journalBufferFork.extents.extent[0].blockCount.Get(), 2048u);
}

// Without a journal: the root and its thread alone, a root of no entries.
TEST(HfsFormat, EightMiBHasNoJournal) {
  Testing::TempDir dir;
  const std::string image = dir.Join("eight.img");
  ASSERT_EQ(FormatImage(image, 8 * kMiB, 512, false).error, "");
  EXPECT_EQ(HfsTest::HeaderWord(image, 4), 0x100u) << "unmounted cleanly, no journal";
  EXPECT_EQ(HfsTest::HeaderWord(image, 12), 0u);
  EXPECT_EQ(HfsTest::HeaderWord(image, 32), 0u);
  EXPECT_EQ(HfsTest::HeaderWord(image, 64), 16u);
  auto disk = Testing::FileDisk::Open(image);
  auto p = HfsTest::Open(disk.get());
  p->ReadControlStructures(0, nullptr);
  EXPECT_EQ(HfsTest::LeafKeys(*p, p->catalogMeta).size(), 2u);
  // The root folder record: valence 0, ID 2.
  const std::vector<unsigned char> leaf =
      Testing::ReadFile(image, static_cast<std::size_t>(HfsTest::ForkStart(image, 272)) + p->catalogMeta.nodeSize, 200);
  EXPECT_EQ(Common::LoadBE16(leaf.data() + 14 + 24), 1u) << "a folder record";
  EXPECT_EQ(Common::LoadBE32(leaf.data() + 14 + 24 + 4), 0u) << "valence";
  EXPECT_EQ(Common::LoadBE32(leaf.data() + 14 + 24 + 8), 2u) << "folder ID";
}

// HFSX: the signature, version 5, the binary compare type and the root's
// flags; at 200 GiB a metadata zone from the reserved blocks, a multiple of
// eight blocks long, with the next allocation after it.
TEST(HfsFormat, HfsxCarriesItsSlotsAndAZoneOnlyWhenLarge) {
  Testing::TempDir dir;
  struct Case {
    unsigned long long bytes;
    bool zone;
  };
  for (const Case c : {Case{5 * kGiB, false}, Case{200 * kGiB, true}}) {
    SCOPED_TRACE(c.bytes);
    const std::string image = dir.Join("x.img");
    std::remove(image.c_str());
    const Formatted f = FormatImage(image, c.bytes, 512, true);
    ASSERT_EQ(f.error, "");
    EXPECT_EQ(Testing::ReadFile(image, 1024, 4), (std::vector<unsigned char>{0x48, 0x58, 0x00, 0x05}));
    const unsigned int catalog = static_cast<unsigned int>(HfsTest::ForkStart(image, 272));
    const std::vector<unsigned char> headerNode = Testing::ReadFile(image, catalog, 64);
    EXPECT_EQ(headerNode[14 + 37], 0xBC) << "keyCompareType";
    const unsigned int nodeSize = Common::LoadBE16(headerNode.data() + 14 + 18);
    const std::vector<unsigned char> leaf = Testing::ReadFile(image, catalog + nodeSize, 64);
    EXPECT_EQ(Common::LoadBE16(leaf.data() + 14 + 24 + 2), 0x0010u) << "root folder flags";
    const unsigned int next = HfsTest::HeaderWord(image, 52);
    if (c.zone) {
      EXPECT_NE(f.zoneEnd, 0u);
      EXPECT_EQ(f.zoneStart, f.reservedAtPlan);
      EXPECT_EQ((f.zoneEnd - f.zoneStart + 1) % 8, 0u);
      EXPECT_EQ(next, f.zoneEnd + 1);
    } else {
      // Without a zone: the used blocks, less the header's, and ten
      // catalog files more.
      EXPECT_EQ(f.zoneEnd, 0u);
      const unsigned int used = HfsTest::HeaderWord(image, 44) - HfsTest::HeaderWord(image, 48);
      EXPECT_EQ(next, used + 10 * HfsTest::HeaderWord(image, 272 + 12));
    }
    std::remove(image.c_str());
  }
}

// The boot area is the first 1,024 bytes alone: over a disk full of 0xAA,
// a new volume has zero boot bytes, its header at byte 1,024 and its
// alternate header 1,024 bytes before the end, with the rest of the last
// sector zero, at every sector size.
TEST(HfsFormat, TheBootAreaNeverCoversTheHeader) {
  Testing::TempDir dir;
  for (const unsigned int sectorSize : {512u, 1024u, 2048u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    const std::string image = dir.Join("b.img");
    const unsigned long long bytes = 16 * kMiB;
    ASSERT_EQ(Testing::RunShell("rm -f " + Quote(image) + " && head -c " + std::to_string(bytes) +
                                " /dev/zero | tr '\\0' '\\252' > " + Quote(image)),
              0);
    ASSERT_EQ(FormatImage(image, bytes, sectorSize, false).error, "");
    EXPECT_EQ(Testing::ReadFile(image, 0, 1024), std::vector<unsigned char>(1024, 0));
    const std::vector<unsigned char> header = Testing::ReadFile(image, 1024, 512);
    const std::vector<unsigned char> alternate = Testing::ReadFile(image, bytes - 1024, 512);
    EXPECT_EQ(header[0], 0x48);
    EXPECT_EQ(header[1], 0x2B);
    EXPECT_EQ(alternate, header);
    if (sectorSize > 1024) {
      EXPECT_EQ(Testing::ReadFile(image, 1536, sectorSize - 1536), std::vector<unsigned char>(sectorSize - 1536, 0));
      EXPECT_EQ(Testing::ReadFile(image, bytes - sectorSize, sectorSize - 1024),
                std::vector<unsigned char>(sectorSize - 1024, 0));
    }
    EXPECT_EQ(Testing::ReadFile(image, bytes - 512, 512),
              sectorSize > 512 ? std::vector<unsigned char>(512, 0) : std::vector<unsigned char>(512, 0xAA));
    JudgeVolume(image, sectorSize, false, "untitled");
  }
}

// Blocks larger than a tree node: the planned sectors count the nodes as
// written, so the format's own count check passes.
TEST(HfsFormat, BlocksLargerThanANodeAreCountedAsWritten) {
  Testing::TempDir dir;
  const std::string image = dir.Join("big-blocks.img");
  const Formatted f = FormatImage(image, 64 * kMiB, 512, false, 32);
  ASSERT_EQ(f.error, "");
  EXPECT_EQ(HfsTest::HeaderWord(image, 40), 16384u);
  // blkid looks for the catalog's root leaf at a block boundary, which a
  // node smaller than a block need not be on: its label is not asked.
  JudgeVolume(image, 512, false, "untitled", false);
}

// The creation date is local time, the other dates UTC: east of Greenwich
// the creation date is later by the zone's offset.
TEST(HfsFormat, TheCreationDateIsLocalTime) {
  Testing::TempDir dir;
  struct Zone {
    const char* tz;
    long long east;  // seconds
  };
  for (const Zone z : {Zone{"UTC0", 0}, Zone{"JST-9", 9 * 3600}, Zone{"NST3:30", -(3 * 3600 + 30 * 60)}}) {
    SCOPED_TRACE(z.tz);
    const char* old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    setenv("TZ", z.tz, 1);
    tzset();
    const std::string image = dir.Join("date.img");
    std::remove(image.c_str());
    // The clock read on both sides of the format: a format slowed by a
    // loaded machine still dates the volume between the two.
    const long long before = static_cast<long long>(std::time(nullptr));
    const std::string error = FormatImage(image, 8 * kMiB, 512, false).error;
    const long long after = static_cast<long long>(std::time(nullptr));
    if (old != nullptr) {
      setenv("TZ", saved.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    ASSERT_EQ(error, "");
    const long long created = HfsTest::HeaderWord(image, 16), modified = HfsTest::HeaderWord(image, 20),
                    checked = HfsTest::HeaderWord(image, 28);
    EXPECT_EQ(created - modified, z.east);
    EXPECT_EQ(checked, modified);
    // Seconds since 1904.
    EXPECT_GE(modified - 2082844800LL, before) << "modified: now";
    EXPECT_LE(modified - 2082844800LL, after) << "modified: now";
  }
}

// A tree whose nodes outgrow the header node's map gets map nodes, chained
// from the header; our reader follows them.
TEST(HfsFormat, ATreeBeyondTheHeaderMapGetsChainedMapNodes) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string image = dir.Join("maps.img");
  ASSERT_EQ(FormatImage(image, 2 * kGiB, 512, false).error, "");
  auto disk = Testing::FileDisk::Open(image);
  auto p = HfsTest::Open(disk.get());
  p->ReadControlStructures(1, nullptr);
  // 70,000 nodes of 4 KiB: the header maps 30,720, each map node 32,608.
  const unsigned int start = 100000, nodes = 70000;
  p->extentsMeta.nodeSize = 4096;
  p->CreateExtentsFile(start, nodes * 4096);
  p->extentsFork = {};
  p->extentsFork.totalBlocks.Set(nodes);
  p->extentsFork.logicalSize.Set(static_cast<unsigned long long>(nodes) * 4096);
  p->extentsFork.extents.extent[0].startBlock.Set(start);
  p->extentsFork.extents.extent[0].blockCount.Set(nodes);
  resizer::HFSxBTreeMeta meta;
  meta.Init(hfsplus::kExtentsFileId, start);
  ASSERT_EQ(ResizerTest::CodeOf([&] { p->LoadBTreeMetadata(meta); }), 0u);
  EXPECT_EQ(meta.totalNodes, nodes);
  EXPECT_EQ(meta.freeNodes, nodes - 3);
  EXPECT_EQ(resizer::SimpleCount(meta.nodeMap, 0, meta.nodeMap.Count()), 3u) << "the header and two map nodes";
  const std::vector<unsigned char> first = Testing::ReadFile(image, (start + 1ull) * 4096, 16);
  const std::vector<unsigned char> second = Testing::ReadFile(image, (start + 2ull) * 4096, 16);
  EXPECT_EQ(Common::LoadBE32(first.data()), 2u);
  EXPECT_EQ(static_cast<signed char>(first[8]), hfsplus::kNodeMap);
  EXPECT_EQ(Common::LoadBE32(second.data()), 0u);
}

// --- the label ---

std::vector<unsigned short> Units(const std::u16string& text) { return {text.begin(), text.end()}; }

Common::Error SetLabel(const std::string& image, const std::vector<unsigned short>& units, bool& changed,
                       unsigned int sectorSize = 512, bool hfsx = false) {
  EnableHFSPLUS();
  auto disk = Testing::FileDisk::Open(image, sectorSize);
  PartitionParameters self;
  self.Disk = disk.get();
  self.SectorSize = sectorSize;
  self.FirstSector = 0;
  self.Size = disk->GetMaxAbsSector() + 1;
  self.FSType = static_cast<fs_type>(hfsx ? 8 : 7);
  FormatParameters fp;
  fp.SetVolumeLabel = true;
  for (std::size_t i = 0; i < units.size() && i < 256; ++i) fp.VolumeLabel[i] = units[i];
  return resizer::entry::SetLabel(self, fp, changed);
}

TEST(HfsLabel, ANewVolumesLabelIsWhatBlkidGrubAndTheStrictReadSee) {
  Testing::TempDir dir;
  struct Case {
    const char* what;
    unsigned long long bytes;
    unsigned int sectorSize;
    bool hfsx;
  };
  const std::u16string name = u"Том Ärger: 7";
  for (const Case c : {Case{"8 MiB", 8 * kMiB, 512, false}, Case{"journaled", 16 * kMiB, 512, false},
                       Case{"4,096-byte sectors", 16 * kMiB, 4096, false}, Case{"HFSX", 16 * kMiB, 512, true}}) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.Join("l.img");
    std::remove(image.c_str());
    ASSERT_EQ(FormatImage(image, c.bytes, c.sectorSize, c.hfsx).error, "");
    bool changed = false;
    const Common::Error e = SetLabel(image, Units(name), changed, c.sectorSize, c.hfsx);
    EXPECT_EQ(ResizerTest::TextOf(e), "");
    // The colon of a name is stored as a slash and shown as a colon.
    JudgeVolume(image, c.sectorSize, c.hfsx, "Том Ärger: 7");
  }
}

// Relabelling keeps the next allocation where the volume had it: past an
// HFSX metadata zone (the first free block lies inside the zone), and on a
// plain volume too.
TEST(HfsLabel, TheNextAllocationStaysPastTheMetadataZone) {
  Testing::TempDir dir;
  struct Case {
    const char* what;
    unsigned long long bytes;
    bool hfsx;
    bool zone;
  };
  for (const Case c : {Case{"HFSX at 200 GiB, a metadata zone", 200 * kGiB, true, true},
                       Case{"HFS+ at 16 MiB", 16 * kMiB, false, false}}) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.Join("zone.img");
    std::remove(image.c_str());
    const Formatted f = FormatImage(image, c.bytes, 512, c.hfsx);
    ASSERT_EQ(f.error, "");
    const unsigned int before = HfsTest::HeaderWord(image, 52);
    if (c.zone) {
      ASSERT_EQ(before, f.zoneEnd + 1);
    }
    bool changed = false;
    EXPECT_EQ(ResizerTest::TextOf(SetLabel(image, Units(u"Zone"), changed, 512, c.hfsx)), "");
    EXPECT_EQ(HfsTest::HeaderWord(image, 52), before);
    std::remove(image.c_str());
  }
}

TEST(HfsLabel, TwoHundredFiftyFiveUnitsAreTakenTwoHundredFiftySixRefusedWithNothingWritten) {
  Testing::TempDir dir;
  const std::string image = dir.Join("long.img");
  ASSERT_EQ(FormatImage(image, 16 * kMiB, 512, false).error, "");
  bool changed = true;
  const std::vector<unsigned short> longest(255, u'Я');
  EXPECT_EQ(ResizerTest::TextOf(SetLabel(image, longest, changed)), "");
  JudgeVolume(image, 512, false, HfsFormat::Utf8(longest));

  const std::string before = Testing::Capture("b2sum < " + Quote(image));
  std::vector<unsigned short> tooLong(256, u'Z');
  const Common::Error refused = SetLabel(image, tooLong, changed);
  EXPECT_EQ(refused.GetCode(), resizer::UnableToSetVolumeLabel::kCode);
  EXPECT_FALSE(changed);
  EXPECT_EQ(Testing::Capture("b2sum < " + Quote(image)), before);
}

// The label change keeps the boot area's bytes and writes both headers as
// a new volume has them: the header at byte 1,024, the alternate 1,024 bytes
// before the end with the rest of its sector zero, at every sector size.
TEST(HfsLabel, BootBytesStayAndBothHeadersAreWrittenAtEverySectorSize) {
  Testing::TempDir dir;
  for (const unsigned int sectorSize : {512u, 1024u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    const std::string image = dir.Join("h.img");
    std::remove(image.c_str());
    const unsigned long long bytes = 16 * kMiB;
    ASSERT_EQ(FormatImage(image, bytes, sectorSize, false).error, "");
    // A boot marker, and garbage where the alternate sector holds nothing.
    ASSERT_EQ(Testing::RunShell("printf 'BOOT-MARKER' | dd of=" + Quote(image) + " bs=1 seek=100 conv=notrunc status=none"),
              0);
    if (sectorSize > 1024) {
      ASSERT_EQ(Testing::RunShell("head -c 64 /dev/urandom | dd of=" + Quote(image) + " bs=1 seek=" +
                                  std::to_string(bytes - sectorSize) + " conv=notrunc status=none"),
                0);
    }
    bool changed = false;
    ASSERT_EQ(ResizerTest::TextOf(SetLabel(image, Units(u"Sector"), changed, sectorSize)), "");
    const std::vector<unsigned char> boot = Testing::ReadFile(image, 100, 11);
    EXPECT_EQ(std::string(boot.begin(), boot.end()), "BOOT-MARKER");
    const std::vector<unsigned char> header = Testing::ReadFile(image, 1024, 512);
    EXPECT_EQ(Testing::ReadFile(image, bytes - 1024, 512), header);
    if (sectorSize > 1024) {
      EXPECT_EQ(Testing::ReadFile(image, bytes - sectorSize, sectorSize - 1024),
                std::vector<unsigned char>(sectorSize - 1024, 0));
    }
    EXPECT_EQ(Testing::ReadFile(image, bytes - 512, 512), std::vector<unsigned char>(512, 0));
    // 7-Zip opens no HFS+ volume whose boot area holds bytes.
    JudgeVolume(image, sectorSize, false, "Sector", true, false);
  }
}

// A built journal with committed transactions: the label change replays
// it first, so the renamed file of the journal is there afterwards, the
// journal is empty, and the new label is seen.
TEST(HfsLabel, AJournaledVolumeIsReplayedThenRelabelled) {
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                              " && head -c 8388608 /dev/zero > .journal && head -c 2048 /dev/zero > .journal_info_block"
                              " && for i in $(seq 1 60); do echo $i > file-$i.txt; done"
                              " && : > empty.txt && echo top > top.txt && mkdir sub && echo deep > sub/deep.txt"),
            0);
  const std::string image = HfsTest::Normalise(dir, HfsTest::MakeIso(dir, src, 2048, "j"), "j.img");
  const std::string line = "python3 " + Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/journal.py")) + " " +
                           Quote(image) + " --txn rename:top.txt:toq.txt 2>&1";
  int status = 0;
  const std::string out = Testing::Capture(line, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(Testing::Capture("grub-fstest " + Quote(image) + " ls / 2>&1").find("toq.txt"), std::string::npos)
      << "the rename is in the journal only";
  // Too long a label is refused before the replay: the volume, journal
  // included, stays as it was.
  const std::string before = Testing::Capture("b2sum < " + Quote(image));
  bool changed = true;
  EXPECT_EQ(SetLabel(image, std::vector<unsigned short>(256, u'J'), changed).GetCode(),
            resizer::UnableToSetVolumeLabel::kCode);
  EXPECT_FALSE(changed);
  EXPECT_EQ(Testing::Capture("b2sum < " + Quote(image)), before);

  EXPECT_EQ(ResizerTest::TextOf(SetLabel(image, Units(u"Журнал"), changed)), "");
  JudgeVolume(image, 512, false, "Журнал");
  const std::string listing = Testing::Capture("grub-fstest " + Quote(image) + " ls / 2>&1");
  EXPECT_NE(listing.find("toq.txt"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("top.txt"), std::string::npos) << listing;
  auto disk = Testing::FileDisk::Open(image);
  auto p = HfsTest::Open(disk.get());
  EXPECT_FALSE(p->Log().VirtualReplay()) << "the journal is empty";
}

// On 4,096-byte sectors the boot area and the header share sector 0: a
// committed transaction that rewrites that sector is what our read sees
// before the label change and what lies on the disk after it, boot bytes
// and header both.
TEST(HfsLabel, AHeaderTransactionOnFourKiBSectorsIsReplayed) {
  Testing::TempDir dir;
  const std::string image = dir.Join("k4.img");
  const unsigned long long bytes = 16 * kMiB;
  ASSERT_EQ(FormatImage(image, bytes, 4096, false).error, "");
  std::vector<unsigned char> sector = Testing::ReadFile(image, 0, 4096);
  std::memcpy(sector.data() + 100, "JRNL-BOOT", 9);
  Common::StoreBE32(sector.data() + 1024 + 24, 0x12345678);  // backupDate
  const std::string raw = dir.Join("sector0.bin");
  {
    FILE* out = std::fopen(raw.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(sector.data(), 1, sector.size(), out), sector.size());
    std::fclose(out);
  }
  const std::string line = "python3 " + Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/journal.py")) + " " +
                           Quote(image) + " --sector 4096 --txn raw:0:" + Quote(raw) + " 2>&1";
  int status = 0;
  const std::string out = Testing::Capture(line, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(HfsTest::HeaderWord(image, 24), 0u) << "the new header is in the journal only";
  {
    resizer::NewHandler scope;
    auto disk = Testing::FileDisk::Open(image, 4096);
    auto p = HfsTest::Open(disk.get());
    ASSERT_EQ(ResizerTest::CodeOf([&] { p->ReadControlStructures(0, nullptr); }), 0u);
    EXPECT_EQ(p->backupDate, 0x12345678u) << "read through the journal";
  }

  bool changed = false;
  ASSERT_EQ(ResizerTest::TextOf(SetLabel(image, Units(u"Replayed"), changed, 4096)), "");
  EXPECT_EQ(HfsTest::HeaderWord(image, 24), 0x12345678u);
  EXPECT_EQ(Common::LoadBE32(Testing::ReadFile(image, bytes - 1024 + 24, 4).data()), 0x12345678u);
  const std::vector<unsigned char> boot = Testing::ReadFile(image, 100, 9);
  EXPECT_EQ(std::string(boot.begin(), boot.end()), "JRNL-BOOT");
  // 7-Zip opens no HFS+ volume whose boot area holds bytes.
  JudgeVolume(image, 4096, false, "Replayed", true, false);
  auto disk = Testing::FileDisk::Open(image, 4096);
  auto p = HfsTest::Open(disk.get());
  EXPECT_FALSE(p->Log().VirtualReplay()) << "the journal is empty";
}

// Without the flag nothing is read or written.
TEST(HfsLabel, NoFlagChangesNothing) {
  Testing::TempDir dir;
  const std::string image = dir.Join("same.img");
  ASSERT_EQ(FormatImage(image, 16 * kMiB, 512, false).error, "");
  const std::string before = Testing::Capture("b2sum < " + Quote(image));
  auto disk = Testing::FileDisk::Open(image);
  auto p = HfsTest::Open(disk.get());
  FormatParameters fp;
  fp.VolumeLabel[0] = 'X';
  p->SetVolumeLabel(fp);
  EXPECT_EQ(p->GetSectorsWritten(), 0u);
  EXPECT_EQ(Testing::Capture("b2sum < " + Quote(image)), before);
}

}  // namespace
