// The raw volume manipulator over a journaled source: reads see the
// committed transactions, and sectors the resize has written since are read
// back as written, not as the journal's older copy.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resizer/hfsplus/raw_volume_manipulator.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"

namespace relocation_journal_test {

using HfsTest::Quote;
using resizer::DisplayOrNot;
using resizer::HFSPlusRawVolumeManipulator;

constexpr unsigned int kBlock = 2048;

std::vector<unsigned char> Bytes(const unsigned char* p, std::size_t n) { return {p, p + n}; }

TEST(HfsRelocationJournal, SourceReadsSeeTheCommittedBlocksUntilTheResizeWritesThem) {
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("set -e; mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                              " && head -c 8388608 /dev/zero > .journal && head -c 2048 /dev/zero > .journal_info_block"
                              " && for i in $(seq 1 20); do echo $i > file-$i.txt; done"),
            0);
  const std::string home = HfsTest::Normalise(dir, HfsTest::MakeIso(dir, src, kBlock, "j"), "home.img");
  const unsigned long long blocks = HfsTest::HeaderWord(home, 44);
  // 32 sectors of free blocks near the end, which no fork names.
  const unsigned long long sector = (blocks - 64) * (kBlock / 512);
  const std::string fresh = dir.Join("new.bin");
  ASSERT_EQ(Testing::RunShell("head -c 16384 /dev/urandom > " + Quote(fresh)), 0);
  const std::string image = dir.Join("journaled.img");
  const std::string line = "cp " + Quote(home) + " " + Quote(image) + " && python3 " +
                           Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/journal.py")) + " " + Quote(image) +
                           " --txn raw:" + std::to_string(sector) + ":" + Quote(fresh) + " 2>&1";
  int status = 0;
  const std::string out = Testing::Capture(line, &status);
  ASSERT_EQ(status, 0) << line << "\n" << out;
  const std::vector<unsigned char> committed = Testing::ReadFile(fresh, 0, 16384);
  const std::vector<unsigned char> onDisk = Testing::ReadFile(image, sector * 512, 16384);
  ASSERT_NE(onDisk, committed) << "the journal's copy is still only in the journal";

  auto disk = Testing::FileDisk::Open(image);
  auto source = HfsTest::Open(disk.get());
  source->ReadControlStructures(0, nullptr);
  auto target = HfsTest::Open(disk.get());
  HFSPlusRawVolumeManipulator m(*source, *target);

  ASSERT_EQ(m.ReadFromSource(sector, 32), 32u);
  EXPECT_EQ(Bytes(m.Buffer(), 16384), committed);
  EXPECT_EQ(Testing::ReadFile(image, sector * 512, 16384), onDisk) << "a read wrote the volume";

  // The resize writes the first 8 sectors on the source...
  std::vector<unsigned char> mine(4096);
  for (std::size_t i = 0; i < mine.size(); ++i) mine[i] = static_cast<unsigned char>(i * 13 + 1);
  std::copy(mine.begin(), mine.end(), m.Buffer());
  ASSERT_EQ(m.WriteToSource(sector, 8), 8u);
  // ...and the next 8 through the target, whose partition is the source's.
  std::vector<unsigned char> theirs(4096);
  for (std::size_t i = 0; i < theirs.size(); ++i) theirs[i] = static_cast<unsigned char>(i * 29 + 3);
  std::copy(theirs.begin(), theirs.end(), m.Buffer());
  ASSERT_EQ(m.WriteToDestination(sector + 8, 8, DisplayOrNot::NoDisplay), 8u);

  ASSERT_EQ(m.ReadFromSource(sector, 32), 32u);
  // Copied into place rather than inserted: GCC 12 at -O3 reads an
  // impossible bound into the second insert and stops the build.
  std::vector<unsigned char> expected(mine.size() + theirs.size() + (committed.size() - 8192));
  auto at = std::copy(mine.begin(), mine.end(), expected.begin());
  at = std::copy(theirs.begin(), theirs.end(), at);
  std::copy(committed.begin() + 8192, committed.end(), at);
  EXPECT_EQ(Bytes(m.Buffer(), 16384), expected);
  // The disk holds what was written; the rest is still the journal's.
  EXPECT_EQ(Testing::ReadFile(image, sector * 512, 8192), Bytes(expected.data(), 8192));
  EXPECT_EQ(Testing::ReadFile(image, sector * 512 + 8192, 8192), Bytes(onDisk.data() + 8192, 8192));
}

}  // namespace
