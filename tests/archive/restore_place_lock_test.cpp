// The turns of restores into one place: who waits for whom, and that a
// wait ends at its holder's end or at a cancel.

#include "archive/restore_place_lock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "file/file_error.h"
#include "testing/temp_dir.h"

namespace restore_place_lock_test {

// Whether a lock for `place` is had at once: a wait is cancelled at its
// first turn, with the place it names in `named`.
bool TakenAtOnce(Archive::RestorePlaceLock& lock, const std::string& place, std::string* named = nullptr) {
  bool waited = false;
  const Common::Error error =
      lock.Acquire({place},
                   [&](const std::string& busy) {
                     waited = true;
                     if (named != nullptr) *named = busy;
                   },
                   [] { return true; });
  EXPECT_EQ(error.Failed(), waited);
  if (waited) {
    EXPECT_TRUE(error.Contains(File::kCanceled));
  }
  return !waited;
}

TEST(RestorePlaceLock, APlaceItsFoldersAndThoseInsideItWaitWhileFoldersBesideItDoNot) {
  Testing::TempDir dir;
  for (const char* folder : {"/t", "/t/sub", "/t/sub/deep", "/u"}) ASSERT_EQ(::mkdir(dir.Join(folder).c_str(), 0755), 0);
  Archive::RestorePlaceLock held;
  ASSERT_TRUE(TakenAtOnce(held, dir.Join("t/sub")));
  const struct {
    const char* place;
    bool atOnce;
  } cases[] = {
      {"t/sub", false},       // the same place
      {"t/sub/", false},      // by another spelling
      {"t/sub/deep", false},  // inside it
      {"t", false},           // above it
      {"", false},            // the folder above that
      {"u", true},            // beside it
      {"t/new/back", false},  // not made yet: its nearest folder, t, is above
      {"u/new", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    Archive::RestorePlaceLock other;
    std::string named;
    EXPECT_EQ(TakenAtOnce(other, dir.Join(c.place), &named), c.atOnce);
    if (!c.atOnce) {
      EXPECT_EQ(named, dir.Join(c.place));
    }
  }
  // Two places of one restore, one inside the other, keep nobody but
  // other restores out.
  Archive::RestorePlaceLock both;
  EXPECT_TRUE(TakenAtOnce(both, dir.Join("u")));
  Archive::RestorePlaceLock pair;
  EXPECT_TRUE(pair.Acquire({dir.Join("u/new"), dir.Join("u")}, nullptr, [] { return true; }).Failed());
  both.Release();
  EXPECT_TRUE(pair.Acquire({dir.Join("u/new"), dir.Join("u")}, nullptr, [] { return true; }).IsSuccess());
  // Its holder's end lets the next one in.
  held.Release();
  Archive::RestorePlaceLock next;
  EXPECT_TRUE(TakenAtOnce(next, dir.Join("t/sub/deep")));
}

TEST(RestorePlaceLock, AWaitEndsWhenTheHolderLetsGo) {
  Testing::TempDir dir;
  Archive::RestorePlaceLock held;
  ASSERT_TRUE(TakenAtOnce(held, dir.Path()));
  Archive::RestorePlaceLock waiting;
  int turns = 0;
  std::vector<std::string> told;
  const Common::Error error = waiting.Acquire(
      {dir.Path()}, [&](const std::string& busy) { told.push_back(busy); },
      [&] {
        // The holder ends after a few turns of the wait.
        if (++turns == 3) held.Release();
        return false;
      });
  EXPECT_TRUE(error.IsSuccess());
  EXPECT_EQ(turns, 3);
  EXPECT_EQ(told, std::vector<std::string>{dir.Path()});  // told once
}

}  // namespace restore_place_lock_test
