// Points in time of a real tree, browsed as directories: a tree made with
// coreutils and attr is backed up by the backup engine, changed (files
// removed, added, renamed, modes and extended attributes changed) and
// backed up again. Each point's listing, sizes, times and Unix attributes
// are checked against find and stat of the tree at that time; one file
// restored through "ARSF" is checked with cmp and getfattr; "BKUP" copies
// stored streams; a damaged item's data is refused; attributes are read
// once per entry and a listing reads no data.

#include "archive/pit_dir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/backuper.h"
#include "archive/depository.h"
#include "archive/errors.h"
#include "archive/header_item.h"
#include "archive/header_manager.h"
#include "archive/item_store.h"
#include "archive/pit.h"
#include "archive/title.h"
#include "archive_test_util.h"
#include "point_backup_util.h"
#include "read_test_util.h"
#include "common/text.h"
#include "file/backup/advanced_copy.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/memory_file.h"
#include "testing/per_file_stream_standins.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"

namespace pit_dir_tree_test {

using Archive::Depository;
using Archive::Pit;
using Archive::PitDir;
using Archive::PitImpl;
using Archive::Header::Manager;
using Archive::Header::Title;
using ArchiveTest::Quote;
using ArchiveTest::W;

std::string U8(const unsigned short* text) { return text ? Common::WStringToUtf8(Common::WString(text)) : "<null>"; }
Common::WString Wide(const std::string& text) { return Common::Utf8ToWString(text); }

// What find and stat say of the tree at the time of one point.
struct Snapshot {
  std::vector<std::string> listing;  // "path type", sorted
  std::vector<std::string> stats;    // "path|size|mtime|mode|uid|gid", sorted
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

struct Built {
  Testing::TempDir temp;
  std::string src;
  std::string bytes;  // the archive of both points
  Snapshot at[2];
  bool ok = false;
  std::string why;
};

Snapshot Take(const std::string& top) {
  Snapshot s;
  s.listing = Lines(Testing::Capture("cd " + Quote(top) + " && find src -mindepth 1 -printf '%P %y\\n' | LC_ALL=C sort"));
  s.stats = Lines(Testing::Capture("cd " + Quote(top) + "/src && find . -mindepth 1 -exec stat -c '%n|%s|%Y|%a|%u|%g' {} +"
                                   " | sed 's|^\\./||' | LC_ALL=C sort"));
  return s;
}

std::unique_ptr<Manager> NewManager(unsigned int number, long long offset, Archive::IncrementType type,
                                    std::shared_ptr<Archive::Header::Item> previous,
                                    const std::list<PitImpl*>* earlier) {
  return ArchiveTest::NewPointManager(0xC0, number, offset, type, std::move(previous), earlier);
}

using ArchiveTest::BackUpTree;

// The tree, its two points and what the tools said of it at each time;
// made once per test program.
const Built& TheArchive() {
  static Built* built = [] {
    auto* b = new Built();  // kept to the program's end
    const std::string missing =
        Testing::MissingPrograms({"mkdir", "printf", "head", "ln", "mkfifo", "chmod", "touch", "setfattr", "getfattr",
                                  "find", "stat", "sort", "sed", "cp", "mv", "rm", "cmp", "diff"});
    if (!missing.empty()) {
      b->why = "missing " + missing;
      return b;
    }
    const std::string top = b->temp.Path();
    b->src = top + "/src";
    if (Testing::RunShell("cd " + Quote(top) +
                          " && mkdir -p src/d/e src/dwork src/empty ref0"
                          " && printf abcd > src/d/f && head -c 70000 /dev/urandom > src/big"
                          " && printf x > 'src/with space' && printf y > src/d/e/g && printf w > src/dwork/x"
                          " && ln -s d src/link && ln -s missing src/dangling && mkfifo src/fifo"
                          " && printf h > src/h1 && ln src/h1 src/h2"
                          " && chmod 640 src/d/f && chmod 711 src/d/e && chmod 1777 src/empty"
                          " && setfattr -n user.colour -v blue src/d/f && setfattr -n user.flag src/big"
                          " && touch -d '2020-01-02 03:04:05' src/d/e/g && cp -a src/d/f ref0/f") != 0) {
      b->why = "the tree could not be made (do extended attributes work here?)";
      return b;
    }
    b->at[0] = Take(top);
    Testing::ScriptedArchiveFile first;
    Common::Error error = BackUpTree(first, b->src, NewManager(0, 0, Archive::kFull, nullptr, nullptr), 0);
    if (error.Failed()) {
      b->why = "the first backup failed: " + Common::WStringToUtf8(error.GetText());
      return b;
    }
    if (Testing::RunShell("cd " + Quote(top) +
                          " && rm src/d/e/g && rm -r src/dwork && printf new > src/d/added && mv src/big src/big2"
                          " && chmod 600 src/h1 && printf more >> src/d/f && setfattr -n user.colour -v red src/d/f"
                          " && setfattr -x user.flag src/big2 && mkdir src/empty/now") != 0) {
      b->why = "the tree could not be changed";
      return b;
    }
    b->at[1] = Take(top);
    const std::string bytes0 = first.Data();
    Testing::MemoryFile earlier(bytes0);
    Depository depository(&earlier, error, nullptr);
    PitImpl* zero = error.IsSuccess() ? depository.GetPit(0, error) : nullptr;
    std::shared_ptr<Archive::Header::Item> root = zero ? zero->GetHeader()->GetTree(error) : nullptr;
    if (!root) {
      b->why = "the first point cannot be read back";
      return b;
    }
    const long long start = static_cast<long long>(bytes0.size());
    Testing::ScriptedArchiveFile second(bytes0);
    second.SeekEnd(0);
    error = BackUpTree(second, b->src, NewManager(1, start, Archive::kIncremental, root, &depository.GetPits()), start);
    if (error.Failed()) {
      b->why = "the second backup failed: " + Common::WStringToUtf8(error.GetText());
      return b;
    }
    b->bytes = second.Data();
    b->ok = true;
    return b;
  }();
  return *built;
}

char TypeLetter(unsigned int type) {
  switch (type) {
    case 1: return 'c';
    case 2: return 'b';
    case 3: return 'p';
    case 4: return 's';
    case 5: return 'l';
    default: return type >= 128 ? 'd' : 'f';
  }
}

std::string StatLine(const std::string& path, i_dir::iterator& it) {
  char mode[16];
  std::snprintf(mode, sizeof mode, "%o", it.UnixPermissions() & 07777);
  const long long seconds = it.ModificationTime() / 1000;
  return path + "|" + std::to_string(it.Size()) + "|" + std::to_string(seconds) + "|" + mode + "|" +
         std::to_string(it.OwnerID()) + "|" + std::to_string(it.GroupID());
}

// One point in time of the archive, opened as the facade would.
struct Opened {
  explicit Opened(const std::string& bytes) : file(bytes), depository(&file, error, nullptr) {}
  PitImpl* Pit(unsigned int number) {
    Common::Error e;
    PitImpl* pit = depository.GetPit(number, e);
    EXPECT_TRUE(e.IsSuccess()) << e.GetCode();
    return pit;
  }
  Testing::MemoryFile file;
  Common::Error error;
  Depository depository;
};

struct Walked {
  std::vector<std::string> listing;
  std::vector<std::string> stats;
};

// Folder by folder: the top level through the iterator, every level below
// by name.
Walked WalkByFolders(PitImpl& pit) {
  Walked w;
  struct Pending {
    std::unique_ptr<ri_dir> dir;
    std::string prefix;
  };
  std::deque<Pending> todo;
  todo.push_back({pit.GetDir(Pit::kInDir), ""});
  EXPECT_TRUE(todo.back().dir);
  while (!todo.empty()) {
    Pending at = std::move(todo.front());
    todo.pop_front();
    if (!at.dir) continue;
    std::unique_ptr<i_dir::iterator> it(at.dir->GetIterator());
    EXPECT_FALSE(at.dir->IsErrorPending()) << at.prefix;
    if (!it) continue;
    for (; !it->IsErrorPending(); it->Next()) {
      const std::string path = at.prefix + U8(it->FileName());
      const char type = TypeLetter(it->FileType());
      w.listing.push_back(path + " " + type);
      w.stats.push_back(StatLine(path, *it));
        if (type != 'd') continue;
      std::unique_ptr<ri_dir> sub(at.prefix.empty() ? at.dir->OpenDir(it.get())
                                                    : at.dir->OpenDir(it->FileName()));
      EXPECT_TRUE(sub) << path;
      todo.push_back({std::move(sub), path + "/"});
    }
    EXPECT_EQ(it->GetError().GetCode(), File::kEof) << at.prefix;
  }
  std::sort(w.listing.begin(), w.listing.end());
  std::sort(w.stats.begin(), w.stats.end());
  return w;
}

Walked WalkFlat(PitImpl& pit, const std::string& src) {
  Walked w;
  std::unique_ptr<ri_dir> root = pit.GetDir(Pit::kFlat);
  EXPECT_TRUE(root);
  if (!root) return w;
  std::unique_ptr<i_dir::iterator> it(root->GetIterator());
  for (; it && !it->IsErrorPending(); it->Next()) {
    std::string path = U8(it->FileName());
    EXPECT_EQ(path.compare(0, src.size() + 1, src + "/"), 0) << path;
    path.erase(0, src.size() + 1);
    const char type = TypeLetter(it->FileType());
    w.listing.push_back(path + " " + type);
    w.stats.push_back(StatLine(path, *it));
  }
  EXPECT_TRUE(it && it->GetError().GetCode() == File::kEof);
  std::sort(w.listing.begin(), w.listing.end());
  std::sort(w.stats.begin(), w.stats.end());
  return w;
}

TEST(PitDirTree, EachPointListsTheTreeAsFindAndStatSawIt) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  Opened opened(b.bytes);
  ASSERT_TRUE(opened.error.IsSuccess()) << opened.error.GetCode();
  for (unsigned int n = 0; n < 2; ++n) {
    SCOPED_TRACE(testing::Message() << "point " << n);
    PitImpl* pit = opened.Pit(n);
    ASSERT_TRUE(pit);
    const Walked folders = WalkByFolders(*pit);
    const Walked flat = WalkFlat(*pit, b.src);
    EXPECT_EQ(folders.listing, b.at[n].listing);
    EXPECT_EQ(flat.listing, b.at[n].listing);
    EXPECT_EQ(folders.stats, b.at[n].stats) << "sizes, times, modes and owners";
    EXPECT_EQ(flat.stats, folders.stats);
  }
  // The second point still has the removed items, recorded as removed,
  // and no listing shows them.
  PitImpl* one = opened.Pit(1);
  ASSERT_TRUE(one);
  Common::Error error;
  std::shared_ptr<Archive::Header::Item> root = one->GetHeader()->GetTree(error);
  ASSERT_TRUE(root && root->GetStore());
  for (const char* gone : {"/d/e/g", "/big", "/dwork/x"}) {
    std::shared_ptr<Archive::Header::Item> item = root->GetStore()->Get(Wide(b.src + gone));
    ASSERT_TRUE(item) << gone;
    EXPECT_GE(item->GetStatus(), Archive::Header::kStatusRemoved) << gone;
  }
}

// A point's tree that cannot be indexed because memory ran out under the
// index (SQLite held to a few KiB more than it has) is memory that ran
// out, never a tree that does not decode: its error holds the memory error
// and no damage; with the memory back, the same archive reads whole.
TEST(PitDirTree, ATreeReadWhereTheIndexRunsOutOfMemoryIsNoDamage) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  bool memory = false;
  bool damage = false;
  Common::Error failed;
  {
    Opened opened(b.bytes);
    PitImpl* pit = opened.Pit(1);
    ASSERT_TRUE(pit);
    const sqlite3_int64 was = sqlite3_hard_heap_limit64(-1);
    sqlite3_hard_heap_limit64(sqlite3_memory_used() + 16 * 1024);
    std::unique_ptr<ri_dir> root = pit->GetDir(Pit::kFlat);
    std::unique_ptr<i_dir::iterator> it(root ? root->GetIterator() : nullptr);
    while (it && !it->IsErrorPending()) it->Next();
    failed = !root ? pit->GetError() : !it ? root->GetError() : it->GetError();
    sqlite3_hard_heap_limit64(was);
  }
  ASSERT_TRUE(failed.Failed());
  ASSERT_NE(failed.GetCode(), File::kEof) << "the limit let the whole tree be indexed";
  for (Common::Error at = failed; at.Failed(); at = at.GetSuberror()) {
    memory = memory || at.GetCode() == Common::kOutOfMemoryCode;
    damage = damage || at.GetCode() == File::kCorrupted;
  }
  EXPECT_TRUE(memory) << failed.GetCode();
  EXPECT_FALSE(damage) << failed.GetCode();
  Opened again(b.bytes);
  PitImpl* pit = again.Pit(1);
  ASSERT_TRUE(pit);
  EXPECT_EQ(WalkFlat(*pit, b.src).listing, b.at[1].listing);
}

TEST(PitDirTree, ParentsClimbAndFilesFindTheirFolders) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  Opened opened(b.bytes);
  PitImpl* zero = opened.Pit(0);
  PitImpl* one = opened.Pit(1);
  ASSERT_TRUE(zero && one);
  EXPECT_EQ(one->GetParentPit(), zero);
  EXPECT_EQ(zero->GetParentPit(), nullptr);
  EXPECT_TRUE(zero->GetError().IsSuccess());
  EXPECT_EQ(Archive::GetParentPitID(1, Archive::kIncremental, &opened.depository.GetPits()), zero->GetID());
  EXPECT_EQ(zero->GetID().Bytes()[0], 0xC0);
  EXPECT_TRUE(zero->IsLinuxNative());
  // A plain file has every point's data and no volumes below it.
  EXPECT_TRUE(one->EnsureExists());
  EXPECT_TRUE(one->GetError().IsSuccess());
  std::vector<Archive::VolumeInformation> volumes(1);
  EXPECT_TRUE(one->GetVolumeInfos(volumes).IsSuccess());
  EXPECT_TRUE(volumes.empty());
  EXPECT_TRUE(one->GetApplications().empty());

  std::unique_ptr<ri_dir> root = zero->GetDir(Pit::kInDir);
  ASSERT_TRUE(root);
  const Common::WString dPath = Wide(b.src + "/d");
  std::unique_ptr<ri_dir> d(root->OpenDir(dPath.c_str()));
  ASSERT_TRUE(d);
  EXPECT_EQ(U8(d->FullPath()), b.src + "/d");
  const Common::WString up = W(u".."), e = W(u"e");
  // A top-level folder's parent is the point's root.
  std::unique_ptr<ri_dir> parent(d->OpenDir(up.c_str()));
  ASSERT_TRUE(parent);
  EXPECT_EQ(U8(parent->FullPath()), "");
  std::unique_ptr<ri_dir> climbed(static_cast<PitDir*>(d.get())->GetParentDir());
  ASSERT_TRUE(climbed);
  EXPECT_EQ(U8(climbed->FullPath()), "");
  std::unique_ptr<ri_dir> inner(d->OpenDir(e.c_str()));
  ASSERT_TRUE(inner);
  std::unique_ptr<ri_dir> back(inner->OpenDir(up.c_str()));
  ASSERT_TRUE(back);
  EXPECT_EQ(U8(back->FullPath()), b.src + "/d");
  EXPECT_EQ(d->CompareDir(inner.get()), DIR_COMPARE_INSIDE);

  const Common::WString g = Wide(b.src + "/d/e/g");
  const unsigned short* name = g.c_str();
  std::unique_ptr<ri_dir> holder(root->OpenDirOfFile(name));
  ASSERT_TRUE(holder);
  EXPECT_EQ(U8(holder->FullPath()), b.src + "/d/e");
  EXPECT_EQ(U8(name), "g");
  const Common::WString f = Wide(b.src + "/d/f");
  name = f.c_str();
  holder.reset(d->OpenDirOfFile(name));
  ASSERT_TRUE(holder);
  EXPECT_EQ(U8(holder->FullPath()), b.src + "/d");
  EXPECT_EQ(U8(name), "f");
  const Common::WString beside = Wide(b.src + "/dwork/x");
  name = beside.c_str();
  EXPECT_FALSE(d->OpenDirOfFile(name));
  EXPECT_EQ(d->GetError().GetCode(), File::kNotFound);

  // The file itself: its stored bytes.
  std::unique_ptr<ri_file> data(d->OpenI(W(u"f").c_str(), false));
  ASSERT_TRUE(data) << d->GetError().GetCode();
  char buffer[16] = {};
  unsigned long done = 0;
  data->Read(buffer, sizeof buffer, done);
  EXPECT_EQ(std::string(buffer, done), "abcd");
  // And through an entry of a listing, and its identifier.
  std::unique_ptr<i_dir::iterator> it(d->GetIterator(W(u"f").c_str()));
  ASSERT_TRUE(it && !it->IsErrorPending());
  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  for (ri_file* raw : {d->OpenI(it.get(), false), d->OpenI(id.get(), false)}) {
    std::unique_ptr<ri_file> file(raw);
    ASSERT_TRUE(file);
    done = 0;
    file->Read(buffer, sizeof buffer, done);
    EXPECT_EQ(std::string(buffer, done), "abcd");
  }
  std::unique_ptr<i_dir::iterator> again(d->GetIterator(id.get()));
  ASSERT_TRUE(again && !again->IsErrorPending());
  EXPECT_EQ(U8(again->FileName()), "f");
}

TEST(PitDirTree, AFileRestoredThroughTheRequestEqualsItsSource) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  Opened opened(b.bytes);
  const std::string top = b.temp.Path();
  struct Case {
    unsigned int point;
    std::string reference;  // the folder with the file as it was
  } cases[] = {{0, top + "/ref0"}, {1, b.src + "/d"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "point " << c.point);
    PitImpl* pit = opened.Pit(c.point);
    ASSERT_TRUE(pit);
    std::unique_ptr<ri_dir> root = pit->GetDir(Pit::kInDir);
    const Common::WString dPath = Wide(b.src + "/d");
    std::unique_ptr<ri_dir> d(root->OpenDir(dPath.c_str()));
    ASSERT_TRUE(d);
    const std::string out = top + "/out" + std::to_string(c.point);
    ASSERT_EQ(Testing::RunShell("rm -rf " + Quote(out) + " && mkdir " + Quote(out)), 0);
    const Common::WString name = W(u"f"), target = Wide(out);
    Archive::ioctl_archive_restore_file request;
    request.code = Archive::kIoctlArchiveRestoreFile;
    request.name = name.c_str();
    request.target = target.c_str();
    d->IOCTL(request);
    const Common::Error error = d->GetError();
    ASSERT_TRUE(error.IsSuccess()) << error.GetCode() << " " << Common::WStringToUtf8(error.GetText());
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(c.reference + "/f") + " " + Quote(out + "/f")), 0);
    const std::string restored = Testing::Capture("cd " + Quote(out) + " && getfattr -d f");
    EXPECT_EQ(restored, Testing::Capture("cd " + Quote(c.reference) + " && getfattr -d f"));
    EXPECT_NE(restored.find("user.colour"), std::string::npos) << restored;

    // A folder that is not there takes nothing.
    const Common::WString nowhere = Wide(top + "/no/such/folder");
    request.target = nowhere.c_str();
    d->IOCTL(request);
    EXPECT_TRUE(d->GetError().Failed());
  }
}

std::vector<Testing::StreamChunk> StoredStream(Depository& depository, const std::shared_ptr<Archive::Header::Item>& item) {
  std::vector<Testing::StreamChunk> out;
  Common::Error error;
  std::unique_ptr<file_backup_reader> reader = depository.GetFileReader(item, error);
  EXPECT_TRUE(reader && error.IsSuccess());
  if (!reader) return out;
  char kind = 0;
  while (ri_file* raw = reader->NextChunk(kind)) {
    std::unique_ptr<ri_file> chunk(raw);
    Testing::StreamChunk c;
    c.kind = kind;
    char buffer[4096];
    unsigned long done = 0;
    do {
      chunk->Read(buffer, sizeof buffer, done);
      c.bytes.append(buffer, done);
    } while (done == sizeof buffer);
    out.push_back(c);
  }
  return out;
}

std::string Kinds(const std::vector<Testing::StreamChunk>& chunks) {
  std::string out;
  for (const Testing::StreamChunk& c : chunks) out += std::to_string(static_cast<int>(c.kind)) + " ";
  return out;
}

TEST(PitDirTree, AStoredStreamIsCopiedWholeWithoutDataOrDataOnly) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  Opened opened(b.bytes);
  PitImpl* pit = opened.Pit(1);
  ASSERT_TRUE(pit);
  std::unique_ptr<ri_dir> root = pit->GetDir(Pit::kInDir);
  const Common::WString dPath = Wide(b.src + "/d");
  std::unique_ptr<ri_dir> d(root->OpenDir(dPath.c_str()));
  ASSERT_TRUE(d);
  std::unique_ptr<i_dir::iterator> it(d->GetIterator(W(u"f").c_str()));
  ASSERT_TRUE(it && !it->IsErrorPending());
  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  const std::vector<Testing::StreamChunk> stored =
      StoredStream(opened.depository, static_cast<Archive::PitDirFileIdentifier*>(id.get())->GetArchiveItem());
  ASSERT_FALSE(stored.empty());

  struct Case {
    unsigned int flags;
    bool (*keep)(char kind);
  } cases[] = {
      {0, [](char) { return true; }},
      {4, [](char kind) { return kind != 4; }},
      {8, [](char kind) { return kind == 4 || kind == 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags);
    Testing::RecordingChunkWriter writer;
    ioctl_backup_file request;
    request.code = kIoctlBackupFile;
    request.params.writer = &writer;
    request.params.flags = c.flags;
    request.file = id.get();
    d->IOCTL(request);
    ASSERT_TRUE(d->GetError().IsSuccess());
    std::vector<Testing::StreamChunk> expected;
    for (const Testing::StreamChunk& chunk : stored)
      if (c.keep(chunk.kind)) expected.push_back(chunk);
    EXPECT_EQ(Kinds(writer.chunks), Kinds(expected));
    ASSERT_EQ(writer.chunks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(writer.chunks[i].bytes, expected[i].bytes) << i;
    const bool hasData = std::any_of(writer.chunks.begin(), writer.chunks.end(), [](const Testing::StreamChunk& x) {
      return x.kind == 4 && x.bytes == "abcdmore";
    });
    EXPECT_EQ(hasData, c.flags != 4);
  }
  // The folder's own stream, with no identifier.
  Testing::RecordingChunkWriter writer;
  ioctl_backup_file request;
  request.code = kIoctlBackupFile;
  request.params.writer = &writer;
  request.file = nullptr;
  d->IOCTL(request);
  EXPECT_TRUE(d->GetError().IsSuccess());
  EXPECT_FALSE(writer.chunks.empty());
  EXPECT_EQ(Kinds(writer.chunks).find("4 "), std::string::npos);
}

TEST(PitDirTree, AnItemWhoseDataCannotBeOpenedIsRefusedAndKeepsDefaultAttributes) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  // The same archive with the first byte of d/f's data chunk damaged.
  long long offset = -1;
  {
    Opened opened(b.bytes);
    PitImpl* pit = opened.Pit(0);
    ASSERT_TRUE(pit);
    Common::Error error;
    std::shared_ptr<Archive::Header::Item> root = pit->GetHeader()->GetTree(error);
    ASSERT_TRUE(root);
    std::shared_ptr<Archive::Header::Item> item = root->GetStore()->Get(Wide(b.src + "/d/f"));
    ASSERT_TRUE(item);
    offset = item->GetOffset();
  }
  ASSERT_GE(offset, 0);
  std::string damaged = b.bytes;
  damaged[static_cast<std::size_t>(offset)] = 'z';
  Opened opened(damaged);
  PitImpl* pit = opened.Pit(0);
  ASSERT_TRUE(pit);
  std::unique_ptr<ri_dir> root = pit->GetDir(Pit::kInDir);
  const Common::WString dPath = Wide(b.src + "/d");
  std::unique_ptr<ri_dir> d(root->OpenDir(dPath.c_str()));
  ASSERT_TRUE(d);
  std::unique_ptr<i_dir::iterator> it(d->GetIterator(W(u"f").c_str()));
  ASSERT_TRUE(it && !it->IsErrorPending());
  EXPECT_EQ(it->UnixPermissions(), 0xFFFFFFFFu);
  EXPECT_EQ(it->OwnerID(), 0xFFFFFFFFu);
  EXPECT_EQ(it->Size(), 4);
  EXPECT_FALSE(it->IsErrorPending());
  std::unique_ptr<file_identifier> id(it->GetIdentifier());

  Testing::RecordingChunkWriter writer;
  ioctl_backup_file request;
  request.code = kIoctlBackupFile;
  request.params.writer = &writer;
  request.file = id.get();
  d->IOCTL(request);
  const Common::Error error = d->GetError();
  EXPECT_EQ(error.GetCode(), Archive::kItemDataUnavailable) << error.GetCode();
  EXPECT_EQ(writer.created, 0u);
  EXPECT_FALSE(d->OpenI(W(u"f").c_str(), false));
  EXPECT_TRUE(d->GetError().Failed());
}

TEST(PitDirTree, TheFileLevelCopyTakesAStoredFolderThroughTheDirectory) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  Opened opened(b.bytes);
  PitImpl* pit = opened.Pit(1);
  ASSERT_TRUE(pit);
  std::unique_ptr<ri_dir> root = pit->GetDir(Pit::kInDir);
  const Common::WString dPath = Wide(b.src + "/d");
  std::unique_ptr<ri_dir> d(root->OpenDir(dPath.c_str()));
  ASSERT_TRUE(d);
  const std::string out = b.temp.Path() + "/copied";
  ASSERT_EQ(Testing::RunShell("rm -rf " + Quote(out) + " && mkdir " + Quote(out)), 0);
  posix_dir target(out);
  bool renamePending = false;
  const Common::Error error = AdvancedCopyDirs(d.get(), &target, false, renamePending, nullptr);
  ASSERT_TRUE(error.IsSuccess()) << error.GetCode() << " " << Common::WStringToUtf8(error.GetText());
  // Every entry of the folder as it was backed up: bytes, modes, times and
  // extended attributes.
  EXPECT_EQ(Testing::RunShell("diff -r " + Quote(b.src + "/d") + " " + Quote(out)), 0);
  const std::string stats = " && find . -mindepth 1 -exec stat -c '%n %s %Y %a %u %g' {} + | LC_ALL=C sort";
  EXPECT_EQ(Testing::Capture("cd " + Quote(out) + stats), Testing::Capture("cd " + Quote(b.src + "/d") + stats));
  EXPECT_EQ(Testing::Capture("cd " + Quote(out) + " && getfattr -d f"),
            Testing::Capture("cd " + Quote(b.src + "/d") + " && getfattr -d f"));
}

TEST(PitDirTree, AnEntrysStoredAttributesAreReadOncePerPositionAndAListingReadsNoData) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  Testing::MemoryFile file(b.bytes);
  ArchiveTest::RecordingSource source(&file);
  Common::Error error;
  Depository depository(&source, error, nullptr);
  ASSERT_TRUE(error.IsSuccess());
  PitImpl* pit = depository.GetPit(0, error);
  ASSERT_TRUE(pit);
  std::unique_ptr<ri_dir> root = pit->GetDir(Pit::kFlat);
  ASSERT_TRUE(root);
  std::unique_ptr<i_dir::iterator> it(root->GetIterator());
  ASSERT_TRUE(it);
  // The tree is read with the first listing; the walk itself reads nothing.
  std::size_t entries = 0;
  const std::size_t before = source.reads.size();
  for (; !it->IsErrorPending(); it->Next()) ++entries;
  EXPECT_GT(entries, 10u);
  EXPECT_EQ(source.reads.size(), before);

  const Common::WString dPath = Wide(b.src + "/d");
  std::unique_ptr<ri_dir> d(pit->GetDir(Pit::kInDir)->OpenDir(dPath.c_str()));
  ASSERT_TRUE(d);
  std::unique_ptr<i_dir::iterator> f(d->GetIterator(W(u"f").c_str()));
  ASSERT_TRUE(f && !f->IsErrorPending());
  const std::size_t start = source.reads.size();
  EXPECT_EQ(f->UnixPermissions() & 07777, 0640u);
  const std::size_t once = source.reads.size();
  EXPECT_GT(once, start);
  EXPECT_EQ(f->OwnerID(), static_cast<unsigned int>(getuid()));
  EXPECT_EQ(f->GroupID(), static_cast<unsigned int>(getgid()));
  EXPECT_EQ(f->UnixPermissions() & 07777, 0640u);
  EXPECT_EQ(source.reads.size(), once);
}

}  // namespace pit_dir_tree_test
