#include "common/pipeline/zstd_pool.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "testing/failing_allocation.h"

namespace zstd_pool_test {

constexpr Common::ZstdSettings kSettings{22, false, true};

std::vector<unsigned char> Content(std::size_t size, unsigned int seed) {
  std::vector<unsigned char> bytes(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    // Runs of repeated words, so that the frame has matches to find.
    bytes[i] = static_cast<unsigned char>("kestrom pipeline "[(i / 7 + (state >> 29)) % 17]);
  }
  return bytes;
}

std::vector<unsigned char> Frame(ZSTD_CCtx* context, const std::vector<unsigned char>& content, int level) {
  std::vector<unsigned char> out(ZSTD_compressBound(content.size()));
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level)));
  const std::size_t made = ZSTD_compress2(context, out.data(), out.size(), content.data(), content.size());
  EXPECT_FALSE(ZSTD_isError(made)) << ZSTD_getErrorName(made);
  out.resize(ZSTD_isError(made) ? 0 : made);
  return out;
}

// A frame from a context made for it alone, with the same settings.
std::vector<unsigned char> FreshFrame(const std::vector<unsigned char>& content, int level) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  EXPECT_NE(context, nullptr);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, kSettings.windowLog);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
  std::vector<unsigned char> frame = Frame(context, content, level);
  ZSTD_freeCCtx(context);
  return frame;
}

// Frames state their content size, carry no checksum and keep to the
// window; a context lent again, after other frames and after a frame that
// failed for want of room, makes the very bytes a fresh one makes, so that
// archives do not depend on which thread's context made a piece.
TEST(ZstdPoolTest, LentContextsMakeTheFramesOfAFreshOne) {
  Common::ZstdPool pool(kSettings, 1);
  const std::vector<unsigned char> first = Content(300000, 1);
  const std::vector<unsigned char> second = Content(5000000, 2);
  const std::vector<unsigned char> expected = FreshFrame(first, 5);
  {
    Common::ZstdPool::Lease lease = pool.Take();
    ASSERT_TRUE(lease);
    const std::vector<unsigned char> frame = Frame(lease.Get(), first, 5);
    EXPECT_EQ(frame, expected);
    ASSERT_GT(frame.size(), 4u);
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), first.size());
    // The frame header descriptor's checksum bit.
    EXPECT_EQ(frame[4] & 0x04, 0);
    // A larger frame at another level grows the context's tables.
    EXPECT_FALSE(Frame(lease.Get(), second, 1).empty());
    // And one that finds no room fails midway.
    unsigned char small[16];
    ASSERT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(lease.Get(), ZSTD_c_compressionLevel, 5)));
    EXPECT_TRUE(ZSTD_isError(ZSTD_compress2(lease.Get(), small, sizeof small, second.data(), second.size())));
  }
  EXPECT_EQ(pool.Kept(), 1u);
  Common::ZstdPool::Lease again = pool.Take();
  ASSERT_TRUE(again);
  EXPECT_EQ(Frame(again.Get(), first, 5), expected);
  const std::vector<unsigned char> big = FreshFrame(second, 5);
  const std::vector<unsigned char> frame = Frame(again.Get(), second, 5);
  EXPECT_EQ(frame, big);
  // A reader that allows no larger window reads it.
  ZSTD_DCtx* reader = ZSTD_createDCtx();
  ASSERT_NE(reader, nullptr);
  ASSERT_FALSE(ZSTD_isError(ZSTD_DCtx_setParameter(reader, ZSTD_d_windowLogMax, kSettings.windowLog)));
  std::vector<unsigned char> back(second.size());
  const std::size_t read = ZSTD_decompressDCtx(reader, back.data(), back.size(), frame.data(), frame.size());
  ZSTD_freeDCtx(reader);
  EXPECT_EQ(read, second.size());
  EXPECT_EQ(back, second);
}

// No more contexts are out at once than the pool's most: a taker waits
// until one comes back, and is served then; no more are kept than that.
// A lease goes back in its destructor, also when memory has run out (a
// backup that ends on the out-of-memory error): a context the pool finds
// no room to keep is freed, and the pool counts it back.
TEST(ZstdPoolTest, AContextGivenBackWithoutMemoryIsFreed) {
  Common::ZstdPool pool(Common::ZstdSettings{}, 3);
  std::vector<Common::ZstdPool::Lease> leases;
  leases.reserve(3);
  for (int i = 0; i < 3; ++i) {
    leases.push_back(pool.Take());
    ASSERT_TRUE(leases.back());
  }
  Testing::FailAllocationsHere(true);
  leases.clear();
  Testing::FailAllocationsHere(false);
  EXPECT_EQ(pool.Lent(), 0u);
  EXPECT_EQ(pool.Kept(), 0u);
  // The pool lends as before.
  const Common::ZstdPool::Lease again = pool.Take();
  EXPECT_TRUE(again);
}

TEST(ZstdPoolTest, ATakerWaitsForAContextGivenBack) {
  Common::ZstdPool pool(kSettings, 2);
  Common::ZstdPool::Lease one = pool.Take();
  Common::ZstdPool::Lease two = pool.Take();
  ASSERT_TRUE(one && two);
  EXPECT_NE(one.Get(), two.Get());
  std::atomic<bool> served{false};
  ZSTD_CCtx* got = nullptr;
  std::thread taker([&] {
    Common::ZstdPool::Lease three = pool.Take();
    got = three.Get();
    served = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(served.load());
  EXPECT_EQ(pool.Lent(), 2u);
  ZSTD_CCtx* const given = one.Get();
  one = Common::ZstdPool::Lease();
  taker.join();
  EXPECT_TRUE(served.load());
  EXPECT_EQ(got, given);
  two = Common::ZstdPool::Lease();
  EXPECT_EQ(pool.Lent(), 0u);
  EXPECT_EQ(pool.Kept(), 2u);
}

// Threads that compress side by side never hold more than the most, and
// every frame reads back as its content.
TEST(ZstdPoolTest, ThreadsSideBySideStayWithinTheMost) {
  constexpr unsigned int kMost = 3;
  Common::ZstdPool pool(kSettings, kMost);
  std::atomic<unsigned int> out{0};
  std::atomic<unsigned int> highest{0};
  std::atomic<unsigned int> wrong{0};
  std::vector<std::thread> threads;
  for (unsigned int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned int i = 0; i < 20; ++i) {
        const std::vector<unsigned char> content = Content(20000 + 977 * i, t * 100 + i);
        std::vector<unsigned char> frame;
        {
          Common::ZstdPool::Lease lease = pool.Take();
          if (!lease) {
            ++wrong;
            continue;
          }
          const unsigned int now = ++out;
          unsigned int seen = highest.load();
          while (now > seen && !highest.compare_exchange_weak(seen, now)) {
          }
          frame = Frame(lease.Get(), content, 1 + static_cast<int>(i % 5));
          --out;
        }
        std::vector<unsigned char> back(content.size());
        const std::size_t read = ZSTD_decompress(back.data(), back.size(), frame.data(), frame.size());
        if (ZSTD_isError(read) || read != content.size() || back != content) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_LE(highest.load(), kMost);
  EXPECT_EQ(pool.Lent(), 0u);
  EXPECT_LE(pool.Kept(), kMost);
}

}  // namespace zstd_pool_test
