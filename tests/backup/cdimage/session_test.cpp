// Whole sessions of the image builder: boot images, the plan and the
// writing of BurnEx, file data, the streamed archive closed by Flush, and
// image files made by the mkdiscimg tool and read back by isoinfo,
// xorriso, udfinfo, 7-Zip, dumpet and the host tool.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backup/cdimage/cd_image.h"
#include "backup/cdimage/udf.h"
#include "common/endian.h"
#include "common/md5.h"
#include "common/text.h"
#include "file/file_error.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/backup/cdimage/cd_test_util.h"

namespace session_test {

using Common::LoadLE32;
using Testing::Quote;

using CdImageTest::Capture;
using CdImageTest::RecordingOut;
using CdImageTest::W;

// A source over bytes that counts its deletion and may end early.
class BytesSource : public si_file {
 public:
  explicit BytesSource(std::string bytes, int* deleted = nullptr, long long reported = -1)
      : m_bytes(std::move(bytes)), m_deleted(deleted), m_reported(reported) {}
  ~BytesSource() override {
    if (m_deleted) ++*m_deleted;
  }
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    done = static_cast<unsigned long>(std::min<std::size_t>(size, m_bytes.size() - m_at));
    std::memcpy(buffer, m_bytes.data() + m_at, done);
    m_at += done;
  }
  long long Rewind() override { return static_cast<long long>(m_at = 0); }
  long long Size() override { return m_reported >= 0 ? m_reported : static_cast<long long>(m_bytes.size()); }

 private:
  std::string m_bytes;
  std::size_t m_at = 0;
  int* m_deleted;
  long long m_reported;
};


// ---------------------------------------------------------------------------
// Boot images

TEST(CdBoot, TheThreeBootOperationsCheckTheirSizesAndOwnTheirFiles) {
  struct {
    long long length;
    unsigned int code;
    std::uint32_t loadSectors;
  } programs[] = {{2048, 0, 4}, {4096, 0, 8}, {512, File::kCreateError, 0}};
  for (const auto& c : programs) {
    CDImageBuilderISO builder(false);
    int deleted = 0;
    builder.AddMSBootCode(new BytesSource(std::string(c.length, 'b'), &deleted));
    EXPECT_EQ(builder.PeekError().GetCode(), c.code) << c.length;
    EXPECT_EQ(builder.boot_load_sectors, c.loadSectors) << c.length;
    EXPECT_EQ(deleted, c.code ? 1 : 0) << c.length;
  }
  {
    // One BIOS image: a loader after a program, and a program after a loader.
    CDImageBuilderISO builder(false);
    builder.AddMSBootCode(new BytesSource(std::string(2048, 'b')));
    int deleted = 0;
    builder.AddBootCode(new BytesSource(std::string(2048, 'l'), &deleted), new BytesSource(std::string(512, 'i'), &deleted));
    EXPECT_EQ(builder.GetError().GetCode(), File::kCreateError);
    EXPECT_EQ(deleted, 2);
    CDImageBuilderISO other(false);
    other.AddBootCode(new BytesSource(std::string(4096, 'l')), new BytesSource(std::string(1474560, 'i')));
    ASSERT_FALSE(other.IsErrorPending());
    EXPECT_EQ(other.boot_image->size, 1478656);
    EXPECT_EQ(other.boot_load_sectors, 4u);
    EXPECT_EQ(other.boot_image->Type(), kCDImageNormalFile);
    other.AddMSBootCode(new BytesSource(std::string(2048, 'b'), &deleted));
    EXPECT_EQ(other.GetError().GetCode(), File::kCreateError);
    EXPECT_EQ(deleted, 3);
  }
  struct {
    long long loader, image;
  } refused[] = {{3000, 1474560}, {4096, 1000}, {0, 512}};
  for (const auto& c : refused) {
    CDImageBuilderISO builder(false);
    int deleted = 0;
    builder.AddBootCode(new BytesSource(std::string(c.loader, 'l'), &deleted), new BytesSource(std::string(c.image, 'i'), &deleted));
    EXPECT_EQ(builder.GetError().GetCode(), File::kCreateError) << c.loader << " " << c.image;
    EXPECT_EQ(deleted, 2) << c.loader << " " << c.image;
    EXPECT_EQ(builder.boot_image, nullptr);
  }
  CDImageBuilderISO efi(false);
  efi.AddEfiBootCode(new BytesSource(std::string()));
  EXPECT_EQ(efi.GetError().GetCode(), File::kCreateError);
  efi.AddEfiBootCode(new BytesSource(std::string(8192, 'e')));
  ASSERT_FALSE(efi.IsErrorPending());
  EXPECT_EQ(efi.boot_load_sectors, 0u);
  int deleted = 0;
  efi.AddEfiBootCode(new BytesSource(std::string(512, 'e'), &deleted));
  EXPECT_EQ(efi.GetError().GetCode(), File::kCreateError);
  EXPECT_EQ(deleted, 1);
  // While an error is held every call deletes its files and changes nothing.
  efi.SetError(Common::Error(3, File::kReadError, "held"));
  efi.AddMSBootCode(new BytesSource(std::string(2048, 'b'), &deleted));
  efi.AddBootCode(new BytesSource(std::string(2048, 'l'), &deleted), new BytesSource(std::string(512, 'i'), &deleted));
  EXPECT_EQ(deleted, 4);
  EXPECT_EQ(efi.boot_image, nullptr);
}

// ---------------------------------------------------------------------------
// The plan

TEST(CdSession, TheDescriptorSectorsOfFirstSessions) {
  struct {
    bool boot, udf;
    std::vector<int> types;  // sectors 16 on: descriptor type, or -1 for a recognition sector
  } cases[] = {
      {false, false, {1, 2, 255}},
      {true, false, {1, 0, 2, 255}},
      {false, true, {1, 2, 255, -1, -1, -1}},
      {true, true, {1, 0, 2, 255, -1, -1, -1}},
  };
  for (const auto& c : cases) {
    CDImageBuilderISO builder(c.udf);
    if (c.boot) builder.AddMSBootCode(new BytesSource(std::string(2048, 'b')));
    RecordingOut out;
    builder.BurnEx(&out, 0, 0xFFFFFFFF, 0);
    ASSERT_FALSE(builder.IsErrorPending());
    for (std::size_t i = 0; i < c.types.size(); ++i) {
      const unsigned char* s = out.Sector(16 + i);
      if (c.types[i] < 0) {
        EXPECT_EQ(s[0], 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s + 1), 5), i == c.types.size() - 3 ? "BEA01" : i == c.types.size() - 2 ? "NSR02" : "TEA01");
      } else {
        EXPECT_EQ(s[0], c.types[i]) << c.boot << c.udf << " sector " << 16 + i;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s + 1), 5), "CD001");
      }
    }
    for (std::size_t sector = 16 + c.types.size(); sector < 32; ++sector)
      EXPECT_TRUE(AllZero(out.Sector(sector), out.Sector(sector) + 2048)) << sector;
    if (!c.boot && !c.udf) {
      EXPECT_EQ(LoadLE32(out.Sector(16) + 132), 10u);  // T1
      EXPECT_EQ(LoadLE32(out.Sector(17) + 132), 10u);  // T2
      EXPECT_EQ(builder.session_sectors, 608u);
      EXPECT_EQ(out.Count(), 608u);
      EXPECT_EQ(out.flushes, 1);
      EXPECT_FALSE(builder.modified);
    }
    if (c.boot) {
      EXPECT_EQ(builder.boot_image, nullptr) << "a later session carries no boot image";
    }
  }
}

TEST(CdSession, TheEntryChecksAndTheUsableEnd) {
  {
    CDImageBuilderISO builder(false);
    builder.AddMSBootCode(new BytesSource(std::string(2048, 'b')));
    RecordingOut out;
    builder.BurnEx(&out, 1000, 0xFFFFFFFF, 0);
    EXPECT_EQ(builder.GetError().GetCode(), File::kCreateError);
    EXPECT_TRUE(out.bytes.empty());
  }
  struct {
    std::uint32_t discEnd;
    unsigned int code;
  } ends[] = {{1000 + 607, File::kDiskFull}, {1000 + 608, 0}};
  for (const auto& c : ends) {
    CDImageBuilderISO builder(false);
    RecordingOut out;
    builder.BurnEx(&out, 1000, c.discEnd, 0);
    EXPECT_EQ(builder.GetError().GetCode(), c.code) << c.discEnd;
  }
  CDImageBuilderISO nothing(false);
  nothing.BurnEx(nullptr, 0, 0xFFFFFFFF, 0);
  EXPECT_EQ(nothing.GetError().GetCode(), File::kWriteError);
  RecordingOut failed;
  failed.SetError(Common::Error(4, File::kWriteError, "dead"));
  nothing.BurnEx(&failed, 0, 0xFFFFFFFF, 0);
  EXPECT_EQ(nothing.GetError().GetLocation(), 4u);

  // A planned end N exactly at L = S + (discEnd - S rounded down to 32) -
  // 160 passes; one sector more does not. The root alone plans N = 32 + 2
  // + 1 + 2 + 1 = 38; a file of k sectors moves it to 38 + k.
  for (std::uint32_t extra : {0u, 1u}) {
    CDImageBuilderISO builder(false);
    const std::uint32_t discEnd = 800;  // L = 800 - 160 = 640
    builder.AddFile(new BytesSource(std::string((640 - 38 + extra) * 2048, 'd')), W("fill.bin").c_str());
    RecordingOut out;
    builder.BurnEx(&out, 0, discEnd, 0);
    EXPECT_EQ(builder.GetError().GetCode(), extra ? File::kDiskFull : 0u) << extra;
    EXPECT_EQ(out.bytes.empty(), extra == 1);
  }
  // Planned contents of 300 and 500 sectors.
  for (const auto& [content, sectors] : {std::pair{300u, 608u}, std::pair{500u, 672u}}) {
    CDImageBuilderISO builder(false);
    builder.AddFile(new BytesSource(std::string((content - 38) * 2048, 'd')), W("f.bin").c_str());
    RecordingOut out;
    builder.BurnEx(&out, 0, 0xFFFFFFFF, 0);
    ASSERT_FALSE(builder.IsErrorPending());
    EXPECT_EQ(builder.session_sectors, sectors);
    EXPECT_EQ(out.Count(), sectors);
    EXPECT_EQ(LoadLE32(out.Sector(16) + 80), sectors);
  }
}

TEST(CdSession, TheSpecialFileIsClippedToTheRoomAndReservesRoomWithoutUdf) {
  {
    CDImageBuilderISO builder(false);
    builder.AddSpecialFile(W("a.kst").c_str(), 2048LL * 700, 2048LL * 10000);
    RecordingOut out;
    builder.BurnEx(&out, 0, 800, 0);  // L = 640, N = 38
    EXPECT_EQ(builder.GetError().GetCode(), File::kDiskFull);
    EXPECT_TRUE(out.bytes.empty());
  }
  // The root alone plans M = E = S + 38; the usable end L = S + (100000
  // rounded down to 32) - 160 = S + 99840. Without UDF the reserve R is
  // 608 + 6902, and 4500 more in a first session; with UDF there is none,
  // and the plan ends after the UDF area (3 sectors and 131). An archive of
  // a fixed length in a UDF session starts after the session's sector 256
  // (E = S + 257), which holds the first anchor; a streamed one does so in
  // the disc's first session only.
  struct {
    bool udf;
    std::uint32_t start;
    long long room;  // L - N - R
    long long planned;  // (L - N) sectors
    long long fixed;  // the archive's fixed length in sectors, or 0
    std::uint32_t data;  // E - S
  } cases[] = {
      {false, 0, 99840 - 38 - (608 + 6902 + 4500), 99840 - 38, 0, 38},
      {false, 2000, 99840 - 38 - (608 + 6902), 99840 - 38, 0, 38},
      {true, 0, 99840 - 257 - 134, 99840 - 257 - 134, 0, 257},
      {true, 2000, 99840 - 38 - 134, 99840 - 38 - 134, 0, 38},
      {true, 2000, 99840 - 257 - 134, 5000, 5000, 257},
  };
  for (const auto& c : cases) {
    CDImageBuilderISO builder(c.udf);
    // Below one Joliet extent, so the root's directory stays one sector.
    if (c.fixed != 0)
      builder.AddSpecialFile(W("a.kst").c_str(), c.fixed * 2048, c.fixed * 2048);
    else
      builder.AddSpecialFile(W("a.kst").c_str(), 0, 1LL << 30);
    RecordingOut out;
    builder.BurnEx(&out, c.start, c.start + 100000, 0);
    ASSERT_FALSE(builder.IsErrorPending()) << c.start;
    ASSERT_NE(builder.special_file, nullptr);
    EXPECT_EQ(builder.special_file->padding_threshold, c.room * 2048 + 1) << c.udf << " " << c.start;
    EXPECT_EQ(builder.special_file->size, c.planned * 2048) << c.udf << " " << c.start;
    EXPECT_EQ(builder.special_file->sector, c.start + c.data);
    EXPECT_EQ(builder.special_file->metadata_end, c.start + 38u);
    EXPECT_EQ(builder.session_sectors, c.data);
    EXPECT_EQ(builder.special_file->target, &out);
    EXPECT_EQ(builder.udf_first_anchor, c.fixed != 0);
    if (c.fixed != 0) {
      // The anchor names the sequences after the archive and the UDF area
      // (the root's File Entry and identifiers, the archive's entry), where
      // the archive must end for them to be there.
      ASSERT_EQ(out.Count(), 257u);
      const unsigned char* anchor = out.Sector(256);
      EXPECT_EQ(Common::LoadLE16(anchor), Udf::kAnchorVolumeDescriptorPointer);
      EXPECT_EQ(Common::LoadLE32(anchor + 12), c.start + 256);
      EXPECT_TRUE(Udf::VerifyTag(anchor, 2048));
      EXPECT_EQ(builder.udf_data_end, c.start + 257 + 5000);
      EXPECT_EQ(Common::LoadLE32(anchor + 20), builder.udf_data_end + 3 + 2);
    }
  }
  CDImageBuilderISO clipped(false);
  clipped.AddSpecialFile(W("a.kst").c_str(), 0, 1LL << 30);
  RecordingOut out;
  clipped.BurnEx(&out, 0, 800, 0);
  ASSERT_FALSE(clipped.IsErrorPending());
  EXPECT_EQ(clipped.special_file->size, (640 - 38) * 2048LL);
  EXPECT_EQ(clipped.special_file->padding_threshold, 0);  // no room for a further session
}

// ---------------------------------------------------------------------------
// Write-out

// A UDF session whose archive was streamed without a length has no Joliet
// record of it: it stays modified, for a closing session that lists the
// archive, while the medium has room for that session after this one (a
// CD's lead-out and lead-in counted); with a fixed length, or without the
// room, nothing follows. Its UDF area ends it either way.
TEST(CdWriteOut, AStreamedUdfSessionAsksForAClosingSessionWhereOneFits) {
  struct {
    const char* name;
    bool fixed;
    bool gaps;
    std::uint32_t discEnd;
    bool closing;
  } cases[] = {
      {"streamed", false, false, 100000, true},
      {"streamed onto a CD", false, true, 100000, true},
      {"fixed", true, false, 100000, false},
      // The session ends at 320 + 608 = 928; a closing session of 608 and
      // the CD's 11,402 sectors between them do not fit below 12,000.
      {"streamed onto a full CD", false, true, 12000, false},
      // 608 + 608 and the alignment do not fit below 1,200.
      {"streamed onto a full DVD", false, false, 1200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CDImageBuilderISO builder(true);
    builder.session_gaps = c.gaps;
    const long long size = 5000;
    builder.AddSpecialFile(W("a.kst").c_str(), c.fixed ? size : 0, c.fixed ? size : 1LL << 20);
    RecordingOut out;
    builder.BurnEx(&out, 0, c.discEnd, 0);
    ASSERT_FALSE(builder.IsErrorPending());
    const std::string data(size, 'a');
    unsigned long done = 0;
    builder.Write(data.data(), data.size(), done);
    EXPECT_EQ(done, static_cast<unsigned long>(size));
    builder.Flush();
    ASSERT_FALSE(builder.IsErrorPending());
    EXPECT_EQ(builder.modified, c.closing);
    EXPECT_EQ(out.Count(), builder.session_sectors);
    EXPECT_EQ(Common::LoadLE16(out.Sector(out.Count() - 1)), Udf::kAnchorVolumeDescriptorPointer);
    EXPECT_EQ(Common::LoadLE16(out.Sector(256)) == Udf::kAnchorVolumeDescriptorPointer, c.fixed);
  }
}

TEST(CdWriteOut, FileDataInWholeSectorsShortSourcesAndTheEndOfAStreamedArchive) {
  {
    CDImageBuilderISO builder(false);
    builder.AddFile(new BytesSource(std::string(65537, 'x')), W("a.bin").c_str());
    RecordingOut out;
    builder.BurnEx(&out, 0, 0xFFFFFFFF, 0);
    ASSERT_FALSE(builder.IsErrorPending());
    const CDImageFile& file = *builder.root->children.front();
    EXPECT_EQ(file.Type(), kCDImageOldFile);
    EXPECT_EQ(file.sector, 38u);
    EXPECT_EQ(out.Sector(38 + 32)[0], 'x');
    EXPECT_EQ(out.Sector(38 + 32)[1], 0);
    EXPECT_TRUE(AllZero(out.Sector(38 + 33), out.Sector(38 + 33) + 2048));
  }
  {
    // The third file's source ends 10 bytes early.
    CDImageBuilderISO builder(false);
    builder.AddFile(new BytesSource("one"), W("a").c_str());
    builder.AddFile(new BytesSource("two"), W("b").c_str());
    builder.AddFile(new BytesSource(std::string(90, 'c'), nullptr, 100), W("c").c_str());
    builder.AddFile(new BytesSource("four"), W("d").c_str());
    RecordingOut out;
    builder.BurnEx(&out, 0, 0xFFFFFFFF, 0);
    EXPECT_EQ(builder.GetError().GetCode(), File::kEof);
    std::vector<int> kinds;
    for (const auto& child : builder.root->children) kinds.push_back(child->Type());
    EXPECT_EQ(kinds, (std::vector<int>{kCDImageOldFile, kCDImageOldFile, kCDImageNormalFile, kCDImageNormalFile}));
  }
  {
    CDImageBuilderISO builder(false);
    builder.AddSpecialFile(W("a.kst").c_str(), 0, 100000);
    RecordingOut out;
    builder.BurnEx(&out, 0, 0xFFFFFFFF, 0);
    ASSERT_FALSE(builder.IsErrorPending());
    const std::string data(5000, 'a');
    unsigned long done = 0;
    builder.Write(data.data(), data.size(), done);
    EXPECT_EQ(done, 5000u);
    const std::size_t before = out.bytes.size();
    const std::uint32_t sessionBefore = builder.session_sectors;
    // Recorded output cannot seek back as an image file would: no rewrite.
    builder.Flush();
    ASSERT_FALSE(builder.IsErrorPending());
    EXPECT_EQ(before, 38u * 2048 + 5000);
    EXPECT_TRUE(AllZero(out.bytes.data() + before, out.bytes.data() + before + 1144));
    EXPECT_EQ(builder.special_file, nullptr);
    const CDImageFile* old = builder.root->Find(W("a.kst"));
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->Type(), kCDImageOldFile);
    EXPECT_EQ(old->size, 5000);
    EXPECT_EQ(sessionBefore, 38u);
    EXPECT_EQ(builder.session_sectors, 608u);  // 41 sectors padded to the session's least length
    EXPECT_EQ(out.Count(), 608u);
    const std::size_t after = out.bytes.size();
    builder.Flush();  // nothing open now
    EXPECT_EQ(out.bytes.size(), after);
  }
  CDImageBuilderISO none(false);
  RecordingOut untouched;
  none.Flush();
  EXPECT_TRUE(untouched.bytes.empty());
  EXPECT_FALSE(none.IsErrorPending());
}

// ---------------------------------------------------------------------------
// Image files

struct Made {
  int status = -1;
  std::uint32_t sectors = 0, dataEnd = 0, special = 0, metadataEnd = 0;
  std::string md5, output;
};

Made MakeImage(const std::string& arguments) {
  Made made;
  made.output = Capture(std::string(KESTROM_MKDISCIMG) + " " + arguments + " 2>&1", &made.status);
  std::istringstream fields(made.output);
  for (std::string field; fields >> field;) {
    const auto eq = field.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "sectors") made.sectors = static_cast<std::uint32_t>(std::stoul(value));
    if (key == "md5") made.md5 = value;
    if (key == "data_end") made.dataEnd = static_cast<std::uint32_t>(std::stoul(value));
    if (key == "special") made.special = static_cast<std::uint32_t>(std::stoul(value));
    if (key == "metadata_end") made.metadataEnd = static_cast<std::uint32_t>(std::stoul(value));
  }
  return made;
}

std::string VolumeSize(const std::string& image) {
  std::istringstream in(Capture("isoinfo -d -i " + Quote(image)));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Volume size is: ", 0) == 0) return line.substr(16);
  }
  return "";
}

std::string Md5OfHead(const std::string& image, std::uint32_t sectors) {
  return Capture("head -c " + std::to_string(sectors * 2048ull) + " " + Quote(image) + " | md5sum | cut -d' ' -f1");
}

class CdImages : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(Testing::MissingPrograms({"isoinfo", "xorriso", "udfinfo", "7zz", "dumpet", "md5sum"}), "");
    s_dir = new Testing::TempDir;
    const std::string t = Quote(s_dir->Join("tree"));
    std::string make = "mkdir -p " + t + "/MixedCase/d2/d3/d4/d5/d6/d7/d8/d9 " + t + "/many " + t +
                       "/gr\xc3\xbc\xc3\x9f" "e && printf deep > " + t + "/MixedCase/d2/d3/d4/d5/d6/d7/d8/d9/leaf_9 && : > " +
                       t + "/empty && printf 31 > " + t + "/" + std::string(31, 'q') + " && printf 110 > " + t + "/" +
                       std::string(110, 's') + " && head -c 7000 /dev/urandom > " + t +
                       "/Data_2026.BIN && head -c 3000 /dev/urandom > " + t + "/gr\xc3\xbc\xc3\x9f" "e/\xe6\x97\xa5.txt";
    for (int i = 0; i < 58; ++i) make += " && printf " + std::to_string(i) + " > " + t + "/many/file_16_units_" + std::to_string(10 + i);
    ASSERT_EQ(Testing::RunShell(make), 0);
    const std::string s = Quote(s_dir->Join("sparse"));
    ASSERT_EQ(Testing::RunShell("cp -a " + t + " " + s + " && truncate -s " + std::to_string(0x3FFFF801LL) + " " + s +
                                "/sparse.bin && printf T | dd of=" + s + "/sparse.bin bs=1 seek=" +
                                std::to_string(0x3FFFF800LL) + " conv=notrunc status=none"),
              0);
    const std::string vm = s_dir->Join("vm");
    ASSERT_EQ(Testing::RunShell(Quote(std::string(KESTROM_EXAMPLES_DIR) + "/make-vm-disk") + " " + Quote(vm + "/") +
                                " >/dev/null 2>&1 && " + KESTROM_HOST_TOOL + " backup " + Quote(vm + "/vm.kst") + " " +
                                Quote(vm + "/vm-disk.img") + " >/dev/null 2>&1"),
              0);
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  static Testing::TempDir* s_dir;
};
Testing::TempDir* CdImages::s_dir = nullptr;

TEST_F(CdImages, TreesWithAndWithoutUdfAreReadBackInEveryView) {
  const std::string tree = s_dir->Join("tree"), sparse = s_dir->Join("sparse");
  for (bool udf : {false, true}) {
    SCOPED_TRACE(udf ? "with UDF" : "without UDF");
    const std::string image = s_dir->Join(udf ? "sparse-udf.iso" : "sparse.iso");
    const Made made = MakeImage(std::string(udf ? "--udf " : "") + "--label Tree " + Quote(sparse) + " " + Quote(image));
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(VolumeSize(image), std::to_string(made.sectors));
    EXPECT_EQ(Capture("stat -c %s " + Quote(image)), std::to_string(made.sectors * 2048ull));
    int status = -1;
    const std::string find = Capture("xorriso -indev stdio:" + Quote(image) + " -find / 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(find.find("FAILURE"), std::string::npos) << find;
    EXPECT_EQ(find.find("SORRY"), std::string::npos) << find;
    // The ISO 9660 view lists what has an ISO name: not the 110-unit name,
    // nothing below depth 6.
    const std::string iso = Capture("isoinfo -l -i " + Quote(image));
    EXPECT_NE(iso.find("DATA_2026.BIN"), std::string::npos);
    EXPECT_NE(iso.find(std::string(31, 'Q')), std::string::npos);
    EXPECT_NE(iso.find("SPARSE.BIN"), std::string::npos);
    EXPECT_EQ(iso.find("D7"), std::string::npos);
    EXPECT_EQ(iso.find("SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS"), std::string::npos);
    const std::string joliet = Capture("isoinfo -J -l -i " + Quote(image));
    for (const char* name : {"sparse.bin", "file_16_units_67", "leaf_9", "Data_2026.BIN"})
      EXPECT_NE(joliet.find(name), std::string::npos) << name;
    EXPECT_NE(joliet.find(std::string(110, 's')), std::string::npos);
    for (const char* file : {"/Data_2026.BIN", "/many/file_16_units_33", "/MixedCase/d2/d3/d4/d5/d6/d7/d8/d9/leaf_9"})
      EXPECT_EQ(Testing::RunShell("isoinfo -J -i " + Quote(image) + " -x " + file + " | cmp - " + Quote(sparse + file)), 0)
          << file;
    if (!udf) {
      EXPECT_EQ(Testing::RunShell("isoinfo -J -i " + Quote(image) + " -x /sparse.bin | cmp - " + Quote(sparse + "/sparse.bin")), 0);
    } else {
      const std::string info = Capture("udfinfo " + Quote(image) + " 2>&1");
      EXPECT_NE(info.find("udfrev=1.02"), std::string::npos) << info;
      EXPECT_NE(info.find("label=Tree"), std::string::npos) << info;
      EXPECT_NE(info.find("numfiles=" + Capture("find " + Quote(sparse) + " -type f | wc -l")), std::string::npos) << info;
      EXPECT_NE(info.find("numdirs=" + Capture("find " + Quote(sparse) + " -type d | wc -l")), std::string::npos) << info;
    }
    (void)Testing::RunShell("rm -f " + Quote(image));
  }

  // 7-Zip finds UDF only through the anchor at sector 256, which a session
  // holds when its archive's length is fixed before it starts; a streamed
  // one has its anchors at its end only, and udfinfo says no more than that.
  const std::string streamed = s_dir->Join("streamed-udf.iso");
  const Made open = MakeImage("--udf --special archive.kst --stream " + Quote(tree + "/Data_2026.BIN") + " " +
                              Quote(tree) + " " + Quote(streamed));
  ASSERT_EQ(open.status, 0) << open.output;
  EXPECT_EQ(Testing::RunShell("udfinfo --blocksize=2048 " + Quote(streamed) + " 2>&1 >/dev/null | grep -v "
                              "'^udfinfo: Warning: First Anchor Volume Descriptor Pointer not found, using second$' "
                              "| grep -q ."),
            1);
  const std::string image = s_dir->Join("tree-udf.iso");
  const Made made = MakeImage("--udf --special archive.kst --stream " + Quote(tree + "/Data_2026.BIN") + " --fixed " +
                              Quote(tree) + " " + Quote(image));
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_EQ(Capture("udfinfo --blocksize=2048 " + Quote(image) + " 2>&1 >/dev/null"), "");
  const std::string listing = Capture("7zz l -tudf " + Quote(image) + " 2>&1");
  EXPECT_NE(listing.find("archive.kst"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("ERROR"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("WARNING"), std::string::npos) << listing;
  const std::string out = s_dir->Join("tree-udf");
  ASSERT_EQ(Testing::RunShell("7zz x -tudf -y -o" + Quote(out) + " " + Quote(image) + " >/dev/null"), 0);
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(out + "/archive.kst") + " " + Quote(tree + "/Data_2026.BIN")), 0);
  EXPECT_EQ(Testing::RunShell("rm " + Quote(out + "/archive.kst") + " && diff -r " + Quote(tree) + " " + Quote(out)), 0);

  // The root alone, without UDF.
  const std::string empty = s_dir->Join("empty-tree");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(empty)), 0);
  const Made root = MakeImage(Quote(empty) + " " + Quote(s_dir->Join("root.iso")));
  EXPECT_EQ(root.sectors, 608u) << root.output;
  EXPECT_EQ(VolumeSize(s_dir->Join("root.iso")), "608");

  // The digest covers what BurnEx wrote before the padding.
  const Made plain = MakeImage(Quote(tree) + " " + Quote(s_dir->Join("plain.iso")));
  ASSERT_EQ(plain.status, 0) << plain.output;
  EXPECT_EQ(plain.md5, Md5OfHead(s_dir->Join("plain.iso"), plain.dataEnd));
  const Made withUdf = MakeImage("--udf " + Quote(tree) + " " + Quote(s_dir->Join("plain-udf.iso")));
  EXPECT_EQ(withUdf.md5, Md5OfHead(s_dir->Join("plain-udf.iso"), withUdf.dataEnd));
}

TEST_F(CdImages, TheHostToolsArchiveStreamedIntoASessionReadsBackTheSameDisk) {
  const std::string tree = s_dir->Join("tree"), vm = s_dir->Join("vm");
  const std::string archive = vm + "/vm.kst";
  const std::string size = Capture("stat -c %s " + Quote(archive));
  const std::string local = s_dir->Join("local.img");
  ASSERT_EQ(Testing::RunShell(std::string(KESTROM_HOST_TOOL) + " read " + Quote(archive) + " " + Quote(local) +
                              " >/dev/null 2>&1"),
            0);
  struct {
    const char* what;
    std::string options;
    bool rewritten;
  } cases[] = {
      {"without UDF, filling the planned size", "--max " + size, false},
      {"without UDF, shorter than planned", "--max " + std::to_string(std::stoll(size) * 3), true},
      {"with UDF, shorter than planned", "--udf --max " + std::to_string(std::stoll(size) * 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = s_dir->Join("vm.iso"), out = s_dir->Join("vm-out");
    const Made made = MakeImage(c.options + " --special vm.kst --stream " + Quote(archive) + " " + Quote(tree) + " " +
                                Quote(image));
    ASSERT_EQ(made.status, 0) << made.output;
    const bool udf = c.options.find("--udf") != std::string::npos;
    // A rewrite states the final size; without one the digest still covers
    // the first pass up to the archive, and with UDF the descriptors keep
    // the planned size.
    if (c.rewritten) {
      EXPECT_EQ(VolumeSize(image), std::to_string(made.sectors));
      EXPECT_EQ(made.md5, Md5OfHead(image, made.metadataEnd));
    } else {
      EXPECT_EQ(made.md5, Md5OfHead(image, made.special));
      if (udf) {
        EXPECT_GT(std::stoul(VolumeSize(image)), made.sectors);
      } else {
        EXPECT_EQ(VolumeSize(image), std::to_string(made.sectors));
      }
    }
    EXPECT_EQ(Capture("stat -c %s " + Quote(image)), std::to_string(made.sectors * 2048ull));
    std::string extract;
    if (!udf) {
      extract = "isoinfo -J -i " + Quote(image) + " -x /vm.kst > " + Quote(out + ".kst");
    } else {
      extract = "python3 " + std::string(KESTROM_TESTS_DIR) + "/backup/cdimage/check-udf-tags " + Quote(image) + " " +
                std::to_string(made.sectors - 1) + " --extract " + Quote(out) + " >/dev/null && mv " +
                Quote(out + "/vm.kst") + " " + Quote(out + ".kst");
    }
    ASSERT_EQ(Testing::RunShell(extract), 0);
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(out + ".kst") + " " + Quote(archive)), 0);
    const std::string readBack = s_dir->Join("disc.img");
    ASSERT_EQ(Testing::RunShell(std::string(KESTROM_HOST_TOOL) + " read " + Quote(out + ".kst") + " " + Quote(readBack) +
                                " >/dev/null 2>&1"),
              0);
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(readBack) + " " + Quote(local)), 0);
    (void)Testing::RunShell("rm -rf " + Quote(image) + " " + Quote(out) + " " + Quote(out + ".kst") + " " + Quote(readBack));
  }
}

TEST_F(CdImages, BootImagesAreFoundByDumpetAndXorrisoWithThePatchedLoader) {
  const std::string tree = s_dir->Join("tree");
  const std::string loader = s_dir->Join("loader.bin"), floppy = s_dir->Join("floppy.img"), efi = s_dir->Join("efi.img");
  ASSERT_EQ(Testing::RunShell("head -c 4096 /dev/urandom > " + Quote(loader) + " && head -c 1474560 /dev/urandom > " +
                              Quote(floppy) + " && head -c 8192 /dev/urandom > " + Quote(efi)),
            0);
  const std::string image = s_dir->Join("boot.iso");
  const Made made = MakeImage("--loader " + Quote(loader) + " --image " + Quote(floppy) + " --efi " + Quote(efi) + " " +
                              Quote(tree) + " " + Quote(image));
  ASSERT_EQ(made.status, 0) << made.output;
  int status = -1;
  const std::string dump = Capture("dumpet -i " + Quote(image) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << dump;
  EXPECT_NE(dump.find("ID: \"Kestrom\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("Key bytes: 0x55aa"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Entry is bootable"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Boot Media emulation type: no emulation"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Load Sectors: 4 (0x0004)"), std::string::npos) << dump;
  EXPECT_NE(dump.find("PlatformId: 0xef (EFI)"), std::string::npos) << dump;
  std::vector<unsigned> lbas;
  for (std::size_t at = dump.find("Load LBA: "); at != std::string::npos; at = dump.find("Load LBA: ", at + 1))
    lbas.push_back(static_cast<unsigned>(std::stoul(dump.substr(at + 10))));
  ASSERT_EQ(lbas.size(), 2u) << dump;
  // xorriso agrees: platform, bootable, no emulation, load size, LBA.
  std::vector<std::string> images;
  std::istringstream report(Capture("xorriso -indev stdio:" + Quote(image) + " -report_el_torito plain 2>&1"));
  for (std::string line; std::getline(report, line);) {
    if (line.rfind("El Torito boot img :", 0) != 0) continue;
    std::istringstream fields(line.substr(20));
    std::string number, platform, bootable, emulation, segment, header, load, lba;
    fields >> number >> platform >> bootable >> emulation >> segment >> header >> load >> lba;
    images.push_back(platform + " " + bootable + " " + emulation + " " + load + " " + lba);
  }
  EXPECT_EQ(images, (std::vector<std::string>{"BIOS y none 4 " + std::to_string(lbas[0]),
                                              "UEFI y none 0 " + std::to_string(lbas[1])}));

  // The loader's first sector carries the image's LBA at bytes 12 to 15,
  // its second is as given; the image and the EFI image follow as given.
  auto at = [&](unsigned lba, unsigned long long offset, unsigned long long count) {
    return "dd if=" + Quote(image) + " bs=1 skip=" + std::to_string(lba * 2048ull + offset) + " count=" +
           std::to_string(count) + " status=none";
  };
  const std::string patched = Capture(at(lbas[0], 12, 4) + " | od -An -tu4 | tr -d ' '");
  EXPECT_EQ(patched, std::to_string(lbas[0]));
  const std::string first = std::to_string(lbas[0] * 2048ull);
  EXPECT_EQ(Testing::RunShell("cmp -n 12 -i " + first + ":0 " + Quote(image) + " " + Quote(loader)), 0);
  EXPECT_EQ(Testing::RunShell("cmp -n 4080 -i " + std::to_string(lbas[0] * 2048ull + 16) + ":16 " + Quote(image) + " " +
                              Quote(loader)),
            0);
  EXPECT_EQ(Testing::RunShell("dd if=" + Quote(image) + " bs=2048 skip=" + std::to_string(lbas[0] + 2) +
                              " count=720 status=none | cmp - " + Quote(floppy)),
            0);
  EXPECT_EQ(Testing::RunShell("dd if=" + Quote(image) + " bs=2048 skip=" + std::to_string(lbas[1]) +
                              " count=4 status=none | cmp - " + Quote(efi)),
            0);

  // A plain 2048-byte program is written whole, unpatched.
  const std::string program = s_dir->Join("program.bin");
  ASSERT_EQ(Testing::RunShell("head -c 2048 /dev/urandom > " + Quote(program)), 0);
  const Made plain = MakeImage("--boot " + Quote(program) + " " + Quote(tree) + " " + Quote(s_dir->Join("plain-boot.iso")));
  ASSERT_EQ(plain.status, 0) << plain.output;
  const std::string dumpPlain = Capture("dumpet -i " + Quote(s_dir->Join("plain-boot.iso")));
  const std::size_t lbaAt = dumpPlain.find("Load LBA: ");
  ASSERT_NE(lbaAt, std::string::npos) << dumpPlain;
  EXPECT_EQ(dumpPlain.find("0xef"), std::string::npos);
  EXPECT_EQ(Testing::RunShell("dd if=" + Quote(s_dir->Join("plain-boot.iso")) + " bs=2048 skip=" +
                              std::to_string(std::stoul(dumpPlain.substr(lbaAt + 10))) + " count=1 status=none | cmp - " +
                              Quote(program)),
            0);
}

}  // namespace
