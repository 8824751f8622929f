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
#include "file/filesys/ntfs/ntfs_backup.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_objects.h"
#include "file/memory_file.h"
#include "file/nt_backup_stream.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/per_file_stream_standins.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"
#include "testing/win32_stream_records.h"
#include "tests/file/filesys/ntfs/ntfs_test_volume.h"

namespace ntfs_backup_test {

using ntfs::NTFSDriver;

constexpr std::uint32_t kSector = 512;

using Testing::CodeOf;

FileSystemDriver::ustring U(const std::string& s) { return Common::Utf8ToWString(s); }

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
    // The test owns the driver: the wrappers' releases never reach 0.
    driver->AddRef();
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
  // Every extent of the unnamed $DATA, in the order ntfsinfo dumps them.
  const std::string text = Testing::Capture("ntfsinfo -v -F '" + path + "' " + image);
  std::vector<ShownRun> runs;
  std::istringstream in(text);
  bool inData = false;
  bool inList = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Dumping attribute", 0) == 0) {
      inData = line.find("$DATA (0x80)") != std::string::npos;
      inList = false;
      continue;
    }
    if (!inData) continue;
    if (line.find("Runlist:") != std::string::npos) {
      inList = true;
      continue;
    }
    if (!inList) continue;
    std::istringstream words(line);
    std::string vcn, lcn, length;
    if (!(words >> vcn >> lcn >> length) || vcn.rfind("0x", 0) != 0) {
      inList = false;
      continue;
    }
    // Each extent shows the others' ranges as not mapped.
    if (lcn == "<RL_NOT_MAPPED>") continue;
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
    {"/c/text.txt", true}, {"/c/mixed.bin", true}, {"/c/tail.bin", true}, {"/c/pair-a.bin", true},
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

// A compressed value refuses writes; a sparse one takes them in place (the
// writes into its holes are shown in the restore tests). Truncation to 0
// makes either plain.
TEST(NtfsCompressed, WritesAreRefusedAndTruncationToZeroMakesTheValuePlain) {
  Testing::TempDir dir;
  const std::string image = dir.Join("v.img");
  ASSERT_EQ(Testing::RunShell("cp --sparse=always " + Volume(4096) + " " + image), 0);
  for (const char* path : {"/c/text.txt", "/sparse.bin"}) {
    SCOPED_TRACE(path);
    const bool compressed = std::string(path) == "/c/text.txt";
    {
      Driver d(image);
      auto file = d.File(path);
      ntfs::Attribute& data = file->Data();
      const char bytes[] = "new";
      if (compressed) {
        EXPECT_EQ(CodeOf([&] { data.Write(0, 3, bytes); }), File::kWriteError);
      } else {
        // Over the first bytes of its first data run: read back as written.
        EXPECT_EQ(CodeOf([&] { data.Write(0, 3, bytes); }), 0u);
        char back[3] = {};
        EXPECT_EQ(data.Read(0, 3, back), 3u);
        EXPECT_EQ(std::string(back, 3), "new");
      }
      EXPECT_EQ(CodeOf([&] { data.SetSize(1, false); }), File::kReadOnly);
      EXPECT_EQ(CodeOf([&] { data.SetSize(0, false); }), 0u);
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
    EXPECT_EQ(CodeOf([&] { file->Data().Read(0, all.size(), all.data()); }), File::kCorrupted);
    // The units before the damage still read.
    if (std::string(c.name).find("LZNT1") != std::string::npos) {
      std::string first(2 * 65536, '\0');
      EXPECT_EQ(file->Data().Read(0, first.size(), first.data()), first.size());
    }
  }
}

// --- backups ---

// Backs up `name` in the directory `dir` (the directory itself for "")
// through the framework's pump, as a directory handler does.
unsigned int BackUp(Driver& d, const std::string& dir, const std::string& name, unsigned int flags,
                    Testing::RecordingChunkWriter& writer, Testing::CountingCallback* progress = nullptr) {
  Common::ScopedLock<Mutex> lock(d.driver->OperationMutex());
  try {
    FileSystemDriver::DirectoryObject* directory = d.driver->GetDirectoryObject(U(dir));
    std::unique_ptr<FileSystemDriver::IteratorObject> entry(name.empty() ? nullptr : directory->GetIterator(U(name)));
    d.driver->Backup(directory, entry.get(), {&writer, progress, flags});
  } catch (const Common::Error& error) {
    return error.GetCode();
  }
  return 0;
}

// A read-only ntfs-3g mount, for the extended attributes.
class Mounted {
 public:
  explicit Mounted(const std::string& image) : m_point(m_dir.Join("mnt")) {
    Testing::RunShell("mkdir -p " + m_point);
    m_ok = Testing::RunShell("ntfs-3g -o ro,streams_interface=xattr " + image + " " + m_point) == 0;
  }
  ~Mounted() {
    if (m_ok) Testing::RunShell("umount " + m_point);
  }
  bool Ok() const { return m_ok; }
  std::string Attr(const std::string& path, const std::string& name) const {
    return Testing::Capture("getfattr --only-values -h -n " + name + " '" + m_point + path + "' 2>/dev/null");
  }

 private:
  Testing::TempDir m_dir;
  std::string m_point;
  bool m_ok = false;
};

std::uint32_t Be32(const std::string& s) {
  return s.size() < 4 ? 0 : static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8 |
                                static_cast<unsigned char>(s[3]);
}
std::uint64_t Le64(const std::string& s, std::size_t at) {
  return Common::LoadLE64(reinterpret_cast<const unsigned char*>(s.data()) + at);
}
std::int64_t Ms(std::uint64_t nt) {
  return (static_cast<std::int64_t>(nt - 116444736000000000ull)) / 10000;
}

struct BackupCase {
  const char* name;
  const char* dir;
  const char* entry;  // "" for the directory itself
  unsigned int flags;
  // Record ids of the kind-2 chunk, in order.
  std::vector<std::uint32_t> ids;
  // The paths (and stream names) of the data records, in order.
  std::vector<std::string> streams;
};

TEST(NtfsBackup, BackupsGiveTheChunksAndRecordsThatNtfs3gShows) {
  ASSERT_EQ(Testing::MissingPrograms({"getfattr"}), "") << "getfattr comes with the attr package";
  const std::vector<BackupCase> cases = {
      {"a plain file", "/", "plain.bin", 0, {3, 1}, {"/plain.bin"}},
      {"an empty file", "/", "empty.bin", 0, {3, 1}, {"/empty.bin"}},
      {"a file with named streams", "/", "streams.bin", 0, {3, 1, 4, 4}, {"/streams.bin", ":big", ":x"}},
      {"named streams without the unnamed one (0x4)", "/", "streams.bin", 4, {3, 4, 4}, {":big", ":x"}},
      {"no security record (0x1)", "/", "plain.bin", 1, {1}, {"/plain.bin"}},
      {"encrypted files as plain (0x2) on a plain file", "/", "plain.bin", 2, {3, 1}, {"/plain.bin"}},
      {"a sparse file", "/", "sparse.bin", 0, {3, 1, 9, 9}, {"/sparse.bin"}},
      {"a sparse file ending in a hole", "/", "hole-end.bin", 0, {3, 1, 9, 9}, {"/hole-end.bin"}},
      {"a compressed file", "/c", "mixed.bin", 0, {3, 1, 9, 9, 9, 9, 9}, {"/c/mixed.bin"}},
      {"a compressed text", "/c", "text.txt", 0, {3, 1, 9}, {"/c/text.txt"}},
      {"a compressed file of many extents", "/c", "pair-a.bin", 0, {}, {"/c/pair-a.bin"}},
      {"a directory with a named stream", "/", "d", 0, {3, 4}, {"/d:y"}},
      {"the same directory by itself", "/d", "", 0, {3, 4}, {"/d:y"}},
      {"a reparse point and an object id", "/", "ids.bin", 0, {3, 8, 7, 1}, {"/ids.bin"}},
      {"a large descriptor", "/", "bigsd.bin", 0, {3, 1}, {"/bigsd.bin"}},
      {"times before 1970", "/", "old.bin", 0, {3, 1}, {"/old.bin"}},
  };
  for (const std::uint32_t cluster : {512u, 4096u}) {
    const std::string image = Volume(cluster);
    // ntfscat does not open a mounted volume: it reads a copy.
    Testing::TempDir copyDir;
    const std::string copy = copyDir.Join("copy.img");
    ASSERT_EQ(Testing::RunShell("cp --sparse=always " + image + " " + copy), 0);
    Mounted mount(image);
    ASSERT_TRUE(mount.Ok()) << "ntfs-3g -o ro needs root and /dev/fuse";
    Driver d(image);
    for (const BackupCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on clusters of " + std::to_string(cluster));
      const std::string path = std::string(c.dir == std::string("/") ? "" : c.dir) + (c.entry[0] ? "/" : "") + c.entry;
      Testing::RecordingChunkWriter writer;
      Testing::CountingCallback progress;
      ASSERT_EQ(BackUp(d, c.dir, c.entry, c.flags, writer, &progress), 0u);
      ASSERT_EQ(writer.chunks.size(), 3u);
      EXPECT_EQ(writer.chunks[0].kind, 1);
      EXPECT_EQ(writer.chunks[1].kind, 5);
      EXPECT_EQ(writer.chunks[2].kind, 2);
      // Kind 1: the attribute word as ntfs-3g shows it; a directory's has
      // 0x10 and not 0x10000000.
      ASSERT_EQ(writer.chunks[0].bytes.size(), 4u);
      const std::uint32_t word = Common::LoadLE32(reinterpret_cast<const unsigned char*>(writer.chunks[0].bytes.data()));
      const std::uint32_t shown = Be32(mount.Attr(path, "system.ntfs_attrib_be"));
      if ((shown & 0x10000000) != 0) {
        EXPECT_EQ(word, (shown & ~0x10000000u) | 0x10u);
      } else {
        EXPECT_EQ(word, shown);
      }
      // Kind 5: modification then creation, signed milliseconds.
      ASSERT_EQ(writer.chunks[1].bytes.size(), 16u);
      const std::string times = mount.Attr(path, "system.ntfs_times");
      ASSERT_GE(times.size(), 16u);
      EXPECT_EQ(static_cast<std::int64_t>(Le64(writer.chunks[1].bytes, 0)), Ms(Le64(times, 8)));
      EXPECT_EQ(static_cast<std::int64_t>(Le64(writer.chunks[1].bytes, 8)), Ms(Le64(times, 0)));
      if (std::string(c.entry) == "old.bin") {
        EXPECT_LT(static_cast<std::int64_t>(Le64(writer.chunks[1].bytes, 8)), 0);
      }
      // Kind 2, record by record.
      std::vector<Testing::Win32Record> records;
      std::string error;
      ASSERT_TRUE(Testing::DecodeWin32Stream(writer.chunks[2].bytes, records, &error)) << error;
      std::vector<std::uint32_t> ids;
      for (const auto& r : records) ids.push_back(r.header.id);
      if (std::string(c.dir) == "/c") {
        // The count of sparse blocks depends on the units (a value whose
        // units all hold data is no sparse stream): check the kinds.
        ASSERT_GE(ids.size(), 2u);
        EXPECT_EQ(std::vector<std::uint32_t>(ids.begin(), ids.begin() + 2), std::vector<std::uint32_t>({3, 1}));
        for (std::size_t i = 2; i < ids.size(); ++i) EXPECT_EQ(ids[i], 9u);
      } else if (std::string(c.entry).find("sparse") != std::string::npos ||
                 std::string(c.entry).find("hole") != std::string::npos) {
        ASSERT_GE(ids.size(), 3u);
        for (std::size_t i = 2; i < ids.size(); ++i) EXPECT_EQ(ids[i], 9u);
      } else {
        EXPECT_EQ(ids, c.ids);
      }
      std::size_t i = 0;
      if ((c.flags & 1) == 0) {
        ASSERT_EQ(records[i].header.id, 3u);
        EXPECT_EQ(records[i].header.attributes, 2u);
        EXPECT_TRUE(records[i].data == mount.Attr(path, "system.ntfs_acl"));
        ++i;
      }
      if (std::string(c.entry) == "ids.bin") {
        EXPECT_TRUE(records[i].data == mount.Attr(path, "system.ntfs_reparse_data"));
        ++i;
        const std::string id = mount.Attr(path, "system.ntfs_object_id");
        ASSERT_EQ(records[i].data.size(), 64u);
        EXPECT_TRUE(records[i].data.substr(0, 16) == id.substr(0, 16));
        EXPECT_TRUE(records[i].data.substr(32, 16) == id.substr(0, 16));
        EXPECT_EQ(records[i].data.substr(48), std::string(16, '\0'));
        ++i;
      }
      for (const std::string& stream : c.streams) {
        ASSERT_LT(i, records.size());
        const Testing::Win32Record& head = records[i];
        std::string expected;
        const std::size_t colon = stream.find(':');
        if (colon == std::string::npos) {
          EXPECT_EQ(head.header.id, 1u);
          EXPECT_TRUE(head.name.empty());
          expected = Testing::Capture("ntfscat " + copy + " '" + stream + "'");
        } else {
          EXPECT_EQ(head.header.id, 4u);
          const std::string streamName = stream.substr(colon + 1);
          EXPECT_EQ(head.Name(), ":" + streamName + ":$DATA");
          const std::string owner = colon == 0 ? path : stream.substr(0, colon);
          expected = Testing::Capture("ntfscat -a 0x80 -n " + streamName + " " + copy + " '" + owner + "'");
        }
        std::size_t next = 0;
        const std::string content = Testing::StreamContent(records, i, &next);
        const bool sparse = (head.header.attributes & 8) != 0;
        if (sparse) {
          EXPECT_EQ(head.header.size, 0u);
          // Every block carries the stream's name; a stream ending in a
          // hole closes with an empty block at its size.
          for (std::size_t b = i + 1; b < next; ++b) EXPECT_EQ(records[b].name, head.name);
          if (std::string(c.entry) == "hole-end.bin") {
            EXPECT_EQ(records[next - 1].offset, expected.size());
            EXPECT_EQ(records[next - 1].data.size(), 0u);
          }
          std::string padded = content;
          padded.resize(expected.size(), '\0');
          EXPECT_TRUE(padded == expected) << content.size() << " vs " << expected.size();
        } else {
          EXPECT_EQ(head.header.size, expected.size());
          EXPECT_TRUE(content == expected) << content.size() << " vs " << expected.size();
        }
        i = next;
      }
      EXPECT_EQ(i, records.size());
      // The chunker splits the stream into its data and other records,
      // which together give it back, and the view shows the data records.
      {
        const std::string& stream = writer.chunks[2].bytes;
        std::unique_ptr<Common::MemoryFile> source(Common::CreateMemoryFile());
        unsigned long done = 0;
        source->Write(stream.data(), static_cast<unsigned long>(stream.size()), done);
        source->Seek(0);
        Testing::RecordingChunkWriter split;
        std::unique_ptr<file_backup_stream> dataSink = split.CreateChunk(2);
        std::unique_ptr<file_backup_stream> otherSink = split.CreateChunk(2);
        ASSERT_EQ(ChunkNTBackupStream(dataSink.get(), otherSink.get(), *source, nullptr).GetCode(), 0u);
        std::size_t dataCount = 0;
        for (const Testing::Win32Record& r : records) dataCount += r.header.id == 1 || r.header.id == 9;
        std::vector<Testing::Win32Record> dataDecoded, otherDecoded;
        ASSERT_TRUE(Testing::DecodeWin32Stream(split.chunks[0].bytes, dataDecoded));
        ASSERT_TRUE(Testing::DecodeWin32Stream(split.chunks[1].bytes, otherDecoded));
        EXPECT_EQ(dataDecoded.size(), dataCount);
        EXPECT_EQ(otherDecoded.size(), records.size() - dataCount);
        for (const auto& r : dataDecoded) EXPECT_TRUE(r.header.id == 1 || r.header.id == 9);
        for (const auto& r : otherDecoded) EXPECT_FALSE(r.header.id == 1 || r.header.id == 9);
        EXPECT_EQ(split.chunks[0].bytes.size() + split.chunks[1].bytes.size(), stream.size());
        // Records of one kind keep their order: the data part is the
        // stream with the others cut out, so the two interleave back.
        std::string rebuilt;
        std::size_t atData = 0, atOther = 0;
        for (const Testing::Win32Record& r : records) {
          const std::size_t length = FileBackup::kWin32StreamHeaderSize + r.header.nameSize + r.header.size;
          if (r.header.id == 1 || r.header.id == 9) {
            rebuilt += split.chunks[0].bytes.substr(atData, length);
            atData += length;
          } else {
            rebuilt += split.chunks[1].bytes.substr(atOther, length);
            atOther += length;
          }
        }
        EXPECT_TRUE(rebuilt == stream);
        source->Seek(0);
        std::unique_ptr<ri_file> owned(source.release());
        NTDataStreamReader view(std::move(owned));
        std::string viewed(split.chunks[0].bytes.size() + 10, '\0');
        view.Read(viewed.data(), static_cast<unsigned long>(viewed.size()), done);
        EXPECT_FALSE(view.IsErrorPending());
        // No named stream here is sparse: the view is the data part.
        EXPECT_TRUE(viewed.substr(0, done) == split.chunks[0].bytes);
      }
      // Data come in pieces of at most 64 KiB; the progress saw every byte.
      for (std::uint64_t piece : writer.pieces[2]) EXPECT_LE(piece, 65536u + 20u + 200u);
      ASSERT_FALSE(progress.totals.empty());
      EXPECT_EQ(static_cast<std::size_t>(progress.totals.back()),
                writer.chunks[0].bytes.size() + writer.chunks[1].bytes.size() + writer.chunks[2].bytes.size());
    }
  }
}

// A self-relative descriptor of about `bytes` bytes: an owner, a group and
// a DACL of allow entries (at most 65,535 bytes) and a SACL for the rest.
std::string Descriptor(std::size_t bytes) {
  auto le16 = [](std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  auto le32 = [&](std::uint32_t v) { return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16)); };
  auto sid = [&](std::uint32_t last) {
    return std::string("\x01\x05\0\0\0\0\0\x05", 8) + le32(21) + le32(1000) + le32(2000) + le32(3000) + le32(last);
  };
  auto acl = [&](std::size_t count, char kind) {
    std::string aces;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string s = sid(static_cast<std::uint32_t>(10000 + i));
      aces += std::string(1, kind) + std::string(1, '\0') + le16(static_cast<std::uint16_t>(8 + s.size())) +
              le32(0x1F01FF) + s;
    }
    return std::string("\x02\0", 2) + le16(static_cast<std::uint16_t>(8 + aces.size())) +
           le16(static_cast<std::uint16_t>(count)) + le16(0) + aces;
  };
  const std::string owner = sid(500), group = sid(513);
  const std::size_t aceBytes = 36;
  const std::size_t daclCount = std::min<std::size_t>(1800, bytes / aceBytes);
  const std::string dacl = acl(daclCount, 0);
  const std::size_t rest = bytes > 20 + 2 * owner.size() + dacl.size() ? bytes - 20 - 2 * owner.size() - dacl.size() : 0;
  const std::string sacl = acl(rest / aceBytes, 2);
  const std::uint32_t o = 20, g = o + static_cast<std::uint32_t>(owner.size()),
                      sa = g + static_cast<std::uint32_t>(group.size()), da = sa + static_cast<std::uint32_t>(sacl.size());
  return std::string("\x01\0", 2) + le16(0x8014) + le32(o) + le32(g) + le32(sa) + le32(da) + owner + group + sacl + dacl;
}

TEST(NtfsBackup, ALargeDescriptorGrowsThePieceAndRunsShortOfTheirSizeAreCorrupted) {
  Testing::TempDir dir;
  const std::string image = dir.Join("v.img");
  ASSERT_EQ(Testing::RunShell("cp --sparse=always " + Volume(4096) + " " + image), 0);
  const std::string descriptor = Descriptor(70000);
  ASSERT_GT(descriptor.size(), 65536u);
  {
    Driver d(image);
    auto file = d.File("/bigsd.bin");
    file->SetSecurityDescriptor(descriptor.data(), static_cast<std::uint32_t>(descriptor.size()));
    d.driver->Flush();
    // The first pull asks for a larger buffer, the second fills it.
    ntfs::BackupSecurity security(*file, 0);
    std::vector<unsigned char> buffer(static_cast<std::size_t>(security.chunkSize));
    EXPECT_EQ(security.Read(buffer.data()), 0u);
    EXPECT_EQ(security.chunkSize, descriptor.size() + 20);
    EXPECT_EQ(security.kind, 2u);
    buffer.resize(static_cast<std::size_t>(security.chunkSize));
    EXPECT_EQ(security.Read(buffer.data()), descriptor.size() + 20);
    EXPECT_EQ(security.kind, 0u);
  }
  {
    Driver d(image);
    Testing::RecordingChunkWriter writer;
    ASSERT_EQ(BackUp(d, "/", "bigsd.bin", 0, writer), 0u);
    ASSERT_EQ(writer.chunks.size(), 3u);
    EXPECT_EQ(writer.pieces[2].front(), descriptor.size() + 20);
    std::vector<Testing::Win32Record> records;
    ASSERT_TRUE(Testing::DecodeWin32Stream(writer.chunks[2].bytes, records));
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(records[0].data == descriptor);
  }
  EXPECT_EQ(Testing::RunShell("ntfsfix -n " + image + " >/dev/null 2>&1"), 0);

  // plain.bin claims 1 MiB more than its runs hold: its data piece reads
  // nothing where the runs end, which is damage, not a piece to ask for
  // again.
  const std::string made = Volume(4096);
  ASSERT_EQ(Testing::RunShell("cp --sparse=always " + made + " " + image), 0);
  std::uint64_t record = 0;
  std::uint32_t attrAt = 0;
  {
    Driver d(image);
    auto file = d.File("/plain.bin");
    record = file->Record().RecordNumber();
    attrAt = static_cast<std::uint32_t>(reinterpret_cast<const unsigned char*>(file->Data().Header()) -
                                        file->Record().RecordBytes());
    ASSERT_NE(file->Data().Header()->nonResident, 0);
  }
  NtfsDriverTest::Image parsed(image);
  for (std::uint32_t field : {0x28u, 0x30u, 0x38u}) {
    ASSERT_NE((attrAt + field) % 512, 510u);
    const std::uint64_t at = DiskOffset(parsed, record, attrAt + field);
    const std::vector<unsigned char> old = Testing::ReadFile(image, static_cast<std::size_t>(at), 8);
    std::vector<unsigned char> raised(8);
    Common::StoreLE64(raised.data(), Common::LoadLE64(old.data()) + (1u << 20));
    Testing::WriteFile(image, static_cast<std::size_t>(at), raised);
  }
  Driver d(image);
  Testing::RecordingChunkWriter writer;
  EXPECT_EQ(BackUp(d, "/", "plain.bin", 0, writer), File::kCorrupted);
}

TEST(NtfsBackup, TheRootIsNeitherHiddenNorSystemAndAFileWithoutDataStreamsEndsAfterItsRecords) {
  Driver d(Volume(4096));
  Testing::RecordingChunkWriter writer;
  ASSERT_EQ(BackUp(d, "/", "", 0, writer), 0u);
  ASSERT_GE(writer.chunks.size(), 2u);
  const std::uint32_t word = Common::LoadLE32(reinterpret_cast<const unsigned char*>(writer.chunks[0].bytes.data()));
  EXPECT_EQ(word & 0x6u, 0u) << std::hex << word;
  EXPECT_EQ(word & 0x10u, 0x10u);
  EXPECT_EQ(word & 0x10000000u, 0u);
  // No security, no unnamed data: the kind-2 chunk holds only what is left.
  Testing::RecordingChunkWriter bare;
  ASSERT_EQ(BackUp(d, "/", "plain.bin", ntfs::kBackupNoSecurity | ntfs::kBackupNoUnnamedData, bare), 0u);
  ASSERT_EQ(bare.chunks.size(), 3u);
  EXPECT_EQ(bare.chunks[2].bytes, "");
}

}  // namespace
