// Host snapshots whose shape no disk has (a sector size of 0 or of no power
// of two, a last sector whose count wraps) are refused by the disk road with
// 65 and words naming the snapshot: a backup leaves no archive behind, a
// restore leaves the archive as it was.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fault_road.h"
#include "host/disk_restore.h"
#include "host/last_error.h"

namespace snapshot_shape_test {

class ShapedSnapshot : public Vantorell::Backup::ISnapshot {
 public:
  ShapedSnapshot(unsigned int sectorSize, unsigned long long maxAbsSector)
      : m_sectorSize(sectorSize), m_maxAbsSector(maxAbsSector) {}
  unsigned int GetSectorSize() const override { return m_sectorSize; }
  unsigned long long GetMaxAbsSector() const override { return m_maxAbsSector; }
  const Fdisk::Locus& GetMaxLocus() const override { return m_locus; }
  int IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    if (op != Fdisk::DiskOpRead) return 0;
    if (m_sectorSize == 0 || sector > m_maxAbsSector || count > m_maxAbsSector - sector + 1 || count > 1 << 16)
      return 0x40009;
    std::memset(buffer, 0, count * m_sectorSize);
    return 0;
  }
  int Control(unsigned int) override { return 0; }
  int SetBitmap(unsigned int, unsigned int, unsigned long long, const void*) override { return 0; }
  int GetNextSector(Fdisk::SnapshotVolume*&, unsigned long long&) override { return 0; }
  int GetWriteCounter(unsigned long long& counter) const override {
    counter = 0;
    return 0;
  }
  bool IsFullyLocked() const override { return true; }
  bool HonorsBitmap() const override { return false; }
  unsigned int GetBlockSize() const override { return 0; }
  unsigned int MaxSharedMemory() const override { return 0; }
  int AllocateSharedMemory(void*&, unsigned long) override { return 0x40006; }
  int GetOpenFiles(unsigned long long*&, unsigned int& count) override {
    count = 0;
    return 0;
  }
  int GetOpenFileNames(unsigned short*&) override { return 0; }
  int GetLastError() override { return 0; }
  const char* GetDiskName() override { return "shaped"; }

 private:
  unsigned int m_sectorSize;
  unsigned long long m_maxAbsSector;
  Fdisk::Locus m_locus;
};

struct Shape {
  const char* what;
  unsigned int sectorSize;
  unsigned long long maxAbsSector;
};
// Before the fix a last sector of all ones backed up a disk of no sectors
// (result 0, an archive no reader opens), and the sector sizes failed in
// the engine without a reason.
const Shape kShapes[] = {
    {"sector size 0", 0, 2047},
    {"sector size 3000", 3000, 2047},
    {"sector size 256", 256, 2047},
    {"last sector all ones", 512, ~0ull},
    {"bytes past 2^64", 4096, (~0ull / 4096)},
};

TEST(SnapshotShape, ABackupOfAShapeNoDiskHasFailsAndLeavesNoArchive) {
  for (const Shape& c : kShapes) {
    FaultRoad::TempDir dir;
    ShapedSnapshot snapshot(c.sectorSize, c.maxAbsSector);
    FaultRoad::Call call;
    call.archive = dir.Join("vm.kst");
    call.snapshot = &snapshot;
    EXPECT_EQ(FaultRoad::Backup(call), 65u) << c.what;
    EXPECT_NE(Vantorell::Backup::LastErrorText().find("Snapshot 1 ('shaped') is no disk"), std::string::npos)
        << c.what << ": " << Vantorell::Backup::LastErrorText();
    EXPECT_EQ(FaultRoad::Files(dir.Path()), std::vector<std::string>{}) << c.what;
  }
}

TEST(SnapshotShape, ARestoreOntoAShapeNoDiskHasFailsAndLeavesTheArchive) {
  FaultRoad::TempDir dir;
  const std::string image = dir.Join("disk.img");
  FaultRoad::WriteFile(image, FaultRoad::MakeDisk(4096));
  const std::string archive = dir.Join("vm.kst");
  ASSERT_EQ(FaultRoad::BackupImage(image, archive), 0u);
  const auto before = FaultRoad::Volumes(dir.Path(), "vm");
  for (const Shape& c : kShapes) {
    Vantorell::Backup::Initer library;
    std::unique_ptr<KBackupProxyLocal> local(CreateLocalProxyDir(""));
    ShapedSnapshot target(c.sectorSize, c.maxAbsSector);
    const Common::WString name = HostTest::W(archive);
    CBackupInfo info{};
    info.archiveDir = local.get();
    info.archiveName = name.c_str();
    info.pitNumber = 1;
    EXPECT_EQ(Backup_RestoreEmulated(&info, &target), 65u) << c.what;
    EXPECT_NE(Vantorell::Backup::LastErrorText().find("Snapshot 1 ('shaped') is no disk"), std::string::npos)
        << c.what << ": " << Vantorell::Backup::LastErrorText();
    EXPECT_EQ(FaultRoad::Volumes(dir.Path(), "vm"), before) << c.what;
  }
}

}  // namespace snapshot_shape_test
