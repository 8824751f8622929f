// Easy-volume holders: their extents, GUID, letter and user data, and how
// they copy and keep their data across a tree rebuild.

#include <gtest/gtest.h>

#include <memory>

#include "fdisk/easy_vol.h"
#include "fdisk/stddisk.h"
#include "fdisk/vol_handler.h"
#include "testing/classic_vol_handler.h"

namespace {

class LetteredHandler : public Testing::ScriptedVolHandler {
 public:
  LetteredHandler(char letter, const FdiskGuid* guid) : m_letter(letter), m_guid(guid) {
    SetDiskParamsBase(512, 2047, Fdisk::Locus());
  }
  Common::Error VolGetLetter(char& letter) const override {
    letter = m_letter;
    return Common::Error();
  }
  Common::Error VolGetGuid(const FdiskGuid*& guid) const override {
    guid = m_guid;
    return Common::Error();
  }

 private:
  char m_letter;
  const FdiskGuid* m_guid;
};

struct Data : user_holder_data {
  explicit Data(int v) : value(v) {}
  std::shared_ptr<user_holder_data> Clone() const override { return std::make_shared<Data>(value); }
  int value;
};

vol_location* Extents(unsigned int n) {
  auto* locations = new vol_location[n];
  for (unsigned int i = 0; i < n; ++i) locations[i] = {i + 1, 0, 100ull * i, 50};
  return locations;
}

TEST(EasyVolume, WithoutHandler) {
  disk_easy_vol disk;
  holder_easy_vol* v = new holder_easy_vol(&disk, 2, Extents(2), nullptr, 0x20);
  EXPECT_EQ(v->GetSize(), 0u);
  EXPECT_EQ(v->GetStart(), 0u);
  EXPECT_EQ(v->GetPartVolGuid(), nullptr);
  EXPECT_EQ(v->GetIoDisk(), nullptr);
  EXPECT_EQ(v->GetPartitionType(), 0);
  EXPECT_TRUE(v->IsEasyVol());
  EXPECT_EQ(v->GetId() % 2, 1u);
  unsigned int count = 0;
  const vol_location* locations = nullptr;
  v->GetVolLocations(count, locations);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(locations[1].diskId, 2u);
  EXPECT_EQ(locations[1].first, 100u);
  disk.GetHolderList().AddLast(v);
  delete v;
  EXPECT_EQ(disk.GetHolderList().GetLen(), 0u);
}

TEST(EasyVolume, FromAHandlerAndCloned) {
  disk_easy_vol disk;
  FdiskGuid guid;
  reinterpret_cast<unsigned char*>(&guid)[0] = 0x42;
  auto* handler = new LetteredHandler('E', &guid);
  holder_easy_vol v(&disk, 1, Extents(1), handler, 0x40);
  EXPECT_EQ(v.GetSize(), 2048u);
  EXPECT_EQ(v.GetVolLetter(), 'E');
  ASSERT_NE(v.GetPartVolGuid(), nullptr);
  EXPECT_NE(v.GetPartVolGuid(), &guid);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(v.GetPartVolGuid())[0], 0x42);
  EXPECT_EQ(v.GetIoDisk(), handler);

  std::unique_ptr<holder> copy(v.Clone());
  EXPECT_EQ(handler->GetRefCount(), 2u);
  EXPECT_EQ(copy->GetVolHandler(), handler);
  EXPECT_EQ(copy->GetVolLetter(), 'E');
  EXPECT_EQ(dynamic_cast<holder_easy_vol*>(copy.get())->GetSavedLetter(), 'E');
  EXPECT_EQ(copy->GetId(), v.GetId());
  copy.reset();
  EXPECT_EQ(handler->GetRefCount(), 1u);
}

TEST(EasyVolume, SavedDataSurvivesTwoRestores) {
  disk_easy_vol disk;
  holder_easy_vol v(&disk, 1, Extents(1), 10, nullptr, 0);
  v.SetVolLetter('F');
  v.SetUserData(std::make_shared<Data>(7));
  v.CloneEvData(false);
  v.SetVolLetter('G');
  v.SetUserData(nullptr);
  v.CloneEvData(true);
  EXPECT_EQ(v.GetVolLetter(), 'F');
  std::shared_ptr<user_holder_data> first = v.GetUserData();
  v.CloneEvData(true);
  std::shared_ptr<user_holder_data> second = v.GetUserData();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_EQ(static_cast<Data*>(second.get())->value, 7);
}

}  // namespace
