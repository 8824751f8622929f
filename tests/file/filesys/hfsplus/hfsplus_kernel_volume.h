#pragma once

// A grown xorriso volume that the guest kernel filled from a tree kept
// beside it: folders, a composed name, files of 0 to 300,000 bytes, a file
// with three hard links, symbolic links (one of them 2,000 bytes long), a
// FIFO and a character device. The guest listed it in the same boot; the
// listing, the tree and its tar are kept with the image, made once per
// build directory under a lock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/guest_cache.h"
#include "testing/guest_vm.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/file/filesys/hfsplus/hfsplus_mounted_volume.h"

namespace HfsEngineTest {

struct KernelVolume {
  std::string image;  // the volume, never written by a test (copy it first)
  std::string tree;   // what the tar held, file by file
  std::string tar;
  std::vector<Testing::GuestFile> listing;  // the guest's, sorted by path
};

// The 2,000-byte target of links/long.
inline std::string LongLinkTarget() {
  std::string target;
  while (target.size() < 1998) target += "x/";
  return target + "yy";
}

inline void SaveListing(const std::string& path, const std::vector<Testing::GuestFile>& files) {
  std::ofstream out(path);
  for (const Testing::GuestFile& f : files)
    out << f.kind << '\t' << f.links << '\t' << f.size << '\t' << f.inode << '\t' << f.sha256 << '\t' << f.target
        << '\t' << f.path << '\n';
}

inline std::vector<Testing::GuestFile> LoadListing(const std::string& path) {
  std::vector<Testing::GuestFile> files;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Testing::GuestFile f;
    std::string links, size, inode;
    std::getline(fields, f.kind, '\t');
    std::getline(fields, links, '\t');
    std::getline(fields, size, '\t');
    std::getline(fields, inode, '\t');
    std::getline(fields, f.sha256, '\t');
    std::getline(fields, f.target, '\t');
    std::getline(fields, f.path);
    f.links = std::stoull(links);
    f.size = std::stoull(size);
    f.inode = std::stoull(inode);
    files.push_back(f);
  }
  return files;
}

// The paths in composed form (NFC, python3's unicodedata): the catalog
// keeps names decomposed, as the tool and 7-Zip list them; the kernel
// composes what it lists.
inline std::vector<std::string> ComposedPaths(const std::vector<std::string>& paths) {
  Testing::TempDir dir;
  const std::string list = dir.Join("paths");
  {
    std::ofstream out(list, std::ios::binary);
    for (const std::string& p : paths) out << p << '\n';
  }
  std::vector<std::string> composed;
  std::istringstream in(Testing::Capture(
      "python3 -c 'import sys, unicodedata; sys.stdout.write(unicodedata.normalize(\"NFC\", sys.stdin.read()))' < " +
      Quote(list)));
  for (std::string line; std::getline(in, line);) composed.push_back(line);
  EXPECT_EQ(composed.size(), paths.size());
  return composed;
}

inline KernelVolume KernelFilledVolume() {
  KernelVolume v;
  Testing::GuestCacheLock lock("hfsplus-objects-1");
  const std::string dir = lock.Dir();
  v.image = dir + "/kernel.img";
  v.tree = dir + "/tree";
  v.tar = dir + "/tree.tar";
  const std::string ready = dir + "/ready";
  if (!std::filesystem::exists(ready)) {
    Testing::TempDir work;
    const std::string src = work.Join("src");
    EXPECT_EQ(Testing::RunShell("mkdir -p " + Quote(src) + "/base && echo base > " + Quote(src) + "/base/one"), 0);
    const std::string made = MakeGrown(work, MakeIso(work, src), false, "k.img");
    std::filesystem::remove_all(v.tree);
    const std::string script =
        "set -e; mkdir -p " + Quote(v.tree) + " && cd " + Quote(v.tree) +
        " && mkdir -p base docs/sub data links && echo base > base/one && echo top > top.txt"
        " && seq 1 2000 > docs/readme.txt && : > docs/empty && echo deep > docs/sub/deep.txt"
        " && echo composed > \"docs/caf$(printf '\\303\\251').txt\""
        " && head -c 300000 /dev/urandom > data/big.bin && head -c 9000 /dev/urandom > data/mid.bin"
        " && ln data/mid.bin links/mid-again && ln data/mid.bin docs/sub/mid-third"
        " && ln -s ../docs/readme.txt links/short && ln -s /nowhere links/dangling"
        " && ln -s " + Quote(LongLinkTarget()) + " links/long"
        " && printf '%s\\n' 'mkfifo links/fifo' 'mknod links/cdev c 1 3' > .guest-run"
        " && tar -cf " + Quote(v.tar) + " . && rm .guest-run";
    EXPECT_EQ(Testing::RunShell(script), 0) << script;
    const std::vector<Testing::GuestFile> files = Testing::GuestVm::FillAndList("hfsplus", made, v.tar);
    if (!files.empty()) {
      SaveListing(dir + "/kernel.list", files);
      // The kernel marks only the primary header clean at its unmount; the
      // alternate's stale "inconsistent" bit would keep every copy
      // read-only.
      const auto size = std::filesystem::file_size(made);
      Testing::WriteFile(made, size - 1024 + 4, Testing::ReadFile(made, kVolumeHeaderOffset + 4, 4));
      EXPECT_EQ(Testing::RunShell("cp " + Quote(made) + " " + Quote(v.image) + " && touch " + Quote(ready)), 0);
    }
  }
  lock.Release();
  EXPECT_TRUE(std::filesystem::exists(ready)) << "no guest-filled volume";
  v.listing = LoadListing(dir + "/kernel.list");
  return v;
}

}  // namespace HfsEngineTest
