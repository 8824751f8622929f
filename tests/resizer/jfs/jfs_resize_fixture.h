#pragma once

// Sources for the JFS resize tests: volumes made by mkfs.jfs and filled by
// the real kernel with sparse and fragmented files (one of holes alone),
// directories whose index tables and trees leave the inode, extended
// attributes in extents (also on an empty file and a device) and symbolic
// links on both sides of the inline limit. Each is made once per test
// binary and copied per test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "resizer/jfs/fs_jfs.h"
#include "testing/guest_listing.h"
#include "testing/guest_vm.h"
#include "tests/resizer/jfs/jfs_fixture.h"

namespace JfsResizeTest {

using JfsTest::Quote;

inline std::string Shell(const std::string& line) {
  int status = 0;
  const std::string out = Testing::Capture(line + " 2>&1", &status);
  EXPECT_EQ(status, 0) << line << "\n" << out;
  return out;
}

// The tree and the steps the guest runs after extracting it: holes and
// extended attributes are made by the kernel.
// With `keyOnly` only the key of the tree is made, not the tar.
inline std::string MakeTar(const Testing::TempDir& dir, std::string* key = nullptr, bool keyOnly = false) {
  const std::string src = dir.Join("src"), tar = dir.Join("tree.tar");
  std::string s;
  s += "mkdir many deep data links dev; ";
  s += "for f in $(seq 1 60); do echo \"entry $f\" > many/f$f; done; ";
  s += "for f in $(seq 1 4100); do : > deep/a-rather-long-file-name-that-takes-several-slots-$f; done; ";
  s += "head -c 40960 /dev/urandom > data/ten; head -c 700000 /dev/urandom > data/big; ";
  s += "for n in 100 200 300; do ln -s $(printf 'x%.0s' $(seq 1 $n)) links/sym$n; done; ";
  s += "echo shared > links/hard1; ln links/hard1 links/hard2; ";
  s += "mknod dev/char c 1 3; mkfifo dev/fifo; : > data/empty-ea; ";
  s += "printf '#include <stdlib.h>\\n#include <string.h>\\n#include <sys/xattr.h>\\n"
       "int main(int c, char** v) { size_t n = strtoul(v[3], 0, 10); char* b = malloc(n); memset(b, 101, n);"
       " return c != 4 || setxattr(v[1], v[2], b, n, 0) != 0; }\\n' > ../setx.c; ";
  s += "gcc -static -O1 -o .setx ../setx.c; ";
  // Fragments: every other block written, so that each is an extent of
  // its own at its own logical offset.
  s += "printf '%s\\n' "
       "'dd if=/dev/urandom of=data/sparse bs=4096 seek=1000 count=2 2>/dev/null' "
       "'dd if=/dev/urandom of=data/sparse bs=4096 seek=5 count=3 conv=notrunc 2>/dev/null' "
       "'dd if=/dev/zero of=data/holes bs=1 count=0 seek=3000000 2>/dev/null' "
       "'for i in $(seq 0 19); do dd if=/dev/urandom of=data/frag20 bs=4096 seek=$((i*2+1)) count=1 conv=notrunc "
       "2>/dev/null; done' "
       "'for i in $(seq 0 299); do dd if=/dev/urandom of=data/frag300 bs=4096 seek=$((i*2)) count=1 conv=notrunc "
       "2>/dev/null; done' "
       "'echo b > data/ea-block; ./.setx data/ea-block user.big 3000' "
       "'./.setx data/empty-ea user.big 3000' "
       "'./.setx dev/char trusted.big 3000' "
       "'./.setx many user.dir 2000' "
       "'rm -f many/f1 many/f2 many/f3 .setx' > .guest-run; ";
  if (key != nullptr) *key = std::to_string(std::hash<std::string>{}(s));
  if (keyOnly) return "";
  s = "set -e; rm -rf " + Quote(src) + "; mkdir -p " + Quote(src) + "; cd " + Quote(src) + "; " + s;
  s += "tar -cf " + Quote(tar) + " .\n";
  const std::string script = dir.Join("make-tree.sh");
  std::ofstream(script) << s;
  Shell("bash " + Quote(script));
  return tar;
}

// A source whose files are packed into one-block holes when it shrinks:
// files "a" and "b" written a block at a time in turn (reopened each time,
// so that the kernel lets them share the allocation group and interleaves
// their blocks), then `files` files of `blocks` blocks each above them, each
// one extent; "b" is removed last, leaving a hole between every two blocks
// of "a". Each of those files carries a small attribute, which the kernel
// keeps inline, in the inode's last 128 bytes. The tar carries the static
// writer and the guest's script.
inline std::string MakeScatteredTar(const Testing::TempDir& dir, unsigned int pairs, unsigned int files,
                                    unsigned int blocks, std::string* key = nullptr, bool keyOnly = false) {
  std::string code =
      "#include <fcntl.h>\n#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n#include <sys/xattr.h>\n"
      "#include <unistd.h>\n"
      "static unsigned char buf[4096 * 64];\n"
      "static int put(const char* name, long at, size_t n, unsigned long seed) {\n"
      "  unsigned x = (unsigned)seed * 2654435761u + 1;\n"
      "  for (size_t i = 0; i < n; ++i) { x = x * 1103515245u + 12345u; buf[i] = (unsigned char)(x >> 24); }\n"
      "  int fd = open(name, O_WRONLY | O_CREAT, 0644);\n"
      "  if (fd < 0) return 1;\n"
      "  int bad = pwrite(fd, buf, n, at) != (ssize_t)n;\n"
      "  return close(fd) != 0 || bad;\n"
      "}\n"
      "int main(int c, char** v) {\n"
      "  if (c != 4) return 2;\n"
      "  long k = atol(v[1]), m = atol(v[2]), n = atol(v[3]);\n"
      "  char name[32];\n"
      "  if (n < 1 || n > 64) return 2;\n"
      "  for (long i = 0; i < k; ++i)\n"
      "    if (put(\"a\", i * 4096, 4096, i) || put(\"b\", i * 4096, 4096, 1000000 + i)) return 1;\n"
      "  for (long j = 0; j < m; ++j) {\n"
      "    snprintf(name, sizeof name, \"w%ld\", j);\n"
      "    if (put(name, 0, n * 4096, 2000000 + j)) return 1;\n"
      "    char tag[32];\n"
      "    snprintf(tag, sizeof tag, \"inline-%ld\", j);\n"
      "    if (setxattr(name, \"user.tag\", tag, strlen(tag), 0) != 0) return 1;\n"
      "  }\n"
      "  sync();\n"
      "  return unlink(\"b\") != 0;\n"
      "}\n";
  const std::string run = "./.spread " + std::to_string(pairs) + " " + std::to_string(files) + " " +
                          std::to_string(blocks) + "\nrm -f .spread\n";
  if (key != nullptr) *key = std::to_string(std::hash<std::string>{}(code + run));
  if (keyOnly) return "";
  const std::string src = dir.Join("src"), tar = dir.Join("tree.tar"), c = dir.Join("spread.c");
  std::ofstream(c) << code;
  Shell("rm -rf " + Quote(src) + " && mkdir -p " + Quote(src) + " && gcc -static -O1 -o " + Quote(src + "/.spread") +
        " " + Quote(c));
  std::ofstream(src + "/.guest-run") << run;
  Shell("tar -C " + Quote(src) + " -cf " + Quote(tar) + " .");
  return tar;
}

// The filled source, made once for the build folder (the guest's cache)
// and shared by every test process: the image and the guest's listing.
class Sources {
 public:
  static constexpr unsigned int kScatteredPairs = 2400, kScatteredFiles = 120, kScatteredBlocks = 18;
  static Sources& Get() {
    static Sources sources;
    return sources;
  }
  // "filled": a 64 MiB volume the guest filled; "crashed": the same tree,
  // stopped while mounted (read through a virtual replay); "files60" and
  // "files61": 60 or 61 files in the root, so 64 or 65 inodes in use;
  // "scattered": 32 MiB, 2,400 blocks of "a" with a hole after each and
  // 120 files of 18 blocks above them, each with an inline attribute
  // (`MakeScatteredTar`).
  // "late": a new 64 MiB volume given a small tree (`kLateTree`: nested
  // folders, a folder of names that fill tree pages, files of one byte to
  // five blocks, a hard link, two symbolic links) and unmounted; its volume
  // before the guest wrote it is `Before("late")`.
  const std::string& Image(const std::string& kind = "filled") {
    if (m_images[kind].empty()) Make(kind);
    return m_images[kind];
  }
  const std::string& Filled() { return Image("filled"); }
  // The volume as mkfs.jfs left it, before the guest wrote the tree.
  const std::string& Before(const std::string& kind) {
    Image(kind);
    return m_before[kind];
  }
  static constexpr const char* kLateTree =
      "mkdir -p a/b/c/d wide && echo one > a/b/c/d/leaf && printf x > a/byte && "
      "head -c 5000 /dev/urandom > a/b/two-blocks && head -c 20000 /dev/urandom > five-blocks && "
      "for i in $(seq 1 40); do echo $i > wide/a-name-long-enough-to-take-several-slots-$i; done && "
      "ln a/byte a/b/byte-again && ln -s a/b/c short-link && "
      "ln -s $(printf 'y%.0s' $(seq 1 300)) long-link";
  // The guest's listing of the volume (when crashed, just before the
  // stop).
  const std::vector<Testing::GuestFile>& Listing(const std::string& kind = "filled") {
    Image(kind);
    return m_listings[kind];
  }

 private:
  void Make(const std::string& kind) {
    Testing::TempDir scratch;
    std::string key = "v1";
    const bool small = kind == "files60" || kind == "files61", scattered = kind == "scattered",
               late = kind == "late";
    if (scattered) {
      MakeScatteredTar(scratch, kScatteredPairs, kScatteredFiles, kScatteredBlocks, &key, true);
    } else if (late) {
      key = std::to_string(std::hash<std::string>{}(kLateTree));
    } else if (!small) {
      MakeTar(scratch, &key, true);
    }
    // Made and listed before the stop, not after a replay by jfsutils.
    if (kind == "crashed") key += "-listed";
    // The tree is made only when the cache lacks the volume.
    auto makeTar = [&]() {
      if (scattered) return MakeScatteredTar(scratch, kScatteredPairs, kScatteredFiles, kScatteredBlocks);
      if (late) {
        const std::string src = scratch.Join("src"), tar = scratch.Join("tree.tar");
        Shell("mkdir -p " + Quote(src) + " && cd " + Quote(src) + " && " + kLateTree + " && tar -cf " + Quote(tar) +
              " .");
        return tar;
      }
      if (!small) return MakeTar(scratch);
      const std::string src = scratch.Join("src"), tar = scratch.Join("tree.tar");
      Shell("mkdir -p " + Quote(src) + " && cd " + Quote(src) + " && for f in $(seq 1 " + kind.substr(5) +
            "); do echo $f > f$f; done && tar -cf " + Quote(tar) + " .");
      return tar;
    };
    const std::string dir = Testing::GuestVm::CacheDir() + "/jfs-resize";
    std::filesystem::create_directories(dir);
    const std::string base = dir + "/" + kind + "-" + key;
    const int lock = ::open((dir + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    if (!std::filesystem::exists(base + ".list")) {
      const std::string image =
          JfsTest::MakeImage(scratch, "made.img", (scattered ? 32ull : 64ull) << 20, "-L resized");
      // A crashed volume is listed by the kernel just before the stop, every
      // file fsynced: what a replay of its log must give back. (The kernel
      // never replays a JFS log, and jfs_fsck's replay fails on this
      // kernel's records, so neither can list a replayed copy as a
      // reference.)
      std::vector<Testing::GuestFile> listing;
      if (late) Shell("cp --sparse=always " + Quote(image) + " " + Quote(base + "-before.img"));
      if (kind == "crashed") {
        listing = Testing::GuestVm::CrashAndList("jfs", image, makeTar());
      } else {
        listing = Testing::GuestVm::FillAndList("jfs", image, makeTar());
      }
      if (!listing.empty()) {
        Shell("cp --sparse=always " + Quote(image) + " " + Quote(base + ".img"));
        std::ofstream out(base + ".list.new");
        for (const auto& f : listing)
          out << f.kind << '|' << f.links << '|' << f.size << '|' << f.inode << '|' << f.sha256 << '|' << f.path
              << '\n';
        out.close();
        std::filesystem::rename(base + ".list.new", base + ".list");
      }
    }
    if (lock >= 0) ::close(lock);
    std::ifstream in(base + ".list");
    std::string line;
    auto& listing = m_listings[kind];
    while (std::getline(in, line)) {
      Testing::GuestFile f;
      std::size_t at = 0;
      auto field = [&]() {
        const std::size_t bar = line.find('|', at);
        std::string v = line.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
        at = bar == std::string::npos ? line.size() : bar + 1;
        return v;
      };
      f.kind = field();
      f.links = std::stoull(field());
      f.size = std::stoull(field());
      f.inode = std::stoull(field());
      f.sha256 = field();
      f.path = line.substr(at);
      listing.push_back(f);
    }
    if (!listing.empty()) m_images[kind] = base + ".img";
    if (late) m_before[kind] = base + "-before.img";
    ASSERT_FALSE(m_images[kind].empty()) << "no " << kind << " source";
  }

  std::map<std::string, std::string> m_images, m_before;
  std::map<std::string, std::vector<Testing::GuestFile>> m_listings;
};

// `image` copied into a new file of `bytes` at byte `at`.
inline std::string Place(const Testing::TempDir& dir, const std::string& name, const std::string& image,
                         unsigned long long at, unsigned long long bytes) {
  const std::string path = dir.Join(name);
  Shell("rm -f " + Quote(path) + " && truncate -s " + std::to_string(bytes) + " " + Quote(path) +
        " && dd if=" + Quote(image) + " of=" + Quote(path) + " bs=4096 seek=" + std::to_string(at / 4096) +
        " conv=notrunc,sparse status=none");
  return path;
}

inline std::unique_ptr<resizer::JFSProcessor> Place(Fdisk::SimpleDisk* disk, unsigned long long first,
                                                    unsigned long long sectors) {
  auto p = std::make_unique<resizer::JFSProcessor>();
  p->SetPlacement(disk, 0, first, sectors, nullptr, nullptr, nullptr, nullptr);
  return p;
}

inline FormatParameters Keep() {
  FormatParameters format;
  format.BlockSize = 0;
  return format;
}

}  // namespace JfsResizeTest
