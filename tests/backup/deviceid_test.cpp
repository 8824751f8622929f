// Recorder ids: the text written for each kind, and finding the recorder
// again after its path or the order of the drives changed.

#include "backup/deviceid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace deviceid_test {

// `from` cut to the field, always ended by a nul.
template <std::size_t N>
void CopyText(char (&to)[N], const char* from) {
  const std::size_t n = std::min(std::strlen(from), N - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

RecorderInfo Recorder(std::uint32_t kind, const char* device, const char16_t* name, bool nameNotInId,
                      const char* vendor, const char* product, const char* revision) {
  RecorderInfo info{};
  info.kind = kind;
  CopyText(info.device, device);
  for (std::size_t i = 0; name[i] != 0 && i + 1 < sizeof info.name / 2; ++i) info.name[i] = name[i];
  info.name_not_in_id = nameNotInId ? 1 : 0;
  CopyText(info.vendor, vendor);
  CopyText(info.product, product);
  CopyText(info.revision, revision);
  return info;
}

std::u16string Id(const RecorderInfo& info) {
  unsigned short buffer[kRecorderIdUnits];
  GetRecorderID(buffer, info);
  return std::u16string(reinterpret_cast<const char16_t*>(buffer));
}

const unsigned short* Units(const std::u16string& text) { return reinterpret_cast<const unsigned short*>(text.c_str()); }

TEST(RecorderIds, TheTextOfEachKind) {
  struct {
    RecorderInfo info;
    std::u16string id;
  } cases[] = {
      {Recorder(kRecorderOptical, "-dev=/dev/sr0", u"CDRW0:/", true, "ACME", "BurnMaster 9000", "1.02"),
       u"\\cdrecorder\\-dev=/dev/sr0||ACME\\BurnMaster 9000 1.02|"},
      {Recorder(kRecorderTape, "/dev/nst0", u"", false, "HP", "Ultrium 6-SCSI", ""), u"\\taperecorder\\/dev/nst0||HP\\Ultrium 6-SCSI|"},
      {Recorder(kRecorderVaultrel, "server", u"place", false, "V", "P", "R"), u"\\vaultrel\\server|place|V\\P R|"},
      {Recorder(kRecorderTape, "/dev/nst1", u"", false, "A|B", "X", ""), u"\\taperecorder\\/dev/nst1||A_B\\X|"},
      {Recorder(kRecorderOpticalReader, "-dev=/dev/sr1", u"CD0:/", true, "R", "O", ""), u""},
  };
  for (const auto& c : cases) EXPECT_EQ(Id(c.info), c.id);
}

TEST(RecorderIds, FindingScoresDeviceNameAndModel) {
  const RecorderInfo named = Recorder(kRecorderTape, "/dev/nst0", u"shelf", false, "HP", "Ultrium", "G1");
  const std::u16string id = Id(named) + u"archive.kst";
  RecorderInfo moved = named;
  std::strcpy(moved.device, "/dev/nst3");
  EXPECT_EQ(CompareRecorderID(moved, Units(id)), 13);
  moved.name_not_in_id = 1;
  EXPECT_EQ(CompareRecorderID(moved, Units(id)), 5);
  EXPECT_EQ(CompareRecorderID(named, Units(id)), 15);
  RecorderInfo optical = named;
  optical.kind = kRecorderOptical;
  EXPECT_EQ(CompareRecorderID(optical, Units(id)), 0);

  // Two identical drives: the one on the same path wins; on equal scores
  // the first.
  RecorderInfo twinA = Recorder(kRecorderTape, "/dev/nst1", u"", false, "HP", "Ultrium", "G1");
  RecorderInfo twinB = Recorder(kRecorderTape, "/dev/nst0", u"", false, "HP", "Ultrium", "G1");
  const std::u16string twinId = Id(twinB) + u"x.kst";
  const unsigned short* at = Units(twinId);
  RecorderList list{twinA, twinB};
  EXPECT_EQ(FindRecorderByID(at, list), &list[1]);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(at)), u"x.kst");
  RecorderInfo twinC = twinA;
  std::strcpy(twinC.device, "/dev/nst7");
  list = {twinA, twinC};
  at = Units(twinId);
  EXPECT_EQ(FindRecorderByID(at, list), &list[0]);

  // A "|" in the vendor is written as "_" and still matches.
  const RecorderInfo barred = Recorder(kRecorderTape, "/dev/nst2", u"", false, "A|B", "X", "");
  const std::u16string barredId = Id(barred);
  at = Units(barredId);
  RecorderList one{barred};
  EXPECT_EQ(FindRecorderByID(at, one), &one[0]);

  // Fewer than three "|": null, with the id at its end.
  const std::u16string cut = u"\\taperecorder\\/dev/nst0|only";
  at = Units(cut);
  EXPECT_EQ(FindRecorderByID(at, one), nullptr);
  EXPECT_EQ(*at, 0);
  const std::u16string none = u"\\cdrecorder\\-dev=/dev/sr9||Z\\Z|f";
  at = Units(none);
  EXPECT_EQ(FindRecorderByID(at, one), nullptr);
  RecorderList empty;
  at = Units(none);
  EXPECT_EQ(FindRecorderByID(at, empty), nullptr);
  EXPECT_EQ(at, Units(none));
}

}  // namespace
