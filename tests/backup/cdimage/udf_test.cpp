// The UDF structures: the CRC and the tag check, the descriptors byte by
// byte, the sector plan of a directory, the session's end and its anchors,
// short writes; then whole sessions of a tree made by coreutils, read by
// udfinfo, listed and extracted by 7-Zip and walked by an outside tag
// checker, the second session over the first included.

#include "backup/cdimage/udf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "file/file_error.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/backup/cdimage/cd_test_util.h"
#include "tests/backup/cdimage/udf_session.h"

namespace udf_test {

using Common::LoadBE16;
using Common::LoadLE16;
using Common::LoadLE32;
using Common::LoadLE64;
using Common::StoreLE16;
using Testing::Quote;

using CdImageTest::Capture;
using CdImageTest::RecordingOut;
using CdImageTest::W;

std::uint16_t TagId(const unsigned char* d) { return LoadLE16(d); }
std::uint32_t TagLocation(const unsigned char* d) { return LoadLE32(d + 12); }
std::uint16_t CrcLength(const unsigned char* d) { return LoadLE16(d + 10); }

TEST(UdfTags, CrcChecksumAndTheCheckOfTagsReadFromOutside) {
  const char digits[] = "123456789";
  const auto* begin = reinterpret_cast<const unsigned char*>(digits);
  EXPECT_EQ(Udf::Crc16(begin, begin + 9), 0x31C3);
  EXPECT_EQ(Udf::Crc16(begin, begin), 0);
  std::vector<unsigned char> sum(300, 0);
  sum[0] = 200;
  sum[1] = 100;
  EXPECT_EQ(Udf::Sum<unsigned char>(sum.data(), sum.data() + sum.size()), 44);

  unsigned char good[Udf::kSectorSize];
  Udf::BuildAnchor(good, 700, 400);
  EXPECT_TRUE(Udf::VerifyTag(good, sizeof good));
  unsigned other = 0;
  for (int i = 0; i < 16; ++i) other += i == 4 ? 0 : good[i];
  EXPECT_EQ(good[4], other % 256);

  struct {
    const char* what;
    void (*spoil)(unsigned char*);
  } refused[] = {
      {"version 1", [](unsigned char* d) { StoreLE16(d + 2, 1); }},
      {"CRC length 2033", [](unsigned char* d) { StoreLE16(d + 10, 2033); }},
      {"checksum byte", [](unsigned char* d) { d[4] ^= 1; }},
      {"a byte inside the CRC range", [](unsigned char* d) { d[16 + 100] ^= 1; }},
  };
  for (const auto& c : refused) {
    unsigned char d[Udf::kSectorSize];
    std::memcpy(d, good, sizeof d);
    c.spoil(d);
    if (std::string(c.what) != "checksum byte") {
      // Keep the checksum right so that only the spoiled field is judged.
      d[4] = 0;
      d[4] = Udf::Sum<unsigned char>(d, d + 16);
    }
    EXPECT_FALSE(Udf::VerifyTag(d, sizeof d)) << c.what;
  }
  // Version 3 passes; a CRC range past the bytes at hand does not.
  unsigned char v3[Udf::kSectorSize];
  std::memcpy(v3, good, sizeof v3);
  StoreLE16(v3 + 2, 3);
  v3[4] = 0;
  v3[4] = Udf::Sum<unsigned char>(v3, v3 + 16);
  EXPECT_TRUE(Udf::VerifyTag(v3, sizeof v3));
  EXPECT_FALSE(Udf::VerifyTag(good, 16 + 495));
  EXPECT_FALSE(Udf::VerifyTag(good, 8));
}

TEST(UdfFields, TextStringsAreCutToTheirFieldAndCountTheirBytes) {
  unsigned char field[128];
  const Common::WString label(70, u'L');
  Udf::SetDString(field, 128, label);
  EXPECT_EQ(field[0], 16);
  EXPECT_EQ(field[127], 1 + 2 * 63);
  EXPECT_EQ(LoadBE16(field + 1 + 2 * 62), u'L');
  unsigned char small[32];
  Udf::SetDString(small, 32, label);
  EXPECT_EQ(small[31], 1 + 2 * 15);
  Udf::SetDString(small, 32, Common::WString());
  for (unsigned char b : small) EXPECT_EQ(b, 0);
  Udf::SetDString(field, 128, std::string("0123456789ABCDEF"));
  EXPECT_EQ(field[0], 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field + 1), 16), "0123456789ABCDEF");
  EXPECT_EQ(field[127], 17);
}

TEST(UdfDirectories, ThePlanAndTheIdentifierDescriptorsOfADirectory) {
  // A partition from sector 16, as older sessions had it.
  constexpr std::uint32_t kBase = 16;
  // An empty root: only the parent entry, pointing at its own File Entry.
  {
    CDImageBuilderISO builder(true);
    CDImageDir& root = *builder.root;
    EXPECT_EQ(root.AssignUdfSectors(100), 102u);
    EXPECT_EQ(root.udf_dir_size, 40u);
    RecordingOut out;
    root.WriteUdfDirectory(&out, kBase);
    ASSERT_EQ(out.Count(), 2u);
    const unsigned char* fid = out.Sector(1);
    EXPECT_EQ(TagId(fid), Udf::kFileIdentifierDescriptor);
    EXPECT_EQ(fid[18], 0x0A);
    EXPECT_EQ(fid[19], 0);
    EXPECT_EQ(LoadLE32(fid + 24), Udf::LogicalBlock(100, kBase));
    EXPECT_EQ(TagLocation(fid), Udf::LogicalBlock(101, kBase));
    EXPECT_EQ(LoadLE64(out.Sector(0) + 160), 0u);  // the root's unique id
    EXPECT_TRUE(Udf::VerifyTag(fid, 40));
  }
  EXPECT_EQ(Udf::FidLength(0), 40u);
  EXPECT_EQ(Udf::FidLength(1), 44u);
  EXPECT_EQ(Udf::FidLength(110), 260u);

  // 40 + 2 x 44 + 40 x 48 fill the first sector to the byte: the next
  // descriptor starts the second sector and carries its number.
  CDImageBuilderISO builder(true);
  CDImageDir& root = *builder.root;
  root.Append(new CDImageOldFile(W("a")));
  root.Append(new CDImageOldFile(W("b")));
  for (int i = 0; i < 40; ++i) root.Append(new CDImageOldFile(W("f" + std::to_string(10 + i))));
  auto* sub = new CDImageDir(W(std::string(110, 's')), &root);
  root.Append(sub);
  auto* kept = new CDImageOldFile(W("kept"));
  kept->has_udf_entry = true;
  kept->udf_sector = 77;
  root.Append(kept);
  const std::uint32_t next = root.AssignUdfSectors(200);
  EXPECT_EQ(root.udf_dir_size, 40u + 2 * 44 + 40 * 48 + 260 + 48);
  // File Entry, two sectors of identifiers, one File Entry per file but the
  // kept one; the subdirectory places its own.
  EXPECT_EQ(next, 200u + 1 + 2 + 42);
  EXPECT_EQ(kept->udf_sector, 77u);
  sub->AssignUdfSectors(next);
  RecordingOut out;
  root.WriteUdfDirectory(&out, kBase);
  ASSERT_EQ(out.Count(), 45u);
  const unsigned char* second = out.Sector(2);
  EXPECT_EQ(TagId(second), Udf::kFileIdentifierDescriptor);
  EXPECT_EQ(TagLocation(second), Udf::LogicalBlock(202, kBase));
  EXPECT_EQ(second[18], 0x02);
  EXPECT_EQ(second[19], 1 + 2 * 110);
  EXPECT_EQ(LoadLE32(second + 24), Udf::LogicalBlock(next, kBase));
  // The descriptor that crosses into the second sector names the first.
  const std::size_t crossing = 2048 + 260;
  std::vector<unsigned char> data(out.bytes.begin() + 2048, out.bytes.begin() + 3 * 2048);
  EXPECT_EQ(TagLocation(data.data() + crossing), Udf::LogicalBlock(202, kBase));
  EXPECT_EQ(LoadLE16(out.Sector(0) + 48), 2);  // links: itself and one subdirectory
  EXPECT_TRUE(kept->has_udf_entry);
  for (auto& child : root.children) {
    if (child->Type() == kCDImageOldFile && child.get() != kept) {
      EXPECT_TRUE(static_cast<CDImageOldFile&>(*child).has_udf_entry);
    }
  }
}

TEST(UdfFileEntries, ExtentsOfEmptyFullAndOneByteLongerFiles) {
  struct {
    long long size;
    std::uint16_t crcLength;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> extents;  // length, block offset
  } cases[] = {
      {0, 160, {}},
      {0x3FFFF800, 168, {{0x3FFFF800, 0}}},
      {0x3FFFF801, 176, {{0x3FFFF800, 0}, {1, 524287}}},
      {5000, 168, {{5000, 0}}},
  };
  for (const auto& c : cases) {
    CDImageOldFile file(W("f"));
    file.size = c.size;
    file.sector = 1000;
    file.udf_sector = 3000;
    unsigned char s[Udf::kSectorSize];
    Udf::BuildFileEntry(s, file, Udf::kPartitionStart);
    EXPECT_TRUE(Udf::VerifyTag(s, sizeof s)) << c.size;
    EXPECT_EQ(CrcLength(s), c.crcLength) << c.size;
    EXPECT_EQ(TagLocation(s), Udf::LogicalBlock(3000, Udf::kPartitionStart));
    EXPECT_EQ(s[27], 5);
    EXPECT_EQ(LoadLE64(s + 56), static_cast<std::uint64_t>(c.size));
    EXPECT_EQ(LoadLE64(s + 64), static_cast<std::uint64_t>((c.size + 2047) / 2048));
    EXPECT_EQ(LoadLE64(s + 160), 3000u);
    ASSERT_EQ(LoadLE32(s + 172), 8 * c.extents.size()) << c.size;
    for (std::size_t i = 0; i < c.extents.size(); ++i) {
      EXPECT_EQ(LoadLE32(s + 176 + 8 * i), c.extents[i].first) << c.size;
      EXPECT_EQ(LoadLE32(s + 180 + 8 * i), Udf::LogicalBlock(1000, Udf::kPartitionStart) + c.extents[i].second) << c.size;
    }
  }
}

// The volume area after the directories: File Set Descriptor, integrity
// descriptor, both sequences, then anchors to the session's end: every
// sector one when the session has no anchor at its sector 256, else only
// the last. The partition runs from past sector 256 to the File Set
// Descriptor.
TEST(UdfVolume, TheSessionEndsWithAnchorsOnItsLastSectorAndTwoHundredFiftySixBefore) {
  struct {
    std::uint32_t distance;  // U - S
    std::uint32_t sessionSectors;
    bool firstAnchor;
  } cases[] = {{100, 608, false}, {1000, 1312, false}, {100, 608, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.distance) + (c.firstAnchor ? ", anchor at 256" : ""));
    CDImageBuilderISO builder(true);
    builder.volume_label = Common::WString(70, u'V');
    builder.udf_first_anchor = c.firstAnchor;
    const std::uint32_t start = 5000, fsd = start + c.distance;
    ASSERT_EQ(builder.root->AssignUdfSectors(fsd - 2), fsd);
    RecordingOut out;
    builder.WriteUdfStructures(&out, start, fsd);
    ASSERT_FALSE(builder.IsErrorPending());
    EXPECT_EQ(builder.session_sectors, c.sessionSectors);
    EXPECT_EQ(Udf::SessionEnd(start, fsd), start + c.sessionSectors);
    ASSERT_EQ(out.Count(), start + c.sessionSectors - (fsd - 2));
    auto at = [&](std::uint32_t sector) { return out.Sector(sector - (fsd - 2)); };
    EXPECT_EQ(TagId(at(fsd)), Udf::kFileSetDescriptor);
    EXPECT_EQ(TagLocation(at(fsd)), Udf::LogicalBlock(fsd, Udf::kPartitionStart));
    EXPECT_EQ(TagId(at(fsd + 1)), Udf::kLogicalVolumeIntegrityDescriptor);
    EXPECT_EQ(TagLocation(at(fsd + 1)), fsd + 1);
    EXPECT_EQ(LoadLE32(at(fsd + 1) + 124), 1u);
    EXPECT_EQ(LoadLE32(at(fsd + 1) + 84), fsd + 1 - Udf::kPartitionStart);
    for (std::uint32_t v : {fsd + 2, fsd + 18}) {
      const std::uint16_t ids[] = {1, 4, 5, 6, 7, 8};
      for (unsigned i = 0; i < 6; ++i) {
        EXPECT_EQ(TagId(at(v + i)), ids[i]) << v + i;
        EXPECT_EQ(TagLocation(at(v + i)), v + i);
        EXPECT_TRUE(Udf::VerifyTag(at(v + i), 2048));
      }
      for (unsigned i = 6; i < 16; ++i) EXPECT_TRUE(AllZero(at(v + i), at(v + i) + 2048));
      EXPECT_EQ(LoadLE32(at(v + 2) + 188), Udf::kPartitionStart);
      EXPECT_EQ(LoadLE32(at(v + 2) + 192), fsd + 1 - Udf::kPartitionStart);
      EXPECT_EQ(LoadLE32(at(v + 3) + 436), fsd + 1);  // the integrity extent
      EXPECT_EQ(at(v)[24 + 31], 1 + 2 * 15);   // the volume identifier, cut to 15 units
      EXPECT_EQ(at(v + 3)[84 + 127], 1 + 2 * 63);  // the logical volume identifier, cut to 63
    }
    const std::uint32_t last = start + c.sessionSectors - 1;
    for (std::uint32_t anchor = fsd + 34; anchor <= last; ++anchor) {
      if (c.firstAnchor && anchor != last) {
        ASSERT_TRUE(AllZero(at(anchor), at(anchor) + 2048)) << anchor;
        continue;
      }
      ASSERT_EQ(TagId(at(anchor)), Udf::kAnchorVolumeDescriptorPointer) << anchor;
      ASSERT_EQ(TagLocation(at(anchor)), anchor);
      EXPECT_EQ(LoadLE32(at(anchor) + 20), fsd + 2);
      EXPECT_EQ(LoadLE32(at(anchor) + 28), fsd + 18);
    }
    EXPECT_GE(last - 256, fsd + 34);
  }
}

TEST(UdfVolume, AShortWriteIsAFullMediumOnTheOutputOrInTheBuilder) {
  const Testing::TempDir dir;
  const int fd = ::open(dir.Join("short").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Within the directories' area: the error moves into the builder.
  {
    CDImageBuilderISO builder(true);
    const std::uint32_t fsd = builder.root->AssignUdfSectors(100);
    CdImageTest::SectorWriter out(fd, 100, 1);
    builder.WriteUdfStructures(&out, 0, fsd);
    EXPECT_FALSE(out.IsErrorPending());
    EXPECT_EQ(builder.GetError().GetCode(), File::kDiskFull);
    EXPECT_EQ(builder.session_sectors, 0u);
  }
  // In the volume area: it stays on the output.
  {
    CDImageBuilderISO builder(true);
    const std::uint32_t fsd = builder.root->AssignUdfSectors(100);
    CdImageTest::SectorWriter out(fd, 100, 10);
    builder.WriteUdfStructures(&out, 0, fsd);
    EXPECT_FALSE(builder.IsErrorPending());
    EXPECT_EQ(out.GetError().GetCode(), File::kDiskFull);
    EXPECT_EQ(builder.session_sectors, 0u);
  }
  ::close(fd);
}

// ---------------------------------------------------------------------------
// Whole sessions

std::map<std::string, std::string> UdfInfo(const std::string& arguments, int* status) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(Capture("udfinfo " + arguments + " 2>&1", status));
  for (std::string line; std::getline(lines, line);) {
    // Its warnings and errors come as "udfinfo: ..." lines.
    if (line.rfind("udfinfo:", 0) == 0) fields["messages"] += line + "\n";
    const auto eq = line.find('=');
    if (eq != std::string::npos && line.compare(0, 6, "start=") != 0) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// "path size" for every entry 7-Zip lists, "path -" for a directory.
std::set<std::string> SevenZipListing(const std::string& image) {
  std::set<std::string> entries;
  std::istringstream lines(Capture("7zz l -slt -tudf " + Quote(image)) + "\n\n");
  std::string path, size;
  bool folder = false, started = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "----------") started = true;
    if (!started) continue;
    if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
    if (line.rfind("Folder = ", 0) == 0) folder = line.substr(9) == "+";
    if (line.rfind("Size = ", 0) == 0) size = line.substr(7);
    if (line.empty() && !path.empty()) {
      entries.insert(path + " " + (folder ? std::string("-") : size));
      path.clear();
    }
  }
  return entries;
}

std::set<std::string> FindListing(const std::string& tree) {
  std::set<std::string> entries;
  std::istringstream lines(Capture("cd " + Quote(tree) + " && find . -mindepth 1 -printf '%P %y %s\\n'"));
  for (std::string line; std::getline(lines, line);) {
    const auto type = line.rfind(' ', line.rfind(' ') - 1);
    const std::string path = line.substr(0, type);
    const bool dir = line[type + 1] == 'd';
    entries.insert(path + " " + (dir ? std::string("-") : line.substr(line.rfind(' ') + 1)));
  }
  return entries;
}

class UdfSessions : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(Testing::MissingPrograms({"udfinfo", "7zz", "python3", "truncate"}), "");
    s_dir = new Testing::TempDir;
    const std::string small = s_dir->Join("small"), tree = s_dir->Join("tree");
    const std::string t = Quote(small);
    const std::string longName = std::string(110, 'n');
    // Depth 8, names beyond ASCII and of 110 units, empty and small files.
    const std::string make =
        "mkdir -p " + t + "/d1/d2/d3/d4/d5/d6/d7/d8 " + t + "/gr\xc3\xbc\xc3\x9f" "e " + t + "/empty-dir && " +
        "printf deep > " + t + "/d1/d2/d3/d4/d5/d6/d7/d8/leaf.txt && " + ": > " + t + "/empty && : > " + t +
        "/d1/empty2 && head -c 5000 /dev/urandom > " + t + "/gr\xc3\xbc\xc3\x9f" "e/\xe6\x97\xa5\xe6\x9c\xac.bin && " +
        "head -c 12345 /dev/urandom > " + t + "/" + longName + " && head -c 2048 /dev/urandom > " + t + "/readme.txt";
    ASSERT_EQ(Testing::RunShell(make), 0);
    // The same with a sparse file one byte past an extent.
    const std::string b = Quote(tree);
    ASSERT_EQ(Testing::RunShell("cp -a " + t + " " + b + " && truncate -s " + std::to_string(0x3FFFF801LL) + " " + b +
                                "/sparse.bin && printf head | dd of=" + b +
                                "/sparse.bin conv=notrunc status=none && printf T | dd of=" + b +
                                "/sparse.bin bs=1 seek=" + std::to_string(0x3FFFF800LL) + " conv=notrunc status=none"),
              0);
    // An archive of the stand-in host tool, to be read back from the disc.
    const std::string vm = s_dir->Join("vm");
    ASSERT_EQ(Testing::RunShell(Quote(std::string(KESTROM_EXAMPLES_DIR) + "/make-vm-disk") + " " + Quote(vm + "/") +
                                " >/dev/null 2>&1"),
              0);
    ASSERT_EQ(Testing::RunShell(std::string(KESTROM_HOST_TOOL) + " backup " + Quote(tree + "/vm.kst") + " " +
                                Quote(vm + "/vm-disk.img") + " >/dev/null 2>&1"),
              0);
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  static Testing::TempDir* s_dir;
};
Testing::TempDir* UdfSessions::s_dir = nullptr;

// Writes one session of the tree at `path` into `image`.
CdImageTest::Session OneSession(const std::string& path, const std::string& image, const Common::WString& label) {
  CDImageBuilderISO builder(true);
  builder.volume_label = label;
  CdImageTest::AddTree(builder, path);
  const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the image");
  const CdImageTest::Session session = CdImageTest::WriteSession(builder, fd, 0);
  ::close(fd);
  if (session.end != builder.session_sectors) throw std::runtime_error("the session's length is not its end");
  return session;
}

// The outside walker over the session that ends at `end`, extracting into
// `out` when it is not empty.
std::string Walk(const std::string& image, std::uint32_t end, const std::string& out, int* status) {
  return Capture(std::string("python3 ") + KESTROM_TESTS_DIR + "/backup/cdimage/check-udf-tags " + Quote(image) + " " +
                     std::to_string(end - 1) + (out.empty() ? std::string() : " --extract " + Quote(out)) + " 2>&1",
                 status);
}

TEST_F(UdfSessions, OneSessionIsReadByUdfinfoAndAnOutsideReaderAsTheTreeItWasMadeOf) {
  const std::string tree = s_dir->Join("tree");
  const std::string image = s_dir->Join("one.udf");
  CdImageTest::Session session{};
  ASSERT_NO_THROW(session = OneSession(tree, image, W("Kestrom \xc3\x9c" "bung")));

  const std::string files = Capture("find " + Quote(tree) + " -type f | wc -l");
  const std::string dirs = Capture("find " + Quote(tree) + " -type d | wc -l");
  int status = -1;
  auto info = UdfInfo(Quote(image), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(info["udfrev"], "1.02");
  EXPECT_EQ(info["blocksize"], "2048");
  EXPECT_EQ(info["label"], "Kestrom \xc3\x9c" "bung");
  EXPECT_EQ(info["numfiles"], files);
  EXPECT_EQ(info["numdirs"], dirs);
  EXPECT_EQ(info["integrity"], "closed");
  // The anchors stand on sector 256 and the session's last sector, and the
  // one partition starts past sector 256: outside both the recognition
  // sequence and the first anchor.
  EXPECT_EQ(info["messages"], "");

  // Every tag the walker meets is right, it reaches every entry, and the
  // files it extracts by their allocation descriptors are the sources.
  const std::string out = s_dir->Join("extracted-one");
  const std::string walk = Walk(image, session.end, out, &status);
  EXPECT_EQ(status, 0) << walk;
  EXPECT_NE(walk.find("files=" + files + " dirs=" + dirs + " recorded_files=" + files + " recorded_dirs=" + dirs +
                      " partition_start=257 partition_length=" + std::to_string(session.fsd - 256)),
            std::string::npos)
      << walk;
  EXPECT_EQ(Testing::RunShell("diff -r " + Quote(tree) + " " + Quote(out)), 0);
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(tree + "/sparse.bin") + " " + Quote(out + "/sparse.bin")), 0);

  // The archive read back from the disc's copy gives the local copy's disk.
  const std::string fromDisc = s_dir->Join("from-disc.img"), fromLocal = s_dir->Join("from-local.img");
  ASSERT_EQ(Testing::RunShell(std::string(KESTROM_HOST_TOOL) + " read " + Quote(out + "/vm.kst") + " " +
                              Quote(fromDisc) + " >/dev/null 2>&1"),
            0);
  ASSERT_EQ(Testing::RunShell(std::string(KESTROM_HOST_TOOL) + " read " + Quote(tree + "/vm.kst") + " " +
                              Quote(fromLocal) + " >/dev/null 2>&1"),
            0);
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(fromDisc) + " " + Quote(fromLocal)), 0);
  (void)Testing::RunShell("rm -rf " + Quote(out) + " " + Quote(fromDisc) + " " + Quote(fromLocal) + " " + Quote(image));
}

// 7-Zip finds a UDF volume only through the anchor at sector 256, and
// measures it by its partition and sequences: after them it takes zeros and
// one anchor, at the last sector.
TEST_F(UdfSessions, ASmallSessionIsListedAndExtractedBySevenZip) {
  const std::string small = s_dir->Join("small");
  const std::string image = s_dir->Join("small.udf");
  CdImageTest::Session session{};
  ASSERT_NO_THROW(session = OneSession(small, image, W("small")));
  const std::string listing = Capture("7zz l -tudf " + Quote(image) + " 2>&1");
  EXPECT_EQ(listing.find("ERROR"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("WARNING"), std::string::npos) << listing;
  EXPECT_EQ(SevenZipListing(image), FindListing(small));
  const std::string out = s_dir->Join("extracted-small");
  ASSERT_EQ(Testing::RunShell("7zz x -tudf -y -o" + Quote(out) + " " + Quote(image) + " >/dev/null"), 0);
  EXPECT_EQ(Testing::RunShell("diff -r " + Quote(small) + " " + Quote(out)), 0);
}

TEST_F(UdfSessions, ASecondSessionOverTheFirstHasItsOwnAnchorsAndALongerPartition) {
  const std::string first = s_dir->Join("first"), second = s_dir->Join("second");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(first + "/old/sub") + " " + Quote(second) + " && printf one > " +
                              Quote(first + "/old/a.txt") + " && head -c 9000 /dev/urandom > " +
                              Quote(first + "/old/sub/b.bin") + " && printf two > " + Quote(second + "/new.txt")),
            0);
  const std::string image = s_dir->Join("two.udf");
  const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  CDImageBuilderISO builder(true);
  ASSERT_NO_THROW(CdImageTest::AddTree(builder, first));
  CdImageTest::Session one{}, two{};
  ASSERT_NO_THROW(one = CdImageTest::WriteSession(builder, fd, 0));
  CdImageTest::MakeOld(*builder.root);
  ASSERT_NO_THROW(CdImageTest::AddTree(builder, second));
  ASSERT_NO_THROW(two = CdImageTest::WriteSession(builder, fd, one.end));
  ::close(fd);

  int status = -1;
  auto info = UdfInfo("--startblock=" + std::to_string(two.start) + " --lastblock=" + std::to_string(two.end - 1) +
                          " " + Quote(image),
                      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(info["udfrev"], "1.02");
  EXPECT_EQ(info["numfiles"], "3");
  EXPECT_EQ(info["numdirs"], "3");
  EXPECT_EQ(info["messages"], "");
  auto earlier = UdfInfo("--lastblock=" + std::to_string(one.end - 1) + " " + Quote(image), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(earlier["numfiles"], "2");

  for (const auto& [session, files] : {std::pair{one, 2}, std::pair{two, 3}}) {
    const std::string walk = Walk(image, session.end, "", &status);
    EXPECT_EQ(status, 0) << walk;
    EXPECT_NE(walk.find("files=" + std::to_string(files) + " "), std::string::npos) << walk;
    EXPECT_NE(walk.find("partition_start=257 partition_length=" + std::to_string(session.fsd - 256)), std::string::npos)
        << walk;
  }
  EXPECT_GT(two.fsd, one.fsd);

  // The newest session holds the whole tree, the first session's files
  // through the entries it kept.
  const std::string out = s_dir->Join("extracted-two");
  const std::string walk = Walk(image, two.end, out, &status);
  EXPECT_EQ(status, 0) << walk;
  EXPECT_EQ(Testing::RunShell("diff -r " + Quote(first + "/old") + " " + Quote(out + "/old")), 0);
  EXPECT_EQ(Capture("cat " + Quote(out + "/new.txt")), "two");
}

}  // namespace
