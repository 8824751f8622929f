// The concrete special files over volumes that xorriso and the journal
// fixture builder make at run time: the label change through the catalog
// (read back by blkid, grub and our strict read), its refusals, the catalog
// walk over planned copies laid out with sgdisk and sized by the target's
// own parameters, and the journal files moved and initialised at the
// target's size.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tests/resizer/hfsplus/btree_check.h"
#include "tests/resizer/hfsplus/format_fixture.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"
#include "tests/resizer/hfsplus/layout_walk.h"
#include "tests/resizer/hfsplus/resize_stack.h"

namespace metadata_files_test {

using namespace HfsStack;
using HfsTest::Quote;
using resizer::SpecialFileType;

std::string TextOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    const Common::WString text = e.GetText();
    return std::string(text.begin(), text.end());
  }
  return "";
}

std::string Sha(const std::string& path) { return Testing::Capture("b2sum < " + Quote(path)); }

// A volume of the fixture tree (hundreds of files: the catalog has index
// nodes), with a journal when asked.
std::string MakeVolume(const Testing::TempDir& dir, const std::string& name, bool journaled,
                       const std::string& free = "--free 3000", unsigned int blockSize = 2048,
                       const std::string& extra = "") {
  const std::string src = HfsTest::MakeSource(dir, name + "-src");
  if (!extra.empty()) {
    EXPECT_EQ(Testing::RunShell("cd " + Quote(src) + " && " + extra), 0) << extra;
  }
  if (journaled) {
    EXPECT_EQ(Testing::RunShell("cd " + Quote(src) +
                                " && head -c 8388608 /dev/zero > .journal && head -c " + std::to_string(blockSize) +
                                " /dev/zero > .journal_info_block"),
              0);
  }
  const std::string image = HfsTest::Normalise(dir, HfsTest::MakeIso(dir, src, blockSize, name), name + ".img", free);
  if (journaled) {
    const std::string line =
        "python3 " + Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/journal.py")) + " " + Quote(image) + " 2>&1";
    int status = 0;
    const std::string out = Testing::Capture(line, &status);
    EXPECT_EQ(status, 0) << line << "\n" << out;
  }
  return image;
}

class Sized : public resizer::HFSPlusProcessor {
 public:
  void Size(unsigned int perBlock, unsigned long long blocks) {
    blockSectors = perBlock;
    blockCount = blocks;
    freeBlocks = blocks / 2;
  }
};

// The catalog tree file as it lies in the image now.
std::vector<unsigned char> CatalogBytes(const std::string& image, HFSPlusProcessor& p) {
  std::vector<unsigned char> out;
  for (const ::hfsplus::tHFSPlusExtentDescriptor& e : p.catalogFork.extents.extent) {
    if (e.blockCount.Get() == 0) break;
    const std::vector<unsigned char> part = Testing::ReadFile(
        image, static_cast<std::size_t>(e.startBlock.Get()) * p.BlockSize(),
        static_cast<std::size_t>(e.blockCount.Get()) * p.BlockSize());
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::u16string LabelOf(HFSPlusProcessor& p) {
  std::u16string out;
  for (unsigned int i = 0; i < 256 && p.Label()[i] != 0; ++i) out += static_cast<char16_t>(p.Label()[i]);
  return out;
}

TEST(HfsCatalogFile, ANewLabelIsWhatBlkidGrubAndTheStrictReadSee) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, "label", false);
  const std::u16string name = u"Том Ärger";
  {
    auto disk = Testing::FileDisk::Open(image);
    auto p = HfsTest::Open(disk.get());
    p->ReadControlStructures(0, nullptr);
    ASSERT_EQ(TextOf([&] {
                auto s = Stack::OverOneVolume(*p);
                std::vector<unsigned short> units(name.begin(), name.end());
                s->catalog->SetVolumeLabel(units.data(), static_cast<unsigned short>(units.size()));
                s->catalog->Flush();
                s->extents->Flush();
                s->allocation->Flush();
                WriteHeaders(image, *s);
              }),
              "");
  }
  EXPECT_EQ(Testing::Capture("blkid -p -s LABEL -o value " + Quote(image)), "Том Ärger\n") << "blkid (util-linux)";
  const std::string grub = Testing::Capture("grub-fstest " + Quote(image) + " -- ls -l 2>&1");
  EXPECT_NE(grub.find("Label `Том Ärger'"), std::string::npos) << "grub-fstest (grub-common):\n" << grub;
  EXPECT_NE(Testing::Capture("grub-fstest " + Quote(image) + " ls /names 2>&1").find("Ωmega"), std::string::npos);

  auto disk = Testing::FileDisk::Open(image);
  auto p = HfsTest::Open(disk.get());
  EXPECT_EQ(TextOf([&] { p->ReadControlStructures(0, nullptr); }), "");
  EXPECT_EQ(LabelOf(*p), name);
  kestrom_test_btree::TreeFacts facts;
  EXPECT_TRUE(kestrom_test_btree::CheckTree(CatalogBytes(image, *p), static_cast<unsigned short>(p->catalogMeta.nodeSize),
                                            facts, false));
}

// Root records that the label change cannot copy, or that are not the
// root's, are refused before anything changes, in memory or on disk, as
// damage of the record.
TEST(HfsCatalogFile, RootRecordsItCannotCopyAreRefusedWithNothingWritten) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string made = MakeVolume(dir, "root", false);
  struct Row {
    const char* what;
    bool thread;          // which record is replaced
    unsigned int bytes;   // its data length
    unsigned int parent;  // the thread's parent ID
  };
  const Row rows[] = {
      {"a thread longer than 520 bytes", true, 530, 1},
      {"a folder record longer than 88 bytes", false, 96, 0},
      {"a thread whose parent is not the root's parent", true, 0, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string image = dir.Join("root-copy.img");
    ASSERT_EQ(Testing::RunShell("cp " + Quote(made) + " " + Quote(image)), 0);
    // Where the damaged record lies once the editor placed it.
    resizer::hfsplus::RecordPosition damaged;
    const std::string damage = TextOf([&] {
      // The damage, made with the editor itself.
      auto disk = Testing::FileDisk::Open(image);
      auto p = HfsTest::Open(disk.get());
      p->ReadControlStructures(0, nullptr);
      auto s = Stack::OverOneVolume(*p);
      RelocatedCatalogFile& c = *s->catalog;
      const ::hfsplus::tHFSUniStr255 none{};
      const resizer::hfsplus::CatalogFileKey threadKey(2, none, c.CompareType());
      const resizer::hfsplus::RecordPosition tp = c.FindPositionByKey(threadKey.Bytes(), threadKey.Size(), 1);
      EditorNodeBlock& tb = c.Node(tp.nodeIndex);
      std::vector<unsigned char> thread(tb.NodeRecord(tp.recordIndex) + tb.DataOffset(tp.recordIndex),
                                        tb.NodeRecord(tp.recordIndex) + tb.NodeRecordLength(tp.recordIndex));
      ::hfsplus::tHFSUniStr255 rootName{};
      std::memcpy(&rootName, thread.data() + 8, 2 + 2 * Common::LoadBE16(thread.data() + 8));
      if (row.thread) {
        if (row.bytes != 0) thread.resize(row.bytes, 0);
        if (row.parent != 1) Common::StoreBE32(thread.data() + 4, row.parent);
        c.DeleteRecord(threadKey.Bytes(), threadKey.Size(), tp);
        c.AddRecord(threadKey.Bytes(), threadKey.Size(), thread.data(), static_cast<unsigned short>(thread.size()), 1);
        damaged = c.FindPositionByKey(threadKey.Bytes(), threadKey.Size(), 1);
      } else {
        const resizer::hfsplus::CatalogFileKey folderKey(1, rootName, c.CompareType());
        const resizer::hfsplus::RecordPosition fp = c.FindPositionByKey(folderKey.Bytes(), folderKey.Size(), 1);
        EditorNodeBlock& fb = c.Node(fp.nodeIndex);
        std::vector<unsigned char> folder(fb.NodeRecord(fp.recordIndex) + fb.DataOffset(fp.recordIndex),
                                          fb.NodeRecord(fp.recordIndex) + fb.NodeRecordLength(fp.recordIndex));
        EXPECT_EQ(folder.size(), 88u);
        folder.resize(row.bytes, 0);
        c.DeleteRecord(folderKey.Bytes(), folderKey.Size(), fp);
        c.AddRecord(folderKey.Bytes(), folderKey.Size(), folder.data(), static_cast<unsigned short>(folder.size()), 1);
        damaged = c.FindPositionByKey(folderKey.Bytes(), folderKey.Size(), 1);
      }
      c.Flush();
      s->extents->Flush();
      s->allocation->Flush();
      WriteHeaders(image, *s);
    });
    ASSERT_EQ(damage, "");
    const std::string before = Sha(image);
    {
      auto disk = Testing::FileDisk::Open(image);
      auto p = HfsTest::Open(disk.get());
      // The fast read: the damage is the label change's to find.
      p->ReadControlStructures(1, nullptr);
      auto s = Stack::OverOneVolume(*p);
      const unsigned short units[3] = {'N', 'e', 'w'};
      EXPECT_EQ(TextOf([&] { s->catalog->SetVolumeLabel(units, 3); }),
                "Node corrupted: catalog node " + std::to_string(damaged.nodeIndex) +
                    ": Catalog file is corrupted: record " + std::to_string(damaged.recordIndex));
      // Nothing was edited either: a flush writes nothing.
      s->catalog->Flush();
      s->extents->Flush();
    }
    EXPECT_EQ(Sha(image), before);
  }
}

// The catalog walk over planned copies: each fork names as many blocks as
// before, every block is the target's and marked there, none twice, and the
// journal files get one extent each, of the size computed for the target.
// After the user data move every fork's bytes on the target are the
// source's, and the move left the intersection area's bytes as they were.
TEST(HfsCatalogWalk, ForksOverSgdiskLayoutsKeepTheirBlocksOnTheTarget) {
  Testing::TempDir dir;
  WalkOverLayouts(MakeVolume(dir, "walk", true, "--free 6000"), true, 400,
                  {{"grow in place", 0, 4096, false},
                   {"shrink in place", 0, -4096, false},
                   {"move up 8 sectors", 8, 0, false},
                   {"move down 8 sectors", -8, 0, false},
                   {"move up by 1 MiB", 2048, 0, false},
                   {"move down by 1 MiB", -2048, 2048, false},
                   {"a disjoint partition", 0, 0, true}});
}

// Moves over the source by a number of sectors that is no whole number of
// the volume's 2,048-byte blocks: the target volume starts on the source's
// sector grid (up to a block's sectors into its partition), so the blocks
// that stay keep whole places and every fork reads as before there. No
// shift cuts a fork.
TEST(HfsCatalogWalk, MovesByPartOfABlockKeepEveryFork) {
  Testing::TempDir dir;
  WalkOverLayouts(MakeVolume(dir, "walk", true, "--free 6000"), true, 400,
                  {{"move up 3 sectors", 3, 0, false},
                   {"move down 5 sectors", -5, 0, false},
                   {"move up 1 MiB and a sector, and grow", 2049, 4096, false},
                   {"move down 2 sectors and shrink", -2, -4096, false}});
}

// The same with blocks of one sector (xorriso makes 512- and 2048-byte
// blocks only): a move by one block, a move down by seven with growth and a
// move up with a shrink.
TEST(HfsCatalogWalk, OneSectorBlocksOverSgdiskLayouts) {
  {
    SCOPED_TRACE("512-byte blocks");
    Testing::TempDir dir;
    WalkOverLayouts(MakeVolume(dir, "walk", true, "--free 12000", 512), true, 400,
                    {{"move up one block", 1, 0, false},
                     {"move down 7 blocks and grow", -7, 4096, false},
                     {"move up by 1 MiB and shrink", 2048, -4096, false}});
  }
}

// A shrink in place of a journaled volume: the catalog records of the two
// journal files get the places chosen for them, the catalog and extents
// trees go to their destinations, the first block of each journal file
// moves to its place, and the target's journal is initialised at its
// computed size.
// With the headers naming the new info block and the allocation file
// rewritten, the image is a sound volume: the info block names the new
// journal, whose header is empty and of the computed size, and the strict
// read, grub and file agree.
TEST(HfsJournalFiles, MovedAndInitialisedAtTheTargetsSize) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, "journal", true, "--free 6000");
  const unsigned long long sourceBlocks = HfsTest::HeaderWord(image, 44);
  const std::string top = Testing::Capture("grub-fstest " + Quote(image) + " cat /top.txt");
  ASSERT_EQ(top, "top\n");
  unsigned long long infoBlock = 0, journalStart = 0, journalBytes = 0, targetBlocks = 0;
  const std::string failure = TextOf([&] {
    auto disk = Testing::FileDisk::Open(image);
    auto source = HfsTest::Open(disk.get());
    source->ReadControlStructures(0, nullptr);
    ASSERT_NE(source->journalInfoFileId, 0u);
    const unsigned int blockBytes = source->BlockSize();
    targetBlocks = sourceBlocks - 1024;
    auto target = CopyOnlyTest::Place<resizer::HFSPlusProcessor>(disk.get(), 0, targetBlocks * blockBytes / 512);
    target->CalculateParameters(FormatParameters(), source.get());
    Stack s(*source, *target);
    // Working copies away from the target's special-files area, where the
    // journal files' places are chosen.
    s.PlaceWorkingCopies();
    s.journal->journalBufferFile.CorrectSize();
    const unsigned int journalBlocks = s.m->JournalBufferBlockCountForFutureVolume();
    ASSERT_GT(journalBlocks, 0u);
    s.Walk();
    RelocatedSpecialFile& info = s.journal->infoBlockFile;
    RelocatedSpecialFile& buffer = s.journal->journalBufferFile;
    ASSERT_EQ(info.destination.Count(), 1u);
    ASSERT_EQ(buffer.destination.Count(), 1u);
    ASSERT_EQ(buffer.destination.TotalBlocks(), journalBlocks);
    // The trees go to their destinations before the journal is written: its
    // info block may take blocks the catalog's working copy leaves.
    for (resizer::hfsplus::RelocatedSpecialFileWithBTree* tree :
         {static_cast<resizer::hfsplus::RelocatedSpecialFileWithBTree*>(s.catalog.get()),
          static_cast<resizer::hfsplus::RelocatedSpecialFileWithBTree*>(s.extents.get())}) {
      tree->Flush();
      s.allocation->DefineDestinationPlaceFor(*tree);
      tree->MoveWorkingCopyToDestinationPlace();
      s.extents->CorrectForkData(*tree);
    }
    s.extents->CorrectForkData(info);
    s.extents->CorrectForkData(buffer);
    s.journal->Flush();
    infoBlock = info.destination.Run(0).first;
    journalStart = buffer.destination.Run(0).first;
    journalBytes = static_cast<unsigned long long>(journalBlocks) * blockBytes;
    // The catalog's records of both files name exactly these places.
    for (const Fork& f : ForksOf(s)) {
      using Runs = std::vector<std::pair<unsigned int, unsigned int>>;
      const unsigned int first = static_cast<unsigned int>(infoBlock), start = static_cast<unsigned int>(journalStart);
      if (f.fileId == source->journalInfoFileId) {
        EXPECT_EQ(f.extents, (Runs{{first, 1u}}));
      }
      if (f.fileId == source->journalBufferFileId) {
        EXPECT_EQ(f.extents, (Runs{{start, journalBlocks}}));
      }
    }
    // The source's view: the new places used, the old journal blocks free.
    // (The old journal's blocks may hold new places of other files.)
    resizer::Bitmap used = s.allocation->SourceBitmap();
    for (const ::hfsplus::tHFSPlusForkData* old : {&source->journalInfoFork, &source->journalBufferFork})
      for (const ::hfsplus::tHFSPlusExtentDescriptor& e : old->extents.extent)
        if (e.blockCount.Get() != 0) used.SetRange(e.startBlock.Get(), e.startBlock.Get() + e.blockCount.Get(), false);
    const resizer::Bitmap& t = s.allocation->targetBitmap;
    for (unsigned long long b = 0; b < targetBlocks && b < t.Count(); ++b)
      if ((t.Bits()[b / 8] >> (b % 8) & 1) != 0) used.SetRange(b, b + 1, true);
    used.SetRange(infoBlock, infoBlock + 1, true);
    used.SetRange(journalStart, journalStart + journalBlocks, true);
    RewriteAllocation(image, *source, used);
    WriteHeaders(image, s, &used);
    unsigned char word[4];
    Common::StoreBE32(word, static_cast<unsigned int>(infoBlock));
    const int fd = ::open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (const unsigned long long h : {1024ull, sourceBlocks * blockBytes - 1024})
      ASSERT_EQ(::pwrite(fd, word, 4, static_cast<off_t>(h + offsetof(::hfsplus::tHFSPlusVolumeHeader, journalInfoBlock))), 4);
    ::close(fd);
  });
  ASSERT_EQ(failure, "");
  const unsigned int blockBytes = 2048;
  const std::vector<unsigned char> infoBytes = Testing::ReadFile(image, infoBlock * blockBytes, 180);
  EXPECT_EQ(Common::LoadBE32(infoBytes.data()), ::hfsplus::kJournalInFS) << "the copied header was valid: no init asked";
  EXPECT_EQ(Common::LoadBE64(infoBytes.data() + 36), journalStart * blockBytes);
  EXPECT_EQ(Common::LoadBE64(infoBytes.data() + 44), journalBytes);
  const std::vector<unsigned char> header = Testing::ReadFile(image, journalStart * blockBytes, 44);
  EXPECT_EQ(Common::LoadLE32(header.data()), ::hfsplus::kJournalHeaderMagic);
  EXPECT_EQ(Common::LoadLE64(header.data() + 8), Common::LoadLE64(header.data() + 16)) << "an empty journal";
  EXPECT_EQ(Common::LoadLE64(header.data() + 24), journalBytes);

  auto disk = Testing::FileDisk::Open(image);
  auto p = HfsTest::Open(disk.get());
  EXPECT_EQ(TextOf([&] { p->ReadControlStructures(0, nullptr); }), "");
  EXPECT_EQ(p->journalInfoBlock, infoBlock);
  EXPECT_EQ(Testing::Capture("grub-fstest " + Quote(image) + " cat /top.txt"), top);
  const std::string file = Testing::Capture("file -s " + Quote(image));
  EXPECT_NE(file.find("free blocks: " + std::to_string(p->FreeBlocks())), std::string::npos) << "file (file):\n" << file;
  EXPECT_NE(file.find("number of blocks: " + std::to_string(sourceBlocks)), std::string::npos) << file;
}

// The bad-block file's records, added until the extents tree needs more
// nodes than it has: the tree grows by its clump, the
// volume reads strictly and grub and 7-Zip read it; the same records over
// a smaller disjoint target keep what lies inside it, cut the extent that
// straddles its end and drop the rest.
// Fork fields of the volume header that the check does not read: a size in
// bytes that disagrees with the fork's blocks, a clump that holds no whole
// node, and an extent with a first block and no blocks past the fork's last.
// The check passes; the editing stack refuses them as damage of the special
// file, named by its file ID and the header's byte of its fork (or of the
// extent).
TEST(HfsSpecialFiles, HeaderForkFieldsTheCheckLeavesAreDamageOfTheirFile) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string made = MakeVolume(dir, "forks", false);
  enum Field { kSize, kClump, kStrayStart };
  const struct {
    const char* what;
    unsigned int fork;  // the fork's byte in the volume header
    Field field;        // the size in bytes one more, the clump 1000, or extent 1 at block 5 with no blocks
    unsigned int code;
    const char* text;   // how the refusal's words begin
  } rows[] = {
      {"a catalog one byte longer than its blocks", 272, kSize, resizer::InvalidFileSize::kCode,
       "Invalid file size: catalog file 4: Special file of the volume is corrupted: "},
      {"an extents file one byte longer than its blocks", 192, kSize, resizer::InvalidFileSize::kCode,
       "Invalid file size: extents overflow file 3: Special file of the volume is corrupted: "},
      {"an extents tree whose clump holds no node", 192, kClump, resizer::InvalidFileSize::kCode,
       "Invalid file size: extents overflow file 3: Special file of the volume is corrupted: a clump of 1000 bytes"},
      {"a catalog extent with a first block and no blocks past its last", 272, kStrayStart,
       resizer::InvalidBlockList::kCode,
       "Invalid block list: catalog file 4: Special file of the volume is corrupted: extent 1 of 0 blocks at block 5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string image = dir.Join("forks-copy.img");
    ASSERT_EQ(Testing::RunShell("cp " + Quote(made) + " " + Quote(image)), 0);
    // Extent 1 is the fork's second: 16 bytes of sizes, then 8 per extent.
    const unsigned long long field = 1024ull + row.fork + (row.field == kSize ? 0 : row.field == kClump ? 8 : 24);
    std::vector<unsigned char> bytes = Testing::ReadFile(image, field, 8);
    if (row.field == kSize) {
      Common::StoreBE64(bytes.data(), Common::LoadBE64(bytes.data()) + 1);
    } else if (row.field == kClump) {
      Common::StoreBE32(bytes.data(), 1000);
      bytes.resize(4);
    } else {
      ASSERT_EQ(Common::LoadBE64(bytes.data()), 0u) << "the fork has one extent";
      Common::StoreBE32(bytes.data(), 5);
    }
    Testing::WriteFile(image, field, bytes);
    auto disk = Testing::FileDisk::Open(image);
    auto p = HfsTest::Open(disk.get());
    ASSERT_EQ(TextOf([&] { p->ReadControlStructures(0, nullptr); }), "") << "the check passes";
    try {
      auto s = Stack::OverOneVolume(*p);
      s->extents->AllocateNewUnusedNodesBunch();
      ADD_FAILURE() << "the stack took the fork";
    } catch (const Common::Error& e) {
      const Common::WString wide = e.GetText();
      const std::string text(wide.begin(), wide.end());
      EXPECT_EQ(e.GetCode(), row.code) << text;
      EXPECT_EQ(text.substr(0, std::strlen(row.text)), row.text);
      EXPECT_EQ(e.GetNumber("offset"), row.field == kStrayStart ? field : 1024ull + row.fork);
    }
  }
}

// A file of eight one-block extents whose ninth extent is in an overflow
// record, and a second overflow record past the fork's blocks: the check
// follows the fork to its blocks and passes; the resize, which takes every
// record of the fork, refuses it as damage of the file, or of the record
// when an extent in it has a first block and no blocks.
TEST(HfsExtentsOverflowFile, ARecordPastTheForksBlocksStopsTheResize) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string made = MakeVolume(dir, "stray", false, "--free 3000");
  const unsigned long long blocks = HfsTest::HeaderWord(made, 44);
  for (const bool unfit : {false, true}) {
    SCOPED_TRACE(unfit ? "an extent with a first block and no blocks" : "one block more");
    const std::string image = dir.Join("stray-copy.img");
    ASSERT_EQ(Testing::RunShell("cp " + Quote(made) + " " + Quote(image)), 0);
    unsigned int id = 0, total = 0;
    const std::string edited = TextOf([&] {
      auto disk = Testing::FileDisk::Open(image);
      auto p = HfsTest::Open(disk.get());
      p->ReadControlStructures(0, nullptr);
      auto s = Stack::OverOneVolume(*p);
      RelocatedCatalogFile& c = *s->catalog;
      ::hfsplus::tHFSUniStr255 name{};
      const std::string file = "random.bin";
      name.length.Set(static_cast<std::uint16_t>(file.size()));
      for (std::size_t k = 0; k < file.size(); ++k) name.unicode[k].Set(static_cast<unsigned char>(file[k]));
      const resizer::hfsplus::CatalogFileKey key(2, name, c.CompareType());
      const resizer::hfsplus::RecordPosition at = c.FindPositionByKey(key.Bytes(), key.Size(), 1);
      ASSERT_FALSE(at.IsAbsent());
      EditorNodeBlock& b = c.Node(at.nodeIndex);
      ::hfsplus::tHFSPlusCatalogFile record{};
      unsigned char* stored = b.NodeRecord(at.recordIndex) + b.DataOffset(at.recordIndex);
      std::memcpy(&record, stored, sizeof record);
      ASSERT_EQ(record.recordType.Get(), ::hfsplus::kFileRecord);
      id = record.fileID.Get();
      total = record.dataFork.totalBlocks.Get();
      const unsigned int first = record.dataFork.extents.extent[0].startBlock.Get();
      ASSERT_EQ(record.dataFork.extents.extent[0].blockCount.Get(), total) << "xorriso's file is one extent";
      ASSERT_GT(total, 9u);
      for (unsigned int k = 0; k < 8; ++k) {
        record.dataFork.extents.extent[k].startBlock.Set(first + k);
        record.dataFork.extents.extent[k].blockCount.Set(1);
      }
      std::memcpy(stored, &record, sizeof record);
      b.SetAsModified(true);
      c.Flush();
      ::hfsplus::tHFSPlusExtentRecord rest{};
      rest.extent[0].startBlock.Set(first + 8);
      rest.extent[0].blockCount.Set(total - 8);
      s->extents->AddExtentRecordForFileId(id, ::hfsplus::kDataFork, 8, rest);
      ::hfsplus::tHFSPlusExtentRecord past{};
      past.extent[0].startBlock.Set(first);
      past.extent[0].blockCount.Set(1);
      if (unfit) past.extent[1].startBlock.Set(first);
      s->extents->AddExtentRecordForFileId(id, ::hfsplus::kDataFork, total, past);
      s->extents->Flush();
      resizer::Bitmap& view = s->allocation->SourceBitmap();
      RewriteAllocation(image, *p, view);
      WriteHeaders(image, *s, &view);
    });
    ASSERT_EQ(edited, "");
    const std::string before = Sha(image);
    const std::string target = dir.Join("stray-target.img");
    ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(blocks * 2 * 2048) + " " + Quote(target)), 0);
    auto from = Testing::FileDisk::Open(image);
    auto to = Testing::FileDisk::Open(target);
    auto source = HfsTest::Open(from.get());
    ASSERT_EQ(TextOf([&] { source->ReadControlStructures(0, nullptr); }), "") << "the check passes";
    auto p = CopyOnlyTest::Place<resizer::HFSPlusProcessor>(to.get());
    p->CalculateParameters(FormatParameters(), source.get());
    try {
      p->Resize(source.get());
      ADD_FAILURE() << "the resize went through";
    } catch (const Common::Error& e) {
      const Common::WString wide = e.GetText();
      const std::string text(wide.begin(), wide.end());
      if (unfit) {
        EXPECT_EQ(e.GetCode(), resizer::CorruptNode::kCode) << text;
        EXPECT_EQ(text.rfind("Node corrupted: extents overflow node ", 0), 0u) << text;
        EXPECT_NE(text.find(": Extents overflow file is corrupted: an extent the fork cannot hold: record "),
                  std::string::npos)
            << text;
        EXPECT_NE(e.GetNumber("offset"), resizer::kDamageNoOffset);
      } else {
        EXPECT_EQ(e.GetCode(), resizer::InvalidBlockList::kCode);
        EXPECT_EQ(text, "Invalid block list: file " + std::to_string(id) + ": Extent is corrupted: extents for " +
                            std::to_string(total + 1) + " blocks of a fork of " + std::to_string(total));
        EXPECT_EQ(e.GetNumber("file"), id);
      }
    }
    EXPECT_EQ(Sha(image), before) << "the source is as it was";
  }
}

// The same for the catalog: eight one-block extents in the volume header,
// the rest in an overflow record, and one more record past its blocks. The
// check passes; the editing stack refuses the catalog as damage named by
// the header's byte of its fork.
TEST(HfsExtentsOverflowFile, ACatalogRecordPastItsBlocksIsDamageOfTheCatalog) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, "stray-catalog", false, "--free 3000");
  unsigned int total = 0;
  const std::string made = TextOf([&] {
    auto disk = Testing::FileDisk::Open(image);
    auto p = HfsTest::Open(disk.get());
    p->ReadControlStructures(0, nullptr);
    auto s = Stack::OverOneVolume(*p);
    ::hfsplus::tHFSPlusForkData& fork = s->catalogFork;
    total = fork.totalBlocks.Get();
    const unsigned int first = fork.extents.extent[0].startBlock.Get();
    ASSERT_EQ(fork.extents.extent[0].blockCount.Get(), total) << "xorriso's catalog is one extent";
    ASSERT_GT(total, 9u);
    for (unsigned int k = 0; k < 8; ++k) {
      fork.extents.extent[k].startBlock.Set(first + k);
      fork.extents.extent[k].blockCount.Set(1);
    }
    ::hfsplus::tHFSPlusExtentRecord rest{};
    rest.extent[0].startBlock.Set(first + 8);
    rest.extent[0].blockCount.Set(total - 8);
    s->extents->AddExtentRecordForFileId(::hfsplus::kCatalogFileId, ::hfsplus::kDataFork, 8, rest);
    ::hfsplus::tHFSPlusExtentRecord past{};
    past.extent[0].startBlock.Set(first);
    past.extent[0].blockCount.Set(1);
    s->extents->AddExtentRecordForFileId(::hfsplus::kCatalogFileId, ::hfsplus::kDataFork, total, past);
    s->extents->Flush();
    resizer::Bitmap& view = s->allocation->SourceBitmap();
    RewriteAllocation(image, *p, view);
    WriteHeaders(image, *s, &view);
  });
  ASSERT_EQ(made, "");
  auto disk = Testing::FileDisk::Open(image);
  auto p = HfsTest::Open(disk.get());
  ASSERT_EQ(TextOf([&] { p->ReadControlStructures(0, nullptr); }), "") << "the check passes";
  try {
    auto s = Stack::OverOneVolume(*p);
    ADD_FAILURE() << "the stack took the catalog";
  } catch (const Common::Error& e) {
    const Common::WString wide = e.GetText();
    EXPECT_EQ(e.GetCode(), resizer::InvalidBlockList::kCode);
    EXPECT_EQ(std::string(wide.begin(), wide.end()),
              "Invalid block list: catalog file 4: Special file of the volume is corrupted: extents for " +
                  std::to_string(total + 1) + " blocks of a fork of " + std::to_string(total));
    EXPECT_EQ(e.GetNumber("offset"), 1024u + 272u);
  }
}

TEST(HfsExtentsOverflowFile, BadBlockRecordsGrowTheTreeAndFollowASmallerTarget) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, "bad", false, "--free 3000");
  const unsigned long long blocks = HfsTest::HeaderWord(image, 44);
  // 7-Zip's totals line: it reports a headers error for any volume whose
  // extents tree holds records (kernel-written ones too), but lists on.
  auto totals = [&] { return Testing::Capture("7zz l " + Quote(image) + " 2>&1 | grep ' files, '"); };
  const std::string listing = totals();
  ASSERT_NE(listing, "") << "7zz (7zip)";
  std::vector<std::pair<unsigned int, unsigned int>> bad;
  unsigned int nodesBefore = 0, nodesAfter = 0;
  const std::string failure = TextOf([&] {
    auto disk = Testing::FileDisk::Open(image);
    auto p = HfsTest::Open(disk.get());
    p->ReadControlStructures(0, nullptr);
    auto s = Stack::OverOneVolume(*p);
    nodesBefore = s->extents->TotalNodes();
    resizer::Bitmap& used = s->allocation->targetBitmap;
    // One six-block run, then every other free block below it.
    unsigned int b = static_cast<unsigned int>(blocks - 16);
    bad.emplace_back(b, 6);
    for (b -= 2; bad.size() < 481; --b)
      if ((used.Bits()[b / 8] >> (b % 8) & 1) == 0 && (used.Bits()[(b + 1) / 8] >> ((b + 1) % 8) & 1) == 0) {
        bad.emplace_back(b, 1);
        --b;
      }
    std::sort(bad.begin(), bad.end());
    // Eight extents a record, as a volume keeps them.
    ExtentsDescriptorArray list;
    list.SetState(VolumeState::kPast);
    for (const auto& [first, count] : bad) {
      for (unsigned int k = first; k < first + count; ++k) ASSERT_EQ(used.Bits()[k / 8] >> (k % 8) & 1, 0);
      used.SetRange(first, first + count, true);
      ::hfsplus::tHFSPlusExtentDescriptor d{};
      d.startBlock.Set(first);
      d.blockCount.Set(count);
      list.Add(&d, 1);
    }
    for (unsigned int r = 0; r * 8 < list.Count(); ++r) {
      const ::hfsplus::tHFSPlusExtentRecord record = list.ExtentRecordByIndex(r);
      s->extents->AddExtentRecordForFileId(5, ::hfsplus::kDataFork, list.CalculateStartBlockForRecord(r), record);
    }
    nodesAfter = s->extents->TotalNodes();
    // Room for the records to come back in below (a full tree would grow
    // again there, in the source, which a disjoint copy has no room in).
    s->extents->AllocateNewUnusedNodesBunch();
    s->extents->Flush();
    // The allocator's source view holds the tree's new place and not its
    // old one; the bad blocks are used, as the spared-blocks bit says.
    resizer::Bitmap& view = s->allocation->SourceBitmap();
    for (const auto& [first, count] : bad) view.SetRange(first, first + count, true);
    RewriteAllocation(image, *p, view);
    WriteHeaders(image, *s, &view);
    const int fd = ::open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (const unsigned long long h : {1024ull, blocks * 2048 - 1024}) {
      unsigned char word[4];
      ASSERT_EQ(::pread(fd, word, 4, static_cast<off_t>(h + 4)), 4);
      Common::StoreBE32(word, Common::LoadBE32(word) | ::hfsplus::kVolumeSparedBlocks);
      ASSERT_EQ(::pwrite(fd, word, 4, static_cast<off_t>(h + 4)), 4);
    }
    ::close(fd);
  });
  ASSERT_EQ(failure, "");
  EXPECT_GT(nodesAfter, nodesBefore) << "the tree grew";
  {
    auto disk = Testing::FileDisk::Open(image);
    auto p = HfsTest::Open(disk.get());
    EXPECT_EQ(TextOf([&] { p->ReadControlStructures(0, nullptr); }), "");
    auto s = Stack::OverOneVolume(*p);
    ExtentsDescriptorArray list;
    list.SetState(VolumeState::kPast);
    s->extents->ExtentsForFile(5, ::hfsplus::kDataFork, list);
    ASSERT_EQ(list.Count(), bad.size());
    for (unsigned int i = 0; i < list.Count(); ++i)
      EXPECT_EQ(std::make_pair(list.Run(i).first, list.Run(i).Length()), bad[i]) << i;
  }
  EXPECT_NE(Testing::Capture("grub-fstest " + Quote(image) + " ls /names 2>&1").find("Ωmega"), std::string::npos);
  EXPECT_EQ(totals(), listing);

  // A disjoint target whose end falls inside the six-block run.
  const unsigned long long targetBlocks = bad.back().first + 3;
  ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string((2 * blocks + 64) * 2048) + " " + Quote(image)), 0);
  const std::string copied = TextOf([&] {
    auto disk = Testing::FileDisk::Open(image);
    auto source = HfsTest::Open(disk.get(), 0, blocks * 4);
    source->ReadControlStructures(0, nullptr);
    // Sized by hand: the target's parameters refuse a target whose last
    // blocks are bad ones, so only the relocation's own rule is seen here.
    auto target = CopyOnlyTest::Place<Sized>(disk.get(), (blocks + 32) * 4, targetBlocks * 4);
    target->Size(source->GetBlockSectors(), targetBlocks);
    Stack s(*source, *target);
    ASSERT_TRUE(s.m->IsVolumesNotIntersectReally());
    s.extents->MarkBadBlocksAsUnusedOnDestinationVolume();
    ExtentsDescriptorArray list;
    list.SetState(VolumeState::kFuture);
    s.extents->ExtentsForFile(5, ::hfsplus::kDataFork, list);
    const unsigned int headers = s.m->VolumeHeaderBlockCount();
    std::vector<std::pair<unsigned int, unsigned int>> expected;
    for (const auto& [first, count] : bad) {
      const unsigned long long last = std::min<unsigned long long>(first + count - 1, targetBlocks - headers - 1);
      if (first >= headers && first <= last) expected.emplace_back(first, static_cast<unsigned int>(last - first + 1));
    }
    ASSERT_EQ(expected.back(), std::make_pair(bad.back().first, 3u - headers)) << "the straddling run is cut";
    ASSERT_EQ(list.Count(), expected.size());
    unsigned int forkBlock = 0;
    for (unsigned int i = 0; i < list.Count(); ++i) {
      EXPECT_EQ(std::make_pair(list.Run(i).first, list.Run(i).Length()), expected[i]) << i;
      for (unsigned int k = expected[i].first; k < expected[i].first + expected[i].second; ++k)
        EXPECT_EQ(s.allocation->targetBitmap.Bits()[k / 8] >> (k % 8) & 1, 1) << k;
      forkBlock += expected[i].second;
    }
    EXPECT_EQ(list.TotalBlocks(), forkBlock);
  });
  EXPECT_EQ(copied, "");
}

// A leaf chain that comes back to a node it passed is damage, not an
// endless walk: each of the walks stops with "BTree node descriptor is
// corrupted", naming the catalog node whose link it is and its byte.
TEST(HfsCatalogFile, ALoopInTheLeafChainStopsTheWalks) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, "loop", false);
  unsigned int last = 0;
  unsigned int nodeSize = 0;
  {
    // The last leaf links forward to the first.
    auto disk = Testing::FileDisk::Open(image);
    auto p = HfsTest::Open(disk.get());
    p->ReadControlStructures(0, nullptr);
    auto s = Stack::OverOneVolume(*p);
    const unsigned int first = s->catalog->HeaderRecord().firstLeafNode.Get();
    last = s->catalog->HeaderRecord().lastLeafNode.Get();
    nodeSize = s->catalog->NodeSizeBytes();
    ASSERT_NE(first, last);
    EditorNodeBlock& b = s->catalog->Node(last);
    b.NodeDescriptor()->fLink.Set(first);
    b.SetAsModified(true);
    s->catalog->Flush();
  }
  // The catalog of a fresh volume lies in one extent.
  const unsigned long long lastByte = HfsTest::ForkStart(image, 272) + static_cast<unsigned long long>(last) * nodeSize;
  const std::string text = "Node corrupted: catalog node " + std::to_string(last) + ": BTree node descriptor is corrupted";
  auto disk = Testing::FileDisk::Open(image);
  auto p = HfsTest::Open(disk.get());
  p->ReadControlStructures(1, nullptr);
  auto s = Stack::OverOneVolume(*p);
  auto outcome = [](const std::function<void()>& f) -> std::pair<std::string, unsigned long long> {
    try {
      f();
    } catch (const Common::Error& e) {
      const Common::WString w = e.GetText();
      return {std::string(w.begin(), w.end()), e.GetNumber("offset")};
    }
    return {"", 0};
  };
  EXPECT_EQ(outcome([&] { s->catalog->PrepareUserDataForMovingAndCorrectBTree(); }),
            std::make_pair(text, lastByte));
  unsigned int visits = 0;
  EXPECT_EQ(outcome([&] { s->catalog->ForEachLeafNode("", [&](unsigned int) { ++visits; }); }),
            std::make_pair(text, lastByte));
  EXPECT_LE(visits, s->catalog->TotalNodes());

}

// Damage the editor meets in a catalog it loads names the node, the record
// where there is one, and the node's byte. Each is made after the processor
// read the volume, whose own reader would refuse most of it first.
TEST(HfsCatalogFile, DamageTheEditorMeetsNamesItsNodeAndByte) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string clean = MakeVolume(dir, "names", false);
  const unsigned long long catalog = HfsTest::ForkStart(clean, 272);
  const auto header = Testing::ReadFile(clean, catalog, 512);
  const unsigned int nodeSize = Common::LoadBE16(header.data() + 14 + 18);
  const unsigned int root = Common::LoadBE32(header.data() + 14 + 2);
  const unsigned int firstLeaf = Common::LoadBE32(header.data() + 14 + 10);
  const unsigned int lastLeaf = Common::LoadBE32(header.data() + 14 + 14);
  ASSERT_GE(Common::LoadBE16(header.data() + 14), 2u) << "the fixture's catalog has index nodes";
  auto at = [&](unsigned int node) { return catalog + static_cast<unsigned long long>(node) * nodeSize; };
  // Where record 0 of the root keeps its child's number.
  const auto rootNode = Testing::ReadFile(clean, at(root), nodeSize);
  const unsigned int record0 = Common::LoadBE16(rootNode.data() + nodeSize - 2);
  const unsigned int keyPart = (Common::LoadBE16(rootNode.data() + record0) + 2u + 1u) & ~1u;
  struct Row {
    const char* what;
    unsigned long long byte;
    std::vector<unsigned char> bytes;
    std::string text;
    unsigned long long offset;
  };
  const std::string head = "Node corrupted: catalog node ";
  const Row rows[] = {
      {"offsets that descend in the last leaf", at(lastLeaf) + nodeSize - 4, {0, 12},
       head + std::to_string(lastLeaf) + ": BTree node content is corrupted: the record offsets", at(lastLeaf)},
      {"the root's first child past the tree", at(root) + record0 + keyPart, {0xFF, 0xFF, 0xFF, 0x00},
       head + std::to_string(root) + ": BTree node content is corrupted: record 0", at(root)},
      // Node 0 is the header node: a child numbered 0 is no node of a level.
      {"the root's first child 0", at(root) + record0 + keyPart, {0, 0, 0, 0},
       head + std::to_string(root) + ": BTree node content is corrupted: record 0", at(root)},
      {"the first leaf of index kind", at(firstLeaf) + 8, {0},
       head + std::to_string(firstLeaf) + ": BTree node descriptor is corrupted", at(firstLeaf)},
      {"a root past the tree", catalog + 14 + 2, {0x7F, 0xFF, 0xFF, 0xFF},
       head + "0: BTree header is corrupted", catalog},
      {"a node count past the fork", catalog + 14 + 22, {0x7F, 0xFF, 0xFF, 0xFF},
       head + "0: BTree header is corrupted", catalog},
  };
  for (const Row& r : rows) {
    const std::string image = dir.Path() + "/damaged.img";
    std::filesystem::copy_file(clean, image, std::filesystem::copy_options::overwrite_existing);
    auto disk = Testing::FileDisk::Open(image);
    auto p = HfsTest::Open(disk.get());
    p->ReadControlStructures(0, nullptr);
    Testing::WriteFile(image, static_cast<std::size_t>(r.byte), r.bytes);
    std::string text;
    unsigned long long offset = 0;
    try {
      auto t = Stack::OverOneVolume(*p);
      // The first key of the catalog: parent 1, no name.
      const unsigned char key[8] = {0, 6, 0, 0, 0, 1, 0, 0};
      (void)t->catalog->FindPositionByKey(key, sizeof key, 1);
      t->catalog->Node(lastLeaf);
    } catch (const Common::Error& e) {
      const Common::WString w = e.GetText();
      text.assign(w.begin(), w.end());
      offset = e.GetNumber("offset");
      EXPECT_EQ(e.GetCode(), resizer::CorruptNode::kCode) << r.what;
    }
    EXPECT_EQ(text, r.text) << r.what;
    EXPECT_EQ(offset, r.offset) << r.what;
  }
}

// Without journal files the journal's operations change nothing.
TEST(HfsJournalFiles, AVolumeWithoutJournalFilesIsLeftAlone) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, "plain", false);
  const std::string before = Sha(image);
  auto disk = Testing::FileDisk::Open(image);
  auto p = HfsTest::Open(disk.get());
  p->ReadControlStructures(0, nullptr);
  ASSERT_EQ(p->journalInfoFileId, 0u);
  auto s = Stack::OverOneVolume(*p);
  EXPECT_EQ(s->m->Context().journalInfoBlockFileId, 0u);
  EXPECT_EQ(s->m->Context().journalFileId, 0u);
  s->journal->journalBufferFile.CorrectSize();
  EXPECT_EQ(s->journalFork.totalBlocks.Get(), 0u);
  EXPECT_EQ(TextOf([&] { s->journal->Flush(); }), "");
  EXPECT_EQ(Sha(image), before);
}

// The driver's counts of a journaled volume: user blocks, special files
// (the journal's two among them) and headers are partclone's used blocks,
// and the free count is file's.
TEST(HfsAllocationFile, CountsOfAJournaledVolumeAgreeWithPartcloneAndFile) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, "count", true);
  auto disk = Testing::FileDisk::Open(image);
  auto p = HfsTest::Open(disk.get());
  p->ReadControlStructures(0, nullptr);
  auto s = Stack::OverOneVolume(*p);
  const Counts c = CountSource(*s);
  EXPECT_GE(c.special, 4097u) << "the journal and its info block are special";
  const resizer::Bitmap used = HfsTest::PartcloneUsed(image, p->GetBlockCount(), p->BlockSize());
  EXPECT_EQ(c.user + c.special + c.headers, resizer::SimpleCount(used, 0, used.Count()));
  const std::string file = Testing::Capture("file -s " + Quote(image));
  EXPECT_NE(file.find("free blocks: " + std::to_string(c.free)), std::string::npos) << "file (file): " << file;
}

// Two resizes at once, on two threads, over two journaled volumes whose
// journal files have other IDs: each walk knows its own journal files (one
// extent each, of its target's journal size) and the other's IDs are plain
// files to it.
TEST(HfsCatalogWalk, TwoResizesAtOnceEachKnowTheirOwnJournalFiles) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string images[2] = {
      MakeVolume(dir, "first", true, "--free 6000"),
      MakeVolume(dir, "second", true, "--free 6000", 2048,
                 "mkdir -p .aaa && for i in $(seq 1 30); do echo $i > .aaa/$i; done")};
  struct Seen {
    unsigned int info = 0, buffer = 0, journalBlocks = 0;
    std::vector<Fork> forks;
    std::vector<SpecialFileType> types;
    std::string failure;
  } seen[2];
  auto resize = [&](int k) {
    seen[k].failure = TextOf([&] {
      auto disk = Testing::FileDisk::Open(images[k]);
      auto source = HfsTest::Open(disk.get());
      source->ReadControlStructures(0, nullptr);
      const unsigned long long blocks = source->GetBlockCount() - 1024;
      auto target = CopyOnlyTest::Place<resizer::HFSPlusProcessor>(disk.get(), 0, blocks * source->BlockSize() / 512);
      target->CalculateParameters(FormatParameters(), source.get());
      Stack s(*source, *target);
      seen[k].info = s.m->Context().journalInfoBlockFileId;
      seen[k].buffer = s.m->Context().journalFileId;
      s.PlaceWorkingCopies();
      s.journal->journalBufferFile.CorrectSize();
      seen[k].journalBlocks = s.m->JournalBufferBlockCountForFutureVolume();
      s.Walk();
      seen[k].forks = ForksOf(s);
      for (unsigned int id = 0; id < 64; ++id) seen[k].types.push_back(RelocatedSpecialFile::SpecialFileTypeById(id, s.m->Context()));
    });
  };
  std::thread first(resize, 0), second(resize, 1);
  first.join();
  second.join();
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(images[k]);
    ASSERT_EQ(seen[k].failure, "");
    ASSERT_NE(seen[k].info, 0u);
    ASSERT_LT(std::max(seen[k].info, seen[k].buffer), 64u);
    EXPECT_EQ(seen[k].types[seen[k].info], SpecialFileType::JournalInfoBlock);
    EXPECT_EQ(seen[k].types[seen[k].buffer], SpecialFileType::JournalBuffer);
    const Seen& other = seen[1 - k];
    if (other.info != seen[k].info && other.info != seen[k].buffer) {
      EXPECT_EQ(seen[k].types[other.info], SpecialFileType::NotSpecial);
    }
    unsigned int journalForks = 0;
    for (const Fork& f : seen[k].forks) {
      if (f.fileId != seen[k].info && f.fileId != seen[k].buffer) continue;
      ++journalForks;
      ASSERT_EQ(f.extents.size(), 1u) << f.fileId;
      EXPECT_EQ(f.totalBlocks, f.fileId == seen[k].info ? 1u : seen[k].journalBlocks) << f.fileId;
    }
    EXPECT_EQ(journalForks, 2u);
  }
  EXPECT_NE(seen[0].info, seen[1].info) << "the two volumes' journal files have other IDs";
}

}  // namespace

namespace metadata_files_test {

// The blocks some fork names (the special files', every file's with its
// overflow extents), the header blocks and the trailing alternate header.
resizer::Bitmap OwnedBlocks(const std::string& image) {
  auto disk = Testing::FileDisk::Open(image);
  auto p = HfsTest::Open(disk.get());
  p->ReadControlStructures(0, nullptr);
  resizer::Bitmap owned;
  owned.Init(p->GetBlockCount(), 0);
  const unsigned long long blocks = p->GetBlockCount();
  owned.SetRange(0, p->BytesToBlocks(1536), true);
  owned.SetRange(blocks - std::min<unsigned long long>(p->BytesToBlocks(1024), blocks), blocks, true);
  auto s = Stack::OverOneVolume(*p);
  for (const ::hfsplus::tHFSPlusForkData* f : {&p->allocationFork, &p->extentsFork, &p->catalogFork,
                                              &p->attributesFork, &p->startupFork})
    for (const auto& e : f->extents.extent) owned.SetRange(e.startBlock.Get(), e.startBlock.Get() + e.blockCount.Get(), true);
  for (const Fork& f : ForksOf(*s))
    for (const auto& [start, count] : f.extents) owned.SetRange(start, start + count, true);
  return owned;
}

// A label change whose longer root records split a catalog leaf with no
// node to spare: the tree grows and moves to a larger place. Every block
// the allocation file marks is one some fork names and every block a fork
// names is marked; before, the tree's old place stayed marked in use.
TEST(HfsCatalogFile, ALabelThatGrowsTheCatalogLeavesNoBlockMarkedThatNoForkNames) {
  resizer::NewHandler scope;
  EnableHFSPLUS();
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, "grow-label", false, "--free 3000", 2048,
                                       "for i in $(seq 1 300); do echo $i > root-file-with-a-long-long-name-$i; done");
  unsigned int catalogBlocks = 0, freeNodes = 0;
  {
    auto disk = Testing::FileDisk::Open(image);
    auto p = HfsTest::Open(disk.get());
    p->ReadControlStructures(0, nullptr);
    catalogBlocks = p->catalogFork.totalBlocks.Get();
    freeNodes = p->catalogMeta.freeNodes;
  }
  ASSERT_EQ(HfsTest::FirstDifference(HfsFormat::AllocationBits(image), OwnedBlocks(image)), ~0ull) << "the fixture";
  {
    auto disk = Testing::FileDisk::Open(image);
    PartitionParameters self;
    self.Disk = disk.get();
    self.SectorSize = 512;
    self.FirstSector = 0;
    self.Size = disk->GetMaxAbsSector() + 1;
    self.FSType = static_cast<fs_type>(7);
    FormatParameters fp;
    fp.SetVolumeLabel = true;
    for (unsigned int i = 0; i < 255; ++i) fp.VolumeLabel[i] = u'Ж';
    bool changed = false;
    const Common::Error e = resizer::entry::SetLabel(self, fp, changed);
    ASSERT_FALSE(e.Failed()) << TextOf([&] { throw e; });
  }
  auto disk = Testing::FileDisk::Open(image);
  auto p = HfsTest::Open(disk.get());
  ASSERT_EQ(TextOf([&] { p->ReadControlStructures(0, nullptr); }), "") << "strict read";
  EXPECT_GT(p->catalogFork.totalBlocks.Get(), catalogBlocks) << "free nodes before: " << freeNodes;
  EXPECT_EQ(HfsTest::FirstDifference(HfsFormat::AllocationBits(image), OwnedBlocks(image)), ~0ull);
  const resizer::Bitmap used = HfsFormat::AllocationBits(image);
  EXPECT_EQ(HfsTest::HeaderWord(image, 48), p->GetBlockCount() - resizer::SimpleCount(used, 0, p->GetBlockCount()))
      << "the header's free count";
}

}  // namespace
