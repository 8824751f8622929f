// The confined folder over a target that holds links out of it (l -> /,
// d/l2 -> ../../outside, f -> the victim outside) and over hostile names:
// every operation through them is refused and nothing outside changes,
// which sha256sum, stat, lsattr and find -newer confirm.

#include "file/unix/confined_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/text.h"
#include "file/backup/advanced_copy.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace confined_dir_test {

using Testing::Quote;

std::string Out(const std::string& command) {
  std::string out = Testing::Capture(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Common::WString U(const std::string& text) { return Common::Utf8ToWString(text); }

class ConfinedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sha256sum", "stat", "lsattr", "find", "touch", "getfattr", "setfattr"}), "");
    m_target = m_temp.Join("target");
    m_outside = m_temp.Join("outside");
    const std::string script = "mkdir -p " + Quote(m_target + "/d") + " " + Quote(m_outside) +
                               " && printf victim > " + Quote(m_outside + "/victim") +
                               " && touch -d 2001-02-03 " + Quote(m_outside + "/victim") + " " + Quote(m_outside) +
                               " && ln -s / " + Quote(m_target + "/l") + " && ln -s ../../outside " +
                               Quote(m_target + "/d/l2") + " && ln -s " + Quote(m_outside + "/victim") + " " +
                               Quote(m_target + "/f") + " && touch " + Quote(m_temp.Join("stamp"));
    ASSERT_EQ(Testing::RunShell(script), 0);
    m_before = Victims();
    Common::Error error;
    m_root.reset(confined_dir::Open(m_target, error));
    ASSERT_TRUE(m_root) << error.GetCode();
  }

  // What the tests must leave as it was.
  std::string Victims() {
    return Out("sha256sum " + Quote(m_outside + "/victim") + " && stat -c '%Y %a %u %h' " +
               Quote(m_outside + "/victim") + " " + Quote(m_outside) + " && lsattr -d " +
               Quote(m_outside + "/victim") + " && ls -A " + Quote(m_outside) + " && getfattr -d " +
               Quote(m_outside + "/victim") + " 2>&1");
  }
  void ExpectNothingOutsideChanged() {
    EXPECT_EQ(Victims(), m_before);
    EXPECT_EQ(Out("find " + Quote(m_outside) + " -newer " + Quote(m_temp.Join("stamp"))), "");
    EXPECT_EQ(Out("find / -maxdepth 1 -newer " + Quote(m_temp.Join("stamp")) + " -name 'x*'"), "");
  }

  Testing::TempDir m_temp;
  std::string m_target, m_outside, m_before;
  std::unique_ptr<confined_dir> m_root;
};

using Operation = std::function<void(rio_dir* dir, const unsigned short* name)>;

struct Named {
  const char* what;
  Operation run;
};

std::vector<Named> MakeOperations() {
  const unsigned short kPlain[] = {'p', 'l', 'a', 'i', 'n', 0};
  const Common::WString plain(kPlain);
  std::vector<Named> ops;
  ops.push_back({"OpenI", [](rio_dir* d, const unsigned short* n) { delete d->OpenI(n, true); }});
  ops.push_back({"OpenO", [](rio_dir* d, const unsigned short* n) { delete d->OpenO(n, true); }});
  ops.push_back({"OpenIO", [](rio_dir* d, const unsigned short* n) { delete d->OpenIO(n, true); }});
  ops.push_back({"Create", [](rio_dir* d, const unsigned short* n) { delete d->Create(n, true, nullptr); }});
  ops.push_back({"Remove", [](rio_dir* d, const unsigned short* n) { d->Remove(n); }});
  ops.push_back({"RemoveDir", [](rio_dir* d, const unsigned short* n) { d->RemoveDir(n); }});
  ops.push_back({"CreateDir", [](rio_dir* d, const unsigned short* n) { d->CreateDir(n, nullptr); }});
  ops.push_back({"Rename from", [plain](rio_dir* d, const unsigned short* n) { d->Rename(n, plain.c_str()); }});
  ops.push_back({"Rename to", [plain](rio_dir* d, const unsigned short* n) { d->Rename(plain.c_str(), n); }});
  ops.push_back({"link as new name", [plain](rio_dir* d, const unsigned short* n) { d->CreateHardLink(n, plain.c_str()); }});
  ops.push_back({"link to", [](rio_dir* d, const unsigned short* n) {
                   const unsigned short kNew[] = {'n', 'e', 'w', 0};
                   d->CreateHardLink(kNew, n);
                 }});
  ops.push_back({"symlink", [](rio_dir* d, const unsigned short* n) {
                   const unsigned short kTarget[] = {'/', 0};
                   d->CreateSymLink(n, kTarget, FILE_TYPE_SYMLINK, nullptr);
                 }});
  ops.push_back({"owner", [](rio_dir* d, const unsigned short* n) { d->SetUnixOwner(n, 1234, 1234); }});
  ops.push_back({"mode", [](rio_dir* d, const unsigned short* n) { d->SetUnixPermissions(n, 0777); }});
  ops.push_back({"device node", [](rio_dir* d, const unsigned short* n) { d->CreateDeviceNode(n, FILE_TYPE_FIFO, 0644, 0, 0); }});
  ops.push_back({"times", [](rio_dir* d, const unsigned short* n) {
                   ioctl_set_entry_times request{};
                   request.code = kIoctlSetEntryTimes;
                   request.name = n;
                   request.modification = 1000;
                   request.access = 1000;
                   d->IOCTL(request);
                 }});
  ops.push_back({"flags", [](rio_dir* d, const unsigned short* n) {
                   ioctl_set_entry_flags request{};
                   request.code = kIoctlSetEntryFlags;
                   request.name = n;
                   request.flags = kInodeFlagAppend;
                   d->IOCTL(request);
                 }});
  ops.push_back({"restore", [](rio_dir* d, const unsigned short* n) {
                   ioctl_restore_file request{};
                   request.code = kIoctlRestoreFile;
                   request.name = n;
                   d->IOCTL(request);
                 }});
  ops.push_back({"listing", [](rio_dir* d, const unsigned short* n) { delete d->GetIterator(n); }});
  return ops;
}

TEST_F(ConfinedDirTest, EveryOperationThroughALinkOrAHostileNameIsRefused) {
  const std::string base = m_target + "/";
  // Names that pass through a link, leave the folder or are no single name.
  const std::string names[] = {
      base + "l/xconfined",  base + "l" + m_outside + "/victim", base + "d/l2/victim", base + "d/l2/new",
      "d/l2/victim",         "../outside/victim",                "..",                 "l/tmp",
      "a/b",                 m_outside + "/victim",              base + "d/../../outside/victim",
  };
  const std::vector<Named> ops = MakeOperations();
  for (const std::string& name : names) {
    for (const Named& op : ops) {
      SCOPED_TRACE(name + " " + op.what);
      m_root->ClearError();
      op.run(m_root.get(), U(name).c_str());
      const Common::Error error = m_root->GetError();
      EXPECT_EQ(error.GetCode(), File::kAccessDenied);
      // The path the refusal names.
      const std::string text = Common::WStringToUtf8(error.GetText());
      EXPECT_NE(text.find(name), std::string::npos) << text;
    }
  }
  // The folders behind the links: nothing opens through them.
  for (const char* folder : {"l", "d/l2", "l/tmp"}) {
    std::unique_ptr<rio_dir> dir(m_root->OpenDir(U(folder).c_str()));
    ASSERT_TRUE(dir);
    for (const Named& op : ops) {
      SCOPED_TRACE(std::string(folder) + " then " + op.what);
      dir->ClearError();
      op.run(dir.get(), U("victim").c_str());
      EXPECT_EQ(dir->GetError().GetCode(), File::kAccessDenied);
    }
    // Nor does a change of the folder itself, which its own descriptor
    // would make: there is none behind a link.
    for (const Named& op : ops) {
      const std::string what = op.what;
      if (what != "owner" && what != "mode" && what != "times") continue;
      SCOPED_TRACE(std::string(folder) + " itself, " + op.what);
      dir->ClearError();
      op.run(dir.get(), U(".").c_str());
      EXPECT_TRUE(dir->GetError().Failed());
    }
    ioctl_get_system_partition where{};
    where.code = kIoctlGetSystemPartition;
    dir->IOCTL(where);
    EXPECT_EQ(dir->GetError().GetCode(), File::kAccessDenied);
    delete dir->GetIterator();
    EXPECT_EQ(dir->GetError().GetCode(), File::kAccessDenied);
  }
  // A link listed in the folder is no folder to open.
  std::unique_ptr<i_dir::iterator> entry(m_root->GetIterator(U("f").c_str()));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->FileType(), FILE_TYPE_SYMLINK);
  EXPECT_EQ(m_root->OpenDir(entry.get()), nullptr);
  EXPECT_EQ(m_root->GetError().GetCode(), File::kAccessDenied);
  ExpectNothingOutsideChanged();
}

TEST_F(ConfinedDirTest, ALinkAtTheNameIsNeverFollowed) {
  // Opening, creating and the flags meet the link and are refused; owner
  // and times go to the link itself; a link keeps no mode.
  const std::vector<Named> ops = MakeOperations();
  for (const Named& op : ops) {
    const std::string what = op.what;
    if (what == "Remove" || what == "Rename from" || what == "Rename to" || what == "link to" ||
        what == "listing" || what == "restore")
      continue;  // these act on the entry itself, which is right for a link; checked below
    SCOPED_TRACE(what);
    m_root->ClearError();
    op.run(m_root.get(), U("f").c_str());
    const Common::Error error = m_root->GetError();
    if (what == "owner" || what == "times") {
      EXPECT_TRUE(error.IsSuccess()) << error.GetCode();
    } else if (what == "mode") {
      // Not supported, as on the plain directory: a restore of a link then
      // goes on without a mode instead of failing.
      EXPECT_EQ(error.GetCode(), File::kUnsupported);
    } else if (what == "RemoveDir" || what == "CreateDir" || what == "symlink" || what == "device node" ||
               what == "link as new name") {
      EXPECT_TRUE(error.Failed());  // something stands at the name
    } else {
      EXPECT_EQ(error.GetCode(), File::kAccessDenied) << what;
    }
  }
  EXPECT_EQ(Out("stat -c %Y " + Quote(m_target + "/f")), "1");
  EXPECT_EQ(Out("stat -c %u " + Quote(m_target + "/f")), "1234");
  ExpectNothingOutsideChanged();
  // Renaming and removing the link move and remove the link alone.
  m_root->Rename(U("f").c_str(), U("g").c_str());
  EXPECT_TRUE(m_root->GetError().IsSuccess());
  m_root->Remove(U("g").c_str());
  EXPECT_TRUE(m_root->GetError().IsSuccess());
  ExpectNothingOutsideChanged();
}

TEST_F(ConfinedDirTest, OrdinaryWorkInsideTheRootSucceeds) {
  ASSERT_EQ(Testing::MissingPrograms({"cmp", "getfattr", "setfattr"}), "");
  std::unique_ptr<rio_dir> d(m_root->OpenDir(U("d").c_str()));
  ASSERT_TRUE(d);
  EXPECT_EQ(Common::WStringToUtf8(d->FullPath()), m_target + "/d/");
  std::unique_ptr<rio_file> file(d->Create(U("new").c_str(), true, nullptr));
  ASSERT_TRUE(file);
  unsigned long done = 0;
  file->Write("data", 4, done);
  file.reset();
  d->Rename(U("new").c_str(), U("renamed").c_str());
  ASSERT_TRUE(d->GetError().IsSuccess());
  d->CreateHardLink(U("second").c_str(), U("renamed").c_str());
  ASSERT_TRUE(d->GetError().IsSuccess());
  // A full path below the root, as a restore's records carry them.
  m_root->CreateHardLink(U(m_target + "/third").c_str(), U(m_target + "/d/renamed").c_str());
  ASSERT_TRUE(m_root->GetError().IsSuccess());
  EXPECT_EQ(Out("stat -c %h " + Quote(m_target + "/d/renamed")), "3");
  ioctl_set_entry_times times{};
  times.code = kIoctlSetEntryTimes;
  const Common::WString name = U("renamed");
  times.name = name.c_str();
  times.modification = 1234567000;
  d->IOCTL(times);
  ASSERT_TRUE(d->GetError().IsSuccess());
  EXPECT_EQ(Out("stat -c %Y " + Quote(m_target + "/d/renamed")), "1234567");
  // "." names the folder itself, as the folder a restore goes into takes
  // its time: no name is resolved, and no other entry changes.
  const Common::WString self = U(".");
  times.name = self.c_str();
  times.modification = 2345678000;
  d->IOCTL(times);
  ASSERT_TRUE(d->GetError().IsSuccess());
  EXPECT_EQ(Out("stat -c %Y " + Quote(m_target + "/d")), "2345678");
  EXPECT_EQ(Out("stat -c %Y " + Quote(m_target + "/d/renamed")), "1234567");
  // Its owner and mode too, set-group-id kept when the owner comes first.
  const std::string renamedBefore = Out("stat -c '%a %u %g' " + Quote(m_target + "/d/renamed"));
  d->SetUnixOwner(self.c_str(), 1234, 5678);
  ASSERT_TRUE(d->GetError().IsSuccess());
  d->SetUnixPermissions(self.c_str(), 02750);
  ASSERT_TRUE(d->GetError().IsSuccess());
  EXPECT_EQ(Out("stat -c '%a %u %g' " + Quote(m_target + "/d")), "2750 1234 5678");
  EXPECT_EQ(Out("stat -c '%a %u %g' " + Quote(m_target + "/d/renamed")), renamedBefore);
  // The listing sees the link as a link, the file as a file.
  std::unique_ptr<i_dir::iterator> it(d->GetIterator());
  ASSERT_TRUE(it);
  std::set<std::string> seen;
  for (; !it->IsErrorPending(); it->Next())
    seen.insert(Common::WStringToUtf8(it->FileName()) + (it->FileType() == FILE_TYPE_SYMLINK ? "@" : ""));
  EXPECT_EQ(seen, (std::set<std::string>{"l2@", "renamed", "second"}));
  long long total = 0, free = 0, available = 0;
  m_root->GetDriveSize(total, free, available);
  EXPECT_GT(total, 0);

  // A copy restored through the folder's own per-file restore, extended
  // attributes included.
  const std::string source = m_temp.Join("source");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(source) + " && printf copied > " + Quote(source + "/x") +
                              " && setfattr -n user.note -v kept " + Quote(source + "/x")),
            0);
  std::unique_ptr<posix_dir> from(new posix_dir(source));
  std::unique_ptr<i_dir::iterator> entry(from->GetIterator(U("x").c_str()));
  ASSERT_TRUE(entry);
  std::unique_ptr<file_identifier> id(entry->GetIdentifier());
  ASSERT_TRUE(id);
  const Common::Error copied = AdvancedCopyFile(from.get(), id.get(), d.get(), U("x").c_str(), nullptr, 0, 0);
  ASSERT_TRUE(copied.IsSuccess()) << copied.GetCode() << " " << Common::WStringToUtf8(copied.GetText());
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(source + "/x") + " " + Quote(m_target + "/d/x")), 0);
  EXPECT_EQ(Out("getfattr --only-values -n user.note " + Quote(m_target + "/d/x")), "kept");
  ExpectNothingOutsideChanged();
}

// A file made in a folder with a default access list inherits it: the
// restore keeps only the lists the entry was stored with, looking at the
// folder through its own descriptor once (the file without lists of its
// own comes second, on the folder's remembered answer). getfacl is the
// oracle.
TEST_F(ConfinedDirTest, AFileRestoredIntoAFolderWithADefaultListKeepsOnlyItsOwnLists) {
  ASSERT_EQ(Testing::MissingPrograms({"setfacl", "getfacl"}), "");
  const std::string source = m_temp.Join("listed-source");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(source) + " && cd " + Quote(source) +
                              " && printf p > plain && printf l > listed && chmod 640 plain listed"
                              " && setfacl -m u:1234:r listed && setfacl -d -m u:4321:rwx " +
                              Quote(m_target + "/d")),
            0);
  std::unique_ptr<rio_dir> d(m_root->OpenDir(U("d").c_str()));
  ASSERT_TRUE(d);
  std::unique_ptr<posix_dir> from(new posix_dir(source));
  const auto lists = [](const std::string& path) {
    return Out("getfacl -c -p " + Quote(path) + " 2>&1 | grep -v '^$'");
  };
  for (const char* name : {"listed", "plain"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<i_dir::iterator> entry(from->GetIterator(U(name).c_str()));
    ASSERT_TRUE(entry);
    std::unique_ptr<file_identifier> id(entry->GetIdentifier());
    ASSERT_TRUE(id);
    const Common::Error copied = AdvancedCopyFile(from.get(), id.get(), d.get(), U(name).c_str(), nullptr, 0, 0);
    ASSERT_TRUE(copied.IsSuccess()) << copied.GetCode() << " " << Common::WStringToUtf8(copied.GetText());
    EXPECT_EQ(lists(m_target + "/d/" + name), lists(source + "/" + name));
  }
  EXPECT_EQ(Out("getfacl -c -p " + Quote(m_target + "/d/plain") + " | grep -c 4321"), "0");
  EXPECT_NE(Out("getfacl -c -p " + Quote(m_target + "/d/listed")).find("user:1234:r"), std::string::npos);
  // The folder keeps its own default list.
  EXPECT_NE(Out("getfacl -c -p " + Quote(m_target + "/d")).find("default:user:4321:rwx"), std::string::npos);
  ExpectNothingOutsideChanged();
}

TEST_F(ConfinedDirTest, AFolderDeeperThanOneCallResolvesIsReachedAndALinkInItIsStillRefused) {
  // 40 folders of 200 characters: 8 kB below the root, past PATH_MAX.
  const std::string piece(200, 'p');
  std::string relative;
  for (int i = 0; i < 40; ++i) relative += (i == 0 ? "" : "/") + piece + std::to_string(i);
  // The shell's cd keeps a full path and stops at PATH_MAX; Python's chdir
  // goes on.
  const std::string python = "python3 -c \"import os, sys\nos.chdir(sys.argv[1])\nfor i in range(40):\n"
                             "    os.mkdir(sys.argv[2] + str(i)); os.chdir(sys.argv[2] + str(i))\n"
                             "open('f', 'w').write('deep'); os.symlink(sys.argv[3], 'l')\" ";
  ASSERT_EQ(Testing::RunShell(python + Quote(m_target) + " " + piece + " " + Quote(m_outside)), 0);
  std::unique_ptr<rio_dir> deep;
  rio_dir* at = m_root.get();
  std::vector<std::unique_ptr<rio_dir>> held;
  for (int i = 0; i < 40; ++i) {
    held.emplace_back(at->OpenDir(U(piece + std::to_string(i)).c_str()));
    ASSERT_TRUE(held.back()) << i;
    at = held.back().get();
  }
  std::unique_ptr<rio_file> made(at->Create(U("g").c_str(), true, nullptr));
  ASSERT_TRUE(made) << at->GetError().GetCode();
  unsigned long done = 0;
  made->Write("made", 4, done);
  made.reset();
  std::unique_ptr<ri_file> read(at->OpenI(U("f").c_str(), true));
  ASSERT_TRUE(read) << at->GetError().GetCode();
  char text[4] = {};
  read->Read(text, 4, done);
  EXPECT_EQ(std::string(text, done), "deep");
  read.reset();
  // A full path below the root that long, as a restore's records carry them.
  m_root->Rename(U(m_target + "/" + relative + "/g").c_str(), U(m_target + "/" + relative + "/h").c_str());
  EXPECT_TRUE(m_root->GetError().IsSuccess()) << m_root->GetError().GetCode();
  EXPECT_EQ(Out("python3 -c \"import os, sys\nos.chdir(sys.argv[1])\nfor p in sys.argv[2].split('/'): os.chdir(p)\n"
                "print(open('h').read())\" " + Quote(m_target) + " " + relative),
            "made");
  // The link at the bottom leads nowhere.
  std::unique_ptr<rio_dir> through(at->OpenDir(U("l").c_str()));
  if (through) {
    delete through->Create(U("x").c_str(), true, nullptr);
    EXPECT_TRUE(through->IsErrorPending());
  } else {
    EXPECT_TRUE(at->IsErrorPending());
  }
  ExpectNothingOutsideChanged();
}

}  // namespace confined_dir_test
