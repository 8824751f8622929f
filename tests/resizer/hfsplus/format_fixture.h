#pragma once

// New HFS+ and HFSX volumes made through the imaging core's Format on a
// sparse image of a given sector size, and the judgement every tool gives
// of a volume: file, blkid, grub-fstest, 7-Zip, partclone (its used blocks
// equal to the allocation file as written) and our strict full read.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/utf8_form.h"
#include "resizer/bitmap_views.h"
#include "resizer/errors.h"
#include "resizer/partition_operations.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"

namespace HfsFormat {

using Testing::Quote;

struct Formatted {
  std::string error;  // the error's text, empty on success
  unsigned int code = 0;
  bool journaled = false;
  // The plan of a processor with the same geometry: the HFSX metadata zone
  // and the reserved blocks it starts from.
  unsigned int zoneStart = 0, zoneEnd = 0, reservedAtPlan = 0;
};

// Formats `bytes` of the image (made sparse when absent) as HFS+ (type 7)
// or HFSX (type 8); `blockSectors` 0 for the default block size.
inline Formatted FormatImage(const std::string& image, unsigned long long bytes, unsigned int sectorSize, bool hfsx,
                             unsigned int blockSectors = 0) {
  Formatted f;
  resizer::NewHandler scope;
  EnableHFSPLUS();
  EnableHFSX();
  Testing::FileDisk disk(image, bytes / sectorSize, sectorSize);
  PartitionParameters self;
  self.Disk = &disk;
  self.SectorSize = sectorSize;
  self.FirstSector = 0;
  self.Size = bytes / sectorSize;
  FormatParameters fp;
  fp.FS = static_cast<fs_type>(hfsx ? 8 : 7);
  fp.BlockSize = blockSectors;
  const Common::Error e = resizer::entry::Format(self, fp);
  f.code = e.GetCode();
  f.error = e.Failed() ? ResizerTest::TextOf(e) : "";
  if (e.Failed()) return f;
  f.journaled = (HfsTest::HeaderWord(image, 4) & 0x2000) != 0;
  if (hfsx) {
    auto plan = CopyOnlyTest::Place<resizer::HFSXProcessor>(&disk);
    plan->CalculateParameters(fp, nullptr);
    f.zoneStart = plan->zoneStart;
    f.zoneEnd = plan->zoneEnd;
    f.reservedAtPlan = plan->reservedBlocks;
  }
  return f;
}

inline std::string Utf8(const std::vector<unsigned short>& units) {
  std::string out;
  for (const unsigned short u : units) Common::AppendUtf8(out, u);
  return out;
}

// The allocation file as it lies in the image (its extents in the
// header), as a bitmap of the volume's blocks.
inline resizer::Bitmap AllocationBits(const std::string& image) {
  const unsigned int blockSize = HfsTest::HeaderWord(image, 40);
  const unsigned int blocks = HfsTest::HeaderWord(image, 44);
  std::vector<unsigned char> bytes;
  for (unsigned int i = 0; i < 8; ++i) {
    const unsigned int start = HfsTest::HeaderWord(image, 112 + 16 + 8 * i);
    const unsigned int count = HfsTest::HeaderWord(image, 112 + 20 + 8 * i);
    if (count == 0) break;
    const std::vector<unsigned char> part =
        Testing::ReadFile(image, static_cast<std::size_t>(start) * blockSize, static_cast<std::size_t>(count) * blockSize);
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  resizer::Bitmap bits;
  bits.Init(blocks, 0);
  for (unsigned long long b = 0; b < blocks && b / 8 < bytes.size(); ++b)
    if ((bytes[b / 8] >> (7 - b % 8) & 1) != 0) bits.SetRange(b, b + 1, true);
  return bits;
}

// The first block where two bitmaps differ, or the count when none.
inline unsigned long long FirstDifference(const resizer::Bitmap& a, const resizer::Bitmap& b) {
  const unsigned long long n = std::min(a.Count(), b.Count());
  for (unsigned long long i = 0; i < n; ++i)
    if (a.Get(i) != b.Get(i)) return i;
  return a.Count() == b.Count() ? n : n;
}

// Every tool's view of the volume; `label` as UTF-8 (slashes of the
// stored name shown as colons).
inline void JudgeVolume(const std::string& image, unsigned int sectorSize, bool hfsx, const std::string& label,
                        bool blkidLabel = true, bool sevenZip = true) {
  const unsigned int blocks = HfsTest::HeaderWord(image, 44);
  const unsigned int freeBlocks = HfsTest::HeaderWord(image, 48);
  const unsigned int blockSize = HfsTest::HeaderWord(image, 40);

  const std::string file = Testing::Capture("file -s " + Quote(image) + " 2>&1");
  EXPECT_NE(file.find(hfsx ? "Apple HFS Plus Extended version 5 data" : "Apple HFS Plus version 4 data"), std::string::npos)
      << "file (package file): " << file;
  EXPECT_NE(file.find("number of blocks: " + std::to_string(blocks)), std::string::npos) << file;
  EXPECT_NE(file.find("free blocks: " + std::to_string(freeBlocks)), std::string::npos) << file;

  const std::string blkid = Testing::Capture("blkid -p -o export " + Quote(image) + " 2>&1");
  EXPECT_NE(blkid.find(std::string("TYPE=") + (hfsx ? "hfsplus" : "hfsplus")), std::string::npos)
      << "blkid (util-linux): " << blkid;
  EXPECT_NE(blkid.find("UUID="), std::string::npos) << blkid;
  if (blkidLabel) {
    EXPECT_EQ(Testing::Capture("blkid -p -s LABEL -o value " + Quote(image)), label + "\n") << blkid;
  }

  int status = 0;
  const std::string grub = Testing::Capture("grub-fstest " + Quote(image) + " -- ls -l 2>&1", &status);
  EXPECT_EQ(status, 0) << "grub-fstest (grub-common): " << grub;
  EXPECT_NE(grub.find("Label `" + label + "'"), std::string::npos) << grub;
  const std::string root = Testing::Capture("grub-fstest " + Quote(image) + " ls / 2>&1", &status);
  EXPECT_EQ(status, 0) << root;

  if (sevenZip) {
    const std::string listing = Testing::Capture("7zz l " + Quote(image) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << "7zz (package 7zip): " << listing;
  }

  const resizer::Bitmap written = AllocationBits(image);
  const resizer::Bitmap partclone = HfsTest::PartcloneUsed(image, blocks, blockSize);
  EXPECT_EQ(FirstDifference(partclone, written), written.Count()) << "partclone's used blocks against the allocation file";
  EXPECT_EQ(resizer::SimpleCount(written, 0, written.Count()), blocks - freeBlocks);

  resizer::NewHandler scope;
  auto disk = Testing::FileDisk::Open(image, sectorSize);
  std::unique_ptr<resizer::HFSPlusProcessor> p;
  if (hfsx)
    p = HfsTest::Open<resizer::HFSXProcessor>(disk.get());
  else
    p = HfsTest::Open(disk.get());
  EXPECT_EQ(ResizerTest::CodeOf([&] { p->ReadControlStructures(0, nullptr); }), 0u) << "our strict full read";
  resizer::Bitmap ours;
  p->GetBitmap(ours);
  EXPECT_EQ(FirstDifference(ours, written), written.Count()) << "our used blocks against the allocation file";
}

}  // namespace HfsFormat
