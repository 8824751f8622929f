// The archive facade end to end: a real tree made with coreutils and attr
// is backed up into a new archive, changed, appended to (incremental, and a
// differential on top), opened again and every point copied out of its
// directory, each checked with diff -r, stat and getfattr against the tree
// as it was; the independent decoder reads every point. Encryption with a
// password and with a certificate alone, key recovery, and the refusals
// (older archives, files that are no archive, a store without blocks, the
// reading operations of an archiver).

#include "archive/facade.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/dedup_store.h"
#include "archive/errors.h"
#include "archive/layout.h"
#include "archive/restorer.h"
#include "archive_test_util.h"
#include "key_test_util.h"
#include "backup/crypt/recover.h"
#include "common/text.h"
#include "file/backup/advanced_copy.h"
#include "file/file_error.h"
#include "file/unix/confined_dir.h"
#include "file/unix/posix_dir.h"
#include "pit_test_util.h"
#include "testing/memory_file.h"
#include "testing/temp_dir.h"

namespace facade_test {

using ArchiveTest::Quote;
using ArchiveTest::Recover;
using ArchiveTest::Text;
using ArchiveTest::W;

std::vector<unsigned int> Codes(const Common::Error& error) {
  std::vector<unsigned int> codes;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) codes.push_back(e.GetCode());
  return codes;
}

constexpr CompressionLevel kLevel = static_cast<CompressionLevel>(4);

// Backs `source` up through the facade's creator into `file`.
Common::Error CreateInto(Testing::MemoryFile& file, const std::string& source,
                         const Crypto::EncryptionParameters* parameters = nullptr, unsigned int options = 0) {
  Common::Error error;
  std::unique_ptr<Archive::Creator> creator = Archive::Create(&file, kLevel, &error);
  if (!creator || error.Failed()) return error;
  creator->SetDescription(W(u"first"));
  if (parameters) {
    error = creator->SetEncryptionParameters(*parameters);
    if (error.Failed()) return error;
  }
  posix_dir dir(source);
  std::unique_ptr<Archive::Activity> activity =
      creator->Backup(&dir, {}, error, options, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!activity) return error;
  return activity->Execute();
}

Common::Error AppendTo(Testing::MemoryFile& file, const std::string& source, Archive::IncrementType type,
                       const std::vector<unsigned char>* key = nullptr, unsigned int options = 0) {
  Common::Error error;
  std::unique_ptr<Archive::Archiver> archiver = Archive::Append(&file, kLevel, type, &error);
  if (!archiver) return error.Failed() ? error : Common::Error(COMMON_LOCATION, File::kNotFound);
  if (key) {
    error = archiver->SetRecoveredKey(*key);
    if (error.Failed()) return error;
  }
  archiver->SetDescription(W(u"next"));
  posix_dir dir(source);
  std::unique_ptr<Archive::Activity> activity =
      archiver->Backup(&dir, {}, error, options, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!activity) return error;
  return activity->Execute();
}

// What the tools say of a tree, relative to its top. Hard-link groups are
// left out: copying a point out through its directory makes one file per
// name.
std::string Describe(const std::string& top) {
  return Testing::Capture("cd " + Quote(top) +
                          " && find . -mindepth 1 ! -type l -exec stat -c '%n %F %a %u %g %s %Y' {} + | LC_ALL=C sort"
                          " && find . -type l -exec sh -c 'printf \"%s -> %s\\n\" \"$1\" \"$(readlink \"$1\")\"' _ {} \\;"
                          " | LC_ALL=C sort"
                          " && getfattr -R -d -e hex . 2>/dev/null | LC_ALL=C sort");
}

// The tree, its saved copies and the archives; made once per program.
struct Built {
  Testing::TempDir temp;
  std::string src, ref0, ref1;
  std::string plain;  // points 0 (full) and 1 (incremental)
  std::string diff;   // the same plus point 2 (differential)
  bool ok = false;
  std::string why;
};

const Built& TheArchives() {
  // Goes at the program's end, and its folder with it.
  static const std::unique_ptr<Built> built = [] {
    auto b = std::make_unique<Built>();
    const std::string missing = Testing::MissingPrograms(
        {"mkdir", "printf", "head", "ln", "mkfifo", "chmod", "touch", "setfattr", "getfattr", "find", "stat", "sort",
         "cp", "mv", "rm", "diff", "awk", "readlink", "python3", "jq"});
    if (!missing.empty()) {
      b->why = "missing " + missing;
      return b;
    }
    const std::string top = b->temp.Path();
    b->src = top + "/src";
    b->ref0 = top + "/ref0";
    b->ref1 = top + "/ref1";
    if (Testing::RunShell("cd " + Quote(top) +
                          " && mkdir -p src/d/e src/gone src/sticky && printf abcd > src/d/f && printf s > src/sticky/s"
                          " && head -c 300000 /dev/urandom > src/big && printf x > 'src/with space'"
                          " && printf y > src/d/e/g && printf w > src/gone/x && ln -s d src/link"
                          " && ln -s missing src/dangling && mkfifo src/fifo && printf h > src/h1"
                          " && ln src/h1 src/h2 && ln src/h1 src/d/h3 && chmod 640 src/d/f && chmod 711 src/d/e"
                          " && chmod 1777 src/sticky && setfattr -n user.colour -v blue src/d/f"
                          " && setfattr -n user.flag src/big && touch -d '2020-01-02 03:04:05' src/d/e/g"
                          " && cp -a src ref0") != 0) {
      b->why = "the tree could not be made (do extended attributes work here?)";
      return b;
    }
    Testing::MemoryFile first;
    Common::Error error = CreateInto(first, b->src);
    if (error.Failed()) {
      b->why = "the first backup failed: " + Text(error);
      return b;
    }
    if (Testing::RunShell("cd " + Quote(top) +
                          " && rm src/d/e/g && printf z > src/d/e/z && rm -r src/gone && printf new > src/d/added && mv src/big src/big2"
                          " && chmod 600 src/h1 && printf more >> src/d/f && setfattr -n user.colour -v red src/d/f"
                          " && setfattr -x user.flag src/big2 && mkdir src/sticky/now && printf n > src/sticky/now/n && rm src/h2"
                          " && ln src/d/f src/f-link && cp -a src ref1") != 0) {
      b->why = "the tree could not be changed";
      return b;
    }
    Testing::MemoryFile second(first.Data());
    error = AppendTo(second, b->src, Archive::kIncremental);
    if (error.Failed()) {
      b->why = "the incremental append failed: " + Text(error);
      return b;
    }
    b->plain = second.Data();
    Testing::MemoryFile third(b->plain);
    error = AppendTo(third, b->src, Archive::kDifferential);
    if (error.Failed()) {
      b->why = "the differential append failed: " + Text(error);
      return b;
    }
    b->diff = third.Data();
    b->ok = true;
    return b;
  }();
  return *built;
}

// Copies what point `number` holds (the entries of the backed-up folder)
// into a new folder `out`.
Common::Error CopyOut(Archive::Essence& essence, unsigned int number, const std::string& out) {
  const Archive::Pit* pit = nullptr;
  Common::Error error = essence.GetPit(number, pit);
  if (error.Failed()) return error;
  std::unique_ptr<ri_dir> root = pit->GetDir(Archive::Pit::kInDir);
  if (!root) return pit->GetError();
  if (Testing::RunShell("rm -rf " + Quote(out) + " && mkdir " + Quote(out)) != 0)
    return Common::Error(COMMON_LOCATION, File::kCreateError);
  posix_dir target(out);
  bool renamePending = false;
  return AdvancedCopyDirs(root.get(), &target, false, renamePending, nullptr);
}

// Restores point `number` through the facade's restore into a new, empty
// confined folder `out`.
Common::Error RestoreOut(Archive::Essence& essence, unsigned int number, const std::string& out,
                         unsigned int options = Archive::kRestoreCommonRoot, i_dir* contents = nullptr,
                         const Archive::FileFilterer* filterer = nullptr, const Archive::PathStrings* paths = nullptr) {
  if (Testing::RunShell("rm -rf " + Quote(out) + " && mkdir " + Quote(out)) != 0)
    return Common::Error(COMMON_LOCATION, File::kCreateError);
  Common::Error error;
  std::unique_ptr<confined_dir> target(confined_dir::Open(out, error));
  if (!target) return error;
  std::unique_ptr<Archive::Activity> activity =
      essence.Restore(number, target.get(), error, options, contents, filterer, nullptr, paths);
  if (!activity) return error.Failed() ? error : Common::Error(COMMON_LOCATION, File::kInvalidUsage);
  if (error.Failed()) return error;
  return activity->Execute();
}

// A restore also keeps the link counts, and the names of one hard-link
// group share an inode: the groups as lists of names.
std::string DescribeRestored(const std::string& top) {
  return Describe(top) +
         Testing::Capture("cd " + Quote(top) + " && find . -mindepth 1 -exec stat -c '%n %h' {} + | LC_ALL=C sort") +
         Testing::Capture("cd " + Quote(top) +
                          " && find . -links +1 ! -type d -printf '%i %P\\n' | LC_ALL=C sort | "
                          "awk '{ if (NR > 1 && $1 != last) printf \"\\n\"; printf \"%s \", $2; last = $1 }"
                          " END { if (NR) printf \"\\n\" }' | LC_ALL=C sort");
}

TEST(ArchiveFacade, EveryPointRestoredThroughTheFacadeEqualsTheTreeOfItsTimeWithItsHardLinks) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  Testing::MemoryFile file(b.diff);
  Common::Error error;
  std::unique_ptr<Archive::Essence> essence = Archive::Open(&file, &error);
  ASSERT_TRUE(essence) << Text(error);
  const std::string expected[3] = {b.ref0, b.ref1, b.ref1};
  // Both walks: in tree order, and in the order of the data in the archive.
  for (unsigned int order : {0u, Archive::kRestoreArchiveOrder}) {
    for (unsigned int number = 0; number < 3; ++number) {
      SCOPED_TRACE(testing::Message() << "point " << number << " options " << order);
      const std::string out = b.temp.Path() + "/restored";
      error = RestoreOut(*essence, number, out, Archive::kRestoreCommonRoot | order);
      ASSERT_TRUE(error.IsSuccess()) << Text(error);
      EXPECT_EQ(Testing::RunShell("diff -r --no-dereference -x fifo " + Quote(expected[number]) + " " + Quote(out)),
                0);
      const std::string restored = DescribeRestored(out);
      EXPECT_EQ(restored, DescribeRestored(expected[number]));
      const std::vector<std::string> groups =
          number == 0 ? std::vector<std::string>{"\nd/h3 h1 h2 \n"}
                      : std::vector<std::string>{"\nd/h3 h1 \n", "\nd/f f-link \n"};
      for (const std::string& group : groups) EXPECT_NE(restored.find(group), std::string::npos) << group;
      EXPECT_EQ(Testing::Capture("find " + Quote(out) + " -name '*~*' -o -name '*.TMP'"), "");
    }
  }
  // The archive file is only read.
  EXPECT_EQ(file.Data(), b.diff);
}

// Keeps every existing file whose name starts with "f".
class KeepF : public Archive::FileFilterer {
 public:
  bool ResolveDir(unsigned int, i_dir*, i_dir::iterator*, const unsigned short*, const unsigned short*) const override {
    return false;
  }
  bool ResolveFile(unsigned int mode, i_dir* dir, file_identifier* id, i_dir::iterator* entry,
                   const unsigned short* path) const override {
    ++asked;
    EXPECT_EQ(mode, 0u);
    EXPECT_TRUE(dir);
    EXPECT_FALSE(id);
    EXPECT_FALSE(path);
    const unsigned short* name = entry ? entry->FileName() : nullptr;
    return name && name[0] == u'f';
  }
  bool MatchMask(i_dir*, const unsigned short*, const unsigned short*) const override { return false; }
  mutable int asked = 0;
};

TEST(ArchiveFacade, AContentsFolderChoosesTheItemsAndAFilterKeepsExistingFiles) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  Testing::MemoryFile file(b.diff);
  Common::Error error;
  std::unique_ptr<Archive::Essence> essence = Archive::Open(&file, &error);
  ASSERT_TRUE(essence) << Text(error);

  // The point's own folder "d" as the contents: only its items come back.
  const Archive::Pit* pit = nullptr;
  ASSERT_TRUE(essence->GetPit(1, pit).IsSuccess());
  std::unique_ptr<ri_dir> top = pit->GetDir(Archive::Pit::kInDir);
  ASSERT_TRUE(top);
  std::unique_ptr<i_dir> d;
  std::unique_ptr<i_dir::iterator> it(top->GetIterator());
  for (; it && !it->IsErrorPending(); it->Next())
    if (Common::WString(it->FileName()) == W(u"d")) {
      d.reset(top->OpenDir(it.get()));
      break;
    }
  ASSERT_TRUE(d);
  const std::string out = b.temp.Path() + "/contents";
  error = RestoreOut(*essence, 1, out, Archive::kRestoreCommonRoot, d.get());
  ASSERT_TRUE(error.IsSuccess()) << Text(error);
  EXPECT_EQ(Testing::RunShell("diff -r --no-dereference " + Quote(b.ref1 + "/d") + " " + Quote(out)), 0);
  EXPECT_EQ(Describe(out), Describe(b.ref1 + "/d"));

  // Over a copy of the tree with two files changed, the filter keeps the
  // existing file it chooses and the other is restored.
  const std::string target = b.temp.Path() + "/filtered";
  ASSERT_EQ(Testing::RunShell("rm -rf " + Quote(target) + " && cp -a " + Quote(b.ref1) + " " + Quote(target) +
                              " && printf changed > " + Quote(target + "/d/f") + " && printf changed > " +
                              Quote(target + "/with space")),
            0);
  KeepF filter;
  std::unique_ptr<confined_dir> dir(confined_dir::Open(target, error));
  ASSERT_TRUE(dir) << Text(error);
  const Archive::PathStrings none;
  std::unique_ptr<Archive::Activity> activity = essence->Restore(
      1, dir.get(), error, Archive::kRestoreCommonRoot | Archive::kRestoreFilterExisting, nullptr, &filter, nullptr,
      &none);
  ASSERT_TRUE(activity) << Text(error);
  error = activity->Execute();
  ASSERT_TRUE(error.IsSuccess()) << Text(error);
  EXPECT_GT(filter.asked, 0);
  EXPECT_EQ(ArchiveTest::Slurp(target + "/d/f"), "changed");
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(b.ref1 + "/with space") + " " + Quote(target + "/with space")), 0);
  // The later name of a hard-link group replaces the existing one with a
  // link to the group's first file.
  EXPECT_EQ(Testing::Capture("stat -c %i " + Quote(target + "/h1")),
            Testing::Capture("stat -c %i " + Quote(target + "/d/h3")));
  EXPECT_EQ(Testing::Capture("stat -c %h " + Quote(target + "/h1")), "2\n");
  // Without an overwrite rule the filter is not asked.
  KeepF unasked;
  activity = essence->Restore(1, dir.get(), error, Archive::kRestoreCommonRoot, nullptr, &unasked, nullptr, nullptr);
  ASSERT_TRUE(activity) << Text(error);
  error = activity->Execute();
  ASSERT_TRUE(error.IsSuccess()) << Text(error);
  EXPECT_EQ(unasked.asked, 0);
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(b.ref1 + "/d/f") + " " + Quote(target + "/d/f")), 0);
}

TEST(ArchiveFacade, EveryPointOfAFullAnIncrementalAndADifferentialBackupCopiesOutAsTheTreeWas) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  const std::string was0 = Describe(b.ref0);
  const std::string was1 = Describe(b.ref1);
  ASSERT_NE(was0, was1);
  ASSERT_NE(was0.find("fifo"), std::string::npos);

  Testing::MemoryFile file(b.diff);
  Common::Error error;
  std::unique_ptr<Archive::Essence> essence = Archive::Open(&file, &error);
  ASSERT_TRUE(essence) << Text(error);
  EXPECT_TRUE(error.IsSuccess());
  EXPECT_FALSE(essence->IsEncrypted());
  unsigned int count = 0;
  ASSERT_TRUE(essence->GetPitNumber(&count).IsSuccess());
  ASSERT_EQ(count, 3u);

  const std::string out = b.temp.Path() + "/out";
  const std::string expected[3] = {b.ref0, b.ref1, b.ref1};
  for (unsigned int number = 0; number < count; ++number) {
    SCOPED_TRACE(number);
    error = CopyOut(*essence, number, out);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(Testing::RunShell("diff -r --no-dereference -x fifo " + Quote(expected[number]) + " " + Quote(out)), 0);
    EXPECT_EQ(Describe(out), Describe(expected[number]));
  }

  // The types and the parents: 0 full, 1 incremental on 0, 2 differential
  // on 0; the descriptions as set.
  const Archive::PitInfo* info = nullptr;
  ASSERT_TRUE(essence->GetPitInfo(2, info).IsSuccess());
  EXPECT_EQ(info->GetIncrementType(), Archive::kDifferential);
  EXPECT_EQ(info->GetDescription(), W(u"next"));
  const auto* two = dynamic_cast<const Archive::PitImpl*>(info);
  ASSERT_TRUE(two);
  Archive::PitImpl* parent = two->GetParentPit();
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->GetNumber(), 0u);
  ASSERT_TRUE(essence->GetPitInfo(1, info).IsSuccess());
  EXPECT_EQ(info->GetIncrementType(), Archive::kIncremental);
  ASSERT_TRUE(essence->GetPitInfo(0, info).IsSuccess());
  EXPECT_EQ(info->GetIncrementType(), Archive::kFull);
  EXPECT_EQ(info->GetDescription(), W(u"first"));
}

TEST(ArchiveFacade, TheDecoderReadsEveryPointWithoutGapsAndWithItsTypeAndEarlierTitles) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  const std::string path = b.temp.Path() + "/diff.arc";
  std::ofstream(path, std::ios::binary) << b.diff;
  // Each point on its own: a walk from its start reaches its header without
  // a gap or a bad chunk, and its region repeats the earlier titles.
  const std::string pits = Testing::Capture(
      "python3 " + Quote(ArchiveTest::Decoder()) + " --pits " + Quote(path) +
      " | jq -r '.pits[] | \"\\(.number) \\(.title.backup_type) \\(.title.version) \\(.gapless) \\(.region|join(\",\"))\"'");
  EXPECT_EQ(pits,
            "0 2 5.2 true e0,g,h\n"
            "1 0 5.2 true e1,e0,g,h\n"
            "2 1 5.2 true e2,e1,e0,g,h\n");
}

// Each point's item statuses against its base point's, as the decoder
// reads both: an item gone is removed (3), or removed earlier (4) when it
// was removed in the base already; one the base lacked or held removed is
// new (1); any other is unchanged (0) exactly when it keeps the base's
// data, else changed (2). Every item of the base stays in the point.
TEST(ArchiveFacade, EveryPointsStatusesFollowFromItsBasePointsItemsAndData) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  const std::string path = b.temp.Path() + "/statuses.arc";
  std::ofstream(path, std::ios::binary) << b.diff;
  std::vector<long long> starts;
  {
    std::istringstream in(Testing::Capture("python3 " + Quote(ArchiveTest::Decoder()) + " --pits " + Quote(path) +
                                           " | jq -r '.pits[].offset'"));
    for (long long offset = 0; in >> offset;) starts.push_back(offset);
  }
  ASSERT_EQ(starts.size(), 3u);
  struct Entry {
    unsigned status = 0;
    long long offset = 0;
    std::string content;
  };
  // Point `n` as the archive held it when it was the newest.
  auto items = [&](std::size_t n) {
    const std::string part = b.temp.Path() + "/part" + std::to_string(n);
    std::ofstream(part, std::ios::binary) << b.diff.substr(0, n + 1 < starts.size() ? starts[n + 1] : b.diff.size());
    const std::string out = b.temp.Path() + "/items" + std::to_string(n);
    EXPECT_EQ(Testing::RunShell("rm -rf " + Quote(out) + " && mkdir " + Quote(out)), 0);
    std::istringstream in(Testing::Capture("python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(part) +
                                           " --items " + Quote(out) + " --start " + std::to_string(starts[n]) +
                                           " | jq -r '.tree.entries[] | \"\\(.status) \\(.offset) \\(.content_item)\\t\\(.path)\"'"));
    std::map<std::string, Entry> read;
    Entry entry;
    std::string name;
    while (in >> entry.status >> entry.offset && std::getline(in, entry.content, '\t') && std::getline(in, name)) {
      entry.content.erase(0, entry.content.find_first_not_of(' '));
      read[name] = entry;
    }
    return read;
  };
  const std::map<std::string, Entry> full = items(0);
  ASSERT_GT(full.size(), 10u);
  for (const auto& [name, entry] : full) EXPECT_EQ(entry.status, 1u) << name;
  // The incremental point's base is the full one, and so is the
  // differential point's.
  for (std::size_t n : {1u, 2u}) {
    SCOPED_TRACE("point " + std::to_string(n));
    const std::map<std::string, Entry> point = items(n);
    std::map<unsigned, int> seen;
    for (const auto& [name, base] : full) EXPECT_EQ(point.count(name), 1u) << name;
    for (const auto& [name, entry] : point) {
      ++seen[entry.status];
      const auto base = full.find(name);
      const bool wasPresent = base != full.end() && base->second.status < 3;
      if (entry.status >= 3) {
        ASSERT_NE(base, full.end()) << name;
        EXPECT_EQ(entry.status, wasPresent ? 3u : 4u) << name;
      } else if (!entry.content.empty() && entry.content != name) {
        // A name of a hard-link group takes its data and status from the
        // group's content item.
        ASSERT_EQ(point.count(entry.content), 1u) << name;
        EXPECT_EQ(entry.status, point.at(entry.content).status) << name;
        EXPECT_EQ(entry.offset, point.at(entry.content).offset) << name;
      } else if (!wasPresent) {
        EXPECT_EQ(entry.status, 1u) << name;
      } else {
        EXPECT_EQ(entry.status, entry.offset == base->second.offset ? 0u : 2u) << name;
      }
    }
    // The changes between the backups show each kind.
    for (unsigned status : {0u, 1u, 2u, 3u}) EXPECT_GT(seen[status], 0) << status;
  }
}

TEST(ArchiveFacade, BackupsByBlocksAppendOverTheEarlierPointsBlocksAndCopyOutAsTheTreeWas) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  const unsigned int byBlocks = Archive::Backuper::kOptionByBlocks;
  Testing::MemoryFile file;
  Common::Error error = CreateInto(file, b.ref0, nullptr, byBlocks);
  ASSERT_TRUE(error.IsSuccess()) << Text(error);
  const std::size_t first = file.Data().size();
  error = AppendTo(file, b.ref1, Archive::kIncremental, nullptr, byBlocks);
  ASSERT_TRUE(error.IsSuccess()) << Text(error);
  EXPECT_GT(file.Data().size(), first);
  std::unique_ptr<Archive::Essence> essence = Archive::Open(&file, &error);
  ASSERT_TRUE(essence) << Text(error);
  const std::string out = b.temp.Path() + "/out-blocks";
  const std::string expected[2] = {b.ref0, b.ref1};
  for (unsigned int number = 0; number < 2; ++number) {
    SCOPED_TRACE(number);
    error = CopyOut(*essence, number, out);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(Describe(out), Describe(expected[number]));
    EXPECT_EQ(Testing::RunShell("diff -r --no-dereference -x fifo " + Quote(expected[number]) + " " + Quote(out)), 0);
  }
}

Crypto::EncryptionParameters Password(Crypto::Algorithm algorithm, const std::u16string& password,
                                      bool emptyFirst = false) {
  Crypto::EncryptionParameters parameters;
  parameters.algorithm = algorithm;
  if (emptyFirst) parameters.recipients.push_back(Crypto::Recipient{});
  Crypto::Recipient recipient;
  recipient.password = W(password.c_str());
  parameters.recipients.push_back(recipient);
  return parameters;
}

TEST(ArchiveFacade, APasswordProtectedArchiveOpensOnlyWithTheRecoveredKeyAndThenCopiesOutEqual) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  // A later key source's password counts as much as the first one's.
  const struct {
    const char* name;
    Crypto::EncryptionParameters parameters;
  } cases[] = {{"AES-256, first source", Password(Crypto::kAlgorithmAES256, u"secret")},
               {"AES-128, second source", Password(Crypto::kAlgorithmAES128, u"secret", true)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::MemoryFile file;
    Common::Error error = CreateInto(file, b.ref0, &c.parameters);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);

    std::unique_ptr<Archive::Essence> essence = Archive::Open(&file, &error);
    ASSERT_TRUE(essence) << Text(error);
    EXPECT_TRUE(essence->IsEncrypted());
    Testing::TempDir target;
    posix_dir targetDir(target.Path());
    std::unique_ptr<Archive::Activity> none =
        essence->Restore(0, &targetDir, error, 0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(none);
    EXPECT_EQ(error.GetCode(), File::kAccessDenied);
    none = essence->Verify(nullptr, error);
    EXPECT_FALSE(none);
    EXPECT_EQ(error.GetCode(), File::kAccessDenied);

    // A key of the wrong password is refused and changes nothing.
    std::vector<unsigned char> wrong = Recover(*essence, u"secret");
    ASSERT_FALSE(wrong.empty());
    wrong.back() ^= 1;
    EXPECT_EQ(Codes(essence->SetRecoveredKey(wrong)).front(), File::kAccessDenied);
    EXPECT_TRUE(essence->IsEncrypted());

    // Without the key the points' items cannot be read.
    const std::string out = b.temp.Path() + "/out-key";
    EXPECT_TRUE(CopyOut(*essence, 0, out).Failed());

    const std::vector<unsigned char> key = Recover(*essence, u"secret");
    error = essence->SetRecoveredKey(key);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_FALSE(essence->IsEncrypted());
    error = CopyOut(*essence, 0, out);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(Describe(out), Describe(b.ref0));
    EXPECT_EQ(Testing::RunShell("diff -r --no-dereference -x fifo " + Quote(b.ref0) + " " + Quote(out)), 0);
    // The restore reads the items through the decrypting view.
    const std::string restored = b.temp.Path() + "/restored-key";
    error = RestoreOut(*essence, 0, restored);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(DescribeRestored(restored), DescribeRestored(b.ref0));
    EXPECT_EQ(Testing::RunShell("diff -r --no-dereference -x fifo " + Quote(b.ref0) + " " + Quote(restored)), 0);

    // An appended point keeps the protection: it needs the key, and is
    // encrypted with it.
    Testing::MemoryFile appended(file.Data());
    EXPECT_EQ(Codes(AppendTo(appended, b.ref1, Archive::kIncremental)).front(), File::kAccessDenied);
    error = AppendTo(appended, b.ref1, Archive::kIncremental, &key);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    std::unique_ptr<Archive::Essence> again = Archive::Open(&appended, &error);
    ASSERT_TRUE(again) << Text(error);
    EXPECT_TRUE(again->IsEncrypted());
    ASSERT_TRUE(again->SetRecoveredKey(key).IsSuccess());
    error = CopyOut(*again, 1, out);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(Describe(out), Describe(b.ref1));
    // This point holds another folder than the first one, which it no
    // longer holds: its own folder comes back into the target as the
    // first point's did, and nothing of the first one's path with it.
    const std::string second = restored + "-1";
    error = RestoreOut(*again, 1, second);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(DescribeRestored(second), DescribeRestored(b.ref1));
    EXPECT_FALSE(std::ifstream(second + b.ref0 + "/d/f"));
    EXPECT_FALSE(std::ifstream(second + b.ref1 + "/d/f"));
  }
}

TEST(ArchiveFacade, ACertificateAloneProtectsTheArchiveAndNoKeySourceLeavesItClear) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  ASSERT_EQ(Testing::MissingPrograms({"openssl"}), "");
  Testing::TempDir keys;
  ASSERT_EQ(Testing::RunShell("cd " + Quote(keys.Path()) +
                              " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.der -outform DER"
                              " -days 2 -subj /CN=facade 2>/dev/null"),
            0);
  const std::string der = ArchiveTest::Slurp(keys.Path() + "/c.der");
  ASSERT_FALSE(der.empty());
  Crypto::EncryptionParameters parameters;
  parameters.algorithm = Crypto::kAlgorithmAES256;
  Crypto::Recipient recipient;
  recipient.certificate.assign(der.begin(), der.end());
  parameters.recipients.push_back(recipient);
  Testing::MemoryFile file;
  Common::Error error = CreateInto(file, b.ref0, &parameters);
  ASSERT_TRUE(error.IsSuccess()) << Text(error);
  std::unique_ptr<Archive::Essence> essence = Archive::Open(&file, &error);
  ASSERT_TRUE(essence) << Text(error);
  EXPECT_TRUE(essence->IsEncrypted());
  std::vector<unsigned char> information;
  ASSERT_TRUE(essence->GetKeyInformation(information).IsSuccess());
  std::unique_ptr<Crypto::RecoverKeyProcessor> processor;
  ASSERT_TRUE(Crypto::CreateRecoverKeyProcessor(information, processor).IsSuccess());
  EXPECT_TRUE(processor->PrivateKeyRequired());

  // No key source, and a source with neither password nor certificate:
  // clear, with access at once and the empty password's check value.
  const Crypto::EncryptionParameters clear[] = {Crypto::EncryptionParameters{},
                                                Password(Crypto::kAlgorithmAES256, u"")};
  for (const Crypto::EncryptionParameters& p : clear) {
    Testing::MemoryFile plain;
    error = CreateInto(plain, b.ref0, &p);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    std::unique_ptr<Archive::Essence> opened = Archive::Open(&plain, &error);
    ASSERT_TRUE(opened) << Text(error);
    EXPECT_FALSE(opened->IsEncrypted());
    ASSERT_TRUE(opened->GetKeyInformation(information).IsSuccess());
    EXPECT_EQ(information, (std::vector<unsigned char>{2, 0, 0, 0, 0}));
    }
}

TEST(ArchiveFacade, AnUnsupportedAlgorithmIsAnErrorAndTheCreatorThenGivesNoActivity) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  Testing::MemoryFile file;
  Common::Error error;
  std::unique_ptr<Archive::Creator> creator = Archive::Create(&file, kLevel, &error);
  ASSERT_TRUE(creator);
  error = creator->SetEncryptionParameters(Password(static_cast<Crypto::Algorithm>(77), u"secret"));
  EXPECT_EQ(Codes(error).front(), File::kBackupError) << Text(error);
  EXPECT_GE(Codes(error).size(), 2u);
  posix_dir dir(b.ref0);
  std::unique_ptr<Archive::Activity> activity =
      creator->Backup(&dir, {}, error, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(activity);
  EXPECT_EQ(error.GetCode(), File::kBackupError);
  EXPECT_TRUE(file.Data().empty());
  // Parameters asking for nothing make it usable again, in the clear.
  ASSERT_TRUE(creator->SetEncryptionParameters(Crypto::EncryptionParameters{}).IsSuccess());
  activity = creator->Backup(&dir, {}, error, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(activity) << Text(error);
  EXPECT_TRUE(activity->Execute().IsSuccess());
}

// A store that must never be reached: the refusals come first.
class UnusedStore : public RaderidaVedavid::StorageWriter {
 public:
  Common::Error Put(RaderidaVedavid::ItemList&) override {
    ADD_FAILURE() << "the store was written";
    return Common::Error();
  }
  Common::Error Finish() override {
    ADD_FAILURE() << "the store was finished";
    return Common::Error();
  }
};

TEST(ArchiveFacade, RefusalsOfOlderAndNewerArchivesFilesThatAreNoArchiveAndAStoreWithoutBlocks) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  ASSERT_FALSE(ArchiveTest::BuiltArchives().empty());

  // An archive of the older generation is read, never appended to.
  {
    Testing::MemoryFile older(ArchiveTest::Built("walk-3.5"));
    Common::Error error;
    EXPECT_TRUE(Archive::Open(&older, &error)) << Text(error);
    std::unique_ptr<Archive::Archiver> archiver = Archive::Append(&older, kLevel, Archive::kIncremental, &error);
    EXPECT_FALSE(archiver);
    EXPECT_EQ(Codes(error), (std::vector<unsigned int>{Archive::kArchiveCorrupted, Archive::kVersionViolation}))
        << Text(error);
    const Common::Error cause = error.GetSuberror();
    EXPECT_EQ(Common::WStringToUtf8(cause.GetWString("Version")), "3.5");
    EXPECT_EQ(Common::WStringToUtf8(cause.GetWString("CurrentVersion")), "5.3");
  }
  // One of a newer version is neither read nor appended to: its chunks may
  // be framed in ways this reader would take for damage.
  for (const char* name : {"walk-5.4", "walk-6.0"}) {
    SCOPED_TRACE(name);
    const std::string bytes = ArchiveTest::Built(name);
    Testing::MemoryFile newer(bytes);
    Common::Error error;
    EXPECT_FALSE(Archive::Open(&newer, &error));
    EXPECT_EQ(Codes(error), (std::vector<unsigned int>{Archive::kArchiveCorrupted, Archive::kVersionViolation}))
        << Text(error);
    EXPECT_EQ(Common::WStringToUtf8(error.GetSuberror().GetWString("Version")), std::string(name).substr(5));
    EXPECT_EQ(Common::WStringToUtf8(error.GetSuberror().GetWString("CurrentVersion")), "5.3");
    EXPECT_FALSE(Archive::Append(&newer, kLevel, Archive::kIncremental, &error));
    EXPECT_EQ(error.GetSuberror().GetCode(), Archive::kVersionViolation) << Text(error);
    EXPECT_EQ(newer.Data(), bytes);
  }
  // No archive at all: none, and no error to report.
  for (const std::string& bytes : {std::string(4096, 'x'), std::string("just some text\n")}) {
    Testing::MemoryFile notAnArchive(bytes);
    Common::Error error(COMMON_LOCATION, 1);
    EXPECT_FALSE(Archive::Open(&notAnArchive, &error));
    EXPECT_TRUE(error.IsSuccess()) << Text(error);
    error = Common::Error(COMMON_LOCATION, 1);
    EXPECT_FALSE(Archive::Append(&notAnArchive, kLevel, Archive::kIncremental, &error));
  }
  // A deduplicating store takes blocks only.
  UnusedStore store;
  Testing::MemoryFile file;
  Common::Error error;
  std::unique_ptr<Archive::Creator> creator = Archive::Create(&file, kLevel, &error);
  creator->SetStorageWriter(store);
  posix_dir dir(b.ref0);
  EXPECT_FALSE(creator->Backup(&dir, {}, error, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(error.GetCode(), File::kInvalidUsage);
  EXPECT_TRUE(file.Data().empty());

  Testing::MemoryFile appended(b.plain);
  std::unique_ptr<Archive::Archiver> archiver = Archive::Append(&appended, kLevel, Archive::kIncremental, &error);
  ASSERT_TRUE(archiver) << Text(error);
  archiver->SetStorageWriter(store);
  EXPECT_FALSE(archiver->Backup(&dir, {}, error, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(error.GetCode(), File::kInvalidUsage);
  EXPECT_EQ(appended.Data(), b.plain);
}

TEST(ArchiveFacade, AnArchiverAnswersUnsupportedToReadingOperationsAndKeepsTheArchivesProtection) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  Testing::MemoryFile file(b.plain);
  Common::Error error;
  std::unique_ptr<Archive::Archiver> archiver = Archive::Append(&file, kLevel, Archive::kIncremental, &error);
  ASSERT_TRUE(archiver) << Text(error);
  EXPECT_FALSE(archiver->IsEncrypted());
  Testing::TempDir target;
  posix_dir targetDir(target.Path());
  EXPECT_FALSE(archiver->Restore(0, &targetDir, error, 0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(error.GetCode(), File::kUnsupported);
  EXPECT_FALSE(archiver->Verify(nullptr, error));
  EXPECT_EQ(error.GetCode(), File::kUnsupported);
  EXPECT_FALSE(archiver->VerifyPits(nullptr, {0}, error));
  EXPECT_EQ(error.GetCode(), File::kUnsupported);
  Testing::MemoryFile copy;
  EXPECT_FALSE(archiver->Clone(&copy, kLevel, {}, {}, nullptr, error, nullptr, false, 0, false, nullptr));
  EXPECT_EQ(error.GetCode(), File::kUnsupported);
  EXPECT_EQ(archiver->SetEncryptionParameters(Password(Crypto::kAlgorithmAES256, u"x")).GetCode(),
            File::kUnsupported);

  // A point that is not there: the reading error twice over the depository's.
  const Archive::Pit* pit = nullptr;
  error = archiver->GetPit(7, pit);
  EXPECT_FALSE(pit);
  const std::vector<unsigned int> codes = Codes(error);
  ASSERT_GE(codes.size(), 3u) << Text(error);
  EXPECT_EQ(codes[0], File::kReadError);
  EXPECT_EQ(codes[1], File::kReadError);
  EXPECT_EQ(file.Data(), b.plain);
}

}  // namespace facade_test
