// Creation and ordering of holders over a tree made with coreutils: each
// entry kind becomes the class the kind table names, by every way of
// creation and for each directory family (the interface answers as a
// table); drive kinds reported by a directory double become device folders;
// the ordering puts devices, folders and files in turn, and non-ASCII names
// in Python's casefold() order.

#include "processor/file/file_creation.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "file/unix/posix_dir.h"
#include "processor/file/file_impl.h"
#include "processor/file/folder_device.h"
#include "tests/processor/file/file_model_fixture.h"
#include "testing/narrow_text.h"

namespace file_creation_test {

using namespace Processor;
using FileModelTest::S;
using FileModelTest::Utf8;
using Testing::Quote;

// The interfaces a holder answers, by name, in a fixed order.
std::string Answers(const FileHolder* holder) {
  std::string out;
  auto add = [&](bool has, const char* name) {
    if (!has) return;
    if (!out.empty()) out += ' ';
    out += name;
  };
  add(static_cast<bool>(InterfaceCast<FileRead>(holder)), "FileRead");
  add(static_cast<bool>(InterfaceCast<FileWrite>(holder)), "FileWrite");
  add(static_cast<bool>(InterfaceCast<FolderRead>(holder)), "FolderRead");
  add(static_cast<bool>(InterfaceCast<FolderWrite>(holder)), "FolderWrite");
  add(static_cast<bool>(InterfaceCast<FolderReadWrite>(holder)), "FolderReadWrite");
  add(static_cast<bool>(InterfaceCast<FileDevice>(holder)), "FileDevice");
  add(static_cast<bool>(InterfaceCast<IfaceContainer>(holder)), "IfaceContainer");
  add(static_cast<bool>(InterfaceCast<CompareTree>(holder)), "CompareTree");
  add(static_cast<bool>(InterfaceCast<FileHolderImplIBase>(holder)), "ImplI");
  add(static_cast<bool>(InterfaceCast<FileHolderImplOBase>(holder)), "ImplO");
  return out;
}

const char* const kReadFile = "FileRead CompareTree ImplI";
const char* const kReadWriteFile = "FileRead FileWrite CompareTree ImplI";
const char* const kReadFolder = "FolderRead IfaceContainer CompareTree ImplI";
const char* const kReadDevice = "FolderRead FileDevice IfaceContainer CompareTree ImplI";
const char* const kReadWriteFolder = "FolderRead FolderWrite FolderReadWrite IfaceContainer";
const char* const kReadWriteDevice = "FolderRead FolderWrite FolderReadWrite FileDevice IfaceContainer";
const char* const kWriteFolder = "FolderWrite ImplO";

using Testing::Narrow;

// A local directory in which every entry whose name ends in ':' is a drive,
// in the listing and in its own self entry: "k133:" of kind 133, any other
// such name a fixed drive (131).
class DriveTree : public posix_dir {
 public:
  explicit DriveTree(const std::string& path) : posix_dir(path), m_path(path) {}

  static bool IsDrive(const std::string& path) { return !path.empty() && path.back() == ':'; }
  static file_type KindOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (leaf.size() == 5 && leaf[0] == 'k') return static_cast<file_type>(std::stoi(leaf.substr(1, 3)));
    return static_cast<file_type>(131);
  }

  class Listing : public posix_dir::iterator {
   public:
    Listing(const std::string& dirPath, DIR* stream) : posix_dir::iterator(dirPath, stream) {}
    file_type FileType() override {
      const std::string name = Narrow(FileName());
      return IsDrive(name) ? KindOf(name) : posix_dir::iterator::FileType();
    }
  };
  class Self : public posix_dir::self_iterator {
   public:
    explicit Self(const std::string& path) : self_iterator(path), m_drive(IsDrive(path)), m_kind(KindOf(path)) {}
    file_type FileType() override { return m_drive ? m_kind : self_iterator::FileType(); }

   private:
    bool m_drive;
    file_type m_kind;
  };

  i_dir::iterator* GetIterator() override {
    DIR* stream = opendir(m_path.c_str());
    if (stream == nullptr) return posix_dir::GetIterator();
    return new Listing(m_path + "/", stream);
  }
  // Single entries stand on their own path, so they tell the kind too.
  i_dir::iterator* GetIterator(const unsigned short* name) override { return Single(posix_dir::GetIterator(name)); }
  i_dir::iterator* GetIterator(const file_identifier* id) override { return Single(posix_dir::GetIterator(id)); }
  i_dir::iterator* GetSelfIterator() override { return new Self(m_path); }
  rio_dir* OpenDir(const unsigned short* name) override {
    const std::string leaf = Narrow(name);
    return new DriveTree(leaf == "." ? m_path : m_path + "/" + leaf);
  }
  rio_dir* OpenDir(i_dir::iterator* entry) override { return OpenDir(entry->FileName()); }
  rio_dir* OpenDir(const file_identifier* id) override {
    std::unique_ptr<rio_dir> plain(posix_dir::OpenDir(id));
    if (!plain) return nullptr;
    std::string path = Narrow(plain->FullPath());
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return new DriveTree(path);
  }

 private:
  i_dir::iterator* Single(i_dir::iterator* plain) {
    if (plain == nullptr) return nullptr;
    const std::string name = Narrow(plain->FileName());
    delete plain;
    return new Self(m_path + "/" + name);
  }

  std::string m_path;
};

class HolderCreation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"mkfifo", "mkdir", "ln"}), "");
    ASSERT_EQ(Testing::RunShell("set -e; cd " + Quote(m_temp.Path()) +
                                "; printf x > plain; mkfifo fifo; ln -s plain link; mkdir folder 'c:' empty"),
              0);
    m_dir = std::make_unique<DriveTree>(m_temp.Path());
  }

  // The entry `name` as an iterator of the listing.
  std::unique_ptr<i_dir::iterator> Entry(const std::string& name) {
    std::unique_ptr<i_dir::iterator> it(m_dir->GetIterator());
    for (; it && !it->IsErrorPending(); it->Next())
      if (Narrow(it->FileName()) == name) return it;
    return nullptr;
  }

  Testing::TempDir m_temp;
  std::unique_ptr<DriveTree> m_dir;
};

TEST_F(HolderCreation, EachEntryKindBecomesTheClassOfTheTableByEveryWayOfCreation) {
  struct Row {
    const char* name;
    const char* readOnly;
    const char* readWrite;            // by identifier over rio_dir
    const char* readWriteListing;     // a read-write folder's children
  };
  const Row rows[] = {
      {"plain", kReadFile, kReadWriteFile, kReadWriteFile},
      {"fifo", kReadFile, kReadWriteFile, kReadWriteFile},
      {"link", kReadFile, kReadWriteFile, kReadWriteFile},
      {"folder", kReadFolder, kReadWriteFolder, kReadWriteFolder},
      // A drive below a read-write directory: read-only by identifier, a
      // read-write device when made from its directory.
      {"c:", kReadDevice, kReadDevice, kReadWriteDevice},
  };
  AutoRef<FileHolder> rwRoot = CreateFileRoot(static_cast<const rio_dir*>(m_dir.get()));
  AutoRef<FileHolder> roRoot = CreateFileRoot(static_cast<const i_dir*>(m_dir.get()));
  ASSERT_EQ(Answers(rwRoot.get()), kReadWriteFolder);
  ASSERT_EQ(Answers(roRoot.get()), kReadFolder);
  auto childrenOf = [](FileHolder* root) {
    std::vector<AutoRef<FileHolder>> out;
    std::unique_ptr<InterfaceIterator> it(InterfaceCast<IfaceContainer>(root)->GetIterator(nullptr));
    for (; it->valid(); it->next()) {
      AutoRef<Interface> item = *it;
      out.push_back(InterfaceCast<FileHolder>(item.get()));
    }
    return out;
  };
  const std::vector<AutoRef<FileHolder>> rwChildren = childrenOf(rwRoot.get());
  const std::vector<AutoRef<FileHolder>> roChildren = childrenOf(roRoot.get());
  ASSERT_EQ(rwChildren.size(), 6u);
  ASSERT_EQ(roChildren.size(), 6u);
  auto find = [](const std::vector<AutoRef<FileHolder>>& list, const std::string& name) {
    for (const AutoRef<FileHolder>& holder : list)
      if (holder && Utf8(holder->GetName()) == name) return holder;
    return AutoRef<FileHolder>();
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<i_dir::iterator> entry = Entry(row.name);
    ASSERT_TRUE(entry);
    AutoRef<FileHolder> byEntry = CreateFileHolder(static_cast<const i_dir*>(m_dir.get()), entry.get());
    ASSERT_TRUE(byEntry);
    EXPECT_EQ(Answers(byEntry.get()), row.readOnly);
    EXPECT_EQ(Narrow(entry->FileName()), row.name);  // not moved

    std::unique_ptr<file_identifier> id(entry->GetIdentifier());
    ASSERT_TRUE(id);
    AutoRef<FileHolder> byId = CreateFileHolder(static_cast<const i_dir*>(m_dir.get()), *id);
    EXPECT_EQ(Answers(byId.get()), row.readOnly);
    AutoRef<FileHolder> rwById = CreateFileHolder(static_cast<const rio_dir*>(m_dir.get()), *id);
    EXPECT_EQ(Answers(rwById.get()), row.readWrite);
    EXPECT_TRUE(rwById->IsExist());

    AutoRef<FileHolder> roChild = find(roChildren, row.name);
    ASSERT_TRUE(roChild);
    EXPECT_EQ(Answers(roChild.get()), row.readOnly);
    AutoRef<FileHolder> rwChild = find(rwChildren, row.name);
    ASSERT_TRUE(rwChild);
    EXPECT_EQ(Answers(rwChild.get()), row.readWriteListing);
  }

  // The device folder made from its listing entry tells its kind.
  AutoRef<FileDevice> drive = InterfaceCast<FileDevice>(find(rwChildren, "c:").get());
  ASSERT_TRUE(drive);
  EXPECT_TRUE(drive->IsFixed());
  EXPECT_TRUE(InterfaceCast<FolderRead>(drive.get())->IsDevice());

  // Folders made inside an owner: of the family of the directories given.
  std::unique_ptr<rio_dir> folder(m_dir->OpenDir(S("folder").GetTerminatedBuffer()));
  std::unique_ptr<rio_dir> driveDir(m_dir->OpenDir(S("c:").GetTerminatedBuffer()));
  EXPECT_EQ(Answers(CreateFileFolder(static_cast<const i_dir*>(m_dir.get()), folder.get()).get()), kReadFolder);
  EXPECT_EQ(Answers(CreateFileFolder(static_cast<const i_dir*>(m_dir.get()), driveDir.get()).get()), kReadDevice);
  EXPECT_EQ(Answers(CreateFileFolder(static_cast<const rio_dir*>(m_dir.get()), folder.get()).get()),
            kReadWriteFolder);
  EXPECT_EQ(Answers(CreateFileFolder(static_cast<const rio_dir*>(m_dir.get()), driveDir.get()).get()),
            kReadWriteDevice);
  // An output directory cannot tell its kind: always a write-only folder.
  EXPECT_EQ(Answers(CreateFileFolder(static_cast<const o_dir*>(m_dir.get()), driveDir.get()).get()), kWriteFolder);
  EXPECT_EQ(Answers(CreateFileRoot(static_cast<const o_dir*>(driveDir.get())).get()), kWriteFolder);
  AutoRef<FileHolder> inside = CreateFileFolder(static_cast<const i_dir*>(m_dir.get()), folder.get());
  EXPECT_EQ(Utf8(inside->GetOwner()->GetFullPath()), Narrow(m_dir->FullPath()));
  EXPECT_FALSE(CreateFileRoot(static_cast<const i_dir*>(folder.get()))->GetOwner());
}

TEST_F(HolderCreation, EveryDriveKindReportedByTheDirectoryBecomesADeviceFolderOfThatKind) {
  std::string names;
  for (int kind = 129; kind <= 137; ++kind) names += " k" + std::to_string(kind) + ":";
  ASSERT_EQ(Testing::RunShell("cd " + Quote(m_temp.Path()) + " && mkdir" + names), 0);
  for (int kind = 129; kind <= 137; ++kind) {
    const std::string name = "k" + std::to_string(kind) + ":";
    SCOPED_TRACE(name);
    std::unique_ptr<i_dir::iterator> entry = Entry(name);
    ASSERT_TRUE(entry);
    ASSERT_EQ(static_cast<int>(entry->FileType()), kind);
    AutoRef<FileHolder> holders[] = {
        CreateFileHolder(static_cast<const i_dir*>(m_dir.get()), entry.get()),
        CreateFileFolder(static_cast<const rio_dir*>(m_dir.get()),
                         std::unique_ptr<rio_dir>(m_dir->OpenDir(entry.get())).get())};
    for (const AutoRef<FileHolder>& holder : holders) {
      AutoRef<FileDevice> device = InterfaceCast<FileDevice>(holder.get());
      ASSERT_TRUE(device);
      const bool predicates[] = {device->IsFloppy(), device->IsRemovable(), device->IsFixed(),
                                 device->IsRemote(), device->IsCDROM(),     device->IsCDRW(),
                                 device->IsTape(),   device->IsRamdisk(),   device->IsUnknown()};
      for (int i = 0; i < 9; ++i) EXPECT_EQ(predicates[i], i == kind - 129) << i;
      EXPECT_TRUE(InterfaceCast<FolderRead>(holder.get())->IsDevice());
    }
  }
}

TEST_F(HolderCreation, AnIdentifierOfNothingGivesAFileThatDoesNotExist) {
  std::unique_ptr<i_dir::iterator> entry = Entry("plain");
  ASSERT_TRUE(entry);
  std::unique_ptr<file_identifier> id(entry->GetIdentifier());
  entry.reset();
  ASSERT_EQ(Testing::RunShell("rm " + Quote(m_temp.Join("plain"))), 0);
  AutoRef<FileHolder> gone = CreateFileHolder(static_cast<const i_dir*>(m_dir.get()), *id);
  ASSERT_TRUE(gone);
  EXPECT_EQ(Answers(gone.get()), kReadFile);
  EXPECT_FALSE(gone->IsExist());
  AutoRef<FileHolder> rwGone = CreateFileHolder(static_cast<const rio_dir*>(m_dir.get()), *id);
  EXPECT_EQ(Answers(rwGone.get()), kReadWriteFile);
  EXPECT_FALSE(rwGone->IsExist());
  // The directory is left without a pending error.
  EXPECT_FALSE(m_dir->IsErrorPending());
}

TEST_F(HolderCreation, AnEmptyFolderListsNothingAndChildrenOutliveTheirIterator) {
  std::unique_ptr<rio_dir> empty(m_dir->OpenDir(S("empty").GetTerminatedBuffer()));
  FileIteratorImpl<i_dir> none(empty.get());
  EXPECT_FALSE(none.valid());
  EXPECT_FALSE(static_cast<AutoRef<Interface>>(none));

  AutoRef<FileHolder> child;
  {
    auto it = std::make_unique<FileIteratorImpl<rio_dir>>(m_dir.get());
    ASSERT_TRUE(it->valid());
    AutoRef<Interface> item = *it;
    child = InterfaceCast<FileHolder>(item.get());
  }
  m_dir.reset();
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->IsExist());
  EXPECT_FALSE(Utf8(child->GetName()).empty());
}

// Sorts holders with the ordering the holders use.
std::vector<std::string> Sorted(std::vector<AutoRef<FileHolder>> holders) {
  std::sort(holders.begin(), holders.end(), [](const AutoRef<FileHolder>& a, const AutoRef<FileHolder>& b) {
    return a->Less(b.get());
  });
  std::vector<std::string> out;
  for (const AutoRef<FileHolder>& h : holders) {
    const bool file = static_cast<bool>(InterfaceCast<FileRead>(h.get()));
    const bool device = !file && InterfaceCast<FolderRead>(h.get())->IsDevice();
    out.push_back(std::string(file ? "file " : device ? "device " : "folder ") + Utf8(h->GetName()));
  }
  return out;
}

TEST(HolderOrdering, DevicesThenFoldersThenFilesEachCaseInsensitively) {
  Testing::TempDir temp;
  ASSERT_EQ(Testing::RunShell("set -e; cd " + Quote(temp.Path()) +
                              "; mkdir tree other; cd tree; mkdir b 'Z:' A 'c:'; printf x > ../other/A"),
            0);
  DriveTree tree(temp.Join("tree"));
  posix_dir other(temp.Join("other"));
  std::vector<AutoRef<FileHolder>> holders;
  {
    std::unique_ptr<FileIteratorImpl<i_dir>> it(new FileIteratorImpl<i_dir>(&tree));
    for (; it->valid(); it->next()) {
      AutoRef<Interface> item = *it;
      holders.push_back(InterfaceCast<FileHolder>(item.get()));
    }
  }
  std::unique_ptr<i_dir::iterator> file(other.GetIterator(S("A").GetTerminatedBuffer()));
  ASSERT_TRUE(file);
  holders.push_back(CreateFileHolder(static_cast<const i_dir*>(&other), file.get()));
  ASSERT_EQ(holders.size(), 5u);
  const std::vector<std::string> expected = {"device c:", "device Z:", "folder A", "folder b", "file A"};
  EXPECT_EQ(Sorted(holders), expected);
  std::reverse(holders.begin(), holders.end());
  EXPECT_EQ(Sorted(holders), expected);
  // A file never sorts before a folder, whatever the names.
  EXPECT_FALSE(holders.front()->Less(holders.back().get()));
}

TEST(HolderOrdering, NamesSortAsPythonsCasefoldOrders) {
  ASSERT_EQ(Testing::MissingPrograms({"python3"}), "");
  Testing::TempDir temp;
  // Full folding matters for the sharp s and the ligature; the rest mixes
  // cases, accents and scripts.
  const std::vector<std::string> names = {
      "stra\xc3\x9f" "a", "strassb", "\xef\xac\x81le", "filz", "fila", "\xc3\x84rger", "apfel", "Zebra", "ABC",
      "\xc3\xa9" "clair", "\xce\xa3\xce\x8a\xce\xa3\xce\xa5\xce\xa6\xce\x9f\xce\xa3", "\xcf\x83\xce\xb1", "Ob", "oa"};
  std::string list;
  for (const std::string& name : names) {
    std::ofstream(temp.Join(name)) << "x";
    list += name + "\n";
  }
  std::ofstream(temp.Join("..names")) << list;
  const std::string sorted = Testing::Capture(
      "python3 -c 'import sys\n"
      "names=open(sys.argv[1],encoding=\"utf-8\").read().split(\"\\n\")[:-1]\n"
      "print(\"\\n\".join(\"file \"+n for n in sorted(names,key=str.casefold)))' " +
      Quote(temp.Join("..names")));
  std::vector<std::string> expected;
  for (std::size_t start = 0; start < sorted.size();) {
    const std::size_t end = sorted.find('\n', start);
    expected.push_back(sorted.substr(start, end - start));
    start = end == std::string::npos ? sorted.size() : end + 1;
  }
  ASSERT_EQ(expected.size(), names.size());

  posix_dir dir(temp.Path());
  std::vector<AutoRef<FileHolder>> holders;
  for (const std::string& name : names) {
    std::unique_ptr<i_dir::iterator> entry(dir.GetIterator(S(name).GetTerminatedBuffer()));
    ASSERT_TRUE(entry) << name;
    holders.push_back(CreateFileHolder(static_cast<const i_dir*>(&dir), entry.get()));
  }
  EXPECT_EQ(Sorted(holders), expected);
  // Names equal but for case are not less than each other.
  std::ofstream(temp.Join("abc")) << "x";
  std::unique_ptr<i_dir::iterator> lower(dir.GetIterator(S("abc").GetTerminatedBuffer()));
  ASSERT_TRUE(lower);
  AutoRef<FileHolder> abc = CreateFileHolder(static_cast<const i_dir*>(&dir), lower.get());
  ASSERT_EQ(Utf8(holders[8]->GetName()), "ABC");
  EXPECT_FALSE(abc->Less(holders[8].get()));
  EXPECT_FALSE(holders[8]->Less(abc.get()));
  EXPECT_TRUE(holders[13]->Less(holders[12].get()));  // "oa" before "Ob"
}

}  // namespace file_creation_test
