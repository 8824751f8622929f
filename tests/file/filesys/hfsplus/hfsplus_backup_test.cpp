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
#include "tests/file/filesys/hfsplus/hfsplus_backup_drain.h"
#include "tests/file/filesys/hfsplus/hfsplus_mounted_volume.h"

namespace hfsplus_backup_test {

using namespace hfsplus;
using namespace HfsEngineTest;
using Testing::Quote;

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

  // Targets up to the path limit, read whole over their blocks.
  const std::string longest(4095, 'p');
  GiveLongTarget(d, longest);
  ASSERT_GT(Common::LoadBE32(d.Catalog().FindByFileID(IdOf(d, "longlink")) + 100), 1u);
  ASSERT_TRUE(Testing::DecodePosix(*BackUp(d, IdOf(d, "longlink"), 0).Chunk(6), posix));
  EXPECT_EQ(posix.target, std::u16string(longest.begin(), longest.end()));
  GiveLongTarget(d, longest + "p");
  EXPECT_EQ(CodeOf([&] { (void)BackUp(d, IdOf(d, "longlink"), 0); }), File::kCorrupted);
  // A link without bytes.
  GiveLongTarget(d, "");
  EXPECT_EQ(CodeOf([&] { (void)BackUp(d, IdOf(d, "longlink"), 0); }), File::kBackupError);
}

tHFSPlusForkData Fork(unsigned long long logical, std::uint32_t blocks,
                      const std::vector<std::pair<std::uint32_t, std::uint32_t>>& runs) {
  tHFSPlusForkData fork{};
  fork.logicalSize.Set(logical);
  fork.totalBlocks.Set(blocks);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    fork.extents.extent[i].startBlock.Set(runs[i].first);
    fork.extents.extent[i].blockCount.Set(runs[i].second);
  }
  return fork;
}

// Drains one fork item: the bytes it reports and the length of each read.
struct Drained {
  std::string bytes;
  std::vector<std::uint64_t> reads;
};
Drained DrainItem(FileSystemDriver::BackupObject& item) {
  Testing::RecordingChunkWriter writer;
  Drain(item, writer);
  Drained out;
  for (std::size_t i = 0; i < writer.chunks.size(); ++i) {
    out.bytes += writer.chunks[i].bytes;
    out.reads.insert(out.reads.end(), writer.pieces[i].begin(), writer.pieces[i].end());
  }
  return out;
}

// Fork items over fork records made by the test, on the blocks of the
// volume's files (2,048-byte blocks).
TEST(HfsEngineBackup, ForkItemsReadRunByRunAndStopAtTheLogicalSize) {
  Fixture& f = Shared();
  Testing::TempDir dir;
  Mounted m(CopyOf(dir, f.image, "forks.img"));
  ASSERT_NE(m.driver, nullptr);
  HFSPlusDriver& d = *m.driver;
  const std::vector<unsigned char> big = RecordOf(d, IdOf(d, "big"));
  const std::uint32_t start = Common::LoadBE32(big.data() + 88 + 16);
  ASSERT_EQ(Common::LoadBE32(big.data() + 88 + 20), 147u);  // one run of 300,000 bytes
  const std::string bigBytes = HostFile(f.src + "/big");
  struct Row {
    const char* name;
    tHFSPlusForkData fork;
    std::string expected;
    std::vector<std::uint64_t> reads;
  };
  const std::vector<Row> rows = {
      {"100 bytes in one block", Fork(100, 1, {{start, 1}}), bigBytes.substr(0, 100), {100}},
      {"three runs, at most 65,536 bytes a read", Fork(300000, 147, {{start, 40}, {start + 40, 60}, {start + 100, 47}}),
       bigBytes, {65536, 16384, 65536, 57344, 65536, 29664}},
      {"blocks past the logical size", Fork(3000, 5, {{start, 5}}), bigBytes.substr(0, 3000), {3000}},
      {"preallocated: blocks, no bytes", Fork(0, 4, {{start, 4}}), "", {}},
      {"no blocks, no bytes", Fork(0, 0, {}), "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HFSPlusBackupAttributeForkDataExtentsArray item(16, Common::WString(), row.fork, &d, 0);
    EXPECT_EQ(item.kind, row.expected.empty() ? 0u : 7u);
    if (!row.expected.empty()) {
      EXPECT_EQ(item.alignment, 2048u);
      EXPECT_LE(item.chunkSize, 65536u);
    }
    const Drained got = DrainItem(item);
    EXPECT_TRUE(got.bytes == row.expected) << got.bytes.size();
    EXPECT_EQ(got.reads, row.reads);
  }

  // Damage: each gives an error at once or at the read, never a hang.
  for (const tHFSPlusForkData& damaged : {Fork(100, 1, {{0, 1}}), Fork(5000, 3, {{0, 3}}),
                                          Fork(5000, 3, {{start, 1}, {0, 2}})}) {
    EXPECT_EQ(CodeOf([&] {
                HFSPlusBackupAttributeForkDataExtentsArray item(16, Common::WString(), damaged, &d, 0);
                (void)DrainItem(item);
              }),
              File::kCorrupted);
  }
  EXPECT_EQ(CodeOf([&] { HFSPlusBackupAttributeForkDataExtentsArray(16, Common::WString(),
                                                                       Fork(100000, 1, {{start, 1}}), &d, 0); }),
            File::kCorrupted);  // more bytes than its blocks hold
  // Overflow extents that miss the fork's total: the file has none.
  std::vector<unsigned char> missing = big;
  Common::StoreBE32(missing.data() + 88 + 12, 148);
  EXPECT_NE(CodeOf([&] { HFSPlusBackupDataForkExtentsArray(missing.data(), &d, 0); }), 0u);
  // 131,072-byte blocks do not divide a 65,536-byte read.
  tHFSPlusVolumeHeader& header = d.Metadata().PrimaryVolumeHeaderRef().Image();
  const std::uint32_t blockSize = header.blockSize.Get();
  header.blockSize.Set(131072);
  EXPECT_EQ(CodeOf([&] { HFSPlusBackupDataForkExtentsArray(big.data(), &d, 0); }), File::kBackupError);
  header.blockSize.Set(blockSize);
  // The flag leaves the data fork out before its totals are checked.
  HFSPlusBackupDataForkExtentsArray left(missing.data(), &d, kBackupWithoutDataFork);
  EXPECT_EQ(left.kind, 0u);
}

std::vector<unsigned char> MadeRecord(std::uint16_t type, std::uint16_t mode, std::uint32_t special = 0) {
  std::vector<unsigned char> r(kCatalogRecordCopyBytes, 0);
  Common::StoreBE16(r.data(), type);
  Common::StoreBE32(r.data() + 8, 99);
  Common::StoreBE32(r.data() + 12, 3000000000u);
  Common::StoreBE32(r.data() + 16, 3100000000u);
  Common::StoreBE32(r.data() + 32, 501);
  Common::StoreBE32(r.data() + 36, 20);
  Common::StoreBE16(r.data() + 42, mode);
  Common::StoreBE32(r.data() + 44, special);
  std::memcpy(r.data() + 48, "ABCDEFGH", 8);
  return r;
}

template <class Item>
std::string ReadOnce(Item& item) {
  std::vector<unsigned char> buffer(static_cast<std::size_t>(item.chunkSize) + 1);
  const unsigned long long n = item.Read(buffer.data());
  EXPECT_EQ(item.kind, 0u);
  return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
}

// The one-shot items over catalog records made by the test.
TEST(HfsEngineBackup, ItemsOverMadeRecords) {
  struct Row {
    const char* name;
    std::uint16_t type, mode;
    unsigned int code;        // 0x40019 for a refusal
    std::uint32_t streamType; // else
    std::uint32_t streamMode;
  };
  const std::vector<Row> rows = {
      {"folder", kFolderRecord, 040700, 0, 128, 040700},
      {"folder without a mode", kFolderRecord, 0, 0, 128, 040755},
      {"folder with a file's type", kFolderRecord, 0100644, File::kBackupError, 0, 0},
      {"file without a mode", kFileRecord, 0, 0, 0, 0100644},
      {"file", kFileRecord, 0100600, 0, 0, 0100600},
      {"character device", kFileRecord, 020600, 0, 1, 020600},
      {"block device", kFileRecord, 060600, 0, 2, 060600},
      {"fifo", kFileRecord, 010644, 0, 3, 010644},
      {"socket", kFileRecord, 0140755, 0, 4, 0140755},
      {"symbolic link", kFileRecord, 0120777, 0, 5, 0120777},
      {"file of type 0xF000", kFileRecord, 0170644, File::kBackupError, 0, 0},
      {"thread record", 3, 0100644, File::kBackupError, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<unsigned char> r = MadeRecord(row.type, row.mode);
    if (row.code != 0) {
      EXPECT_EQ(CodeOf([&] { HFSPlusBackupPosixAttributes(r.data(), 0); }), row.code);
      continue;
    }
    HFSPlusBackupPosixAttributes item(r.data(), 0);
    EXPECT_EQ(item.kind, 6u);
    Testing::PosixRecord p;
    ASSERT_TRUE(Testing::DecodePosix(ReadOnce(item), p));
    EXPECT_EQ(p.type, row.streamType);
    EXPECT_EQ(p.mode, row.streamMode);
    EXPECT_EQ(p.owner, 501u);
    EXPECT_EQ(p.group, 20u);
  }

  const std::vector<unsigned char> device = MadeRecord(kFileRecord, 060600, (8u << 20) | 0x12345u);
  HFSPlusBackupDeviceObjectContent dev(device.data(), 0);
  Testing::PosixRecord p;
  ASSERT_TRUE(Testing::DecodePosix(ReadOnce(dev), p));
  EXPECT_EQ(p.length, 28u);
  EXPECT_EQ(p.major, 8u);
  EXPECT_EQ(p.minor, 0x12345u);

  const std::vector<unsigned char> folder = MadeRecord(kFolderRecord, 040755);
  HFSPlusBackupAttributes attributes(folder.data(), 0);
  EXPECT_EQ(Common::LoadLE32(Testing::Bytes(ReadOnce(attributes))), 0x10u);
  HFSPlusBackupFileTimes times(folder.data(), 0);
  long long modification = 0, creation = 0;
  ASSERT_TRUE(Testing::DecodeTimes(ReadOnce(times), modification, creation));
  EXPECT_EQ(modification, (3100000000LL - 2082844800LL) * 1000);
  EXPECT_EQ(creation, (3000000000LL - 2082844800LL) * 1000);

  // Link targets up to the path limit.
  const std::vector<unsigned char> link = MadeRecord(kFileRecord, 0120777);
  for (std::size_t units : {1u, 512u, 513u, 2000u, 4095u}) {
    SCOPED_TRACE(units);
    HFSPlusBackupSymlinkTarget target(link.data(), Common::WString(units, u'x'), 0);
    EXPECT_EQ(target.chunkSize, 24u + 2 * units);
    ASSERT_TRUE(Testing::DecodePosix(ReadOnce(target), p));
    EXPECT_EQ(p.target.size(), units);
  }
  EXPECT_EQ(CodeOf([&] { HFSPlusBackupSymlinkTarget(link.data(), Common::WString(4096, u'x'), 0); }),
            File::kBackupError);
  EXPECT_EQ(CodeOf([&] { HFSPlusBackupSymlinkTarget(link.data(), Common::WString(), 0); }), File::kBackupError);

  // Name/value headers: names below 128 bytes.
  HFSPlusBackupPosixExtendedAttributes name127(std::string(127, 'n'), 5, 0);
  EXPECT_EQ(name127.chunkSize, 138u);
  std::string header = ReadOnce(name127);
  EXPECT_EQ(Common::LoadLE16(Testing::Bytes(header)), 128u);
  EXPECT_EQ(Common::LoadLE64(Testing::Bytes(header) + 2), 5u);
  EXPECT_EQ(CodeOf([&] { HFSPlusBackupPosixExtendedAttributes(std::string(128, 'n'), 5, 0); }), File::kBackupError);

  // Inline data: nothing for an empty value, refused beyond 32,768 bytes.
  HFSPlusBackupInlineAttributeDataStream empty(nullptr, 0);
  EXPECT_EQ(empty.kind, 0u);
  EXPECT_EQ(empty.chunkSize, 0u);
  const std::string value = "value";
  HFSPlusBackupInlineAttributeDataStream five(Testing::Bytes(value), 5);
  EXPECT_EQ(five.kind, 7u);
  EXPECT_EQ(ReadOnce(five), value);
  std::vector<unsigned char> large(32769, 1);
  EXPECT_EQ(CodeOf([&] { HFSPlusBackupInlineAttributeDataStream(large.data(), 32769); }), File::kBackupError);
  HFSPlusBackupInlineAttributeDataStream most(large.data(), 32768);
  EXPECT_EQ(ReadOnce(most).size(), 32768u);

  // Finder information: a 31-byte header and the record's bytes 48 to 79.
  HFSPlusBackupFinderInfo finder(link.data(), 0);
  Testing::RecordingChunkWriter writer;
  Drain(finder, writer);
  ASSERT_EQ(writer.chunks.size(), 1u);
  std::vector<Testing::NameValueRecord> records;
  ASSERT_TRUE(Testing::DecodeNameValues(writer.chunks[0].bytes, records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "com.apple.FinderInfo");
  EXPECT_EQ(records[0].value.substr(0, 8), "ABCDEFGH");
  EXPECT_EQ(writer.chunks[0].bytes.size(), 63u);
  EXPECT_EQ(CodeOf([&] { HFSPlusBackupFinderInfo(MadeRecord(3, 0).data(), 0); }), File::kBackupError);
}

// A resource fork added with the codec (blocks taken from the allocation
// file, the record patched) streams as the "com.apple.ResourceFork" record
// after the Finder information; a hard link gives its iNode file's stream;
// one whose iNode file is missing gives 0x40011.
TEST(HfsEngineBackup, ResourceForksAndHardLinks) {
  Fixture& f = Shared();
  Testing::TempDir dir;
  Mounted m(CopyOf(dir, f.image, "rsrc.img"));
  ASSERT_NE(m.driver, nullptr);
  HFSPlusDriver& d = *m.driver;
  const std::uint32_t id = IdOf(d, "small");
  DriverExtentList list;
  ASSERT_TRUE(d.Allocation().Allocate(id, 3, list));
  ASSERT_EQ(list.ExtentCount(), 1u);
  std::string rsrc;
  for (int i = 0; rsrc.size() < 5000; ++i) rsrc += "resource-" + std::to_string(i) + ";";
  rsrc.resize(5000);
  std::vector<unsigned char> blocks(3 * 2048, 0);
  std::memcpy(blocks.data(), rsrc.data(), rsrc.size());
  d.CopyToVolume(blocks.data(), d.BlockToSector(list[0].startBlock.Get()), 0, blocks.size());
  tHFSPlusCatalogFile file{};
  std::memcpy(&file, d.Catalog().FindByFileID(id), sizeof file);
  file.resourceFork.logicalSize.Set(rsrc.size());
  file.resourceFork.totalBlocks.Set(3);
  file.resourceFork.extents.extent[0] = list[0];
  d.Catalog().UpdateRecordFor(id, file);

  const Stream s = BackUp(d, id, 0);
  EXPECT_EQ(s.Kinds(), "14657");
  std::vector<Testing::NameValueRecord> records;
  ASSERT_TRUE(Testing::DecodeNameValues(*s.Chunk(7), records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "com.apple.FinderInfo");
  EXPECT_EQ(records[1].name, "com.apple.ResourceFork");
  EXPECT_EQ(records[1].valueLength, rsrc.size());
  EXPECT_TRUE(records[1].value == rsrc);
  EXPECT_EQ(*s.Chunk(4), HostFile(f.src + "/small"));
  // Without its data fork the resource fork is still there.
  EXPECT_EQ(BackUp(d, id, kBackupWithoutDataFork).Kinds(), "1657");

  // A hard link made by the catalog: the iNode file's stream under the link's id.
  const std::uint32_t big = IdOf(d, "big");
  d.Catalog().CreateHardLink(Name("biglink"), 2, Name("big"), big, 2);
  const std::uint32_t link = IdOf(d, "biglink");
  const Stream linked = BackUp(d, link, 0);
  EXPECT_EQ(linked.Kinds(), "14657");
  EXPECT_EQ(*linked.Chunk(4), HostFile(f.src + "/big"));

  // A link whose iNode file is missing.
  std::memcpy(&file, d.Catalog().FindByFileID(link), sizeof file);
  file.permissions.special.Set(0x7FFFFFF0u);
  d.Catalog().UpdateRecordFor(link, file);
  EXPECT_EQ(CodeOf([&] { (void)BackUp(d, link, 0); }), File::kNotFound);
  // Record types other than folder and file, and ids that are not there.
  EXPECT_EQ(CodeOf([&] { (void)BackUp(d, 0x7FFFFF00u, 0); }), File::kNotFound);
}

}  // namespace
