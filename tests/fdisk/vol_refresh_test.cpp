// The volume refresh of a plain computer: matching by physical location,
// the native refresh over the test platform's volumes (partitions, letters,
// easy volumes kept, replaced and dropped), the hooked refresh with its
// letters, the custom letters of Linux partitions and the letter setter.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fdisk/commit.h"
#include "fdisk/easy_vol.h"
#include "fdisk/os_letter_setter.h"
#include "fdisk/plain_computer.h"
#include "testing/classic_computer.h"
#include "testing/temp_dir.h"

namespace vol_refresh_test {

using Testing::ClassicTestComputer;
using Testing::ClassicTestVolHandler;

vol_location Loc(unsigned int diskId, unsigned int platform, unsigned long long first, unsigned long long count) {
  vol_location l;
  l.diskId = diskId;
  l.platformDiskNumber = platform;
  l.first = first;
  l.count = count;
  return l;
}

vol_location* Array(const std::vector<vol_location>& v) {
  auto* a = new vol_location[v.size()];
  std::copy(v.begin(), v.end(), a);
  return a;
}

std::vector<holder*> Partitions(stddisk* disk) {
  std::vector<holder*> out;
  ForEachTreeHolder(disk, nullptr, [&](holder* h) {
    if (h->IsPartition()) out.push_back(h);
  });
  return out;
}

std::vector<holder*> Holders(const holder_list& list) {
  std::vector<holder*> out;
  for (holder* h = list.GetFirst(); h; h = h->GetNext()) out.push_back(h);
  return out;
}

TEST(GuidOrder, FieldsThenTheLastEightBytesBigEndian) {
  const unsigned char zero[8] = {};
  const unsigned char low[8] = {0, 0, 0, 0, 0, 0, 0, 9};
  const unsigned char high[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  const FdiskGuid a = FdiskGuid::FromFields(0x1, 0, 0, zero);
  const FdiskGuid b = FdiskGuid::FromFields(0x100, 0, 0, zero);
  EXPECT_TRUE(GuidLess(a, b));  // byte order would put b first
  EXPECT_FALSE(GuidLess(b, a));
  EXPECT_TRUE(GuidLess(FdiskGuid::FromFields(7, 1, 0xFFFF, zero), FdiskGuid::FromFields(7, 2, 0, zero)));
  EXPECT_TRUE(GuidLess(FdiskGuid::FromFields(7, 1, 1, zero), FdiskGuid::FromFields(7, 1, 0x100, zero)));
  EXPECT_TRUE(GuidLess(FdiskGuid::FromFields(7, 1, 1, low), FdiskGuid::FromFields(7, 1, 1, high)));
  EXPECT_FALSE(GuidLess(a, a));
}

TEST(LocationMatch, OrderDisksAndCounts) {
  disk_easy_vol disk;
  const std::vector<vol_location> own = {Loc(5, 0, 100, 50), Loc(6, 0, 10, 20)};
  holder_easy_vol h(&disk, 2, Array(own), 70, nullptr, 0);
  struct Case {
    const char* what;
    std::vector<vol_location> locations;
    bool match;
  };
  const std::vector<Case> cases = {
      {"same", own, true},
      {"other order", {Loc(6, 0, 10, 20), Loc(5, 0, 100, 50)}, true},
      {"one short", {Loc(5, 0, 100, 50)}, false},
      {"other disk", {Loc(5, 0, 100, 50), Loc(7, 0, 10, 20)}, false},
      {"other size", {Loc(5, 0, 100, 51), Loc(6, 0, 10, 20)}, false},
      {"other start", {Loc(5, 0, 101, 50), Loc(6, 0, 10, 20)}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchHolder(&h, nullptr, static_cast<unsigned int>(c.locations.size()), c.locations.data(),
                          static_cast<Fdisk::PS::Type>(0)),
              c.match)
        << c.what;

  // Without a disk id the platform disk numbers decide, whatever the other
  // record's id.
  holder_easy_vol byNumber(&disk, 1, Array({Loc(0, 3, 8, 8)}), 8, nullptr, 0);
  const vol_location sameNumber = Loc(42, 3, 8, 8);
  const vol_location otherNumber = Loc(42, 4, 8, 8);
  EXPECT_TRUE(MatchHolder(&byNumber, nullptr, 1, &sameNumber, static_cast<Fdisk::PS::Type>(0)));
  EXPECT_FALSE(MatchHolder(&byNumber, nullptr, 1, &otherNumber, static_cast<Fdisk::PS::Type>(0)));

  // FindHolder passes over a holder whose handler names another device.
  holder_list list;
  auto* first = new holder_easy_vol(&disk, 1, Array({Loc(0, 3, 8, 8)}), 8, nullptr, 0);
  auto book = std::make_shared<Testing::PlatformLetterBook>();
  auto* handler = new ClassicTestVolHandler(book, 0);
  handler->SetDevice(0x801);
  first->SetVolHandler(handler);
  auto* second = new holder_easy_vol(&disk, 1, Array({Loc(0, 3, 8, 8)}), 8, nullptr, 0);
  list.AddLast(first);
  list.AddLast(second);
  const auto type = static_cast<Fdisk::PS::Type>(0);
  EXPECT_EQ(FindHolder(&list, nullptr, 1, &sameNumber, type, 0x801), first);
  EXPECT_EQ(FindHolder(&list, nullptr, 1, &sameNumber, type, 0x802), second);
  EXPECT_EQ(FindHolderById(second->GetId(), &list), second);
  EXPECT_EQ(FindHolderById(1, &list), nullptr);
  list.Clear();
}

class VolumeRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
  }

  // NTFS, Linux and FAT16 primaries.
  std::string Image(const std::string& name) {
    const std::string path = dir.Join(name);
    const std::string script =
        "label: dos\\nstart=2048, size=8192, type=7\\nstart=10240, size=8192, type=83\\n"
        "start=18432, size=8192, type=6\\n";
    EXPECT_EQ(Testing::RunShell("truncate -s 16M '" + path + "' && printf '" + script + "' | sfdisk -q '" + path +
                                "' >/dev/null 2>&1"),
              0);
    return path;
  }

  Testing::TempDir dir;
};

TEST_F(VolumeRefresh, NativePartitionsLettersAndEasyVolumes) {
  const std::string blank = dir.Join("gpt.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 4M '" + blank + "'"), 0);
  ClassicTestComputer computer({Image("a.img"), Image("b.img"), blank}, kStartupNativeVolumeRefresh, 0xFFFFFF);
  computer.CreateEasyVol();
  disk_easy_vol* easy = computer.GetEasyVolDisk();
  const std::vector<holder*> parts = Partitions(computer.Disk(1));
  ASSERT_EQ(parts.size(), 3u);
  const unsigned int disk2 = computer.Disk(2)->GetDiskId();

  ClassicTestVolHandler* ntfs = computer.AddVolume();
  ntfs->SetLocations({Loc(0, 1, 2048, 8192)}, 0);
  ntfs->SetPlatformLetter('C');
  ClassicTestVolHandler* fat = computer.AddVolume();
  fat->SetLocations({Loc(0, 1, 18432, 8192)}, 0);
  fat->SetPlatformLetter('E');
  ClassicTestVolHandler* spanned = computer.AddVolume();
  spanned->SetLocations({Loc(0, 2, 10240, 8192), Loc(0, 1, 10240, 8192)}, 0x40);
  spanned->SetPlatformLetter('F');
  // The protective entry of a GPT disk is no easy volume.
  computer.Disk(3)->SetUnsupPartStruc(0xEE);
  ClassicTestVolHandler* protective = computer.AddVolume();
  protective->SetLocations({Loc(0, 3, 1, 8191)}, 0);

  EXPECT_TRUE(computer.RefreshVolumes());
  EXPECT_EQ(parts[0]->GetVolHandler(), ntfs);
  EXPECT_EQ(parts[0]->GetVolLetter(), 'C');
  EXPECT_EQ(parts[2]->GetVolHandler(), fat);
  EXPECT_EQ(parts[2]->GetVolLetter(), 'E');
  EXPECT_EQ(parts[1]->GetVolHandler(), nullptr);
  EXPECT_EQ(ntfs->GetRefCount(), 2u);  // the platform's and the holder's
  EXPECT_EQ(fat->GetDiskBegin(), 18432u);
  EXPECT_EQ(fat->GetDiskId(), computer.Disk(1)->GetDiskId());
  // The platform counts from 'A'; the computer from 'C'.
  const unsigned int held = 1u << 0 | 1u << 2 | 1u << 3;
  EXPECT_EQ(computer.GetCurrentFreeLetters(), 0xFFFFFFu & ~held);
  EXPECT_EQ(computer.GetCommittedFreeLetters(), 0xFFFFFFu & ~held);

  const std::vector<holder*> orig = Holders(easy->GetOrigHolderList());
  const std::vector<holder*> cur = Holders(easy->GetHolderList());
  ASSERT_EQ(orig.size(), 1u);
  ASSERT_EQ(cur.size(), 1u);
  EXPECT_EQ(orig[0]->GetVolHandler(), spanned);
  EXPECT_EQ(cur[0]->GetVolHandler(), spanned);
  EXPECT_EQ(cur[0]->GetId(), orig[0]->GetId());
  EXPECT_EQ(cur[0]->GetVolLetter(), 'F');
  unsigned int count = 0;
  const vol_location* locations = nullptr;
  orig[0]->GetVolLocations(count, locations);
  ASSERT_EQ(count, 2u);
  // Platform numbers become the model's disk ids.
  EXPECT_EQ(locations[0].diskId, disk2);
  EXPECT_EQ(locations[0].platformDiskNumber, 0u);
  const unsigned int easyId = cur[0]->GetId();

  // Reported again: the same holders and handlers; a letter the platform
  // changed reaches the holder.
  ntfs->SetPlatformLetter('G');
  EXPECT_TRUE(computer.RefreshVolumes());
  EXPECT_EQ(parts[0]->GetVolLetter(), 'G');
  EXPECT_EQ(ntfs->GetRefCount(), 2u);
  ASSERT_EQ(easy->GetHolderList().GetLen(), 1u);
  EXPECT_EQ(easy->GetHolderList().GetFirst()->GetId(), easyId);
  EXPECT_EQ(easy->GetHolderList().GetFirst()->GetVolHandler(), spanned);
  EXPECT_EQ(easy->GetOrigHolderList().GetLen(), 1u);

  // A volume the platform no longer has leaves both lists; a partition
  // whose volume went loses its handler.
  computer.DropVolume(3);
  computer.DropVolume(1);
  EXPECT_TRUE(computer.RefreshVolumes());
  EXPECT_EQ(easy->GetHolderList().GetLen(), 0u);
  EXPECT_EQ(easy->GetOrigHolderList().GetLen(), 0u);
  EXPECT_EQ(parts[0]->GetVolHandler(), nullptr);
  EXPECT_EQ(parts[2]->GetVolHandler(), fat);
}

TEST_F(VolumeRefresh, NativeHandlerThatFailsIsOpenedAgainAndTheRestGetOwnHandlers) {
  ClassicTestComputer computer({Image("a.img")}, kStartupNativeVolumeRefresh, 0xFFFFFF);
  const std::vector<holder*> parts = Partitions(computer.Disk(1));
  ASSERT_EQ(parts.size(), 3u);
  ClassicTestVolHandler* ntfs = computer.AddVolume();
  ntfs->SetLocations({Loc(0, 1, 2048, 8192)}, 0);
  // A volume that starts where no partition does: the disk skipped it.
  ClassicTestVolHandler* stray = computer.AddVolume();
  stray->SetLocations({Loc(0, 1, 5000, 100)}, 0);
  computer.SetMakesHandlers(true);
  EXPECT_TRUE(computer.RefreshVolumes());
  EXPECT_TRUE(computer.Disk(1)->GetSkippedVolFlag());
  EXPECT_EQ(parts[0]->GetVolHandler(), ntfs);
  // Partitions without a platform volume get a handler of the computer.
  EXPECT_EQ(computer.HandlersMade(), 2u);
  ASSERT_NE(parts[1]->GetVolHandler(), nullptr);
  EXPECT_EQ(parts[1]->GetVolHandler()->GetIndex(), 0u);

  ntfs->SetFlagsFail(true);
  EXPECT_TRUE(computer.RefreshVolumes());
  EXPECT_EQ(parts[0]->GetVolHandler(), ntfs);
  EXPECT_EQ(ntfs->GetRefCount(), 2u);
}

TEST_F(VolumeRefresh, HookedHandlersLettersAndCustomLetters) {
  ClassicTestComputer computer({Image("a.img")}, 0, 0xFFFFFF);
  computer.SetMakesHandlers(true);
  const std::vector<holder*> parts = Partitions(computer.Disk(1));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]->GetLetter(letter_order_7), 'C');
  EXPECT_EQ(parts[2]->GetLetter(letter_order_7), 'D');

  // Without letters: every partition gets a handler, fresh each time.
  EXPECT_FALSE(computer.RefreshVolumes());
  EXPECT_EQ(computer.GetStartupFlags() & 0x22u, 0x22u);
  EXPECT_EQ(computer.HandlersMade(), 3u);
  vol_handler* first = parts[0]->GetVolHandler();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(static_cast<ClassicTestVolHandler*>(first)->Creates(), 1u);
  EXPECT_EQ(parts[0]->GetVolLetter(), kNoLetter);

  // With letters: the NT letters for NTFS and FAT, the lowest free one for
  // the Linux partition, and the change is seen against the mapping.
  unsigned int changes = 0;
  EXPECT_TRUE(computer.DetectHookedVolHandlersLetters(changes).IsSuccess());
  EXPECT_EQ(changes, 0x3u);
  EXPECT_EQ(parts[0]->GetVolLetter(), 'C');
  EXPECT_EQ(parts[2]->GetVolLetter(), 'D');
  EXPECT_EQ(parts[1]->GetVolLetter(), 'E');
  EXPECT_EQ(static_cast<ClassicTestVolHandler*>(parts[1]->GetVolHandler())->Letter(), 'E');
  EXPECT_EQ(computer.StartupCalls(), 1u);
  const unsigned int held = 0x7;  // C, D, E
  EXPECT_EQ(computer.GetCurrentFreeLetters(), 0xFFFFFFu & ~held);

  // The next refresh keeps the letters: no change against the new mapping.
  // Partitions with a handler get a fresh one.
  EXPECT_FALSE(computer.RefreshVolumes());
  EXPECT_EQ(computer.HandlersMade(), 6u);
  EXPECT_NE(parts[0]->GetVolHandler(), nullptr);
  changes = 0;
  EXPECT_TRUE(computer.DetectHookedVolHandlersLetters(changes).IsSuccess());
  EXPECT_EQ(changes, 0u);
  EXPECT_EQ(parts[0]->GetVolLetter(), 'C');
  EXPECT_EQ(parts[1]->GetVolLetter(), 'E');
  EXPECT_EQ(parts[2]->GetVolLetter(), 'D');

  // A handler that already holds its letter is not asked again.
  auto* ntfs = static_cast<ClassicTestVolHandler*>(parts[0]->GetVolHandler());
  const unsigned int sets = ntfs->LetterSets();
  EXPECT_TRUE(computer.DetectHookedVolHandlersLetters(changes).IsSuccess());
  EXPECT_EQ(ntfs->LetterSets(), sets);
}

TEST_F(VolumeRefresh, NoFreeLettersGiveNoLetters) {
  ClassicTestComputer computer({Image("a.img")}, 0, 0);
  computer.SetMakesHandlers(true);
  const std::vector<holder*> parts = Partitions(computer.Disk(1));
  ASSERT_EQ(parts.size(), 3u);
  for (holder* h : parts) h->SetVolHandler(nullptr);
  EXPECT_FALSE(computer.RefreshVolumesHooked(true));
  for (holder* h : parts) {
    ASSERT_NE(h->GetVolHandler(), nullptr);
    EXPECT_EQ(h->GetVolLetter(), kNoLetter);
  }
}

// Reserves 'C' and wants 'Q' for the FAT partition.
class TestSetter : public kiv::SingleOsLetterSetter {
 public:
  void FixFreeLetters(unsigned long& freeLetters) override { freeLetters &= ~1ul; }
  Common::Error Init(da_computer*) override {
    ++inits;
    return fail ? Common::Error(COMMON_LOCATION, 0x100401, "no system") : Common::Error();
  }
  Common::Error GetHolderLetter(holder* h, char& letter) override {
    letter = h == wanted ? 'Q' : 0;
    return Common::Error();
  }
  holder* wanted = nullptr;
  bool fail = false;
  int inits = 0;
};

TestSetter g_setter;
kiv::SingleOsLetterSetter* Provide() { return &g_setter; }

TEST_F(VolumeRefresh, TheSystemsLetterSetterTakesPart) {
  ClassicTestComputer computer({Image("a.img")}, 0, 0xFFFFFF);
  computer.SetMakesHandlers(true);
  const std::vector<holder*> parts = Partitions(computer.Disk(1));
  ASSERT_EQ(parts.size(), 3u);
  g_setter.wanted = parts[2];
  SetSingleOsLetterSetterProvider(&Provide);

  // A setter whose Init fails is not used.
  g_setter.fail = true;
  EXPECT_FALSE(computer.RefreshVolumesHooked(true));
  EXPECT_EQ(parts[2]->GetVolLetter(), 'D');
  EXPECT_EQ(computer.GetCurrentFreeLetters() & 1u, 0u);  // 'C' held by the NTFS volume

  for (holder* h : parts) h->SetVolHandler(nullptr);
  for (holder* h : parts) h->SetVolLetter(0);
  g_setter.fail = false;
  EXPECT_FALSE(computer.RefreshVolumesHooked(true));
  EXPECT_EQ(parts[2]->GetVolLetter(), 'Q');
  // 'C' is reserved by the system: NTFS moves to the next free letter.
  EXPECT_EQ(parts[0]->GetVolLetter(), 'D');
  EXPECT_EQ(parts[1]->GetVolLetter(), 'E');
  EXPECT_EQ(computer.GetCurrentFreeLetters() & 1u, 0u);
  SetSingleOsLetterSetterProvider(nullptr);
  g_setter.wanted = nullptr;
}

TEST_F(VolumeRefresh, ResetTakesTheCustomLettersBack) {
  ClassicTestComputer computer({Image("a.img")}, 0, 0xFFFFFF);
  computer.SetMakesHandlers(true);
  computer.CreateEasyVol();
  const std::vector<holder*> parts = Partitions(computer.Disk(1));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_FALSE(computer.RefreshVolumesHooked(true));
  ASSERT_EQ(parts[1]->GetVolLetter(), 'E');

  // An easy volume without a letter gets the lowest free one, in both lists.
  disk_easy_vol* easy = computer.GetEasyVolDisk();
  ClassicTestVolHandler* spanned = computer.AddVolume();
  spanned->AddRef();
  auto* orig = new holder_easy_vol(easy, 1, Array({Loc(0, 1, 10240, 8192)}), spanned, 0x40);
  easy->GetOrigHolderList().AddLast(orig);
  easy->GetHolderList().AddLast(orig->Clone());
  computer.SetupCustomLetters(nullptr);
  EXPECT_EQ(orig->GetVolLetter(), 'F');
  EXPECT_EQ(easy->GetHolderList().GetFirst()->GetVolLetter(), 'F');
  EXPECT_EQ(spanned->Letter(), 'F');

  computer.ResetCustomLetters(nullptr);
  auto* linuxVolume = static_cast<ClassicTestVolHandler*>(parts[1]->GetVolHandler());
  EXPECT_EQ(linuxVolume->Letter(), 0);
  EXPECT_EQ(spanned->Letter(), 0);
  // NTFS keeps its letter; the platform's letters are read again.
  EXPECT_EQ(static_cast<ClassicTestVolHandler*>(parts[0]->GetVolHandler())->Letter(), 'C');
  EXPECT_EQ(computer.GetCurrentFreeLetters(), 0xFFFFFFu & ~0x3u);
  EXPECT_EQ(computer.GetCommittedFreeLetters(), 0xFFFFFFu & ~0x3u);
}

}  // namespace
