// A point in time's item tree as a directory, over item stores built in
// memory: listings of one folder and of the whole tree, the climb up and
// the look-ups by name, path and identifier, the comparison of folders,
// empty and removed entries, names a crafted tree may carry, a link cycle,
// a long chain of folders and 100,000 siblings.

#include "archive/pit_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "archive/depository.h"
#include "archive/errors.h"
#include "archive/header_item.h"
#include "archive/header_manager.h"
#include "archive/item_store.h"
#include "archive/pit.h"
#include "archive/title.h"
#include "archive/utility.h"
#include "archive_test_util.h"
#include "common/text.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "pit_test_util.h"
#include "testing/per_file_stream_standins.h"
#include "testing/recording_trace_sink.h"

namespace pit_dir_test {

using Archive::Pit;
using Archive::PitDir;
using Archive::PitDirFileIdentifier;
using Archive::PitImpl;
using Archive::Header::Item;
using Archive::Header::Manager;
using Archive::Header::Title;
using ArchiveTest::W;

std::string U8(const unsigned short* text) { return text ? Common::WStringToUtf8(Common::WString(text)) : "<null>"; }
std::string U8(const Common::WString& text) { return Common::WStringToUtf8(text); }
Common::WString Wide(const std::string& text) { return Common::Utf8ToWString(text); }

// A point in time of no archive whose tree the test fills.
struct Tree {
  Tree() {
    Common::Error error;
    auto title = std::make_unique<Title>(W(u"t"), 0, 0, 0, Archive::kFull, 4, nullptr, Title::Information{});
    pit = std::make_unique<PitImpl>(std::make_unique<Manager>(std::move(title), error, nullptr), nullptr);
    EXPECT_TRUE(error.IsSuccess());
    root = pit->GetHeader()->GetTree(error);
    EXPECT_TRUE(root && root->GetStore());
    store = root->GetStore();
  }
  // Kept alive, so that a name other than the path's last piece stays.
  std::shared_ptr<Item> Add(const Common::WString& path, unsigned int type = 0,
                            unsigned int status = Archive::Header::kStatusNew, const Common::WString* name = nullptr) {
    auto item = std::make_shared<Item>(static_cast<file_type>(type));
    item->SetName(name ? *name : Archive::Utility::FullPathGetName(path));
    item->SetStatus(status);
    EXPECT_TRUE(store->InsertItem(path, item)) << U8(path);
    held.push_back(item);
    return item;
  }
  std::shared_ptr<Item> Add(const char* path, unsigned int type = 0,
                            unsigned int status = Archive::Header::kStatusNew) {
    return Add(Wide(path), type, status);
  }
  std::unique_ptr<ri_dir> Root(Pit::IteratorType type = Pit::kInDir) { return pit->GetDir(type); }

  std::unique_ptr<PitImpl> pit;
  std::shared_ptr<Item> root;
  Archive::Header::DataBaseTreeHolder* store = nullptr;
  std::vector<std::shared_ptr<Item>> held;
};

// The names a listing gives, or "null" when there is no iterator; a listing
// must end with 0x40002.
std::vector<std::string> Names(i_dir::iterator* raw) {
  std::unique_ptr<i_dir::iterator> it(raw);
  if (!it) return {"null"};
  std::vector<std::string> out;
  while (!it->IsErrorPending()) {
    out.push_back(U8(it->FileName()));
    it->Next();
  }
  EXPECT_EQ(it->GetError().GetCode(), File::kEof);
  return out;
}

std::vector<std::string> Names(i_dir& dir) { return Names(dir.GetIterator()); }

std::string PathOf(i_dir* dir) { return dir ? U8(dir->FullPath()) : "<none>"; }

std::unique_ptr<ri_dir> Open(i_dir& dir, const char* name) {
  const Common::WString wide = Wide(name);
  return std::unique_ptr<ri_dir>(static_cast<ri_dir*>(dir.OpenDir(wide.c_str())));
}

TEST(PitDir, APathInAFolderJoinsWithOneSeparator) {
  struct Case {
    const char16_t* folder;
    const char16_t* name;
    const char16_t* path;
  } cases[] = {{u"", u"a", u"a"},         {u"/home", u"x", u"/home/x"}, {u"/", u"x", u"/x"},
               {u"/home/", u"/x", u"/home/x"}, {u"", u"/x", u"/x"},         {u"/home", u"", u"/home/"}};
  for (const Case& c : cases) EXPECT_EQ(PitDir::MakePath(W(c.folder), W(c.name)), W(c.path)) << U8(W(c.path));
}

TEST(PitDir, AUnixTreeListsItsRootAndOpensAndClimbsByName) {
  Tree t;
  for (const char* folder : {"/", "/home", "/home/user", "/homework", "/usr"}) t.Add(folder, 128);
  t.Add("/home/user/file.txt");
  t.Add("/homework/x");
  std::unique_ptr<ri_dir> root = t.Root();
  EXPECT_EQ(PathOf(root.get()), "");
  EXPECT_EQ(root->PathSeparator(), u'/');
  EXPECT_EQ(Names(*root), (std::vector<std::string>{"/"}));

  std::unique_ptr<ri_dir> slash = Open(*root, "/");
  EXPECT_EQ(PathOf(slash.get()), "/");
  EXPECT_EQ(Names(*slash), (std::vector<std::string>{"home", "homework", "usr"}));
  std::unique_ptr<ri_dir> home = Open(*slash, "home");
  EXPECT_EQ(PathOf(home.get()), "/home");
  EXPECT_EQ(Names(*home), (std::vector<std::string>{"user"}));
  EXPECT_EQ(PathOf(Open(*home, ".").get()), "/home");
  EXPECT_EQ(PathOf(Open(*home, "..").get()), "/");
  EXPECT_EQ(PathOf(Open(*slash, "..").get()), "");
  std::unique_ptr<ri_dir> up(static_cast<PitDir*>(home.get())->GetParentDir());
  EXPECT_EQ(PathOf(up.get()), "/");
  EXPECT_FALSE(static_cast<PitDir*>(root.get())->GetParentDir());
  EXPECT_EQ(root->GetError().GetCode(), File::kNotFound);
  EXPECT_FALSE(Open(*root, ".."));
  EXPECT_EQ(root->GetError().GetCode(), File::kNotFound);

  // A name that is not there: 0x40011, the store's reason as cause, and
  // the store left clean for the next look-up.
  EXPECT_FALSE(Open(*home, "nobody"));
  const Common::Error missing = home->GetError();
  EXPECT_EQ(missing.GetCode(), File::kNotFound);
  EXPECT_EQ(missing.GetSuberror().GetCode(), Archive::kItzamFailed);
  EXPECT_FALSE(t.store->IsErrorPending());
  EXPECT_EQ(PathOf(Open(*home, "user").get()), "/home/user");
  const Common::WString nobody = W(u"nobody");
  EXPECT_FALSE(home->OpenI(nobody.c_str(), false));
  EXPECT_EQ(home->GetError().GetCode(), File::kNotFound);

  // The entry and those after it in its folder; the folder itself and
  // those after it; not for the root, nor by name in a flat listing.
  const Common::WString homeName = W(u"home");
  EXPECT_EQ(Names(slash->GetIterator(homeName.c_str())), (std::vector<std::string>{"home", "homework", "usr"}));
  EXPECT_EQ(Names(home->GetSelfIterator()), (std::vector<std::string>{"home", "homework", "usr"}));
  EXPECT_EQ(root->GetSelfIterator(), nullptr);

  // The whole tree, by full path.
  std::unique_ptr<ri_dir> flat = t.Root(Pit::kFlat);
  EXPECT_EQ(Names(*flat), (std::vector<std::string>{"/", "/home", "/home/user", "/home/user/file.txt", "/homework",
                                                    "/homework/x", "/usr"}));
  std::unique_ptr<ri_dir> flatSlash = Open(*flat, "/");
  EXPECT_EQ(flatSlash->GetIterator(homeName.c_str()), nullptr);
  EXPECT_FALSE(flatSlash->IsErrorPending());
}

TEST(PitDir, TheFolderOfAFileComesFromItsFullPath) {
  Tree t;
  for (const char* folder : {"/", "/home", "/home/user", "/homework"}) t.Add(folder, 128);
  t.Add("/home/user/file.txt");
  t.Add("/home/x");
  t.Add("/homework/x");
  std::unique_ptr<ri_dir> root = t.Root();
  std::unique_ptr<ri_dir> home = Open(*Open(*root, "/"), "home");
  struct Case {
    const char* dir;  // "root" or "home"
    const char* path;
    const char* folder;  // null: refused with 0x40011
    const char* rest;
  } cases[] = {
      {"root", "/home/user/file.txt", "/home/user", "file.txt"},
      {"root", "smb://host/file", "", "smb://host/file"},
      {"root", "/top", "/", "top"},
      {"home", "/homework/x", nullptr, nullptr},
      {"home", "/home", nullptr, nullptr},
      // Inside a folder other than the root the path is a full one too.
      {"home", "/home/user/file.txt", "/home/user", "file.txt"},
      {"home", "/home/x", "/home", "x"},
      {"home", "/home/none/x", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dir << " " << c.path);
    ri_dir* dir = std::string(c.dir) == "root" ? root.get() : home.get();
    const Common::WString path = Wide(c.path);
    const unsigned short* name = path.c_str();
    std::unique_ptr<ri_dir> found(dir->OpenDirOfFile(name));
    if (!c.folder) {
      EXPECT_FALSE(found);
      EXPECT_EQ(dir->GetError().GetCode(), File::kNotFound);
      EXPECT_EQ(name, path.c_str());
      continue;
    }
    ASSERT_TRUE(found) << dir->GetError().GetCode();
    EXPECT_EQ(PathOf(found.get()), c.folder);
    EXPECT_EQ(U8(name), c.rest);
  }
}

TEST(PitDir, ComparingFoldersNeedsTheSeparatorAfterThePrefix) {
  Tree t;
  for (const char* folder : {"/home", "/home/user", "/home2", "/usr"}) t.Add(folder, 128);
  std::unique_ptr<ri_dir> root = t.Root();
  std::unique_ptr<ri_dir> home = Open(*root, "/home");
  std::unique_ptr<ri_dir> again = Open(*root, "/home");
  std::unique_ptr<ri_dir> home2 = Open(*root, "/home2");
  std::unique_ptr<ri_dir> user = Open(*home, "user");
  std::unique_ptr<ri_dir> usr = Open(*root, "/usr");
  ASSERT_TRUE(home && again && home2 && user && usr);
  EXPECT_EQ(home->CompareDir(home2.get()), DIR_COMPARE_UNRELATED);
  EXPECT_EQ(home->CompareDir(again.get()), DIR_COMPARE_SAME);
  EXPECT_EQ(home->CompareDir(home.get()), DIR_COMPARE_SAME);
  EXPECT_EQ(home->CompareDir(usr.get()), DIR_COMPARE_UNRELATED);
  EXPECT_EQ(home->CompareDir(user.get()), DIR_COMPARE_INSIDE);
  EXPECT_EQ(user->CompareDir(home.get()), DIR_COMPARE_UNRELATED);
  EXPECT_EQ(root->CompareDir(home.get()), DIR_COMPARE_INSIDE);
  EXPECT_EQ(home->CompareDir(nullptr), DIR_COMPARE_UNRELATED);

  PitDirFileIdentifier a(t.store->Get(W(u"/home"))), b(t.store->Get(W(u"/home2"))), none(nullptr);
  EXPECT_LT(root->CompareIDs(&a, &b), 0);
  EXPECT_GT(root->CompareIDs(&b, &a), 0);
  EXPECT_EQ(root->CompareIDs(&a, &a), 0);
  EXPECT_EQ(none.GetValue(), Common::WString());
}

TEST(PitDir, EmptyAndRemovedEntries) {
  Tree t;
  t.Add("/a", 128);
  t.Add("/b", 128);
  t.Add("/b/gone", 0, Archive::Header::kStatusRemoved);
  t.Add("/b/old", 0, Archive::Header::kStatusRemovedEarlier);
  t.Add("/c", 128);
  t.Add("/c/f")->SetInodeId(7);
  t.Add("/d", 0, Archive::Header::kStatusRemoved);
  t.Add("/e", 128);
  std::unique_ptr<ri_dir> root = t.Root();
  // The top-level items have no item "/" above them; they list together.
  EXPECT_EQ(Names(*root), (std::vector<std::string>{"a", "b", "c", "e"}));
  EXPECT_EQ(Names(*t.Root(Pit::kFlat)), (std::vector<std::string>{"/a", "/b", "/c", "/c/f", "/e"}));
  // Items of a folder the tree lacks, first and amid a folder's entries,
  // are none of its entries and do not end its listing.
  Tree lacking;
  lacking.Add("/o", 128);
  lacking.Add("/o/a/x");
  lacking.Add("/o/b");
  lacking.Add("/o/c/y");
  lacking.Add("/o/d");
  EXPECT_EQ(Names(*Open(*lacking.Root(), "/o")), (std::vector<std::string>{"b", "d"}));

  std::unique_ptr<ri_dir> a = Open(*root, "/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetIterator(), nullptr);
  EXPECT_FALSE(a->IsErrorPending());
  std::unique_ptr<ri_dir> b = Open(*root, "/b");
  ASSERT_TRUE(b);
  std::unique_ptr<i_dir::iterator> nothing(b->GetIterator());
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->GetError().GetCode(), File::kEof);
  // A removed item is not there to be opened.
  EXPECT_FALSE(Open(*root, "/d"));
  EXPECT_EQ(root->GetError().GetCode(), File::kNotFound);

  std::unique_ptr<i_dir::iterator> it(root->GetIterator());
  std::vector<std::string> folders;
  for (; !it->IsErrorPending(); it->Next())
    folders.push_back(U8(it->FileName()) + (it->HasSubdirectories() ? "+" : "-"));
  // Removed items count as contents; the last, empty folder has none.
  EXPECT_EQ(folders, (std::vector<std::string>{"a-", "b+", "c+", "e-"}));

  // Without a stored stream the attributes keep their defaults.
  std::unique_ptr<ri_dir> c = Open(*root, "/c");
  std::unique_ptr<i_dir::iterator> f(c->GetIterator());
  ASSERT_TRUE(f && !f->IsErrorPending());
  EXPECT_EQ(f->UnixPermissions(), 0xFFFFFFFFu);
  EXPECT_EQ(f->OwnerID(), 0xFFFFFFFFu);
  EXPECT_EQ(f->GroupID(), 0xFFFFFFFFu);
  EXPECT_EQ(f->DeviceMajor(), 0u);
  EXPECT_EQ(f->DeviceMinor(), 0u);
  EXPECT_EQ(f->DOSAttributes(), 0xFFFFFFFFu);
  EXPECT_EQ(f->CreationTime(), 0);
  EXPECT_EQ(f->StatusChangeTime(), 0);
  EXPECT_EQ(f->HardLinkCount(), 2u);
  EXPECT_EQ(f->InodeId(), 7u);
  EXPECT_FALSE(f->HasSubdirectories());
  EXPECT_FALSE(f->IsErrorPending());
}

TEST(PitDir, ItemsUnderNamesThatAreNoCleanPieceArePassedOverAndRefused) {
  Tree t;
  t.Add("/h", 128);
  t.Add("/h/ok");
  const Common::WString dotdot = W(u".."), dot = W(u"."), empty, slashed = W(u"a/b"), other = W(u"other");
  // The store keeps no path with a NUL unit (it is damage on reading), but
  // an item's name may hold one.
  Common::WString withNul = W(u"nul");
  withNul.push_back(0);
  withNul += W(u"x");
  struct Bad {
    Common::WString path;
    const Common::WString* name;  // null: the path's last piece
  } bad[] = {
      {W(u"/h/.."), &dotdot},  {W(u"/h/."), &dot},      {W(u"/h/e"), &empty},
      {W(u"/h/s"), &slashed},  {W(u"/h/diff"), &other}, {W(u"/h/nul"), &withNul},
      {W(u"/h/../up"), nullptr},
  };
  for (const Bad& b : bad) t.Add(b.path, 0, Archive::Header::kStatusNew, b.name);

  Testing::RecordingTraceSink trace;
  std::unique_ptr<ri_dir> root = t.Root();
  std::unique_ptr<ri_dir> h = Open(*root, "/h");
  ASSERT_TRUE(h);
  EXPECT_EQ(Names(*h), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(Names(*t.Root(Pit::kFlat)), (std::vector<std::string>{"/h", "/h/ok"}));
  // One warning per passed-over item of the folder, naming its path.
  std::vector<std::string> warned;
  for (const Testing::RecordedEvent& e : trace.Events(Common::kEventWarning)) {
    if (!e.error.Failed() || !e.error.GetWString("Path")) continue;
    warned.push_back(U8(e.error.GetWString("Path")));
  }
  for (const char* path : {"/h/..", "/h/.", "/h/e", "/h/s", "/h/diff", "/h/nul"})
    EXPECT_NE(std::find(warned.begin(), warned.end(), path), warned.end()) << path;

  // Asked for by name, each one is not there.
  for (const char* name : {"diff", "s", "e", "nul", "."}) {
    SCOPED_TRACE(name);
    const Common::WString wide = Wide(name);
    if (std::string(name) != ".") {
      EXPECT_FALSE(Open(*h, name));
      EXPECT_EQ(h->GetError().GetCode(), File::kNotFound);
    }
    EXPECT_FALSE(h->OpenI(wide.c_str(), false));
    EXPECT_EQ(h->GetError().GetCode(), File::kNotFound);
    EXPECT_EQ(h->GetIterator(wide.c_str()), nullptr);
    EXPECT_EQ(h->GetError().GetCode(), File::kNotFound);
    Archive::ioctl_archive_restore_file restore;
    restore.code = Archive::kIoctlArchiveRestoreFile;
    restore.name = wide.c_str();
    const Common::WString target = W(u"/tmp");
    restore.target = target.c_str();
    h->IOCTL(restore);
    EXPECT_EQ(h->GetError().GetCode(), File::kNotFound);
  }
  const Common::WString up = W(u"..");
  EXPECT_FALSE(h->OpenI(up.c_str(), false));
  EXPECT_EQ(h->GetError().GetCode(), File::kNotFound);
  EXPECT_FALSE(Open(*root, "/h/../up"));
  EXPECT_EQ(root->GetError().GetCode(), File::kNotFound);

  // "BKUP" of such an item, or of no item, fails before the writer is
  // asked for anything.
  for (const Bad& b : bad) {
    SCOPED_TRACE(U8(b.path));
    Testing::RecordingChunkWriter writer;
    PitDirFileIdentifier id(t.store->Get(b.path));
    ASSERT_TRUE(id.GetArchiveItem());
    ioctl_backup_file request;
    request.code = kIoctlBackupFile;
    request.params.writer = &writer;
    request.file = &id;
    h->IOCTL(request);
    EXPECT_EQ(h->GetError().GetCode(), File::kNotFound);
    EXPECT_FALSE(h->OpenI(&id, false));
    EXPECT_EQ(h->GetError().GetCode(), File::kNotFound);
    EXPECT_FALSE(h->OpenDir(&id));
    EXPECT_EQ(h->GetError().GetCode(), File::kNotFound);
    EXPECT_EQ(writer.created, 0u);
  }
  Testing::RecordingChunkWriter writer;
  PitDirFileIdentifier none(nullptr);
  ioctl_backup_file request;
  request.code = kIoctlBackupFile;
  request.params.writer = &writer;
  request.file = &none;
  h->IOCTL(request);
  EXPECT_EQ(h->GetError().GetCode(), File::kNotFound);
  EXPECT_EQ(writer.created, 0u);
  // The root has no stream of its own.
  request.file = nullptr;
  root->IOCTL(request);
  EXPECT_EQ(root->GetError().GetCode(), File::kNotFound);
  EXPECT_EQ(writer.created, 0u);

  ioctl_argument other_request;
  other_request.code = IoctlCode("XXXX");
  h->IOCTL(other_request);
  EXPECT_EQ(h->GetError().GetCode(), File::kUnsupported);
}

TEST(PitDir, ALinkIsResolvedOnceAndAFolderWithItemsIsItself) {
  Tree t;
  t.Add("/l", 128);
  t.Add("/l/a", 5)->SetTarget(W(u"b"));
  t.Add("/l/b", 5)->SetTarget(W(u"a"));
  t.Add("/l/c", 5)->SetTarget(W(u"/l/d"));
  t.Add("/l/d", 5)->SetTarget(W(u"/l/c"));
  t.Add("/l/dir", 128);
  t.Add("/l/dir/f");
  t.Add("/l/empty", 128);
  t.Add("/l/none", 5)->SetTarget(W(u"missing"));
  t.Add("/l/up", 5)->SetTarget(W(u"../l/./dir"));
  std::unique_ptr<ri_dir> l = Open(*t.Root(), "/l");
  ASSERT_TRUE(l);
  struct Case {
    const char* name;
    const char* resolved;  // null: none
    unsigned int error;
  } cases[] = {
      {"a", "/l/b", 0}, {"b", "/l/a", 0},      {"c", "/l/d", 0},          {"d", "/l/c", 0},
      {"dir", "/l/dir", 0}, {"up", "/l/dir", 0}, {"none", nullptr, File::kNotFound}, {"empty", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Common::WString name = Wide(c.name);
    std::unique_ptr<i_dir::iterator> it(l->GetIterator(name.c_str()));
    ASSERT_TRUE(it && !it->IsErrorPending());
    std::unique_ptr<file_identifier> id(it->GetIdentifier());
    std::pair<i_dir*, file_identifier*> result = l->ResolveSymLinks(id.get(), 0);
    std::unique_ptr<i_dir> dir(result.first);
    EXPECT_EQ(result.second, nullptr);
    EXPECT_EQ(l->GetError().GetCode(), c.error);
    if (!c.resolved) {
      EXPECT_FALSE(dir);
      continue;
    }
    ASSERT_TRUE(dir);
    EXPECT_EQ(PathOf(dir.get()), c.resolved);
  }
}

TEST(PitDir, LongChainsAndManySiblingsAreWalkedWithoutRecursion) {
  Tree t;
  // 3,000 nested folders, a file at the bottom.
  std::string path;
  for (int i = 0; i < 3000; ++i) {
    path += "/a";
    t.Add(path.c_str(), 128);
  }
  const std::string bottom = path + "/file";
  t.Add(bottom.c_str());
  // 100,000 files side by side.
  t.Add("/many", 128);
  for (int i = 0; i < 100000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/many/f%06d", i);
    auto item = std::make_shared<Item>(static_cast<file_type>(0));
    item->SetStatus(Archive::Header::kStatusNew);
    ASSERT_TRUE(t.store->InsertItem(Wide(name), item));
  }
  std::unique_ptr<ri_dir> root = t.Root();
  EXPECT_EQ(Names(*root), (std::vector<std::string>{"a", "many"}));

  const Common::WString wide = Wide(bottom);
  const unsigned short* name = wide.c_str();
  std::unique_ptr<ri_dir> deepest(root->OpenDirOfFile(name));
  ASSERT_TRUE(deepest);
  EXPECT_EQ(PathOf(deepest.get()), path);
  EXPECT_EQ(U8(name), "file");
  EXPECT_EQ(Names(*deepest), (std::vector<std::string>{"file"}));
  // Up to the root, one folder at a time.
  std::unique_ptr<ri_dir> at = std::move(deepest);
  int climbed = 0;
  while (at && at->FullPath()[0] != 0) {
    at.reset(static_cast<PitDir*>(at.get())->GetParentDir());
    ++climbed;
  }
  ASSERT_TRUE(at);
  EXPECT_EQ(climbed, 3000);

  std::unique_ptr<ri_dir> many = Open(*root, "/many");
  ASSERT_TRUE(many);
  std::unique_ptr<i_dir::iterator> it(many->GetIterator());
  ASSERT_TRUE(it);
  std::size_t count = 0;
  std::string last;
  for (; !it->IsErrorPending(); it->Next()) {
    ++count;
    last = U8(it->FileName());
  }
  EXPECT_EQ(it->GetError().GetCode(), File::kEof);
  EXPECT_EQ(count, 100000u);
  EXPECT_EQ(last, "f099999");
}

std::vector<std::string> Warned(const Testing::RecordingTraceSink& trace) {
  std::vector<std::string> out;
  for (const Testing::RecordedEvent& e : trace.Events(Common::kEventWarning))
    if (e.error.Failed() && e.error.GetWString("Path")) out.push_back(U8(e.error.GetWString("Path")));
  return out;
}

TEST(PitDir, AnOlderArchivesEntriesUnderBadNamesArePassedOverAndANulNameIsDamage) {
  ASSERT_FALSE(ArchiveTest::BuiltArchives().empty());
  Testing::MemoryFile file(ArchiveTest::Built("crafted-names"));
  Common::Error error;
  Archive::Depository depository(&file, error, nullptr);
  ASSERT_TRUE(depository.IsValid()) << error.GetCode();
  PitImpl* pit = depository.GetPit(0, error);
  ASSERT_TRUE(pit) << error.GetCode();
  Testing::RecordingTraceSink trace;
  std::unique_ptr<ri_dir> root = pit->GetDir(Pit::kInDir);
  ASSERT_TRUE(root) << pit->GetError().GetCode();
  EXPECT_EQ(Names(*root), (std::vector<std::string>{"dir"}));
  std::unique_ptr<ri_dir> dir = Open(*root, "dir");
  ASSERT_TRUE(dir);
  EXPECT_EQ(Names(*dir), (std::vector<std::string>{"ok", "zz"}));
  // "a/b" makes a path of two pieces: an item "b" of a folder "a" the tree
  // does not hold, so no folder lists it; the flat listing does.
  EXPECT_EQ(Names(*pit->GetDir(Pit::kFlat)), (std::vector<std::string>{"dir", "dir/a/b", "dir/ok", "dir/zz"}));
  const std::vector<std::string> warned = Warned(trace);
  for (const char* path : {"dir/", "dir/.", "dir/.."})
    EXPECT_NE(std::find(warned.begin(), warned.end(), path), warned.end()) << path;
  for (const char* name : {"..", ".", ""}) {
    SCOPED_TRACE(name);
    const Common::WString wide = Wide(name);
    if (wide != W(u"..") && wide != W(u".") && !wide.empty()) {
      EXPECT_FALSE(Open(*dir, name));
      EXPECT_EQ(dir->GetError().GetCode(), File::kNotFound);
    }
    EXPECT_FALSE(dir->OpenI(wide.c_str(), false));
    EXPECT_EQ(dir->GetError().GetCode(), File::kNotFound);
    EXPECT_EQ(Names(dir->GetIterator(wide.c_str())), (std::vector<std::string>{"null"}));
    Archive::ioctl_archive_restore_file restore;
    restore.code = Archive::kIoctlArchiveRestoreFile;
    restore.name = wide.c_str();
    const Common::WString target = W(u"/tmp");
    restore.target = target.c_str();
    dir->IOCTL(restore);
    EXPECT_EQ(dir->GetError().GetCode(), File::kNotFound);
  }

  Testing::MemoryFile nul(ArchiveTest::Built("crafted-nul-name"));
  Archive::Depository damaged(&nul, error, nullptr);
  PitImpl* point = damaged.IsValid() ? damaged.GetPit(0, error) : nullptr;
  if (point) {
    EXPECT_FALSE(point->GetDir(Pit::kInDir));
    error = point->GetError();
  }
  EXPECT_TRUE(error.Contains(File::kCorrupted)) << error.GetCode();
}

}  // namespace pit_dir_test
