// Changes to existing dynamic volumes on generated groups of four MBR or
// GPT images holding data: growth and shrinking, mirrors added, removed and
// broken, a RAID-5 column moved, reactivation and the removal of a disk's
// volumes. Each change is committed; ldmtool then gives the type, size and
// extents the group's layout gives, and the data written before reads back
// equal through the volume device over the range that stays. Copies and
// rebuilds are checked on the member disks themselves: plexes equal, every
// parity row XOR to zero.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/text_table.h"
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

namespace volume_change_test {

using Testing::Quote;

constexpr unsigned long long kSectors = 20480;
const char* const kNames[] = {"Disk1", "Disk2", "Disk3", "Disk4"};

// The public area's length of a generated disk.
unsigned long long PublicLength(bool gpt) { return gpt ? kSectors - 34 - 2048 - 2048 : kSectors - 2048 - 63; }

// Two groups. "Ops": a simple, a spanned, a mirrored and two striped
// volumes. "Rd": a RAID-5 volume over the first three disks, a mirror, a
// simple and a striped volume, and a fourth disk left with two free
// stretches of 300 and 200 sectors.
std::string Description(const std::string& which, bool gpt, const std::vector<int>& stamps) {
  const bool ops = which == "Ops";
  std::ostringstream d;
  d << R"({"group": ")" << which << R"(", "guid": ")" << (ops ? "71" : "72")
    << R"(000000-0000-0000-0000-0000000000ee", "disks": [)";
  for (unsigned int i = 0; i < 4; ++i)
    d << (i ? "," : "") << R"({"name": ")" << kNames[i] << R"(", "guid": "e)" << (ops ? 1 : 2)
      << R"(000000-0000-0000-0000-00000000001)" << i << R"(", "stamp": )" << stamps[i] << R"(, "sectors": )"
      << kSectors << (gpt ? R"(, "gpt": true)" : "") << "}";
  d << R"(], "volumes": [)";
  if (ops) {
    d << R"({"name": "Volume1", "kind": "simple", "parts": [{"disk": 0, "start": 0, "size": 1000}]},
 {"name": "Volume2", "kind": "spanned", "parts": [{"disk": 1, "start": 0, "size": 100}, {"disk": 2, "start": 0, "size": 200}]},
 {"name": "Volume3", "kind": "mirrored", "parts": [{"disk": 0, "start": 6000, "size": 600, "plex": 0},
                                                 {"disk": 3, "start": 6000, "size": 600, "plex": 1}]},
 {"name": "Stripe1", "kind": "striped", "chunk": 128, "parts": [{"disk": 0, "start": 2000, "size": 256, "column": 0},
   {"disk": 1, "start": 2000, "size": 256, "column": 1}, {"disk": 2, "start": 2000, "size": 256, "column": 2}]},
 {"name": "Stripe2", "kind": "striped", "chunk": 128, "parts": [{"disk": 1, "start": 3000, "size": 512, "column": 0},
   {"disk": 2, "start": 3000, "size": 512, "column": 1}, {"disk": 3, "start": 3000, "size": 512, "column": 2}]}]})";
  } else {
    d << R"({"name": "Raid1", "kind": "raid5", "chunk": 100, "parts": [{"disk": 0, "start": 0, "size": 500, "column": 0},
   {"disk": 1, "start": 0, "size": 500, "column": 1}, {"disk": 2, "start": 0, "size": 500, "column": 2}]},
 {"name": "Volume1", "kind": "mirrored", "parts": [{"disk": 1, "start": 1000, "size": 400, "plex": 0},
                                                 {"disk": 2, "start": 1000, "size": 400, "plex": 1}]},
 {"name": "Volume2", "kind": "simple", "parts": [{"disk": 2, "start": 2000, "size": 300}]},
 {"name": "Stripe1", "kind": "striped", "chunk": 128, "parts": [{"disk": 0, "start": 3000, "size": 256, "column": 0},
   {"disk": 2, "start": 3000, "size": 256, "column": 1}]},
 {"name": "Volume3", "kind": "simple", "parts": [{"disk": 3, "start": 0, "size": 1000}]},
 {"name": "Volume4", "kind": "simple", "parts": [{"disk": 3, "start": 1300, "size": )"
      << PublicLength(gpt) - 1500 << "}]}]}";
  }
  return d.str();
}

std::string GroupGuid(const std::string& which) {
  return (which == "Ops" ? "71" : "72") + std::string("000000-0000-0000-0000-0000000000ee");
}

// The images of one description, made once per build directory.
class Made {
 public:
  static const Made& Get(const std::string& description) {
    static std::map<std::string, std::unique_ptr<Made>> all;
    std::unique_ptr<Made>& made = all[description];
    if (!made) made.reset(new Made(description));
    return *made;
  }
  const std::string& Error() const { return m_error; }
  std::string Image(unsigned int i) const { return m_out + "/" + kNames[i] + ".img"; }

 private:
  explicit Made(const std::string& description) {
    m_error = Testing::MissingPrograms({"python3", "ldmtool", "jq", "sfdisk", "sgdisk", "cmp"});
    if (!m_error.empty()) return;
    m_out = ldm_dynamic_disks::Made(description);
    if (m_out.empty()) m_error = "make-dynamic-disks.py failed";
  }
  std::string m_out;
  std::string m_error;
};

std::vector<unsigned char> Pattern(std::size_t bytes, unsigned int seed) {
  std::vector<unsigned char> data(bytes);
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<unsigned char>((i * 131 + seed) ^ (i >> 9) ^ seed);
  return data;
}

// A group's images copied and loaded through the engine, each member
// behind a faulty wrapper.
class Machine {
 public:
  Machine(const std::string& which, bool gpt, std::vector<int> stamps = {5, 5, 5, 5},
          std::vector<unsigned int> present = {0, 1, 2, 3})
      : m_which(which) {
    const Made& made = Made::Get(Description(which, gpt, stamps));
    error = made.Error();
    if (!error.empty()) return;
    Fdisk::Mbr::InstallDriver();
    Fdisk::Gpt::InstallDriver();
    Fdisk::Ldm::InstallDriver();
    for (unsigned int i : present) {
      images[i] = dir.Join(kNames[i] + std::string(".img"));
      if (Testing::RunShell("cp --sparse=always " + Quote(made.Image(i)) + " " + Quote(images[i])) != 0)
        error = "cp failed";
      files[i] = Testing::FileDisk::Open(images[i], 512, Testing::FdiskGeometry{63, 0});
      faulty[i] = std::make_unique<Testing::FaultyDisk>(files[i].get());
      ids[i] = computer().AddDisk(std::make_unique<Testing::FdiskClassicDisk>(faulty[i].get()));
    }
    Load();
  }

  void Load() {
    manager().Refresh(Fdisk::PSManager::Mode::Full);
    group = nullptr;
    for (const auto& [id, d] : computer().GetPSDriverFactory().GetDriversPool())
      if (auto* found = dynamic_cast<Fdisk::PSLdmDriver*>(d)) group = found->GetLocalLdmComputer()->groups;
  }
  Fdisk::Computer& computer() { return master.RealStage().GetComputer(computerId); }
  Fdisk::PSManager& manager() { return computer().GetPSManager(); }

  Fdisk::LdmRecord* Volume(const std::string& name) const {
    Fdisk::LdmRecord* r = group->FindByName(name.c_str());
    return r != nullptr && r->kind == Fdisk::LdmRecordVolume ? r : nullptr;
  }
  Fdisk::LdmDisk* Disk(unsigned int i) const {
    for (Fdisk::LdmDisk* d = group->disks; d != nullptr; d = d->nextInGroup)
      if (d->disk != nullptr && d->GetLuid() == ids[i]) return d;
    return nullptr;
  }
  unsigned long long Rid(unsigned int i) const { return Disk(i) != nullptr ? Disk(i)->rid : 0; }
  std::string DiskName(const Fdisk::LdmDisk* d) const {
    for (unsigned int i = 0; i < 4; ++i)
      if (d->GetLuid() == ids[i]) return kNames[i];
    return "?";
  }

  // The volume device of the volume's portion in the engine's head layer.
  Fdisk::SimpleDisk* Device(const std::string& name) {
    for (const auto& [id, p] : manager().GetHeadLayer()) {
      const Fdisk::LdmRecord* r = group->FindVolumeByLuid(id);
      if (dynamic_cast<Fdisk::LdmLocation*>(p.GetLocation()) != nullptr && r != nullptr && name == r->name)
        return p.GetSimpleDisk();
    }
    return nullptr;
  }
  std::vector<unsigned char> Write(const std::string& name, unsigned int seed) {
    Fdisk::SimpleDisk* device = Device(name);
    EXPECT_NE(device, nullptr) << name;
    if (device == nullptr) return {};
    const unsigned long long sectors = device->GetMaxAbsSector() + 1;
    std::vector<unsigned char> data = Pattern(sectors * 512, seed);
    EXPECT_TRUE(device->IoOp(Fdisk::DiskOpWrite, 0, data.data(), sectors).IsSuccess()) << name;
    return data;
  }
  std::vector<unsigned char> Read(const std::string& name, unsigned long long sectors) {
    Fdisk::SimpleDisk* device = Device(name);
    EXPECT_NE(device, nullptr) << name;
    std::vector<unsigned char> data(sectors * 512);
    if (device != nullptr) {
      EXPECT_TRUE(device->IoOp(Fdisk::DiskOpRead, 0, data.data(), sectors).IsSuccess()) << name;
    }
    return data;
  }
  // `cmp` of the first `sectors` sectors of what was written and what the
  // volume device now reads.
  bool SameData(const std::string& name, const std::vector<unsigned char>& written, unsigned long long sectors) {
    const std::vector<unsigned char> now = Read(name, sectors);
    const std::string a = dir.Join("written"), b = dir.Join("read");
    for (const auto& [path, bytes] : {std::make_pair(a, &written), std::make_pair(b, &now)}) {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      std::fwrite(bytes->data(), 1, bytes->size(), f);
      std::fclose(f);
    }
    return Testing::RunShell("cmp -n " + std::to_string(sectors * 512) + " " + Quote(a) + " " + Quote(b)) == 0;
  }

  std::string Ldmtool(const std::string& what) const {
    std::string args;
    for (const std::string& i : images)
      if (!i.empty()) args += " -d " + Quote(i);
    return Testing::Capture("ldmtool" + args + " " + what + " 2>/dev/null");
  }
  std::string Show(const std::string& name, const char* field) const {
    return Ldmtool("show volume " + GroupGuid(m_which) + " " + name + " | jq -j ." + field);
  }
  // ldmtool's extents of a volume: "disk start size" per partition.
  std::multiset<std::string> Extents(const std::string& name) const {
    std::multiset<std::string> out;
    std::istringstream parts(Ldmtool("show volume " + GroupGuid(m_which) + " " + name + " | jq -r '.partitions[]'"));
    std::string part;
    while (parts >> part)
      out.insert(Ldmtool("show partition " + GroupGuid(m_which) + " " + part +
                         " | jq -j '\"\\(.disk) \\(.start) \\(.size)\"'"));
    return out;
  }
  std::vector<Fdisk::LdmVolLayout> Layout(const Fdisk::LdmRecord* volume) const {
    unsigned int count = 0;
    (void)group->GetVolumeLayout(volume, nullptr, count);
    std::vector<Fdisk::LdmVolLayout> entries(count);
    EXPECT_TRUE(group->GetVolumeLayout(volume, entries.data(), count).IsSuccess());
    return entries;
  }
  std::multiset<std::string> LayoutExtents(const Fdisk::LdmRecord* volume) const {
    std::multiset<std::string> out;
    for (const auto& e : Layout(volume))
      out.insert(DiskName(e.disk) + " " + std::to_string(e.start - e.disk->publicStart) + " " + std::to_string(e.size));
    return out;
  }

  // The bytes of one plex (or one column of a plex), read from the member
  // disks in volume-offset order.
  std::vector<unsigned char> Piece(const Fdisk::LdmRecord* volume, unsigned int plexIndex,
                                   unsigned int column = Fdisk::kLdmNoColumn) {
    std::map<unsigned long long, Fdisk::LdmVolLayout> ordered;
    for (const auto& e : Layout(volume))
      if (e.plexIndex == plexIndex && (column == Fdisk::kLdmNoColumn || e.columnIndex == column))
        ordered[e.volumeOffset] = e;
    std::vector<unsigned char> out;
    for (const auto& [offset, e] : ordered) {
      std::vector<unsigned char> bytes(e.size * 512);
      for (unsigned int i = 0; i < 4; ++i)
        if (faulty[i] && ids[i] == e.disk->GetLuid()) {
          EXPECT_TRUE(files[i]->IoOp(Fdisk::DiskOpRead, e.start, bytes.data(), e.size).IsSuccess());
        }
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
  }
  // Every row of the parity volume's columns XORs to zero.
  bool ParityHolds(const Fdisk::LdmRecord* volume) {
    const Fdisk::LdmRecord* plex = volume->firstChild;
    std::vector<unsigned char> sum;
    for (unsigned int c = 0; c < plex->columnCount; ++c) {
      const std::vector<unsigned char> column = Piece(volume, plex->GetPlexVolIndex(), c);
      if (sum.empty()) sum.assign(column.size(), 0);
      if (column.size() != sum.size()) return false;
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] ^= column[i];
    }
    return !sum.empty() && std::count(sum.begin(), sum.end(), 0) == static_cast<long>(sum.size());
  }

  // What the records are when packed, for comparing before and after a
  // refusal or a rollback.
  std::string Records() const {
    std::map<unsigned long long, std::string> byRid;
    for (Fdisk::LdmRecord* r = group->records; r != nullptr; r = r->next) {
      Fdisk::LdmRecord copy(r);
      (void)copy.GetPackSizeRecord();
      copy.PackRecord();
      std::ostringstream one;
      one << r->kind << ' ' << r->name << ' ' << r->childCount << ' ' << r->plexFlags << ' ' << r->subdiskFlags << ':';
      for (std::size_t i = 0; i < copy.blockCount * Fdisk::kLdmFragmentSize && i < copy.blocks.size(); ++i)
        one << static_cast<int>(copy.blocks[i]) << ',';
      byRid[r->rid] = one.str();
    }
    std::string all;
    for (const auto& [rid, text] : byRid) all += std::to_string(rid) + "=" + text + ";";
    for (const Fdisk::LdmDisk* d = group->disks; d != nullptr; d = d->nextInGroup) {
      std::set<std::pair<unsigned long long, unsigned long long>> spaces;
      for (const Fdisk::LdmFreeSpace* s = d->freeSpaces.First(); s != nullptr; s = s->next)
        spaces.insert({s->start, s->size});
      for (const auto& [start, size] : spaces) all += std::to_string(start) + "+" + std::to_string(size) + ",";
      all += "|";
    }
    return all;
  }

  Testing::TempDir dir;
  Testing::FdiskScopedMaster master;
  unsigned int computerId = master.RealStage().OpenComputer();
  std::string images[4];
  std::unique_ptr<Testing::FileDisk> files[4];
  std::unique_ptr<Testing::FaultyDisk> faulty[4];
  unsigned int ids[4] = {};
  Fdisk::LdmDgAccess* group = nullptr;
  std::string error;

 private:
  std::string m_which;
};

class VolumeChange : public ::testing::TestWithParam<bool> {};

// The kinds of growth, each committed and read back.
TEST_P(VolumeChange, GrowthAsLdmtoolReadsIt) {
  const bool gpt = GetParam();
  struct Row {
    const char* what;
    const char* volume;
    unsigned long long size;
    std::vector<Fdisk::LdmRequestSpace> entries;  // disk indexes in diskRid
    unsigned char typeChange;
    unsigned int options;
    const char* type;  // ldmtool's
    unsigned long long subdisks;
  };
  const std::vector<Row> rows = {
      {"in place", "Volume1", 1500, {{0, 0, 0, 0, 0}}, 0, 0, "simple", 1},
      // Two pieces on one disk: simple to the group, spanned to ldmtool.
      {"no extension, type may change", "Volume1", 1500, {{0, 0, 0, 0, 0}}, 1, 0x1, "spanned", 2},
      {"onto another disk", "Volume1", 1500, {{1, 0, 0, 0, 0}}, 0, 0, "spanned", 2},
      {"spanned, in place on its last disk", "Volume2", 400, {{2, 0, 0, 0, 0}}, 0, 0, "spanned", 2},
      {"striped 768 to 1000", "Stripe1", 1000, {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {2, 0, 0, 0, 0}}, 0, 0, "striped", 3},
      {"mirror", "Volume3", 800, {{0, 200, 1, 0, 0}, {3, 200, 2, 0, 0}}, 0, 0, "mirrored", 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Machine m("Ops", gpt);
    ASSERT_EQ(m.error, "");
    ASSERT_NE(m.group, nullptr);
    const Fdisk::LdmRecord* before = m.Volume(row.volume);
    ASSERT_NE(before, nullptr);
    const unsigned long long oldSize = before->volumeSize;
    const unsigned long long oldRid = before->firstChild->firstChild->rid;
    const std::vector<unsigned char> data = m.Write(row.volume, 7);
    std::vector<Fdisk::LdmRequestSpace> entries = row.entries;
    for (auto& e : entries) e.diskRid = m.Rid(static_cast<unsigned int>(e.diskRid));
    Fdisk::LdmRecord* volume = m.Volume(row.volume);
    ASSERT_TRUE(m.group
                    ->GrowVolume(volume, row.size, entries.data(), static_cast<unsigned int>(entries.size()),
                                 row.typeChange, row.options)
                    .IsSuccess());
    EXPECT_EQ(volume->volumeSize, row.size);
    unsigned int subdisks = 0;
    for (const Fdisk::LdmRecord* p = volume->firstChild; p != nullptr; p = p->nextSibling) subdisks += p->childCount;
    EXPECT_EQ(subdisks, row.subdisks);
    if (std::string(row.what) == "in place") {
      EXPECT_NE(volume->firstChild->firstChild->rid, oldRid);
      EXPECT_EQ(volume->firstChild->firstChild->size, 1500u);
    }
    if (std::string(row.what) == "striped 768 to 1000") {
      EXPECT_EQ(volume->checkpoint, 334u);
      for (const Fdisk::LdmRecord* sd = volume->firstChild->firstChild; sd != nullptr; sd = sd->nextSibling)
        EXPECT_EQ(sd->size, 256u + 78u);
    }
    const std::multiset<std::string> layout = m.LayoutExtents(volume);
    ASSERT_TRUE(m.group->Commit().IsSuccess());
    EXPECT_EQ(m.Show(row.volume, "type"), row.type);
    EXPECT_EQ(m.Show(row.volume, "size"), std::to_string(row.size));
    EXPECT_EQ(m.Extents(row.volume), layout);
    m.Load();
    EXPECT_TRUE(m.SameData(row.volume, data, oldSize));
    // The mirror's new stretches were copied: both plexes hold the same.
    if (std::string(row.type) == "mirrored") {
      Fdisk::LdmRecord* loaded = m.Volume(row.volume);
      EXPECT_EQ(m.Piece(loaded, 1), m.Piece(loaded, 2));
      EXPECT_EQ(m.Piece(loaded, 1).size(), row.size * 512);
    }
  }
}

// Refusals of a growth: each changes no record.
TEST_P(VolumeChange, GrowthRefusalsChangeNothing) {
  const bool gpt = GetParam();
  Machine m("Ops", gpt);
  ASSERT_EQ(m.error, "");
  struct Row {
    const char* what;
    const char* volume;
    unsigned long long size;
    std::vector<Fdisk::LdmRequestSpace> entries;
    unsigned char typeChange;
    unsigned int options;
    unsigned int code;
    const unsigned short* text;
  };
  const std::vector<Row> rows = {
      {"no extension on a restricted simple volume", "Volume1", 1500, {{0, 0, 0, 0, 0}}, 0, 0x1,
       Fdisk::ErrorCode::kLdmNoSpace, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE9},
      {"more than the disk has", "Volume1", 1ull << 40, {{0, 0, 0, 0, 0}}, 0, 0, Fdisk::ErrorCode::kLdmNoSpace,
       TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE9},
      {"smaller than now", "Volume1", 999, {{0, 0, 0, 0, 0}}, 0, 0, Fdisk::ErrorCode::kLdmInvalidParameter,
       TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER},
      {"a stripe column missing", "Stripe1", 1000, {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}}, 0, 0,
       Fdisk::ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER3},
      {"a disk that is not a stripe", "Stripe1", 1000,
       {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {2, 0, 0, 0, 0}, {3, 0, 0, 0, 0}}, 0, 0,
       Fdisk::ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER4},
      {"a plex on the other plex's disk", "Volume3", 800, {{3, 200, 1, 0, 0}, {3, 200, 2, 0, 0}}, 0, 0,
       Fdisk::ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER6},
      // Enough in total, too little for the second plex: the volume would
      // end without a second copy.
      {"a plex offered less than the growth", "Volume3", 800, {{0, 200, 1, 0, 0}, {3, 100, 2, 0, 0}}, 0, 0,
       Fdisk::ErrorCode::kLdmNoSpace, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE10},
      {"no entry for the second plex", "Volume3", 800, {{1, 200, 1, 0, 0}}, 0, 0, Fdisk::ErrorCode::kLdmNoSpace,
       TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE10},
  };
  const std::string before = m.Records();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<Fdisk::LdmRequestSpace> entries = row.entries;
    for (auto& e : entries) e.diskRid = m.Rid(static_cast<unsigned int>(e.diskRid));
    const Common::Error e = m.group->GrowVolume(m.Volume(row.volume), row.size, entries.data(),
                                                static_cast<unsigned int>(entries.size()), row.typeChange, row.options);
    EXPECT_EQ(e.GetCode(), row.code);
    EXPECT_EQ(e.GetText(), Common::Error(0, row.code, row.text).GetText());
    EXPECT_EQ(m.Records(), before);
  }
  // A plex without a stripe unit is refused before any division.
  Fdisk::LdmRecord* stripe = m.Volume("Stripe1");
  stripe->firstChild->stripeSize = 0;
  std::vector<Fdisk::LdmRequestSpace> all = {{m.Rid(0), 0, 0, 0, 0}, {m.Rid(1), 0, 0, 0, 0}, {m.Rid(2), 0, 0, 0, 0}};
  EXPECT_EQ(m.group->GrowVolume(stripe, 1000, all.data(), 3, 0, 0).GetCode(), Fdisk::ErrorCode::kLdmInvalidParameter);
  EXPECT_EQ(m.group->ShrinkVolume(stripe, 500, 0).GetCode(), Fdisk::ErrorCode::kLdmInvalidParameter);
  stripe->firstChild->stripeSize = 128;
  EXPECT_EQ(m.Records(), before);
  // A mirror whose copy cannot be written is not grown.
  m.faulty[3]->FailAll();
  std::vector<Fdisk::LdmRequestSpace> both = {{m.Rid(0), 200, 1, 0, 0}, {m.Rid(3), 200, 2, 0, 0}};
  EXPECT_TRUE(m.group->GrowVolume(m.Volume("Volume3"), 800, both.data(), 2, 0, 0).Failed());
  m.faulty[3]->FailAll(false);
  EXPECT_EQ(m.Records(), before);
}

TEST_P(VolumeChange, ShrinkingCutsSubdisksAndColumns) {
  const bool gpt = GetParam();
  struct Row {
    const char* volume;
    unsigned long long size;
    std::vector<unsigned long long> sizes;  // by volume offset
  };
  const std::vector<Row> rows = {
      {"Volume2", 150, {100, 50}},
      {"Volume2", 100, {100}},
      {"Stripe2", 500, {256, 256, 256}},
      {"Volume3", 300, {300, 300}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.volume) + " " + std::to_string(row.size));
    Machine m("Ops", gpt);
    ASSERT_EQ(m.error, "");
    const std::vector<unsigned char> data = m.Write(row.volume, 3);
    Fdisk::LdmRecord* volume = m.Volume(row.volume);
    const std::string before = m.Records();
    EXPECT_EQ(m.group->ShrinkVolume(volume, volume->volumeSize, 0).GetCode(), Fdisk::ErrorCode::kLdmInvalidParameter);
    EXPECT_EQ(m.Records(), before);
    ASSERT_TRUE(m.group->ShrinkVolume(volume, row.size, 0).IsSuccess());
    std::vector<unsigned long long> sizes;
    for (const Fdisk::LdmRecord* p = volume->firstChild; p != nullptr; p = p->nextSibling)
      for (const Fdisk::LdmRecord* sd = p->firstChild; sd != nullptr; sd = sd->nextSibling) sizes.push_back(sd->size);
    std::sort(sizes.rbegin(), sizes.rend());
    EXPECT_EQ(sizes, row.sizes);
    EXPECT_EQ(volume->volumeSize, row.size);
    const std::multiset<std::string> layout = m.LayoutExtents(volume);
    ASSERT_TRUE(m.group->Commit().IsSuccess());
    EXPECT_EQ(m.Show(row.volume, "size"), std::to_string(row.size));
    EXPECT_EQ(m.Extents(row.volume), layout);
    m.Load();
    EXPECT_TRUE(m.SameData(row.volume, data, row.size));
  }
}

// A new plex is copied from the volume before it counts as a copy; a plex
// marked as still to be copied is read around until it is.
TEST_P(VolumeChange, AddedMirrorIsCopiedBeforeItIsRead) {
  const bool gpt = GetParam();
  Machine m("Ops", gpt);
  ASSERT_EQ(m.error, "");
  const std::vector<unsigned char> data = m.Write("Volume1", 11);
  Fdisk::LdmRecord* volume = m.Volume("Volume1");
  std::vector<Fdisk::LdmRequestSpace> entries = {{m.Rid(1), 600, 0, 0, 0}, {m.Rid(2), 600, 0, 0, 0}};
  ASSERT_TRUE(m.group->AddMirror(volume, entries.data(), 2, 0).IsSuccess());
  EXPECT_EQ(m.group->GetVolumeType(volume), Fdisk::LdmVolTypeMirror);
  const Fdisk::LdmRecord* added = volume->firstChild;
  EXPECT_EQ(added->plexFlags, 0u);
  std::map<unsigned long long, std::pair<std::string, unsigned long long>> pieces;
  for (const Fdisk::LdmRecord* sd = added->firstChild; sd != nullptr; sd = sd->nextSibling)
    pieces[sd->volumeOffset] = {m.DiskName(m.group->FindLdmDiskByRid(sd->diskRid)), sd->size};
  EXPECT_EQ(pieces, (std::map<unsigned long long, std::pair<std::string, unsigned long long>>{
                        {0, {"Disk2", 600}}, {600, {"Disk3", 400}}}));
  const unsigned int addedIndex = added->GetPlexVolIndex();
  const std::multiset<std::string> layout = m.LayoutExtents(volume);
  ASSERT_TRUE(m.group->Commit().IsSuccess());
  EXPECT_EQ(m.Show("Volume1", "type"), "mirrored");
  EXPECT_EQ(m.Extents("Volume1"), layout);
  m.Load();
  volume = m.Volume("Volume1");
  EXPECT_EQ(m.Piece(volume, 1), m.Piece(volume, addedIndex));
  EXPECT_TRUE(m.SameData("Volume1", data, 1000));

  // The new plex marked as not yet copied and its sectors overwritten: the
  // volume still reads its data, from the old plex.
  Fdisk::LdmRecord* plex = m.group->GetPlexByPlexIdx(volume, addedIndex);
  ASSERT_NE(plex, nullptr);
  plex->plexFlags |= Fdisk::kLdmPlexFlagNeedsSync;
  for (const auto& e : m.Layout(volume)) {
    if (e.plexIndex != addedIndex) continue;
    std::vector<unsigned char> junk(e.size * 512, 0xA5);
    for (unsigned int i = 0; i < 4; ++i)
      if (m.ids[i] == e.disk->GetLuid()) {
        ASSERT_TRUE(m.files[i]->IoOp(Fdisk::DiskOpWrite, e.start, junk.data(), e.size).IsSuccess());
      }
  }
  ASSERT_TRUE(m.group->Commit().IsSuccess());
  m.Load();
  volume = m.Volume("Volume1");
  EXPECT_NE(m.Piece(volume, 1), m.Piece(volume, addedIndex));
  EXPECT_TRUE(m.SameData("Volume1", data, 1000));
  // A copy that cannot be written leaves the mark; a reactivation copies
  // it and only then clears the mark.
  EXPECT_FALSE(m.group->IsVolumeSynchronized(volume));
  const std::string marked = m.Records();
  m.faulty[2]->FailAll();
  EXPECT_EQ(m.group->ReactivateVolume(volume).GetText(),
            Common::Error(0, Fdisk::ErrorCode::kLdmVolumeFailed, TEXT_FDISK_ERROR_DRIVER_LDM_VOLUME_FAILED4).GetText());
  m.faulty[2]->FailAll(false);
  EXPECT_EQ(m.Records(), marked);
  volume = m.Volume("Volume1");
  ASSERT_TRUE(m.group->ReactivateVolume(volume).IsSuccess());
  EXPECT_TRUE(m.group->IsVolumeSynchronized(volume));
  EXPECT_EQ(m.Piece(volume, 1), m.Piece(volume, addedIndex));
  ASSERT_TRUE(m.group->Commit().IsSuccess());
  m.Load();
  EXPECT_EQ(m.group->GetPlexByPlexIdx(m.Volume("Volume1"), addedIndex)->plexFlags, 0u);
  EXPECT_TRUE(m.SameData("Volume1", data, 1000));
}

// A mirror of a striped volume, copied column by column, then grown with
// its new stretches copied too. ldmtool reads no mirror of stripes (it
// refuses the whole group): the engine's own load reads it back.
TEST_P(VolumeChange, StripedVolumeGainsAStripedMirror) {
  Machine m("Rd", GetParam());
  ASSERT_EQ(m.error, "");
  const std::vector<unsigned char> data = m.Write("Stripe1", 19);
  Fdisk::LdmRecord* volume = m.Volume("Stripe1");
  std::vector<Fdisk::LdmRequestSpace> two = {{m.Rid(3), 0, 0, 0, 0}};
  EXPECT_EQ(m.group->AddMirror(volume, two.data(), 1, 0).GetText(),
            Common::Error(0, Fdisk::ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER8)
                .GetText());
  volume = m.Volume("Stripe1");
  std::vector<Fdisk::LdmRequestSpace> three = {{m.Rid(1), 0, 0, 0, 0}, {m.Rid(3), 0, 0, 0, 0}, {m.Rid(3), 0, 0, 0, 0}};
  ASSERT_TRUE(m.group->AddMirror(volume, three.data(), 3, 0).IsSuccess());
  EXPECT_EQ(m.group->GetVolumeType(volume), Fdisk::LdmVolTypeMirrorOfStripes);
  const unsigned int added = volume->firstChild->GetPlexVolIndex();
  EXPECT_EQ(m.Piece(volume, 1, 0), m.Piece(volume, added, 0));
  EXPECT_EQ(m.Piece(volume, 1, 1), m.Piece(volume, added, 1));
  std::vector<Fdisk::LdmRequestSpace> all = {
      {m.Rid(0), 0, 0, 0, 0}, {m.Rid(1), 0, 0, 0, 0}, {m.Rid(2), 0, 0, 0, 0}, {m.Rid(3), 0, 0, 0, 0}};
  ASSERT_TRUE(m.group->GrowVolume(volume, 600, all.data(), 4, 0, 0).IsSuccess());
  for (const Fdisk::LdmRecord* p = volume->firstChild; p != nullptr; p = p->nextSibling)
    EXPECT_EQ(m.group->GetPlexPerDiskSize(p), 300u) << p->name;
  const std::multiset<std::string> layout = m.LayoutExtents(volume);
  ASSERT_TRUE(m.group->Commit().IsSuccess());
  m.Load();
  volume = m.Volume("Stripe1");
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(m.group->GetVolumeType(volume), Fdisk::LdmVolTypeMirrorOfStripes);
  EXPECT_EQ(volume->volumeSize, 600u);
  EXPECT_EQ(m.LayoutExtents(volume), layout);
  EXPECT_EQ(m.Piece(volume, 1, 0), m.Piece(volume, added, 0));
  EXPECT_EQ(m.Piece(volume, 1, 1), m.Piece(volume, added, 1));
  EXPECT_TRUE(m.SameData("Stripe1", data, 512));
}

TEST_P(VolumeChange, MirrorRefusalsChangeNothing) {
  Machine m("Ops", GetParam());
  ASSERT_EQ(m.error, "");
  const std::string before = m.Records();
  // A failure after the rollback scope opened puts copies of the volume's
  // records back: each is found again by name.
  struct Row {
    const char* what;
    const char* volume;
    std::vector<Fdisk::LdmRequestSpace> entries;
    unsigned int code;
  };
  const std::vector<Row> rows = {
      {"a disk the volume is on", "Volume1", {{0, 1000, 0, 0, 0}}, Fdisk::ErrorCode::kLdmNoDiskByRid},
      {"too little in total", "Volume1", {{1, 500, 0, 0, 0}, {2, 400, 0, 0, 0}}, Fdisk::ErrorCode::kLdmNoSpace},
      {"more than the disk has", "Volume1", {{1, 1ull << 40, 0, 0, 0}}, Fdisk::ErrorCode::kLdmNoSpace},
      {"too few disks for the stripes", "Stripe1", {{3, 0, 0, 0, 0}}, Fdisk::ErrorCode::kLdmInvalidParameter},
      {"a RAID-5 volume", nullptr, {{3, 0, 0, 0, 0}}, Fdisk::ErrorCode::kLdmInvalidVolumeType},
      {"no entries", "Volume1", {}, Fdisk::ErrorCode::kLdmInvalidParameter},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<Fdisk::LdmRequestSpace> entries = row.entries;
    for (auto& e : entries) e.diskRid = m.Rid(static_cast<unsigned int>(e.diskRid));
    Fdisk::LdmRecord* volume = row.volume != nullptr ? m.Volume(row.volume) : nullptr;
    // No RAID-5 volume in this group: one made the way the records say.
    Fdisk::LdmRecord raid;
    Fdisk::LdmRecord raidPlex;
    if (volume == nullptr) {
      raidPlex.kind = Fdisk::LdmRecordPlex;
      raidPlex.layout = Fdisk::kLdmLayoutRaid;
      raid.kind = Fdisk::LdmRecordVolume;
      raid.AddChildIncNum(&raidPlex);
      volume = &raid;
    }
    EXPECT_EQ(m.group->AddMirror(volume, entries.data(), static_cast<unsigned int>(entries.size()), 0).GetCode(),
              row.code);
    EXPECT_EQ(m.Records(), before);
  }
  // A copy that cannot be written rolls the new plex back.
  m.faulty[1]->FailAll();
  std::vector<Fdisk::LdmRequestSpace> entries = {{m.Rid(1), 1000, 0, 0, 0}};
  EXPECT_TRUE(m.group->AddMirror(m.Volume("Volume1"), entries.data(), 1, 0).Failed());
  m.faulty[1]->FailAll(false);
  EXPECT_EQ(m.Records(), before);
  Fdisk::LdmRecord* stripe = m.Volume("Stripe1");
  Fdisk::LdmRecord* mirror = m.Volume("Volume3");

  // Removal and break: a plex of another volume, a volume that is no
  // mirror, the last current plex of a mirror, a plex still to be copied.
  Fdisk::LdmRecord* other = stripe->firstChild;
  EXPECT_EQ(m.group->RemoveMirror(mirror, other, 0).GetCode(), Fdisk::ErrorCode::kLdmInvalidParameter);
  EXPECT_EQ(m.group->RemoveMirror(mirror, other, 0).GetText(),
            Common::Error(0, Fdisk::ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER7).GetText());
  EXPECT_EQ(m.group->RemoveMirror(stripe, other, 0).GetCode(), Fdisk::ErrorCode::kLdmInvalidVolumeType);
  EXPECT_EQ(m.group->BreakMirror(mirror, other, nullptr, 0).GetCode(), Fdisk::ErrorCode::kLdmInvalidParameter);
  Fdisk::LdmRecord* first = m.group->GetPlexByPlexIdx(mirror, 1);
  Fdisk::LdmRecord* second = m.group->GetPlexByPlexIdx(mirror, 2);
  second->plexFlags |= Fdisk::kLdmPlexFlagNeedsSync;
  const std::string marked = m.Records();
  EXPECT_EQ(m.group->RemoveMirror(mirror, first, 0).GetCode(), Fdisk::ErrorCode::kLdmVolumeFailed);
  unsigned int luid = 7;
  EXPECT_EQ(m.group->BreakMirror(mirror, second, &luid, 0).GetText(),
            Common::Error(0, Fdisk::ErrorCode::kLdmVolumeFailed, TEXT_FDISK_ERROR_DRIVER_LDM_VOLUME_FAILED1).GetText());
  EXPECT_EQ(luid, 0u);
  EXPECT_EQ(m.Records(), marked);
  // The stale plex itself may go.
  ASSERT_TRUE(m.group->RemoveMirror(mirror, second, 0).IsSuccess());
  EXPECT_EQ(m.group->GetVolumeType(mirror), Fdisk::LdmVolTypeSimple);
  ASSERT_TRUE(m.group->Commit().IsSuccess());
  EXPECT_EQ(m.Show("Volume3", "type"), "simple");
  EXPECT_EQ(m.Extents("Volume3"), m.LayoutExtents(mirror));
}

TEST_P(VolumeChange, BrokenMirrorBecomesAVolumeWithTheSameBytes) {
  Machine m("Ops", GetParam());
  ASSERT_EQ(m.error, "");
  const std::vector<unsigned char> data = m.Write("Volume3", 5);
  Fdisk::LdmRecord* mirror = m.Volume("Volume3");
  unsigned int luid = 0;
  ASSERT_TRUE(m.group->BreakMirror(mirror, m.group->GetPlexByPlexIdx(mirror, 2), &luid, 0).IsSuccess());
  const Fdisk::LdmRecord* made = m.group->FindVolumeByLuid(luid);
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->name, "Volume4");
  EXPECT_EQ(made->volumeSize, 600u);
  EXPECT_EQ(made->partitionType, mirror->partitionType);
  EXPECT_EQ(mirror->childCount, 1u);
  const std::multiset<std::string> left = m.LayoutExtents(mirror), broken = m.LayoutExtents(made);
  ASSERT_TRUE(m.group->Commit().IsSuccess());
  EXPECT_EQ(m.Ldmtool("show diskgroup " + GroupGuid("Ops") + " | jq -r '.volumes | sort | join(\",\")'"),
            "Stripe1,Stripe2,Volume1,Volume2,Volume3,Volume4\n");
  EXPECT_EQ(m.Show("Volume3", "type"), "simple");
  EXPECT_EQ(m.Show("Volume4", "type"), "simple");
  EXPECT_EQ(m.Extents("Volume3"), left);
  EXPECT_EQ(m.Extents("Volume4"), broken);
  m.Load();
  EXPECT_TRUE(m.SameData("Volume3", data, 600));
  EXPECT_TRUE(m.SameData("Volume4", data, 600));
}

// A RAID-5 column moved onto a disk with two free stretches is rebuilt
// there from the others; a column marked as not yet rebuilt is read
// around through the parity until it is.
TEST_P(VolumeChange, ReplacedColumnIsRebuiltFromParity) {
  Machine m("Rd", GetParam());
  ASSERT_EQ(m.error, "");
  const std::vector<unsigned char> data = m.Write("Raid1", 13);
  Fdisk::LdmRecord* raid = m.Volume("Raid1");
  ASSERT_EQ(raid->volumeSize, 1000u);
  ASSERT_TRUE(m.ParityHolds(raid));
  Fdisk::LdmDisk* target = m.Disk(3);
  target->GetLdmFreeSpaces();
  ASSERT_EQ(target->GetTotalFreeSpace(), 500u);
  ASSERT_TRUE(m.group->ReplaceRAID5Column(raid, 1, m.Rid(3), 0).IsSuccess());
  std::map<unsigned long long, unsigned long long> pieces;  // column offset: size
  for (const Fdisk::LdmRecord* sd = raid->firstChild->firstChild; sd != nullptr; sd = sd->nextSibling) {
    if (sd->column != 1) continue;
    EXPECT_EQ(sd->diskRid, m.Rid(3));
    EXPECT_EQ(sd->subdiskFlags, 0u);
    pieces[sd->volumeOffset] = sd->size;
  }
  EXPECT_EQ(pieces, (std::map<unsigned long long, unsigned long long>{{0, 300}, {300, 200}}));
  m.Disk(1)->GetLdmFreeSpaces();
  EXPECT_EQ(m.Disk(1)->GetTotalFreeSpace(), PublicLength(GetParam()) - 400);
  EXPECT_TRUE(m.ParityHolds(raid));
  // ldmtool reads no column of two pieces (it refuses the whole group):
  // the engine's own load reads the layout back.
  const std::multiset<std::string> layout = m.LayoutExtents(raid);
  ASSERT_TRUE(m.group->Commit().IsSuccess());
  m.Load();
  EXPECT_EQ(m.LayoutExtents(m.Volume("Raid1")), layout);
  EXPECT_TRUE(m.SameData("Raid1", data, 1000));

  // Marked and overwritten: the reads are rebuilt from the parity.
  raid = m.Volume("Raid1");
  for (const auto& e : m.Layout(raid)) {
    if (e.columnIndex != 1) continue;
    std::vector<unsigned char> junk(e.size * 512, 0x5A);
    ASSERT_TRUE(m.files[3]->IoOp(Fdisk::DiskOpWrite, e.start, junk.data(), e.size).IsSuccess());
  }
  for (Fdisk::LdmRecord* sd = raid->firstChild->firstChild; sd != nullptr; sd = sd->nextSibling)
    if (sd->column == 1) sd->subdiskFlags |= Fdisk::kLdmSubdiskFlagColumnStalled;
  ASSERT_TRUE(m.group->Commit().IsSuccess());
  m.Load();
  raid = m.Volume("Raid1");
  EXPECT_FALSE(m.ParityHolds(raid));
  EXPECT_TRUE(m.SameData("Raid1", data, 1000));
  ASSERT_TRUE(m.group->ReactivateVolume(raid).IsSuccess());
  EXPECT_TRUE(m.ParityHolds(raid));
  EXPECT_TRUE(m.group->IsVolumeSynchronized(raid));
  ASSERT_TRUE(m.group->Commit().IsSuccess());
  m.Load();
  EXPECT_TRUE(m.SameData("Raid1", data, 1000));

  // Moved back onto the disk it came from, in one piece: ldmtool reads it.
  raid = m.Volume("Raid1");
  ASSERT_TRUE(m.group->ReplaceRAID5Column(raid, 1, m.Rid(1), 0).IsSuccess());
  EXPECT_TRUE(m.ParityHolds(raid));
  const std::multiset<std::string> back = m.LayoutExtents(raid);
  ASSERT_TRUE(m.group->Commit().IsSuccess());
  EXPECT_EQ(m.Show("Raid1", "type"), "RAID5");
  EXPECT_EQ(m.Show("Raid1", "size"), "1000");
  EXPECT_EQ(m.Extents("Raid1"), back);
  m.Load();
  EXPECT_TRUE(m.SameData("Raid1", data, 1000));
}

TEST_P(VolumeChange, ColumnReplacementRefusals) {
  Machine m("Rd", GetParam());
  ASSERT_EQ(m.error, "");
  const std::string before = m.Records();
  struct Row {
    const char* what;
    const char* volume;
    unsigned int column;
    unsigned long long rid;
    unsigned int code;
  };
  const std::vector<Row> rows = {
      // A striped volume has no parity to rebuild the column from.
      {"a striped volume", "Stripe1", 1, m.Rid(3), Fdisk::ErrorCode::kLdmInvalidVolumeType},
      {"a simple volume", "Volume2", 0, m.Rid(3), Fdisk::ErrorCode::kLdmInvalidVolumeType},
      // Two columns on one disk would be lost together.
      {"a disk holding another column", "Raid1", 1, m.Rid(2), Fdisk::ErrorCode::kLdmInvalidParameter},
      {"no such column", "Raid1", 3, m.Rid(3), Fdisk::ErrorCode::kLdmInvalidParameter},
      {"no such disk", "Raid1", 1, 0x7777, Fdisk::ErrorCode::kLdmNoSuchDiskInDb},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(m.group->ReplaceRAID5Column(m.Volume(row.volume), row.column, row.rid, 0).GetCode(), row.code);
    EXPECT_EQ(m.Records(), before);
  }
  // The rebuild's writes fail: the column is put back.
  m.faulty[3]->FailAll();
  EXPECT_TRUE(m.group->ReplaceRAID5Column(m.Volume("Raid1"), 1, m.Rid(3), 0).Failed());
  m.faulty[3]->FailAll(false);
  EXPECT_EQ(m.Records(), before);
  // Reactivating a volume in step changes nothing.
  EXPECT_TRUE(m.group->ReactivateVolume(m.Volume("Raid1")).IsSuccess());
  EXPECT_EQ(m.Records(), before);
}

// A RAID-5 column, a mirror plex and a simple volume on one disk.
TEST_P(VolumeChange, AllVolumesLeaveADisk) {
  Machine m("Rd", GetParam());
  ASSERT_EQ(m.error, "");
  // Disk4 holds only the two simple volumes; once they are gone, a second
  // pass over it changes nothing.
  ASSERT_TRUE(m.group->RemoveAllVolumesFromDisk(m.Disk(3)).IsSuccess());
  EXPECT_EQ(m.Volume("Volume3"), nullptr);
  EXPECT_EQ(m.Volume("Volume4"), nullptr);
  const std::string before = m.Records();
  ASSERT_TRUE(m.group->RemoveAllVolumesFromDisk(m.Disk(3)).IsSuccess());
  EXPECT_EQ(m.Records(), before);

  ASSERT_TRUE(m.group->RemoveAllVolumesFromDisk(m.Disk(2)).IsSuccess());
  Fdisk::LdmRecord* raid = m.Volume("Raid1");
  ASSERT_NE(raid, nullptr);
  std::set<unsigned int> columns;
  for (const Fdisk::LdmRecord* sd = raid->firstChild->firstChild; sd != nullptr; sd = sd->nextSibling)
    columns.insert(sd->column);
  EXPECT_EQ(columns, (std::set<unsigned int>{0, 1}));
  ASSERT_NE(m.Volume("Volume1"), nullptr);
  EXPECT_EQ(m.Volume("Volume1")->childCount, 1u);
  EXPECT_EQ(m.Volume("Volume2"), nullptr);
  EXPECT_EQ(m.Volume("Stripe1"), nullptr);
  for (const Fdisk::LdmRecord* r = m.group->records; r != nullptr; r = r->next)
    if (r->kind == Fdisk::LdmRecordSubdisk) {
      EXPECT_NE(r->diskRid, m.Rid(2)) << r->name;
    }
  // ldmtool refuses a group with a RAID-5 volume short of a column, so the
  // result is read back by the engine's own load.
  const std::multiset<std::string> raidLayout = m.LayoutExtents(raid);
  ASSERT_TRUE(m.group->Commit().IsSuccess());
  m.Load();
  std::set<std::string> volumes;
  for (const Fdisk::LdmRecord* r = m.group->records; r != nullptr; r = r->next)
    if (r->kind == Fdisk::LdmRecordVolume) volumes.insert(r->name);
  EXPECT_EQ(volumes, (std::set<std::string>{"Raid1", "Volume1"}));
  EXPECT_EQ(m.LayoutExtents(m.Volume("Raid1")), raidLayout);
  EXPECT_EQ(m.group->GetVolumeType(m.Volume("Volume1")), Fdisk::LdmVolTypeSimple);
}

// Stalled and missing members: what a reactivation and a growth make of
// them.
TEST_P(VolumeChange, StalledAndMissingMembers) {
  const bool gpt = GetParam();
  {
    // Disk3's copy is older: it is stalled, and with it a RAID-5 column.
    Machine m("Rd", gpt, {5, 5, 4, 5});
    ASSERT_EQ(m.error, "");
    ASSERT_EQ(m.Disk(2)->state, Fdisk::LdmDiskStalled);
    Fdisk::LdmRecord* raid = m.Volume("Raid1");
    std::vector<Fdisk::LdmRequestSpace> columns = {{m.Rid(0), 0, 0, 0, 0}, {m.Rid(1), 0, 0, 0, 0}, {m.Rid(2), 0, 0, 0, 0}};
    const std::string before = m.Records();
    EXPECT_EQ(m.group->GrowVolume(raid, 1200, columns.data(), 3, 0, 0).GetText(),
              Common::Error(0, Fdisk::ErrorCode::kLdmStalledDisk, TEXT_FDISK_ERROR_DRIVER_LDM_STALLED_DISK5).GetText());
    EXPECT_EQ(m.Records(), before);
    // A striped volume on the same disk does not look at the stall.
    std::vector<Fdisk::LdmRequestSpace> stripes = {{m.Rid(0), 0, 0, 0, 0}, {m.Rid(2), 0, 0, 0, 0}};
    EXPECT_TRUE(m.group->GrowVolume(m.Volume("Stripe1"), 600, stripes.data(), 2, 0, 0).IsSuccess());
    raid = m.Volume("Raid1");
    // Written while the column is offline, the column falls behind; once
    // the disk is taken back its column carries the mark, and the
    // reactivation rebuilds it: afterwards nothing carries a mark.
    const std::vector<unsigned char> data = m.Write("Raid1", 17);
    EXPECT_FALSE(m.ParityHolds(raid));
    ASSERT_TRUE(m.group->ConvertStalledToDynamic(m.Disk(2)).IsSuccess());
    EXPECT_FALSE(m.group->IsVolumeSynchronized(raid));
    ASSERT_TRUE(m.group->ReactivateVolume(raid).IsSuccess());
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(raid->volumeState)) == "ACTIVE");
    for (const Fdisk::LdmRecord* p = raid->firstChild; p != nullptr; p = p->nextSibling) {
      EXPECT_EQ(p->plexFlags, 0u);
      for (const Fdisk::LdmRecord* sd = p->firstChild; sd != nullptr; sd = sd->nextSibling)
        EXPECT_EQ(sd->subdiskFlags, 0u);
    }
    EXPECT_TRUE(m.ParityHolds(raid));
    EXPECT_TRUE(m.SameData("Raid1", data, 1000));
  }
  {
    // Two columns behind: nothing to rebuild them from.
    Machine m("Rd", gpt, {5, 4, 4, 5});
    ASSERT_EQ(m.error, "");
    ASSERT_TRUE(m.group->ConvertStalledToDynamic(m.Disk(1)).IsSuccess());
    ASSERT_TRUE(m.group->ConvertStalledToDynamic(m.Disk(2)).IsSuccess());
    const std::string before = m.Records();
    EXPECT_EQ(m.group->ReactivateVolume(m.Volume("Raid1")).GetText(),
              Common::Error(0, Fdisk::ErrorCode::kLdmVolumeFailed, TEXT_FDISK_ERROR_DRIVER_LDM_VOLUME_FAILED5).GetText());
    EXPECT_EQ(m.Records(), before);
  }
  {
    // Both plexes of the mirror on missing disks.
    Machine m("Rd", gpt, {5, 5, 5, 5}, {0, 3});
    ASSERT_EQ(m.error, "");
    Fdisk::LdmRecord* mirror = m.Volume("Volume1");
    mirror->firstChild->plexFlags |= Fdisk::kLdmPlexFlagStalled;
    const Common::Error e = m.group->ReactivateVolume(mirror);
    EXPECT_EQ(e.GetCode(), Fdisk::ErrorCode::kLdmMissingDisk);
    EXPECT_EQ(e.GetText(), Common::Error(0, Fdisk::ErrorCode::kLdmMissingDisk, "Can't reactivate volume, disks it used missing or corrupted").GetText());
    // No column of a failed volume can move.
    EXPECT_EQ(m.group->ReplaceRAID5Column(m.Volume("Raid1"), 0, m.Rid(3), 0).GetText(),
              Common::Error(0, Fdisk::ErrorCode::kLdmVolumeFailed, TEXT_FDISK_ERROR_DRIVER_LDM_VOLUME_FAILED2).GetText());
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, VolumeChange, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Gpt" : "Mbr"; });

}  // namespace volume_change_test
