// The browsable disk-administration objects over a scripted engine: what
// browsing may touch (nothing), the one initialisation and its retry, the
// comparison tables, and the texts, item types, icons and colours of kinds
// of disks and areas that test images cannot easily give (dynamic disks,
// unknown schemes, IDE positions, the pseudo-disk of volumes).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processor/diskadm/areas.h"
#include "processor/diskadm/computer.h"
#include "processor/diskadm/disk.h"
#include "tests/processor/diskadm/scripted_engine.h"
#include "tests/processor/diskadm/wrapped_engine.h"

namespace holder_objects_test {

using DaProcessor::ItemTypes::type_t;
using Processor::AutoRef;
using Processor::InterfaceCast;
using Processor::String;

std::string Utf8(const String& s) { return s.ToUtf8(); }

// The scripted engine holds one selected computer 7 with disk 21 current
// and an archive point in time; the wrapper counts what objects do to it.
class HolderObjects : public ::testing::Test {
 protected:
  HolderObjects() {
    engine.values = {{prop_computer, 7},      {prop_cur_disk, 21},    {prop_holder, 0x1000},
                     {prop_archive_pit_cur, 1}, {prop_computer_os, 2}, {prop_sector_size, 512},
                     {prop_disk_size1, 2097151}, {prop_disk_num, 1},   {prop_size, 4096},
                     {prop_computer_archive, 0}};
  }
  struct Selection {
    unsigned long long computer, disk, holder, pit;
    bool operator==(const Selection&) const = default;
  };
  Selection Now() const {
    return {engine.Value(prop_computer), engine.Value(prop_cur_disk), engine.Value(prop_holder),
            engine.Value(prop_archive_pit_cur)};
  }
  diskadm_testing::ScriptedEngine engine;
  diskadm_testing::WrappedEngine wrapped;
};

TEST_F(HolderObjects, BrowsingTouchesNothingAndTheFirstRealQueryReadsTheEngineOnce) {
  wrapped.strid = u"disk:21";
  const AutoRef<DaProcessor::DiskImpl> disk = Processor::MakeRef<DaProcessor::DiskImpl>(7, 21, -1);
  const Selection before = Now();
  for (unsigned long id : {DaProcessor::BrowserItem::InterfaceId, Processor::BrowserItem::InterfaceId,
                           Processor::CompareTree::InterfaceId, Processor::Compare::InterfaceId}) {
    EXPECT_TRUE(disk->_QueryInterface(id)) << std::hex << id;
  }
  const auto item = InterfaceCast<DaProcessor::BrowserItem>(disk.get());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->GetItemType(), DaProcessor::ItemTypes::kMbrDisk);
  EXPECT_TRUE(item->IsFolder());
  const AutoRef<Processor::BrowserItem> clone = item->Clone();
  ASSERT_TRUE(clone);
  String path(u"kept");
  EXPECT_FALSE(item->GetPath(path));
  EXPECT_EQ(Utf8(path), "kept");
  EXPECT_TRUE(wrapped.writes.empty());
  EXPECT_TRUE(wrapped.reads.empty());
  EXPECT_FALSE(disk->IsInitialised());

  // An id no table lists answers nothing and reads nothing.
  EXPECT_FALSE(disk->_QueryInterface(DaProcessor::Computer::InterfaceId));
  EXPECT_FALSE(disk->IsInitialised());

  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(InterfaceCast<Processor::TextInterface>(disk.get()));
    EXPECT_TRUE(InterfaceCast<DaProcessor::Holder>(disk.get()));
    EXPECT_EQ(Now(), before);
  }
  EXPECT_EQ(wrapped.reads[prop_computer_os], 1);
  EXPECT_EQ(wrapped.reads[prop_strid], 1);
  EXPECT_EQ(wrapped.WritesOf(prop_cur_disk), 1);
  EXPECT_TRUE(disk->IsComputerWindows());
}

TEST_F(HolderObjects, AnExceptionInTheFirstReadLeavesTheObjectForTheNextQuery) {
  wrapped.strid = u"computer:7";
  const AutoRef<DaProcessor::ComputerImpl> computer = Processor::MakeRef<DaProcessor::ComputerImpl>(3);
  engine.values[prop_computer_os] = 3;
  const Selection before = Now();
  wrapped.throws = 1;
  EXPECT_THROW(computer->_QueryInterface(Processor::TextInterface::InterfaceId), std::runtime_error);
  EXPECT_EQ(Now(), before);
  EXPECT_FALSE(computer->IsInitialised());
  String path;
  EXPECT_FALSE(computer->GetPath(path));

  EXPECT_TRUE(InterfaceCast<DaProcessor::Computer>(computer.get()));
  EXPECT_TRUE(computer->IsInitialised());
  EXPECT_EQ(Now(), before);
  EXPECT_TRUE(computer->IsComputerLinux());
  EXPECT_FALSE(computer->IsComputerWindows());
  ASSERT_TRUE(computer->GetPath(path));
  EXPECT_EQ(Utf8(path), "computer:7");
}

TEST_F(HolderObjects, AnEngineWithoutATextualIdLeavesThePathAlone) {
  wrapped.strid = u"";
  const auto space = Processor::MakeRef<DaProcessor::FreeSpaceImpl>(7, 21, 2048);
  ASSERT_TRUE(InterfaceCast<DaProcessor::FreeSpace>(space.get()));
  String path(u"kept");
  EXPECT_FALSE(space->GetPath(path));
  EXPECT_EQ(Utf8(path), "kept");
  // Asking free space whether it is an MBR initialises nothing more.
  const auto other = Processor::MakeRef<DaProcessor::FreeSpaceImpl>(7, 21, 2048);
  EXPECT_FALSE(InterfaceCast<DaProcessor::MBR>(other.get()));
  EXPECT_FALSE(other->IsInitialised());
}

TEST_F(HolderObjects, CompareTables) {
  wrapped.strid = u"";
  const auto computer = Processor::MakeRef<DaProcessor::ComputerImpl>(7);
  const auto pit1 = Processor::MakeRef<DaProcessor::ArchiveImpl>(7, 1);
  const auto pit1again = Processor::MakeRef<DaProcessor::ArchiveImpl>(7, 1);
  const auto pit2 = Processor::MakeRef<DaProcessor::ArchiveImpl>(7, 2);
  const auto otherComputer = Processor::MakeRef<DaProcessor::ComputerImpl>(8);
  const auto disk = Processor::MakeRef<DaProcessor::DiskImpl>(7, 21, -1);
  const auto sameDiskElsewhere = Processor::MakeRef<DaProcessor::DiskImpl>(9, 21, -1);
  const auto otherDisk = Processor::MakeRef<DaProcessor::DiskImpl>(7, 22, -1);
  const auto free = Processor::MakeRef<DaProcessor::FreeSpaceImpl>(7, 21, 2048);
  const auto freeAgain = Processor::MakeRef<DaProcessor::FreeSpaceImpl>(7, 21, 2048);
  const auto table = Processor::MakeRef<DaProcessor::TableImpl>(7, 21, 2048);
  const auto unknown = Processor::MakeRef<DaProcessor::UnknownDiskSpaceImpl>(7, 21, 2048);
  const auto mbr = Processor::MakeRef<DaProcessor::MBRImpl>(7, 21, 0);
  const auto elsewhere = Processor::MakeRef<DaProcessor::FreeSpaceImpl>(7, 22, 2048);
  struct Case {
    const char* what;
    const Processor::CompareTree* self;
    Processor::Interface* other;
    int expected;
  };
  const std::vector<Case> cases = {
      {"computer, archive of it", computer.get(), static_cast<DaProcessor::Holder*>(pit1.get()), 1},
      {"archive, its computer", pit1.get(), static_cast<DaProcessor::Holder*>(computer.get()), 0},
      {"two points in time", pit1.get(), static_cast<DaProcessor::Holder*>(pit2.get()), 0},
      {"the same point in time", pit1.get(), static_cast<DaProcessor::Holder*>(pit1again.get()), 1},
      {"two computers", computer.get(), static_cast<DaProcessor::Holder*>(otherComputer.get()), 0},
      {"computer, null", computer.get(), nullptr, 0},
      {"disk, its own area", disk.get(), static_cast<DaProcessor::Holder*>(free.get()), 2},
      {"disk, an area of another disk", disk.get(), static_cast<DaProcessor::Holder*>(elsewhere.get()), 0},
      {"disk, the same disk id elsewhere", disk.get(), static_cast<DaProcessor::Holder*>(sameDiskElsewhere.get()), 1},
      {"disk, another disk", disk.get(), static_cast<DaProcessor::Holder*>(otherDisk.get()), 0},
      {"disk, its computer", disk.get(), static_cast<DaProcessor::Holder*>(computer.get()), 0},
      {"free, free of the same extent", free.get(), static_cast<DaProcessor::Holder*>(freeAgain.get()), 1},
      {"free, table of the same extent", free.get(), static_cast<DaProcessor::Holder*>(table.get()), 0},
      {"table, free of the same extent", table.get(), static_cast<DaProcessor::Holder*>(free.get()), 1},
      {"unknown, free of the same extent", unknown.get(), static_cast<DaProcessor::Holder*>(free.get()), 1},
      {"free, unknown of the same extent", free.get(), static_cast<DaProcessor::Holder*>(unknown.get()), 0},
      {"table, another begin", table.get(), static_cast<DaProcessor::Holder*>(mbr.get()), 0},
      {"free, another disk", free.get(), static_cast<DaProcessor::Holder*>(elsewhere.get()), 0},
      {"free, null", free.get(), nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.self->Compare(c.other), c.expected) << c.what;
    EXPECT_EQ(c.self->Equal(c.other), c.expected == 1) << c.what;
  }
}

TEST_F(HolderObjects, ComparingComputersInitialisesOnlyTheOther) {
  wrapped.strid = u"";
  const auto first = Processor::MakeRef<DaProcessor::ComputerImpl>(7);
  const auto second = Processor::MakeRef<DaProcessor::ComputerImpl>(7);
  EXPECT_EQ(first->Compare(static_cast<DaProcessor::Holder*>(second.get())), 1);
  EXPECT_FALSE(first->IsInitialised());
  EXPECT_TRUE(second->IsInitialised());
}

TEST_F(HolderObjects, ComputerAndArchiveAnswers) {
  wrapped.strid = u"";
  const auto computer = Processor::MakeRef<DaProcessor::ComputerImpl>(7);
  const auto archive = Processor::MakeRef<DaProcessor::ArchiveImpl>(7, 4);
  for (const DaProcessor::ComputerImpl* c : std::vector<const DaProcessor::ComputerImpl*>{computer.get(), archive.get()}) {
    EXPECT_EQ(c->GetItemType(), DaProcessor::ItemTypes::kComputer);
    EXPECT_TRUE(c->IsFolder());
    EXPECT_EQ(c->_GetIconId(5), 0);
    EXPECT_EQ(c->_GetColorId(), 3);
    EXPECT_TRUE(c->BelongsToTypeSet({DaProcessor::ItemTypes::kComputer}));
    EXPECT_FALSE(c->BelongsToTypeSet({}));
    const std::vector<std::pair<unsigned int, const char*>> texts = {
        {0, "My Computer"}, {1, "My Computer"}, {5, "Local Computer"}, {6, "My Computer"}, {7, "My Computer"}};
    for (const auto& [kind, text] : texts) {
      String out(u"x");
      EXPECT_TRUE(const_cast<DaProcessor::ComputerImpl*>(c)->GetText(kind, out, 0)) << kind;
      EXPECT_EQ(Utf8(out), text) << kind;
    }
    for (unsigned int kind : {2u, 3u, 4u, 8u}) {
      String out(u"kept");
      EXPECT_FALSE(const_cast<DaProcessor::ComputerImpl*>(c)->GetText(kind, out, 0)) << kind;
      EXPECT_EQ(Utf8(out), "kept");
    }
  }
  EXPECT_EQ(archive->GetPit(), 4u);
  EXPECT_TRUE(archive->MakeCurrent());
  EXPECT_EQ(engine.Value(prop_archive_pit_cur), 4u);
  EXPECT_EQ(engine.Value(prop_cur_disk), 0u);
  EXPECT_EQ(engine.Value(prop_holder), 0u);
  // Whatever point in time is selected, the computer is what counts.
  engine.values[prop_archive_pit_cur] = 2;
  EXPECT_TRUE(archive->IsCurrent());
  const auto clone = AutoRef<DaProcessor::Archive>(archive->Clone()->_QueryInterface(DaProcessor::Archive::InterfaceId));
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->GetPit(), 4u);
  EXPECT_EQ(clone->GetId(), 7u);
  EXPECT_FALSE(AutoRef<DaProcessor::Archive>(computer->Clone()->_QueryInterface(DaProcessor::Archive::InterfaceId)));
}

TEST_F(HolderObjects, DiskKindsNamesAndIcons) {
  wrapped.strid = u"";
  struct Case {
    unsigned long long easyVol, unsup, os;
    type_t type;
    bool unsupported, dynamic, gpt;
    int icon;
    const char* name;
    const char* kind14;  // null: false, text unchanged
    const char* size;
  };
  const std::vector<Case> cases = {
      {0, 0, 2, DaProcessor::ItemTypes::kMbrDisk, false, false, false, 1, "Disk 1", nullptr, "1 GB"},
      {0, 0x42, 2, DaProcessor::ItemTypes::kDynamicDisk, true, true, false, 1, "Disk 1 - Dynamic/GPT", "Dynamic/GPT",
       "1 GB"},
      {0, 0xEE, 2, DaProcessor::ItemTypes::kGptDisk, false, false, true, 1, "Disk 1", nullptr, "1 GB"},
      {0, 0x05, 2, DaProcessor::ItemTypes::kUnsupportedDisk, true, false, false, 1, "Disk 1 - Unsupported", nullptr,
       "1 GB"},
      {1, 0xEE, 2, DaProcessor::ItemTypes::kDynamicVolumes, false, false, false, 2, "Dynamic and GPT Volumes",
       nullptr, ""},
      // Linux names a disk it handles by its system path, not one it cannot.
      {0, 0, 3, DaProcessor::ItemTypes::kMbrDisk, false, false, false, 1, "/dev/sdb", nullptr, "1 GB"},
      {0, 0x05, 3, DaProcessor::ItemTypes::kUnsupportedDisk, true, false, false, 1, "Disk 1 - Unsupported", nullptr,
       "1 GB"},
  };
  const std::u16string sysname = u"/dev/sdb";
  engine.values[prop_disk_sysname] = reinterpret_cast<unsigned long long>(sysname.c_str());
  for (const Case& c : cases) {
    engine.values[prop_easy_vol_disk] = c.easyVol;
    engine.values[prop_disk_unsup] = c.unsup;
    engine.values[prop_computer_os] = c.os;
    const auto disk = Processor::MakeRef<DaProcessor::DiskImpl>(7, 21, -1);
    ASSERT_TRUE(InterfaceCast<DaProcessor::Disk>(disk.get()));
    const std::string what = "unsup " + std::to_string(c.unsup) + " os " + std::to_string(c.os);
    EXPECT_EQ(disk->GetItemType(), c.type) << what;
    EXPECT_EQ(disk->IsUnsupported(), c.unsupported) << what;
    EXPECT_EQ(disk->IsDynamicDisk(), c.dynamic) << what;
    EXPECT_EQ(disk->IsGPTDisk(), c.gpt) << what;
    EXPECT_EQ(disk->_GetIconId(0), c.icon) << what;
    EXPECT_EQ(disk->_GetColorId(), 3);
    String out;
    for (unsigned int kind : {0u, 5u, 6u, 7u}) {
      EXPECT_TRUE(disk->GetText(kind, out, 0));
      EXPECT_EQ(Utf8(out), c.name) << what;
    }
    String kind14(u"kept");
    EXPECT_EQ(disk->GetText(14, kind14, 0), c.kind14 != nullptr) << what;
    EXPECT_EQ(Utf8(kind14), c.kind14 ? c.kind14 : "kept") << what;
    EXPECT_TRUE(disk->GetText(8, out, 0));
    EXPECT_EQ(Utf8(out), c.size) << what;
    EXPECT_EQ(disk->GetSize(), 2097152u);
    EXPECT_EQ(disk->GetCapacity(), 1073741824.0);
    EXPECT_EQ(disk->GetSizeUnit(), Processor::su_gb);
  }
}

TEST_F(HolderObjects, InterfaceTexts) {
  wrapped.strid = u"";
  struct Case {
    unsigned long long type, host, bus, target;
    const char* name;
    const char* position;  // null: false, text unchanged
  };
  const std::vector<Case> cases = {
      {3, 1, 1, 0, "IDE", "(1) Secondary Master"}, {2, 0, 0, 0, "ATAPI", "(0) Primary Master"},
      {3, 0, 0, 1, "IDE", "(0) Primary Slave"},    {1, 2, 0, 0, "SCSI", nullptr},
      {11, 0, 0, 0, "Serial ATA", nullptr},        {0, 5, 5, 5, "Unknown", nullptr},
  };
  const std::string model = "QEMU HARDDISK";
  engine.values[prop_disk_model] = reinterpret_cast<unsigned long long>(model.c_str());
  engine.values[prop_disk_num] = 12345;
  for (const Case& c : cases) {
    engine.values[prop_disk_iface_type] = c.type;
    engine.values[prop_disk_iface_host] = c.host;
    engine.values[prop_disk_iface_bus] = c.bus;
    engine.values[prop_disk_iface_target] = c.target;
    const auto disk = Processor::MakeRef<DaProcessor::DiskImpl>(7, 21, -1);
    ASSERT_TRUE(InterfaceCast<Processor::TextInterface>(disk.get()));
    String out;
    EXPECT_TRUE(disk->GetText(12, out, 0));
    EXPECT_EQ(Utf8(out), c.name);
    String position(u"kept");
    EXPECT_EQ(disk->GetText(13, position, 0), c.position != nullptr) << c.type;
    EXPECT_EQ(Utf8(position), c.position ? c.position : "kept");
    EXPECT_TRUE(disk->GetText(11, out, 0));
    EXPECT_EQ(Utf8(out), model);
    EXPECT_TRUE(disk->GetText(9, out, 0));
    EXPECT_EQ(Utf8(out), "12,345");
    for (unsigned int kind : {1u, 4u, 15u}) {
      String kept(u"kept");
      EXPECT_FALSE(disk->GetText(kind, kept, 0));
      EXPECT_EQ(Utf8(kept), "kept");
    }
  }
}

TEST_F(HolderObjects, AreaTypesIconsColoursAndTexts) {
  wrapped.strid = u"";
  struct Case {
    const char* what;
    AutoRef<DaProcessor::DiskSpaceImpl> object;
    type_t type;
    int icon;
    int colour;  // on a disk the engine handles
    const char* name;  // kinds 0, 5, 6, 7; null: false, text unchanged
    const char* size;
  };
  engine.values[prop_size] = 4096;
  engine.values[prop_disk_unsup] = 0;
  const std::vector<Case> cases = {
      {"free", Processor::MakeRef<DaProcessor::FreeSpaceImpl>(7, 21, 2048), DaProcessor::ItemTypes::kFreeSpace, 8,
       2, "Unallocated", "2 MB"},
      {"mbr", Processor::MakeRef<DaProcessor::MBRImpl>(7, 21, 0), DaProcessor::ItemTypes::kMbr, 12, 3,
       "MBR and Track 0", ""},
      {"table", Processor::MakeRef<DaProcessor::TableImpl>(7, 21, 63), DaProcessor::ItemTypes::kTable, 9, 3, nullptr,
       "2 MB"},
      {"unknown", Processor::MakeRef<DaProcessor::UnknownDiskSpaceImpl>(7, 21, 5), DaProcessor::ItemTypes::kUnknownSpace,
       12, 3, nullptr, "2 MB"},
      {"plain", Processor::MakeRef<DaProcessor::DiskSpaceImpl>(7, 21, 5), DaProcessor::ItemTypes::kDiskSpace, 12, 3,
       nullptr, "2 MB"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(InterfaceCast<DaProcessor::DiskSpace>(static_cast<DaProcessor::Holder*>(c.object.get())));
    EXPECT_EQ(c.object->GetItemType(), c.type) << c.what;
    EXPECT_FALSE(c.object->IsFolder());
    EXPECT_EQ(c.object->_GetIconId(0), c.icon) << c.what;
    EXPECT_EQ(c.object->_GetColorId(), c.colour) << c.what;
    EXPECT_EQ(c.object->_GetOverlayCount(), 0);
    String out(u"kept");
    EXPECT_EQ(c.object->GetText(0, out, 0), c.name != nullptr) << c.what;
    EXPECT_EQ(Utf8(out), c.name ? c.name : "kept") << c.what;
    EXPECT_TRUE(c.object->GetText(8, out, 0));
    EXPECT_EQ(Utf8(out), c.size) << c.what;
    String cleared(u"kept");
    EXPECT_FALSE(c.object->GetText(3, cleared, 0));
    EXPECT_EQ(Utf8(cleared), "") << c.what;
    String untouched(u"kept");
    EXPECT_FALSE(c.object->GetText(18, untouched, 0));
    EXPECT_EQ(Utf8(untouched), "kept") << c.what;
    // A clone reads the engine again on its own first query.
    const AutoRef<Processor::BrowserItem> clone = c.object->Clone();
    EXPECT_EQ(clone->Compare(static_cast<DaProcessor::Holder*>(c.object.get())), 1) << c.what;
  }

  // The areas of a disk the engine does not handle are named by what holds
  // the disk, and drawn apart on GPT and dynamic disks.
  const std::vector<std::pair<unsigned long long, const char*>> schemes = {
      {0x42, "Dynamic Disk"}, {0x44, "Roxio GoBack"}, {0x54, "Ontrack DDO"}, {0x55, "EZ-BIOS"},
      {0xEE, "GUID Partition Table"}, {0x07, nullptr}};
  for (const auto& [code, name] : schemes) {
    engine.values[prop_disk_unsup] = code;
    const auto unknown = Processor::MakeRef<DaProcessor::UnknownDiskSpaceImpl>(7, 21, 5);
    ASSERT_TRUE(InterfaceCast<DaProcessor::UnknownDiskSpace>(static_cast<DaProcessor::Holder*>(unknown.get())));
    String out(u"kept");
    EXPECT_EQ(unknown->GetText(6, out, 0), name != nullptr) << code;
    EXPECT_EQ(Utf8(out), name ? name : "kept");
    EXPECT_EQ(unknown->GetUnsupStruc(), code);
    EXPECT_EQ(unknown->_GetColorId(), code == 0x42 || code == 0xEE ? 4 : 3) << code;
  }
  engine.values[prop_disk_unsup] = 0;
  engine.values[prop_easy_vol_disk] = 1;
  const auto onVolumes = Processor::MakeRef<DaProcessor::TableImpl>(7, 21, 5);
  ASSERT_TRUE(InterfaceCast<DaProcessor::Table>(static_cast<DaProcessor::Holder*>(onVolumes.get())));
  EXPECT_EQ(onVolumes->_GetColorId(), 4);

  // No negative capacity for an area of 2^63 sectors or more.
  engine.values[prop_size] = 0x8000000000000000ull;
  const auto huge = Processor::MakeRef<DaProcessor::DiskSpaceImpl>(7, 21, 5);
  ASSERT_TRUE(InterfaceCast<DaProcessor::DiskSpace>(static_cast<DaProcessor::Holder*>(huge.get())));
  EXPECT_EQ(huge->GetCapacity(), 512.0 * 9223372036854775808.0);
}

TEST_F(HolderObjects, ADiskTheEngineRefusesTakesNoLockAndMovesNothing) {
  wrapped.strid = u"";
  const auto gone = Processor::MakeRef<DaProcessor::DiskImpl>(7, 33, -1);
  const auto live = Processor::MakeRef<DaProcessor::DiskImpl>(7, 21, -1);
  wrapped.goneDisks = {33};
  EXPECT_FALSE(gone->MakeCurrent());
  wrapped.Clear();
  EXPECT_FALSE(gone->Lock());
  EXPECT_FALSE(gone->LockPartitionStruct());
  EXPECT_FALSE(gone->UnlockPartitionStruct());
  EXPECT_FALSE(gone->SetPositionBySector(1ull << 33));
  EXPECT_EQ(wrapped.WritesOf(prop_disk_lock), 0);
  EXPECT_EQ(wrapped.WritesOf(prop_lock_part_struc), 0);
  EXPECT_EQ(wrapped.WritesOf(prop_find_interior), 0);

  // A computer that is gone stops a disk object before its disk.
  wrapped.goneComputers = {9};
  const auto ofGone = Processor::MakeRef<DaProcessor::DiskImpl>(9, 21, -1);
  wrapped.Clear();
  EXPECT_FALSE(ofGone->Lock());
  EXPECT_EQ(wrapped.WritesOf(prop_cur_disk), 0);
  EXPECT_FALSE(Processor::MakeRef<DaProcessor::ComputerImpl>(9)->MakeCurrent());

  // A live disk passes the whole sector on.
  wrapped.Clear();
  EXPECT_TRUE(live->MakeCurrent());
  EXPECT_TRUE(live->IsCurrent());
  live->SetPositionBySector(0x123456789ull);
  ASSERT_EQ(wrapped.WritesOf(prop_find_interior), 1);
  EXPECT_EQ(wrapped.writes.back(), std::make_pair(prop_find_interior, 0x123456789ull));
}

TEST_F(HolderObjects, ArchiveDisksAreCurrentOnlyInTheirPointInTime) {
  wrapped.strid = u"";
  engine.values[prop_computer_archive] = 1;
  engine.values[prop_archive_pit_cur] = 4;
  const auto disk = Processor::MakeRef<DaProcessor::DiskImpl>();
  EXPECT_EQ(disk->GetPit(), 4);
  EXPECT_EQ(disk->GetComputer(), 7u);
  EXPECT_EQ(disk->GetId(), 21u);
  engine.values[prop_archive_pit_cur] = 2;
  EXPECT_FALSE(disk->IsCurrent());
  const auto clone = AutoRef<DaProcessor::Disk>(disk->Clone()->_QueryInterface(DaProcessor::Disk::InterfaceId));
  ASSERT_TRUE(clone);
  EXPECT_TRUE(clone->MakeCurrent());
  EXPECT_EQ(engine.Value(prop_archive_pit_cur), 4u);
  EXPECT_TRUE(disk->IsCurrent());
  EXPECT_TRUE(clone->IsArchive());
}

}  // namespace holder_objects_test
