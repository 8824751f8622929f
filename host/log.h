#pragma once

// The one logging helper of the host interface. Every message goes to the
// host's log_release with an empty prefix and the component "vnt_backup".
// Level 0 (errors) is always written; level n only when the host's level is
// above n - 1. The test comes before the call, so the arguments of a message
// that is not wanted are never evaluated.
//
// Levels: 0 errors, 1 warnings, 2 notices, 3 progress notes, 4 per-read traces.

#include "host/host_log.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Host {

constexpr const char* kLogComponent = "vnt_backup";

inline bool LogWanted(int level) noexcept { return level <= 0 || __log_level > level - 1; }

// Defined here, not in a source file: the tests write through VNT_LOG
// beside the exported library, whose own symbols they cannot reach. Each
// shared object keeps its own aliases.
namespace log_detail {

struct Alias {
  std::string shown;
  int count = 0;
};

inline std::mutex& AliasLock() {
  static std::mutex lock;
  return lock;
}

// Mount folder -> the share's URI.
inline std::map<std::string, Alias>& Aliases() {
  static std::map<std::string, Alias> aliases;
  return aliases;
}

// A folder counts where it is followed by nothing or a '/': the folder
// "/tmp/a" is no part of "/tmp/ab".
inline void Replace(std::string& text, const std::string& local, const std::string& shown) {
  for (std::size_t at = 0; (at = text.find(local, at)) != std::string::npos;) {
    const std::size_t end = at + local.size();
    if (end < text.size() && text[end] != '/') {
      at = end;
      continue;
    }
    text.replace(at, local.size(), shown);
    at += shown.size();
  }
}

}  // namespace log_detail

// While a share is mounted on `local`, messages show `shown` (its URI) in
// its place: a user named the share, never the folder. Counted: each Add is
// ended by one Remove.
inline void AddLogAlias(const std::string& local, const std::string& shown) {
  if (local.empty()) return;
  std::lock_guard<std::mutex> hold(log_detail::AliasLock());
  log_detail::Alias& alias = log_detail::Aliases()[local];
  alias.shown = shown;
  ++alias.count;
}

inline void RemoveLogAlias(const std::string& local) {
  std::lock_guard<std::mutex> hold(log_detail::AliasLock());
  auto found = log_detail::Aliases().find(local);
  if (found != log_detail::Aliases().end() && --found->second.count <= 0) log_detail::Aliases().erase(found);
}

// Formats the message and writes it, each mount folder shown by its alias.
__attribute__((format(printf, 2, 3))) inline void LogMessage(int level, const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    ::log_release("", kLogComponent, level, "%s", format);
    return;
  }
  std::string text;
  if (static_cast<std::size_t>(needed) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(needed));
  } else {
    std::vector<char> large(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(large.data(), large.size(), format, again);
    text.assign(large.data(), static_cast<std::size_t>(needed));
  }
  va_end(again);
  {
    std::lock_guard<std::mutex> hold(log_detail::AliasLock());
    for (const auto& [local, alias] : log_detail::Aliases()) log_detail::Replace(text, local, alias.shown);
  }
  ::log_release("", kLogComponent, level, "%s", text.c_str());
}

}  // namespace Host

#define VNT_LOG(level, ...)                                            \
  do {                                                                 \
    if (::Host::LogWanted(level)) ::Host::LogMessage((level), __VA_ARGS__); \
  } while (0)
