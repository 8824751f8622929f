#include "common/fs_formats/extent_collection.h"

#include <gtest/gtest.h>

namespace extent_collection_test {

using Extents = resizer::ExtentCollectionDetail<unsigned long long, resizer::ExtentError>;

TEST(ExtentCollection, ABlockListBecomesRunsWithHoles) {
  const unsigned long long blocks[] = {5, 6, 7, 0, 9};
  Extents e;
  resizer::BlkList2ExtentCollection(blocks, 5, e);
  ASSERT_EQ(e.Count(), 2u);
  EXPECT_EQ(e[0].logical, 0u);
  EXPECT_EQ(e[0].physical, 5u);
  EXPECT_EQ(e[0].length, 3u);
  EXPECT_EQ(e[1].logical, 4u);
  EXPECT_EQ(e[1].physical, 9u);
  EXPECT_EQ(e[1].length, 1u);
  EXPECT_EQ(e.LogicalEnd(), 5u);
  EXPECT_EQ(e.BlockCount(), 4u);
  EXPECT_EQ(e.Lookup(2), 7u);
  EXPECT_EQ(e.Lookup(3), 0u);
  EXPECT_EQ(e.Lookup(4), 9u);
  EXPECT_EQ(e.Lookup(99), 0u);
}

TEST(ExtentCollection, AnUninitialisedRunIsNeverExtended) {
  Extents e;
  resizer::ExtentDetail<unsigned long long> run;
  run.logical = 0;
  run.physical = 100;
  run.length = 4;
  run.uninitialized = true;
  e.InsertRun(run);
  e.InsertBlock(4, 104);
  ASSERT_EQ(e.Count(), 2u);
  EXPECT_FALSE(e[1].uninitialized);
  EXPECT_EQ(e.BlockCount(), 5u);
}

TEST(ExtentCollection, OverlapsAreTheInodeError) {
  Extents e;
  resizer::ExtentDetail<unsigned long long> run;
  run.logical = 10;
  run.physical = 100;
  run.length = 4;
  e.InsertRun(run);
  // The same mapping named again is no conflict; another physical block is.
  EXPECT_NO_THROW(e.InsertBlock(11, 101));
  EXPECT_EQ(e.BlockCount(), 4u);
  for (auto [logical, physical, length] : {std::tuple{12ull, 500ull, 1u}, {8ull, 50ull, 3u}, {13ull, 0ull, 2u}}) {
    resizer::ExtentDetail<unsigned long long> bad;
    bad.logical = logical;
    bad.physical = physical;
    bad.length = length;
    try {
      e.InsertRun(bad);
      ADD_FAILURE() << logical;
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), 0x70012u);
    }
  }
  try {
    e.InsertBlock(12, 7);
    ADD_FAILURE();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x70012u);
  }
  // Runs keep their logical order whatever the order of insertion.
  run.logical = 0;
  run.physical = 1;
  run.length = 2;
  e.InsertRun(run);
  EXPECT_EQ(e[0].logical, 0u);
  EXPECT_EQ(e[1].logical, 10u);
}

}  // namespace
