#pragma once

// Helpers of the imaging-core tests: an error's text as narrow ASCII, the code
// a statement throws, a check that it throws the imaging core's internal
// error (0x70001) with a given text, and one that it throws damage of an
// object: its code, the words its text begins with and the byte it names.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/error.h"
#include "testing/thrown_code.h"

namespace ResizerTest {

inline std::string TextOf(const Common::Error& e) {
  const Common::WString text = e.GetText();
  return std::string(text.begin(), text.end());
}

using Testing::CodeOf;

}  // namespace ResizerTest

#define EXPECT_INTERNAL(stmt, text)                       \
  try {                                                   \
    stmt;                                                 \
    ADD_FAILURE() << "no error from " #stmt;              \
  } catch (const Common::Error& error_) {                 \
    EXPECT_EQ(error_.GetCode(), 0x70001u);                \
    EXPECT_EQ(::ResizerTest::TextOf(error_), text);       \
  }

#define EXPECT_DAMAGE(stmt, code, words, offset)                                               \
  try {                                                                                       \
    stmt;                                                                                     \
    ADD_FAILURE() << "no error from " #stmt;                                                  \
  } catch (const Common::Error& error_) {                                                     \
    EXPECT_EQ(error_.GetCode(), static_cast<unsigned int>(code)) << ::ResizerTest::TextOf(error_); \
    EXPECT_EQ(::ResizerTest::TextOf(error_).rfind(words, 0), 0u) << ::ResizerTest::TextOf(error_); \
    EXPECT_EQ(error_.GetNumber("offset"), static_cast<unsigned long long>(offset));           \
  }
