// Easy-volume holders: their extents, GUID, letter and user data, and how
// they copy and keep their data across a tree rebuild.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/easy_vol.h"
#include "fdisk/stddisk.h"
#include "fdisk/vol_handler.h"
#include "resizer/parameters.h"
#include "testing/classic_computer.h"
#include "testing/classic_vol_handler.h"
#include "testing/temp_dir.h"

namespace easy_vol_test {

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

// Two loaded disks whose ids the extents name.
class EasyVolumeFill : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      images.push_back(dir.Path() + "/d" + std::to_string(i) + ".img");
      ASSERT_EQ(std::system(("truncate -s 2M '" + images.back() + "'").c_str()), 0);
    }
    computer = std::make_unique<Testing::ClassicTestComputer>(images);
  }

  vol_location* OnDisks(unsigned int firstId, unsigned int secondId) {
    auto* locations = new vol_location[2];
    locations[0] = {firstId, 0, 2048, 100};
    locations[1] = {secondId, 0, 4096, 300};
    return locations;
  }

  Testing::TempDir dir;
  std::vector<std::string> images;
  std::unique_ptr<Testing::ClassicTestComputer> computer;
};

TEST_F(EasyVolumeFill, DescribesEveryExtentWithItsDiskNumber) {
  stddisk* a = computer->Disk(1);
  stddisk* b = computer->Disk(2);
  ASSERT_NE(a->GetNumber(), b->GetNumber());
  for (unsigned int scheme : {0x10u, 0x20u, 0x40u}) {
    SCOPED_TRACE(scheme);
    disk_easy_vol disk;
    holder_easy_vol v(&disk, 2, OnDisks(b->GetDiskId(), a->GetDiskId()), nullptr, scheme);
    ExtraPartitionParameters params;
    params.Primary = true;  // replaced with the rest of the record
    ASSERT_TRUE(v.Fill(params));
    EXPECT_EQ(params.PSType, scheme == 0x40 ? 0x20u : scheme);
    EXPECT_FALSE(params.Primary);
    EXPECT_EQ(params.Raid.Type, 0);
    ASSERT_EQ(params.Raid.MemberCount, 1u);
    ASSERT_NE(params.Raid.Members, nullptr);
    const RaidMember& member = params.Raid.Members[0];
    EXPECT_EQ(member.Value, 1u);
    ASSERT_EQ(member.ExtentCount, 2u);
    EXPECT_EQ(member.Extents[0].Start, 2048u);
    EXPECT_EQ(member.Extents[0].Size, 100u);
    EXPECT_EQ(member.Extents[0].DiskNumber, b->GetNumber());
    EXPECT_EQ(member.Extents[1].Start, 4096u);
    EXPECT_EQ(member.Extents[1].Size, 300u);
    EXPECT_EQ(member.Extents[1].DiskNumber, a->GetNumber());
    // The record owns its copy: the holder's temporaries are gone by now.
    FreeExtraPartitionParameters(params);
  }
}

TEST_F(EasyVolumeFill, SchemesWithoutExtentsCarryNoLayout) {
  disk_easy_vol disk;
  holder_easy_vol v(&disk, 2, OnDisks(computer->Disk(1)->GetDiskId(), computer->Disk(2)->GetDiskId()), nullptr, 8);
  ExtraPartitionParameters params;
  ASSERT_TRUE(v.Fill(params));
  EXPECT_EQ(params.PSType, 8u);
  EXPECT_EQ(params.Raid.Members, nullptr);
  EXPECT_EQ(params.Raid.MemberCount, 0u);
}

TEST_F(EasyVolumeFill, AnUnknownDiskOrNoExtentsLeaveTheRecordAlone) {
  disk_easy_vol disk;
  const unsigned int unknown = computer->Disk(2)->GetDiskId() + 1000;
  holder_easy_vol missing(&disk, 2, OnDisks(computer->Disk(1)->GetDiskId(), unknown), nullptr, 0x20);
  holder_easy_vol empty(&disk, 0, nullptr, nullptr, 0x20);
  for (const holder_easy_vol* v : {&missing, &empty}) {
    ExtraPartitionParameters params;
    params.PSType = 0x77;
    params.MbrType = 0x07;
    params.Raid.MemberCount = 9;
    EXPECT_FALSE(v->Fill(params));
    EXPECT_EQ(params.PSType, 0x77u);
    EXPECT_EQ(params.MbrType, 0x07);
    EXPECT_EQ(params.Raid.MemberCount, 9u);
    EXPECT_EQ(params.Raid.Members, nullptr);
  }
}

}  // namespace
