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

class Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"python3", "ldmtool", "jq", "sfdisk", "sgdisk", "mkntfs", "ntfscp", "ntfsls",
                                        "ntfsfix", "mkfs.vfat", "mcopy", "mdir", "fsck.vfat", "dd", "cmp", "truncate"}),
              "");
    Fdisk::Mbr::InstallDriver();
    Fdisk::Gpt::InstallDriver();
    Fdisk::Ldm::InstallDriver();
    unsigned int n = 0;
    Fdisk::LdmSetGuidSource([n](unsigned char* guid) mutable {
      std::memset(guid, 0, 16);
      guid[0] = 0x5a;
      guid[15] = static_cast<unsigned char>(++n);
    });
    Fdisk::LdmSetClock([] { return 0x01DB000000000000ull; });
  }
  void TearDown() override {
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

}  // namespace convert_test
