#include <gtest/gtest.h>

#include <vector>

#include "fdisk/ver2c/snapshot_volume.h"
#include "resizer/errors.h"
#include "resizer/fs_processor.h"

namespace snapshot_services_test {

// A snapshot volume that records what the processor asks of it.
class FakeSnapshot : public Fdisk::SnapshotVolume {
 public:
  FakeSnapshot() {
    m_sectorSize = 512;
    m_maxAbsSector = 999;
  }
  Common::Error IoOp(Fdisk::DiskOp, unsigned long long, void*, unsigned long long) override { return {}; }
  Common::Error Control(unsigned int code) override {
    controls.push_back(code);
    return fail;
  }
  Common::Error SetBitmap(unsigned int offset, unsigned int scale, unsigned long long bits,
                          const void* bitmap) override {
    lastOffset = offset;
    lastScale = scale;
    lastBits = bits;
    lastBitmap = bitmap;
    return fail;
  }
  Common::Error GetNextSector(SnapshotVolume*& volume, unsigned long long& sector) override {
    if (other) volume = other;
    sector = next;
    return fail;
  }
  Common::Error GetWriteCounter(unsigned long long& counter) const override {
    counter = 0;
    return {};
  }
  bool IsFullyLocked() const override { return false; }
  bool HonorsBitmap() const override { return true; }
  unsigned int GetBlockSize() const override { return 4096; }
  unsigned long MaxSharedMemory() const override { return 0; }
  Common::Error AllocateSharedMemory(void*&, unsigned long) override { return {}; }
  Common::Error GetOpenFiles(unsigned long long*& ids, unsigned int& count) override {
    ids = new unsigned long long[2]{11, 12};
    count = 2;
    return fail;
  }
  Common::Error GetOpenFileNames(unsigned short*&) override { return {}; }

  std::vector<unsigned int> controls;
  unsigned int lastOffset = 0, lastScale = 0;
  unsigned long long lastBits = 0;
  const void* lastBitmap = reinterpret_cast<const void*>(1);
  unsigned long long next = ~0ull;
  SnapshotVolume* other = nullptr;
  Common::Error fail;
};

class Reader : public resizer::FSProcessor {
 public:
  fs_type FSType() const override { return FsType::kExt3; }
  void ReadSuperblock() override {
    blockSectors = 8;
    blockCount = 100;
  }
  void ReadControlStructures(unsigned int mode, const PartitionParameters* saved) override {
    reads.push_back(mode);
    EXPECT_EQ(saved, nullptr);
  }
  void CalculateParameters(const FormatParameters&, FSProcessor*) override {}
  void Resize(FSProcessor*) override {}
  void Format() override {}
  void GetBitmap(resizer::Bitmap&) override {}
  std::vector<unsigned int> reads;
};

TEST(ResizerSnapshotServices, ExtentBitmapsSectorsAndOpenFiles) {
  FakeSnapshot snap;
  Reader r;
  r.SetPlacement(&snap, 0, 0, 800, nullptr, nullptr, nullptr, nullptr);
  r.ReadSuperblock();
  r.ReadControlStructuresSnapshot();
  EXPECT_EQ(r.reads, (std::vector<unsigned int>{0}));
  EXPECT_EQ(snap.lastOffset, 0u);
  EXPECT_EQ(snap.lastScale, 8u);
  EXPECT_EQ(snap.lastBits, 100u);
  EXPECT_EQ(snap.lastBitmap, nullptr);
  EXPECT_TRUE(snap.controls.empty());

  resizer::Bitmap used;
  used.Init(100, 0);
  r.SetSnapshotBitmap(true, 16, 8, used);
  EXPECT_EQ(snap.controls, (std::vector<unsigned int>{64}));
  EXPECT_EQ(snap.lastBitmap, used.Bits());
  EXPECT_EQ(snap.lastOffset, 16u);

  EXPECT_EQ(r.GetNextSnapshotSector(), ~0ull);
  snap.next = 77;
  EXPECT_EQ(r.GetNextSnapshotSector(), 77u);
  FakeSnapshot elsewhere;
  snap.other = &elsewhere;
  EXPECT_THROW(r.GetNextSnapshotSector(), resizer::SnapshotError);
  snap.other = nullptr;

  unsigned int count = 0;
  unsigned long long* ids = r.GetOpenFiles(count);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(ids[1], 12u);
  delete[] ids;

  snap.fail = Common::Error(5, 0x40001, "snapshot");
  try {
    r.SetSnapshotBitmap(false, 0, 8, used);
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70021u);
    EXPECT_EQ(e.GetSuberror().GetLocation(), 5u);
  }
  try {
    (void)r.GetNextSnapshotSector();
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70021u);
  }
}

}  // namespace
