#include "common/endian.h"
#include "fdisk/ver2c/old/composite_volume_factory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "fdisk/holder_lookup.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/portion.h"
#include "testing/classic_computer.h"
#include "testing/temp_dir.h"

namespace composite_volume_factory_test {

namespace CVF = CompositeVolumeFactory;
namespace Key = Fdisk::NamedVars::Key;
using Fdisk::LdmOpRequest;
using Fdisk::NamedVars::VarContainer;

// A classic disk whose device has a handle of its own.
class HandleDisk : public Testing::ClassicImageDisk {
 public:
  HandleDisk(const std::string& path, long long handle) : ClassicImageDisk(path), m_handle(handle) {}
  long long GetHandle() const override { return m_handle; }

 private:
  long long m_handle;
};

class CompositeVolumeFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      const std::string image = m_dir.Join("d" + std::to_string(i) + ".img");
      ASSERT_EQ(Testing::RunShell("truncate -s 1M " + image), 0);
      auto* disk = new HandleDisk(image, i == 2 ? 0 : 0x1000 + i);
      m_computer.AddDisk(disk);
      m_disks.push_back(disk);
    }
  }
  unsigned int Id(int n) const { return m_disks[n]->GetDiskId(); }

  Testing::TempDir m_dir;
  Testing::ClassicTestComputer m_computer{{}};
  std::vector<HandleDisk*> m_disks;
};

VarContainer Request(Fdisk::LdmVolType type, unsigned long long size, std::deque<LdmOpRequest> pieces) {
  VarContainer bag;
  (void)bag.Set(Key::VolumeType, type);
  (void)bag.Set(Key::VolumeSize, size);
  (void)bag.Set(Key::OpRequest, pieces);
  return bag;
}

LdmOpRequest Piece(unsigned int disk, unsigned long long size, unsigned int plex, unsigned long long start = 0) {
  LdmOpRequest r;
  r.diskId = disk;
  r.size = size;
  r.plexIndex = plex;
  r.start = start;
  r.reserved = 7;
  return r;
}

TEST_F(CompositeVolumeFactoryTest, PiecesOfSeveralPlexesAreRegroupedAndComeBackAsMirror) {
  VarContainer request = Request(Fdisk::LdmVolTypeSpanned, 5000,
                                 {Piece(Id(0), 100, 1, 55), Piece(Id(1), 200, 2), Piece(Id(2), 300, 1)});
  (void)request.Set(Key::RetainingVolume, true);
  CVF::ContextPtr block = CVF::SerializeCreateRequest(request);
  ASSERT_TRUE(block);
  const auto* c = CVF::AsContext(block);
  EXPECT_EQ(CVF::GetTotalSize(c), 32u + 2 * 24 + 3 * 36 + 16);
  ASSERT_EQ(CVF::GetPlexCount(c), 2u);
  const CVF::Plex* first = CVF::FirstPlex(c);
  EXPECT_EQ(CVF::GetEntryCount(first), 2u);
  EXPECT_EQ(CVF::GetPlexType(first), 3u);
  EXPECT_EQ(CVF::GetSubDisk(first, 0).handle, 0x1000u);
  EXPECT_EQ(CVF::GetSubDisk(first, 0).start, 0u);  // starts are not carried
  EXPECT_EQ(CVF::GetSubDisk(first, 1).handle, 0u);  // the disk has no handle
  EXPECT_EQ(CVF::GetEntryCount(CVF::NextPlex(first)), 1u);

  VarContainer back = CVF::DeserializeCreateRequest(c);
  const auto pieces = Fdisk::NamedVars::GetVerified(back, Key::OpRequest);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].diskId, Id(0));
  EXPECT_EQ(pieces[0].plexIndex, 0u);
  EXPECT_EQ(pieces[0].start, 0u);
  EXPECT_EQ(pieces[0].reserved, 0u);
  EXPECT_EQ(pieces[1].diskId, Id(2));
  EXPECT_EQ(pieces[1].plexIndex, 0u);
  EXPECT_EQ(pieces[2].diskId, Id(1));
  EXPECT_EQ(pieces[2].plexIndex, 1u);
  EXPECT_EQ(pieces[2].size, 200u);
  EXPECT_EQ(Fdisk::NamedVars::GetVerified(back, Key::VolumeType), Fdisk::LdmVolTypeMirror);
  EXPECT_EQ(Fdisk::NamedVars::GetVerified(back, Key::VolumeSize), 5000u);
  // Absent flags travel as 0 and come back as present false entries.
  EXPECT_TRUE(back.Contains(Key::PrimaryFlag.Text()));
  EXPECT_FALSE(Fdisk::NamedVars::GetVerified(back, Key::PrimaryFlag));
  EXPECT_TRUE(Fdisk::NamedVars::GetVerified(back, Key::RetainingVolume));
  EXPECT_FALSE(Fdisk::NamedVars::GetVerified(back, Key::ForceRawMode));
}

// A request's chunk size rides in its plex records and comes back; one
// without comes back without, so that the driver's default stands.
TEST_F(CompositeVolumeFactoryTest, TheChunkSizeOfARequestTravelsInItsPlexRecords) {
  for (const unsigned int stripe : {0u, 64u, 2048u}) {
    SCOPED_TRACE(stripe);
    VarContainer request = Request(Fdisk::LdmVolTypeParity, 4096, {Piece(Id(0), 2048, 0), Piece(Id(1), 2048, 0),
                                                                     Piece(Id(2), 2048, 0)});
    if (stripe != 0) (void)request.Set(Key::StripeSize, stripe);
    CVF::ContextPtr block = CVF::SerializeCreateRequest(request);
    ASSERT_TRUE(block);
    EXPECT_EQ(CVF::GetChunkSize(CVF::FirstPlex(CVF::AsContext(block))), stripe);
    VarContainer back = CVF::DeserializeCreateRequest(CVF::AsContext(block));
    EXPECT_EQ(back.Contains(Key::StripeSize.Text()), stripe != 0);
    EXPECT_EQ(Fdisk::NamedVars::GetOptional(back, Key::StripeSize, 0u), stripe);
    EXPECT_EQ(Fdisk::NamedVars::GetVerified(back, Key::VolumeType), Fdisk::LdmVolTypeParity);
  }
}

TEST_F(CompositeVolumeFactoryTest, SinglePlexRoundTripAndDiskIdentity) {
  VarContainer request = Request(Fdisk::LdmVolTypeStriped, 64, {Piece(Id(1), 32, 4), Piece(4242, 32, 4)});
  (void)request.Set(Key::PrimaryFlag, true);
  (void)request.Set(Key::ForceRawMode, true);
  CVF::ContextPtr block = CVF::SerializeCreateRequest(request);
  ASSERT_TRUE(block);
  EXPECT_EQ(CVF::GetTotalSize(CVF::AsContext(block)), 144u);
  EXPECT_EQ(CVF::GetSubDisk(CVF::FirstPlex(CVF::AsContext(block)), 1).handle, 0u);  // no such disk

  // The disk's id is stale in the block, its handle still names it.
  CVF::SetSubDiskId(CVF::FirstPlex(CVF::AsContext(block)), 0, 999);
  VarContainer back = CVF::DeserializeCreateRequest(CVF::AsContext(block));
  const auto pieces = Fdisk::NamedVars::GetVerified(back, Key::OpRequest);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].diskId, Id(1));
  EXPECT_EQ(pieces[1].diskId, 4242u);
  EXPECT_EQ(pieces[1].plexIndex, 0u);
  EXPECT_EQ(Fdisk::NamedVars::GetVerified(back, Key::VolumeType), Fdisk::LdmVolTypeStriped);
  EXPECT_TRUE(Fdisk::NamedVars::GetVerified(back, Key::PrimaryFlag));
  EXPECT_FALSE(Fdisk::NamedVars::GetVerified(back, Key::ActiveBootStatus));
  EXPECT_TRUE(Fdisk::NamedVars::GetVerified(back, Key::ForceRawMode));

  // A shortened trailer of 8 bytes carries the first two flags only.
  std::vector<unsigned char> shorter(block.get(), block.get() + 144 - 8);
  shorter[0] = static_cast<unsigned char>(shorter.size());
  VarContainer two = CVF::DeserializeCreateRequest(shorter.data(), shorter.size());
  EXPECT_TRUE(two.Contains(Key::ActiveBootStatus.Text()));
  EXPECT_FALSE(two.Contains(Key::RetainingVolume.Text()));

  // Without trailer only the three keys come back.
  std::vector<unsigned char> bare(block.get(), block.get() + 128);
  bare[0] = 128;
  VarContainer three = CVF::DeserializeCreateRequest(bare.data(), bare.size());
  EXPECT_EQ(three.GetMap().size(), 3u);
}

TEST_F(CompositeVolumeFactoryTest, MissingKeysAndEmptyQueue) {
  VarContainer noType;
  (void)noType.Set(Key::VolumeSize, 1ULL);
  (void)noType.Set(Key::OpRequest, std::deque<LdmOpRequest>{});
  EXPECT_FALSE(CVF::SerializeCreateRequest(noType));

  VarContainer wrong = Request(Fdisk::LdmVolTypeSimple, 1, {});
  (void)wrong.Set(Key::VolumeSize.Text(), 5u);  // 32-bit where 64-bit is wanted
  EXPECT_THROW(CVF::SerializeCreateRequest(wrong), Fdisk::NamedVars::Error);

  CVF::ContextPtr empty = CVF::SerializeCreateRequest(Request(Fdisk::LdmVolTypeSimple, 9, {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(CVF::GetTotalSize(CVF::AsContext(empty)), 48u);
  VarContainer back = CVF::DeserializeCreateRequest(CVF::AsContext(empty));
  EXPECT_EQ(Fdisk::NamedVars::GetVerified(back, Key::VolumeType), Fdisk::LdmVolTypeUnknown);
  EXPECT_TRUE(Fdisk::NamedVars::GetVerified(back, Key::OpRequest).empty());
}

TEST_F(CompositeVolumeFactoryTest, DamagedBlocksAreRefusedBeforeUse) {
  CVF::ContextPtr block = CVF::SerializeCreateRequest(
      Request(Fdisk::LdmVolTypeSpanned, 10, {Piece(Id(0), 5, 0), Piece(Id(1), 5, 1)}));
  const std::size_t size = CVF::GetTotalSize(CVF::AsContext(block));
  const std::vector<unsigned char> good(block.get(), block.get() + size);
  auto put32 = [](std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
    Common::StoreLE32(&b.at(at + 3) - 3, v);
  };
  struct Damage {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    std::size_t length;
  };
  const std::vector<Damage> damages = {
      {"size below the header", 0, 16, size},
      {"size beyond the buffer", 0, static_cast<std::uint32_t>(size + 1), size},
      {"plex count too large", 12, 0x10000000, size},
      {"plex count one too many", 12, 3, size},
      {"entry count too large", 32 + 8, 0xFFFFFFFF, size},
      {"entries of the second plex overrun", 32 + 24 + 36 + 8, 2, size},
      {"buffer shorter than the header", 0, static_cast<std::uint32_t>(size), 20},
  };
  for (const Damage& d : damages) {
    std::vector<unsigned char> bad = good;
    put32(bad, d.at, d.value);
    try {
      CVF::DeserializeCreateRequest(bad.data(), d.length);
      ADD_FAILURE() << d.what;
    } catch (const Fdisk::Error& error) {
      EXPECT_EQ(error.GetCode(), Fdisk::ErrorCode::kInvalidParameter) << d.what;
    }
  }
  EXPECT_NO_THROW(CVF::DeserializeCreateRequest(good.data(), good.size()));
}

Fdisk::LDMSubdiskLocation Sub(unsigned int disk, unsigned long long start, unsigned long long size,
                              unsigned long long offset, unsigned int plex, unsigned int column,
                              int plexState = 1, int diskState = 1) {
  return Fdisk::LDMSubdiskLocation(disk, start, size, offset, plex, column, plexState, diskState);
}

TEST_F(CompositeVolumeFactoryTest, CreationContextsOfDynamicVolumes) {
  {
    Fdisk::LdmLocation simple({{1, Sub(Id(0), 2048, 4096, 0, 0, 0)}}, nullptr, false, false);
    simple.SetVolumeType(Fdisk::LdmVolTypeSimple);
    simple.SetVolumeSize(4096);
    CVF::ContextPtr c = CVF::FillCreationContext(&simple);
    EXPECT_EQ(CVF::GetTotalSize(CVF::AsContext(c)), 92u);
    const CVF::Plex* plex = CVF::FirstPlex(CVF::AsContext(c));
    EXPECT_EQ(CVF::GetPlexType(plex), 1u);
    EXPECT_EQ(CVF::GetColumnCount(plex), 1u);
    const CVF::SubDisk entry = CVF::GetSubDisk(plex, 0);
    EXPECT_EQ(entry.diskId, Id(0));
    EXPECT_EQ(entry.handle, 0x1000u);
    EXPECT_EQ(entry.start, 2048u);
    EXPECT_EQ(entry.size, 4096u);
    // A block without trailer reads back with the three keys only.
    EXPECT_EQ(CVF::DeserializeCreateRequest(CVF::AsContext(c)).GetMap().size(), 3u);
    CVF::ContextPtr copy = CVF::Clone(CVF::AsContext(c));
    EXPECT_EQ(std::memcmp(copy.get(), c.get(), 92), 0);
  }
  {
    // A mirror listed plex 1 first: plexes come in ascending order.
    Fdisk::LdmLocation mirror({{1, Sub(Id(1), 0, 100, 0, 1, 0)}, {2, Sub(Id(0), 0, 100, 0, 0, 0)}}, nullptr,
                              false, false);
    mirror.SetVolumeType(Fdisk::LdmVolTypeMirror);
    CVF::ContextPtr c = CVF::FillCreationContext(&mirror);
    ASSERT_EQ(CVF::GetPlexCount(CVF::AsContext(c)), 2u);
    EXPECT_EQ(CVF::GetSubDisk(CVF::FirstPlex(CVF::AsContext(c)), 0).diskId, Id(0));
    EXPECT_EQ(CVF::GetSubDisk(CVF::NextPlex(CVF::FirstPlex(CVF::AsContext(c))), 0).diskId, Id(1));
  }
  {
    // RAID-5 over three columns, one piece on a missing disk.
    Fdisk::LdmLocation raid({{1, Sub(Id(2), 0, 10, 0, 0, 2)},
                             {2, Sub(Id(0), 0, 10, 0, 0, 0)},
                             {3, Sub(77, 0, 10, 0, 0, 1, 1, 5)}},
                            nullptr, false, false);
    raid.SetVolumeType(Fdisk::LdmVolTypeParity);
    raid.SetStripeSize(0x100000080ULL);
    CVF::ContextPtr c = CVF::FillCreationContext(&raid);
    const CVF::Plex* plex = CVF::FirstPlex(CVF::AsContext(c));
    EXPECT_EQ(CVF::GetPlexType(plex), 5u);
    EXPECT_EQ(CVF::GetPlexLayout(plex), 1u);
    EXPECT_EQ(CVF::GetEntryCount(plex), 3u);
    EXPECT_EQ(CVF::GetColumnCount(plex), 3u);
    EXPECT_EQ(CVF::GetChunkSize(plex), 0x100000080ULL);
    const CVF::SubDisk missing = CVF::GetSubDisk(plex, 1);
    EXPECT_EQ(missing.diskId, CVF::kMissingDisk);
    EXPECT_EQ(missing.handle, 0u);
    EXPECT_EQ(missing.outOfDate, 0u);
    CVF::DiskPool pool = CVF::GenerateDiskPool(CVF::AsContext(c));
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_TRUE(pool.count(Id(0)) && pool.count(Id(2)));
  }
  {
    // Out-of-date pieces: a plex not in state 1 on a disk in state 3.
    Fdisk::LdmLocation stale({{1, Sub(Id(0), 0, 10, 0, 0, 0, 2, 3)}, {2, Sub(Id(1), 0, 10, 0, 0, 1, 1, 3)}},
                             nullptr, false, false);
    stale.SetVolumeType(Fdisk::LdmVolTypeSpanned);
    CVF::ContextPtr c = CVF::FillCreationContext(&stale);
    EXPECT_EQ(CVF::GetSubDisk(CVF::FirstPlex(CVF::AsContext(c)), 0).outOfDate, 1u);
    EXPECT_EQ(CVF::GetSubDisk(CVF::FirstPlex(CVF::AsContext(c)), 1).outOfDate, 0u);
  }
}

TEST_F(CompositeVolumeFactoryTest, DisksByHandle) {
  EXPECT_EQ(GetDiskByHandle2(0), nullptr);  // disk 2 has handle 0 but 0 names none
  EXPECT_EQ(GetDiskByHandle2(0x1001), m_disks[1]);
  EXPECT_EQ(GetDiskByHandle2(0x5555), nullptr);
}

}  // namespace
