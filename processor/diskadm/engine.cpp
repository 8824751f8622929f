#include "processor/diskadm/engine.h"

#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "da_api/history.h"
#include "da_api/op_list_text.h"

namespace DaProcessor {

namespace {

unsigned long long EngineGetProperty(da_property property) { return DaGetProperty(property); }
unsigned long long EngineSetProperty(da_property property, unsigned long long value) {
  return DaSetProperty(property, value);
}
void EngineStartup(unsigned int flags) { DaStartup(flags); }
void EngineCleanup() { DaCleanup(); }
bool EngineIsStarted() { return DaIsStarted(); }
unsigned int EngineStartupFlags() { return DaGetStartupFlags(); }
void EngineCommit() { DaCommit(); }
void EngineCommitLite(da_api_boot_restore* bootRestore) { DaCommitLite(bootRestore); }
void EngineDiscard() { DaDiscard(); }
unsigned int EngineSaveOps(std::string& text, bool keep, unsigned int computer) {
  return DaSaveOps(text, keep, computer);
}
unsigned int EngineLoadOps(const char* text, Common::Error& error, DaLoadIDMaps* maps) {
  return DaLoadOps(text, error, maps);
}
void EngineUndo(bool redo, bool all, unsigned int n) { DaUndo(redo, all, n); }
unsigned long long EngineUndoValue(bool redo, unsigned int n) { return DaGetUndoValue(redo, n); }
void EngineEnableResizer() { DaEnableResizer(); }

constexpr Engine kDefaultEngine = {&EngineGetProperty, &EngineSetProperty, &EngineStartup,    &EngineCleanup,
                                   &EngineIsStarted,   &EngineStartupFlags, &EngineCommit,    &EngineCommitLite,
                                   &EngineDiscard,     &EngineSaveOps,      &EngineLoadOps,   &EngineUndo,
                                   &EngineUndoValue,   &EngineEnableResizer};

Engine g_engine = kDefaultEngine;

template <typename F>
void Keep(F& into, F from) {
  if (from) into = from;
}

}  // namespace

Engine DefaultEngine() { return kDefaultEngine; }

Engine InstallEngine(const Engine* engine) {
  const Engine previous = g_engine;
  g_engine = kDefaultEngine;
  if (engine) {
    Keep(g_engine.getProperty, engine->getProperty);
    Keep(g_engine.setProperty, engine->setProperty);
    Keep(g_engine.startup, engine->startup);
    Keep(g_engine.cleanup, engine->cleanup);
    Keep(g_engine.isStarted, engine->isStarted);
    Keep(g_engine.startupFlags, engine->startupFlags);
    Keep(g_engine.commit, engine->commit);
    Keep(g_engine.commitLite, engine->commitLite);
    Keep(g_engine.discard, engine->discard);
    Keep(g_engine.saveOps, engine->saveOps);
    Keep(g_engine.loadOps, engine->loadOps);
    Keep(g_engine.undo, engine->undo);
    Keep(g_engine.undoValue, engine->undoValue);
    Keep(g_engine.enableResizer, engine->enableResizer);
  }
  return previous;
}

const Engine& CurrentEngine() { return g_engine; }

unsigned long long DaGet(da_property property) { return g_engine.getProperty(property); }
unsigned long long DaSet(da_property property, unsigned long long value) {
  return g_engine.setProperty(property, value);
}

}  // namespace DaProcessor
