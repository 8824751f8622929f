// The record rewrite of an NTFS resize over a volume made by mkntfs and the
// ntfs-3g tools (make_ntfs_split.sh), with plans set by hand: no window and
// a window that keeps the volume in place, with clusters 1, 2 and 4 times
// smaller. Runs are held against ntfsinfo's runlists mapped through the
// placement; split files are written as patches to a destination image and
// read back from there.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <map>
#include <sstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "resizer/ntfs/ntfs_processor.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ntfs/ntfs_volume_cache.h"
#include "tests/resizer/ntfs/ntfsinfo_extents.h"

namespace ntfs_update_test {

using resizer::AttrListEntry;
using resizer::NTFSAttrHeader;
using resizer::NTFSNonresAttr;
using resizer::NTFSProcessor;
using FileRecord = resizer::NTFSProcessor::FileRecord;
using NtfsTest::kHole;
using NtfsTest::Runs;
constexpr unsigned long long kNone = NTFSProcessor::kNone;

// A destination whose MFT runlist the test gives, as the resize driver
// does once the $MFT has its new place.
class Destination : public NTFSProcessor {
 public:
  void SetMft(const StoredRunlist& runs) {
    m_mftRunlist = runs;
    m_mirrorRecordCount = 0;
  }
};

Runs Decode(const NTFSProcessor& volume, const NTFSAttrHeader& attr) {
  NTFSProcessor::Runlist runs(volume, attr);
  Runs out;
  unsigned long long lcn = 0;
  unsigned long long length = 0;
  while (runs.GetRun(lcn, length)) out.push_back({lcn, length});
  return out;
}

// Appends a run, merging it with the last one when it continues it.
void Append(Runs& runs, unsigned long long lcn, unsigned long long length) {
  if (!runs.empty()) {
    auto& last = runs.back();
    if ((lcn == kHole && last.first == kHole) || (lcn != kHole && last.first != kHole && last.first + last.second == lcn)) {
      last.second += length;
      return;
    }
  }
  runs.push_back({lcn, length});
}

unsigned long long Ceil(unsigned long long a, unsigned long long b) { return (a + b - 1) / b; }

class NtfsResizeRecords : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new Testing::TempDir();
    s_image = s_dir->Join("split.img");
    const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_ntfs_split.sh");
    s_made = NtfsTest::CachedVolume(script, "", s_image);
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(s_made) << "making the volume (needs mkntfs and the ntfs-3g tools)";
    image = dir.Join("source.img");
    ASSERT_EQ(Testing::RunShell("cp --sparse=always " + s_image + " " + image), 0);
    Open();
  }

  void Open() {
    source = std::make_unique<NTFSProcessor>();
    disk = Testing::FileDisk::Open(image, 512);
    source->SetPlacement(disk.get(), 0, 0, std::filesystem::file_size(image) / 512, nullptr, nullptr, nullptr, nullptr);
    source->ReadSuperblock();
    source->ReadControlStructures(0, nullptr);
  }

  unsigned long long RecordByName(const std::string& name) {
    const std::string out = Testing::Capture("ntfsls -i " + image + " 2>/dev/null");
    std::istringstream lines(out);
    unsigned long long n = 0;
    std::string file;
    while (lines >> n >> file)
      if (file == name) return n;
    ADD_FAILURE() << name << " not found";
    return 0;
  }

  resizer::NTFSFileReference Reference(unsigned long long r) {
    FileRecord record(*source);
    record.Load(r);
    resizer::NTFSFileReference ref;
    resizer::Set(ref, r, record.Header().sequenceNumber.Get());
    return ref;
  }

  // A destination with clusters `factor` times smaller, its own image, room
  // for the carried pieces, the rebuilt files and `spare` clusters, and no
  // window: the carried pieces are packed from cluster 0.
  void Plan(unsigned int factor, unsigned long long spare = 256) {
    source->SetClusterFactors(factor, 1);
    source->BuildCarriedRanks();
    const unsigned long long carried = source->CarriedPieces().Count(0, factor * source->ClusterCount());
    MakeDestination(factor, carried, spare);
    source->Plan().metadataIndex = carried;
  }

  // The same clusters on a larger volume at the same place, with a window
  // [from, to) (after $Boot to the end unless given) whose pieces keep
  // their place: what lies outside packs around it, and with the window
  // to the end, nothing moves and the rebuilt files go behind the old end.
  void PlanInPlace(unsigned long long from = 0, unsigned long long to = 0, unsigned long long extra = 4096) {
    source->SetClusterFactors(1, 1);
    source->BuildCarriedRanks();
    const unsigned long long a = from != 0 ? from : source->BootClusters();
    const unsigned long long b = to != 0 ? to : source->ClusterCount();
    MakeDestination(1, source->ClusterCount(), extra);
    NTFSProcessor::PlacementPlan& plan = source->Plan();
    plan.windowStart = a;
    plan.windowEnd = b;
    plan.placedBelow = source->CarriedPieces().Count(0, a);
    plan.windowFill = 0;
    plan.metadataIndex = plan.placedBelow + source->CarriedPieces().Count(b, source->ClusterCount());
    destination->Plan().destWindowStart = a;
    destination->Plan().destWindowEnd = b;
  }

  void MakeDestination(unsigned int factor, unsigned long long placed, unsigned long long spare) {
    const unsigned int spc = source->SectorsPerCluster() / factor;
    const unsigned long long clusterBytes = 512ull * spc;
    logClusters = Ceil(2ull << 20, clusterBytes);
    mftBitmap = Ceil(source->MftRecordCount(), 8 * clusterBytes);
    unsigned long long clusters = placed + mftBitmap + logClusters + spare;
    clusters += Ceil(clusters, 8 * clusterBytes);
    destinationImage = dir.Join("destination.img");
    destinationDisk = std::make_unique<Testing::FileDisk>(destinationImage, clusters * spc + 1, 512);
    destination = std::make_unique<Destination>();
    destination->SetPlacement(destinationDisk.get(), 0, 0, clusters * spc + 1, nullptr, nullptr, nullptr, nullptr);
    destination->SetGeometry(512, spc, clusters, source->RecordSectors(), source->MftRecordCount());
    destination->SetNewVolume(clusters, logClusters, 0, 0, nullptr, false);
    source->SetRedirect(destination.get(), false);
    source->Plan() = {};
    destination->Plan() = {};
  }

  // The source runs mapped through the placement, piece by piece.
  Runs Mapped(const Runs& runs) {
    const unsigned long long f = source->ShrinkFactor();
    Runs out;
    for (const auto& [lcn, length] : runs) {
      if (lcn == kHole) {
        Append(out, kHole, f * length);
        continue;
      }
      for (unsigned long long j = f * lcn; j < f * (lcn + length); ++j) Append(out, source->RemapBlock(j), 1);
    }
    return out;
  }

  // The destination clusters of every non-resident extent but the list's.
  std::vector<unsigned long long> ClustersOf(const std::vector<std::pair<unsigned long long, Runs>>& extents) {
    std::vector<unsigned long long> clusters;
    for (const auto& [type, runs] : extents) {
      if (type == resizer::kAttrAttributeList) continue;
      for (const auto& [lcn, length] : runs)
        if (lcn != kHole)
          for (unsigned long long i = 0; i < length; ++i) clusters.push_back(lcn + i);
    }
    std::sort(clusters.begin(), clusters.end());
    return clusters;
  }

  // The source file's clusters as ntfsinfo lists them, mapped.
  std::vector<unsigned long long> ExpectedClusters(unsigned long long base) {
    std::vector<std::pair<unsigned long long, Runs>> extents;
    for (const auto& [key, extent] : NtfsTest::NtfsinfoExtents(image, base))
      if (extent.nonResident) extents.push_back({std::get<1>(key), Mapped(extent.runs)});
    return ClustersOf(extents);
  }

  // Writes the patches to the destination and gives it the $MFT's runs.
  void ApplyPatches() {
    NTFSProcessor::StoredRunlist mft;
    const unsigned long long f = source->ShrinkFactor();
    const NTFSProcessor::StoredRunlist& runs = source->MftRunlist();
    unsigned long long vcn = 0;
    for (std::uint32_t i = 0; i < runs.Count(); ++i)
      for (unsigned long long j = f * runs.Lcn(i); j < f * (runs.Lcn(i) + runs.Length(i)); ++j)
        mft.Add(vcn++, source->RemapBlock(j), 1);
    destination->SetMft(mft);
    source->SetRedirect(destination.get(), true);
    source->ApplyPatches();
    source->SetRedirect(destination.get(), false);
  }

  // A patched file read back from the destination: every extent found
  // through its list, every extent's runs covering its VCN range.
  std::vector<std::pair<unsigned long long, Runs>> ReadBack(unsigned long long base, FileRecord& record,
                                                         std::vector<unsigned long long>* holders = nullptr) {
    std::vector<std::pair<unsigned long long, Runs>> extents;
    record.Load(base);
    NTFSProcessor::File file(record);
    auto add = [&](FileRecord& holder, const NTFSAttrHeader& attr) {
      if (holders != nullptr) holders->push_back(holder.Number());
      if (attr.nonResident == 0) return;
      const auto& non = reinterpret_cast<const NTFSNonresAttr&>(attr);
      const Runs runs = Decode(*destination, attr);
      unsigned long long total = 0;
      for (const auto& run : runs) total += run.second;
      EXPECT_EQ(total, non.lastVcn.Get() + 1 - non.startVcn.Get()) << "record " << holder.Number();
      extents.push_back({attr.attrType.Get(), runs});
    };
    if (file.HasList()) {
      FileRecord* holder = nullptr;
      add(record, *file.FindAttr(holder, resizer::kAttrAttributeList, 0));
      for (auto* entry = file.FirstEntry(); entry != nullptr; entry = file.NextEntry(entry))
        add(*holder, *file.FindAttr(holder, *entry));
    } else {
      for (NTFSAttrHeader* a = record.Attributes(); a->attrType.Get() != resizer::kAttrEnd; a = FileRecord::Next(a))
        add(record, *a);
    }
    return extents;
  }

  // Fills the record's resident stream "pad" so that no byte is left.
  void FillRecord(unsigned long long r) {
    FileRecord record(*source);
    record.Load(r);
    NTFSAttrHeader* pad = nullptr;
    for (NTFSAttrHeader* a = record.Attributes(); a->attrType.Get() != resizer::kAttrEnd; a = FileRecord::Next(a))
      if (a->attrType.Get() == resizer::kAttrData && resizer::NameIs(resizer::AttrName(*a), a->nameLength, u"pad", 3))
        pad = a;
    if (pad == nullptr) {
      // A stream of our own behind the $DATA attributes.
      NTFSAttrHeader* at = record.Attributes();
      while (at->attrType.Get() <= resizer::kAttrData) at = FileRecord::Next(at);
      pad = record.ResizeAttribute(at, 32, true);
      auto& resident = reinterpret_cast<resizer::NTFSResidentAttr&>(*pad);
      resident.header.attrType.Set(resizer::kAttrData);
      resident.header.nameLength = 3;
      resident.header.nameOffset.Set(24);
      resident.header.attrId.Set(record.Header().nextAttrId.Get());
      record.Header().nextAttrId.Set(static_cast<std::uint16_t>(record.Header().nextAttrId.Get() + 1));
      std::memcpy(reinterpret_cast<unsigned char*>(pad) + 24, u"pad", 6);
      resident.valueOffset.Set(32);
      resident.valueLength.Set(0);
    }
    const std::uint32_t free = record.Header().bytesAllocated.Get() - record.Header().bytesInUse.Get();
    auto& resident = reinterpret_cast<resizer::NTFSResidentAttr&>(*pad);
    const std::uint32_t length = pad->attrLength.Get() + free;
    pad = record.ResizeAttribute(pad, length, false);
    resident.valueLength.Set(length - reinterpret_cast<resizer::NTFSResidentAttr&>(*pad).valueOffset.Get());
    record.Save();
    ASSERT_EQ(record.Header().bytesInUse.Get(), record.Header().bytesAllocated.Get());
  }

  static Testing::TempDir* s_dir;
  static std::string s_image;
  static bool s_made;
  Testing::TempDir dir;
  std::string image;
  std::string destinationImage;
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<Testing::FileDisk> destinationDisk;
  std::unique_ptr<NTFSProcessor> source;
  std::unique_ptr<Destination> destination;
  unsigned long long logClusters = 0;
  unsigned long long mftBitmap = 0;
};

Testing::TempDir* NtfsResizeRecords::s_dir = nullptr;
std::string NtfsResizeRecords::s_image;
bool NtfsResizeRecords::s_made = false;

// ---- UpdateFileRecord --------------------------------------------------------

TEST_F(NtfsResizeRecords, AnExcludedFileIsFreedWithTheNextSequenceNumber) {
  Plan(1);
  const unsigned long long small = RecordByName("small.txt");
  resizer::Bitmap keep;
  keep.Init(source->MftRecordCount(), 0);
  keep.SetRange(0, 16, true);
  source->SetFileFilterBitmap(keep);
  for (const auto& [before, after] : std::vector<std::pair<unsigned, unsigned>>{{5, 6}, {0xFFFF, 1}}) {
    FileRecord record(*source);
    record.Load(small);
    record.Header().sequenceNumber.Set(static_cast<std::uint16_t>(before));
    EXPECT_TRUE(source->UpdateFileRecord(record, nullptr));
    EXPECT_EQ(record.Header().sequenceNumber.Get(), after);
    EXPECT_FALSE(record.InUse());
    EXPECT_INTERNAL(source->UpdateFileRecord(record, nullptr), "Internal error: attempt to update unused FILE record");
  }
  // System records stay whatever the filter says.
  FileRecord bitmap(*source);
  bitmap.Load(resizer::kRecordBitmap);
  EXPECT_TRUE(source->UpdateFileRecord(bitmap, nullptr));
  EXPECT_TRUE(bitmap.InUse());
}

TEST_F(NtfsResizeRecords, BadClustersBecomeOneHoleOverTheDestination) {
  Plan(2);
  FileRecord record(*source);
  record.Load(resizer::kRecordBadClus);
  // Two bad clusters inside the stream, as a volume with bad blocks has them.
  NTFSAttrHeader* bad = record.FindAttr(resizer::kAttrData, 0, u"$Bad", 4);
  ASSERT_NE(bad, nullptr);
  auto& non = reinterpret_cast<NTFSNonresAttr&>(*bad);
  const unsigned long long clusters = non.lastVcn.Get() + 1;
  NTFSProcessor::RunlistBuilder builder(~0u);
  builder.Add(kNone, 100);
  builder.Add(200, 2);
  builder.Add(kNone, clusters - 102);
  const std::uint32_t size = builder.Size();
  bad = record.ResizeAttribute(bad, non.runsOffset.Get() + size, false);
  std::memcpy(reinterpret_cast<unsigned char*>(bad) + non.runsOffset.Get(), builder.Data(), size);

  EXPECT_TRUE(source->UpdateFileRecord(record, nullptr));
  bad = record.FindAttr(resizer::kAttrData, 0, u"$Bad", 4);
  const auto& rewritten = reinterpret_cast<const NTFSNonresAttr&>(*bad);
  const unsigned long long c = destination->ClusterCount();
  EXPECT_EQ(Decode(*destination, *bad), (Runs{{kHole, c}}));
  EXPECT_EQ(rewritten.initializedSize.Get(), 0u);
  EXPECT_EQ(rewritten.dataSize.Get(), c * 2048);
  EXPECT_EQ(rewritten.allocatedSize.Get(), c * 2048);
  EXPECT_EQ(rewritten.lastVcn.Get(), c - 1);
}

TEST_F(NtfsResizeRecords, AQuarterClusterScalesVcnsAndTheCompressionUnit) {
  Plan(4);
  FileRecord record(*source);
  record.Load(RecordByName("small.txt"));
  // small.txt's single cluster made an extent at VCN 10 to 19 of a
  // compressed stream: its first cluster and nine holes.
  NTFSAttrHeader* data = record.FindAttr(resizer::kAttrData, 0);
  ASSERT_NE(data, nullptr);
  ASSERT_NE(data->nonResident, 0);
  auto* non = reinterpret_cast<NTFSNonresAttr*>(data);
  const unsigned long long lcn = Decode(*source, *data).front().first;
  NTFSProcessor::RunlistBuilder builder(~0u);
  builder.Add(lcn, 1);
  builder.Add(kNone, 9);
  const std::uint32_t size = builder.Size();
  data = record.ResizeAttribute(data, non->runsOffset.Get() + size, false);
  non = reinterpret_cast<NTFSNonresAttr*>(data);
  std::memcpy(reinterpret_cast<unsigned char*>(data) + non->runsOffset.Get(), builder.Data(), size);
  non->startVcn.Set(10);
  non->lastVcn.Set(19);
  non->compressionUnit = 4;

  EXPECT_TRUE(source->UpdateFileRecord(record, nullptr));
  data = record.FindAttr(resizer::kAttrData, 40);
  ASSERT_NE(data, nullptr);
  non = reinterpret_cast<NTFSNonresAttr*>(data);
  EXPECT_EQ(non->startVcn.Get(), 40u);
  EXPECT_EQ(non->lastVcn.Get(), 79u);
  EXPECT_EQ(non->compressionUnit, 6);
  const unsigned long long to = source->RemapBlock(4 * lcn);
  EXPECT_EQ(Decode(*destination, *data), (Runs{{to, 4}, {kHole, 36}}));
}

TEST_F(NtfsResizeRecords, InPlaceAUserFileIsUnchangedAndTheLogFileChanges) {
  PlanInPlace();
  for (const std::string name : {"small.txt", "frag.bin", "grow.bin"}) {
    FileRecord record(*source);
    record.Load(RecordByName(name));
    EXPECT_FALSE(source->UpdateFileRecord(record, nullptr)) << name;
  }
  FileRecord log(*source);
  log.Load(resizer::kRecordLogFile);
  EXPECT_TRUE(source->UpdateFileRecord(log, nullptr));
  const NTFSAttrHeader* data = log.FindAttr(resizer::kAttrData, 0);
  // Behind the old end, after the MFT bitmap.
  const unsigned long long at = source->ClusterCount() + mftBitmap;
  EXPECT_EQ(Decode(*destination, *data), (Runs{{at, logClusters}}));
  EXPECT_EQ(reinterpret_cast<const NTFSNonresAttr*>(data)->dataSize.Get(), logClusters * 4096);

  // The validation pass leaves only the records that change pending.
  resizer::Bitmap skip;
  skip.Init(source->MftRecordCount(), 0);
  source->TryUpdateOrSplit(skip, nullptr);
  const resizer::Bitmap& pending = source->PendingRecords();
  for (unsigned long long r : {resizer::kRecordMFT, resizer::kRecordLogFile, resizer::kRecordBitmap,
                               resizer::kRecordBadClus})
    EXPECT_TRUE(pending.Get(r)) << r;
  for (const std::string name : {"small.txt", "frag.bin", "grow.bin", "sep2.bin"})
    EXPECT_FALSE(pending.Get(RecordByName(name))) << name;
  EXPECT_TRUE(source->RecordPatches().empty());
}

TEST_F(NtfsResizeRecords, ALogFileThatNoLongerFitsEndsThePass) {
  FillRecord(resizer::kRecordLogFile);
  Open();
  // A window from where the free clusters below it are the MFT bitmap's and
  // half the log: the rebuilt log starts below the window and ends behind
  // it, two runs where its full record holds one.
  source->SetClusterFactors(1, 1);
  source->BuildCarriedRanks();
  const unsigned long long clusterBytes = 4096;
  const unsigned long long wanted = Ceil(source->MftRecordCount(), 8 * clusterBytes) + Ceil(2ull << 20, clusterBytes) / 2;
  unsigned long long from = source->BootClusters();
  while (from - source->CarriedRank().Count(0, from) < wanted) ++from;
  PlanInPlace(from);
  resizer::Bitmap skip;
  skip.Init(source->MftRecordCount(), 0);
  EXPECT_THROW(source->TryUpdateOrSplit(skip, nullptr), NTFSProcessor::FullCopyingRequired);
  EXPECT_TRUE(source->RecordPatches().empty());
}

TEST_F(NtfsResizeRecords, RecordsInPlaceAreWrittenOnlyWhenChanged) {
  PlanInPlace();
  const unsigned long long small = RecordByName("small.txt");
  std::vector<unsigned long long> numbers{small, resizer::kRecordLogFile, resizer::kRecordBitmap};
  resizer::AlignedBuffer buffer;
  buffer.Allocate(3 * source->RecordBytes(), 512);
  const unsigned long long before = source->GetSectorsWritten();
  source->UpdateFileRecords(numbers.data(), numbers.size(), buffer.Data());
  EXPECT_EQ(numbers[0], resizer::kRecordLogFile);
  EXPECT_EQ(numbers[1], resizer::kRecordBitmap);
  // The unchanged record counts as done; $LogFile is also written to the
  // mirror.
  EXPECT_EQ(source->GetSectorsWritten() - before, 2u + 2u * 2u + 2u);
  const auto log = NtfsTest::NtfsinfoExtents(image, resizer::kRecordLogFile);
  bool found = false;
  for (const auto& [key, extent] : log) {
    if (std::get<1>(key) != resizer::kAttrData || !extent.nonResident) continue;
    EXPECT_EQ(extent.runs, (Runs{{source->ClusterCount() + mftBitmap, logClusters}}));
    found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(NtfsResizeRecords, APieceMovingUpAfterOneMovedDownStopsTheCopyBeforeAnyWrite) {
  // The destination on the source's own sectors, with a window from $Boot
  // to cluster 1000 whose first hole takes the first piece above it while
  // the next pieces go to the far end: down, then up.
  source->SetClusterFactors(1, 1);
  source->BuildCarriedRanks();
  Destination same;
  same.SetPlacement(disk.get(), 512, 0, source->GetPartitionSectors(), nullptr, nullptr, nullptr, nullptr);
  same.SetGeometry(512, source->SectorsPerCluster(), source->ClusterCount(), source->RecordSectors(),
                   source->MftRecordCount());
  same.SetNewVolume(source->ClusterCount(), 512, 0, 0, nullptr, false);
  source->SetRedirect(&same, false);
  NTFSProcessor::PlacementPlan& plan = source->Plan();
  plan.windowStart = source->BootClusters();
  plan.windowEnd = 1000;
  plan.placedBelow = source->CarriedPieces().Count(0, plan.windowStart);
  plan.windowFill = 1;
  plan.metadataIndex = source->CarriedPieces().Count(0, source->ClusterCount()) -
                       source->CarriedPieces().Count(plan.windowStart, plan.windowEnd);
  same.Plan().destWindowStart = plan.windowStart;
  same.Plan().destWindowEnd = source->ClusterCount() - 64;
  ASSERT_EQ(plan.placedBelow, plan.windowStart);
  ASSERT_GT(source->CarriedPieces().Count(1000, source->ClusterCount()), 2u);
  EXPECT_INTERNAL(source->CopyData(), "Internal error: NTFS block remap function is incorrect");
  EXPECT_EQ(same.GetSectorsWritten(), 0u);
  source->SetRedirect(nullptr, false);
}

// ---- Every record against ntfsinfo --------------------------------------------

struct PlanCase {
  const char* name;
  unsigned int factor;
  bool inPlace;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class NtfsResizeEveryRecord : public NtfsResizeRecords, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(NtfsResizeEveryRecord, RewrittenRunsAreTheToolsRunsMapped) {
  const PlanCase& c = GetParam();
  if (c.inPlace)
    PlanInPlace();
  else
    Plan(c.factor);
  const unsigned long long clusterBytes = 512ull * destination->SectorsPerCluster();
  unsigned int checked = 0;
  unsigned int overflowing = 0;
  FileRecord record(*source);
  FileRecord loaded(*source);
  std::vector<unsigned char> saved(source->RecordBytes());
  for (unsigned long long r = 0; r < source->MftRecordCount(); ++r) {
    if (!source->MftBitmap().Get(r)) continue;
    record.Load(r);
    if (!NTFSProcessor::HasUpdatableAttributes(record)) continue;
    const unsigned long long base = record.BaseRecord();
    try {
      source->UpdateFileRecord(record, nullptr);
    } catch (const NTFSProcessor::FullCopyingRequired&) {
      ++overflowing;
      continue;
    }
    record.Save(saved.data());
    loaded.Load(r, saved.data());
    std::map<unsigned int, NtfsTest::Extent> tool;
    for (const auto& [key, extent] : NtfsTest::NtfsinfoExtents(image, base))
      if (std::get<0>(key) == r) tool[std::get<2>(key)] = extent;
    for (NTFSAttrHeader* a = loaded.Attributes(); a->attrType.Get() != resizer::kAttrEnd; a = FileRecord::Next(a)) {
      const unsigned int type = a->attrType.Get();
      if (type == resizer::kAttrAttributeList && a->nonResident == 0)
        source->CheckAttributeList(resizer::ResidentValue(*a), resizer::ResidentLength(*a), loaded);
      if (a->nonResident == 0) continue;
      ASSERT_TRUE(tool.count(a->attrId.Get())) << "record " << r << " attribute " << a->attrId.Get();
      const NtfsTest::Extent& extent = tool[a->attrId.Get()];
      ASSERT_EQ(resizer::ExtentVcn(*a), c.factor * extent.lowestVcn) << r;
      const bool unnamed = a->nameLength == 0;
      Runs expected;
      if (unnamed && ((type == resizer::kAttrBitmap && base == 0) ||
                      (type == resizer::kAttrData && (base == resizer::kRecordLogFile || base == resizer::kRecordBitmap)))) {
        // The rebuilt files in placement order: MFT bitmap, $LogFile, $Bitmap.
        const unsigned long long v = base == 0 ? 0 : base == resizer::kRecordLogFile ? mftBitmap : mftBitmap + logClusters;
        const unsigned long long n = base == 0 ? mftBitmap : base == resizer::kRecordLogFile
                                                                 ? logClusters
                                                                 : Ceil(destination->ClusterCount(), 8 * clusterBytes);
        for (unsigned long long i = 0; i < n; ++i)
          Append(expected, source->BlockPlacement(source->Plan().metadataIndex + v + i), 1);
      } else if (base == resizer::kRecordBadClus && type == resizer::kAttrData && !unnamed) {
        expected = {{kHole, destination->ClusterCount()}};
      } else {
        expected = Mapped(extent.runs);
      }
      EXPECT_EQ(Decode(*destination, *a), expected) << "record " << r << " type " << type;
      ++checked;
    }
    // A resident list is checked again by the file view; a non-resident one
    // lies on the destination, which holds no data here.
    const NTFSAttrHeader* list = loaded.FindAttr(resizer::kAttrAttributeList, 0);
    if (loaded.BaseRecord() == r && (list == nullptr || list->nonResident == 0)) NTFSProcessor::File file(loaded);
  }
  EXPECT_GT(checked, 50u);
  EXPECT_EQ(overflowing, 0u);
}

INSTANTIATE_TEST_SUITE_P(Plans, NtfsResizeEveryRecord,
                         ::testing::Values(PlanCase{"Packed", 1, false}, PlanCase{"Halved", 2, false},
                                           PlanCase{"Quartered", 4, false}, PlanCase{"InPlace", 1, true}),
                         [](const ::testing::TestParamInfo<PlanCase>& p) { return std::string(p.param.name); });

// ---- Splits -------------------------------------------------------------------

// The records of the patches, by number.
std::map<unsigned long long, const NTFSProcessor::RecordPatch*> PatchesByRecord(const NTFSProcessor& source) {
  std::map<unsigned long long, const NTFSProcessor::RecordPatch*> out;
  for (const auto& patch : source.RecordPatches()) out[patch.number] = &patch;
  return out;
}

TEST_F(NtfsResizeRecords, AFileThatNoLongerFitsGetsAListAndAnExtensionRecord) {
  const unsigned long long grow = RecordByName("grow.bin");
  FillRecord(grow);
  ASSERT_EQ(Testing::RunShell("ntfsfix -n " + image + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(Testing::NtfsAccountingFault(image), "");
  Open();
  unsigned long long spare = 24;
  while (source->MftBitmap().Get(spare)) ++spare;
  std::uint16_t spareSequence = 0;
  {
    FileRecord record(*source);
    record.Load(spare);
    spareSequence = record.Header().sequenceNumber.Get();
  }
  const std::uint16_t growSequence = Reference(grow).sequence.Get();
  // A quarter cluster doubles the bytes of grow.bin's run lengths and
  // deltas: its full record cannot hold them.
  Plan(4);
  resizer::Bitmap skip;
  skip.Init(source->MftRecordCount(), 0);
  source->TryUpdateOrSplit(skip, nullptr);
  EXPECT_FALSE(source->PendingRecords().Get(grow));
  const auto patches = PatchesByRecord(*source);
  ASSERT_EQ(patches.size(), 2u);
  ASSERT_TRUE(patches.count(grow));
  ASSERT_TRUE(patches.count(spare));
  EXPECT_TRUE(source->MftBitmap().Get(spare));
  EXPECT_TRUE(source->BlockPatches().empty());
  FileRecord extension(*source);
  extension.Load(spare, patches.at(spare)->image.data());
  EXPECT_EQ(extension.Header().sequenceNumber.Get(), static_cast<std::uint16_t>(spareSequence + 1));
  EXPECT_EQ(resizer::Get(extension.Header().baseRecord), grow);
  EXPECT_EQ(extension.Header().baseRecord.sequence.Get(), growSequence);

  ApplyPatches();
  FileRecord record(*destination);
  std::vector<unsigned long long> holders;
  const auto extents = ReadBack(grow, record, &holders);
  EXPECT_EQ(ClustersOf(extents), ExpectedClusters(grow));
  EXPECT_NE(std::find(holders.begin(), holders.end(), spare), holders.end());
  const NTFSAttrHeader* list = record.FindAttr(resizer::kAttrAttributeList, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->nonResident, 0);
}

TEST_F(NtfsResizeRecords, AFragmentedMftTakesRecord15AsItsExtension) {
  FillRecord(resizer::kRecordMFT);
  ASSERT_EQ(Testing::RunShell("ntfsfix -n " + image + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(Testing::NtfsAccountingFault(image), "");
  Open();
  // A window over clusters 10 to 19 keeps the middle of the $MFT in place
  // and packs the rest around it: its one run becomes four, more than its
  // full record holds.
  PlanInPlace(10, 20);
  resizer::Bitmap skip;
  skip.Init(source->MftRecordCount(), 0);
  source->TryUpdateOrSplit(skip, nullptr);
  EXPECT_FALSE(source->PendingRecords().Get(resizer::kRecordMFT));
  EXPECT_FALSE(source->PendingRecords().Get(15));
  const auto patches = PatchesByRecord(*source);
  ASSERT_EQ(patches.size(), 2u);
  ASSERT_TRUE(patches.count(0));
  ASSERT_TRUE(patches.count(15));
  FileRecord mft(*source);
  mft.Load(0, patches.at(0)->image.data());
  const auto* data = reinterpret_cast<const NTFSNonresAttr*>(mft.FindAttr(resizer::kAttrData, 0));
  ASSERT_NE(data, nullptr);
  // Records 0 to 15 of 1 KiB in 4 KiB clusters: exactly clusters 0 to 3.
  EXPECT_EQ(data->lastVcn.Get(), 3u);

  ApplyPatches();
  FileRecord record(*destination);
  std::vector<unsigned long long> holders;
  std::vector<std::pair<unsigned long long, Runs>> mftData;
  for (const auto& extent : ReadBack(0, record, &holders))
    if (extent.first == resizer::kAttrData) mftData.push_back(extent);
  ASSERT_EQ(mftData.size(), 2u);
  EXPECT_NE(std::find(holders.begin(), holders.end(), 15ull), holders.end());
  Runs tool;
  for (const auto& [key, extent] : NtfsTest::NtfsinfoExtents(image, 0))
    if (std::get<1>(key) == resizer::kAttrData && extent.nonResident) tool = extent.runs;
  EXPECT_EQ(ClustersOf(mftData), ClustersOf({{resizer::kAttrData, Mapped(tool)}}));
}

TEST_F(NtfsResizeRecords, AFileThatFitsAgainGivesUpItsExtensionRecordAndList) {
  const unsigned long long frag = RecordByName("frag.bin");
  const auto before = NtfsTest::NtfsinfoExtents(image, frag);
  std::set<unsigned long long> extensions;
  Runs oldList;
  for (const auto& [key, extent] : before) {
    if (std::get<0>(key) != frag) extensions.insert(std::get<0>(key));
    if (std::get<1>(key) == resizer::kAttrAttributeList) oldList = extent.runs;
  }
  ASSERT_EQ(extensions.size(), 1u);
  ASSERT_EQ(oldList.size(), 1u) << "a non-resident list";
  const unsigned long long extension = *extensions.begin();
  // Packed, the fragments between free clusters become one run.
  Plan(1);
  source->SplitFile(Reference(frag));
  EXPECT_FALSE(source->PendingRecords().Get(frag));
  EXPECT_FALSE(source->PendingRecords().Get(extension));
  const auto patches = PatchesByRecord(*source);
  ASSERT_EQ(patches.size(), 2u);
  FileRecord freed(*source);
  freed.Load(extension, patches.at(extension)->image.data());
  EXPECT_FALSE(freed.InUse());
  EXPECT_FALSE(source->MftBitmap().Get(extension));
  // The old list's cluster is released and nothing is written there.
  ASSERT_EQ(source->BlockPatches().size(), 1u);
  EXPECT_EQ(source->BlockPatches()[0].used, 0u);
  EXPECT_EQ(source->BlockPatches()[0].clusters, (std::vector<unsigned long long>{source->RemapBlock(oldList[0].first)}));
  EXPECT_EQ(source->PatchSectorsCount(), 2u * source->RecordSectors());

  ApplyPatches();
  FileRecord record(*destination);
  const auto extents = ReadBack(frag, record);
  EXPECT_EQ(record.FindAttr(resizer::kAttrAttributeList, 0), nullptr);
  EXPECT_EQ(ClustersOf(extents), ExpectedClusters(frag));
  for (const auto& [type, runs] : extents) {
    if (type == resizer::kAttrData) {
      EXPECT_EQ(runs.size(), 1u);
    }
  }
  FileRecord written(*destination);
  written.Load(extension);
  EXPECT_FALSE(written.InUse());
}

TEST_F(NtfsResizeRecords, AListTooLongForTheBaseRecordTakesTheOldListClusters) {
  const unsigned long long streams = RecordByName("streams.bin");
  Runs oldList;
  for (const auto& [key, extent] : NtfsTest::NtfsinfoExtents(image, streams))
    if (std::get<1>(key) == resizer::kAttrAttributeList) oldList = extent.runs;
  ASSERT_EQ(oldList.size(), 1u);
  Plan(4);
  source->SetPlacementCursors(0, source->BlockPlacement(source->Plan().metadataIndex + mftBitmap + logClusters +
                                                        Ceil(destination->ClusterCount(), 8 * 1024) - 1) + 1);
  source->SplitFile(Reference(streams));
  ASSERT_EQ(source->BlockPatches().size(), 1u);
  const NTFSProcessor::BlockPatch& patch = source->BlockPatches()[0];
  // Four quarter clusters of the old list's cluster; the new list fills two.
  std::vector<unsigned long long> old;
  for (unsigned long long j = 4 * oldList[0].first; j < 4 * oldList[0].first + 4; ++j) old.push_back(source->RemapBlock(j));
  EXPECT_EQ(patch.clusters, old);
  EXPECT_EQ(patch.used, 2u);

  ApplyPatches();
  FileRecord record(*destination);
  const auto extents = ReadBack(streams, record);
  const NTFSAttrHeader* list = record.FindAttr(resizer::kAttrAttributeList, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_NE(list->nonResident, 0);
  EXPECT_EQ(Decode(*destination, *list), (Runs{{old[0], 2}}));
  EXPECT_EQ(ClustersOf(extents), ExpectedClusters(streams));
  unsigned int named = 0;
  NTFSProcessor::File file(record);
  for (auto* entry = file.FirstEntry(); entry != nullptr; entry = file.NextEntry(entry))
    if (entry->type.Get() == resizer::kAttrData && entry->nameLength != 0) ++named;
  EXPECT_EQ(named, 40u);
}

TEST_F(NtfsResizeRecords, PatchSectorsAndOnlyTheLatestPatchesAreWritten) {
  Plan(1);
  const unsigned long long rebuilt = mftBitmap + logClusters + Ceil(destination->ClusterCount(), 8 * 4096);
  const unsigned long long end = source->BlockPlacement(source->Plan().metadataIndex + rebuilt - 1) + 1;
  source->SetPlacementCursors(0, end);
  const unsigned long long small = RecordByName("small.txt");
  FileRecord record(*source);
  record.Load(small);
  source->AddFileRecordPatch(record);
  record.Load(resizer::kRecordRoot);
  source->AddFileRecordPatch(record);
  // A resident list of one entry made non-resident: one spare cluster.
  AttrListEntry* node = new AttrListEntry;
  node->bytes.assign(24 + 32, 0);
  auto& resident = reinterpret_cast<resizer::NTFSResidentAttr&>(node->Attr());
  resident.header.attrType.Set(resizer::kAttrAttributeList);
  resident.header.attrLength.Set(56);
  resident.valueOffset.Set(24);
  resident.valueLength.Set(32);
  auto& entry = *reinterpret_cast<resizer::NTFSAttrListRecord*>(node->bytes.data() + 24);
  entry.type.Set(resizer::kAttrData);
  entry.entryLength.Set(32);
  entry.nameOffset = 26;
  entry.reference = Reference(small);
  unsigned char* data = source->MakeAttrlistPatch(&node, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(node->Attr().nonResident, 1);
  EXPECT_EQ(Decode(*destination, node->Attr()), (Runs{{end, 1}}));
  EXPECT_EQ(source->PatchSectorsCount(), 12u);
  NTFSProcessor::FreeAttrubutes(node);

  source->DeleteAllPatches();
  EXPECT_EQ(source->PatchSectorsCount(), 0u);
  const unsigned long long frag = RecordByName("frag.bin");
  source->SplitFile(Reference(frag));
  ApplyPatches();
  FileRecord written(*destination);
  EXPECT_THROW(written.Load(small), NTFSProcessor::NoFileRecordMagic);
  EXPECT_THROW(written.Load(resizer::kRecordRoot), NTFSProcessor::NoFileRecordMagic);
  written.Load(frag);
  EXPECT_TRUE(written.InUse());
  std::ifstream in(destinationImage, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(end * 4096));
  std::vector<char> cluster(4096, 1);
  in.read(cluster.data(), 4096);
  EXPECT_EQ(std::count(cluster.begin(), cluster.end(), 0), 4096);
}

// ---- Index blocks -------------------------------------------------------------

TEST_F(NtfsResizeRecords, ASingleBlockIndexKeepsItsBlockAndItsRootChanges) {
  Plan(4);
  FileRecord root(*source);
  root.Load(resizer::kRecordRoot);
  EXPECT_TRUE(source->UpdateFileRecord(root, nullptr));
  NTFSAttrHeader* attr = root.FindAttr(resizer::kAttrIndexRoot, 0, u"$I30", 4);
  ASSERT_NE(attr, nullptr);
  EXPECT_EQ(reinterpret_cast<const resizer::NTFSIndexRoot*>(resizer::ResidentValue(*attr))->indexBlockClusters, 4);
  EXPECT_FALSE(source->RewriteRecords().Get(resizer::kRecordRoot));
  NTFSProcessor::File file(root);
  const unsigned long long written = destination->GetSectorsWritten();
  source->UpdateIndex(attr, &file);
  EXPECT_EQ(destination->GetSectorsWritten(), written);
}

// The root of the volume with 60 more files: several index blocks.
class NtfsIndexBlocks : public NtfsResizeRecords {
 protected:
  void SetUp() override {
    NtfsResizeRecords::SetUp();
    if (HasFatalFailure()) return;
    const std::string empty = dir.Join("none");
    ASSERT_EQ(Testing::RunShell(": >" + empty + "; for i in $(seq 1 60); do ntfscp -q " + image + " " + empty +
                                " /entry-$i.txt || exit 1; done 2>/dev/null"),
              0);
  }
};

unsigned int Listed(const std::string& image) {
  const std::string out = Testing::Capture("ntfsls " + image + " 2>/dev/null");
  return static_cast<unsigned int>(std::count(out.begin(), out.end(), '\n'));
}

TEST_F(NtfsIndexBlocks, BlocksGetTheVcnsOfTheNewClusterSize) {
  const unsigned int listed = Listed(image);
  ASSERT_GT(listed, 60u);
  Open();
  FileRecord root(*source);
  root.Load(resizer::kRecordRoot);
  NTFSProcessor::File file(root);
  NTFSAttrHeader* attr = root.FindAttr(resizer::kAttrIndexRoot, 0, u"$I30", 4);
  ASSERT_NE(attr, nullptr);
  NTFSProcessor::StoredRunlist runs;
  const unsigned long long size = source->LoadRunlist(runs, file, resizer::kAttrIndexAllocation, u"$I30", 4);
  const unsigned long long blocks = size / 4096;
  ASSERT_GE(blocks, 2u);
  resizer::Bitmap used;
  source->LoadBitmap(used, blocks, true, file, resizer::kAttrBitmap, u"$I30", 4, resizer::CorruptIndex::kCode,
                      TEXT_RESERR_CorruptIndex);

  // What a volume of 1 KiB clusters had: the blocks at VCNs of four.
  NTFSProcessor smaller;
  smaller.SetGeometry(512, 2, 4 * source->ClusterCount(), source->RecordSectors(), source->MftRecordCount());
  EXPECT_INTERNAL(source->DoUpdateIndex(attr, &file, smaller), "Internal error: index corrupted #4");
  resizer::AlignedBuffer aligned;
  aligned.Allocate(4096, 512);
  auto setVcns = [&](unsigned long long factor) {
    for (unsigned long long i = 0; i < blocks; ++i) {
      if (!used.Get(i)) continue;
      unsigned long long left = 0;
      const unsigned long long lcn = runs.FindVCN(i, left);
      source->Read(lcn * 8, 8, aligned.Data());
      ASSERT_TRUE(resizer::UnpatchRecord(aligned.Data(), resizer::kNTFSIndexUsaOffset, 4096));
      auto& header = *reinterpret_cast<resizer::NTFSIndexHeader*>(aligned.Data());
      header.vcn.Set(i * factor);
      ASSERT_TRUE(resizer::PatchRecord(aligned.Data(), 4096));
      source->Write(lcn * 8, 8, aligned.Data());
    }
  };
  setVcns(4);
  EXPECT_LT(Listed(image), listed);
  const unsigned long long written = source->GetSectorsWritten();
  source->DoUpdateIndex(attr, &file, smaller);
  EXPECT_GT(source->GetSectorsWritten(), written);
  EXPECT_EQ(Listed(image), listed);
  EXPECT_EQ(Testing::RunShell("ntfsfix -n " + image + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(Testing::NtfsAccountingFault(image), "");
  const std::string fls = Testing::Capture("fls -r " + image + " 2>/dev/null");
  EXPECT_NE(fls.find("entry-60.txt"), std::string::npos);
}

}  // namespace
