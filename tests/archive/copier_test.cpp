// The directory copiers over volumes read by the engine's own drivers: FAT
// and ext4 images made at run time (mkfs.fat with mtools, mke2fs -d) are
// mounted from their image files and shown as the drives of one source, the
// way a selection over a disk image's partitions shows them; the copiers
// restore them into an empty confined folder, which diff -r finds equal to
// the trees the images were made from. The order of a sequential restore is
// judged against debugfs's and mshowfat's own view of where the data lies;
// overwrite rules against prepared targets by stat and cmp; a cancel and a
// crafted image (patched with dd) by what find sees afterwards.

#include "archive/copier.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/temp_file.h"
#include "archive_test_util.h"
#include "drive_source.h"
#include "common/text.h"
#include "common/thread.h"
#include "file/delegate.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "file/unix/confined_dir.h"
#include "file/unix/posix_dir.h"
#include "testing/child_process.h"
#include "testing/fdisk_disks.h"
#include "testing/linked_driver.h"
#include "testing/temp_dir.h"

namespace copier_test {

using ArchiveTest::Quote;
using ArchiveTest::W;

Common::WString U(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const Common::WString& text) { return Common::WStringToUtf8(text); }
std::string N(const unsigned short* text) { return text ? N(Common::WString(text)) : std::string(); }

int Sh(const std::string& command) { return Testing::RunShell(command); }
// What the command printed, without its last newline.
std::string Out(const std::string& command) {
  std::string text = Testing::Capture(command);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The codes of an error and its causes, outermost first.
std::vector<unsigned int> Codes(const Common::Error& error) {
  std::vector<unsigned int> codes;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) codes.push_back(e.GetCode());
  return codes;
}

std::string Describe(const Common::Error& error) {
  std::string out;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    char code[16];
    std::snprintf(code, sizeof code, "%#x", e.GetCode());
    out += std::string(code) + " " + N(e.GetText());
    if (const unsigned short* path = e.GetWString("Path")) out += " [" + N(path) + "]";
    out += "; ";
  }
  return out;
}

// ---------------------------------------------------------------------------
// The drives source (drive_source.h).

using ArchiveTest::Drive;
using ArchiveTest::Drives;


// ---------------------------------------------------------------------------

// A volume image mounted by the engine's drivers (FAT or ext4).
std::unique_ptr<rio_dir> MountImage(const std::string& image) {
  EXPECT_TRUE(Testing::ProbeInstalled(FileSystemProbes::kFat, &MountFATFileSystemImplementation));
  EXPECT_TRUE(Testing::ProbeInstalled(FileSystemProbes::kExt, &MountExt2FileSystemImplementation));
  std::unique_ptr<Fdisk::SimpleDisk> disk = Testing::FileDisk::Open(image, 512);
  if (!disk) return nullptr;
  return std::unique_ptr<rio_dir>(MountAnyFileSystem.Mount(std::move(disk)));
}

std::unique_ptr<confined_dir> Confined(const std::string& path) {
  Common::Error error;
  std::unique_ptr<confined_dir> dir(confined_dir::Open(path, error));
  EXPECT_TRUE(dir) << Describe(error);
  return dir;
}

// Watches a restore: the files it reports in order, the questions it is
// asked (answered from `answers`, then 0), and a cancel after some files.
class Watcher : public Archive::RestoreCallback {
 public:
  void SetFileName(const Common::WString&) override {}
  void SetProgress(unsigned int, unsigned long long, unsigned long long) override {}
  bool OnScheduleRename(rio_dir*, const Common::WString&, const Common::WString&) override { return false; }
  int OnError(rio_dir*, const Common::WString& name, const Common::Error& error) override {
    asked.push_back(N(name) + ": " + Describe(error));
    if (answers.empty()) return 0;
    const int answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  void OnFileRestored(i_dir*, const Common::WString& name) override {
    restored.push_back(N(name));
    if (static_cast<int>(restored.size()) == cancelAfter && operation) operation->Cancel();
  }
  std::vector<std::string> restored;
  std::vector<std::string> asked;
  std::vector<int> answers;
  Archive::Operation* operation = nullptr;
  int cancelAfter = -1;
};

// Files under `root` (paths relative to it), sorted; lost+found left out.
std::string Listing(const std::string& root) {
  return Out("cd " + Quote(root) + " && find . -mindepth 1 -not -path './lost+found*' | LC_ALL=C sort");
}

// The private directory where the archive layer makes its temporary files.
std::string TemporaryFolder() {
  std::string directory;
  EXPECT_TRUE(Archive::Utility::TemporaryDirectoryFor(W(u"x"), directory).IsSuccess());
  return directory;
}

// The copies' pooled backup threads stay for the next copy and end on their
// idle time, to be joined by the next start: at the program's end the pool
// is ended, so none is left unjoined.
class EndThePool : public ::testing::Environment {
 public:
  void TearDown() override { Common::ThreadPool::Shutdown(); }
};
const ::testing::Environment* const g_endThePool = ::testing::AddGlobalTestEnvironment(new EndThePool);

// Runs `body` in a child with a mount namespace of its own, so whatever it
// mounts goes with it; false when the child failed.
bool InPrivateMounts(const std::function<void()>& body) {
  std::fflush(nullptr);
  // The child gets a copy of the thread pool but none of its threads: an
  // idle worker it took over would never run the copy's backup side. With
  // the pool ended first, the child starts threads of its own.
  Common::ThreadPool::Shutdown();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::fprintf(stderr, "no private mount namespace: %s\n", std::strerror(errno));
      ::_exit(3);
    }
    Testing::RunInChild(body);
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------------------
// The images, made once per program: the same layout on FAT and ext4, with
// a file of the same name on both whose contents differ.

struct Images {
  Testing::TempDir temp;
  std::string fatTree, extTree, fat, ext;
  bool ok = false;
  std::string why;
};

const Images& TheImages() {
  static Images* images = [] {
    auto* m = new Images();  // kept to the program's end
    const std::string missing = Testing::MissingPrograms({"mkfs.fat", "mcopy", "mmd", "mke2fs", "head", "truncate"});
    if (!missing.empty()) {
      m->why = "missing " + missing;
      return m;
    }
    m->fatTree = m->temp.Join("fat-tree");
    m->extTree = m->temp.Join("ext-tree");
    m->fat = m->temp.Join("fat.img");
    m->ext = m->temp.Join("ext.img");
    const std::string make =
        "set -e; for t in " + Quote(m->fatTree) + " " + Quote(m->extTree) + "; do mkdir -p $t/docs/deep/er $t/empty; "
        "head -c 70000 /dev/urandom > $t/data.bin; head -c 9000 /dev/urandom > $t/docs/one.txt; "
        "head -c 3000 /dev/urandom > $t/docs/deep/two.txt; head -c 123456 /dev/urandom > $t/docs/deep/er/three.bin; "
        "head -c 10 /dev/urandom > $t/docs/tiny; done; "
        "echo fat side > " + Quote(m->fatTree) + "/same.txt; echo ext side > " + Quote(m->extTree) + "/same.txt; "
        "truncate -s 36M " + Quote(m->fat) + "; mkfs.fat -F 32 -s 1 -n KESTROM " + Quote(m->fat) + " >/dev/null; "
        "cd " + Quote(m->fatTree) + " && mcopy -s -i " + Quote(m->fat) + " data.bin docs empty same.txt ::/; "
        "mke2fs -q -F -t ext4 -d " + Quote(m->extTree) + " " + Quote(m->ext) + " 16M";
    if (Sh(make) != 0) {
      m->why = "the images could not be made";
      return m;
    }
    m->ok = true;
    return m;
  }();
  return *images;
}

// Both images mounted, as the drives "C:" (FAT) and "D:" (ext4).
struct Mounted {
  explicit Mounted(const Images& images) : fat(MountImage(images.fat)), ext(MountImage(images.ext)) {
    if (fat && ext) drives = std::make_unique<Drives>(std::vector<Drive>{{W(u"C:"), fat.get()}, {W(u"D:"), ext.get()}});
  }
  std::unique_ptr<rio_dir> fat, ext;
  std::unique_ptr<Drives> drives;
};

Common::Error Copy(i_dir* source, rio_dir* target, unsigned int options, Archive::RestoreCallback* callback = nullptr,
                   const Archive::FileFilterer* filterer = nullptr, Common::WString* database = nullptr,
                   Watcher* watcher = nullptr) {
  Common::Error made;
  std::unique_ptr<Archive::CopierBase> copier =
      Archive::CopyDirs(source, target, options, made, filterer, callback, 0);
  EXPECT_TRUE(made.IsSuccess());
  if (watcher) watcher->operation = copier.get();
  Common::Error result = copier->Execute();
  if (database)
    if (auto* tape = dynamic_cast<Archive::CopierFromTape*>(copier.get())) *database = tape->DatabasePath();
  return result;
}

TEST(Copier, BothDrivesRestoreWholeIntoTheirOwnFoldersInEitherOrder) {
  const Images& images = TheImages();
  ASSERT_TRUE(images.ok) << images.why;
  for (unsigned int options : {0u, 0x800u}) {
    SCOPED_TRACE(options);
    Mounted mounted(images);
    ASSERT_TRUE(mounted.drives);
    Testing::TempDir out;
    auto target = Confined(out.Path());
    ASSERT_TRUE(target);
    Watcher watcher;
    Common::WString database;
    const Common::Error result = Copy(mounted.drives.get(), target.get(), options, &watcher, nullptr, &database);
    ASSERT_TRUE(result.IsSuccess()) << Describe(result);
    EXPECT_EQ(Out("ls " + Quote(out.Path())), "Drive(C)\nDrive(D)");
    EXPECT_EQ(Out("diff -r " + Quote(images.fatTree) + " " + Quote(out.Join("Drive(C)")) + " 2>&1"), "");
    EXPECT_EQ(Out("diff -r -x lost+found " + Quote(images.extTree) + " " + Quote(out.Join("Drive(D)")) + " 2>&1"), "");
    EXPECT_EQ(Out("cat " + Quote(out.Join("Drive(C)/same.txt")) + " " + Quote(out.Join("Drive(D)/same.txt"))),
              "fat side\next side");
    // Nothing left under a temporary name.
    EXPECT_EQ(Out("find " + Quote(out.Path()) + " -name '*~*'"), "");
    if (options & 0x800) {
      ASSERT_FALSE(database.empty());
      EXPECT_NE(Sh("test -e " + Quote(N(database))), 0) << N(database);
    }
  }
}

// The leaf names of a volume's files ordered by where their data begins:
// debugfs's first block (ext4) or mshowfat's first cluster (FAT).
std::vector<std::string> FilesByDataPosition(const std::string& image, bool ext) {
  const std::string list = Out(
      std::string("cd ") + "\"$(mktemp -d)\" && " +
      (ext ? "debugfs -R 'rdump / .' " + Quote(image) + " >/dev/null 2>&1; for f in $(find . -type f -not -path './lost+found*'); do "
             "p=${f#.}; echo \"$(debugfs -R \"bmap $p 0\" " + Quote(image) + " 2>/dev/null) $(basename $p)\"; done"
           : "mcopy -s -i " + Quote(image) + " ::/ . && for f in $(find . -type f); do p=${f#./}; "
             "echo \"$(mshowfat -i " + Quote(image) + " ::$p | sed 's/.*<\\([0-9]*\\).*/\\1/') $(basename $p)\"; done") +
      " | sort -n | awk '{print $2}'");
  std::vector<std::string> names;
  for (std::size_t at = 0, end; at < list.size(); at = end + 1) {
    end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) names.push_back(list.substr(at, end - at));
  }
  return names;
}

TEST(CopierFromTape, RestoresFilesInTheOrderOfTheirDataOnTheVolume) {
  const Images& images = TheImages();
  ASSERT_TRUE(images.ok) << images.why;
  ASSERT_EQ(Testing::MissingPrograms({"debugfs", "mshowfat", "mcopy", "sort", "awk", "sed"}), "");
  for (bool ext : {false, true}) {
    SCOPED_TRACE(ext ? "ext4" : "fat");
    const std::string& image = ext ? images.ext : images.fat;
    const std::vector<std::string> expected = FilesByDataPosition(image, ext);
    ASSERT_EQ(expected.size(), 6u);
    std::unique_ptr<rio_dir> volume = MountImage(image);
    ASSERT_TRUE(volume);
    Drives source({{W(u"C:"), volume.get()}});
    Testing::TempDir out;
    auto target = Confined(out.Path());
    ASSERT_TRUE(target);
    Watcher watcher;
    const Common::Error result = Copy(&source, target.get(), 0x800, &watcher);
    ASSERT_TRUE(result.IsSuccess()) << Describe(result);
    EXPECT_EQ(watcher.restored, expected);
  }
}

TEST(CopierFromTape, SeventyThousandEmptyFilesAtOnePositionRestore) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "mount", "umount", "seq", "xargs", "touch", "find", "wc", "truncate"}),
            "");
  Testing::TempDir temp;
  const std::string image = temp.Join("many.img");
  EXPECT_TRUE(InPrivateMounts([&] {
    // The kernel fills the first level (mke2fs -d takes minutes for one
    // folder this large); the engine's driver reads it back.
    const std::string fill = temp.Join("fill");
    ASSERT_EQ(Sh("truncate -s 64M " + Quote(image) + " && mkfs.ext4 -q -F -N 72000 " + Quote(image) + " && mkdir " +
                 Quote(fill) + " && mount -o loop " + Quote(image) + " " + Quote(fill) + " && cd " + Quote(fill) +
                 " && seq -f 'e%05g' 0 69999 | xargs touch && cd / && umount " + Quote(fill)),
              0);
    // On a tmpfs, where flushing a file costs nothing.
    const std::string out = temp.Join("out");
    ASSERT_EQ(Sh("mkdir " + Quote(out) + " && mount -t tmpfs -o size=256M,nr_inodes=200000 none " + Quote(out)), 0);
    std::unique_ptr<rio_dir> volume = MountImage(image);
    ASSERT_TRUE(volume);
    Drives source({{W(u"C:"), volume.get()}});
    auto target = Confined(out);
    ASSERT_TRUE(target);
    Watcher watcher;
    const Common::Error result = Copy(&source, target.get(), 0x800, &watcher);
    ASSERT_TRUE(result.IsSuccess()) << Describe(result);
    EXPECT_EQ(Out("find " + Quote(out + "/Drive(C)") + " -maxdepth 1 -type f -empty -name 'e[0-9]*' | wc -l"),
              "70000");
    // All at position 0, in the order the collection met them.
    ASSERT_EQ(watcher.restored.size(), 70000u);
  }));
}

TEST(Copier, ACancelRollsBackTheTemporaryNamesAndTheFoldersItMade) {
  const Images& images = TheImages();
  ASSERT_TRUE(images.ok) << images.why;
  for (unsigned int options : {0u, 0x800u}) {
    SCOPED_TRACE(options);
    Mounted mounted(images);
    ASSERT_TRUE(mounted.drives);
    Testing::TempDir out;
    ASSERT_EQ(Sh("echo kept > " + Quote(out.Join("before.txt"))), 0);
    auto target = Confined(out.Path());
    ASSERT_TRUE(target);
    Watcher watcher;
    watcher.cancelAfter = 4;
    const Common::Error result = Copy(mounted.drives.get(), target.get(), options, &watcher, nullptr, nullptr, &watcher);
    EXPECT_EQ(Codes(result), (std::vector<unsigned int>{0x4001A, 0x4000F})) << Describe(result);
    EXPECT_EQ(watcher.restored.size(), 4u);
    // Only what stood there before.
    EXPECT_EQ(Listing(out.Path()), "./before.txt");
    EXPECT_EQ(Out("cat " + Quote(out.Join("before.txt"))), "kept");
  }
}

// Keeps the existing entries whose names are listed.
class KeepNamed : public Archive::FileFilterer {
 public:
  explicit KeepNamed(std::vector<std::string> names) : m_names(std::move(names)) {}
  bool ResolveDir(unsigned int, i_dir*, i_dir::iterator*, const unsigned short*, const unsigned short*) const override {
    return false;
  }
  bool ResolveFile(unsigned int, i_dir*, file_identifier*, i_dir::iterator* entry,
                   const unsigned short*) const override {
    ++asked;
    return entry && std::find(m_names.begin(), m_names.end(), N(entry->FileName())) != m_names.end();
  }
  bool MatchMask(i_dir*, const unsigned short*, const unsigned short*) const override { return false; }
  mutable int asked = 0;

 private:
  std::vector<std::string> m_names;
};

TEST(Copier, TheOverwriteRulesKeepOrReplaceWhatStandsInTheTarget) {
  ASSERT_EQ(Testing::MissingPrograms({"touch", "stat", "cmp", "mkfs.fat", "mcopy", "mmd", "mattrib", "mtype"}), "");
  Testing::TempDir temp;
  // The source: files of 2020 and a folder; the targets hold older, newer
  // and equally old files of the same names.
  const std::string src = temp.Join("src");
  ASSERT_EQ(Sh("mkdir -p " + Quote(src) + "/hd && cd " + Quote(src) + " && for f in older newer same keep swap "
               "hid.txt sys.txt plain.txt hd/in.txt; do echo new $f > $f; done && "
               "touch -d '2020-01-01 12:00' older newer same keep swap hid.txt sys.txt plain.txt hd/in.txt"),
            0);
  posix_dir source(src);

  const struct Case {
    const char* what;
    unsigned int options;
    const char* filter;  // a comma-free list of names the filterer keeps
    const char* kept;    // the names that keep their old contents
  } local[] = {
      {"keep newer ones", 0x8, "", "newer"},
      {"keep everything", 0x10, "", "older newer same keep swap"},
      {"overwrite everything", 0x0, "", ""},
      {"a restore mode alone keeps nothing", 0x2, "keep", ""},
      {"the filterer keeps what it names", 0x20, "keep", "keep"},
      {"the filterer is not asked without a rule", 0x0, "keep", ""},
  };
  for (const Case& c : local) {
    SCOPED_TRACE(c.what);
    const std::string out = temp.Join(std::string("local-") + std::to_string(&c - local));
    ASSERT_EQ(Sh("mkdir " + Quote(out) + " && cd " + Quote(out) + " && for f in older newer same keep swap; do "
                 "echo old $f > $f; done && touch -d '2010-01-01' older keep swap && touch -d '2030-01-01' newer && "
                 "touch -d '2020-01-01 12:00' same"),
              0);
    const std::string before = Out("cd " + Quote(out) + " && stat -c '%n %Y' older newer same keep swap");
    auto target = Confined(out);
    ASSERT_TRUE(target);
    std::vector<std::string> names;
    for (std::string rest = c.filter; !rest.empty();) {
      const std::size_t space = rest.find(' ');
      names.push_back(rest.substr(0, space));
      rest = space == std::string::npos ? "" : rest.substr(space + 1);
    }
    KeepNamed filterer(names);
    Watcher watcher;
    const Common::Error result = Copy(&source, target.get(), c.options, &watcher, *c.filter ? &filterer : nullptr);
    ASSERT_TRUE(result.IsSuccess()) << Describe(result);
    if (c.options == 0 || c.options == 0x2) {
      EXPECT_EQ(filterer.asked, 0);
    }
    const std::string kept = std::string(" ") + c.kept + " ";
    for (const char* name : {"older", "newer", "same", "keep", "swap"}) {
      SCOPED_TRACE(name);
      const bool keep = kept.find(std::string(" ") + name + " ") != std::string::npos;
      const std::string path = out + "/" + name;
      EXPECT_EQ(Sh("cmp -s " + Quote(path) + " " + Quote(src + "/" + name)), keep ? 1 : 0);
      if (!keep) {
        EXPECT_EQ(Out("stat -c %Y " + Quote(path)), Out("stat -c %Y " + Quote(src + "/" + name)));
      }
    }
    // A kept file is still reported as restored.
    EXPECT_EQ(std::count(watcher.restored.begin(), watcher.restored.end(), "newer"), 1);
    EXPECT_EQ(Out("find " + Quote(out) + " -name '*~*'"), "");
    (void)before;
  }

  // Hidden and system entries on a FAT target, judged by mtype.
  const struct FatCase {
    const char* what;
    unsigned int options;
    const char* kept;
  } fat[] = {
      {"keep hidden ones, entering a hidden folder", 0x40, "hid.txt"},
      {"keep hidden ones and stay out of a kept folder", 0x60, "hid.txt hd/in.txt"},
      {"keep system ones", 0x80, "sys.txt"},
  };
  for (const FatCase& c : fat) {
    SCOPED_TRACE(c.what);
    const std::string image = temp.Join(std::string("fat-") + std::to_string(&c - fat) + ".img");
    ASSERT_EQ(Sh("cd " + Quote(temp.Path()) + " && truncate -s 8M " + Quote(image) + " && mkfs.fat " + Quote(image) +
                 " >/dev/null && for f in hid.txt sys.txt plain.txt in.txt; do echo old $f > $f; done && "
                 "mmd -i " + Quote(image) + " ::hd && mcopy -i " + Quote(image) + " hid.txt sys.txt plain.txt ::/ && "
                 "mcopy -i " + Quote(image) + " in.txt ::hd/ && mattrib -i " + Quote(image) + " +h ::hid.txt ::hd && "
                 "mattrib -i " + Quote(image) + " +s ::sys.txt"),
              0);
    {
      std::unique_ptr<rio_dir> target = MountImage(image);
      ASSERT_TRUE(target);
      const Common::Error result = Copy(&source, target.get(), c.options);
      ASSERT_TRUE(result.IsSuccess()) << Describe(result);
    }
    const std::string kept = std::string(" ") + c.kept + " ";
    for (const char* name : {"hid.txt", "sys.txt", "plain.txt", "hd/in.txt"}) {
      SCOPED_TRACE(name);
      const bool keep = kept.find(std::string(" ") + name + " ") != std::string::npos;
      const std::string leaf = std::string(name).substr(std::string(name).rfind('/') + 1);
      EXPECT_EQ(Out("mtype -i " + Quote(image) + " ::" + name), (keep ? "old " : "new ") + (keep ? leaf : std::string(name)));
    }
  }
}

TEST(Copier, AFullTargetFailsAndLeavesTheFilesItWouldHaveReplacedAsTheyWere) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.fat", "mcopy", "head", "truncate", "cmp", "mount"}), "");
  Testing::TempDir temp;
  // FAT lists in the order of creation: a (1 MiB), b (7 MiB), c (10 MiB).
  const std::string image = temp.Join("src.img");
  ASSERT_EQ(Sh("cd " + Quote(temp.Path()) + " && head -c 1M /dev/urandom > a && head -c 7M /dev/urandom > b && "
               "head -c 10M /dev/urandom > c && truncate -s 36M " + Quote(image) + " && mkfs.fat -F 32 -s 1 " +
               Quote(image) + " >/dev/null 2>&1 && mcopy -i " + Quote(image) + " a b c ::/"),
            0);
  EXPECT_TRUE(InPrivateMounts([&] {
    const std::string out = temp.Join("small");
    // 14 MiB of old files on a 16 MiB target: the new files fit only where
    // the old ones went, and a replaced file is kept until the copy
    // commits, so the copy runs out of space and takes everything back.
    ASSERT_EQ(Sh("mkdir " + Quote(out) + " && mount -t tmpfs -o size=16M none " + Quote(out) + " && head -c 7M "
                 "/dev/zero > " + Quote(out + "/a") + " && head -c 7M /dev/zero > " + Quote(out + "/b")),
              0);
    std::unique_ptr<rio_dir> volume = MountImage(image);
    ASSERT_TRUE(volume);
    auto target = Confined(out);
    ASSERT_TRUE(target);
    Watcher watcher;
    std::unique_ptr<rio_dir> root(volume->OpenRIODir());
    const Common::Error result = Copy(volume.get(), target.get(), 0, &watcher);
    EXPECT_TRUE(result.Contains(File::kDiskFull)) << Describe(result);
    for (const char* name : {"/a", "/b"})
      EXPECT_EQ(Sh("head -c 7M /dev/zero | cmp - " + Quote(out + name)), 0) << name;
    EXPECT_EQ(Listing(out), "./a\n./b");
  }));
}

// The patch that craft_volume.py finds for `args`, written with dd.
// `args` and `input` are run in the image's folder `dir`.
int Patch(const std::string& dir, const std::string& image, const std::string& args, const std::string& input) {
  const std::string found = Out("cd " + Quote(dir) + " && " + (input.empty() ? "" : input + " | ") + "python3 " +
                                Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/craft_volume.py") + " " + args);
  const std::size_t space = found.find(' ');
  if (space == std::string::npos) return -1;
  return Sh("printf \"$(echo " + found.substr(space + 1) + " | sed 's/../\\\\x&/g')\" | dd of=" + Quote(image) +
            " bs=1 seek=" + found.substr(0, space) + " conv=notrunc status=none");
}

TEST(Copier, CraftedVolumesEndWithAClearErrorOrPassTheEntryOver) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "dd", "mkfs.fat", "mmd", "mcopy", "mke2fs", "debugfs", "find"}), "");
  Testing::TempDir temp;
  const struct Case {
    const char* what;
    bool ext;
    const char* make;   // run in the folder of the image "v.img" and the tree "t"
    const char* patch;  // craft_volume.py's arguments after the command
    const char* input;  // what it reads (the ext4 folder's first block)
    const char* named;  // the entry a refusal names; null: a damaged source
    // A driver that finds the folder damaged itself: the error names the
    // folder instead (null: the driver shows the entry).
    const char* folder;
  } cases[] = {
      {"a FAT folder whose cluster is its grandparent's", false,
       "truncate -s 16M v.img && mkfs.fat -F 16 v.img >/dev/null && mmd -i v.img ::a ::a/b ::a/b/c && "
       "echo x > f && mcopy -i v.img f ::a/b/",
       "fat-loop v.img a b c", "", nullptr, nullptr},
      {"a FAT long name holding a slash", false,
       "truncate -s 16M v.img && mkfs.fat -F 16 v.img >/dev/null && mmd -i v.img ::d && echo x > longnameXpart.txt && "
       "mcopy -i v.img longnameXpart.txt ::d/",
       "find-utf16 v.img ameXpa X", "", "longname/part.txt", nullptr},
      {"an ext4 entry renamed to ..", true,
       "mkdir -p t/d && echo 1 > t/d/q1 && echo 2 > t/d/ok.txt && mke2fs -q -F -t ext4 -O ^metadata_csum -d t v.img 8M",
       "ext-rename v.img d q1 ..", "debugfs -R 'bmap /d 0' v.img 2>/dev/null", "..", "/d"},
      {"an ext4 entry holding a slash", true,
       "mkdir -p t/d && echo 1 > t/d/aXb && echo 2 > t/d/ok.txt && mke2fs -q -F -t ext4 -O ^metadata_csum -d t v.img 8M",
       "ext-rename v.img d aXb a/b", "debugfs -R 'bmap /d 0' v.img 2>/dev/null", "a/b", "/d"},
  };
  for (const Case& c : cases) {
    for (unsigned int options : {0u, 0x800u}) {
      for (bool passOver : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (options ? ", sequential" : ", in tree order") +
                     (passOver ? ", passed over" : ", no callback"));
        const std::string dir = temp.Join("case");
        ASSERT_EQ(Sh("rm -rf " + Quote(dir) + " && mkdir -p " + Quote(dir) + "/work/out && echo s > " + Quote(dir) +
                     "/work/sentinel && cd " + Quote(dir) + " && " + c.make + " >/dev/null 2>&1"),
                  0);
        const std::string image = dir + "/v.img";
        ASSERT_EQ(Patch(dir, image, c.patch, c.input), 0);
        const std::string work = dir + "/work";
        const std::string before = Out("cd " + Quote(work) + " && find . -path ./out -prune -o -print | sort && "
                                       "sha256sum sentinel");
        std::unique_ptr<rio_dir> volume = MountImage(image);
        ASSERT_TRUE(volume);
        Drives source({{W(u"C:"), volume.get()}});
        auto target = Confined(work + "/out");
        ASSERT_TRUE(target);
        Watcher watcher;
        watcher.answers = std::vector<int>(passOver ? 8 : 0, 2);
        const Common::Error result = Copy(&source, target.get(), options, passOver ? &watcher : nullptr);
        // Nothing outside the target changed.
        EXPECT_EQ(Out("cd " + Quote(work) + " && find . -path ./out -prune -o -print | sort && sha256sum sentinel"),
                  before);
        if (!c.named) {
          // A damaged tree is no question for the user.
          EXPECT_EQ(Codes(result).front(), 0x4001Au) << Describe(result);
          EXPECT_NE(Describe(result).find("0x4000d"), std::string::npos) << Describe(result);
          EXPECT_EQ(Listing(work + "/out"), "");
          continue;
        }
        if (c.folder && Describe(result).find("0x4000d") != std::string::npos) {
          EXPECT_EQ(Codes(result).front(), 0x4001Au);
          EXPECT_NE(Describe(result).find(std::string(c.folder) + "/]"), std::string::npos) << Describe(result);
          EXPECT_EQ(Listing(work + "/out"), "");
          continue;
        }
        const std::string told = passOver ? (watcher.asked.empty() ? "" : watcher.asked.front()) : Describe(result);
        // A driver may hide such a name itself; when it shows it, the copier
        // refuses it by name.
        if (told.empty()) {
          EXPECT_TRUE(result.IsSuccess()) << Describe(result);
        } else {
          EXPECT_NE(told.find("0x40014"), std::string::npos) << told;
          EXPECT_NE(told.find(c.named), std::string::npos) << told;
          if (passOver) {
            EXPECT_TRUE(result.IsSuccess()) << Describe(result);
          } else {
            EXPECT_EQ(Codes(result).front(), 0x4001Au);
          }
        }
        if (result.IsSuccess()) {
          EXPECT_EQ(Sh("test -f " + Quote(work + "/out/Drive(C)/d/ok.txt") + " || test -d " +
                       Quote(work + "/out/Drive(C)/d")),
                    0);
        } else {
          EXPECT_EQ(Listing(work + "/out"), "");
        }
      }
    }
  }
}

// A local tree shown with hostile names: an entry called "dotdot" is
// listed as "..", "dot" as ".", "slash" as "a/b". Its folders answer
// "GPHL" with the entry's inode number, so both copiers can walk it.
class HostileIterator : public idir_iterator_delegate {
 public:
  explicit HostileIterator(i_dir::iterator* wrapped) : idir_iterator_delegate(wrapped), inner(wrapped) {}
  const unsigned short* FileName() override {
    const unsigned short* name = idir_iterator_delegate::FileName();
    const std::string plain = N(name);
    if (plain == "dotdot") m_shown = W(u"..");
    else if (plain == "dot") m_shown = W(u".");
    else if (plain == "slash") m_shown = W(u"a/b");
    else return name;
    return m_shown.c_str();
  }
  i_dir::iterator* inner;

 private:
  Common::WString m_shown;
};

class HostileDir : public ri_dir_delegate {
 public:
  explicit HostileDir(ri_dir* inner) : ri_dir_delegate(inner) {}
  using ri_dir_delegate::OpenDir;
  ri_dir* OpenDir(iterator* entry) override {
    auto* hostile = dynamic_cast<HostileIterator*>(entry);
    return Wrap(ri_dir_delegate::OpenDir(hostile ? hostile->inner : entry));
  }
  ri_dir* OpenDir(const unsigned short* name) override { return Wrap(ri_dir_delegate::OpenDir(name)); }
  iterator* GetIterator() override {
    iterator* inner = ri_dir_delegate::GetIterator();
    return inner ? new HostileIterator(inner) : nullptr;
  }
  using ri_dir_delegate::GetIterator;
  void IOCTL(ioctl_argument& request) override {
    if (request.code != IoctlCode("GPHL")) return ri_dir_delegate::IOCTL(request);
    struct Location : ioctl_argument {
      i_dir::iterator* entry;
      unsigned long long location;
    };
    auto& location = static_cast<Location&>(request);
    location.location = location.entry->InodeId();
  }

 private:
  static ri_dir* Wrap(ri_dir* inner) { return inner ? new HostileDir(inner) : nullptr; }
};

TEST(Copier, SourceNamesThatAreNoSingleNameAreRefusedByName) {
  Testing::TempDir temp;
  const std::string src = temp.Join("src");
  ASSERT_EQ(Sh("mkdir -p " + Quote(src) + "/dotdot " + Quote(src) + "/sub/dot && echo x > " + Quote(src) +
               "/dotdot/escaped && echo y > " + Quote(src) + "/sub/slash && echo z > " + Quote(src) +
               "/sub/fine && echo s > " + Quote(temp.Join("sentinel"))),
            0);
  for (unsigned int options : {0u, 0x800u}) {
    for (bool passOver : {false, true}) {
      SCOPED_TRACE(std::string(options ? "sequential" : "tree order") + (passOver ? ", passed over" : ""));
      const std::string out = temp.Join("out");
      ASSERT_EQ(Sh("rm -rf " + Quote(out) + " && mkdir " + Quote(out) + "/" + " 2>/dev/null; mkdir -p " + Quote(out)), 0);
      const std::string before = Out("cd " + Quote(temp.Path()) + " && find . -path ./out -prune -o -print | sort");
      HostileDir source(new posix_dir(src));
      auto target = Confined(out);
      ASSERT_TRUE(target);
      Watcher watcher;
      watcher.answers = std::vector<int>(passOver ? 8 : 0, 2);
      const Common::Error result = Copy(&source, target.get(), options, passOver ? &watcher : nullptr);
      EXPECT_EQ(Out("cd " + Quote(temp.Path()) + " && find . -path ./out -prune -o -print | sort"), before);
      if (!passOver) {
        // The first hostile name stops the restore, named; nothing stays.
        EXPECT_EQ(Codes(result).front(), 0x4001Au) << Describe(result);
        EXPECT_NE(Describe(result).find("0x40014"), std::string::npos) << Describe(result);
        EXPECT_EQ(Listing(out), "");
        continue;
      }
      ASSERT_TRUE(result.IsSuccess()) << Describe(result);
      // Each refused entry was put to the user by name, then left out.
      ASSERT_EQ(watcher.asked.size(), 3u);
      std::string asked;
      for (const std::string& question : watcher.asked) asked += question + "\n";
      for (const char* name : {"/..", "/sub/.", "/sub/a/b"}) EXPECT_NE(asked.find(name), std::string::npos) << asked;
      EXPECT_EQ(Listing(out), "./sub\n./sub/fine");
    }
  }
}

// One real folder (a file "f" of 10 bytes and a folder "d") shown again
// inside its own "d" at every level. `distinct`: each level's "d" has an
// identity and a data position of its own, so only the depth bound ends
// the walk; otherwise it is the same folder met again.
class EndlessDir : public ri_dir_delegate {
 public:
  EndlessDir(const std::string& path, unsigned long long level, bool distinct)
      : ri_dir_delegate(new posix_dir(path)), m_path(path), m_level(level), m_distinct(distinct) {}
  class Entry : public idir_iterator_delegate {
   public:
    Entry(i_dir::iterator* wrapped, unsigned long long level, bool distinct)
        : idir_iterator_delegate(wrapped), inner(wrapped), m_level(level), m_distinct(distinct) {}
    unsigned long long InodeId() override {
      return m_distinct ? 1000000 + m_level : idir_iterator_delegate::InodeId();
    }
    i_dir::iterator* inner;

   private:
    unsigned long long m_level;
    bool m_distinct;
  };
  using ri_dir_delegate::OpenDir;
  ri_dir* OpenDir(iterator*) override { return new EndlessDir(m_path, m_level + 1, m_distinct); }
  ri_dir* OpenDir(const unsigned short* name) override {
    if (N(name) == ".") return new EndlessDir(m_path, m_level, m_distinct);
    return new EndlessDir(m_path, m_level + 1, m_distinct);
  }
  iterator* GetIterator() override {
    iterator* inner = ri_dir_delegate::GetIterator();
    return inner ? new Entry(inner, m_level, m_distinct) : nullptr;
  }
  using ri_dir_delegate::GetIterator;
  void IOCTL(ioctl_argument& request) override {
    if (request.code != IoctlCode("GPHL")) return ri_dir_delegate::IOCTL(request);
    struct Location : ioctl_argument {
      i_dir::iterator* entry;
      unsigned long long location;
    };
    static_cast<Location&>(request).location = m_distinct ? 5000000 + m_level : 0;
  }

 private:
  std::string m_path;
  unsigned long long m_level;
  bool m_distinct;
};

TEST(DirSizeCalculator, CountsTheFilesOfATreeAndNeverWalksWithoutBound) {
  const Images& images = TheImages();
  ASSERT_TRUE(images.ok) << images.why;
  std::unique_ptr<rio_dir> volume = MountImage(images.fat);
  ASSERT_TRUE(volume);
  const std::atomic<bool> go{false};
  EXPECT_EQ(std::to_string(Archive::DirSizeCalculator::CalcDirSize(volume.get(), go)),
            Out("find " + Quote(images.fatTree) + " -type f -printf '%s\\n' | awk '{s+=$1} END {print s}'"));
  const std::atomic<bool> stop{true};
  EXPECT_EQ(Archive::DirSizeCalculator::CalcDirSize(volume.get(), stop), 0);

  // The thread stores the sum once, at the end.
  std::atomic<long long> total{-1};
  { Archive::DirSizeCalculator calculator(volume.get(), &total); }
  EXPECT_GE(total, 0);

  Testing::TempDir temp;
  ASSERT_EQ(Sh("mkdir " + Quote(temp.Join("d")) + " && head -c 10 /dev/zero > " + Quote(temp.Join("f"))), 0);
  // Every level counted once, down to the deepest the copiers enter.
  EndlessDir endless(temp.Path(), 0, true);
  EXPECT_EQ(Archive::DirSizeCalculator::CalcDirSize(&endless, go), 10LL * static_cast<long long>(Archive::kMaxCopierDepth));
  // A folder met again inside itself is not entered again.
  EndlessDir loop(temp.Path(), 0, false);
  EXPECT_EQ(Archive::DirSizeCalculator::CalcDirSize(&loop, go), 20);
}

// A source deeper than the copiers go, each level a folder of its own: the
// confined target follows it past PATH_MAX (two bytes a level), and the copy
// stops at the 4,096-level bound, named and no damage, its target rolled back
// to empty, in both orders. The target is a tmpfs of its own: what is judged
// is the depth, and thousands of folders made and rolled back on the disk
// took twice the time for the journal's sake.
TEST(Copier, ASourceDeeperThanTheCopiersGoStopsCleanlyAndLeavesNothing) {
  Testing::TempDir temp;
  ASSERT_EQ(Sh("mkdir " + Quote(temp.Join("src")) + " " + Quote(temp.Join("src/d")) + " " + Quote(temp.Join("out")) +
               " && head -c 10 /dev/zero > " + Quote(temp.Join("src/f"))),
            0);
  EXPECT_TRUE(InPrivateMounts([&] {
    ASSERT_EQ(Sh("mount -t tmpfs -o size=256M,nr_inodes=65536 none " + Quote(temp.Join("out"))), 0);
    for (unsigned int options : {0u, 0x800u}) {
      SCOPED_TRACE(options);
      EndlessDir deep(temp.Join("src"), 0, true);
      auto target = Confined(temp.Join("out"));
      ASSERT_TRUE(target);
      const Common::Error result = Copy(&deep, target.get(), options);
      ASSERT_TRUE(result.Failed());
      EXPECT_EQ(Codes(result).front(), 0x4001Au) << Describe(result);
      EXPECT_NE(Describe(result).find("levels deep: the copy stops there"), std::string::npos) << Describe(result);
      EXPECT_EQ(Describe(result).find("0x4000d"), std::string::npos) << Describe(result);
      EXPECT_EQ(Listing(temp.Join("out")), "");
    }
  }));
}

TEST(Copier, AFolderMetAgainInsideItselfStopsTheCopyByNameAndIsNoDamage) {
  Testing::TempDir temp;
  ASSERT_EQ(Sh("mkdir " + Quote(temp.Join("src")) + " " + Quote(temp.Join("src/d")) + " " + Quote(temp.Join("out")) +
               " && head -c 10 /dev/zero > " + Quote(temp.Join("src/f"))),
            0);
  for (unsigned int options : {0u, 0x800u}) {
    SCOPED_TRACE(options);
    EndlessDir loop(temp.Join("src"), 0, false);
    auto target = Confined(temp.Join("out"));
    ASSERT_TRUE(target);
    const Common::Error result = Copy(&loop, target.get(), options);
    EXPECT_EQ(Codes(result).front(), 0x4001Au) << Describe(result);
    EXPECT_EQ(Describe(result).find("0x4000d"), std::string::npos) << Describe(result);
    EXPECT_NE(Describe(result).find("a file system loop"), std::string::npos) << Describe(result);
    EXPECT_EQ(Listing(temp.Join("out")), "");
  }
}

}  // namespace copier_test

namespace copier_test {

// A source folder that would shut out its own contents (immutable,
// append-only, read-only to its owner, closed to everyone), on an ext4
// image read by the engine's driver, is filled first and gets its mode,
// flags and time once everything is in it, in both orders.
TEST(Copier, AFoldersModeAndFlagsComeAfterItsContents) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "mount", "truncate", "chattr", "lsattr", "stat", "cmp", "touch"}),
            "");
  Testing::TempDir temp;
  EXPECT_TRUE(InPrivateMounts([&] {
    const std::string src = temp.Join("src"), target = temp.Join("target");
    const std::string srcImage = temp.Join("src.img"), targetImage = temp.Join("target.img");
    const auto folders = [](const std::string& top) {
      return Out("cd " + Quote(top) +
                 " && for d in locked app ro ro/inner; do stat -c '%n %a %Y' $d; lsattr -d $d | cut -d' ' -f1; done");
    };
    ASSERT_EQ(Sh("for i in " + Quote(srcImage) + " " + Quote(targetImage) + "; do truncate -s 16M $i && mkfs.ext4 -q"
                 " -F $i; done && mkdir " + Quote(src) + " " + Quote(target) + " && mount -o loop " + Quote(srcImage) +
                 " " + Quote(src) + " && mount -o loop " + Quote(targetImage) + " " + Quote(target)),
              0);
    ASSERT_EQ(Sh("cd " + Quote(src) +
                 " && mkdir -p locked app ro/inner && printf i > locked/f && printf a > app/f && printf r > ro/f"
                 " && printf g > ro/inner/g && touch -d '2021-03-04 05:06:07' locked app ro/inner && chmod 0 ro/inner"
                 " && touch -d '2021-03-04 05:06:08' ro && chmod 500 ro && chattr +a app && chattr +i locked"),
              0);
    const std::string expected = folders(src);
    ASSERT_NE(expected.find("----i"), std::string::npos) << expected;
    ASSERT_EQ(Sh("cp -r " + Quote(src) + " " + Quote(temp.Join("files")) + " && umount " + Quote(src)), 0);
    std::unique_ptr<rio_dir> source = MountImage(srcImage);
    ASSERT_TRUE(source);
    for (unsigned int options : {0u, 0x800u}) {
      SCOPED_TRACE(options);
      const std::string out = target + "/out-" + std::to_string(options);
      ASSERT_EQ(Sh("mkdir " + Quote(out)), 0);
      auto confined = Confined(out);
      ASSERT_TRUE(confined);
      const Common::Error result = Copy(source.get(), confined.get(), options);
      ASSERT_TRUE(result.IsSuccess()) << Describe(result);
      EXPECT_EQ(folders(out), expected);
      for (const char* f : {"locked/f", "app/f", "ro/f", "ro/inner/g"})
        EXPECT_EQ(Sh("cmp " + Quote(temp.Join("files") + "/" + f) + " " + Quote(out + "/" + f)), 0) << f;
      (void)Sh("chattr -ia " + Quote(out + "/locked") + " " + Quote(out + "/app"));
    }
    (void)Sh("umount " + Quote(target));
  }));
}

}  // namespace copier_test
