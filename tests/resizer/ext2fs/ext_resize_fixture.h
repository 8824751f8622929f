#pragma once

// Sources and destinations of the resize tests.

#include <string>

#include "tests/resizer/ext2fs/ext_fixture.h"

namespace ExtResizeTest {

inline const char kNoFlex[] = "-t ext4 -O ^resize_inode,^flex_bg,^has_journal -b 1024 -g 2048 -I 256";
inline const char kFlex[] = "-t ext4 -O ^resize_inode,^has_journal -b 1024 -g 2048 -I 256";

// A source of 16 MiB with its inode tables packed in group 0 and nearly
// every inode in use, and a big file filling all but about 30 blocks. Laid
// out again with a table at the start of every group (kNoFlex -N 512), the
// blocks under the new tables outnumber the free data blocks.
inline std::string MakeCrowdedSource(const Testing::TempDir& dir) {
  const std::string root = dir.Join("full");
  Testing::RunShell("rm -rf " + ExtTest::Quote(root) + " && mkdir " + ExtTest::Quote(root) + " && cd " +
                    ExtTest::Quote(root) + " && for i in $(seq 0 479); do : > e$i; done");
  const std::string from = ExtTest::MakeImage(dir, "src.img", 16, std::string(kFlex) + " -N 512 -d " + ExtTest::Quote(root));
  const unsigned long long freeBlocks = std::stoull(ExtTest::DumpHeader(from).at("Free blocks"));
  const std::string big = dir.Join("big.bin");
  Testing::RunShell("head -c " + std::to_string((freeBlocks - 30) * 1024) + " /dev/urandom > " + ExtTest::Quote(big));
  int status = 0;
  const std::string log =
      Testing::Capture("debugfs -w -R 'write " + big + " big' " + ExtTest::Quote(from) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << log;
  return from;
}

}  // namespace ExtResizeTest
