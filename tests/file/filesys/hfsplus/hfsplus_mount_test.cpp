#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_catalog.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/mount_handler.h"
#include "file/identifier.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/hfsplus/hfsplus_mounted_volume.h"
#include "tests/file/filesys/hfsplus/hfsplus_raw_volume.h"
#include "tests/resizer/copy_only_fixture.h"

namespace hfsplus_mount_test {

using namespace hfsplus;
using namespace HfsEngineTest;
using Testing::Quote;

using Testing::CodeOf;

// The source tree of the volumes: a few folders and enough files for index
// nodes. xorriso orders its catalog folded; the HFSX copy only changes the
// compare type, so its names are lower case, where both orders agree.
std::string MakeSource(const Testing::TempDir& dir, bool hfsx) {
  const std::string src = dir.Join("src");
  const std::string readme = hfsx ? "readme" : "README";
  std::string script = "set -e; mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                       " && mkdir -p base/sub many && echo base > base/sub/one && echo x > base/" + readme +
                       " && for i in $(seq 1 150); do echo $i > many/file-$i; done";
  EXPECT_EQ(Testing::RunShell(script), 0) << script;
  return src;
}

// ---- mounting by probing ----

// The volume inside its ISO, at its APM range: locked by xorriso, so the
// driver is read-only; the label and the sizes are what blkid and file
// read, and the image is untouched afterwards.
TEST(HfsEngineMount, XorrisoVolumeInPlaceMountsReadOnlyThroughItsLock) {
  Testing::TempDir dir;
  const std::string iso = MakeIso(dir, MakeSource(dir, false));
  const Apm apm = ApmOf(iso);
  const std::string cut = dir.Join("cut.img");
  ASSERT_EQ(Testing::RunShell("dd if=" + Quote(iso) + " of=" + Quote(cut) + " bs=512 skip=" +
                              std::to_string(apm.start) + " count=" + std::to_string(apm.size) + " status=none"),
            0);
  ASSERT_NE(AttributesOnDisk(cut) & 0x8000u, 0u) << "xorriso no longer locks its volume";
  const std::string before = Sha256(iso);
  {
    Mounted m(iso, apm.start, apm.size);
    ASSERT_NE(m.driver, nullptr);
    EXPECT_TRUE(m.driver->IsReadOnly());
    EXPECT_STREQ(m.driver->FSType(), "HFS+");
    EXPECT_EQ(Label(*m.driver), BlkidLabel(cut));
    EXPECT_EQ(Label(*m.driver), "EngineVol");
    ExpectSizesOfFile(*m.driver, cut);
    EXPECT_EQ(m.driver->Attributes(), nullptr);
    EXPECT_TRUE(m.driver->IsVolumeConsistent());
    EXPECT_EQ(CodeOf([&] { m.driver->Catalog().DefineNextFreeID(); }), File::kReadOnly);
    m.driver->Flush();
  }
  EXPECT_EQ(Sha256(iso), before);
}

// Grown volumes, HFS+ and HFSX, mount writable through the probe; one
// that is never changed keeps every byte.
TEST(HfsEngineMount, GrownVolumesMountWritableAndStayUnchanged) {
  for (bool hfsx : {false, true}) {
    SCOPED_TRACE(hfsx ? "HFSX" : "HFS+");
    Testing::TempDir dir;
    const std::string image = MakeGrown(dir, MakeIso(dir, MakeSource(dir, hfsx)), hfsx, "g.img");
    ASSERT_EQ(StrictFullRead(image), "");
    const std::string before = Sha256(image);
    {
      Mounted m(image);
      ASSERT_NE(m.driver, nullptr);
      EXPECT_FALSE(m.driver->IsReadOnly());
      EXPECT_STREQ(m.driver->FSType(), "HFS+");
      EXPECT_EQ(Label(*m.driver), BlkidLabel(image));
      ExpectSizesOfFile(*m.driver, image);
      EXPECT_EQ(m.driver->Catalog().IsCaseSensitive(), hfsx);
      // The label is cut to the buffer, always ended by a 0 unit.
      unsigned short small[4] = {9, 9, 9, 9};
      m.driver->GetVolumeLabel(small, 4);
      EXPECT_EQ(small[0], 'E');
      EXPECT_EQ(small[2], 'g');
      EXPECT_EQ(small[3], 0);
      unsigned short one[1] = {9};
      m.driver->GetVolumeLabel(one, 1);
      EXPECT_EQ(one[0], 0);
      m.driver->GetVolumeLabel(one, 0);
      EXPECT_EQ(one[0], 0);
      m.driver->Flush();
    }
    EXPECT_EQ(Sha256(image), before);
  }
}

TEST(HfsEngineMount, OtherVolumesAndDamageGiveNull) {
  Testing::TempDir dir;
  const std::string ext4 = dir.Join("ext4.img");
  ASSERT_EQ(
      Testing::RunShell("truncate -s 8M " + Quote(ext4) + " && mkfs.ext4 -q -F " + Quote(ext4) + " >/dev/null 2>&1"), 0)
      << "mkfs.ext4 (package e2fsprogs)";
  const std::string fat = dir.Join("fat.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 8M " + Quote(fat) + " && mkfs.fat " + Quote(fat) + " >/dev/null 2>&1"), 0)
      << "mkfs.fat (package dosfstools)";
  const std::string zeros = dir.Join("zeros.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 8M " + Quote(zeros)), 0);
  const std::string grown = MakeGrown(dir, MakeIso(dir, MakeSource(dir, false)), false, "g.img");
  const std::string truncated = dir.Join("truncated.img");
  ASSERT_EQ(Testing::RunShell("head -c 4194304 " + Quote(grown) + " > " + Quote(truncated)), 0);
  // A journal info block past the partition.
  const std::string journal = dir.Join("journal.img");
  ASSERT_EQ(Testing::RunShell("cp " + Quote(grown) + " " + Quote(journal)), 0);
  auto attributes = Testing::ReadFile(journal, kVolumeHeaderOffset + 4, 4);
  Common::StoreBE32(attributes.data(), Common::LoadBE32(attributes.data()) | 0x2000u);
  Testing::WriteFile(journal, kVolumeHeaderOffset + 4, attributes);
  std::vector<unsigned char> info(4);
  Common::StoreBE32(info.data(), 9000);
  Testing::WriteFile(journal, kVolumeHeaderOffset + 12, info);
  // HFSX with a key-compare type that is neither order.
  const std::string badOrder = MakeGrown(dir, MakeIso(dir, MakeSource(dir, false)), true, "x.img");
  {
    const RawVolume v = OpenRaw(badOrder);
    const unsigned long long at =
        static_cast<unsigned long long>(v.header.catalogFile.extents.extent[0].startBlock.Get()) * v.blockSize + 14 +
        37;
    ASSERT_EQ(Testing::ReadFile(badOrder, at, 1)[0], kCompareBinary);
    Testing::WriteFile(badOrder, at, {0x11});
  }
  // More free blocks than blocks.
  const std::string overfree = dir.Join("overfree.img");
  ASSERT_EQ(Testing::RunShell("cp " + Quote(grown) + " " + Quote(overfree)), 0);
  std::vector<unsigned char> free(4);
  Common::StoreBE32(free.data(), 8193);
  Testing::WriteFile(overfree, kVolumeHeaderOffset + 48, free);
  for (const std::string& image : {ext4, fat, zeros, truncated, journal, badOrder, overfree}) {
    SCOPED_TRACE(image);
    const std::string before = Sha256(image);
    {
      Mounted m(image, 0, 0, false);
      EXPECT_EQ(m.handler, nullptr);
    }
    EXPECT_EQ(Sha256(image), before);
  }
}

// The slot is filled at load: the mount layer's probing reaches the
// driver, and emptied it finds no HFS+ mount.
TEST(HfsEngineMount, TheProbeSlotIsFilledAtLoadAndTheMountLayerFindsTheDriverThroughIt) {
  EXPECT_EQ(FileSystemProbes::GetProbe(FileSystemProbes::kHfsPlus), &MountHFSPlusFileSystemImplementation);
  Testing::TempDir dir;
  const std::string image = MakeGrown(dir, MakeIso(dir, MakeSource(dir, false)), false, "g.img");
  auto any = [&] {
    auto disk = Testing::FileDisk::Open(image);
    FileSystemMountHandler* h = MountAnyFileSystemImplementation(
        disk.get(), 0, std::filesystem::file_size(image) / 512, NextMountCacheId(), nullptr, nullptr, 0);
    auto* driver = dynamic_cast<HFSPlusDriver*>(h);
    const bool hfs = driver != nullptr;
    if (h != nullptr) {
      EXPECT_TRUE(hfs);
      if (hfs) {
        EXPECT_STREQ(driver->FSType(), "HFS+");
      }
      h->AddRef();
      h->Release();
    }
    return hfs;
  };
  EXPECT_TRUE(any());
  const MountImplementation loaded = FileSystemProbes::SetProbe(FileSystemProbes::kHfsPlus, nullptr);
  EXPECT_FALSE(any());
  FileSystemProbes::SetProbe(FileSystemProbes::kHfsPlus, loaded);
}

TEST(HfsEngineMount, CompareIDsOrdersNamesUnitByUnitThenByLength) {
  Testing::TempDir dir;
  const std::string image = MakeGrown(dir, MakeIso(dir, MakeSource(dir, false)), false, "g.img");
  Mounted m(image);
  ASSERT_NE(m.driver, nullptr);
  auto id = [](const char* s) {
    std::vector<unsigned short> units(s, s + std::strlen(s) + 1);
    return the_identifier(units.data(), nullptr, 0);
  };
  const struct {
    const char* a;
    const char* b;
    int result;
  } rows[] = {{"abc", "abd", -1}, {"abd", "abc", 1}, {"ab", "abc", -1},
              {"abc", "ab", 1},   {"abc", "abc", 0}, {"", "", 0}};
  for (const auto& r : rows) {
    const the_identifier a = id(r.a), b = id(r.b);
    EXPECT_EQ(m.driver->CompareIDs(&a, &b), r.result) << r.a << " / " << r.b;
  }
}

// ---- catalog lookups ----

// Every folder and file record read raw is found by its name in its folder
// and through its thread; on HFSX, names differing in case are two entries.
TEST(HfsEngineCatalogLookups, EveryRecordIsFoundByNameAndThroughItsThread) {
  for (bool hfsx : {false, true}) {
    SCOPED_TRACE(hfsx ? "HFSX" : "HFS+");
    Testing::TempDir dir;
    const std::string image = MakeGrown(dir, MakeIso(dir, MakeSource(dir, hfsx)), hfsx, "g.img");
    const std::vector<CatalogRecord> records = CatalogLeafRecords(OpenRaw(image));
    ASSERT_GT(records.size(), 300u);
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    CatalogFile& c = m.driver->Catalog();
    EXPECT_GE(c.Depth(), 2u);
    try {
      unsigned int objects = 0;
      for (const CatalogRecord& r : records) {
        if (r.type != kFolderRecord && r.type != kFileRecord) continue;
        ++objects;
        const std::string trace = Utf8(r.name);
        const unsigned char* found = c.FindByName(r.key.NameString(), r.key.ParentId());
        ASSERT_EQ(Common::LoadBE16(found), r.type) << trace;
        ASSERT_EQ(Common::LoadBE32(found + 8), r.id) << trace;
        const unsigned char* byId = c.FindByFileID(r.id);
        EXPECT_EQ(Common::LoadBE32(byId + 8), r.id) << trace;
        EXPECT_EQ(c.GetParentIdFor(r.id), r.key.ParentId()) << trace;
        HFSPlusString name;
        std::uint32_t parent = 0;
        if (r.type == kFileRecord) {
          c.GetNameAndParentIdByFileId(r.id, name, parent);
          EXPECT_TRUE(name == r.key.NameString()) << trace;
          EXPECT_EQ(parent, r.key.ParentId()) << trace;
          EXPECT_EQ(CodeOf([&] {
                      tHFSPlusCatalogFolder f{};
                      c.GetParentRecord(r.id, f);
                    }),
                    File::kCreateError);
        } else {
          EXPECT_EQ(CodeOf([&] { c.GetNameAndParentIdByFileId(r.id, name, parent); }), File::kCorrupted) << trace;
          tHFSPlusCatalogFolder folder{};
          c.GetParentRecord(r.id, folder);
          EXPECT_EQ(folder.folderID.Get(), r.id);
          if (folder.valence.Get() != 0) {
            const RecordPosition first = c.FindFirstRecordPositionForParentID(r.id);
            CatalogFileKey key;
            const unsigned char* child = c.RecordAt(first, &key);
            EXPECT_EQ(key.ParentId(), r.id) << trace;
            EXPECT_LE(Common::LoadBE16(child), kFileRecord) << trace;
          } else {
            EXPECT_EQ(CodeOf([&] { c.FindFirstRecordPositionForParentID(r.id); }), File::kNotFound) << trace;
          }
        }
      }
      EXPECT_GT(objects, 150u);
      // The leaf chain read position by position is the raw one.
      RecordPosition at = c.FindFirstRecordPositionForParentID(1);
      unsigned int walked = 0;
      for (; !at.IsNone(); at = c.GetNextFor(at)) ++walked;
      EXPECT_EQ(walked, records.size());
      // Absent names and ids.
      EXPECT_EQ(CodeOf([&] { c.FindByName(Name("no such name"), 2); }), File::kNotFound);
      EXPECT_EQ(CodeOf([&] { c.FindByFileID(0x7FFFFFF0); }), File::kNotFound);
      EXPECT_EQ(CodeOf([&] { c.GetParentIdFor(0x7FFFFFF0); }), File::kNotFound);
      EXPECT_EQ(CodeOf([&] { c.FindRecordPositionByName(Name("zzzz").Record(), 0xFFFFFFF0); }), File::kNotFound);
      EXPECT_EQ(CodeOf([&] { c.FindRecordPositionByName(Name("zzzz").Record(), 0); }), File::kNotFound);
      EXPECT_EQ(CodeOf([&] { c.GetNextFor(RecordPosition()); }), File::kCorrupted);
      HFSPlusString label;
      c.GetVolumeLabel(label);
      EXPECT_TRUE(label == Name("EngineVol"));
      // Case: HFS+ folds, HFSX keeps README and Readme apart.
      const std::uint32_t base = Common::LoadBE32(c.FindByName(Name("base"), 2) + 8);
      const std::string stored = hfsx ? "readme" : "README";
      const std::uint32_t id = Common::LoadBE32(c.FindByName(Name(stored), base) + 8);
      for (const char* other : {"readme", "ReadMe", "README"}) {
        if (hfsx && stored != other) {
          EXPECT_EQ(CodeOf([&] { c.FindByName(Name(other), base); }), File::kNotFound) << other;
        } else {
          EXPECT_EQ(Common::LoadBE32(c.FindByName(Name(other), base) + 8), id) << other;
        }
      }
      CatalogFile::HardlinkStatus status;
      c.CheckHardlinkStatus(Name(stored), base, status);
      EXPECT_EQ(status.isHardlink, 0);
      EXPECT_EQ(status.mayBeHardlink, 1);
      EXPECT_EQ(status.indirectNodeFileId, 0u);
    } catch (const Common::Error& e) {
      ADD_FAILURE() << "error " << std::hex << e.GetCode();
    }
  }
}

// The record conventions: mode types, the hard-link type and creator
// (mode 0 as the Linux kernel writes it), a folder's valence.
TEST(HfsEngineCatalogLookups, PredicatesOfRecords) {
  const auto file = [](unsigned int mode, std::uint32_t type, std::uint32_t creator) {
    std::vector<unsigned char> r(CatalogFile::kFileRecordBytes, 0);
    Common::StoreBE16(r.data(), kFileRecord);
    Common::StoreBE16(r.data() + 42, static_cast<std::uint16_t>(mode));
    Common::StoreBE32(r.data() + 48, type);
    Common::StoreBE32(r.data() + 52, creator);
    return r;
  };
  constexpr std::uint32_t hlnk = 0x686C6E6B, hfsp = 0x6866732B;
  const struct {
    unsigned int mode;
    std::uint32_t type, creator;
    bool hardlink, may, symlink, device;
  } rows[] = {
      {0x81A4, 0, 0, false, true, false, false},      {0xA1FF, 0, 0, false, true, true, false},
      {0x2000, 0, 0, false, false, false, true},      {0x6000, 0, 0, false, false, false, true},
      {0xC1ED, 0, 0, false, false, false, true},      {0x1000, 0, 0, false, false, false, true},
      {0x8000, hlnk, hfsp, true, true, false, false}, {0x0000, hlnk, hfsp, true, false, false, false},
      {0xA000, hlnk, hfsp, false, true, true, false}, {0x8000, hlnk, 0, false, true, false, false},
  };
  Testing::TempDir dir;
  const std::string image = MakeGrown(dir, MakeIso(dir, MakeSource(dir, false)), false, "g.img");
  Mounted m(image);
  ASSERT_NE(m.driver, nullptr);
  CatalogFile& c = m.driver->Catalog();
  for (const auto& r : rows) {
    const auto record = file(r.mode, r.type, r.creator);
    SCOPED_TRACE(r.mode);
    EXPECT_EQ(CatalogFile::IsHardlink(record.data()), r.hardlink);
    EXPECT_EQ(c.MayBeHardlink(record.data()), r.may);
    EXPECT_EQ(CatalogFile::IsSymlink(record.data()), r.symlink);
    EXPECT_EQ(CatalogFile::IsDeviceNode(record.data()), r.device);
    EXPECT_FALSE(CatalogFile::IsFolderHasChild(record.data()));
  }
  std::vector<unsigned char> folder(CatalogFile::kFolderRecordBytes, 0);
  Common::StoreBE16(folder.data(), kFolderRecord);
  EXPECT_FALSE(CatalogFile::IsFolderHasChild(folder.data()));
  Common::StoreBE32(folder.data() + 4, 1);
  EXPECT_TRUE(CatalogFile::IsFolderHasChild(folder.data()));
  // xorriso makes no private data folder.
  EXPECT_EQ(CodeOf([&] { c.PrivateDataDirectoryID(); }), File::kNotFound);
  EXPECT_EQ(CodeOf([&] { m.driver->OpenPrivateDataDirectory(); }), File::kNotFound);
}

// The label is the root folder's thread: a root thread of another kind
// gives none (0x40011), and the driver's label is then empty with the error.
TEST(HfsEngineCatalogLookups, TheLabelNeedsTheRootsFolderThread) {
  Testing::TempDir dir;
  const std::string image = MakeGrown(dir, MakeIso(dir, MakeSource(dir, false)), false, "g.img");
  Mounted m(image);
  ASSERT_NE(m.driver, nullptr);
  m.driver->SetReadOnly(true);
  CatalogFile& c = m.driver->Catalog();
  const RecordPosition thread = c.FindThreadRecordPositionByFileID(2);
  unsigned char* record = c.Node(thread.Node()).NodeRecord(thread.Index());
  unsigned char* type = record + ((Common::LoadBE16(record) + 3u) & ~1u);
  ASSERT_EQ(Common::LoadBE16(type), kFolderThreadRecord);
  Common::StoreBE16(type, kFileThreadRecord);
  HFSPlusString label;
  EXPECT_EQ(CodeOf([&] { c.GetVolumeLabel(label); }), File::kNotFound);
  unsigned short buffer[8] = {7, 7};
  EXPECT_EQ(CodeOf([&] { m.driver->GetVolumeLabel(buffer, 8); }), File::kNotFound);
  EXPECT_EQ(buffer[0], 0);
  // As a file thread it names its node like any other.
  HFSPlusString name;
  std::uint32_t parent = 0;
  c.GetNameAndParentIdByFileId(2, name, parent);
  EXPECT_TRUE(name == Name("EngineVol"));
  EXPECT_EQ(parent, 1u);
  Common::StoreBE16(type, 9);
  EXPECT_EQ(CodeOf([&] { c.GetParentIdFor(2); }), File::kCorrupted);
}

TEST(HfsEngineCatalogLookups, NextFreeIdAdvancesOrSearchesFreeIds) {
  Testing::TempDir dir;
  const std::string image = MakeGrown(dir, MakeIso(dir, MakeSource(dir, false)), false, "g.img");
  const std::vector<CatalogRecord> records = CatalogLeafRecords(OpenRaw(image));
  std::uint32_t highest = 0;
  for (const CatalogRecord& r : records)
    if (r.type <= kFileRecord) highest = std::max(highest, r.id);
  Mounted m(image);
  ASSERT_NE(m.driver, nullptr);
  CatalogFile& c = m.driver->Catalog();
  tHFSPlusVolumeHeader& h = m.driver->Metadata().PrimaryVolumeHeaderRef().Image();
  h.nextCatalogID.Set(15);
  EXPECT_EQ(CodeOf([&] { c.DefineNextFreeID(); }), File::kCorrupted);
  EXPECT_EQ(h.nextCatalogID.Get(), 15u);
  h.nextCatalogID.Set(16);
  EXPECT_EQ(c.DefineNextFreeID(), 16u);
  EXPECT_EQ(h.nextCatalogID.Get(), 17u);
  h.nextCatalogID.Set(0xFFFFFFFE);
  EXPECT_EQ(c.DefineNextFreeID(), 0xFFFFFFFEu);
  EXPECT_EQ(CodeOf([&] { c.DefineNextFreeID(); }), File::kDiskFull);
  // Reused ids: the first id from the next one on without a thread.
  h.attributes.Set(h.attributes.Get() | 0x1000u);
  h.nextCatalogID.Set(16);
  const std::uint32_t reused = c.DefineNextFreeID();
  EXPECT_GE(reused, 16u);
  EXPECT_EQ(CodeOf([&] { c.FindThreadRecordPositionByFileID(reused); }), File::kNotFound);
  for (std::uint32_t id = 16; id < reused; ++id) EXPECT_NO_THROW(c.FindThreadRecordPositionByFileID(id)) << id;
  EXPECT_EQ(h.nextCatalogID.Get(), reused + 1);
  h.nextCatalogID.Set(0xFFFFFFFF);
  EXPECT_EQ(c.DefineNextFreeID(), reused);
  EXPECT_LE(reused, highest + 1);
  // Not written: the header is restored before the teardown would.
  m.driver->SetReadOnly(true);
}

// ---- teardown ----

// The first leaf of the catalog, rewritten unchanged: a change the
// teardown must write.
void TouchCatalog(HFSPlusDriver& d) {
  CatalogFile& c = d.Catalog();
  const std::uint32_t leaf = c.HeaderRecord().firstLeafNode.Get();
  c.Node(leaf).SetAsModified();
  c.SetDirty();
}

// A changed volume is stamped cleanly unmounted only when everything
// reached the disk; a failed catalog write leaves it inconsistent, and
// the processors' strict full read passes after the clean case.
TEST(HfsEngineTeardown, CleanStampOnlyWhenEverythingWasWritten) {
  Testing::TempDir dir;
  const std::string image = MakeGrown(dir, MakeIso(dir, MakeSource(dir, false)), false, "g.img");
  const std::string failing = dir.Join("f.img");
  ASSERT_EQ(Testing::RunShell("cp " + Quote(image) + " " + Quote(failing)), 0);
  ASSERT_EQ(AttributesOnDisk(image) & 0x0900u, 0x0100u);
  const unsigned int writes = Common::LoadBE32(Testing::ReadFile(image, kVolumeHeaderOffset + 68, 4).data());
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    TouchCatalog(*m.driver);
    EXPECT_FALSE(m.driver->IsVolumeConsistent());
  }
  EXPECT_EQ(AttributesOnDisk(image) & 0x0900u, 0x0100u);
  EXPECT_EQ(Common::LoadBE32(Testing::ReadFile(image, kVolumeHeaderOffset + 68, 4).data()), writes + 1);
  const auto mounter = Testing::ReadFile(image, kVolumeHeaderOffset + 8, 4);
  EXPECT_EQ(std::string(mounter.begin(), mounter.end()), "KTRM");
  EXPECT_EQ(StrictFullRead(image), "");
  {
    // The alternate header mirrors the primary one's counters.
    const auto size = std::filesystem::file_size(image);
    EXPECT_EQ(Testing::ReadFile(image, size - 1024 + 68, 4), Testing::ReadFile(image, kVolumeHeaderOffset + 68, 4));
  }

  auto inner = Testing::FileDisk::Open(failing);
  Testing::FaultyDisk disk(inner.get());
  FileSystemMountHandler* h = MountHFSPlusFileSystemImplementation(&disk, 0, std::filesystem::file_size(failing) / 512,
                                                                   NextMountCacheId(), nullptr, nullptr, 0);
  ASSERT_NE(h, nullptr);
  h->AddRef();
  auto* d = dynamic_cast<HFSPlusDriver*>(h);
  ASSERT_FALSE(d->IsReadOnly());
  TouchCatalog(*d);
  // The framework first rewrites one sector as it stands (a read and a
  // write); the next write is the catalog leaf's.
  disk.FailCall(disk.Calls() + 3);
  EXPECT_EQ(CodeOf([&] { d->Flush(); }), File::kWriteError);
  EXPECT_TRUE(d->HasFailedChange());
  EXPECT_EQ(AttributesOnDisk(failing) & 0x0900u, 0x0800u);
  h->Release();
  EXPECT_EQ(AttributesOnDisk(failing) & 0x0900u, 0x0800u);
  // Such a volume is read-only for the next mount.
  Mounted again(failing);
  ASSERT_NE(again.driver, nullptr);
  EXPECT_TRUE(again.driver->IsReadOnly());
}

// A filter makes the driver read-only; its teardown writes nothing even
// after a change was asked for.
TEST(HfsEngineTeardown, AFilteredMountWritesNothing) {
  Testing::TempDir dir;
  const std::string image = MakeGrown(dir, MakeIso(dir, MakeSource(dir, false)), false, "g.img");
  const std::string before = Sha256(image);
  const RawVolume v = OpenRaw(image);
  const std::vector<unsigned char> filter((v.header.totalBlocks.Get() + 7) / 8, 0xFF);
  auto disk = Testing::FileDisk::Open(image);
  FileSystemMountHandler* h =
      MountHFSPlusFileSystemImplementation(disk.get(), 0, std::filesystem::file_size(image) / 512, NextMountCacheId(),
                                           nullptr, filter.data(), v.header.totalBlocks.Get());
  ASSERT_NE(h, nullptr);
  h->AddRef();
  auto* d = dynamic_cast<HFSPlusDriver*>(h);
  EXPECT_TRUE(d->IsReadOnly());
  EXPECT_EQ(CodeOf([&] { d->Catalog().DefineNextFreeID(); }), File::kReadOnly);
  EXPECT_EQ(CodeOf([&] { d->CreatePrivateDataDirectory(); }), File::kReadOnly);
  TouchCatalog(*d);
  d->Flush();
  h->Release();
  EXPECT_EQ(Sha256(image), before);
}

// A locked volume whose journal holds a committed rename: the catalog is
// read through the journal (the new name is found), and nothing is
// written, the journal included.
TEST(HfsEngineMount, APendingJournalOnALockedVolumeIsReadNotReplayed) {
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(
      Testing::RunShell("set -e; mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                        " && for i in $(seq 1 40); do echo $i > f$i; done"
                        " && head -c 8388608 /dev/zero > .journal && head -c 2048 /dev/zero > .journal_info_block"),
      0);
  const std::string image = MakeGrown(dir, MakeIso(dir, src), false, "j.img");
  int status = 0;
  const std::string out = Testing::Capture("python3 " + Quote(Testing::SourcePath("tests/resizer/hfsplus/journal.py")) +
                                               " " + Quote(image) + " --txn rename:f21:F21 2>&1",
                                           &status);
  ASSERT_EQ(status, 0) << out;
  const auto size = std::filesystem::file_size(image);
  for (const unsigned long long at :
       {static_cast<unsigned long long>(kVolumeHeaderOffset), static_cast<unsigned long long>(size - 1024)}) {
    auto bytes = Testing::ReadFile(image, at + 4, 4);
    ASSERT_NE(Common::LoadBE32(bytes.data()) & 0x2000u, 0u);
    Common::StoreBE32(bytes.data(), Common::LoadBE32(bytes.data()) | 0x8000u);
    Testing::WriteFile(image, at + 4, bytes);
  }
  const std::string before = Sha256(image);
  {
    // Home state: the old name only.
    bool oldName = false, newName = false;
    for (const CatalogRecord& r : CatalogLeafRecords(OpenRaw(image))) {
      oldName = oldName || Utf8(r.name) == "f21";
      newName = newName || Utf8(r.name) == "F21";
    }
    EXPECT_TRUE(oldName);
    EXPECT_FALSE(newName);
  }
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    EXPECT_TRUE(m.driver->IsReadOnly());
    CatalogFile& c = m.driver->Catalog();
    const RecordPosition at = c.FindRecordPositionByName(Name("F21").Record(), 2);
    CatalogFileKey key;
    const unsigned char* record = c.RecordAt(at, &key);
    EXPECT_EQ(Common::LoadBE16(record), kFileRecord);
    EXPECT_TRUE(key.NameString() == Name("F21"));
    // The thread was journaled with it.
    HFSPlusString name;
    std::uint32_t parent = 0;
    c.GetNameAndParentIdByFileId(Common::LoadBE32(record + 8), name, parent);
    EXPECT_TRUE(name == Name("F21"));
    EXPECT_EQ(parent, 2u);
    m.driver->Flush();
  }
  EXPECT_EQ(Sha256(image), before);
}

// The same journal on a writable volume: unchanged, the teardown writes
// nothing; the first change replays the journal onto the disk, and the
// volume is then stamped clean with the rename at home.
TEST(HfsEngineMount, APendingJournalIsReplayedOnlyByTheFirstChange) {
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("set -e; mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                              " && for i in $(seq 1 40); do echo $i > f$i; done"
                              " && head -c 8388608 /dev/zero > .journal && head -c 2048 /dev/zero > .journal_info_block"),
            0);
  const std::string image = MakeGrown(dir, MakeIso(dir, src), false, "j.img");
  int status = 0;
  const std::string out = Testing::Capture("python3 " + Quote(Testing::SourcePath("tests/resizer/hfsplus/journal.py")) +
                                               " " + Quote(image) + " --txn rename:f21:F21 2>&1",
                                           &status);
  ASSERT_EQ(status, 0) << out;
  const std::string before = Sha256(image);
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    EXPECT_FALSE(m.driver->IsReadOnly());
    EXPECT_NO_THROW(m.driver->Catalog().FindByName(Name("F21"), 2));
  }
  EXPECT_EQ(Sha256(image), before);
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    TouchCatalog(*m.driver);
  }
  bool oldName = false, newName = false;
  for (const CatalogRecord& r : CatalogLeafRecords(OpenRaw(image))) {
    oldName = oldName || Utf8(r.name) == "f21";
    newName = newName || Utf8(r.name) == "F21";
  }
  EXPECT_FALSE(oldName);
  EXPECT_TRUE(newName);
  EXPECT_EQ(AttributesOnDisk(image) & 0x0900u, 0x0100u);
  EXPECT_EQ(StrictFullRead(image), "");
}

}  // namespace
