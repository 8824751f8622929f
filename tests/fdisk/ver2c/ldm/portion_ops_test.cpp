// Dynamic volumes created, changed and deleted through the partition
// engine on a generated group of three MBR dynamic disks: after each real
// step ldmtool reads the volume the driver's layer shows, the sectors
// outside the dynamic-disk areas stay as they were, a request that is not
// real leaves every byte, and a failed database write is returned with the
// group's memory as before it.

#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <memory>
#include <sstream>
#include <string>

#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/ps_manager.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/fdisk_engine.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/fdisk/ver2c/ldm/dynamic_disks.h"

namespace portion_ops_test {

using Testing::Quote;
namespace Key = Fdisk::NamedVars::Key;

constexpr unsigned long long kSectors = 20480;
constexpr unsigned int kDisks = 3;
const char* const kNames[] = {"Disk1", "Disk2", "Disk3"};
const char kGroupGuid[] = "73000000-0000-0000-0000-0000000000ee";

std::string Description() {
  std::ostringstream d;
  d << R"({"group": "Po", "guid": ")" << kGroupGuid << R"(", "disks": [)";
  for (unsigned int i = 0; i < kDisks; ++i)
    d << (i ? "," : "") << R"({"name": ")" << kNames[i] << R"(", "guid": "e3000000-0000-0000-0000-00000000001)" << i
      << R"(", "stamp": 5, "sectors": )" << kSectors << "}";
  d << R"(], "volumes": [{"name": "Volume1", "kind": "simple", "parts": [{"disk": 0, "start": 0, "size": 1000}]}]})";
  return d.str();
}

// The images, made once per build directory.
class Made {
 public:
  static const Made& Get() {
    static Made made;
    return made;
  }
  std::string error;
  std::string Image(unsigned int i) const { return m_out + "/" + kNames[i] + ".img"; }

 private:
  Made() {
    error = Testing::MissingPrograms({"python3", "ldmtool", "jq", "sfdisk", "cmp"});
    if (!error.empty()) return;
    m_out = ldm_dynamic_disks::Made(Description());
    if (m_out.empty()) error = "make-dynamic-disks.py failed";
  }
  std::string m_out;
};

// Copies of the images loaded through the engine, each behind a faulty
// wrapper.
class Machine {
 public:
  Machine() {
    error = Made::Get().error;
    if (!error.empty()) return;
    Fdisk::Mbr::InstallDriver();
    Fdisk::Gpt::InstallDriver();
    Fdisk::Ldm::InstallDriver();
    for (unsigned int i = 0; i < kDisks; ++i) {
      images[i] = dir.Join(kNames[i] + std::string(".img"));
      if (Testing::RunShell("cp --sparse=always " + Quote(Made::Get().Image(i)) + " " + Quote(images[i])) != 0)
        error = "cp failed";
      files[i] = Testing::FileDisk::Open(images[i], 512, Testing::FdiskGeometry{63, 0});
      faulty[i] = std::make_unique<Testing::FaultyDisk>(files[i].get());
      ids[i] = computer().AddDisk(std::make_unique<Testing::FdiskClassicDisk>(faulty[i].get()));
    }
    Load();
  }
  void Load() {
    manager().Refresh(Fdisk::PSManager::Mode::Full);
    driver = nullptr;
    for (const auto& [id, d] : computer().GetPSDriverFactory().GetDriversPool())
      if (auto* found = dynamic_cast<Fdisk::PSLdmDriver*>(d)) driver = found;
  }
  Fdisk::Computer& computer() { return master.RealStage().GetComputer(computerId); }
  Fdisk::PSManager& manager() { return computer().GetPSManager(); }
  Fdisk::LdmDgAccess* group() const { return driver->GetLocalLdmComputer()->groups; }

  // The dynamic-disk layer's free-space portion of the first disk.
  unsigned int FreePortion() {
    for (const auto& [id, p] : manager().GetHeadLayer()) {
      auto* location = dynamic_cast<Fdisk::LdmLocation*>(p.GetLocation());
      if (location != nullptr && p.IsEmpty()) return id;
    }
    return 0;
  }
  Fdisk::LdmRecord* Volume(unsigned int portion) const { return group()->FindVolumeByLuid(portion); }
  std::string Name(unsigned int portion) const { return Volume(portion) != nullptr ? Volume(portion)->name : "?"; }

  std::string Ldmtool(const std::string& what) const {
    std::string args;
    for (const std::string& i : images) args += " -d " + Quote(i);
    return Testing::Capture("ldmtool" + args + " " + what + " 2>/dev/null");
  }
  std::string Show(const std::string& name, const char* field) const {
    return Ldmtool("show volume " + std::string(kGroupGuid) + " " + name + " | jq -j ." + field);
  }
  // The sectors before each disk's public area but the private header's
  // copy in sector 6: the MBR and the rest of the gap.
  std::string Outside() const {
    std::string all;
    for (const std::string& i : images)
      all += Testing::Capture("{ dd if=" + Quote(i) + " bs=512 count=6 status=none; dd if=" + Quote(i) +
                              " bs=512 skip=7 count=56 status=none; } | md5sum");
    return all;
  }
  std::string Whole() const {
    std::string all;
    for (const std::string& i : images) all += Testing::Capture("md5sum < " + Quote(i));
    return all;
  }

  Fdisk::NamedVars::VarContainer Create(Fdisk::LdmVolType type, unsigned long long size, bool real,
                                        std::deque<Fdisk::LdmOpRequest> requests = {}) {
    Fdisk::NamedVars::VarContainer v;
    (void)v.Set(Key::PortionID, FreePortion());
    (void)v.Set(Key::VolumeType, type);
    (void)v.Set(Key::VolumeSize, size);
    (void)v.Set(Key::RealOperation, real);
    if (!requests.empty()) (void)v.Set(Key::OpRequest, requests);
    return v;
  }
  Fdisk::NamedVars::VarContainer Change(unsigned int portion, bool real) {
    Fdisk::NamedVars::VarContainer v;
    (void)v.Set(Key::PortionID, portion);
    (void)v.Set(Fdisk::NamedVars::TagT<unsigned int>{"portion"}, portion);
    (void)v.Set(Key::RealOperation, real);
    return v;
  }

  Testing::TempDir dir;
  Testing::FdiskScopedMaster master;
  unsigned int computerId = master.RealStage().OpenComputer();
  std::string images[kDisks];
  std::unique_ptr<Testing::FileDisk> files[kDisks];
  std::unique_ptr<Testing::FaultyDisk> faulty[kDisks];
  unsigned int ids[kDisks] = {};
  Fdisk::PSLdmDriver* driver = nullptr;
  std::string error;
};

// Each kind made with automatic layout and committed; ldmtool reads what
// the driver's layer shows, and the areas outside the dynamic-disk data
// stay as they were.
TEST(LdmPortionOps, CreateChangeAndDeleteAsLdmtoolReadsThem) {
  Machine m;
  ASSERT_TRUE(m.error.empty()) << m.error;
  ASSERT_NE(m.driver, nullptr);
  const std::string outside = m.Outside();
  struct Row {
    Fdisk::LdmVolType type;
    unsigned long long size;
    const char* ldmtoolType;
    bool given;  // on the second and third disk, else laid out by the group
  };
  const Row rows[] = {{Fdisk::LdmVolTypeSimple, 2048, "simple", false},
                      {Fdisk::LdmVolTypeSpanned, 2048, "spanned", true},
                      {Fdisk::LdmVolTypeStriped, 2048, "striped", false},
                      {Fdisk::LdmVolTypeMirror, 2048, "mirrored", false},
                      {Fdisk::LdmVolTypeParity, 2048, "RAID5", false}};
  for (const Row& row : rows) {
    unsigned int created = 0;
    std::deque<Fdisk::LdmOpRequest> given;
    if (row.given) given = {{m.ids[1], 1000, 0, 0, 0}, {m.ids[2], 1048, 0, 0, 0}};
    const Common::Error e = m.manager().CreatePortion(m.Create(row.type, row.size, true, given), created);
    ASSERT_TRUE(e.IsSuccess()) << row.ldmtoolType << ": " << std::hex << e.GetCode();
    ASSERT_NE(m.Volume(created), nullptr) << row.ldmtoolType;
    EXPECT_NE(m.driver->GetLayer().count(created), 0u) << "the driver's layer shows " << row.ldmtoolType;
    EXPECT_EQ(m.driver->RestartRequired(), true);
    const std::string name = m.Name(created);
    const unsigned long long size = m.group()->GetVolumeSize(m.Volume(created));
    EXPECT_EQ(m.Show(name, "type"), row.ldmtoolType) << name;
    EXPECT_EQ(m.Show(name, "size"), std::to_string(size)) << name;
    // Read back from the disks, the engine shows the same volume.
    m.Load();
    ASSERT_NE(m.group()->FindByName(name.c_str()), nullptr) << name;
    EXPECT_EQ(m.group()->GetVolumeSize(m.group()->FindByName(name.c_str())), size) << name;
  }
  EXPECT_EQ(m.Outside(), outside);

  // The first volume: a drive hint, a mirror on another disk, then growth
  // of a new simple volume.
  const unsigned int first = m.group()->FindByName("Volume1")->luid;
  {
    Fdisk::NamedVars::VarContainer v = m.Change(first, true);
    (void)v.Set(Key::AddMirror, true);
    (void)v.Set(Key::OpRequest, std::deque<Fdisk::LdmOpRequest>{{m.ids[1], 1000, 0, 0, 0}});
    const Common::Error e = m.manager().ChangePortion(v);
    ASSERT_TRUE(e.IsSuccess()) << e.GetCode();
    EXPECT_EQ(m.Show("Volume1", "type"), "mirrored");
  }
  {
    unsigned int created = 0;
    ASSERT_TRUE(m.manager()
                    .CreatePortion(m.Create(Fdisk::LdmVolTypeSimple, 500, true, {{m.ids[2], 500, 0, 0, 0}}), created)
                    .IsSuccess());
    const std::string name = m.Name(created);
    m.Load();
    created = m.group()->FindByName(name.c_str())->luid;
    Fdisk::NamedVars::VarContainer v = m.Change(created, true);
    (void)v.Set(Key::VolumeSize, 800ull);
    (void)v.Set(Key::ModifyVolumeType, false);
    (void)v.Set(Key::DriveHint, std::string("G:"));
    (void)v.Set(Key::OpRequest, std::deque<Fdisk::LdmOpRequest>{{m.ids[2], 300, 0, 0, 0}});
    const Common::Error e = m.manager().ChangePortion(v);
    ASSERT_TRUE(e.IsSuccess()) << e.GetCode();
    EXPECT_EQ(m.Show(name, "size"), "800");
    EXPECT_EQ(std::string(m.Volume(created)->driveHint), "G:");
    EXPECT_EQ(m.Show(name, "hint"), "G:");

    m.Load();
    Fdisk::NamedVars::VarContainer d;
    (void)d.Set(Key::PortionID, m.group()->FindByName(name.c_str())->luid);
    ASSERT_TRUE(m.manager().DeletePortion(d).IsSuccess());
    EXPECT_EQ(m.Ldmtool("show volume " + std::string(kGroupGuid) + " " + name), "") << "deleted";
    EXPECT_EQ(m.group()->FindByName(name.c_str()), nullptr);
  }
  EXPECT_EQ(m.Outside(), outside);
}

TEST(LdmPortionOps, RequestsThatAreNotRealLeaveEveryByte) {
  Machine m;
  ASSERT_TRUE(m.error.empty()) << m.error;
  const std::string before = m.Whole();
  unsigned int created = 0;
  ASSERT_TRUE(m.manager().CreatePortion(m.Create(Fdisk::LdmVolTypeStriped, 1024, false), created).IsSuccess());
  ASSERT_NE(m.Volume(created), nullptr);
  EXPECT_FALSE(m.driver->RestartRequired());
  const unsigned int first = m.group()->FindByName("Volume1")->luid;
  Fdisk::NamedVars::VarContainer v = m.Change(first, false);
  (void)v.Set(Key::AddMirror, true);
  (void)v.Set(Key::OpRequest, std::deque<Fdisk::LdmOpRequest>{{m.ids[1], 1000, 0, 0, 0}});
  ASSERT_TRUE(m.manager().ChangePortion(v).IsSuccess());
  EXPECT_EQ(m.Whole(), before);
}

TEST(LdmPortionOps, RefusalsNameTheirCause) {
  Machine m;
  ASSERT_TRUE(m.error.empty()) << m.error;
  const unsigned int first = m.group()->FindByName("Volume1")->luid;
  struct Case {
    const char* what;
    Fdisk::NamedVars::VarContainer request;
    unsigned int code;
  };
  Fdisk::NamedVars::VarContainer both = m.Change(first, true);
  (void)both.Set(Key::AddMirror, true);
  (void)both.Set(Key::RemoveMirror, true);
  Fdisk::NamedVars::VarContainer noSize = m.Change(first, true);
  (void)noSize.Set(Key::DriveHint, std::string("H:"));
  Fdisk::NamedVars::VarContainer noPlex = m.Change(first, true);
  (void)noPlex.Set(Key::RemoveMirror, true);
  (void)noPlex.Set(Key::PlexIndex, 7u);
  Fdisk::NamedVars::VarContainer freeSpace = m.Change(m.FreePortion(), true);
  Fdisk::NamedVars::VarContainer noDisk = m.Change(first, true);
  (void)noDisk.Set(Key::AddMirror, true);
  (void)noDisk.Set(Key::OpRequest, std::deque<Fdisk::LdmOpRequest>{{9999, 10, 0, 0, 0}});
  const std::string records = m.Ldmtool("show volume " + std::string(kGroupGuid) + " Volume1");
  for (const Case& c : {Case{"add and remove a mirror", both, Fdisk::ErrorCode::kLdmInvalidParameter},
                        Case{"a hint without a size", noSize, Fdisk::ErrorCode::kLdmInvalidParameter},
                        Case{"no such plex", noPlex, Fdisk::ErrorCode::kNoPlex},
                        Case{"a free-space portion", freeSpace, Fdisk::ErrorCode::kNoPortion},
                        Case{"an unknown disk", noDisk, Fdisk::ErrorCode::kNoDisk}}) {
    EXPECT_EQ(m.manager().ChangePortion(c.request).GetCode(), c.code) << c.what;
    EXPECT_TRUE(m.driver->RestartRequired()) << c.what;
  }
  // The hint of the refused change stays out of memory.
  EXPECT_STRNE(m.group()->FindByName("Volume1")->driveHint, "H:");
  EXPECT_EQ(m.Ldmtool("show volume " + std::string(kGroupGuid) + " Volume1"), records);

  unsigned int created = 0;
  EXPECT_EQ(m.manager()
                .CreatePortion(m.Create(Fdisk::LdmVolTypeSimple, 100, true, {{m.ids[0], 100, 0, 0, 0}, {9999, 1, 0, 0, 0}}),
                               created)
                .GetCode(),
            Fdisk::ErrorCode::kNoDisk);
  EXPECT_EQ(m.manager().CreatePortion(m.Create(Fdisk::LdmVolTypeSimple, 1000000, true), created).GetCode(),
            Fdisk::ErrorCode::kLdmNoAutoRequest);
}

// A member failing the writes of its private area: create, change and
// delete return the failure, and the next write gives the group as before
// the failed change plus the new one.
TEST(LdmPortionOps, AFailedDatabaseWriteIsReturnedAndUndone) {
  Machine m;
  ASSERT_TRUE(m.error.empty()) << m.error;
  Fdisk::LdmDisk* second = m.driver->GetLocalLdmComputer()->FindDiskByLuid(m.ids[1]);
  ASSERT_NE(second, nullptr);
  const std::list<unsigned long long> sectors = second->GetBackupSectors();
  for (unsigned long long s : sectors) m.faulty[1]->FailSector(s, Fdisk::DiskOpWrite);

  unsigned int created = 0;
  EXPECT_TRUE(m.manager().CreatePortion(m.Create(Fdisk::LdmVolTypeSimple, 300, true), created).Failed());
  EXPECT_EQ(created, 0u);
  const unsigned int first = m.group()->FindByName("Volume1")->luid;
  Fdisk::NamedVars::VarContainer grow = m.Change(first, true);
  (void)grow.Set(Key::VolumeSize, 1500ull);
  (void)grow.Set(Key::ModifyVolumeType, false);
  (void)grow.Set(Key::OpRequest, std::deque<Fdisk::LdmOpRequest>{{m.ids[0], 500, 0, 0, 0}});
  EXPECT_TRUE(m.manager().ChangePortion(grow).Failed());
  EXPECT_EQ(m.group()->GetVolumeSize(m.group()->FindByName("Volume1")), 1000u) << "the growth is undone";
  Fdisk::NamedVars::VarContainer d;
  (void)d.Set(Key::PortionID, first);
  EXPECT_TRUE(m.manager().DeletePortion(d).Failed());
  EXPECT_NE(m.group()->FindByName("Volume1"), nullptr) << "the deletion is undone";

  m.faulty[1]->ClearFaults();
  ASSERT_TRUE(m.manager().CreatePortion(m.Create(Fdisk::LdmVolTypeSimple, 300, true), created).IsSuccess());
  EXPECT_EQ(m.Show("Volume1", "size"), "1000");
  EXPECT_EQ(m.Show(m.Name(created), "size"), "300");
}

}  // namespace portion_ops_test
