// Backups of a volume the guest kernel filled from a tar: every entry
// streamed with its kinds in order, content against the guest's sha256sum
// and grub's reader, POSIX fields and times against tar's listing, the
// Finder information the kernel wrote into the catalog, extended
// attributes, hard links through their iNode files; then attributes added
// with the codec (a non-BMP name, an extents record without its fork).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <iomanip>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_backup.h"
#include "testing/guest_cache.h"
#include "testing/guest_vm.h"
#include "testing/per_file_stream_records.h"
#include "testing/per_file_stream_standins.h"
#include "tests/file/filesys/hfsplus/hfsplus_backup_drain.h"
#include "tests/file/filesys/hfsplus/hfsplus_mounted_volume.h"

namespace hfsplus_backup_guest_test {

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
  std::string Chunk(int kind) const {
    for (const auto& c : chunks)
      if (c.kind == kind) return c.bytes;
    return std::string();
  }
};

Stream BackUp(HFSPlusDriver& d, std::uint32_t id, unsigned int flags) {
  HFSPlusBackupObjectFactory factory(&d);
  std::unique_ptr<FileSystemDriver::BackupObject> object(factory.Create(id, flags));
  Testing::RecordingChunkWriter writer;
  Drain(*object, writer);
  return {writer.chunks, writer.pieces};
}

HostString W(const std::string& ascii) { return HostString(ascii.begin(), ascii.end()); }

HFSPlusString AsGiven(const std::string& name) {
  return HFSPlusString(HostString(name.begin(), name.end()), HFSPlusString::Form::kAsGiven);
}

// The id of a path below the root, found name by name.
std::uint32_t IdOfPath(HFSPlusDriver& d, const std::string& path) {
  std::uint32_t id = 2;
  std::istringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty() || part == ".") continue;
    id = Common::LoadBE32(d.Catalog().FindByName(Name(part), id) + 8);
  }
  return id;
}

const std::string kFinderInfo = "ABCDEFGH" + std::string(24, 'f');
const std::string kLongTarget = [] {
  std::string t;
  while (t.size() < 2000) t += "far/away/";
  t.resize(2000);
  return t;
}();

// A grown xorriso volume the guest filled from tree.tar (kept beside it
// with the tar); the guest's .guest-run adds two fragmented files, a socket,
// attributes and the Finder information, and leaves its sha256sum of every
// file in "sums". Made once per build directory.
std::string BackupVolume() {
  return Testing::GuestMadeImage("hfsplus-backup-1", "backup", [&](const std::string& image, const std::string& ready) {
    const std::string dir = std::filesystem::path(image).parent_path().string();
    Testing::TempDir work;
    const std::string src = work.Join("src");
    EXPECT_EQ(Testing::RunShell("mkdir -p " + Quote(src) + " && echo base > " + Quote(src) + "/base"), 0);
    const std::string made = MakeGrown(work, MakeIso(work, src), false, "g.img");
    const std::string tree = work.Join("tree");
    std::filesystem::create_directories(tree + "/sub/deeper");
    Testing::CompileGuestHelper(work.Path(), Testing::kGuestSetXattrSource, tree + "/xattr");
    Testing::CompileGuestHelper(work.Path(), Testing::kGuestSocketSource, tree + "/sock");
    const std::string script =
        "set -e; cd " + Quote(tree) +
        " && : > empty && head -c 100 /dev/urandom > small && head -c 9000 /dev/urandom > mid"
        " && head -c 3000000 /dev/urandom > big && seq 1 5000 > sub/deeper/lines && ln mid sub/two"
        " && ln mid three && ln -s mid sym && ln -s " + Quote(kLongTarget) + " longsym"
        " && mkfifo fifo && mknod cdev c 1 3 && mknod bdev b 7 0 && chmod 0640 small && chmod 0700 sub"
        " && printf '%s\\n' 'for i in $(seq 1 12); do head -c 5000 /dev/urandom >> fragA; sync; "
        "head -c 5000 /dev/urandom >> fragB; sync; done' './sock socket' './xattr mid user.color red'"
        " './xattr small user.note hello' './xattr small osx.com.apple.FinderInfo " + kFinderInfo + "'"
        " 'rm xattr sock' 'find . -type f ! -name sums -exec sha256sum {} + > sums' > .guest-run"
        " && tar -cf ../tree.tar . && cp ../tree.tar " + Quote(dir + "/tree.tar");
    EXPECT_EQ(Testing::RunShell(script), 0) << script;
    Testing::FillAndKeep("hfsplus", made, work.Join("tree.tar"), image, ready);
  });
}

struct TarEntry {
  char type = '-';
  unsigned int mode = 0;
  unsigned int owner = 0, group = 0;
  unsigned int major = 0, minor = 0;
  long long mtime = 0;
  std::string path;
  std::string target;
};

unsigned int PermissionsOf(const std::string& p) {
  unsigned int mode = 0;
  for (int i = 0; i < 9; ++i)
    if (p[1 + i] != '-') mode |= 1u << (8 - i);
  return mode;
}

// tar's own listing of the tree: type, permissions, owner, group, device
// numbers, modification time (UTC) and link target.
std::map<std::string, TarEntry> TarListing(const std::string& tar) {
  const std::string out = Testing::Capture("TZ=UTC tar -tv --numeric-owner --full-time -f " + Quote(tar));
  std::map<std::string, TarEntry> entries;
  std::istringstream lines(out);
  std::string line;
  const std::regex re(R"(^(\S{10}) (\d+)/(\d+)\s+(\d+(?:,\s*\d+)?) (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (.*)$)");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, re)) continue;
    TarEntry e;
    e.type = m[1].str()[0];
    e.mode = PermissionsOf(m[1].str());
    e.owner = static_cast<unsigned int>(std::stoul(m[2].str()));
    e.group = static_cast<unsigned int>(std::stoul(m[3].str()));
    const std::string size = m[4].str();
    if (const auto comma = size.find(','); comma != std::string::npos) {
      e.major = static_cast<unsigned int>(std::stoul(size.substr(0, comma)));
      e.minor = static_cast<unsigned int>(std::stoul(size.substr(comma + 1)));
    }
    std::tm tm{};
    std::istringstream(m[5].str()) >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    e.mtime = static_cast<long long>(timegm(&tm));
    std::string name = m[6].str();
    if (const auto arrow = name.find(" -> "); arrow != std::string::npos) {
      e.target = name.substr(arrow + 4);
      name = name.substr(0, arrow);
    }
    if (const auto link = name.find(" link to "); link != std::string::npos) {
      e.type = 'h';
      e.target = name.substr(link + 9);
      if (e.target.rfind("./", 0) == 0) e.target = e.target.substr(2);
      name = name.substr(0, link);
    }
    if (name.rfind("./", 0) == 0) name = name.substr(2);
    if (name.empty() || name == ".") continue;
    if (!name.empty() && name.back() == '/') name.pop_back();
    e.path = name;
    entries[name] = e;
  }
  return entries;
}

unsigned int CodeOfTarType(char type) {
  switch (type) {
    case 'd': return 128;
    case 'c': return 1;
    case 'b': return 2;
    case 'p': return 3;
    case 'l': return 5;
    default: return 0;
  }
}

std::string Cat(const std::string& image, const std::string& path) {
  return Testing::Capture("grub-fstest " + Quote(image) + " cat " + Quote("/" + path) + " 2>/dev/null");
}

std::string Sha256Of(const std::string& bytes, const Testing::TempDir& dir) {
  const std::string f = dir.Join("sum.bin");
  std::ofstream(f, std::ios::binary) << bytes;
  return Testing::Capture("sha256sum " + Quote(f)).substr(0, 64);
}

TEST(HfsEngineBackupGuest, EveryEntryOfTheKernelsVolumeIsBackedUp) {
  const std::string image = BackupVolume();
  const std::string dir = std::filesystem::path(image).parent_path().string();
  const std::map<std::string, TarEntry> tar = TarListing(dir + "/tree.tar");
  ASSERT_GT(tar.size(), 12u);
  const std::string before = Sha256(image);
  Testing::TempDir work;
  Mounted m(image);
  ASSERT_NE(m.driver, nullptr);
  HFSPlusDriver& d = *m.driver;

  // The guest's sums, read through the driver's own backup.
  std::map<std::string, std::string> sums;
  {
    std::istringstream lines(BackUp(d, IdOfPath(d, "sums"), 0).Chunk(4));
    std::string line;
    while (std::getline(lines, line))
      if (line.size() > 66) sums[line.substr(66 + (line.compare(66, 2, "./") == 0 ? 2 : 0))] = line.substr(0, 64);
  }
  ASSERT_GT(sums.size(), 6u);

  std::vector<std::string> paths;
  // The .guest-run and its helpers remove themselves.
  for (const auto& [path, entry] : tar)
    if (path != ".guest-run" && path != "xattr" && path != "sock") paths.push_back(path);
  for (const char* extra : {"fragA", "fragB", "socket", "sums"}) paths.emplace_back(extra);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::uint32_t id = IdOfPath(d, path);
    const Stream s = BackUp(d, id, 0);
    Testing::PosixRecord posix;
    ASSERT_TRUE(Testing::DecodePosix(s.Chunk(6), posix)) << s.Kinds();
    const bool regular = posix.type == 0;
    const bool hasData = regular && !s.Chunk(4).empty();
    EXPECT_EQ(s.Kinds(), hasData ? "14657" : "1657");
    EXPECT_EQ(Common::LoadLE32(Testing::Bytes(s.Chunk(1))), posix.type == 128 ? 0x10u : 0u);
    if (regular) {
      ASSERT_TRUE(sums.count(path) != 0 || path == "sums");
      if (path != "sums") {
        EXPECT_EQ(Sha256Of(s.Chunk(4), work), sums[path]);
      }
      // grub's reader does not follow hard links.
      if (!CatalogFile::IsHardlink(d.Catalog().FindByFileID(id))) {
        EXPECT_TRUE(s.Chunk(4) == Cat(image, path)) << "grub-fstest (package grub-common)";
      }
      for (const auto& list : s.pieces)
        for (std::uint64_t piece : list) EXPECT_LE(piece, 65536u);
    }
    if (path == "fragA" || path == "fragB") {
      // Interleaved appends: the fork is in several runs.
      EXPECT_NE(Common::LoadBE32(d.Catalog().FindByFileID(id) + 88 + 16 + 12), 0u) << "a second extent";
    }
    if (path == "socket") {
      EXPECT_EQ(posix.type, 4u);
    }
    if (const auto t = tar.find(path); t != tar.end()) {
      const TarEntry& e = t->second;
      const TarEntry& origin = e.type == 'h' ? tar.at(e.target) : e;
      EXPECT_EQ(posix.type, CodeOfTarType(origin.type));
      EXPECT_EQ(posix.mode & 0777u, origin.mode);
      EXPECT_EQ(posix.owner, origin.owner);
      EXPECT_EQ(posix.group, origin.group);
      if (origin.type == 'c' || origin.type == 'b') {
        EXPECT_EQ(posix.length, 28u);
        EXPECT_EQ(posix.major, origin.major);
        EXPECT_EQ(posix.minor, origin.minor);
      }
      if (origin.type == 'l') {
        EXPECT_EQ(posix.target, std::u16string(origin.target.begin(), origin.target.end()));
      }
      long long modification = 0, creation = 0;
      ASSERT_TRUE(Testing::DecodeTimes(s.Chunk(5), modification, creation));
      // The .guest-run changes what it touches after the extraction.
      if (path != "small" && path != "mid" && path != "three" && path != "sub/two" && origin.type != 'd' &&
          origin.type != 'l') {
        EXPECT_EQ(modification / 1000, origin.mtime);
      }
      if (e.type == 'h') {
        // A hard link gives the stream of its iNode file.
        EXPECT_EQ(s.Chunk(4), BackUp(d, IdOfPath(d, e.target), 0).Chunk(4));
        EXPECT_EQ(s.Chunk(7), BackUp(d, IdOfPath(d, e.target), 0).Chunk(7));
      }
    }
    std::vector<Testing::NameValueRecord> records;
    ASSERT_TRUE(Testing::DecodeNameValues(s.Chunk(7), records));
    ASSERT_GE(records.size(), 1u);
    EXPECT_EQ(records[0].name, "com.apple.FinderInfo");
    EXPECT_EQ(records[0].valueLength, 32u);
    EXPECT_EQ(Common::LoadLE16(Testing::Bytes(s.Chunk(7))), 21u);
    std::map<std::string, std::string> attributes;
    for (std::size_t i = 1; i < records.size(); ++i) attributes[records[i].name] = records[i].value;
    if (path == "small") {
      EXPECT_EQ(records[0].value, kFinderInfo);  // file type ABCD, creator EFGH
      EXPECT_EQ(attributes["user.note"], "hello");
    }
    if (path == "mid" || path == "three" || path == "sub/two") {
      EXPECT_EQ(attributes["user.color"], "red");
    }
  }

  // Flag 4: no content anywhere, link targets still there.
  EXPECT_EQ(BackUp(d, IdOfPath(d, "big"), kBackupWithoutDataFork).Kinds(), "1657");
  Testing::PosixRecord link;
  ASSERT_TRUE(Testing::DecodePosix(BackUp(d, IdOfPath(d, "longsym"), kBackupWithoutDataFork).Chunk(6), link));
  EXPECT_EQ(link.target, std::u16string(kLongTarget.begin(), kLongTarget.end()));
  m.Release();
  EXPECT_EQ(Sha256(image), before) << "a backup writes nothing";
}

// On a writable copy: an inline attribute with a name beyond the BMP and
// an extents record without its fork; then the attribute
// sequence over lists made by the test.
TEST(HfsEngineBackupGuest, AttributesAddedWithTheCodec) {
  const std::string image = BackupVolume();
  Testing::TempDir work;
  const std::string copy = work.Join("copy.img");
  std::filesystem::copy_file(image, copy);
  {
    const auto size = std::filesystem::file_size(copy);
    auto bytes = Testing::ReadFile(copy, kVolumeHeaderOffset + 4, 4);
    Testing::WriteFile(copy, size - 1024 + 4, bytes);
  }
  Mounted m(copy);
  ASSERT_NE(m.driver, nullptr);
  HFSPlusDriver& d = *m.driver;
  ASSERT_FALSE(d.IsReadOnly());
  AttributesFile& a = *d.Attributes();
  const std::uint32_t id = IdOfPath(d, "big");
  // U+1F600 as a surrogate pair.
  HostString smile = W("user.");
  smile.push_back(0xD83D);
  smile.push_back(0xDE00);
  const std::string value = "grin";
  a.AddInlineAttributeDataForFileId(id, HFSPlusString(smile, HFSPlusString::Form::kAsGiven),
                                    Testing::Bytes(value), 4);
  const Stream s = BackUp(d, id, 0);
  std::vector<Testing::NameValueRecord> records;
  ASSERT_TRUE(Testing::DecodeNameValues(s.Chunk(7), records));
  std::map<std::string, Testing::NameValueRecord> byName;
  for (const auto& r : records) byName[r.name] = r;
  ASSERT_EQ(byName.count("user.\xF0\x9F\x98\x80"), 1u) << "4-byte UTF-8";
  EXPECT_EQ(byName["user.\xF0\x9F\x98\x80"].value, value);

  // A fork attribute whose fork record is not there is left out; the
  // attributes after it still come.
  std::vector<AttributeNameAndTypePair> list = {{kAttrForkData, W("user.gone")},
                                                {kAttrInlineData, smile}};
  HFSPlusBackupAttributesSequence sequence(id, list, &d, 0);
  Testing::RecordingChunkWriter writer;
  Drain(sequence, writer);
  ASSERT_EQ(writer.chunks.size(), 1u);
  ASSERT_TRUE(Testing::DecodeNameValues(writer.chunks[0].bytes, records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "user.\xF0\x9F\x98\x80");
  // An extents record (0x30) at the head of a name fails the node's backup.
  tHFSPlusExtentRecord extents{};
  a.AddAttributeDataOverflowExtentsForFileId(id, 4, AsGiven("user.orphan"), extents);
  EXPECT_EQ(CodeOf([&] { (void)BackUp(d, id, 0); }), File::kBackupError);
  list.push_back({0x30, W("user.orphan")});
  EXPECT_EQ(CodeOf([&] { HFSPlusBackupAttributesSequence(id, list, &d, 0); }), File::kBackupError);
  m.Release();
}

}  // namespace
