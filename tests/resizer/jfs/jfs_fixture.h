#pragma once

// Fixtures of the JFS processor tests: images made at run time with
// mkfs.jfs, processors placed on them, what jfs_tune and jfs_debugfs say
// about the same images, and small editors for the pages the damage tests
// patch.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/bitmap.h"
#include "resizer/jfs/fs_jfs.h"
#include "resizer/jfs/jfs_format.h"
#include "testing/fdisk_disks.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/resizer/copy_only_fixture.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/image_fixture.h"

namespace JfsTest {

using Testing::Quote;
using ResizerTest::CodeOf;
using ResizerTest::OpenDisk;
using ResizerTest::Put16;
using ResizerTest::Put32;
using ResizerTest::Put64;

// A new sparse image of `bytes` made by `mkfs.jfs -q <args>`; fails the
// test when the tool fails.
inline std::string MakeImage(const Testing::TempDir& dir, const std::string& name, unsigned long long bytes,
                             const std::string& args = "") {
  const std::string path = dir.Join(name);
  const std::string line = "rm -f " + Quote(path) + " && truncate -s " + std::to_string(bytes) + " " + Quote(path) +
                           " && mkfs.jfs -q " + args + " " + Quote(path) + " 2>&1";
  int status = 0;
  const std::string out = Testing::Capture(line, &status);
  EXPECT_EQ(status, 0) << line << "\n" << out;
  return path;
}

// "Key: value" lines of `jfs_tune -l`, values trimmed.
inline std::map<std::string, std::string> Tune(const std::string& path) {
  return ResizerTest::ColonFields(Testing::Capture("jfs_tune -l " + Quote(path) + " 2>/dev/null"));
}

// jfs_debugfs run over a script of commands on stdin.
inline std::string Debugfs(const std::string& path, const std::string& commands) {
  return Testing::Capture("printf '%s' " + Quote(commands + "quit\n") + " | jfs_debugfs " + Quote(path) +
                          " 2>/dev/null");
}

// The bytes that jfs_debugfs's hexadecimal display ("d block offset x
// bytes") shows: its lines read "00000800:  FFFFFFFF 000000C0 ...", each
// group up to four bytes in disk order.
inline std::vector<unsigned char> DisplayedWords(const std::string& output) {
  std::vector<unsigned char> bytes;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    const std::string more = "- hit Enter to continue, e[x]it -";
    if (line.rfind(more, 0) == 0) line.erase(0, more.size());
    const auto colon = line.find(":  ");
    if (colon != 8 || line.find_first_not_of("0123456789abcdefABCDEF") != 8) continue;
    std::istringstream words(line.substr(colon + 3, 36));
    std::string w;
    while (words >> w) {
      if (w.size() % 2 != 0 || w.size() > 8 || w.find('|') != std::string::npos) break;
      for (std::size_t i = 0; i < w.size() / 2; ++i) bytes.push_back(static_cast<unsigned char>(std::stoul(w.substr(2 * i, 2), nullptr, 16)));
    }
  }
  return bytes;
}

// The working maps of every dmap, as jfs_debugfs displays them, in the
// processor's bit order; `blocks` bits of `blockSize` bytes.
inline resizer::Bitmap DisplayedDmaps(const std::string& path, unsigned long long blocks,
                                      unsigned int blockSize = 4096) {
  const unsigned long long dmaps = (blocks + 8191) / 8192;
  std::string script;
  for (unsigned long long k = 0; k < dmaps; ++k)
    // A page of the display is 16 lines; each further page waits for Enter.
    script += "d " + std::to_string((0x10000 + resizer::jfs::DmapPage(k) * 4096) / blockSize) + " 800 x 1024\n\n\n\n";
  const std::vector<unsigned char> bytes = DisplayedWords(Debugfs(path, script));
  EXPECT_EQ(bytes.size(), dmaps * 1024);
  resizer::Bitmap bitmap;
  bitmap.Init(blocks, 0);
  for (unsigned long long b = 0; b < blocks && b / 8 < bytes.size(); ++b) {
    // Item 0 of a word is the top bit of its little-endian value.
    const std::uint32_t word = Common::LoadLE32(bytes.data() + b / 32 * 4);
    if (resizer::jfs::MapWordItem(word, b % 32)) bitmap.Set(b, true);
  }
  return bitmap;
}

// A processor on the whole disk (or its first `sectors`), superblock read.
inline std::unique_ptr<resizer::JFSProcessor> Open(Fdisk::SimpleDisk* disk, unsigned long long sectors = 0) {
  return CopyOnlyTest::Open<resizer::JFSProcessor>(disk, 0, sectors);
}

// The text of what `f` throws, as 8-bit text for internal errors.
template <class F>
std::string InternalTextOf(F f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.GetCode() == 0x70001 ? ResizerTest::TextOf(e) : "code " + std::to_string(e.GetCode());
  }
  return "";
}

// Whole 4 KiB pages (and smaller pieces) of an image file.
struct Image {
  std::string path;
  std::vector<unsigned char> Get(unsigned long long offset, std::size_t bytes) const {
    return Testing::ReadFile(path, static_cast<std::size_t>(offset), bytes);
  }
  void Put(unsigned long long offset, const std::vector<unsigned char>& data) const {
    Testing::WriteFile(path, static_cast<std::size_t>(offset), data);
  }
  std::vector<unsigned char> Block(unsigned long long block) const { return Get(block * 4096, 4096); }
  void PutBlock(unsigned long long block, const std::vector<unsigned char>& data) const { Put(block * 4096, data); }
};

}  // namespace JfsTest
