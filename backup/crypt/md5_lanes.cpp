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
// the message word, the constant and the rotation of each. The kernels add
// the word and the constant to `a` first: `b`, made by the step before, then
// waits for the function, one addition, the rotation and one more.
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

// The message words of eight lanes' blocks, word w of every lane in W[w]:
// each lane's block read whole and the 8 by 8 words turned (a gather per
// word costs several times the steps it feeds).
__attribute__((target("avx2"))) void Avx2Words(const unsigned char* const* p, __m256i* W) {
  for (int half = 0; half < 2; ++half) {
    __m256i r[8];
    for (int l = 0; l < 8; ++l) r[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[l] + 32 * half));
    __m256i u[4];
    __m256i v[4];
    for (int g = 0; g < 2; ++g) {
      const __m256i t0 = _mm256_unpacklo_epi32(r[4 * g + 0], r[4 * g + 1]);
      const __m256i t1 = _mm256_unpackhi_epi32(r[4 * g + 0], r[4 * g + 1]);
      const __m256i t2 = _mm256_unpacklo_epi32(r[4 * g + 2], r[4 * g + 3]);
      const __m256i t3 = _mm256_unpackhi_epi32(r[4 * g + 2], r[4 * g + 3]);
      __m256i* out = g == 0 ? u : v;
      out[0] = _mm256_unpacklo_epi64(t0, t2);
      out[1] = _mm256_unpackhi_epi64(t0, t2);
      out[2] = _mm256_unpacklo_epi64(t1, t3);
      out[3] = _mm256_unpackhi_epi64(t1, t3);
    }
    for (int j = 0; j < 4; ++j) {
      W[8 * half + j] = _mm256_permute2x128_si256(u[j], v[j], 0x20);
      W[8 * half + 4 + j] = _mm256_permute2x128_si256(u[j], v[j], 0x31);
    }
  }
}

__attribute__((target("avx2"))) void Avx2Blocks(std::uint32_t* state, const unsigned char* const* ptr,
                                                 const std::uint64_t* step, std::size_t blocks) {
  const unsigned char* p[8];
  for (int l = 0; l < 8; ++l) p[l] = ptr[l];
  __m256i sa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 0 * kMaxLanes));
  __m256i sb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 1 * kMaxLanes));
  __m256i sc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 2 * kMaxLanes));
  __m256i sd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 3 * kMaxLanes));
  const __m256i ones = _mm256_set1_epi32(-1);
  for (; blocks != 0; --blocks) {
    __m256i W[16];
    Avx2Words(p, W);
    for (int l = 0; l < 8; ++l) p[l] += step[l];
    __m256i a = sa, b = sb, c = sc, d = sd;
#define F(x, y, z) _mm256_xor_si256(z, _mm256_and_si256(x, _mm256_xor_si256(y, z)))
#define G(x, y, z) _mm256_xor_si256(y, _mm256_and_si256(z, _mm256_xor_si256(x, y)))
#define H(x, y, z) _mm256_xor_si256(x, _mm256_xor_si256(y, z))
#define I(x, y, z) _mm256_xor_si256(y, _mm256_or_si256(x, _mm256_xor_si256(z, ones)))
#define STEP(f, a, b, c, d, w, k, s)                                                       \
  a = _mm256_add_epi32(a, _mm256_add_epi32(W[w], _mm256_set1_epi32(static_cast<int>(k)))); \
  a = _mm256_add_epi32(a, f(b, c, d));                                                     \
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

// The same for sixteen lanes: 16 by 16 words, turned within each 128 bits,
// then the 128-bit quarters across four vectors.
__attribute__((target("avx512f,avx512vl"))) void Avx512Words(const unsigned char* const* p, __m512i* W) {
  __m512i u[4][4];
  for (int g = 0; g < 4; ++g) {
    const __m512i r0 = _mm512_loadu_si512(p[4 * g + 0]);
    const __m512i r1 = _mm512_loadu_si512(p[4 * g + 1]);
    const __m512i r2 = _mm512_loadu_si512(p[4 * g + 2]);
    const __m512i r3 = _mm512_loadu_si512(p[4 * g + 3]);
    const __m512i t0 = _mm512_mask_unpacklo_epi32(r0, 0xFFFF, r0, r1);
    const __m512i t1 = _mm512_mask_unpackhi_epi32(r0, 0xFFFF, r0, r1);
    const __m512i t2 = _mm512_mask_unpacklo_epi32(r2, 0xFFFF, r2, r3);
    const __m512i t3 = _mm512_mask_unpackhi_epi32(r2, 0xFFFF, r2, r3);
    u[g][0] = _mm512_mask_unpacklo_epi64(t0, 0xFF, t0, t2);
    u[g][1] = _mm512_mask_unpackhi_epi64(t0, 0xFF, t0, t2);
    u[g][2] = _mm512_mask_unpacklo_epi64(t1, 0xFF, t1, t3);
    u[g][3] = _mm512_mask_unpackhi_epi64(t1, 0xFF, t1, t3);
  }
  for (int j = 0; j < 4; ++j) {
    const __m512i x0 = _mm512_mask_shuffle_i32x4(u[0][j], 0xFFFF, u[0][j], u[1][j], 0x44);
    const __m512i x1 = _mm512_mask_shuffle_i32x4(u[0][j], 0xFFFF, u[0][j], u[1][j], 0xEE);
    const __m512i y0 = _mm512_mask_shuffle_i32x4(u[2][j], 0xFFFF, u[2][j], u[3][j], 0x44);
    const __m512i y1 = _mm512_mask_shuffle_i32x4(u[2][j], 0xFFFF, u[2][j], u[3][j], 0xEE);
    W[0 + j] = _mm512_mask_shuffle_i32x4(x0, 0xFFFF, x0, y0, 0x88);
    W[4 + j] = _mm512_mask_shuffle_i32x4(x0, 0xFFFF, x0, y0, 0xDD);
    W[8 + j] = _mm512_mask_shuffle_i32x4(x1, 0xFFFF, x1, y1, 0x88);
    W[12 + j] = _mm512_mask_shuffle_i32x4(x1, 0xFFFF, x1, y1, 0xDD);
  }
}

__attribute__((target("avx512f,avx512vl"))) void Avx512Blocks(std::uint32_t* state, const unsigned char* const* ptr,
                                                               const std::uint64_t* step, std::size_t blocks) {
  const unsigned char* p[16];
  for (int l = 0; l < 16; ++l) p[l] = ptr[l];
  __m512i sa = _mm512_loadu_si512(state + 0 * kMaxLanes);
  __m512i sb = _mm512_loadu_si512(state + 1 * kMaxLanes);
  __m512i sc = _mm512_loadu_si512(state + 2 * kMaxLanes);
  __m512i sd = _mm512_loadu_si512(state + 3 * kMaxLanes);
  for (; blocks != 0; --blocks) {
    __m512i W[16];
    Avx512Words(p, W);
    for (int l = 0; l < 16; ++l) p[l] += step[l];
    __m512i a = sa, b = sb, c = sc, d = sd;
// The three-way logic overwrites its first operand: that is `d` (a copy of
// it, made while `b` is still being computed), not `b`.
#define F(x, y, z) _mm512_ternarylogic_epi32(z, x, y, 0xB8)
#define G(x, y, z) _mm512_ternarylogic_epi32(z, x, y, 0xCA)
#define H(x, y, z) _mm512_ternarylogic_epi32(z, x, y, 0x96)
#define I(x, y, z) _mm512_ternarylogic_epi32(z, x, y, 0x65)
#define STEP(f, a, b, c, d, w, k, s)                                                       \
  a = _mm512_add_epi32(a, _mm512_add_epi32(W[w], _mm512_set1_epi32(static_cast<int>(k)))); \
  a = _mm512_add_epi32(a, f(b, c, d));                                                     \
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
  if (m_request != nullptr) m_lanes->Finish(*m_request);
  m_request.reset();
  m_lanes = nullptr;
}

bool Md5Lanes::Ticket::Ready() const { return m_request != nullptr && m_lanes->Ready(*m_request); }

bool Md5Lanes::Ready(const Request& request) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return request.done;
}

void Md5Lanes::Ticket::Wait(unsigned char* digest) {
  m_lanes->Finish(*m_request);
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

void Md5Lanes::Finish(Request& request) noexcept {
  namespace M = md5_lanes_cpp;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (request.done) return;
    if (request.inLane) {
      // The rest is done here sooner than in the lane, which lets go of the
      // buffer at its next look.
      request.wanted = true;
      m_done.wait(lock, [&] { return request.done || request.handed; });
      if (request.done) return;
    } else {
      // Every lane is taken: no lane would finish it sooner than this thread.
      m_pending.erase(std::find(m_pending.begin(), m_pending.end(), &request));
    }
  }
  // No other thread looks at it any more.
  if (request.handed) {
    M::ScalarBlocks(request.state, request.data + 64 * request.blocks, request.size / 64 - request.blocks);
    M::FinishScalar(request.state, request.data, request.size, request.digest);
  } else {
    Md5Scalar(request.data, request.size, request.digest);
  }
  request.done = true;
}

unsigned long long Md5Lanes::TakenOver() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_takenOver;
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
      // Buffers whose waiters want them back leave their lanes first, with
      // the blocks done so far.
      bool handed = false;
      for (unsigned int i = 0; i < L; ++i) {
        Request* r = lane[i];
        if (r == nullptr || !r->wanted) continue;
        for (int k = 0; k < 4; ++k) r->state[k] = state[k * M::kMaxLanes + i];
        r->blocks = r->size / 64 - left[i];
        r->handed = true;
        ++m_takenOver;
        lane[i] = nullptr;
        ptr[i] = M::kZeroBlock;
        step[i] = 0;
        --active;
        handed = true;
      }
      if (handed) m_done.notify_all();
      for (unsigned int i = 0; i < L && !m_pending.empty(); ++i) {
        if (lane[i] != nullptr) continue;
        Request* r = m_pending.front();
        m_pending.pop_front();
        lane[i] = r;
        r->inLane = true;
        for (int k = 0; k < 4; ++k) state[k * M::kMaxLanes + i] = M::kInit[k];
        ptr[i] = r->data;
        step[i] = 64;
        left[i] = r->size / 64;
        ++active;
      }
    }
    if (active == 0) continue;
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
