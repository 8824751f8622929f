// Points in time of the shared test tree (make_tree.sh) written into a
// local archive file by the backup engine, and checked against the tree by
// the independent decoder and by stat, cmp, getfattr and readlink.

#include <fcntl.h>
#include <cstdio>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/backuper.h"
#include "archive/depository.h"
#include "archive/facade.h"
#include "archive/hash_to_data.h"
#include "archive/header_item.h"
#include "archive/item_store.h"
#include "archive/pit.h"
#include "archive/read_cache.h"
#include "archive/selection_dir.h"
#include "archive/title.h"
#include "archive_test_util.h"
#include "temp_files_in.h"
#include "common/text.h"
#include "backup/archive_create.h"
#include "backup/archive_params.h"
#include "backup/crypt/file_crypt.h"
#include "backup/crypt/genkey.h"
#include "backup/multi_reader.h"
#include "common/sync.h"
#include "file/delegate.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "file/unix/posix_file.h"
#include "testing/data_dir.h"
#include "testing/dedup_store_standin.h"
#include "testing/hex_text.h"
#include "testing/recording_trace_sink.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"

namespace backup_tree_test {

using Archive::Header::Manager;
using Archive::Header::Title;
using ArchiveTest::Quote;
using ArchiveTest::W;

// A folder on tmpfs, which takes the tree's 60 KiB xattrs; removed at the
// program's end.
class ShmDir {
 public:
  ShmDir() {
    char name[] = "/dev/shm/kestrom-backup-tree-XXXXXX";
    if (::mkdtemp(name)) m_path = name;
  }
  ~ShmDir() {
    if (!m_path.empty()) Testing::RunShell("rm -rf " + Quote(m_path));
  }
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string Join(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// The tree, made once per program; empty when the script failed.
const std::string& TreeRoot() {
  static ShmDir* dir = new ShmDir();  // kept to the program's end
  static const std::string root = [] {
    if (dir->Path().empty()) return std::string();
    const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make_tree.sh";
    const std::string path = dir->Join("tree");
    if (Testing::RunShell("bash " + Quote(script) + " " + Quote(path) + " 20000") != 0) return std::string();
    return path;
  }();
  static const struct Remover {
    ~Remover() { delete dir; }
  } remover;
  return root;
}

std::unique_ptr<posix_file> OpenArchive(const std::string& path) {
  posix_dir here("/");
  return std::unique_ptr<posix_file>(here.Open(path, O_RDWR | O_CREAT, true, 0644));
}

std::unique_ptr<Manager> FullManager(const std::vector<unsigned char>* keyInformation = nullptr) {
  Common::Error error;
  auto manager = std::make_unique<Manager>(
      std::make_unique<Title>(W(u"full"), 0, 0, 0, Archive::kFull, static_cast<CompressionLevel>(4), keyInformation,
                              Title::Information{}),
      error, nullptr);
  EXPECT_TRUE(error.IsSuccess());
  return manager;
}

// What the decoder's --items mode tells, as lines read through jq.
struct ItemRecord {
  long long size = 0, sizeOnDisk = 0, time = 0, offset = 0;
  unsigned type = 0, status = 0, inodeId = 0;
  bool hasContentItem = false;
};
struct NodeRecord {
  std::string kinds;
  long long dataLength = -1;
  long long posixType = -1, owner = -1, group = -1, mode = -1;
  std::string target;
};
struct Items {
  bool ran = false, complete = false, tailValid = false;
  long long treeOffset = -1;
  std::map<std::string, ItemRecord> items;  // by path
  std::map<long long, NodeRecord> nodes;    // by 'f' offset
  std::vector<long long> nodeOrder;
  std::map<long long, std::map<std::string, std::string>> xattrs;  // by 'f' offset
  std::vector<std::pair<long long, int>> chunks;
  std::string raw;
};

std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) out.push_back(field);
  if (!line.empty() && line.back() == separator) out.emplace_back();
  return out;
}

Items DecodeItems(const std::string& archive, const std::string& outdir, long long start = 0) {
  Items d;
  const std::string jq =
      "jq -r '\"complete \\(.complete) \\(.tail.valid // false) \\(.tree_offset // -1)\", "
      "(.chunks[] | \"chunk \\(.[0]) \\(.[1])\"), "
      "(.tree.entries[] | \"item\\t\\(.path)\\t\\(.size) \\(.size_on_disk) \\(.modification_time) \\(.file_type) \\(.offset) "
      "\\(.status) \\(.inode_id) \\(.content_item | length)\"), "
      "(.nodes[] | \"node\\t\\(.offset)\\t\\(.kinds | map(tostring) | join(\",\"))\\t\\(.data_length // -1) "
      "\\(.posix.type // -1) \\(.posix.owner // -1) \\(.posix.group // -1) \\(.posix.mode // -1)\\t"
      "\\(.posix.target // \"\")\"), "
      "(.nodes[] | select(.xattrs) | .offset as $o | .xattrs | to_entries[] | "
      "\"xattr\\t\\($o)\\t\\(.key)\\t\\(.value)\")'";
  int status = -1;
  d.raw = Testing::Capture("python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(archive) + " --items " +
                               Quote(outdir) + " --start " + std::to_string(start) + " | " + jq,
                           &status);
  if (status != 0) return d;
  d.ran = true;
  std::istringstream in(d.raw);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("complete ", 0) == 0) {
      std::istringstream words(line.substr(9));
      std::string complete, tail;
      words >> complete >> tail >> d.treeOffset;
      d.complete = complete == "true";
      d.tailValid = tail == "true";
    } else if (line.rfind("chunk ", 0) == 0) {
      std::istringstream words(line.substr(6));
      long long offset = 0;
      int id = 0;
      words >> offset >> id;
      d.chunks.emplace_back(offset, id);
    } else if (line.rfind("item\t", 0) == 0) {
      const std::vector<std::string> f = Split(line, '\t');
      if (f.size() < 3) continue;
      ItemRecord r;
      std::istringstream words(f[2]);
      unsigned contentLength = 0;
      words >> r.size >> r.sizeOnDisk >> r.time >> r.type >> r.offset >> r.status >> r.inodeId >> contentLength;
      r.hasContentItem = contentLength != 0;
      d.items[f[1]] = r;
    } else if (line.rfind("node\t", 0) == 0) {
      const std::vector<std::string> f = Split(line, '\t');
      if (f.size() < 5) continue;
      NodeRecord r;
      r.kinds = f[2];
      std::istringstream words(f[3]);
      words >> r.dataLength >> r.posixType >> r.owner >> r.group >> r.mode;
      r.target = f[4];
      const long long offset = std::stoll(f[1]);
      d.nodes[offset] = r;
      d.nodeOrder.push_back(offset);
    } else if (line.rfind("xattr\t", 0) == 0) {
      const std::vector<std::string> f = Split(line, '\t');
      if (f.size() < 4) continue;
      d.xattrs[std::stoll(f[1])][f[2]] = f[3];
    }
  }
  return d;
}

// One line per entry below `root`: path relative to it, then `format`.
std::map<std::string, std::string> StatTree(const std::string& root, const std::string& format) {
  std::map<std::string, std::string> out;
  const std::string text = Testing::Capture("cd " + Quote(root) +
                                            " && find . -mindepth 1 -print0 | xargs -0 stat -c '%n\t" + format + "'");
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos || line.size() < 2) continue;
    out[line.substr(2, tab - 2)] = line.substr(tab + 1);
  }
  return out;
}

unsigned FileTypeOf(const std::string& described) {
  if (described == "directory") return 128;
  if (described == "symbolic link") return 5;
  if (described == "fifo") return 3;
  return 0;  // regular file, regular empty file
}

// Unix seconds of an item time (milliseconds since 1970).
long long UnixSeconds(long long itemTime) { return itemTime / 1000; }


// A fresh AES-256 key and its key information for a title.
struct TestKey {
  std::vector<unsigned char> key, information;
};
TestKey MakeKey() {
  Crypto::EncryptionParameters parameters;
  parameters.algorithm = Crypto::kAlgorithmAES256;
  parameters.recipients.push_back(Crypto::Recipient{{}, W(u"password")});
  TestKey made;
  EXPECT_TRUE(Crypto::GenerateKey(parameters, made.key, made.information).IsSuccess());
  return made;
}

// Where one point lies in its archive.
struct Point {
  long long start = 0;
  long long end = 0;
};

// Appends the next point of `root` as the facade does: the depository over
// the archive gives its newest point's tree, from which the new point's
// header manager starts (the merge constructor); by blocks, a cached
// reader over the archive reads the earlier block lists. With a key the
// point is encrypted, and that reader decrypts the very file object the
// point is written to, as the facade's does.
Common::Error AppendPoint(const std::string& archive, const std::string& root, unsigned options, Point& point,
                          Archive::BackupCallback* callback = nullptr, ri_dir* walked = nullptr,
                          Archive::Backuper** running = nullptr, const TestKey* key = nullptr,
                          RaderidaVedavid::StorageWriter* storage = nullptr, bool walkAhead = true,
                          bool listAhead = false) {
  std::unique_ptr<posix_file> reader = OpenArchive(archive);
  if (!reader) return Common::Error(COMMON_LOCATION, File::kOpenError);
  Common::Error error;
  Archive::Depository depository(reader.get(), error, nullptr);
  if (error.Failed()) return error;
  Archive::PitImpl* newest = depository.GetPit(depository.GetPitNumber() - 1, error);
  if (!newest) return error;
  if (key) newest->GetHeader()->SetCryptoKey(key->key);
  const std::shared_ptr<Archive::Header::Item> previous = newest->GetHeader()->GetTree(error);
  if (!previous) return error;
  std::unique_ptr<posix_file> target = OpenArchive(archive);
  point.start = target->SeekEnd(0);
  auto manager = std::make_unique<Manager>(
      previous,
      std::make_unique<Title>(W(u"next"), 0, point.start, depository.GetPitNumber(), Archive::kIncremental,
                              static_cast<CompressionLevel>(4), key ? &key->information : nullptr,
                              Title::Information{}),
      error, &depository.GetPits());
  if (error.Failed()) return error;
  std::unique_ptr<Mutex> lock;
  std::unique_ptr<ri_file> blocksFile;
  std::unique_ptr<Archive::CachedFile> cached;
  if (options & Archive::kOptionByBlocks) {
    lock = std::make_unique<Mutex>();
    if (key) {
      ri_file* decrypting = target.get();
      if ((error = Crypto::WrapForDecryption(decrypting, key->key)).Failed()) return error;
      if (decrypting == target.get()) return Common::Error(COMMON_LOCATION, File::kInvalidUsage);
      blocksFile.reset(decrypting);
    } else {
      blocksFile = OpenArchive(archive);
    }
    cached = std::make_unique<Archive::CachedFile>(blocksFile.get(), lock.get());
  }
  posix_dir source(root);
  Archive::Backuper backuper(target.get(), walked ? walked : &source, std::move(manager), point.start,
                             static_cast<CompressionLevel>(4), options, std::move(blocksFile), std::move(cached),
                             callback, key ? &key->key : nullptr, storage, false, nullptr, nullptr, nullptr, nullptr,
                             std::move(lock));
  backuper.SetWalkAhead(walkAhead);
  backuper.SetListAhead(listAhead);
  if (running) *running = &backuper;
  error = backuper.Execute();
  if (running) *running = nullptr;
  point.end = target->SeekEnd(0);
  return error;
}

// Appends the next point of `source` through the facade, as the library's
// callers do.
Common::Error FacadeAppend(const std::string& archive, ri_dir* source, Point& point) {
  std::unique_ptr<posix_file> file = OpenArchive(archive);
  if (!file) return Common::Error(COMMON_LOCATION, File::kOpenError);
  point.start = file->SeekEnd(0);
  Common::Error error;
  std::unique_ptr<Archive::Archiver> archiver =
      Archive::Append(file.get(), static_cast<CompressionLevel>(4), Archive::kIncremental, &error);
  if (!archiver) return error.Failed() ? error : Common::Error(COMMON_LOCATION, File::kNotFound);
  std::unique_ptr<Archive::Activity> activity =
      archiver->Backup(source, {}, error, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!activity) return error;
  error = activity->Execute();
  point.end = file->SeekEnd(0);
  return error;
}

Common::Error FullPoint(const std::string& archive, const std::string& root, unsigned options, Point& point,
                        const TestKey* key = nullptr, RaderidaVedavid::StorageWriter* storage = nullptr) {
  std::unique_ptr<posix_file> file = OpenArchive(archive);
  if (!file) return Common::Error(COMMON_LOCATION, File::kOpenError);
  posix_dir source(root);
  Archive::Backuper backuper(file.get(), &source, FullManager(key ? &key->information : nullptr), 0,
                             static_cast<CompressionLevel>(4), options, nullptr, key ? &key->key : nullptr, storage,
                             false, nullptr, nullptr, nullptr, nullptr, nullptr);
  const Common::Error error = backuper.Execute();
  point.start = 0;
  point.end = file->SeekEnd(0);
  return error;
}

// The statuses of a decoded tree by path below `root`.
std::map<std::string, unsigned> Statuses(const Items& d, const std::string& root) {
  std::map<std::string, unsigned> out;
  for (const auto& [path, item] : d.items)
    if (path.size() > root.size()) out[path.substr(root.size() + 1)] = item.status;
  return out;
}

class BackupTree : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"bash", "python3", "jq", "find", "stat", "cmp", "getfattr", "setfattr",
                                        "readlink", "xargs", "truncate", "dd", "mkfifo"}),
              "");
    work = std::make_unique<ShmDir>();
    ASSERT_FALSE(work->Path().empty());
  }
  std::unique_ptr<ShmDir> work;
};

TEST_F(BackupTree, AFullPointHoldsEveryEntryAsStatCmpGetfattrAndReadlinkSeeIt) {
  const std::string& root = TreeRoot();
  ASSERT_FALSE(root.empty()) << "make_tree.sh failed";
  const std::string archive = work->Join("full.arc");
  std::unique_ptr<posix_file> file = OpenArchive(archive);
  ASSERT_TRUE(file);
  posix_dir source(root);
  Archive::Backuper backuper(file.get(), &source, FullManager(), 0, static_cast<CompressionLevel>(4), 0, nullptr,
                             nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr);
  const Common::Error error = backuper.Execute();
  ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
  file.reset();

  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(work->Join("data"))), 0);
  const Items d = DecodeItems(archive, work->Join("data"));
  ASSERT_TRUE(d.ran) << d.raw.substr(0, 2000);
  EXPECT_TRUE(d.complete);
  EXPECT_TRUE(d.tailValid);
  ASSERT_GE(d.treeOffset, 0);

  // One item per entry, each named by its 'f'.
  const std::map<std::string, std::string> stats = StatTree(root, "%s|%Y|%F|%a|%u|%g|%h|%i");
  ASSERT_GT(stats.size(), 20000u);
  std::set<std::string> itemPaths;
  for (const auto& [path, item] : d.items)
    if (path.size() > root.size()) itemPaths.insert(path.substr(root.size() + 1));
  std::set<std::string> entries;
  for (const auto& entry : stats) entries.insert(entry.first);
  EXPECT_EQ(itemPaths, entries);

  std::map<std::string, std::vector<std::string>> byInode;  // walk order within each
  std::vector<std::pair<long long, std::string>> dataFiles;  // 'f' offset, path
  long long sizes = 0;
  std::size_t laterPaths = 0;
  for (const auto& [relative, line] : stats) {
    SCOPED_TRACE(relative);
    const auto found = d.items.find(root + "/" + relative);
    if (found == d.items.end()) continue;
    const ItemRecord& item = found->second;
    const std::vector<std::string> f = Split(line, '|');
    ASSERT_EQ(f.size(), 8u) << line;
    const long long size = std::stoll(f[0]), mtime = std::stoll(f[1]);
    const std::string& type = f[2];
    const std::string& mode = f[3];
    const long long owner = std::stoll(f[4]), group = std::stoll(f[5]), links = std::stoll(f[6]);
    const std::string& inode = f[7];
    EXPECT_EQ(item.status, 1u);
    EXPECT_EQ(item.type, FileTypeOf(type)) << type;
    if (type != "directory") {
      EXPECT_EQ(item.size, size);
    }
    EXPECT_EQ(UnixSeconds(item.time), mtime);
    const auto node = d.nodes.find(item.offset);
    ASSERT_NE(node, d.nodes.end()) << "no 'f' at " << item.offset;
    sizes += item.sizeOnDisk;
    if (item.hasContentItem) {
      ++laterPaths;
    } else {
      EXPECT_EQ(std::stoll(mode, nullptr, 8), node->second.mode & 07777);
      EXPECT_EQ(owner, node->second.owner);
      EXPECT_EQ(group, node->second.group);
      if (type == "symbolic link") {
        EXPECT_EQ(node->second.target, Testing::Capture("readlink -n " + Quote(root + "/" + relative)));
      }
      if (type == "regular file" || type == "regular empty file") {
        EXPECT_EQ(node->second.dataLength, size);
        dataFiles.emplace_back(item.offset, relative);
      }
    }
    if (links > 1 && type != "directory") byInode[inode].push_back(relative);
  }

  // Every entry has its 'f'; a later path of a group has one with nothing
  // after it, and its record names the data of the group's first path.
  EXPECT_EQ(d.nodes.size(), entries.size());
  std::size_t bare = 0;
  for (const auto& node : d.nodes) bare += node.second.kinds.empty() ? 1 : 0;
  EXPECT_EQ(laterPaths, 3u);
  EXPECT_EQ(bare, laterPaths);

  // One group per linked inode, numbered in walk order; the first path
  // met carries the data.
  ASSERT_EQ(byInode.size(), 2u);
  std::vector<std::pair<long long, unsigned>> groups;  // first 'f', id
  for (auto& [inode, paths] : byInode) {
    std::set<unsigned> ids;
    long long first = -1;
    int carriers = 0;
    for (const std::string& path : paths) {
      const ItemRecord& item = d.items.at(root + "/" + path);
      ids.insert(item.inodeId);
      if (!item.hasContentItem) {
        ++carriers;
        first = item.offset;
      }
    }
    EXPECT_EQ(ids.size(), 1u) << inode;
    EXPECT_EQ(carriers, 1) << inode;
    for (const std::string& path : paths) EXPECT_LE(first, d.items.at(root + "/" + path).offset) << path;
    groups.emplace_back(first, *ids.begin());
  }
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups[0].second, 1u);
  EXPECT_EQ(groups[1].second, 2u);

  // The data, holes as zeros: every file's bytes in one run each side, in
  // 'f' order, so one cmp sees them all (the sizes are equal already).
  std::sort(dataFiles.begin(), dataFiles.end());
  {
    std::ofstream originals(work->Join("originals"), std::ios::binary);
    std::ofstream decoded(work->Join("decoded"), std::ios::binary);
    for (const auto& [offset, path] : dataFiles) {
      originals << root << "/" << path << '\0';
      decoded << work->Join("data/" + std::to_string(offset)) << '\0';
    }
  }
  EXPECT_EQ(Testing::RunShell("bash -c " + Quote("cmp <(xargs -0 cat < " + Quote(work->Join("originals")) +
                                                ") <(xargs -0 cat < " + Quote(work->Join("decoded")) + ")")),
            0);

  // Kind 7 as getfattr sees the entries.
  std::map<std::string, std::map<std::string, std::string>> seen;
  {
    std::istringstream in(Testing::Capture("getfattr -R -h -d -e hex -m - --absolute-names " + Quote(root)));
    std::string line, current;
    while (std::getline(in, line)) {
      if (line.rfind("# file: ", 0) == 0) {
        current = line.substr(8);
      } else if (const std::size_t eq = line.find("=0x"); eq != std::string::npos) {
        seen[current][line.substr(0, eq)] = line.substr(eq + 3);
      }
    }
  }
  std::map<std::string, std::map<std::string, std::string>> stored;
  for (const auto& [path, item] : d.items) {
    const auto x = d.xattrs.find(item.offset);
    if (x != d.xattrs.end() && !item.hasContentItem) stored[path] = x->second;
  }
  EXPECT_EQ(stored, seen);
  EXPECT_EQ(stored.at(root + "/xattrs/file").at("user.k60").size(), 2u * 61440);

  // The title's sums.
  const Title* title = backuper.GetManager().GetTitle();
  bool recorded = false;
  EXPECT_TRUE(title->IsLinuxNative(recorded));
  EXPECT_TRUE(recorded);
  EXPECT_EQ(title->GetUnchangedDataSize(), 0u);
  EXPECT_EQ(title->GetBackupedDataSize(), static_cast<unsigned long long>(sizes));
}


TEST_F(BackupTree, IncrementalPointsFollowTheTableOfChangesAndRemovedItemsAgeToFour) {
  const std::string root = work->Join("tree");
  ASSERT_EQ(Testing::RunShell("bash " + Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make_tree.sh") + " " +
                              Quote(root) + " 200"),
            0);
  const std::string archive = work->Join("inc.arc");
  Point full, second, third;
  Common::Error error = FullPoint(archive, root, 0, full);
  ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(work->Join("d0"))), 0);
  const Items d0 = DecodeItems(archive, work->Join("d0"));
  ASSERT_TRUE(d0.ran && d0.complete) << d0.raw.substr(0, 2000);

  ASSERT_EQ(Testing::RunShell("cd " + Quote(root) +
                              " && touch -d '2023-03-04 05:06:07 UTC' sizes/one"
                              " && printf XYZ | dd of=sizes/262145 bs=1 seek=1000 conv=notrunc status=none"
                              " && rm sizes/4095 && mkdir fresh && chmod 600 modes/m0755"
                              " && setfattr -n user.added -v new xattrs/folder"),
            0);
  error = AppendPoint(archive, root, 0, second);
  ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
  EXPECT_EQ(second.start, full.end);
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(work->Join("d1"))), 0);
  const Items d1 = DecodeItems(archive, work->Join("d1"), second.start);
  ASSERT_TRUE(d1.ran && d1.complete) << d1.raw.substr(0, 2000);

  // The table of changes: the folder that lost an entry changed with it.
  const std::map<std::string, unsigned> changes = {
      {"sizes/one", 2}, {"sizes/262145", 2}, {"sizes/4095", 3}, {"sizes", 2},
      {"fresh", 1},     {"modes/m0755", 2},  {"xattrs/folder", 2},
  };
  const std::map<std::string, unsigned> before = Statuses(d0, root);
  std::map<std::string, unsigned> want;
  for (const auto& entry : before) want[entry.first] = 0;
  for (const auto& change : changes) want[change.first] = change.second;
  EXPECT_EQ(Statuses(d1, root), want);

  // Unchanged items keep their earlier data; only the written ones have an
  // 'f' in the new point, and what they hold is the new state.
  std::size_t written = 0;
  for (const auto& [path, item] : d1.items) {
    if (path.size() <= root.size()) continue;
    if (item.status == 0) {
      EXPECT_EQ(item.offset, d0.items.at(path).offset) << path;
      EXPECT_LT(item.offset, full.end) << path;
    } else if (item.status == 1 || item.status == 2) {
      ++written;
      EXPECT_EQ(d1.nodes.count(item.offset), 1u) << path;
    }
  }
  EXPECT_EQ(d1.nodes.size(), written);
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(root + "/sizes/262145") + " " +
                              Quote(work->Join("d1/" + std::to_string(d1.items.at(root + "/sizes/262145").offset)))),
            0);
  EXPECT_EQ(d1.xattrs.at(d1.items.at(root + "/xattrs/folder").offset).at("user.added"), "6e6577");
  EXPECT_EQ(d1.nodes.at(d1.items.at(root + "/modes/m0755").offset).mode & 07777, 0600);

  // A third point: what was removed in the second is removed earlier now.
  error = AppendPoint(archive, root, 0, third);
  ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(work->Join("d2"))), 0);
  const Items d2 = DecodeItems(archive, work->Join("d2"), third.start);
  ASSERT_TRUE(d2.ran && d2.complete) << d2.raw.substr(0, 2000);
  for (auto& entry : want) entry.second = 0;
  want["sizes/4095"] = 4;
  EXPECT_EQ(Statuses(d2, root), want);
  EXPECT_TRUE(d2.nodes.empty());
  EXPECT_EQ(d2.items.at(root + "/sizes/262145").offset, d1.items.at(root + "/sizes/262145").offset);

  // The decoder walks all three back from the last tail.
  const std::string pits =
      Testing::Capture("python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(archive) + " --pits | jq -c '[.pits[].number]'");
  EXPECT_EQ(pits, "[0,1,2]\n");
}

// A source whose walk changes the tree the moment it opens one folder
// (`trigger`, a full path), before listing it: the change lands after the
// walk began, on whichever thread the walk runs. Only the walk's own chain
// of folders does it; the progress count lists a copy of the source as
// well, and the walk's chain is the one opened right after the source is
// asked for its restore bases.
class ChangingWalkDir : public rio_dir_delegate {
 public:
  struct Change {
    std::string trigger, command;
    bool basesAsked = false, walkOpened = false, done = false;
  };
  ChangingWalkDir(rio_dir* inner, std::string path, Change* change, bool root, bool walk)
      : rio_dir_delegate(inner), m_path(std::move(path)), m_change(change), m_root(root), m_walk(walk) {}
  using rio_dir_delegate::OpenDir;
  rio_dir* OpenDir(const unsigned short* name) override {
    const std::string sub = Common::WStringToUtf8(Common::WString(name));
    bool walk = m_walk;
    if (m_root && sub == "." && m_change->basesAsked && !m_change->walkOpened) walk = m_change->walkOpened = true;
    return Wrap(rio_dir_delegate::OpenDir(name), sub == "." ? m_path : m_path + "/" + sub, walk);
  }
  rio_dir* OpenDir(iterator* entry) override {
    const std::string path = m_path + "/" + Common::WStringToUtf8(Common::WString(entry->FileName()));
    if (m_walk && path == m_change->trigger && !m_change->done) {
      m_change->done = true;
      EXPECT_EQ(Testing::RunShell(m_change->command), 0) << m_change->command;
    }
    return Wrap(rio_dir_delegate::OpenDir(entry), path, m_walk);
  }
  void IOCTL(ioctl_argument& request) override {
    if (m_root && request.code == Archive::kIoctlRestoreBases) m_change->basesAsked = true;
    rio_dir_delegate::IOCTL(request);
  }

 private:
  rio_dir* Wrap(rio_dir* inner, const std::string& path, bool walk) {
    return inner ? new ChangingWalkDir(inner, path, m_change, false, walk) : nullptr;
  }
  std::string m_path;
  Change* m_change;
  bool m_root;
  bool m_walk;
};

// An append over a tree changed in several subtrees before it, and in one
// more while it runs (a folder swapped for a link, another removed, before
// the walk lists their parent), gives the same point whether the walk runs
// ahead on a thread of its own or between the entries on the engine's,
// and whether its folders are listed ahead of it or as it enters them.
// A suite of its own: the thread check runs it.
class AppendWalkThreads : public BackupTree {};

TEST_F(AppendWalkThreads, AnAppendOverChangesGivesTheSamePointWithTheWalkAheadAsWithout) {
  const std::string base = work->Join("base");
  ASSERT_EQ(Testing::RunShell(
                "set -e; b=" + Quote(base) + "; mkdir -p $b/a $b/b $b/c/deep $b/t/s1/x $b/t/s2/y $b/t/s3 $b/elsewhere"
                "; for d in a b c/deep t/s1/x t/s2/y t/s3 elsewhere; do for i in 1 2 3 4 5 6; do"
                " printf \"$d $i\" > $b/$d/f$i; done; done"
                "; head -c 300000 /dev/urandom > $b/b/big; ln $b/a/f1 $b/b/hard; ln $b/t/s3/f2 $b/c/hard"
                // Wider than any count of folders a walk keeps in flight, and
                // a folder longer than one batch of its listing.
                "; for i in $(seq 1 60); do mkdir -p $b/w/d$i/e; printf \"w $i\" > $b/w/d$i/f;"
                " printf \"e $i\" > $b/w/d$i/e/g; done; mkdir $b/w/big"
                "; for i in $(seq 1 300); do printf \"big $i\" > $b/w/big/f$i; done"
                "; ln -s ../a $b/c/toa; find $b -exec touch -h -d '2024-01-02 03:04:05 UTC' {} +"
                "; head -c 200000 /dev/urandom > $b.big"),
            0);
  struct Run {
    std::map<std::string, std::string> listing;  // by path below the root
    std::map<std::string, long long> data;       // 'f' offset by path, written items
    std::string root, out;
  };
  // `facade`: the append as the library's callers make it, whose folders
  // are listed from before the base point's tree is read.
  const auto run = [&](const std::string& name, bool ahead, bool listed, Run& r, bool facade = false) {
    r.root = work->Join(name);
    r.out = work->Join(name + "-out");
    const std::string archive = work->Join(name + ".arc");
    ASSERT_EQ(Testing::RunShell("cp -a " + Quote(base) + " " + Quote(r.root) + " && mkdir " + Quote(r.out)), 0);
    Point full, next;
    Common::Error error = FullPoint(archive, r.root, 0, full);
    ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
    ASSERT_EQ(Testing::RunShell("cd " + Quote(r.root) +
                                " && printf new > a/added && mkdir a/newdir && printf z > a/newdir/z && rm b/f2"
                                " && printf more >> c/deep/f3 && chmod 600 t/s3/f1 && ln a/f2 c/newhard"
                                " && cp " + Quote(base + ".big") + " b/big && rm -r elsewhere/f6"
                                " && for i in 7 14 21 28 35 42 49 56; do printf more >> w/d$i/e/g; done"
                                " && rm -r w/d30 && mkdir -p w/d61/e && printf n > w/d61/e/g"
                                " && printf more >> w/big/f200 && rm w/big/f150 && printf n > w/big/f301"),
              0);
    ChangingWalkDir::Change change;
    change.trigger = r.root + "/t";
    change.command = "cd " + Quote(r.root) + " && rm -r t/s1 && ln -s ../elsewhere t/s1 && rm -r t/s2";
    ChangingWalkDir source(new posix_dir(r.root), r.root, &change, true, false);
    if (facade)
      error = FacadeAppend(archive, &source, next);
    else
      error = AppendPoint(archive, r.root, 0, next, nullptr, &source, nullptr, nullptr, nullptr, ahead, listed);
    ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
    ASSERT_TRUE(change.done);
    const Items d = DecodeItems(archive, r.out, next.start);
    ASSERT_TRUE(d.ran && d.complete) << d.raw.substr(0, 2000);
    for (const auto& [path, item] : d.items) {
      if (path.size() <= r.root.size()) continue;
      const std::string below = path.substr(r.root.size() + 1);
      // Times and offsets differ between two runs; what the walk decides
      // does not.
      r.listing[below] = "status " + std::to_string(item.status) + " type " + std::to_string(item.type) + " size " +
                         std::to_string(item.size) + " group " + std::to_string(item.inodeId) + " shares " +
                         std::to_string(item.hasContentItem);
      if ((item.status == 1 || item.status == 2) && item.type == 0 && !item.hasContentItem)
        r.data[below] = item.offset;
    }
  };
  Run serial, ahead, listed, both;
  run("serial", false, false, serial);
  if (HasFatalFailure()) return;
  run("ahead", true, false, ahead);
  if (HasFatalFailure()) return;
  EXPECT_EQ(ahead.listing, serial.listing);
  // Folders listed ahead of the walk: "t" changes once the walk opens it,
  // after it was listed ahead, and the walk lists it again.
  run("listed", false, true, listed);
  if (HasFatalFailure()) return;
  EXPECT_EQ(listed.listing, serial.listing);
  run("both", true, true, both);
  if (HasFatalFailure()) return;
  EXPECT_EQ(both.listing, serial.listing);
  // Every folder of the tree listed before the walk starts (more than a
  // walk once kept listed ahead), and "t" changed after its listing.
  Run early;
  run("early", false, true, early, true);
  if (HasFatalFailure()) return;
  EXPECT_EQ(early.listing, serial.listing);
  ASSERT_EQ(ahead.listing.count("t/s1"), 1u);
  EXPECT_EQ(ahead.listing.at("t/s1").substr(0, 15), "status 2 type 5");
  EXPECT_EQ(ahead.listing.at("t/s2/y/f1").substr(0, 8), "status 3");
  EXPECT_EQ(ahead.listing.at("a/f3").substr(0, 8), "status 0");
  EXPECT_EQ(ahead.listing.at("a/newdir/z").substr(0, 8), "status 1");
  const std::map<std::string, std::string> wide = {
      {"w/d14/e/g", "status 2"}, {"w/d15/e/g", "status 0"}, {"w/d30/e/g", "status 3"},
      {"w/d61/e/g", "status 1"}, {"w/big/f200", "status 2"}, {"w/big/f150", "status 3"},
      {"w/big/f1", "status 0"},  {"w/big/f301", "status 1"}, {"w/d60/f", "status 0"},
  };
  for (const auto& [path, status] : wide) {
    ASSERT_EQ(ahead.listing.count(path), 1u) << path;
    EXPECT_EQ(ahead.listing.at(path).substr(0, 8), status) << path;
  }
  // What each point holds of a file it wrote is the file as it is now.
  std::vector<std::string> written;
  for (const auto& [path, offset] : ahead.data) written.push_back(path);
  std::vector<std::string> serialWritten;
  for (const auto& [path, offset] : serial.data) serialWritten.push_back(path);
  EXPECT_EQ(written, serialWritten);
  for (const Run* other : {&listed, &both, &early}) {
    std::vector<std::string> paths;
    for (const auto& [path, offset] : other->data) {
      paths.push_back(path);
      EXPECT_EQ(Testing::RunShell("cmp " + Quote(other->root + "/" + path) + " " +
                                  Quote(other->out + "/" + std::to_string(offset))),
                0)
          << other->root << " " << path;
    }
    EXPECT_EQ(paths, serialWritten) << other->root;
  }
  for (const auto& [path, offset] : ahead.data) {
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(ahead.root + "/" + path) + " " +
                                Quote(ahead.out + "/" + std::to_string(offset))),
              0)
        << path;
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(serial.out + "/" + std::to_string(serial.data.at(path))) + " " +
                                Quote(ahead.out + "/" + std::to_string(offset))),
              0)
        << path;
  }
  EXPECT_GE(written.size(), 5u);
}

// A file system of whole seconds (ext4 with no room for fine times): a
// folder changed once just before the append and once more after its
// listing ahead, within the same second, keeps the times it was listed
// with. The walk must not take that listing.
TEST_F(AppendWalkThreads, AFolderChangedAgainWithinOneTickOfItsTimesIsNotTakenAsListed) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "mount", "umount", "date"}), "");
  const std::string image = work->Join("seconds.img"), mnt = work->Join("seconds");
  ASSERT_EQ(Testing::RunShell("truncate -s 32M " + Quote(image) + " && mkfs.ext4 -q -F -I 128 " + Quote(image) +
                              " 2>/dev/null && mkdir " + Quote(mnt) + " && mount -o loop " + Quote(image) + " " +
                              Quote(mnt)),
            0);
  struct Unmount {
    std::string path;
    ~Unmount() { Testing::RunShell("umount " + Quote(path)); }
  } unmount{mnt};
  const std::string root = mnt + "/tree";
  ASSERT_EQ(Testing::RunShell("set -e; r=" + Quote(root) + "; for d in a b c d e f g h x; do mkdir -p $r/$d/in;"
                              " printf $d > $r/$d/f; done; find $r -exec touch -h -d '2024-01-02 03:04:05 UTC' {} +;"
                              // Status changes older than a tick of this file
                              // system's clock: else the backup marks its files
                              // to be read again and the walk lists each folder.
                              " sleep 2.2"),
            0);
  const std::string archive = work->Join("seconds.arc");
  Point full, next;
  Common::Error error = FullPoint(archive, root, 0, full);
  ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
  // The first change early in a second, the second one once the walk
  // opens the folder (the listing thread, well ahead on nine small
  // folders, has listed it by then).
  ASSERT_EQ(Testing::RunShell("while [ $(date +%N | cut -c1) != 0 ]; do sleep 0.01; done; printf 1 > " +
                              Quote(root + "/x/one")),
            0);
  ChangingWalkDir::Change change;
  change.trigger = root + "/x";
  change.command = "sleep 0.1; printf 2 > " + Quote(root + "/x/two");
  ChangingWalkDir source(new posix_dir(root), root, &change, true, false);
  error = AppendPoint(archive, root, 0, next, nullptr, &source, nullptr, nullptr, nullptr, true, true);
  ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
  ASSERT_TRUE(change.done);
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(work->Join("out"))), 0);
  const Items d = DecodeItems(archive, work->Join("out"), next.start);
  ASSERT_TRUE(d.ran && d.complete) << d.raw.substr(0, 2000);
  for (const char* name : {"x/one", "x/two"}) {
    ASSERT_EQ(d.items.count(root + "/" + name), 1u) << name;
    EXPECT_EQ(d.items.at(root + "/" + name).status, 1u) << name;
  }
  EXPECT_EQ(d.items.at(root + "/a/f").status, 0u);
}

TEST_F(BackupTree, ByBlocksAnAppendedPointWritesOnlyTheChangedBlock) {
  const std::string root = work->Join("blocks");
  // Three blocks of 262,144 bytes and a bit.
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(root) + " && head -c 800000 /dev/urandom > " + Quote(root + "/f")), 0);
  const std::string archive = work->Join("blocks.arc");
  Point full, next;
  Common::Error error = FullPoint(archive, root, Archive::kOptionByBlocks, full);
  ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
  const ArchiveTest::Decoded d0 = ArchiveTest::Decode(archive);
  ASSERT_TRUE(d0.ran && d0.complete) << d0.raw;
  int blocks0 = 0;
  for (const ArchiveTest::DecodedChunk& c : d0.chunks) blocks0 += c.id == 'm';
  EXPECT_EQ(blocks0, 4);

  ASSERT_EQ(Testing::RunShell("printf changed | dd of=" + Quote(root + "/f") +
                              " bs=1 seek=300000 conv=notrunc status=none"),
            0);
  error = AppendPoint(archive, root, Archive::kOptionByBlocks, next);
  ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
  const ArchiveTest::Decoded d1 = ArchiveTest::Decode(archive, "--start " + std::to_string(next.start));
  ASSERT_TRUE(d1.ran && d1.complete) << d1.raw;
  int blocks1 = 0;
  long long list = -1;
  for (const ArchiveTest::DecodedChunk& c : d1.chunks) {
    blocks1 += c.id == 'm';
    if (c.id == 'l') list = c.offset;
  }
  EXPECT_EQ(blocks1, 1);
  // The new list rebuilds the file from the one new block and three old.
  ASSERT_GE(list, 0);
  const std::string rebuilt = work->Join("rebuilt");
  ASSERT_EQ(Testing::RunShell("python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(archive) + " --start " +
                              std::to_string(next.start) + " --rebuild " + std::to_string(list) + " --out " + Quote(rebuilt)),
            0);
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(root + "/f") + " " + Quote(rebuilt)), 0);
  // Both points' header regions are where their tails say.
  EXPECT_EQ(Testing::Capture("python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(archive) +
                             " --pits | jq -c '[.pits[] | [.number, .region[0], .gapless]]'"),
            "[[0,\"e0\",true],[1,\"e1\",true]]\n");
}


TEST_F(BackupTree, ByBlocksACraftedEarlierListFailsTheAppendAndLeavesTheArchive) {
  ASSERT_EQ(Testing::MissingPrograms({"head", "mkdir", "cp", "cmp", "dd"}), "");
  const std::string root = work->Join("crafted");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(root) + " && head -c 600000 /dev/urandom > " + Quote(root + "/f")), 0);
  const std::string base = work->Join("crafted.arc");
  Point full;
  ASSERT_TRUE(FullPoint(base, root, Archive::kOptionByBlocks, full).IsSuccess());
  const ArchiveTest::Decoded d = ArchiveTest::Decode(base);
  ASSERT_TRUE(d.ran && d.complete) << d.raw;
  const long long list = ArchiveTest::LastChunkOffset(d, 'l');
  ASSERT_GE(list, 0);
  // The first and last blocks stay as they were, so the append keeps them
  // by the positions the list gives.
  ASSERT_EQ(Testing::RunShell("printf changed | dd of=" + Quote(root + "/f") +
                              " bs=1 seek=300000 conv=notrunc status=none"),
            0);
  const std::string craft = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/craft_block_list.py";
  // A digest shorter than MD5's, a block count no chunk this small holds, a
  // stream size of -1, and a kept block past the new point's start.
  for (const char* which : {"digest", "count", "size", "position"}) {
    SCOPED_TRACE(which);
    const std::string archive = work->Join(std::string(which) + ".arc");
    const std::string before = archive + ".before";
    ASSERT_EQ(Testing::RunShell("cp " + Quote(base) + " " + Quote(archive) + " && python3 " + Quote(craft) + " " +
                                Quote(archive) + " " + std::to_string(list) + " " + which + " " +
                                Quote(root + "/f") + " && cp " + Quote(archive) + " " + Quote(before)),
              0);
    Point next;
    const Common::Error error = AppendPoint(archive, root, Archive::kOptionByBlocks, next);
    EXPECT_TRUE(error.Failed());
    EXPECT_TRUE(error.Contains(File::kCorrupted)) << Common::WStringToUtf8(error.GetText());
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(archive) + " " + Quote(before)), 0);
  }
}

TEST_F(BackupTree, ByBlocksTheOldestListsWaitUntilThirtyTwoFilesArePending) {
  ASSERT_EQ(Testing::MissingPrograms({"head", "mkdir", "seq"}), "");
  const std::string root = work->Join("pending");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(root) + " && cd " + Quote(root) +
                              " && for n in $(seq 40); do head -c 4096 /dev/urandom > p$n; done"),
            0);
  const std::string archive = work->Join("pending.arc");
  Point full;
  const Common::Error error = FullPoint(archive, root, Archive::kOptionByBlocks, full);
  ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
  const ArchiveTest::Decoded d = ArchiveTest::Decode(archive);
  ASSERT_TRUE(d.ran && d.complete) << d.raw;
  // One letter per new block, node start and block list, in file order.
  std::string order;
  for (const ArchiveTest::DecodedChunk& c : d.chunks)
    if (c.id == 'm' || c.id == 'f' || c.id == 'l') order.push_back(static_cast<char>(c.id));
  // No file's list goes out before thirty-two files are pending (how many
  // more blocks pass first depends on when the writer places them); then
  // each file's node start and list go together, forty of them.
  EXPECT_GE(order.find('f'), 32u) << order;
  EXPECT_EQ(std::count(order.begin(), order.end(), 'm'), 40) << order;
  std::string lists = order;
  lists.erase(std::remove(lists.begin(), lists.end(), 'm'), lists.end());
  std::string pairs;
  for (int n = 0; n < 40; ++n) pairs += "fl";
  EXPECT_EQ(lists, pairs) << order;
}

std::string HexOf(const unsigned char* data, std::size_t size) { return Testing::HexText(data, size); }

TEST_F(BackupTree, AnEncryptedPointThroughTheSplitWriterKeepsItsTreeInsideTheCipher) {
  ASSERT_EQ(Testing::MissingPrograms({"openssl", "head", "mkdir"}), "");
  const std::string root = work->Join("secret");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(root + "/d") + " && head -c 1500000 /dev/urandom > " +
                              Quote(root + "/big") + " && printf small > " + Quote(root + "/d/small")),
            0);
  Crypto::EncryptionParameters parameters;
  parameters.algorithm = Crypto::kAlgorithmAES256;
  parameters.recipients.push_back(Crypto::Recipient{{}, W(u"password")});
  std::vector<unsigned char> key, keyInformation;
  ASSERT_TRUE(Crypto::GenerateKey(parameters, key, keyInformation).IsSuccess());
  ASSERT_EQ(key.size(), 33u);
  ASSERT_EQ(key[0], Crypto::kKeyTypeAES);
  auto manager = [&] {
    Common::Error error;
    auto made = std::make_unique<Manager>(
        std::make_unique<Title>(W(u"encrypted"), 0, 0, 0, Archive::kFull, static_cast<CompressionLevel>(4),
                                &keyInformation, Title::Information{}),
        error, nullptr);
    EXPECT_TRUE(error.IsSuccess());
    return made;
  };

  // Through the split-volume writer into volumes of 512 KiB in a local folder.
  posix_dir folder(work->Path());
  MultiFileArchiveParameters split;
  split.splitSize = 512 * 1024;
  split.firstVolumeFlag = true;
  const Common::WString name = Common::Utf8ToWString("enc.kst");
  {
    std::unique_ptr<o_file> volumes(
        CreateMultiFileArchive(&folder, name.c_str(), static_cast<ArchiveCallback*>(nullptr), split));
    ASSERT_TRUE(volumes);
    posix_dir source(root);
    Archive::Backuper backuper(volumes.get(), &source, manager(), 0, static_cast<CompressionLevel>(4), 0, nullptr,
                               &key, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr);
    const Common::Error error = backuper.Execute();
    ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
  }
  EXPECT_GE(std::stoi(Testing::Capture("ls " + Quote(work->Path()) + " | grep -c kst")), 3);
  // The stream the volumes hold, read back whole.
  const std::string stream = work->Join("stream");
  {
    Common::Error error;
    std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(
        backupmedia::OpenMultiFileArchive(&folder, name.c_str(), nullptr, error, true));
    ASSERT_TRUE(reader) << Common::WStringToUtf8(error.GetText());
    std::ofstream out(stream, std::ios::binary);
    std::vector<char> buffer(65536);
    for (;;) {
      unsigned long got = 0;
      reader->Read(buffer.data(), static_cast<unsigned long>(buffer.size()), got);
      ASSERT_FALSE(reader->IsErrorPending() && reader->GetError().GetCode() != File::kEof);
      if (got == 0) break;
      out.write(buffer.data(), static_cast<std::streamsize>(got));
    }
  }
  const std::string decoder = "python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(stream);
  const std::string decrypt = " --key " + HexOf(key.data() + 1, key.size() - 1) + " --decrypt 0";

  // The title: the data begins after the cipher's leading block, which is
  // the padding the point was framed with; the plain header region has its
  // titles and end, no tree.
  const std::string title = Testing::Capture(
      decoder + decrypt + " --pits | jq -r '.pits[0] | \"\\(.title.data_offset) \\(.title.tree_offset) "
                          "\\(.region | join(\",\")) \\(.gapless)\"'");
  std::istringstream words(title);
  long long dataOffset = -1, treeOffset = -1;
  std::string region, gapless;
  words >> dataOffset >> treeOffset >> region >> gapless;
  EXPECT_EQ(dataOffset, 16) << title;
  EXPECT_EQ(region, "e0,h");
  EXPECT_EQ(gapless, "true");
  // Without the key nothing of the data reads. A first cipher byte that
  // happens to be the fast compressor's id, with no stream behind it, reads
  // as that compressor's empty chunk (one run in 256): it holds nothing.
  const ArchiveTest::Decoded blind = ArchiveTest::Decode(stream, "--start " + std::to_string(dataOffset));
  ASSERT_TRUE(blind.ran) << blind.raw;
  EXPECT_FALSE(blind.complete);
  ASSERT_FALSE(blind.chunks.empty());
  EXPECT_FALSE(blind.chunks.front().valid && !blind.chunks.front().emptyFast) << blind.raw;
  for (const ArchiveTest::DecodedChunk& chunk : blind.chunks)
    EXPECT_FALSE(chunk.valid && chunk.contentLength > 0) << "at " << chunk.offset;

  // With it: 'i', 'g', 'i' at the tree offset, and the data as it was.
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(work->Join("plain"))), 0);
  const std::string items = Testing::Capture(decoder + decrypt + " --items " + Quote(work->Join("plain")) +
                                             " --start " + std::to_string(dataOffset) + " > " +
                                             Quote(work->Join("items.json")) + " && echo ok");
  ASSERT_EQ(items, "ok\n");
  const std::string around = Testing::Capture(
      "jq -r '[.chunks[] | select(.[0] <= " + std::to_string(treeOffset) + ")] | .[-2:] | map(.[1]) | "
      "map([.] | implode) | join(\"\")' " + Quote(work->Join("items.json")));
  EXPECT_EQ(around, "ig\n");
  const std::string after = Testing::Capture(
      "jq -r '[.chunks[] | select(.[0] > " + std::to_string(treeOffset) + ")] | .[0][1] | [.] | implode' " +
      Quote(work->Join("items.json")));
  EXPECT_EQ(after, "i\n");
  EXPECT_EQ(Testing::Capture("jq -r '.complete' " + Quote(work->Join("items.json"))), "true\n");
  const std::string bigOffset = Testing::Capture(
      "jq -r '.tree.entries[] | select(.path | endswith(\"/big\")) | .offset' " + Quote(work->Join("items.json")));
  ASSERT_FALSE(bigOffset.empty());
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(root + "/big") + " " +
                              Quote(work->Join("plain/" + bigOffset.substr(0, bigOffset.size() - 1)))),
            0);

  // The layers below hear the data type: the header region, then the end.
  Testing::ScriptedArchiveFile file;
  posix_dir source(root);
  Archive::Backuper again(&file, &source, manager(), 0, static_cast<CompressionLevel>(4), 0, nullptr, &key, nullptr,
                          false, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(again.Execute().IsSuccess());
  EXPECT_EQ(file.AnnouncedTypes(), (std::vector<int>{3, 0}));
}


// The data start of an encrypted point: its cipher part begins on a cipher
// block after the point's start, with one random block.
long long CipherPart(long long pointStart) { return pointStart + (16 - pointStart % 16) % 16; }

TEST_F(BackupTree, ByBlocksAnEncryptedAppendReadsEarlierListsFromTheFileItWrites) {
  ASSERT_EQ(Testing::MissingPrograms({"openssl", "head", "mkdir", "seq", "cp", "sort"}), "");
  const std::string root = work->Join("sealed");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(root) + " && cd " + Quote(root) +
                              " && head -c 800000 /dev/urandom > big && for n in $(seq 60); do "
                              "head -c 8192 /dev/urandom > s$n; done"),
            0);
  const TestKey key = MakeKey();
  const std::string archive = work->Join("sealed.arc");
  Point full, next;
  Common::Error error = FullPoint(archive, root, Archive::kOptionByBlocks, full, &key);
  ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
  const std::string decoder = "python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(archive) + " --key " +
                              HexOf(key.key.data() + 1, key.key.size() - 1) + " --decrypt " +
                              std::to_string(CipherPart(full.start));
  // The file stored first: its block list lies far before the point's end
  // (more than a read cache block), so reading it back leaves the shared
  // file well away from the end, and only its own new block follows.
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(work->Join("items0"))), 0);
  std::string first = Testing::Capture(
      decoder + " --start 16 --no-tail --items " + Quote(work->Join("items0")) +
      " | jq -r '[.tree.entries[] | select(.file_type == 0 and .offset > 0)] | sort_by(.offset) | .[0].path'");
  ASSERT_FALSE(first.empty());
  first.pop_back();
  ASSERT_EQ(first.rfind(root + "/s", 0), 0u) << first;
  ASSERT_EQ(Testing::RunShell("cp " + Quote(archive) + " " + Quote(work->Join("sealed-before.arc")) +
                              " && printf changed | dd of=" + Quote(first) + " bs=1 seek=3000 conv=notrunc status=none"),
            0);
  error = AppendPoint(archive, root, Archive::kOptionByBlocks, next, nullptr, nullptr, nullptr, &key);
  ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
  // The first point is untouched.
  EXPECT_EQ(Testing::RunShell("cmp -n " + std::to_string(full.end) + " " + Quote(archive) + " " +
                              Quote(work->Join("sealed-before.arc"))),
            0);

  // Both points' trees load through the key.
  {
    std::unique_ptr<posix_file> reader = OpenArchive(archive);
    Archive::Depository depository(reader.get(), error, nullptr);
    ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
    ASSERT_EQ(depository.GetPitNumber(), 2u);
    for (unsigned number = 0; number < 2; ++number) {
      SCOPED_TRACE(number);
      Archive::PitImpl* pit = depository.GetPit(number, error);
      ASSERT_TRUE(pit);
      pit->GetHeader()->SetCryptoKey(key.key);
      EXPECT_TRUE(pit->GetHeader()->GetTree(error)) << Common::WStringToUtf8(error.GetText());
      EXPECT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
    }
  }

  // Both cipher parts decrypted: each title's tree offset names its 'g'.
  const std::string both = decoder + " --decrypt " + std::to_string(CipherPart(next.start));
  std::istringstream titles(
      Testing::Capture(both + " --pits | jq -r '.pits[] | \"\\(.title.data_offset) \\(.title.tree_offset)\"'"));
  long long dataOffsets[2] = {-1, -1}, treeOffsets[2] = {-1, -1};
  titles >> dataOffsets[0] >> treeOffsets[0] >> dataOffsets[1] >> treeOffsets[1];
  const long long starts[2] = {full.start, next.start};
  ArchiveTest::Decoded points[2];
  for (unsigned number = 0; number < 2; ++number) {
    SCOPED_TRACE(number);
    EXPECT_EQ(dataOffsets[number], CipherPart(starts[number]) - starts[number] + 16);
    points[number] = ArchiveTest::Decode(archive, both.substr(both.find(" --key ")) + " --start " +
                                                      std::to_string(starts[number] + dataOffsets[number]));
    ASSERT_TRUE(points[number].ran) << points[number].raw;
    int at = -1;
    for (const ArchiveTest::DecodedChunk& c : points[number].chunks)
      if (c.offset == treeOffsets[number]) at = c.id;
    EXPECT_EQ(at, 'g');
  }
  // The append wrote the changed file's one new block, and its list
  // rebuilds the file from it and the first point's blocks.
  EXPECT_TRUE(points[1].complete) << points[1].raw;
  int blocks = 0;
  long long list = -1;
  for (const ArchiveTest::DecodedChunk& c : points[1].chunks) {
    blocks += c.id == 'm';
    if (c.id == 'l') list = c.offset;
  }
  EXPECT_EQ(blocks, 1);
  ASSERT_GE(list, 0);
  const std::string rebuilt = work->Join("rebuilt");
  ASSERT_EQ(Testing::RunShell(both + " --start " + std::to_string(next.start + dataOffsets[1]) + " --rebuild " +
                              std::to_string(list) + " --out " + Quote(rebuilt)),
            0);
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(first) + " " + Quote(rebuilt)), 0);
}

// Cancels the running backup when a file has been written.
class CancelAfterAFile : public Archive::BackupCallback {
 public:
  explicit CancelAfterAFile(Archive::Backuper** running) : m_running(running) {}
  void SetFileName(const Common::WString&) override {}
  void SetProgress(unsigned int, unsigned long long, unsigned long long) override {}
  void OnFileBackuped(const Common::WString&, long long) override {
    if (*m_running) (*m_running)->Cancel();
  }

 private:
  Archive::Backuper** m_running;
};

// A local directory that cancels the running backup as an entry's stream
// begins.
class CancelInAFile : public rio_dir_delegate {
 public:
  CancelInAFile(const std::string& path, Archive::Backuper** running)
      : rio_dir_delegate(new posix_dir(path)), m_path(path), m_running(running) {}
  using rio_dir_delegate::OpenDir;
  rio_dir* OpenDir(const unsigned short* name) override {
    const std::string sub = Common::WStringToUtf8(Common::WString(name));
    return new CancelInAFile(sub == "." ? m_path : m_path + "/" + sub, m_running);
  }
  rio_dir* OpenDir(iterator* entry) override {
    return new CancelInAFile(m_path + "/" + Common::WStringToUtf8(Common::WString(entry->FileName())), m_running);
  }
  void IOCTL(ioctl_argument& request) override {
    if (request.code == kIoctlBackupFile && *m_running) (*m_running)->Cancel();
    rio_dir_delegate::IOCTL(request);
  }

 private:
  std::string m_path;
  Archive::Backuper** m_running;
};

TEST_F(BackupTree, ACanceledAppendLeavesTheArchiveByteForByteAsItWas) {
  const std::string root = work->Join("cancel");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(root) + " && cd " + Quote(root) +
                              " && head -c 300000 /dev/urandom > a && printf b > b && printf c > c"),
            0);
  const std::string archive = work->Join("cancel.arc");
  Point full;
  ASSERT_TRUE(FullPoint(archive, root, 0, full).IsSuccess());
  ASSERT_EQ(Testing::RunShell("touch -d '2030-01-01 UTC' " + Quote(root) + "/* && cp " + Quote(archive) + " " +
                              Quote(work->Join("before.arc"))),
            0);
  Archive::Backuper* running = nullptr;
  for (const unsigned options : {0u, Archive::kOptionByBlocks}) {
    SCOPED_TRACE(options);
    {
      // Between two nodes.
      CancelAfterAFile callback(&running);
      Point next;
      const Common::Error error = AppendPoint(archive, root, options, next, &callback, nullptr, &running);
      EXPECT_EQ(error.GetCode(), File::kCanceled);
      EXPECT_EQ(Testing::RunShell("cmp " + Quote(archive) + " " + Quote(work->Join("before.arc"))), 0);
    }
    {
      // In a file's data.
      CancelInAFile source(root, &running);
      Point next;
      const Common::Error error = AppendPoint(archive, root, options, next, nullptr, &source, &running);
      EXPECT_EQ(error.GetCode(), File::kBackupError);
      EXPECT_TRUE(error.Contains(File::kCanceled));
      EXPECT_EQ(Testing::RunShell("cmp " + Quote(archive) + " " + Quote(work->Join("before.arc"))), 0);
    }
  }
  // And the archive still appends.
  Point next;
  ASSERT_TRUE(AppendPoint(archive, root, 0, next).IsSuccess());
  EXPECT_EQ(next.start, full.end);
}

// Runs `body` in a child process, as user and group 65534 (as setpriv
// --reuid=65534 --regid=65534 --clear-groups would) or in a private mount
// namespace of its own; what it answers comes back (empty when the child
// could not be set up).
std::string InChild(bool asNobody, bool ownMounts, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::string();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (ownMounts &&
        (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
      ::_exit(3);
    if (asNobody && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                     ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(3);
    const std::string out = body();
    std::size_t at = 0;
    while (at < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

std::string PathOf(const Common::Error& error) {
  const unsigned short* path = error.GetWString("Path");
  return path ? Common::WStringToUtf8(Common::WString(path)) : std::string();
}

// Answers `answer` to every error; before a retry it opens the folder again.
class Unlocking : public Archive::BackupCallback {
 public:
  Unlocking(int answer, std::string folder) : m_answer(answer), m_folder(std::move(folder)) {}
  void SetFileName(const Common::WString&) override {}
  void SetProgress(unsigned int, unsigned long long, unsigned long long) override {}
  int OnError(const i_dir::dir_and_ident&, const Common::Error& error) override {
    errors.push_back(error);
    if (m_answer == 1) ::chmod(m_folder.c_str(), 0755);
    return m_answer;
  }
  std::vector<Common::Error> errors;

 private:
  int m_answer;
  std::string m_folder;
};

TEST_F(BackupTree, AFolderTheBackupCannotReadGoesToTheCallback) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "chmod", "chown", "printf"}), "");
  const std::string root = work->Join("unreadable");
  const std::string locked = root + "/locked";
  ASSERT_EQ(Testing::RunShell("chmod 755 " + Quote(work->Path()) + " && mkdir -p " + Quote(locked) + " " +
                              Quote(root + "/open") + " && printf i > " + Quote(locked + "/inner") +
                              " && printf o > " + Quote(root + "/open/f") + " && chown -R 65534:65534 " +
                              Quote(root) + " && chmod 000 " + Quote(locked)),
            0);
  // What one backup as the unprivileged user tells: the result's codes,
  // the errors the callback saw, the skip warnings, and the statuses of the
  // folder, the file in it and the file beside it.
  auto run = [&](int answer) {
    return InChild(true, false, [&] {
      Testing::RecordingTraceSink trace;
      Unlocking callback(answer, locked);
      Testing::ScriptedArchiveFile file;
      posix_dir source(root);
      Archive::Backuper backuper(&file, &source, FullManager(), 0, static_cast<CompressionLevel>(4), 0, &callback,
                                 nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr);
      const Common::Error error = backuper.Execute();
      std::ostringstream out;
      out << "result";
      for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) out << " " << std::hex << e.GetCode();
      out << "\nasked";
      for (const Common::Error& e : callback.errors)
        out << " " << std::hex << e.GetCode() << (PathOf(e) == locked ? "@locked" : "");
      std::size_t skipped = 0;
      for (const Testing::RecordedEvent& e : trace.Events(Common::kEventWarning))
        if (e.error.GetCode() == Archive::kItemSkipped && PathOf(e.error) == locked)
          ++skipped;
      out << "\nskipped " << skipped << "\nstatus";
      Common::Error treeError;
      Archive::Header::DataBaseTreeHolder* store = backuper.GetManager().GetTree(treeError)->GetStore();
      for (const std::string& path : {locked, locked + "/inner", root + "/open/f"}) {
        const std::shared_ptr<Archive::Header::Item> item = store->Get(Common::Utf8ToWString(path));
        store->ClearError();
        out << " " << (item ? std::to_string(item->GetStatus()) : std::string("none"));
      }
      out << "\nbytes " << (file.Data().empty() ? "none" : "some") << "\n";
      return out.str();
    });
  };
  // Abort: the walk's read error, naming the folder, over the denied
  // access, fails the backup and nothing stays.
  EXPECT_EQ(run(0), "result 40019 40001 40014 fff1\nasked 40001@locked\nskipped 0\nstatus 1 none 1\nbytes none\n");
  // Skip: a warning names it, the rest is stored.
  EXPECT_EQ(run(2), "result\nasked 40001@locked\nskipped 1\nstatus 1 none 1\nbytes some\n");
  // Retry once it can be read: all of it is stored.
  EXPECT_EQ(run(1), "result\nasked 40001@locked\nskipped 0\nstatus 1 1 1\nbytes some\n");
}

// Answers `answer` to every error and keeps what it was told.
class Answering : public Archive::BackupCallback {
 public:
  explicit Answering(int answer) : m_answer(answer) {}
  void SetFileName(const Common::WString&) override {}
  void SetProgress(unsigned int, unsigned long long, unsigned long long) override {}
  int OnError(const i_dir::dir_and_ident&, const Common::Error& error) override {
    errors.push_back(error);
    return m_answer;
  }
  std::vector<Common::Error> errors;

 private:
  int m_answer;
};

TEST_F(BackupTree, AnItemTheStoreCannotTakeIsAFailedEntry) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "seq", "xargs", "touch", "head", "tr"}), "");
  // Enough long names that the item store outgrows its cache and a small
  // file system under it fills.
  const std::string root = work->Join("many");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(root) + " && cd " + Quote(root) + " && seq -f \"$(head -c 200 "
                              "/dev/zero | tr '\\0' n)%g\" 20000 | xargs touch"),
            0);
  const std::string small = work->Join("small");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(small)), 0);
  const std::string told = InChild(false, true, [&] {
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) return std::string("cannot mount\n");
    ArchiveTest::TempFilesIn in(small);
    Answering callback(Archive::kOnErrorFail);
    Testing::ScriptedArchiveFile file;
    posix_dir source(root);
    Archive::Backuper backuper(&file, &source, FullManager(), 0, static_cast<CompressionLevel>(4), 0, &callback,
                               nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr);
    const Common::Error error = backuper.Execute();
    std::ostringstream out;
    out << "failed " << error.Failed() << " store " << error.Contains(Archive::kItzamFailed) << "\nasked";
    for (const Common::Error& e : callback.errors)
      out << " " << std::hex << e.GetCode() << std::dec << (e.Contains(Archive::kItzamFailed) ? "/store" : "")
          << (PathOf(e).rfind(root + "/", 0) == 0 ? "@entry" : "");
    out << "\nbytes " << file.Data().size() << "\n";
    return out.str();
  });
  // The walk's entry failure, caused by the store and naming the entry,
  // went to the callback; its abort fails the backup and leaves no bytes.
  EXPECT_EQ(told, "failed 1 store 1\nasked 40001/store@entry\nbytes 0\n");
}

TEST_F(BackupTree, EqualInodesOfTwoFileSystemsMakeTwoLinkGroups) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "losetup", "truncate", "ln", "stat"}), "");
  // Two ext4 images, each with a linked pair: both pairs are inode 12.
  std::vector<std::string> devices;
  const struct Detach {
    std::vector<std::string>& devices;
    ~Detach() {
      for (const std::string& device : devices) Testing::RunShell("losetup -d " + Quote(device));
    }
  } detach{devices};
  for (const char* image : {"x", "y"}) {
    const std::string content = work->Join(std::string(image) + "-content");
    const std::string file = work->Join(std::string(image) + ".img");
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(content) + " && printf " + image + " > " + Quote(content + "/a1") +
                                " && ln " + Quote(content + "/a1") + " " + Quote(content + "/a2") +
                                " && truncate -s 8M " + Quote(file) + " && mkfs.ext4 -q -F -b 4096 -d " +
                                Quote(content) + " " + Quote(file)),
              0);
    std::string device = Testing::Capture("losetup -f --show " + Quote(file));
    if (!device.empty() && device.back() == '\n') device.pop_back();
    ASSERT_FALSE(device.empty());
    devices.push_back(device);
  }
  const std::string root = work->Join("mounts");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(root + "/x") + " " + Quote(root + "/y")), 0);
  const std::string told = InChild(false, true, [&] {
    std::ostringstream out;
    if (::mount(devices[0].c_str(), (root + "/x").c_str(), "ext4", MS_RDONLY, nullptr) != 0 ||
        ::mount(devices[1].c_str(), (root + "/y").c_str(), "ext4", MS_RDONLY, nullptr) != 0)
      return std::string("cannot mount\n");
    out << "inodes " << Testing::Capture("stat -c %i " + Quote(root + "/x/a1") + " " + Quote(root + "/y/a2") +
                                         " | tr '\\n' ' '")
        << "\n";
    Testing::ScriptedArchiveFile file;
    posix_dir source(root);
    Archive::Backuper backuper(&file, &source, FullManager(), 0, static_cast<CompressionLevel>(4), 0, nullptr,
                               nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr);
    const Common::Error error = backuper.Execute();
    out << "result " << std::hex << error.GetCode() << std::dec << "\n";
    Common::Error treeError;
    Archive::Header::DataBaseTreeHolder* store = backuper.GetManager().GetTree(treeError)->GetStore();
    // Numbered in walk order, which the listing decides.
    std::set<unsigned> all;
    for (const char* group : {"/x", "/y"}) {
      std::set<unsigned> ids;
      int carriers = 0;
      for (const char* name : {"/a1", "/a2"}) {
        const std::shared_ptr<Archive::Header::Item> item = store->Get(Common::Utf8ToWString(root + group + name));
        if (!item) return std::string("no item\n");
        ids.insert(item->GetInodeId());
        carriers += item->HasContentItem() ? 0 : 1;
      }
      out << group << " ids " << ids.size() << " carriers " << carriers << "\n";
      all.insert(ids.begin(), ids.end());
    }
    out << "groups";
    for (unsigned id : all) out << " " << id;
    out << "\n";
    return out.str();
  });
  EXPECT_EQ(told, "inodes 12 12 \nresult 0\n/x ids 1 carriers 1\n/y ids 1 carriers 1\ngroups 1 2\n");
}

TEST_F(BackupTree, ByBlocksWithAStoreTheNewBlocksGoToTheStore) {
  const std::string root = work->Join("stored");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(root) + " && head -c 800000 /dev/urandom > " + Quote(root + "/f")), 0);
  Testing::MemoryDedupStore store;
  Testing::ScriptedArchiveFile file;
  posix_dir source(root);
  Archive::Backuper backuper(&file, &source, FullManager(), 0, static_cast<CompressionLevel>(4),
                             Archive::kOptionByBlocks, nullptr, nullptr, &store, false, nullptr, nullptr, nullptr,
                             nullptr, nullptr);
  const Common::Error error = backuper.Execute();
  ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
  // Four blocks of 262,144 bytes or less, all in the store.
  EXPECT_EQ(store.Size(), 4u);
  const std::string archive = work->Join("stored.arc");
  std::ofstream(archive, std::ios::binary) << file.Data();
  const ArchiveTest::Decoded d = ArchiveTest::Decode(archive);
  ASSERT_TRUE(d.ran && d.complete) << d.raw;
  int blocks = 0, lists = 0;
  for (const ArchiveTest::DecodedChunk& c : d.chunks) {
    blocks += c.id == 'm';
    lists += c.id == 'l';
  }
  EXPECT_EQ(blocks, 0);
  EXPECT_EQ(lists, 1);
  Common::Error treeError;
  const std::shared_ptr<Archive::Header::Item> item =
      backuper.GetManager().GetTree(treeError)->GetStore()->Get(Common::Utf8ToWString(root + "/f"));
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->IsBackupedByBlocks());
  EXPECT_TRUE(item->IsDeduplicated());
}

TEST_F(BackupTree, ByBlocksWithAStoreAnAppendPutsOnlyTheChangedBlockAndReadsBackThroughIt) {
  ASSERT_EQ(Testing::MissingPrograms({"head", "mkdir", "dd", "cmp"}), "");
  const std::string root = work->Join("deduplicated");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(root) + " && head -c 800000 /dev/urandom > " + Quote(root + "/f")), 0);
  Testing::MemoryDedupStore store;
  const std::string archive = work->Join("deduplicated.arc");
  Point full, next;
  Common::Error error = FullPoint(archive, root, Archive::kOptionByBlocks, full, nullptr, &store);
  ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
  ASSERT_EQ(store.Size(), 4u);
  ASSERT_EQ(Testing::RunShell("printf changed | dd of=" + Quote(root + "/f") +
                              " bs=1 seek=300000 conv=notrunc status=none"),
            0);
  const int putsBefore = store.puts.load();
  error = AppendPoint(archive, root, Archive::kOptionByBlocks, next, nullptr, nullptr, nullptr, nullptr, &store);
  ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
  // The earlier list's hashes keep three blocks; the changed one is new.
  EXPECT_EQ(store.puts.load() - putsBefore, 1);
  EXPECT_EQ(store.Size(), 5u);
  const ArchiveTest::Decoded d = ArchiveTest::Decode(archive, "--start " + std::to_string(next.start));
  ASSERT_TRUE(d.ran && d.complete) << d.raw;
  int blocks = 0, lists = 0;
  for (const ArchiveTest::DecodedChunk& c : d.chunks) {
    blocks += c.id == 'm';
    lists += c.id == 'l';
  }
  EXPECT_EQ(blocks, 0);
  EXPECT_EQ(lists, 1);

  // The appended version reads back through the store.
  std::unique_ptr<posix_file> reader = OpenArchive(archive);
  const std::unique_ptr<Archive::HashToDataProcessor> processor =
      Archive::CreateHashToDataProcessor(Archive::kArchiveHashWorkers);
  processor->SetDedupFactory(store);
  Archive::Depository depository(reader.get(), error, processor.get());
  ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
  Archive::PitImpl* pit = depository.GetPit(1, error);
  ASSERT_TRUE(pit);
  const std::shared_ptr<Archive::Header::Item> tree = pit->GetHeader()->GetTree(error);
  ASSERT_TRUE(tree);
  const std::shared_ptr<Archive::Header::Item> item = tree->GetStore()->Get(Common::Utf8ToWString(root + "/f"));
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->IsDeduplicated());
  std::unique_ptr<ri_file> data = depository.OpenFile(item, error);
  ASSERT_TRUE(data) << Common::WStringToUtf8(error.GetText());
  {
    std::ofstream out(work->Join("read"), std::ios::binary);
    std::vector<char> buffer(65536);
    for (;;) {
      unsigned long got = 0;
      data->Read(buffer.data(), static_cast<unsigned long>(buffer.size()), got);
      if (got == 0) break;
      out.write(buffer.data(), static_cast<std::streamsize>(got));
    }
  }
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(root + "/f") + " " + Quote(work->Join("read"))), 0);
}

// Only a link to a folder the walk does not enter leaves something out that
// a restore of the link misses; a link to a file outside the tree is stored
// as the link it is, with no warning, as tar, rsync and restic store it.
TEST_F(BackupTree, ALinkToAFolderNotInThePointWarnsOnceAtTheEndAndALinkToAFileDoesNot) {
  const std::string root = work->Join("links");
  const std::string outside = work->Join("outside");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(root + "/d") + " " + Quote(outside) + " && printf g > " +
                              Quote(root + "/d/g") + " && ln -s d/g " + Quote(root + "/infile") + " && ln -s d " +
                              Quote(root + "/in") + " && ln -s " + Quote(outside) + " " + Quote(root + "/out") + " && printf f > " +
                              Quote(outside + "/file") + " && ln -s " + Quote(outside + "/file") + " " +
                              Quote(root + "/outfile")),
            0);
  Testing::RecordingTraceSink trace;
  Testing::ScriptedArchiveFile file;
  posix_dir source(root);
  Archive::Backuper backuper(&file, &source, FullManager(), 0, static_cast<CompressionLevel>(4), 0, nullptr, nullptr,
                             nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(backuper.Execute().IsSuccess());
  std::vector<std::string> missing;
  for (const Testing::RecordedEvent& e : trace.Events(Common::kEventWarning))
    if (e.error.GetCode() == File::kNotFound) missing.push_back(PathOf(e.error));
  std::sort(missing.begin(), missing.end());
  // Named by the link, the entry the user has in the tree.
  EXPECT_EQ(missing, (std::vector<std::string>{root + "/out"}));
  // The links' targets as the tree resolves them.
  Common::Error treeError;
  Archive::Header::DataBaseTreeHolder* store = backuper.GetManager().GetTree(treeError)->GetStore();
  EXPECT_EQ(Common::WStringToUtf8(store->Get(Common::Utf8ToWString(root + "/in"))->GetTarget()), root + "/d");
  EXPECT_EQ(Common::WStringToUtf8(store->Get(Common::Utf8ToWString(root + "/infile"))->GetTarget()), root + "/d/g");
  EXPECT_EQ(Common::WStringToUtf8(store->Get(Common::Utf8ToWString(root + "/out"))->GetTarget()), outside);
}

TEST_F(BackupTree, AMountPointIsEnteredAndANoDescendFolderIsNot) {
  const std::string root = work->Join("steered");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(root + "/m") + " " + Quote(root + "/nd") + " && printf i > " +
                              Quote(root + "/m/inner") + " && printf i > " + Quote(root + "/nd/inner")),
            0);
  const Archive::Header::PathList mounts{Common::Utf8ToWString(root + "/m")};
  const Archive::Header::PathList noDescend{Common::Utf8ToWString(root + "/nd")};
  Testing::ScriptedArchiveFile file;
  posix_dir source(root);
  Archive::Backuper backuper(&file, &source, FullManager(), 0, static_cast<CompressionLevel>(4), 0, nullptr, nullptr,
                             nullptr, false, nullptr, &mounts, &noDescend, nullptr, nullptr);
  ASSERT_TRUE(backuper.Execute().IsSuccess());
  Common::Error treeError;
  Archive::Header::DataBaseTreeHolder* store = backuper.GetManager().GetTree(treeError)->GetStore();
  auto item = [&](const std::string& path) {
    std::shared_ptr<Archive::Header::Item> found = store->Get(Common::Utf8ToWString(root + path));
    store->ClearError();
    return found;
  };
  ASSERT_TRUE(item("/m") && item("/nd") && item("/m/inner"));
  EXPECT_EQ(static_cast<unsigned>(item("/m")->GetFileType()), 155u);
  EXPECT_EQ(static_cast<unsigned>(item("/nd")->GetFileType()), 128u);
  EXPECT_FALSE(item("/nd/inner"));
}

// The same below the top: each folder of the walk looks only at what lies
// below it, so a mount, an include or a folder not entered two levels down,
// beside others of their kind elsewhere, must still steer its own entry.
TEST_F(BackupTree, MountsIncludesAndNoDescendFoldersDeepInTheTree) {
  const std::string root = work->Join("steered-deep");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(root) + " && cd " + Quote(root) +
                              " && mkdir -p a/b/m a/m2 a/nd a/b/nd2 a/b/plain c/m && for d in a/b/m a/m2 a/nd"
                              " a/b/nd2 a/b/plain c/m; do printf i > $d/inner; done"),
                              0);
  const auto full = [&](const char* path) { return Common::Utf8ToWString(root + "/" + path); };
  const Archive::Header::PathList mounts{full("a/b/m"), full("a/m2"), full("c/m"), full("elsewhere/m")};
  const Archive::Header::PathList noDescend{full("a/nd"), full("a/b/nd2"), full("x/nd")};
  // An include below a mount makes it a folder like any other.
  const Archive::Header::PathList includes{full("a/m2/inner"), full("zz/inner")};
  Testing::ScriptedArchiveFile file;
  posix_dir source(root);
  Archive::Backuper backuper(&file, &source, FullManager(), 0, static_cast<CompressionLevel>(4), 0, nullptr, nullptr,
                             nullptr, false, &includes, &mounts, &noDescend, nullptr, nullptr);
  ASSERT_TRUE(backuper.Execute().IsSuccess());
  Common::Error treeError;
  Archive::Header::DataBaseTreeHolder* store = backuper.GetManager().GetTree(treeError)->GetStore();
  struct Case {
    const char* path;
    int type;  // -1: not in the tree
  } const cases[] = {
      {"a/b/m", 155},          {"a/b/m/inner", 0},  {"a/m2", 128},     {"a/m2/inner", 0},
      {"c/m", 155},            {"c/m/inner", 0},    {"a/nd", 128},     {"a/nd/inner", -1},
      {"a/b/nd2", 128},        {"a/b/nd2/inner", -1}, {"a/b/plain", 128}, {"a/b/plain/inner", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::shared_ptr<Archive::Header::Item> found = store->Get(full(c.path));
    store->ClearError();
    if (c.type < 0) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(static_cast<int>(found->GetFileType()), c.type);
  }
}

}  // namespace backup_tree_test
