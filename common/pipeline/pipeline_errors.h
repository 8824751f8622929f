#pragma once

// The errors the pipeline kit throws. They keep the codes and texts they had
// when the kit belonged to the imaging core (the internal error 0x70001, out
// of memory 0x70002, a stream that does not decode 0x70020, a cancelled
// stage 0x70022), so that callers
// comparing codes and the host's table of result codes see what they saw;
// the imaging core's errors.h names the last two its NotEnoughMemory and
// CorruptImage, and catching those catches these.

#include "common/error.h"
#include "common/text_table.h"

namespace Common {

constexpr unsigned int kPipelineInternalError = 0x70001;

// Throws the internal error with `text` (which begins "Internal error: ").
[[noreturn]] void ThrowPipelineInternal(unsigned long long location, const char* text);

class PipelineOutOfMemory : public Error {
 public:
  static constexpr unsigned int kCode = 0x70002;
  explicit PipelineOutOfMemory(unsigned long long location) : Error(location, kCode, TEXT_RESERR_NotEnoughMemory) {}
};

class PipelineDamagedStream : public Error {
 public:
  static constexpr unsigned int kCode = 0x70020;
  explicit PipelineDamagedStream(unsigned long long location) : Error(location, kCode, TEXT_RESERR_CorruptImage) {}
  // `damage` is a record of this code that names the damaged object.
  template <class Record, class = decltype(Record::error)>
  explicit PipelineDamagedStream(const Record& damage) : Error(damage.error) {}
  static const unsigned short* Text() { return TEXT_RESERR_CorruptImage; }
};

// A stage that was cancelled answers this to its callers (the imaging core's
// code for a cancelled operation).
class PipelineCanceled : public Error {
 public:
  static constexpr unsigned int kCode = 0x70022;
  explicit PipelineCanceled(unsigned long long location) : Error(location, kCode, TEXT_RESERR_Canceled) {}
};

// While any PipelineNewHandler lives, a failed allocation throws
// PipelineOutOfMemory. The process-wide handler is installed by the first
// live object and the previous one put back by the last, under one lock, so
// scopes on different threads may end in any order.
class PipelineNewHandler {
 public:
  PipelineNewHandler();
  ~PipelineNewHandler();
  PipelineNewHandler(const PipelineNewHandler&) = delete;
  PipelineNewHandler& operator=(const PipelineNewHandler&) = delete;

  [[noreturn]] static void Handler();
};

}  // namespace Common
