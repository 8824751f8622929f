// New NTFS volumes written by the processor at a partition's place in a disk
// image that sfdisk partitioned, checked with the ntfs-3g tools and
// sleuthkit: the layout, the system files byte for byte, and a file written
// and read back by ntfs-3g. The parameter calculation's common tail (cluster
// count, log, free clusters, hidden sectors, label) is done here, as the
// resize planning will do it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/text_helpers.h"
#include "testing/fdisk_disks.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"

namespace ntfs_format_volume_test {

using resizer::NTFSProcessor;
using Bytes = std::vector<unsigned char>;

constexpr unsigned long long kStart = 2048;

// The common tail of the parameter calculation for a new volume.
void NewVolumeTail(NTFSProcessor& p, unsigned long long sectors, const char* label) {
  const unsigned long long c = p.SectorsPerCluster(), s = p.GetSectorSize(), cb = c * s;
  unsigned long long log = 2097151 / c / s + 1;
  const unsigned long long clusters = (sectors - 1) / c;
  const unsigned long long bitmap = (clusters + 8 * cb - 1) / (8 * cb);
  const unsigned long long mftBitmap = (p.MftRecordCount() + 8 * cb - 1) / (8 * cb);
  // What a new volume carries: the system area without the MFT bitmap.
  const unsigned long long need = p.ReqBlocks(0) + log + mftBitmap;
  unsigned long long free = clusters - need - bitmap;
  const unsigned long long r = std::min((64ull << 20) / cb, (clusters + 99) / 100);
  const unsigned long long t = std::max(r, log);
  const unsigned long long u = std::min((clusters + 199) / 200, t - log);
  const unsigned long long w = 16383 / cb + 1;
  const unsigned long long grow = w * (std::min(free, u + w - 1) / w);
  log += grow;
  free -= grow;
  unsigned short text[256] = {};
  resizer::ConvertFromUtf8(text, label, static_cast<unsigned int>(std::strlen(label)));
  p.SetNewVolume(clusters, log, free, static_cast<unsigned int>(p.GetFirstSector()), text, false);
}

struct Formatted {
  std::string disk;       // the partitioned image
  std::string partition;  // the partition's sectors, copied out for ntfs-3g
  unsigned long long clusters = 0;
  unsigned long long systemEnd = 0;
  unsigned long long logClusters = 0;
  unsigned long long bitmapEnd = 0;  // one past $Bitmap's last cluster
  unsigned int sectorsPerCluster = 0;
  unsigned long long mftLcn = 0;
  unsigned long long mirrorLcn = 0;
};

using Testing::Quote;

// Copies `length` bytes of `from` at `offset` into a new file, only where
// the image holds data: the tools then read the partition as a volume of
// its own without gigabytes of holes passing through.
void CopySparse(const std::string& from, unsigned long long offset, unsigned long long length, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  ASSERT_EQ(ftruncate(out, static_cast<off_t>(length)), 0);
  std::vector<unsigned char> buffer(1 << 20);
  off_t at = static_cast<off_t>(offset);
  const off_t end = static_cast<off_t>(offset + length);
  while (at < end) {
    const off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0 || data >= end) break;
    const off_t hole = std::min<off_t>(lseek(in, data, SEEK_HOLE), end);
    for (off_t p = data; p < hole;) {
      const auto chunk = static_cast<std::size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buffer.size())));
      ASSERT_EQ(pread(in, buffer.data(), chunk, p), static_cast<ssize_t>(chunk));
      ASSERT_EQ(pwrite(out, buffer.data(), chunk, p - static_cast<off_t>(offset)), static_cast<ssize_t>(chunk));
      p += static_cast<off_t>(chunk);
    }
    at = hole;
  }
  close(in);
  close(out);
}

// An MBR disk with one NTFS partition of `partitionBytes` from sector 2048,
// formatted by the processor.
Formatted FormatDisk(const Testing::TempDir& dir, unsigned long long partitionBytes, unsigned int sectorBytes,
                     const FormatParameters& format, const char* label = "Kestrom") {
  Formatted f;
  f.disk = dir.Join("disk.img");
  f.partition = dir.Join("part.img");
  const unsigned long long sectors = partitionBytes / sectorBytes;
  const unsigned long long diskSectors = sectors + kStart + 8;
  const unsigned long long diskBytes = diskSectors * sectorBytes;
  EXPECT_EQ(Testing::RunShell("truncate -s " + std::to_string(diskBytes) + " " + Quote(f.disk) +
                              " && echo 'start=2048, size=" + std::to_string(sectors) + ", type=7' | sfdisk -q " +
                              Quote(f.disk) + " >/dev/null"),
            0);
  Testing::FileDisk disk(f.disk, diskSectors, sectorBytes);
  NTFSProcessor p;
  p.SetPlacement(&disk, 0, kStart, sectors, nullptr, nullptr, nullptr, nullptr);
  p.CalculateFormatParameters(format);
  NewVolumeTail(p, sectors, label);
  p.Format();
  f.clusters = p.ClusterCount();
  f.systemEnd = p.SystemAreaEnd(0);
  f.logClusters = p.LogClusters();
  const unsigned long long cb = static_cast<unsigned long long>(p.SectorsPerCluster()) * sectorBytes;
  f.bitmapEnd = f.systemEnd + 1 + f.logClusters + (f.clusters + 8 * cb - 1) / (8 * cb);
  f.sectorsPerCluster = p.SectorsPerCluster();
  f.mftLcn = p.MftLcn();
  f.mirrorLcn = p.MirrorLcn();
  CopySparse(f.disk, kStart * sectorBytes, partitionBytes, f.partition);
  return f;
}

std::string Field(const std::string& text, const std::string& name) {
  const auto at = text.find(name);
  if (at == std::string::npos) return "";
  const auto end = text.find('\n', at);
  std::string value = text.substr(at + name.size(), end - at - name.size());
  value.erase(0, value.find_first_not_of(" \t"));
  return value;
}

Bytes Cat(const std::string& image, const std::string& args) {
  const std::string out = Testing::Capture("ntfscat " + args + " " + Quote(image) + " 2>/dev/null");
  return Bytes(out.begin(), out.end());
}

void Put16(Bytes& b, unsigned int v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
void Put64(Bytes& b, std::uint64_t v) {
  Put32(b, static_cast<std::uint32_t>(v));
  Put32(b, static_cast<std::uint32_t>(v >> 32));
}

// The security descriptors, byte for byte.
const Bytes kSystemSd = {
    0x01, 0x00, 0x04, 0x80, 0x48, 0x00, 0x00, 0x00, 0x58, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x14, 0x00, 0x00, 0x00, 0x02, 0x00, 0x34, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00,  //
    0x89, 0x00, 0x12, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x18, 0x00, 0x89, 0x00, 0x12, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,  //
    0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,  //
    0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,  //
    0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00};
const Bytes kRootSd = {
    0x01, 0x00, 0x04, 0x80, 0x30, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x14, 0x00, 0x00, 0x00, 0x02, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 0x14, 0x00,  //
    0xFF, 0x01, 0x1F, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  //
    0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00,  //
    0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00};
Bytes OtherSd() {
  Bytes b = kSystemSd;
  // Mask 0x12019F in both entries.
  b[32] = 0x9F;
  b[33] = 0x01;
  b[52] = 0x9F;
  b[53] = 0x01;
  return b;
}

// The $AttrDef table, from its published rows.
Bytes ExpectedAttrDef() {
  struct Row {
    const char* name;
    std::uint32_t type, flags;
    std::uint64_t minimum, maximum;
  };
  const Row rows[] = {{"$STANDARD_INFORMATION", 0x10, 0x40, 48, 48},   {"$ATTRIBUTE_LIST", 0x20, 0x80, 0, ~0ull},
                      {"$FILE_NAME", 0x30, 0x42, 68, 578},             {"$VOLUME_VERSION", 0x40, 0x40, 8, 8},
                      {"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, ~0ull},  {"$VOLUME_NAME", 0x60, 0x40, 2, 256},
                      {"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},     {"$DATA", 0x80, 0x00, 0, ~0ull},
                      {"$INDEX_ROOT", 0x90, 0x40, 0, ~0ull},           {"$INDEX_ALLOCATION", 0xA0, 0x80, 0, ~0ull},
                      {"$BITMAP", 0xB0, 0x80, 0, ~0ull},               {"$SYMBOLIC_LINK", 0xC0, 0x80, 0, ~0ull},
                      {"$EA_INFORMATION", 0xD0, 0x40, 8, 8},           {"$EA", 0xE0, 0x00, 0, 65536}};
  Bytes b;
  for (const Row& row : rows) {
    const std::size_t at = b.size();
    for (const char* c = row.name; *c != 0; ++c) Put16(b, static_cast<unsigned char>(*c));
    b.resize(at + 128, 0);
    Put32(b, row.type);
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, row.flags);
    Put64(b, row.minimum);
    Put64(b, row.maximum);
  }
  b.resize(36000, 0);
  return b;
}

// The runs `ntfsinfo -v -i` shows for the attribute named `name` of type
// `type`: "lcn length" pairs, "hole length" for sparse runs.
std::vector<std::string> Runs(const std::string& image, unsigned int record, const std::string& type,
                              const std::string& name) {
  const std::string out =
      Testing::Capture("ntfsinfo -v -i " + std::to_string(record) + " " + Quote(image) + " 2>/dev/null");
  std::vector<std::string> runs;
  std::istringstream lines(out);
  std::string line;
  bool inAttribute = false, inRuns = false;
  while (std::getline(lines, line)) {
    if (line.rfind("Dumping attribute ", 0) == 0) {
      inAttribute = line.find(type) != std::string::npos;
      inRuns = false;
      continue;
    }
    if (!inAttribute) continue;
    if (line.find("Attribute name:") != std::string::npos && line.find("'" + name + "'") == std::string::npos &&
        !name.empty())
      inAttribute = false;
    if (line.find("Runlist:") != std::string::npos) {
      inRuns = true;
      continue;
    }
    if (inRuns) {
      std::istringstream words(line);
      std::string vcn, lcn, length;
      words >> vcn >> lcn >> length;
      if (vcn.rfind("0x", 0) != 0) {
        inRuns = false;
        continue;
      }
      runs.push_back((lcn == "<HOLE>" ? std::string("hole") : std::to_string(std::stoull(lcn, nullptr, 0))) + " " +
                     std::to_string(std::stoull(length, nullptr, 0)));
    }
  }
  return runs;
}

struct Case {
  const char* name;
  unsigned long long partitionBytes;
  unsigned int sectorBytes;
  unsigned int blockSize;
  unsigned int sectorsPerCluster;  // expected
  unsigned long long mftLcn, mirrorLcn;
  signed char recordCode;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NtfsFormatVolume : public ::testing::TestWithParam<Case> {};

TEST_P(NtfsFormatVolume, ToolsAcceptTheVolumeAndItsLayout) {
  const Case& k = GetParam();
  Testing::TempDir dir;
  FormatParameters format;
  format.BlockSize = k.blockSize;
  const Formatted f = FormatDisk(dir, k.partitionBytes, k.sectorBytes, format);
  const std::string part = Quote(f.partition);
  EXPECT_EQ(f.sectorsPerCluster, k.sectorsPerCluster);
  EXPECT_EQ(f.mftLcn, k.mftLcn);
  EXPECT_EQ(f.mirrorLcn, k.mirrorLcn);

  // The partition table is still the one sfdisk wrote (sfdisk counts in
  // sectors of any size; fdisk reads them at this size).
  const std::string table = Testing::Capture("fdisk -b " + std::to_string(k.sectorBytes) + " -l -o Start,Sectors,Id " +
                                             Quote(f.disk) + " 2>/dev/null | tail -1 | tr -s ' '");
  EXPECT_EQ(table, " 2048 " + std::to_string(k.partitionBytes / k.sectorBytes) + " 7\n");
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + part + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  EXPECT_EQ(Testing::NtfsAccountingFault(part), "");
  EXPECT_EQ(fix.find("FAILED"), std::string::npos) << fix;
  EXPECT_EQ(Testing::RunShell("ntfs-3g.probe --readonly " + part + " >/dev/null 2>&1"), 0);

  const std::string info = Testing::Capture("ntfsinfo -m " + part + " 2>/dev/null");
  EXPECT_EQ(Field(info, "Sector Size:"), std::to_string(k.sectorBytes)) << info;
  EXPECT_EQ(Field(info, "Cluster Size:"), std::to_string(k.sectorsPerCluster * k.sectorBytes)) << info;
  EXPECT_EQ(Field(info, "Volume Version:"), "1.2") << info;
  EXPECT_EQ(Field(info, "Volume Name:"), "Kestrom") << info;
  EXPECT_EQ(Field(info, "Volume Size in Clusters:"), std::to_string(f.clusters)) << info;
  EXPECT_EQ(Field(info, "LCN of Data Attribute for FILE_MFT:"), std::to_string(k.mftLcn)) << info;
  EXPECT_EQ(Field(info, "LCN of Data Attribute for File_MFTMirr:"), std::to_string(k.mirrorLcn)) << info;
  EXPECT_EQ(Field(info, "MFT Record Size:"), std::to_string(std::max(1024u, k.sectorBytes))) << info;
  // mkntfs picks the same record and index-buffer sizes for these sectors
  // and clusters.
  const std::string reference = dir.Join("mkntfs.img");
  ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(k.partitionBytes) + " " + Quote(reference) +
                              " && mkntfs -q -F -f -s " + std::to_string(k.sectorBytes) + " -c " +
                              std::to_string(k.sectorsPerCluster * k.sectorBytes) + " " + Quote(reference) +
                              " >/dev/null 2>&1"),
            0);
  const std::string theirs = Testing::Capture("ntfsinfo -m " + Quote(reference) + " 2>/dev/null");
  EXPECT_EQ(Field(info, "MFT Record Size:"), Field(theirs, "MFT Record Size:"));
  EXPECT_EQ(Field(info, "Index Block Size:"), Field(theirs, "Index Block Size:"));
  // The encoded record size of the boot sector.
  const Bytes boot = Testing::ReadFile(f.partition, 0, 512);
  EXPECT_EQ(static_cast<signed char>(boot[0x40]), k.recordCode);
  EXPECT_EQ(Testing::ReadFile(f.disk, kStart * k.sectorBytes, 512), boot);
  // The boot sector's copy in the partition's last sector.
  const unsigned long long sectors = k.partitionBytes / k.sectorBytes;
  EXPECT_EQ(Testing::ReadFile(f.partition, (sectors - 1) * k.sectorBytes, 512), boot);
  // The hidden sectors are the partition start.
  EXPECT_EQ(boot[0x1C] | boot[0x1D] << 8 | boot[0x1E] << 16, static_cast<int>(kStart));

  // The 11 entries of the root, and no record past 15 in use.
  const std::string listing = Testing::Capture("ntfsls -a -s " + part + " 2>/dev/null");
  std::set<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line != "..") names.insert(line);
  EXPECT_EQ(names, (std::set<std::string>{".", "$AttrDef", "$BadClus", "$Bitmap", "$Boot", "$LogFile", "$MFT",
                                          "$MFTMirr", "$Quota", "$UpCase", "$Volume"}))
      << listing;
  const Bytes mftBitmap = Cat(f.partition, "-a 0xB0 -i 0");
  ASSERT_GE(mftBitmap.size(), 4u);
  EXPECT_EQ(mftBitmap[0], 0xFF);
  EXPECT_EQ(mftBitmap[1], 0xFF);
  for (std::size_t i = 2; i < mftBitmap.size(); ++i) EXPECT_EQ(mftBitmap[i], 0) << i;

  // $Bad: one hole over the whole volume.
  EXPECT_EQ(Runs(f.partition, 8, "(0x80)", "$Bad"), (std::vector<std::string>{"hole " + std::to_string(f.clusters)}));

  // sleuthkit's allocated clusters are exactly the system area, $LogFile
  // and $Bitmap.
  const std::string blocks = Testing::Capture("blkls -a -l -o " + std::to_string(kStart) + " -b " +
                                              std::to_string(k.sectorBytes) + " " + Quote(f.disk) + " 2>/dev/null");
  std::istringstream rows(blocks);
  unsigned long long allocated = 0, expectedNext = 0;
  bool ordered = true;
  for (std::string row; std::getline(rows, row);) {
    const auto bar = row.find('|');
    if (bar == std::string::npos || row.substr(bar) != "|a" || row[0] < '0' || row[0] > '9') continue;
    if (std::stoull(row.substr(0, bar)) != expectedNext) ordered = false;
    ++expectedNext;
    ++allocated;
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(allocated, f.bitmapEnd) << blocks.substr(0, 400);

  // $AttrDef and the security descriptors as published.
  EXPECT_EQ(Cat(f.partition, "-i 4"), ExpectedAttrDef());
  for (unsigned int n : {0u, 1u, 2u, 4u, 6u, 7u, 8u, 10u}) EXPECT_EQ(Cat(f.partition, "-a 0x50 -i " + std::to_string(n)), kSystemSd) << n;
  EXPECT_EQ(Cat(f.partition, "-a 0x50 -i 5"), kRootSd);
  for (unsigned int n : {3u, 9u, 11u, 12u, 13u, 14u, 15u})
    EXPECT_EQ(Cat(f.partition, "-a 0x50 -i " + std::to_string(n)), OtherSd()) << n;
  EXPECT_NE(Testing::Capture("ntfsinfo -i 5 " + part + " 2>/dev/null").find("$SECURITY_DESCRIPTOR"), std::string::npos);

  // A file written by ntfs-3g reads back, and the volume stays consistent.
  const std::string payload = dir.Join("payload");
  ASSERT_EQ(Testing::RunShell("head -c 200000 /dev/urandom > " + Quote(payload)), 0);
  ASSERT_EQ(Testing::RunShell("ntfscp -q " + part + " " + Quote(payload) + " /payload.bin 2>&1"), 0);
  EXPECT_EQ(Testing::RunShell("ntfscat " + part + " /payload.bin 2>/dev/null | cmp -s - " + Quote(payload)), 0);
  EXPECT_EQ(Testing::NtfsAccountingFault(part), "");
  EXPECT_EQ(Testing::RunShell("ntfsfix -n " + part + " >/dev/null 2>&1"), 0);
}

// The processor's own full reading accepts what it formatted: every record,
// index and cluster claim checked, the free count and the used clusters as
// written, and the records past 15 free but holding $STANDARD_INFORMATION.
TEST_P(NtfsFormatVolume, TheFullReadingAcceptsTheNewVolume) {
  const Case& k = GetParam();
  Testing::TempDir dir;
  FormatParameters format;
  format.BlockSize = k.blockSize;
  const Formatted f = FormatDisk(dir, k.partitionBytes, k.sectorBytes, format);
  Testing::FileDisk disk(f.disk, k.partitionBytes / k.sectorBytes + kStart + 8, k.sectorBytes);
  NTFSProcessor p;
  p.SetPlacement(&disk, 0, kStart, k.partitionBytes / k.sectorBytes, nullptr, nullptr, nullptr, nullptr);
  p.ReadSuperblock();
  p.ReadControlStructures(0, nullptr);
  EXPECT_EQ(p.ClusterCount(), f.clusters);
  EXPECT_EQ(p.FreeBlocks(), f.clusters - f.bitmapEnd);
  EXPECT_EQ(p.LogClusters(), f.logClusters);
  EXPECT_EQ(p.BadBlocks(), 0u);
  EXPECT_EQ(p.BootClusters(), (8191 / (k.sectorsPerCluster * k.sectorBytes)) + 1);
  EXPECT_EQ(p.FirstRunRecords(), 16u);
  EXPECT_EQ(std::string(p.Label(), p.Label() + 7), "Kestrom");
  for (unsigned long long r = 16; r < p.MftRecordCount(); ++r) {
    NTFSProcessor::FileRecord record(p);
    record.Load(r);
    EXPECT_FALSE(record.InUse()) << r;
    EXPECT_EQ(Common::LoadLE32(record.Data() + record.Header().attrOffset.Get()), resizer::kAttrStandardInformation);
  }
  // Used for the full reading: everything up to the end of $Bitmap except
  // what a restore rebuilds (the MFT bitmap, $LogFile and $Bitmap).
  resizer::Bitmap used;
  p.GetBitmap(used);
  ASSERT_EQ(used.Count(), f.clusters);
  const unsigned long long bitmapFirst = f.systemEnd + 1 + f.logClusters;
  for (unsigned long long c = 0; c < f.clusters; ++c) {
    const bool expected = c < f.bitmapEnd && c != f.mftLcn - 1 && !(c > f.systemEnd && c < f.bitmapEnd);
    ASSERT_EQ(used.Get(c), expected) << c << " (log from " << f.systemEnd + 1 << ", bitmap from " << bitmapFirst << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, NtfsFormatVolume,
    ::testing::Values(Case{"s512_2GiB", 2ull << 30, 512, 0, 8, 3, 49, -10},
                      // 200 MiB: one sector per cluster (the 256 MiB rule
                      // raised to 1).
                      Case{"s512_200MiB", 200ull << 20, 512, 0, 1, 17, 384, 2},
                      // 4096-byte sectors and two of them a cluster: the
                      // 4096-byte records are encoded as -12.
                      Case{"s4096_4GiB", 4ull << 30, 4096, 2, 2, 2, 32, -12},
                      // 32 KiB clusters hold 32 records: 16 to 31 are free.
                      Case{"s512_16GiB", 16ull << 30, 512, 64, 64, 2, 10, -10}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace

namespace ntfs_format_volume_test {

using resizer::NTFSAttrHeader;

// A processor placed on a sparse image file, its sizes chosen for `format`.
struct Planned {
  Planned(unsigned long long sectors, unsigned int sectorBytes, const FormatParameters& format)
      : disk(dir.Join("volume.img"), sectors, sectorBytes) {
    p.SetPlacement(&disk, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    p.CalculateFormatParameters(format);
  }
  Bytes Sector(unsigned long long n) const {
    return Testing::ReadFile(disk.Path(), n * p.GetSectorSize(), p.GetSectorSize());
  }
  Testing::TempDir dir;
  Testing::FileDisk disk;
  NTFSProcessor p;
};

TEST(NtfsFormatLayout, SizesAndTheSystemAreaForEachClusterClass) {
  FormatParameters none;
  Planned two(4194304, 512, none);
  const NTFSProcessor& p = two.p;
  EXPECT_EQ(p.SectorsPerCluster(), 8u);
  EXPECT_EQ(p.RecordBytes(), 1024u);
  EXPECT_EQ(p.IndexSectors() * 512, 4096u);
  EXPECT_EQ(p.MftRecordCount(), 16u);
  EXPECT_EQ(p.MirrorRecordCount(), 4u);
  EXPECT_EQ(p.FirstRunRecords(), 16u);
  EXPECT_EQ(p.BootClusters(), 2u);
  EXPECT_EQ(p.MftLcn(), 3u);
  EXPECT_EQ(p.MirrorLcn(), 49u);
  EXPECT_EQ(p.FileFirstBlock(resizer::kRecordUpCase), 7u);
  EXPECT_EQ(p.FileFirstBlock(resizer::kRecordAttrDef), 39u);
  // The layouts at 8, 16, 32, 64 and 128 sectors per cluster.
  for (unsigned int k = 0; k <= 4; ++k) {
    const unsigned long long c = 8ull << k;
    const unsigned long long boot = 8191 / (c * 512) + 1;
    const unsigned long long mirror = 16 * 2 / c + 131071 / c / 512 + 7 / c + boot + 1 + 3 + 35999 / c / 512;
    EXPECT_EQ(p.SystemAreaEnd(k), mirror + 7 / c) << k;
    // The new volume's carried clusters at that class.
    EXPECT_EQ(p.ReqBlocks(k), p.SystemAreaEnd(k)) << k;
  }
  EXPECT_EQ(p.SystemAreaEnd(0), 49u);
  EXPECT_EQ(p.SystemAreaEnd(5), 0u);

  // Under 256 MiB: one sector a cluster; the smallest-size flag likewise.
  Planned small(409600, 512, none);
  EXPECT_EQ(small.p.SectorsPerCluster(), 1u);
  FormatParameters minimal;
  minimal.MinimizeSize = true;
  EXPECT_EQ(Planned(4194304, 512, minimal).p.SectorsPerCluster(), 1u);
  // An explicit cluster is kept when the partition is large enough, and
  // halved when not; larger records raise the cluster to their size.
  FormatParameters explicit16;
  explicit16.BlockSize = 16;
  EXPECT_EQ(Planned(16ull << 20, 512, explicit16).p.SectorsPerCluster(), 16u);
  EXPECT_EQ(Planned(4194304, 512, explicit16).p.SectorsPerCluster(), 8u);
  FormatParameters records;
  records.FileRecordSize = 4;
  Planned big(409600, 512, records);
  EXPECT_EQ(big.p.SectorsPerCluster(), 4u);
  EXPECT_EQ(big.p.RecordSectors(), 4u);
  EXPECT_EQ(big.p.IndexSectors(), 8u);
  // 4096-byte sectors: records and index buffers of one sector.
  FormatParameters two4k;
  two4k.BlockSize = 2;
  Planned four(1 << 20, 4096, two4k);
  EXPECT_EQ(four.p.SectorsPerCluster(), 2u);
  EXPECT_EQ(four.p.RecordSectors(), 1u);
  EXPECT_EQ(four.p.IndexSectors(), 1u);
  EXPECT_EQ(four.p.EncodeSectorsCount(1), static_cast<signed char>(0xF4));
}

TEST(NtfsFormatLayout, RefusalsAndInternalErrors) {
  // Sectors below 512 bytes.
  NTFSProcessor tiny;
  tiny.SetGeometry(256, 1, 0, 4, 0);
  FormatParameters none;
  EXPECT_EQ(ResizerTest::CodeOf([&] { tiny.CalculateFormatParameters(none); }), 0x70007u);
  // A cluster of 3 sectors.
  FormatParameters three;
  three.BlockSize = 3;
  Testing::TempDir dir;
  Testing::FileDisk disk(dir.Join("volume.img"), 1 << 20, 512);
  NTFSProcessor p;
  p.SetPlacement(&disk, 0, 0, 1 << 20, nullptr, nullptr, nullptr, nullptr);
  try {
    p.CalculateFormatParameters(three);
    ADD_FAILURE() << "a 3-sector cluster was accepted";
  } catch (const resizer::FormatImpossible& e) {
    EXPECT_EQ(ResizerTest::TextOf(e), "Format impossible");
  }
  p.CalculateFormatParameters(none);
  EXPECT_INTERNAL((void)p.FileFirstBlock(3), "Internal error: invalid FILE record number in FileFirstBlock");
  EXPECT_INTERNAL((void)p.GetFileNameStream(11, nullptr),
                  "Internal error: invalid FILE record number in GetFileNameStream");
  EXPECT_EQ(p.GetFileNameStream(5, nullptr), 68u);
  EXPECT_EQ(p.GetFileNameStream(2, nullptr), 82u);
  NTFSProcessor::FileRecord record(p);
  record.Create(20);
  NTFSAttrHeader* position = record.Attributes();
  EXPECT_INTERNAL(p.CreateNonresAttr(record, position, resizer::kAttrData, nullptr, 10, 0),
                  "Internal error: non-resident attribute can't have zero size");
  NTFSProcessor::FileRecord expandable(p, true);
  expandable.Create(20);
  EXPECT_INTERNAL(p.InitFileRecord(expandable), "Internal error: init called for expandable record");
  p.CreateNonresAttr(record, position, resizer::kAttrData, nullptr, 10, 5000);
  EXPECT_INTERNAL(p.InitFileRecord(record), "Internal error: record not initialized");
  NTFSProcessor::FileRecord unloaded(p);
  EXPECT_INTERNAL(p.InitFileRecord(unloaded), "Internal error: record not initialized");
  // Format before the parameter calculation's tail ran.
  EXPECT_INTERNAL(p.Format(), "Internal error: format parameters not calculated");
}

// The attribute CreateNonresAttr builds: one run of whole clusters, sizes,
// the name before the mapping pairs.
TEST(NtfsFormatLayout, NonResidentAttributesHoldOneRun) {
  FormatParameters none;
  Planned two(4194304, 512, none);
  NewVolumeTail(two.p, 4194304, "");
  NTFSProcessor::FileRecord record(two.p);
  record.Create(0);
  NTFSAttrHeader* position = record.Attributes();
  two.p.CreateNonresAttr(record, position, resizer::kAttrIndexAllocation, "$I30", 48, 4097);
  const NTFSAttrHeader* attr = record.FindAttr(resizer::kAttrIndexAllocation, 0, u"$I30", 4);
  ASSERT_NE(attr, nullptr);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(position), reinterpret_cast<const unsigned char*>(attr) + attr->attrLength.Get());
  const auto& non = reinterpret_cast<const resizer::NTFSNonresAttr&>(*attr);
  EXPECT_EQ(attr->nonResident, 1);
  EXPECT_EQ(attr->nameOffset.Get(), 64u);
  EXPECT_EQ(non.runsOffset.Get(), 72u);
  EXPECT_EQ(non.lastVcn.Get(), 1u);
  EXPECT_EQ(non.allocatedSize.Get(), 8192u);
  EXPECT_EQ(non.dataSize.Get(), 4097u);
  EXPECT_EQ(non.initializedSize.Get(), 4097u);
  NTFSProcessor::Runlist runs(two.p, *attr);
  unsigned long long lcn = 0, length = 0;
  ASSERT_TRUE(runs.GetRun(lcn, length));
  EXPECT_EQ(lcn, 48u);
  EXPECT_EQ(length, 2u);
  EXPECT_FALSE(runs.GetRun(lcn, length));
}

// The boot area's own loader: the fields, the texts, and the loader
// sector's counted name that a cluster change recognises.
TEST(NtfsFormatLayout, TheBootAreaCarriesTheLoaderTextsAndName) {
  FormatParameters none;
  const unsigned long long sectors = 409600;
  Planned v(sectors, 512, none);
  NewVolumeTail(v.p, sectors, "");
  v.p.Format();
  const Bytes area0 = Testing::ReadFile(v.disk.Path(), 0, 3362);
  const unsigned char* boot = area0.data();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot + 3), 8), "NTFS    ");
  EXPECT_EQ(boot[0], 0xEB);
  EXPECT_EQ(boot[1], 0x52);
  EXPECT_EQ(boot[0x15], 0xF8);
  EXPECT_EQ(Common::LoadLE32(boot + 0x24), 0x00800080u);
  EXPECT_EQ(Common::LoadLE16(boot + 0x1FE), 0xAA55u);
  EXPECT_EQ(Common::LoadLE64(boot + 0x28), v.p.ClusterCount());
  const std::string area(reinterpret_cast<const char*>(boot), 3362);
  for (const char* text : {"A disk read error occurred", "NTLDR is missing", "NTLDR is compressed",
                           "Press Ctrl+Alt+Del to restart"})
    EXPECT_NE(area.find(text), std::string::npos) << text;
  const unsigned char loader[12] = {5, 0, 'N', 0, 'T', 0, 'L', 0, 'D', 0, 'R', 0};
  EXPECT_EQ(std::memcmp(boot + 512, loader, 12), 0);
  EXPECT_EQ(v.Sector(sectors - 1), Bytes(boot, boot + 512));
  // With one sector a cluster every cluster of the used area is written in
  // full, and the boot sector's copy once more.
  EXPECT_EQ(v.p.GetSectorsWritten(), v.p.ClusterCount() - v.p.FreeBlocks() + 1);
}

// The root directory: its index root holds only the end entry pointing to
// buffer 0, and buffer 0 the 11 system files sorted by name, each with the
// record's sequence number. The volume record carries the check flag.
TEST(NtfsFormatLayout, TheRootIndexAndTheVolumeRecord) {
  FormatParameters none;
  const unsigned long long sectors = 409600;
  Planned v(sectors, 512, none);
  NewVolumeTail(v.p, sectors, "Root");
  unsigned short label[256] = {'R', 'o', 'o', 't'};
  v.p.SetNewVolume(v.p.ClusterCount(), v.p.LogClusters(), v.p.FreeBlocks(), 0, label, true);
  v.p.Format();

  NTFSProcessor::FileRecord root(v.p);
  root.Load(resizer::kRecordRoot);
  EXPECT_NE(root.Header().recordFlags.Get() & resizer::kRecordDirectory, 0);
  const NTFSAttrHeader* index = root.FindAttr(resizer::kAttrIndexRoot, 0, u"$I30", 4);
  ASSERT_NE(index, nullptr);
  ASSERT_EQ(resizer::ResidentLength(*index), 56u);
  const unsigned char* value = resizer::ResidentValue(*index);
  EXPECT_EQ(Common::LoadLE32(value + 8), 4096u);                // buffer bytes
  EXPECT_EQ(value[12], 8u);                                     // 512-byte units
  EXPECT_EQ(Common::LoadLE16(value + 32 + 8), 24u);             // the one entry
  EXPECT_EQ(Common::LoadLE32(value + 32 + 12), 3u);             // child, last
  EXPECT_EQ(Common::LoadLE64(value + 32 + 16), 0u);             // buffer 0

  const unsigned long long first = v.p.MirrorLcn() - 8;  // 4096 bytes of 512-byte clusters
  Bytes buffer = Testing::ReadFile(v.disk.Path(), first * 512, 4096);
  ASSERT_TRUE(resizer::UnpatchRecord(buffer.data(), resizer::kNTFSIndexUsaOffset, 4096));
  ASSERT_EQ(Common::LoadLE32(buffer.data()), resizer::kNTFSIndexMagic);
  std::vector<std::string> names;
  unsigned int at = 24 + Common::LoadLE32(buffer.data() + 24);
  for (;;) {
    const unsigned char* entry = buffer.data() + at;
    if ((Common::LoadLE32(entry + 12) & resizer::kIndexEntryLast) != 0) break;
    const unsigned long long record = Common::LoadLE32(entry);
    EXPECT_EQ(Common::LoadLE16(entry + 6), record == 0 ? 1u : record);
    const unsigned char* key = entry + 16;
    std::string name;
    for (unsigned int i = 0; i < key[64]; ++i) name += static_cast<char>(key[66 + 2 * i]);
    names.push_back(name);
    at += Common::LoadLE16(entry + 8);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"$AttrDef", "$BadClus", "$Bitmap", "$Boot", "$LogFile", "$MFT",
                                             "$MFTMirr", "$Quota", "$UpCase", "$Volume", "."}));

  NTFSProcessor::FileRecord volume(v.p);
  volume.Load(resizer::kRecordVolume);
  const NTFSAttrHeader* info = volume.FindAttr(resizer::kAttrVolumeInformation, 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(resizer::ResidentValue(*info)[8], 1u);
  EXPECT_EQ(resizer::ResidentValue(*info)[9], 2u);
  EXPECT_EQ(Common::LoadLE16(resizer::ResidentValue(*info) + 10), resizer::kVolumeDirty);
  const NTFSAttrHeader* name = volume.FindAttr(resizer::kAttrVolumeName, 0);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(resizer::ResidentLength(*name), 8u);
}

// A write that fails ends the format with the write error.
TEST(NtfsFormatLayout, AFailedWriteEndsTheFormat) {
  Testing::TempDir dir;
  Testing::FileDisk file(dir.Join("volume.img"), 409600, 512);
  Testing::FaultyDisk disk(&file);
  NTFSProcessor p;
  p.SetPlacement(&disk, 0, 0, 409600, nullptr, nullptr, nullptr, nullptr);
  FormatParameters none;
  p.CalculateFormatParameters(none);
  NewVolumeTail(p, 409600, "");
  // The MFT's first sector.
  disk.FailSector(p.MftLcn(), 0);
  EXPECT_EQ(ResizerTest::CodeOf([&] { p.Format(); }), 0x70004u);
}

}  // namespace
