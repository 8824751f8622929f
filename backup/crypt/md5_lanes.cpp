// The lanes' thread and its kernels. A lane is a buffer whose full 64-byte
// blocks the vector kernel runs through, a burst at a time for every lane
// together; its last partial block and the padding are done here, one lane
// at a time. Lanes without a buffer read a block of zeros and keep their
// place, so the kernels need no masks.

#include "backup/crypt/md5_lanes.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/endian.h"

namespace Crypto {

namespace md5_lanes_cpp { namespace {

constexpr unsigned int kMaxLanes = 16;
// Blocks each lane advances between two looks at the waiting buffers: a
// buffer that comes in waits about this long (16 KiB of every lane) for a
// free lane to start in.
constexpr std::size_t kBurstBlocks = 256;
constexpr std::uint32_t kInit[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
alignas(64) const unsigned char kZeroBlock[64] = {};

// The 64 steps of one block: the function, the four words in their turn,
// the message word, the constant and the rotation of each.
#define MD5_LANES_STEPS(STEP) \
  STEP(F, a, b, c, d, 0, 0xd76aa478u, 7) \
  STEP(F, d, a, b, c, 1, 0xe8c7b756u, 12) \
  STEP(F, c, d, a, b, 2, 0x242070dbu, 17) \
  STEP(F, b, c, d, a, 3, 0xc1bdceeeu, 22) \
  STEP(F, a, b, c, d, 4, 0xf57c0fafu, 7) \
  STEP(F, d, a, b, c, 5, 0x4787c62au, 12) \
  STEP(F, c, d, a, b, 6, 0xa8304613u, 17) \
  STEP(F, b, c, d, a, 7, 0xfd469501u, 22) \
  STEP(F, a, b, c, d, 8, 0x698098d8u, 7) \
  STEP(F, d, a, b, c, 9, 0x8b44f7afu, 12) \
  STEP(F, c, d, a, b, 10, 0xffff5bb1u, 17) \
  STEP(F, b, c, d, a, 11, 0x895cd7beu, 22) \
  STEP(F, a, b, c, d, 12, 0x6b901122u, 7) \
  STEP(F, d, a, b, c, 13, 0xfd987193u, 12) \
  STEP(F, c, d, a, b, 14, 0xa679438eu, 17) \
  STEP(F, b, c, d, a, 15, 0x49b40821u, 22) \
  STEP(G, a, b, c, d, 1, 0xf61e2562u, 5) \
  STEP(G, d, a, b, c, 6, 0xc040b340u, 9) \
  STEP(G, c, d, a, b, 11, 0x265e5a51u, 14) \
  STEP(G, b, c, d, a, 0, 0xe9b6c7aau, 20) \
  STEP(G, a, b, c, d, 5, 0xd62f105du, 5) \
  STEP(G, d, a, b, c, 10, 0x02441453u, 9) \
  STEP(G, c, d, a, b, 15, 0xd8a1e681u, 14) \
  STEP(G, b, c, d, a, 4, 0xe7d3fbc8u, 20) \
  STEP(G, a, b, c, d, 9, 0x21e1cde6u, 5) \
  STEP(G, d, a, b, c, 14, 0xc33707d6u, 9) \
  STEP(G, c, d, a, b, 3, 0xf4d50d87u, 14) \
  STEP(G, b, c, d, a, 8, 0x455a14edu, 20) \
  STEP(G, a, b, c, d, 13, 0xa9e3e905u, 5) \
  STEP(G, d, a, b, c, 2, 0xfcefa3f8u, 9) \
  STEP(G, c, d, a, b, 7, 0x676f02d9u, 14) \
  STEP(G, b, c, d, a, 12, 0x8d2a4c8au, 20) \
  STEP(H, a, b, c, d, 5, 0xfffa3942u, 4) \
  STEP(H, d, a, b, c, 8, 0x8771f681u, 11) \
  STEP(H, c, d, a, b, 11, 0x6d9d6122u, 16) \
  STEP(H, b, c, d, a, 14, 0xfde5380cu, 23) \
  STEP(H, a, b, c, d, 1, 0xa4beea44u, 4) \
  STEP(H, d, a, b, c, 4, 0x4bdecfa9u, 11) \
  STEP(H, c, d, a, b, 7, 0xf6bb4b60u, 16) \
  STEP(H, b, c, d, a, 10, 0xbebfbc70u, 23) \
  STEP(H, a, b, c, d, 13, 0x289b7ec6u, 4) \
  STEP(H, d, a, b, c, 0, 0xeaa127fau, 11) \
  STEP(H, c, d, a, b, 3, 0xd4ef3085u, 16) \
  STEP(H, b, c, d, a, 6, 0x04881d05u, 23) \
  STEP(H, a, b, c, d, 9, 0xd9d4d039u, 4) \
  STEP(H, d, a, b, c, 12, 0xe6db99e5u, 11) \
  STEP(H, c, d, a, b, 15, 0x1fa27cf8u, 16) \
  STEP(H, b, c, d, a, 2, 0xc4ac5665u, 23) \
  STEP(I, a, b, c, d, 0, 0xf4292244u, 6) \
  STEP(I, d, a, b, c, 7, 0x432aff97u, 10) \
  STEP(I, c, d, a, b, 14, 0xab9423a7u, 15) \
  STEP(I, b, c, d, a, 5, 0xfc93a039u, 21) \
  STEP(I, a, b, c, d, 12, 0x655b59c3u, 6) \
  STEP(I, d, a, b, c, 3, 0x8f0ccc92u, 10) \
  STEP(I, c, d, a, b, 10, 0xffeff47du, 15) \
  STEP(I, b, c, d, a, 1, 0x85845dd1u, 21) \
  STEP(I, a, b, c, d, 8, 0x6fa87e4fu, 6) \
  STEP(I, d, a, b, c, 15, 0xfe2ce6e0u, 10) \
  STEP(I, c, d, a, b, 6, 0xa3014314u, 15) \
  STEP(I, b, c, d, a, 13, 0x4e0811a1u, 21) \
  STEP(I, a, b, c, d, 4, 0xf7537e82u, 6) \
  STEP(I, d, a, b, c, 11, 0xbd3af235u, 10) \
  STEP(I, c, d, a, b, 2, 0x2ad7d2bbu, 15) \
  STEP(I, b, c, d, a, 9, 0xeb86d391u, 21)


// The scalar form, for the tails and the machines without a vector unit.
inline std::uint32_t RotateLeft(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
void ScalarBlocks(std::uint32_t* state, const unsigned char* p, std::size_t blocks) {
  for (; blocks != 0; --blocks, p += 64) {
    std::uint32_t W[16];
    for (int i = 0; i < 16; ++i) W[i] = Common::LoadLE32(p + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
#define F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define I(x, y, z) ((y) ^ ((x) | ~(z)))
#define STEP(f, a, b, c, d, w, k, s) a = b + RotateLeft(a + f(b, c, d) + W[w] + (k), s);
    MD5_LANES_STEPS(STEP)
#undef STEP
#undef F
#undef G
#undef H
#undef I
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
  }
}

// The last partial block and the padding of `size` bytes whose full blocks
// are in `state` already; the digest goes to `digest`.
void FinishScalar(std::uint32_t* state, const unsigned char* data, std::size_t size, unsigned char* digest) {
  unsigned char tail[128] = {};
  const std::size_t rest = size % 64;
  if (rest != 0) std::memcpy(tail, data + (size - rest), rest);
  tail[rest] = 0x80;
  const std::size_t blocks = rest < 56 ? 1 : 2;
  const std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
  Common::StoreLE32(tail + 64 * blocks - 8, static_cast<std::uint32_t>(bits));
  Common::StoreLE32(tail + 64 * blocks - 4, static_cast<std::uint32_t>(bits >> 32));
  ScalarBlocks(state, tail, blocks);
  for (int i = 0; i < 4; ++i) Common::StoreLE32(digest + 4 * i, state[i]);
}

// The kernels: `blocks` blocks of each lane from ptr[i] on (a lane without
// a buffer points at kZeroBlock and has a step of 0); state holds the a, b,
// c and d words of every lane, kMaxLanes apart.
using Kernel = void (*)(std::uint32_t* state, const unsigned char* const* ptr, const std::uint64_t* step,
                        std::size_t blocks);

__attribute__((target("avx2"))) void Avx2Blocks(std::uint32_t* state, const unsigned char* const* ptr,
                                                 const std::uint64_t* step, std::size_t blocks) {
  const auto base = reinterpret_cast<std::uintptr_t>(kZeroBlock);
  __m256i at[2];
  __m256i by[2];
  for (int h = 0; h < 2; ++h) {
    alignas(32) long long offsets[4];
    alignas(32) long long steps[4];
    for (int i = 0; i < 4; ++i) {
      offsets[i] = static_cast<long long>(reinterpret_cast<std::uintptr_t>(ptr[4 * h + i]) - base);
      steps[i] = static_cast<long long>(step[4 * h + i]);
    }
    at[h] = _mm256_load_si256(reinterpret_cast<const __m256i*>(offsets));
    by[h] = _mm256_load_si256(reinterpret_cast<const __m256i*>(steps));
  }
  const int* const zero = reinterpret_cast<const int*>(kZeroBlock);
  __m256i sa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 0 * kMaxLanes));
  __m256i sb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 1 * kMaxLanes));
  __m256i sc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 2 * kMaxLanes));
  __m256i sd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 3 * kMaxLanes));
  const __m256i ones = _mm256_set1_epi32(-1);
  for (; blocks != 0; --blocks) {
    __m256i W[16];
    for (int w = 0; w < 16; ++w) {
      const __m256i word = _mm256_set1_epi64x(4 * w);
      const __m128i lo = _mm256_i64gather_epi32(zero, _mm256_add_epi64(at[0], word), 1);
      const __m128i hi = _mm256_i64gather_epi32(zero, _mm256_add_epi64(at[1], word), 1);
      W[w] = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    }
    at[0] = _mm256_add_epi64(at[0], by[0]);
    at[1] = _mm256_add_epi64(at[1], by[1]);
    __m256i a = sa, b = sb, c = sc, d = sd;
#define F(x, y, z) _mm256_xor_si256(z, _mm256_and_si256(x, _mm256_xor_si256(y, z)))
#define G(x, y, z) _mm256_xor_si256(y, _mm256_and_si256(z, _mm256_xor_si256(x, y)))
#define H(x, y, z) _mm256_xor_si256(x, _mm256_xor_si256(y, z))
#define I(x, y, z) _mm256_xor_si256(y, _mm256_or_si256(x, _mm256_xor_si256(z, ones)))
#define STEP(f, a, b, c, d, w, k, s)                                                                   \
  a = _mm256_add_epi32(a, _mm256_add_epi32(f(b, c, d), _mm256_add_epi32(W[w], _mm256_set1_epi32(static_cast<int>(k))))); \
  a = _mm256_add_epi32(b, _mm256_or_si256(_mm256_slli_epi32(a, s), _mm256_srli_epi32(a, 32 - (s))));
    MD5_LANES_STEPS(STEP)
#undef STEP
#undef F
#undef G
#undef H
#undef I
    sa = _mm256_add_epi32(sa, a);
    sb = _mm256_add_epi32(sb, b);
    sc = _mm256_add_epi32(sc, c);
    sd = _mm256_add_epi32(sd, d);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + 0 * kMaxLanes), sa);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + 1 * kMaxLanes), sb);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + 2 * kMaxLanes), sc);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + 3 * kMaxLanes), sd);
}

__attribute__((target("avx512f,avx512vl"))) void Avx512Blocks(std::uint32_t* state, const unsigned char* const* ptr,
                                                               const std::uint64_t* step, std::size_t blocks) {
  const auto base = reinterpret_cast<std::uintptr_t>(kZeroBlock);
  __m512i at[2];
  __m512i by[2];
  for (int h = 0; h < 2; ++h) {
    alignas(64) long long offsets[8];
    alignas(64) long long steps[8];
    for (int i = 0; i < 8; ++i) {
      offsets[i] = static_cast<long long>(reinterpret_cast<std::uintptr_t>(ptr[8 * h + i]) - base);
      steps[i] = static_cast<long long>(step[8 * h + i]);
    }
    at[h] = _mm512_load_si512(offsets);
    by[h] = _mm512_load_si512(steps);
  }
  __m512i sa = _mm512_loadu_si512(state + 0 * kMaxLanes);
  __m512i sb = _mm512_loadu_si512(state + 1 * kMaxLanes);
  __m512i sc = _mm512_loadu_si512(state + 2 * kMaxLanes);
  __m512i sd = _mm512_loadu_si512(state + 3 * kMaxLanes);
  for (; blocks != 0; --blocks) {
    __m512i W[16];
    for (int w = 0; w < 16; ++w) {
      const __m512i word = _mm512_set1_epi64(4 * w);
      // The masked forms: GCC's plain ones start from an undefined
      // register, which its uninitialised-use warning takes for a fault.
      const __m256i lo =
          _mm512_mask_i64gather_epi32(_mm256_setzero_si256(), 0xFF, _mm512_add_epi64(at[0], word), kZeroBlock, 1);
      const __m256i hi =
          _mm512_mask_i64gather_epi32(_mm256_setzero_si256(), 0xFF, _mm512_add_epi64(at[1], word), kZeroBlock, 1);
      const __m512i zero = _mm512_setzero_si512();
      const __m512i low = _mm512_mask_inserti64x4(zero, 0xFF, zero, lo, 0);
      W[w] = _mm512_mask_inserti64x4(low, 0xFF, low, hi, 1);
    }
    at[0] = _mm512_add_epi64(at[0], by[0]);
    at[1] = _mm512_add_epi64(at[1], by[1]);
    __m512i a = sa, b = sb, c = sc, d = sd;
#define F(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0xCA)
#define G(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0xE4)
#define H(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0x96)
#define I(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0x39)
#define STEP(f, a, b, c, d, w, k, s)                                                                   \
  a = _mm512_add_epi32(a, _mm512_add_epi32(f(b, c, d), _mm512_add_epi32(W[w], _mm512_set1_epi32(static_cast<int>(k))))); \
  a = _mm512_add_epi32(b, _mm512_mask_rol_epi32(a, 0xFFFF, a, s));
    MD5_LANES_STEPS(STEP)
#undef STEP
#undef F
#undef G
#undef H
#undef I
    sa = _mm512_add_epi32(sa, a);
    sb = _mm512_add_epi32(sb, b);
    sc = _mm512_add_epi32(sc, c);
    sd = _mm512_add_epi32(sd, d);
  }
  _mm512_storeu_si512(state + 0 * kMaxLanes, sa);
  _mm512_storeu_si512(state + 1 * kMaxLanes, sb);
  _mm512_storeu_si512(state + 2 * kMaxLanes, sc);
  _mm512_storeu_si512(state + 3 * kMaxLanes, sd);
}

bool Supported(Md5LanesKernel kernel) {
  __builtin_cpu_init();
  switch (kernel) {
    case Md5LanesKernel::kAvx2:
      return __builtin_cpu_supports("avx2");
    case Md5LanesKernel::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  }
  return false;
}

unsigned int LanesOf(Md5LanesKernel kernel) { return kernel == Md5LanesKernel::kAvx512 ? 16 : 8; }

} }  // namespace md5_lanes_cpp

struct Md5Lanes::Request {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  unsigned char digest[16] = {};
  bool done = false;  // under the lanes' mutex
};

void Md5Scalar(const void* data, std::size_t size, unsigned char* digest) {
  std::uint32_t state[4] = {md5_lanes_cpp::kInit[0], md5_lanes_cpp::kInit[1], md5_lanes_cpp::kInit[2],
                            md5_lanes_cpp::kInit[3]};
  const auto* bytes = static_cast<const unsigned char*>(data);
  md5_lanes_cpp::ScalarBlocks(state, bytes, size / 64);
  md5_lanes_cpp::FinishScalar(state, bytes, size, digest);
}

Md5Lanes::Ticket::Ticket(Md5Lanes* lanes, std::unique_ptr<Request> request)
    : m_lanes(lanes), m_request(std::move(request)) {}

Md5Lanes::Ticket::Ticket(Ticket&& other) noexcept
    : m_lanes(std::exchange(other.m_lanes, nullptr)), m_request(std::move(other.m_request)) {}

Md5Lanes::Ticket& Md5Lanes::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    Forget();
    m_lanes = std::exchange(other.m_lanes, nullptr);
    m_request = std::move(other.m_request);
  }
  return *this;
}

Md5Lanes::Ticket::~Ticket() { Forget(); }

void Md5Lanes::Ticket::Forget() noexcept {
  if (m_request != nullptr) m_lanes->WaitFor(*m_request);
  m_request.reset();
  m_lanes = nullptr;
}

void Md5Lanes::Ticket::Wait(unsigned char* digest) {
  m_lanes->WaitFor(*m_request);
  std::memcpy(digest, m_request->digest, 16);
  m_request.reset();
  m_lanes = nullptr;
}

std::unique_ptr<Md5Lanes> Md5Lanes::Create() {
  if (auto lanes = Create(Md5LanesKernel::kAvx512)) return lanes;
  return Create(Md5LanesKernel::kAvx2);
}

std::unique_ptr<Md5Lanes> Md5Lanes::Create(Md5LanesKernel kernel) {
  if (!md5_lanes_cpp::Supported(kernel)) return nullptr;
  try {
    return std::unique_ptr<Md5Lanes>(new Md5Lanes(kernel));
  } catch (const std::system_error&) {
    // No thread to run it on: the callers digest on their own.
    return nullptr;
  }
}

Md5Lanes::Md5Lanes(Md5LanesKernel kernel)
    : m_kernel(kernel), m_laneCount(md5_lanes_cpp::LanesOf(kernel)), m_thread([this] { Run(); }) {}

Md5Lanes::~Md5Lanes() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_work.notify_all();
  m_thread.join();
}

Md5Lanes::Ticket Md5Lanes::Start(const void* data, std::size_t size) {
  auto request = std::make_unique<Request>();
  request->data = static_cast<const unsigned char*>(data);
  request->size = size;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.push_back(request.get());
  }
  m_work.notify_one();
  return Ticket(this, std::move(request));
}

void Md5Lanes::WaitFor(Request& request) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_done.wait(lock, [&] { return request.done; });
}

void Md5Lanes::Run() {
  namespace M = md5_lanes_cpp;
  const M::Kernel kernel = m_kernel == Md5LanesKernel::kAvx512 ? M::Avx512Blocks : M::Avx2Blocks;
  const unsigned int L = m_laneCount;
  alignas(64) std::uint32_t state[4 * M::kMaxLanes] = {};
  const unsigned char* ptr[M::kMaxLanes];
  std::uint64_t step[M::kMaxLanes] = {};
  std::size_t left[M::kMaxLanes] = {};
  Request* lane[M::kMaxLanes] = {};
  std::fill(ptr, ptr + M::kMaxLanes, M::kZeroBlock);
  unsigned int active = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (active == 0) m_work.wait(lock, [&] { return m_stopping || !m_pending.empty(); });
      if (active == 0 && m_pending.empty()) return;  // stopping, nothing left
      for (unsigned int i = 0; i < L && !m_pending.empty(); ++i) {
        if (lane[i] != nullptr) continue;
        Request* r = m_pending.front();
        m_pending.pop_front();
        lane[i] = r;
        for (int k = 0; k < 4; ++k) state[k * M::kMaxLanes + i] = M::kInit[k];
        ptr[i] = r->data;
        step[i] = 64;
        left[i] = r->size / 64;
        ++active;
      }
    }
    std::size_t burst = M::kBurstBlocks;
    for (unsigned int i = 0; i < L; ++i)
      if (lane[i] != nullptr) burst = std::min(burst, left[i]);
    if (burst != 0) {
      kernel(state, ptr, step, burst);
      for (unsigned int i = 0; i < L; ++i) {
        if (lane[i] == nullptr) continue;
        ptr[i] += 64 * burst;
        left[i] -= burst;
      }
    }
    bool finished = false;
    for (unsigned int i = 0; i < L; ++i) {
      if (lane[i] == nullptr || left[i] != 0) continue;
      Request* r = lane[i];
      std::uint32_t s[4];
      for (int k = 0; k < 4; ++k) s[k] = state[k * M::kMaxLanes + i];
      unsigned char digest[16];
      M::FinishScalar(s, r->data, r->size, digest);
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::memcpy(r->digest, digest, 16);
        r->done = true;
      }
      lane[i] = nullptr;
      ptr[i] = M::kZeroBlock;
      step[i] = 0;
      --active;
      finished = true;
    }
    if (finished) m_done.notify_all();
  }
}

}  // namespace Crypto
