// File contents on grown xorriso volumes: writes, growth with zeros, shrinking,
// interleaved files that need overflow records, the allocation map and the
// record setters; after each teardown the processors' strict full read and
// grub's reader agree with the expected bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_file_content.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/hfsplus/hfsplus_mounted_volume.h"

namespace hfsplus_file_content_test {

using namespace hfsplus;
using namespace HfsEngineTest;
using Testing::Quote;

using Testing::CodeOf;

std::string MakeVolume(const Testing::TempDir& dir, bool hfsx, const std::string& grow = "--grow-to 8192") {
  const std::string src = dir.Join("src");
  EXPECT_EQ(Testing::RunShell("mkdir -p " + Quote(src) + "/d && seq 1 2000 > " + Quote(src) + "/keep.txt"), 0);
  const std::string iso = MakeIso(dir, src);
  const std::string made = dir.Join("v.img");
  int status = 0;
  const std::string out = Testing::Capture(
      "python3 " + Quote(Testing::SourcePath("tests/resizer/hfsplus/normalise.py")) + " " + Quote(iso) + " " +
          std::to_string(ApmOf(iso).start) + " " + Quote(made) + " " + grow + (hfsx ? " --hfsx" : "") + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  return made;
}

std::vector<unsigned char> Pattern(std::size_t n, unsigned int seed) {
  std::vector<unsigned char> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return v;
}

void WriteAll(FileContent& f, const std::vector<unsigned char>& data, long long offset) {
  unsigned long done = 0;
  f.Write(data.data(), offset, static_cast<unsigned long>(data.size()), done);
  ASSERT_EQ(done, data.size());
}

std::vector<unsigned char> ReadAll(FileContent& f) {
  std::vector<unsigned char> out(static_cast<std::size_t>(f.Size()) + 100);
  unsigned long done = 0;
  f.Read(out.data(), 0, static_cast<unsigned long>(out.size()), done);
  out.resize(done);
  return out;
}

void ExpectOnVolume(const std::string& image, const Testing::TempDir& dir, const std::string& path,
                    const std::vector<unsigned char>& expected) {
  const std::string host = dir.Join("expected.bin");
  std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(expected.data()),
                                              static_cast<std::streamsize>(expected.size()));
  int status = 0;
  const std::string out =
      Testing::Capture("grub-fstest " + Quote(image) + " cmp " + Quote(path) + " " + Quote(host) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << "grub-fstest (package grub-common) " << path << ": " << out;
}

// Free blocks with the catalog's own counted in: what files give back.
std::uint32_t FreeOutsideCatalog(const std::string& image) {
  return Common::LoadBE32(Testing::ReadFile(image, kVolumeHeaderOffset + 48, 4).data()) +
         Common::LoadBE32(Testing::ReadFile(image, kVolumeHeaderOffset + 272 + 12, 4).data());
}

TEST(HfsEngineFileContent, WritesGrowWithZerosShrinkAndTruncateToZero) {
  for (bool hfsx : {false, true}) {
    SCOPED_TRACE(hfsx ? "HFSX" : "HFS+");
    Testing::TempDir dir;
    const std::string image = MakeVolume(dir, hfsx);
    std::vector<unsigned char> expected;
    std::vector<unsigned char> emptied;
    {
      Mounted m(image);
      ASSERT_NE(m.driver, nullptr);
      ASSERT_FALSE(m.driver->IsReadOnly());
      CatalogFile& c = m.driver->Catalog();
      FileContent f(m.driver, c.CreateFile(Name("w.bin"), 2));
      const std::vector<unsigned char> ten = Pattern(10, 1);
      WriteAll(f, ten, 0);
      EXPECT_EQ(f.Size(), 10u);
      EXPECT_EQ(f.DataExtents().TotalBlocks(), 1u);
      // The record's extents change only at the flush.
      EXPECT_EQ(Common::LoadBE32(c.FindByName(Name("w.bin"), 2) + 104 + 4), 0u);
      const std::vector<unsigned char> hundred = Pattern(100, 2);
      WriteAll(f, hundred, 8192);
      EXPECT_EQ(f.Size(), 8292u);
      expected.assign(8292, 0);
      std::memcpy(expected.data(), ten.data(), 10);
      std::memcpy(expected.data() + 8192, hundred.data(), 100);
      EXPECT_EQ(ReadAll(f), expected);
      // Reads past the end or before the start give nothing.
      unsigned char byte = 0;
      unsigned long done = 7;
      f.Read(&byte, 8292, 1, done);
      EXPECT_EQ(done, 0u);
      f.Read(&byte, -1, 1, done);
      EXPECT_EQ(done, 0u);
      std::vector<unsigned char> tail(4096);
      f.Read(tail.data(), 8192, 4096, done);
      EXPECT_EQ(done, 100u);

      f.Truncate(3000);
      expected.resize(3000);
      EXPECT_EQ(f.DataExtents().TotalBlocks(), 2u);
      f.Truncate(6000);
      expected.resize(6000, 0);
      EXPECT_EQ(ReadAll(f), expected);
      const std::vector<unsigned char> more = Pattern(1000, 3);
      WriteAll(f, more, 4000);
      std::memcpy(expected.data() + 4000, more.data(), 1000);
      EXPECT_EQ(ReadAll(f), expected);
      EXPECT_EQ(CodeOf([&] { f.GetSector(6000); }), File::kSeekError);
      EXPECT_EQ(f.GetSector(0), Common::LoadBE32(reinterpret_cast<const unsigned char*>(&f.DataExtents()[0])) *
                                    (2048u / 512u));
      f.Flush();

      FileContent g(m.driver, c.CreateFile(Name("emptied"), 2));
      WriteAll(g, Pattern(5000, 4), 0);
      g.Flush();
      g.Truncate(0);
      g.Flush();
      EXPECT_EQ(g.DataExtents().ExtentCount(), 0u);
      EXPECT_EQ(Common::LoadBE32(c.FindByName(Name("emptied"), 2) + 100), 0u);
    }
    EXPECT_EQ(StrictFullRead(image), "");
    ExpectOnVolume(image, dir, "/w.bin", expected);
    ExpectOnVolume(image, dir, "/emptied", emptied);
    std::ifstream keep(dir.Join("src/keep.txt"), std::ios::binary);
    std::vector<unsigned char> kept((std::istreambuf_iterator<char>(keep)), std::istreambuf_iterator<char>());
    ExpectOnVolume(image, dir, "/keep.txt", kept);
  }
}

// Two files written a block at a time in turn, each flushed after its
// write: their blocks interleave, so each block is an extent of its own and
// the ninth and later go to overflow records; removing one frees them all.
TEST(HfsEngineFileContent, InterleavedFilesGetOverflowRecordsAndGiveThemBack) {
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, false);
  std::vector<unsigned char> a, b;
  std::uint32_t aId = 0;
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    CatalogFile& c = m.driver->Catalog();
    FileContent fa(m.driver, c.CreateFile(Name("a.bin"), 2));
    FileContent fb(m.driver, c.CreateFile(Name("b.bin"), 2));
    aId = fa.Id();
    for (unsigned int round = 0; round < 11; ++round) {
      const std::vector<unsigned char> pa = Pattern(2048, round), pb = Pattern(2048, 100 + round);
      WriteAll(fa, pa, static_cast<long long>(a.size()));
      a.insert(a.end(), pa.begin(), pa.end());
      fa.Flush();
      WriteAll(fb, pb, static_cast<long long>(b.size()));
      b.insert(b.end(), pb.begin(), pb.end());
      fb.Flush();
    }
    EXPECT_GT(fa.DataExtents().ExtentCount(), 8u);
    EXPECT_FALSE(m.driver->ExtentsFile().FindRecordPositionByFileID(aId, 0).IsNone());
    EXPECT_EQ(ReadAll(fa), a);
    // The map splits at the extents.
    std::unique_ptr<unsigned char[]> map(fa.GetAllocationMap(0, 1 << 20));
    unsigned long long count = 0;
    std::memcpy(&count, map.get(), 8);
    EXPECT_EQ(count, fa.DataExtents().ExtentCount());
    long long second = 0;
    std::memcpy(&second, map.get() + 8 + 16, 8);
    EXPECT_EQ(second, static_cast<long long>(fa.DataExtents()[0].blockCount.Get()) * 2048);
    EXPECT_EQ(CodeOf([&] { delete[] fa.GetAllocationMap(static_cast<long long>(a.size()), 10); }),
              File::kUnsupported);
    EXPECT_EQ(CodeOf([&] { delete[] fa.GetAllocationMap(0, 0); }), File::kUnsupported);
  }
  EXPECT_EQ(StrictFullRead(image), "");
  ExpectOnVolume(image, dir, "/a.bin", a);
  ExpectOnVolume(image, dir, "/b.bin", b);
  const std::uint32_t free = FreeOutsideCatalog(image);
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    m.driver->Catalog().RemoveFile(Name("a.bin"), 2);
    EXPECT_TRUE(m.driver->ExtentsFile().FindRecordPositionByFileID(aId, 0).IsNone());
  }
  EXPECT_EQ(StrictFullRead(image), "");
  EXPECT_EQ(FreeOutsideCatalog(image), free + 11);
  ExpectOnVolume(image, dir, "/b.bin", b);
}

// More than the volume or its free blocks hold is a full disk before
// anything changes; writes until the volume is full end with 0x40004 and
// leave what was written before.
TEST(HfsEngineFileContent, AFullVolumeGivesDiskFullAndKeepsTheWrittenBytes) {
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, false, "--free 40");
  std::vector<unsigned char> written;
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    CatalogFile& c = m.driver->Catalog();
    FileContent f(m.driver, c.CreateFile(Name("fill.bin"), 2));
    WriteAll(f, Pattern(3000, 9), 0);
    written = Pattern(3000, 9);
    EXPECT_EQ(CodeOf([&] { f.Truncate(1LL << 42); }), File::kDiskFull);
    EXPECT_EQ(CodeOf([&] { f.Truncate(1LL << 30); }), File::kDiskFull);
    EXPECT_EQ(f.Size(), 3000u);
    EXPECT_EQ(f.DataExtents().TotalBlocks(), 2u);
    unsigned int code = 0;
    for (unsigned int k = 0; k < 100 && code == 0; ++k) {
      const std::vector<unsigned char> piece = Pattern(2048, k);
      code = CodeOf([&] { WriteAll(f, piece, static_cast<long long>(written.size())); });
      if (code == 0) written.insert(written.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(code, File::kDiskFull);
    EXPECT_EQ(ReadAll(f), written);
    f.Flush();
    EXPECT_FALSE(m.driver->HasFailedChange());
  }
  EXPECT_EQ(StrictFullRead(image), "");
  ExpectOnVolume(image, dir, "/fill.bin", written);
}

// A chmod keeps the stored type (a symbolic link stays one), raw security
// keeps the type bits and the special word; a length other than 16 is
// refused with nothing changed; a read-only volume refuses every change.
TEST(HfsEngineFileContent, SettersKeepTheTypeAndTheSpecialWord) {
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, false);
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    CatalogFile& c = m.driver->Catalog();
    FileContent link(m.driver, c.CreateSymbolicLink(Name("sym"), 2));
    link.SetUnixPermissions(0100600);
    EXPECT_EQ(Common::LoadBE16(c.FindByName(Name("sym"), 2) + 42), 0xA180);
    EXPECT_TRUE(CatalogFile::IsSymlink(c.FindByName(Name("sym"), 2)));
    tHFSPlusBSDInfo info{};
    info.ownerID.Set(1000);
    info.groupID.Set(100);
    info.fileMode.Set(0x81FF);
    info.special.Set(77);
    std::vector<unsigned char> before(c.FindByName(Name("sym"), 2), c.FindByName(Name("sym"), 2) + 248);
    EXPECT_EQ(CodeOf([&] { link.SetRawSecurity(&info, 15); }), File::kCorrupted);
    EXPECT_EQ(std::vector<unsigned char>(c.FindByName(Name("sym"), 2), c.FindByName(Name("sym"), 2) + 248), before);
    link.SetRawSecurity(&info, 16);
    const unsigned char* r = c.FindByName(Name("sym"), 2);
    EXPECT_EQ(Common::LoadBE32(r + 32), 1000u);
    EXPECT_EQ(Common::LoadBE16(r + 42), 0xA1FF);
    EXPECT_EQ(Common::LoadBE32(r + 44), 0u);
    link.SetUnixOwner(5, 6);
    EXPECT_EQ(Common::LoadBE32(c.FindByName(Name("sym"), 2) + 36), 6u);
    link.SetTime(1700000000000LL, 1600000000000LL, 1650000000000LL);
    EXPECT_EQ(Common::LoadBE32(c.FindByName(Name("sym"), 2) + 12), HFSPlusDates::ConvertToGMT(1600000000000LL));
    link.Flush();
  }
  EXPECT_EQ(StrictFullRead(image), "");
}

// The disk refuses the write of a file's sectors at its flush: the caller
// gets 0x40003, and the other files still read back equal.
TEST(HfsEngineFileContent, AFailingWriteAtTheFlushReachesTheCaller) {
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, false);
  {
    auto inner = Testing::FileDisk::Open(image);
    Testing::FaultyDisk disk(inner.get());
    FileSystemMountHandler* h = MountHFSPlusFileSystemImplementation(
        &disk, 0, std::filesystem::file_size(image) / 512, NextMountCacheId(), nullptr, nullptr, 0);
    ASSERT_NE(h, nullptr);
    h->AddRef();
    auto* d = dynamic_cast<HFSPlusDriver*>(h);
    FileContent f(d, d->Catalog().CreateFile(Name("new.bin"), 2));
    WriteAll(f, Pattern(5000, 5), 0);
    disk.FailCall(disk.Calls() + 1);
    EXPECT_EQ(CodeOf([&] { f.Flush(); }), File::kWriteError);
    h->Release();
  }
  std::ifstream keep(dir.Join("src/keep.txt"), std::ios::binary);
  std::vector<unsigned char> kept((std::istreambuf_iterator<char>(keep)), std::istreambuf_iterator<char>());
  ExpectOnVolume(image, dir, "/keep.txt", kept);
}

// The fork moved to a new place as a growth that cannot stay in place
// moves it: every block reaches its new place even when the destination was
// cached before (its old contents are dropped, not written over the moved
// data), and with the record pointing there the file reads back the same.
TEST(HfsEngineFileContent, AMovedForkLandsOnItsNewBlocksOverCachedOnes) {
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, false);
  const std::vector<unsigned char> data = Pattern(5 * 2048 + 100, 8);
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    CatalogFile& c = m.driver->Catalog();
    FileContent f(m.driver, c.CreateFile(Name("moved.bin"), 2));
    WriteAll(f, data, 0);
    f.Flush();
    DriverExtentList from;
    from = f.DataExtents();
    DriverExtentList to;
    to = m.driver->Allocation().DefragmentAndAllocate(f.Id(), 0, from);
    ASSERT_EQ(to.TotalBlocks(), from.TotalBlocks());
    ASSERT_FALSE(to.IsIntersectWith(from));
    // Cache every destination block with what it holds now.
    std::vector<unsigned char> old(2048);
    for (unsigned int k = 0; k < to.TotalBlocks(); ++k)
      m.driver->CopyFromVolume(old.data(), f.BufferedAreaFor(k * 2048ull, to).First(), 0, old.size());
    EXPECT_EQ(CodeOf([&] { f.Move(from, DriverExtentList()); }), File::kWriteError);
    f.Move(from, to);
    std::vector<unsigned char> back(data.size());
    for (unsigned int k = 0; k < to.TotalBlocks(); ++k) {
      const std::size_t n = std::min<std::size_t>(2048, data.size() - k * 2048);
      m.driver->CopyFromVolume(back.data() + k * 2048, f.BufferedAreaFor(k * 2048ull, to).First(), 0, n);
    }
    EXPECT_EQ(back, data);
    tHFSPlusCatalogFile record{};
    std::memcpy(&record, f.GetRecord(), sizeof record);
    ASSERT_LE(to.ExtentCount(), 8u);
    record.dataFork.extents = to.ExtentRecordByIndex(0);
    c.UpdateRecordFor(f.Id(), record);
    f.Flush();
  }
  EXPECT_EQ(StrictFullRead(image), "");
  ExpectOnVolume(image, dir, "/moved.bin", data);
}

}  // namespace
