#pragma once

// The host's common library as this library sees it: four symbols, reached
// through the host's shared object by its soname (libvntcommon.so.1). The
// host tool loads that object before this library; tests and the example
// load the stand-in of testing/hostlog/ under the same soname.

extern "C" {

// Writes one message. `prefix` and `component` name the writer; `level` 0 is
// an error, higher levels are ever less important. The host writes whatever
// it is given: callers test __log_level themselves.
void log_release(const char* prefix, const char* component, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void SetLogLevel(int level);
// 0 switches the copy of every message onto the console off.
void SetConsoleLogging(int enabled);
// The host's current level: a message of level n is wanted when it is above
// n - 1.
extern int __log_level;

}  // extern "C"
