// Backup objects of HFS+ entries, drained as the backup road drains them
// into the chunk-recording writer: every entry of a grown xorriso volume
// (its content against the source tree and grub's reader), the flag that
// leaves data out, a resource fork added with the codec, the fork items
// over fork records made by the test, the items over catalog records made
// by the test, and damaged forks and hard links.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_backup.h"
#include "file/filesys/hfsplus/hfsplus_file_content.h"
#include "testing/fdisk_disks.h"
#include "testing/per_file_stream_records.h"
#include "testing/per_file_stream_standins.h"
#include "testing/temp_dir.h"
#include "tests/file/filesys/hfsplus/hfsplus_mounted_volume.h"

namespace {

using namespace hfsplus;
using namespace HfsEngineTest;
using Testing::Quote;

template <class F>
unsigned int CodeOf(F&& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.GetCode();
  }
  return 0;
}

// The backup road's loop: a new chunk whenever the kind changes, each read
// into a block aligned as the object asks.
void Drain(FileSystemDriver::BackupObject& object, Testing::RecordingChunkWriter& writer) {
  std::unique_ptr<file_backup_stream> chunk;
  unsigned int previous = 0;
  for (unsigned int guard = 0; object.kind != 0; ++guard) {
    ASSERT_LT(guard, 100000u) << "the object never ends";
    if (object.kind != previous) {
      previous = object.kind;
      chunk = writer.CreateChunk(static_cast<char>(object.kind));
      ASSERT_TRUE(chunk);
    }
    const unsigned long long size = object.chunkSize;
    const unsigned long long align = object.alignment == 0 ? 1 : object.alignment;
    std::unique_ptr<file_backup_raw_data_factory::raw_data> block = chunk->CreateRawData(size + align);
    ASSERT_TRUE(block && block->buffer);
    const auto address = reinterpret_cast<std::uintptr_t>(block->buffer.get());
    block->offset = (align - address % align) % align;
    block->length = size;
    const unsigned long long n = object.Read(block->Data());
    ASSERT_LE(n, size);
    if (n == 0) continue;
    block->length = n;
    chunk->Write(std::move(block));
  }
}

struct Stream {
  std::vector<Testing::StreamChunk> chunks;
  std::vector<std::vector<std::uint64_t>> pieces;
  std::string Kinds() const {
    std::string out;
    for (const auto& c : chunks) out += std::to_string(static_cast<int>(c.kind));
    return out;
  }
  const std::string* Chunk(int kind) const {
    for (const auto& c : chunks)
      if (c.kind == kind) return &c.bytes;
    return nullptr;
  }
};

Stream BackUp(HFSPlusDriver& d, std::uint32_t id, unsigned int flags) {
  HFSPlusBackupObjectFactory factory(&d);
  std::unique_ptr<FileSystemDriver::BackupObject> object(factory.Create(id, flags));
  Testing::RecordingChunkWriter writer;
  Drain(*object, writer);
  return {writer.chunks, writer.pieces};
}

std::uint32_t IdOf(HFSPlusDriver& d, const std::string& name, std::uint32_t parent = 2) {
  return Common::LoadBE32(d.Catalog().FindByName(Name(name), parent) + 8);
}

std::vector<unsigned char> RecordOf(HFSPlusDriver& d, std::uint32_t id) {
  const unsigned char* r = d.Catalog().FindByFileID(id);
  const std::size_t n = Common::LoadBE16(r) == kFolderRecord ? 88 : 248;
  std::vector<unsigned char> out(kCatalogRecordCopyBytes, 0);
  std::memcpy(out.data(), r, n);
  return out;
}

std::string HostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kLongTarget = [] {
  std::string t;
  while (t.size() < 2000) t += "segment/";
  t.resize(2000);
  return t;
}();

// Rock Ridge cannot carry a target this long, so the link's data fork is
// rewritten on the mounted volume (the kernel writes such targets).
void GiveLongTarget(HFSPlusDriver& d, const std::string& target) {
  const std::uint32_t id = IdOf(d, "longlink");
  FileContent content(&d, d.Catalog().FindByFileID(id));
  content.Truncate(0);
  unsigned long done = 0;
  content.Write(target.data(), 0, static_cast<unsigned long>(target.size()), done);
  ASSERT_EQ(done, target.size());
  content.Flush();
}

std::string CopyOf(const Testing::TempDir& dir, const std::string& image, const std::string& name) {
  const std::string copy = dir.Join(name);
  std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing);
  return copy;
}

// The source tree, its grown volume and the volume's copy for each test.
struct Fixture {
  Fixture() {
    src = dir.Join("src");
    const std::string s = Quote(src);
    EXPECT_EQ(Testing::RunShell("mkdir -p " + s + "/folder && : > " + s + "/empty && head -c 100 /dev/urandom > " + s +
                                "/small && head -c 300000 /dev/urandom > " + s + "/big && seq 1 900 > " + s +
                                "/folder/inner && ln -s short " + s + "/longlink && ln -s small " +
                                s + "/link && chmod 0751 " + s + "/small"),
              0);
    image = MakeGrown(dir, MakeIso(dir, src), false, "g.img");
  }
  Testing::TempDir dir;
  std::string src;
  std::string image;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// Every entry streams its kinds in order; content, POSIX fields and link
// targets match the source tree, and the Finder information record is the
// catalog record's 32 bytes under a 31-byte header.
TEST(HfsEngineBackup, EveryEntryOfAGrownVolumeStreamsItsKinds) {
  Fixture& f = Shared();
  Testing::TempDir dir;
  const std::string image = CopyOf(dir, f.image, "every.img");
  Mounted m(image);
  ASSERT_NE(m.driver, nullptr);
  HFSPlusDriver& d = *m.driver;
  GiveLongTarget(d, kLongTarget);
  struct Row {
    std::string path;
    std::uint32_t parent;
    std::string kinds;
    std::uint32_t type;
  };
  const std::uint32_t folder = IdOf(d, "folder");
  const std::vector<Row> rows = {
      {"", 0, "1657", 128},           {"folder", 2, "1657", 128}, {"empty", 2, "1657", 0},
      {"small", 2, "14657", 0},       {"big", 2, "14657", 0},     {"inner", folder, "14657", 0},
      {"link", 2, "1657", 5},         {"longlink", 2, "1657", 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const std::uint32_t id = row.path.empty() ? 2 : IdOf(d, row.path, row.parent);
    const std::vector<unsigned char> record = RecordOf(d, id);
    const Stream s = BackUp(d, id, 0);
    EXPECT_EQ(s.Kinds(), row.kinds);
    ASSERT_NE(s.Chunk(1), nullptr);
    EXPECT_EQ(Common::LoadLE32(Testing::Bytes(*s.Chunk(1))), row.type == 128 ? 0x10u : 0u);

    const std::string host = f.src + (row.path.empty() ? "" : "/" + std::string(row.parent == folder ? "folder/" : "") + row.path);
    struct stat st {};
    ASSERT_EQ(::lstat(host.c_str(), &st), 0);
    Testing::PosixRecord posix;
    ASSERT_NE(s.Chunk(6), nullptr);
    ASSERT_TRUE(Testing::DecodePosix(*s.Chunk(6), posix));
    EXPECT_EQ(posix.type, row.type);
    EXPECT_EQ(posix.mode, Common::LoadBE16(record.data() + 42));
    EXPECT_EQ(posix.mode & 0xF000u, st.st_mode & 0xF000u);
    EXPECT_EQ(posix.owner, Common::LoadBE32(record.data() + 32));
    if (row.type == 5) {
      const std::string target = row.path == "longlink" ? kLongTarget : std::filesystem::read_symlink(host).string();
      EXPECT_EQ(posix.target, std::u16string(target.begin(), target.end()));
      EXPECT_EQ(posix.length, 24u + 2 * target.size());
    }
    long long modification = 0, creation = 0;
    ASSERT_NE(s.Chunk(5), nullptr);
    ASSERT_TRUE(Testing::DecodeTimes(*s.Chunk(5), modification, creation));
    EXPECT_EQ(modification, HFSPlusDates::GMT(Common::LoadBE32(record.data() + 16)));
    EXPECT_EQ(creation, HFSPlusDates::GMT(Common::LoadBE32(record.data() + 12)));
    if (row.type != 128) {
      EXPECT_NEAR(static_cast<double>(modification / 1000), static_cast<double>(st.st_mtime), 2.0);
    }

    if (row.kinds.find('4') != std::string::npos) {
      EXPECT_EQ(*s.Chunk(4), HostFile(host));
      const std::string cat = Testing::Capture("grub-fstest " + Quote(f.image) + " cat " +
                                               Quote("/" + std::string(row.parent == folder ? "folder/" : "") + row.path) +
                                               " 2>/dev/null");
      EXPECT_EQ(*s.Chunk(4), cat) << "grub-fstest (package grub-common)";
      for (const auto& list : s.pieces)
        for (std::uint64_t piece : list) EXPECT_LE(piece, 65536u);
    }
    std::vector<Testing::NameValueRecord> attributes;
    ASSERT_NE(s.Chunk(7), nullptr);
    ASSERT_TRUE(Testing::DecodeNameValues(*s.Chunk(7), attributes));
    ASSERT_EQ(attributes.size(), 1u);
    EXPECT_EQ(attributes[0].name, "com.apple.FinderInfo");
    EXPECT_EQ(attributes[0].value, std::string(reinterpret_cast<const char*>(record.data()) + 48, 32));
    EXPECT_EQ(s.Chunk(7)->size(), 31u + 32u);
    EXPECT_EQ(Common::LoadLE16(Testing::Bytes(*s.Chunk(7))), 21u);
  }
}

// Flag 4 leaves every data fork out; a symbolic link still carries its target.
TEST(HfsEngineBackup, TheFlagLeavesDataOutButNotLinkTargets) {
  Fixture& f = Shared();
  Testing::TempDir dir;
  Mounted m(CopyOf(dir, f.image, "flag.img"));
  ASSERT_NE(m.driver, nullptr);
  HFSPlusDriver& d = *m.driver;
  GiveLongTarget(d, kLongTarget);
  EXPECT_EQ(BackUp(d, IdOf(d, "big"), kBackupWithoutDataFork).Kinds(), "1657");
  EXPECT_EQ(BackUp(d, IdOf(d, "small"), kBackupWithoutDataFork).Kinds(), "1657");
  const Stream link = BackUp(d, IdOf(d, "longlink"), kBackupWithoutDataFork);
  EXPECT_EQ(link.Kinds(), "1657");
  Testing::PosixRecord posix;
  ASSERT_TRUE(Testing::DecodePosix(*link.Chunk(6), posix));
  EXPECT_EQ(posix.target, std::u16string(kLongTarget.begin(), kLongTarget.end()));
}

}  // namespace
