#pragma once

// Helpers of the imaging-core tests: an error's text as narrow ASCII, and a
// check that a statement throws the imaging core's internal error (0x70001)
// with a given text.

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"

namespace ResizerTest {

inline std::string TextOf(const Common::Error& e) {
  const Common::WString text = e.GetText();
  return std::string(text.begin(), text.end());
}

}  // namespace ResizerTest

#define EXPECT_INTERNAL(stmt, text)                       \
  try {                                                   \
    stmt;                                                 \
    ADD_FAILURE() << "no error from " #stmt;              \
  } catch (const Common::Error& error_) {                 \
    EXPECT_EQ(error_.GetCode(), 0x70001u);                \
    EXPECT_EQ(::ResizerTest::TextOf(error_), text);       \
  }
