// What the host tool says around the file road: `info` of a file archive
// lists its points as the file restore reads them (number, time, items,
// bytes stored), a damaged one is named with its damaged volume and never
// listed as a disk archive, and the warnings of a backup are one line per
// kind and the same on every run; a symbolic link to a file outside the
// tree is stored with no warning, one to a folder the walk does not enter
// is warned about.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace file_road_info_test {

using HostTest::TempDir;

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }
std::string Sh(const std::string& command) { return HostTest::Capture(Testing::Cat(command, " 2>&1")); }

int Tool(const std::string& arguments, std::string* output, bool mergeStderr = true) {
  int status = -1;
  *output = HostTest::Capture("KESTROM_NO_FILE_FLUSH=1 " + std::string(KESTROM_HOST_TOOL) + " " + arguments +
                                  (mergeStderr ? " 2>&1" : " 2>/dev/null"),
                              &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(FileRoadInfo, InfoListsEachPointOfAFileArchiveAndNamesTheDamagedVolume) {
  TempDir dir;
  const std::string source = dir.Join("s");
  const std::string archive = dir.Join("a.kfa");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/d") + " && printf one > " + Q(source + "/a") + " && printf two > " +
               Q(source + "/d/b")),
            "");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Sh("printf three > " + Q(source + "/c")), "");
  ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Sh("head -c 100000 /dev/urandom > " + Q(source + "/d/big")), "");
  ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;

  ASSERT_EQ(Tool("info " + Q(archive), &out, false), 0) << out;
  // A header and one row per point, each with its number, a time, its
  // items and the bytes it stored; the third point stored the most.
  unsigned int number[3] = {}, items[3] = {};
  unsigned long long stored[3] = {};
  std::size_t line = out.find('\n');
  ASSERT_NE(line, std::string::npos) << out;
  EXPECT_NE(out.substr(0, line).find("bytes stored"), std::string::npos) << out;
  for (int i = 0; i < 3; ++i) {
    const std::size_t next = out.find('\n', line + 1);
    ASSERT_NE(next, std::string::npos) << out;
    char date[16] = {}, clock[16] = {};
    ASSERT_EQ(std::sscanf(out.c_str() + line + 1, "%u %15s %15s %u %llu", &number[i], date, clock, &items[i],
                          &stored[i]),
              5)
        << out;
    EXPECT_EQ(number[i], static_cast<unsigned int>(i + 1)) << out;
    line = next;
  }
  EXPECT_EQ(out.find('\n', line + 1), std::string::npos) << "three points, no more: " << out;
  EXPECT_EQ(items[1], items[0] + 1) << out;
  EXPECT_EQ(items[2], items[1] + 1) << out;
  EXPECT_GT(stored[2], 100000u / 2) << out;

  ASSERT_EQ(Tool("info --json " + Q(archive), &out, false), 0) << out;
  EXPECT_NE(out.find("\"kind\": \"file\""), std::string::npos) << out;
  EXPECT_EQ(Count(out, "\"point\": "), 3u) << out;

  // The newest volume cut: the listing fails and names that volume.
  ASSERT_EQ(Sh("truncate -s -10 " + Q(dir.Join("a3.kfa"))), "");
  EXPECT_NE(Tool("info " + Q(archive), &out), 0) << out;
  EXPECT_NE(out.find("The volume a3.kfa of the archive is damaged, cut or belongs to another archive"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Filed"), std::string::npos) << out;
}

// The items `info` counts are what was chosen, as a restore into a TARGET
// writes it: the folders above SOURCE, kept only to lead to it, are not the
// user's, nor is the folder a SOURCE "DIR/" stands for. The counts match
// what find lists of a restore of each point.
TEST(FileRoadInfo, ItemsCountWhatWasChosenNotTheFoldersAboveIt) {
  TempDir dir;
  const std::string deep = dir.Join("x/y/z");
  ASSERT_EQ(Sh("mkdir -p " + Q(deep + "/d/sub") + " && printf one > " + Q(deep + "/d/f") + " && printf two > " +
               Q(deep + "/d/sub/g")),
            "");
  struct Case {
    const char* source;
    unsigned int items;
  } const cases[] = {{"d/f", 1}, {"d/", 3}, {"d/sub", 2}, {"d", 4}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string archive = dir.Join("a" + std::to_string(++n) + ".kfa");
    std::string out;
    ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(deep + "/" + c.source), &out), 0) << out;
    ASSERT_EQ(Tool("info --json " + Q(archive), &out, false), 0) << out;
    EXPECT_NE(out.find("\"items\": " + std::to_string(c.items) + ","), std::string::npos) << out;
    const std::string target = dir.Join("r" + std::to_string(n));
    ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 0) << out;
    EXPECT_EQ(Sh("find " + Q(target) + " -mindepth 1 | wc -l"), std::to_string(c.items) + "\n");
  }
  // A second path chosen beside SOURCE counts as SOURCE does: f, and what
  // e holds.
  std::string out;
  ASSERT_EQ(Sh("mkdir " + Q(deep + "/e") + " && printf three > " + Q(deep + "/e/h")), "");
  const std::string both = dir.Join("both.kfa");
  ASSERT_EQ(Tool("file-backup --second " + Q(deep + "/e/") + " " + Q(both) + " " + Q(deep + "/d/f"), &out), 0) << out;
  ASSERT_EQ(Tool("info --json " + Q(both), &out, false), 0) << out;
  EXPECT_NE(out.find("\"items\": 2,"), std::string::npos) << out;
}

// One byte of `path`, `back` bytes before its end, xor 0xFF.
void FlipFromEnd(const std::string& path, long long back) {
  ASSERT_EQ(Sh("python3 -c \"import sys; f = open(sys.argv[1], 'r+b'); f.seek(-int(sys.argv[2]), 2); b = f.read(1); "
               "f.seek(-int(sys.argv[2]), 2); f.write(bytes([b[0] ^ 0xFF]))\" " +
               Q(path) + " " + std::to_string(back)),
            "");
}

// `info` of a damaged file archive lists what a restore by number still
// reads, says what the damage took in the restore's own words and ends 13;
// each point it lists whole restores as it was backed up.
TEST(FileRoadInfo, InfoOfDamagedVolumesListsThePointsARestoreByNumberReads) {
  TempDir dir;
  const std::string source = dir.Join("s");
  const std::string archive = dir.Join("A.kst");
  // Three points, one volume each; the second's volume holds a file of its
  // own (c), whose records end that volume.
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/d") + " && printf one > " + Q(source + "/a") + " && printf two > " +
               Q(source + "/d/b")),
            "");
  std::string out;
  for (int point = 1; point <= 3; ++point) {
    if (point == 2) {
      ASSERT_EQ(Sh("seq 1 20000 > " + Q(source + "/c")), "");
    }
    if (point == 3) {
      ASSERT_EQ(Sh("head -c 100000 /dev/urandom > " + Q(source + "/d/big")), "");
    }
    ASSERT_EQ(Tool(std::string("file-backup ") + (point > 1 ? "--append " : "") + Q(archive) + " " + Q(source + "/"), &out),
              0)
        << out;
    ASSERT_EQ(Sh("cp -a " + Q(source) + " " + Q(dir.Join("ref" + std::to_string(point)))), "");
  }
  ASSERT_EQ(Tool("file-backup " + Q(dir.Join("O.kst")) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Sh("mkdir " + Q(dir.Join("keep")) + " && cp " + Q(dir.Join("")) + "*.kst " + Q(dir.Join("keep"))), "");
  const auto size = [&](const std::string& volume) { return std::stoll(Sh("stat -c %s " + Q(dir.Join("keep/" + volume)))); };
  const std::string tail = "a volume past the whole points is missing, cut, damaged or another archive's";
  struct Case {
    const char* name;
    std::string damage;
    std::string archive;
    std::string listed;   // each point's state in the JSON listing, in order
    std::string said;     // in what info says
    std::string restored;  // the points that restore as they were; the others end 13
  };
  const Case cases[] = {
      {"the newest volume cut in its data", "truncate -s " + std::to_string(size("A3.kst") / 2) + " " + Q(dir.Join("A3.kst")),
       "A.kst", "1 whole, 2 whole, 3 damaged",
       "warning: The volume A3.kst of the archive is damaged, cut or belongs to another archive: the archive's points in "
       "time from the one it holds on cannot be read.; cause: The file is corrupted: volume 3: the archive is cut: A3.kst "
       "ends at byte " + std::to_string(size("A3.kst") / 2), "1 2"},
      {"the newest volume's footer damaged", "", "A.kst", "1 whole, 2 whole, 3 damaged",
       "point 3 of the archive cannot be read: The volume A3.kst of the archive is damaged, cut or belongs to another "
       "archive", "1 2"},
      {"the middle volume's records damaged", "", "A.kst", "1 whole, 2 damaged, 3 whole",
       "point 2 of the archive " + archive + " cannot be read: Error reading the file.; cause: The archive is damaged: "
       "volume 2, the chunk at byte ", "1 3"},
      // The first point lies wholly in the first volume; the third one's
      // data partly in the cut one, which only its restore finds.
      {"the middle volume cut", "truncate -s 20000 " + Q(dir.Join("A2.kst")), "A.kst", "1 unsure, 2 damaged, 3 unsure",
       "The file is corrupted: volume 2: A2.kst ends at byte 20000, before the data at byte ", "1"},
      {"the only volume cut", "truncate -s " + std::to_string(size("O.kst") / 2) + " " + Q(dir.Join("O.kst")), "O.kst", "",
       "The file is corrupted: volume 1: the archive is cut: O.kst ends at byte " + std::to_string(size("O.kst") / 2), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && rm -rf *.kst r && cp keep/*.kst ."), "");
    if (!c.damage.empty()) {
      ASSERT_EQ(Sh(c.damage), "");
    }
    if (std::string(c.name) == "the newest volume's footer damaged") FlipFromEnd(dir.Join("A3.kst"), 20);
    // The records of the second point, which end its volume's data.
    if (std::string(c.name) == "the middle volume's records damaged") FlipFromEnd(dir.Join("A2.kst"), 500);
    const std::string path = dir.Join(c.archive);
    EXPECT_EQ(Tool("info " + Q(path), &out), 13) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    // Listed as the file archive it is; with nothing listed, neither road
    // can read it, as both say.
    EXPECT_EQ(out.find("disk archive") == std::string::npos, !c.listed.empty()) << out;
    EXPECT_EQ(Count(out, "damaged: " + tail), std::string(c.listed).find("3 damaged") != std::string::npos ? 1u : 0u)
        << out;
    ASSERT_EQ(Tool("info --json " + Q(path), &out, false), 13) << out;
    std::string listed;
    unsigned int number = 0;
    char state[16] = {};
    for (std::size_t at = out.find("{\"point\": "); at != std::string::npos; at = out.find("{\"point\": ", at + 1)) {
      ASSERT_EQ(std::sscanf(out.c_str() + at, "{\"point\": %u, \"state\": \"%15[a-z]\"", &number, state), 2) << out;
      listed += (listed.empty() ? "" : ", ") + std::to_string(number) + " " + state;
    }
    EXPECT_EQ(listed, c.listed) << out;
    // What is listed whole restores as it was, and so may an unsure one;
    // the rest is damage.
    for (unsigned int point = 1; point <= (c.archive == "O.kst" ? 1u : 3u); ++point) {
      const std::string which = std::to_string(point);
      const bool restores = c.restored.find(which) != std::string::npos;
      if (listed.find(which + " whole") != std::string::npos) {
        EXPECT_TRUE(restores) << point;
      }
      ASSERT_EQ(Sh("rm -rf " + Q(dir.Join("r"))), "");
      EXPECT_EQ(Tool("file-restore --point " + which + " " + Q(path) + " " + Q(dir.Join("r")), &out), restores ? 0 : 13)
          << point << ": " << out;
      if (restores) {
        EXPECT_EQ(Sh("diff -r " + Q(dir.Join(c.archive == "O.kst" ? "s" : "ref" + which)) + " " + Q(dir.Join("r"))), "")
            << point;
      }
    }
  }
}

TEST(FileRoadInfo, LinksToFilesOutsideTheTreeAreStoredWithoutAWordAndWarningsAreTheSameOnEveryRun) {
  TempDir dir;
  const std::string source = dir.Join("s");
  const std::string outside = dir.Join("outside");
  // 1,000 links to files outside the tree, and 300 to folders outside it,
  // two of them to the same folder.
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/links") + " " + Q(outside) + " && cd " + Q(source + "/links") +
               " && for i in $(seq 1000); do printf x > " + Q(outside) + "/file$i && ln -s " + Q(outside) +
               "/file$i l$i; done && for i in $(seq 299); do mkdir " + Q(outside) + "/f$i && ln -s " + Q(outside) +
               "/f$i d$i; done && ln -s " + Q(outside + "/f7") + " again"),
            "");
  std::string first, second;
  ASSERT_EQ(Tool("file-backup " + Q(dir.Join("a.kfa")) + " " + Q(source + "/"), &first), 0) << first;
  EXPECT_EQ(Count(first, "/file"), 0u) << "no line for a link to a file: " << first;
  // The folder links are one warning line with its count and the first
  // five, each named by its own path in the tree (what the user can find),
  // never by the folder outside that it leads to.
  EXPECT_EQ(Count(first, "warning: "), 1u) << first;
  EXPECT_NE(first.find("warning: 300 times: The link \xe2\x80\xa6 leads outside the backup: its target is not "
                       "backed up: " + source + "/links/again, " + source + "/links/d1, " + source + "/links/d10, "),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("and 295 more"), std::string::npos) << first;
  EXPECT_EQ(first.find(outside + "/f"), std::string::npos) << first;
  ASSERT_EQ(Tool("file-backup " + Q(dir.Join("b.kfa")) + " " + Q(source + "/"), &second), 0) << second;
  EXPECT_EQ(second, first);
  // --verbose shows each.
  ASSERT_EQ(Tool("--verbose file-backup " + Q(dir.Join("c.kfa")) + " " + Q(source + "/"), &second), 0) << second;
  EXPECT_EQ(Count(second, "warning: The link "), 300u) << second;
  EXPECT_NE(second.find("warning: The link " + source + "/links/d299 leads outside the backup: its target is not backed up."),
            std::string::npos)
      << second;

  // The links come back as the links they were, in links/ as the folder
  // backed up held them.
  ASSERT_EQ(Tool("file-restore " + Q(dir.Join("a.kfa")) + " " + Q(dir.Join("r")), &second), 0) << second;
  EXPECT_EQ(Sh("diff -r --no-dereference " + Q(source) + " " + Q(dir.Join("r"))), "");
}

// A link to a folder above SOURCE leads outside the backup as a link to any
// other folder outside it does (the tree holds the folders above only as
// the way down), while a link to SOURCE itself or to a folder below it
// does not.
TEST(FileRoadInfo, ALinkToAFolderAboveTheSourceLeadsOutsideIt) {
  TempDir dir;
  const std::string top = dir.Join("top");
  const std::string source = top + "/s";
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/sub/deep") + " " + Q(dir.Join("elsewhere")) + " && cd " + Q(source) +
               " && ln -s " + Q(top) + " up-absolute && ln -s ../.. sub/up-relative && ln -s / to-root && ln -s " +
               Q(dir.Join("elsewhere")) + " elsewhere && ln -s .. sub/to-source && ln -s " + Q(source + "/sub/deep") +
               " below"),
            "");
  std::string out;
  ASSERT_EQ(Tool("--verbose file-backup " + Q(dir.Join("a.kfa")) + " " + Q(source + "/"), &out), 0) << out;
  const struct {
    const char* link;
    bool warned;
  } cases[] = {{"up-absolute", true}, {"sub/up-relative", true}, {"to-root", true},
               {"elsewhere", true},   {"sub/to-source", false},  {"below", false}};
  for (const auto& c : cases)
    EXPECT_EQ(out.find("warning: The link " + source + "/" + c.link + " leads outside the backup") != std::string::npos,
              c.warned)
        << c.link << "\n" << out;
  EXPECT_EQ(Count(out, "warning: The link "), 4u) << out;
}

// A link given as SOURCE by its name is stored as the link it is, and one
// to a folder says that it leads outside the backup, however many links
// lie on its way there; one that ends at a file says nothing.
TEST(FileRoadInfo, ALinkedSourceWarnsAlikeThroughAChainOfLinks) {
  TempDir dir;
  const std::string top = dir.Join("t");
  ASSERT_EQ(Sh("mkdir -p " + Q(top + "/d") + " && printf f > " + Q(top + "/d/f") + " && printf g > " + Q(top + "/file") +
               " && cd " + Q(top) + " && ln -s d l1 && ln -s l1 l2 && ln -s " + Q(top + "/l2") +
               " l3 && ln -s file f1 && ln -s f1 f2"),
            "");
  const struct {
    const char* link;
    bool warned;
  } cases[] = {{"l1", true}, {"l2", true}, {"l3", true}, {"f1", false}, {"f2", false}};
  for (const auto& c : cases) {
    std::string out;
    ASSERT_EQ(Tool("file-backup " + Q(dir.Join(std::string(c.link) + ".kfa")) + " " + Q(top + "/" + c.link), &out), 0)
        << c.link << "\n" << out;
    EXPECT_EQ(out.find("warning: The link " + top + "/" + c.link + " leads outside the backup") != std::string::npos,
              c.warned)
        << c.link << "\n" << out;
    EXPECT_EQ(out.find("warning:"), c.warned ? out.find("warning: The link ") : std::string::npos) << c.link << "\n" << out;
  }
}

// A folder bind-mounted below itself (in a mount namespace of the test's
// own) is a loop of the tree: the backup warns naming it and goes on, the
// folder stored where it lies first and once more as the empty folder it
// is mounted on, so the restore gives the tree as it stands without the
// mount. A folder the source lies in (its parent, or /) bound inside it
// is a loop too, but its content outside the source is in no point: the
// warning says that only what lies in the source is backed up.
TEST(FileRoadInfo, AFolderBindMountedBelowItselfIsWarnedAboutByNameAndStoredOnce) {
  struct Case {
    const char* bound;  // "" for the source itself, else a folder above it
    const char* said;
    const char* unsaid;
  };
  const char* loop = " is one of the folders it lies in (a file system loop)";
  const char* above =
      ", one that holds the source: it is left out, and of its content only what lies in the source is backed up, "
      "at its own place.";
  const char* there = ": its content is backed up there, not again below it.";
  const Case cases[] = {{"", there, above}, {"..", above, there}, {"/", above, there}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("bound: ") + c.bound);
    TempDir dir;
    const std::string source = dir.Join("s");
    ASSERT_EQ(Sh("mkdir -p " + Q(source + "/sub/loop") + " && printf one > " + Q(source + "/a") + " && printf two > " +
                 Q(source + "/sub/b")),
              "");
    const std::string bound = *c.bound == '\0' ? source : *c.bound == '/' ? std::string("/") : dir.Join(".");
    std::string out;
    int status = -1;
    out = HostTest::Capture("unshare -m --propagation private sh -c 'mount --bind \"$3\" \"$0/sub/loop\" && "
                            "KESTROM_NO_FILE_FLUSH=1 exec \"$1\" file-backup \"$2\" \"$0/\"' " +
                                Q(source) + " " + Q(KESTROM_HOST_TOOL) + " " + Q(dir.Join("a.kfa")) + " " + Q(bound) +
                                " 2>&1",
                            &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("warning: The folder " + source + "/sub/loop" + loop + c.said), std::string::npos) << out;
    EXPECT_EQ(out.find(c.unsaid), std::string::npos) << out;
    EXPECT_EQ(Sh("grep -c " + Q(source + "/sub/loop") + " /proc/self/mountinfo"), "0\n")
        << "the mount stays in its namespace";
    ASSERT_EQ(Tool("file-restore " + Q(dir.Join("a.kfa")) + " " + Q(dir.Join("r")), &out), 0) << out;
    EXPECT_EQ(Sh("diff -r " + Q(source) + " " + Q(dir.Join("r"))), "");
  }
}

// A btrfs snapshot kept inside the subvolume it was taken of (as snapper
// keeps them) has the file number and times of that subvolume's root, but
// is another file system: no loop, its files are backed up and come back.
TEST(FileRoadInfo, ABtrfsSnapshotInsideItsOwnSubvolumeIsNoLoopAndComesBack) {
  ASSERT_EQ(geteuid(), 0u) << "the btrfs is on a loop device";
  TempDir dir;
  const std::string b = dir.Join("b"), x = b + "/X", image = dir.Join("b.img");
  ASSERT_EQ(Sh("truncate -s 128M " + Q(image) + " && mkfs.btrfs -q -f " + Q(image) + " >/dev/null && mkdir " + Q(b) +
               " && mount -o loop " + Q(image) + " " + Q(b)),
            "");
  struct Unmount {
    std::string path;
    ~Unmount() { (void)Sh("umount " + Q(path)); }
  } unmount{b};
  ASSERT_EQ(Sh("btrfs -q subvolume create " + Q(x) + " && printf then > " + Q(x + "/file") + " && mkdir " +
               Q(x + "/snaps") + " && btrfs -q subvolume snapshot " + Q(x) + " " + Q(x + "/snaps/s1") +
               " && printf now > " + Q(x + "/file")),
            "");
  // What a loop would be told by.
  ASSERT_EQ(Sh("stat -c '%i %y %z' " + Q(x) + " " + Q(x + "/snaps/s1") + " | uniq | wc -l"), "1\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(dir.Join("a.kfa")) + " " + Q(x + "/"), &out), 0) << out;
  EXPECT_EQ(out.find("loop"), std::string::npos) << out;
  ASSERT_EQ(Tool("file-restore " + Q(dir.Join("a.kfa")) + " " + Q(dir.Join("r")), &out), 0) << out;
  EXPECT_EQ(Sh("diff -r " + Q(x) + " " + Q(dir.Join("r"))), "");
  EXPECT_EQ(Sh("cat " + Q(dir.Join("r/snaps/s1/file"))), "then");
}

// A file system mounted inside SOURCE (an ext4 on a loop device) and a
// folder bound there from outside it are entered as the folders they stand
// for: their files are in the point and come back with the rest.
TEST(FileRoadInfo, LocalMountsInsideTheSourceAreBackedUpWithTheirFiles) {
  ASSERT_EQ(geteuid(), 0u) << "the mounts are made in a mount namespace of the test's own";
  TempDir dir;
  const std::string source = dir.Join("s"), image = dir.Join("e.img"), outside = dir.Join("outside");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/m") + " " + Q(source + "/b") + " " + Q(outside + "/deep") +
               " && printf one > " + Q(source + "/a") + " && printf bound > " + Q(outside + "/deep/f") +
               " && truncate -s 8M " + Q(image) + " && mkfs.ext4 -q -F " + Q(image)),
            "");
  int status = -1;
  const std::string out = HostTest::Capture(
      "unshare -m sh -c 'mount -o loop \"$3\" \"$0/m\" && printf mounted > \"$0/m/f\" && "
      "mount --bind \"$4\" \"$0/b\" && KESTROM_NO_FILE_FLUSH=1 exec \"$1\" file-backup \"$2\" \"$0/\"' " +
          Q(source) + " " + Q(KESTROM_HOST_TOOL) + " " + Q(dir.Join("a.kfa")) + " " + Q(image) + " " + Q(outside) +
          " 2>&1",
      &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  std::string restored;
  ASSERT_EQ(Tool("file-restore " + Q(dir.Join("a.kfa")) + " " + Q(dir.Join("r")), &restored), 0) << restored;
  EXPECT_EQ(Sh("cat " + Q(dir.Join("r/a")) + " " + Q(dir.Join("r/m/f")) + " " + Q(dir.Join("r/b/deep/f"))),
            "onemountedbound")
      << out;
  EXPECT_EQ(Sh("test -d " + Q(dir.Join("r/m/lost+found")) + " && echo kept"), "kept\n") << out;
}

const char* const kViewLeftOut =
    " (a proc, sysfs, device or other file system of the kernel's own, mounted there) is not backed up.";

// Kernel views mounted inside SOURCE (a file of /proc bound over a file, a
// sysfs on a folder, a tracefs whose trace_pipe files block their reader
// for as long as nothing is traced, a debugfs, a cgroup2 whose files say
// size 0 and hold text) are left out, each named in a warning; a kernel
// view inside another is not named again, and the rest of the tree is
// stored.
TEST(FileRoadInfo, KernelViewsMountedInsideTheSourceAreNamedAsLeftOut) {
  TempDir dir;
  const std::string source = dir.Join("s");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/sys") + " " + Q(source + "/d") + " " + Q(source + "/trace") + " " +
               Q(source + "/debug") + " " + Q(source + "/cg") + " && printf one > " + Q(source + "/a") + " && : > " +
               Q(source + "/d/cpuinfo")),
            "");
  int status = -1;
  // Killed, should the walk read a view after all and block.
  const std::string out = HostTest::Capture(
      "unshare -m sh -c 'mount --bind /proc/cpuinfo \"$0/d/cpuinfo\" && mount -t sysfs sysfs \"$0/sys\" && "
      "mount -t proc proc \"$0/sys/fs/cgroup\" && mount -t tracefs tracefs \"$0/trace\" && "
      "mount -t debugfs debugfs \"$0/debug\" && mount -t cgroup2 cgroup2 \"$0/cg\" && "
      "KESTROM_NO_FILE_FLUSH=1 exec timeout -s KILL 120 \"$1\" file-backup \"$2\" \"$0/\"' " +
          Q(source) + " " + Q(KESTROM_HOST_TOOL) + " " + Q(dir.Join("a.kfa")) + " 2>&1",
      &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  const std::vector<std::string> views = {source + "/d/cpuinfo", source + "/sys", source + "/trace",
                                          source + "/debug", source + "/cg"};
  for (const std::string& view : views)
    EXPECT_NE(out.find("The kernel view " + view + kViewLeftOut), std::string::npos) << view << "\n" << out;
  EXPECT_EQ(Count(out, "The kernel view "), views.size()) << "the proc inside sys is not named: " << out;
  std::string restored;
  ASSERT_EQ(Tool("file-restore " + Q(dir.Join("a.kfa")) + " " + Q(dir.Join("r")), &restored), 0) << restored;
  EXPECT_EQ(Sh("cat " + Q(dir.Join("r/a"))), "one");
  // The views go with their mount points; the folder that held a bound
  // file stays.
  EXPECT_EQ(Sh("cd " + Q(dir.Join("r")) + " && find . -mindepth 1 | LC_ALL=C sort"), "./a\n./d\n");
}

// Whole views bound inside SOURCE (/proc and /dev) and a tmpfs holding a
// file: each view is named as left out in the user's words, the tmpfs is
// left out silently, mount points and all: the restore gives the rest of
// SOURCE as it stands (diff -r) and none of the three.
TEST(FileRoadInfo, WholeKernelViewsBoundInsideTheSourceAreLeftOutAndNamedAndATmpfsSilently) {
  TempDir dir;
  const std::string source = dir.Join("s");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/p") + " " + Q(source + "/dev") + " " + Q(source + "/t") + " " +
               Q(source + "/k") + " && printf one > " + Q(source + "/a") + " && printf two > " + Q(source + "/k/b")),
            "");
  int status = -1;
  const std::string out = HostTest::Capture(
      "unshare -m sh -c 'mount --bind /proc \"$0/p\" && mount --bind /dev \"$0/dev\" && "
      "mount -t tmpfs -o size=1m tmpfs \"$0/t\" && printf gone > \"$0/t/f\" && "
      "KESTROM_NO_FILE_FLUSH=1 exec \"$1\" file-backup \"$2\" \"$0/\"' " +
          Q(source) + " " + Q(KESTROM_HOST_TOOL) + " " + Q(dir.Join("a.kfa")) + " 2>&1",
      &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const std::string& view : {source + "/p", source + "/dev"})
    EXPECT_EQ(Count(out, "The kernel view " + view + kViewLeftOut), 1u)
        << view << "\n" << out;
  EXPECT_EQ(Count(out, "The kernel view "), 2u) << "the tmpfs is left out silently: " << out;
  std::string restored;
  ASSERT_EQ(Tool("file-restore " + Q(dir.Join("a.kfa")) + " " + Q(dir.Join("r")), &restored), 0) << restored;
  EXPECT_EQ(Sh("diff -r -x p -x dev -x t " + Q(source) + " " + Q(dir.Join("r")) + " && echo same"), "same\n");
  EXPECT_EQ(Sh("ls -A " + Q(dir.Join("r"))), "a\nk\n");
}

// The name the append's new volume would take holds a file of the user's
// (here another archive): the refusal names that file, and neither it nor
// the archive changes.
TEST(FileRoadInfo, AnAppendWhoseNextVolumeNameIsTakenNamesThatFileAndChangesNothing) {
  TempDir dir;
  const std::string source = dir.Join("s");
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " && printf one > " + Q(source + "/a")), "");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(dir.Join("w.kfa")) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Tool("file-backup " + Q(dir.Join("w2.kfa")) + " " + Q(source + "/"), &out), 0) << out;
  const std::string before = Sh("cd " + Q(dir.Join("")) + " && sha256sum w.kfa w2.kfa");
  EXPECT_NE(Tool("file-backup --append " + Q(dir.Join("w.kfa")) + " " + Q(source + "/"), &out), 0) << out;
  EXPECT_NE(out.find("The file w2.kfa carries a volume name of the archive but is no volume of it"),
            std::string::npos)
      << out;
  // Said in words on a line of its own once, with no listing of the
  // record's fields beside it.
  EXPECT_EQ(Count(out, "kestrom-host: The file w2.kfa carries a volume name of the archive but is no volume of it; it "
                       "is left as it is.\n"),
            1u)
      << out;
  EXPECT_EQ(out.find(" = \""), std::string::npos) << out;
  EXPECT_EQ(out.find("name ="), std::string::npos) << out;
  EXPECT_EQ(Sh("cd " + Q(dir.Join("")) + " && sha256sum w.kfa w2.kfa"), before);
  ASSERT_EQ(Tool("info " + Q(dir.Join("w.kfa")), &out, false), 0) << out;
  EXPECT_EQ(Count(out, "\n"), 2u) << "one point: " << out;
}

// A new backup whose second volume's name holds a file of the user's is
// refused: the refusal names that file once, and the file stays.
TEST(FileRoadInfo, ANewBackupWhoseVolumeNameIsTakenSaysSoOnce) {
  TempDir dir;
  const std::string source = dir.Join("s");
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " && printf one > " + Q(source + "/a") + " && printf mine > " +
               Q(dir.Join("n2.kfa"))),
            "");
  std::string out;
  EXPECT_NE(Tool("file-backup " + Q(dir.Join("n.kfa")) + " " + Q(source + "/"), &out), 0) << out;
  EXPECT_EQ(Count(out, "The file " + dir.Join("n2.kfa") + " carries a volume name of the archive but is no volume of it"), 1u)
      << out;
  EXPECT_EQ(out.find(" = \""), std::string::npos) << out;
  EXPECT_EQ(Sh("cat " + Q(dir.Join("n2.kfa"))), "mine");
  EXPECT_EQ(Sh("ls " + Q(dir.Join(""))), "n2.kfa\ns\n");
}

}  // namespace file_road_info_test
