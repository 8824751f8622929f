// File-level backups of ext inodes through the framework's backup pump into
// a recording chunk writer, checked against debugfs on volumes that
// mke2fs and debugfs -w made: the kinds in their order, the POSIX record
// against "stat", the attribute records against "ea_list"/"ea_get", the
// Win32 stream against "dump" and "blocks", the times; then damaged
// attribute areas and blocks, and the ACL conversion on its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/file_backup_stream.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_backup.h"
#include "file/per_file_backup.h"
#include "testing/per_file_stream_standins.h"
#include "testing/temp_dir.h"
#include "tests/file/filesys/extfs/extfs_fixture.h"
#include "tests/file/filesys/extfs/extfs_walker.h"

namespace ExtfsDriverTest {
namespace extfs_backup_test {

using Bytes = std::string;
using Testing::StreamChunk;

constexpr unsigned int kCorrupted = 0x4000D;

Bytes Slurp(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  Bytes out;
  if (f == nullptr) return out;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
  std::fclose(f);
  return out;
}

void Spill(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

Bytes Random(std::size_t n, unsigned int seed) {
  Bytes s(n, '\0');
  unsigned int x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// An ACL in the extended-attribute form (what setfacl hands the kernel and
// getfattr -e hex shows): owning user rw, user 1000 rw, owning group r,
// mask rw, others r.
Bytes XattrAcl() {
  Bytes acl(4, '\0');
  Common::StoreLE32(reinterpret_cast<unsigned char*>(acl.data()), 2);
  const struct {
    std::uint16_t tag, perm;
    std::uint32_t id;
  } entries[] = {{1, 6, 0xFFFFFFFF}, {2, 6, 1000}, {4, 4, 0xFFFFFFFF}, {0x10, 6, 0xFFFFFFFF}, {0x20, 4, 0xFFFFFFFF}};
  for (const auto& e : entries) {
    unsigned char b[8];
    Common::StoreLE16(b, e.tag);
    Common::StoreLE16(b + 2, e.perm);
    Common::StoreLE32(b + 4, e.id);
    acl.append(reinterpret_cast<char*>(b), 8);
  }
  return acl;
}

// The same ACL as ext stores it: version 1, short entries without an id.
Bytes DiskAcl() {
  const unsigned char b[] = {1, 0, 0, 0, 1, 0, 6, 0, 2, 0, 6, 0, 0xE8, 3, 0, 0, 4, 0, 4, 0, 0x10, 0, 6, 0, 0x20, 0, 4, 0};
  return Bytes(reinterpret_cast<const char*>(b), sizeof b);
}

// --- the pump ---

std::vector<StreamChunk> BackUp(extfs::ExtfsDriver& driver, const std::string& name, unsigned int flags = 0) {
  Testing::RecordingChunkWriter writer;
  Common::ScopedLock<Mutex> lock(driver.OperationMutex());
  FileSystemDriver::DirectoryObject* dir = driver.GetDirectoryObject(0);
  std::unique_ptr<FileSystemDriver::IteratorObject> entry(dir->GetIterator(Wide(name)));
  driver.Backup(dir, entry.get(), {&writer, nullptr, flags});
  return writer.chunks;
}

unsigned int BackUpError(extfs::ExtfsDriver& driver, const std::string& name) {
  try {
    BackUp(driver, name);
  } catch (const Common::Error& error) {
    return error.GetCode();
  }
  return 0;
}

std::string Kinds(const std::vector<StreamChunk>& chunks) {
  std::string s;
  for (const StreamChunk& c : chunks) s += static_cast<char>('0' + c.kind);
  return s;
}

const StreamChunk* Chunk(const std::vector<StreamChunk>& chunks, char kind) {
  for (const StreamChunk& c : chunks)
    if (c.kind == kind) return &c;
  return nullptr;
}

const unsigned char* U(const Bytes& b, std::size_t at = 0) { return reinterpret_cast<const unsigned char*>(b.data()) + at; }

// Kind 7 as (name, value) in stream order.
std::vector<std::pair<std::string, Bytes>> Xattrs(const Bytes& bytes) {
  std::vector<std::pair<std::string, Bytes>> out;
  std::size_t at = 0;
  while (at + 10 <= bytes.size()) {
    const unsigned int nameLength = Common::LoadLE16(U(bytes, at));
    const unsigned long long valueLength = Common::LoadLE64(U(bytes, at + 2));
    EXPECT_LE(at + 10 + nameLength + valueLength, bytes.size());
    EXPECT_EQ(bytes[at + 10 + nameLength - 1], '\0');
    out.emplace_back(bytes.substr(at + 10, nameLength - 1), bytes.substr(at + 10 + nameLength, valueLength));
    at += 10 + nameLength + valueLength;
  }
  EXPECT_EQ(at, bytes.size());
  return out;
}

// Kind 2 read back: the file's bytes, and each record as (id, offset,
// data length).
struct StreamRecord {
  std::uint32_t id = 0;
  unsigned long long offset = 0;
  unsigned long long length = 0;
};
Bytes Rebuild(const Bytes& stream, unsigned long long size, std::vector<StreamRecord>& records, Bytes& sparseData) {
  Bytes file(size, '\0');
  std::size_t at = 0;
  while (at < stream.size()) {
    unsigned char head[FileBackup::kWin32StreamHeaderSize];
    EXPECT_LE(at + sizeof head, stream.size());
    if (at + sizeof head > stream.size()) break;
    std::memcpy(head, stream.data() + at, sizeof head);
    const FileBackup::Win32StreamHeader h = FileBackup::Win32StreamHeader::DecodeFrom(head);
    EXPECT_EQ(h.nameSize, 0u);
    at += sizeof head;
    StreamRecord r;
    r.id = h.id;
    unsigned long long length = h.size;
    if (h.id == FileBackup::kWin32StreamSparseBlock) {
      EXPECT_EQ(h.attributes, FileBackup::kWin32StreamAttributeSparse);
      r.offset = Common::LoadLE64(U(stream, at));
      at += 8;
      length -= 8;
      sparseData += stream.substr(at, length);
    } else {
      EXPECT_EQ(h.id, FileBackup::kWin32StreamData);
    }
    r.length = length;
    records.push_back(r);
    EXPECT_LE(r.offset + length, size);
    EXPECT_LE(at + length, stream.size());
    if (r.offset + length > size || at + length > stream.size()) break;
    file.replace(r.offset, length, stream, at, length);
    at += length;
  }
  return file;
}

// --- debugfs views ---

std::map<std::string, std::string> Stat(const std::string& image, const std::string& name) {
  const std::string out = Debugfs(image, "stat " + name + "\n", false);
  std::map<std::string, std::string> fields;
  std::istringstream in(out);
  std::string word;
  std::string previous;
  while (in >> word) {
    if (!previous.empty() && previous.back() == ':') fields[previous] = word;
    previous = word;
  }
  const std::size_t dev = out.find("Device major/minor number: ");
  if (dev != std::string::npos) fields["device"] = out.substr(dev + 27, 5);
  return fields;
}

unsigned int TypeCode(const std::string& type) {
  static const std::map<std::string, unsigned int> codes = {{"regular", 0},  {"character", 1}, {"block", 2},
                                                             {"FIFO", 3},     {"socket", 4},    {"symlink", 5},
                                                             {"directory", 128}};
  const auto it = codes.find(type);
  return it == codes.end() ? 999 : it->second;
}

// The names "ea_list" shows, with the value lengths it prints.
std::map<std::string, unsigned long long> EaList(const std::string& image, const std::string& name,
                                                 std::string* text = nullptr) {
  const std::string out = Debugfs(image, "ea_list " + name + "\n", false);
  if (text != nullptr) *text = out;
  std::map<std::string, unsigned long long> names;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t open = line.find(" (");
    const std::size_t close = line.find(')', open == std::string::npos ? 0 : open);
    if (line.rfind("  ", 0) != 0 || open == std::string::npos || close == std::string::npos) continue;
    names[line.substr(2, open - 2)] = std::stoull(line.substr(open + 2, close - open - 2));
  }
  return names;
}

Bytes EaGet(const std::string& image, const std::string& file, const std::string& name, const std::string& scratch) {
  std::remove(scratch.c_str());
  Debugfs(image, "ea_get -f " + scratch + " " + file + " " + name + "\n", false);
  return Slurp(scratch);
}

Bytes Dump(const std::string& image, const std::string& file, const std::string& scratch) {
  std::remove(scratch.c_str());
  Debugfs(image, "dump " + file + " " + scratch + "\n", false);
  return Slurp(scratch);
}

std::vector<unsigned long long> Blocks(const std::string& image, const std::string& file) {
  std::istringstream in(Debugfs(image, "blocks " + file + "\n", false));
  std::vector<unsigned long long> out;
  // The echoed command comes first.
  for (std::string word; in >> word;)
    if (std::isdigit(static_cast<unsigned char>(word[0]))) out.push_back(std::stoull(word));
  return out;
}

// The written data blocks of a file, logical to physical, from the map
// "stat" prints: "(0):306, (DIND):575, (1-3):307-309" or "(0[u]):1168"
// (uninitialised: reads as zeros, so left out, as are map blocks).
std::map<unsigned long long, unsigned long long> DataMap(const std::string& image, const std::string& file) {
  const std::string out = Debugfs(image, "stat " + file + "\n", false);
  std::map<unsigned long long, unsigned long long> map;
  std::size_t at = out.find("EXTENTS:\n");
  if (at == std::string::npos) at = out.find("BLOCKS:\n");
  if (at == std::string::npos) return map;
  std::istringstream in(out.substr(out.find('\n', at) + 1));
  std::string line;
  std::getline(in, line);
  std::istringstream tokens(line);
  for (std::string token; std::getline(tokens, token, ',');) {
    const std::size_t open = token.find('(');
    const std::size_t close = token.find("):");
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string logical = token.substr(open + 1, close - open - 1);
    const std::string physical = token.substr(close + 2);
    if (logical.empty() || !std::isdigit(static_cast<unsigned char>(logical[0]))) continue;
    if (logical.find("[u]") != std::string::npos) continue;
    const std::size_t dash = logical.find('-');
    const unsigned long long first = std::stoull(logical);
    const unsigned long long last = dash == std::string::npos ? first : std::stoull(logical.substr(dash + 1));
    const unsigned long long p = std::stoull(physical);
    for (unsigned long long l = first; l <= last; ++l) map[l] = p + (l - first);
  }
  return map;
}

// Byte offset of an inode in the image ("imap").
unsigned long long InodeOffset(const std::string& image, const std::string& file, unsigned int blockSize) {
  const std::string out = Debugfs(image, "imap " + file + "\n", false);
  const std::size_t at = out.find("located at block ");
  const std::size_t comma = out.find(", offset ", at);
  if (at == std::string::npos || comma == std::string::npos) return 0;
  return std::stoull(out.substr(at + 17, comma - at - 17)) * blockSize + std::stoull(out.substr(comma + 9), nullptr, 16);
}

// --- the volumes ---

struct Variant {
  const char* name;
  const char* mkfs;
  unsigned int blockSize;
  bool bigInodes;  // 256-byte inodes with an in-inode attribute area
};
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }
const Variant kVariants[] = {
    {"ext4", "mkfs.ext4 -O ^metadata_csum -b 4096 -I 256", 4096, true},
    {"ext2", "mkfs.ext2 -I 128 -b 1024", 1024, false},
};

constexpr long long kBefore1970 = -315619200;  // 1960-01-01
constexpr long long kAfter2038 = 4102444800;   // 2100-01-01
constexpr unsigned int kMib = 1048576;

class ExtfsBackup : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    ASSERT_EQ(MissingTools(), "");
    const Variant& v = GetParam();
    m_image = m_dir.Join("v.img");
    ASSERT_EQ(MakeVolume(m_image, 12, v.mkfs), "");
    const unsigned int b = v.blockSize;
    Spill(m_dir.Join("small"), "hello world");
    Spill(m_dir.Join("ten"), Random(10000, 1));
    Spill(m_dir.Join("mid"), Random(600 * 1024 + 123, 2));
    Spill(m_dir.Join("meg"), Random(kMib, 3));
    Spill(m_dir.Join("big"), Random(600, 4));
    Spill(m_dir.Join("acl"), XattrAcl());
    const std::string n = std::to_string(kMib / b - 1);
    std::string script =
        "write " + m_dir.Join("small") + " f\n"
        "ea_set f user.x 1\n"
        "ea_set -f /dev/null f user.empty\n"
        "ea_set f trusted.t tval\n"
        "ea_set f security.selinux sec\n"
        "ea_set -f " + m_dir.Join("big") + " f user.big\n"
        "ea_set -f " + m_dir.Join("acl") + " f system.posix_acl_access\n"
        "sif f uid 1000\nsif f gid 2000\nsif f mode 0100640\n"
        "sif f mtime @" + std::to_string(kBefore1970) + "\n"
        "sif f crtime @" + std::to_string(kAfter2038) + "\n"
        "mkdir d\n"
        "ea_set -f " + m_dir.Join("acl") + " d system.posix_acl_default\n"
        "write " + m_dir.Join("ten") + " ten\n"
        "write " + m_dir.Join("mid") + " mid\n"
        "write " + m_dir.Join("meg") + " both\n"
        "punch both 1 " + std::to_string(kMib / b - 2) + "\n"
        "write " + m_dir.Join("meg") + " head\n"
        "punch head 1 " + n + "\n"
        "write /dev/null empty\n"
        "mknod cdev c 4 1\nmknod bdev b 8 3\nmknod fifo p\n"
        "symlink ln a/b\n"
        "symlink longln " + std::string(100, 'x') + "\n";
    script += "write /dev/null fa\nsif fa size 16384\nfallocate fa 0 3\n";
    if (v.bigInodes) script += "sif ten mtime @" + std::to_string(kAfter2038) + "\n";
    Debugfs(m_image, script);
    ASSERT_EQ(Fsck(m_image), "");
    m_mount = std::make_unique<Mount>(m_image);
  }

  // Kinds 6 and 8 against "stat".
  void CheckPosix(const std::vector<StreamChunk>& chunks, const std::string& name) {
    SCOPED_TRACE(name);
    const std::map<std::string, std::string> st = Stat(m_image, name);
    const StreamChunk* posix = Chunk(chunks, 6);
    ASSERT_NE(posix, nullptr);
    const Bytes& p = posix->bytes;
    ASSERT_GE(p.size(), 20u);
    EXPECT_EQ(Common::LoadLE32(U(p)), p.size());
    const unsigned int type = Common::LoadLE32(U(p, 4));
    EXPECT_EQ(type, TypeCode(st.at("Type:")));
    EXPECT_EQ(Common::LoadLE32(U(p, 8)), std::stoul(st.at("User:")));
    EXPECT_EQ(Common::LoadLE32(U(p, 12)), std::stoul(st.at("Group:")));
    EXPECT_EQ(Common::LoadLE32(U(p, 16)), std::stoul(st.at("Mode:"), nullptr, 8));
    if (type == 1 || type == 2) {
      ASSERT_EQ(p.size(), 28u);
      const std::string dev = st.at("device");  // "04:01"
      EXPECT_EQ(Common::LoadLE32(U(p, 20)), std::stoul(dev.substr(0, 2)));
      EXPECT_EQ(Common::LoadLE32(U(p, 24)), std::stoul(dev.substr(3, 2)));
    } else if (type != 5) {
      EXPECT_EQ(p.size(), 20u);
    }
    const StreamChunk* flags = Chunk(chunks, 8);
    ASSERT_NE(flags, nullptr);
    ASSERT_EQ(flags->bytes.size(), 4u);
    EXPECT_EQ(Common::LoadLE32(U(flags->bytes)), std::stoul(st.at("Flags:"), nullptr, 16));
  }

  // Kind 2 against "dump", and its records against the block map "stat"
  // prints, each of whose data blocks "blocks" lists too.
  void CheckData(const std::vector<StreamChunk>& chunks, const std::string& name,
                 std::vector<StreamRecord>& records) {
    SCOPED_TRACE(name);
    const unsigned long long b = GetParam().blockSize;
    const Bytes expected = Dump(m_image, name, m_dir.Join("out"));
    const StreamChunk* data = Chunk(chunks, 2);
    ASSERT_NE(data, nullptr);
    Bytes sparse;
    EXPECT_EQ(Rebuild(data->bytes, expected.size(), records, sparse), expected);

    const std::map<unsigned long long, unsigned long long> map = DataMap(m_image, name);
    const std::vector<unsigned long long> listed = Blocks(m_image, name);
    for (const auto& [logical, physical] : map)
      EXPECT_NE(std::find(listed.begin(), listed.end(), physical), listed.end()) << logical;
    const unsigned long long n = (expected.size() + b - 1) / b;
    std::vector<StreamRecord> runs;
    for (const auto& [logical, physical] : map) {
      if (logical >= n) continue;
      if (!runs.empty() && runs.back().offset + runs.back().length == logical * b) {
        runs.back().length += b;
      } else {
        runs.push_back({FileBackup::kWin32StreamSparseBlock, logical * b, b});
      }
    }
    for (StreamRecord& r : runs) r.length = std::min<unsigned long long>(r.offset + r.length, expected.size()) - r.offset;
    if (runs.size() == 1 && runs[0].offset == 0 && runs[0].length == expected.size()) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].id, FileBackup::kWin32StreamData);
      return;
    }
    const bool closing = runs.empty() || runs.back().offset + runs.back().length < expected.size();
    if (closing) runs.push_back({FileBackup::kWin32StreamSparseBlock, expected.size(), 0});
    ASSERT_EQ(records.size(), runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(records[i].id, FileBackup::kWin32StreamSparseBlock) << i;
      EXPECT_EQ(records[i].offset, runs[i].offset) << i;
      EXPECT_EQ(records[i].length, runs[i].length) << i;
    }
    // The sparse data are the mapped blocks' own bytes.
    Bytes mapped;
    for (const auto& [logical, physical] : map) {
      if (logical >= n) continue;
      const std::vector<unsigned char> bytes = Testing::ReadFile(m_image, physical * b, b);
      mapped.append(reinterpret_cast<const char*>(bytes.data()), std::min<unsigned long long>(b, expected.size() - logical * b));
    }
    EXPECT_EQ(sparse, mapped);
  }

  Testing::TempDir m_dir;
  std::string m_image;
  std::unique_ptr<Mount> m_mount;
};

TEST_P(ExtfsBackup, KindsComeInOrderForEveryKindOfEntry) {
  const struct {
    const char* name;
    const char* kinds;
  } rows[] = {
      {"f", "16725 8"}, {"d", "167 58"},     {"ten", "1625 8"}, {"empty", "1658"}, {"cdev", "1658"},
      {"bdev", "1658"}, {"fifo", "1658"},    {"ln", "1658"},    {"longln", "1658"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<StreamChunk> chunks = BackUp(**m_mount, row.name);
    std::string want = row.kinds;
    want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
    EXPECT_EQ(Kinds(chunks), want);
    CheckPosix(chunks, row.name);
    const StreamChunk* attributes = Chunk(chunks, 1);
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes->bytes, std::string(row.name) == "d" ? Bytes("\x10\0\0\0", 4) : Bytes(4, '\0'));
  }
  // No data asked for: no kind 2.
  EXPECT_EQ(Kinds(BackUp(**m_mount, "ten", extfs::kBackupNoData)), "1658");
}

TEST_P(ExtfsBackup, DevicesAndLinksGiveTheirRecords) {
  const Bytes cdev = Chunk(BackUp(**m_mount, "cdev"), 6)->bytes;
  EXPECT_EQ(Common::LoadLE32(U(cdev, 20)), 4u);
  EXPECT_EQ(Common::LoadLE32(U(cdev, 24)), 1u);
  const Bytes ln = Chunk(BackUp(**m_mount, "ln"), 6)->bytes;
  ASSERT_EQ(ln.size(), 30u);
  EXPECT_EQ(Common::LoadLE32(U(ln)), 30u);
  EXPECT_EQ(Common::LoadLE32(U(ln, 4)), 5u);
  EXPECT_EQ(Common::LoadLE16(U(ln, 20)), 3u);
  EXPECT_EQ(Common::LoadLE16(U(ln, 22)), 'a');
  EXPECT_EQ(Common::LoadLE16(U(ln, 24)), '/');
  EXPECT_EQ(Common::LoadLE16(U(ln, 26)), 'b');
  EXPECT_EQ(Common::LoadLE16(U(ln, 28)), 0u);
  const Bytes longln = Chunk(BackUp(**m_mount, "longln"), 6)->bytes;
  ASSERT_EQ(longln.size(), 24u + 200u);
  EXPECT_EQ(Common::LoadLE16(U(longln, 20)), 100u);
  EXPECT_EQ(Common::LoadLE16(U(longln, 22 + 2 * 99)), 'x');
}

TEST_P(ExtfsBackup, AttributesMatchDebugfs) {
  for (const char* name : {"f", "d"}) {
    SCOPED_TRACE(name);
    const std::vector<StreamChunk> chunks = BackUp(**m_mount, name);
    const StreamChunk* records = Chunk(chunks, 7);
    ASSERT_NE(records, nullptr);
    std::map<std::string, Bytes> got;
    for (const auto& [n, v] : Xattrs(records->bytes)) EXPECT_TRUE(got.emplace(n, v).second) << n;
    std::string text;
    const std::map<std::string, unsigned long long> listed = EaList(m_image, name, &text);
    ASSERT_EQ(got.size(), listed.size()) << text;
    for (const auto& [n, length] : listed) {
      SCOPED_TRACE(n);
      ASSERT_EQ(got.count(n), 1u);
      if (n.rfind("system.posix_acl_", 0) == 0) {
        // Stored in the on-disk form, backed up in the xattr form.
        EXPECT_EQ(length, DiskAcl().size());
        EXPECT_NE(text.find(n + " (28) = 01 00 00 00 01 00 06 00 02 00 06 00 e8 03"), std::string::npos) << text;
        EXPECT_EQ(got[n], XattrAcl());
      } else {
        EXPECT_EQ(got[n].size(), length);
        EXPECT_EQ(got[n], EaGet(m_image, name, n, m_dir.Join("val")));
      }
    }
  }
  const std::vector<StreamChunk> f = BackUp(**m_mount, "f");
  std::map<std::string, Bytes> got;
  for (const auto& [n, v] : Xattrs(Chunk(f, 7)->bytes)) got[n] = v;
  EXPECT_EQ(got.at("user.empty"), "");
  EXPECT_EQ(got.at("user.x"), "1");
  EXPECT_EQ(got.at("trusted.t"), "tval");
  EXPECT_EQ(got.at("security.selinux"), "sec");
  EXPECT_EQ(got.at("user.big"), Random(600, 4));
  // The big value went to the attribute block.
  EXPECT_NE(Stat(m_image, "f").at("ACL:"), "0");
}

TEST_P(ExtfsBackup, DataMatchesDebugfs) {
  const unsigned long long b = GetParam().blockSize;
  {
    std::vector<StreamRecord> records;
    const std::vector<StreamChunk> chunks = BackUp(**m_mount, "ten");
    CheckData(chunks, "ten", records);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, FileBackup::kWin32StreamData);
    EXPECT_EQ(Chunk(chunks, 2)->bytes.size(), 20u + 10000u);
    EXPECT_EQ(Chunk(chunks, 2)->blocks, 1u);
  }
  {
    // Without holes, in pieces of at most 256 KiB.
    std::vector<StreamRecord> records;
    const std::vector<StreamChunk> chunks = BackUp(**m_mount, "mid");
    CheckData(chunks, "mid", records);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Chunk(chunks, 2)->blocks, 3u);
  }
  {
    // First and last block kept: two sparse blocks and no closing record.
    std::vector<StreamRecord> records;
    CheckData(BackUp(**m_mount, "both"), "both", records);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, FileBackup::kWin32StreamSparseBlock);
    EXPECT_EQ(records[0].offset, 0u);
    EXPECT_EQ(records[0].length, b);
    EXPECT_EQ(records[1].offset, kMib - b);
    EXPECT_EQ(records[1].length, b);
  }
  {
    // Only the first block kept: a closing record at the size.
    std::vector<StreamRecord> records;
    CheckData(BackUp(**m_mount, "head"), "head", records);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].offset, 0u);
    EXPECT_EQ(records[0].length, b);
    EXPECT_EQ(records[1].id, FileBackup::kWin32StreamSparseBlock);
    EXPECT_EQ(records[1].offset, kMib);
    EXPECT_EQ(records[1].length, 0u);
  }
  {
    // Preallocated and never written: ext4's uninitialised extents read as
    // zeros and back up as a hole; ext2 maps zeroed blocks.
    std::vector<StreamRecord> records;
    CheckData(BackUp(**m_mount, "fa"), "fa", records);
    EXPECT_FALSE(Blocks(m_image, "fa").empty());
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().offset, 16384u);
    if (GetParam().bigInodes) {
      EXPECT_EQ(records.size(), 1u);
    }
  }
}

TEST_P(ExtfsBackup, TimesBeyondTheOldRangeComeThrough) {
  const Bytes f = Chunk(BackUp(**m_mount, "f"), 5)->bytes;
  ASSERT_EQ(f.size(), 16u);
  EXPECT_EQ(static_cast<long long>(Common::LoadLE64(U(f))), kBefore1970 * 1000);
  EXPECT_EQ(static_cast<long long>(Common::LoadLE64(U(f, 8))), GetParam().bigInodes ? kAfter2038 * 1000 : 0);
  if (GetParam().bigInodes) {
    const Bytes ten = Chunk(BackUp(**m_mount, "ten"), 5)->bytes;
    EXPECT_EQ(static_cast<long long>(Common::LoadLE64(U(ten))), kAfter2038 * 1000);
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, ExtfsBackup, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& param) { return std::string(param.param.name); });

// --- damage ---

// Where one attribute entry lies in the image.
struct Located {
  unsigned long long entry = 0;      // image offset of the entry
  unsigned long long valueBase = 0;  // image offset its value offset counts from
  unsigned long long value = 0;      // image offset of the value
};

// Walks the entries of an area in the image for `index` and `name`.
bool FindEntry(const std::string& image, unsigned long long first, unsigned long long end,
               unsigned long long valueBase, unsigned int index, const std::string& name, Located& found) {
  const std::vector<unsigned char> area = Testing::ReadFile(image, first, end - first);
  for (std::size_t at = 0; at + 16 <= area.size() && Common::LoadLE32(&area[at]) != 0;) {
    const unsigned int nameLength = area[at];
    if (area[at + 1] == index && at + 16 + nameLength <= area.size() &&
        std::string(reinterpret_cast<const char*>(&area[at + 16]), nameLength) == name) {
      found.entry = first + at;
      found.valueBase = valueBase;
      found.value = valueBase + Common::LoadLE16(&area[at + 2]);
      return true;
    }
    at += (16 + nameLength + 3) & ~3u;
  }
  return false;
}

class ExtfsBackupDamage : public ::testing::Test {
 protected:
  static constexpr unsigned int kBlock = 4096;
  void SetUp() override {
    ASSERT_EQ(MissingTools(), "");
    m_image = m_dir.Join("v.img");
    ASSERT_EQ(MakeVolume(m_image, 8, "mkfs.ext4 -O ^metadata_csum -b 4096 -I 256"), "");
    Spill(m_dir.Join("big"), Random(600, 5));
    Spill(m_dir.Join("acl"), XattrAcl());
    Debugfs(m_image, "write /dev/null inl\nea_set inl user.x 1\nea_set -f /dev/null inl user.empty\n"
                     "write /dev/null blk\nea_set -f " + m_dir.Join("big") + " blk user.big\n"
                     "write /dev/null acl\nea_set -f " + m_dir.Join("acl") + " acl system.posix_acl_access\n");
    ASSERT_EQ(Fsck(m_image), "");
  }
  // The in-inode area of a file: [first, end), values counting from first.
  Located InInode(const std::string& file, unsigned int index, const std::string& name) {
    const unsigned long long inode = InodeOffset(m_image, file, kBlock);
    const std::vector<unsigned char> extra = Testing::ReadFile(m_image, inode + 128, 2);
    const unsigned long long area = inode + 128 + Common::LoadLE16(extra.data());
    Located found;
    EXPECT_TRUE(FindEntry(m_image, area + 4, inode + 256, area + 4, index, name, found)) << file << " " << name;
    return found;
  }
  unsigned long long AttributeBlock(const std::string& file) {
    return std::stoull(Stat(m_image, file).at("ACL:")) * kBlock;
  }
  Located InBlock(const std::string& file, unsigned int index, const std::string& name) {
    const unsigned long long block = AttributeBlock(file);
    Located found;
    EXPECT_TRUE(FindEntry(m_image, block + 32, block + kBlock, block, index, name, found)) << file << " " << name;
    return found;
  }
  unsigned int BackUpCode(const std::string& file) {
    Mount mount(m_image);
    return BackUpError(*mount, file);
  }

  Testing::TempDir m_dir;
  std::string m_image;
};

std::vector<unsigned char> Le(unsigned long long v, unsigned int width) {
  std::vector<unsigned char> b(width);
  Common::StoreLE(b.data(), width, v);
  return b;
}

TEST_F(ExtfsBackupDamage, EachDamageIsCorrupted) {
  ASSERT_EQ(BackUpCode("inl"), 0u);
  ASSERT_EQ(BackUpCode("blk"), 0u);
  ASSERT_EQ(BackUpCode("acl"), 0u);
  const unsigned long long block = AttributeBlock("blk");
  const Located big = InBlock("blk", 1, "big");
  const Located x = InInode("inl", 1, "x");
  const Located acl = InInode("acl", 2, "");
  const unsigned char mixed[] = {2, 0, 6, 0, 0xE8, 3, 0, 0, 8, 0, 6, 0, 0xD0, 7, 0, 0, 1, 0, 6, 0, 0x20, 0, 4, 0};
  const struct {
    const char* what;
    const char* file;
    unsigned long long at;
    std::vector<unsigned char> bytes;
  } rows[] = {
      {"block header with a bad magic", "blk", block, Le(0xEA020001, 4)},
      {"block header with reference count 0", "blk", block + 4, Le(0, 4)},
      {"block header with blocks count 2", "blk", block + 8, Le(2, 4)},
      {"entry crossing its area", "inl", x.entry, Le(200, 1)},
      {"value past the area", "blk", big.entry + 8, Le(kBlock, 4)},
      {"value offset inside its entry", "inl", x.entry + 2, Le(4, 2)},
      {"ACL of 6 bytes", "acl", acl.entry + 8, Le(6, 4)},
      {"ACL of version 2 on disk", "acl", acl.value, Le(2, 4)},
      {"ACL with an unknown tag", "acl", acl.value + 4, Le(0x40, 2)},
      {"ACL whose entries fit no usual order", "acl", acl.value + 4, std::vector<unsigned char>(mixed, mixed + 24)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_NE(row.at, 0u);
    const std::vector<unsigned char> before = Testing::ReadFile(m_image, row.at, row.bytes.size());
    Testing::WriteFile(m_image, row.at, row.bytes);
    EXPECT_EQ(BackUpCode(row.file), kCorrupted);
    Testing::WriteFile(m_image, row.at, before);
    ASSERT_EQ(BackUpCode(row.file), 0u);
  }
}

// The ACL's damage names the inode and is placed in the value: at its start
// for a length or version that is wrong, at the entry for a bad tag.
TEST_F(ExtfsBackupDamage, AclDamageIsPlacedInItsValue) {
  const Located acl = InInode("acl", 2, "");
  ASSERT_NE(acl.entry, 0u);
  const unsigned int inode = InodeOf(m_image, "/acl");
  const struct {
    const char* what;
    unsigned long long at;
    std::vector<unsigned char> bytes;
    const char* text;
    unsigned long long offset;
  } rows[] = {
      {"ACL of 6 bytes", acl.entry + 8, Le(6, 4), "ACL: 2 bytes of entries", acl.value},
      {"ACL of version 2 on disk", acl.value, Le(2, 4), "ACL: no version header", acl.value},
      {"ACL with an unknown tag", acl.value + 4, Le(0x40, 2), "ACL: entry tag 0x40 at byte 4", acl.value + 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<unsigned char> before = Testing::ReadFile(m_image, row.at, row.bytes.size());
    Testing::WriteFile(m_image, row.at, row.bytes);
    Common::Error error;
    {
      Mount mount(m_image);
      try {
        BackUp(*mount, "acl");
      } catch (const Common::Error& e) {
        error = e;
      }
    }
    Testing::WriteFile(m_image, row.at, before);
    const std::string text = Common::WStringToUtf8(error.GetText());
    ASSERT_EQ(error.GetCode(), kCorrupted) << text;
    EXPECT_NE(text.find("inode " + std::to_string(inode) + ": " + row.text), std::string::npos) << text;
    EXPECT_EQ(error.GetNumber("offset"), row.offset) << text;
  }
}

TEST_F(ExtfsBackupDamage, EmptyValueAtOffsetZeroBacksUpEmpty) {
  const Located empty = InInode("inl", 1, "empty");
  ASSERT_NE(empty.entry, 0u);
  Testing::WriteFile(m_image, empty.entry + 2, Le(0, 2));
  EXPECT_EQ(Fsck(m_image), "");
  EXPECT_EQ(EaList(m_image, "inl").count("user.empty"), 1u);
  Mount mount(m_image);
  const std::vector<StreamChunk> chunks = BackUp(*mount, "inl");
  const StreamChunk* records = Chunk(chunks, 7);
  ASSERT_NE(records, nullptr);
  std::map<std::string, Bytes> got;
  for (const auto& [n, v] : Xattrs(records->bytes)) got[n] = v;
  ASSERT_EQ(got.count("user.empty"), 1u);
  EXPECT_EQ(got["user.empty"], "");
  EXPECT_EQ(got["user.x"], "1");
}

// --- the conversions on their own ---

TEST(ExtfsXattr, NamesByIndex) {
  const unsigned char x[] = {'x'};
  const struct {
    unsigned int index;
    const char* name;
  } rows[] = {{0, "user.x"},    {1, "user.x"},   {2, "system.posix_acl_access"}, {3, "system.posix_acl_default"},
              {4, "trusted.x"}, {5, "lustre.x"}, {6, "security.x"},              {7, "user.x"}, {200, "user.x"}};
  for (const auto& row : rows) EXPECT_EQ(extfs::ComposeXAttrName(row.index, x, 1), row.name) << row.index;
}

TEST(ExtfsXattr, AclConversion) {
  const Bytes disk = DiskAcl();
  unsigned char out[64];
  ASSERT_EQ(extfs::CalculateXAttrValueSize(2, U(disk), disk.size()), 44u);
  ASSERT_EQ(extfs::ConvertAclToXAttr(U(disk), disk.size(), out, sizeof out), 44u);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), 44), XattrAcl());
  // The version word alone.
  EXPECT_EQ(extfs::CalculateXAttrValueSize(3, U(disk), 4), 4u);
  EXPECT_EQ(extfs::ConvertAclToXAttr(U(disk), 4, out, sizeof out), 4u);
  // Plain values keep their size; one that does not fit its room fails.
  EXPECT_EQ(extfs::CalculateXAttrValueSize(1, U(disk), 6), 6u);
  EXPECT_EQ(extfs::WriteXAttrValue(1, U(disk), 6, out, 6), 6u);

  Bytes version2 = disk;
  version2[0] = 2;
  Bytes badTag = disk;
  badTag[4] = 0x03;
  const struct {
    const char* what;
    std::function<void()> call;
  } rows[] = {
      {"6 bytes", [&] { extfs::CalculateXAttrValueSize(2, U(disk), 6); }},
      {"3 bytes", [&] { extfs::CalculateXAttrValueSize(2, U(disk), 3); }},
      {"long entries off pattern", [&] { extfs::CalculateXAttrValueSize(2, U(disk), 4 + 16 + 4); }},
      {"version 2 on disk", [&] { extfs::ConvertAclToXAttr(U(version2), version2.size(), out, sizeof out); }},
      {"unknown tag", [&] { extfs::ConvertAclToXAttr(U(badTag), badTag.size(), out, sizeof out); }},
      {"long entry cut short", [&] { extfs::ConvertAclToXAttr(U(disk), 4 + 4 + 4, out, sizeof out); }},
      {"short entry cut short", [&] { extfs::ConvertAclToXAttr(U(disk), 6, out, sizeof out); }},
      {"no room", [&] { extfs::ConvertAclToXAttr(U(disk), disk.size(), out, 40); }},
      {"plain value without room", [&] { extfs::WriteXAttrValue(1, U(disk), 6, out, 5); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    try {
      row.call();
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), kCorrupted);
    }
  }
}

}  // namespace
}  // namespace ExtfsDriverTest
