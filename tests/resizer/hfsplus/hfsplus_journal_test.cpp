#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "resizer/bitmap_views.h"
#include "resizer/errors.h"
#include "resizer/hfsplus/hfsplus_journal.h"
#include "testing/gpt_volume_disk.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"

namespace hfsplus_journal_test {

using namespace HfsTest;

constexpr unsigned int kInternal = resizer::kInternalError;
constexpr unsigned long long kJournalSize = 8ull << 20;
constexpr unsigned int kBlock = 2048;

std::string Digest(const std::string& path) {
  return Testing::Capture("b2sum " + Quote(path) + " | cut -d' ' -f1");
}

std::string Grub(const std::string& image, const std::string& command) {
  int status = 0;
  const std::string out = Testing::Capture("grub-fstest " + Quote(image) + " " + command + " 2>&1", &status);
  EXPECT_NE(status, 127) << "grub-fstest (package grub-common) is missing";
  EXPECT_EQ(status, 0) << command << ": " << out;
  return out;
}

std::set<std::string> GrubRoot(const std::string& image) {
  std::istringstream words(Grub(image, "ls /"));
  std::set<std::string> names;
  for (std::string w; words >> w;) names.insert(w);
  return names;
}

// The names of the root folder's records, as a read of the volume sees them.
std::set<std::string> RootNames(resizer::HFSPlusProcessor& p) {
  std::set<std::string> names;
  for (const auto& key : LeafKeys(p, p.catalogMeta)) {
    if (key.size() < 8 || Common::LoadBE32(key.data() + 2) != 2) continue;
    std::string name;
    const unsigned int units = Common::LoadBE16(key.data() + 6);
    for (unsigned int i = 0; i < units && 8 + 2 * i + 1 < key.size(); ++i)
      name += static_cast<char>(Common::LoadBE16(key.data() + 8 + 2 * i));
    if (!name.empty()) names.insert(name);
  }
  return names;
}

std::pair<unsigned int, std::string> ErrorOf(const std::function<void()>& f, unsigned long long* offset = nullptr) {
  try {
    f();
  } catch (const Common::Error& e) {
    if (offset != nullptr) *offset = e.GetNumber("offset");
    const Common::WString text = e.GetText();
    return {e.GetCode(), std::string(text.begin(), text.end())};
  }
  return {0, ""};
}

// Where journal.py put the journal: its byte offset, size, start and end.
struct JournalPlace {
  unsigned long long offset = 0, size = 0, start = 0, end = 0;
};

class HfsJournal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new Testing::TempDir;
    const std::string src = s_dir->Join("src");
    const std::string script = "set -e; mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                               " && head -c 8388608 /dev/zero > .journal && head -c 2048 /dev/zero >"
                               " .journal_info_block && for i in $(seq 1 60); do echo $i > file-$i.txt; done"
                               " && : > empty.txt && echo top > top.txt && mkdir sub && echo deep > sub/deep.txt";
    ASSERT_EQ(Testing::RunShell(script), 0);
    s_home = Normalise(*s_dir, MakeIso(*s_dir, src, kBlock, "j"), "home.img");
    s_newData = s_dir->Join("new.bin");
    ASSERT_EQ(Testing::RunShell("seq 1 1200 > " + Quote(s_newData)), 0);
    // Four transactions: a rename; a file given blocks that only the
    // committed allocation file marks (with the header block, sectors 0
    // to 3); a rename whose list wraps the ring, with block checksums and a
    // cancelled entry; and a rename whose block checksum is wrong.
    s_wrapped = Build("wrapped.img",
                      "--txn rename:top.txt:toq.txt --txn grow:empty.txt:" + Quote(s_newData) +
                          " --txn rename:file-33.txt:file-33.tyt+sums+cancel --txn rename:file-46.txt:file-46.tzt+bad"
                          " --wrap",
                      s_wrappedPlace);
    s_plain = Build("plain.img", "--txn rename:top.txt:toq.txt --txn grow:empty.txt:" + Quote(s_newData), s_plainPlace);
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  static std::string Build(const std::string& name, const std::string& args, JournalPlace& place) {
    const std::string out = s_dir->Join(name);
    const std::string line = "cp " + Quote(s_home) + " " + Quote(out) + " && python3 " +
                             Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/journal.py")) + " " + Quote(out) +
                             " " + args + " 2>&1";
    int status = 0;
    std::istringstream text(Testing::Capture(line, &status));
    EXPECT_EQ(status, 0) << line << "\n" << text.str();
    text >> place.offset >> place.size >> place.start >> place.end;
    return out;
  }

  static std::string Copy(const std::string& from, const std::string& name) {
    const std::string to = s_dir->Join(name);
    EXPECT_EQ(Testing::RunShell("cp " + Quote(from) + " " + Quote(to)), 0);
    return to;
  }

  static Testing::TempDir* s_dir;
  static std::string s_home, s_newData, s_wrapped, s_plain;
  static JournalPlace s_wrappedPlace, s_plainPlace;
};
Testing::TempDir* HfsJournal::s_dir = nullptr;
std::string HfsJournal::s_home, HfsJournal::s_newData, HfsJournal::s_wrapped, HfsJournal::s_plain;
JournalPlace HfsJournal::s_wrappedPlace, HfsJournal::s_plainPlace;

struct FullRead {
  std::set<std::string> names;
  unsigned long long fileBytes = 0;
  unsigned long long freeBlocks = 0;
  resizer::Bitmap used;
};

FullRead ReadFully(const std::string& image) {
  FullRead r;
  auto disk = Testing::FileDisk::Open(image);
  auto p = Open(disk.get());
  p->ReadControlStructures(0, nullptr);
  r.fileBytes = p->FileBytes();
  r.freeBlocks = p->FreeBlocks();
  p->GetBitmap(r.used);
  auto names = Open(disk.get());
  names->ReadControlStructures(1, nullptr);
  r.names = RootNames(*names);
  return r;
}

TEST_F(HfsJournal, VirtualReplayShowsTheCommittedTransactionsAndWritesNothing) {
  ASSERT_GT(s_wrappedPlace.start, s_wrappedPlace.end) << "the transactions do not wrap the ring";
  const std::string before = Digest(s_wrapped);
  const FullRead home = ReadFully(s_home);
  const FullRead seen = ReadFully(s_wrapped);
  EXPECT_EQ(Digest(s_wrapped), before);

  // The rename, the wrapped rename and the grown file; not the bad list.
  for (const char* name : {"toq.txt", "file-33.tyt", "file-46.txt", "empty.txt"}) EXPECT_EQ(seen.names.count(name), 1u) << name;
  for (const char* name : {"top.txt", "file-33.txt", "file-46.tzt"}) EXPECT_EQ(seen.names.count(name), 0u) << name;
  const unsigned long long grown = std::stoull(Testing::Capture("stat -c %s " + Quote(s_newData)));
  EXPECT_EQ(seen.fileBytes, home.fileBytes + grown);
  const unsigned long long blocks = (grown + kBlock - 1) / kBlock;
  EXPECT_EQ(seen.freeBlocks + blocks, home.freeBlocks);
  EXPECT_EQ(resizer::SimpleCount(seen.used, 0, seen.used.Count()),
            resizer::SimpleCount(home.used, 0, home.used.Count()) + blocks);

  // GRUB does not replay the journal: it sees the home state.
  const std::set<std::string> grub = GrubRoot(s_wrapped);
  EXPECT_EQ(grub.count("top.txt"), 1u);
  EXPECT_EQ(grub.count("toq.txt"), 0u);
  EXPECT_EQ(Grub(s_wrapped, "cat /empty.txt"), "");
  EXPECT_EQ(Digest(s_wrapped), before);
}

TEST_F(HfsJournal, TheHeaderBlockAtSectorZeroIsReplayed) {
  auto disk = Testing::FileDisk::Open(s_plain);
  auto p = Open(disk.get());
  const unsigned int homeFree = HeaderWord(s_plain, 48);
  p->RecoverJournal();
  // The grown file's transaction rewrote allocation block 0, sectors 0..3.
  const auto seq = p->Log().ReplayMap().Find(resizer::hfsplus::SectorRange(0, 0));
  ASSERT_FALSE(seq.IsEmpty());
  EXPECT_EQ(seq.Current().target.first, 0u);
  EXPECT_EQ(seq.Current().target.last, kBlock / 512 - 1);
  // The header the processor holds is the journal's.
  unsigned char sector[512];
  resizer::AlignedBuffer buffer;
  buffer.Allocate(512, 512);
  p->Log().ReadByMeansOfRealReplay(resizer::hfsplus::SectorRange(2, 2), buffer.Data());
  std::memcpy(sector, buffer.Data(), sizeof sector);
  EXPECT_LT(Common::LoadBE32(sector + 48), homeFree);
}

TEST_F(HfsJournal, RealReplayWritesTheCommittedBlocksAndEmptiesTheJournal) {
  const std::string work = Copy(s_wrapped, "real.img");
  const unsigned int homeFree = HeaderWord(work, 48);
  {
    auto disk = Testing::FileDisk::Open(work);
    auto p = Open(disk.get());
    p->FixAfterRestore(FormatParameters{});
  }
  const auto header = Testing::ReadFile(work, s_wrappedPlace.offset, 44);
  EXPECT_EQ(Common::LoadLE64(header.data() + 8), Common::LoadLE64(header.data() + 16)) << "start is not end";
  EXPECT_EQ(Common::LoadLE64(header.data() + 16), s_wrappedPlace.end);
  // The header block went home at sector 0.
  EXPECT_LT(HeaderWord(work, 48), homeFree);

  const std::set<std::string> grub = GrubRoot(work);
  for (const char* name : {"toq.txt", "file-33.tyt", "file-46.txt"}) EXPECT_EQ(grub.count(name), 1u) << name;
  for (const char* name : {"top.txt", "file-33.txt", "file-46.tzt"}) EXPECT_EQ(grub.count(name), 0u) << name;
  EXPECT_EQ(Grub(work, "cat /empty.txt"), Testing::Capture("cat " + Quote(s_newData)));

  // Our strict read of the replayed volume, against partclone.
  const FullRead after = ReadFully(work);
  const resizer::Bitmap partclone = PartcloneUsed(work, after.used.Count(), kBlock);
  EXPECT_EQ(FirstDifference(after.used, partclone), ~0ull);

  // An empty journal is not written again.
  const std::string replayed = Digest(work);
  {
    auto disk = Testing::FileDisk::Open(work);
    auto p = Open(disk.get());
    EXPECT_FALSE(p->Log().RealReplay());
  }
  EXPECT_EQ(Digest(work), replayed);
}

TEST_F(HfsJournal, InitializeWritesAnEmptyJournalOrAsksTheNextMountTo) {
  for (const bool valid : {true, false}) {
    SCOPED_TRACE(valid ? "valid old header" : "old header with a wrong checksum");
    const std::string work = Copy(s_plain, valid ? "init.img" : "init-bad.img");
    const unsigned long long info = static_cast<unsigned long long>(HeaderWord(work, 12)) * kBlock;
    if (!valid) {
      const auto b = Testing::ReadFile(work, s_plainPlace.offset + 36, 1);
      Testing::WriteFile(work, s_plainPlace.offset + 36, {static_cast<unsigned char>(b[0] ^ 1)});
    }
    const auto oldHeader = Testing::ReadFile(work, s_plainPlace.offset, 512);
    {
      auto disk = Testing::FileDisk::Open(work);
      auto p = Open(disk.get());
      // The walk finds the journal files; a damaged header stops the read.
      if (valid) {
        p->ReadControlStructures(0, nullptr);
      } else {
        EXPECT_EQ(ErrorOf([&] { p->ReadControlStructures(0, nullptr); }).second,
                  "Invalid block list: journal header: Journal header is corrupted");
        p->journalInfoFork.extents.extent[0].startBlock.Set(HeaderWord(work, 12));
        p->journalBufferFork.extents.extent[0].startBlock.Set(
            static_cast<unsigned int>(s_plainPlace.offset / kBlock));
        p->journalBufferFork.logicalSize.Set(kJournalSize);
      }
      p->Log().Initialize(p->journalInfoFork, p->journalBufferFork);
      EXPECT_EQ(p->GetSectorsWritten(), 0u);
    }
    const auto block = Testing::ReadFile(work, info, kBlock);
    EXPECT_EQ(Common::LoadBE32(block.data()), valid ? 1u : 5u);
    EXPECT_EQ(Common::LoadBE64(block.data() + 36), s_plainPlace.offset);
    EXPECT_EQ(Common::LoadBE64(block.data() + 44), kJournalSize);
    EXPECT_TRUE(std::all_of(block.begin() + 4, block.begin() + 36, [](unsigned char c) { return c == 0; }));
    EXPECT_TRUE(std::all_of(block.begin() + 180, block.end(), [](unsigned char c) { return c == 0xDB; }));
    const auto header = Testing::ReadFile(work, s_plainPlace.offset, 512);
    if (valid) {
      EXPECT_EQ(Common::LoadLE64(header.data() + 8), 512u);
      EXPECT_EQ(Common::LoadLE64(header.data() + 16), 512u);
      EXPECT_EQ(Common::LoadLE64(header.data() + 24), kJournalSize);
      std::vector<unsigned char> probe(header.begin(), header.begin() + 44);
      const unsigned int sum = Common::LoadLE32(probe.data() + 36);
      std::fill(probe.begin() + 36, probe.begin() + 40, 0);
      EXPECT_EQ(hfsplus::JournalChecksum(probe), sum);
    } else {
      EXPECT_EQ(header, oldHeader);
    }
    // The volume reads fully again (the dropped transactions with it).
    const FullRead after = ReadFully(work);
    EXPECT_EQ(after.names.count("top.txt"), 1u);
    EXPECT_EQ(GrubRoot(work).count("top.txt"), 1u);
  }
}

class LEPatcher : public Patcher {
 public:
  using Patcher::Patcher;
  using Patcher::Path;
  void LE32(unsigned long long at, unsigned int v) {
    unsigned char b[4];
    Common::StoreLE32(b, v);
    Bytes(at, std::vector<unsigned char>(b, b + 4));
  }
  unsigned int ReadLE32(unsigned long long at) const {
    return Common::LoadLE32(Testing::ReadFile(Path(), static_cast<std::size_t>(at), 4).data());
  }
};

// Patches of the journal's own records that keep their checksums right, so
// that the check behind them is the one reached.
class JournalPatcher {
 public:
  JournalPatcher(LEPatcher& p, const JournalPlace& place) : m_p(p), m_place(place) {}
  unsigned long long Header() const { return m_place.offset; }
  unsigned long long FirstList() const { return m_place.offset + m_place.start; }
  void HeaderLE32(unsigned int at, unsigned int v) {
    m_p.LE32(Header() + at, v);
    Resum(Header(), 44, 36);
  }
  void HeaderLE64(unsigned int at, unsigned long long v) {
    m_p.LE64(Header() + at, v);
    Resum(Header(), 44, 36);
  }
  void ListLE16(unsigned int at, unsigned int v) {
    m_p.LE16(FirstList() + at, v);
    Resum(FirstList(), 32, 8);
  }
  void ListLE32(unsigned int at, unsigned int v) {
    m_p.LE32(FirstList() + at, v);
    Resum(FirstList(), 32, 8);
  }
  // The last list (of the plain journal's two), whose blocks come after
  // those of a sound first list.
  unsigned long long SecondList() const { return FirstList() + m_p.ReadLE32(FirstList() + 4); }
  void LastEntryLE64(unsigned long long list, unsigned long long v) {
    const unsigned int count = Common::LoadLE16(Testing::ReadFile(m_p.Path(), list + 2, 2).data());
    m_p.LE64(list + 16 * count, v);
  }

 private:
  void Resum(unsigned long long at, unsigned int bytes, unsigned int field) {
    std::vector<unsigned char> data = Testing::ReadFile(m_p.Path(), at, bytes);
    std::fill(data.begin() + field, data.begin() + field + 4, 0);
    m_p.LE32(at + field, hfsplus::JournalChecksum(data));
  }
  LEPatcher& m_p;
  const JournalPlace& m_place;
};

TEST_F(HfsJournal, DamageIsRefusedWithItsTextAndNothingIsWritten) {
  const std::string work = Copy(s_plain, "damage.img");
  const unsigned long long info = static_cast<unsigned long long>(HeaderWord(work, 12)) * kBlock;
  const unsigned long long volumeSectors = static_cast<unsigned long long>(HeaderWord(work, 44)) * kBlock / 512;
  // Damage names the journal info block or the journal and the byte where
  // it lies; a journal elsewhere is no damage but a volume not handled.
  const std::string infoName = "Invalid block list: journal info block " + std::to_string(info / kBlock) + ": ";
  const std::string otherText = "Internal error: Journal on other device is not supported";
  const std::string infoText = infoName + "Journal info block is corrupted: flags 0x0";
  // A new journal asked for, but not one kept in the file system: the flags
  // contradict each other, and the driver has always refused them.
  const std::string initText = infoName + "Journal info block is corrupted: flags 0x4";
  const std::string outsideText = infoName + "Journal header is out of the volume: offset ";
  const std::string sizeText = infoName + "Journal size has invalid value: ";
  const std::string headerText = "Invalid block list: journal header: Journal header is corrupted";
  const std::string bufferText = "Invalid block list: journal: Journal buffer is corrupted: ";
  const char* other = otherText.c_str();
  const char* infoBad = infoText.c_str();
  const char* init = initText.c_str();
  const char* outside = outsideText.c_str();
  const char* size = sizeText.c_str();
  const char* header = headerText.c_str();
  const char* buffer = bufferText.c_str();
  struct Row {
    const char* what;
    std::function<void(LEPatcher&, JournalPatcher&)> patch;
    const char* text;  // the whole text, or how it begins where it goes on with the numbers
  };
  const Row rows[] = {
      {"journal on another device", [&](LEPatcher& p, JournalPatcher&) { p.BE32(info, 3); }, other},
      {"info block flags 0", [&](LEPatcher& p, JournalPatcher&) { p.BE32(info, 0); }, infoBad},
      {"a new journal outside the file system", [&](LEPatcher& p, JournalPatcher&) { p.BE32(info, 4); }, init},
      {"header offset 0", [&](LEPatcher& p, JournalPatcher&) { p.BE64(info + 36, 0); }, outside},
      {"header outside the volume",
       [&](LEPatcher& p, JournalPatcher&) { p.BE64(info + 36, volumeSectors * 512); }, outside},
      {"header inside a sector", [&](LEPatcher& p, JournalPatcher&) { p.BE64(info + 36, s_plainPlace.offset + 8); },
       outside},
      {"size 8 MiB - 1", [&](LEPatcher& p, JournalPatcher&) { p.BE64(info + 44, kJournalSize - 1); }, size},
      {"size 512 MiB + 1", [&](LEPatcher& p, JournalPatcher&) { p.BE64(info + 44, (512ull << 20) + 1); }, size},
      {"blockListHeaderSize 4095", [&](LEPatcher&, JournalPatcher& j) { j.HeaderLE32(32, 4095); }, header},
      {"blockListHeaderSize 16385", [&](LEPatcher&, JournalPatcher& j) { j.HeaderLE32(32, 16385); }, header},
      {"a wrong header checksum",
       [&](LEPatcher& p, JournalPatcher& j) { p.LE32(j.Header() + 36, p.ReadLE32(j.Header() + 36) ^ 1); },
       header},
      {"a header written big-endian", [&](LEPatcher& p, JournalPatcher& j) { p.BE32(j.Header(), 0x4A4E4C78); }, header},
      {"start at the journal's size", [&](LEPatcher&, JournalPatcher& j) { j.HeaderLE64(8, kJournalSize); }, header},
      {"an end inside a sector", [&](LEPatcher&, JournalPatcher& j) { j.HeaderLE64(16, s_plainPlace.end + 8); },
       header},
      {"a block table larger than its header", [&](LEPatcher&, JournalPatcher& j) { j.ListLE16(2, 256); }, buffer},
      {"a list claiming 512 bytes more than its blocks",
       [&](LEPatcher& p, JournalPatcher& j) {
         j.ListLE32(4, p.ReadLE32(j.FirstList() + 4) + 512);
       },
       buffer},
      {"the last list stepping over the end",
       [&](LEPatcher&, JournalPatcher& j) { j.HeaderLE64(16, s_plainPlace.end - 512); }, buffer},
      // The first list is sound: it is not written either.
      {"a home sector outside the volume",
       [&](LEPatcher&, JournalPatcher& j) { j.LastEntryLE64(j.SecondList(), volumeSectors - 1); }, buffer},
      {"a list checksum that is wrong",
       [&](LEPatcher& p, JournalPatcher& j) { p.LE32(j.FirstList() + 12, 7); }, buffer},
  };
  const std::string clean = Digest(work);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    LEPatcher patch(work);
    JournalPatcher journal(patch, s_plainPlace);
    r.patch(patch, journal);
    const std::string damaged = Digest(work);
    auto disk = Testing::FileDisk::Open(work);
    const std::string expected = r.text;
    const bool whole = expected == otherText || expected == infoText || expected == headerText;
    // The info block's own byte, the header's, or the journal's.
    const unsigned long long at = r.text == other         ? 0
                                  : r.text == header      ? s_plainPlace.offset
                                  : r.text == buffer      ? s_plainPlace.offset
                                                          : info;
    for (const bool fix : {true, false}) {
      SCOPED_TRACE(fix ? "fix after a restore" : "read");
      auto p = Open(disk.get());
      unsigned long long offset = 0;
      const auto [code, text] = ErrorOf(
          [&] {
            if (fix)
              p->FixAfterRestore(FormatParameters{});
            else
              p->ReadControlStructures(1, nullptr);
          },
          &offset);
      EXPECT_EQ(code, r.text == other ? kInternal : resizer::InvalidBlockList::kCode) << text;
      if (whole) {
        EXPECT_EQ(text, expected);
      } else {
        EXPECT_EQ(text.substr(0, expected.size()), expected);
      }
      if (r.text != other) {
        EXPECT_EQ(offset, at);
      }
      EXPECT_EQ(p->GetSectorsWritten(), 0u);
    }
    EXPECT_EQ(Digest(work), damaged);
  }
  EXPECT_EQ(Digest(work), clean);
}

// The GPT VM disk with the journaled partition through the stand-in host
// tool: stored by its used blocks (not sector by sector), read back, and
// restored onto a disk of its size and a larger one; the fix after the
// restore replays the journal, so the partition shows the committed state.
TEST_F(HfsJournal, KestromHostStoresAJournaledPartitionByItsUsedBlocks) {
  const unsigned long long first = 2048;
  const unsigned long long sectors = std::filesystem::file_size(s_wrapped) / 512;
  const std::string disk = s_dir->Join("vm.img");
  ASSERT_EQ(Testing::MakeGptVolumeDisk(s_wrapped, disk, first, "AF00"), 0) << "sgdisk (package gdisk)";
  // The committed view: our own real replay of a copy, which the test above
  // checks against grub.
  const std::string committed = Copy(s_wrapped, "committed.img");
  {
    auto d = Testing::FileDisk::Open(committed);
    auto p = Open(d.get());
    p->FixAfterRestore(FormatParameters{});
  }
  const std::set<std::string> names = GrubRoot(committed);
  ASSERT_EQ(names.count("toq.txt"), 1u);

  const std::string tool = KESTROM_HOST_TOOL;
  const std::string archive = s_dir->Join("vm.kst");
  int status = 0;
  std::string out = Testing::Capture("VNT_HOSTLOG_ECHO=1 VNT_LOG_LEVEL=2 " + Quote(tool) + " backup " +
                                         Quote(archive) + " " + Quote(disk) + " 2>&1",
                                     &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("sector by sector"), std::string::npos) << out;

  const auto part = [&](const std::string& whole, const std::string& name) {
    const std::string cut = s_dir->Join(name);
    EXPECT_EQ(Testing::RunShell("dd if=" + Quote(whole) + " of=" + Quote(cut) + " bs=512 skip=" +
                                std::to_string(first) + " count=" + std::to_string(sectors) + " status=none"),
              0);
    return cut;
  };
  // Read back, the partition still holds its journal: our read sees the
  // committed state through it, with the source's bitmap.
  const std::string back = s_dir->Join("vm-back.img");
  out = Testing::Capture(Quote(tool) + " read " + Quote(archive) + " " + Quote(back) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  const FullRead source = ReadFully(s_wrapped);
  const FullRead read = ReadFully(part(back, "vm-back-part.img"));
  EXPECT_EQ(read.names, source.names);
  EXPECT_EQ(FirstDifference(read.used, source.used), ~0ull);

  for (const bool larger : {false, true}) {
    SCOPED_TRACE(larger ? "larger" : "same size");
    const std::string target = s_dir->Join(larger ? "vm-large.img" : "vm-same.img");
    const std::string size = larger ? "--size " + std::to_string((first + sectors + 2048) * 512 + (32 << 20)) + " " : "";
    out = Testing::Capture(Quote(tool) + " restore " + size + Quote(archive) + " " + Quote(target) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    const std::string restored = part(target, larger ? "vm-large-part.img" : "vm-same-part.img");
    const auto header = Testing::ReadFile(restored, s_wrappedPlace.offset, 44);
    EXPECT_EQ(Common::LoadLE64(header.data() + 8), Common::LoadLE64(header.data() + 16)) << "the journal is not empty";
    EXPECT_EQ(GrubRoot(restored), names);
    for (const std::string& name : names) {
      if (name.back() == '/') continue;
      const std::string copy = s_dir->Join("copy");
      ASSERT_EQ(Testing::RunShell("rm -f " + Quote(copy) + " && grub-fstest " + Quote(committed) + " cp " +
                                  Quote("/" + name) + " " + Quote(copy)),
                0)
          << name;
      EXPECT_EQ(Testing::RunShell("grub-fstest " + Quote(restored) + " cmp " + Quote("/" + name) + " " + Quote(copy)),
                0)
          << name;
    }
    EXPECT_EQ(Grub(restored, "cat /empty.txt"), Testing::Capture("cat " + Quote(s_newData)));
    const FullRead after = ReadFully(restored);
    EXPECT_EQ(FirstDifference(after.used, PartcloneUsed(restored, after.used.Count(), kBlock)), ~0ull);
    EXPECT_EQ(FirstDifference(after.used, source.used), ~0ull);
  }
}

// Blocks larger than a piece of the ring: without block checksums they are
// entered (or written) in pieces of 32 KiB, each one item; with them a block
// must fit one piece.
TEST_F(HfsJournal, BlocksAreTakenInPiecesOfTheRingBuffer) {
  const unsigned long long blocks = HeaderWord(s_home, 44);
  // Free blocks near the end, which no fork names.
  const unsigned long long home = (blocks - 64) * (kBlock / 512);
  const std::string big = s_dir->Join("big.bin");
  const std::string small = s_dir->Join("small.bin");
  ASSERT_EQ(Testing::RunShell("head -c 65536 /dev/urandom > " + Quote(big) + " && head -c 16384 /dev/urandom > " +
                              Quote(small)),
            0);
  struct Row {
    const char* what;
    std::string args;
    std::vector<std::pair<unsigned long long, unsigned long long>> items;  // target first, sectors
    const char* text;
  };
  const Row rows[] = {
      {"a 64 KiB block", "--txn raw:" + std::to_string(home) + ":" + Quote(big), {{home, 64}, {home + 64, 64}},
       nullptr},
      {"a 16 KiB block", "--txn raw:" + std::to_string(home) + ":" + Quote(small), {{home, 32}}, nullptr},
      {"a 64 KiB block with block checksums", "--txn raw:" + std::to_string(home) + ":" + Quote(big) + "+sums", {},
       "Invalid block list: journal: Journal buffer is corrupted: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    JournalPlace place;
    const std::string image = Build("raw.img", r.args, place);
    const std::string data = r.items.size() == 2 ? big : small;
    {
      auto disk = Testing::FileDisk::Open(image);
      auto p = Open(disk.get());
      const auto [code, text] = ErrorOf([&] { p->RecoverJournal(); });
      if (r.text != nullptr) {
        // The finding goes on with the walk's own words.
        EXPECT_EQ(text.substr(0, std::strlen(r.text)), r.text);
        EXPECT_EQ(code, resizer::InvalidBlockList::kCode);
        continue;
      }
      ASSERT_EQ(code, 0u) << text;
      const auto& map = p->Log().ReplayMap();
      EXPECT_EQ(map.Size(), r.items.size());
      // The block's contents follow its list's header in the ring.
      unsigned long long source = (place.offset + place.start + 4096) / 512;
      auto seq = map.Find(resizer::hfsplus::SectorRange(home, home + 127));
      for (const auto& [first, count] : r.items) {
        EXPECT_EQ(seq.Current().target, resizer::hfsplus::SectorRange::FromLength(first, count));
        EXPECT_EQ(seq.Current().source, resizer::hfsplus::SectorRange::FromLength(source, count));
        source += count;
        seq++;
      }
      EXPECT_TRUE(seq.Current().target.IsEmpty());
      const unsigned long long bytes = std::filesystem::file_size(data);
      resizer::AlignedBuffer buffer;
      buffer.Allocate(bytes, 512);
      p->Log().ReadByMeansOfRealReplay(resizer::hfsplus::SectorRange::FromLength(home, bytes / 512), buffer.Data());
      EXPECT_EQ(std::vector<unsigned char>(buffer.Data(), buffer.Data() + bytes), Testing::ReadFile(data, 0, bytes));
      EXPECT_TRUE(p->Log().RealReplay());
    }
    EXPECT_EQ(Testing::ReadFile(image, home * 512, std::filesystem::file_size(data)),
              Testing::ReadFile(data, 0, std::filesystem::file_size(data)));
  }
}

// The kernel does not replay an HFS+ journal: mounted read-only, the
// volume shows its home state, and stays as it was.
TEST_F(HfsJournal, GuestListsTheHomeState) {
  const std::string work = Copy(s_wrapped, "guest.img");
  const std::string before = Digest(work);
  const std::vector<Testing::GuestFile> files = Testing::GuestVm::List("hfsplus", work);
  ASSERT_FALSE(files.empty());
  std::set<std::string> names;
  for (const Testing::GuestFile& f : files) {
    names.insert(f.path);
    if (f.path == "empty.txt") {
      EXPECT_EQ(f.size, 0u);
    }
  }
  for (const char* name : {"top.txt", "file-33.txt", "file-46.txt", "empty.txt"}) EXPECT_EQ(names.count(name), 1u) << name;
  for (const char* name : {"toq.txt", "file-33.tyt", "file-46.tzt"}) EXPECT_EQ(names.count(name), 0u) << name;
  EXPECT_EQ(Digest(work), before);
}

// The full read of a journaled volume checks the journal files against the
// info block the journal read: found where it says, and refused elsewhere.
TEST_F(HfsJournal, TheWalkFindsTheJournalFilesWhereTheInfoBlockSays) {
  JournalPlace place;
  const std::string image = Build("walk.img", "--txn rename:top.txt:toq.txt", place);
  unsigned long long record = 0;
  {
    auto disk = Testing::FileDisk::Open(image);
    auto p = Open(disk.get());
    p->ReadControlStructures(0, nullptr);
    EXPECT_NE(p->journalInfoFileId, 0u);
    EXPECT_NE(p->journalBufferFileId, 0u);
    EXPECT_EQ(static_cast<unsigned long long>(p->journalBufferFork.extents.extent[0].startBlock.Get()) * kBlock,
              place.offset);
    EXPECT_EQ(p->journalInfoFork.extents.extent[0].startBlock.Get(), HeaderWord(image, 12));

    auto q = Open(disk.get());
    q->ReadControlStructures(1, nullptr);
    unsigned int node = 0;
    unsigned short index = 0;
    ASSERT_TRUE(Find(*q, q->catalogMeta, CatalogKey(2, u".journal"), &node, &index));
    resizer::NodeBuffer& leaf = q->catalogMeta.GetNodesArray(*q).GetNodeBuffer(node, 1);
    const hfsplus::NodeView view({leaf.GetBuffer(), q->catalogMeta.nodeSize});
    record = ForkStart(image, 272) + static_cast<unsigned long long>(node) * q->catalogMeta.nodeSize +
             static_cast<unsigned long long>(view.Record(index).data() - leaf.GetBuffer()) + view.Key(index).size();
  }
  // The journal's data fork, one block further on.
  Patcher patch(image);
  patch.BE32(record + 88 + 16, static_cast<unsigned int>(place.offset / kBlock) + 1);
  auto disk = Testing::FileDisk::Open(image);
  auto p = Open(disk.get());
  const std::string text = ErrorOf([&] { p->ReadControlStructures(0, nullptr); }).second;
  EXPECT_EQ(text.rfind("Node corrupted: catalog node ", 0), 0u) << text;
  EXPECT_NE(text.find(": Journal info block is corrupted: record "), std::string::npos) << text;
}

}  // namespace
