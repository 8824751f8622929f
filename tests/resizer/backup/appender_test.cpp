// Points in time appended to archives and taken out of them: what each
// point reads back as, which earlier partition a new one continues, what the
// file keeps of a failed append or removal, and which archive bytes a removal
// hands back.

#include "resizer/backup/image_appender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backup/appender.h"
#include "backup/archive_create.h"
#include "backup/crypt/recover.h"
#include "backup/multi_reader.h"
#include "backup/volume_ioctl.h"
#include "common/endian.h"
#include "common/pipeline/job_queue.h"
#include "common/text.h"
#include "file/file_error.h"
#include "resizer/backup/image_damage.h"
#include "resizer/backup/image_list_format.h"
#include "resizer/backup/image_reader.h"
#include "resizer/errors.h"
#include "resizer/fsnone/nofs_processor.h"
#include "resizer/library/store.h"
#include "testing/data_dir.h"
#include "testing/dedup_dictionary.h"
#include "testing/fdisk_disks.h"
#include "testing/memory_file.h"
#include "testing/random_bytes.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"
#include "testing/test_processor.h"
#include "tests/backup/memory_dir.h"
#include "tests/resizer/backup/fixture.h"
#include "tests/resizer/error_text.h"

namespace appender_test {

using Processor = Testing::TestProcessor<14>;
using resizer::BackupImageAppender;


struct RawProcessor {
  RawProcessor() { EnableNONE(); }
};

using BackupTest::Partition;

std::string Text(const Common::Error& e) {
  char code[16];
  std::snprintf(code, sizeof code, "%x ", e.GetCode());
  return code + ResizerTest::TextOf(e);
}

std::vector<unsigned char> Sectors(Fdisk::SimpleDisk& disk, unsigned long long first, unsigned long long count) {
  std::vector<unsigned char> bytes(count * 512);
  EXPECT_FALSE(disk.IoOp(Fdisk::DiskOpRead, first, bytes.data(), count).Failed());
  return bytes;
}

// Partition 1 (blocks through the test processor) and partition 2 (every
// sector) of a disk held in memory.
constexpr unsigned long long kFirst1 = 2048;
constexpr unsigned long long kSize1 = 3000;
constexpr unsigned int kBlock = 8;
constexpr unsigned long long kBlocks = kSize1 / kBlock;
constexpr unsigned long long kFirst2 = 5048;
constexpr unsigned long long kSize2 = 1500;

struct Source {
  Testing::MemoryDisk disk{8192};
  std::vector<bool> used = std::vector<bool>(kBlocks, false);

  explicit Source(unsigned int seed) {
    std::mt19937 random(seed);
    Testing::FillRandom(random, disk.Data());
    for (unsigned long long j = 0; j < kBlocks; ++j) used[j] = (j * 7 % 5) < 2 || j % 97 == 3;
  }
  // New bytes over sectors [first, first + count) of the disk.
  void Change(unsigned long long first, unsigned long long count, unsigned int seed) {
    std::mt19937 random(seed);
    Testing::FillRandom(random, disk.Data().data() + first * 512, count * 512);
  }
  // Partition 1 as an image of it reads: used blocks, zeros elsewhere.
  std::vector<unsigned char> Blocks() {
    std::vector<unsigned char> image(kSize1 * 512, 0);
    for (unsigned long long j = 0; j < kBlocks; ++j)
      if (used[j]) std::memcpy(image.data() + j * kBlock * 512, disk.Sector(kFirst1 + j * kBlock), kBlock * 512);
    return image;
  }
  std::vector<unsigned char> Raw() { return Sectors(disk, kFirst2, kSize2); }
};

struct PointOptions {
  unsigned int type = 2;
  unsigned int chunk = 16384;
  compression_algorithm compression = compression_fast;
  bool volatile* cancel = nullptr;
  Fdisk::SimpleDisk* disk = nullptr;  // default: the source's disk
};

// Registers both partitions and commits.
Common::Error Commit(BackupImageBuilder& builder, Source& source, const PointOptions& o = {}) {
  Testing::TestProcessorScript& script = Processor::Script();
  script.blockSectors = kBlock;
  script.blockCount = kBlocks;
  script.used = source.used;
  script.ranges = {0};
  BackupImageBuilderBase::Parameters p;
  builder.GetParameters(p);
  p.backup_type = o.type;
  p.chunk_size = o.chunk;
  p.compression = o.compression;
  builder.SetParameters(p);
  Fdisk::SimpleDisk* disk = o.disk != nullptr ? o.disk : &source.disk;
  ExtraPartitionParameters extra;
  EXPECT_NE(builder.BackupPartition(1, Partition(disk, kFirst1, kSize1, 14, kBlock), extra, false), nullptr);
  EXPECT_NE(builder.BackupPartition(2, Partition(disk, kFirst2, kSize2, 0, 1), extra, false), nullptr);
  return builder.CommitBackup(o.cancel, nullptr, nullptr);
}

std::string NewArchive(Source& source, const PointOptions& o = {}) {
  auto* file = new Testing::ScriptedArchiveFile();
  BackupImageBuilder* made = nullptr;
  EXPECT_FALSE(BackupImageBuilder::Create(file, made).Failed());
  std::unique_ptr<BackupImageBuilder> builder(made);
  const Common::Error e = Commit(*builder, source, o);
  EXPECT_FALSE(e.Failed()) << Text(e);
  return file->Data();
}

std::unique_ptr<BackupImageBuilder> Appender(rio_file* file) {
  BackupImageBuilder* made = nullptr;
  const Common::Error e = BackupImageBuilder::Append(file, made);
  EXPECT_FALSE(e.Failed()) << Text(e);
  return std::unique_ptr<BackupImageBuilder>(made);
}

// Appends one point to `archive`; returns the new bytes.
std::string Append(const std::string& archive, Source& source, const PointOptions& o = {}) {
  auto* file = new Testing::ScriptedArchiveFile(archive);
  std::unique_ptr<BackupImageBuilder> builder = Appender(file);
  if (!builder) return archive;
  const Common::Error e = Commit(*builder, source, o);
  EXPECT_FALSE(e.Failed()) << Text(e);
  return file->Data();
}

std::unique_ptr<resizer::BackupImageReader> Open(ri_file* file) {
  resizer::BackupImageReader* reader = nullptr;
  const Common::Error e = resizer::BackupImageReader::Create(file, reader);
  EXPECT_FALSE(e.Failed()) << Text(e);
  return std::unique_ptr<resizer::BackupImageReader>(reader);
}

// Every partition of every point, read whole through the reader.
struct StoredPartition {
  unsigned int point;  // 0-based
  unsigned int index;  // item index
  unsigned int parent;
  std::vector<unsigned char> bytes;
};

std::vector<StoredPartition> ReadBack(resizer::BackupImageReader& reader) {
  std::vector<StoredPartition> out;
  int point = -1;
  for (unsigned int i = 0; i < reader.GetImagesCount(); ++i) {
    if (reader.GetImageType(i) == resizer::kItemPointInTime) ++point;
    if (reader.GetImageType(i) != resizer::kItemPartition) continue;
    PartitionParameters p;
    ExtraPartitionParameters extra;
    resizer::PartitionPositions positions;
    EXPECT_FALSE(reader.GetPartitionImageParameters(i, p, extra, positions).Failed());
    StoredPartition s{static_cast<unsigned int>(point), i, extra.ParentIndex, {}};
    FreeExtraPartitionParameters(extra);
    std::unique_ptr<resizer::ImageStream> stream(reader.OpenStream(positions.map, p.Size));
    s.bytes.resize(p.Size * 512);
    EXPECT_FALSE(stream->IoOp(Fdisk::DiskOpRead, 0, s.bytes.data(), p.Size).Failed());
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<StoredPartition> ReadBack(const std::string& archive) {
  std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(archive));
  if (!reader) return {};
  return ReadBack(*reader);
}

// The source as each point saw it: partition 1, then partition 2.
using Expected = std::vector<std::vector<unsigned char>>;

void ExpectPoints(const std::vector<StoredPartition>& stored, const std::vector<Expected>& points) {
  ASSERT_EQ(stored.size(), 2 * points.size());
  for (std::size_t k = 0; k < stored.size(); ++k) {
    EXPECT_EQ(stored[k].point, k / 2);
    EXPECT_TRUE(stored[k].bytes == points[k / 2][k % 2]) << "point " << k / 2 << " partition " << k % 2 + 1;
  }
}


using BackupTest::DecodeAll;

std::vector<std::string> Decode(const Testing::TempDir& dir, const std::string& archive,
                                const std::vector<std::string>& exprs) {
  return DecodeAll(dir, {archive}, exprs)[0];
}

// The records of one tagged-record block: id -> (offset of the value in the
// archive, its length).
std::map<unsigned int, std::pair<std::size_t, std::size_t>> Records(const std::string& a, std::size_t at,
                                                                  std::size_t length) {
  std::map<unsigned int, std::pair<std::size_t, std::size_t>> out;
  const std::size_t end = at + length;
  while (at + 3 <= end) {
    const unsigned int id = static_cast<unsigned char>(a[at]) | static_cast<unsigned char>(a[at + 1]) << 8;
    std::size_t n = static_cast<unsigned char>(a[at + 2]);
    std::size_t head = 3;
    if ((n & 0x80) != 0) {
      n = (n & 0x7F) << 8 | static_cast<unsigned char>(a[at + 3]);
      head = 4;
    }
    out[id] = {at + head, n};
    at += head + n;
  }
  return out;
}

unsigned long long Le(const std::string& a, std::size_t at, std::size_t n) {
  unsigned long long v = 0;
  for (std::size_t i = n; i > 0; --i) v = v << 8 | static_cast<unsigned char>(a[at + i - 1]);
  return v;
}

// Where item `index` of the archive's list lies: its record block.
std::pair<std::size_t, std::size_t> ItemBlock(const std::string& a, unsigned int index) {
  const std::size_t tailSize = Le(a, a.size() - 8, 4);
  const auto tail = Records(a, a.size() - 8 - tailSize, tailSize);
  std::size_t at = Le(a, tail.at(0).first, tail.at(0).second);
  for (unsigned int i = 0; i < index; ++i) at += Le(a, at, 2);
  return {at + 2, Le(a, at, 2) - 2};
}

// Item `index`'s check record made to match its records again, as a writer
// that stored them so would have made it: the damage lies behind the list.
void Reseal(std::string& a, unsigned int index) {
  const auto [at, n] = ItemBlock(a, index);
  const resizer::StoreReader item(a.data() + at, static_cast<unsigned int>(n));
  const auto [checkAt, checkLength] = Records(a, at, n).at(resizer::ImageListRecords::kItemCheck);
  ASSERT_EQ(checkLength, 8u);
  Common::StoreLE64(reinterpret_cast<unsigned char*>(a.data()) + checkAt, resizer::ImageListRecords::ItemCheck(item));
}

// A local archive file that answers "SDAT" by punching a hole into itself.
class PunchingArchiveFile : public rio_file {
 public:
  explicit PunchingArchiveFile(const std::string& path) : m_fd(::open(path.c_str(), O_RDWR)) {}
  ~PunchingArchiveFile() override {
    if (m_fd >= 0) ::close(m_fd);
  }
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    done = 0;
    if (IsErrorPending()) return;
    const ssize_t n = ::pread(m_fd, buffer, size, m_position);
    if (n < 0) return Fail(File::kReadError);
    done = static_cast<unsigned long>(n);
    m_position += n;
  }
  void Write(const void* data, unsigned long size, unsigned long& done) override {
    done = 0;
    if (IsErrorPending()) return;
    const ssize_t n = ::pwrite(m_fd, data, size, m_position);
    if (n < 0) return Fail(File::kWriteError);
    done = static_cast<unsigned long>(n);
    m_position += n;
  }
  void Flush() override {
    if (!IsErrorPending() && ::fsync(m_fd) != 0) Fail(File::kWriteError);
  }
  void Truncate(long long size) override {
    if (!IsErrorPending() && ::ftruncate(m_fd, size) != 0) Fail(File::kWriteError);
  }
  long long Rewind() override { return Seek(0); }
  long long Size() override {
    struct stat st;
    if (::fstat(m_fd, &st) != 0) Fail(File::kReadError);
    return st.st_size;
  }
  long long Seek(long long position) override { return m_position = position; }
  long long SeekRel(long long delta) override { return m_position += delta; }
  long long SeekEnd(long long delta) override { return m_position = Size() + delta; }
  void IOCTL(ioctl_argument& request) override {
    if (request.code == resizer::kIoctlDeallocate) {
      const auto& r = static_cast<backupmedia::volume_ioctl&>(request);
      if (::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(r.first),
                      static_cast<off_t>(r.second)) != 0)
        Fail(File::kWriteError);
      return;
    }
    if (request.code == resizer::kIoctlDeallocateDone) return;
    file_object::IOCTL(request);
  }

 private:
  void Fail(unsigned int code) { SetError(Common::Error(COMMON_LOCATION, code, File::ErrorText(code))); }

  int m_fd;
  long long m_position = 0;
};

void Save(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

void SaveText(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

using BackupTest::UsedFromDumpe2fs;

// The run-time disk: partition 1 an ext4 file system made by mkfs.ext4 from
// a tree, partition 2 random bytes; an archive of it and of later states.
constexpr unsigned long long kDiskP1 = 2048;
constexpr unsigned long long kDiskP2 = 43008;
constexpr unsigned long long kDiskPartition = 40960;
constexpr unsigned long long kExtBlocks = kDiskPartition / 8;
constexpr unsigned long long kChunk = 262144;

class ToolDisk {
 public:
  ToolDisk() {
    int status = -1;
    Testing::Capture("set -e; cd " + dir.Path() + "; truncate -s 64M src.img; "
                     "printf 'label: dos\\nstart=2048, size=40960, type=83\\nstart=43008, size=40960, type=83\\n' | "
                     "sfdisk -q src.img; mkdir -p tree/sub; head -c 300000 /dev/urandom > tree/a; "
                     "head -c 70000 /dev/urandom > tree/sub/b; seq 1 20000 > tree/sub/c; "
                     "mkfs.ext4 -q -F -b 4096 -d tree p1.img 20M; "
                     "dd if=p1.img of=src.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none; "
                     "head -c 20971520 /dev/urandom | dd of=src.img bs=1M oflag=seek_bytes seek=$((43008 * 512)) conv=notrunc status=none",
                     &status);
    EXPECT_EQ(status, 0);
    Snapshot();
  }
  // 1 MiB of partition 2 rewritten with dd, a file written into partition 1
  // with debugfs.
  void Change(unsigned int round) {
    int status = -1;
    const std::string name = "new-" + std::to_string(round);
    Testing::Capture("set -e; cd " + dir.Path() + "; head -c 150000 /dev/urandom > " + name + "; " +
                         "debugfs -w -R 'write " + name + " " + name + "' p1.img >/dev/null 2>&1; " +
                         "dd if=p1.img of=src.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none; " +
                         "head -c 1048576 /dev/urandom | dd of=src.img bs=1M oflag=seek_bytes seek=$((" +
                         std::to_string(kDiskP2 + 5000 + 4000 * round) + " * 512)) conv=notrunc status=none",
                     &status);
    EXPECT_EQ(status, 0);
    Snapshot();
  }
  Common::Error Commit(BackupImageBuilder& builder, unsigned int type) {
    Testing::TestProcessorScript& script = Processor::Script();
    script.blockSectors = 8;
    script.blockCount = kExtBlocks;
    script.used = used;
    script.ranges = {0};
    BackupImageBuilderBase::Parameters p;
    builder.GetParameters(p);
    p.backup_type = type;
    p.compression = compression_fast;
    p.chunk_size = kChunk;
    builder.SetParameters(p);
    std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(dir.Join("src.img"));
    ExtraPartitionParameters extra;
    builder.BackupPartition(1, Partition(disk.get(), kDiskP1, kDiskPartition, 14, 8), extra, false);
    builder.BackupPartition(2, Partition(disk.get(), kDiskP2, kDiskPartition, 0, 1), extra, false);
    return builder.CommitBackup(nullptr, nullptr, nullptr);
  }

  // What the partitions read as now: the file system with its free blocks
  // zeroed, and partition 2.
  std::vector<unsigned char> p1;
  std::vector<unsigned char> p2;
  std::vector<bool> used;
  Testing::TempDir dir;

 private:
  void Snapshot() {
    int status = -1;
    const std::string dump = Testing::Capture("dumpe2fs " + dir.Join("p1.img") + " 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    used = UsedFromDumpe2fs(dump, kExtBlocks);
    p1 = Testing::ReadFile(dir.Join("p1.img"), 0, kDiskPartition * 512);
    for (unsigned long long j = 0; j < kExtBlocks; ++j)
      if (!used[j]) std::memset(p1.data() + j * 4096, 0, 4096);
    p2 = Testing::ReadFile(dir.Join("src.img"), kDiskP2 * 512, kDiskPartition * 512);
  }
};

// Chunks whose stored form differs between two states: a block bitmap or a
// used block of partition 1, any sector of partition 2.
std::set<unsigned long long> ChangedChunks(const std::vector<unsigned char>& a, const std::vector<bool>* usedA,
                                           const std::vector<unsigned char>& b, const std::vector<bool>* usedB) {
  std::set<unsigned long long> changed;
  const unsigned long long chunks = a.size() / kChunk;
  for (unsigned long long k = 0; k < chunks; ++k) {
    bool any = usedB == nullptr;
    bool differs = false;
    for (unsigned long long o = k * kChunk; o < (k + 1) * kChunk && !differs; o += 4096) {
      const unsigned long long block = o / 4096;
      if (usedA != nullptr && (*usedA)[block] != (*usedB)[block]) differs = true;
      if (usedB != nullptr && (*usedB)[block]) any = true;
      if (std::memcmp(a.data() + o, b.data() + o, 4096) != 0) differs = true;
    }
    if (differs && any) changed.insert(k);
  }
  return changed;
}

std::string ListOf(const std::set<unsigned long long>& values) {
  std::string out = "[";
  for (unsigned long long v : values) out += (out.size() > 1 ? ", " : "") + std::to_string(v);
  return out + "]";
}

class AppenderTest : public ::testing::Test {
 protected:
  void TearDown() override { Common::SetProcessorCountForTesting(0); }
  RawProcessor raw;
  Processor::Installer installer;
};

TEST_F(AppenderTest, EachAppendedPointReadsBackAsTheSourceWasAndContinuesTheLastOne) {
  Source source(1);
  std::vector<Expected> points;
  std::string archive = NewArchive(source);
  points.push_back({source.Blocks(), source.Raw()});
  // Changes: a block of partition 1 rewritten, one freed and one taken;
  // sectors of partition 2.
  source.Change(kFirst1 + 40 * kBlock, kBlock, 7);
  source.used[41] = !source.used[41];
  source.used[200] = !source.used[200];
  source.Change(kFirst2 + 700, 64, 8);
  archive = Append(archive, source);
  points.push_back({source.Blocks(), source.Raw()});
  source.Change(kFirst2, 3, 9);
  archive = Append(archive, source);
  points.push_back({source.Blocks(), source.Raw()});

  const std::vector<StoredPartition> stored = ReadBack(archive);
  ExpectPoints(stored, points);
  // Each partition continues the same partition of the point before.
  ASSERT_EQ(stored.size(), 6u);
  EXPECT_EQ(stored[0].parent, 0u);
  EXPECT_EQ(stored[1].parent, 0u);
  for (std::size_t k = 2; k < stored.size(); ++k) EXPECT_EQ(stored[k].parent, stored[k - 2].index) << k;
}

// Archives of several points whose types are given; each point changes a few
// sectors of both partitions.
// The changes to the source before point n of a chain.
void ChangeBefore(Source& source, unsigned int n) {
  source.Change(kFirst1 + (20 + 3 * n) * kBlock, kBlock, 100 + n);
  source.Change(kFirst2 + 100 * n, 40, 200 + n);
}

std::string Chain(Source& source, const std::vector<unsigned int>& types, std::vector<Expected>* points = nullptr) {
  std::string archive;
  unsigned int n = 0;
  for (unsigned int type : types) {
    PointOptions o;
    o.type = type;
    ChangeBefore(source, n);
    archive = n == 0 ? NewArchive(source, o) : Append(archive, source, o);
    if (points != nullptr) points->push_back({source.Blocks(), source.Raw()});
    ++n;
  }
  return archive;
}

TEST_F(AppenderTest, TheParentIsTheFirstPointForType1AndTheLastMatchSinceTheLastType1PointOtherwise) {
  struct Row {
    std::vector<unsigned int> chain;  // the types of the points already there
    unsigned int type;                // of the appended point
    std::string parents;              // record 159 of its two partitions
  };
  // Items: point k at 3k, its partitions at 3k + 1 and 3k + 2.
  const Row rows[] = {
      {{2, 2, 1, 2}, 1, "[1, 2]"},  {{2, 2, 1, 2}, 2, "[10, 11]"}, {{2, 2, 1, 2}, 3, "[10, 11]"},
      {{2, 2, 1, 2}, 0, "[0, 0]"},  {{2, 2, 3}, 2, "[7, 8]"},      {{2, 2, 3}, 1, "[1, 2]"},
      {{2, 1}, 2, "[4, 5]"},        {{2, 3, 2}, 3, "[7, 8]"},
  };
  // Each chain is made once; every row appends to a copy of it.
  std::map<std::vector<unsigned int>, std::pair<std::string, std::vector<Expected>>> chains;
  std::vector<std::string> archives;
  std::vector<unsigned int> firsts;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.chain) + " + " + std::to_string(row.type));
    Source source(3);
    auto found = chains.find(row.chain);
    if (found == chains.end()) {
      std::vector<Expected> points;
      std::string made = Chain(source, row.chain, &points);
      found = chains.emplace(row.chain, std::make_pair(made, points)).first;
    } else {
      for (unsigned int n = 0; n < row.chain.size(); ++n) ChangeBefore(source, n);
    }
    std::vector<Expected> points = found->second.second;
    PointOptions o;
    o.type = row.type;
    source.Change(kFirst2 + 1000, 8, 77);
    const std::string archive = Append(found->second.first, source, o);
    points.push_back({source.Blocks(), source.Raw()});
    ExpectPoints(ReadBack(archive), points);
    archives.push_back(archive);
    const unsigned int first = 3 * static_cast<unsigned int>(row.chain.size()) + 1;
    firsts.push_back(first);
  }
  // Record 159 as the decoder reads it.
  Testing::TempDir dir;
  std::string indexes = "[";
  for (unsigned int first : firsts) indexes += std::to_string(first) + ", ";
  const auto d = DecodeAll(dir, archives,
                           {"[d['items'][i]['parent'] for i in (" + indexes + "][n], " + indexes + "][n] + 1)]",
                            "all(p['hash_ok'] for p in d['partitions'])"});
  for (std::size_t k = 0; k < archives.size(); ++k) {
    EXPECT_EQ(d[k][0], rows[k].parents) << k;
    EXPECT_EQ(d[k][1], "True") << k;
  }
}

TEST_F(AppenderTest, APartitionWhoseEarlierCounterpartKeptNoDigestsIsStoredWhole) {
  Source source(4);
  PointOptions full;
  full.type = 0;
  std::string archive = NewArchive(source, full);
  const Expected before{source.Blocks(), source.Raw()};
  source.Change(kFirst2 + 10, 4, 5);
  archive = Append(archive, source);
  Testing::TempDir dir;
  const auto d = Decode(dir, archive,
                        {"[d['items'][i]['parent'] for i in (4, 5)]",
                         "(d['items'][1]['positions'][1][1], d['items'][3]['archive_position'])",
                         "min(c['position'] for p in d['partitions'] if p['item'] > 3 for c in p['chunks'])"});
  EXPECT_EQ(d[0], "[0, 0]");
  // No chunk-hash area in the first point; every chunk of the second is its own.
  const std::string pair = d[1];
  ASSERT_EQ(pair.substr(0, 4), "(0, ");
  EXPECT_GE(std::stoull(d[2]), std::stoull(pair.substr(4)));
  ExpectPoints(ReadBack(archive), {before, {source.Blocks(), source.Raw()}});
}

TEST_F(AppenderTest, AnEncryptedArchiveTakesANewPointOnlyWithItsPassword) {
  Source source(5);
  Crypto::EncryptionParameters parameters;
  parameters.algorithm = Crypto::kAlgorithmAES256;
  Crypto::Recipient recipient;
  recipient.password = Common::Utf8ToWString("correct horse");
  parameters.recipients.push_back(recipient);
  auto* first = new Testing::ScriptedArchiveFile();
  std::string archive;
  {
    BackupImageBuilder* made = nullptr;
    ASSERT_FALSE(BackupImageBuilder::Create(first, made).Failed());
    std::unique_ptr<BackupImageBuilder> builder(made);
    ASSERT_FALSE(builder->SetEncryptionParameters(parameters).Failed());
    ASSERT_FALSE(Commit(*builder, source).Failed());
    archive = first->Data();
  }
  const Expected before{source.Blocks(), source.Raw()};
  source.Change(kFirst1 + 8 * kBlock, 2 * kBlock, 6);
  source.Change(kFirst2 + 300, 100, 7);
  {
    // Without the password there is nothing to continue, and nothing is written.
    auto* file = new Testing::ScriptedArchiveFile(archive);
    std::unique_ptr<BackupImageBuilder> builder = Appender(file);
    ASSERT_TRUE(builder);
    EXPECT_TRUE(builder->IsEncrypted());
    EXPECT_EQ(builder->SetEncryptionParameters(parameters).GetCode(), 0x70001u);
    EXPECT_TRUE(Crypto::SetPassword(*builder, Common::Utf8ToWString("wrong")).Failed());
    auto& appender = dynamic_cast<BackupImageAppender&>(*builder);
    EXPECT_EQ(appender.SetPassword(Common::Utf8ToWString("wrong")).GetCode(), 0x70027u);
    EXPECT_TRUE(builder->IsEncrypted());
    const Common::Error e = Commit(*builder, source);
    EXPECT_EQ(e.GetCode(), 0x70001u);
    EXPECT_EQ(ResizerTest::TextOf(e), "Internal error: password required");
    EXPECT_TRUE(file->Data() == archive);
  }
  auto* file = new Testing::ScriptedArchiveFile(archive);
  std::unique_ptr<BackupImageBuilder> builder = Appender(file);
  ASSERT_TRUE(builder);
  ASSERT_FALSE(Crypto::SetPassword(*builder, Common::Utf8ToWString("correct horse")).Failed());
  EXPECT_FALSE(builder->IsEncrypted());
  const Common::Error e = Commit(*builder, source);
  ASSERT_FALSE(e.Failed()) << Text(e);
  const std::string appended = file->Data();
  builder.reset();
  // The new point's bytes are encrypted too.
  EXPECT_EQ(appended.find(std::string(reinterpret_cast<const char*>(source.disk.Sector(kFirst2 + 300)), 512)),
            std::string::npos);
  std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(appended));
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->IsEncrypted());
  ASSERT_FALSE(reader->SetPassword(Common::Utf8ToWString("correct horse")).Failed());
  const std::vector<StoredPartition> stored = ReadBack(*reader);
  ExpectPoints(stored, {before, {source.Blocks(), source.Raw()}});
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[2].parent, 1u);
  EXPECT_EQ(stored[3].parent, 2u);

  // Point 1 taken out again: the maps are read and the new list written
  // with the archive's key; what stays reads as before.
  auto* removing = new Testing::ScriptedArchiveFile(appended);
  removing->AnswerRequest(resizer::kIoctlDeallocate);
  removing->AnswerRequest(resizer::kIoctlDeallocateDone);
  builder = Appender(removing);
  ASSERT_FALSE(Crypto::SetPassword(*builder, Common::Utf8ToWString("correct horse")).Failed());
  const unsigned int point1 = 0;
  const Common::Error removed = builder->RemovePoints(&point1, 1, nullptr);
  ASSERT_FALSE(removed.Failed()) << Text(removed);
  const std::string after = removing->Data();
  builder.reset();
  reader = Open(new Testing::MemoryFile(after));
  ASSERT_TRUE(reader);
  ASSERT_FALSE(reader->SetPassword(Common::Utf8ToWString("correct horse")).Failed());
  ExpectPoints(ReadBack(*reader), {{source.Blocks(), source.Raw()}});
}

// Sets `*flag` when the commit turns to partition 2.
bool volatile g_cancel = false;
void CancelAtPartition2(BackupImageBuilder::Operation, unsigned int number) {
  if (number == 2) g_cancel = true;
}

TEST_F(AppenderTest, AFailedAppendLeavesTheArchiveByteForByteAndItReadsAsBefore) {
  Source source(6);
  const std::string archive = NewArchive(source);
  const Expected before{source.Blocks(), source.Raw()};
  source.Change(kFirst1, kSize1, 8);
  source.Change(kFirst2, kSize2, 9);
  enum Failure { kSnapshot, kFull, kCancel };
  for (Failure failure : {kSnapshot, kFull, kCancel}) {
    SCOPED_TRACE(failure);
    auto* file = new Testing::ScriptedArchiveFile(archive);
    std::unique_ptr<BackupImageBuilder> builder = Appender(file);
    ASSERT_TRUE(builder);
    Testing::FaultyDisk faulty(&source.disk);
    PointOptions o;
    unsigned int code = 0;
    switch (failure) {
      case kSnapshot:
        // Halfway through partition 2, after all of partition 1 was written.
        faulty.FailSector(kFirst2 + kSize2 / 2);
        o.disk = &faulty;
        code = 0x70003;
        break;
      case kFull:
        file->SetCapacity(static_cast<long long>(archive.size()) + 200000);
        code = 0x70015;
        break;
      case kCancel: {
        g_cancel = false;
        o.cancel = &g_cancel;
        Testing::TestProcessorScript& script = Processor::Script();
        script.used = source.used;
        BackupImageBuilderBase::Parameters p;
        builder->GetParameters(p);
        p.chunk_size = o.chunk;
        builder->SetParameters(p);
        ExtraPartitionParameters extra;
        builder->BackupPartition(1, Partition(&source.disk, kFirst1, kSize1, 14, kBlock), extra, false);
        builder->BackupPartition(2, Partition(&source.disk, kFirst2, kSize2, 0, 1), extra, false);
        const Common::Error e = builder->CommitBackup(&g_cancel, &CancelAtPartition2, nullptr);
        EXPECT_EQ(e.GetCode(), 0x70022u) << Text(e);
        break;
      }
    }
    if (failure != kCancel) {
      const Common::Error e = Commit(*builder, source, o);
      EXPECT_EQ(e.GetCode(), code) << Text(e);
    }
    EXPECT_GT(file->Position(), 0);
    EXPECT_TRUE(file->Data() == archive);
    ExpectPoints(ReadBack(file->Data()), {before});
    // The appender refuses nothing more: the file was cut back.
    EXPECT_EQ(builder->RemovePoints(nullptr, 0, nullptr).GetCode(), 0u);
  }
}

TEST_F(AppenderTest, DamagedEarlierMapsAreTheCorruptArchiveAndChangeNothing) {
  Source source(7);
  Testing::TestProcessorScript& script = Processor::Script();
  std::string archive;
  {
    // Incremental hashes: one bitmap byte (bits 0 and 2), then two values.
    auto* file = new Testing::ScriptedArchiveFile();
    BackupImageBuilder* made = nullptr;
    ASSERT_FALSE(BackupImageBuilder::Create(file, made).Failed());
    std::unique_ptr<BackupImageBuilder> builder(made);
    script.hashBitmap = {true, false, true};
    script.hashValues.assign(32, 0x5A);
    ASSERT_FALSE(Commit(*builder, source).Failed());
    archive = file->Data();
  }
  resizer::PartitionPositions positions;
  {
    std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(archive));
    PartitionParameters p;
    ExtraPartitionParameters extra;
    ASSERT_FALSE(reader->GetPartitionImageParameters(1, p, extra, positions).Failed());
    FreeExtraPartitionParameters(extra);
  }
  ASSERT_EQ(positions.incrementalHash.size, 33u);
  ASSERT_NE(positions.chunkHash.size, 0u);
  const auto [itemAt, itemLength] = ItemBlock(archive, 1);
  const auto item = Records(archive, itemAt, itemLength);
  const auto map = Records(archive, positions.map.position + 1, static_cast<unsigned char>(archive[positions.map.position]));

  struct Damage {
    const char* what;
    std::function<void(std::string&)> apply;
  };
  const Damage damages[] = {
      {"a chunk-hash area one digest short",
       [&](std::string& a) {
         // Record 94: the area's size, 16 less.
         const auto [at, n] = item.at(94);
         unsigned long long v = Le(a, at, n) - 16;
         for (std::size_t i = 0; i < n; ++i, v >>= 8) a[at + i] = static_cast<char>(v & 0xFF);
       }},
      {"an incremental-hash area that does not split",
       [&](std::string& a) { a[positions.incrementalHash.position] = static_cast<char>(0x07); }},
      {"blocks per chunk of 0",
       [&](std::string& a) {
         const auto [at, n] = map.at(4);
         for (std::size_t i = 0; i < n; ++i) a[at + i] = 0;
       }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    std::string damaged = archive;
    damage.apply(damaged);
    Reseal(damaged, 1);
    auto* file = new Testing::ScriptedArchiveFile(damaged);
    std::unique_ptr<BackupImageBuilder> builder = Appender(file);
    ASSERT_TRUE(builder);
    const Common::Error e = Commit(*builder, source);
    EXPECT_EQ(e.GetCode(), 0x70020u) << Text(e);
    // The earlier image is named, at its map.
    EXPECT_TRUE(resizer::IsImageDamage(e)) << Text(e);
    EXPECT_EQ(e.GetNumber("image"), 1u) << Text(e);
    EXPECT_EQ(e.GetNumber("offset"), positions.map.position) << Text(e);
    EXPECT_TRUE(file->Data() == damaged);
  }
}

TEST_F(AppenderTest, RemovingTheFirstOfThreePointsKeepsTheOthersAndRelinksTheirParents) {
  Common::SetProcessorCountForTesting(1);
  Source source(8);
  std::vector<Expected> points;
  const std::string archive = Chain(source, {2, 2, 2}, &points);
  // Before: the partitions of points 2 and 3 continue those of the point before.
  {
    const std::vector<StoredPartition> stored = ReadBack(archive);
    ASSERT_EQ(stored.size(), 6u);
    EXPECT_EQ(stored[2].parent, 1u);
    EXPECT_EQ(stored[4].parent, 4u);
  }
  struct Row {
    std::vector<unsigned int> indexes;
    std::vector<unsigned int> left;  // the points that remain
    std::string parents;             // record 159 of the remaining partitions
  };
  std::vector<std::string> archives;
  const Row rows[] = {
      {{0}, {1, 2}, "[0, 0, 1, 2]"},
      {{0, 0}, {1, 2}, "[0, 0, 1, 2]"},
      {{3}, {0, 2}, "[0, 0, 1, 2]"},
      {{6, 0}, {1}, "[0, 0]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.indexes));
    auto* file = new Testing::ScriptedArchiveFile(archive);
    file->AnswerRequest(resizer::kIoctlDeallocate);
    file->AnswerRequest(resizer::kIoctlDeallocateDone);
    std::unique_ptr<BackupImageBuilder> builder = Appender(file);
    ASSERT_TRUE(builder);
    const Common::Error e =
        builder->RemovePoints(row.indexes.data(), static_cast<unsigned int>(row.indexes.size()), nullptr);
    ASSERT_FALSE(e.Failed()) << Text(e);
    const std::string after = file->Data();
    std::vector<Expected> left;
    for (unsigned int k : row.left) left.push_back(points[k]);
    ExpectPoints(ReadBack(after), left);
    archives.push_back(after);
  }
  Testing::TempDir dir;
  const auto d = DecodeAll(dir, archives,
                           {"[it['parent'] for it in d['items'] if it['kind'] == 'partition']",
                            "all(p['hash_ok'] for p in d['partitions'])"});
  for (std::size_t k = 0; k < archives.size(); ++k) {
    EXPECT_EQ(d[k][0], rows[k].parents) << k;
    EXPECT_EQ(d[k][1], "True") << k;
  }
}

TEST_F(AppenderTest, RemovalRefusesWhatItCannotTakeOutAndNoRequestChangesTheArchive) {
  Source source(9);
  const std::string archive = Chain(source, {2, 2});
  struct Row {
    std::vector<unsigned int> indexes;
    const char* text;
  };
  const Row rows[] = {
      {{7}, "Internal error: no such item"},
      {{1}, "Internal error: item is not PIT"},
      {{0, 5}, "Internal error: item is not PIT"},
  };
  for (const Row& row : rows) {
    auto* file = new Testing::ScriptedArchiveFile(archive);
    std::unique_ptr<BackupImageBuilder> builder = Appender(file);
    const Common::Error e =
        builder->RemovePoints(row.indexes.data(), static_cast<unsigned int>(row.indexes.size()), nullptr);
    EXPECT_EQ(e.GetCode(), 0x70001u);
    EXPECT_EQ(ResizerTest::TextOf(e), row.text);
    EXPECT_TRUE(file->Data() == archive);
    // The list is whole again: the same appender can still take point 1 out.
    const unsigned int first = 0;
    EXPECT_FALSE(builder->RemovePoints(&first, 1, nullptr).Failed());
    EXPECT_EQ(ReadBack(file->Data()).size(), 2u);
  }
  // Nothing to remove; and nothing while a new point is open.
  auto* file = new Testing::ScriptedArchiveFile(archive);
  std::unique_ptr<BackupImageBuilder> builder = Appender(file);
  EXPECT_FALSE(builder->RemovePoints(nullptr, 0, nullptr).Failed());
  EXPECT_TRUE(file->Data() == archive);
  ExtraPartitionParameters extra;
  builder->BackupPartition(1, Partition(&source.disk, kFirst1, kSize1, 14, kBlock), extra, false);
  const unsigned int first = 0;
  const Common::Error e = builder->RemovePoints(&first, 1, nullptr);
  EXPECT_EQ(ResizerTest::TextOf(e),
            "Internal error: It's impossible to remove slices while current slice is not closed");
  EXPECT_TRUE(file->Data() == archive);
}

TEST_F(AppenderTest, AFailedRemovalLeavesTheArchiveAndTheAppenderAsTheyWere) {
  Source source(10);
  std::vector<Expected> points;
  const std::string archive = Chain(source, {2, 2, 2}, &points);
  auto* file = new Testing::ScriptedArchiveFile(archive);
  std::unique_ptr<BackupImageBuilder> builder = Appender(file);
  ASSERT_TRUE(builder);
  const unsigned int first = 0;
  // No room for the new list: the points were already out of the list in
  // memory when the write failed.
  file->SetCapacity(static_cast<long long>(archive.size()) + 100);
  EXPECT_EQ(builder->RemovePoints(&first, 1, nullptr).GetCode(), 0x70015u);
  EXPECT_TRUE(file->Data() == archive);
  ExpectPoints(ReadBack(archive), points);
  // With room the same appender removes point 1 and no other: its list was
  // put back.
  file->SetCapacity(-1);
  ASSERT_FALSE(builder->RemovePoints(&first, 1, nullptr).Failed());
  ExpectPoints(ReadBack(file->Data()), {points[1], points[2]});

  // A layer that fails "GLCO" for another reason than not knowing it.
  auto* refusing = new Testing::ScriptedArchiveFile(archive);
  refusing->FailRequest(resizer::kIoctlLastCommitted, File::kReadError);
  builder = Appender(refusing);
  EXPECT_EQ(builder->RemovePoints(&first, 1, nullptr).GetCode(), 0x70003u);
  EXPECT_TRUE(refusing->Data() == archive);
}

TEST_F(AppenderTest, OverADiskMadeWithDebiansToolsOnlyChangedChunksAreStoredAgain) {
  ToolDisk tool;
  std::string original;
  {
    auto* file = new Testing::ScriptedArchiveFile();
    BackupImageBuilder* made = nullptr;
    ASSERT_FALSE(BackupImageBuilder::Create(file, made).Failed());
    std::unique_ptr<BackupImageBuilder> builder(made);
    const Common::Error e = tool.Commit(*builder, 2);
    ASSERT_FALSE(e.Failed()) << Text(e);
    original = file->Data();
  }
  const std::vector<unsigned char> p1 = tool.p1;
  const std::vector<unsigned char> p2 = tool.p2;
  const std::vector<bool> used = tool.used;
  Save(tool.dir.Join("point1-p1"), p1);
  Save(tool.dir.Join("point1-p2"), p2);
  tool.Change(0);
  Save(tool.dir.Join("point2-p1"), tool.p1);
  Save(tool.dir.Join("point2-p2"), tool.p2);
  const std::set<unsigned long long> changed1 = ChangedChunks(p1, &used, tool.p1, &tool.used);
  const std::set<unsigned long long> changed2 = ChangedChunks(p2, nullptr, tool.p2, nullptr);
  ASSERT_FALSE(changed1.empty());
  ASSERT_GE(changed2.size(), 4u);

  // Chunks of partition 1 that hold used blocks.
  const auto withBlocks = [](const std::vector<bool>& bits) {
    unsigned long long n = 0;
    for (unsigned long long k = 0; k * 64 < bits.size(); ++k)
      n += std::find(bits.begin() + static_cast<long>(k * 64),
                     bits.begin() + static_cast<long>(std::min<std::size_t>(bits.size(), (k + 1) * 64)), true) !=
                   bits.begin() + static_cast<long>(std::min<std::size_t>(bits.size(), (k + 1) * 64))
               ? 1
               : 0;
    return n;
  };
  std::vector<std::string> archives;
  for (unsigned int type : {2u, 1u, 3u}) {
    SCOPED_TRACE(type);
    auto* file = new Testing::ScriptedArchiveFile(original);
    std::unique_ptr<BackupImageBuilder> builder = Appender(file);
    ASSERT_TRUE(builder);
    const Common::Error e = tool.Commit(*builder, type);
    ASSERT_FALSE(e.Failed()) << Text(e);
    archives.push_back(file->Data());
    // Read back through the reader: point 1 is the original, point 2 the
    // changed source.
    const std::vector<StoredPartition> stored = ReadBack(archives.back());
    ASSERT_EQ(stored.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
      const std::string name = "point" + std::to_string(k / 2 + 1) + "-p" + std::to_string(k % 2 + 1);
      Save(tool.dir.Join("read-" + name), stored[k].bytes);
      EXPECT_EQ(Testing::RunShell("cmp -s " + tool.dir.Join("read-" + name) + " " + tool.dir.Join(name)), 0) << name;
    }
  }
  const auto d = DecodeAll(
      tool.dir, archives,
      {"[sorted(c['index'] for c in p['chunks'] if c['position'] >= d['items'][3]['archive_position']) "
       "for p in d['partitions'][2:]]",
       "[len(p['chunks']) for p in d['partitions']]", "[d['items'][i]['parent'] for i in (4, 5)]",
       "all(p['hash_ok'] for p in d['partitions'])",
       "sum(s for it in d['items'][4:6] for _, s in it['positions']) + d['list_length'] + d['tail_size'] + 8",
       "d['items'][3]['archive_position']"});
  for (std::size_t k = 0; k < archives.size(); ++k) {
    SCOPED_TRACE(k);
    // Only the changed chunks are new; every other chunk of point 2 is one of
    // point 1's, before the new point's place in the archive.
    EXPECT_EQ(d[k][0], "[" + ListOf(changed1) + ", " + ListOf(changed2) + "]");
    EXPECT_EQ(d[k][1], "[" + std::to_string(withBlocks(used)) + ", 80, " + std::to_string(withBlocks(tool.used)) + ", 80]");
    EXPECT_EQ(d[k][2], "[1, 2]");
    EXPECT_EQ(d[k][3], "True");
    EXPECT_EQ(std::stoull(d[k][5]), original.size());
    // The file grows by at most the changed chunks, the new maps and the list.
    const unsigned long long growth = archives[k].size() - original.size();
    const unsigned long long bound =
        (changed1.size() + changed2.size()) * (kChunk + kChunk / 1000 + 64) + std::stoull(d[k][4]) + 4096;
    EXPECT_LE(growth, bound);
  }
}

TEST_F(AppenderTest, RemovingAPointPunchesHolesWhereOnlyItsChunksWere) {
  Common::SetProcessorCountForTesting(1);
  ToolDisk tool;
  std::string archive;
  std::vector<std::pair<std::vector<unsigned char>, std::vector<unsigned char>>> states;
  for (unsigned int round = 0; round < 3; ++round) {
    if (round != 0) tool.Change(round);
    states.emplace_back(tool.p1, tool.p2);
    auto* file = new Testing::ScriptedArchiveFile(archive);
    BackupImageBuilder* made = nullptr;
    ASSERT_FALSE((round == 0 ? BackupImageBuilder::Create(file, made) : BackupImageBuilder::Append(file, made)).Failed());
    std::unique_ptr<BackupImageBuilder> builder(made);
    ASSERT_FALSE(tool.Commit(*builder, 2).Failed());
    archive = file->Data();
  }
  const std::string path = tool.dir.Join("chain.arc");
  SaveText(path, archive);
  const auto blocksOnDisk = [&] {
    return std::stoull(Testing::Capture("du -B1 " + path + " | cut -f1"));
  };
  const unsigned long long before = blocksOnDisk();
  {
    auto* file = new PunchingArchiveFile(path);
    std::unique_ptr<BackupImageBuilder> builder = Appender(file);
    ASSERT_TRUE(builder);
    const unsigned int first = 0;
    const Common::Error e = builder->RemovePoints(&first, 1, nullptr);
    ASSERT_FALSE(e.Failed()) << Text(e);
  }
  const unsigned long long after = blocksOnDisk();
  // Point 1's copy of the megabyte that point 2 rewrote is referenced by no
  // remaining point.
  EXPECT_LE(after + 1000000, before) << before << " " << after;
  int status = -1;
  const std::string extents = Testing::Capture("filefrag -v " + path, &status);
  EXPECT_EQ(status, 0);
  // Extents whose logical start is not where the one before ended: holes.
  unsigned long long holes = 0;
  long long end = -1;
  std::size_t at = extents.find("ext:");
  while (at != std::string::npos && (at = extents.find('\n', at)) != std::string::npos) {
    ++at;
    unsigned long long index = 0;
    unsigned long long first = 0;
    unsigned long long last = 0;
    if (std::sscanf(extents.c_str() + at, " %llu: %llu.. %llu:", &index, &first, &last) != 3) continue;
    if (end >= 0 && static_cast<long long>(first) != end + 1) ++holes;
    end = static_cast<long long>(last);
  }
  EXPECT_GE(holes, 1u) << extents;

  // Points 2 and 3 read as before, and as their sources were.
  const std::vector<StoredPartition> stored = ReadBack(Testing::ReadWholeFile(path));
  ASSERT_EQ(stored.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    const auto& state = states[k / 2 + 1];
    EXPECT_TRUE(stored[k].bytes == (k % 2 == 0 ? state.first : state.second)) << k;
  }
  EXPECT_EQ(stored[0].parent, 0u);
  EXPECT_EQ(stored[2].parent, stored[0].index);
  EXPECT_EQ(stored[3].parent, stored[1].index);
}

// Answers "GLCO" with a committed size.
class CommittingArchiveFile : public Testing::ScriptedArchiveFile {
 public:
  CommittingArchiveFile(std::string content, unsigned long long committed)
      : ScriptedArchiveFile(std::move(content)), m_committed(committed) {
    AnswerRequest(resizer::kIoctlDeallocate);
    AnswerRequest(resizer::kIoctlDeallocateDone);
  }
  void IOCTL(ioctl_argument& request) override {
    if (request.code == resizer::kIoctlLastCommitted) {
      static_cast<resizer::last_committed_ioctl&>(request).size = m_committed;
      return;
    }
    ScriptedArchiveFile::IOCTL(request);
  }

 private:
  unsigned long long m_committed;
};

TEST_F(AppenderTest, ACommittedStateKeepsItsMapsAndOnlyWhatItUsedIsHandedBack) {
  Common::SetProcessorCountForTesting(1);
  Source source(11);
  // A large rewrite, so that point 1 alone holds whole runs of chunks.
  std::string archive = NewArchive(source);
  const std::string committed = archive;
  source.Change(kFirst2, kSize2, 12);
  archive = Append(archive, source);
  const unsigned int first = 0;

  // Without a committed state.
  auto* plain = new Testing::ScriptedArchiveFile(archive);
  plain->AnswerRequest(resizer::kIoctlDeallocate);
  plain->AnswerRequest(resizer::kIoctlDeallocateDone);
  std::unique_ptr<BackupImageBuilder> builder = Appender(plain);
  ASSERT_FALSE(builder->RemovePoints(&first, 1, nullptr).Failed());
  std::set<std::pair<unsigned long long, unsigned long long>> everything;
  for (const auto& r : plain->Ranges()) everything.insert({r.start, r.length});
  ASSERT_FALSE(everything.empty());

  // With the whole archive committed: what the archive no longer uses at
  // all (nothing here) stays, what only the committed state used goes.
  auto* state = new CommittingArchiveFile(archive, archive.size());
  builder = Appender(state);
  ASSERT_FALSE(builder->RemovePoints(&first, 1, nullptr).Failed());
  std::set<std::pair<unsigned long long, unsigned long long>> handed;
  for (const auto& r : state->Ranges()) handed.insert({r.start, r.length});
  EXPECT_FALSE(handed.empty());
  for (const auto& r : handed) {
    EXPECT_EQ(r.first % 4096, 0u);
    EXPECT_GE(r.second, 65536u);
    EXPECT_LE(r.first + r.second, archive.size());
  }
  // The committed list's maps and the list itself are not handed back.
  std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(archive));
  for (unsigned int i = 0; i < reader->GetImagesCount(); ++i) {
    if (reader->GetImageType(i) != resizer::kItemPartition) continue;
    PartitionParameters p;
    ExtraPartitionParameters extra;
    resizer::PartitionPositions positions;
    ASSERT_FALSE(reader->GetPartitionImageParameters(i, p, extra, positions).Failed());
    FreeExtraPartitionParameters(extra);
    for (const auto& r : handed)
      EXPECT_TRUE(positions.map.position + positions.map.size <= r.first || r.first + r.second <= positions.map.position);
  }
  for (const auto& r : handed) EXPECT_LE(r.first + r.second, reader->ArchiveSize());

  // A committed size beyond the archive is no committed state of it.
  auto* beyond = new CommittingArchiveFile(archive, archive.size() + 4096);
  builder = Appender(beyond);
  EXPECT_EQ(builder->RemovePoints(&first, 1, nullptr).GetCode(), 0x70020u);
  EXPECT_TRUE(beyond->Data() == archive);
}

TEST_F(AppenderTest, OverSplitVolumesAFailedAppendLeavesTheVolumesAsTheyWere) {
  auto fs = std::make_shared<BackupTest::MemoryFs>();
  BackupTest::MemoryDir dir(fs);
  const Common::WString name = BackupTest::W("arc.kst");
  Source source(13);
  {
    BackupImageBuilder* made = nullptr;
    ASSERT_FALSE(BackupImageBuilder::Create(
                     CreateMultiFileArchive(&dir, name.c_str(), static_cast<ArchiveCallback*>(nullptr),
                                            MultiFileArchiveParameters()),
                     made)
                     .Failed());
    std::unique_ptr<BackupImageBuilder> builder(made);
    ASSERT_FALSE(Commit(*builder, source).Failed());
  }
  const Expected before{source.Blocks(), source.Raw()};
  const auto files = fs->files;
  std::map<std::string, std::string> contents;
  for (const auto& [path, data] : files) contents[path] = *data;
  source.Change(kFirst2, kSize2, 14);
  const auto appendTo = [&]() {
    Common::Error error;
    rio_file* file = AppendMultiFileArchive(&dir, name.c_str(), nullptr, nullptr, MultiFileArchiveParameters(),
                                            error, true);
    EXPECT_TRUE(file != nullptr) << Text(error);
    return Appender(file);
  };
  const auto readBack = [&]() {
    Common::Error error;
    ri_file* file = backupmedia::OpenMultiFileArchive(&dir, name.c_str(), nullptr, error, true);
    EXPECT_TRUE(file != nullptr) << Text(error);
    return ReadBack(*Open(file));
  };
  {
    std::unique_ptr<BackupImageBuilder> builder = appendTo();
    ASSERT_TRUE(builder);
    Testing::FaultyDisk faulty(&source.disk);
    faulty.FailSector(kFirst2 + kSize2 - 10);
    PointOptions o;
    o.disk = &faulty;
    EXPECT_EQ(Commit(*builder, source, o).GetCode(), 0x70003u);
  }
  EXPECT_EQ(fs->files.size(), files.size());
  for (const auto& [path, data] : contents) EXPECT_TRUE(fs->Data(path) == data) << path;
  ExpectPoints(readBack(), {before});
  // And a successful append through them gives two points, also after a
  // refused removal (which wrote nothing).
  {
    std::unique_ptr<BackupImageBuilder> builder = appendTo();
    ASSERT_TRUE(builder);
    const unsigned int partition = 1;
    EXPECT_EQ(builder->RemovePoints(&partition, 1, nullptr).GetCode(), 0x70001u);
    ASSERT_FALSE(Commit(*builder, source).Failed());
  }
  ExpectPoints(readBack(), {before, {source.Blocks(), source.Raw()}});
}

TEST_F(AppenderTest, WhatCannotBeAppendedToIsRefusedAndTheFileIsLetGo) {
  BackupImageBuilder* builder = nullptr;
  EXPECT_EQ(BackupImageBuilder::Append(nullptr, builder).GetCode(), 0x70003u);
  EXPECT_EQ(builder, nullptr);
  auto* failed = new Testing::MemoryFile("x");
  failed->SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  const Common::Error e = BackupImageBuilder::Append(failed, builder);
  EXPECT_EQ(e.GetCode(), 0x70003u);
  EXPECT_EQ(e.GetSuberror().GetCode(), File::kEof);
  EXPECT_EQ(builder, nullptr);
  EXPECT_EQ(BackupImageBuilder::Append(new Testing::MemoryFile(std::string(5000, 'z')), builder).GetCode(), 0x70020u);
  EXPECT_EQ(builder, nullptr);
}

TEST_F(AppenderTest, AnAppendedPointStoresItsChunksAsTheEarlierOnesAreStored) {
  // Chunks kept from the earlier point keep their stored form, which the
  // one map of the stream must name.
  struct Row {
    compression_algorithm first;
    compression_algorithm second;
  };
  const Row rows[] = {{compression_none, compression_fast},
                      {compression_fast, compression_none},
                      {compression_zlib9, compression_fast}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.first << " then " << row.second);
    Source source(15);
    PointOptions o;
    o.compression = row.first;
    std::string archive = NewArchive(source, o);
    const Expected before{source.Blocks(), source.Raw()};
    source.Change(kFirst1 + 30 * kBlock, 4 * kBlock, 16);
    source.Change(kFirst2 + 90, 20, 17);
    o.compression = row.second;
    archive = Append(archive, source, o);
    ExpectPoints(ReadBack(archive), {before, {source.Blocks(), source.Raw()}});
  }
}

TEST_F(AppenderTest, APartitionPrefersAnEarlierOneStoredTheSameWay) {
  Source source(18);
  Testing::TestProcessorScript& script = Processor::Script();
  std::string archive = NewArchive(source);
  std::vector<Expected> points{{source.Blocks(), source.Raw()}};
  // Point 2: the processor refuses partition 1, which is stored sector by
  // sector.
  source.Change(kFirst1 + 50 * kBlock, kBlock, 19);
  {
    auto* file = new Testing::ScriptedArchiveFile(archive);
    std::unique_ptr<BackupImageBuilder> builder = Appender(file);
    script.bitmapError = Common::Error(COMMON_LOCATION, 0x70010u, "damaged");
    const Common::Error e = Commit(*builder, source);
    script.bitmapError = Common::Error();
    ASSERT_FALSE(e.Failed()) << Text(e);
    archive = file->Data();
  }
  points.push_back({Sectors(source.disk, kFirst1, kSize1), source.Raw()});
  source.Change(kFirst1 + 60 * kBlock, kBlock, 20);
  archive = Append(archive, source);
  points.push_back({source.Blocks(), source.Raw()});
  const std::vector<StoredPartition> stored = ReadBack(archive);
  ExpectPoints(stored, points);
  ASSERT_EQ(stored.size(), 6u);
  // Partition 1 of point 3 continues point 1's, stored with blocks as it is;
  // partition 2 (every sector, in every point) the last one.
  EXPECT_EQ(stored[4].parent, stored[0].index);
  EXPECT_EQ(stored[5].parent, stored[3].index);
}

TEST_F(AppenderTest, TwoMapsAtOnePlaceThatDisagreeAreTheCorruptArchive) {
  Source source(21);
  const std::string archive = Chain(source, {2, 2, 2});
  // Items 4 and 7: partition 1 of points 2 and 3. Item 7's map is said to lie
  // where item 4's does, with another size.
  std::string damaged = archive;
  const auto [at4, n4] = ItemBlock(archive, 4);
  const auto [at7, n7] = ItemBlock(archive, 7);
  const auto item4 = Records(archive, at4, n4);
  const auto item7 = Records(archive, at7, n7);
  ASSERT_EQ(item4.at(0).second, item7.at(0).second);
  std::memcpy(damaged.data() + item7.at(0).first, archive.data() + item4.at(0).first, item4.at(0).second);
  const auto [sizeAt, sizeLength] = item7.at(1);
  if (Le(archive, sizeAt, sizeLength) == Le(archive, item4.at(1).first, item4.at(1).second))
    damaged[sizeAt] = static_cast<char>(damaged[sizeAt] ^ 1);
  Reseal(damaged, 7);
  auto* file = new Testing::ScriptedArchiveFile(damaged);
  std::unique_ptr<BackupImageBuilder> builder = Appender(file);
  ASSERT_TRUE(builder);
  const unsigned int first = 0;
  const Common::Error e = builder->RemovePoints(&first, 1, nullptr);
  EXPECT_EQ(e.GetCode(), 0x70020u) << Text(e);
  // Named at the shared place, by the image whose map disagrees.
  EXPECT_TRUE(resizer::IsImageDamage(e)) << Text(e);
  EXPECT_EQ(e.GetNumber("offset"), Le(archive, item4.at(0).first, item4.at(0).second)) << Text(e);
  // Item 7 counted in the list being written, which no longer holds the
  // removed point's three items.
  EXPECT_EQ(e.GetNumber("image"), 4u) << Text(e);
  EXPECT_TRUE(file->Data() == damaged);
}

TEST_F(AppenderTest, APointWithDeduplicationContinuesOnlyAPointWithIt) {
  // Chunks of a deduplicated stream carry a sector bitmap that its map
  // names; a stream of the other kind cannot keep them, even those the file
  // system says are unchanged.
  enum Mode { kFirstOnly, kSecondOnly, kBoth };
  for (Mode mode : {kFirstOnly, kSecondOnly, kBoth}) {
    SCOPED_TRACE(mode);
    Source source(22);
    Testing::BlockDictionary dictionary;
    Testing::DictionaryBackupDedup writer(dictionary);
    std::string archive;
    for (unsigned int k = 0; k < 2; ++k) {
      auto* file = new Testing::ScriptedArchiveFile(archive);
      BackupImageBuilder* made = nullptr;
      ASSERT_FALSE((k == 0 ? BackupImageBuilder::Create(file, made) : BackupImageBuilder::Append(file, made)).Failed());
      std::unique_ptr<BackupImageBuilder> builder(made);
      if (mode == kBoth || (k == 0) == (mode == kFirstOnly)) builder->SetDedupCallback(&writer);
      // The processor finds every block but one unchanged: those chunks
      // would be kept without being read again.
      Testing::TestProcessorScript& script = Processor::Script();
      script.unchanged.assign(k == 1 ? kBlocks : 0, true);
      if (k == 1) {
        source.Change(kFirst1 + 16 * kBlock, kBlock, 23);
        script.unchanged[16] = false;
      }
      const Common::Error e = Commit(*builder, source);
      script.unchanged.clear();
      ASSERT_FALSE(e.Failed()) << Text(e);
      archive = file->Data();
    }
    Testing::DictionaryRestoreDedup restore(dictionary);
    std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(archive));
    ASSERT_TRUE(reader);
    reader->SetDedupCallback(&restore);
    const std::vector<StoredPartition> stored = ReadBack(*reader);
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_TRUE(stored[2].bytes == source.Blocks());
    EXPECT_EQ(stored[2].parent, mode == kBoth ? stored[0].index : 0u);
    // Partition 2 (512-byte blocks) is never deduplicated: it continues.
    EXPECT_EQ(stored[3].parent, stored[1].index);
    EXPECT_TRUE(stored[3].bytes == source.Raw());
  }
}

}  // namespace
