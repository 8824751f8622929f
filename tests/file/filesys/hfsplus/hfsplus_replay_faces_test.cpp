#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "file/filesys/hfsplus/hfsplus_journal.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "tests/file/filesys/hfsplus/hfsplus_mounted_volume.h"
#include "tests/file/filesys/hfsplus/hfsplus_replay_faces.h"

// The imaging processor and the driver replay a journal each through their
// own journal object over one ring, block-list and walk body. Both must see
// the same overlay in memory and leave the same volume on disk.
namespace hfsplus_replay_faces_test {

using namespace HfsEngineTest;
using HfsReplayFacesTest::ExpectBothReplaysAlike;
using HfsReplayFacesTest::NextFacesCacheId;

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
// where both replays stop; one 64 KiB block, which the processor cuts into
// two ring pieces and the driver into 32 allocation blocks.
std::vector<JournalCase> Cases(const Testing::TempDir& dir, const std::string& home) {
  const std::string grow = "--txn grow:empty.txt:" + Quote(dir.Join("new"));
  const std::string big = dir.Join("big.bin");
  EXPECT_EQ(Testing::RunShell("head -c 65536 /dev/urandom > " + Quote(big)), 0);
  std::ifstream in(home, std::ios::binary);
  unsigned char word[4] = {};
  in.seekg(1024 + 44);
  in.read(reinterpret_cast<char*>(word), sizeof word);
  // Free blocks near the end, which no fork names.
  const unsigned long long free = (Common::LoadBE32(word) - 64ull) * (2048 / 512);
  return {
      {"plain", "--txn rename:top.txt:toq.txt " + grow},
      {"wrapped", "--txn rename:top.txt:toq.txt " + grow +
                      " --txn rename:file-33.txt:file-33.tyt+sums+cancel --txn rename:file-46.txt:file-46.tzt+bad"
                      " --wrap"},
      {"a 64 KiB block", "--txn rename:top.txt:toq.txt --txn raw:" + std::to_string(free) + ":" + Quote(big)},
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
  for (const JournalCase& c : Cases(dir, home)) {
    SCOPED_TRACE(c.name);
    std::string out;
    const std::string journaled = Journaled(dir, home, c, out);
    std::istringstream place(out);
    unsigned long long journalOffset = 0, journalSize = 0, start = 0, end = 0;
    ASSERT_TRUE(place >> journalOffset >> journalSize >> start >> end) << out;
    ASSERT_NE(start, end);
    ExpectBothReplaysAlike(journaled, dir.Join(std::string(c.name) + "-p.img"), dir.Join(std::string(c.name) + "-d.img"),
                           journalOffset, 2048);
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
  for (const JournalCase& c : Cases(dir, home)) {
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
      hfsplus::HFSPlusDriver driver(disk.get(), 0, std::filesystem::file_size(journaled) / 512, NextFacesCacheId(), true);
      hfsplus::HFSPlusReplayItemsMap remap;
      const hfsplus::tHFSPlusVolumeHeader raw = driver.ReadRawVolumeHeader();
      driver.SetAllocationBlockSize(raw.blockSize.Get());
      const hfsplus::DriverJournal journal(&driver, raw, &remap);
      byDriver = BySector(remap);
    }
    EXPECT_FALSE(byProcessor.empty());
    EXPECT_EQ(byProcessor, byDriver);
    EXPECT_EQ(Sha256(journaled), before) << "a virtual replay wrote";
  }
}

}  // namespace hfsplus_replay_faces_test
