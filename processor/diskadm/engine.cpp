#include "processor/diskadm/engine.h"

#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "da_api/history.h"
#include "da_api/op_list_text.h"

namespace DaProcessor {

namespace engine_cpp { namespace {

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

} }  // namespace engine_cpp

Engine DefaultEngine() { return engine_cpp::kDefaultEngine; }

Engine InstallEngine(const Engine* engine) {
  const Engine previous = engine_cpp::g_engine;
  engine_cpp::g_engine = engine_cpp::kDefaultEngine;
  if (engine) {
    engine_cpp::Keep(engine_cpp::g_engine.getProperty, engine->getProperty);
    engine_cpp::Keep(engine_cpp::g_engine.setProperty, engine->setProperty);
    engine_cpp::Keep(engine_cpp::g_engine.startup, engine->startup);
    engine_cpp::Keep(engine_cpp::g_engine.cleanup, engine->cleanup);
    engine_cpp::Keep(engine_cpp::g_engine.isStarted, engine->isStarted);
    engine_cpp::Keep(engine_cpp::g_engine.startupFlags, engine->startupFlags);
    engine_cpp::Keep(engine_cpp::g_engine.commit, engine->commit);
    engine_cpp::Keep(engine_cpp::g_engine.commitLite, engine->commitLite);
    engine_cpp::Keep(engine_cpp::g_engine.discard, engine->discard);
    engine_cpp::Keep(engine_cpp::g_engine.saveOps, engine->saveOps);
    engine_cpp::Keep(engine_cpp::g_engine.loadOps, engine->loadOps);
    engine_cpp::Keep(engine_cpp::g_engine.undo, engine->undo);
    engine_cpp::Keep(engine_cpp::g_engine.undoValue, engine->undoValue);
    engine_cpp::Keep(engine_cpp::g_engine.enableResizer, engine->enableResizer);
  }
  return previous;
}

const Engine& CurrentEngine() { return engine_cpp::g_engine; }

unsigned long long DaGet(da_property property) { return engine_cpp::g_engine.getProperty(property); }
unsigned long long DaSet(da_property property, unsigned long long value) {
  return engine_cpp::g_engine.setProperty(property, value);
}

}  // namespace DaProcessor
