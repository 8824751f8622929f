#include "products/kiv/kiv_api/os_type.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"

namespace os_type_test {

using namespace kiv_api;

std::string U8(const Common::WString& text) { return Common::WStringToUtf8(text); }
os_type T(unsigned int n) { return static_cast<os_type>(n); }

struct Row {
  unsigned int type;
  const char* text;
  const char* display;
};

// Every row of the table, in index order, with its display text.
const Row kTable[] = {
    {1, "drdos", "DR-DOS"},
    {2, "freedos", "FreeDOS"},
    {3, "msdos6", "MS-DOS"},
    {4, "msdos70", "MS-DOS 7.0"},
    {5, "win95", "Windows 95"},
    {6, "pcdos", "PC DOS"},
    {7, "msdos71", "MS-DOS 7.1"},
    {8, "win95osr2", "Windows 95 OSR2"},
    {9, "win98", "Windows 98"},
    {10, "msdos80", "MS-DOS 8.0"},
    {11, "winme", "Windows Millennium Edition"},
    {12, "ntinst3", "Windows NT Installation"},
    {13, "ntinst4", "Windows NT Installation"},
    {14, "ntinst2000", "Windows 2000 Installation"},
    {15, "ntinstxp", "Windows XP Installation"},
    {16, "ntinst2003", "Windows 2003 Installation"},
    {17, "nt3", "Windows NT 3.51"},
    {18, "nt4", "Windows NT 4.00"},
    {19, "nt2000", "Windows 2000"},
    {20, "ntxp", "Windows XP"},
    {21, "nt2003", "Windows 2003 Server"},
    {22, "ntvista", "Windows Vista"},
    {23, "nt7", "Windows 7 or later"},
    {24, "os2fat", "OS/2 FAT"},
    {25, "os2hpfs", "OS/2 HPFS"},
    {26, "beos", "BeOS"},
    {27, "bsd", "BSD"},
    {28, "btron", "B-TRON"},
    {29, "compaqsetup", "Compaq Setup"},
    {30, "linux", "Linux"},
    {31, "os2bm", "OS/2 BootManager"},
    {32, "scounix", "SCO Unix"},
    {33, "solaris", "Solaris"},
    {34, "qnx", "QNX"},
    {35, "macos", "MacOS X"},
    {36, "esx", "ESX Server"},
    {37, "unknown", "Unknown Operating System"},
    {38, "ptsdos6", "PTS-DOS"},
    {39, "ptsdos71", "PTS-DOS ME"},
    {40, "novelldos", "Novell DOS"},
    {41, "romdos71", "Datalight ROM-DOS 7.1"},
    {42, "pldos71", "PL-DOS 7.1"},
    {43, "romdos622", "Datalight ROM-DOS 6.22"},
    {44, "pldos622", "PL-DOS 6.22"},
    {45, "kestrom_nk", "Kestrom Safenook"},
    {46, "kestrom_oem", "Kestrom OEM Orvanta"},
    {47, "floppy", "Boot from floppy"},
    {48, "cd", "Boot from CD"},
    {49, "linuxmbr", "Linux"},
    {50, "asplinuxmbr", "ASPLinux"},
    {52, "kernel", nullptr},
    {51, "linuxuefi", "Linux"},
};

TEST(OsTypes, EveryRowsNamesAndTheLookupsByText) {
  ASSERT_EQ(sizeof kTable / sizeof kTable[0], 52u);
  for (int i = 0; i < 52; ++i) {
    SCOPED_TRACE(i);
    const os_name* row = GetOsNameByIndex(i);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(static_cast<unsigned int>(row->type), kTable[i].type);
    EXPECT_EQ(U8(row->text), kTable[i].text);
    if (kTable[i].display) {
      ASSERT_NE(row->display, nullptr);
      EXPECT_EQ(U8(row->display), kTable[i].display);
    } else {
      EXPECT_EQ(row->display, nullptr);
    }
    EXPECT_EQ(U8(GetOsName(row->type)), kTable[i].text);
    EXPECT_EQ(U8(GetDisplayOsName(row->type)), kTable[i].display ? kTable[i].display : "");
    // The first row of the name: "linux" is row 29 for all three Linux
    // display rows, but each text name has one row.
    EXPECT_EQ(static_cast<unsigned int>(GetOsTypeByText(Common::Utf8ToWString(kTable[i].text))), kTable[i].type);
  }
  EXPECT_EQ(GetOsNameByIndex(52), nullptr);
  EXPECT_EQ(GetOsNameByIndex(-1), nullptr);
  EXPECT_EQ(GetOsTypeByText(Common::Utf8ToWString("LINUXUEFI")), T(51));
  EXPECT_EQ(GetOsTypeByText(Common::Utf8ToWString("Nt7")), T(23));
  EXPECT_EQ(GetOsTypeByText(Common::Utf8ToWString("linuxuef")), T(54));
  EXPECT_EQ(GetOsTypeByText(Common::Utf8ToWString("")), T(54));
  EXPECT_EQ(GetDisplayOsName(T(12)), GetDisplayOsName(T(13)));
  EXPECT_TRUE(GetDisplayOsName(T(0)).empty());
  EXPECT_TRUE(GetDisplayOsName(T(54)).empty());
  EXPECT_TRUE(GetOsName(T(53)).empty());
}

TEST(OsTypes, TheTableIsFilledOnceUnderConcurrentFirstCalls) {
  std::vector<std::thread> threads;
  std::vector<const os_name*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = GetOsNameByIndex(22); });
  for (std::thread& t : threads) t.join();
  for (const os_name* row : seen) {
    ASSERT_EQ(row, seen[0]);
    EXPECT_EQ(U8(row->display), "Windows 7 or later");
  }
}

// Each family as a set of members over 0..60.
TEST(OsTypes, Families) {
  struct Family {
    const char* name;
    bool (*test)(os_type);
    std::set<unsigned int> members;
  };
  std::set<unsigned int> notFat;
  for (unsigned int t = 0; t <= 60; ++t)
    if (!((t >= 1 && t <= 11) || (t >= 38 && t <= 44))) notFat.insert(t);
  const Family families[] = {
      {"Win9x", IsOsTypeWin9x, {5, 8, 9, 11}},
      {"WinmeOrHigher", IsOsTypeWinmeOrHigher, {11}},
      {"Winnt", IsOsTypeWinnt, {17, 18, 19, 20, 21, 22, 23}},
      {"Ntinst", IsOsTypeNtinst, {12, 13, 14, 15, 16}},
      {"Pldos", IsOsTypePldos, {41, 42, 43, 44}},
      {"Ptsdos", IsOsTypePtsdos, {38, 39}},
      {"Linux", IsOsTypeLinux, {30, 49, 50, 51}},
      {"Unix", IsOsTypeUnix, {26, 27, 30, 32, 33, 34, 35, 49, 50, 51}},
      {"Esx", IsOsTypeEsx, {36}},
      {"Mbr", IsOsTypeMbr, {49, 50}},
      {"MayBootFromNotFat", IsOsTypeMayBootFromNotFat, notFat},
      {"MayBootFromNtfs", IsOsTypeMayBootFromNtfs, {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 37}},
  };
  for (const Family& f : families)
    for (unsigned int t = 0; t <= 60; ++t)
      EXPECT_EQ(f.test(T(t)), f.members.count(t) == 1) << f.name << " " << t;

  EXPECT_TRUE(IsOsTypesSimilar(T(19), T(22)));
  EXPECT_TRUE(IsOsTypesSimilar(T(17), T(23)));
  EXPECT_TRUE(IsOsTypesSimilar(T(38), T(39)));
  EXPECT_TRUE(IsOsTypesSimilar(T(41), T(44)));
  for (unsigned int t : {1u, 2u, 3u, 6u, 40u}) EXPECT_TRUE(IsOsTypesSimilar(T(t), T(t))) << t;
  EXPECT_FALSE(IsOsTypesSimilar(T(30), T(30)));
  EXPECT_FALSE(IsOsTypesSimilar(T(5), T(5)));
  EXPECT_FALSE(IsOsTypesSimilar(T(16), T(21)));
  EXPECT_FALSE(IsOsTypesSimilar(T(1), T(2)));
}

TEST(OsTypes, LetterAndNumberOrders) {
  auto letters = [](unsigned int t) { return static_cast<unsigned int>(GetLetterOrderByOs(T(t))); };
  auto numbers = [](unsigned int t) { return static_cast<unsigned int>(GetNumberOrderByOs(T(t))); };
  const std::vector<std::pair<std::vector<unsigned int>, unsigned int>> letterRows = {
      {{0}, 0},
      {{1, 3, 4, 5, 6, 40, 43, 44}, 2},
      {{2, 7, 8, 9, 10, 11, 39, 41, 42}, 3},
      {{24, 25}, 4},
      {{38}, 5},
      {{12, 17}, 6},
      {{13, 14, 15, 16, 18, 19, 20, 21, 22, 23}, 7},
      {{53}, 8},
      {{26, 30, 36, 37, 51, 52, 54, 100}, 9},
  };
  for (const auto& [types, order] : letterRows)
    for (unsigned int t : types) EXPECT_EQ(letters(t), order) << t;
  const std::vector<std::pair<std::vector<unsigned int>, unsigned int>> numberRows = {
      {{0, 30, 36, 49, 50, 51}, 0},
      {{12, 17}, 1},
      {{13, 14, 15, 16, 18, 19, 20, 21, 22, 23}, 2},
      {{1, 11, 24, 37, 52, 53, 54, 200}, 3},
  };
  for (const auto& [types, order] : numberRows)
    for (unsigned int t : types) EXPECT_EQ(numbers(t), order) << t;
}

TEST(OsTypes, NtConvertersAndWindowsVersions) {
  struct Pe {
    unsigned int major, minor, type;
  };
  const Pe pe[] = {{3, 0, 17}, {3, 51, 17}, {4, 0, 18},  {5, 0, 19},  {5, 1, 20},  {5, 2, 21},
                   {5, 3, 54}, {6, 0, 22},  {6, 1, 23},  {6, 2, 23},  {6, 3, 23},  {10, 0, 23},
                   {11, 0, 23}, {2, 0, 54}, {0, 0, 54}};
  for (const Pe& p : pe)
    EXPECT_EQ(static_cast<unsigned int>(GetWinntTypeByPeVer(p.major, p.minor)), p.type) << p.major << "." << p.minor;

  EXPECT_EQ(GetWinntTypeByNtldrVersion('3'), T(17));
  EXPECT_EQ(GetWinntTypeByNtldrVersion('4'), T(18));
  EXPECT_EQ(GetWinntTypeByNtldrVersion('5'), T(20));
  EXPECT_EQ(GetNtinstTypeByNtldrVersion('3'), T(12));
  EXPECT_EQ(GetNtinstTypeByNtldrVersion('4'), T(13));
  EXPECT_EQ(GetNtinstTypeByNtldrVersion(0), T(15));
  for (unsigned int t = 12; t <= 16; ++t) EXPECT_EQ(GetWinntTypeByNtinstType(T(t)), T(t + 5));
  EXPECT_EQ(GetWinntTypeByNtinstType(T(11)), T(54));
  EXPECT_EQ(GetWinntTypeByNtinstType(T(17)), T(54));
  EXPECT_EQ(GetMsdosTypeByWindowsType(T(5)), T(4));
  EXPECT_EQ(GetMsdosTypeByWindowsType(T(8)), T(7));
  EXPECT_EQ(GetMsdosTypeByWindowsType(T(9)), T(7));
  EXPECT_EQ(GetMsdosTypeByWindowsType(T(11)), T(10));
  EXPECT_EQ(GetMsdosTypeByWindowsType(T(20)), T(37));

  struct Version {
    unsigned int type, major, minor;
  };
  const Version versions[] = {{5, 4, 0},   {8, 4, 0},   {9, 4, 10},  {11, 4, 90}, {12, 3, 51}, {17, 3, 51},
                              {13, 4, 0},  {18, 4, 0},  {14, 5, 0},  {19, 5, 0},  {15, 5, 1},  {20, 5, 1},
                              {16, 5, 2},  {21, 5, 2},  {22, 6, 0},  {23, 6, 1}};
  for (const Version& v : versions) {
    unsigned int major = 99, minor = 99;
    EXPECT_TRUE(GetWindowsVersion(T(v.type), major, minor)) << v.type;
    EXPECT_EQ(major, v.major) << v.type;
    EXPECT_EQ(minor, v.minor) << v.type;
  }
  for (unsigned int t : {0u, 1u, 30u, 52u, 54u}) {
    unsigned int major = 7, minor = 8;
    EXPECT_FALSE(GetWindowsVersion(T(t), major, minor)) << t;
    EXPECT_EQ(major, 7u);
    EXPECT_EQ(minor, 8u);
  }
}

}  // namespace
