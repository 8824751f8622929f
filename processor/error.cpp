#include "processor/error.h"

#include "common/text_table.h"

namespace Processor {

void RaiseNullReferenceException() {
  throw Error(COMMON_LOCATION, kNullReferenceCode, TEXT_PROCESSOR_NULL_REFERENCE);
}

Common::Error MakeFailedResult(unsigned long long location, const unsigned short* message) {
  return Common::Error(location, kOperationFailedCode,
                       message ? message : TEXT_PROCESSOR_OPERATION_FAILED);
}

Common::Error MakeFailedResult(unsigned long long location, const Common::Error& cause) {
  Common::Error result(location, kOperationFailedCode, TEXT_PROCESSOR_OPERATION_FAILED);
  if (cause.Failed()) result.AddSuberror(cause);
  return result;
}

Common::Error MakeCanceledResult() {
  return Common::Error(COMMON_LOCATION, kOperationCanceledCode, TEXT_PROCESSOR_OPERATION_CANCELED);
}

Common::Error MakeRebootRequiredResult() {
  return Common::Error(COMMON_LOCATION, kRebootRequiredCode, TEXT_PROCESSOR_REBOOT_REQUIRED);
}

Common::Error MakeFinalizeRebootRequiredResult() {
  return Common::Error(COMMON_LOCATION, kFinalizeRebootRequiredCode,
                       TEXT_PROCESSOR_FINALIZE_REBOOT_REQUIRED);
}

}  // namespace Processor
