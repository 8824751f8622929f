#include "host/da_engine.h"

#include <condition_variable>
#include <mutex>

#include "da_api/da_backup.h"
#include "da_api/da_interface.h"
#include "da_api/history.h"
#include "host/last_error.h"

namespace Host {

namespace da_engine_cpp { namespace {

void DefaultEngineStartup(unsigned int flags) { DaStartup(flags); }
void DefaultEngineCleanup() { DaCleanup(); }
// The interface takes every value it is handed (a reader it cannot open
// is released by it), so every write counts as accepted. The image
// builders the host hands to backup_prelock and backup_commit are lent,
// not handed over: the host closes the archive's files itself before
// renaming them.
unsigned int DefaultEngineSetProperty(da_property property, unsigned long long value) {
  if (property == prop_backup_prelock || property == prop_backup_commit)
    DaLendBuilder(property, reinterpret_cast<BackupImageBuilder*>(value));
  else
    DaSetProperty(property, value);
  return 1;
}
unsigned long long DefaultEngineGetProperty(da_property property) { return DaGetProperty(property); }
void DefaultEngineCommit() { DaCommit(); }
void DefaultEngineUndo(bool redo, bool all, unsigned int n) { DaUndo(redo, all, n); }

constexpr DaEngine kDefaultDaEngine = {&DefaultEngineStartup,     &DefaultEngineCleanup, &DefaultEngineSetProperty,
                                       &DefaultEngineGetProperty, &DefaultEngineCommit,  &DefaultEngineUndo};

std::recursive_mutex& TurnLock() {
  static std::recursive_mutex lock;
  return lock;
}
// The calls out to the host this thread is inside.
thread_local unsigned int t_callouts = 0;
// How deep this thread holds the turn.
thread_local unsigned int t_turns = 0;
// How deep this thread runs file calls.
thread_local unsigned int t_uses = 0;

// The file calls running in the process.
std::mutex g_usesMutex;
std::condition_variable g_usesEnded;
unsigned int g_uses = 0;

// Written only by InstallDaEngine, from the host's one calling thread.
DaEngine g_daEngine = kDefaultDaEngine;

} }  // namespace da_engine_cpp

DaEngine InstallDaEngine(const DaEngine* engine) {
  const DaEngine previous = da_engine_cpp::g_daEngine;
  da_engine_cpp::g_daEngine = da_engine_cpp::kDefaultDaEngine;
  if (engine) {
    if (engine->startup) da_engine_cpp::g_daEngine.startup = engine->startup;
    if (engine->cleanup) da_engine_cpp::g_daEngine.cleanup = engine->cleanup;
    if (engine->setProperty) da_engine_cpp::g_daEngine.setProperty = engine->setProperty;
    if (engine->getProperty) da_engine_cpp::g_daEngine.getProperty = engine->getProperty;
    if (engine->commit) da_engine_cpp::g_daEngine.commit = engine->commit;
    if (engine->undo) da_engine_cpp::g_daEngine.undo = engine->undo;
  }
  return previous;
}

void EngineStartup(unsigned int flags) { da_engine_cpp::g_daEngine.startup(flags); }
void EngineCleanup() { da_engine_cpp::g_daEngine.cleanup(); }
unsigned int EngineSetProperty(da_property property, unsigned long long value) {
  return da_engine_cpp::g_daEngine.setProperty(property, value);
}
unsigned long long EngineGetProperty(da_property property) { return da_engine_cpp::g_daEngine.getProperty(property); }
void EngineCommit() { da_engine_cpp::g_daEngine.commit(); }
void EngineUndo(bool redo, bool all, unsigned int n) { da_engine_cpp::g_daEngine.undo(redo, all, n); }
Common::Error EngineGetError(da_property property) {
  if (da_engine_cpp::g_daEngine.getProperty != &da_engine_cpp::DefaultEngineGetProperty) return Common::Error();
  return DaGetError(property);
}

EngineTurn::EngineTurn() : m_locked(da_engine_cpp::t_callouts == 0) {
  if (!m_locked) return;
  da_engine_cpp::TurnLock().lock();
  if (da_engine_cpp::t_turns++ == 0) TakeTextsTurn();
}
EngineTurn::~EngineTurn() {
  if (!m_locked) return;
  if (--da_engine_cpp::t_turns == 0) LeaveTextsTurn();
  da_engine_cpp::TurnLock().unlock();
}
EngineUse::EngineUse() {
  ++da_engine_cpp::t_uses;
  std::lock_guard<std::mutex> lock(da_engine_cpp::g_usesMutex);
  ++da_engine_cpp::g_uses;
}
EngineUse::~EngineUse() {
  --da_engine_cpp::t_uses;
  std::lock_guard<std::mutex> lock(da_engine_cpp::g_usesMutex);
  if (--da_engine_cpp::g_uses == 0) da_engine_cpp::g_usesEnded.notify_all();
}
bool InLibraryCall() { return da_engine_cpp::t_turns > 0 || da_engine_cpp::t_uses > 0 || da_engine_cpp::t_callouts > 0; }
void WaitForFileCalls() {
  std::unique_lock<std::mutex> lock(da_engine_cpp::g_usesMutex);
  da_engine_cpp::g_usesEnded.wait(lock, [] { return da_engine_cpp::g_uses == 0; });
}

HostCallout::HostCallout() { ++da_engine_cpp::t_callouts; }
HostCallout::~HostCallout() { --da_engine_cpp::t_callouts; }

}  // namespace Host
