#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "file/filesys/hfsplus/hfsplus_journal.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "tests/file/filesys/hfsplus/hfsplus_mounted_volume.h"

// The imaging processor and the driver replay a journal onto the disk each
// through their own journal object over shared pieces. Both must leave the
// same volume: a restore replays through the one, a mount through the other.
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

TEST(HfsReplayFaces, BothJournalsReplayAJournalToTheSameBytes) {
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("set -e; mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                              " && head -c 8388608 /dev/zero > .journal && head -c 2048 /dev/zero > .journal_info_block"
                              " && for i in $(seq 1 60); do echo $i > file-$i.txt; done && : > empty.txt"
                              " && echo top > top.txt && mkdir sub && echo deep > sub/deep.txt && seq 1 1200 > ../new"),
            0);
  const std::string home = MakeGrown(dir, MakeIso(dir, src), false, "home.img");
  const std::string grow = "--txn grow:empty.txt:" + Quote(dir.Join("new"));
  // A rename; a file given blocks only the journaled allocation file marks,
  // with the header block at sector 0; a list wrapping the ring with block
  // checksums and a cancelled entry; a list whose block checksum is wrong,
  // where both replays stop.
  const struct {
    const char* name;
    std::string args;
  } cases[] = {
      {"plain", "--txn rename:top.txt:toq.txt " + grow},
      {"wrapped", "--txn rename:top.txt:toq.txt " + grow +
                      " --txn rename:file-33.txt:file-33.tyt+sums+cancel --txn rename:file-46.txt:file-46.tzt+bad"
                      " --wrap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string journaled = dir.Join(std::string(c.name) + ".img");
    int status = 0;
    const std::string out =
        Testing::Capture("cp " + Quote(home) + " " + Quote(journaled) + " && python3 " +
                             Quote(Testing::SourcePath("tests/resizer/hfsplus/journal.py")) + " " + Quote(journaled) +
                             " " + c.args + " 2>&1",
                         &status);
    ASSERT_EQ(status, 0) << out;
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

}  // namespace hfsplus_replay_faces_test
