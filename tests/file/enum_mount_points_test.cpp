#include "file/enum_mount_points.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "file/file_error.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace enum_mount_points_test {

using Testing::Quote;

std::string MountText(const Common::WString& text) {
  std::string out;
  for (unsigned short c : text) out += static_cast<char>(c);
  return out;
}

std::vector<std::pair<std::string, int>> AllMountPoints(MountPointEnumerator& points) {
  std::vector<std::pair<std::string, int>> out;
  while (points.Next()) out.emplace_back(MountText(points.GetMountPoint()->path), points.GetMountPoint()->kind);
  return out;
}

std::string MountInfoLine(int id, const std::string& target, const std::string& type, const std::string& source) {
  return std::to_string(id) + " 1 0:" + std::to_string(id) + " / " + target + " rw,relatime shared:1 - " + type +
         " " + source + " rw\n";
}

unsigned int MountErrorCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& error) {
    return error.GetCode();
  }
  return 0;
}

TEST(MountPoints, AFixtureTableGivesItsPointsInPathOrderWithTheirKinds) {
  const std::string block = Testing::Capture("find /dev -maxdepth 1 -type b | head -n 1 | tr -d '\\n'");
  ASSERT_FALSE(block.empty()) << "no block device node under /dev";
  Testing::TempDir temp;
  const std::string table = temp.Join("mountinfo");
  {
    std::ofstream out(table);
    out << MountInfoLine(1, "/", "rootfs", "rootfs")            // never listed
        << MountInfoLine(2, "/", "ext4", block)                 // a local device
        << MountInfoLine(3, "/net/nfs", "nfs", "host:/export")  // the network kinds
        << MountInfoLine(4, "/net/nfs4", "nfs4", "host:/export4") << MountInfoLine(5, "/net/cifs", "cifs", "//host/share")
        << MountInfoLine(6, "/net/smb3", "smb3", "//host/share3") << MountInfoLine(7, "/net/smbfs", "smbfs", "//host/old")
        << MountInfoLine(8, "/mnt/engine", "ext4", "/dev/imgbd0")  // the engine's own device
        << MountInfoLine(9, "/run", "tmpfs", "tmpfs")
        << MountInfoLine(10, "/a0", "tmpfs", "tmpfs") << MountInfoLine(11, "/a/b", "tmpfs", "tmpfs")
        << MountInfoLine(12, "/a-b", "tmpfs", "tmpfs") << MountInfoLine(13, "/a", "tmpfs", "tmpfs")
        // One directory twice: its first line stays.
        << MountInfoLine(14, "/twice", "nfs", "host:/first") << MountInfoLine(15, "/twice", "ext4", block)
        << MountInfoLine(16, "/with\\040blank", "ext4", block)
        << MountInfoLine(17, "/gone-device", "ext4", "/dev/kestrom-no-such-device")
        << "18 1 0:18 / /broken rw\n";  // no separator: not a mount line
  }
  std::unique_ptr<MountPointEnumerator> points(EnumerateMountPoints(table));
  const std::vector<std::pair<std::string, int>> expected = {
      {"/", 0},           {"/a", 2},         {"/a-b", 2},        {"/a/b", 2},
      {"/a0", 2},         {"/gone-device", 2}, {"/mnt/engine", 2}, {"/net/cifs", 1},
      {"/net/nfs", 1},    {"/net/nfs4", 1},  {"/net/smb3", 1},   {"/net/smbfs", 1},
      {"/run", 2},        {"/twice", 1},     {"/with blank", 0}};
  EXPECT_EQ(AllMountPoints(*points), expected);

  // Positions: nothing before the first Next or past the end, and a Reset
  // starts again.
  EXPECT_EQ(MountErrorCode([&] { points->GetMountPoint(); }), File::kInvalidUsage);
  points->Reset();
  EXPECT_EQ(MountErrorCode([&] { points->GetMountPoint(); }), File::kInvalidUsage);
  ASSERT_TRUE(points->Next());
  EXPECT_EQ(MountText(points->GetMountPoint()->path), "/");
  EXPECT_TRUE(points->Next());
  EXPECT_EQ(MountText(points->GetMountPoint()->path), "/a");
  std::unique_ptr<MountPointEnumerator> fresh(EnumerateMountPoints(table));
  EXPECT_EQ(MountErrorCode([&] { fresh->GetMountPoint(); }), File::kInvalidUsage);

  struct Remote {
    const char* type;
    bool remote;
  };
  for (const Remote& r : std::vector<Remote>{{"nfs", true},  {"nfs4", true},   {"cifs", true},   {"smb3", true},
                                             {"smbfs", true}, {"NFS", false},  {"nfsd", false},  {"fuse.sshfs", false},
                                             {"ext4", false}, {"", false}})
    EXPECT_EQ(IsRemoteFs(r.type), r.remote) << r.type;
  EXPECT_FALSE(IsRemoteFs(nullptr));
}

TEST(MountPoints, ATableOfOnlyTheInitialRootIsEmptyAndAMissingOneIsRefused) {
  Testing::TempDir temp;
  const std::string table = temp.Join("mountinfo");
  std::ofstream(table) << MountInfoLine(1, "/", "rootfs", "rootfs");
  std::unique_ptr<MountPointEnumerator> points(EnumerateMountPoints(table));
  EXPECT_FALSE(points->Next());
  EXPECT_EQ(MountErrorCode([&] { points->GetMountPoint(); }), File::kInvalidUsage);
  EXPECT_FALSE(points->Next());

  try {
    EnumerateMountPoints(temp.Join("missing"));
    ADD_FAILURE() << "a missing table was read";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), File::kOpenError);
    ASSERT_TRUE(error.GetSuberror().Failed());
  }
}

// findmnt reads the same table: its lines less "rootfs", sorted by path
// (bytes as unsigned numbers), the first line of each directory kept.
std::vector<std::string> FindmntTargets() {
  std::istringstream in(Testing::Capture("findmnt --raw -n -o TARGET,FSTYPE,SOURCE"));
  std::vector<std::string> targets;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string target, type;
    fields >> target >> type;
    if (type == "rootfs") continue;
    // findmnt writes a blank as \x20.
    for (std::size_t at; (at = target.find("\\x20")) != std::string::npos;) target.replace(at, 4, 1, ' ');
    targets.push_back(target);
  }
  std::stable_sort(targets.begin(), targets.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

TEST(MountPoints, TheProcessTableEqualsWhatFindmntShows) {
  ASSERT_EQ(Testing::MissingPrograms({"findmnt", "mkfs.ext4", "losetup"}), "");
  Testing::TempDir temp;
  const std::string image = temp.Join("image");
  ASSERT_EQ(Testing::RunShell("mkfs.ext4 -q -F -b 1024 " + Quote(image) + " 2M > /dev/null"), 0);
  std::string loop = Testing::Capture("losetup -f --show " + Quote(image));
  while (!loop.empty() && loop.back() == '\n') loop.pop_back();
  ASSERT_FALSE(loop.empty());
  const std::string base = temp.Path();
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(2);
    for (const char* dir : {"/tmpfs", "/ext4", "/bind", "/twice"}) mkdir((base + dir).c_str(), 0700);
    if (mount("kestrom-test", (base + "/tmpfs").c_str(), "tmpfs", 0, "size=1m") != 0 ||
        mount(loop.c_str(), (base + "/ext4").c_str(), "ext4", 0, nullptr) != 0 ||
        mount((base + "/ext4").c_str(), (base + "/bind").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount("kestrom-first", (base + "/twice").c_str(), "tmpfs", 0, "size=1m") != 0 ||
        mount(loop.c_str(), (base + "/twice").c_str(), "ext4", 0, nullptr) != 0)
      _exit(3);
    std::unique_ptr<MountPointEnumerator> points(EnumerateMountPoints());
    std::vector<std::string> paths;
    std::vector<std::pair<std::string, int>> ours;
    while (points->Next()) {
      const std::string path = MountText(points->GetMountPoint()->path);
      paths.push_back(path);
      if (path.rfind(base + "/", 0) == 0) ours.emplace_back(path.substr(base.size()), points->GetMountPoint()->kind);
    }
    EXPECT_EQ(paths, FindmntTargets());
    const std::vector<std::pair<std::string, int>> expected = {{"/bind", 0}, {"/ext4", 0}, {"/tmpfs", 2}, {"/twice", 2}};
    EXPECT_EQ(ours, expected);
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  Testing::RunShell("losetup -d " + Quote(loop));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- the open-file buffer ---

std::unique_ptr<unsigned short[]> OpenFileBuffer(const std::vector<std::uint32_t>& units) {
  std::unique_ptr<unsigned short[]> out(new unsigned short[units.size() * 2]);
  std::memcpy(out.get(), units.data(), units.size() * sizeof(std::uint32_t));
  return out;
}

void PutOpenFileName(std::vector<std::uint32_t>& units, const std::string& name) {
  for (char c : name) units.push_back(static_cast<unsigned char>(c));
  units.push_back(0);
}

std::set<std::string> ReadOpenNames(const std::vector<std::uint32_t>& units) {
  auto buffer = OpenFileBuffer(units);
  std::set<Common::WString> names;
  ReadOpenFileNames(buffer.get(), names);
  std::set<std::string> out;
  for (const auto& n : names) out.insert(MountText(n));
  return out;
}

TEST(OpenFileNames, RecordsOfNamesAreReadWithinTheirBounds) {
  // Two records, the first with two names and the second with none; then
  // a name repeated across records.
  std::vector<std::uint32_t> units = {3, 0xAAAA};
  PutOpenFileName(units, "/home/a");
  PutOpenFileName(units, "/var/log/b");
  units.push_back(0);
  units.push_back(0xBBBB);
  units.push_back(0);
  units.push_back(7);
  PutOpenFileName(units, "/home/a");
  units.push_back(0);
  EXPECT_EQ(ReadOpenNames(units), (std::set<std::string>{"/home/a", "/var/log/b"}));
  // Only the low 16 bits of a unit are the name's.
  EXPECT_EQ(ReadOpenNames({1, 0, 0x12340041, 0x42, 0, 0}), (std::set<std::string>{"AB"}));
  EXPECT_TRUE(ReadOpenNames({0}).empty());

  // A crafted count stops at the bound: the buffer holds exactly that many
  // records, so reading one more would leave it (the sanitizer would see).
  std::vector<std::uint32_t> many = {0xFFFFFFFFu};
  for (unsigned int i = 0; i < kOpenFileRecordLimit; ++i) {
    many.push_back(i);
    if (i == 0) PutOpenFileName(many, "first");
    if (i == kOpenFileRecordLimit - 1) PutOpenFileName(many, "last");
    many.push_back(0);
  }
  EXPECT_EQ(ReadOpenNames(many), (std::set<std::string>{"first", "last"}));

  // A name at its length limit is read; one longer stops the parse, keeping
  // what came before it.
  std::vector<std::uint32_t> longest = {2, 0};
  longest.insert(longest.end(), kOpenFileNameLimit, 'x');
  longest.push_back(0);
  longest.push_back(0);
  longest.push_back(0);
  PutOpenFileName(longest, "kept");
  longest.insert(longest.end(), kOpenFileNameLimit + 1, 'y');
  const std::set<std::string> read = ReadOpenNames(longest);
  EXPECT_EQ(read.size(), 2u);
  EXPECT_EQ(read.count(std::string(kOpenFileNameLimit, 'x')), 1u);
  EXPECT_EQ(read.count("kept"), 1u);
}

}  // namespace
