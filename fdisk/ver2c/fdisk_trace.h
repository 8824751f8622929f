#pragma once

// The engine's trace: printf-style lines of at most 1023 characters raised
// as debug-level events (trace modules 16 for the bridge, 30 for the MBR
// driver, 32 for the GPT driver). They reach only registered event sinks.

#include "common/error.h"

namespace Fdisk {

namespace TraceModule {
constexpr unsigned int kOld = 16;
constexpr unsigned int kMbr = 30;
constexpr unsigned int kGpt = 32;
}  // namespace TraceModule

// The longest trace line; longer ones are cut.
constexpr unsigned int kMaxTraceLine = 1023;

namespace Old {
void LogEvent(unsigned int code, const char* text, void* = nullptr, unsigned int = 0);
void Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Debug(const Common::Error& error);
}  // namespace Old

namespace Mbr {
void LogEvent(unsigned int code, const char* text, void* = nullptr, unsigned int = 0);
void Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace Mbr

namespace Gpt {
void LogEvent(unsigned int code, const char* text, void* = nullptr, unsigned int = 0);
void Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace Gpt

}  // namespace Fdisk
