#pragma once

// What the file-system tests do with a guest's listing and a processor's
// used-block bitmap: count the listing as the processors count, compare two
// listings, and copy only the used blocks of an image. Header-only: it uses
// the libraries it serves.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fdisk/ver2c/simple_disk.h"
#include "resizer/bitmap.h"
#include "testing/guest_vm.h"
#include "testing/temp_dir.h"

namespace Testing {

// Regular files once per inode (with their bytes and the sum of their link
// counts), directories and the other kinds.
struct GuestCounts {
  unsigned long long files = 0, directories = 0, bytes = 0, links = 0;
  unsigned long long symlinks = 0, fifos = 0, chars = 0, blocks = 0, sockets = 0;
};

inline GuestCounts CountListing(const std::vector<GuestFile>& list) {
  GuestCounts c;
  std::set<unsigned long long> seen;
  for (const auto& f : list) {
    if (f.kind.rfind("regular", 0) == 0) {
      if (!seen.insert(f.inode).second) continue;
      ++c.files;
      c.bytes += f.size;
      c.links += f.links;
    } else if (f.kind == "directory") {
      ++c.directories;
    } else if (f.kind == "symbolic link") {
      ++c.symlinks;
    } else if (f.kind == "fifo") {
      ++c.fifos;
    } else if (f.kind == "character special file") {
      ++c.chars;
    } else if (f.kind == "block special file") {
      ++c.blocks;
    } else if (f.kind == "socket") {
      ++c.sockets;
    }
  }
  return c;
}

// Sorted rows "path|kind|[links|]size|sha256": inode numbers differ between
// volumes, and so may the root's link count.
inline std::vector<std::string> ComparableListing(const std::vector<GuestFile>& list, bool withLinks) {
  std::vector<std::string> rows;
  for (const auto& f : list)
    rows.push_back(f.path + "|" + f.kind + "|" + (withLinks ? std::to_string(f.links) + "|" : std::string()) +
                   std::to_string(f.size) + "|" + f.sha256);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// <dir>/copy.img: a zeroed image the size of `source` holding only the
// blocks `used` marks, each `blockSize` bytes, read through `reader`
// (absolute 512-byte sectors of the source) when given, else from the file.
inline std::string CopyUsedBlocks(const TempDir& dir, const std::string& source, const resizer::Bitmap& used,
                                  unsigned int blockSize, Fdisk::SimpleDisk* reader = nullptr) {
  const std::string target = dir.Join("copy.img");
  std::error_code error;
  std::filesystem::remove(target, error);
  { std::ofstream create(target, std::ios::binary); }
  std::filesystem::resize_file(target, std::filesystem::file_size(source), error);
  EXPECT_FALSE(error) << target;
  const unsigned long long spb = blockSize / 512;
  // A megabyte at the most in one transfer.
  const unsigned long long most = std::max(1u, (1u << 20) / blockSize);
  std::vector<unsigned char> bytes;
  for (unsigned long long b = 0; b < used.Count();) {
    if (!used.Get(b)) {
      ++b;
      continue;
    }
    unsigned long long e = b;
    while (e < used.Count() && used.Get(e) && e - b < most) ++e;
    if (reader != nullptr) {
      bytes.resize(static_cast<std::size_t>((e - b) * blockSize));
      const Common::Error failed = reader->IoOp(Fdisk::DiskOpRead, b * spb, bytes.data(), (e - b) * spb);
      EXPECT_TRUE(failed.IsSuccess()) << "blocks " << b << " to " << e;
      if (!failed.IsSuccess()) break;
    } else {
      bytes = ReadFile(source, static_cast<std::size_t>(b * blockSize), static_cast<std::size_t>((e - b) * blockSize));
    }
    WriteFile(target, static_cast<std::size_t>(b * blockSize), bytes);
    b = e;
  }
  return target;
}

}  // namespace Testing
