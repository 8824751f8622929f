// Archives made by the test builder (tests/archive/make_file_archive.py),
// restored through the host tool as a user would: the builder's archive of
// a tree restores as the tool's own archive of it does, and crafted items
// (hostile names and paths, links where folders go, folders whose data
// makes another kind of entry, impossible sizes, hostile block lists, link
// groups that climb out, the longest path) end in a clear error or a
// restore inside the target, with the folder beside it untouched.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace file_road_crafted_test {

using HostTest::TempDir;

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }
int Shell(const std::string& command) { return HostTest::Run("{ " + command + "; }"); }
std::string Sh(const std::string& command) { return HostTest::Capture(Testing::Cat(command, " 2>&1")); }
std::string Source(const std::string& relative) { return Testing::Cat(KESTROM_EXAMPLES_DIR, "/../", relative); }

int Tool(const std::string& arguments, std::string* output = nullptr) {
  int status = -1;
  const std::string text =
      HostTest::Capture("KESTROM_NO_FILE_FLUSH=1 " + Testing::Cat(KESTROM_HOST_TOOL, " ", arguments, " 2>&1"), &status);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

std::string Builder() { return "python3 " + Q(Source("tests/archive/make_file_archive.py")); }

// A tmpfs of `size` at `path`, unmounted on destruction.
class Tmpfs {
 public:
  Tmpfs(const std::string& path, const std::string& size) : m_path(path) {
    m_ok = Shell("mkdir -p " + Q(path) + " && mount -t tmpfs -o size=" + size + " none " + Q(path)) == 0;
  }
  ~Tmpfs() {
    if (m_ok) (void)Shell("umount " + Q(m_path));
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool Ok() const { return m_ok; }

 private:
  std::string m_path;
  bool m_ok = false;
};

// An ext4 file system that takes user xattrs of 60 KiB (ea_inode), on a
// loop device, mounted at `path` (the tool leaves memory file systems out
// of a backup); released on destruction.
class Ext4 {
 public:
  Ext4(const std::string& image, const std::string& path) : m_path(path) {
    m_ok = Shell("truncate -s 1G " + Q(image) + " && mkfs.ext4 -q -O ea_inode " + Q(image) + " && mkdir -p " + Q(path) +
                 " && mount -o loop " + Q(image) + " " + Q(path)) == 0;
  }
  ~Ext4() {
    if (m_ok) (void)Shell("umount " + Q(m_path));
  }
  Ext4(const Ext4&) = delete;
  Ext4& operator=(const Ext4&) = delete;
  bool Ok() const { return m_ok; }

 private:
  std::string m_path;
  bool m_ok = false;
};

// Everything of a tree a restore must keep, relative to `root`: kinds,
// sizes, modes, link counts, times to the second, owners, link targets,
// extended attributes, inode flags (`flags`: cp -a takes none along) and
// the hard-link groups.
std::string Dump(const std::string& root, bool flags) {
  return Sh("cd " + Q(root) + " && { find . -mindepth 1 -type d -printf '- %m %n %T@ d %U %G %P\\n';"
            " find . -mindepth 1 ! -type d -printf '%s %m %n %T@ %y %U %G %P %l\\n'; } | sort -k8 |"
            " sed -E 's/^([^ ]+ [^ ]+ [^ ]+ [0-9]+)\\.[0-9]+ /\\1 /' && "
            "getfattr -R -h -d -m - -e hex . 2>/dev/null | sed -n 's/^# file: //p;/^[a-z]/p' && " +
            std::string(flags ? "find . -mindepth 1 \\( -type f -o -type d \\) -exec lsattr -d {} + | sort -k2 && " : "") +
            "find . -links +1 -type f -printf '%i %P\\n' | sort | awk '{g[$1]=g[$1] \" \" $2} END {for (i in g) print g[i]}' | sort");
}

std::string Diff(const std::string& expected, const std::string& actual) {
  // diff says so of every fifo, even of two alike.
  return Sh("diff -r --no-dereference " + Q(expected) + " " + Q(actual) + " | grep -v ' is a fifo while file .* is a fifo$'");
}

// "path type size linked target" of each item below `under` in the
// archive's last tree, as the independent decoder reads it.
std::string Items(const TempDir& dir, const std::string& archive, const std::string& under) {
  const std::string joined = dir.Join("joined");
  const std::string out = dir.Join("items");
  return Sh("python3 " + Q(Source("tests/processor/backup/join_volumes.py")) + " " + Q(archive) + " > " + Q(joined) +
            " && mkdir -p " + Q(out) + " && python3 " + Q(Source("tests/archive/decode_file_archive.py")) + " " +
            Q(joined) + " --items " + Q(out) + " | jq -r '\"complete \\(.complete)\", (.tree.entries[] | select(.path | startswith(\"" +
            under + "/\")) | \"\\(.path) \\(.file_type) \\(.size) \\(.inode_id > 0) \\(.target)\")' | sort; rm -rf " + Q(joined) +
            " " + Q(out));
}

TEST(FileRoadCrafted, TheBuildersArchiveOfATreeRestoresAsTheToolsOwnArchiveOfIt) {
  ASSERT_EQ(geteuid(), 0u) << "the tree lives on an ext4 the test mounts";
  TempDir dir;
  Ext4 fs(dir.Join("m.img"), dir.Join("m"));
  ASSERT_TRUE(fs.Ok());
  const std::string tree = dir.Join("m/T"), ref = dir.Join("m/ref");
  // The gigabyte sparse file stays out: the builder stores whole data.
  ASSERT_EQ(Sh("bash " + Q(Source("tests/archive/make_tree.sh")) + " " + Q(tree) + " 200 && rm " + Q(tree + "/sizes/sparse") +
               " && chattr +d " + Q(tree + "/sizes/one") + " && touch -d '2021-06-15 10:20:30 UTC' " + Q(tree + "/sizes") +
               " && cp -a " + Q(tree) + " " + Q(ref) + " && echo ok"),
            "ok\n");
  const std::string byTool = dir.Join("tool.kst"), byBuilder = dir.Join("builder.kst");
  const std::string byBuilderZstd = dir.Join("builder-zstd.kst");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(byTool) + " " + Q(tree + "/"), &out), 0) << out;
  ASSERT_EQ(Sh(Builder() + " --volume-of-tree " + Q(tree) + " " + Q(byBuilder)), "");
  // The builder's item data as zstd runs (from 161 bytes on, in frames of
  // 256 KiB), in a point of 5.3.
  ASSERT_EQ(Sh(Builder() + " --zstd --volume-of-tree " + Q(tree) + " " + Q(byBuilderZstd)), "");

  // The decoder reads all three alike: every chunk sound, the same items.
  const std::string items = Items(dir, byTool, tree);
  EXPECT_NE(items.find("complete true\n"), std::string::npos) << items;
  EXPECT_NE(items.find(tree + "/links/trio2 0 4 true"), std::string::npos) << items;
  EXPECT_EQ(Items(dir, byBuilder, tree), items);
  EXPECT_EQ(Items(dir, byBuilderZstd, tree), items);

  // All restore through the tool as the tree was, inode flags too.
  const std::string archives[] = {byBuilder, byTool, byBuilderZstd};
  for (std::size_t i = 0; i < std::size(archives); ++i) {
    const std::string& archive = archives[i];
    SCOPED_TRACE(archive);
    const std::string into = dir.Join("m/R" + std::to_string(i));
    ASSERT_EQ(Tool("file-restore " + Q(archive) + " " + Q(into), &out), 0) << out;
    EXPECT_EQ(Diff(ref, into), "");
    EXPECT_EQ(Dump(into, false), Dump(ref, false));
    EXPECT_EQ(Sh("lsattr -d " + Q(into + "/sizes/one") + " | cut -c7"), "d\n");
    // No temporary name is left.
    EXPECT_EQ(Sh("find " + Q(into) + " -name '*~*'"), "");
  }
  EXPECT_EQ(Dump(dir.Join("m/R0"), true), Dump(dir.Join("m/R1"), true));
  EXPECT_EQ(Dump(dir.Join("m/R2"), true), Dump(dir.Join("m/R1"), true));

  // The tool appends a point of its own to the builder's deflate archive:
  // its unchanged files point into the older point's data, a new file of
  // 3 MiB is a zstd run of the tool's; both points restore as they were.
  ASSERT_EQ(Shell("rm -rf " + Q(dir.Join("m/R0")) + " " + Q(dir.Join("m/R2")) + " && head -c 3145728 /dev/urandom | od -An -v -tx1 > " +
                  Q(tree + "/sizes/text") + " && rm " + Q(tree + "/sizes/4095") + " && cp -a " + Q(tree) + " " +
                  Q(dir.Join("m/ref2"))),
            0);
  ASSERT_EQ(Tool("file-backup --append " + Q(byBuilder) + " " + Q(tree + "/"), &out), 0) << out;
  for (const char* point : {"1", "2"}) {
    SCOPED_TRACE(point);
    const std::string into = dir.Join(std::string("m/P") + point);
    const std::string& expected = std::string(point) == "1" ? ref : dir.Join("m/ref2");
    ASSERT_EQ(Tool("file-restore --point " + std::string(point) + " " + Q(byBuilder) + " " + Q(into), &out), 0) << out;
    EXPECT_EQ(Diff(expected, into), "");
    EXPECT_EQ(Dump(into, false), Dump(expected, false));
  }
}

// What lies beside the target: equal strings while nothing changed there.
std::string Beside(const std::string& top) {
  return Sh("cd " + Q(top) + " && find sentinel -exec stat -c '%n %s %a %Y %i' {} + | LC_ALL=C sort"
            " && find sentinel -type f -exec sha256sum {} + | LC_ALL=C sort && lsattr -d sentinel sentinel/* && ls -a");
}

struct Crafted {
  const char* what;
  std::string spec;         // the builder's JSON
  std::string before = "";  // run in T first
  // find -printf '%P %y' of T, sorted, when the restore ends inside it;
  // nullptr for a refusal that leaves T as it was.
  const char* inside = nullptr;
  // A command run in T's parent afterwards, and what it must print.
  std::string check = "";
  std::string checked = "";
  // What the tool must say, when it must name something.
  std::string said = "";
};

// Restores `spec` through the tool into T beside a sentinel folder, both on
// `fs`; checks the outcome and that nothing outside T changed. A refusal
// leaves T as it stood, whether the renames were made at once or waited
// for a commit that then failed.
void RestoreCrafted(const TempDir& dir, const std::string& top, const Crafted& c) {
  SCOPED_TRACE(c.what);
  const std::string t = top + "/T";
  ASSERT_EQ(Shell("rm -rf " + Q(top) + "/* && cd " + Q(top) + " && mkdir T sentinel && printf keep > sentinel/f"
                  " && printf victim > sentinel/victim && touch -d 2001-01-01 sentinel/f sentinel/victim sentinel"
                  " && touch marker" + (c.before.empty() ? "" : " && cd T && " + c.before)),
            0);
  const std::string spec = dir.Join("spec.json"), archive = dir.Join("crafted.kst");
  {
    std::ofstream(spec) << c.spec;
  }
  ASSERT_EQ(Sh(Builder() + " --volume " + Q(spec) + " " + Q(archive)), "");
  const std::string listedBefore = Sh("cd " + Q(t) + " && find . -mindepth 1 -printf '%P %y\\n' | LC_ALL=C sort");
  const std::string before = Beside(top);
  std::string out;
  const int status = Tool("--progress file-restore " + Q(archive) + " " + Q(t), &out);
  const std::string listed = Sh("cd " + Q(t) + " && find . -mindepth 1 -printf '%P %y\\n' | LC_ALL=C sort");
  if (c.inside == nullptr) {
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("the file operation failed: "), std::string::npos) << out;
    // A restore's failure reads as one, never as a failed backup.
    EXPECT_NE(out.find("Failed to restore file or folder."), std::string::npos) << out;
    EXPECT_EQ(out.find("backup"), std::string::npos) << out;
    EXPECT_EQ(listed, listedBefore) << out;
  } else {
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(listed, c.inside) << out;
  }
  EXPECT_EQ(Beside(top), before) << out;
  if (!c.said.empty()) {
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    if (c.said.rfind("The archive is damaged", 0) == 0) {
      EXPECT_EQ(status, 13) << out;
    }
  }
  if (!c.check.empty()) {
    EXPECT_EQ(Sh("cd " + Q(top) + " && " + c.check), c.checked) << out;
  }
  EXPECT_EQ(Sh("cd " + Q(top) + " && find . -mindepth 1 -path ./T -prune -o -newer marker -print"), "") << out;
  // Progress stays within the whole.
  std::size_t at = 0;
  while ((at = out.find("progress: ", at)) != std::string::npos) {
    at += 10;
    double percent = -1;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "%lf%%", &percent), 1) << out;
    EXPECT_GE(percent, 0.0) << out;
    EXPECT_LE(percent, 100.0) << out;
  }
}

// The items of a point: `keep` is a plain file beside the crafted ones, so
// the items' common root stays at /x.
std::string Point(const std::string& items) {
  return "[[{\"path\": \"/x/keep\", \"data\": \"k\"}, " + items + "]]";
}

const char* const kCorrupted = nullptr;

std::vector<Crafted> CraftedTable() {
  const std::string huge = "9223372036854775807";
  return {
      // Components a tree from outside may not hold make the whole tree
      // damaged: nothing of it is restored.
      {"a name of ..", Point("{\"path\": \"/x/..\", \"data\": \"evil\"}"), "", kCorrupted},
      {"a name of .", Point("{\"path\": \"/x/.\", \"data\": \"evil\"}"), "", kCorrupted},
      {"a name with NUL", Point("{\"path\": \"/x/a\\u0000b\", \"data\": \"evil\"}"), "", kCorrupted},
      {"a path climbing out", Point("{\"path\": \"/x/../../sentinel/f\", \"data\": \"evil\"}"), "", kCorrupted},
      // The item's own name field never decides where it goes.
      {"a name holding separators", Point("{\"path\": \"/x/evil\", \"name\": \"../../sentinel/f\", \"data\": \"evil\"}"),
       "", "evil f\nkeep f\n"},
      {"an absolute name",
       Point("{\"path\": \"/x/abs\", \"name\": \"/tmp/kestrom-crafted-abs\", \"data\": \"evil\"}"), "",
       "abs f\nkeep f\n"},
      {"a drive name", Point("{\"path\": \"/x/C:/f\", \"data\": \"evil\"}"), "", "C: d\nC:/f f\nkeep f\n"},
      {"an empty piece", Point("{\"path\": \"/x//f\", \"data\": \"evil\"}"), "", "f f\nkeep f\n"},
      // Two items that land on one name are damage naming the one whose
      // path is not where it lands, though it comes first in the tree
      // ("/x//f" sorts before "/x/f"); a file of the user's at that name
      // stays as it was.
      {"two files of one name", Point("{\"path\": \"/x/f\", \"data\": \"one\"}, {\"path\": \"/x//f\", \"data\": \"two\"}"),
       "printf mine > f", kCorrupted, "cat T/f", "mine",
       "The archive is damaged: the item /x//f: the item tree names it twice in its folder"},
      {"a file and a folder of one name",
       Point("{\"path\": \"/x//a\", \"data\": \"one\"}, {\"path\": \"/x/a/g\", \"data\": \"two\"}"), "", kCorrupted,
       "", "", "The archive is damaged: the item /x//a: the item tree names it twice in its folder"},
      // A link where the archive has a folder is never followed. One the
      // target held is a newer entry of another kind: the link itself is
      // replaced by the folder. One the restore made ends it (at once, or
      // waiting for the commit, which then fails on the folder standing at
      // its name).
      {"a link in T where the archive has a folder",
       Point("{\"path\": \"/x/sub/f\", \"data\": \"evil\"}, {\"path\": \"/x/sub/g\", \"data\": \"evil\"}"),
       "ln -s ../sentinel sub", "keep f\nsub d\nsub/f f\nsub/g f\n"},
      {"a link item, then an item below it",
       Point("{\"path\": \"/x/a\", \"type\": 5, \"target\": \"../sentinel\"}, {\"path\": \"/x/a/f\", \"data\": \"evil\"}"),
       "", kCorrupted},
      // A folder whose data makes something else of it (here the data of
      // another item, by its link group) is damage: nothing of it stays in
      // T under its temporary name, nothing below it is written through it.
      {"a folder whose data is a link, with an item below it",
       Point("{\"path\": \"/x/l\", \"type\": 5, \"target\": \"../sentinel\"},"
             " {\"path\": \"/x/h\", \"type\": 128, \"group\": 7, \"content\": \"/x/l\"},"
             " {\"path\": \"/x/h/f\", \"data\": \"evil\"}"),
       "", kCorrupted},
      {"a folder whose data is a FIFO",
       Point("{\"path\": \"/x/p\", \"type\": 3}, {\"path\": \"/x/h\", \"type\": 128, \"group\": 7, \"content\": \"/x/p\"}"),
       "", kCorrupted},
      {"a folder in a new folder whose data is a link",
       Point("{\"path\": \"/x/l\", \"type\": 5, \"target\": \"../../sentinel\"},"
             " {\"path\": \"/x/sub/h\", \"type\": 128, \"group\": 7, \"content\": \"/x/l\"}"),
       "", kCorrupted},
      {"a link with the immutable flag and times",
       Point("{\"path\": \"/x/l\", \"type\": 5, \"target\": \"../sentinel/victim\", \"inode_flags\": 16,"
             " \"mtime\": 978307200000}"),
       "", "keep f\nl l\n", "readlink T/l && stat -c %Y T/l && lsattr -d sentinel/victim | cut -c1-22",
       "../sentinel/victim\n978307200\n----------------------\n"},
      // Recorded sizes the data does not have: damage, found before the
      // restore commits.
      {"recorded sizes of 2^63-1 and -1 over 10 bytes",
       Point("{\"path\": \"/x/big\", \"data\": \"0123456789\", \"size\": " + huge + ", \"size_on_disk\": " + huge +
             "}, {\"path\": \"/x/minus\", \"data\": \"0123456789\", \"size\": -1, \"size_on_disk\": -1}"),
       "", kCorrupted},
      // Link groups: a later link climbing out damages the tree; later links
      // join their group by its number, whatever holder they name.
      {"a later link climbing out",
       Point("{\"path\": \"/x/h1\", \"data\": \"hh\", \"group\": 7},"
             " {\"path\": \"/x/../../sentinel/h2\", \"group\": 7, \"content\": \"/x/h1\"}"),
       "", kCorrupted},
      {"later links under a drive name and naming a holder outside",
       Point("{\"path\": \"/x/h1\", \"data\": \"hh\", \"group\": 7},"
             " {\"path\": \"/x/C:/h2\", \"group\": 7, \"content\": \"/x/h1\"},"
             " {\"path\": \"/x/h3\", \"group\": 7, \"content\": \"/x/../../sentinel/f\"}"),
       "", "C: d\nC:/h2 f\nh1 f\nh3 f\nkeep f\n", "stat -c '%h %n' T/h1 T/C:/h2 T/h3",
       "3 T/h1\n3 T/C:/h2\n3 T/h3\n"},
  };
}

TEST(FileRoadCrafted, CraftedItemsEndInAClearErrorOrARestoreInsideTheTarget) {
  ASSERT_EQ(geteuid(), 0u) << "the target lives on a tmpfs the test mounts";
  TempDir dir;
  // 64 MiB: below the free-space rule, so each rename happens at once; 1
  // GiB: renames wait for the commit.
  for (const char* size : {"64m", "1g"}) {
    SCOPED_TRACE(size);
    const std::string top = dir.Join(std::string("top") + size);
    Tmpfs fs(top, size);
    ASSERT_TRUE(fs.Ok());
    for (const Crafted& c : CraftedTable()) RestoreCrafted(dir, top, c);
  }
}

// The block lists of make_block_items.py, each the data of an item by
// blocks whose run leads the point's data: two sound ones restore as their
// streams read, every hostile one is a clear error naming nothing outside.
TEST(FileRoadCrafted, HostileBlockListsEndInAClearErrorOrAFileInsideTheTarget) {
  ASSERT_EQ(geteuid(), 0u) << "the target lives on a tmpfs the test mounts";
  TempDir dir;
  const std::string runs = dir.Join("runs"), top = dir.Join("top");
  ASSERT_EQ(Sh("mkdir " + Q(runs) + " && python3 " + Q(Source("tests/archive/make_block_items.py")) + " " + Q(runs)), "");
  std::map<std::string, std::string> starts;
  std::istringstream manifest(Sh("cat " + Q(runs + "/manifest.txt")));
  for (std::string line; std::getline(manifest, line);) {
    std::istringstream words(line);
    std::string kind, name, f;
    if (words >> kind >> name >> f && kind == "run" && f.rfind("f=", 0) == 0) starts[name] = f.substr(2);
  }
  Tmpfs fs(top, "64m");
  ASSERT_TRUE(fs.Ok());
  for (const char* name : {"zeros10000", "at4096", "size_negative", "size_2_62", "offset_past", "offset_negative",
                           "position_negative", "position_past", "stream_count", "block_count", "hash_length",
                           "hash_length_none", "nt_huge_record", "nt_huge_other", "nt_total", "nt_longer_than_stream",
                           "nt_sparse_sized", "nt_sparse_outside", "to_the_end", "version2", "not_m"}) {
    ASSERT_TRUE(starts.count(name)) << name;
    const bool sound = std::string(name) == "zeros10000" || std::string(name) == "at4096";
    // A list reaching to its run's end is ended here by the next item's
    // data, so it reads as a sound one: its 10 bytes of zeros.
    const bool ended = std::string(name) == "to_the_end";
    Crafted c{name,
              "[{\"lead_file\": \"" + runs + "/" + name + "\", \"items\": [{\"path\": \"/x/f\", \"offset\": " +
                  starts[name] + ", \"by_blocks\": true, \"size\": 10}, {\"path\": \"/x/keep\", \"data\": \"k\"}]}]",
              "", sound || ended ? "f f\nkeep f\n" : nullptr};
    if (sound) {
      c.check = "cmp T/f " + Q(runs + "/" + name + ".expect") + " && echo same";
      c.checked = "same\n";
    }
    if (ended) {
      c.check = "head -c 10 /dev/zero | cmp - T/f && echo same";
      c.checked = "same\n";
    }
    RestoreCrafted(dir, top, c);
  }
}

// The item store takes paths of up to 32,767 units, so 20,000 nested
// folders cannot be recorded at all; the deepest path it takes, 131 levels
// below /x, far past PATH_MAX, restores all the same (every folder is
// walked from the one above it), and one unit more makes the tree damaged.
TEST(FileRoadCrafted, TheLongestPathTheStoreTakesRestoresAndOneUnitMoreIsDamage) {
  ASSERT_EQ(geteuid(), 0u) << "the target lives on a tmpfs the test mounts";
  TempDir dir;
  const std::string top = dir.Join("top");
  Tmpfs fs(top, "64m");
  ASSERT_TRUE(fs.Ok());
  std::string deep = "/x";
  for (int level = 0; level < 130; ++level) deep += "/" + std::string(250, 'd');
  deep += "/" + std::string(134, 'e');
  ASSERT_EQ(deep.size(), 32767u);
  // What find lists of T: every folder on the way below the common root
  // /x, the file and the point's other file, keep.
  std::vector<std::string> lines;
  for (std::size_t at = deep.find('/', 3); at != std::string::npos; at = deep.find('/', at + 1))
    lines.push_back(deep.substr(3, at - 3) + " d");
  lines.push_back(deep.substr(3) + " f");
  lines.push_back("keep f");
  std::sort(lines.begin(), lines.end());
  std::string listing;
  for (const std::string& line : lines) listing += line + "\n";
  {
    Crafted c{"the longest path", Point("{\"path\": \"" + deep + "\", \"data\": \"deep\"}"), "", listing.c_str()};
    // Their bytes (cat cannot open a path this long).
    c.check = "find T -type f -printf '%s\\n' | sort";
    c.checked = "1\n4\n";
    RestoreCrafted(dir, top, c);
  }
  Crafted c{"a path one unit longer", Point("{\"path\": \"" + deep + "e\", \"data\": \"deep\"}"), "", kCorrupted};
  // Not a folder of the restore is left.
  c.check = "find T -mindepth 1 | wc -l";
  c.checked = "0\n";
  RestoreCrafted(dir, top, c);
}

// A btrfs without extended inode references holds about 64 names of one
// file in one folder when the names are long: a link group of 70 restored
// there meets that limit in the commit, where a link made under its
// temporary name cannot take its own. The restore fails, and every name it
// made goes, the temporary one too; the folder's own file stays.
TEST(FileRoadCrafted, ALinkGroupPastTheTargetsLinkLimitFailsAndLeavesTheTargetAsItWas) {
  ASSERT_EQ(geteuid(), 0u) << "the target is a btrfs on a loop device";
  TempDir dir;
  const std::string image = dir.Join("b.img"), top = dir.Join("b"), t = top + "/T";
  ASSERT_EQ(Shell("truncate -s 128M " + Q(image) + " && mkfs.btrfs -q -f -O ^extref " + Q(image) +
                  " >/dev/null && mkdir " + Q(top) + " && mount -o loop " + Q(image) + " " + Q(top)),
            0);
  struct Unmount {
    std::string path;
    ~Unmount() { (void)Shell("umount " + Q(path)); }
  } unmount{top};
  std::string items = "{\"path\": \"/x/f000\", \"data\": \"linked\", \"group\": 3}";
  for (int i = 1; i < 70; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "%03d", i);
    items += ", {\"path\": \"/x/" + std::string(name) + std::string(240, 'n') +
             "\", \"group\": 3, \"content\": \"/x/f000\"}";
  }
  const std::string spec = dir.Join("spec.json"), archive = dir.Join("links.kst");
  {
    std::ofstream(spec) << Point(items);
  }
  ASSERT_EQ(Sh(Builder() + " --volume " + Q(spec) + " " + Q(archive)), "");
  ASSERT_EQ(Shell("mkdir " + Q(t) + " && printf mine > " + Q(t + "/mine")), 0);
  std::string out;
  EXPECT_EQ(Tool("file-restore " + Q(archive) + " " + Q(t), &out), 26) << out;
  EXPECT_NE(out.find("Too many links"), std::string::npos) << out;
  EXPECT_EQ(Sh("cd " + Q(t) + " && find . -mindepth 1 -printf '%P %y %s\\n'"), "mine f 4\n") << out;
}

// A folder whose item tree holds two folders of one name (the builder makes
// the second of "//") is damage naming the item, whether the first took
// its name at once or waits for the commit: never a name something else
// took while the restore ran. T stays as it was.
TEST(FileRoadCrafted, TwoFoldersOfOneNameInAFolderAreDamageNamingTheItem) {
  ASSERT_EQ(geteuid(), 0u) << "the target lives on a tmpfs the test mounts";
  TempDir dir;
  const std::string spec = dir.Join("spec.json"), archive = dir.Join("twice.kst");
  {
    std::ofstream(spec) << Point("{\"path\": \"/x/a/f\", \"data\": \"one\"}, {\"path\": \"/x//a/g\", \"data\": \"two\"}");
  }
  ASSERT_EQ(Sh(Builder() + " --volume " + Q(spec) + " " + Q(archive)), "");
  for (const char* size : {"64m", "1g"}) {
    SCOPED_TRACE(size);
    const std::string top = dir.Join(std::string("top") + size), t = top + "/T";
    Tmpfs fs(top, size);
    ASSERT_TRUE(fs.Ok());
    ASSERT_EQ(Shell("mkdir " + Q(t) + " && printf mine > " + Q(t + "/mine")), 0);
    std::string out;
    EXPECT_EQ(Tool("file-restore " + Q(archive) + " " + Q(t), &out), 13) << out;
    EXPECT_NE(out.find("The archive is damaged: the item /x/a: the item tree names it twice in its folder"),
              std::string::npos) << out;
    EXPECT_EQ(out.find("took its name"), std::string::npos) << out;
    EXPECT_EQ(Sh("cd " + Q(t) + " && find . -mindepth 1 -printf '%P %y %s\\n'"), "mine f 4\n") << out;
  }
}

// A link group whose second name falls on a file system mounted inside the
// target cannot be linked: the refusal says so, naming both final names
// once each, never as a way out of the target, and T stays as it was.
TEST(FileRoadCrafted, ALinkGroupAcrossAMountInsideTheTargetSaysTheLinkCannotCrossFileSystems) {
  ASSERT_EQ(geteuid(), 0u) << "the target and the folder mounted in it are tmpfs the test mounts";
  TempDir dir;
  const std::string top = dir.Join("top"), t = top + "/T";
  Tmpfs fs(top, "64m");
  ASSERT_TRUE(fs.Ok());
  Tmpfs sub(t + "/sub", "8m");
  ASSERT_TRUE(sub.Ok());
  const std::string spec = dir.Join("spec.json"), archive = dir.Join("across.kst");
  {
    std::ofstream(spec) << Point("{\"path\": \"/x/a\", \"data\": \"hh\", \"group\": 7},"
                                 " {\"path\": \"/x/sub/b\", \"group\": 7, \"content\": \"/x/a\"}");
  }
  ASSERT_EQ(Sh(Builder() + " --volume " + Q(spec) + " " + Q(archive)), "");
  std::string out;
  EXPECT_EQ(Tool("file-restore " + Q(archive) + " " + Q(t), &out), 26) << out;
  EXPECT_NE(out.find("The hard link " + t + "/sub/b cannot be made to " + t + "/a: the two names lie on different file systems"),
            std::string::npos) << out;
  EXPECT_EQ(out.find("is refused"), std::string::npos) << out;
  EXPECT_EQ(out.find("//"), std::string::npos) << out;
  EXPECT_EQ(Sh("cd " + Q(t) + " && find . -mindepth 1 -printf '%P %y\\n'"), "sub d\n") << out;
}

// A file archive of a newer version is a file archive this build cannot
// read: the damage code with the version in its words, for the listing, the
// restore and the append alike, and nothing written. Never the disk road's
// reading of the file archive's signature as a wrong magic, nor an internal
// error of the restore.
TEST(FileRoadCrafted, AFileArchiveOfANewerVersionIsTheDamageCodeNamingItsVersion) {
  TempDir dir;
  ASSERT_EQ(Sh(Builder() + " " + Q(dir.Join("built")) + " && echo ok"), "ok\n");
  ASSERT_EQ(Sh("mkdir " + Q(dir.Join("src")) + " && printf x > " + Q(dir.Join("src/x")) + " && echo ok"), "ok\n");
  for (const std::string version : {"5.4", "6.0"}) {
    SCOPED_TRACE(version);
    const std::string archive = dir.Join("n" + version + ".kfa");
    // The builder's raw stream of that version, in a volume as the tool writes one.
    ASSERT_EQ(Sh("cd " + Q(Source("tests/archive")) + " && python3 -c 'import sys; import make_file_archive as m; "
                 "sys.stdout.buffer.write(m.volume_bytes(open(sys.argv[1], \"rb\").read()))' " +
                 Q(dir.Join("built/walk-" + version)) + " > " + Q(archive) + " && cp " + Q(archive) + " " +
                 Q(archive + ".was") + " && echo ok"),
              "ok\n");
    for (const std::string& command : {"info " + Q(archive), "file-restore " + Q(archive) + " " + Q(dir.Join("out")),
                                      "file-backup --append " + Q(archive) + " " + Q(dir.Join("src/"))}) {
      SCOPED_TRACE(command);
      std::string out;
      EXPECT_EQ(Tool(command, &out), 13) << out;
      EXPECT_NE(out.find("The file archive has version " + version + "; this program writes version 5.3"),
                std::string::npos) << out;
      EXPECT_EQ(out.find("archive tail: magic"), std::string::npos) << out;
      EXPECT_EQ(out.find("internal error"), std::string::npos) << out;
      EXPECT_EQ(Sh("cmp " + Q(archive) + " " + Q(archive + ".was") + " && cd " + Q(dir.Path()) +
                   " && ls -d out n*.kfa.* ~kestrom* 2>/dev/null | grep -v '[.]was$'"), "") << out;
    }
  }
}

}  // namespace file_road_crafted_test
