#pragma once

// A table over the engine in force (the real one or a scripted one) that
// counts reads, records writes and can misbehave on purpose: hand out a
// textual id of its own, throw from a read, or refuse to select a disk or
// a computer as an engine that no longer has it would.

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "da_api/da_property.h"
#include "processor/diskadm/engine.h"

namespace diskadm_testing {

class WrappedEngine {
 public:
  WrappedEngine() {
    Current() = this;
    DaProcessor::Engine table{};
    table.getProperty = &Get;
    table.setProperty = &Set;
    m_inner = DaProcessor::InstallEngine(&table);
  }
  ~WrappedEngine() {
    DaProcessor::InstallEngine(&m_inner);
    Current() = nullptr;
  }
  WrappedEngine(const WrappedEngine&) = delete;
  WrappedEngine& operator=(const WrappedEngine&) = delete;

  std::map<da_property, int> reads;
  std::vector<std::pair<da_property, unsigned long long>> writes;
  // When set, strid reads answer a new copy of this text (empty: null).
  std::optional<std::u16string> strid;
  // Reads of this property throw while the count is above 0.
  da_property throwOn = prop_computer_os;
  int throws = 0;
  // Selecting one of these disks or computers selects none.
  std::set<unsigned long long> goneDisks;
  std::set<unsigned long long> goneComputers;

  void Clear() {
    reads.clear();
    writes.clear();
  }
  int WritesOf(da_property p) const {
    int n = 0;
    for (const auto& w : writes) n += w.first == p;
    return n;
  }
  unsigned long long Inner(da_property p) const { return m_inner.getProperty(p); }

 private:
  static WrappedEngine*& Current() {
    static WrappedEngine* current = nullptr;
    return current;
  }
  static unsigned long long Get(da_property p) {
    WrappedEngine& w = *Current();
    ++w.reads[p];
    if (p == w.throwOn && w.throws > 0) {
      --w.throws;
      throw std::runtime_error("injected engine failure");
    }
    if (p == prop_strid && w.strid) {
      if (w.strid->empty()) return 0;
      auto* copy = new unsigned short[w.strid->size() + 1];
      for (std::size_t i = 0; i < w.strid->size(); ++i) copy[i] = (*w.strid)[i];
      copy[w.strid->size()] = 0;
      return reinterpret_cast<unsigned long long>(copy);
    }
    return w.m_inner.getProperty(p);
  }
  static unsigned long long Set(da_property p, unsigned long long v) {
    WrappedEngine& w = *Current();
    w.writes.emplace_back(p, v);
    if (p == prop_cur_disk && w.goneDisks.count(v)) v = 0;
    if (p == prop_computer && w.goneComputers.count(v)) v = 0;
    return w.m_inner.setProperty(p, v);
  }

  DaProcessor::Engine m_inner{};
};

}  // namespace diskadm_testing
