// The Safenook's volume names and its ring of archive numbers, as tables:
// names made and parsed (case, file-archive prefix, volume digits up to the
// 32-bit bound), the index built from names with its walks and visitors,
// and the newest archive of a ring that has wrapped.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "processor/backup/servpart.h"
#include "processor/backup/servpart_names.h"

namespace servpart_names_test {

using DaProcessor::ArchiveStorage;
using DaProcessor::VolumeInfo;

std::string Name(unsigned int type, unsigned int index, unsigned int volume) {
  const auto info = VolumeInfo::Create(type, index, volume);
  return info ? Common::WStringToUtf8(info->GetName()) : "<none>";
}

// "type index volume", or "rejected".
std::string Parse(const std::string& name) {
  const Common::WString wide = Common::Utf8ToWString(name);
  const auto info = VolumeInfo::Create(wide.c_str());
  if (!info) return "rejected";
  return std::to_string(info->type) + " " + std::to_string(info->archiveIndex) + " " + std::to_string(info->volume);
}

TEST(SafenookNames, NamesAreMadeFromTypeIndexAndVolume) {
  EXPECT_EQ(Name(0, 0, 0), "AAA.KAF");
  EXPECT_EQ(Name(0, 27, 2), "ABB2.KAF");
  EXPECT_EQ(Name(1, 0, 0), "FAAA.KAF");
  EXPECT_EQ(Name(1, 17575, 12), "FZZZ12.KAF");
  EXPECT_EQ(Name(1, 26, 0), "FABA.KAF");
  EXPECT_EQ(Name(0, 17575, 0), "ZZZ.KAF");
  EXPECT_EQ(Name(2, 0, 0), "<none>");
  EXPECT_EQ(Name(0, 17576, 0), "<none>");
  EXPECT_EQ(VolumeInfo::GetMaxArchiveCount(), 17576u);
}

TEST(SafenookNames, ParsingFollowsTheFormAndRejectsEverythingElse) {
  const struct {
    const char* name;
    const char* result;
  } cases[] = {
      {"aab2.kaf", "0 1 2"},
      {"FAAB.KAF", "1 1 0"},
      {"FAB.KAF", "0 3381 0"},
      {"AAA1.KAF", "0 0 1"},
      {"FZZZ12.KAF", "1 17575 12"},
      {"fabc.Kaf", "1 28 0"},
      {"AAA4294967289.KAF", "0 0 4294967289"},
      {"GAAB.KAF", "rejected"},
      {"AAA0.KAF", "rejected"},
      {"AAA.KAF2", "rejected"},
      {"AAA.KA", "rejected"},
      {"AA.KAF", "rejected"},
      {"", "rejected"},
      {"A", "rejected"},
      {"AAA", "rejected"},
      {"AAA.", "rejected"},
      {"AAA.KAFX", "rejected"},
      {"AAA,KAF", "rejected"},
      {"A1A.KAF", "rejected"},
      // The number stops growing at 429496729: the digit after it stands
      // where the point belongs.
      {"AAA4294967290.KAF", "rejected"},
      {"AAA42949672900.KAF", "rejected"},
      {"AAA99999999999.KAF", "rejected"},
      {"AAA.KAF.KAF", "rejected"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.name), c.result) << c.name;
}

TEST(SafenookNames, OnlyTheLowByteOfTheIndexLettersCountsButTheFourthLetterIsReadWhole) {
  // U+0141 has the low byte 0x41 ('A'): as one of the first three units it
  // reads as that letter.
  const unsigned short lowByte[] = {0x0141, u'A', u'B', u'.', u'K', u'A', u'F', 0};
  auto info = VolumeInfo::Create(lowByte);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->archiveIndex, 1u);
  // As the fourth unit after an F it is no letter, so the name is type 0
  // with a letter where the point must be.
  const unsigned short fourth[] = {u'F', u'A', u'A', 0x0142, u'.', u'K', u'A', u'F', 0};
  EXPECT_FALSE(VolumeInfo::Create(fourth));
  // A unit above the Latin range is never the point.
  const unsigned short point[] = {u'A', u'A', u'A', 0x012E, u'K', u'A', u'F', 0};
  EXPECT_FALSE(VolumeInfo::Create(point));
  EXPECT_FALSE(VolumeInfo::Create(static_cast<const unsigned short*>(nullptr)));
}

ArchiveStorage StorageOf(const std::vector<std::pair<unsigned int, unsigned int>>& volumes) {
  ArchiveStorage storage;
  for (const auto& [index, volume] : volumes) storage.AddVolumeInfo(*VolumeInfo::Create(0, index, volume));
  return storage;
}

std::vector<unsigned int> Visited(ArchiveStorage& storage, unsigned int start) {
  DaProcessor::ArchiveIndexesExtractor extractor;
  EXPECT_TRUE(storage.ForEachArchive(extractor, start));
  std::vector<unsigned int> out;
  for (const auto& handle : extractor.handles) out.push_back(handle->ArchiveIndex());
  return out;
}

TEST(SafenookIndex, VolumesAreAddedOnceAndAnArchiveGoesWithItsLastVolume) {
  ArchiveStorage storage;
  const auto first = VolumeInfo::Create(0, 3, 0);
  EXPECT_TRUE(storage.AddVolumeInfo(*first));
  EXPECT_FALSE(storage.AddVolumeInfo(*first));
  EXPECT_TRUE(storage.AddVolumeInfo(*VolumeInfo::Create(0, 3, 2)));
  auto handle = storage.GetArchiveIndexProxy(3);
  ASSERT_TRUE(handle);
  EXPECT_EQ(storage.GetIncrementCount(*handle), 2u);
  EXPECT_EQ(storage.GetIncrementCount(storage.End()), 0u);
  EXPECT_FALSE(storage.GetArchiveIndexProxy(4));
  EXPECT_FALSE(storage.RemoveVolumeInfo(4, 0));
  EXPECT_FALSE(storage.RemoveVolumeInfo(3, 1));
  EXPECT_TRUE(storage.RemoveVolumeInfo(3, 0));
  EXPECT_TRUE(storage.GetVolumeInfo(3, 2));
  EXPECT_FALSE(storage.GetVolumeInfo(3, 0));
  EXPECT_TRUE(storage.RemoveVolumeInfo(3, 2));
  EXPECT_TRUE(storage.Empty());
  EXPECT_EQ(Visited(storage, 0), std::vector<unsigned int>{});
}

TEST(SafenookIndex, WalksWrapAroundTheRingAndTheVisitorsFindTheirEnds) {
  ArchiveStorage storage = StorageOf({{2, 0}, {4, 0}, {7, 0}, {9, 0}});
  EXPECT_EQ(Visited(storage, 5), (std::vector<unsigned int>{7, 9, 2, 4}));
  EXPECT_EQ(Visited(storage, 0), (std::vector<unsigned int>{2, 4, 7, 9}));
  EXPECT_EQ(Visited(storage, 9), (std::vector<unsigned int>{9, 2, 4, 7}));
  DaProcessor::FirstArchiveFinder first;
  EXPECT_FALSE(storage.ForEachArchive(first, 10));
  ASSERT_TRUE(first.found);
  EXPECT_EQ(first.found->ArchiveIndex(), 2u);

  ArchiveStorage ring = StorageOf({{0, 0}, {1, 0}, {2, 0}, {17574, 0}, {17575, 0}});
  DaProcessor::LastArchiveFinder last;
  EXPECT_TRUE(ring.ForEachArchive(last, 0));
  EXPECT_EQ(last.values, (std::vector<unsigned int>{0, 17575, 2, 17572}));

  // Of equal gaps the later one wins.
  ArchiveStorage even = StorageOf({{0, 0}, {5, 0}, {10, 0}});
  DaProcessor::LastArchiveFinder equal;
  even.ForEachArchive(equal, 0);
  EXPECT_EQ(equal.values, (std::vector<unsigned int>{0, 10, 5, 5}));

  const auto checked = [](const std::vector<unsigned int>& volumes) {
    ArchiveStorage s;
    for (unsigned int v : volumes) s.AddVolumeInfo(*VolumeInfo::Create(0, 0, v));
    DaProcessor::IncrementChecker checker;
    EXPECT_TRUE(s.ForEachIncrement(*s.GetArchiveIndexProxy(0), checker, 0));
    return checker.numbers;
  };
  EXPECT_EQ(checked({0, 2, 3, 4}), (std::vector<unsigned int>{0, 2, 4}));
  EXPECT_EQ(checked({0}), (std::vector<unsigned int>{0}));
  DaProcessor::IncrementChecker none;
  EXPECT_FALSE(storage.ForEachIncrement(storage.End(), none, 0));
}

// The partition index of a list of names, through the scan's own rules.
class NamedIndex : public DaProcessor::ServicePartitionRO {
 public:
  explicit NamedIndex(const std::vector<std::string>& names) : ServicePartitionRO(nullptr) {
    for (const std::string& name : names) {
      const Common::WString wide = Common::Utf8ToWString(name);
      if (const auto info = VolumeInfo::Create(wide.c_str())) Storage(info->type)->AddVolumeInfo(*info);
    }
    UpdateLastArchiveIndexes();
  }
  // "first last", or "fails".
  std::string Bounds(unsigned int index) {
    ArchiveStorage& storage = *Storage(0);
    const auto handle = storage.GetArchiveIndexProxy(index);
    unsigned int first = 0, last = 0;
    if (!handle || !GetIncrementBounds(storage, *handle, first, last)) return "fails";
    return std::to_string(first) + " " + std::to_string(last);
  }
};

TEST(SafenookIndex, TheNewestArchiveIsFoundAcrossTheWrap) {
  const struct {
    std::vector<std::string> names;
    unsigned int newestImage;
    unsigned int newestFile;
  } cases[] = {
      {{}, 0, 0},
      {{"AAA.KAF", "AAB.KAF", "ZZZ.KAF"}, 1, 0},
      {{"AAA.KAF", "AAB.KAF", "AAC.KAF"}, 2, 0},
      {{"ZZZ.KAF"}, 17575, 0},
      {{"FAAC.KAF", "FZZY.KAF", "AAD.KAF", "readme.txt"}, 3, 2},
      {{"AAA.KAF", "AAZ.KAF"}, 25, 0},
  };
  for (const auto& c : cases) {
    NamedIndex index(c.names);
    EXPECT_EQ(index.NewestArchiveIndex(0), c.newestImage) << c.names.size();
    EXPECT_EQ(index.NewestArchiveIndex(1), c.newestFile) << c.names.size();
  }
  NamedIndex wrapped({"AAA.KAF", "AAB.KAF", "ZZZ.KAF"});
  EXPECT_EQ(Visited(*wrapped.Storage(0), wrapped.NewestArchiveIndex(0) + 1),
            (std::vector<unsigned int>{17575, 0, 1}));
}

TEST(SafenookIndex, AnArchiveOpensThroughItsLastVolumeOnlyWithoutGaps) {
  const struct {
    std::vector<std::string> names;
    const char* bounds;
  } cases[] = {
      {{"AAA.KAF", "AAA2.KAF", "AAA3.KAF"}, "0 3"},
      {{"AAA.KAF", "AAA2.KAF"}, "0 2"},
      {{"AAA.KAF", "AAA2.KAF", "AAA4.KAF"}, "0 2"},
      {{"AAA1.KAF", "AAA2.KAF", "AAA3.KAF"}, "1 3"},
      {{"AAA.KAF"}, "0 0"},
      {{"AAA.KAF", "AAA3.KAF"}, "0 0"},
      {{"AAA2.KAF", "AAA3.KAF"}, "fails"},
  };
  for (const auto& c : cases) EXPECT_EQ(NamedIndex(c.names).Bounds(0), c.bounds) << c.names.back();
}

TEST(SafenookPoints, HiddenGuidsCarryTheArchiveValueAndThePointIndex) {
  unsigned char guid[16];
  DaProcessor::PointInTimeInfo::GenerateGUIDForHiddenArchive(0x0102030405060708ull, 0x0A0B0C0Du, guid);
  const unsigned char expected[16] = {8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A};
  EXPECT_EQ(std::vector<unsigned char>(guid, guid + 16), std::vector<unsigned char>(expected, expected + 16));

  DaProcessor::PointInTimeInfo a, b;
  a.time = 5;
  b.time = 7;
  EXPECT_TRUE(DaProcessor::PointInTimeInfoCompareByTime(a, b));
  EXPECT_FALSE(DaProcessor::PointInTimeInfoCompareByTime(b, a));
  EXPECT_FALSE(DaProcessor::PointInTimeInfoCompareByTime(a, a));

  std::vector<DaProcessor::PointInTimeInfo> list(2);
  DaProcessor::PointInTimeInfo::GenerateGUIDForHiddenArchive(9, 1, list[0].hiddenGuid);
  list[0].index = 1;
  DaProcessor::PointInTimeInfo::GenerateGUIDForHiddenArchive(9, 2, list[1].hiddenGuid);
  list[1].index = 2;
  bool found = false;
  EXPECT_EQ(DaProcessor::GetIndexForHiddenArchiveGUID(list[1].hiddenGuid, list, &found), 2u);
  EXPECT_TRUE(found);
  unsigned char other[16];
  DaProcessor::PointInTimeInfo::GenerateGUIDForHiddenArchive(9, 3, other);
  EXPECT_EQ(DaProcessor::GetIndexForHiddenArchiveGUID(other, list, &found), 0u);
  EXPECT_FALSE(found);
}

}  // namespace servpart_names_test
