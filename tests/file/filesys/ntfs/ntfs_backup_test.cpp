// Compressed and sparse values read through the driver, and file-level
// backups of NTFS files and directories, over volumes that mkntfs made and
// an ntfs-3g mount filled (make_ntfs_backup_volume.sh): every read against
// ntfscat, every allocation map against the runs ntfsinfo shows, every
// backup decoded record by record against ntfscat and the mount's extended
// attributes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_attribute.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_objects.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "tests/file/filesys/ntfs/ntfs_test_volume.h"

namespace {

using ntfs::NTFSDriver;

constexpr std::uint32_t kSector = 512;

unsigned int ErrorCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.GetCode();
  }
  return 0;
}

FileSystemDriver::ustring U(const std::string& s) {
  Common::WString w;
  Common::ConvertFromUtf8(w, s.c_str(), static_cast<unsigned long>(s.size()));
  return w;
}

// The volume of one cluster size, made once per test program.
std::string Volume(std::uint32_t cluster) {
  static std::map<std::uint32_t, std::string> made;
  static Testing::TempDir dir;
  auto found = made.find(cluster);
  if (found != made.end()) return found->second;
  EXPECT_EQ(Testing::MissingPrograms({"mkntfs", "ntfs-3g", "ntfscat", "ntfsinfo", "python3"}), "")
      << "these come with the ntfs-3g and python3 packages";
  const std::string image = dir.Join("backup-" + std::to_string(cluster) + ".img");
  const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_ntfs_backup_volume.sh");
  const int rc = Testing::RunShell(script + " " + image + " " + std::to_string(cluster) + " >/dev/null 2>&1");
  EXPECT_EQ(rc, 0) << "make_ntfs_backup_volume.sh needs mkntfs, ntfs-3g, python3, root and /dev/fuse";
  made[cluster] = image;
  return image;
}

struct Driver {
  explicit Driver(const std::string& image) {
    disk = Testing::FileDisk::Open(image, kSector);
    static unsigned int s_cacheId = 3900;
    driver = std::make_unique<NTFSDriver>(disk.get(), 0, disk->GetMaxAbsSector() + 1, ++s_cacheId, nullptr, nullptr,
                                          0);
  }
  ntfs::NTFSDirectory& Dir(const std::string& path) {
    return *static_cast<ntfs::NTFSDirectory*>(driver->GetDirectoryObject(U(path)));
  }
  // The file at "/dir/name" (or "/name").
  std::unique_ptr<ntfs::NTFSFile> File(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    ntfs::NTFSDirectory& parent = Dir(slash == 0 ? "/" : path.substr(0, slash));
    std::unique_ptr<ntfs::NTFSFile> file(static_cast<ntfs::NTFSFile*>(parent.Open(U(path.substr(slash + 1)))));
    file->InitializeData();
    return file;
  }
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<NTFSDriver> driver;
};

std::string ReadAll(ntfs::Attribute& data) {
  std::string out(static_cast<std::size_t>(data.Size()), '\0');
  const std::uint64_t n = data.Read(0, out.size(), out.data());
  EXPECT_EQ(n, out.size());
  return out;
}

// The runs of the unnamed $DATA as ntfsinfo -v -F shows them: VCN -> LCN
// (or -1 for a hole) and length.
struct ShownRun {
  std::uint64_t vcn;
  long long lcn;
  std::uint64_t length;
};
std::vector<ShownRun> ShownRuns(const std::string& image, const std::string& path) {
  const std::string text =
      Testing::Capture("ntfsinfo -v -F '" + path + "' " + image + " | sed -n '/\\$DATA (0x80)/,/^Dumping\\|End of/p'");
  std::vector<ShownRun> runs;
  std::istringstream in(text);
  bool inList = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Runlist:") != std::string::npos) {
      inList = true;
      continue;
    }
    if (!inList) continue;
    std::istringstream words(line);
    std::string vcn, lcn, length;
    if (!(words >> vcn >> lcn >> length) || vcn.rfind("0x", 0) != 0) break;
    runs.push_back({std::stoull(vcn, nullptr, 16), lcn == "<HOLE>" ? -1 : std::stoll(lcn, nullptr, 16),
                    std::stoull(length, nullptr, 16)});
  }
  return runs;
}

bool HoleAt(const std::vector<ShownRun>& runs, std::uint64_t vcn) {
  for (const ShownRun& r : runs)
    if (vcn >= r.vcn && vcn < r.vcn + r.length) return r.lcn < 0;
  return true;
}

// What the map must be: for a compressed value the units whose first
// cluster is not a hole, else the data runs; clipped to the size.
ntfs::AllocationMap ExpectedMap(const std::vector<ShownRun>& runs, std::uint64_t cluster, std::uint64_t unitClusters,
                                std::uint64_t size) {
  ntfs::AllocationMap map;
  auto add = [&](std::uint64_t from, std::uint64_t to) {
    to = std::min(to, size);
    if (to <= from) return;
    if (!map.empty()) {
      auto last = std::prev(map.end());
      if (last->first + last->second == from) {
        last->second += to - from;
        return;
      }
    }
    map[from] = to - from;
  };
  if (unitClusters == 0) {
    for (const ShownRun& r : runs)
      if (r.lcn >= 0) add(r.vcn * cluster, (r.vcn + r.length) * cluster);
    return map;
  }
  const std::uint64_t unit = unitClusters * cluster;
  for (std::uint64_t at = 0; at < size; at += unit)
    if (!HoleAt(runs, at / cluster)) add(at, at + unit);
  return map;
}

struct ValueCase {
  const char* path;
  bool compressed;
};
const ValueCase kValues[] = {
    {"/c/text.txt", true}, {"/c/mixed.bin", true}, {"/c/tail.bin", true},
    {"/sparse.bin", false}, {"/hole-end.bin", false},
};

TEST(NtfsCompressed, CompressedAndSparseFilesReadAsNtfscatAndMapExactlyTheirData) {
  for (const std::uint32_t cluster : {512u, 2048u, 4096u, 65536u}) {
    const std::string image = Volume(cluster);
    Driver d(image);
    for (const ValueCase& value : kValues) {
      if (value.compressed && cluster > 4096) continue;  // ntfs-3g compresses up to 4 KiB clusters
      SCOPED_TRACE(std::string(value.path) + " on clusters of " + std::to_string(cluster));
      auto file = d.File(value.path);
      ntfs::Attribute& data = file->Data();
      const std::uint16_t flags = data.Header()->attrFlags.Get();
      EXPECT_EQ((flags & resizer::kAttrFlagCompressionMask) != 0, value.compressed) << std::hex << flags;
      EXPECT_TRUE((flags & resizer::kAttrFlagCompressedSize) != 0) << std::hex << flags;
      const std::string shown = Testing::Capture("ntfscat " + image + " '" + value.path + "'");
      ASSERT_EQ(ReadAll(data), shown);
      // Reads that start and end inside units, and uncached whole sectors.
      std::string piece(70001, '\0');
      const std::uint64_t from = std::min<std::uint64_t>(12345, data.Size());
      const std::uint64_t n = data.Read(from, piece.size(), piece.data());
      EXPECT_EQ(piece.substr(0, n), shown.substr(from, piece.size()));
      std::vector<unsigned char> sectors(4 * kSector);
      const std::uint64_t m = data.ReadNoCache(kSector, sectors.size(), sectors.data());
      EXPECT_EQ(std::string(sectors.begin(), sectors.begin() + static_cast<long>(m)), shown.substr(kSector, sectors.size()));
      // The same through the file object.
      std::string whole(shown.size(), '\0');
      unsigned long done = 0;
      file->Read(whole.data(), 0, static_cast<unsigned long>(whole.size()), done);
      EXPECT_EQ(done, whole.size());
      EXPECT_TRUE(whole == shown);

      auto* compressed = dynamic_cast<ntfs::CompressedAttribute*>(&data);
      ASSERT_NE(compressed, nullptr);
      const std::uint32_t unit = compressed->GetCompressedUnitSizeC();
      EXPECT_EQ(unit, value.compressed ? 16u : 0u);
      ntfs::AllocationMap map;
      data.GetAllocationMap(0, data.Size(), map);
      EXPECT_EQ(map, ExpectedMap(ShownRuns(image, value.path), cluster, unit, data.Size()));
      // Outside the map the value is zeros.
      std::uint64_t at = 0;
      for (const auto& [offset, length] : map) {
        EXPECT_EQ(shown.substr(at, offset - at), std::string(offset - at, '\0'));
        at = offset + length;
      }
      if (at < shown.size()) {
        EXPECT_EQ(shown.substr(at), std::string(shown.size() - at, '\0'));
      }
    }
  }
}

TEST(NtfsCompressed, WritesAreRefusedAndTruncationToZeroMakesTheValuePlain) {
  Testing::TempDir dir;
  const std::string image = dir.Join("v.img");
  ASSERT_EQ(Testing::RunShell("cp --sparse=always " + Volume(4096) + " " + image), 0);
  for (const char* path : {"/c/text.txt", "/sparse.bin"}) {
    SCOPED_TRACE(path);
    {
      Driver d(image);
      auto file = d.File(path);
      ntfs::Attribute& data = file->Data();
      const char bytes[] = "new";
      EXPECT_EQ(ErrorCode([&] { data.Write(0, 3, bytes); }), File::kWriteError);
      EXPECT_EQ(ErrorCode([&] { data.SetSize(1, false); }), File::kReadOnly);
      EXPECT_EQ(ErrorCode([&] { data.SetSize(0, false); }), 0u);
      EXPECT_EQ(data.Header()->attrFlags.Get() & resizer::kAttrFlagCompressedSize, 0);
      EXPECT_EQ(data.Write(0, 3, bytes), 3u);
      file->Flush();
      d.driver->Flush();
    }
    EXPECT_EQ(Testing::Capture("ntfscat " + image + " '" + path + "'"), "new");
  }
  EXPECT_EQ(Testing::RunShell("ntfsfix -n " + image + " >/dev/null 2>&1"), 0);
}

// The on-disk offset of a byte of a record's attribute.
std::uint64_t DiskOffset(const NtfsDriverTest::Image& image, std::uint64_t record, std::uint64_t inRecord) {
  const std::uint64_t offset = record * image.recordSize + inRecord;
  const auto run = image.mft.find_for(offset / image.cluster);
  return (run->lcn + (offset / image.cluster - run->vcn)) * image.cluster + offset % image.cluster;
}

TEST(NtfsCompressed, DamageGivesCorruptedNeverAHangOrAHugeBuffer) {
  Testing::TempDir dir;
  const std::string made = Volume(4096);
  const std::vector<ShownRun> runs = ShownRuns(made, "/c/mixed.bin");
  std::uint64_t record = 0;
  std::uint32_t attrAt = 0;
  {
    Driver d(made);
    auto file = d.File("/c/mixed.bin");
    record = file->Record().RecordNumber();
    attrAt = static_cast<std::uint32_t>(reinterpret_cast<const unsigned char*>(file->Data().Header()) -
                                        file->Record().RecordBytes());
  }
  // Unit 2 holds 5 data clusters: its first chunk header gets a stored
  // chunk's flag with a length that is not 4,096 bytes.
  ASSERT_GE(runs.size(), 3u);
  long long unit2 = -1;
  for (const ShownRun& r : runs)
    if (32 >= r.vcn && 32 < r.vcn + r.length && r.lcn >= 0) unit2 = r.lcn + static_cast<long long>(32 - r.vcn);
  ASSERT_GE(unit2, 0);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> poke;
  };
  const std::vector<Case> cases = {
      {"an LZNT1 chunk of a bad length",
       [&](const std::string& image) {
         Testing::WriteFile(image, static_cast<std::size_t>(unit2) * 4096, {0x34, 0x02});
       }},
      {"a compression unit exponent of 16",
       [&](const std::string& image) {
         NtfsDriverTest::Image parsed(image);
         Testing::WriteFile(image, static_cast<std::size_t>(DiskOffset(parsed, record, attrAt + 0x22)), {16});
       }},
      {"a compression unit of 128 KiB",
       [&](const std::string& image) {
         NtfsDriverTest::Image parsed(image);
         Testing::WriteFile(image, static_cast<std::size_t>(DiskOffset(parsed, record, attrAt + 0x22)), {5});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.Join("damaged.img");
    ASSERT_EQ(Testing::RunShell("cp --sparse=always " + made + " " + image), 0);
    c.poke(image);
    Driver d(image);
    auto file = d.File("/c/mixed.bin");
    std::string all(static_cast<std::size_t>(file->Data().Size()), '\0');
    EXPECT_EQ(ErrorCode([&] { file->Data().Read(0, all.size(), all.data()); }), File::kCorrupted);
    // The units before the damage still read.
    if (std::string(c.name).find("LZNT1") != std::string::npos) {
      std::string first(2 * 65536, '\0');
      EXPECT_EQ(file->Data().Read(0, first.size(), first.data()), first.size());
    }
  }
}

}  // namespace
