// File holders over the local directory, checked against stat and realpath
// on a tree that coreutils made: names, sizes, times to the millisecond,
// link and hidden flags, full paths, vanished entries, tree comparison and
// equality, the output holder, and every class's interface table.

#include "processor/file/file_holder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "file/unix/posix_dir.h"
#include "processor/error.h"
#include "processor/file/file_creation.h"
#include "processor/file/file_impl.h"
#include "processor/file/folder_impl.h"
#include "tests/processor/file/file_model_fixture.h"

namespace file_holder_test {

using namespace Processor;
using FileModelTest::S;
using FileModelTest::Utf8;
using Testing::Quote;

// The code of the FileHolderError (or other Processor::Error) `body` throws;
// 0 when it throws none.
template <class Body>
unsigned int ThrownCode(Body body) {
  try {
    body();
  } catch (const Processor::Error& error) {
    return error.GetCode();
  }
  return 0;
}

class FileHolders : public ::testing::Test {
 protected:
  void SetUp() override {
    FileModelTest::MakeTree(m_temp.Path());
    m_dir = std::make_unique<posix_dir>(m_temp.Path());
    m_root = CreateFileRoot(static_cast<const i_dir*>(m_dir.get()));
    ASSERT_TRUE(m_root);
    m_folder = m_root.QueryInterface<FolderRead>();
    ASSERT_TRUE(m_folder);
  }
  AutoRef<FileHolder> Find(const std::string& path) const { return m_folder->GetFileByPath(S(path)); }
  std::string Stat(const std::string& name, const char* format) const {
    return Testing::Capture("cd " + Quote(m_temp.Path()) + " && stat -c '" + format + "' -- " + Quote(name));
  }
  // A stat time with milliseconds ("%.3Y") as milliseconds.
  double StatMs(const std::string& name, const char* format) const {
    return std::round(std::stod(Stat(name, format)) * 1000.0);
  }

  Testing::TempDir m_temp;
  std::unique_ptr<posix_dir> m_dir;
  AutoRef<FileHolder> m_root;
  AutoRef<FolderRead> m_folder;
};

TEST_F(FileHolders, NamesSizesAndTimesEqualWhatStatShows) {
  const std::vector<std::string> names = {"plain.txt", "sparse.bin", "dir", "link", ".hidden",
                                          FileModelTest::LongName(), FileModelTest::NonAsciiName()};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    AutoRef<FileHolder> holder = Find(name);
    ASSERT_TRUE(holder);
    EXPECT_TRUE(holder->IsExist());
    EXPECT_EQ(Utf8(holder->GetName()) + " " + std::to_string(holder->GetSize()) + "\n", Stat(name, "%n %s"));
    EXPECT_EQ(holder->ModificationTime().GetValue(), StatMs(name, "%.3Y"));
    EXPECT_EQ(holder->AccessTime().GetValue(), StatMs(name, "%.3X"));
    // The whole seconds as stat prints them.
    EXPECT_EQ(std::to_string(static_cast<long long>(holder->ModificationTime().GetValue() / 1000)) + " " +
                  std::to_string(static_cast<long long>(holder->AccessTime().GetValue() / 1000)) + "\n",
              Stat(name, "%Y %X"));
    EXPECT_EQ(holder->IsLink(), name == "link");
    EXPECT_EQ(holder->IsHidden(), name == ".hidden");
    // realpath would follow the link; -s names the link itself.
    const std::string real = Testing::Capture("cd " + Quote(m_temp.Path()) + " && realpath " +
                                              (name == "link" ? "-s " : "") + "-- " + Quote(name));
    EXPECT_EQ(Utf8(holder->GetFullPath()) + "\n", name == "dir" ? real.substr(0, real.size() - 1) + "/\n" : real);
  }
  // Milliseconds pass unchanged: the dates touch set, to the millisecond.
  EXPECT_EQ(Find("plain.txt")->ModificationTime().GetValue(), FileModelTest::kPlainModified);
  EXPECT_EQ(Find("plain.txt")->AccessTime().GetValue(), FileModelTest::kPlainAccessed);
  EXPECT_EQ(Find("sparse.bin")->GetSize(), 3ll << 20);
}

TEST_F(FileHolders, AVanishedEntryIsNotThereAndEveryAttributeSaysSo) {
  AutoRef<FileHolder> file = Find("plain.txt");
  AutoRef<FileHolder> folder = Find("dir/sub");
  ASSERT_TRUE(file && folder);
  std::unique_ptr<file_identifier> id(file.QueryInterface<FileHolderImplIBase>()->GetIdentifier()->Clone());
  AutoRef<FileReadWriteImpl> writable(new FileReadWriteImpl(m_dir.get(), id.get()));
  ASSERT_EQ(Testing::RunShell("rm -r " + Quote(m_temp.Join("plain.txt")) + " " + Quote(m_temp.Join("dir/sub"))), 0);

  for (FileHolder* holder : {file.get(), folder.get(), static_cast<FileHolder*>(writable.get())}) {
    EXPECT_FALSE(holder->IsExist());
    EXPECT_EQ(ThrownCode([&] { (void)holder->GetName(); }), kFileHolderNotExistCode);
    // A folder's path is its directory's, which does not look at the disk.
    if (holder != folder.get()) {
      EXPECT_EQ(ThrownCode([&] { (void)holder->GetFullPath(); }), kFileHolderNotExistCode);
    }
    EXPECT_EQ(ThrownCode([&] { (void)holder->GetSize(); }), kFileHolderNotExistCode);
    EXPECT_EQ(ThrownCode([&] { (void)holder->ModificationTime(); }), kFileHolderNotExistCode);
    EXPECT_EQ(ThrownCode([&] { (void)holder->IsLink(); }), kFileHolderNotExistCode);
  }
  EXPECT_EQ(ThrownCode([&] { writable->Rename(S("other.txt")); }), kFileHolderNotExistCode);
  Processor::String text;
  try {
    (void)file->GetName();
  } catch (const FileHolderError& error) {
    text = Processor::String(error.GetText());
  }
  EXPECT_FALSE(text.isEmpty());
}

TEST_F(FileHolders, TreeComparisonTellsTheSameEntryWhatLiesBelowAndAnythingElse) {
  Testing::TempDir other;
  FileModelTest::MakeTree(other.Path());
  posix_dir otherDir(other.Path());
  AutoRef<FileHolder> otherRoot = CreateFileRoot(static_cast<const i_dir*>(&otherDir));
  AutoRef<FileHolder> otherPlain = otherRoot.QueryInterface<FolderRead>()->GetFileByPath(S("plain.txt"));
  AutoRef<FileHolder> root2 = CreateFileRoot(static_cast<const i_dir*>(m_dir.get()));

  struct Case {
    const char* what;
    AutoRef<FileHolder> a, b;
    int expected;
  };
  const std::vector<Case> cases = {
      {"one file by two holders", Find("plain.txt"), Find("plain.txt"), 1},
      {"one folder by two holders", m_root, root2, 1},
      {"two files of one folder", Find("plain.txt"), Find(".hidden"), 0},
      {"folder and its sub-folder", Find("dir"), Find("dir/sub"), 2},
      {"sub-folder and its folder", Find("dir/sub"), Find("dir"), 0},
      {"folder and a file in it", Find("dir/sub"), Find("dir/sub/deep.txt"), 2},
      {"folder and a file deeper down", m_root, Find("dir/sub/deep.txt"), 2},
      {"file and its folder", Find("dir/sub/deep.txt"), Find("dir/sub"), 0},
      {"file and a file deeper down", Find("plain.txt"), Find("dir/sub/deep.txt"), 2},
      {"file and a file higher up", Find("dir/sub/deep.txt"), Find("plain.txt"), 0},
      {"files of two trees", Find("plain.txt"), otherPlain, 0},
      {"roots of two trees", m_root, otherRoot, 0},
      {"folder and a file of another tree", m_root, otherPlain, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.a && c.b);
    EXPECT_EQ(TreeCompareFileHolders(c.a.get(), c.b.get()), c.expected);
    EXPECT_EQ(c.a.QueryInterface<CompareTree>()->Compare(c.b.get()), c.expected);
    // Equality is exactly the same entry.
    EXPECT_EQ(c.a->Equal(c.b.get()), c.expected == 1);
    EXPECT_EQ(c.a.QueryInterface<Processor::Compare>()->Equal(static_cast<Interface*>(c.b.get())), c.expected == 1);
  }
  for (const AutoRef<FileHolder>& h : {m_root, Find("plain.txt"), Find("dir")}) {
    EXPECT_TRUE(h->Equal(h.get()));
    EXPECT_EQ(TreeCompareFileHolders(h.get(), h.get()), 1);
  }
}

TEST_F(FileHolders, TheOwnerIsARootFolderOnTheFoldersDirectory) {
  AutoRef<FileHolder> deep = Find("dir/sub/deep.txt");
  AutoRef<FileHolder> owner = deep->GetOwner();
  ASSERT_TRUE(owner);
  EXPECT_EQ(Utf8(owner->GetFullPath()), m_temp.Path() + "/dir/sub/");
  EXPECT_TRUE(owner.QueryInterface<FolderRead>());
  EXPECT_FALSE(owner->GetOwner());  // one step long
  EXPECT_EQ(TreeCompareFileHolders(owner.get(), deep.get()), 2);
  EXPECT_FALSE(m_root->GetOwner());
  EXPECT_EQ(m_root.QueryInterface<FileHolderImplIBase>()->GetOwnerDir(), nullptr);
  EXPECT_EQ(Utf8(m_root->GetFullPath()), m_temp.Path() + "/");
}

TEST_F(FileHolders, AnOutputHolderKnowsOnlyItsPlace) {
  AutoRef<FileHolder> out(new FileHolderImplO<o_dir>(m_dir.get()));
  const std::vector<std::function<void()>> queries = {
      [&] { (void)out->GetName(); },          [&] { (void)out->GetDisplayName(); },
      [&] { (void)out->GetFullPath(); },      [&] { (void)out->IsExist(); },
      [&] { (void)out->IsLink(); },           [&] { (void)out->IsHidden(); },
      [&] { (void)out->CreationTime(); },     [&] { (void)out->ModificationTime(); },
      [&] { (void)out->AccessTime(); },       [&] { (void)out->GetSize(); },
  };
  for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(ThrownCode(queries[i]), kFileHolderUnsupportedCode) << i;
  EXPECT_NE(out.QueryInterface<FileHolderImplOBase>()->GetOwnerDir(), nullptr);
  EXPECT_TRUE(out->GetOwner());
  EXPECT_TRUE(out->Equal(out.get()));
  AutoRef<FileHolder> plain = Find("plain.txt");
  EXPECT_FALSE(out->Equal(plain.get()));
  EXPECT_FALSE(plain->Equal(out.get()));
  EXPECT_EQ(ThrownCode([&] { TreeCompareFileHolders(out.get(), plain.get()); }), kNullReferenceCode);
  EXPECT_EQ(ThrownCode([&] { TreeCompareFileHolders(plain.get(), out.get()); }), kNullReferenceCode);
  EXPECT_EQ(ThrownCode([&] { plain.QueryInterface<CompareTree>()->Compare(out.get()); }), kNullReferenceCode);

  AutoRef<FileHolder> nowhere(new FileHolderImplO<o_dir>(nullptr));
  EXPECT_FALSE(nowhere->GetOwner());
  EXPECT_EQ(nowhere.QueryInterface<FileHolderImplOBase>()->GetOwnerDir(), nullptr);
}

TEST_F(FileHolders, FoldersSortBeforeFilesAndNamesIgnoreCase) {
  AutoRef<FileHolder> dir = Find("dir");
  AutoRef<FileHolder> plain = Find("plain.txt");
  AutoRef<FileHolder> sparse = Find("sparse.bin");
  ASSERT_EQ(Testing::RunShell("cd " + Quote(m_temp.Path()) + " && printf x > Other.txt && mkdir Bdir"), 0);
  AutoRef<FileHolder> upper = Find("Other.txt");
  AutoRef<FileHolder> bdir = Find("Bdir");
  EXPECT_TRUE(dir->Less(plain.get()));
  EXPECT_FALSE(plain->Less(dir.get()));
  EXPECT_TRUE(upper->Less(plain.get()));   // "other" before "plain"
  EXPECT_TRUE(plain->Less(sparse.get()));
  EXPECT_FALSE(sparse->Less(sparse.get()));
  EXPECT_TRUE(bdir->Less(dir.get()));      // "bdir" before "dir"
}

// ---------------------------------------------------------------------------
// Interface tables.

struct Id {
  const char* name;
  unsigned long id;
};

const std::vector<Id>& AllIds() {
  static const std::vector<Id> ids = {
      {"FileHolder", FileHolder::InterfaceId},
      {"FileHolderImplBase", FileHolderImplBase::InterfaceId},
      {"FileHolderImplIBase", FileHolderImplIBase::InterfaceId},
      {"FileHolderImplOBase", FileHolderImplOBase::InterfaceId},
      {"FolderRead", FolderRead::InterfaceId},
      {"FolderWrite", FolderWrite::InterfaceId},
      {"FolderReadWrite", FolderReadWrite::InterfaceId},
      {"FileRead", FileRead::InterfaceId},
      {"FileWrite", FileWrite::InterfaceId},
      {"FileDevice", FileDevice::InterfaceId},
      {"IfaceContainer", IfaceContainer::InterfaceId},
      {"CompareTree", CompareTree::InterfaceId},
      {"Compare", Processor::Compare::InterfaceId},
      {"BrowserItem", 0x9E7B2E10},
      {"TextInterface", 0xADA3DA10},
      {"Credential", 0x8C780610},
  };
  return ids;
}

TEST_F(FileHolders, EachClassAnswersExactlyItsListedInterfaces) {
  AutoRef<FileHolder> plain = Find("plain.txt");
  std::unique_ptr<file_identifier> id(plain.QueryInterface<FileHolderImplIBase>()->GetIdentifier()->Clone());
  AutoRef<FileHolder> out(new FileHolderImplO<o_dir>(m_dir.get()));
  AutoRef<FileHolder> rioFile(new FileReadImpl<rio_dir, rio_file>(m_dir.get(), id.get()));
  AutoRef<FileHolder> readWrite(new FileReadWriteImpl(m_dir.get(), id.get()));
  AutoRef<FileHolder> rioFolder(new FolderReadImpl<rio_dir>(m_dir.get()));

  using Query = std::function<InterfaceResult(unsigned long)>;
  struct Row {
    const char* what;
    Query query;
    const MetaClass* meta;
    std::vector<unsigned long> ids;
  };
  const auto* folder = dynamic_cast<const FolderReadImpl<i_dir>*>(m_root.get());
  ASSERT_NE(folder, nullptr);
  const std::vector<Row> rows = {
      {"FileHolder (own table)", [&](unsigned long i) { return plain->FileHolder::_QueryInterface(i); },
       plain->FileHolder::GetInterfaceClass(), {FileHolder::InterfaceId}},
      {"FileHolderImplBase (own table)",
       [&](unsigned long i) { return folder->FileHolderImplBase::_QueryInterface(i); },
       InterfaceMetaClass<FileHolderImplBase>::GetInstance(), {FileHolderImplBase::InterfaceId}},
      {"FileHolderImplIBase (own table)",
       [&](unsigned long i) { return folder->FileHolderImplIBase::_QueryInterface(i); },
       InterfaceMetaClass<FileHolderImplIBase>::GetInstance(),
       {FileHolderImplIBase::InterfaceId, FileHolderImplBase::InterfaceId, FileHolder::InterfaceId}},
      {"FileHolderImplI<i_dir>", [&](unsigned long i) { return folder->FileHolderImplI<i_dir>::_QueryInterface(i); },
       folder->FileHolderImplI<i_dir>::GetInterfaceClass(),
       {FileHolderImplIBase::InterfaceId, FileHolderImplBase::InterfaceId, FileHolder::InterfaceId,
        CompareTree::InterfaceId, Processor::Compare::InterfaceId}},
      {"FileHolderImplO<o_dir>", [&](unsigned long i) { return out->_QueryInterface(i); }, out->GetInterfaceClass(),
       {FileHolderImplOBase::InterfaceId, FileHolderImplBase::InterfaceId, FileHolder::InterfaceId}},
      {"FolderRead (own table)", [&](unsigned long i) { return folder->FolderRead::_QueryInterface(i); },
       folder->FolderRead::GetInterfaceClass(),
       {FolderRead::InterfaceId, FileHolder::InterfaceId, IfaceContainer::InterfaceId}},
      {"FolderReadImpl<i_dir>", [&](unsigned long i) { return m_root->_QueryInterface(i); },
       m_root->GetInterfaceClass(),
       {FolderRead::InterfaceId, FileHolder::InterfaceId, IfaceContainer::InterfaceId, FileHolderImplIBase::InterfaceId,
        FileHolderImplBase::InterfaceId, CompareTree::InterfaceId, Processor::Compare::InterfaceId}},
      {"FolderReadImpl<rio_dir>", [&](unsigned long i) { return rioFolder->_QueryInterface(i); },
       InterfaceMetaClass<FolderRead>::GetInstance(),
       {FolderRead::InterfaceId, FileHolder::InterfaceId, IfaceContainer::InterfaceId, FileHolderImplIBase::InterfaceId,
        FileHolderImplBase::InterfaceId, CompareTree::InterfaceId, Processor::Compare::InterfaceId}},
      {"FileRead (own table)",
       [&](unsigned long i) { return plain.QueryInterface<FileRead>()->FileRead::_QueryInterface(i); },
       InterfaceMetaClass<FileRead>::GetInstance(), {FileRead::InterfaceId, FileHolder::InterfaceId}},
      {"FileReadImpl<i_dir, i_file>", [&](unsigned long i) { return plain->_QueryInterface(i); },
       plain->GetInterfaceClass(),
       {FileRead::InterfaceId, FileHolder::InterfaceId, FileHolderImplIBase::InterfaceId,
        FileHolderImplBase::InterfaceId, CompareTree::InterfaceId, Processor::Compare::InterfaceId}},
      {"FileReadImpl<rio_dir, rio_file>", [&](unsigned long i) { return rioFile->_QueryInterface(i); },
       InterfaceMetaClass<FileRead>::GetInstance(),
       {FileRead::InterfaceId, FileHolder::InterfaceId, FileHolderImplIBase::InterfaceId,
        FileHolderImplBase::InterfaceId, CompareTree::InterfaceId, Processor::Compare::InterfaceId}},
      {"FileWrite (own table)",
       [&](unsigned long i) { return readWrite.QueryInterface<FileWrite>()->FileWrite::_QueryInterface(i); },
       readWrite.QueryInterface<FileWrite>()->FileWrite::GetInterfaceClass(),
       {FileWrite::InterfaceId, FileHolder::InterfaceId}},
      {"FileReadWriteImpl", [&](unsigned long i) { return readWrite->_QueryInterface(i); },
       InterfaceMetaClass<FileRead>::GetInstance(),
       {FileRead::InterfaceId, FileHolder::InterfaceId, FileHolderImplIBase::InterfaceId,
        FileHolderImplBase::InterfaceId, FileWrite::InterfaceId, CompareTree::InterfaceId,
        Processor::Compare::InterfaceId}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_NE(row.meta, nullptr);
    const std::set<unsigned long> listed(row.ids.begin(), row.ids.end());
    for (const Id& asked : AllIds()) {
      InterfaceResult r = row.query(asked.id);
      EXPECT_EQ(static_cast<bool>(r), listed.count(asked.id) == 1) << asked.name;
      if (r) {
        EXPECT_EQ(r.GetMetaClass()->GetId(), asked.id) << asked.name;
      }
    }
  }
  EXPECT_EQ(out->GetInterfaceClass()->GetId(), FileHolderImplOBase::InterfaceId);
  EXPECT_EQ(folder->FileHolderImplI<i_dir>::GetInterfaceClass()->GetId(), FileHolderImplIBase::InterfaceId);
  EXPECT_EQ(m_root->GetInterfaceClass()->GetId(), FolderRead::InterfaceId);
  EXPECT_EQ(readWrite->GetInterfaceClass()->GetId(), FileRead::InterfaceId);
  EXPECT_EQ(plain->FileHolder::GetInterfaceClass()->GetId(), FileHolder::InterfaceId);
  // The same object behind every view.
  EXPECT_EQ(static_cast<FileHolder*>(readWrite.QueryInterface<FileWrite>().get()), readWrite.get());
}

}  // namespace file_holder_test
