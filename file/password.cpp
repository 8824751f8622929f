#include "file/password.h"

#include <atomic>
#include <cstdint>

#include "common/thread.h"

namespace password_cpp { namespace {

std::atomic<PasswordCallback> g_processCallback{nullptr};

// The thread slot holds the complement of the address: zero (never set)
// means no setting, all bits set means an explicit null.
class ThreadSlot {
 public:
  ThreadSlot() : m_key(Common::Tls::AllocPtr(nullptr)) {}
  ~ThreadSlot() {
    if (m_key != kNoKey) Common::Tls::FreePtr(m_key);
  }
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  std::uintptr_t Get() const {
    if (m_key == kNoKey) return 0;
    return reinterpret_cast<std::uintptr_t>(Common::Tls::GetPtr(m_key));
  }
  void Set(std::uintptr_t value) const {
    if (m_key != kNoKey) Common::Tls::SetPtr(m_key, reinterpret_cast<void*>(value));
  }

 private:
  static constexpr unsigned int kNoKey = 0xFFFFFFFFu;
  unsigned int m_key;
};

// Made at load time, so the key exists before any thread asks.
const ThreadSlot g_threadSlot;

std::uintptr_t AddressOf(PasswordCallback callback) {
  return reinterpret_cast<std::uintptr_t>(callback);
}

PasswordCallback FromAddress(std::uintptr_t address) {
  return reinterpret_cast<PasswordCallback>(address);
}

} }  // namespace password_cpp

PasswordCallback SetPasswordCallback(PasswordCallback callback, bool global) {
  if (global) return password_cpp::g_processCallback.exchange(callback);
  const std::uintptr_t previous = password_cpp::g_threadSlot.Get();
  password_cpp::g_threadSlot.Set(~password_cpp::AddressOf(callback));
  return password_cpp::FromAddress(~previous);
}

PasswordCallback GetPasswordCallback() {
  const std::uintptr_t stored = password_cpp::g_threadSlot.Get();
  if (stored != 0) return password_cpp::FromAddress(~stored);
  return password_cpp::g_processCallback.load();
}
