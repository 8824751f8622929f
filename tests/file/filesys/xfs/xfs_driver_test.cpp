// The read-only XFS driver against the kernel and xfsprogs. Volumes of
// version 5 (mkfs.xfs's defaults) and version 4 (-m crc=0) are filled by
// the guest's kernel with every directory form (short form, block, leaf,
// node), files of one extent, with holes, with unwritten extents and with
// a block-map B-tree, links held in the inode and in a block, and devices;
// xfs_db confirms each form is there, and every entry the driver reads
// equals the guest's listing (kind, size, link count, content, target).
// Damage made at chosen bytes (located by xfs_db) is refused with the
// object named, never read past.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "file/file_error.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/xfs/xfs_directory.h"
#include "file/filesys/xfs/xfs_driver.h"
#include "testing/fdisk_disks.h"
#include "testing/guest_cache.h"
#include "testing/guest_vm.h"
#include "testing/temp_dir.h"

namespace xfs_driver_test {

using Testing::Quote;
using FileObjectPtr = std::unique_ptr<FileSystemDriver::FileObject>;
using IteratorPtr = std::unique_ptr<FileSystemDriver::IteratorObject>;

std::string MissingTools() {
  for (const char* tool : {"mkfs.xfs", "xfs_db", "sha256sum"})
    if (Testing::RunShell(std::string("command -v ") + tool + " >/dev/null") != 0)
      return std::string(tool) + " (scripts/install-deps lacks xfsprogs or coreutils)";
  return "";
}

std::string Db(const std::string& image, const std::string& commands) {
  return Testing::Capture("xfs_db -r " + commands + " " + Quote(image) + " 2>&1");
}

// The first number after "= " in xfs_db's answer.
unsigned long long DbNumber(const std::string& image, const std::string& commands) {
  const std::string out = Db(image, commands);
  // convert prints "0x... (decimal)"; p prints "field = decimal".
  const auto open = out.find('(');
  const auto at = out.find("= ");
  EXPECT_TRUE(open != std::string::npos || at != std::string::npos) << commands << ": " << out;
  if (at != std::string::npos) return std::stoull(out.substr(at + 2));
  return open == std::string::npos ? 0 : std::stoull(out.substr(open + 1));
}

// The start offsets of the data fork's extents, as xfs_db's bmap lists them.
std::vector<unsigned long long> MapOffsets(const std::string& image, const std::string& path) {
  std::istringstream in(Db(image, "-c " + Quote("path " + path) + " -c bmap"));
  std::vector<unsigned long long> offsets;
  std::string line;
  while (std::getline(in, line)) {
    const auto open = line.find("offset ");
    if (line.rfind("data ", 0) == 0 && open != std::string::npos) offsets.push_back(std::stoull(line.substr(open + 7)));
  }
  return offsets;
}

unsigned int FormatOf(const std::string& image, const std::string& path) {
  return static_cast<unsigned int>(DbNumber(image, "-c " + Quote("path " + path) + " -c 'p core.format'"));
}

// A driver over an image file, released at the end.
class Mounted {
 public:
  explicit Mounted(const std::string& image) : m_disk(Testing::FileDisk::Open(image)) {
    m_driver = static_cast<xfsfs::XfsDriver*>(MountXfsFileSystemImplementation(
        m_disk.get(), 0, std::filesystem::file_size(image) / 512, 0x58465342u, nullptr, nullptr, 0));
    if (m_driver != nullptr) m_driver->AddRef();
    m_failure = FileSystemProbes::TakeFailure();
  }
  ~Mounted() {
    if (m_driver != nullptr) m_driver->Release();
  }
  xfsfs::XfsDriver* get() const { return m_driver; }
  xfsfs::XfsDriver* operator->() const { return m_driver; }
  const Common::Error& Failure() const { return m_failure; }

 private:
  std::unique_ptr<Testing::FileDisk> m_disk;
  xfsfs::XfsDriver* m_driver = nullptr;
  Common::Error m_failure;
};

std::string Utf8(const unsigned short* text) {
  return text == nullptr ? std::string() : xfsfs::ToFs(FileSystemDriver::ustring(text));
}

FileSystemDriver::ustring Wide(const std::string& text) {
  return FileSystemDriver::ustring(text.begin(), text.end());
}

std::string KindText(file_type type) {
  switch (type) {
    case FILE_TYPE_REGULAR: return "regular file";
    case FILE_TYPE_DIRECTORY: return "directory";
    case FILE_TYPE_SYMLINK: return "symbolic link";
    case FILE_TYPE_CHAR_DEVICE: return "character special file";
    case FILE_TYPE_BLOCK_DEVICE: return "block special file";
    case FILE_TYPE_FIFO: return "fifo";
    case FILE_TYPE_SOCKET: return "socket";
    default: return "unknown";
  }
}

std::string ReadAll(FileSystemDriver::FileObject& file) {
  std::string data(static_cast<std::size_t>(file.Size()), '\0');
  unsigned long done = 0;
  // In uneven pieces, so reads start and end inside blocks.
  std::size_t at = 0;
  while (at < data.size()) {
    const unsigned long piece = static_cast<unsigned long>(std::min<std::size_t>(data.size() - at, 70001));
    file.Read(data.data() + at, static_cast<long long>(at), piece, done);
    EXPECT_EQ(done, piece);
    if (done == 0) break;
    at += done;
  }
  return data;
}

// Every entry under `path`, as the guest lists it, regular files' content
// written under `out` for one sha256sum.
void Walk(xfsfs::XfsDriver& driver, const std::string& path, const std::string& out,
          std::map<std::string, Testing::GuestFile>& seen) {
  std::vector<std::string> pending{path};
  while (!pending.empty()) {
    const std::string dirPath = pending.back();
    pending.pop_back();
    FileSystemDriver::DirectoryObject* dir = driver.GetDirectoryObject(Wide(dirPath));
    dir->AddRef();
    IteratorPtr it(dir->GetIterator());
    for (bool more = it != nullptr; more; more = it->Next()) {
      const std::string name = Utf8(it->FileName());
      const std::string full = dirPath == "/" ? "/" + name : dirPath + "/" + name;
      Testing::GuestFile f;
      f.path = full.substr(1);
      f.kind = KindText(it->FileType());
      f.size = static_cast<unsigned long long>(it->Size());
      f.links = it->HardLinkCount();
      if (f.kind == "directory") {
        pending.push_back(full);
      } else if (f.kind == "symbolic link") {
        f.target = Utf8(it->SymbolicLinkTarget());
      } else if (f.kind == "regular file") {
        FileObjectPtr file(dir->Open(it.get()));
        const std::string data = ReadAll(*file);
        const std::string copy = out + "/" + std::to_string(seen.size());
        std::ofstream(copy, std::ios::binary) << data;
        f.sha256 = copy;
      }
      seen[f.path] = f;
    }
    it.reset();
    dir->DecRef();
  }
  // One sha256sum over every copy.
  std::map<std::string, std::string> sums;
  std::istringstream in(Testing::Capture("cd " + Quote(out) + " && find . -type f | xargs -r sha256sum"));
  std::string sum, file;
  while (in >> sum >> file) sums[out + "/" + file.substr(2)] = sum;
  for (auto& [name, f] : seen)
    if (!f.sha256.empty()) f.sha256 = sums[f.sha256];
}

struct VolumeCase {
  const char* name;
  const char* mkfs;
  unsigned int blockSize;
};

// The third has directory blocks of four file-system blocks.
const VolumeCase kVolumes[] = {
    {"v5", "", 4096}, {"v4", "-m crc=0", 4096}, {"v5_1k_dir4k", "-b size=1024 -n size=4096", 1024}};

// The tree the guest fills: directories of each form (4 KiB directory
// blocks: 3 names stay in the inode, 40 fill one block, 300 need a leaf, 3000 long
// names need nodes), files with holes, unwritten extents and 400 extents
// (more than any inode holds: a B-tree), links of both kinds, devices.
std::string MakeTar(const Testing::TempDir& work) {
  const std::string tree = work.Join("tree");
  const std::string script =
      "set -e; mkdir -p " + Quote(tree) + " && cd " + Quote(tree) +
      " && mkdir short block leaf node && echo a > short/a && echo b > short/b && ln -s a short/c"
      " && for i in $(seq 1 40); do echo $i > block/file-$i; done"
      " && for i in $(seq 1 300); do echo $i > leaf/file-$i; done"
      " && for i in $(seq 1 3000); do : > node/a-rather-long-name-that-fills-blocks-$i; done"
      " && echo grown > node/a-rather-long-name-that-fills-blocks-77"
      " && head -c 1000000 /dev/urandom > big && ln big big-again"
      " && ln -s short/a local-link && ln -s $(printf 'x%.0s' $(seq 1 900)) remote-link"
      " && printf '%s\\n' 'i=0; while [ $i -lt 400 ]; do dd if=/dev/urandom of=frag bs=4096 count=1 seek=$((i*2))"
      " conv=notrunc 2>/dev/null; i=$((i+1)); done'"
      " 'dd if=/dev/urandom of=sparse bs=4096 count=3 2>/dev/null'"
      " 'dd if=/dev/urandom of=sparse bs=4096 count=2 seek=5000 conv=notrunc 2>/dev/null'"
      " 'fallocate -l 262144 prealloc && printf X | dd of=prealloc bs=1 seek=100000 conv=notrunc 2>/dev/null'"
      " 'mknod cdev c 1 3 && mknod bdev b 7 300 && mkfifo fifo' > .guest-run"
      " && tar -cf ../tree.tar .";
  EXPECT_EQ(Testing::RunShell("bash -c " + Quote(script)), 0);
  return work.Join("tree.tar");
}

// The guest-filled volume of `c` and the guest's listing of it. Every
// case's volume is made at the first need, in one boot, once per build
// directory.
std::string FilledVolume(const VolumeCase& c, std::vector<Testing::GuestFile>& listing) {
  Testing::GuestCacheLock lock("xfs-driver-3");
  const std::string ready = lock.Dir() + "/ready";
  if (!std::filesystem::exists(ready)) {
    Testing::TempDir work;
    std::vector<std::string> made;
    for (const VolumeCase& each : kVolumes) {
      made.push_back(work.Join(std::string(each.name) + ".img"));
      EXPECT_EQ(Testing::RunShell("truncate -s 320M " + Quote(made.back()) + " && mkfs.xfs -q -f " + each.mkfs + " " +
                                  Quote(made.back())),
                0);
    }
    const std::vector<std::vector<Testing::GuestFile>> lists =
        Testing::GuestVm::FillAndListEach("xfs", made, MakeTar(work));
    bool all = true;
    for (std::size_t i = 0; i < made.size(); ++i) {
      const std::string name = kVolumes[i].name;
      std::ofstream out(lock.Dir() + "/" + name + ".listing");
      for (const Testing::GuestFile& f : lists[i])
        out << f.kind << '|' << f.links << '|' << f.size << '|' << f.sha256 << '|' << f.target << '|' << f.path << '\n';
      all = all && !lists[i].empty() &&
            Testing::RunShell("cp --sparse=always " + Quote(made[i]) + " " + Quote(lock.Dir() + "/" + name + ".img")) == 0;
    }
    if (all) {
      EXPECT_EQ(Testing::RunShell("touch " + Quote(ready)), 0);
    }
  }
  std::ifstream in(lock.Dir() + "/" + c.name + ".listing");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Testing::GuestFile f;
    std::string links, size;
    std::getline(fields, f.kind, '|');
    std::getline(fields, links, '|');
    std::getline(fields, size, '|');
    std::getline(fields, f.sha256, '|');
    std::getline(fields, f.target, '|');
    std::getline(fields, f.path);
    f.links = std::stoull(links);
    f.size = std::stoull(size);
    listing.push_back(f);
  }
  return lock.Made(lock.Dir() + "/" + c.name + ".img", ready);
}

class XfsDriverGuest : public testing::TestWithParam<VolumeCase> {};

TEST_P(XfsDriverGuest, EveryEntryReadsAsTheKernelWroteIt) {
  ASSERT_EQ(MissingTools(), "");
  std::vector<Testing::GuestFile> listing;
  const std::string image = FilledVolume(GetParam(), listing);
  ASSERT_FALSE(listing.empty());

  // Each form is on the volume: short form (1), and for extents (2) the
  // data blocks alone, a leaf at 32 GiB, or a leaf and free index at 64 GiB.
  const unsigned int blockSize = GetParam().blockSize;
  const unsigned long long leaf = (32ull << 30) / blockSize, freeIndex = (64ull << 30) / blockSize;
  EXPECT_EQ(FormatOf(image, "/short"), 1u);
  EXPECT_EQ(MapOffsets(image, "/block"), std::vector<unsigned long long>{0});
  const std::vector<unsigned long long> leafMap = MapOffsets(image, "/leaf");
  ASSERT_FALSE(leafMap.empty());
  EXPECT_EQ(leafMap.back(), leaf);
  const std::vector<unsigned long long> nodeMap = MapOffsets(image, "/node");
  ASSERT_FALSE(nodeMap.empty());
  EXPECT_GE(nodeMap.back(), freeIndex);
  EXPECT_EQ(FormatOf(image, "/frag"), 3u) << "the file's map is no B-tree";
  EXPECT_EQ(FormatOf(image, "/local-link"), 1u);
  EXPECT_EQ(FormatOf(image, "/remote-link"), 2u);

  Mounted mounted(image);
  ASSERT_NE(mounted.get(), nullptr) << Common::WStringToUtf8(mounted.Failure().GetText());
  Testing::TempDir out;
  std::map<std::string, Testing::GuestFile> seen;
  Walk(*mounted.get(), "/", out.Path(), seen);
  std::size_t compared = 0;
  for (const Testing::GuestFile& expected : listing) {
    if (expected.path == ".") continue;
    const auto it = seen.find(expected.path);
    ASSERT_NE(it, seen.end()) << expected.path;
    const Testing::GuestFile& got = it->second;
    // stat calls an empty file "regular empty file".
    EXPECT_EQ(got.kind, expected.kind == "regular empty file" ? "regular file" : expected.kind) << expected.path;
    EXPECT_EQ(got.links, expected.links) << expected.path;
    if (expected.kind != "directory") {
      EXPECT_EQ(got.size, expected.size) << expected.path;
    }
    EXPECT_EQ(got.sha256, expected.sha256) << expected.path;
    EXPECT_EQ(got.target, expected.target) << expected.path;
    ++compared;
  }
  EXPECT_EQ(seen.size(), compared);
  EXPECT_GT(compared, 3300u);

  // Devices keep their numbers; nothing is written.
  FileSystemDriver::DirectoryObject* root = mounted->GetDirectoryObject(Wide("/"));
  IteratorPtr bdev(root->GetIterator(Wide("bdev")));
  EXPECT_EQ(bdev->DeviceMajor(), 7u);
  EXPECT_EQ(bdev->DeviceMinor(), 300u);
  auto codeOf = [](auto&& f) -> unsigned int {
    try {
      f();
    } catch (const Common::Error& e) {
      return e.GetCode();
    }
    return 0;
  };
  EXPECT_EQ(codeOf([&] { root->CreateDir(Wide("new")); }), File::kReadOnly);
  EXPECT_EQ(codeOf([&] { mounted->PrepareToWrite(); }), File::kReadOnly);
  EXPECT_EQ(codeOf([&] { FileObjectPtr f(root->Open(Wide("nothing-here"))); }), File::kNotFound);
  EXPECT_EQ(codeOf([&] { FileObjectPtr f(root->Open(Wide("short"))); }), File::kOpenError);
}

// The probe mounts the volume among the others, and the tree boot repair
// reads through finds a file by its path.
TEST_P(XfsDriverGuest, TheProbeMountsItAmongTheOtherDrivers) {
  ASSERT_EQ(MissingTools(), "");
  std::vector<Testing::GuestFile> listing;
  const std::string image = FilledVolume(GetParam(), listing);
  ASSERT_EQ(FileSystemProbes::GetProbe(FileSystemProbes::kXfs), &MountXfsFileSystemImplementation);
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image);
  std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(disk.get(), 0, std::filesystem::file_size(image) / 512));
  ASSERT_NE(root, nullptr);
  const std::string path = "leaf";
  std::unique_ptr<rio_dir> dir(root->OpenDir(Wide(path).c_str()));
  ASSERT_NE(dir, nullptr);
  std::unique_ptr<ri_file> file(dir->OpenI(Wide("file-123").c_str(), false));
  ASSERT_NE(file, nullptr);
  char text[16] = {};
  unsigned long done = 0;
  file->Read(text, sizeof text, done);
  EXPECT_EQ(std::string(text, done), "123\n");
}

INSTANTIATE_TEST_SUITE_P(Xfs, XfsDriverGuest, testing::ValuesIn(kVolumes),
                         [](const testing::TestParamInfo<VolumeCase>& param) { return std::string(param.param.name); });

// --- damage ---

// A small volume made by mkfs.xfs from a prototype (no kernel): a file, a
// directory of 40 names (one block) and its files.
std::string ProtoVolume(const Testing::TempDir& dir, const std::string& args) {
  const std::string src = dir.Join("src");
  EXPECT_EQ(Testing::RunShell("mkdir -p " + Quote(src) + " && seq 1 20000 > " + Quote(src) + "/numbers"), 0);
  const std::string proto = dir.Join("proto");
  std::ofstream p(proto);
  p << "/dev/null\n0 0\nd--755 0 0\nnumbers ---644 0 0 " << src << "/numbers\nsub d--755 0 0\n";
  for (int i = 0; i < 40; ++i) p << "entry-" << i << " ---644 0 0 " << src << "/numbers\n";
  p << "$\n$\n";
  p.close();
  const std::string image = dir.Join("v.img");
  EXPECT_EQ(Testing::RunShell("truncate -s 320M " + Quote(image) + " && mkfs.xfs -q -f " + args + " -p " + Quote(proto) +
                              " " + Quote(image)),
            0);
  return image;
}

void FlipByte(const std::string& image, unsigned long long at, unsigned char with) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(static_cast<unsigned char>(c) ^ with);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(&c, 1);
}

struct DamageCase {
  const char* name;
  const char* mkfs;
  // What is damaged: "superblock", "root" (the root's inode), "sub" (the
  // block of directory /sub), "numbers" (the inode of file /numbers).
  const char* object;
  unsigned int offset;
  unsigned char xorWith;
  // Where the damage is met: "mount", "dir" (opening /sub), "file"
  // (reading /numbers).
  const char* where;
  const char* text;
  // The byte of the object the error names as where the damage lies: the
  // object's own first byte, or an entry's inside it.
  unsigned int named = 0;
};

const DamageCase kDamage[] = {
    {"superblock_crc", "", "superblock", 0x70, 0x01, "mount", "superblock: CRC mismatch"},
    {"superblock_blocks", "-m crc=0", "superblock", 8, 0x40, "mount", "superblock: "},
    {"root_inode_crc", "", "root", 2, 0x01, "mount", ": CRC mismatch"},
    {"root_inode_magic", "-m crc=0", "root", 0, 0x10, "mount", ": inode magic"},
    {"dir_block_crc", "", "sub", 100, 0x01, "dir", "directory block 0: CRC mismatch"},
    // Without CRCs, an entry's name length that runs past its block.
    {"dir_name_length", "-m crc=0", "sub", 16 + 8, 0xF0, "dir", "directory block 0: entry at byte", 16},
    {"file_extent_count", "-m crc=0", "numbers", 76, 0x40, "file", "extents in a fork of"},
    // A start block whose group number lies past the volume's groups: the
    // extent's first byte, 100 into a version 2 inode, holds its top bits.
    {"file_extent_outside", "-m crc=0", "numbers", 100 + 7, 0x40, "file", "outside the allocation groups"},
    // Mode 0100644 made 0160644, a type no file has: placed at the mode.
    {"file_mode_type", "-m crc=0", "numbers", 2, 0x60, "file", "unknown file type 0160000", 2},
};

class XfsDamage : public testing::TestWithParam<DamageCase> {};

// The byte offset of the object `c` names on the sound volume.
unsigned long long Locate(const std::string& image, const DamageCase& c, xfsfs::XfsDriver& sound) {
  const std::string object = c.object;
  if (object == "superblock") return 0;
  if (object == "sub") {
    const std::string map = Db(image, "-c 'path /sub' -c bmap");
    const auto at = map.find("startblock ");
    EXPECT_NE(at, std::string::npos) << map;
    const unsigned long long block = at == std::string::npos ? 0 : std::stoull(map.substr(at + 11));
    return DbNumber(image, "-c 'convert fsb " + std::to_string(block) + " byte'");
  }
  std::uint64_t inode = sound.RootInode();
  if (object == "numbers") {
    FileSystemDriver::DirectoryObject* root = sound.GetDirectoryObject(Wide("/"));
    IteratorPtr it(root->GetIterator(Wide("numbers")));
    inode = it->InodeId();
  }
  return DbNumber(image, "-c 'convert inode " + std::to_string(inode) + " byte'");
}

TEST_P(XfsDamage, IsRefusedNamingTheObject) {
  ASSERT_EQ(MissingTools(), "");
  const DamageCase& c = GetParam();
  Testing::TempDir dir;
  const std::string image = ProtoVolume(dir, c.mkfs);
  unsigned long long at = 0;
  {
    Mounted sound(image);
    ASSERT_NE(sound.get(), nullptr) << Common::WStringToUtf8(sound.Failure().GetText());
    at = Locate(image, c, *sound.get());
  }
  FlipByte(image, at + c.offset, c.xorWith);
  Mounted mounted(image);
  std::string text;
  unsigned int code = 0;
  unsigned long long offset = 0;
  if (std::string(c.where) == "mount") {
    EXPECT_EQ(mounted.get(), nullptr);
    code = mounted.Failure().GetCode();
    text = Common::WStringToUtf8(mounted.Failure().GetText());
    offset = mounted.Failure().GetNumber("offset");
  } else {
    ASSERT_NE(mounted.get(), nullptr) << Common::WStringToUtf8(mounted.Failure().GetText());
    try {
      if (std::string(c.where) == "dir") {
        (void)mounted->GetDirectoryObject(Wide("/sub"));
      } else {
        FileSystemDriver::DirectoryObject* root = mounted->GetDirectoryObject(Wide("/"));
        FileObjectPtr file(root->Open(Wide("numbers")));
        (void)ReadAll(*file);
      }
    } catch (const Common::Error& e) {
      code = e.GetCode();
      text = Common::WStringToUtf8(e.GetText());
      offset = e.GetNumber("offset");
    }
  }
  EXPECT_EQ(code, File::kCorrupted) << text;
  EXPECT_NE(text.find(c.text), std::string::npos) << text;
  // The byte of the volume where the damaged object lies, as xfs_db finds it.
  EXPECT_EQ(offset, at + c.named) << text;
}

INSTANTIATE_TEST_SUITE_P(Xfs, XfsDamage, testing::ValuesIn(kDamage),
                         [](const testing::TestParamInfo<DamageCase>& param) { return std::string(param.param.name); });

// Entries of the short-form root directory (version 2 inodes, so the fork
// starts 100 bytes in; a 6-byte header, then "numbers" of 15 bytes with its
// file type, then "sub") given a bad inode number with xfs_db. The error
// is placed at the entry that names it, wherever it is met.
struct EntryDamageCase {
  const char* name;
  const char* write;
  // "root" (listing /), "file" (opening /numbers), "dir" (opening /sub).
  const char* where;
  const char* text;
  unsigned int entryAt;
};

const EntryDamageCase kEntryDamage[] = {
    {"inode_zero", "list[0].inumber.i4 0", "root", "directory entry: inode 0", 6},
    {"file_inode_outside", "list[0].inumber.i4 4000000000", "file", "inode 4000000000: outside the allocation groups",
     6},
    {"dir_inode_outside", "list[1].inumber.i4 4000000000", "dir", "inode 4000000000: outside the allocation groups",
     6 + 15},
};

class XfsEntryDamage : public testing::TestWithParam<EntryDamageCase> {};

TEST_P(XfsEntryDamage, IsPlacedAtTheEntry) {
  ASSERT_EQ(MissingTools(), "");
  const EntryDamageCase& c = GetParam();
  Testing::TempDir dir;
  const std::string image = ProtoVolume(dir, "-m crc=0");
  std::uint64_t root = 0;
  {
    Mounted sound(image);
    ASSERT_NE(sound.get(), nullptr) << Common::WStringToUtf8(sound.Failure().GetText());
    root = sound->RootInode();
  }
  const std::string list = Db(image, "-c 'inode " + std::to_string(root) + "' -c 'p u.sfdir3.list[0].name'");
  ASSERT_NE(list.find("\"numbers\""), std::string::npos) << list;
  ASSERT_EQ(Testing::RunShell("xfs_db -x -c 'inode " + std::to_string(root) + "' -c 'write u.sfdir3." + c.write +
                              "' " + Quote(image) + " >/dev/null"),
            0);
  const unsigned long long rootAt = DbNumber(image, "-c 'convert inode " + std::to_string(root) + " byte'");
  Mounted mounted(image);
  ASSERT_NE(mounted.get(), nullptr) << Common::WStringToUtf8(mounted.Failure().GetText());
  Common::Error error;
  try {
    FileSystemDriver::DirectoryObject* top = mounted->GetDirectoryObject(Wide("/"));
    const std::string where = c.where;
    if (where == "file") FileObjectPtr file(top->Open(Wide("numbers")));
    if (where == "dir") (void)mounted->GetDirectoryObject(Wide("/sub"));
  } catch (const Common::Error& e) {
    error = e;
  }
  const std::string text = Common::WStringToUtf8(error.GetText());
  EXPECT_EQ(error.GetCode(), File::kCorrupted) << text;
  EXPECT_NE(text.find(c.text), std::string::npos) << text;
  EXPECT_EQ(error.GetNumber("offset"), rootAt + 100 + c.entryAt) << text;
}

INSTANTIATE_TEST_SUITE_P(Xfs, XfsEntryDamage, testing::ValuesIn(kEntryDamage),
                         [](const testing::TestParamInfo<EntryDamageCase>& param) {
                           return std::string(param.param.name);
                         });

// A file's block-map tree whose nodes all name one child: the root names a
// level-2 node whose 254 pointers name one level-1 node, whose 254 name one
// leaf of 254 extents. Read path by path that is 64,000 leaf reads and 16
// million extents, all copies, before any overlap shows; the tree is
// refused at the second name of one block instead. The volume is 1 TiB
// (sparse), so the 100 million extents the inode claims fit its blocks.
TEST(XfsDamageTree, ABlockNamedTwiceInAMapTreeIsRefusedAtOnce) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("v.img");
  std::ofstream(dir.Join("proto")) << "/dev/null\n0 0\nd--755 0 0\nfile ---644 0 0 /dev/null\n$\n$\n";
  ASSERT_EQ(Testing::RunShell("truncate -s 1T " + Quote(image) + " && mkfs.xfs -q -f -m crc=0 -l size=64m -p " +
                              Quote(dir.Join("proto")) + " " + Quote(image) + " 2>/dev/null"),
            0);
  std::uint64_t inode = 0;
  {
    Mounted sound(image);
    ASSERT_NE(sound.get(), nullptr) << Common::WStringToUtf8(sound.Failure().GetText());
    IteratorPtr it(sound->GetDirectoryObject(Wide("/"))->GetIterator(Wide("file")));
    inode = it->InodeId();
  }
  // Three free blocks of group 1, past its headers.
  auto fsb = [&](unsigned int agbno) {
    return DbNumber(image, "-c 'convert agno 1 agbno " + std::to_string(agbno) + " fsb'");
  };
  auto byteOf = [&](unsigned int agbno) {
    return DbNumber(image, "-c 'convert agno 1 agbno " + std::to_string(agbno) + " byte'");
  };
  const std::uint64_t node2 = fsb(1000), node1 = fsb(1001), leaf = fsb(1002);
  constexpr unsigned int kBlock = 4096, kRoom = (kBlock - 24) / 16;
  auto write = [&](unsigned long long at, const std::vector<unsigned char>& bytes) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  const std::uint64_t data = fsb(2000);
  auto node = [&](unsigned int level, std::uint64_t child) {
    std::vector<unsigned char> b(kBlock, 0);
    Common::StoreBE32(b.data(), 0x424D4150);  // "BMAP"
    Common::StoreBE16(b.data() + 4, static_cast<std::uint16_t>(level));
    Common::StoreBE16(b.data() + 6, kRoom);
    Common::StoreBE64(b.data() + 8, ~0ull);
    Common::StoreBE64(b.data() + 16, ~0ull);
    for (unsigned int i = 0; i < kRoom; ++i) {
      if (level == 0) {
        // Extent i: one block at file block i.
        Common::StoreBE64(b.data() + 24 + 16 * i, (static_cast<std::uint64_t>(i) << 9) | (data >> 43));
        Common::StoreBE64(b.data() + 32 + 16 * i, (data << 21) | 1);
      } else {
        Common::StoreBE64(b.data() + 24 + 8 * i, i);
        Common::StoreBE64(b.data() + 24 + 8 * kRoom + 8 * i, child);
      }
    }
    return b;
  };
  write(byteOf(1000), node(2, node1));
  write(byteOf(1001), node(1, leaf));
  write(byteOf(1002), node(0, 0));
  // The inode (version 2, 256 bytes): a B-tree fork whose root of level 3
  // names node2; 100 million extents claimed.
  std::vector<unsigned char> core(256);
  const unsigned long long inodeAt = DbNumber(image, "-c 'convert inode " + std::to_string(inode) + " byte'");
  {
    std::ifstream f(image, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(inodeAt));
    f.read(reinterpret_cast<char*>(core.data()), static_cast<std::streamsize>(core.size()));
  }
  ASSERT_EQ(Common::LoadBE16(core.data()), 0x494E);
  ASSERT_EQ(core[82], 0) << "the file has an attribute fork";
  core[5] = 3;
  Common::StoreBE32(core.data() + 76, 100000000);
  std::fill(core.begin() + 100, core.end(), 0);
  Common::StoreBE16(core.data() + 100, 3);
  Common::StoreBE16(core.data() + 102, 1);
  // Root room: (156 - 4) / 16 = 9 keys, then the pointers.
  Common::StoreBE64(core.data() + 104 + 9 * 8, node2);
  write(inodeAt, core);

  Mounted mounted(image);
  ASSERT_NE(mounted.get(), nullptr) << Common::WStringToUtf8(mounted.Failure().GetText());
  std::string text;
  unsigned int code = 0;
  unsigned long long namedAt = 0;
  try {
    FileObjectPtr file(mounted->GetDirectoryObject(Wide("/"))->Open(Wide("file")));
  } catch (const Common::Error& e) {
    code = e.GetCode();
    text = Common::WStringToUtf8(e.GetText());
    namedAt = e.GetNumber("offset");
  }
  EXPECT_EQ(code, File::kCorrupted) << text;
  EXPECT_NE(text.find("block map block " + std::to_string(node1) + ": named twice in the tree of inode " +
                      std::to_string(inode)),
            std::string::npos)
      << text;
  // Placed at the second of node2's pointers, the first to name node1 again.
  EXPECT_EQ(namedAt, byteOf(1000) + 24 + kRoom * 8 + 8) << text;

  // The top node without its magic: the error names the block and the
  // byte of the volume where xfs_db finds it.
  std::vector<unsigned char> broken = node(2, node1);
  Common::StoreBE32(broken.data(), 0x424D4151);
  write(byteOf(1000), broken);
  Mounted again(image);
  ASSERT_NE(again.get(), nullptr) << Common::WStringToUtf8(again.Failure().GetText());
  Common::Error error;
  try {
    FileObjectPtr file(again->GetDirectoryObject(Wide("/"))->Open(Wide("file")));
  } catch (const Common::Error& e) {
    error = e;
  }
  text = Common::WStringToUtf8(error.GetText());
  EXPECT_EQ(error.GetCode(), File::kCorrupted) << text;
  EXPECT_NE(text.find("block map block " + std::to_string(node2) + ": magic 0x424d4151"), std::string::npos) << text;
  EXPECT_EQ(error.GetNumber("offset"), byteOf(1000)) << text;
}

// Names that are no UTF-8 read with the escapes local names use: each stays
// its own entry, opens its own file and turns back into its bytes (a Latin-1
// reading made "n\xe9" and "n\xc3\xa9" one name). mkfs.xfs's prototype file
// writes the names, xfs_repair finds the volume sound, and every file read
// through its listed name equals its source.
TEST(XfsNames, NamesThatAreNoUtf8StayDistinctAndComeBackByteForByte) {
  ASSERT_EQ(MissingTools(), "");
  ASSERT_EQ(Testing::RunShell("command -v xfs_repair >/dev/null && command -v cmp >/dev/null"), 0)
      << "scripts/install-deps lacks xfsprogs or diffutils";
  Testing::TempDir work;
  const std::string source = work.Join("src");
  // {name's bytes, contents}
  const std::vector<std::pair<std::string, std::string>> files = {
      {"n\xe9", "Latin-1 e acute"},
      {"n\xff", "a byte no UTF-8 has"},
      {"n\xef\xa3\xa9", "U+F8E9, the escape of byte E9, as UTF-8"},
      {"n\xc3\xa9", "e acute as UTF-8"},
      {"n\xed\xa0\x80", "a surrogate's three bytes"},
      {"n?", "the stand-in of a character UTF-8 has not"}};
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(source)), 0);
  std::string proto = "/dev/null\n0 0\nd--755 0 0\n";
  for (const auto& [name, contents] : files) {
    std::ofstream(source + "/" + name, std::ios::binary) << contents;
    proto += name + " ---644 0 0 " + source + "/" + name + "\n";
  }
  proto += "$\n";
  std::ofstream(work.Join("proto")) << proto;
  const std::string image = work.Join("img");
  ASSERT_EQ(Testing::RunShell("truncate -s 320M " + Quote(image) + " && mkfs.xfs -q -f -p " + Quote(work.Join("proto")) +
                              " " + Quote(image)),
            0);
  ASSERT_EQ(Testing::RunShell("xfs_repair -n " + Quote(image) + " >/dev/null 2>&1"), 0);

  Mounted mounted(image);
  ASSERT_NE(mounted.get(), nullptr) << Common::WStringToUtf8(mounted.Failure().GetText());
  FileSystemDriver::DirectoryObject* root = mounted->GetDirectoryObject(Wide("/"));
  std::set<FileSystemDriver::ustring> names;
  std::set<std::string> bytes;
  {
    IteratorPtr it(root->GetIterator());
    for (bool more = it != nullptr; more; more = it->Next())
      if (it->FileType() == FILE_TYPE_REGULAR) names.insert(FileSystemDriver::ustring(it->FileName()));
  }
  EXPECT_EQ(names.size(), files.size());
  EXPECT_EQ(names.count(Wide("n") + FileSystemDriver::ustring(1, 0xF8E9)), 1u);
  EXPECT_EQ(names.count(Wide("n") + FileSystemDriver::ustring{0xF8EF, 0xF8A3, 0xF8A9}), 1u);
  EXPECT_EQ(names.count(Wide("n") + FileSystemDriver::ustring(1, 0xE9)), 1u);
  for (const FileSystemDriver::ustring& name : names) {
    const std::string raw = xfsfs::ToFs(name);
    bytes.insert(raw);
    SCOPED_TRACE(raw);
    FileObjectPtr file(root->Open(name));
    const std::string copy = work.Join("copy");
    std::ofstream(copy, std::ios::binary) << ReadAll(*file);
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(source + "/" + raw) + " " + Quote(copy)), 0);
  }
  for (const auto& [name, contents] : files) EXPECT_EQ(bytes.count(name), 1u) << contents;
  // Half a surrogate pair is in no name: looking it up finds nothing rather
  // than "n?".
  unsigned int code = 0;
  try {
    FileObjectPtr file(root->Open(Wide("n") + FileSystemDriver::ustring(1, 0xD800)));
  } catch (const Common::Error& e) {
    code = e.GetCode();
  }
  EXPECT_EQ(code, File::kNotFound);
}

}  // namespace xfs_driver_test
