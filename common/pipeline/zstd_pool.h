#pragma once

// zstd compression contexts lent out for one frame at a time, shared by
// every thread of the process that compresses with the same settings. A
// context holds the match tables of the largest frame it made (one or
// more MiB each); kept per thread, or per stream, they were as many as the
// threads that ever compressed (a full backup of /usr/share and /usr/lib
// kept 48 of them, 88 MB, a third of its peak). Here no more are lent at
// once than the process may run threads at once, and as many stay for
// reuse.
//
// A lease is held over one compression call, never while its holder waits
// for anything else: a taker that finds every context lent therefore only
// waits for work already running.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

struct ZSTD_CCtx_s;

namespace Common {

// The parameters every frame of a pool's contexts carries; the level is the
// caller's, set for each frame.
struct ZstdSettings {
  int windowLog = 0;
  bool checksum = false;
  bool contentSize = true;
};

class ZstdPool {
 public:
  class Lease {
   public:
    Lease() noexcept = default;
    ~Lease() { Return(); }
    Lease(Lease&& other) noexcept : m_pool(other.m_pool), m_context(other.m_context) {
      other.m_pool = nullptr;
      other.m_context = nullptr;
    }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Null when no context could be made.
    ZSTD_CCtx_s* Get() const noexcept { return m_context; }
    explicit operator bool() const noexcept { return m_context != nullptr; }

   private:
    friend class ZstdPool;
    Lease(ZstdPool* pool, ZSTD_CCtx_s* context) noexcept : m_pool(pool), m_context(context) {}
    void Return() noexcept;

    ZstdPool* m_pool = nullptr;
    ZSTD_CCtx_s* m_context = nullptr;
  };

  // `most` contexts lent at once and kept; 0 for the processors the
  // process may use, asked anew at each Take.
  explicit ZstdPool(ZstdSettings settings, unsigned int most = 0);
  // Frees the kept contexts; none may be lent.
  ~ZstdPool();
  ZstdPool(const ZstdPool&) = delete;
  ZstdPool& operator=(const ZstdPool&) = delete;

  // A context with the pool's settings, waiting while the most are lent;
  // an empty lease when zstd could not make one.
  Lease Take();

  unsigned int Lent() const;
  std::size_t Kept() const;

 private:
  void Give(ZSTD_CCtx_s* context) noexcept;
  unsigned int Most() const;

  const ZstdSettings m_settings;
  const unsigned int m_most;
  mutable std::mutex m_mutex;
  std::condition_variable m_returned;
  std::vector<ZSTD_CCtx_s*> m_kept;
  unsigned int m_lent = 0;
};

}  // namespace Common
