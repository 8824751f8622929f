#include "host/da_engine.h"

#include "da_api/da_interface.h"

namespace Host {

namespace {

void DefaultEngineStartup(unsigned int flags) { DaStartup(flags); }
void DefaultEngineCleanup() { DaCleanup(); }
unsigned int DefaultEngineSetProperty(da_property property, unsigned long long value) {
  (void)DaSetProperty(property, value);
  // The engine takes over every computer reader written to it, also one it
  // then fails to open (it destroys that one itself).
  if (property == prop_open_emulated || property == prop_open_archive) return value != 0 ? 1 : 0;
  return 1;
}
unsigned long long DefaultEngineGetProperty(da_property property) { return DaGetProperty(property); }
void DefaultEngineCommit() { DaCommit(); }

constexpr DaEngine kDefaultDaEngine = {&DefaultEngineStartup, &DefaultEngineCleanup,
                                       &DefaultEngineSetProperty, &DefaultEngineGetProperty,
                                       &DefaultEngineCommit};

// Written only by InstallDaEngine, from the host's one calling thread.
DaEngine g_daEngine = kDefaultDaEngine;

}  // namespace

DaEngine InstallDaEngine(const DaEngine* engine) {
  const DaEngine previous = g_daEngine;
  g_daEngine = kDefaultDaEngine;
  if (engine) {
    if (engine->startup) g_daEngine.startup = engine->startup;
    if (engine->cleanup) g_daEngine.cleanup = engine->cleanup;
    if (engine->setProperty) g_daEngine.setProperty = engine->setProperty;
    if (engine->getProperty) g_daEngine.getProperty = engine->getProperty;
    if (engine->commit) g_daEngine.commit = engine->commit;
  }
  return previous;
}

void EngineStartup(unsigned int flags) { g_daEngine.startup(flags); }
void EngineCleanup() { g_daEngine.cleanup(); }
unsigned int EngineSetProperty(da_property property, unsigned long long value) {
  return g_daEngine.setProperty(property, value);
}
unsigned long long EngineGetProperty(da_property property) { return g_daEngine.getProperty(property); }
void EngineCommit() { g_daEngine.commit(); }

}  // namespace Host
