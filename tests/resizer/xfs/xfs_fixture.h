#pragma once

// Fixtures of the XFS processor tests: version-4 images made at run time
// with mkfs.xfs on sparse files, processors placed on them, and what xfs_db
// says about the same images.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/bitmap.h"
#include "resizer/xfs/xfs_processor.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "tests/resizer/copy_only_fixture.h"

namespace XfsTest {

using CopyOnlyTest::CodeOf;
using CopyOnlyTest::FirstDifference;
using CopyOnlyTest::Patcher;
using CopyOnlyTest::Quote;

// A prototype file for mkfs.xfs -p: a few files, a directory and a link,
// content made in `dir`.
inline std::string MakePrototype(const Testing::TempDir& dir) {
  const std::string src = dir.Join("src");
  EXPECT_EQ(Testing::RunShell("mkdir -p " + Quote(src) + "/sub && seq 1 30000 > " + Quote(src) +
                              "/numbers && head -c 700000 /dev/urandom > " + Quote(src) + "/random && echo hi > " +
                              Quote(src) + "/sub/hello"),
            0);
  const std::string proto = dir.Join("proto");
  std::ofstream out(proto);
  out << "/dev/null\n0 0\nd--755 0 0\n"
      << "numbers ---644 0 0 " << src << "/numbers\n"
      << "random ---644 0 0 " << src << "/random\n"
      << "sub d--755 0 0\n"
      << "hello ---644 0 0 " << src << "/sub/hello\n"
      << "link l--777 0 0 hello\n"
      << "$\n$\n";
  return proto;
}

// A new sparse image of `megabytes` made by `mkfs.xfs -q -f <args>`; fails
// the test when the tool fails.
inline std::string MakeImage(const Testing::TempDir& dir, const std::string& name, unsigned int megabytes,
                             const std::string& args) {
  const std::string path = dir.Join(name);
  const std::string line = "rm -f " + Quote(path) + " && truncate -s " + std::to_string(megabytes) + "M " +
                           Quote(path) + " && mkfs.xfs -q -f " + args + " " + Quote(path) + " 2>&1";
  int status = 0;
  const std::string out = Testing::Capture(line, &status);
  EXPECT_EQ(status, 0) << line << "\n" << out;
  return path;
}

inline std::string MakeV4(const Testing::TempDir& dir, const std::string& name, const std::string& args = "",
                          unsigned int megabytes = 320) {
  return MakeImage(dir, name, megabytes, "-m crc=0 " + args);
}

// `xfs_db -r -c <command>`'s output.
inline std::string Db(const std::string& path, const std::string& commands) {
  return Testing::Capture("xfs_db -r " + commands + " " + Quote(path) + " 2>/dev/null");
}

// "name = value" of the primary superblock.
inline std::map<std::string, std::string> SuperblockFields(const std::string& path) {
  std::map<std::string, std::string> fields;
  std::istringstream in(Db(path, "-c 'sb 0' -c p"));
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find(" = ");
    if (eq != std::string::npos) fields.emplace(line.substr(0, eq), line.substr(eq + 3));
  }
  return fields;
}

struct Extent {
  unsigned long long group, start, count;
};

// The free extents `xfs_db freesp -d` lists (free-list blocks included).
inline std::vector<Extent> FreeExtents(const std::string& path) {
  std::vector<Extent> extents;
  std::istringstream in(Db(path, "-c 'freesp -d'"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Extent e{};
    std::string rest;
    if (fields >> e.group >> e.start >> e.count && !(fields >> rest)) extents.push_back(e);
  }
  EXPECT_FALSE(extents.empty()) << "xfs_db freesp listed nothing for " << path;
  return extents;
}

// The used-block bitmap as the oracle sees it: every block but the free
// extents, as group x group blocks + group block.
inline resizer::Bitmap OracleBitmap(const std::string& path, unsigned long long blocks, unsigned long long groupBlocks) {
  resizer::Bitmap bitmap;
  bitmap.Init(blocks, 0);
  bitmap.SetRange(0, blocks, true);
  for (const Extent& e : FreeExtents(path)) {
    const unsigned long long first = e.group * groupBlocks + e.start;
    EXPECT_LE(first + e.count, blocks);
    if (first + e.count <= blocks) bitmap.SetRange(first, first + e.count, false);
  }
  return bitmap;
}

// `xfs_repair -n`'s status (0: nothing to repair) and output.
inline int Repair(const std::string& path, std::string* out = nullptr) {
  int status = 0;
  std::string text = Testing::Capture("xfs_repair -n -f " + Quote(path) + " 2>&1", &status);
  if (out != nullptr) *out = text;
  return status;
}

inline std::unique_ptr<resizer::XFSProcessor> Place(Fdisk::SimpleDisk* disk, unsigned long long first = 0,
                                                    unsigned long long sectors = 0) {
  return CopyOnlyTest::Place<resizer::XFSProcessor>(disk, first, sectors);
}

// A processor on the whole disk, superblock read.
inline std::unique_ptr<resizer::XFSProcessor> Open(Fdisk::SimpleDisk* disk, unsigned long long first = 0,
                                                   unsigned long long sectors = 0) {
  return CopyOnlyTest::Open<resizer::XFSProcessor>(disk, first, sectors);
}

// Big-endian patches into an image file.
inline void PatchBE32(const std::string& path, unsigned long long at, unsigned int value) {
  std::vector<unsigned char> b(4);
  Common::StoreBE32(b.data(), value);
  Testing::WriteFile(path, static_cast<std::size_t>(at), b);
}
inline void PatchBE16(const std::string& path, unsigned long long at, unsigned int value) {
  std::vector<unsigned char> b(2);
  Common::StoreBE16(b.data(), static_cast<std::uint16_t>(value));
  Testing::WriteFile(path, static_cast<std::size_t>(at), b);
}
inline void PatchBE64(const std::string& path, unsigned long long at, unsigned long long value) {
  std::vector<unsigned char> b(8);
  Common::StoreBE64(b.data(), value);
  Testing::WriteFile(path, static_cast<std::size_t>(at), b);
}
inline void PatchByte(const std::string& path, unsigned long long at, unsigned char value) {
  Testing::WriteFile(path, static_cast<std::size_t>(at), std::vector<unsigned char>{value});
}

}  // namespace XfsTest
