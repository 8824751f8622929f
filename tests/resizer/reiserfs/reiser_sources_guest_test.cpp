// The kernel-filled volumes the resize tests share, made here before they
// need them. The name gives this test the guest label and an early start,
// so the boots are counted as the guest's and the tests that read the
// sources find them in the build folder's cache instead of booting.

#include <gtest/gtest.h>

#include "tests/resizer/reiserfs/reiser_resize_fixture.h"

namespace reiser_sources_guest_test {

TEST(ReiserResizeSourcesGuest, EachSourceIsMadeOnceAndListed) {
  for (const char* name : {"s36", "s35", "j36", "c36"}) {
    SCOPED_TRACE(name);
    const ReiserTest::GuestSource source = ReiserTest::CachedSource(name);
    EXPECT_FALSE(source.image.empty());
    // No guest reads format 3.5: its listing stays empty.
    EXPECT_EQ(source.listing.empty(), !source.listed);
  }
}

}  // namespace
