// Loader kinds of boot sectors that mkfs.fat and mkntfs made, with loader
// names written into their boot code; and the case-insensitive searches.

#include "products/kiv/cfg_os/os_loader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace os_loader_test {

enum class LoaderFs { kFat16, kFat32, kNtfs };

// The first sector of a new file system of that kind.
std::string LoaderBootSector(LoaderFs fs) {
  Testing::TempDir dir;
  const std::string image = dir.Join("fs.img");
  std::string command;
  switch (fs) {
    case LoaderFs::kFat16:
      command = "truncate -s 16M " + image + " && mkfs.fat -F 16 " + image + " >/dev/null";
      break;
    case LoaderFs::kFat32:
      command = "truncate -s 40M " + image + " && mkfs.fat -F 32 " + image + " >/dev/null";
      break;
    case LoaderFs::kNtfs:
      command = "truncate -s 8M " + image + " && mkntfs -F -q -Q " + image + " >/dev/null 2>&1";
      break;
  }
  EXPECT_EQ(Testing::RunShell(command), 0) << command;
  const std::vector<unsigned char> bytes = Testing::ReadFile(image, 0, 512);
  return std::string(bytes.begin(), bytes.end());
}

struct LoaderPatch {
  std::size_t offset;
  std::string bytes;
};

struct LoaderCase {
  const char* what;
  LoaderFs fs;
  std::vector<LoaderPatch> patches;
  int expected;
};

int LoaderDetect(LoaderFs fs, const std::string& sector) {
  switch (fs) {
    case LoaderFs::kFat16:
      return DetectOsLoaderTypeOnFat16(sector);
    case LoaderFs::kFat32:
      return DetectOsLoaderTypeOnFat32(sector);
    case LoaderFs::kNtfs:
      return DetectOsLoaderTypeOnNtfs(sector);
  }
  return -1;
}

TEST(LoaderKinds, BootSectorsOfTheTools) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.fat", "mkntfs", "truncate"}), "");
  const std::string ldrUtf16("$\0L\0D\0R\0$\0", 10);
  const std::string ntldrUtf16("N\0T\0L\0D\0R\0", 10);
  const std::vector<LoaderCase> cases = {
      {"plain FAT16", LoaderFs::kFat16, {}, kOsLoaderNoneFat},
      {"plain FAT32", LoaderFs::kFat32, {}, kOsLoaderNoneFat},
      {"plain NTFS", LoaderFs::kNtfs, {}, kOsLoaderKivload},
      {"MS-DOS", LoaderFs::kFat16, {{0x1E0, "IO      SYSMSDOS   SYS"}}, kOsLoaderIoSys},
      {"IO.SYS alone is not MS-DOS", LoaderFs::kFat16, {{0x1E0, "IO      SYS"}}, kOsLoaderNoneFat},
      {"NTLDR before BOOTMGR", LoaderFs::kFat16, {{0x1C0, "BOOTMGR    "}, {0x1E0, "NTLDR      "}}, kOsLoaderNtldr},
      {"KERNEL before PTSDOS", LoaderFs::kFat16, {{0x1C0, "PTSDOS  SYS"}, {0x1E0, "KERNEL  SYS"}}, kOsLoaderKernel},
      {"PTSBIO before KERNEL", LoaderFs::kFat32, {{0x1C0, "KERNEL  SYS"}, {0x1E0, "PTSBIO  SYS"}}, kOsLoaderPtsBio},
      {"BOOTMGR on FAT32", LoaderFs::kFat32, {{0x1A0, "BOOTMGR    "}}, kOsLoaderBootmgr},
      {"$LDR$ on FAT32", LoaderFs::kFat32, {{0x1A0, "$LDR$      "}}, kOsLoaderLdr},
      {"IBMBIO", LoaderFs::kFat16, {{0x1A0, "IBMBIO  COM"}}, kOsLoaderIbmBio},
      {"OS2BOOT", LoaderFs::kFat16, {{0x1A0, "OS2BOOT"}}, kOsLoaderOs2},
      {"F11", LoaderFs::kFat32, {{0x1A0, "F11     SYS"}}, kOsLoaderF11},
      {"KIVLOAD on FAT", LoaderFs::kFat16, {{0x1A0, "KIVLOAD SYS"}}, kOsLoaderKivload},
      // The slice ends at byte 509: a name ending there counts, one byte later not.
      {"FAT16 name ending at 509", LoaderFs::kFat16, {{499, "NTLDR      "}}, kOsLoaderNtldr},
      {"FAT16 name ending at 510", LoaderFs::kFat16, {{500, "NTLDR      "}}, kOsLoaderNoneFat},
      // FAT32's boot code starts at 90: a name in its parameter block is not code.
      {"FAT32 name before 90", LoaderFs::kFat32, {{71, "NTLDR      "}}, kOsLoaderNoneFat},
      {"FAT32 name at 90", LoaderFs::kFat32, {{90, "NTLDR      "}}, kOsLoaderNtldr},
      {"NTFS UTF-16 $LDR$", LoaderFs::kNtfs, {{0x180, ldrUtf16}}, kOsLoaderLdr},
      {"NTFS UTF-16 $LDR$ before NTLDR", LoaderFs::kNtfs, {{0x160, "NTLDR"}, {0x180, ldrUtf16}}, kOsLoaderLdr},
      {"NTFS NTLDR only in UTF-16", LoaderFs::kNtfs, {{0x180, ntldrUtf16}}, kOsLoaderKivload},
      {"NTFS NTLDR and BOOTMGR", LoaderFs::kNtfs, {{0x160, "BOOTMGR"}, {0x180, "NTLDR"}}, kOsLoaderNtldr},
      {"NTFS BOOTMGR", LoaderFs::kNtfs, {{0x180, "BOOTMGR"}}, kOsLoaderBootmgr},
      {"NTFS LOADMGR", LoaderFs::kNtfs, {{0x180, "LOADMGR"}}, kOsLoaderBootmgr},
      {"NTFS name before 80", LoaderFs::kNtfs, {{70, "NTLDR"}}, kOsLoaderKivload},
  };
  const std::string fat16 = LoaderBootSector(LoaderFs::kFat16);
  const std::string fat32 = LoaderBootSector(LoaderFs::kFat32);
  const std::string ntfs = LoaderBootSector(LoaderFs::kNtfs);
  ASSERT_EQ(fat16.substr(54, 5), "FAT16");
  ASSERT_EQ(fat32.substr(82, 5), "FAT32");
  ASSERT_EQ(ntfs.substr(3, 4), "NTFS");
  for (const LoaderCase& c : cases) {
    std::string sector = c.fs == LoaderFs::kFat16 ? fat16 : c.fs == LoaderFs::kFat32 ? fat32 : ntfs;
    for (const LoaderPatch& p : c.patches) sector.replace(p.offset, p.bytes.size(), p.bytes);
    ASSERT_EQ(sector.size(), 512u) << c.what;
    EXPECT_EQ(LoaderDetect(c.fs, sector), c.expected) << c.what;
  }
}

TEST(LoaderKinds, OtherFileSystemsAndShortSectors) {
  std::string sector(512, '\0');
  EXPECT_EQ(DetectOsLoaderTypeOnOther(sector), kOsLoaderNoneOther);
  sector.replace(3, 11, "KIVLOAD SYS");  // anywhere in the sector
  EXPECT_EQ(DetectOsLoaderTypeOnOther(sector), kOsLoaderKivload);
  EXPECT_THROW(DetectOsLoaderTypeOnFat16(std::string(61, '\0')), std::out_of_range);
  EXPECT_THROW(DetectOsLoaderTypeOnFat32(std::string(89, '\0')), std::out_of_range);
  EXPECT_THROW(DetectOsLoaderTypeOnNtfs(std::string(79, '\0')), std::out_of_range);
  EXPECT_EQ(DetectOsLoaderTypeOnFat16(std::string(62, '\0')), kOsLoaderNoneFat);
}

TEST(LoaderKinds, BootmemstrLooksAtTheBootCodeTail) {
  std::string sector(512, '\0');
  sector.replace(40, 5, "NTLDR");  // 472 bytes from the end
  EXPECT_FALSE(Bootmemstr(sector.data(), "NTLDR", 10, 512));
  EXPECT_FALSE(Bootmemstr(sector.data(), "NTLDR", 12, 512));
  EXPECT_TRUE(Bootmemstr(sector.data(), "NTLDR", 0, 512));
  sector.replace(512 - 430, 5, "BOOTM");
  EXPECT_TRUE(Bootmemstr(sector.data(), "BOOTM", 10, 512));
  EXPECT_TRUE(Bootmemstr(sector.data(), "BOOTM", 12, 512));
  EXPECT_FALSE(Bootmemstr(sector.data(), "BOOTM", 13, 512));
  EXPECT_FALSE(Bootmemstr(sector.data(), "bootm", 10, 512));
  // A sector shorter than the tail is searched whole.
  EXPECT_TRUE(Bootmemstr(sector.data() + 512 - 430, "BOOTM", 12, 100));
}

TEST(CaseSearches, MemimemTriesTheLastPosition) {
  struct Case {
    std::string data;
    std::string needle;
    int expected;
  };
  const std::vector<Case> cases = {
      {"xABC", "abc", 1},  // the needle ends the data
      {"xABCy", "abc", 1},
      {"abc", "ABC", 0},  // as long as the data
      {"ab", "abc", -1},
      {"", "", -1},
      {"a", "", 0},
      {"OS LOADER v5", "os loader V", 0},
      {"zzzz", "y", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Memimem(c.data.data(), static_cast<int>(c.data.size()), c.needle.data(), static_cast<int>(c.needle.size())),
              c.expected)
        << c.data << "/" << c.needle;
  EXPECT_EQ(Memimem("abc", -1, "a", 1), -1);
  EXPECT_EQ(Memimem("abc", 3, "a", -1), -1);
}

TEST(CaseSearches, StdStringFindCase) {
  EXPECT_EQ(StdStringFindCase("ABxaby", "ab", 1), 3u);
  EXPECT_EQ(StdStringFindCase("ABxab", "ab", 1), 3u);  // the needle may end the text
  EXPECT_EQ(StdStringFindCase("ABxaby", "ab", 0), 0u);
  EXPECT_EQ(StdStringFindCase("ABxaby", "ab", 6), 0xFFFFFFFFu);
  EXPECT_EQ(StdStringFindCase("ABxaby", "ab", 60), 0xFFFFFFFFu);
  EXPECT_EQ(StdStringFindCase("ABxaby", "q", 0), 0xFFFFFFFFu);
  std::string text = "bootmgr.Efi";
  StrUpr(text);
  EXPECT_EQ(text, "BOOTMGR.EFI");
}

TEST(CaseSearches, IsEqualIgnoreCaseFoldsUnicode) {
  const Common::WString text = Common::ToWString(u"Stra\u00DFe \u00C4RGER");
  const kiv::IsEqualIgnoreCase equal(text);
  EXPECT_TRUE(equal(Common::ToWString(u"STRASSE \u00e4rger")));  // full folding: sharp s is "ss"
  EXPECT_TRUE(equal(text));
  EXPECT_FALSE(equal(Common::ToWString(u"Strasse Arger")));
  EXPECT_FALSE(equal(Common::ToWString(u"")));
}

}  // namespace
