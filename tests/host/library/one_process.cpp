// The library keeps the last proxy failure in proxy_error until the next
// proxy directory is made, across calls. Each test starts as it would in a
// process of its own, so that the whole binary in one process gives the
// results the tests give one by one.

#include <gtest/gtest.h>

#include "host/proxy_client.h"

namespace one_process {

class FreshProcessState : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { proxy_error = 0; }
};

[[maybe_unused]] const bool g_registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessState);
  return true;
}();

}  // namespace
