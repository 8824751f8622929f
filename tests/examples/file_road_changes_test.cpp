// The file road when the tree changes under it or its path passes links: a
// file cut or rewritten while it is read is named and its point restores,
// a SOURCE below a linked folder or reached through a link is backed up
// whole, a restore never deletes what no point holds and removes what a
// killed one left, and a restore stopped by damage says so first.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace file_road_changes_test {

using HostTest::InvertMiddleByte;
using HostTest::TempDir;

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }
std::string Sh(const std::string& command) { return HostTest::Capture(Testing::Cat(command, " 2>&1")); }

// `program` runs the tool's arguments (another program's, such as a
// tracer's, start with the tool itself).
int Tool(const std::string& arguments, std::string* output = nullptr, const char* program = KESTROM_HOST_TOOL) {
  int status = -1;
  const std::string text = HostTest::Capture(
      Testing::Cat("KESTROM_NO_FILE_FLUSH=1 ", program, " ", arguments, " 2>&1"), &status);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// Every entry below `dir` with its kind, mode and size, and every file's
// digest.
std::string State(const std::string& dir) {
  return Sh("cd " + Q(dir) + " && find . -mindepth 1 -printf '%y %m %P\\n' | sort && find . -type f -printf '%s %P\\n' | sort && "
            "find . -type f -print0 | sort -z | xargs -0r sha256sum");
}

// Starts the tool with its output into `log`.
pid_t Start(const std::vector<std::string>& arguments, const std::string& log) {
  return HostTest::StartProgram(KESTROM_HOST_TOOL, arguments, log);
}

int Wait(pid_t pid) { return HostTest::WaitProgram(pid); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where the process `pid` is reading `path`: the position of a descriptor
// it holds open on it, -1 while it holds none.
long long ReadPosition(pid_t pid, const std::string& path) {
  // Listed here, not by a shell: a poll must take far less than the read it
  // looks for, also on a loaded machine, where starting a shell each time
  // let a 16 MB read pass between two polls.
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  std::vector<std::string> listed;
  if (DIR* folder = ::opendir(fds.c_str())) {
    while (const dirent* entry = ::readdir(folder))
      if (entry->d_name[0] != '.') listed.emplace_back(entry->d_name);
    ::closedir(folder);
  }
  for (const std::string& fd : listed) {
    char target[4096] = {};
    const ssize_t length = ::readlink((fds + fd).c_str(), target, sizeof target - 1);
    if (length <= 0 || std::string(target, static_cast<std::size_t>(length)) != path) continue;
    std::istringstream info(ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + fd));
    std::string key;
    long long value = -1;
    while (info >> key >> value)
      if (key == "pos:") return value;
  }
  return -1;
}

// The tool run with `arguments`, during which `change` runs while the
// tool is stopped where `inside(pid)` holds, checked again once stopped, so
// that the change falls there whatever the machine's speed. False when it
// was never seen there in `polls` looks (the caller tries again).
// `stepMicros`: above 0, the command runs in steps of that long, stopped
// between them, so that a stretch of a few milliseconds is met on a busy
// machine too, where the poll may not run for longer than the stretch lasts.
bool ChangingWhere(const std::vector<std::string>& arguments, const std::function<bool(pid_t)>& inside,
                   const std::string& change, const std::string& log, int& result, int polls, int stepMicros = 0) {
  const pid_t pid = Start(arguments, log);
  bool changed = false;
  for (int poll = 0; poll < polls; ++poll) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      return false;
    }
    if (stepMicros > 0) {
      ::kill(pid, SIGCONT);
      ::usleep(static_cast<useconds_t>(stepMicros));
      ::kill(pid, SIGSTOP);
      // Stopped in full before it is looked at: every thread, every write.
      if (::waitpid(pid, &status, WUNTRACED) == pid && !WIFSTOPPED(status)) {
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        return false;
      }
    }
    if (inside(pid)) {
      ::kill(pid, SIGSTOP);
      if (inside(pid)) {
        EXPECT_EQ(Sh(change), "");
        changed = true;
      }
      ::kill(pid, SIGCONT);
      if (changed) break;
    }
  }
  if (stepMicros > 0) ::kill(pid, SIGCONT);
  result = Wait(pid);
  return changed;
}

// ChangingWhere, stopped in its read of `file` between byte `from` and `size`.
bool ChangingMidRead(const std::vector<std::string>& arguments, const std::string& file, long long size,
                     const std::string& change, const std::string& log, int& result, long long from = 0) {
  const auto reading = [&](pid_t pid) {
    const long long at = ReadPosition(pid, file);
    return at > from && at < size;
  };
  return ChangingWhere(arguments, reading, change, log, result, 200000);
}

// The bytes in use on the file system that holds `path`.
long long UsedBytes(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return -1;
  return static_cast<long long>(fs.f_blocks - fs.f_bfree) * static_cast<long long>(fs.f_frsize);
}

// ChangingWhere, stopped with between `from` and `to` bytes more in use on the file
// system of `path` than when it began: inside its writes there.
bool ChangingMidWrite(const std::vector<std::string>& arguments, const std::string& path, long long from,
                      long long to, const std::string& change, const std::string& log, int& result) {
  const long long before = UsedBytes(path);
  const auto writing = [&](pid_t) {
    const long long grown = UsedBytes(path) - before;
    return grown > from && grown < to;
  };
  return ChangingWhere(arguments, writing, change, log, result, 200000, 300);
}

// A backup of `source` into `archive` with `change` made halfway through
// its read of `file`.
bool BackupChangingMidRead(const std::string& archive, const std::string& source, const std::string& file,
                           long long size, const std::string& change, const std::string& log, int& result) {
  return ChangingMidRead({"file-backup", archive, source}, file, size, change, log, result);
}

struct Change {
  const char* name;
  const char* command;  // on FILE, the file being read
  bool whole;           // the file read to its end holds its bytes from before
  const char* said;     // what the warning says of the content stored
  const char* unsaid = nullptr;  // words it must not hold
};

// A file changed at its name is read again: the point holds it whole as it
// stood after the change, never a mix of its old and new bytes, also where
// its size and times were set back as they were.
TEST(FileRoadChanges, AFileCutOrRewrittenWhileItIsReadIsNamedAndItsPointRestoresEveryOtherFile) {
  const char* readAgain = "it was read again and is stored whole as it stood after the change";
  const Change changes[] = {
      {"cut to nothing (copy-truncate log rotation)", ": > FILE", false, readAgain},
      {"rewritten in place", "dd if=/dev/zero of=FILE bs=1M count=4 conv=notrunc status=none", false, readAgain},
      {"rewritten in place, its times set back",
       "dd if=/dev/zero of=FILE bs=1M count=4 conv=notrunc status=none && touch -d '2020-01-01 00:00:00' FILE",
       false, readAgain},
      {"renamed away and made anew (log rotation's create)", "mv FILE FILE.1 && printf new > FILE", true,
       "only its change time moved"},
      {"removed", "rm FILE", true, "it was removed; it is stored", "it was replaced"},
      // Its name leads to the other file now: not a removal.
      {"replaced by another file renamed over it", "printf other > FILE.new && mv FILE.new FILE", true,
       "another file was put at its name (it was replaced); it is stored as it was read, its content whole, and the "
       "next append takes the file now at its name",
       "it was removed"},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    TempDir dir;
    const std::string source = dir.Join("src");
    const long long size = 256ll << 20;
    ASSERT_EQ(Sh("mkdir -p " + Q(source + "/sub") + " && printf precious > " + Q(source + "/a.txt") +
                 " && printf x > " + Q(source + "/sub/x") + " && head -c " + std::to_string(size) + " /dev/urandom > " +
                 Q(source + "/log") + " && setfattr -n user.kept -v original " + Q(source + "/log") +
                 " && touch -d '2020-01-01 00:00:00' " + Q(source + "/log") + " && echo ok"),
              "ok\n");
    const std::string file = source + "/log";
    const std::string before = Sh("sha256sum < " + Q(file));
    std::string command = change.command;
    // Every FILE of the command: the rename's second one too, else the
    // file moves into the working folder and no new file takes its name.
    const std::string quoted = Q(file);
    for (std::size_t at = command.find("FILE"); at != std::string::npos; at = command.find("FILE", at + quoted.size()))
      command.replace(at, 4, quoted);
    std::string archive;
    std::string log;
    bool changed = false;
    int result = -1;
    for (int attempt = 0; attempt < 4 && !changed; ++attempt) {
      // Appended, not added to a literal: GCC 12 at -O3 reads an impossible
      // length into "literal" + std::string and stops the build.
      const std::string number = std::to_string(attempt);
      archive = dir.Join(std::string("a").append(number).append(".kfa"));
      log = dir.Join(std::string("log").append(number));
      changed = BackupChangingMidRead(archive, source + "/", file, size, command, log, result);
    }
    ASSERT_TRUE(changed) << "the read of " << file << " was never seen halfway";
    const std::string said = ReadFile(log);
    ASSERT_EQ(result, 0) << said;
    EXPECT_NE(said.find("The item " + file + " changed while it was read"), std::string::npos) << said;
    // The point restores, every other file as it was.
    const std::string target = dir.Join("back");
    std::string out;
    ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 0) << said << out;
    EXPECT_EQ(Sh("cmp " + Q(source + "/a.txt") + " " + Q(target + "/a.txt") + " && cmp " + Q(source + "/sub/x") + " " +
                 Q(target + "/sub/x") + " && echo same"),
              "same\n");
    EXPECT_EQ(Sh("test -f " + Q(target + "/log") + " && echo there"), "there\n");
    // Read once, whole (a file renamed away or removed), or read again.
    EXPECT_NE(said.find(change.whole ? "it is stored as it was read" : readAgain), std::string::npos) << said;
    EXPECT_NE(said.find(change.said), std::string::npos) << said;
    if (change.unsaid) {
      EXPECT_EQ(said.find(change.unsaid), std::string::npos) << said;
    }
    // Its bytes were one state of the file, whole: none is said to mix them.
    EXPECT_EQ(said.find("may mix"), std::string::npos) << said;
    if (!change.whole) {
      EXPECT_EQ(Sh("cmp " + Q(file) + " " + Q(target + "/log") + " && echo same"), "same\n");
    } else {
      EXPECT_EQ(Sh("sha256sum < " + Q(target + "/log")), before);
      // The attributes stored with the data are that file's, not those of
      // whatever its name stands for after the read (or of nothing).
      EXPECT_EQ(Sh("getfattr --absolute-names --only-values -n user.kept " + Q(target + "/log")), "original");
      // A file now at its name is another one, which the next append takes.
      if (Sh("test -f " + Q(file) + " && echo there") == "there\n") {
        ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
        const std::string next = dir.Join("next");
        ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(next), &out), 0) << out;
        EXPECT_EQ(Sh("cmp " + Q(file) + " " + Q(next + "/log") + " && echo same"), "same\n");
      }
    }
  }
}

// The tool run with `arguments`, stopped in the first half of each of its
// first `times` reads of `file` (of `size` bytes) for `change`, once in each
// read: a read that starts again from a lower position is the next one.
// `at` gets the position of each change. False when a read was never seen
// there (the caller tries again).
bool ChangingEachRead(const std::vector<std::string>& arguments, const std::string& file, long long size, int times,
                      const std::string& change, const std::string& log, int& result, std::vector<long long>& at) {
  at.clear();
  // At a low priority: on two busy cores the tool's readers otherwise
  // leave this poll too little time to see a read's first half at all.
  std::vector<std::string> niced = {"-n", "10", KESTROM_HOST_TOOL};
  niced.insert(niced.end(), arguments.begin(), arguments.end());
  const pid_t pid = HostTest::StartProgram("/usr/bin/nice", niced, log);
  // Since the last change: the highest position seen, and whether the file
  // was seen closed; either a lower position or a close starts a new read.
  long long highest = -1;
  bool closed = true;
  for (int poll = 0; poll < 400000 && static_cast<int>(at.size()) < times; ++poll) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      return false;
    }
    const long long position = ReadPosition(pid, file);
    if (position < 0) {
      closed = true;
      continue;
    }
    if (!closed && position >= highest) {
      highest = position;
      continue;
    }
    closed = false;
    highest = position;
    if (position > 0 && position < size / 2) {
      ::kill(pid, SIGSTOP);
      const long long stopped = ReadPosition(pid, file);
      if (stopped > 0 && stopped < size / 2) {
        EXPECT_EQ(Sh(change), "");
        at.push_back(stopped);
        highest = stopped;
      } else {
        closed = true;
      }
      ::kill(pid, SIGCONT);
    } else if (position == 0) {
      // The read has not begun: looked at again as a new read.
      closed = true;
    }
  }
  result = Wait(pid);
  return static_cast<int>(at.size()) == times;
}

// A file rewritten early in a read is read again, and the read that saw the
// change stops there, the first read and a read again alike: the archive
// holds the bytes read up to each change and the file once, not the file
// once for each read.
TEST(FileRoadChanges, AFileChangedEarlyInItsReadsTakesItsSizeOnceInTheArchive) {
  for (int times : {1, 2}) {
    SCOPED_TRACE(std::to_string(times) + " changes");
    TempDir dir;
    const std::string source = dir.Join("src");
    const std::string file = source + "/big";
    const long long size = 128ll << 20;
    ASSERT_EQ(Sh("mkdir " + Q(source) + " && head -c " + std::to_string(size) + " /dev/urandom > " + Q(file) +
                 " && echo ok"),
              "ok\n");
    const std::string change = "dd if=/dev/urandom of=" + Q(file) + " bs=1M count=1 conv=notrunc status=none";
    std::string archive;
    std::string log;
    std::vector<long long> at;
    bool changed = false;
    int result = -1;
    for (int attempt = 0; attempt < 8 && !changed; ++attempt) {
      const std::string number = std::to_string(attempt);
      archive = dir.Join(std::string("a").append(number).append(".kfa"));
      log = dir.Join(std::string("log").append(number));
      changed = ChangingEachRead({"file-backup", archive, source + "/"}, file, size, times, change, log, result, at);
    }
    ASSERT_TRUE(changed) << "the reads of " << file << " were never each seen in their first half";
    const std::string said = ReadFile(log);
    ASSERT_EQ(result, 0) << said;
    EXPECT_NE(said.find("it was read again and is stored whole as it stood after the change"), std::string::npos)
        << said;
    // Each read that saw a change went on for at most a little past it (the
    // file is looked at every MiB); random bytes do not compress.
    long long bound = size + (8ll << 20);
    for (long long position : at) bound += position;
    const long long stored = std::stoll(Sh("stat -c %s " + Q(archive)));
    EXPECT_LT(stored, bound) << "changed at byte " << at.front() << " and " << at.back();
    const std::string target = dir.Join("back");
    std::string out;
    ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 0) << out;
    EXPECT_EQ(Sh("cmp " + Q(file) + " " + Q(target + "/big") + " && echo same"), "same\n");
  }
}

// A folder replaced by a link to a folder outside SOURCE once the walk has
// entered it: the backup ends well, naming the folder, and its point
// restores: the folder as it was, the link, or neither, never the link's
// target's entries, and never a point whose record of the folder its
// stream contradicts (which a restore took for damage).
TEST(FileRoadChanges, AFolderReplacedByALinkOnceTheWalkEnteredItLeavesAPointThatRestores) {
  // Three rounds: the moment the walk is first seen inside the folder
  // varies, and each must leave a point that restores.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const std::string source = dir.Join("src"), folder = source + "/d", outside = dir.Join("outside");
    ASSERT_EQ(Sh("mkdir -p " + Q(folder + "/in") + " " + Q(outside + "/in") + " && printf mine > " +
                 Q(folder + "/in/f") + " && printf SECRET > " + Q(outside + "/in/f") + " && printf SECRET > " +
                 Q(outside + "/s") + " && head -c 8000000 /dev/urandom > " + Q(source + "/big") + " && echo ok"),
              "ok\n");
    const std::string change = "mv " + Q(folder) + " " + Q(folder + ".old") + " && ln -s " + Q(outside) + " " + Q(folder);
    const auto entered = [&](pid_t pid) { return ReadPosition(pid, folder) >= 0; };
    std::string archive, log;
    bool changed = false;
    int result = -1;
    for (int attempt = 0; attempt < 4 && !changed; ++attempt) {
      // Appended, not added to a literal: GCC 12 at -O3 reads an impossible
      // length into "literal" + std::string and stops the build.
      const std::string number = std::to_string(attempt);
      archive = dir.Join(std::string("a").append(number).append(".kfa"));
      log = dir.Join(std::string("log").append(number));
      changed = ChangingWhere({"file-backup", archive, source + "/"}, entered, change, log, result, 200000);
    }
    ASSERT_TRUE(changed) << "the walk was never seen inside " << folder;
    const std::string said = ReadFile(log);
    ASSERT_EQ(result, 0) << said;
    const std::string target = dir.Join("back");
    std::string out;
    ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 0) << said << out;
    EXPECT_EQ(Sh("cmp " + Q(source + "/big") + " " + Q(target + "/big") + " && echo same"), "same\n");
    EXPECT_EQ(Sh("grep -rl SECRET " + Q(target)), "");
    const std::string kind = Sh("find " + Q(target + "/d") + " -maxdepth 0 -printf '%y' 2>/dev/null");
    if (kind == "d") {
      // Listed before the change: the folder as it was, whole.
      EXPECT_EQ(Sh("cd " + Q(target + "/d") + " && find . | LC_ALL=C sort"), ".\n./in\n./in/f\n");
      EXPECT_EQ(Sh("cat " + Q(target + "/d/in/f")), "mine");
    } else {
      // Anything else is said, naming the folder.
      EXPECT_NE(said.find(folder), std::string::npos) << said;
      if (kind == "l") {
        EXPECT_EQ(Sh("readlink " + Q(target + "/d")), outside + "\n");
      }
    }
  }
}

// A file moved from a folder the walk has yet to list into one it listed
// already is in neither listing: the point misses it, and the folder it
// went into is named, since only its times tell; on a file system whose
// times keep whole seconds, where a move in the second of the listing
// leaves them as they were, a folder that changed within that second is
// named as one that may have. Also for a folder moved so.
void ExpectAnEntryMovedIntoAListedFolderNamesIt(const TempDir& dir, const std::string& source, const char* kind,
                                                bool wholeSeconds) {
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/p") + " " + Q(source + "/q") + " " + Q(source + "/r") + " && echo ok"), "ok\n");
  // The three in the order the walk lists them: the one it stands in
  // while the entry moves holds enough entries to be seen there.
  std::vector<std::string> order;
  std::istringstream listed(Sh("ls -U " + Q(source)));
  for (std::string name; std::getline(listed, name);) order.push_back(source + "/" + name);
  ASSERT_EQ(order.size(), 3U);
  const std::string& before = order[0];
  const std::string& middle = order[1];
  const std::string& after = order[2];
  const std::string make = std::string(kind) == "file"
                               ? "echo moved > " + Q(after + "/moving")
                               : "mkdir " + Q(after + "/moving") + " && echo in > " + Q(after + "/moving/in");
  ASSERT_EQ(Sh("cd " + Q(middle) + " && seq 1 4000 | xargs touch && " + make + " && echo ok"), "ok\n");
  // Stopped with the walk in the middle folder and the last one not yet
  // opened: the first is listed, the last is not.
  const auto inMiddle = [&](pid_t pid) { return ReadPosition(pid, middle) >= 0 && ReadPosition(pid, after) < 0; };
  const std::string change = "mv " + Q(after + "/moving") + " " + Q(before + "/moving");
  std::string archive, log;
  bool changed = false;
  int result = -1;
  for (int attempt = 0; attempt < 4 && !changed; ++attempt) {
    ASSERT_EQ(Sh("[ -e " + Q(before + "/moving") + " ] && mv " + Q(before + "/moving") + " " + Q(after + "/moving") +
                 "; echo ok"),
              "ok\n");
    // Where the times keep whole seconds: the first folder changed, listed
    // and changed again in one second, begun just after a second starts,
    // unless the machine stalls (and then its times move, which names it
    // all the same).
    if (wholeSeconds) {
      ASSERT_EQ(Sh("python3 -c 'import time; time.sleep(1.02 - time.time() % 1)' && touch " + Q(before + "/.x") +
                   " && rm " + Q(before + "/.x") + " && echo ok"),
                "ok\n");
    }
    archive = dir.Join("a" + std::to_string(attempt) + ".kfa");
    log = dir.Join("log" + std::to_string(attempt));
    changed = ChangingWhere({"file-backup", archive, source + "/"}, inMiddle, change, log, result, 200000);
  }
  ASSERT_TRUE(changed) << "the walk was never seen inside " << middle;
  const std::string said = ReadFile(log);
  ASSERT_EQ(result, 0) << said;
  const std::string target = dir.Join("back");
  std::string out;
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 0) << said << out;
  EXPECT_EQ(Sh("cd " + Q(target) + " && find . -path '*/moving' | LC_ALL=C sort"), "") << said;
  EXPECT_NE(said.find("The folder " + before + " changed "), std::string::npos) << said;
  // The next append takes the entry where it now stands; a still tree,
  // its times older than a second, names no folder.
  if (wholeSeconds) {
    ASSERT_EQ(Sh("sleep 2.1"), "");
  }
  ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  EXPECT_EQ(out.find("The folder "), std::string::npos) << out;
  const std::string again = dir.Join("again");
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(again), &out), 0) << out;
  EXPECT_EQ(Sh("diff -r " + Q(source) + " " + Q(again) + " && echo same"), "same\n");
}

TEST(FileRoadChanges, AnEntryMovedIntoAFolderListedAlreadyIsMissedOnlyWithThatFolderNamed) {
  for (const char* kind : {"file", "folder"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    ExpectAnEntryMovedIntoAListedFolderNamesIt(dir, dir.Join("src"), kind, false);
  }
}

// SOURCE renamed away and made again while the walk is inside it (as when
// a file system mounted there goes): the walk goes by paths, so what it
// had yet to enter comes from the new folder, which no folder above it
// watched tells. SOURCE itself is named as changed after its listing.
TEST(FileRoadChanges, ASourceReplacedWhileTheWalkIsInsideItIsNamed) {
  TempDir dir;
  const std::string source = dir.Join("src");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/p") + " " + Q(source + "/q") + " " + Q(source + "/r") + " && echo ok"), "ok\n");
  std::vector<std::string> order;
  std::istringstream listed(Sh("ls -U " + Q(source)));
  for (std::string name; std::getline(listed, name);) order.push_back(name);
  ASSERT_EQ(order.size(), 3U);
  const std::string middle = source + "/" + order[1], after = source + "/" + order[2];
  ASSERT_EQ(Sh("cd " + Q(middle) + " && seq 1 4000 | xargs touch && echo old > " + Q(after + "/f") + " && echo ok"),
            "ok\n");
  const auto inMiddle = [&](pid_t pid) { return ReadPosition(pid, middle) >= 0 && ReadPosition(pid, after) < 0; };
  const std::string change = "mv " + Q(source) + " " + Q(source + ".old") + " && mkdir -p " + Q(after) +
                             " && echo new > " + Q(after + "/f");
  std::string archive, log;
  bool changed = false;
  int result = -1;
  for (int attempt = 0; attempt < 4 && !changed; ++attempt) {
    ASSERT_EQ(Sh("if [ -e " + Q(source + ".old") + " ]; then rm -rf " + Q(source) + " && mv " + Q(source + ".old") + " " +
                 Q(source) + "; fi; echo ok"),
              "ok\n");
    archive = dir.Join("a" + std::to_string(attempt) + ".kfa");
    log = dir.Join("log" + std::to_string(attempt));
    changed = ChangingWhere({"file-backup", archive, source + "/"}, inMiddle, change, log, result, 200000);
  }
  ASSERT_TRUE(changed) << "the walk was never seen inside " << middle;
  const std::string said = ReadFile(log);
  ASSERT_EQ(result, 0) << said;
  EXPECT_NE(said.find("The folder " + source + " changed after the backup listed it"), std::string::npos) << said;
  std::string out;
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(dir.Join("back")), &out), 0) << said << out;
}

// A file system mounted on a folder inside SOURCE and unmounted while the
// walk reads below it moves no times of the folder above: the walk, which
// goes by paths, went on in the folder that was under the mount, which
// here holds folders of the same names. The mount's folder is named.
TEST(FileRoadChanges, AFileSystemUnmountedInsideSourceWhileTheWalkIsBelowItIsNamed) {
  ASSERT_EQ(geteuid(), 0u) << "the folder inside SOURCE is a bind mount";
  TempDir dir;
  const std::string source = dir.Join("src"), mounted = source + "/m", other = dir.Join("other");
  ASSERT_EQ(Sh("mkdir -p " + Q(other) + "/p " + Q(other) + "/q " + Q(other) + "/r " + Q(mounted) + "/p " + Q(mounted) +
               "/q " + Q(mounted) + "/r && for d in p q r; do echo mounted > " + Q(other) + "/$d/f && echo under > " +
               Q(mounted) + "/$d/f; done && head -c 8000000 /dev/urandom > " + Q(other + "/q/big") + " && cp " +
               Q(other + "/q/big") + " " + Q(mounted + "/q/big") + " && echo ok"),
            "ok\n");
  struct Unmount {
    std::string at;
    ~Unmount() { Sh("mountpoint -q " + Q(at) + " && umount -l " + Q(at)); }
  } unmount{mounted};
  std::string archive, log;
  bool changed = false;
  int result = -1;
  for (int attempt = 0; attempt < 4 && !changed; ++attempt) {
    ASSERT_EQ(Sh("mountpoint -q " + Q(mounted) + " || mount --bind " + Q(other) + " " + Q(mounted)), "");
    archive = dir.Join("a" + std::to_string(attempt) + ".kfa");
    log = dir.Join("log" + std::to_string(attempt));
    changed = BackupChangingMidRead(archive, source + "/", mounted + "/q/big", 8000000, "umount -l " + Q(mounted), log,
                                    result);
  }
  ASSERT_TRUE(changed) << "the read of " << mounted << "/q/big was never seen";
  const std::string said = ReadFile(log);
  ASSERT_EQ(result, 0) << said;
  EXPECT_NE(said.find("The folder " + mounted + " changed after the backup listed it"), std::string::npos) << said;
  std::string out;
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(dir.Join("back")), &out), 0) << said << out;
}

// A still tree names no folder.
TEST(FileRoadChanges, AStillTreeNamesNoFolderAsChangedAfterItsListing) {
  TempDir dir;
  const std::string source = dir.Join("src");
  // (One folder's name is not UTF-8: it is found again by its own bytes.)
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/a/b") + " " + Q(source + "/a/d\xff\xfe") + " && echo x > " +
               Q(source + "/a/b/f") + " && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(dir.Join("x.kfa")) + " " + Q(source + "/"), &out), 0) << out;
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  ASSERT_EQ(Tool("file-backup --append " + Q(dir.Join("x.kfa")) + " " + Q(source + "/"), &out), 0) << out;
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
}

// A folder whose name is not UTF-8 that changed after its listing is
// named as any other.
TEST(FileRoadChanges, AFolderWhoseNameIsNotUtf8ChangedAfterItsListingIsNamed) {
  TempDir dir;
  const std::string source = dir.Join("src"), folder = source + "/d\xff";
  ASSERT_EQ(Sh("mkdir -p " + Q(folder) + " && head -c 8000000 /dev/urandom > " + Q(folder + "/big") + " && echo ok"),
            "ok\n");
  std::string archive, log;
  bool changed = false;
  int result = -1;
  for (int attempt = 0; attempt < 4 && !changed; ++attempt) {
    ASSERT_EQ(Sh("rm -f " + Q(folder + "/new")), "");
    archive = dir.Join("a" + std::to_string(attempt) + ".kfa");
    log = dir.Join("log" + std::to_string(attempt));
    changed = BackupChangingMidRead(archive, source + "/", folder + "/big", 8000000, "echo new > " + Q(folder + "/new"),
                                    log, result);
  }
  ASSERT_TRUE(changed) << "the read of " << folder << "/big was never seen";
  const std::string said = ReadFile(log);
  ASSERT_EQ(result, 0) << said;
  EXPECT_NE(said.find("The folder " + source + "/d"), std::string::npos) << said;
  EXPECT_NE(said.find(" changed after the backup listed it"), std::string::npos) << said;
}

// Where a restore to the items' own places puts SOURCE back: the files
// are removed first, then restored, then compared with a copy.
void RestoresEverywhere(const TempDir& dir, const std::string& archive, const std::string& shown,
                        const std::string& copy) {
  std::string out;
  const std::string target = dir.Join("target");
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 0) << out;
  EXPECT_EQ(Sh("diff -r --no-dereference " + Q(copy) + " " + Q(target) + " && echo same"), "same\n") << out;
  ASSERT_EQ(Sh("rm -rf " + Q(shown) + "/* && echo ok"), "ok\n");
  ASSERT_EQ(Tool("file-restore " + Q(archive), &out), 0) << out;
  EXPECT_EQ(Sh("diff -r --no-dereference " + Q(copy) + " " + Q(shown + "/.") + " && echo same"), "same\n") << out;
}

TEST(FileRoadChanges, ASourceBelowALinkedFolderOrThroughALinkWithASlashIsBackedUpWhole) {
  TempDir dir;
  // Debian's merged /usr: lib -> usr/lib.
  const std::string real = dir.Join("usr/lib/terminfo");
  ASSERT_EQ(Sh("mkdir -p " + Q(real + "/x") + " " + Q(real + "/v") + " && printf xterm > " + Q(real + "/x/xterm") +
               " && printf vt > " + Q(real + "/v/vt100") + " && ln -s vt100 " + Q(real + "/v/vt") + " && ln -s usr/lib " +
               Q(dir.Join("lib")) + " && ln -s usr/lib/terminfo " + Q(dir.Join("infolink")) + " && cp -a " + Q(real) +
               " " + Q(dir.Join("copy")) + " && echo ok"),
            "ok\n");
  const struct {
    const char* name;
    std::string source;
  } sources[] = {
      {"a folder below a linked folder", dir.Join("lib/terminfo/")},
      {"a link to a folder, written with a slash", dir.Join("infolink/")},
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    const std::string archive = dir.Join(std::string("a-") + std::to_string(&source - sources) + ".kfa");
    std::string out;
    ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source.source), &out), 0) << out;
    EXPECT_EQ(out.find("is not backed up"), std::string::npos) << out;
    RestoresEverywhere(dir, archive, source.source.substr(0, source.source.size() - 1), dir.Join("copy"));
    // The links on the way stay links; the link below SOURCE was not followed.
    EXPECT_EQ(Sh("test -L " + Q(dir.Join("lib")) + " && test -L " + Q(dir.Join("infolink")) + " && test -L " +
                 Q(real + "/v/vt") + " && echo links"),
              "links\n");
    EXPECT_EQ(Sh("ls -A " + Q(dir.Path())), "a-0.kfa\n" + std::string(&source == sources ? "" : "a-1.kfa\n") +
                                                "copy\ninfolink\nlib\ntarget\nusr\n");
    ASSERT_EQ(Sh("rm -rf " + Q(dir.Join("target")) + " && echo ok"), "ok\n");
  }
}

// A TARGET whose ".." follows a link names the folder the system finds
// there (the link's target's parent), as every other program takes it: the
// restore makes and writes that folder only, never one named by the path's
// text with the link and ".." taken away.
TEST(FileRoadChanges, ATargetWithDotDotAfterALinkIsTheFolderTheSystemFindsThere) {
  TempDir dir;
  const std::string source = dir.Join("src"), archive = dir.Join("a.kfa");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/d") + " " + Q(dir.Join("real/sub")) + " && printf one > " + Q(source + "/d/f") +
               " && ln -s real/sub " + Q(dir.Join("link")) + " && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const struct {
    std::string target;  // as given
    std::string lands;   // the folder it names
  } cases[] = {
      {dir.Join("link/../new"), dir.Join("real/new")},
      {dir.Join("link/../new/deeper"), dir.Join("real/new/deeper")},
      {dir.Join("link/.."), dir.Join("real")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string before = Sh("cd " + Q(dir.Path()) + " && find . | LC_ALL=C sort");
    ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(c.target), &out), 0) << out;
    EXPECT_EQ(Sh("diff -r " + Q(source + "/d") + " " + Q(c.lands + "/d") + " && echo same"), "same\n") << out;
    // Nothing else came: not beside the link, not in the folder above it.
    ASSERT_EQ(Sh("rm -r " + Q(c.lands + "/d") + " && echo ok"), "ok\n");
    if (c.lands != dir.Join("real")) {
      ASSERT_EQ(Sh("rm -r " + Q(dir.Join("real/new")) + " && echo ok"), "ok\n");
    }
    EXPECT_EQ(Sh("cd " + Q(dir.Path()) + " && find . | LC_ALL=C sort"), before) << out;
  }
}

// So is an ARCHIVE's: one named through a link in SOURCE and ".." out of it
// is written beside the link's target, outside SOURCE, never into SOURCE by
// the path's text, and each command finds it there.
TEST(FileRoadChanges, AnArchiveWithDotDotAfterALinkIsWrittenWhereTheSystemFindsIt) {
  TempDir dir;
  const std::string source = dir.Join("src"), archive = source + "/link/../a.kfa";
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " " + Q(dir.Join("outside/sub")) + " && printf one > " + Q(source + "/f") +
               " && ln -s ../outside/sub " + Q(source + "/link") + " && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  EXPECT_EQ(Sh("ls -A " + Q(source)), "f\nlink\n") << out;
  EXPECT_EQ(Sh("cd " + Q(dir.Join("outside")) + " && ls a.kfa a2.kfa"), "a.kfa\na2.kfa\n");
  ASSERT_EQ(Tool("info " + Q(archive), &out), 0) << out;
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(dir.Join("back")), &out), 0) << out;
  EXPECT_EQ(Sh("diff -r --no-dereference " + Q(source) + " " + Q(dir.Join("back")) + " && echo same"), "same\n");
}

// A folder moved between two points (beside, up, deeper): each point
// restores what its own SOURCE held straight into TARGET. The folder it
// was backed up from before is no entry of the later point, and does not
// keep the later point's folders above its SOURCE in the target.
TEST(FileRoadChanges, AnAppendOfAFolderMovedBetweenThePointsRestoresEachPointIntoTheTarget) {
  for (const std::string moved : {"b/src", "src", "a/x/y/src"}) {
    SCOPED_TRACE(moved);
    TempDir dir;
    const std::string first = dir.Join("a/src"), second = dir.Join(moved);
    ASSERT_EQ(Sh("mkdir -p " + Q(first + "/sub") + " && echo one > " + Q(first + "/f1") + " && echo s > " +
                 Q(first + "/sub/s") + " && echo ok"),
              "ok\n");
    const std::string archive = dir.Join("x.kfa");
    std::string out;
    ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(first + "/"), &out), 0) << out;
    ASSERT_EQ(Sh("mkdir -p \"$(dirname " + Q(second) + ")\" && mv " + Q(first) + " " + Q(second) + " && echo two > " +
                 Q(second + "/f2") + " && echo ok"),
              "ok\n");
    ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(second + "/"), &out), 0) << out;
    const struct {
      int point;
      const char* tree;
    } points[] = {{1, "./f1\n./sub\n./sub/s\n"}, {2, "./f1\n./f2\n./sub\n./sub/s\n"}};
    for (const auto& point : points) {
      const std::string target = dir.Join("T" + std::to_string(point.point));
      ASSERT_EQ(Tool("file-restore --pit " + std::to_string(point.point) + " " + Q(archive) + " " + Q(target), &out), 0)
          << out;
      EXPECT_EQ(Sh("cd " + Q(target) + " && find . -mindepth 1 | LC_ALL=C sort"), point.tree) << "point " << point.point;
    }
    EXPECT_EQ(Sh("cat " + Q(dir.Join("T2/f2"))), "two\n");
  }
}

TEST(FileRoadChanges, AFlippedByteInAFilesDataEndsTheRestoreAsDamageNamingVolumeOffsetAndItem) {
  TempDir dir;
  const std::string source = dir.Join("src");
  // Random bytes fill most of the archive: its middle is the big file's data.
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " && head -c 2000000 /dev/urandom > " + Q(source + "/big") +
               " && printf small > " + Q(source + "/small") + " && echo ok"),
            "ok\n");
  const std::string archive = dir.Join("a.kfa");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Sh(InvertMiddleByte(archive) + " && echo ok"), "ok\n");
  const std::string target = dir.Join("back");
  EXPECT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 13) << out;
  // The first line of the library's words names the damage.
  const std::string marker = "ended with result 13\n";
  const std::size_t at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string first = out.substr(at + marker.size(), out.find('\n', at + marker.size()) - at - marker.size());
  EXPECT_NE(first.find("kestrom-host: The archive is damaged: volume 1, the chunk at byte "), std::string::npos) << out;
  EXPECT_NE(first.find("the item " + source + "/big"), std::string::npos) << out;
  EXPECT_EQ(out.find("Cancelled."), std::string::npos) << out;
  EXPECT_EQ(out.find("Unknown error during restoration."), std::string::npos) << out;
  // All or nothing: the intact file beside it is not restored either, and
  // the target folder the restore made is gone again.
  EXPECT_EQ(Sh("test ! -e " + Q(target) + " && echo gone"), "gone\n") << out;
}

// A restore that fails leaves the place as it found it: the folders it made
// for TARGET go again (also when the last of them could not be made), a
// folder that stood stays with its own mode and modification time, and so
// does the folder they were made in.
TEST(FileRoadChanges, AFailedRestoreTakesAwayTheTargetFoldersItMadeAndKeepsTheOnesThatStood) {
  TempDir dir;
  const std::string source = dir.Join("src");
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " && head -c 2000000 /dev/urandom > " + Q(source + "/big") + " && echo ok"),
            "ok\n");
  const std::string archive = dir.Join("a.kfa");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Sh(InvertMiddleByte(archive) + " && mkdir -m 0710 " + Q(dir.Join("stood")) + " && find " + Q(dir.Path()) +
               " -type d -exec touch -d @1500000000 {} + && echo ok"),
            "ok\n");
  const std::string before = Sh("cd " + Q(dir.Path()) + " && find . -printf '%p %m %Ts\\n' | sort");
  for (const char* target : {"new", "new/deeper/back", "stood", "stood/new/back", "./new2//"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Tool("file-restore " + Q(archive) + " " + Q(dir.Join(target)), &out), 13) << out;
    EXPECT_EQ(Sh("cd " + Q(dir.Path()) + " && find . -printf '%p %m %Ts\\n' | sort"), before) << out;
  }
  // A TARGET whose last folder cannot be made (its name is too long): the
  // one made above it goes again.
  EXPECT_EQ(Tool("file-restore " + Q(archive) + " " + Q(dir.Join("new/" + std::string(300, 'x'))), &out), 10) << out;
  EXPECT_NE(out.find("File name too long"), std::string::npos) << out;
  EXPECT_EQ(Sh("cd " + Q(dir.Path()) + " && find . -printf '%p %m %Ts\\n' | sort"), before) << out;
  // A TARGET relative to the working folder.
  const std::string inDir = "env -C " + Q(dir.Path()) + " " + KESTROM_HOST_TOOL;
  EXPECT_EQ(Tool("file-restore " + Q(archive) + " new3/back", &out, inDir.c_str()), 13) << out;
  EXPECT_EQ(Sh("cd " + Q(dir.Path()) + " && find . -printf '%p %m %Ts\\n' | sort"), before) << out;
  // A folder of TARGET that another run makes after this one found it
  // missing, just before its own making of it (held back here under
  // strace), is the other run's: it stays, and keeps its times, while the
  // one made inside it goes again.
  const std::string other = dir.Join("other");
  const std::string said = dir.Join("other.out");
  const std::string code = HostTest::Capture(Testing::Cat(
      "(sleep 0.5; mkdir ", Q(other), " && touch -d @1500000000 ", Q(other), " ", Q(dir.Path()),
      ") & KESTROM_NO_FILE_FLUSH=1 strace -f -qq -o /dev/null -E ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 -P ", Q(other),
      " -e trace=mkdir,mkdirat -e inject=mkdir,mkdirat:delay_enter=1500000 ", KESTROM_HOST_TOOL, " file-restore ",
      Q(archive), " ", Q(other + "/back"), " >", Q(said), " 2>&1; echo $?; wait"));
  out = Sh("cat " + Q(said));
  EXPECT_EQ(code, "13\n") << out;
  EXPECT_EQ(Sh("cd " + Q(dir.Path()) + " && find . \\( -path ./other -o -path ./other.out \\) -prune -o -printf '%p %m %Ts\\n' | sort"),
            before)
      << out;
  EXPECT_EQ(Sh("cd " + Q(dir.Path()) + " && find other -printf '%p %m %Ts\\n'"), "other 755 1500000000\n") << out;
}

TEST(FileRoadChanges, AFolderWithEntriesWhereThePointHasAFileOrLinkRefusesTheRestoreAndKeepsTheTarget) {
  TempDir dir;
  const std::string source = dir.Join("src");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/keep") + " && printf one > " + Q(source + "/file") + " && ln -s file " +
               Q(source + "/link") + " && printf kept > " + Q(source + "/keep/k") + " && echo ok"),
            "ok\n");
  const std::string archive = dir.Join("a.kfa");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const std::string original = source + "-as-backed-up";
  ASSERT_EQ(Sh("cp -a " + Q(source) + " " + Q(original) + " && echo ok"), "ok\n");
  for (const char* name : {"file", "link"}) {
    for (const bool ownPlaces : {false, true}) {
      SCOPED_TRACE(std::string(name) + (ownPlaces ? " at its own place" : " in a target"));
      const std::string target = ownPlaces ? source : dir.Join("out");
      const std::string entry = target + "/" + name;
      // The user's folder where the point has the entry, and a changed
      // file beside it that the restore would put back.
      ASSERT_EQ(Sh("mkdir -p " + Q(target) + " && rm -rf " + Q(entry) + " && mkdir -p " + Q(entry + "/inner") +
                   " && printf precious > " + Q(entry + "/inner/p") + " && printf changed > " + Q(target + "/other") +
                   " && echo ok"),
                "ok\n");
      const std::string before = State(target);
      // Traced: every call that makes, renames or links an entry, and that
      // succeeded. The refusal comes before the restore writes anything,
      // so it made nothing that a rollback then had to take back.
      // The tool's own scratch files go to a folder of their own, left out
      // of what is looked at; the leak check cannot run under a tracer.
      const std::string trace = dir.Join("trace"), scratch = dir.Join("scratch");
      ASSERT_EQ(Sh("mkdir -p " + Q(scratch) + " && echo ok"), "ok\n");
      const int code = Tool(Testing::Cat("-qq -f -o ", Q(trace), " -E TMPDIR=", Q(scratch),
                                         " -E ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0",
                                         " -e status=successful -e trace=creat,mkdir,mkdirat,rename,renameat,renameat2,"
                                         "link,linkat,symlink,symlinkat,mknod,mknodat,openat,open ",
                                         KESTROM_HOST_TOOL, " file-restore ", Q(archive), ownPlaces ? "" : " " + Q(target)),
                            &out, "strace");
      EXPECT_NE(code, 0) << out;
      EXPECT_EQ(Sh("grep -vF " + Q("\"" + scratch + "/") + " " + Q(trace) + " | grep -v '^[0-9]* *open' ; grep -vF " +
                   Q("\"" + scratch + "/") + " " + Q(trace) + " | grep '^[0-9]* *open.*O_CREAT'"),
                "")
          << out;
      // The first line of the library's words is the reason.
      EXPECT_NE(out.find("\nkestrom-host: The folder " + entry + " holds entries"), std::string::npos) << out;
      EXPECT_LT(out.find("\nkestrom-host: The folder " + entry + " holds entries"), out.find("Failed to perform")) << out;
      EXPECT_EQ(State(target), before) << out;
      ASSERT_EQ(Sh("rm -rf " + Q(entry) + " " + Q(target + "/other") + " && echo ok"), "ok\n");
    }
  }
  // An empty folder at the name is replaced as a newer file is.
  ASSERT_EQ(Sh("rm -rf " + Q(source + "/file") + " && mkdir " + Q(source + "/file") + " && echo ok"), "ok\n");
  ASSERT_EQ(Tool("file-restore " + Q(archive), &out), 0) << out;
  EXPECT_EQ(Sh("diff -r --no-dereference " + Q(original) + " " + Q(source) + " && echo same"), "same\n") << out;
}

// A file system mounted where the point has an entry (an empty folder made
// a mount point, a file with another bound over it, where the point has a
// file, or a folder) is the user's mount, which no rename moves: the
// restore is refused, naming the mount and what to do, and the target and
// the mount's files stay as they were. Once unmounted, the point's entry
// takes the name as over any entry.
TEST(FileRoadChanges, AMountPointWhereThePointHasAnEntryRefusesTheRestoreNamingTheMount) {
  ASSERT_EQ(geteuid(), 0u) << "the target's entries are bind mounts";
  TempDir dir;
  const std::string source = dir.Join("src");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/d") + " && printf one > " + Q(source + "/x") + " && printf two > " +
               Q(source + "/y") + " && printf three > " + Q(source + "/d/z") + " && echo ok"),
            "ok\n");
  const std::string archive = dir.Join("a.kfa");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  struct Standing {
    const char* name;
    const char* entry;  // the point's entry
    const char* make;   // ENTRY at its name, MOUNTED bound on it
  };
  const Standing cases[] = {
      {"an empty folder where the point has a file", "x", "mkdir ENTRY MOUNTED"},
      {"a file where the point has a file", "x", "printf old > ENTRY && printf mounted > MOUNTED"},
      {"a file where the point has a folder", "d", "printf old > ENTRY && printf mounted > MOUNTED"},
  };
  int round = 0;
  for (const Standing& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string number = std::to_string(round++);
    const std::string target = dir.Join(std::string("t").append(number)), entry = target + "/" + c.entry,
                      mounted = dir.Join(std::string("m").append(number));
    std::string make = c.make;
    make.replace(make.find("ENTRY"), 5, Q(entry));
    make.replace(make.find("MOUNTED"), 7, Q(mounted));
    ASSERT_EQ(Sh("mkdir -p " + Q(target) + " && printf changed > " + Q(target + "/y") + " && " + make + " && echo ok"),
              "ok\n");
    const auto mountState = [&] {
      return Sh("find " + Q(mounted) + " -printf '%y %s %P\\n' && find " + Q(mounted) + " -type f -exec cat {} +");
    };
    const std::string before = State(target), mountBefore = mountState();
    // In a mount namespace of the restore's own, which takes the mount
    // away with it whatever happens.
    const int code = Tool(
        "-m --propagation private sh -c 'mount --bind \"$0\" \"$1\" && exec \"$2\" file-restore \"$3\" \"$4\"' " +
            Q(mounted) + " " + Q(entry) + " " + Q(KESTROM_HOST_TOOL) + " " + Q(archive) + " " + Q(target),
        &out, "unshare");
    EXPECT_EQ(code, 26) << out;
    const std::string said = "\nkestrom-host: A file system is mounted on " + entry +
                             ", which the point's entry of that name would replace: a restore never replaces a "
                             "mount point, so nothing was restored. Unmount it there, or restore into another folder.";
    EXPECT_NE(out.find(said), std::string::npos) << out;
    EXPECT_LT(out.find(said), out.find("Failed to perform")) << out;
    EXPECT_EQ(State(target), before) << out;
    EXPECT_EQ(mountState(), mountBefore) << out;
    // Nothing mounted there now: the point's entry replaces what stands.
    ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 0) << out;
    EXPECT_EQ(Sh("diff -r --no-dereference " + Q(source) + " " + Q(target) + " && echo same"), "same\n") << out;
  }
}

// A TARGET on a read-only mount (a read-only bind mount of a writable
// folder) is refused in words naming it before anything is read or
// written; what it holds stays.
TEST(FileRoadChanges, ATargetOnAReadOnlyMountIsRefusedNamingIt) {
  ASSERT_EQ(geteuid(), 0u) << "the target is a bind mount";
  TempDir dir;
  const std::string source = dir.Join("src"), target = dir.Join("t");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/d") + " " + Q(target) + " && printf one > " + Q(source + "/d/x") +
               " && printf mine > " + Q(target + "/d") + " && echo ok"),
            "ok\n");
  const std::string archive = dir.Join("a.kfa");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const std::string before = State(target);
  const int code = Tool("-m --propagation private sh -c 'mount --bind -o ro \"$0\" \"$0\" && exec \"$1\" file-restore "
                        "\"$2\" \"$0\"' " +
                            Q(target) + " " + Q(KESTROM_HOST_TOOL) + " " + Q(archive),
                        &out, "unshare");
  EXPECT_EQ(code, 26) << out;
  EXPECT_NE(out.find("\nkestrom-host: Can't restore into " + target +
                     ": it lies on a file system mounted read-only, and nothing was written. Mount it for writing, "
                     "or choose another target folder."),
            std::string::npos)
      << out;
  EXPECT_EQ(State(target), before) << out;
}

// A target on an overlay whose lower layer holds a folder where the point
// has a file: the overlay moves no such folder (EXDEV), so it keeps its
// name and the file is left out with a warning, as a folder that will not
// let go is; the rest restores, a file of the lower layer replaced too.
TEST(FileRoadChanges, AnOverlaysLowerFolderWhereThePointHasAFileStaysWithAWarning) {
  ASSERT_EQ(geteuid(), 0u) << "the target is an overlay";
  TempDir dir;
  const std::string source = dir.Join("src"), layers = dir.Join("layers");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/dd") + " " + Q(layers + "/lower/t/k") + " " + Q(layers + "/lower/t/dd") +
               " " + Q(layers + "/upper") + " " + Q(layers + "/work") + " " + Q(layers + "/m") + " && printf file > " +
               Q(source + "/k") + " && printf new > " + Q(source + "/new") + " && printf x > " +
               Q(source + "/dd/x") + " && printf old > " + Q(layers + "/lower/t/dd/x") + " && echo ok"),
            "ok\n");
  const std::string archive = dir.Join("a.kfa");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  // In a mount namespace of its own, which takes the overlay with it.
  const int code = Tool("-m --propagation private sh -c 'cd \"$0\" && mount -t overlay overlay -o "
                        "lowerdir=lower,upperdir=upper,workdir=work m && \"$1\" file-restore \"$2\" m/t; "
                        "echo \"restored $?\"; test -d m/t/k && echo \"k a folder\"; cat m/t/new m/t/dd/x; echo'"
                        " " + Q(layers) + " " + Q(KESTROM_HOST_TOOL) + " " + Q(archive),
                        &out, "unshare");
  ASSERT_EQ(code, 0) << out;
  EXPECT_NE(out.find("\nrestored 0\nk a folder\nnewx\n"), std::string::npos) << out;
  EXPECT_NE(out.find("The item " + layers + "/m/t/k was skipped: the folder that stands at its name cannot be "
                     "replaced"),
            std::string::npos)
      << out;
}

// Three points: "k" a file, then a folder holding "x", then a file again.
// With point 2 restored into the target, points 3 and 1 (the newest and an
// older one, neither of which holds k/x) each replace the folder, since
// point 2 holds all it has; one entry of the user's own beside k/x still
// refuses the restore and leaves the target as it was.
TEST(FileRoadChanges, AFolderThatAnyPointHoldsWholeIsReplacedByTheFileOfAnotherPoint) {
  TempDir dir;
  const std::string source = dir.Join("src"), archive = dir.Join("a.kfa");
  std::string out;
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " && printf one > " + Q(source + "/k") + " && printf s > " +
               Q(source + "/same") + " && cp -a " + Q(source) + " " + Q(dir.Join("p1")) + " && echo ok"),
            "ok\n");
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Sh("rm " + Q(source + "/k") + " && mkdir " + Q(source + "/k") + " && printf x > " + Q(source + "/k/x") +
               " && echo ok"),
            "ok\n");
  ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Sh("rm -r " + Q(source + "/k") + " && printf three > " + Q(source + "/k") + " && cp -a " + Q(source) + " " +
               Q(dir.Join("p3")) + " && echo ok"),
            "ok\n");
  ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  for (const int point : {3, 1}) {
    SCOPED_TRACE(point);
    const std::string target = Testing::Cat(dir.Join("out"), std::to_string(point));
    ASSERT_EQ(Tool("file-restore --point 2 " + Q(archive) + " " + Q(target), &out), 0) << out;
    ASSERT_EQ(Sh("cat " + Q(target + "/k/x")), "x");
    EXPECT_EQ(Tool("file-restore --point " + std::to_string(point) + " " + Q(archive) + " " + Q(target), &out), 0)
        << out;
    EXPECT_EQ(Sh("diff -r --no-dereference " + Q(dir.Join("p" + std::to_string(point))) + " " + Q(target) +
                 " && echo same"),
              "same\n")
        << out;
    // The user's own entry in the folder: no point holds it.
    ASSERT_EQ(Sh("rm -rf " + Q(target) + " && echo ok"), "ok\n");
    ASSERT_EQ(Tool("file-restore --point 2 " + Q(archive) + " " + Q(target), &out), 0) << out;
    ASSERT_EQ(Sh("printf mine > " + Q(target + "/k/mine") + " && echo ok"), "ok\n");
    const std::string before = State(target);
    EXPECT_NE(Tool("file-restore --point " + std::to_string(point) + " " + Q(archive) + " " + Q(target), &out), 0)
        << out;
    EXPECT_NE(out.find("The folder " + target + "/k holds entries"), std::string::npos) << out;
    EXPECT_EQ(State(target), before) << out;
  }
}

TEST(FileRoadChanges, ARestoreKilledAtAnyMomentLeavesNothingTheNextRestoreIntoTheSameTargetKeeps) {
  TempDir dir;
  const std::string source = dir.Join("src");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/pieces") + " " + Q(source + "/sub") + " && head -c 8000000 /dev/urandom | split -b 40000 - " +
               Q(source + "/pieces/p") + " && head -c 16000000 /dev/urandom > " + Q(source + "/sub/big") +
               " && printf small > " + Q(source + "/small") + " && echo ok"),
            "ok\n");
  const std::string archive = dir.Join("a.kfa");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  // The moments are tenths of what a whole restore takes here.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(dir.Join("whole")), &out), 0) << out;
  const auto whole = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(Sh("rm -rf " + Q(dir.Join("whole")) + " && echo ok"), "ok\n");
  int killed = 0;
  for (int moment = 1; moment <= 10; ++moment) {
    SCOPED_TRACE("killed at " + std::to_string(moment) + " tenths of a restore");
    const std::string target = dir.Join("t" + std::to_string(moment));
    const pid_t pid = Start({"file-restore", archive, target}, dir.Join("log"));
    std::this_thread::sleep_for(whole * moment / 11);
    ::kill(pid, SIGKILL);
    if (Wait(pid) == 1000 + SIGKILL) ++killed;
    ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 0) << out;
    EXPECT_EQ(Sh("find " + Q(target) + " -name '*~*~'"), "") << out;
    EXPECT_EQ(Sh("diff -r --no-dereference " + Q(source) + " " + Q(target) + " && echo same"), "same\n") << out;
    ASSERT_EQ(Sh("rm -rf " + Q(target) + " && echo ok"), "ok\n");
  }
  // Most moments fell inside the restore, whatever the machine's speed.
  EXPECT_GT(killed, 0);
}

// Names that hold a backslash, which a Linux name may (a folder "a\\b", one
// "x\\", files "c\\d" and "p\\aa"), restore as any other: into a new target,
// over a standing one, and after a restore killed at any moment, leaving
// none of the restore's own names (its mark, its temporary names) behind.
TEST(FileRoadChanges, NamesWithBackslashesRestoreAndLeaveNothingOfTheRestoreBehind) {
  TempDir dir;
  const std::string source = dir.Join("src");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/a\\b/in") + " " + Q(source + "/x\\") + " " + Q(source + "/\\") +
               " && head -c 4000000 /dev/urandom | split -b 40000 - " + Q(source + "/a\\b/in/p\\") +
               " && head -c 8000000 /dev/urandom > " + Q(source + "/x\\/big\\") + " && printf d > " +
               Q(source + "/a\\b/c\\d") + " && printf y > " + Q(source + "/\\/y") + " && echo ok"),
            "ok\n");
  const std::string archive = dir.Join("a.kfa");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const auto same = [&](const std::string& target, const std::string& said) {
    EXPECT_EQ(Sh("cd " + Q(target) + " && find . -name '*~*'"), "") << said;
    EXPECT_EQ(Sh("diff -r --no-dereference " + Q(source) + " " + Q(target) + " && echo same"), "same\n") << said;
  };
  const auto began = std::chrono::steady_clock::now();
  const std::string fresh = dir.Join("fresh");
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(fresh), &out), 0) << out;
  const auto whole = std::chrono::steady_clock::now() - began;
  same(fresh, out);
  // Over a target where the folders stand and a file is older.
  const std::string standing = dir.Join("standing");
  ASSERT_EQ(Sh("mkdir -p " + Q(standing + "/a\\b/in") + " " + Q(standing + "/x\\") + " && printf old > " +
               Q(standing + "/a\\b/c\\d") + " && printf old > " + Q(standing + "/x\\/big\\") + " && echo ok"),
            "ok\n");
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(standing), &out), 0) << out;
  same(standing, out);
  for (int moment = 1; moment <= 10; ++moment) {
    SCOPED_TRACE("killed at " + std::to_string(moment) + " tenths of a restore");
    const std::string target = dir.Join("t" + std::to_string(moment));
    const pid_t pid = Start({"file-restore", archive, target}, dir.Join("log"));
    std::this_thread::sleep_for(whole * moment / 11);
    ::kill(pid, SIGKILL);
    (void)Wait(pid);  // killed or ended: the next restore is what is judged
    ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 0) << out;
    same(target, out);
  }
}

// The commit of a restore replaces each file at its name in one step: the
// tool stopped at any moment of it finds every file the user had at its
// name, old or new, never only under the temporary name it was kept under
// (which is all a killed restore would leave, and the next restore takes
// for a leftover). Then it runs to its end as a restore not stopped would.
TEST(FileRoadChanges, EachFileARestoreReplacesStandsAtItsNameAtEveryMomentOfItsCommit) {
  TempDir dir;
  const std::string source = dir.Join("src"), target = dir.Join("target");
  constexpr int kFiles = 1000;
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " " + Q(target) + " && cd " + Q(source) + " && for i in $(seq " +
               std::to_string(kFiles) + "); do echo new$i > f$i; done && cd " + Q(target) + " && for i in $(seq " +
               std::to_string(kFiles) + "); do echo old$i > f$i; done && echo ok"),
            "ok\n");
  const std::string archive = dir.Join("a.kfa");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  // The user's names ("f…"; a temporary name begins with a digit or a
  // capital), listed here rather than by a shell, for many looks a second.
  const auto standing = [&] {
    int count = 0;
    if (DIR* folder = ::opendir(target.c_str())) {
      while (const dirent* entry = ::readdir(folder))
        if (entry->d_name[0] == 'f') ++count;
      ::closedir(folder);
    }
    return count;
  };
  const pid_t pid = Start({"file-restore", archive, target}, dir.Join("log"));
  int looks = 0, short_ = 0, status = 0;
  for (;;) {
    ::usleep(1000);
    ::kill(pid, SIGSTOP);
    // Stopped in full before it is looked at: every thread, every rename.
    if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) break;
    ++looks;
    if (standing() != kFiles) ++short_;
    ::kill(pid, SIGCONT);
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(dir.Join("log"));
  EXPECT_GT(looks, 0);
  EXPECT_EQ(short_, 0) << looks << " looks";
  EXPECT_EQ(Sh("diff -r " + Q(source) + " " + Q(target) + " && echo same"), "same\n");
}

// A file of the user's where the point has a folder is set aside while
// the restore writes the folder under a temporary name. Killed then, the
// file is the user's own, which no point holds: the next restore, of a
// point without that folder, puts it back at its name.
TEST(FileRoadChanges, AFileSetAsideForAFolderOfThePointComesBackAfterARestoreKilledMeanwhile) {
  TempDir dir;
  const std::string source = dir.Join("src"), target = dir.Join("target");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/x") + " " + Q(target) + " && cd " + Q(source + "/x") +
               " && for i in $(seq 3000); do echo n$i > f$i; done && printf k > ../keep && printf mine > " +
               Q(target + "/x") + " && echo ok"),
            "ok\n");
  const std::string archive = dir.Join("a.kfa");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Sh("rm -r " + Q(source + "/x") + " && echo ok"), "ok\n");
  ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  // Killed once the file stands aside, a regular file "…~x~" beside the
  // folder the restore makes.
  const auto setAside = [&] {
    bool found = false;
    if (DIR* folder = ::opendir(target.c_str())) {
      while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        found = found || (entry->d_type == DT_REG && name.size() == 11 && name.ends_with("~x~"));
      }
      ::closedir(folder);
    }
    return found;
  };
  bool killed = false;
  for (int attempt = 0; attempt < 5 && !killed; ++attempt) {
    ASSERT_EQ(Sh("cd " + Q(target) + " && rm -rf ./* && printf mine > x && echo ok"), "ok\n");
    const pid_t pid = Start({"file-restore", "--point", "1", archive, target}, dir.Join("log"));
    int status = 0;
    for (;;) {
      ::usleep(200);
      ::kill(pid, SIGSTOP);
      if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) break;
      if (setAside()) {
        ::kill(pid, SIGKILL);
        ::kill(pid, SIGCONT);
        killed = Wait(pid) == 1000 + SIGKILL;
        break;
      }
      ::kill(pid, SIGCONT);
    }
  }
  ASSERT_TRUE(killed);
  ASSERT_EQ(Tool("file-restore --point 2 " + Q(archive) + " " + Q(target), &out), 0) << out;
  EXPECT_EQ(Sh("cat " + Q(target + "/x")), "mine");
  EXPECT_EQ(Sh("find " + Q(target) + " -name '*~*~'"), "");
}

// A path longer than an archive holds (32,767 units; here 170 folders of
// 200-byte names below the source) ends a new backup and an append with
// that reason, naming where the path begins: no archive is left by the
// first, the earlier point stays whole after the second.
TEST(FileRoadChanges, APathLongerThanTheArchiveHoldsEndsTheBackupSayingSo) {
  TempDir dir;
  const std::string source = dir.Join("src"), archive = dir.Join("a.kfa");
  // rm walks a tree of any depth; the temporary folder's own removal
  // goes by paths.
  struct Removal {
    std::string path;
    ~Removal() { (void)Sh("rm -rf " + Q(path)); }
  } removal{source};
  std::string out;
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " && printf keep > " + Q(source + "/keep") + " && echo ok"), "ok\n");
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  // Each level made from the one above (a shell's cd stops at PATH_MAX).
  ASSERT_EQ(Sh("cd " + Q(source) + " && python3 -c \"import os\n"
               "for i in range(170): os.mkdir('0' * 200); os.chdir('0' * 200)\n"
               "open('leaf', 'w').write('deep')\" && echo ok"),
            "ok\n");
  const std::string cause = "is longer than the 32,767 characters a file archive holds of a path";
  const std::string other = dir.Join("b.kfa");
  EXPECT_EQ(Tool("file-backup " + Q(other) + " " + Q(source + "/"), &out), 26) << out;
  EXPECT_NE(out.find("cause: The path " + source + "/000"), std::string::npos) << out;
  EXPECT_NE(out.find(cause), std::string::npos) << out;
  EXPECT_EQ(out.find("Not enough memory"), std::string::npos) << out;
  EXPECT_EQ(Sh("ls " + Q(dir.Path()) + " | grep -c kfa"), "1\n") << out;
  EXPECT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out), 26) << out;
  EXPECT_NE(out.find(cause), std::string::npos) << out;
  EXPECT_EQ(Tool("info " + Q(archive), &out), 0) << out;
  EXPECT_EQ(out.find("\n2 "), std::string::npos) << out;
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(dir.Join("back")), &out), 0) << out;
  EXPECT_EQ(Sh("ls " + Q(dir.Join("back")) + " && cat " + Q(dir.Join("back/keep"))), "keep\nkeep");
}

// What a restore keeps in a folder it writes into while a temporary name of
// its own may stand there.
constexpr const char* kRestoreMarkText = "kestrom: a restore writes into this folder under temporary names\\n";

// A restore killed after it made its mark and before the mark's text was
// in it leaves the mark empty, or holding the start of its text; its
// temporary names may stand beside it. The next restore takes such a mark
// for the killed one's, as one of the whole text, and clears both; a file
// at the mark's name holding anything else is the user's, and so is what
// stands beside it.
TEST(FileRoadChanges, AMarkAKilledRestoreLeftHalfWrittenIsTakenOverAsAWholeOne) {
  TempDir dir;
  const std::string source = dir.Join("src"), archive = dir.Join("a.kfa");
  std::string out;
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/sub") + " && printf small > " + Q(source + "/small") + " && printf s > " +
               Q(source + "/sub/s") + " && echo ok"),
            "ok\n");
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const struct {
    std::string mark;  // as printf writes it
    bool killed;       // the restore's: it goes, with the leftover beside it
  } cases[] = {
      {"", true},
      {"kestrom: a re", true},
      {kRestoreMarkText, true},
      {"kestrom: mine", false},
      {std::string(kRestoreMarkText) + "more", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mark);
    const std::string target = dir.Join("t" + std::to_string(++n));
    ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 0) << out;
    ASSERT_EQ(Sh("printf '" + c.mark + "' > " + Q(target + "/~kestrom-restore~") + " && printf left > " +
                 Q(target + "/0123ABCD~small~") + " && echo ok"),
              "ok\n");
    ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 0) << out;
    if (c.killed) {
      EXPECT_EQ(Sh("find " + Q(target) + " -name '*~*~'"), "") << out;
    } else {
      EXPECT_EQ(Sh("cd " + Q(target) + " && cat 0123ABCD~small~ && rm 0123ABCD~small~ '~kestrom-restore~'"), "left")
          << out;
    }
    EXPECT_EQ(Sh("diff -r --no-dereference " + Q(source) + " " + Q(target) + " && echo same"), "same\n") << out;
  }
}

// A user's entries named as the restore names its temporary files, kept
// aside entries, its mark and an archive's lock file, in the SOURCE and
// in a TARGET that no killed restore wrote into, are the user's: a
// restore over them removes, renames or skips none.
TEST(FileRoadChanges, EntriesNamedLikeTheToolsOwnAreTheUsersAndStay) {
  TempDir dir;
  const std::string source = dir.Join("src"), archive = dir.Join("a.kfa"), target = dir.Join("t");
  std::string out;
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/d") + " && printf foo > " + Q(source + "/d/foo") + " && printf bar > " +
               Q(source + "/d/bar") + " && printf s1 > " + Q(source + "/d/ABCDEFGH~bar~") + " && printf s2 > " +
               Q(source + "/~kestrom-restore~") + " && printf s3 > " + Q(source + "/d/~kestrom-lock-a.kfa") +
               " && cp -a " + Q(source) + " " + Q(target) + " && echo ok"),
            "ok\n");
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  // The target's own: a file and a folder of a temporary name's form whose
  // middles are items of the point, folders of the form a restore gives a
  // folder it makes (the eighth unit "W") for a folder and a file of the
  // point, a file at the mark's name, and files the restore replaces.
  ASSERT_EQ(Sh("printf u1 > " + Q(target + "/d/ABCDEFGH~foo~") + " && mkdir " + Q(target + "/d/0123ABCD~bar~") +
               " && printf u2 > " + Q(target + "/d/0123ABCD~bar~/x") + " && printf u3 > " +
               Q(target + "/d/~kestrom-restore~") + " && mkdir " + Q(target + "/ABCDEFGW~d~") + " " +
               Q(target + "/d/0123ABCW~bar~") + " && printf u4 > " + Q(target + "/ABCDEFGW~d~/foo") +
               " && printf u5 > " + Q(target + "/d/0123ABCW~bar~/y") + " && printf new > " + Q(target + "/d/foo") +
               " && printf new > " + Q(target + "/d/ABCDEFGH~bar~") + " && echo ok"),
            "ok\n");
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 0) << out;
  EXPECT_EQ(Sh("cd " + Q(target) + " && cat ABCDEFGW~d~/foo && rm -r ABCDEFGW~d~ && cd d && cat ABCDEFGH~foo~ "
               "0123ABCD~bar~/x '~kestrom-restore~' 0123ABCW~bar~/y && rm -r ABCDEFGH~foo~ 0123ABCD~bar~ "
               "'~kestrom-restore~' 0123ABCW~bar~"),
            "u4u1u2u3u5")
      << out;
  EXPECT_EQ(Sh("diff -r --no-dereference " + Q(source) + " " + Q(target) + " && echo same"), "same\n") << out;
}

// The folders a restore makes into a new target stand under temporary names
// until its commit: killed at any moment, it leaves only names the next
// restore into the same target clears, whether that restores the point the
// killed one was restoring or another.
TEST(FileRoadChanges, ARestoreIntoNewFoldersKilledAtAnyMomentLeavesNothingARestoreOfAnotherPointKeeps) {
  TempDir dir;
  const std::string source = dir.Join("src");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/many/deep") + " " + Q(source + "/sub") +
               " && head -c 3000000 /dev/urandom | split -a 3 -b 1500 - " + Q(source + "/many/f") +
               " && head -c 300000 /dev/urandom | split -b 1000 - " + Q(source + "/many/deep/g") +
               " && head -c 4000000 /dev/urandom > " + Q(source + "/sub/big") + " && printf small > " +
               Q(source + "/small") + " && cp -a " + Q(source) + " " + Q(dir.Join("p1")) + " && echo ok"),
            "ok\n");
  const std::string archive = dir.Join("a.kfa");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  // The second point: the same names, many of them with other bytes and
  // sizes (a finished restore of either point is then what a restore of
  // the other writes over in full).
  ASSERT_EQ(Sh("cd " + Q(source) + " && for f in many/fa* many/deep/ga*; do head -c 700 /dev/urandom > \"$f\"; done"
               " && printf changed > small && head -c 100000 /dev/urandom > sub/big && cp -a " + Q(source) + " " +
               Q(dir.Join("p2")) + " && echo ok"),
            "ok\n");
  ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(dir.Join("whole")), &out), 0) << out;
  const auto whole = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(Sh("rm -rf " + Q(dir.Join("whole")) + " && echo ok"), "ok\n");
  int killed = 0;
  for (int moment = 1; moment <= 7; moment += 2) {
    for (const int point : {1, 2}) {
      const int other = 3 - point;
      SCOPED_TRACE("point " + std::to_string(point) + " killed at " + std::to_string(moment) +
                   " eighths of a restore, then point " + std::to_string(other));
      const std::string target = dir.Join("t");
      const pid_t pid = Start({"file-restore", "--point", std::to_string(point), archive, target}, dir.Join("log"));
      std::this_thread::sleep_for(whole * moment / 8);
      ::kill(pid, SIGKILL);
      if (Wait(pid) == 1000 + SIGKILL) ++killed;
      ASSERT_EQ(Tool("file-restore --point " + std::to_string(other) + " " + Q(archive) + " " + Q(target), &out), 0)
          << out;
      EXPECT_EQ(Sh("find " + Q(target) + " -name '*~*~'"), "") << out;
      EXPECT_EQ(Sh("diff -r --no-dereference " + Q(dir.Join("p" + std::to_string(other))) + " " + Q(target) +
                   " && echo same"),
                "same\n")
          << out;
      ASSERT_EQ(Sh("rm -rf " + Q(target) + " && echo ok"), "ok\n");
    }
  }
  // Most moments fell inside the restore, whatever the machine's speed.
  EXPECT_GT(killed, 0);
}

TEST(FileRoadChanges, AFolderAKilledCommitSetAsideGoesBackOrGoesAndNothingElseIsTouched) {
  TempDir dir;
  const std::string source = dir.Join("src");
  // The older point has the file x, the newer one a folder x: restoring
  // the older point sets the folder aside until the commit ends.
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " && printf one > " + Q(source + "/x") + " && printf o > " +
               Q(source + "/other") + " && cp -a " + Q(source) + " " + Q(dir.Join("ref1")) + " && echo ok"),
            "ok\n");
  const std::string archive = dir.Join("a.kfa");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Sh("rm " + Q(source + "/x") + " && mkdir " + Q(source + "/x") + " && printf in > " + Q(source + "/x/in") +
               " && echo ok"),
            "ok\n");
  ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const std::string target = dir.Join("t");
  // Where the commit was killed: before the file took the name (the folder
  // is all there is) or after it (both stand). A folder of that form whose
  // middle names no item of the point is the user's and stays.
  for (const bool fileInPlace : {false, true}) {
    SCOPED_TRACE(fileInPlace ? "killed after the file took its name" : "killed before the file took its name");
    // The killed restore's mark stays in the folder it wrote into.
    ASSERT_EQ(Sh("rm -rf " + Q(target) + " && cp -a " + Q(dir.Join("ref1")) + " " + Q(target) + " && rm " +
                 Q(target + "/x") + " && printf '" + kRestoreMarkText + "' > " + Q(target + "/~kestrom-restore~") +
                 " && cp -a " + Q(source + "/x") + " " + Q(target + "/ABCDEFGH~x~") + " && mkdir -p " +
                 Q(target + "/ABCDEFGH~nothing~") + " && printf mine > " + Q(target + "/ABCDEFGH~nothing~/m") +
                 (fileInPlace ? " && printf one > " + Q(target + "/x") : std::string()) + " && echo ok"),
              "ok\n");
    ASSERT_EQ(Tool("file-restore --point 1 " + Q(archive) + " " + Q(target), &out), 0) << out;
    EXPECT_EQ(Sh("cat " + Q(target + "/ABCDEFGH~nothing~/m") + " && rm -r " + Q(target + "/ABCDEFGH~nothing~")), "mine")
        << out;
    EXPECT_EQ(Sh("diff -r --no-dereference " + Q(dir.Join("ref1")) + " " + Q(target) + " && echo same"), "same\n") << out;
  }
}

// A hard link the commit cannot make on a full target (tmpfs counts each
// link against its inodes) fails the restore with that cause beside the
// name.
TEST(FileRoadChanges, ACommitThatRunsOutOfRoomSaysSo) {
  ASSERT_EQ(geteuid(), 0u) << "the full target is a tmpfs of few inodes";
  TempDir dir;
  const std::string source = dir.Join("src"), target = dir.Join("t"), archive = dir.Join("a.kfa");
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " " + Q(target) + " && printf a > " + Q(source + "/a") + " && ln " +
               Q(source + "/a") + " " + Q(source + "/b") + " && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  // The root, the restore's mark and the file: no room for the link.
  ASSERT_EQ(Sh("mount -t tmpfs -o nr_inodes=3 tmpfs " + Q(target) + " && echo ok"), "ok\n");
  const int code = Tool("file-restore " + Q(archive) + " " + Q(target), &out);
  const std::string left = Sh("find " + Q(target) + " -mindepth 1");
  ASSERT_EQ(Sh("umount " + Q(target) + " && echo ok"), "ok\n");
  EXPECT_EQ(code, 26) << out;
  const std::size_t named = out.find("could not be committed: " + target + "/a.; cause: ");
  EXPECT_NE(named, std::string::npos) << out;
  EXPECT_NE(out.find("There is not enough space on the disk.", named), std::string::npos) << out;
  // The file the commit had placed goes again, and the restore's mark goes
  // too: a failed restore leaves nothing.
  EXPECT_EQ(left, "");
}

// A commit that fails after it placed a file over one of the user's and a
// new one beside it (the hard link finds no inode left) takes both back:
// TARGET is as it stood before the restore (diff -r), the user's file with
// its own content, and the failure is told with its cause.
TEST(FileRoadChanges, ACommitThatFailsPartwayLeavesTheTargetAsItStood) {
  ASSERT_EQ(geteuid(), 0u) << "the full target is a tmpfs of few inodes";
  TempDir dir;
  const std::string source = dir.Join("src"), target = dir.Join("t"), before = dir.Join("before");
  const std::string archive = dir.Join("a.kfa");
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " " + Q(target) + " && printf new > " + Q(source + "/a") + " && ln " +
               Q(source + "/a") + " " + Q(source + "/b") + " && printf d > " + Q(source + "/d") + " && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  // The root, the user's a and c, the restore's mark, and the temporary a
  // and d: no inode left for the link.
  ASSERT_EQ(Sh("mount -t tmpfs -o nr_inodes=6 tmpfs " + Q(target) + " && printf old > " + Q(target + "/a") +
               " && printf mine > " + Q(target + "/c") + " && touch -d @1600000000 " + Q(target + "/a") +
               " && touch -d @1500000000 " + Q(target) + " && cp -a " + Q(target) + " " + Q(before) + " && echo ok"),
            "ok\n");
  const int code = Tool("file-restore " + Q(archive) + " " + Q(target), &out);
  const std::string diff = Sh("diff -r " + Q(before) + " " + Q(target) + " && echo same");
  // The user's file and TARGET itself, which the restore wrote into, keep
  // their modification times.
  const std::string times = Sh("stat -c %Y " + Q(target + "/a") + " " + Q(target));
  ASSERT_EQ(Sh("umount " + Q(target) + " && echo ok"), "ok\n");
  EXPECT_EQ(code, 26) << out;
  EXPECT_NE(out.find("could not be committed: "), std::string::npos) << out;
  EXPECT_NE(out.find("There is not enough space on the disk."), std::string::npos) << out;
  EXPECT_EQ(diff, "same\n") << out;
  EXPECT_EQ(times, "1600000000\n1500000000\n");
}

// A failed backup's first line after its result is what stopped it, not a
// step it could not take on the way out.
TEST(FileRoadChanges, AFailedBackupsFirstLineIsItsCause) {
  ASSERT_EQ(geteuid(), 0u) << "the full disk is a tmpfs of 2 MiB";
  TempDir dir;
  const std::string source = dir.Join("src"), full = dir.Join("full"), archive = dir.Join("A.kfa");
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " " + Q(full) + " && head -c 5000000 /dev/urandom > " + Q(source + "/f") +
               " && mount -t tmpfs -o size=2m tmpfs " + Q(full) + " && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  // An archive of one small file on the full disk, for an append that
  // fills it.
  ASSERT_EQ(Sh("mkdir " + Q(dir.Join("small")) + " && printf a > " + Q(dir.Join("small/a")) + " && echo ok"), "ok\n");
  ASSERT_EQ(Tool("file-backup " + Q(full + "/C.kfa") + " " + Q(dir.Join("small/")), &out), 0) << out;
  const struct {
    std::string arguments, cause;
  } cases[] = {
      {"file-backup " + Q(full + "/B.kfa") + " " + Q(source + "/"), "There is not enough space on the disk."},
      {"file-backup --append " + Q(full + "/C.kfa") + " " + Q(source + "/"), "There is not enough space on the disk."},
      {"file-backup --append --volume-index 9 " + Q(archive) + " " + Q(source + "/"),
       "The append's new volume would be volume 2 of the archive, below volume 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(Tool(c.arguments, &out), 26) << out;
    const std::size_t result = out.find(" ended with result 26\n");
    ASSERT_NE(result, std::string::npos) << out;
    const std::size_t first = out.find('\n', result) + 1;
    EXPECT_EQ(out.compare(first, 14 + c.cause.size(), "kestrom-host: " + c.cause), 0) << out;
    // The archive writer's cut back, which such a target does not take, is
    // no cause of its own.
    EXPECT_EQ(out.find("not supported"), std::string::npos) << out;
  }
  // The full disk's archive keeps its point.
  EXPECT_EQ(Tool("info " + Q(full + "/C.kfa"), &out), 0) << out;
  EXPECT_NE(out.find("\n1 "), std::string::npos) << out;
  EXPECT_EQ(out.find("\n2 "), std::string::npos) << out;
  EXPECT_EQ(Sh("umount " + Q(full)), "");
}

// A failed append leaves beside the archive what it found there: no lock
// file beside an archive of one volume (none was there, and a new backup
// leaves none), the published record beside one of more, byte for byte;
// the next append and `info` go on from it.
TEST(FileRoadChanges, AFailedAppendLeavesTheLockFileAsItFoundIt) {
  ASSERT_EQ(geteuid(), 0u) << "the full disk is a tmpfs of 2 MiB";
  TempDir dir;
  const std::string source = dir.Join("src"), big = dir.Join("big"), full = dir.Join("full");
  const std::string archive = full + "/C.kfa";
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " " + Q(big) + " " + Q(full) + " && printf a > " + Q(source + "/a") +
               " && head -c 5000000 /dev/urandom > " + Q(big + "/f") + " && mount -t tmpfs -o size=2m tmpfs " +
               Q(full) + " && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const std::string alone = Sh("ls -A " + Q(full));
  EXPECT_EQ(alone, "C.kfa\n");
  EXPECT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(big + "/"), &out), 26) << out;
  EXPECT_EQ(Sh("ls -A " + Q(full)), alone) << out;
  ASSERT_EQ(Sh("printf b > " + Q(source + "/b")), "");
  ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const std::string lock = Sh("ls -A " + Q(full) + " | grep '^~kestrom-lock-'");
  ASSERT_FALSE(lock.empty()) << Sh("ls -A " + Q(full));
  const std::string lockPath = full + "/" + lock.substr(0, lock.size() - 1);
  ASSERT_EQ(Sh("stat -c %s " + Q(lockPath) + " && cp " + Q(lockPath) + " " + Q(dir.Join("record"))), "24\n");
  EXPECT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(big + "/"), &out), 26) << out;
  EXPECT_EQ(Sh("cmp " + Q(lockPath) + " " + Q(dir.Join("record")) + " && ls -A " + Q(full)),
            "C.kfa\nC2.kfa\n" + lock)
      << out;
  ASSERT_EQ(Tool("info " + Q(archive), &out), 0) << out;
  EXPECT_NE(out.find("\n2 "), std::string::npos) << out;
  EXPECT_EQ(out.find("\n3 "), std::string::npos) << out;
  ASSERT_EQ(Sh("printf c > " + Q(source + "/c")), "");
  EXPECT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  EXPECT_EQ(Sh("umount " + Q(full)), "");
}

// A SOURCE that names nothing to back up ends 17 with the words of why:
// one that is not there, and one ending in "/" that names a file or a
// link to one ("Not a directory", as tar says), not only that there are
// no files. Nothing is written.
TEST(FileRoadChanges, ASourceThatNamesNoFolderOrNothingSaysWhy) {
  TempDir dir;
  ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && printf x > f && ln -s f fl && ln -s nowhere dangling && echo ok"), "ok\n");
  const struct {
    const char* source;
    const char* why;
  } cases[] = {
      {"fl/", "Not a directory"},
      {"f/", "Not a directory"},
      {"fl/.", "Not a directory"},
      {"missing", "No such file or directory"},
      {"missing/", "No such file or directory"},
      {"dangling/", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::string out;
    EXPECT_EQ(Tool("file-backup " + Q(dir.Join("none.kfa")) + " " + Q(dir.Join(c.source)), &out), 17) << out;
    EXPECT_NE(out.find("No files to backup."), std::string::npos) << out;
    EXPECT_NE(out.find("Cannot back up " + dir.Join(c.source) + ": " + c.why + "."), std::string::npos) << out;
    EXPECT_EQ(Sh("ls -A " + Q(dir.Path()) + " | grep -c none"), "0\n") << out;
  }
}

// "." and ".." name a folder by its content, as "DIR/" does: the folder
// and everything below it. A folder on the way that is not there leaves
// no SOURCE, though "nosuch/.." reads as "." by its text alone.
TEST(FileRoadChanges, ASourceEndingInDotOrDotDotIsTheFolderAndEverythingBelowIt) {
  TempDir dir;
  const std::string real = dir.Join("real");
  ASSERT_EQ(Sh("mkdir -p " + Q(real + "/sub/deeper") + " " + Q(dir.Join("other")) + " && printf one > " +
               Q(real + "/one") + " && printf two > " + Q(real + "/sub/deeper/two") + " && ln -s one " +
               Q(real + "/sub/l") + " && ln -s real " + Q(dir.Join("link")) + " && printf not-this > " +
               Q(dir.Join("other/x")) + " && echo ok"),
            "ok\n");
  const struct {
    std::string folder, source;  // run in `folder`
  } sources[] = {
      {real, "."},
      {real + "/sub", ".."},
      {real, "sub/.."},
      {dir.Path(), "real/sub/deeper/../.."},
      {dir.Path(), "real/."},
      {dir.Path(), "link/."},
      {dir.Path(), real + "/./."},
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.folder + ": " + source.source);
    const std::string number = std::to_string(&source - sources);
    const std::string archive = dir.Join("a" + number + ".kfa"), target = dir.Join("t" + number);
    std::string out;
    ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source.source), &out,
                   ("cd " + Q(source.folder) + " && KESTROM_NO_FILE_FLUSH=1 " KESTROM_HOST_TOOL).c_str()),
              0)
        << out;
    ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 0) << out;
    EXPECT_EQ(Sh("diff -r --no-dereference " + Q(real) + " " + Q(target) + " && echo same"), "same\n") << out;
  }
  for (const std::string source : {"nosuch/..", "nosuch/../", "nosuch/../other/", "one/."}) {
    SCOPED_TRACE(source);
    std::string out;
    EXPECT_EQ(Tool("file-backup " + Q(dir.Join("none.kfa")) + " " + Q(source), &out,
                   ("cd " + Q(real) + " && KESTROM_NO_FILE_FLUSH=1 " KESTROM_HOST_TOOL).c_str()),
              17)
        << out;
    EXPECT_NE(out.find("No files to backup."), std::string::npos) << out;
    EXPECT_EQ(Sh("ls -A " + Q(dir.Path()) + " | grep -c none"), "0\n") << out;
  }
}

// A disk that fills while the restore writes (after its check of the room
// it needs passed): the full disk is the first line, with the item it met
// it on, no cancel appears in what is said, and the target is as it was.
TEST(FileRoadChanges, ADiskThatFillsDuringARestoreIsItsFirstLineAndTheTargetStays) {
  ASSERT_EQ(geteuid(), 0u) << "the target is a tmpfs of 24 MiB";
  TempDir dir;
  const std::string source = dir.Join("src"), full = dir.Join("full"), archive = dir.Join("a.kfa");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/sub") + " " + Q(full) + " && head -c 8000000 /dev/urandom > " +
               Q(source + "/big") + " && head -c 8000000 /dev/urandom > " + Q(source + "/sub/second") +
               " && mount -t tmpfs -o size=24m tmpfs " + Q(full) + " && mkdir " + Q(full + "/target") +
               " && printf mine > " + Q(full + "/target/big") + " && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const std::string before = State(full + "/target");
  const std::string fill = "dd if=/dev/zero of=" + Q(full + "/filler") + " bs=64k status=none 2>/dev/null; true";
  bool changed = false;
  int result = -1;
  std::string log;
  for (int attempt = 0; attempt < 4 && !changed; ++attempt) {
    ASSERT_EQ(Sh("rm -f " + Q(full + "/filler") + " && echo ok"), "ok\n");
    log = dir.Join("log" + std::to_string(attempt));
    // Stopped once its files hold between 1 and 12 of their 16 MB: the
    // position of its read of the archive said nothing of its writes (read
    // ahead, it could lie in the middle with every file written).
    changed = ChangingMidWrite({"file-restore", archive, full + "/target"}, full, 1ll << 20, 12ll << 20, fill, log,
                               result);
  }
  const std::string said = ReadFile(log);
  EXPECT_TRUE(changed) << "the restore's writes were never seen halfway " << said;
  EXPECT_EQ(result, 26) << said;
  const std::size_t ended = said.find(" ended with result 26\n");
  ASSERT_NE(ended, std::string::npos) << said;
  const std::size_t first = said.find('\n', ended) + 1;
  EXPECT_EQ(said.compare(first, 53, "kestrom-host: There is not enough space on the disk. "), 0) << said;
  EXPECT_NE(said.find("(the item " + source + "/"), std::string::npos) << said;
  EXPECT_EQ(said.find("Cancelled."), std::string::npos) << said;
  EXPECT_EQ(State(full + "/target"), before) << said;
  EXPECT_EQ(Sh("umount " + Q(full)), "");
}

// A file system that runs out of inodes with most of its data room free
// answers ENOSPC as a full one does: the first line says which ran out, and
// a target that stood keeps all it held, one the restore made goes again.
TEST(FileRoadChanges, AFileSystemOutOfInodesDuringARestoreSaysSoAndTheTargetStays) {
  ASSERT_EQ(geteuid(), 0u) << "the target is an ext4 of 64 inodes on a loop device";
  TempDir dir;
  const std::string source = dir.Join("src"), image = dir.Join("fs.img"), fs = dir.Join("fs"),
                    archive = dir.Join("a.kfa");
  // Unmounted whatever happens, before the folder goes.
  struct Unmount {
    std::string path;
    ~Unmount() { (void)Sh("umount " + Q(path) + " 2>/dev/null"); }
  } unmount{fs};
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/sub") + " " + Q(fs) + " && cd " + Q(source) +
               " && for i in $(seq 1 60); do echo $i > f$i; echo $i > sub/g$i; done && truncate -s 16M " + Q(image) +
               " && mkfs.ext4 -q -N 64 -F " + Q(image) + " >/dev/null && mount -o loop " + Q(image) + " " + Q(fs) +
               " && mkdir " + Q(fs + "/target") + " && printf mine > " + Q(fs + "/target/f5") + " && printf own > " +
               Q(fs + "/own") + " && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const std::string before = State(fs);
  for (const char* target : {"target", "new/deeper"}) {
    SCOPED_TRACE(target);
    const int result = Tool("file-restore " + Q(archive) + " " + Q(fs + "/" + target), &out);
    EXPECT_EQ(result, 26) << out;
    const std::size_t ended = out.find(" ended with result 26\n");
    ASSERT_NE(ended, std::string::npos) << out;
    const std::string first = out.substr(out.find('\n', ended) + 1);
    EXPECT_EQ(first.rfind("kestrom-host: There is not enough space on the disk.; cause: No free inode is left on the "
                          "file system that holds " + fs + "/" + target + ": ",
                          0),
              0u)
        << out;
    EXPECT_EQ(State(fs), before) << out;
  }
  EXPECT_EQ(Sh("umount " + Q(fs) + " && e2fsck -fn " + Q(image) + " >/dev/null 2>&1 && echo clean"), "clean\n");
}

// A name with a line feed or an escape sequence in a warning is one line
// that writes them out as text: no line of the tool's worded by the name,
// nothing the terminal takes for a command, and one warning counted.
TEST(FileRoadChanges, AWarningNamingAnEntryWithControlCharactersIsOneLineThatWritesThemOut) {
  struct Case {
    const char* name;
    const char* entry;
    const char* shown;
  };
  const Case cases[] = {
      {"line feed", "evil\nkestrom-host: forged line", "evil\\nkestrom-host: forged line"},
      {"escape sequences", "\x1b]0;title\x07\x1b[2Jx", "\\x1b]0;title\\x07\\x1b[2Jx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string source = dir.Join("src"), archive = dir.Join("a.kfa");
    // A link to a folder the backup does not enter is warned about, by name.
    ASSERT_EQ(Sh("mkdir " + Q(source) + " && echo ok"), "ok\n");
    ASSERT_EQ(::symlink("/", (source + "/" + c.entry).c_str()), 0);
    std::string out;
    ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source), &out), 0) << out;
    EXPECT_NE(out.find("kestrom-host: 1 warning\n"), std::string::npos) << out;
    EXPECT_NE(out.find("kestrom-host: warning: The link " + source + "/" + c.shown + " leads outside the backup"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("\nkestrom-host: forged"), std::string::npos) << out;
    EXPECT_EQ(out.find_first_of("\x1b\x07"), std::string::npos) << out;
  }
}

}  // namespace file_road_changes_test

namespace file_road_changes_test {

// A file system of 128-byte inodes, whose times keep whole seconds.
class SecondsFs {
 public:
  explicit SecondsFs(const TempDir& dir) : m_path(dir.Join("fs")) {
    const std::string image = dir.Join("fs.img");
    m_ok = Sh("truncate -s 16M " + Q(image) + " && mkfs.ext4 -q -I 128 " + Q(image) + " >/dev/null 2>&1; mkdir " +
              Q(m_path) + " && mount -o loop " + Q(image) + " " + Q(m_path) + " && echo ok") == "ok\n";
  }
  ~SecondsFs() {
    if (m_ok) (void)Sh("umount " + Q(m_path));
  }
  SecondsFs(const SecondsFs&) = delete;
  SecondsFs& operator=(const SecondsFs&) = delete;
  bool Ok() const { return m_ok; }
  std::string Join(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
  bool m_ok = false;
};

TEST(FileRoadChanges, AnEntryMovedIntoAFolderListedAlreadyOnAFileSystemOfWholeSecondsNamesThatFolder) {
  ASSERT_EQ(geteuid(), 0u) << "the source is an ext4 of 128-byte inodes on a loop device";
  TempDir dir;
  SecondsFs fs(dir);
  ASSERT_TRUE(fs.Ok());
  ExpectAnEntryMovedIntoAListedFolderNamesIt(dir, fs.Join("src"), "file", true);
}

// A file rewritten just after the backup read it, in the same second on a
// file system whose times keep whole seconds, keeps its size, times and
// change time: the append after it took it for unchanged, and its point
// restored the bytes read before without a word. A file read within two
// seconds of its change there is read again by the next append.
TEST(FileRoadChanges, AFileRewrittenWithinItsTimesGrainAfterItsReadIsReadAgainByTheNextAppend) {
  ASSERT_EQ(geteuid(), 0u) << "the source is an ext4 of 128-byte inodes on a loop device";
  TempDir dir;
  SecondsFs fs(dir);
  ASSERT_TRUE(fs.Ok());
  const std::string source = fs.Join("src"), file = source + "/f";
  ASSERT_EQ(Sh("mkdir " + Q(source) + " && printf kept > " + Q(source + "/other") + " && echo ok"), "ok\n");
  std::string archive, out;
  bool sameSecond = false;
  // The read and the rewrite must fall in one second: begun just after a
  // second starts, they do unless the machine stalls, and then it is tried
  // again.
  for (int attempt = 0; attempt < 3 && !sameSecond; ++attempt) {
    archive = dir.Join("a" + std::to_string(attempt) + ".kfa");
    ASSERT_EQ(Sh("python3 -c 'import time; time.sleep(1.02 - time.time() % 1)' && rm -f " + Q(file) + " " +
                 Q(file + "2") + " && printf 'state one' > " + Q(file) + " && ln " + Q(file) + " " + Q(file + "2") +
                 " && echo ok"),
              "ok\n");
    const std::string before = Sh("stat -c '%Y %Z' " + Q(file));
    ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
    ASSERT_EQ(Sh("printf 'state two' | dd of=" + Q(file) + " conv=notrunc status=none && echo ok"), "ok\n");
    sameSecond = Sh("stat -c '%Y %Z' " + Q(file)) == before;
  }
  ASSERT_TRUE(sameSecond) << "the rewrite never fell in the second of the read";
  ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const struct {
    int point;
    const char* bytes;
  } points[] = {{1, "state one"}, {2, "state two"}};
  for (const auto& point : points) {
    SCOPED_TRACE(point.point);
    const std::string target = dir.Join("back" + std::to_string(point.point));
    ASSERT_EQ(Tool("file-restore --point " + std::to_string(point.point) + " " + Q(archive) + " " + Q(target), &out),
              0)
        << out;
    EXPECT_EQ(Sh("cat " + Q(target + "/f") + " && echo && cat " + Q(target + "/f2") + " && echo && cat " +
                 Q(target + "/other")),
              Testing::Cat(point.bytes, "\n", point.bytes, "\nkept"));
    EXPECT_EQ(Sh("stat -c %h " + Q(target + "/f")), "2\n");
  }
}


// On a file system whose times keep whole seconds, a folder whose times lie
// within two seconds of its listing is named, as a change in that second
// would leave them as they were. A modification time set ahead of the
// clock (touch -d; ext's 128-byte inodes hold up to 2038) is no change
// made then: that folder is left unnamed, as one set back is.
TEST(FileRoadChanges, AFolderDatedAheadOnAFileSystemOfWholeSecondsIsNotNamedAsChangedAtTheListing) {
  ASSERT_EQ(geteuid(), 0u) << "the source is an ext4 of 128-byte inodes on a loop device";
  TempDir dir;
  SecondsFs fs(dir);
  ASSERT_TRUE(fs.Ok());
  const std::string source = fs.Join("src");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/ahead") + " " + Q(source + "/behind") + " && printf a > " +
               Q(source + "/ahead/f") + " && printf b > " + Q(source + "/behind/g") + " && touch -d '2037-06-01' " +
               Q(source + "/ahead") + " && touch -d '2001-01-01' " + Q(source + "/behind") + " " + Q(source) +
               " && sleep 2.1 && mkdir " + Q(source + "/fresh") + " && touch -d '2001-01-01' " + Q(source) +
               " && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(dir.Join("a.kfa")) + " " + Q(source + "/"), &out), 0) << out;
  EXPECT_EQ(out.find(source + "/ahead"), std::string::npos) << out;
  EXPECT_EQ(out.find(source + "/behind"), std::string::npos) << out;
  // Made just now, a folder is named all the same.
  EXPECT_NE(out.find("The folder " + source + "/fresh changed within a second of the backup's listing"),
            std::string::npos)
      << out;
}

}  // namespace file_road_changes_test
