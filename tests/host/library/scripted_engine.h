#pragma once

// A scripted disk-administration engine for the host tests: it counts
// start-ups, clean-ups and undos, throws from start-up or commit on request, and
// answers the properties the host interface reads from a table.

#include <map>
#include <new>

#include "common/error.h"
#include "host/da_engine.h"

namespace HostTest {

struct ScriptedEngine {
  static ScriptedEngine*& Current() {
    static ScriptedEngine* current = nullptr;
    return current;
  }

  ScriptedEngine() {
    Current() = this;
    const Host::DaEngine table = {&Startup, &Cleanup, &SetProperty, &GetProperty, &Commit, &Undo};
    m_previous = Host::InstallDaEngine(&table);
  }
  ~ScriptedEngine() {
    Host::InstallDaEngine(&m_previous);
    Current() = nullptr;
  }
  ScriptedEngine(const ScriptedEngine&) = delete;
  ScriptedEngine& operator=(const ScriptedEngine&) = delete;

  int startups = 0;
  int cleanups = 0;
  int commits = 0;
  int undos = 0;
  unsigned int lastFlags = 0;
  unsigned int throwOnStartup = 0;  // a code: the next start-up throws it
  int commitThrows = 0;             // 1 a Common::Error of commitCode, 2 an int, 3 bad_alloc
  unsigned int commitCode = 0;
  std::map<unsigned int, unsigned long long> properties;

 private:
  static void Startup(unsigned int flags) {
    ScriptedEngine& e = *Current();
    e.lastFlags = flags;
    if (e.throwOnStartup) {
      const unsigned int code = e.throwOnStartup;
      e.throwOnStartup = 0;
      throw Common::Error(COMMON_LOCATION, code);
    }
    ++e.startups;
  }
  static void Cleanup() { ++Current()->cleanups; }
  static unsigned int SetProperty(da_property property, unsigned long long value) {
    Current()->properties[property] = value;
    return 1;
  }
  static unsigned long long GetProperty(da_property property) {
    auto it = Current()->properties.find(property);
    return it == Current()->properties.end() ? 0 : it->second;
  }
  static void Commit() {
    ScriptedEngine& e = *Current();
    ++e.commits;
    if (e.commitThrows == 1) throw Common::Error(COMMON_LOCATION, e.commitCode);
    if (e.commitThrows == 2) throw 7;
    if (e.commitThrows == 3) throw std::bad_alloc();
  }

  static void Undo(bool, bool, unsigned int) { ++Current()->undos; }

  Host::DaEngine m_previous{};
};

}  // namespace HostTest
