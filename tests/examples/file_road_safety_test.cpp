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
#include <string>
#include <thread>
#include <vector>

#include "tests/host/library/host_test_util.h"

namespace file_road_safety_test {

using HostTest::TempDir;

std::string Q(const std::string& path) { return "'" + path + "'"; }
std::string Sh(const std::string& command) { return HostTest::Capture(command + " 2>&1"); }

int Tool(const std::string& arguments, std::string* output = nullptr) {
  int status = -1;
  const std::string text = HostTest::Capture(
      std::string("VNT_HOSTLOG_ECHO=1 KESTROM_NO_FILE_FLUSH=1 ") + KESTROM_HOST_TOOL + " " + arguments + " 2>&1", &status);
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
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* null = std::fopen("/dev/null", "w");
    if (null != nullptr) {
      ::dup2(fileno(null), STDOUT_FILENO);
      ::dup2(fileno(null), STDERR_FILENO);
    }
    ::setenv("KESTROM_NO_FILE_FLUSH", "1", 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KESTROM_HOST_TOOL));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KESTROM_HOST_TOOL, argv.data());
    ::_exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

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
  int cancelled = 0;
  for (int i = 0; i < 10; ++i) {
    const auto at = std::chrono::milliseconds(100 + 150 * i);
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
  EXPECT_NE(out.find("There is not enough space on the disk."), std::string::npos) << out;
  EXPECT_EQ(Differences(before, State(full)), "");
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
        // Damage of a chunk or a volume header names the volume and the
        // offset, of an item its path; the tail's and the title's damage
        // is still the plain corrupted code.
        const bool named = out.find("The archive is damaged: volume ") != std::string::npos ||
                           out.find("The archive is damaged: the item ") != std::string::npos ||
                           out.find("The volume A") != std::string::npos;
        if (named) ++namedDamage;
        // A damaged newest volume leaves the archive at its earlier points:
        // the point asked for is then not there (17).
        EXPECT_TRUE(named || code == 17 || out.find("The file is corrupted.") != std::string::npos ||
                    out.find("The archive is corrupted") != std::string::npos)
            << out;
      }
    }
  }
  std::printf("flips: %d restores as stored, %d damage errors (%d naming the volume or item)\n", identical, damage,
              namedDamage);
}

}  // namespace file_road_safety_test
