// The read cache: which block a refill overwrites and when a block is
// promoted, refills bounded by the volume files of a split archive that the
// volume writer made, the end of the file, sticky errors, the refill lock
// and the pool of readers.

#include "archive/read_cache.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <unistd.h>

#include "archive/reader.h"
#include "backup/archive_create.h"
#include "backup/multi_reader.h"
#include "common/sync.h"
#include "common/text.h"
#include "file/unix/posix_dir.h"
#include "read_test_util.h"

namespace read_cache_test {

using ArchiveTest::CacheOver;
using ArchiveTest::ChunkFile;
using Archive::CachedFile;

std::string Pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 65536) & 0xFF);
  return out;
}

// Reads [position, position + 1) and answers where it came from.
struct Served {
  bool read;
  unsigned int block;
  unsigned long available;
};
Served ReadAt(CachedFile& cache, long long position, const std::string& expect) {
  unsigned long available = 0;
  const unsigned char* p = cache.Read(position, available);
  if (p && position < static_cast<long long>(expect.size())) {
    EXPECT_EQ(static_cast<char>(*p), expect[static_cast<std::size_t>(position)]) << position;
  }
  return {p != nullptr, cache.CurrentBlock(), available};
}

TEST(ReadCache, LruFieldsMoveAsTheyShould) {
  struct Find {
    std::uint32_t lru;
    unsigned int block;
    unsigned int field;
  };
  for (const Find& f : {Find{0210, 0, 0}, Find{0210, 1, 1}, Find{0210, 2, 2}, Find{0, 2, 0}, Find{0021, 0, 2},
                        Find{0102, 1, 2}, Find{0102, 2, 0}}) {
    EXPECT_EQ(CachedFile::FindLru(f.lru, f.block), f.field) << f.lru << " " << f.block;
  }
  struct Update {
    std::uint32_t lru;
    unsigned int from;
    unsigned int to;
    std::uint32_t result;
  };
  for (const Update& u : {Update{0210, 0, 2, 0021}, Update{0021, 0, 2, 0102}, Update{0210, 2, 2, 0210},
                          Update{0210, 2, 0, 0102}, Update{0210, 1, 2, 0120}, Update{0210, 0, 1, 0201}}) {
    EXPECT_EQ(CachedFile::UpdateLru(u.lru, u.from, u.to), u.result) << u.lru << " " << u.from << " " << u.to;
  }
}

TEST(ReadCache, RefillsGoToBlockZeroUntilASeekPromotesIt) {
  const std::string bytes = Pattern(1000000);
  CacheOver over(bytes);
  CachedFile& cache = *over.cache;
  EXPECT_EQ(cache.Lru(), 136u);

  // Three distant reads and no seek: all refill block 0.
  for (const long long at : {0ll, 300000ll, 700000ll}) {
    const Served s = ReadAt(cache, at, bytes);
    EXPECT_TRUE(s.read);
    EXPECT_EQ(s.block, 0u) << at;
    EXPECT_EQ(s.available, 65536u);
  }
  EXPECT_EQ(over.source.reads.size(), 3u);
  EXPECT_EQ(cache.Lru(), 136u);

  // A read inside block 0 is a hit; Next there promotes block 0.
  EXPECT_EQ(ReadAt(cache, 700010, bytes).available, 65526u);
  EXPECT_EQ(over.source.reads.size(), 3u);
  cache.Next(800000);  // outside the current block: nothing changes
  EXPECT_EQ(cache.Lru(), 136u);
  cache.Next(700010);
  EXPECT_EQ(cache.Lru(), 17u);

  // The next refill goes to block 1; promoting it gives 66.
  EXPECT_EQ(ReadAt(cache, 100000, bytes).block, 1u);
  EXPECT_EQ(ReadAt(cache, 700000, bytes).block, 0u);  // still there
  EXPECT_EQ(over.source.reads.size(), 4u);
  EXPECT_EQ(ReadAt(cache, 100005, bytes).block, 1u);
  cache.Next(100005);
  EXPECT_EQ(cache.Lru(), 66u);

  // Then refills go to block 2, and keep going there.
  EXPECT_EQ(ReadAt(cache, 500000, bytes).block, 2u);
  EXPECT_EQ(ReadAt(cache, 900000, bytes).block, 2u);
  EXPECT_EQ(ReadAt(cache, 100000, bytes).block, 1u);
  EXPECT_EQ(ReadAt(cache, 700000, bytes).block, 0u);
  EXPECT_EQ(over.source.reads.size(), 6u);
}

TEST(ReadCache, EndOfFileNegativePositionsAndStickyErrors) {
  const std::string bytes = Pattern(200000);
  {
    CacheOver over(bytes);
    EXPECT_TRUE(ReadAt(*over.cache, 0, bytes).read);
    // At or past the end: nothing, no error, and the victim (block 0) is
    // left empty.
    for (const long long at : {200000ll, 250000ll}) {
      const Served s = ReadAt(*over.cache, at, bytes);
      EXPECT_FALSE(s.read);
      EXPECT_EQ(s.available, 0u);
      EXPECT_FALSE(over.cache->IsErrorPending());
    }
    const std::size_t reads = over.source.reads.size();
    EXPECT_TRUE(ReadAt(*over.cache, 10, bytes).read);
    EXPECT_EQ(over.source.reads.size(), reads + 1);
    // A negative position does not reach the source.
    EXPECT_FALSE(ReadAt(*over.cache, -1, bytes).read);
    EXPECT_EQ(over.source.reads.size(), reads + 1);
    EXPECT_FALSE(over.cache->IsErrorPending());
    // The last 100 bytes: a short refill.
    const Served tail = ReadAt(*over.cache, 199900, bytes);
    EXPECT_EQ(tail.available, 100u);
  }
  {
    // A read that fails after delivering: its bytes come, the error stays
    // and fails every read at once, without touching the source, until it
    // is taken.
    CacheOver over(bytes);
    over.source.failReadsFrom = 100000;
    const Served s = ReadAt(*over.cache, 70000, bytes);
    EXPECT_TRUE(s.read);
    EXPECT_EQ(s.available, 65536u);
    const std::size_t reads = over.source.reads.size();
    EXPECT_FALSE(ReadAt(*over.cache, 0, bytes).read);
    EXPECT_FALSE(ReadAt(*over.cache, 70001, bytes).read);
    EXPECT_EQ(over.source.reads.size(), reads);
    EXPECT_EQ(over.cache->GetError().GetCode(), File::kReadError);
    EXPECT_TRUE(ReadAt(*over.cache, 70001, bytes).read);
  }
  {
    // A volume request that fails with anything but "unsupported" fails
    // the read before any byte is read.
    CacheOver over(bytes);
    over.source.bounds = [](backupmedia::volume_ioctl&) {
      return Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
    };
    EXPECT_FALSE(ReadAt(*over.cache, 0, bytes).read);
    EXPECT_TRUE(over.source.reads.empty());
    EXPECT_EQ(over.cache->GetError().GetCode(), File::kNotFound);
  }
}

TEST(ReadCache, ASourceWithoutVolumesIsAskedOnceAndRefillsWholeBlocks) {
  const std::string bytes = Pattern(500000);
  CacheOver over(bytes);  // a memory file answers "GVBN" as unsupported
  for (long long at = 0; at < 500000;) {
    unsigned long available = 0;
    ASSERT_TRUE(over.cache->Read(at, available));
    at += static_cast<long long>(available);
  }
  ASSERT_EQ(over.source.asked.size(), 1u);
  EXPECT_EQ(over.source.asked[0].code, File::kUnsupported);
  EXPECT_FALSE(over.cache->IsErrorPending());
  for (const auto& call : over.source.reads) EXPECT_EQ(call.asked, 65536u) << call.position;
  EXPECT_EQ(over.source.reads.size(), 8u);

  // An answer whose range does not hold the position is not believed: the
  // refill is bounded by the block alone.
  CacheOver odd(bytes);
  odd.source.bounds = [](backupmedia::volume_ioctl& r) {
    r.first = 400000;
    r.second = 10;
    return Common::Error();
  };
  unsigned long available = 0;
  ASSERT_TRUE(odd.cache->Read(1000, available));
  EXPECT_EQ(available, 65536u);
}

TEST(ReadCache, TheRefillLockIsHeldAroundEachRefill) {
  const std::string bytes = Pattern(300000);
  Mutex lock;
  CacheOver over(bytes, &lock);
  int checked = 0;
  auto heldElsewhere = [&] {
    bool taken = false;
    std::thread([&] {
      taken = lock.TryLock();
      if (taken) lock.Unlock();
    }).join();
    ++checked;
    return !taken;
  };
  over.source.beforeRead = [&](long long, unsigned long) { EXPECT_TRUE(heldElsewhere()); };
  over.source.bounds = [&](backupmedia::volume_ioctl& r) {
    EXPECT_TRUE(heldElsewhere());
    r.first = 0;
    r.second = 300000;
    return Common::Error();
  };
  for (const long long at : {0ll, 150000ll, 299000ll}) EXPECT_TRUE(ReadAt(*over.cache, at, bytes).read);
  EXPECT_EQ(checked, 4);  // one request, three reads
  // Between refills the lock is free.
  EXPECT_FALSE(heldElsewhere());
}

TEST(ReadCache, ThePoolHandsBackTheReaderGivenBackLast) {
  CacheOver over(ChunkFile("abc.bin"));
  std::unique_ptr<Archive::Reader> a = over.cache->OpenStream(Archive::ComplexOffset(5, 0));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetPos(), Archive::ComplexOffset(5, 0));
  std::unique_ptr<Archive::Reader> b = over.cache->OpenStream(Archive::ComplexOffset(0, 0));
  Archive::Reader* const first = a.get();
  Archive::Reader* const second = b.get();
  EXPECT_NE(first, second);
  over.cache->ReturnStream(std::move(a));
  over.cache->ReturnStream(std::move(b));
  over.cache->ReturnStream(nullptr);
  std::unique_ptr<Archive::Reader> again = over.cache->OpenStream(Archive::ComplexOffset(100, 0));
  EXPECT_EQ(again.get(), second);
  EXPECT_EQ(again->GetPos(), Archive::ComplexOffset(100, 0));
  std::unique_ptr<Archive::Reader> then = over.cache->OpenStream(Archive::ComplexOffset(0, 0));
  EXPECT_EQ(then.get(), first);
  // A reader from the pool reads like a new one.
  char id = 0;
  std::unique_ptr<ri_file> stream(then->NextChunk(id));
  ASSERT_TRUE(stream);
  EXPECT_EQ(ArchiveTest::ReadRest(*stream), "abc");
  stream.reset();
  over.cache->ReturnStream(std::move(then));  // the cache deletes it
}

// A chunk run from python written through the volume writer as a split
// archive of 100,000-byte volumes and read back through the multi-volume
// reader under the cache.
class SplitArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"python3"}), "");
    ASSERT_FALSE(ArchiveTest::ChunkFiles().empty());
    run = ChunkFile("run.bin");
    for (int i = 0; i < 9; ++i) contents.push_back(ChunkFile("run." + std::to_string(i)));
    dir.reset(OSFiles()->OpenDir(Common::Utf8ToWString(temp.Path()).c_str()));
    ASSERT_TRUE(dir);
    MultiFileArchiveParameters parameters;
    parameters.splitSize = 100000;
    const Common::WString name = Common::Utf8ToWString("run.kaf");
    std::unique_ptr<o_file> out(CreateMultiFileArchive(dir.get(), name.c_str(),
                                                       static_cast<ArchiveCallback*>(nullptr), parameters));
    ASSERT_TRUE(out);
    unsigned long done = 0;
    out->Write(run.data(), static_cast<unsigned long>(run.size()), done);
    ASSERT_EQ(done, run.size());
    out->Flush();
    ASSERT_FALSE(out->IsErrorPending());
    out.reset();
    Common::Error error;
    archive.reset(backupmedia::OpenMultiFileArchive(dir.get(), name.c_str(), nullptr, error, true));
    ASSERT_TRUE(archive) << error.GetCode();
    ASSERT_GE(archive->VolumeCount(), 3u);
  }

  void ExpectTheRun(Archive::CachedFile& cache) {
    auto reader = Archive::CreateReader(&cache, 0);
    Common::Error end;
    const auto chunks = ArchiveTest::ReadChunks(*reader, end);
    EXPECT_EQ(end.GetCode(), File::kEof);
    ASSERT_EQ(chunks.size(), contents.size());
    const char ids[] = {'e', 'g', 'l', 'm', 'n', 0, 4, 'h', 'm'};
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].id, ids[i]) << i;
      EXPECT_TRUE(chunks[i].content == contents[i]) << i;
    }
  }

  Testing::TempDir temp;
  std::unique_ptr<rio_dir> dir;
  std::string run;
  std::vector<std::string> contents;
  std::unique_ptr<backupmedia::MultiFileArchiveReader> archive;
};

TEST_F(SplitArchive, ChunksReadBackAndNoRefillOpensMoreThanOneVolume) {
  ArchiveTest::RecordingSource source(archive.get());
  // What the volume reader had open before each read.
  std::vector<std::set<unsigned int>> openBefore;
  source.beforeRead = [&](long long, unsigned long) {
    std::set<unsigned int> open;
    for (const auto& [index, data] : archive->OpenVolumes()) open.insert(index);
    openBefore.push_back(open);
  };
  Archive::CachedFile cache(&source, nullptr);
  ExpectTheRun(cache);

  // The volume reader answers with the run of open volumes around the
  // position: a refill stays inside the last answer and so never has more
  // than the volume at its start to open.
  ASSERT_EQ(openBefore.size(), source.reads.size());
  for (std::size_t i = 0; i < source.reads.size(); ++i) {
    const auto& call = source.reads[i];
    SCOPED_TRACE(call.position);
    if (call.got == 0) continue;  // the end of the file
    const ArchiveTest::RecordingSource::Bounds* last = nullptr;
    for (const auto& b : source.asked)
      if (b.position <= call.position && b.code == 0) last = &b;
    ASSERT_TRUE(last);
    EXPECT_GE(call.position, last->start);
    EXPECT_LE(call.position + static_cast<long long>(call.asked), last->start + last->length);
    const unsigned int from = archive->FindVolume(static_cast<unsigned long long>(call.position));
    const unsigned int to = archive->FindVolume(static_cast<unsigned long long>(call.position + call.got - 1));
    for (unsigned int v = from + 1; v <= to; ++v) EXPECT_TRUE(openBefore[i].count(v)) << v;
  }
  // Never more than one request per volume, and one at the end of the file.
  std::set<unsigned int> asked;
  for (const auto& b : source.asked) {
    if (b.code != 0) continue;
    EXPECT_TRUE(asked.insert(archive->FindVolume(static_cast<unsigned long long>(b.position))).second);
  }
  EXPECT_LE(source.asked.size(), archive->VolumeCount() + 1);
}

TEST_F(SplitArchive, OverAVolumeStackThatAnswersOneVolumeNoRefillSpansTwo) {
  ArchiveTest::RecordingSource source(archive.get());
  for (const unsigned long long start : archive->VolumeStarts())
    source.volumeStarts.push_back(static_cast<long long>(start));
  const std::size_t volumes = source.volumeStarts.size() - 1;
  {
    Archive::CachedFile cache(&source, nullptr);
    ExpectTheRun(cache);
  }
  for (const auto& call : source.reads) {
    if (call.got == 0) continue;
    EXPECT_EQ(archive->FindVolume(static_cast<unsigned long long>(call.position)),
              archive->FindVolume(static_cast<unsigned long long>(call.position + call.got - 1)))
        << call.position;
  }
  // One request per volume, and one past the end, which is the end of the
  // file and no error.
  std::vector<long long> asked;
  for (const auto& b : source.asked)
    if (b.code == 0) asked.push_back(b.start);
  EXPECT_EQ(asked, std::vector<long long>(source.volumeStarts.begin(), source.volumeStarts.end() - 1));
  EXPECT_EQ(source.asked.size(), volumes + 1);
  EXPECT_EQ(source.asked.back().code, File::kEof);

  // 100 bytes before the end of a volume: a refill of 100 bytes, then a new
  // request at the start of the next volume.
  source.reads.clear();
  source.asked.clear();
  Archive::CachedFile cache(&source, nullptr);
  const long long end = source.volumeStarts[1];
  unsigned long available = 0;
  ASSERT_TRUE(cache.Read(end - 100, available));
  EXPECT_EQ(available, 100u);
  ASSERT_TRUE(cache.Read(end, available));
  ASSERT_EQ(source.asked.size(), 2u);
  EXPECT_EQ(source.asked[1].start, end);
  ASSERT_EQ(source.reads.size(), 2u);
  EXPECT_EQ(source.reads[0].asked, 100u);
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(cache.Read(end - 50, available)), 50) ==
              run.substr(static_cast<std::size_t>(end - 50), 50));
}

// A volume cut short after the refill's first one: the refill that runs on
// into it keeps what both volumes hold and fails nothing; the read that
// reaches the first byte missing meets the cut, named by its volume.
TEST_F(SplitArchive, ARefillThatRunsIntoACutVolumeHandsOutTheBytesBeforeTheCut) {
  {
    // Every volume open, so that one refill may span them.
    Archive::CachedFile whole(archive.get(), nullptr);
    ExpectTheRun(whole);
  }
  ASSERT_GE(archive->OpenVolumes().size(), 3u);
  const long long second = static_cast<long long>(archive->VolumeStarts()[1]);
  const unsigned int header = archive->OpenVolumes().at(1).header.dataOffset;
  ASSERT_EQ(::truncate((temp.Path() + "/run2.kaf").c_str(), header + 1000), 0);
  Archive::CachedFile cache(archive.get(), nullptr);
  unsigned long available = 0;
  const unsigned char* p = cache.Read(second - 100, available);
  ASSERT_TRUE(p);
  EXPECT_FALSE(cache.IsErrorPending()) << Common::WStringToUtf8(cache.PeekError().GetText());
  EXPECT_EQ(available, 1100u);
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(p), available) ==
              run.substr(static_cast<std::size_t>(second - 100), available));
  EXPECT_TRUE(cache.Read(second - 1, available));
  EXPECT_FALSE(cache.Read(second + 1000, available));
  EXPECT_EQ(cache.GetError().GetCode(), File::kCorrupted);
}

}  // namespace
