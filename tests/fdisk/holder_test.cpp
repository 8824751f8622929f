// Holders, the partition mix-in, volume handlers and plain disks.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "fdisk/classic_errors.h"
#include "fdisk/computer.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/part_holder.h"
#include "fdisk/plain_disk.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/raw_holder.h"
#include "fdisk/raw_scheme.h"
#include "fdisk/tree_op.h"
#include "testing/classic_vol_handler.h"

namespace holder_test {

using Testing::ScriptedVolHandler;

// A disk without sectors of its own, large enough for the geometry tests.
struct ModelDisk : plain_disk {
  explicit ModelDisk(unsigned long long sectors) {
    SetMaxAbsSector(sectors - 1);
    SetGeometry(63, 254);
    SetPresent(true);
  }
  Common::Error OpInt(Fdisk::DiskOp, unsigned long long, void*, unsigned long long) override {
    return Common::Error(COMMON_LOCATION, 0x40005, "no medium");
  }
};

struct Partition : BasePartitionHolder {
  Partition(stddisk* disk, unsigned long long start, unsigned long long size, unsigned int id)
      : holder(disk, start, size, 0, nullptr), BasePartitionHolder(id) {}
};

TEST(Holders, ListKeepsStartOrder) {
  ModelDisk disk(100000);
  auto* a = new holder(&disk, 100, 10, 0, nullptr);
  auto* b = new holder(&disk, 50, 10, 0, nullptr);
  auto* c = new holder(&disk, 100, 5, 0, nullptr);
  a->UpdateDiskHolderList(0);
  b->UpdateDiskHolderList(0);
  c->UpdateDiskHolderList(0);
  c->UpdateDiskHolderList(0);  // listed once only
  holder_list& list = disk.GetHolderList();
  ASSERT_EQ(list.GetLen(), 3u);
  EXPECT_EQ(list.GetByOrdinal(1), b);
  EXPECT_EQ(list.GetByOrdinal(2), a);
  EXPECT_EQ(list.GetByOrdinal(3), c);
  EXPECT_EQ(c->GetOrdinal(), 3u);
  EXPECT_EQ(list.GetByOrdinal(0), nullptr);
  EXPECT_EQ(list.GetByOrdinal(4), nullptr);

  auto* skipped = new holder(&disk, 10, 1, 0, nullptr);
  skipped->SetSkipState(kSkipBelowExcluded);
  skipped->UpdateDiskHolderList(0);
  EXPECT_EQ(list.GetLen(), 3u);
  skipped->UpdateDiskHolderList(kIterPlain);
  EXPECT_EQ(list.GetLen(), 3u);
  skipped->UpdateDiskHolderList(kIterListAll);
  EXPECT_EQ(list.GetFirst(), skipped);

  // Crossing marks both sides and reports tables.
  auto* table = new MbrTableHolder(&disk, 104, 0, nullptr);
  table->UpdateDiskHolderList(0);
  auto* probe = new holder(&disk, 103, 3, 0, nullptr);
  EXPECT_TRUE(probe->UpdateCrossing(0));
  EXPECT_TRUE(probe->GetFlags() & kHolderCrossed);
  EXPECT_TRUE(a->GetFlags() & kHolderCrossed);
  EXPECT_FALSE(b->GetFlags() & kHolderCrossed);
  EXPECT_FALSE(probe->UpdateCrossing(kIterPlain));
  EXPECT_FALSE(probe->GetFlags() & kHolderCrossed);
  delete probe;

  list.Remove(list.GetFirst());  // unlink without destroying
  EXPECT_EQ(skipped->GetNext(), nullptr);
  delete skipped;
  list.Remove(table);
  delete table;
  holder stranger(&disk, 7, 1, 0, nullptr);
  list.Remove(&stranger);  // not in the list: ignored
  EXPECT_EQ(list.GetLen(), 3u);
}

TEST(Holders, CopiesShareTheVolumeOnlyOnTheSameDisk) {
  ModelDisk one(1000);
  ModelDisk two(1000);
  auto* handler = new vol_handler(0);
  holder source(&one, 10, 20, 2, nullptr);
  source.SetVolHandler(handler);
  {
    holder same(&one, &source, nullptr);
    EXPECT_EQ(same.GetVolHandler(), handler);
    EXPECT_EQ(handler->GetRefCount(), 2u);
    EXPECT_EQ(same.GetSlot(), 2u);
    holder other(&two, &source, nullptr);
    EXPECT_EQ(other.GetVolHandler(), nullptr);
  }
  EXPECT_EQ(handler->GetRefCount(), 1u);
  EXPECT_EQ(source.GetLetter(letter_order_3), ' ');
  EXPECT_EQ(source.IsVolLocked(), 0u);
  holder bare(&one, 0, 1, 0, nullptr);
  EXPECT_EQ(bare.IsVolLocked(), 2u);
}

TEST(Holders, CreatableRangesUnderCylinderAlignment) {
  ModelDisk disk(10000000);
  for (unsigned int kind = 0; kind <= 2; ++kind) disk.SetCreatable(kind, 1, true);
  const unsigned long long cylinder = 16065;
  const unsigned long long minimum = 63ull * 254;
  // Primary: from a track start to a cylinder end, at least S x H sectors.
  holder exact(&disk, 3 * cylinder - minimum, minimum, 0, nullptr);
  EXPECT_TRUE(exact.IsCreatable(2, 1u));
  holder shorter(&disk, 3 * cylinder - minimum + 63, minimum - 63, 0, nullptr);
  EXPECT_FALSE(shorter.IsCreatable(2, 1u));
  // Logical kinds have no minimum.
  holder logical(&disk, cylinder, cylinder, 0, nullptr);
  EXPECT_TRUE(logical.IsCreatable(0, 1u));
  disk.SetCreatable(2, 1, false);
  EXPECT_FALSE(exact.IsCreatable(2, 1u));
}

TEST(PartitionBase, LettersAndNumbers) {
  da_computer computer;
  auto* disk = new ModelDisk(1000);
  computer.AddDisk(disk);
  Partition p(disk, 10, 20, 221);
  EXPECT_EQ(p.GetNumber(number_order_0), 0u);
  EXPECT_EQ(p.GetNumber(number_order_1), kNoNumber);
  EXPECT_EQ(p.GetVolLetter(), kNoLetter);

  char next = 'X';
  p.SetLetter(letter_order_0, next, 0);
  EXPECT_EQ(p.GetLetter(letter_order_0), 'X');
  EXPECT_EQ(next, 'Y');
  p.SetLetter(letter_order_0, next, 0);
  EXPECT_EQ(p.GetLetter(letter_order_0), kNoLetter);
  EXPECT_EQ(next, 'Y');
  p.SetLetter(letter_order_3, next, 5);
  EXPECT_EQ(p.GetLetter(letter_order_3), 'Y');
  EXPECT_EQ(p.GetLetterFlags(letter_order_3), 5u);

  // The default order is the computer's, and a migrated letter wins there.
  char g = 'G';
  p.SetLetter(letter_order_7, g, 0);
  EXPECT_EQ(p.GetLetter(letter_order_default), 'G');
  p.SetMigratedLetter('E');
  EXPECT_EQ(p.GetLetter(letter_order_default), 'E');
  computer.SetStartupFlags(kStartupNoDefaultLetterOrder);
  EXPECT_EQ(FilterLetterOrder(&p, letter_order_default), letter_order_default);

  p.SetVolLetter('K');
  p.ResetLetters();
  EXPECT_EQ(p.GetNumber(number_order_0), kNoNumber);
  EXPECT_EQ(p.GetLetter(letter_order_3), kNoLetter);
  EXPECT_EQ(p.GetVolLetter(), 'K');

  unsigned int counters[3] = {5, 7, 9};
  p.SetNumber(number_order_1, counters);
  EXPECT_EQ(p.GetNumber(number_order_1), 7u);
  EXPECT_EQ(counters[1], 8u);

  holder* copy = p.Clone();
  EXPECT_EQ(copy->GetId(), 221u);
  EXPECT_EQ(copy->GetNumber(number_order_1), 7u);
  EXPECT_EQ(copy->GetVolHandler(), nullptr);
  delete copy;
}

TEST(PartitionBase, VolumeLetterOnlyChangesWithinCToZ) {
  da_computer computer;
  auto* disk = new ModelDisk(1000);
  computer.AddDisk(disk);
  Partition p(disk, 10, 20, 221);
  std::vector<std::string> log;
  p.SetVolHandler(new ScriptedVolHandler(0, 1, &log));
  p.SetVolLetter('D');
  p.VolSetLetter('b', false);
  EXPECT_EQ(p.GetVolLetter(), 0);
  p.VolSetLetter('E', true);
  EXPECT_EQ(p.GetVolLetter(), 'E');
  // The scripted handler's letter change reports nothing changed.
  EXPECT_FALSE(computer.GetNeedRebootAfter());
}

TEST(PartitionBase, DeletionMovesOrDeletesTheVolume) {
  struct Case {
    const char* name;
    unsigned int flags;
    bool saved;
    bool keep;
    bool lockFails;
    bool deleted;
    bool moved;
  } cases[] = {
      {"keep-volume moves it without locking", 0x2, true, true, false, false, true},
      {"delete after a lock", 0x2, false, false, false, true, false},
      {"delete and save", 0x2, true, false, false, true, true},
      {"no volume bits", 0x0, false, false, false, false, false},
      {"a failed lock keeps the volume", 0x2, false, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    da_computer computer;
    auto* disk = new ModelDisk(1000);
    computer.AddDisk(disk);
    std::vector<std::string> log;
    auto* handler = new ScriptedVolHandler(0, 1, &log);
    if (c.lockFails) handler->ScriptFailure("VolLockFull", 0x100077);
    auto* p = new Partition(disk, 10, 20, 300);
    p->SetRestoredId(17);
    p->SetVolHandler(handler);
    create_part_params saved;
    saved.keepVolume = c.keep ? 1 : 0;
    Common::Error result = p->CompleteDelete(c.flags, c.saved ? &saved : nullptr);
    const bool deleted = std::find(log.begin(), log.end(), "VolDelete") != log.end();
    EXPECT_EQ(deleted, c.deleted);
    EXPECT_EQ(saved.volHandler != nullptr, c.moved);
    if (c.saved) {
      EXPECT_EQ(saved.partitionId, 300u);
      EXPECT_EQ(saved.restoredId, 17u);
    }
    EXPECT_EQ(result.Failed(), c.lockFails);
    if (c.lockFails) {
      // The smart lock's own error, with the platform's failure as its cause.
      EXPECT_EQ(disk->GetChangeError().GetCode(), 0x10003Bu);
      EXPECT_EQ(disk->GetChangeError().GetSuberror().GetCode(), 0x100077u);
    }
    if (c.keep) {
      EXPECT_TRUE(log.empty());
    }
  }
}

TEST(PartitionBase, CreateNeedsAMainHolder) {
  ModelDisk disk(1000);
  create_part_params params;
  EXPECT_EQ(BasePartitionHolder::Create(0, 0, 1000, &disk, params, false), nullptr);
  EXPECT_EQ(BasePartitionHolder::Create(0, 0, 1000, nullptr, params, false), nullptr);
}

TEST(VolumeHandler, BaseAnswers) {
  vol_handler h(0);
  EXPECT_EQ(h.GetSectorSize(), 512u);
  EXPECT_EQ(h.GetMaxLocus().sector, 63);
  EXPECT_EQ(h.GetMaxLocus().head, 15);
  EXPECT_EQ(h.GetLockFlags(), 0u);
  EXPECT_EQ(h.GetSystemRestoreFlag(), 2u);
  EXPECT_EQ(h.GetRefCount(), 1u);
  EXPECT_FALSE(h.GetChangeRequestedMark());
  vol_handler changing(2);
  EXPECT_EQ(changing.GetLockFlags(), 2u);
  EXPECT_TRUE(changing.GetChangeRequestedMark());

  unsigned int flags = 7;
  EXPECT_EQ(h.VolGetFlags(flags).GetCode(), ClassicError::kBaseVolGetFlags);
  EXPECT_EQ(flags, 0u);
  char letter = 'Q';
  EXPECT_EQ(h.VolGetLetter(letter).GetCode(), ClassicError::kBaseVolGetLetter);
  EXPECT_EQ(letter, 0);
  EXPECT_EQ(h.VolLockFull().GetCode(), ClassicError::kBaseVolLockFull);
  EXPECT_EQ(h.VolDelete().GetCode(), ClassicError::kBaseVolDelete);
  EXPECT_EQ(h.VolUmount().GetCode(), ClassicError::kBaseVolUmount);
  EXPECT_EQ(h.VolCreate(static_cast<const holder*>(nullptr)).GetCode(), ClassicError::kVolCreateWithoutHolder);
  bool changed = true;
  EXPECT_TRUE(h.VolSetLetter('C', changed).IsSuccess());
  EXPECT_FALSE(changed);
  unsigned char buffer[512];
  EXPECT_EQ(h.IoOp(Fdisk::DiskOpRead, 0, buffer, 1).GetCode(), ClassicError::kBaseOpInt);

  EXPECT_FALSE(h.HandlerSetSystemRestoreFlag(1));
  EXPECT_EQ(h.GetSystemRestoreFlag(), 2u);
  bool enabled = true;
  EXPECT_FALSE(vol_handler::SmartSysRestIsEnabled(&h, enabled));
  EXPECT_FALSE(vol_handler::SmartSysRestIsEnabled(nullptr, enabled));

  ProtectiveVolHandler protective;
  EXPECT_EQ(protective.GetHandle(), 1);
  EXPECT_TRUE(protective.SmartLock(kVolLockChange, 0, true).Failed());
}

TEST(VolumeHandler, PlaceOnTheDisk) {
  ModelDisk disk(2000000);
  auto* h = new ScriptedVolHandler(0, 0);
  h->SetDiskParamsPart(&disk, 2048, 1000000);
  EXPECT_EQ(h->GetMaxAbsSector(), 999999u);
  EXPECT_EQ(h->GetMaxLocus().cylinder, 999999u / 255 / 63);
  EXPECT_EQ(h->GetDiskBegin(), 2048u);
  EXPECT_EQ(h->GetDiskId(), disk.GetDiskId());

  h->ScriptFailure("VolCreateInt", 0x100055);
  EXPECT_EQ(h->VolCreate(&disk, 4096, 10, 'E').GetCode(), 0x100055u);
  EXPECT_EQ(h->GetDiskBegin(), 2048u);
  EXPECT_EQ(h->GetMaxAbsSector(), 999999u);
  EXPECT_TRUE(h->VolCreate(&disk, 4096, 10, 'E').IsSuccess());
  EXPECT_EQ(h->GetDiskBegin(), 4096u);
  EXPECT_EQ(h->GetMaxAbsSector(), 9u);
  // A volume failure names the disk's absolute sector.
  h->Release();
}

TEST(VolumeHandler, InvalidatedVolumes) {
  inv_vol_list list;
  EXPECT_NE(AddInvVol(list, 5), nullptr);
  EXPECT_EQ(AddInvVol(list, 5), nullptr);
  EXPECT_EQ(AddInvVol(list, 0), nullptr);
  EXPECT_NE(AddInvVol(list, 3, 0, 200), nullptr);
  EXPECT_EQ(AddInvVol(list, 3, 100, 50), nullptr);
  EXPECT_NE(AddInvVol(list, 3, 300, 100), nullptr);
  EXPECT_EQ(AddInvVol(list, 3, 0, 1), nullptr);
  EXPECT_EQ(AddInvVol(list, 0, 0, 10), nullptr);
  EXPECT_EQ(list.GetLen(), 3u);
  EXPECT_EQ(list.GetByOrdinal(0), nullptr);
  EXPECT_EQ(list.GetByOrdinal(4), nullptr);
  EXPECT_EQ(list.GetByOrdinal(3)->GetOrdinal(), 3u);
  inv_vol stranger(1, 0, 0, 1);
  list.Remove(&stranger);
  EXPECT_EQ(list.GetLen(), 3u);
  list.Clear();
  EXPECT_EQ(list.GetLen(), 0u);
}

TEST(PlainDisk, StructureSelectorsAndFlags) {
  ModelDisk disk(1000);
  EXPECT_EQ(disk.GetDiskPS(kPSOriginalOrCurrent), disk.GetDiskPS(kPSCurrent));
  EXPECT_EQ(disk.GetDiskPS(3), nullptr);
  EXPECT_EQ(disk.GetPSType(3), 0u);
  // Selectors outside 0 to 2 name no structure.
  EXPECT_EQ(disk.GetMainPSHolder(3), nullptr);
  EXPECT_EQ(disk.GetMbr(3), nullptr);
  EXPECT_EQ(disk.GetMainPSHolder(0xFFFFFFFF), nullptr);

  disk.GetDiskPS(kPSOriginal)->main = new UnsupHolder(&disk);
  EXPECT_EQ(disk.GetDiskPS(kPSOriginalOrCurrent), disk.GetDiskPS(kPSOriginal));

  disk.SetCreatable(2, 4, true);
  EXPECT_TRUE(disk.IsCreatable(2, 4));
  EXPECT_FALSE(disk.IsCreatable(3, 0));
  EXPECT_FALSE(disk.IsCreatable(0, 5));
  disk.SetCreatable(3, 0, true);
  EXPECT_FALSE(disk.IsCreatable(3, 0));

  disk.SetUserLbaFlag(1);
  disk.CommitPartStrucData();
  disk.SetUserLbaFlag(0);
  disk.DiscardPartStrucData();
  EXPECT_EQ(disk.GetUserLbaFlag(), 1);
}

TEST(PlainDisk, BiosInformation) {
  ModelDisk disk(1000);
  disk.MaxLocus().sector = 63;
  disk.MaxLocus().head = 15;
  disk.MaxLocus().cylinder = 99;
  unsigned char record[33] = {};
  const unsigned long long total = 500000;
  Common::StoreLE64(&record[19], total);
  record[27] = 0x00;
  record[28] = 0x10;  // 4096 bytes per sector
  disk.SetBiosExtParams(record);
  EXPECT_TRUE(disk.ProcessBiosInfo());
  EXPECT_FALSE(disk.IsBiosExt());
  EXPECT_EQ(disk.GetMaxAbsSector(), 100ull * 16 * 63 - 1);

  record[27] = 0x00;
  record[28] = 0x02;  // 512
  disk.SetBiosExtParams(record);
  EXPECT_TRUE(disk.ProcessBiosInfo());
  EXPECT_TRUE(disk.IsBiosExt());
  EXPECT_EQ(disk.GetMaxAbsSector(), total - 1);
  EXPECT_EQ(disk.GetMaxMsdosAbsSectorInt(), 100ull * 16 * 63 - 1);

  disk.MaxLocus().sector = 0;
  EXPECT_FALSE(disk.ProcessBiosInfo());
}

TEST(PlainDisk, CompressKeepsTheTree) {
  ModelDisk disk(1000);
  auto* partition = new Partition(&disk, 10, 20, 301);
  auto* table = new MbrTableHolder(&disk, 0, 0, nullptr);
  auto* space = new holder(&disk, 40, 20, 0, nullptr);
  partition->SetSortLink(table);
  table->SetSortLink(space);
  disk.GetHolderList().AddLast(table);
  disk.GetHolderList().AddLast(partition);
  disk.GetHolderList().AddLast(space);
  disk.CompressHolderList();
  EXPECT_EQ(disk.GetHolderList().GetLen(), 0u);
  EXPECT_EQ(partition->GetSortLink(), nullptr);
  EXPECT_EQ(table->GetSortLink(), nullptr);
  delete partition;
  delete table;
}

int RawAnswer(Fdisk::SimpleDisk*) { return 1; }

TEST(RawScheme, WholeDiskPartition) {
  da_computer* computer = new da_computer;
  auto* disk = new ModelDisk(5000);
  computer->AddDisk(disk);
  LoadDiskPs(disk);
  EXPECT_EQ(disk->GetPSType(kPSCurrent), kPSTypeUnsupported);  // no callback: never raw
  EXPECT_EQ(disk->GetDiskPS(kPSCurrent)->unsupCode, kUnsupReadFailed);
  disk->DestroyHolderList();

  SetIsRawPSCallBack(RawAnswer);
  {
    AllPSHolderIterator it(disk, kIterLoad | kIterPlain | kIterNoRawQuery, nullptr);
    do {
      (void)it.Do();
    } while (it.While(nullptr, nullptr));
  }
  EXPECT_NE(disk->GetPSType(kPSCurrent), kPSTypeRaw);
  disk->DestroyHolderList();

  LoadDiskPs(disk);
  SetIsRawPSCallBack(nullptr);
  ASSERT_EQ(disk->GetPSType(kPSCurrent), kPSTypeRaw);
  auto* meta = dynamic_cast<RawMetaHolder*>(disk->GetMainPSHolder(kPSCurrent));
  ASSERT_NE(meta, nullptr);
  RawPartitionHolder* partition = meta->GetRawPartition();
  ASSERT_NE(partition, nullptr);
  EXPECT_EQ(partition->GetStart(), 0u);
  EXPECT_EQ(partition->GetSize(), 5000u);
  EXPECT_EQ(partition->GetParent(), meta);
  EXPECT_EQ(partition->GetId() % 2, 1u);

  create_part_params params;
  EXPECT_EQ(meta->CreatePartition(0, 0, 5000, params, false), nullptr);  // already there
  EXPECT_TRUE(partition->Delete(0, nullptr));
  EXPECT_EQ(meta->GetRawPartition(), nullptr);
  EXPECT_EQ(meta->CreatePartition(1, 0, 4999, params, false), nullptr);
  EXPECT_EQ(meta->CreatePartition(0, 0, 4999, params, false), nullptr);
  holder* created = meta->CreatePartition(0, 0, 5000, params, false);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->GetId() % 2, 0u);
  EXPECT_EQ(meta->GetRawPartition(), created);
  RawPartitionHolder stranger(disk, 999, meta);
  EXPECT_FALSE(stranger.Delete(0, nullptr));
  EXPECT_EQ(meta->GetRawPartition(), created);

  // Skipping the partition makes a primary creatable again.
  TreeOperation(computer, false, disk, tree_operation_plain);
  EXPECT_FALSE(disk->IsCreatable(2, 1));
  EXPECT_FALSE(disk->IsCreatable(2, 3));
  created->SetSkip(true);
  EXPECT_TRUE(disk->IsCreatable(2, 3));
  EXPECT_TRUE(meta->DestroyPS(nullptr).IsSuccess());
  computer->Destroy();
}

TEST(RawScheme, InitializedRawWalk) {
  da_computer* computer = new da_computer;
  auto* disk = new ModelDisk(5000);
  computer->AddDisk(disk);
  ASSERT_TRUE(InitPS(kPSTypeRaw, disk, nullptr, false).IsSuccess());
  std::vector<unsigned int> codes;
  std::vector<bool> holders;
  AllPSHolderIterator it(disk, kIterPlain, nullptr);
  do {
    if (!it.Do()) {
      codes.push_back(it.GetType());
      holders.push_back(it.GetHolderPtr() != nullptr);
    }
  } while (it.While(nullptr, nullptr));
  EXPECT_EQ(codes, (std::vector<unsigned int>{5, 0}));
  EXPECT_EQ(holders, (std::vector<bool>{true, false}));
  computer->Destroy();
}

TEST(Schemes, DestroyAndInitKeepTheVolume) {
  da_computer* computer = new da_computer;
  auto* disk = new ModelDisk(5000);
  computer->AddDisk(disk);
  ASSERT_TRUE(InitPS(kPSTypeUnsupported, disk, nullptr, false).IsSuccess());
  holder* first = disk->GetMainPSHolder(kPSCurrent);
  ASSERT_NE(first, nullptr);
  auto* handler = new vol_handler(0);
  first->SetVolHandler(handler);
  InitPSData* data = nullptr;
  ASSERT_TRUE(DestroyPS(disk, &data, false).IsSuccess());
  EXPECT_EQ(disk->GetMainPSHolder(kPSCurrent), nullptr);
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(InitPS(kPSTypeMbr, disk, data, false).IsSuccess());
  holder* mbr = disk->GetMainPSHolder(kPSCurrent);
  ASSERT_NE(mbr, nullptr);
  EXPECT_EQ(mbr->GetVolHandler(), handler);
  EXPECT_EQ(disk->GetPSType(kPSCurrent), kPSTypeMbr);
  ASSERT_TRUE(DestroyPS(disk, nullptr, false).IsSuccess());
  ASSERT_TRUE(InitPS(kPSTypeGpt, disk, nullptr, false).IsSuccess());
  EXPECT_EQ(disk->GetPSType(kPSCurrent), kPSTypeGpt);
  ASSERT_NE(disk->GetMbr(kPSCurrent), nullptr);
  EXPECT_EQ(disk->GetMbr(kPSCurrent)->GetPartitionTable()[0].type, 0xEE);
  EXPECT_NE(disk->GetMainPSHolder(kPSCurrent), disk->GetMbr(kPSCurrent));
  computer->Destroy();
}

TEST(Schemes, HolderListWalkWithoutStructure) {
  struct Bare : stddisk {};
  Bare disk;
  auto* a = new holder(&disk, 0, 10, 0, nullptr);
  auto* b = new MbrTableHolder(&disk, 10, 0, nullptr);
  disk.GetHolderList().AddLast(a);
  disk.GetHolderList().AddLast(b);
  std::vector<unsigned int> types;
  AllPSHolderIterator it(&disk, kIterPlain, nullptr);
  do {
    if (!it.Do()) types.push_back(it.GetType());
  } while (it.While(nullptr, nullptr));
  // A table reports its partition type, 7 when that is 0.
  EXPECT_EQ(types, (std::vector<unsigned int>{0, 7}));
}


TEST(RawScheme, CreationBindsTheVolume) {
  da_computer* computer = new da_computer;
  computer->SetStartupFlags(kStartupRawLockCycle);
  auto* disk = new ModelDisk(5000);
  computer->AddDisk(disk);
  ASSERT_TRUE(InitPS(kPSTypeRaw, disk, nullptr, false).IsSuccess());
  holder* meta = disk->GetMainPSHolder(kPSCurrent);
  std::vector<std::string> metaLog;
  meta->SetVolHandler(new ScriptedVolHandler(0, 1, &metaLog));

  std::vector<std::string> log;
  create_part_params params;
  params.volHandler = new ScriptedVolHandler(0, 0, &log);
  params.letter = 'F';
  params.restoredId = 44;
  params.partitionId = 500;
  holder* created = meta->CreatePartition(0, 0, 5000, params, true);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(params.volHandler, nullptr);  // handed over
  EXPECT_EQ(created->GetId(), 500u);
  EXPECT_EQ(created->GetRestoredId(), 44u);
  EXPECT_EQ(created->GetVolLetter(), 'F');
  ASSERT_NE(created->GetVolHandler(), nullptr);
  EXPECT_EQ(created->GetVolHandler()->GetPartitionId(), 500u);
  EXPECT_EQ(log, (std::vector<std::string>{"VolCreateInt"}));
  EXPECT_EQ(created->GetVolHandler()->GetMaxAbsSector(), 4999u);
  EXPECT_EQ(created->GetVolHandler()->GetDiskId(), disk->GetDiskId());
  EXPECT_TRUE(disk->IsSyncPending());
  EXPECT_TRUE(meta->GetWriteFlag());
  // The scheme's own volume cycles its locks.
  EXPECT_EQ(metaLog, (std::vector<std::string>{"VolLockFull"}));
  computer->Destroy();
}

TEST(ClassicDisk, GptGuidFromTheStructure) {
  ModelDisk disk(1000);
  EXPECT_EQ(disk.GetGptGuid(kPSCurrent), nullptr);
  disk.GetDiskPS(kPSCurrent)->guid = FdiskGuid::FromBytes("0123456789abcdef");
  ASSERT_NE(disk.GetGptGuid(kPSCurrent), nullptr);
  EXPECT_EQ(disk.GetGptGuid(kPSCurrent), &disk.GetDiskPS(kPSCurrent)->guid);
  EXPECT_EQ(disk.GetGptGuid(kPSOriginal), nullptr);
  EXPECT_EQ(disk.GetGptGuid(7), nullptr);
}

TEST(ClassicDisk, SpeedMeasurement) {
  struct Counting : ModelDisk {
    Counting() : ModelDisk(1000) {}
    Common::Error OpInt(Fdisk::DiskOp, unsigned long long, void*, unsigned long long) override {
      return Common::Error();
    }
  } disk;
  std::vector<unsigned char> buffer(200 * 512);
  disk.MeasureBegin();
  ASSERT_TRUE(disk.IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 200).IsSuccess());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_TRUE(disk.MeasureEnd(true));
  EXPECT_FALSE(disk.IsMeasuring());
  EXPECT_GT(disk.GetSpeed(), 0u);
  EXPECT_LE(disk.GetSpeed(), 512u * 200 * 1000 / 550);
}

}  // namespace
