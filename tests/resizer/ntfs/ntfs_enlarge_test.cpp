// NTFS resize to a larger cluster end to end, over volumes made by mkntfs
// and the ntfs-3g tools with compressed, sparse and fragmented files and
// attribute lists (make_ntfs_compressed.sh): copies to another disk, growth
// in place and a move over the source on one disk image; each destination
// checked with ntfsfix, ntfsresize --info --force (its cluster accounting), blkls against $Bitmap and every
// file's contents through ntfscat. And the extent rewrite's rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/parameters.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ntfs/ntfs_test_records.h"
#include "tests/resizer/ntfs/ntfs_volume_cache.h"

namespace ntfs_enlarge_test {

using resizer::NTFSProcessor;

std::string Sha(const std::string& image, const std::string& path) {
  return Testing::Capture("ntfscat " + image + " '" + path + "' 2>/dev/null | sha256sum");
}

// Every file's digest by path, the compressed directory's included.
std::map<std::string, std::string> Contents(const std::string& image) {
  std::map<std::string, std::string> out;
  for (const std::string dir : {"/", "/c/"}) {
    std::istringstream names(Testing::Capture("ntfsls -F " + image + " -p " + dir + " 2>/dev/null"));
    std::string name;
    while (names >> name) {
      if (name.empty() || name.back() == '/') continue;
      out[dir + name] = Sha(image, dir + name);
    }
  }
  return out;
}

std::string ToolAllocation(const std::string& image) {
  return Testing::Capture("blkls -e -l " + image +
                          " 2>/dev/null | awk -F'|' 'NR > 3 { printf \"%s\", ($2 == \"a\") ? 1 : 0 }'");
}

std::string BitmapAllocation(const std::string& image, unsigned long long clusters) {
  const std::string bits = Testing::Capture("ntfscat " + image + " '$Bitmap' 2>/dev/null");
  std::string out;
  for (unsigned long long j = 0; j < clusters && j / 8 < bits.size(); ++j)
    out += ((static_cast<unsigned char>(bits[j / 8]) >> (j % 8)) & 1) != 0 ? '1' : '0';
  return out;
}

// Watches a disk: which source sectors were read before a write reached
// them, and every sector written.
class WatchingDisk : public Fdisk::SimpleDisk {
 public:
  explicit WatchingDisk(Fdisk::SimpleDisk* inner) : m_inner(inner) {
    m_sectorSize = inner->GetSectorSize();
    m_maxAbsSector = inner->GetMaxAbsSector();
    m_maxLocus = inner->GetMaxLocus();
    m_unread.assign(m_maxAbsSector + 1, false);
    m_written.assign(m_maxAbsSector + 1, 0);
  }
  // Sectors holding source data not read yet.
  void Watch(unsigned long long from, unsigned long long count) {
    for (unsigned long long i = from; i < from + count && i < m_unread.size(); ++i) m_unread[i] = true;
  }
  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override {
    for (unsigned long long i = start; i < start + count && i < m_unread.size(); ++i) {
      if (op == Fdisk::DiskOpRead) {
        m_unread[i] = false;
      } else if (op == Fdisk::DiskOpWrite) {
        if (m_unread[i]) ++overwrittenUnread;
        ++m_written[i];
      }
    }
    return m_inner->IoOp(op, start, buffer, count);
  }
  unsigned int Written(unsigned long long sector) const { return sector < m_written.size() ? m_written[sector] : 0; }
  unsigned long long overwrittenUnread = 0;

 private:
  Fdisk::SimpleDisk* m_inner;
  std::vector<bool> m_unread;
  std::vector<unsigned int> m_written;
};

class Source : public NTFSProcessor {
 public:
  const resizer::Bitmap& Carried() const { return m_usedClusters; }
};

struct Case {
  const char* name;
  unsigned int clusterBytes;  // source
  unsigned int factor;        // K
  bool sameDisk;
  unsigned long long destinationStart;
  long long extra;  // destination size minus source size, sectors
  bool plain = false;  // /c uncompressed
  bool refused = false;
  bool ownFormat = false;  // a volume our Format made, one file from ntfscp
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NtfsEnlarge : public ::testing::TestWithParam<Case> {};

TEST_P(NtfsEnlarge, TheDestinationIsAVolumeWithTheSameFiles) {
  const Case& c = GetParam();
  Testing::TempDir dir;
  const std::string volume = dir.Join("volume.img");
  const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_ntfs_compressed.sh");
  if (c.ownFormat) {
    // Our Format writes the NTLDR-style boot area that the copy relocates.
    {
      Testing::FileDisk image(volume, 64ull << 11, 512);
      NTFSProcessor format;
      format.SetPlacement(&image, 512, 0, 64ull << 11, nullptr, nullptr, nullptr, nullptr);
      FormatParameters fp;
      fp.BlockSize = c.clusterBytes / 512;
      format.CalculateParameters(fp, nullptr);
      format.Format();
    }
    ASSERT_EQ(Testing::RunShell("head -c 300000 /dev/urandom >" + dir.Join("f1") + " && ntfscp -q " + volume + " " +
                                dir.Join("f1") + " /one.bin && ntfscp -q " + volume + " " + dir.Join("f1") + " /two.bin"),
              0);
  } else {
    ASSERT_TRUE(NtfsTest::CachedVolume(script, std::to_string(c.clusterBytes) + (c.plain ? " plain" : ""), volume))
        << "making the volume (needs mkntfs, ntfs-3g and its FUSE mount)";
  }
  if (c.plain && c.factor == 2 && !c.sameDisk && !c.ownFormat) {
    // alt.bin has an extent that ends with a hole inside a new cluster
    // whose data the next extent holds: that cluster must keep its data.
    std::istringstream lines(Testing::Capture("ntfsinfo -v -F /alt.bin " + volume + " 2>/dev/null"));
    std::string line;
    struct Shape {
      unsigned int runs = 0;
      bool firstData = false;
      bool lastHole = false;
    };
    std::vector<Shape> extents;
    unsigned long long highest = 0;
    std::vector<unsigned long long> ends;
    bool runs = false;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string first, second, third;
      words >> first >> second >> third;
      if (first == "Highest") highest = std::stoull(third);
      if (first == "Runlist:") {
        runs = true;
        extents.push_back(Shape());
        ends.push_back(highest);
        continue;
      }
      if (runs && first.rfind("0x", 0) == 0) {
        if (second == "<RL_NOT_MAPPED>") continue;
        Shape& e = extents.back();
        const bool hole = second == "<HOLE>";
        if (e.runs++ == 0) e.firstData = !hole;
        e.lastHole = hole;
        continue;
      }
      runs = false;
    }
    unsigned int shared = 0;
    for (std::size_t i = 0; i + 1 < extents.size(); ++i)
      if (extents[i].lastHole && ends[i] % 2 == 0 && extents[i + 1].firstData) ++shared;
    EXPECT_GT(shared, 0u) << "no extent ends with a hole in a shared cluster";
  }
  const std::map<std::string, std::string> before = Contents(volume);
  ASSERT_GT(before.size(), c.ownFormat ? 1u : 6u);
  const unsigned long long sectors = std::filesystem::file_size(volume) / 512;
  const unsigned long long destinationSectors = sectors + c.extra;

  std::string diskImage = volume;
  std::unique_ptr<Testing::FileDisk> sourceDisk;
  std::unique_ptr<Testing::FileDisk> destinationDisk;
  std::unique_ptr<WatchingDisk> watching;
  Fdisk::SimpleDisk* target = nullptr;
  if (c.sameDisk) {
    diskImage = dir.Join("disk.img");
    const unsigned long long end = std::max(sectors, c.destinationStart + destinationSectors);
    ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(end * 512) + " " + diskImage + " && dd if=" + volume +
                                " of=" + diskImage + " bs=512 conv=notrunc,sparse status=none"),
              0);
    sourceDisk = Testing::FileDisk::Open(diskImage, 512);
    watching = std::make_unique<WatchingDisk>(sourceDisk.get());
    target = watching.get();
  } else {
    sourceDisk = Testing::FileDisk::Open(volume, 512);
    destinationDisk = std::make_unique<Testing::FileDisk>(dir.Join("destination.img"), destinationSectors, 512);
    target = destinationDisk.get();
  }

  Source source;
  source.SetPlacement(c.sameDisk ? static_cast<Fdisk::SimpleDisk*>(watching.get()) : sourceDisk.get(), 512, 0, sectors,
                      nullptr, nullptr, nullptr, nullptr);
  source.ReadSuperblock();
  source.ReadControlStructures(0, nullptr);
  const unsigned int spc = source.SectorsPerCluster();
  if (watching)
    for (unsigned long long cl = 0; cl < source.ClusterCount(); ++cl)
      if (source.Carried().Get(cl)) watching->Watch(cl * spc, spc);
  NTFSProcessor destination;
  destination.SetPlacement(target, 512, c.destinationStart, destinationSectors, nullptr, nullptr, nullptr, nullptr);
  FormatParameters fp;
  fp.BlockSize = spc * c.factor;
  destination.CalculateParameters(fp, &source);
  if (c.sameDisk) {
    source.DisableCancel();
    destination.DisableCancel();
  }
  if (c.refused) {
    EXPECT_EQ(ResizerTest::CodeOf([&] { destination.Resize(&source); }), 0x70008u);
    EXPECT_EQ(destination.GetSectorsWritten(), 0u);
    return;
  }
  try {
    destination.Resize(&source);
  } catch (const Common::Error& error) {
    FAIL() << std::hex << error.GetCode() << " " << ResizerTest::TextOf(error);
  }
  if (watching) {
    // No write reached source data before it was read.
    EXPECT_EQ(watching->overwrittenUnread, 0u);
  }
  const resizer::NTFSProcessor::EnlargePlacement& e = source.Enlarge();
  if (c.sameDisk && c.destinationStart == 0) {
    // Growing in place: blocks on even source clusters stay, written only
    // where a slot held no data of their attribute (or where a record in
    // them was rewritten).
    EXPECT_GT(e.inPlaceCount, 10u);
    const unsigned long long k = c.factor;
    unsigned long long rank = 0;
    unsigned int zeroed = 0;
    unsigned int rewritten = 0;
    for (unsigned long long i = 0; i < e.inPlace.Count(); ++i) {
      if (!e.inPlace.Get(i)) continue;
      const unsigned long long cluster = e.inPlaceFirst + i;
      bool record = cluster == destination.MirrorLcn();
      const auto& mft = destination.MftRunlist();
      for (std::uint32_t run = 0; run < mft.Count(); ++run)
        if (mft.Lcn(run) != resizer::NTFSProcessor::kNone && cluster >= mft.Lcn(run) &&
            cluster < mft.Lcn(run) + mft.Length(run))
          record = true;
      for (unsigned long long slot = 0; slot < k; ++slot) {
        const bool placeholder = e.zeroSlots.Get(rank * k + slot);
        const unsigned long long sector = destination.GetFirstSector() + (cluster * k + slot) * spc;
        if (placeholder) {
          ++zeroed;
          EXPECT_EQ(watching->Written(sector), 1u) << cluster;
          // The slot reads back as zeros.
          std::ifstream in(diskImage, std::ios::binary);
          in.seekg(static_cast<std::streamoff>(sector * 512));
          std::vector<char> bytes(512ull * spc);
          in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
          EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](char b) { return b == 0; })) << cluster;
        } else if (!record) {
          if (watching->Written(sector) != 0) ++rewritten;
        }
      }
      ++rank;
    }
    EXPECT_GT(zeroed, 0u);
    // The one block in place that is rewritten holds pair-a.bin's
    // non-resident attribute list, whose entries' VCNs change.
    EXPECT_LE(rewritten, 1u);
  }

  const unsigned long long start = destination.GetFirstSector();
  const unsigned long long length = destination.GetFSSectors();
  const std::string result = dir.Join("result.img");
  ASSERT_EQ(Testing::RunShell("dd if=" + (c.sameDisk ? diskImage : dir.Join("destination.img")) + " of=" + result +
                              " bs=1M iflag=skip_bytes,count_bytes skip=$((" + std::to_string(start) + " * 512)) count=$((" +
                              std::to_string(length) + " * 512)) conv=sparse status=none"),
            0);
  EXPECT_EQ(Testing::RunShell("ntfsfix -n " + result + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(Testing::NtfsAccountingFault(result), "");
  const std::string info = Testing::Capture("ntfsinfo -m " + result + " 2>/dev/null");
  EXPECT_NE(info.find("Cluster Size: " + std::to_string(512 * spc * c.factor)), std::string::npos) << info;
  EXPECT_EQ(ToolAllocation(result), BitmapAllocation(result, destination.ClusterCount()));
  EXPECT_EQ(Contents(result), before);
  NTFSProcessor check;
  std::unique_ptr<Testing::FileDisk> resultDisk = Testing::FileDisk::Open(result, 512);
  check.SetPlacement(resultDisk.get(), 512, 0, length, nullptr, nullptr, nullptr, nullptr);
  check.ReadSuperblock();
  check.ReadControlStructures(0, nullptr);
  EXPECT_EQ(check.ClusterCount(), destination.ClusterCount());
}

INSTANTIATE_TEST_SUITE_P(Cases, NtfsEnlarge,
                         ::testing::Values(Case{"CopyTo8KiB", 4096, 2, false, 0, 0, true},
                                           Case{"CopyTo16KiB", 4096, 4, false, 0, 0, true},
                                           Case{"CompressedTo8KiBIsRefused", 4096, 2, false, 0, 0, false, true},
                                           Case{"CopyTo64KiB", 4096, 16, false, 0, 0},
                                           Case{"Copy512To16KiB", 512, 32, false, 0, 0},
                                           Case{"GrowInPlaceTo8KiB", 4096, 2, true, 0, 8 * 2048, true},
                                           Case{"MoveUpTo8KiB", 4096, 2, true, 8 * 1000, 0, true},
                                           Case{"OwnFormatTo8KiB", 4096, 2, false, 0, 0, true, false, true}),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace

namespace ntfs_enlarge_test {

// ---- Extent rows ---------------------------------------------------------------------

using NtfsTest::kHole;
using NtfsTest::Pairs;
using NtfsTest::Runs;

class Target : public NTFSProcessor {
 public:
  explicit Target(unsigned int spc) { SetGeometry(512, spc, 100000, 2, 64); }
};

// A source whose every cluster is used; the given clusters lead blocks,
// placed by rank (identity placement, no metadata in the way).
class Rewriting : public NTFSProcessor {
 public:
  Rewriting(unsigned int k, unsigned long long clusters, const std::vector<unsigned long long>& leaders)
      : destination(8 * k) {
    SetGeometry(512, 8, clusters, 2, 64);
    m_usedClusters.Init(clusters, 0);
    m_usedClusters.SetRange(0, clusters, true);
    SetRedirect(&destination, false);
    SetClusterFactors(1, k);
    BuildCarriedRanks();
    Enlarge().leaders.Init(clusters, 0);
    for (unsigned long long c : leaders) Enlarge().leaders.Set(c, true);
    Enlarge().metaStart = Enlarge().metaEnd = Enlarge().metaCompactStart = 100000;
    Plan().metadataIndex = clusters;
    Enlarge().BuildRanks();
  }
  // The extent's new runs, or nothing when it keeps no cluster.
  bool Rewrite(unsigned long long lowest, const Runs& runs, Runs& out, unsigned long long& newLowest) {
    unsigned long long length = 0;
    for (const auto& run : runs) length += run.second;
    NtfsTest::RecordBytes rb;
    NtfsTest::RecordBytes::Nonres n;
    n.startVcn = lowest;
    n.lastVcn = lowest + length - 1;
    const unsigned int at = rb.NonResident(0x80, n, Pairs(runs));
    rb.End();
    FileRecord record(*this);
    auto& extent = *reinterpret_cast<resizer::NTFSNonresAttr*>(&rb.Bytes()[at]);
    // The record is only asked for its number and base.
    std::vector<unsigned char> image = rb.Disk();
    record.Load(70, image.data());
    RunlistBuilder builder(4096);
    if (!UpdateAttributeEnlargeCluster(record, extent, builder)) return false;
    newLowest = extent.startVcn.Get();
    const std::uint32_t size = builder.Size();
    std::vector<unsigned char> bytes(rb.Bytes().begin(), rb.Bytes().begin() + at + extent.runsOffset.Get());
    bytes.insert(bytes.end(), builder.Data(), builder.Data() + size);
    bytes.resize(bytes.size() + 16, 0);
    Common::StoreLE32(&bytes[at + 4], static_cast<unsigned int>(bytes.size() - at));
    Runlist decoded(*this, *reinterpret_cast<resizer::NTFSAttrHeader*>(&bytes[at]));
    unsigned long long lcn = 0, count = 0;
    out.clear();
    while (decoded.GetRun(lcn, count)) out.push_back({lcn == kNone ? kHole : lcn, count});
    return true;
  }
  Target destination;
};

TEST(NtfsEnlargeExtents, RewriteRows) {
  Runs out;
  unsigned long long lowest = 0;
  {
    // K = 8, lowest VCN 10: new lowest 2; old clusters 10 to 15 belong to
    // new cluster 1, begun by the previous extent.
    Rewriting s(8, 400, {206, 214});
    ASSERT_TRUE(s.Rewrite(10, {{200, 22}}, out, lowest));
    EXPECT_EQ(lowest, 2u);
    EXPECT_EQ(out, (Runs{{0, 2}}));
  }
  {
    // Lowest VCN 8 skips nothing.
    Rewriting s(8, 400, {200, 208});
    ASSERT_TRUE(s.Rewrite(8, {{200, 16}}, out, lowest));
    EXPECT_EQ(lowest, 1u);
    EXPECT_EQ(out, (Runs{{0, 2}}));
  }
  {
    // Every old cluster in the new cluster the previous extent began.
    Rewriting s(8, 400, {});
    EXPECT_FALSE(s.Rewrite(9, {{200, 5}}, out, lowest));
  }
  {
    // Sparse at the end of a new cluster that began sparse: a hole unless
    // the next extent's data lead that cluster's block.
    Rewriting s(4, 400, {40});
    ASSERT_TRUE(s.Rewrite(0, {{40, 4}, {kHole, 2}}, out, lowest));
    EXPECT_EQ(out, (Runs{{0, 1}, {kHole, 1}}));
  }
}

}  // namespace
