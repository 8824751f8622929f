// The sector device of a dynamic volume over memory disks: the order in
// which locations reach the device mapper, reads and writes of each kind of
// volume against the bytes laid out by hand, degraded members, and crafted
// layouts that must be refused rather than reach other sectors.

#include "fdisk/ver2c/dm/ldm_simple_disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "testing/fdisk_disks.h"

namespace ldm_simple_disk_test {

using Locations = std::map<unsigned int, Fdisk::LDMSubdiskLocation>;
using Bytes = std::vector<unsigned char>;

constexpr int kDynamic = 3;
constexpr int kMissing = 5;

using HeldDisk = Fdisk::DeviceDisk;

// Memory disks of 4096 sectors, each byte of sector s of disk d set to a
// value naming both.
struct Members {
  explicit Members(unsigned int n) {
    for (unsigned int d = 0; d < n; ++d) {
      devices.push_back(std::make_unique<Testing::MemoryDisk>(4096));
      for (unsigned long long s = 0; s < 4096; ++s) std::memset(devices[d]->Sector(s), Mark(d, s), 512);
      disks.push_back(std::make_unique<HeldDisk>(devices[d].get()));
      map[Id(d)] = disks[d].get();
    }
  }
  static unsigned char Mark(unsigned int d, unsigned long long s) { return static_cast<unsigned char>(d * 64 + s % 61 + 1); }
  unsigned int Id(unsigned int d) const { return 1000 + d; }
  Bytes Range(unsigned int d, unsigned long long start, unsigned long long count) {
    return Bytes(devices[d]->Sector(start), devices[d]->Sector(start + count));
  }

  std::vector<std::unique_ptr<Testing::MemoryDisk>> devices;
  std::vector<std::unique_ptr<HeldDisk>> disks;
  std::map<unsigned int, Fdisk::Disk*> map;
};

Fdisk::LDMSubdiskLocation Loc(unsigned int disk, unsigned long long start, unsigned long long size,
                              unsigned long long offset, unsigned int plex, unsigned int column,
                              int diskState = kDynamic, int plexState = 0) {
  return Fdisk::LDMSubdiskLocation(disk, start, size, offset, plex, column, plexState, diskState);
}

// Reads the whole volume in requests of 1, 7, 64 and 200 sectors in turn.
Common::Error ReadAll(Fdisk::DM::LdmSimpleDisk& device, unsigned long long sectors, Bytes& out) {
  out.assign(sectors * 512, 0);
  const unsigned long long lengths[] = {1, 7, 64, 200};
  unsigned long long at = 0;
  for (unsigned int i = 0; at < sectors; ++i) {
    const unsigned long long n = std::min(lengths[i % 4], sectors - at);
    Common::Error e = device.IoOp(Fdisk::DiskOpRead, at, out.data() + at * 512, n);
    if (e.Failed()) return e;
    at += n;
  }
  return Common::Error();
}

TEST(LdmSimpleDisk, LocationsComeInPlexColumnAndOffsetOrderOnce) {
  Locations l;
  l[1] = Loc(1, 0, 10, 20, 2, 0);
  l[2] = Loc(1, 0, 10, 10, 1, 1);
  l[3] = Loc(1, 0, 10, 0, 1, 1);
  l[4] = Loc(2, 0, 10, 0, 1, 0);
  l[5] = Loc(3, 0, 10, 0, 1, 0);  // equal to 4 in all three keys
  l[6] = Loc(1, 0, 10, 0, 2, 0);
  Fdisk::DM::LocationListIterator it(l);
  std::vector<const Fdisk::LDMSubdiskLocation*> order;
  for (const Fdisk::LDMSubdiskLocation* p = it.Next(); p != nullptr; p = it.Next()) order.push_back(p);
  EXPECT_EQ(order, (std::vector<const Fdisk::LDMSubdiskLocation*>{&l[4], &l[3], &l[2], &l[6], &l[1]}));
  EXPECT_EQ(it.Next(), nullptr);
  Locations none;
  Fdisk::DM::LocationListIterator empty(none);
  EXPECT_EQ(empty.Next(), nullptr);
}

TEST(LdmSimpleDisk, ASpannedVolumeReadsItsExtentsInVolumeOrder) {
  Members m(2);
  // Entries in reverse volume order.
  Locations l;
  l[0] = Loc(m.Id(0), 3000, 300, 500, 1, 0);
  l[1] = Loc(m.Id(1), 100, 500, 0, 1, 0);
  Fdisk::DM::LdmSimpleDisk device(l, Fdisk::LdmVolTypeSpanned, 800, 0, 0, 0, m.map);
  EXPECT_EQ(device.GetSectorSize(), 512u);
  EXPECT_EQ(device.GetMaxAbsSector(), 799u);
  EXPECT_EQ(device.GetMaxLocus().cylinder, 799u / 1008);
  EXPECT_EQ(device.GetMaxLocus().head, 15);
  EXPECT_EQ(device.GetMaxLocus().sector, 63);
  Bytes got;
  ASSERT_TRUE(ReadAll(device, 800, got).IsSuccess());
  Bytes expected = m.Range(1, 100, 500);
  Bytes tail = m.Range(0, 3000, 300);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_TRUE(got == expected);
}

TEST(LdmSimpleDisk, AStripedVolumeDealsChunksOverItsColumns) {
  Members m(2);
  Locations l;
  l[0] = Loc(m.Id(0), 64, 256, 0, 1, 0);
  l[1] = Loc(m.Id(1), 512, 256, 0, 1, 1);
  Fdisk::DM::LdmSimpleDisk device(l, Fdisk::LdmVolTypeStriped, 512, 16, 0, 0, m.map);
  Bytes got;
  ASSERT_TRUE(ReadAll(device, 512, got).IsSuccess());
  Bytes expected;
  for (unsigned int chunk = 0; chunk < 32; ++chunk) {
    Bytes part = m.Range(chunk % 2, (chunk % 2 ? 512 : 64) + (chunk / 2) * 16, 16);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_TRUE(got == expected);
}

TEST(LdmSimpleDisk, AMirrorReadsAroundAMissingHalfAndWritesBothHalves) {
  Members m(2);
  Locations l;
  l[0] = Loc(m.Id(0), 100, 400, 0, 1, 0);
  l[1] = Loc(m.Id(1), 2000, 400, 0, 2, 0);
  Fdisk::DM::LdmSimpleDisk device(l, Fdisk::LdmVolTypeMirror, 400, 0, 0, 0, m.map);
  Bytes data(37 * 512);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  ASSERT_TRUE(device.IoOp(Fdisk::DiskOpWrite, 50, data.data(), 37).IsSuccess());
  EXPECT_TRUE(m.Range(0, 150, 37) == data);
  EXPECT_TRUE(m.Range(1, 2050, 37) == data);
  EXPECT_EQ(m.Range(1, 2049, 1)[0], Members::Mark(1, 2049));

  // Plex 1's disk is missing (not even the caller knows it); the other
  // half still gives every sector.
  std::memset(m.devices[1]->Sector(2000), 0xEE, 512);  // differs from plex 1 now
  Locations degraded = l;
  degraded[0] = Loc(4242, 100, 400, 0, 1, 0, kMissing);
  Fdisk::DM::LdmSimpleDisk half(degraded, Fdisk::LdmVolTypeMirror, 400, 0, 0, 0, m.map);
  Bytes got;
  ASSERT_TRUE(ReadAll(half, 400, got).IsSuccess());
  EXPECT_TRUE(got == m.Range(1, 2000, 400));
  // A stalled plex is not read either.
  Locations stalled = l;
  stalled[1] = Loc(m.Id(1), 2000, 400, 0, 2, 0, kDynamic, 1);
  Fdisk::DM::LdmSimpleDisk current(stalled, Fdisk::LdmVolTypeMirror, 400, 0, 0, 0, m.map);
  ASSERT_TRUE(ReadAll(current, 400, got).IsSuccess());
  EXPECT_TRUE(got == m.Range(0, 100, 400));
}

TEST(LdmSimpleDisk, AParityVolumeKeepsEveryRowsParityAndRebuildsOneLostMember) {
  for (Fdisk::LdmVolType type : {Fdisk::LdmVolTypeParity, Fdisk::LdmVolTypeParityFlagged}) {
    SCOPED_TRACE(type);
    Members m(3);
    const unsigned long long starts[3] = {100, 700, 1300};
    Locations l;
    for (unsigned int c = 0; c < 3; ++c) l[c] = Loc(m.Id(c), starts[c], 256, 0, 1, c);
    const unsigned long long size = 512;  // two data columns of 256
    {
      Fdisk::DM::LdmSimpleDisk device(l, type, size, 16, 0, 0, m.map);
      Bytes data(size * 512);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>((i / 512) * 13 + i % 251);
      ASSERT_TRUE(device.IoOp(Fdisk::DiskOpWrite, 0, data.data(), size).IsSuccess());
      // Whatever the rotation, the members' sectors at one position XOR to 0.
      for (unsigned long long s = 0; s < 256; ++s)
        for (unsigned int b = 0; b < 512; ++b)
          ASSERT_EQ(m.devices[0]->Sector(starts[0] + s)[b] ^ m.devices[1]->Sector(starts[1] + s)[b] ^
                        m.devices[2]->Sector(starts[2] + s)[b],
                    0)
              << "sector " << s;
      // A small write inside a row keeps the parity too.
      Bytes patch(3 * 512, 0x5A);
      ASSERT_TRUE(device.IoOp(Fdisk::DiskOpWrite, 21, patch.data(), 3).IsSuccess());
      std::copy(patch.begin(), patch.end(), data.begin() + 21 * 512);
      for (unsigned long long s = 0; s < 256; ++s)
        ASSERT_EQ(m.devices[0]->Sector(starts[0] + s)[0] ^ m.devices[1]->Sector(starts[1] + s)[0] ^
                      m.devices[2]->Sector(starts[2] + s)[0],
                  0);
      Bytes got;
      ASSERT_TRUE(ReadAll(device, size, got).IsSuccess());
      ASSERT_TRUE(got == data);

      Locations one = l;
      one[1] = Loc(9999, starts[1], 256, 0, 1, 1, kMissing);
      Fdisk::DM::LdmSimpleDisk degraded(one, type, size, 16, 0, 0, m.map);
      ASSERT_TRUE(ReadAll(degraded, size, got).IsSuccess());
      EXPECT_TRUE(got == data);

      Locations two = one;
      two[2] = Loc(m.Id(2), starts[2], 256, 0, 1, 2, kMissing);
      Fdisk::DM::LdmSimpleDisk failed(two, type, size, 16, 0, 0, m.map);
      EXPECT_TRUE(ReadAll(failed, size, got).Failed());
    }
  }
}

TEST(LdmSimpleDisk, CraftedLayoutsAreRefusedBeforeAnyTransfer) {
  struct Case {
    const char* what;
    Locations locations;
  };
  Members m(2);
  const Case cases[] = {
      {"a plex without an index", {{0, Loc(m.Id(0), 0, 100, 0, 0, 0)}}},
      {"a sub-disk past its disk's end", {{0, Loc(m.Id(0), 4000, 100, 0, 1, 0)}}},
      {"two sub-disks of a column overlapping", {{0, Loc(m.Id(0), 0, 100, 0, 1, 0)}, {1, Loc(m.Id(1), 0, 100, 50, 1, 0)}}},
      {"two locations equal in all three keys", {{0, Loc(m.Id(0), 0, 100, 0, 1, 0)}, {1, Loc(m.Id(1), 500, 100, 0, 1, 0)}}},
      {"an empty sub-disk", {{0, Loc(m.Id(0), 0, 0, 0, 1, 0)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Locations l = c.locations;
    Fdisk::DM::LdmSimpleDisk device(l, Fdisk::LdmVolTypeSpanned, 100, 0, 0, 0, m.map);
    const unsigned int reads = m.devices[0]->Reads() + m.devices[1]->Reads();
    Bytes buffer(512);
    EXPECT_EQ(device.IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 1).GetCode(), Fdisk::ErrorCode::kLdmDbCorrupted);
    EXPECT_EQ(device.IoOp(Fdisk::DiskOpWrite, 0, buffer.data(), 1).GetCode(), Fdisk::ErrorCode::kLdmDbCorrupted);
    EXPECT_EQ(m.devices[0]->Reads() + m.devices[1]->Reads(), reads);
  }

  // A disk that neither the caller nor the engine knows.
  Locations unknown{{0, Loc(31337, 0, 100, 0, 1, 0)}};
  EXPECT_ANY_THROW(Fdisk::DM::LdmSimpleDisk(unknown, Fdisk::LdmVolTypeSimple, 100, 0, 0, 0, m.map));

  // A volume kind without plex I/O is built but moves nothing.
  Locations fine{{0, Loc(m.Id(0), 0, 100, 0, 1, 0)}};
  Fdisk::DM::LdmSimpleDisk none(fine, Fdisk::LdmVolTypeUnknown, 100, 0, 0, 0, m.map);
  Bytes buffer(512);
  Common::Error e = none.IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 1);
  EXPECT_EQ(e.GetCode(), Fdisk::ErrorCode::kLdmInternalError);
}

}  // namespace ldm_simple_disk_test
