#pragma once

// MD5 digests of several buffers at once on one thread of their own, one
// buffer per lane of the processor's vector unit. One MD5 cannot be made
// faster than its chain of dependent steps allows, and a vector step takes
// longer than a scalar one, but it advances every lane: the digests of the
// buffers in flight cost one core where they took one core each. A buffer
// that finds every lane taken is digested by whoever waits for it, on its
// own thread, and so is the rest of a buffer its waiter asks for before
// its lane is through: a lane advances at under half the pace of one
// thread's scalar steps, and the waiter has nothing else to do meanwhile.
// The digests are RFC 1321's, byte for byte what libcrypto makes.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace Crypto {

enum class Md5LanesKernel {
  kAvx2,    // 8 lanes
  kAvx512,  // 16 lanes, with AVX-512VL's rotates and three-way logic
};

class Md5Lanes {
 public:
  // One buffer and its digest; all but the buffer are guarded by the lanes'
  // mutex.
  struct Request {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    unsigned char digest[16] = {};
    bool done = false;
    bool inLane = false;
    // Its waiter asks for it back; the lane gives it at its next look.
    bool wanted = false;
    // Given back: `blocks` full blocks are in `state`, the rest is the
    // waiter's.
    bool handed = false;
    std::size_t blocks = 0;
    std::uint32_t state[4] = {};
  };

  // The digest of one buffer, started by Start; the buffer must not change
  // until Wait returns. Dropping a ticket waits for its digest, so that no
  // lane reads a buffer its owner already gave back.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();
    bool Started() const { return m_request != nullptr; }
    // The lanes have finished it (tests).
    bool Ready() const;
    // Writes the 16-byte digest; the ticket is empty afterwards.
    void Wait(unsigned char* digest);

   private:
    friend class Md5Lanes;
    Ticket(Md5Lanes* lanes, std::unique_ptr<Request> request);
    void Forget() noexcept;
    Md5Lanes* m_lanes = nullptr;
    std::unique_ptr<Request> m_request;
  };

  // The fastest kernel this processor has, or null where it has none (the
  // caller then digests on its own threads).
  static std::unique_ptr<Md5Lanes> Create();
  // That kernel, or null where the processor lacks it (tests).
  static std::unique_ptr<Md5Lanes> Create(Md5LanesKernel kernel);
  // No ticket may outlive it.
  ~Md5Lanes();
  Md5Lanes(const Md5Lanes&) = delete;
  Md5Lanes& operator=(const Md5Lanes&) = delete;

  Ticket Start(const void* data, std::size_t size);
  unsigned int LaneCount() const { return m_laneCount; }
  // The buffers whose waiters took them over from a lane (tests).
  unsigned long long TakenOver();

 private:
  explicit Md5Lanes(Md5LanesKernel kernel);
  void Run();
  // The digest of `request`, from its lane or, where it found none, made here.
  void Finish(Request& request) noexcept;
  bool Ready(const Request& request);

  const Md5LanesKernel m_kernel;
  const unsigned int m_laneCount;
  std::mutex m_mutex;
  std::condition_variable m_work;
  std::condition_variable m_done;
  std::deque<Request*> m_pending;
  unsigned long long m_takenOver = 0;
  bool m_stopping = false;
  std::thread m_thread;
};

// The MD5 of `size` bytes, one block after another (the lanes' tails and
// their tests' second opinion).
void Md5Scalar(const void* data, std::size_t size, unsigned char* digest);

}  // namespace Crypto
