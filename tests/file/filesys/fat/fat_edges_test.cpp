// Changes on FAT volumes of layouts other than mkfs.fat's defaults (four
// tables, which fsck.fat does not take: it checks them as reserved sectors
// after each copy is compared), checked by fsck.fat -n and read back by
// mtools after every step; and a flush that leaves a FAT32 volume as
// fsck.fat accepts it while the driver keeps it mounted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "common/text.h"
#include "file/file_error.h"
#include "testing/shell_quote.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/fat/fat_driver_fixture.h"

namespace fat_edges_test {

using FatDriverTest::Layout;
using Testing::CodeOf;
using ustring = FileSystemDriver::ustring;

ustring U(const std::string& text) { return Common::Utf8ToWString(text); }

FileSystemDriver::DirectoryObject* Dir(FATDriver& fat, const std::string& path) {
  if (path == "/") return fat.GetDirectoryObject(0u);
  return fat.GetDirectoryObject(U(path));
}

unsigned int Put(FATDriver& d, const std::string& dir, const std::string& name, const std::string& bytes, long long at = 0) {
  return CodeOf([&] {
    std::unique_ptr<FileSystemDriver::FileObject> f(Dir(d, dir)->Create(U(name)));
    unsigned long done = 0;
    if (!bytes.empty()) f->Write(bytes.data(), at, static_cast<unsigned long>(bytes.size()), done);
    f->Flush();
  });
}

std::map<std::string, std::string> KernelFiles(const std::string& image, std::string& failed) {
  Testing::TempDir t;
  const std::string out = t.Join("out");
  std::map<std::string, std::string> files;
  if (Testing::RunShell("mkdir -p " + Testing::Quote(out) + " && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + Testing::Quote(image) + " '::*' " + Testing::Quote(out) + " 2>/dev/null; true") != 0) {
    failed = "mtools could not read the volume";
    return files;
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files["/" + std::filesystem::relative(e.path(), out).string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return files;
}

// fsck.fat -n over the volume; fsck.fat takes at most two tables, so a
// volume of more is checked as one whose first tables are reserved sectors,
// after each of those is compared with the last two.
std::string Fsck(const std::string& image) {
  const unsigned long long ss = FatDriverTest::ReadLE(image, 11, 2);
  const unsigned long long reserved = FatDriverTest::ReadLE(image, 14, 2);
  const unsigned long long fats = FatDriverTest::ReadLE(image, 16, 1);
  unsigned long long fatSize = FatDriverTest::ReadLE(image, 22, 2);
  if (fatSize == 0) fatSize = FatDriverTest::ReadLE(image, 36, 4);
  std::string checked = image;
  Testing::TempDir t;
  if (fats > 2) {
    for (unsigned long long i = 1; i < fats; ++i) {
      const std::string cmp = "cmp -s -n " + std::to_string(fatSize * ss) + " -i " + std::to_string(reserved * ss) + ":" +
                              std::to_string((reserved + i * fatSize) * ss) + " " + Testing::Quote(image) + " " + Testing::Quote(image);
      if (Testing::RunShell(cmp) != 0) return "table " + std::to_string(i) + " differs from table 0";
    }
    checked = t.Join("two.img");
    if (Testing::RunShell("cp --sparse=always " + Testing::Quote(image) + " " + Testing::Quote(checked)) != 0) return "cp";
    FatDriverTest::PatchLE(checked, 14, reserved + (fats - 2) * fatSize, 2);
    FatDriverTest::PatchLE(checked, 16, 2, 1);
  }
  if (FatDriverTest::FsckStatus(checked) == 0) return "";
  return FatDriverTest::FsckReport(checked);
}

void ExpectCleanAndRead(FatDriverTest::Mounted& m, const std::string& image, unsigned int ss, const std::map<std::string, std::string>& files, const char* phase) {
  SCOPED_TRACE(phase);
  m.driver.reset();
  m.disk.reset();
  EXPECT_EQ(Fsck(image), "");
  std::string failed;
  const std::map<std::string, std::string> kernel = KernelFiles(image, failed);
  EXPECT_EQ(failed, "");
  EXPECT_EQ(kernel.size(), files.size());
  unsigned int wrong = 0;
  for (const auto& [path, bytes] : files) {
    auto it = kernel.find(path);
    if ((it == kernel.end() || it->second != bytes) && ++wrong < 5)
      ADD_FAILURE() << path << (it == kernel.end() ? " is missing" : " reads otherwise");
  }
  EXPECT_EQ(wrong, 0u);
  m = FatDriverTest::Mount(image, ss);
  ASSERT_TRUE(m.driver);
}

class FatFourTables : public ::testing::TestWithParam<Layout> {};

// Files of sizes around the cluster, long names renamed in place until
// their folder grows, a move, a file grown until the volume is full and
// names until no slot or cluster is left, everything removed and the
// volume filled again: every table copy stays the same.
TEST_P(FatFourTables, FilledRenamedEmptiedAndRefilledEveryCopyStaysTheSame) {
  FatDriverTest::RequireTools();
  Testing::TempDir dir;
  const Layout& L = GetParam();
  const std::string image = FatDriverTest::MakeVolume(dir, "vol.img", L);
  ASSERT_EQ(Fsck(image), "");
  const unsigned int cl = L.sectorSize * L.clusterSectors;
  FatDriverTest::Mounted m = FatDriverTest::Mount(image, L.sectorSize);
  ASSERT_TRUE(m.driver);
#define d (*m.driver)
  std::map<std::string, std::string> files;
  const auto populate = [&](int round) {
    for (int k = 0; k < 6; ++k) {
      const std::string dn = "/r" + std::to_string(round) + "d" + std::to_string(k);
      ASSERT_EQ(CodeOf([&] { Dir(d, "/")->CreateDir(U(dn.substr(1))); }), 0u);
      for (unsigned int s : {0u, 1u, cl - 1, cl, cl + 1, 3 * cl + 5}) {
        std::string bytes(s, '\0');
        for (unsigned int i = 0; i < s; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + s + k) % 26);
        const std::string fn = "file of " + std::to_string(s) + " bytes.txt";
        ASSERT_EQ(Put(d, dn, fn, bytes), 0u) << dn << "/" << fn;
        files[dn + "/" + fn] = bytes;
      }
    }
  };
  populate(0);
  if (HasFatalFailure()) return;
  ExpectCleanAndRead(m, image, L.sectorSize, files, "populated");
  for (int k = 0; k < 6; ++k) {
    const std::string dn = "/r0d" + std::to_string(k);
    const std::string big = "file of " + std::to_string(3 * cl + 5) + " bytes.txt";
    ASSERT_EQ(CodeOf([&] { std::unique_ptr<FileSystemDriver::FileObject> f(Dir(d, dn)->Open(U(big))); f->Truncate(2 * cl + 3); f->Flush(); }), 0u);
    files[dn + "/" + big].resize(2 * cl + 3);
    // Renames in place to long names, many, so the folder grows.
    for (int i = 0; i < 40; ++i) {
      const std::string from = "file of 1 bytes.txt";
      const std::string to = std::string(200, 'q') + std::to_string(i);
      const std::string cur = i == 0 ? from : std::string(200, 'q') + std::to_string(i - 1);
      ASSERT_EQ(CodeOf([&] { Dir(d, dn)->Rename(U(cur), Dir(d, dn), U(to)); }), 0u) << i;
      files[dn + "/" + to] = files[dn + "/" + cur];
      files.erase(dn + "/" + cur);
    }
    const std::string other = "/r0d" + std::to_string((k + 1) % 6);
    ASSERT_EQ(CodeOf([&] { Dir(d, dn)->Rename(U("file of 0 bytes.txt"), Dir(d, other), U("moved " + std::to_string(k))); }), 0u);
    files[other + "/moved " + std::to_string(k)] = "";
    files.erase(dn + "/file of 0 bytes.txt");
  }
  ExpectCleanAndRead(m, image, L.sectorSize, files, "renamed");
  {
    std::unique_ptr<FileSystemDriver::FileObject> f(Dir(d, "/")->Create(U("fill")));
    const std::string chunk(65536, 'F');
    long long at = 0;
    for (unsigned int code = 0; code == 0;) {
      unsigned long done = 0;
      code = CodeOf([&] { f->Write(chunk.data(), at, 65536, done); });
      at += static_cast<long long>(done);
      if (code != 0) {
        EXPECT_EQ(code, File::kDiskFull);
      }
    }
    f->Flush();
    files["/fill"] = std::string(static_cast<std::size_t>(at), 'F');
  }
  ExpectCleanAndRead(m, image, L.sectorSize, files, "filled");
  unsigned int made = 0, code = 0;
  while ((code = Put(d, "/r0d3", "an empty file with a long name " + std::to_string(made), "")) == 0) {
    files["/r0d3/an empty file with a long name " + std::to_string(made)] = "";
    ++made;
    if (made > 5000) break;
  }
  EXPECT_EQ(code, File::kDiskFull);
  ExpectCleanAndRead(m, image, L.sectorSize, files, "names until full");
  EXPECT_EQ(CodeOf([&] { Dir(d, "/")->CreateDir(U("another")); }), File::kDiskFull);
  ExpectCleanAndRead(m, image, L.sectorSize, files, "folder on full");
  for (auto it = files.begin(); it != files.end(); ++it) {
    const std::string& p = it->first;
    const std::size_t slash = p.rfind('/');
    ASSERT_EQ(CodeOf([&] { Dir(d, slash == 0 ? "/" : p.substr(0, slash))->Remove(U(p.substr(slash + 1))); }), 0u) << p;
  }
  for (int k = 0; k < 6; ++k) ASSERT_EQ(CodeOf([&] { d.RemoveDir(U("/r0d" + std::to_string(k))); }), 0u);
  files.clear();
  ExpectCleanAndRead(m, image, L.sectorSize, files, "emptied");
  populate(1);
  if (HasFatalFailure()) return;
  ExpectCleanAndRead(m, image, L.sectorSize, files, "refilled");
#undef d
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatFourTables, ::testing::Values(Layout{12, 512, 1, 4, 2048}),
                         [](const auto& p) { return p.param.Name(); });

class FatFlushedFSInfo : public ::testing::TestWithParam<Layout> {};

// The free count of FSInfo follows each flush: fsck.fat -n finds the
// volume clean while the driver still has it, after a file was written
// and after it was removed.
TEST_P(FatFlushedFSInfo, AFlushedVolumeIsCleanWhileStillMounted) {
  FatDriverTest::RequireTools();
  Testing::TempDir dir;
  const Layout& layout = GetParam();
  const std::string image = FatDriverTest::MakeVolume(dir, "vol.img", layout);
  FatDriverTest::Mounted m = FatDriverTest::Mount(image, layout.sectorSize);
  ASSERT_TRUE(m.driver);
  ASSERT_NE(m.driver->FSInfoSector(), 0u);
  const std::string bytes(5 * layout.sectorSize * layout.clusterSectors + 7, 'b');
  ASSERT_EQ(Put(*m.driver, "/", "a file of several clusters", bytes), 0u);
  ASSERT_EQ(CodeOf([&] { Dir(*m.driver, "/")->CreateDir(U("a folder")); }), 0u);
  m.driver->Flush();
  EXPECT_EQ(Fsck(image), "");
  ASSERT_EQ(CodeOf([&] { Dir(*m.driver, "/")->Remove(U("a file of several clusters")); }), 0u);
  m.driver->Flush();
  EXPECT_EQ(Fsck(image), "");
  m.driver.reset();
  m.disk.reset();
  EXPECT_EQ(Fsck(image), "");
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatFlushedFSInfo,
                         ::testing::Values(Layout{32, 512, 1, 2, 40000}, Layout{32, 4096, 1, 1, 300000}),
                         [](const auto& p) { return p.param.Name(); });

}  // namespace fat_edges_test
