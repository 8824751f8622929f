#pragma once

// The host's cancel hook for tests: keeps the command the library attaches
// and executes it from a second thread when told to (at once, or after the
// n-th read of a stand-in snapshot or the n-th progress call), or refuses
// the attach. Header-only: host tests link only libkestrom.so.

#include <atomic>
#include <thread>

#include "host/backup_info.h"

namespace Testing {

class CancelHolder : public Vantorell::Backup::Cancel::Hook {
 public:
  explicit CancelHolder(bool refuse = false) : m_refuse(refuse) {}

  bool attach(Vantorell::Backup::Cancel::Command* command) override {
    ++m_attaches;
    if (m_refuse) return false;
    m_command.store(command);
    return true;
  }
  void detach() override {
    ++m_detaches;
    m_command.store(nullptr);
  }

  // Cancels now, from another thread, as a host's user interface would.
  // False when nothing is attached.
  bool Fire() {
    Vantorell::Backup::Cancel::Command* command = m_command.load();
    if (command == nullptr) return false;
    std::thread([command] { command->execute(); }).join();
    ++m_fired;
    return true;
  }
  // Fires when `count` reaches `at` (a read or progress counter the test
  // feeds in); only once.
  void CountAndFire(unsigned long long count, unsigned long long at) {
    if (count == at && !m_done.exchange(true)) Fire();
  }

  unsigned int Attaches() const { return m_attaches.load(); }
  unsigned int Detaches() const { return m_detaches.load(); }
  unsigned int Fired() const { return m_fired.load(); }

 private:
  bool m_refuse;
  std::atomic<Vantorell::Backup::Cancel::Command*> m_command{nullptr};
  std::atomic<unsigned int> m_attaches{0}, m_detaches{0}, m_fired{0};
  std::atomic<bool> m_done{false};
};

}  // namespace Testing
