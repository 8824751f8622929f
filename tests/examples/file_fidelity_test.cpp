// The host tool's file road gives back what it backed up: a table of trees
// built with coreutils, attr and e2fsprogs' chattr on an ext4 of the test's
// own, each backed up and restored through kestrom-host and judged by the
// real tools (diff -r, getfattr, getfacl, stat, lsattr, find), as root and as an
// unprivileged user the test makes. Immutable and append-only entries, long
// UTF-8 names, the folder a backup was asked for, times before and after
// 1970 with fractions, a 200-level tree with a 6,000-byte path, holes of
// one block, folders on tmpfs and FUSE, a tmpfs chosen itself, a file
// removed while the walk goes on, an older point over entries that changed
// their kind since, hard links of file systems whose file numbers meet,
// and, as the user, private modes, a device node and a root-only file.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace file_fidelity_test {

using HostTest::TempDir;

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }
int Shell(const std::string& command) { return HostTest::Run("{ " + command + "; }"); }
std::string Sh(const std::string& command) { return HostTest::Capture("{ " + command + "; } 2>&1"); }

// The tool's exit status, with its output and the library's log in `output`;
// `prefix` runs it another way (as another user, with a test hook).
int Tool(const std::string& arguments, std::string* output, const std::string& prefix = "",
         const std::string& tool = KESTROM_HOST_TOOL) {
  int status = -1;
  *output = HostTest::Capture(prefix + " env VNT_HOSTLOG_ECHO=1 KESTROM_NO_FILE_FLUSH=1 " + tool + " " + arguments +
                                  " 2>&1",
                              &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// An ext4 file system on a loop device (chattr needs one), mounted at
// Path(); released on destruction, with everything on it.
class Ext4 {
 public:
  explicit Ext4(const TempDir& dir) : m_path(dir.Join("fs")) {
    const std::string image = dir.Join("fs.img");
    m_ok = Shell("truncate -s 512M " + Q(image) + " && mkfs.ext4 -q -N 20000 " + Q(image) + " && mkdir " + Q(m_path) +
                 " && mount -o loop " + Q(image) + " " + Q(m_path) + " && chmod 0755 " + Q(m_path)) == 0;
  }
  ~Ext4() {
    if (m_ok) (void)Shell("umount " + Q(m_path));
  }
  Ext4(const Ext4&) = delete;
  Ext4& operator=(const Ext4&) = delete;
  bool Ok() const { return m_ok; }
  std::string Join(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
  bool m_ok = false;
};

// Everything a restore must keep of the tree below `root`, by find (which
// walks paths of any length): kind, mode, owner, size and modification
// time to the millisecond of every entry, a digest of every file's bytes,
// and, for trees within PATH_MAX, the extended attributes and inode flags.
std::string Dump(const std::string& root, bool deep = false, bool flags = true) {
  std::string out = Sh("cd " + Q(root) +
                       " && find . -mindepth 1 -printf '%P %y %m %U %G %T@ ' -type d -printf '\\n' -o -printf '%s\\n'"
                       " | sed -E 's/ ([0-9-]+\\.[0-9]{3})[0-9]* / \\1 /' | LC_ALL=C sort");
  // The bytes, read through the file's own folder.
  out += Sh("python3 -c 'import hashlib, os, sys\n"
            "for top, dirs, files, fd in os.fwalk(sys.argv[1]):\n"
            "    for n in sorted(files):\n"
            "        at = os.path.join(\"/proc/self/fd\", str(fd), n)\n"
            "        if os.path.islink(at) or not os.path.isfile(at): continue\n"
            "        f = os.open(n, os.O_RDONLY, dir_fd=fd)\n"
            "        h = hashlib.sha256()\n"
            "        while True:\n"
            "            b = os.read(f, 1 << 20)\n"
            "            if not b: break\n"
            "            h.update(b)\n"
            "        os.close(f)\n"
            "        print(os.path.relpath(os.path.join(top, n), sys.argv[1]), h.hexdigest())\n' " +
            Q(root) + " | LC_ALL=C sort");
  if (deep) return out;
  out += Sh("cd " + Q(root) + " && getfattr -R -h -d -m - -e hex . 2>/dev/null");
  out += Sh("cd " + Q(root) + " && find . -mindepth 1 ! -type l -print0 | LC_ALL=C sort -z | xargs -0 getfacl -p --"
            " 2>/dev/null");
  if (flags) out += Sh("cd " + Q(root) + " && find . -mindepth 1 ! -type l -exec lsattr -d {} + 2>/dev/null | LC_ALL=C sort");
  return out;
}

// The modification time of `root` itself, to the millisecond.
std::string TopTime(const std::string& root) {
  return Sh("find " + Q(root) + " -maxdepth 0 -printf '%T@\\n' | sed -E 's/([0-9-]+\\.[0-9]{3})[0-9]*/\\1/'");
}

// `flags`: the inode flags too (both sides on file systems that have the
// same ones).
void ExpectSame(const std::string& expected, const std::string& actual, bool deep, bool flags = true) {
  if (!deep) {
    EXPECT_EQ(Sh("diff -r --no-dereference " + Q(expected) + " " + Q(actual)), "");
  }
  EXPECT_EQ(Dump(expected, deep, flags), Dump(actual, deep, flags));
}

struct Row {
  const char* what;
  std::string build;        // run in the source folder S, which is empty
  bool content = true;      // backed up as "S/" (else as "S")
  std::string restoredAt = "";  // where S comes back inside the target
  bool deep = false;        // past PATH_MAX: no diff -r, getfattr, lsattr
  std::string hook = "";    // the walk's test hook removes this entry of S
  std::string warned = "";  // a text the backup's output must hold
  std::string alike = "";   // a command whose output both trees share
};

// Names of `count` letters of `bytes` bytes each (é, €) or ASCII.
std::string Name(const char* letter, int count) {
  std::string name;
  for (int i = 0; i < count; ++i) name += letter;
  return name;
}

std::vector<Row> Rows() {
  // 200 folders of 30 bytes, each made from the one above it (no call
  // takes the whole path), a file and a link at the bottom.
  const std::string makeDeep = "python3 -c 'import os\nfd = os.open(\".\", os.O_RDONLY)\n"
                               "for i in range(200):\n"
                               "    n = \"d%03d\" % i + \"x\" * 26\n"
                               "    os.mkdir(n, dir_fd=fd)\n"
                               "    nfd = os.open(n, os.O_RDONLY, dir_fd=fd)\n"
                               "    os.close(fd)\n"
                               "    fd = nfd\n"
                               "f = os.open(\"leaf\", os.O_CREAT | os.O_WRONLY, 0o640, dir_fd=fd)\n"
                               "os.write(f, b\"the leaf\")\n"
                               "os.close(f)\n"
                               "os.symlink(\"leaf\", \"link\", dir_fd=fd)\n'";
  return {
      {"immutable and append-only files and folders, with access lists",
       "mkdir d e && printf i > d/imm && printf a > d/app && printf x > e/inside && printf p > plain"
       " && setfattr -n user.k -v v d/imm && touch -d 2001-02-03 d/imm e/inside"
       " && setfacl -m u:1234:rw,g:5678:r d/imm && setfacl -d -m u:1234:rx e"
       " && chattr +i d/imm && chattr +a d/app && chattr +i e && chattr +d plain"},
      {"names of 245 to 255 bytes in two- and three-byte letters",
       "printf 1 > " + Name("\xc3\xa9", 122) + " && printf 2 > " + Name("\xc3\xa9", 123) + " && printf 3 > " +
           Name("\xc3\xa9", 124) + " && printf 4 > " + Name("\xc3\xa9", 127) + " && printf 5 > " + Name("a", 255) +
           " && printf 6 > " + Name("\xe2\x82\xac", 85) + " && mkdir " + Name("\xc3\xa9", 126) + ".d && printf 7 > " +
           Name("\xc3\xa9", 126) + ".d/" + Name("\xc3\xa9", 127)},
      {"a folder holding one folder, backed up with its contents (S/)",
       "mkdir -p only/sub && printf f > only/f && printf g > only/sub/g", true, ""},
      {"the same folder backed up by its name (S)", "mkdir -p only/sub && printf f > only/f && printf g > only/sub/g",
       false, "S"},
      {"times before and after 1970 with fractions, and modes beside them",
       "i=0; for t in '1970-01-01 00:00:00.0005' '1969-12-31 23:59:59.5' '1960-06-01 12:00:00' '1960-06-01 12:00:00.25'"
       " '1901-12-14 00:00:00.75' '2038-01-19 03:14:08.5' '2100-01-01 00:00:00.125' '1970-01-01 00:00:01'"
       " '1969-12-31 23:59:59'; do i=$((i+1)); printf $i > f$i; chmod 0640 f$i; chown 1234:5678 f$i;"
       " TZ=UTC touch -h -m -d \"$t\" f$i; done && mkdir old && TZ=UTC touch -d '1950-05-05 05:05:05.5' old"},
      {"a 200-level tree with a 6,000-byte path", makeDeep, true, "", true},
      {"sparse files with holes of one block",
       "truncate -s 1M one && printf x | dd of=one bs=4096 seek=10 conv=notrunc status=none"
       " && printf y | dd of=one bs=4096 seek=100 conv=notrunc status=none && truncate -s 64K two"
       " && head -c 5000 /dev/urandom | dd of=two bs=4096 seek=3 conv=notrunc status=none",
       true, "", false, "", "", "du -B1 one two | cut -f1"},
      {"a file removed while the walk goes on", "mkdir a && printf 1 > a/kept && printf 2 > a/gone && printf 3 > b",
       true, "", false, "a/gone", "changed while it was read"},
  };
}

TEST(FileFidelity, EachTreeOfTheTableRestoresAsItWasBackedUp) {
  ASSERT_EQ(geteuid(), 0u) << "the trees live on an ext4 the test mounts from a loop device";
  TempDir dir;
  Ext4 fs(dir);
  ASSERT_TRUE(fs.Ok());
  int number = 0;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.what);
    const std::string here = fs.Join("row" + std::to_string(++number));
    const std::string source = here + "/S", into = here + "/R", archive = here + "/A.kst";
    ASSERT_EQ(Sh("mkdir -p " + Q(source) + " && cd " + Q(source) + " && " + row.build + " && echo ok"), "ok\n");
    std::string out;
    const std::string hook = row.hook.empty() ? "" : "KESTROM_TEST_REMOVE_ON_WALK=" + Q(source + "/" + row.hook);
    // The removal moves its folder's time on, before or after the backup
    // read the folder's own record (the traverser lists ahead of what is
    // written): the folder comes back with one of the two times.
    const std::string holder = row.hook.empty() ? "" : source + "/" + row.hook.substr(0, row.hook.rfind('/'));
    const std::string held = holder.empty() ? "" : Sh("stat -c %y " + Q(holder));
    ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + (row.content ? "/" : "")), &out,
                   hook.empty() ? "" : "env " + hook),
              0)
        << out;
    // A tree left as it was is backed up without a word, however deep.
    if (row.warned.empty()) {
      EXPECT_EQ(out.find("warning"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(row.warned), std::string::npos) << out;
      EXPECT_NE(out.find(source + "/" + row.hook), std::string::npos) << out;
      // The walk's hook took it away from the source too.
      EXPECT_NE(Shell("test -e " + Q(source + "/" + row.hook)), 0);
    }
    ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(into), &out), 0) << out;
    const std::string restored = row.restoredAt.empty() ? into : into + "/" + row.restoredAt;
    if (!holder.empty()) {
      const std::string back = Sh("stat -c %y " + Q(restored + "/" + row.hook.substr(0, row.hook.rfind('/'))));
      if (back == held) {
        ASSERT_EQ(Shell("touch -d '" + held.substr(0, held.size() - 1) + "' " + Q(holder)), 0);
      }
    }
    // Nothing but the tree below the source, and no temporary name.
    EXPECT_EQ(Sh("ls -A " + Q(into)), row.restoredAt.empty() ? Sh("ls -A " + Q(source)) : row.restoredAt + "\n");
    EXPECT_EQ(Sh("find " + Q(into) + " -name '*~*'"), "");
    ExpectSame(source, restored, row.deep);
    // The top folder too, whether it is the target or a folder inside it.
    EXPECT_EQ(TopTime(restored), TopTime(source));
    if (!row.alike.empty()) {
      EXPECT_EQ(Sh("cd " + Q(restored) + " && " + row.alike), Sh("cd " + Q(source) + " && " + row.alike));
    }
  }
  // The deepest path restored is over 6,000 bytes long.
  EXPECT_GE(std::stoi("0" + Sh("cd " + Q(fs.Join("row6/R")) + " && find . -name leaf -printf '%p' | wc -c")), 6000);
}

// A file another program replaces by a link after the walk read its status
// is not read through the link: the backup skips it, naming it, and the
// file the link points at is in no restored file.
TEST(FileFidelity, ALinkPutInAFilesPlaceBeforeItIsReadIsNotFollowed) {
  TempDir dir;
  const std::string source = dir.Join("S"), into = dir.Join("R"), archive = dir.Join("A.kst");
  ASSERT_EQ(Shell("mkdir -p " + Q(source + "/sub") + " && printf kept > " + Q(source + "/sub/a") + " && printf mine > " +
                  Q(source + "/sub/f") + " && printf SECRET > " + Q(dir.Join("secret"))),
            0);
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out,
                 "env KESTROM_TEST_LINK_ON_OPEN=" + Q(source + "/sub/f>" + dir.Join("secret"))),
            0)
      << out;
  EXPECT_NE(out.find("changed while it was read"), std::string::npos) << out;
  EXPECT_NE(out.find(source + "/sub/f"), std::string::npos) << out;
  // The hook ran: the link stands in the source.
  ASSERT_EQ(Sh("find " + Q(source + "/sub/f") + " -printf '%y'"), "l");
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(into), &out), 0) << out;
  EXPECT_EQ(Sh("cat " + Q(into + "/sub/a")), "kept");
  EXPECT_EQ(Sh("grep -rl SECRET " + Q(into) + " || true"), "");
}

// A folder whose file system no block device holds backs up as plain
// files: tmpfs, and FUSE (bindfs over a folder of a tmpfs).
TEST(FileFidelity, AFolderOnTmpfsOrFuseBacksUpAsPlainFiles) {
  ASSERT_EQ(geteuid(), 0u) << "the test mounts a tmpfs and a FUSE file system";
  for (const bool fuse : {false, true}) {
    SCOPED_TRACE(fuse ? "FUSE" : "tmpfs");
    TempDir dir;
    const std::string mount = dir.Join("tmp"), over = dir.Join("fuse");
    ASSERT_EQ(Shell("mkdir " + Q(mount) + " && mount -t tmpfs -o size=16m tmpfs " + Q(mount)), 0);
    bool fused = false;
    if (fuse) {
      fused = Shell("mkdir " + Q(mount + "/under") + " " + Q(over) + " && bindfs " + Q(mount + "/under") + " " + Q(over) +
                    " && test \"$(findmnt -n -o FSTYPE " + Q(over) + ")\" = fuse") == 0;
      EXPECT_TRUE(fused) << "bindfs (scripts/install-deps) mounts a folder over FUSE";
    }
    const std::string source = (fuse ? over : mount) + "/S";
    std::string out;
    int backed = -1, restored = -1;
    if (!fuse || fused) {
      EXPECT_EQ(Sh("mkdir -p " + Q(source + "/sub") + " && printf a > " + Q(source + "/a") + " && head -c 100000 /dev/urandom > " +
                   Q(source + "/sub/b") + " && ln -s a " + Q(source + "/l") + " && setfattr -n user.t -v on " +
                   Q(source + "/a") + " && echo ok"),
                "ok\n");
      backed = Tool("file-backup " + Q(dir.Join("A.kst")) + " " + Q(source + "/"), &out);
      restored = backed == 0 ? Tool("file-restore " + Q(dir.Join("A.kst")) + " " + Q(dir.Join("R")), &out) : -1;
      // tmpfs keeps no inode flags, ext4 marks its files as extent-mapped.
      if (restored == 0) ExpectSame(source, dir.Join("R"), false, false);
    }
    if (fused) (void)Shell("fusermount -u " + Q(over));
    // The FUSE daemon lets go of the folder below it a moment after its
    // unmount returns: until then the tmpfs is busy, and a single try left
    // it mounted after the test. Under a full machine that moment took over
    // five seconds, so the wait goes to thirty.
    EXPECT_EQ(Shell("for i in $(seq 300); do umount " + Q(mount) + " 2>/dev/null && exit 0; sleep 0.1; done; umount " +
                    Q(mount)),
              0);
    EXPECT_EQ(backed, 0) << out;
    EXPECT_EQ(restored, 0) << out;
  }
}

// A tmpfs mount point given as SOURCE, with "/" and without, is backed up
// with what it holds and nothing beside it. The archive lies on a small
// tmpfs of its own, so that a walk that strays outside the source ends
// at a full disk instead of reading the machine.
TEST(FileFidelity, ATmpfsMountPointAsTheSourceBacksUpWhatItHoldsAndNothingElse) {
  ASSERT_EQ(geteuid(), 0u) << "the test mounts two tmpfs";
  TempDir dir;
  const std::string mount = dir.Join("tmp"), archives = dir.Join("archives");
  ASSERT_EQ(Shell("mkdir " + Q(mount) + " " + Q(archives) + " && mount -t tmpfs -o size=16m tmpfs " + Q(mount) +
                  " && mount -t tmpfs -o size=16m tmpfs " + Q(archives)),
            0);
  EXPECT_EQ(Sh("mkdir -p " + Q(mount + "/sub") + " && printf a > " + Q(mount + "/a") + " && printf b > " +
               Q(mount + "/sub/b") + " && echo ok"),
            "ok\n");
  int run = 0;
  for (const bool slash : {true, false}) {
    SCOPED_TRACE(slash ? "with /" : "without /");
    const std::string number = std::to_string(++run);
    const std::string archive = archives + "/A" + number + ".kst", target = dir.Join("R" + number);
    std::string out;
    ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(slash ? mount + "/" : mount), &out), 0) << out;
    ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 0) << out;
    if (slash) {
      ExpectSame(mount, target, false, false);
    } else {
      EXPECT_EQ(Sh("ls -A " + Q(target)), "tmp\n");
      ExpectSame(mount, target + "/tmp", false, false);
    }
  }
  (void)Shell("umount " + Q(archives) + "; umount " + Q(mount));
}

// Each file's size, allocated blocks and its runs of data as SEEK_DATA
// and SEEK_HOLE report them, one line per file of `root`.
std::string HoleMaps(const std::string& root) {
  return Sh("python3 -c 'import os, sys\n"
            "for n in sorted(os.listdir(sys.argv[1])):\n"
            "    f = os.open(os.path.join(sys.argv[1], n), os.O_RDONLY)\n"
            "    st = os.fstat(f)\n"
            "    runs, at = [], 0\n"
            "    while at < st.st_size:\n"
            "        try:\n"
            "            data = os.lseek(f, at, os.SEEK_DATA)\n"
            "        except OSError:\n"
            "            break\n"
            "        at = os.lseek(f, data, os.SEEK_HOLE)\n"
            "        runs.append((data, at))\n"
            "    os.close(f)\n"
            "    print(n, st.st_size, st.st_blocks, runs)\n' " +
            Q(root));
}

// Sparse files of several layouts on ext4 of 1 KiB and 4 KiB blocks come
// back with their holes and data where SEEK_DATA and SEEK_HOLE found them
// in the source, zeros the source had allocated included, and take as
// many blocks (du) as the source's.
TEST(FileFidelity, SparseFilesComeBackWithTheirHolesAtTheBlockOfTheirFileSystem) {
  ASSERT_EQ(geteuid(), 0u) << "the file systems are mounted from loop devices";
  for (const int block : {1024, 4096}) {
    SCOPED_TRACE(block);
    TempDir dir;
    const std::string image = dir.Join("fs.img"), fs = dir.Join("fs"), source = fs + "/S", into = fs + "/R";
    ASSERT_EQ(Shell("truncate -s 256M " + Q(image) + " && mkfs.ext4 -q -b " + std::to_string(block) + " " + Q(image) +
                    " && mkdir " + Q(fs) + " && mount -o loop " + Q(image) + " " + Q(fs)),
              0);
    struct Unmount {
      std::string path;
      ~Unmount() { (void)Shell("umount " + Q(path)); }
    } unmount{fs};
    const std::string b = std::to_string(block);
    // A block of data at `seek` blocks into the file.
    const auto put = [&](const std::string& file, int seek, int count = 1) {
      return " && head -c " + std::to_string(count * block) + " /dev/urandom | dd of=" + file + " bs=" + b +
             " seek=" + std::to_string(seek) + " conv=notrunc status=none";
    };
    std::string build = "mkdir " + Q(source) + " && cd " + Q(source) +
                        // Data, then a long hole to the end.
                        " && truncate -s 1M ends-in-hole" + put("ends-in-hole", 10) + put("ends-in-hole", 100) +
                        // Nothing but a hole.
                        " && truncate -s 10M all-hole" +
                        // Holes first, then a short last block of data.
                        " && printf tail | dd of=hole-first bs=" + b + " seek=40 status=none" +
                        // No hole at all.
                        " && head -c " + std::to_string(3 * block + 7) + " /dev/urandom > dense" +
                        // One block of data, one of hole, eight times over.
                        " && truncate -s " + std::to_string(16 * block) + " every-other";
    for (int i = 0; i < 16; i += 2) build += put("every-other", i);
    // Zeros the file system allocated, between data and before a hole:
    // they are data to SEEK_DATA, and come back allocated.
    build += " && truncate -s " + std::to_string(32 * block) + " allocated-zeros" + put("allocated-zeros", 0) +
             " && head -c " + std::to_string(4 * block) + " /dev/zero | dd of=allocated-zeros bs=" + b +
             " seek=1 conv=notrunc status=none" + put("allocated-zeros", 8) + " && head -c " + std::to_string(2 * block) +
             " /dev/zero | dd of=allocated-zeros bs=" + b + " seek=20 conv=notrunc status=none";
    // At 4 KiB: data and holes of one 4 KiB grain within 1 KiB blocks too.
    build += " && truncate -s 64K four-k" + put("four-k", 4096 / block * 3, 4096 / block) +
             put("four-k", 4096 / block * 9, 4096 / block);
    ASSERT_EQ(Sh(build + " && sync && echo ok"), "ok\n");
    std::string out;
    ASSERT_EQ(Tool("file-backup " + Q(dir.Join("A.kst")) + " " + Q(source + "/"), &out), 0) << out;
    ASSERT_EQ(Tool("file-restore " + Q(dir.Join("A.kst")) + " " + Q(into), &out), 0) << out;
    ASSERT_EQ(Shell("sync"), 0);
    EXPECT_EQ(Sh("diff -r " + Q(source) + " " + Q(into)), "");
    EXPECT_EQ(HoleMaps(into), HoleMaps(source));
    EXPECT_EQ(Sh("cd " + Q(into) + " && du -B1 * | sort -k2"), Sh("cd " + Q(source) + " && du -B1 * | sort -k2"));
  }
}

// A sparse file of 1 TiB (data at its start and at 512 GiB) restored onto
// an ext2 of 1 KiB blocks, whose largest file ends near 16 GiB: the
// refusal says the file is too large for that file system, naming it,
// never that a seek failed, and the target keeps only what it held.
TEST(FileFidelity, AFileLargerThanTheTargetsFileSystemHoldsIsRefusedAsTooLargeNamingIt) {
  ASSERT_EQ(geteuid(), 0u) << "the file systems are loop devices the test mounts";
  TempDir dir;
  Ext4 fs(dir);
  ASSERT_TRUE(fs.Ok());
  const std::string source = fs.Join("src"), archive = dir.Join("big.kst");
  ASSERT_EQ(Shell("mkdir " + Q(source) + " && printf head > " + Q(source + "/big") + " && truncate -s 1T " +
                  Q(source + "/big") + " && printf tail | dd of=" + Q(source + "/big") +
                  " bs=1 seek=549755813888 conv=notrunc status=none"),
            0);
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const std::string image = dir.Join("small.img"), small = dir.Join("small"), t = small + "/T";
  ASSERT_EQ(Shell("truncate -s 16M " + Q(image) + " && mkfs.ext2 -q -b 1024 " + Q(image) + " && mkdir " + Q(small) +
                  " && mount -o loop " + Q(image) + " " + Q(small)),
            0);
  {
    struct Unmount {
      std::string path;
      ~Unmount() { (void)Shell("umount " + Q(path)); }
    } unmount{small};
    ASSERT_EQ(Shell("mkdir " + Q(t) + " && printf mine > " + Q(t + "/mine")), 0);
    EXPECT_EQ(Tool("file-restore " + Q(archive) + " " + Q(t), &out), 26) << out;
    EXPECT_NE(out.find("The file " + t + "/big is too large for the file system it is restored to"), std::string::npos)
        << out;
    EXPECT_EQ(Sh("cd " + Q(t) + " && find . -mindepth 1 -printf '%P %y %s\\n'"), "mine f 4\n") << out;
  }
  EXPECT_EQ(Sh("e2fsck -fn " + Q(image) + " >/dev/null 2>&1 && echo clean"), "clean\n");
}

// A file larger than the process's file-size limit (ulimit -f): the write
// that meets the limit fails with EFBIG, and the refusal said only "There is
// not enough space on the disk"; it names the file and the limit, and the
// target keeps only what it held. Under a limit that holds the file the
// restore is whole.
TEST(FileFidelity, AFilePastTheProcessesFileSizeLimitIsRefusedNamingTheLimit) {
  TempDir dir;
  const std::string source = dir.Join("src"), archive = dir.Join("a.kst"), t = dir.Join("T");
  ASSERT_EQ(Shell("mkdir " + Q(source) + " " + Q(t) + " && head -c 3000000 /dev/urandom > " + Q(source + "/big") +
                  " && printf small > " + Q(source + "/small") + " && printf mine > " + Q(t + "/mine")),
            0);
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  EXPECT_EQ(Tool("file-restore " + Q(archive) + " " + Q(t), &out, "prlimit --fsize=1048576 --"), 26) << out;
  EXPECT_NE(out.find("The file " + t + "/big is larger than this process may write: its file-size limit (ulimit -f) "
                     "is 1048576 bytes."),
            std::string::npos)
      << out;
  EXPECT_EQ(Sh("cd " + Q(t) + " && find . -mindepth 1 -printf '%P %y %s\\n'"), "mine f 4\n") << out;
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(t), &out, "prlimit --fsize=4000000 --"), 0) << out;
  EXPECT_EQ(Shell("cmp " + Q(source + "/big") + " " + Q(t + "/big") + " && cmp " + Q(source + "/small") + " " +
                  Q(t + "/small")),
            0);
}

// Entries that change their kind between two points: folders (one of
// them nested) that become a file, a fifo or a link to another folder of
// the tree (which must stay empty: nothing goes through the link), files
// that become a folder with a tree in it or a link, a link that becomes a
// file or a folder, a fifo that becomes a folder. Point 1 restored over the tree of point 2
// puts each back as it was, keeps what was added since, and, when it
// cannot end (the file system fills on the large file it writes last),
// leaves the tree of point 2 as it stood.
TEST(FileFidelity, AnOlderPointRestoresOverEntriesThatChangedTheirKindAllOrNothing) {
  ASSERT_EQ(geteuid(), 0u) << "the trees live on a tmpfs the test mounts";
  const std::string point1 =
      "mkdir -p dir-becomes-file/sub deep/dir-becomes-file dir-becomes-fifo d && printf a > dir-becomes-file/x"
      " && printf b > dir-becomes-file/sub/y && printf c > deep/dir-becomes-file/z && printf d > dir-becomes-fifo/w"
      " && printf f > file-becomes-dir && printf t > tgt && ln -s tgt link-becomes-file && ln -s tgt link-becomes-dir"
      " && printf p > file-becomes-link && mkfifo fifo-becomes-dir && chmod 0751 dir-becomes-file"
      " && mkdir -p dir-becomes-link/in && printf q > dir-becomes-link/in/q"
      " && head -c 2500000 /dev/urandom > zz-large"
      " && touch -d '2001-02-03 04:05:06' dir-becomes-file/sub dir-becomes-file deep/dir-becomes-file file-becomes-dir";
  const std::string point2 =
      "rm -r dir-becomes-file deep/dir-becomes-file dir-becomes-fifo file-becomes-dir link-becomes-file"
      " link-becomes-dir file-becomes-link fifo-becomes-dir dir-becomes-link && ln -s d dir-becomes-link"
      " && printf now > dir-becomes-file && printf now > deep/dir-becomes-file && mkfifo dir-becomes-fifo"
      " && mkdir -p file-becomes-dir/in/deeper link-becomes-dir fifo-becomes-dir"
      " && printf inner > file-becomes-dir/in/deeper/f && printf l > link-becomes-dir/l"
      " && printf plain > link-becomes-file && ln -s d file-becomes-link && printf added > added"
      " && truncate -s 10 zz-large";
  struct Case {
    const char* what;
    bool ownPlaces;  // else into a TARGET holding the tree of point 2
    bool full;       // the file system has no room left for the large file
  };
  const Case cases[] = {
      {"into TARGET", false, false},
      {"to its own places", true, false},
      {"into TARGET, which fills up", false, true},
      {"to its own places, which fill up", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string fs = dir.Join("fs"), source = fs + "/S", archive = dir.Join("A.kst");
    ASSERT_EQ(Shell("mkdir " + Q(fs) + " && mount -t tmpfs -o size=16m tmpfs " + Q(fs)), 0);
    struct Unmount {
      std::string path;
      ~Unmount() { (void)Shell("umount " + Q(path)); }
    } unmount{fs};
    std::string out;
    ASSERT_EQ(Sh("mkdir " + Q(source) + " && cd " + Q(source) + " && " + point1 + " && cp -a . " + Q(dir.Join("ref1")) +
                 " && echo ok"),
              "ok\n");
    ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
    ASSERT_EQ(Sh("cd " + Q(source) + " && " + point2 + " && echo ok"), "ok\n");
    ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
    std::string into = source;
    if (!c.ownPlaces) {
      into = fs + "/R";
      ASSERT_EQ(Shell("cp -a " + Q(source) + " " + Q(into)), 0);
    }
    // What stays free is less than the large file needs.
    if (c.full) {
      ASSERT_EQ(Shell("head -c $(( $(stat -f -c '%a * %S' " + Q(fs) + ") - 1000000 )) /dev/zero > " +
                      Q(fs + "/filler")),
                0);
    }
    ASSERT_EQ(Shell("cp -a " + Q(into) + " " + Q(dir.Join("before"))), 0);
    const std::string before = Dump(into, false, false);
    const int result = Tool("file-restore --point 1 " + Q(archive) + (c.ownPlaces ? "" : " " + Q(into)), &out);
    EXPECT_EQ(Sh("find " + Q(into) + " -name '*~*'"), "");
    if (c.full) {
      EXPECT_NE(result, 0) << out;
      EXPECT_EQ(Sh("diff -r --no-dereference " + Q(dir.Join("before")) + " " + Q(into) +
                   " | grep -v ' is a fifo while file .* is a fifo$'"),
                "");
      EXPECT_EQ(Dump(into, false, false), before);
      continue;
    }
    ASSERT_EQ(result, 0) << out;
    // What was added since stays; without it the tree is point 1's.
    EXPECT_EQ(Sh("cat " + Q(into + "/added") + " && rm " + Q(into + "/added")), "added");
    EXPECT_EQ(Sh("diff -r --no-dereference " + Q(dir.Join("ref1")) + " " + Q(into) +
                 " | grep -v ' is a fifo while file .* is a fifo$'"),
              "");
    EXPECT_EQ(Dump(dir.Join("ref1"), false, false), Dump(into, false, false));
  }
}

// At its own place a point puts back the folder it was taken of, not the
// folders on the way to it: those that stand keep their mode, owner and
// times whatever they were at the backup; one that is gone is made again
// as it was.
TEST(FileFidelity, ARestoreToItsOwnPlaceLeavesTheFoldersAboveItAsTheyAre) {
  TempDir dir;
  const std::string up = dir.Join("up"), source = up + "/mid/S", archive = dir.Join("A.kst");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/in") + " && printf a > " + Q(source + "/in/a") + " && chmod 0751 " + Q(up) +
               " " + Q(up + "/mid") + " && touch -d '2001-02-03 04:05:06' " + Q(up + "/mid") + " " + Q(up) + " && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  // Changed since: the folders above, and the tree below S.
  ASSERT_EQ(Sh("chmod 0700 " + Q(up) + " " + Q(up + "/mid") + " && rm -r " + Q(source + "/in") + " && touch -d '2011-01-01' " +
               Q(up + "/mid") + " " + Q(up) + " && echo ok"),
            "ok\n");
  const std::string above = "stat -c '%n %a %Y' " + Q(up) + " " + Q(up + "/mid");
  const std::string before = Sh(above);
  ASSERT_EQ(Tool("file-restore " + Q(archive), &out), 0) << out;
  EXPECT_EQ(Sh(above), before);
  EXPECT_EQ(Sh("cat " + Q(source + "/in/a")), "a");
  // Gone: made again with the mode and time it had.
  ASSERT_EQ(Shell("rm -r " + Q(up + "/mid")), 0);
  ASSERT_EQ(Tool("file-restore " + Q(archive), &out), 0) << out;
  EXPECT_EQ(Sh("stat -c '%a %Y' " + Q(up + "/mid") + " && cat " + Q(source + "/in/a")),
            "751 " + Sh("date -d '2001-02-03 04:05:06' +%s | tr -d '\\n'") + "\na");
}

// A folder that stands where a point's folder is restored takes the point's
// access lists with its mode and owner: a list it was given since, access
// or default, goes where the point's folder had none, and one the point's
// folder had replaces it, into a TARGET and back to the folder's own place
// alike (GNU tar --acls gives such a folder the list of its mode). The
// TARGET that stood keeps its own. getfacl is the oracle.
TEST(FileFidelity, AFolderThatStoodTakesThePointsAccessListsAndKeepsNoneItWasGivenSince) {
  ASSERT_EQ(geteuid(), 0u) << "access lists of other users are set as root";
  TempDir dir;
  const std::string source = dir.Join("S"), archive = dir.Join("A.kfa"), target = dir.Join("T");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/plain/in") + " " + Q(source + "/listed") + " && printf a > " +
               Q(source + "/plain/in/a") + " && printf b > " + Q(source + "/listed/b") + " && chmod 0750 " +
               Q(source + "/plain") + " && setfacl -m u:4321:r-x " + Q(source + "/listed") + " && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const auto lists = [](const std::string& path) { return Sh("getfacl -cp " + Q(path)); };
  const std::string plain = lists(source + "/plain"), inner = lists(source + "/plain/in"),
                    listed = lists(source + "/listed");
  // What someone gave the folders since: the same on the source's own and
  // on a TARGET restored into before.
  const auto giveSince = [](const std::string& root) {
    return Sh("setfacl -m u:1234:rwx " + Q(root + "/plain") + " && setfacl -d -m u:99:rwx " + Q(root + "/plain/in") +
              " && setfacl -m u:1234:rwx,g:55:rwx -d -m u:1234:rwx " + Q(root + "/listed") + " && echo ok");
  };
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 0) << out;
  ASSERT_EQ(Sh("setfacl -m u:1234:rwx " + Q(target) + " && echo ok"), "ok\n");
  const std::string targetLists = lists(target);
  for (const std::string& root : {target, source}) {
    SCOPED_TRACE(root);
    ASSERT_EQ(giveSince(root), "ok\n");
    ASSERT_EQ(Tool(root == target ? "file-restore " + Q(archive) + " " + Q(target) : "file-restore " + Q(archive), &out), 0)
        << out;
    EXPECT_EQ(lists(root + "/plain"), plain);
    EXPECT_EQ(lists(root + "/plain/in"), inner);
    EXPECT_EQ(lists(root + "/listed"), listed);
    EXPECT_EQ(Sh("cat " + Q(root + "/plain/in/a") + " " + Q(root + "/listed/b")), "ab");
  }
  EXPECT_EQ(lists(target), targetLists);
}

// A point of a folder's contents ("S/") restored into a TARGET the restore
// makes makes TARGET that folder, as tar's "." does (the oracle: tar -C S
// -cf - . | tar -C TARGET -xf -): its mode, set-group-id included, owner
// and time. A TARGET that stood keeps its own mode and owner, as tar and
// rsync leave it, and takes the time only: with S backed up by name the
// folder TARGET stands for is S's parent, and a /tmp restored into is not
// to become that. A restore that meets damage leaves the mode and owner of
// a TARGET that stood as they were.
TEST(FileFidelity, ATargetTakesTheModeOwnerAndTimeOfTheFolderItIsRestoredAs) {
  ASSERT_EQ(geteuid(), 0u) << "owners are given back as root";
  TempDir dir;
  const std::string source = dir.Join("S"), archive = dir.Join("A.kst"), named = dir.Join("N.kst");
  // Random bytes fill most of the archive: its middle is the file's data.
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/in") + " && head -c 2000000 /dev/urandom > " + Q(source + "/in/a") +
               " && chown 1234:5678 " + Q(source) + " && chmod 2710 " + Q(source) +
               " && touch -d '2003-04-05 06:07:08' " + Q(source) + " && chown 2222:3333 " + Q(dir.Path()) +
               " && chmod 0750 " + Q(dir.Path()) + " && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Tool("file-backup " + Q(named) + " " + Q(source), &out), 0) << out;
  const auto top = [](const std::string& folder) { return Sh("stat -c '%a %u %g %Y' " + Q(folder)); };
  const std::string target = dir.Join("T"), oracle = dir.Join("O");
  // A folder as a user makes it: its own mode, owner and time.
  const auto userMade = [&](const std::string& folder) {
    return Shell("mkdir " + Q(folder) + " && chmod 0751 " + Q(folder) + " && chown 4321:8765 " + Q(folder) +
                 " && touch -d 2011-01-01 " + Q(folder)) == 0;
  };
  for (const bool made : {true, false}) {
    SCOPED_TRACE(made ? "a TARGET the restore makes" : "a TARGET the user made");
    ASSERT_EQ(Shell("rm -rf " + Q(target) + " " + Q(oracle)), 0);
    ASSERT_TRUE(userMade(oracle));
    if (!made) {
      ASSERT_TRUE(userMade(target));
    }
    ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 0) << out;
    if (made) {
      ASSERT_EQ(Shell("tar -C " + Q(source) + " -cf - . | tar -C " + Q(oracle) + " -xf -"), 0);
      EXPECT_EQ(top(target), top(oracle)) << out;
      EXPECT_EQ(top(target), top(source)) << out;
    } else {
      EXPECT_EQ(top(target), "751 4321 8765 " + Sh("stat -c %Y " + Q(source))) << out;
    }
    EXPECT_EQ(Shell("cmp " + Q(source + "/in/a") + " " + Q(target + "/in/a")), 0);
  }
  // The folder by its name goes inside TARGET as it was; TARGET stands for
  // the folder that held it: a new one takes its mode and owner, a shared
  // folder owned by root that stood keeps its sticky 1777 and its owner.
  ASSERT_EQ(Shell("rm -rf " + Q(target)), 0);
  ASSERT_EQ(Tool("file-restore " + Q(named) + " " + Q(target), &out), 0) << out;
  EXPECT_EQ(top(target + "/S"), top(source)) << out;
  EXPECT_EQ(Sh("stat -c '%a %u %g' " + Q(target)), "750 2222 3333\n") << out;
  const std::string shared = dir.Join("tmp");
  ASSERT_EQ(Shell("mkdir " + Q(shared) + " && chmod 1777 " + Q(shared)), 0);
  ASSERT_EQ(Tool("file-restore " + Q(named) + " " + Q(shared), &out), 0) << out;
  EXPECT_EQ(top(shared + "/S"), top(source)) << out;
  EXPECT_EQ(Sh("stat -c '%a %u %g' " + Q(shared)), "1777 0 0\n") << out;

  // Damage met on the way: 13, and the TARGET that stood keeps its mode
  // and owner.
  ASSERT_EQ(Shell("rm -rf " + Q(target)), 0);
  ASSERT_TRUE(userMade(target));
  const std::string before = Sh("stat -c '%a %u %g' " + Q(target));
  ASSERT_EQ(Sh(HostTest::InvertMiddleByte(archive) + " && echo ok"), "ok\n");
  EXPECT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 13) << out;
  EXPECT_EQ(Sh("stat -c '%a %u %g' " + Q(target)), before);
}

// A user of the test's own, made once; its numeric id.
std::string TestUser() {
  const char* const name = "kestrom-fidelity";
  if (Shell(Testing::Cat("id -u ", name, " >/dev/null 2>&1")) != 0)
    (void)Shell(Testing::Cat("useradd -M -N -r -s /usr/sbin/nologin ", name));
  return Sh(Testing::Cat("id -u ", name, " | tr -d '\\n'"));
}

// The command that runs the tool as `as`: the tool and its log library
// where that user can reach them, whatever folder the build lives in
// (copied into `dir`); empty when they cannot be put there.
std::string ToolFor(const std::string& as, const TempDir& dir) {
  const std::string tool = KESTROM_HOST_TOOL;
  if (Shell(as + " test -x " + Q(tool)) == 0 && Shell(as + " cat " + Q(tool) + " > /dev/null") == 0) return tool;
  if (Shell("chmod 0755 " + Q(dir.Path()) + " && cp " + Q(tool) + " " + Q(dir.Join("kestrom-host")) + " && cp -L $(ldd " +
            Q(tool) + " | awk '/libvntcommon/ {print $3}') " + Q(dir.Path()) + " && chmod 0755 " +
            Q(dir.Join("kestrom-host"))) != 0)
    return "";
  return "LD_LIBRARY_PATH=" + Q(dir.Path()) + " " + dir.Join("kestrom-host");
}

TEST(FileFidelity, AnUnprivilegedUserRestoresNothingMoreOpenAndSkipsWhatItCannotReadOrMake) {
  ASSERT_EQ(geteuid(), 0u) << "the test makes a user and runs the tool as it";
  TempDir dir;
  Ext4 fs(dir);
  ASSERT_TRUE(fs.Ok());
  const std::string uid = TestUser();
  ASSERT_FALSE(uid.empty());
  const std::string as = "setpriv --reuid=" + uid + " --regid=" + uid + " --clear-groups";
  ASSERT_EQ(Shell("chmod 0755 " + Q(dir.Path())), 0);
  const std::string tool = ToolFor(as, dir);
  ASSERT_FALSE(tool.empty());
  std::string out;

  // Root's archive of root's tree, restored by the user: the stored modes,
  // never the more open ones of a new file, less set-user-id once the owner
  // is the user; the device node it may not make is a warning naming it.
  const std::string source = fs.Join("S");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/closed") + " && cd " + Q(source) +
               " && printf s > secret && chmod 0600 secret && chown 1234:1234 secret && printf i > closed/in"
               " && chmod 4755 closed/in && chmod 0700 closed && printf o > open && chmod 0604 open"
               " && mknod null c 1 3 && echo ok"),
            "ok\n");
  const std::string archive = fs.Join("A.kst");
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Shell("chmod 0644 " + Q(archive) + " && mkdir " + Q(fs.Join("R")) + " && chown " + uid + " " +
                  Q(fs.Join("R"))),
            0);
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(fs.Join("R/T")), &out, as, tool), 0) << out;
  EXPECT_EQ(Sh("cd " + Q(fs.Join("R/T")) + " && stat -c '%n %a %u' secret closed closed/in open"),
            "secret 600 " + uid + "\nclosed 700 " + uid + "\nclosed/in 755 " + uid + "\nopen 604 " + uid + "\n");
  EXPECT_EQ(Sh("cd " + Q(fs.Join("R/T")) + " && cat secret closed/in open"), "sio");
  EXPECT_NE(Shell("test -e " + Q(fs.Join("R/T/null"))), 0);
  EXPECT_NE(out.find(fs.Join("R/T/null")), std::string::npos) << out;
  EXPECT_NE(out.find("cannot be made here"), std::string::npos) << out;
  EXPECT_EQ(Sh("find " + Q(fs.Join("R")) + " -name '*~*'"), "");

  // The user's own tree with one root-only file in it: the backup goes on
  // without it, naming it, and the rest comes back as it was.
  const std::string mine = fs.Join("U");
  ASSERT_EQ(Sh("mkdir -p " + Q(mine + "/sub") + " && printf a > " + Q(mine + "/a") + " && printf b > " +
               Q(mine + "/sub/b") + " && chmod 0600 " + Q(mine + "/a") + " && chown -R " + uid + ":" + uid + " " + Q(mine) +
               " && printf r > " + Q(mine + "/sub/root-only") + " && chmod 0600 " + Q(mine + "/sub/root-only") +
               " && echo ok"),
            "ok\n");
  ASSERT_EQ(Shell("chown " + uid + " " + Q(fs.Join("R"))), 0);
  ASSERT_EQ(Tool("file-backup " + Q(fs.Join("R/U.kst")) + " " + Q(mine + "/"), &out, as, tool), 0) << out;
  EXPECT_NE(out.find(mine + "/sub/root-only"), std::string::npos) << out;
  EXPECT_NE(out.find("cannot be read"), std::string::npos) << out;
  ASSERT_EQ(Tool("file-restore " + Q(fs.Join("R/U.kst")) + " " + Q(fs.Join("R/V")), &out, as, tool), 0) << out;
  // Without it, and with its folder's time as the backup saw it.
  ASSERT_EQ(Shell("t=$(stat -c %y " + Q(mine + "/sub") + ") && rm " + Q(mine + "/sub/root-only") + " && touch -d \"$t\" " +
                  Q(mine + "/sub")),
            0);
  ExpectSame(mine, fs.Join("R/V"), false);
}

// Point 1 restored to its own places over a tree whose entries changed
// their kind since, some of them protected: a folder of the point where an
// immutable or append-only file stands now, and a file of the point where
// an immutable folder stands. The system will not let them go; the flags
// are their owner's word that they stay, and are not cleared: each is left
// as it is, with a warning naming it and everything the point held below
// it, and the rest restores (a link where the point has a folder is
// replaced by the folder without anything going through it). As root and
// as a user whose tree it is; the result is 0 with the warnings, as the
// host's codes have none for a run that skipped entries.
TEST(FileFidelity, AnOlderPointLeavesOutWhatCannotBeReplacedNamingItAndRestoresTheRest) {
  ASSERT_EQ(geteuid(), 0u) << "the test sets inode flags on an ext4 it mounts and makes a user";
  TempDir dir;
  Ext4 fs(dir);
  ASSERT_TRUE(fs.Ok());
  const std::string uid = TestUser();
  ASSERT_FALSE(uid.empty());
  ASSERT_EQ(Shell("chmod 0755 " + Q(dir.Path())), 0);
  const std::string point1 =
      "mkdir -p file-now-immutable/sub file-now-append folder-now-link/in && printf x > file-now-immutable/sub/x"
      " && printf y > file-now-append/y && printf z > folder-now-link/in/z && printf f > folder-now-immutable"
      " && printf 1 > plain && touch -d '2001-02-03 04:05:06' folder-now-link file-now-immutable/sub";
  const std::string point2 =
      "rm -r file-now-immutable file-now-append folder-now-link folder-now-immutable"
      " && printf i > file-now-immutable && printf a > file-now-append && ln -s ../elsewhere folder-now-link"
      " && mkdir folder-now-immutable && printf in > folder-now-immutable/in && printf 2 > plain && printf n > added";
  const std::string protect = "chattr +i file-now-immutable folder-now-immutable && chattr +a file-now-append";
  for (const bool user : {false, true}) {
    SCOPED_TRACE(user ? "as a user" : "as root");
    const std::string here = fs.Join(user ? "user" : "root"), source = here + "/S", archive = here + "/A.kst";
    const std::string as = user ? "setpriv --reuid=" + uid + " --regid=" + uid + " --clear-groups" : "";
    const std::string tool = user ? ToolFor(as, dir) : KESTROM_HOST_TOOL;
    ASSERT_FALSE(tool.empty());
    const std::string owner = user ? " && chown -R " + uid + ":" + uid + " " + Q(here) : "";
    ASSERT_EQ(Sh("mkdir -p " + Q(source) + " " + Q(here + "/elsewhere") + " && cd " + Q(source) + " && " + point1 +
                 " && cp -a . " + Q(dir.Join(user ? "ref-user" : "ref-root")) + owner + " && echo ok"),
              "ok\n");
    std::string out;
    ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out, as, tool), 0) << out;
    ASSERT_EQ(Sh("cd " + Q(source) + " && " + point2 + owner + " && cd " + Q(source) + " && " + protect + " && echo ok"),
              "ok\n");
    ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out, as, tool), 0) << out;
    EXPECT_EQ(Tool("file-restore --point 1 " + Q(archive), &out, as, tool), 0) << out;
    EXPECT_NE(out.find(" warnings\n"), std::string::npos) << out;
    for (const char* name : {"file-now-immutable", "file-now-append"})
      EXPECT_NE(out.find("The folder " + source + "/" + name + " was skipped with everything in it: the entry that"
                         " stands at its name cannot be replaced. It is immutable or append-only, a flag the restore"
                         " leaves as its owner set it."),
                std::string::npos)
          << out;
    EXPECT_NE(out.find("The item " + source + "/folder-now-immutable was skipped: the folder that stands at its name"
                       " cannot be replaced."),
              std::string::npos)
        << out;
    // The protected entries as point 2 left them, the rest as point 1 had
    // it, with what was added since; nothing through the link, and no
    // temporary name left.
    EXPECT_EQ(Sh("cd " + Q(source) + " && find . -mindepth 1 -printf '%P %y\n' | LC_ALL=C sort"),
              "added f\nfile-now-append f\nfile-now-immutable f\nfolder-now-immutable d\nfolder-now-immutable/in f\n"
              "folder-now-link d\nfolder-now-link/in d\nfolder-now-link/in/z f\nplain f\n");
    EXPECT_EQ(Sh("cd " + Q(source) + " && cat added file-now-append file-now-immutable folder-now-immutable/in"
                 " folder-now-link/in/z plain"),
              "naiinz1");
    EXPECT_EQ(Sh("cd " + Q(source) + " && lsattr -d file-now-append file-now-immutable folder-now-immutable | cut -c5,6"),
              "-a\ni-\ni-\n");
    EXPECT_EQ(Sh("find " + Q(here + "/elsewhere") + " -mindepth 1"), "");
    const std::string ref = dir.Join(user ? "ref-user" : "ref-root");
    EXPECT_EQ(Sh("cd " + Q(source) + " && stat -c '%n %a %u %Y' folder-now-link folder-now-link/in/z"),
              Sh("cd " + Q(ref) + " && stat -c '%n %a %u %Y' folder-now-link folder-now-link/in/z | sed 's/ 0 / " +
                 (user ? uid : std::string("0")) + " /'"));
    EXPECT_EQ(Sh("find " + Q(source) + " -name '*~*'"), "");
    (void)Shell("cd " + Q(source) + " && chattr -i -a file-now-immutable folder-now-immutable file-now-append");
  }
}

// A user may not take an immutable or append-only flag off: a file so
// protected at a point's file's name keeps its name, its bytes and its
// flag, and is named as left out; the rest of the point restores and the
// result is 0 with the warnings.
TEST(FileFidelity, AProtectedFileAUserCannotUnprotectIsLeftOutNamedAndTheRestRestores) {
  ASSERT_EQ(geteuid(), 0u) << "the test sets inode flags on an ext4 it mounts and makes a user";
  TempDir dir;
  Ext4 fs(dir);
  ASSERT_TRUE(fs.Ok());
  const std::string uid = TestUser();
  ASSERT_FALSE(uid.empty());
  ASSERT_EQ(Shell("chmod 0755 " + Q(dir.Path())), 0);
  const std::string as = "setpriv --reuid=" + uid + " --regid=" + uid + " --clear-groups";
  const std::string tool = ToolFor(as, dir);
  ASSERT_FALSE(tool.empty());
  const std::string here = fs.Join("u"), source = here + "/S", target = here + "/T", archive = here + "/A.kst";
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " " + Q(target) + " && cd " + Q(source) +
               " && printf new > imm && printf new > app && printf new > plain && cd " + Q(target) +
               " && printf old > imm && printf old > app && printf old > plain && chown -R " + uid + ":" + uid + " " +
               Q(here) + " && chattr +i imm && chattr +a app && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out, as, tool), 0) << out;
  EXPECT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out, as, tool), 0) << out;
  for (const char* name : {"imm", "app"})
    EXPECT_NE(out.find("The item " + target + "/" + name + " was skipped: the file that stands at its name is"
                       " immutable or append-only, a flag the restore may not take off."),
              std::string::npos)
        << out;
  EXPECT_EQ(Sh("cd " + Q(target) + " && cat imm app plain && lsattr imm app plain | cut -c5,6 && ls -A"),
            "oldoldnewi-\n-a\n--\napp\nimm\nplain\n");
  (void)Shell("chattr -i -a " + Q(target + "/imm") + " " + Q(target + "/app"));
}

// So is a name of a hard link set: whichever name stands protected, the
// set's other names come back linked to each other with its bytes (never to
// the protected file, which a link or a rename over it would need), and the
// rest of the point restores.
TEST(FileFidelity, AProtectedFileAtANameOfAHardLinkSetIsLeftOutAndTheSetsOtherNamesRestoreLinked) {
  ASSERT_EQ(geteuid(), 0u) << "the test sets inode flags on an ext4 it mounts and makes a user";
  TempDir dir;
  Ext4 fs(dir);
  ASSERT_TRUE(fs.Ok());
  const std::string uid = TestUser();
  ASSERT_FALSE(uid.empty());
  ASSERT_EQ(Shell("chmod 0755 " + Q(dir.Path())), 0);
  const std::string as = "setpriv --reuid=" + uid + " --regid=" + uid + " --clear-groups";
  const std::string tool = ToolFor(as, dir);
  ASSERT_FALSE(tool.empty());
  const std::string here = fs.Join("u"), source = here + "/S", archive = here + "/A.kst";
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " && cd " + Q(source) + " && printf new > a && ln a b && ln a c"
               " && printf new > plain && chown -R " + uid + ":" + uid + " " + Q(here) + " && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out, as, tool), 0) << out;
  struct Case {
    const char* name;  // the name that stands protected
    const char* flag;
    const char* others;
  };
  const Case cases[] = {{"a", "+i", "b c"}, {"b", "+i", "a c"}, {"c", "+a", "a b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = here + "/T" + c.name;
    ASSERT_EQ(Sh("mkdir " + Q(target) + " && printf old > " + Q(target + "/" + c.name) + " && chown -R " + uid + ":" +
                 uid + " " + Q(target) + " && chattr " + c.flag + " " + Q(target + "/" + c.name) + " && echo ok"),
              "ok\n");
    EXPECT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out, as, tool), 0) << out;
    EXPECT_NE(out.find("The item " + target + "/" + c.name + " was skipped: the file that stands at its name is"
                       " immutable or append-only, a flag the restore may not take off."),
              std::string::npos)
        << out;
    EXPECT_EQ(Sh("cd " + Q(target) + " && cat " + c.name + " && lsattr " + c.name + " | cut -c5,6 && ls -A"),
              std::string("old") + (c.flag[1] == 'i' ? "i-" : "-a") + "\na\nb\nc\nplain\n");
    // The two other names: one file of two links, with the point's bytes.
    EXPECT_EQ(Sh("cd " + Q(target) + " && cat " + c.others + " plain && stat -c '%h %i' " + c.others +
                 " | uniq -c | sed 's/ [0-9]*$//'"),
              "newnewnew      2 2\n");
    (void)Shell("chattr -i -a " + Q(target + "/" + c.name));
  }
}

// A folder of the point that stands in TARGET made immutable by its owner
// keeps the flag and what it holds: the restore names it and every entry of
// the point it could not make in it (the flag as the cause, never a
// destination that cannot hold times or owners), restores the rest, and
// ends 0 with the warnings, as the host's codes have none for a run that
// skipped entries.
TEST(FileFidelity, AFolderMadeImmutableKeepsItsFlagAndWhatItHoldsAndIsNamedAsTheCause) {
  ASSERT_EQ(geteuid(), 0u) << "the test sets inode flags on an ext4 it mounts";
  TempDir dir;
  Ext4 fs(dir);
  ASSERT_TRUE(fs.Ok());
  const std::string source = fs.Join("S"), target = fs.Join("T"), archive = fs.Join("A.kst");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/d/sub") + " " + Q(source + "/e") + " " + Q(target + "/d") + " && cd " +
               Q(source) + " && printf f > d/f && printf x > d/sub/x && printf g > e/g && chown 1234:1234 d"
               " && touch -d '2001-02-03 04:05:06' d && printf mine > " + Q(target + "/d/own") +
               " && touch -d '2011-01-01 00:00:00' " + Q(target + "/d") + " && chattr +i " + Q(target + "/d") +
               " && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  EXPECT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 0) << out;
  EXPECT_NE(out.find("3 warnings"), std::string::npos) << out;
  EXPECT_NE(out.find("The folder " + target + "/d is immutable, a flag the restore leaves as its owner set it: it"
                     " keeps its own times, owner, and nothing of the point can be made in it."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("The folder " + target + "/d/sub was skipped with everything in it: the folder it goes in is"
                     " immutable"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("The item " + target + "/d/f was skipped: the folder it goes in is immutable"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("cannot hold"), std::string::npos) << out;
  EXPECT_EQ(Sh("diff -r " + Q(source) + " " + Q(target)),
            "Only in " + source + "/d: f\nOnly in " + target + "/d: own\nOnly in " + source + "/d: sub\n");
  EXPECT_EQ(Sh("lsattr -d " + Q(target + "/d") + " | cut -c5"), "i\n");
  EXPECT_EQ(Sh("stat -c '%U %y' " + Q(target + "/d")), "root 2011-01-01 00:00:00.000000000 +0000\n");
  EXPECT_EQ(Sh("find " + Q(target) + " -name '*~*'"), "");
  (void)Shell("chattr -i " + Q(target + "/d"));
}

// So is one whose name is not UTF-8, which the restore finds by its bytes.
TEST(FileFidelity, AFolderMadeImmutableWhoseNameIsNotUtf8IsNamedAsTheCause) {
  ASSERT_EQ(geteuid(), 0u) << "the test sets inode flags on an ext4 it mounts";
  TempDir dir;
  Ext4 fs(dir);
  ASSERT_TRUE(fs.Ok());
  const std::string source = fs.Join("S"), target = fs.Join("T"), archive = fs.Join("A.kst");
  const std::string folder = "d\xff";
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/" + folder) + " " + Q(target + "/" + folder) + " && printf f > " +
               Q(source + "/" + folder + "/f") + " && printf g > " + Q(source + "/g") + " && chattr +i " +
               Q(target + "/" + folder) + " && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  EXPECT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 0) << out;
  EXPECT_NE(out.find("/f was skipped: the folder it goes in is immutable"), std::string::npos) << out;
  EXPECT_EQ(out.find("cannot be made here"), std::string::npos) << out;
  EXPECT_EQ(Sh("cat " + Q(target + "/g") + " && find " + Q(target + "/" + folder) + " -mindepth 1"), "g");
  (void)Shell("chattr -i " + Q(target + "/" + folder));
}

// A folder of the point made append-only by its owner takes new names but
// renames and removes none: what is new there is written under its own
// name (a file, hard links, a symbolic link, a folder with what it holds),
// what would replace an entry there is left out with a warning naming the
// flag, no temporary name nor the restore's mark is put where it could not
// be removed, and the run ends 0 with the warnings.
TEST(FileFidelity, AFolderMadeAppendOnlyTakesWhatIsNewAndKeepsWhatItHolds) {
  ASSERT_EQ(geteuid(), 0u) << "the test sets inode flags on an ext4 it mounts";
  TempDir dir;
  Ext4 fs(dir);
  ASSERT_TRUE(fs.Ok());
  const std::string source = fs.Join("S"), target = fs.Join("T"), archive = fs.Join("A.kst");
  ASSERT_EQ(Sh("mkdir -p " + Q(source + "/d/new") + " " + Q(source + "/d/sub") + " " + Q(source + "/e") + " " +
               Q(target + "/d") + " && cd " + Q(source) +
               " && printf f > d/f && ln d/f d/h && printf x > d/new/x && printf y > d/sub/y && ln -s f d/ln"
               " && printf theirs > d/own && printf g > e/g && chown 1234:1234 d && touch -d '2001-02-03 04:05:06' d"
               " && printf mine > " +
               Q(target + "/d/own") + " && printf file > " + Q(target + "/d/sub") + " && touch -d '2011-01-01 00:00:00' " +
               Q(target + "/d") + " && chattr +a " + Q(target + "/d") + " && echo ok"),
            "ok\n");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  EXPECT_EQ(Tool("file-restore " + Q(archive) + " " + Q(target), &out), 0) << out;
  EXPECT_NE(out.find("3 warnings"), std::string::npos) << out;
  EXPECT_NE(out.find("The folder " + target + "/d is append-only, a flag the restore leaves as its owner set it: it"
                     " was restored without its times, owner, and nothing of the point can replace what stands in it."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("The item " + target + "/d/own was skipped: the folder it goes in is append-only"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("The folder " + target + "/d/sub was skipped with everything in it: the folder it goes in is"
                     " append-only"),
            std::string::npos)
      << out;
  EXPECT_EQ(Sh("diff -rq " + Q(source) + " " + Q(target)),
            "Files " + source + "/d/own and " + target + "/d/own differ\nFile " + source + "/d/sub is a directory while file " +
                target + "/d/sub is a regular file\n");
  EXPECT_EQ(Sh("readlink " + Q(target + "/d/ln") + " && cat " + Q(target + "/d/own")), "f\nmine");
  EXPECT_EQ(Sh("stat -c %h:%i " + Q(target + "/d/f") + " " + Q(target + "/d/h") + " | uniq | cut -d: -f1"), "2\n");
  EXPECT_EQ(Sh("lsattr -d " + Q(target + "/d") + " | cut -c6"), "a\n");
  // (Its time is that of the names just made in it.)
  EXPECT_EQ(Sh("stat -c %U " + Q(target + "/d")), "root\n");
  EXPECT_EQ(Sh("find " + Q(target) + " -name '*~*'"), "");
  (void)Shell("chattr -a " + Q(target + "/d"));
}

// File numbers repeat across file systems: an ext4 mounted inside another
// holds its first files under the numbers the outer one gave its own, and
// a btrfs snapshot holds its files under the numbers its subvolume gave
// them (the subvolumes lie on one device). Hard links of each come back as
// groups of their own, each with its own data.
TEST(FileFidelity, HardLinksOfFileSystemsWhoseFileNumbersMeetComeBackAsTheirOwnGroups) {
  ASSERT_EQ(geteuid(), 0u) << "the tree spans file systems the test mounts";
  TempDir dir;
  const std::string top = dir.Join("S"), inner = top + "/inner", b = top + "/b", into = dir.Join("R");
  // Unmounted innermost first, whatever was mounted.
  struct Mounts {
    std::vector<std::string> points;
    ~Mounts() {
      for (auto it = points.rbegin(); it != points.rend(); ++it) (void)Shell("umount " + Q(*it));
    }
  } mounts;
  const auto mount = [&](const std::string& image, const std::string& make, const std::string& at) {
    const bool made = Shell("truncate -s 128M " + Q(image) + " && " + make + " " + Q(image) + " >/dev/null && mkdir -p " +
                            Q(at) + " && mount -o loop " + Q(image) + " " + Q(at)) == 0;
    if (made) mounts.points.push_back(at);
    return made;
  };
  ASSERT_TRUE(mount(dir.Join("outer.img"), "mkfs.ext4 -q", top));
  ASSERT_EQ(Shell("cd " + Q(top) + " && printf outer > a && ln a a2"), 0);
  ASSERT_TRUE(mount(dir.Join("inner.img"), "mkfs.ext4 -q", inner));
  ASSERT_EQ(Shell("cd " + Q(inner) + " && printf inner > a && ln a a2"), 0);
  ASSERT_TRUE(mount(dir.Join("b.img"), "mkfs.btrfs -q -f", b));
  ASSERT_EQ(Shell("cd " + Q(b) + " && btrfs -q subvolume create sub && printf original > sub/f && ln sub/f sub/f2"
                  " && btrfs -q subvolume snapshot sub snap && printf changed > snap/f"),
            0);
  // The numbers do meet.
  ASSERT_EQ(Sh("stat -c %i " + Q(top + "/a") + " " + Q(inner + "/a") + " | uniq | wc -l"), "1\n");
  ASSERT_EQ(Sh("stat -c %i " + Q(b + "/sub/f") + " " + Q(b + "/snap/f") + " | uniq | wc -l"), "1\n");
  const std::string archive = dir.Join("A.kst");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(top + "/"), &out), 0) << out;
  ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(into), &out), 0) << out;
  EXPECT_EQ(Sh("diff -r --no-dereference -x lost+found " + Q(top) + " " + Q(into)), "") << out;
  // Two names of each file, never four: each group is its own.
  EXPECT_EQ(Sh("cd " + Q(into) + " && find a a2 inner/a inner/a2 b/sub b/snap -type f -printf '%p %n\\n' | LC_ALL=C sort"),
            "a 2\na2 2\nb/snap/f 2\nb/snap/f2 2\nb/sub/f 2\nb/sub/f2 2\ninner/a 2\ninner/a2 2\n");
  EXPECT_EQ(Sh("cd " + Q(into) + " && stat -c %i a inner/a b/sub/f b/snap/f | sort -u | wc -l"), "4\n");
}

}  // namespace file_fidelity_test

namespace file_fidelity_test {

// A protected file a point replaces is kept aside until the restore
// commits: a restore that fails later (its file system fills up) gives it
// back as it stood, content, inode, times and flags; one that commits
// leaves the point's file and no kept name.
TEST(FileFidelity, AProtectedFileAPointReplacesComesBackWhenTheRestoreFails) {
  ASSERT_EQ(geteuid(), 0u) << "the test sets inode flags on an ext4 it mounts";
  TempDir dir;
  Ext4 fs(dir);
  ASSERT_TRUE(fs.Ok());
  struct Case {
    const char* what;
    const char* flag;
    bool fails;
  };
  const Case cases[] = {
      {"immutable, the restore fails", "+i", true},
      {"append-only, the restore fails", "+a", true},
      {"immutable, the restore commits", "+i", false},
      {"append-only, the restore commits", "+a", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string here = fs.Join("c" + std::to_string(n++)), source = here + "/S", archive = here + "/A.kst";
    const std::string ref = here + "-ref";
    ASSERT_EQ(Sh("mkdir -p " + Q(source) + " && cd " + Q(source) +
                 " && printf old > a-protected && printf 1 > plain && head -c 2500000 /dev/urandom > zz-large"
                 " && touch -d '2001-02-03 04:05:06' a-protected && cp -a . " + Q(ref) + " && echo ok"),
              "ok\n");
    std::string out;
    ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
    ASSERT_EQ(Sh("cd " + Q(source) + " && printf newer > a-protected && printf 2 > plain && truncate -s 10 zz-large"
                 " && chattr " + c.flag + " a-protected && echo ok"),
              "ok\n");
    ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
    // What stays free to root, as the tool runs, is less than the large
    // file needs: what others may use is allocated, root's reserve written
    // to its end, and then a megabyte given back.
    if (c.fails) {
      const std::string filler = here + "/filler";
      ASSERT_EQ(Shell("fallocate -l $(( $(stat -f -c '%a * %S' " + Q(fs.Join("")) + ") )) " + Q(filler + "1") +
                      " && { dd if=/dev/zero of=" + Q(filler + "2") + " bs=1M status=none 2>/dev/null; true; }"
                      " && truncate -s -1000000 " + Q(filler + "2") + " && sync -f " + Q(filler + "2")),
                0);
    }
    ASSERT_EQ(Shell("cp -a " + Q(source + "/a-protected") + " " + Q(here + "/saved")), 0);
    const std::string stat = "stat -c '%i %a %u %g %s %Y' " + Q(source + "/a-protected");
    const std::string attributes = "lsattr -d " + Q(source + "/a-protected") + " | cut -d' ' -f1";
    const std::string statBefore = Sh(stat), attributesBefore = Sh(attributes), before = Dump(source);
    const int result = Tool("file-restore --point 1 " + Q(archive), &out);
    EXPECT_EQ(Sh("find " + Q(source) + " -name '*~*'"), "");
    if (c.fails) {
      EXPECT_NE(result, 0) << out;
      EXPECT_EQ(Sh("cmp " + Q(here + "/saved") + " " + Q(source + "/a-protected") + " && echo same"), "same\n");
      EXPECT_EQ(Sh(attributes), attributesBefore);
      EXPECT_EQ(Sh(stat), statBefore);
      EXPECT_EQ(Dump(source), before);
      (void)Shell("rm -f " + Q(here + "/filler1") + " " + Q(here + "/filler2"));
    } else {
      EXPECT_EQ(result, 0) << out;
      ExpectSame(ref, source, false);
    }
    (void)Shell("chattr -i -a " + Q(source + "/a-protected"));
  }
}

// A protected file a restore replaces may have another name out of the
// target (a hard link): the restore takes its flags off to move it, and
// puts them back once the name in the target is gone; what it holds there
// never changes. Into a target and to the items' own places alike.
TEST(FileFidelity, AProtectedFileWithANameOutsideTheTargetKeepsItsFlagsAndBytesThere) {
  ASSERT_EQ(geteuid(), 0u) << "the test sets inode flags on an ext4 it mounts";
  TempDir dir;
  Ext4 fs(dir);
  ASSERT_TRUE(fs.Ok());
  const std::string source = fs.Join("S"), archive = fs.Join("A.kst"), ref = fs.Join("ref"), out = fs.Join("O");
  ASSERT_EQ(Sh("mkdir -p " + Q(source) + " && cd " + Q(source) + " && printf f > f && printf g > g && printf h > h" +
               " && cp -a . " + Q(ref) + " && echo ok"),
            "ok\n");
  std::string said;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &said), 0) << said;
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "to the items' own places" : "into a target");
    const std::string target = own ? source : fs.Join("T");
    // Each name of the target a second name of a file outside it: one
    // immutable, one append-only, one plain.
    ASSERT_EQ(Sh("rm -rf " + Q(target) + " " + Q(out) + " && mkdir -p " + Q(target) + " " + Q(out) + " && cd " +
                 Q(out) + " && printf OUT-F > of && printf OUT-G > og && printf OUT-H > oh && ln of " +
                 Q(target + "/f") + " && ln og " + Q(target + "/g") + " && ln oh " + Q(target + "/h") +
                 " && chattr +i of && chattr +a og && echo ok"),
              "ok\n");
    EXPECT_EQ(Tool("file-restore " + Q(archive) + (own ? std::string() : " " + Q(target)), &said), 0) << said;
    EXPECT_EQ(Sh("diff -r " + Q(ref) + " " + Q(target) + " && echo same"), "same\n");
    EXPECT_EQ(Sh("cd " + Q(out) + " && cat of og oh && lsattr of og oh | cut -c1-6 && stat -c '%h %n' of og oh"),
              "OUT-FOUT-GOUT-H----i-\n-----a\n------\n1 of\n1 og\n1 oh\n");
    (void)Shell("chattr -i -a " + Q(out + "/of") + " " + Q(out + "/og"));
  }
}

}  // namespace file_fidelity_test
