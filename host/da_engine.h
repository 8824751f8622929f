#pragma once

// The disk-administration engine's start-up, clean-up, property access and
// commit, as the host interface calls them: by default the engine's own
// entry points (DaStartup, DaCleanup, DaSetProperty, DaGetProperty,
// DaCommit), which take every value written. Tests install a scripted
// engine.
//
// Pointers travel as property values. An accepted write of `open_emulated`
// (setProperty answers non-zero) hands the emulated computer to the engine;
// a refused one leaves it with the caller. The image builder written to
// `backup_prelock` and `backup_commit` stays the caller's.

#include "common/error.h"
#include "common/export.h"
#include "da_api/da_property.h"

namespace Host {

struct DaEngine {
  void (*startup)(unsigned int flags);  // may throw Common::Error
  void (*cleanup)();
  unsigned int (*setProperty)(da_property property, unsigned long long value);  // 0: refused
  unsigned long long (*getProperty)(da_property property);
  void (*commit)();  // may throw
  // Undoes (redo false) or redoes n marks, or everything, of what is queued.
  void (*undo)(bool redo, bool all, unsigned int n);
};

// Installs `engine` (copied; a null member keeps that call's default) and
// answers the table in force before. Null restores the defaults.
KESTROM_EXPORT DaEngine InstallDaEngine(const DaEngine* engine);

void EngineStartup(unsigned int flags);
void EngineCleanup();
unsigned int EngineSetProperty(da_property property, unsigned long long value);
unsigned long long EngineGetProperty(da_property property);
void EngineCommit();
void EngineUndo(bool redo, bool all, unsigned int n);
// The engine's error record behind `property` (resizer_error: the record of
// the last engine or imaging step, with its causes). Empty when a scripted
// engine is installed: it keeps no records.
Common::Error EngineGetError(da_property property);

// The engine keeps one state for the whole process (its current computer,
// disk and point, its last error), which an entry point reads and writes
// over many accesses. Entry points that use it hold this for their whole
// run, so that calls on several of the host's threads take turns instead
// of working on each other's computers. Recursive: a host callback may call
// back into the library on the thread that holds it. The cancel flag is
// written without it, so that a cancel reaches a call that holds it.
// A thread inside a call out to the host on behalf of the entry point that
// holds the turn (its progress or commit callback, its snapshot, which the
// engine's workers call) enters without waiting: the holder waits for that
// worker, so waiting for the holder would never end.
class EngineTurn {
 public:
  EngineTurn();
  ~EngineTurn();
  EngineTurn(const EngineTurn&) = delete;
  EngineTurn& operator=(const EngineTurn&) = delete;

 private:
  bool m_locked;
};

// A file call's run, which takes the turn only for a snapshot's computer:
// the last shutdown waits for it as for the turn's holder.
class EngineUse {
 public:
  EngineUse();
  ~EngineUse();
  EngineUse(const EngineUse&) = delete;
  EngineUse& operator=(const EngineUse&) = delete;
};
// Whether the calling thread is inside a call of the library: it holds the
// turn, runs a file call, or is in a call out to the host of one. A
// shutdown made there would wait for itself.
bool InLibraryCall();
// Waits until no file call runs.
void WaitForFileCalls();

// Marks the thread as in a call out to the host of the turn's holder.
class HostCallout {
 public:
  HostCallout();
  ~HostCallout();
  HostCallout(const HostCallout&) = delete;
  HostCallout& operator=(const HostCallout&) = delete;
};

}  // namespace Host
