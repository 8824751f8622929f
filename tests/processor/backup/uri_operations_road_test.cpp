// Archives named by "file://" URIs through the backup and restore
// operations themselves: a tree backed up three times in small volumes by
// SelectTargetUri, each point found and restored by SelectArchiveUri equal
// to the copy taken at its time, the volumes read by the independent
// decoder; and an archive written by `kestrom-host file-backup` into a
// folder, restored by its URI.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/processor/backup/operation_road.h"
#include "testing/data_dir.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/processor/backup/file_selection_fixture.h"

namespace uri_operations_road_test {

using OperationRoad::RunBackup;
using OperationRoad::RunRestore;
using OperationRoad::S;
using Testing::Quote;
using BackupTestSelection::WorkDir;

std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }

// The kinds of entries make_tree.sh makes, at a scale the working folder's
// file system takes (its 60 KiB xattrs need ea_inode).
std::string MakeTree(const std::string& tree) {
  return Sh("mkdir -p " + Quote(tree) + " && cd " + Quote(tree) +
            " && mkdir sizes links symlinks xattrs names modes"
            " && : > sizes/empty && printf x > sizes/one && head -c 300000 /dev/urandom > sizes/300000"
            " && truncate -s 4M sizes/sparse && printf t > links/a && ln links/a links/b"
            " && ln -s ../sizes/one symlinks/tofile && ln -s nowhere symlinks/dangling"
            " && printf a > xattrs/f && setfattr -n user.small -v 0x0102 xattrs/f"
            " && setfattr -n user.dir -v hello xattrs"
            " && printf n > names/\xc3\xa4\xc3\xb6\xc3\xbc && printf r > modes/ro && chmod 0400 modes/ro"
            " && mkdir modes/sticky && chmod 1777 modes/sticky && echo made");
}

// What a restore must keep, relative to `root`.
std::string Dump(const std::string& root) {
  return Sh("cd " + Quote(root) + " && getfattr -h -R -d -m - -e hex . | sort && find . -mindepth 1 | sort | " +
            "while read -r f; do echo \"$f $(stat -c '%a %u %g %s %h %Y %F' \"$f\")\"; done");
}

void ExpectSame(const std::string& expected, const std::string& actual) {
  EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(expected) + " " + Quote(actual)), "");
  EXPECT_EQ(Dump(expected), Dump(actual));
}

// The decoder's backup types of the archive whose first volume is `first`.
std::string Points(const std::string& first) {
  const std::string joined = Quote(first + ".joined");
  return Sh("python3 " + Quote(Testing::SourcePath("tests/processor/backup") + "/join_volumes.py") + " " +
            Quote(first) + " > " + joined + " && python3 " +
            Quote(Testing::SourcePath("tests/archive") + "/decode_file_archive.py") + " --pits " + joined +
            " | jq -r '.pits[] | .title.backup_type'; rm -f " + joined);
}

TEST(UriOperationsRoad, ThreePointsInSmallVolumesAtAFileUriRestoreAsTheirCopies) {
  ASSERT_EQ(Testing::MissingPrograms({"setfattr", "getfattr", "truncate", "python3", "jq", "diff", "cp", "cmp"}), "");
  WorkDir work;
  const std::string tree = work.Join("tree");
  ASSERT_EQ(MakeTree(tree), "made\n");
  const std::string uri = "file://" + work.Join("a") + "/arch";
  const auto target = [&](DaProcessor::Backup& backup) {
    backup.SetSplitSize(64 << 10);
    return backup.SelectTargetUri(S(uri));
  };
  const auto archive = [&](DaProcessor::Restore& restore) { return restore.SelectArchiveUri(S(uri)); };
  const char* const changes[] = {
      "",
      "printf more >> sizes/one && rm links/b && setfattr -n user.more -v 0x03 xattrs/f && mkdir added"
      " && head -c 100000 /dev/urandom > added/new",
      "rm -r added && chmod 0644 modes/ro && ln -s ../names symlinks/todir && printf third > sizes/empty",
  };
  for (int point = 1; point <= 3; ++point) {
    SCOPED_TRACE(point);
    ASSERT_EQ(Sh("cd " + Quote(tree) + " && { " + (point == 1 ? std::string(":") : changes[point - 1]) +
                 "; } && cp -a . " + Quote(work.Join("copy" + std::to_string(point)))),
              "");
    ASSERT_EQ(RunBackup(target, tree, point == 1 ? 0 : 1), "");
    if (point == 1) {
      // The first point alone takes several volumes of at most 64 KiB.
      const std::string sizes = Sh("stat -c %s " + Quote(work.Join("a")) + "/arch*");
      int volumes = 0;
      for (std::size_t at = 0; at < sizes.size(); ++volumes) {
        const std::size_t end = sizes.find('\n', at);
        EXPECT_LE(std::stoll(sizes.substr(at, end - at)), 64 << 10) << sizes;
        at = end == std::string::npos ? sizes.size() : end + 1;
      }
      EXPECT_GE(volumes, 3) << sizes;
      ASSERT_EQ(Sh("cp " + Quote(work.Join("a/arch1")) + " " + Quote(work.Join("first.copy"))), "");
    }
  }
  EXPECT_EQ(Points(work.Join("a/arch")), "2\n0\n0\n");
  EXPECT_EQ(Sh("cmp " + Quote(work.Join("a/arch1")) + " " + Quote(work.Join("first.copy"))), "")
      << "appends leave the first volume as it was";

  for (int point = 1; point <= 3; ++point) {
    SCOPED_TRACE(point);
    const std::string into = work.Join("restored" + std::to_string(point));
    ASSERT_EQ(RunRestore(archive, point, into), "");
    ExpectSame(work.Join("copy" + std::to_string(point)), into + tree);
  }
  EXPECT_EQ(RunRestore(archive, 4, work.Join("restored4")), "no point");
  EXPECT_EQ(Sh("test -e " + Quote(work.Join("restored4")) + " || echo absent"), "absent\n");
}

TEST(UriOperationsRoad, AnArchiveOfTheHostToolInAFolderRestoresByItsFileUri) {
  ASSERT_EQ(Testing::MissingPrograms({"setfattr", "getfattr", "truncate", "diff", "cp"}), "");
  WorkDir work;
  const std::string tree = work.Join("tree");
  ASSERT_EQ(MakeTree(tree), "made\n");
  ASSERT_EQ(Sh("mkdir " + Quote(work.Join("out")) + " && cp -a " + Quote(tree) + " " + Quote(work.Join("copy"))), "");
  int status = -1;
  const std::string made = Testing::Capture(std::string(KESTROM_HOST_TOOL) + " file-backup " +
                                                Quote(work.Join("out/A.kst")) + " " + Quote(tree + "/") + " 2>&1",
                                            &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << made;
  const std::string into = work.Join("restored");
  ASSERT_EQ(RunRestore([&](DaProcessor::Restore& r) { return r.SelectArchiveUri(S("file://" + work.Join("out/A.kst"))); },
                       1, into),
            "");
  ExpectSame(work.Join("copy"), into + tree);
}

}  // namespace uri_operations_road_test
