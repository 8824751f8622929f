// GRUB legacy disks made by GRUB legacy's own shell (data/make-grub-legacy-
// disks): the boot sectors it writes, the block lists it leaves in track 0
// and in stage2's first sector, checked against xxd and debugfs's bmap, and
// the configuration path it stores.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/text_table.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/mount_function.h"
#include "common/endian.h"
#include "products/kiv/cfg_os/grub_supp/grub1_activation.h"
#include "products/kiv/cfg_os/grub_supp/grub1_loader.h"
#include "products/kiv/cfg_os/grub_supp/grub1_stage.h"
#include "products/kiv/cfg_os/grub_supp/grub_errors.h"
#include "products/kiv/kiv_da/supp.h"
#include "testing/boot_model.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/made_once.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace grub_legacy_disks_test {

std::vector<unsigned long long> Sectors(const std::vector<kiv::grub_stage_extent>& extents) {
  std::vector<unsigned long long> sectors;
  for (const kiv::grub_stage_extent& e : extents)
    for (unsigned int i = 0; i < e.len; ++i) sectors.push_back(static_cast<unsigned long long>(e.start) + i);
  return sectors;
}

class GrubLegacyDisks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mke2fs", "debugfs", "dd", "xxd", "apt-get", "dpkg-deb", "e2fsck", "sgdisk", "md5sum"}), "");
    // Made once per build directory; the tests read them and copy a disk
    // they change.
    const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/data/make-grub-legacy-disks");
    s_made = Testing::MadeOnce("grub-legacy-disks", Testing::FileText(script), [&](const std::string& folder) {
      return Testing::RunShell(script + " " + Testing::Quote(folder)) == 0;
    });
    ASSERT_NE(s_made, "") << "grub-legacy (apt-get download) and libc6-i386";
  }
  static std::string Made(const std::string& name) { return s_made + "/" + name; }

  std::unique_ptr<kiv::disk_info> Disk(const std::string& kind) {
    Testing::BootModelComputer computer;
    Testing::BootModelDisk disk = Testing::DiskRowFromImage(Made(kind + ".img"));
    disk.image = Made(kind + ".img");
    disk.sectors = 65536;
    computer.disks.push_back(disk);
    m_model.Computers().push_back(computer);
    return m_model.Disk(static_cast<unsigned int>(m_model.Computers().size() - 1), 0);
  }
  static kiv::Grub1::MBR Mbr(const std::string& kind) {
    kiv::Grub1::MBR mbr;
    std::vector<unsigned char> bytes = Testing::ReadFile(Made(kind + ".img"), 0, 512);
    std::copy(bytes.begin(), bytes.end(), mbr.bytes.begin());
    return mbr;
  }
  // The disk sectors of stage2's first `count` sectors, from debugfs bmap.
  static std::vector<unsigned long long> Bmap(const std::string& kind, unsigned long long count) {
    const std::string blocks = std::to_string((count + 1) / 2 - 1);
    std::istringstream out(Testing::Capture("for i in $(seq 0 " + blocks + "); do echo \"bmap boot/grub/stage2 $i\"; done | debugfs -f - " +
                                            Made(kind + ".part") + " 2>/dev/null"));
    std::vector<unsigned long long> sectors;
    for (std::string line; std::getline(out, line);) {
      if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) continue;
      const unsigned long long block = std::stoull(line);
      sectors.push_back(2048 + block * 2);
      sectors.push_back(2048 + block * 2 + 1);
    }
    sectors.resize(static_cast<size_t>(count));
    return sectors;
  }
  static unsigned long long Stage2Size(const std::string& kind) {
    const std::string text = Testing::Capture("debugfs -R 'stat boot/grub/stage2' " + Made(kind + ".part") +
                                              " 2>/dev/null | sed -n 's/.*Size: \\([0-9]*\\).*/\\1/p' | head -n 1");
    return std::stoull(text);
  }

  static std::string s_made;
  Testing::BootModel m_model;
};

std::string GrubLegacyDisks::s_made;

TEST_F(GrubLegacyDisks, SetupPutsStage15InTrack0) {
  const kiv::Grub1::MBR mbr = Mbr("setup");
  EXPECT_TRUE(mbr.Check());
  auto disk = Disk("setup");
  auto image = kiv::BootImage::CreateStage15FromDisk(mbr, *disk);
  // The block list as xxd shows it: the entry at the end of the stage's
  // first sector.
  const std::string hex = Testing::Capture("xxd -s " + std::to_string(mbr.StageSector() * 512 + 0x1F8) + " -l 8 -p " +
                                           Made("setup.img"));
  std::vector<unsigned char> entry;
  for (size_t i = 0; i + 1 < hex.size() && entry.size() < 8; i += 2) entry.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  ASSERT_EQ(entry.size(), 8u);
  const kiv::grub_stage_extent expected = kiv::grub_stage_extent::Decode(entry.data());
  ASSERT_EQ(image->GetExtents().size(), 2u);
  EXPECT_EQ(image->GetExtents()[0], (kiv::grub_stage_extent{mbr.StageSector(), 1, static_cast<unsigned short>(mbr.StageSegment())}));
  EXPECT_EQ(image->GetExtents()[1], expected);
  EXPECT_EQ(mbr.StageSector(), 1u) << "track 0";
  EXPECT_TRUE(image->IsValid());
  const kiv::StageHeader header(image->GetCachedContent());
  EXPECT_TRUE(header.IsStage1_5());
  EXPECT_EQ(header.GetStage2Path(), "/boot/grub/stage2");

  // The stage2 that stage1.5 loads holds the configuration path; it is
  // read through the ext driver from the partition GRUB set up.
  m_model.Computers()[0].disks[0].partitions.at(0).ownDriver = true;
  auto partition = m_model.Partition(0, 0, 0);
  kiv::BootImage stage2(*disk, partition.get());
  stage2.LoadFromFile(0x800, kiv::GetStage2Filename());
  EXPECT_EQ(stage2.GetPath(), "boot/grub/stage2");
  EXPECT_EQ(stage2.GetConfigPath(), "boot/grub/menu.lst");
  EXPECT_TRUE(kiv::StageHeader(stage2.GetCachedContent()).IsStage2());
}

TEST_F(GrubLegacyDisks, InstallLinksStage2ByItsBlockList) {
  const kiv::Grub1::MBR mbr = Mbr("install");
  EXPECT_TRUE(mbr.Check());
  auto disk = Disk("install");
  auto image = kiv::BootImage::CreateStage15FromDisk(mbr, *disk);
  const unsigned long long size = Stage2Size("install");
  const unsigned long long count = (size + 511) / 512;
  const std::vector<unsigned long long> bmap = Bmap("install", count);
  ASSERT_FALSE(bmap.empty());
  EXPECT_EQ(mbr.StageSector(), bmap[0]) << "the stage sector is stage2's first, as bmap shows it";
  EXPECT_EQ(Sectors(image->GetExtents()), bmap);
  EXPECT_TRUE(image->IsValid());
  EXPECT_EQ(image->GetConfigPath(), "boot/grub/menu.lst");
  EXPECT_TRUE(kiv::StageHeader(image->GetCachedContent()).IsStage2());

  // The same stage2 found as a file on the ext2 partition through the ext
  // driver: its sector map, asked for sector by sector with GSEC, must give
  // the block list GRUB wrote, the gap of the indirect block included.
  ASSERT_EQ(FileSystemProbes::GetProbe(FileSystemProbes::kExt), &MountExt2FileSystemImplementation);
  m_model.Computers()[0].disks[0].partitions.at(0).ownDriver = true;
  auto partition = m_model.Partition(0, 0, 0);
  kiv::BootImage stage2(*disk, partition.get());
  stage2.LoadFromFile(0x800, kiv::GetStage2Filename());
  EXPECT_EQ(stage2.GetPath(), "boot/grub/stage2");
  EXPECT_EQ(Sectors(stage2.GetExtents()), bmap);
  ASSERT_FALSE(stage2.GetExtents().empty());
  EXPECT_EQ(stage2.GetExtents()[0], (kiv::grub_stage_extent{mbr.StageSector(), 1, 0x800})) << "the sector stage1 loads";
  for (size_t i = 1; i < stage2.GetExtents().size() && i < image->GetExtents().size(); ++i)
    EXPECT_EQ(stage2.GetExtents()[i], image->GetExtents()[i]) << "extent " << i << " as GRUB wrote it";
  EXPECT_EQ(stage2.GetExtents().size(), image->GetExtents().size());
  EXPECT_TRUE(stage2.IsValid());
  EXPECT_EQ(stage2.GetConfigPath(), "boot/grub/menu.lst");
  EXPECT_EQ(std::vector<unsigned char>(stage2.GetCachedContent(), stage2.GetCachedContent() + 512),
            std::vector<unsigned char>(image->GetCachedContent(), image->GetCachedContent() + 512));
}

// A writable copy of a GRUB disk, BIOS number 0x80, its partition mounted
// with the ext driver. Returns the copy's path.
std::string CopyDisk(const std::string& from, Testing::TempDir& dir, Testing::BootModel& model) {
  const std::string copy = dir.Join("copy.img");
  EXPECT_EQ(Testing::RunShell("cp " + from + " " + copy), 0);
  Testing::BootModelComputer computer;
  Testing::BootModelDisk disk = Testing::DiskRowFromImage(copy);
  disk.image = copy;
  disk.biosNumber = 0x80;
  disk.partitions.at(0).ownDriver = true;
  computer.disks.push_back(disk);
  model.Computers().push_back(computer);
  return copy;
}

std::string PartitionOf(const std::string& image, Testing::TempDir& dir) {
  const std::string part = dir.Join("copy.part");
  EXPECT_EQ(Testing::RunShell("dd if=" + image + " of=" + part + " bs=512 skip=2048 status=none"), 0);
  return part;
}

TEST_F(GrubLegacyDisks, Stage2RewrittenInPlace) {
  Testing::TempDir dir;
  const std::string copy = CopyDisk(Made("install.img"), dir, m_model);
  auto disk = m_model.Disk(0, 0);
  auto partition = m_model.Partition(0, 0, 0);
  const unsigned long long count = (Stage2Size("install") + 511) / 512;
  const std::vector<unsigned long long> bmap = Bmap("install", count);
  const std::string md5 = "md5sum < " + copy;
  const std::string original = Testing::Capture(md5);
  {
    kiv::BootImage stage2(*disk, partition.get());
    stage2.LoadFromFile(0x800, kiv::GetStage2Filename());
    stage2.CommitChanges();
  }
  EXPECT_EQ(Testing::Capture(md5), original) << "GRUB's own block list: nothing to write";

  kiv::BootImage stage2(*disk, partition.get());
  stage2.LoadFromFile(0x800, kiv::GetStage2Filename());
  stage2.SetStageDevice(0x80, 2, false);
  stage2.CommitChanges();
  const std::string written = Testing::Capture(md5);
  EXPECT_NE(written, original);
  // What the file system holds now, read by debugfs.
  const std::string part = PartitionOf(copy, dir);
  const std::string dumped = dir.Join("stage2");
  ASSERT_EQ(Testing::RunShell("debugfs -R 'dump boot/grub/stage2 " + dumped + "' " + part + " 2>/dev/null"), 0);
  const std::vector<unsigned char> bytes = Testing::ReadFile(dumped, 0, 1024);
  ASSERT_EQ(bytes.size(), 1024u);
  EXPECT_EQ(bytes[0x20A], 2);
  EXPECT_EQ(bytes[0x20B], 0xFF);
  EXPECT_EQ(kiv::StageHeader(bytes.data()).GetConfigPath(), "(hd0,2)/boot/grub/menu.lst");
  EXPECT_EQ(Testing::RunShell("e2fsck -fn " + part + " >/dev/null 2>&1"), 0);
  // In place: the same sectors, so the block list GRUB wrote still holds.
  std::istringstream out(Testing::Capture("for i in $(seq 0 " + std::to_string((count + 1) / 2 - 1) +
                                          "); do echo \"bmap boot/grub/stage2 $i\"; done | debugfs -f - " + part +
                                          " 2>/dev/null"));
  std::vector<unsigned long long> after;
  for (std::string line; std::getline(out, line);) {
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) continue;
    after.push_back(2048 + std::stoull(line) * 2);
    after.push_back(2048 + std::stoull(line) * 2 + 1);
  }
  after.resize(static_cast<size_t>(count));
  EXPECT_EQ(after, bmap);
  stage2.CommitChanges();
  EXPECT_EQ(Testing::Capture(md5), written) << "a second commit writes nothing";

  // A block list that no longer names the file's sectors is never written
  // over the file.
  std::vector<kiv::grub_stage_extent> moved = stage2.GetExtents();
  ASSERT_GE(moved.size(), 2u);
  moved[1].start += 2;
  stage2.SetExtents(moved);
  stage2.SetStageDevice(0x80, 3, false);
  try {
    stage2.CommitChanges();
    ADD_FAILURE() << "a moved block list was written";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetText(), Common::WString(TEXT_KIV_GRUB1_STAGE_INVALID_LOCATION));
  }
  EXPECT_EQ(Testing::Capture(md5), written);
}

TEST_F(GrubLegacyDisks, Stage15PlacedInTrack0) {
  Testing::TempDir dir;
  const std::string copy = CopyDisk(Made("install.img"), dir, m_model);
  auto disk = m_model.Disk(0, 0);
  auto partition = m_model.Partition(0, 0, 0);
  const std::string part = PartitionOf(copy, dir);
  const std::string file = dir.Join("e2fs_stage1_5");
  ASSERT_EQ(Testing::RunShell("debugfs -R 'dump boot/grub/e2fs_stage1_5 " + file + "' " + part + " 2>/dev/null"), 0);
  const unsigned long long size = std::filesystem::file_size(file);
  const unsigned int n = static_cast<unsigned int>((size + 511) / 512);

  auto image = kiv::CreateStageInTrack0(*disk, *partition, "e2fs_stage1_5");
  ASSERT_EQ(image->GetExtents().size(), 2u);
  EXPECT_EQ(image->GetExtents()[0], (kiv::grub_stage_extent{1, 1, 0x200}));
  EXPECT_EQ(image->GetExtents()[1], (kiv::grub_stage_extent{2, static_cast<unsigned short>(n - 1), 0x220}));
  image->CommitChanges();
  // Track 0 holds the file, its block list naming sectors 2 onwards.
  std::vector<unsigned char> expected = Testing::ReadFile(file, 0, static_cast<size_t>(size));
  kiv::grub_stage_extent{2, static_cast<unsigned short>(n - 1), 0x220}.Encode(expected.data() + 0x1F8);
  EXPECT_EQ(Testing::ReadFile(copy, 512, static_cast<size_t>(size)), expected);
  EXPECT_EQ(Testing::RunShell("e2fsck -fn " + PartitionOf(copy, dir) + " >/dev/null 2>&1"), 0);
  const std::string placed = Testing::Capture("md5sum < " + copy);
  auto again = kiv::CreateStageInTrack0(*disk, *partition, "e2fs_stage1_5");
  again->CommitChanges();
  EXPECT_EQ(Testing::Capture("md5sum < " + copy), placed) << "track 0 holds it already";

  // Guards: each refuses before anything is written.
  auto refused = [&](kiv::disk_info& target, const std::string& path, const std::string& name,
                     const Common::WString& text, const std::string& what) {
    SCOPED_TRACE(what);
    const std::string before = Testing::Capture("md5sum < " + path);
    try {
      auto stage = kiv::CreateStageInTrack0(target, *partition, name);
      stage->CommitChanges();
      ADD_FAILURE() << "accepted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), kiv::kKivGrubStage);
      EXPECT_EQ(e.GetText(), text);
    }
    EXPECT_EQ(Testing::Capture("md5sum < " + path), before);
  };
  const Common::WString tooLarge =
      kiv::MakeFormattedError(0, kiv::kKivGrubStage, Common::WString(TEXT_KIV_FILE_TOO_LARGE_TO_EMBED), Common::Utf8ToWString("stage2"),
                              Stage2Size("install"))
          .GetText();
  refused(*disk, copy, "stage2", tooLarge, "a stage2 larger than track 0");
  refused(*disk, copy, "menu.lst",
          kiv::MakeFormattedError(0, kiv::kKivGrubStage, Common::WString(TEXT_KIV_FILE_INVALID_STRUCTURE), std::string("menu.lst")).GetText(),
          "no stage");

  const std::string gpt = dir.Join("gpt.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 8M " + gpt + " && sgdisk -n1:2048:0 " + gpt + " >/dev/null"), 0);
  const std::string early = dir.Join("early.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 8M " + early + " && echo 'start=16, type=83' | sfdisk -q " + early), 0);
  for (const std::string& other : {gpt, early}) {
    Testing::BootModelComputer computer;
    Testing::BootModelDisk row = Testing::DiskRowFromImage(other);
    row.image = other;
    computer.disks.push_back(row);
    m_model.Computers().push_back(computer);
  }
  auto gptDisk = m_model.Disk(1, 0);
  auto earlyDisk = m_model.Disk(2, 0);
  refused(*gptDisk, gpt, "e2fs_stage1_5", Common::WString(TEXT_KIV_GRUB1_STAGE_INVALID_LOCATION), "a GPT disk");
  EXPECT_EQ(Testing::RunShell("sgdisk -v " + gpt + " | grep -q 'No problems found'"), 0);
  refused(*earlyDisk, early, "e2fs_stage1_5", Common::WString(TEXT_KIV_GRUB1_STAGE_INVALID_LOCATION),
          "a partition at sector 16, inside the stage's sectors");
}

TEST_F(GrubLegacyDisks, LoadersOfBothInstalls) {
  for (const std::string kind : {"setup", "install"}) {
    SCOPED_TRACE(kind);
    Testing::TempDir dir;
    CopyDisk(Made(kind + ".img"), dir, m_model);
    const unsigned int c = static_cast<unsigned int>(m_model.Computers().size() - 1);
    auto disk = m_model.Disk(c, 0);
    auto layout = kiv::GrubLayout::Create(*disk, nullptr);
    std::shared_ptr<kiv::GrubLoader> loader = kiv::Grub1::CreateLoader(Mbr(kind), layout);
    ASSERT_TRUE(loader);
    if (kind == "setup") {
      auto* stage15 = dynamic_cast<kiv::Grub1::Stage1_5Loader*>(loader.get());
      ASSERT_NE(stage15, nullptr);
      ASSERT_NE(stage15->GetStage2Image(), nullptr);
      EXPECT_EQ(stage15->GetStage2Image()->GetPath(), "/boot/grub/stage2") << "the path the stage1.5 names";
    } else {
      EXPECT_NE(dynamic_cast<kiv::Grub1::Stage2LinkedLoader*>(loader.get()), nullptr);
    }
    EXPECT_TRUE(loader->IsActivated());
    ASSERT_NE(loader->GetBootPartition(), nullptr);
    EXPECT_EQ(loader->GetBootPartition()->GetBegin(), 2048u);
    ASSERT_NE(loader->GetBootDisk(), nullptr);
    EXPECT_EQ(loader->GetBootConfigPath(), "boot/grub/menu.lst");
  }

  // Refusals, each wrapped as the failure to process the disk.
  auto disk = m_model.Disk(0, 0);
  auto layout = kiv::GrubLayout::Create(*disk, nullptr);
  struct Case {
    const char* what;
    unsigned char drive;
    unsigned int sector;
    Common::WString cause;
  } cases[] = {
      {"a floppy", 0x7F, 1, Common::WString(TEXT_KIV_GRUB1_UNSUPPORTED_BOOTDEVICE)},
      {"no disk 0x85", 0x85, 1,
       kiv::MakeFormattedError(0, kiv::kKivGrubStage, Common::WString(TEXT_KIV_GRUB1_STAGE2_INVALID_DISK),
                               std::string("133"))
           .GetText()},
      {"no partition holds the stage", 0x80, 1500, Common::WString(TEXT_KIV_GRUB1_STAGE2_INVALID_PARTITION)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kiv::Grub1::MBR mbr = Mbr("install");
    mbr.bytes[kiv::Grub1::MBR::kBootDrive] = c.drive;
    Common::StoreLE32(mbr.bytes.data() + kiv::Grub1::MBR::kStageSector, c.sector);
    try {
      (void)kiv::Grub1::CreateLoader(mbr, layout);
      ADD_FAILURE() << "accepted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), kiv::kKivGrubStage);
      EXPECT_EQ(e.GetSuberror().GetText(), c.cause);
    }
  }
}

TEST_F(GrubLegacyDisks, ActivateLinkedStage2) {
  Testing::TempDir dir;
  const std::string copy = CopyDisk(Made("install.img"), dir, m_model);
  const unsigned long long count = (Stage2Size("install") + 511) / 512;
  const std::vector<unsigned long long> bmap = Bmap("install", count);
  // The boot sector points at another sector of the partition, as after a
  // restore that moved the file.
  kiv::Grub1::MBR moved = Mbr("install");
  Common::StoreLE32(moved.bytes.data() + kiv::Grub1::MBR::kStageSector, 2048 + 100);
  Testing::WriteFile(copy, 0, std::vector<unsigned char>(moved.bytes.begin(), moved.bytes.end()));
  auto disk = m_model.Disk(0, 0);
  auto partition = m_model.Partition(0, 0, 0);
  auto boot = Testing::FileDisk::Open(copy);
  ASSERT_TRUE(boot);
  auto layout = kiv::GrubLayout::Create(*disk, std::move(boot));
  std::shared_ptr<kiv::GrubActivator> activator = kiv::Grub1::CreateActivator(moved, layout);
  ASSERT_TRUE(activator);
  Common::Error error = activator->Activate(*partition);
  ASSERT_FALSE(error.Failed()) << Common::WStringToUtf8(error.GetText());
  kiv::Grub1::MBR now = Mbr("install");
  {
    const std::vector<unsigned char> bytes = Testing::ReadFile(copy, 0, 512);
    std::copy(bytes.begin(), bytes.end(), now.bytes.begin());
  }
  EXPECT_TRUE(now.Check());
  EXPECT_EQ(now.StageSector(), bmap[0]) << "stage2's first sector again";
  EXPECT_EQ(now.StageSegment(), 0x800u);
  EXPECT_EQ(std::vector<unsigned char>(now.bytes.begin() + 0x1B8, now.bytes.end()),
            std::vector<unsigned char>(moved.bytes.begin() + 0x1B8, moved.bytes.end()))
      << "signature and table as on disk";
  const std::string part = PartitionOf(copy, dir);
  EXPECT_EQ(Testing::RunShell("e2fsck -fn " + part + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(Bmap("install", count), bmap) << "the fixture's stage2 map";
  const std::string dumped = dir.Join("stage2");
  ASSERT_EQ(Testing::RunShell("debugfs -R 'dump boot/grub/stage2 " + dumped + "' " + part + " 2>/dev/null"), 0);
  const std::vector<unsigned char> header = Testing::ReadFile(dumped, 0, 1024);
  EXPECT_EQ(kiv::StageHeader(header.data()).GetConfigPath(), "(hd0,0)/boot/grub/menu.lst");
  EXPECT_EQ(header[0x20A], 0);
  EXPECT_EQ(header[0x20B], 0) << "GRUB's own 0 already names the first disk, so it stays";
  EXPECT_TRUE(activator->IsActivated());
  ASSERT_NE(activator->GetBootPartition(), nullptr);
  EXPECT_EQ(activator->GetBootPartition()->GetBegin(), 2048u);
  EXPECT_EQ(activator->GetBootConfigPath(), "boot/grub/menu.lst");

  const std::string md5 = Testing::Capture("md5sum < " + copy);
  error = activator->Activate(*partition);
  EXPECT_FALSE(error.Failed());
  EXPECT_EQ(Testing::Capture("md5sum < " + copy), md5) << "a second activation writes nothing";
}

TEST_F(GrubLegacyDisks, FailedBootSectorWriteIsRetriedAlone) {
  Testing::TempDir dir;
  const std::string copy = CopyDisk(Made("install.img"), dir, m_model);
  auto disk = m_model.Disk(0, 0);
  auto partition = m_model.Partition(0, 0, 0);
  auto file = Testing::FileDisk::Open(copy);
  ASSERT_TRUE(file);
  auto faulty = std::make_unique<Testing::FaultyDisk>(file.get());
  Testing::FaultyDisk* fault = faulty.get();
  fault->FailCall(2);  // the boot sector's write, after its fresh read
  auto layout = kiv::GrubLayout::Create(*disk, std::move(faulty));
  // A boot sector pointing elsewhere in the partition, so that it must change.
  kiv::Grub1::MBR mbr = Mbr("install");
  const unsigned int right = mbr.StageSector();
  Common::StoreLE32(mbr.bytes.data() + kiv::Grub1::MBR::kStageSector, 2048 + 100);
  Testing::WriteFile(copy, 0, std::vector<unsigned char>(mbr.bytes.begin(), mbr.bytes.end()));
  std::shared_ptr<kiv::GrubActivator> activator = kiv::Grub1::CreateActivator(mbr, layout);
  Common::Error error = activator->Activate(*partition);
  ASSERT_TRUE(error.Failed());
  EXPECT_TRUE(error.GetSuberror().Failed()) << "the disk's error as cause";
  EXPECT_EQ(Common::LoadLE32(Testing::ReadFile(copy, 0x44, 4).data()), 2048u + 100) << "the boot sector is not written";
  const std::string stages = Testing::Capture("dd if=" + copy + " bs=512 skip=1 status=none | md5sum");
  const unsigned int calls = fault->Calls();
  error = activator->Activate(*partition);
  ASSERT_FALSE(error.Failed()) << Common::WStringToUtf8(error.GetText());
  EXPECT_EQ(fault->Calls(), calls + 2) << "one read and one write of the boot sector";
  EXPECT_EQ(Common::LoadLE32(Testing::ReadFile(copy, 0x44, 4).data()), right);
  EXPECT_EQ(Testing::Capture("dd if=" + copy + " bs=512 skip=1 status=none | md5sum"), stages)
      << "the stages were written the first time";
}

TEST_F(GrubLegacyDisks, ActivateStage15) {
  Testing::TempDir dir;
  const std::string copy = CopyDisk(Made("setup.img"), dir, m_model);
  m_model.Computers()[0].disks[0].partitions.at(0).fs = 10;
  auto disk = m_model.Disk(0, 0);
  auto partition = m_model.Partition(0, 0, 0);
  auto boot = Testing::FileDisk::Open(copy);
  ASSERT_TRUE(boot);
  auto layout = kiv::GrubLayout::Create(*disk, std::move(boot));
  std::shared_ptr<kiv::GrubActivator> activator = kiv::Grub1::CreateActivator(Mbr("setup"), layout);
  const std::string before = Testing::Capture("md5sum < " + copy);
  Common::Error error = activator->Activate(*partition);
  ASSERT_TRUE(error.Failed()) << "no stage1.5 for fs_type 10";
  EXPECT_EQ(error.GetSuberror().GetText(),
            kiv::MakeFormattedError(0, kiv::kKivGrubStage, Common::WString(TEXT_KIV_FILE_NOT_FOUND),
                                    std::string("invalid filesystem"))
                .GetText());
  EXPECT_EQ(Testing::Capture("md5sum < " + copy), before);

  m_model.Computers()[0].disks[0].partitions.at(0).fs = 6;
  auto ext2 = m_model.Partition(0, 0, 0);
  error = activator->Activate(*ext2);
  ASSERT_FALSE(error.Failed()) << Common::WStringToUtf8(error.GetText());
  EXPECT_EQ(Testing::RunShell("e2fsck -fn " + PartitionOf(copy, dir) + " >/dev/null 2>&1"), 0);
  EXPECT_TRUE(activator->IsActivated());
  EXPECT_EQ(activator->GetBootConfigPath(), "boot/grub/menu.lst");
  const std::string once = Testing::Capture("md5sum < " + copy);
  error = activator->Activate(*ext2);
  EXPECT_FALSE(error.Failed());
  EXPECT_EQ(Testing::Capture("md5sum < " + copy), once) << "a second activation writes nothing";
}

TEST_F(GrubLegacyDisks, PlainMbrIsNoGrub) {
  Testing::TempDir dir;
  const std::string image = dir.Join("plain.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 4M " + image + " && echo 'start=2048' | sfdisk -q " + image), 0);
  kiv::Grub1::MBR mbr;
  std::vector<unsigned char> bytes = Testing::ReadFile(image, 0, 512);
  std::copy(bytes.begin(), bytes.end(), mbr.bytes.begin());
  EXPECT_FALSE(mbr.Check());
}

}  // namespace
