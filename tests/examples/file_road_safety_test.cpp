// The file road loses nothing a user already had: a new backup never
// writes over its source, an archive or any other file, a killed one
// leaves nothing the next one trips over, and a restore is all or
// nothing inside its target.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace file_road_safety_test {

using HostTest::TempDir;

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }
std::string Sh(const std::string& command) { return HostTest::Capture(Testing::Cat(command, " 2>&1")); }

// `environment`: more "NAME=VALUE " words for the tool.
int Tool(const std::string& arguments, std::string* output = nullptr, const std::string& environment = std::string()) {
  int status = -1;
  const std::string text = HostTest::Capture(
      Testing::Cat("VNT_HOSTLOG_ECHO=1 KESTROM_NO_FILE_FLUSH=1 ", environment, KESTROM_HOST_TOOL, " ", arguments, " 2>&1"),
      &status);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// Every file below `dir` with its digest, and every entry with its kind,
// size and mode: what must be the same before and after.
std::string State(const std::string& dir) {
  // A folder's own size is its file system's business (ext4 never shrinks
  // one), not the tree's.
  return Sh("cd " + Q(dir) + " && find . -mindepth 1 -printf '%y %m %P\\n' | sort && find . -type f -printf '%s %P\\n' | sort && "
            "find . -type f -print0 | sort -z | xargs -0r sha256sum");
}

// The lines of `a` and of `b` that the other lacks (at most 20), empty for
// equal states.
std::string Differences(const std::string& a, const std::string& b) {
  if (a == b) return std::string();
  std::vector<std::string> left, right;
  for (auto* side : {&left, &right}) {
    const std::string& text = side == &left ? a : b;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      side->push_back(text.substr(start, end - start));
      start = end + 1;
    }
    std::sort(side->begin(), side->end());
  }
  std::vector<std::string> onlyLeft, onlyRight;
  std::set_difference(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(onlyLeft));
  std::set_difference(right.begin(), right.end(), left.begin(), left.end(), std::back_inserter(onlyRight));
  std::string out;
  int shown = 0;
  for (const std::string& line : onlyLeft)
    if (shown++ < 20) out += "- " + line + "\n";
  for (const std::string& line : onlyRight)
    if (shown++ < 40) out += "+ " + line + "\n";
  return out.empty() ? "(order)" : out;
}

// Starts the tool with its output thrown away.
pid_t Start(const std::vector<std::string>& arguments) {
  return HostTest::StartProgram(KESTROM_HOST_TOOL, arguments, "/dev/null");
}

int Wait(pid_t pid) { return HostTest::WaitProgram(pid); }

// Files of `count` pieces of 40 kB and a few small ones, below `path`.
void MakeSource(const std::string& path, int count) {
  ASSERT_EQ(Sh("mkdir -p " + Q(path + "/sub") + " " + Q(path + "/pieces") + " && printf precious > " + Q(path + "/p.txt") +
               " && printf x > " + Q(path + "/sub/x") + " && head -c " + std::to_string(count * 40000) +
               " /dev/urandom | split -b 40000 - " + Q(path + "/pieces/p") + " && echo ok"),
            "ok\n");
}

TEST(FileRoadSafety, ANewBackupOntoAnyExistingNameOrInsideItsSourceIsRefusedAndWritesNothing) {
  TempDir dir;
  const std::string source = dir.Join("src");
  MakeSource(source, 5);
  std::string out;
  // A file archive of three volumes, a disk archive and a text file.
  const std::string files = dir.Join("files.kst");
  ASSERT_EQ(Tool("file-backup " + Q(files) + " " + Q(source + "/"), &out), 0) << out;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Sh("printf more >> " + Q(source + "/sub/x")), "");
    ASSERT_EQ(Tool("file-backup --append " + Q(files) + " " + Q(source + "/"), &out), 0) << out;
  }
  ASSERT_EQ(Sh("test -f " + Q(dir.Join("files3.kst")) + " && echo ok"), "ok\n");
  const std::string image = dir.Join("d.img");
  ASSERT_EQ(Sh("truncate -s 16M " + Q(image) + " && printf 'label: dos\\n2048,,c\\n' | sfdisk -q " + Q(image) +
               " && mkfs.fat --offset 2048 " + Q(image) + " 14336 >/dev/null && echo ok"),
            "ok\n");
  const std::string disk = dir.Join("disk.kst");
  ASSERT_EQ(Tool("backup " + Q(disk) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(Sh("printf 'my notes' > " + Q(dir.Join("notes.txt")) + " && mkdir " + Q(dir.Join("folder.kst")) +
               " && ln -s notes.txt " + Q(dir.Join("link.kst"))),
            "");
  const std::string before = State(dir.Path());
  const char* const kTaken = "already exists and a new backup never writes over it: add --append";
  struct Case {
    std::string command;
    const char* words;
  };
  const std::vector<Case> cases = {
      {"file-backup " + Q(files) + " " + Q(source + "/"), kTaken},
      {"file-backup " + Q(disk) + " " + Q(source + "/"), kTaken},
      {"file-backup " + Q(dir.Join("notes.txt")) + " " + Q(source + "/"), kTaken},
      {"file-backup " + Q(dir.Join("folder.kst")) + " " + Q(source + "/"), kTaken},
      {"file-backup " + Q(dir.Join("link.kst")) + " " + Q(source + "/"), kTaken},
      // The source's own file, a new name inside it, and inside it through
      // a link to the folder; a folder named by --second too.
      {"file-backup " + Q(source + "/p.txt") + " " + Q(source + "/"), "lies inside the source"},
      {"file-backup " + Q(source + "/sub/new.kst") + " " + Q(source), "lies inside the source"},
      {"file-backup " + Q(dir.Join("link-to-src/new.kst")) + " " + Q(source + "/"), "lies inside the source"},
      {"file-backup --second " + Q(source) + " " + Q(source + "/sub/new.kst") + " " + Q(dir.Join("notes.txt")),
       "lies inside the source"},
      // The disk road in the same words.
      {"backup " + Q(disk) + " " + Q(image), kTaken},
      {"backup " + Q(files) + " " + Q(image), kTaken},
      {"backup " + Q(dir.Join("notes.txt")) + " " + Q(image), kTaken},
  };
  ASSERT_EQ(Sh("ln -s src " + Q(dir.Join("link-to-src"))), "");
  const std::string withLink = State(dir.Path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(Tool(c.command, &out), 65) << out;
    EXPECT_NE(out.find(c.words), std::string::npos) << out;
    EXPECT_EQ(Differences(withLink, State(dir.Path())), "");
  }
  ASSERT_EQ(Sh("rm " + Q(dir.Join("link-to-src"))), "");
  EXPECT_EQ(Differences(before, State(dir.Path())), "");
  EXPECT_EQ(Sh("cat " + Q(source + "/p.txt")), "precious");
  // Every point of the file archive still restores.
  for (int point = 1; point <= 3; ++point) {
    const std::string into = dir.Join("r" + std::to_string(point));
    EXPECT_EQ(Tool("file-restore --point " + std::to_string(point) + " " + Q(files) + " " + Q(into), &out), 0) << out;
  }
  EXPECT_EQ(Sh("diff -r " + Q(source) + " " + Q(dir.Join("r3"))), "");
}

// A folder of the source shown at a second place by a bind mount is still
// the source's: an archive named there is refused in the words of one named
// through the source's own path, and nothing reaches the source; so is an
// archive whose folder a mount inside the source shows, which the walk
// enters; an archive in a folder bound from outside the source is made.
TEST(FileRoadSafety, AnArchiveInsideItsSourceThroughABindMountIsRefusedAsThroughItsPath) {
  TempDir dir;
  const std::string source = dir.Join("src"), inner = dir.Join("src/sub");
  MakeSource(source, 2);
  ASSERT_EQ(Sh("mkdir " + Q(dir.Join("whole")) + " " + Q(dir.Join("part")) + " " + Q(dir.Join("out")) + " " +
               Q(dir.Join("beside")) + " && echo ok"),
            "ok\n");
  struct Case {
    std::string bound;     // the folder shown at the mount
    std::string mount;     // where
    std::string archive;   // named below the mount
    std::string backedUp;  // SOURCE
    int code;
  };
  const Case cases[] = {
      {source, dir.Join("whole"), dir.Join("whole/n.kfa"), source + "/", 65},
      {inner, dir.Join("part"), dir.Join("part/n.kfa"), source + "/", 65},
      {inner, dir.Join("part"), dir.Join("part/deeper/n.kfa"), source, 65},
      // The archive's folder, or a folder above it, bound inside the source.
      {dir.Join("beside"), source + "/sub/shown", dir.Join("beside/n.kfa"), source + "/", 65},
      {dir.Join("beside"), source + "/sub/shown", dir.Join("beside/deeper/n.kfa"), source, 65},
      // Outside the source: the folder beside it, and the source's parent
      // folder with the source below the archive's folder.
      {dir.Join("beside"), dir.Join("out"), dir.Join("out/n.kfa"), source + "/", 0},
      {inner, dir.Join("part"), dir.Join("part/n.kfa"), source + "/pieces/", 0},
      // A folder the source lies in bound inside it: a loop the walk does
      // not enter, so the archive beside the source is not read there.
      {dir.Join("."), source + "/sub/shown", dir.Join("n.kfa"), source + "/", 0},
  };
  ASSERT_EQ(Sh("mkdir " + Q(inner + "/deeper") + " " + Q(inner + "/shown") + " " + Q(dir.Join("beside/deeper")) +
               " && echo ok"),
            "ok\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive + " of " + c.backedUp + ", " + c.bound + " bound at " + c.mount);
    const std::string before = State(source);
    int status = -1;
    const std::string out = HostTest::Capture(
        "unshare -m --propagation private sh -c 'mount --bind \"$0\" \"$1\" && KESTROM_NO_FILE_FLUSH=1 exec \"$2\" "
        "file-backup \"$3\" \"$4\"' " +
            Q(c.bound) + " " + Q(c.mount) + " " + Q(KESTROM_HOST_TOOL) + " " + Q(c.archive) + " " + Q(c.backedUp) +
            " 2>&1",
        &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), c.code) << out;
    if (c.code == 0) {
      const bool below = c.archive.compare(0, c.mount.size() + 1, c.mount + "/") == 0;
      const std::string made = below ? c.bound + c.archive.substr(c.mount.size()) : c.archive;
      EXPECT_EQ(Sh("test -f " + Q(made) + " && rm " + Q(made) + " && echo made"), "made\n") << out;
    } else {
      EXPECT_NE(out.find("The archive " + c.archive + " lies inside the source " + c.backedUp), std::string::npos) << out;
    }
    EXPECT_EQ(Differences(before, State(source)), "") << out;
    EXPECT_EQ(Sh("grep -c " + Q(c.mount) + " /proc/self/mountinfo"), "0\n") << "the mount stays in its namespace";
  }
}

TEST(FileRoadSafety, ANewBackupKilledAnywhereLeavesNothingTheNextOneTripsOver) {
  TempDir dir;
  const std::string source = dir.Join("src");
  MakeSource(source, 150);
  ASSERT_EQ(Sh("mkdir " + Q(dir.Join("out"))), "");
  const std::string archive = dir.Join("out/A.kst");
  // How long a whole run takes here.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Wait(Start({"file-backup", archive, source + "/"})), 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::string out;
  constexpr int kKills = 10;
  for (int i = 0; i < kKills; ++i) {
    ASSERT_EQ(Sh("rm -rf " + Q(dir.Join("out")) + " && mkdir " + Q(dir.Join("out"))), "");
    const auto at = std::chrono::microseconds(whole.count() * (2 * i + 1) / (2 * kKills));
    SCOPED_TRACE("killed after " + std::to_string(at.count()) + " us of " + std::to_string(whole.count()));
    const pid_t child = Start({"file-backup", archive, source + "/"});
    std::this_thread::sleep_for(at);
    ::kill(child, SIGKILL);
    const int status = Wait(child);
    EXPECT_TRUE(status == 0 || status == 1000 + SIGKILL) << status;
    // Under the archive's name either the whole archive or nothing.
    const std::string left = Sh("ls -A " + Q(dir.Join("out")) + " | grep -v '~kestrom-'");
    EXPECT_TRUE(left == "" || left == "A.kst\n") << left;
    if (left == "A.kst\n") {
      EXPECT_EQ(Tool("file-restore " + Q(archive) + " " + Q(dir.Join("whole")), &out), 0) << out;
      EXPECT_EQ(Sh("diff -r " + Q(source) + " " + Q(dir.Join("whole")) + " && rm -r " + Q(dir.Join("whole"))), "");
      continue;
    }
    ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
    EXPECT_EQ(Sh("ls -A " + Q(dir.Join("out"))), "A.kst\n");
  }
}

// Three points in three volumes of A.kst in `dir`, and another archive's
// three in O.kst; the source's state at each point in ref1..ref3.
void MakeThreePoints(const TempDir& dir) {
  const std::string source = dir.Join("src");
  MakeSource(source, 3);
  std::string out;
  for (const std::string name : {"A", "O"}) {
    for (int point = 1; point <= 3; ++point) {
      if (point > 1) {
        ASSERT_EQ(Sh("printf '%d' " + std::to_string(point) + " >> " + Q(source + "/sub/x")), "");
      }
      if (name == "A") {
        ASSERT_EQ(Sh("cp -a " + Q(source) + " " + Q(dir.Join("ref" + std::to_string(point)))), "");
      }
      ASSERT_EQ(Tool(std::string("file-backup ") + (point > 1 ? "--append " : "") + Q(dir.Join(name + ".kst")) + " " +
                         Q(source + "/"),
                     &out),
                0)
          << out;
    }
  }
}

TEST(FileRoadSafety, ABrokenChainOfVolumesIsAnErrorNamingTheVolumeAndANamedEarlierPointStillRestores) {
  TempDir dir;
  MakeThreePoints(dir);
  ASSERT_EQ(Sh("mkdir " + Q(dir.Join("keep")) + " && cp -a " + Q(dir.Join("")) + "A*.kst " + Q(dir.Join("keep"))), "");
  struct Case {
    const char* name;
    std::string damage;  // run in the archive's folder
    const char* volume;  // the volume the error names
  };
  const std::vector<Case> cases = {
      {"newest missing", "rm A3.kst", "A3.kst"},
      {"newest and middle missing", "rm A2.kst A3.kst", "A2.kst"},
      {"middle missing", "rm A2.kst", "A2.kst"},
      {"newest a link to itself", "rm A3.kst && ln -s A3.kst A3.kst", "A3.kst"},
      {"newest empty", ": > A3.kst", "A3.kst"},
      {"middle empty", ": > A2.kst", "A2.kst"},
      {"middle a link to itself", "rm A2.kst && ln -s A2.kst A2.kst", "A2.kst"},
      {"newest of another archive", "cp O3.kst A3.kst", "A3.kst"},
      {"middle of another archive", "cp O2.kst A2.kst", "A2.kst"},
      {"middle and newest swapped", "mv A2.kst t && mv A3.kst A2.kst && mv t A3.kst", "A"},
  };
  std::string out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && rm -rf A*.kst r && cp -a keep/A*.kst . && " + c.damage), "");
    EXPECT_NE(Tool("file-restore " + Q(dir.Join("A.kst")) + " " + Q(dir.Join("r")), &out), 0) << out;
    EXPECT_NE(out.find(std::string("The volume ") + c.volume), std::string::npos) << out;
    EXPECT_EQ(Sh("test ! -e " + Q(dir.Join("r")) + " || ls -A " + Q(dir.Join("r"))), "") << out;
    ASSERT_EQ(Tool("file-restore --point 1 " + Q(dir.Join("A.kst")) + " " + Q(dir.Join("r")), &out), 0) << out;
    EXPECT_EQ(Sh("diff -r " + Q(dir.Join("ref1")) + " " + Q(dir.Join("r"))), "");
  }
}

// Another archive's volume under one of this archive's names is never read
// as this archive's: the first one replaced leaves nothing to restore, with
// or without the lock file that names the archive; a later one replaced
// leaves the points before it, with a warning naming it.
TEST(FileRoadSafety, AnotherArchivesVolumeUnderOneOfTheNamesIsNamedAndNothingIsRestoredFromIt) {
  TempDir dir;
  MakeThreePoints(dir);
  ASSERT_EQ(Sh("mkdir " + Q(dir.Join("keep")) + " " + Q(dir.Join("locks")) + " && cp -a " + Q(dir.Join("")) + "A*.kst " +
               Q(dir.Join("keep"))),
            "");
  std::string out;
  const auto restore = [&](int point) {
    EXPECT_EQ(Sh("rm -rf " + Q(dir.Join("r"))), "");
    return Tool(std::string("file-restore ") + (point != 0 ? "--point " + std::to_string(point) + " " : std::string()) +
                    Q(dir.Join("A.kst")) + " " + Q(dir.Join("r")),
                &out);
  };
  for (const bool lockFiles : {true, false}) {
    SCOPED_TRACE(lockFiles ? "with the lock files" : "without the lock files");
    if (!lockFiles) {
      ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && mv ./~kestrom-lock-* locks/"), "");
    }
    ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && cp -a keep/A*.kst . && cp O.kst A.kst"), "");
    for (const int point : {0, 1, 2, 3}) {
      SCOPED_TRACE("point " + std::to_string(point));
      EXPECT_NE(restore(point), 0) << out;
      EXPECT_NE(out.find("the archive " + dir.Join("A.kst") + " cannot be read: The volume A.kst belongs to another "
                         "archive"),
                std::string::npos)
          << out;
      // The reason is the user's; the reader's inner state is the log's.
      EXPECT_EQ(out.find("kestrom-host: Cannot read the file archive"), std::string::npos) << out;
      EXPECT_EQ(Sh("test ! -e " + Q(dir.Join("r")) + " || ls -A " + Q(dir.Join("r"))), "") << out;
    }
    ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && cp -a keep/A*.kst . && cp O2.kst A2.kst"), "");
    // The middle volume lost takes both points after the first with it,
    // and the words say so, not that only the newest is lost.
    const std::string lost =
        "The volume A2.kst of the archive is damaged, cut or belongs to another archive: the archive's points in "
        "time from the one it holds on cannot be read.";
    for (const int point : {2, 3}) {
      SCOPED_TRACE("point " + std::to_string(point));
      EXPECT_NE(restore(point), 0) << out;
      EXPECT_NE(out.find("The volume A2.kst"), std::string::npos) << out;
      EXPECT_NE(out.find("another archive"), std::string::npos) << out;
      EXPECT_NE(out.find(lost), std::string::npos) << out;
      EXPECT_EQ(out.find("no point in time"), std::string::npos) << out;
      EXPECT_EQ(out.find("newest point"), std::string::npos) << out;
      EXPECT_EQ(Sh("test ! -e " + Q(dir.Join("r")) + " || ls -A " + Q(dir.Join("r"))), "") << out;
    }
    ASSERT_EQ(restore(1), 0) << out;
    EXPECT_NE(out.find("warning: " + lost), std::string::npos) << out;
    EXPECT_EQ(Sh("diff -r " + Q(dir.Join("ref1")) + " " + Q(dir.Join("r"))), "");
  }
}

// An older version of `source` in `target`: every piece changed, one gone,
// and files of the target's own.
void MakeOlderTarget(const std::string& source, const std::string& target) {
  ASSERT_EQ(Sh("mkdir -p " + Q(target) + " && cd " + Q(source) + " && find . -mindepth 1 -type d -exec mkdir -p " +
               Q(target) + "/{} ';' && for f in $(find . -type f); do printf old > " + Q(target) +
               "/\"$f\"; done && cd " + Q(target) +
               " && rm pieces/paa && printf mine > own && mkdir own-folder && printf mine > own-folder/f && echo ok"),
            "ok\n");
}

TEST(FileRoadSafety, ARestoreInterruptedAtTenMomentsLeavesTheTargetWithItsOlderFilesAsBefore) {
  TempDir dir;
  const std::string source = dir.Join("src");
  MakeSource(source, 300);
  std::string out;
  const std::string archive = dir.Join("A.kst");
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const std::string target = dir.Join("target");
  MakeOlderTarget(source, dir.Join("older"));
  const std::string older = State(dir.Join("older"));
  // The ten moments spread over the time a whole restore takes in this
  // build: an optimised tool can be done with this tree before 0.1 s.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Wait(Start({"file-restore", archive, dir.Join("timed")})), 0);
  const auto whole =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const auto step = std::max(whole / 11, std::chrono::milliseconds(1));
  int cancelled = 0;
  for (int i = 0; i < 10; ++i) {
    const auto at = std::min(std::chrono::milliseconds(100), step) + step * i;
    SCOPED_TRACE("interrupted after " + std::to_string(at.count()) + " ms");
    ASSERT_EQ(Sh("rm -rf " + Q(target) + " && cp -a " + Q(dir.Join("older")) + " " + Q(target)), "");
    const pid_t child = Start({"file-restore", archive, target});
    std::this_thread::sleep_for(at);
    ::kill(child, SIGINT);
    const int status = Wait(child);
    if (status == 0) {
      // It had ended: the stored files over the older ones, the target's
      // own beside them.
      EXPECT_EQ(Sh("diff -r " + Q(source) + " " + Q(target) + " | grep -v '^Only in " + target + ": own'"), "");
      continue;
    }
    ++cancelled;
    // On a loaded machine the signal can come before the tool has set its
    // handler: the default action ends it before it has touched anything.
    EXPECT_TRUE(status == 15 || status == 1000 + SIGINT) << status;
    EXPECT_EQ(Differences(older, State(target)), "");
  }
  EXPECT_GT(cancelled, 0);
}

TEST(FileRoadSafety, ARestoreIntoATargetThatFillsUpLeavesItsOlderFilesAsBefore) {
  ASSERT_EQ(geteuid(), 0u) << "the target is a tmpfs of 48 MiB";
  TempDir dir;
  const std::string source = dir.Join("src");
  MakeSource(source, 1500);  // 60 MB: more than the target holds beside the older files
  std::string out;
  const std::string archive = dir.Join("A.kst");
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const std::string full = dir.Join("full");
  ASSERT_EQ(Sh("mkdir " + Q(full) + " && mount -t tmpfs -o size=48m tmpfs " + Q(full) + " && echo ok"), "ok\n");
  MakeOlderTarget(source, full + "/t");
  const std::string before = State(full);
  const int code = Tool("file-restore " + Q(archive) + " " + Q(full + "/t"), &out);
  EXPECT_NE(code, 0) << out;
  // Told before anything is written: the older files stay while the new
  // ones are written, so the whole of the data must fit beside them.
  EXPECT_NE(out.find("The restore needs "), std::string::npos) << out;
  EXPECT_NE(out.find(" bytes of space in " + full + "/t/, where "), std::string::npos) << out;
  EXPECT_EQ(Differences(before, State(full)), "");
  EXPECT_EQ(Sh("umount " + Q(full)), "");

  // A target whose room runs out on the way, past that check (here its
  // inodes): everything that was there is as before all the same.
  const std::string tiny = dir.Join("tiny");
  ASSERT_EQ(Sh("mkdir -p " + Q(tiny + "/d") + " && cd " + Q(tiny) + " && for i in $(seq 1 700); do printf $i > d/f$i; done"),
            "");
  const std::string small = dir.Join("T.kst");
  ASSERT_EQ(Tool("file-backup " + Q(small) + " " + Q(tiny + "/"), &out), 0) << out;
  ASSERT_EQ(Sh("mount -t tmpfs -o size=16m,nr_inodes=500 tmpfs " + Q(full) + " && mkdir -p " + Q(full + "/t/d") + " && cd " + Q(full + "/t") +
               " && for i in $(seq 1 300); do printf old > d/f$i; done && printf mine > own && echo ok"),
            "ok\n");
  const std::string older = State(full);
  EXPECT_NE(Tool("file-restore " + Q(small) + " " + Q(full + "/t"), &out), 0) << out;
  EXPECT_NE(out.find("There is not enough space on the disk."), std::string::npos) << out;
  EXPECT_EQ(Differences(older, State(full)), "");
  EXPECT_EQ(Sh("umount " + Q(full)), "");
}

// A file with hard links is written once, and counts once in the room a
// restore into a target checks for: 30 MB under two names fits in 48 MiB.
TEST(FileRoadSafety, AFileWithHardLinksCountsOnceInTheRoomARestoreNeeds) {
  ASSERT_EQ(geteuid(), 0u) << "the target is a tmpfs of 48 MiB";
  TempDir dir;
  const std::string source = dir.Join("src");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/a") + " " + Q(source + "/b") + " && head -c 30000000 /dev/urandom > " +
               Q(source + "/a/big") + " && ln " + Q(source + "/a/big") + " " + Q(source + "/b/link") + " && echo ok"),
            "ok\n");
  std::string out;
  const std::string archive = dir.Join("A.kst");
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const std::string full = dir.Join("full");
  ASSERT_EQ(Sh("mkdir " + Q(full) + " && mount -t tmpfs -o size=48m tmpfs " + Q(full) + " && echo ok"), "ok\n");
  EXPECT_EQ(Tool("file-restore " + Q(archive) + " " + Q(full + "/t"), &out), 0) << out;
  EXPECT_EQ(Sh("cmp " + Q(source + "/a/big") + " " + Q(full + "/t/b/link") + " && stat -c %h " + Q(full + "/t/a/big")),
            "2\n");
  EXPECT_EQ(Sh("umount " + Q(full)), "");
}

// Restores of two archives with different names in them started together
// into one new folder, deep below others also new: each finds the folders
// missing and makes them, and those one made while the other was about to
// are no failure for the other, which restores into them as into any
// folder. Several rounds, as the moment two makers meet is a matter of
// luck.
TEST(FileRoadSafety, RestoresStartedTogetherIntoOneNewFolderBothSucceed) {
  TempDir dir;
  std::string out;
  for (const char* side : {"1", "2"}) {
    const std::string source = dir.Join(std::string("src") + side);
    ASSERT_EQ(Sh("mkdir -p " + Q(source + "/sub" + side) + " && printf precious > " + Q(source + "/p" + side) +
                 " && printf x > " + Q(source + "/sub" + side + "/x") + " && mkdir -p " + Q(dir.Join("both")) +
                 " && cp -a " + Q(source) + "/. " + Q(dir.Join("both")) + " && echo ok"),
              "ok\n");
    ASSERT_EQ(Tool("file-backup " + Q(dir.Join(std::string("A") + side + ".kst")) + " " + Q(source + "/"), &out), 0)
        << out;
  }
  std::string deep;
  for (int level = 0; level < 24; ++level) deep += "/n" + std::to_string(level);
  // Each round's two restores wait, spinning, for one file and so start
  // within a moment of each other.
  constexpr int kRounds = 12;
  const std::string script = "cd " + Q(dir.Path()) + " && round=0; while [ $round -lt " + std::to_string(kRounds) +
                             " ]; do for i in 1 2; do ( while [ ! -e go$round ]; do :; done; VNT_HOSTLOG_ECHO=1 "
                             "KESTROM_NO_FILE_FLUSH=1 " KESTROM_HOST_TOOL " file-restore A$i.kst r$round" +
                             deep + " >out$round.$i 2>&1; echo $? >rc$round.$i ) & done; sleep 0.05; touch go$round; "
                             "wait; round=$((round + 1)); done; echo done";
  ASSERT_EQ(Sh(script), "done\n");
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 1; i <= 2; ++i) {
      const std::string run = std::to_string(round) + "." + std::to_string(i);
      EXPECT_EQ(Sh("cat " + Q(dir.Join("rc" + run))), "0\n") << Sh("cat " + Q(dir.Join("out" + run)));
    }
    EXPECT_EQ(Sh("diff -r " + Q(dir.Join("both")) + " " + Q(dir.Join(std::string("r").append(std::to_string(round))) + deep)), "");
  }
}

// Two restores of one archive started together into one folder, one that
// stood and one new: each name of the point comes twice, and the second
// run once took the first one's temporary names for a killed restore's
// leftovers and removed them, or met the folder the first had just placed.
// The later one waits for the earlier and both restore the point whole,
// with no temporary name left behind.
TEST(FileRoadSafety, RestoresOfOneArchiveStartedTogetherIntoOneFolderBothRestoreIt) {
  TempDir dir;
  const std::string source = dir.Join("src");
  MakeSource(source, 150);
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(dir.Join("A.kst")) + " " + Q(source + "/"), &out), 0) << out;
  constexpr int kRounds = 4;
  for (const char* kind : {"stood", "new"}) {
    SCOPED_TRACE(kind);
    const bool stood = std::string(kind) == "stood";
    const std::string script =
        "cd " + Q(dir.Path()) + " && round=0; while [ $round -lt " + std::to_string(kRounds) + " ]; do " +
        (stood ? "mkdir r$round; " : "") +
        "for i in 1 2; do ( while [ ! -e go$round ]; do :; done; VNT_HOSTLOG_ECHO=1 KESTROM_NO_FILE_FLUSH=1 "
        KESTROM_HOST_TOOL " file-restore A.kst r$round >out$round.$i 2>&1; echo $? >rc$round.$i ) & done; "
        "sleep 0.05; touch go$round; wait; round=$((round + 1)); done; echo done";
    ASSERT_EQ(Sh(script), "done\n");
    for (int round = 0; round < kRounds; ++round) {
      const std::string target = dir.Join(std::string("r").append(std::to_string(round)));
      for (int i = 1; i <= 2; ++i) {
        const std::string run = std::to_string(round) + "." + std::to_string(i);
        EXPECT_EQ(Sh("cat " + Q(dir.Join("rc" + run))), "0\n") << Sh("cat " + Q(dir.Join("out" + run)));
      }
      EXPECT_EQ(Sh("diff -r " + Q(source) + " " + Q(target)), "");
      EXPECT_EQ(Sh("find " + Q(target) + " -name '*~*'"), "");
    }
    ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && rm -rf r* go* rc* out* && echo ok"), "ok\n");
  }
}

// A restore into a folder where another restore holds its turn says that it
// waits, and restores once the other is done; cancelled while it waits, it
// ends as cancelled and leaves the folder as it was.
TEST(FileRoadSafety, ARestoreWaitsForAnotherRestoreIntoItsFolderAndCanBeCancelledMeanwhile) {
  TempDir dir;
  const std::string source = dir.Join("src");
  MakeSource(source, 3);
  std::string out;
  const std::string archive = dir.Join("A.kst");
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const std::string target = dir.Join("t");
  ASSERT_EQ(Sh("mkdir -p " + Q(target + "/inner") + " && printf mine > " + Q(target + "/own") + " && echo ok"), "ok\n");
  const std::string before = State(target);
  // The other restore's turn, held as a restore holds it: a lock on a
  // folder above the target keeps it out too.
  const std::string holder = "flock -x " + Q(dir.Path()) + " sleep 2 & sleep 0.3; ";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(HostTest::Capture(holder + "VNT_HOSTLOG_ECHO=1 KESTROM_NO_FILE_FLUSH=1 " KESTROM_HOST_TOOL " file-restore " +
                              Q(archive) + " " + Q(target) + " > " + Q(dir.Join("out")) + " 2>&1; echo $?; wait"),
            "0\n");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  out = Sh("cat " + Q(dir.Join("out")));
  EXPECT_NE(out.find("Another restore is writing into " + target + ": this restore waits until it has ended."),
            std::string::npos)
      << out;
  EXPECT_EQ(Sh("diff -r " + Q(source) + " " + Q(target) + " | grep -v '^Only in " + target + ": \\(own\\|inner\\)$'"),
            "");

  ASSERT_EQ(Sh("rm -rf " + Q(target) + " && mkdir -p " + Q(target + "/inner") + " && printf mine > " + Q(target + "/own") +
               " && echo ok"),
            "ok\n");
  ASSERT_EQ(Sh("touch -d @1500000000 " + Q(target + "/inner") + " " + Q(target) + " && echo ok"), "ok\n");
  const std::string older = State(target) + Sh("stat -c '%Y %a' " + Q(target));
  const pid_t keeper = HostTest::StartProgram("/usr/bin/flock", {"-x", target, "sleep", "5"}, "/dev/null");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const pid_t child = Start({"file-restore", archive, target});
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ::kill(child, SIGINT);
  const int status = Wait(child);
  ::kill(keeper, SIGTERM);
  Wait(keeper);
  // A signal before the tool set its handler ends it at once all the same.
  EXPECT_TRUE(status == 15 || status == 1000 + SIGINT) << status;
  EXPECT_EQ(Differences(older, State(target) + Sh("stat -c '%Y %a' " + Q(target))), "");
}

// Two restores into one new folder: the first made it (and the one above
// it), the second found it there and waited for the first's turn; the
// first failed and took them away again. The second makes them, as a
// restore into a new folder does, and restores into them: the target, one
// it made, takes the stored folder's mode. The first is stood in for by a
// lock held as a restore holds it, on a folder made and then removed.
TEST(FileRoadSafety, ARestoreThatWaitedMakesTheNewFolderTheRestoreBeforeItTookAway) {
  TempDir dir;
  const std::string source = dir.Join("src");
  MakeSource(source, 3);
  ASSERT_EQ(Sh("chmod 750 " + Q(source) + " && echo ok"), "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(dir.Join("A.kst")) + " " + Q(source + "/"), &out), 0) << out;
  const std::string script =
      "cd " + Q(dir.Path()) + " || exit; mkdir -p new/t && (flock -x new/t sh -c 'while [ ! -e gone ]; do sleep 0.05; "
      "done; rmdir new/t new' &) && sleep 0.2 || exit; (VNT_HOSTLOG_ECHO=1 KESTROM_NO_FILE_FLUSH=1 " KESTROM_HOST_TOOL
      " file-restore A.kst new/t >out 2>&1; echo $? >rc) & i=0; while [ $i -lt 300 ] && ! grep -q 'Another restore' "
      "out 2>/dev/null; do sleep 0.1; i=$((i + 1)); done; touch gone; wait; cat rc";
  EXPECT_EQ(Sh(script), "0\n") << Sh("cat " + Q(dir.Join("out")));
  out = Sh("cat " + Q(dir.Join("out")));
  EXPECT_NE(out.find("Another restore is writing into " + dir.Join("new/t") + ": this restore waits until it has ended."),
            std::string::npos)
      << out;
  EXPECT_EQ(Sh("diff -r " + Q(source) + " " + Q(dir.Join("new/t")) + " && stat -c %a " + Q(dir.Join("new/t"))), "750\n");
}

// A restore to the items' own places checks, before it writes anything,
// the room on the file system they land on: every new file stands beside
// the one it replaces until the restore ends.
TEST(FileRoadSafety, ARestoreToTheItemsOwnPlacesThatCannotFitIsRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(geteuid(), 0u) << "the items' place is a tmpfs of 48 MiB";
  TempDir dir;
  const std::string full = dir.Join("full");
  ASSERT_EQ(Sh("mkdir " + Q(full) + " && mount -t tmpfs -o size=48m tmpfs " + Q(full) + " && echo ok"), "ok\n");
  const std::string source = full + "/src";
  MakeSource(source, 500);  // 20 MB
  std::string out;
  const std::string archive = dir.Join("A.kst");
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  // 20 MB more beside them: less room than the restore needs.
  ASSERT_EQ(Sh("head -c 20000000 /dev/zero > " + Q(full + "/filler") + " && printf changed >> " +
               Q(source + "/sub/x")),
            "");
  const std::string before = State(full);
  EXPECT_NE(Tool("file-restore " + Q(archive), &out), 0) << out;
  EXPECT_NE(out.find("The restore needs "), std::string::npos) << out;
  EXPECT_NE(out.find(" bytes of space in " + source), std::string::npos) << out;
  EXPECT_EQ(Differences(before, State(full)), "");
  // With the room there, it restores.
  ASSERT_EQ(Sh("rm " + Q(full + "/filler")), "");
  EXPECT_EQ(Tool("file-restore " + Q(archive), &out), 0) << out;
  EXPECT_EQ(out.find("The restore needs "), std::string::npos) << out;
  EXPECT_EQ(Sh("umount " + Q(full)), "");
}

// One byte of `path` at `offset` xor `mask`.
void Flip(const std::string& path, long long offset, int mask) {
  ASSERT_EQ(Sh("python3 -c \"import sys; f = open(sys.argv[1], 'r+b'); f.seek(int(sys.argv[2])); b = f.read(1); "
               "f.seek(int(sys.argv[2])); f.write(bytes([b[0] ^ int(sys.argv[3])]))\" " +
               Q(path) + " " + std::to_string(offset) + " " + std::to_string(mask)),
            "");
}

TEST(FileRoadSafety, AFlippedByteAnywhereInTheVolumesRestoresThePointAsStoredOrIsADamageError) {
  TempDir dir;
  const std::string source = dir.Join("src");
  // Small files of text, a folder, a link and an empty file: every region
  // of each volume (its header, the chunks of each item, the tree, the
  // title, the tail) is a few hundred bytes, so the table reaches them all.
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/sub") + " && seq 1 700 > " + Q(source + "/numbers") + " && seq 5 900 > " +
               Q(source + "/sub/more") + " && printf hi > " + Q(source + "/sub/hi") + " && : > " + Q(source + "/empty") +
               " && ln -s sub/hi " + Q(source + "/link") + " && touch -d 2021-05-06 " + Q(source + "/numbers")),
            "");
  std::string out;
  const std::string archive = dir.Join("A.kst");
  for (int point = 1; point <= 3; ++point) {
    if (point > 1) {
      ASSERT_EQ(Sh("seq " + std::to_string(point) + " 300 >> " + Q(source + "/sub/more")), "");
    }
    ASSERT_EQ(Sh("cp -a " + Q(source) + " " + Q(dir.Join("ref" + std::to_string(point)))), "");
    ASSERT_EQ(Tool(std::string("file-backup ") + (point > 1 ? "--append " : "") + Q(archive) + " " + Q(source + "/"), &out),
              0)
        << out;
  }
  ASSERT_EQ(Sh("mkdir " + Q(dir.Join("keep")) + " && cp -a " + Q(dir.Join("")) + "A*.kst " + Q(dir.Join("keep"))), "");
  int identical = 0, damage = 0, namedDamage = 0;
  for (const std::string volume : {"A.kst", "A2.kst", "A3.kst"}) {
    const long long size = std::stoll(Sh("stat -c %s " + Q(dir.Join("keep/" + volume))));
    // The volume's header, evenly over the rest, and its last bytes.
    std::vector<long long> offsets;
    for (long long at = 0; at < 40 && at < size; at += 3) offsets.push_back(at);
    const long long step = std::max<long long>(1, size / (volume == "A.kst" ? 36 : 20));
    for (long long at = 40; at < size - 16; at += step) offsets.push_back(at);
    for (long long at = std::max<long long>(0, size - 16); at < size; at += 2) offsets.push_back(at);
    for (const long long at : offsets) {
      SCOPED_TRACE(volume + " at " + std::to_string(at));
      ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && rm -rf A*.kst r && cp -a keep/A*.kst ."), "");
      Flip(dir.Join(volume), at, 0xFF);
      // The newest point reads every volume; the first one its own.
      for (const int point : {3, 1}) {
        if (point == 1 && volume != "A.kst") continue;
        ASSERT_EQ(Sh("rm -rf " + Q(dir.Join("r"))), "");
        const int code = Tool("file-restore --point " + std::to_string(point) + " " + Q(archive) + " " + Q(dir.Join("r")), &out);
        if (code == 0) {
          ++identical;
          EXPECT_EQ(Sh("diff -r --no-dereference " + Q(dir.Join("ref" + std::to_string(point))) + " " + Q(dir.Join("r"))),
                    "")
              << "point " << point << " restored otherwise with result 0\n" << out;
          continue;
        }
        ++damage;
        EXPECT_LT(code, 256) << out;
        EXPECT_EQ(Sh("test ! -e " + Q(dir.Join("r")) + " || find " + Q(dir.Join("r")) + " -mindepth 1"), "") << out;
        // Every damage error names its place: a chunk, a tail, a title or
        // a header by its volume and its offset there, an item by its path,
        // a volume by its name or number.
        const bool named = out.find("The archive is damaged: volume ") != std::string::npos ||
                           out.find("The archive is damaged: the item ") != std::string::npos ||
                           out.find("The file is corrupted: volume ") != std::string::npos ||
                           out.find("The volume A") != std::string::npos;
        if (named) ++namedDamage;
        // A damaged newest volume leaves the archive at its earlier points:
        // the point asked for lies in the damage, which is what is said,
        // never that the archive has no such point.
        EXPECT_TRUE(named) << out;
        EXPECT_NE(code, 17) << out;
        EXPECT_EQ(out.find("no point in time"), std::string::npos) << out;
        // A volume's header and footer are named down to the byte.
        if (at < 32 || at >= size - 68) {
          EXPECT_NE(out.find(" at byte "), std::string::npos) << out;
        }
        EXPECT_EQ(out.find("archive tail: magic"), std::string::npos) << "a file archive read as a disk archive\n" << out;
      }
    }
  }
  std::printf("flips: %d restores as stored, %d damage errors (%d naming the volume or item)\n", identical, damage,
              namedDamage);
}

// An append reads the newest point's records (its item tree) to find what
// changed: damage there is damage of the archive, 13 as on every other
// command, with the damage named and nothing written; never "the file
// operation could not start" (61). A flip in file data the append does
// not read leaves it 0, and a restore then names the damage. Flips over
// the last stretch of the one volume, where the records lie.
TEST(FileRoadSafety, AnAppendOntoDamagedRecordsIsDamageAndWritesNothing) {
  TempDir dir;
  const std::string source = dir.Join("src"), archive = dir.Join("a.kfa"), good = dir.Join("a.good");
  MakeSource(source, 2);
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Sh("cp " + Q(archive) + " " + Q(good) + " && printf more >> " + Q(source + "/p.txt")), "");
  const long long size = std::stoll(Sh("stat -c %s " + Q(archive)));
  int damage = 0;
  // The records every 37 bytes, and the tail that points at them (the last
  // few hundred bytes) more closely.
  std::vector<long long> flips;
  for (long long at = size - 1200; at < size - 400; at += 37) flips.push_back(at);
  for (long long at = size - 400; at < size - 60; at += 7) flips.push_back(at);
  for (const long long at : flips) {
    SCOPED_TRACE("the byte flipped: " + std::to_string(at));
    ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && rm -rf a2.kfa ./~kestrom-lock-* out && cp a.good a.kfa"), "");
    {
      std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
      char byte = 0;
      ASSERT_TRUE(file.seekg(at) && file.get(byte));
      byte = static_cast<char>(byte ^ 1);
      ASSERT_TRUE(file.seekp(at) && file.put(byte));
    }
    ASSERT_EQ(Sh("cp " + Q(archive) + " " + Q(dir.Join("a.flipped"))), "");
    const int code = Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out);
    if (code == 13) {
      ++damage;
      EXPECT_TRUE(out.find("damaged") != std::string::npos || out.find("corrupted") != std::string::npos) << out;
      // The first line after the result names the volume and the byte.
      const std::size_t result = out.find(" ended with result 13\n");
      ASSERT_NE(result, std::string::npos) << out;
      const std::size_t first = out.find('\n', result) + 1;
      const std::string line = out.substr(first, out.find('\n', first) - first);
      EXPECT_NE(line.find("volume 1"), std::string::npos) << out;
      EXPECT_NE(line.find(" byte "), std::string::npos) << out;
      // Damage is the archive's, never an internal error of the tool.
      EXPECT_EQ(out.find("internal error"), std::string::npos) << out;
      EXPECT_EQ(Sh("cd " + Q(dir.Path()) + " && ls a2.kfa 2>/dev/null; cmp a.kfa a.flipped"), "") << out;
      continue;
    }
    ASSERT_EQ(code, 0) << out;
    const int restored = Tool("file-restore " + Q(archive) + " " + Q(dir.Join("out")), &out);
    EXPECT_TRUE(restored == 0 || restored == 13) << restored << "\n" << out;
  }
  EXPECT_GT(damage, 0) << "no flip met the records";
}

}  // namespace file_road_safety_test

namespace file_road_safety_test {

// A flipped byte inside a file's data leaves a stream that still inflates:
// the chunk's CRC-32 catches it, and the restore names the volume, the
// chunk's offset in it and both CRCs.
TEST(FileRoadSafety, AFlippedByteInAFilesDataNamesTheVolumeTheChunkAndBothCrcs) {
  TempDir dir;
  const std::string source = dir.Join("src");
  // Random bytes do not compress: the middle of the volume is the middle of
  // a stored chunk of one of the pieces.
  MakeSource(source, 5);
  const std::string archive = dir.Join("A.kst");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const long long size = std::stoll(Sh("stat -c %s " + Q(archive)));
  const long long at = size / 2;
  Flip(archive, at, 0x01);
  EXPECT_NE(Tool("file-restore " + Q(archive) + " " + Q(dir.Join("r")), &out), 0) << out;
  const std::string head = "The archive is damaged: volume 1, the chunk at byte ";
  const std::size_t named = out.find(head);
  ASSERT_NE(named, std::string::npos) << out;
  // The chunk starts before the flipped byte, within one chunk's length.
  const long long start = std::stoll(out.substr(named + head.size()));
  EXPECT_LT(start, at) << out;
  EXPECT_GT(start, at - 70000) << out;
  const std::size_t crcs = out.find("of the volume's data: stored CRC-32 0x", named);
  ASSERT_NE(crcs, std::string::npos) << out;
  const std::size_t computed = out.find(", computed 0x", crcs);
  ASSERT_NE(computed, std::string::npos) << out;
  // Two different values of eight hex digits.
  const std::string stored = out.substr(crcs + std::string("of the volume's data: stored CRC-32 0x").size(), 8);
  const std::string found = out.substr(computed + std::string(", computed 0x").size(), 8);
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos) << out;
  EXPECT_EQ(found.find_first_not_of("0123456789abcdef"), std::string::npos) << out;
  EXPECT_NE(stored, found) << out;
  EXPECT_EQ(Sh("test ! -e " + Q(dir.Join("r")) + " || find " + Q(dir.Join("r")) + " -mindepth 1"), "") << out;
}

// A restore into the folder that holds the archive it reads, of a point
// that holds a file under the name of one of the archive's files (a volume
// of a split archive, its lock file), whether the target is that folder or
// a link to it, refuses the entry: nothing is written, and every volume and
// the lock file stay as they were, the archive as readable as before.
TEST(FileRoadSafety, ARestoreNeverReplacesAFileOfTheArchiveItReads) {
  TempDir dir;
  // The lock file's name follows from the archive's: an append in a folder
  // of its own shows it.
  ASSERT_EQ(Sh("mkdir -p " + Q(dir.Join("probe/s")) + " && printf p > " + Q(dir.Join("probe/s/p"))), "");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(dir.Join("probe/a.kfa")) + " " + Q(dir.Join("probe/s/")), &out), 0) << out;
  ASSERT_EQ(Tool("file-backup --append " + Q(dir.Join("probe/a.kfa")) + " " + Q(dir.Join("probe/s/")), &out), 0) << out;
  std::string lock = Sh("cd " + Q(dir.Join("probe")) + " && ls -a | grep '^~kestrom-lock-'");
  while (!lock.empty() && lock.back() == '\n') lock.pop_back();
  ASSERT_FALSE(lock.empty());
  const struct {
    const char* name;
    std::string clash;  // the file of the point under an archive file's name
    bool throughLink;   // the target is a link to the archive's folder
  } cases[] = {
      {"the first volume", "a.kfa", false},
      {"the second volume", "a2.kfa", false},
      {"the lock file", lock, false},
      {"the first volume, the target a link", "a.kfa", true},
      {"the second volume, the target a link", "a2.kfa", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = dir.Join("s");
    const std::string held = dir.Join("r");
    ASSERT_EQ(Sh("rm -rf " + Q(source) + " " + Q(held) + " " + Q(dir.Join("link")) + " && mkdir -p " + Q(source + "/sub") +
                 " " + Q(held) + " && printf clash > " + Q(source + "/" + c.clash) + " && printf other > " +
                 Q(source + "/sub/other")),
              "");
    const std::string made = dir.Join("made.kfa");
    ASSERT_EQ(Sh("rm -f " + Q(dir.Join("made")) + "*.kfa"), "");
    ASSERT_EQ(Tool("file-backup " + Q(made) + " " + Q(source + "/"), &out), 0) << out;
    ASSERT_EQ(Tool("file-backup --append " + Q(made) + " " + Q(source + "/"), &out), 0) << out;
    ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && mv made.kfa r/a.kfa && mv made2.kfa r/a2.kfa && mv ./~kestrom-lock-* " +
                 "r/ && mv r/~kestrom-lock-* r/" + Q(lock) + " 2>/dev/null; ls -a r | LC_ALL=C sort"),
              Testing::Cat(".\n..\na.kfa\na2.kfa\n", lock, "\n"));
    const std::string before = Sh("cd " + Q(held) + " && sha256sum " + Q(lock) + " a.kfa a2.kfa");
    std::string target = held;
    if (c.throughLink) {
      ASSERT_EQ(Sh("ln -s " + Q(held) + " " + Q(dir.Join("link"))), "");
      target = dir.Join("link");
    }
    EXPECT_NE(Tool("file-restore " + Q(held + "/a.kfa") + " " + Q(target), &out), 0) << out;
    EXPECT_NE(out.find("its name holds a file of the archive being read, which a restore never replaces"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(c.clash), std::string::npos) << out;
    // Nothing was written beside the archive, which reads as before.
    EXPECT_EQ(Sh("cd " + Q(held) + " && sha256sum " + Q(lock) + " a.kfa a2.kfa"), before);
    EXPECT_EQ(Sh("ls -a " + Q(held) + " | LC_ALL=C sort"), Testing::Cat(".\n..\na.kfa\na2.kfa\n", lock, "\n"));
    ASSERT_EQ(Tool("file-restore " + Q(held + "/a.kfa") + " " + Q(dir.Join("back")), &out), 0) << out;
    EXPECT_EQ(Sh("diff -r " + Q(source) + " " + Q(dir.Join("back")) + " && rm -rf " + Q(dir.Join("back"))), "");
  }
}

TEST(FileRoadSafety, ALinkInTheTargetOrAtTheOriginalPlaceLeadsNothingOutsideItsRoot) {
  TempDir dir;
  const std::string source = dir.Join("src");
  const std::string victim = dir.Join("victim");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/d/e") + " " + Q(victim) + " && printf f > " + Q(source + "/d/f") +
               " && printf g > " + Q(source + "/d/e/g") + " && printf t > " + Q(source + "/t") + " && echo ok"),
            "ok\n");
  std::string out;
  const std::string archive = dir.Join("A.kst");
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Sh("cp -a " + Q(source) + " " + Q(dir.Join("ref"))), "");
  const std::string target = dir.Join("target");
  struct Case {
    const char* name;
    std::string plant;  // run in the test's folder
    bool original;      // to the items' own places, else into target
  };
  const std::vector<Case> cases = {
      {"a folder of the target", "mkdir target && ln -s " + Q(victim) + " target/d", false},
      {"a folder below one", "mkdir -p target/d && ln -s " + Q(victim) + " target/d/e", false},
      {"a folder of the original place", "rm -r src/d && ln -s " + Q(victim) + " src/d", true},
      {"a folder below one there", "rm -r src/d/e && ln -s " + Q(victim) + " src/d/e", true},
  };
  // A link that stood there before is a newer entry of another kind: the
  // link itself is replaced by the folder, and nothing goes through it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && rm -rf target src && cp -a ref src && " + c.plant), "");
    const int code = Tool("file-restore " + Q(archive) + (c.original ? std::string() : " " + Q(target)), &out);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(Sh("find " + Q(victim) + " -mindepth 1"), "");
    EXPECT_EQ(Sh("diff -r --no-dereference " + Q(dir.Join("ref")) + " " + Q(c.original ? source : target)), "");
    EXPECT_EQ(Sh("find " + Q(c.original ? source : target) + " -type l -o -name '*~*'"), "");
  }
  // A link at the top folder of the original place itself is the
  // system's own way to it: it is refused, and nothing changes.
  ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && rm -rf target src && ln -s " + Q(victim) + " src && echo ok"), "ok\n");
  EXPECT_EQ(Tool("file-restore " + Q(archive), &out), 26) << out;
  EXPECT_NE(out.find("cannot be restored: something other than a folder stands at its name"), std::string::npos) << out;
  EXPECT_EQ(Sh("find " + Q(victim) + " -mindepth 1"), "");
  EXPECT_EQ(Sh("readlink " + Q(source)), victim + "\n");
  ASSERT_EQ(Sh("rm " + Q(source) + " && cp -a " + Q(dir.Join("ref")) + " " + Q(source) + " && echo ok"), "ok\n");
  // A link above the top folder is the system's own (/home on another
  // disk) and leads the way to it; the top folder itself is the root.
  ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && rm -rf src target && mkdir -p up/src && cp -a ref/. up/src && echo ok"),
            "ok\n");
  const std::string above = dir.Join("C.kst");
  ASSERT_EQ(Tool("file-backup " + Q(above) + " " + Q(dir.Join("up/src/")), &out), 0) << out;
  ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && rm -rf up && mkdir real && ln -s real up && echo ok"), "ok\n");
  EXPECT_EQ(Tool("file-restore " + Q(above), &out), 0) << out;
  EXPECT_EQ(Sh("diff -r " + Q(dir.Join("ref")) + " " + Q(dir.Join("real/src"))), "");
  ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && rm -rf up real"), "");

  // Links made while the restore runs: every folder it walks into is
  // swapped for a link to the victim in the gap between its look at the
  // folder and its use of it, where a racing user would swap it.
  std::string many = "mkdir -p " + Q(source);
  for (int i = 0; i < 40; ++i) {
    const std::string folder = source + "/f" + std::to_string(i);
    many += " && mkdir -p " + Q(folder + "/in") + " && head -c 400000 /dev/urandom > " + Q(folder + "/a") +
            " && printf b > " + Q(folder + "/in/b");
  }
  ASSERT_EQ(Sh(many + " && echo ok"), "ok\n");
  const std::string racing = dir.Join("B.kst");
  ASSERT_EQ(Tool("file-backup " + Q(racing) + " " + Q(source + "/"), &out), 0) << out;
  for (const bool original : {false, true}) {
    SCOPED_TRACE(original ? "at the original place" : "into the target");
    const std::string root = original ? source : target;
    ASSERT_EQ(Sh("rm -rf " + Q(target) + (original ? " " + Q(source) : std::string()) + " && mkdir " + Q(root) +
                 " && echo ok"),
              "ok\n");
    const int code = Tool("file-restore " + Q(racing) + (original ? std::string() : " " + Q(target)), &out,
                          "KESTROM_HOST_SWAP_BELOW=" + Q(root) + " KESTROM_HOST_SWAP_TO=" + Q(victim) + " ");
    EXPECT_LT(code, 256) << out;
    // The swap was made, and nothing went through it.
    EXPECT_NE(Sh("find " + Q(root) + " -name '*.moved' -type d"), "") << out;
    EXPECT_EQ(Sh("find " + Q(victim) + " -mindepth 1"), "") << out;
  }
}

}  // namespace file_road_safety_test

namespace file_road_safety_test {

// Lists where the chunks of a volume lie: "ID START END" for each (END
// past its checksum), then "tail START END" for the bytes after the last
// one up to the volume's padding, read the way the format is written (an
// id byte, a raw deflate stream, a CRC-32).
const char* const kChunkMap = R"(import sys, zlib
data = open(sys.argv[1], 'rb').read()
pos = 32
while pos < len(data):
    d = zlib.decompressobj(-15)
    try:
        out = d.decompress(data[pos + 1:])
    except zlib.error:
        break
    if not d.eof:
        break
    end = len(data) - len(d.unused_data) + 4
    print(chr(data[pos]) if 32 < data[pos] < 127 else 'data', pos, end)
    pos = end
print('tail', pos, pos + 11)
)";

// The volume before the newest keeps its own list of the volumes, which
// nothing reads but the check that it begins the newest one's. Where the
// volumes' headers bear out the newest list, a flip in the older list is
// that volume's damage, named at its byte, and every point reads on.
TEST(FileRoadSafety, AFlipInTheListOfTheVolumeBeforeTheNewestIsNamedThereAndEveryPointStillRestores) {
  TempDir dir;
  MakeThreePoints(dir);
  std::string out;
  const long long size = std::stoll(Sh("stat -c %s " + Q(dir.Join("A2.kst"))));
  // Two links of 12 bytes (an id, then a size), then the header's copy:
  // every byte of both links.
  const long long list = size - 32 - 24;
  ASSERT_EQ(Sh("cp " + Q(dir.Join("A2.kst")) + " " + Q(dir.Join("keep2"))), "");
  for (long long at = list; at < list + 24; ++at) {
    SCOPED_TRACE("A2.kst at " + std::to_string(at));
    ASSERT_EQ(Sh("cp " + Q(dir.Join("keep2")) + " " + Q(dir.Join("A2.kst"))), "");
    Flip(dir.Join("A2.kst"), at, 0xFF);
    const long long link = list + (at - list) / 12 * 12;
    const std::string words = "warning: The file is corrupted: volume 2: its list of the volumes, at byte " +
                              std::to_string(link) + ", gives volume " + std::to_string((at - list) / 12 + 1) +
                              ((at - link) < 4 ? " an id its header does not carry" : " a size its data does not end at");
    for (int point = 1; point <= 3; ++point) {
      SCOPED_TRACE("point " + std::to_string(point));
      const std::string into = dir.Join("r");
      ASSERT_EQ(Sh("rm -rf " + Q(into)), "");
      ASSERT_EQ(Tool("file-restore --point " + std::to_string(point) + " " + Q(dir.Join("A.kst")) + " " + Q(into), &out),
                0)
          << out;
      EXPECT_NE(out.find(words), std::string::npos) << out;
      EXPECT_EQ(Sh("diff -r " + Q(dir.Join("ref" + std::to_string(point))) + " " + Q(into)), "") << out;
    }
  }
}

TEST(FileRoadSafety, AnAppendOntoAFlipInWhatItBuildsOnIsRefusedAndLeavesTheArchiveAsItWas) {
  TempDir dir;
  const std::string source = dir.Join("src");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/sub") + " && seq 1 700 > " + Q(source + "/numbers") + " && seq 5 900 > " +
               Q(source + "/sub/more") + " && printf hi > " + Q(source + "/sub/hi") + " && ln -s sub/hi " +
               Q(source + "/link")),
            "");
  std::string out;
  const std::string archive = dir.Join("a/A.kst");
  ASSERT_EQ(Sh("mkdir " + Q(dir.Join("a")) + " " + Q(dir.Join("keep"))), "");
  for (int point = 1; point <= 3; ++point) {
    ASSERT_EQ(Sh("seq " + std::to_string(point) + " 300 >> " + Q(source + "/sub/more")), "");
    ASSERT_EQ(Tool(std::string("file-backup ") + (point > 1 ? "--append " : "") + Q(archive) + " " + Q(source + "/"), &out),
              0)
        << out;
  }
  ASSERT_EQ(Sh("cp -a " + Q(dir.Join("a")) + "/. " + Q(dir.Join("keep"))), "");
  const std::string listing = Sh("ls -A " + Q(dir.Join("keep")));
  std::ofstream(dir.Join("map.py")) << kChunkMap;
  const std::string map = Sh("python3 " + Q(dir.Join("map.py")) + " " + Q(dir.Join("keep/A3.kst")));
  // What the append builds on in the newest volume: its header, the title
  // of every point, the last point's item tree, the tail that finds them
  // and the volume's last byte. Each region at its id byte, its middle and
  // its checksum.
  struct Place {
    std::string what;
    long long at;
  };
  std::vector<Place> flips = {{"the volume header", 0}, {"the volume header", 4}, {"the volume header", 20},
                             {"the volume header", 28}};
  int titles = 0, trees = 0;
  for (std::size_t start = 0; start < map.size();) {
    std::size_t end = map.find('\n', start);
    if (end == std::string::npos) end = map.size();
    char kind[8] = {};
    long long from = 0, to = 0;
    if (std::sscanf(map.substr(start, end - start).c_str(), "%7s %lld %lld", kind, &from, &to) == 3) {
      const std::string k = kind;
      if (k == "e" || k == "g" || k == "h" || k == "tail") {
        const std::string what = k == "e" ? "a title" : k == "g" ? "the item tree" : k == "h" ? "the end mark" : "the tail";
        for (const long long at : {from, (from + to) / 2, to - 1}) flips.push_back({what, at});
        if (k == "e") ++titles;
        if (k == "g") ++trees;
      }
    }
    start = end + 1;
  }
  ASSERT_EQ(titles, 3) << map;
  ASSERT_EQ(trees, 1) << map;
  const long long size = std::stoll(Sh("stat -c %s " + Q(dir.Join("keep/A3.kst"))));
  flips.push_back({"the volume's last byte", size - 1});
  // The footer: one link per volume (its id, then its size), then the
  // volume's header reversed, whose size field stands 6 bytes from the end.
  for (const long long link : {size - 32 - 36, size - 32 - 24, size - 32 - 12})
    for (const long long at : {link, link + 4, link + 11}) flips.push_back({"a link of the footer", at});
  flips.push_back({"the footer's header size", size - 6});
  flips.push_back({"the footer's header size", size - 5});
  ASSERT_EQ(Sh("printf more >> " + Q(source + "/numbers")), "");
  for (const Place& flip : flips) {
    SCOPED_TRACE(flip.what + " at " + std::to_string(flip.at));
    ASSERT_EQ(Sh("rm -rf " + Q(dir.Join("a")) + " && cp -a " + Q(dir.Join("keep")) + " " + Q(dir.Join("a"))), "");
    Flip(dir.Join("a/A3.kst"), flip.at, 0xFF);
    ASSERT_EQ(Sh("cp " + Q(dir.Join("a/A3.kst")) + " " + Q(dir.Join("flipped"))), "");
    EXPECT_NE(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
    // The refusal says where the damage lies.
    EXPECT_TRUE(out.find("The archive is damaged: volume 3, ") != std::string::npos ||
                out.find("The file is corrupted: volume ") != std::string::npos ||
                out.find("The volume A3.kst") != std::string::npos)
        << out;
    // Byte for byte as it was, and nothing new beside it.
    EXPECT_EQ(Sh("cd " + Q(dir.Path()) + " && cmp a/A.kst keep/A.kst && cmp a/A2.kst keep/A2.kst && cmp a/A3.kst flipped"),
              "");
    EXPECT_EQ(Sh("ls -A " + Q(dir.Join("a"))), listing);
  }
  // A refused append keeps what the archive says of its volumes: the
  // newest gone afterwards is a gap named as such, not the end of an
  // archive of two points.
  ASSERT_EQ(Sh("rm " + Q(dir.Join("a/A3.kst"))), "");
  EXPECT_NE(Tool("file-restore " + Q(archive) + " " + Q(dir.Join("r")), &out), 0) << out;
  EXPECT_NE(out.find("The volume A3.kst"), std::string::npos) << out;
  // Undamaged, the same append goes through.
  ASSERT_EQ(Sh("rm -rf " + Q(dir.Join("a")) + " " + Q(dir.Join("r")) + " && cp -a " + Q(dir.Join("keep")) + " " +
               Q(dir.Join("a"))),
            "");
  EXPECT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
}


// A flip in what finds and closes the newest point (its item tree, its end
// mark, the tail that names its header, the footer's links) restores the
// point as stored or is damage named by its volume and offset there, and a
// file archive is never read as a disk archive for it.
TEST(FileRoadSafety, AFlipInTheNewestPointsTreeEndMarkTailOrLinksIsDamageNamedWhereItLies) {
  TempDir dir;
  const std::string source = dir.Join("src");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/sub") + " && seq 1 700 > " + Q(source + "/numbers") + " && printf hi > " +
               Q(source + "/sub/hi")),
            "");
  std::string out;
  const std::string archive = dir.Join("A.kst");
  for (int point = 1; point <= 3; ++point) {
    ASSERT_EQ(Sh("seq " + std::to_string(point) + " 300 >> " + Q(source + "/sub/more") + " && cp -a " + Q(source) + " " +
                 Q(dir.Join("ref" + std::to_string(point)))),
              "");
    ASSERT_EQ(Tool(std::string("file-backup ") + (point > 1 ? "--append " : "") + Q(archive) + " " + Q(source + "/"), &out),
              0)
        << out;
  }
  ASSERT_EQ(Sh("cp -a " + Q(source) + " " + Q(dir.Join("ref")) + " && mkdir " + Q(dir.Join("keep")) + " && cp -a " +
               Q(dir.Join("")) + "A*.kst " + Q(dir.Join("keep"))),
            "");
  std::ofstream(dir.Join("map.py")) << kChunkMap;
  const std::string map = Sh("python3 " + Q(dir.Join("map.py")) + " " + Q(dir.Join("keep/A3.kst")));
  // Each flip, and whether it lies in what ends the newest volume (its
  // tail, its list of the volumes), past which the older points are read.
  std::vector<std::pair<long long, bool>> flips;
  for (std::size_t start = 0; start < map.size();) {
    std::size_t end = map.find('\n', start);
    if (end == std::string::npos) end = map.size();
    char kind[8] = {};
    long long from = 0, to = 0;
    if (std::sscanf(map.substr(start, end - start).c_str(), "%7s %lld %lld", kind, &from, &to) == 3) {
      const std::string k = kind;
      if (k == "g" || k == "h") {
        for (const long long at : {from, from + 1, (from + to) / 2, to - 1}) flips.push_back({at, false});
      }
      // Every byte of the tail: the header's place, then the signature.
      if (k == "tail") {
        for (long long at = from; at < to + 1; ++at) flips.push_back({at, true});
      }
    }
    start = end + 1;
  }
  ASSERT_GE(flips.size(), 20u) << map;
  const long long size = std::stoll(Sh("stat -c %s " + Q(dir.Join("keep/A3.kst"))));
  for (const long long link : {size - 32 - 36, size - 32 - 24, size - 32 - 12})
    for (const long long at : {link, link + 4, link + 11}) flips.push_back({at, true});
  for (const auto& [at, ending] : flips) {
    SCOPED_TRACE("A3.kst at " + std::to_string(at));
    ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && rm -rf A*.kst r && cp -a keep/A*.kst ."), "");
    Flip(dir.Join("A3.kst"), at, 0xFF);
    const int code = Tool("file-restore --point 3 " + Q(archive) + " " + Q(dir.Join("r")), &out);
    if (code == 0) {
      EXPECT_EQ(Sh("diff -r " + Q(dir.Join("ref")) + " " + Q(dir.Join("r"))), "") << out;
      continue;
    }
    EXPECT_TRUE(out.find("The archive is damaged: volume 3, the ") != std::string::npos ||
                out.find("The file is corrupted: volume 3") != std::string::npos ||
                out.find("The volume A3.kst") != std::string::npos)
        << out;
    EXPECT_EQ(out.find("archive tail: magic"), std::string::npos) << "a file archive read as a disk archive\n" << out;
    EXPECT_EQ(Sh("test ! -e " + Q(dir.Join("r")) + " || find " + Q(dir.Join("r")) + " -mindepth 1"), "") << out;
    EXPECT_EQ(out.find("no point in time"), std::string::npos) << out;
    if (ending) {
      EXPECT_NE(out.find(" at byte "), std::string::npos) << out;
    }
    // The older points lie in sound volumes: each restores as stored, with
    // a warning naming the newest volume.
    for (const int older : {1, 2}) {
      SCOPED_TRACE("point " + std::to_string(older));
      ASSERT_EQ(Sh("rm -rf " + Q(dir.Join("r"))), "");
      ASSERT_EQ(Tool("file-restore --point " + std::to_string(older) + " " + Q(archive) + " " + Q(dir.Join("r")), &out), 0)
          << out;
      if (ending) {
        EXPECT_NE(out.find("warning: The volume A3.kst"), std::string::npos) << out;
      }
      EXPECT_EQ(Sh("diff -r " + Q(dir.Join("ref" + std::to_string(older))) + " " + Q(dir.Join("r"))), "") << out;
    }
  }
}

}  // namespace file_road_safety_test

namespace file_road_safety_test {

// A flip in a zstd run's headers (the chunk's id, the frame's header, its
// first block's header) or in a sparse file's run restores the file as
// stored or is damage named by the volume and the chunk's offset.
TEST(FileRoadSafety, AFlipInAZstdRunsHeadersIsDamageNamedByItsVolumeAndChunk) {
  TempDir dir;
  const std::string source = dir.Join("src");
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " && seq 1 400000 > " + Q(source + "/text") + " && truncate -s 6M " +
               Q(source + "/sparse") + " && dd if=/dev/urandom of=" + Q(source + "/sparse") +
               " bs=1M seek=2 count=1 conv=notrunc status=none && printf small > " + Q(source + "/small")),
            "");
  std::string out;
  const std::string archive = dir.Join("Z.kst");
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Sh("cp " + Q(archive) + " " + Q(dir.Join("keep.kst"))), "");
  // Each zstd frame: the byte before its magic is its chunk's id when the
  // frame begins the chunk's run.
  const std::string frames = Sh(
      "python3 -c \"import sys; d = open(sys.argv[1], 'rb').read(); i = d.find(b'\\x28\\xb5\\x2f\\xfd')\n"
      "while i >= 0:\n    print(i)\n    i = d.find(b'\\x28\\xb5\\x2f\\xfd', i + 1)\" " +
      Q(archive));
  std::vector<std::pair<long long, int>> flips;
  std::size_t count = 0;
  for (std::size_t start = 0; start < frames.size();) {
    std::size_t end = frames.find('\n', start);
    if (end == std::string::npos) end = frames.size();
    const long long at = std::stoll(frames.substr(start, end - start));
    ++count;
    // The chunk's id to another stream kind (4 to 6: data taken for POSIX
    // attributes; 3: raw encrypted data, which no file of a Linux tree
    // holds), the frame's descriptor and content size, the first block's
    // header.
    for (const auto& flip : std::vector<std::pair<long long, int>>{{at - 1, 0x02},
                                                                  {at - 1, 0x01},
                                                                  {at + 4, 0x01},
                                                                  {at + 5, 0xFF},
                                                                  {at + 9, 0x01},
                                                                  {at + 9, 0x06},
                                                                  {at + 10, 0xFF},
                                                                  {at + 11, 0x80}})
      flips.push_back(flip);
    start = end + 1;
  }
  ASSERT_GE(count, 2u) << frames;
  for (const auto& [at, mask] : flips) {
    SCOPED_TRACE("Z.kst at " + std::to_string(at) + " xor " + std::to_string(mask));
    ASSERT_EQ(Sh("cp " + Q(dir.Join("keep.kst")) + " " + Q(archive) + " && rm -rf " + Q(dir.Join("r"))), "");
    Flip(archive, at, mask);
    const int code = Tool("file-restore " + Q(archive) + " " + Q(dir.Join("r")), &out);
    if (code == 0) {
      EXPECT_EQ(Sh("diff -r " + Q(source) + " " + Q(dir.Join("r"))), "") << out;
      continue;
    }
    EXPECT_LT(code, 256) << out;
    EXPECT_NE(out.find("The archive is damaged: volume 1, the chunk at byte "), std::string::npos) << out;
  }
}

}  // namespace file_road_safety_test

namespace file_road_safety_test {

// An archive cut short (a copy that stopped, a full disk) is damage where
// it ends: the restore and the listing end 13 and name the volume and the
// byte where it stops, a restore writes nothing, and the points whose
// volumes are whole still restore by number.
TEST(FileRoadSafety, ACutArchiveIsDamageNamingTheVolumeAndTheByteWhereItEnds) {
  TempDir dir;
  MakeThreePoints(dir);
  ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && mkdir keep && cp -a A*.kst O.kst keep/ && rm O2.kst O3.kst && "
               "mv O.kst S.kst"),
            "");
  const long long newest = std::stoll(Sh("stat -c %s " + Q(dir.Join("keep/A3.kst"))));
  const long long single = std::stoll(Sh("stat -c %s " + Q(dir.Join("S.kst"))));
  struct Case {
    const char* name;
    const char* archive;
    std::string cut;       // run in the archive's folder
    const char* volume;    // the words that name the volume
    long long endsAt;      // the byte where the words say it ends; -1: the volume is missing
    bool earlierPoints;    // whether point 1 still restores
  };
  const std::vector<Case> cases = {
      {"newest cut inside its data", "A.kst", "truncate -s " + std::to_string(newest / 2) + " A3.kst",
       "volume 3: the archive is cut: A3.kst", newest / 2, true},
      {"newest cut inside its trailer", "A.kst", "truncate -s -10 A3.kst", "volume 3: the archive is cut: A3.kst",
       newest - 10, true},
      {"newest cut inside its tail", "A.kst", "truncate -s -150 A3.kst", "volume 3: the archive is cut: A3.kst",
       newest - 150, true},
      {"newest cut inside its header", "A.kst", "truncate -s 20 A3.kst", "volume 3: the archive is cut: A3.kst", 20,
       true},
      {"newest emptied", "A.kst", ": > A3.kst", "volume 3: the archive is cut: A3.kst", 0, true},
      {"newest of three missing", "A.kst", "rm A3.kst", "The volume A3.kst of the archive is missing", -1, true},
      {"the one volume cut inside its data", "S.kst", "truncate -s " + std::to_string(single / 2) + " S.kst",
       "volume 1: the archive is cut: S.kst", single / 2, false},
      {"the one volume cut inside its trailer", "S.kst", "truncate -s -10 S.kst",
       "volume 1: the archive is cut: S.kst", single - 10, false},
      {"the one volume cut inside its header", "S.kst", "truncate -s 20 S.kst",
       "volume S.kst: its header of 32 bytes is cut at byte 20", -1, false},
      {"the one volume cut before its header's size", "S.kst", "truncate -s 3 S.kst",
       "volume S.kst: its header is cut at byte 3", -1, false},
      {"the one volume emptied", "S.kst", ": > S.kst", "volume S.kst: its header is cut at byte 0", -1, false},
  };
  std::string out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && rm -rf A*.kst r && cp -a keep/A*.kst . && cp -a keep/O.kst S.kst && " +
                 c.cut),
              "");
    const std::string archive = Q(dir.Join(c.archive));
    EXPECT_EQ(Tool("file-restore " + archive + " " + Q(dir.Join("r")), &out), 13) << out;
    EXPECT_NE(out.find(c.volume), std::string::npos) << out;
    if (c.endsAt >= 0) {
      EXPECT_NE(out.find(" ends at byte " + std::to_string(c.endsAt) + " without the trailer"), std::string::npos)
          << out;
    }
    EXPECT_EQ(out.find("not the last volume"), std::string::npos) << out;
    EXPECT_EQ(Sh("test ! -e " + Q(dir.Join("r")) + " || ls -A " + Q(dir.Join("r"))), "") << out;
    EXPECT_EQ(Tool("info " + archive, &out), 13) << out;
    EXPECT_NE(out.find(c.volume), std::string::npos) << out;
    if (c.earlierPoints) {
      ASSERT_EQ(Tool("file-restore --point 1 " + archive + " " + Q(dir.Join("r")), &out), 0) << out;
      EXPECT_NE(out.find("warning: The volume A3.kst"), std::string::npos) << out;
      EXPECT_EQ(Sh("diff -r " + Q(dir.Join("ref1")) + " " + Q(dir.Join("r"))), "");
    }
  }
}

// A volume below the newest cut inside its data (a copy that stopped
// early): every point that needs the lost bytes, and the listing, end as
// damage naming the volume, its file and the byte where it ends; nothing is
// written, and the points before it still restore by number.
TEST(FileRoadSafety, AnOlderVolumeCutInItsDataIsDamageNamingTheVolumeAndTheByteWhereItEnds) {
  TempDir dir;
  const std::string source = dir.Join("src");
  MakeSource(source, 2);
  std::string out;
  for (int point = 1; point <= 3; ++point) {
    // Each point stores a file of its own, big enough to cut inside.
    ASSERT_EQ(Sh("head -c 300000 /dev/urandom > " + Q(source + "/p" + std::to_string(point)) + " && cp -a " +
                 Q(source) + " " + Q(dir.Join("ref" + std::to_string(point)))),
              "");
    ASSERT_EQ(Tool(std::string("file-backup ") + (point > 1 ? "--append " : "") + Q(dir.Join("A.kst")) + " " +
                       Q(source + "/"),
                   &out),
              0)
        << out;
  }
  ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && mkdir keep && cp -a A*.kst ./~kestrom-lock-* keep/"), "");
  struct Case {
    const char* volume;   // the file cut to 100,000 bytes
    const char* words;    // the words that name it
    int firstSound;       // the points below this one restore
  };
  const std::vector<Case> cases = {
      {"A2.kst", "volume 2: A2.kst ends at byte 100000, before the data", 2},
      {"A.kst", "volume 1: A.kst ends at byte 100000, before the data", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && rm -rf A*.kst r && cp -a keep/A*.kst keep/~kestrom-lock-* . && "
                 "truncate -s 100000 " + std::string(c.volume)),
              "");
    const std::string archive = Q(dir.Join("A.kst"));
    for (int point = c.firstSound; point <= 3; ++point) {
      SCOPED_TRACE("point " + std::to_string(point));
      EXPECT_EQ(Tool("file-restore --point " + std::to_string(point) + " " + archive + " " + Q(dir.Join("r")), &out),
                13)
          << out;
      EXPECT_NE(out.find(c.words), std::string::npos) << out;
      EXPECT_EQ(Sh("test ! -e " + Q(dir.Join("r")) + " || ls -A " + Q(dir.Join("r"))), "") << out;
    }
    EXPECT_EQ(Tool("info " + archive, &out), 13) << out;
    EXPECT_NE(out.find(c.words), std::string::npos) << out;
    for (int point = 1; point < c.firstSound; ++point) {
      ASSERT_EQ(Tool("file-restore --point " + std::to_string(point) + " " + archive + " " + Q(dir.Join("r")), &out),
                0)
          << out;
      EXPECT_EQ(Sh("diff -r " + Q(dir.Join("ref" + std::to_string(point))) + " " + Q(dir.Join("r"))), "");
      ASSERT_EQ(Sh("rm -rf " + Q(dir.Join("r"))), "");
    }
  }
}

// An append onto an archive whose volume below the newest is cut inside
// its data (a copy that stopped early) would add a point that rests on
// data that is gone: on both roads it ends as damage naming the volume and
// the byte where it ends, before anything is written or noted. Only the
// files' sizes are looked at; a changed byte inside an older volume is
// left to the reads that meet it.
TEST(FileRoadSafety, AnAppendOntoAnOlderVolumeCutInItsDataIsDamageNamingItAndWritesNothing) {
  TempDir dir;
  const std::string source = dir.Join("src");
  MakeSource(source, 2);
  const std::string image = dir.Join("d.img");
  ASSERT_EQ(Sh("truncate -s 16M " + Q(image) + " && printf 'label: dos\\n2048,,c\\n' | sfdisk -q " + Q(image) +
               " && mkfs.fat --offset 2048 " + Q(image) + " 14336 >/dev/null"),
            "");
  std::string out;
  // Three points on each road, each with data of its own to cut inside.
  for (int point = 1; point <= 3; ++point) {
    const std::string file = source + "/p" + std::to_string(point);
    ASSERT_EQ(Sh("head -c 300000 /dev/urandom > " + Q(file) + " && mcopy -o -i " + Q(image) + "@@1M " + Q(file) +
                 " ::p" + std::to_string(point)),
              "");
    const std::string append = point > 1 ? "--append " : "";
    ASSERT_EQ(Tool("file-backup " + append + Q(dir.Join("F.kst")) + " " + Q(source + "/"), &out), 0) << out;
    ASSERT_EQ(Tool("backup " + append + Q(dir.Join("D.kst")) + " " + Q(image), &out), 0) << out;
  }
  ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && mkdir keep && cp -a ./*.kst ./~kestrom-lock-* keep/"), "");
  struct Case {
    bool fileRoad;      // file-backup into F.kst, else backup into D.kst
    const char* cut;    // the volume cut to 100,000 bytes; empty: none
    const char* words;  // the words that name it
  };
  const std::vector<Case> cases = {
      {true, "F2.kst", "volume 2: F2.kst ends at byte 100000, before the data at byte "},
      {true, "F.kst", "volume 1: F.kst ends at byte 100000, before the data at byte "},
      {true, "", nullptr},
      {false, "D2.kst", "volume 2: D2.kst ends at byte 100000, before the data at byte "},
      {false, "D.kst", "volume 1: D.kst ends at byte 100000, before the data at byte "},
      {false, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fileRoad ? "file road" : "disk road").append(", cut: ").append(c.cut));
    ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && rm -f ./*.kst ./~kestrom-lock-* && cp -a keep/. . && " +
                 (*c.cut != 0 ? "truncate -s 100000 " + std::string(c.cut) : std::string(":"))),
              "");
    const std::string before = State(dir.Path());
    const int code = c.fileRoad ? Tool("file-backup --append " + Q(dir.Join("F.kst")) + " " + Q(source + "/"), &out)
                                : Tool("backup --append " + Q(dir.Join("D.kst")) + " " + Q(image), &out);
    if (c.words == nullptr) {
      // A whole archive takes the point as before.
      EXPECT_EQ(code, 0) << out;
      EXPECT_EQ(Sh("cd " + Q(dir.Path()) + " && ls ?4.kst"), c.fileRoad ? "F4.kst\n" : "D4.kst\n");
      continue;
    }
    EXPECT_EQ(code, 13) << out;
    EXPECT_NE(out.find(c.words), std::string::npos) << out;
    EXPECT_EQ(Differences(before, State(dir.Path())), "") << out;
  }
}

// A first volume whose header is damaged is the archive's damage, named
// by the volume and the byte that is wrong.
TEST(FileRoadSafety, ADamagedFirstVolumeHeaderIsDamageNamingTheVolumeAndTheByte) {
  TempDir dir;
  const std::string source = dir.Join("src");
  MakeSource(source, 2);
  std::string out;
  const std::string archive = dir.Join("A.kst");
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Sh("cp " + Q(archive) + " " + Q(dir.Join("keep"))), "");
  const std::vector<std::pair<long long, std::string>> cases = {
      {0, "its header's magic at byte 0"},
      {5, "its header's size at byte 4"},
      {12, "its header at byte 0 does not match its checksum at byte 24"},
      {26, "its header at byte 0 does not match its checksum at byte 24"},
  };
  for (const auto& [at, words] : cases) {
    SCOPED_TRACE("at " + std::to_string(at));
    ASSERT_EQ(Sh("cp " + Q(dir.Join("keep")) + " " + Q(archive)), "");
    Flip(archive, at, 0xFF);
    EXPECT_EQ(Tool("file-restore " + Q(archive) + " " + Q(dir.Join("r")), &out), 13) << out;
    EXPECT_NE(out.find("The file is corrupted: volume A.kst: " + words), std::string::npos) << out;
    EXPECT_EQ(Sh("test ! -e " + Q(dir.Join("r")) + " || ls -A " + Q(dir.Join("r"))), "") << out;
    EXPECT_EQ(Tool("info " + Q(archive), &out), 13) << out;
  }
}

}  // namespace file_road_safety_test

namespace file_road_safety_test {

// Two volumes that disagree on their archive, with no lock file and no
// third volume to say which one is the stranger: both are named, the
// newest point is refused, and the first volume's point restores with the
// warning, whichever of the two was replaced.
TEST(FileRoadSafety, TwoVolumesOfDifferentArchivesWithNothingBesideThemAreBothNamed) {
  TempDir dir;
  const std::string source = dir.Join("src");
  MakeSource(source, 2);
  std::string out;
  for (const std::string name : {"A", "O"}) {
    ASSERT_EQ(Tool("file-backup " + Q(dir.Join(name + ".kst")) + " " + Q(source + "/"), &out), 0) << out;
    ASSERT_EQ(Sh("printf '%s' " + name + " >> " + Q(source + "/sub/x")), "");
    ASSERT_EQ(Tool("file-backup --append " + Q(dir.Join(name + ".kst")) + " " + Q(source + "/"), &out), 0) << out;
  }
  ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && mkdir keep && mv ./~kestrom-lock-* keep/ && cp -a A.kst A2.kst O.kst O2.kst keep/"),
            "");
  const std::string words =
      "The volume A2.kst of the archive is damaged, cut or belongs to another archive: the archive's points in time "
      "from the one it holds on cannot be read.; cause: The file is corrupted: volume 2: its header's archive id at "
      "byte 8 is not that of "
      "A.kst: one of the two belongs to another archive";
  for (const std::string replace : {"cp keep/O2.kst A2.kst", "cp keep/O.kst A.kst"}) {
    SCOPED_TRACE(replace);
    ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && rm -rf r && cp -a keep/A.kst keep/A2.kst . && " + replace), "");
    EXPECT_EQ(Tool("file-restore " + Q(dir.Join("A.kst")) + " " + Q(dir.Join("r")), &out), 13) << out;
    EXPECT_NE(out.find(words), std::string::npos) << out;
    EXPECT_EQ(Sh("test ! -e " + Q(dir.Join("r")) + " || ls -A " + Q(dir.Join("r"))), "") << out;
    ASSERT_EQ(Tool("file-restore --point 1 " + Q(dir.Join("A.kst")) + " " + Q(dir.Join("r")), &out), 0) << out;
    EXPECT_NE(out.find("warning: " + words), std::string::npos) << out;
  }
}

}  // namespace file_road_safety_test
