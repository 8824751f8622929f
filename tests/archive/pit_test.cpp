// A point in time's own answers: its parent by number and type, the parent
// identifier a header records, its sizes and title values, and whether its
// tree is a Unix one when the title does not say.

#include "archive/pit.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <vector>

#include "archive/errors.h"
#include "archive/header_item.h"
#include "archive/header_manager.h"
#include "archive/item_store.h"
#include "archive/title.h"
#include "archive_test_util.h"
#include "file/file_error.h"

namespace pit_test {

using Archive::PitImpl;
using Archive::Header::Manager;
using Archive::Header::Title;
using ArchiveTest::W;

std::unique_ptr<Title> NewTitle(unsigned int number, Archive::IncrementType type) {
  Title::Information information{{W(u"host"), W(u"box")}};
  auto title = std::make_unique<Title>(W(u"point"), 0, 0, number, type, 5, nullptr, information);
  Title::Guid id;
  id.Bytes()[0] = static_cast<unsigned char>(0xB0 + number);
  title->SetID(id);
  return title;
}

std::unique_ptr<PitImpl> NewPit(unsigned int number, Archive::IncrementType type) {
  Common::Error error;
  auto manager = std::make_unique<Manager>(NewTitle(number, type), error, nullptr);
  EXPECT_TRUE(error.IsSuccess());
  return std::make_unique<PitImpl>(std::move(manager), nullptr);
}

TEST(Pit, ParentNumbersFollowTheIncrementType) {
  struct Case {
    unsigned int number;
    unsigned int type;
    unsigned int parent;
  } cases[] = {
      {5, Archive::kFull, Archive::kNoParentPit},
      {5, Archive::kIncremental, 4},
      {5, Archive::kDifferential, 0},
      {0, Archive::kIncremental, Archive::kNoParentPit},
      {1, Archive::kIncremental, 0},
      {1, Archive::kDifferential, 0},
      // A first point cannot depend on itself, whatever its title says.
      {0, Archive::kDifferential, Archive::kNoParentPit},
      {5, 7, Archive::kNoParentPit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.number << " type " << c.type);
    EXPECT_EQ(Archive::GetParentPitIndex(c.number, static_cast<Archive::IncrementType>(c.type)), c.parent);
  }
  // Without a depository a point that needs a parent cannot have one read.
  std::unique_ptr<PitImpl> full = NewPit(5, Archive::kFull);
  EXPECT_EQ(full->GetParentPit(), nullptr);
  EXPECT_TRUE(full->GetError().IsSuccess());
  std::unique_ptr<PitImpl> incremental = NewPit(5, Archive::kIncremental);
  EXPECT_EQ(incremental->GetParentPit(), nullptr);
  EXPECT_EQ(incremental->GetError().GetCode(), File::kInvalidUsage);
  EXPECT_FALSE(incremental->EnsureExists());
  EXPECT_EQ(incremental->GetError().GetCode(), File::kInvalidUsage);
  std::vector<Archive::VolumeInformation> volumes(2);
  EXPECT_EQ(incremental->GetVolumeInfos(volumes).GetCode(), File::kInvalidUsage);
  EXPECT_TRUE(volumes.empty());
}

TEST(Pit, TheParentIdentifierIsLookedUpByNumberAndStopsPastIt) {
  std::vector<std::unique_ptr<PitImpl>> owned;
  std::list<PitImpl*> all;
  for (unsigned int n = 0; n < 4; ++n) {
    owned.push_back(NewPit(n, n == 0 ? Archive::kFull : Archive::kIncremental));
    all.push_back(owned.back().get());
  }
  const Title::Guid zero;
  EXPECT_EQ(Archive::GetParentPitID(3, Archive::kIncremental, &all).Bytes()[0], 0xB2);
  EXPECT_EQ(Archive::GetParentPitID(3, Archive::kDifferential, &all).Bytes()[0], 0xB0);
  EXPECT_EQ(Archive::GetParentPitID(3, Archive::kFull, &all), zero);
  EXPECT_EQ(Archive::GetParentPitID(3, Archive::kIncremental, nullptr), zero);

  std::unique_ptr<PitImpl> five = NewPit(5, Archive::kIncremental);
  std::list<PitImpl*> gap{owned[0].get(), five.get()};
  EXPECT_EQ(Archive::GetParentPitID(3, Archive::kIncremental, &gap), zero);
  // 0 stands before 5 in the list; the walk stops at 5, past the parent.
  EXPECT_EQ(Archive::GetParentPitID(1, Archive::kIncremental, &gap).Bytes()[0], 0xB0);
}

TEST(Pit, TitleValuesAndSizes) {
  std::unique_ptr<PitImpl> pit = NewPit(3, Archive::kDifferential);
  Title* title = pit->GetHeader()->GetTitle();
  title->SetUnchangedDataSize(100);
  title->SetBackupedDataSize(40);
  title->SetCompressedDataSize(25);
  title->SetTime(123456);
  const Archive::PitInfo& info = *pit;
  EXPECT_EQ(info.GetSize(), 140u);
  EXPECT_EQ(info.GetDataSize(), 40u);
  EXPECT_EQ(info.GetCompressedDataSize(), 25u);
  EXPECT_EQ(info.GetIndex(), 3u);
  EXPECT_EQ(info.GetIncrementType(), Archive::kDifferential);
  EXPECT_EQ(info.GetDescription(), W(u"point"));
  EXPECT_EQ(info.GetTime(), 123456);
  EXPECT_EQ(info.GetID().Bytes()[0], 0xB3);
  EXPECT_EQ(info.GetCompressionLevel(), 5);
  ASSERT_EQ(info.GetAdditionalInformation().size(), 1u);
  EXPECT_EQ(info.GetAdditionalInformation().at(W(u"host")), W(u"box"));
  EXPECT_TRUE(pit->GetApplications().empty());
  // A damaged title's sizes do not wrap round to something small.
  title->SetUnchangedDataSize(~0ull - 10);
  EXPECT_EQ(info.GetSize(), ~0ull);
}

TEST(Pit, WithoutTheTitlesFlagTheFirstRootEntryTellsAUnixTree) {
  struct Case {
    const char16_t* first;  // null: an empty tree
    bool recorded;
    bool flag;
    bool expected;
  } cases[] = {
      {u"/", false, false, true},          {u"C", false, false, false},
      {u"C:", false, false, false},        {nullptr, false, false, false},
      {u"/", true, false, false},          {u"C", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.first ? "entry" : "empty") << " " << c.recorded);
    std::unique_ptr<PitImpl> pit = NewPit(0, Archive::kFull);
    if (c.recorded) pit->GetHeader()->GetTitle()->SetLinuxNative(c.flag);
    Common::Error error;
    std::shared_ptr<Archive::Header::Item> root = pit->GetHeader()->GetTree(error);
    ASSERT_TRUE(root && root->GetStore());
    std::vector<std::shared_ptr<Archive::Header::Item>> held;
    if (c.first) {
      auto item = std::make_shared<Archive::Header::Item>(static_cast<file_type>(128));
      item->SetName(W(c.first));
      ASSERT_TRUE(root->GetStore()->InsertItem(W(c.first), item));
      held.push_back(item);
      auto below = std::make_shared<Archive::Header::Item>(static_cast<file_type>(0));
      below->SetName(W(u"x"));
      ASSERT_TRUE(root->GetStore()->InsertItem(Common::WString(W(c.first)) + W(u"/x"), below));
      held.push_back(below);
    }
    EXPECT_EQ(pit->IsLinuxNative(), c.expected);
  }
}

}  // namespace pit_test
