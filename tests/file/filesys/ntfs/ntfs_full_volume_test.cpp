// Removals on a full NTFS volume: mkntfs makes it, ntfs-3g fills a folder,
// a put through the drive tool (testing/drive_tool.h) takes the last
// cluster, and the removals that follow must free their files whole. ntfsinfo
// judges the records, ntfsls and a read-only ntfs-3g mount the listings,
// ntfsfix the volume.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_objects.h"
#include "testing/drive_tool.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"

namespace ntfs_full_volume_test {

constexpr std::uint32_t kSector = 512;

using Testing::CodeOf;

FileSystemDriver::ustring U(const std::string& s) { return Common::Utf8ToWString(s); }

class NtfsRemovalWhenFull : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfsinfo", "ntfsls", "ntfsfix", "ntfs-3g", "python3"}), "")
        << "these come with the ntfs-3g and python3 packages";
    image = dir.Join("volume.img");
    ASSERT_EQ(Testing::RunShell("truncate -s 16M " + image + " && mkntfs -q -F -Q -s 512 -c 4096 " + image +
                                " >/dev/null 2>&1"),
              0);
  }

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

  // A put of far more than the volume holds: it takes every free cluster
  // and fails as a full volume.
  void Fill() {
    const std::string local = dir.Join("huge");
    ASSERT_EQ(Testing::RunShell("truncate -s 100000000 " + local), 0);
    int rc = 0;
    const std::string err = Tool({"put", "huge", local}, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find("0x40004"), std::string::npos) << err;
  }

  // The record number of each name of a folder, as ntfsls gives them.
  std::map<std::string, std::uint64_t> Records(const std::string& path) {
    std::map<std::string, std::uint64_t> out;
    std::istringstream in(Testing::Capture("ntfsls -i -p " + path + " " + image + " 2>&1"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::uint64_t number = 0;
      std::string name;
      if (fields >> number >> name && name != "." && name != "..") out[name] = number;
    }
    return out;
  }

  // What ntfsinfo says of a record: "" for one not in use, else "named" or
  // "no name" after its $FILE_NAME attributes.
  std::string RecordState(std::uint64_t number) {
    const std::string dump = Testing::Capture("ntfsinfo -i " + std::to_string(number) + " " + image + " 2>&1");
    if (dump.find("IN_USE") == std::string::npos) return "";
    return dump.find("$FILE_NAME") != std::string::npos ? "named" : "no name";
  }

  // A folder "d" of `names` empty files made by ntfs-3g, then the volume
  // filled.
  void MakeFolderAndFill(unsigned int names) {
    const std::string mnt = dir.Join("mnt");
    std::filesystem::create_directories(mnt);
    ASSERT_EQ(Testing::RunShell("ntfs-3g " + image + " " + mnt), 0);
    const int made = Testing::RunShell("mkdir " + mnt + "/d && python3 -c 'import os,sys\nfor i in range(" +
                                       std::to_string(names) +
                                       "): open(os.path.join(sys.argv[1], \"name-%05d\" % i), \"w\").close()' " +
                                       mnt + "/d");
    ASSERT_EQ(Testing::RunShell("umount " + mnt), 0);
    ASSERT_EQ(made, 0);
    Fill();
  }

  // What a read-only ntfs-3g mount lists in the folder: the count of names,
  // then of files without a link.
  std::string Listed(const std::string& path) {
    const std::string mnt = dir.Join("mnt");
    std::filesystem::create_directories(mnt);
    if (Testing::RunShell("ntfs-3g -o ro " + image + " " + mnt) != 0) return "no mount";
    const std::string listed = Testing::Capture("ls " + mnt + path + " | wc -l; find " + mnt + " -links 0 | wc -l");
    EXPECT_EQ(Testing::RunShell("umount " + mnt), 0);
    return listed;
  }

  std::string Fix() {
    int status = 0;
    const std::string out = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
    return status == 0 && out.find("processed successfully") != std::string::npos ? "" : out;
  }

  Testing::TempDir dir;
  std::string image;
};

// The engine's driver on the image, for many changes in one mount.
struct Driver {
  explicit Driver(const std::string& image) {
    disk = Testing::FileDisk::Open(image, kSector);
    static unsigned int s_cacheId = 2900;
    driver = std::make_unique<ntfs::NTFSDriver>(disk.get(), 0, disk->GetMaxAbsSector() + 1, ++s_cacheId, nullptr,
                                                nullptr, 0);
  }
  ntfs::NTFSDirectory& Dir(const std::string& path) {
    return *static_cast<ntfs::NTFSDirectory*>(driver->GetDirectoryObject(U(path)));
  }
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<ntfs::NTFSDriver> driver;
};

// The removal of a small file right after a put filled the volume: the
// file, its name and its record go, and the space it held can be used again.
TEST_F(NtfsRemovalWhenFull, ARemovalRightAfterAPutFilledTheVolumeFreesTheFile) {
  const std::string small = dir.Join("small");
  ASSERT_EQ(Testing::RunShell("head -c 100 /dev/urandom > " + small), 0);
  Tool({"put", "small", small});
  const std::uint64_t record = Records("/").at("small");
  Fill();
  int rc = 0;
  const std::string err = Tool({"rm", "small"}, &rc);
  EXPECT_EQ(rc, 0) << err;
  EXPECT_EQ(Records("/").count("small"), 0u);
  EXPECT_EQ(RecordState(record), "");
  Tool({"stat", "small"}, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(Tool({"stat", "small"}, &rc).find("0x4000d"), std::string::npos);
  EXPECT_EQ(Fix(), "");
  Tool({"put", "again", small});
  EXPECT_EQ(Tool({"cat", "again"}), Testing::Capture("cat " + small));
}

// Every second name of a folder of 2,672, on the full volume: each removal
// frees its file, and none leaves a record behind without a name.
TEST_F(NtfsRemovalWhenFull, EverySecondNameOfALargeFolderGoesOnAFullVolume) {
  constexpr unsigned int kNames = 2672;
  MakeFolderAndFill(kNames);
  if (HasFatalFailure()) return;
  const std::map<std::string, std::uint64_t> before = Records("/d");
  ASSERT_EQ(before.size(), kNames);
  std::map<unsigned int, unsigned int> codes;
  std::set<std::string> removed;
  {
    Driver d(image);
    ntfs::NTFSDirectory& folder = d.Dir("/d");
    folder.AddRef();
    for (unsigned int i = 1; i < kNames; i += 2) {
      char name[16];
      std::snprintf(name, sizeof name, "name-%05u", i);
      const unsigned int code = CodeOf([&] { folder.Remove(U(name)); });
      ++codes[code];
      if (code == 0) removed.insert(name);
    }
    folder.DecRef();
  }
  EXPECT_EQ(codes, (std::map<unsigned int, unsigned int>{{0u, kNames / 2}}));
  const std::map<std::string, std::uint64_t> after = Records("/d");
  EXPECT_EQ(after.size(), kNames - removed.size());
  std::map<std::string, unsigned int> states;
  for (const auto& [name, number] : before) {
    if (removed.count(name) == 0) {
      EXPECT_EQ(after.count(name), 1u) << name;
      continue;
    }
    EXPECT_EQ(after.count(name), 0u) << name;
    // Every 16th is enough: the fault, when there, was in every one.
    if (number % 16 == 0) ++states[RecordState(number)];
  }
  EXPECT_EQ(states.count("no name"), 0u);
  EXPECT_EQ(states.count("named"), 0u);
  EXPECT_EQ(Fix(), "");
  EXPECT_EQ(Listed("/d"), std::to_string(kNames / 2) + "\n0\n");
}

// The whole folder, name after name in order, then the folder itself: the
// leaves of its index empty one after another, and the key above each goes
// into the next leaf, which has room for it.
TEST_F(NtfsRemovalWhenFull, AWholeFolderGoesNameByNameOnAFullVolume) {
  constexpr unsigned int kNames = 2672;
  MakeFolderAndFill(kNames);
  if (HasFatalFailure()) return;
  std::map<unsigned int, unsigned int> codes;
  {
    Driver d(image);
    ntfs::NTFSDirectory& folder = d.Dir("/d");
    folder.AddRef();
    for (unsigned int i = 0; i < kNames; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "name-%05u", i);
      ++codes[CodeOf([&] { folder.Remove(U(name)); })];
    }
    folder.DecRef();
    EXPECT_EQ(CodeOf([&] { d.Dir("/").RemoveDir(U("d")); }), 0u);
  }
  EXPECT_EQ(codes, (std::map<unsigned int, unsigned int>{{0u, kNames}}));
  EXPECT_EQ(Records("/").count("d"), 0u);
  EXPECT_EQ(Fix(), "");
  // Only the file that filled the volume is left.
  EXPECT_EQ(Listed("/"), "1\n0\n");
}

}  // namespace ntfs_full_volume_test

namespace ntfs_full_volume_test {

// A second link whose long name no longer fits the folder's index root: the
// root must move into the folder's first index buffer, which a full volume
// cannot give. The link is refused as a full volume and the folder's record
// keeps no index allocation of it; once there is room the same link is made.
TEST_F(NtfsRemovalWhenFull, ALinkThatNeedsTheFoldersFirstIndexBufferIsRefusedWholeOnAFullVolume) {
  const std::string small = dir.Join("small");
  ASSERT_EQ(Testing::RunShell("head -c 100 /dev/urandom > " + small), 0);
  const std::string name(200, 'n');
  Tool({"mkdir", "d"});
  Tool({"put", "moved", small});
  Tool({"put", "linked", small});
  Fill();
  // The first long name fits the root.
  Tool({"mv", "moved", "d/" + name + "-moved"});
  const auto allocations = [&] {
    return Testing::Capture("ntfsinfo -F /d " + image + " 2>&1 | grep -c 'INDEX_ALLOCATION'");
  };
  ASSERT_EQ(allocations(), "0\n");
  int rc = 0;
  const std::string err = Tool({"ln", "linked", "d/" + name + "-linked"}, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(err.find("0x40004"), std::string::npos) << err;
  EXPECT_EQ(allocations(), "0\n");
  EXPECT_EQ(Fix(), "");
  EXPECT_EQ(Records("/d").size(), 1u);
  Tool({"rm", "huge"});
  Tool({"ln", "linked", "d/" + name + "-linked"});
  EXPECT_EQ(Listed("/d"), "2\n0\n");
  EXPECT_EQ(Tool({"cat", "d/" + name + "-linked"}), Testing::Capture("cat " + small));
  EXPECT_EQ(Fix(), "");
}

// A write far past a file's end that the volume cannot hold, and a size
// it cannot give: each fails as a full volume, the file keeps its bytes and
// size (no zeros filled up to the room there was), the volume its free
// space, and a file written afterwards fits.
TEST_F(NtfsRemovalWhenFull, AWriteOrASizePastWhatTheVolumeHoldsLeavesTheFileAsItWas) {
  const std::string small = dir.Join("small");
  const std::string mid = dir.Join("mid");
  ASSERT_EQ(Testing::RunShell("printf hi > " + small + " && head -c 4000000 /dev/urandom > " + mid), 0);
  Tool({"put", "f", small});
  // stat's third field is the size.
  const auto size = [&] {
    std::istringstream fields(Tool({"stat", "f"}));
    std::string name, type, bytes;
    std::getline(fields, name, '\t');
    std::getline(fields, type, '\t');
    std::getline(fields, bytes, '\t');
    return bytes;
  };
  ASSERT_EQ(size(), "2");
  const std::pair<const char*, std::vector<std::string>> refused[] = {
      {"a byte at 1 TiB", {"write", "f", "1099511627776", small}},
      {"a byte at 20 MiB", {"write", "f", "20971520", small}},
      {"a size of 1 TiB", {"truncate", "f", "1099511627776"}},
      {"a size of 20 MiB", {"truncate", "f", "20971520"}},
  };
  for (const auto& [what, args] : refused) {
    SCOPED_TRACE(what);
    int rc = 0;
    const std::string err = Tool(args, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find("0x40004"), std::string::npos) << err;
    ASSERT_EQ(size(), "2");
    EXPECT_EQ(Tool({"cat", "f"}), "hi");
    EXPECT_EQ(Fix(), "");
  }
  Tool({"put", "mid", mid});
  EXPECT_TRUE(Tool({"cat", "mid"}) == Testing::Capture("cat " + mid));
  EXPECT_EQ(Fix(), "");
}

}  // namespace ntfs_full_volume_test
