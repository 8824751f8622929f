#pragma once

// Fixtures of the HFS+ processor tests: volumes that xorriso makes from a
// source tree at run time (the HFS+ partition of a hybrid image, cut out at
// its APM start and put through normalise.py), processors placed on them,
// and what partclone, file and blkid say about the same images.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/bitmap.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "tests/resizer/copy_only_fixture.h"

namespace HfsTest {

using CopyOnlyTest::CodeOf;
using CopyOnlyTest::FirstDifference;
using CopyOnlyTest::Patcher;
using CopyOnlyTest::Quote;

// The names every fixture tree holds: Cyrillic pairs of cases, Latin-1,
// Greek, a long name and a deep chain of folders, and enough files for the
// catalog to need index nodes.
inline std::string MakeSource(const Testing::TempDir& dir, const std::string& name = "src") {
  const std::string src = dir.Join(name);
  std::string script = "set -e; mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                       " && mkdir -p deep/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t"
                       " && echo deep > deep/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/leaf.txt"
                       " && mkdir names && for n in 'яблоко' 'Яблоко2' 'Ёж' 'ёлка' 'Ärger' 'äpfel' 'Ωmega' 'ωmega2'"
                       " 'Zebra' 'apple' 'MiXeD.Case' '" +
                       std::string(200, 'L') +
                       "'; do echo \"$n\" > \"names/$n\"; done"
                       " && mkdir many && for i in $(seq 1 400); do echo $i > many/file-$i.txt; done"
                       " && head -c 300000 /dev/urandom > random.bin && echo top > top.txt";
  EXPECT_EQ(Testing::RunShell(script), 0) << script;
  return src;
}

// The hybrid image's HFS+ partition start in 512-byte sectors.
inline unsigned long long ApmStart(const std::string& iso) {
  const std::string report = Testing::Capture("xorriso -indev " + Quote(iso) + " -report_system_area plain 2>&1");
  std::smatch m;
  const std::regex start(R"(APM start and size :\s+2\s+(\d+)\s+(\d+))");
  EXPECT_TRUE(std::regex_search(report, m, start)) << "xorriso (package xorriso) gave no APM:\n" << report;
  return m.empty() ? 0 : std::stoull(m[1]);
}

inline unsigned long long ApmSize(const std::string& iso) {
  const std::string report = Testing::Capture("xorriso -indev " + Quote(iso) + " -report_system_area plain 2>&1");
  std::smatch m;
  const std::regex start(R"(APM start and size :\s+2\s+(\d+)\s+(\d+))");
  EXPECT_TRUE(std::regex_search(report, m, start)) << report;
  return m.empty() ? 0 : std::stoull(m[2]);
}

inline std::string MakeIso(const Testing::TempDir& dir, const std::string& src, unsigned int blockSize,
                           const std::string& name) {
  const std::string iso = dir.Join(name + ".iso");
  const std::string line = "xorriso -as mkisofs -hfsplus -hfsplus-block-size " + std::to_string(blockSize) +
                           " -hfsplus-serial-no 0123456789ABCDEF -V HFSVOL -o " + Quote(iso) + " " + Quote(src) +
                           " 2>&1";
  int status = 0;
  const std::string out = Testing::Capture(line, &status);
  EXPECT_EQ(status, 0) << "xorriso (package xorriso): " << line << "\n" << out;
  return iso;
}

// normalise.py over the image's HFS+ partition.
inline std::string Normalise(const Testing::TempDir& dir, const std::string& iso, const std::string& name,
                             const std::string& args = "") {
  const std::string out = dir.Join(name);
  const std::string line = "python3 " + Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/normalise.py")) + " " +
                           Quote(iso) + " " + std::to_string(ApmStart(iso)) + " " + Quote(out) + " " + args + " 2>&1";
  int status = 0;
  const std::string text = Testing::Capture(line, &status);
  EXPECT_EQ(status, 0) << line << "\n" << text;
  return out;
}

// The partition as xorriso wrote it, cut at its APM start and size.
inline std::string CutRaw(const Testing::TempDir& dir, const std::string& iso, const std::string& name) {
  const std::string out = dir.Join(name);
  const std::string line = "dd if=" + Quote(iso) + " of=" + Quote(out) + " bs=512 skip=" +
                           std::to_string(ApmStart(iso)) + " count=" + std::to_string(ApmSize(iso)) +
                           " status=none";
  EXPECT_EQ(Testing::RunShell(line), 0) << line;
  return out;
}

template <class P = resizer::HFSPlusProcessor>
std::unique_ptr<P> Open(Fdisk::SimpleDisk* disk, unsigned long long first = 0, unsigned long long sectors = 0) {
  return CopyOnlyTest::Open<P>(disk, first, sectors);
}

// The used blocks of `partclone.hfsp -D`'s domain log (status +), as a
// bitmap of `blocks` blocks of `blockSize` bytes.
inline resizer::Bitmap PartcloneUsed(const std::string& image, unsigned long long blocks, unsigned int blockSize) {
  const std::string domain = image + ".domain";
  const std::string line = "partclone.hfsp -D -s " + Quote(image) + " -o " + Quote(domain) + " -L /dev/null 2>&1";
  int status = 0;
  const std::string out = Testing::Capture(line, &status);
  EXPECT_EQ(status, 0) << "partclone.hfsp (package partclone): " << out;
  resizer::Bitmap used;
  used.Init(blocks, 0);
  std::ifstream in(domain);
  std::string text;
  bool table = false;
  while (std::getline(in, text)) {
    if (text.rfind("#      pos", 0) == 0) {
      table = true;
      continue;
    }
    if (!table || text.empty() || text[0] == '#') continue;
    std::istringstream fields(text);
    std::string pos, size, state;
    fields >> pos >> size >> state;
    if (state != "+") continue;
    const unsigned long long first = std::stoull(pos, nullptr, 16) / blockSize;
    const unsigned long long end = first + std::stoull(size, nullptr, 16) / blockSize;
    EXPECT_LE(end, blocks);
    used.SetRange(first, std::min(end, blocks), true);
  }
  return used;
}

// The volume header's big-endian word at `offset`.
inline unsigned int HeaderWord(const std::string& image, unsigned int offset) {
  return Common::LoadBE32(Testing::ReadFile(image, 1024 + offset, 4).data());
}

// Byte offset of the first block of a special-file fork (header offset of
// the fork) in an image.
inline unsigned long long ForkStart(const std::string& image, unsigned int forkOffset) {
  return static_cast<unsigned long long>(HeaderWord(image, forkOffset + 16)) * HeaderWord(image, 40);
}

}  // namespace HfsTest
