// Plain and local computers: ids, the local computer, the couple computer in
// the engine's real stage and the platform's disk set.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fdisk/commit.h"
#include "fdisk/holder.h"
#include "fdisk/computer_list.h"
#include "fdisk/plain_computer.h"
#include "fdisk/refresh.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/master.h"
#include "testing/classic_computer.h"
#include "testing/temp_dir.h"

namespace plain_computer_test {

using Testing::ClassicTestComputer;

std::string BlankImage(Testing::TempDir& dir, const std::string& name) {
  const std::string path = dir.Join(name);
  EXPECT_EQ(Testing::RunShell("truncate -s 4M '" + path + "'"), 0);
  return path;
}

class TestLocalComputer : public local_computer {
 public:
  static inline int made = 0;
  static local_computer* Make() {
    ++made;
    return new TestLocalComputer;
  }
  Common::Error PlatformCleanup() override {
    ++cleanups;
    return Common::Error();
  }
  void StopNotifications() override {}
  Common::Error SbGetDiskCnt(unsigned int& count) override {
    count = 0;
    return Common::Error();
  }
  Common::Error SbGetVolumeCnt(unsigned int& count) override {
    count = 0;
    return Common::Error();
  }
  int cleanups = 0;
};

bool g_uefi = false;
bool Uefi() { return g_uefi; }

TEST(PlainComputer, IdsFollowTheCounter) {
  SetComputerNewID(10);
  ClassicTestComputer a({});
  ClassicTestComputer b({});
  EXPECT_EQ(a.GetId(), 11u);
  EXPECT_EQ(b.GetId(), 12u);
  EXPECT_EQ(b.GetOrdinal(), a.GetOrdinal() + 1);
  EXPECT_EQ(a.GetPlatformState(), kPlatformStateReady);
  EXPECT_TRUE(a.IsReadWrite());
  EXPECT_FALSE(IsComputerLocal(&a));
  EXPECT_FALSE(IsComputerLocal(nullptr));
  // No couple computer: no group, and the group GUID reads as zeros.
  EXPECT_EQ(a.GetCoupleComputer(), nullptr);
  unsigned char* guid = a.GetPrimaryGroupGuid();
  EXPECT_EQ(std::vector<unsigned char>(guid, guid + 16), std::vector<unsigned char>(16, 0));
  delete[] guid;
}

TEST(PlainComputer, CoupleComputerInTheRealStage) {
  const int uses = Fdisk::Master::UseCount();
  {
    ClassicTestComputer computer({});
    computer.StartCoupleComputer();
    const unsigned int id = computer.GetCoupleComputerId();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(Fdisk::Master::UseCount(), uses + 1);
    Fdisk::Master* master = Fdisk::Master::Instance();
    Fdisk::Stage& stage = master->GetStage(master->GetRealStageId());
    EXPECT_EQ(computer.GetCoupleComputer(), &stage.GetComputer(id));
    // Without the bridge the engine creates nothing.
    void* none = nullptr;
    unsigned int noneSize = 0;
    EXPECT_EQ(computer.CreatePartition(nullptr, 0, &none, noneSize).GetCode(), 0x100401u);
    // Started once only.
    computer.StartCoupleComputer();
    EXPECT_EQ(computer.GetCoupleComputerId(), id);

    // Gone from the stage behind the computer's back.
    stage.CloseComputer(id);
    try {
      (void)computer.GetCoupleComputer();
      ADD_FAILURE() << "no error";
    } catch (const Fdisk::Stage::Error& e) {
      EXPECT_EQ(e.GetCode(), Fdisk::ErrorCode::kNoComputer);
    }
    // Its users report the loss instead of throwing.
    void* out = &computer;
    unsigned int outSize = 7;
    EXPECT_EQ(computer.CreatePartition(nullptr, 0, &out, outSize).GetCode(), Fdisk::ErrorCode::kNoComputer);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(outSize, 0u);
    // The group GUID cannot be read: nothing is left allocated behind the error.
    EXPECT_THROW(delete[] computer.GetPrimaryGroupGuid(), Fdisk::Stage::Error);
    computer.CreateEasyVol();
    EXPECT_NO_THROW((void)computer.RefreshVolumes());
    computer.CloseCoupleComputer();
    EXPECT_EQ(computer.GetCoupleComputerId(), 0u);
    EXPECT_EQ(Fdisk::Master::UseCount(), uses);

    // The destructor closes what is still open.
    computer.StartCoupleComputer();
  }
  EXPECT_EQ(Fdisk::Master::UseCount(), uses);
}

TEST(LocalComputer, LoadedOnceAndDestroyed) {
  const int uses = Fdisk::Master::UseCount();
  EXPECT_EQ(LoadLocalComputer(0), nullptr);  // no platform registered
  SetLocalComputerMaker(&TestLocalComputer::Make);
  TestLocalComputer::made = 0;
  da_computer* local = LoadLocalComputer(0);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(LoadLocalComputer(0), local);
  EXPECT_EQ(TestLocalComputer::made, 1);
  EXPECT_EQ(GetLocalComputer(), local);
  EXPECT_TRUE(IsComputerLocal(local));
  EXPECT_TRUE(GetLoadedComputers().Contains(local));
  EXPECT_EQ(local->GetSignature(), fdisk_object::kSignatureReady);
  auto* typed = static_cast<TestLocalComputer*>(local);
  EXPECT_NE(typed->GetCoupleComputer(), nullptr);
  EXPECT_EQ(Fdisk::Master::UseCount(), uses + 1);

  // Snapshot storage: an empty path reads as none.
  const unsigned short path[] = {'/', 's', 0};
  local->SetSnapshotStorage(path, 99);
  EXPECT_EQ(std::basic_string<unsigned short>(local->GetSnapshotStoragePath()), path);
  EXPECT_EQ(local->GetSnapshotStorageSize(), 99u);
  local->SetSnapshotStorage(nullptr, 0);
  EXPECT_EQ(local->GetSnapshotStoragePath(), nullptr);

  // Startup flag 0x40000 follows the machine's UEFI boot.
  SetUefiEnabledCallBack(&Uefi);
  g_uefi = true;
  EXPECT_TRUE(local->RefreshStartupFlagsEx(0).IsSuccess());
  EXPECT_NE(local->GetStartupFlags() & kStartupUefi, 0u);
  g_uefi = false;
  EXPECT_TRUE(local->RefreshStartupFlagsEx(0).IsSuccess());
  EXPECT_EQ(local->GetStartupFlags() & kStartupUefi, 0u);
  SetUefiEnabledCallBack(nullptr);

  local->Destroy();
  EXPECT_EQ(GetLocalComputer(), nullptr);
  EXPECT_EQ(Fdisk::Master::UseCount(), uses);
  SetLocalComputerMaker(nullptr);
}

TEST(PlatformRefresh, StateTwoTouchesNoDisk) {
  Testing::TempDir dir;
  const std::string a = BlankImage(dir, "a.img");
  ClassicTestComputer computer(ClassicTestComputer::Unopened{}, {a}, 0, 0xFFFFFF, kPlatformStateNoDisks);
  computer.da_computer::Construct();
  EXPECT_EQ(computer.GetPlatformState(), kPlatformStateUnread);
  EXPECT_FALSE(computer.SbPlatformRefresh(0));
  EXPECT_EQ(computer.StartupFlagReads(), 1u);
  EXPECT_EQ(computer.GetPlatformState(), kPlatformStateNoDisks);
  EXPECT_FALSE(computer.SbPlatformRefresh(0));
  EXPECT_EQ(computer.StartupFlagReads(), 1u);  // read once
  EXPECT_EQ(computer.GetDisks().GetLen(), 0u);
}

TEST(PlatformRefresh, NewDisksRemovedDisksAndTheEasyVolumeDisk) {
  Testing::TempDir dir;
  const std::string a = BlankImage(dir, "a.img");
  const std::string b = BlankImage(dir, "b.img");
  ClassicTestComputer computer(ClassicTestComputer::Unopened{}, {a, b}, kStartupSortByIface);
  computer.da_computer::Construct();
  EXPECT_TRUE(computer.SbPlatformRefresh(0));
  EXPECT_EQ(computer.GetStartupFlags() & kStartupSortByIface, kStartupSortByIface);
  ASSERT_EQ(computer.GetDisks().GetLen(), 2u);
  // Equal interfaces keep the platform's order.
  EXPECT_EQ(computer.Disk(1)->GetIndex(), 1u);
  EXPECT_EQ(computer.Disk(2)->GetIndex(), 2u);
  EXPECT_EQ(computer.Disk(1)->GetComputer(), &computer);
  // Known disks are not opened again.
  EXPECT_FALSE(computer.SbPlatformRefresh(0));
  EXPECT_EQ(computer.GetDisks().GetLen(), 2u);
  EXPECT_EQ(computer.DiskOpens(), 2u);

  // The easy-volume disk is made on request and always stands last.
  EXPECT_FALSE(computer.SbPlatformRefresh(kPlatformRefreshEasyVol));
  disk_easy_vol* easy = computer.GetEasyVolDisk();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(computer.GetDisks().GetLast(), easy);
  EXPECT_EQ(easy->GetComputer(), &computer);
  EXPECT_EQ(easy->GetMaxLocus().cylinder, ~0ull);
  EXPECT_FALSE(computer.SbPlatformRefresh(kPlatformRefreshEasyVol));
  EXPECT_EQ(computer.GetDisks().GetLen(), 3u);
  EXPECT_EQ(computer.GetDisks().GetLast(), easy);

  // A pulled disk is closed and marked removed.
  computer.Disk(1)->Pull();
  EXPECT_FALSE(computer.SbPlatformRefresh(0));
  EXPECT_NE(computer.Disk(1)->GetRefreshFlags() & kDiskRefreshRemoved, 0u);
  EXPECT_EQ(computer.Disk(2)->GetRefreshFlags() & kDiskRefreshRemoved, 0u);
}

TEST(PlatformRefresh, NewDisksByInterfaceWhenAsked) {
  Testing::TempDir dir;
  const std::vector<std::string> images = {BlankImage(dir, "a.img"), BlankImage(dir, "b.img"),
                                           BlankImage(dir, "c.img")};
  // Interface weights 3, 0 and 1.
  const std::vector<ClassicTestComputer::Iface> ifaces = {{4, 0, 0, 0}, {1, 0, 0, 0}, {3, 0, 0, 0}};
  for (const unsigned int flags : {0u, kStartupSortByIface}) {
    ClassicTestComputer computer(ClassicTestComputer::Unopened{}, images, flags);
    computer.da_computer::Construct();
    computer.SetIfaces(ifaces);
    EXPECT_TRUE(computer.SbPlatformRefresh(0));
    std::vector<unsigned int> order;
    for (stddisk* d = computer.GetDisks().GetFirst(); d; d = d->GetNext()) order.push_back(d->GetIndex());
    EXPECT_EQ(order, flags ? std::vector<unsigned int>({2, 3, 1}) : std::vector<unsigned int>({1, 2, 3}));
  }
}

TEST(PlainComputer, ConstructReadsTheMachineAndDestroyLetsGo) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("a.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 16M '" + image +
                              "' && printf 'label: dos\\nstart=2048, size=8192, type=7\\n"
                              "start=10240, size=8192, type=83\\n' | sfdisk -q '" +
                              image + "' >/dev/null 2>&1"),
            0);
  auto* computer = new ClassicTestComputer(ClassicTestComputer::Unopened{}, {image}, kStartupCanSetLetter);
  computer->SetMakesHandlers(true);
  computer->Construct(0);
  EXPECT_EQ(computer->GetSignature(), fdisk_object::kSignatureReady);
  EXPECT_TRUE(GetLoadedComputers().Contains(computer));
  EXPECT_EQ(computer->GetPlatformState(), kPlatformStateReady);
  EXPECT_NE(computer->GetStartupFlags() & kStartupCanSetLetter, 0u);
  ASSERT_EQ(computer->GetDisks().GetLen(), 1u);
  stddisk* disk = computer->GetDisks().GetFirst();
  std::vector<holder*> parts;
  ForEachTreeHolder(disk, nullptr, [&](holder* h) {
    if (h->IsPartition()) parts.push_back(h);
  });
  ASSERT_EQ(parts.size(), 2u);
  // Handlers and letters from the hooked refresh, taken into the original tree.
  for (holder* h : parts) EXPECT_NE(h->GetVolHandler(), nullptr);
  EXPECT_EQ(parts[0]->GetVolLetter(), 'C');
  EXPECT_EQ(parts[1]->GetVolLetter(), 'D');
  ASSERT_NE(disk->GetDiskPS(kPSOriginal), nullptr);
  EXPECT_TRUE(disk->GetDiskPS(kPSOriginal)->IsFilled());
  EXPECT_EQ(computer->GetPendingNotifications() & 0x3u, 0u);

  const unsigned int id = computer->GetId();
  computer->Destroy();
  EXPECT_EQ(GetComputerById(id), nullptr);
}

}  // namespace
