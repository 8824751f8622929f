// The model over the disk-administration engine, against the partitioning
// tools' own answers: GPT and MBR images opened as emulated computers,
// archives written by the stand-in host tool opened as archive computers.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/file.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "da_api/history.h"
#include "fdisk/fs_types.h"
#include "fdisk/holder.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "host/backup_info.h"
#include "host/backup_reader.h"
#include "products/kiv/kiv_da/computer_helper.h"
#include "products/kiv/kiv_da/da1.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/kiv_da/kiv_errors.h"
#include "products/kiv/kiv_da/offline.h"
#include "resizer/backup/image_reader.h"
#include "fdisk/computer.h"
#include "fdisk/easy_vol.h"
#include "fdisk/stddisk.h"
#include "testing/classic_local_computer.h"
#include "testing/host_driver.h"
#include "testing/mount_standin.h"
#include "testing/temp_dir.h"

namespace engine_test {

using Testing::Capture;
using Testing::HostDriver;
using Testing::RunShell;

kiv::da1_object_creator_impl& Creator() { return kiv::da1_object_creator_impl::Instance(); }

const char kEspGuid[] = "6A1C2C6E-3F45-4D2B-9F1A-0123456789AB";
const char kDataGuid[] = "0F3B5E2D-1C4A-4B8E-A7D6-BA9876543210";

kiv::GUID Guid(const std::string& text) {
  kiv::GUID guid;
  EXPECT_TRUE(Common::Text2Guid(guid, text.c_str())) << text;
  return guid;
}

std::string Field(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return std::string();
  const std::size_t end = text.find('\n', at);
  return text.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

struct SgdiskEntry {
  unsigned long long first = 0, size = 0;
  std::string type, unique;
};
SgdiskEntry Sgdisk(const std::string& image, unsigned int n) {
  const std::string info = Capture("sgdisk -i " + std::to_string(n) + " '" + image + "'");
  SgdiskEntry e;
  e.first = std::stoull(Field(info, "First sector: "));
  e.size = std::stoull(Field(info, "Partition size: "));
  e.type = Field(info, "Partition GUID code: ").substr(0, 36);
  e.unique = Field(info, "Partition unique GUID: ").substr(0, 36);
  return e;
}

std::string BlkidLabel(const std::string& image, unsigned long long first, unsigned long long size) {
  const std::string out = Capture("blkid -p -o export -O " + std::to_string(first * 512) + " -S " +
                                  std::to_string(size * 512) + " '" + image + "'");
  return Field(out, "LABEL=");
}

std::string Md5(const std::string& path) { return Capture("md5sum < '" + path + "'"); }

std::vector<unsigned char> DdSectors(const std::string& image, unsigned long long first, unsigned int count,
                                     const std::string& out) {
  EXPECT_EQ(RunShell("dd if='" + image + "' of='" + out + "' bs=512 skip=" + std::to_string(first) +
                     " count=" + std::to_string(count) + " status=none"),
            0);
  return Testing::ReadFile(out, 0, count * 512u);
}

std::vector<std::unique_ptr<kiv::disk_info>> Disks(const kiv::computer_info& computer) {
  std::vector<std::unique_ptr<kiv::disk_info>> out;
  for (auto it = computer.GetIterator(); it && it->IsValid(); it->Next()) out.push_back(it->GetObject());
  return out;
}
std::vector<std::unique_ptr<kiv::partition_info>> Partitions(const kiv::disk_info& disk) {
  std::vector<std::unique_ptr<kiv::partition_info>> out;
  for (auto it = disk.GetIterator(); it && it->IsValid(); it->Next()) out.push_back(it->GetObject());
  return out;
}

std::string Narrow(const kiv::wstring& text) { return Common::WStringToUtf8(text); }

// A GPT disk as the recipe makes it: an EFI system partition with
// FAT32 and a basic-data partition with NTFS, each file system made as a
// partition image and written in with dd. Made once, copied per test.
class GptTemplate {
 public:
  // Empty when the tools failed.
  static const std::string& Path() {
    static GptTemplate made;
    return made.m_image;
  }

 private:
  GptTemplate() {
    m_image = m_dir.Join("gpt.img");
    const std::string esp = m_dir.Join("esp.part"), data = m_dir.Join("data.part");
    const std::string script = "set -e; truncate -s 320M '" + m_image + "'; sgdisk -n1:2048:+100M -t1:EF00 -u1:" +
                               kEspGuid + " -n2:0:+200M -t2:0700 -u2:" + kDataGuid + " '" + m_image +
                               "' >/dev/null; truncate -s 100M '" + esp + "'; mkfs.fat -F 32 -n ESPVOL '" + esp +
                               "' >/dev/null; truncate -s 200M '" + data + "'; mkntfs -F -Q -q -L DataVolume -p 206848 '" +
                               data + "' 2>/dev/null; dd if='" + esp + "' of='" + m_image +
                               "' bs=512 seek=2048 conv=notrunc,sparse status=none; dd if='" + data + "' of='" +
                               m_image + "' bs=512 seek=206848 conv=notrunc,sparse status=none";
    if (RunShell(script) != 0) m_image.clear();
  }
  Testing::TempDir m_dir;
  std::string m_image;
};

class EngineModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sgdisk", "sfdisk", "blkid", "mkfs.fat", "mkntfs", "dd", "md5sum"}), "");
    DaStartup(0x1210);
    DaEnableResizer();
  }
  void TearDown() override {
    DaCleanup();
    kiv::ReleaseRootFolder(m_unused);
  }

  std::string GptImage(const std::string& name) {
    const std::string& from = GptTemplate::Path();
    EXPECT_FALSE(from.empty()) << "sgdisk, mkfs.fat, mkntfs or dd failed";
    const std::string to = m_host.Dir().Join(name);
    EXPECT_EQ(RunShell("cp --sparse=always '" + from + "' '" + to + "'"), 0);
    return to;
  }
  // A bootable primary, an extended partition with one logical, and a
  // second primary; FAT16 on the first.
  std::string MbrImage(const std::string& name) {
    const std::string image = m_host.MakeSfdiskImage(name, 64,
                                                     "label: dos\\nlabel-id: 0x5eedf00d\\n"
                                                     "start=2048, size=16384, type=6, bootable\\n"
                                                     "start=18432, size=32768, type=5\\n"
                                                     "start=20480, size=8192, type=83\\n"
                                                     "start=53248, size=8192, type=7\\n");
    EXPECT_EQ(RunShell("mkfs.fat -F 16 -s 1 -n MBRFAT --offset 2048 '" + image + "' 4096 >/dev/null 2>&1"), 0);
    return image;
  }

  std::unique_ptr<kiv::computer_info> Open(const std::string& image, bool uefi = false) {
    Testing::FileEmulatedComputerReader::Options options;
    options.uefi = uefi;
    const unsigned int id = m_host.OpenEmulatedByProperty({image}, options);
    EXPECT_NE(id, 0u);
    return Creator().CreateComputer(id);
  }

  HostDriver m_host;
  std::unique_ptr<rio_dir> m_unused;
};

TEST_F(EngineModelTest, GptPartitionsAnswerWhatSgdiskAndBlkidSay) {
  const std::string image = GptImage("gpt.img");
  auto computer = Open(image);
  EXPECT_TRUE(computer->IsEmulated());
  EXPECT_FALSE(computer->IsArchive());
  EXPECT_FALSE(computer->IsLocal());
  auto disks = Disks(*computer);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0]->GetPSType(), kiv::kPsTypeGpt);
  EXPECT_EQ(disks[0]->GetSize(), 320u * 2048);
  auto parts = Partitions(*disks[0]);
  ASSERT_EQ(parts.size(), 2u);
  for (unsigned int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const SgdiskEntry want = Sgdisk(image, n);
    const kiv::partition_info& p = *parts[n - 1];
    EXPECT_EQ(p.GetBegin(), want.first);
    EXPECT_EQ(p.GetSize(), want.size);
    EXPECT_EQ(p.GetType(), Guid(want.type));
    EXPECT_EQ(p.GetGuid(), Guid(want.unique));
    // Whole: no padding of the label field.
    EXPECT_EQ(p.GetLabel(), Common::Utf8ToWString(BlkidLabel(image, want.first, want.size)));
    EXPECT_TRUE(p.IsPrimary());
    // The model's own objects name the same partition again.
    auto again = p.Clone();
    EXPECT_TRUE(kiv::IsPartitionsEqu(again.get(), &p));
    auto owner = p.GetOwner();
    EXPECT_TRUE(kiv::IsDisksEqu(owner.get(), disks[0].get()));
  }
  EXPECT_EQ(BlkidLabel(image, 2048, 204800), "ESPVOL");
  EXPECT_EQ(BlkidLabel(image, 206848, 409600), "DataVolume");
  EXPECT_EQ(parts[0]->GetPartitionType(), kiv::kEfiSystemPartitionType);
  EXPECT_EQ(parts[0]->GetFsType(), FsType::kFat32);
  EXPECT_EQ(parts[1]->GetFsType(), FsType::kNtfs);

  struct Esp : kiv::FindEfiSystemPartitionFunctor {
    Action ProcessEfiPartition(kiv::partition_info& p) override {
      begin = p.GetBegin();
      return Stop;
    }
    unsigned long long begin = 0;
  } finder;
  ASSERT_EQ(kiv::Iterate(computer.get(), finder).GetCode(), 0u);
  EXPECT_EQ(finder.GetError().GetCode(), 0u);
  EXPECT_EQ(finder.begin, 2048u);
}

TEST_F(EngineModelTest, MbrSerialActiveAndPrimaryFollowTheTable) {
  const std::string image = MbrImage("mbr.img");
  auto computer = Open(image);
  auto disks = Disks(*computer);
  ASSERT_EQ(disks.size(), 1u);
  const std::string id = Capture("sfdisk --disk-id '" + image + "'");
  EXPECT_EQ(disks[0]->GetNtSerial(), std::stoul(id, nullptr, 16));
  EXPECT_EQ(disks[0]->GetNtSerial(), 0x5eedf00du);
  EXPECT_EQ(disks[0]->GetPSType(), kiv::kPsTypeMbr);
  EXPECT_EQ(disks[0]->GetGuid(), kiv::GUID());

  auto parts = Partitions(*disks[0]);
  const auto table = HostDriver::SfdiskPartitions(image);
  // The extended partition is a table, not a partition.
  ASSERT_EQ(parts.size(), 3u);
  struct Want {
    unsigned long long begin;
    bool active, primary;
    unsigned char type;
  };
  const Want wants[] = {{2048, true, true, 0x06}, {20480, false, false, 0x83}, {53248, false, true, 0x07}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parts[i]->GetBegin(), wants[i].begin);
    EXPECT_EQ(parts[i]->IsActive(), wants[i].active);
    EXPECT_EQ(parts[i]->IsPrimary(), wants[i].primary);
    EXPECT_EQ(parts[i]->GetPartitionType(), wants[i].type);
    EXPECT_EQ(parts[i]->GetGuid(), kiv::GUID());
  }
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(Narrow(parts[0]->GetLabel()), "MBRFAT");
  // FAT geometry as the boot sector mkfs.fat wrote holds it.
  const std::vector<unsigned char> bpb = Testing::ReadFile(image, 2048 * 512, 32);
  EXPECT_EQ(parts[0]->GetBootSize(), bpb[14] | (bpb[15] << 8));
  EXPECT_EQ(parts[0]->GetFatCnt(), bpb[16]);
  EXPECT_EQ(parts[0]->GetRootSize(), bpb[17] | (bpb[18] << 8));
  EXPECT_EQ(parts[0]->GetFatSize(), bpb[22] | (bpb[23] << 8));
  // Lookups by sector go through the engine.
  auto found = disks[0]->GetPartitionBySector(20480 + 8191);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetBegin(), 20480u);
  EXPECT_EQ(disks[0]->GetPartitionBySector(20480 + 8192), nullptr);
  auto location = disks[0]->GetLocationBySector(53248);
  ASSERT_NE(location, nullptr);
  EXPECT_EQ(location->GetBegin(), 53248u);
  EXPECT_EQ(location->GetSize(), 8192u);
  auto locations = parts[2]->GetLocations();
  ASSERT_EQ(locations.size(), 1u);
  EXPECT_EQ(locations.front()->GetBegin(), 53248u);
  EXPECT_TRUE(kiv::IsDisksEqu(locations.front()->GetDisk().get(), disks[0].get()));
}

TEST_F(EngineModelTest, SectorReadsEqualDdAndAWindowEndsAtThePartition) {
  const std::string image = MbrImage("io.img");
  auto computer = Open(image);
  auto disks = Disks(*computer);
  ASSERT_EQ(disks.size(), 1u);
  auto parts = Partitions(*disks[0]);
  ASSERT_EQ(parts.size(), 3u);
  kiv::partition_info& logical = *parts[1];
  ASSERT_EQ(logical.GetSize(), 8192u);

  std::vector<unsigned char> buffer(8 * 512);
  ASSERT_EQ(logical.IoOp(Fdisk::DiskOpRead, 8184, buffer.data(), 8).GetCode(), 0u);
  EXPECT_EQ(buffer, DdSectors(image, 20480 + 8184, 8, m_host.Dir().Join("dd1")));
  ASSERT_EQ(parts[0]->IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 8).GetCode(), 0u);
  EXPECT_EQ(buffer, DdSectors(image, 2048, 8, m_host.Dir().Join("dd2")));
  ASSERT_EQ(disks[0]->IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 8).GetCode(), 0u);
  EXPECT_EQ(buffer, DdSectors(image, 0, 8, m_host.Dir().Join("dd3")));

  const std::string before = Md5(image);
  // The last sector is in; one more is out, reading or writing.
  EXPECT_EQ(logical.IoOp(Fdisk::DiskOpRead, 8191, buffer.data(), 1).GetCode(), 0u);
  EXPECT_EQ(logical.IoOp(Fdisk::DiskOpRead, 8191, buffer.data(), 2).GetCode(), Fdisk::ErrorCode::kInvalidParameter);
  EXPECT_EQ(logical.IoOp(Fdisk::DiskOpWrite, 8191, buffer.data(), 2).GetCode(), Fdisk::ErrorCode::kInvalidParameter);
  EXPECT_EQ(logical.IoOp(Fdisk::DiskOpWrite, ~0ull, buffer.data(), 2).GetCode(), Fdisk::ErrorCode::kInvalidParameter);
  auto window = logical.GetSimpleDisk();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->GetMaxAbsSector(), 8191u);
  EXPECT_EQ(window->IoOp(Fdisk::DiskOpRead, 8192, buffer.data(), 1).GetCode(), Fdisk::ErrorCode::kInvalidParameter);
  EXPECT_EQ(Md5(image), before);
}

TEST_F(EngineModelTest, PopStateBringsBackTheComputerDiskAndPartition) {
  const std::string gpt = GptImage("gpt.img");
  auto first = Open(gpt);
  auto second = Open(MbrImage("other.img"));
  auto workspace = kiv::GetDa1ComputersWorkspace();
  auto disks = Disks(*first);
  ASSERT_EQ(disks.size(), 1u);
  auto parts = Partitions(*disks[0]);
  ASSERT_EQ(parts.size(), 2u);
  // The NTFS partition is current, with sort orders of its own.
  ASSERT_EQ(parts[1]->GetBegin(), 206848u);
  DaSetProperty(prop_sort_letters, 3);
  DaSetProperty(prop_sort_numbers, 2);
  struct Selection {
    unsigned long long computer, disk, id, letters, numbers, tmp;
    bool operator==(const Selection&) const = default;
  };
  auto current = [] {
    return Selection{DaGetProperty(prop_computer), DaGetProperty(prop_cur_disk), DaGetProperty(prop_id),
                     DaGetProperty(prop_sort_letters), DaGetProperty(prop_sort_numbers), DaGetProperty(prop_tmp)};
  };
  const Selection saved = current();
  ASSERT_NE(saved.id, 0u);

  workspace->PushState();
  // Another computer, its disk and a partition at another sector.
  auto other = Partitions(*Disks(*second)[0]);
  ASSERT_EQ(other.size(), 3u);
  EXPECT_EQ(other[1]->GetNumber(static_cast<number_order>(0)), other[1]->GetNumber(static_cast<number_order>(0)));
  EXPECT_EQ(other[1]->GetBegin(), 20480u);
  EXPECT_NE(DaGetProperty(prop_computer), saved.computer);
  workspace->PopState();
  EXPECT_EQ(current(), saved);
  EXPECT_EQ(GetStateStack().GetLen(), 0u);

  // Nothing current: the pop leaves no partition current either.
  DaSetProperty(prop_holder, 0);
  workspace->PushState();
  (void)other[2]->GetBegin();
  workspace->PopState();
  EXPECT_EQ(DaGetProperty(prop_computer), saved.computer);
  EXPECT_EQ(DaGetProperty(prop_cur_disk), saved.disk);
  EXPECT_EQ(DaGetProperty(prop_holder), 0u);
}

TEST_F(EngineModelTest, BootTypeIsTheAskedComputersInEitherOrder) {
  auto uefi = Open(GptImage("uefi.img"), true);
  auto bios = Open(MbrImage("bios.img"), false);
  for (int round = 0; round < 2; ++round) {
    (void)bios->IsLocal();
    EXPECT_EQ(uefi->GetBootType(), kiv::BootTypeUefi);
    EXPECT_EQ(bios->GetBootType(), kiv::BootTypeBios);
    (void)uefi->IsLocal();
    EXPECT_EQ(bios->GetBootType(), kiv::BootTypeBios);
    EXPECT_EQ(uefi->GetBootType(), kiv::BootTypeUefi);
  }
}

TEST_F(EngineModelTest, SetLabelWritesAtOnce) {
  const std::string image = GptImage("label.img");
  auto computer = Open(image);
  auto parts = Partitions(*Disks(*computer)[0]);
  ASSERT_EQ(parts.size(), 2u);
  const std::string before = Md5(image);
  const Common::Error e = parts[0]->SetLabel(Common::Utf8ToWString("NEWLABEL"));
  EXPECT_EQ(e.GetCode(), 0u) << Narrow(e.GetText());
  // On the disk before the object goes, and read back without padding.
  EXPECT_EQ(Capture("blkid -p -s LABEL -o value -O " + std::to_string(2048 * 512) + " '" + image + "'"), "NEWLABEL\n");
  EXPECT_NE(Md5(image), before);
  EXPECT_EQ(Narrow(parts[0]->GetLabel()), "NEWLABEL");
  auto clone = parts[0]->Clone();
  EXPECT_EQ(Narrow(clone->GetLabel()), "NEWLABEL");
  // The NTFS field is 32 units wide; the label is what precedes the padding.
  EXPECT_EQ(parts[1]->GetLabel().size(), std::string("DataVolume").size());
  parts.clear();
  EXPECT_EQ(Capture("blkid -p -s LABEL -o value -O " + std::to_string(2048 * 512) + " '" + image + "'"), "NEWLABEL\n");
}

TEST_F(EngineModelTest, ResolveStridFillsOneOutputOrLeavesBoth) {
  const std::string image = MbrImage("strid.img");
  auto computer = Open(image);
  auto disks = Disks(*computer);
  auto parts = Partitions(*disks[0]);
  ASSERT_EQ(parts.size(), 3u);
  const kiv::wstring partitionStrid = parts[2]->GetStrid();
  const kiv::wstring diskStrid = disks[0]->GetStrid();
  ASSERT_FALSE(partitionStrid.empty());
  ASSERT_FALSE(diskStrid.empty());

  std::unique_ptr<kiv::partition_info> partition = parts[0]->Clone();
  std::unique_ptr<kiv::disk_info> disk = disks[0]->Clone();
  ASSERT_EQ(computer->ResolveStrid(partitionStrid, partition, disk).GetCode(), 0u);
  ASSERT_NE(partition, nullptr);
  EXPECT_EQ(disk, nullptr);
  EXPECT_EQ(partition->GetBegin(), 53248u);

  ASSERT_EQ(computer->ResolveStrid(diskStrid, partition, disk).GetCode(), 0u);
  EXPECT_EQ(partition, nullptr);
  ASSERT_NE(disk, nullptr);
  EXPECT_TRUE(kiv::IsDisksEqu(disk.get(), disks[0].get()));

  const Common::Error e = computer->ResolveStrid(Common::Utf8ToWString("no such thing"), partition, disk);
  EXPECT_EQ(e.GetCode(), kiv::kKivResolveStrid);
  EXPECT_EQ(Narrow(e.GetText()), "Unable to resolve strid: no such thing");
  EXPECT_NE(disk, nullptr);
}

TEST_F(EngineModelTest, CreatorSlotsAndIdentifiers) {
  auto& creator = Creator();
  auto a = creator.CreatePitIdentifier(7ull, 0ull);
  auto b = creator.CreatePitIdentifier(7ull, 1ull);
  auto c = creator.CreatePitIdentifier(7u, 1);
  EXPECT_FALSE(a->IsEqu(b.get()));
  EXPECT_TRUE(b->IsEqu(c.get()));
  EXPECT_TRUE(c->Clone()->IsEqu(b.get()));
  auto p32 = creator.CreatePartitionIdentifier(5u);
  auto p64 = creator.CreatePartitionIdentifier(5ull);
  EXPECT_TRUE(p32->IsEqu(p64.get()));
  EXPECT_FALSE(p32->IsEqu(creator.CreatePartitionIdentifier(6ull).get()));
  kiv::bin_partition_identifier bin("\5\0\0\0", 4);
  EXPECT_FALSE(p32->IsEqu(&bin));
  EXPECT_FALSE(bin.IsEqu(p32.get()));
  EXPECT_TRUE(creator.CreateComputerIdentifier(3u)->IsEqu(creator.CreateComputerIdentifier(3ull).get()));
  EXPECT_TRUE(creator.CreateDiskIdentifier(9ull)->IsEqu(creator.CreateDiskIdentifier(9ull)->Clone().get()));
  // The seam hands these same identifiers to the commit.
  EXPECT_EQ(&kiv::GetDa1ObjectCreator(), static_cast<kiv::da1_object_creator*>(&creator));
  auto seamWorkspace = kiv::GetDa1Computers();
  EXPECT_NE(dynamic_cast<kiv::da1_computers_workspace*>(seamWorkspace.get()), nullptr);

  auto location = creator.CreateVolumeLocation(1, 2, 3);
  auto copy = location->Clone();
  EXPECT_EQ(copy->GetBegin(), 2u);
  EXPECT_EQ(copy->GetSize(), 3u);

  EXPECT_EQ(kiv::GetUnsupportedError(1).GetCode(), 0x600000u);
  EXPECT_EQ(Narrow(kiv::GetPartitionIoOpError(1, Fdisk::DiskOpRead, 2, false, 3, 99).GetText()),
            "Read error: disk 2 (archive), partition 3, sector 99");
  EXPECT_EQ(Narrow(kiv::GetSmartLockError(1, 4).GetText()), "Smart lock disk 4 error");
  EXPECT_EQ(Narrow(kiv::GetDiskNotContainDiskObjectError(1, 4).GetText()), "Disk 4 is not contain disk object");
}

TEST_F(EngineModelTest, WritesActivationAndPendingOperations) {
  const std::string image = MbrImage("write.img");
  auto computer = Open(image);
  auto disks = Disks(*computer);
  ASSERT_EQ(disks.size(), 1u);
  auto workspace = kiv::GetDa1ComputersWorkspace();
  EXPECT_FALSE(workspace->IsExistPendingOperations());
  EXPECT_FALSE(workspace->IsUseBareMetal());

  // A disk write goes to the image under the engine's lock.
  std::vector<unsigned char> sector(512, 0x5A);
  ASSERT_EQ(disks[0]->IoOp(Fdisk::DiskOpWrite, 100, sector.data(), 1).GetCode(), 0u);
  EXPECT_EQ(DdSectors(image, 100, 1, m_host.Dir().Join("w")), sector);
  auto parts = Partitions(*disks[0]);
  ASSERT_EQ(parts.size(), 3u);
  ASSERT_EQ(parts[1]->IoOp(Fdisk::DiskOpWrite, 7, sector.data(), 1).GetCode(), 0u);
  EXPECT_EQ(DdSectors(image, 20480 + 7, 1, m_host.Dir().Join("w2")), sector);

  // Activation into a sector image the caller holds: the disk is not
  // touched; without a BIOS number on the boot disk nothing happens at all.
  const std::string before = Md5(image);
  std::vector<unsigned char> mbr = DdSectors(image, 0, 1, m_host.Dir().Join("mbr"));
  std::vector<unsigned char> changed = mbr;
  EXPECT_EQ(disks[0]->ActivateSector(nullptr, 2048, changed.data()).GetCode(), kiv::kKivDiskHasNoBiosNumber);
  EXPECT_EQ(changed, mbr);
  ASSERT_EQ(disks[0]->GetBiosNumber(), 0x80u);
  EXPECT_EQ(disks[0]->ActivateSector(disks[0].get(), 2048, changed.data()).GetCode(), 0u);
  EXPECT_NE(changed, mbr);
  EXPECT_EQ(Md5(image), before);

  // A queued operation is pending once the caller marks it as one step.
  DaSetProperty(prop_tmp, 0);
  DaSetProperty(prop_cur_disk, dynamic_cast<const kiv::da1_disk_info&>(*disks[0]).Handle());
  DaSetProperty(prop_find_interior, 53248);
  DaSetProperty(prop_delete, 0);
  ASSERT_EQ(DaGetProperty(prop_error), 0u);
  EXPECT_FALSE(workspace->IsExistPendingOperations());
  DaSetProperty(prop_op_mark, 1);
  EXPECT_TRUE(workspace->IsExistPendingOperations());
}

TEST_F(EngineModelTest, RootFoldersComeFromTheMountFunctionByPartitionId) {
  const std::string image = GptImage("mount.img");
  auto computer = Open(image);
  auto parts = Partitions(*Disks(*computer)[0]);
  ASSERT_EQ(parts.size(), 2u);
  // No device node of this machine stands behind an emulated volume.
  EXPECT_TRUE(parts[0]->GetDeviceName().empty());

  Testing::TempDir files;
  ASSERT_EQ(RunShell("mkdir -p '" + files.Path() + "/EFI/BOOT' && echo boot > '" + files.Path() + "/EFI/BOOT/x'"), 0);
  Testing::MountStandin mounts;
  const unsigned int id = static_cast<unsigned int>(dynamic_cast<const kiv::da1_partition_info&>(*parts[0]).Handle());
  auto volume = mounts.Add(id, Testing::MountStandinVolume::Kind::kOwnDriver, files.Path());
  std::unique_ptr<rio_dir> root = parts[0]->MountRootFolder();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(mounts.LastMountedId(), id);
  EXPECT_EQ(volume->mountedRoots, 1);
  kiv::ReleaseRootFolder(root);
  EXPECT_EQ(volume->mountedRoots, 0);
  // The NTFS partition has no volume in the stand-in: no root.
  EXPECT_EQ(parts[1]->MountRootFolder(), nullptr);
  EXPECT_EQ(mounts.MountCalls(), 2);
}

TEST_F(EngineModelTest, DynamicVolumesFollowTheDiskOfTheirFirstExtent) {
  const std::string a = MbrImage("dyn_a.img");
  const std::string b = MbrImage("dyn_b.img");
  emulated_computer* engine = m_host.OpenEmulated({a, b});
  ASSERT_NE(engine, nullptr);
  DaSetProperty(prop_computer, engine->GetId());
  if (!engine->GetEasyVolDisk()) engine->CreateEasyVol();
  stddisk* easy = engine->GetEasyVolDisk();
  ASSERT_NE(easy, nullptr);
  // Listed last, as the platform's refresh lists it.
  engine->AddDisk(easy);
  stddisk* first = engine->GetDisks().GetFirst();
  ASSERT_NE(first, nullptr);
  stddisk* second = first->GetNext();
  ASSERT_NE(second, nullptr);
  const unsigned int idA = first->GetDiskId(), idB = second->GetDiskId();
  auto extents = [](std::initializer_list<vol_location> list) {
    auto* out = new vol_location[list.size()];
    std::copy(list.begin(), list.end(), out);
    return out;
  };
  const kiv::GUID spanningGuid = Guid("11111111-2222-3333-4444-555555555555");
  // Starts on B, goes on on A; one more lies on A only.
  auto* spanning = new holder_easy_vol(easy, 2, extents({{idB, 0, 61440, 1024}, {idA, 0, 61440, 1024}}), 2048,
                                       &spanningGuid, 0);
  auto* onA = new holder_easy_vol(easy, 1, extents({{idA, 0, 62464, 512}}), 512, nullptr, 0);
  easy->GetHolderList().AddLast(spanning);
  easy->GetHolderList().AddLast(onA);

  auto computer = Creator().CreateComputer(engine->GetId());
  auto disks = Disks(*computer);
  // The easy-volume disk is listed too; its own list holds only volumes that
  // belong to no disk: none here.
  ASSERT_EQ(disks.size(), 3u);
  auto listA = Partitions(*disks[0]);
  auto listB = Partitions(*disks[1]);
  EXPECT_TRUE(Partitions(*disks[2]).empty());
  ASSERT_EQ(listA.size(), 4u);
  ASSERT_EQ(listB.size(), 4u);
  // Basic partitions first, then the volumes whose first extent is here.
  EXPECT_EQ(listA[2]->GetBegin(), 53248u);
  EXPECT_EQ(listA[3]->GetBegin(), 62464u);
  EXPECT_EQ(listB[3]->GetBegin(), 61440u);
  EXPECT_EQ(listB[3]->GetGuid(), spanningGuid);
  EXPECT_EQ(listA[3]->GetGuid(), kiv::GUID());
  EXPECT_NE(dynamic_cast<kiv::da1_dynamic_partition_info*>(listB[3].get()), nullptr);
  EXPECT_EQ(dynamic_cast<kiv::da1_dynamic_partition_info*>(listB[0].get()), nullptr);
  EXPECT_TRUE(kiv::IsDisksEqu(listB[3]->GetOwner().get(), disks[1].get()));
  EXPECT_TRUE(kiv::IsDisksEqu(listA[3]->GetOwner().get(), disks[0].get()));
  auto locations = listB[3]->GetLocations();
  ASSERT_EQ(locations.size(), 2u);
  EXPECT_TRUE(kiv::IsDisksEqu(locations.front()->GetDisk().get(), disks[1].get()));
  EXPECT_TRUE(kiv::IsDisksEqu(locations.back()->GetDisk().get(), disks[0].get()));
  EXPECT_EQ(locations.back()->GetSize(), 1024u);
  // A clone is a dynamic volume again.
  EXPECT_NE(dynamic_cast<kiv::da1_dynamic_partition_info*>(listB[3]->Clone().get()), nullptr);
}

// ---- archive computers ----

// Backs the image up with the stand-in host tool (appending for a second
// point in time) and opens the archive as the host's Backup_Open does.
class ArchiveModelTest : public EngineModelTest {
 protected:
  void Backup(const std::string& image, bool append) {
    const std::string command = std::string(KESTROM_HOST_TOOL) + " backup " + (append ? "--append " : "") + "'" +
                                m_archive + "' '" + image + "' >/dev/null 2>&1";
    ASSERT_EQ(RunShell(command), 0) << command;
  }
  unsigned int OpenArchive() {
    rio_dir* dir = nullptr;
    const Common::WString path = Common::Utf8ToWString(m_archive);
    EXPECT_EQ(Backup_GetRioDir(path.c_str(), &dir), 0u);
    std::unique_ptr<rio_dir> owned(dir);
    const Common::WString name = Common::Utf8ToWString("backup");
    CBackupInfo info{};
    info.archiveDir = dir;
    info.archiveName = name.c_str();
    std::unique_ptr<resizer::BackupImageReader> reader(CreateBackupImageReader(&info));
    EXPECT_NE(reader, nullptr);
    DaSetProperty(prop_open_archive, reinterpret_cast<unsigned long long>(reader.release()));
    m_dirs.push_back(std::move(owned));
    return static_cast<unsigned int>(DaGetProperty(prop_computer));
  }
  void TearDown() override {
    EngineModelTest::TearDown();
    m_dirs.clear();
  }

  std::string m_archive = m_host.Dir().Join("backup");
  std::vector<std::unique_ptr<rio_dir>> m_dirs;
};

TEST_F(ArchiveModelTest, PointsInTimeSelectTheirDisks) {
  const std::string image = GptImage("arch.img");
  Backup(image, false);
  Backup(image, true);
  const unsigned int id = OpenArchive();
  ASSERT_NE(id, 0u);
  auto computer = Creator().CreateComputer(id);
  EXPECT_TRUE(computer->IsArchive());
  EXPECT_FALSE(computer->IsEmulated());
  auto disks = Disks(*computer);
  ASSERT_EQ(disks.size(), 2u);
  auto pit0 = disks[0]->GetPitIdentifier();
  auto pit1 = disks[1]->GetPitIdentifier();
  ASSERT_NE(pit0, nullptr);
  ASSERT_NE(pit1, nullptr);
  EXPECT_FALSE(pit0->IsEqu(pit1.get()));
  EXPECT_FALSE(pit1->IsEqu(pit0.get()));

  for (const auto* pit : {pit0.get(), pit1.get()}) {
    kiv::ComputerInfoHelper helper(computer.get(), pit);
    unsigned int n = 0;
    for (auto it = helper.GetIterator(); it->IsValid(); it->Next()) {
      auto disk = it->GetObject();
      EXPECT_TRUE(kiv::IsPitContainsDisk(pit, disk.get()));
      ++n;
    }
    EXPECT_EQ(n, 1u);
  }
  // Each point in time's disk answers the stored table.
  for (const auto& disk : disks) {
    auto parts = Partitions(*disk);
    ASSERT_EQ(parts.size(), 2u);
    const SgdiskEntry want = Sgdisk(image, 2);
    EXPECT_EQ(parts[1]->GetBegin(), want.first);
    EXPECT_EQ(parts[1]->GetGuid(), Guid(want.unique));
    EXPECT_EQ(Narrow(parts[1]->GetLabel()), "DataVolume");
    // Sectors of an archived partition come from the archive.
    std::vector<unsigned char> boot(8 * 512);
    ASSERT_EQ(parts[1]->IoOp(Fdisk::DiskOpRead, 0, boot.data(), 8).GetCode(), 0u);
    EXPECT_EQ(boot, DdSectors(image, want.first, 8, m_host.Dir().Join("boot")));
    EXPECT_EQ(parts[1]->IoOp(Fdisk::DiskOpRead, want.size - 1, boot.data(), 2).GetCode(),
              Fdisk::ErrorCode::kInvalidParameter);
  }
}

TEST_F(ArchiveModelTest, SetLabelOnAnArchiveFailsWithTheEnginesCause) {
  const std::string image = GptImage("arch.img");
  Backup(image, false);
  const unsigned int id = OpenArchive();
  ASSERT_NE(id, 0u);
  auto computer = Creator().CreateComputer(id);
  auto parts = Partitions(*Disks(*computer)[0]);
  ASSERT_EQ(parts.size(), 2u);
  const Common::Error e = parts[0]->SetLabel(Common::Utf8ToWString("NOPE"));
  EXPECT_EQ(e.GetCode(), kiv::kKivSetLabel);
  EXPECT_NE(e.GetSuberror().GetCode(), 0u);
  EXPECT_EQ(Narrow(parts[0]->GetLabel()), "ESPVOL");
}

// ---- offline computers ----

const char kRawGuid[] = "5D2E7C1B-9A3F-4E6D-8C0B-1A2B3C4D5E6F";

struct LivePartition {
  unsigned long long begin, size;
  unsigned int numbers[3];
  kiv::GUID guid, type;
  std::string serial;
  kiv::wstring label, device, sysname;
  std::unique_ptr<kiv::partition_identifier> id;
};
LivePartition Record(const kiv::partition_info& p) {
  LivePartition r{p.GetBegin(), p.GetSize(), {}, p.GetGuid(), p.GetType(), p.GetSerialNumber(), p.GetLabel(),
                  p.GetDeviceName(), p.GetHumanReadableDeviceName(), p.GetIdentifier()};
  for (unsigned int n = 0; n < 3; ++n) r.numbers[n] = p.GetNumber(static_cast<number_order>(n));
  return r;
}

TEST_F(EngineModelTest, TheSnapshotStillAnswersAfterACommitMovesAndDeletes) {
  const std::string image = GptImage("snap.img");
  // A third partition without a file system, to be moved.
  ASSERT_EQ(RunShell("sgdisk -n3:616448:+8M -t3:8300 -u3:" + std::string(kRawGuid) + " '" + image + "' >/dev/null"), 0);
  auto computer = Open(image);
  auto disks = Disks(*computer);
  ASSERT_EQ(disks.size(), 1u);
  std::vector<LivePartition> live;
  for (const auto& p : Partitions(*disks[0])) live.push_back(Record(*p));
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(Narrow(live[1].label), "DataVolume");
  EXPECT_EQ(live[1].serial.size(), 8u);
  auto liveDiskId = disks[0]->GetIdentifier();
  const kiv::GUID diskGuid = disks[0]->GetGuid();
  ASSERT_NE(diskGuid, kiv::GUID());

  auto workspace = kiv::GetDa1ComputersWorkspace();
  auto snapshot = kiv::GetOfflineComputers(workspace.get());

  // The NTFS partition deleted, the raw one moved 8 MiB on; committed.
  const unsigned long long diskHandle = dynamic_cast<const kiv::da1_disk_info&>(*disks[0]).Handle();
  DaSetProperty(prop_tmp, 0);
  DaSetProperty(prop_cur_disk, diskHandle);
  DaSetProperty(prop_find_interior, 206848);
  DaSetProperty(prop_delete, 0);
  ASSERT_EQ(DaGetProperty(prop_error), 0u);
  DaSetProperty(prop_cur_disk, diskHandle);
  DaSetProperty(prop_find_interior, 616448);
  DaSetProperty(prop_context, 0);
  DaSetProperty(prop_begin, 632832);
  DaSetProperty(prop_flush, 0);
  ASSERT_EQ(DaGetProperty(prop_error), 0u);
  DaCommit();
  ASSERT_EQ(DaGetProperty(prop_error), 0u);
  EXPECT_EQ(Sgdisk(image, 3).first, 632832u);
  EXPECT_EQ(Capture("sgdisk -i 2 '" + image + "' | grep -c 'does not exist'"), "1\n");
  auto now = Partitions(*Disks(*computer)[0]);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[1]->GetBegin(), 632832u);

  auto it = snapshot->GetIterator();
  ASSERT_TRUE(it->IsValid());
  auto offline = it->GetObject();
  it->Next();
  EXPECT_FALSE(it->IsValid());
  EXPECT_TRUE(offline->IsOffline());
  EXPECT_TRUE(offline->IsEmulated());
  EXPECT_FALSE(offline->IsLocal());
  EXPECT_FALSE(offline->IsArchive());
  EXPECT_EQ(offline->GetBootType(), kiv::BootTypeBios);
  EXPECT_TRUE(kiv::IsComputersEqu(offline.get(), computer.get()));
  auto offlineDisks = Disks(*offline);
  ASSERT_EQ(offlineDisks.size(), 1u);
  EXPECT_TRUE(offlineDisks[0]->GetIdentifier()->IsEqu(liveDiskId.get()));
  EXPECT_EQ(offlineDisks[0]->GetGuid(), diskGuid);
  EXPECT_EQ(offlineDisks[0]->GetPSType(), kiv::kPsTypeGpt);
  auto offlineParts = Partitions(*offlineDisks[0]);
  ASSERT_EQ(offlineParts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const kiv::partition_info& p = *offlineParts[i];
    EXPECT_EQ(p.GetBegin(), live[i].begin);
    EXPECT_EQ(p.GetSize(), live[i].size);
    for (unsigned int n = 0; n < 3; ++n) EXPECT_EQ(p.GetNumber(static_cast<number_order>(n)), live[i].numbers[n]);
    EXPECT_EQ(p.GetNumber(static_cast<number_order>(3)), 0u);
    EXPECT_EQ(p.GetGuid(), live[i].guid);
    EXPECT_EQ(p.GetType(), live[i].type);
    EXPECT_EQ(p.GetSerialNumber(), live[i].serial);
    EXPECT_EQ(p.GetLabel(), live[i].label);
    EXPECT_EQ(p.GetDeviceName(), live[i].device);
    EXPECT_EQ(p.GetHumanReadableDeviceName(), live[i].sysname);
    auto id = p.GetIdentifier();
    ASSERT_NE(id, nullptr);
    EXPECT_TRUE(id->IsEqu(live[i].id.get()));
    EXPECT_TRUE(live[i].id->IsEqu(id.get()));
    EXPECT_TRUE(kiv::IsDisksEqu(p.GetOwner().get(), offlineDisks[0].get()));
  }
  EXPECT_EQ(Narrow(offlineParts[1]->GetLabel()), "DataVolume");
  EXPECT_EQ(offlineParts[2]->GetGuid(), Guid(kRawGuid));
  // Lookups over the snapshot find what the disk no longer has.
  auto byGuid = offline->GetPartitionByGuid(live[1].guid, nullptr);
  ASSERT_NE(byGuid, nullptr);
  EXPECT_EQ(byGuid->GetBegin(), 206848u);

  // Nothing but answers: no sectors, no strids, no labels.
  std::vector<unsigned char> buffer(512);
  EXPECT_EQ(offlineParts[0]->IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 1).GetCode(), kiv::kKivUnsupported);
  EXPECT_EQ(offlineDisks[0]->IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 1).GetCode(), kiv::kKivUnsupported);
  EXPECT_EQ(offlineParts[0]->SetLabel(Common::Utf8ToWString("X")).GetCode(), kiv::kKivUnsupported);
  EXPECT_EQ(offlineParts[0]->MountRootFolder(), nullptr);
  EXPECT_EQ(offlineParts[0]->GetSimpleDisk(), nullptr);
  std::unique_ptr<kiv::partition_info> partition;
  std::unique_ptr<kiv::disk_info> disk;
  const Common::Error strid = offline->ResolveStrid(Common::Utf8ToWString("x"), partition, disk);
  EXPECT_EQ(strid.GetCode(), kiv::kKivUnsupported);
  EXPECT_EQ(Narrow(strid.GetText()), "Unsupported");
  EXPECT_FALSE(snapshot->IsExistPendingOperations());

  offlineParts.clear();
  offlineDisks.clear();
  offline.reset();
  it.reset();
  snapshot.reset();
  kiv::ReleaseOfflineComputersData();
  kiv::ReleaseOfflineComputersData();
}

TEST_F(EngineModelTest, TheSnapshotTakesTheListedComputersOnly) {
  auto first = Open(MbrImage("one.img"));
  auto second = Open(MbrImage("two.img"));
  auto workspace = kiv::GetDa1ComputersWorkspace();

  auto none = kiv::GetOfflineComputers(workspace.get(), {}, {});
  EXPECT_FALSE(none->GetIterator()->IsValid());

  auto id = second->GetIdentifier();
  auto only = kiv::GetOfflineComputers(workspace.get(), {id.get()}, {});
  auto it = only->GetIterator();
  ASSERT_TRUE(it->IsValid());
  auto taken = it->GetObject();
  EXPECT_TRUE(kiv::IsComputersEqu(taken.get(), second.get()));
  it->Next();
  EXPECT_FALSE(it->IsValid());
  // The disk's signature is asked of its live clone (not the local computer).
  auto disks = Disks(*taken);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0]->GetNtSerial(), 0x5eedf00du);
  EXPECT_NE(disks[0]->GetOwner(), nullptr);
  Fdisk::Locus locus{};
  locus.cylinder = 77;
  disks[0]->GetMaxLocus(locus);
  EXPECT_EQ(locus.cylinder, 77u);
  taken.reset();
  disks.clear();
  it.reset();
  only.reset();
  kiv::ReleaseOfflineComputersData();
}

TEST_F(ArchiveModelTest, AnArchiveSnapshotKeepsTheListedPointsInTime) {
  const std::string image = GptImage("arch.img");
  Backup(image, false);
  Backup(image, true);
  const unsigned int id = OpenArchive();
  ASSERT_NE(id, 0u);
  auto computer = Creator().CreateComputer(id);
  auto disks = Disks(*computer);
  ASSERT_EQ(disks.size(), 2u);
  auto second = disks[1]->GetPitIdentifier();
  auto workspace = kiv::GetDa1ComputersWorkspace();
  auto snapshot = kiv::GetOfflineComputers(workspace.get(), {second.get()});
  auto offline = snapshot->GetIterator()->GetObject();
  ASSERT_NE(offline, nullptr);
  EXPECT_TRUE(offline->IsArchive());
  auto offlineDisks = Disks(*offline);
  ASSERT_EQ(offlineDisks.size(), 1u);
  EXPECT_TRUE(offlineDisks[0]->GetPitIdentifier()->IsEqu(second.get()));
  EXPECT_EQ(Partitions(*offlineDisks[0]).size(), 2u);
  offline.reset();
  offlineDisks.clear();
  snapshot.reset();
  kiv::ReleaseOfflineComputersData();
}

// ---- the local computer ----

class LocalModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
    m_image = m_host.MakeMbrImage("local.img");
    Testing::ClassicLocalPlatform::Get() = Testing::ClassicLocalPlatform();
    Testing::ClassicLocalPlatform::Get().images = {m_image};
    SetLocalComputerMaker(&Testing::ClassicLocalComputer::Make);
    DaStartup(0x1210);
    DaSetProperty(prop_open_local, 0);
    ASSERT_NE(GetLocalComputer(), nullptr);
  }
  void TearDown() override {
    DaCleanup();
    SetLocalComputerMaker(nullptr);
    Testing::ClassicLocalPlatform::Get() = Testing::ClassicLocalPlatform();
  }

  HostDriver m_host;
  std::string m_image;
};

TEST_F(LocalModelTest, DeletingAnyObjectOfTheLocalComputerReleasesItsResources) {
  const auto& platform = Testing::ClassicLocalPlatform::Get();
  auto workspace = kiv::GetDa1ComputersWorkspace();
  auto local = workspace->GetLocalComputer();
  ASSERT_TRUE(local->IsLocal());
  EXPECT_FALSE(local->IsEmulated());
  auto clone = local->Clone();
  EXPECT_EQ(platform.diskReleases, 0u);
  clone.reset();
  EXPECT_EQ(platform.diskReleases, 1u);
  EXPECT_EQ(platform.volumeReleases, 1u);
  // The local computer's disks and their signatures, as sfdisk wrote them.
  auto disks = Disks(*local);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0]->GetNtSerial(), 0x1a2b3c4du);
  EXPECT_EQ(disks[0]->GetBiosNumber(), 0x80u);
  // The device node the system mounts a volume of the local machine from.
  auto parts = Partitions(*disks[0]);
  ASSERT_EQ(parts.size(), 3u);
  auto* h = reinterpret_cast<holder*>(DaGetProperty(prop_holder));
  (void)parts[0]->GetBegin();
  h = reinterpret_cast<holder*>(DaGetProperty(prop_holder));
  ASSERT_NE(Testing::ClassicLocalComputer::VolumeOf(h), nullptr);
  Testing::ClassicLocalComputer::VolumeOf(h)->SetDeviceName("/dev/sdz1");
  EXPECT_EQ(Narrow(parts[0]->GetDeviceName()), "/dev/sdz1");
  EXPECT_TRUE(parts[2]->GetDeviceName().empty());
  // Every owner the disks hand out is such an object too.
  (void)disks[0]->GetOwner();
  EXPECT_EQ(platform.diskReleases, 2u);
  auto snapshot = kiv::GetOfflineComputers(workspace.get());
  auto offline = snapshot->GetIterator()->GetObject();
  ASSERT_NE(offline, nullptr);
  EXPECT_TRUE(offline->IsLocal());
  auto offlineDisks = Disks(*offline);
  ASSERT_EQ(offlineDisks.size(), 1u);
  EXPECT_EQ(offlineDisks[0]->GetNtSerial(), 0x1a2b3c4du);
  offline.reset();
  offlineDisks.clear();
  snapshot.reset();
  kiv::ReleaseOfflineComputersData();
  const unsigned int before = platform.diskReleases;
  local.reset();
  EXPECT_EQ(platform.diskReleases, before + 1);
}

}  // namespace
