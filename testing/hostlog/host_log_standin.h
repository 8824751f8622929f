#pragma once

// The stand-in of the host's common library (libvntcommon.so.1): the four
// symbols of host/host_log.h, plus what tests ask of it. It records every
// message as one line "<level> <component>: <text>" and copies it to stderr
// when VNT_HOSTLOG_ECHO is set to 1 in its environment (read at load) or
// HostLogStandIn_SetEcho(1) asks for it. It starts at level 2 with console
// logging on, as the host tool does.

#include <cstddef>

extern "C" {

// Lines recorded since load or the last clear.
std::size_t HostLogStandIn_LineCount();
// A copy of line `index` into `buffer` (cut to `size` - 1 bytes, always
// terminated); false when there is no such line.
bool HostLogStandIn_Line(std::size_t index, char* buffer, std::size_t size);
void HostLogStandIn_Clear();
void HostLogStandIn_SetEcho(int echo);
// Every message from now on also goes to `sink` (null: none), with its level
// and its text alone, as the host's own log shows it on its console. The
// stand-in host tool shows the library's warnings through it.
typedef void (*HostLogStandIn_Sink)(int level, const char* text);
void HostLogStandIn_SetSink(HostLogStandIn_Sink sink);
// The console switch as SetConsoleLogging left it, and how often it was
// called.
int HostLogStandIn_ConsoleLogging();
int HostLogStandIn_ConsoleLoggingCalls();
// How often SetLogLevel was called.
int HostLogStandIn_SetLogLevelCalls();

}  // extern "C"
