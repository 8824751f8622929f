#pragma once

// The registries of the local computer: the live object that stands for a
// device, keyed by (major, minor). A null entry is a known device without a
// live object. The device-event thread refreshes the classic model while
// the caller's thread opens disks, so every look-up and change takes the
// registry's mutex.

#include <map>
#include <mutex>
#include <utility>

template <typename T>
class VIMap {
 public:
  using Key = std::pair<unsigned int, unsigned int>;

  static VIMap& GetMap() {
    static VIMap map;
    return map;
  }

  T Get(unsigned int major, unsigned int minor) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_map.find({major, minor});
    return it == m_map.end() ? T() : it->second;
  }
  void Set(unsigned int major, unsigned int minor, T value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_map[{major, minor}] = value;
  }
  // Entries that point at `value` become null (they stay).
  void Forget(T value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [key, v] : m_map)
      if (v == value) v = T();
  }
  // Tests only.
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_map.clear();
  }

 private:
  VIMap() = default;
  mutable std::mutex m_mutex;
  std::map<Key, T> m_map;
};
