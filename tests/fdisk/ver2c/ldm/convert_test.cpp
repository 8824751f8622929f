// Conversion of basic disks to dynamic through the engine, on images made
// by sfdisk and sgdisk with real file systems: ldmtool reads the group the
// conversion wrote, the partition tables are read back by sfdisk and sgdisk,
// and the file systems read through the new volumes are checked by their
// own tools. The fresh database is compared byte for byte with the test
// generator's, the placement is checked against its rules, and refused
// writes and partition requests leave the former table in place.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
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
#include "fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "fdisk/ver2c/ldm/trace_log.h"
#include "fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/ps_manager.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/fdisk_engine.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace convert_test {

using Testing::Quote;

constexpr unsigned long long kMiB = 2048;  // sectors

// Keeps the first bytes written to each sector: the fresh database, before
// the commit writes over it.
class RecordingDisk : public Fdisk::SimpleDisk {
 public:
  explicit RecordingDisk(Fdisk::SimpleDisk* inner) : m_inner(inner) {
    m_sectorSize = inner->GetSectorSize();
    m_maxAbsSector = inner->GetMaxAbsSector();
    m_maxLocus = inner->GetMaxLocus();
  }
  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override {
    if (op == Fdisk::DiskOpWrite && record)
      for (unsigned long long i = 0; i < count; ++i)
        first.emplace(start + i, std::string(static_cast<const char*>(buffer) + i * 512, 512));
    return m_inner->IoOp(op, start, buffer, count);
  }
  std::map<unsigned long long, std::string> first;
  bool record = true;

 private:
  Fdisk::SimpleDisk* m_inner;
};

// Scheme drivers that refuse a chosen request: the `pass` requests of that
// kind before it are let through. Every creation's primary flag is noted.
struct Script {
  std::string kind;
  int pass = 0;
  int refusals = 1000000;
  int seen = 0;
  std::vector<bool> primaryFlags;
};
Script& TheScript() {
  static Script script;
  return script;
}
bool Refuse(const char* kind) {
  Script& s = TheScript();
  if (s.kind != kind) return false;
  const int n = s.seen++;
  return n >= s.pass && n < s.pass + s.refusals;
}

template <typename Base>
class Scripted : public Base {
 public:
  [[nodiscard]] Common::Error CreatePortion(const Fdisk::NamedVars::VarContainer& request,
                                            unsigned int& id) override {
    if (request.Contains(Fdisk::NamedVars::Key::PrimaryFlag.Text()))
      TheScript().primaryFlags.push_back(Fdisk::NamedVars::Get(request, Fdisk::NamedVars::Key::PrimaryFlag));
    if (Refuse("create")) {
      id = 0;
      return Testing::FdiskInjectedError();
    }
    // A driver that answers success and makes nothing.
    if (Refuse("ignore")) {
      id = 0;
      return Common::Error();
    }
    return Base::CreatePortion(request, id);
  }
  [[nodiscard]] Common::Error ChangePortion(const Fdisk::NamedVars::VarContainer& request) override {
    return Refuse("change") ? Testing::FdiskInjectedError() : Base::ChangePortion(request);
  }
  [[nodiscard]] Common::Error DeletePortion(const Fdisk::NamedVars::VarContainer& request) override {
    return Refuse("delete") ? Testing::FdiskInjectedError() : Base::DeletePortion(request);
  }
  [[nodiscard]] Common::Error Commit() override {
    return Refuse("commit") ? Testing::FdiskInjectedError() : Base::Commit();
  }
};

class Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    // Looked for once: each look is a child process.
    static const std::string missing =
        Testing::MissingPrograms({"python3", "ldmtool", "jq", "sfdisk", "sgdisk", "mkntfs", "ntfscp", "ntfsls",
                                  "ntfsfix", "mkfs.vfat", "mcopy", "mdir", "fsck.vfat", "dd", "cmp", "truncate"});
    ASSERT_EQ(missing, "");
    Fdisk::Mbr::InstallDriver();
    Fdisk::Gpt::InstallDriver();
    Fdisk::Ldm::InstallDriver();
    TheScript() = Script();
    unsigned int n = 0;
    Fdisk::LdmSetGuidSource([n](unsigned char* guid) mutable {
      std::memset(guid, 0, 16);
      guid[0] = 0x5a;
      guid[15] = static_cast<unsigned char>(++n);
    });
    Fdisk::LdmSetClock([] { return 0x01DB000000000000ull; });
  }
  void TearDown() override {
    Fdisk::Mbr::InstallDriver();
    Fdisk::Gpt::InstallDriver();
    TheScript() = Script();
    Fdisk::LdmSetGuidSource({});
    Fdisk::LdmSetClock({});
  }

  // An image file of `sectors` with the sfdisk script or sgdisk arguments
  // given; file systems are put in afterwards.
  std::string MakeMbr(const std::string& name, unsigned long long sectors, const std::string& script) {
    const std::string path = dir.Join(name);
    EXPECT_EQ(Testing::RunShell("truncate -s " + std::to_string(sectors * 512) + " " + Quote(path) +
                                " && printf '%s' " + Quote(script) + " | sfdisk -q " + Quote(path) + " >/dev/null"),
              0);
    return path;
  }
  std::string MakeGpt(const std::string& name, unsigned long long sectors, const std::string& arguments) {
    const std::string path = dir.Join(name);
    EXPECT_EQ(Testing::RunShell("truncate -s " + std::to_string(sectors * 512) + " " + Quote(path) +
                                " && sgdisk -o -a 1 " + arguments + " " + Quote(path) + " >/dev/null"),
              0);
    return path;
  }
  // An NTFS file system with two files, or a FAT one, written into the
  // image at `start` for `size` sectors.
  void PutNtfs(const std::string& image, unsigned long long start, unsigned long long size) {
    const std::string part = dir.Join("part.ntfs"), file = dir.Join("hello.txt");
    ASSERT_EQ(Testing::RunShell("rm -f " + Quote(part) + " && truncate -s " + std::to_string(size * 512) + " " +
                                Quote(part) + " && mkntfs -q -F -f -s 512 -p " + std::to_string(start) +
                                " -L Data " + Quote(part) + " >/dev/null 2>&1 && echo hello > " + Quote(file) +
                                " && ntfscp -q " + Quote(part) + " " + Quote(file) + " hello.txt && ntfscp -q " +
                                Quote(part) + " " + Quote(file) + " second.txt && dd if=" + Quote(part) +
                                " of=" + Quote(image) + " bs=512 seek=" + std::to_string(start) +
                                " conv=notrunc,sparse status=none && rm -f " + Quote(part)),
              0);
  }
  void PutFat(const std::string& image, unsigned long long start, unsigned long long size) {
    const std::string part = dir.Join("part.fat"), file = dir.Join("fat.txt");
    ASSERT_EQ(Testing::RunShell("rm -f " + Quote(part) + " && truncate -s " + std::to_string(size * 512) + " " +
                                Quote(part) + " && mkfs.vfat -n FATVOL " + Quote(part) + " >/dev/null && echo fat > " +
                                Quote(file) + " && mcopy -i " + Quote(part) + " " + Quote(file) +
                                " ::FAT.TXT && dd if=" + Quote(part) + " of=" + Quote(image) + " bs=512 seek=" +
                                std::to_string(start) + " conv=notrunc,sparse status=none && rm -f " + Quote(part)),
              0);
  }

  // The scheme drivers of the next refresh refuse as the script says.
  static void UseScriptedDrivers(const std::string& kind, int pass) {
    TheScript().kind = kind;
    TheScript().pass = pass;
    Fdisk::PSDriverFactory::SetDriverMaker(Fdisk::PSDriverFactory::SlotMbr,
                                           [] { return std::make_unique<Scripted<Fdisk::PSMbrDriver>>(); });
    Fdisk::PSDriverFactory::SetDriverMaker(Fdisk::PSDriverFactory::SlotGpt,
                                           [] { return std::make_unique<Scripted<Fdisk::PSGptDriver>>(); });
  }
  static std::string Checksum(const std::string& image) {
    return Testing::Capture("md5sum < " + Quote(image));
  }

  // The image as an engine disk, optionally behind a wrapper made from its
  // file device.
  unsigned int Add(const std::string& image,
                   std::function<Fdisk::SimpleDisk*(Fdisk::SimpleDisk*)> wrap = nullptr) {
    files.push_back(Testing::FileDisk::Open(image, 512, Testing::FdiskGeometry{63, 254}));
    Fdisk::SimpleDisk* device = files.back().get();
    if (wrap) device = wrap(device);
    images.push_back(image);
    return computer().AddDisk(std::make_unique<Testing::FdiskClassicDisk>(device));
  }
  void Load() {
    manager().Refresh(Fdisk::PSManager::Mode::Full);
    ldm = nullptr;
    for (const auto& [id, d] : factory().GetDriversPool())
      if (auto* found = dynamic_cast<Fdisk::PSLdmDriver*>(d)) ldm = found;
    if (ldm != nullptr) return;
    // A machine of basic disks only keeps no dynamic-disk driver after its
    // refresh; the conversion runs on one made over the same layers, as
    // the deploy of the dynamic layer does.
    own = std::make_unique<Fdisk::PSLdmDriver>();
    (void)own->GetProperties().Set(Fdisk::NamedVars::Key::StageID, master.RealStageId());
    (void)own->GetProperties().Set(Fdisk::NamedVars::Key::ComputerID, computerId);
    ASSERT_TRUE(own->Refresh(manager().GetRawLayer(), manager().GetHeadLayer()).IsSuccess());
    ldm = own.get();
  }
  Fdisk::LdmComputer* Model() { return ldm->GetLocalLdmComputer(); }
  Fdisk::LdmDisk* Disk(unsigned int id) { return Model()->FindDiskByLuid(id); }
  // The machine's group, made when there is none.
  Fdisk::LdmDgAccess* Group(Fdisk::LdmDisk* disk) {
    if (Model()->groups != nullptr) return Model()->groups;
    Fdisk::LdmDgAccess* made = nullptr;
    EXPECT_TRUE(Model()->CreateNewRawDgFromScratch(disk, &made).IsSuccess());
    return made;
  }
  Common::Error Convert(unsigned int id, bool write = true) {
    Fdisk::LdmDisk* disk = Disk(id);
    if (disk == nullptr) return Common::Error(COMMON_LOCATION, 0x101C06);
    return Group(disk)->ConvertDiskToDynamic(disk, false, nullptr, write, factory());
  }

  // ldmtool over the images, one command.
  std::string Tool(const std::string& command) const {
    std::string args;
    for (const std::string& i : images) args += " -d " + Quote(i);
    return Testing::Capture("ldmtool" + args + " " + command + " 2>/dev/null");
  }
  std::string GroupGuid() const { return Tool("scan | jq -j '.[0]'"); }
  // Each volume of the group as "name type size disk start size" of its
  // one partition, ldmtool's view.
  std::vector<std::string> Volumes() const {
    std::vector<std::string> out;
    const std::string g = GroupGuid();
    std::istringstream names(Tool("show diskgroup " + g + " | jq -r '.volumes[]'"));
    std::string name;
    while (names >> name) {
      const std::string volume = Tool("show volume " + g + " " + name + " | jq -j '\"\\(.type) \\(.size) \"'");
      std::istringstream parts(Tool("show volume " + g + " " + name + " | jq -r '.partitions[]'"));
      std::string part, where;
      while (parts >> part)
        where += Tool("show partition " + g + " " + part + " | jq -j '\"\\(.disk) \\(.start) \\(.size)\"'");
      out.push_back(volume + where);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The bytes of the volume over absolute sector `start` of the disk,
  // read through its portion in the dynamic-disk driver, into a file.
  std::string VolumeFile(unsigned int diskId, unsigned long long start) {
    const Fdisk::PSPortion* found = nullptr;
    for (const auto& [id, p] : manager().GetHeadLayer()) {
      if (dynamic_cast<Fdisk::LdmLocation*>(p.GetLocation()) == nullptr) continue;
      for (Fdisk::LdmDgAccess* g = Model()->groups; g != nullptr; g = g->next) {
        const Fdisk::LdmRecord* r = g->FindVolumeByLuid(id);
        if (r == nullptr || r->firstChild == nullptr || r->firstChild->firstChild == nullptr) continue;
        const Fdisk::LdmDisk* d = g->FindLdmDiskByRid(r->firstChild->firstChild->diskRid);
        if (d != nullptr && d->GetLuid() == diskId && d->publicStart + r->firstChild->firstChild->start == start)
          found = &p;
      }
    }
    if (found == nullptr) return "";
    const unsigned long long sectors = found->GetSimpleDisk()->GetMaxAbsSector() + 1;
    std::vector<char> data(sectors * 512);
    if (found->GetSimpleDisk()->IoOp(Fdisk::DiskOpRead, 0, data.data(), sectors).Failed()) return "";
    const std::string path = dir.Join("volume" + std::to_string(start));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return path;
  }
  // "start size type" of each partition sfdisk lists, and the boot mark.
  static std::string Sfdisk(const std::string& image) {
    return Testing::Capture("sfdisk -J " + Quote(image) +
                            " | jq -j '.partitiontable.partitions[] | \"\\(.start) \\(.size) \\(.type)\\(if .bootable "
                            "then \" *\" else \"\" end);\"'");
  }
  // "start end type name" of each GPT partition sgdisk lists.
  static std::string Sgdisk(const std::string& image) {
    return Testing::Capture("sgdisk -p " + Quote(image) +
                            " | awk '/^Number/{p=1;next} p&&NF{printf \"%s %s %s\", $2, $3, $6; for(i=7;i<=NF;i++) "
                            "printf \" %s\", $i; printf \";\"}'");
  }

  Fdisk::Computer& computer() { return master.RealStage().GetComputer(computerId); }
  Fdisk::PSManager& manager() { return computer().GetPSManager(); }
  Fdisk::PSDriverFactory& factory() { return computer().GetPSDriverFactory(); }

  Testing::TempDir dir;
  Testing::FdiskScopedMaster master;
  unsigned int computerId = master.RealStage().OpenComputer();
  std::vector<std::unique_ptr<Testing::FileDisk>> files;
  std::vector<std::unique_ptr<Fdisk::SimpleDisk>> wrappers;
  std::vector<std::string> images;
  Fdisk::PSLdmDriver* ldm = nullptr;
  std::unique_ptr<Fdisk::PSLdmDriver> own;
};

// The last sector of the Windows geometry of a disk of `sectors` sectors
// with 63 sectors a track, less the private area.
unsigned long long PrivateStart(unsigned long long sectors) { return (sectors / 63) * 63 - 1 - 2047; }

TEST_F(Conversion, AnMbrDiskWithNtfsBecomesOneDynamicDiskWithItsVolume) {
  const unsigned long long sectors = 256 * kMiB;
  const std::string image = MakeMbr("ntfs.img", sectors, "2048,204800,7,*\n");
  PutNtfs(image, 2048, 204800);
  RecordingDisk* recorder = nullptr;
  const unsigned int id = Add(image, [&](Fdisk::SimpleDisk* inner) {
    wrappers.push_back(std::make_unique<RecordingDisk>(inner));
    recorder = static_cast<RecordingDisk*>(wrappers.back().get());
    return recorder;
  });
  Load();
  ASSERT_TRUE(Convert(id).IsSuccess());
  const unsigned long long p = PrivateStart(sectors);
  EXPECT_EQ(Disk(id)->privateStart, p);
  EXPECT_EQ(Disk(id)->databaseState, Fdisk::LdmDatabaseValid);

  EXPECT_EQ(Tool("scan | jq -j length"), "1");
  const std::string name = Tool("show diskgroup " + GroupGuid() + " | jq -j '.disks[0]'");
  EXPECT_EQ(Tool("show disk " + GroupGuid() + " " + name + " | jq -j '\"\\(.[\"data-start\"]) \\(.[\"data-size\"])\"'"),
            "63 " + std::to_string(p - 63));
  EXPECT_EQ(Volumes(), std::vector<std::string>{"simple 204800 " + name + " " + std::to_string(2048 - 63) + " 204800"});
  // Only 0x42 partitions, the former one first with its boot mark.
  const std::string table = Sfdisk(image);
  EXPECT_EQ(table.substr(0, table.find(';')), "2048 204800 42 *");
  std::istringstream entries(table);
  std::string entry;
  while (std::getline(entries, entry, ';')) EXPECT_NE(entry.find(" 42"), std::string::npos) << entry;
  EXPECT_EQ(Testing::Capture("dd if=" + Quote(image) + " bs=512 skip=6 count=1 status=none | head -c 8"), "PRIVHEAD");

  // The fresh database as it was first written equals the generator's
  // empty private area for the same place, GUIDs and time.
  const Fdisk::LdmDisk* disk = Disk(id);
  const std::string reference = dir.Join("reference.img"), json = dir.Join("area.json");
  {
    std::FILE* f = std::fopen(json.c_str(), "w");
    std::fprintf(f,
                 "{\"private\": %llu, \"public\": [63, %llu], \"stamp\": %llu, \"disk_guid\": \"%s\", \"host\": \"%s\", "
                 "\"group_guid\": \"%s\", \"group\": \"%s\"}",
                 p, p - 63, 0x01DB000000000000ull, disk->diskGuid, disk->hostGuid, disk->groupGuid, disk->groupName);
    std::fclose(f);
  }
  ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(sectors * 512) + " " + Quote(reference) + " && python3 " +
                              Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make-dynamic-disks.py") +
                              " --fresh " + Quote(json) + " " + Quote(reference)),
            0);
  std::FILE* ref = std::fopen(reference.c_str(), "rb");
  unsigned int compared = 0;
  for (const auto& [sector, bytes] : recorder->first) {
    if (sector != 6 && sector < p) continue;  // the partition table's sectors
    std::string expected(512, '\0');
    ASSERT_EQ(std::fseek(ref, static_cast<long>(sector * 512), SEEK_SET), 0);
    ASSERT_EQ(std::fread(expected.data(), 1, 512, ref), 512u);
    EXPECT_EQ(bytes, expected) << "sector " << sector;
    ++compared;
  }
  std::fclose(ref);
  // Three header copies, four tables of contents, two log sectors, the
  // database header and the slots.
  EXPECT_EQ(compared, 3u + 4u + 2u + 1u + 1480u);

  // Read back through the engine: the former NTFS volume with its files.
  Load();
  const std::string bytes = VolumeFile(id, 2048);
  ASSERT_NE(bytes, "");
  EXPECT_EQ(Testing::Capture("ntfsls -f " + Quote(bytes) + " 2>/dev/null | sort | tr '\\n' ' '"),
            "hello.txt second.txt ");
  EXPECT_EQ(Testing::RunShell("ntfsfix -n " + Quote(bytes) + " >/dev/null 2>&1"), 0);
}

TEST_F(Conversion, AnMbrDiskKeepsItsFrontOemPartitionAndEveryFileSystem) {
  const unsigned long long sectors = 128 * kMiB;
  const std::string image =
      MakeMbr("oem.img", sectors, "2048,2048,12\n4096,40960,7,*\n45056,32768,c\n");
  PutNtfs(image, 4096, 40960);
  PutFat(image, 45056, 32768);
  const unsigned int id = Add(image);
  Load();
  ASSERT_TRUE(Convert(id).IsSuccess());
  // The public area starts behind the kept OEM partition.
  EXPECT_EQ(Disk(id)->publicStart, 4096u);

  const std::string table = Sfdisk(image);
  std::vector<std::string> entries;
  std::istringstream in(table);
  for (std::string e; std::getline(in, e, ';');) entries.push_back(e);
  ASSERT_GE(entries.size(), 3u) << table;
  // Recreated second, behind the partition over the first track's end.
  EXPECT_EQ(entries[1], "2048 2048 12") << table;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (i != 1) {
      EXPECT_NE(entries[i].find(" 42"), std::string::npos) << table;
    }
  EXPECT_NE(table.find("4096 40960 42 *;"), std::string::npos) << table;
  EXPECT_EQ(std::count(table.begin(), table.end(), '*'), 1) << table;

  const std::string name = Tool("show diskgroup " + GroupGuid() + " | jq -j '.disks[0]'");
  EXPECT_EQ(Volumes(), (std::vector<std::string>{"simple 32768 " + name + " 40960 32768",
                                                 "simple 40960 " + name + " 0 40960"}));
  Load();
  const std::string ntfs = VolumeFile(id, 4096), fat = VolumeFile(id, 45056);
  ASSERT_NE(ntfs, "");
  ASSERT_NE(fat, "");
  EXPECT_EQ(Testing::Capture("ntfsls -f " + Quote(ntfs) + " 2>/dev/null | sort | tr '\\n' ' '"), "hello.txt second.txt ");
  EXPECT_EQ(Testing::RunShell("ntfsfix -n " + Quote(ntfs) + " >/dev/null 2>&1"), 0);
  EXPECT_NE(Testing::Capture("mdir -b -i " + Quote(fat) + " ::"), "");
  EXPECT_NE(Testing::Capture("mdir -b -i " + Quote(fat) + " ::").find("FAT.TXT"), std::string::npos);
  EXPECT_EQ(Testing::RunShell("fsck.vfat -n " + Quote(fat) + " >/dev/null 2>&1"), 0);
}

// Disks that cannot become dynamic are refused before anything is written,
// and the ones at the edge convert.
TEST_F(Conversion, MbrEdgeCases) {
  const unsigned long long sectors = 64 * kMiB;
  const unsigned long long p = PrivateStart(sectors);
  struct Row {
    const char* what;
    std::string script;
    unsigned int code;
  };
  const std::vector<Row> rows = {
      {"a partition ending exactly at the private area", "2048," + std::to_string(p - 2048) + ",7\n", 0},
      {"one sector more", "2048," + std::to_string(p - 2047) + ",7\n", 0x10901B},
      {"an OEM partition behind a data partition", "2048,20480,7\n40960,2048,de\n", 0x10901B},
      {"a logical OEM partition in front", "2048,20000,5\n4096,2048,12\n40960,2048,7\n", 0x10901B},
      {"no partition at all", "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row on a computer of its own.
    computerId = master.RealStage().OpenComputer();
    images.clear();
    own.reset();
    const std::string image = MakeMbr(std::string("edge") + std::to_string(&r - rows.data()) + ".img", sectors,
                                      r.script.empty() ? "label: dos\n" : r.script);
    const std::string before = Checksum(image);
    const unsigned int id = Add(image);
    Load();
    const Common::Error e = Convert(id);
    EXPECT_EQ(e.GetCode(), r.code);
    if (r.code != 0) {
      EXPECT_EQ(Checksum(image), before);
      continue;
    }
    EXPECT_EQ(Tool("scan | jq -j length"), "1");
    EXPECT_EQ(Disk(id)->publicStart, 63u);
    EXPECT_EQ(Disk(id)->publicLength, p - 63);
    if (r.script.empty()) {
      EXPECT_EQ(Volumes(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(Volumes().size(), 1u);
    }
  }
}

TEST_F(Conversion, ARefusedPrimaryCreationMakesThisAndEveryLaterRegionLogical) {
  // The free region behind the partition, refused as a primary one, goes
  // into a new extended partition.
  const std::string image = MakeMbr("logical.img", 64 * kMiB, "2048,2048,7\n");
  UseScriptedDrivers("create", 0);
  TheScript().refusals = 1;
  const unsigned int id = Add(image);
  Load();
  const Common::Error e = Convert(id);
  ASSERT_TRUE(e.IsSuccess()) << std::hex << e.GetCode() << " " << e.GetSuberror().GetCode() << " flags "
                             << TheScript().primaryFlags.size() << " " << Sfdisk(image);
  ASSERT_GE(TheScript().primaryFlags.size(), 2u);
  EXPECT_TRUE(TheScript().primaryFlags[0]);
  for (std::size_t i = 1; i < TheScript().primaryFlags.size(); ++i) EXPECT_FALSE(TheScript().primaryFlags[i]) << i;
  EXPECT_EQ(Tool("scan | jq -j length"), "1");
  EXPECT_EQ(Volumes().size(), 1u);
  // Every partition sfdisk lists is 0x42, or the extended container.
  std::istringstream entries(Sfdisk(image));
  for (std::string entry; std::getline(entries, entry, ';');)
    EXPECT_TRUE(entry.find(" 42") != std::string::npos || entry.find(" 5") != std::string::npos) << entry;
}

// The GPT driver of the refresh, and whether it still shows a free region
// of the disk.
bool HasFreeGptRegion(Fdisk::PSDriverFactory& factory, unsigned int diskId) {
  for (const auto& [id, d] : factory.GetDriversPool()) {
    if (dynamic_cast<Fdisk::PSGptDriver*>(d) == nullptr) continue;
    for (const auto& [pid, portion] : d->GetLayer()) {
      auto* l = dynamic_cast<Fdisk::GptLocation*>(portion.GetLocation());
      if (l != nullptr && l->GetDiskId() == diskId && portion.IsEmpty()) return true;
    }
  }
  return false;
}

TEST_F(Conversion, GptDisksGetTheirReservedMetadataAndDataPartitions) {
  const unsigned long long sectors = 128 * kMiB;
  struct Row {
    const char* what;
    std::string layout;
    unsigned long long data;  // the data partition's start
  };
  const std::vector<Row> rows = {
      {"free space at the end", "-n 1:2048:34815 -t 1:ef00 -n 2:34816:116735 -t 2:0700", 34816},
      {"a reserved partition", "-n 1:2048:34815 -t 1:ef00 -n 2:34816:67583 -t 2:0c01 -n 3:67584:149503 -t 3:0700",
       67584},
      {"a metadata partition already",
       "-n 1:2048:34815 -t 1:ef00 -n 2:34816:38911 -t 2:0c01 -n 3:38912:40959 -t 3:4201 -n 4:40960:122879 -t 4:0700",
       40960},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    computerId = master.RealStage().OpenComputer();
    images.clear();
    own.reset();
    const std::string image = MakeGpt(std::string("gpt") + std::to_string(&r - rows.data()) + ".img", sectors, r.layout);
    PutFat(image, 2048, 32768);
    PutNtfs(image, r.data, 81920);
    const unsigned int id = Add(image);
    Load();
    ASSERT_TRUE(Convert(id).IsSuccess());
    EXPECT_FALSE(HasFreeGptRegion(factory(), id));

    const std::string table = Sgdisk(image);
    EXPECT_NE(table.find("EF00"), std::string::npos) << table;
    EXPECT_NE(table.find("0C01"), std::string::npos) << table;
    // A metadata partition made by sgdisk keeps its own name.
    EXPECT_NE(table.find(r.data == 40960 ? "38912 40959 4201" : "4201 LDM metadata partition"), std::string::npos)
        << table;
    EXPECT_NE(table.find("4200 LDM data partition"), std::string::npos) << table;
    EXPECT_EQ(table.find("0700"), std::string::npos) << table;
    EXPECT_NE(Testing::Capture("sgdisk -v " + Quote(image)).find("No problems found"), std::string::npos);

    EXPECT_EQ(Tool("scan | jq -j length"), "1");
    const std::string name = Tool("show diskgroup " + GroupGuid() + " | jq -j '.disks[0]'");
    EXPECT_EQ(Volumes(), std::vector<std::string>{"simple 81920 " + name + " " +
                                                  std::to_string(r.data - Disk(id)->publicStart) + " 81920"});
    Load();
    const std::string ntfs = VolumeFile(id, r.data);
    ASSERT_NE(ntfs, "");
    EXPECT_EQ(Testing::Capture("ntfsls -f " + Quote(ntfs) + " 2>/dev/null | sort | tr '\\n' ' '"),
              "hello.txt second.txt ");
    EXPECT_EQ(Testing::RunShell("ntfsfix -n " + Quote(ntfs) + " >/dev/null 2>&1"), 0);
  }
}

// Where the areas go on GPT disks, from conversions with the write flag off:
// nothing reaches the image, and the disk's database is one made in memory.
TEST_F(Conversion, GptPlacement) {
  struct Row {
    const char* what;
    unsigned long long sectors;
    std::string layout;
    unsigned int code;
    unsigned long long reserved;      // made by the placement, 0 for none
    unsigned long long privateStart;  // where the private area goes
  };
  const unsigned long long esp = 34816;  // the end of a 16 MiB ESP at 2048
  const std::vector<Row> rows = {
      {"20 GiB", 20ull << 21, "", 0, 262144, 34 + 262144 - 2048},
      {"10 GiB", 10ull << 21, "", 0, 65536, 34 + 65536 - 2048},
      {"a last free region of 40000", esp + 40000 + 33, "-n 1:2048:34815 -t 1:ef00", 0, 40000, esp + 37952},
      {"a last free region of exactly 2048", esp + 2048 + 33, "-n 1:2048:34815 -t 1:ef00", 0, 0, esp},
      {"a last free region of 2000", esp + 2000 + 33, "-n 1:2048:34815 -t 1:ef00", 0x10901C, 0, 0},
      {"a reserved partition under 2304 sectors", 64 * kMiB, "-n 1:2048:34815 -t 1:ef00 -n 2:34816:36863 -t 2:0c01",
       0x10901B, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    computerId = master.RealStage().OpenComputer();
    images.clear();
    own.reset();
    const std::string image = MakeGpt(std::string("place") + std::to_string(&r - rows.data()) + ".img", r.sectors,
                                      r.layout);
    RecordingDisk* recorder = nullptr;
    const unsigned int id = Add(image, [&](Fdisk::SimpleDisk* inner) {
      wrappers.push_back(std::make_unique<RecordingDisk>(inner));
      recorder = static_cast<RecordingDisk*>(wrappers.back().get());
      return recorder;
    });
    Load();
    EXPECT_EQ(Convert(id, false).GetCode(), r.code);
    // Not one sector written.
    EXPECT_TRUE(recorder->first.empty());
    if (r.code != 0) continue;
    const Fdisk::LdmDisk* disk = Disk(id);
    EXPECT_EQ(disk->databaseState, Fdisk::LdmDatabaseCreated);
    EXPECT_EQ(disk->privateStart, r.privateStart);
    // The reserved partition in the driver's layer: what the placement
    // made, less the private area carved from its end.
    unsigned long long reserved = 0, metadata = 0;
    for (const auto& [pid, d] : factory().GetDriversPool())
      for (const auto& [id2, portion] : d->GetLayer()) {
        auto* l = dynamic_cast<Fdisk::GptLocation*>(portion.GetLocation());
        if (l == nullptr || l->GetDiskId() != id || portion.IsEmpty()) continue;
        if (l->GetPartitionType() == Fdisk::LdmGptReservedType()) reserved = l->GetSize();
        if (l->GetPartitionType() == Fdisk::LdmGptMetadataType()) metadata = l->GetStart();
      }
    EXPECT_EQ(reserved, r.reserved == 0 ? 0 : r.reserved - 2048);
    EXPECT_EQ(metadata, r.privateStart);
    if (r.layout.empty()) {
      // The reserved partition at the front: the public area behind it,
      // clear of the backup table.
      EXPECT_EQ(disk->publicStart, 34 + r.reserved);
      EXPECT_EQ(disk->publicLength, r.sectors - disk->publicStart - 34);
    } else {
      EXPECT_EQ(disk->publicStart + disk->publicLength, r.privateStart - (r.reserved == 0 ? 0 : r.reserved - 2048));
    }
  }
}

TEST_F(Conversion, ASecondDiskJoinsTheGroupOfTheFirst) {
  const unsigned long long sectors = 64 * kMiB;
  const std::string first = MakeMbr("one.img", sectors, "2048,20480,7\n");
  const std::string second = MakeMbr("two.img", sectors, "2048,10240,83\n");
  const unsigned int a = Add(first), b = Add(second);
  Load();
  ASSERT_TRUE(Convert(a).IsSuccess());
  Fdisk::LdmDgAccess* group = Model()->groups;
  ASSERT_NE(group, nullptr);
  unsigned char header[512];
  std::memcpy(header, group->databaseHeader, 512);
  ASSERT_TRUE(Convert(b).IsSuccess());
  EXPECT_EQ(Model()->groups, group);
  EXPECT_EQ(group->primaryDisk, Disk(a));
  // Only the commit's counts and stamp differ.
  EXPECT_EQ(std::memcmp(header, group->databaseHeader, 0x75), 0);

  EXPECT_EQ(Tool("scan | jq -j length"), "1");
  EXPECT_EQ(Tool("show diskgroup " + GroupGuid() + " | jq -j '.disks | length'"), "2");
  EXPECT_EQ(Volumes().size(), 2u);
  const unsigned long long config = PrivateStart(sectors) + 17;
  const std::string region = " bs=512 skip=" + std::to_string(config) + " count=1481 status=none";
  EXPECT_EQ(Testing::RunShell("dd if=" + Quote(first) + region + " of=" + Quote(dir.Join("c1")) + " && dd if=" +
                              Quote(second) + region + " of=" + Quote(dir.Join("c2")) + " && cmp " +
                              Quote(dir.Join("c1")) + " " + Quote(dir.Join("c2"))),
            0);
}

// A refused write or partition request stops the conversion with its error;
// the partition table and the partition's bytes stay as they were.
TEST_F(Conversion, FailuresLeaveTheFormerTable) {
  const unsigned long long sectors = 64 * kMiB;
  const unsigned long long p = PrivateStart(sectors);
  struct Row {
    const char* what;
    unsigned long long sector;  // a write refused there
    std::string kind;           // or a request refused
    int pass;
    unsigned int code;
  };
  const std::vector<Row> rows = {
      {"a header copy", p + 2047, "", 0, 0x102801},
      {"a table of contents", p + 2045, "", 0, 0x102801},
      {"the database header", p + 17, "", 0, 0x102801},
      {"a record slot", p + 17 + 700, "", 0, 0x102801},
      {"the re-type", 0, "change", 0, 0x102801},
      {"the re-type's commit", 0, "commit", 0, 0x102801},
      {"the free region's creation", 0, "create", 0, 0x102801},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    computerId = master.RealStage().OpenComputer();
    images.clear();
    own.reset();
    TheScript() = Script();
    Fdisk::Mbr::InstallDriver();
    if (!r.kind.empty()) UseScriptedDrivers(r.kind, r.pass);
    const std::string image = MakeMbr(std::string("fail") + std::to_string(&r - rows.data()) + ".img", sectors,
                                      "2048,20480,7,*\n");
    ASSERT_EQ(Testing::RunShell("dd if=/dev/urandom of=" + Quote(image) +
                                " bs=512 seek=2048 count=20480 conv=notrunc status=none"),
              0);
    const std::string table = Testing::Capture("sfdisk -d " + Quote(image));
    const std::string bytes = Testing::Capture("dd if=" + Quote(image) + " bs=512 skip=2048 count=20480 status=none | md5sum");
    const unsigned int id = Add(image, [&](Fdisk::SimpleDisk* inner) {
      auto faulty = std::make_unique<Testing::FaultyDisk>(inner);
      if (r.sector != 0) faulty->FailSector(r.sector, Fdisk::DiskOpWrite);
      wrappers.push_back(std::move(faulty));
      return wrappers.back().get();
    });
    Load();
    const Common::Error e = Convert(id);
    EXPECT_TRUE(e.Contains(r.code)) << std::hex << e.GetCode();
    EXPECT_EQ(Testing::Capture("sfdisk -d " + Quote(image)).find("start=        2048, size=       20480"),
              table.find("start=        2048, size=       20480"));
    // Before the table is touched it is exactly as it was; a refusal in the
    // phase may leave the partition re-typed, but in its place.
    if (r.kind.empty() || r.kind == "change") {
      EXPECT_EQ(Testing::Capture("sfdisk -d " + Quote(image)), table);
    }
    EXPECT_EQ(Testing::Capture("dd if=" + Quote(image) + " bs=512 skip=2048 count=20480 status=none | md5sum"), bytes);
  }
}

// A refused deletion while the table of a disk with a kept OEM partition
// is rewritten: the former partitions are put back, each in its place.
TEST_F(Conversion, ARefusedDeletionInTheRewritePutsTheTableBack) {
  const std::string image = MakeMbr("rewrite.img", 64 * kMiB, "2048,2048,12\n4096,20480,7,*\n");
  UseScriptedDrivers("delete", 0);
  TheScript().refusals = 1;
  const unsigned int id = Add(image);
  Load();
  EXPECT_TRUE(Convert(id).Contains(0x102801));
  const std::string table = Sfdisk(image);
  EXPECT_NE(table.find("2048 2048 12;"), std::string::npos) << table;
  EXPECT_NE(table.find("4096 20480 42 *;"), std::string::npos) << table;
}

// The GPT phase writes its table once, at its end: a refusal anywhere
// leaves the former table on the disk, and a refusal before the database
// is written takes back the reserved partition the placement made.
TEST_F(Conversion, GptFailuresLeaveTheFormerTable) {
  const unsigned long long sectors = 128 * kMiB;
  struct Row {
    const char* what;
    std::string kind;
    int pass;
    unsigned long long sector;  // or a write refused there
  };
  const std::vector<Row> rows = {
      {"the reserved partition's creation", "create", 0, 0},
      {"the metadata partition's creation", "create", 1, 0},
      {"the reserved partition's shrinking", "change", 0, 0},
      {"the data partition's deletion", "delete", 0, 0},
      {"the table's commit", "commit", 0, 0},
      {"a header copy", "", 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    computerId = master.RealStage().OpenComputer();
    images.clear();
    own.reset();
    TheScript() = Script();
    Fdisk::Gpt::InstallDriver();
    if (!r.kind.empty()) UseScriptedDrivers(r.kind, r.pass);
    const std::string image = MakeGpt(std::string("gptfail") + std::to_string(&r - rows.data()) + ".img", sectors,
                                      "-n 1:2048:34815 -t 1:ef00 -n 2:34816:51199 -t 2:0700");
    ASSERT_EQ(Testing::RunShell("dd if=/dev/urandom of=" + Quote(image) +
                                " bs=512 seek=34816 count=16384 conv=notrunc status=none"),
              0);
    const std::string state = "sgdisk -p " + Quote(image) + " && dd if=" + Quote(image) +
                              " bs=512 skip=34816 count=16384 status=none | md5sum";
    const std::string before = Testing::Capture(state);
    // The private area lies at the end of the reserved partition the
    // placement puts at the end of the disk.
    const unsigned long long header = sectors - 34;
    const unsigned int id = Add(image, [&](Fdisk::SimpleDisk* inner) {
      auto faulty = std::make_unique<Testing::FaultyDisk>(inner);
      if (r.sector != 0) faulty->FailSector(header, Fdisk::DiskOpWrite);
      wrappers.push_back(std::move(faulty));
      return wrappers.back().get();
    });
    Load();
    const Common::Error e = Convert(id);
    EXPECT_TRUE(e.Contains(0x102801)) << std::hex << e.GetCode();
    EXPECT_EQ(Testing::Capture(state), before);
    if (r.sector != 0) {
      // The reserved partition made for the placement is gone again.
      bool reserved = false;
      for (const auto& [pid, d] : factory().GetDriversPool())
        for (const auto& [id2, portion] : d->GetLayer()) {
          auto* l = dynamic_cast<Fdisk::GptLocation*>(portion.GetLocation());
          if (l != nullptr && l->GetDiskId() == id && !portion.IsEmpty() &&
              l->GetPartitionType() == Fdisk::LdmGptReservedType())
            reserved = true;
        }
      EXPECT_FALSE(reserved);
    }
  }
}

// A retained volume on a converted disk: a refused request or commit of
// its partition changes neither the table nor the records.
TEST_F(Conversion, ARefusedRetainedVolumeLeavesTableAndRecords) {
  for (const char* kind : {"delete", "create", "commit"}) {
    SCOPED_TRACE(kind);
    computerId = master.RealStage().OpenComputer();
    images.clear();
    own.reset();
    UseScriptedDrivers("", 0);
    const std::string image = MakeMbr(std::string("retain-") + kind + ".img", 64 * kMiB, "2048,20480,7\n");
    const unsigned int id = Add(image);
    Load();
    ASSERT_TRUE(Convert(id).IsSuccess());
    Load();
    Fdisk::LdmDgAccess* group = Model()->groups;
    ASSERT_NE(group, nullptr);
    const std::string table = Testing::Capture("sfdisk -d " + Quote(image));
    auto records = [&] {
      std::string out;
      for (const Fdisk::LdmRecord* r = group->records; r != nullptr; r = r->next)
        out += std::to_string(r->kind) + r->name + ";";
      return out;
    };
    const std::string before = records();
    TheScript().kind = kind;
    TheScript().seen = 0;
    TheScript().refusals = 1;
    Fdisk::LdmRequestSpace request{Disk(id)->rid, 4096, 0, 0, 0};
    unsigned int luid = 0;
    const Common::Error e = group->CreateVolume(Fdisk::LdmVolTypeSimple, 4096, 1, 128, &request, 1, 7, &luid, 0,
                                                &factory(), true, false, true);
    EXPECT_TRUE(e.Contains(0x102801)) << std::hex << e.GetCode();
    EXPECT_EQ(records(), before);
    EXPECT_EQ(Testing::Capture("sfdisk -d " + Quote(image)), table);
    // The driver's layer is back too: the next commit writes the table
    // as it was.
    TheScript().kind.clear();
    for (const auto& [pid, d] : factory().GetDriversPool())
      if (dynamic_cast<Fdisk::PSMbrDriver*>(d) != nullptr) {
        EXPECT_TRUE(d->Commit().IsSuccess());
      }
    EXPECT_EQ(Testing::Capture("sfdisk -d " + Quote(image)), table);
  }
}

// The GPT steps on their own: a start in no free region, a region the
// driver leaves free, and a disk whose last region is a data partition.
TEST_F(Conversion, GptStepsRefuseWhatTheyCannotDo) {
  UseScriptedDrivers("", 0);
  const std::string image = MakeGpt("steps.img", 64 * kMiB, "-n 1:2048:34815 -t 1:ef00 -n 2:34816:100000 -t 2:0700");
  const unsigned int id = Add(image);
  Load();
  Fdisk::LdmDisk* disk = Disk(id);
  Fdisk::LdmDgAccess* group = Group(disk);
  unsigned int gpt = 0;
  for (const auto& [pid, d] : factory().GetDriversPool())
    if (dynamic_cast<Fdisk::PSGptDriver*>(d) != nullptr) gpt = pid;
  ASSERT_NE(gpt, 0u);
  auto layer = [&] {
    std::string out;
    for (const auto& [pid, portion] : factory().GetDriver(gpt).GetLayer()) {
      auto* l = dynamic_cast<Fdisk::GptLocation*>(portion.GetLocation());
      if (l != nullptr) out += std::to_string(l->GetStart()) + "+" + std::to_string(l->GetSize()) + ";";
    }
    return out;
  };
  const std::string before = layer();

  // Sector 40000 lies in the data partition.
  Common::Error e = group->CreateGptPartitionAt(gpt, factory(), disk, 40000, 2048, true, false);
  EXPECT_EQ(e.GetCode(), 0x10900Fu);
  EXPECT_NE(e.GetSuberror().GetText().size(), 0u);
  EXPECT_EQ(layer(), before);

  // No reserved or metadata partition and a data partition last: nothing
  // may give the private area its sectors.
  const std::string last = MakeGpt("last.img", 64 * kMiB, "-n 1:2048:34815 -t 1:ef00 -n 2:34816:131038 -t 2:0700");
  computerId = master.RealStage().OpenComputer();
  images.clear();
  own.reset();
  const unsigned int lastId = Add(last);
  Load();
  for (const auto& [pid, d] : factory().GetDriversPool())
    if (dynamic_cast<Fdisk::PSGptDriver*>(d) != nullptr) gpt = pid;
  const std::string full = layer();
  Fdisk::LdmDisk* lastDisk = Disk(lastId);
  EXPECT_EQ(Group(lastDisk)->ConvertDiskToDynamicGptInternal(lastDisk, factory(), nullptr).GetCode(), 0x10901Bu);
  EXPECT_EQ(layer(), full);

  // A driver that leaves a region free after its creation request.
  computerId = master.RealStage().OpenComputer();
  images.clear();
  own.reset();
  UseScriptedDrivers("ignore", 0);
  const unsigned int third = Add(MakeGpt("ignore.img", 64 * kMiB, "-n 1:2048:34815 -t 1:ef00 -n 2:34816:40959 -t 2:4201"));
  Load();
  Fdisk::LdmDisk* thirdDisk = Disk(third);
  thirdDisk->publicStart = 2048;
  e = Group(thirdDisk)->ConvertDiskToDynamicGptInternal(thirdDisk, factory(), nullptr, false);
  EXPECT_EQ(e.GetCode(), 0x10900Fu);
}

// With the write flag off an MBR conversion builds its objects in memory:
// the volume's records and a re-typed table in the driver's layer, and not
// one sector written.
TEST_F(Conversion, WithoutTheWriteFlagNothingIsWritten) {
  const std::string image = MakeMbr("dry.img", 64 * kMiB, "2048,20480,7,*\n");
  RecordingDisk* recorder = nullptr;
  const unsigned int id = Add(image, [&](Fdisk::SimpleDisk* inner) {
    wrappers.push_back(std::make_unique<RecordingDisk>(inner));
    recorder = static_cast<RecordingDisk*>(wrappers.back().get());
    return recorder;
  });
  Load();
  ASSERT_TRUE(Convert(id, false).IsSuccess());
  EXPECT_TRUE(recorder->first.empty());
  const Fdisk::LdmDisk* disk = Disk(id);
  EXPECT_EQ(disk->databaseState, Fdisk::LdmDatabaseCreated);
  EXPECT_EQ(disk->state, Fdisk::LdmDiskDynamic);
  unsigned int volumes = 0;
  for (const Fdisk::LdmRecord* r = disk->group->records; r != nullptr; r = r->next)
    if (r->kind == Fdisk::LdmRecordVolume && r->firstChild != nullptr && r->firstChild->firstChild != nullptr &&
        r->firstChild->firstChild->start + disk->publicStart == 2048 && r->volumeSize == 20480)
      ++volumes;
  EXPECT_EQ(volumes, 1u);
  unsigned int retyped = 0;
  for (const auto& [pid, portion] : Model()->portions) {
    auto* l = dynamic_cast<Fdisk::MbrLocation*>(portion.GetLocation());
    if (l != nullptr && l->GetDiskId() == id && l->GetStart() == 2048 && l->GetType() == 0x42) ++retyped;
  }
  EXPECT_EQ(retyped, 1u);
  EXPECT_EQ(Testing::Capture("sfdisk -d " + Quote(image)).find("type=42"), std::string::npos);
}

// The commit and the log reset come last; their failures are answered.
// The calls a whole conversion makes are counted once, then the last (the
// log reset's write) and one of the commit's are refused on copies.
TEST_F(Conversion, TheCommitsAndTheLogResetsFailuresAreAnswered) {
  const std::string image = MakeMbr("last.img", 64 * kMiB, "2048,20480,7\n");
  auto run = [&](const std::string& copy, unsigned int failCall, unsigned int& calls) {
    computerId = master.RealStage().OpenComputer();
    images.clear();
    own.reset();
    EXPECT_EQ(Testing::RunShell("cp --sparse=always " + Quote(image) + " " + Quote(copy)), 0);
    Testing::FaultyDisk* faulty = nullptr;
    const unsigned int id = Add(copy, [&](Fdisk::SimpleDisk* inner) {
      auto made = std::make_unique<Testing::FaultyDisk>(inner);
      faulty = made.get();
      wrappers.push_back(std::move(made));
      return faulty;
    });
    Load();
    if (failCall != 0) faulty->FailCall(failCall);
    const Common::Error e = Convert(id);
    calls = faulty->Calls();
    return e;
  };
  unsigned int total = 0, ignored = 0;
  ASSERT_TRUE(run(dir.Join("count.img"), 0, total).IsSuccess());
  EXPECT_TRUE(run(dir.Join("reset.img"), total, ignored).Contains(0x102801));
  // The commit's last rewrite of the log, before the reset's two sectors.
  EXPECT_TRUE(run(dir.Join("commit.img"), total - 4, ignored).Contains(0x102801));
}

}  // namespace convert_test
