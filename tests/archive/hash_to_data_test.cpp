#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/errors.h"
#include "archive/hash_to_data.h"
#include "archive/nt_stream_merger.h"
#include "common/pipeline/stage_thread.h"
#include "file/file_error.h"
#include "testing/memory_file.h"

namespace hash_to_data_test {

using Archive::CachedRIFile;
using Archive::HashToDataProcessorImpl;

Crypto::Hash HashOf(unsigned char n) {
  Crypto::Hash h;
  h.algorithm = Crypto::kHashMD5;
  h.digest.assign(16, n);
  return h;
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::mt19937 rnd(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rnd());
  return out;
}

// The process's threads; compared as sets, so that a pooled thread of an
// earlier test that ends meanwhile does not count.
std::set<std::string> Tasks() {
  std::set<std::string> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

std::size_t NewTasks(const std::set<std::string>& before) {
  std::size_t n = 0;
  for (const std::string& t : Tasks()) n += before.count(t) ? 0 : 1;
  return n;
}

// A memory stream that records its refills and seeks, and tells when it
// is destroyed.
class WatchedStream : public Testing::MemoryFile {
 public:
  WatchedStream(std::string bytes, std::atomic<int>* destroyed = nullptr)
      : Testing::MemoryFile(std::move(bytes)), m_destroyed(destroyed) {}
  ~WatchedStream() override {
    if (m_destroyed) ++*m_destroyed;
  }
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    Testing::MemoryFile::Read(buffer, size, done);
    if (done) reads.push_back(done);
  }
  long long Seek(long long position) override {
    seeks.push_back(position);
    return Testing::MemoryFile::Seek(position);
  }
  std::vector<unsigned long> reads;
  std::vector<long long> seeks;

 private:
  std::atomic<int>* m_destroyed;
};

// Serves streams from a map by the hash's first digest byte.
class MapCallback : public Deduplication::FileRestoreDedupCallback {
 public:
  std::unique_ptr<ri_file> OpenDataStream(const Crypto::Hash& hash) override {
    ++calls;
    if (delay.count()) std::this_thread::sleep_for(delay);
    auto it = streams.find(hash.digest.empty() ? -1 : hash.digest[0]);
    if (it == streams.end()) return nullptr;
    return std::make_unique<WatchedStream>(it->second, &destroyed);
  }
  std::map<int, std::string> streams;
  std::atomic<int> calls{0};
  std::atomic<int> destroyed{0};
  std::chrono::milliseconds delay{0};
};

TEST(HashToData, EqualHashesShareOneItemThatTheLastReleaseFrees) {
  MapCallback callback;
  callback.streams[1] = "shared data";
  HashToDataProcessorImpl processor(2);
  processor.SetFileRestoreDedupCallback(callback);
  EXPECT_TRUE(processor.HasDedupCallback());
  processor.PushHash(HashOf(1));
  processor.PushHash(HashOf(1));
  EXPECT_EQ(processor.ItemCount(), 1u);
  EXPECT_EQ(processor.References(HashOf(1)), 2u);

  ri_file* data = processor.GetFileDataByHash(HashOf(1));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Size(), 11);
  processor.ReleaseFileDataByHash(HashOf(1));
  EXPECT_EQ(processor.ItemCount(), 1u);
  EXPECT_EQ(callback.destroyed, 0);
  // The first release let the second reader in: it gets the same stream.
  EXPECT_EQ(processor.GetFileDataByHash(HashOf(1)), data);
  processor.ReleaseFileDataByHash(HashOf(1));
  EXPECT_EQ(processor.ItemCount(), 0u);
  EXPECT_EQ(callback.destroyed, 1);
  EXPECT_EQ(callback.calls, 1);
  // Gone, and never pushed, answer null at once; a stray release is nothing.
  EXPECT_EQ(processor.GetFileDataByHash(HashOf(1)), nullptr);
  EXPECT_EQ(processor.GetFileDataByHash(HashOf(9)), nullptr);
  processor.ReleaseFileDataByHash(HashOf(9));
}

TEST(HashToData, WorkersStartAtTheFirstWaitWithACallback) {
  // The thread sanitizer starts a helper thread of its own with the
  // process's first thread: it is there before the count begins.
  std::thread([] {}).join();
  const std::set<std::string> before = Tasks();
  MapCallback callback;
  callback.streams[3] = "x";
  {
    HashToDataProcessorImpl processor(8);
    processor.PushHash(HashOf(3));
    // Without a callback nobody waits and nothing runs.
    EXPECT_EQ(processor.GetFileDataByHash(HashOf(3)), nullptr);
    EXPECT_EQ(processor.WorkerCount(), 0u);
    processor.SetFileRestoreDedupCallback(callback);
    EXPECT_EQ(NewTasks(before), 0u);
    ASSERT_TRUE(processor.GetFileDataByHash(HashOf(3)));
    EXPECT_EQ(processor.WorkerCount(), 8u);
    EXPECT_EQ(NewTasks(before), 8u);
    processor.ReleaseFileDataByHash(HashOf(3));
  }
  EXPECT_EQ(NewTasks(before), 0u);
}

// Where no worker can be started, a reader gets no stream rather than wait
// for ever for a fetch nobody makes.
TEST(HashToData, NoWorkerToBeHadIsNoStreamNotAWait) {
  MapCallback callback;
  callback.streams[4] = "unreached";
  HashToDataProcessorImpl processor(8);
  processor.SetFileRestoreDedupCallback(callback);
  processor.PushHash(HashOf(4));
  Common::FailStageThreadStartsForTesting(1000);
  ri_file* data = processor.GetFileDataByHash(HashOf(4));
  Common::FailStageThreadStartsForTesting(0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(processor.WorkerCount(), 0u);
  EXPECT_EQ(callback.calls, 0);
  processor.ReleaseFileDataByHash(HashOf(4));
  EXPECT_EQ(processor.ItemCount(), 0u);
}

TEST(HashToData, ADestroyedProcessorFetchesWhatIsQueuedAndJoinsItsWorkers) {
  MapCallback callback;
  callback.delay = std::chrono::milliseconds(2);
  for (int i = 0; i < 24; ++i) callback.streams[i] = std::string(100 + i, static_cast<char>('a' + i % 26));
  {
    std::unique_ptr<Archive::HashToDataProcessor> processor = Archive::CreateHashToDataProcessor(3);
    processor->SetFileRestoreDedupCallback(callback);
    for (int i = 0; i < 24; ++i) processor->PushHash(HashOf(static_cast<unsigned char>(i)));
    // A hash the store does not have reads as null, after the fetch.
    processor->PushHash(HashOf(200));
    ri_file* first = processor->GetFileDataByHash(HashOf(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Size(), 100);
    processor->ReleaseFileDataByHash(HashOf(0));
    EXPECT_EQ(processor->GetFileDataByHash(HashOf(200)), nullptr);
    processor.reset();
  }
  EXPECT_EQ(callback.calls, 25);
  EXPECT_EQ(callback.destroyed, 24);
}

TEST(HashToData, AReleaseBeforeTheFetchIsNoAnswer) {
  MapCallback callback;
  callback.streams[6] = "late data";
  callback.delay = std::chrono::milliseconds(50);
  HashToDataProcessorImpl processor(1);
  processor.SetFileRestoreDedupCallback(callback);
  processor.PushHash(HashOf(6));
  processor.PushHash(HashOf(6));
  // One holder goes without reading: its release signals the next reader.
  processor.ReleaseFileDataByHash(HashOf(6));
  ri_file* data = processor.GetFileDataByHash(HashOf(6));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Size(), 9);
  processor.ReleaseFileDataByHash(HashOf(6));
  EXPECT_EQ(processor.ItemCount(), 0u);
}

TEST(HashToData, ReadersOfOneHashTakeTheStreamInTurn) {
  MapCallback callback;
  const std::string data = Pattern(5000, 1);
  callback.streams[5] = data;
  HashToDataProcessorImpl processor(2);
  processor.SetFileRestoreDedupCallback(callback);
  std::vector<std::string> got(4);
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) processor.PushHash(HashOf(5));
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      ri_file* stream = processor.GetFileDataByHash(HashOf(5));
      if (stream) {
        std::string out(data.size(), '\0');
        stream->Seek(0);
        unsigned long n = 0;
        stream->Read(out.data(), static_cast<unsigned long>(out.size()), n);
        out.resize(n);
        got[static_cast<std::size_t>(r)] = out;
      }
      processor.ReleaseFileDataByHash(HashOf(5));
    });
  }
  for (auto& t : readers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, data);
  EXPECT_EQ(processor.ItemCount(), 0u);
  EXPECT_EQ(callback.calls, 1);
}

class FakeStorageReader : public RaderidaVedavid::StorageReader {
 public:
  explicit FakeStorageReader(int answers, Common::Error error) : m_answers(answers), m_error(error) {}
  Common::Error GetItems(std::vector<Crypto::Hash>& hashes, RaderidaVedavid::ItemList& items) override {
    for (int i = 0; i < m_answers; ++i) {
      auto item = std::make_shared<RaderidaVedavid::Item>();
      item->hash = hashes.at(0);
      items.push_back(item);
    }
    return m_error;
  }

 private:
  int m_answers;
  Common::Error m_error;
};

class FakeFactory : public RaderidaVedavid::RemoteDedupFactory {
 public:
  std::unique_ptr<RaderidaVedavid::HashChecker> CreateHashChecker() override { return nullptr; }
  std::unique_ptr<RaderidaVedavid::Receiver> CreateReceiver() override { return nullptr; }
  std::unique_ptr<RaderidaVedavid::StorageReader> CreateStorageReader() override {
    ++made;
    if (answers < 0) return nullptr;
    return std::make_unique<FakeStorageReader>(answers, error);
  }
  int answers = 1;
  int made = 0;
  Common::Error error;
};

TEST(HashToData, ItemsByHashComeFromTheStoresReader) {
  Common::Error error;
  {
    HashToDataProcessorImpl processor(1);
    EXPECT_FALSE(processor.GetItemByHash(HashOf(1), error));
    EXPECT_EQ(error.GetCode(), 0x17001Cu);
  }
  struct Case {
    int answers;
    Common::Error storeError;
    unsigned int code;
  };
  const Common::Error refused(COMMON_LOCATION, File::kAccessDenied);
  const Case cases[] = {{1, {}, 0}, {2, {}, File::kReadError}, {0, {}, File::kReadError},
                        {1, refused, File::kAccessDenied}, {-1, {}, Archive::kItemDataUnavailable}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    FakeFactory factory;
    factory.answers = c.answers;
    factory.error = c.storeError;
    HashToDataProcessorImpl processor(1);
    processor.SetDedupFactory(factory);
    std::shared_ptr<RaderidaVedavid::Item> item = processor.GetItemByHash(HashOf(4), error);
    EXPECT_EQ(error.GetCode(), c.code);
    EXPECT_EQ(item != nullptr, c.code == 0);
    if (item) {
      EXPECT_TRUE(item->hash == HashOf(4));
    }
    // The reader is made once and kept.
    processor.GetItemByHash(HashOf(4), error);
    EXPECT_EQ(factory.made, c.answers < 0 ? 2 : 1);
  }
}

TEST(CachedRIFile, RefillsInWholeBuffersAndSeeksInsideTheLastWindow) {
  const std::string bytes = Pattern(300000, 2);
  auto owned = std::make_unique<WatchedStream>(bytes);
  WatchedStream* source = owned.get();
  CachedRIFile file(std::move(owned));
  std::string all;
  std::string piece(1000, '\0');
  for (;;) {
    unsigned long got = 0;
    file.Read(piece.data(), 1000, got);
    all.append(piece.data(), got);
    if (got == 0) break;
  }
  EXPECT_EQ(all, bytes);
  EXPECT_EQ(source->reads, (std::vector<unsigned long>{131072, 131072, 37856}));
  unsigned long got = 0;
  file.Read(piece.data(), 1000, got);
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(source->seeks.empty());

  EXPECT_EQ(file.Seek(280000), 280000);
  file.Read(piece.data(), 1000, got);
  EXPECT_EQ(std::string(piece.data(), got), bytes.substr(280000, 1000));
  EXPECT_TRUE(source->seeks.empty());
  EXPECT_EQ(file.SeekRel(-1000), 280000);
  EXPECT_TRUE(source->seeks.empty());

  EXPECT_EQ(file.Seek(200000), 200000);
  EXPECT_EQ(source->seeks, (std::vector<long long>{200000}));
  file.Read(piece.data(), 1000, got);
  EXPECT_EQ(std::string(piece.data(), got), bytes.substr(200000, 1000));
  // A buffer emptied by a seek serves no old bytes before its position.
  EXPECT_EQ(file.Seek(199990), 199990);
  file.Read(piece.data(), 20, got);
  EXPECT_EQ(std::string(piece.data(), got), bytes.substr(199990, 20));
  EXPECT_EQ(file.Size(), 300000);
  EXPECT_EQ(file.SeekEnd(-10), 299990);
  file.Read(piece.data(), 1000, got);
  EXPECT_EQ(std::string(piece.data(), got), bytes.substr(299990));
  EXPECT_TRUE(file.GetError().IsSuccess());
}

// A source whose reads fail past the first buffer's worth.
class FailingStream : public Testing::MemoryFile {
 public:
  using Testing::MemoryFile::MemoryFile;
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    done = 0;
    if (Position() >= static_cast<long long>(CachedRIFile::kBufferBytes)) {
      SetError(Common::Error(COMMON_LOCATION, File::kReadError));
      return;
    }
    Testing::MemoryFile::Read(buffer, size, done);
  }
};

TEST(CachedRIFile, TheSourcesFailureBecomesItsOwn) {
  const std::string bytes = Pattern(300000, 3);
  CachedRIFile file(std::make_unique<FailingStream>(bytes));
  std::string piece(CachedRIFile::kBufferBytes + 10, '\0');
  unsigned long got = 0;
  file.Read(piece.data(), static_cast<unsigned long>(piece.size()), got);
  EXPECT_EQ(got, CachedRIFile::kBufferBytes);
  EXPECT_EQ(piece.substr(0, got), bytes.substr(0, got));
  EXPECT_EQ(file.PeekError().GetCode(), File::kReadError);
  file.Read(piece.data(), 10, got);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(file.Seek(0), 0);
  EXPECT_EQ(file.Size(), 0);
  EXPECT_EQ(file.GetError().GetCode(), File::kReadError);
  EXPECT_FALSE(static_cast<Testing::MemoryFile*>(file.Source())->IsErrorPending());
}

// Answers each part as told, and counts the questions.
class GateCallback : public Archive::NTStreamMergerCallback {
 public:
  GateCallback(bool service, bool data, int* dataAsked) : m_service(service), m_data(data), m_dataAsked(dataAsked) {}
  bool ReadServiceStream() const override { return m_service; }
  bool ReadDataStream() const override {
    ++*m_dataAsked;
    return m_data;
  }

 private:
  bool m_service;
  bool m_data;
  int* m_dataAsked;
};

struct MergerSetup {
  MergerSetup() {
    callback.streams[7] = data;
    processor.SetFileRestoreDedupCallback(callback);
  }
  std::unique_ptr<Archive::NTStreamMerger> Make(bool allowData = true, bool strict = true, unsigned char hash = 7) {
    auto merger = std::make_unique<Archive::NTStreamMerger>(
        &processor, HashOf(hash), std::make_unique<GateCallback>(true, allowData, &dataAsked), strict);
    merger->SetServiceStream(std::make_unique<Testing::MemoryFile>(service));
    return merger;
  }
  const std::string service = Pattern(100, 4);
  const std::string data = Pattern(1000, 5);
  MapCallback callback;
  HashToDataProcessorImpl processor{2};
  int dataAsked = 0;
};

TEST(NTStreamMerger, JoinsServiceAndDataAndKnowsItsSizeBeforeReading) {
  MergerSetup s;
  {
    auto merger = s.Make();
    EXPECT_EQ(merger->Size(), 1100);
    EXPECT_EQ(s.dataAsked, 0);
    std::string out(150, '\0');
    unsigned long got = 0;
    merger->Read(out.data(), 150, got);
    ASSERT_EQ(got, 150u);
    EXPECT_EQ(out, s.service + s.data.substr(0, 50));
    out.assign(2000, '\0');
    merger->Read(out.data(), 2000, got);
    EXPECT_EQ(std::string(out.data(), got), s.data.substr(50));
    merger->Read(out.data(), 2000, got);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(merger->SeekEnd(-10), 1090);
    merger->Read(out.data(), 2000, got);
    EXPECT_EQ(std::string(out.data(), got), s.data.substr(990));
    // Two mergers of one hash read the same data in turn.
    auto second = s.Make();
    merger.reset();
    second->Seek(100);
    out.assign(1000, '\0');
    second->Read(out.data(), 1000, got);
    EXPECT_EQ(std::string(out.data(), got), s.data);
    EXPECT_TRUE(second->GetError().IsSuccess());
  }
  EXPECT_EQ(s.processor.ItemCount(), 0u);
  EXPECT_EQ(s.callback.destroyed, 1);
}

TEST(NTStreamMerger, MissingOrRefusedDataParts) {
  struct Case {
    bool data;
    bool strict;
    unsigned char hash;
    unsigned int code;
  };
  // Refused data part; no data strict; no data lenient (ends after the
  // service part).
  const Case cases[] = {{false, true, 7, File::kReadError}, {true, true, 8, File::kRestoreError},
                        {true, false, 8, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    MergerSetup s;
    auto merger = s.Make(c.data, c.strict, c.hash);
    std::string out(60, '\0');
    unsigned long got = 0;
    merger->Read(out.data(), 60, got);
    EXPECT_EQ(std::string(out.data(), got), s.service.substr(0, 60));
    out.assign(500, '\0');
    merger->Read(out.data(), 500, got);
    EXPECT_EQ(std::string(out.data(), got), s.service.substr(60));
    EXPECT_EQ(merger->PeekError().GetCode(), c.code);
    // Asked again, a merger neither hangs nor reads on.
    merger->Read(out.data(), 500, got);
    EXPECT_EQ(got, 0u);
    if (c.code == 0) {
      EXPECT_EQ(merger->Size(), 100);
    }
  }
}

}  // namespace hash_to_data_test
