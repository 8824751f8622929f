#include "testing/hostlog/host_log_standin.h"

#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_log.h"

#define STANDIN_EXPORT __attribute__((visibility("default")))

extern "C" {
STANDIN_EXPORT int __log_level = 2;
}

namespace {

pthread_mutex_t g_standinLock = PTHREAD_MUTEX_INITIALIZER;
// Never destroyed: messages may still arrive from other objects' static
// destructors at exit.
std::vector<std::string>* g_standinLines = nullptr;
int g_standinConsole = 1;
int g_standinConsoleCalls = 0;
int g_standinLevelCalls = 0;
int g_standinEcho = -1;  // -1: not read from the environment yet
HostLogStandIn_Sink g_standinSink = nullptr;

struct StandinLock {
  StandinLock() { pthread_mutex_lock(&g_standinLock); }
  ~StandinLock() { pthread_mutex_unlock(&g_standinLock); }
  StandinLock(const StandinLock&) = delete;
  StandinLock& operator=(const StandinLock&) = delete;
};

std::vector<std::string>& StandinLines() {
  if (!g_standinLines) g_standinLines = new std::vector<std::string>;
  return *g_standinLines;
}

bool StandinEcho() {
  if (g_standinEcho < 0) {
    const char* value = std::getenv("VNT_HOSTLOG_ECHO");
    g_standinEcho = value && value[0] == '1' ? 1 : 0;
  }
  return g_standinEcho == 1;
}

}  // namespace

extern "C" {

STANDIN_EXPORT void log_release(const char* prefix, const char* component, int level,
                                const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(length));
  }
  va_end(args);
  std::string line = std::to_string(level) + " " + (prefix ? prefix : "") +
                     (component ? component : "") + ": " + text;
  StandinLock guard;
  if (StandinEcho()) std::fprintf(stderr, "%s\n", line.c_str());
  if (g_standinSink) g_standinSink(level, text.c_str());
  StandinLines().push_back(std::move(line));
}

STANDIN_EXPORT void SetLogLevel(int level) {
  StandinLock guard;
  __log_level = level;
  ++g_standinLevelCalls;
}

STANDIN_EXPORT void SetConsoleLogging(int enabled) {
  StandinLock guard;
  g_standinConsole = enabled;
  ++g_standinConsoleCalls;
}

STANDIN_EXPORT std::size_t HostLogStandIn_LineCount() {
  StandinLock guard;
  return StandinLines().size();
}

STANDIN_EXPORT bool HostLogStandIn_Line(std::size_t index, char* buffer, std::size_t size) {
  StandinLock guard;
  const std::vector<std::string>& lines = StandinLines();
  if (index >= lines.size() || !buffer || size == 0) return false;
  const std::size_t n = std::min(size - 1, lines[index].size());
  std::memcpy(buffer, lines[index].data(), n);
  buffer[n] = '\0';
  return true;
}

STANDIN_EXPORT void HostLogStandIn_Clear() {
  StandinLock guard;
  StandinLines().clear();
}

STANDIN_EXPORT void HostLogStandIn_SetSink(HostLogStandIn_Sink sink) {
  StandinLock guard;
  g_standinSink = sink;
}

STANDIN_EXPORT void HostLogStandIn_SetEcho(int echo) {
  StandinLock guard;
  g_standinEcho = echo ? 1 : 0;
}

STANDIN_EXPORT int HostLogStandIn_ConsoleLogging() {
  StandinLock guard;
  return g_standinConsole;
}

STANDIN_EXPORT int HostLogStandIn_ConsoleLoggingCalls() {
  StandinLock guard;
  return g_standinConsoleCalls;
}

STANDIN_EXPORT int HostLogStandIn_SetLogLevelCalls() {
  StandinLock guard;
  return g_standinLevelCalls;
}

}  // extern "C"
