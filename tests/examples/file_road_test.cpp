// The host tool's file road as a user drives it: a tree of every kind of
// entry backed up, changed and backed up again, each point restored equal
// to a copy taken at its time; damaged archives, a full target, a cancel
// and a kill and a snapshot that cannot be taken each end with a clear
// error and leave what was stored as it was, and an unreadable folder is
// skipped by name.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testing/cat.h"
#include "testing/output_watch.h"
#include "tests/host/library/host_test_util.h"

namespace file_road_test {

using HostTest::TempDir;

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }
// A shell command's exit status; its own redirections stand (the output
// that is left goes nowhere).
int Shell(const std::string& command) { return HostTest::Run("{ " + command + "; }"); }
std::string Sh(const std::string& command) { return HostTest::Capture(Testing::Cat(command, " 2>&1")); }

// A shell command that flips every bit of the byte at `offset` of the
// archive A.kst in the current folder: writing a fixed byte changes
// nothing where the byte was that one already (one time in 256 over the
// stored bytes of a random file).
std::string FlipByte(long long offset) {
  const std::string at = std::to_string(offset);
  return "b=$(od -An -tu1 -j" + at + " -N1 A.kst) && printf \"\\\\$(printf %03o $((255 - b)))\" | dd of=A.kst bs=1 seek=" +
         at + " conv=notrunc status=none";
}

std::string Source(const std::string& relative) { return Testing::Cat(KESTROM_EXAMPLES_DIR, "/../", relative); }

// The tool's exit status, with its output and the library's log in `output`.
// Restored files are not flushed one by one (KESTROM_NO_FILE_FLUSH): what is
// checked is what they hold, not when it reaches the disk.
int Tool(const std::string& arguments, std::string* output = nullptr, const std::string& prefix = "") {
  int status = -1;
  const std::string text = HostTest::Capture("VNT_HOSTLOG_ECHO=1 KESTROM_NO_FILE_FLUSH=1 " + prefix + KESTROM_HOST_TOOL + " " +
                                                 arguments + " 2>&1",
                                             &status);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// The volumes of the archive `base` (base.kst, base2.kst, ...) with their
// digests, one line each.
std::string Sums(const std::string& dir) { return Sh("cd " + Q(dir) + " && sha256sum $(ls | sort)"); }

// An ext4 file system that takes user xattrs of 60 KiB (ea_inode), on a
// loop device, mounted at `Path()`; released on destruction.
class Ext4Mount {
 public:
  Ext4Mount(const TempDir& dir, const std::string& name, const std::string& size = "1G") {
    m_image = dir.Join(name + ".img");
    m_path = dir.Join(name);
    m_ok = Shell("truncate -s " + size + " " + Q(m_image) + " && mkfs.ext4 -q -O ea_inode -N 200000 " +
                         Q(m_image) + " && mkdir -p " + Q(m_path) + " && mount -o loop " + Q(m_image) + " " +
                         Q(m_path)) == 0;
  }
  ~Ext4Mount() {
    if (m_ok) (void)Shell("umount " + Q(m_path));
  }
  Ext4Mount(const Ext4Mount&) = delete;
  Ext4Mount& operator=(const Ext4Mount&) = delete;
  bool Ok() const { return m_ok; }
  const std::string& Path() const { return m_path; }
  std::string Join(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_image, m_path;
  bool m_ok = false;
};

// The archive's volumes joined into one file for the decoder.
std::string Joined(const TempDir& dir, const std::string& archive) {
  const std::string joined = dir.Join("joined.kst");
  EXPECT_EQ(Sh("python3 " + Q(Source("tests/processor/backup/join_volumes.py")) + " " + Q(archive) + " > " + Q(joined)),
            "");
  return joined;
}

// "number data-bytes" of each point the decoder finds.
std::vector<std::pair<int, long long>> Points(const TempDir& dir, const std::string& archive) {
  const std::string text = Sh("python3 " + Q(Source("tests/archive/decode_file_archive.py")) + " --pits " +
                              Q(Joined(dir, archive)) +
                              " | jq -r '.pits[] | \"\\(.number) \\(.title.header_offset - .offset)\"'");
  std::vector<std::pair<int, long long>> points;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    int number = -1;
    long long bytes = -1;
    if (std::sscanf(text.substr(start, end - start).c_str(), "%d %lld", &number, &bytes) == 2)
      points.emplace_back(number, bytes);
    start = end + 1;
  }
  return points;
}

// Everything of a tree that a restore must keep, relative to `root`:
// sizes, modes, link counts, times and kinds (owners too), the extended
// attributes, and the hard-link groups by inode.
std::string Dump(const std::string& root) {
  // A folder's own size is its file system's business (ext4 never shrinks
  // one), not the tree's.
  return Sh("cd " + Q(root) + " && { find . -mindepth 1 -type d -printf '- %m %n %T@ d %U %G %P\\n';"
            " find . -mindepth 1 ! -type d -printf '%s %m %n %T@ %y %U %G %P\\n'; } | sort -k8 |"
            // Times to the second: an archive keeps milliseconds.
            " sed -E 's/^([^ ]+ [^ ]+ [^ ]+ [0-9]+)\\.[0-9]+ /\\1 /' && "
            "getfattr -R -h -d -m - -e hex . 2>/dev/null | sed -n 's/^# file: //p;/^[a-z]/p' && "
            "find . -links +1 -type f -printf '%i %P\\n' | sort | awk '{g[$1]=g[$1] \" \" $2} END {for (i in g) print g[i]}' | sort");
}

void ExpectSameTree(const std::string& expected, const std::string& actual) {
  // diff says so of every fifo, even of two alike.
  EXPECT_EQ(Sh("diff -r --no-dereference " + Q(expected) + " " + Q(actual) + " | grep -v ' is a fifo while file .* is a fifo$'"),
            "");
  EXPECT_EQ(Dump(expected), Dump(actual));
}

// Changes of every kind to the tree of make_tree.sh.
const char* const kChanges =
    " && printf more >> sizes/one && truncate -s 100 sizes/4095 && chmod 0600 modes/m0755"
    " && setfattr -x user.one xattrs/file && setfattr -n user.text -v 'new words' xattrs/file"
    " && setfattr -n user.added -v 0x0102 xattrs/folder"
    " && mv 'names/naïve café' names/renamed && mv many/d001 many/d001-renamed && rm -rf many/d002"
    " && mkdir added && printf a > added/new1 && head -c 5000 /dev/urandom > added/new2"
    " && rm sizes/262145 && ln -s 10MiB sizes/262145 && ln links/trio1 links/trio4"
    " && chattr -d sizes/one && chattr +d sizes/4095";

TEST(FileRoad, TwoPointsOfAChangedTreeRestoreAsCopiesTakenAtEachPoint) {
  ASSERT_EQ(geteuid(), 0u) << "the tree's file system is mounted from a loop device";
  TempDir dir;
  Ext4Mount fs(dir, "fs");
  ASSERT_TRUE(fs.Ok());
  const std::string tree = fs.Join("T");
  // The whole tree, 20,000 small files with the rest: restored files are
  // not flushed one by one (KESTROM_NO_FILE_FLUSH), which keeps the three
  // sanitised restores near a minute and a half on a loaded machine.
  ASSERT_EQ(Sh("bash " + Q(Source("tests/archive/make_tree.sh")) + " " + Q(tree) + " 20000 && chattr +d " +
               Q(tree + "/sizes/one") + " && cp -a " + Q(tree) + " " + Q(fs.Join("ref1")) + " && echo ok"),
            "ok\n");
  const std::string archive = dir.Join("A.kst");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(tree + "/"), &out), 0) << out;
  ASSERT_EQ(Sh("cd " + Q(tree) + kChanges + " && cp -a " + Q(tree) + " " + Q(fs.Join("ref2")) + " && echo ok"), "ok\n");
  const std::string firstVolume = Sh("sha256sum < " + Q(archive));
  ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(tree + "/"), &out), 0) << out;
  EXPECT_EQ(Sh("sha256sum < " + Q(archive)), firstVolume);

  const auto points = Points(dir, archive);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_GT(points[0].second, 10 * 1000 * 1000);
  EXPECT_LT(points[1].second * 10, points[0].second);

  // Each point into a folder of its own, equal to the copy of its time;
  // the sparse file keeps its holes.
  for (int point : {1, 2}) {
    SCOPED_TRACE(point);
    const std::string into = fs.Join("R" + std::to_string(point));
    ASSERT_EQ(Tool("file-restore --point " + std::to_string(point) + " " + Q(archive) + " " + Q(into), &out), 0) << out;
    const std::string ref = fs.Join("ref" + std::to_string(point));
    ExpectSameTree(ref, into);
    EXPECT_EQ(Shell("cmp " + Q(ref + "/sizes/sparse") + " " + Q(into + "/sizes/sparse")), 0);
    EXPECT_LT(std::stoll(Sh("stat -c %b " + Q(into + "/sizes/sparse"))), 1000);
    // Inode flags, which cp -a leaves behind, as each point had them.
    EXPECT_EQ(Sh("lsattr -d " + Q(into + "/sizes/one") + " " + Q(into + "/sizes/4095") + " | cut -c7"),
              point == 1 ? "d\n-\n" : "-\nd\n");
    EXPECT_EQ(Sh("find " + Q(into) + " -name '*~*'"), "");
  }

  // Changed again, then every archived item back in its own place: the
  // tree is the second point's again, beside what was added since.
  ASSERT_EQ(Sh("cd " + Q(tree) +
               " && printf changed > sizes/one && rm -r many/d003 && chmod 0700 modes/m0400 && setfattr -x user.k60 "
               "xattrs/file && rm links/trio4 && printf new > added-since && echo ok"),
            "ok\n");
  ASSERT_EQ(Tool("file-restore " + Q(archive), &out), 0) << out;
  EXPECT_EQ(Sh("diff -r --no-dereference " + Q(fs.Join("ref2")) + " " + Q(tree) + " | grep -v ' is a fifo while file .* is a fifo$'"),
            "Only in " + tree + ": added-since\n");
  ASSERT_EQ(Shell("rm " + Q(tree + "/added-since")), 0);
  ExpectSameTree(fs.Join("ref2"), tree);
}

// Files far longer than a stream held whole are compressed in pieces side
// by side, several such files at once (so that some pieces find no share
// of the memory left and are made where the file is read): text, random
// bytes, and a run of one byte across many pieces, each restored equal.
TEST(FileRoad, FilesFarLongerThanAStreamHeldWholeRestoreEqual) {
  TempDir dir;
  const std::string tree = dir.Join("T");
  ASSERT_EQ(Sh("mkdir -p " + Q(tree + "/small") + " && cd " + Q(tree) +
               " && seq 1 6000000 | awk '{print $1 \"\\t\" ($1 * 7919) % 1000003 \"\\tname-\" $1 % 977}' > list.tsv"
               " && head -c 20000000 /dev/urandom > random.bin"
               " && { head -c 3000000 list.tsv; head -c 25000000 /dev/zero; head -c 5000000 random.bin; } > runs.bin"
               " && for i in $(seq 1 200); do echo $i > small/$i; done && echo ok"),
            "ok\n");
  const std::string archive = dir.Join("A.kst");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(tree + "/"), &out), 0) << out;
  const std::string into = dir.Join("R");
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(into), &out), 0) << out;
  ExpectSameTree(tree, into);
}

TEST(FileRoad, AnAppendOntoADamagedArchiveIsAnErrorThatLeavesItAsItWas) {
  TempDir dir;
  const std::string source = dir.Join("s");
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " && printf hello > " + Q(source + "/a") + " && head -c 300000 /dev/urandom > " +
               Q(source + "/b")),
            "");
  const std::string good = dir.Join("good/A.kst");
  ASSERT_EQ(Shell("mkdir -p " + Q(dir.Join("good"))), 0);
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(good) + " " + Q(source + "/"), &out), 0) << out;
  const long long size = std::stoll(Sh("stat -c %s " + Q(good)));
  struct Damage {
    const char* name;
    std::string command;  // run in the archive's folder on A.kst
    // An append reads the archive's tail, its point headers and item tree,
    // never the stored data of earlier points: a flipped data byte shows
    // when that data is read back, and the append goes into a volume of
    // its own.
    bool appendFails = true;
  };
  const std::vector<Damage> damages = {
      {"truncated", "truncate -s " + std::to_string(size / 2) + " A.kst"},
      {"a byte flipped in a chunk", FlipByte(2000), false},
      {"a byte flipped in the tail", FlipByte(size - 12)},
      {"zero length", ": > A.kst"},
      {"not an archive", "head -c 70000 /dev/urandom > A.kst"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const std::string place = dir.Join(std::string("d-") + std::to_string(&damage - damages.data()));
    ASSERT_EQ(Sh("mkdir -p " + Q(place) + " && cp " + Q(good) + " " + Q(place) + " && cd " + Q(place) + " && " +
                 damage.command),
              "");
    const std::string before = Sums(place);
    const int code = Tool("file-backup --append " + Q(place + "/A.kst") + " " + Q(source + "/"), &out);
    if (!damage.appendFails) {
      EXPECT_EQ(code, 0) << out;
      EXPECT_EQ(Sums(place).substr(0, before.size()), before) << out;
      continue;
    }
    EXPECT_NE(code, 0) << out;
    EXPECT_LT(code, 256) << out;
    // Besides the line with the result, the library's words for it.
    EXPECT_NE(out.find("ended with result"), std::string::npos) << out;
    EXPECT_GE(std::count(out.begin(), out.end(), '\n'), 3) << out;
    EXPECT_EQ(Sums(place), before) << out;
  }
}

TEST(FileRoad, ASnapshotThatCannotBeTakenFailsTheBackupAndLeavesNoArchive) {
  TempDir dir;
  const std::string source = dir.Join("s");
  ASSERT_EQ(Shell("mkdir -p " + Q(source) + " " + Q(dir.Join("out")) + " && printf hello > " + Q(source + "/a")), 0);
  std::string out;
  const int code = Tool("file-backup --snapshot " + Q(dir.Join("out/S.kst")) + " " + Q(source + "/"), &out);
  EXPECT_NE(code, 0) << out;
  EXPECT_NE(out.find("A snapshot of the selected files could not be made."), std::string::npos) << out;
  EXPECT_EQ(Sh("ls -A " + Q(dir.Join("out"))), "");
}

// Runs the tool with --progress and sends `signal` once the first progress
// line is out; the exit status, with the output in `output`. A `slowed`
// tool is stopped 45 ms of every 50 (the shell passes SIGINT on): a restore
// of the small fixture can end before its first progress report on a fast
// machine, and the signal must find it before its end.
int ToolSignalledAtProgress(const std::string& arguments, int signal, std::string* output, bool slowed = false) {
  const std::string tool = Testing::Cat(KESTROM_HOST_TOOL, " --progress ", arguments, " 2>&1");
  // A finished tool stays a zombie until it is waited for, and a zombie
  // takes signals: the loop looks at its state.
  const std::string command =
      slowed ? Testing::Cat(tool, " & p=$!; trap 'kill -INT $p' INT; while kill -STOP $p 2>/dev/null &&",
                            " ! grep -q zombie /proc/$p/status; do sleep 0.045; kill -CONT $p 2>/dev/null; sleep 0.005; done;",
                            " kill -CONT $p 2>/dev/null; wait $p")
             : Testing::Cat("exec ", tool);
  const Testing::WatchedRun run =
      Testing::RunWatchingOutput(command, "progress: ", [signal](pid_t child) { ::kill(child, signal); });
  if (output != nullptr) *output = run.output;
  if (run.status == -1) return -1;
  if (!run.reached) return -2;
  return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : 1000 + WTERMSIG(run.status);
}

// A small tree and random files of `bytes` in all beside it, in pieces of
// 40 kB, so that a run reports its progress many times before it ends.
void MakeSource(const std::string& path, const std::string& bytes = "80000000") {
  ASSERT_EQ(Sh("mkdir -p " + Q(path + "/sub") + " " + Q(path + "/pieces") + " && printf hello > " + Q(path + "/a") +
               " && printf x > " + Q(path + "/sub/x") + " && head -c " + bytes + " /dev/urandom | split -b 40000 - " +
               Q(path + "/pieces/p")),
            "");
}

// A cancelled backup's first line after its result is the cancel, not a
// step it could not take on the way out.
void CancelIsTheFirstLine(const std::string& out) {
  const std::size_t result = out.find(" ended with result 15 (cancelled)\n");
  ASSERT_NE(result, std::string::npos) << out;
  const std::string first = out.substr(out.find('\n', result) + 1, out.find('\n', out.find('\n', result) + 1) -
                                                                        out.find('\n', result) - 1);
  EXPECT_EQ(first, "kestrom-host: The operation was canceled.") << out;
}

TEST(FileRoad, ACancelledOrKilledBackupLeavesTheEarlierPointsAsTheyWere) {
  TempDir dir;
  const std::string source = dir.Join("s");
  ASSERT_EQ(Shell("mkdir -p " + Q(source) + " " + Q(dir.Join("out")) + " && printf hello > " + Q(source + "/a")),
            0);
  const std::string archive = dir.Join("out/A.kst");
  std::string out;
  // A new archive cancelled: nothing under the name.
  MakeSource(dir.Join("big"));
  EXPECT_EQ(ToolSignalledAtProgress("file-backup " + Q(archive) + " " + Q(dir.Join("big/")), SIGINT, &out), 15) << out;
  EXPECT_NE(out.find("(cancelled)"), std::string::npos) << out;
  CancelIsTheFirstLine(out);
  EXPECT_EQ(Sh("ls -A " + Q(dir.Join("out"))), "");

  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const std::string first = Sums(dir.Join("out"));
  MakeSource(source);
  // An append cancelled, then one killed: the first point alone, its
  // volume as it was.
  EXPECT_EQ(ToolSignalledAtProgress("file-backup --append " + Q(archive) + " " + Q(source + "/"), SIGINT, &out), 15)
      << out;
  CancelIsTheFirstLine(out);
  EXPECT_EQ(Sums(dir.Join("out")), first) << out;
  EXPECT_EQ(ToolSignalledAtProgress("file-backup --append " + Q(archive) + " " + Q(source + "/"), SIGKILL, &out),
            1000 + SIGKILL)
      << out;
  EXPECT_EQ(Sh("sha256sum < " + Q(archive)), first.substr(0, first.find(' ')) + "  -\n");
  // The first point reads back whole meanwhile.
  ASSERT_EQ(Tool("file-restore --point 1 " + Q(archive) + " " + Q(dir.Join("r1")), &out), 0) << out;
  EXPECT_EQ(Sh("cd " + Q(dir.Join("r1")) + " && find . -mindepth 1 && cat a"), "./a\nhello");
  // The next append removes what the killed one left, and adds its point.
  ASSERT_EQ(Shell("rm -r " + Q(source + "/pieces")), 0);
  ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  EXPECT_EQ(Sh("sha256sum < " + Q(archive)), first.substr(0, first.find(' ')) + "  -\n");
  EXPECT_EQ(Points(dir, archive).size(), 2u);
}

TEST(FileRoad, AFullTargetFailsTheBackupWithItsReasonAndKeepsTheEarlierPoint) {
  ASSERT_EQ(geteuid(), 0u) << "the full target is a tmpfs of 64 MiB";
  TempDir dir;
  const std::string full = dir.Join("full");
  ASSERT_EQ(Shell("mkdir -p " + Q(full) + " && mount -t tmpfs -o size=64m tmpfs " + Q(full)), 0);
  const std::string source = dir.Join("s");
  ASSERT_EQ(Shell("mkdir -p " + Q(source) + " && printf hello > " + Q(source + "/a")), 0);
  std::string out;
  // A new archive that does not fit: the reason, and nothing left.
  MakeSource(dir.Join("big"), "100000000");
  EXPECT_EQ(Tool("file-backup " + Q(full + "/B.kst") + " " + Q(dir.Join("big/")), &out), 26) << out;
  EXPECT_NE(out.find("There is not enough space on the disk."), std::string::npos) << out;
  EXPECT_EQ(Sh("ls -A " + Q(full)), "");
  // An append that does not fit: the first point stays as it was.
  ASSERT_EQ(Tool("file-backup " + Q(full + "/A.kst") + " " + Q(source + "/"), &out), 0) << out;
  const std::string first = Sums(full);
  MakeSource(source, "100000000");
  EXPECT_EQ(Tool("file-backup --append " + Q(full + "/A.kst") + " " + Q(source + "/"), &out), 26) << out;
  EXPECT_NE(out.find("There is not enough space on the disk."), std::string::npos) << out;
  EXPECT_EQ(Sums(full), first);
  EXPECT_EQ(Shell("umount " + Q(full)), 0);
}

TEST(FileRoad, AFolderThatCannotBeReadIsSkippedByNameAndRecordsNothingAsDeleted) {
  ASSERT_EQ(geteuid(), 0u) << "the folder is made unreadable to a root without its file-access rights";
  TempDir dir;
  const std::string source = dir.Join("s");
  ASSERT_EQ(Shell("mkdir -p " + Q(source + "/open") + " " + Q(source + "/shut") + " " + Q(dir.Join("out")) +
                          " && printf a > " + Q(source + "/open/a") + " && printf b > " + Q(source + "/shut/b")),
            0);
  const std::string archive = dir.Join("out/A.kst");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Shell("chmod 0000 " + Q(source + "/shut") + " && printf c > " + Q(source + "/open/c")), 0);
  const int code = Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out,
                        "setpriv --bounding-set=-dac_override,-dac_read_search ");
  ASSERT_EQ(Shell("chmod 0755 " + Q(source + "/shut")), 0);
  // The rest of the tree is in the new point; the folder is named in a
  // warning, and what it held stays as the first point had it.
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("cannot be read and was skipped"), std::string::npos) << out;
  EXPECT_NE(out.find(source + "/shut"), std::string::npos) << out;
  EXPECT_EQ(Points(dir, archive).size(), 2u);
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(dir.Join("r")), &out), 0) << out;
  EXPECT_EQ(Sh("cd " + Q(dir.Join("r")) + " && cat open/a open/c shut/b"), "acb");
}

TEST(FileRoad, ARestoreOfADamagedOrForeignArchiveIsAClearErrorThatLeavesTheTargetAsItWas) {
  TempDir dir;
  const std::string source = dir.Join("s");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/sub") + " " + Q(dir.Join("good")) + " && printf hello > " + Q(source + "/a") +
               " && head -c 300000 /dev/urandom > " + Q(source + "/sub/b")),
            "");
  const std::string good = dir.Join("good/A.kst");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(good) + " " + Q(source + "/"), &out), 0) << out;
  const long long size = std::stoll(Sh("stat -c %s " + Q(good)));
  // A target that holds a file of its own, and its copy. (Its name is none
  // of the archive's: a file the restore replaces keeps what it was given
  // when the restore then fails, since the restorer takes back what it
  // created, not what it replaced.)
  const std::string target = dir.Join("target");
  ASSERT_EQ(Sh("mkdir -p " + Q(target) + " && printf mine > " + Q(target + "/own") + " && cp -a " + Q(target) + " " +
               Q(dir.Join("target-copy"))),
            "");
  const std::vector<std::pair<const char*, std::string>> damages = {
      {"truncated", "truncate -s " + std::to_string(size / 2) + " A.kst"},
      {"a byte flipped in a chunk", FlipByte(200000)},
      {"a byte flipped in the tail", FlipByte(size - 12)},
      {"zero length", ": > A.kst"},
      {"not an archive", "head -c 70000 /dev/urandom > A.kst"},
  };
  for (std::size_t i = 0; i < damages.size(); ++i) {
    SCOPED_TRACE(damages[i].first);
    const std::string place = dir.Join("d-" + std::to_string(i));
    ASSERT_EQ(Sh("mkdir -p " + Q(place) + " && cp " + Q(good) + " " + Q(place) + " && cd " + Q(place) + " && " +
                 damages[i].second),
              "");
    const std::string before = Sums(place);
    const int code = Tool("file-restore " + Q(place + "/A.kst") + " " + Q(target), &out);
    EXPECT_NE(code, 0) << out;
    EXPECT_LT(code, 256) << out;
    EXPECT_GE(std::count(out.begin(), out.end(), '\n'), 3) << out;
    EXPECT_EQ(Sums(place), before);
    EXPECT_EQ(Sh("diff -r " + Q(dir.Join("target-copy")) + " " + Q(target)), "") << out;
  }

  // A disk image's archive is no file archive.
  const std::string image = dir.Join("d.img");
  ASSERT_EQ(Sh("truncate -s 16M " + Q(image) + " && printf 'label: dos\\n2048,,c\\n' | sfdisk -q " + Q(image) +
               " && mkfs.fat --offset 2048 " + Q(image) + " 14336 >/dev/null"),
            "");
  ASSERT_EQ(Tool("backup " + Q(dir.Join("disk.kst")) + " " + Q(image), &out), 0) << out;
  EXPECT_EQ(Tool("file-restore " + Q(dir.Join("disk.kst")) + " " + Q(target), &out), 7) << out;
  EXPECT_NE(out.find("not a file archive"), std::string::npos) << out;
  EXPECT_EQ(Sh("diff -r " + Q(dir.Join("target-copy")) + " " + Q(target)), "");
}

TEST(FileRoad, ARestoreIntoAFolderThatCannotBeWrittenGives10) {
  ASSERT_EQ(geteuid(), 0u) << "the folder is made unwritable to a root without its file-access rights";
  TempDir dir;
  const std::string source = dir.Join("s");
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " " + Q(dir.Join("shut")) + " && printf hello > " + Q(source + "/a") +
               " && chmod 0500 " + Q(dir.Join("shut"))),
            "");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(dir.Join("A.kst")) + " " + Q(source + "/"), &out), 0) << out;
  // The target right in the shut folder, and one whose parent is to be
  // made there too: both name the refusal itself, not the parent that was
  // missing when the target was first tried.
  for (const char* target : {"shut/r", "shut/r/deeper"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Tool("file-restore " + Q(dir.Join("A.kst")) + " " + Q(dir.Join(target)), &out,
                   "setpriv --bounding-set=-dac_override,-dac_read_search "),
              10)
        << out;
    EXPECT_NE(out.find("Can't create target folder"), std::string::npos) << out;
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
    EXPECT_EQ(out.find("No such file"), std::string::npos) << out;
    EXPECT_EQ(Sh("ls -A " + Q(dir.Join("shut"))), "");
  }
  // So too on a file system mounted read-only.
  const std::string frozen = dir.Join("frozen");
  ASSERT_EQ(Shell("mkdir " + Q(frozen) + " && mount --bind " + Q(dir.Join("shut")) + " " + Q(frozen) +
                  " && mount -o remount,bind,ro " + Q(frozen)),
            0);
  EXPECT_EQ(Tool("file-restore " + Q(dir.Join("A.kst")) + " " + Q(frozen + "/r/deeper"), &out), 10) << out;
  EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;
  EXPECT_EQ(out.find("No such file"), std::string::npos) << out;
  EXPECT_EQ(Shell("umount " + Q(frozen)), 0);
}

TEST(FileRoad, ACancelledOrFullRestoreLeavesTheTargetAsItWas) {
  ASSERT_EQ(geteuid(), 0u) << "the full target is a tmpfs of 64 MiB";
  TempDir dir;
  MakeSource(dir.Join("s"), "100000000");
  std::string out;
  const std::string archive = dir.Join("A.kst");
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(dir.Join("s/")), &out), 0) << out;
  const std::string target = dir.Join("target");
  ASSERT_EQ(Sh("mkdir -p " + Q(target) + " && printf mine > " + Q(target + "/own") + " && cp -a " + Q(target) + " " +
               Q(dir.Join("target-copy"))),
            "");
  EXPECT_EQ(ToolSignalledAtProgress("file-restore " + Q(archive) + " " + Q(target), SIGINT, &out, true), 15) << out;
  EXPECT_EQ(Sh("diff -r " + Q(dir.Join("target-copy")) + " " + Q(target)), "") << out;
  // The point stays whole: a restore that runs to its end.
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(dir.Join("whole")), &out), 0) << out;
  EXPECT_EQ(Sh("diff -r " + Q(dir.Join("s")) + " " + Q(dir.Join("whole"))), "");

  const std::string full = dir.Join("full");
  ASSERT_EQ(Shell("mkdir -p " + Q(full) + " && mount -t tmpfs -o size=64m tmpfs " + Q(full)), 0);
  ASSERT_EQ(Sh("printf mine > " + Q(full + "/own") + " && cp -a " + Q(full) + " " + Q(dir.Join("full-copy"))), "");
  const int code = Tool("file-restore " + Q(archive) + " " + Q(full), &out);
  EXPECT_NE(code, 0) << out;
  // Said before anything is written, with the room it needs.
  EXPECT_NE(out.find("The restore needs "), std::string::npos) << out;
  // What the failed restore made is gone again, temporary names included.
  EXPECT_EQ(Sh("cd " + Q(full) + " && find . -mindepth 1"), "./own\n") << out;
  EXPECT_EQ(Shell("umount " + Q(full)), 0);
}

TEST(FileRoad, OwnersARestoreCannotGiveBackAreCountedWarnings) {
  ASSERT_EQ(geteuid(), 0u) << "the owners are set by root and the restore runs without the right to give them";
  TempDir dir;
  const std::string source = dir.Join("s");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/d") + " && printf a > " + Q(source + "/a") + " && printf b > " +
               Q(source + "/d/b") + " && chown 1234:5678 " + Q(source + "/a") + " " + Q(source + "/d")),
            "");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(dir.Join("A.kst")) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Tool("file-restore " + Q(dir.Join("A.kst")) + " " + Q(dir.Join("r")), &out,
                 "setpriv --bounding-set=-chown,-fowner "),
            0)
      << out;
  EXPECT_NE(out.find("kestrom-host: 2 warnings"), std::string::npos) << out;
  EXPECT_NE(out.find("was restored without its owner"), std::string::npos) << out;
  EXPECT_EQ(Sh("diff -r " + Q(source) + " " + Q(dir.Join("r"))), "");
}

}  // namespace file_road_test
