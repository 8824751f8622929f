// The kernel-filled volumes the resize tests share, made here before they
// need them. The name gives this test the guest label and an early start,
// so the boots are counted as the guest's and the tests that read the
// sources find them in the build folder's cache instead of booting.

#include <gtest/gtest.h>

#include "tests/resizer/jfs/jfs_resize_fixture.h"

namespace jfs_sources_guest_test {

TEST(JfsResizeSourcesGuest, EachSourceIsFilledByTheKernelAndListed) {
  auto& sources = JfsResizeTest::Sources::Get();
  for (const char* kind : {"filled", "crashed", "files60", "files61", "scattered"}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(sources.Image(kind).empty());
    EXPECT_FALSE(sources.Listing(kind).empty());
  }
}

}  // namespace
