// Dynamic disks leaving their group on generated groups loaded through the
// engine: an empty MBR disk reverted to basic keeps only its OEM partition
// and loses its private headers, an empty GPT disk keeps its EFI system and
// reserved partitions, sfdisk, sgdisk and ldmtool read the results; and a
// foreign group's disk imported with its volume, which ldmtool then finds
// in the one group.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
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

namespace convert_basic_test {

using Testing::Quote;

constexpr unsigned long long kSectors = 20480;
const char kHome[] = "73000000-0000-0000-0000-0000000000ee";
const char kForeign[] = "74000000-0000-0000-0000-0000000000ee";

// "Home": Disk1 empty, Disk2 with a simple volume. "Away": one disk with
// a spanned volume over two stretches.
std::string Description(bool gpt, bool away) {
  const char* g = gpt ? R"(, "gpt": true)" : "";
  std::ostringstream d;
  if (!away) {
    d << R"({"group": "Home", "guid": ")" << kHome << R"(", "disks": [
 {"name": "Disk1", "guid": "e3000000-0000-0000-0000-000000000011", "stamp": 5, "sectors": )" << kSectors << g << R"(},
 {"name": "Disk2", "guid": "e3000000-0000-0000-0000-000000000012", "stamp": 5, "sectors": )" << kSectors << g << R"(}],
 "volumes": [{"name": "Volume1", "kind": "simple", "parts": [{"disk": 1, "start": 100, "size": 800}]}]})";
  } else {
    d << R"({"group": "Away", "guid": ")" << kForeign << R"(", "host": "11112222-3333-4444-5555-666677778888", "disks": [
 {"name": "Disk1", "guid": "e4000000-0000-0000-0000-000000000011", "stamp": 5, "sectors": )" << kSectors << g << R"(}],
 "volumes": [{"name": "Volume1", "kind": "spanned", "volume_guid": "e4000000-0000-0000-0000-0000000000f1", "parts": [{"disk": 0, "start": 0, "size": 300},
                                                            {"disk": 0, "start": 1000, "size": 500}]}]})";
  }
  return d.str();
}

// The disks as the revert finds them after a conversion: an MBR disk with
// an OEM partition kept before its 0x42 partition, a GPT disk with an EFI
// system and a reserved partition before its LDM data partition.
std::string Reshape(bool gpt, const std::string& image) {
  if (!gpt)
    return "printf 'label: dos\\nstart=63, size=937, type=de\\nstart=1000, size=" + std::to_string(kSectors - 1000) +
           ", type=42\\n' | sfdisk -q --no-reread --no-tell-kernel --wipe never " + Quote(image) + " >/dev/null";
  const unsigned long long privateStart = kSectors - 34 - 2048;
  return "sgdisk -a 1 -d 1 -n 1:2048:4095 -t 1:EF00 -n 3:4096:8191 -t 3:0C01 -n 4:8192:" +
         std::to_string(privateStart - 1) + " -t 4:AF9B60A0-1431-4F62-BC68-3311714A69AD " + Quote(image) + " >/dev/null";
}

class Made {
 public:
  static const Made& Get(bool gpt) {
    static std::map<bool, std::unique_ptr<Made>> all;
    std::unique_ptr<Made>& made = all[gpt];
    if (!made) made.reset(new Made(gpt));
    return *made;
  }
  const std::string& Error() const { return m_error; }
  std::string Home(unsigned int i) const { return m_dir.Join("home/Disk" + std::to_string(i + 1) + ".img"); }
  std::string Away() const { return m_dir.Join("away/Disk1.img"); }

 private:
  explicit Made(bool gpt) {
    m_error = Testing::MissingPrograms({"python3", "ldmtool", "jq", "sfdisk", "sgdisk", "cmp", "dd", "md5sum"});
    if (!m_error.empty()) return;
    const std::string maker = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make-dynamic-disks.py";
    for (const bool away : {false, true}) {
      const std::string out = m_dir.Join(away ? "away" : "home"), json = out + ".json";
      std::FILE* f = std::fopen(json.c_str(), "w");
      std::fputs(Description(gpt, away).c_str(), f);
      std::fclose(f);
      if (Testing::RunShell("mkdir -p " + Quote(out) + " && python3 " + Quote(maker) + " " + Quote(json) + " " +
                            Quote(out) + " >/dev/null") != 0)
        m_error = "make-dynamic-disks.py failed";
    }
    if (m_error.empty() && Testing::RunShell(Reshape(gpt, Home(0))) != 0) m_error = "reshaping Disk1 failed";
  }
  Testing::TempDir m_dir;
  std::string m_error;
};

// The home group's two disks and, with `away`, the foreign disk, loaded
// through the engine behind faulty wrappers.
class Machine {
 public:
  Machine(bool gpt, bool withForeign) {
    const Made& made = Made::Get(gpt);
    error = made.Error();
    if (!error.empty()) return;
    Fdisk::Mbr::InstallDriver();
    Fdisk::Gpt::InstallDriver();
    Fdisk::Ldm::InstallDriver();
    std::vector<std::string> sources = {made.Home(0), made.Home(1)};
    if (withForeign) sources.push_back(made.Away());
    for (std::size_t i = 0; i < sources.size(); ++i) {
      images.push_back(dir.Join("d" + std::to_string(i) + ".img"));
      if (Testing::RunShell("cp --sparse=always " + Quote(sources[i]) + " " + Quote(images[i])) != 0) error = "cp";
      files.push_back(Testing::FileDisk::Open(images[i], 512, Testing::FdiskGeometry{63, 0}));
      faulty.push_back(std::make_unique<Testing::FaultyDisk>(files.back().get()));
      ids.push_back(computer().AddDisk(std::make_unique<Testing::FdiskClassicDisk>(faulty.back().get())));
    }
    Load();
  }
  void Load() {
    manager().Refresh(Fdisk::PSManager::Mode::Full);
    model = nullptr;
    for (const auto& [id, d] : computer().GetPSDriverFactory().GetDriversPool())
      if (auto* found = dynamic_cast<Fdisk::PSLdmDriver*>(d)) model = found->GetLocalLdmComputer();
    home = away = nullptr;
    for (Fdisk::LdmDgAccess* g = model != nullptr ? model->groups : nullptr; g != nullptr; g = g->next)
      (std::strncmp(g->groupGuid, kHome, 36) == 0 ? home : away) = g;
  }
  Fdisk::Computer& computer() { return master.RealStage().GetComputer(computerId); }
  Fdisk::PSManager& manager() { return computer().GetPSManager(); }
  Fdisk::PSDriverFactory& factory() { return computer().GetPSDriverFactory(); }
  template <class D>
  D* Driver() {
    for (const auto& [id, d] : factory().GetDriversPool())
      if (auto* found = dynamic_cast<D*>(d)) return found;
    return nullptr;
  }
  Fdisk::LdmDisk* Disk(unsigned int i) const {
    for (Fdisk::LdmDisk* d = model->disks; d != nullptr; d = d->nextInComputer)
      if (d->disk != nullptr && d->GetLuid() == ids[i]) return d;
    return nullptr;
  }
  std::string Ldmtool(const std::vector<unsigned int>& on, const std::string& what) const {
    std::string args;
    for (unsigned int i : on) args += " -d " + Quote(images[i]);
    return Testing::Capture("ldmtool" + args + " " + what + " 2>/dev/null");
  }
  std::string Sums() const {
    std::string all;
    for (const std::string& i : images) all += Testing::Capture("md5sum < " + Quote(i));
    return all;
  }
  static std::string Records(const Fdisk::LdmDgAccess* g) {
    std::ostringstream out;
    for (const Fdisk::LdmRecord* r = g->records; r != nullptr; r = r->next)
      out << r->kind << ' ' << r->rid << ' ' << r->name << ' ' << r->childCount << ' ' << r->diskFlags << ';';
    for (const Fdisk::LdmDisk* d = g->disks; d != nullptr; d = d->nextInGroup) out << d->rid << '/' << d->state << ',';
    out << (g->primaryDisk != nullptr ? g->primaryDisk->rid : 0);
    return out.str();
  }
  // The volume device of the volume whose record has that GUID.
  Fdisk::SimpleDisk* Device(const unsigned char* guid) {
    for (const auto& [id, p] : manager().GetHeadLayer()) {
      if (dynamic_cast<Fdisk::LdmLocation*>(p.GetLocation()) == nullptr) continue;
      for (Fdisk::LdmDgAccess* g = model->groups; g != nullptr; g = g->next)
        if (const Fdisk::LdmRecord* r = g->FindVolumeByLuid(id); r != nullptr && std::memcmp(r->volumeGuid, guid, 16) == 0)
          return p.GetSimpleDisk();
    }
    return nullptr;
  }

  Testing::TempDir dir;
  Testing::FdiskScopedMaster master;
  unsigned int computerId = master.RealStage().OpenComputer();
  std::vector<std::string> images;
  std::vector<std::unique_ptr<Testing::FileDisk>> files;
  std::vector<std::unique_ptr<Testing::FaultyDisk>> faulty;
  std::vector<unsigned int> ids;
  Fdisk::LdmComputer* model = nullptr;
  Fdisk::LdmDgAccess* home = nullptr;
  Fdisk::LdmDgAccess* away = nullptr;
  std::string error;
};

bool SectorIsZero(const std::string& image, unsigned long long sector) {
  return Testing::Capture("dd if=" + Quote(image) + " bs=512 skip=" + std::to_string(sector) +
                          " count=1 status=none | tr -d '\\0' | wc -c") == "0\n";
}

TEST(ConvertToBasic, AnEmptyMbrDiskKeepsOnlyItsOemPartition) {
  Machine m(false, false);
  ASSERT_EQ(m.error, "");
  ASSERT_NE(m.home, nullptr);
  Fdisk::LdmDisk* disk = m.Disk(0);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->state, Fdisk::LdmDiskDynamic);
  const unsigned long long p = disk->privateStart;
  ASSERT_EQ(p, kSectors - 2048);
  ASSERT_FALSE(SectorIsZero(m.images[0], 6));
  m.home->primaryDisk = disk;

  // A disk that still carries a volume is refused and nothing changes.
  const std::string sums = m.Sums(), records = Machine::Records(m.home);
  EXPECT_EQ(m.home->ConvertDiskToBasic(m.Disk(1), false, m.factory()).GetCode(), Fdisk::ErrorCode::kLdmDiskNotEmpty);
  ASSERT_TRUE(m.Driver<Fdisk::PSMbrDriver>()->Commit().IsSuccess());
  EXPECT_EQ(m.Sums(), sums);
  EXPECT_EQ(Machine::Records(m.home), records);

  ASSERT_TRUE(m.home->ConvertDiskToBasic(disk, false, m.factory()).IsSuccess());
  EXPECT_EQ(disk->state, Fdisk::LdmDiskBasic);
  EXPECT_EQ(disk->group, nullptr);
  EXPECT_EQ(disk->rid, 0u);
  EXPECT_EQ(m.home->primaryDisk, m.Disk(1));
  EXPECT_EQ(m.home->disks, m.Disk(1));
  EXPECT_EQ(m.home->disks->nextInGroup, nullptr);
  ASSERT_TRUE(m.Driver<Fdisk::PSMbrDriver>()->Commit().IsSuccess());
  ASSERT_TRUE(m.home->Commit().IsSuccess());

  EXPECT_EQ(Testing::Capture("sfdisk -d " + Quote(m.images[0]) + " | grep '^/' | sed 's/.*: //'"),
            "start=          63, size=         937, type=de\n");
  for (const unsigned long long sector : {6ull, p + 1856, p + 2047}) EXPECT_TRUE(SectorIsZero(m.images[0], sector)) << sector;
  EXPECT_EQ(m.Ldmtool({0}, "scan"), "[]\n");
  EXPECT_EQ(m.Ldmtool({0, 1}, "show diskgroup " + std::string(kHome) + " | jq -j '.disks | length'"), "1");
  EXPECT_EQ(m.Ldmtool({0, 1}, "show diskgroup " + std::string(kHome) + " | jq -r '.volumes[]'"), "Volume1\n");
}

TEST(ConvertToBasic, AnEmptyGptDiskKeepsItsSystemAndReservedPartitions) {
  Machine m(true, false);
  ASSERT_EQ(m.error, "");
  ASSERT_NE(m.home, nullptr);
  Fdisk::LdmDisk* disk = m.Disk(0);
  ASSERT_NE(disk, nullptr);
  ASSERT_TRUE(disk->IsGptDisk());
  ASSERT_TRUE(m.home->ConvertDiskToBasic(disk, false, m.factory()).IsSuccess());
  EXPECT_EQ(disk->state, Fdisk::LdmDiskBasic);
  ASSERT_TRUE(m.Driver<Fdisk::PSGptDriver>()->Commit().IsSuccess());
  ASSERT_TRUE(m.home->Commit().IsSuccess());
  const std::string types = Testing::Capture("sgdisk -p " + Quote(m.images[0]) + " | awk '/^ +[0-9]/{print $2, $6}'");
  EXPECT_EQ(types, "2048 EF00\n4096 0C01\n") << types;
  EXPECT_NE(Testing::Capture("sgdisk -v " + Quote(m.images[0])).find("No problems found"), std::string::npos);
  EXPECT_EQ(m.Ldmtool({0}, "scan"), "[]\n");
  EXPECT_EQ(m.Ldmtool({0, 1}, "show diskgroup " + std::string(kHome) + " | jq -j '.disks | length'"), "1");
}

// Failures while reverting are answered and leave the disk in its group.
TEST(ConvertToBasic, FailuresAreAnswered) {
  for (const bool gpt : {false, true}) {
    SCOPED_TRACE(gpt ? "GPT" : "MBR");
    Machine m(gpt, false);
    ASSERT_EQ(m.error, "");
    Fdisk::LdmDisk* disk = m.Disk(0);
    const std::string records = Machine::Records(m.home);
    // A partition its driver does not know: the delete request is refused.
    std::unique_ptr<Fdisk::PSPortion> stale;
    for (const auto& [id, portion] : m.model->portions) {
      Fdisk::LdmLowerLayerVisitor kind(portion);
      if (!portion.IsEmpty() && ((kind.isMbr && kind.mbr->GetType() == 0x42 && kind.mbr->GetDiskId() == m.ids[0]) ||
                                 (kind.isGpt && kind.gptLocation->GetDiskId() == m.ids[0] &&
                                  kind.gptLocation->GetPartitionType() == Fdisk::LdmGptDataType())))
        stale = std::make_unique<Fdisk::PSPortion>(portion.GetDriverId(), portion.GetLocation()->Clone(), false,
                                                   Fdisk::SimpleDiskRestricted::IOMode::Normal);
    }
    ASSERT_NE(stale, nullptr);
    m.model->portions.emplace(stale->GetID(), *stale);
    EXPECT_TRUE(m.home->ConvertDiskToBasic(disk, false, m.factory()).Failed());
    EXPECT_EQ(disk->group, m.home);
    EXPECT_EQ(Machine::Records(m.home), records);
    m.model->portions.erase(stale->GetID());
    if (!gpt) {
      // The private headers cannot be cleared.
      m.faulty[0]->FailSector(6, Fdisk::DiskOpWrite);
      EXPECT_TRUE(m.home->ConvertDiskToBasic(disk, false, m.factory()).Failed());
      EXPECT_EQ(disk->group, m.home);
      EXPECT_EQ(disk->state, Fdisk::LdmDiskDynamic);
      EXPECT_EQ(Machine::Records(m.home), records);
    }
    // Only detached: the disk leaves the group, nothing is written.
    const std::string sums = m.Sums();
    ASSERT_TRUE(m.home->RemoveFromDiskToBasic(m.Disk(1)).IsSuccess());
    EXPECT_EQ(m.Disk(1)->state, Fdisk::LdmDiskBasic);
    EXPECT_EQ(m.home->disks, disk);
    EXPECT_EQ(m.home->primaryDisk, disk);
    EXPECT_EQ(m.Sums(), sums);
  }
}

TEST(ImportForeignDisks, TheDiskAndItsVolumeJoinTheGroup) {
  for (const bool gpt : {false, true}) {
    SCOPED_TRACE(gpt ? "GPT" : "MBR");
    Machine m(gpt, true);
    ASSERT_EQ(m.error, "");
    ASSERT_NE(m.home, nullptr);
    ASSERT_NE(m.away, nullptr);
    EXPECT_EQ(m.Ldmtool({0, 1, 2}, "scan | jq -j length"), "2");
    const Fdisk::LdmRecord* foreignVolume = m.away->FindByName("Volume1");
    ASSERT_NE(foreignVolume, nullptr);
    unsigned char guid[16];
    std::memcpy(guid, foreignVolume->volumeGuid, 16);
    Fdisk::SimpleDisk* device = m.Device(guid);
    ASSERT_NE(device, nullptr);
    std::vector<unsigned char> data(800 * 512);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + (i >> 10));
    ASSERT_TRUE(device->IoOp(Fdisk::DiskOpWrite, 0, data.data(), 800).IsSuccess());

    // A disk of this group is no foreign disk: refused before anything.
    const std::string sums = m.Sums(), home = Machine::Records(m.home), away = Machine::Records(m.away);
    Fdisk::LdmDisk* own[] = {m.Disk(0)};
    EXPECT_EQ(m.home->ImportForeignDisks(m.away, own, 1).GetCode(), Fdisk::ErrorCode::kLdmNoDiskByRid);
    EXPECT_EQ(Machine::Records(m.home), home);
    EXPECT_EQ(Machine::Records(m.away), away);
    EXPECT_EQ(m.Sums(), sums);

    Fdisk::LdmDisk* moved[] = {m.Disk(2)};
    ASSERT_TRUE(m.home->ImportForeignDisks(m.away, moved, 1).IsSuccess());
    EXPECT_EQ(moved[0]->group, m.home);
    EXPECT_STREQ(moved[0]->groupName, "Home");
    EXPECT_EQ(m.away->disks, nullptr);
    const Fdisk::LdmRecord* record = m.home->FindByRid(moved[0]->rid);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->kind, Fdisk::LdmRecordDisk);
    EXPECT_EQ(record->diskFlags, 0u);
    ASSERT_TRUE(m.home->Commit().IsSuccess());

    EXPECT_EQ(m.Ldmtool({0, 1, 2}, "scan | jq -j length"), "1");
    EXPECT_EQ(m.Ldmtool({0, 1, 2}, "show diskgroup " + std::string(kHome) + " | jq -j '.disks | length'"), "3");
    EXPECT_EQ(m.Ldmtool({0, 1, 2}, "show diskgroup " + std::string(kHome) + " | jq -r '.volumes | sort | join(\",\")'"),
              "Volume1,Volume2\n");
    EXPECT_EQ(m.Ldmtool({0, 1, 2}, "show volume " + std::string(kHome) + " Volume2 | jq -j '\"\\(.type) \\(.size)\"'"),
              "spanned 800");
    m.Load();
    ASSERT_EQ(m.away, nullptr);
    device = m.Device(guid);
    ASSERT_NE(device, nullptr);
    std::vector<unsigned char> back(data.size());
    ASSERT_TRUE(device->IoOp(Fdisk::DiskOpRead, 0, back.data(), 800).IsSuccess());
    EXPECT_EQ(back, data);
  }
}

// A header that cannot be rewritten ends the import with its error.
TEST(ImportForeignDisks, AFailedStepEndsTheImport) {
  Machine m(false, true);
  ASSERT_EQ(m.error, "");
  Fdisk::LdmDisk* moved[] = {m.Disk(2)};
  m.faulty[2]->FailAll();
  const Common::Error e = m.home->ImportForeignDisks(m.away, moved, 1);
  EXPECT_EQ(e.GetCode(), Fdisk::ErrorCode::kLdmDiskIo);
  // The disk stays where it was.
  EXPECT_EQ(moved[0]->group, m.away);
  EXPECT_EQ(m.away->disks, moved[0]);
}

}  // namespace convert_basic_test
