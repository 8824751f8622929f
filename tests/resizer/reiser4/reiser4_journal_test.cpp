#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "resizer/errors.h"
#include "resizer/reiser4/reiser4_format.h"
#include "tests/resizer/reiser4/reiser4_fixture.h"

namespace reiser4_journal_test {

using namespace Reiser4Test;

// The root directory's leaf, and where its stat data keeps the mtime: a
// changed copy of it is still a node fsck.reiser4 accepts.
constexpr unsigned long long kLeaf = 24;
constexpr unsigned int kMtime = 56;

std::string Patch(unsigned long long wandered, const char* hex) {
  return "\"" + std::to_string(wandered) + "\": {\"patch\": [[" + std::to_string(kMtime) + ", \"" + hex + "\"]]}";
}

// The fixture imaged by used blocks, written into a zeroed image of
// `bytes` (0: the fixture's size) and fixed after the restore.
struct Restored {
  std::string path;
  resizer::Bitmap imaged;
  unsigned long long fixWrites = 0;
};

Restored ImageAndRestore(const Testing::TempDir& dir, const std::string& fixture, unsigned int targetSector = 512) {
  Restored r;
  r.path = ZeroImage(dir, "restored.img", std::filesystem::file_size(fixture));
  auto from = Testing::FileDisk::Open(fixture);
  auto to = Testing::FileDisk::Open(r.path, targetSector);
  FormatParameters format;
  try {
    auto src = Open(from.get());
    src->ReadControlStructures(0, nullptr);
    src->GetBitmap(r.imaged);
    auto dst = Place(to.get());
    dst->CalculateParameters(format, src.get());
    dst->Resize(src.get());
    auto fix = Place(to.get());
    fix->FixAfterRestore(format);
    r.fixWrites = fix->GetSectorsWritten();
    EXPECT_EQ(fix->LastFlushed(), fix->LastCommitted());
  } catch (const Common::Error& e) {
    const Common::WString text = e.GetText();
    ADD_FAILURE() << std::hex << "0x" << e.GetCode() << ": " << std::string(text.begin(), text.end());
  }
  return r;
}

// fsck.reiser4's own replay, on a copy of the fixture.
std::string OracleReplay(const Testing::TempDir& dir, const std::string& fixture, std::string* out) {
  const std::string path = Copy(dir, fixture, "oracle.img");
  Fsck(path, out);
  return path;
}

// Every block the oracle's bitmap marks used, but the journal header and
// footer (which the two close in different ways), is equal in both.
void ExpectHomesEqual(const std::string& oracle, const std::string& ours, unsigned long long blocks) {
  const resizer::Bitmap used = BlockMap(oracle, blocks);
  for (unsigned long long b = 0; b < blocks; ++b) {
    if (!used.Get(b) || b == 19 || b == 20) continue;
    EXPECT_EQ(Block(oracle, b), Block(ours, b)) << "block " << b;
  }
}

std::string Journal(const std::string& path) { return Debugfs(path, "-j"); }

// One transaction logging the root directory's leaf: the image keeps the
// copy, the head and the record instead of the stale leaf, and the replay
// after the restore leaves what fsck.reiser4's replay leaves.
TEST(Reiser4Journal, OneTransactionIsImagedAndReplayed) {
  Testing::TempDir dir;
  const std::string fixture = MakeImage(dir, "fs.img", 64);
  WriteJournal(dir, fixture,
               R"({"transactions": [{"head": 101, "records": [102], "entries": [[24, 100]]}], "content": {)" +
                   Patch(100, "01020304") + "}}");
  const std::string listed = Journal(fixture);
  EXPECT_NE(listed.find("last commited:\t101"), std::string::npos) << listed;
  EXPECT_NE(listed.find("24 -> 100"), std::string::npos) << listed;

  const Restored r = ImageAndRestore(dir, fixture);
  EXPECT_TRUE(r.imaged.Get(100));
  EXPECT_TRUE(r.imaged.Get(101));
  EXPECT_TRUE(r.imaged.Get(102));
  EXPECT_FALSE(r.imaged.Get(kLeaf));
  EXPECT_EQ(Block(r.path, kLeaf), Block(fixture, 100));

  std::string fsck;
  const std::string oracle = OracleReplay(dir, fixture, &fsck);
  EXPECT_NE(fsck.find("1 transactions replayed"), std::string::npos) << fsck;
  ExpectHomesEqual(oracle, r.path, 16384);

  // The journal is closed at the committed head; the bitmap has the leaf
  // used and the journal's blocks free again; fsck finds nothing to do.
  const std::string closed = Journal(r.path);
  EXPECT_NE(closed.find("last flushed:\t101"), std::string::npos) << closed;
  resizer::Bitmap onDisk = BlockMap(r.path, 16384);
  EXPECT_TRUE(onDisk.Get(kLeaf));
  EXPECT_FALSE(onDisk.Get(100) || onDisk.Get(101) || onDisk.Get(102));
  EXPECT_EQ(Fsck(r.path, &fsck), 0) << fsck;
  EXPECT_TRUE(Consistent(fsck)) << fsck;
  EXPECT_EQ(fsck.find("replayed"), std::string::npos) << fsck;

  // A second pass finds the journal replayed and writes nothing.
  {
    auto disk = Testing::FileDisk::Open(r.path);
    auto again = Place(disk.get());
    again->FixAfterRestore(FormatParameters());
    EXPECT_EQ(again->GetSectorsWritten(), 0u);
  }

  // Restored onto 4096-byte sectors, where a block is one sector.
  const Restored wide = ImageAndRestore(dir, fixture, 4096);
  EXPECT_EQ(Block(wide.path, kLeaf), Block(fixture, 100));
  EXPECT_NE(Journal(wide.path).find("last flushed:\t101"), std::string::npos);
}

// A transaction of many blocks, so that the log pass's cache of 128 blocks
// wraps (and writes what it holds) while the bitmap block, the footer or
// the format superblock is loaded for an edit: the edit still lands.
TEST(Reiser4Journal, EditsLandWhenTheCacheWraps) {
  Testing::TempDir dir;
  const std::string base = MakeImage(dir, "base.img", 64);
  for (unsigned int homes = 123; homes <= 125; ++homes) {
    const std::string fixture = Copy(dir, base, "fs.img");
    std::string entries;
    for (unsigned int i = 0; i < homes; ++i)
      entries += (i == 0 ? "" : ", ") + std::string("[") + std::to_string(1000 + i) + ", " + std::to_string(2000 + i) +
                 "]";
    WriteJournal(dir, fixture,
                 R"({"transactions": [{"head": 101, "records": [102], "free": 16000, "entries": [)" + entries +
                     "]}]}");
    const Restored r = ImageAndRestore(dir, fixture);
    const std::string closed = Journal(r.path);
    EXPECT_NE(closed.find("last flushed:\t101"), std::string::npos) << homes << closed;
    EXPECT_EQ(SuperFields(r.path).at("free blocks"), "16000") << homes;
    const resizer::Bitmap onDisk = BlockMap(r.path, 16384);
    EXPECT_TRUE(onDisk.Get(1000) && onDisk.Get(1000 + homes - 1)) << homes;
  }
}

// Header and footer naming the same head: the journal is not looked at.
TEST(Reiser4Journal, FlushedJournalIsLeftAlone) {
  Testing::TempDir dir;
  const std::string fixture = MakeImage(dir, "fs.img", 64);
  WriteJournal(dir, fixture,
               R"({"flushed": 101, "transactions": [{"head": 101, "records": [102], "entries": [[24, 100]]}],
                   "content": {)" + Patch(100, "01020304") + "}}");
  const Restored r = ImageAndRestore(dir, fixture);
  EXPECT_TRUE(r.imaged.Get(kLeaf));
  EXPECT_FALSE(r.imaged.Get(100) || r.imaged.Get(101) || r.imaged.Get(102));
  EXPECT_EQ(r.fixWrites, 0u);
  EXPECT_EQ(Block(r.path, kLeaf), Block(fixture, kLeaf));
}

struct TwoCase {
  const char* name;
  const char* json;
  // What the leaf holds after the replay: the copy at this block.
  unsigned long long leafFrom;
  // What fsck.reiser4 says it replayed; none where it decides otherwise
  // (it refuses a wandered block used by two transactions).
  const char* replayed;
  std::set<unsigned long long> imaged, notImaged;
};

class Reiser4TwoTransactions : public ::testing::TestWithParam<TwoCase> {};

// Two transactions: the newer copy of a home logged twice wins, as in
// fsck.reiser4's replay; a transaction that fails its check is dropped with
// every newer one.
TEST_P(Reiser4TwoTransactions, ReplayAgreesWithFsck) {
  const TwoCase& c = GetParam();
  Testing::TempDir dir;
  const std::string fixture = MakeImage(dir, "fs.img", 64);
  WriteJournal(dir, fixture,
               std::string(R"({"transactions": [)") + c.json + R"(], "content": {)" + Patch(100, "01020304") + ", " +
                   Patch(103, "05060708") + "}}");
  const Restored r = ImageAndRestore(dir, fixture);
  for (unsigned long long b : c.imaged) EXPECT_TRUE(r.imaged.Get(b)) << b;
  for (unsigned long long b : c.notImaged) EXPECT_FALSE(r.imaged.Get(b)) << b;
  EXPECT_EQ(Block(r.path, kLeaf), Block(fixture, c.leafFrom));

  std::string fsck;
  if (c.replayed != nullptr) {
    const std::string oracle = OracleReplay(dir, fixture, &fsck);
    EXPECT_NE(fsck.find(c.replayed), std::string::npos) << fsck;
    ExpectHomesEqual(oracle, r.path, 16384);
  }
  EXPECT_EQ(Fsck(r.path, &fsck), 0) << fsck;
  EXPECT_TRUE(Consistent(fsck)) << fsck;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Reiser4TwoTransactions,
    ::testing::Values(
        TwoCase{"one_home_two_copies",
                R"({"head": 101, "records": [102], "entries": [[24, 100]]},
                   {"head": 104, "records": [105], "entries": [[24, 103]]})",
                103, "2 transactions replayed", {100, 101, 102, 103, 104, 105}, {kLeaf}},
        TwoCase{"one_home_one_copy",
                R"({"head": 101, "records": [102], "entries": [[24, 103]]},
                   {"head": 104, "records": [105], "entries": [[24, 103]]})",
                103, nullptr, {101, 102, 103, 104, 105}, {kLeaf}},
        TwoCase{"newer_record_broken",
                R"({"head": 101, "records": [102], "entries": [[24, 100]]},
                   {"head": 104, "records": [105], "entries": [[24, 103]], "record_magic": "LogMagc0"})",
                100, "1 transactions replayed", {100, 101, 102, 104}, {kLeaf, 103, 105}},
        TwoCase{"newer_copy_outside_the_data_area",
                R"({"head": 101, "records": [102], "entries": [[24, 100]]},
                   {"head": 104, "records": [105], "entries": [[23, 5]]})",
                100, "1 transactions replayed", {100, 101, 102, 104, 105}, {kLeaf}}),
    [](const auto& param) { return std::string(param.param.name); });

// An inconsistent older transaction: the newer ones were committed on top
// of it, so nothing is replayed and the image keeps the homes.
TEST(Reiser4Journal, BrokenOlderTransactionDropsEveryNewerOne) {
  Testing::TempDir dir;
  const std::string fixture = MakeImage(dir, "fs.img", 64);
  WriteJournal(dir, fixture,
               R"({"transactions": [{"head": 101, "records": [102], "entries": [[24, 100]], "record_magic": "Broken!!"},
                                    {"head": 104, "records": [105], "entries": [[24, 103]]}],
                   "content": {)" + Patch(100, "01020304") + ", " + Patch(103, "05060708") + "}}");
  const Restored r = ImageAndRestore(dir, fixture);
  // The homes are kept; of the journal only the heads and the sound
  // records, so that the restored copy's pass drops the same transactions.
  EXPECT_TRUE(r.imaged.Get(kLeaf));
  for (unsigned long long b : {100, 102, 103}) EXPECT_FALSE(r.imaged.Get(b)) << b;
  for (unsigned long long b : {101, 104, 105}) EXPECT_TRUE(r.imaged.Get(b)) << b;
  EXPECT_EQ(Block(r.path, kLeaf), Block(fixture, kLeaf));
  std::string fsck;
  EXPECT_EQ(Fsck(r.path, &fsck), 0) << fsck;
  EXPECT_TRUE(Consistent(fsck)) << fsck;
}

// Previous links that run in a circle never reach the flushed head: the
// walk stops at the head it meets twice.
TEST(Reiser4Journal, CycleOfPreviousLinksIsRefused) {
  Testing::TempDir dir;
  const std::string fixture = MakeImage(dir, "fs.img", 64);
  WriteJournal(dir, fixture,
               R"({"transactions": [{"head": 101, "records": [102], "entries": [[24, 100]], "prev": 104},
                                    {"head": 104, "records": [105], "entries": [[24, 103]]}]})");
  auto disk = Testing::FileDisk::Open(fixture);
  auto p = Open(disk.get());
  try {
    p->ReadControlStructures(0, nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), resizer::kInternalError);
    const Common::WString text = e.GetText();
    EXPECT_EQ(std::string(text.begin(), text.end()), "Internal error: Log replay: invalid log format");
  }
  EXPECT_EQ(CodeOf([&] { Place(disk.get())->FixAfterRestore(FormatParameters()); }), resizer::kInternalError);
}

// A transaction that logs a bitmap block whose copy marks one more block
// used (and, as a commit's bitmap may, the journal's own blocks): that block
// is imaged, since the home bitmap does not know it yet, and after the
// replay the home bitmap is the copy with the replay's edits made on it.
TEST(Reiser4Journal, LoggedBitmapBlockIsReadFromItsCopy) {
  Testing::TempDir dir;
  const std::string fixture = MakeImage(dir, "fs.img", 64);
  WriteJournal(dir, fixture,
               R"({"transactions": [{"head": 101, "records": [102], "entries": [[24, 100], [18, 106]]}],
                   "content": {)" + Patch(100, "01020304") +
                   R"(, "106": {"mark": [300, 100, 101, 102, 106]}}})");
  const Restored r = ImageAndRestore(dir, fixture);
  EXPECT_TRUE(r.imaged.Get(300));
  EXPECT_TRUE(r.imaged.Get(106));
  EXPECT_FALSE(r.imaged.Get(kLeaf));
  EXPECT_EQ(Block(r.path, kLeaf), Block(fixture, 100));

  resizer::Bitmap expected;
  expected.Init(16384, 0);
  expected.SetRange(0, 25, true);
  expected.Set(300, true);
  EXPECT_EQ(FirstDifference(BlockMap(r.path, 16384), expected), ~0ull);
  std::vector<unsigned char> bitmap = Block(r.path, 18);
  EXPECT_TRUE(resizer::reiser4::BitmapChecksumValid(bitmap.data()));

  // fsck.reiser4 replays the same contents (it leaves the journal's blocks
  // marked in the bitmap, where the replay here frees them).
  std::string fsck;
  const std::string oracle = OracleReplay(dir, fixture, &fsck);
  EXPECT_NE(fsck.find("1 transactions replayed"), std::string::npos) << fsck;
  EXPECT_EQ(Block(oracle, 18), Block(fixture, 106));
  EXPECT_EQ(Block(oracle, kLeaf), Block(r.path, kLeaf));
}

}  // namespace
