#pragma once

// The public operations of the image reader return what is thrown inside
// them: this runs one with the out-of-memory handler installed and answers
// the Common::Error it threw (empty on success).

#include "common/error.h"
#include "resizer/errors.h"

namespace resizer {

template <class F>
Common::Error Guarded(F&& f) {
  NewHandler handler;
  try {
    f();
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

}  // namespace resizer
