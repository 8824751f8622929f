// A folder index whose buffer lies in two runs: on clusters smaller than an
// index buffer, a folder that grew while its files took the clusters around
// it holds a buffer that begins in one run and ends in the next. The volume
// (make_ntfs_split_index.sh) is read whole, and a buffer damaged in its
// second run is still found.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>
#include <string>

#include "common/error.h"
#include "resizer/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ntfs/ntfs_volume_cache.h"

namespace ntfs_split_index_test {

using resizer::NTFSProcessor;

struct IndexRun {
  unsigned long long vcn, lcn, length;
};

// The runs of frag3's $INDEX_ALLOCATION as ntfsinfo lists them.
std::vector<IndexRun> IndexRuns(const std::string& image) {
  std::istringstream in(Testing::Capture("ntfsinfo -v -F /frag3 " + image + " 2>/dev/null"));
  std::vector<IndexRun> runs;
  bool inAllocation = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Dumping attribute") != std::string::npos) inAllocation = line.find("$INDEX_ALLOCATION") != std::string::npos;
    if (!inAllocation || line.find("Dumping index block") != std::string::npos) {
      if (!runs.empty()) break;
      continue;
    }
    std::istringstream fields(line);
    std::string v, l, n;
    if (fields >> v >> l >> n && v.rfind("0x", 0) == 0 && l.rfind("0x", 0) == 0)
      runs.push_back({std::stoull(v, nullptr, 16), std::stoull(l, nullptr, 16), std::stoull(n, nullptr, 16)});
  }
  return runs;
}

unsigned int ReadCode(const std::string& image) {
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image, 512);
  NTFSProcessor volume;
  volume.SetPlacement(disk.get(), 0, 0, std::filesystem::file_size(image) / 512, nullptr, nullptr, nullptr, nullptr);
  return ResizerTest::CodeOf([&] {
    volume.ReadSuperblock();
    volume.ReadControlStructures(0, nullptr);
  });
}

TEST(NtfsSplitIndex, ABufferInTwoRunsIsReadThroughBothAndCheckedThere) {
  Testing::TempDir dir;
  const std::string image = dir.Join("volume.img");
  ASSERT_TRUE(NtfsTest::CachedVolume(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_ntfs_split_index.sh"), "",
                                     image))
      << "making the volume (needs mkntfs, ntfs-3g, python3, root and /dev/fuse)";
  // Buffers of 8 clusters: the first run ends inside one.
  const std::vector<IndexRun> runs = IndexRuns(image);
  ASSERT_GE(runs.size(), 2u);
  ASSERT_NE(runs[0].length % 8, 0u) << "the recipe no longer splits a buffer";
  EXPECT_EQ(Testing::Capture("ntfsfix -n " + image + " >/dev/null 2>&1; echo $?"), "0\n");
  EXPECT_EQ(ReadCode(image), 0u);

  // The split buffer's last sector lies in the second run; its update
  // sequence slot (the sector's last two bytes) no longer matches.
  const unsigned long long split = runs[0].length / 8 * 8;
  const unsigned long long inSecond = split + 8 - runs[1].vcn - 1;
  const unsigned long long byte = (runs[1].lcn + inSecond) * 512 + 510;
  {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(byte));
    f.write("\x5a\xa5", 2);
  }
  EXPECT_EQ(ReadCode(image), resizer::CorruptIndex::kCode);
}

}  // namespace ntfs_split_index_test
