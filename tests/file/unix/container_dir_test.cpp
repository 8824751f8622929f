#include "file/unix/container_dir.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/cat.h"
#include "testing/temp_dir.h"
#include "tests/file/unix/file_unix_test_util.h"

namespace container_dir_test {

using FileUnixTest::W;

std::string N(const unsigned short* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}

// An entry over a real directory; counts how often it was asked for a path.
class DirEntry : public EntryPoint {
 public:
  DirEntry(ContainerDirManager* owner, const char* prefix, const std::string& name, std::string path,
           bool visible = true, unsigned int failWith = 0)
      : EntryPoint(owner, prefix), m_name(W(name)), m_path(std::move(path)), m_visible(visible),
        m_failWith(failWith) {}
  rio_dir* GetDir(const unsigned short* path) override {
    ++asked;
    if (m_path.empty()) {
      if (m_failWith) SetError(Common::Error(COMMON_LOCATION, m_failWith));
      return nullptr;
    }
    // The rest of the path after the prefix, below the directory.
    std::string rest = N(path).substr(m_entryPrefix.size());
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    return new posix_dir(rest.empty() ? m_path : m_path + "/" + rest);
  }
  rio_dir* GetDir() override { return m_path.empty() ? nullptr : new posix_dir(m_path); }
  long long GetSize() override { return 7; }
  const unsigned short* GetName() const override { return m_name.c_str(); }
  file_type GetType() const override { return FILE_TYPE_LOCAL_DRIVE; }
  bool IsVisible() override { return m_visible; }
  int asked = 0;

 private:
  Common::WString m_name;
  std::string m_path;
  bool m_visible;
  unsigned int m_failWith;
};

std::vector<std::string> List(i_dir* dir) {
  std::vector<std::string> names;
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  EXPECT_TRUE(it);
  while (it && !it->IsErrorPending()) {
    names.push_back(N(it->FileName()));
    it->Next();
  }
  if (it) {
    EXPECT_EQ(it->GetError().GetCode(), File::kEof);
  }
  return names;
}

class Containers : public ::testing::Test {
 protected:
  Testing::TempDir m_a, m_b;
};

TEST_F(Containers, OnlyTheFirstClaimantOfAPathIsAsked) {
  ASSERT_EQ(system(("printf A > " + m_a.Join("f")).c_str()), 0);
  struct Case {
    const char* path;
    int claimant;  // index of the entry that must be asked, -1 none
    unsigned int code;
    std::string dir;  // expected native path of the answer
  };
  const std::vector<Case> cases = {
      {"dev1:/", 0, 0, m_a.Path()},
      {"dev1:/sub", 0, 0, m_a.Path() + "/sub"},
      {"dev2:", 2, File::kNotFound, ""},        // claimant gives nothing, no error
      {"dev3:/x", 3, File::kAccessDenied, ""},  // claimant's own error
      {"smb://host", -1, File::kNotFound, ""},  // nobody claims
      {"dev", -1, File::kNotFound, ""},          // shorter than every prefix
  };
  for (const Case& c : cases) {
    ContainerDirManager root(FILE_TYPE_DRIVES_ROOT, nullptr, nullptr);
    std::vector<DirEntry*> entries = {
        new DirEntry(&root, "dev1:", "dev1", m_a.Path()),
        new DirEntry(&root, "dev1:", "again", m_b.Path()),  // never reached
        new DirEntry(&root, "dev2:", "dev2", ""),
        new DirEntry(&root, "dev3:", "dev3", "", true, File::kAccessDenied),
    };
    ContainerDir dir(&root);
    std::unique_ptr<rio_dir> got(dir.OpenDir(W(c.path).c_str()));
    const Common::Error error = dir.GetError();
    EXPECT_EQ(error.GetCode(), c.code) << c.path;
    EXPECT_EQ(root.IsErrorPending(), false) << c.path;
    for (std::size_t i = 0; i < entries.size(); ++i)
      EXPECT_EQ(entries[i]->asked, static_cast<int>(i) == c.claimant ? 1 : 0) << c.path << " entry " << i;
    auto* posix = dynamic_cast<posix_dir*>(got.get());
    EXPECT_EQ(posix ? posix->Path() : std::string(), c.dir) << c.path;
  }
}

TEST_F(Containers, ListingSkipsInvisibleEntriesAfterTheFirst) {
  struct Case {
    std::vector<bool> visible;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{false}, {"e0"}},  // the first entry is not tested
      {{true, false, false}, {"e0"}},
      {{false, true, false, true, false}, {"e0", "e1", "e3"}},
  };
  for (const Case& c : cases) {
    ContainerDirManager root(FILE_TYPE_DRIVES_ROOT, nullptr, nullptr);
    for (std::size_t i = 0; i < c.visible.size(); ++i)
      new DirEntry(&root, "x", Testing::Cat("e", std::to_string(i)), m_a.Path(), c.visible[i]);
    ContainerDir dir(&root);
    EXPECT_EQ(List(&dir), c.listed);
  }
}

TEST_F(Containers, IteratorsAndIdentifiersHoldPositionsThatSurviveAReplacedList) {
  ContainerDirManager root(FILE_TYPE_DRIVES_ROOT, nullptr, nullptr);
  new DirEntry(&root, "a:", "a", m_a.Path());
  auto* second = new DirEntry(&root, "b:", "b", m_b.Path(), false);
  ContainerDir dir(&root);
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  ASSERT_EQ(N(it->FileName()), "a");
  EXPECT_EQ(it->Size(), 7);
  EXPECT_EQ(it->FileType(), FILE_TYPE_LOCAL_DRIVE);
  EXPECT_TRUE(it->HasSubdirectories());
  std::unique_ptr<file_identifier> first(it->GetIdentifier());
  // The manager's own iterator stands on an invisible entry too.
  std::unique_ptr<i_dir::iterator> self(root.GetSelfIterator(second));
  ASSERT_TRUE(self);
  EXPECT_EQ(N(self->FileName()), "b");
  std::unique_ptr<file_identifier> last(self->GetIdentifier());
  std::unique_ptr<file_identifier> copy(last->Clone());
  EXPECT_EQ(dir.CompareIDs(last.get(), copy.get()), 0);
  EXPECT_EQ(dir.CompareIDs(first.get(), last.get()), 1);
  EXPECT_EQ(dir.CompareIDs(last.get(), first.get()), -1);
  EXPECT_EQ(dir.CompareIDs(first.get(), nullptr), 1);
  std::unique_ptr<i_dir::iterator> fromId(dir.GetIterator(last.get()));
  EXPECT_EQ(N(fromId->FileName()), "b");
  // Any other identifier stands on the local file system's root.
  posix_dir local(m_a.Path());
  std::unique_ptr<i_dir::iterator> localIt(local.GetSelfIterator());
  ASSERT_TRUE(localIt);
  std::unique_ptr<file_identifier> localId(localIt->GetIdentifier());
  for (const file_identifier* other : {static_cast<const file_identifier*>(localId.get()),
                                       static_cast<const file_identifier*>(nullptr)}) {
    std::unique_ptr<i_dir::iterator> osRoot(dir.GetIterator(other));
    ASSERT_TRUE(osRoot);
    EXPECT_EQ(N(osRoot->FileName()), "/");
    EXPECT_EQ(osRoot->FileType(), FILE_TYPE_DIRECTORY);
  }
  DirEntry stranger(&root, "z:", "z", "");
  {
    // Not listed by this manager: no iterator and no error.
    ContainerDirManager other(FILE_TYPE_DRIVES_ROOT, nullptr, nullptr);
    EXPECT_EQ(other.GetSelfIterator(second), nullptr);
    EXPECT_FALSE(other.IsErrorPending());
  }
  // The refresh takes the list away: held positions are now the end.
  auto old = root.TakeEntries();
  EXPECT_EQ(it->FileName(), nullptr);
  EXPECT_EQ(it->GetError().GetCode(), File::kEof);
  EXPECT_EQ(self->FileType(), FILE_TYPE_REGULAR);
  EXPECT_EQ(self->GetError().GetCode(), File::kEof);
  std::unique_ptr<i_dir::iterator> stale(dir.GetIterator(last.get()));
  EXPECT_EQ(stale->GetError().GetCode(), File::kEof);
  std::unique_ptr<rio_dir> none(dir.OpenDir(fromId.get()));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(dir.GetError().GetCode(), File::kOpenError);
  // `stranger` registered itself too; the list no longer owns it.
  for (auto& e : old)
    if (e.get() == &stranger) (void)e.release();
}

TEST_F(Containers, RefusedOperationsLeaveTheContainerUnchanged) {
  ContainerDirManager root(FILE_TYPE_DRIVES_ROOT, nullptr, nullptr);
  new DirEntry(&root, "a:", "a", m_a.Path());
  ContainerDir dir(&root);
  const Common::WString name = W("a:/f");
  struct Case {
    const char* what;
    void (*run)(ContainerDir&, const unsigned short*);
    unsigned int code;
  };
  const Case cases[] = {
      {"Remove", [](ContainerDir& d, const unsigned short* n) { d.Remove(n); }, File::kRemoveError},
      {"Rename", [](ContainerDir& d, const unsigned short* n) { d.Rename(n, n); }, File::kUnsupported},
      {"CreateHardLink", [](ContainerDir& d, const unsigned short* n) { d.CreateHardLink(n, n); },
       File::kUnsupported},
      {"RemoveDir", [](ContainerDir& d, const unsigned short* n) { d.RemoveDir(n); }, File::kUnsupported},
      {"CreateDir", [](ContainerDir& d, const unsigned short* n) { d.CreateDir(n, nullptr); },
       File::kUnsupported},
      {"Create", [](ContainerDir& d, const unsigned short* n) { EXPECT_EQ(d.Create(n, false, nullptr), nullptr); },
       File::kUnsupported},
      {"OpenO", [](ContainerDir& d, const unsigned short* n) { EXPECT_EQ(d.OpenO(n, false), nullptr); },
       File::kUnsupported},
      {"OpenDir(id)",
       [](ContainerDir& d, const unsigned short*) {
         ContainerDir::identifier id(0);
         EXPECT_EQ(d.OpenDir(&id), nullptr);
       },
       File::kUnsupported},
      {"OpenI(id)",
       [](ContainerDir& d, const unsigned short*) {
         ContainerDir::identifier id(0);
         EXPECT_EQ(d.OpenI(&id, false), nullptr);
       },
       File::kUnsupported},
      {"OpenSpecialDir",
       [](ContainerDir& d, const unsigned short*) { EXPECT_EQ(d.OpenSpecialDir(FILE_TYPE_OPAQUE_DIR), nullptr); },
       File::kUnsupported},
  };
  for (const Case& c : cases) {
    c.run(dir, name.c_str());
    EXPECT_EQ(dir.GetError().GetCode(), c.code) << c.what;
  }
  EXPECT_EQ(Testing::Capture("ls -A " + m_a.Path()), "");
}

TEST_F(Containers, OpensFilesAndDirectoriesThroughTheEntries) {
  ASSERT_EQ(system(("mkdir " + m_a.Join("sub") + " && printf hello > " + m_a.Join("sub/f")).c_str()), 0);
  ContainerDirManager root(FILE_TYPE_DRIVES_ROOT, nullptr, nullptr);
  new DirEntry(&root, "a:", "a", m_a.Path());
  ContainerDir dir(&root);
  // A path: the directory part through the entry, the name left at the file.
  Common::WString path = W("a:/sub/f");
  const unsigned short* name = path.c_str();
  std::unique_ptr<rio_dir> parent(dir.OpenDirOfFile(name));
  ASSERT_TRUE(parent);
  EXPECT_EQ(N(name), "f");
  EXPECT_EQ(dynamic_cast<posix_dir*>(parent.get())->Path(), m_a.Path() + "/sub");
  // Ending in "/": that directory, an empty name.
  Common::WString slash = W("a:/sub/");
  name = slash.c_str();
  parent.reset(dir.OpenDirOfFile(name));
  ASSERT_TRUE(parent);
  EXPECT_EQ(*name, 0);
  // No "/": the working directory, the name unchanged.
  Common::WString bare = W("f");
  name = bare.c_str();
  parent.reset(dir.OpenDirOfFile(name));
  ASSERT_TRUE(parent);
  EXPECT_EQ(name, bare.c_str());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(dynamic_cast<posix_dir*>(parent.get())->Path(), cwd);
  // A file read through the container.
  std::unique_ptr<ri_file> file(dir.OpenI(path.c_str(), true));
  ASSERT_TRUE(file) << dir.GetError().GetCode();
  char buffer[8] = {};
  unsigned long done = 0;
  file->Read(buffer, sizeof buffer, done);
  EXPECT_EQ(std::string(buffer, done), "hello");
  // A missing file: the inner directory's error, moved into the container.
  Common::WString missing = W("a:/sub/nothing");
  EXPECT_EQ(dir.OpenI(missing.c_str(), true), nullptr);
  EXPECT_EQ(dir.GetError().GetCode(), File::kNotFound);
  // The directory behind a listed entry.
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  std::unique_ptr<rio_dir> behind(dir.OpenDir(it.get()));
  ASSERT_TRUE(behind);
  EXPECT_EQ(dynamic_cast<posix_dir*>(behind.get())->Path(), m_a.Path());
  EXPECT_EQ(dir.OpenDir(static_cast<i_dir::iterator*>(nullptr)), nullptr);
  EXPECT_EQ(dir.GetError().GetCode(), File::kOpenError);
  // An iterator on one entry, by its path.
  Common::WString top = W("a:/sub");
  std::unique_ptr<i_dir::iterator> one(dir.GetIterator(top.c_str()));
  ASSERT_TRUE(one);
  EXPECT_EQ(N(one->FileName()), "sub");
  Common::WString nobody = W("q:/");
  EXPECT_EQ(dir.GetIterator(nobody.c_str()), nullptr);
  EXPECT_EQ(dir.GetError().GetCode(), File::kNotFound);
}

TEST_F(Containers, NestedContainersGoUpAndDownAndCompare) {
  static const unsigned short kNet[] = {'N', 'e', 't', 0};
  ContainerDirManager root(FILE_TYPE_DRIVES_ROOT, nullptr, nullptr);
  auto* netManager = new ContainerDirManager(static_cast<file_type>(139), kNet, &root);
  auto* net = new ContainerDirEntryPoint(&root, netManager, kNet);
  new DirEntry(netManager, "smb://", "smb", m_b.Path());
  EXPECT_EQ(net->GetType(), static_cast<file_type>(139));
  EXPECT_EQ(N(net->GetName()), "Net");
  ContainerDir top(&root);
  // The nested entry claims what its own entries claim, and hands errors up.
  Common::WString share = W("smb://host");
  std::unique_ptr<rio_dir> shareDir(top.OpenDir(share.c_str()));
  ASSERT_TRUE(shareDir);
  Common::WString nfs = W("nfs://host");
  EXPECT_EQ(top.OpenDir(nfs.c_str()), nullptr);
  EXPECT_EQ(top.GetError().GetCode(), File::kNotFound);

  std::unique_ptr<i_dir::iterator> it(top.GetIterator());
  std::unique_ptr<rio_dir> inside(top.OpenDir(it.get()));
  ASSERT_TRUE(dynamic_cast<ContainerDir*>(inside.get()));
  const Common::WString dot = W("."), dotDot = W("..");
  std::unique_ptr<rio_dir> same(inside->OpenDir(dot.c_str()));
  std::unique_ptr<rio_dir> up(inside->OpenDir(dotDot.c_str()));
  ASSERT_TRUE(same && up);
  EXPECT_EQ(inside->CompareDir(same.get()), DIR_COMPARE_SAME);
  EXPECT_EQ(inside->CompareDir(up.get()), DIR_COMPARE_UNRELATED);
  EXPECT_EQ(top.CompareDir(up.get()), DIR_COMPARE_SAME);
  EXPECT_EQ(top.CompareDir(nullptr), DIR_COMPARE_INSIDE);
  posix_dir local(m_a.Path());
  EXPECT_EQ(top.CompareDir(&local), DIR_COMPARE_INSIDE);
  EXPECT_EQ(top.OpenDir(dotDot.c_str()), nullptr);  // the root has no parent
  EXPECT_FALSE(top.IsErrorPending());
  std::unique_ptr<i_dir::iterator> self(inside->GetSelfIterator());
  EXPECT_EQ(N(self->DisplayName()), "Net");
  EXPECT_EQ(N(self->FileName()), "");
  EXPECT_EQ(self->FileType(), static_cast<file_type>(139));
  EXPECT_EQ(self->GetIdentifier(), nullptr);
}

class CountingSink : public i_dir::notification {
 public:
  explicit CountingSink(int* calls) : m_calls(calls) {}
  void Handler(i_dir* changed) override {
    ++*m_calls;
    EXPECT_TRUE(dynamic_cast<ContainerDir*>(changed));
  }

 private:
  int* m_calls;
};

TEST_F(Containers, OnlyTheRootNotifiesAndOnlyOncePerArming) {
  int calls = 0;
  auto* sink = new CountingSink(&calls);
  {
    ContainerDirManager root(FILE_TYPE_DRIVES_ROOT, nullptr, nullptr);
    ContainerDirManager net(static_cast<file_type>(139), nullptr, &root);
    ContainerDir rootDir(&root), netDir(&net);
    netDir.EnableNotification(sink);
    EXPECT_EQ(netDir.GetError().GetCode(), File::kUnsupported);
    netDir.ResumeNotification();
    EXPECT_EQ(netDir.GetError().GetCode(), File::kUnsupported);
    EXPECT_FALSE(net.DeliverNotification());

    rootDir.EnableNotification(sink);
    EXPECT_FALSE(rootDir.IsErrorPending());
    EXPECT_TRUE(root.DeliverNotification());
    EXPECT_FALSE(root.DeliverNotification());
    EXPECT_EQ(calls, 1);
    rootDir.ResumeNotification();
    EXPECT_TRUE(root.DeliverNotification());
    EXPECT_EQ(calls, 2);
    rootDir.EnableNotification(nullptr);
    rootDir.ResumeNotification();
    EXPECT_FALSE(root.DeliverNotification());
    rootDir.EnableNotification(sink);
  }
  // The destroyed manager gave its reference back: ours is the last.
  EXPECT_EQ(sink->AddRef(), 2);
  sink->Release();
  sink->Release();
}

TEST(ContainerPaths, LastComponent) {
  struct Case {
    const char* path;
    int offset;  // -1: no "/"
  };
  for (const Case& c : {Case{"a/b/c", 4}, Case{"a/b/", 4}, Case{"/", 1}, Case{"abc", -1}, Case{"", -1},
                        Case{"dev1:/photos", 6}}) {
    const Common::WString path = W(c.path);
    const unsigned short* last = GetLastComponent(path.c_str());
    EXPECT_EQ(last ? static_cast<int>(last - path.c_str()) : -1, c.offset) << c.path;
  }
  EXPECT_EQ(GetLastComponent(nullptr), nullptr);
}

TEST(ContainerPaths, PrefixClaims) {
  ContainerDirManager root(FILE_TYPE_DRIVES_ROOT, nullptr, nullptr);
  struct Entry : EntryPoint {
    using EntryPoint::EntryPoint;
    rio_dir* GetDir(const unsigned short*) override { return nullptr; }
    rio_dir* GetDir() override { return nullptr; }
    const unsigned short* GetName() const override { return nullptr; }
    file_type GetType() const override { return FILE_TYPE_DIRECTORY; }
  };
  auto* slash = new Entry(&root, "/");
  auto* device = new Entry(&root, "sdz1:/");
  auto* any = new Entry(&root, "");
  struct Case {
    EntryPoint* entry;
    const char* path;
    bool claimed;
  };
  for (const Case& c : {Case{slash, "/", true}, Case{slash, "/etc", true}, Case{slash, "etc", false},
                        Case{device, "sdz1:/", true}, Case{device, "sdz1:/x", true}, Case{device, "sdz1:", false},
                        Case{device, "sdz", false}, Case{any, "", true}, Case{any, "x", true}}) {
    EXPECT_EQ(c.entry->IsYour(W(c.path).c_str()), c.claimed) << c.path;
  }
  EXPECT_TRUE(root.IsYour(W("x").c_str()));
}

}  // namespace
