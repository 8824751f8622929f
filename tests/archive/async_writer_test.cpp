// The asynchronous chunk writer against the synchronous one and the
// independent decoder: the same bytes whatever the number of processors
// (children pinned with taskset), chunks in creation order whatever order
// they end in, one chunk at a time on one processor, and its failures: a
// target that stops short, a real full disk, a writer destroyed while a
// chunk is being compressed.

#include "archive/async_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "archive/buffer_usurer.h"
#include "archive/errors.h"
#include "archive/layout.h"
#include "archive/temp_file.h"
#include "archive_test_util.h"
#include "common/pipeline/job_queue.h"
#include "common/text.h"
#include "common/thread.h"
#include "file/file_error.h"
#include "testing/cat.h"
#include "testing/memory_file.h"

namespace async_writer_test {

using ArchiveTest::Decode;
using ArchiveTest::Decoded;
using ArchiveTest::Quote;

constexpr char kChildList[] = "KESTROM_ASYNC_CHILD_LIST";
constexpr char kChildLevel[] = "KESTROM_ASYNC_CHILD_LEVEL";
constexpr char kChildOut[] = "KESTROM_ASYNC_CHILD_OUT";
constexpr char kChildCpus[] = "KESTROM_ASYNC_CHILD_CPUS";
// Set in a child: the test does the child's part and nothing else.
constexpr char kChild[] = "KESTROM_ASYNC_CHILD";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string Self() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// The processors this process may run on, in order.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  return cpus;
}

std::string CpuList(const std::vector<int>& cpus, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n && i < cpus.size(); ++i) out.append(i ? "," : "").append(std::to_string(cpus[i]));
  return out;
}

bool InChild() { return !Env(kChild).empty(); }

// Runs the current test once more in a child, as its child part, under
// `prefix` with the environment `env` ("NAME=value ..."); answers its
// status and output.
int RunChild(const std::string& prefix, const std::string& env, std::string& output) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  int status = -1;
  output = Testing::Capture(
      Testing::Cat(kChild, "=1 ", env, " ", prefix, " ", Quote(Self()), " --gtest_filter=", name, " 2>&1"), &status);
  // A filter that matched nothing would pass as well.
  if (status == 0 && output.find("[  PASSED  ] 1 test") == std::string::npos) return -2;
  return status;
}

void Put(Archive::FileWriter& chunk, const void* data, std::size_t size, std::size_t piece = 65536) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const std::size_t n = std::min<std::size_t>(size, piece);
    auto block = chunk.CreateRawData(n);
    ASSERT_TRUE(block);
    std::memcpy(block->Data(), bytes, n);
    chunk.Write(std::move(block));
    bytes += n;
    size -= n;
  }
}

std::string Random(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// Text that compresses, but not to nothing.
std::string Text(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"archive ", "chunk ", "writer ", "output ", "thread ", "budget ", "\n"};
  std::string out;
  while (out.size() < size) {
    seed = seed * 1103515245u + 12345u;
    out += kWords[(seed >> 16) % 7];
  }
  out.resize(size);
  return out;
}

struct Content {
  char id;
  std::string bytes;
};

// The bytes of the synchronous writer for `chunks`, and their offsets.
std::string SyncBytes(CompressionLevel level, const std::vector<Content>& chunks,
                      std::vector<long long>* offsets = nullptr, std::size_t piece = 65536) {
  Testing::MemoryFile file;
  Archive::RawFileWriter raw(&file);
  Archive::WriterImpl writer(&raw, level);
  for (const Content& c : chunks) {
    long long offset = 0;
    std::unique_ptr<Archive::FileWriter> chunk;
    EXPECT_TRUE(writer.CreateChunk(chunk, c.id, Archive::OffsetSetter(&offset, nullptr)).IsSuccess());
    Put(*chunk, c.bytes.data(), c.bytes.size(), piece);
    chunk.reset();
    if (offsets) offsets->push_back(offset);
  }
  return file.Data();
}

Archive::WriterAsyncImpl& Impl(Archive::Writer& writer) { return dynamic_cast<Archive::WriterAsyncImpl&>(writer); }

// Writers made while it lives have a budget of `bytes`.
class BudgetForTesting {
 public:
  explicit BudgetForTesting(std::uint64_t bytes) { Archive::SetWriterBudgetForTesting(bytes); }
  ~BudgetForTesting() { Archive::SetWriterBudgetForTesting(0); }
  BudgetForTesting(const BudgetForTesting&) = delete;
  BudgetForTesting& operator=(const BudgetForTesting&) = delete;
};

// The file names of a NUL-separated list.
std::vector<std::string> ReadList(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> names;
  std::string name;
  while (std::getline(in, name, '\0'))
    if (!name.empty()) names.push_back(name);
  return names;
}

// Writes every listed file as one chunk, ids 4 and 'l' alternating, and a
// tail that names the last chunk; the setters' offsets go to `offsets`,
// and the raw target's count after Flush and after the tail to `counts`.
void WriteListedFiles(Archive::Writer& writer, const std::vector<std::string>& names,
                      std::vector<long long>& offsets, long long counts[2]) {
  offsets.assign(names.size(), 0);
  std::vector<char> buffer(65536);
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::unique_ptr<Archive::FileWriter> chunk;
    ASSERT_TRUE(writer.CreateChunk(chunk, i % 2 == 0 ? 4 : 'l', Archive::OffsetSetter(&offsets[i], nullptr))
                    .IsSuccess());
    std::FILE* f = std::fopen(names[i].c_str(), "rb");
    ASSERT_TRUE(f) << names[i];
    for (;;) {
      auto block = chunk->CreateRawData(65536);
      ASSERT_TRUE(block);
      const std::size_t n = std::fread(block->Data(), 1, 65536, f);
      if (n == 0) {
        chunk->TidyRawData(std::move(block));
        break;
      }
      block->length = n;
      chunk->Write(std::move(block));
      ASSERT_FALSE(chunk->IsErrorPending());
    }
    std::fclose(f);
  }
  ASSERT_TRUE(writer.Flush(true).IsSuccess());
  counts[0] = writer.GetRawTarget()->GetWriteCount();
  Archive::WriteTail(writer.GetRawTarget(), static_cast<std::uint64_t>(names.empty() ? 0 : offsets.back()));
  ASSERT_TRUE(writer.GetRawTarget()->Close().IsSuccess());
  counts[1] = writer.GetRawTarget()->GetWriteCount();
}

void SaveNumbers(const std::string& path, const std::vector<long long>& numbers) {
  std::ofstream out(path);
  for (long long n : numbers) out << n << '\n';
}

std::vector<long long> LoadNumbers(const std::string& path) {
  std::ifstream in(path);
  std::vector<long long> numbers;
  long long n = 0;
  while (in >> n) numbers.push_back(n);
  return numbers;
}

// The child part of BytesEqualTheSynchronousWritersOnAnyNumberOfProcessors.
void WriteTheListedFiles() {
  ASSERT_EQ(Common::GetNumberOfProcessors(), std::stoul(Env(kChildCpus)));
  const std::vector<std::string> names = ReadList(Env(kChildList));
  const std::string out = Env(kChildOut);
  std::unique_ptr<rio_file> file;
  ASSERT_TRUE(Archive::Utility::CreateExclusiveFile(out, file).IsSuccess());
  auto writer = Archive::CreateAsyncWriter(file.get(), nullptr, std::stoi(Env(kChildLevel)));
  std::vector<long long> offsets;
  long long counts[2] = {0, 0};
  WriteListedFiles(*writer, names, offsets, counts);
  EXPECT_LE(Impl(*writer).WorkerCount(), Common::GetNumberOfProcessors());
  writer.reset();
  SaveNumbers(out + ".offsets", offsets);
  SaveNumbers(out + ".counts", {counts[0], counts[1]});
}

TEST(AsyncWriter, BytesEqualTheSynchronousWritersOnAnyNumberOfProcessors) {
  if (InChild()) return WriteTheListedFiles();
  ASSERT_EQ(Testing::MissingPrograms({"python3", "jq", "find", "taskset", "cmp", "stat", "sha256sum"}), "");
  Testing::TempDir temp;
  const std::string list = temp.Join("list");
  // Every file of /usr/share/doc: real files of every size, from empty to
  // a chunk that spans many blocks.
  ASSERT_EQ(Testing::RunShell("find /usr/share/doc -type f -print0 | sort -z > " + Quote(list)), 0);
  const std::vector<std::string> names = ReadList(list);
  ASSERT_GT(names.size(), 100u);
  // The contents' digests, from coreutils.
  std::vector<std::string> digests;
  {
    std::istringstream lines(
        Testing::Capture("xargs -0 sha256sum < " + Quote(list) + " | cut -c1-64"));
    std::string line;
    while (std::getline(lines, line)) digests.push_back(line);
  }
  ASSERT_EQ(digests.size(), names.size());

  const std::vector<int> cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  // One, two and every processor, each once: on a machine of one or two
  // processors some of these are the same.
  std::vector<std::size_t> widths;
  for (std::size_t width : {std::size_t{1}, std::size_t{2}, cpus.size()}) {
    if (width <= cpus.size() && std::find(widths.begin(), widths.end(), width) == widths.end()) widths.push_back(width);
  }

  for (CompressionLevel level : {0, 4, 10}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const std::string sync = temp.Join("sync" + std::to_string(level));
    std::vector<long long> offsets;
    long long counts[2] = {0, 0};
    {
      std::unique_ptr<rio_file> file;
      ASSERT_TRUE(Archive::Utility::CreateExclusiveFile(sync, file).IsSuccess());
      Archive::RawFileWriter raw(file.get());
      Archive::WriterImpl writer(&raw, level);
      WriteListedFiles(writer, names, offsets, counts);
    }
    const long long size = std::stoll(Testing::Capture("stat -c %s " + Quote(sync)));
    EXPECT_EQ(counts[1], size);

    // The decoder reads every chunk where the setter said, with the file's
    // content, and the tail.
    const Decoded decoded = Decode(sync);
    ASSERT_TRUE(decoded.ran) << decoded.raw.substr(0, 2000);
    EXPECT_TRUE(decoded.complete);
    EXPECT_TRUE(decoded.tailValid);
    ASSERT_EQ(decoded.chunks.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      EXPECT_TRUE(decoded.chunks[i].valid);
      EXPECT_EQ(decoded.chunks[i].id, i % 2 == 0 ? 4 : 'l');
      EXPECT_EQ(decoded.chunks[i].offset, offsets[i]);
      EXPECT_EQ(decoded.chunks[i].sha256, digests[i]);
    }

    for (std::size_t width : widths) {
      SCOPED_TRACE(std::to_string(width) + " processors");
      const std::string out = temp.Join("async" + std::to_string(level) + "-" + std::to_string(width));
      std::string output;
      const std::string env = std::string(kChildList) + "=" + Quote(list) + " " + kChildLevel + "=" +
                              std::to_string(level) + " " + kChildOut + "=" + Quote(out) + " " + kChildCpus +
                              "=" + std::to_string(width);
      ASSERT_EQ(RunChild("taskset -c " + CpuList(cpus, width), env, output), 0)
          << output;
      EXPECT_EQ(Testing::RunShell("cmp " + Quote(sync) + " " + Quote(out)), 0);
      EXPECT_EQ(LoadNumbers(out + ".offsets"), offsets);
      const std::vector<long long> childCounts = LoadNumbers(out + ".counts");
      ASSERT_EQ(childCounts.size(), 2u);
      const long long written = std::stoll(Testing::Capture("stat -c %s " + Quote(out)));
      EXPECT_EQ(childCounts[0] + 12, written);
      EXPECT_EQ(childCounts[1], written);
    }
  }
}

// Same bytes for every id and level, the fast compressor's included, with
// empty chunks and chunks that leave the budget's small class.
TEST(AsyncWriter, EveryIdAndLevelGivesTheSynchronousBytes) {
  const char ids[] = {0, 4, 'e', 'h', 'l', 'm', 'n'};
  std::vector<Content> chunks;
  std::uint32_t seed = 7;
  for (char id : ids) {
    chunks.push_back({id, ""});
    chunks.push_back({id, "x"});
    chunks.push_back({id, Text(200000, seed++)});
    chunks.push_back({id, Random(70000, seed++)});
  }
  for (CompressionLevel level : {0, 1, 2, 4, 10, 11, 12}) {
    SCOPED_TRACE("level " + std::to_string(level));
    std::vector<long long> expectedOffsets;
    const std::string expected = SyncBytes(level, chunks, &expectedOffsets);
    Testing::MemoryFile file;
    auto writer = Archive::CreateAsyncWriter(&file, nullptr, level);
    // The stage's workers, one per processor, from the start.
    EXPECT_GE(Impl(*writer).WorkerCount(), 1u);
    EXPECT_LE(Impl(*writer).WorkerCount(), Common::GetNumberOfProcessors());
    std::vector<long long> offsets(chunks.size(), 0);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      std::unique_ptr<Archive::FileWriter> chunk;
      ASSERT_TRUE(writer->CreateChunk(chunk, chunks[i].id, Archive::OffsetSetter(&offsets[i], nullptr)).IsSuccess());
      Put(*chunk, chunks[i].bytes.data(), chunks[i].bytes.size());
      EXPECT_EQ(chunk->GetWriteCount(), static_cast<long long>(chunks[i].bytes.size()));
      EXPECT_TRUE(chunk->Close().IsSuccess());
    }
    ASSERT_TRUE(writer->Flush(false).IsSuccess());
    EXPECT_EQ(Impl(*writer).Stage().BytesHeld(), 0u);  // every block went to the file
    EXPECT_EQ(file.Data(), expected);
    EXPECT_EQ(offsets, expectedOffsets);
    EXPECT_EQ(writer->GetRawTarget()->GetWriteCount(), static_cast<long long>(expected.size()));
    // Flush again with nothing new: at once, success.
    EXPECT_TRUE(writer->Flush(true).IsSuccess());
  }
}

class DeliveryReceiver : public Archive::OffsetReceiver {
 public:
  void IncreaseOffset(long long delta) override {
    offset.store(delta);
    delivered.store(true);
  }
  std::atomic<long long> offset{-1};
  std::atomic<bool> delivered{false};
};

// Three workers whatever the machine: the writer takes as many as the count
// of processors says.
class ThreeProcessors {
 public:
  ThreeProcessors() { Common::SetProcessorCountForTesting(3); }
  ~ThreeProcessors() { Common::SetProcessorCountForTesting(0); }
};

TEST(AsyncWriter, ChunksReachTheFileInCreationOrderWhateverOrderTheyEnd) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "jq"}), "");
  ThreeProcessors three;
  // Each producer holds its chunk open until the one created after it has
  // ended: A is ended last, C first.
  const unsigned int producers = 3;
  std::vector<Content> chunks;
  chunks.push_back({4, Random(3u << 20, 1)});  // the slowest to compress, ended last
  chunks.push_back({'l', Text(500000, 2)});
  chunks.push_back({'e', "short"});
  const std::string expected = SyncBytes(4, chunks);

  Testing::TempDir temp;
  const std::string path = temp.Join("order");
  std::unique_ptr<rio_file> file;
  ASSERT_TRUE(Archive::Utility::CreateExclusiveFile(path, file).IsSuccess());
  auto writer = Archive::CreateAsyncWriter(file.get(), nullptr, 4);

  std::vector<std::shared_ptr<DeliveryReceiver>> receivers;
  std::vector<std::unique_ptr<::Event>> events;
  for (unsigned int i = 0; i < producers; ++i) {
    receivers.push_back(std::make_shared<DeliveryReceiver>());
    events.push_back(std::make_unique<::Event>(true, false));
  }
  std::vector<std::atomic<bool>> created(producers), ended(producers);
  std::vector<std::atomic<bool>> deliveredAtEvent(producers);
  std::vector<std::thread> threads;
  std::vector<std::thread> watchers;
  for (unsigned int i = 0; i < producers; ++i) {
    watchers.emplace_back([&, i] {
      events[i]->Wait();
      deliveredAtEvent[i] = receivers[i]->delivered.load();
    });
    threads.emplace_back([&, i] {
      while (i > 0 && !created[i - 1].load()) std::this_thread::yield();
      std::unique_ptr<Archive::FileWriter> chunk;
      ASSERT_TRUE(writer->CreateChunk(chunk, chunks[i].id, Archive::OffsetSetter(receivers[i], events[i].get()))
                      .IsSuccess());
      created[i] = true;
      Put(*chunk, chunks[i].bytes.data(), chunks[i].bytes.size());
      while (i + 1 < producers && !ended[i + 1].load()) std::this_thread::yield();
      chunk.reset();
      ended[i] = true;
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(writer->Flush(true).IsSuccess());
  for (std::thread& t : watchers) t.join();
  writer.reset();
  file.reset();

  EXPECT_EQ(Testing::Capture("cat " + Quote(path)), expected);
  const Decoded decoded = Decode(path, "--no-tail");
  ASSERT_TRUE(decoded.ran) << decoded.raw;
  EXPECT_TRUE(decoded.complete);
  ASSERT_EQ(decoded.chunks.size(), producers);
  for (unsigned int i = 0; i < producers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decoded.chunks[i].id, static_cast<unsigned char>(chunks[i].id));
    EXPECT_EQ(decoded.chunks[i].sha256, ArchiveTest::Sha256(chunks[i].bytes.data(), chunks[i].bytes.size()));
    EXPECT_EQ(receivers[i]->offset.load(), decoded.chunks[i].offset);
    EXPECT_TRUE(deliveredAtEvent[i].load());
  }
}

// Groups reserved among chunks on one thread and filled on others, the
// last reserved first, each ended only once the one reserved after it has
// ended: the file holds every chunk in reservation order, the synchronous
// writer's bytes, and each group's setter its first chunk's position. Two
// processors, more groups than workers: groups take no worker.
TEST(AsyncWriter, GroupsFilledOnOtherThreadsLandWholeInTheOrderTheyWereReserved) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "jq"}), "");
  Common::SetProcessorCountForTesting(2);
  struct Reset {
    ~Reset() { Common::SetProcessorCountForTesting(0); }
  } reset;
  constexpr unsigned int kGroups = 6;
  // Per group: a node start, a large data chunk over several batches (in
  // some), a small one; between groups a chunk made on this thread.
  std::vector<std::vector<Content>> groups(kGroups);
  std::vector<Content> between;
  std::vector<Content> all;
  for (unsigned int g = 0; g < kGroups; ++g) {
    between.push_back({'e', Text(100 + g, 40 + g)});
    all.push_back(between.back());
    groups[g].push_back({'f', std::string(5, '\0')});
    groups[g].push_back({4, g % 2 == 0 ? Random((1u << 19) + g, 50 + g) : Text(3000 + g, 60 + g)});
    groups[g].push_back({5, Text(16, 70 + g)});
    for (const Content& c : groups[g]) all.push_back(c);
  }
  std::vector<long long> offsets;
  const std::string expected = SyncBytes(4, all, &offsets);

  Testing::TempDir temp;
  const std::string path = temp.Join("groups");
  std::unique_ptr<rio_file> file;
  ASSERT_TRUE(Archive::Utility::CreateExclusiveFile(path, file).IsSuccess());
  auto writer = Archive::CreateAsyncWriter(file.get(), nullptr, 4);
  std::vector<std::unique_ptr<Archive::Writer>> reserved(kGroups);
  std::vector<std::shared_ptr<DeliveryReceiver>> receivers;
  for (unsigned int g = 0; g < kGroups; ++g) {
    std::unique_ptr<Archive::FileWriter> chunk;
    ASSERT_TRUE(writer->CreateChunk(chunk, between[g].id, Archive::OffsetSetter()).IsSuccess());
    Put(*chunk, between[g].bytes.data(), between[g].bytes.size());
    chunk.reset();
    receivers.push_back(std::make_shared<DeliveryReceiver>());
    ASSERT_TRUE(writer->CreateGroup(reserved[g], Archive::OffsetSetter(receivers[g], nullptr)).IsSuccess());
    ASSERT_TRUE(reserved[g]);
  }
  // A chunk inside a group cannot take a position of its own.
  {
    long long ignored = 0;
    std::unique_ptr<Archive::FileWriter> chunk;
    EXPECT_TRUE(reserved[0]->CreateChunk(chunk, 'e', Archive::OffsetSetter(&ignored, nullptr)).Failed());
    EXPECT_FALSE(chunk);
  }
  std::vector<std::atomic<bool>> ended(kGroups);
  std::vector<std::thread> fillers;
  for (unsigned int g = 0; g < kGroups; ++g) {
    fillers.emplace_back([&, g] {
      for (const Content& c : groups[g]) {
        std::unique_ptr<Archive::FileWriter> chunk;
        ASSERT_TRUE(reserved[g]->CreateChunk(chunk, c.id, Archive::OffsetSetter()).IsSuccess());
        Put(*chunk, c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(chunk->Close().IsSuccess());
      }
      while (g + 1 < kGroups && !ended[g + 1].load()) std::this_thread::yield();
      EXPECT_TRUE(reserved[g]->Flush(false).IsSuccess());
      reserved[g].reset();
      ended[g] = true;
    });
  }
  for (std::thread& t : fillers) t.join();
  ASSERT_TRUE(writer->Flush(true).IsSuccess());
  EXPECT_LE(Impl(*writer).WorkerCount(), 2u);
  writer.reset();
  file.reset();

  EXPECT_EQ(Testing::Capture("cat " + Quote(path)), expected);
  const Decoded decoded = Decode(path, "--no-tail");
  ASSERT_TRUE(decoded.ran) << decoded.raw;
  EXPECT_TRUE(decoded.complete);
  ASSERT_EQ(decoded.chunks.size(), all.size());
  for (unsigned int g = 0; g < kGroups; ++g) {
    SCOPED_TRACE(g);
    const std::size_t first = g * 4 + 1;  // after the chunk made between
    EXPECT_EQ(decoded.chunks[first].id, 'f');
    EXPECT_EQ(receivers[g]->offset.load(), decoded.chunks[first].offset);
    EXPECT_EQ(receivers[g]->offset.load(), offsets[first]);
  }
}

// The child part of OneProcessorCompressesOneChunkAtATime.
void OneChunkAtATime() {
  ASSERT_EQ(Common::GetNumberOfProcessors(), 1u);
  Testing::MemoryFile file;
  auto writer = Archive::CreateAsyncWriter(&file, nullptr, 10);
  Archive::WriterAsyncImpl& impl = Impl(*writer);
  EXPECT_EQ(impl.WorkerCount(), 1u);
  EXPECT_TRUE(writer->Flush(false).IsSuccess());  // nothing yet: at once

  const std::vector<Content> chunks = {{4, Text(2u << 20, 3)}, {'l', Text(1000, 4)}};
  std::unique_ptr<Archive::FileWriter> first;
  ASSERT_TRUE(writer->CreateChunk(first, chunks[0].id, Archive::OffsetSetter()).IsSuccess());
  Put(*first, chunks[0].bytes.data(), chunks[0].bytes.size() / 2);
  // A second chunk opened on another thread while the one worker has the
  // first is served at once, and ends before it: its bytes still wait for
  // the first chunk's end.
  std::unique_ptr<Archive::FileWriter> second;
  std::thread other([&] {
    ASSERT_TRUE(writer->CreateChunk(second, chunks[1].id, Archive::OffsetSetter()).IsSuccess());
    Put(*second, chunks[1].bytes.data(), chunks[1].bytes.size());
    second.reset();
  });
  other.join();
  Put(*first, chunks[0].bytes.data() + chunks[0].bytes.size() / 2, chunks[0].bytes.size() - chunks[0].bytes.size() / 2);
  first.reset();
  ASSERT_TRUE(writer->Flush(false).IsSuccess());
  EXPECT_EQ(impl.WorkerCount(), 1u);
  EXPECT_EQ(file.Data(), SyncBytes(10, chunks));
}

TEST(AsyncWriter, OneProcessorCompressesOneChunkAtATime) {
  if (InChild()) return OneChunkAtATime();
  ASSERT_EQ(Testing::MissingPrograms({"taskset"}), "");
  const std::vector<int> cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  std::string output;
  EXPECT_EQ(RunChild("taskset -c " + std::to_string(cpus[0]), "", output), 0)
      << output;
}

// One processor, and the chunk being written held open by its producer
// while it asks for another (a file's data, then its attributes): the
// request waits for nothing but the budget, which the open chunk does not
// fill, so it is served at once, and both land in the order they were
// made. A request that waited for a worker the open chunk holds would
// wait for good.
TEST(AsyncWriter, AChunkAskedForWhileTheOneBeingWrittenIsOpenIsServedAtOnce) {
  struct OneProcessor {
    OneProcessor() { Common::SetProcessorCountForTesting(1); }
    ~OneProcessor() { Common::SetProcessorCountForTesting(0); }
  } one;
  const std::vector<Content> chunks = {{4, Text(300000, 50)}, {'e', Text(200, 51)}};
  Testing::MemoryFile file;
  auto writer = Archive::CreateAsyncWriter(&file, nullptr, 4);
  std::unique_ptr<Archive::FileWriter> head, next;
  ASSERT_TRUE(writer->CreateChunk(head, chunks[0].id, Archive::OffsetSetter()).IsSuccess());
  const std::size_t half = chunks[0].bytes.size() / 2;
  Put(*head, chunks[0].bytes.data(), half);
  std::atomic<bool> served{false};
  Common::Error asked;
  std::thread asker([&] {
    asked = writer->CreateChunk(next, chunks[1].id, Archive::OffsetSetter());
    served = true;
  });
  for (int i = 0; i < 200 && !served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool servedWhileOpen = served.load();
  // A stalled request is let go by the end of the chunk it waits behind.
  if (!servedWhileOpen) head.reset();
  asker.join();
  ASSERT_TRUE(servedWhileOpen) << "the request waited while the chunk being written was open";
  ASSERT_TRUE(asked.IsSuccess());
  Put(*next, chunks[1].bytes.data(), chunks[1].bytes.size());
  next.reset();
  Put(*head, chunks[0].bytes.data() + half, chunks[0].bytes.size() - half);
  head.reset();
  ASSERT_TRUE(writer->Flush(false).IsSuccess());
  EXPECT_EQ(file.Data(), SyncBytes(4, chunks));
}

// Accepts writes up to byte `stop`, writes short once there and accepts
// writes again afterwards, as a medium that recovers would: the writer must
// not write anything after the short write all the same.
class ShortOnceFile : public Testing::MemoryFile {
 public:
  explicit ShortOnceFile(long long stop) : m_stop(stop) {}
  void Write(const void* data, unsigned long size, unsigned long& done) override {
    if (!m_stopped && Position() + static_cast<long long>(size) > m_stop) {
      m_stopped = true;
      MemoryFile::Write(data, static_cast<unsigned long>(m_stop - Position()), done);
      return;
    }
    MemoryFile::Write(data, size, done);
  }

 private:
  long long m_stop;
  bool m_stopped = false;
};

TEST(AsyncWriter, AShortWriteFailsTheWriterAndNothingLaterReachesTheFile) {
  const std::vector<Content> chunks = {{4, Random(400000, 5)}, {'l', Random(300000, 6)}, {4, Random(300000, 7)}};
  const std::string expected = SyncBytes(4, chunks);
  const long long stop = 500000;  // inside the second chunk
  ShortOnceFile file(stop);
  auto writer = Archive::CreateAsyncWriter(&file, nullptr, 4);
  Archive::WriterAsyncImpl& impl = Impl(*writer);

  std::unique_ptr<Archive::FileWriter> first, second;
  ASSERT_TRUE(writer->CreateChunk(first, chunks[0].id, Archive::OffsetSetter()).IsSuccess());
  Put(*first, chunks[0].bytes.data(), chunks[0].bytes.size());
  first.reset();
  ASSERT_TRUE(writer->CreateChunk(second, chunks[1].id, Archive::OffsetSetter()).IsSuccess());
  Put(*second, chunks[1].bytes.data(), chunks[1].bytes.size());
  // The second chunk stays open while the output thread meets the short
  // write.
  while (!impl.Bad()) std::this_thread::yield();

  // A new chunk is refused at once, with the first failure as the cause.
  std::unique_ptr<Archive::FileWriter> third;
  const Common::Error refused = writer->CreateChunk(third, chunks[2].id, Archive::OffsetSetter());
  EXPECT_EQ(refused.GetCode(), File::kWriteError);
  EXPECT_TRUE(refused.Contains(File::kDiskFull));
  EXPECT_FALSE(third);
  // The open chunk writer gives its block back and refuses it.
  auto block = second->CreateRawData(100);
  ASSERT_TRUE(block);
  second->Write(std::move(block));
  ASSERT_TRUE(second->IsErrorPending());
  const Common::Error written = second->GetError();
  EXPECT_EQ(written.GetCode(), File::kWriteError);
  EXPECT_EQ(written.GetSuberror().GetCode(), File::kDiskFull);
  second.reset();

  const Common::Error flushed = writer->Flush(false);
  EXPECT_EQ(flushed.GetCode(), File::kDiskFull);
  EXPECT_EQ(writer->Flush(false).GetCode(), File::kDiskFull);  // for good
  writer.reset();
  EXPECT_EQ(file.Data(), expected.substr(0, static_cast<std::size_t>(stop)));
}

// The child part of AFullDiskGivesTheSystemsReason, in a mount namespace of
// its own with a 1 MiB tmpfs at the directory given.
void FillTheDisk() {
  const std::string path = Env(kChildOut) + "/archive";
  std::unique_ptr<rio_file> file;
  ASSERT_TRUE(Archive::Utility::CreateExclusiveFile(path, file).IsSuccess());
  std::vector<Content> chunks;
  for (std::uint32_t i = 0; i < 6; ++i) chunks.push_back({i % 2 ? 'l' : char(4), Random(400000, 10 + i)});
  auto writer = Archive::CreateAsyncWriter(file.get(), nullptr, 4);
  for (const Content& c : chunks) {
    std::unique_ptr<Archive::FileWriter> chunk;
    const Common::Error created = writer->CreateChunk(chunk, c.id, Archive::OffsetSetter());
    if (created.Failed()) {
      EXPECT_TRUE(created.Contains(File::kDiskFull));
      break;
    }
    Put(*chunk, c.bytes.data(), c.bytes.size());
  }
  const Common::Error flushed = writer->Flush(false);
  writer.reset();
  ASSERT_EQ(flushed.GetCode(), File::kDiskFull);
  std::string reasons;
  for (Common::Error e = flushed; e.Failed(); e = e.GetSuberror())
    reasons += Common::WStringToUtf8(e.GetText()) + "\n";
  EXPECT_NE(reasons.find(std::strerror(ENOSPC)), std::string::npos) << reasons;
  // What reached the disk is the start of the synchronous writer's bytes.
  const std::string expected = SyncBytes(4, chunks);
  file.reset();
  const std::string stored = Testing::Capture("cat " + Quote(path));
  EXPECT_GT(stored.size(), 0u);
  EXPECT_LT(stored.size(), expected.size());
  EXPECT_EQ(stored, expected.substr(0, stored.size()));
}

// Counts what the writer tells it of its chunk's position.
class CountingReceiver final : public Archive::OffsetReceiver {
 public:
  void IncreaseOffset(long long delta) override {
    ++calls;
    total += delta;
  }
  std::atomic<int> calls{0};
  std::atomic<long long> total{0};
};

TEST(AsyncWriter, AChunkThatNeverReachesTheFileStillAnswersTheOneWaitingForItsPosition) {
  // A backup lets an item go only once its chunk's position came: a chunk
  // queued behind one whose write fails must still answer, or the walk
  // waits for ever on a full disk.
  const long long stop = 500000;  // inside the first chunk's later part
  ShortOnceFile file(stop);
  auto writer = Archive::CreateAsyncWriter(&file, nullptr, 4);
  Archive::WriterAsyncImpl& impl = Impl(*writer);
  const std::string head = Random(300000, 11), tail = Random(400000, 12), queued = Random(200000, 13);

  std::unique_ptr<Archive::FileWriter> first, second;
  ASSERT_TRUE(writer->CreateChunk(first, 4, Archive::OffsetSetter()).IsSuccess());
  Put(*first, head.data(), head.size());
  const auto receiver = std::make_shared<CountingReceiver>();
  ASSERT_TRUE(writer->CreateChunk(second, 4, Archive::OffsetSetter(receiver, nullptr)).IsSuccess());
  Put(*second, queued.data(), queued.size());
  second.reset();
  EXPECT_EQ(receiver->calls.load(), 0);  // behind the open chunk
  Put(*first, tail.data(), tail.size());
  first.reset();
  while (!impl.Bad()) std::this_thread::yield();

  EXPECT_EQ(writer->Flush(false).GetCode(), File::kDiskFull);
  EXPECT_EQ(receiver->calls.load(), 1);
  EXPECT_EQ(receiver->total.load(), 0);  // nothing of it landed
  writer.reset();
  EXPECT_EQ(receiver->calls.load(), 1);
  EXPECT_LE(static_cast<long long>(file.Data().size()), stop);
}

TEST(AsyncWriter, AFullDiskGivesTheSystemsReason) {
  if (InChild()) return FillTheDisk();
  ASSERT_EQ(Testing::MissingPrograms({"unshare", "mount", "sh"}), "");
  ASSERT_EQ(geteuid(), 0u) << "needs root for a mount namespace";
  Testing::TempDir temp;
  const std::string dir = temp.Join("small");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(dir)), 0);
  std::string output;
  const std::string inner = "mount -t tmpfs -o size=1m none " + Quote(dir) + " && exec";
  EXPECT_EQ(RunChild("unshare -m --propagation private sh -c " + Quote(inner + " \"$0\" \"$@\""),
                     std::string(kChildOut) + "=" + Quote(dir), output),
            0)
      << output;
}

TEST(AsyncWriter, DestroyingTheWriterMidChunkLeavesAWellFormedChunk) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "jq"}), "");
  Testing::TempDir temp;
  const std::string path = temp.Join("cut");
  const std::string content = Text(6u << 20, 9);
  {
    std::unique_ptr<rio_file> file;
    ASSERT_TRUE(Archive::Utility::CreateExclusiveFile(path, file).IsSuccess());
    auto writer = Archive::CreateAsyncWriter(file.get(), nullptr, 10);
    std::unique_ptr<Archive::FileWriter> chunk;
    ASSERT_TRUE(writer->CreateChunk(chunk, 4, Archive::OffsetSetter()).IsSuccess());
    Put(*chunk, content.data(), content.size());
    chunk.reset();
    writer.reset();  // no Flush: what is still queued for the worker is dropped
  }
  const Decoded decoded = Decode(path, "--no-tail");
  ASSERT_TRUE(decoded.ran) << decoded.raw;
  EXPECT_TRUE(decoded.complete);
  ASSERT_EQ(decoded.chunks.size(), 1u);
  const ArchiveTest::DecodedChunk& c = decoded.chunks[0];
  EXPECT_TRUE(c.valid);  // its checksum covers what was compressed
  ASSERT_GE(c.contentLength, 0);
  ASSERT_LE(c.contentLength, static_cast<long long>(content.size()));
  EXPECT_EQ(c.sha256, ArchiveTest::Sha256(content.data(), static_cast<std::size_t>(c.contentLength)));
}

// Records, for each write and each move to the end, whether another thread
// could take the file lock at that moment.
class LockCheckingFile : public Testing::MemoryFile {
 public:
  explicit LockCheckingFile(Mutex& lock) : m_lock(lock) {}
  void Write(const void* data, unsigned long size, unsigned long& done) override {
    Check();
    MemoryFile::Write(data, size, done);
  }
  long long SeekEnd(long long delta) override {
    Check();
    ++seeks;
    return MemoryFile::SeekEnd(delta);
  }
  std::atomic<int> unlocked{0}, checks{0}, seeks{0};

 private:
  void Check() {
    bool free = false;
    std::thread probe([&] {
      free = m_lock.TryLock();
      if (free) m_lock.Unlock();
    });
    probe.join();
    ++checks;
    if (free) ++unlocked;
  }
  Mutex& m_lock;
};

TEST(AsyncWriter, TheFileLockIsHeldAroundEachWriteAtTheFilesEnd) {
  Mutex lock;
  LockCheckingFile file(lock);
  auto writer = Archive::CreateAsyncWriter(&file, &lock, 4);
  const std::vector<Content> chunks = {{4, Text(100000, 11)}, {'l', Text(50000, 12)}};
  for (const Content& c : chunks) {
    std::unique_ptr<Archive::FileWriter> chunk;
    ASSERT_TRUE(writer->CreateChunk(chunk, c.id, Archive::OffsetSetter()).IsSuccess());
    Put(*chunk, c.bytes.data(), c.bytes.size());
    chunk.reset();
    ASSERT_TRUE(writer->Flush(false).IsSuccess());
    // Another user of the file leaves it elsewhere: the next chunk still
    // goes to its end.
    file.Seek(0);
  }
  EXPECT_GT(file.checks.load(), 0);
  EXPECT_EQ(file.unlocked.load(), 0);
  EXPECT_EQ(file.seeks.load() * 2, file.checks.load());
  EXPECT_EQ(file.Data(), SyncBytes(4, chunks));
}

// Counts the writes that reach the file.
class WriteCountingFile : public Testing::MemoryFile {
 public:
  void Write(const void* data, unsigned long size, unsigned long& done) override {
    ++writes;
    MemoryFile::Write(data, size, done);
  }
  std::atomic<int> writes{0};
};

// A group's short blocks (ids, short streams, checksums) reach the file
// gathered, one write for a small file's chunks, while a block too long to
// gather passes on its own, in its place: the bytes are the synchronous
// writer's whichever way each went.
TEST(AsyncWriter, AGroupsShortBlocksReachTheFileGatheredInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<Content> chunks;
    int most;  // writes at most for the group
  };
  const std::vector<Case> cases = {
      {"a small file", {{'f', std::string(5, '\0')}, {'a', Text(40, 1)}, {4, Text(3000, 2)}, {5, Text(16, 3)}}, 1},
      {"short, long, short",
       {{'f', std::string(5, '\0')}, {4, Random(200000, 4)}, {5, Text(16, 5)}, {'a', Text(100, 6)}},
       8},
      {"more than a block of short ones", {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Content> chunks = c.chunks;
    if (chunks.empty())
      for (unsigned int i = 0; i < 300; ++i) chunks.push_back({static_cast<char>(4 + i % 2), Random(300, 10 + i)});
    WriteCountingFile file;
    auto writer = Archive::CreateAsyncWriter(&file, nullptr, 4);
    std::unique_ptr<Archive::Writer> group;
    ASSERT_TRUE(writer->CreateGroup(group, Archive::OffsetSetter()).IsSuccess());
    std::thread filler([&] {
      for (const Content& chunk : chunks) {
        std::unique_ptr<Archive::FileWriter> out;
        ASSERT_TRUE(group->CreateChunk(out, chunk.id, Archive::OffsetSetter()).IsSuccess());
        Put(*out, chunk.bytes.data(), chunk.bytes.size());
        ASSERT_TRUE(out->Close().IsSuccess());
      }
      group.reset();
    });
    filler.join();
    ASSERT_TRUE(writer->Flush(true).IsSuccess());
    writer.reset();
    EXPECT_EQ(file.Data(), SyncBytes(4, chunks));
    EXPECT_GE(file.writes.load(), 1);
    EXPECT_LE(file.writes.load(), c.most);
  }
}

}  // namespace

namespace async_writer_test {

// A chunk's start is gathered on the producer's thread and the rest, once
// it grows past that, compressed on a worker, as is a chunk that ends with
// more than the shortest streams: chunks just under, at and over both
// bounds, fed in small pieces so that one stream changes threads midway,
// make the synchronous writer's bytes and offsets; so do empty chunks and
// chunks left open while later ones end.
TEST(AsyncWriter, ChunksStartedOnTheProducersThreadAndEndedOnAWorkerGiveTheSynchronousBytes) {
  const std::size_t bound = static_cast<std::size_t>(Archive::kInlineChunkBytes);
  std::vector<Content> chunks;
  std::uint32_t seed = 30;
  const std::size_t handOver = static_cast<std::size_t>(Archive::kHandOverChunkBytes);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, handOver - 1, handOver, bound - 1, bound, bound + 1,
                                 5 * bound + 3, std::size_t{300000}}) {
    chunks.push_back({seed % 2 ? 'l' : char(4), seed % 3 ? Text(size, seed) : Random(size, seed)});
    ++seed;
  }
  std::vector<long long> expectedOffsets;
  const std::string expected = SyncBytes(6, chunks, &expectedOffsets);
  for (const std::size_t piece : {std::size_t{7}, std::size_t{1000}, bound}) {
    SCOPED_TRACE(piece);
    Testing::MemoryFile file;
    auto writer = Archive::CreateAsyncWriter(&file, nullptr, 6);
    std::vector<long long> offsets(chunks.size(), 0);
    // Every other chunk stays open until the next one has ended.
    std::unique_ptr<Archive::FileWriter> held;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      std::unique_ptr<Archive::FileWriter> chunk;
      ASSERT_TRUE(writer->CreateChunk(chunk, chunks[i].id, Archive::OffsetSetter(&offsets[i], nullptr)).IsSuccess());
      const std::string& bytes = chunks[i].bytes;
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        auto block = chunk->CreateRawData(n);
        ASSERT_TRUE(block);
        std::memcpy(block->Data(), bytes.data() + at, n);
        chunk->Write(std::move(block));
        ASSERT_FALSE(chunk->IsErrorPending());
      }
      EXPECT_EQ(chunk->GetWriteCount(), static_cast<long long>(bytes.size()));
      if (i % 2 == 0) {
        held = std::move(chunk);
      } else {
        chunk.reset();
        held.reset();
      }
    }
    held.reset();
    ASSERT_TRUE(writer->Flush(false).IsSuccess());
    EXPECT_EQ(Impl(*writer).Stage().BytesHeld(), 0u);
    writer.reset();
    EXPECT_TRUE(file.Data() == expected) << file.Data().size() << " bytes against " << expected.size();
    EXPECT_EQ(offsets, expectedOffsets);
  }
}

// A writer that has failed refuses a chunk still being compressed on the
// producer's thread at its next block, and the chunk still ends whole.
TEST(AsyncWriter, AFailureRefusesAChunkStillCompressedOnTheProducersThread) {
  const std::vector<Content> chunks = {{4, Random(400000, 40)}, {'l', Text(100, 41)}};
  const std::string expected = SyncBytes(4, chunks);
  const long long stop = 1000;  // inside the first chunk
  ShortOnceFile file(stop);
  auto writer = Archive::CreateAsyncWriter(&file, nullptr, 4);
  Archive::WriterAsyncImpl& impl = Impl(*writer);
  std::unique_ptr<Archive::FileWriter> first, second;
  ASSERT_TRUE(writer->CreateChunk(first, chunks[0].id, Archive::OffsetSetter()).IsSuccess());
  ASSERT_TRUE(writer->CreateChunk(second, chunks[1].id, Archive::OffsetSetter()).IsSuccess());
  Put(*second, chunks[1].bytes.data(), 50);
  EXPECT_FALSE(second->IsErrorPending());
  Put(*first, chunks[0].bytes.data(), chunks[0].bytes.size());
  first.reset();
  while (!impl.Bad()) std::this_thread::yield();
  auto block = second->CreateRawData(50);
  ASSERT_TRUE(block);
  std::memcpy(block->Data(), chunks[1].bytes.data() + 50, 50);
  second->Write(std::move(block));
  ASSERT_TRUE(second->IsErrorPending());
  const Common::Error refused = second->GetError();
  EXPECT_EQ(refused.GetCode(), File::kWriteError);
  EXPECT_EQ(refused.GetSuberror().GetCode(), File::kDiskFull);
  EXPECT_EQ(second->GetWriteCount(), 50);
  second.reset();
  EXPECT_EQ(writer->Flush(false).GetCode(), File::kDiskFull);
  writer.reset();
  EXPECT_EQ(file.Data(), expected.substr(0, static_cast<std::size_t>(stop)));
}

// A producer that hands over blocks larger than the writer's whole budget
// still gets them through: each once nothing else is held.
TEST(AsyncWriter, BlocksLargerThanTheBudgetAreStillServed) {
  const std::size_t share = std::size_t{1} << 20;
  const BudgetForTesting budget(share);
  const std::size_t size = share + 4096;
  const std::vector<Content> chunks = {{4, Random(2 * size, 21)}, {'l', Text(size, 22)}};
  Testing::MemoryFile file;
  auto writer = Archive::CreateAsyncWriter(&file, nullptr, 1);
  for (const Content& c : chunks) {
    std::unique_ptr<Archive::FileWriter> chunk;
    ASSERT_TRUE(writer->CreateChunk(chunk, c.id, Archive::OffsetSetter()).IsSuccess());
    for (std::size_t at = 0; at < c.bytes.size(); at += size) {
      auto block = chunk->CreateRawData(size);
      ASSERT_TRUE(block);
      ASSERT_EQ(block->length, size);
      std::memcpy(block->Data(), c.bytes.data() + at, size);
      chunk->Write(std::move(block));
    }
  }
  ASSERT_TRUE(writer->Flush(false).IsSuccess());
  // Tens of megabytes: printed whole, a difference would take gigabytes of
  // the failure message, so only where it starts is told.
  // The synchronous writer gets the same blocks: deflate's blocks depend on
  // how its input is cut, so 64 KiB pieces would give other (equally valid)
  // bytes for some shares, such as a third of the budget.
  const std::string expected = SyncBytes(1, chunks, nullptr, size), got = file.Data();
  const std::size_t common = std::min(got.size(), expected.size());
  const auto at = std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(common), expected.begin()).first - got.begin();
  EXPECT_TRUE(got == expected) << got.size() << " bytes against the synchronous writer's " << expected.size()
                               << ", the first difference at " << at << " (a budget of " << share << ", blocks of "
                               << size << ")";
}

// The blocks a chunk writer hands out come from the writer's own pool and
// are used again: what the pool maps stays within what the budget lets be
// held (twice it while the chunk being written escapes it) and a block in
// each worker's hands, however many bytes pass, and once the output is
// written it keeps no more than its bound.
TEST(AsyncWriter, BlocksComeFromTheWritersPoolAndAreUsedAgain) {
  const std::uint64_t share = std::uint64_t{1} << 20;
  const BudgetForTesting budget(share);
  const std::string bytes = Random(24u << 20, 23);
  Testing::MemoryFile file;
  auto writer = Archive::CreateAsyncWriter(&file, nullptr, 1);
  auto* async = dynamic_cast<Archive::WriterAsyncImpl*>(writer.get());
  ASSERT_TRUE(async);
  const Common::MappedBlockPool& pool = async->Blocks();
  const std::uint64_t bound = 2 * share + async->WorkerCount() * (Common::MappedBlockPool::kLargestClass + 65536) +
                              share / 8 + Common::MappedBlockPool::kLargestClass;
  std::uint64_t peak = 0;
  {
    std::unique_ptr<Archive::FileWriter> chunk;
    ASSERT_TRUE(writer->CreateChunk(chunk, 4, Archive::OffsetSetter()).IsSuccess());
    // The budget charges what was asked for, not the pool's storage, which
    // may be a granule more; sizes the pool does not serve come from the
    // heap alike.
    for (const std::uint64_t size : {std::uint64_t{100}, std::uint64_t{40000}, std::uint64_t{100000},
                                     std::uint64_t{300000}}) {
      const std::uint64_t inUse = pool.MappedBytes() - pool.KeptBytes();
      auto block = chunk->CreateRawData(size);
      ASSERT_TRUE(block);
      EXPECT_EQ(block->length, size);
      EXPECT_EQ(block->capacity, size);
      EXPECT_EQ(block->offset, 0u);
      EXPECT_EQ(pool.MappedBytes() - pool.KeptBytes() > inUse, Common::MappedBlockPool::Serves(size)) << size;
      std::memset(block->Data(), 0, static_cast<std::size_t>(size));
    }
    for (std::size_t at = 0; at < bytes.size();) {
      auto block = chunk->CreateRawData(file_backup_raw_data_factory::kDefaultSize);
      ASSERT_TRUE(block);
      const std::size_t n = std::min<std::size_t>(block->length, bytes.size() - at);
      std::memcpy(block->Data(), bytes.data() + at, n);
      block->length = n;
      at += n;
      chunk->Write(std::move(block));
      peak = std::max(peak, pool.MappedBytes());
    }
  }
  ASSERT_TRUE(writer->Flush(false).IsSuccess());
  EXPECT_GT(peak, 0u) << "the chunk's blocks did not come from the pool";
  EXPECT_LE(peak, bound) << "for " << bytes.size() << " bytes in blocks of 64 KiB";
  EXPECT_LE(pool.MappedBytes(), share / 8);
  EXPECT_EQ(pool.MappedBytes(), pool.KeptBytes());
  EXPECT_TRUE(file.Data() == SyncBytes(1, {{4, bytes}})) << "the bytes differ from the synchronous writer's";
}

}  // namespace

namespace async_writer_test {

// A chunk that is left open goes on reaching the file: no more than a
// block or two of it is held back, whatever its length, and its end (and
// so a small chunk whole) arrives when it is closed.
TEST(AsyncWriter, AChunkLeftOpenReachesTheFileButForOneBatch) {
  Mutex lock;
  Testing::MemoryFile file;
  auto writer = Archive::CreateAsyncWriter(&file, &lock, 4);
  const std::string small = Text(1000, 21);
  const std::string large = Random(1 << 20, 22);
  std::unique_ptr<Archive::FileWriter> first;
  ASSERT_TRUE(writer->CreateChunk(first, 4, Archive::OffsetSetter()).IsSuccess());
  Put(*first, small.data(), small.size());
  first.reset();
  std::unique_ptr<Archive::FileWriter> second;
  ASSERT_TRUE(writer->CreateChunk(second, 4, Archive::OffsetSetter()).IsSuccess());
  Put(*second, large.data(), large.size());
  const auto size = [&] {
    Common::ScopedLock<Mutex> guard(lock);
    return file.Data().size();
  };
  // Incompressible bytes stay about as long as they are.
  const std::size_t expected = large.size() - 2 * Archive::kBudgetDefaultBlock;
  for (int i = 0; i < 600 && size() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(size(), expected);
  second.reset();
  ASSERT_TRUE(writer->Flush(false).IsSuccess());
  EXPECT_EQ(file.Data(), SyncBytes(4, {{4, small}, {4, large}}));
}

// The group being written may queue a block larger than the room left
// while the group behind it, whose producer waits for it, holds the rest of
// the budget (a stream made whole at its end): it goes at once, as nothing
// the group behind holds can go to the file before it.
TEST(AsyncWriter, TheGroupBeingWrittenGetsRoomTheGroupsBehindItHold) {
  using Block = std::unique_ptr<file_backup_raw_data_factory::raw_data>;
  const std::uint64_t piece = 1 << 20;
  const BudgetForTesting budget(8 * piece);
  Testing::MemoryFile file;
  auto writer = Archive::CreateAsyncWriter(&file, nullptr, 1);
  std::unique_ptr<Archive::Writer> head, behind;
  ASSERT_TRUE(writer->CreateGroup(head, Archive::OffsetSetter()).IsSuccess());
  ASSERT_TRUE(writer->CreateGroup(behind, Archive::OffsetSetter()).IsSuccess());
  std::string held;
  for (std::uint64_t used = 0; used + piece <= 7 * piece; used += piece) {
    Block block = behind->GetRawTarget()->CreateRawData(piece);
    ASSERT_TRUE(block);
    const char fill = static_cast<char>('a' + held.size() / piece % 26);
    std::memset(block->Data(), fill, piece);
    held.append(piece, fill);
    behind->GetRawTarget()->Write(std::move(block));
  }
  // Over the budget with what the group behind holds, below it alone.
  const std::uint64_t size = 2 * piece;
  std::atomic<bool> served{false};
  std::thread producer([&] {
    Block big = head->GetRawTarget()->CreateRawData(size);
    ASSERT_TRUE(big);
    std::memset(big->Data(), 'H', size);
    head->GetRawTarget()->Write(std::move(big));
    served = true;
  });
  for (int i = 0; i < 600 && !served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(served) << "the head waits for " << size << " bytes the group behind it holds";
  // A stalled producer is let go by the failure that ends every wait.
  if (!served) Impl(*writer).Stage().Cancel();
  producer.join();
  head.reset();
  behind.reset();
  const Common::Error flushed = writer->Flush(false);
  if (!served) return;
  ASSERT_TRUE(flushed.IsSuccess());
  EXPECT_TRUE(file.Data() == std::string(size, 'H') + held) << file.Data().size() << " bytes in the file, "
                                                              << size + held.size() << " expected";
}

// Groups that end behind one still being filled (a long file still being
// compressed) wait there charged for the bytes they made, not for whole
// blocks: more ended small groups than whole blocks fit in the output
// budget wait behind it without their producer waiting for room, and all
// land after it in the order they were reserved.
TEST(AsyncWriter, SmallGroupsEndedBehindAnOpenOneHoldTheBudgetOnlyForTheirBytes) {
  const BudgetForTesting budget(std::uint64_t{4} << 20);
  Testing::MemoryFile file;
  auto writer = Archive::CreateAsyncWriter(&file, nullptr, 4);
  std::unique_ptr<Archive::Writer> head;
  ASSERT_TRUE(writer->CreateGroup(head, Archive::OffsetSetter()).IsSuccess());
  const std::uint64_t high = std::uint64_t{4} << 20;
  const unsigned int count = static_cast<unsigned int>(high / Archive::kMediumBlockCapacity) + 64;
  std::vector<Content> chunks = {{'f', Text(5000, 1)}};
  for (unsigned int i = 0; i < count; ++i) chunks.push_back({static_cast<char>(4 + i % 2), Random(300, 20 + i)});
  std::atomic<unsigned int> ended{0};
  std::thread filler([&] {
    for (unsigned int i = 1; i < chunks.size(); ++i) {
      std::unique_ptr<Archive::Writer> group;
      ASSERT_TRUE(writer->CreateGroup(group, Archive::OffsetSetter()).IsSuccess());
      std::unique_ptr<Archive::FileWriter> out;
      ASSERT_TRUE(group->CreateChunk(out, chunks[i].id, Archive::OffsetSetter()).IsSuccess());
      Put(*out, chunks[i].bytes.data(), chunks[i].bytes.size());
      ASSERT_TRUE(out->Close().IsSuccess());
      out.reset();
      group.reset();
      ++ended;
    }
  });
  for (int i = 0; i < 600 && ended.load() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ended.load(), count) << "the producer waits for room the ended groups hold";
  // The head ends in any case, which lets a stalled producer go on.
  {
    std::unique_ptr<Archive::FileWriter> out;
    ASSERT_TRUE(head->CreateChunk(out, chunks[0].id, Archive::OffsetSetter()).IsSuccess());
    Put(*out, chunks[0].bytes.data(), chunks[0].bytes.size());
    ASSERT_TRUE(out->Close().IsSuccess());
  }
  head.reset();
  filler.join();
  ASSERT_TRUE(writer->Flush(true).IsSuccess());
  writer.reset();
  EXPECT_TRUE(file.Data() == SyncBytes(4, chunks)) << file.Data().size() << " bytes in the file";
}

}  // namespace

namespace async_writer_test {

// A long chunk goes out in pieces made side by side: one of them that
// cannot be compressed fails the writer with zlib's failure, so that Flush
// does not answer success over a chunk cut short, and no chunk is taken
// after it. The same chunk without the failure inflates back whole.
TEST(AsyncWriter, APieceOfALongChunkThatFailsFailsTheWriter) {
  const std::string content = Text(std::size_t{20} << 20, 11);
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "a piece fails" : "no failure");
    Testing::MemoryFile file;
    auto writer = Archive::CreateAsyncWriter(&file, nullptr, 2);
    std::unique_ptr<Archive::FileWriter> chunk;
    ASSERT_TRUE(writer->CreateChunk(chunk, 0, Archive::OffsetSetter()).IsSuccess());
    Put(*chunk, "before", 6);
    chunk.reset();
    if (fail) Archive::FailPieceForTesting(5);
    ASSERT_TRUE(writer->CreateChunk(chunk, 'n', Archive::OffsetSetter()).IsSuccess());
    Put(*chunk, content.data(), content.size());
    chunk.reset();
    const Common::Error flushed = writer->Flush(false);
    Archive::FailPieceForTesting(-1);
    if (!fail) {
      ASSERT_TRUE(flushed.IsSuccess());
      std::string expected = SyncBytes(2, {{0, "before"}, {'n', content}});
      EXPECT_TRUE(file.Data() == expected);
      continue;
    }
    EXPECT_TRUE(flushed.Contains(Archive::kZlibFailed)) << flushed.GetCode();
    EXPECT_TRUE(writer->CreateChunk(chunk, 0, Archive::OffsetSetter()).Failed());
    EXPECT_FALSE(chunk);
  }
}

}  // namespace async_writer_test
