// Volume creation on an empty generated group of four MBR dynamic disks,
// loaded through the engine: each kind is created and committed, and
// ldmtool reads the group back with the sizes and extents the layout gives;
// data written through the new volume's portion is where ldmtool's extents
// say. Sizes follow whole stripe rows, and every refusal leaves the group's
// records as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "fdisk/ver2c/ps_manager.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/fdisk_engine.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/fdisk/ver2c/ldm/dynamic_disks.h"

namespace volume_create_test {

using Testing::Quote;

const char kGroup[] = "60000000-0000-0000-0000-0000000000ee";
const char kDescription[] = R"({"group": "Made", "guid": "60000000-0000-0000-0000-0000000000ee",
 "disks": [{"name": "Disk1", "guid": "f0000000-0000-0000-0000-000000000011", "stamp": 5, "sectors": 20480},
           {"name": "Disk2", "guid": "f0000000-0000-0000-0000-000000000012", "stamp": 5, "sectors": 20480},
           {"name": "Disk3", "guid": "f0000000-0000-0000-0000-000000000013", "stamp": 5, "sectors": 20480},
           {"name": "Disk4", "guid": "f0000000-0000-0000-0000-000000000014", "stamp": 5, "sectors": 20480}],
 "volumes": []})";
const char* const kNames[] = {"Disk1", "Disk2", "Disk3", "Disk4"};

// The empty group's images, made once per build directory.
class Source {
 public:
  static Source& Get() {
    static Source source;
    return source;
  }
  const std::string& Error() const { return m_error; }
  std::string Image(unsigned int i) const { return m_out + "/" + kNames[i] + ".img"; }

 private:
  Source() {
    m_error = Testing::MissingPrograms({"python3", "ldmtool", "jq", "sfdisk", "dd", "cmp"});
    if (!m_error.empty()) return;
    m_out = ldm_dynamic_disks::Made(kDescription);
    if (m_out.empty()) m_error = "make-dynamic-disks.py failed";
  }
  std::string m_out;
  std::string m_error;
};

// What a group's records are, for comparing before and after a refusal.
std::string Records(const Fdisk::LdmDgAccess* group) {
  std::ostringstream out;
  for (const Fdisk::LdmRecord* r = group->records; r != nullptr; r = r->next)
    out << r->kind << ' ' << r->rid << ' ' << r->name << ' ' << r->childCount << ' ' << r->size << ';';
  for (const Fdisk::LdmDisk* d = group->disks; d != nullptr; d = d->nextInGroup)
    for (const Fdisk::LdmFreeSpace* s = d->freeSpaces.First(); s != nullptr; s = s->next)
      out << s->start << '+' << s->size << ',';
  return out.str();
}

class VolumeCreation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Source::Get().Error(), "");
    Fdisk::Mbr::InstallDriver();
    Fdisk::Gpt::InstallDriver();
    Fdisk::Ldm::InstallDriver();
    for (unsigned int i = 0; i < 4; ++i) {
      images[i] = dir.Join(kNames[i] + std::string(".img"));
      ASSERT_EQ(Testing::RunShell("cp --sparse=always " + Quote(Source::Get().Image(i)) + " " + Quote(images[i])), 0);
      // One-track cylinders, so that the MBR driver's alignment leaves room
      // for partitions around a small volume.
      devices.push_back(Testing::FileDisk::Open(images[i], 512, Testing::FdiskGeometry{63, 0}));
      ids[i] = computer().AddDisk(std::make_unique<Testing::FdiskClassicDisk>(devices.back().get()));
    }
    Load();
  }
  void Load() {
    manager().Refresh(Fdisk::PSManager::Mode::Full);
    driver = nullptr;
    for (const auto& [id, d] : computer().GetPSDriverFactory().GetDriversPool())
      if (auto* found = dynamic_cast<Fdisk::PSLdmDriver*>(d)) driver = found;
    ASSERT_NE(driver, nullptr);
    group = driver->GetLocalLdmComputer()->groups;
    ASSERT_NE(group, nullptr);
  }
  Fdisk::Computer& computer() { return master.RealStage().GetComputer(computerId); }
  Fdisk::PSManager& manager() { return computer().GetPSManager(); }
  unsigned long long Rid(unsigned int i) const {
    for (const Fdisk::LdmDisk* d = group->disks; d != nullptr; d = d->nextInGroup)
      if (d->GetLuid() == ids[i]) return d->rid;
    return 0;
  }
  std::vector<Fdisk::LdmRequestSpace> Request(std::vector<unsigned int> disks, unsigned long long size = 0) const {
    std::vector<Fdisk::LdmRequestSpace> out;
    for (unsigned int i : disks) out.push_back({Rid(i), size, 0, 0, 0});
    return out;
  }
  Common::Error Create(Fdisk::LdmVolType type, unsigned long long size, std::vector<Fdisk::LdmRequestSpace> request,
                       unsigned int stripe = 128, Fdisk::LdmRecord** made = nullptr) {
    unsigned int luid = 0;
    const Common::Error e = group->CreateVolume(type, size, 1, stripe, request.data(),
                                                static_cast<unsigned int>(request.size()), 7, &luid, 0, nullptr, true,
                                                false, false);
    if (made != nullptr) *made = e.IsSuccess() ? group->FindVolumeByLuid(luid) : nullptr;
    return e;
  }
  std::string Ldmtool(const std::string& what) const {
    std::string args;
    for (const std::string& i : images) args += " -d " + Quote(i);
    return Testing::Capture("ldmtool" + args + " " + what + " 2>/dev/null");
  }
  // ldmtool's extents of a volume: "disk start size" per partition.
  std::multiset<std::string> Extents(const std::string& volume) const {
    std::multiset<std::string> out;
    std::istringstream parts(Ldmtool("show volume " + std::string(kGroup) + " " + volume + " | jq -r '.partitions[]'"));
    std::string part;
    while (parts >> part)
      out.insert(Ldmtool("show partition " + std::string(kGroup) + " " + part +
                         " | jq -j '\"\\(.disk) \\(.start) \\(.size)\"'"));
    return out;
  }
  // The same from the group's layout.
  std::multiset<std::string> Layout(const Fdisk::LdmRecord* volume) const {
    unsigned int count = 0;
    (void)group->GetVolumeLayout(volume, nullptr, count);
    std::vector<Fdisk::LdmVolLayout> entries(count);
    EXPECT_TRUE(group->GetVolumeLayout(volume, entries.data(), count).IsSuccess());
    std::multiset<std::string> out;
    for (const auto& e : entries)
      out.insert(DiskName(e.disk) + " " +
                 std::to_string(e.start - e.disk->publicStart) + " " + std::to_string(e.size));
    return out;
  }
  std::string DiskName(const Fdisk::LdmDisk* d) const {
    for (unsigned int i = 0; i < 4; ++i)
      if (d->GetLuid() == ids[i]) return kNames[i];
    return "?";
  }

  Testing::TempDir dir;
  Testing::FdiskScopedMaster master;
  unsigned int computerId = master.RealStage().OpenComputer();
  std::vector<std::unique_ptr<Testing::FileDisk>> devices;
  std::string images[4];
  unsigned int ids[4] = {};
  Fdisk::PSLdmDriver* driver = nullptr;
  Fdisk::LdmDgAccess* group = nullptr;
};

TEST_F(VolumeCreation, EachKindIsCommittedAndReadBackByLdmtool) {
  struct Kind {
    Fdisk::LdmVolType type;
    unsigned long long size;
    std::vector<unsigned int> disks;
    const char* ldmtoolType;
    unsigned long long made;
  };
  const std::vector<Kind> kinds = {
      {Fdisk::LdmVolTypeSimple, 1000, {0}, "simple", 1000},
      {Fdisk::LdmVolTypeMirror, 600, {1, 2}, "mirrored", 600},
      {Fdisk::LdmVolTypeStriped, 1000, {0, 1, 2}, "striped", 768},
      {Fdisk::LdmVolTypeParity, 1000, {1, 2, 3}, "RAID5", 768},
  };
  std::vector<std::pair<std::string, const Kind*>> names;
  for (const Kind& k : kinds) {
    Fdisk::LdmRecord* made = nullptr;
    ASSERT_TRUE(Create(k.type, k.size, Request(k.disks), 128, &made).IsSuccess()) << k.type;
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->volumeSize, k.made);
    EXPECT_EQ(group->GetVolumeType(made), k.type);
    names.emplace_back(made->name, &k);
  }
  // A spanned volume with two shares on the fourth disk.
  auto spanned = Request({3, 0}, 0);
  spanned[0].size = 300;
  spanned[1].size = 200;
  Fdisk::LdmRecord* span = nullptr;
  ASSERT_TRUE(Create(Fdisk::LdmVolTypeSpanned, 500, spanned, 128, &span).IsSuccess());
  EXPECT_EQ(span->volumeSize, 500u);
  const std::string spanName = span->name;

  std::map<std::string, std::multiset<std::string>> layouts;
  for (const Fdisk::LdmRecord* r = group->records; r != nullptr; r = r->next)
    if (r->kind == Fdisk::LdmRecordVolume) layouts[r->name] = Layout(r);
  ASSERT_TRUE(group->Commit().IsSuccess());

  EXPECT_EQ(Ldmtool("scan | jq -j length"), "1");
  for (const auto& [name, kind] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Ldmtool("show volume " + std::string(kGroup) + " " + name + " | jq -j .type"), kind->ldmtoolType);
    EXPECT_EQ(Ldmtool("show volume " + std::string(kGroup) + " " + name + " | jq -j .size"),
              std::to_string(kind->made));
    EXPECT_EQ(Extents(name), layouts[name]);
  }
  EXPECT_EQ(Ldmtool("show volume " + std::string(kGroup) + " " + spanName + " | jq -j .type"), "spanned");
  EXPECT_EQ(Extents(spanName), layouts[spanName]);

  Load();

  // Data written through the simple and the spanned volume's portions lies
  // where ldmtool's extents say.
  for (const std::string& name : {names[0].first, spanName}) {
    SCOPED_TRACE(name);
    const Fdisk::PSPortion* portion = nullptr;
    for (const auto& [id, p] : manager().GetHeadLayer()) {
      auto* l = dynamic_cast<Fdisk::LdmLocation*>(p.GetLocation());
      const Fdisk::LdmRecord* r = group->FindVolumeByLuid(id);
      if (l != nullptr && r != nullptr && name == r->name) portion = &p;
    }
    ASSERT_NE(portion, nullptr);
    const unsigned long long sectors = portion->GetSimpleDisk()->GetMaxAbsSector() + 1;
    std::vector<unsigned char> data(sectors * 512);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>((i * 31) ^ (i >> 9));
    ASSERT_TRUE(portion->GetSimpleDisk()->IoOp(Fdisk::DiskOpWrite, 0, data.data(), sectors).IsSuccess());
    const std::string expected = dir.Join(name + ".expected"), got = dir.Join(name + ".dd");
    std::FILE* f = std::fopen(expected.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    // Each partition's volume offset as ldmtool reads it (its debug lines),
    // by start and size; the pieces go into the file in that order.
    std::map<std::pair<unsigned long long, unsigned long long>, unsigned long long> offsets;
    {
      std::string args;
      for (const std::string& i : images) args += " -d " + Quote(i);
      std::istringstream lines(Testing::Capture(
          "G_MESSAGES_DEBUG=all ldmtool" + args +
          " scan 2>&1 | awk '/DEBUG.*Partition:/{p=1;next} /DEBUG/{p=0} p&&/ Start:/{s=$2} "
          "p&&/Vol Offset:/{o=$3} p&&/ Size:/{print s, $2, o}'"));
      unsigned long long start = 0, size = 0, offset = 0;
      while (lines >> start >> size >> offset) offsets[{start, size}] = offset;
    }
    std::map<unsigned long long, std::string> pieces;
    std::istringstream parts(Ldmtool("show volume " + std::string(kGroup) + " " + name + " | jq -r '.partitions[]'"));
    std::string part;
    while (parts >> part) {
      std::istringstream at(Ldmtool("show partition " + std::string(kGroup) + " " + part +
                                    " | jq -j '\"\\(.disk) \\(.start) \\(.size)\"'"));
      std::string disk;
      unsigned long long start = 0, size = 0;
      at >> disk >> start >> size;
      const unsigned int i = static_cast<unsigned int>(std::find(kNames, kNames + 4, disk) - kNames);
      ASSERT_LT(i, 4u);
      ASSERT_EQ(offsets.count({start, size}), 1u);
      const std::string dataStart =
          Ldmtool("show disk " + std::string(kGroup) + " " + disk + " | jq -j '.\"data-start\"'");
      pieces[offsets[{start, size}]] = " && dd if=" + Quote(images[i]) + " bs=512 skip=" +
                                       std::to_string(std::stoull(dataStart) + start) + " count=" +
                                       std::to_string(size) + " status=none >> " + Quote(got);
    }
    std::string command = ": > " + Quote(got);
    for (const auto& [offset, dd] : pieces) command += dd;
    ASSERT_EQ(Testing::RunShell(command), 0);
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(expected) + " " + Quote(got)), 0);
  }

  // The RAID-5 volume written through its portion: its three columns, read
  // with dd at ldmtool's extents, XOR to zero in every row.
  {
    const std::string name = names[3].first;
    const Fdisk::PSPortion* portion = nullptr;
    for (const auto& [id, p] : manager().GetHeadLayer()) {
      const Fdisk::LdmRecord* r = group->FindVolumeByLuid(id);
      if (dynamic_cast<Fdisk::LdmLocation*>(p.GetLocation()) != nullptr && r != nullptr && name == r->name)
        portion = &p;
    }
    ASSERT_NE(portion, nullptr);
    std::vector<unsigned char> data(768 * 512);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + (i >> 11));
    ASSERT_TRUE(portion->GetSimpleDisk()->IoOp(Fdisk::DiskOpWrite, 0, data.data(), 768).IsSuccess());
    std::vector<unsigned char> parity(384 * 512, 0);
    unsigned int columns = 0;
    for (const std::string& extent : Extents(name)) {
      std::istringstream at(extent);
      std::string disk;
      unsigned long long start = 0, size = 0;
      at >> disk >> start >> size;
      ASSERT_EQ(size, 384u);
      const unsigned int i = static_cast<unsigned int>(std::find(kNames, kNames + 4, disk) - kNames);
      ASSERT_LT(i, 4u);
      const unsigned long long first =
          std::stoull(Ldmtool("show disk " + std::string(kGroup) + " " + disk + " | jq -j '.\"data-start\"'")) + start;
      const std::string bytes = Testing::Capture("dd if=" + Quote(images[i]) + " bs=512 skip=" + std::to_string(first) +
                                                 " count=384 status=none");
      ASSERT_EQ(bytes.size(), parity.size());
      for (std::size_t k = 0; k < parity.size(); ++k) parity[k] ^= static_cast<unsigned char>(bytes[k]);
      ++columns;
    }
    EXPECT_EQ(columns, 3u);
    EXPECT_EQ(std::count(parity.begin(), parity.end(), 0), static_cast<long>(parity.size()));
  }

  // ldmtool reads no mirror of stripes (it refuses the whole group), so
  // that kind is read back by the engine's own load only.
  Fdisk::LdmRecord* mirrorOfStripes = nullptr;
  ASSERT_TRUE(Create(Fdisk::LdmVolTypeMirrorOfStripes, 1200, Request({0, 1, 2, 3}), 128, &mirrorOfStripes).IsSuccess());
  EXPECT_EQ(mirrorOfStripes->volumeSize, 1024u);
  const Kind both = {Fdisk::LdmVolTypeMirrorOfStripes, 1200, {0, 1, 2, 3}, nullptr, 1024};
  names.emplace_back(mirrorOfStripes->name, &both);
  ASSERT_TRUE(group->Commit().IsSuccess());

  // Loaded again from the disks: every volume with its kind and size.
  Load();
  std::map<std::string, std::pair<int, unsigned long long>> loaded;
  for (const Fdisk::LdmRecord* r = group->records; r != nullptr; r = r->next)
    if (r->kind == Fdisk::LdmRecordVolume) loaded[r->name] = {group->GetVolumeType(r), r->volumeSize};
  for (const auto& [name, kind] : names) EXPECT_EQ(loaded[name], std::make_pair(int(kind->type), kind->made)) << name;
  EXPECT_EQ(loaded.size(), names.size() + 1);  // with the spanned one
}

TEST_F(VolumeCreation, SizesFollowWholeStripeRowsAndTheRequest) {
  struct Row {
    Fdisk::LdmVolType type;
    unsigned long long size;
    std::vector<unsigned int> disks;
    unsigned long long volume;
    unsigned long long column;
    int reported;
  };
  const Row rows[] = {
      {Fdisk::LdmVolTypeStriped, 1000, {0, 1, 2}, 768, 256, Fdisk::LdmVolTypeStriped},
      {Fdisk::LdmVolTypeParity, 1000, {0, 1, 2}, 768, 384, Fdisk::LdmVolTypeParity},
      {Fdisk::LdmVolTypeParityFlagged, 1000, {1, 2, 3}, 768, 384, Fdisk::LdmVolTypeParity},
      {Fdisk::LdmVolTypeMirror, 333, {0, 3}, 333, 333, Fdisk::LdmVolTypeMirror},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    Fdisk::LdmRecord* made = nullptr;
    ASSERT_TRUE(Create(r.type, r.size, Request(r.disks), 128, &made).IsSuccess());
    EXPECT_EQ(made->volumeSize, r.volume);
    EXPECT_EQ(group->GetVolumeType(made), r.reported);
    for (const Fdisk::LdmRecord* plex = made->firstChild; plex != nullptr; plex = plex->nextSibling)
      for (const Fdisk::LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling)
        EXPECT_EQ(sd->size, r.column);
  }
  // Two spanned shares on one disk each stay in their own window.
  Fdisk::LdmDisk* disk = group->FindLdmDiskByRid(Rid(3));
  ASSERT_NE(disk, nullptr);
  disk->GetLdmFreeSpaces();
  const unsigned long long half = disk->publicStart + disk->publicLength / 2;
  auto request = Request({3, 3});
  request[0] = {Rid(3), 100, 0, half, 0};
  request[1] = {Rid(3), 200, 0, disk->publicStart, half - disk->publicStart};
  Fdisk::LdmRecord* made = nullptr;
  ASSERT_TRUE(Create(Fdisk::LdmVolTypeSpanned, 300, request, 128, &made).IsSuccess());
  std::map<unsigned long long, std::pair<unsigned long long, unsigned long long>> byOffset;
  for (const Fdisk::LdmRecord* sd = made->firstChild->firstChild; sd != nullptr; sd = sd->nextSibling)
    byOffset[sd->volumeOffset] = {disk->publicStart + sd->start, sd->size};
  ASSERT_EQ(byOffset.size(), 2u);
  EXPECT_GE(byOffset[0].first, half);
  EXPECT_EQ(byOffset[0].second, 100u);
  EXPECT_LT(byOffset[100].first + byOffset[100].second, half + 1);
  EXPECT_EQ(byOffset[100].second, 200u);
  // A simple volume on a fragmented disk: the largest stretch first, then
  // what holds the rest, with running offsets.
  Fdisk::LdmRecord* gap = nullptr;
  ASSERT_TRUE(Create(Fdisk::LdmVolTypeSimple, 100, Request({1}), 128, &gap).IsSuccess());
  ASSERT_TRUE(Create(Fdisk::LdmVolTypeSimple, 100, Request({1}), 128, &made).IsSuccess());
  group->DeleteVolume(gap, 0);
  Fdisk::LdmDisk* first = group->FindLdmDiskByRid(Rid(1));
  first->GetLdmFreeSpaces();
  const unsigned long long before = first->GetTotalFreeSpace();
  ASSERT_TRUE(Create(Fdisk::LdmVolTypeSimple, before, Request({1}), 128, &made).IsSuccess());
  unsigned long long total = 0;
  for (const Fdisk::LdmRecord* sd = made->firstChild->firstChild; sd != nullptr; sd = sd->nextSibling)
    total += sd->size;
  EXPECT_EQ(total, before);
  ASSERT_EQ(made->firstChild->childCount, 2u);
  std::map<unsigned long long, unsigned long long> pieces;  // offset: size
  for (const Fdisk::LdmRecord* sd = made->firstChild->firstChild; sd != nullptr; sd = sd->nextSibling)
    pieces[sd->volumeOffset] = sd->size;
  EXPECT_EQ(pieces.begin()->first, 0u);
  EXPECT_GT(pieces.begin()->second, 100u);  // the tail, the largest stretch
  EXPECT_EQ(pieces.rbegin()->second, 100u);  // then the gap
  EXPECT_EQ(pieces.rbegin()->first, before - 100);
  first->GetLdmFreeSpaces();
  EXPECT_EQ(first->GetTotalFreeSpace(), 0u);
}

// Every refusal, before or after records are made, leaves the records and
// free spaces as they were.
TEST_F(VolumeCreation, RefusalsChangeNothing) {
  ASSERT_TRUE(Create(Fdisk::LdmVolTypeSimple, 100, Request({0})).IsSuccess());
  struct Row {
    Fdisk::LdmVolType type;
    unsigned long long size;
    std::vector<unsigned int> disks;
    unsigned int stripe;
    unsigned int code;
  };
  const auto huge = 1ull << 40;
  const std::vector<Row> rows = {
      {Fdisk::LdmVolTypeUnknown, 100, {0}, 128, 0x10900E},
      {Fdisk::LdmVolTypeSimpleInOneRegion, 100, {0}, 128, 0x10900E},
      {static_cast<Fdisk::LdmVolType>(9), 100, {0}, 128, 0x10900E},
      {Fdisk::LdmVolTypeSimple, 100, {0, 1}, 128, 0x10900E},
      {Fdisk::LdmVolTypeSpanned, 100, {0}, 128, 0x10900E},
      {Fdisk::LdmVolTypeStriped, 1000, {0}, 128, 0x10900E},
      {Fdisk::LdmVolTypeMirror, 100, {0}, 128, 0x10900E},
      {Fdisk::LdmVolTypeParity, 1000, {0, 1}, 128, 0x10900E},
      {Fdisk::LdmVolTypeMirrorOfStripes, 1000, {0, 1}, 128, 0x10900E},
      {Fdisk::LdmVolTypeMirrorOfStripes, 1000, {0, 1, 2, 3, 0}, 128, 0x10900E},
      {Fdisk::LdmVolTypeSimple, huge, {0}, 128, 0x10900B},
      {Fdisk::LdmVolTypeSpanned, 1000, {0, 1}, 128, 0x10900B},  // shares of 0 sum below the size
      {Fdisk::LdmVolTypeStriped, huge, {0, 1}, 128, 0x10900B},
      {Fdisk::LdmVolTypeMirror, huge, {0, 1}, 128, 0x10900B},
      {Fdisk::LdmVolTypeParity, huge, {0, 1, 2}, 128, 0x10900B},
      {Fdisk::LdmVolTypeMirrorOfStripes, huge, {0, 1, 2, 3}, 128, 0x10900B},
      // Less than one stripe row, a stripe unit of 0: no empty volume.
      {Fdisk::LdmVolTypeStriped, 255, {0, 1}, 128, 0x109009},
      {Fdisk::LdmVolTypeParity, 255, {0, 1, 2}, 128, 0x109009},
      {Fdisk::LdmVolTypeMirrorOfStripes, 255, {0, 1, 2, 3}, 128, 0x109009},
      {Fdisk::LdmVolTypeStriped, 1000, {0, 1}, 0, 0x109009},
      // Products that do not fit 32 bits.
      {Fdisk::LdmVolTypeStriped, 1000, {0, 1}, 0x80000000u, 0x109009},
  };
  const std::string before = Records(group);
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.type << " " << r.size << " " << r.disks.size() << " " << r.stripe);
    unsigned int luid = 99;
    auto request = Request(r.disks);
    const Common::Error e = group->CreateVolume(r.type, r.size, 1, r.stripe, request.data(),
                                                static_cast<unsigned int>(request.size()), 7, &luid, 0, nullptr, true,
                                                false, false);
    EXPECT_EQ(e.GetCode(), r.code);
    EXPECT_EQ(luid, 0u);
    EXPECT_EQ(Records(group), before);
  }
  // A disk that is not in the group.
  std::vector<Fdisk::LdmRequestSpace> stranger = {{0x7777, 0, 0, 0, 0}};
  EXPECT_NE(group->CreateVolume(Fdisk::LdmVolTypeSimple, 10, 1, 128, stranger.data(), 1, 7, nullptr, 0, nullptr,
                                true, false, false)
                .GetCode(),
            0u);
  // Space that runs out while allocating (a window too small for the
  // share): the records made so far are rolled back.
  auto windowed = Request({0, 1});
  windowed[0].size = 100;
  windowed[1] = {Rid(1), 100, 0, group->FindLdmDiskByRid(Rid(1))->publicStart, 50};
  EXPECT_EQ(group->CreateVolume(Fdisk::LdmVolTypeSpanned, 200, 1, 128, windowed.data(), 2, 7, nullptr, 0, nullptr,
                                true, false, false)
                .GetCode(),
            Fdisk::ErrorCode::kLdmInternalSpaceError);
  EXPECT_EQ(Records(group), before);
  EXPECT_EQ(Records(group), before);
  // A retained volume needs the partition drivers, and a retained spanned
  // volume fails once its records are made.
  EXPECT_EQ(group->CreateVolume(Fdisk::LdmVolTypeSimple, 10, 1, 128, Request({0}).data(), 1, 7, nullptr, 0, nullptr,
                                true, false, true)
                .GetCode(),
            Fdisk::ErrorCode::kLdmInvalidParameter);
  auto shares = Request({0, 1}, 50);
  EXPECT_EQ(group->CreateVolume(Fdisk::LdmVolTypeSpanned, 100, 1, 128, shares.data(), 2, 7, nullptr, 0,
                                &computer().GetPSDriverFactory(), true, false, true)
                .GetCode(),
            Fdisk::ErrorCode::kLdmInternalSpaceError);
  EXPECT_EQ(Records(group), before);
  for (const Fdisk::LdmVolume* v = group->volumes; v != nullptr; v = v->nextInGroup) EXPECT_NE(v->record, nullptr);
}

// Volumes placed exactly over partitions of a disk's table (as a
// conversion to dynamic makes them), and the volume a 0x42 partition
// belongs to.
TEST_F(VolumeCreation, VolumesAtPartitionsKeepTheirPlaceAndBootMark) {
  Fdisk::LdmDisk* disk = group->FindLdmDiskByRid(Rid(0));
  ASSERT_NE(disk, nullptr);
  const unsigned long long b = disk->publicStart, p = disk->privateStart;
  static const unsigned int numbers[3] = {1, 1, 1};
  auto portion = [&](unsigned int diskId, unsigned long long start, unsigned long long size, unsigned int type,
                     bool active, bool empty = false) {
    return Fdisk::PSPortion(1,
                            std::make_unique<Fdisk::MbrLocation>(diskId, start, size, size, 0, type, devices[0].get(),
                                                                 Fdisk::PartitionStatus::InMbr, active, numbers),
                            empty, Fdisk::SimpleDiskRestricted::IOMode::Normal);
  };
  std::map<unsigned int, Fdisk::PSPortion> table;
  auto add = [&](Fdisk::PSPortion q) { table.emplace(q.GetID(), q); };
  add(portion(ids[0], b, 1000, 0x07, true));                 // the boot partition
  add(portion(ids[0], b + 4000, p - b - 4000, 0x0C, false));  // ends exactly at the private area
  add(portion(ids[0], b + 2000, p - b - 1999, 0x07, false));  // one sector into it
  add(portion(ids[0], b + 1000, 500, 0xDE, false));          // an OEM partition
  add(portion(ids[0], b + 1500, 400, 0x07, false, true));     // free space
  add(portion(ids[1], b, 1000, 0x07, false));                 // another disk's
  ASSERT_TRUE(group->CreateVolumeStrictlyAtPartition(disk, 0, table, false, 0).IsSuccess());

  std::map<unsigned long long, const Fdisk::LdmRecord*> made;  // by sub-disk start
  for (const Fdisk::LdmRecord* r = group->records; r != nullptr; r = r->next)
    if (r->kind == Fdisk::LdmRecordVolume) made[r->firstChild->firstChild->start] = r;
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]->volumeFlags, 0x00E00011u);
  EXPECT_EQ(made[0]->volumeSize, 1000u);
  EXPECT_EQ(made[0]->partitionType, 0x07u);
  EXPECT_EQ(made[4000]->volumeFlags, 0x00800011u);
  EXPECT_EQ(made[4000]->volumeSize, p - b - 4000);
  EXPECT_EQ(group->GetVolumeType(made[0]), Fdisk::LdmVolTypeSimple);

  // The 0x42 partition exactly under the boot volume names it; a partition
  // of another type names none.
  Fdisk::LdmComputer* model = driver->GetLocalLdmComputer();
  const Fdisk::PSPortion under = portion(ids[0], b, 1000, 0x42, true);
  const Fdisk::PSPortion other = portion(ids[0], b, 1000, 0x07, true);
  model->portions.emplace(under.GetID(), under);
  model->portions.emplace(other.GetID(), other);
  EXPECT_EQ(group->FindVolumeByMbrPortion(under), made[0]);
  EXPECT_EQ(group->FindVolumeByMbrPortion(other), nullptr);
  EXPECT_EQ(group->FindVolumeByMbrPortion(portion(ids[0], b + 4000, p - b - 4000, 0x42, false)), nullptr);

  // A disk the group has no record of: nothing is made.
  const std::string before = Records(group);
  Fdisk::LdmDisk stranger;
  stranger.rid = 0x7777;
  EXPECT_EQ(group->CreateVolumeStrictlyAtPartition(&stranger, b, 10, 7, nullptr, false, false).GetCode(),
            Fdisk::ErrorCode::kLdmNoSuchDiskInDb);
  EXPECT_EQ(Records(group), before);

  ASSERT_TRUE(group->Commit().IsSuccess());
  for (const auto& [start, volume] : made) {
    SCOPED_TRACE(volume->name);
    EXPECT_EQ(Ldmtool("show volume " + std::string(kGroup) + " " + volume->name + " | jq -j .type"), "simple");
    EXPECT_EQ(Extents(volume->name),
              (std::multiset<std::string>{"Disk1 " + std::to_string(start) + " " + std::to_string(volume->volumeSize)}));
  }
}

// A retained simple volume in the middle of a disk covered by one 0x42
// partition gets a 0x42 partition of its own, with new ones over the space
// on either side; a second one, asked for with the boot mark while another
// retained volume has it, gets none.
TEST_F(VolumeCreation, ARetainedVolumeGetsItsOwnPartition) {
  const std::string table = "sfdisk -d " + Quote(images[0]) + " | grep '^/'";
  ASSERT_EQ(Testing::Capture(table + " | grep -c type=42"), "1\n");
  Fdisk::PSDriverFactory& factory = computer().GetPSDriverFactory();
  ASSERT_TRUE(Create(Fdisk::LdmVolTypeSimple, 1000, Request({0})).IsSuccess());
  unsigned int luid = 0;
  auto request = Request({0});
  ASSERT_TRUE(group->CreateVolume(Fdisk::LdmVolTypeSimple, 2048, 1, 128, request.data(), 1, 7, &luid, 0, &factory,
                                  true, true, true)
                  .IsSuccess());
  const Fdisk::LdmRecord* retained = group->FindVolumeByLuid(luid);
  ASSERT_NE(retained, nullptr);
  EXPECT_EQ(retained->volumeFlags, 0x00E00011u);
  const Fdisk::LdmDisk* disk = group->FindLdmDiskByRid(Rid(0));
  const unsigned long long start = disk->publicStart + retained->firstChild->firstChild->start;
  const std::string partitions = Testing::Capture(table);
  // Its own partition, exactly over it and active, and 0x42 partitions
  // before and after it.
  EXPECT_NE(partitions.find("start=" + std::string(12 - std::to_string(start).size(), ' ') + std::to_string(start) +
                            ", size=" + std::string(12 - std::to_string(retained->volumeSize).size(), ' ') +
                            std::to_string(retained->volumeSize) + ", type=42, bootable"),
            std::string::npos)
      << partitions;
  EXPECT_EQ(Testing::Capture(table + " | grep -c type=42"), "3\n") << partitions;
  EXPECT_EQ(Testing::Capture(table + " | grep -vc type=42"), "0\n") << partitions;
  ASSERT_TRUE(group->Commit().IsSuccess());
  EXPECT_EQ(Extents(retained->name), (std::multiset<std::string>{"Disk1 " + std::to_string(start - disk->publicStart) +
                                                                  " " + std::to_string(retained->volumeSize)}));

  // Loaded again: a second retained volume asking for the boot mark.
  Load();
  request = Request({0});
  ASSERT_TRUE(group->CreateVolume(Fdisk::LdmVolTypeSimple, 512, 1, 128, request.data(), 1, 7, &luid, 0,
                                  &computer().GetPSDriverFactory(), true, true, true)
                  .IsSuccess());
  const std::string after = Testing::Capture(table);
  EXPECT_EQ(Testing::Capture(table + " | grep -c bootable"), "1\n") << after;
  EXPECT_NE(after.find("start=" + std::string(12 - std::to_string(start).size(), ' ') + std::to_string(start)),
            std::string::npos)
      << after;
}

}  // namespace volume_create_test
