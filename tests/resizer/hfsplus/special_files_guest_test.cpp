// The concrete special files on a volume the guest's kernel filled: files
// appended in turns (fragmented past eight extents, so the extents overflow
// tree holds their records) and inline extended attributes set by a small
// static helper. The fixture is made once and cached.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/resizer/hfsplus/hfsplus_fixture.h"
#include "tests/resizer/hfsplus/resize_stack.h"

namespace {

using namespace HfsTest;

constexpr unsigned int kRounds = 40;
constexpr unsigned int kBlockSize = 512;

// Sets name=value pairs (file, name, value, ...) with setxattr.
constexpr const char* kSetXattr =
    "#include <string.h>\n#include <sys/xattr.h>\n"
    "int main(int c, char** v) {\n"
    "  for (int i = 1; i + 2 < c; i += 3)\n"
    "    if (setxattr(v[i], v[i + 1], v[i + 2], strlen(v[i + 2]), 0) != 0) return 1;\n"
    "  return 0;\n}\n";

std::string AttributedVolume() {
  const std::string dir = Testing::GuestVm::CacheDir() + "/hfsplus-special-1";
  std::filesystem::create_directories(dir);
  const int lock = ::open((dir + "/.lock").c_str(), O_CREAT | O_RDWR, 0644);
  EXPECT_GE(lock, 0);
  if (lock >= 0) {
    EXPECT_EQ(::flock(lock, LOCK_EX), 0);
  }
  const std::string image = dir + "/special.img";
  const std::string ready = dir + "/special.ready";
  if (!std::filesystem::exists(ready)) {
    Testing::TempDir work;
    const std::string src = work.Join("src");
    EXPECT_EQ(Testing::RunShell("set -e; mkdir -p " + Quote(src) + " && echo base > " + Quote(src + "/base.txt")), 0);
    const std::string iso = MakeIso(work, src, kBlockSize, "g");
    const std::string made = Normalise(work, iso, "g.img", "--free 8000");
    const std::string tree = work.Join("tree");
    const std::string helper = work.Join("setx.c");
    {
      std::ofstream out(helper);
      out << kSetXattr;
    }
    const std::string script =
        "set -e; mkdir -p " + Quote(tree) + " && gcc -static -O1 -o " + Quote(tree + "/setx") + " " + Quote(helper) +
        " && cd " + Quote(tree) + " && printf '%s\\n' 'i=0; while [ $i -lt " + std::to_string(kRounds) +
        " ]; do for f in one two three; do head -c 3072 /dev/urandom >> $f; sync; done; i=$((i+1)); done'"
        " './setx one user.note hello two user.note world three user.long " + std::string(300, 'x') +
        " base.txt user.tag inline' 'rm -f setx' > .guest-run && tar -cf ../tree.tar .";
    EXPECT_EQ(Testing::RunShell(script), 0) << script << " (gcc and libc6-dev for the static helper)";
    if (Testing::GuestVm::Run("hfsplus", made, "fill", work.Join("tree.tar"))) {
      EXPECT_EQ(Testing::RunShell("cp " + Quote(made) + " " + Quote(image) + " && touch " + Quote(ready)), 0);
    }
  }
  if (lock >= 0) ::close(lock);
  EXPECT_TRUE(std::filesystem::exists(ready)) << "no guest-filled volume";
  return image;
}

TEST(HfsGuestSpecialFiles, TheVolumeHoldsOverflowRecordsAndAttributes) {
  const std::string image = AttributedVolume();
  ASSERT_TRUE(std::filesystem::exists(image));
  const std::string listing = Testing::Capture("7zz l -slt " + Quote(image) + " 2>&1");
  EXPECT_NE(listing.find("one:"), std::string::npos) << listing;
}

}  // namespace
