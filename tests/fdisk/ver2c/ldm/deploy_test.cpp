// Basic MBR disks made dynamic through the dynamic-disk driver's deploy,
// checked with ldmtool, and dynamic disks made basic again by its remove.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/ps_manager.h"
#include "testing/fdisk_disks.h"
#include "testing/fdisk_engine.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace deploy_test {

using Testing::Quote;
namespace Key = Fdisk::NamedVars::Key;

constexpr unsigned long long kSectors = 16 * 2048;

class Machine {
 public:
  Machine() {
    error = Testing::MissingPrograms({"ldmtool", "jq", "sfdisk", "cmp", "qemu-img"});
    Fdisk::Mbr::InstallDriver();
    Fdisk::Gpt::InstallDriver();
    Fdisk::Ldm::InstallDriver();
  }
  // A basic MBR disk with one partition.
  unsigned int AddBasic(const std::string& name) {
    const std::string path = dir.Join(name);
    EXPECT_EQ(Testing::RunShell("truncate -s " + std::to_string(kSectors * 512) + " " + Quote(path) +
                                " && printf '2048,4096,7\\n' | sfdisk -q " + Quote(path) + " >/dev/null"),
              0);
    images.push_back(path);
    files.push_back(Testing::FileDisk::Open(path, 512, Testing::FdiskGeometry{63, 254}));
    return computer().AddDisk(std::make_unique<Testing::FdiskClassicDisk>(files.back().get()));
  }
  // A disk image as `qemu-img create` makes it, given an empty MBR so that
  // it reads as a basic disk; behind a faulty wrapper.
  unsigned int AddQemu(const std::string& name, unsigned long long sectors) {
    const std::string path = dir.Join(name);
    EXPECT_EQ(Testing::RunShell("qemu-img create -q -f raw " + Quote(path) + " " + std::to_string(sectors * 512) +
                                " && echo 'label: dos' | sfdisk -q " + Quote(path) + " >/dev/null"),
              0);
    images.push_back(path);
    files.push_back(Testing::FileDisk::Open(path, 512, Testing::FdiskGeometry{63, 254}));
    faulty.push_back(std::make_unique<Testing::FaultyDisk>(files.back().get()));
    qemuIds.push_back(computer().AddDisk(std::make_unique<Testing::FdiskClassicDisk>(faulty.back().get())));
    return qemuIds.back();
  }
  // The pool's dynamic-disk driver, or one made over the engine's layers
  // when a machine of basic disks keeps none.
  void Load() {
    manager().Refresh(Fdisk::PSManager::Mode::Full);
    ldm = nullptr;
    for (const auto& [id, d] : factory().GetDriversPool())
      if (auto* found = dynamic_cast<Fdisk::PSLdmDriver*>(d)) ldm = found;
    if (ldm != nullptr) return;
    own = std::make_unique<Fdisk::PSLdmDriver>();
    (void)own->GetProperties().Set(Key::StageID, master.RealStageId());
    (void)own->GetProperties().Set(Key::ComputerID, computerId);
    ASSERT_TRUE(own->Refresh(manager().GetRawLayer(), manager().GetHeadLayer()).IsSuccess());
    ldm = own.get();
  }
  // The head layer's MBR portions (partitions and free space) of a disk.
  Fdisk::PortionMap PortionsOf(unsigned int diskId) {
    Fdisk::PortionMap out;
    for (const auto& [id, p] : manager().GetHeadLayer()) {
      auto* mbr = dynamic_cast<Fdisk::MbrLocation*>(p.GetLocation());
      if (mbr != nullptr && mbr->GetDiskId() == diskId) out.emplace(id, p);
    }
    return out;
  }
  std::string Tool(const std::string& command) const {
    std::string args;
    for (const std::string& i : images) args += " -d " + Quote(i);
    return Testing::Capture("ldmtool" + args + " " + command + " 2>/dev/null");
  }
  std::string GroupGuid() const { return Tool("scan | jq -j '.[0]'"); }

  Fdisk::Computer& computer() { return master.RealStage().GetComputer(computerId); }
  Fdisk::PSManager& manager() { return computer().GetPSManager(); }
  Fdisk::PSDriverFactory& factory() { return computer().GetPSDriverFactory(); }

  std::string error;
  Testing::TempDir dir;
  Testing::FdiskScopedMaster master;
  unsigned int computerId = master.RealStage().OpenComputer();
  std::vector<std::unique_ptr<Testing::FileDisk>> files;
  std::vector<std::unique_ptr<Testing::FaultyDisk>> faulty;
  std::vector<unsigned int> qemuIds;  // of the images AddQemu made, in order
  std::vector<std::string> images;
  Fdisk::PSLdmDriver* ldm = nullptr;
  std::unique_ptr<Fdisk::PSLdmDriver> own;
};

TEST(LdmDeploy, TwoBasicDisksJoinOneNewGroupEachOnce) {
  Machine m;
  ASSERT_TRUE(m.error.empty()) << m.error;
  const unsigned int a = m.AddBasic("a.img"), b = m.AddBasic("b.img");
  m.Load();
  Fdisk::PortionMap portions = m.PortionsOf(a);
  ASSERT_GE(portions.size(), 2u) << "a partition and free space";
  for (const auto& [id, p] : m.PortionsOf(b)) portions.emplace(id, p);
  const Fdisk::NamedVars::VarContainer none;
  // The raw-portion form looks the disks up on the engine.
  const Common::Error e = m.ldm->Deploy(m.factory(), m.manager().GetRawLayer(), portions, none);
  ASSERT_TRUE(e.IsSuccess()) << std::hex << e.GetCode();
  EXPECT_EQ(m.Tool("scan | jq -j length"), "1");
  EXPECT_EQ(m.Tool("show diskgroup " + m.GroupGuid() + " | jq -j .name"), "OrvantaDg0");
  EXPECT_EQ(m.Tool("show diskgroup " + m.GroupGuid() + " | jq -j '.disks | length'"), "2");
  // Each disk's partition became a volume of the group.
  EXPECT_EQ(m.Tool("show diskgroup " + m.GroupGuid() + " | jq -j '.volumes | length'"), "2");

  // Now dynamic: the check pass refuses before converting anything.
  m.Load();
  const unsigned int c = m.AddBasic("c.img");
  m.Load();
  const std::string before = Testing::Capture("md5sum < " + Quote(m.images[2]));
  Fdisk::PortionMap refused = m.PortionsOf(c);
  // A portion whose disk the group already holds: its 0x42 partition is
  // hidden from the head layer, so ask with the MBR driver's layer.
  for (const auto& [id, layer] : m.manager().GetLayersPool())
    for (const auto& [pid, p] : layer)
      if (auto* mbr = dynamic_cast<Fdisk::MbrLocation*>(p.GetLocation()); mbr != nullptr && mbr->GetDiskId() == a)
        refused.emplace(pid, p);
  Fdisk::DiskMap disks;
  for (const auto& [id, d] : m.computer().GetDisks()) disks[id] = d;
  EXPECT_EQ(m.ldm->Deploy(m.factory(), disks, refused, none).GetCode(), Fdisk::ErrorCode::kLdmInvalidDiskType);
  EXPECT_EQ(Testing::Capture("md5sum < " + Quote(m.images[2])), before) << "nothing converted";
}

TEST(LdmDeploy, RemoveRefusesADiskWithVolumesUnlessCleaningUp) {
  Machine m;
  ASSERT_TRUE(m.error.empty()) << m.error;
  const unsigned int a = m.AddBasic("a.img"), b = m.AddBasic("b.img");
  m.Load();
  Fdisk::PortionMap portions = m.PortionsOf(a);
  for (const auto& [id, p] : m.PortionsOf(b)) portions.emplace(id, p);
  const Fdisk::NamedVars::VarContainer none;
  ASSERT_TRUE(m.ldm->Deploy(m.factory(), m.manager().GetRawLayer(), portions, none).IsSuccess());
  m.Load();
  // The volume on the first disk.
  Fdisk::PortionMap volumeOfA;
  for (const auto& [id, p] : m.ldm->GetLayer())
    if (auto* l = dynamic_cast<Fdisk::LdmLocation*>(p.GetLocation()); l != nullptr && !p.IsEmpty())
      for (const auto& [key, piece] : l->GetLocationList())
        if (piece.GetDiskId() == a) volumeOfA.emplace(id, p);
  ASSERT_EQ(volumeOfA.size(), 1u);
  const std::string disks = m.Tool("show diskgroup " + m.GroupGuid() + " | jq -j '.disks | length'");
  try {
    (void)m.ldm->Remove(m.factory(), m.manager().GetRawLayer(), volumeOfA, none);
    ADD_FAILURE() << "a disk with volumes became basic";
  } catch (const Fdisk::Error& e) {
    EXPECT_EQ(e.GetCode(), Fdisk::ErrorCode::kLdmDiskNotEmpty);
  }
  EXPECT_TRUE(m.ldm->RestartRequired());
  EXPECT_EQ(m.Tool("show diskgroup " + m.GroupGuid() + " | jq -j '.disks | length'"), disks);

  // A clean-up without RealOperation changes memory only.
  const std::string image = Testing::Capture("md5sum < " + Quote(m.images[1]));
  Fdisk::NamedVars::VarContainer cleanup;
  (void)cleanup.Set(Key::RemoveCleanup, true);
  m.Load();
  ASSERT_TRUE(m.ldm->Remove(m.factory(), m.manager().GetRawLayer(), volumeOfA, cleanup).IsSuccess());
  EXPECT_EQ(m.ldm->GetLocalLdmComputer()->groups->FindByName("Volume1") == nullptr &&
                m.ldm->GetLocalLdmComputer()->groups->FindByName("Volume2") == nullptr,
            false)
      << "the other disk's volume stays";
  EXPECT_EQ(Testing::Capture("md5sum < " + Quote(m.images[1])), image);

  // A real clean-up takes the disk and its volume out of the group on the
  // disks.
  (void)cleanup.Set(Key::RealOperation, true);
  m.Load();
  ASSERT_TRUE(m.ldm->Remove(m.factory(), m.manager().GetRawLayer(), volumeOfA, cleanup).IsSuccess());
  EXPECT_EQ(m.Tool("show diskgroup " + m.GroupGuid() + " | jq -j '\"\\(.disks | length) \\(.volumes | length)\"'"),
            "1 1");
}

// An emulated disk takes the engine's own way, and a disk failing the
// write of its private header stops the deploy with that error before its
// partition table changes (the header copies at the private area's end,
// written first, stay in its free space); the disk converted before it
// stays a member, and the next deploy of the failed disk writes a group
// ldmtool reads whole.
TEST(LdmDeploy, AnEmulatedDiskConvertsAndAFailedHeaderWriteIsReturned) {
  Machine m;
  ASSERT_TRUE(m.error.empty()) << m.error;
  const unsigned int a = m.AddQemu("e1.img", kSectors), b = m.AddQemu("e2.img", kSectors);
  m.Load();
  Fdisk::DiskMap disks;
  for (const auto& [id, d] : m.computer().GetDisks()) disks[id] = d;
  ASSERT_NE(disks[a], nullptr);
  (void)disks[a]->GetProperties().Set(Key::Emulated, true);
  Fdisk::PortionMap portions = m.PortionsOf(a);
  for (const auto& [id, p] : m.PortionsOf(b)) portions.emplace(id, p);
  m.faulty[1]->FailSector(6, Fdisk::DiskOpWrite);
  const std::string table = Testing::Capture("sfdisk -d " + Quote(m.images[1]));
  const Common::Error e = m.ldm->Deploy(m.factory(), disks, portions, {});
  EXPECT_TRUE(e.Failed());
  EXPECT_EQ(e.GetCode(), Testing::FdiskInjectedError().GetCode()) << std::hex << e.GetCode();
  EXPECT_EQ(m.Tool("scan | jq -j length"), "1");
  EXPECT_EQ(m.Tool("show diskgroup " + m.GroupGuid() + " | jq -j '.disks | length'"), "1");
  EXPECT_EQ(Testing::Capture("sfdisk -d " + Quote(m.images[1])), table) << "the failed disk keeps its table";

  m.faulty[1]->ClearFaults();
  m.Load();
  ASSERT_TRUE(m.ldm->Deploy(m.factory(), m.manager().GetRawLayer(), m.PortionsOf(b), {}).IsSuccess());
  EXPECT_EQ(m.Tool("scan | jq -j length"), "1");
  EXPECT_EQ(m.Tool("show diskgroup " + m.GroupGuid() + " | jq -j '.disks | length'"), "2");
}

// What ldmtool and the engine each show of every volume of the group: its
// size and its extents as "image absolute-start size", by volume name.
using Shown = std::map<std::string, std::multiset<std::string>>;

Shown LdmtoolShows(const Machine& m, const std::string& group) {
  Shown out;
  std::map<std::string, std::pair<std::string, std::string>> disks;  // name: image index, data start
  std::istringstream names(m.Tool("show diskgroup " + group + " | jq -r '.disks[]'"));
  for (std::string disk; names >> disk;) {
    std::istringstream shown(
        m.Tool("show disk " + group + " " + disk + " | jq -j '\"\\(.device) \\(.\"data-start\")\"'"));
    std::string device, start;
    shown >> device >> start;
    for (std::size_t i = 0; i < m.images.size(); ++i)
      if (m.images[i] == device) disks[disk] = {std::to_string(i), start};
  }
  std::istringstream volumes(m.Tool("show diskgroup " + group + " | jq -r '.volumes[]'"));
  for (std::string volume; volumes >> volume;) {
    std::multiset<std::string>& shown = out[volume];
    std::istringstream parts(
        m.Tool("show volume " + group + " " + volume + " | jq -j '\"\\(.size) \\(.partitions | join(\" \"))\"'"));
    std::string size;
    parts >> size;
    shown.insert("size " + size);
    for (std::string part; parts >> part;) {
      std::istringstream fields(m.Tool("show partition " + group + " " + part + " | jq -j '\"\\(.disk) \\(.start) \\(.size)\"'"));
      std::string disk;
      unsigned long long start = 0, length = 0;
      fields >> disk >> start >> length;
      const auto& [index, data] = disks[disk];
      shown.insert(index + " " + std::to_string(std::stoull(data.empty() ? "0" : data) + start) + " " +
                   std::to_string(length));
    }
  }
  return out;
}

Shown EngineShows(Machine& m) {
  Shown out;
  m.Load();
  Fdisk::LdmDgAccess* group = m.ldm->GetLocalLdmComputer()->groups;
  for (const auto& [id, p] : m.ldm->GetLayer()) {
    if (p.IsEmpty() || dynamic_cast<Fdisk::LdmLocation*>(p.GetLocation()) == nullptr) continue;
    const Fdisk::LdmRecord* volume = group->FindVolumeByLuid(id);
    if (volume == nullptr) continue;
    std::multiset<std::string>& shown = out[volume->name];
    shown.insert("size " + std::to_string(group->GetVolumeSize(volume)));
    unsigned int count = 0;
    (void)group->GetVolumeLayout(volume, nullptr, count);
    std::vector<Fdisk::LdmVolLayout> entries(count);
    EXPECT_TRUE(group->GetVolumeLayout(volume, entries.data(), count).IsSuccess());
    for (const Fdisk::LdmVolLayout& e : entries) {
      std::string index = "?";
      for (std::size_t i = 0; i < m.qemuIds.size(); ++i)
        if (e.disk != nullptr && e.disk->GetLuid() == m.qemuIds[i]) index = std::to_string(i);
      shown.insert(index + " " + std::to_string(e.start) + " " + std::to_string(e.size));
    }
  }
  return out;
}

// In one read: a character at a time through the stream's iterator took
// most of the test's time on its three 24 MiB disks.
std::vector<unsigned char> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<unsigned char> bytes(in ? static_cast<std::size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(in) << path;
  return bytes;
}

// The qemu-img disks converted by Deploy, then each kind of volume created,
// changed and deleted: after each step ldmtool reads what the engine holds,
// and no sector outside the database areas and the volumes' extents
// changes.
TEST(LdmDeploy, AChainOnQemuImagesAsLdmtoolReadsItAfterEachStep) {
  Machine m;
  ASSERT_TRUE(m.error.empty()) << m.error;
  constexpr unsigned long long kDiskSectors = 24 * 2048;
  std::vector<unsigned int> ids;
  for (const char* name : {"q1.img", "q2.img", "q3.img"}) ids.push_back(m.AddQemu(name, kDiskSectors));
  m.Load();
  Fdisk::PortionMap portions;
  for (unsigned int id : ids)
    for (const auto& [pid, p] : m.PortionsOf(id)) portions.emplace(pid, p);
  ASSERT_TRUE(m.ldm->Deploy(m.factory(), m.manager().GetRawLayer(), portions, {}).IsSuccess());
  ASSERT_EQ(m.Tool("scan | jq -j length"), "1");
  const std::string group = m.GroupGuid();
  ASSERT_EQ(m.Tool("show diskgroup " + group + " | jq -j '.disks | length'"), "3");
  EXPECT_EQ(LdmtoolShows(m, group), EngineShows(m));

  // Random bytes over every public area, so that a stray write shows.
  std::vector<std::pair<unsigned long long, unsigned long long>> database(m.images.size());
  for (std::size_t i = 0; i < m.images.size(); ++i) {
    const std::string disk = m.Tool("show diskgroup " + group + " | jq -r '.disks[]' | while read d; do ldmtool -d " +
                                    Quote(m.images[i]) + " show disk " + group + " $d 2>/dev/null | jq -r " +
                                    "'select(.present) | \"\\(.\"data-start\") \\(.\"data-size\") \\(.\"metadata-start\") \\(.\"metadata-size\")\"'; done | head -1");
    std::istringstream fields(disk);
    unsigned long long dataStart = 0, dataSize = 0;
    fields >> dataStart >> dataSize >> database[i].first >> database[i].second;
    ASSERT_GT(dataSize, 0u) << disk;
    ASSERT_EQ(Testing::RunShell("head -c " + std::to_string(dataSize * 512) + " /dev/urandom | dd of=" +
                                Quote(m.images[i]) + " bs=512 seek=" + std::to_string(dataStart) +
                                " conv=notrunc status=none"),
              0);
  }
  std::vector<std::vector<unsigned char>> before;
  for (const std::string& image : m.images) before.push_back(Bytes(image));
  std::set<std::string> touched;  // every extent a volume had at some step

  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    const Shown engine = EngineShows(m);
    EXPECT_EQ(LdmtoolShows(m, group), engine);
    for (const auto& [name, shown] : engine)
      for (const std::string& e : shown)
        if (e.rfind("size ", 0) != 0) touched.insert(e);
  };
  auto create = [&](Fdisk::LdmVolType type, unsigned long long size, const char* ldmtoolType,
                    std::deque<Fdisk::LdmOpRequest> given = {}) {
    unsigned int created = 0;
    unsigned int free = 0;
    for (const auto& [id, p] : m.manager().GetHeadLayer())
      if (dynamic_cast<Fdisk::LdmLocation*>(p.GetLocation()) != nullptr && p.IsEmpty()) free = id;
    Fdisk::NamedVars::VarContainer v;
    (void)v.Set(Key::PortionID, free);
    (void)v.Set(Key::VolumeType, type);
    (void)v.Set(Key::VolumeSize, size);
    (void)v.Set(Key::RealOperation, true);
    if (!given.empty()) (void)v.Set(Key::OpRequest, given);
    const Common::Error e = m.manager().CreatePortion(v, created);
    EXPECT_TRUE(e.IsSuccess()) << ldmtoolType << ": " << std::hex << e.GetCode();
    const std::string name = m.ldm->GetLocalLdmComputer()->groups->FindVolumeByLuid(created) != nullptr
                                 ? m.ldm->GetLocalLdmComputer()->groups->FindVolumeByLuid(created)->name
                                 : "?";
    EXPECT_EQ(m.Tool("show volume " + group + " " + name + " | jq -j .type"), ldmtoolType);
    check(ldmtoolType);
    return name;
  };
  const std::string simple = create(Fdisk::LdmVolTypeSimple, 2048, "simple");
  // Given on two disks (laid out by the group, a size one disk holds is
  // made simple).
  const std::string spanned =
      create(Fdisk::LdmVolTypeSpanned, 2048, "spanned", {{ids[1], 1000, 0, 0, 0}, {ids[2], 1048, 0, 0, 0}});
  create(Fdisk::LdmVolTypeStriped, 4096, "striped");
  create(Fdisk::LdmVolTypeMirror, 2048, "mirrored");
  create(Fdisk::LdmVolTypeParity, 4096, "RAID5");

  m.Load();
  const unsigned int first = m.ldm->GetLocalLdmComputer()->groups->FindByName(simple.c_str())->luid;
  {
    Fdisk::NamedVars::VarContainer v;
    (void)v.Set(Key::PortionID, first);
    (void)v.Set(Fdisk::NamedVars::TagT<unsigned int>{"portion"}, first);
    (void)v.Set(Key::RealOperation, true);
    (void)v.Set(Key::AddMirror, true);
    // The new plex on a disk the volume is not on.
    Fdisk::LdmDgAccess* g = m.ldm->GetLocalLdmComputer()->groups;
    unsigned int count = 1;
    Fdisk::LdmVolLayout on;
    ASSERT_TRUE(g->GetVolumeLayout(g->FindByName(simple.c_str()), &on, count).IsSuccess());
    const unsigned int other = on.disk->GetLuid() == ids[0] ? ids[1] : ids[0];
    (void)v.Set(Key::OpRequest, std::deque<Fdisk::LdmOpRequest>{{other, 2048, 0, 0, 0}});
    const Common::Error e = m.manager().ChangePortion(v);
    ASSERT_TRUE(e.IsSuccess()) << std::hex << e.GetCode();
    EXPECT_EQ(m.Tool("show volume " + group + " " + simple + " | jq -j .type"), "mirrored");
    check("a mirror added");
  }
  m.Load();
  {
    const unsigned int luid = m.ldm->GetLocalLdmComputer()->groups->FindByName(spanned.c_str())->luid;
    Fdisk::NamedVars::VarContainer v;
    (void)v.Set(Key::PortionID, luid);
    (void)v.Set(Fdisk::NamedVars::TagT<unsigned int>{"portion"}, luid);
    (void)v.Set(Key::RealOperation, true);
    (void)v.Set(Key::VolumeSize, 3048ull);
    (void)v.Set(Key::ModifyVolumeType, false);
    (void)v.Set(Key::DriveHint, std::string("R:"));
    (void)v.Set(Key::OpRequest, std::deque<Fdisk::LdmOpRequest>{{ids[0], 1000, 0, 0, 0}});
    const Common::Error e = m.manager().ChangePortion(v);
    ASSERT_TRUE(e.IsSuccess()) << std::hex << e.GetCode();
    EXPECT_EQ(m.Tool("show volume " + group + " " + spanned + " | jq -j .hint"), "R:");
    EXPECT_EQ(m.Tool("show volume " + group + " " + spanned + " | jq -j .size"), "3048");
    check("grown with a drive hint");
  }
  m.Load();
  {
    Fdisk::NamedVars::VarContainer d;
    (void)d.Set(Key::PortionID, m.ldm->GetLocalLdmComputer()->groups->FindByName(simple.c_str())->luid);
    ASSERT_TRUE(m.manager().DeletePortion(d).IsSuccess());
    EXPECT_EQ(m.Tool("show volume " + group + " " + simple), "");
    check("deleted");
  }

  // Outside the volumes' extents and the database areas (the private area
  // and its header copy in sector 6) every sector is as it was.
  for (std::size_t i = 0; i < m.images.size(); ++i) {
    SCOPED_TRACE(m.images[i]);
    std::vector<bool> skip(kDiskSectors, false);
    skip[6] = true;
    for (unsigned long long s = database[i].first; s < database[i].first + database[i].second && s < kDiskSectors; ++s)
      skip[s] = true;
    for (const std::string& e : touched) {
      std::istringstream fields(e);
      std::size_t index = 0;
      unsigned long long start = 0, size = 0;
      fields >> index >> start >> size;
      if (index != i) continue;
      for (unsigned long long s = start; s < start + size && s < kDiskSectors; ++s) skip[s] = true;
    }
    const std::vector<unsigned char> now = Bytes(m.images[i]);
    ASSERT_EQ(now.size(), before[i].size());
    unsigned long long changed = 0, firstChanged = 0;
    for (unsigned long long s = 0; s < kDiskSectors; ++s) {
      if (skip[s] || std::equal(now.begin() + s * 512, now.begin() + (s + 1) * 512, before[i].begin() + s * 512)) continue;
      if (changed++ == 0) firstChanged = s;
    }
    EXPECT_EQ(changed, 0u) << "first at sector " << firstChanged;
  }
}

}  // namespace deploy_test
