#pragma once

// Sources of the resize tests: ReiserFS volumes of both formats filled by
// the kernel in a guest, one of them crash-stopped with committed
// transactions in its journal, each with the guest's listing of its files.
// Guest fills are slow, so each source is made once per build directory
// (beside the guest's kernel cache, under a lock that parallel tests share)
// and copied for every test.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/guest_listing.h"
#include "testing/guest_vm.h"
#include "tests/resizer/reiserfs/reiser_fixture.h"

namespace ReiserTest {

struct GuestSource {
  std::string image;                 // in the cache: copy it before writing
  std::vector<std::string> listing;  // Testing::ComparableListing rows
  bool listed = true;                // false: no guest reads this format
};

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path);
  for (const auto& line : lines) out << line << "\n";
}

// A tree with every kind of file, enough small files for an internal node
// and files large enough for indirect items. Its ./.guest-run (run by the
// guest after the extraction) writes a filler, then more files behind it,
// and removes the filler: the used blocks end far beyond their count.
inline std::string MakeSourceTar(const std::string& dir, const std::string& name) {
  const std::string src = dir + "/" + name + ".src", tar = dir + "/" + name + ".tar";
  std::string script = "set -e; rm -rf " + Quote(src) + "; mkdir -p " + Quote(src) + "; cd " + Quote(src) + "; ";
  script += "for d in 0 1 2 3 4 5; do mkdir -p d$d/inner; for f in $(seq 1 40); do echo \"$d $f\" > d$d/f$f; done; done; ";
  script += "head -c 300000 /dev/urandom > big; head -c 900000 /dev/urandom > d1/inner/huge; ";
  script += "echo shared > linked; ln linked d2/second; ln -s big symlink; mkfifo fifo; mknod char c 1 3; : > empty; ";
  int status = 0;
  const std::string out = Testing::Capture("bash -c " + Quote(script) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  std::ofstream(src + "/.guest-run") << "dd if=/dev/zero of=filler bs=1024 count=16384 2>/dev/null\n"
                                        "mkdir late\n"
                                        "i=1; while [ $i -le 30 ]; do echo late $i > late/f$i; i=$((i+1)); done\n"
                                        "cp big late/big-copy\n"
                                        "head -c 200000 d1/inner/huge > late/part\n"
                                        "rm filler\n";
  Testing::Capture("cd " + Quote(src) + " && tar -cf " + Quote(tar) + " .", &status);
  EXPECT_EQ(status, 0);
  return tar;
}

inline std::string MakeLateTar(const std::string& dir) {
  const std::string src = dir + "/late.src", tar = dir + "/late.tar";
  const std::string script = "set -e; rm -rf " + Quote(src) + "; mkdir -p " + Quote(src) + "/crash; cd " + Quote(src) +
                             "; for f in 1 2 3 4 5 6; do echo crash $f > crash/n$f; done; "
                             "head -c 100000 /dev/urandom > crash/data; tar -cf " + Quote(tar) + " .";
  int status = 0;
  const std::string out = Testing::Capture("bash -c " + Quote(script) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  return tar;
}

// "s36" (format 3.6), "s35" (format 3.5), "j36" (format 3.6 with a journal
// of 1024 blocks), "c36" (s36 crash-stopped after a few more files; its
// listing is the kernel's after its own replay).
inline GuestSource CachedSource(const std::string& name) {
  const std::string dir = Testing::GuestVm::CacheDir() + "/reiserfs-resize-sources-1";
  std::filesystem::create_directories(dir);
  const int lock = ::open((dir + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  EXPECT_GE(lock, 0);
  if (lock >= 0) {
    EXPECT_EQ(::flock(lock, LOCK_EX), 0);
  }
  GuestSource source{dir + "/" + name + ".img", {}};
  const std::string list = dir + "/" + name + ".list";
  auto make = [&](const std::string& which, const std::string& args) {
    const std::string image = dir + "/" + which + ".img";
    int status = 0;
    const std::string out = Testing::Capture("rm -f " + Quote(image) + " && truncate -s 64M " + Quote(image) +
                                                 " && mkreiserfs -ff -q " + args + " " + Quote(image) + " 2>&1",
                                             &status);
    EXPECT_EQ(status, 0) << out;
    const auto files = Testing::GuestVm::FillAndList("reiserfs", image, MakeSourceTar(dir, which));
    if (files.empty()) return false;
    WriteLines(dir + "/" + which + ".list", Testing::ComparableListing(files, false));
    return true;
  };
  bool made = std::filesystem::exists(list);
  if (!made && name == "s36") made = make("s36", "-b 4096 -l source");
  // A journal of 1024 blocks, not the standard 8192: the non-standard
  // journal's magic.
  if (!made && name == "j36") made = make("j36", "-b 4096 -s 1025 -l source");
  if (!made && name == "s35") {
    // Debian's kernel refuses the 35-byte empty directory items of format
    // 3.5 (mkreiserfs's root among them: "item entry count seems wrong"),
    // so no guest fills such a volume; the source is mkreiserfs's own.
    int status = 0;
    const std::string out = Testing::Capture("rm -f " + Quote(source.image) + " && truncate -s 64M " +
                                                 Quote(source.image) + " && mkreiserfs -ff -q --format 3.5 -b 4096 " +
                                                 Quote(source.image) + " 2>&1",
                                             &status);
    EXPECT_EQ(status, 0) << out;
    made = status == 0;
    if (made) WriteLines(list, {});
  }
  if (!made && name == "c36" && (std::filesystem::exists(dir + "/s36.list") || make("s36", "-b 4096 -l source"))) {
    const std::string replayed = dir + "/c36-replayed.img";
    Testing::Capture("cp --sparse=always " + Quote(dir + "/s36.img") + " " + Quote(source.image));
    made = Testing::GuestVm::Run("reiserfs", source.image, "crash", MakeLateTar(dir));
    Testing::Capture("cp --sparse=always " + Quote(source.image) + " " + Quote(replayed));
    // The listing's read-only mount replays the journal as a plain mount
    // does.
    const auto files = made ? Testing::GuestVm::List("reiserfs", replayed) : std::vector<Testing::GuestFile>{};
    made = made && !files.empty();
    if (made) WriteLines(list, Testing::ComparableListing(files, false));
    std::filesystem::remove(replayed);
  }
  EXPECT_TRUE(made) << "no source " << name;
  if (made) source.listing = ReadLines(list);
  source.listed = name != "s35";
  if (lock >= 0) {
    ::close(lock);
  }
  return source;
}

// Counts the sectors written through it and keeps each write's place.
class WriteLog : public Fdisk::SimpleDisk {
 public:
  explicit WriteLog(Fdisk::SimpleDisk* inner) : m_inner(inner) {
    m_sectorSize = inner->GetSectorSize();
    m_maxAbsSector = inner->GetMaxAbsSector();
    m_maxLocus = inner->GetMaxLocus();
  }
  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override {
    if (op == Fdisk::DiskOpWrite) {
      m_written += count;
      if (m_keep) m_writes.push_back({start, count});
    }
    return m_inner->IoOp(op, start, buffer, count);
  }
  struct Write {
    unsigned long long start, count;
  };
  unsigned long long Written() const { return m_written; }
  const std::vector<Write>& Writes() const { return m_writes; }
  void Keep(bool keep) { m_keep = keep; }

 private:
  Fdisk::SimpleDisk* m_inner;
  std::atomic<unsigned long long> m_written = 0;
  std::vector<Write> m_writes;
  bool m_keep = false;
};

}  // namespace ReiserTest
