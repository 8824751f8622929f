// The destination of a file restore through a recording double of the Unix
// tree (the real tree below it): what "SPWD" carries and when it goes out,
// a missing folder made (stat), one that cannot be made refused with its
// path; and the preserve masks as a table over real folders and entries.

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/volume_ioctl.h"
#include "common/text.h"
#include "file/unix/posix_dir.h"
#include "file/unix/unix_tree.h"
#include "processor/backup/restore_destination.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace restore_destination_test {

using Processor::String;
using Testing::Quote;

String S(const std::string& text) { return String(Common::Utf8ToWString(text).c_str()); }

std::optional<std::string> Copy(const unsigned short* text) {
  if (text == nullptr) return std::nullopt;
  return Common::WStringToUtf8(Common::WString(text));
}

struct Request {
  std::optional<std::string> user, password, path;
};

// The Unix tree that notes every control request and every open.
class RecordingTree : public UnixTree {
 public:
  void IOCTL(ioctl_argument& request) override {
    if (request.code == IoctlCode("SPWD")) {
      auto& spwd = static_cast<backupmedia::set_password_ioctl&>(request);
      requests.push_back({Copy(spwd.userName), Copy(spwd.password), Copy(spwd.path)});
    }
    UnixTree::IOCTL(request);
  }
  rio_dir* OpenDir(const unsigned short* name) override {
    if (name) opened.push_back(Common::WStringToUtf8(Common::WString(name)));
    return UnixTree::OpenDir(name);
  }
  using UnixTree::OpenDir;

  std::vector<Request> requests;
  std::vector<std::string> opened;
};

std::string Hex(unsigned int code) {
  char text[16];
  std::snprintf(text, sizeof text, "%#x", code);
  return text;
}

TEST(RestoreDestination, AnEmptyPathOpensTheRootAndSendsNoCredentials) {
  RecordingTree tree;
  std::unique_ptr<rio_dir> destination;
  const Common::Error error = DaProcessor::ResolveDestinationForFileRestore(tree, String(), S("alice"), S("secret"),
                                                                            destination);
  EXPECT_TRUE(error.IsSuccess()) << Hex(error.GetCode());
  ASSERT_TRUE(destination);
  EXPECT_EQ(Common::WStringToUtf8(destination->FullPath()), "/");
  EXPECT_TRUE(tree.requests.empty());
  EXPECT_EQ(tree.opened, std::vector<std::string>{"/"});
}

TEST(RestoreDestination, CredentialsGoOutAsGivenWithNoneForAnEmptyText) {
  Testing::TempDir temp;
  const std::string path = temp.Join("dst");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(path)), 0);
  const struct {
    const char* user;
    const char* password;
    bool sent;
    std::optional<std::string> sentUser, sentPassword;
  } cases[] = {
      {"", "", false, std::nullopt, std::nullopt},
      {"", "pw-only", true, std::nullopt, "pw-only"},
      {"alice", "", true, "alice", std::nullopt},
      {"alice", "secret", true, "alice", "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    RecordingTree tree;
    std::unique_ptr<rio_dir> destination;
    const Common::Error error =
        DaProcessor::ResolveDestinationForFileRestore(tree, S(path), S(c.user), S(c.password), destination);
    EXPECT_TRUE(error.IsSuccess()) << Hex(error.GetCode());
    ASSERT_TRUE(destination);
    EXPECT_EQ(Common::WStringToUtf8(destination->FullPath()), path + "/");
    ASSERT_EQ(tree.requests.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    EXPECT_EQ(tree.requests[0].user, c.sentUser);
    EXPECT_EQ(tree.requests[0].password, c.sentPassword);
    EXPECT_EQ(tree.requests[0].path, path);
  }
}

TEST(RestoreDestination, AMissingFolderIsMadeAndOneBelowAFileIsRefusedWithItsPath) {
  Testing::TempDir temp;
  {
    RecordingTree tree;
    const std::string path = temp.Join("new");
    std::unique_ptr<rio_dir> destination;
    const Common::Error error = DaProcessor::ResolveDestinationForFileRestore(tree, S(path), String(), String(),
                                                                              destination);
    EXPECT_TRUE(error.IsSuccess()) << Hex(error.GetCode());
    ASSERT_TRUE(destination);
    EXPECT_EQ(Testing::Capture("stat -c %F " + Quote(path)), "directory\n");
    std::unique_ptr<i_dir::iterator> self(destination->GetSelfIterator());
    EXPECT_TRUE(self);
    // Opened, then opened again once made.
    ASSERT_GE(tree.opened.size(), 2u);
    EXPECT_EQ(tree.opened.front(), path);
    EXPECT_EQ(tree.opened.back(), path);
  }
  {
    Testing::TempDir other;
    RecordingTree tree;
    ASSERT_EQ(Testing::RunShell("printf x > " + Quote(other.Join("file"))), 0);
    const std::string path = other.Join("file/below");
    std::unique_ptr<rio_dir> destination;
    const Common::Error error = DaProcessor::ResolveDestinationForFileRestore(tree, S(path), String(), String(),
                                                                              destination);
    EXPECT_EQ(error.GetCode(), DaProcessor::kDestinationNotCreatedCode);
    EXPECT_EQ(error.GetCode(), 0xB03F0u);
    EXPECT_EQ(Common::WStringToUtf8(error.GetText()), "Failed to create destination folder: \"" + path + "\"");
    EXPECT_EQ(Testing::Capture("ls " + Quote(other.Path())), "file\n");
    EXPECT_EQ(Testing::Capture("cat " + Quote(other.Join("file"))), "x");
  }
}

// ---------------------------------------------------------------------------
// The preserve masks.

TEST(PreserveFilter, FolderNameAndPathMasksAsATable) {
  Testing::TempDir temp;
  const std::string top = temp.Path();
  ASSERT_EQ(Testing::RunShell("cd " + Quote(top) +
                              " && mkdir -p keep/sub/deeper other/folder && printf 1 > keep/sub/a.txt"
                              " && printf 2 > keep/sub/deeper/b.dat && printf 3 > other/Report.TXT"
                              " && printf 4 > other/notes.md"),
            0);
  std::string upper = top;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // `where`: the folder the filter is told the entry lies in (its path
  // alone matters); `folder`/`name`: the real entry.
  const struct {
    std::vector<std::string> masks;
    std::string where;
    std::string folder;
    std::string name;
    bool kept;
  } cases[] = {
      // A folder mask keeps everything in the folder and below it.
      {{"/keep/"}, "/keep", "keep/sub", "a.txt", true},
      {{"/keep/"}, "/keep/sub", "keep/sub", "a.txt", true},
      {{"/keep/"}, "/keep/sub/deeper", "keep/sub/deeper", "b.dat", true},
      {{"/keep/"}, "/kept/sub", "keep/sub", "a.txt", false},
      {{"/keep/"}, "/other", "other", "notes.md", false},
      {{top + "/keep/"}, top + "/keep/sub/deeper", "keep/sub/deeper", "b.dat", true},
      // A name mask, case ignored.
      {{"*.txt"}, top + "/other", "other", "Report.TXT", true},
      {{"*.txt"}, top + "/other", "other", "notes.md", false},
      // A path mask in any case.
      {{upper + "/OTHER/report.txt"}, top + "/other", "other", "Report.TXT", true},
      {{upper + "/OTHER/*.MD"}, top + "/other", "other", "notes.md", true},
      {{upper + "/OTHER/*.MD"}, top + "/keep/sub", "keep/sub", "a.txt", false},
      // The second mask of a list may be the one.
      {{"*.none", "*.md"}, top + "/other", "other", "notes.md", true},
      // A folder is never kept, whatever matches it.
      {{"*", "/keep/", "folder"}, top + "/other", "other", "folder", false},
      // No mask keeps nothing.
      {{}, top + "/other", "other", "notes.md", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where + " " + c.name + " against " + (c.masks.empty() ? "" : c.masks.front()));
    std::list<String> masks;
    for (const std::string& m : c.masks) masks.push_back(S(m));
    DaProcessor::PreserveFilterer filter(&masks);
    posix_dir real(top + "/" + c.folder);
    std::unique_ptr<i_dir::iterator> entry(real.GetIterator(Common::Utf8ToWString(c.name).c_str()));
    ASSERT_TRUE(entry);
    ASSERT_FALSE(entry->IsErrorPending());
    posix_dir where(c.where);
    EXPECT_EQ(filter.ResolveFile(0, &where, nullptr, entry.get(), nullptr), c.kept);
    EXPECT_FALSE(filter.ResolveDir(0, &where, entry.get(), nullptr, entry->FileName()));
    EXPECT_FALSE(filter.MatchMask(&where, entry->FileName(), masks.empty() ? nullptr : masks.front().GetTerminatedBuffer()));
  }
}

}  // namespace restore_destination_test
