#pragma once

// The one logging helper of the host interface. Every message goes to the
// host's log_release with an empty prefix and the component "vnt_backup".
// Level 0 (errors) is always written; level n only when the host's level is
// above n - 1. The test comes before the call, so the arguments of a message
// that is not wanted are never evaluated.
//
// Levels: 0 errors, 1 warnings, 2 notices, 3 progress notes, 4 per-read traces.

#include "host/host_log.h"

namespace Host {

constexpr const char* kLogComponent = "vnt_backup";

inline bool LogWanted(int level) noexcept { return level <= 0 || __log_level > level - 1; }

}  // namespace Host

#define VNT_LOG(level, ...)                                            \
  do {                                                                 \
    if (::Host::LogWanted(level))                                      \
      ::log_release("", ::Host::kLogComponent, (level), __VA_ARGS__);  \
  } while (0)
