// GRUB 2's boot image, core image block lists and core header, read from
// raw sectors and built in memory, and the boot-sector recognition.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text_table.h"
#include "products/kiv/cfg_os/grub_supp/grub2_image.h"
#include "products/kiv/cfg_os/grub_supp/grub2_loader.h"
#include "products/kiv/cfg_os/grub_supp/grub_errors.h"
#include "products/kiv/cfg_os/grub_supp/grub_layout.h"
#include "products/kiv/cfg_os/grub_supp/grub_loader.h"
#include "products/kiv/kiv_da/supp.h"
#include "testing/boot_model.h"
#include "testing/fdisk_disks.h"
#include "tests/products/kiv/cfg_os/grub_supp/grub_install_loop.h"
#include "tests/products/kiv/cfg_os/grub_supp/grub_test_disks.h"

namespace grub2_image_test {

using GrubTest::PutSector;
using GrubTest::Sector;
using kiv::DiskBootBlock;
using kiv::Grub2::BootInformation;
using kiv::Grub2::DiskBoot;

// GRUB 2's boot image: EB 63 90, kernel sector and address, drive, "GRUB "
// at `grubAt` (0: left out) and the signature.
Sector BootImage(unsigned long long kernel, unsigned int drive = 0x80, unsigned int grubAt = 0x188,
                 unsigned int address = 0x8000) {
  Sector s{};
  s[0] = 0xEB;
  s[1] = 0x63;
  s[2] = 0x90;
  Common::StoreLE16(s.data() + 0x5A, static_cast<unsigned short>(address));
  Common::StoreLE64(s.data() + 0x5C, kernel);
  s[0x64] = static_cast<unsigned char>(drive);
  if (grubAt) std::memcpy(s.data() + grubAt, "GRUB ", 5);
  s[0x1FE] = 0x55;
  s[0x1FF] = 0xAA;
  return s;
}

kiv::Grub2::MBR Mbr(const Sector& s) {
  kiv::Grub2::MBR mbr;
  mbr.bytes = s;
  return mbr;
}

// A first core sector: "loading" and the block list, entry 1 at 0x1F4.
Sector CoreFirst(const std::vector<DiskBootBlock>& blocks, bool loading = true) {
  Sector s{};
  if (loading) std::memcpy(s.data(), "loading", 7);  // below the lowest slot
  for (size_t i = 0; i < blocks.size() && i < DiskBootBlock::kSlots; ++i)
    blocks[i].Encode(s.data() + DiskBootBlock::kFirstEntry - i * DiskBootBlock::kSize);
  return s;
}

// A core header sector with the given first three bytes.
Sector CoreHeader(unsigned char b0, unsigned char b1, unsigned char b2) {
  Sector s{};
  s[0] = b0;
  s[1] = b1;
  s[2] = b2;
  Common::StoreLE32(s.data() + 0x14, 0xFFFFFFFFu);
  return s;
}

class Grub2Images : public ::testing::Test {
 protected:
  std::unique_ptr<kiv::disk_info> Disk(unsigned long long sectors = 128, unsigned int sectorSize = 512) {
    const std::string image = m_dir.Join("disk" + std::to_string(m_model.Computers().size()) + ".img");
    Testing::RunShell("truncate -s " + std::to_string(sectors * sectorSize) + " " + image);
    m_image = image;
    Testing::BootModelComputer computer;
    Testing::BootModelDisk disk;
    disk.image = image;
    disk.sectors = sectors;
    disk.sectorSize = sectorSize;
    disk.biosNumber = 0x80;
    computer.disks.push_back(disk);
    m_model.Computers().push_back(computer);
    return m_model.Disk(static_cast<unsigned int>(m_model.Computers().size() - 1), 0);
  }

  Testing::TempDir m_dir;
  Testing::BootModel m_model;
  std::string m_image;
};

TEST(Grub2BootImage, BootSectorChecks) {
  struct Case {
    const char* what;
    unsigned int grubAt;
    int breakAt;  // byte set to 0, -1 none
    bool expected;
  } cases[] = {
      {"GRUB in the code", 0x188, -1, true},
      {"GRUB at the code's start", 0x65, -1, true},
      {"GRUB ending at 0x1BD", 0x1B9, -1, true},
      {"GRUB ending at 0x1BE", 0x1BA, -1, false},
      {"GRUB before the code", 0x60, -1, false},
      {"no signature", 0x188, 0x1FE, false},
      {"other jump", 0x188, 1, false},
      {"no GRUB", 0, -1, false},
  };
  for (const Case& c : cases) {
    Sector s = BootImage(1, 0x80, c.grubAt);
    if (c.breakAt >= 0) s[static_cast<size_t>(c.breakAt)] = 0;
    EXPECT_EQ(Mbr(s).Check(), c.expected) << c.what;
    EXPECT_EQ(kiv::IsExistGrub(s.data()), c.expected) << c.what;
  }
  Sector zeros{};
  EXPECT_FALSE(kiv::IsExistGrub(zeros.data()));
  EXPECT_TRUE(kiv::IsExistGrub(GrubTest::Stage1(10, 0x800).data())) << "GRUB legacy's stage1";
  const kiv::Grub2::MBR mbr = Mbr(BootImage(0x123456789ull, 0xFF, 0x188, 0x8000));
  EXPECT_EQ(mbr.KernelSector(), 0x123456789ull);
  EXPECT_EQ(mbr.KernelAddress() >> 4, 0x800u);
  EXPECT_EQ(mbr.BootDrive(), 0xFFu);
}

TEST(Grub2CoreHeader, VersionsAndFields) {
  struct Case {
    const char* what;
    unsigned char b0, b1, b2;
    int version;  // -1: refused
  } cases[] = {
      {"EA 5C 82: version 1", 0xEA, 0x5C, 0x82, 0},
      {"EA 70 82: version 1", 0xEA, 0x70, 0x82, 0},
      {"EA 50 82: version 2", 0xEA, 0x50, 0x82, 1},
      {"EA 5B 82: version 2", 0xEA, 0x5B, 0x82, 1},
      {"EA 20 82: version 2", 0xEA, 0x20, 0x82, 1},
      {"EA 1C 82: GRUB 2.00 and later", 0xEA, 0x1C, 0x82, 2},
      {"00 50 82: byte 2 alone", 0x00, 0x50, 0x82, 1},
      {"00 00 00: no header", 0x00, 0x00, 0x00, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sector s = CoreHeader(c.b0, c.b1, c.b2);
    if (c.version < 0) {
      EXPECT_THROW(BootInformation::CheckVersion(s.data()), Common::Error);
      try {
        BootInformation::Create(s.data(), s.size(), true);
        ADD_FAILURE() << "accepted";
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), kiv::kKivGrubStage);
        EXPECT_EQ(e.GetText(), Common::WString(TEXT_KIV_GRUB2_INVALID_CORE_FILE));
      }
      continue;
    }
    EXPECT_EQ(BootInformation::CheckVersion(s.data()), c.version);
    const auto info = BootInformation::Create(s.data(), s.size(), true);
    const BootInformation::Kind kinds[] = {BootInformation::Kind::kVersion1, BootInformation::Kind::kVersion2,
                                           BootInformation::Kind::kGrub200};
    EXPECT_EQ(info->GetKind(), kinds[c.version]);
  }

  // Version 1: the boot partition, the sub-partition, the prefix.
  Sector v1 = CoreHeader(0xEA, 0x5C, 0x82);
  std::memcpy(v1.data() + 0x1C, "(hd0,1)/boot/grub", 17);
  auto info = BootInformation::Create(v1.data(), v1.size(), false);
  EXPECT_EQ(info->GetBootPartition(), -1);
  EXPECT_EQ(info->GetBootPrefix(), "(hd0,1)/boot/grub");
  info->SetBootPartition(0);
  EXPECT_EQ(std::vector<unsigned char>(v1.begin() + 0x14, v1.begin() + 0x1C),
            (std::vector<unsigned char>{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(info->GetBootPrefix(), "(hd0,1)/boot/grub") << "the prefix stays";
  info->SetBootPrefix("/boot/grub");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v1.data() + 0x1C)), "/boot/grub");
  EXPECT_EQ(v1[0x1C + 10], 0) << "the old prefix's tail is cleared";
  EXPECT_EQ(v1[0x1C + 16], 0);
  const Sector before = v1;
  EXPECT_THROW(info->SetBootPrefix(std::string(64, 'a')), Common::Error) << "no room for its NUL";
  EXPECT_EQ(v1, before);
  info->SetBootPrefix(std::string(63, 'a'));
  EXPECT_EQ(v1[0x1C + 63], 0);
  EXPECT_EQ(v1[0x1C + 64], before[0x1C + 64]) << "nothing past the field";
  std::memset(v1.data() + 0x1C, 'b', 64);
  EXPECT_EQ(info->GetBootPrefix(), std::string(64, 'b')) << "no NUL: up to the field's end";
  // A copy leaves the caller's bytes alone.
  Sector v1b = CoreHeader(0xEA, 0x5C, 0x82);
  BootInformation::Create(v1b.data(), v1b.size(), true)->SetBootPartition(3);
  EXPECT_EQ(Common::LoadLE32(v1b.data() + 0x14), 0xFFFFFFFFu);

  // Version 2: the u32 at 0x1C is zeroed, and there is no prefix.
  Sector v2 = CoreHeader(0xEA, 0x50, 0x82);
  Common::StoreLE32(v2.data() + 0x1C, 0x12345678);
  auto info2 = BootInformation::Create(v2.data(), v2.size(), false);
  info2->SetBootPartition(2);
  EXPECT_EQ(Common::LoadLE32(v2.data() + 0x14), 2u);
  EXPECT_EQ(Common::LoadLE32(v2.data() + 0x18), 0xFFFFFFFFu);
  EXPECT_EQ(Common::LoadLE32(v2.data() + 0x1C), 0u);
  info2->SetBootPrefix("/boot/grub");
  EXPECT_EQ(info2->GetBootPrefix(), "");

  // GRUB 2.00 and later: 0x14 is a length, not a partition; nothing is set.
  Sector modern = CoreHeader(0xEA, 0x1C, 0x82);
  Common::StoreLE32(modern.data() + 0x14, 1883);
  auto info3 = BootInformation::Create(modern.data(), modern.size(), false);
  EXPECT_EQ(info3->GetBootPartition(), -1) << "not index 1883";
  const Sector kept = modern;
  try {
    info3->SetBootPartition(0);
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetText(), Common::WString(TEXT_KIV_GRUB2_NOT_REINSTALLED));
  }
  EXPECT_EQ(modern, kept);

  // Minimum lengths.
  EXPECT_THROW(BootInformation::Create(v1.data(), 91, true), Common::Error);
  EXPECT_NO_THROW(BootInformation::Create(v1.data(), 92, true));
  EXPECT_THROW(BootInformation::Create(v2.data(), 31, true), Common::Error);
  EXPECT_NO_THROW(BootInformation::Create(v2.data(), 32, true));
  EXPECT_THROW(BootInformation::Create(v2.data(), 2, true), Common::Error);
}

TEST_F(Grub2Images, BlockListsReadFromTheFirstCoreSector) {
  std::vector<DiskBootBlock> full;
  for (unsigned int i = 0; i < DiskBootBlock::kSlots; ++i)
    full.push_back(DiskBootBlock{2 + i, 1, static_cast<unsigned short>(0x820 + i * 0x20)});
  struct Case {
    const char* what;
    std::vector<DiskBootBlock> list;
    size_t blocks;
  } cases[] = {
      {"entry 1 ends the list", {}, 1},
      {"one run", {{2, 20, 0x820}}, 2},
      {"42 slots all used", full, 43},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto disk = Disk();
    PutSector(m_image, 1, CoreFirst(c.list));
    DiskBoot boot(Mbr(BootImage(1)), disk->Clone());
    ASSERT_EQ(boot.GetBlocks().size(), c.blocks);
    EXPECT_EQ(boot.GetBlocks()[0], (DiskBootBlock{1, 1, 0x800}));
    for (size_t i = 1; i < c.blocks; ++i) EXPECT_EQ(boot.GetBlocks()[i], c.list[i - 1]);
  }

  // Refusals, each before the runs are read.
  struct Bad {
    const char* what;
    Sector first;
    unsigned long long kernel;
  } bad[] = {
      {"no loading", CoreFirst({{2, 20, 0x820}}, false), 1},
      {"gigabytes asked for", CoreFirst({{2, 0xFFFF, 0x820}, {2, 0xFFFF, 0x820}}), 1},
      {"loaded past 640 KiB", CoreFirst({{2, 8, 0x9FF0}}), 1},
      {"a run off the disk", CoreFirst({{120, 20, 0x820}}), 1},
      {"the kernel sector off the disk", CoreFirst({}), 5000},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    auto disk = Disk();
    PutSector(m_image, 1, b.first);
    try {
      DiskBoot boot(Mbr(BootImage(b.kernel)), disk->Clone());
      ADD_FAILURE() << "accepted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), kiv::kKivGrubStage);
      EXPECT_EQ(e.GetText(), Common::WString(TEXT_KIV_GRUB2_INVALID_CORE_FILE));
    }
  }
}

// The boot image and the block list count 512-byte units on every disk:
// grub-install through a disk of 4096-byte sectors lists the core's first
// 512 bytes alone, the rest from the next 512 on, and a length that need
// not fill the last sector.
TEST_F(Grub2Images, CoresCountFiveHundredTwelveBytesOnEverySectorSize) {
  constexpr unsigned long long kUnits = 30;  // 15 KiB: 3.75 sectors of 4096
  for (const unsigned int sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    const unsigned long long per = sectorSize / 512;
    const unsigned long long sector = 8;  // where the core lies, in the disk's sectors
    const unsigned long long kernel = sector * per;
    auto disk = Disk(64, sectorSize);
    std::vector<unsigned char> core(kUnits * 512);
    for (size_t i = 0; i < core.size(); ++i) core[i] = static_cast<unsigned char>(i * 7 + i / 512);
    const Sector first = CoreFirst({{kernel + 1, kUnits - 1, 0x820}});
    Sector header = CoreHeader(0xEA, 0x5C, 0x82);
    std::memcpy(header.data() + 0x1C, "/boot/grub", 10);
    std::copy(first.begin(), first.end(), core.begin());
    std::copy(header.begin(), header.end(), core.begin() + 512);
    Testing::WriteFile(m_image, sector * sectorSize, core);

    DiskBoot boot(Mbr(BootImage(kernel)), disk->Clone());
    EXPECT_EQ(boot.GetBlocks(), (std::vector<DiskBootBlock>{{kernel, 1, 0x800}, {kernel + 1, kUnits - 1, 0x820}}));
    // The disk's sectors read: from the core's, to the end of the sector
    // that holds its last 512 bytes.
    unsigned long long runSectors = 0;
    for (const kiv::DiskHelper::Chunk& run : boot.GetRuns()) runSectors += run.size;
    EXPECT_EQ(boot.GetRuns().at(0).begin, sector);
    EXPECT_EQ(runSectors, (kUnits * 512 + sectorSize - 1) / sectorSize);
    EXPECT_EQ(boot.GetGrub2HeaderImpl()->GetBootPrefix(), "/boot/grub") << "the header is GRUB's second 512 bytes";
    boot.ObtainCacheIfNeeded();
    ASSERT_GE(boot.GetContent().size(), core.size());
    EXPECT_TRUE(std::equal(core.begin(), core.end(), boot.GetContent().begin()));
    boot.AffectBootLocation();
    EXPECT_EQ(DiskBootBlock::Decode(boot.GetCache().data() + 0x1F4), (DiskBootBlock{kernel + 1, kUnits - 1, 0x820}));
    EXPECT_TRUE(DiskBootBlock::Decode(boot.GetCache().data() + 0x1E8).IsLast());

    // Written from the disk's sectors: the list GRUB reads counts 512 bytes.
    auto made = DiskBoot::CreateFromData(*disk, {{1, 6}, {20, 2}}, std::vector<unsigned char>(1024, 0));
    EXPECT_EQ(made->GetBlocks(), (std::vector<DiskBootBlock>{{per, 1, 0x800},
                                                             {per + 1, static_cast<unsigned short>(6 * per - 1), 0x820},
                                                             {20 * per, static_cast<unsigned short>(2 * per),
                                                              static_cast<unsigned short>(0x800 + 6 * per * 0x20)}}));
    // And written back to the sectors it was given.
    std::vector<unsigned long long> sectors;
    for (const kiv::DiskHelper::Chunk& run : made->GetRuns())
      for (unsigned long long i = 0; i < run.size; ++i) sectors.push_back(run.begin + i);
    EXPECT_EQ(sectors, (std::vector<unsigned long long>{1, 2, 3, 4, 5, 6, 20, 21}));
  }

  // On 4096-byte sectors, runs that do not lie in whole sectors of the disk
  // are no core this system can rewrite; nothing past the disk is read.
  struct Bad {
    const char* what;
    unsigned long long kernel;
    std::vector<DiskBootBlock> list;
  } bad[] = {
      {"the kernel inside a sector", 65, {{66, 20, 0x820}}},
      {"a run that starts inside a sector", 64, {{66, 20, 0x820}}},
      {"a run that ends inside a sector before another", 64, {{65, 10, 0x820}, {160, 8, 0x980}}},
      {"the last sector off the disk", 8 * 62, {{8 * 62 + 1, 16, 0x820}}},
      {"the kernel off the disk", 8 * 64, {}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    auto disk = Disk(64, 4096);
    const Sector first = CoreFirst(b.list);
    const unsigned long long at = std::min<unsigned long long>(b.kernel / 8, 63) * 4096;
    Testing::WriteFile(m_image, at, std::vector<unsigned char>(first.begin(), first.end()));
    try {
      DiskBoot boot(Mbr(BootImage(b.kernel)), disk->Clone());
      ADD_FAILURE() << "accepted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), kiv::kKivGrubStage);
      EXPECT_EQ(e.GetText(), Common::WString(TEXT_KIV_GRUB2_INVALID_CORE_FILE));
    }
  }
}

// The core grub-install put into a BIOS boot partition through a loop
// device of 4096-byte sectors, read as GRUB reads it.
TEST_F(Grub2Images, TheCoreGrubInstallWroteOnFourKiBSectorsIsRead) {
  ASSERT_EQ(geteuid(), 0u) << "the test attaches loop devices";
  int status = 0;
  std::string out = Testing::Capture("command -v grub-install sgdisk mkfs.ext4 losetup mount 2>&1", &status);
  ASSERT_EQ(status, 0) << out << "\nscripts/install-deps lacks grub2-common, gdisk, e2fsprogs or util-linux";
  auto disk = Disk(16384, 4096);  // 64 MiB
  const std::string core = m_dir.Join("core.img");
  const GrubTest::RunShell run = [](const std::string& command, std::string& output) {
    int code = 0;
    output = Testing::Capture(command + " 2>&1", &code);
    return code;
  };
  const std::string failed = GrubTest::InstallGrubOnLoop(run, m_image, 4096, m_dir.Join("root"), core);
  ASSERT_EQ(failed, "");

  kiv::Grub2::MBR mbr;
  const std::vector<unsigned char> sector0 = Testing::ReadFile(m_image, 0, 512);
  std::copy(sector0.begin(), sector0.end(), mbr.bytes.begin());
  ASSERT_TRUE(mbr.Check());
  EXPECT_EQ(mbr.KernelSector(), 0x800u) << "GRUB's units, not the disk's sectors";
  DiskBoot boot(mbr, disk->Clone());
  EXPECT_EQ(boot.GetRuns().at(0).begin, 256u);
  EXPECT_EQ(boot.GetGrub2HeaderImpl()->GetKind(), BootInformation::Kind::kGrub200);
  boot.ObtainCacheIfNeeded();
  // Past the two 512-byte sectors setup fills in, the core as grub-install
  // made it.
  const std::vector<unsigned char> made = Testing::ReadWholeFileBytes(core);
  ASSERT_GT(made.size(), 1024u);
  ASSERT_GE(boot.GetContent().size(), made.size());
  EXPECT_TRUE(std::equal(made.begin() + 1024, made.end(), boot.GetContent().begin() + 1024));
  // The list written back is the one grub-install wrote.
  boot.AffectBootLocation();
  EXPECT_TRUE(std::equal(boot.GetCache().begin(), boot.GetCache().begin() + 512, boot.GetContent().begin()));
}

TEST_F(Grub2Images, CreateFromDataPlacesTheFirstSectorAlone) {
  auto disk = Disk();
  struct Case {
    std::vector<kiv::DiskHelper::Chunk> runs;
    std::vector<DiskBootBlock> blocks;
  } cases[] = {
      {{{1, 60}}, {{1, 1, 0x800}, {2, 59, 0x820}}},
      {{{1, 1}, {5, 3}}, {{1, 1, 0x800}, {5, 3, 0x820}}},
      {{{1, 2}, {10, 4}}, {{1, 1, 0x800}, {2, 1, 0x820}, {10, 4, 0x840}}},
  };
  for (const Case& c : cases) {
    auto boot = DiskBoot::CreateFromData(*disk, c.runs, std::vector<unsigned char>(1024, 7));
    EXPECT_EQ(boot->GetBlocks(), c.blocks);
    EXPECT_TRUE(boot->GetContent().empty());
    EXPECT_EQ(boot->GetCache().size(), 1024u);
  }
  EXPECT_THROW(DiskBoot::CreateFromData(*disk, {{1, 60}}, std::vector<unsigned char>(0xA0001, 0)), Common::Error)
      << "more than real-mode memory";

  // The core image header, read from the first two sectors of the runs.
  PutSector(m_image, 1, CoreFirst({}));
  Sector header = CoreHeader(0xEA, 0x5C, 0x82);
  std::memcpy(header.data() + 0x1C, "/boot/grub", 10);
  Common::StoreLE32(header.data() + 0x14, 1);
  PutSector(m_image, 2, header);
  auto boot = DiskBoot::CreateFromData(*disk, {{1, 1}, {2, 5}}, std::vector<unsigned char>(1024, 0));
  auto info = boot->GetGrub2HeaderImpl();
  EXPECT_EQ(info->GetBootPartition(), 1);
  EXPECT_EQ(info->GetBootPrefix(), "/boot/grub");
  EXPECT_TRUE(boot->GetContent().empty()) << "read from disk, not into the image";
  auto lone = DiskBoot::CreateFromData(*disk, {{1, 1}}, std::vector<unsigned char>(1024, 0));
  EXPECT_THROW(lone->GetGrub2HeaderImpl(), Common::Error) << "runs of one sector in all";
}

TEST_F(Grub2Images, BlockListRoom) {
  auto disk = Disk();
  std::vector<DiskBootBlock> three = {{2, 3, 0x820}, {6, 2, 0x880}, {9, 1, 0x8C0}};
  struct Case {
    const char* what;
    Sector first;
    unsigned int room;
  } cases[] = {
      {"three entries, then zeros", CoreFirst(three), 42},
      {"empty list", CoreFirst({}), 42},
      {"a used slot below the terminator", [&] {
         Sector s = CoreFirst(three);
         s[DiskBootBlock::kFirstEntry - 10 * DiskBootBlock::kSize] = 1;
         return s;
       }(), 10},
      {"a terminator with a segment", [&] {
         Sector s = CoreFirst(three);
         Common::StoreLE16(s.data() + DiskBootBlock::kFirstEntry - 3 * DiskBootBlock::kSize + 10, 0x900);
         return s;
       }(), 3},
  };
  for (const Case& c : cases) EXPECT_EQ(DiskBoot::BlockListRoom(c.first.data()), c.room) << c.what;

  // AffectBootLocation writes blocks 1 onwards and clears the old list.
  std::vector<unsigned char> data(20 * 512, 0);
  const Sector first = CoreFirst(three);
  std::copy(first.begin(), first.end(), data.begin());
  auto boot = DiskBoot::CreateFromData(*disk, {{1, 20}}, data);
  boot->AffectBootLocation();
  const unsigned char* list = boot->GetCache().data();
  EXPECT_EQ(DiskBootBlock::Decode(list + 0x1F4), (DiskBootBlock{2, 19, 0x820}));
  EXPECT_TRUE(DiskBootBlock::Decode(list + 0x1E8).IsUnused());
  EXPECT_TRUE(DiskBootBlock::Decode(list + 0x1DC).IsUnused());

  // Too little room: refused, the cache unchanged.
  std::vector<unsigned char> tight(20 * 512, 0);
  Sector s = CoreFirst({});
  s[DiskBootBlock::kFirstEntry] = 1;  // entry 1 in use as a terminator with a start: room 0
  std::copy(s.begin(), s.end(), tight.begin());
  auto refused = DiskBoot::CreateFromData(*disk, {{1, 20}}, tight);
  try {
    refused->AffectBootLocation();
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetText(), Common::WString(TEXT_KIV_GRUB2_INVALID_CORE_LOCATION));
  }
  EXPECT_EQ(refused->GetCache(), tight);
}

TEST_F(Grub2Images, IsSupported) {
  auto disk = Disk(8192);
  auto boot = Testing::FileDisk::Open(m_image);
  auto layout = kiv::GrubLayout::Create(*disk, std::move(boot));
  EXPECT_TRUE(kiv::Grub2::BootLocation(Mbr(BootImage(1)), *layout).IsSupported()) << "track 0";
  EXPECT_TRUE(kiv::Grub2::BootLocation(Mbr(BootImage(62)), *layout).IsSupported()) << "track 0's last sector";
  EXPECT_FALSE(kiv::Grub2::BootLocation(Mbr(BootImage(63)), *layout).IsSupported());
  EXPECT_FALSE(kiv::Grub2::BootLocation(Mbr(BootImage(2048)), *layout).IsSupported()) << "no BIOS boot partition";
  try {
    (void)kiv::Grub2::BootLocation(Mbr(BootImage(1, 0x85)), *layout).IsSupported();
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetText(), kiv::MakeFormattedError(0, kiv::kKivGrubStage, Common::WString(TEXT_KIV_GRUB2_INVALID_DISK),
                                                   std::string("133"))
                               .GetText());
  }

  // A BIOS boot partition at 2048.
  m_model.Computers().back().disks[0].partitions.push_back([] {
    Testing::BootModelPartition p;
    p.begin = 2048;
    p.size = 2048;
    p.numbers[0] = 1;
    p.extents = {Testing::BootModelExtent{0, 2048, 2048}};
    return p;
  }());
  auto gptDisk = m_model.Disk(static_cast<unsigned int>(m_model.Computers().size() - 1), 0);
  auto bios = m_model.Partition(static_cast<unsigned int>(m_model.Computers().size() - 1), 0, 0);
  auto withBios = kiv::GrubLayout::Create(*gptDisk, Testing::FileDisk::Open(m_image), *bios);
  EXPECT_TRUE(kiv::Grub2::BootLocation(Mbr(BootImage(2048)), *withBios).IsSupported());
  EXPECT_TRUE(kiv::Grub2::BootLocation(Mbr(BootImage(4095)), *withBios).IsSupported());
  EXPECT_FALSE(kiv::Grub2::BootLocation(Mbr(BootImage(4096)), *withBios).IsSupported());
  EXPECT_FALSE(kiv::Grub2::BootLocation(Mbr(BootImage(1)), *withBios).IsSupported()) << "track 0 is not the area";

  // 4096-byte sectors, a BIOS boot partition at 256 (1 MiB): the kernel
  // sector counts 512-byte units, as grub-install writes it there.
  auto big = Disk(1024, 4096);
  m_model.Computers().back().disks[0].partitions.push_back([] {
    Testing::BootModelPartition p;
    p.begin = 256;
    p.size = 256;
    p.numbers[0] = 1;
    p.extents = {Testing::BootModelExtent{0, 256, 256}};
    return p;
  }());
  auto bigDisk = m_model.Disk(static_cast<unsigned int>(m_model.Computers().size() - 1), 0);
  auto bigBios = m_model.Partition(static_cast<unsigned int>(m_model.Computers().size() - 1), 0, 0);
  auto bigLayout = kiv::GrubLayout::Create(*bigDisk, Testing::FileDisk::Open(m_image, 4096), *bigBios);
  struct Case {
    unsigned long long kernel;
    bool supported;
  } cases[] = {{0x800, true}, {(512 - 1) * 8, true}, {512 * 8, false}, {0x801, false}, {256, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(kiv::Grub2::BootLocation(Mbr(BootImage(c.kernel)), *bigLayout).IsSupported(), c.supported) << c.kernel;
  }
}

TEST_F(Grub2Images, LoaderFactoryReportsThroughErr) {
  auto disk = Disk();
  auto file = Testing::FileDisk::Open(m_image);
  PutSector(m_image, 0, BootImage(1, 0x7F));
  PutSector(m_image, 1, CoreFirst({{2, 4, 0x820}}));
  PutSector(m_image, 2, CoreHeader(0xEA, 0x5C, 0x82));
  Fdisk::SimpleDisk* raw = file.get();
  auto faulty = std::make_unique<Testing::FaultyDisk>(raw);
  Testing::FaultyDisk* fault = faulty.get();
  auto layout = kiv::GrubLayout::Create(*disk, std::move(faulty));

  // An unreadable sector 0.
  fault->FailAll();
  Common::Error err;
  EXPECT_EQ(kiv::GrubLoader::Create(layout, &err), nullptr);
  EXPECT_EQ(err.GetCode(), kiv::kKivGrubStage);
  EXPECT_EQ(err.GetText(), Common::WString(TEXT_KIV_FAILED_PROCESS_GRUB_LOADER));
  EXPECT_TRUE(err.GetSuberror().Failed()) << "the read error as cause";
  EXPECT_EQ(kiv::GrubLoader::Create(layout, nullptr), nullptr) << "no err: dropped";
  // An earlier error keeps its place and gains this one as cause.
  Common::Error earlier(COMMON_LOCATION, 0x390001, "earlier");
  EXPECT_EQ(kiv::GrubLoader::Create(layout, &earlier), nullptr);
  EXPECT_EQ(earlier.GetCode(), 0x390001u);
  EXPECT_EQ(earlier.GetSuberror().GetText(), Common::WString(TEXT_KIV_FAILED_PROCESS_GRUB_LOADER));
  fault->FailAll(false);

  // Boot drive 0x7F: GRUB 2 found, refused, reported; the activator too.
  err = Common::Error();
  EXPECT_EQ(kiv::GrubLoader::Create(layout, &err), nullptr);
  ASSERT_TRUE(err.Failed());
  EXPECT_EQ(err.GetSuberror().GetSuberror().GetText(), Common::WString(TEXT_KIV_GRUB2_UNSUPPORTED_BOOTDEVICE));
  Common::Error activatorErr;
  EXPECT_EQ(kiv::GrubActivator::Create(layout, &activatorErr), nullptr);
  EXPECT_EQ(activatorErr.GetText(), Common::WString(TEXT_KIV_FAILED_PROCESS_GRUB_ACTIVATOR));
  EXPECT_EQ(activatorErr.GetSuberror().GetSuberror().GetText(), Common::WString(TEXT_KIV_GRUB2_UNSUPPORTED_BOOTDEVICE));
  EXPECT_EQ(kiv::GrubActivator::Create(layout), nullptr);

  // Kernel sector 2048 without BIOS boot partition: outside track 0.
  PutSector(m_image, 0, BootImage(100, 0x80));
  err = Common::Error();
  EXPECT_EQ(kiv::GrubLoader::Create(layout, &err), nullptr);
  EXPECT_EQ(err.GetSuberror().GetSuberror().GetText(), Common::WString(TEXT_KIV_GRUB2_UNSUPPORTED_MODE));

  // No GRUB at all: null and nothing reported.
  PutSector(m_image, 0, Sector{});
  err = Common::Error();
  EXPECT_EQ(kiv::GrubLoader::Create(layout, &err), nullptr);
  EXPECT_FALSE(err.Failed());
  EXPECT_EQ(kiv::GrubActivator::Create(layout, &err), nullptr);
  EXPECT_FALSE(err.Failed());

  // A disk without partitions: a loader that is not activated.
  PutSector(m_image, 0, BootImage(1, 0xFF));
  err = Common::Error();
  auto loader = kiv::GrubLoader::Create(layout, &err);
  ASSERT_NE(loader, nullptr) << Common::WStringToUtf8(err.GetText());
  EXPECT_FALSE(loader->IsActivated());
  EXPECT_EQ(loader->GetBootPartition(), nullptr);
  EXPECT_NE(dynamic_cast<kiv::Grub2::EmbeddedGrubLoader*>(loader.get()), nullptr);
}

TEST_F(Grub2Images, SectorSizeOtherThan512) {
  auto disk = Disk(64, 4096);
  auto layout = kiv::GrubLayout::Create(*disk, Testing::FileDisk::Open(m_image, 4096));
  Common::Error err;
  EXPECT_EQ(kiv::GrubLoader::Create(layout, &err), nullptr);
  EXPECT_FALSE(err.Failed()) << "no report from the loader factory";
  EXPECT_EQ(kiv::GrubActivator::Create(layout, &err), nullptr);
  ASSERT_TRUE(err.Failed());
  EXPECT_EQ(err.GetSuberror().GetText(), Common::WString(TEXT_KIV_INVALID_SECTOR_SIZE));
}

}  // namespace
