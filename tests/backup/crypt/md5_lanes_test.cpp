// The side-by-side MD5: libcrypto's digest for every length around the
// block and padding boundaries, in every kernel this processor has and in
// the scalar form, finished by the lanes with the waiter polling or
// waiting, or by the waiter where every lane was taken or where it took
// the rest of its buffer over from a lane; many buffers of
// unequal lengths from several threads at once, more than there are lanes;
// a ticket dropped unwaited.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup/crypt/hash.h"
#include "backup/crypt/md5_lanes.h"

namespace md5_lanes_test {

using Bytes = std::vector<unsigned char>;

Bytes Random(std::size_t size, unsigned seed) {
  Bytes data(size);
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  return data;
}

Bytes Libcrypto(const Bytes& data) {
  Bytes out(16);
  EXPECT_TRUE(Crypto::DigestInto(Crypto::kHashMD5, data.data(), data.size(), out.data()));
  return out;
}

// The digest as the lanes finish it, its waiter polling.
Bytes Laned(Crypto::Md5Lanes& lanes, const Bytes& data) {
  Bytes out(16);
  Crypto::Md5Lanes::Ticket ticket = lanes.Start(data.data(), data.size());
  while (!ticket.Ready()) std::this_thread::yield();
  ticket.Wait(out.data());
  return out;
}

// The digest of `data` waited for while it is in a lane: a short buffer
// beside it is done first, so the long one has been in a lane a while.
Bytes Waited(Crypto::Md5Lanes& lanes, const Bytes& data) {
  const Bytes shorter(64 * 1024, 5);
  Bytes out(16);
  Crypto::Md5Lanes::Ticket ticket = lanes.Start(data.data(), data.size());
  Crypto::Md5Lanes::Ticket beside = lanes.Start(shorter.data(), shorter.size());
  while (!beside.Ready()) std::this_thread::yield();
  ticket.Wait(out.data());
  return out;
}

bool HasKernel(Crypto::Md5LanesKernel kernel) {
  __builtin_cpu_init();
  if (kernel == Crypto::Md5LanesKernel::kAvx2) return __builtin_cpu_supports("avx2");
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}

const std::vector<std::size_t> kLengths = {0,   1,   3,    55,   56,   57,   63,     64,     65,      119,    120,
                                           127, 128, 129,  1000, 4095, 4096, 16383,  16384,  16385,   65536 * 4 + 7,
                                           // past one burst of a lane
                                           (1u << 20) + 13, (3u << 20) + 64};

std::vector<Crypto::Md5LanesKernel> Kernels() { return {Crypto::Md5LanesKernel::kAvx2, Crypto::Md5LanesKernel::kAvx512}; }

TEST(Md5Lanes, EqualsLibcryptoForEveryLengthAndKernel) {
  const unsigned char rfc1321[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                     0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  const Bytes abc{'a', 'b', 'c'};
  Bytes scalar(16);
  Crypto::Md5Scalar(abc.data(), abc.size(), scalar.data());
  EXPECT_EQ(scalar, Bytes(rfc1321, rfc1321 + 16));
  for (std::size_t size : kLengths) {
    SCOPED_TRACE(size);
    const Bytes data = Random(size, static_cast<unsigned>(size));
    Crypto::Md5Scalar(data.data(), data.size(), scalar.data());
    EXPECT_EQ(scalar, Libcrypto(data));
  }
  for (const Crypto::Md5LanesKernel kernel : Kernels()) {
    SCOPED_TRACE(static_cast<int>(kernel));
    std::unique_ptr<Crypto::Md5Lanes> lanes = Crypto::Md5Lanes::Create(kernel);
    ASSERT_EQ(lanes != nullptr, HasKernel(kernel));
    if (!lanes) continue;
    for (std::size_t size : kLengths) {
      SCOPED_TRACE(size);
      const Bytes data = Random(size, static_cast<unsigned>(size) + 1);
      EXPECT_EQ(Laned(*lanes, data), Libcrypto(data));
      EXPECT_EQ(Waited(*lanes, data), Libcrypto(data));
    }
    // Every lane busy with a long buffer: the last one waits for a lane,
    // and its waiter digests it whole.
    const Bytes longer = Random(3u << 20, 4);
    std::vector<Crypto::Md5Lanes::Ticket> busy;
    for (unsigned int i = 0; i < lanes->LaneCount(); ++i) busy.push_back(lanes->Start(longer.data(), longer.size()));
    const Bytes last = Random(100000, 5);
    Bytes out(16);
    lanes->Start(last.data(), last.size()).Wait(out.data());
    EXPECT_EQ(out, Libcrypto(last));
    for (auto& ticket : busy) {
      ticket.Wait(out.data());
      EXPECT_EQ(out, Libcrypto(longer));
    }
  }
}

TEST(Md5Lanes, AWaiterTakesTheRestOfItsBufferOverFromItsLane) {
  for (const Crypto::Md5LanesKernel kernel : Kernels()) {
    std::unique_ptr<Crypto::Md5Lanes> lanes = Crypto::Md5Lanes::Create(kernel);
    if (!lanes) continue;
    SCOPED_TRACE(static_cast<int>(kernel));
    // Long enough that the lane is still on it when its waiter comes; the
    // lengths end in a partial block, in one that leaves no room for the
    // length, and on a block boundary, so the waiter's blocks, tail and
    // padding follow the lane's blocks in every form.
    for (const std::size_t size : {std::size_t{(8u << 20) + 13}, std::size_t{(8u << 20) + 60}, std::size_t{8u << 20}}) {
      SCOPED_TRACE(size);
      const Bytes data = Random(size, static_cast<unsigned>(size));
      const unsigned long long before = lanes->TakenOver();
      EXPECT_EQ(Waited(*lanes, data), Libcrypto(data));
      // Once per buffer at most.
      EXPECT_LE(lanes->TakenOver(), before + 1);
    }
    // A machine that stalls the waiter for a whole buffer may let a lane
    // finish one, not all three.
    EXPECT_GE(lanes->TakenOver(), 1u);
    // The lanes still serve afterwards.
    const Bytes after = Random(100003, 8);
    EXPECT_EQ(Laned(*lanes, after), Libcrypto(after));
  }
}

TEST(Md5Lanes, ManyBuffersFromSeveralThreadsAtOnce) {
  for (const Crypto::Md5LanesKernel kernel : Kernels()) {
    std::unique_ptr<Crypto::Md5Lanes> lanes = Crypto::Md5Lanes::Create(kernel);
    if (!lanes) continue;
    SCOPED_TRACE(static_cast<int>(kernel));
    // Buffers of unequal lengths, more than there are lanes, started
    // together: lanes finish at different blocks and take the waiting ones.
    constexpr int kThreads = 6;
    constexpr int kEach = 7;
    std::vector<Bytes> data;
    for (int i = 0; i < kThreads * kEach; ++i)
      data.push_back(Random(static_cast<std::size_t>(i) * 40961 % 300007 + static_cast<std::size_t>(i % 3), i + 100u));
    std::vector<Bytes> got(data.size(), Bytes(16));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<Crypto::Md5Lanes::Ticket> tickets;
        for (int i = 0; i < kEach; ++i) {
          const Bytes& d = data[static_cast<std::size_t>(t * kEach + i)];
          tickets.push_back(lanes->Start(d.data(), d.size()));
        }
        // Waited for in the opposite order.
        for (int i = kEach - 1; i >= 0; --i) tickets[static_cast<std::size_t>(i)].Wait(got[static_cast<std::size_t>(t * kEach + i)].data());
      });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(got[i], Libcrypto(data[i])) << i;
  }
}

TEST(Md5Lanes, ADroppedTicketWaitsForItsBuffer) {
  for (const Crypto::Md5LanesKernel kernel : Kernels()) {
    std::unique_ptr<Crypto::Md5Lanes> lanes = Crypto::Md5Lanes::Create(kernel);
    if (!lanes) continue;
    for (int round = 0; round < 4; ++round) {
      // The address sanitizer sees a lane that reads the buffer after it went.
      auto data = std::make_unique<Bytes>(Random(2u << 20, 9));
      { Crypto::Md5Lanes::Ticket dropped = lanes->Start(data->data(), data->size()); }
      data.reset();
    }
    // The lanes still serve afterwards.
    const Bytes data = Random(777, 1);
    EXPECT_EQ(Laned(*lanes, data), Libcrypto(data));
  }
}

}  // namespace md5_lanes_test
