#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/locus.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "testing/fdisk_disks.h"
#include "testing/fdisk_engine.h"
#include "testing/temp_dir.h"

namespace locus_test {

using Fdisk::Locus;

const Locus kGeometry{63, 254, 1000};

TEST(FdiskLocus, SectorConversion) {
  unsigned long long sector = 99;
  Fdisk::CalcSector(sector, Locus{1, 0, 0}, kGeometry);
  EXPECT_EQ(sector, 0u);
  Fdisk::CalcSector(sector, Locus{63, 254, 0}, kGeometry);
  EXPECT_EQ(sector, 16064u);
  Locus p;
  Fdisk::DecalcSector(p, 16065, kGeometry);
  EXPECT_EQ(p, (Locus{1, 0, 1}));
  for (unsigned long long s : {0ull, 62ull, 63ull, 16064ull, 16066ull, 9999999ull}) {
    Fdisk::DecalcSector(p, s, kGeometry);
    unsigned long long back = 0;
    Fdisk::CalcSector(back, p, kGeometry);
    EXPECT_EQ(back, s);
  }
  EXPECT_TRUE(Fdisk::CheckLocus(Locus{63, 254, 1000}, kGeometry));
  EXPECT_FALSE(Fdisk::CheckLocus(Locus{0, 0, 0}, kGeometry));
  EXPECT_FALSE(Fdisk::CheckLocus(Locus{64, 0, 0}, kGeometry));
  EXPECT_FALSE(Fdisk::CheckLocus(Locus{1, 255, 0}, kGeometry));
  EXPECT_FALSE(Fdisk::CheckLocus(Locus{1, 0, 1001}, kGeometry));
}

Fdisk::BiosLocus Bytes(unsigned char b0, unsigned char b1, unsigned char b2, unsigned char b3) {
  Fdisk::BiosLocus l;
  l.bytes = {b0, b1, b2, b3};
  return l;
}

TEST(FdiskLocus, PackAndUnpack) {
  Fdisk::BiosLocus out = Bytes(0x80, 0, 0, 0);
  Fdisk::PackAnyLocus(out, Locus{63, 254, 1023});
  EXPECT_EQ(out, Bytes(0x80, 0xFE, 0xFF, 0xFF));
  Fdisk::PackAnyLocus(out, Locus{63, 254, 1500});
  EXPECT_EQ(out, Bytes(0x80, 254 | 0x40, 63 | 0x40, 0xDC));

  // Out of the geometry: cylinder 1023, head and sector kept.
  EXPECT_FALSE(Fdisk::PackLocus(out, Locus{5, 7, 1001}, kGeometry));
  Locus back;
  Fdisk::UnpackLocus(back, out, true);
  EXPECT_EQ(back, (Locus{5, 7, 1023}));
  EXPECT_TRUE(Fdisk::PackLocus(out, Locus{5, 7, 900}, kGeometry));
  Fdisk::UnpackLocus(back, out, true);
  EXPECT_EQ(back, (Locus{5, 7, 900}));

  Fdisk::UnpackLocus(back, Bytes(0, 0x7F, 0xC1, 0x10), false);
  EXPECT_EQ(back, (Locus{1, 0x3F, 1808}));
  Fdisk::UnpackLocus(back, Bytes(0, 0x7F, 0xC1, 0x10), true);
  EXPECT_EQ(back, (Locus{1, 0x7F, 0x310}));
}

TEST(FdiskLocus, PackSectorForTheThreeGeometryForms) {
  Testing::MemoryDisk small(16065 * 4, 512, {63, 254});  // highest cylinder 3
  Fdisk::BiosLocus out = Bytes(0x83, 0, 0, 0);
  EXPECT_TRUE(Fdisk::PackSector(out, 16065, small));
  EXPECT_EQ(out, Bytes(0x83, 0, 1, 1));
  // Storing the same bytes again changes nothing and answers false.
  EXPECT_FALSE(Fdisk::PackSector(out, 16065, small));
  EXPECT_EQ(out, Bytes(0x83, 0, 1, 1));

  // Past the disk's cylinders but below 1024: packed as cylinder 1023.
  Fdisk::BiosLocus past = Bytes(0, 0, 0, 0);
  EXPECT_FALSE(Fdisk::PackLocus(past, Locus{1, 0, 10}, small));
  EXPECT_EQ(past, Bytes(0, 0, 1 | 0xC0, 0xFF));
  // Above 1023: packed as it is.
  EXPECT_TRUE(Fdisk::PackLocus(past, Locus{1, 0, 1500}, small));
  EXPECT_EQ(past, Bytes(0, 0x40, 1 | 0x40, 0xDC));

  // The engine-disk form takes the geometry of the AdvancedLocus property.
  Testing::FdiskClassicDisk disk(&small);
  Fdisk::BiosLocus fromDisk = Bytes(0x07, 0, 0, 0);
  EXPECT_TRUE(Fdisk::PackSector(fromDisk, 16065 * 2 + 63, disk));
  EXPECT_EQ(fromDisk, Bytes(0x07, 1, 1, 2));
  (void)disk.GetProperties().Set("AdvancedLocus", 5u);
  EXPECT_THROW((void)Fdisk::PackSector(fromDisk, 0, disk), Fdisk::NamedVars::Error);
}

TEST(FdiskLocus, AbsSectorOpTable) {
  // A small geometry: 4 sectors per track, 2 heads (8 sectors per cylinder),
  // cylinders 0..9.
  const Locus g{4, 1, 9};
  struct Case {
    int op;
    unsigned long long in;
    bool ok;
    unsigned long long out;
  };
  const Case cases[] = {
      {0, 0, true, 8},    {0, 5, true, 8},    {0, 79, false, 79},  // cylinder up
      {1, 13, true, 8},   {1, 0, true, 0},                         // cylinder start
      {2, 0, true, 0},    {2, 8, true, 8},    {2, 9, true, 16},    // align a beginning
      {3, 7, true, 7},    {3, 13, true, 7},   {3, 5, false, 5},    // align an end
      {4, 1, true, 4},    {4, 6, true, 8},    {4, 79, false, 79},  // next track
      {5, 4, true, 4},    {5, 5, true, 8},                         // align to a track
      {6, 9, true, 15},                                            // end of cylinder
      {7, 3, true, 3},    {7, 9, true, 7},    {7, 1, false, 1},    // end of previous track
      {8, 9, true, 1},    {8, 1, false, 1},                        // cylinder down
      {9, 9, true, 17},   {9, 73, false, 73},                      // cylinder up
      {10, 1, true, 5},   {10, 5, true, 9},   {10, 77, false, 77}, // head up
      {11, 5, true, 1},   {11, 9, true, 5},   {11, 1, false, 1},   // head down
      {12, 2, true, 3},   {12, 3, true, 4},   {12, 7, true, 8},    // next sector
      {12, 79, false, 79},
      {13, 8, true, 0},   {13, 13, true, 8},  {13, 0, false, 0},   // previous cylinder start
      {14, 8, false, 8},  {-1, 8, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << c.op << " at " << c.in);
    unsigned long long sector = c.in;
    EXPECT_EQ(Fdisk::AbsSectorOp(static_cast<Fdisk::CdOperation>(c.op), sector, g), c.ok);
    EXPECT_EQ(sector, c.out);
  }
}

TEST(FdiskLocus, ADeviceWithoutGeometryIsRefusedNotDividedBy) {
  Testing::MemoryDisk flat(4096, 512, {0, 0});
  Fdisk::BiosLocus out = Bytes(0x83, 1, 2, 3);
  EXPECT_FALSE(Fdisk::PackSector(out, 100, flat));
  EXPECT_EQ(out, Bytes(0x83, 1, 2, 3));
  unsigned long long sector = 100;
  EXPECT_FALSE(Fdisk::AbsSectorOp(Fdisk::CdAlignCylUp, sector, flat.GetMaxLocus()));
  EXPECT_EQ(sector, 100u);
  Locus p{9, 9, 9};
  Fdisk::DecalcSector(p, 100, flat.GetMaxLocus());
  EXPECT_EQ(p, Locus{});
  EXPECT_EQ(Fdisk::AdvancedLocus(0, 0, 100).GetMaxNtSector(), 100u);
}

TEST(FdiskLocus, AdvancedLocus) {
  const Fdisk::AdvancedLocus locus(63, 254, 16777215);
  EXPECT_EQ(locus.GetLocus(), (Locus{63, 254, 1044}));
  EXPECT_EQ(locus.GetMaxSector(), 16777215u);
  // 16777215 = 1044 * 16065 + 1 * 63 + 54 + ... rounds down to a track end.
  const unsigned long long nt = locus.GetMaxNtSector();
  EXPECT_EQ((nt + 1) % 63, 0u);
  EXPECT_LE(nt, 16777215u);
  EXPECT_GT(nt + 63, 16777215u);
  const Fdisk::AdvancedLocus none;
  EXPECT_EQ(none.GetLocus(), Locus{});
  EXPECT_EQ(none.GetMaxSector(), 0u);
}

// sfdisk and fdisk as the oracle: the CHS bytes sfdisk writes are what
// PackSector makes with the geometry 63 sectors and 255 heads, and fdisk
// reads them back as UnpackLocus does.
TEST(FdiskLocusOracle, PackSectorMatchesTheEntriesThatSfdiskWrites) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "fdisk"}), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("mbr.img");
  const std::string listing = dir.Join("chs.txt");
  {
    Testing::FileDisk create(image, 8388608);  // 4 GiB, sparse
  }
  const std::string recipe =
      "printf 'label: dos\\nstart=63, size=1985, type=83\\nstart=2048, size=204800, type=83, bootable\\n"
      "start=206848, size=4000000, type=7\\nstart=7000000, type=c\\n' | sfdisk -q '" +
      image + "' && fdisk -l -o Device,Start-C/H/S,End-C/H/S '" + image + "' > '" + listing + "'";
  ASSERT_EQ(Testing::RunShell(recipe), 0);

  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image, 512, {63, 254});
  std::vector<unsigned char> mbr(512);
  ASSERT_TRUE(disk->IoOp(Fdisk::DiskOpRead, 0, mbr.data(), 1).IsSuccess());

  // fdisk's view: one line per entry, "image1  C/H/S  C/H/S".
  std::ifstream in(listing);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(image, 0) == 0) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);

  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const unsigned char* e = mbr.data() + 446 + 16 * i;
    const unsigned long long start = Common::LoadLE32(e + 8);
    const unsigned long long size = Common::LoadLE32(e + 12);
    Fdisk::BiosLocus first = Bytes(e[0], 0, 0, 0);
    Fdisk::BiosLocus last = Bytes(e[4], 0, 0, 0);
    (void)Fdisk::PackSector(first, start, *disk);
    (void)Fdisk::PackSector(last, start + size - 1, *disk);
    EXPECT_EQ(first, Bytes(e[0], e[1], e[2], e[3]));
    EXPECT_EQ(last, Bytes(e[4], e[5], e[6], e[7]));

    Locus a, b;
    Fdisk::UnpackLocus(a, first, true);
    Fdisk::UnpackLocus(b, last, true);
    std::ostringstream expected;
    expected << a.cylinder << '/' << int(a.head) << '/' << int(a.sector) << ' ' << b.cylinder << '/'
             << int(b.head) << '/' << int(b.sector);
    std::istringstream fields(lines[i]);
    std::string device, chsStart, chsEnd;
    fields >> device >> chsStart >> chsEnd;
    EXPECT_EQ(chsStart + " " + chsEnd, expected.str());
  }
}

}  // namespace
