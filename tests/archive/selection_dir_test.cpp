// The chosen entries of a backup as one tree: a table of choices over a
// real tree, each listed through the selection directory and compared with
// find of the chosen real paths; the chosen-path list; an entry that
// vanished after it was chosen, and a folder the user nobody cannot read;
// the namespace root and an empty choice.

#include "archive/selection_dir.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "archive/utility.h"
#include "archive_test_util.h"
#include "read_test_util.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/filesys/driver_ioctl.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "file/unix/posix_dir.h"
#include "file/unix/unix_tree.h"
#include "testing/fdisk_disks.h"
#include "testing/linked_driver.h"
#include "testing/temp_dir.h"

namespace selection_dir_test {

using ArchiveTest::Quote;

std::string U8(const unsigned short* text) { return text ? Common::WStringToUtf8(Common::WString(text)) : ""; }

// Leaves out every entry whose name holds "excluded".
class NameFilter : public Archive::FileFilterer {
 public:
  bool ResolveDir(unsigned int, i_dir*, i_dir::iterator* entry, const unsigned short*,
                  const unsigned short* name) const override {
    return Keeps(entry ? entry->FileName() : name);
  }
  bool ResolveFile(unsigned int, i_dir*, file_identifier*, i_dir::iterator* entry,
                   const unsigned short*) const override {
    return !entry || Keeps(entry->FileName());
  }
  bool MatchMask(i_dir*, const unsigned short*, const unsigned short*) const override { return false; }

 private:
  static bool Keeps(const unsigned short* name) { return U8(name).find("excluded") == std::string::npos; }
};

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.insert(line);
  return out;
}

// Every path the selection shows at or below `top`, walking only the way
// to it and what lies inside it.
void Walk(ri_dir& dir, const std::string& path, const std::string& top, std::set<std::string>& seen,
          unsigned int depth = 0) {
  ASSERT_LT(depth, 64u);
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  if (!it) return;
  for (; !it->IsErrorPending(); it->Next()) {
    const std::string name = U8(it->FileName());
    // The namespace root holds the file system's root as "/".
    const std::string full = name == "/" ? "/" : (path == "/" ? "/" : path + "/") + name;
    const bool inside = full.compare(0, top.size() + 1, top + "/") == 0;
    const bool onTheWay = full == "/" || (top.compare(0, full.size(), full) == 0 &&
                                          (top.size() == full.size() || top[full.size()] == '/'));
    if (!inside && !onTheWay) continue;
    if (inside) seen.insert(full);
    if (it->FileType() < FILE_TYPE_DIRECTORY) continue;
    std::unique_ptr<ri_dir> sub(dir.OpenDir(it.get()));
    ASSERT_TRUE(sub) << full;
    Walk(*sub, full, top, seen, depth + 1);
  }
  EXPECT_EQ(it->GetError().GetCode(), File::kEof) << path;
}

struct Tree {
  Testing::TempDir temp;
  std::string top;
  Tree() {
    top = temp.Path() + "/t";
    EXPECT_EQ(Testing::RunShell("mkdir -p " + Quote(top) + " && cd " + Quote(top) +
                                " && mkdir -p a/sub b && printf 1 > a/f1 && printf 2 > a/f2 && printf g > a/sub/g"
                                " && printf h > b/h && printf c > c.txt && printf x > a/excluded.txt"),
              0);
  }
};

// One chosen entry: a directory itself, or an entry of a directory.
struct Choice {
  std::unique_ptr<posix_dir> dir;
  std::unique_ptr<i_dir::iterator> entry;
  std::unique_ptr<file_identifier> id;
};

Choice Choose(const std::string& top, const std::string& relative) {
  Choice c;
  const std::size_t slash = relative.rfind('/');
  const std::string folder = slash == std::string::npos ? top : top + "/" + relative.substr(0, slash);
  const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  c.dir = std::make_unique<posix_dir>(folder);
  const Common::WString wide = Common::Utf8ToWString(name);
  c.entry.reset(c.dir->GetIterator(wide.c_str()));
  EXPECT_TRUE(c.entry) << relative;
  if (c.entry) c.id.reset(c.entry->GetIdentifier());
  return c;
}

TEST(SelectionDir, ChoicesListAsFindListsTheirRealPaths) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "printf", "find"}), "");
  Tree tree;
  // What each choice must show: the real paths whose whole listing it
  // stands for ("=" a single path only), the way down from the top added.
  // The same choices in any order show the same tree: a folder chosen
  // whole keeps all it lists, whatever was chosen inside it before.
  const struct {
    const char* name;
    std::vector<std::string> chosen;
    std::vector<std::string> shown;
  } cases[] = {
      {"the same directory twice", {"a", "a"}, {"a"}},
      {"the same file twice", {"a/f1", "a/f1"}, {"=a/f1"}},
      {"a file, then its directory", {"a/f1", "a"}, {"a"}},
      {"a directory, then a file in it", {"a", "a/f1"}, {"a"}},
      {"inner before outer", {"a/sub", "a"}, {"a"}},
      {"outer before inner", {"a", "a/sub"}, {"a"}},
      {"a file and a folder inside, then the whole top", {"c.txt", "a/sub", "."}, {"."}},
      {"two siblings and a file", {"b", "c.txt", "a/sub"}, {"b", "=c.txt", "a/sub"}},
      {"an excluded entry beside a file", {"a/excluded.txt", "c.txt"}, {"=c.txt"}},
      {"the whole top", {"."}, {"."}},
  };
  NameFilter filter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Choice> choices;
    std::list<i_dir::dir_and_ident> entries;
    for (const std::string& relative : c.chosen) {
      if (relative == ".") {
        choices.push_back(Choice{std::make_unique<posix_dir>(tree.top), nullptr, nullptr});
      } else {
        choices.push_back(Choose(tree.top, relative));
      }
      entries.push_back({choices.back().dir.get(), choices.back().id.get()});
    }
    std::list<Common::WString> chosenPaths;
    Common::Error error;
    std::unique_ptr<ri_dir> selection(Archive::CreateSelectedDir(entries, filter, nullptr, &error, false, false,
                                                                 false, &chosenPaths, nullptr, nullptr, nullptr));
    ASSERT_TRUE(selection) << error.GetCode();
    std::set<std::string> seen;
    Walk(*selection, "", tree.top, seen);

    std::set<std::string> expected;
    for (const std::string& s : c.shown) {
      const bool single = s[0] == '=';
      const std::string relative = single ? s.substr(1) : s;
      const std::string real = relative == "." ? tree.top : tree.top + "/" + relative;
      if (single) {
        expected.insert(real);
      } else {
        for (const std::string& p : Lines(Testing::Capture("find " + Quote(real) + " ! -name '*excluded*'")))
          if (p != tree.top) expected.insert(p);
      }
      // The folders on the way down from the top.
      for (std::size_t at = real.find('/', tree.top.size() + 1); at != std::string::npos;
           at = real.find('/', at + 1))
        expected.insert(real.substr(0, at));
    }
    EXPECT_EQ(seen, expected);

    // The chosen paths: one per entry that entered the tree.
    std::vector<std::string> paths;
    for (const Common::WString& p : chosenPaths) paths.push_back(Common::WStringToUtf8(p));
    std::vector<std::string> wanted;
    for (const std::string& relative : c.chosen)
      if (relative.find("excluded") == std::string::npos)
        wanted.push_back(relative == "." ? tree.top : tree.top + "/" + relative);
    for (std::string& p : paths)
      if (p.size() > 1 && p.back() == '/') p.pop_back();
    EXPECT_EQ(paths, wanted);
  }
}

// A folder of the selection names its real path, whichever way it was
// reached, as often as it is asked, and its copy names it too once the
// folder it was copied from is gone (the walk copies a folder for every
// file it hands on, and asks the copy for its path).
TEST(SelectionDir, AFolderAndItsCopyNameTheRealPathAsLongAsEachLives) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "printf"}), "");
  Tree tree;
  std::vector<Choice> choices;
  choices.push_back(Choice{std::make_unique<posix_dir>(tree.top), nullptr, nullptr});
  std::list<i_dir::dir_and_ident> entries{{choices.back().dir.get(), nullptr}};
  NameFilter filter;
  Common::Error error;
  std::unique_ptr<ri_dir> selection(Archive::CreateSelectedDir(entries, filter, nullptr, &error, false, false, false,
                                                               nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(selection) << error.GetCode();
  auto named = [](ri_dir& dir) {
    std::string path = U8(dir.FullPath());
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  };
  // Down from the namespace root to the chosen top, then into a/ and a/sub/.
  std::vector<std::unique_ptr<ri_dir>> held;
  std::vector<std::string> reached;
  std::string path;
  auto enter = [&](ri_dir& dir, const std::string& goal) {
    std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
    if (!it) return false;
    for (; !it->IsErrorPending(); it->Next()) {
      const std::string name = U8(it->FileName());
      const std::string full = name == "/" ? "/" : (path == "/" ? "/" : path + "/") + name;
      const bool onTheWay = full == "/" || (goal.compare(0, full.size(), full) == 0 &&
                                            (goal.size() == full.size() || goal[full.size()] == '/'));
      if (!onTheWay || it->FileType() < FILE_TYPE_DIRECTORY) continue;
      std::unique_ptr<ri_dir> next(dir.OpenDir(it.get()));
      if (!next) return false;
      held.push_back(std::move(next));
      path = full;
      reached.push_back(full);
      return true;
    }
    return false;
  };
  const std::string goal = tree.top + "/a/sub";
  for (int depth = 0; path != goal; ++depth) {
    ASSERT_LT(depth, 64);
    ASSERT_TRUE(enter(held.empty() ? *selection : *held.back(), goal)) << path;
  }
  // Deepest first: each copy outlives the folder it was made from.
  int checked = 0;
  for (std::size_t i = held.size(); i-- > 0;) {
    const std::string& real = reached[i];
    if (real.compare(0, tree.top.size(), tree.top) != 0) continue;
    SCOPED_TRACE(real);
    ++checked;
    ri_dir& dir = *held[i];
    EXPECT_EQ(named(dir), real);
    EXPECT_EQ(named(dir), real);
    const unsigned short dot[] = {u'.', 0};
    std::unique_ptr<ri_dir> copy(dir.OpenDir(dot));
    ASSERT_TRUE(copy);
    const unsigned short* copied = copy->FullPath();
    ASSERT_TRUE(copied);
    held[i].reset();
    EXPECT_EQ(U8(copied), U8(copy->FullPath()));
    EXPECT_EQ(named(*copy), real);
    held[i] = std::move(copy);
  }
  EXPECT_EQ(checked, 3);
}

TEST(SelectionDir, AnEmptyChoiceListsTheNamespaceRootAndAChosenRootListsAsFindDoes) {
  ASSERT_EQ(Testing::MissingPrograms({"find"}), "");
  NameFilter filter;
  const std::set<std::string> real = Lines(Testing::Capture("find / -mindepth 1 -maxdepth 1 -printf '%f\\n'"));
  std::set<std::string> namespaceRoot;
  {
    std::unique_ptr<i_dir::iterator> it(GUIFiles()->GetIterator());
    ASSERT_TRUE(it);
    for (; !it->IsErrorPending(); it->Next()) namespaceRoot.insert(U8(it->FileName()));
  }
  ASSERT_TRUE(namespaceRoot.count("/"));
  posix_dir slash("/");
  for (const bool chooseRoot : {false, true}) {
    SCOPED_TRACE(chooseRoot);
    std::list<i_dir::dir_and_ident> entries;
    if (chooseRoot) entries.push_back({&slash, nullptr});
    Common::Error error;
    std::unique_ptr<ri_dir> selection(Archive::CreateSelectedDir(entries, filter, nullptr, &error, false, false,
                                                                 false, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(selection) << error.GetCode();
    std::set<std::string> names;
    std::unique_ptr<i_dir::iterator> it(selection->GetIterator());
    ASSERT_TRUE(it);
    for (; !it->IsErrorPending(); it->Next()) names.insert(U8(it->FileName()));
    EXPECT_EQ(it->GetError().GetCode(), File::kEof);
    if (chooseRoot)
      EXPECT_EQ(names, std::set<std::string>{"/"});
    else
      EXPECT_EQ(names, namespaceRoot);
    const Common::WString rootName = Common::Utf8ToWString("/");
    std::unique_ptr<ri_dir> top(selection->OpenDir(rootName.c_str()));
    ASSERT_TRUE(top);
    names.clear();
    it.reset(top->GetIterator());
    ASSERT_TRUE(it);
    for (; !it->IsErrorPending(); it->Next()) names.insert(U8(it->FileName()));
    EXPECT_EQ(names, real);

    // The root backs itself up without data.
    std::unique_ptr<i_dir::iterator> self(selection->GetSelfIterator());
    std::unique_ptr<file_identifier> id(self->GetIdentifier());
    ioctl_backup_file request{};
    request.code = kIoctlBackupFile;
    request.file = id.get();
    selection->IOCTL(request);
    EXPECT_TRUE(selection->GetError().IsSuccess());
  }
}

TEST(SelectionDir, ChoicesTheFilterTakesOutEveryOneGiveNoDirectoryNotTheNamespaceRoot) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "printf"}), "");
  Tree tree;
  NameFilter filter;
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(tree.top + "/excluded")), 0);
  Choice file = Choose(tree.top, "a/excluded.txt");
  posix_dir folder(tree.top + "/excluded");
  for (const bool chooseFolder : {false, true}) {
    SCOPED_TRACE(chooseFolder);
    std::list<i_dir::dir_and_ident> entries;
    if (chooseFolder)
      entries.push_back({&folder, nullptr});
    else
      entries.push_back({file.dir.get(), file.id.get()});
    Common::Error error;
    std::unique_ptr<ri_dir> selection(Archive::CreateSelectedDir(entries, filter, nullptr, &error, false, false,
                                                                 false, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(selection);
  }
  // One choice left beside them gives the tree of that one alone.
  Choice kept = Choose(tree.top, "c.txt");
  std::list<i_dir::dir_and_ident> entries{{file.dir.get(), file.id.get()}, {kept.dir.get(), kept.id.get()}};
  Common::Error error;
  std::unique_ptr<ri_dir> selection(Archive::CreateSelectedDir(entries, filter, nullptr, &error, false, false, false,
                                                               nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(selection) << error.GetCode();
  std::set<std::string> seen;
  Walk(*selection, "", tree.top, seen);
  EXPECT_EQ(seen, std::set<std::string>{tree.top + "/c.txt"});
}

TEST(SelectionDir, AnEntryThatVanishedAfterItWasChosenIsReportedByPathAndGivesNoDirectory) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "printf", "rm"}), "");
  Tree tree;
  NameFilter filter;
  Choice kept = Choose(tree.top, "a/f1");
  Choice gone = Choose(tree.top, "b");
  ASSERT_EQ(Testing::RunShell("rm -r " + Quote(tree.top + "/b")), 0);
  std::list<i_dir::dir_and_ident> entries{{kept.dir.get(), kept.id.get()}, {gone.dir.get(), gone.id.get()}};
  std::list<Common::WString> chosenPaths;
  Common::Error error;
  std::unique_ptr<ri_dir> selection(Archive::CreateSelectedDir(entries, filter, nullptr, &error, false, false, false,
                                                               &chosenPaths, nullptr, nullptr, nullptr));
  EXPECT_FALSE(selection);
  EXPECT_EQ(error.GetCode(), File::kOpenError);
  EXPECT_NE(U8(error.GetWString("Path")).find(tree.top), std::string::npos) << U8(error.GetWString("Path"));

  // The required snapshot without a creator fails the run.
  std::list<i_dir::dir_and_ident> one{{kept.dir.get(), kept.id.get()}};
  selection.reset(Archive::CreateSelectedDir(one, filter, nullptr, &error, true, false, false, nullptr, nullptr,
                                             nullptr, nullptr));
  EXPECT_FALSE(selection);
  EXPECT_EQ(error.GetCode(), Archive::kSnapshotNotCreated);
}

TEST(SelectionDir, AChosenFolderTheUserCannotReadIsReportedByPathAndGivesNoDirectory) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "printf", "chmod"}), "");
  ASSERT_EQ(::geteuid(), 0u) << "the test changes to the user nobody";
  Tree tree;
  ASSERT_EQ(Testing::RunShell("chmod 755 " + Quote(tree.temp.Path()) + " && mkdir " + Quote(tree.top + "/locked") +
                              " && printf s > " + Quote(tree.top + "/locked/s") + " && chmod 700 " +
                              Quote(tree.top + "/locked")),
            0);
  Choice kept = Choose(tree.top, "a/f1");
  Choice locked = Choose(tree.top, "locked");
  std::fflush(nullptr);
  // The run as nobody, in a child: the choice was made before.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(3);
    NameFilter filter;
    std::list<i_dir::dir_and_ident> entries{{kept.dir.get(), kept.id.get()}, {locked.dir.get(), locked.id.get()}};
    Common::Error error;
    std::unique_ptr<ri_dir> selection(Archive::CreateSelectedDir(entries, filter, nullptr, &error, false, false,
                                                                 false, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(selection);
    EXPECT_EQ(error.GetCode(), File::kOpenError);
    std::string path = U8(error.GetWString("Path"));
    if (!path.empty() && path.back() == '/') path.pop_back();  // named as a folder
    EXPECT_EQ(path, tree.top + "/locked");
    EXPECT_TRUE(error.GetSuberror().Failed());
    // The readable entry alone is no trouble.
    std::list<i_dir::dir_and_ident> readable{{kept.dir.get(), kept.id.get()}};
    selection.reset(Archive::CreateSelectedDir(readable, filter, nullptr, &error, false, false, false, nullptr,
                                               nullptr, nullptr, nullptr));
    EXPECT_TRUE(selection) << error.GetCode();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A real directory whose listing fails after its second entry.
class FailingListing : public posix_dir {
 public:
  using posix_dir::posix_dir;
  class Entries : public i_dir::iterator {
   public:
    explicit Entries(i_dir::iterator* real) : m_real(real) {}
    void Next() override {
      if (++m_steps == 2) {
        SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
        return;
      }
      m_real->Next();
      if (m_real->IsErrorPending()) SetError(m_real->GetError());
    }
    file_identifier* GetIdentifier() override { return m_real->GetIdentifier(); }
    const unsigned short* FileName() override { return m_real->FileName(); }
    long long Size() override { return m_real->Size(); }
    file_type FileType() override { return m_real->FileType(); }

   private:
    std::unique_ptr<i_dir::iterator> m_real;
    int m_steps = 0;
  };
  i_dir::iterator* GetIterator() override { return new Entries(posix_dir::GetIterator()); }
  using posix_dir::GetIterator;
};

TEST(SelectionDir, AListingThatFailsMidwayHandsItsErrorOverInsteadOfEnding) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "printf"}), "");
  Tree tree;
  NameFilter filter;
  Archive::ObjRef<Archive::SelNodeFilter> nodeFilter(new Archive::SelNodeFilter(filter));
  Archive::ObjRef<Archive::SelectedDir> node(
      new Archive::SelectedDir(new FailingListing(tree.top), true, nodeFilter, Common::WString()));
  std::unique_ptr<ri_dir> view(Archive::CreateSelectionDirOver(node));
  std::unique_ptr<i_dir::iterator> it(view->GetIterator());
  ASSERT_TRUE(it);
  int listed = 0;
  for (; !it->IsErrorPending(); it->Next()) ++listed;
  EXPECT_EQ(listed, 2);
  EXPECT_EQ(it->GetError().GetCode(), File::kReadError);

  // The same directory listed whole ends with the end of the listing.
  Archive::ObjRef<Archive::SelectedDir> whole(
      new Archive::SelectedDir(new posix_dir(tree.top), true, nodeFilter, Common::WString()));
  view.reset(Archive::CreateSelectionDirOver(whole));
  it.reset(view->GetIterator());
  ASSERT_TRUE(it);
  std::set<std::string> names;
  for (; !it->IsErrorPending(); it->Next()) names.insert(U8(it->FileName()));
  EXPECT_EQ(it->GetError().GetCode(), File::kEof);
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c.txt"}));
}

// A real directory whose folder `moved` is moved to `to` the moment it is
// opened from a listing, before its status is read: as another program
// moves a folder between the walk's listing and its look at the folder.
class MovingOnOpen : public posix_dir {
 public:
  MovingOnOpen(const std::string& path, std::string moved, std::string to)
      : posix_dir(path), m_moved(std::move(moved)), m_to(std::move(to)) {}
  rio_dir* OpenDir(i_dir::iterator* entry) override {
    rio_dir* opened = posix_dir::OpenDir(entry);
    if (opened != nullptr && entry != nullptr && U8(entry->FileName()) == m_moved) {
      EXPECT_EQ(::rename((U8(FullPath()) + "/" + m_moved).c_str(), m_to.c_str()), 0);
    }
    return opened;
  }
  using posix_dir::OpenDir;

 private:
  std::string m_moved, m_to;
};

// Such a folder is named by its own path, not its parent's: the walk's
// warning of a folder it skipped names that folder.
TEST(SelectionDir, AFolderMovedAwayAsItIsOpenedIsNamedByItsOwnPath) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "printf"}), "");
  Tree tree;
  NameFilter filter;
  Archive::ObjRef<Archive::SelNodeFilter> nodeFilter(new Archive::SelNodeFilter(filter));
  const std::string to = tree.temp.Path() + "/elsewhere";
  Archive::ObjRef<Archive::SelectedDir> node(
      new Archive::SelectedDir(new MovingOnOpen(tree.top, "b", to), true, nodeFilter, Common::WString()));
  std::unique_ptr<ri_dir> view(Archive::CreateSelectionDirOver(node));
  std::unique_ptr<i_dir::iterator> it(view->GetIterator());
  ASSERT_TRUE(it);
  std::map<std::string, std::string> named;
  for (; !it->IsErrorPending(); it->Next()) {
    const std::string name = U8(it->FileName());
    std::string full = Common::WStringToUtf8(Archive::Utility::GetFullName(view.get(), it.get()));
    if (full.size() > 1 && full.back() == '/') full.pop_back();
    named[name] = full;
    if (name == "b") {
      EXPECT_GE(static_cast<unsigned int>(it->FileType()), static_cast<unsigned int>(FILE_TYPE_DIRECTORY));
      EXPECT_NE(it->FileType(), FILE_TYPE_DRIVES_ROOT);
      std::unique_ptr<ri_dir> sub(view->OpenDir(it.get()));
      ASSERT_TRUE(sub);
      EXPECT_EQ(U8(sub->FullPath()), tree.top + "/b/");
    }
  }
  EXPECT_EQ(it->GetError().GetCode(), File::kEof);
  EXPECT_EQ(named, (std::map<std::string, std::string>{
                       {"a", tree.top + "/a"}, {"b", tree.top + "/b"}, {"c.txt", tree.top + "/c.txt"}}));
  EXPECT_EQ(Testing::RunShell("test -f " + Quote(to + "/h")), 0) << "the folder was moved";
}

// A listing for the entries' types alone (the progress count's) reads no
// status of a file: a file gone after the listing read its name still
// answers the type its listing gave, where a status call would fail; a
// folder opened from such a listing lists alike, and what is asked beyond
// the type is still read.
TEST(SelectionDir, AListingForTypesAloneTakesAFilesTypeFromTheListing) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "printf", "rm", "ln", "mkfifo"}), "");
  Tree tree;
  ASSERT_EQ(Testing::RunShell("cd " + Quote(tree.top) + " && ln -s f1 a/link && mkfifo a/fifo && printf 12 > a/sub/two"),
            0);
  NameFilter filter;
  Archive::ObjRef<Archive::SelNodeFilter> nodeFilter(new Archive::SelNodeFilter(filter));
  Archive::ObjRef<Archive::SelectedDir> node(
      new Archive::SelectedDir(new posix_dir(tree.top + "/a"), true, nodeFilter, Common::WString()));
  std::unique_ptr<ri_dir> view(Archive::CreateSelectionDirOver(node));
  ioctl_argument typesOnly{};
  typesOnly.code = Archive::kIoctlListTypesOnly;
  view->IOCTL(typesOnly);
  ASSERT_TRUE(view->GetError().IsSuccess()) << view->GetError().GetCode();

  const unsigned short dot[] = {'.', 0};
  std::unique_ptr<ri_dir> copy(view->OpenDir(dot));
  ASSERT_TRUE(copy);
  std::unique_ptr<i_dir::iterator> it(copy->GetIterator());
  ASSERT_TRUE(it);
  // The names are read by now (one small folder, one read of the listing).
  ASSERT_EQ(Testing::RunShell("cd " + Quote(tree.top + "/a") + " && rm f1 f2 link fifo"), 0);
  std::map<std::string, file_type> types;
  for (; !it->IsErrorPending(); it->Next()) {
    const std::string name = U8(it->FileName());
    const file_type type = it->FileType();
    EXPECT_FALSE(it->IsErrorPending()) << name;
    types[name] = type;
    if (name != "sub") continue;
    std::unique_ptr<ri_dir> sub(copy->OpenDir(it.get()));
    ASSERT_TRUE(sub);
    std::unique_ptr<i_dir::iterator> inner(sub->GetIterator());
    ASSERT_TRUE(inner);
    std::map<std::string, long long> sizes;
    for (; !inner->IsErrorPending(); inner->Next()) {
      EXPECT_EQ(inner->FileType(), FILE_TYPE_REGULAR);
      sizes[U8(inner->FileName())] = inner->Size();
    }
    EXPECT_EQ(inner->GetError().GetCode(), File::kEof);
    EXPECT_EQ(sizes, (std::map<std::string, long long>{{"g", 1}, {"two", 2}}));
  }
  EXPECT_EQ(it->GetError().GetCode(), File::kEof);
  const std::map<std::string, file_type> listed{{"f1", FILE_TYPE_REGULAR},
                                                {"f2", FILE_TYPE_REGULAR},
                                                {"link", FILE_TYPE_SYMLINK},
                                                {"fifo", FILE_TYPE_FIFO},
                                                {"sub", FILE_TYPE_DIRECTORY}};
  EXPECT_EQ(types, listed);
}

TEST(SelectionDir, AnEntrysDataLocationComesFromTheFileSystemBelow) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.fat", "mcopy", "truncate", "head"}), "");
  Testing::TempDir temp;
  const std::string image = temp.Path() + "/fat.img";
  ASSERT_EQ(Testing::RunShell("cd " + Quote(temp.Path()) + " && truncate -s 8M fat.img && mkfs.fat fat.img >/dev/null"
                              " && head -c 3000 /dev/urandom > data.bin && printf small > small.txt"
                              " && mcopy -i fat.img data.bin ::data.bin && mcopy -i fat.img small.txt ::small.txt"),
            0);
  std::unique_ptr<Fdisk::SimpleDisk> disk = Testing::FileDisk::Open(image, 512);
  ASSERT_TRUE(disk);
  ASSERT_TRUE(Testing::ProbeInstalled(FileSystemProbes::kFat, &MountFATFileSystemImplementation));
  rio_dir* root = MountFATFileSystem.Mount(std::move(disk));
  ASSERT_NE(root, nullptr);
  NameFilter filter;
  Archive::ObjRef<Archive::SelNodeFilter> nodeFilter(new Archive::SelNodeFilter(filter));
  Archive::ObjRef<Archive::SelectedDir> node(new Archive::SelectedDir(root, true, nodeFilter, Common::WString()));
  std::unique_ptr<ri_dir> view(Archive::CreateSelectionDirOver(node));
  ASSERT_TRUE(view);
  const std::string bytes = ArchiveTest::Slurp(image);
  int checked = 0;
  std::unique_ptr<i_dir::iterator> it(view->GetIterator());
  ASSERT_TRUE(it);
  for (; !it->IsErrorPending(); it->Next()) {
    const std::string name = U8(it->FileName());
    SCOPED_TRACE(name);
    ioctl_entry_location asked{};
    asked.code = kIoctlEntryLocation;
    asked.entry = it.get();
    view->ClearError();
    view->IOCTL(asked);
    ASSERT_TRUE(view->GetError().IsSuccess()) << view->GetError().GetCode();
    // The driver's own answer for its own entry.
    const Common::WString wide = Common::Utf8ToWString(name);
    std::unique_ptr<i_dir::iterator> real(root->GetIterator(wide.c_str()));
    ASSERT_TRUE(real);
    ioctl_entry_location direct{};
    direct.code = kIoctlEntryLocation;
    direct.entry = real.get();
    root->IOCTL(direct);
    EXPECT_EQ(asked.location, direct.location);
    // The sector there holds the file's first bytes.
    const std::string content = ArchiveTest::Slurp(temp.Path() + "/" + name);
    ASSERT_FALSE(content.empty());
    ASSERT_GT(asked.location, 0u);
    ASSERT_LT(asked.location * 512 + content.size(), bytes.size());
    const std::size_t compare = std::min<std::size_t>(content.size(), 512);
    EXPECT_EQ(bytes.substr(asked.location * 512, compare), content.substr(0, compare));
    ++checked;
  }
  EXPECT_EQ(checked, 2);
}

}  // namespace selection_dir_test

namespace selection_dir_test {

bool Has(const std::list<Common::WString>& list, const std::string& path) {
  for (const Common::WString& p : list) {
    std::string u = Common::WStringToUtf8(p);
    if (u.size() > 1 && u.back() == '/') u.pop_back();
    if (u == path) return true;
  }
  return false;
}

std::string Join(const std::list<Common::WString>& list) {
  std::string out;
  for (const Common::WString& p : list) out += Common::WStringToUtf8(p) + " ";
  return out;
}

// Runs inside a private mount namespace that the outer run makes (as
// root): an ext4 on a loop device and a tmpfs inside the chosen folder.
void MountsInsideTheNamespace(const std::string& top) {
  NameFilter filter;
  const std::string chosen = top + "/c";
  for (const bool includeLocal : {true, false}) {
    SCOPED_TRACE(includeLocal);
    posix_dir dir(chosen);
    std::list<i_dir::dir_and_ident> entries{{&dir, nullptr}};
    std::list<Common::WString> included, excluded;
    Common::Error error;
    std::unique_ptr<ri_dir> selection(Archive::CreateSelectedDir(entries, filter, nullptr, &error, false,
                                                                 includeLocal, false, nullptr, &included, &excluded,
                                                                 nullptr));
    ASSERT_TRUE(selection) << error.GetCode();
    EXPECT_EQ(Has(included, chosen + "/ext"), includeLocal) << Join(included) << "| " << Join(excluded);
    EXPECT_EQ(Has(excluded, chosen + "/ext"), !includeLocal) << Join(included) << "| " << Join(excluded);
    EXPECT_TRUE(Has(excluded, chosen + "/tmp")) << Join(excluded);
    EXPECT_FALSE(Has(included, chosen + "/tmp")) << Join(included);
  }
  // A path inside the ext4: the mount that holds it is included.
  posix_dir deep(chosen + "/ext/deep");
  std::list<i_dir::dir_and_ident> entries{{&deep, nullptr}};
  std::list<Common::WString> included, excluded;
  Common::Error error;
  std::unique_ptr<ri_dir> selection(Archive::CreateSelectedDir(entries, filter, nullptr, &error, false, false, false,
                                                               nullptr, &included, &excluded, nullptr));
  ASSERT_TRUE(selection) << error.GetCode();
  EXPECT_TRUE(Has(included, chosen + "/ext")) << Join(included);

  // A chosen folder and a choice inside a local mount below it, that folder
  // or a file in it, local mounts left out: the mount holds a choice the
  // user named, so it is entered, never left undescended (the choice would
  // be dropped without a word). In either order of the two choices.
  ASSERT_EQ(Testing::RunShell("printf x > " + Quote(chosen + "/ext/deep/file")), 0);
  std::unique_ptr<file_identifier> named;
  {
    std::unique_ptr<i_dir::iterator> at(deep.GetIterator(Common::Utf8ToWString("file").c_str()));
    ASSERT_TRUE(at);
    named.reset(at->GetIdentifier());
  }
  posix_dir whole(chosen);
  for (const bool asFile : {false, true}) {
    for (const bool outerFirst : {true, false}) {
      SCOPED_TRACE(std::string(asFile ? "a file" : "a folder") + (outerFirst ? ", outer first" : ", inner first"));
      const i_dir::dir_and_ident outer{&whole, nullptr}, inner{&deep, asFile ? named.get() : nullptr};
      std::list<i_dir::dir_and_ident> two{outerFirst ? outer : inner, outerFirst ? inner : outer};
      std::list<Common::WString> in, out;
      Common::Error failure;
      std::unique_ptr<ri_dir> view(
          Archive::CreateSelectedDir(two, filter, nullptr, &failure, false, false, false, nullptr, &in, &out, nullptr));
      ASSERT_TRUE(view) << failure.GetCode();
      EXPECT_FALSE(Has(out, chosen + "/ext")) << Join(in) << "| " << Join(out);
      EXPECT_TRUE(Has(in, chosen + "/ext")) << Join(in) << "| " << Join(out);
      // The mount of another kind inside the chosen folder still stays out.
      EXPECT_TRUE(Has(out, chosen + "/tmp")) << Join(out);
    }
  }

  // A choice on a mount of no known kind (an overlay root, a root whose
  // device has no node here; a tmpfs stands in) with a local mount below:
  // the mount that holds the choice is never left undescended, and the
  // local mount below still goes by the flag.
  const std::string onOther = top + "/o";
  for (const std::string& choice : {onOther, onOther + "/sub"}) {
    for (const bool includeLocal : {true, false}) {
      SCOPED_TRACE(choice + (includeLocal ? " with local mounts" : " without local mounts"));
      posix_dir dir(choice);
      std::list<i_dir::dir_and_ident> chosenOther{{&dir, nullptr}};
      std::list<Common::WString> in, out;
      Common::Error failure;
      std::unique_ptr<ri_dir> view(Archive::CreateSelectedDir(chosenOther, filter, nullptr, &failure, false,
                                                              includeLocal, false, nullptr, &in, &out, nullptr));
      ASSERT_TRUE(view) << failure.GetCode();
      EXPECT_FALSE(Has(out, onOther)) << Join(out);
      EXPECT_FALSE(Has(in, onOther)) << Join(in);
      const bool below = choice == onOther;
      EXPECT_EQ(Has(in, onOther + "/ext"), below && includeLocal) << Join(in) << "| " << Join(out);
      EXPECT_EQ(Has(out, onOther + "/ext"), below && !includeLocal) << Join(in) << "| " << Join(out);
      // Other mounts of that kind still stay out, wherever they lie.
      EXPECT_TRUE(Has(out, onOther + "/tmp")) << Join(out);
    }
  }
  // Beside a choice elsewhere, and for a file chosen there: the mount that
  // holds one of the choices stays descended, the others of its kind not.
  posix_dir elsewhere(chosen), sub(onOther + "/sub");
  ASSERT_EQ(Testing::RunShell("printf x > " + Quote(onOther + "/sub/file")), 0);
  std::unique_ptr<file_identifier> file;
  {
    std::unique_ptr<i_dir::iterator> at(sub.GetIterator(Common::Utf8ToWString("file").c_str()));
    ASSERT_TRUE(at);
    file.reset(at->GetIdentifier());
  }
  for (const bool asFile : {false, true}) {
    SCOPED_TRACE(asFile ? "a file on it" : "a folder on it");
    std::list<i_dir::dir_and_ident> both{{&elsewhere, nullptr}, {&sub, asFile ? file.get() : nullptr}};
    std::list<Common::WString> in, out;
    Common::Error failure;
    std::unique_ptr<ri_dir> view(
        Archive::CreateSelectedDir(both, filter, nullptr, &failure, false, true, false, nullptr, &in, &out, nullptr));
    ASSERT_TRUE(view) << failure.GetCode();
    EXPECT_FALSE(Has(out, onOther)) << Join(out);
    EXPECT_TRUE(Has(out, onOther + "/tmp")) << Join(out);
    EXPECT_TRUE(Has(out, chosen + "/tmp")) << Join(out);
  }
}

TEST(SelectionDir, MountPointsInsideAChosenFolderGoToTheirListsByKind) {
  if (const char* top = std::getenv("KESTROM_SELECTION_MOUNT_TOP")) {
    MountsInsideTheNamespace(top);
    return;
  }
  ASSERT_EQ(Testing::MissingPrograms({"unshare", "mount", "mkfs.ext4", "truncate", "mkdir"}), "");
  ASSERT_EQ(geteuid(), 0u) << "mounts need root";
  Testing::TempDir temp;
  const std::string top = temp.Path();
  const std::string run =
      "cd " + Quote(top) + " && truncate -s 8M ext.img && mkfs.ext4 -q -F ext.img && mkdir -p c/ext c/tmp"
      " && unshare -m --propagation private sh -c 'mount -o loop ext.img c/ext && mkdir c/ext/deep"
      " && mount -t tmpfs none c/tmp && mkdir o && mount -t tmpfs none o && mkdir o/ext o/tmp o/sub"
      " && mount --bind c/ext o/ext && mount -t tmpfs none o/tmp && KESTROM_SELECTION_MOUNT_TOP=" + top +
      " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=SelectionDir.MountPointsInsideAChosenFolderGoToTheirListsByKind'"
      " 2>&1";
  int status = -1;
  const std::string output = Testing::Capture(run, &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace selection_dir_test
