#pragma once

// Signals at the thread that makes it, one every `period` until Stop or its
// end: a handler that does nothing, installed without SA_RESTART, so that
// the system calls of that thread come back short or fail with EINTR all
// the while, as a busy process's do. The signal's old handler comes back
// when it stops.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace Testing {

class SignalStorm {
 public:
  SignalStorm(int signal, std::chrono::microseconds period) : m_signal(signal) {
    struct sigaction action {};
    action.sa_handler = Ignore;
    sigemptyset(&action.sa_mask);
    m_installed = sigaction(signal, &action, &m_saved) == 0;
    if (!m_installed) return;
    const pthread_t target = pthread_self();
    m_thread = std::thread([this, target, period] {
      while (!m_stop.load()) {
        pthread_kill(target, m_signal);
        std::this_thread::sleep_for(period);
      }
    });
  }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;
  ~SignalStorm() { Stop(); }

  // False when the handler could not be installed (and no signal is sent).
  bool Installed() const { return m_installed; }

  void Stop() {
    if (!m_installed) return;
    m_stop = true;
    m_thread.join();
    sigaction(m_signal, &m_saved, nullptr);
    m_installed = false;
  }

 private:
  static void Ignore(int) {}

  int m_signal;
  bool m_installed = false;
  struct sigaction m_saved {};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace Testing
