// NTFS resize, move and copy end to end over a volume made by mkntfs and the
// ntfs-3g tools (make_ntfs_split.sh): to another disk with equal, halved and
// quartered clusters, grown in place, moved up and down over itself on one
// disk image; every destination checked with ntfsfix, ntfsresize --info --force (its cluster accounting),
// ntfsinfo, fls and the files' contents through ntfscat. And the parameter
// calculation's rows: refusals, the log sizes and the minimal size.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "resizer/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/partition_operations.h"
#include "resizer/parameters.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ntfs/ntfs_volume_cache.h"

namespace ntfs_resize_test {

using resizer::NTFSProcessor;

// A processor whose counts the test sets, for the calculation's rows.
class Counted : public NTFSProcessor {
 public:
  Counted(unsigned long long sectors, unsigned int spc, unsigned long long carried, unsigned long long bad = 0) {
    SetPlacement(nullptr, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    SetGeometry(512, spc, (sectors - 1) / spc, 2, 64);
    m_reqBlocks[0] = carried;
    badBlocks = bad;
  }
};

TEST(NtfsResizeParameters, LogSizesAndTheMinimalSize) {
  // 4 KiB clusters with ample room: 64 MiB of log at 100 GiB (a new
  // volume), 512 + 1,312 clusters at 1 GiB (a resize keeping the cluster).
  {
    NTFSProcessor p;
    p.SetPlacement(nullptr, 512, 0, 100ull << 21, nullptr, nullptr, nullptr, nullptr);
    FormatParameters fp;
    fp.BlockSize = 8;
    p.CalculateParameters(fp, nullptr);
    EXPECT_EQ(p.ClusterCount(), 26214399u);
    EXPECT_EQ(p.LogClusters(), 16384u);
  }
  {
    Counted source(1ull << 20, 8, 1000);
    NTFSProcessor p;
    p.SetPlacement(nullptr, 512, 0, 1ull << 21, nullptr, nullptr, nullptr, nullptr);
    p.CalculateParameters(FormatParameters(), &source);
    EXPECT_EQ(p.ClusterCount(), 262143u);
    EXPECT_EQ(p.LogClusters(), 512u + 1312u);
  }
  // Carried data, log and MFT bitmap of 1,000 clusters: one bitmap cluster.
  Counted source(1ull << 21, 8, 1000 - 512 - 1);
  NTFSProcessor destination;
  destination.SetPlacement(nullptr, 512, 0, 1ull << 21, nullptr, nullptr, nullptr, nullptr);
  FormatParameters fp;
  fp.MinimizeSize = true;
  destination.CalculateParameters(fp, &source);
  EXPECT_EQ(destination.ClusterCount(), 1001u);
  EXPECT_EQ(destination.GetFSSectors(), 8u * 1001 + 1);
  EXPECT_EQ(destination.FreeBlocks(), 0u);
}

TEST(NtfsResizeParameters, Refusals) {
  Counted source(1ull << 21, 8, 2000);
  {
    NTFSProcessor destination;
    destination.SetPlacement(nullptr, 512, 0, 1ull << 21, nullptr, nullptr, nullptr, nullptr);
    FormatParameters fp;
    fp.BlockSize = 3;
    EXPECT_EQ(ResizerTest::CodeOf([&] { destination.CalculateParameters(fp, &source); }), 0x70008u);
    fp.BlockSize = 0;
    destination.CalculateParameters(fp, &source);
    EXPECT_EQ(destination.SectorsPerCluster(), 8u);
    // A larger cluster is planned (ntfs_enlarge_test.cpp resizes to it).
    fp.BlockSize = 16;
    destination.CalculateParameters(fp, &source);
    EXPECT_EQ(destination.SectorsPerCluster(), 16u);
  }
  {
    // Too small for what the source carries.
    NTFSProcessor destination;
    destination.SetPlacement(nullptr, 512, 0, 8 * 2500, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(ResizerTest::CodeOf([&] { destination.CalculateParameters(FormatParameters(), &source); }),
              0x70008u);
  }
  {
    NTFSProcessor destination;
    destination.SetPlacement(nullptr, 4096, 0, 1ull << 18, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(ResizerTest::CodeOf([&] { destination.CalculateParameters(FormatParameters(), &source); }),
              0x7002Du);
  }
  {
    // Bad clusters refuse only a move over the source on its own disk.
    Testing::TempDir dir;
    Testing::FileDisk disk(dir.Join("disk.img"), 3ull << 20);
    Testing::FileDisk other(dir.Join("other.img"), 1ull << 21);
    Counted bad(1ull << 21, 8, 2000, 3);
    bad.SetPlacement(&disk, 512, 0, 1ull << 21, nullptr, nullptr, nullptr, nullptr);
    NTFSProcessor overlapping;
    overlapping.SetPlacement(&disk, 512, 1ull << 20, 1ull << 21, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(ResizerTest::CodeOf([&] { overlapping.CalculateParameters(FormatParameters(), &bad); }),
              0x70023u);
    NTFSProcessor elsewhere;
    elsewhere.SetPlacement(&other, 512, 0, 1ull << 21, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(ResizerTest::CodeOf([&] { elsewhere.CalculateParameters(FormatParameters(), &bad); }), 0u);
  }
}

// ---- End to end ------------------------------------------------------------------

struct Case {
  const char* name;
  unsigned int factor;           // source / destination sectors per cluster
  bool sameDisk;                 // destination on the source's disk image
  long long destinationStart;    // sectors; the source starts at `sourceStart`
  unsigned long long sourceStart;
  long long extra;               // destination size minus source size, sectors
  bool keepStart;
  const char* label = nullptr;
  unsigned int sector = 512;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string Sha(const std::string& image, const std::string& name) {
  return Testing::Capture("ntfscat " + image + " /" + name + " 2>/dev/null | sha256sum");
}

std::map<std::string, std::string> Contents(const std::string& image) {
  std::map<std::string, std::string> out;
  std::istringstream names(Testing::Capture("ntfsls " + image + " 2>/dev/null"));
  std::string name;
  while (names >> name) out[name] = Sha(image, name);
  return out;
}

class NtfsResize : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    volume = dir.Join("volume.img");
    const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_ntfs_split.sh");
    ss = GetParam().sector;
    ASSERT_TRUE(NtfsTest::CachedVolume(script, std::to_string(ss), volume))
        << "making the volume (needs mkntfs and the ntfs-3g tools)";
    ASSERT_EQ(Testing::RunShell("head -c 20000 /dev/urandom >" + dir.Join("paging") + " && ntfscp -q " + volume + " " +
                                dir.Join("paging") + " /pagefile.sys"),
              0);
    ASSERT_EQ(Testing::RunShell("for i in 1 2 3; do head -c $((i * 7000)) /dev/urandom >" + dir.Join("data") +
                                "$i; ntfscp -q " + volume + " " + dir.Join("data") + "$i /data$i.bin || exit 1; done"),
              0);
    before = Contents(volume);
    ASSERT_GT(before.size(), 6u);
    sectors = std::filesystem::file_size(volume) / ss;
  }

  // Copies `count` sectors of `from` at `start` into a file of its own.
  std::string Extract(const std::string& from, unsigned long long start, unsigned long long count,
                      const std::string& name) {
    const std::string path = dir.Join(name);
    EXPECT_EQ(Testing::RunShell("dd if=" + from + " of=" + path + " bs=" + std::to_string(ss) +
                                " skip=" + std::to_string(start) +
                                " count=" + std::to_string(count) + " conv=sparse status=none"),
              0);
    return path;
  }

  Testing::TempDir dir;
  std::string volume;
  std::map<std::string, std::string> before;
  unsigned long long sectors = 0;
  unsigned int ss = 512;
};

// Cluster allocation as blkls sees it and as $Bitmap holds it, '1' for used.
std::string ToolAllocation(const std::string& image) {
  return Testing::Capture("blkls -e -l " + image + " 2>/dev/null | awk -F'|' 'NR > 3 { printf \"%s\", ($2 == \"a\") ? 1 : 0 }'");
}

std::string BitmapAllocation(const std::string& image, unsigned long long clusters) {
  const std::string bits = Testing::Capture("ntfscat " + image + " '$Bitmap' 2>/dev/null");
  std::string out;
  for (unsigned long long j = 0; j < clusters && j / 8 < bits.size(); ++j)
    out += ((static_cast<unsigned char>(bits[j / 8]) >> (j % 8)) & 1) != 0 ? '1' : '0';
  return out;
}

TEST_P(NtfsResize, TheDestinationIsAVolumeWithTheSameFiles) {
  const Case& c = GetParam();
  const unsigned long long destinationSectors = sectors + c.extra;
  std::string diskImage = volume;
  std::unique_ptr<Testing::FileDisk> sourceDisk;
  std::unique_ptr<Testing::FileDisk> destinationDisk;
  Testing::FileDisk* target = nullptr;
  if (c.sameDisk) {
    // One disk image holding the source at its start and room around it.
    diskImage = dir.Join("disk.img");
    const unsigned long long end =
        std::max(c.sourceStart + sectors, static_cast<unsigned long long>(c.destinationStart) + destinationSectors);
    ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(end * ss) + " " + diskImage + " && dd if=" + volume +
                                " of=" + diskImage + " bs=" + std::to_string(ss) + " seek=" +
                                std::to_string(c.sourceStart) +
                                " conv=notrunc,sparse status=none"),
              0);
    sourceDisk = Testing::FileDisk::Open(diskImage, ss);
    target = sourceDisk.get();
  } else {
    sourceDisk = Testing::FileDisk::Open(volume, ss);
    destinationDisk = std::make_unique<Testing::FileDisk>(dir.Join("destination.img"), destinationSectors, ss);
    target = destinationDisk.get();
  }
  const std::string sourceCopy = dir.Join("source-copy.img");
  ASSERT_EQ(Testing::RunShell("cp --sparse=always " + volume + " " + sourceCopy), 0);

  NTFSProcessor source;
  source.SetPlacement(sourceDisk.get(), ss, c.sourceStart, sectors, nullptr, nullptr, nullptr, nullptr);
  source.ReadSuperblock();
  source.ReadControlStructures(0, nullptr);
  const unsigned int spc = source.SectorsPerCluster();

  NTFSProcessor destination;
  destination.SetPlacement(target, ss, static_cast<unsigned long long>(c.destinationStart), destinationSectors,
                           nullptr, nullptr, nullptr, nullptr);
  FormatParameters fp;
  fp.BlockSize = spc / c.factor;
  fp.KeepStart = c.keepStart;
  if (c.label != nullptr) {
    fp.SetVolumeLabel = true;
    for (unsigned int i = 0; c.label[i] != 0; ++i) fp.VolumeLabel[i] = static_cast<unsigned short>(c.label[i]);
  }
  destination.CalculateParameters(fp, &source);
  if (c.sameDisk) {
    source.DisableCancel();
    destination.DisableCancel();
  }
  destination.Resize(&source);
  if (c.sameDisk && c.destinationStart == static_cast<long long>(c.sourceStart)) {
    // In place only the changed records, the mirror, the boot sectors and
    // the rebuilt metadata are written.
    const unsigned long long clusterBits = 8ull * ss * destination.SectorsPerCluster();
    const unsigned long long rebuilt = (destination.MftRecordCount() + clusterBits - 1) / clusterBits +
                                       destination.LogClusters() +
                                       (destination.ClusterCount() + clusterBits - 1) / clusterBits;
    EXPECT_LE(destination.GetSectorsWritten(),
              2 + rebuilt * destination.SectorsPerCluster() + (4 + 8) * destination.RecordSectors());
  }

  const unsigned long long start = destination.GetFirstSector();
  if (c.destinationStart % 8 != 0) {
    // A start off the source's grid moves up to it unless it must stay.
    EXPECT_EQ(start, c.keepStart ? static_cast<unsigned long long>(c.destinationStart)
                                 : static_cast<unsigned long long>(c.destinationStart) + 5);
    EXPECT_EQ(destination.HiddenSectors(), start);
  }
  const unsigned long long length = destination.GetFSSectors();
  const std::string result =
      c.sameDisk ? Extract(diskImage, start, length, "result.img") : dir.Join("destination.img");
  EXPECT_EQ(Testing::RunShell("ntfsfix -n " + result + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(Testing::NtfsAccountingFault(result), "");
  const std::string info = Testing::Capture("ntfsinfo -m " + result + " 2>/dev/null");
  EXPECT_NE(info.find("Cluster Size: " + std::to_string(ss * spc / c.factor)), std::string::npos) << info;
  EXPECT_NE(info.find("Volume Size in Clusters: " + std::to_string(destination.ClusterCount())), std::string::npos)
      << info;
  // The backup boot sector at the last sector.
  EXPECT_EQ(Testing::RunShell("cmp -n " + std::to_string(ss) + " " + result + " " + result + " 0 " +
                              std::to_string((length - 1) * ss)),
            0);
  EXPECT_EQ(ToolAllocation(result), BitmapAllocation(result, destination.ClusterCount()));
  EXPECT_NE(info.find(std::string("Volume Name: ") + (c.label != nullptr ? c.label : "Split fixture")),
            std::string::npos)
      << info;
  EXPECT_EQ(Contents(result), before);
  const std::string fls = Testing::Capture("fls " + result + " 2>/dev/null");
  EXPECT_NE(fls.find("streams.bin"), std::string::npos);
  if (!c.sameDisk) {
    EXPECT_EQ(Testing::RunShell("cmp " + volume + " " + sourceCopy), 0);
  }
  // Read back by the processor itself, with every record and index checked.
  NTFSProcessor check;
  std::unique_ptr<Testing::FileDisk> resultDisk = Testing::FileDisk::Open(result, ss);
  check.SetPlacement(resultDisk.get(), ss, 0, length, nullptr, nullptr, nullptr, nullptr);
  check.ReadSuperblock();
  check.ReadControlStructures(0, nullptr);
  EXPECT_EQ(check.ClusterCount(), destination.ClusterCount());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NtfsResize,
    ::testing::Values(Case{"CopyToAnotherDisk", 1, false, 0, 0, 8 * 2048, false, "Resized"},
                      Case{"CopyHalvingClusters", 2, false, 0, 0, 0, false},
                      Case{"CopyQuarteringClusters", 4, false, 0, 0, 0, false},
                      Case{"GrowInPlace", 1, true, 0, 0, 8 * 4096, false},
                      Case{"MoveUpOverItself", 1, true, 8 * 1000, 0, 0, false},
                      Case{"MoveDownOverItself", 1, true, 0, 8 * 1000, -8 * 512, false},
                      Case{"MoveUpShiftingToTheGrid", 1, true, 8 * 1000 + 3, 0, 0, false},
                      Case{"MoveUpKeepingAnOffGridStart", 1, true, 8 * 1000 + 3, 0, 0, true},
                      Case{"LargeSectorsGrowInPlace", 1, true, 0, 0, 4096, false, nullptr, 4096},
                      Case{"LargeSectorsCopy", 1, false, 0, 0, 0, false, "Big sectors", 4096}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace

namespace ntfs_resize_test {

// A label that cannot be written: the resize completes with the source's
// label and reports it.
TEST(NtfsResizeLabel, AFailedLabelWriteIsReportedOnACompleteVolume) {
  Testing::TempDir dir;
  const std::string volume = dir.Join("volume.img");
  const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_ntfs_split.sh");
  ASSERT_TRUE(NtfsTest::CachedVolume(script, "", volume));
  const unsigned long long sectors = std::filesystem::file_size(volume) / 512;
  auto run = [&](unsigned int failCall, unsigned int& calls) {
    std::unique_ptr<Testing::FileDisk> sourceDisk = Testing::FileDisk::Open(volume, 512);
    Testing::FileDisk file(dir.Join("destination.img"), sectors, 512);
    Testing::FaultyDisk faulty(&file);
    if (failCall != 0) faulty.FailCall(failCall);
    NTFSProcessor source;
    source.SetPlacement(sourceDisk.get(), 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    source.ReadSuperblock();
    source.ReadControlStructures(0, nullptr);
    NTFSProcessor destination;
    destination.SetPlacement(&faulty, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    FormatParameters fp;
    fp.SetVolumeLabel = true;
    const char* text = "New label";
    for (unsigned int i = 0; text[i] != 0; ++i) fp.VolumeLabel[i] = static_cast<unsigned short>(text[i]);
    destination.CalculateParameters(fp, &source);
    const unsigned int code = ResizerTest::CodeOf([&] { destination.Resize(&source); });
    calls = faulty.Calls();
    EXPECT_EQ(std::memcmp(destination.Label(), failCall != 0 ? source.Label() : fp.VolumeLabel, 64), 0);
    return code;
  };
  unsigned int calls = 0;
  ASSERT_EQ(run(0, calls), 0u);
  EXPECT_NE(Testing::Capture("ntfsinfo -m " + dir.Join("destination.img") + " 2>/dev/null").find("Volume Name: New label"),
            std::string::npos);
  // The label's record is the last write but one (the mirror's copy last).
  unsigned int again = 0;
  EXPECT_EQ(run(calls - 1, again), 0x70009u);
  const std::string result = dir.Join("destination.img");
  EXPECT_EQ(Testing::RunShell("ntfsfix -n " + result + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(Testing::NtfsAccountingFault(result), "");
  EXPECT_NE(Testing::Capture("ntfsinfo -m " + result + " 2>/dev/null").find("Volume Name: Split fixture"),
            std::string::npos);
}

}  // namespace

namespace ntfs_resize_test {

// A resize through a file filter, as a filtered image is restored into a
// partition of another size: the files left out are gone from the indexes
// (a root with index buffers among them), their records and clusters are
// free, and every kept file reads as before.
struct FilterCase {
  const char* name;
  unsigned int factor;
  bool sameDisk;
  long long extra;
};

// The volume is made once; each case works on a copy.
class NtfsResizeFilter : public ::testing::TestWithParam<FilterCase> {
 protected:
  static void SetUpTestSuite() {
    s_dir = new Testing::TempDir();
    const std::string volume = s_dir->Join("volume.img");
    const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_ntfs_split.sh");
    s_made = NtfsTest::CachedVolume(script, "", volume) &&
             // Enough names in the root for several index buffers.
             Testing::RunShell("for i in $(seq 1 40); do head -c $((i * 300)) /dev/urandom >" + s_dir->Join("f") +
                               "; ntfscp -q " + volume + " " + s_dir->Join("f") +
                               " /many-file-with-a-long-name-$i.bin || exit 1; done") == 0;
    if (s_made) s_before = new std::map<std::string, std::string>(Contents(volume));
  }
  static void TearDownTestSuite() {
    delete s_before;
    s_before = nullptr;
    delete s_dir;
    s_dir = nullptr;
  }
  static inline Testing::TempDir* s_dir = nullptr;
  static inline bool s_made = false;
  static inline std::map<std::string, std::string>* s_before = nullptr;
};

TEST_P(NtfsResizeFilter, FilesLeftOutAreGoneAndTheOthersReadAsBefore) {
  const FilterCase& c = GetParam();
  ASSERT_TRUE(s_made) << "making the volume (needs mkntfs and the ntfs-3g tools)";
  Testing::TempDir dir;
  const std::string volume = dir.Join("volume.img");
  ASSERT_EQ(Testing::RunShell("cp --sparse=always " + s_dir->Join("volume.img") + " " + volume), 0);
  const std::map<std::string, std::string>& before = *s_before;
  // Left out: every third of the many, the fragmented file with its
  // attribute list and extension records, and a small one.
  std::map<std::string, unsigned long long> records;
  {
    std::istringstream lines(Testing::Capture("ntfsls -i " + volume + " 2>/dev/null"));
    unsigned long long n = 0;
    std::string name;
    while (lines >> n >> name) records[name] = n;
  }
  std::set<std::string> leftOut = {"frag.bin", "small.txt"};
  for (int i = 3; i <= 40; i += 3) leftOut.insert("many-file-with-a-long-name-" + std::to_string(i) + ".bin");
  std::map<std::string, std::string> kept = before;
  for (const std::string& name : leftOut) {
    ASSERT_EQ(records.count(name), 1u) << name;
    ASSERT_EQ(kept.erase(name), 1u) << name;
  }

  const unsigned long long sectors = std::filesystem::file_size(volume) / 512;
  const unsigned long long destinationSectors = sectors + c.extra;
  std::unique_ptr<Testing::FileDisk> sourceDisk;
  std::unique_ptr<Testing::FileDisk> destinationDisk;
  std::string diskImage = volume;
  if (c.sameDisk) {
    diskImage = dir.Join("disk.img");
    ASSERT_EQ(Testing::RunShell("cp --sparse=always " + volume + " " + diskImage + " && truncate -s " +
                                std::to_string(destinationSectors * 512) + " " + diskImage),
              0);
    sourceDisk = Testing::FileDisk::Open(diskImage, 512);
  } else {
    sourceDisk = Testing::FileDisk::Open(volume, 512);
    destinationDisk = std::make_unique<Testing::FileDisk>(dir.Join("destination.img"), destinationSectors, 512);
  }
  NTFSProcessor source;
  source.SetPlacement(sourceDisk.get(), 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  source.ReadSuperblock();
  source.MinimalReadControlStructures();
  resizer::Bitmap keep;
  keep.Init(source.MftRecordCount(), 0);
  keep.SetRange(0, source.MftRecordCount(), true);
  for (const std::string& name : leftOut) keep.Set(records[name], false);
  source.SetFileFilterBitmap(keep);
  source.ReadControlStructures(0, nullptr);

  NTFSProcessor destination;
  destination.SetPlacement(c.sameDisk ? sourceDisk.get() : destinationDisk.get(), 512, 0, destinationSectors, nullptr,
                           nullptr, nullptr, nullptr);
  FormatParameters fp;
  fp.BlockSize = source.SectorsPerCluster() / c.factor;
  destination.CalculateParameters(fp, &source);
  if (c.sameDisk) {
    source.DisableCancel();
    destination.DisableCancel();
  }
  try {
    destination.Resize(&source);
  } catch (const Common::Error& e) {
    FAIL() << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  }

  const std::string result = c.sameDisk ? diskImage : dir.Join("destination.img");
  int status = -1;
  std::string out = Testing::Capture("ntfsfix -n " + result + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(Testing::NtfsAccountingFault(result), "");
  EXPECT_EQ(Contents(result), kept);
  // sleuthkit still finds some of the names left out in the slack of the
  // rebuilt index buffers, as it finds deleted names: their records are
  // free.
  out = Testing::Capture("fls -r -u " + result + " 2>&1");
  for (const std::string& name : leftOut)
    EXPECT_NE(Testing::Capture("istat " + result + " " + std::to_string(records[name]) + " 2>&1").find(
                  "Not Allocated File"),
              std::string::npos)
        << name;
  EXPECT_NE(out.find("many-file-with-a-long-name-1.bin"), std::string::npos);
  EXPECT_EQ(ToolAllocation(result), BitmapAllocation(result, destination.ClusterCount()));
  // Read back by the processor itself, every record and index checked,
  // with no cluster marked used that no file claims.
  NTFSProcessor check;
  std::unique_ptr<Testing::FileDisk> resultDisk = Testing::FileDisk::Open(result, 512);
  check.SetPlacement(resultDisk.get(), 512, 0, destination.GetFSSectors(), nullptr, nullptr, nullptr, nullptr);
  check.ReadSuperblock();
  check.ReadControlStructures(0, nullptr);
  EXPECT_EQ(check.Flags(), 0u);
  EXPECT_EQ(check.FileCount(), source.FileCount());
}

INSTANTIATE_TEST_SUITE_P(Cases, NtfsResizeFilter,
                         ::testing::Values(FilterCase{"CopyToALargerDisk", 1, false, 8 * 2048},
                                           FilterCase{"CopyHalvingClusters", 2, false, 0},
                                           FilterCase{"GrowInPlace", 1, true, 8 * 4096}),
                         [](const ::testing::TestParamInfo<FilterCase>& p) { return std::string(p.param.name); });

}  // namespace

namespace ntfs_resize_test {

// Raises a cancel flag at its n-th write.
class CancellingDisk : public Fdisk::SimpleDisk {
 public:
  CancellingDisk(Fdisk::SimpleDisk* inner, bool volatile* flag, unsigned int at)
      : m_inner(inner), m_flag(flag), m_at(at) {
    m_sectorSize = inner->GetSectorSize();
    m_maxAbsSector = inner->GetMaxAbsSector();
    m_maxLocus = inner->GetMaxLocus();
  }
  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override {
    if (op == Fdisk::DiskOpWrite && ++m_writes == m_at) *m_flag = true;
    return m_inner->IoOp(op, start, buffer, count);
  }
  unsigned int Writes() const { return m_writes; }

 private:
  Fdisk::SimpleDisk* m_inner;
  bool volatile* m_flag;
  unsigned int m_at;
  unsigned int m_writes = 0;
};

TEST(NtfsResizeCancel, ACancelDuringACopyEndsItCanceled) {
  Testing::TempDir dir;
  const std::string volume = dir.Join("volume.img");
  const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_ntfs_split.sh");
  ASSERT_TRUE(NtfsTest::CachedVolume(script, "", volume));
  const unsigned long long sectors = std::filesystem::file_size(volume) / 512;
  // Cancelled at its n-th write, for every n up to the writes a whole copy
  // makes.
  unsigned int writes = 0;
  for (unsigned int at = 0; at == 0 || at <= writes; ++at) {
    bool volatile cancel = false;
    std::unique_ptr<Testing::FileDisk> sourceDisk = Testing::FileDisk::Open(volume, 512);
    Testing::FileDisk file(dir.Join("destination.img"), sectors, 512);
    CancellingDisk target(&file, &cancel, at);
    NTFSProcessor source;
    source.SetPlacement(sourceDisk.get(), 512, 0, sectors, &cancel, nullptr, nullptr, nullptr);
    source.ReadSuperblock();
    source.ReadControlStructures(0, nullptr);
    NTFSProcessor destination;
    destination.SetPlacement(&target, 512, 0, sectors, &cancel, nullptr, nullptr, nullptr);
    destination.CalculateParameters(FormatParameters(), &source);
    EXPECT_EQ(ResizerTest::CodeOf([&] { destination.Resize(&source); }), at == 0 ? 0u : 0x70022u) << at;
    if (at == 0) writes = target.Writes();
  }
  EXPECT_GT(writes, 5u);
}

}  // namespace

namespace ntfs_resize_test {

// Through the imaging core: a format of a new volume, a file written into
// it by ntfscp, then a copy of that volume into a larger partition of
// another disk.
TEST(NtfsThroughTheCore, FormatThenResize) {
  EnableNTFS();
  Testing::TempDir dir;
  constexpr unsigned long long kStart = 2048;
  constexpr unsigned long long kSize = 200ull << 11;
  Testing::FileDisk disk(dir.Join("disk.img"), kStart + kSize, 512);
  PartitionParameters formatted;
  formatted.Disk = &disk;
  formatted.FirstSector = kStart;
  formatted.Size = kSize;
  FormatParameters fp;
  fp.FS = FsType::kNtfs;
  fp.SetVolumeLabel = true;
  const char* text = "Core";
  for (unsigned int i = 0; text[i] != 0; ++i) fp.VolumeLabel[i] = static_cast<unsigned short>(text[i]);
  const Common::Error made = resizer::entry::Format(formatted, fp);
  ASSERT_TRUE(made.IsSuccess()) << ResizerTest::TextOf(made);
  const std::string partition = dir.Join("partition.img");
  auto extract = [&](const std::string& from, unsigned long long start, unsigned long long count,
                     const std::string& to) {
    return Testing::RunShell("dd if=" + from + " of=" + to + " bs=1M iflag=skip_bytes,count_bytes skip=$((" + std::to_string(start) +
                             " * 512)) count=$((" + std::to_string(count) + " * 512)) conv=sparse status=none");
  };
  ASSERT_EQ(extract(dir.Join("disk.img"), kStart, kSize, partition), 0);
  EXPECT_EQ(Testing::RunShell("ntfsfix -n " + partition + " >/dev/null 2>&1"), 0);
  ASSERT_EQ(Testing::RunShell("head -c 100000 /dev/urandom >" + dir.Join("data") + " && ntfscp -q " + partition +
                              " " + dir.Join("data") + " /data.bin && dd if=" + partition + " of=" +
                              dir.Join("disk.img") + " bs=512 seek=" + std::to_string(kStart) +
                              " conv=notrunc,sparse status=none"),
            0);

  PartitionParameters source;
  source.Disk = &disk;
  source.FirstSector = kStart;
  source.Size = kSize;
  source.CandidateTypes = 1u << 10;
  const Common::Error read = resizer::entry::Check(source);
  ASSERT_TRUE(read.IsSuccess()) << ResizerTest::TextOf(read);
  Testing::FileDisk other(dir.Join("other.img"), 300ull << 11, 512);
  PartitionParameters target;
  target.Disk = &other;
  target.FirstSector = 0;
  target.Size = 300ull << 11;
  FormatParameters copy;
  copy.FS = FsType::kNtfs;
  bool changed = false;
  const Common::Error resized = resizer::entry::Resize(target, source, copy, changed);
  ASSERT_TRUE(resized.IsSuccess()) << ResizerTest::TextOf(resized);
  const std::string result = dir.Join("other.img");
  EXPECT_EQ(Testing::RunShell("ntfsfix -n " + result + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(Testing::NtfsAccountingFault(result), "");
  EXPECT_EQ(Sha(result, "data.bin"), Sha(partition, "data.bin"));
  EXPECT_NE(Testing::Capture("ntfsinfo -m " + result + " 2>/dev/null").find("Volume Name: Core"), std::string::npos);
}

}  // namespace

namespace ntfs_resize_test {

// A volume whose $MFTMirr and $LogFile lie in its last clusters
// (make_ntfs_tail.sh) shrunk in place: with room, both move into the part
// that stays and the volume checks clean with the same files; full, the
// shrink is refused and the volume is left as it was.
TEST(NtfsShrinkTail, TheMirrorAndLogAtTheEndMoveOrTheShrinkIsRefused) {
  struct Row {
    const char* fill;
    unsigned long long clusters;  // the destination's
    bool fits;
  };
  for (const Row& row : {Row{"some", 6000, true}, Row{"some", 8000, true}, Row{"full", 8000, false}}) {
    SCOPED_TRACE(std::string(row.fill) + " " + std::to_string(row.clusters));
    Testing::TempDir dir;
    const std::string volume = dir.Join("volume.img");
    const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_ntfs_tail.sh");
    ASSERT_TRUE(NtfsTest::CachedVolume(script, row.fill, volume)) << "making the volume (needs mkntfs and the ntfs-3g tools)";
    const std::string mirror = Testing::Capture("ntfsinfo -v -i 1 " + volume + " 2>/dev/null | grep -A1 Runlist: | tail -1");
    ASSERT_NE(mirror.find("0x1fff"), std::string::npos) << "the mirror is not at the end: " << mirror;
    const std::map<std::string, std::string> before = Contents(volume);
    const std::string copy = dir.Join("copy.img");
    ASSERT_EQ(Testing::RunShell("cp --sparse=always " + volume + " " + copy), 0);
    const unsigned long long sectors = std::filesystem::file_size(volume) / 512;

    std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(volume, 512);
    NTFSProcessor source;
    source.SetPlacement(disk.get(), 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    source.ReadSuperblock();
    source.ReadControlStructures(0, nullptr);
    NTFSProcessor destination;
    destination.SetPlacement(disk.get(), 512, 0, row.clusters * 8, nullptr, nullptr, nullptr, nullptr);
    const unsigned int code = ResizerTest::CodeOf([&] {
      destination.CalculateParameters(FormatParameters(), &source);
      source.DisableCancel();
      destination.DisableCancel();
      destination.Resize(&source);
    });
    disk.reset();
    if (!row.fits) {
      EXPECT_EQ(code, resizer::ResizeImpossible::kCode);
      EXPECT_EQ(Testing::RunShell("cmp -s " + volume + " " + copy), 0) << "a refused shrink wrote";
      continue;
    }
    ASSERT_EQ(code, 0u);
    const unsigned long long length = destination.GetFSSectors();
    ASSERT_LE(length, row.clusters * 8);
    ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(length * 512) + " " + volume), 0);
    EXPECT_EQ(Testing::RunShell("ntfsfix -n " + volume + " >/dev/null 2>&1"), 0);
    EXPECT_EQ(Testing::NtfsAccountingFault(volume), "");
    EXPECT_EQ(Contents(volume), before);
    EXPECT_EQ(Testing::Capture("ntfsls -R " + volume + " 2>/dev/null | sort"),
              Testing::Capture("ntfsls -R " + copy + " 2>/dev/null | sort"));
    EXPECT_EQ(Testing::Capture("ntfscat " + volume + " /dir/file3.bin | sha256sum"),
              Testing::Capture("ntfscat " + copy + " /dir/file3.bin | sha256sum"));
  }
}

}  // namespace ntfs_resize_test
