// File-level restores into NTFS volumes: every entry of a rich volume that
// mkntfs made and an ntfs-3g mount filled (make_ntfs_backup_volume.sh) is
// backed up into a per-file stream and restored into a fresh mkntfs volume
// through the framework's restore loop, then checked against the source
// through ntfs-3g mounts (diff -r, the system.ntfs_* attributes, the named
// streams) and ntfsfix; crafted streams and streams cut at every byte.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_backup_stream.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_objects.h"
#include "file/filesys/ntfs/ntfs_restore.h"
#include "file/per_file_backup.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/per_file_stream_standins.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"

namespace ntfs_restore_test {

using ntfs::NTFSDriver;

constexpr std::uint32_t kSector = 512;

using Testing::CodeOf;

FileSystemDriver::ustring U(const std::string& s) { return Common::Utf8ToWString(s); }

std::string Narrow(const unsigned short* name) {
  std::string out;
  for (; name != nullptr && *name != 0; ++name) out.push_back(static_cast<char>(*name));
  return out;
}

Testing::TempDir& Work() {
  static Testing::TempDir dir;
  return dir;
}

// The source: the backup volume, plus a file of times after 2038, a
// symbolic link made on the mount, and the descriptors ntfssecaudit makes
// for a file and a directory of given modes.
const std::string& Source() {
  static std::string image;
  if (!image.empty()) return image;
  EXPECT_EQ(Testing::MissingPrograms({"mkntfs", "ntfs-3g", "ntfsfix", "ntfssecaudit", "getfattr", "python3", "diff"}),
            "")
      << "these come with the ntfs-3g, attr, diffutils and python3 packages";
  image = Work().Join("source.img");
  const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_ntfs_backup_volume.sh");
  EXPECT_EQ(Testing::RunShell(script + " " + image + " 4096 >/dev/null 2>&1"), 0)
      << "make_ntfs_backup_volume.sh needs mkntfs, ntfs-3g, python3, root and /dev/fuse";
  const std::string mnt = Work().Join("mnt-more");
  // 2100 and 2200, in 100 ns since 1601.
  const std::string more = "mkdir -p " + mnt + " && ntfs-3g -o streams_interface=xattr " + image + " " + mnt +
                           " && printf 'future\\n' > " + mnt + "/future.bin && python3 -c \"import os,struct; "
                           "os.setxattr('" + mnt + "/future.bin','system.ntfs_times',"
                           "struct.pack('<4Q',157000000000000000,188000000000000000,188000000000000000,"
                           "188000000000000000))\" && ln -s plain.bin " + mnt + "/link && umount " + mnt +
                           " && ntfssecaudit " + image + " 640 /plain.bin >/dev/null && ntfssecaudit " + image +
                           " 750 /d >/dev/null";
  EXPECT_EQ(Testing::RunShell(more), 0);
  return image;
}

std::string FreshVolume(const std::string& name) {
  const std::string image = Work().Join(name);
  EXPECT_EQ(Testing::RunShell("rm -f " + image + " && truncate -s 24M " + image + " && mkntfs -q -F -f -c 4096 " +
                              image + " >/dev/null 2>&1"),
            0);
  return image;
}

struct Driver {
  explicit Driver(const std::string& image) {
    disk = Testing::FileDisk::Open(image, kSector);
    static unsigned int s_cacheId = 4100;
    driver = std::make_unique<NTFSDriver>(disk.get(), 0, disk->GetMaxAbsSector() + 1, ++s_cacheId, nullptr, nullptr,
                                          0);
    driver->AddRef();
  }
  ~Driver() {
    if (driver) driver->Flush();
  }
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<NTFSDriver> driver;
};

std::vector<Testing::StreamChunk> BackUp(Driver& d, const std::string& dir, const std::string& name) {
  Testing::RecordingChunkWriter writer;
  Common::ScopedLock<Mutex> lock(d.driver->OperationMutex());
  FileSystemDriver::DirectoryObject* directory = d.driver->GetDirectoryObject(U(dir));
  std::unique_ptr<FileSystemDriver::IteratorObject> entry(directory->GetIterator(U(name)));
  d.driver->Backup(directory, entry.get(), {&writer, nullptr, 0});
  return writer.chunks;
}

unsigned int Restore(Driver& d, const std::string& dir, const std::string& name,
                     const std::vector<Testing::StreamChunk>& chunks, unsigned int flags = 0) {
  Testing::ListChunkReader reader(chunks);
  Common::ScopedLock<Mutex> lock(d.driver->OperationMutex());
  return CodeOf([&] { d.driver->Restore(d.driver->GetDirectoryObject(U(dir)), U(name), {&reader, nullptr, flags}); });
}

// Names of a directory's entries, with whether each is a directory.
std::vector<std::pair<std::string, bool>> Entries(Driver& d, const std::string& dir) {
  std::vector<std::pair<std::string, bool>> out;
  Common::ScopedLock<Mutex> lock(d.driver->OperationMutex());
  std::unique_ptr<FileSystemDriver::IteratorObject> it(d.driver->GetDirectoryObject(U(dir))->GetIterator());
  for (bool more = it != nullptr; more; more = it->Next())
    out.emplace_back(Narrow(it->FileName()), static_cast<int>(it->FileType()) > 127);
  return out;
}

class Mounted {
 public:
  explicit Mounted(const std::string& image, const std::string& name) : m_point(Work().Join(name)) {
    Testing::RunShell("mkdir -p " + m_point);
    m_ok = Testing::RunShell("ntfs-3g -o ro,streams_interface=xattr " + image + " " + m_point) == 0;
  }
  ~Mounted() {
    if (m_ok) Testing::RunShell("umount " + m_point);
  }
  bool Ok() const { return m_ok; }
  const std::string& Point() const { return m_point; }
  std::string Attr(const std::string& path, const std::string& name) const {
    return Testing::Capture("getfattr --only-values -h -n " + name + " '" + m_point + path + "' 2>/dev/null");
  }

 private:
  std::string m_point;
  bool m_ok = false;
};

std::uint64_t Le64(const std::string& s, std::size_t at) {
  return Common::LoadLE64(reinterpret_cast<const unsigned char*>(s.data()) + at);
}

TEST(NtfsRestore, EveryEntryOfARichVolumeRoundTripsThroughThePerFileStream) {
  const std::string source = Source();
  const std::string target = FreshVolume("target.img");
  std::vector<std::string> restored;
  {
    Driver from(source);
    Driver to(target);
    const std::function<void(const std::string&)> copy = [&](const std::string& dir) {
      for (const auto& [name, isDir] : Entries(from, dir)) {
        const std::string path = (dir == "/" ? "" : dir) + "/" + name;
        ASSERT_EQ(Restore(to, dir, name, BackUp(from, dir, name)), 0u) << path;
        restored.push_back(path);
        if (isDir) copy(path);
      }
    };
    copy("/");
  }
  ASSERT_GE(restored.size(), 14u);
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + target + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  EXPECT_EQ(Testing::RunShell("ntfsresize --info --force " + target + " >/dev/null 2>&1"), 0);
  const std::string audit = Testing::Capture("ntfssecaudit -a " + target + " 2>&1", &status);
  EXPECT_EQ(status, 0) << audit;
  EXPECT_NE(audit.find("No errors were found"), std::string::npos) << audit;
  // Named streams as ntfs-3g's own reader sees them.
  for (const auto& [path, stream] : {std::pair{"/streams.bin", "x"}, std::pair{"/streams.bin", "big"},
                                     std::pair{"/d", "y"}}) {
    const std::string value = Testing::Capture("ntfscat -n " + std::string(stream) + " " + source + " " + path);
    EXPECT_FALSE(value.empty()) << path << stream;
    EXPECT_EQ(Testing::Capture("ntfscat -n " + std::string(stream) + " " + target + " " + path), value) << path << stream;
  }

  Mounted src(source, "mnt-src");
  Mounted dst(target, "mnt-dst");
  ASSERT_TRUE(src.Ok() && dst.Ok());
  const std::string diff = Testing::Capture("diff -r --no-dereference " + src.Point() +
                                            " " + dst.Point() + " 2>&1");
  EXPECT_EQ(diff, "");
  for (const std::string& path : restored) {
    SCOPED_TRACE(path);
    EXPECT_EQ(dst.Attr(path, "system.ntfs_acl"), src.Attr(path, "system.ntfs_acl"));
    EXPECT_EQ(dst.Attr(path, "system.ntfs_reparse_data"), src.Attr(path, "system.ntfs_reparse_data"));
    // The word the stream carries; a file's compression and sparseness
    // come back with its data (pair-a.bin and pair-b.bin would not even
    // fit the volume plain). A directory keeps no compressed bit.
    const std::string a = src.Attr(path, "system.ntfs_attrib");
    const std::string b = dst.Attr(path, "system.ntfs_attrib");
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(b.size(), 4u);
    const bool directory = (Common::LoadLE32(reinterpret_cast<const unsigned char*>(a.data())) & 0x10) != 0;
    const std::uint32_t kept = ntfs::kSettableAttributes | resizer::kFileAttrReparsePoint |
                               (directory ? 0u : resizer::kFileAttrSparse | resizer::kFileAttrCompressed);
    EXPECT_EQ(Common::LoadLE32(reinterpret_cast<const unsigned char*>(b.data())) & kept,
              Common::LoadLE32(reinterpret_cast<const unsigned char*>(a.data())) & kept);
    // Creation and last-write time; the stream has no access time.
    const std::string ta = src.Attr(path, "system.ntfs_times");
    const std::string tb = dst.Attr(path, "system.ntfs_times");
    ASSERT_GE(ta.size(), 16u);
    ASSERT_GE(tb.size(), 16u);
    // The stream carries milliseconds.
    for (std::size_t at : {0, 8})
      EXPECT_EQ(Le64(tb, at) / 10000, Le64(ta, at) / 10000) << at;
  }
  for (const auto& [path, stream] : {std::pair{"/streams.bin", "user.x"}, std::pair{"/streams.bin", "user.big"},
                                     std::pair{"/d", "user.y"}}) {
    const std::string value = src.Attr(path, stream);
    EXPECT_FALSE(value.empty()) << path << stream;
    EXPECT_EQ(dst.Attr(path, stream), value) << path << stream;
  }
  // Sparse gaps read as zeros (diff compared them) and times before 1970
  // and after 2038 are among those compared above.
  EXPECT_EQ(Testing::Capture("readlink " + dst.Point() + "/link"), "plain.bin\n");
}

std::string Record(std::uint32_t id, std::uint64_t size, const std::u16string& name, const std::string& data,
                   std::int64_t nameSize = -1) {
  FileBackup::Win32StreamHeader header;
  header.id = id;
  header.size = size;
  header.nameSize = nameSize < 0 ? static_cast<std::uint32_t>(2 * name.size()) : static_cast<std::uint32_t>(nameSize);
  unsigned char bytes[FileBackup::kWin32StreamHeaderSize];
  header.EncodeTo(bytes);
  std::string out(reinterpret_cast<const char*>(bytes), sizeof bytes);
  for (char16_t c : name) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out + data;
}

std::string Le64String(std::uint64_t v) {
  std::string out(8, '\0');
  Common::StoreLE64(reinterpret_cast<unsigned char*>(out.data()), v);
  return out;
}

std::vector<Testing::StreamChunk> FileChunks(const std::string& win32) {
  return {{1, std::string("\x20\0\0\0", 4), 0}, {2, win32, 0}};
}

// Warnings the driver sends while a restore runs.
struct SeenWarning {
  std::u16string text;
  std::u16string file;
};
std::vector<SeenWarning> g_warnings;

void RecordWarning(Common::EventLevel level, unsigned int, unsigned int, const unsigned short* text,
                   const Common::EventField* fields, int count) {
  if (level != Common::kEventWarning) return;
  SeenWarning seen;
  for (const unsigned short* t = text; t != nullptr && *t != 0; ++t) seen.text += static_cast<char16_t>(*t);
  for (int i = 0; i < count; ++i) {
    if (std::string(fields[i].name) != "file" || fields[i].value.kind != Common::kEventVariantString) continue;
    for (const unsigned short* t = fields[i].value.value.string; t != nullptr && *t != 0; ++t)
      seen.file += static_cast<char16_t>(*t);
  }
  g_warnings.push_back(seen);
}

// A 1 GiB file holding 1 MiB of data in three places (one not on a
// cluster's edge) and a 20 MiB text file that ntfs-3g compressed, on a
// 64 MiB volume.
const std::string& ShapedSource() {
  static std::string image;
  if (!image.empty()) return image;
  EXPECT_EQ(Testing::MissingPrograms({"mkntfs", "ntfs-3g", "python3"}), "");
  image = Work().Join("shaped-source.img");
  const std::string mnt = Work().Join("mnt-shaped");
  const std::string make =
      "rm -f " + image + " && truncate -s 64M " + image + " && mkntfs -q -F -f -c 4096 " + image +
      " >/dev/null 2>&1 && mkdir -p " + mnt + " && ntfs-3g -o streams_interface=xattr " + image + " " + mnt +
      " && python3 - " + mnt + " <<'PY'\n"
      "import os, random, sys\n"
      "root = sys.argv[1]\n"
      "rng = random.Random(5)\n"
      "with open(os.path.join(root, 'sparse.bin'), 'wb') as f:\n"
      "    f.write(rng.randbytes(256 << 10))\n"
      "    f.seek((300 << 20) + 12345)\n"
      "    f.write(rng.randbytes(512 << 10))\n"
      "    f.seek((1 << 30) - (256 << 10))\n"
      "    f.write(rng.randbytes(256 << 10))\n"
      "os.mkdir(os.path.join(root, 'z'))\n"
      "os.setxattr(os.path.join(root, 'z'), 'system.ntfs_attrib_be', (0x810).to_bytes(4, 'big'))\n"
      "words = ['disk', 'image', 'cluster', 'unit', 'hole', 'record', 'stream', 'volume', 'restore']\n"
      "with open(os.path.join(root, 'z', 'text.txt'), 'w') as f:\n"
      "    n = 0\n"
      "    while n < (20 << 20):\n"
      "        ws = rng.choices(words, k=8 << 12)\n"
      "        block = ''.join(' '.join(ws[i:i + 8]) + ' %d\\n' % rng.randrange(1000) for i in range(0, len(ws), 8))\n"
      "        f.write(block)\n"
      "        n += len(block)\n"
      "PY\n"
      "umount " + mnt;
  EXPECT_EQ(Testing::RunShell(make), 0) << "needs mkntfs, ntfs-3g, python3, root and /dev/fuse";
  return image;
}

std::uint32_t AttribOf(const Mounted& m, const std::string& path) {
  const std::string word = m.Attr(path, "system.ntfs_attrib");
  EXPECT_EQ(word.size(), 4u) << path;
  return word.size() == 4 ? Common::LoadLE32(reinterpret_cast<const unsigned char*>(word.data())) : 0;
}

// Bytes the host says a file occupies.
std::uint64_t Occupied(const std::string& path) {
  return std::stoull(Testing::Capture("stat -c %b '" + path + "'")) * 512;
}

// A sparse file restores with its holes as holes and a compressed one as
// LZNT1 units, as ntfs-3g reads them back; on 64 KiB clusters, where NTFS
// has no compression, the compressed file comes back plain with one
// warning that names it, and the sparse one still keeps its holes.
TEST(NtfsRestore, SparseAndCompressedFilesKeepTheirHolesAndUnitsWhereTheVolumeAllows) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfs-3g", "ntfsfix", "ntfscat", "cmp", "stat", "getfattr"}), "");
  const std::string source = ShapedSource();
  Mounted src(source, "mnt-shaped-src");
  ASSERT_TRUE(src.Ok());
  ASSERT_GE(Occupied(src.Point() + "/sparse.bin"), 1u << 20);
  struct Case {
    const char* what;
    unsigned int cluster;
    const char* size;
    bool compressed;
  };
  const Case cases[] = {
      {"4 KiB clusters: compressed and sparse", 4096, "24M", true},
      {"64 KiB clusters: sparse only, the text plain", 65536, "48M", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = Work().Join("shaped-" + std::to_string(c.cluster) + ".img");
    ASSERT_EQ(Testing::RunShell("rm -f " + target + " && truncate -s " + c.size + " " + target +
                                " && mkntfs -q -F -f -c " + std::to_string(c.cluster) + " " + target +
                                " >/dev/null 2>&1"),
              0);
    g_warnings.clear();
    {
      Driver from(source);
      Driver to(target);
      ASSERT_TRUE(Common::AddEventFunc(&RecordWarning));
      // The sparse file first over a plain one of the same name (the
      // restore empties it), so its value has left the record already.
      ASSERT_EQ(Restore(to, "/", "sparse.bin", FileChunks(Record(1, 70000, u"", std::string(70000, 'p')))), 0u);
      const unsigned int sparse = Restore(to, "/", "sparse.bin", BackUp(from, "/", "sparse.bin"));
      const unsigned int text = Restore(to, "/", "text.txt", BackUp(from, "/z", "text.txt"));
      Common::RemoveEventFunc(&RecordWarning);
      ASSERT_EQ(sparse, 0u);
      ASSERT_EQ(text, 0u);
      EXPECT_EQ(to.driver->RestoreWarnings(), c.compressed ? 0u : 1u);
    }
    if (c.compressed) {
      EXPECT_TRUE(g_warnings.empty());
    } else {
      ASSERT_EQ(g_warnings.size(), 1u);
      EXPECT_EQ(g_warnings[0].file, u"text.txt");
      EXPECT_EQ(g_warnings[0].text,
                std::u16string(reinterpret_cast<const char16_t*>(TEXT_FILESYS_NTFS_RESTORED_PLAIN)));
    }
    int status = -1;
    const std::string fix = Testing::Capture("ntfsfix -n " + target + " 2>&1", &status);
    EXPECT_EQ(status, 0) << fix;
    Mounted dst(target, "mnt-shaped-dst");
    ASSERT_TRUE(dst.Ok());
    EXPECT_EQ(Testing::RunShell("cmp " + src.Point() + "/sparse.bin " + dst.Point() + "/sparse.bin"), 0);
    EXPECT_EQ(Testing::RunShell("cmp " + src.Point() + "/z/text.txt " + dst.Point() + "/text.txt"), 0);
    EXPECT_EQ(Testing::Capture("stat -c %s " + dst.Point() + "/sparse.bin"), "1073741824\n");
    // About the 1 MiB of data: each of its three pieces may round up to
    // whole clusters at both ends.
    const std::uint64_t held = Occupied(dst.Point() + "/sparse.bin");
    EXPECT_GE(held, 1u << 20);
    EXPECT_LE(held, (1u << 20) + 6 * c.cluster);
    EXPECT_EQ(AttribOf(dst, "/sparse.bin") & resizer::kFileAttrSparse, resizer::kFileAttrSparse);
    const std::uint32_t textWord = AttribOf(dst, "/text.txt");
    const std::uint64_t textHeld = Occupied(dst.Point() + "/text.txt");
    if (c.compressed) {
      EXPECT_EQ(textWord & resizer::kFileAttrCompressed, resizer::kFileAttrCompressed);
      EXPECT_LT(textHeld, 20u << 19) << "half the text's size at most";
    } else {
      EXPECT_EQ(textWord & resizer::kFileAttrCompressed, 0u);
      EXPECT_GE(textHeld, 20u << 20);
    }
  }
}

// The unnamed or a named stream of a file as the driver reads it; "" when
// the file or stream is missing.
std::string ReadStream(Driver& d, const std::string& name, const std::u16string& stream = u"") {
  Common::ScopedLock<Mutex> lock(d.driver->OperationMutex());
  auto* root = static_cast<ntfs::NTFSDirectory*>(d.driver->GetDirectoryObject(U("/")));
  std::unique_ptr<ntfs::NTFSFileObject> file(root->OpenAsObject(ntfs::ToU16(U(name)), nullptr));
  ntfs::attribute_t data(
      file->Record().Find(resizer::kAttrData, stream.empty() ? nullptr : stream.data(),
                          static_cast<std::uint32_t>(stream.size())),
      ntfs::attribute_eliminator_t{&file->Record()});
  if (!data) return std::string();
  std::string out(static_cast<std::size_t>(data->Size()), '\0');
  EXPECT_EQ(data->Read(0, out.size(), out.data()), out.size());
  return out;
}

// A restore over a file of the same name replaces its data: nothing of a
// longer old content is left behind the restored one, whether the old data
// sat in the record or in clusters.
TEST(NtfsRestore, ARestoreOverAnExistingFileReplacesItsData) {
  const std::string target = FreshVolume("over.img");
  {
    Driver to(target);
    for (const std::size_t old : {std::size_t{200}, std::size_t{70000}}) {
      SCOPED_TRACE(old);
      const std::string name = "over-" + std::to_string(old) + ".bin";
      ASSERT_EQ(Restore(to, "/", name, FileChunks(Record(1, old, u"", std::string(old, 'p')))), 0u);
      ASSERT_EQ(ReadStream(to, name).size(), old);
      ASSERT_EQ(Restore(to, "/", name, FileChunks(Record(1, 5, u"", "short"))), 0u);
      const std::string now = ReadStream(to, name);
      EXPECT_EQ(now.size(), 5u);
      EXPECT_EQ(now.substr(0, 8), "short");
    }
  }
  Mounted dst(target, "mnt-over");
  ASSERT_TRUE(dst.Ok());
  EXPECT_EQ(Testing::Capture("cat " + dst.Point() + "/over-70000.bin"), "short");
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + target + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
}

// Writes into a sparse file that ntfs-3g made: one inside a hole, one
// across the end of a data run into a hole, and one past the end. Each hole
// splits around the clusters written; the rest stays holes, as stat shows,
// the file reads as the writes left it, and ntfsfix finds nothing.
TEST(NtfsSparseWrite, AWriteIntoAHoleSplitsItAndTakesOnlyItsClusters) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfs-3g", "ntfsfix", "cmp", "stat", "python3"}), "");
  const std::string target = FreshVolume("holes.img");
  const std::string mnt = Work().Join("mnt-holes-rw");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + mnt + " && ntfs-3g " + target + " " + mnt + " && python3 -c \""
                              "f=open('" + mnt + "/holes.bin','wb'); f.truncate(8<<20); f.seek(1<<20); "
                              "f.write(b'A'*4096); f.close()\" && umount " + mnt),
            0);
  std::string expected(8u << 20, '\0');
  expected.replace(1u << 20, 4096, std::string(4096, 'A'));
  struct Piece {
    std::uint64_t at;
    std::string bytes;
  };
  const Piece pieces[] = {{(5u << 20) + 100, "hello"},
                          {(1u << 20) + 4000, std::string(3000, 'B')},
                          {9u << 20, "tail"}};
  {
    Driver to(target);
    Common::ScopedLock<Mutex> lock(to.driver->OperationMutex());
    auto* root = static_cast<ntfs::NTFSDirectory*>(to.driver->GetDirectoryObject(U("/")));
    std::unique_ptr<ntfs::NTFSFile> file(root->OpenAsFile(u"holes.bin", nullptr));
    ASSERT_NE(file, nullptr);
    for (const Piece& p : pieces) {
      SCOPED_TRACE(p.at);
      unsigned long done = 0;
      EXPECT_EQ(CodeOf([&] {
                  file->Write(p.bytes.data(), static_cast<long long>(p.at), static_cast<unsigned long>(p.bytes.size()),
                              done);
                }),
                0u);
      EXPECT_EQ(done, p.bytes.size());
      if (expected.size() < p.at + p.bytes.size()) expected.resize(p.at + p.bytes.size(), '\0');
      expected.replace(p.at, p.bytes.size(), p.bytes);
    }
    file->Flush();
  }
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + target + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  const std::string want = Work().Join("holes.expected");
  std::ofstream(want, std::ios::binary).write(expected.data(), static_cast<std::streamsize>(expected.size()));
  Mounted dst(target, "mnt-holes");
  ASSERT_TRUE(dst.Ok());
  EXPECT_EQ(Testing::RunShell("cmp " + want + " " + dst.Point() + "/holes.bin"), 0);
  // The first data cluster and one more; the one of "hello"; the one of
  // "tail": 4 clusters of 4 KiB.
  EXPECT_LE(Occupied(dst.Point() + "/holes.bin"), 4u * 4096);
  EXPECT_EQ(AttribOf(dst, "/holes.bin") & resizer::kFileAttrSparse, resizer::kFileAttrSparse);
}

// Sparse blocks out of order (a stream from elsewhere): each one lands in
// its hole, the value stays sparse and holds only the blocks' clusters; a
// compressed file's block behind a packed unit is refused.
TEST(NtfsRestore, SparseBlocksOutOfOrderLandInTheirHoles) {
  const std::string target = FreshVolume("order.img");
  Driver to(target);
  const std::string a(5000, 'a'), b(300, 'b');
  const std::string win32 = Record(1, 0, u"", "") + Record(9, 8 + a.size(), u"", Le64String(400000) + a) +
                            Record(9, 8 + b.size(), u"", Le64String(100) + b) +
                            Record(9, 8, u"", Le64String(1000000));
  const std::vector<Testing::StreamChunk> sparse = {{1, std::string("\x20\x02\0\0", 4), 0}, {2, win32, 0}};
  ASSERT_EQ(Restore(to, "/", "order.bin", sparse), 0u);
  std::string expected(1000000, '\0');
  expected.replace(400000, a.size(), a);
  expected.replace(100, b.size(), b);
  const std::string got = ReadStream(to, "order.bin");
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  {
    Common::ScopedLock<Mutex> lock(to.driver->OperationMutex());
    auto* root = static_cast<ntfs::NTFSDirectory*>(to.driver->GetDirectoryObject(U("/")));
    std::unique_ptr<ntfs::NTFSFile> file(root->OpenAsFile(u"order.bin", nullptr));
    ASSERT_EQ(file->Size(), 1000000);
    // 5,000 bytes over two clusters of 4 KiB, 300 in one.
    EXPECT_EQ(file->Data().SizeOnDisk(), 3u * 4096);
  }
  const std::vector<Testing::StreamChunk> packed = {{1, std::string("\x20\x08\0\0", 4), 0}, {2, win32, 0}};
  EXPECT_EQ(Restore(to, "/", "packed.bin", packed), File::kUnsupported);
  to.driver->Flush();
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + target + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
}

TEST(NtfsRestore, CraftedStreamsAreCorruptedWithNothingAllocatedBeyondABound) {
  const std::string target = FreshVolume("crafted.img");
  Driver to(target);
  struct Case {
    const char* what;
    std::string win32;
    unsigned int code;
  };
  const Case cases[] = {
      {"a stream name without colons", Record(4, 3, u"x", "abc"), File::kCorrupted},
      {"a stream name of another type", Record(4, 3, u":x:$DATB", "abc"), File::kCorrupted},
      {"a stream name with one colon", Record(4, 3, u":x", "abc"), File::kCorrupted},
      {"a name size of 2^32 - 1", Record(7, 0, u"", "", 0xFFFFFFFF), File::kCorrupted},
      {"a security record of 2^40 bytes", Record(3, 1ull << 40, u"", "\x01\x00"), File::kCorrupted},
      {"a reparse record of 1 MiB", Record(8, 1 << 20, u"", std::string(64, 'r')), File::kCorrupted},
      {"a reparse record shorter than its header", Record(8, 4, u"", "abcd"), File::kCorrupted},
      {"a sparse block shorter than its offset",
       Record(1, 0, u"", "") + Record(9, 4, u"", "abcd") + Record(9, 8, u"", Le64String(0)), File::kCorrupted},
      {"raw encrypted data", std::string(), File::kDecryptError},
      {"two colons and $DATA: the unnamed stream", Record(1, 3, u"::$DATA", "abc"), 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Testing::StreamChunk> chunks = FileChunks(c.win32);
    if (c.win32.empty()) chunks[1] = {3, "raw", 0};
    const std::string name = "crafted-" + std::to_string(n++);
    EXPECT_EQ(Restore(to, "/", name, chunks), c.code);
  }
  EXPECT_EQ(ReadStream(to, "crafted-9"), "abc");
}

// A restore that fails part-way takes away the entry it made, so a full
// volume keeps no partial file and gets its room back; an entry that was
// there before is left in place. ntfsfix and ntfsls agree afterwards.
TEST(NtfsRestore, ARestoreThatFailsRemovesTheEntryItMadeAndLeavesTheRest) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfsfix", "ntfsls"}), "") << "these come with the ntfs-3g package";
  const std::string target = FreshVolume("full.img");
  const std::string big(32u << 20, 'z');
  {
    Driver to(target);
    ASSERT_EQ(Restore(to, "/", "fits.bin", FileChunks(Record(1, 5, u"", "fits\n"))), 0u);
    long long total = 0, before = 0, available = 0, after = 0;
    to.driver->GetDriveSize(total, before, available);
    struct Case {
      const char* what;
      const char* name;
      std::vector<Testing::StreamChunk> chunks;
      unsigned int code;
    };
    const Case cases[] = {
        {"a file larger than the volume", "huge.bin", FileChunks(Record(1, big.size(), u"", big)), File::kDiskFull},
        {"a file whose stream breaks after its data", "broken.bin",
         FileChunks(Record(1, 5, u"", "data\n") + Record(4, 3, u"x", "abc")), File::kCorrupted},
        {"a directory whose stream breaks", "broken-dir",
         {{1, std::string("\x10\0\0\0", 4), 0}, {2, Record(4, 3, u"x", "abc"), 0}}, File::kCorrupted},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(Restore(to, "/", c.name, c.chunks), c.code);
      bool listed = false;
      for (const auto& [entry, isDir] : Entries(to, "/")) listed = listed || entry == c.name;
      EXPECT_FALSE(listed);
      to.driver->GetDriveSize(total, after, available);
      // The data's clusters come back; the root's index and the MFT may
      // keep the few they grew by.
      EXPECT_GT(after, before - (1 << 20)) << "the failed restore kept its data's clusters";
    }
    // A name that was there before is not taken away by a failed restore.
    EXPECT_EQ(Restore(to, "/", "fits.bin", FileChunks(Record(1, big.size(), u"", big))), File::kDiskFull);
    bool listed = false;
    for (const auto& [entry, isDir] : Entries(to, "/")) listed = listed || entry == "fits.bin";
    EXPECT_TRUE(listed);
  }
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + target + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  const std::string ls = Testing::Capture("ntfsls " + target + " 2>&1");
  EXPECT_NE(ls.find("fits.bin"), std::string::npos) << ls;
  for (const char* gone : {"huge.bin", "broken.bin", "broken-dir"}) EXPECT_EQ(ls.find(gone), std::string::npos) << ls;
}

// A volume filled by restores to its last cluster: a file whose data fits
// its record but whose named stream needs clusters is refused as a full
// volume and taken away whole, and the files already there read as they
// were. ntfsresize's check and ntfsfix judge the volume.
TEST(NtfsRestore, ANamedStreamThatMeetsAFullVolumeTakesItsFileAway) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfsfix", "ntfsresize", "ntfscat"}), "")
      << "these come with the ntfs-3g package";
  // Index buffers of one cluster and of eight.
  for (const char* cluster : {"4096", "512"}) {
    SCOPED_TRACE(std::string("clusters of ") + cluster);
    const std::string target = Work().Join(std::string("stream-full-") + cluster + ".img");
    ASSERT_EQ(Testing::RunShell("rm -f " + target + " && truncate -s 24M " + target + " && mkntfs -q -F -f -c " +
                                cluster + " " + target + " >/dev/null 2>&1"),
              0);
    std::vector<std::pair<std::string, std::string>> stored;
    {
      Driver to(target);
      // Files of shrinking sizes until not even a cluster is left.
      for (std::size_t size :
           {std::size_t{1} << 20, std::size_t{64} << 10, std::size_t{4} << 10, std::size_t{1} << 10}) {
        for (unsigned int n = 0;; ++n) {
          const std::string name = "fill-" + std::to_string(size) + "-" + std::to_string(n);
          const std::string data(size, static_cast<char>('a' + n % 26));
          const unsigned int code = Restore(to, "/", name, FileChunks(Record(1, data.size(), u"", data)));
          if (code != 0) {
            ASSERT_EQ(code, File::kDiskFull) << name;
            break;
          }
          stored.emplace_back(name, data);
        }
      }
      ASSERT_GT(stored.size(), 10u);
      long long total = 0, before = 0, available = 0, after = 0;
      to.driver->GetDriveSize(total, before, available);
      EXPECT_LT(before, 1024);
      const std::string big(200000, 's');
      EXPECT_EQ(Restore(to, "/", "stream.bin",
                        FileChunks(Record(1, 5, u"", "data\n") + Record(4, big.size(), u":named:$DATA", big))),
                File::kDiskFull);
      for (const auto& [entry, isDir] : Entries(to, "/")) EXPECT_NE(entry, "stream.bin");
      to.driver->GetDriveSize(total, after, available);
      EXPECT_EQ(after, before);
    }
    int status = -1;
    const std::string fix = Testing::Capture("ntfsfix -n " + target + " 2>&1", &status);
    EXPECT_EQ(status, 0) << fix;
    const std::string check = Testing::Capture("ntfsresize --check -f " + target + " 2>&1", &status);
    EXPECT_EQ(status, 0) << check;
    for (const auto& [name, data] : stored) {
      const std::string read = Testing::Capture("ntfscat " + target + " " + name + " 2>/dev/null");
      EXPECT_TRUE(read == data) << name << ": " << read.size() << " bytes";
    }
    std::filesystem::remove(target);
  }
}

TEST(NtfsRestore, StreamsCutAtEveryByteRestoreAsInOneWrite) {
  const std::string target = FreshVolume("cuts.img");
  Driver to(target);
  const std::string reparse = std::string("\x05\x00\x00\x80\x08\x00\x00\x00", 8) + "12345678";
  const std::string win32 = Record(3, 0, u"", "") + Record(7, 64, u"", std::string(64, 'o')) +
                            Record(8, reparse.size(), u"", reparse) + Record(1, 0, u"", "") +
                            Record(9, 8 + 5, u"", Le64String(2) + "hello") +
                            Record(9, 8, u"", Le64String(4000)) + Record(4, 6, u":s:$DATA", "named!");
  std::string expected(4000, '\0');
  expected.replace(2, 5, "hello");
  for (std::size_t cut = 0; cut <= win32.size(); cut += 1) {
    SCOPED_TRACE(cut);
    const std::string name = "cut-" + std::to_string(cut);
    {
      Common::ScopedLock<Mutex> lock(to.driver->OperationMutex());
      auto* root = static_cast<ntfs::NTFSDirectory*>(to.driver->GetDirectoryObject(U("/")));
      std::unique_ptr<ntfs::NTFSFile> file(static_cast<ntfs::NTFSFile*>(root->Create(U(name))));
      std::unique_ptr<FileSystemDriver::RestoreObject> object(file->Restore(0));
      object->Write(1, "\x20\0\0\0", 4);
      if (cut == win32.size()) {
        // One byte per Write.
        for (char c : win32) object->Write(2, &c, 1);
      } else {
        object->Write(2, win32.data(), static_cast<unsigned long>(cut));
        object->Write(2, win32.data() + cut, static_cast<unsigned long>(win32.size() - cut));
      }
      object.reset();
      file->Flush();
    }
    ASSERT_EQ(ReadStream(to, name), expected);
    ASSERT_EQ(ReadStream(to, name, u"s"), "named!");
    Common::ScopedLock<Mutex> lock(to.driver->OperationMutex());
    auto* root = static_cast<ntfs::NTFSDirectory*>(to.driver->GetDirectoryObject(U("/")));
    std::unique_ptr<ntfs::NTFSFileObject> file(root->OpenAsObject(ntfs::ToU16(U(name)), nullptr));
    ASSERT_EQ(file->DOSAttributes() & resizer::kFileAttrReparsePoint, resizer::kFileAttrReparsePoint);
  }
  to.driver->Flush();
  Mounted dst(target, "mnt-cuts");
  ASSERT_TRUE(dst.Ok());
  EXPECT_EQ(dst.Attr("/cut-7", "system.ntfs_reparse_data"), reparse);
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + target + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
}

TEST(NtfsRestore, KeepTimesLeavesTheTimeOfTheLastWriteAndSecurityCanBeSkipped) {
  const std::string source = Source();
  const std::string target = FreshVolume("flags.img");
  {
    Driver from(source);
    Driver to(target);
    const std::vector<Testing::StreamChunk> old = BackUp(from, "/", "old.bin");
    EXPECT_EQ(Restore(to, "/", "kept.bin", old, ntfs::kRestoreKeepTimes), 0u);
    EXPECT_EQ(Restore(to, "/", "applied.bin", old, 0), 0u);
    EXPECT_EQ(Restore(to, "/", "big-skipped.bin", BackUp(from, "/", "bigsd.bin"), ntfs::kRestoreNoSecurity), 0u);
  }
  Mounted dst(target, "mnt-flags");
  Mounted src(source, "mnt-flags-src");
  ASSERT_TRUE(dst.Ok() && src.Ok());
  const std::string kept = dst.Attr("/kept.bin", "system.ntfs_times");
  const std::string applied = dst.Attr("/applied.bin", "system.ntfs_times");
  ASSERT_GE(kept.size(), 16u);
  ASSERT_GE(applied.size(), 16u);
  const std::uint64_t now = ntfs::NtfsNow();
  const std::uint64_t written = Common::LoadLE64(reinterpret_cast<const unsigned char*>(kept.data()) + 8);
  EXPECT_LE(written, now);
  EXPECT_GT(written, now - 600ull * 10000000ull);
  const std::string original = src.Attr("/old.bin", "system.ntfs_times");
  ASSERT_GE(original.size(), 16u);
  EXPECT_EQ(Le64(applied, 0), Le64(original, 0));
  EXPECT_EQ(Le64(applied, 8), Le64(original, 8));
  EXPECT_NE(dst.Attr("/big-skipped.bin", "system.ntfs_acl"), src.Attr("/bigsd.bin", "system.ntfs_acl"));
  EXPECT_EQ(Testing::Capture("cat " + dst.Point() + "/kept.bin"), "old\n");
}


std::string Bytes(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

std::string ReparseData(std::uint32_t tag, std::uint16_t offset, std::uint16_t length, const std::u16string& names,
                        std::size_t namesAt = 16, std::uint32_t flags = 0) {
  std::string out(namesAt, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  Common::StoreLE32(p, tag);
  Common::StoreLE16(p + 8, offset);
  Common::StoreLE16(p + 10, length);
  Common::StoreLE16(p + 12, static_cast<std::uint16_t>(length + 2));
  Common::StoreLE16(p + 14, static_cast<std::uint16_t>(2 * names.size()));
  if (namesAt == 20) Common::StoreLE32(p + 16, flags);
  // The print name repeats the substitute name.
  for (int copy = 0; copy < 2; ++copy) {
    for (char16_t c : names) {
      out.push_back(static_cast<char>(c & 0xFF));
      out.push_back(static_cast<char>(c >> 8));
    }
    out.append(2, '\0');
  }
  Common::StoreLE16(reinterpret_cast<unsigned char*>(out.data()) + 4, static_cast<std::uint16_t>(out.size() - 8));
  return out;
}

TEST(NtfsLinks, JunctionsTheDriverMakesAndLinkTargetsItReads) {
  const std::string target = FreshVolume("links.img");
  {
    Driver to(target);
    Common::ScopedLock<Mutex> lock(to.driver->OperationMutex());
    FileSystemDriver::DirectoryObject* root = to.driver->GetDirectoryObject(U("/"));
    root->CreateDir(U("target"));
    root->CreateSymLink(U("junction"), U("C:\\target"));
    // Too long: refused before the directory is made.
    EXPECT_EQ(CodeOf([&] { root->CreateSymLink(U("long"), U(std::string(8190, 'a'))); }), File::kCreateError);
    EXPECT_EQ(CodeOf([&] { delete root->GetIterator(U("long")); }), File::kNotFound);
  }
  int status = -1;
  std::string fix = Testing::Capture("ntfsfix -n " + target + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  EXPECT_EQ(Testing::RunShell("ntfsresize --info --force " + target + " >/dev/null 2>&1"), 0);
  EXPECT_NE(Testing::Capture("ntfsls -a " + target).find("junction"), std::string::npos);
  {
    Mounted m(target, "mnt-links");
    ASSERT_TRUE(m.Ok());
    EXPECT_EQ(m.Attr("/junction", "system.ntfs_reparse_data"), Bytes(ntfs::MountPointReparseData(u"C:\\target")));
    // ntfs-3g takes the drive for the mounted volume.
    EXPECT_EQ(Testing::Capture("readlink " + m.Point() + "/junction"), m.Point() + "/target\n");
  }
  // A relative symbolic link's reparse data set through ntfs-3g (its ln -s
  // makes another kind of link).
  const std::string mnt = Work().Join("mnt-links-rw");
  const std::string data = Work().Join("relative.bin");
  {
    std::ofstream out(data, std::ios::binary);
    out << ReparseData(0xA000000C, 0, 20, u"some\\where", 20, 1);
  }
  const std::string junction = Work().Join("junction.bin");
  {
    std::ofstream out(junction, std::ios::binary);
    out << ReparseData(0xA0000003, 0, 16, u"\\??\\E:\\x");
  }
  ASSERT_EQ(Testing::RunShell("mkdir -p " + mnt + " && ntfs-3g " + target + " " + mnt + " && touch " + mnt +
                              "/relative && python3 -c \"import os,sys; os.setxattr(sys.argv[1], "
                              "'system.ntfs_reparse_data', open(sys.argv[2], 'rb').read())\" " +
                              mnt + "/relative " + data + " && mkdir " + mnt + "/made-by-ntfs-3g && python3 -c \"import "
                              "os,sys; os.setxattr(sys.argv[1], 'system.ntfs_reparse_data', open(sys.argv[2], "
                              "'rb').read())\" " + mnt + "/made-by-ntfs-3g " + junction + " && ln -s target " + mnt +
                              "/interix"),
            0);
  ASSERT_EQ(Testing::RunShell("umount " + mnt), 0);

  Driver to(target);
  struct Case {
    const char* name;
    std::string reparse;  // "" for an entry made above
    const char* target;
    unsigned int code;
  };
  const Case cases[] = {
      {"junction", "", "C:\\target", 0},
      {"relative", "", "some\\where", 0},
      {"made-by-ntfs-3g", "", "E:\\x", 0},
      {"bare-drive", ReparseData(0xA0000003, 0, 12, u"\\??\\D:"), "D:\\", 0},
      {"volume", ReparseData(0xA0000003, 0, 30, u"\\??\\Volume{1}\\a"), "\\\\?\\Volume{1}\\a", 0},
      {"no-prefix", ReparseData(0xA000000C, 0, 8, u"D:\\x", 20, 0), "", File::kOpenError},
      {"outside", ReparseData(0xA0000003, 4, 200, u"\\??\\D:"), "", File::kCorrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.reparse.empty()) {
      ASSERT_EQ(Restore(to, "/", c.name, FileChunks(Record(8, c.reparse.size(), u"", c.reparse))), 0u);
    }
    Common::ScopedLock<Mutex> lock(to.driver->OperationMutex());
    auto* root = static_cast<ntfs::NTFSDirectory*>(to.driver->GetDirectoryObject(U("/")));
    auto entry = root->FindFile(ntfs::ToU16(U(c.name)));
    std::u16string got;
    EXPECT_EQ(CodeOf([&] { EXPECT_TRUE(root->GetSymlinkTarget(*entry, got)); }), c.code);
    EXPECT_EQ(got, ntfs::ToU16(U(c.target)));
  }
  {
    // ntfs-3g's ln -s writes an Interix link: a system file, no reparse
    // point, so no target and no error.
    Common::ScopedLock<Mutex> lock(to.driver->OperationMutex());
    auto* root = static_cast<ntfs::NTFSDirectory*>(to.driver->GetDirectoryObject(U("/")));
    std::u16string got;
    EXPECT_FALSE(root->GetSymlinkTarget(*root->FindFile(u"interix"), got));
    EXPECT_EQ(got, u"");
  }
  // The iterator: a target for a link, none for another reparse point or a
  // plain file.
  Common::ScopedLock<Mutex> lock(to.driver->OperationMutex());
  FileSystemDriver::DirectoryObject* root = to.driver->GetDirectoryObject(U("/"));
  std::unique_ptr<FileSystemDriver::IteratorObject> it(root->GetIterator(U("junction")));
  EXPECT_EQ(Narrow(it->SymbolicLinkTarget()), "C:\\target");
  it.reset(root->GetIterator(U("no-prefix")));
  EXPECT_EQ(Narrow(it->SymbolicLinkTarget()), "");
  it.reset(root->GetIterator(U("target")));
  EXPECT_EQ(Narrow(it->SymbolicLinkTarget()), "");
}


TEST(NtfsLinks, ShortNamesAndHardLinksAgreeWithNtfs3g) {
  const std::string target = FreshVolume("names.img");
  const std::string mnt = Work().Join("mnt-names-rw");
  // Names set by ntfs-3g: a DOS name on a file it made.
  ASSERT_EQ(Testing::RunShell("mkdir -p " + mnt + " && ntfs-3g " + target + " " + mnt + " && echo x > '" + mnt +
                              "/Long File Name.txt' && setfattr -h -n system.ntfs_dos_name -v LONGFI~1.TXT '" + mnt +
                              "/Long File Name.txt' && umount " + mnt),
            0);
  {
    Driver to(target);
    Common::ScopedLock<Mutex> lock(to.driver->OperationMutex());
    auto* root = static_cast<ntfs::NTFSDirectory*>(to.driver->GetDirectoryObject(U("/")));
    std::unique_ptr<FileSystemDriver::IteratorObject> it(root->GetIterator(U("Long File Name.txt")));
    EXPECT_EQ(Narrow(it->ShortName()), "LONGFI~1.TXT");
    it.reset();
    delete root->Create(U("a long name.dat"));
    root->SetShortName(U("a long name.dat"), U("ALONGN~1.DAT").c_str());
    // A second call replaces the DOS name in the record and the index.
    root->SetShortName(U("a long name.dat"), U("ALONGN~2.DAT").c_str());
    EXPECT_EQ(CodeOf([&] { delete root->GetIterator(U("ALONGN~1.DAT")); }), File::kNotFound);
    struct Refused {
      std::string shortName;
      unsigned int code;
    };
    for (const Refused& r : {Refused{std::string(256, 'A'), File::kCreateError}, Refused{"", File::kCreateError},
                             Refused{"lower.txt", File::kRenameError}, Refused{"NINECHARS.TXT", File::kRenameError},
                             Refused{"A.TEXT", File::kRenameError}, Refused{"alongn~2.dat", File::kRenameError},
                             Refused{"LONGFI~1.TXT", File::kRenameError}}) {
      SCOPED_TRACE(r.shortName);
      EXPECT_EQ(CodeOf([&] { root->SetShortName(U("a long name.dat"), U(r.shortName).c_str()); }), r.code);
    }
    it.reset(root->GetIterator(U("a long name.dat")));
    EXPECT_EQ(Narrow(it->ShortName()), "ALONGN~2.DAT");
    it.reset();
    // Hard links: two in the root, one across directories.
    delete root->Create(U("linked"));
    root->CreateDir(U("other"));
    root->CreateHardLink(U("linked-2"), root, U("linked"));
    to.driver->GetDirectoryObject(U("/other"))->CreateHardLink(U("linked-3"), root, U("linked"));
    EXPECT_EQ(CodeOf([&] { root->CreateHardLink(U("dir-link"), root, U("other")); }), File::kCreateError);
    it.reset(root->GetIterator(U("linked")));
    EXPECT_EQ(it->HardLinkCount(), 3u);
    it.reset(root->GetIterator(U("a long name.dat")));
    EXPECT_EQ(it->HardLinkCount(), 1u);
    it.reset();
    // A Win32 name and its DOS name beside a POSIX name: two links.
    delete root->Create(U("c long.dat"));
    root->SetShortName(U("c long.dat"), U("CLONG~1.DAT").c_str());
    root->CreateHardLink(U("posix"), root, U("c long.dat"));
    it.reset(root->GetIterator(U("posix")));
    EXPECT_EQ(it->HardLinkCount(), 2u);
    EXPECT_EQ(static_cast<ntfs::NTFSDirectory*>(to.driver->GetDirectoryObject(U("/other")))->SelfLinkCount(), 1u);
  }
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + target + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  EXPECT_EQ(Testing::RunShell("ntfsresize --info --force " + target + " >/dev/null 2>&1"), 0);
  const std::string listed = Testing::Capture("ntfsls -a " + target);
  for (const char* name : {"a long name.dat", "linked", "linked-2", "Long File Name.txt", "other"})
    EXPECT_NE(listed.find(name), std::string::npos) << name << "\n" << listed;
  const std::string dos = Testing::Capture("ntfsls -a -x " + target);
  for (const char* name : {"ALONGN~2.DAT", "LONGFI~1.TXT", "linked", "linked-2"})
    EXPECT_NE(dos.find(name), std::string::npos) << name << "\n" << dos;
  EXPECT_EQ(dos.find("ALONGN~1.DAT"), std::string::npos) << dos;
  Mounted m(target, "mnt-names");
  ASSERT_TRUE(m.Ok());
  EXPECT_EQ(m.Attr("/a long name.dat", "system.ntfs_dos_name"), "ALONGN~2.DAT");
  EXPECT_EQ(Testing::Capture("stat -c %h '" + m.Point() + "/linked' '" + m.Point() + "/other/linked-3'"), "3\n3\n");
  // ntfs-3g counts the DOS name of a Win32 name as a link of its own; the
  // driver counts the pair once, as the system does.
  EXPECT_EQ(Testing::Capture("stat -c %h '" + m.Point() + "/a long name.dat'"), "2\n");
}


// Gives the entry `name` of `from` a further POSIX name in `into`, as a move
// has it between its two steps: in the index of `into`, in the record, or
// in both. The record number.
std::uint32_t AddName(Driver& d, ntfs::NTFSDirectory& from, const std::string& name, ntfs::NTFSDirectory& into,
                      const std::string& newName, bool indexed, bool recorded) {
  auto found = from.FindFile(ntfs::ToU16(U(name)));
  const resizer::NTFSFileReference reference = found->Entry().fileRef;
  std::vector<unsigned char> value = ntfs::FileNameValue(into.FileReference(), ntfs::ToU16(U(newName)),
                                                         resizer::kNamespacePosix);
  std::memcpy(value.data() + 8, found->Key() + 8, 0x40 - 8);
  found.reset();
  const auto* key = reinterpret_cast<const resizer::NTFSFileName*>(value.data());
  const auto size = static_cast<std::uint16_t>(value.size());
  if (indexed) into.CreateLink(reference, key, size);
  if (recorded) {
    ntfs::NTFSFileObject view(*d.driver, static_cast<std::uint64_t>(reference.recordLow.Get()));
    view.Record().CreateLink(key, size);
    view.Record().Flush();
  }
  return reference.recordLow.Get();
}

void SetLinkCount(Driver& d, std::uint32_t record, std::uint16_t count) {
  ntfs::NTFSFileObject view(*d.driver, static_cast<std::uint64_t>(record));
  view.Record().Record().linkCount.Set(count);
  view.Record().Flush();
}

std::uint16_t LinkCount(Driver& d, std::uint32_t record) {
  ntfs::NTFSFileObject view(*d.driver, static_cast<std::uint64_t>(record));
  return view.Record().Record().linkCount.Get();
}

std::string Names(const std::vector<std::pair<std::string, bool>>& entries) {
  std::string out;
  for (const auto& [name, directory] : entries) out += name + " ";
  return out;
}

// A directory with two names, the way a move has it halfway, gives up one
// of them without its emptiness mattering only while another name that an
// index holds still leads to it; its last way in goes only when it is
// empty, and a record goes when its names are gone, whatever its header
// counts.
TEST(NtfsLinks, RemovingOneOfADirectorysNamesKeepsWhatItHolds) {
  const std::string target = FreshVolume("dirnames.img");
  struct Case {
    const char* dir;          // made in /a, holding dir + ".txt" unless empty
    const char* into;         // where the second name goes
    const char* second;
    bool indexed;             // the second name in the index of `into`
    bool recorded;            // and in the record
    int count;                // the header's link count afterwards, or -1 as made
    bool empty;
    unsigned int code;        // of RemoveDir of the first name
    const char* listedAt;     // where the directory is listed afterwards
  };
  const Case cases[] = {
      {"elsewhere", "/b", "elsewhere-too", true, true, -1, false, 0, "/b/elsewhere-too"},
      {"beside", "/a", "beside-too", true, true, -1, false, 0, "/a/beside-too"},
      // The second name only in the record: the first one is the last way in.
      {"ghost", "/b", "ghost-too", false, true, -1, false, File::kRemoveError, "/a/ghost"},
      // A name inside the directory itself leads nowhere from outside.
      {"inside", "/a/inside", "self", true, true, -1, false, File::kRemoveError, "/a/inside"},
      // A header that counts one name for two must not delete the record.
      {"short-count", "/b", "short-count-too", true, true, 1, false, 0, "/b/short-count-too"},
      {"empty", "/b", "empty-too", true, true, -1, true, 0, "/b/empty-too"},
  };
  std::uint32_t records[std::size(cases)] = {};
  std::uint32_t pair = 0;
  {
    Driver to(target);
    Common::ScopedLock<Mutex> lock(to.driver->OperationMutex());
    auto dir = [&](const std::string& path) {
      return static_cast<ntfs::NTFSDirectory*>(to.driver->GetDirectoryObject(U(path)));
    };
    dir("/")->CreateDir(U("a"));
    dir("/")->CreateDir(U("b"));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.dir);
      dir("/a")->CreateDir(U(c.dir));
      if (!c.empty) {
        std::unique_ptr<FileSystemDriver::FileObject> file(dir(std::string("/a/") + c.dir)->Create(U(std::string(c.dir) + ".txt")));
        unsigned long done = 0;
        file->Write(c.dir, 0, static_cast<unsigned long>(std::strlen(c.dir)), done);
      }
      records[i] = AddName(to, *dir("/a"), c.dir, *dir(c.into), c.second, c.indexed, c.recorded);
      if (c.count >= 0) SetLinkCount(to, records[i], static_cast<std::uint16_t>(c.count));
      const std::string before = Names(Entries(to, "/a"));
      EXPECT_EQ(CodeOf([&] { dir("/a")->RemoveDir(U(c.dir)); }), c.code);
      const std::string after = Names(Entries(to, "/a"));
      // A refusal changes nothing; a removal takes the one name.
      EXPECT_EQ(after.find(std::string(c.dir) + " ") != std::string::npos, c.code != 0) << after;
      if (c.code != 0) {
        EXPECT_EQ(after, before);
      }
      const std::string listed = Names(Entries(to, c.listedAt));
      std::string expected = c.empty ? "" : std::string(c.dir) + ".txt ";
      if (std::string(c.into) == c.listedAt) expected += std::string(c.second) + " ";
      EXPECT_EQ(listed, expected) << c.listedAt;
    }
    // The record keeps the names left, and counts them.
    EXPECT_EQ(LinkCount(to, records[4]), 1u);
    EXPECT_EQ(dir("/b/elsewhere-too")->SelfLinkCount(), 1u);
    // The last name of a full directory stays; of an empty one it goes,
    // and so does the record.
    delete dir("/")->Create(U("a long name.dat"));
    dir("/")->SetShortName(U("a long name.dat"), U("ALONGN~1.DAT").c_str());
    pair = dir("/")->FindFile(u"a long name.dat")->Entry().fileRef.recordLow.Get();
    SetLinkCount(to, pair, 1);
    EXPECT_EQ(CodeOf([&] { dir("/b")->RemoveDir(U("elsewhere-too")); }), File::kRemoveError);
    to.driver->RemoveDir(U("/b/empty-too"));
    // The name inside goes, since the one in /a still leads there.
    dir("/a/inside")->RemoveDir(U("self"));
    EXPECT_EQ(Names(Entries(to, "/a/inside")), "inside.txt ");
    // A file whose Win32 and DOS names a header counts as one: removing
    // the pair deletes the record rather than wrapping its count.
    dir("/")->Remove(U("a long name.dat"));
  }
  // ntfs-3g loads only records in use (and exits 0 either way).
  auto loads = [&](std::uint32_t record) {
    return Testing::Capture("ntfsinfo -i " + std::to_string(record) + " " + target + " 2>&1")
               .find("Error loading node") == std::string::npos;
  };
  EXPECT_FALSE(loads(records[5])) << records[5];
  EXPECT_FALSE(loads(pair)) << pair;
  EXPECT_TRUE(loads(records[0]));
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + target + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  EXPECT_EQ(Testing::RunShell("ntfsresize --info --force " + target + " >/dev/null 2>&1"), 0);
  // ntfsls -a lists "." and ".." too.
  auto list = [&](const std::string& path) {
    std::string out;
    std::istringstream lines(Testing::Capture("ntfsls -a -p " + path + " " + target));
    for (std::string line; std::getline(lines, line);)
      if (line != "." && line != "..") out += line + "\n";
    return out;
  };
  const std::string a = list("/a");
  const std::string b = list("/b");
  EXPECT_EQ(a, "beside-too\nghost\ninside\n");
  EXPECT_EQ(b, "elsewhere-too\nshort-count-too\n");
  for (const char* path : {"/b/elsewhere-too", "/a/beside-too", "/b/short-count-too", "/a/ghost", "/a/inside"}) {
    SCOPED_TRACE(path);
    const std::string name = std::string(path).substr(std::string(path).rfind('/') + 1);
    const std::string inside = name.substr(0, name.find("-too")) + ".txt";
    EXPECT_EQ(list(path), inside + "\n");
    EXPECT_EQ(Testing::Capture("ntfscat " + target + " " + std::string(path) + "/" + inside),
              name.substr(0, name.find("-too")));
  }
  EXPECT_EQ(Testing::Capture("ntfsls -a " + target).find("a long name.dat"), std::string::npos);
}

// An empty directory whose second name is in its record but in no index:
// its indexed name is its last way in, and removing it takes the record,
// unindexed name and all, so nothing is left that leads nowhere.
TEST(NtfsLinks, TheLastWayIntoAnEmptyDirectoryTakesItsUnindexedNamesWithIt) {
  const std::string target = FreshVolume("ghostnames.img");
  std::uint32_t record = 0;
  {
    Driver to(target);
    Common::ScopedLock<Mutex> lock(to.driver->OperationMutex());
    auto dir = [&](const std::string& path) {
      return static_cast<ntfs::NTFSDirectory*>(to.driver->GetDirectoryObject(U(path)));
    };
    dir("/")->CreateDir(U("g"));
    dir("/")->CreateDir(U("h"));
    dir("/g")->CreateDir(U("empty-ghost"));
    record = AddName(to, *dir("/g"), "empty-ghost", *dir("/h"), "empty-ghost-too", false, true);
    EXPECT_EQ(CodeOf([&] { dir("/g")->RemoveDir(U("empty-ghost")); }), 0u);
    EXPECT_EQ(Names(Entries(to, "/g")), "");
    EXPECT_EQ(Names(Entries(to, "/h")), "");
  }
  const std::string info = Testing::Capture("ntfsinfo -i " + std::to_string(record) + " " + target + " 2>&1");
  EXPECT_NE(info.find("Error loading node"), std::string::npos) << "the record is still in use: " << info;
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + target + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  // ntfsls -a lists "." and ".." too; nothing else may be left.
  for (const char* path : {"/g", "/h"}) {
    std::string left;
    std::istringstream lines(Testing::Capture("ntfsls -a -p " + std::string(path) + " " + target));
    for (std::string line; std::getline(lines, line);)
      if (line != "." && line != "..") left += line + "\n";
    EXPECT_EQ(left, "") << path;
  }
}

}  // namespace
