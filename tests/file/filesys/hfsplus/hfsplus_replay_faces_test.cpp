#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "file/filesys/hfsplus/hfsplus_journal.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "tests/file/filesys/hfsplus/hfsplus_mounted_volume.h"

// The imaging processor and the driver replay a journal each through their
// own journal object over shared pieces. Both must see the same overlay in
// memory and leave the same volume on disk: a restore replays through the
// one, a mount through the other.
// One difference is known and harmless: the processor writes the emptied
// journal header as a whole allocation block, so it zeroes the ring bytes
// that share the header's block; after the replay the ring holds nothing.
namespace hfsplus_replay_faces_test {

using namespace HfsEngineTest;

unsigned int NextCacheId() {
  static unsigned int id = 0x15A2000;
  return ++id;
}

void ReplayThroughTheProcessor(const std::string& image) {
  auto disk = Testing::FileDisk::Open(image);
  auto p = CopyOnlyTest::Open<resizer::HFSPlusProcessor>(disk.get());
  EXPECT_TRUE(p->Log().RealReplay());
}

void ReplayThroughTheDriver(const std::string& image) {
  auto disk = Testing::FileDisk::Open(image);
  hfsplus::HFSPlusDriver driver(disk.get(), 0, std::filesystem::file_size(image) / 512, NextCacheId(), false);
  hfsplus::HFSPlusMetadata& m = driver.Metadata();
  m.SetRemapTable(std::make_unique<hfsplus::HFSPlusReplayItemsMap>());
  const hfsplus::tHFSPlusVolumeHeader raw = driver.ReadRawVolumeHeader();
  driver.SetAllocationBlockSize(raw.blockSize.Get());
  auto log = std::make_unique<hfsplus::HFSPlusJournal>(&driver, raw, m.RemapTable());
  hfsplus::HFSPlusJournal* journal = log.get();
  m.SetLog(std::move(log));
  EXPECT_FALSE(journal->IsReplayedForReal());
  journal->RealReplay();
  journal->InternalFlush();
  EXPECT_TRUE(journal->IsReplayedForReal());
}

// xorriso's volume with the journal files in its root, grown into a volume
// of its own, and the new data a transaction gives to empty.txt.
std::string MakeHome(const Testing::TempDir& dir) {
  const std::string src = dir.Join("src");
  EXPECT_EQ(Testing::RunShell("set -e; mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                              " && head -c 8388608 /dev/zero > .journal && head -c 2048 /dev/zero > .journal_info_block"
                              " && for i in $(seq 1 60); do echo $i > file-$i.txt; done && : > empty.txt"
                              " && echo top > top.txt && mkdir sub && echo deep > sub/deep.txt && seq 1 1200 > ../new"),
            0);
  return MakeGrown(dir, MakeIso(dir, src), false, "home.img");
}

struct JournalCase {
  const char* name;
  std::string args;
};

// A rename; a file given blocks only the journaled allocation file marks,
// with the header block at sector 0; a list wrapping the ring with block
// checksums and a cancelled entry; a list whose block checksum is wrong,
// where both replays stop.
std::vector<JournalCase> Cases(const Testing::TempDir& dir) {
  const std::string grow = "--txn grow:empty.txt:" + Quote(dir.Join("new"));
  return {
      {"plain", "--txn rename:top.txt:toq.txt " + grow},
      {"wrapped", "--txn rename:top.txt:toq.txt " + grow +
                      " --txn rename:file-33.txt:file-33.tyt+sums+cancel --txn rename:file-46.txt:file-46.tzt+bad"
                      " --wrap"},
  };
}

// A copy of the home volume given the case's journal; journal.py's line
// (journal offset, size, start, end) in `place`.
std::string Journaled(const Testing::TempDir& dir, const std::string& home, const JournalCase& c, std::string& place) {
  const std::string journaled = dir.Join(std::string(c.name) + ".img");
  int status = 0;
  place = Testing::Capture("cp " + Quote(home) + " " + Quote(journaled) + " && python3 " +
                               Quote(Testing::SourcePath("tests/resizer/hfsplus/journal.py")) + " " + Quote(journaled) +
                               " " + c.args + " 2>&1",
                           &status);
  EXPECT_EQ(status, 0) << place;
  return journaled;
}

TEST(HfsReplayFaces, BothJournalsReplayAJournalToTheSameBytes) {
  Testing::TempDir dir;
  const std::string home = MakeHome(dir);
  for (const JournalCase& c : Cases(dir)) {
    SCOPED_TRACE(c.name);
    std::string out;
    const std::string journaled = Journaled(dir, home, c, out);
    const std::string byProcessor = dir.Join(std::string(c.name) + "-p.img");
    const std::string byDriver = dir.Join(std::string(c.name) + "-d.img");
    ASSERT_EQ(Testing::RunShell("cp " + Quote(journaled) + " " + Quote(byProcessor) + " && cp " + Quote(journaled) +
                                " " + Quote(byDriver)),
              0);
    ReplayThroughTheProcessor(byProcessor);
    ReplayThroughTheDriver(byDriver);
    EXPECT_NE(Sha256(byProcessor), Sha256(journaled)) << "the processor replayed nothing";
    EXPECT_NE(Sha256(byDriver), Sha256(journaled)) << "the driver replayed nothing";
    std::istringstream place(out);
    unsigned long long journalOffset = 0, journalSize = 0, start = 0, end = 0;
    ASSERT_TRUE(place >> journalOffset >> journalSize >> start >> end) << out;
    ASSERT_NE(start, end);
    // cmp -l: 1-based offset, then both bytes in octal.
    std::istringstream diff(Testing::Capture("cmp -l " + Quote(byProcessor) + " " + Quote(byDriver)));
    unsigned long long at = 0;
    std::string mine, theirs;
    unsigned int differing = 0;
    while (diff >> at >> mine >> theirs) {
      const unsigned long long offset = at - 1;
      const bool deadRing = offset >= journalOffset + 512 && offset < journalOffset + 2048 && mine == "0";
      EXPECT_TRUE(deadRing) << "byte " << offset << ": " << mine << " against " << theirs;
      if (!deadRing && ++differing == 5) break;
    }
  }
}

// Every home sector and the journal sector that holds its newest copy, from
// the processor's replay map and from the driver's remap table. The two cut
// their items differently (ring pieces against allocation blocks), so they
// are compared sector by sector.
std::map<unsigned long long, unsigned long long> BySector(const resizer::hfsplus::HFSPlusReplayItemsMap& map) {
  std::map<unsigned long long, unsigned long long> out;
  for (auto all = map.Find(resizer::hfsplus::SectorRange(0, ~0ull)); !all.Current().target.IsEmpty(); all++)
    for (unsigned long long k = 0; k < all.Current().target.Length(); ++k)
      out.emplace(all.Current().target.first + k, all.Current().source.first + k);
  return out;
}

TEST(HfsReplayFaces, BothVirtualReplaysSeeEachHomeSectorAtTheSameJournalSector) {
  Testing::TempDir dir;
  const std::string home = MakeHome(dir);
  for (const JournalCase& c : Cases(dir)) {
    SCOPED_TRACE(c.name);
    std::string out;
    const std::string journaled = Journaled(dir, home, c, out);
    const std::string before = Sha256(journaled);
    std::map<unsigned long long, unsigned long long> byProcessor, byDriver;
    {
      auto disk = Testing::FileDisk::Open(journaled);
      auto p = CopyOnlyTest::Open<resizer::HFSPlusProcessor>(disk.get());
      p->RecoverJournal();
      byProcessor = BySector(p->Log().ReplayMap());
    }
    {
      auto disk = Testing::FileDisk::Open(journaled);
      hfsplus::HFSPlusDriver driver(disk.get(), 0, std::filesystem::file_size(journaled) / 512, NextCacheId(), true);
      hfsplus::HFSPlusReplayItemsMap remap;
      const hfsplus::tHFSPlusVolumeHeader raw = driver.ReadRawVolumeHeader();
      driver.SetAllocationBlockSize(raw.blockSize.Get());
      const hfsplus::HFSPlusJournal journal(&driver, raw, &remap);
      byDriver = BySector(remap.Body());
    }
    EXPECT_FALSE(byProcessor.empty());
    EXPECT_EQ(byProcessor, byDriver);
    EXPECT_EQ(Sha256(journaled), before) << "a virtual replay wrote";
  }
}

}  // namespace hfsplus_replay_faces_test
