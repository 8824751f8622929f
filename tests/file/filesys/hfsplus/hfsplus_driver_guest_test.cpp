#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_catalog.h"
#include "file/filesys/hfsplus/hfsplus_file_content.h"
#include "testing/guest_cache.h"
#include "testing/guest_vm.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/hfsplus/hfsplus_mounted_volume.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"

namespace hfsplus_driver_guest_test {

using namespace hfsplus;
using namespace HfsEngineTest;
using Testing::Quote;

using Testing::CodeOf;

// A grown xorriso volume that the guest kernel filled with every kind of
// entry: hard links (one, two, sub/three), a symbolic link, a FIFO, two
// devices, a socket, and extended attributes set by a static helper, one of
// them on the hard-linked file. Made once per build directory; the guest's
// listing is kept beside it.
std::string LinksVolume() {
  Testing::GuestCacheLock lock("hfsplus-driver-2");
  const std::string dir = lock.Dir();
  const std::string image = dir + "/links.img";
  const std::string ready = dir + "/links.ready";
  if (!std::filesystem::exists(ready)) {
    Testing::TempDir work;
    const std::string src = work.Join("src");
    EXPECT_EQ(Testing::RunShell("mkdir -p " + Quote(src) + "/base && echo base > " + Quote(src) + "/base/one"), 0);
    const std::string made = MakeGrown(work, MakeIso(work, src), false, "g.img");
    const std::string tree = work.Join("tree");
    std::filesystem::create_directories(tree + "/sub");
    Testing::CompileGuestHelper(work.Path(), Testing::kGuestSetXattrSource, tree + "/xattr");
    Testing::CompileGuestHelper(work.Path(), Testing::kGuestSocketSource, tree + "/sock");
    const std::string script =
        "set -e; cd " + Quote(tree) +
        " && head -c 9000 /dev/urandom > one && ln one two && ln one sub/three && echo plain > plain"
        " && echo extra > extra && ln -s one sym"
        " && printf '%s\\n' 'mkfifo fifo' 'mknod cdev c 1 3' 'mknod bdev b 7 0' './sock socket'"
        " './xattr one user.color red' './xattr plain user.color blue' './xattr plain osx.com.example.k value-k'"
        " 'rm xattr sock' > .guest-run && tar -cf ../tree.tar .";
    EXPECT_EQ(Testing::RunShell(script), 0) << script;
    {
      const std::vector<Testing::GuestFile> files = Testing::GuestVm::FillAndList("hfsplus", made, work.Join("tree.tar"));
      std::ofstream list(image + ".list");
      for (const Testing::GuestFile& f : files) list << f.kind << "|" << f.links << "|" << f.path << "\n";
      list.close();
      if (!files.empty()) {
        EXPECT_EQ(Testing::RunShell("cp " + Quote(made) + " " + Quote(image) + " && touch " + Quote(ready)), 0);
      }
    }
  }
  lock.Release();
  EXPECT_TRUE(std::filesystem::exists(ready)) << "no guest-filled volume";
  return image;
}

struct Listed {
  std::string kind;
  unsigned long long links = 0;
  std::string path;
};

std::vector<Listed> Listing(const std::string& image) {
  std::vector<Listed> out;
  std::ifstream in(image + ".list");
  std::string line;
  while (std::getline(in, line)) {
    Listed f;
    std::istringstream fields(line);
    std::string links;
    std::getline(fields, f.kind, '|');
    std::getline(fields, links, '|');
    std::getline(fields, f.path);
    f.links = std::stoull(links);
    out.push_back(f);
  }
  return out;
}

// The kind stat prints for a catalog record.
std::string KindOf(const unsigned char* record) {
  if (Common::LoadBE16(record) == kFolderRecord) return "directory";
  if (CatalogFile::IsSymlink(record)) return "symbolic link";
  if (CatalogFile::IsDeviceNode(record)) {
    switch (Common::LoadBE16(record + 42) & 0xF000) {
      case 0x2000:
        return "character special file";
      case 0x6000:
        return "block special file";
      case 0x1000:
        return "fifo";
      default:
        return "socket";
    }
  }
  return "regular file";
}

// The kernel's alternate header still says "inconsistent" after its
// unmount (it marks the primary only); the steps that compare the volume
// with other readers start from an alternate that agrees.
void CleanAlternate(const std::string& image) {
  const auto size = std::filesystem::file_size(image);
  auto bytes = Testing::ReadFile(image, kVolumeHeaderOffset + 4, 4);
  Testing::WriteFile(image, size - 1024 + 4, bytes);
}

std::vector<std::string> AttributeNames(AttributesFile& a, std::uint32_t id) {
  std::vector<AttributeNameAndTypePair> pairs;
  a.GetAttributeNamesForFileId(id, pairs);
  std::vector<std::string> out;
  for (const auto& p : pairs) out.emplace_back(p.Name().begin(), p.Name().end());
  return out;
}

std::string Inline(AttributesFile& a, std::uint32_t id, const std::string& name) {
  const unsigned char* data = nullptr;
  std::uint32_t length = 0;
  a.GetInlineAttributeDataForFileIdByName(
      id, HFSPlusString(HostString(name.begin(), name.end()), HFSPlusString::Form::kAsGiven), data, length);
  return std::string(data, data + length);
}

HFSPlusString AttributeName(const std::string& name) {
  return HFSPlusString(HostString(name.begin(), name.end()), HFSPlusString::Form::kAsGiven);
}

// Every path of the guest's listing is found by name from the root, with
// its kind, and its id leads back through its thread; hard links name the
// iNode file whose link count is the listing's; the attributes the helper
// set read back inline, under the iNode file for the hard-linked one.
TEST(HfsEngineDriverGuest, LookupsAndAttributesOfTheKernelsFiles) {
  const std::string image = LinksVolume();
  const std::vector<Listed> files = Listing(image);
  ASSERT_GT(files.size(), 10u);
  const std::string before = Sha256(image);
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    EXPECT_EQ(Label(*m.driver), BlkidLabel(image));
    ExpectSizesOfFile(*m.driver, image);
    CatalogFile& c = m.driver->Catalog();
    std::map<std::string, std::uint32_t> folders{{".", 2}};
    std::map<std::string, unsigned int> kinds;
    std::map<std::string, std::uint32_t> ids;
    for (const Listed& f : files) {
      if (f.path == ".") continue;
      SCOPED_TRACE(f.path);
      const auto slash = f.path.find_last_of('/');
      const std::string parentPath = slash == std::string::npos ? "." : f.path.substr(0, slash);
      const std::string leaf = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
      ASSERT_TRUE(folders.count(parentPath)) << "listing not in tree order";
      const std::uint32_t parent = folders[parentPath];
      const unsigned char* record = c.FindByName(Name(leaf), parent);
      const std::string kind = KindOf(record);
      const std::uint32_t id = Common::LoadBE32(record + 8);
      const bool hardlink = CatalogFile::IsHardlink(record);
      EXPECT_EQ(kind, f.kind == "regular empty file" ? "regular file" : f.kind);
      ++kinds[kind];
      ids[f.path] = id;
      if (kind == "directory") folders[f.path] = id;
      EXPECT_EQ(c.GetParentIdFor(id), parent);
      EXPECT_EQ(Common::LoadBE32(c.FindByFileID(id) + 8), id);
      CatalogFile::HardlinkStatus status;
      c.CheckHardlinkStatus(Name(leaf), parent, status);
      EXPECT_EQ(status.isHardlink != 0, hardlink);
      if (f.links > 1 && kind == "regular file") {
        ASSERT_TRUE(hardlink) << "the kernel's link is no hard-link record";
        const unsigned char* node = c.FindIndirectNodeFileFor(id);
        EXPECT_EQ(Common::LoadBE32(node + 8), status.indirectNodeFileId);
        EXPECT_EQ(Common::LoadBE32(node + 44), f.links) << "the iNode file's link count";
        ids[f.path + "#inode"] = status.indirectNodeFileId;
      }
    }
    for (const char* kind : {"symbolic link", "fifo", "character special file", "block special file", "socket"})
      EXPECT_EQ(kinds[kind], 1u) << kind;
    ASSERT_TRUE(ids.count("one#inode"));
    EXPECT_EQ(ids["one#inode"], ids["two#inode"]);
    EXPECT_EQ(ids["one#inode"], ids["sub/three#inode"]);
    EXPECT_NO_THROW(c.PrivateDataDirectoryID());

    AttributesFile* a = m.driver->Attributes();
    ASSERT_NE(a, nullptr) << "the kernel made no attributes file";
    EXPECT_EQ(a->NodeSize(), 8192u);
    const std::uint32_t inode = ids["one#inode"];
    EXPECT_EQ(AttributeNames(*a, inode), std::vector<std::string>{"user.color"});
    EXPECT_EQ(Inline(*a, inode, "user.color"), "red");
    EXPECT_TRUE(AttributeNames(*a, ids["one"]).empty());
    const std::vector<std::string> plain = AttributeNames(*a, ids["plain"]);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(Inline(*a, ids["plain"], "user.color"), "blue");
    // The kernel keeps "osx." names without their prefix.
    const std::string osx = plain[0] == "user.color" ? plain[1] : plain[0];
    EXPECT_EQ(osx, "com.example.k");
    EXPECT_EQ(Inline(*a, ids["plain"], osx), "value-k");
  }
  EXPECT_EQ(Sha256(image), before);
}

// On a copy made writable: an inline attribute added and an attribute fork
// with blocks of its own read back after the teardown, which stamps the
// volume clean; the fork's blocks are used for partclone, and free again
// after DeleteAllNamedForksForFileId; the kernel then fills the volume.
// The volume as the kernel left it: its primary header clean and unmounted,
// its alternate still in the state of the kernel's mount. The primary
// decides, so the driver mounts it writable, and its teardown after a
// change rewrites the alternate as a copy of the primary.
TEST(HfsEngineDriverGuest, TheKernelsStaleAlternateHeaderLeavesTheVolumeWritableAndIsRewritten) {
  constexpr std::uint32_t kUnmounted = 0x0100, kInconsistent = 0x0800;
  Testing::TempDir dir;
  const std::string image = dir.Join("copy.img");
  ASSERT_EQ(Testing::RunShell("cp " + Quote(LinksVolume()) + " " + Quote(image)), 0);
  const auto alternateAttributes = [&] {
    const auto size = std::filesystem::file_size(image);
    return Common::LoadBE32(Testing::ReadFile(image, size - 1024 + 4, 4).data());
  };
  ASSERT_EQ(AttributesOnDisk(image) & (kUnmounted | kInconsistent), kUnmounted);
  ASSERT_EQ(alternateAttributes() & (kUnmounted | kInconsistent), kInconsistent)
      << "the kernel left its alternate header clean: this fixture shows nothing";
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    EXPECT_FALSE(m.driver->IsReadOnly());
    m.driver->Catalog().CreateFolder(Name("made"), 2);
  }
  EXPECT_EQ(AttributesOnDisk(image) & (kUnmounted | kInconsistent), kUnmounted);
  EXPECT_EQ(alternateAttributes(), AttributesOnDisk(image));
  EXPECT_EQ(StrictFullRead(image), "");
}

TEST(HfsEngineDriverGuest, AttributesAddedAndRemovedThenTheKernelFills) {
  Testing::TempDir dir;
  const std::string image = dir.Join("copy.img");
  ASSERT_EQ(Testing::RunShell("cp " + Quote(LinksVolume()) + " " + Quote(image)), 0);
  CleanAlternate(image);
  std::uint32_t plain = 0, extra = 0;
  std::vector<unsigned int> blocks;
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    ASSERT_FALSE(m.driver->IsReadOnly());
    CatalogFile& c = m.driver->Catalog();
    plain = Common::LoadBE32(c.FindByName(Name("plain"), 2) + 8);
    extra = Common::LoadBE32(c.FindByName(Name("extra"), 2) + 8);
    AttributesFile& a = *m.driver->Attributes();
    const std::string value = "added value";
    a.AddInlineAttributeDataForFileId(plain, AttributeName("user.added"),
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<std::uint16_t>(value.size()));
    DriverExtentList list;
    ASSERT_TRUE(m.driver->Allocation().Allocate(extra, 3, list));
    tHFSPlusForkData fork{};
    fork.logicalSize.Set(3 * 2048);
    fork.totalBlocks.Set(3);
    for (unsigned int k = 0; k < list.ExtentCount(); ++k) {
      fork.extents.extent[k] = list[k];
      for (unsigned int b = 0; b < list[k].blockCount.Get(); ++b) blocks.push_back(list[k].startBlock.Get() + b);
    }
    a.AddAttributeDataForkForFileId(extra, AttributeName("user.fork"), fork);
    EXPECT_FALSE(m.driver->IsVolumeConsistent());
  }
  EXPECT_EQ(AttributesOnDisk(image) & 0x0900u, 0x0100u);
  EXPECT_EQ(StrictFullRead(image), "");
  const unsigned int total = Common::LoadBE32(Testing::ReadFile(image, kVolumeHeaderOffset + 44, 4).data());
  {
    const resizer::Bitmap used = HfsTest::PartcloneUsed(image, total, 2048);
    for (unsigned int b : blocks) EXPECT_TRUE(used.Get(b)) << b;
  }
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    AttributesFile& a = *m.driver->Attributes();
    EXPECT_EQ(Inline(a, plain, "user.added"), "added value");
    EXPECT_EQ(Inline(a, plain, "user.color"), "blue");
    DriverExtentList list;
    list.Add(a.GetAttributeDataForkForFileIdByName(extra, AttributeName("user.fork"))->extents.extent, 8);
    a.GetAttributeDataOverflowExtentsForFileIdByName(extra, AttributeName("user.fork"), list);
    EXPECT_EQ(list.TotalBlocks(), 3u);
    a.DeleteAllNamedForksForFileId(extra);
    EXPECT_TRUE(AttributeNames(a, extra).empty());
  }
  EXPECT_EQ(AttributesOnDisk(image) & 0x0900u, 0x0100u);
  EXPECT_EQ(StrictFullRead(image), "");
  {
    const resizer::Bitmap used = HfsTest::PartcloneUsed(image, total, 2048);
    for (unsigned int b : blocks) EXPECT_FALSE(used.Get(b)) << b;
  }
  // The kernel takes the volume read-write and fills it.
  Testing::TempDir work;
  const std::string tree = work.Join("tree");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(tree) + "/after && echo later > " + Quote(tree) +
                              "/after/file && cd " + Quote(tree) + " && tar -cf ../after.tar ."),
            0);
  const std::vector<Testing::GuestFile> filled = Testing::GuestVm::FillAndList("hfsplus", image, work.Join("after.tar"));
  ASSERT_FALSE(filled.empty());
  bool found = false;
  for (const Testing::GuestFile& f : filled) found = found || f.path == "after/file";
  EXPECT_TRUE(found);
}

// What the guest is handed when a failure is expected of it (the macro
// that expects it takes no local variables).
std::string g_failingImage;
std::string g_failingTar;

// A failed catalog write at the flush leaves the header inconsistent and
// not unmounted: the kernel then mounts the volume only read-only, so a
// fill fails.
TEST(HfsEngineDriverGuest, AFailedFlushLeavesAVolumeTheKernelWillNotWrite) {
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src) + "/base && echo base > " + Quote(src) + "/base/one"), 0);
  const std::string image = MakeGrown(dir, MakeIso(dir, src), false, "f.img");
  {
    auto inner = Testing::FileDisk::Open(image);
    Testing::FaultyDisk disk(inner.get());
    FileSystemMountHandler* h = MountHFSPlusFileSystemImplementation(&disk, 0, std::filesystem::file_size(image) / 512,
                                                                     NextMountCacheId(), nullptr, nullptr, 0);
    ASSERT_NE(h, nullptr);
    h->AddRef();
    auto* d = dynamic_cast<HFSPlusDriver*>(h);
    CatalogFile& c = d->Catalog();
    c.Node(c.HeaderRecord().firstLeafNode.Get()).SetAsModified();
    c.SetDirty();
    // The framework's first write rewrites one sector as it is (a read and
    // a write); the write after those is the catalog leaf's.
    disk.FailCall(disk.Calls() + 3);
    EXPECT_EQ(CodeOf([&] { d->Flush(); }), File::kWriteError);
    h->Release();
  }
  EXPECT_EQ(AttributesOnDisk(image) & 0x0900u, 0x0800u);
  const std::string tree = dir.Join("tree");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(tree) + " && echo x > " + Quote(tree) + "/new && cd " + Quote(tree) +
                              " && tar -cf ../new.tar ."),
            0);
  g_failingImage = image;
  g_failingTar = dir.Join("new.tar");
  // One boot shows both: the kernel still mounts the volume (read-only,
  // so the fill's mount passes) and the fill then fails at its first
  // write, not at the mount.
  EXPECT_NONFATAL_FAILURE(Testing::GuestVm::Run("hfsplus", g_failingImage, "fill", g_failingTar),
                          "GUEST-FAIL tar /dev/vda");
}

// On a copy of the kernel's volume: a fourth link to the kernel's hard
// link (mode 0, a random link number) raises the count of its iNode file,
// found by name, and a folder with composed names is made; the guest sees
// one inode with four links and the names decomposed. The links then go
// one by one, the last taking the iNode file and its blocks along, and the
// guest fills the volume read-write.
TEST(HfsEngineDriverGuest, KernelHardLinksGetAFourthLinkAndLoseThemOneByOne) {
  Testing::TempDir dir;
  const std::string image = dir.Join("copy.img");
  ASSERT_EQ(Testing::RunShell("cp " + Quote(LinksVolume()) + " " + Quote(image)), 0);
  CleanAlternate(image);
  const std::uint32_t files = Common::LoadBE32(Testing::ReadFile(image, kVolumeHeaderOffset + 32, 4).data());
  const std::uint32_t free = Common::LoadBE32(Testing::ReadFile(image, kVolumeHeaderOffset + 48, 4).data()) +
                             Common::LoadBE32(Testing::ReadFile(image, kVolumeHeaderOffset + 284, 4).data());
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    ASSERT_FALSE(m.driver->IsReadOnly());
    CatalogFile& c = m.driver->Catalog();
    const std::uint32_t one = Common::LoadBE32(c.FindByName(Name("one"), 2) + 8);
    const std::uint32_t inode = Common::LoadBE32(c.FindIndirectNodeFileFor(one) + 8);
    ASSERT_EQ(Common::LoadBE32(c.FindIndirectNodeFileFor(one) + 44), 3u);
    c.CreateHardLink(Name("four"), 2, Name("one"), one, 2);
    EXPECT_EQ(Common::LoadBE32(c.FindIndirectNodeFileFor(one) + 44), 4u);
    EXPECT_EQ(Common::LoadBE32(c.FindIndirectNodeFileFor(Common::LoadBE32(c.FindByName(Name("four"), 2) + 8)) + 8),
              inode);
    const HostString folder = {u'c', u'a', u'f', 0x00E9};
    c.CreateFolder(HFSPlusString(folder), 2);
  }
  EXPECT_EQ(StrictFullRead(image), "");
  EXPECT_EQ(Common::LoadBE32(Testing::ReadFile(image, kVolumeHeaderOffset + 32, 4).data()), files + 1);
  const std::vector<Testing::GuestFile> listed = Testing::GuestVm::List("hfsplus", image);
  ASSERT_FALSE(listed.empty());
  std::vector<unsigned long long> inodes;
  bool decomposed = false;
  for (const Testing::GuestFile& f : listed) {
    if (f.path == "one" || f.path == "two" || f.path == "sub/three" || f.path == "four") {
      EXPECT_EQ(f.links, 4u) << f.path;
      inodes.push_back(f.inode);
    }
    // The kernel composes what it lists; it found the decomposed name.
    if (f.path == "caf\xC3\xA9") decomposed = f.kind == "directory";
  }
  ASSERT_EQ(inodes.size(), 4u);
  for (unsigned long long i : inodes) EXPECT_EQ(i, inodes[0]);
  EXPECT_TRUE(decomposed) << [&] {
    std::string paths;
    for (const Testing::GuestFile& f : listed) paths += f.path + "\n";
    return paths;
  }();

  CleanAlternate(image);
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    ASSERT_FALSE(m.driver->IsReadOnly());
    CatalogFile& c = m.driver->Catalog();
    const std::uint32_t sub = Common::LoadBE32(c.FindByName(Name("sub"), 2) + 8);
    const std::uint32_t hidden = c.PrivateDataDirectoryIDIfAny();
    ASSERT_NE(hidden, 0u);
    const std::uint32_t held = Common::LoadBE32(c.FindByFileID(hidden) + 4);
    c.RemoveFile(Name("one"), 2);
    c.RemoveFile(Name("three"), sub);
    c.RemoveFile(Name("four"), 2);
    EXPECT_EQ(Common::LoadBE32(c.FindIndirectNodeFileFor(Common::LoadBE32(c.FindByName(Name("two"), 2) + 8)) + 44),
              1u);
    c.RemoveFile(Name("two"), 2);
    EXPECT_EQ(Common::LoadBE32(c.FindByFileID(hidden) + 4), held - 1);
  }
  EXPECT_EQ(StrictFullRead(image), "");
  // Four links and the iNode file went.
  EXPECT_EQ(Common::LoadBE32(Testing::ReadFile(image, kVolumeHeaderOffset + 32, 4).data()), files - 4);
  // The iNode file's 9000 bytes come back (2048-byte blocks).
  EXPECT_EQ(Common::LoadBE32(Testing::ReadFile(image, kVolumeHeaderOffset + 48, 4).data()) +
                Common::LoadBE32(Testing::ReadFile(image, kVolumeHeaderOffset + 284, 4).data()),
            free + 5);
  const std::string tree = dir.Join("tree");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(tree) + " && echo again > " + Quote(tree) + "/again && ln " +
                              Quote(tree) + "/again " + Quote(tree) + "/again2 && cd " + Quote(tree) +
                              " && tar -cf ../again.tar ."),
            0);
  EXPECT_TRUE(Testing::GuestVm::Run("hfsplus", image, "fill", dir.Join("again.tar")));
  CleanAlternate(image);
  EXPECT_EQ(StrictFullRead(image), "");
}

// On a copy of the kernel's volume: a new file written in two pieces, the
// kernel's file grown past its end and another shrunk; the guest reads the
// bytes expected of each (by their sha256).
TEST(HfsEngineDriverGuest, ContentWrittenIntoTheKernelsVolumeReadsBackInTheGuest) {
  Testing::TempDir dir;
  const std::string image = dir.Join("copy.img");
  ASSERT_EQ(Testing::RunShell("cp " + Quote(LinksVolume()) + " " + Quote(image)), 0);
  CleanAlternate(image);
  std::map<std::string, std::string> expected;
  auto sha = [&](const std::string& bytes) {
    const std::string path = dir.Join("expected.bin");
    std::ofstream(path, std::ios::binary) << bytes;
    return Testing::Capture("sha256sum " + Quote(path)).substr(0, 64);
  };
  {
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    ASSERT_FALSE(m.driver->IsReadOnly());
    CatalogFile& c = m.driver->Catalog();
    std::string written(30000, '\0');
    for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<char>('a' + i % 23);
    FileContent w(m.driver, c.CreateFile(Name("written"), 2));
    unsigned long done = 0;
    w.Write(written.data() + 10000, 10000, 20000, done);
    done = 0;
    w.Write(written.data(), 0, 10000, done);
    w.Flush();
    expected["written"] = sha(written);

    FileContent plain(m.driver, c.FindByName(Name("plain"), 2));
    const std::string tail = "grown by the driver\n";
    done = 0;
    plain.Write(tail.data(), 9000, static_cast<unsigned long>(tail.size()), done);
    plain.Flush();
    expected["plain"] = sha("plain\n" + std::string(9000 - 6, '\0') + tail);

    FileContent extra(m.driver, c.FindByName(Name("extra"), 2));
    extra.Truncate(2);
    extra.Flush();
    expected["extra"] = sha("ex");
  }
  EXPECT_EQ(StrictFullRead(image), "");
  const std::vector<Testing::GuestFile> listed = Testing::GuestVm::List("hfsplus", image);
  ASSERT_FALSE(listed.empty());
  std::map<std::string, std::string> seen;
  for (const Testing::GuestFile& f : listed)
    if (expected.count(f.path) != 0) seen[f.path] = f.sha256;
  EXPECT_EQ(seen, expected);
}

}  // namespace
