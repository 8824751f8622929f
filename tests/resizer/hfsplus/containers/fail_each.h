#pragma once

// Runs an operation with its first, second, ... allocation made to fail,
// under the imaging core's new-handler scope, until it runs without meeting
// the failure. Each failure must arrive as NotEnoughMemory (0x70002); `check`
// then runs to show the container is as before the call. Returns the number
// of allocations the operation made.

#include <gtest/gtest.h>

#include <functional>

#include "resizer/errors.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/hfsplus/containers/alloc_hooks.h"

namespace ContainersTest {

inline unsigned FailEachAllocation(const std::function<void()>& op, const std::function<void()>& check,
                                   unsigned limit = 10) {
  resizer::NewHandler scope;
  for (unsigned n = 0;; ++n) {
    SCOPED_TRACE(n);
    FailAllocationAfter(n);
    const unsigned int code = ResizerTest::CodeOf(op);
    const bool failed = FailureUsed();
    StopFailing();
    if (!failed) {
      EXPECT_EQ(code, 0u);
      return n;
    }
    EXPECT_EQ(code, resizer::NotEnoughMemory::kCode);
    check();
    if (n > limit) {
      ADD_FAILURE() << "the operation never completed";
      return n;
    }
  }
}

}  // namespace ContainersTest
