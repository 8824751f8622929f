#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/named_vars.h"

namespace named_vars_test {

namespace NV = Fdisk::NamedVars;
namespace Key = Fdisk::NamedVars::Key;

// The code of what `f` throws, 0 when it returns.
unsigned int ThrownCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const NV::Error& e) {
    return e.GetCode() | 0x80000000u;  // marks the named-variable class
  } catch (const Fdisk::Error& e) {
    return e.GetCode();
  }
  return 0;
}
constexpr unsigned int kAsNamedVarsError = 0x80000000u;

TEST(FdiskNamedVars, ReadRulesByTypeAndPresence) {
  NV::VarContainer bag;
  ASSERT_TRUE(bag.Set(Key::DiskID, 7u).IsSuccess());
  ASSERT_TRUE(bag.Set(Key::Start, 2048ull).IsSuccess());
  ASSERT_TRUE(bag.Set(Key::Model, std::string("disk")).IsSuccess());

  struct Case {
    const char* what;
    std::function<void()> read;
    unsigned int thrown;
  };
  const NV::TagT<int> diskIdAsInt("DiskID");
  const NV::TagT<unsigned long long> diskIdAsU64("DiskID");
  const NV::TagT<Common::WString> modelAsWide("Model");
  const std::vector<Case> cases = {
      {"verified, right type", [&] { EXPECT_EQ(NV::GetVerified(bag, Key::DiskID), 7u); }, 0},
      {"verified as int", [&] { (void)NV::GetVerified(bag, diskIdAsInt); }, 0x100802 | kAsNamedVarsError},
      {"verified as u64", [&] { (void)NV::GetVerified(bag, diskIdAsU64); }, 0x100802 | kAsNamedVarsError},
      {"verified byte string as UTF-16", [&] { (void)NV::GetVerified(bag, modelAsWide); },
       0x100802 | kAsNamedVarsError},
      {"verified absent", [&] { (void)NV::GetVerified(bag, Key::PortionID); }, 0x101C03},
      {"optional absent", [&] { EXPECT_EQ(NV::GetOptional(bag, Key::PortionID, 5), 5u); }, 0},
      {"optional present", [&] { EXPECT_EQ(NV::GetOptional(bag, Key::Start, 1), 2048ull); }, 0},
      {"optional of another type", [&] { (void)NV::GetOptional(bag, diskIdAsInt, 1); },
       0x100802 | kAsNamedVarsError},
      {"direct absent", [&] { (void)NV::Get(bag, Key::PortionID); }, 0x100803 | kAsNamedVarsError},
      {"direct wrong type", [&] { (void)NV::Get<int>(bag, std::string("DiskID")); },
       0x100802 | kAsNamedVarsError},
      {"direct right type", [&] { EXPECT_EQ(NV::Get(bag, Key::Model), "disk"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ThrownCode(c.read), c.thrown);
  }
  // The optional read of an absent key inserts nothing.
  EXPECT_FALSE(bag.Contains("PortionID"));
  EXPECT_EQ(bag.GetMap().size(), 3u);
}

TEST(FdiskNamedVars, SetReplacesTheTypeAndKeepsReadOnlyEntries) {
  NV::VarContainer bag;
  ASSERT_TRUE(bag.Set(Key::Type, 7u).IsSuccess());
  ASSERT_TRUE(bag.Set("Type", "text").IsSuccess());
  EXPECT_EQ(NV::Get<std::string>(bag, std::string("Type")), "text");
  EXPECT_EQ(ThrownCode([&] { (void)NV::Get(bag, Key::Type); }), 0x100802 | kAsNamedVarsError);

  const NV::TagT<unsigned int> locked("Locked", 1);
  ASSERT_TRUE(bag.Set(locked, 1u).IsSuccess());
  NV::Error refused = bag.Set(locked, 2u);
  EXPECT_EQ(refused.GetCode(), 0x100801u);
  EXPECT_EQ(Common::WStringToUtf8(refused.GetText()), "Attempt to change read-only named var");
  EXPECT_EQ(bag.Set("Locked", std::string("x")).GetCode(), 0x100801u);
  EXPECT_EQ(NV::Get(bag, locked), 1u);
  EXPECT_EQ(ThrownCode([&] { NV::ThrowIfFailed(bag.Set(locked, 3u)); }), 0x100801 | kAsNamedVarsError);

  // A copy is deep: changing it leaves the source alone.
  NV::VarContainer copy = bag;
  ASSERT_TRUE(copy.Set("Type", std::string("other")).IsSuccess());
  EXPECT_EQ(NV::Get<std::string>(bag, std::string("Type")), "text");
  EXPECT_EQ(NV::Get<std::string>(copy, std::string("Type")), "other");
  EXPECT_EQ(NV::Get(copy, locked), 1u);
}

TEST(FdiskNamedVars, ValueTypesOfTheVocabularyRoundTrip) {
  NV::VarContainer bag;
  Fdisk::Guid guid;
  ASSERT_TRUE(Common::Text2Guid(guid, "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"));
  std::deque<Fdisk::LdmOpRequest> requests(2);
  requests[1].diskId = 4;
  ASSERT_TRUE(bag.Set(Key::PartitionType, guid).IsSuccess());
  ASSERT_TRUE(bag.Set(Key::AdvancedLocus, Fdisk::AdvancedLocus(63, 254, 16777215)).IsSuccess());
  ASSERT_TRUE(bag.Set(Key::FS, FsType::kNtfs).IsSuccess());
  ASSERT_TRUE(bag.Set(Key::OpRequest, requests).IsSuccess());
  ASSERT_TRUE(bag.Set(Key::FriendlyName, Common::ToWString(u"Basic data")).IsSuccess());
  ASSERT_TRUE(bag.Set(Key::BlockSize, static_cast<unsigned char>(8)).IsSuccess());
  EXPECT_EQ(NV::GetVerified(bag, Key::PartitionType), guid);
  EXPECT_EQ(NV::GetVerified(bag, Key::AdvancedLocus).GetLocus().cylinder, 1044u);
  EXPECT_EQ(NV::GetVerified(bag, Key::FS), FsType::kNtfs);
  EXPECT_EQ(NV::GetVerified(bag, Key::OpRequest).at(1).diskId, 4u);
  EXPECT_EQ(NV::GetVerified(bag, Key::FriendlyName), Common::ToWString(u"Basic data"));
  EXPECT_EQ(NV::GetVerified(bag, Key::BlockSize), 8);
  // A default entry of the map is an int named "" with value 0.
  NV::Var var;
  EXPECT_EQ(var.Get().Type(), typeid(int));
  EXPECT_EQ(var.Get().Name(), "");
  EXPECT_EQ(*static_cast<int*>(var.Get().RawData()), 0);
}

}  // namespace
