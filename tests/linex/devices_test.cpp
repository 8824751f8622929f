#include "common/trace.h"
#include "linex/md.h"
#include "linex/safe_close.h"
#include "linex/scsi.h"
#include "linex/smbios.h"
#include "linex/system.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace devices_test {

using Bytes = std::vector<unsigned char>;

// One structure: type, formatted length (>= 4), the strings.
void AddStructure(Bytes& table, unsigned char type, unsigned char length,
                  const std::vector<std::string>& strings) {
  std::size_t start = table.size();
  table.resize(start + length, 0);
  table[start] = type;
  table[start + 1] = length;
  for (const std::string& s : strings) {
    table.insert(table.end(), s.begin(), s.end());
    table.push_back(0);
  }
  if (strings.empty()) table.push_back(0);
  table.push_back(0);
}

TEST(Smbios, FindStructureAndGetStringStayInsideTheTable) {
  Bytes table;
  AddStructure(table, 0, 0x18, {"Vendor Inc.", "1.02"});
  AddStructure(table, 1, 0x1B, {"Maker", "Serial"});
  AddStructure(table, 4, 4, {});
  namespace S = LinuxEx::SMBIOS;
  const S::Header* bios = S::FindStructure(table.data(), table.size(), 3, 0);
  const S::Header* system = S::FindStructure(table.data(), table.size(), 3, 1);
  ASSERT_NE(bios, nullptr);
  ASSERT_NE(system, nullptr);
  EXPECT_NE(S::FindStructure(table.data(), table.size(), 3, 4), nullptr);
  EXPECT_EQ(S::FindStructure(table.data(), table.size(), 2, 4), nullptr);  // count ends first
  EXPECT_EQ(S::FindStructure(table.data(), table.size(), 3, 2), nullptr);

  const std::size_t rest = table.size() - (reinterpret_cast<const unsigned char*>(system) -
                                           table.data());
  EXPECT_STREQ(S::GetString(bios, table.size(), 1, "-"), "Vendor Inc.");
  EXPECT_STREQ(S::GetString(bios, table.size(), 2, "-"), "1.02");
  EXPECT_STREQ(S::GetString(bios, table.size(), 3, "-"), "-");
  EXPECT_STREQ(S::GetString(bios, table.size(), 0, "-"), "-");
  EXPECT_STREQ(S::GetString(system, rest, 1, "-"), "Maker");
  EXPECT_STREQ(S::GetString(system, rest, 2, "-"), "Serial");
  EXPECT_STREQ(S::GetString(system, rest, 3, "-"), "-");  // the double zero ends the set

  // Damage: a formatted length under 4, a structure running past the end, a
  // string set without its double zero.
  Bytes bad = table;
  bad[1] = 3;
  EXPECT_EQ(S::FindStructure(bad.data(), bad.size(), 3, 1), nullptr);
  bad = table;
  bad[1] = 0xFF;
  EXPECT_EQ(S::FindStructure(bad.data(), 0x30, 3, 1), nullptr);
  Bytes cut(table.begin(), table.begin() + 0x18 + 5);  // inside "Vendor Inc."
  EXPECT_EQ(S::FindStructure(cut.data(), cut.size(), 3, 0), nullptr);
  EXPECT_STREQ(S::GetString(reinterpret_cast<const S::Header*>(cut.data()), cut.size(), 1, "-"),
               "-");
}

TEST(Smbios, RandomTablesAreNeverReadPastTheirEnd) {
  std::mt19937 random(29);
  namespace S = LinuxEx::SMBIOS;
  for (int round = 0; round < 2000; ++round) {
    const std::size_t size = random() % 64;
    // Exactly sized on the heap, so that AddressSanitizer sees any overread.
    std::unique_ptr<unsigned char[]> table(new unsigned char[size ? size : 1]);
    for (std::size_t i = 0; i < size; ++i)
      table[i] = static_cast<unsigned char>(random() % 3 ? random() % 8 : random());
    for (unsigned char type = 0; type < 8; ++type) {
      const S::Header* h = S::FindStructure(table.get(), size, 100, type);
      if (!h) continue;
      const std::size_t available =
          size - static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(h) - table.get());
      for (unsigned char n = 0; n < 5; ++n) {
        const char* text = S::GetString(h, available, n, "-");
        ASSERT_NE(text, nullptr);
        EXPECT_LE(std::strlen(text), available);
      }
    }
  }
}

TEST(Smbios, RecognizeEntryPointChecksBothChecksums) {
  LinuxEx::SMBIOS::EntryPoint e{};
  std::memcpy(e.bytes, "_SM_", 4);
  e.bytes[5] = 0x1F;
  std::memcpy(e.bytes + 16, "_DMI_", 5);
  auto fix = [](unsigned char* p, int n, int at) {
    p[at] = 0;
    unsigned char s = 0;
    for (int i = 0; i < n; ++i) s = static_cast<unsigned char>(s + p[i]);
    p[at] = static_cast<unsigned char>(-s);
  };
  fix(e.bytes + 16, 15, 5);
  fix(e.bytes, 0x1F, 4);
  EXPECT_TRUE(LinuxEx::SMBIOS::RecognizeEntryPoint(e));
  LinuxEx::SMBIOS::EntryPoint broken = e;
  broken.bytes[20] ^= 1;
  EXPECT_FALSE(LinuxEx::SMBIOS::RecognizeEntryPoint(broken));
  broken = e;
  broken.bytes[0] = 'x';
  EXPECT_FALSE(LinuxEx::SMBIOS::RecognizeEntryPoint(broken));
  broken = e;
  broken.bytes[5] = 0x40;  // longer than the structure
  EXPECT_FALSE(LinuxEx::SMBIOS::RecognizeEntryPoint(broken));
}

TEST(Scsi, PresenceFromTheInquiryAnswer) {
  struct Case {
    unsigned char b0, b1, b3;
    bool present;
  } cases[] = {
      {0x20, 0x80, 0x02, false},  // removable, format 2, qualifier 1: not connected
      {0x00, 0x80, 0x02, true},
      {0x20, 0x00, 0x02, true},   // not removable
      {0x20, 0x80, 0x01, true},   // old response format
      {0x60, 0x80, 0x12, true},   // qualifier 3
      {0x25, 0x80, 0x02, false},
  };
  for (const Case& c : cases) {
    unsigned char answer[36] = {c.b0, c.b1, 0, c.b3};
    EXPECT_EQ(LinuxEx::IsPresentByInquiry(answer), c.present) << int(c.b0) << " " << int(c.b3);
  }
  LinuxEx::scsi_request request;
  EXPECT_FALSE(LinuxEx::SendSCSIInquiry("/nonexistent/sg", request));
  EXPECT_TRUE(LinuxEx::IsSCSIDevicePresent("/nonexistent/sg"));
  LinuxEx::ReadCapacity16Response capacity;
  EXPECT_FALSE(LinuxEx::ReadCapacity16("/dev/null", capacity));
  std::string path = "/dev/null";  // no block device
  EXPECT_EQ(LinuxEx::GetRawDevice(path), -1);
  EXPECT_EQ(path, "/dev/null");
  LinuxEx::ReleaseRawDevice(-1);
}

TEST(System, MountTableIsDecoded) {
  Testing::TempDir dir;
  const std::string table = dir.Join("mounts");
  std::ofstream(table) << "/dev/sda1 / ext4 rw,relatime 0 0\n"
                          "/dev/sdb1 /media/My\\040Disk vfat rw 0 0\n"
                          "//srv/share /mnt/caf\xc3\xa9\\011tab cifs rw 0 0\n"
                          "broken-line\n"
                          "server:/x /back\\134slash nfs rw 0 0\n";
  std::list<FileSystemInfo> list;
  ASSERT_TRUE(MountedFSList(list, table.c_str()));
  ASSERT_EQ(list.size(), 4u);
  auto it = list.begin();
  EXPECT_EQ(it->mountPoint, (std::basic_string<unsigned short>{'/'}));
  EXPECT_EQ(it->type, "ext4");
  ++it;
  const char16_t* disk = u"/media/My Disk";
  EXPECT_EQ(it->mountPoint, std::basic_string<unsigned short>(disk, disk + 14));
  ++it;
  const char16_t* cafe = u"/mnt/caf\u00e9\ttab";
  EXPECT_EQ(it->mountPoint, std::basic_string<unsigned short>(cafe, cafe + 13));
  ++it;
  EXPECT_EQ(LinuxEx::UnescapeMountField("/back\\134slash"), "/back\\slash");
  EXPECT_EQ(LinuxEx::UnescapeMountField("trail\\04"), "trail\\04");
  EXPECT_EQ(LinuxEx::UnescapeMountField("\\999"), "\\999");
  EXPECT_FALSE(MountedFSList(list, dir.Join("missing").c_str()));

  ASSERT_TRUE(MountedFSList(list));
  EXPECT_FALSE(list.empty());
}

unsigned g_eventCode = 0;
void RecordEvent(Common::EventLevel, unsigned int module, unsigned int code, const unsigned short*) {
  g_eventCode = module << 16 | code;
}

TEST(System, FileSystemNamesExePathAndStubs) {
  EXPECT_STREQ(LinuxEx::MountedFSTypeToString(0xEF53), "ext2");
  EXPECT_STREQ(LinuxEx::MountedFSTypeToString(0x4D44), "vfat");
  EXPECT_STREQ(LinuxEx::MountedFSTypeToString(0x5346544E), "ntfs");
  EXPECT_STREQ(LinuxEx::MountedFSTypeToString(0x52654973), "reiserfs");
  EXPECT_STREQ(LinuxEx::MountedFSTypeToString(0x958458F6), "hugetlbfs");
  EXPECT_STREQ(LinuxEx::MountedFSTypeToString(0x12345678), "");
  for (unsigned long magic = 0; magic < 0x10000; ++magic)
    EXPECT_LE(std::strlen(LinuxEx::MountedFSTypeToString(magic)), 9u);

  std::string exe = DoGetExeFullPath();
  EXPECT_NE(exe.find("linex_test"), std::string::npos) << exe;
  EXPECT_EQ(exe[0], '/');

  // The request is kept for the life of the process: only the first run of
  // this test in a process sees it unset.
  static bool s_rebootAsked = false;
  if (!s_rebootAsked) {
    EXPECT_FALSE(Common::RebootRequested());
  }
  ASSERT_TRUE(Common::AddEventFunc(&RecordEvent));
  s_rebootAsked = true;
  Common::Reboot(true);  // returns: the host decides
  Common::RemoveEventFunc(&RecordEvent);
  EXPECT_TRUE(Common::RebootRequested());
  EXPECT_EQ(g_eventCode, 0x10426u);
  EXPECT_EQ(Common::OpenDebugLog("cdrecord"), nullptr);
}

std::vector<std::pair<int, int>> g_badCloses;
void RecordBadClose(int fd, int error) { g_badCloses.emplace_back(fd, error); }

TEST(SafeClose, BadClosesReachTheHandlerWhileTheCheckIsOn) {
  g_badCloses.clear();  // left from an earlier run of this test
  LinuxEx::SetBadCloseHandler(&RecordBadClose, true);
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(LinuxEx::Close(fd), 0);
  EXPECT_EQ(LinuxEx::Close(fd), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(LinuxEx::FClose(nullptr), EOF);
  ASSERT_EQ(g_badCloses.size(), 2u);
  EXPECT_EQ(g_badCloses[0], std::make_pair(fd, EBADF));
  EXPECT_EQ(g_badCloses[1].first, -1);

  FILE* f = std::fopen("/dev/null", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(LinuxEx::FClose(f), 0);
  int dirfd = LinuxEx::OpenAt(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirfd, 0);
  EXPECT_EQ(LinuxEx::Close(dirfd), 0);

  LinuxEx::DisableErrorsOnCloseCheck();
  EXPECT_FALSE(LinuxEx::IsCloseCheckEnabled());
  EXPECT_EQ(LinuxEx::Close(fd), -1);
  EXPECT_EQ(g_badCloses.size(), 2u);
  LinuxEx::SetBadCloseHandler(nullptr);
}

TEST(Md, MirrorLevelIsReadFromSysfs) {
  Testing::TempDir sys;
  auto makeDevice = [&](const std::string& name, const char* level) {
    const std::string dev = sys.Join("devices/virtual/block/" + name);
    Testing::RunShell("mkdir -p '" + dev + "/md'");
    if (level) std::ofstream(dev + "/md/level") << level << "\n";
    return dev;
  };
  const std::string md0 = makeDevice("md0", "raid1");
  const std::string md1 = makeDevice("md1", "raid5");
  Testing::RunShell("mkdir -p '" + md0 + "/md0p1' '" + sys.Join("dev/block") + "'");
  ASSERT_EQ(symlink(md0.c_str(), sys.Join("dev/block/9:0").c_str()), 0);
  ASSERT_EQ(symlink(md1.c_str(), sys.Join("dev/block/9:1").c_str()), 0);
  ASSERT_EQ(symlink((md0 + "/md0p1").c_str(), sys.Join("dev/block/259:3").c_str()), 0);

  EXPECT_TRUE(LinuxEx::IsMDMirrorDevice(9, 0, sys.Path()));
  EXPECT_FALSE(LinuxEx::IsMDMirrorDevice(9, 1, sys.Path()));
  EXPECT_TRUE(LinuxEx::IsMDMirrorDevice(259, 3, sys.Path()));  // partition of md0
  EXPECT_FALSE(LinuxEx::IsMDMirrorDevice(8, 0, sys.Path()));

  bool mirror = true;
  Common::Error e = LinuxEx::IsMDMirror("/", mirror, sys.Path());
  EXPECT_TRUE(e.IsSuccess());
  EXPECT_FALSE(mirror);
  e = LinuxEx::IsMDMirror("/nonexistent/path", mirror, sys.Path());
  EXPECT_EQ(e.GetCode(), LinuxEx::kMdQueryFailedCode);
  EXPECT_TRUE(e.Contains(Common::kPosixErrorCode));
}

}  // namespace
