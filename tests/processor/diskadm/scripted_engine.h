#pragma once

// A scripted disk-administration engine for the operation layer's tests,
// installed into the layer's engine table: plain property values, a list
// of queued operations with the values of their slots, the property stack
// (push and pop by property, marks), and a log of every write.

#include <map>
#include <utility>
#include <vector>

#include "da_api/da_property.h"
#include "processor/diskadm/engine.h"

namespace diskadm_testing {

struct ScriptedOperation {
  unsigned int code = 0;
  unsigned long long duration = 0;
  unsigned long long parameter = 0;
  unsigned long long rebootBefore = 0;
  // Values of the object properties per slot: 0 before, 1 after, 2 the
  // merge partner. A property a slot does not name reads the plain value.
  std::map<da_property, unsigned long long> slots[3];
};

class ScriptedEngine {
 public:
  ScriptedEngine() {
    Current() = this;
    DaProcessor::Engine table{};
    table.getProperty = &Get;
    table.setProperty = &Set;
    m_previous = DaProcessor::InstallEngine(&table);
  }
  ~ScriptedEngine() {
    DaProcessor::InstallEngine(&m_previous);
    Current() = nullptr;
  }
  ScriptedEngine(const ScriptedEngine&) = delete;
  ScriptedEngine& operator=(const ScriptedEngine&) = delete;

  std::map<da_property, unsigned long long> values;
  std::vector<ScriptedOperation> operations;
  // disk handle -> disk_num, for reads of disk_num after cur_disk writes.
  std::map<unsigned long long, unsigned long long> diskNumbers;
  std::vector<std::pair<da_property, unsigned long long>> writes;
  std::vector<std::pair<da_property, unsigned long long>> stack;  // (property, saved value); stack_mark as a mark
  // Answer of a write of user_property.
  unsigned long long userPropertyAnswer = 0;

  unsigned long long Value(da_property p) const {
    const auto it = values.find(p);
    return it == values.end() ? 0 : it->second;
  }
  bool Listing() const { return Value(prop_op_mode) != 0 || Value(prop_backup_op_mode) != 0; }

 private:
  static ScriptedEngine*& Current() {
    static ScriptedEngine* current = nullptr;
    return current;
  }

  static unsigned long long Get(da_property p) { return Current()->Read(p); }
  static unsigned long long Set(da_property p, unsigned long long v) { return Current()->Write(p, v); }

  unsigned long long Read(da_property p) {
    if (p == prop_op_next) return m_cursor < operations.size() ? 1 : 0;
    if (Listing() && m_cursor < operations.size()) {
      const ScriptedOperation& op = operations[m_cursor];
      switch (p) {
        case prop_op_code:
          return op.code;
        case prop_op_duration:
          return op.duration;
        case prop_parameter:
          return op.parameter;
        case prop_need_reboot_before:
          return op.rebootBefore;
        default:
          break;
      }
      const auto& slot = op.slots[Value(prop_op_merge) ? 2 : Value(prop_op_part) ? 1 : 0];
      if (const auto it = slot.find(p); it != slot.end()) return it->second;
    }
    if (p == prop_disk_num) {
      if (const auto it = diskNumbers.find(Value(prop_cur_disk)); it != diskNumbers.end()) return it->second;
    }
    return Value(p);
  }

  unsigned long long Write(da_property p, unsigned long long v) {
    writes.emplace_back(p, v);
    switch (p) {
      case prop_push:
        stack.emplace_back(static_cast<da_property>(v), v == prop_stack_mark ? 0 : Value(static_cast<da_property>(v)));
        return 0;
      case prop_pop:
        if (v == prop_stack_mark) {
          while (!stack.empty()) {
            const auto top = stack.back();
            stack.pop_back();
            if (top.first == prop_stack_mark) break;
            values[top.first] = top.second;
          }
        } else if (!stack.empty()) {
          values[static_cast<da_property>(v)] = stack.back().second;
          stack.pop_back();
        }
        return 0;
      case prop_op_next:
        m_cursor = v == 0 ? 0 : m_cursor + 1;
        return 0;
      case prop_user_property:
        return userPropertyAnswer;
      default:
        values[p] = v;
        return 0;
    }
  }

  DaProcessor::Engine m_previous{};
  std::size_t m_cursor = 0;
};

}  // namespace diskadm_testing
