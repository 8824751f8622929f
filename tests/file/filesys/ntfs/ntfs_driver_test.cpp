#include "file/filesys/ntfs/ntfs_driver.h"

#include <gtest/gtest.h>

#include <set>
#include <memory>
#include <string>

#include "common/error.h"
#include "file/file_error.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/ntfs/ntfs_mft.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/ntfs/ntfs_test_volume.h"
#include "tests/resizer/ntfs/ntfsinfo_extents.h"

namespace ntfs_driver_test {

using ntfs::NTFSDriver;

using Testing::CodeOf;

std::string Field(const std::string& info, const std::string& name) {
  const auto at = info.find(name + ": ");
  if (at == std::string::npos) return "";
  const auto from = at + name.size() + 2;
  return info.substr(from, info.find('\n', from) - from);
}

struct Mounted {
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<NTFSDriver> driver;
};

Mounted Mount(const std::string& image, unsigned int sectorSize, unsigned long long sectors = 0) {
  Mounted m;
  m.disk = Testing::FileDisk::Open(image, sectorSize);
  if (sectors == 0) sectors = m.disk->GetMaxAbsSector() + 1;
  m.driver = std::make_unique<NTFSDriver>(m.disk.get(), 0, sectors, 7, nullptr, nullptr, 0);
  return m;
}

class NtfsDriverGeometry : public ::testing::TestWithParam<NtfsDriverTest::Geometry> {};

TEST_P(NtfsDriverGeometry, GeometryEqualsNtfsinfo) {
  Testing::TempDir dir;
  const std::string image = dir.Join("volume.img");
  ASSERT_EQ(NtfsDriverTest::MakeVolume(image, GetParam(), "Geometry"), "");
  const std::string info = Testing::Capture("ntfsinfo -m " + image + " 2>/dev/null");
  Mounted m = Mount(image, GetParam().sector);
  const NTFSDriver& d = *m.driver;
  EXPECT_EQ(std::to_string(m.disk->GetSectorSize()), Field(info, "Sector Size"));
  EXPECT_EQ(std::to_string(d.ClusterSize()), Field(info, "Cluster Size"));
  EXPECT_EQ(std::to_string(d.IndexRecordSize()), Field(info, "Index Block Size"));
  EXPECT_EQ(std::to_string(d.MftRecordSize()), Field(info, "MFT Record Size"));
  EXPECT_EQ(std::to_string(d.ClusterCount()), Field(info, "Volume Size in Clusters"));
  EXPECT_EQ(std::to_string(d.MftLcn()), Field(info, "LCN of Data Attribute for FILE_MFT"));
  EXPECT_EQ(d.SectorsPerCluster() * m.disk->GetSectorSize(), d.ClusterSize());
  EXPECT_EQ(d.SectorsPerMftRecord() * m.disk->GetSectorSize(), d.MftRecordSize());
  EXPECT_STREQ(d.FSType(), "NTFS");
  EXPECT_EQ(std::to_string(d.Version() >> 8) + "." + std::to_string(d.Version() & 0xFF), Field(info, "Volume Version"));
  unsigned short label[32] = {};
  m.driver->GetVolumeLabel(label, 32);
  std::string shown;
  for (unsigned short* u = label; *u != 0; ++u) shown += static_cast<char>(*u);
  EXPECT_EQ(shown, Field(info, "Volume Name"));
  // Cut to the room given, and always terminated.
  unsigned short cut[4] = {1, 1, 1, 1};
  m.driver->GetVolumeLabel(cut, 4);
  EXPECT_EQ(cut[0], 'G');
  EXPECT_EQ(cut[2], 'o');
  EXPECT_EQ(cut[3], 0);
  m.driver->GetVolumeLabel(nullptr, 4);
}

// Every record in use, read through ntfs::Mft, holds the attributes
// ntfsinfo lists for it, with the same runs; resident data equal ntfscat's.
TEST_P(NtfsDriverGeometry, RecordsReadThroughTheirUpdateSequenceMatchNtfsinfo) {
  Testing::TempDir dir;
  const std::string image = dir.Join("volume.img");
  ASSERT_EQ(NtfsDriverTest::MakeVolume(image, GetParam(), "Records"), "");
  Mounted m = Mount(image, GetParam().sector);
  ntfs::Mft& mft = m.driver->GetMft();
  const NtfsDriverTest::Image raw(image);
  ASSERT_EQ(mft.RecordCount(), raw.RecordCount());
  unsigned int records = 0;
  unsigned int residentData = 0;
  for (std::uint64_t n = 0; n < mft.RecordCount(); ++n) {
    const std::vector<unsigned char> bytes = raw.RawRecord(n);
    const auto& disk = *reinterpret_cast<const resizer::NTFSFileRecord*>(bytes.data());
    if (disk.header.magic.Get() != resizer::kNTFSFileMagic || (disk.recordFlags.Get() & resizer::kRecordInUse) == 0)
      continue;
    resizer::NTFSFileRecord& record = mft.Open(n);
    EXPECT_EQ(&mft.Open(n), &record) << "an open record is shared";
    std::vector<unsigned char> copy(reinterpret_cast<unsigned char*>(&record),
                                    reinterpret_cast<unsigned char*>(&record) + m.driver->MftRecordSize());
    mft.Close(n);
    mft.Close(n);
    const auto expected = NtfsTest::NtfsinfoExtents(image, n);
    std::set<NtfsTest::ExtentKey> seen;
    NtfsDriverTest::Image::ForEachAttribute(copy, [&](const resizer::NTFSAttrHeader& a) {
      const NtfsTest::ExtentKey key{n, a.attrType.Get(), a.attrId.Get()};
      seen.insert(key);
      const auto found = expected.find(key);
      ASSERT_NE(found, expected.end()) << "record " << n << " type " << a.attrType.Get();
      EXPECT_EQ(found->second.nonResident, a.nonResident != 0);
      if (a.nonResident != 0) {
        const auto& non = reinterpret_cast<const resizer::NTFSNonresAttr&>(a);
        const ntfs::RunList list(reinterpret_cast<const unsigned char*>(&a) + non.runsOffset.Get(),
                                 a.attrLength.Get() - non.runsOffset.Get(), non.startVcn.Get(), non.lastVcn.Get(),
                                 m.driver->ClusterCount());
        NtfsTest::Runs runs;
        for (const ntfs::Run& r : list) runs.push_back({r.IsSparse() ? NtfsTest::kHole : r.lcn, r.length});
        EXPECT_EQ(runs, found->second.runs) << "record " << n;
      } else if (a.attrType.Get() == resizer::kAttrData && a.nameLength == 0 && n >= 16) {
        const std::string cat = Testing::Capture("ntfscat -i " + std::to_string(n) + " -a 128 " + image);
        const unsigned char* value = resizer::ResidentValue(a);
        EXPECT_EQ(std::string(value, value + resizer::ResidentLength(a)), cat) << "record " << n;
        ++residentData;
      }
    });
    std::set<NtfsTest::ExtentKey> listed;
    for (const auto& [key, extent] : expected)
      if (std::get<0>(key) == n) listed.insert(key);
    EXPECT_EQ(seen, listed) << "record " << n;
    ++records;
  }
  EXPECT_GT(records, 20u);
  EXPECT_GE(residentData, 3u);
}

INSTANTIATE_TEST_SUITE_P(Geometries, NtfsDriverGeometry,
                         ::testing::Values(NtfsDriverTest::Geometry{512, 512}, NtfsDriverTest::Geometry{512, 65536},
                                           NtfsDriverTest::Geometry{4096, 4096}),
                         [](const auto& param) {
                           return "s" + std::to_string(param.param.sector) + "c" + std::to_string(param.param.cluster);
                         });

// Counts the probes that reach the slot after NTFS.
unsigned int g_nextProbes = 0;
FileSystemMountHandler* NextProbe(Fdisk::SimpleDisk*, unsigned long long, unsigned long long, unsigned int,
                                  const void*, const void*, unsigned long) {
  ++g_nextProbes;
  return nullptr;
}

class NtfsDriverDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    image = dir.Join("volume.img");
    ASSERT_EQ(NtfsDriverTest::MakeVolume(image, {512, 4096}, "Damage"), "");
    m_oldNtfs = FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, &MountNTFSFileSystemImplementation);
    m_oldExt = FileSystemProbes::SetProbe(FileSystemProbes::kExt, &NextProbe);
  }
  void TearDown() override {
    FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, m_oldNtfs);
    FileSystemProbes::SetProbe(FileSystemProbes::kExt, m_oldExt);
  }

  // Whether the mount layer handed the volume to the NTFS driver; when not,
  // the next slot must have been asked.
  bool MountedAsNtfs(const std::string& path, unsigned int sectorSize, unsigned long long sectors = 0) {
    std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(path, sectorSize);
    if (sectors == 0) sectors = disk->GetMaxAbsSector() + 1;
    const unsigned int before = g_nextProbes;
    std::unique_ptr<FileSystemMountHandler> handler(
        MountAnyFileSystemImplementation(disk.get(), 0, sectors, 7, nullptr, nullptr, 0));
    if (handler == nullptr) {
      EXPECT_EQ(g_nextProbes, before + 1) << "the next file system was not tried";
    } else {
      EXPECT_NE(dynamic_cast<NTFSDriver*>(handler.get()), nullptr);
    }
    return handler != nullptr;
  }

  Testing::TempDir dir;
  std::string image;

 private:
  MountImplementation m_oldNtfs = nullptr;
  MountImplementation m_oldExt = nullptr;
};

TEST_F(NtfsDriverDamage, EachDamagedBootSectorIsRefusedAndTheNextFileSystemIsTried) {
  ASSERT_TRUE(MountedAsNtfs(image, 512));
  struct Case {
    const char* what;
    std::string patch;  // a shell line over $IMG
  };
  const std::vector<Case> cases = {
      {"a bad end marker", "printf '\\x55\\x55' | dd of=$IMG bs=1 seek=510 conv=notrunc"},
      {"a bad OEM id", "printf 'NTFX' | dd of=$IMG bs=1 seek=3 conv=notrunc"},
      {"3 sectors per cluster", "printf '\\x03' | dd of=$IMG bs=1 seek=13 conv=notrunc"},
      {"0 clusters per record", "printf '\\x00' | dd of=$IMG bs=1 seek=64 conv=notrunc"},
      {"-8 clusters per record (256 bytes)", "printf '\\xf8' | dd of=$IMG bs=1 seek=64 conv=notrunc"},
      {"-17 clusters per record (128 KiB)", "printf '\\xef' | dd of=$IMG bs=1 seek=64 conv=notrunc"},
      {"32 clusters per record (128 KiB)", "printf '\\x20' | dd of=$IMG bs=1 seek=64 conv=notrunc"},
      {"0 clusters per index record", "printf '\\x00' | dd of=$IMG bs=1 seek=68 conv=notrunc"},
      {"the MFT and its mirror on one cluster", "dd if=$IMG of=$IMG bs=1 skip=48 seek=56 count=8 conv=notrunc"},
      {"no MFT cluster", "printf '\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00' | dd of=$IMG bs=1 seek=48 conv=notrunc"},
      {"a sector size other than the disk's", "printf '\\x00\\x04' | dd of=$IMG bs=1 seek=11 conv=notrunc"},
  };
  for (const Case& c : cases) {
    const std::string damaged = dir.Join("damaged.img");
    ASSERT_EQ(Testing::RunShell("cp " + image + " " + damaged + " && IMG=" + damaged + " && " + c.patch +
                                " 2>/dev/null"),
              0)
        << c.what;
    EXPECT_FALSE(MountedAsNtfs(damaged, 512)) << c.what;
    EXPECT_EQ(CodeOf([&] { Mount(damaged, 512); }), File::kCorrupted) << c.what;
  }

  // A partition one cluster short of what the boot sector claims.
  const NtfsDriverTest::Image volume(image);
  const unsigned long long claimed = volume.boot.totalSectors.Get() / 8 * 8;
  EXPECT_TRUE(MountedAsNtfs(image, 512, claimed));
  EXPECT_FALSE(MountedAsNtfs(image, 512, claimed - 8));
  EXPECT_EQ(CodeOf([&] { Mount(image, 512, claimed - 8); }), File::kCorrupted);

  // Disks of 256-byte sectors, and a boot sector that cannot be read.
  EXPECT_EQ(CodeOf([&] { Mount(image, 256); }), File::kCorrupted);
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image, 512);
  Testing::FaultyDisk faulty(disk.get());
  faulty.FailSector(0);
  EXPECT_EQ(MountNTFSFileSystemImplementation(&faulty, 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0),
            nullptr);
  EXPECT_EQ(CodeOf([&] { NTFSDriver(&faulty, 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0); }),
            File::kReadError);
}

TEST_F(NtfsDriverDamage, RecordsThatAreNoWholeNumberOfSectorsAreRefused) {
  // 1,024-byte records on a disk of 4,096-byte sectors.
  const std::string large = dir.Join("large.img");
  ASSERT_EQ(NtfsDriverTest::MakeVolume(large, {4096, 4096}, "Large"), "");
  ASSERT_TRUE(MountedAsNtfs(large, 4096));
  ASSERT_EQ(Testing::RunShell("printf '\\xf6' | dd of=" + large + " bs=1 seek=64 conv=notrunc 2>/dev/null"), 0);
  EXPECT_FALSE(MountedAsNtfs(large, 4096));
  ASSERT_EQ(Testing::RunShell("printf '\\x01\\x00\\x00\\x00\\xf6' | dd of=" + large +
                              " bs=1 seek=64 conv=notrunc 2>/dev/null"),
            0);
  EXPECT_FALSE(MountedAsNtfs(large, 4096)) << "an index record of 1,024 bytes";
}

TEST_F(NtfsDriverDamage, ATornUpdateSequenceIsCorrupt) {
  const NtfsDriverTest::Image volume(image);
  const std::string small = Testing::Capture("ntfsls -i " + image + " | awk '$2 == \"small.txt\" { print $1 }'");
  ASSERT_FALSE(small.empty());
  const std::uint64_t n = std::stoull(small);
  // Where the record's second 512-byte block ends on disk.
  const auto run = volume.mft.find_for(n * volume.recordSize / volume.cluster);
  ASSERT_NE(run, volume.mft.end());
  const std::uint64_t offset = n * volume.recordSize;
  const std::uint64_t at = (run->lcn + (offset / volume.cluster - run->vcn)) * volume.cluster + offset % volume.cluster;
  {
    Mounted m = Mount(image, 512);
    m.driver->GetMft().Open(n);
  }
  const std::string torn = dir.Join("torn.img");
  ASSERT_EQ(Testing::RunShell("cp " + image + " " + torn), 0);
  Testing::WriteFile(torn, at + 1022, {0x12, 0x34});
  {
    Mounted m = Mount(torn, 512);
    EXPECT_EQ(CodeOf([&] { m.driver->GetMft().Open(n); }), File::kCorrupted);
    EXPECT_EQ(CodeOf([&] { m.driver->GetMft().Open(n); }), File::kCorrupted) << "nothing stayed open";
  }
  // An update-sequence count that does not fit a 1,024-byte record.
  const std::string counted = dir.Join("count.img");
  ASSERT_EQ(Testing::RunShell("cp " + image + " " + counted), 0);
  for (unsigned char count : {2, 4}) {
    Testing::WriteFile(counted, at + 6, {count, 0});
    Mounted m = Mount(counted, 512);
    EXPECT_EQ(CodeOf([&] { m.driver->GetMft().Open(n); }), File::kCorrupted) << int(count);
  }
  // The volume record itself torn: the mount is refused.
  const std::string volumeTorn = dir.Join("volume-torn.img");
  ASSERT_EQ(Testing::RunShell("cp " + image + " " + volumeTorn), 0);
  const std::uint64_t three = volume.boot.mftLcn.Get() * volume.cluster + 3 * volume.recordSize;
  Testing::WriteFile(volumeTorn, three + 510, {0x55, 0x66});
  EXPECT_FALSE(MountedAsNtfs(volumeTorn, 512));
  EXPECT_EQ(CodeOf([&] { Mount(volumeTorn, 512); }), File::kCorrupted);
}

TEST_F(NtfsDriverDamage, FilterAndProtectSystemFiles) {
  const unsigned char filter[2] = {0x21, 0x01};  // records 0, 5 and 8 shown
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image, 512);
  NTFSDriver filtered(disk.get(), 0, disk->GetMaxAbsSector() + 1, 7, nullptr, filter, 12);
  EXPECT_FALSE(filtered.FilteredFile(0));
  EXPECT_TRUE(filtered.FilteredFile(1));
  EXPECT_FALSE(filtered.FilteredFile(5));
  EXPECT_FALSE(filtered.FilteredFile(8));
  EXPECT_TRUE(filtered.FilteredFile(9));
  EXPECT_TRUE(filtered.FilteredFile(12)) << "beyond the filter";
  NTFSDriver open(disk.get(), 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0);
  EXPECT_FALSE(open.FilteredFile(123456));

  NTFSDriver::ioctl_protect_system request{};
  request.code = IoctlCode("SYPR");
  open.IOCTL(request);
  EXPECT_EQ(request.value, 1);
  request.set = 1;
  request.value = 0;
  open.IOCTL(request);
  EXPECT_FALSE(open.ProtectSystemFiles());
  request.set = 0;
  request.value = 7;
  open.IOCTL(request);
  EXPECT_EQ(request.value, 0);
  ioctl_argument other{IoctlCode("XXXX")};
  EXPECT_EQ(CodeOf([&] { open.IOCTL(other); }), File::kUnsupported);

  // Names compare without regard to case, through the volume's upcase
  // table, the shorter first on an equal start.
  const unsigned short a[] = {'a', 'B', 0};
  const unsigned short b[] = {'A', 'b', 0};
  const unsigned short c[] = {'A', 'c', 0};
  the_identifier x(a, nullptr, 0), y(b, nullptr, 0), z(c, nullptr, 0);
  EXPECT_EQ(open.CompareIDs(&x, &y), 0);
  EXPECT_EQ(open.CompareIDs(&x, &z), -1);
  EXPECT_EQ(open.CompareIDs(&z, &y), 1);
  const unsigned short e1[] = {0xE9, 't', 0xE9, 0};
  const unsigned short e2[] = {0xC9, 'T', 0xC9, 0};
  const unsigned short e3[] = {0xC9, 'T', 0};
  the_identifier p(e1, nullptr, 0), q(e2, nullptr, 0), r(e3, nullptr, 0);
  EXPECT_EQ(open.CompareIDs(&p, &q), 0);
  EXPECT_EQ(open.CompareIDs(&r, &p), -1);
  EXPECT_EQ(open.CompareIDs(&p, &r), 1);
  FileSystemDriver::ustring name(e1, e1 + 3);
  name.push_back(0x436);  // Cyrillic zhe
  open.FoldCase(name);
  EXPECT_EQ(name, (FileSystemDriver::ustring{0xC9, 'T', 0xC9, 0x416}));
}

}  // namespace
