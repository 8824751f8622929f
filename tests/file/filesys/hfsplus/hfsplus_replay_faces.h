#pragma once

// A journaled image replayed for real through the imaging processor's
// journal and through the driver's, and the two results compared byte by
// byte. A restore replays through the one, a mount through the other, so
// both must leave the same volume.
// One difference is known and harmless: the processor writes the emptied
// journal header as a whole allocation block, so it zeroes the ring bytes
// that share the header's block; after the replay the ring holds nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "file/filesys/hfsplus/hfsplus_journal.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "testing/fdisk_disks.h"
#include "testing/shell_quote.h"
#include "tests/resizer/copy_only_fixture.h"

namespace HfsReplayFacesTest {

inline unsigned int NextFacesCacheId() {
  static unsigned int id = 0x15A2000;
  return ++id;
}

inline void ReplayThroughTheProcessor(const std::string& image) {
  auto disk = Testing::FileDisk::Open(image);
  auto p = CopyOnlyTest::Open<resizer::HFSPlusProcessor>(disk.get());
  EXPECT_TRUE(p->Log().RealReplay());
}

inline void ReplayThroughTheDriver(const std::string& image) {
  auto disk = Testing::FileDisk::Open(image);
  hfsplus::HFSPlusDriver driver(disk.get(), 0, std::filesystem::file_size(image) / 512, NextFacesCacheId(), false);
  hfsplus::HFSPlusMetadata& m = driver.Metadata();
  m.SetRemapTable(std::make_unique<hfsplus::HFSPlusReplayItemsMap>());
  const hfsplus::tHFSPlusVolumeHeader raw = driver.ReadRawVolumeHeader();
  driver.SetAllocationBlockSize(raw.blockSize.Get());
  auto log = std::make_unique<hfsplus::DriverJournal>(&driver, raw, m.RemapTable());
  hfsplus::DriverJournal* journal = log.get();
  m.SetLog(std::move(log));
  EXPECT_FALSE(journal->IsReplayedForReal());
  journal->RealReplay();
  journal->InternalFlush();
  EXPECT_TRUE(journal->IsReplayedForReal());
}

// Copies of `journaled` replayed through each journal (`byProcessor`,
// `byDriver`), checked to differ from it and to equal each other but for
// the dead ring bytes in the journal header's block (`journalOffset`, the
// header's partition byte offset, `blockSize` the allocation block).
inline void ExpectBothReplaysAlike(const std::string& journaled, const std::string& byProcessor,
                                   const std::string& byDriver, unsigned long long journalOffset,
                                   unsigned long long blockSize) {
  using Testing::Quote;
  ASSERT_EQ(Testing::RunShell("cp " + Quote(journaled) + " " + Quote(byProcessor) + " && cp " + Quote(journaled) +
                              " " + Quote(byDriver)),
            0);
  ReplayThroughTheProcessor(byProcessor);
  ReplayThroughTheDriver(byDriver);
  EXPECT_NE(Testing::RunShell("cmp -s " + Quote(byProcessor) + " " + Quote(journaled)), 0)
      << "the processor replayed nothing";
  EXPECT_NE(Testing::RunShell("cmp -s " + Quote(byDriver) + " " + Quote(journaled)), 0)
      << "the driver replayed nothing";
  // cmp -l: 1-based offset, then both bytes in octal.
  std::istringstream diff(Testing::Capture("cmp -l " + Quote(byProcessor) + " " + Quote(byDriver)));
  unsigned long long at = 0;
  std::string mine, theirs;
  unsigned int differing = 0;
  while (diff >> at >> mine >> theirs) {
    const unsigned long long offset = at - 1;
    const bool deadRing = offset >= journalOffset + 512 && offset < journalOffset + blockSize && mine == "0";
    EXPECT_TRUE(deadRing) << "byte " << offset << ": " << mine << " against " << theirs;
    if (!deadRing && ++differing == 5) break;
  }
}

}  // namespace HfsReplayFacesTest
