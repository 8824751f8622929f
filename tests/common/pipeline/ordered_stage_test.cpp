#include "common/pipeline/ordered_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/pipeline/pipeline_errors.h"
#include "common/pipeline/stage_thread.h"

namespace ordered_stage_test {

constexpr unsigned int kTransformFailure = 0x70004;
constexpr unsigned int kSinkFailure = 0x70005;

struct Bytes final : Common::StagePiece {
  explicit Bytes(std::vector<unsigned char> b) : bytes(std::move(b)) {}
  std::uint64_t Size() const noexcept override { return bytes.size(); }
  std::vector<unsigned char> bytes;
};

std::unique_ptr<Common::StagePiece> Piece(std::uint64_t tag, std::size_t index, std::size_t size) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(tag * 31 + index * 7 + i);
  return std::make_unique<Bytes>(std::move(bytes));
}

// Adds one to every byte, as a stateful transform would depend on the
// order: each piece is tagged with the count of pieces the stream saw.
class Increment final : public Common::StreamTransform {
 public:
  Increment(int failOn, bool slow) : m_failOn(failOn), m_slow(slow) {}
  Common::Error Transform(std::unique_ptr<Common::StagePiece> piece,
                          std::vector<std::unique_ptr<Common::StagePiece>>& out) override {
    if (m_seen++ == m_failOn) return Common::Error(COMMON_LOCATION, kTransformFailure, "transform failure");
    if (m_slow && m_seen % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto& bytes = static_cast<Bytes&>(*piece).bytes;
    for (unsigned char& b : bytes) ++b;
    out.push_back(std::move(piece));
    return Common::Error();
  }
  Common::Error End(std::vector<std::unique_ptr<Common::StagePiece>>& out) override {
    out.push_back(std::make_unique<Bytes>(std::vector<unsigned char>{0xEE}));
    return Common::Error();
  }

 private:
  int m_failOn;
  bool m_slow;
  int m_seen = 0;
};

// Records what it takes; fails its `failOn`th piece when asked.
class Recorder final : public Common::StageSink {
 public:
  explicit Recorder(int failOn = -1) : m_failOn(failOn) {}
  void Begin(std::uint64_t tag) override { order.push_back(tag); }
  Common::Error Take(std::uint64_t tag, std::unique_ptr<Common::StagePiece> piece) override {
    if (stage != nullptr) maxHeld = std::max(maxHeld, stage->BytesHeld());
    if (m_taken++ == m_failOn) return Common::Error(COMMON_LOCATION, kSinkFailure, "sink failure");
    if (order.empty() || order.back() != tag) misordered = true;
    auto& bytes = static_cast<Bytes&>(*piece).bytes;
    got[tag].insert(got[tag].end(), bytes.begin(), bytes.end());
    return Common::Error();
  }
  Common::Error StreamEnd(std::uint64_t tag) override {
    ended.push_back(tag);
    return Common::Error();
  }

  // The sink thread alone writes these; read after Finish.
  std::vector<std::uint64_t> order;
  std::vector<std::uint64_t> ended;
  std::map<std::uint64_t, std::vector<unsigned char>> got;
  bool misordered = false;
  std::uint64_t maxHeld = 0;
  Common::OrderedStage* stage = nullptr;

 private:
  int m_failOn;
  int m_taken = 0;
};

std::vector<unsigned char> Expected(std::uint64_t tag, std::size_t pieces, std::size_t size) {
  std::vector<unsigned char> all;
  for (std::size_t p = 0; p < pieces; ++p) {
    auto piece = Piece(tag, p, size);
    for (unsigned char b : static_cast<Bytes&>(*piece).bytes) all.push_back(static_cast<unsigned char>(b + 1));
  }
  all.push_back(0xEE);
  return all;
}

// Runs `body` on a thread; false when it did not end within the time, after
// which the stage is cancelled so that the thread can be joined.
bool EndsWithin(Common::OrderedStage& stage, std::chrono::seconds limit, const std::function<void()>& body) {
  std::packaged_task<void()> task(body);
  std::future<void> done = task.get_future();
  std::thread thread(std::move(task));
  const bool ended = done.wait_for(limit) == std::future_status::ready;
  if (!ended) stage.Cancel();
  thread.join();
  return ended;
}

struct OrderCase {
  unsigned int workers;
  std::size_t streams;
  std::size_t pieces;
  std::size_t pieceBytes;
  std::uint64_t budget;
  bool slow;
  // The sink's thread starts, no worker's: the sink transforms.
  bool refused = false;
};

TEST(OrderedStageTest, SinksEveryStreamWholeInOpeningOrderWithinTheBudget) {
  const OrderCase cases[] = {
      {1, 5, 3, 100, 1 << 20, false},
      {4, 40, 9, 1000, 4096, true},     // the budget far below what passes
      {8, 200, 2, 10, 64, false},       // many short streams
      {3, 3, 300, 333, 2048, true},     // long streams
      {2, 10, 5, 5000, 1000, false},    // pieces larger than the budget
      {4, 40, 9, 1000, 4096, true, true},
      {8, 200, 2, 10, 64, false, true},
      {3, 3, 300, 333, 2048, true, true},
      {2, 10, 5, 5000, 1000, false, true},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.streams << " streams"
                                    << (c.refused ? ", none started" : ""));
    Recorder sink;
    if (c.refused) Common::FailStageThreadStartsForTesting(c.workers, 1);
    Common::OrderedStage stage(sink, c.workers, c.budget);
    Common::FailStageThreadStartsForTesting(0);
    sink.stage = &stage;
    ASSERT_TRUE(stage.Start().IsSuccess());
    EXPECT_EQ(stage.WorkerCount(), c.refused ? 0u : c.workers);
    // Two producers, each writing its streams whole, in turn.
    std::mutex opening;
    std::vector<std::thread> producers;
    std::atomic<std::uint64_t> next{0};
    for (int p = 0; p < 2; ++p) {
      producers.emplace_back([&] {
        for (;;) {
          Common::OrderedStage::StreamId id = nullptr;
          std::uint64_t tag = 0;
          {
            std::lock_guard<std::mutex> guard(opening);
            tag = next++;
            if (tag >= c.streams) return;
            ASSERT_TRUE(stage.Open(std::make_unique<Increment>(-1, c.slow), tag, id).IsSuccess());
          }
          for (std::size_t i = 0; i < c.pieces; ++i) ASSERT_TRUE(stage.Write(id, Piece(tag, i, c.pieceBytes)).IsSuccess());
          ASSERT_TRUE(stage.Close(id).IsSuccess());
        }
      });
    }
    for (std::thread& t : producers) t.join();
    ASSERT_TRUE(stage.Finish().IsSuccess());
    EXPECT_FALSE(sink.misordered);
    ASSERT_EQ(sink.order.size(), c.streams);
    for (std::uint64_t tag = 0; tag < c.streams; ++tag) {
      EXPECT_EQ(sink.order[tag], tag);
      EXPECT_EQ(sink.ended[tag], tag);
      EXPECT_EQ(sink.got[tag], Expected(tag, c.pieces, c.pieceBytes)) << "stream " << tag;
    }
    // The younger streams keep to the budget, the head to a quarter of it
    // beside them; a piece larger than either passes alone.
    EXPECT_LE(sink.maxHeld, std::max<std::uint64_t>(c.budget, c.pieceBytes) +
                                std::max<std::uint64_t>(c.budget / 4, c.pieceBytes) + c.streams);
    EXPECT_EQ(stage.BytesHeld(), 0u);
  }
}

// Younger streams hold the whole budget while the head has not been
// written yet: the head's producer must get through on its own bytes, or
// the sink, which waits for the head, would never free the budget.
TEST(OrderedStageTest, TheHeadsProducerWaitsForNothingButItsOwnBytes) {
  constexpr std::uint64_t kBudget = 8192;
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the sink transforms" : "workers");
    Recorder sink;
    if (refused) Common::FailStageThreadStartsForTesting(2, 1);
    Common::OrderedStage stage(sink, 2, kBudget);
    Common::FailStageThreadStartsForTesting(0);
    ASSERT_EQ(stage.WorkerCount(), refused ? 0u : 2u);
    Common::OrderedStage::StreamId head = nullptr;
    Common::OrderedStage::StreamId younger = nullptr;
    ASSERT_TRUE(stage.Open(std::make_unique<Increment>(-1, false), 1, head).IsSuccess());
    ASSERT_TRUE(stage.Open(std::make_unique<Increment>(-1, false), 2, younger).IsSuccess());
    std::atomic<bool> youngerDone{false};
    std::thread youngerProducer([&] {
      for (std::size_t i = 0; i < 40; ++i) ASSERT_TRUE(stage.Write(younger, Piece(2, i, 1024)).IsSuccess());
      ASSERT_TRUE(stage.Close(younger).IsSuccess());
      youngerDone = true;
    });
    // The younger stream fills the budget and waits.
    while (stage.BytesHeld() + 1024 <= kBudget) std::this_thread::yield();
    EXPECT_FALSE(youngerDone.load());
    const bool ended = EndsWithin(stage, std::chrono::seconds(20), [&] {
      for (std::size_t i = 0; i < 64; ++i) ASSERT_TRUE(stage.Write(head, Piece(1, i, 1024)).IsSuccess());
      ASSERT_TRUE(stage.Close(head).IsSuccess());
    });
    youngerProducer.join();
    EXPECT_TRUE(ended) << "the head's producer stalled behind the younger stream's bytes";
    ASSERT_TRUE(stage.Finish().IsSuccess());
    EXPECT_EQ(sink.got[1], Expected(1, 64, 1024));
    EXPECT_EQ(sink.got[2], Expected(2, 40, 1024));
  }
}

// The sink transforming for want of workers answers a transform's failure
// as the transform's; a stage that cannot have even its sink's thread
// answers, from its start on, memory that ran out caused by a thread that
// could not be started.
TEST(OrderedStageTest, WithoutWorkersATransformsFailureIsTheTransformsAndWithoutASinkNothingStarts) {
  {
    Recorder sink;
    Common::FailStageThreadStartsForTesting(3, 1);
    Common::OrderedStage stage(sink, 3, 4096);
    Common::FailStageThreadStartsForTesting(0);
    ASSERT_TRUE(stage.Start().IsSuccess());
    Common::OrderedStage::StreamId id = nullptr;
    ASSERT_TRUE(stage.Open(std::make_unique<Increment>(2, false), 7, id).IsSuccess());
    for (std::size_t i = 0; i < 6; ++i) static_cast<void>(stage.Write(id, Piece(7, i, 100)));
    static_cast<void>(stage.Close(id));
    EXPECT_EQ(stage.Finish().GetCode(), kTransformFailure);
    EXPECT_EQ(stage.FailedPart(), Common::OrderedStage::Part::kTransform);
    EXPECT_TRUE(sink.ended.empty());
  }
  Recorder sink;
  Common::FailStageThreadStartsForTesting(1000);
  Common::OrderedStage stage(sink, 2, 4096);
  Common::FailStageThreadStartsForTesting(0);
  EXPECT_EQ(stage.Start().GetCode(), Common::PipelineOutOfMemory::kCode);
  const Common::WString cause = stage.Start().GetSuberror().GetText();
  EXPECT_EQ(std::string(cause.begin(), cause.end()), "Cannot start a new thread.");
  Common::OrderedStage::StreamId id = nullptr;
  EXPECT_EQ(stage.Open(std::make_unique<Increment>(-1, false), 1, id).GetCode(), Common::PipelineOutOfMemory::kCode);
  EXPECT_EQ(stage.Finish().GetCode(), Common::PipelineOutOfMemory::kCode);
}

// Memory that runs out inside a transform's step or the sink's (a thrown
// std::bad_alloc, as a block or a queue's storage throws it) fails the
// stage with the out-of-memory error of the part it came from, on a worker
// and on the sink thread that transforms without workers alike: it never
// leaves the thread, which would end the process.
TEST(OrderedStageTest, MemoryThatRunsOutInAStepFailsTheStageAsOutOfMemory) {
  enum class Where { kTransform, kEnd, kTake };
  class Throwing final : public Common::StreamTransform {
   public:
    explicit Throwing(Where where) : m_where(where) {}
    Common::Error Transform(std::unique_ptr<Common::StagePiece> piece,
                            std::vector<std::unique_ptr<Common::StagePiece>>& out) override {
      if (m_where == Where::kTransform && ++m_seen == 2) throw std::bad_alloc();
      out.push_back(std::move(piece));
      return Common::Error();
    }
    Common::Error End(std::vector<std::unique_ptr<Common::StagePiece>>&) override {
      if (m_where == Where::kEnd) throw std::bad_alloc();
      return Common::Error();
    }

   private:
    Where m_where;
    int m_seen = 0;
  };
  class ThrowingSink final : public Common::StageSink {
   public:
    explicit ThrowingSink(bool throws) : m_throws(throws) {}
    void Begin(std::uint64_t) override {}
    Common::Error Take(std::uint64_t, std::unique_ptr<Common::StagePiece>) override {
      if (m_throws) throw std::bad_alloc();
      return Common::Error();
    }
    Common::Error StreamEnd(std::uint64_t) override { return Common::Error(); }

   private:
    bool m_throws;
  };
  for (const bool workers : {true, false}) {
    for (const Where where : {Where::kTransform, Where::kEnd, Where::kTake}) {
      SCOPED_TRACE(testing::Message() << (workers ? "workers " : "the sink transforms ") << static_cast<int>(where));
      ThrowingSink sink(where == Where::kTake);
      if (!workers) Common::FailStageThreadStartsForTesting(3, 1);
      Common::OrderedStage stage(sink, 3, 4096);
      Common::FailStageThreadStartsForTesting(0);
      ASSERT_TRUE(stage.Start().IsSuccess());
      Common::OrderedStage::StreamId id = nullptr;
      ASSERT_TRUE(stage.Open(std::make_unique<Throwing>(where), 1, id).IsSuccess());
      for (std::size_t i = 0; i < 4; ++i) static_cast<void>(stage.Write(id, Piece(1, i, 100)));
      static_cast<void>(stage.Close(id));
      EXPECT_EQ(stage.Finish().GetCode(), Common::PipelineOutOfMemory::kCode);
      EXPECT_EQ(stage.FailedPart(),
                where == Where::kTake ? Common::OrderedStage::Part::kSink : Common::OrderedStage::Part::kTransform);
    }
  }
}

// Two stages run side by side, one failing: its failure is answered by it
// alone, named by the part it came from, and the other writes everything.
TEST(OrderedStageTest, EachStageAnswersItsOwnFailure) {
  struct FailCase {
    Common::OrderedStage::Part part;
    unsigned int code;
  };
  const FailCase cases[] = {{Common::OrderedStage::Part::kTransform, kTransformFailure},
                            {Common::OrderedStage::Part::kSink, kSinkFailure}};
  for (const FailCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.part));
    const bool sinkFails = c.part == Common::OrderedStage::Part::kSink;
    Recorder failingSink(sinkFails ? 5 : -1);
    Recorder soundSink;
    Common::OrderedStage failing(failingSink, 3, 4096);
    Common::OrderedStage sound(soundSink, 3, 4096);
    Common::Error heard;
    std::thread failingProducer([&] {
      for (std::uint64_t tag = 0; tag < 50 && heard.IsSuccess(); ++tag) {
        Common::OrderedStage::StreamId id = nullptr;
        heard = failing.Open(std::make_unique<Increment>(!sinkFails && tag == 3 ? 1 : -1, false), tag, id);
        if (heard.Failed()) break;
        for (std::size_t i = 0; i < 10 && heard.IsSuccess(); ++i) heard = failing.Write(id, Piece(tag, i, 500));
        const Common::Error closed = failing.Close(id);
        if (heard.IsSuccess()) heard = closed;
      }
    });
    std::thread soundProducer([&] {
      for (std::uint64_t tag = 0; tag < 50; ++tag) {
        Common::OrderedStage::StreamId id = nullptr;
        ASSERT_TRUE(sound.Open(std::make_unique<Increment>(-1, false), tag, id).IsSuccess());
        for (std::size_t i = 0; i < 10; ++i) ASSERT_TRUE(sound.Write(id, Piece(tag, i, 500)).IsSuccess());
        ASSERT_TRUE(sound.Close(id).IsSuccess());
      }
    });
    failingProducer.join();
    soundProducer.join();
    EXPECT_EQ(heard.GetCode(), c.code);
    const Common::Error finished = failing.Finish();
    EXPECT_EQ(finished.GetCode(), c.code);
    EXPECT_EQ(failing.FailedPart(), c.part);
    EXPECT_TRUE(sound.Finish().IsSuccess());
    EXPECT_EQ(sound.FailedPart(), Common::OrderedStage::Part::kNone);
    ASSERT_EQ(soundSink.ended.size(), 50u);
    for (std::uint64_t tag = 0; tag < 50; ++tag) EXPECT_EQ(soundSink.got[tag], Expected(tag, 10, 500));
  }
}

// A producer waiting for the budget and the stage's threads all end on a
// cancel from another thread; what was queued is dropped, not sunk.
TEST(OrderedStageTest, CancelEndsEveryWait) {
  Recorder sink;
  auto stage = std::make_unique<Common::OrderedStage>(sink, 2, 2048);
  Common::OrderedStage::StreamId head = nullptr;
  Common::OrderedStage::StreamId younger = nullptr;
  ASSERT_TRUE(stage->Open(std::make_unique<Increment>(-1, false), 1, head).IsSuccess());
  ASSERT_TRUE(stage->Open(std::make_unique<Increment>(-1, false), 2, younger).IsSuccess());
  Common::Error heard;
  std::thread producer([&] {
    for (std::size_t i = 0; i < 100 && heard.IsSuccess(); ++i) heard = stage->Write(younger, Piece(2, i, 512));
  });
  while (stage->BytesHeld() + 512 <= 2048) std::this_thread::yield();
  stage->Cancel();
  producer.join();
  EXPECT_EQ(heard.GetCode(), Common::PipelineCanceled::kCode);
  EXPECT_EQ(stage->FailedPart(), Common::OrderedStage::Part::kCancel);
  EXPECT_EQ(stage->Finish().GetCode(), Common::PipelineCanceled::kCode);
  Common::OrderedStage::StreamId late = nullptr;
  EXPECT_EQ(stage->Open(std::make_unique<Increment>(-1, false), 3, late).GetCode(), Common::PipelineCanceled::kCode);
  stage.reset();
  EXPECT_TRUE(sink.got.empty());
}

// Dropped unfinished, a stage still joins its threads (a leak under
// ThreadSanitizer otherwise) and frees what it held.
TEST(OrderedStageTest, DestroyedUnfinishedJoinsItsThreads) {
  for (int round = 0; round < 20; ++round) {
    Recorder sink;
    Common::OrderedStage stage(sink, 4, 1 << 16);
    Common::OrderedStage::StreamId id = nullptr;
    ASSERT_TRUE(stage.Open(std::make_unique<Increment>(-1, true), 0, id).IsSuccess());
    for (std::size_t i = 0; i < 8; ++i) ASSERT_TRUE(stage.Write(id, Piece(0, i, 4096)).IsSuccess());
  }
}

// A stream may start with pieces its producer made ready: they skip the
// workers and come first, the raw pieces of a transform handed over later
// follow them, and a stream that never had a transform ends at its Close
// with nothing appended. Drain waits for all of it and keeps the stage for
// more; the head is told apart from the streams behind it.
TEST(OrderedStageTest, ReadyPiecesComeFirstAndAStreamWithoutATransformEndsAtItsClose) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the sink transforms" : "workers");
    Recorder sink;
    if (refused) Common::FailStageThreadStartsForTesting(2, 1);
    Common::OrderedStage stage(sink, 2, 4096);
    Common::FailStageThreadStartsForTesting(0);
    ASSERT_EQ(stage.WorkerCount(), refused ? 0u : 2u);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const std::uint64_t base = 10 * static_cast<std::uint64_t>(round);
      Common::OrderedStage::StreamId ready = nullptr, handed = nullptr;
      ASSERT_TRUE(stage.Open(nullptr, base + 1, ready).IsSuccess());
      ASSERT_TRUE(stage.Open(nullptr, base + 2, handed).IsSuccess());
      EXPECT_TRUE(stage.IsHead(ready));
      EXPECT_FALSE(stage.IsHead(handed));
      // The stream behind fills the budget with ready pieces and its producer
      // waits, while the head's goes on past it.
      std::thread behind([&] {
        for (std::size_t i = 0; i < 12; ++i) ASSERT_TRUE(stage.WriteReady(handed, Piece(base + 2, i, 1024)).IsSuccess());
        stage.Hand(handed, std::make_unique<Increment>(-1, false));
        for (std::size_t i = 12; i < 20; ++i) ASSERT_TRUE(stage.Write(handed, Piece(base + 2, i, 1024)).IsSuccess());
        ASSERT_TRUE(stage.Close(handed).IsSuccess());
      });
      while (stage.BytesHeld() + 1024 <= 4096) std::this_thread::yield();
      const bool ended = EndsWithin(stage, std::chrono::seconds(20), [&] {
        for (std::size_t i = 0; i < 10; ++i) ASSERT_TRUE(stage.WriteReady(ready, Piece(base + 1, i, 1024)).IsSuccess());
        ASSERT_TRUE(stage.Close(ready).IsSuccess());
      });
      behind.join();
      EXPECT_TRUE(ended) << "the head's producer stalled behind the ready pieces of the stream behind it";
      ASSERT_TRUE(stage.Drain().IsSuccess());
      EXPECT_EQ(stage.BytesHeld(), 0u);
      const auto append = [](std::vector<unsigned char>& to, std::uint64_t tag, std::size_t index, unsigned char add) {
        auto piece = Piece(tag, index, 1024);
        for (unsigned char b : static_cast<Bytes&>(*piece).bytes) to.push_back(static_cast<unsigned char>(b + add));
      };
      std::vector<unsigned char> readyBytes, handedBytes;
      for (std::size_t i = 0; i < 10; ++i) append(readyBytes, base + 1, i, 0);
      for (std::size_t i = 0; i < 20; ++i) append(handedBytes, base + 2, i, i < 12 ? 0 : 1);
      handedBytes.push_back(0xEE);
      EXPECT_EQ(sink.got[base + 1], readyBytes);
      EXPECT_EQ(sink.got[base + 2], handedBytes);
    }
    ASSERT_TRUE(stage.Finish().IsSuccess());
    EXPECT_FALSE(sink.misordered);
    EXPECT_EQ(sink.ended, (std::vector<std::uint64_t>{1, 2, 11, 12}));
  }
}

// The stage keeps sunk streams for the next ones: a stream that follows
// one of another kind (ready pieces only, a transform from the start, one
// handed over) starts afresh, whatever the one before it left.
TEST(OrderedStageTest, StreamsOfEveryKindFollowEachOtherAfresh) {
  Recorder sink;
  Common::OrderedStage stage(sink, 3, 1 << 16);
  std::map<std::uint64_t, std::vector<unsigned char>> expected;
  const auto add = [&](std::uint64_t tag, std::size_t index, unsigned char plus) {
    auto piece = Piece(tag, index, 64);
    for (unsigned char b : static_cast<Bytes&>(*piece).bytes) expected[tag].push_back(static_cast<unsigned char>(b + plus));
  };
  constexpr std::uint64_t kStreams = 600;
  for (std::uint64_t tag = 0; tag < kStreams; ++tag) {
    Common::OrderedStage::StreamId id = nullptr;
    const std::uint64_t kind = (tag * 7) % 3;  // not in step with any count of kept streams
    ASSERT_TRUE(stage.Open(kind == 1 ? std::make_unique<Increment>(-1, false) : nullptr, tag, id).IsSuccess());
    const std::size_t pieces = tag % 4;
    for (std::size_t i = 0; i < pieces; ++i) {
      if (kind == 1) {
        ASSERT_TRUE(stage.Write(id, Piece(tag, i, 64)).IsSuccess());
        add(tag, i, 1);
      } else {
        ASSERT_TRUE(stage.WriteReady(id, Piece(tag, i, 64)).IsSuccess());
        add(tag, i, 0);
      }
    }
    if (kind == 2) {
      stage.Hand(id, std::make_unique<Increment>(-1, false));
      ASSERT_TRUE(stage.Write(id, Piece(tag, pieces, 64)).IsSuccess());
      add(tag, pieces, 1);
    }
    if (kind != 0) expected[tag].push_back(0xEE);
    ASSERT_TRUE(stage.Close(id).IsSuccess());
    // Now and then everything is sunk, so that the next streams are kept ones.
    if (tag % 97 == 0) {
      ASSERT_TRUE(stage.Drain().IsSuccess());
    }
  }
  ASSERT_TRUE(stage.Finish().IsSuccess());
  EXPECT_FALSE(sink.misordered);
  ASSERT_EQ(sink.order.size(), kStreams);
  ASSERT_EQ(sink.ended.size(), kStreams);
  for (std::uint64_t tag = 0; tag < kStreams; ++tag) {
    EXPECT_EQ(sink.order[tag], tag);
    EXPECT_EQ(sink.ended[tag], tag);
    EXPECT_EQ(sink.got[tag], expected[tag]) << "stream " << tag;
  }
  EXPECT_EQ(stage.BytesHeld(), 0u);
}

// A producer's own failure is the stage's: the waits end, the next write,
// open and Drain answer it, and it is named as the producer's.
TEST(OrderedStageTest, AProducersFailureIsAnsweredToEveryLaterCall) {
  Recorder sink;
  Common::OrderedStage stage(sink, 2, 2048);
  Common::OrderedStage::StreamId head = nullptr, younger = nullptr;
  ASSERT_TRUE(stage.Open(nullptr, 1, head).IsSuccess());
  ASSERT_TRUE(stage.Open(nullptr, 2, younger).IsSuccess());
  Common::Error heard;
  std::thread waiting([&] {
    for (std::size_t i = 0; i < 100 && heard.IsSuccess(); ++i) heard = stage.WriteReady(younger, Piece(2, i, 512));
  });
  while (stage.BytesHeld() + 512 <= 2048) std::this_thread::yield();
  stage.Fail(Common::Error(COMMON_LOCATION, kTransformFailure, "producer failure"));
  waiting.join();
  EXPECT_EQ(heard.GetCode(), kTransformFailure);
  EXPECT_EQ(stage.FailedPart(), Common::OrderedStage::Part::kSource);
  EXPECT_EQ(stage.WriteReady(head, Piece(1, 0, 10)).GetCode(), kTransformFailure);
  Common::OrderedStage::StreamId late = nullptr;
  EXPECT_EQ(stage.Open(nullptr, 3, late).GetCode(), kTransformFailure);
  EXPECT_EQ(stage.Drain().GetCode(), kTransformFailure);
  // A later failure does not replace the first.
  stage.Fail(Common::Error(COMMON_LOCATION, kSinkFailure, "later"));
  EXPECT_EQ(stage.Finish().GetCode(), kTransformFailure);
}

}  // namespace ordered_stage_test
