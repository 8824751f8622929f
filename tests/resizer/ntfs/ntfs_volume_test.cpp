// The record model and runlists over real volumes made by mkntfs and filled
// by the ntfs-3g tools, checked against ntfsinfo, sleuthkit and ntfsfix.

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/text.h"
#include "file/backup_file_filter.h"
#include "resizer/fs_saved_values.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/snapshot_bitmap.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ntfs/ntfs_volume_cache.h"
#include "tests/resizer/ntfs/ntfsinfo_extents.h"

namespace ntfs_volume_test {

using resizer::NTFSAttrHeader;
using resizer::NTFSProcessor;
using FileRecord = resizer::NTFSProcessor::FileRecord;
constexpr unsigned long long kNone = NTFSProcessor::kNone;

struct Config {
  unsigned int sector;
  unsigned int cluster;
  bool compress;
};

void PrintTo(const Config& c, std::ostream* os) {
  *os << c.sector << "-byte sectors, " << c.cluster << "-byte clusters" << (c.compress ? ", compressed" : "");
}

std::string Name(const ::testing::TestParamInfo<Config>& info) {
  return "s" + std::to_string(info.param.sector) + "c" + std::to_string(info.param.cluster) +
         (info.param.compress ? "z" : "");
}

using NtfsTest::Extent;
using NtfsTest::ExtentKey;
using NtfsTest::NtfsinfoExtents;
using NtfsTest::Number;
using NtfsTest::Runs;

Runs Decode(const NTFSProcessor& volume, const NTFSAttrHeader& attr) {
  NTFSProcessor::Runlist runs(volume, attr);
  Runs out;
  unsigned long long lcn = 0;
  unsigned long long length = 0;
  while (runs.GetRun(lcn, length)) out.push_back({lcn, length});
  return out;
}

// The mapping pairs of an extent up to and with the terminator.
std::vector<unsigned char> MappingPairs(const NTFSAttrHeader& attr) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&attr);
  const auto& non = reinterpret_cast<const resizer::NTFSNonresAttr&>(attr);
  unsigned int at = non.runsOffset.Get();
  while (bytes[at] != 0) at += 1 + (bytes[at] & 0x0F) + (bytes[at] >> 4);
  return std::vector<unsigned char>(bytes + non.runsOffset.Get(), bytes + at + 1);
}

// A snapshot that hands back the first half of its preserved sectors in a
// scripted order (ascending, descending or shuffled by a seed); the
// processor's sweep reads the rest.
class OrderedSnapshot : public resizer::SnapshotEmulation {
 public:
  OrderedSnapshot(const PartitionParameters& partition, int order) : SnapshotEmulation(partition), m_order(order) {}
  Common::Error SetBitmap(unsigned int offset, unsigned int scale, unsigned long long bits,
                          const void* bitmap) override {
    const auto* bytes = static_cast<const unsigned char*>(bitmap);
    m_sectors.clear();
    for (unsigned long long i = 0; i < bits; ++i)
      if ((bytes[i >> 3] >> (i & 7)) & 1)
        for (unsigned int j = 0; j < scale; ++j) m_sectors.push_back(offset + i * scale + j);
    if (m_order == 1) std::reverse(m_sectors.begin(), m_sectors.end());
    if (m_order > 1) std::shuffle(m_sectors.begin(), m_sectors.end(), std::mt19937(m_order));
    m_sectors.resize(m_sectors.size() / 2);
    m_next = 0;
    return Common::Error();
  }
  // A preserved sector once read needs no preserving: it is not named again.
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    if (op == Fdisk::DiskOpRead)
      for (unsigned long long i = 0; i < count; ++i) m_released.insert(sector + i);
    return SnapshotEmulation::IoOp(op, sector, buffer, count);
  }
  Common::Error GetNextSector(Fdisk::SnapshotVolume*&, unsigned long long& sector) override {
    while (m_next < m_sectors.size() && m_released.count(m_sectors[m_next]) != 0) ++m_next;
    sector = m_next < m_sectors.size() ? m_sectors[m_next++] : ~0ull;
    return Common::Error();
  }
  std::size_t Preserved() const { return m_sectors.size(); }

 private:
  int m_order;
  std::vector<unsigned long long> m_sectors;
  std::set<unsigned long long> m_released;
  std::size_t m_next = 0;
};

// A snapshot of the image whose open files are the test's list.
class OpenFilesSnapshot : public resizer::SnapshotEmulation {
 public:
  OpenFilesSnapshot(const PartitionParameters& partition, std::vector<unsigned long long> open)
      : SnapshotEmulation(partition), m_open(std::move(open)) {}
  Common::Error GetOpenFiles(unsigned long long*& list, unsigned int& count) override {
    count = static_cast<unsigned int>(m_open.size());
    list = new unsigned long long[m_open.size() + 1];
    std::copy(m_open.begin(), m_open.end(), list);
    return Common::Error();
  }

 private:
  std::vector<unsigned long long> m_open;
};

// A file filter that answers by path ("dir/name" from the root) and notes
// what each file looked like.
class RecordingFilter : public BackupFileFilter {
 public:
  struct Seen {
    long long size = 0;
    long long allocated = 0;
    long long modified = 0;
    unsigned int type = 0;
    unsigned int links = 0;
    unsigned long long inode = 0;
    unsigned int partition = 0;
  };
  explicit RecordingFilter(unsigned int fallback = kIncludeAndAsk) : m_fallback(fallback) {}
  Result Filter(BackupFileInfo* file) override {
    std::string path = Common::WStringToUtf8(Common::WString(file->Path()));
    path += "/" + Common::WStringToUtf8(Common::WString(file->FileName()));
    path.erase(0, 1);
    Seen& seen = files[path];
    seen.size = file->Size();
    seen.allocated = file->SizeOnDisk();
    seen.modified = file->ModificationTime();
    seen.type = file->FileType();
    seen.links = file->HardLinkCount();
    seen.inode = file->InodeId();
    seen.partition = file->PartitionID();
    const auto it = answers.find(path);
    return static_cast<Result>(it != answers.end() ? it->second : m_fallback);
  }
  std::map<std::string, Seen> files;
  std::map<std::string, unsigned int> answers;

 private:
  unsigned int m_fallback;
};

class NtfsVolume : public ::testing::TestWithParam<Config> {
 protected:
  void SetUp() override {
    image = dir.Join("volume.img");
    const Config& c = GetParam();
    const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_ntfs.sh");
    ASSERT_TRUE(NtfsTest::CachedVolume(
        script, std::to_string(c.sector) + " " + std::to_string(c.cluster) + " " + (c.compress ? "1" : "0"), image))
        << "making the volume (needs mkntfs, ntfs-3g, root and /dev/fuse)";
    Open();
  }

  void Open() {
    volume = std::make_unique<NTFSProcessor>();
    disk = Testing::FileDisk::Open(image, GetParam().sector);
    const unsigned long long sectors = std::filesystem::file_size(image) / GetParam().sector;
    volume->SetPlacement(disk.get(), 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    volume->ReadSuperblock();
    volume->MinimalReadControlStructures();
    volume->LoadMFTBitmap();
  }

  // Every record in use, and the base records among them.
  std::vector<unsigned long long> BaseRecords() {
    std::vector<unsigned long long> bases;
    FileRecord record(*volume);
    for (unsigned long long r = 0; r < volume->MftRecordCount(); ++r) {
      if (!volume->MftBitmap().Get(r)) continue;
      record.Load(r);
      if (record.InUse() && record.BaseRecord() == r) bases.push_back(r);
    }
    return bases;
  }

  // The extents of a file through our model.
  std::map<ExtentKey, Extent> OurExtents(unsigned long long r) {
    std::map<ExtentKey, Extent> result;
    FileRecord base(*volume);
    base.Load(r);
    NTFSProcessor::File file(base);
    auto add = [&](FileRecord& holder, const NTFSAttrHeader& attr) {
      Extent e;
      e.nonResident = attr.nonResident != 0;
      e.lowestVcn = resizer::ExtentVcn(attr);
      if (e.nonResident) e.runs = Decode(*volume, attr);
      result[{holder.Number(), attr.attrType.Get(), attr.attrId.Get()}] = e;
    };
    if (file.HasList()) {
      // The list names every extent but its own.
      FileRecord* holder = nullptr;
      add(base, *file.FindAttr(holder, resizer::kAttrAttributeList, 0));
      for (auto* entry = file.FirstEntry(); entry != nullptr; entry = file.NextEntry(entry)) {
        NTFSAttrHeader* attr = file.FindAttr(holder, *entry);
        add(*holder, *attr);
      }
    } else {
      for (NTFSAttrHeader* a = base.Attributes(); a->attrType.Get() != resizer::kAttrEnd; a = FileRecord::Next(a))
        add(base, *a);
    }
    return result;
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

  // The byte offset of record `r` in the image.
  unsigned long long RecordOffset(unsigned long long r) {
    const unsigned long long clusterBytes = static_cast<unsigned long long>(volume->SectorsPerCluster()) *
                                            volume->GetSectorSize();
    const unsigned long long byte = r * volume->RecordBytes();
    unsigned long long count = 0;
    const unsigned long long lcn = volume->MftRunlist().FindVCN(byte / clusterBytes, count);
    return lcn * clusterBytes + byte % clusterBytes;
  }

  // The clusters sleuthkit reads as allocated in $Bitmap.
  resizer::Bitmap Allocated();
  // The clusters of the non-resident extents of `type` in record `r`, as
  // ntfsinfo reads them.
  Runs ToolRuns(unsigned long long r, unsigned int type);
  std::unique_ptr<NTFSProcessor> Reading(unsigned int mode, bool excludePagefiles = false);
  void FastAndFullBitmaps();
  void FileFilterWalk();
  void DirectoryLoop();
  void RandomVolumeDamage();
  // The snapshot-order check in three orders; the first error code, or 0.
  unsigned int SnapshotChecks(const NTFSProcessor* full);
  void LabelFlagAndFixUp();
  void IncrementalHash();
  void IndexRebuild();
  void DamagedAllocation();
  void RecordsAndRunlistsAgreeWithNtfsinfo();
  void RunlistsReencodeAndCoverTheClusterBitmap();
  void EditedRecordReadsBackInNtfsinfo();
  void DamagedRecordsGiveTheirErrors();
  void RandomRecordDamageNeverCrashes();
  void IndexesCheckAndWalk();
  void BootSectorAgreesWithFsstat();
  void DamagedBootSectorAndMft();
  void DamagedIndexBuffers();
  // The names of the index roots of base record `r`.
  std::vector<std::u16string> IndexNames(NTFSProcessor::File& file);

  Testing::TempDir dir;
  std::string image;
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<NTFSProcessor> volume;
};

resizer::Bitmap NtfsVolume::Allocated() {
  const std::string out = Testing::Capture("blkls -a -l " + image + " 2>/dev/null");
  std::istringstream lines(out);
  std::string line;
  resizer::Bitmap allocated;
  allocated.Init(volume->ClusterCount(), 0);
  while (std::getline(lines, line)) {
    const auto bar = line.find('|');
    if (bar == std::string::npos || line.empty() || line[0] < '0' || line[0] > '9') continue;
    const unsigned long long cluster = std::stoull(line.substr(0, bar));
    EXPECT_EQ(line.substr(bar + 1, 1), "a") << line;
    if (cluster < allocated.Count()) allocated.Set(cluster, true);
  }
  return allocated;
}

Runs NtfsVolume::ToolRuns(unsigned long long r, unsigned int type) {
  Runs runs;
  for (const auto& [key, extent] : NtfsinfoExtents(image, r))
    if (std::get<1>(key) == type && extent.nonResident)
      for (const auto& run : extent.runs)
        if (run.first != kNone) runs.push_back(run);
  return runs;
}

std::unique_ptr<NTFSProcessor> NtfsVolume::Reading(unsigned int mode, bool excludePagefiles) {
  auto reader = std::make_unique<NTFSProcessor>();
  reader->SetPlacement(disk.get(), 0, 0, std::filesystem::file_size(image) / GetParam().sector, nullptr, nullptr,
                       nullptr, nullptr);
  reader->ReadSuperblock();
  reader->SetExcludePagefiles(excludePagefiles);
  reader->ReadControlStructures(mode, nullptr);
  return reader;
}

unsigned long long SetBits(const resizer::Bitmap& b) {
  unsigned long long n = 0;
  for (unsigned long long i = 0; i < b.Count(); ++i) n += b.Get(i) ? 1 : 0;
  return n;
}

void Clear(resizer::Bitmap& b, const Runs& runs) {
  for (const auto& [lcn, length] : runs) b.SetRange(lcn, lcn + length, false);
}

// Positions where two bitmaps differ, the first few reported.
unsigned long long Differences(const resizer::Bitmap& ours, const resizer::Bitmap& theirs, const char* what) {
  unsigned long long differ = 0;
  EXPECT_EQ(ours.Count(), theirs.Count()) << what;
  for (unsigned long long c = 0; c < std::min(ours.Count(), theirs.Count()); ++c)
    if (ours.Get(c) != theirs.Get(c) && ++differ < 6)
      ADD_FAILURE() << what << ": cluster " << c << " ours " << ours.Get(c) << ", expected " << theirs.Get(c);
  return differ;
}

unsigned int NtfsVolume::SnapshotChecks(const NTFSProcessor* full) {
  const unsigned long long sectors = std::filesystem::file_size(image) / GetParam().sector;
  unsigned int code = ~0u;
  for (int order : {0, 1, 7}) {
    SCOPED_TRACE("snapshot order " + std::to_string(order));
    PartitionParameters partition;
    partition.Disk = disk.get();
    partition.Size = sectors;
    OrderedSnapshot snapshot(partition, order);
    NTFSProcessor reader;
    reader.SetPlacement(&snapshot, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    unsigned int got = 0;
    try {
      reader.ReadSuperblock();
      reader.ReadControlStructuresSnapshot();
      EXPECT_GT(snapshot.Preserved(), 0u);
    } catch (const Common::Error& e) {
      got = e.GetCode();
      EXPECT_NE(got, 0x70001u) << ResizerTest::TextOf(e);
    }
    if (code != ~0u) {
      EXPECT_EQ(got, code) << "orders disagree";
    }
    code = got;
    if (got != 0 || full == nullptr) continue;
    EXPECT_EQ(reader.FileCount(), full->FileCount());
    EXPECT_EQ(reader.DirectoryCount(), full->DirectoryCount());
    EXPECT_EQ(reader.FileBytes(), full->FileBytes());
    EXPECT_EQ(reader.ExtraLinkCount(), full->ExtraLinkCount());
    EXPECT_EQ(reader.FreeRecordCount(), full->FreeRecordCount());
    EXPECT_EQ(reader.FreeBlocks(), full->FreeBlocks());
    EXPECT_EQ(reader.BadBlocks(), full->BadBlocks());
    EXPECT_EQ(reader.LogClusters(), full->LogClusters());
    for (unsigned int i = 0; i < 8; ++i) EXPECT_EQ(reader.ReqBlocks(i), full->ReqBlocks(i)) << i;
    EXPECT_EQ(reader.Flags(), full->Flags());
    EXPECT_EQ(reader.BackupBootInMiddle(), full->BackupBootInMiddle());
  }
  return code;
}

// The seconds of an istat time ("2026-12-17 05:07:15.743057400 (UTC)").
long long IstatSeconds(const std::string& text) {
  std::tm tm{};
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<long long>(timegm(&tm));
}

void NtfsVolume::FileFilterWalk() {
  // Every file sleuthkit lists is shown to the filter once per name.
  RecordingFilter all;
  volume->TraverseDirectoryTree(&all, 7, false);
  std::set<std::string> listed;
  std::istringstream lines(Testing::Capture("fls -r -p " + image + " 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string kind = line.substr(0, tab);
    const std::string path = line.substr(tab + 1);
    if (kind.find('*') != std::string::npos || path.empty() || path[0] == '$' || path.find(':') != std::string::npos)
      continue;
    listed.insert(path);
  }
  std::set<std::string> asked;
  for (const auto& [path, seen] : all.files) asked.insert(path);
  EXPECT_EQ(asked, listed);
  EXPECT_EQ(all.files.at("tree/a/b/c/leaf.txt").links, 2u);
  EXPECT_EQ(all.files.at("tree/hard.txt").inode, all.files.at("tree/a/b/c/leaf.txt").inode);
  // ntfs-3g writes its symbolic links as Interix files, not reparse points.
  EXPECT_EQ(all.files.at("tree/link").type, 0u);
  EXPECT_EQ(all.files.at("tree/a").type, 128u);
  EXPECT_EQ(all.files.at("big.bin").type, 0u);
  EXPECT_EQ(all.files.at("big.bin").partition, 7u);
  // Sizes and times as the names in the index carry them, which istat shows
  // for the record's own name.
  for (const char* file : {"big.bin", "small.txt", "tree", "tree/a/b/c/leaf.txt"}) {
    const RecordingFilter::Seen& seen = all.files.at(file);
    const std::string out =
        Testing::Capture("istat " + image + " " + std::to_string(seen.inode & 0xFFFFFFFFFFFFull) + " 2>/dev/null");
    const std::string names = out.substr(out.find("$FILE_NAME Attribute Values:"));
    const auto value = [&](const std::string& field) {
      const auto at = names.find(field);
      return at == std::string::npos ? std::string() : names.substr(at + field.size(), names.find('\n', at) - at - field.size());
    };
    EXPECT_EQ(seen.allocated, std::stoll(value("Allocated Size: "))) << file;
    // The index's copy of the name carries the data size, which ntfscp
    // leaves stale in the record's own name: istat's $DATA size is the one.
    const auto data = out.find("Type: $DATA (128-");
    if (seen.type == 0) {
      ASSERT_NE(data, std::string::npos) << file;
      const auto at = out.find("size: ", out.find("Resident", data));
      EXPECT_EQ(seen.size, std::stoll(out.substr(at + 6))) << file;
    }
    // ntfs-3g writes the index's copy of the name apart from the record's
    // own, so on a busy machine the two times may straddle a second.
    EXPECT_NEAR(seen.modified / 1000, IstatSeconds(value("File Modified:\t")), 2) << file;
  }
  resizer::Bitmap kept;
  volume->GetFilterBitmap(kept);
  for (unsigned long long r = 0; r < 16; ++r) EXPECT_TRUE(kept.Get(r)) << r;
  EXPECT_TRUE(kept.Get(RecordByName("big.bin")));

  // Left out: one file, a tree kept only for one file below it, and
  // everything else; records 0 to 15 always stay.
  Open();
  RecordingFilter some(BackupFileFilter::kExclude);
  some.answers = {{"small.txt", BackupFileFilter::kInclude},
                  {"tree", BackupFileFilter::kExcludeButDescend},
                  {"tree/a", BackupFileFilter::kExcludeButDescend},
                  {"tree/a/b", BackupFileFilter::kExcludeButDescend},
                  {"tree/a/b/c", BackupFileFilter::kExcludeButDescend},
                  {"tree/a/b/c/leaf.txt", BackupFileFilter::kInclude}};
  volume->SetExcludePagefiles(true);
  volume->TraverseDirectoryTree(&some, 0, false);
  volume->GetFilterBitmap(kept);
  for (unsigned long long r = 0; r < 16; ++r) EXPECT_TRUE(kept.Get(r)) << r;
  EXPECT_TRUE(kept.Get(RecordByName("small.txt")));
  EXPECT_TRUE(kept.Get(RecordByName("tree")));
  EXPECT_FALSE(kept.Get(RecordByName("big.bin")));
  EXPECT_FALSE(kept.Get(RecordByName("file-1.dat")));
  EXPECT_EQ(some.files.count("pagefile.sys"), 0u);
  EXPECT_EQ(some.files.count("tree/hard.txt"), 1u);
  // The filtered full reading then leaves the left-out files' clusters,
  // and counts what removing them from the indexes will write: at least
  // the root directory's record and its used index buffers.
  volume->SetFileFilterBitmap(kept);
  volume->ReadControlStructures(0, nullptr);
  EXPECT_GE(volume->DeletionWork(0), volume->RecordSectors() + 4096 / volume->GetSectorSize());
  resizer::Bitmap used;
  volume->GetBitmap(used);
  const Runs big = ToolRuns(RecordByName("big.bin"), resizer::kAttrData);
  ASSERT_FALSE(big.empty());
  EXPECT_FALSE(used.Get(big[0].first));
  const Runs small = ToolRuns(RecordByName("small.txt"), resizer::kAttrData);
  if (!small.empty()) {
    EXPECT_TRUE(used.Get(small[0].first));
  }
  Open();
}

// Bytes flipped in the MFT's first records and the root's first index
// buffer: every reading ends in an error that names damage, never a crash,
// a read outside the volume or an internal error.
void NtfsVolume::RandomVolumeDamage() {
  const unsigned long long bytes = volume->RecordBytes();
  std::vector<unsigned long long> offsets;
  for (unsigned long long r = 0; r < 40 && r < volume->MftRecordCount(); ++r) offsets.push_back(RecordOffset(r));
  const unsigned long long sectors = std::filesystem::file_size(image) / GetParam().sector;
  std::vector<std::vector<unsigned char>> intact;
  for (unsigned long long at : offsets) intact.push_back(Testing::ReadFile(image, at, bytes));
  disk.reset();
  std::mt19937 random(77);
  unsigned int failures = 0;
  for (unsigned int round = 0; round < 24; ++round) {
    for (std::size_t i = 0; i < offsets.size(); ++i) Testing::WriteFile(image, offsets[i], intact[i]);
    for (unsigned int flip = 0; flip < 4; ++flip) {
      const std::size_t which = random() % offsets.size();
      std::vector<unsigned char> one = {static_cast<unsigned char>(random())};
      Testing::WriteFile(image, offsets[which] + random() % bytes, one);
    }
    disk = Testing::FileDisk::Open(image, GetParam().sector);
    for (unsigned int step = 0; step < 4; ++step) {
      try {
        NTFSProcessor reader;
        if (step == 3) {
          PartitionParameters partition;
          partition.Disk = disk.get();
          partition.Size = sectors;
          OrderedSnapshot snapshot(partition, static_cast<int>(round));
          reader.SetPlacement(&snapshot, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
          reader.ReadSuperblock();
          reader.ReadControlStructuresSnapshot();
          continue;
        }
        reader.SetPlacement(disk.get(), 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
        reader.ReadSuperblock();
        if (step == 2) {
          RecordingFilter all;
          reader.TraverseDirectoryTree(&all, 0, false);
        } else {
          reader.ReadControlStructures(step, nullptr);
        }
      } catch (const Common::Error& e) {
        ++failures;
        // Damage, named as such: not an internal error, not a heap a
        // damaged size made the reader ask for, and not a read error, which
        // here (a whole image file) only a read outside the volume meets.
        EXPECT_NE(e.GetCode(), 0x70001u) << "round " << round << " step " << step << ": " << ResizerTest::TextOf(e);
        EXPECT_NE(e.GetCode(), 0x70002u) << "round " << round << " step " << step << ": " << ResizerTest::TextOf(e);
        EXPECT_NE(e.GetCode(), 0x70003u) << "round " << round << " step " << step << ": " << ResizerTest::TextOf(e);
        EXPECT_EQ(e.GetCode() & 0xFFFF0000u, 0x70000u) << "round " << round << " step " << step << ": "
                                                       << ResizerTest::TextOf(e);
      }
    }
    disk.reset();
  }
  for (std::size_t i = 0; i < offsets.size(); ++i) Testing::WriteFile(image, offsets[i], intact[i]);
  EXPECT_GT(failures, 0u);
  Open();
}

void NtfsVolume::DirectoryLoop() {
  // tree's entry "a" made to name tree itself: the walk would go round.
  const unsigned long long tree = RecordByName("tree");
  const unsigned long long at = RecordOffset(tree);
  const std::vector<unsigned char> intact = Testing::ReadFile(image, at, volume->RecordBytes());
  {
    FileRecord record(*volume);
    record.Load(tree);
    NTFSAttrHeader* root = record.FindAttr(resizer::kAttrIndexRoot, 0, resizer::kNameI30, 4);
    ASSERT_NE(root, nullptr);
    auto* node = reinterpret_cast<unsigned char*>(&reinterpret_cast<resizer::NTFSIndexRoot*>(resizer::ResidentValue(*root))->node);
    unsigned int offset = Common::LoadLE32(node);
    bool found = false;
    for (;;) {
      auto& entry = *reinterpret_cast<resizer::NTFSIndexRecord*>(node + offset);
      if ((entry.entryFlags.Get() & resizer::kIndexEntryLast) != 0) break;
      const auto& key = *reinterpret_cast<const resizer::NTFSFileName*>(node + offset + 16);
      if (key.nameLength == 1 && Common::LoadLE16(node + offset + 16 + 66) == 'a') {
        Common::StoreLE64(reinterpret_cast<unsigned char*>(&entry.fileRef),
                          tree | static_cast<unsigned long long>(record.Header().sequenceNumber.Get()) << 48);
        found = true;
      }
      offset += entry.entryLength.Get();
    }
    ASSERT_TRUE(found);
    record.Save();
  }
  RecordingFilter all;
  EXPECT_THROW(volume->TraverseDirectoryTree(&all, 0, false), resizer::CorruptIndex);
  disk.reset();
  Testing::WriteFile(image, at, intact);
  Open();
}

void NtfsVolume::FastAndFullBitmaps() {
  const resizer::Bitmap allocated = Allocated();
  const unsigned long long clusters = volume->ClusterCount();
  const Runs bad = ToolRuns(resizer::kRecordBadClus, resizer::kAttrData);

  // Fast: $Bitmap as it stands, less the bad clusters.
  auto fast = Reading(1);
  resizer::Bitmap used;
  fast->GetBitmap(used);
  resizer::Bitmap expected = allocated;
  Clear(expected, bad);
  EXPECT_EQ(Differences(used, expected, "fast"), 0u);
  EXPECT_EQ(fast->FreeBlocks(), clusters - SetBits(allocated));
  EXPECT_EQ(fast->BadBlocks(), 0u);
  // Every factor starts from the marked count; what a restore rebuilds is
  // taken off by its own runs.
  unsigned long long rebuilt = 0;
  for (const Runs& runs : {ToolRuns(resizer::kRecordMFT, resizer::kAttrBitmap),
                           ToolRuns(resizer::kRecordLogFile, resizer::kAttrData),
                           ToolRuns(resizer::kRecordBitmap, resizer::kAttrData)})
    for (const auto& run : runs) rebuilt += run.second;
  EXPECT_EQ(fast->ReqBlocks(0), SetBits(allocated) - rebuilt);
  for (unsigned int i = 1; i < 8; ++i) EXPECT_GE(fast->ReqBlocks(i), fast->ReqBlocks(0)) << i;
  // Used clusters plus those beyond that count, in sectors.
  const unsigned long long u = SetBits(allocated);
  unsigned long long beyond = 0;
  for (unsigned long long c = u; c < clusters; ++c) beyond += allocated.Get(c) ? 1 : 0;
  EXPECT_EQ(fast->MinimalCloneSectors(), (u + beyond) * volume->SectorsPerCluster());

  // Full: what a restore rebuilds leaves too.
  auto full = Reading(0);
  full->GetBitmap(used);
  Clear(expected, ToolRuns(resizer::kRecordMFT, resizer::kAttrBitmap));
  const Runs log = ToolRuns(resizer::kRecordLogFile, resizer::kAttrData);
  Clear(expected, log);
  Clear(expected, ToolRuns(resizer::kRecordBitmap, resizer::kAttrData));
  EXPECT_EQ(Differences(used, expected, "full"), 0u);
  EXPECT_EQ(full->Flags(), 0u);
  EXPECT_FALSE(full->BackupBootInMiddle());
  EXPECT_EQ(full->ReqBlocks(0), SetBits(expected));
  unsigned long long logClusters = 0;
  for (const auto& run : log) logClusters += run.second;
  EXPECT_EQ(full->LogClusters(), logClusters);
  EXPECT_EQ(full->ObjIdRecord(), 25u);
  EXPECT_EQ(full->ReparseRecord(), 26u);
  // Larger clusters never need more of them.
  for (unsigned int i = 1; i < 8; ++i) EXPECT_LE(full->ReqBlocks(i), full->ReqBlocks(i - 1)) << i;

  // The counters as sleuthkit lists the tree: user files by record, their
  // data streams, directories with the root, and names beyond the first.
  std::istringstream lines(Testing::Capture("fls -r -p -l " + image + " 2>/dev/null"));
  std::string line;
  std::map<unsigned long long, std::string> fileKinds;
  std::map<std::string, unsigned long long> streams;  // "record-type-id" to size
  std::map<unsigned long long, unsigned int> names;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream tabs(line);
    std::string f;
    while (std::getline(tabs, f, '\t')) fields.push_back(f);
    if (fields.size() < 7) continue;
    // The type by the entry's own record ("-/r" where sleuthkit could not
    // type the name); deleted entries are starred.
    if (fields[0].size() < 6 || fields[0].find('*') != std::string::npos || fields[0][1] != '/') continue;
    const std::string kind = fields[0][2] == 'r' ? "r/r" : fields[0][2] == 'd' ? "d/d" : "";
    if (kind.empty()) continue;
    const std::string address = fields[0].substr(4, fields[0].size() - 5);
    const unsigned long long record = std::stoull(address);
    if (record < resizer::kFirstUserRecord || fields[1][0] == '$') continue;
    fileKinds[record] = kind;
    if (kind == "r/r") {
      streams[address] = std::stoull(fields[6]);
      if (fields[1].find(':') == std::string::npos) ++names[record];
    }
  }
  unsigned long long files = 0, directories = 1, bytes = 0, extra = 0;
  for (const auto& [record, kind] : fileKinds) (kind == "r/r" ? files : directories) += 1;
  for (const auto& [address, size] : streams) bytes += size;
  for (const auto& [record, count] : names) extra += count - 1;
  EXPECT_EQ(full->FileCount(), files);
  EXPECT_EQ(full->DirectoryCount(), directories);
  EXPECT_EQ(full->FileBytes(), bytes);
  EXPECT_EQ(full->ExtraLinkCount(), extra);
  EXPECT_EQ(extra, 1u);

  {
    SCOPED_TRACE("snapshot order");
    EXPECT_EQ(SnapshotChecks(full.get()), 0u);
  }

  // Saved and loaded again, the values a later operation starts from.
  const unsigned long long sectors = std::filesystem::file_size(image) / GetParam().sector;
  PartitionParameters saved;
  full->SaveInformation(saved);
  EXPECT_EQ(saved.FSSize, clusters * volume->SectorsPerCluster() + 1);
  EXPECT_EQ(saved.InodeCount, volume->MftRecordCount());
  EXPECT_EQ(saved.InodeSize, volume->RecordBytes());
  const auto fields = resizer::LoadFSSpecific<resizer::NtfsImageFields>(saved);
  for (unsigned int i = 0; i < 8; ++i)
    EXPECT_EQ(fields.RequiredBlocks[i], (volume->SectorsPerCluster() << i) <= 128 ? full->ReqBlocks(i) : 0u) << i;
  NTFSProcessor loaded;
  loaded.SetPlacement(disk.get(), 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  loaded.LoadInformation(saved);
  PartitionParameters again;
  loaded.SaveInformation(again);
  EXPECT_EQ(std::memcmp(saved.FSSpecific, again.FSSpecific, sizeof saved.FSSpecific), 0);
  EXPECT_EQ(again.FSSize, saved.FSSize);
  EXPECT_EQ(again.FreeInodeCount, full->FreeRecordCount());
  EXPECT_EQ(again.HardLinkCount, 1u);
  EXPECT_EQ(again.ReservedSectors, volume->BootClusters() * volume->SectorsPerCluster());
  EXPECT_EQ(again.JournalSize, logClusters);
  // A later full check reuses the counters rather than scanning.
  NTFSProcessor reuse;
  reuse.SetPlacement(disk.get(), 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  reuse.ReadSuperblock();
  reuse.ReadControlStructures(0, &saved);
  resizer::Bitmap reused;
  reuse.GetBitmap(reused);
  EXPECT_EQ(Differences(reused, expected, "reuse"), 0u);
  EXPECT_EQ(reuse.FileCount(), files);
  EXPECT_EQ(reuse.ReqBlocks(0), full->ReqBlocks(0));
  // A volume that fills its partition has no backup boot sector behind it.
  NTFSProcessor exact;
  exact.SetPlacement(disk.get(), 0, 0, clusters * volume->SectorsPerCluster(), nullptr, nullptr, nullptr, nullptr);
  exact.ReadSuperblock();
  PartitionParameters whole;
  exact.SaveInformation(whole);
  EXPECT_EQ(whole.FSSize, clusters * volume->SectorsPerCluster());

  // Page files leave the bitmap; what a new volume needs stays.
  auto paged = Reading(1, true);
  std::unique_ptr<NTFSProcessor::FileList> pagefiles = paged->EnumeratePagefiles();
  ASSERT_NE(pagefiles, nullptr);
  ASSERT_EQ(pagefiles->Count(), 2u);
  std::vector<unsigned long long> found = {resizer::Get(pagefiles->Get(0)), resizer::Get(pagefiles->Get(1))};
  std::vector<unsigned long long> named = {RecordByName("pagefile.sys"), RecordByName("hiberfil.sys")};
  std::sort(named.begin(), named.end());
  EXPECT_EQ(found, named);
  paged->GetBitmap(used);
  expected = allocated;
  Clear(expected, bad);
  // A compressed page file is not taken out.
  if (!GetParam().compress)
    for (unsigned long long r : named) Clear(expected, ToolRuns(r, resizer::kAttrData));
  EXPECT_EQ(Differences(used, expected, "page files"), 0u);
  EXPECT_EQ(paged->ReqBlocks(0), fast->ReqBlocks(0));
}

void NtfsVolume::DamagedAllocation() {
  const unsigned long long clusterBytes = static_cast<unsigned long long>(volume->SectorsPerCluster()) *
                                          volume->GetSectorSize();
  const Runs bitmapRuns = ToolRuns(resizer::kRecordBitmap, resizer::kAttrData);
  const Runs mftBitmapRuns = ToolRuns(resizer::kRecordMFT, resizer::kAttrBitmap);
  ASSERT_FALSE(bitmapRuns.empty());
  ASSERT_FALSE(mftBitmapRuns.empty());
  // The byte of bit `bit` of a bitmap file laid out in `runs`.
  auto byteOf = [&](const Runs& runs, unsigned long long bit) {
    unsigned long long vcn = (bit / 8) / clusterBytes;
    for (const auto& [lcn, length] : runs) {
      if (vcn < length) return (lcn + vcn) * clusterBytes + (bit / 8) % clusterBytes;
      vcn -= length;
    }
    ADD_FAILURE() << "bit " << bit << " beyond the runs";
    return 0ull;
  };
  const Runs bigRuns = ToolRuns(RecordByName("big.bin"), resizer::kAttrData);
  ASSERT_FALSE(bigRuns.empty());
  const resizer::Bitmap allocated = Allocated();
  const unsigned long long middle = volume->ClusterCount() / 2;
  unsigned long long spare = middle + 1;
  while (spare < allocated.Count() && allocated.Get(spare)) ++spare;
  ASSERT_LT(spare, allocated.Count());

  // grown.bin's first run made to start where another file's does.
  const unsigned long long grown = RecordByName("grown.bin");
  const unsigned long long grownAt = RecordOffset(grown);
  std::vector<unsigned char> record = Testing::ReadFile(image, grownAt, volume->RecordBytes());
  unsigned int data = Common::LoadLE16(&record[0x14]);
  while (Common::LoadLE32(&record[data]) != resizer::kAttrData) data += Common::LoadLE32(&record[data + 4]);
  const unsigned int runs = data + Common::LoadLE16(&record[data + 0x20]);
  const unsigned int lengthSize = record[runs] & 0x0F;
  const unsigned int offsetSize = record[runs] >> 4;
  ASSERT_GT(offsetSize, 0u);
  unsigned long long smallLcn = kNone;
  for (const char* other : {"small.txt", "big.bin", "text.txt"}) {
    const Runs otherRuns = ToolRuns(RecordByName(other), resizer::kAttrData);
    if (!otherRuns.empty() && otherRuns[0].first < (1ull << (8 * offsetSize - 1))) {
      smallLcn = otherRuns[0].first;
      break;
    }
  }
  ASSERT_NE(smallLcn, kNone);
  // On disk the last word of every 512-byte stride holds the update
  // sequence number: the field must lie elsewhere.
  const unsigned int field = runs + 1 + lengthSize;
  for (unsigned int i = field; i < field + offsetSize; ++i) ASSERT_LT(i % 512, 510u);

  struct Case {
    const char* what;
    unsigned long long at;
    std::vector<unsigned char> bytes;
    unsigned int code;  // 0: read, flag or middle checked below
  };
  std::vector<Case> cases;
  {
    const unsigned long long at = byteOf(bitmapRuns, bigRuns[0].first);
    std::vector<unsigned char> b = Testing::ReadFile(image, at, 1);
    b[0] = static_cast<unsigned char>(b[0] & ~(1u << (bigRuns[0].first % 8)));
    cases.push_back({"a file cluster clear in $Bitmap", at, b, 0x70016});
  }
  {
    const unsigned long long big = RecordByName("big.bin");
    const unsigned long long at = byteOf(mftBitmapRuns, big);
    std::vector<unsigned char> b = Testing::ReadFile(image, at, 1);
    b[0] = static_cast<unsigned char>(b[0] & ~(1u << (big % 8)));
    cases.push_back({"a used record clear in the MFT bitmap", at, b, 0x70018});
  }
  {
    std::vector<unsigned char> b(offsetSize);
    for (unsigned int i = 0; i < offsetSize; ++i) b[i] = static_cast<unsigned char>(smallLcn >> (8 * i));
    cases.push_back({"two files claiming one cluster", grownAt + field, b, 0x7001C});
  }
  {
    const unsigned long long at = byteOf(bitmapRuns, spare);
    std::vector<unsigned char> b = Testing::ReadFile(image, at, 1);
    b[0] = static_cast<unsigned char>(b[0] | (1u << (spare % 8)));
    cases.push_back({"a used cluster no file claims", at, b, 0});
  }
  if (!allocated.Get(middle)) {
    const unsigned long long at = byteOf(bitmapRuns, middle);
    std::vector<unsigned char> b = Testing::ReadFile(image, at, 1);
    b[0] = static_cast<unsigned char>(b[0] | (1u << (middle % 8)));
    cases.push_back({"the middle cluster used by no file", at, b, 0});
  }
  for (const Case& c : cases) {
    const std::vector<unsigned char> intact = Testing::ReadFile(image, c.at, c.bytes.size());
    Testing::WriteFile(image, c.at, c.bytes);
    disk = Testing::FileDisk::Open(image, GetParam().sector);
    try {
      auto reader = Reading(0);
      EXPECT_EQ(c.code, 0u) << c.what << ": no error";
      resizer::Bitmap used;
      reader->GetBitmap(used);
      if (std::string(c.what).find("middle") != std::string::npos) {
        EXPECT_TRUE(reader->BackupBootInMiddle()) << c.what;
        EXPECT_EQ(reader->Flags(), 0u) << c.what;
        EXPECT_FALSE(used.Get(middle));
        PartitionParameters saved;
        reader->SaveInformation(saved);
        EXPECT_EQ(saved.FSSize, volume->ClusterCount() * volume->SectorsPerCluster());
      } else {
        EXPECT_EQ(reader->Flags(), NTFSProcessor::kFlagUnclaimedClusters) << c.what;
        EXPECT_FALSE(reader->BackupBootInMiddle()) << c.what;
        EXPECT_FALSE(used.Get(spare));
      }
      // The fast reading trusts $Bitmap.
      EXPECT_NO_THROW(Reading(1)) << c.what;
      EXPECT_EQ(SnapshotChecks(nullptr), 0u) << c.what;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), c.code) << c.what << ": " << ResizerTest::TextOf(e);
      EXPECT_EQ(SnapshotChecks(nullptr), c.code) << c.what;
      if (c.code != 0x70018) {
        EXPECT_NO_THROW(Reading(1)) << c.what;
      }
    }
    disk.reset();
    Testing::WriteFile(image, c.at, intact);
  }
  Open();
}

void NtfsVolume::IncrementalHash() {
  const unsigned long long sectors = std::filesystem::file_size(image) / GetParam().sector;
  auto hash = [&](std::vector<unsigned long long> open, resizer::Bitmap& hashed, resizer::AlignedBuffer& digests,
                  resizer::Bitmap& unchanged, resizer::Bitmap* meta = nullptr) {
    disk = Testing::FileDisk::Open(image, GetParam().sector);
    PartitionParameters partition;
    partition.Disk = disk.get();
    partition.Size = sectors;
    OpenFilesSnapshot snapshot(partition, std::move(open));
    NTFSProcessor reader;
    reader.SetPlacement(&snapshot, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    reader.ReadSuperblock();
    reader.GetIncrementalHash(hashed, digests, unchanged);
    if (meta != nullptr) reader.GetFSMetaBitmap(*meta);
    disk.reset();
  };
  auto dataClusters = [&](const std::string& name) {
    resizer::Bitmap b;
    b.Init(volume->ClusterCount(), 0);
    for (const auto& [lcn, length] : ToolRuns(RecordByName(name), resizer::kAttrData)) b.SetRange(lcn, lcn + length, true);
    return b;
  };
  auto all = [](const resizer::Bitmap& in, const resizer::Bitmap& part) {
    for (unsigned long long c = 0; c < part.Count(); ++c)
      if (part.Get(c) && !in.Get(c)) return false;
    return true;
  };
  auto none = [](const resizer::Bitmap& in, const resizer::Bitmap& part) {
    for (unsigned long long c = 0; c < part.Count(); ++c)
      if (part.Get(c) && in.Get(c)) return false;
    return true;
  };
  disk.reset();
  resizer::Bitmap hashed, unchanged, meta;
  resizer::AlignedBuffer digests;
  hash({}, hashed, digests, unchanged, &meta);
  // Files with data clusters have digests; a resident one has none.
  const unsigned long long big = RecordByName("big.bin");
  const unsigned long long text = RecordByName("text.txt");
  const unsigned long long fragments = RecordByName("fragments.bin");
  ASSERT_EQ(hashed.Count(), volume->MftRecordCount());
  EXPECT_TRUE(hashed.Get(big));
  EXPECT_TRUE(hashed.Get(fragments));
  EXPECT_FALSE(hashed.Get(RecordByName("file-1.dat")));
  EXPECT_FALSE(hashed.Get(resizer::kRecordMFT));
  EXPECT_EQ(digests.Size(), 16 * SetBits(hashed));
  EXPECT_EQ(SetBits(unchanged), 0u);
  // Metadata: the boot sector, the MFT and the directory indexes.
  EXPECT_TRUE(meta.Get(0));
  EXPECT_TRUE(meta.Get(volume->MftLcn()));
  EXPECT_TRUE(none(meta, dataClusters("big.bin")));

  // Nothing changed: every hashed file's clusters are unchanged.
  resizer::Bitmap first = hashed;
  hash({}, hashed, digests, unchanged);
  EXPECT_EQ(Differences(hashed, first, "hashed records"), 0u);
  EXPECT_TRUE(all(unchanged, dataClusters("big.bin")));
  EXPECT_TRUE(all(unchanged, dataClusters("fragments.bin")));

  // An access-time change, written through our own record edit (which also
  // advances the update sequence), keeps the digest.
  {
    disk = Testing::FileDisk::Open(image, GetParam().sector);
    volume->SetPlacement(disk.get(), 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    FileRecord record(*volume);
    record.Load(text);
    NTFSAttrHeader* info = record.FindAttr(resizer::kAttrStandardInformation, 0);
    ASSERT_NE(info, nullptr);
    Common::StoreLE64(resizer::ResidentValue(*info) + 24, 0x01D0000000000000ull);
    record.Save();
    disk.reset();
  }
  // An open file is never unchanged; an overwritten one changes. (ntfscp
  // rewrites a file of the same size in place and leaves its record as it
  // was: only a changed record is seen.)
  ASSERT_EQ(Testing::RunShell("head -c 690000 /dev/zero | tr '\\0' Z > " + dir.Join("other")), 0);
  ASSERT_EQ(Testing::RunShell("ntfscp -q -f " + image + " " + dir.Join("other") + " /big.bin"), 0);
  FileRecord probe(*volume);
  disk = Testing::FileDisk::Open(image, GetParam().sector);
  volume->SetPlacement(disk.get(), 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  probe.Load(fragments);
  const unsigned long long openRef =
      fragments | static_cast<unsigned long long>(probe.Header().sequenceNumber.Get()) << 48;
  disk.reset();
  hash({openRef}, hashed, digests, unchanged);
  EXPECT_TRUE(none(unchanged, dataClusters("big.bin")));
  EXPECT_TRUE(hashed.Get(big));
  EXPECT_TRUE(all(unchanged, dataClusters("text.txt")));
  EXPECT_FALSE(hashed.Get(fragments));
  EXPECT_TRUE(none(unchanged, dataClusters("fragments.bin")));
  EXPECT_TRUE(all(unchanged, dataClusters("sparse.bin")));

  // Digests the bitmap promises but the buffer lacks.
  resizer::AlignedBuffer shortDigests;
  shortDigests.Allocate(16, 16);
  try {
    hash({}, hashed, shortDigests, unchanged);
    ADD_FAILURE() << "short digests accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70020u) << ResizerTest::TextOf(e);
  }
  Open();
}

void NtfsVolume::IndexRebuild() {
  auto listing = [&](const std::string& path) {
    std::vector<std::string> names;
    std::istringstream lines(Testing::Capture("ntfsls -a -s -p " + path + " " + image + " 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line))
      if (line != "." && line != "..") names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
  };
  disk.reset();
  const std::vector<std::string> rootBefore = listing("/");
  const std::string bigBefore = Testing::Capture("ntfscat " + image + " /big.bin 2>/dev/null");
  Open();
  // Every other numbered file of the root and the symbolic link of the
  // root-only directory "tree" are left out.
  resizer::Bitmap keep;
  keep.Init(volume->MftRecordCount(), 0);
  keep.SetRange(0, volume->MftRecordCount(), true);
  std::set<std::string> gone;
  std::istringstream lines(Testing::Capture("ntfsls -i " + image + " 2>/dev/null"));
  unsigned long long r = 0;
  std::string name;
  while (lines >> r >> name) {
    if (name.rfind("file-", 0) == 0 && std::stoi(name.substr(5)) % 2 == 1) {
      keep.Set(r, false);
      gone.insert(name);
    }
  }
  ASSERT_EQ(gone.size(), 75u);
  std::istringstream treeLines(Testing::Capture("ntfsls -i -p /tree " + image + " 2>/dev/null"));
  unsigned long long link = 0;
  while (treeLines >> r >> name)
    if (name == "link") link = r;
  ASSERT_NE(link, 0u);
  keep.Set(link, false);
  volume->SetFileFilterBitmap(keep);
  {
    FileRecord tree(*volume);
    tree.Load(RecordByName("tree"));
    NTFSAttrHeader* root = tree.FindAttr(resizer::kAttrIndexRoot, 0, resizer::kNameI30, 4);
    ASSERT_NE(root, nullptr);
    const unsigned int before = resizer::ResidentLength(*root);
    EXPECT_TRUE(volume->DeleteFilesFromIndexRoot(tree, root));
    root = tree.FindAttr(resizer::kAttrIndexRoot, 0, resizer::kNameI30, 4);
    EXPECT_LT(resizer::ResidentLength(*root), before);
    tree.Save();
    // The root of the large directory is not enough: it needs a rebuild.
    FileRecord top(*volume);
    top.Load(resizer::kRecordRoot);
    EXPECT_FALSE(volume->DeleteFilesFromIndexRoot(top, top.FindAttr(resizer::kAttrIndexRoot, 0, resizer::kNameI30, 4)));
    NTFSProcessor::File directory(top);
    volume->DeleteFilesFromIndexes(directory);
    // As a filtered restore leaves them: the left-out records free, in the
    // records and in the MFT bitmap (written back with SaveBitmap).
    volume->LoadMFTBitmap();
    resizer::Bitmap records = volume->MftBitmap();
    for (unsigned long long k = 0; k < keep.Count(); ++k) {
      if (keep.Get(k)) continue;
      FileRecord record(*volume);
      record.Load(k);
      record.Header().recordFlags.Set(static_cast<unsigned short>(record.Header().recordFlags.Get() & ~resizer::kRecordInUse));
      record.Save();
      records.Set(k, false);
    }
    FileRecord mft(*volume);
    mft.Load(resizer::kRecordMFT);
    NTFSProcessor::File mftFile(mft);
    volume->SaveBitmap(records, 0, mftFile, resizer::kAttrBitmap, nullptr, 0, 0x70018, nullptr);
  }
  disk.reset();
  std::vector<std::string> expected;
  for (const std::string& n : rootBefore)
    if (gone.count(n) == 0) expected.push_back(n);
  EXPECT_EQ(listing("/"), expected);
  EXPECT_EQ(listing("/tree"), (std::vector<std::string>{"a", "hard.txt"}));
  EXPECT_EQ(Testing::Capture("ntfscat " + image + " /big.bin 2>/dev/null"), bigBefore);
  // sleuthkit walks the same tree; the left-out files are orphans now.
  std::istringstream fls(Testing::Capture("fls -r -p " + image + " 2>/dev/null"));
  std::string line;
  unsigned int kept = 0;
  while (std::getline(fls, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string path = line.substr(tab + 1);
    // Names sleuthkit recovers from index slack and from the old buffers
    // that the rebuild freed (they keep their bytes) have a free record:
    // starred, or of no record type.
    const std::string kind = line.substr(0, tab);
    if (path.rfind("$OrphanFiles", 0) == 0 || kind.find('*') != std::string::npos ||
        kind.find("/-") != std::string::npos)
      continue;
    EXPECT_EQ(gone.count(path), 0u) << path;
    EXPECT_NE(path, "tree/link");
    if (path.rfind("file-", 0) == 0) ++kept;
  }
  EXPECT_EQ(kept, 75u);
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  EXPECT_EQ(Testing::NtfsAccountingFault(image), "");
  // Our own check of every index, and a full reading, pass.
  Open();
  for (unsigned long long b : BaseRecords()) {
    FileRecord base(*volume);
    base.Load(b);
    NTFSProcessor::File file(base);
    for (const std::u16string& index : IndexNames(file)) {
      FileRecord* holder = nullptr;
      const NTFSAttrHeader* root =
          file.FindAttr(holder, resizer::kAttrIndexRoot, 0, index.data(), static_cast<unsigned int>(index.size()));
      volume->CheckIndex(root, file);
    }
  }
  EXPECT_NO_THROW(volume->CheckIndexNodes());
  EXPECT_NO_THROW(Reading(0));
}

void NtfsVolume::LabelFlagAndFixUp() {
  const std::string long40 = "A label of forty characters, cut at 32..";
  ASSERT_EQ(long40.size(), 40u);
  FormatParameters format;
  format.SetVolumeLabel = true;
  for (std::size_t i = 0; i < long40.size(); ++i) format.VolumeLabel[i] = static_cast<unsigned short>(long40[i]);
  volume->SetVolumeLabel(format);
  std::string ours;
  for (const unsigned short* l = volume->Label(); *l != 0; ++l) ours.push_back(static_cast<char>(*l));
  EXPECT_EQ(ours, long40.substr(0, 32));
  disk.reset();
  EXPECT_EQ(Testing::Capture("ntfslabel " + image + " 2>/dev/null"), long40.substr(0, 32) + "\n");
  int status = -1;
  std::string fix = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  EXPECT_EQ(Testing::NtfsAccountingFault(image), "");
  Open();
  // A shorter one shrinks the value again; the minimal read sees it.
  format.VolumeLabel[3] = 0;
  volume->SetVolumeLabel(format);
  disk.reset();
  EXPECT_EQ(Testing::Capture("ntfslabel " + image + " 2>/dev/null"), "A l\n");
  Open();
  ours.clear();
  for (const unsigned short* l = volume->Label(); *l != 0; ++l) ours.push_back(static_cast<char>(*l));
  EXPECT_EQ(ours, "A l");

  // The restore fix-up rewrites the size, geometry and hidden sectors of
  // both boot sectors.
  const std::vector<unsigned char> boot = Testing::ReadFile(image, 0, 512);
  std::vector<unsigned char> moved = boot;
  Common::StoreLE64(&moved[40], 12345);
  Common::StoreLE32(&moved[24], 0xDEADBEEF);
  Common::StoreLE32(&moved[28], 777);
  // The processor knows the volume from before; the image on disk has the
  // old place's values.
  Testing::WriteFile(image, 0, moved);
  volume->FixAfterRestore(FormatParameters());
  const unsigned long long sectors = std::filesystem::file_size(image) / GetParam().sector;
  const unsigned int geometry = volume->GetGeometry();
  EXPECT_NE(geometry, 0u);
  disk.reset();
  const std::vector<unsigned char> fixed = Testing::ReadFile(image, 0, 512);
  EXPECT_EQ(Common::LoadLE64(&fixed[40]), volume->ClusterCount() * volume->SectorsPerCluster());
  EXPECT_EQ(Common::LoadLE32(&fixed[28]), 0u);
  EXPECT_EQ(Common::LoadLE32(&fixed[24]), geometry);
  EXPECT_EQ(Testing::ReadFile(image, (sectors - 1) * GetParam().sector, 512), fixed);
  status = -1;
  fix = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  EXPECT_EQ(Testing::NtfsAccountingFault(image), "");
  // Kept geometry leaves those fields alone.
  Open();
  Testing::WriteFile(image, 0, moved);
  FormatParameters keep;
  keep.DoNotFixGeometry = true;
  volume->FixAfterRestore(keep);
  disk.reset();
  const std::vector<unsigned char> kept = Testing::ReadFile(image, 0, 512);
  EXPECT_EQ(Common::LoadLE32(&kept[24]), 0xDEADBEEFu);
  EXPECT_EQ(Common::LoadLE32(&kept[28]), 777u);
  Testing::WriteFile(image, 0, boot);

  // The check request shows as the dirty flag.
  Open();
  volume->SetForceCheckFlag();
  disk.reset();
  const std::string info = Testing::Capture("ntfsinfo -f -m " + image + " 2>&1");
  EXPECT_NE(info.find("Volume Flags: 0x0001"), std::string::npos) << info;
  Open();
}

void NtfsVolume::RecordsAndRunlistsAgreeWithNtfsinfo() {
  const std::vector<unsigned long long> bases = BaseRecords();
  ASSERT_GE(bases.size(), 20u);
  bool sawList = false;
  bool sawNonResidentList = false;
  bool sawSparse = false;
  bool sawCompressed = false;
  unsigned int compared = 0;
  for (unsigned long long r : bases) {
    const auto ours = OurExtents(r);
    // The many empty files of the root are alike: a few of them stand for all.
    bool interesting = r < resizer::kFirstUserRecord || r % 16 == 0;
    for (const auto& [key, extent] : ours) interesting = interesting || extent.nonResident;
    if (!interesting) continue;
    ++compared;
    const auto theirs = NtfsinfoExtents(image, r);
    ASSERT_FALSE(theirs.empty()) << r;
    for (const auto& [key, extent] : theirs) {
      auto it = ours.find(key);
      ASSERT_NE(it, ours.end()) << "record " << r << ": extent in " << std::get<0>(key) << " type 0x" << std::hex
                                << std::get<1>(key) << " id " << std::get<2>(key) << " not found";
      EXPECT_EQ(it->second.nonResident, extent.nonResident) << r;
      if (!extent.nonResident) continue;
      EXPECT_EQ(it->second.lowestVcn, extent.lowestVcn) << r;
      EXPECT_EQ(it->second.runs, extent.runs) << "record " << r << " type 0x" << std::hex << std::get<1>(key);
      for (const auto& run : extent.runs) sawSparse = sawSparse || run.first == kNone;
    }
    EXPECT_EQ(ours.size(), theirs.size()) << r;
    for (const auto& [key, extent] : ours) {
      if (std::get<1>(key) == resizer::kAttrAttributeList) {
        sawList = true;
        sawNonResidentList = sawNonResidentList || extent.nonResident;
      }
    }
    FileRecord record(*volume);
    record.Load(r);
    NTFSAttrHeader* data = record.FindAttr(resizer::kAttrData, 0);
    if (data != nullptr && (data->attrFlags.Get() & resizer::kAttrFlagCompressionMask) != 0) sawCompressed = true;
  }
  EXPECT_GE(compared, 20u);
  // Compression folds the fragments of the volume's list file into few runs.
  if (!GetParam().compress) {
    EXPECT_TRUE(sawList);
    EXPECT_TRUE(sawNonResidentList);
  }
  EXPECT_TRUE(sawSparse);
  if (GetParam().compress) {
    EXPECT_TRUE(sawCompressed);
  }
}

void NtfsVolume::RunlistsReencodeAndCoverTheClusterBitmap() {
  resizer::Bitmap used;
  used.Init(volume->ClusterCount(), 0);
  unsigned int sameBytes = 0;
  for (unsigned long long r : BaseRecords()) {
    FileRecord base(*volume);
    base.Load(r);
    NTFSProcessor::File file(base);
    std::vector<std::pair<unsigned long long, unsigned int>> extents;  // (record, offset)
    auto visit = [&](FileRecord& holder, NTFSAttrHeader& attr) {
      if (attr.nonResident == 0) return;
      const Runs runs = Decode(*volume, attr);
      NTFSProcessor::RunlistBuilder builder(4096);
      bool mergeable = false;
      for (std::size_t i = 0; i < runs.size(); ++i) {
        builder.Add(runs[i].first, runs[i].second);
        if (i > 0) {
          const auto& p = runs[i - 1];
          mergeable = mergeable || (p.first == kNone && runs[i].first == kNone) ||
                      (p.first != kNone && runs[i].first == p.first + p.second);
        }
      }
      const unsigned int size = builder.Size();
      std::vector<unsigned char> encoded(builder.Data(), builder.Data() + size);
      // Decoded again, the same runs, merged where they continue each other.
      std::vector<unsigned char> copy(64 + encoded.size() + 8, 0);
      std::memcpy(copy.data(), &attr, 64);
      Common::StoreLE16(&copy[0x20], 64);
      Common::StoreLE32(&copy[4], static_cast<unsigned int>(copy.size()));
      std::memcpy(copy.data() + 64, encoded.data(), encoded.size());
      const Runs again = Decode(*volume, *reinterpret_cast<const NTFSAttrHeader*>(copy.data()));
      Runs merged;
      for (const auto& run : runs) {
        if (!merged.empty() && ((merged.back().first == kNone && run.first == kNone) ||
                                (merged.back().first != kNone && run.first == merged.back().first + merged.back().second)))
          merged.back().second += run.second;
        else
          merged.push_back(run);
      }
      EXPECT_EQ(again, merged) << r;
      if (!mergeable) {
        EXPECT_EQ(encoded, MappingPairs(attr)) << "record " << holder.Number() << " type 0x" << std::hex
                                               << attr.attrType.Get();
        ++sameBytes;
      }
      // Every extent's clusters, once.
      NTFSProcessor::StoredRunlist stored;
      unsigned long long vcn = 0;
      for (const auto& run : runs) {
        stored.Add(vcn, run.first, run.second);
        vcn += run.second;
      }
      stored.CopyToBitmap(used, 1);
    };
    if (file.HasList()) {
      FileRecord* holder = nullptr;
      visit(base, *file.FindAttr(holder, resizer::kAttrAttributeList, 0));
      for (auto* entry = file.FirstEntry(); entry != nullptr; entry = file.NextEntry(entry)) {
        NTFSAttrHeader* attr = file.FindAttr(holder, *entry);
        visit(*holder, *attr);
      }
    } else {
      for (NTFSAttrHeader* a = base.Attributes(); a->attrType.Get() != resizer::kAttrEnd; a = FileRecord::Next(a))
        visit(base, *a);
    }
  }
  EXPECT_GT(sameBytes, 10u);
  // The union equals what sleuthkit reads as allocated.
  const std::string out = Testing::Capture("blkls -a -l " + image + " 2>/dev/null");
  std::istringstream lines(out);
  std::string line;
  resizer::Bitmap allocated;
  allocated.Init(volume->ClusterCount(), 0);
  unsigned long long listed = 0;
  while (std::getline(lines, line)) {
    const auto bar = line.find('|');
    if (bar == std::string::npos || line.empty() || line[0] < '0' || line[0] > '9') continue;
    const unsigned long long cluster = std::stoull(line.substr(0, bar));
    ASSERT_EQ(line.substr(bar + 1, 1), "a") << line;
    ASSERT_LT(cluster, allocated.Count()) << line;
    allocated.Set(cluster, true);
    ++listed;
  }
  ASSERT_GT(listed, 0u);
  unsigned long long differ = 0;
  for (unsigned long long c = 0; c < used.Count(); ++c) {
    if (used.Get(c) != allocated.Get(c) && ++differ < 10)
      ADD_FAILURE() << "cluster " << c << ": runs " << used.Get(c) << ", blkls " << allocated.Get(c);
  }
  EXPECT_EQ(differ, 0u);
}

void NtfsVolume::EditedRecordReadsBackInNtfsinfo() {
  const unsigned long long r = RecordByName("small.txt");
  {
    FileRecord record(*volume);
    record.Load(r);
    NTFSAttrHeader* info = record.FindAttr(resizer::kAttrStandardInformation, 0);
    ASSERT_NE(info, nullptr);
    auto* value = reinterpret_cast<resizer::NTFSStandardInformation*>(resizer::ResidentValue(*info));
    value->fileAttributes.Set(value->fileAttributes.Get() | resizer::kFileAttrHidden);
    // A named resident stream opened in place, after $DATA.
    NTFSAttrHeader* data = record.FindAttr(resizer::kAttrData, 0);
    ASSERT_NE(data, nullptr);
    NTFSAttrHeader* stream = record.ResizeAttribute(FileRecord::Next(data), 24 + 8 + 8, true);
    auto* res = reinterpret_cast<resizer::NTFSResidentAttr*>(stream);
    res->header.attrType.Set(resizer::kAttrData);
    res->header.nameLength = 3;
    res->header.nameOffset.Set(24);
    res->header.attrId.Set(record.Header().nextAttrId.Get());
    record.Header().nextAttrId.Set(static_cast<unsigned short>(record.Header().nextAttrId.Get() + 1));
    res->valueOffset.Set(32);
    res->valueLength.Set(5);
    const char16_t name[] = u"ads";
    for (int i = 0; i < 3; ++i) Common::StoreLE16(reinterpret_cast<unsigned char*>(stream) + 24 + 2 * i, name[i]);
    std::memcpy(reinterpret_cast<unsigned char*>(stream) + 32, "hello", 5);
    record.Save();
  }
  disk.reset();
  const std::string info = Testing::Capture("ntfsinfo -i " + std::to_string(r) + " " + image + " 2>/dev/null");
  EXPECT_NE(info.find("HIDDEN"), std::string::npos) << info;
  const std::string streams = Testing::Capture("ntfscat -n ads " + image + " /small.txt 2>/dev/null");
  EXPECT_EQ(streams, "hello");
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  EXPECT_EQ(Testing::NtfsAccountingFault(image), "");
  EXPECT_EQ(fix.find("FAILED"), std::string::npos) << fix;
  Open();
  FileRecord again(*volume);
  again.Load(r);
  EXPECT_NE(again.FindAttr(resizer::kAttrData, 0, u"ADS", 3), nullptr);
}

void NtfsVolume::DamagedRecordsGiveTheirErrors() {
  const unsigned long long big = RecordByName("big.bin");
  const unsigned long long bytes = volume->RecordBytes();
  const unsigned long long at = RecordOffset(big);
  const std::vector<unsigned char> intact = Testing::ReadFile(image, at, bytes);
  const unsigned int attrOffset = Common::LoadLE16(&intact[0x14]);
  // The $DATA attribute of big.bin and its first run.
  unsigned int data = attrOffset;
  while (Common::LoadLE32(&intact[data]) != resizer::kAttrData) data += Common::LoadLE32(&intact[data + 4]);
  const unsigned int runs = data + Common::LoadLE16(&intact[data + 0x20]);

  struct Case {
    const char* what;
    unsigned int offset;
    std::vector<unsigned char> bytes;
    unsigned int code;
    std::string names;  // the record and what was found in it
  };
  const unsigned int usa = Common::LoadLE16(&intact[4]);
  const std::vector<unsigned char> usn = {static_cast<unsigned char>(intact[usa] ^ 0x55), intact[usa + 1]};
  std::vector<unsigned char> longer(4);
  Common::StoreLE32(longer.data(), static_cast<unsigned int>(bytes));
  std::vector<unsigned char> allocated(4);
  Common::StoreLE32(allocated.data(), static_cast<unsigned int>(bytes + 512));
  // The run's LCN field made to point past the volume: 4 bytes 0x7FFFFFFF.
  const std::vector<Case> cases = {
      {"update sequence number in use", usa, usn, 0x70019, "MFT record " + std::to_string(big) + ": an update sequence that does not match its sectors"},
      {"attribute longer than its record", attrOffset + 4, longer, 0x70019, "MFT record " + std::to_string(big) + ": an attribute at byte "},
      {"bytes allocated", 0x1C, allocated, 0x70019,
       "MFT record " + std::to_string(big) + ": " + std::to_string(bytes + 512) + " bytes allocated in a record of " + std::to_string(bytes)},
      {"run off the volume", runs, {0x42}, 0x7001C, "runlist: a mapping pair that does not decode"},
  };
  for (const Case& c : cases) {
    Testing::WriteFile(image, at, intact);
    std::vector<unsigned char> bytesOnDisk = intact;
    std::memcpy(&bytesOnDisk[c.offset], c.bytes.data(), c.bytes.size());
    if (c.code == 0x7001C) {
      // A 4-byte LCN of 0x7FFFFFFF over a 2-byte length: room is made by
      // the attribute's padding.
      const unsigned char h = intact[runs];
      const unsigned int l = h & 0x0F;
      bytesOnDisk[runs] = static_cast<unsigned char>(l | 0x40);
      Common::StoreLE32(&bytesOnDisk[runs + 1 + l], 0x7FFFFFFF);
      bytesOnDisk[runs + 1 + l + 4] = 0;
    }
    Testing::WriteFile(image, at, bytesOnDisk);
    disk.reset();
    disk = Testing::FileDisk::Open(image, GetParam().sector);
    volume->SetPlacement(disk.get(), 0, 0, std::filesystem::file_size(image) / GetParam().sector, nullptr, nullptr, nullptr, nullptr);
    try {
      FileRecord record(*volume);
      record.Load(big);
      NTFSProcessor::File file(record);
      FileRecord* holder = nullptr;
      NTFSAttrHeader* attr = file.FindAttr(holder, resizer::kAttrData, 0);
      ASSERT_NE(attr, nullptr) << c.what;
      Decode(*volume, *attr);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), c.code) << c.what << ": " << ResizerTest::TextOf(e);
      EXPECT_NE(ResizerTest::TextOf(e).find(c.names), std::string::npos) << c.what << ": " << ResizerTest::TextOf(e);
    }
  }
  disk.reset();
  Testing::WriteFile(image, at, intact);
}

void NtfsVolume::RandomRecordDamageNeverCrashes() {
  const unsigned long long bytes = volume->RecordBytes();
  std::vector<std::vector<unsigned char>> images;
  for (unsigned long long r : BaseRecords()) images.push_back(Testing::ReadFile(image, RecordOffset(r), bytes));
  std::mt19937 random(31);
  unsigned int loaded = 0;
  for (unsigned int round = 0; round < 3000; ++round) {
    std::vector<unsigned char> damaged = images[round % images.size()];
    const unsigned int flips = 1 + random() % 6;
    for (unsigned int i = 0; i < flips; ++i) {
      // Mostly the header and first attributes, where the structure is.
      const unsigned int at = random() % 2 == 0 ? random() % 256 : random() % static_cast<unsigned int>(bytes);
      damaged[at] = static_cast<unsigned char>(random());
    }
    try {
      FileRecord record(*volume);
      record.Load(round, damaged.data());
      ++loaded;
      if (!record.InUse() || record.BaseRecord() != round) continue;
      for (NTFSAttrHeader* a = record.Attributes(); a->attrType.Get() != resizer::kAttrEnd; a = FileRecord::Next(a))
        if (a->nonResident != 0) Decode(*volume, *a);
      NTFSProcessor::File file(record);
      FileRecord* holder = nullptr;
      file.FindAttr(holder, resizer::kAttrData, 0);
    } catch (const Common::Error&) {
    }
  }
  EXPECT_GT(loaded, 100u);
}

std::vector<std::u16string> NtfsVolume::IndexNames(NTFSProcessor::File& file) {
  std::vector<std::u16string> names;
  auto note = [&](const unsigned char* name, unsigned int length) {
    std::u16string n;
    for (unsigned int i = 0; i < length; ++i) n.push_back(static_cast<char16_t>(Common::LoadLE16(name + 2 * i)));
    names.push_back(n);
  };
  if (file.HasList()) {
    for (auto* entry = file.FirstEntry(); entry != nullptr; entry = file.NextEntry(entry))
      if (entry->type.Get() == resizer::kAttrIndexRoot)
        note(reinterpret_cast<const unsigned char*>(entry) + entry->nameOffset, entry->nameLength);
  } else {
    for (NTFSAttrHeader* a = file.Base().Attributes(); a->attrType.Get() != resizer::kAttrEnd; a = FileRecord::Next(a))
      if (a->attrType.Get() == resizer::kAttrIndexRoot)
        note(reinterpret_cast<const unsigned char*>(a) + a->nameOffset.Get(), a->nameLength);
  }
  return names;
}

// Collects the names of an index walk, by buffer.
class NameCollector : public NTFSProcessor::IndexTraverser {
 public:
  void ProcessRecord(unsigned long long vcn, const resizer::NTFSIndexRecord* entry) override {
    if ((entry->entryFlags.Get() & resizer::kIndexEntryLast) != 0) return;
    const auto* key = reinterpret_cast<const unsigned char*>(entry) + resizer::kIndexEntryHeaderSize;
    const auto& fileName = *reinterpret_cast<const resizer::NTFSFileName*>(key);
    if (fileName.nameSpace == resizer::kNamespaceDos) return;
    std::string name;
    for (unsigned int i = 0; i < fileName.nameLength; ++i)
      name.push_back(static_cast<char>(Common::LoadLE16(key + resizer::kFileNameHeaderSize + 2 * i)));
    names.push_back(name);
    if (vcn != kNone) fromBuffers = true;
  }
  void NextBuffer() override { ++batches; }
  void ProcessAttribute(const NTFSAttrHeader* attr) override { types.push_back(attr->attrType.Get()); }

  std::vector<std::string> names;
  std::vector<unsigned int> types;
  unsigned int batches = 0;
  bool fromBuffers = false;
};

void NtfsVolume::IndexesCheckAndWalk() {
  unsigned int indexes = 0;
  for (unsigned long long r : BaseRecords()) {
    FileRecord base(*volume);
    base.Load(r);
    NTFSProcessor::File file(base);
    for (const std::u16string& name : IndexNames(file)) {
      FileRecord* holder = nullptr;
      const NTFSAttrHeader* root = file.FindAttr(holder, resizer::kAttrIndexRoot, 0, name.data(),
                                                 static_cast<unsigned int>(name.size()));
      ASSERT_NE(root, nullptr) << r;
      volume->CheckIndex(root, file);
      ++indexes;
    }
  }
  volume->CheckIndexNodes();
  EXPECT_GE(indexes, 6u);

  FileRecord root(*volume);
  root.Load(resizer::kRecordRoot);
  NTFSProcessor::File directory(root);
  NameCollector collector;
  volume->TraverseIndex(directory, resizer::kNameI30, 4, collector);
  std::vector<std::string> expected;
  std::istringstream listing(Testing::Capture("ntfsls -a -s " + image + " 2>/dev/null"));
  std::string line;
  while (std::getline(listing, line))
    if (line != "..") expected.push_back(line);
  std::sort(expected.begin(), expected.end());
  std::sort(collector.names.begin(), collector.names.end());
  EXPECT_EQ(collector.names, expected);
  EXPECT_TRUE(collector.fromBuffers);
  EXPECT_GE(collector.batches, 1u);
  EXPECT_EQ(collector.types, (std::vector<unsigned int>{resizer::kAttrIndexRoot, resizer::kAttrIndexAllocation,
                                                        resizer::kAttrBitmap}));
  // A small directory holds every entry in its root.
  const unsigned long long tree = RecordByName("tree");
  FileRecord small(*volume);
  small.Load(tree);
  NTFSProcessor::File smallDirectory(small);
  NameCollector few;
  volume->TraverseIndex(smallDirectory, resizer::kNameI30, 4, few);
  std::sort(few.names.begin(), few.names.end());
  EXPECT_EQ(few.names, (std::vector<std::string>{"a", "hard.txt", "link"}));
  EXPECT_EQ(few.batches, 1u);
  EXPECT_FALSE(few.fromBuffers);
}

void NtfsVolume::DamagedIndexBuffers() {
  // The root directory's first index buffer.
  FileRecord root(*volume);
  root.Load(resizer::kRecordRoot);
  NTFSProcessor::File directory(root);
  NTFSProcessor::StoredRunlist runs;
  const unsigned long long size = volume->LoadRunlist(runs, directory, resizer::kAttrIndexAllocation,
                                                      resizer::kNameI30, 4);
  ASSERT_GT(size, 0u);
  const unsigned long long clusterBytes = static_cast<unsigned long long>(volume->SectorsPerCluster()) *
                                          volume->GetSectorSize();
  unsigned long long count = 0;
  const unsigned long long at = runs.FindVCN(0, count) * clusterBytes;
  const std::vector<unsigned char> intact = Testing::ReadFile(image, at, 64);
  const struct {
    const char* what;
    unsigned int offset;
    unsigned char value;
  } cases[] = {
      {"signature", 0, 'J'},
      {"VCN", 0x10, 1},
      {"child flag unlike its node", 0x18 + 12, 1},
      {"update sequence number", 0x28, 0x77},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> bytes = intact;
    bytes[c.offset] = static_cast<unsigned char>(bytes[c.offset] ^ c.value);
    Testing::WriteFile(image, at, bytes);
    Open();
    FileRecord record(*volume);
    record.Load(resizer::kRecordRoot);
    NTFSProcessor::File file(record);
    FileRecord* holder = nullptr;
    const NTFSAttrHeader* index = file.FindAttr(holder, resizer::kAttrIndexRoot, 0, resizer::kNameI30, 4);
    ASSERT_NE(index, nullptr);
    EXPECT_THROW(
        {
          volume->CheckIndex(index, file);
          volume->CheckIndexNodes();
        },
        resizer::CorruptIndex)
        << c.what;
    NameCollector collector;
    FileRecord again(*volume);
    again.Load(resizer::kRecordRoot);
    NTFSProcessor::File walked(again);
    EXPECT_THROW(volume->TraverseIndex(walked, resizer::kNameI30, 4, collector), resizer::CorruptIndex) << c.what;
  }
  disk.reset();
  Testing::WriteFile(image, at, intact);
  Open();
}

std::string FsstatValue(const std::string& out, const std::string& field) {
  const auto at = out.find(field + ": ");
  if (at == std::string::npos) return "";
  const auto start = at + field.size() + 2;
  return out.substr(start, out.find('\n', start) - start);
}

void NtfsVolume::BootSectorAgreesWithFsstat() {
  const std::string out = Testing::Capture("fsstat " + image + " 2>/dev/null");
  const unsigned long long clusterBytes = static_cast<unsigned long long>(volume->SectorsPerCluster()) *
                                          volume->GetSectorSize();
  EXPECT_EQ(FsstatValue(out, "Cluster Size"), std::to_string(clusterBytes));
  EXPECT_EQ(FsstatValue(out, "Sector Size"), std::to_string(volume->GetSectorSize()));
  EXPECT_EQ(FsstatValue(out, "First Cluster of MFT"), std::to_string(volume->MftLcn()));
  EXPECT_EQ(FsstatValue(out, "First Cluster of MFT Mirror"), std::to_string(volume->MirrorLcn()));
  EXPECT_EQ(FsstatValue(out, "Size of MFT Entries"), std::to_string(volume->RecordBytes()) + " bytes");
  // sleuthkit numbers one virtual entry (its orphan-file directory) behind
  // the last record.
  EXPECT_EQ(FsstatValue(out, "Range"), "0 - " + std::to_string(volume->MftRecordCount()));
  EXPECT_EQ(FsstatValue(out, "Total Cluster Range"), "0 - " + std::to_string(volume->ClusterCount() - 1));
  std::string label;
  for (const unsigned short* l = volume->Label(); *l != 0; ++l) label.push_back(static_cast<char>(*l));
  EXPECT_EQ(FsstatValue(out, "Volume Name"), label);
  EXPECT_EQ(label, "Fixture " + std::to_string(GetParam().sector) + " " + std::to_string(GetParam().cluster));
  char serial[17];
  std::snprintf(serial, sizeof serial, "%016llX",
                static_cast<unsigned long long>(Common::LoadLE64(reinterpret_cast<const unsigned char*>(
                    Testing::ReadFile(image, 0x48, 8).data()))));
  EXPECT_EQ(FsstatValue(out, "Volume Serial Number"), serial);
  const std::string info = Testing::Capture("ntfsinfo -f -m " + image + " 2>&1");
  EXPECT_NE(info.find("MFT Record Size: " + std::to_string(volume->RecordBytes())), std::string::npos) << info;
  EXPECT_NE(info.find("Volume Size in Clusters: " + std::to_string(volume->ClusterCount())), std::string::npos);
  EXPECT_NE(info.find("FILE_MFTMirr Size: " + std::to_string(volume->MirrorRecordCount())), std::string::npos);
  EXPECT_GE(volume->BootClusters(), 1u);
  EXPECT_GE(volume->FirstRunRecords(), 1u);
}

void NtfsVolume::DamagedBootSectorAndMft() {
  const std::vector<unsigned char> boot = Testing::ReadFile(image, 0, 512);
  const unsigned long long mftAt = RecordOffset(0);
  const std::vector<unsigned char> mft = Testing::ReadFile(image, mftAt, volume->RecordBytes());
  struct Case {
    const char* what;
    unsigned long long at;
    std::vector<unsigned char> bytes;
    unsigned int code;
  };
  // $MFT's $DATA: its data size made 15 records long.
  unsigned int data = Common::LoadLE16(&mft[0x14]);
  while (Common::LoadLE32(&mft[data]) != resizer::kAttrData) data += Common::LoadLE32(&mft[data + 4]);
  std::vector<unsigned char> fifteen(8);
  Common::StoreLE64(fifteen.data(), 15ull * volume->RecordBytes());
  const std::vector<Case> cases = {
      {"record size code 0xE0", 0x40, {0xE0}, 0x70005},
      {"3 sectors per cluster", 0x0D, {3}, 0x70005},
      {"equal MFT and mirror LCNs", 0x38, std::vector<unsigned char>(boot.begin() + 0x30, boot.begin() + 0x38),
       0x70005},
      {"no NTFS signature", 3, {'X'}, 0x70005},
      {"an MFT of 15 records", mftAt + data + 0x30, fifteen, 0x70019},
  };
  for (const Case& c : cases) {
    disk.reset();
    Testing::WriteFile(image, 0, boot);
    Testing::WriteFile(image, mftAt, mft);
    Testing::WriteFile(image, c.at, c.bytes);
    try {
      Open();
      ADD_FAILURE() << c.what;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), c.code) << c.what << ": " << ResizerTest::TextOf(e);
    }
  }
  disk.reset();
  Testing::WriteFile(image, 0, boot);
  Testing::WriteFile(image, mftAt, mft);
  // A volume cut short of its size.
  const std::string cut = dir.Join("cut.img");
  ASSERT_EQ(Testing::RunShell("head -c 1048576 " + image + " > " + cut), 0);
  auto shortDisk = Testing::FileDisk::Open(cut, GetParam().sector);
  NTFSProcessor truncated;
  truncated.SetPlacement(shortDisk.get(), 0, 0, 1048576 / GetParam().sector, nullptr, nullptr, nullptr, nullptr);
  EXPECT_THROW(truncated.ReadSuperblock(), resizer::ErrorInSuperblock);
  Open();
}

// Making a volume costs seconds: each one serves a group of checks, the
// reading ones before those that change it.
TEST_P(NtfsVolume, ReadsAsTheToolsDo) {
  {
    SCOPED_TRACE("records and runlists");
    RecordsAndRunlistsAgreeWithNtfsinfo();
  }
  {
    SCOPED_TRACE("re-encoding and the cluster bitmap");
    RunlistsReencodeAndCoverTheClusterBitmap();
  }
  {
    SCOPED_TRACE("random damage");
    RandomRecordDamageNeverCrashes();
  }
  {
    SCOPED_TRACE("indexes");
    IndexesCheckAndWalk();
  }
  {
    SCOPED_TRACE("boot sector");
    BootSectorAgreesWithFsstat();
  }
  {
    SCOPED_TRACE("used clusters");
    FastAndFullBitmaps();
  }
  {
    SCOPED_TRACE("file filter");
    FileFilterWalk();
  }
}

TEST_P(NtfsVolume, EditsAndDamage) {
  {
    SCOPED_TRACE("damage");
    DamagedRecordsGiveTheirErrors();
  }
  Open();
  {
    SCOPED_TRACE("boot and MFT damage");
    DamagedBootSectorAndMft();
  }
  {
    SCOPED_TRACE("index damage");
    DamagedIndexBuffers();
  }
  {
    SCOPED_TRACE("allocation damage");
    DamagedAllocation();
  }
  {
    SCOPED_TRACE("directory loop");
    DirectoryLoop();
  }
  {
    SCOPED_TRACE("random volume damage");
    RandomVolumeDamage();
  }
  {
    SCOPED_TRACE("edit");
    EditedRecordReadsBackInNtfsinfo();
  }
  {
    SCOPED_TRACE("incremental hash");
    IncrementalHash();
  }
  {
    SCOPED_TRACE("index rebuild");
    IndexRebuild();
  }
  {
    SCOPED_TRACE("label, flag and fix-up");
    LabelFlagAndFixUp();
  }
}

// A volume whose backup boot sector lies on its middle cluster, as early
// NTFS versions placed it: mkntfs always puts $MFTMirr there, so the script
// moves the mirror away and leaves a boot sector copy on that cluster,
// marked used and claimed by no file.
class NtfsMiddleBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    image = dir.Join("middle.img");
    int status = -1;
    const std::string out =
        Testing::Capture("python3 " + Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_ntfs_middle_boot.py") + " " +
                             image + " " + std::to_string(16 << 20) + " 2>&1",
                         &status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream numbers(out);
    numbers >> middle >> mirror;
    disk = Testing::FileDisk::Open(image, 512);
    ASSERT_TRUE(disk);
  }
  std::unique_ptr<NTFSProcessor> Reading(unsigned int mode, const PartitionParameters* saved = nullptr) {
    auto reader = std::make_unique<NTFSProcessor>();
    reader->SetPlacement(disk.get(), 0, 0, std::filesystem::file_size(image) / 512, nullptr, nullptr, nullptr,
                         nullptr);
    reader->ReadSuperblock();
    reader->ReadControlStructures(mode, saved);
    return reader;
  }
  Runs ToolRuns(unsigned long long r, unsigned int type) {
    Runs runs;
    for (const auto& [key, extent] : NtfsinfoExtents(image, r))
      if (std::get<1>(key) == type && extent.nonResident)
        for (const auto& run : extent.runs)
          if (run.first != kNone) runs.push_back(run);
    return runs;
  }

  Testing::TempDir dir;
  std::string image;
  unsigned long long middle = 0;
  unsigned long long mirror = 0;
  std::unique_ptr<Testing::FileDisk> disk;
};

TEST_F(NtfsMiddleBoot, EveryReadingThatKnowsTheFilesLeavesTheMiddleClusterOutAndItsFixUpWritesThere) {
  // The tools take the volume as sound, with the mirror elsewhere and the
  // middle cluster allocated to nobody.
  int status = -1;
  std::string out = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(Testing::NtfsAccountingFault(image), "");
  out = Testing::Capture("ntfsinfo -m " + image + " 2>&1");
  EXPECT_NE(out.find("LCN of Data Attribute for File_MFTMirr: " + std::to_string(mirror) + "\n"), std::string::npos)
      << out;
  EXPECT_NE(mirror, middle);
  EXPECT_NE(Testing::Capture("ifind -d " + std::to_string(middle) + " " + image + " 2>&1").find("not found"),
            std::string::npos);
  resizer::Bitmap allocated;
  {
    std::istringstream lines(Testing::Capture("blkls -a -l " + image + " 2>/dev/null"));
    std::string line;
    allocated.Init(2 * middle + 1, 0);
    while (std::getline(lines, line))
      if (!line.empty() && line[0] >= '0' && line[0] <= '9') allocated.Set(std::stoull(line), true);
  }
  ASSERT_TRUE(allocated.Get(middle));

  // The full reading: no unclaimed cluster but the middle one, which holds
  // no data.
  auto full = Reading(0);
  ASSERT_EQ(full->ClusterCount(), 2 * middle + 1);
  EXPECT_TRUE(full->BackupBootInMiddle());
  EXPECT_EQ(full->Flags(), 0u);
  resizer::Bitmap used;
  full->GetBitmap(used);
  resizer::Bitmap expected = allocated;
  expected.Set(middle, false);
  Clear(expected, ToolRuns(resizer::kRecordMFT, resizer::kAttrBitmap));
  Clear(expected, ToolRuns(resizer::kRecordLogFile, resizer::kAttrData));
  Clear(expected, ToolRuns(resizer::kRecordBitmap, resizer::kAttrData));
  EXPECT_EQ(Differences(used, expected, "full"), 0u);
  EXPECT_EQ(full->ReqBlocks(0), SetBits(expected));
  // No sector past the clusters belongs to the file system.
  PartitionParameters saved;
  full->SaveInformation(saved);
  EXPECT_EQ(saved.FSSize, full->ClusterCount() * full->SectorsPerCluster());
  saved.UsefulInformation = 1;

  // The snapshot-order reading, in every order, finds the same.
  const unsigned long long sectors = std::filesystem::file_size(image) / 512;
  for (int order : {0, 1, 7}) {
    SCOPED_TRACE("snapshot order " + std::to_string(order));
    PartitionParameters partition;
    partition.Disk = disk.get();
    partition.Size = sectors;
    OrderedSnapshot snapshot(partition, order);
    NTFSProcessor reader;
    reader.SetPlacement(&snapshot, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    reader.ReadSuperblock();
    reader.ReadControlStructuresSnapshot();
    EXPECT_TRUE(reader.BackupBootInMiddle());
    EXPECT_EQ(reader.Flags(), 0u);
  }

  // The fast reading cannot tell the cluster from data on its own; after
  // the check it leaves it out as the check did.
  for (const PartitionParameters* given : std::vector<const PartitionParameters*>{nullptr, &saved}) {
    SCOPED_TRACE(given ? "after the check" : "alone");
    auto fast = Reading(1, given);
    EXPECT_EQ(fast->BackupBootInMiddle(), given != nullptr);
    fast->GetBitmap(used);
    EXPECT_EQ(used.Get(middle), given == nullptr);
    PartitionParameters info;
    fast->SaveInformation(info);
    EXPECT_EQ(info.FSSize, fast->ClusterCount() * fast->SectorsPerCluster() + (given ? 0 : 1));
  }
  // The fix-up writes the boot sector for its new place on the middle
  // cluster, and on the partition's last sector past the clusters, where
  // ntfs-3g looks for it.
  std::vector<unsigned char> moved = Testing::ReadFile(image, 0, 512);
  Common::StoreLE32(&moved[28], 777);
  Testing::WriteFile(image, 0, moved);
  FormatParameters format;
  format.ExtPartitionStart = 0;
  full->FixAfterRestore(format);
  full.reset();
  disk.reset();
  const std::vector<unsigned char> fixed = Testing::ReadFile(image, 0, 512);
  EXPECT_EQ(Common::LoadLE32(&fixed[28]), 0u);
  EXPECT_EQ(Testing::ReadFile(image, middle * 4096, 512), fixed);
  EXPECT_EQ(Testing::ReadFile(image, (sectors - 1) * 512, 512), fixed);
  out = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(Testing::NtfsAccountingFault(image), "");
}

INSTANTIATE_TEST_SUITE_P(Volumes, NtfsVolume,
                         ::testing::Values(Config{512, 512, false}, Config{512, 1024, false},
                                           Config{512, 4096, false}, Config{512, 4096, true},
                                           Config{512, 8192, false}, Config{512, 65536, false},
                                           Config{4096, 4096, false}, Config{4096, 65536, false}),
                         Name);

}  // namespace
