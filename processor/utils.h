#pragma once

// Process-level helpers: the trace variables through which the engine tells
// the process's trace machinery what it belongs to, and the progress
// figures shown beside an operation's progress.
//
// The trace variables are the library's environment overrides
// (common/env.h): setting one never touches the host's environment.

#include "processor/progress.h"
#include "processor/string.h"

namespace Processor {

enum TraceVariables {
  TraceProductName = 0,   // ENV_TRACE_PRODUCT_NAME
  TraceTaskGuid = 1,      // ENV_TRACE_TASK_GUID
  TraceProcessGuid = 2,   // ENV_TRACE_PROCESS_GUID
  TraceStorageDir = 3,    // ENV_TRACE_STORAGE_DIR
};

// The variable's value when set and not empty, else its default.
String GetTraceVariable(TraceVariables variable);
// A variable outside 0-3 has no name and nothing is set.
void SetTraceVariable(TraceVariables variable, const String& value);
// Product name, process GUID and storage directory to their defaults; the
// task GUID is left alone.
void SetTraceVariables();
// The string resource "storage_dir_name", looked up once; null when none.
const unsigned short* GetStorageDirName();

namespace Utils {

unsigned long long GetElapsedTime(unsigned long long start, unsigned long long now);
// elapsed x (total - done) / done, without overflow and truncated; 0 when
// done is 0, elapsed is 0 or done has reached total.
unsigned long long GetEstimatedTime(unsigned long long total, unsigned long long done,
                                    unsigned long long elapsed);
// (done1 - done0) / (t1 - t0), truncated; 0 when either difference is 0.
unsigned long long GetProcessingSpeed(unsigned long long t0, unsigned long long t1,
                                      unsigned long long done0, unsigned long long done1);

inline constexpr const char* kSpeedKey = "xml_data_speed";
inline constexpr const char* kEstimatedTimeKey = "xml_data_estimated_time";
inline constexpr const char* kElapsedTimeKey = "xml_data_elapsed_time";

void SetProcessingSpeed(ProgressHandler::_tagProgressState& state, unsigned long long speed);
void SetEstimatedTime(ProgressHandler::_tagProgressState& state, unsigned long long time);
void SetElapsedTime(ProgressHandler::_tagProgressState& state, unsigned long long time);
// The same, but a figure of 0 is not stored.
void SetSafelyProcessingSpeed(ProgressHandler::_tagProgressState& state, unsigned long long speed);
void SetSafelyEstimatedTime(ProgressHandler::_tagProgressState& state, unsigned long long time);

}  // namespace Utils

}  // namespace Processor
