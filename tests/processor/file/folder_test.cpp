// Read-only folders over the local directory and over a FAT volume that
// mkfs.fat and mcopy made, opened by the engine's FAT driver: look-ups by
// path as a case table over both readable directory kinds, the folder of a
// path, kind queries, drive sizes against stat -f, listings against ls and
// mdir, and content read through the file interface against mtype.

#include "processor/file/folder_impl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/filesys/driver.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/unix/posix_dir.h"
#include "processor/file/file_creation.h"
#include "testing/fdisk_disks.h"
#include "tests/processor/file/file_model_fixture.h"

namespace folder_test {

using namespace Processor;
using FileModelTest::S;
using FileModelTest::Utf8;
using Testing::Quote;

// The names of a folder's children, by its container iterator.
std::set<std::string> Listed(FolderRead* folder, const Interface* argument) {
  std::set<std::string> names;
  std::unique_ptr<InterfaceIterator> it(folder->GetIterator(argument));
  if (!it) return names;
  for (; it->valid(); it->next()) {
    AutoRef<Interface> item = *it;
    AutoRef<FileHolder> holder = InterfaceCast<FileHolder>(item.get());
    if (holder) names.insert(Utf8(holder->GetName()));
  }
  return names;
}

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// All the content, by exact reads of one byte and counting reads.
std::string ReadAll(FileRead* file) {
  std::string out;
  std::vector<char> buffer(4096);
  for (;;) {
    unsigned int done = 0;
    file->Read(buffer.data(), static_cast<unsigned int>(buffer.size()), done);
    if (done == 0) return out;
    out.append(buffer.data(), done);
  }
}

class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    FileModelTest::MakeTree(m_temp.Path());
    m_dir = std::make_unique<posix_dir>(m_temp.Path());
  }
  Testing::TempDir m_temp;
  std::unique_ptr<posix_dir> m_dir;
};

TEST_F(Folders, LookUpsByPathGiveReadOnlyHoldersOverBothDirectoryKinds) {
  AutoRef<FileHolder> roots[] = {CreateFileRoot(static_cast<const i_dir*>(m_dir.get())),
                                 CreateFileRoot(static_cast<const rio_dir*>(m_dir.get()))};
  enum Kind { kNone, kFile, kFolder };
  struct Case {
    const char* path;
    Kind byPath;
    Kind folderFor;      // what GetFolderForFile answers
    const char* last;    // where it leaves the pointer
    const char* folder;  // the full path of the folder it answers, below the tree
  };
  const std::vector<Case> cases = {
      {"plain.txt", kFile, kFolder, "plain.txt", "/"},
      {"dir/sub/deep.txt", kFile, kFolder, "deep.txt", "/dir/sub/"},
      {"dir/sub", kFolder, kFolder, "sub", "/dir/"},
      {"link", kFile, kFolder, "link", "/"},
      {"missing.txt", kNone, kNone, "missing.txt", nullptr},
      {"dir/missing.txt", kNone, kNone, "missing.txt", nullptr},
      {"nodir/plain.txt", kNone, kNone, nullptr, nullptr},
  };
  for (const AutoRef<FileHolder>& root : roots) {
    AutoRef<FolderRead> folder = root.QueryInterface<FolderRead>();
    ASSERT_TRUE(folder);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      AutoRef<FileHolder> found = folder->GetFileByPath(S(c.path));
      EXPECT_EQ(static_cast<bool>(found), c.byPath != kNone);
      if (found) {
        EXPECT_EQ(static_cast<bool>(found.QueryInterface<FileRead>()), c.byPath == kFile);
        EXPECT_EQ(static_cast<bool>(found.QueryInterface<FolderRead>()), c.byPath == kFolder);
        EXPECT_FALSE(found.QueryInterface<FileWrite>());
        EXPECT_FALSE(found.QueryInterface<FolderWrite>());
        const std::string tail = std::string(c.path).substr(std::string(c.path).rfind('/') + 1);
        EXPECT_EQ(Utf8(found->GetName()), tail);
        EXPECT_TRUE(found->GetOwner());
      }
      const std::basic_string<unsigned short> wide = Common::Utf8ToWString(c.path);
      const unsigned short* pointer = wide.c_str();
      AutoRef<FileHolder> holding = folder->GetFolderForFile(pointer);
      EXPECT_EQ(static_cast<bool>(holding), c.folderFor == kFolder);
      if (c.last != nullptr) {
        EXPECT_EQ(Common::WStringToUtf8(Common::WString(pointer)), c.last);
      }
      if (holding) {
        EXPECT_TRUE(holding.QueryInterface<FolderRead>());
        EXPECT_FALSE(holding->GetOwner()) << "a root folder";
        EXPECT_EQ(Utf8(holding->GetFullPath()), m_temp.Path() + c.folder);
      }
    }
  }
}

TEST_F(Folders, KindsSizesAndListingsComeFromTheDirectory) {
  AutoRef<FileHolder> root = CreateFileRoot(static_cast<const i_dir*>(m_dir.get()));
  AutoRef<FolderRead> folder = root.QueryInterface<FolderRead>();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->HasSubitems());
  AutoRef<FolderRead> empty = folder->GetFileByPath(S("dir/sub")).QueryInterface<FolderRead>();
  ASSERT_EQ(Testing::RunShell("rm " + Quote(m_temp.Join("dir/sub/deep.txt"))), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->HasSubitems());
  EXPECT_TRUE(Listed(empty.get(), nullptr).empty());
  for (FolderRead* f : {folder.get(), empty.get()}) {
    EXPECT_FALSE(f->IsDevice());
    EXPECT_FALSE(f->IsDrivesRoot());
    EXPECT_FALSE(f->IsNetRoot());
    EXPECT_FALSE(f->IsNetHost());
    EXPECT_FALSE(f->IsNetShare());
  }
  EXPECT_EQ(Utf8(empty->GetFullPath()), m_temp.Path() + "/dir/sub/");

  // The drive's figures as stat -f shows them: total blocks, and free blocks
  // with those kept for the superuser (which may move a little meanwhile).
  const std::string figures = Testing::Capture("stat -f -c '%b %f %S' " + Quote(m_temp.Path()));
  std::istringstream in(figures);
  long long blocks = 0, freeBlocks = 0, blockSize = 0;
  in >> blocks >> freeBlocks >> blockSize;
  EXPECT_EQ(folder->GetTotalSize(), blocks * blockSize);
  EXPECT_NEAR(static_cast<double>(folder->GetFreeSpace()), static_cast<double>(freeBlocks * blockSize),
              256.0 * 1024 * 1024);
  EXPECT_GE(folder->GetFreeSpace(), static_cast<long long>(
                                        std::stoll(Testing::Capture("stat -f -c '%a' " + Quote(m_temp.Path()))) *
                                        blockSize) - (256ll << 20));

  // The children as ls lists them, whatever the argument.
  const std::set<std::string> shown = Lines(Testing::Capture("ls -A " + Quote(m_temp.Path())));
  EXPECT_EQ(Listed(folder.get(), nullptr), shown);
  EXPECT_EQ(Listed(folder.get(), root.get()), shown);
}

// ---------------------------------------------------------------------------
// A FAT volume through the engine's driver.

class FatFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"mkfs.fat", "mcopy", "mmd", "mdir", "mtype", "cmp", "python3", "truncate"}),
              "");
    m_image = m_temp.Join("fat.img");
    const std::string script =
        "set -e; cd " + Quote(m_temp.Path()) +
        "; python3 -c \"import random; r=random.Random(7); "
        "open('data.bin','wb').write(bytes(r.getrandbits(8) for _ in range(70000)))\""
        "; printf 'a note\\n' > note.txt; : > empty"
        "; truncate -s 8M fat.img; mkfs.fat -n KESTROM fat.img > /dev/null; mmd -i fat.img ::/SUB"
        "; mcopy -i fat.img data.bin empty ::/; mcopy -i fat.img note.txt '::/SUB/A long name.txt'";
    ASSERT_EQ(Testing::RunShell(script), 0);
    m_disk = Testing::FileDisk::Open(m_image);
    ASSERT_TRUE(m_disk);
    m_handler = MountFATFileSystemImplementation(m_disk.get(), 0, m_disk->GetMaxAbsSector() + 1, 0x42110001u,
                                                 nullptr, nullptr, 0);
    ASSERT_NE(m_handler, nullptr);
    m_handler->AddRef();
    m_root.reset(m_handler->GetRootDir());
    ASSERT_NE(m_root, nullptr);
  }
  void TearDown() override {
    m_root.reset();
    if (m_handler != nullptr) m_handler->Release();
  }
  // "name size" of each entry mdir -a lists in `folder` (size 0 for folders).
  std::set<std::string> Mdir(const std::string& folder) const {
    const std::string parse =
        "import re,sys\n"
        "for l in sys.stdin:\n"
        "  m=re.match(r'^(.{8}) (.{3}) +(\\d+|<DIR>) +\\d{4}-\\d\\d-\\d\\d +\\d+:\\d\\d(?:  (.*))?$',l.rstrip())\n"
        "  if not m or m.group(1).strip() in ('.','..'): continue\n"
        "  b,e=m.group(1).rstrip(),m.group(2).rstrip()\n"
        "  print(m.group(4) or (b+('.'+e if e else '')), 0 if m.group(3)=='<DIR>' else m.group(3))\n";
    return Lines(Testing::Capture("mdir -a -i " + Quote(m_image) + " " + Quote("::" + folder) + " | python3 -c " +
                                  Quote(parse)));
  }

  Testing::TempDir m_temp;
  std::string m_image;
  std::unique_ptr<Testing::FileDisk> m_disk;
  FileSystemMountHandler* m_handler = nullptr;
  std::unique_ptr<rio_dir> m_root;
};

TEST_F(FatFolders, NamesSizesAndContentEqualWhatMtoolsShows) {
  for (AutoRef<FileHolder> root : {CreateFileRoot(static_cast<const i_dir*>(m_root.get())),
                                   CreateFileRoot(static_cast<const rio_dir*>(m_root.get()))}) {
    AutoRef<FolderRead> folder = root.QueryInterface<FolderRead>();
    ASSERT_TRUE(folder);
    for (const std::string& sub : {std::string("/"), std::string("/SUB")}) {
      SCOPED_TRACE(sub);
      std::set<std::string> seen;
      AutoRef<FolderRead> at = sub == "/" ? folder : folder->GetFileByPath(S("SUB")).QueryInterface<FolderRead>();
      ASSERT_TRUE(at);
      std::unique_ptr<InterfaceIterator> it(at->GetIterator(nullptr));
      for (; it->valid(); it->next()) {
        AutoRef<Interface> item = *it;
        AutoRef<FileHolder> holder = InterfaceCast<FileHolder>(item.get());
        ASSERT_TRUE(holder);
        const bool isFolder = static_cast<bool>(holder.QueryInterface<FolderRead>());
        seen.insert(Utf8(holder->GetName()) + " " + (isFolder ? "0" : std::to_string(holder->GetSize())));
        // The same item by path.
        AutoRef<FileHolder> byPath = at->GetFileByPath(holder->GetName());
        ASSERT_TRUE(byPath);
        // Read-write folders are no input holders, so they equal nothing;
        // they still name the same place.
        if (InterfaceCast<FileHolderImplIBase>(holder.get()))
          EXPECT_TRUE(byPath->Equal(holder.get()));
        else
          EXPECT_EQ(Utf8(byPath->GetFullPath()), Utf8(holder->GetFullPath()));
      }
      EXPECT_EQ(seen, Mdir(sub));
    }

    for (const char* path : {"data.bin", "SUB/A long name.txt", "empty"}) {
      SCOPED_TRACE(path);
      AutoRef<FileRead> file = folder->GetFileByPath(S(path)).QueryInterface<FileRead>();
      ASSERT_TRUE(file);
      file->OpenRead(true);
      const std::string got = ReadAll(file.get());
      const std::string copy = m_temp.Join("read.out");
      std::ofstream(copy, std::ios::binary) << got;
      EXPECT_EQ(Testing::RunShell("mtype -i " + Quote(m_image) + " " + Quote(std::string("::/") + path) + " | cmp - " +
                                  Quote(copy)),
                0);
      EXPECT_EQ(static_cast<long long>(got.size()), file->GetSize());
    }
  }
}

}  // namespace folder_test
