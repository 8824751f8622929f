// The catalog's changes on grown xorriso volumes (HFS+ and HFSX): created
// folders, files, symbolic links and hard links, moves and removals, each
// checked after the teardown by the processors' strict full read, by grub's
// reader and against the volume header's counters; a full volume and a
// failing disk leave every other file as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_catalog.h"
#include "file/filesys/hfsplus/hfsplus_file_content.h"
#include "testing/fdisk_disks.h"
#include "testing/guest_vm.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/hfsplus/hfsplus_mounted_volume.h"

namespace hfsplus_catalog_changes_test {

using namespace hfsplus;
using namespace HfsEngineTest;
using Testing::Quote;

using Testing::CodeOf;

// A small tree with a file of several blocks; `free` blocks are left free
// past the used ones (0: grown to 8192 blocks).
std::string MakeVolume(const Testing::TempDir& dir, bool hfsx, unsigned int free = 0) {
  const std::string src = dir.Join("src");
  const std::string script = "set -e; mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                             " && mkdir -p a/inner b empty && echo one > a/one.txt && echo deep > a/inner/deep.txt"
                             " && head -c 20000 /dev/urandom > big.bin && seq 1 3000 > b/numbers.txt";
  EXPECT_EQ(Testing::RunShell(script), 0) << script;
  const std::string iso = MakeIso(dir, src);
  if (free == 0) return MakeGrown(dir, iso, hfsx, "v.img");
  const std::string made = dir.Join("v.img");
  int status = 0;
  const std::string out = Testing::Capture(
      "python3 " + Quote(Testing::SourcePath("tests/resizer/hfsplus/normalise.py")) + " " + Quote(iso) + " " +
          std::to_string(ApmOf(iso).start) + " " + Quote(made) + " --free " + std::to_string(free) +
          (hfsx ? " --hfsx" : "") + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  return made;
}

std::uint32_t HeaderWord(const std::string& image, unsigned int offset) {
  return Common::LoadBE32(Testing::ReadFile(image, kVolumeHeaderOffset + offset, 4).data());
}
constexpr unsigned int kFileCount = 32, kFolderCount = 36, kFreeBlocks = 48, kNextId = 64;
// The catalog fork's total blocks: a change may grow the catalog first.
constexpr unsigned int kCatalogBlocks = 272 + 12;
// Free blocks with the catalog's own counted in: what the files give back.
std::uint32_t FreeOutsideCatalog(const std::string& image) {
  return HeaderWord(image, kFreeBlocks) + HeaderWord(image, kCatalogBlocks);
}

std::uint32_t IdOf(const unsigned char* record) { return Common::LoadBE32(record + 8); }
std::uint16_t ModeOf(const unsigned char* record) { return Common::LoadBE16(record + 42); }
std::uint32_t SpecialOf(const unsigned char* record) { return Common::LoadBE32(record + 44); }
std::uint32_t ValenceOf(const unsigned char* record) { return Common::LoadBE32(record + 4); }

std::string Grub(const std::string& image, const std::string& args, int* status = nullptr) {
  int s = 0;
  std::string out = Testing::Capture("grub-fstest " + Quote(image) + " " + args + " 2>&1", &s);
  if (status != nullptr) *status = s;
  return out;
}

// Every file of the source that is still expected reads back equal.
void ExpectFilesEqual(const std::string& image, const Testing::TempDir& dir,
                      const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [onVolume, inSource] : files) {
    SCOPED_TRACE(onVolume);
    int status = 0;
    const std::string out = Testing::Capture(
        "grub-fstest " + Quote(image) + " cmp " + Quote(onVolume) + " " + Quote(dir.Join("src/" + inSource)) + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << "grub-fstest (package grub-common): " << out;
  }
}

HFSPlusString Units(const std::u16string& text) {
  HostString host(text.begin(), text.end());
  return HFSPlusString(host);
}

// é, Å and the Hangul syllable HAN in composed form; the catalog (and so
// every reader) holds them decomposed.
const std::u16string kAcute = u"caf\u00E9";
const std::u16string kRing = u"\u00C5ngstr\u00F6m";
const std::u16string kHangul = u"\uD55C";
const char* kAcuteNfd = "cafe\xCC\x81";
const char* kRingNfd = "A\xCC\x8Angstro\xCC\x88m";
const char* kHangulNfd = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB";

TEST(HfsEngineCatalogChanges, CreatedEntriesHaveTheirRecordsThreadsAndCounts) {
  for (bool hfsx : {false, true}) {
    SCOPED_TRACE(hfsx ? "HFSX" : "HFS+");
    Testing::TempDir dir;
    const std::string image = MakeVolume(dir, hfsx);
    const std::uint32_t files = HeaderWord(image, kFileCount);
    const std::uint32_t folders = HeaderWord(image, kFolderCount);
    const std::uint32_t next = HeaderWord(image, kNextId);
    {
      Mounted m(image);
      ASSERT_NE(m.driver, nullptr);
      ASSERT_FALSE(m.driver->IsReadOnly());
      CatalogFile& c = m.driver->Catalog();
      const std::uint32_t rootValence = ValenceOf(c.FindByFileID(2));
      c.CreateFolder(Units(kRing), 2);
      const unsigned char* folder = c.FindByName(Units(kRing), 2);
      EXPECT_EQ(Common::LoadBE16(folder), kFolderRecord);
      EXPECT_EQ(ModeOf(folder), 0x41ED);
      EXPECT_EQ(Common::LoadBE32(folder + 32), 99u);
      EXPECT_EQ(Common::LoadBE32(folder + 36), 99u);
      EXPECT_EQ(ValenceOf(folder), 0u);
      const std::uint32_t ring = IdOf(folder);
      EXPECT_EQ(ring, next);
      EXPECT_EQ(ValenceOf(c.FindByFileID(2)), rootValence + 1);

      const unsigned char* file = c.CreateFile(Units(kAcute), ring);
      EXPECT_EQ(Common::LoadBE16(file + 2), 0x0002);
      EXPECT_EQ(ModeOf(file), 0x81A4);
      EXPECT_EQ(Common::LoadBE32(file + 48), 0u);
      EXPECT_EQ(Common::LoadBE32(file + 52), 0x6866732Bu);  // "hfs+"
      const std::uint32_t acute = IdOf(file);
      const unsigned char* link = c.CreateSymbolicLink(Units(kHangul), ring);
      EXPECT_EQ(ModeOf(link), 0xA1A4);
      EXPECT_EQ(Common::LoadBE32(link + 48), 0x736C6E6Bu);  // "slnk"
      EXPECT_EQ(Common::LoadBE32(link + 52), 0x72686170u);  // "rhap"
      EXPECT_TRUE(CatalogFile::IsSymlink(link));
      EXPECT_EQ(ValenceOf(c.FindByFileID(ring)), 2u);
      // The thread leads back to name and folder.
      HFSPlusString name;
      std::uint32_t parent = 0;
      c.GetNameAndParentIdByFileId(acute, name, parent);
      EXPECT_EQ(parent, ring);
      EXPECT_TRUE(name == Units(kAcute));

      // Other case of a present name: the same entry on HFS+, a new one on
      // HFSX; a refusal takes no id.
      const unsigned int upper = CodeOf([&] { c.CreateFolder(Units(u"CAF\u00C9"), ring); });
      EXPECT_EQ(upper, hfsx ? 0u : File::kAlreadyExist);
      EXPECT_EQ(CodeOf([&] { c.CreateFile(Units(kAcute), ring); }), File::kAlreadyExist);
      EXPECT_EQ(CodeOf([&] { c.CreateFile(Name("x"), acute); }), File::kCreateError);
      EXPECT_EQ(CodeOf([&] { c.CreateFolder(Name("x"), 0x7FFFFF); }), File::kNotFound);
    }
    const std::string text = StrictFullRead(image);
    EXPECT_EQ(text, "");
    EXPECT_EQ(HeaderWord(image, kFileCount), files + 2);
    EXPECT_EQ(HeaderWord(image, kFolderCount), folders + (hfsx ? 2 : 1));
    EXPECT_EQ(HeaderWord(image, kNextId), next + (hfsx ? 4 : 3));
    int status = 0;
    const std::string root = Grub(image, "ls /", &status);
    EXPECT_EQ(status, 0) << "grub-fstest (package grub-common): " << root;
    EXPECT_NE(root.find(kRingNfd), std::string::npos) << root;
    const std::string inner = Grub(image, "ls " + Quote(std::string("/") + kRingNfd));
    EXPECT_NE(inner.find(kAcuteNfd), std::string::npos) << inner;
    EXPECT_NE(inner.find(kHangulNfd), std::string::npos) << inner;
    ExpectFilesEqual(image, dir,
                     {{"/a/one.txt", "a/one.txt"}, {"/big.bin", "big.bin"}, {"/b/numbers.txt", "b/numbers.txt"}});
  }
}

TEST(HfsEngineCatalogChanges, HardLinksMoveTheFileIntoThePrivateFolderAndLeaveWithTheLastLink) {
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, false);
  const std::uint32_t files = HeaderWord(image, kFileCount);
  const std::uint32_t folders = HeaderWord(image, kFolderCount);
  const std::uint32_t free = FreeOutsideCatalog(image);
  std::uint32_t big = 0;
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    CatalogFile& c = m.driver->Catalog();
    // xorriso makes no private data folder: it holds nothing, and only a
    // hard link makes it.
    EXPECT_EQ(c.PrivateDataDirectoryIDIfAny(), 0u);
    const std::uint32_t a = IdOf(c.FindByName(Name("a"), 2));
    const std::uint32_t b = IdOf(c.FindByName(Name("b"), 2));
    big = IdOf(c.FindByName(Name("big.bin"), 2));
    EXPECT_EQ(CodeOf([&] { c.CreateHardLink(Name("x"), b, Name("a"), a, 2); }), File::kCorrupted);
    EXPECT_EQ(CodeOf([&] { c.CreateHardLink(Name("x"), b, Name("none"), 77, 2); }), File::kNotFound);
    EXPECT_EQ(CodeOf([&] { c.CreateHardLink(Name("one.txt"), a, Name("big.bin"), big, 2); }), File::kAlreadyExist);
    EXPECT_EQ(c.PrivateDataDirectoryIDIfAny(), 0u);

    c.CreateHardLink(Name("second"), b, Name("big.bin"), big, 2);
    const std::uint32_t hidden = c.PrivateDataDirectoryIDIfAny();
    ASSERT_NE(hidden, 0u);
    HFSPlusString inodeName;
    inodeName.IndirectNodeFileName(big);
    const unsigned char* inode = c.FindByName(inodeName, hidden);
    EXPECT_EQ(IdOf(inode), big);
    EXPECT_EQ(SpecialOf(inode), 2u);
    for (const auto& [name, parent] : {std::pair{"big.bin", 2u}, std::pair{"second", b}}) {
      const unsigned char* link = c.FindByName(Name(name), parent);
      EXPECT_TRUE(CatalogFile::IsHardlink(link)) << name;
      EXPECT_EQ(ModeOf(link), 0x8000);
      EXPECT_EQ(SpecialOf(link), big);
      EXPECT_EQ(Common::LoadBE16(link + 56), 0x0100);
      EXPECT_EQ(Common::LoadBE32(link + 12), Common::LoadBE32(c.FindByFileID(2) + 12));
      EXPECT_EQ(IdOf(c.FindIndirectNodeFileFor(IdOf(link))), big);
    }
    c.CreateHardLink(Name("third"), a, Name("second"), IdOf(c.FindByName(Name("second"), b)), b);
    EXPECT_EQ(SpecialOf(c.FindByName(inodeName, hidden)), 3u);
    // Links, the private folder and its content are not moved or removed
    // from inside; a folder is not linked.
    EXPECT_EQ(CodeOf([&] { c.Move(inodeName, hidden, Name("out"), 2); }), File::kRenameError);
    EXPECT_EQ(CodeOf([&] { c.RemoveFile(inodeName, hidden); }), File::kRemoveError);
    HFSPlusString privateName;
    privateName.PrivateDataDirName();
    EXPECT_EQ(CodeOf([&] { c.RemoveFolder(privateName, 2); }), File::kRemoveError);
  }
  EXPECT_EQ(StrictFullRead(image), "");
  EXPECT_EQ(HeaderWord(image, kFileCount), files + 3);
  EXPECT_EQ(HeaderWord(image, kFolderCount), folders + 1);
  EXPECT_EQ(FreeOutsideCatalog(image), free);
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    CatalogFile& c = m.driver->Catalog();
    const std::uint32_t hidden = c.PrivateDataDirectoryIDIfAny();
    HFSPlusString inodeName;
    inodeName.IndirectNodeFileName(big);
    const std::uint32_t b = IdOf(c.FindByName(Name("b"), 2));
    const std::uint32_t a = IdOf(c.FindByName(Name("a"), 2));
    c.RemoveFile(Name("big.bin"), 2);
    EXPECT_EQ(SpecialOf(c.FindByName(inodeName, hidden)), 2u);
    c.RemoveFile(IdOf(c.FindByName(Name("third"), a)));
    EXPECT_EQ(SpecialOf(c.FindByName(inodeName, hidden)), 1u);
    c.RemoveFile(Name("second"), b);
    EXPECT_EQ(CodeOf([&] { c.FindByName(inodeName, hidden); }), File::kNotFound);
    EXPECT_EQ(ValenceOf(c.FindByFileID(hidden)), 0u);
  }
  EXPECT_EQ(StrictFullRead(image), "");
  EXPECT_EQ(HeaderWord(image, kFileCount), files - 1);
  // big.bin's 20000 bytes in 2048-byte blocks come back.
  EXPECT_EQ(FreeOutsideCatalog(image), free + 10);
  ExpectFilesEqual(image, dir, {{"/a/one.txt", "a/one.txt"}, {"/b/numbers.txt", "b/numbers.txt"}});
}

TEST(HfsEngineCatalogChanges, MovesKeepTheRecordAndRefuseTakenNamesAndCycles) {
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, false);
  const std::uint32_t files = HeaderWord(image, kFileCount);
  const std::uint32_t folders = HeaderWord(image, kFolderCount);
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    CatalogFile& c = m.driver->Catalog();
    const std::uint32_t a = IdOf(c.FindByName(Name("a"), 2));
    const std::uint32_t b = IdOf(c.FindByName(Name("b"), 2));
    const std::uint32_t inner = IdOf(c.FindByName(Name("inner"), a));
    const std::uint32_t one = IdOf(c.FindByName(Name("one.txt"), a));
    std::vector<unsigned char> record(c.FindByFileID(one), c.FindByFileID(one) + 248);

    c.Move(Name("one.txt"), a, Name("one.txt"), a);
    EXPECT_EQ(CodeOf([&] { c.Move(Name("one.txt"), a, Name("ONE.TXT"), a); }), File::kRenameError);
    EXPECT_EQ(CodeOf([&] { c.Move(Name("one.txt"), a, Name("inner"), a); }), File::kRenameError);
    EXPECT_EQ(CodeOf([&] { c.Move(Name("none"), a, Name("x"), a); }), File::kNotFound);
    // A folder into itself or below itself would be cut off from the root.
    EXPECT_EQ(CodeOf([&] { c.Move(Name("a"), 2, Name("a2"), a); }), File::kRenameError);
    EXPECT_EQ(CodeOf([&] { c.Move(Name("a"), 2, Name("a2"), inner); }), File::kRenameError);
    EXPECT_EQ(IdOf(c.FindByName(Name("a"), 2)), a);

    c.Move(Name("one.txt"), a, Name("renamed.txt"), a);
    c.Move(Name("renamed.txt"), a, Name("moved.txt"), b);
    const unsigned char* moved = c.FindByName(Name("moved.txt"), b);
    EXPECT_EQ(std::vector<unsigned char>(moved, moved + 248), record);
    EXPECT_EQ(c.GetParentIdFor(one), b);
    const std::uint32_t innerValence = ValenceOf(c.FindByFileID(inner));
    c.Move(Name("inner"), a, Name("Inner2"), b);
    EXPECT_EQ(IdOf(c.FindByName(Name("inner2"), b)), inner);
    EXPECT_EQ(ValenceOf(c.FindByFileID(inner)), innerValence);
    EXPECT_EQ(ValenceOf(c.FindByFileID(a)), 0u);
  }
  EXPECT_EQ(StrictFullRead(image), "");
  EXPECT_EQ(HeaderWord(image, kFileCount), files);
  EXPECT_EQ(HeaderWord(image, kFolderCount), folders);
  ExpectFilesEqual(image, dir,
                   {{"/b/moved.txt", "a/one.txt"},
                    {"/b/Inner2/deep.txt", "a/inner/deep.txt"},
                    {"/big.bin", "big.bin"}});
}

TEST(HfsEngineCatalogChanges, RemovalsFreeTheForksOnlyWhenTheirExtentsAreWhole) {
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, false);
  const std::uint32_t files = HeaderWord(image, kFileCount);
  const std::uint32_t folders = HeaderWord(image, kFolderCount);
  const std::uint32_t free = FreeOutsideCatalog(image);
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    CatalogFile& c = m.driver->Catalog();
    const std::uint32_t a = IdOf(c.FindByName(Name("a"), 2));
    EXPECT_EQ(CodeOf([&] { c.RemoveFolder(Name("a"), 2); }), File::kRemoveError);
    EXPECT_EQ(CodeOf([&] { c.RemoveFolder(Name("big.bin"), 2); }), File::kRemoveError);
    EXPECT_EQ(CodeOf([&] { c.RemoveFile(Name("a"), 2); }), File::kRemoveError);
    EXPECT_EQ(CodeOf([&] { c.RemoveFile(Name("none"), 2); }), File::kNotFound);
    c.RemoveFolder(Name("empty"), 2);
    EXPECT_EQ(CodeOf([&] { c.FindByName(Name("empty"), 2); }), File::kNotFound);

    // A fork that claims one block more than its extents hold is damage:
    // nothing is freed or removed.
    const std::uint32_t bigId = IdOf(c.FindByName(Name("big.bin"), 2));
    tHFSPlusCatalogFile record{};
    std::memcpy(&record, c.FindByFileID(bigId), sizeof record);
    const tHFSPlusCatalogFile good = record;
    record.dataFork.totalBlocks.Set(record.dataFork.totalBlocks.Get() + 1);
    c.UpdateRecordFor(bigId, record);
    EXPECT_EQ(CodeOf([&] { c.RemoveFile(Name("big.bin"), 2); }), File::kCorrupted);
    EXPECT_FALSE(m.driver->HasFailedChange());
    c.UpdateRecordFor(bigId, good);
    tHFSPlusCatalogFolder folder{};
    EXPECT_EQ(CodeOf([&] { c.UpdateRecordFor(bigId, folder); }), File::kCorrupted);
    c.RemoveFile(Name("big.bin"), 2);
    c.RemoveFile(Name("one.txt"), a);
  }
  EXPECT_EQ(StrictFullRead(image), "");
  EXPECT_EQ(HeaderWord(image, kFileCount), files - 2);
  EXPECT_EQ(HeaderWord(image, kFolderCount), folders - 1);
  EXPECT_EQ(FreeOutsideCatalog(image), free + 11);
  ExpectFilesEqual(image, dir, {{"/a/inner/deep.txt", "a/inner/deep.txt"}, {"/b/numbers.txt", "b/numbers.txt"}});
}

TEST(HfsEngineCatalogChanges, ALockedVolumeRefusesEveryChange) {
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src) + "/a && echo x > " + Quote(src) + "/a/f"), 0);
  const std::string iso = MakeIso(dir, src);
  const Apm apm = ApmOf(iso);
  const std::string before = Sha256(iso);
  {
    Mounted m(iso, apm.start, apm.size);
    ASSERT_NE(m.driver, nullptr);
    ASSERT_TRUE(m.driver->IsReadOnly());
    CatalogFile& c = m.driver->Catalog();
    const std::uint32_t a = IdOf(c.FindByName(Name("a"), 2));
    EXPECT_EQ(CodeOf([&] { c.CreateFolder(Name("n"), 2); }), File::kReadOnly);
    EXPECT_EQ(CodeOf([&] { c.CreateFile(Name("n"), 2); }), File::kReadOnly);
    EXPECT_EQ(CodeOf([&] { c.Move(Name("f"), a, Name("g"), a); }), File::kReadOnly);
    EXPECT_EQ(CodeOf([&] { c.RemoveFile(Name("f"), a); }), File::kReadOnly);
    EXPECT_EQ(CodeOf([&] { c.RemoveFolder(Name("a"), 2); }), File::kReadOnly);
    EXPECT_EQ(CodeOf([&] { m.driver->CreatePrivateDataDirectory(); }), File::kReadOnly);
  }
  EXPECT_EQ(Sha256(iso), before);
}

// A volume with no free block: creates go on while the catalog has free
// nodes, then give 0x40004 with nothing changed; a hard link and a move,
// which delete before they insert, are refused the same way.
TEST(HfsEngineCatalogChanges, AFullVolumeGivesDiskFullAndKeepsEveryRecord) {
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, false, 1);
  unsigned int made = 0;
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    CatalogFile& c = m.driver->Catalog();
    // Take the last free blocks so the catalog cannot grow.
    DriverExtentList taken;
    const unsigned int left = m.driver->Allocation().FreeBits();
    if (left != 0) {
      ASSERT_TRUE(m.driver->Allocation().Allocate(IdOf(c.FindByName(Name("big.bin"), 2)), left, taken));
    }
    unsigned int code = 0;
    for (; made < 20000; ++made) {
      code = CodeOf([&] { c.CreateFile(Name("filler-with-a-long-name-" + std::to_string(made)), 2); });
      if (code != 0) break;
    }
    EXPECT_EQ(code, File::kDiskFull);
    EXPECT_FALSE(m.driver->HasFailedChange());
    const std::uint32_t a = IdOf(c.FindByName(Name("a"), 2));
    const std::uint32_t b = IdOf(c.FindByName(Name("b"), 2));
    const unsigned int move =
        CodeOf([&] { c.Move(Name("numbers.txt"), b, Name("numbers-moved-with-a-long-name.txt"), a); });
    EXPECT_TRUE(move == 0 || move == File::kDiskFull) << move;
    const unsigned int link = CodeOf([&] {
      c.CreateHardLink(Name("link"), a, Name("one.txt"), IdOf(c.FindByName(Name("one.txt"), a)), a);
    });
    EXPECT_EQ(link, File::kDiskFull);
    EXPECT_TRUE(CatalogFile::IsHardlink(c.FindByName(Name("one.txt"), a)) == false);
    EXPECT_FALSE(m.driver->HasFailedChange());
    m.driver->Allocation().Free(taken);
  }
  EXPECT_EQ(StrictFullRead(image), "");
  ExpectFilesEqual(image, dir, {{"/a/one.txt", "a/one.txt"}, {"/big.bin", "big.bin"}});
  if (made != 0) {
    const std::string root = Grub(image, "ls /");
    EXPECT_NE(root.find("filler-with-a-long-name-" + std::to_string(made - 1)), std::string::npos);
  }
}

// The first hard link also makes the private data folder. On a volume with
// no block left and a catalog whose leaves have room again (three empty
// files gone) but whose free nodes cannot hold the link's changes, the
// link is refused and the volume keeps no folder of it: the root, the
// folder count and the next id are as they were, and the strict read finds
// the catalog whole.
TEST(HfsEngineCatalogChanges, AFirstHardLinkRefusedForRoomMakesNoPrivateFolder) {
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, false);
  const auto nameOf = [](unsigned int i) { return Name("filler-with-a-long-name-" + std::to_string(i)); };
  HFSPlusString privateName;
  privateName.PrivateDataDirName();
  std::uint32_t folders = 0, nextId = 0;
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    CatalogFile& c = m.driver->Catalog();
    // Files while the catalog may grow, then the last blocks go and files
    // follow until the catalog refuses one.
    unsigned int made = 0;
    for (; made < 300; ++made) ASSERT_EQ(CodeOf([&] { c.CreateFile(nameOf(made), 2); }), 0u) << made;
    DriverExtentList taken;
    const std::uint32_t owner = IdOf(c.FindByName(Name("big.bin"), 2));
    while (m.driver->Allocation().FreeBits() != 0) {
      DriverExtentList piece;
      ASSERT_TRUE(m.driver->Allocation().Allocate(owner, 1, piece)) << m.driver->Allocation().FreeBits();
      taken.Add(piece);
    }
    for (; made < 20000; ++made) {
      if (CodeOf([&] { c.CreateFile(nameOf(made), 2); }) != 0) break;
    }
    // Room again where the folder's record and thread go: among the root's
    // first names and past the last thread.
    std::vector<unsigned int> gone(made);
    for (unsigned int i = 0; i < made; ++i) gone[i] = i;
    std::sort(gone.begin(), gone.end(), [](unsigned int x, unsigned int y) { return std::to_string(x) < std::to_string(y); });
    gone.resize(30);
    for (unsigned int i = made - 5; i < made; ++i) gone.push_back(i);
    for (const unsigned int i : gone) ASSERT_EQ(CodeOf([&] { c.RemoveFile(nameOf(i), 2); }), 0u) << i;
    ASSERT_EQ(CodeOf([&] { c.FindByName(privateName, 2); }), File::kNotFound);
    const std::uint32_t rootValence = ValenceOf(c.FindByFileID(2));
    folders = m.driver->Metadata().PrimaryVolumeHeaderRef().Image().folderCount.Get();
    nextId = m.driver->Metadata().PrimaryVolumeHeaderRef().Image().nextCatalogID.Get();
    const std::uint32_t a = IdOf(c.FindByName(Name("a"), 2));
    const std::uint32_t target = IdOf(c.FindByName(Name("one.txt"), a));
    EXPECT_EQ(CodeOf([&] { c.CreateHardLink(Name("link"), a, Name("one.txt"), target, a); }), File::kDiskFull);
    EXPECT_EQ(CodeOf([&] { c.FindByName(privateName, 2); }), File::kNotFound);
    EXPECT_EQ(CodeOf([&] { c.FindByName(Name("link"), a); }), File::kNotFound);
    EXPECT_FALSE(CatalogFile::IsHardlink(c.FindByName(Name("one.txt"), a)));
    EXPECT_EQ(ValenceOf(c.FindByFileID(2)), rootValence);
    EXPECT_EQ(m.driver->Metadata().PrimaryVolumeHeaderRef().Image().folderCount.Get(), folders);
    EXPECT_EQ(m.driver->Metadata().PrimaryVolumeHeaderRef().Image().nextCatalogID.Get(), nextId);
    EXPECT_FALSE(m.driver->HasFailedChange());
    m.driver->Allocation().Free(taken);
  }
  EXPECT_EQ(HeaderWord(image, kFolderCount), folders);
  EXPECT_EQ(HeaderWord(image, kNextId), nextId);
  EXPECT_EQ(StrictFullRead(image), "");
  ExpectFilesEqual(image, dir, {{"/a/one.txt", "a/one.txt"}, {"/big.bin", "big.bin"}});
}

// The first hard link takes three catalog ids: the private folder's and
// one for each of its two link records. Two ids left are refused before the
// folder is made; three are enough, and the volume reads whole either way.
TEST(HfsEngineCatalogChanges, AFirstHardLinkWithoutItsThreeIdsMakesNoPrivateFolder) {
  HFSPlusString privateName;
  privateName.PrivateDataDirName();
  for (const std::uint32_t next : {0xFFFFFFFDu, 0xFFFFFFFCu}) {
    SCOPED_TRACE(next);
    Testing::TempDir dir;
    const std::string image = MakeVolume(dir, false);
    {
      Mounted m(image);
      ASSERT_NE(m.driver, nullptr);
      CatalogFile& c = m.driver->Catalog();
      tHFSPlusVolumeHeader& header = m.driver->Metadata().PrimaryVolumeHeaderRef().Image();
      header.nextCatalogID.Set(next);
      const std::uint32_t folders = header.folderCount.Get();
      const std::uint32_t a = IdOf(c.FindByName(Name("a"), 2));
      const std::uint32_t target = IdOf(c.FindByName(Name("one.txt"), a));
      const unsigned int code = CodeOf([&] { c.CreateHardLink(Name("link"), a, Name("one.txt"), target, a); });
      if (next == 0xFFFFFFFDu) {
        EXPECT_EQ(code, File::kDiskFull);
        EXPECT_EQ(CodeOf([&] { c.FindByName(privateName, 2); }), File::kNotFound);
        EXPECT_EQ(header.folderCount.Get(), folders);
        EXPECT_EQ(header.nextCatalogID.Get(), next);
        EXPECT_FALSE(CatalogFile::IsHardlink(c.FindByName(Name("one.txt"), a)));
      } else {
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(header.nextCatalogID.Get(), 0xFFFFFFFFu);
        EXPECT_TRUE(CatalogFile::IsHardlink(c.FindByName(Name("link"), a)));
        EXPECT_EQ(IdOf(c.FindIndirectNodeFileFor(IdOf(c.FindByName(Name("link"), a)))), target);
      }
      EXPECT_FALSE(m.driver->HasFailedChange());
    }
    EXPECT_EQ(StrictFullRead(image), "");
    // grub-fstest follows no hard link: the file is compared where it stayed.
    if (next == 0xFFFFFFFDu) ExpectFilesEqual(image, dir, {{"/a/one.txt", "a/one.txt"}});
  }
}

// A large folder on a volume with no block left: the catalog cannot grow,
// yet every second file goes, and each removal leaves the other records
// and the counters as the strict read wants them.
TEST(HfsEngineCatalogChanges, RemovalsFromALargeFolderWorkOnAFullVolume) {
  constexpr unsigned int kFiles = 2600;
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, false);
  const auto nameOf = [](unsigned int i) { return Name("file-with-a-long-name-" + std::to_string(i) + ".txt"); };
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    CatalogFile& c = m.driver->Catalog();
    c.CreateFolder(Name("many"), 2);
    const std::uint32_t many = IdOf(c.FindByName(Name("many"), 2));
    for (unsigned int i = 0; i < kFiles; ++i) {
      ASSERT_EQ(CodeOf([&] { c.CreateFile(nameOf(i), many); }), 0u) << i;
    }
    // Every free block taken, in as many pieces as the free space has.
    std::vector<std::unique_ptr<DriverExtentList>> taken;
    const std::uint32_t owner = IdOf(c.FindByName(Name("big.bin"), 2));
    for (unsigned int piece = m.driver->Allocation().FreeBits(); m.driver->Allocation().FreeBits() != 0;) {
      auto got = std::make_unique<DriverExtentList>();
      piece = std::min(piece, m.driver->Allocation().FreeBits());
      if (m.driver->Allocation().Allocate(owner, piece, *got))
        taken.push_back(std::move(got));
      else
        piece = std::max(1u, piece / 2);
    }
    // The catalog's spare nodes too: a removal must not need more than it frees.
    unsigned int extra = 0;
    while (CodeOf([&] { c.CreateFile(Name("spare-" + std::to_string(extra)), 2); }) == 0) ++extra;
    std::map<unsigned int, unsigned int> codes;
    for (unsigned int i = 0; i < kFiles; i += 2) ++codes[CodeOf([&] { c.RemoveFile(nameOf(i), many); })];
    EXPECT_EQ(codes, (std::map<unsigned int, unsigned int>{{0u, kFiles / 2}}));
    EXPECT_FALSE(m.driver->HasFailedChange());
    EXPECT_EQ(ValenceOf(c.FindByName(Name("many"), 2)), kFiles / 2);
    EXPECT_EQ(CodeOf([&] { c.FindByName(nameOf(0), many); }), File::kNotFound);
    EXPECT_EQ(CodeOf([&] { c.FindByName(nameOf(1), many); }), 0u);
    for (const auto& piece : taken) m.driver->Allocation().Free(*piece);
  }
  EXPECT_EQ(StrictFullRead(image), "");
  const std::string listing = Grub(image, "ls /many/");
  EXPECT_EQ(listing.find("file-with-a-long-name-0.txt"), std::string::npos);
  EXPECT_NE(listing.find("file-with-a-long-name-1.txt"), std::string::npos);
  EXPECT_NE(listing.find("file-with-a-long-name-" + std::to_string(kFiles - 1) + ".txt"), std::string::npos);
}

// A small volume filled with 1,000-byte files, then every second removed:
// the free blocks are single holes the catalog's nodes cannot grow into,
// yet its leaves have room again, so creates and renames land while the
// free nodes hold what they may take. Past that, a create is refused with
// 0x40004 and nothing changed.
TEST(HfsEngineCatalogChanges, AFreedVolumeWhoseCatalogCannotGrowTakesCreatesAgain) {
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, false, 1500);
  const auto nameOf = [](unsigned int i) { return Name("put-" + std::to_string(i)); };
  const std::vector<unsigned char> bytes(1000, 0x5A);
  unsigned int filled = 0, again = 0;
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    CatalogFile& c = m.driver->Catalog();
    for (unsigned int code = 0; filled < 5000; ++filled) {
      code = CodeOf([&] {
        FileContent f(m.driver, c.CreateFile(nameOf(filled), 2));
        unsigned long done = 0;
        f.Write(bytes.data(), 0, static_cast<unsigned long>(bytes.size()), done);
        f.Flush();
      });
      if (code != 0) {
        ASSERT_EQ(code, File::kDiskFull) << filled;
        // A put whose data did not fit leaves its empty file behind.
        if (CodeOf([&] { c.FindByName(nameOf(filled), 2); }) == 0) c.RemoveFile(nameOf(filled), 2);
        break;
      }
    }
    ASSERT_GT(filled, 500u);
    for (unsigned int i = 0; i < filled; i += 2) ASSERT_EQ(CodeOf([&] { c.RemoveFile(nameOf(i), 2); }), 0u) << i;
    EXPECT_FALSE(m.driver->HasFailedChange());
    ASSERT_GT(m.driver->Allocation().FreeBits(), 100u);

    // A rename of a kept file, a folder, and the names just freed: their
    // records go where the removed ones were, and only the threads' last
    // leaf takes the catalog's last nodes.
    EXPECT_EQ(CodeOf([&] { c.Move(nameOf(1), 2, Name("renamed-1"), 2); }), 0u);
    EXPECT_EQ(CodeOf([&] { c.CreateFolder(Name("folder-after"), 2); }), 0u);
    unsigned int refusedAt = filled;
    for (unsigned int i = 0; i < filled; i += 2) {
      const unsigned int code = CodeOf([&] { c.CreateFile(nameOf(i), 2); });
      if (code == 0) {
        ++again;
        continue;
      }
      EXPECT_EQ(code, File::kDiskFull) << i;
      // Refused only once the free nodes cannot take one new leaf and its
      // neighbour's.
      EXPECT_LT(c.HeaderRecord().freeNodes.Get(), 2u) << i;
      if (refusedAt == filled) refusedAt = i;
    }
    EXPECT_GE(again, 100u);
    EXPECT_FALSE(m.driver->HasFailedChange());
    // Where the free nodes no longer hold what a create may take, each
    // create under that name is refused the same way and makes nothing.
    if (refusedAt != filled) {
      const HFSPlusString refused = nameOf(refusedAt);
      const std::uint32_t rootFiles = ValenceOf(c.FindByFileID(2));
      const std::uint32_t target = IdOf(c.FindByName(nameOf(3), 2));
      // The first hard link refused leaves no private folder either.
      HFSPlusString privateName;
      privateName.PrivateDataDirName();
      const std::vector<std::pair<const char*, std::function<void()>>> cases = {
          {"file", [&] { c.CreateFile(refused, 2); }},
          {"symbolic link", [&] { c.CreateSymbolicLink(refused, 2); }},
          {"hard link", [&] { c.CreateHardLink(refused, 2, nameOf(3), target, 2); }},
      };
      for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(CodeOf(change), File::kDiskFull);
        EXPECT_EQ(CodeOf([&] { c.FindByName(refused, 2); }), File::kNotFound);
        EXPECT_EQ(CodeOf([&] { c.FindByName(privateName, 2); }), File::kNotFound);
        EXPECT_EQ(ValenceOf(c.FindByFileID(2)), rootFiles);
        EXPECT_FALSE(m.driver->HasFailedChange());
      }
      EXPECT_FALSE(CatalogFile::IsHardlink(c.FindByName(nameOf(3), 2)));
    }
    EXPECT_FALSE(m.driver->HasFailedChange());
  }
  EXPECT_EQ(StrictFullRead(image), "");
  const std::string root = Grub(image, "ls /");
  EXPECT_NE(root.find("renamed-1"), std::string::npos);
  EXPECT_NE(root.find("folder-after"), std::string::npos);
  EXPECT_EQ(root.find("put-1 "), std::string::npos);
  EXPECT_NE(root.find("put-0"), std::string::npos);
  EXPECT_NE(root.find("put-3"), std::string::npos);
}

// The disk fails a write while the changes reach it: the caller hears of
// it, and the files the changes did not touch still read back equal.
TEST(HfsEngineCatalogChanges, AFailingWriteReachesTheCallerAndOtherFilesStayReadable) {
  for (unsigned int nth : {1u, 2u, 4u}) {
    SCOPED_TRACE(nth);
    Testing::TempDir dir;
    const std::string image = MakeVolume(dir, false);
    auto inner = Testing::FileDisk::Open(image);
    Testing::FaultyDisk disk(inner.get());
    FileSystemMountHandler* h = MountHFSPlusFileSystemImplementation(
        &disk, 0, std::filesystem::file_size(image) / 512, NextMountCacheId(), nullptr, nullptr, 0);
    ASSERT_NE(h, nullptr);
    h->AddRef();
    auto* d = dynamic_cast<HFSPlusDriver*>(h);
    CatalogFile& c = d->Catalog();
    const std::uint32_t a = IdOf(c.FindByName(Name("a"), 2));
    const std::uint32_t b = IdOf(c.FindByName(Name("b"), 2));
    c.CreateFolder(Name("made"), 2);
    c.CreateHardLink(Name("link"), b, Name("one.txt"), IdOf(c.FindByName(Name("one.txt"), a)), a);
    c.Move(Name("inner"), a, Name("inner"), b);
    c.RemoveFolder(Name("empty"), 2);
    disk.FailCall(disk.Calls() + nth);
    EXPECT_EQ(CodeOf([&] { d->Flush(); }), File::kWriteError);
    EXPECT_TRUE(d->HasFailedChange());
    h->Release();
    ExpectFilesEqual(image, dir, {{"/big.bin", "big.bin"}, {"/b/numbers.txt", "b/numbers.txt"}});
  }
}

// Many names in one folder below a deep chain: each new file's lookup walks
// the chain's records, so the small node cache must give up nodes between
// the changes of one insert; a changed node is written before it leaves.
constexpr unsigned int kChainFiles = 1200;

std::string ChainPath(unsigned int depth) {
  std::string path;
  for (unsigned int level = 0; level < depth; ++level) path += "/level-" + std::to_string(level);
  return path;
}

// `depth` nested folders, then "many" holding kChainFiles files, all made
// through the driver in one mount.
void MakeDeepChain(const std::string& image, unsigned int depth) {
  Mounted m(image);
  ASSERT_NE(m.driver, nullptr);
  CatalogFile& c = m.driver->Catalog();
  std::uint32_t parent = 2;
  for (unsigned int level = 0; level < depth; ++level) {
    const HFSPlusString name = Name("level-" + std::to_string(level));
    c.CreateFolder(name, parent);
    parent = IdOf(c.FindByName(name, parent));
  }
  c.CreateFolder(Name("many"), parent);
  const std::uint32_t many = IdOf(c.FindByName(Name("many"), parent));
  for (unsigned int i = 0; i < kChainFiles; ++i) {
    const unsigned int code =
        CodeOf([&] { c.CreateFile(Name("file-with-a-long-name-" + std::to_string(i) + ".txt"), many); });
    ASSERT_EQ(code, 0u) << "file " << i;
  }
  EXPECT_FALSE(m.driver->HasFailedChange());
  EXPECT_EQ(ValenceOf(c.FindByName(Name("many"), parent)), kChainFiles);
}

TEST(HfsEngineCatalogChanges, ManyLongNamesBelowADeepChainAllLand) {
  for (const unsigned int depth : {5u, 10u, 40u}) {
    SCOPED_TRACE(depth);
    Testing::TempDir dir;
    const std::string image = MakeVolume(dir, false);
    MakeDeepChain(image, depth);
    if (HasFatalFailure()) return;
    EXPECT_EQ(StrictFullRead(image), "");
    const std::string listing = Grub(image, "ls " + Quote(ChainPath(depth) + "/many/"));
    for (unsigned int i = 0; i < kChainFiles; i += 97)
      EXPECT_NE(listing.find("file-with-a-long-name-" + std::to_string(i) + ".txt"), std::string::npos) << i;
    EXPECT_NE(listing.find("file-with-a-long-name-" + std::to_string(kChainFiles - 1) + ".txt"), std::string::npos);
  }
}

// Seeded random creates, links, moves, renames and removals with names
// from one unit to the longest, on a small volume filled until the catalog
// cannot grow and then partly freed: after every change, no B-tree node was
// taken past what the change secured, every refusal is 0x40004 with nothing
// marked failed, and the volume reads back whole.
TEST(HfsEngineCatalogChanges, RandomChangesNeverTakeMoreNodesThanTheySecured) {
  for (const bool hfsx : {false, true}) {
    SCOPED_TRACE(hfsx ? "HFSX" : "HFS+");
    Testing::TempDir dir;
    const std::string image = MakeVolume(dir, hfsx, 160);
    std::mt19937 random(hfsx ? 2027u : 297u);
    struct Entry {
      std::string name;
      std::uint32_t parent;
      std::uint32_t id;
      bool folder;
      unsigned int children;
    };
    std::vector<Entry> entries;
    unsigned int counter = 0, full = 0, madeAfterFull = 0;
    {
      Mounted m(image);
      ASSERT_NE(m.driver, nullptr);
      CatalogFile& c = m.driver->Catalog();
      const unsigned long long before = DriverBTree::NodesTakenPastSecured();
      const auto pick = [&](unsigned int n) { return static_cast<unsigned int>(random() % n); };
      // Unique in any case-folding: the counter ends every name.
      const auto newName = [&]() {
        std::string tail = "-";
        tail += std::to_string(counter++);
        const unsigned int length = pick(3) == 0 ? 1 + pick(12) : 200 + pick(56);
        std::string name;
        while (name.size() + tail.size() < length) name += static_cast<char>('a' + pick(26));
        return name + tail;
      };
      const auto folderIds = [&]() {
        std::vector<std::uint32_t> ids{2};
        for (const Entry& e : entries)
          if (e.folder) ids.push_back(e.id);
        return ids;
      };
      const auto childrenOf = [&](std::uint32_t id) -> unsigned int* {
        for (Entry& e : entries)
          if (e.folder && e.id == id) return &e.children;
        return nullptr;
      };
      constexpr unsigned int kSteps = 1600;
      for (unsigned int step = 0; step < kSteps; ++step) {
        // Mostly creates until well past full, then mostly removals, then a mix.
        const unsigned int roll = pick(100);
        const unsigned int createShare = step < kSteps / 2 ? 75 : step < kSteps * 3 / 4 ? 15 : 45;
        const std::vector<std::uint32_t> folders = folderIds();
        const std::uint32_t parent = folders[pick(static_cast<unsigned int>(folders.size()))];
        std::string what;
        unsigned int code = 0;
        if (roll < createShare || entries.empty()) {
          const std::string name = newName();
          const unsigned int kind = pick(10);
          what = "create " + std::to_string(kind);
          std::vector<std::size_t> fileTargets;
          for (std::size_t k = 0; k < entries.size(); ++k)
            if (!entries[k].folder) fileTargets.push_back(k);
          if (kind == 9 && !fileTargets.empty()) {
            Entry& target = entries[fileTargets[pick(static_cast<unsigned int>(fileTargets.size()))]];
            code = CodeOf([&] { c.CreateHardLink(Name(name), parent, Name(target.name), target.id, target.parent); });
            // The target turns into a link of a new id.
            if (code == 0) target.id = IdOf(c.FindByName(Name(target.name), target.parent));
          } else {
            code = CodeOf([&] {
              if (kind < 4)
                c.CreateFolder(Name(name), parent);
              else if (kind < 7)
                c.CreateFile(Name(name), parent);
              else
                c.CreateSymbolicLink(Name(name), parent);
            });
          }
          if (code == 0) {
            const bool folder = kind < 4;
            entries.push_back(Entry{name, parent, IdOf(c.FindByName(Name(name), parent)), folder, 0});
            if (unsigned int* n = childrenOf(parent)) ++*n;
            if (full != 0) ++madeAfterFull;
          } else if (code == File::kDiskFull) {
            ++full;
            EXPECT_EQ(CodeOf([&] { c.FindByName(Name(name), parent); }), File::kNotFound);
          }
        } else {
          const unsigned int at = pick(static_cast<unsigned int>(entries.size()));
          Entry e = entries[at];
          if (roll < createShare + (100 - createShare) / 2) {
            // A folder moves only to the root, which is never inside it.
            const std::uint32_t to = e.folder ? 2 : parent;
            const std::string name = pick(2) == 0 ? newName() : e.name;
            if (name == e.name && to == e.parent) continue;
            what = "move";
            code = CodeOf([&] { c.Move(Name(e.name), e.parent, Name(name), to); });
            if (code == File::kDiskFull) {
              // A refused move leaves the entry where it was.
              EXPECT_EQ(CodeOf([&] { c.FindByName(Name(e.name), e.parent); }), 0u) << "refused move at step " << step;
              if (name != e.name || to != e.parent) {
                EXPECT_EQ(CodeOf([&] { c.FindByName(Name(name), to); }), File::kNotFound) << "refused move at step " << step;
              }
            }
            if (code == 0) {
              if (unsigned int* n = childrenOf(e.parent)) --*n;
              if (unsigned int* n = childrenOf(to)) ++*n;
              entries[at].name = name;
              entries[at].parent = to;
            }
          } else {
            if (e.folder && e.children != 0) continue;
            what = "remove";
            code = CodeOf([&] {
              if (e.folder)
                c.RemoveFolder(Name(e.name), e.parent);
              else
                c.RemoveFile(Name(e.name), e.parent);
            });
            if (code == 0) {
              if (unsigned int* n = childrenOf(e.parent)) --*n;
              entries.erase(entries.begin() + at);
            }
          }
        }
        ASSERT_TRUE(code == 0 || code == File::kDiskFull) << what << " at step " << step << ": " << code;
        ASSERT_EQ(DriverBTree::NodesTakenPastSecured(), before) << what << " at step " << step;
        ASSERT_FALSE(m.driver->HasFailedChange()) << what << " at step " << step;
      }
      EXPECT_GT(full, 0u);
      EXPECT_GT(madeAfterFull, 0u);
    }
    EXPECT_EQ(StrictFullRead(image), "");
  }
}

// The kernel's view of the deepest chain: a volume left consistent mounts
// read-write (one flagged inconsistent mounts read-only, and the fill
// fails), takes a new file and lists every one of the driver's.
TEST(HfsEngineCatalogChangesGuest, TheKernelMountsTheDeepChainReadWriteAndListsEveryFile) {
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, false);
  MakeDeepChain(image, 40);
  if (HasFatalFailure()) return;
  const std::string tar = dir.Join("new.tar");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(dir.Join("new")) + " && printf kernel > " +
                              Quote(dir.Join("new/written-by-the-kernel.txt")) + " && tar -cf " + Quote(tar) + " -C " +
                              Quote(dir.Join("new")) + " ."),
            0);
  const std::vector<Testing::GuestFile> files = Testing::GuestVm::FillAndList("hfsplus", image, tar);
  ASSERT_FALSE(files.empty());
  const std::string many = ChainPath(40).substr(1) + "/many/";  // paths as the guest gives them: no "./"
  unsigned int found = 0;
  bool written = false;
  for (const Testing::GuestFile& f : files) {
    if (f.path.rfind(many + "file-with-a-long-name-", 0) == 0 && f.kind.rfind("regular", 0) == 0) ++found;
    if (f.path == "written-by-the-kernel.txt" && f.size == 6) written = true;
  }
  EXPECT_EQ(found, kChainFiles) << files.size() << " files listed";
  EXPECT_TRUE(written);
}

}  // namespace
