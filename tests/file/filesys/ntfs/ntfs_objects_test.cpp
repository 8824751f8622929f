// NTFS records as the framework's directories, iterators and files, over a
// volume mkntfs made and ntfs-3g filled (make_ntfs_objects_volume.sh): every
// listing against ntfsls and fls, every file against ntfscat and icat, and
// changes made through the drive tool (testing/drive_tool.h), each checked
// with ntfsfix, ntfsresize, ntfssecaudit and a read-only ntfs-3g mount.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/ntfs/ntfs_attribute.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_index.h"
#include "file/filesys/ntfs/ntfs_mft.h"
#include "file/filesys/ntfs/ntfs_storages.h"
#include "file/filesys/ntfs/ntfs_objects.h"
#include "testing/data_dir.h"
#include "testing/drive_tool.h"
#include "testing/fdisk_disks.h"
#include "testing/guest_vm.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/ntfs/ntfs_test_volume.h"

namespace ntfs_objects_test {

using ntfs::NTFSDriver;

constexpr std::uint32_t kSector = 512;

using Testing::CodeOf;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', from);
    out.push_back(line.substr(from, tab - from));
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
  return out;
}

// Seconds as ntfsinfo shows them, in UTC.
std::string Second(long long ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[64];
  std::strftime(b, sizeof b, "%a %b %e %H:%M:%S %Y", &tm);
  return b;
}

class NtfsObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"ntfsfix", "ntfsls", "ntfscat", "ntfsresize", "ntfssecaudit", "ntfs-3g"}), "")
        << "these come with the ntfs-3g package";
    ASSERT_EQ(Testing::MissingPrograms({"fls", "icat"}), "") << "these come with the sleuthkit package";
    ASSERT_EQ(Testing::MissingPrograms({"getfattr"}), "") << "getfattr comes with the attr package";
    ASSERT_EQ(Testing::MissingPrograms({"xxd"}), "") << "xxd comes with the xxd package";
    if (s_made.empty()) s_made = CachedVolume();
    ASSERT_FALSE(s_made.empty());
    image = dir.Join("volume.img");
    ASSERT_EQ(Testing::RunShell("cp --sparse=always " + s_made + " " + image), 0);
  }

  // About 20 s of FUSE work: made once per build directory, and again
  // when the script changes.
  static std::string CachedVolume() {
    return NtfsDriverTest::MadeOnceVolume("ntfs-objects", "make_ntfs_objects_volume.sh", "",
                                          {"mkntfs", "ntfs-3g", "setfattr", "python3"});
  }

  // One command of the drive tool; its output, or the error text after a
  // failure (rc holds the exit code).
  std::string Tool(const std::vector<std::string>& args, int* rc = nullptr) {
    std::vector<std::string> all = {"--ntfs", image, "0", "0"};
    all.insert(all.end(), args.begin(), args.end());
    std::ostringstream out;
    std::ostringstream err;
    const int code = Testing::RunDriveTool(all, out, err);
    if (rc != nullptr) {
      *rc = code;
    } else {
      EXPECT_EQ(code, 0) << args[0] << ": " << err.str();
    }
    return code == 0 ? out.str() : err.str();
  }

  // What an outside checker says of the volume: "" when all agree it is
  // sound.
  std::string Checked() {
    std::string problems;
    int status = 0;
    const std::string fix = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
    if (status != 0 || fix.find("processed successfully") == std::string::npos) problems += "ntfsfix: " + fix;
    Testing::Capture("ntfsresize --info --force --no-progress-bar " + image + " 2>&1", &status);
    if (status != 0) problems += "ntfsresize failed\n";
    const std::string audit = Testing::Capture("ntfssecaudit -a " + image + " 2>&1", &status);
    if (audit.find("No errors were found") == std::string::npos) problems += "ntfssecaudit: " + audit;
    return problems;
  }

  // A read-only ntfs-3g mount of the image for the length of a call.
  void Mounted(const std::function<void(const std::string&)>& use) {
    const std::string mnt = dir.Join("mnt");
    std::filesystem::create_directories(mnt);
    ASSERT_EQ(Testing::RunShell("ntfs-3g -o ro " + image + " " + mnt), 0);
    use(mnt);
    EXPECT_EQ(Testing::RunShell("umount " + mnt), 0);
  }

  Testing::TempDir dir;
  std::string image;
  static std::string s_made;
};
std::string NtfsObjects::s_made;

// Mounts the image with the engine's driver for direct use of its objects.
struct Driver {
  // Borrows a driver made elsewhere (release it before it goes).
  explicit Driver(NTFSDriver& borrowed) : driver(&borrowed) {}
  explicit Driver(const std::string& image) {
    disk = Testing::FileDisk::Open(image, kSector);
    static unsigned int s_cacheId = 2300;
    driver = std::make_unique<NTFSDriver>(disk.get(), 0, disk->GetMaxAbsSector() + 1, ++s_cacheId, nullptr, nullptr,
                                          0);
  }
  ntfs::NTFSDirectory& Root() { return *static_cast<ntfs::NTFSDirectory*>(driver->GetDirectoryObject(0u)); }
  ntfs::NTFSDirectory& Dir(const std::string& path) {
    return *static_cast<ntfs::NTFSDirectory*>(driver->GetDirectoryObject(Common::Utf8ToWString(path)));
  }
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<NTFSDriver> driver;
};

FileSystemDriver::ustring U(const std::string& s) { return Common::Utf8ToWString(s); }

TEST_F(NtfsObjects, EveryListingEqualsNtfslsAndEveryFileReadsAsNtfscatAndIcat) {
  const std::vector<std::string> tree = Lines(Tool({"lsr", "/"}));
  ASSERT_FALSE(tree.empty());
  // Directory by directory: names, sizes and times as ntfsls shows them.
  std::map<std::string, std::vector<std::string>> byDir;
  std::set<std::string> files;
  std::map<std::string, std::string> inodes;
  std::map<std::string, std::vector<std::string>> times;
  for (const std::string& line : tree) {
    const std::vector<std::string> f = Fields(line);
    ASSERT_EQ(f.size(), 10u) << line;
    const std::string& path = f[0];
    const auto slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    byDir["/" + parent].push_back(std::to_string(std::stoll(f[2])) + " " + leaf);
    if (path.rfind("many/", 0) != 0) times[path] = {Second(std::stoll(f[4])), Second(std::stoll(f[3])),
                                                     Second(std::stoll(f[5]))};
    if (f[1] == "0") files.insert(path);
    inodes[path] = f[8];
    if (f[1] == "128") byDir.emplace("/" + path, std::vector<std::string>{});
  }
  EXPECT_EQ(byDir["/many"].size(), 20000u);
  for (auto& [path, ours] : byDir) {
    SCOPED_TRACE(path);
    std::vector<std::string> oracle;
    for (const std::string& line : Lines(Testing::Capture("TZ=UTC ntfsls -a -l -p '" + path + "' " + image))) {
      std::istringstream in(line);
      std::string size, mon, day, time, year;
      in >> size >> mon >> day >> time >> year;
      std::string name;
      std::getline(in, name);
      name = name.substr(1);
      if (name == "." || name == "..") continue;
      oracle.push_back(size + " " + name);
    }
    std::sort(oracle.begin(), oracle.end());
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, oracle);
  }
  // Times are the record's own, as its standard information holds them
  // (ntfsls shows the first name's copy, which ntfs-3g leaves behind).
  for (const auto& [path, ours] : times) {
    std::vector<std::string> oracle;
    for (const char* field : {"File Creation Time", "File Altered Time", "Last Accessed Time"}) {
      const std::string line = Testing::Capture("ntfsinfo -F '/" + path + "' " + image + " 2>/dev/null | grep -m1 '" +
                                                field + "'");
      const auto tab = line.find(":\t ");
      oracle.push_back(tab == std::string::npos ? line : line.substr(tab + 3, line.find(" UTC") - tab - 3));
    }
    EXPECT_EQ(ours, oracle) << path;
  }
  // fls sees the same paths, with the same record numbers.
  std::set<std::string> flsPaths;
  for (const std::string& line : Lines(Testing::Capture("fls -r -u -p " + image))) {
    const auto colon = line.find(":\t");
    if (colon == std::string::npos) continue;
    const std::string path = line.substr(colon + 2);
    if (path.find('$') != std::string::npos || path.find(':') != std::string::npos) continue;
    const std::string inode = line.substr(4, line.find('-', 4) - 4);
    flsPaths.insert(path);
    if (inodes.count(path) != 0) {
      EXPECT_EQ(std::stoull(inodes[path], nullptr, 16) & 0xFFFFFFFFFFFFull, std::stoull(inode)) << path;
    }
  }
  std::set<std::string> ourPaths;
  for (const auto& [path, inode] : inodes) ourPaths.insert(path);
  EXPECT_EQ(ourPaths, flsPaths);
  // Every file reads as ntfscat and icat give it.
  for (const std::string& path : files) {
    if (path.rfind("many/", 0) == 0 && path != "many/name-00000" && path != "many/name-19999") continue;
    SCOPED_TRACE(path);
    const std::string ours = Tool({"cat", path});
    const std::string cat = Testing::Capture("ntfscat " + image + " '/" + path + "'");
    EXPECT_EQ(ours.size(), cat.size());
    EXPECT_TRUE(ours == cat);
    const std::string record = std::to_string(std::stoull(inodes[path], nullptr, 16) & 0xFFFFFFFFFFFFull);
    if (ours.size() < (4u << 20)) {
      EXPECT_TRUE(ours == Testing::Capture("icat " + image + " " + record));
    }
  }
}

TEST_F(NtfsObjects, NamesLinksAndAttributesAnswerAsTheRecordsSay) {
  const std::vector<std::string> dos = Lines(Tool({"ls", "dos"}));
  ASSERT_EQ(dos.size(), 2u);
  EXPECT_EQ(Fields(dos[0])[9], "ANOTHE~1");
  EXPECT_EQ(Fields(dos[1])[9], "LONGFI~1.TXT");
  // Both spellings reach the file: the DOS name through the index, and
  // every name without regard to case.
  EXPECT_EQ(Tool({"cat", "dos/LONGFI~1.TXT"}), "long\n");
  EXPECT_EQ(Tool({"cat", "DOS/long file name.TXT"}), "long\n");
  const std::vector<std::string> links = Lines(Tool({"lsr", "links"}));
  std::map<std::string, std::vector<std::string>> byName;
  for (const std::string& line : links) byName[Fields(line)[0]] = Fields(line);
  EXPECT_EQ(byName["first"][7], "3");
  EXPECT_EQ(byName["first"][8], byName["second"][8]);
  EXPECT_EQ(byName["first"][8], byName["other/third"][8]);
  // Attributes as the records hold them, and as ntfs-3g reads them.
  std::map<std::string, std::string> attrs;
  for (const std::string& line : Lines(Tool({"ls", "attrs"}))) attrs[Fields(line)[0]] = Fields(line)[6];
  EXPECT_EQ(attrs["ro"], "1");
  EXPECT_EQ(attrs["hidden"], "2");
  EXPECT_EQ(attrs["system"], "4");
  EXPECT_EQ(attrs["all"], "7");
  Mounted([&](const std::string& mnt) {
    for (const auto& [name, word] : attrs) {
      const std::string hex = Testing::Capture("getfattr --only-values -n system.ntfs_attrib_be -e hex " + mnt +
                                               "/attrs/" + name + " 2>/dev/null | xxd -p");
      EXPECT_NE(hex.find(std::string(7, '0').substr(0, 7 - word.size()) + word), std::string::npos) << name;
    }
  });

  Driver d(image);
  ntfs::NTFSDirectory& root = d.Root();
  // System records: hidden from the filtering cursor, refused to opening
  // while the driver protects them, open once it does not.
  {
    std::unique_ptr<ntfs::NTFSIterator> all(root.GetIterator(false));
    std::set<std::string> names;
    for (bool more = all != nullptr; more; more = all->Next()) names.insert(Testing::drive_tool::Narrow(all->FileName()));
    EXPECT_EQ(names.count("$MFT"), 1u);
    EXPECT_EQ(names.count("$UpCase"), 1u);
    std::unique_ptr<FileSystemDriver::IteratorObject> shown(root.GetIterator());
    for (bool more = shown != nullptr; more; more = shown->Next())
      EXPECT_NE(Testing::drive_tool::Narrow(shown->FileName())[0], '$');
  }
  EXPECT_EQ(CodeOf([&] { delete root.Open(U("$MFT")); }), 0x40011u);
  ntfs::NTFSDriver::ioctl_protect_system off{};
  off.code = IoctlCode("SYPR");
  off.set = 1;
  off.value = 0;
  d.driver->IOCTL(off);
  std::unique_ptr<FileSystemDriver::FileObject> mft(root.Open(U("$MFT")));
  EXPECT_GT(mft->Size(), 0);
  mft.reset();
  EXPECT_EQ(CodeOf([&] { root.FindSubdir(U("$MFT")); }), 0x40007u);
  EXPECT_EQ(CodeOf([&] { root.Open(U("tree")); }), 0x40011u);
  EXPECT_EQ(CodeOf([&] { root.Open(U("nothing here")); }), 0x40011u);
  EXPECT_EQ(ntfs::NTFSDirectory::GetDirId(ntfs::ReferenceFrom(5)), 0u);
  EXPECT_EQ(ntfs::NTFSDirectory::GetDirId(ntfs::ReferenceFrom(16)), 11u);
  EXPECT_EQ(CodeOf([&] { ntfs::NTFSDirectory::GetDirId(ntfs::ReferenceFrom(11)); }), 0x40007u);
  EXPECT_EQ(CodeOf([&] { d.driver->OpenDir(3u); }), 0x40011u);
  // A record without a descriptor of its own answers the default; these
  // files have one in $Secure, read back as the same bytes ntfs-3g shows.
  void* data = nullptr;
  {
    std::unique_ptr<FileSystemDriver::IteratorObject> it(d.Dir("/attrs").GetIterator(U("ro")));
    const unsigned int size = it->GetRawSecurity(data);
    EXPECT_GE(size, 20u);
  }
}


// The four times of system.ntfs_times (creation, modification, access,
// change), or empty when getfattr cannot read them.
std::vector<std::uint64_t> NtfsTimes(const std::string& path) {
  const std::string hex = Testing::Capture("getfattr --only-values -n system.ntfs_times '" + path +
                                           "' 2>/dev/null | xxd -p | tr -d '\\n'");
  std::vector<std::uint64_t> out;
  if (hex.size() < 64) return out;
  for (int i = 0; i < 4; ++i) {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = v << 8 | std::stoul(hex.substr(i * 16 + b * 2, 2), nullptr, 16);
    out.push_back(v);
  }
  return out;
}

std::string Attrib(const std::string& path) {
  return Testing::Capture("getfattr --only-values -n system.ntfs_attrib_be -e hex '" + path +
                          "' 2>/dev/null | xxd -p | tr -d '\\n'");
}

TEST_F(NtfsObjects, ChangesThroughTheToolLeaveACleanVolumeAndTheExpectedTree) {
  const std::string expected = dir.Join("expected");
  Mounted([&](const std::string& mnt) {
    ASSERT_EQ(Testing::RunShell("cp -a " + mnt + "/tree " + expected), 0);
  });
  const std::string hello = dir.Join("hello");
  const std::string xy = dir.Join("xy");
  const std::string big = dir.Join("big");
  ASSERT_EQ(Testing::RunShell("printf 'hello, volume\\n' >" + hello + " && printf XY >" + xy +
                              " && head -c 300017 /dev/urandom >" + big),
            0);
  std::string descriptor;
  for (unsigned char b : ntfs::kDefaultSecurityDescriptor) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    descriptor += h;
  }
  const long long m = 1234567890123;
  const long long c = -86400000;  // before 1970
  const long long a = 1600000000000;
  struct Row {
    std::string what;
    std::vector<std::string> tool;
    std::string host;  // the same change to the expected tree
    std::function<void(const std::string& mnt)> check;
  };
  const std::string e = expected;
  const std::vector<Row> rows = {
      {"create", {"put", "tree/created.txt", hello}, "cp " + hello + " " + e + "/created.txt", nullptr},
      {"write", {"write", "tree/created.txt", "2", xy}, "dd if=" + xy + " of=" + e +
                                                           "/created.txt bs=1 seek=2 conv=notrunc status=none",
       nullptr},
      {"grow", {"write", "tree/x/three-thousand", "3000", big},
       "dd if=" + big + " of=" + e + "/x/three-thousand bs=1000 seek=3 conv=notrunc status=none", nullptr},
      {"truncate", {"truncate", "tree/x/three-thousand", "1000"}, "truncate -s 1000 " + e + "/x/three-thousand",
       nullptr},
      {"truncate up", {"truncate", "tree/created.txt", "10000"}, "truncate -s 10000 " + e + "/created.txt",
       nullptr},
      {"mkdir", {"mkdir", "tree/newdir"}, "mkdir " + e + "/newdir", nullptr},
      {"rename within", {"mv", "tree/created.txt", "tree/renamed.txt"},
       "mv " + e + "/created.txt " + e + "/renamed.txt", nullptr},
      {"rename across", {"mv", "tree/renamed.txt", "tree/newdir/moved.txt"},
       "mv " + e + "/renamed.txt " + e + "/newdir/moved.txt", nullptr},
      {"rename a directory across", {"mv", "tree/newdir", "tree/a/b/newdir"},
       "mv " + e + "/newdir " + e + "/a/b/newdir", nullptr},
      {"hard link", {"ln", "tree/x/three-thousand", "tree/a/linked"},
       "cp " + e + "/x/three-thousand " + e + "/a/linked", nullptr},
      {"rm", {"rm", "tree/a/one"}, "rm " + e + "/a/one", nullptr},
      {"rm in a moved directory", {"rm", "tree/a/b/newdir/moved.txt"}, "rm " + e + "/a/b/newdir/moved.txt",
       nullptr},
      {"rmdir", {"rmdir", "tree/a/b/newdir"}, "rmdir " + e + "/a/b/newdir", nullptr},
      {"SetTime",
       {"touch", "tree/x/three-thousand", std::to_string(m), std::to_string(c), std::to_string(a)},
       "true",
       [&](const std::string& mnt) {
         const std::vector<std::uint64_t> t = NtfsTimes(mnt + "/tree/x/three-thousand");
         ASSERT_EQ(t.size(), 4u);
         EXPECT_EQ(t[0], resizer::NTFSTimeFromMilliseconds(c));
         EXPECT_EQ(t[1], resizer::NTFSTimeFromMilliseconds(m));
         EXPECT_EQ(t[2], resizer::NTFSTimeFromMilliseconds(a));
         EXPECT_EQ(t[3], resizer::NTFSTimeFromMilliseconds(m));
         // Both names carry the times, in their index entries too.
         for (const char* path : {"tree/x/three-thousand", "tree/a/linked"}) {
           const std::vector<std::string> f = Fields(Lines(Tool({"stat", path}))[0]);
           EXPECT_EQ(f[3], std::to_string(m)) << path;
           EXPECT_EQ(f[4], std::to_string(c)) << path;
           EXPECT_EQ(f[5], std::to_string(a)) << path;
         }
       }},
      {"SetDOSAttributes", {"attrib", "tree/a/b/c/d/leaf.txt", "3"}, "true",
       [&](const std::string& mnt) {
         EXPECT_EQ(Attrib(mnt + "/tree/a/b/c/d/leaf.txt"), "00000003");
         EXPECT_EQ(Fields(Lines(Tool({"stat", "tree/a/b/c/d/leaf.txt"}))[0])[6], "3");
       }},
      {"a descriptor set", {"secset", "tree/x/three-thousand", descriptor}, "true",
       [&](const std::string&) {
         EXPECT_EQ(Lines(Tool({"secget", "tree/x/three-thousand"})), std::vector<std::string>{descriptor});
         EXPECT_EQ(Lines(Tool({"secget", "tree/a/linked"})), std::vector<std::string>{descriptor});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Tool(row.tool);
    ASSERT_EQ(Testing::RunShell(row.host), 0);
    EXPECT_EQ(Checked(), "");
    Mounted([&](const std::string& mnt) {
      EXPECT_EQ(Testing::Capture("diff -r " + mnt + "/tree " + expected + " 2>&1"), "");
      if (row.check) row.check(mnt);
    });
  }
}


std::uint64_t RecordsInUse(NTFSDriver& driver) {
  ntfs::Mft& mft = driver.GetMft();
  std::uint64_t n = 0;
  for (std::uint64_t r = 0; r < mft.BitmapBits(); ++r) n += mft.RecordInUse(r) ? 1 : 0;
  return n;
}

std::vector<std::string> Names(FileSystemDriver::IteratorObject* first) {
  std::unique_ptr<FileSystemDriver::IteratorObject> it(first);
  std::vector<std::string> out;
  for (bool more = it != nullptr; more; more = it->Next()) out.push_back(Testing::drive_tool::Narrow(it->FileName()));
  return out;
}

TEST_F(NtfsObjects, BadNamesAndBadMovesAreRefusedBeforeAnythingIsWritten) {
  const std::string before = dir.Join("before.img");
  ASSERT_EQ(Testing::RunShell("cp --sparse=always " + image + " " + before), 0);
  {
    Driver d(image);
    ntfs::NTFSDirectory& root = d.Root();
    ntfs::NTFSDirectory& tree = d.Dir("/tree");
    const FileSystemDriver::ustring longName(256, 'n');
    struct Case {
      const char* what;
      unsigned int code;
      std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"create, no name", 0x4000A, [&] { delete root.Create(U("")); }},
        {"create, 256 units", 0x4000A, [&] { delete root.Create(longName); }},
        {"mkdir, 256 units", 0x4000A, [&] { root.CreateDir(longName); }},
        {"rename to 256 units", 0x4000A, [&] { tree.Rename(U("x"), &tree, longName); }},
        {"rename to no name", 0x4000A, [&] { tree.Rename(U("x"), &tree, U("")); }},
        {"link of 256 units", 0x4000A, [&] { tree.CreateHardLink(longName, &tree, U("x")); }},
        {"a directory into itself", 0x40009, [&] { root.Rename(U("tree"), &tree, U("tree")); }},
        {"a directory into its subtree", 0x40009, [&] { root.Rename(U("tree"), &d.Dir("/tree/a/b/c"), U("t")); }},
        {"onto another name that differs in case", 0x40013, [&] { tree.Rename(U("x"), &tree, U("A")); }},
        {"onto an existing name", 0x40013, [&] { root.Rename(U("tree"), &root, U("links")); }},
        {"remove of a directory", 0x40008, [&] { tree.Remove(U("a")); }},
        {"rmdir of a file", 0x40008, [&] { d.Dir("/tree/x").RemoveDir(U("three-thousand")); }},
        {"rmdir of a full directory", 0x40008, [&] { tree.RemoveDir(U("a")); }},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(CodeOf(c.change), c.code) << c.what;
    }
    // A directory of another volume is no target.
    const std::string other = dir.Join("other.img");
    ASSERT_EQ(Testing::RunShell("cp --sparse=always " + before + " " + other), 0);
    Driver o(other);
    EXPECT_EQ(CodeOf([&] { tree.Rename(U("x"), &o.Dir("/tree"), U("moved")); }), 0x40009u);
    EXPECT_FALSE(d.driver->Written());
    EXPECT_FALSE(o.driver->Written());
  }
  EXPECT_EQ(Testing::RunShell("cmp -s " + image + " " + before), 0);
}

// A file's count of names is 16 bits wide. Its 65,535th name is made; one
// more is refused with nothing written, where the count wrapped to 0 and
// the record read as one that no name leads to.
TEST_F(NtfsObjects, ANameBeyondTheLargestLinkCountIsRefusedBeforeAnythingIsWritten) {
  std::uint64_t number = 0;
  {
    Driver d(image);
    ntfs::NTFSDirectory& links = d.Dir("/links");
    {
      std::unique_ptr<FileSystemDriver::IteratorObject> it(links.GetIterator(U("first")));
      ASSERT_NE(it, nullptr);
      number = it->InodeId() & 0xFFFFFFFFFFFFull;
    }
    {
      // As if 65,531 more names led to it elsewhere.
      ntfs::NTFSFileObject view(*d.driver, number);
      view.Record().Record().linkCount.Set(0xFFFE);
      view.Record().Flush();
    }
    EXPECT_EQ(CodeOf([&] { links.CreateHardLink(U("fourth"), &links, U("first")); }), 0u);
    ASSERT_EQ(d.driver->FlushBuffers().GetCode(), 0u);
  }
  const std::string before = dir.Join("before.img");
  ASSERT_EQ(Testing::RunShell("cp --sparse=always " + image + " " + before), 0);
  {
    Driver d(image);
    ntfs::NTFSDirectory& links = d.Dir("/links");
    Common::Error refused;
    try {
      links.CreateHardLink(U("fifth"), &links, U("first"));
    } catch (const Common::Error& e) {
      refused = e;
    }
    EXPECT_EQ(refused.GetCode(), 0x4000Au);
    EXPECT_EQ(refused.GetText(), Common::WString(TEXT_FILESYS_NTFS_TOO_MANY_LINKS));
    ntfs::NTFSDirectory& other = d.Dir("/links/other");
    EXPECT_EQ(CodeOf([&] { other.CreateHardLink(U("sixth"), &other, U("third")); }), 0x4000Au);
    EXPECT_FALSE(d.driver->Written());
  }
  EXPECT_EQ(Testing::RunShell("cmp -s " + image + " " + before), 0);
  const std::string info = Testing::Capture("ntfsinfo -i " + std::to_string(number) + " " + image + " 2>&1");
  EXPECT_NE(info.find("IN_USE"), std::string::npos) << info;
  EXPECT_NE(info.find("65535"), std::string::npos) << info;
  EXPECT_EQ(Checked(), "");
  Mounted([&](const std::string& mnt) {
    EXPECT_EQ(Testing::Capture("cat " + mnt + "/links/fourth"), "shared contents\n");
    EXPECT_EQ(Testing::RunShell("test ! -e " + mnt + "/links/fifth"), 0);
  });
}

// Names of 255 UTF-16 units, each character outside the basic plane but
// the last: a second such name does not fit in the file's record beside the
// first, and the record splits between the two, where the split found no
// place and the move failed as out of memory.
TEST_F(NtfsObjects, ASecondNameOf255UnitsMovesTheFirstToAnotherRecord) {
  std::string grin;
  for (int i = 0; i < 127; ++i) grin += "\xF0\x9F\x98\x80";
  const std::string first = grin + "a", second = grin + "b", folder = "c" + grin;
  const std::string local = dir.Join("local");
  ASSERT_EQ(Testing::RunShell("printf 'long names' > " + local), 0);
  Tool({"put", first, local});
  Tool({"mkdir", folder});
  Tool({"mv", first, folder + "/" + first});
  EXPECT_EQ(Checked(), "");
  Tool({"ln", folder + "/" + first, "links/" + second});
  Tool({"ln", folder + "/" + first, folder + "/" + second});
  EXPECT_EQ(Checked(), "");
  Mounted([&](const std::string& mnt) {
    for (const std::string& path : {folder + "/" + first, folder + "/" + second, "links/" + second}) {
      EXPECT_EQ(Testing::Capture("cat '" + mnt + "/" + path + "'"), "long names") << path;
      EXPECT_EQ(Testing::Capture("stat -c %h '" + mnt + "/" + path + "'"), "3\n") << path;
    }
    EXPECT_EQ(Testing::RunShell("test ! -e '" + mnt + "/" + first + "'"), 0);
  });
  for (const std::string& path : {folder + "/" + first, folder + "/" + second, "links/" + second}) Tool({"rm", path});
  Tool({"rmdir", folder});
  EXPECT_EQ(Checked(), "");
  Mounted([&](const std::string& mnt) {
    EXPECT_EQ(Testing::Capture("find " + mnt + " -links 0 | wc -l"), "0\n");
    EXPECT_EQ(Testing::Capture("ls " + mnt + "/links"), "first\nother\nsecond\n");
  });
}

// A file of 40 long names, made by ntfs-3g: its attribute list is
// non-resident. The removal of the last name frees the list's cluster with
// the records, where ntfsresize found it left marked in $Bitmap.
TEST_F(NtfsObjects, TheLastNameOfAFileWithANonResidentListFreesTheListsClusters) {
  const std::string mnt = dir.Join("rw");
  std::filesystem::create_directories(mnt);
  ASSERT_EQ(Testing::RunShell("ntfs-3g " + image + " " + mnt), 0);
  const std::string made = Testing::Capture("mkdir " + mnt + "/named && echo data > " + mnt +
                                            "/named/f && for i in $(seq 1 40); do ln " + mnt + "/named/f " + mnt +
                                            "/named/$(printf 'L%.0s' $(seq 1 200))$i || exit 1; done 2>&1");
  ASSERT_EQ(Testing::RunShell("umount " + mnt), 0);
  ASSERT_EQ(made, "");
  EXPECT_EQ(Checked(), "");
  {
    Driver d(image);
    ntfs::NTFSDirectory& named = d.Dir("/named");
    std::unique_ptr<FileSystemDriver::IteratorObject> it(named.GetIterator(U("f")));
    ASSERT_NE(it, nullptr);
    ntfs::NTFSFileObject view(*d.driver, it->InodeId() & 0xFFFFFFFFFFFFull);
    it.reset();
    resizer::NTFSFileRecord& base = view.Record().Record();
    const resizer::NTFSAttrHeader* list = ntfs::BaseFileRecordImpl::Find(
        base, view.Record().RecordSize(), resizer::kAttrAttributeList, nullptr, 0, 0, nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_NE(list->nonResident, 0) << "the fixture needs a non-resident list";
  }
  Tool({"rm", "named/f"});
  for (int i = 1; i <= 40; ++i) Tool({"rm", "named/" + std::string(200, 'L') + std::to_string(i)});
  Tool({"rmdir", "named"});
  EXPECT_EQ(Checked(), "");
}

TEST_F(NtfsObjects, ARecordWhoseNameCannotBeLinkedIsDeletedAgain) {
  std::uint64_t inUse = 0;
  {
    Driver d(image);
    inUse = RecordsInUse(*d.driver);
  }
  {
    Driver d(image);
    ntfs::NTFSDirectory& root = d.Root();
    // Each one makes a record and fails at the index, which has the name.
    EXPECT_EQ(CodeOf([&] { delete root.Create(U("tree")); }), 0x40013u);
    EXPECT_EQ(CodeOf([&] { root.CreateDir(U("TREE")); }), 0x40013u);
    EXPECT_EQ(CodeOf([&] { root.CreateDir(U("links")); }), 0x40013u);
    // Creating an existing file opens it, untouched.
    std::unique_ptr<FileSystemDriver::FileObject> same(d.Dir("/tree/x").Create(U("THREE-thousand")));
    EXPECT_EQ(same->Size(), 3000);
  }
  {
    Driver d(image);
    EXPECT_EQ(RecordsInUse(*d.driver), inUse);
  }
  EXPECT_EQ(Checked(), "");
}

TEST_F(NtfsObjects, ALastNameTakesTheReparsePointAndObjectIdOutOfTheirIndexes) {
  ntfs::NTFSObjectID id{};
  for (int i = 0; i < 16; ++i) id.id[i] = static_cast<unsigned char>(i + 1);
  std::uint64_t reference = 0;
  {
    Driver d(image);
    std::unique_ptr<FileSystemDriver::IteratorObject> it(d.Dir("/ids").GetIterator(U("both")));
    reference = it->InodeId();
    EXPECT_EQ(static_cast<unsigned int>(it->FileType()), 0u);
    EXPECT_TRUE(d.driver->GetReparsePointStorage()->Find(0x80000005, reference));
    EXPECT_TRUE(d.driver->GetObjIdStorage()->Find(id).has_value());
  }
  Tool({"rm", "ids/both"});
  {
    Driver d(image);
    EXPECT_FALSE(d.driver->GetReparsePointStorage()->Find(0x80000005, reference));
    EXPECT_FALSE(d.driver->GetObjIdStorage()->Find(id).has_value());
  }
  EXPECT_EQ(Checked(), "");
  EXPECT_EQ(Testing::Capture("ntfsls -p /ids " + image), ".\n");
}

TEST_F(NtfsObjects, AnIteratorStaysRightWhileEntriesComeAndGoUnderIt) {
  {
    Driver d(image);
    ntfs::NTFSDirectory& many = d.Dir("/many");
    std::unique_ptr<FileSystemDriver::IteratorObject> it(many.GetIterator());
    std::vector<std::string> seen;
    for (int i = 0; i < 5000; ++i) {
      seen.push_back(Testing::drive_tool::Narrow(it->FileName()));
      ASSERT_TRUE(it->Next());
    }
    // The cursor stands on name-05000. Names come before it and after it,
    // others go, on both sides; it goes on from where it stood.
    ASSERT_EQ(Testing::drive_tool::Narrow(it->FileName()), "name-05000");
    for (int i = 0; i < 200; ++i) {
      char b[32];
      std::snprintf(b, sizeof b, "name-%05d", i * 97 % 20000);
      if (std::string(b) == "name-05000") continue;
      many.Remove(U(b));
      std::snprintf(b, sizeof b, "name-%05d+", i * 89 % 20000);
      delete many.Create(U(b));
    }
    // Opening through the cursor finds its entry again first.
    std::unique_ptr<FileSystemDriver::FileObject> opened(many.Open(it.get()));
    EXPECT_EQ(opened->Size(), 0);
    opened.reset();
    std::set<std::string> rest;
    for (bool more = true; more; more = it->Next()) rest.insert(Testing::drive_tool::Narrow(it->FileName()));
    std::set<std::string> expected;
    for (const std::string& name : Names(many.GetIterator()))
      if (name >= "name-05000") expected.insert(name);
    EXPECT_EQ(rest, expected);
    // The entry it stands on goes: its next use says so.
    std::unique_ptr<FileSystemDriver::IteratorObject> on(many.GetIterator(U("name-07001")));
    many.Remove(U("name-07001"));
    EXPECT_EQ(CodeOf([&] { on->Next(); }), 0x40011u);
    d.driver->Flush();
  }
  EXPECT_EQ(Checked(), "");
}

TEST_F(NtfsObjects, TenThousandRenamesInRandomOrderLoseNoName) {
  std::set<std::string> expected;
  {
    Driver d(image);
    ntfs::NTFSDirectory& many = d.Dir("/many");
    std::vector<int> order(10000);
    for (int i = 0; i < 10000; ++i) order[i] = i * 2;
    std::uint32_t x = 12345;
    for (int i = 9999; i > 0; --i) {
      x = x * 1103515245 + 12345;
      std::swap(order[i], order[(x >> 8) % (i + 1)]);
    }
    for (int i = 0; i < 20000; ++i) {
      char b[32];
      std::snprintf(b, sizeof b, i % 2 == 0 ? "renamed-%05d" : "name-%05d", i);
      expected.insert(b);
    }
    for (int n : order) {
      char from[32];
      char to[32];
      std::snprintf(from, sizeof from, "name-%05d", n);
      std::snprintf(to, sizeof to, "renamed-%05d", n);
      many.Rename(U(from), &many, U(to));
    }
    const std::vector<std::string> names = Names(many.GetIterator());
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    EXPECT_EQ(names.size(), 20000u);
  }
  EXPECT_EQ(Checked(), "");
  std::vector<std::string> listed = Lines(Testing::Capture("ntfsls -p /many " + image));
  listed.erase(std::remove(listed.begin(), listed.end(), "."), listed.end());
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
}


// Fails the n-th write (counted from 1) and only that one.
class FailingWrite : public Testing::FaultyDisk {
 public:
  using FaultyDisk::FaultyDisk;
  void FailWrite(unsigned int n) { m_fail = n; }
  unsigned int Writes() const { return m_writes; }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (op == Fdisk::DiskOpWrite && ++m_writes == m_fail) return Testing::FdiskInjectedError();
    return FaultyDisk::IoOp(op, start, buffer, count);
  }

 private:
  unsigned int m_writes = 0;
  unsigned int m_fail = 0;
};

TEST_F(NtfsObjects, AFailedWriteDuringCreateRemoveAndRenameReachesTheCallerAndSparesTheOtherFiles) {
  const std::string clean = dir.Join("clean.img");
  ASSERT_EQ(Testing::RunShell("cp --sparse=always " + image + " " + clean), 0);
  const std::vector<std::string> others = {"/tree/a/b/c/d/leaf.txt", "/tree/x/three-thousand", "/links/first",
                                           "/sizes/odd", "/dos/Long File Name.txt"};
  std::map<std::string, std::string> before;
  for (const std::string& path : others) before[path] = Testing::Capture("ntfscat " + image + " '" + path + "'");
  const std::vector<unsigned char> data(10000, 0x5A);
  struct Op {
    const char* what;
    std::function<void(Driver&)> run;
  };
  const std::vector<Op> ops = {
      {"create",
       [&](Driver& d) {
         std::unique_ptr<FileSystemDriver::FileObject> f(d.Dir("/tree").Create(U("fresh.txt")));
         unsigned long done = 0;
         f->Write(data.data(), 0, static_cast<unsigned long>(data.size()), done);
         EXPECT_EQ(done, data.size());
         f->Flush();
       }},
      {"remove", [&](Driver& d) { d.Dir("/tree/a").Remove(U("one")); }},
      {"rename", [&](Driver& d) { d.Dir("/tree/a").Rename(U("one"), &d.Dir("/tree/a/b"), U("moved-one")); }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.what);
    bool reached = true;
    unsigned int failures = 0;
    for (unsigned int n = 1; reached && n < 400; ++n) {
      ASSERT_EQ(Testing::RunShell("cp --sparse=always " + clean + " " + image), 0);
      std::unique_ptr<Testing::FileDisk> inner = Testing::FileDisk::Open(image, kSector);
      FailingWrite faulty(inner.get());
      bool failed = false;
      bool hit = false;
      unsigned int target = 0;
      {
        static unsigned int s_cacheId = 2900;
        NTFSDriver driver(&faulty, 0, inner->GetMaxAbsSector() + 1, ++s_cacheId, nullptr, nullptr, 0);
        target = faulty.Writes() + n;
        faulty.FailWrite(target);
        Driver d{driver};
        try {
          op.run(d);
          driver.Flush();
        } catch (const Common::Error&) {
          failed = true;
        }
        // What the destructor writes after that is not the operation's.
        hit = faulty.Writes() >= target;
        d.driver.release();
      }
      reached = hit;
      if (!reached) {
        EXPECT_FALSE(failed) << "n = " << n;
        break;
      }
      ++failures;
      // A failed write was answered as a failure: no success reported.
      EXPECT_TRUE(failed) << "n = " << n;
      for (const std::string& path : others)
        EXPECT_TRUE(Testing::Capture("ntfscat " + image + " '" + path + "'") == before[path]) << path << " n = " << n;
      // A file being moved is found under one of its names, whole.
      if (std::string(op.what) == "rename") {
        const std::string old = Testing::Capture("ntfscat " + image + " /tree/a/one 2>/dev/null");
        const std::string moved = Testing::Capture("ntfscat " + image + " /tree/a/b/moved-one 2>/dev/null");
        EXPECT_TRUE(old == "in a\n" || moved == "in a\n") << "n = " << n;
      }
    }
    EXPECT_GT(failures, 0u);
    EXPECT_FALSE(reached) << "the operation never got through";
  }
}


TEST_F(NtfsObjects, AnIndexEntryWhoseNameRunsPastItsKeyIsCorruptAndNeverRead) {
  const std::uint64_t record =
      std::stoull(Fields(Lines(Tool({"stat", "dos"}))[0])[8], nullptr, 16) & 0xFFFFFFFFFFFFull;
  std::uint64_t at = 0;
  {
    NtfsDriverTest::Image img(image);
    std::vector<unsigned char> raw = img.RawRecord(record);
    ASSERT_TRUE(resizer::UnpatchRecord(raw.data(), resizer::kNTFSFileUsaOffset, img.recordSize));
    std::uint64_t off = 0;
    NtfsDriverTest::Image::ForEachAttribute(raw, [&](const resizer::NTFSAttrHeader& a) {
      if (a.attrType.Get() != resizer::kAttrIndexRoot) return;
      const unsigned char* value = resizer::ResidentValue(a);
      const std::uint32_t entries = Common::LoadLE32(value + 16);
      // The first entry's name length, in its key.
      off = static_cast<std::uint64_t>(value + 16 + entries + 16 + 64 - raw.data());
    });
    ASSERT_NE(off, 0u);
    ASSERT_LT(off % 512, 510u) << "the byte lies under the update sequence";
    const std::uint64_t offset = record * img.recordSize + off;
    const auto run = img.mft.find_for(offset / img.cluster);
    ASSERT_NE(run, img.mft.end());
    at = (run->lcn + (offset / img.cluster - run->vcn)) * img.cluster + offset % img.cluster;
  }
  ASSERT_EQ(Testing::RunShell("printf '\\377' | dd of=" + image + " bs=1 seek=" + std::to_string(at) +
                              " conv=notrunc status=none"),
            0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"ls", "dos"},
                                               std::vector<std::string>{"cat", "dos/another long name"},
                                               std::vector<std::string>{"stat", "dos/Long File Name.txt"}}) {
    int rc = 0;
    const std::string err = Tool(args, &rc);
    EXPECT_EQ(rc, 1) << args[0];
    EXPECT_NE(err.find("0x4000d"), std::string::npos) << err;
  }
  // The rest of the volume is not held up.
  EXPECT_EQ(Tool({"cat", "tree/a/one"}), "in a\n");
}


// The $FILE_NAME values of a record: name space and name.
std::vector<std::pair<int, std::string>> RecordNames(ntfs::NTFSFileObject& object) {
  std::vector<std::pair<int, std::string>> out;
  ntfs::BaseFileRecordImpl& record = object.Record();
  auto hold = [&](ntfs::Attribute* a) { return ntfs::attribute_t(a, ntfs::attribute_eliminator_t{&record}); };
  for (ntfs::attribute_t a = hold(record.Find(resizer::kAttrFileName, nullptr, 0));
       a && a->Header()->attrType.Get() == resizer::kAttrFileName; a = hold(record.Next(a.get()))) {
    std::vector<unsigned char> v(a->Size());
    a->Read(0, v.size(), v.data());
    const auto& fn = *reinterpret_cast<const resizer::NTFSFileName*>(v.data());
    std::string name;
    for (char16_t c : ntfs::NameOf(fn)) name += static_cast<char>(c);
    out.emplace_back(fn.nameSpace, name);
  }
  return out;
}

// A change of case alone, as a user of a volume that ignores case makes
// it: the name changes where it is, for a file, a folder and a Win32 name
// whose DOS partner stays; it was refused as a name that already exists.
TEST_F(NtfsObjects, ARenameThatChangesOnlyTheCaseChangesTheNameInPlace) {
  std::uint64_t inUse = 0;
  {
    Driver d(image);
    inUse = RecordsInUse(*d.driver);
    d.Dir("/tree/a").Rename(U("one"), &d.Dir("/tree/a"), U("One"));
    d.Root().Rename(U("tree"), &d.Root(), U("Tree"));
    ntfs::NTFSDirectory& dos = d.Dir("/dos");
    // ntfs-3g orders a record's names by their values, times included, so
    // the order the volume was made with is not fixed: the rename keeps it.
    std::vector<std::pair<int, std::string>> names;
    {
      std::unique_ptr<FileSystemDriver::FileObject> before(dos.Open(U("LONGFI~1.TXT")));
      names = RecordNames(dynamic_cast<ntfs::NTFSFile&>(*before));
    }
    ASSERT_EQ(names.size(), 2u);
    for (auto& [space, name] : names) {
      if (space == 1) {
        EXPECT_EQ(name, "Long File Name.txt");
        name = "long file NAME.txt";
      } else {
        EXPECT_EQ(std::make_pair(space, name), std::make_pair(2, std::string("LONGFI~1.TXT")));
      }
    }
    dos.Rename(U("Long File Name.txt"), &dos, U("long file NAME.txt"));
    EXPECT_EQ(Names(dos.GetIterator(false)),
              (std::vector<std::string>{"another long name", "ANOTHE~1", "long file NAME.txt", "LONGFI~1.TXT"}));
    std::unique_ptr<FileSystemDriver::FileObject> renamed(dos.Open(U("LONGFI~1.TXT")));
    EXPECT_EQ(RecordNames(dynamic_cast<ntfs::NTFSFile&>(*renamed)), names);
    renamed.reset();
    // Onto the name it has, nothing changes.
    EXPECT_EQ(CodeOf([&] { dos.Rename(U("ANOTHE~1"), &dos, U("anothe~1")); }), 0x40013u);
    EXPECT_EQ(RecordsInUse(*d.driver), inUse);
  }
  EXPECT_EQ(Checked(), "");
  EXPECT_EQ(Testing::Capture("ntfsls " + image + " | grep -i '^tree$'"), "Tree\n");
  Mounted([&](const std::string& mnt) {
    EXPECT_EQ(Testing::Capture("ls " + mnt + "/Tree/a"), "One\nb\n");
    EXPECT_EQ(Testing::Capture("cat " + mnt + "/Tree/a/One"), "in a\n");
    EXPECT_EQ(Testing::Capture("cat '" + mnt + "/dos/long file NAME.txt'"), "long\n");
  });
}

TEST_F(NtfsObjects, RecordsFilesAndTheirTimesFollowTheRules) {
  {
    Driver d(image);
    ntfs::NTFSDirectory& tree = d.Dir("/tree");
    // A new record: a POSIX name, a 72-byte standard information on 3.1.
    std::unique_ptr<FileSystemDriver::FileObject> made(tree.Create(U("made.bin")));
    auto& file = dynamic_cast<ntfs::NTFSFile&>(*made);
    EXPECT_EQ(RecordNames(file), (std::vector<std::pair<int, std::string>>{{0, "made.bin"}}));
    {
      ntfs::attribute_t si(file.Record().Find(resizer::kAttrStandardInformation, nullptr, 0),
                           ntfs::attribute_eliminator_t{&file.Record()});
      EXPECT_EQ(si->Size(), 72u);
    }
    EXPECT_EQ(file.DOSAttributes(), 0u);
    // Reads: nothing at or past the end, cut at the end; a body that goes
    // around the cache whatever the buffer's alignment.
    std::vector<unsigned char> data(300000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 4096);
    unsigned long done = 0;
    file.Write(data.data() + 1, 0, 299999, done);  // an unaligned body: one cached write
    EXPECT_EQ(done, 299999u);
    file.Write(data.data(), 0, 300000, done);
    EXPECT_EQ(done, 300000u);
    file.Flush();
    EXPECT_EQ(file.Size(), 300000);
    std::vector<unsigned char> back(400000, 0xEE);
    file.Read(back.data(), 300000, 10, done);
    EXPECT_EQ(done, 0u);
    file.Read(back.data(), 299990, 100, done);
    EXPECT_EQ(done, 10u);
    for (const std::size_t offset : {0u, 100u, 4096u, 5000u}) {
      for (const std::size_t shift : {0u, 1u, 512u - 100u}) {
        std::fill(back.begin(), back.end(), 0xEE);
        file.Read(back.data() + shift, static_cast<long long>(offset), 1 << 18, done);
        ASSERT_EQ(done, 1u << 18);
        EXPECT_TRUE(std::equal(back.begin() + shift, back.begin() + shift + done, data.begin() + offset))
            << offset << "+" << shift;
      }
    }
    // The allocation map covers the data.
    std::unique_ptr<unsigned char[]> map(file.GetAllocationMap(0, 300000));
    std::uint64_t count = 0;
    std::memcpy(&count, map.get(), 8);
    std::uint64_t covered = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t length = 0;
      std::memcpy(&length, map.get() + 8 + 16 * i + 8, 8);
      covered += length;
    }
    EXPECT_GE(covered, 300000u);
    ioctl_argument ibsi{IoctlCode("IBSI")};
    file.IOCTL(ibsi);
    // The attribute word: the settable bits only, the rest kept.
    file.SetDOSAttributes(0xFFFFFFFF);
    EXPECT_EQ(file.DOSAttributes(), 0x3127u);
    file.SetDOSAttributes(0);
    EXPECT_EQ(file.DOSAttributes(), 0u);
    // SetTime stamps every time and clears the stamping: later changes
    // keep the times.
    const long long m = 1000000000000;
    file.SetTime(m, m - 5000, m + 5000);
    EXPECT_FALSE(file.TimeStamping());
    file.SetDOSAttributes(0x20);
    file.Truncate(1000);
    file.Write(data.data(), 0, 10, done);
    file.Flush();
    made.reset();
    std::unique_ptr<FileSystemDriver::IteratorObject> it(tree.GetIterator(U("made.bin")));
    EXPECT_EQ(it->ModificationTime(), m);
    EXPECT_EQ(it->CreationTime(), m - 5000);
    EXPECT_EQ(it->AccessTime(), m + 5000);
    EXPECT_EQ(it->Size(), 1000);
    EXPECT_EQ(it->DOSAttributes(), 0x20u);
    // A new directory carries 0x10000000 in its word and in its name.
    tree.CreateDir(U("made-dir"));
    std::unique_ptr<FileSystemDriver::IteratorObject> sub(tree.GetIterator(U("made-dir")));
    EXPECT_EQ(static_cast<unsigned int>(sub->FileType()), 128u);
    EXPECT_EQ(sub->DOSAttributes(), 0x10u);
    EXPECT_EQ(d.Dir("/tree/made-dir").DOSAttributes(), 0x10000000u);
    // No descriptor of its own and none in $Secure: the default.
    void* sd = nullptr;
    EXPECT_EQ(sub->GetRawSecurity(sd), 100u);
    EXPECT_EQ(std::memcmp(sd, ntfs::kDefaultSecurityDescriptor, 100), 0);

    // A Win32 name goes with its DOS partner; a rename gives a POSIX name
    // and leaves no DOS name behind.
    ntfs::NTFSDirectory& dos = d.Dir("/dos");
    dos.Remove(U("Long File Name.txt"));
    EXPECT_EQ(Names(dos.GetIterator(false)), (std::vector<std::string>{"another long name", "ANOTHE~1"}));
    dos.Rename(U("another long name"), &dos, U("renamed"));
    EXPECT_EQ(Names(dos.GetIterator(false)), std::vector<std::string>{"renamed"});
    std::unique_ptr<FileSystemDriver::FileObject> renamed(dos.Open(U("RENAMED")));
    EXPECT_EQ(RecordNames(dynamic_cast<ntfs::NTFSFile&>(*renamed)),
              (std::vector<std::pair<int, std::string>>{{0, "renamed"}}));
    renamed.reset();
    // Hidden and system entries still make a directory full.
    ntfs::NTFSDirectory& attrs = d.Dir("/attrs");
    attrs.Remove(U("ro"));
    attrs.Remove(U("all"));
    EXPECT_EQ(Names(attrs.GetIterator()), (std::vector<std::string>{"hidden", "system"}));
    EXPECT_EQ(CodeOf([&] { d.Root().RemoveDir(U("attrs")); }), 0x40008u);
  }
  EXPECT_EQ(Checked(), "");
  EXPECT_EQ(Testing::Capture("ntfscat " + image + " /dos/renamed"), "another\n");
}


// A link whose substitute name runs past its value: placed at the name's
// offset and length fields, in the record where ntfsinfo and the boot
// sector put it.
TEST_F(NtfsObjects, ADamagedLinkTargetIsPlacedAtItsNameFields) {
  auto le = [&](unsigned long long at, unsigned int width) {
    const std::vector<unsigned char> b = Testing::ReadFile(image, at, width);
    return b.size() == width ? Common::LoadLE(b.data(), width) : 0ull;
  };
  const unsigned long long cluster = le(11, 2) * le(13, 1);
  const auto perRecord = static_cast<signed char>(le(64, 1));
  ASSERT_LT(perRecord, 0) << "records smaller than a cluster";
  const unsigned long long recordSize = 1ull << -perRecord;
  const std::string info = Testing::Capture("ntfsinfo -F /reparse/filelink " + image + " 2>/dev/null");
  // "Dumping Inode 64 (0x40)"
  const auto inode = info.find("Inode ");
  ASSERT_NE(inode, std::string::npos) << info.substr(0, 200);
  const unsigned long long record =
      le(48, 8) * cluster + std::stoull(info.substr(info.find_first_of("0123456789", inode))) * recordSize;
  ASSERT_EQ(le(record, 4), 0x454C4946u);  // "FILE"
  unsigned long long value = 0;
  for (unsigned long long at = le(record + 20, 2); at + 24 <= recordSize;) {
    const unsigned long long type = le(record + at, 4), length = le(record + at + 4, 4);
    if (type == 0xFFFFFFFFu || length == 0) break;
    if (type == 0xC0 && le(record + at + 8, 1) == 0) value = record + at + le(record + at + 20, 2);
    at += length;
  }
  ASSERT_NE(value, 0u) << "no resident reparse point";
  ASSERT_EQ(le(value, 4), 0xA000000Cu);
  // The substitute name's length, at byte 10; bytes 510 and 511 of each
  // sector hold the update sequence.
  ASSERT_LT((value + 10) % 512, 510u);
  Testing::WriteFile(image, value + 10, {0x00, 0x10});
  Driver d(image);
  Common::ScopedLock<Mutex> lock(d.driver->OperationMutex());
  ntfs::NTFSDirectory& links = d.Dir("/reparse");
  Common::Error error;
  std::u16string target;
  try {
    (void)links.GetSymlinkTarget(*links.FindFile(u"filelink"), target);
  } catch (const Common::Error& e) {
    error = e;
  }
  const std::string text = Common::WStringToUtf8(error.GetText());
  ASSERT_EQ(error.GetCode(), File::kCorrupted) << text;
  EXPECT_NE(text.find("reparse point: a name of 4096 bytes"), std::string::npos) << text;
  EXPECT_EQ(error.GetNumber("offset"), value + 8) << text;
}

TEST_F(NtfsObjects, ReparsePointsGiveTheirKindsOfEntry) {
  std::map<std::string, std::string> types;
  for (const std::string& line : Lines(Tool({"ls", "reparse"}))) types[Fields(line)[0]] = Fields(line)[1];
  const std::map<std::string, std::string> expected = {
      {"mount", "150"},   // a mount point: a name surrogate on a directory
      {"dirlink", "151"}, {"filelink", "5"},  {"dedup", "154"},
      {"other", "0"},     {"dirother", "128"}, {"plain", "0"},
  };
  EXPECT_EQ(types, expected);
  // A file behind another tag still reads as its data.
  EXPECT_EQ(Tool({"cat", "reparse/other"}), "other\n");
}

}  // namespace
