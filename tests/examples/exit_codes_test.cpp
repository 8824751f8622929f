// The README's table of the host tool's exit codes is what the tool
// returns: each code the table lists is given by the case the table names
// for it, run here (66, a boot repair left incomplete, needs a Linux disk
// and is shown by the boot repair's own test, which the table names), and
// the table lists no code that has no case.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace exit_codes_test {

using HostTest::TempDir;

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }
std::string Sh(const std::string& command) { return HostTest::Capture(Testing::Cat(command, " 2>&1")); }

// `before`: shell words before the tool's (a limit, variables).
int Tool(const std::string& arguments, std::string* output, const std::string& before = std::string()) {
  int status = -1;
  *output = HostTest::Capture(before + "KESTROM_NO_FILE_FLUSH=1 " +
                                  Testing::Cat(KESTROM_HOST_TOOL, " ", arguments, " 2>&1"),
                              &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// The tool started with --progress, sent SIGINT at its first progress line.
int Interrupted(const std::string& arguments) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    const std::string command = "exec " + std::string(KESTROM_HOST_TOOL) + " --progress " + arguments;
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  FILE* err = ::fdopen(fds[0], "r");
  char line[512];
  bool sent = false;
  while (std::fgets(line, sizeof line, err) != nullptr) {
    if (!sent && std::strncmp(line, "progress:", 9) == 0) {
      ::kill(pid, SIGINT);
      sent = true;
    }
  }
  std::fclose(err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!sent) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// The codes of the README's exit-code table, with the text of each row.
std::map<int, std::string> TableOfReadme() {
  std::ifstream in(Testing::Cat(KESTROM_EXAMPLES_DIR, "/../README.md"));
  std::map<int, std::string> rows;
  std::string line;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (line.rfind("| code | meaning |", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    if (line.rfind("|---", 0) == 0) continue;
    if (line.rfind("| ", 0) != 0) break;
    rows[std::stoi(line.substr(2))] = line;
  }
  return rows;
}

TEST(ExitCodes, EveryCodeOfTheReadmesTableIsWhatItsCaseGives) {
  TempDir dir;
  const std::string image = dir.Join("d.img");
  const std::string disk = dir.Join("d.kst");
  const std::string files = dir.Join("f.kfa");
  const std::string source = dir.Join("s");
  std::string out;
  ASSERT_EQ(Sh("truncate -s 16M " + Q(image) + " && printf 'label: dos\\n,,83\\n' | sfdisk -q " + Q(image) +
               " && mkdir -p " + Q(source) + " && printf a > " + Q(source + "/a") + " && touch " +
               Q(dir.Join("a-file")) + " && ln -s " + Q(dir.Join("nowhere")) + " " + Q(dir.Join("dangling"))),
            "");
  ASSERT_EQ(Tool("backup " + Q(disk) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(Tool("file-backup " + Q(files) + " " + Q(source + "/"), &out), 0) << out;
  // Copies to damage: a volume header, and a cut newest volume.
  ASSERT_EQ(Sh("cp " + Q(disk) + " " + Q(dir.Join("h.kst")) + " && printf XXXXXXXX | dd of=" + Q(dir.Join("h.kst")) +
               " bs=1 seek=8 conv=notrunc status=none && cp " + Q(files) + " " + Q(dir.Join("c.kfa"))),
            "");
  ASSERT_EQ(Tool("file-backup --append " + Q(dir.Join("c.kfa")) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Sh("truncate -s -10 " + Q(dir.Join("c2.kfa"))), "");
  // And one whose older volume is cut inside its data.
  ASSERT_EQ(Sh("cp " + Q(files) + " " + Q(dir.Join("v.kfa"))), "");
  ASSERT_EQ(Tool("file-backup --append " + Q(dir.Join("v.kfa")) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Sh("truncate -s 40 " + Q(dir.Join("v.kfa"))), "");
  // Files an append is pointed at that are no archive it can add to: an
  // emptied archive and a file of another kind.
  ASSERT_EQ(Sh("cp " + Q(files) + " " + Q(dir.Join("e.kfa")) + " && truncate -s 0 " + Q(dir.Join("e.kfa")) +
               " && printf 'not an archive' > " + Q(dir.Join("o.kfa")) + " && cp " + Q(dir.Join("o.kfa")) + " " +
               Q(dir.Join("o.copy")) + " && mkdir " + Q(dir.Join("folder.kfa"))),
            "");
  // An archive whose next volume's name holds another archive's first
  // volume.
  ASSERT_EQ(Sh("cp " + Q(files) + " " + Q(dir.Join("x.kfa"))), "");
  ASSERT_EQ(Tool("file-backup " + Q(dir.Join("y.kfa")) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Sh("cp " + Q(dir.Join("y.kfa")) + " " + Q(dir.Join("x2.kfa"))), "");
  const std::string locksBefore = Sh("ls -a " + Q(dir.Path()) + " | grep -c '^~kestrom-lock-'");

  // Each case of the table, by code.
  const std::map<int, std::vector<std::string>> cases = {
      {0, {"info " + Q(disk), "info " + Q(files)}},
      {7, {"file-restore " + Q(disk) + " " + Q(dir.Join("r7")), "file-backup --append " + Q(disk) + " " + Q(source + "/"),
           "read " + Q(files) + " " + Q(dir.Join("r7.img")), "restore " + Q(files) + " " + Q(dir.Join("t7.img")),
           "backup --append " + Q(files) + " " + Q(image), "info " + Q(dir.Join("folder.kfa")),
           "file-restore " + Q(dir.Join("folder.kfa")) + " " + Q(dir.Join("r7f")),
           "file-backup --append " + Q(dir.Join("x.kfa")) + " " + Q(source + "/")}},
      {10, {"file-restore " + Q(files) + " " + Q(dir.Join("a-file")), "file-restore " + Q(files) + " " + Q(dir.Join("dangling"))}},
      {13, {"info " + Q(dir.Join("h.kst")), "info " + Q(dir.Join("c.kfa")),
            "file-restore " + Q(dir.Join("c.kfa")) + " " + Q(dir.Join("r13")),
            "file-backup --append " + Q(dir.Join("c.kfa")) + " " + Q(source + "/"),
            "file-backup --append " + Q(dir.Join("e.kfa")) + " " + Q(source + "/"),
            "file-backup --append " + Q(dir.Join("o.kfa")) + " " + Q(source + "/"),
            "file-backup --append " + Q(dir.Join("v.kfa")) + " " + Q(source + "/")}},
      {17, {"file-backup " + Q(dir.Join("n.kfa")) + " " + Q(dir.Join("not-there/")),
            "file-backup --append " + Q(dir.Join("not-there.kfa")) + " " + Q(source + "/"),
            "file-restore --point 9 " + Q(files) + " " + Q(dir.Join("r17")), "info " + Q(dir.Join("not-there.kst")),
            "file-restore " + Q(dir.Join("not-there.kfa")) + " " + Q(dir.Join("r17b")),
            "file-backup " + Q(dir.Join("n2.kfa")) + " /dev/null", "file-backup " + Q(dir.Join("n3.kfa")) + " /dev/"}},
      {26, {"file-backup --append --volume-index 9 " + Q(files) + " " + Q(source + "/")}},
      {61, {"file-backup --snapshot " + Q(dir.Join("snap.kfa")) + " " + Q(source + "/")}},
      {64, {"read " + Q(disk) + " " + Q(dir.Join("not-there/back.img"))}},
      {65, {"info", "info --no-such-option " + Q(disk), "file-restore --point 0 " + Q(files),
            "restore --size 1000 " + Q(disk) + " " + Q(dir.Join("t65.img")), "read " + Q(disk) + " " + Q(dir.Join("a-file"))}},
  };
  for (const auto& [code, commands] : cases)
    for (const std::string& command : commands) EXPECT_EQ(Tool(command, &out), code) << command << "\n" << out;
  // And 10's case of a temporary folder that cannot be made (TMPDIR names
  // a file).
  EXPECT_EQ(Tool("info " + Q(files), &out, "TMPDIR=" + Q(dir.Join("a-file")) + " "), 10) << out;
  // A SOURCE of kernel views only has nothing to read, said once and
  // plainly: no failed start follows it.
  for (const char* views : {"/dev/null", "/dev/"}) {
    EXPECT_EQ(Tool("file-backup " + Q(dir.Join("n4.kfa")) + " " + views, &out), 17) << out;
    const std::size_t said = out.find("There is nothing to backup.");
    EXPECT_NE(said, std::string::npos) << out;
    EXPECT_EQ(out.find("There is nothing to backup.", said + 1), std::string::npos) << out;
    EXPECT_EQ(out.find("Failed to start"), std::string::npos) << out;
  }
  // The cancel: a backup of every sector of a disk large enough to be
  // under way when the first progress line comes.
  const std::string large = dir.Join("large.img");
  ASSERT_EQ(Sh("truncate -s 512M " + Q(large)), "");
  EXPECT_EQ(Interrupted("backup --raw " + Q(dir.Join("l.kst")) + " " + Q(large)), 15);
  // Nothing was written by the refusals: the archives they were about
  // still list as they did.
  EXPECT_EQ(Tool("info " + Q(files), &out), 0) << out;
  EXPECT_EQ(Tool("info " + Q(disk), &out), 0) << out;
  EXPECT_EQ(Sh("ls " + Q(dir.Join("f2.kfa")) + " " + Q(dir.Join("r7.img")) + " " + Q(dir.Join("t7.img")) + " " +
               Q(dir.Join("t65.img")) + " " + Q(dir.Join("not-there.kfa")) + " " + Q(dir.Join("n2.kfa")) + " " +
               Q(dir.Join("n3.kfa")) + " " + Q(dir.Join("n4.kfa")) + " " + Q(dir.Join("e2.kfa")) + " " +
               Q(dir.Join("o2.kfa")) + " " + Q(dir.Join("c3.kfa")) + " " + Q(dir.Join("v3.kfa")) + " " +
               Q(dir.Join("x3.kfa")) + " 2>/dev/null | wc -l"),
            "0\n");
  EXPECT_EQ(Sh("cmp " + Q(dir.Join("o.kfa")) + " " + Q(dir.Join("o.copy")) + " && stat -c %s " + Q(dir.Join("e.kfa")) + " " +
               Q(dir.Join("a-file"))), "0\n0\n");
  EXPECT_EQ(Sh("ls -a " + Q(dir.Path()) + " | grep -c '^~kestrom-lock-'"), locksBefore);

  const std::map<int, std::string> table = TableOfReadme();
  std::set<int> documented, run;
  for (const auto& [code, row] : table) documented.insert(code);
  for (const auto& [code, commands] : cases) run.insert(code);
  run.insert(15);
  // 66 is shown where a Linux disk's boot repair can be left incomplete.
  ASSERT_TRUE(table.count(66)) << "the table lists 66";
  EXPECT_NE(table.at(66).find("tests/examples/linux_boot_repair_test.cpp"), std::string::npos) << table.at(66);
  run.insert(66);
  EXPECT_EQ(documented, run);
}

// A read-back or a restore onto a disk that fills ends 4, no space left,
// onto a read-only one 12, in words that say so, and leaves no image
// behind.
TEST(ExitCodes, AReadOrRestoreOntoAFullOrReadOnlyDiskEndsWithItsCause) {
  ASSERT_EQ(geteuid(), 0u) << "the disks are a tmpfs of 2 MiB and a read-only one";
  TempDir dir;
  const std::string image = dir.Join("d.img"), disk = dir.Join("d.kst"), full = dir.Join("full"), ro = dir.Join("ro");
  std::string out;
  // Every sector of random data: more than the disk holds.
  ASSERT_EQ(Sh("head -c 8M /dev/urandom > " + Q(image) + " && mkdir " + Q(full) + " " + Q(ro) +
               " && mount -t tmpfs -o size=2m tmpfs " + Q(full) + " && mount -t tmpfs -o size=2m,ro tmpfs " + Q(ro) +
               " && echo ok"),
            "ok\n");
  struct Unmount {
    std::string full, ro;
    ~Unmount() { Sh("umount " + Q(full) + "; umount " + Q(ro)); }
  } unmount{full, ro};
  ASSERT_EQ(Tool("backup --raw " + Q(disk) + " " + Q(image), &out), 0) << out;
  const struct {
    const char* verb;
    std::string folder;
    int code;
    const char* said;
  } cases[] = {
      {"read", full, 4, "No space left on device"},
      {"restore", full, 4, "There is not enough space on the disk."},
      {"read", ro, 12, "Read-only file system"},
      {"restore", ro, 12, "Read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " into " + c.folder);
    EXPECT_EQ(Tool(std::string(c.verb) + " " + Q(disk) + " " + Q(c.folder + "/back.img"), &out), c.code) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_EQ(Sh("ls -A " + Q(c.folder)), "") << out;
  }
}

// A backup into a folder that fills ends 4 and says what became of the
// archive: an append's earlier point still reads, byte for byte, and no
// point was added; a new archive was not made, and nothing is left of it.
TEST(ExitCodes, ABackupIntoAFolderThatFillsSaysWhatTheArchiveKeeps) {
  ASSERT_EQ(geteuid(), 0u) << "the folders are tmpfs mounts of 6 MiB and 1 MiB";
  TempDir dir;
  const std::string image = dir.Join("d.img"), full = dir.Join("full"), tiny = dir.Join("tiny");
  const std::string first = dir.Join("first.img"), back = dir.Join("back.img");
  // 3 MiB of random sectors, each stored whole: two points do not fit.
  ASSERT_EQ(Sh("head -c 3M /dev/urandom > " + Q(image) + " && cp " + Q(image) + " " + Q(first) + " && mkdir " + Q(full) +
               " " + Q(tiny) + " && mount -t tmpfs -o size=6m tmpfs " + Q(full) + " && mount -t tmpfs -o size=1m tmpfs " +
               Q(tiny) + " && echo ok"),
            "ok\n");
  struct Unmount {
    std::string full, tiny;
    ~Unmount() { Sh("umount " + Q(full) + "; umount " + Q(tiny)); }
  } unmount{full, tiny};
  const std::string archive = full + "/a.kst";
  std::string out;
  ASSERT_EQ(Tool("backup --raw " + Q(archive) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(Sh("head -c 3M /dev/urandom | dd of=" + Q(image) + " conv=notrunc status=none && echo ok"), "ok\n");
  EXPECT_EQ(Tool("backup --raw --append " + Q(archive) + " " + Q(image), &out), 4) << out;
  EXPECT_NE(out.find("There is not enough space on the disk."), std::string::npos) << out;
  EXPECT_NE(out.find("kestrom-host: the archive " + archive +
                     " is as it was: the 1 point in time that read before this backup still reads, and no point was "
                     "added\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(Sh("ls -A " + Q(full)), "a.kst\n") << out;
  EXPECT_EQ(Tool("info " + Q(archive), &out), 0) << out;
  EXPECT_EQ(Tool("read " + Q(archive) + " " + Q(back), &out), 0) << out;
  EXPECT_EQ(Sh("cmp " + Q(first) + " " + Q(back) + " && echo same"), "same\n");
  EXPECT_EQ(Tool("backup --raw " + Q(tiny + "/a.kst") + " " + Q(image), &out), 4) << out;
  EXPECT_NE(out.find("kestrom-host: no archive was made: " + tiny + "/a.kst does not exist\n"), std::string::npos)
      << out;
  EXPECT_EQ(Sh("ls -A " + Q(tiny)), "") << out;
}

// A read-only block device (a loop device set up with -r) opened for
// writing all the same, and the restore failed at its first write with a
// write error (3): it is refused at its open, as an image that cannot be
// opened for writing is (7), and its sectors are as they were.
TEST(ExitCodes, ARestoreOntoAReadOnlyDeviceIsRefusedAtItsOpen) {
  ASSERT_EQ(geteuid(), 0u) << "the target is a read-only loop device";
  TempDir dir;
  const std::string image = dir.Join("d.img"), archive = dir.Join("d.kst");
  const std::string target = dir.Join("t.img"), before = dir.Join("t-before.img");
  ASSERT_EQ(Sh("head -c 1M /dev/urandom > " + Q(image) + " && yes kestrom | head -c 2M > " + Q(target) + " && cp " +
               Q(target) + " " + Q(before) + " && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("backup --raw " + Q(archive) + " " + Q(image), &out), 0) << out;
  std::string device = HostTest::Capture("losetup -r -f --show " + Q(target));
  while (!device.empty() && device.back() == '\n') device.pop_back();
  ASSERT_EQ(device.rfind("/dev/loop", 0), 0u) << device;
  struct Detach {
    std::string device;
    ~Detach() { Sh("losetup -d " + Q(device)); }
  } detach{device};
  EXPECT_EQ(Tool("restore " + Q(archive) + " " + Q(device), &out), 7) << out;
  EXPECT_NE(out.find("The disk image " + device + " cannot be opened for writing: Read-only file system."),
            std::string::npos)
      << out;
  EXPECT_EQ(Sh("cmp " + Q(target) + " " + Q(before) + " && echo same"), "same\n");
}

// The first line of `out` whose chain of causes says one cause twice in a
// row ("X; cause: X", or "what: X; cause: X"), or "".
std::string ACauseSaidTwice(const std::string& out) {
  const std::string separator = "; cause: ";
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    std::string before;
    for (std::size_t at = 0;;) {
      const std::size_t next = line.find(separator, at);
      const std::string part = line.substr(at, next == std::string::npos ? std::string::npos : next - at);
      const bool ends = before.size() > part.size() + 2 &&
                        before.compare(before.size() - part.size() - 2, std::string::npos, ": " + part) == 0;
      if (!before.empty() && (part == before || ends)) return line;
      if (next == std::string::npos) break;
      before = part;
      at = next + separator.size();
    }
  }
  return "";
}

// The index of a point's items is made in the temporary folder: one that
// is full ends 4 (so does one with room left, too little for the index's
// first pages), one that cannot be written 10, each in words that name
// the folder and say the archive is sound, never as damage (13), and no
// line says a cause twice over; the restore makes no TARGET, the backups
// no point nor archive, and the archive reads whole with room again.
TEST(ExitCodes, ATemporaryFolderThatCannotHoldTheIndexIsNoDamage) {
  ASSERT_EQ(geteuid(), 0u) << "the temporary folders are a full tmpfs and a read-only one";
  TempDir dir;
  const std::string source = dir.Join("s"), files = dir.Join("f.kfa"), full = dir.Join("full"), ro = dir.Join("ro"),
                    small = dir.Join("small");
  std::string out;
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " " + Q(full) + " " + Q(ro) + " " + Q(small) + " && printf a > " +
               Q(source + "/a") +
               " && printf b > " + Q(dir.Join("a-file")) + " && mount -t tmpfs -o size=64k tmpfs " + Q(full) +
               " && (head -c 1M /dev/zero > " + Q(full + "/fill") + " 2>/dev/null; true) && mount -t tmpfs -o ro,size=64k tmpfs " +
               Q(ro) + " && mount -t tmpfs -o size=16k tmpfs " + Q(small) + " && echo ok"),
            "ok\n");
  struct Unmount {
    std::string full, ro, small;
    ~Unmount() { Sh("umount " + Q(full) + "; umount " + Q(ro) + "; umount " + Q(small)); }
  } unmount{full, ro, small};
  ASSERT_EQ(Tool("file-backup " + Q(files) + " " + Q(source + "/"), &out), 0) << out;
  const struct {
    std::string folder;
    int code;
    const char* cause;
  } cases[] = {
      {full, 4, "There is not enough space on the disk."},
      {small, 4, "There is not enough space on the disk."},
      {ro, 10, "Read-only file system"},
      {dir.Join("a-file"), 10, "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string before = "TMPDIR=" + Q(c.folder) + " ";
    const std::string words = "The index of the archive's items cannot be made in the temporary folder " + c.folder +
                              " (TMPDIR names another): this is no damage of the archive.";
    for (const std::string& command : {"info " + Q(files), "file-restore " + Q(files) + " " + Q(dir.Join("r")),
                                       "file-backup --append " + Q(files) + " " + Q(source + "/"),
                                       "file-backup " + Q(dir.Join("n.kfa")) + " " + Q(source + "/")}) {
      SCOPED_TRACE(command);
      EXPECT_EQ(Tool(command, &out, before), c.code) << out;
      EXPECT_NE(out.find(words), std::string::npos) << out;
      EXPECT_NE(out.find(c.cause), std::string::npos) << out;
      EXPECT_EQ(out.find("is damaged"), std::string::npos) << out;
      EXPECT_EQ(ACauseSaidTwice(out), "") << out;
    }
    EXPECT_EQ(Sh("test -e " + Q(dir.Join("r")) + " || test -e " + Q(dir.Join("n.kfa")) + " || echo none"), "none\n");
  }
  // The append added nothing: one point, as before.
  EXPECT_EQ(Tool("info " + Q(files), &out), 0) << out;
  EXPECT_EQ(out.find("\n2 "), std::string::npos) << out;
  EXPECT_EQ(Tool("file-restore " + Q(files) + " " + Q(dir.Join("r")), &out), 0) << out;
  EXPECT_EQ(Sh("diff -r " + Q(source) + " " + Q(dir.Join("r")) + " && echo same"), "same\n");
}

// A disk image that is no whole number of sectors (or empty) is no disk:
// a wrong IMAGE or TARGET (65), named with its size in one line, never
// damage of an archive (13); nothing is made and the image is left as it
// was.
TEST(ExitCodes, AnImageOfNoWholeSectorsIsAWrongArgumentNamedWithItsSize) {
  TempDir dir;
  const std::string image = dir.Join("d.img"), disk = dir.Join("d.kst");
  std::string out;
  ASSERT_EQ(Sh("truncate -s 16M " + Q(image) + " && printf 'label: dos\\n,,83\\n' | sfdisk -q " + Q(image)), "");
  ASSERT_EQ(Tool("backup " + Q(disk) + " " + Q(image), &out), 0) << out;
  struct Case {
    const char* size;  // of the odd image, for truncate
    const char* bytes;
    std::string command;  // the odd image appended
    const char* what;
  };
  const std::string odd = dir.Join("odd.img");
  const Case cases[] = {
      {"1000", "1000", "backup " + Q(dir.Join("n1.kst")), "disk image"},
      {"16777217", "16777217", "backup --sector-size 4096 " + Q(dir.Join("n2.kst")), "disk image"},
      {"0", "0", "backup " + Q(dir.Join("n3.kst")), "disk image"},
      {"16777300", "16777300", "restore " + Q(disk), "target image"},
      {"0", "0", "restore " + Q(disk), "target image"},
      {"16777300", "16777300", "restore --fit " + Q(disk), "target image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(Sh("rm -f " + Q(odd) + " && head -c " + c.size + " /dev/urandom > " + Q(odd)), "");
    const std::string sum = Sh("md5sum < " + Q(odd));
    EXPECT_EQ(Tool(c.command + " " + Q(odd), &out), 65) << out;
    const std::string said =
        std::string("cannot open the ") + c.what + " " + odd + ": it is " + c.bytes + " bytes, not a whole number of ";
    EXPECT_NE(out.find(said), std::string::npos) << out;
    // Said once: neither the library's words for the same size nor a bare
    // "cannot open" beside it.
    EXPECT_EQ(out.find("whole number"), out.rfind("whole number")) << out;
    EXPECT_EQ(out.find(std::string("cannot open the ") + c.what), out.rfind(std::string("cannot open the ") + c.what))
        << out;
    EXPECT_EQ(Sh("md5sum < " + Q(odd)), sum);
    EXPECT_EQ(Sh("ls " + Q(dir.Join("")) + " | grep -c -v -e '^d\\.' -e '^odd\\.img$'"), "0\n");
  }
}

// --size takes a size as --partition does: bytes, or K, M, G or T, the
// target made at it to the byte; anything else is refused with 65 and no
// target.
TEST(ExitCodes, SizeTakesWhatPartitionTakes) {
  TempDir dir;
  const std::string image = dir.Join("d.img"), disk = dir.Join("d.kst");
  std::string out;
  ASSERT_EQ(Sh("truncate -s 16M " + Q(image) + " && printf 'label: dos\\n,,83\\n' | sfdisk -q " + Q(image)), "");
  ASSERT_EQ(Tool("backup " + Q(disk) + " " + Q(image), &out), 0) << out;
  const std::pair<const char*, const char*> sizes[] = {
      {"20M", "20971520"}, {"20480K", "20971520"}, {"20MiB", "20971520"}, {"20971520", "20971520"}, {"1G", "1073741824"}};
  for (const auto& [size, bytes] : sizes) {
    SCOPED_TRACE(size);
    const std::string target = dir.Join(std::string("t") + size + ".img");
    EXPECT_EQ(Tool("restore --size " + std::string(size) + " " + Q(disk) + " " + Q(target), &out), 0) << out;
    EXPECT_EQ(Sh("stat -c %s " + Q(target)), std::string(bytes) + "\n");
    EXPECT_EQ(Sh("sfdisk -d " + Q(target) + " | grep -c 'type=83'"), "1\n");
  }
  for (const char* bad : {"20X", "M", "-1M", "1.5M", "99999999999999999999", "99999999999999999999M", "2000000T", "0K"}) {
    SCOPED_TRACE(bad);
    const std::string target = dir.Join("bad.img");
    EXPECT_EQ(Tool("restore --size " + std::string(bad) + " " + Q(disk) + " " + Q(target), &out), 65) << out;
    EXPECT_NE(out.find("--size takes a size in bytes, or with K, M, G or T"), std::string::npos) << out;
    EXPECT_EQ(Sh("test -e " + Q(target) + " || echo none"), "none\n") << out;
  }
}

// Memory that runs out ends a command with 6, "Not enough memory." in its
// words, whichever layer met it: never the code of a failed file operation
// (26) or of an engine step (25, 36), never damage of the archive (13),
// never an abort. The sanitised tool's allocator refuses blocks above
// 1 MiB (it aborts on a `new` it refuses, so only what the codecs get with
// malloc is refused there: the zstd frame of a file above 1 MiB, for a
// file restore); the release tool runs under limits of its address space,
// from one too small to start its threads to one it needs no more than
// (a file restore needs its most in threads, not blocks, and is left to
// the first case): each run ends 0, 6, or refused a thread in those words.
TEST(ExitCodes, MemoryThatRunsOutIsSixWhateverLayerMetIt) {
  TempDir dir;
  const std::string source = dir.Join("s"), files = dir.Join("f.kfa"), image = dir.Join("d.img"),
                    disk = dir.Join("d.kst");
  std::string out;
  ASSERT_EQ(Sh("mkdir " + Q(source) + " && head -c 30000000 /dev/urandom > " + Q(source + "/big") +
               " && truncate -s 64M " + Q(image) + " && printf 'label: dos\\n2048,,83\\n' | sfdisk -q " + Q(image) +
               " && mkfs.ext4 -q -E offset=1048576 " + Q(image) + " 63M && echo ok"),
            "ok\n");
  ASSERT_EQ(Tool("file-backup " + Q(files) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Tool("backup " + Q(disk) + " " + Q(image), &out), 0) << out;
  const bool sanitised = Sh("ldd " + Q(KESTROM_HOST_TOOL) + " | grep -c libasan") != "0\n";
  if (sanitised) {
    const std::string target = dir.Join("r");
    EXPECT_EQ(Tool("file-restore " + Q(files) + " " + Q(target), &out,
                   "ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1:detect_leaks=0 "),
              6)
        << out;
    EXPECT_NE(out.find("kestrom-host: Not enough memory."), std::string::npos) << out;
    EXPECT_EQ(out.find("damaged"), std::string::npos) << out;
    // A new archive whose writer cannot have its 4 MiB volume buffer: no
    // memory, not a file that could not be created; nothing left behind.
    for (const std::string& command : {"file-backup " + Q(dir.Join("n.kfa")) + " " + Q(source + "/"),
                                       "backup " + Q(dir.Join("n.kst")) + " " + Q(image)}) {
      SCOPED_TRACE(command);
      EXPECT_EQ(Tool(command, &out, "ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1:detect_leaks=0 "),
                6)
          << out;
      EXPECT_NE(out.find("Not enough memory."), std::string::npos) << out;
      EXPECT_EQ(out.find("Error creating the file."), std::string::npos) << out;
      EXPECT_EQ(Sh("cd " + Q(dir.Path()) + " && ls | grep -c '^n'"), "0\n") << out;
    }
    return;
  }
  struct Command {
    std::string arguments;
    std::string made;  // what it makes, gone after a failure
  };
  const Command commands[] = {
      {"file-backup " + Q(dir.Join("n.kfa")) + " " + Q(source + "/"), dir.Join("n.kfa")},
      {"backup " + Q(dir.Join("n.kst")) + " " + Q(image), dir.Join("n.kst")},
      {"restore " + Q(disk) + " " + Q(dir.Join("t.img")), dir.Join("t.img")},
      {"read " + Q(disk) + " " + Q(dir.Join("b.img")), dir.Join("b.img")},
  };
  // The tool starts a worker a processor, so where memory runs out follows
  // the cores it may use: the sweep runs on all of this test's and on two
  // (a small machine's; on two cores a disk backup once ran out inside the
  // pipeline's own out-of-memory error and aborted).
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  std::string two;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &mask)) continue;
    two += (taken++ ? "," : "") + std::to_string(cpu);
  }
  for (const std::string& cores : {std::string(), two}) {
  for (const Command& c : commands) {
    SCOPED_TRACE(c.arguments + (cores.empty() ? "" : " on cores " + cores));
    int six = 0;
    for (int limit = 60; limit <= 600; limit += 30) {
      SCOPED_TRACE("ulimit -v " + std::to_string(limit) + " MiB");
      ASSERT_EQ(Sh("cd " + Q(dir.Path()) + " && rm -rf n.kfa n.kst t.img b.img r"), "");
      const int code = Tool(c.arguments, &out,
                            "ulimit -v " + std::to_string(limit * 1024) + "; " +
                                (cores.empty() ? "" : "exec taskset -c " + cores + " env "));
      // Below the least a process of its libraries needs, the loader
      // refuses it before the tool runs.
      if (code == 0 || (code == 127 && out.find("error while loading shared libraries") != std::string::npos)) continue;
      const bool thread = out.find("Resource temporarily unavailable") != std::string::npos;
      EXPECT_TRUE(code == 6 || thread) << code << "\n" << out;
      if (code == 6) {
        ++six;
        EXPECT_NE(out.find("Not enough memory"), std::string::npos) << out;
      }
      if (!c.made.empty()) {
        EXPECT_EQ(Sh("test -e " + Q(c.made) + " || echo gone"), "gone\n") << out;
      }
    }
    EXPECT_GT(six, 0) << "no limit ran it out of memory";
  }
  }
}

}  // namespace exit_codes_test
