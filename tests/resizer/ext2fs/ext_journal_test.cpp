// The ext journal replayed in memory, against e2fsck's own replay of the
// same journals written by debugfs, and orphans.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/journal_replay_disk.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ext2fs/ext_fixture.h"
#include "testing/cat.h"

namespace ext_journal_test {

using ExtTest::Quote;

std::vector<unsigned char> Pattern(unsigned int bytes, unsigned char seed) {
  std::vector<unsigned char> v(bytes);
  for (unsigned int i = 0; i < bytes; ++i) v[i] = static_cast<unsigned char>(seed * 37 + i * 11);
  return v;
}

// Home blocks that logdump names.
std::set<unsigned long long> LoggedHomes(const std::string& path) {
  std::set<unsigned long long> homes;
  std::istringstream in(Testing::Capture("debugfs -R 'logdump -a' " + Quote(path) + " 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find("FS block ");
    if (at != std::string::npos) homes.insert(std::stoull(line.substr(at + 9)));
  }
  return homes;
}

struct Journal {
  const char* name;
  const char* args;
  // debugfs requests; H0 to H3 are free blocks of the last group, files F1
  // to F3 hold patterns, F4 starts with the journal magic, F5 is the
  // descriptor block at block 2 with a spare byte changed.
  const char* requests;
  std::vector<int> changed;  // H blocks the replay must show, -1 for block 2
  unsigned int incompat = 0;  // journal incompatible features to set afterwards
  // Written by hand instead of debugfs, which never wraps its log: the log
  // starts this many blocks before its end, and transaction t logs the H
  // blocks of wrapped[t] with the contents of F(t + 1).
  unsigned int wrapFromEnd = 0;
  std::vector<std::vector<int>> wrapped = {};
};

const Journal kJournals[] = {
    {"committed", "-t ext3 -b 1024", "jo\njw -b H0,H1,H2 F1\njc", {0, 1, 2}},
    {"revoke_then_relog", "-t ext3 -b 1024",
     "jo\njw -b H0,H1,H2 F1\njw -r H1\njw -b H2 F2\njw -r H0\njw -b H0 F3\njc", {0, 2}},
    {"uncommitted_tail", "-t ext3 -b 1024", "jo\njw -b H0,H1,H2 F1\njw -c -b H3 F2\njc", {0, 1, 2}},
    {"escaped", "-t ext3 -b 1024", "jo\njw -b H1 F4\njc", {1}},
    {"ext4_64bit", "-t ext4 -O ^metadata_csum -b 4096", "jo\njw -b H0,H1,H2 F1\njc", {0, 1, 2}},
    {"metadata", "-t ext3 -b 1024", "jo\njw -b 2 F5\njc", {-1}},
    {"commit_checksums", "-t ext3 -b 1024", "jo -c\njw -b H0,H1 F1\njw -b H2 F2\njc", {0, 1, 2}},
    {"async_commit_checksums", "-t ext3 -b 1024", "jo -c\njw -b H0,H1 F1\njw -b H2 F2\njc", {0, 1, 2}, 0x5},
    // The copies of the first transaction go on at the log's first block.
    {"wrap_inside_a_transaction", "-t ext3 -b 1024", "", {0, 1, 2}, 0, 2, {{0, 1, 2}, {0}}},
    // The second transaction's descriptor is the log's first block.
    {"wrap_between_transactions", "-t ext3 -b 1024", "", {0, 1, 2}, 0, 3, {{0}, {1, 2}}},
    {"wrap_ext4_64bit", "-t ext4 -O ^metadata_csum -b 4096", "", {0, 1, 2}, 0, 2, {{0, 1, 2}, {0}}},
};

void StoreBE32(std::vector<unsigned char>& block, std::size_t at, unsigned int value) {
  Common::StoreBE32(block.data() + at, value);
}
unsigned int LoadBE32(const std::vector<unsigned char>& block, std::size_t at) {
  return Common::LoadBE32(block.data() + at);
}

// Writes committed transactions into the journal of `path` the way the
// kernel's jbd2 lays them out (descriptor with tags, the copies, a commit
// block; the position wraps from the log's end to its first block), starting
// `fromEnd` blocks before the log's end, then marks the volume as needing
// recovery. `homes[t]` are the home blocks of transaction t, `copies[t]`
// their contents.
void WriteWrappedJournal(const Testing::TempDir& dir, const std::string& path, unsigned int bs,
                         unsigned int fromEnd, const std::vector<std::vector<unsigned long long>>& homes,
                         const std::vector<std::vector<std::vector<unsigned char>>>& copies) {
  // The journal's logical blocks as debugfs maps them.
  std::map<unsigned int, unsigned long long> where;
  auto locate = [&](const std::vector<unsigned int>& logical) {
    std::vector<std::string> requests;
    for (unsigned int l : logical) requests.push_back("bmap <8> " + std::to_string(l));
    const auto answers = ExtTest::Debugfs(dir, path, requests);
    for (std::size_t i = 0; i < logical.size(); ++i) where[logical[i]] = std::stoull(answers.at(i));
  };
  locate({0});
  auto jsb = Testing::ReadFile(path, where[0] * bs, bs);
  ASSERT_EQ(LoadBE32(jsb, 0), 0xC03B3998u);
  const unsigned int maxLen = LoadBE32(jsb, 16), first = LoadBE32(jsb, 20);
  const bool wide = (LoadBE32(jsb, 40) & 0x2) != 0;
  unsigned int sequence = LoadBE32(jsb, 24);
  const unsigned int start = maxLen - fromEnd;
  {
    std::vector<unsigned int> used;
    unsigned int at = start;
    std::size_t blocks = 1;
    for (const auto& t : homes) blocks += t.size() + 2;
    for (std::size_t i = 0; i < blocks; ++i) {
      used.push_back(at);
      if (++at >= maxLen) at = first;
    }
    locate(used);
  }
  unsigned int pos = start;
  auto put = [&](const std::vector<unsigned char>& block) {
    Testing::WriteFile(path, where.at(pos) * bs, block);
    if (++pos >= maxLen) pos = first;
  };
  for (std::size_t t = 0; t < homes.size(); ++t, ++sequence) {
    std::vector<unsigned char> descriptor(bs, 0);
    StoreBE32(descriptor, 0, 0xC03B3998);
    StoreBE32(descriptor, 4, 1);
    StoreBE32(descriptor, 8, sequence);
    std::size_t off = 12;
    for (std::size_t i = 0; i < homes[t].size(); ++i) {
      StoreBE32(descriptor, off, static_cast<unsigned int>(homes[t][i]));
      // Every tag says "same UUID", so none carries one.
      descriptor[off + 7] = static_cast<unsigned char>(0x2 | (i + 1 == homes[t].size() ? 0x8 : 0));
      if (wide) StoreBE32(descriptor, off + 8, static_cast<unsigned int>(homes[t][i] >> 32));
      off += wide ? 12 : 8;
    }
    put(descriptor);
    for (const auto& copy : copies[t]) put(copy);
    std::vector<unsigned char> commit(bs, 0);
    StoreBE32(commit, 0, 0xC03B3998);
    StoreBE32(commit, 4, 2);
    StoreBE32(commit, 8, sequence);
    put(commit);
  }
  // The block after the last commit must not continue the log.
  ASSERT_EQ(LoadBE32(Testing::ReadFile(path, where.at(pos) * bs, bs), 0), 0u);
  StoreBE32(jsb, 28, start);
  Testing::WriteFile(path, where[0] * bs, jsb);
  auto incompat = Testing::ReadFile(path, 1120, 1);
  incompat[0] |= 0x4;  // needs recovery
  Testing::WriteFile(path, 1120, incompat);
}

void PatchJournalSuperblock(const Testing::TempDir& dir, const std::string& path, unsigned int blockSize,
                            unsigned int offset, unsigned int value) {
  const auto where = ExtTest::Debugfs(dir, path, {"bmap <8> 0"});
  const unsigned long long jsb = std::stoull(where.at(0));
  Testing::WriteFile(path, jsb * blockSize + offset,
                     {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                      static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)});
}

// The first free block of the last group.
unsigned long long FreeBase(const std::string& path) {
  std::istringstream in(Testing::Capture("dumpe2fs " + Quote(path) + " 2>/dev/null | grep '  Free blocks: [0-9]' | tail -1"));
  std::string word;
  in >> word >> word;
  unsigned long long v = 0;
  in >> v;
  return v;
}

class ExtJournalTest : public ::testing::TestWithParam<Journal> {};

TEST_P(ExtJournalTest, TheReplayReadsLikeE2fsckReplayed) {
  const Journal& j = GetParam();
  Testing::TempDir dir;
  const unsigned int bs = std::string(j.args).find("4096") != std::string::npos ? 4096 : 1024;
  std::string requests = j.requests;
  const std::string path = ExtTest::MakeImage(dir, "fs.img", 16, j.args);
  const unsigned long long base = FreeBase(path);
  ASSERT_GT(base, 100u);
  std::vector<unsigned long long> changed;
  for (int c : j.changed) changed.push_back(c < 0 ? 2 : base + c);
  for (int h = 0; h < 4; ++h)
    for (auto at = requests.find(Testing::Cat("H", std::to_string(h))); at != std::string::npos;
         at = requests.find(Testing::Cat("H", std::to_string(h))))
      requests.replace(at, 2, std::to_string(base + h));
  std::string files[6];
  for (int f = 1; f <= 5; ++f) {
    auto bytes = Pattern(3 * bs, static_cast<unsigned char>(f));
    if (f == 4) {
      bytes[0] = 0xC0, bytes[1] = 0x3B, bytes[2] = 0x39, bytes[3] = 0x98;
    }
    if (f == 5) bytes = Testing::ReadFile(path, 2ull * bs, bs);  // the descriptor block, changed
    if (f == 5) bytes[0x14] ^= 0x01;
    files[f] = dir.Join("f" + std::to_string(f));
    ExtTest::WriteText(files[f], std::string(bytes.begin(), bytes.end()));
  }
  // One pass over the requests: a path put in is never searched again, so a
  // temporary folder whose name holds "F1" cannot make the substitution loop.
  {
    std::string expanded;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i] == 'F' && i + 1 < requests.size() && requests[i + 1] >= '1' && requests[i + 1] <= '5') {
        expanded += files[requests[++i] - '0'];
      } else {
        expanded += requests[i];
      }
    }
    requests = expanded;
  }
  if (j.wrapFromEnd == 0) {
    ExtTest::WriteText(dir.Join("j.debugfs"), requests + "\n");
    Testing::Capture("debugfs -w -f " + Quote(dir.Join("j.debugfs")) + " " + Quote(path) + " 2>&1");
  } else {
    std::vector<std::vector<unsigned long long>> homes;
    std::vector<std::vector<std::vector<unsigned char>>> copies;
    for (std::size_t t = 0; t < j.wrapped.size(); ++t) {
      const auto pattern = Pattern(3 * bs, static_cast<unsigned char>(t + 1));
      homes.emplace_back();
      copies.emplace_back();
      for (std::size_t i = 0; i < j.wrapped[t].size(); ++i) {
        homes.back().push_back(base + j.wrapped[t][i]);
        copies.back().emplace_back(pattern.begin() + i * bs, pattern.begin() + (i + 1) * bs);
      }
    }
    WriteWrappedJournal(dir, path, bs, j.wrapFromEnd, homes, copies);
    if (HasFatalFailure()) return;
  }
  if (j.incompat != 0) PatchJournalSuperblock(dir, path, bs, 40, j.incompat);
  const std::string replayed = dir.Join("replayed.img");
  Testing::RunShell("cp --sparse=always " + Quote(path) + " " + Quote(replayed));
  Testing::Capture("e2fsck -fy -E journal_only " + Quote(replayed) + " 2>&1");

  auto disk = ExtTest::OpenDisk(path);
  const int type = std::string(j.args).find("ext4") != std::string::npos ? 4 : 5;
  auto p = ExtTest::Open(disk.get(), type);
  p->ReadGroupDescrs();
  resizer::NumberArray journaled;
  p->GetJournaledBlocks(journaled);
  std::set<unsigned long long> homes;
  for (unsigned long long i = 0; i < journaled.Count(); ++i) homes.insert(journaled.Get(i));
  std::set<unsigned long long> expectedHomes;
  for (unsigned long long b : LoggedHomes(path)) expectedHomes.insert(b);
  // A revoked block that was not logged again stays home.
  for (unsigned long long b : changed) EXPECT_EQ(homes.count(b), 1u) << b;
  for (unsigned long long b : homes) EXPECT_EQ(expectedHomes.count(b), 1u) << b;

  std::unique_ptr<JournalReplayDisk> replay(p->VirtualJournalReplay());
  ASSERT_NE(replay, nullptr);
  const unsigned int spb = bs / 512;
  std::vector<unsigned char> block(bs);
  const unsigned long long sbBlock = 1024 / bs;
  for (unsigned long long b = 0; b < p->GetBlockCount(); ++b) {
    if (b == sbBlock) continue;  // e2fsck writes its own marks into the superblock
    ASSERT_FALSE(replay->IoOp(Fdisk::DiskOpRead, b * spb, block.data(), spb).Failed());
    const auto want = Testing::ReadFile(replayed, b * bs, bs);
    if (std::equal(block.begin(), block.end(), want.begin())) continue;
    // The journal's own blocks are reset by e2fsck.
    const auto owner = ExtTest::Debugfs(dir, replayed, {"icheck " + std::to_string(b)});
    if (owner.at(0).find("\t8\n") != std::string::npos || owner.at(0).find(" 8\n") != std::string::npos) continue;
    ADD_FAILURE() << "block " << b << " differs";
    break;
  }
  // Committing writes the replay home and marks the journal empty.
  ASSERT_FALSE(replay->Commit().Failed());
  int status = 0;
  const std::string log = Testing::Capture("e2fsck -fn " + Quote(path) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << log;
  for (unsigned long long b : changed)
    EXPECT_EQ(Testing::ReadFile(path, b * bs, bs), Testing::ReadFile(replayed, b * bs, bs)) << b;
}

std::string JournalName(const ::testing::TestParamInfo<Journal>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Journals, ExtJournalTest, ::testing::ValuesIn(kJournals), JournalName);

struct Refused {
  const char* name;
  const char* open;  // the jo request
  unsigned int offset;  // a journal superblock field (big-endian u32) to patch, 0 for none
  unsigned int value;
  unsigned int flip = 0;  // a journal block whose copy is damaged afterwards, 0 for none
  // What the refusal names after the code's text: the journal superblock,
  // or the journal block that holds the failed commit.
  const char* words = "journal superblock: users ";
};

const Refused kRefused[] = {
    {"two_users", "jo", 64, 2},
    {"checksum_v2", "jo", 40, 0x9},
    {"checksum_v3", "jo", 40, 0x11},
    {"bad_commit_checksum", "jo -c", 0, 0, 2, "journal block "},
    {"bad_commit_checksum_then_commit", "jo -c", 40, 0x5, 2, "journal block "},
    {"wrong_block_size", "jo", 12, 2048},
    {"log_longer_than_journal", "jo", 16, 100000},
    {"first_block_zero", "jo", 20, 0},
    {"unknown_incompat", "jo", 40, 0x40},
};

class ExtJournalRefusalTest : public ::testing::TestWithParam<Refused> {};

TEST_P(ExtJournalRefusalTest, UnreadableJournalsAreUnfinishedTransactions) {
  Testing::TempDir dir;
  const std::string path = ExtTest::MakeImage(dir, "fs.img", 16, "-t ext3 -b 1024");
  ExtTest::WriteText(dir.Join("f"), std::string(1024, 'x'));
  ExtTest::WriteText(dir.Join("j.debugfs"), std::string(GetParam().open) + "\njw -b 3000 " + dir.Join("f") +
                                                "\njw -b 3001 " + dir.Join("f") + "\njc\n");
  Testing::Capture("debugfs -w -f " + Quote(dir.Join("j.debugfs")) + " " + Quote(path) + " 2>&1");
  if (GetParam().offset != 0) PatchJournalSuperblock(dir, path, 1024, GetParam().offset, GetParam().value);
  if (GetParam().flip != 0) {
    const auto where = ExtTest::Debugfs(dir, path, {"bmap <8> " + std::to_string(GetParam().flip)});
    const unsigned long long at = std::stoull(where.at(0)) * 1024 + 100;
    auto byte = Testing::ReadFile(path, at, 1);
    byte[0] ^= 0xFF;
    Testing::WriteFile(path, at, byte);
  }
  auto disk = ExtTest::OpenDisk(path);
  auto p = ExtTest::Open(disk.get(), 5);
  const unsigned long long journalSuperblock = std::stoull(ExtTest::Debugfs(dir, path, {"bmap <8> 0"}).at(0));
  try {
    p->ReadControlStructures(0, nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x7001Eu) << ResizerTest::TextOf(e);
    const std::string words = std::string("Journal contains unfinished transactions: ") + GetParam().words;
    EXPECT_EQ(ResizerTest::TextOf(e).rfind(words, 0), 0u) << ResizerTest::TextOf(e);
    if (std::string(GetParam().words).rfind("journal superblock", 0) == 0) {
      EXPECT_EQ(e.GetNumber("offset"), journalSuperblock * 1024);
    }
  }
}

std::string RefusedName(const ::testing::TestParamInfo<Refused>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Rows, ExtJournalRefusalTest, ::testing::ValuesIn(kRefused), RefusedName);

// A log may name any block as a home, the journal's own superblock too: a
// replay that wipes it is damage of it, named with its byte, and the volume
// is not marked clean. (The superblock itself is refused as a home; found
// without its magic when the replay is committed, the volume changed under
// it.)
TEST(ExtJournal, AReplayThatWipesASuperblockIsDamageOfIt) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "the journal's superblock" : "the superblock");
    Testing::TempDir dir;
    const std::string path = ExtTest::MakeImage(dir, "fs.img", 16, "-t ext3 -b 1024");
    const unsigned long long journalSuperblock = std::stoull(ExtTest::Debugfs(dir, path, {"bmap <8> 0"}).at(0));
    ExtTest::WriteText(dir.Join("zero"), std::string(1024, '\0'));
    ExtTest::WriteText(dir.Join("block"), std::string(1024, 'x'));
    const std::string logged = own ? std::to_string(journalSuperblock) + " " + dir.Join("zero")
                                   : std::to_string(FreeBase(path)) + " " + dir.Join("block");
    ExtTest::WriteText(dir.Join("j.debugfs"), "jo\njw -b " + logged + "\njc\n");
    Testing::Capture("debugfs -w -f " + Quote(dir.Join("j.debugfs")) + " " + Quote(path) + " 2>&1");
    auto disk = ExtTest::OpenDisk(path);
    auto p = ExtTest::Open(disk.get(), 5);
    std::unique_ptr<JournalReplayDisk> replay;
    try {
      p->ReadGroupDescrs();
      replay.reset(p->VirtualJournalReplay());
    } catch (const Common::Error& e) {
      FAIL() << ResizerTest::TextOf(e);
    }
    ASSERT_NE(replay, nullptr);
    if (own) {
      EXPECT_DAMAGE((void)replay->Commit(), resizer::UnfinishedTransactions::kCode,
                    "Journal contains unfinished transactions: journal superblock: no journal superblock after the "
                    "replay wrote its blocks",
                    journalSuperblock * 1024);
    } else {
      Testing::WriteFile(path, 1080, std::vector<unsigned char>(2, 0));
      EXPECT_DAMAGE((void)replay->Commit(), resizer::UnfinishedTransactions::kCode,
                    "Journal contains unfinished transactions: superblock: no magic after the replay wrote its blocks",
                    1080u);
    }
  }
}

TEST(ExtJournal, Crc32BigEndian) {
  const unsigned char text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // CRC-32/MPEG-2 of "123456789": MSB first, seed all ones, no inversion.
  EXPECT_EQ(resizer::Ext2fsProcessor::crc32_be(0xFFFFFFFF, text, sizeof text), 0x0376E6E7u);
  EXPECT_EQ(resizer::Ext2fsProcessor::crc32_be(0, text, 0), 0u);
}

// Orphans leave the bitmap; a looping chain is a damaged inode.
TEST(ExtOrphans, OrphanBlocksLeaveTheBitmapAndALoopIsRefused) {
  Testing::TempDir dir;
  const std::string tree = dir.Join("tree");
  Testing::RunShell("mkdir " + Quote(tree) + " && head -c 50000 /dev/urandom > " + Quote(tree + "/gone") +
                    " && head -c 5000 /dev/urandom > " + Quote(tree + "/kept"));
  const std::string args = "-t ext3 -b 1024 -d " + Quote(tree);
  const std::string path = ExtTest::MakeImage(dir, "fs.img", 16, args);
  const auto stat = ExtTest::Debugfs(dir, path, {"stat /gone", "blocks /gone", "stat /kept"});
  const unsigned int gone = static_cast<unsigned int>(std::stoul(stat.at(0).substr(stat.at(0).find("Inode: ") + 7)));
  const unsigned int kept = static_cast<unsigned int>(std::stoul(stat.at(2).substr(stat.at(2).find("Inode: ") + 7)));
  std::vector<unsigned long long> blocks;
  {
    std::istringstream in(stat.at(1));
    unsigned long long v;
    while (in >> v) blocks.push_back(v);
  }
  ASSERT_FALSE(blocks.empty());
  // "gone" was unlinked while open: no entry, no links, on the orphan list.
  Testing::Capture("debugfs -w -R 'unlink /gone' " + Quote(path) + " 2>&1");
  Testing::Capture("debugfs -w -R 'sif <" + std::to_string(gone) + "> links_count 0' " + Quote(path) + " 2>&1");
  Testing::Capture("debugfs -w -R 'ssv last_orphan " + std::to_string(gone) + "' " + Quote(path) + " 2>&1");
  {
    auto disk = ExtTest::OpenDisk(path);
    auto p = ExtTest::Open(disk.get(), 5);
    p->ReadControlStructures(0, nullptr);
    ASSERT_EQ(p->Orphans().Count(), 1u);
    EXPECT_EQ(p->Orphans().Get(0), gone - 1);
    // Out of what the file system owns, so out of the clone size too; the
    // on-disk bitmap still marks them until the orphan is released.
    for (unsigned long long b : blocks) EXPECT_FALSE(p->OwnedData().Get(b)) << b;
  }
  // kept -> gone -> kept: the chain loops.
  Testing::Capture("debugfs -w -R 'sif <" + std::to_string(gone) + "> dtime " + std::to_string(kept) + "' " +
                   Quote(path) + " 2>&1");
  Testing::Capture("debugfs -w -R 'sif <" + std::to_string(kept) + "> dtime " + std::to_string(gone) + "' " +
                   Quote(path) + " 2>&1");
  auto disk = ExtTest::OpenDisk(path);
  auto p = ExtTest::Open(disk.get(), 5);
  try {
    p->ReadControlStructures(0, nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70012u) << ResizerTest::TextOf(e);
  }
}

}  // namespace
