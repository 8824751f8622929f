#pragma once

// Fixtures of the ReiserFS processor tests: images made at run time with
// mkreiserfs, processors placed on them, what debugreiserfs says about the
// same images, and small editors for the blocks the damage tests patch.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/bitmap.h"
#include "resizer/reiserfs/fs_reis.h"
#include "testing/fdisk_disks.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/resizer/copy_only_fixture.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/image_fixture.h"

namespace ReiserTest {

using Testing::Quote;
using ResizerTest::CodeOf;
using ResizerTest::OpenDisk;
using ResizerTest::Put16;
using ResizerTest::Put32;
using ResizerTest::Put64;

// A new sparse image of `megabytes` made by `mkreiserfs -ff -q <args>`;
// fails the test when the tool fails.
inline std::string MakeImage(const Testing::TempDir& dir, const std::string& name, unsigned int megabytes,
                             const std::string& args, const std::string& blocks = "") {
  const std::string path = dir.Join(name);
  const std::string line = "rm -f " + Quote(path) + " && truncate -s " + std::to_string(megabytes) + "M " +
                           Quote(path) + " && mkreiserfs -ff -q " + args + " " + Quote(path) + " " + blocks + " 2>&1";
  int status = 0;
  const std::string out = Testing::Capture(line, &status);
  EXPECT_EQ(status, 0) << line << "\n" << out;
  return path;
}

// "Key: value" lines of debugreiserfs, values trimmed.
inline std::map<std::string, std::string> DumpSuperblock(const std::string& path) {
  return ResizerTest::ColonFields(Testing::Capture("debugreiserfs " + Quote(path) + " 2>/dev/null"), true);
}

// The used-block bitmap as `debugreiserfs -m` lists it, over `blocks`.
inline resizer::Bitmap DumpBitmap(const std::string& path, unsigned long long blocks) {
  resizer::Bitmap bitmap;
  bitmap.Init(blocks, 0);
  std::istringstream in(Testing::Capture("debugreiserfs -m " + Quote(path) + " 2>/dev/null"));
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '#') continue;
    any = true;
    // "#k: block B: Busy (a-b) Free(c-d) ..."
    std::size_t at = line.find(": ", line.find(": ") + 1);
    while (at != std::string::npos) {
      const auto busy = line.find("Busy", at), free = line.find("Free", at);
      const auto next = std::min(busy, free);
      if (next == std::string::npos) break;
      const auto open = line.find('(', next);
      const auto close = line.find(')', open);
      const std::string range = line.substr(open + 1, close - open - 1);
      const auto dash = range.find('-');
      const unsigned long long a = std::stoull(range.substr(0, dash));
      const unsigned long long b = dash == std::string::npos ? a : std::stoull(range.substr(dash + 1));
      if (next == busy && a < blocks) bitmap.SetRange(a, std::min(b + 1, blocks), true);
      at = close;
    }
  }
  EXPECT_TRUE(any) << "debugreiserfs -m listed no bitmap";
  return bitmap;
}

// A processor on the whole disk (or its first `sectors`), superblock read.
inline std::unique_ptr<resizer::ReiserFSProcessor> Open(Fdisk::SimpleDisk* disk, unsigned long long sectors = 0) {
  return CopyOnlyTest::Open<resizer::ReiserFSProcessor>(disk, 0, sectors);
}

// Whole blocks of an image file.
struct ImageBlocks {
  std::string path;
  unsigned int blockSize;

  std::vector<unsigned char> Get(unsigned long long block) const {
    return Testing::ReadFile(path, static_cast<std::size_t>(block * blockSize), blockSize);
  }
  void Put(unsigned long long block, const std::vector<unsigned char>& data) const {
    Testing::WriteFile(path, static_cast<std::size_t>(block * blockSize), data);
  }
  void SetBit(unsigned long long block, bool value, unsigned long long superblockBlock) const {
    const unsigned long long bpb = blockSize * 8ull;
    const unsigned long long group = block / bpb;
    const unsigned long long where = group == 0 ? superblockBlock + 1 : group * bpb;
    std::vector<unsigned char> bits = Get(where);
    const unsigned long long bit = block % bpb;
    if (value)
      bits[bit / 8] |= static_cast<unsigned char>(1u << (bit % 8));
    else
      bits[bit / 8] &= static_cast<unsigned char>(~(1u << (bit % 8)));
    Put(where, bits);
  }
};

}  // namespace ReiserTest
