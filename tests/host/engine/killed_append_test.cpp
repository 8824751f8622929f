// An append whose process died leaves its note in the archive's lock file
// and its volume under the next volume's name. The next open of the archive
// by a reader (the archive check, a read-back, a count of its points)
// removes what it left once no writer holds the lock, so the archive is
// again the files it was; while a writer holds the lock, its volumes are
// its own and no reader touches them.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "backup/archive_lock.h"
#include "backup/archive_name.h"
#include "file/unix/posix_dir.h"
#include "tests/host/library/fault_road.h"

namespace killed_append_test {

using FaultRoad::Bytes;

TEST(KilledAppend, TheNextReaderRemovesWhatADeadAppendLeftButNeverALiveOnesVolumes) {
  const FaultRoad::Earlier earlier({FaultRoad::MakeDisk(4096, 5)});
  ASSERT_TRUE(earlier.Ok());
  FaultRoad::TempDir dir;
  earlier.CopyInto(dir.Path());
  const std::string archive = dir.Join("a.kst");
  const Common::WString leaf = HostTest::W("a.kst");
  backupmedia::ArchiveNameGenerator names(leaf.c_str());
  const std::string next = dir.Join(HostTest::Narrow(names.GetName(2)));
  ASSERT_FALSE(std::filesystem::exists(next));

  // An append notes that one volume was whole, writes half a volume and
  // dies: the note stays, the lock is free.
  posix_dir volumes(dir.Path());
  Common::Error error;
  {
    auto writer = backupmedia::ArchiveWriterLock::Take(&volumes, leaf.c_str(), 0, error);
    ASSERT_TRUE(writer) << error.GetCode();
    ASSERT_TRUE(writer->NoteAppend(1).IsSuccess());
    const Bytes first = FaultRoad::ReadFile(archive);
    FaultRoad::WriteFile(next, Bytes(first.begin(), first.begin() + static_cast<long>(first.size() / 2)));
  }
  ASSERT_EQ(backupmedia::PendingAppendVolumes(&volumes, leaf.c_str()), 1u);

  // A writer holds the lock (an append under way, whose note this is): a
  // reader reads the earlier points and leaves the volume alone.
  {
    auto writer = backupmedia::ArchiveWriterLock::Take(&volumes, leaf.c_str(), 0, error);
    ASSERT_TRUE(writer) << error.GetCode();
    EXPECT_EQ(FaultRoad::Points(archive), 1u);
    EXPECT_EQ(FaultRoad::Check(archive), 0u);
    EXPECT_TRUE(std::filesystem::exists(next));
    EXPECT_EQ(backupmedia::PendingAppendVolumes(&volumes, leaf.c_str()), 1u);
  }

  // No writer: the first reader takes the dead append's volume and note
  // away; the archive is its files as they were.
  Bytes back;
  ASSERT_EQ(FaultRoad::ReadBack(archive, 0, back), 0u);
  EXPECT_EQ(back, earlier.Disk(0));
  EXPECT_FALSE(std::filesystem::exists(next));
  EXPECT_EQ(backupmedia::PendingAppendVolumes(&volumes, leaf.c_str()), 0u);
  EXPECT_EQ(earlier.Lost(dir.Path()), "");
  for (const std::string& name : FaultRoad::Files(dir.Path()))
    EXPECT_TRUE(name == "a.kst" || FaultRoad::Marked(name)) << name;

  // And the next append takes the volume's name.
  const Bytes now = FaultRoad::MakeDisk(4096, 6);
  FaultRoad::WriteFile(dir.Join("disk.img"), now);
  ASSERT_EQ(FaultRoad::BackupImage(dir.Join("disk.img"), archive, true), 0u);
  EXPECT_TRUE(std::filesystem::exists(next));
  EXPECT_EQ(FaultRoad::Points(archive), 2u);
  ASSERT_EQ(FaultRoad::ReadBack(archive, 2, back), 0u);
  EXPECT_EQ(back, now);
}

// An archive with nothing to remove is only read: a reader makes no lock
// file beside it (read-only storage stays untouched).
TEST(KilledAppend, AReaderOfAWholeArchiveWritesNothingBesideIt) {
  const FaultRoad::Earlier earlier({FaultRoad::MakeDisk(4096, 7)});
  ASSERT_TRUE(earlier.Ok());
  FaultRoad::TempDir dir;
  earlier.CopyInto(dir.Path());
  const std::string archive = dir.Join("a.kst");
  EXPECT_EQ(FaultRoad::Check(archive), 0u);
  EXPECT_EQ(FaultRoad::Points(archive), 1u);
  EXPECT_EQ(FaultRoad::Files(dir.Path()), std::vector<std::string>{"a.kst"});
}

}  // namespace
