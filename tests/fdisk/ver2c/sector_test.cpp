#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fdisk/ver2c/aligned_buffer.h"
#include "fdisk/ver2c/contiguous_disk.h"
#include "fdisk/ver2c/disk_uid.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/sector_size.h"
#include "fdisk/ver2c/simple_disk_restricted.h"
#include "testing/fdisk_disks.h"

namespace sector_test {

using Mode = Fdisk::SimpleDiskRestricted::IOMode;

unsigned int ThrownCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const Fdisk::Error& e) {
    return e.GetCode();
  }
  return 0;
}

TEST(FdiskRestrictedDisk, ModesDecideWhatPassesThrough) {
  Testing::MemoryDisk memory(100);
  memory.Sector(5)[0] = 0xAB;
  unsigned char sector[512] = {};

  Fdisk::SimpleDiskRestricted normal(&memory, Mode::Normal);
  EXPECT_EQ(normal.GetSectorSize(), 512u);
  EXPECT_EQ(normal.GetMaxAbsSector(), 99u);
  ASSERT_TRUE(normal.IoOp(Fdisk::DiskOpRead, 5, sector, 1).IsSuccess());
  EXPECT_EQ(sector[0], 0xAB);
  Fdisk::SimpleDiskRestricted degraded(&memory, Mode::Degraded);
  EXPECT_TRUE(degraded.IoOp(Fdisk::DiskOpWrite, 6, sector, 1).IsSuccess());
  EXPECT_EQ(memory.Sector(6)[0], 0xAB);

  // Off-line refuses everything without touching the device, even 0 sectors.
  Fdisk::SimpleDiskRestricted offline(&memory, Mode::Offline);
  const unsigned int reads = memory.Reads(), writes = memory.Writes();
  EXPECT_EQ(offline.IoOp(Fdisk::DiskOpRead, 0, sector, 1).GetCode(), 0x100403u);
  EXPECT_EQ(offline.IoOp(Fdisk::DiskOpWrite, 0, sector, 1).GetCode(), 0x100403u);
  EXPECT_EQ(offline.IoOp(Fdisk::DiskOpRead, 0, sector, 0).GetCode(), 0x100403u);
  EXPECT_EQ(memory.Reads(), reads);
  EXPECT_EQ(memory.Writes(), writes);

  Fdisk::SimpleDiskRestricted other(&memory, static_cast<Mode::Type>(5));
  EXPECT_EQ(other.IoOp(Fdisk::DiskOpRead, 0, sector, 1).GetCode(), 0x100401u);
}

TEST(FdiskRestrictedDisk, WithoutADiskReadsAndWritesThrowAndTheShapeIsTheDefault) {
  for (Mode::Type mode : {Mode::Normal, Mode::Degraded}) {
    Fdisk::SimpleDiskRestricted none(nullptr, mode);
    unsigned char sector[512];
    EXPECT_EQ(ThrownCode([&] { (void)none.IoOp(Fdisk::DiskOpRead, 0, sector, 1); }), 0x101C06u);
    EXPECT_EQ(ThrownCode([&] { (void)none.IoOp(Fdisk::DiskOpWrite, 0, sector, 1); }), 0x101C06u);
    EXPECT_EQ(none.GetSectorSize(), 0u);
    EXPECT_EQ(none.GetMaxAbsSector(), 0u);
    EXPECT_EQ(none.GetMaxLocus(), (Fdisk::Locus{63, 15, 0}));
    EXPECT_EQ(none.AsyncIoOp(Fdisk::DiskOpRead, 0, sector, 1), nullptr);
  }
}

TEST(FdiskAlignedBuffer, DataIsAlignedInsideTheStorage) {
  Fdisk::AlignedBuffer buffer;
  for (unsigned int alignment : {1u, 2u, 512u, 4096u}) {
    buffer.Create(1000, alignment);
    SCOPED_TRACE(alignment);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.GetData()) % alignment, 0u);
    EXPECT_GE(buffer.GetSize(), 1000u);
    EXPECT_LE(buffer.GetSize(), 1000u + alignment - 1);
    EXPECT_EQ(buffer.GetAlignment(), alignment);
    std::memset(buffer.GetData(), 0x5A, buffer.GetSize());  // the whole size is usable
  }
  Fdisk::AlignedBuffer copy(buffer);
  EXPECT_GE(copy.GetSize(), buffer.GetSize());
  EXPECT_NE(copy.GetData(), buffer.GetData());
  EXPECT_EQ(std::memcmp(copy.GetData(), buffer.GetData(), buffer.GetSize()), 0);
  Fdisk::AlignedBuffer assigned;
  assigned = copy;
  EXPECT_EQ(assigned.GetData()[999], 0x5A);
}

TEST(FdiskAlignedBuffer, BadAlignmentsAndHugeSizesAreRefusedAndKeepTheOldStorage) {
  Fdisk::AlignedBuffer buffer;
  buffer.Create(512, 512);
  unsigned char* data = buffer.GetData();
  for (unsigned int alignment : {0u, 3u, 520u, 0x80000001u}) {
    SCOPED_TRACE(alignment);
    EXPECT_EQ(ThrownCode([&] { buffer.Create(512, alignment); }), 0x100404u);
  }
  EXPECT_EQ(ThrownCode([&] { buffer.Create(static_cast<unsigned long>(-1), 512); }), 0x100404u);
  EXPECT_EQ(buffer.GetData(), data);
  EXPECT_EQ(buffer.GetAlignment(), 512u);
}

TEST(FdiskSectorSize, OnlyPowersOfTwoOfAtLeast512AreUsable) {
  EXPECT_EQ(Fdisk::Utility::VerifyDiskSectorSize(512), 512u);
  EXPECT_EQ(Fdisk::Utility::VerifyDiskSectorSize(4096), 4096u);
  EXPECT_EQ(Fdisk::Utility::VerifyDiskSectorSize(520), 0u);
  EXPECT_EQ(Fdisk::Utility::VerifyDiskSectorSize(0), 0u);
  Testing::MemoryDisk disk(8);
  for (unsigned int size : {0u, 1u, 256u, 520u, 1000u}) {
    disk.OverrideSectorSize(size);
    EXPECT_EQ(Fdisk::CheckSectorSize(disk).GetCode(), 0x102002u) << size;
  }
  for (unsigned int size : {512u, 4096u}) {
    disk.OverrideSectorSize(size);
    EXPECT_TRUE(Fdisk::CheckSectorSize(disk).IsSuccess()) << size;
  }
}

TEST(FdiskDiskUid, OrdersByTypeHostBusTargetWithSignedTypes) {
  using Fdisk::DiskUid;
  EXPECT_TRUE(DiskUid(Fdisk::HDInterfaceAta, 1, 2, 3) < DiskUid(Fdisk::HDInterfaceAta, 1, 2, 4));
  EXPECT_FALSE(DiskUid(Fdisk::HDInterfaceAta, 1, 2, 4) < DiskUid(Fdisk::HDInterfaceAta, 1, 2, 3));
  EXPECT_TRUE(DiskUid(Fdisk::HDInterfaceAta, 9, 9, 9) < DiskUid(Fdisk::HDInterfaceUsb, 0, 0, 0));
  EXPECT_TRUE(DiskUid(static_cast<Fdisk::HDInterfaceType>(-1), 5, 5, 5) < DiskUid());
  EXPECT_FALSE(DiskUid() < DiskUid());
  const Fdisk::ErrorArea area;
  EXPECT_EQ(area.GetOp(), Fdisk::DiskOpRead);
  EXPECT_EQ(area.GetStart(), 0u);
  EXPECT_EQ(area.GetCount(), 0u);
  EXPECT_EQ(area.GetAlgorithm(), Fdisk::ErrorArea::Aborted);
  EXPECT_EQ(area.GetParameter(), 0);
}

TEST(FdiskContiguousDisk, RequestsStayInsideTheWindow) {
  Testing::MemoryDisk parent(4096, 512, {32, 3});
  parent.Sector(2048)[0] = 1;
  parent.Sector(2147)[0] = 2;
  Fdisk::ContiguousDisk window(&parent, 2048, 100);
  EXPECT_EQ(window.GetSectorSize(), 512u);
  EXPECT_EQ(window.GetMaxAbsSector(), 99u);
  EXPECT_EQ(window.GetMaxLocus(), parent.GetMaxLocus());

  std::vector<unsigned char> buffer(101 * 512, 0xEE);
  ASSERT_TRUE(window.IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 1).IsSuccess());
  EXPECT_EQ(buffer[0], 1);
  ASSERT_TRUE(window.IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 100).IsSuccess());
  EXPECT_EQ(buffer[99 * 512], 2);

  struct Case {
    unsigned long long sector, count;
    bool accepted;
  };
  const Case cases[] = {{100, 1, false}, {99, 2, false}, {99, 1, true}, {100, 0, true},
                        {0, 101, false}, {~0ull, 2, false}, {1, ~0ull, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sector);
    const unsigned int reads = parent.Reads();
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    Common::Error error = c.count > 101 ? window.IoOp(Fdisk::DiskOpRead, c.sector, nullptr, c.count)
                                        : window.IoOp(Fdisk::DiskOpRead, c.sector, buffer.data(), c.count);
    if (c.accepted) {
      EXPECT_TRUE(error.IsSuccess());
      EXPECT_EQ(parent.Reads(), reads + 1);
    } else {
      EXPECT_EQ(error.GetCode(), 0x102001u);
      EXPECT_EQ(parent.Reads(), reads);
      EXPECT_EQ(buffer[0], 0xEE);
    }
  }
  EXPECT_EQ(window.IoOp(Fdisk::DiskOpWrite, 100, buffer.data(), 1).GetCode(), 0x102001u);

  window.SetSize(10);
  EXPECT_EQ(window.GetMaxAbsSector(), 9u);
  EXPECT_EQ(window.GetSectorSize(), 512u);
  window.SetStart(2147);
  ASSERT_TRUE(window.IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 1).IsSuccess());
  EXPECT_EQ(buffer[0], 2);
  EXPECT_EQ(window.IoOp(Fdisk::DiskOpRead, 10, buffer.data(), 1).GetCode(), 0x102001u);
}

TEST(FdiskTestDisks, FaultyDiskFailsTheChosenSectorAndCall) {
  Testing::MemoryDisk memory(16, 4096);
  Testing::FaultyDisk faulty(&memory);
  EXPECT_EQ(faulty.GetSectorSize(), 4096u);
  std::vector<unsigned char> buffer(4 * 4096);
  faulty.FailSector(5, Fdisk::DiskOpWrite);
  EXPECT_TRUE(faulty.IoOp(Fdisk::DiskOpRead, 4, buffer.data(), 2).IsSuccess());
  EXPECT_EQ(faulty.IoOp(Fdisk::DiskOpWrite, 4, buffer.data(), 2).GetCode(), 0x102801u);
  EXPECT_TRUE(faulty.IoOp(Fdisk::DiskOpWrite, 6, buffer.data(), 2).IsSuccess());
  faulty.FailCall(4);
  EXPECT_EQ(faulty.IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 1).GetCode(), 0x102801u);
  EXPECT_TRUE(faulty.IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 1).IsSuccess());
  EXPECT_EQ(memory.IoOp(Fdisk::DiskOpRead, 15, buffer.data(), 2).GetCode(), 0x102001u);
}

}  // namespace
