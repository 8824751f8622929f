#include "fdisk/bridge.h"

#include <gtest/gtest.h>

#include "fdisk/classic_errors.h"
#include "fdisk/stddisk.h"

namespace bridge_test {

// Without the bridge the classic model stays usable: creation through the
// engine is refused with a clear error, and no dynamic volume exists.
TEST(BridgeAbsent, OperationsAnswerWithoutEngine) {
  if (GetBridgeServices().DirectCreatePartition) GTEST_SKIP() << "a bridge is installed in this process";
  void* result = reinterpret_cast<void*>(1);
  unsigned int size = 7;
  Common::Error e = Bridge::DirectCreatePartition(nullptr, nullptr, 0, &result, size);
  EXPECT_EQ(e.GetCode(), ClassicError::kNotImplemented);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(size, 0u);
  bool mirror = true;
  EXPECT_FALSE(Bridge::IsLdmMirror(nullptr, mirror).Failed());
  EXPECT_FALSE(mirror);
  EXPECT_EQ(Bridge::CreateCompositeDisk(nullptr, nullptr, 512), nullptr);
  EXPECT_EQ(Bridge::Deploy(nullptr, static_cast<Fdisk::PS::Type>(2), nullptr).GetCode(), ClassicError::kNotImplemented);
}

}  // namespace
