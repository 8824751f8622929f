// How the repair follows GRUB's EFI images from the ESP to their menu: the
// lines grub-install embeds in an image or Debian puts beside its signed
// one, read as GRUB reads them, and the module area of images that
// grub-mkimage makes here.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "restore/aw/bootability/uefi_grub.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace uefi_grub_test {

using RestoreAnywhere::ReadGrubImageModules;
using RestoreAnywhere::ReadUefiGrubScript;
using By = RestoreAnywhere::UefiGrubTarget::By;

constexpr char kUuid[] = "6f3ec596-44d5-4ab8-b212-bab08a03e380";

TEST(UefiGrubScript, LeadsToTheMenuGrubWouldRead) {
  const std::string uuid = kUuid;
  struct Row {
    const char* name;
    std::string script, imagePrefix, ownPath;
    By by;
    std::string value, path;
  };
  const std::vector<Row> rows = {
      {"Debian's grub.cfg beside its signed image",
       "search.fs_uuid " + uuid + " root hd0,gpt2\nset prefix=($root)'/boot/grub'\nconfigfile $prefix/grub.cfg\n", "",
       "EFI/debian/grub.cfg", By::kUuid, uuid, "boot/grub/grub.cfg"},
      {"grub-install's embedded lines: normal reads $prefix/grub.cfg",
       "search.fs_uuid " + uuid + " root \nset prefix=($root)'/boot/grub'\n", "/EFI/debian", "", By::kUuid, uuid,
       "boot/grub/grub.cfg"},
      {"a separate /boot found by the long search form",
       "search --no-floppy --fs-uuid --set=root --hint-efi=hd0,gpt2 " + uuid +
           "\nset prefix=($root)/grub\nconfigfile ${prefix}/grub.cfg\n",
       "", "EFI/ubuntu/grub.cfg", By::kUuid, uuid, "grub/grub.cfg"},
      {"a hint given as its own word is no key",
       "search --no-floppy --hint hd0,gpt2 --fs-uuid --set=root " + uuid + " hd0,gpt3\nconfigfile ($root)/boot/grub/grub.cfg\n",
       "", "EFI/x/grub.cfg", By::kUuid, uuid, "boot/grub/grub.cfg"},
      {"by label, the variable after --set", "search --label --set root ROOTFS\nconfigfile ($root)/boot/grub/grub.cfg\n",
       "", "EFI/x/grub.cfg", By::kLabel, "ROOTFS", "boot/grub/grub.cfg"},
      {"by place", "set root='hd0,gpt3'\nconfigfile /boot/grub/grub.cfg\n", "", "EFI/x/grub.cfg", By::kNumber, "3",
       "boot/grub/grub.cfg"},
      {"an image's own prefix with a device", "", "(hd0,gpt2)/boot/grub", "", By::kNumber, "2", "boot/grub/grub.cfg"},
      {"an image's own prefix on the ESP", "", "/boot/grub", "", By::kEsp, "", "boot/grub/grub.cfg"},
      {"a menu on the ESP itself", "set timeout=5\nmenuentry 'Fedora' {\n  linux /vmlinuz root=/dev/sda2\n}\n", "",
       "EFI/fedora/grub.cfg", By::kEsp, "", "EFI/fedora/grub.cfg"},
      {"comments and a search for another variable change nothing",
       "# search.fs_uuid 0000 root\nsearch.fs_uuid " + uuid + " other\nset prefix=($root)/boot/grub\n", "", "",
       By::kEsp, "", "boot/grub/grub.cfg"},
      {"a search by a file cannot be told", "search --file --set=root /vmlinuz\nconfigfile /boot/grub/grub.cfg\n", "",
       "EFI/x/grub.cfg", By::kNone, "", ""},
      {"a network prefix cannot be told", "", "(tftp)/grub", "", By::kNone, "", ""},
      {"another disk cannot be told", "configfile (hd1,gpt1)/grub.cfg\n", "", "EFI/x/grub.cfg", By::kNone, "", ""},
      {"no lines, no prefix", "insmod part_gpt\n", "", "EFI/x/grub.cfg", By::kNone, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RestoreAnywhere::UefiGrubTarget target = ReadUefiGrubScript(row.script, row.imagePrefix, row.ownPath);
    EXPECT_EQ(static_cast<int>(target.by), static_cast<int>(row.by));
    EXPECT_EQ(target.value, row.value);
    EXPECT_EQ(target.configPath, row.path);
  }
}

std::vector<unsigned char> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  std::vector<unsigned char> bytes(size > 0 ? static_cast<std::size_t>(size) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Images made by grub-mkimage with and without embedded lines; the area is
// found past the magic's chance occurrences in code, and an area cut short
// or with a module running past its end is not read.
TEST(UefiGrubImage, ModulesOfImagesGrubMkimageMakes) {
  ASSERT_EQ(Testing::MissingPrograms({"grub-mkimage"}), "");
  Testing::TempDir dir;
  const std::string lines = std::string("search.fs_uuid ") + kUuid + " root\nset prefix=($root)'/boot/grub'\n";
  {
    std::ofstream(dir.Join("load.cfg")) << lines;
  }
  const std::string with = dir.Join("with.efi"), without = dir.Join("without.efi");
  ASSERT_EQ(Testing::RunShell("grub-mkimage -O x86_64-efi -o " + Testing::Quote(with) + " -c " +
                              Testing::Quote(dir.Join("load.cfg")) + " -p /EFI/debian part_gpt fat ext2 search_fs_uuid" +
                              " && grub-mkimage -O x86_64-efi -o " + Testing::Quote(without) +
                              " -p '(hd0,gpt2)/boot/grub' part_gpt fat"),
            0)
      << "grub-efi-amd64-bin";
  std::vector<unsigned char> image = Slurp(with);
  std::string config, prefix;
  ASSERT_TRUE(ReadGrubImageModules(image.data(), image.size(), &config, &prefix));
  EXPECT_EQ(config, lines);
  EXPECT_EQ(prefix, "/EFI/debian");

  const std::vector<unsigned char> bare = Slurp(without);
  ASSERT_TRUE(ReadGrubImageModules(bare.data(), bare.size(), &config, &prefix));
  EXPECT_EQ(config, "");
  EXPECT_EQ(prefix, "(hd0,gpt2)/boot/grub");

  // The area's head: "mimg", zero, the first module's offset, the size.
  const std::string head = "mimg";
  std::size_t at = 0;
  for (std::size_t i = 0; i + 24 <= image.size(); ++i) {
    if (std::equal(head.begin(), head.end(), image.begin() + static_cast<long>(i)) && image[i + 4] == 0 &&
        image[i + 5] == 0 && image[i + 6] == 0 && image[i + 7] == 0 && image[i + 8] == 24) {
      at = i;
      break;
    }
  }
  ASSERT_NE(at, 0u);
  EXPECT_FALSE(ReadGrubImageModules(image.data(), at + 40, &config, &prefix)) << "the area cut short";
  std::vector<unsigned char> broken = image;
  broken[at + 24 + 4] = 0xFF;  // the first module's size past the area
  broken[at + 24 + 5] = 0xFF;
  EXPECT_FALSE(ReadGrubImageModules(broken.data(), broken.size(), &config, &prefix));
  const std::vector<unsigned char> noise(4096, 'm');
  EXPECT_FALSE(ReadGrubImageModules(noise.data(), noise.size(), &config, &prefix));
}

}  // namespace
