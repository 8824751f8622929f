#include "common/pipeline/zstd_pool.h"

#include <new>

#include <zstd.h>

#include "common/pipeline/job_queue.h"

namespace Common {

namespace zstd_pool_cpp { namespace {

ZSTD_CCtx* MakeContext(const ZstdSettings& settings) noexcept {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (!context) return nullptr;
  if ((settings.windowLog != 0 && ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, settings.windowLog))) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, settings.checksum ? 1 : 0)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, settings.contentSize ? 1 : 0))) {
    ZSTD_freeCCtx(context);
    return nullptr;
  }
  return context;
}

} }  // namespace zstd_pool_cpp

ZstdPool::Lease& ZstdPool::Lease::operator=(Lease&& other) noexcept {
  if (this == &other) return *this;
  Return();
  m_pool = other.m_pool;
  m_context = other.m_context;
  other.m_pool = nullptr;
  other.m_context = nullptr;
  return *this;
}

void ZstdPool::Lease::Return() noexcept {
  if (m_pool) m_pool->Give(m_context);
  m_pool = nullptr;
  m_context = nullptr;
}

ZstdPool::ZstdPool(ZstdSettings settings, unsigned int most) : m_settings(settings), m_most(most) {}

ZstdPool::~ZstdPool() {
  for (ZSTD_CCtx_s* context : m_kept) ZSTD_freeCCtx(context);
}

unsigned int ZstdPool::Most() const {
  if (m_most != 0) return m_most;
  const unsigned int processors = OnlineProcessorCount();
  return processors != 0 ? processors : 1;
}

ZstdPool::Lease ZstdPool::Take() {
  const unsigned int most = Most();
  ZSTD_CCtx_s* context = nullptr;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_returned.wait(lock, [&] { return m_lent < most; });
    ++m_lent;
    if (!m_kept.empty()) {
      context = m_kept.back();
      m_kept.pop_back();
    }
  }
  // Made outside the lock: zstd allocates, and the others need not wait.
  if (!context) context = zstd_pool_cpp::MakeContext(m_settings);
  if (!context) {
    Give(nullptr);
    return Lease();
  }
  // A context that failed a frame keeps the parameters set: its session
  // alone is reset, and the caller's level set anew for each frame.
  ZSTD_CCtx_reset(context, ZSTD_reset_session_only);
  return Lease(this, context);
}

void ZstdPool::Give(ZSTD_CCtx_s* context) noexcept {
  ZSTD_CCtx_s* surplus = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    --m_lent;
    if (context) {
      // Kept at most as many as may be lent: fewer processors since, or
      // a smaller number asked for, free the rest.
      surplus = context;
      // Kept where memory allows (this runs in destructors): else freed.
      if (m_kept.size() < Most()) {
        try {
          m_kept.push_back(context);
          surplus = nullptr;
        } catch (const std::bad_alloc&) {
        }
      }
    }
  }
  m_returned.notify_one();
  if (surplus) ZSTD_freeCCtx(surplus);
}

unsigned int ZstdPool::Lent() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_lent;
}

std::size_t ZstdPool::Kept() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_kept.size();
}

}  // namespace Common
