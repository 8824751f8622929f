// The host tool's file road over the cases a user meets beside the main
// one: the progress it shows, a backup asked to read from a snapshot that
// cannot be made, two folders in one archive, a folder holding a memory
// file system mounted inside it, and restores onto file systems that
// refuse some of the stored inode flags or cannot hold a stored time.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace file_road_later_test {

using HostTest::TempDir;

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }
int Shell(const std::string& command) { return HostTest::Run("{ " + command + "; }"); }
std::string Sh(const std::string& command) { return HostTest::Capture(Testing::Cat(command, " 2>&1")); }

// The tool's exit status, with its output and the library's log in `output`.
int Tool(const std::string& arguments, std::string* output = nullptr, const std::string& prefix = "") {
  int status = -1;
  const std::string text = HostTest::Capture("VNT_HOSTLOG_ECHO=1 KESTROM_NO_FILE_FLUSH=1 " + prefix +
                                                 KESTROM_HOST_TOOL + " " + arguments + " 2>&1",
                                             &status);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// What a restore must give back of a tree, relative to `root`: kinds,
// sizes, modes, owners, link counts and modification times (to the second:
// an archive keeps milliseconds), and symlink targets.
std::string Stat(const std::string& root) {
  return Sh("cd " + Q(root) + " && find . -mindepth 1 -printf '%y %m %U %G %n %TY-%Tm-%Td %TT %l %P\\n' |"
            " sed -E 's/ ([0-9]{2}:[0-9]{2}:[0-9]{2})\\.[0-9]+ / \\1 /' | sort -k9");
}

// diff says so of every fifo, even of two alike.
std::string Diff(const std::string& expected, const std::string& actual) {
  return Sh("diff -r --no-dereference " + Q(expected) + " " + Q(actual) +
            " | grep -v ' is a fifo while file .* is a fifo$'");
}

// The per-mille values of the tool's --progress lines ("progress:  42.5%").
std::vector<int> PerMille(const std::string& output) {
  std::vector<int> values;
  std::size_t at = 0;
  while ((at = output.find("progress: ", at)) != std::string::npos) {
    at += 10;
    double percent = -1;
    if (std::sscanf(output.c_str() + at, "%lf%%", &percent) == 1) values.push_back(static_cast<int>(percent * 10 + 0.5));
  }
  return values;
}

void ExpectRisingTo1000(const std::string& output) {
  const std::vector<int> values = PerMille(output);
  ASSERT_FALSE(values.empty()) << output;
  for (std::size_t i = 1; i < values.size(); ++i) EXPECT_LE(values[i - 1], values[i]) << output;
  EXPECT_EQ(values.back(), 1000) << output;
}

// The bytes and the files the last --progress line of `output` names
// ("progress: 100.0%  3 s  22.5 MiB, 6.9 MiB/s  503 files, 154/s"); the
// bytes in MiB, -1 where the line names none.
std::pair<double, long long> LastCounts(const std::string& output) {
  const std::size_t at = output.rfind("progress: ");
  if (at == std::string::npos) return {-1, -1};
  const std::string line = output.substr(at, output.find('\n', at) - at);
  double bytes = -1;
  char unit[8] = {};
  const std::size_t s = line.find(" s  ");
  if (s != std::string::npos && std::sscanf(line.c_str() + s + 4, "%lf %7s", &bytes, unit) == 2) {
    const std::string u(unit);
    const double scale = u.starts_with("GiB") ? 1024 : u.starts_with("MiB") ? 1 : u.starts_with("KiB") ? 1.0 / 1024 : 0;
    bytes *= scale;
  }
  long long files = -1;
  const std::size_t f = line.find(" files");
  if (f != std::string::npos) {
    const std::size_t from = line.rfind(' ', f - 1);
    files = std::stoll(line.substr(from + 1, f - from - 1));
  }
  return {bytes, files};
}

// The last line counts every file once and their bytes (in MiB, as the
// tool rounds them) within the tree's own: its apparent size, up to its
// blocks on disk.
void ExpectCountsOf(const std::string& output, const std::string& tree, const char* kinds) {
  const auto [bytes, files] = LastCounts(output);
  EXPECT_EQ(files, std::stoll(Sh("find " + Q(tree) + " " + kinds + " | wc -l"))) << output;
  const double apparent = std::stod(Sh("du -sb " + Q(tree) + " | cut -f1")) / (1 << 20);
  const double blocks = std::stod(Sh("du -sB1 " + Q(tree) + " | cut -f1")) / (1 << 20);
  EXPECT_GE(bytes, apparent - 0.05) << output;
  EXPECT_LE(bytes, blocks + 0.15) << output;
}

// Folders of a small tree with random data in 40 kB pieces, so that a run
// reports its progress more than once.
void MakeTree(const std::string& path) {
  ASSERT_EQ(Sh("mkdir -p " + Q(path + "/sub/deeper") + " " + Q(path + "/pieces") + " && printf hello > " +
               Q(path + "/a") + " && printf x > " + Q(path + "/sub/x") + " && head -c 3000000 /dev/urandom > " +
               Q(path + "/sub/deeper/big") + " && head -c 20000000 /dev/urandom | split -b 40000 - " +
               Q(path + "/pieces/p") + " && ln -s a " + Q(path + "/link") + " && chmod 0640 " + Q(path + "/a") +
               " && touch -d '2001-02-03 04:05:06' " + Q(path + "/sub/x")),
            "");
}

TEST(FileRoadLater, AFullAndAnAppendedPointShowProgressTo1000AndRestoreEqual) {
  TempDir dir;
  const std::string tree = dir.Join("T");
  MakeTree(tree);
  ASSERT_EQ(Shell("cp -a " + Q(tree) + " " + Q(dir.Join("ref1"))), 0);
  const std::string archive = dir.Join("out/A.kst");
  ASSERT_EQ(Shell("mkdir -p " + Q(dir.Join("out"))), 0);
  std::string out;
  ASSERT_EQ(Tool("--progress file-backup " + Q(archive) + " " + Q(tree + "/"), &out), 0) << out;
  ExpectRisingTo1000(out);
  // The files backed up, by the bytes of their data.
  ExpectCountsOf(out, tree, "-type f");

  ASSERT_EQ(Sh("cd " + Q(tree) + " && touch -d '2010-01-01 10:00:00' a && printf 'XYZ' |"
               " dd of=sub/deeper/big bs=1 seek=1000 conv=notrunc status=none && rm pieces/paa pieces/pab"
               " && mkdir -p made/inner && printf new > made/inner/n && cp -a " + Q(tree) + " " + Q(dir.Join("ref2"))),
            "");
  const std::string first = Sh("sha256sum < " + Q(archive));

  // Asked to read from a snapshot, which this machine cannot make: the
  // append fails with its reason and publishes no point.
  const int refused = Tool("file-backup --append --snapshot " + Q(archive) + " " + Q(tree + "/"), &out);
  EXPECT_NE(refused, 0) << out;
  EXPECT_LT(refused, 256) << out;
  EXPECT_NE(out.find("A snapshot of the selected files could not be made."), std::string::npos) << out;
  EXPECT_EQ(Sh("sha256sum < " + Q(archive)), first);
  EXPECT_EQ(Sh("ls -A " + Q(dir.Join("out"))), "A.kst\n");

  ASSERT_EQ(Tool("--progress file-backup --append " + Q(archive) + " " + Q(tree + "/"), &out), 0) << out;
  ExpectRisingTo1000(out);
  EXPECT_EQ(Sh("sha256sum < " + Q(archive)), first);

  for (int point : {1, 2}) {
    SCOPED_TRACE(point);
    const std::string into = dir.Join("R" + std::to_string(point));
    ASSERT_EQ(Tool("--progress file-restore --point " + std::to_string(point) + " " + Q(archive) + " " + Q(into), &out),
              0)
        << out;
    ExpectRisingTo1000(out);
    const std::string ref = dir.Join("ref" + std::to_string(point));
    // The entries restored but for the folders, by the bytes of their data.
    ExpectCountsOf(out, ref, "! -type d");
    EXPECT_EQ(Diff(ref, into), "");
    EXPECT_EQ(Stat(ref), Stat(into));
  }
}

TEST(FileRoadLater, TwoFoldersOfOneBackupRestoreEachAsItsSource) {
  TempDir dir;
  const std::string one = dir.Join("first folder");
  const std::string two = dir.Join("zweiter Ordner ü");
  // Names of 255 bytes, non-ASCII names, a symlink, a dangling one, a fifo.
  const std::string longName(255, 'n');
  ASSERT_EQ(Sh("mkdir -p " + Q(one + "/sub") + " " + Q(two + "/Łódź/ß") + " && printf a > " + Q(one + "/a") +
               " && printf long > " + Q(one + "/sub/" + longName) + " && ln -s a " + Q(one + "/to-a") +
               " && ln -s nowhere " + Q(one + "/dangling") + " && mkfifo " + Q(two + "/pipe") +
               " && printf 'ü' > " + Q(two + "/Łódź/ß/naïve café") + " && head -c 100000 /dev/urandom > " +
               Q(two + "/random") + " && mkdir " + Q(dir.Join("out"))),
            "");
  const std::string archive = dir.Join("out/A.kst");
  std::string out;
  ASSERT_EQ(Tool("file-backup --second " + Q(two) + " " + Q(archive) + " " + Q(one), &out), 0) << out;
  const std::string into = dir.Join("R");
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(into), &out), 0) << out;
  // Each folder lands under its own name.
  EXPECT_EQ(Sh("ls " + Q(into)), "first folder\nzweiter Ordner ü\n");
  EXPECT_EQ(Diff(one, into + "/first folder"), "");
  EXPECT_EQ(Diff(two, into + "/zweiter Ordner ü"), "");
  EXPECT_EQ(Stat(one), Stat(into + "/first folder"));
  EXPECT_EQ(Stat(two), Stat(into + "/zweiter Ordner ü"));
}

// A SOURCE inside the folder --second names, or the other way round:
// either order stores the outer folder with all it holds (the files beside
// the inner one too), and restores as a copy of it.
TEST(FileRoadLater, AFolderChosenWholeBesideAChoiceInsideItBacksUpAllItHoldsInEitherOrder) {
  TempDir dir;
  const std::string outer = dir.Join("outer"), inner = outer + "/in/deeper";
  ASSERT_EQ(Sh("mkdir -p " + Q(inner) + " " + Q(outer + "/beside") + " && printf i > " + Q(inner + "/i") +
               " && printf n > " + Q(outer + "/in/next") + " && printf b > " + Q(outer + "/beside/b") +
               " && printf t > " + Q(outer + "/top")),
            "");
  int run = 0;
  for (const bool innerFirst : {true, false}) {
    SCOPED_TRACE(innerFirst ? "SOURCE inside --second" : "--second inside SOURCE");
    const std::string number = std::to_string(++run);
    const std::string archive = dir.Join("A" + number + ".kst"), into = dir.Join("R" + number);
    const std::string source = (innerFirst ? inner : outer) + "/", second = (innerFirst ? outer : inner) + "/";
    std::string out;
    ASSERT_EQ(Tool("file-backup --second " + Q(second) + " " + Q(archive) + " " + Q(source), &out), 0) << out;
    ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(into), &out), 0) << out;
    EXPECT_EQ(Diff(outer, into), "") << out;
  }
}

// Two folders chosen with everything in them that lie side by side (one
// deeper than the other), or one so chosen beside one chosen by name: the
// target stands for the folder that holds both, and each lands below it
// under its own path, in either order of SOURCE and --second. Neither
// lands under its full path from the root inside the target.
TEST(FileRoadLater, TwoChosenFoldersSideBySideRestoreBelowTheirCommonParent) {
  TempDir dir;
  const std::string top = dir.Join("top");
  ASSERT_EQ(Sh("mkdir -p " + Q(top + "/left/in") + " " + Q(top + "/right/deeper/x") + " && printf l > " +
               Q(top + "/left/in/l") + " && printf a > " + Q(top + "/left/a") + " && printf r > " +
               Q(top + "/right/deeper/x/r") + " && printf n > " + Q(top + "/right/not-chosen") + " && mkdir " +
               Q(dir.Join("out"))),
            "");
  struct Case {
    const char* source;
    const char* second;
  };
  const Case cases[] = {
      {"left/", "right/deeper/"}, {"right/deeper/", "left/"}, {"left/", "right/deeper"},
      {"right/deeper", "left/"},  {"left", "right/deeper/"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(Testing::Cat("SOURCE ", c.source, ", --second ", c.second));
    const std::string number = std::to_string(++run);
    const std::string archive = dir.Join("out/A" + number + ".kfa"), into = dir.Join("R" + number);
    std::string out;
    ASSERT_EQ(Tool("file-backup --second " + Q(top + "/" + c.second) + " " + Q(archive) + " " + Q(top + "/" + c.source),
                   &out),
              0)
        << out;
    ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(into), &out), 0) << out;
    EXPECT_EQ(Sh("cd " + Q(into) + " && find . | sort"),
              ".\n./left\n./left/a\n./left/in\n./left/in/l\n./right\n./right/deeper\n./right/deeper/x\n"
              "./right/deeper/x/r\n")
        << out;
    EXPECT_EQ(Diff(top + "/left", into + "/left"), "");
    EXPECT_EQ(Diff(top + "/right/deeper", into + "/right/deeper"), "");
    EXPECT_EQ(Stat(top + "/left"), Stat(into + "/left"));
    EXPECT_EQ(Stat(top + "/right/deeper"), Stat(into + "/right/deeper"));
  }
}

// A folder holding a memory file system mounted in the backup's own mount
// namespace: the mount is one of the file systems a file backup leaves
// out, and it is left out as a whole, the folder it is mounted on with
// it; whatever else the tree holds comes back.
TEST(FileRoadLater, AMemoryFileSystemMountedInTheTreeIsLeftOutWithItsFolder) {
  ASSERT_EQ(geteuid(), 0u) << "the tmpfs is mounted in a mount namespace of the test's own";
  TempDir dir;
  const std::string tree = dir.Join("s");
  ASSERT_EQ(Sh("mkdir -p " + Q(tree + "/m") + " " + Q(tree + "/with space") + " " + Q(tree + "/d") +
               " && printf a > " + Q(tree + "/a") + " && printf x > " + Q(tree + "/d/x")),
            "");
  std::string out;
  const std::string archive = dir.Join("A.kst");
  // Both mounts hold a file; the one whose mount point has a blank is
  // escaped in /proc/mounts ("\040").
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(tree + "/"), &out,
                 "unshare -m sh -c 'd=$1; shift; mount --make-rprivate / && mount -t tmpfs tmpfs \"$d\"/m && "
                 "mount -t tmpfs tmpfs \"$d/with space\" && printf hidden > \"$d\"/m/f && "
                 "printf hidden > \"$d/with space\"/g && exec \"$@\"' sh " +
                     Q(tree) + " "),
            0)
      << out;
  // Outside the namespace both folders are empty.
  EXPECT_EQ(Sh("find " + Q(tree + "/m") + " " + Q(tree + "/with space") + " -mindepth 1"), "");
  const std::string into = dir.Join("R");
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(into), &out), 0) << out;
  EXPECT_EQ(Sh("diff -r " + Q(tree) + " " + Q(into) + " | sort"),
            "Only in " + tree + ": m\nOnly in " + tree + ": with space\n");
  EXPECT_EQ(Sh("grep -rl hidden " + Q(into) + " | wc -l"), "0\n");
}

// A tree on a memory file system, in the backup's own mount namespace,
// holding bind mounts of that same file system: a folder beside the tree
// shown inside it, and the tree itself shown below itself. They are the
// chosen file system again, not scratch space of a mount of its own: the
// first is backed up with what it holds, the second is the loop a bind
// mount on any other file system is, warned about by name.
TEST(FileRoadLater, BindMountsOfTheMemoryFileSystemATreeLiesOnAreBackedUpAsOnAnyOther) {
  ASSERT_EQ(geteuid(), 0u) << "the tmpfs and its bind mounts are made in a mount namespace of the test's own";
  TempDir dir;
  ASSERT_EQ(Shell("mkdir " + Q(dir.Join("m"))), 0);
  std::string out;
  const std::string archive = dir.Join("A.kst");
  const std::string tree = dir.Join("m/s");
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(tree + "/"), &out,
                 "unshare -m sh -c 'm=$1; shift; mount --make-rprivate / && mount -t tmpfs -o size=4m tmpfs \"$m\" && "
                 "mkdir -p \"$m\"/s/data \"$m\"/s/sub/loop \"$m\"/beside && printf a > \"$m\"/s/a && "
                 "printf kept > \"$m\"/beside/p && mount --bind \"$m\"/beside \"$m\"/s/data && "
                 "mount --bind \"$m\"/s \"$m\"/s/sub/loop && exec \"$@\"' sh " +
                     Q(dir.Join("m")) + " "),
            0)
      << out;
  EXPECT_NE(out.find("The folder " + tree + "/sub/loop is one of the folders it lies in"), std::string::npos) << out;
  const std::string into = dir.Join("R");
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(into), &out), 0) << out;
  EXPECT_EQ(Sh("cd " + Q(into) + " && find . -mindepth 1 | sort"), "./a\n./data\n./data/p\n./sub\n./sub/loop\n");
  EXPECT_EQ(Sh("cat " + Q(into + "/data/p")), "kept");
}

// Files of an ext4 with the "synchronous" flag, one of them in a folder
// the restore makes, restored onto a tmpfs, which refuses that flag: each
// entry that lost it is named in a warning, by the path it has once the
// restore has ended (never by the temporary name its folder had), and
// keeps what the tmpfs does take ("no dump").
TEST(FileRoadLater, FlagsTheTargetRefusesAreNamedForEachEntryAtItsFinalPath) {
  ASSERT_EQ(geteuid(), 0u) << "the ext4 and the tmpfs are mounted in mount namespaces of the test's own";
  TempDir dir;
  const std::string image = dir.Join("e.img"), tree = dir.Join("s"), target = dir.Join("t");
  ASSERT_EQ(Sh("truncate -s 8M " + Q(image) + " && mkfs.ext4 -q -F " + Q(image) + " && mkdir " + Q(tree) + " " +
               Q(target)),
            "");
  std::string out;
  const std::string archive = dir.Join("A.kst");
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(tree + "/"), &out,
                 "unshare -m sh -c 's=$1; shift; mount --make-rprivate / && mount -o loop \"$0\" \"$s\" && "
                 "mkdir \"$s\"/sub && for f in \"$s\"/sy \"$s\"/sub/f; do printf x > \"$f\" && chattr +Sd \"$f\"; done && "
                 "printf x > \"$s\"/plain && exec \"$@\"' " +
                     Q(image) + " " + Q(tree) + " "),
            0)
      << out;
  const std::string into = target + "/R";
  // The tool's status is the namespace's; what it restored is listed there.
  const int restored = Tool("file-restore " + Q(archive) + " " + Q(into), &out,
                            "unshare -m sh -c 't=$1; shift; mount --make-rprivate / && mount -t tmpfs tmpfs \"$t\" && "
                            "{ \"$@\"; r=$?; lsattr -R \"$t\"/R; exit $r; }' sh " +
                                Q(target) + " ");
  ASSERT_EQ(restored, 0) << out;
  for (const std::string& entry : {into + "/sy", into + "/sub/f"})
    EXPECT_NE(out.find("warning: " + entry + " was restored without its inode flags 0x8 ("), std::string::npos)
        << entry << "\n" << out;
  EXPECT_EQ(out.find("plain was restored"), std::string::npos) << out;
  // A folder made aside is named "<8 characters>~sub~" until the commit.
  EXPECT_EQ(out.find("~sub~"), std::string::npos) << out;
  EXPECT_NE(out.find("------d--------------- " + into + "/sy\n"), std::string::npos) << out;
  EXPECT_NE(out.find("------d--------------- " + into + "/sub/f\n"), std::string::npos) << out;
}

// Files of a tmpfs with times of 1850 and 2200 restored onto an ext4 of
// 128-byte inodes, which holds 1901 to 2038 alone: the kernel sets each to
// the end of that range without a word, and the restore names each file
// whose time it could not keep. A time it holds is named nowhere.
TEST(FileRoadLater, TimesTheTargetCannotHoldAreNamedForEachFile) {
  ASSERT_EQ(geteuid(), 0u) << "the tmpfs and the ext4 are mounted in mount namespaces of the test's own";
  TempDir dir;
  const std::string image = dir.Join("e.img"), tree = dir.Join("s"), target = dir.Join("t");
  // mkfs says that such inodes end in 2038.
  ASSERT_EQ(Sh("truncate -s 8M " + Q(image) + " && mkfs.ext4 -q -F -I 128 " + Q(image) + " >/dev/null && mkdir " +
               Q(tree) + " " + Q(target)),
            "");
  std::string out;
  const std::string archive = dir.Join("A.kst");
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(tree + "/"), &out,
                 "unshare -m sh -c 's=$1; shift; mount --make-rprivate / && mount -t tmpfs tmpfs \"$s\" && "
                 "for f in old fut now; do printf $f > \"$s\"/$f; done && touch -d \"1850-01-01 00:00:00\" \"$s\"/old && "
                 "touch -d \"2200-06-01 12:00:00\" \"$s\"/fut && touch -d \"2020-01-01 00:00:00\" \"$s\"/now && "
                 "exec \"$@\"' sh " +
                     Q(tree) + " "),
            0)
      << out;
  const std::string into = target + "/R";
  const int restored = Tool("file-restore " + Q(archive) + " " + Q(into), &out,
                            "unshare -m sh -c 't=$1; shift; mount --make-rprivate / && mount -o loop \"$0\" \"$t\" && "
                            "{ \"$@\"; r=$?; cat \"$t\"/R/old \"$t\"/R/fut \"$t\"/R/now; echo; exit $r; }' " +
                                Q(image) + " " + Q(target) + " ");
  ASSERT_EQ(restored, 0) << out;
  for (const char* name : {"old", "fut"})
    EXPECT_NE(out.find("warning: " + into + "/" + name + " was restored without its modification time, which the "
                       "destination cannot hold."),
              std::string::npos)
        << name << "\n" << out;
  EXPECT_EQ(out.find(into + "/now was restored"), std::string::npos) << out;
  EXPECT_NE(out.find("oldfutnow\n"), std::string::npos) << out;
}

}  // namespace file_road_later_test
