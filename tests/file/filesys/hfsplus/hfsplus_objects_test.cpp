// The framework's view of a mounted volume: listings and reads through the
// drive tool against the source tree xorriso was given, changes through the
// tool checked by the processors' strict full read and grub's reader, and
// the rules for open files (shared hard links, removal and moves refused).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_objects.h"
#include "testing/cat.h"
#include "testing/drive_tool.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/hfsplus/hfsplus_mounted_volume.h"
#include "tests/file/filesys/hfsplus/hfsplus_raw_volume.h"

namespace hfsplus_objects_test {

using namespace hfsplus;
using namespace HfsEngineTest;
using Testing::Quote;

using Testing::CodeOf;

std::string MakeVolume(const Testing::TempDir& dir, bool hfsx) {
  const std::string src = dir.Join("src");
  const std::string script = "set -e; mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                             " && mkdir -p a/inner b empty zeta && echo one > a/one.txt && echo deep > a/inner/deep.txt"
                             " && head -c 20000 /dev/urandom > big.bin && seq 1 3000 > b/numbers.txt && : > zero"
                             " && for i in $(seq 1 60); do echo $i > zeta/f$i; done";
  EXPECT_EQ(Testing::RunShell(script), 0) << script;
  return MakeGrown(dir, MakeIso(dir, src), hfsx, "v.img");
}

std::string ToolAt(const std::string& image, unsigned long long first, unsigned long long count,
                   const std::vector<std::string>& args, int* rc = nullptr) {
  const ScopedHfsPlusProbe probe;
  std::vector<std::string> all = {image, std::to_string(first), std::to_string(count)};
  all.insert(all.end(), args.begin(), args.end());
  std::ostringstream out;
  std::ostringstream err;
  const int code = Testing::RunDriveTool(all, out, err);
  if (rc != nullptr) {
    *rc = code;
  } else {
    EXPECT_EQ(code, 0) << args[0] << ": " << err.str();
  }
  return code == 0 ? out.str() : err.str();
}

std::string Tool(const std::string& image, const std::vector<std::string>& args, int* rc = nullptr) {
  return ToolAt(image, 0, 0, args, rc);
}

// path -> "type size" from the tool's recursive listing.
std::map<std::string, std::string> ListedAt(const std::string& image, unsigned long long first,
                                            unsigned long long count) {
  std::map<std::string, std::string> entries;
  std::istringstream in(ToolAt(image, first, count, {"lsr", ""}));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string path, type, size;
    std::getline(fields, path, '\t');
    std::getline(fields, type, '\t');
    std::getline(fields, size, '\t');
    entries[path] = Testing::Cat(type == "128" ? "d" : type == "5" ? "l" : "f", " ", type == "128" ? "0" : size);
  }
  return entries;
}

std::map<std::string, std::string> Listed(const std::string& image) { return ListedAt(image, 0, 0); }

// The same from the source tree.
std::map<std::string, std::string> Source(const std::string& src) {
  std::map<std::string, std::string> entries;
  std::istringstream in(Testing::Capture("cd " + Quote(src) + " && find . -mindepth 1 -printf '%P\\t%y\\t%s\\n'"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string path, type, size;
    std::getline(fields, path, '\t');
    std::getline(fields, type, '\t');
    std::getline(fields, size, '\t');
    entries[path] = type + " " + (type == "d" ? "0" : size);
  }
  return entries;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string Grub(const std::string& image, const std::string& args, int* status) {
  return Testing::Capture("grub-fstest " + Quote(image) + " " + args + " 2>&1", status);
}

class HfsObjectsVolume : public ::testing::TestWithParam<bool> {};

TEST_P(HfsObjectsVolume, TheListingAndEveryFileEqualTheSourceTree) {
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, GetParam());
  const std::map<std::string, std::string> listed = Listed(image);
  EXPECT_EQ(listed, Source(dir.Join("src")));
  for (const auto& [path, kind] : listed) {
    if (kind[0] != 'f') continue;
    SCOPED_TRACE(path);
    EXPECT_EQ(Tool(image, {"cat", path}), Slurp(dir.Join("src/" + path)));
  }
  // Names come in the catalog's order.
  const std::string root = Tool(image, {"ls", ""});
  std::vector<std::string> names;
  std::istringstream in(root);
  for (std::string line; std::getline(in, line);) names.push_back(line.substr(0, line.find('\t')));
  const std::vector<std::string> expected = {"a", "b", "big.bin", "empty", "zero", "zeta"};
  if (!GetParam()) {
    EXPECT_EQ(names, expected);
  }
  EXPECT_EQ(StrictFullRead(image), "");
}

TEST_P(HfsObjectsVolume, ChangesThroughTheToolReadBackInGrubAndPassTheStrictRead) {
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, GetParam());
  constexpr unsigned int kUnmountedBit = 0x100;
  constexpr unsigned int kInconsistentBit = 0x800;
  const std::string local = dir.Join("local.txt");
  ASSERT_EQ(Testing::RunShell("seq 1 5000 > " + Quote(local)), 0);
  Tool(image, {"mkdir", "made"});
  // The tool flushes before it lets go of the volume; the teardown after
  // that flush still stamps the volume clean, so the next mount writes.
  const std::uint32_t attributes = Common::LoadBE32(Testing::ReadFile(image, kVolumeHeaderOffset + 4, 4).data());
  EXPECT_EQ(attributes & (kUnmountedBit | kInconsistentBit), kUnmountedBit);
  Tool(image, {"put", "made/new.txt", local});
  Tool(image, {"mv", "a/one.txt", "made/moved.txt"});
  Tool(image, {"rm", "big.bin"});
  Tool(image, {"ln", "b/numbers.txt", "made/numbers-link"});
  Tool(image, {"truncate", "zero", "7000"});
  Tool(image, {"rmdir", "empty"});
  int rc = 0;
  // A change of letter case alone is refused where names fold case (HFSX
  // tells the two names apart); a taken name is refused on both.
  Tool(image, {"mv", "made/moved.txt", "made/MOVED.txt"}, &rc);
  EXPECT_EQ(rc, GetParam() ? 0 : 1);
  if (GetParam()) Tool(image, {"mv", "made/MOVED.txt", "made/moved.txt"});
  Tool(image, {"mv", "made/moved.txt", "made/new.txt"}, &rc);
  EXPECT_EQ(rc, 1);

  EXPECT_EQ(StrictFullRead(image), "");
  std::map<std::string, std::string> listed = Listed(image);
  EXPECT_EQ(listed.count("big.bin"), 0u);
  EXPECT_EQ(listed.count("empty"), 0u);
  EXPECT_EQ(listed["made/new.txt"], "f " + std::to_string(Slurp(local).size()));
  EXPECT_EQ(listed["made/numbers-link"], listed["b/numbers.txt"]);
  EXPECT_EQ(listed["zero"], "f 7000");
  // The private data folder the first link made is never listed.
  for (const auto& [path, kind] : listed) EXPECT_EQ(path.find("Private"), std::string::npos) << path;
  EXPECT_EQ(Tool(image, {"cat", "made/numbers-link"}), Slurp(dir.Join("src/b/numbers.txt")));
  const std::string links = Tool(image, {"stat", "b/numbers.txt"});
  EXPECT_NE(links.find("\t2\t"), std::string::npos) << links;

  int status = 0;
  std::string out = Grub(image, "cmp /made/new.txt " + Quote(local), &status);
  EXPECT_EQ(status, 0) << "grub-fstest (package grub-common): " << out;
  out = Grub(image, "cmp /made/moved.txt " + Quote(dir.Join("src/a/one.txt")), &status);
  EXPECT_EQ(status, 0) << out;
  // grub reads a hard link's own empty fork; the tool reads its iNode file.
  EXPECT_EQ(Tool(image, {"cat", "b/numbers.txt"}), Slurp(dir.Join("src/b/numbers.txt")));
  const std::string zeros = dir.Join("zeros");
  ASSERT_EQ(Testing::RunShell("head -c 7000 /dev/zero > " + Quote(zeros)), 0);
  out = Grub(image, "cmp /zero " + Quote(zeros), &status);
  EXPECT_EQ(status, 0) << out;
}

// The tool's recursive listing keeps every folder's cursor open while it
// walks below it, so a tree deeper than the driver keeps unused directory
// objects makes the cache trim folders whose cursors still walk. The volume
// is xorriso's own, read inside its ISO at its partition, and a grown copy.
// The free bytes of each catalog leaf as the node's own numbers give them
// (node size less the free-space offset and the offset table), and the last
// leaf of the chain.
struct CatalogLeaves {
  std::map<std::uint32_t, long long> free;
  std::uint32_t last = 0;
};

CatalogLeaves ReadCatalogLeaves(const std::string& image) {
  const RawVolume v = OpenRaw(image);
  const std::vector<unsigned char> tree = ForkBytes(v, v.header.catalogFile, kCatalogFileId);
  CatalogLeaves leaves;
  if (tree.size() < 14 + sizeof(tBTHeaderRec)) return leaves;
  const unsigned int nodeSize = Common::LoadBE16(tree.data() + 14 + offsetof(tBTHeaderRec, nodeSize));
  const std::uint32_t total = Common::LoadBE32(tree.data() + 14 + offsetof(tBTHeaderRec, totalNodes));
  std::uint32_t link = Common::LoadBE32(tree.data() + 14 + offsetof(tBTHeaderRec, firstLeafNode));
  for (std::uint32_t walked = 0; link != 0 && walked < total; ++walked) {
    if (nodeSize < 512 || static_cast<unsigned long long>(link + 1) * nodeSize > tree.size()) break;
    const unsigned char* node = tree.data() + static_cast<std::size_t>(link) * nodeSize;
    const unsigned int count = Common::LoadBE16(node + 10);
    if (2u * (count + 1) > nodeSize) break;
    const unsigned int freeOffset = Common::LoadBE16(node + nodeSize - 2 * (count + 1));
    leaves.free[link] = static_cast<long long>(nodeSize) - freeOffset - 2 * (count + 1);
    leaves.last = link;
    link = Common::LoadBE32(node);
  }
  return leaves;
}

// Files made through the tool with names chosen from the last leaf's free
// space, until a leaf is filled to its last byte (a file takes a file record
// of 256 + 2n bytes and a thread record of 18 + 2n, each with its 2-byte
// offset): the kernel-side reader and the strict read still take the volume
// and list every file.
TEST(HfsObjects, CatalogLeavesFilledToTheLastByteReadBackInGrubAndPassTheStrictRead) {
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, false);
  const std::string local = dir.Join("content");
  ASSERT_EQ(Testing::RunShell("echo filled > " + Quote(local)), 0);
  Tool(image, {"mkdir", "fill"});
  std::set<std::uint32_t> fullBefore;
  for (const auto& [node, free] : ReadCatalogLeaves(image).free)
    if (free == 0) fullBefore.insert(node);
  std::vector<std::string> names;
  unsigned int exact = 0;
  for (unsigned int i = 0; i < 60 && exact == 0; ++i) {
    const CatalogLeaves before = ReadCatalogLeaves(image);
    ASSERT_NE(before.last, 0u);
    const long long free = before.free.at(before.last);
    long long units = (free - 278) / 4;
    // Not a fill on this turn: one file that leaves about 800 bytes, whose
    // count of 4 flips what is left to 2 more than a multiple of 4.
    if (free % 4 != 2 || units < 1 || units > 255) units = std::clamp<long long>((free - 278 - 800) / 4, 1, 255);
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "f%03u", i);
    const std::string name = prefix + std::string(static_cast<std::size_t>(units) - std::min<long long>(units, 4), 'x');
    names.push_back(name.substr(0, static_cast<std::size_t>(units)));
    Tool(image, {"put", "fill/" + names.back(), local});
    for (const auto& [node, left] : ReadCatalogLeaves(image).free) {
      ASSERT_GE(left, 0) << "node " << node;
      if (left == 0 && fullBefore.count(node) == 0) ++exact;
    }
  }
  ASSERT_GT(exact, 0u) << "no catalog leaf was filled to its last byte";

  EXPECT_EQ(StrictFullRead(image), "");
  const std::map<std::string, std::string> listed = Listed(image);
  for (const std::string& name : names) EXPECT_EQ(listed.count("fill/" + name), 1u) << name;
  int status = 0;
  const std::string out = Grub(image, "ls /fill/", &status);
  ASSERT_EQ(status, 0) << "grub-fstest (package grub-common): " << out;
  std::set<std::string> grubNames;
  std::istringstream words(out);
  for (std::string word; words >> word;) grubNames.insert(word);
  for (const std::string& name : names) EXPECT_EQ(grubNames.count(name), 1u) << name;
  EXPECT_EQ(grubNames.size(), names.size()) << out;
  const std::string last = Grub(image, "cmp /fill/" + names.back() + " " + Quote(local), &status);
  EXPECT_EQ(status, 0) << last;
}

TEST(HfsObjects, ARecursiveWalkDeeperThanTheDirectoryCacheHoldsEveryCursorsFolder) {
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  std::string path = src;
  for (unsigned int level = 1; level <= 3 * FileSystemDriver::kDirectoryCacheSize; ++level) {
    path += "/d" + std::to_string(level);
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(path) + " && echo " + std::to_string(level) + " > " +
                                Quote(path + "/leaf") + " && mkdir " + Quote(path + "/side")),
              0);
  }
  const std::string iso = MakeIso(dir, src);
  const Apm apm = ApmOf(iso);
  ASSERT_NE(apm.size, 0u);
  EXPECT_EQ(ListedAt(iso, apm.start, apm.size), Source(src));
  const std::string grown = MakeGrown(dir, iso, false, "deep.img");
  EXPECT_EQ(Listed(grown), Source(src));
  EXPECT_EQ(Tool(grown, {"cat", path.substr(src.size() + 1) + "/leaf"}),
            std::to_string(3 * FileSystemDriver::kDirectoryCacheSize) + "\n");
}

// Whether the volume's catalog holds the name, as its units stand on disk
// (UTF-16, big-endian; ASCII only).
bool StoredName(const std::string& image, const std::string& ascii) {
  std::string units;
  for (const char c : ascii) units += std::string{'\0', c};
  return Slurp(image).find(units) != std::string::npos;
}

// A ':' of a POSIX name is a '/' on the volume, as Linux and xorriso store
// it: every such name lists with its ':' and opens by what was listed, and
// a name made through the driver is stored the same way.
TEST(HfsObjects, NamesWithAColonListOpenAndAreMadeAsLinuxStoresThem) {
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src + "/dir:x") + " && echo colon > " + Quote(src + "/colon:name") +
                              " && echo inside > " + Quote(src + "/dir:x/in:side") + " && echo plain > " +
                              Quote(src + "/plain")),
            0);
  const std::string image = MakeGrown(dir, MakeIso(dir, src), false, "colon.img");
  ASSERT_TRUE(StoredName(image, "colon/name")) << "xorriso stores a ':' as '/'";
  EXPECT_EQ(Listed(image), Source(src));
  for (const std::string path : {"colon:name", "dir:x/in:side", "plain"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Tool(image, {"cat", path}), Slurp(src + "/" + path));
    EXPECT_NE(Tool(image, {"stat", path}).find('\t'), std::string::npos);
  }
  const std::string local = dir.Join("local.txt");
  ASSERT_EQ(Testing::RunShell("echo made > " + Quote(local)), 0);
  Tool(image, {"put", "dir:x/made:here", local});
  Tool(image, {"mv", "colon:name", "dir:x/moved:name"});
  EXPECT_TRUE(StoredName(image, "made/here"));
  const std::map<std::string, std::string> listed = Listed(image);
  EXPECT_EQ(listed.count("dir:x/made:here"), 1u);
  EXPECT_EQ(listed.count("dir:x/moved:name"), 1u);
  EXPECT_EQ(listed.count("colon:name"), 0u);
  EXPECT_EQ(Tool(image, {"cat", "dir:x/moved:name"}), "colon\n");
  EXPECT_EQ(StrictFullRead(image), "");
}

// xorriso decomposes names with the older table Linux uses too: a Greek
// tonos as U+030D, and letters of Unicode 3.0 and later kept whole. A name
// given as a user types it (composed) finds its entry in either form, and
// a change by that name reaches the entry instead of making a twin.
TEST(HfsObjects, ComposedNamesFindEntriesStoredByTheOlderDecompositionTable) {
  struct Case {
    const char* what;
    const char* name;  // UTF-8, composed
  };
  const Case cases[] = {
      {"Greek with tonos", "\xce\x86\xce\xbb\xcf\x86\xce\xb1"},  // U+0386 ...
      {"Greek with dialytika and tonos", "\xce\x90"},                  // U+0390
      {"Cyrillic of Unicode 3.0", "\xd0\x80\xd0\x8d"},               // U+0400 U+040D
      {"Latin of Unicode 3.0", "\xc8\xa6\xc7\xb8"},                  // U+0226 U+01F8
      {"decomposed alike in both", "caf\xc3\xa9 \xd0\xb9"},          // U+00E9 U+0439
  };
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src + "/sub")), 0);
  for (const Case& c : cases) {
    ASSERT_EQ(Testing::RunShell("echo " + Quote(c.what) + " > " + Quote(src + "/" + c.name) + " && mkdir " +
                                Quote(src + "/sub/" + c.name)),
              0);
  }
  const std::string image = MakeGrown(dir, MakeIso(dir, src), false, "older.img");
  const std::size_t entries = Listed(image).size();
  const std::string local = dir.Join("local.txt");
  ASSERT_EQ(Testing::RunShell("echo replaced > " + Quote(local)), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Tool(image, {"cat", c.name}), std::string(c.what) + "\n");
    EXPECT_NE(Tool(image, {"stat", std::string("sub/") + c.name}).find('\t'), std::string::npos);
    Tool(image, {"put", c.name, local});
    EXPECT_EQ(Tool(image, {"cat", c.name}), "replaced\n");
    Tool(image, {"rmdir", std::string("sub/") + c.name});
  }
  EXPECT_EQ(Listed(image).size(), entries - std::size(cases)) << "a change by the composed name made a twin";
  EXPECT_EQ(StrictFullRead(image), "");
}

INSTANTIATE_TEST_SUITE_P(HfsPlusAndHfsx, HfsObjectsVolume, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? std::string("Hfsx") : std::string("HfsPlus"); });

FileSystemDriver::ustring U(const std::string& ascii) { return FileSystemDriver::ustring(ascii.begin(), ascii.end()); }

// The objects straight from the driver, as the framework would call them.
struct Objects {
  explicit Objects(const std::string& image) : mounted(image) {
    EXPECT_NE(mounted.driver, nullptr);
    root = mounted.driver->GetDirectoryObject(0u);
    root->AddRef();
  }
  ~Objects() {
    root->DecRef();
  }
  HFSPlusDirectoryObject& Dir(const std::string& name) {
    auto* d = mounted.driver->GetDirectoryObject(root->FindSubdir(U(name)));
    return *dynamic_cast<HFSPlusDirectoryObject*>(d);
  }
  HFSPlusDirectoryObject& Root() { return *dynamic_cast<HFSPlusDirectoryObject*>(root); }
  Mounted mounted;
  FileSystemDriver::DirectoryObject* root = nullptr;
};

TEST(HfsObjects, TheOpenFileRules) {
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, false);
  {
    Objects o(image);
    HFSPlusDirectoryObject& root = o.Root();
    HFSPlusDirectoryObject& a = o.Dir("a");
    HFSPlusDirectoryObject& b = o.Dir("b");
    a.AddRef();
    b.AddRef();

    // Removing an open file, or moving it to another folder, is refused;
    // within its folder it is renamed.
    std::unique_ptr<FileSystemDriver::FileObject> one(a.Open(U("one.txt")));
    EXPECT_EQ(CodeOf([&] { a.Remove(U("one.txt")); }), File::kRemoveError);
    EXPECT_EQ(CodeOf([&] { a.Rename(U("one.txt"), &b, U("one.txt")); }), File::kRenameError);
    EXPECT_EQ(CodeOf([&] { a.Rename(U("one.txt"), &a, U("uno.txt")); }), 0u);
    EXPECT_EQ(a.Open(U("uno.txt")), one.get());
    one.reset();
    EXPECT_EQ(CodeOf([&] { a.Rename(U("uno.txt"), &b, U("one.txt")); }), 0u);

    // Two open hard links share one content before any flush.
    EXPECT_EQ(CodeOf([&] { root.CreateHardLink(U("link1"), &b, U("numbers.txt")); }), 0u);
    EXPECT_EQ(CodeOf([&] { root.CreateHardLink(U("link2"), &b, U("numbers.txt")); }), 0u);
    EXPECT_EQ(CodeOf([&] { root.CreateHardLink(U("link2"), &b, U("numbers.txt")); }), File::kAlreadyExist);
    std::unique_ptr<FileSystemDriver::FileObject> l1(root.Open(U("link1")));
    std::unique_ptr<FileSystemDriver::FileObject> l2(root.Open(U("link2")));
    ASSERT_NE(l1.get(), l2.get());
    unsigned long done = 0;
    l1->Write("HELLO", 0, 5, done);
    char back[6] = {};
    unsigned long got = 0;
    l2->Read(back, 0, 5, got);
    EXPECT_EQ(std::string(back, got), "HELLO");
    EXPECT_EQ(l1->Size(), l2->Size());
    l1.reset();
    l2.reset();

    // A symbolic link onto a taken name is refused; its target reads back.
    EXPECT_EQ(CodeOf([&] { root.CreateSymLink(U("zero"), U("a")); }), File::kAlreadyExist);
    EXPECT_EQ(CodeOf([&] { root.CreateSymLink(U("sym"), U("b/numbers.txt")); }), 0u);
    std::unique_ptr<FileSystemDriver::IteratorObject> it(root.GetIterator(U("sym")));
    EXPECT_EQ(it->FileType(), FILE_TYPE_SYMLINK);
    EXPECT_EQ(FileSystemDriver::ustring(it->SymbolicLinkTarget()), U("b/numbers.txt"));
    EXPECT_EQ(CodeOf([&] { it->DeviceMajor(); }), File::kUnsupported);
    it.reset();
    // chmod keeps the symbolic link a link.
    root.SetUnixPermissions(U("sym"), 0644);
    it.reset(root.GetIterator(U("sym")));
    EXPECT_EQ(it->UnixPermissions(), 0xA1A4u);
    it.reset();

    EXPECT_EQ(CodeOf([&] { root.CreateDir(U("zero")); }), File::kAlreadyExist);
    EXPECT_EQ(CodeOf([&] { root.CreateDir(U("a")); }), File::kCreateError);
    EXPECT_EQ(CodeOf([&] { root.Create(U("a")); }), File::kRemoveError);
    EXPECT_EQ(CodeOf([&] { root.RemoveDir(U("a")); }), File::kRemoveError);
    EXPECT_EQ(CodeOf([&] { root.SetDOSAttributes(U("zero"), 1); }), File::kUnsupported);
    EXPECT_EQ(CodeOf([&] { root.SetRawSecurity(U("zero"), "x", 15); }), File::kCorrupted);
    EXPECT_EQ(CodeOf([&] { root.Remove(U(".journal")); }), File::kRemoveError);
    // A name never made is not found, as on every other driver.
    EXPECT_EQ(CodeOf([&] { root.Remove(U("never-made")); }), File::kNotFound);
    // A second object of one folder is refused.
    EXPECT_EQ(CodeOf([&] { HFSPlusDirectoryObject twice(o.mounted.driver, 0); }), File::kAlreadyExist);
    a.DecRef();
    b.DecRef();
  }
  EXPECT_EQ(StrictFullRead(image), "");
  {
    // On a fresh mount no directory object of the private data folder is
    // open: Create of a link name opens it, and a link is removed.
    Objects o(image);
    HFSPlusDirectoryObject& root = o.Root();
    std::unique_ptr<FileSystemDriver::FileObject> l1(root.Create(U("link1")));
    char back[6] = {};
    unsigned long got = 0;
    l1->Read(back, 0, 5, got);
    EXPECT_EQ(std::string(back, got), "HELLO");
    l1.reset();
    EXPECT_EQ(CodeOf([&] { root.Remove(U("link2")); }), 0u);
    std::unique_ptr<FileSystemDriver::IteratorObject> it(root.GetIterator(U("link1")));
    EXPECT_EQ(it->HardLinkCount(), 2u);
    EXPECT_EQ(it->FileType(), FILE_TYPE_REGULAR);
  }
  EXPECT_EQ(StrictFullRead(image), "");
  EXPECT_EQ(Tool(image, {"cat", "link1"}).substr(0, 5), "HELLO");
}

// The folder's valence says 61 or 59 over 60 entries: the walk stops with
// damage at the step that leaves the folder's records, or at its last one.
TEST(HfsObjects, AValenceThatDisagreesWithTheRecordsIsDamage) {
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, false);
  for (const int delta : {+1, -1}) {
    SCOPED_TRACE(delta);
    Mounted m(image);
    ASSERT_NE(m.driver, nullptr);
    CatalogFile& catalog = m.driver->Catalog();
    HFSPlusString name(HostString{'z', 'e', 't', 'a'});
    const unsigned char* record = catalog.FindByName(name, CatalogFile::kRootFolderId);
    const std::uint32_t id = Common::LoadBE32(record + 8);
    tHFSPlusCatalogFolder folder{};
    std::memcpy(&folder, record, sizeof(folder));
    const std::uint32_t valence = folder.valence.Get();
    ASSERT_EQ(valence, 60u);
    folder.valence.Set(static_cast<std::uint32_t>(static_cast<int>(valence) + delta));
    catalog.UpdateRecordFor(id, folder);
    HFSPlusDirectoryContent content(&m.driver->Metadata(), id);
    HFSPlusDirectoryItemsIterator cursor = content.Begin();
    std::uint32_t steps = 0;
    unsigned int code = 0;
    while (!cursor.AtEnd() && steps < 100) {
      const std::uint32_t before = cursor.CurrentId();
      code = CodeOf([&] { cursor++; });
      if (code != 0) {
        EXPECT_EQ(cursor.CurrentId(), before);
        break;
      }
      ++steps;
    }
    EXPECT_EQ(code, File::kCorrupted);
    EXPECT_EQ(steps, delta > 0 ? 59u : 58u);
    // Put the count back so the teardown leaves a sound volume.
    folder.valence.Set(valence);
    catalog.UpdateRecordFor(id, folder);
  }
  EXPECT_EQ(StrictFullRead(image), "");
}

// On a journaled volume the journal's two files in the root are left out of
// listings; a `.journal` in a sub-folder is an ordinary file and is listed.
TEST(HfsObjects, TheJournalsFilesAreHiddenOnlyInTheRoot) {
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("set -e; mkdir -p " + Quote(src) + "/sub && cd " + Quote(src) +
                              " && echo kept > sub/.journal && echo top > top.txt"
                              " && head -c 8388608 /dev/zero > .journal && head -c 2048 /dev/zero > .journal_info_block"),
            0);
  const std::string image = MakeGrown(dir, MakeIso(dir, src), false, "j.img");
  int status = 0;
  const std::string out = Testing::Capture(
      "python3 " + Quote(Testing::SourcePath("tests/resizer/hfsplus/journal.py")) + " " + Quote(image) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_NE(Common::LoadBE32(Testing::ReadFile(image, kVolumeHeaderOffset + 4, 4).data()) & 0x2000u, 0u)
      << "not journaled";
  const std::map<std::string, std::string> listed = Listed(image);
  EXPECT_EQ(listed, (std::map<std::string, std::string>{{"sub", "d 0"}, {"sub/.journal", "f 5"}, {"top.txt", "f 4"}}));
  EXPECT_EQ(Tool(image, {"cat", "sub/.journal"}), "kept\n");
  // Hidden from listings only: by name they are still found, and not
  // removed.
  const std::string journal = Tool(image, {"stat", ".journal"});
  EXPECT_EQ(journal.substr(0, journal.find('\t', journal.find('\t') + 1)), ".journal\t0") << journal;
  int rc = 0;
  Tool(image, {"rm", ".journal_info_block"}, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(StrictFullRead(image), "");
}

// The byte offset of a folder record's valence in an image: the record
// (type 1, the folder's id at byte 8) found with its count.
unsigned long long ValenceOffset(const std::string& image, std::uint32_t id, std::uint32_t valence) {
  const std::string bytes = Slurp(image);
  unsigned char pattern[12] = {0, 1, 0, 0};
  Common::StoreBE32(pattern + 4, valence);
  Common::StoreBE32(pattern + 8, id);
  unsigned long long found = 0;
  unsigned int hits = 0;
  for (std::size_t at = bytes.find(std::string(reinterpret_cast<char*>(pattern), 2)); at != std::string::npos;
       at = bytes.find(std::string(reinterpret_cast<char*>(pattern), 2), at + 1)) {
    if (at + 12 <= bytes.size() && std::memcmp(bytes.data() + at + 4, pattern + 4, 8) == 0) {
      found = at + 4;
      ++hits;
    }
  }
  EXPECT_EQ(hits, 1u) << "the folder record of " << id;
  return found;
}

// A folder of three entries whose valence dd makes 4 or 2: the walk fails
// with damage at the step that leaves the folder's records (4), or at the
// step onto its third entry (2), and the iterator stays on the entry it
// was on; the tool's listing of the folder fails the same way.
TEST(HfsObjects, AValencePatchedOnDiskIsDamageAtItsStep) {
  for (const std::uint32_t valence : {4u, 2u}) {
    SCOPED_TRACE(valence);
    Testing::TempDir dir;
    const std::string src = dir.Join("src");
    ASSERT_EQ(Testing::RunShell("set -e; mkdir -p " + Quote(src) + "/trio && cd " + Quote(src) +
                                " && echo a > trio/a && echo b > trio/b && echo c > trio/c && echo z > z"),
              0);
    const std::string image = MakeGrown(dir, MakeIso(dir, src), false, "v.img");
    std::uint32_t id = 0;
    {
      Mounted m(image, 0, 0, false);
      ASSERT_NE(m.driver, nullptr);
      id = Common::LoadBE32(m.driver->Catalog().FindByName(Name("trio"), CatalogFile::kRootFolderId) + 8);
    }
    const unsigned long long at = ValenceOffset(image, id, 3);
    ASSERT_NE(at, 0u);
    ASSERT_EQ(Testing::RunShell("printf '\\000\\000\\000\\00" + std::to_string(valence) + "' | dd of=" +
                                Quote(image) + " bs=1 seek=" + std::to_string(at) + " conv=notrunc status=none"),
              0);
    EXPECT_EQ(Common::LoadBE32(Testing::ReadFile(image, at, 4).data()), valence);
    {
      Mounted m(image, 0, 0, false);
      ASSERT_NE(m.driver, nullptr);
      HFSPlusDirectoryContent content(&m.driver->Metadata(), id);
      HFSPlusDirectoryItemsIterator cursor = content.Begin();
      std::uint32_t steps = 0;
      unsigned int code = 0;
      std::uint32_t stoodOn = 0;
      while (!cursor.AtEnd() && steps < 10) {
        const std::uint32_t before = cursor.CurrentId();
        code = CodeOf([&] { cursor++; });
        if (code != 0) {
          stoodOn = before;
          EXPECT_EQ(cursor.CurrentId(), before) << "the iterator moved";
          break;
        }
        ++steps;
      }
      EXPECT_EQ(code, File::kCorrupted);
      EXPECT_EQ(steps, valence == 4 ? 2u : 1u);
      // It stood on c (the last) or on b.
      const char* leaf = valence == 4 ? "c" : "b";
      EXPECT_EQ(stoodOn, Common::LoadBE32(m.driver->Catalog().FindByName(Name(leaf), id) + 8));
    }
    int rc = 0;
    const std::string err = Tool(image, {"ls", "trio"}, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find("0x4000d"), std::string::npos) << err;
  }
}

TEST(HfsObjects, TheCursorOrdersFindsByNameAndComparesOnlyWithinItsFolder) {
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, false);
  Mounted m(image, 0, 0, false);
  ASSERT_NE(m.driver, nullptr);
  HFSPlusDirectoryContent root(&m.driver->Metadata(), CatalogFile::kRootFolderId);
  const std::uint32_t emptyId =
      Common::LoadBE32(m.driver->Catalog().FindByName(HFSPlusString(HostString{'e', 'm', 'p', 't', 'y'}), 2) + 8);
  HFSPlusDirectoryContent empty(&m.driver->Metadata(), emptyId);
  EXPECT_TRUE(empty.Begin() == empty.End());
  EXPECT_EQ(CodeOf([&] { empty.GetFor(HostString{'x'}); }), File::kNotFound);
  HFSPlusDirectoryItemsIterator big = root.GetFor(HostString{'B', 'I', 'G', '.', 'B', 'I', 'N'});
  EXPECT_EQ(big.Index(), 2u);
  EXPECT_EQ(CodeOf([&] { (void)(big == empty.End()); }), File::kCorrupted);
  const std::uint32_t fileId = Common::LoadBE32(
      m.driver->Catalog().FindByName(HFSPlusString(HostString{'z', 'e', 'r', 'o'}), 2) + 8);
  HFSPlusDirectoryContent file(&m.driver->Metadata(), fileId);
  EXPECT_EQ(CodeOf([&] { file.Begin(); }), File::kCorrupted);
}

// The backup road's loop over one object: the bytes of each chunk kind.
std::map<int, std::string> Drained(FileSystemDriver::BackupObject& object) {
  std::map<int, std::string> kinds;
  for (unsigned int guard = 0; object.kind != 0 && guard < 100000; ++guard) {
    const int kind = static_cast<int>(object.kind);
    std::vector<unsigned char> block(object.chunkSize + object.alignment);
    const auto address = reinterpret_cast<std::uintptr_t>(block.data());
    const std::size_t skip = (object.alignment - address % object.alignment) % object.alignment;
    const unsigned long long n = object.Read(block.data() + skip);
    kinds[kind].append(reinterpret_cast<const char*>(block.data() + skip), n);
  }
  return kinds;
}

TEST(HfsObjects, BackupOfAFileFlushesItsPendingWritesAndOfAnEntryGoesByItsId) {
  Testing::TempDir dir;
  const std::string image = MakeVolume(dir, false);
  Objects o(image);
  HFSPlusDirectoryObject& a = o.Dir("a");
  a.AddRef();
  std::unique_ptr<FileSystemDriver::FileObject> one(a.Open(U("one.txt")));
  unsigned long done = 0;
  one->Write("HELLO WORLD\n", 0, 12, done);
  std::unique_ptr<FileSystemDriver::BackupObject> object(one->Backup(0));
  ASSERT_TRUE(object);
  bool found = false;
  for (const auto& [kind, bytes] : Drained(*object)) found = found || bytes == "HELLO WORLD\n";
  EXPECT_TRUE(found) << "no chunk holds the written data";
  object.reset();
  one.reset();
  // Through the directory: the entry's id, or the folder's own.
  std::unique_ptr<FileSystemDriver::IteratorObject> entry(a.GetIterator(U("one.txt")));
  object.reset(a.Backup(entry.get(), 0));
  ASSERT_TRUE(object);
  found = false;
  for (const auto& [kind, bytes] : Drained(*object)) found = found || bytes == "HELLO WORLD\n";
  EXPECT_TRUE(found);
  object.reset(a.Backup(nullptr, 0));
  ASSERT_TRUE(object);
  EXPECT_FALSE(Drained(*object).empty());
  object.reset();
  entry.reset();
  a.DecRef();
}

}  // namespace
