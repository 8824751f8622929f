#pragma once

// The one table through which the operation layer reaches the
// disk-administration engine: property reads and writes, start-up and
// clean-up, commit, the saved operation list and undo. By default every
// entry is the engine's own (da_api/da_interface.h, da_api/history.h,
// da_api/op_list_text.h). Tests install a table that counts, records or
// scripts calls, as the host does with host/da_engine.h; the later parts of
// this layer use the same table.
//
// The table is process-wide and read without locks, like the engine's own
// selection: install it from the thread that drives the engine, while no
// engine call runs.

#include <string>

#include "common/error.h"
#include "da_api/da_property.h"

class da_api_boot_restore;
struct DaLoadIDMaps;

namespace DaProcessor {

struct Engine {
  unsigned long long (*getProperty)(da_property property);
  unsigned long long (*setProperty)(da_property property, unsigned long long value);
  void (*startup)(unsigned int flags);
  void (*cleanup)();
  bool (*isStarted)();
  unsigned int (*startupFlags)();
  void (*commit)();
  void (*commitLite)(da_api_boot_restore* bootRestore);
  void (*discard)();
  unsigned int (*saveOps)(std::string& text, bool keep, unsigned int computer);
  unsigned int (*loadOps)(const char* text, Common::Error& error, DaLoadIDMaps* maps);
  void (*undo)(bool redo, bool all, unsigned int n);
  unsigned long long (*undoValue)(bool redo, unsigned int n);
  void (*enableResizer)();
};

// The engine's own entry points.
Engine DefaultEngine();
// Installs `engine` (copied; a null member keeps that entry's default) and
// answers the table in force before. Null restores the defaults.
Engine InstallEngine(const Engine* engine);
// The table in force.
const Engine& CurrentEngine();

// Shorthands over the table in force.
unsigned long long DaGet(da_property property);
unsigned long long DaSet(da_property property, unsigned long long value);

}  // namespace DaProcessor
