#pragma once

// A scripted volume handler for tests of the classic disk model: each
// platform primitive answers from its own queue of results (success once the
// queue is empty) and every call is logged by name. Header-only.

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "fdisk/vol_handler.h"

namespace Testing {

class ScriptedVolHandler : public vol_handler {
 public:
  explicit ScriptedVolHandler(unsigned int lockFlags = 0, long long handle = 1, std::vector<std::string>* log = nullptr)
      : vol_handler(lockFlags), m_handle(handle), m_log(log ? log : &m_ownLog) {}

  // Queues the next result of a primitive: "VolLockFull", "VolLockFast",
  // "VolLockTmpUnlock", "VolUnlock", "VolUmount", "VolDelete", "VolCreateInt",
  // "OpInt".
  void Script(const std::string& primitive, const Common::Error& result) { m_queues[primitive].push_back(result); }
  void ScriptFailure(const std::string& primitive, unsigned int code) {
    Script(primitive, Common::Error(COMMON_LOCATION, code, "scripted failure"));
  }
  const std::vector<std::string>& Log() const { return *m_log; }
  unsigned int Count(const std::string& primitive) const {
    unsigned int n = 0;
    for (const std::string& s : *m_log) n += s == primitive ? 1 : 0;
    return n;
  }
  void SetHandle(long long handle) { m_handle = handle; }

  long long GetHandle() const override { return m_handle; }
  Common::Error VolLockFull() override { return Next("VolLockFull"); }
  Common::Error VolLockFast() override { return Next("VolLockFast"); }
  Common::Error VolLockTmpUnlock() override { return Next("VolLockTmpUnlock"); }
  Common::Error VolUnlock() override { return Next("VolUnlock"); }
  Common::Error VolUmount() override { return Next("VolUmount"); }
  Common::Error VolDelete() override { return Next("VolDelete"); }
  Common::Error VolCreateInt(smart_op_disk*, unsigned long long, unsigned long long, char) override {
    return Next("VolCreateInt");
  }
  Common::Error OpInt(Fdisk::DiskOp, unsigned long long, void*, unsigned long long) override { return Next("OpInt"); }

 private:
  Common::Error Next(const std::string& primitive) {
    m_log->push_back(primitive);
    auto it = m_queues.find(primitive);
    if (it == m_queues.end() || it->second.empty()) return Common::Error();
    Common::Error result = it->second.front();
    it->second.pop_front();
    return result;
  }

  long long m_handle;
  std::vector<std::string> m_ownLog;
  std::vector<std::string>* m_log;
  std::map<std::string, std::deque<Common::Error>> m_queues;
};

}  // namespace Testing
