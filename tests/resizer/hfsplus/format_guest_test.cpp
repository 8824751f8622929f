// Our new volumes in the kernel's hands: one guest boot mounts each of them
// (journaled ones with force, the only way the kernel writes them) and fills
// it; afterwards every file reads back through grub, the tools and our
// strict read accept the volume, and a new label on the kernel-filled
// volumes is what blkid and grub see.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/resizer/hfsplus/format_fixture.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"

namespace format_guest_test {

using HfsFormat::FormatImage;
using HfsFormat::JudgeVolume;
using Testing::Quote;

constexpr unsigned long long kMiB = 1ull << 20;
constexpr unsigned long long kGiB = 1ull << 30;

struct Volume {
  const char* name;
  unsigned long long bytes;
  unsigned int sectorSize;
  bool hfsx;
};

const Volume kVolumes[] = {
    {"eight", 8 * kMiB, 512, false},        {"nine", 9 * kMiB, 512, false},
    {"one-gib", kGiB, 512, false},          {"hfsx-5gib", 5 * kGiB, 512, true},
    {"hfsx-200gib", 200 * kGiB, 512, true}, {"sectors-1024", 16 * kMiB, 1024, false},
    {"sectors-4096", 16 * kMiB, 4096, false},
};

// Every regular file of the tree, compared through grub with the source.
void ExpectFilesEqual(const std::string& image, const std::string& src, const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    int status = 0;
    const std::string out = Testing::Capture(
        "grub-fstest " + Quote(image) + " cmp " + Quote("/" + f) + " " + Quote(src + "/" + f) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << "grub-fstest (grub-common) cmp " << f << ": " << out;
  }
}

TEST(HfsFormatGuest, EveryNewVolumeIsMountedFilledAndStillSound) {
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  // Small enough for the 9 MiB volume's free blocks.
  const std::string script =
      "set -e; mkdir -p " + Quote(src) + " && cd " + Quote(src) +
      " && mkdir -p names deep/a/b/c/d && for i in $(seq 1 30); do echo \"line $i\" > names/file-$i.txt; done"
      " && for n in 'яблоко' 'Ёж' 'Ärger' 'Ωmega' 'Zebra' 'apple'; do echo \"$n\" > \"names/$n\"; done"
      " && head -c 200000 /dev/urandom > random.bin && echo deep > deep/a/b/c/d/leaf.txt"
      " && printf '%s\\n' 'head -c 150000 /dev/urandom > grown.bin' 'ln names/file-1.txt hard.txt'"
      " 'ln -s names/file-2.txt soft.txt' > .guest-run && tar -cf ../tree.tar .";
  ASSERT_EQ(Testing::RunShell(script), 0) << script;
  // file-1.txt becomes a hard link in the guest, which grub does not
  // follow: it is left to the strict read.
  const std::vector<std::string> files = {"names/file-2.txt", "names/file-30.txt", "names/яблоко", "names/Ωmega",
                                          "random.bin",       "deep/a/b/c/d/leaf.txt"};

  std::string images;
  for (const Volume& v : kVolumes) {
    const std::string image = dir.Join(std::string(v.name) + ".img");
    ASSERT_EQ(FormatImage(image, v.bytes, v.sectorSize, v.hfsx).error, "") << v.name;
    if (!images.empty()) images += ",";
    images += (v.sectorSize != 512 ? std::to_string(v.sectorSize) + ":" : std::string()) + image;
  }
  ASSERT_TRUE(Testing::GuestVm::Run("hfsplus:force", images, "fill", dir.Join("tree.tar")));

  for (const Volume& v : kVolumes) {
    SCOPED_TRACE(v.name);
    const std::string image = dir.Join(std::string(v.name) + ".img");
    ExpectFilesEqual(image, src, files);
    const std::string listing = Testing::Capture("grub-fstest " + Quote(image) + " ls / 2>&1");
    EXPECT_NE(listing.find("grown.bin"), std::string::npos) << "the guest's own file: " << listing;
    JudgeVolume(image, v.sectorSize, v.hfsx, "untitled");
  }

  // A new label on the kernel-filled volumes.
  const std::u16string name = u"Ядро Ärger";
  const std::vector<unsigned short> units(name.begin(), name.end());
  for (const Volume& v : {kVolumes[1], kVolumes[3], kVolumes[6]}) {
    SCOPED_TRACE(std::string("label on ") + v.name);
    const std::string image = dir.Join(std::string(v.name) + ".img");
    auto disk = Testing::FileDisk::Open(image, v.sectorSize);
    PartitionParameters self;
    self.Disk = disk.get();
    self.SectorSize = v.sectorSize;
    self.Size = disk->GetMaxAbsSector() + 1;
    self.FSType = static_cast<fs_type>(v.hfsx ? 8 : 7);
    FormatParameters fp;
    fp.SetVolumeLabel = true;
    for (std::size_t i = 0; i < units.size(); ++i) fp.VolumeLabel[i] = units[i];
    bool changed = false;
    EXPECT_EQ(ResizerTest::TextOf(resizer::entry::SetLabel(self, fp, changed)), "");
    disk.reset();
    JudgeVolume(image, v.sectorSize, v.hfsx, HfsFormat::Utf8(units));
    ExpectFilesEqual(image, src, files);
  }
}

}  // namespace
