// Leaving files out of an NTFS image and removing them after the restore:
// the page-file list, the file filter's answers and the clean-up of a
// volume restored without the files left out, on volumes made by mkntfs and
// the ntfs-3g tools and checked with theirs and sleuthkit's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/backup_file_filter.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/scripted_file_filter.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"

namespace ntfs_exclude_test {

using resizer::NTFSAttrHeader;
using resizer::NTFSProcessor;
using FileRecord = resizer::NTFSProcessor::FileRecord;
using Filter = Testing::ScriptedFileFilter;

struct Config {
  unsigned int sector;
  unsigned int cluster;
};

void PrintTo(const Config& c, std::ostream* os) {
  *os << c.sector << "-byte sectors, " << c.cluster << "-byte clusters";
}

std::string Name(const ::testing::TestParamInfo<Config>& info) {
  return "s" + std::to_string(info.param.sector) + "c" + std::to_string(info.param.cluster);
}

bool SameBits(const resizer::Bitmap& a, const resizer::Bitmap& b) {
  if (a.Count() != b.Count()) return false;
  for (unsigned long long k = 0; k < a.Count(); ++k)
    if (a.Get(k) != b.Get(k)) return false;
  return true;
}

// A file reference as ntfsinfo -F gives it: the record and its sequence.
struct Ref {
  unsigned long long record = 0;
  unsigned int sequence = 0;
  unsigned long long Value() const { return record | static_cast<unsigned long long>(sequence) << 48; }
};

Ref NtfsinfoRef(const std::string& image, const std::string& path) {
  const std::string out = Testing::Capture("ntfsinfo -F '" + path + "' " + image + " 2>/dev/null");
  Ref ref;
  const auto inode = out.find("Dumping Inode ");
  const auto sequence = out.find("MFT Record Seq. Numb.:");
  if (inode == std::string::npos || sequence == std::string::npos) {
    ADD_FAILURE() << "ntfsinfo does not know " << path;
    return ref;
  }
  ref.record = std::stoull(out.substr(inode + 14));
  ref.sequence = static_cast<unsigned int>(std::stoul(out.substr(out.find_first_of("0123456789", sequence + 22))));
  return ref;
}

// Every path below the root that ntfsls -R lists ("." and ".." aside).
std::set<std::string> NtfslsTree(const std::string& image) {
  std::set<std::string> paths;
  std::istringstream lines(Testing::Capture("ntfsls -R " + image + " 2>/dev/null"));
  std::string line;
  std::string directory;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line.back() == ':' && line[0] == '/') {
      directory = line.substr(0, line.size() - 1);
      if (directory == "/") directory.clear();
      continue;
    }
    if (line == "." || line == "..") continue;
    paths.insert(directory + "/" + line);
  }
  return paths;
}

// What sleuthkit lists of each name in use below the root (system files,
// streams and deleted names aside): its record, whether a directory, and
// its size.
struct FlsEntry {
  unsigned long long record = 0;
  bool directory = false;
  unsigned long long size = 0;
};
std::map<std::string, FlsEntry> FlsTree(const std::string& image) {
  std::map<std::string, FlsEntry> entries;
  std::istringstream lines(Testing::Capture("fls -r -p -l " + image + " 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream tabs(line);
    std::string f;
    while (std::getline(tabs, f, '\t')) fields.push_back(f);
    if (fields.size() < 7 || fields[0].find('*') != std::string::npos || fields[1].empty() || fields[1][0] == '$' ||
        fields[1].find(':') != std::string::npos)
      continue;
    FlsEntry entry;
    // By the record's own type ("-/d" where the index entry gives none).
    entry.directory = fields[0].size() > 4 && fields[0][2] == 'd';
    entry.record = std::stoull(fields[0].substr(4));
    entry.size = std::stoull(fields[6]);
    entries["/" + fields[1]] = entry;
  }
  return entries;
}

std::string Sha256(const std::string& image, const std::string& path) {
  return Testing::Capture("ntfscat " + image + " '" + path + "' 2>/dev/null | sha256sum");
}

// The clusters of every non-resident attribute of a record, as istat lists
// them.
std::vector<unsigned long long> IstatClusters(const std::string& image, unsigned long long record) {
  std::vector<unsigned long long> clusters;
  std::istringstream lines(Testing::Capture("istat " + image + " " + std::to_string(record) + " 2>/dev/null"));
  std::string line;
  bool runs = false;
  while (std::getline(lines, line)) {
    if (line.rfind("Type: ", 0) == 0) {
      runs = line.find("Non-Resident") != std::string::npos;
      continue;
    }
    if (!runs) continue;
    std::istringstream words(line);
    unsigned long long c = 0;
    while (words >> c) clusters.push_back(c);
  }
  return clusters;
}

// The clusters sleuthkit reads as allocated in $Bitmap.
resizer::Bitmap BlklsAllocated(const std::string& image, unsigned long long clusters) {
  resizer::Bitmap allocated;
  allocated.Init(clusters, 0);
  std::istringstream lines(Testing::Capture("blkls -a -l " + image + " 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    const auto bar = line.find('|');
    if (bar == std::string::npos || line.empty() || line[0] < '0' || line[0] > '9') continue;
    const unsigned long long cluster = std::stoull(line.substr(0, bar));
    if (cluster < clusters) allocated.Set(cluster, true);
  }
  return allocated;
}

unsigned long long Differences(const resizer::Bitmap& ours, const resizer::Bitmap& theirs, const char* what) {
  unsigned long long differ = 0;
  EXPECT_EQ(ours.Count(), theirs.Count()) << what;
  for (unsigned long long c = 0; c < std::min(ours.Count(), theirs.Count()); ++c)
    if (ours.Get(c) != theirs.Get(c) && ++differ < 6)
      ADD_FAILURE() << what << ": cluster " << c << " ours " << ours.Get(c) << ", expected " << theirs.Get(c);
  return differ;
}

// One volume image with a processor over it.
struct Volume {
  Volume(const std::string& path, unsigned int sector) : image(path) {
    disk = Testing::FileDisk::Open(image, sector);
    processor = std::make_unique<NTFSProcessor>();
    processor->SetPlacement(disk.get(), 0, 0, std::filesystem::file_size(image) / sector, nullptr, nullptr, nullptr,
                            nullptr);
    processor->ReadSuperblock();
    processor->MinimalReadControlStructures();
  }
  NTFSProcessor& operator*() { return *processor; }
  NTFSProcessor* operator->() { return processor.get(); }

  std::string image;
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<NTFSProcessor> processor;
};

// The index entry of `name` in the root of the $I30 index held by `record`.
resizer::NTFSIndexRecord* RootEntry(FileRecord& record, const std::string& name) {
  NTFSAttrHeader* root = record.FindAttr(resizer::kAttrIndexRoot, 0, resizer::kNameI30, 4);
  if (root == nullptr) return nullptr;
  auto* node = reinterpret_cast<unsigned char*>(
      &reinterpret_cast<resizer::NTFSIndexRoot*>(resizer::ResidentValue(*root))->node);
  unsigned int offset = Common::LoadLE32(node);
  for (;;) {
    auto& entry = *reinterpret_cast<resizer::NTFSIndexRecord*>(node + offset);
    if ((entry.entryFlags.Get() & resizer::kIndexEntryLast) != 0) return nullptr;
    const auto& key = *reinterpret_cast<const resizer::NTFSFileName*>(node + offset + 16);
    std::string text;
    for (unsigned int i = 0; i < key.nameLength; ++i)
      text.push_back(static_cast<char>(Common::LoadLE16(node + offset + 16 + 66 + 2 * i)));
    if (text == name) return &entry;
    offset += entry.entryLength.Get();
  }
}

resizer::NTFSFileName& KeyOf(resizer::NTFSIndexRecord& entry) {
  return *reinterpret_cast<resizer::NTFSFileName*>(reinterpret_cast<unsigned char*>(&entry) + 16);
}

void SetName(resizer::NTFSFileName& name, const std::string& text) {
  auto* chars = reinterpret_cast<unsigned char*>(&name) + resizer::kFileNameHeaderSize;
  for (std::size_t i = 0; i < text.size(); ++i) Common::StoreLE16(chars + 2 * i, static_cast<unsigned short>(text[i]));
}

// Inserts a resident attribute of `type` holding `value` before `next` (an
// attribute of the record or its end marker); the new attribute.
NTFSAttrHeader* InsertResident(FileRecord& record, NTFSAttrHeader* next, std::uint32_t type,
                               const std::vector<unsigned char>& value) {
  const auto valueLength = static_cast<unsigned int>(value.size());
  NTFSAttrHeader* added = record.ResizeAttribute(next, 24 + valueLength, true);
  const unsigned int length = added->attrLength.Get();
  std::memset(added, 0, length);
  added->attrType.Set(type);
  added->attrLength.Set(length);
  added->nameOffset.Set(24);
  added->attrId.Set(record.Header().nextAttrId.Get());
  record.Header().nextAttrId.Set(static_cast<unsigned short>(record.Header().nextAttrId.Get() + 1));
  auto& resident = reinterpret_cast<resizer::NTFSResidentAttr&>(*added);
  resident.valueLength.Set(valueLength);
  resident.valueOffset.Set(24);
  if (type == resizer::kAttrFileName) resident.residentFlags = 1;
  std::memcpy(resizer::ResidentValue(*added), value.data(), value.size());
  return added;
}

// A $FILE_NAME value: `like`'s header with another name and namespace.
std::vector<unsigned char> FileNameValue(const resizer::NTFSFileName& like, const std::string& text,
                                         unsigned char nameSpace) {
  std::vector<unsigned char> value(resizer::kFileNameHeaderSize + 2 * text.size());
  std::memcpy(value.data(), &like, resizer::kFileNameHeaderSize);
  auto& name = *reinterpret_cast<resizer::NTFSFileName*>(value.data());
  name.nameLength = static_cast<unsigned char>(text.size());
  name.nameSpace = nameSpace;
  SetName(name, text);
  return value;
}

class NtfsExclude : public ::testing::TestWithParam<Config> {
 protected:
  // A tree volume (make_ntfs_tree.sh), with page files or without.
  std::string MakeTree(const std::string& name, bool pagefiles = true) {
    const std::string image = dir.Join(name);
    const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_ntfs_tree.sh");
    EXPECT_EQ(Testing::RunShell(script + " " + image + " " + std::to_string(GetParam().sector) + " " +
                                std::to_string(GetParam().cluster) + (pagefiles ? " 1" : " 0") + " >/dev/null 2>&1"),
              0)
        << "making the volume (needs mkntfs, ntfs-3g, root and /dev/fuse)";
    return image;
  }
  // Files with more names than their base records hold (make_ntfs_links.sh).
  std::string MakeLinks(const std::string& name) {
    const std::string image = dir.Join(name);
    const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_ntfs_links.sh");
    EXPECT_EQ(Testing::RunShell(script + " " + image + " " + std::to_string(GetParam().sector) + " " +
                                std::to_string(GetParam().cluster) + " >/dev/null 2>&1"),
              0)
        << "making the volume (needs mkntfs, ntfs-3g, root and /dev/fuse)";
    return image;
  }
  // The read side's volume (make_ntfs.sh) with the 150-file root.
  std::string MakeBusy(const std::string& name) {
    const std::string image = dir.Join(name);
    const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_ntfs.sh");
    EXPECT_EQ(Testing::RunShell(script + " " + image + " " + std::to_string(GetParam().sector) + " " +
                                std::to_string(GetParam().cluster) + " 0 >/dev/null 2>&1"),
              0);
    return image;
  }
  std::string Copy(const std::string& from, const std::string& name) {
    const std::string to = dir.Join(name);
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    return to;
  }

  // The records a walk with `filter` keeps.
  resizer::Bitmap Walk(const std::string& image, BackupFileFilter& filter, bool pagefiles = false) {
    Volume v(image, GetParam().sector);
    v->SetExcludePagefiles(pagefiles);
    v->TraverseDirectoryTree(&filter, 3, false);
    resizer::Bitmap kept;
    v->GetFilterBitmap(kept);
    return kept;
  }

  // A filtered restore in miniature: the clusters a filtered reading of
  // `source` images (the MFT bitmap, $LogFile and $Bitmap among them, which
  // the clean-up reads back) are copied onto a zeroed image, which the
  // fix-up of a restore then cleans.
  // With `withoutSystem`, the fix-up is given the bitmap with the system
  // records 0 to 15 clear, which it must keep all the same.
  std::string Restore(const std::string& source, const resizer::Bitmap& keep, const std::string& name,
                      bool withoutSystem = false);

  // Checks a restored volume with the tools: clean, holding exactly
  // `kept` with the contents they had in `source`, its $Bitmap as the
  // kept records' clusters make it, $LogFile empty and every index sound.
  void CheckRestored(const std::string& source, const std::string& restored, const std::set<std::string>& kept,
                     const std::vector<unsigned long long>& goneRecords);

  Testing::TempDir dir;
};

std::string NtfsExclude::Restore(const std::string& source, const resizer::Bitmap& keep, const std::string& name,
                                 bool withoutSystem) {
  const unsigned int sector = GetParam().sector;
  resizer::Bitmap used;
  unsigned long long clusterBytes = 0;
  {
    Volume from(source, sector);
    from->SetFileFilterBitmap(keep);
    from->ReadControlStructures(0, nullptr);
    from->GetBitmap(used);
    clusterBytes = static_cast<unsigned long long>(from->SectorsPerCluster()) * sector;
    // The fast reading leaves out the same clusters.
    Volume fast(source, sector);
    fast->SetFileFilterBitmap(keep);
    fast->ReadControlStructures(1, nullptr);
    resizer::Bitmap quick;
    fast->GetBitmap(quick);
    EXPECT_TRUE(SameBits(quick, used)) << "the fast reading ignores the filter";
    for (unsigned long long r : {resizer::kRecordMFT, resizer::kRecordLogFile, resizer::kRecordBitmap}) {
      FileRecord system(*from);
      system.Load(r);
      NTFSProcessor::File file(system);
      NTFSProcessor::StoredRunlist runs;
      from->LoadRunlist(runs, file, r == resizer::kRecordMFT ? resizer::kAttrBitmap : resizer::kAttrData, nullptr, 0);
      for (std::uint32_t i = 0; i < runs.Count(); ++i)
        for (unsigned long long c = runs.Lcn(i); c < runs.Lcn(i) + runs.Length(i); ++c)
          EXPECT_TRUE(used.Get(c)) << "record " << r << " cluster " << c << " is not imaged";
    }
  }
  const std::string target = dir.Join(name);
  {
    std::FILE* out = std::fopen(target.c_str(), "wb");
    EXPECT_NE(out, nullptr);
    std::fclose(out);
    std::filesystem::resize_file(target, std::filesystem::file_size(source));
  }
  for (unsigned long long c = 0; c < used.Count();) {
    if (!used.Get(c)) {
      ++c;
      continue;
    }
    unsigned long long end = c + 1;
    while (end < used.Count() && used.Get(end)) ++end;
    Testing::WriteFile(target, c * clusterBytes,
                       Testing::ReadFile(source, c * clusterBytes, static_cast<std::size_t>((end - c) * clusterBytes)));
    c = end;
  }
  Volume to(target, sector);
  resizer::Bitmap given = keep;
  if (withoutSystem) given.SetRange(0, 16, false);
  to->SetFileFilterBitmap(given);
  to->FixAfterRestore(FormatParameters());
  return target;
}

void NtfsExclude::CheckRestored(const std::string& source, const std::string& restored,
                                const std::set<std::string>& kept, const std::vector<unsigned long long>& goneRecords) {
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + restored + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  EXPECT_EQ(Testing::NtfsAccountingFault(restored), "");

  EXPECT_EQ(NtfslsTree(restored), kept);
  // The files kept have their sizes, and those with data their contents.
  const std::map<std::string, FlsEntry> sourceTree = FlsTree(source);
  const std::map<std::string, FlsEntry> restoredTree = FlsTree(restored);
  for (const std::string& path : kept) {
    ASSERT_EQ(restoredTree.count(path), 1u) << path;
    const FlsEntry& entry = sourceTree.at(path);
    if (entry.directory) continue;
    EXPECT_EQ(restoredTree.at(path).size, entry.size) << path;
    if (entry.size != 0) {
      EXPECT_EQ(Sha256(restored, path), Sha256(source, path)) << path;
    }
  }

  Volume v(restored, GetParam().sector);
  // $Bitmap: the source's allocation less the clusters of the records left
  // out, as sleuthkit reads both.
  const unsigned long long clusters = v->ClusterCount();
  resizer::Bitmap expected = BlklsAllocated(source, clusters);
  std::set<unsigned long long> empty;
  for (const auto& [path, entry] : sourceTree)
    if (!entry.directory && entry.size == 0) empty.insert(entry.record);
  for (unsigned long long r : goneRecords) {
    if (empty.count(r) != 0) continue;  // no clusters to free
    for (unsigned long long c : IstatClusters(source, r))
      if (c != 0) expected.Set(c, false);  // sleuthkit writes holes as cluster 0, which is $Boot's
  }
  EXPECT_EQ(Differences(BlklsAllocated(restored, clusters), expected, "$Bitmap"), 0u);
  // The bits beyond the last cluster are set.
  {
    const std::string bitmap = Testing::Capture("ntfscat -i 6 " + restored + " 2>/dev/null");
    ASSERT_GE(bitmap.size(), (clusters + 7) / 8);
    if (clusters % 8 != 0) {
      const auto last = static_cast<unsigned char>(bitmap[clusters / 8]);
      EXPECT_EQ(last >> (clusters % 8), 0xFF >> (clusters % 8));
    }
    for (std::size_t i = (clusters + 7) / 8; i < bitmap.size(); ++i)
      ASSERT_EQ(static_cast<unsigned char>(bitmap[i]), 0xFF) << "byte " << i;
  }
  {
    const std::string log = Testing::Capture("ntfscat -i 2 " + restored + " 2>/dev/null");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(std::count(log.begin(), log.end(), '\xFF'), static_cast<long>(log.size()));
  }
  // The records left out are free, with a new sequence number.
  v->LoadMFTBitmap();
  Volume old(source, GetParam().sector);
  for (unsigned long long r : goneRecords) {
    FileRecord previous(*old);
    previous.Load(r);
    FileRecord now(*v);
    now.Load(r);
    EXPECT_FALSE(now.InUse()) << r;
    EXPECT_FALSE(v->MftBitmap().Get(r)) << r;
    const unsigned int sequence = previous.Header().sequenceNumber.Get();
    EXPECT_EQ(now.Header().sequenceNumber.Get(), sequence == 0xFFFF ? 1u : sequence + 1) << r;
  }
  // Every index of every file kept passes our own check, and a full
  // reading finds every cluster claimed once and nothing unclaimed.
  FileRecord base(*v);
  for (unsigned long long r = 0; r < v->MftRecordCount(); ++r) {
    if (!v->MftBitmap().Get(r)) continue;
    base.Load(r);
    if (base.BaseRecord() != r) continue;
    NTFSProcessor::File file(base);
    std::vector<std::u16string> names;
    for (NTFSAttrHeader* a = base.Attributes(); a->attrType.Get() != resizer::kAttrEnd; a = FileRecord::Next(a))
      if (a->attrType.Get() == resizer::kAttrIndexRoot)
        names.emplace_back(resizer::AttrName(*a), resizer::AttrName(*a) + a->nameLength);
    for (const std::u16string& index : names) {
      FileRecord* holder = nullptr;
      const NTFSAttrHeader* root =
          file.FindAttr(holder, resizer::kAttrIndexRoot, 0, index.data(), static_cast<unsigned int>(index.size()));
      ASSERT_NE(root, nullptr);
      EXPECT_NO_THROW(v->CheckIndex(root, file)) << "record " << r;
    }
  }
  EXPECT_NO_THROW(v->CheckIndexNodes());
  NTFSProcessor full;
  full.SetPlacement(v.disk.get(), 0, 0, std::filesystem::file_size(restored) / GetParam().sector, nullptr, nullptr,
                    nullptr, nullptr);
  full.ReadSuperblock();
  EXPECT_NO_THROW(full.ReadControlStructures(0, nullptr));
  EXPECT_EQ(full.Flags(), 0u);
}

TEST_P(NtfsExclude, PageFilesOfTheRoot) {
  const std::string image = MakeTree("paged.img");
  Volume v(image, GetParam().sector);
  // Off, and nothing excluded by reference: no list at all.
  EXPECT_EQ(v->EnumeratePagefiles(), nullptr);
  v->SetExcludePagefiles(true);
  std::unique_ptr<NTFSProcessor::FileList> list = v->EnumeratePagefiles();
  ASSERT_NE(list, nullptr);
  // The root's page and hibernation files; swapfile.sys is no name of the
  // table, and the subdirectory's are not looked at.
  const Ref page = NtfsinfoRef(image, "/pagefile.sys");
  const Ref hiber = NtfsinfoRef(image, "/hiberfil.sys");
  std::vector<unsigned long long> expected = {page.Value(), hiber.Value()};
  std::sort(expected.begin(), expected.end());
  auto listed = [](const NTFSProcessor::FileList& l) {
    std::vector<unsigned long long> refs;
    for (unsigned long long i = 0; i < l.Count(); ++i)
      refs.push_back(Common::LoadLE64(reinterpret_cast<const unsigned char*>(&l.Get(i))));
    return refs;
  };
  EXPECT_EQ(listed(*list), expected);
  // One more record excluded by reference, without its sequence number:
  // the record's own is filled in.
  const Ref swap = NtfsinfoRef(image, "/sub/swapfile.sys");
  v->SetExcludeInode(swap.record);
  list = v->EnumeratePagefiles();
  ASSERT_NE(list, nullptr);
  expected.push_back(swap.Value());
  std::sort(expected.begin(), expected.end(),
            [](unsigned long long a, unsigned long long b) { return (a & 0xFFFFFFFFFFFFull) < (b & 0xFFFFFFFFFFFFull); });
  EXPECT_EQ(listed(*list), expected);
  v->SetExcludeInode(0);

  // The used clusters with page files excluded: $Bitmap less what istat
  // shows for those files.
  {
    NTFSProcessor reader;
    reader.SetPlacement(v.disk.get(), 0, 0, std::filesystem::file_size(image) / GetParam().sector, nullptr, nullptr,
                        nullptr, nullptr);
    reader.ReadSuperblock();
    reader.SetExcludePagefiles(true);
    reader.ReadControlStructures(1, nullptr);
    resizer::Bitmap used;
    reader.GetBitmap(used);
    resizer::Bitmap allocated = BlklsAllocated(image, v->ClusterCount());
    for (const Ref& r : {page, hiber}) {
      const std::vector<unsigned long long> runs = IstatClusters(image, r.record);
      ASSERT_FALSE(runs.empty());
      for (unsigned long long c : runs) allocated.Set(c, false);
    }
    EXPECT_EQ(Differences(used, allocated, "page files excluded"), 0u);
  }

  // The walk leaves the root's page files out without asking; in /sub only
  // the last names of the table are page files.
  Filter all(BackupFileFilter::kIncludeAndAsk, Filter::Key::kPathAndName);
  const resizer::Bitmap kept = Walk(image, all, true);
  const std::set<std::string> asked(all.asked.begin(), all.asked.end());
  for (const char* path : {"/pagefile.sys", "/hiberfil.sys", "/sub/win386.swp"}) {
    EXPECT_EQ(asked.count(path), 0u) << path;
    EXPECT_FALSE(kept.Get(NtfsinfoRef(image, path).record)) << path;
  }
  for (const char* path : {"/swapfile.sys", "/sub/pagefile.sys", "/sub/hiberfil.sys", "/sub/swapfile.sys"}) {
    EXPECT_EQ(asked.count(path), 1u) << path;
    EXPECT_TRUE(kept.Get(NtfsinfoRef(image, path).record)) << path;
  }

  // A volume without page files has none to list.
  Volume plain(MakeTree("plain.img", false), GetParam().sector);
  plain->SetExcludePagefiles(true);
  EXPECT_EQ(plain->EnumeratePagefiles(), nullptr);
}

TEST_P(NtfsExclude, FilterAnswers) {
  const std::string image = MakeTree("tree.img", false);
  struct Case {
    const char* path;
    int answer;  // -1: the default (1)
    bool asked;
    bool kept;
  };
  const std::vector<Case> cases = {
      // Answer 4 on directories: kept only because a file deep below is.
      {"/d4", 4, true, true},
      {"/d4/e4", 4, true, true},
      {"/d4/e4/f4", 4, true, true},
      {"/d4/e4/f4/deep.txt", 0, true, true},
      {"/d4/e4/gone.bin", 3, true, false},
      // A file answered 4 is left out.
      {"/d4/file4.txt", 4, true, false},
      // A directory answered 4 with nothing kept below stays out.
      {"/sub", 4, true, false},
      {"/sub/one.txt", 3, true, false},
      {"/sub/two.bin", 3, true, false},
      {"/sub/gone.txt", 4, true, false},
      // Answer 2 keeps everything below without asking.
      {"/keep2", 2, true, true},
      {"/keep2/in", -1, false, true},
      {"/keep2/in/a.bin", -1, false, true},
      {"/keep2/b.txt", -1, false, true},
      {"/keep2/in/b-link.txt", -1, false, true},
      // Answer 0 keeps a directory but not its entries, 3 drops it whole.
      {"/zero", 0, true, true},
      {"/zero/under", -1, false, false},
      {"/zero/under/z.bin", -1, false, false},
      {"/x3", 3, true, false},
      {"/x3/x.bin", -1, false, false},
      {"/root.bin", -1, true, true},
  };
  Filter filter(BackupFileFilter::kIncludeAndAsk, Filter::Key::kPathAndName);
  for (const Case& c : cases)
    if (c.answer >= 0) filter.Answer(c.path, static_cast<unsigned int>(c.answer));
  const resizer::Bitmap kept = Walk(image, filter);
  std::map<std::string, unsigned int> asked;
  for (const std::string& path : filter.asked) ++asked[path];
  for (const Case& c : cases) {
    EXPECT_EQ(asked[c.path], c.asked ? 1u : 0u) << c.path;
    EXPECT_EQ(kept.Get(NtfsinfoRef(image, c.path).record), c.kept) << c.path;
  }
  for (unsigned int p : filter.partitions) EXPECT_EQ(p, 3u);
  // The system files are kept without being asked about.
  for (unsigned long long r = 0; r < 16; ++r) EXPECT_TRUE(kept.Get(r)) << r;
  EXPECT_EQ(asked.count("/$MFT"), 0u);
  EXPECT_EQ(asked.count("/."), 0u);

  // With a filter bitmap already set, what it leaves out is never asked
  // about, nor anything below it, and stays out.
  {
    resizer::Bitmap given = kept;
    given.SetRange(0, given.Count(), true);
    given.Set(NtfsinfoRef(image, "/keep2").record, false);
    given.Set(NtfsinfoRef(image, "/root.bin").record, false);
    Volume v(image, GetParam().sector);
    v->SetFileFilterBitmap(given);
    Filter again(BackupFileFilter::kIncludeAndAsk, Filter::Key::kPathAndName);
    v->TraverseDirectoryTree(&again, 0, false);
    resizer::Bitmap now;
    v->GetFilterBitmap(now);
    const std::set<std::string> seen(again.asked.begin(), again.asked.end());
    for (const char* path : {"/keep2", "/keep2/b.txt", "/keep2/in", "/keep2/in/a.bin", "/root.bin"}) {
      EXPECT_EQ(seen.count(path), 0u) << path;
      EXPECT_FALSE(now.Get(NtfsinfoRef(image, path).record)) << path;
    }
    EXPECT_EQ(seen.count("/x3/x.bin"), 1u);
  }

  // An answer beyond 4 ends the walk; the filter bitmap stays as it was.
  {
    Volume v(image, GetParam().sector);
    resizer::Bitmap before;
    before.Init(v->MftRecordCount(), 0);
    before.SetRange(0, before.Count(), true);
    before.Set(NtfsinfoRef(image, "/root.bin").record, false);
    v->SetFileFilterBitmap(before);
    for (unsigned int answer : {5u, 77u}) {
      Filter cancel(BackupFileFilter::kIncludeAndAsk, Filter::Key::kPathAndName);
      cancel.Answer("/d4", answer);
      EXPECT_EQ(ResizerTest::CodeOf([&] { v->TraverseDirectoryTree(&cancel, 0, false); }), 0x70022u) << answer;
    }
    resizer::Bitmap after;
    v->GetFilterBitmap(after);
    ASSERT_EQ(after.Count(), before.Count());
    EXPECT_EQ(std::memcmp(after.Bits(), before.Bits(), (before.Count() + 7) / 8), 0);
  }
}

// ntfs-3g writes POSIX names only: the pairs of a Win32 and a DOS name are
// made here, one in the index node and one in the file's record.
TEST_P(NtfsExclude, ShortNames) {
  // Without page files /sub holds few enough names for its root.
  const std::string image = MakeTree("names.img", false);
  const Ref sub = NtfsinfoRef(image, "/sub");
  const Ref one = NtfsinfoRef(image, "/sub/one.txt");
  const Ref two = NtfsinfoRef(image, "/sub/two.bin");
  {
    Volume v(image, GetParam().sector);
    // In the node: one.txt's entry becomes the Win32 name, and gone.txt's
    // entry (a name of the same length as the DOS name) names one.txt in
    // the DOS namespace.
    FileRecord directory(*v);
    directory.Load(sub.record);
    resizer::NTFSIndexRecord* longEntry = RootEntry(directory, "one.txt");
    resizer::NTFSIndexRecord* dosEntry = RootEntry(directory, "gone.txt");
    ASSERT_NE(longEntry, nullptr);
    ASSERT_NE(dosEntry, nullptr);
    KeyOf(*longEntry).nameSpace = resizer::kNamespaceWin32;
    dosEntry->fileRef = longEntry->fileRef;
    KeyOf(*dosEntry).nameSpace = resizer::kNamespaceDos;
    SetName(KeyOf(*dosEntry), "ONE~1TXT");
    // two.bin: a Win32 name in the node, its DOS name only in its record.
    resizer::NTFSIndexRecord* twoEntry = RootEntry(directory, "two.bin");
    ASSERT_NE(twoEntry, nullptr);
    KeyOf(*twoEntry).nameSpace = resizer::kNamespaceWin32;
    directory.Save();

    FileRecord record(*v);
    record.Load(two.record);
    NTFSAttrHeader* name = record.FindAttr(resizer::kAttrFileName, 0);
    ASSERT_NE(name, nullptr);
    const auto& longName = *reinterpret_cast<const resizer::NTFSFileName*>(resizer::ResidentValue(*name));
    InsertResident(record, FileRecord::Next(name), resizer::kAttrFileName,
                   FileNameValue(longName, "TWO~1.BIN", resizer::kNamespaceDos));
    record.Save();

    // The hard link /keep2/in/b-link.txt: a Win32 name in the node, its DOS
    // name in an extension record that the file's attribute list names.
    const Ref file = NtfsinfoRef(image, "/keep2/b.txt");
    const Ref in = NtfsinfoRef(image, "/keep2/in");
    FileRecord inDirectory(*v);
    inDirectory.Load(in.record);
    resizer::NTFSIndexRecord* linkEntry = RootEntry(inDirectory, "b-link.txt");
    ASSERT_NE(linkEntry, nullptr);
    KeyOf(*linkEntry).nameSpace = resizer::kNamespaceWin32;
    const std::vector<unsigned char> linkKey(reinterpret_cast<unsigned char*>(&KeyOf(*linkEntry)),
                                             reinterpret_cast<unsigned char*>(&KeyOf(*linkEntry)) + 66);
    inDirectory.Save();
    v->LoadMFTBitmap();
    unsigned long long spare = 24;
    while (v->MftBitmap().Get(spare)) ++spare;
    FileRecord extension(*v);
    extension.Create(spare);
    resizer::Set(extension.Header().baseRecord, file.record, static_cast<unsigned short>(file.sequence));
    const NTFSAttrHeader* dosAttr =
        InsertResident(extension, extension.Attributes(), resizer::kAttrFileName,
                       FileNameValue(*reinterpret_cast<const resizer::NTFSFileName*>(linkKey.data()), "BLINK~1.TXT",
                                     resizer::kNamespaceDos));
    const unsigned short dosId = dosAttr->attrId.Get();
    const unsigned short extensionSequence = extension.Header().sequenceNumber.Get();
    extension.Save();
    FileRecord base(*v);
    base.Load(file.record);
    ASSERT_GE(base.Header().linkCount.Get(), 2);
    std::vector<unsigned char> list(32, 0);
    auto& entry = *reinterpret_cast<resizer::NTFSAttrListRecord*>(list.data());
    entry.type.Set(resizer::kAttrFileName);
    entry.entryLength.Set(32);
    entry.nameOffset = 26;
    resizer::Set(entry.reference, spare, extensionSequence);
    entry.attrId.Set(dosId);
    InsertResident(base, FileRecord::Next(base.Attributes()), resizer::kAttrAttributeList, list);
    base.Save();
  }
  Filter filter(BackupFileFilter::kIncludeAndAsk, Filter::Key::kPathAndName);
  filter.askShortNames = true;
  const resizer::Bitmap kept = Walk(image, filter);
  std::map<std::string, std::vector<std::string>> shortNames;
  for (std::size_t i = 0; i < filter.asked.size(); ++i) shortNames[filter.asked[i]].push_back(filter.shortNames[i]);
  // Asked once, under its long name, with the DOS name of the node.
  EXPECT_EQ(shortNames["/sub/one.txt"], std::vector<std::string>{"ONE~1TXT"});
  EXPECT_EQ(shortNames.count("/sub/ONE~1TXT"), 0u);
  EXPECT_TRUE(kept.Get(one.record));
  // Found in the record when the node has none.
  EXPECT_EQ(shortNames["/sub/two.bin"], std::vector<std::string>{"TWO~1.BIN"});
  // Found through the attribute list for a file with more names.
  EXPECT_EQ(shortNames["/keep2/in/b-link.txt"], std::vector<std::string>{"BLINK~1.TXT"});
  EXPECT_EQ(shortNames["/keep2/b.txt"], std::vector<std::string>{""});
  // A POSIX name has no short name to ask for.
  EXPECT_EQ(shortNames["/root.bin"], std::vector<std::string>{""});
}

TEST_P(NtfsExclude, DamagedDirectories) {
  // Without page files /sub holds few enough names for its root.
  const std::string pristine = MakeTree("pristine.img", false);
  const Ref sub = NtfsinfoRef(pristine, "/sub");
  const Ref e4 = NtfsinfoRef(pristine, "/d4/e4");
  struct Case {
    const char* what;
    unsigned long long directory;
    std::function<void(NTFSProcessor&, FileRecord&)> edit;
    unsigned int code;
  };
  const std::vector<Case> cases = {
      {"an entry naming a record beyond the MFT", sub.record,
       [](NTFSProcessor& v, FileRecord& d) {
         resizer::Set(RootEntry(d, "one.txt")->fileRef, v.MftRecordCount() + 3, 1);
       },
       0x70025},
      {"an entry whose parent is another directory", sub.record,
       [](NTFSProcessor&, FileRecord& d) {
         auto& key = KeyOf(*RootEntry(d, "two.bin"));
         resizer::Set(key.parent, resizer::Get(key.parent) + 1, key.parent.sequence.Get());
       },
       0x7001A},
      {"an entry whose parent has another sequence number", sub.record,
       [](NTFSProcessor&, FileRecord& d) {
         auto& key = KeyOf(*RootEntry(d, "two.bin"));
         key.parent.sequence.Set(static_cast<unsigned short>(key.parent.sequence.Get() + 1));
       },
       0x7001A},
      {"one record named with two sequence numbers", sub.record,
       [](NTFSProcessor&, FileRecord& d) {
         resizer::NTFSIndexRecord* a = RootEntry(d, "one.txt");
         resizer::NTFSIndexRecord* b = RootEntry(d, "two.bin");
         b->fileRef = a->fileRef;
         b->fileRef.sequence.Set(static_cast<unsigned short>(a->fileRef.sequence.Get() + 1));
       },
       0x7001A},
      {"a key too short for its name", sub.record,
       [](NTFSProcessor&, FileRecord& d) { KeyOf(*RootEntry(d, "one.txt")).nameLength = 200; }, 0x70025},
      // f4's entry names d4: the walk would go round d4, e4 and f4 forever.
      {"a directory loop", e4.record,
       [&](NTFSProcessor&, FileRecord& d) {
         const Ref d4 = NtfsinfoRef(pristine, "/d4");
         resizer::Set(RootEntry(d, "f4")->fileRef, d4.record, static_cast<unsigned short>(d4.sequence));
       },
       0x70025},
      {"a directory naming itself", e4.record,
       [&](NTFSProcessor&, FileRecord& d) {
         resizer::Set(RootEntry(d, "f4")->fileRef, e4.record, static_cast<unsigned short>(e4.sequence));
       },
       0x70025},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Copy(pristine, "damaged.img");
    {
      Volume v(image, GetParam().sector);
      FileRecord directory(*v);
      directory.Load(c.directory);
      c.edit(*v, directory);
      directory.Save();
    }
    Filter filter(BackupFileFilter::kIncludeAndAsk, Filter::Key::kPathAndName);
    Volume v(image, GetParam().sector);
    unsigned int code = 0;
    try {
      v->TraverseDirectoryTree(&filter, 0, false);
    } catch (const Common::Error& e) {
      code = e.GetCode();
      EXPECT_EQ(code, c.code) << ResizerTest::TextOf(e);
    }
    EXPECT_EQ(code, c.code);
    EXPECT_FALSE(v->FilterActive()) << "a failed walk installs no bitmap";
  }
}

// The tree volume: files left out of root-only directories (/d4/e4, and
// /zero, kept without its entries), of the root (which has index buffers)
// and of /sub, and whole directories; one of the files has the last
// sequence number.
TEST_P(NtfsExclude, FilteredRestoreOfATree) {
  const std::string source = MakeTree("source.img");
  const Ref e4 = NtfsinfoRef(source, "/d4/e4");
  const Ref gone = NtfsinfoRef(source, "/d4/e4/gone.bin");
  {
    Volume v(source, GetParam().sector);
    FileRecord record(*v);
    record.Load(gone.record);
    record.Header().sequenceNumber.Set(0xFFFF);
    record.Save();
    FileRecord directory(*v);
    directory.Load(e4.record);
    resizer::NTFSIndexRecord* entry = RootEntry(directory, "gone.bin");
    ASSERT_NE(entry, nullptr);
    entry->fileRef.sequence.Set(0xFFFF);
    directory.Save();
  }
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + source + " 2>&1", &status);
  ASSERT_EQ(status, 0) << fix;
  const std::set<std::string> before = NtfslsTree(source);
  const std::map<std::string, FlsEntry> records = FlsTree(source);
  Filter filter(BackupFileFilter::kIncludeAndAsk, Filter::Key::kPathAndName);
  for (const char* path : {"/sub/gone.txt", "/d4/e4/gone.bin", "/swapfile.sys", "/x3"})
    filter.Answer(path, BackupFileFilter::kExclude);
  filter.Answer("/sub/swapfile.sys", BackupFileFilter::kExclude);
  filter.Answer("/zero", BackupFileFilter::kInclude);
  // The root's page files go too.
  const resizer::Bitmap keep = Walk(source, filter, true);
  std::set<std::string> kept;
  std::vector<unsigned long long> goneRecords;
  for (const std::string& path : before) {
    const bool out = path == "/sub/gone.txt" || path == "/d4/e4/gone.bin" || path == "/swapfile.sys" ||
                     path == "/sub/swapfile.sys" || path.rfind("/x3", 0) == 0 || path.rfind("/zero/", 0) == 0 ||
                     path == "/pagefile.sys" || path == "/hiberfil.sys" || path == "/sub/win386.swp";
    const unsigned long long record = records.at(path).record;
    if (out)
      goneRecords.push_back(record);
    else
      kept.insert(path);
    EXPECT_EQ(keep.Get(record), !out) << path;
  }
  ASSERT_EQ(goneRecords.size(), 11u);
  const std::string restored = Restore(source, keep, "restored.img", true);
  CheckRestored(source, restored, kept, goneRecords);
}

// The parents of every name of the file in record `r`, through its
// attribute list when it has one, and in `extension` how many of them lie
// in other records than its base.
std::vector<unsigned long long> NameParents(NTFSProcessor& v, unsigned long long r, unsigned int* extension = nullptr) {
  std::vector<unsigned long long> parents;
  if (extension != nullptr) *extension = 0;
  FileRecord base(v);
  base.Load(r);
  NTFSProcessor::File file(base);
  const auto parentOf = [](const NTFSAttrHeader& a) {
    return resizer::Get(reinterpret_cast<const resizer::NTFSFileName*>(resizer::ResidentValue(a))->parent);
  };
  if (!file.HasList()) {
    for (NTFSAttrHeader* a = base.Attributes(); a->attrType.Get() != resizer::kAttrEnd; a = FileRecord::Next(a))
      if (a->attrType.Get() == resizer::kAttrFileName) parents.push_back(parentOf(*a));
    return parents;
  }
  for (const resizer::NTFSAttrListRecord* e = file.FirstEntry(); e != nullptr; e = file.NextEntry(e)) {
    if (e->type.Get() != resizer::kAttrFileName) continue;
    FileRecord* holder = nullptr;
    const NTFSAttrHeader* a = file.FindAttr(holder, *e);
    if (extension != nullptr && holder->Number() != r) ++*extension;
    parents.push_back(parentOf(*a));
  }
  return parents;
}

// A kept file's names in a directory left out go also where they lie in
// its extension records, each with its entry in the attribute list; an
// extension record left without attributes is freed, and the link count
// counts what is left.
TEST_P(NtfsExclude, NamesInExtensionRecordsOfAKeptFileGoWithTheirDirectory) {
  const std::string source = MakeLinks("links.img");
  const std::set<std::string> before = NtfslsTree(source);
  const std::map<std::string, FlsEntry> records = FlsTree(source);
  ASSERT_EQ(records.count("/gone"), 1u);
  ASSERT_EQ(records.count("/keep"), 1u);
  const unsigned long long gone = records.at("/gone").record, keepDir = records.at("/keep").record;
  const std::string longName = "a_name_long_enough_that_few_of_them_fit_into_one_file_record";
  struct Linked {
    std::string path;
    unsigned int kept;  // names in /keep
  };
  const std::vector<Linked> linked = {
      {"/keep/many.bin", 13}, {"/keep/first-" + longName + "-01", 12}, {"/keep/few.bin", 4}};
  {
    Volume v(source, GetParam().sector);
    unsigned int outside = 0;
    NameParents(*v, records.at("/keep/many.bin").record, &outside);
    EXPECT_GT(outside, 0u) << "no name in an extension record: the volume does not show the case";
  }
  Filter filter(BackupFileFilter::kIncludeAndAsk, Filter::Key::kPathAndName);
  filter.Answer("/gone", BackupFileFilter::kExclude);
  const resizer::Bitmap keep = Walk(source, filter);
  std::set<std::string> kept;
  for (const std::string& path : before)
    if (path.rfind("/gone", 0) != 0) kept.insert(path);
  const std::vector<unsigned long long> goneRecords = {gone, records.at("/gone/only.txt").record};
  for (const Linked& l : linked) EXPECT_TRUE(keep.Get(records.at(l.path).record)) << l.path;
  for (unsigned long long r : goneRecords) EXPECT_FALSE(keep.Get(r)) << r;

  const std::string restored = Restore(source, keep, "restored.img");
  CheckRestored(source, restored, kept, goneRecords);
  Volume v(restored, GetParam().sector);
  v->LoadMFTBitmap();
  for (const Linked& l : linked) {
    const unsigned long long r = records.at(l.path).record;
    const std::vector<unsigned long long> parents = NameParents(*v, r);
    EXPECT_EQ(parents.size(), l.kept) << l.path;
    for (unsigned long long p : parents) EXPECT_EQ(p, keepDir) << l.path;
    FileRecord base(*v);
    base.Load(r);
    EXPECT_EQ(base.Header().linkCount.Get(), l.kept) << l.path;
  }
  // Every record in use is a base record or an extension, not empty, of a
  // file in use.
  FileRecord record(*v);
  for (unsigned long long r = 16; r < v->MftRecordCount(); ++r) {
    if (!v->MftBitmap().Get(r)) continue;
    record.Load(r);
    EXPECT_TRUE(record.InUse()) << r;
    const unsigned long long base = record.BaseRecord();
    if (base == r) continue;
    EXPECT_TRUE(v->MftBitmap().Get(base)) << r;
    EXPECT_NE(record.Attributes()->attrType.Get(), resizer::kAttrEnd) << "extension record " << r << " holds nothing";
  }
}

// Handing the filter's bitmap out ends the filter: a later reading by the
// same processor reads the whole volume, not one that keeps no file.
TEST_P(NtfsExclude, AFilterHandedOutLeavesLaterReadingsWhole) {
  const std::string source = MakeTree("source.img");
  resizer::Bitmap whole;
  {
    Volume v(source, GetParam().sector);
    v->ReadControlStructures(0, nullptr);
    v->GetBitmap(whole);
  }
  Filter filter(BackupFileFilter::kIncludeAndAsk, Filter::Key::kPathAndName);
  filter.Answer("/sub/gone.txt", BackupFileFilter::kExclude);
  Volume v(source, GetParam().sector);
  v->TraverseDirectoryTree(&filter, 3, false);
  resizer::Bitmap kept;
  v->GetFilterBitmap(kept);
  EXPECT_NE(kept.Count(), 0u);
  EXPECT_FALSE(v->FilterActive());
  resizer::Bitmap after;
  try {
    v->ReadControlStructures(0, nullptr);
    v->GetBitmap(after);
  } catch (const Common::Error& e) {
    FAIL() << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  }
  EXPECT_TRUE(SameBits(after, whole));
}

// The read side's volume: half of the 150 files of the root, a large file,
// and a symbolic link of a root-only directory.
TEST_P(NtfsExclude, FilteredRestoreOfTheBusyRoot) {
  const std::string source = MakeBusy("busy.img");
  const std::set<std::string> before = NtfslsTree(source);
  const std::map<std::string, FlsEntry> records = FlsTree(source);
  Filter filter(BackupFileFilter::kIncludeAndAsk, Filter::Key::kPathAndName);
  std::set<std::string> out = {"/big.bin", "/tree/link", "/fragments.bin"};
  for (int i = 1; i <= 150; i += 2) out.insert("/file-" + std::to_string(i) + ".dat");
  for (const std::string& path : out) filter.Answer(path, BackupFileFilter::kExclude);
  const resizer::Bitmap keep = Walk(source, filter);
  std::set<std::string> kept;
  std::vector<unsigned long long> goneRecords;
  for (const std::string& path : before) {
    if (out.count(path) != 0)
      goneRecords.push_back(records.at(path).record);
    else
      kept.insert(path);
    EXPECT_EQ(keep.Get(records.at(path).record), out.count(path) == 0) << path;
  }
  ASSERT_EQ(goneRecords.size(), out.size());
  const std::string restored = Restore(source, keep, "restored.img");
  CheckRestored(source, restored, kept, goneRecords);
}

// Damage that the clean-up meets in the records it keeps.
TEST_P(NtfsExclude, DamageFoundByTheCleanUp) {
  const std::string pristine = MakeTree("pristine.img");
  const Ref one = NtfsinfoRef(pristine, "/sub/one.txt");
  const Ref two = NtfsinfoRef(pristine, "/sub/two.bin");
  const Ref x = NtfsinfoRef(pristine, "/x3/x.bin");
  auto edit = [](unsigned long long r, std::function<void(NTFSProcessor&, FileRecord&)> f) {
    return [r, f](NTFSProcessor& v) {
      FileRecord record(v);
      record.Load(r);
      f(v, record);
      record.Save();
    };
  };
  auto firstRun = [](FileRecord& record) {
    auto* data = reinterpret_cast<resizer::NTFSNonresAttr*>(record.FindAttr(resizer::kAttrData, 0));
    EXPECT_NE(data, nullptr);
    EXPECT_NE(data->header.nonResident, 0);
    return data;
  };
  struct Case {
    const char* what;
    std::function<void(NTFSProcessor&)> damage;
    unsigned int code;
  };
  const std::vector<Case> cases = {
      {"two kept files claim one cluster",
       edit(two.record,
            [&](NTFSProcessor& v, FileRecord& record) {
              // two.bin's first run moved onto the MFT's first cluster.
              resizer::NTFSNonresAttr* data = firstRun(record);
              unsigned char* runs = reinterpret_cast<unsigned char*>(data) + data->runsOffset.Get();
              const unsigned int lengthBytes = runs[0] & 0x0F;
              const unsigned int lcnBytes = runs[0] >> 4;
              ASSERT_GE(lcnBytes, 1u);
              ASSERT_LT(v.MftLcn(), 1ull << (8 * lcnBytes - 1));
              for (unsigned int i = 0; i < lcnBytes; ++i)
                runs[1 + lengthBytes + i] = static_cast<unsigned char>(v.MftLcn() >> (8 * i));
            }),
       0x7001C},
      {"runs that do not fill their extent",
       edit(two.record,
            [&](NTFSProcessor&, FileRecord& record) {
              resizer::NTFSNonresAttr* data = firstRun(record);
              data->lastVcn.Set(data->lastVcn.Get() + 1);
            }),
       0x70019},
      {"a name too short for its value",
       edit(one.record,
            [](NTFSProcessor&, FileRecord& record) {
              NTFSAttrHeader* name = record.FindAttr(resizer::kAttrFileName, 0);
              reinterpret_cast<resizer::NTFSFileName*>(resizer::ResidentValue(*name))->nameLength = 30;
            }),
       0x70019},
      {"a name whose parent lies beyond the MFT",
       edit(one.record,
            [](NTFSProcessor& v, FileRecord& record) {
              NTFSAttrHeader* name = record.FindAttr(resizer::kAttrFileName, 0);
              resizer::Set(reinterpret_cast<resizer::NTFSFileName*>(resizer::ResidentValue(*name))->parent,
                           v.MftRecordCount() + 1, 1);
            }),
       0x7001A},
      {"an extension of a free record",
       edit(one.record,
            [](NTFSProcessor&, FileRecord& record) { resizer::Set(record.Header().baseRecord, 20, 1); }),
       0x7001A},
      {"a free record marked in use",
       [&](NTFSProcessor& v) {
         v.LoadMFTBitmap();
         resizer::Bitmap bits = v.MftBitmap();
         unsigned long long r = 16;
         while (bits.Get(r)) ++r;
         bits.Set(r, true);
         FileRecord mft(v);
         mft.Load(resizer::kRecordMFT);
         NTFSProcessor::File file(mft);
         v.SaveBitmap(bits, 0, file, resizer::kAttrBitmap, nullptr, 0, 0x70018, nullptr);
       },
       0x70018},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Copy(pristine, "damaged.img");
    Volume v(image, GetParam().sector);
    c.damage(*v);
    resizer::Bitmap keep;
    keep.Init(v->MftRecordCount(), 0);
    keep.SetRange(0, keep.Count(), true);
    keep.Set(x.record, false);
    v->SetFileFilterBitmap(keep);
    unsigned int code = 0;
    try {
      v->FixAfterRestore(FormatParameters());
    } catch (const Common::Error& e) {
      code = e.GetCode();
      EXPECT_NE(code, 0x70001u) << ResizerTest::TextOf(e);
    }
    EXPECT_EQ(code, c.code);
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, NtfsExclude,
                         ::testing::Values(Config{512, 512}, Config{512, 4096}, Config{4096, 65536}),
                         Name);

}  // namespace
