#pragma once

// Processor::Error and the results of operations (module 1).

#include "common/error.h"

namespace Processor {

// The object model's error kind; adds nothing to Common::Error, so handlers
// of Common::Error catch it.
class Error : public Common::Error {
 public:
  using Common::Error::Error;
  Error() noexcept = default;
  explicit Error(const Common::Error& other) noexcept : Common::Error(other) {}
};

constexpr unsigned int kNullReferenceCode = 0x10001;
constexpr unsigned int kOperationFailedCode = 0x10424;
constexpr unsigned int kOperationCanceledCode = 0x10425;
constexpr unsigned int kRebootRequiredCode = 0x10426;
constexpr unsigned int kFinalizeRebootRequiredCode = 0x10427;

// Throws Processor::Error 0x10001 "Attempt to use null reference.".
[[noreturn]] void RaiseNullReferenceException();

// Failed operation (0x10424) with the message `message` (a message-table
// template).
Common::Error MakeFailedResult(unsigned long long location, const unsigned short* message);
// Failed operation (0x10424) carrying `cause`.
Common::Error MakeFailedResult(unsigned long long location, const Common::Error& cause);
// Canceled operation (0x10425).
Common::Error MakeCanceledResult();
// The operation needs a restart of the machine (0x10426); the host decides.
Common::Error MakeRebootRequiredResult();
// The operation needs a restart to finish (0x10427); the host decides.
Common::Error MakeFinalizeRebootRequiredResult();

}  // namespace Processor
