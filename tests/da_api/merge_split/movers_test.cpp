// The movers over two local directories mounted through the stand-in: the
// room test, forward copying, tail mode and the rearrangement, failures at
// each phase, links and directories.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "da_api/merge_split/mounter.h"
#include "da_api/merge_split/movers.h"
#include "testing/mount_standin.h"
#include "testing/random_bytes.h"
#include "testing/temp_dir.h"

namespace movers_test {

using Common::ToWString;
using Common::Utf8ToWString;
using Common::WString;
using Kind = Testing::MountStandinVolume::Kind;
using namespace parter_operation;

constexpr unsigned long long C = kMoverChunk;
constexpr unsigned long long R = 12345;  // a remainder that is no chunk
constexpr long long kMiB = 1024 * 1024;

void MakeFile(const std::string& path, unsigned long long size, unsigned int seed) {
  std::mt19937 random(seed);
  std::vector<char> block(1 << 16);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (unsigned long long left = size; left > 0;) {
    Testing::FillRandom(random, block.data(), block.size());
    const auto n = static_cast<std::size_t>(std::min<unsigned long long>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

long long SizeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool Same(const std::string& a, const std::string& b) {
  return Testing::RunShell("cmp -s '" + a + "' '" + b + "'") == 0;
}

// Steps a mover as its list would: while its answer is at most 9.
unsigned int Steps(MoverObjectBase& mover, int limit = 200) {
  for (int i = 0; i < limit && mover.Error() <= 9; ++i) mover.Execute();
  return mover.Error();
}

class MoversTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    m_in = m_mounts.Add(1, GetParam(), m_source.Path());
    m_out = m_mounts.Add(2, GetParam(), m_target.Path());
  }
  void TearDown() override { FreeMoverBuffer(); }

  std::unique_ptr<MoverObjectBase> File(const char16_t* name) {
    return std::make_unique<MoverFile>(m_inMounter, m_outMounter, WString(), ToWString(name), WString(),
                                       ToWString(name));
  }
  std::string Src(const std::string& name) const { return m_source.Join(name); }
  std::string Dst(const std::string& name) const { return m_target.Join(name); }
  // The copy of `name` in the target until it is whole, and its name.
  static std::string PartName(const std::string& name) { return name + ".kestrom-part"; }
  std::string Part(const std::string& name) const { return m_target.Join(PartName(name)); }
  std::string Kept(const std::string& name) const { return m_keep.Join(name); }

  // A file of `size` bytes in the source, with a copy kept aside.
  void Source(const std::string& name, unsigned long long size, unsigned int seed = 7) {
    MakeFile(Src(name), size, seed);
    ASSERT_EQ(0, Testing::RunShell("cp '" + Src(name) + "' '" + Kept(name) + "'"));
  }
  // Free space as the movers see it: the target a fixed amount, the source
  // none to spare, so that a larger file must go through tail mode.
  void NoRoomFor(long long target) {
    m_out->available = [target] { return target; };
    m_in->available = [] { return 0LL; };
  }

  Testing::TempDir m_source;
  Testing::TempDir m_target;
  Testing::TempDir m_keep;
  Testing::MountStandin m_mounts;
  std::shared_ptr<Testing::MountStandinVolume> m_in;
  std::shared_ptr<Testing::MountStandinVolume> m_out;
  Mounter m_inMounter{1};
  Mounter m_outMounter{2};
};

INSTANTIATE_TEST_SUITE_P(BothKinds, MoversTest, ::testing::Values(Kind::kSystem, Kind::kOwnDriver),
                         [](const ::testing::TestParamInfo<Kind>& param) {
                           return param.param == Kind::kSystem ? std::string("SystemMount")
                                                               : std::string("OwnDriver");
                         });

TEST_P(MoversTest, FilesGoForwardChunkByChunk) {
  struct Row {
    const char16_t* name;
    unsigned long long size;
    int steps;  // Execute calls up to the answer 10
  };
  // Begin, one chunk a step, then the attributes.
  const Row rows[] = {{u"empty", 0, 3}, {u"under", C - 1, 3}, {u"one", C, 3}, {u"over", C + 1, 4}};
  for (const Row& row : rows) {
    const std::string name = Common::WStringToUtf8(ToWString(row.name));
    SCOPED_TRACE(name);
    Source(name, row.size);
    ASSERT_EQ(0, ::chmod(Src(name).c_str(), 0640));
    ASSERT_EQ(0, Testing::RunShell("touch -d '2001-02-03 04:05:06' '" + Src(name) + "'"));
    std::unique_ptr<MoverObjectBase> mover = File(row.name);
    int steps = 0;
    while (mover->Error() <= 9 && steps < 20) {
      mover->Execute();
      ++steps;
    }
    EXPECT_EQ(kMoverMoved, mover->Error());
    EXPECT_EQ(row.steps, steps);
    EXPECT_EQ(row.size, mover->ProgressTotalBytes());
    EXPECT_EQ(row.size, mover->ProgressCurrentBytes());
    EXPECT_FALSE(Exists(Src(name)));
    EXPECT_TRUE(Same(Kept(name), Dst(name)));
    struct stat st {};
    ASSERT_EQ(0, ::stat(Dst(name).c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(Testing::Capture("date -d '2001-02-03 04:05:06' +%s"), std::to_string(st.st_mtime) + "\n");
  }
}

TEST_P(MoversTest, TheRoomTestDecidesHowAFileMoves) {
  const unsigned long long size = 2 * C;
  struct Row {
    long long target;
    long long source;
    unsigned int first;  // the answer after the first step
    bool tail;
    bool created;
  };
  const long long need = static_cast<long long>(size * 103 / 100) + 1;
  const Row rows[] = {
      {need, 0, kMoverWorking, false, true},                               // room enough: forward
      {need - 2, 8 * kMiB + 2, kMoverRoomNeeded, false, true},           // the source's spare makes up
      {need - 2, 8 * kMiB, kMoverWorking, true, true},                     // no spare at 8 MiB: tail mode
      {static_cast<long long>(C) - 1, 8 * kMiB, kMoverNoRoom, false, false},  // below 7 MiB in all
      {0, 8 * kMiB + static_cast<long long>(C) - 1, kMoverNoRoom, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    Source("f", size);
    m_out->available = [&row] { return row.target; };
    m_in->available = [&row] { return row.source; };
    auto mover = File(u"f");
    auto* file = dynamic_cast<MoverFile*>(mover.get());
    ASSERT_NE(nullptr, file);
    mover->Execute();
    EXPECT_EQ(row.first, mover->Error());
    EXPECT_EQ(row.tail, file->InTailMode());
    EXPECT_EQ(row.created, Exists(Part("f")));
    EXPECT_FALSE(Exists(Dst("f")));
    EXPECT_TRUE(Same(Kept("f"), Src("f")));
    ::unlink(Part("f").c_str());
  }
}

// Tail mode and the rearrangement, for odd and even numbers of chunks, with
// and without a remainder, and a file under one chunk that arrives in one
// piece.
TEST_P(MoversTest, TailModeMovesAFileFromItsEndAndPutsItInOrder) {
  const unsigned long long sizes[] = {C - 1, C, C + R, 2 * C, 2 * C + R, 3 * C, 3 * C + R, 4 * C + R, 5 * C + R};
  unsigned int seed = 1;
  for (unsigned long long size : sizes) {
    SCOPED_TRACE(size);
    Source("big", size, ++seed);
    NoRoomFor(static_cast<long long>(C));
    auto mover = File(u"big");
    auto* file = dynamic_cast<MoverFile*>(mover.get());
    mover->Execute();
    ASSERT_EQ(kMoverWorking, mover->Error());
    ASSERT_TRUE(file->InTailMode());
    EXPECT_EQ(kMoverMoved, Steps(*mover));
    EXPECT_FALSE(Exists(Src("big")));
    EXPECT_TRUE(Same(Kept("big"), Dst("big")));
    EXPECT_EQ(size, mover->ProgressCurrentBytes());
    ::unlink(Dst("big").c_str());
  }
}

// In tail mode a step without room for the next piece asks for it and moves
// nothing; once the room is there the pieces go on.
TEST_P(MoversTest, TailModeWaitsForTheRoomItAskedFor) {
  Source("f", 2 * C + R);
  auto room = std::make_shared<long long>(static_cast<long long>(C));
  m_out->available = [room] { return *room; };
  m_in->available = [] { return 0LL; };
  auto mover = File(u"f");
  mover->Execute();  // begin: tail mode
  mover->Execute();  // first piece
  ASSERT_EQ(kMoverWorking, mover->Error());
  *room = static_cast<long long>(C) - 1;
  mover->Execute();
  EXPECT_EQ(kMoverRoomNeeded, mover->Error());
  EXPECT_EQ(static_cast<long long>(C + R), SizeOf(Src("f")));
  EXPECT_EQ(static_cast<long long>(C), SizeOf(Part("f")));
  EXPECT_FALSE(Exists(Dst("f")));
  *room = static_cast<long long>(C);  // the target grew
  EXPECT_EQ(kMoverMoved, Steps(*mover));
  EXPECT_FALSE(Exists(Src("f")));
  EXPECT_TRUE(Same(Kept("f"), Dst("f")));
  EXPECT_FALSE(Exists(Part("f")));
}

// Room asked for, then a second short write: forward copying is given up
// and the file goes through tail mode into a fresh, empty target.
TEST_P(MoversTest, ASecondShortWriteTurnsToTailMode) {
  const unsigned long long size = 3 * C + R;
  Source("f", size);
  m_out->shortWrites[PartName("f")] = {2, 3};
  auto mover = File(u"f");
  auto* file = dynamic_cast<MoverFile*>(mover.get());
  mover->Execute();  // begin
  mover->Execute();  // first chunk
  ASSERT_EQ(kMoverWorking, mover->Error());
  ASSERT_EQ(static_cast<long long>(C), SizeOf(Part("f")));
  mover->Execute();  // short: back to the size before the step, room asked
  EXPECT_EQ(kMoverRoomNeeded, mover->Error());
  EXPECT_EQ(static_cast<long long>(C), SizeOf(Part("f")));
  EXPECT_TRUE(Same(Kept("f"), Src("f")));
  mover->Execute();  // short again: tail mode, from an empty target
  EXPECT_EQ(kMoverWorking, mover->Error());
  EXPECT_TRUE(file->InTailMode());
  EXPECT_EQ(0, SizeOf(Part("f")));
  EXPECT_FALSE(Exists(Dst("f")));
  EXPECT_TRUE(Same(Kept("f"), Src("f")));
  EXPECT_EQ(kMoverMoved, Steps(*mover));
  EXPECT_FALSE(Exists(Src("f")));
  EXPECT_TRUE(Same(Kept("f"), Dst("f")));
}

// A failure of the tail phase puts the pieces back: the source is whole,
// the target gone, the object not moved.
TEST_P(MoversTest, AFailedTailPhasePutsThePiecesBack) {
  struct Row {
    const char* what;
    int shortRead;     // of the source, 0 for none
    int fullAfter;     // target free space runs out after this many asks, 0 never
    unsigned int answer;
  };
  const Row rows[] = {
      {"source read", 3, 0, kMoverSourceError},
      {"no room left", 0, 4, kMoverNoRoom},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Source("f", 4 * C + R);
    m_in->reads.clear();
    m_in->shortReads.clear();
    if (row.shortRead) m_in->shortReads["f"] = {row.shortRead};
    auto asks = std::make_shared<int>(0);
    const int fullAfter = row.fullAfter;
    m_out->available = [asks, fullAfter] { return fullAfter && ++*asks > fullAfter ? 0LL : static_cast<long long>(C); };
    m_in->available = [] { return 0LL; };
    auto mover = File(u"f");
    EXPECT_EQ(row.answer, Steps(*mover));
    EXPECT_TRUE(Same(Kept("f"), Src("f")));
    EXPECT_FALSE(Exists(Dst("f")));
    EXPECT_FALSE(Exists(Part("f")));
    EXPECT_FALSE(mover->FatalError().Failed());
  }

  // A short write into the target asks for room first, then gives up.
  Source("g", 3 * C);
  NoRoomFor(static_cast<long long>(C));
  m_out->shortWrites[PartName("g")] = {2, 3};
  auto mover = File(u"g");
  mover->Execute();
  mover->Execute();  // one piece over
  EXPECT_EQ(static_cast<long long>(2 * C), SizeOf(Src("g")));
  mover->Execute();
  EXPECT_EQ(kMoverRoomNeeded, mover->Error());
  EXPECT_EQ(static_cast<long long>(C), SizeOf(Part("g")));
  EXPECT_EQ(kMoverNoRoom, Steps(*mover));
  EXPECT_TRUE(Same(Kept("g"), Src("g")));
  EXPECT_FALSE(Exists(Dst("g")));
  EXPECT_FALSE(Exists(Part("g")));
}

// What cannot be put back is kept where it is, and the error names the file.
TEST_P(MoversTest, AFileThatCannotBePutBackStaysSplitWithAnError) {
  Source("f", 4 * C + R);
  auto asks = std::make_shared<int>(0);
  m_out->available = [asks] { return ++*asks > 3 ? 0LL : static_cast<long long>(C); };
  m_in->available = [] { return 0LL; };
  m_in->shortWrites["f"] = {1};  // the first write into the source: putting back
  auto mover = File(u"f");
  EXPECT_EQ(kMoverFileSplit, Steps(*mover));
  // Two pieces had moved; nothing is lost and nothing doubled. They stay
  // under the copy's name, which the error names.
  EXPECT_EQ(static_cast<long long>(2 * C + R), SizeOf(Src("f")));
  EXPECT_EQ(static_cast<long long>(2 * C), SizeOf(Part("f")));
  EXPECT_FALSE(Exists(Dst("f")));
  EXPECT_EQ(0, Testing::RunShell("cmp -s -n " + std::to_string(2 * C + R) + " '" + Kept("f") + "' '" + Src("f") + "'"));
  const Common::Error& error = mover->FatalError();
  EXPECT_EQ(0x70024u, error.GetCode());
  ASSERT_NE(nullptr, error.GetWString("path"));
  EXPECT_EQ(ToWString(u"/f"), WString(error.GetWString("path")));
  ASSERT_NE(nullptr, error.GetWString("target"));
  EXPECT_EQ(ToWString(u"/f.kestrom-part"), WString(error.GetWString("target")));
}

TEST_P(MoversTest, AFailedRearrangementKeepsTheTargetAndItsPosition) {
  const unsigned long long size = 5 * C + R;
  Source("f", size);
  NoRoomFor(static_cast<long long>(C));
  auto mover = File(u"f");
  auto* file = dynamic_cast<MoverFile*>(mover.get());
  while (!file->InRearrangement() && mover->Error() <= 9) mover->Execute();
  ASSERT_TRUE(file->InRearrangement());
  m_out->writes.clear();
  m_out->shortWrites[PartName("f")] = {3};  // inside the second step
  EXPECT_EQ(kMoverFileSplit, Steps(*mover));
  EXPECT_EQ(static_cast<long long>(size), SizeOf(Part("f")));
  EXPECT_FALSE(Exists(Dst("f")));
  EXPECT_FALSE(Exists(Src("f")));
  EXPECT_EQ(C, file->RearrangementPosition());
  EXPECT_EQ(C, mover->FatalError().GetNumber("position"));
}

// A copy is made under its own name and takes the target name only when
// whole: a failure at any point of a forward copy, a name that cannot be
// given, or a mover that ends early (a cancelled list) leave the source
// whole, no copy behind and the file that was under the target name as it
// was.
TEST_P(MoversTest, AForwardCopyThatDoesNotArriveLeavesNoFileAndWhatWasThere) {
  struct Row {
    const char* what;
    int shortRead;      // of the source, 0 for none
    bool refuseRename;  // the copy cannot take its name
    int stopAfter;      // the mover is dropped after this many steps, 0 never
    unsigned int answer;
  };
  const Row rows[] = {
      {"the source fails in the second chunk", 2, false, 0, kMoverSourceError},
      {"the copy cannot take its name", 0, true, 0, kMoverTargetError},
      {"the list stops in the middle", 0, false, 3, kMoverWorking},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Source("f", 2 * C + R);
    ASSERT_EQ(0, Testing::RunShell("echo 'what was there' > '" + Dst("f") + "'"));
    m_in->reads.clear();
    m_in->shortReads.clear();
    m_out->refusedRenames.clear();
    if (row.shortRead) m_in->shortReads["f"] = {row.shortRead};
    if (row.refuseRename) m_out->refusedRenames.insert(PartName("f"));
    {
      auto mover = File(u"f");
      if (row.stopAfter != 0) {
        for (int i = 0; i < row.stopAfter; ++i) mover->Execute();
        EXPECT_TRUE(Exists(Part("f")));
      } else {
        Steps(*mover);
      }
      EXPECT_EQ(row.answer, mover->Error());
    }
    EXPECT_TRUE(Same(Kept("f"), Src("f")));
    EXPECT_EQ("what was there\n", Testing::Capture("cat '" + Dst("f") + "'"));
    EXPECT_FALSE(Exists(Part("f")));
    EXPECT_EQ("f\n", Testing::Capture("ls -A '" + m_target.Path() + "'"));
    ::unlink(Dst("f").c_str());
  }

  // Once whole, the copy replaces the file that was there, as a copy
  // straight under the name would; a file that holds the copy's usual name
  // is not touched, the copy takes the next one.
  Source("f", C + R);
  ASSERT_EQ(0, Testing::RunShell("echo 'what was there' > '" + Dst("f") + "' && echo mine > '" + Part("f") + "'"));
  m_in->shortReads.clear();
  m_out->refusedRenames.clear();
  auto mover = File(u"f");
  auto* file = dynamic_cast<MoverFile*>(mover.get());
  mover->Execute();
  EXPECT_EQ(ToWString(u"f.kestrom-part2"), file->CopyName());
  mover->Execute();
  EXPECT_EQ("what was there\n", Testing::Capture("cat '" + Dst("f") + "'"));
  EXPECT_EQ(kMoverMoved, Steps(*mover));
  EXPECT_TRUE(Same(Kept("f"), Dst("f")));
  EXPECT_FALSE(Exists(Src("f")));
  EXPECT_EQ("mine\n", Testing::Capture("cat '" + Part("f") + "'"));
  EXPECT_FALSE(Exists(Part("f") + "2"));
}

// Tail mode keeps every byte wherever it stops: the file is the source's
// head followed by the pieces under the copy's name (last piece first)
// until the rearrangement, and what was under the target name stays until
// the whole file takes it. A name that cannot be given once the source is
// gone keeps the whole file under the copy's name, which the error names.
TEST_P(MoversTest, TailModeLosesNothingWhereverItStops) {
  const unsigned long long size = 3 * C + R;
  // In the middle of the tail phase, and with every piece moved and the
  // source gone, before the rearrangement.
  for (int stop : {3, 5}) {
    SCOPED_TRACE(stop);
    Source("f", size, 40 + stop);
    ASSERT_EQ(0, Testing::RunShell("echo 'what was there' > '" + Dst("f") + "'"));
    NoRoomFor(static_cast<long long>(C));
    {
      auto mover = File(u"f");
      for (int i = 0; i < stop; ++i) mover->Execute();
      ASSERT_EQ(kMoverWorking, mover->Error());
    }
    EXPECT_EQ("what was there\n", Testing::Capture("cat '" + Dst("f") + "'"));
    // The source's head, then the pieces in the order they left.
    const long long head = SizeOf(Src("f"));
    const long long moved = SizeOf(Part("f"));
    ASSERT_EQ(static_cast<long long>(size), std::max(head, 0LL) + moved);
    std::string rebuild = "cat '" + Src("f") + "' 2>/dev/null";
    for (long long at = moved; at > 0;) {
      const long long piece = at % static_cast<long long>(C) != 0 ? at % static_cast<long long>(C) : static_cast<long long>(C);
      at -= piece;
      rebuild += "; tail -c +" + std::to_string(at + 1) + " '" + Part("f") + "' | head -c " + std::to_string(piece);
    }
    EXPECT_EQ(Testing::Capture("md5sum < '" + Kept("f") + "'"), Testing::Capture("{ " + rebuild + "; } | md5sum"));
    ::unlink(Src("f").c_str());
    ::unlink(Part("f").c_str());
    ::unlink(Dst("f").c_str());
  }

  Source("f", size);
  NoRoomFor(static_cast<long long>(C));
  m_out->refusedRenames.insert(PartName("f"));
  auto mover = File(u"f");
  EXPECT_EQ(kMoverFileSplit, Steps(*mover));
  EXPECT_FALSE(Exists(Src("f")));
  EXPECT_FALSE(Exists(Dst("f")));
  EXPECT_TRUE(Same(Kept("f"), Part("f")));
  const Common::Error& error = mover->FatalError();
  EXPECT_EQ(0x70024u, error.GetCode());
  ASSERT_NE(nullptr, error.GetWString("target"));
  EXPECT_EQ(ToWString(u"/f.kestrom-part"), WString(error.GetWString("target")));
}

TEST_P(MoversTest, ReadOnlySourcesGetTheirBitBackWhenNotMoved) {
  Source("ro", C + 1);
  ASSERT_EQ(0, ::chmod(Src("ro").c_str(), 0444));
  NoRoomFor(static_cast<long long>(C) - 1);
  {
    auto mover = File(u"ro");
    EXPECT_EQ(kMoverNoRoom, Steps(*mover));
  }
  struct stat st {};
  ASSERT_EQ(0, ::stat(Src("ro").c_str(), &st));
  EXPECT_EQ(0444u, st.st_mode & 07777);
  EXPECT_FALSE(Exists(Dst("ro")));
  EXPECT_FALSE(Exists(Part("ro")));

  // Moved, the bit comes over.
  m_out->available = nullptr;
  m_in->available = nullptr;
  auto mover = File(u"ro");
  EXPECT_EQ(kMoverMoved, Steps(*mover));
  ASSERT_EQ(0, ::stat(Dst("ro").c_str(), &st));
  EXPECT_EQ(0444u, st.st_mode & 07777);
}

TEST_P(MoversTest, LinksAndDirectories) {
  ASSERT_EQ(0, Testing::RunShell("cd '" + m_source.Path() + "' && mkdir -p d/e && echo x > d/e/f && ln -s e/f d/l && "
                                 "echo y > first && ln first second && ln -s first tofirst"));
  // A symbolic link keeps its text.
  auto link = CreateMoverSimple(m_inMounter, m_outMounter, ToWString(u"d/"), ToWString(u"l"), ToWString(u"d/"),
                                ToWString(u"l"));
  ASSERT_NE(nullptr, dynamic_cast<MoverSymbolicLink*>(link.get()));
  EXPECT_EQ(kMoverMoved, Steps(*link));
  EXPECT_EQ("e/f\n", Testing::Capture("readlink '" + Dst("d/l") + "'"));
  EXPECT_FALSE(Exists(Src("d/l")));

  // A directory whose source still holds an object ends as moved; the
  // source folder stays.
  auto dir = CreateMoverSimple(m_inMounter, m_outMounter, ToWString(u"d/"), ToWString(u"e"), ToWString(u"d/"),
                               ToWString(u"e"));
  ASSERT_NE(nullptr, dynamic_cast<MoverDirectory*>(dir.get()));
  EXPECT_EQ(kMoverMoved, Steps(*dir));
  EXPECT_TRUE(Exists(Dst("d/e")));
  EXPECT_TRUE(Exists(Src("d/e/f")));

  // A further name of an inode becomes a link to the first one's target.
  auto first = File(u"first");
  EXPECT_EQ(kMoverMoved, Steps(*first));
  auto second = CreateMoverHard(m_inMounter, m_outMounter, WString(), ToWString(u"second"), WString(),
                                ToWString(u"second"), ToWString(u"first"));
  EXPECT_EQ(kMoverMoved, Steps(*second));
  EXPECT_EQ("2\n", Testing::Capture("stat -c %h '" + Dst("second") + "'"));
  EXPECT_FALSE(Exists(Src("second")));

  // A link moved after the file it names leaves that file as it is: no
  // times or permissions of the link reach it.
  ASSERT_EQ(0, ::chmod(Dst("first").c_str(), 0600));
  ASSERT_EQ(0, Testing::RunShell("touch -d '2001-02-03 04:05:06' '" + Dst("first") + "'"));
  auto toFirst = CreateMoverSimple(m_inMounter, m_outMounter, WString(), ToWString(u"tofirst"), WString(),
                                   ToWString(u"tofirst"));
  EXPECT_EQ(kMoverMoved, Steps(*toFirst));
  EXPECT_EQ("first\n", Testing::Capture("readlink '" + Dst("tofirst") + "'"));
  struct stat st {};
  ASSERT_EQ(0, ::stat(Dst("first").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(Testing::Capture("date -d '2001-02-03 04:05:06' +%s"), std::to_string(st.st_mtime) + "\n");

  EXPECT_EQ(nullptr, CreateMoverSimple(m_inMounter, m_outMounter, WString(), ToWString(u"gone"), WString(),
                                       ToWString(u"gone")));
}

TEST_P(MoversTest, LinksTheTargetCannotHoldStayInTheSource) {
  ASSERT_EQ(0, Testing::RunShell("cd '" + m_source.Path() + "' && ln -s somewhere l && echo y > a && ln a b"));
  m_out->noSymlinks = true;
  m_out->noHardLinks = true;
  auto link = CreateMoverSimple(m_inMounter, m_outMounter, WString(), ToWString(u"l"), WString(), ToWString(u"l"));
  EXPECT_EQ(kMoverNoLinks, Steps(*link));
  EXPECT_EQ("somewhere\n", Testing::Capture("readlink '" + Src("l") + "'"));
  EXPECT_FALSE(Exists(Dst("l")));

  auto first = File(u"a");
  EXPECT_EQ(kMoverMoved, Steps(*first));
  auto hard = CreateMoverHard(m_inMounter, m_outMounter, WString(), ToWString(u"b"), WString(), ToWString(u"b"),
                              ToWString(u"a"));
  EXPECT_EQ(kMoverNoLinks, Steps(*hard));
  EXPECT_TRUE(Exists(Src("b")));
  EXPECT_FALSE(Exists(Dst("b")));
}

TEST_P(MoversTest, AnUnopenableSourceIsASourceError) {
  Source("locked", 10);
  m_in->unopenable = {"locked"};
  auto mover = File(u"locked");
  EXPECT_EQ(kMoverSourceError, Steps(*mover));
  EXPECT_TRUE(Same(Kept("locked"), Src("locked")));
}

TEST(MoverBuffersTest, TwoBuffersKeptUntilFreed) {
  unsigned char* a = GetBuffer0();
  unsigned char* b = GetBuffer1();
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, GetBuffer0());
  a[kMoverChunk - 1] = 1;  // the whole chunk is there
  EXPECT_EQ(nullptr, GetBuffer0(true));
  FreeMoverBuffer();
  EXPECT_NE(nullptr, GetBuffer1());
  FreeMoverBuffer();
}

}  // namespace

namespace movers_test {

// A volume of the program's own drivers keeps compression, encryption and
// security data; the mover carries them over with the requests the drivers
// answer, the security data only when asked to.
TEST(MoverAttributesTest, CompressionEncryptionAndSecurityGoWithTheFile) {
  for (bool security : {false, true}) {
    SCOPED_TRACE(security);
    Testing::TempDir source;
    Testing::TempDir target;
    Testing::MountStandin mounts;
    auto in = mounts.Add(1, Kind::kOwnDriver, source.Path());
    auto out = mounts.Add(2, Kind::kOwnDriver, target.Path());
    ASSERT_EQ(0, Testing::RunShell("echo packed > '" + source.Join("packed") + "'"));
    in->extraDos["packed"] = 0x4800;
    in->security["packed"] = "sd-bytes";
    Mounter inMounter(1);
    Mounter outMounter(2);
    MoverFile mover(inMounter, outMounter, WString(), ToWString(u"packed"), WString(), ToWString(u"packed"));
    mover.MoveSecurity(security);
    EXPECT_EQ(kMoverMoved, Steps(mover));
    // On the copy, before its data; the copy then takes the file's name.
    std::vector<std::string> expected = {"CRPT packed.kestrom-part", "CMPR packed.kestrom-part"};
    if (security) expected.push_back("SRSQ packed sd-bytes");
    EXPECT_EQ(expected, out->requests);
    EXPECT_EQ("packed\n", Testing::Capture("cat '" + target.Join("packed") + "'"));
  }
  FreeMoverBuffer();
}

}  // namespace
