// Cloning file archives made by the backup engine from a real tree with
// three points in time (full, then two increments after changes made with
// coreutils and setfattr), plain, with a password and by blocks: every
// selection of points cloned plain to plain, plain to a password and
// password to plain, each clone verified, walked by the independent
// decoder and restored point by point equal to the same point restored
// from the source. A selection that leaves out the middle point, other
// compression levels, deduplication through a receiver and into a store,
// a target that fails a write or the flush, the size limit, "GTRI", a
// cancel from another thread, and the shift map.

#include "archive/clone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "archive/errors.h"
#include "archive/facade.h"
#include "archive/hash_to_data.h"
#include "archive/restorer.h"
#include "archive/shift_map.h"
#include "archive_test_util.h"
#include "key_test_util.h"
#include "backup/crypt/recover.h"
#include "backup/volume_ioctl.h"
#include "common/endian.h"
#include "common/text.h"
#include "file/buffered_file.h"
#include "file/file_error.h"
#include "file/unix/confined_dir.h"
#include "file/unix/posix_dir.h"
#include "testing/cat.h"
#include "testing/data_dir.h"
#include "testing/dedup_store_standin.h"
#include "testing/made_once.h"
#include "testing/memory_file.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"

namespace clone_test {

using ArchiveTest::Quote;
using ArchiveTest::Password;
using ArchiveTest::Recover;
using ArchiveTest::Text;
using ArchiveTest::W;

constexpr CompressionLevel kLevel = static_cast<CompressionLevel>(4);

// One more point of `source` in `file`: the first through the creator, the
// others appended as increments.
Common::Error BackUp(Testing::MemoryFile& file, const std::string& source, bool first,
                     const Crypto::EncryptionParameters* parameters, const std::vector<unsigned char>* key,
                     unsigned int options, RaderidaVedavid::StorageWriter* storage = nullptr,
                     Archive::IncrementType type = Archive::kIncremental) {
  Common::Error error;
  posix_dir dir(source);
  std::unique_ptr<Archive::Activity> activity;
  std::unique_ptr<Archive::Creator> creator;
  std::unique_ptr<Archive::Archiver> archiver;
  if (first) {
    creator = Archive::Create(&file, kLevel, &error);
    if (!creator) return error;
    creator->SetDescription(W(u"first"));
    if (parameters && (error = creator->SetEncryptionParameters(*parameters)).Failed()) return error;
    if (storage) creator->SetStorageWriter(*storage);
    activity = creator->Backup(&dir, {}, error, options, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  } else {
    archiver = Archive::Append(&file, kLevel, type, &error);
    if (!archiver) return error.Failed() ? error : Common::Error(COMMON_LOCATION, File::kNotFound);
    if (key && (error = archiver->SetRecoveredKey(*key)).Failed()) return error;
    if (storage) archiver->SetStorageWriter(*storage);
    archiver->SetDescription(W(u"next"));
    activity =
        archiver->Backup(&dir, {}, error, options, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  if (!activity) return error;
  return activity->Execute();
}

// What the tools say of a tree, relative to its top.
std::string Describe(const std::string& top) {
  return Testing::Capture("cd " + Quote(top) +
                          " && find . -mindepth 1 ! -type l -exec stat -c '%n %F %a %s %Y' {} + | LC_ALL=C sort"
                          " && find . -type l -exec sh -c 'printf \"%s -> %s\\n\" \"$1\" \"$(readlink \"$1\")\"' _ {} \\;"
                          " | LC_ALL=C sort"
                          " && getfattr -R -d -e hex . 2>/dev/null | LC_ALL=C sort");
}

// The tree, the trees of each point's time and the archives; made once.
struct Built {
  Testing::TempDir temp;  // this process's own outputs
  std::string ref[3];     // the tree at each point, read only
  std::string plain, encrypted, blocks;  // three points each
  std::vector<unsigned char> key;        // of `encrypted`
  Testing::MemoryDedupStore store;       // the blocks of `stored`
  std::string stored;                    // three points by blocks into `store`
  std::string differential;              // the third point differential
  bool ok = false;
  std::string why;
};

bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  return static_cast<bool>(out);
}

// The archives' kinds, each a file of the made folder.
constexpr const char* kArchiveNames[] = {"plain", "encrypted", "blocks", "stored", "differential"};

// Makes the tree's three points, their copies ref0 to ref2 and the five
// archives of them in `top`, with the key and the store's blocks beside
// them; `why` says what failed.
bool MakeArchives(const std::string& top, std::string& why) {
  const std::string missing =
      Testing::MissingPrograms({"mkdir", "printf", "head", "ln", "touch", "setfattr", "getfattr", "find", "stat",
                                "sort", "cp", "rm", "diff", "readlink", "python3", "jq", "cmp"});
  if (!missing.empty()) {
    why = "missing " + missing;
    return false;
  }
  const std::string src = top + "/src";
  // y changes only in the second point, so the third holds it unchanged
  // with its data in the middle point.
  const char* steps[3] = {
      "mkdir -p src/d/e src/gone && printf one > src/a && printf abc > src/d/x && printf orig > src/d/y"
      " && head -c 300000 /dev/urandom > src/big && head -c 4095 /dev/urandom > src/f4095"
      " && head -c 4096 /dev/urandom > src/f4096 && seq 1 40000 > src/text && printf g > src/gone/g"
      " && printf e > src/d/e/f && ln -s d src/link && printf h > src/h1 && ln src/h1 src/h2"
      " && setfattr -n user.colour -v blue src/d/x && touch -d '2020-01-02 03:04:05' src/d/e/f",
      "printf changed-in-the-middle > src/d/y && setfattr -n user.v -v 1 src/a && rm -r src/gone"
      " && printf new1 > src/new1 && head -c 100000 /dev/urandom >> src/big",
      "printf more >> src/a && printf n2 > src/new2 && setfattr -n user.colour -v red src/d/x"
      " && printf xyz >> src/d/x"};
  Testing::MemoryFile plain, encrypted, blocks, stored, differential;
  Testing::MemoryDedupStore store;
  std::vector<unsigned char> key;
  const Crypto::EncryptionParameters password = Password(u"secret");
  for (int point = 0; point < 3; ++point) {
    if (Testing::RunShell("cd " + Quote(top) + " && " + steps[point] + " && cp -a src ref" + std::to_string(point)) !=
        0) {
      why = "the tree could not be made or changed (do extended attributes work here?)";
      return false;
    }
    struct {
      Testing::MemoryFile* file;
      const Crypto::EncryptionParameters* parameters;
      unsigned int options;
      RaderidaVedavid::StorageWriter* storage;
      Archive::IncrementType last;
      const char* what;
    } runs[] = {{&plain, nullptr, 0, nullptr, Archive::kIncremental, "plain"},
                {&encrypted, &password, 0, nullptr, Archive::kIncremental, "encrypted"},
                {&blocks, nullptr, Archive::kOptionByBlocks, nullptr, Archive::kIncremental, "blocks"},
                {&stored, nullptr, Archive::kOptionByBlocks, &store, Archive::kIncremental, "stored"},
                {&differential, nullptr, 0, nullptr, Archive::kDifferential, "differential"}};
    for (const auto& run : runs) {
      const Common::Error error =
          BackUp(*run.file, src, point == 0, run.parameters, run.parameters ? &key : nullptr, run.options,
                 run.storage, point == 2 ? run.last : Archive::kIncremental);
      if (error.Failed()) {
        why = std::string(run.what) + " point " + std::to_string(point) + ": " + Text(error);
        return false;
      }
      if (point == 0 && run.parameters) {
        Testing::MemoryFile copy(encrypted.Data());
        Common::Error opened;
        std::unique_ptr<Archive::Essence> essence = Archive::Open(&copy, &opened);
        if (!essence) {
          why = "the encrypted archive does not open: " + Text(opened);
          return false;
        }
        key = Recover(*essence, u"secret");
      }
    }
  }
  const Testing::MemoryFile* files[] = {&plain, &encrypted, &blocks, &stored, &differential};
  for (std::size_t i = 0; i < std::size(files); ++i) {
    if (!WriteBytes(top + "/" + kArchiveNames[i], files[i]->Data())) {
      why = std::string("writing ") + kArchiveNames[i] + " failed";
      return false;
    }
  }
  if (!WriteBytes(top + "/key", std::string(key.begin(), key.end())) || !store.Save(top + "/store") ||
      Testing::RunShell("rm -rf " + Quote(src)) != 0) {
    why = "writing the key or the store failed";
    return false;
  }
  return true;
}

// The tree's copies and its archives, made once per build folder (each
// test runs in a process of its own, and making them was most of a short
// test's time) and read from there: the archives into memory, the store's
// blocks into this process's store.
const Built& TheArchives() {
  static const std::unique_ptr<Built> built = [] {
    auto b = std::make_unique<Built>();
    std::string why;
    const std::string made = Testing::MadeOnce("clone-archives", "five kinds, three points; " + Testing::ProgramStamp(),
                                               [&](const std::string& folder) { return MakeArchives(folder, why); });
    if (made.empty()) {
      b->why = why.empty() ? "the archives could not be made" : why;
      return b;
    }
    for (int i = 0; i < 3; ++i) b->ref[i] = made + "/ref" + std::to_string(i);
    std::string* archives[] = {&b->plain, &b->encrypted, &b->blocks, &b->stored, &b->differential};
    for (std::size_t i = 0; i < std::size(archives); ++i) *archives[i] = Testing::ReadWholeFile(made + "/" + kArchiveNames[i]);
    const std::string key = Testing::ReadWholeFile(made + "/key");
    b->key.assign(key.begin(), key.end());
    if (!b->store.Load(made + "/store") || b->store.Size() == 0 || b->key.empty()) {
      b->why = "the made archives' key or store does not read back";
      return b;
    }
    for (const std::string* archive : archives) {
      if (archive->empty()) {
        b->why = "a made archive does not read back";
        return b;
      }
    }
    b->ok = true;
    return b;
  }();
  return *built;
}

// An archive opened over its own copy of the bytes.
struct Opened {
  std::unique_ptr<Testing::MemoryFile> file;
  std::unique_ptr<Archive::Essence> essence;
  Archive::EssenceImpl* impl = nullptr;
};

Opened Open(const std::string& data, const std::vector<unsigned char>* key = nullptr,
            const std::u16string* password = nullptr) {
  Opened o;
  o.file = std::make_unique<Testing::MemoryFile>(data);
  Common::Error error;
  o.essence = Archive::Open(o.file.get(), &error);
  EXPECT_TRUE(o.essence) << Text(error);
  if (!o.essence) return o;
  std::vector<unsigned char> recovered;
  if (password) {
    recovered = Recover(*o.essence, *password);
    key = &recovered;
  }
  if (key) {
    EXPECT_TRUE(o.essence->SetRecoveredKey(*key).IsSuccess());
  }
  o.impl = dynamic_cast<Archive::EssenceImpl*>(o.essence.get());
  return o;
}

struct CloneOptions {
  const Crypto::EncryptionParameters* parameters = nullptr;
  CompressionLevel level = kLevel;
  Archive::BackupCallback* callback = nullptr;
  Archive::ItemDedupReceiver* receiver = nullptr;
  long long sizeLimit = 0;
  bool byBlocks = false;
  RaderidaVedavid::StorageWriter* storage = nullptr;
};

// Clones `pits` of `source` into `target` through the facade.
Common::Error Clone(Opened& source, o_file& target, const std::vector<unsigned int>& pits,
                    const CloneOptions& options = {}, std::unique_ptr<Archive::Activity>* keep = nullptr) {
  Common::Error error;
  const Crypto::EncryptionParameters none;
  std::unique_ptr<Archive::Activity> activity =
      source.essence->Clone(&target, options.level, options.parameters ? *options.parameters : none, pits,
                            options.callback, error, options.receiver, false, options.sizeLimit, options.byBlocks,
                            options.storage);
  if (!activity) return error.Failed() ? error : Common::Error(COMMON_LOCATION, File::kInvalidUsage);
  if (keep) {
    *keep = std::move(activity);
    return (*keep)->Execute();
  }
  return activity->Execute();
}

Common::Error Verify(Opened& o) {
  Common::Error error;
  std::unique_ptr<Archive::Activity> verifier = o.essence->Verify(nullptr, error);
  if (!verifier) return error.Failed() ? error : Common::Error(COMMON_LOCATION, File::kInvalidUsage);
  return verifier->Execute();
}

// Restores point `number` into a new, empty confined folder `out`.
Common::Error RestoreOut(Archive::Essence& essence, unsigned int number, const std::string& out) {
  if (Testing::RunShell("rm -rf " + Quote(out) + " && mkdir " + Quote(out)) != 0)
    return Common::Error(COMMON_LOCATION, File::kCreateError);
  Common::Error error;
  std::unique_ptr<confined_dir> target(confined_dir::Open(out, error));
  if (!target) return error;
  std::unique_ptr<Archive::Activity> activity =
      essence.Restore(number, target.get(), error, Archive::kRestoreCommonRoot, nullptr, nullptr, nullptr, nullptr);
  if (!activity) return error.Failed() ? error : Common::Error(COMMON_LOCATION, File::kInvalidUsage);
  return activity->Execute();
}

std::string WriteOut(const Built& b, const std::string& data, const std::string& name) {
  const std::string path = b.temp.Path() + "/" + name;
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

// The backup types of the points the decoder finds, oldest first, and
// whether each runs without gap from its data to its header.
std::vector<std::string> DecodedPits(const std::string& path) {
  int status = -1;
  const std::string out = Testing::Capture(
      "python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(path) +
          " --pits | jq -r '.pits[] | \"\\(.title.backup_type) \\(.title.number) \\(.gapless)\"'",
      &status);
  std::vector<std::string> lines;
  if (status != 0) return lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each point of `clone` restores equal to its source point (`pits`, sorted).
void ExpectRestoresEqual(const Built& b, Opened& source, Opened& clone, const std::vector<unsigned int>& pits) {
  unsigned int count = 0;
  ASSERT_TRUE(clone.essence->GetPitNumber(&count).IsSuccess());
  ASSERT_EQ(count, pits.size());
  for (unsigned int i = 0; i < count; ++i) {
    SCOPED_TRACE(testing::Message() << "clone point " << i << " from " << pits[i]);
    const std::string fromSource = b.temp.Path() + "/from-source", fromClone = b.temp.Path() + "/from-clone";
    Common::Error error = RestoreOut(*source.essence, pits[i], fromSource);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    error = RestoreOut(*clone.essence, i, fromClone);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(Testing::RunShell("diff -r --no-dereference " + Quote(fromSource) + " " + Quote(fromClone)), 0);
    EXPECT_EQ(Describe(fromSource), Describe(fromClone));
    // And both are the tree of that point's time.
    EXPECT_EQ(Testing::RunShell("diff -r --no-dereference " + Quote(b.ref[pits[i]]) + " " + Quote(fromClone)), 0);
  }
}

const std::vector<std::vector<unsigned int>> kSelections = {{0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};

TEST(ArchiveClone, EverySelectionClonesPlainToPlainToAPasswordAndBackVerifiesAndRestoresEqual) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  const Crypto::EncryptionParameters password = Password(u"other");
  const std::u16string other = u"other";
  const struct {
    const char* what;
    const std::string* source;
    const std::vector<unsigned char>* key;
    const Crypto::EncryptionParameters* to;
  } modes[] = {{"plain to plain", &b.plain, nullptr, nullptr},
               {"plain to a password", &b.plain, nullptr, &password},
               {"password to plain", &b.encrypted, &b.key, nullptr}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.what);
    Opened source = Open(*mode.source, mode.key);
    ASSERT_TRUE(source.impl);
    for (const std::vector<unsigned int>& pits : kSelections) {
      SCOPED_TRACE(testing::PrintToString(pits));
      Testing::MemoryFile target;
      CloneOptions options;
      options.parameters = mode.to;
      const Common::Error error = Clone(source, target, pits, options);
      ASSERT_TRUE(error.IsSuccess()) << Text(error);
      Opened clone = Open(target.Data(), nullptr, mode.to ? &other : nullptr);
      ASSERT_TRUE(clone.impl);
      EXPECT_EQ(clone.essence->IsEncrypted(), false);
      EXPECT_EQ(clone.impl->HasKeyInformation(), mode.to != nullptr);
      const Common::Error verified = Verify(clone);
      EXPECT_TRUE(verified.IsSuccess()) << Text(verified);
      // The first point stands alone; the others keep their source type.
      for (unsigned int i = 0; i < pits.size(); ++i) {
        const Archive::PitInfo* info = nullptr;
        ASSERT_TRUE(clone.essence->GetPitInfo(i, info).IsSuccess());
        EXPECT_EQ(info->GetIncrementType(), i == 0 ? Archive::kFull : Archive::kIncremental);
        const Archive::PitInfo* from = nullptr;
        ASSERT_TRUE(source.essence->GetPitInfo(pits[i], from).IsSuccess());
        EXPECT_EQ(info->GetID(), from->GetID());
        EXPECT_EQ(info->GetTime(), from->GetTime());
        EXPECT_EQ(info->GetDescription(), from->GetDescription());
      }
      if (!mode.to) {
        const std::vector<std::string> decoded = DecodedPits(WriteOut(b, target.Data(), "clone"));
        ASSERT_EQ(decoded.size(), pits.size());
        for (unsigned int i = 0; i < decoded.size(); ++i)
          EXPECT_EQ(decoded[i], std::to_string(i == 0 ? 2 : 0) + " " + std::to_string(i) + " true");
      }
      ExpectRestoresEqual(b, source, clone, pits);
    }
  }
}

TEST(ArchiveClone, ADifferentialPointKeepsItsTypeAndRestoresEqual) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  Opened source = Open(b.differential);
  for (const bool byBlocks : {false, true})
  for (const std::vector<unsigned int>& pits : {std::vector<unsigned int>{0, 2}, {1, 2}, {2}, {0, 1, 2}}) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(pits) << (byBlocks ? " by blocks" : ""));
    Testing::MemoryFile target;
    CloneOptions options;
    options.byBlocks = byBlocks;
    const Common::Error error = Clone(source, target, pits, options);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    Opened clone = Open(target.Data());
    EXPECT_TRUE(Verify(clone).IsSuccess());
    const Archive::PitInfo* last = nullptr;
    ASSERT_TRUE(clone.essence->GetPitInfo(static_cast<unsigned int>(pits.size() - 1), last).IsSuccess());
    EXPECT_EQ(last->GetIncrementType(), pits.size() == 1 ? Archive::kFull : Archive::kDifferential);
    ExpectRestoresEqual(b, source, clone, pits);
  }
}

TEST(ArchiveClone, LeavingOutTheMiddlePointKeepsTheLastPointsVersionOfAFileChangedThere) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  Opened source = Open(b.plain);
  Testing::MemoryFile target;
  ASSERT_TRUE(Clone(source, target, {0, 2}).IsSuccess());
  Opened clone = Open(target.Data());
  const std::string out = b.temp.Path() + "/last";
  ASSERT_TRUE(RestoreOut(*clone.essence, 1, out).IsSuccess());
  // d/y is unchanged in the last point, its data in the left-out one; the
  // first point holds an older d/y under the same path.
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(b.ref[2] + "/d/y") + " " + Quote(out + "/d/y")), 0);
  EXPECT_EQ(Testing::RunShell("diff -r --no-dereference " + Quote(b.ref[2]) + " " + Quote(out)), 0);
  ASSERT_TRUE(RestoreOut(*clone.essence, 0, out).IsSuccess());
  EXPECT_EQ(Testing::RunShell("diff -r --no-dereference " + Quote(b.ref[0]) + " " + Quote(out)), 0);
}

// The chunks of an archive's data as the decoder lists them: id, whole
// length, content length.
struct ChunkSizes {
  int id;
  long long length, content;
};
std::vector<ChunkSizes> Chunks(const std::string& path) {
  int status = -1;
  const std::string out =
      Testing::Capture("python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(path) +
                           " | jq -r '.chunks[] | \"\\(.id) \\(.length) \\(.content_length) \\(.valid) \\(.offset) \\(.error)\"'",
                       &status);
  std::vector<ChunkSizes> chunks;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    ChunkSizes c{};
    std::string valid;
    fields >> c.id >> c.length >> c.content >> valid;
    EXPECT_EQ(valid, "true") << line;
    chunks.push_back(c);
  }
  return chunks;
}

TEST(ArchiveClone, ALevelOf0StoresAndALevelOf10CompressesTheSameItems) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  Opened source = Open(b.plain);
  std::string data[2];
  const CompressionLevel levels[2] = {0, 10};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(levels[i]);
    Testing::MemoryFile target;
    CloneOptions options;
    options.level = levels[i];
    // One point (the last, which becomes full): its chunks run from the
    // start of the file to its tail, as the decoder walks them.
    ASSERT_TRUE(Clone(source, target, {2}, options).IsSuccess());
    data[i] = target.Data();
    Opened clone = Open(data[i]);
    const Archive::PitInfo* info = nullptr;
    ASSERT_TRUE(clone.essence->GetPitInfo(0, info).IsSuccess());
    EXPECT_EQ(info->GetCompressionLevel(), levels[i]);
    ExpectRestoresEqual(b, source, clone, {2});
  }
  // The same chunks, the same content; stored whole at level 0, smaller
  // at level 10 where the content compresses (the 40,000 lines of text).
  const std::vector<ChunkSizes> stored = Chunks(WriteOut(b, data[0], "level0"));
  const std::vector<ChunkSizes> packed = Chunks(WriteOut(b, data[1], "level10"));
  ASSERT_EQ(stored.size(), packed.size());
  bool smaller = false;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].id, packed[i].id);
    EXPECT_EQ(stored[i].content, packed[i].content);
    if (stored[i].id == 4 && stored[i].content > 0) {
      EXPECT_GT(stored[i].length, stored[i].content);
    }
    if (packed[i].id == 4 && packed[i].content > 100000) smaller |= packed[i].length < packed[i].content / 2;
  }
  EXPECT_TRUE(smaller);
}

TEST(ArchiveClone, ItemsStoredByBlocksShareTheirCopiedBlocksAcrossClonedPoints) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  Opened source = Open(b.blocks);
  for (const std::vector<unsigned int>& pits : kSelections) {
    SCOPED_TRACE(testing::PrintToString(pits));
    Testing::MemoryFile target;
    const Common::Error error = Clone(source, target, pits);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    Opened clone = Open(target.Data());
    EXPECT_TRUE(Verify(clone).IsSuccess());
    ExpectRestoresEqual(b, source, clone, pits);
  }
  // big's first 300,000 bytes are blocks of the first point that the later
  // ones keep: cloned together, the clone holds them once, so it is not
  // larger than the source by more than its headers.
  Testing::MemoryFile all;
  ASSERT_TRUE(Clone(source, all, {0, 1, 2}).IsSuccess());
  EXPECT_LT(all.Data().size(), b.blocks.size() + 4096);
}

TEST(ArchiveClone, PlainItemsClonedByBlocksIntoAStoreAndTheModeCheck) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  Opened source = Open(b.plain);
  Testing::MemoryDedupStore store;
  CloneOptions options;
  options.byBlocks = true;
  options.storage = &store;
  Testing::MemoryFile target;
  Common::Error error = Clone(source, target, {0, 1, 2}, options);
  ASSERT_TRUE(error.IsSuccess()) << Text(error);
  EXPECT_GT(store.puts.load(), 0);
  EXPECT_EQ(store.finishes.load(), 3);
  // Read back through the store.
  Opened clone = Open(target.Data());
  clone.essence->SetDedupFactory(store);
  ExpectRestoresEqual(b, source, clone, {0, 1, 2});
  // Without a store, by blocks into the archive itself.
  Testing::MemoryFile own;
  options.storage = nullptr;
  ASSERT_TRUE(Clone(source, own, {1, 2}, options).IsSuccess());
  Opened ownClone = Open(own.Data());
  EXPECT_TRUE(Verify(ownClone).IsSuccess());
  ExpectRestoresEqual(b, source, ownClone, {1, 2});
  // A store needs by blocks, a receiver its opposite: nothing is written.
  struct NoReceiver : Archive::ItemDedupReceiver {
    Common::Error ReceiveItem(bool, ri_file*, const Crypto::Hash&, const Crypto::Hash&, Archive::FileWriter*) override {
      return Common::Error();
    }
  } receiver;
  const struct {
    bool byBlocks;
    RaderidaVedavid::StorageWriter* storage;
    Archive::ItemDedupReceiver* receiver;
  } wrong[] = {{false, &store, nullptr}, {true, nullptr, &receiver}};
  for (const auto& w : wrong) {
    Testing::MemoryFile untouched;
    CloneOptions bad;
    bad.byBlocks = w.byBlocks;
    bad.storage = w.storage;
    bad.receiver = w.receiver;
    EXPECT_EQ(Clone(source, untouched, {0}, bad).GetCode(), File::kInvalidUsage);
    EXPECT_TRUE(untouched.Data().empty());
  }
}

TEST(ArchiveClone, ASourceStoredInAStoreIsClonedBackIntoTheArchive) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  Opened source = Open(b.stored);
  auto& store = const_cast<Testing::MemoryDedupStore&>(b.store);
  source.essence->SetDedupFactory(store);
  // The hash processor serves the clone only with a restore callback set;
  // this archive's items are all stored by blocks and never ask it.
  struct NoWholeFiles : Deduplication::FileRestoreDedupCallback {
    std::unique_ptr<ri_file> OpenDataStream(const Crypto::Hash&) override { return nullptr; }
  } none;
  source.essence->SetFileRestoreDedupCallback(none);
  Testing::MemoryFile target;
  const Common::Error error = Clone(source, target, {0, 2});
  ASSERT_TRUE(error.IsSuccess()) << Text(error);
  // The clone needs no store.
  Opened clone = Open(target.Data());
  EXPECT_TRUE(Verify(clone).IsSuccess());
  ExpectRestoresEqual(b, source, clone, {0, 2});
}

// A receiver that keeps what it is given, by the full hash.
class KeepingReceiver : public Archive::ItemDedupReceiver {
 public:
  Common::Error ReceiveItem(bool ntStream, ri_file* source, const Crypto::Hash& full, const Crypto::Hash& quick,
                            Archive::FileWriter*) override {
    EXPECT_FALSE(ntStream);
    EXPECT_FALSE(full.digest.empty());
    EXPECT_FALSE(quick.digest.empty());
    std::string data;
    char buffer[65536];
    for (;;) {
      unsigned long done = 0;
      source->Read(buffer, sizeof buffer, done);
      if (source->IsErrorPending() || done == 0) break;
      data.append(buffer, done);
    }
    (void)source->GetError();  // the end of the data
    received.push_back(data);
    byHash[std::string(full.digest.begin(), full.digest.end())] = data;
    return Common::Error();
  }
  std::vector<std::string> received;
  // By the digest's bytes.
  std::map<std::string, std::string> byHash;
};

// Serves a restore the data the receiver kept, as a store serves a file's
// data: the backup stream of its one data stream (id 1, no attributes, the
// size, no name), then the bytes.
class KeptData : public Deduplication::FileRestoreDedupCallback {
 public:
  explicit KeptData(const KeepingReceiver& receiver) {
    for (const auto& [digest, data] : receiver.byHash) {
      unsigned char head[20] = {};
      Common::StoreLE32(head, 1);
      Common::StoreLE64(head + 8, data.size());
      m_streams[digest] = Testing::Cat(std::string_view(reinterpret_cast<const char*>(head), sizeof head), data);
    }
  }
  std::unique_ptr<ri_file> OpenDataStream(const Crypto::Hash& hash) override {
    auto found = m_streams.find(std::string(hash.digest.begin(), hash.digest.end()));
    if (found == m_streams.end()) return nullptr;
    return std::make_unique<buf_ifile<char>>(found->second.data(), static_cast<long long>(found->second.size()));
  }

 private:
  std::map<std::string, std::string> m_streams;  // by the digest's bytes
};

TEST(ArchiveClone, ItemsOf4096BytesAndMoreGoToTheReceiverAndLeaveTheirDigestInAHashChunk) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  Opened source = Open(b.plain);
  KeepingReceiver receiver;
  CloneOptions options;
  options.receiver = &receiver;
  Testing::MemoryFile target;
  const Common::Error error = Clone(source, target, {0}, options);
  ASSERT_TRUE(error.IsSuccess()) << Text(error);
  // The point's files of 4,096 bytes and more, not f4095.
  std::set<std::string> expected;
  for (const char* name : {"big", "f4096", "text"}) {
    std::ifstream in(b.ref[0] + "/" + name, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    expected.insert(data.str());
  }
  EXPECT_EQ(std::set<std::string>(receiver.received.begin(), receiver.received.end()), expected);
  EXPECT_EQ(receiver.received.size(), 3u);
  // Each 'k' chunk holds the MD5 digest (type 0) of one of those files,
  // as hashlib computes it over the source file.
  const std::string path = WriteOut(b, target.Data(), "deduplicated");
  int status = -1;
  const std::string hashes = Testing::Capture(
      "python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(path) +
          " | jq -r '.chunks[] | select(.id == 107) | \"\\(.hash.algorithm) \\(.hash.digest)\"' | LC_ALL=C sort",
      &status);
  ASSERT_EQ(status, 0);
  // The content hash is MD5 over the file's chunked form: runs of more
  // than 256 zero bytes become {bytes since, run} records and a closing
  // record {bytes since, trailing zeros} ends it (u64 little-endian each).
  const std::string script = b.temp.Path() + "/chunked_md5.py";
  std::ofstream(script) << "import hashlib, re, struct, sys\n"
                           "for name in sys.argv[1:]:\n"
                           "    data = open(name, 'rb').read()\n"
                           "    body = data.rstrip(b'\\0')\n"
                           "    out, since, at = b'', 0, 0\n"
                           "    for run in re.finditer(b'\\0{257,}', body):\n"
                           "        out += body[at:run.start()] + struct.pack('<QQ', since + run.start() - at,"
                           " run.end() - run.start())\n"
                           "        since, at = 0, run.end()\n"
                           "    out += body[at:] + struct.pack('<QQ', since + len(body) - at, len(data) - len(body))\n"
                           "    print(0, hashlib.md5(out).hexdigest())\n";
  const std::string files = Testing::Capture(
      "cd " + Quote(b.ref[0]) + " && python3 " + Quote(script) + " big f4096 text | LC_ALL=C sort", &status);
  EXPECT_EQ(hashes, files);
  // Every other chunk is as it was.
  const ArchiveTest::Decoded decoded = ArchiveTest::Decode(path);
  EXPECT_TRUE(decoded.ran && decoded.complete && decoded.tailValid) << decoded.raw;
  // Restored through the hash processor, with the data the receiver kept.
  KeptData kept(receiver);
  Opened clone = Open(target.Data());
  clone.essence->SetFileRestoreDedupCallback(kept);
  ExpectRestoresEqual(b, source, clone, {0});
}

// A target that fails its Nth write once, or its flush, as a full disk
// would.
class FailingTarget : public Testing::ScriptedArchiveFile {
 public:
  void Write(const void* buffer, unsigned long size, unsigned long& done) override {
    if (++writes == failAt) {
      done = 0;
      SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
      return;
    }
    Testing::ScriptedArchiveFile::Write(buffer, size, done);
  }
  void Flush() override {
    Testing::ScriptedArchiveFile::Flush();
    if (failFlush) SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
  }
  int writes = 0;
  int failAt = -1;
  bool failFlush = false;
};

struct AnsweringCallback : Archive::BackupCallback {
  explicit AnsweringCallback(std::vector<int> answers) : m_answers(std::move(answers)) {}
  void SetFileName(const Common::WString&) override {}
  void SetProgress(unsigned int, unsigned long long, unsigned long long) override {}
  int OnError(const i_dir::dir_and_ident&, const Common::Error& error) override {
    errors.push_back(error);
    const int answer = m_answers.empty() ? Archive::kOnErrorFail : m_answers.front();
    if (!m_answers.empty()) m_answers.erase(m_answers.begin());
    return answer;
  }
  std::vector<Common::Error> errors;

 private:
  std::vector<int> m_answers;
};

TEST(ArchiveClone, AFailedWriteRetriedOnceStartsThePointAgainFromItsStartAndAStopEndsWith0x17000B) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  // Items stored by blocks wait for their blocks' placing as well: a
  // writer that failed before must end that wait too.
  for (const std::string* data : {&b.plain, &b.blocks}) {
    Opened source = Open(*data);
    // Count the writes of a clean run to fail one inside the second point.
    FailingTarget clean;
    ASSERT_TRUE(Clone(source, clean, {0, 1, 2}).IsSuccess());
    const int total = clean.writes;
    ASSERT_GT(total, 10);
    for (int failAt : {1, total / 2, total - 1}) {
      SCOPED_TRACE(testing::Message() << (data == &b.plain ? "plain " : "blocks ") << failAt);
      FailingTarget target;
      target.failAt = failAt;
      AnsweringCallback retry({Archive::kOnErrorRetry});
      CloneOptions options;
      options.callback = &retry;
      const Common::Error error = Clone(source, target, {0, 1, 2}, options);
      ASSERT_TRUE(error.IsSuccess()) << Text(error);
      ASSERT_EQ(retry.errors.size(), 1u);
      EXPECT_EQ(retry.errors[0].GetCode(), Archive::kCloneFailed);
      EXPECT_TRUE(retry.errors[0].Contains(File::kDiskFull));
      Opened clone = Open(target.Data());
      EXPECT_TRUE(Verify(clone).IsSuccess());
      ExpectRestoresEqual(b, source, clone, {0, 1, 2});

      FailingTarget stopped;
      stopped.failAt = failAt;
      AnsweringCallback stop({Archive::kOnErrorFail});
      options.callback = &stop;
      const Common::Error stoppedError = Clone(source, stopped, {0, 1, 2}, options);
      EXPECT_EQ(stoppedError.GetCode(), Archive::kCloneAborted) << Text(stoppedError);
      EXPECT_TRUE(stoppedError.Contains(File::kDiskFull));
    }
  }
  // The default callback stops too; a failing flush is a write error.
  Opened source = Open(b.plain);
  FailingTarget flush;
  flush.failFlush = true;
  const Common::Error flushError = Clone(source, flush, {0});
  EXPECT_EQ(flushError.GetCode(), Archive::kCloneFailed) << Text(flushError);
  EXPECT_TRUE(flushError.Contains(File::kWriteError));
}

// A target that can be neither sought nor cut.
class StreamTarget : public o_file {
 public:
  void Write(const void* buffer, unsigned long size, unsigned long& done) override {
    if (++writes == failAt) {
      done = 0;
      SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
      return;
    }
    data.append(static_cast<const char*>(buffer), size);
    done = size;
  }
  void Flush() override {}
  std::string data;
  int writes = 0;
  int failAt = -1;
};

TEST(ArchiveClone, ARetryOnATargetThatCannotBePutBackStops) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  Opened source = Open(b.plain);
  StreamTarget target;
  target.failAt = 5;
  AnsweringCallback retry({Archive::kOnErrorRetry, Archive::kOnErrorRetry});
  CloneOptions options;
  options.callback = &retry;
  const Common::Error error = Clone(source, target, {0, 1}, options);
  EXPECT_EQ(error.GetCode(), Archive::kCloneAborted) << Text(error);
  EXPECT_EQ(retry.errors.size(), 1u);
}

TEST(ArchiveClone, ASizeLimitBelowTheDataEndsWith0x170017BeforeOrDuringTheCopy) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  Opened source = Open(b.plain);
  Testing::MemoryFile full;
  ASSERT_TRUE(Clone(source, full, {0, 1, 2}).IsSuccess());
  // The chosen points' data ranges, from their titles.
  long long ranges = 0;
  for (unsigned int n = 0; n < 3; ++n) {
    const Archive::PitImpl* pit = nullptr;
    ASSERT_TRUE(source.impl->GetPitImpl(n, pit).IsSuccess());
    ranges += pit->GetHeader()->GetTitle()->GetHeaderOffset() - pit->GetHeader()->GetTitle()->GetOffset();
  }
  const struct {
    long long limit;
    bool written;  // something was written before the limit was met
  } cases[] = {{ranges - 1, false}, {ranges, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    Testing::MemoryFile target;
    CloneOptions options;
    options.sizeLimit = c.limit;
    const Common::Error error = Clone(source, target, {0, 1, 2}, options);
    EXPECT_EQ(error.GetCode(), Archive::kCloneSizeLimit) << Text(error);
    EXPECT_EQ(!target.Data().empty(), c.written);
  }
  Testing::MemoryFile roomy;
  CloneOptions options;
  options.sizeLimit = 2 * static_cast<long long>(full.Data().size());
  EXPECT_TRUE(Clone(source, roomy, {0, 1, 2}, options).IsSuccess());
}

TEST(ArchiveClone, AnOpticalRecorderIsFlushedOnceAndAPlainFileAfterEveryPoint) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  Opened source = Open(b.plain);
  Testing::ScriptedArchiveFile plainFile, recorder, tape;
  recorder.AnswerRecorder(Archive::kRecorderKindOptical);
  tape.AnswerRecorder(135);
  ASSERT_TRUE(Clone(source, plainFile, {0, 1, 2}).IsSuccess());
  ASSERT_TRUE(Clone(source, recorder, {0, 1, 2}).IsSuccess());
  ASSERT_TRUE(Clone(source, tape, {0, 1, 2}).IsSuccess());
  EXPECT_EQ(recorder.Flushes(), 1u);
  EXPECT_EQ(plainFile.Flushes(), 3u);
  EXPECT_EQ(tape.Flushes(), 3u);
  EXPECT_EQ(recorder.CountRequests(backupmedia::kIoctlTargetRecorderInfo), 1u);
}

// A target whose writes call a hook once a number of bytes went by.
class WatchedTarget : public Testing::MemoryFile {
 public:
  void Write(const void* buffer, unsigned long size, unsigned long& done) override {
    Testing::MemoryFile::Write(buffer, size, done);
    bytes += done;
    if (hook && bytes >= hookAt) {
      auto h = std::move(hook);
      hook = nullptr;
      h();
    }
  }
  long long bytes = 0;
  long long hookAt = 0;
  std::function<void()> hook;
};

TEST(ArchiveClone, ACancelFromAnotherThreadEndsWith0x4000FAndLeavesTheSourceAlone) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  const std::string sourcePath = WriteOut(b, b.plain, "cancel-source");
  Opened source = Open(b.plain);
  Common::Error error;
  WatchedTarget target;
  const Crypto::EncryptionParameters none;
  std::unique_ptr<Archive::Activity> activity = source.essence->Clone(&target, kLevel, none, {0, 1, 2}, nullptr, error,
                                                                      nullptr, false, 0, false, nullptr);
  ASSERT_TRUE(activity);
  std::thread canceller;
  target.hookAt = 100000;
  target.hook = [&] { canceller = std::thread([&] { activity->Cancel(); }); };
  error = activity->Execute();
  if (canceller.joinable()) canceller.join();
  EXPECT_TRUE(error.Contains(File::kCanceled)) << Text(error);
  EXPECT_EQ(source.file->Data(), b.plain);
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(sourcePath) + " " + Quote(WriteOut(b, source.file->Data(), "cancel-after"))),
            0);
  // A cancel before Execute ends it at the first buffer.
  Testing::MemoryFile early;
  activity = source.essence->Clone(&early, kLevel, none, {0}, nullptr, error, nullptr, false, 0, false, nullptr);
  ASSERT_TRUE(activity);
  activity->Cancel();
  EXPECT_TRUE(activity->Execute().Contains(File::kCanceled));
}

TEST(ArchiveClone, NoChosenPointOrANumberTooLargeFailsBeforeAnythingIsWritten) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  Opened source = Open(b.plain);
  for (const std::vector<unsigned int>& pits : {std::vector<unsigned int>{}, {3}, {0, 3}}) {
    Testing::MemoryFile target;
    const Common::Error error = Clone(source, target, pits);
    EXPECT_EQ(error.GetCode(), File::kReadError);
    EXPECT_TRUE(error.Contains(Archive::kNoPitsChosen)) << Text(error);
    EXPECT_TRUE(target.Data().empty());
  }
  // Duplicates clone a point once.
  Testing::MemoryFile twice;
  ASSERT_TRUE(Clone(source, twice, {2, 2, 2}).IsSuccess());
  Opened clone = Open(twice.Data());
  unsigned int count = 0;
  ASSERT_TRUE(clone.essence->GetPitNumber(&count).IsSuccess());
  EXPECT_EQ(count, 1u);
  // An encrypted archive is not cloned without its key.
  Opened locked = Open(b.encrypted);
  Testing::MemoryFile target;
  EXPECT_EQ(Clone(locked, target, {0}).GetCode(), File::kAccessDenied);
}

// A list no restore could use stops the clone as damage, by blocks or
// not, into the archive or into a store: its stored 'l' rewritten in place
// by python3 (a 5-byte MD5 digest, 2^32 - 1 blocks, a stream size of -1, a
// block at 2^40). The source stays as it was.
TEST(ArchiveClone, ACraftedBlockListStopsTheCloneAsDamage) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "head", "python3", "cp"}), "");
  Testing::TempDir temp;
  const std::string src = temp.Path() + "/src";
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(src) + " && head -c 600000 /dev/urandom > " + Quote(src + "/f")), 0);
  Testing::MemoryFile file;
  ASSERT_TRUE(BackUp(file, src, true, nullptr, nullptr, Archive::kOptionByBlocks).IsSuccess());
  const std::string base = temp.Path() + "/base.arc";
  std::ofstream(base, std::ios::binary) << file.Data();
  const ArchiveTest::Decoded d = ArchiveTest::Decode(base);
  ASSERT_TRUE(d.ran && d.complete) << d.raw;
  const long long list = ArchiveTest::LastChunkOffset(d, 'l');
  ASSERT_GE(list, 0);
  const std::string craft = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/craft_block_list.py";
  for (const char* which : {"digest", "count", "size", "position"}) {
    const std::string archive = temp.Path() + "/" + which + ".arc";
    ASSERT_EQ(Testing::RunShell("cp " + Quote(base) + " " + Quote(archive) + " && python3 " + Quote(craft) + " " +
                                Quote(archive) + " " + std::to_string(list) + " " + which + " " +
                                Quote(src + "/f")),
              0);
    const std::string crafted = Testing::ReadWholeFile(archive);
    for (const int mode : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << which << " mode " << mode);
      Opened source = Open(crafted);
      ASSERT_TRUE(source.essence);
      Testing::MemoryDedupStore store;
      CloneOptions options;
      options.byBlocks = mode != 0;
      if (mode == 2) options.storage = &store;
      Testing::MemoryFile target;
      const Common::Error error = Clone(source, target, {0}, options);
      EXPECT_TRUE(error.Failed());
      EXPECT_TRUE(error.Contains(File::kCorrupted)) << Text(error);
      EXPECT_EQ(source.file->Data(), crafted);
    }
  }
}

TEST(ShiftMap, AnOffsetNeverInsertedIsCorruptionAndALaterInsertReplaces) {
  Archive::ShiftMap map;
  long long found = -1;
  EXPECT_EQ(map.Search(-42, found).GetCode(), File::kCorrupted);
  EXPECT_EQ(found, -1);
  map.Insert(-42, 7);
  map.Insert(-42, 9);
  ASSERT_TRUE(map.Search(-42, found).IsSuccess());
  EXPECT_EQ(found, 9);
}

// Writers' output threads insert while the clone's thread searches.
TEST(ShiftMapThreads, EightThreadsInsertAndSearch) {
  Archive::ShiftMap map;
  map.Insert(-42, 9);
  std::vector<std::thread> threads;
  std::atomic<int> misses{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (long long i = 0; i < 2000; ++i) {
        const long long key = t * 100000 + i;
        map.Insert(key, key * 2);
        long long value = 0;
        if (map.Search(key, value).Failed() || value != key * 2) ++misses;
        if (map.Search(((t + 1) % 8) * 100000 + 100000 - 1, value).IsSuccess()) ++misses;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(map.Size(), 8u * 2000u + 1u);
}

TEST(ArchiveClone, AlignUpRoundsToTheUnit) {
  EXPECT_EQ(Archive::AlignUp<unsigned long>(4097, 4096), 8192u);
  EXPECT_EQ(Archive::AlignUp<unsigned long>(4096, 4096), 4096u);
  EXPECT_EQ(Archive::AlignUp<unsigned long>(0, 4096), 0u);
  EXPECT_EQ(Archive::AlignUp<unsigned long>(13, 8), 16u);
}

}  // namespace clone_test
