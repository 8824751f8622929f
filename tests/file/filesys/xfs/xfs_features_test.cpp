// The read-only XFS driver on version 5 volumes with the features met less
// often: reverse-map and reference-count B-trees with files that share
// extents (cp --reflink) or left a share by a write, big timestamps past
// 2038 and before 1970, a directory whose block map is a B-tree and a file
// of hundreds of extents. make_xfs_features_volume.sh fills each volume
// through the kernel; every entry the driver reads equals the kernel's
// listing (kind, links, size, content, modification time).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/xfs/xfs_directory.h"
#include "file/filesys/xfs/xfs_driver.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace xfs_features_test {

using Testing::Quote;

struct Entry {
  std::string kind;  // find's %y: f, d, l
  unsigned long long links = 0;
  unsigned long long size = 0;
  std::string sha256;
  long long mtime = 0;  // seconds
};

std::map<std::string, Entry> ReadListing(const std::string& path) {
  std::map<std::string, Entry> listing;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Entry e;
    std::string links, size, mtime, name;
    std::getline(fields, e.kind, '|');
    std::getline(fields, links, '|');
    std::getline(fields, size, '|');
    std::getline(fields, e.sha256, '|');
    std::getline(fields, mtime, '|');
    std::getline(fields, name);
    e.links = std::stoull(links);
    e.size = std::stoull(size);
    e.mtime = std::stoll(mtime);
    listing[name] = e;
  }
  return listing;
}

FileSystemDriver::ustring Wide(const std::string& text) { return FileSystemDriver::ustring(text.begin(), text.end()); }

std::string Sha256(const std::string& data, const std::string& scratch) {
  std::ofstream(scratch, std::ios::binary) << data;
  const std::string out = Testing::Capture("sha256sum " + Quote(scratch));
  return out.substr(0, 64);
}

// Every entry under the root as the driver reads it.
std::map<std::string, Entry> DriverListing(xfsfs::XfsDriver& driver, const std::string& scratch) {
  std::map<std::string, Entry> seen;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string dirPath = pending.back();
    pending.pop_back();
    FileSystemDriver::DirectoryObject* dir = driver.GetDirectoryObject(Wide("/" + dirPath));
    dir->AddRef();
    std::unique_ptr<FileSystemDriver::IteratorObject> it(dir->GetIterator());
    for (bool more = it != nullptr; more; more = it->Next()) {
      const std::string name = xfsfs::ToFs(FileSystemDriver::ustring(it->FileName()));
      const std::string full = dirPath.empty() ? name : dirPath + "/" + name;
      Entry e;
      e.links = it->HardLinkCount();
      e.size = static_cast<unsigned long long>(it->Size());
      const long long ms = it->ModificationTime();
      e.mtime = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
      switch (it->FileType()) {
        case FILE_TYPE_DIRECTORY:
          e.kind = "d";
          pending.push_back(full);
          break;
        case FILE_TYPE_SYMLINK: e.kind = "l"; break;
        case FILE_TYPE_REGULAR: {
          e.kind = "f";
          std::unique_ptr<FileSystemDriver::FileObject> file(dir->Open(it.get()));
          std::string data(static_cast<std::size_t>(file->Size()), '\0');
          std::size_t at = 0;
          // In uneven pieces, so reads start and end inside blocks and
          // inside the runs a share split.
          while (at < data.size()) {
            unsigned long done = 0;
            const unsigned long piece = static_cast<unsigned long>(std::min<std::size_t>(data.size() - at, 70001));
            file->Read(data.data() + at, static_cast<long long>(at), piece, done);
            EXPECT_EQ(done, piece) << full;
            if (done == 0) break;
            at += done;
          }
          e.sha256 = Sha256(data, scratch);
          break;
        }
        default: e.kind = "?";
      }
      seen[full] = e;
    }
    it.reset();
    dir->DecRef();
  }
  return seen;
}

unsigned int FormatOf(const std::string& image, const std::string& path) {
  const std::string out =
      Testing::Capture("xfs_db -r -c " + Quote("path " + path) + " -c 'p core.format' " + Quote(image) + " 2>&1");
  const auto at = out.find("= ");
  return at == std::string::npos ? 0 : static_cast<unsigned int>(std::stoul(out.substr(at + 2)));
}

struct FeatureCase {
  const char* name;
  const char* mkfs;
  unsigned int directoryFormat;  // 3: a B-tree map, 2: extents in the inode
};

class XfsFeatures : public testing::TestWithParam<FeatureCase> {};

TEST_P(XfsFeatures, EveryEntryReadsAsTheKernelWroteIt) {
  const std::string missing = Testing::MissingPrograms({"mkfs.xfs", "xfs_db", "xfs_repair", "losetup", "unshare", "sha256sum"});
  ASSERT_EQ(missing, "");
  Testing::TempDir dir;
  const std::string image = dir.Join("fs.img");
  const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_xfs_features_volume.sh");
  ASSERT_EQ(Testing::RunShell(Quote(script) + " " + Quote(image) + " " + GetParam().mkfs + " >/dev/null"), 0);
  ASSERT_EQ(Testing::RunShell("xfs_repair -n " + Quote(image) + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(FormatOf(image, "/btree"), GetParam().directoryFormat);
  EXPECT_EQ(FormatOf(image, "/frag"), 3u) << "the file's map is no B-tree";
  const std::map<std::string, Entry> listing = ReadListing(image + ".listing");
  ASSERT_GT(listing.size(), 900u);

  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image);
  auto* driver = static_cast<xfsfs::XfsDriver*>(MountXfsFileSystemImplementation(
      disk.get(), 0, std::filesystem::file_size(image) / 512, 0x58465342u, nullptr, nullptr, 0));
  ASSERT_NE(driver, nullptr) << Common::WStringToUtf8(FileSystemProbes::TakeFailure().GetText());
  driver->AddRef();
  const std::map<std::string, Entry> seen = DriverListing(*driver, dir.Join("scratch"));
  driver->Release();
  for (const auto& [path, want] : listing) {
    const auto it = seen.find(path);
    ASSERT_NE(it, seen.end()) << path;
    const Entry& got = it->second;
    EXPECT_EQ(got.kind, want.kind) << path;
    EXPECT_EQ(got.links, want.links) << path;
    if (want.kind != "d") {
      EXPECT_EQ(got.size, want.size) << path;
    }
    EXPECT_EQ(got.sha256, want.sha256) << path;
    EXPECT_EQ(got.mtime, want.mtime) << path;
  }
  EXPECT_EQ(seen.size(), listing.size());
}

const FeatureCase kFeatureCases[] = {
    {"rmap_reflink_1k", "-b size=1024 -m rmapbt=1,reflink=1,bigtime=1,inobtcount=1 -i sparse=1", 3},
    {"rmap_reflink_4k_dir8k", "-m rmapbt=1,reflink=1,bigtime=1 -i sparse=1 -n size=8192", 2},
};

INSTANTIATE_TEST_SUITE_P(Xfs, XfsFeatures, testing::ValuesIn(kFeatureCases),
                         [](const testing::TestParamInfo<FeatureCase>& param) { return std::string(param.param.name); });

}  // namespace xfs_features_test
