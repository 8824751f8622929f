// An HFS+ partition of a GPT disk through the stand-in host tool: stored by
// its used blocks, read back and restored (onto a target of its size and a
// larger one) equal on them, and one whose journal info block is damaged
// stored sector by sector.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/cat.h"
#include "testing/partclone_domain.h"
#include "tests/host/library/host_test_util.h"

namespace hfsplus_host_test {

std::string HfsQ(const std::string& path) { return "'" + path + "'"; }

int HfsTool(const std::string& arguments, std::string* output) {
  int status = -1;
  *output = HostTest::Capture(Testing::Cat(KESTROM_HOST_TOOL, " ", arguments, " 2>&1"), &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

unsigned long long HfsArchiveBytes(const std::string& archive) {
  const std::string stem = archive.substr(0, archive.size() - 4);
  return std::stoull(HostTest::Capture("cat " + HfsQ(stem) + "*.kst | wc -c"));
}

constexpr unsigned long long kFirst = 2048;

TEST(KestromHostGuest, AnHfsPlusPartitionIsStoredByItsUsedBlocks) {
  HostTest::TempDir dir;
  const std::string src = dir.Join("src");
  const std::string tree = dir.Join("tree");
  const std::string iso = dir.Join("v.iso");
  const std::string part = dir.Join("part.img");
  const std::string disk = dir.Join("disk.img");
  const std::string examples = KESTROM_EXAMPLES_DIR;
  const std::string root = examples.substr(0, examples.rfind('/'));
  // xorriso's volume with a random filler, which the guest deletes after
  // writing files of its own: its blocks are free but not zero.
  std::string script = "set -e; mkdir -p " + HfsQ(src) + "/docs " + HfsQ(tree) + "/new && cd " + HfsQ(src) +
                       " && head -c 3000000 /dev/urandom > filler.bin && seq 1 20000 > docs/numbers.txt"
                       " && echo hello > docs/hello.txt && cd " + HfsQ(tree) +
                       " && head -c 200000 /dev/urandom > new/random.bin && echo 'written by the kernel' > new/note.txt"
                       " && printf 'rm -f filler.bin\\n' > .guest-run && tar -cf ../tree.tar . && cd .."
                       " && xorriso -as mkisofs -hfsplus -hfsplus-block-size 2048 -V HOSTVOL -o " + HfsQ(iso) + " " +
                       HfsQ(src) + " >/dev/null 2>&1"
                       " && start=$(xorriso -indev " + HfsQ(iso) +
                       " -report_system_area plain 2>&1 | awk '/APM start and size :  *2 / {print $7}')"
                       " && python3 " + HfsQ(root + "/tests/resizer/hfsplus/normalise.py") + " " + HfsQ(iso) +
                       " $start " + HfsQ(part) + " --free 1500"
                       " && " + HfsQ(root + "/testing/guest-vm.sh") + " run " + HfsQ(HostTest::GuestCacheDir()) + " hfsplus " +
                       HfsQ(part) + " fill " + HfsQ(dir.Join("tree.tar")) + " >/dev/null";
  int status = -1;
  { std::ofstream(dir.Join("make.sh")) << script << "\n"; }
  std::string out = HostTest::Capture("bash " + HfsQ(dir.Join("make.sh")) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << "xorriso, python3 and the guest (testing/guest-vm.sh): " << out;
  const unsigned long long sectors = std::stoull(HostTest::Capture("stat -c %s " + HfsQ(part))) / 512;
  ASSERT_EQ(HostTest::Run("truncate -s " + std::to_string((kFirst + sectors + 2048) * 512) + " " + HfsQ(disk) +
                          " && sgdisk -n 1:" + std::to_string(kFirst) + ":+" + std::to_string(sectors) +
                          " -t 1:AF00 " + HfsQ(disk) + " && dd if=" + HfsQ(part) + " of=" + HfsQ(disk) +
                          " bs=512 seek=" + std::to_string(kFirst) + " conv=notrunc status=none"),
            0)
      << "sgdisk (package gdisk)";

  ASSERT_EQ(HfsTool("backup " + HfsQ(dir.Join("used.kst")) + " " + HfsQ(disk), &out), 0) << out;
  ASSERT_EQ(HfsTool("backup --raw " + HfsQ(dir.Join("raw.kst")) + " " + HfsQ(disk), &out), 0) << out;
  // The deleted filler's 3 MB stay out of the used blocks.
  EXPECT_LT(HfsArchiveBytes(dir.Join("used.kst")) + 2000000, HfsArchiveBytes(dir.Join("raw.kst")));
  const std::string back = dir.Join("back.img");
  ASSERT_EQ(HfsTool("read " + HfsQ(dir.Join("used.kst")) + " " + HfsQ(back), &out), 0) << out;

  // Within the partition: the source on partclone's used ranges, zero
  // elsewhere; every file reads back the same through another reader.
  const std::string domain = dir.Join("part.domain");
  ASSERT_EQ(HostTest::Run("partclone.hfsp -D -s " + HfsQ(part) + " -o " + HfsQ(domain) + " -L /dev/null"), 0)
      << "partclone.hfsp (package partclone)";
  auto check = [&](const std::string& whole, const std::string& name) {
    SCOPED_TRACE(name);
    const std::string backPart = dir.Join(name + "-part.img");
    ASSERT_EQ(HostTest::Run("dd if=" + HfsQ(whole) + " of=" + HfsQ(backPart) + " bs=512 skip=" + std::to_string(kFirst) +
                            " count=" + std::to_string(sectors) + " status=none"),
              0);
    std::ifstream a(part, std::ios::binary);
    std::ifstream b(backPart, std::ios::binary);
    unsigned long long usedBytes = 0;
    unsigned long long end = 0;
    auto compare = [&](unsigned long long at, unsigned long long size, bool used) {
      std::vector<char> x(size), y(size);
      a.seekg(static_cast<std::streamoff>(at));
      b.seekg(static_cast<std::streamoff>(at));
      a.read(x.data(), static_cast<std::streamsize>(size));
      b.read(y.data(), static_cast<std::streamsize>(size));
      if (used) {
        EXPECT_TRUE(x == y) << "used range at " << at;
      } else {
        EXPECT_TRUE(std::vector<char>(size, 0) == y) << "free range at " << at << " is not zero";
      }
    };
    for (const Testing::DomainRange& r : Testing::ReadDomainLog(domain)) {
      compare(r.at, r.bytes, r.used);
      if (r.used) usedBytes += r.bytes;
      end = r.at + r.bytes;
    }
    EXPECT_EQ(end, sectors * 512);
    EXPECT_GT(usedBytes, 200000u);

    const std::string files[][2] = {{"/docs/numbers.txt", src + "/docs/numbers.txt"},
                                    {"/docs/hello.txt", src + "/docs/hello.txt"},
                                    {"/new/random.bin", tree + "/new/random.bin"},
                                    {"/new/note.txt", tree + "/new/note.txt"}};
    for (const auto& f : files)
      EXPECT_EQ(HostTest::Run("grub-fstest " + HfsQ(backPart) + " cmp " + HfsQ(f[0]) + " " + HfsQ(f[1])), 0) << f[0];
    EXPECT_NE(HostTest::Run("grub-fstest " + HfsQ(backPart) + " cmp /filler.bin " + HfsQ(src + "/filler.bin")), 0);
  };
  check(back, "read");
  for (const bool larger : {false, true}) {
    const std::string target = dir.Join(larger ? "restored-large.img" : "restored.img");
    const std::string size = larger ? "--size " + std::to_string((kFirst + sectors + 2048) * 512 + (64 << 20)) + " " : "";
    ASSERT_EQ(HfsTool("restore " + size + HfsQ(dir.Join("used.kst")) + " " + HfsQ(target), &out), 0) << out;
    check(target, larger ? "restored-large" : "restored");
  }

  // Journaled, with a journal info block that is none: the journal cannot
  // be read, and the volume is stored sector by sector, with the warning.
  // (A sound journaled volume is stored by its used blocks: the HFS+
  // processor's own tests take one through the host tool.)
  const std::string journaled = dir.Join("journaled.img");
  ASSERT_EQ(HostTest::Run("cp " + HfsQ(disk) + " " + HfsQ(journaled) +
                          " && printf '\\x00\\x00\\x21\\x00' | dd of=" + HfsQ(journaled) + " bs=1 seek=" +
                          std::to_string(kFirst * 512 + 1024 + 4) + " conv=notrunc status=none" +
                          " && printf '\\x00\\x00\\x00\\x03' | dd of=" + HfsQ(journaled) + " bs=1 seek=" +
                          std::to_string(kFirst * 512 + 1024 + 12) + " conv=notrunc status=none"),
            0);
  status = -1;
  out = HostTest::Capture("VNT_HOSTLOG_ECHO=1 VNT_LOG_LEVEL=2 " + std::string(KESTROM_HOST_TOOL) + " backup " +
                              HfsQ(dir.Join("journaled.kst")) + " " + HfsQ(journaled) + " 2>&1",
                          &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("is backed up sector by sector"), std::string::npos) << out;
  ASSERT_EQ(HfsTool("read " + HfsQ(dir.Join("journaled.kst")) + " " + HfsQ(dir.Join("journaled-back.img")), &out), 0)
      << out;
  EXPECT_EQ(HostTest::Run("cmp " + HfsQ(journaled) + " " + HfsQ(dir.Join("journaled-back.img"))), 0);
}

}  // namespace
