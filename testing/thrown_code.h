#pragma once

// The code of the Common::Error a call throws, as the tests compare it.

#include <utility>

#include "common/error.h"

namespace Testing {

// The code of the Common::Error that `f` throws; 0 when it throws none.
template <class F>
unsigned int CodeOf(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const Common::Error& e) {
    return e.GetCode();
  }
  return 0;
}

}  // namespace Testing
