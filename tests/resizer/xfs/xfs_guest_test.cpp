// XFS volumes written by the real kernel in a guest: crash-stopped with
// transactions in the log, then replayed by the kernel. The kernel's log
// state (xfs_logprint), its replay, xfs_db's free space and xfs_repair are
// the oracles, and the guest lists the files of the copy made from the
// processor's bitmap.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "resizer/errors.h"
#include "resizer/factory.h"
#include "testing/guest_vm.h"
#include "tests/resizer/xfs/xfs_fixture.h"

namespace xfs_guest_test {

using namespace XfsTest;

// Directories, small and large files, links of both kinds.
std::string MakeTar(const Testing::TempDir& dir, const std::string& src) {
  const std::string tar = dir.Join("files.tar");
  const std::string script = "set -e; mkdir -p " + Quote(src) + "; cd " + Quote(src) +
                             "; for d in 0 1 2 3 4 5; do mkdir -p d$d/inner; for f in $(seq 1 30); do "
                             "echo \"$d $f\" > d$d/f$f; done; done; head -c 400000 /dev/urandom > big; "
                             "head -c 2000000 /dev/urandom > d1/inner/huge; echo shared > linked; "
                             "ln linked d2/second; ln -s big symlink; tar -cf " +
                             Quote(tar) + " .";
  int status = 0;
  const std::string out = Testing::Capture("bash -c " + Quote(script) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  return tar;
}

// Path, kind, and for regular files size and content.
std::vector<std::string> Comparable(const std::vector<Testing::GuestFile>& list) {
  std::vector<std::string> rows;
  for (const auto& f : list) {
    const bool regular = f.kind.rfind("regular", 0) == 0;
    rows.push_back(f.path + "|" + (regular ? "file" : f.kind) + "|" +
                   (regular ? std::to_string(f.size) + "|" + f.sha256 : ""));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(XfsGuest, CrashStoppedLogIsRefusedUntilTheKernelReplaysIt) {
  EnableXFS();
  Testing::TempDir dir;
  const std::string image = MakeV4(dir, "v.img");
  const std::string src = dir.Join("src");
  ASSERT_TRUE(Testing::GuestVm::Run("xfs", image, "crash", MakeTar(dir, src)));
  ASSERT_NE(Testing::Capture("xfs_logprint -t " + Quote(image) + " 2>&1").find("DIRTY"), std::string::npos);

  {
    // The check names XFS and says why it stops; the backup then copies
    // the partition sector by sector.
    auto disk = Testing::FileDisk::Open(image);
    PartitionParameters partition;
    partition.Disk = disk.get();
    partition.SectorSize = 512;
    partition.Size = disk->GetMaxAbsSector() + 1;
    partition.CandidateTypes = 1u << 9;
    EXPECT_EQ(partition.Check().GetCode(), resizer::UnsupportedFSVersion::kCode);
    EXPECT_EQ(static_cast<int>(partition.FSType), 9);
  }

  // The kernel replays the log in a writable mount, lists the volume and
  // unmounts it clean, in one boot.
  const auto original = Testing::GuestVm::FillAndList("xfs", image, "");
  ASSERT_FALSE(original.empty());
  ASSERT_NE(Testing::Capture("xfs_logprint -t " + Quote(image) + " 2>&1").find("CLEAN"), std::string::npos);
  auto disk = Testing::FileDisk::Open(image);
  auto p = Open(disk.get());
  p->ReadControlStructures(0, nullptr);
  resizer::Bitmap used;
  p->GetBitmap(used);
  EXPECT_EQ(FirstDifference(used, OracleBitmap(image, p->GetBlockCount(), p->GroupBlocks())), ~0ull);

  // Only the used blocks, onto a zeroed partition.
  const std::string copy = dir.Join("copy.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 320M " + Quote(copy)), 0);
  {
    auto to = Testing::FileDisk::Open(copy);
    auto target = Place(to.get());
    FormatParameters format;
    target->CalculateParameters(format, p.get());
    target->Resize(p.get());
  }
  std::string repair;
  EXPECT_EQ(Repair(copy, &repair), 0) << repair;
  // The copy holds what the kernel shows on the original after its replay
  // (files whose data never reached the disk before the stop are empty on
  // both).
  EXPECT_EQ(Comparable(Testing::GuestVm::List("xfs", copy)), Comparable(original));
}

}  // namespace
