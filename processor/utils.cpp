#include "processor/utils.h"

#include "common/env.h"
#include "common/text_table.h"
#include "processor/guid.h"

namespace Processor {

namespace utils_cpp { namespace {

const unsigned short* GetVariableName(TraceVariables variable) {
  static const unsigned short kProduct[] = {'E', 'N', 'V', '_', 'T', 'R', 'A', 'C', 'E', '_', 'P', 'R', 'O',
                                            'D', 'U', 'C', 'T', '_', 'N', 'A', 'M', 'E', 0};
  static const unsigned short kTask[] = {'E', 'N', 'V', '_', 'T', 'R', 'A', 'C', 'E', '_',
                                         'T', 'A', 'S', 'K', '_', 'G', 'U', 'I', 'D', 0};
  static const unsigned short kProcess[] = {'E', 'N', 'V', '_', 'T', 'R', 'A', 'C', 'E', '_', 'P', 'R',
                                            'O', 'C', 'E', 'S', 'S', '_', 'G', 'U', 'I', 'D', 0};
  static const unsigned short kStorage[] = {'E', 'N', 'V', '_', 'T', 'R', 'A', 'C', 'E', '_', 'S', 'T',
                                            'O', 'R', 'A', 'G', 'E', '_', 'D', 'I', 'R', 0};
  static const unsigned short kNone[] = {0};
  switch (variable) {
    case TraceProductName: return kProduct;
    case TraceTaskGuid: return kTask;
    case TraceProcessGuid: return kProcess;
    case TraceStorageDir: return kStorage;
  }
  return kNone;
}

String GetVariableDefaultValue(TraceVariables variable) {
  switch (variable) {
    case TraceProductName: return String(TEXT_PRODUCT_NAME);
    case TraceTaskGuid: return String();
    case TraceProcessGuid: {
      String guid;
      GetCurrentProcessGuid(guid);
      return guid;
    }
    case TraceStorageDir: {
      const unsigned short* name = GetStorageDirName();
      if (name != nullptr && *name != 0) return String(name);
      return String(TEXT_PRODUCT_SHORT_NAME);
    }
  }
  return String();
}

} }  // namespace utils_cpp

String GetTraceVariable(TraceVariables variable) {
  const unsigned short* name = utils_cpp::GetVariableName(variable);
  if (*name != 0) {
    const std::basic_string<unsigned short> value = Common::GetEnvVariable(name);
    if (!value.empty()) return String(value);
  }
  return utils_cpp::GetVariableDefaultValue(variable);
}

void SetTraceVariable(TraceVariables variable, const String& value) {
  const unsigned short* name = utils_cpp::GetVariableName(variable);
  if (*name == 0) return;  // SetEnvVariable refuses an empty name anyway
  String copy(value);
  (void)Common::SetEnvVariable(name, copy.GetTerminatedBuffer());
}

void SetTraceVariables() {
  SetTraceVariable(TraceProductName, utils_cpp::GetVariableDefaultValue(TraceProductName));
  SetTraceVariable(TraceProcessGuid, utils_cpp::GetVariableDefaultValue(TraceProcessGuid));
  SetTraceVariable(TraceStorageDir, utils_cpp::GetVariableDefaultValue(TraceStorageDir));
}

const unsigned short* GetStorageDirName() {
  static const unsigned short* const name = LoadStringResource("storage_dir_name");
  return name;
}

namespace Utils {

unsigned long long GetElapsedTime(unsigned long long start, unsigned long long now) { return now - start; }

unsigned long long GetEstimatedTime(unsigned long long total, unsigned long long done,
                                    unsigned long long elapsed) {
  if (done == 0 || elapsed == 0 || done >= total) return 0;
  // elapsed x remaining needs up to 128 bits before the division.
  const unsigned __int128 product = static_cast<unsigned __int128>(elapsed) * (total - done);
  const unsigned __int128 quotient = product / done;
  constexpr unsigned long long kMax = ~0ull;
  return quotient > kMax ? kMax : static_cast<unsigned long long>(quotient);
}

unsigned long long GetProcessingSpeed(unsigned long long t0, unsigned long long t1,
                                      unsigned long long done0, unsigned long long done1) {
  if (done1 == done0 || t1 == t0) return 0;
  return (done1 - done0) / (t1 - t0);
}

void SetProcessingSpeed(ProgressHandler::_tagProgressState& state, unsigned long long speed) {
  SetULongLongToState(state, kSpeedKey, speed);
}

void SetEstimatedTime(ProgressHandler::_tagProgressState& state, unsigned long long time) {
  SetULongLongToState(state, kEstimatedTimeKey, time);
}

void SetElapsedTime(ProgressHandler::_tagProgressState& state, unsigned long long time) {
  SetULongLongToState(state, kElapsedTimeKey, time);
}

void SetSafelyProcessingSpeed(ProgressHandler::_tagProgressState& state, unsigned long long speed) {
  if (speed != 0) SetProcessingSpeed(state, speed);
}

void SetSafelyEstimatedTime(ProgressHandler::_tagProgressState& state, unsigned long long time) {
  if (time != 0) SetEstimatedTime(state, time);
}

}  // namespace Utils

}  // namespace Processor
