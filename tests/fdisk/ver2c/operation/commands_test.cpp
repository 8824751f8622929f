// The command forms of create, delete and change; the volume's file-system
// wrapper; the location visitors; and error areas set on a computer.

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "fdisk/ver2c/disk_uid.h"
#include "fdisk/ver2c/error_simulation.h"
#include "fdisk/ver2c/operation/file_system.h"
#include "fdisk/ver2c/operation/location_visitors.h"
#include "operation_fixture.h"
#include "testing/recording_fs_processor.h"
#include "testing/thrown_code.h"

namespace commands_test {

using namespace OperationTest;

using Testing::CodeOf;

class Commands : public Fixture {};

TEST_F(Commands, CreateLocksUntilDestroyedAndNamesItsPortionOnlyOnceCreated) {
  const std::string image = Image("c.img", 32, Sfdisk("label: dos\\nstart=2048, size=8192, type=83\\n"));
  Testing::FdiskClassicDisk* disk = Add(image);
  Refresh();
  Fdisk::NamedVars::VarContainer vars = Request();
  (void)vars.Set(Key::PortionID, HeadPortion(disk, true));
  (void)vars.Set(Key::DiskID, disk->GetID());
  (void)vars.Set(Key::Start, 20480ull);
  (void)vars.Set(Key::Size, 8192ull);
  (void)vars.Set(Key::Type, 0x83u);
  (void)vars.Set(Key::PrimaryFlag, true);
  (void)vars.Set(Key::BeginAligned, false);
  (void)vars.Set(Key::EndAligned, false);
  (void)vars.Set(Key::FS, FsType::kNone);
  {
    Fdisk::Operations::Create create(vars);
    EXPECT_EQ(Held(), 1);
    EXPECT_EQ(CodeOf([&] { (void)create.GetPortionId(); }), Code::kNoVolume);
    ASSERT_TRUE(create.Execute().IsSuccess());
    unsigned int diskId = 0;
    unsigned long long start = 0, size = 0;
    ASSERT_NE(LivePortion(create.GetPortionId()), nullptr);
    ASSERT_TRUE(Place(*LivePortion(create.GetPortionId()), diskId, start, size));
    EXPECT_EQ(start, 20480u);
    EXPECT_EQ(Held(), 1);
  }
  EXPECT_EQ(Held(), 0);
  EXPECT_EQ(MbrTest::SfdiskJson(image).size(), 2u);

  // A refused creation is returned, and the portion stays unnamed.
  Refresh();
  (void)vars.Set(Key::PortionID, HeadPortion(disk, true));
  (void)vars.Set(Key::Start, 4096ull);  // over the first partition
  Fdisk::Operations::Create refused(vars);
  EXPECT_TRUE(refused.Execute().Failed());
  EXPECT_EQ(CodeOf([&] { (void)refused.GetPortionId(); }), Code::kNoVolume);
}

TEST_F(Commands, DeleteAndChangeReturnTheManagersErrorsAndHoldTheirLock) {
  const std::string image = Image("d.img", 32, "sgdisk -o -n 1:2048:+4M -n 2:0:+4M -A 2:set:0");
  Testing::FdiskClassicDisk* disk = Add(image);
  Refresh();
  Fdisk::NamedVars::VarContainer vars = Request();
  (void)vars.Set(Key::PortionID, HeadPortion(disk, false, 2048 + 8192));
  {
    Fdisk::Operations::Delete del(vars);
    EXPECT_EQ(del.Execute().GetCode(), Code::kGptVolumeForSystemUse);
    EXPECT_EQ(Held(), 1);
  }
  EXPECT_EQ(Held(), 0);
  EXPECT_EQ(SgdiskStarts(image), (std::vector<unsigned long long>{2048, 2048 + 8192}));

  (void)vars.Set(Key::PortionID, HeadPortion(disk, false, 2048));
  {
    Fdisk::NamedVars::VarContainer change = vars;
    (void)change.Set(Key::FriendlyName, GptTest::Wide("renamed"));
    Fdisk::Operations::Change command(change);
    ASSERT_TRUE(command.Execute().IsSuccess());
    EXPECT_EQ(disk->invalidations, 1);
    EXPECT_EQ(Held(), 1);
  }
  EXPECT_EQ(GptTest::SgdiskInfo(image, 1).name, "renamed");
  {
    Fdisk::Operations::Delete del(vars);
    ASSERT_TRUE(del.Execute().IsSuccess());
  }
  EXPECT_EQ(SgdiskStarts(image), (std::vector<unsigned long long>{2048 + 8192}));
  EXPECT_EQ(Held(), 0);

  // Free space is refused before any lock.
  Refresh();
  (void)vars.Set(Key::PortionID, HeadPortion(disk, true));
  const int locks = Locks();
  EXPECT_EQ(CodeOf([&] { Fdisk::Operations::Change c(vars); }), Code::kNoPortion);
  EXPECT_EQ(Locks(), locks);
  (void)vars.Set(Key::PortionID, 0x7FFFFFF0u);
  EXPECT_EQ(CodeOf([&] { Fdisk::Operations::Delete d(vars); }), Code::kNoPortion);
}

// A file system over a volume of 4096 sectors in memory.
class FileSystemTest : public ::testing::Test {
 protected:
  FileSystemTest() : memory(8192), faulty(&memory), volume(1, &faulty, 2048, 4096) {
    std::memset(memory.Data().data(), 0xAB, memory.Data().size());
  }
  Fdisk::FileSystem& fs() { return *volume.GetFileSystem(); }

  Testing::MemoryDisk memory;
  Testing::FaultyDisk faulty;
  Fdisk::PortionVolume volume;
};

TEST_F(FileSystemTest, FormatRequestsAndTheirRefusals) {
  Testing::RecordingFsProcessor<12>::Installer fat;
  EnableNONE();
  const std::vector<unsigned char> before = memory.Data();
  Fdisk::NamedVars::VarContainer bad;
  (void)bad.Set(std::string("FS"), 12u);
  EXPECT_EQ(CodeOf([&] { (void)fs().Format(bad); }), Code::kNamedVarsBadCast);
  Fdisk::NamedVars::VarContainer badSize;
  (void)badSize.Set(std::string("BlockSize"), 8u);
  EXPECT_EQ(CodeOf([&] { (void)fs().Format(badSize); }), Code::kNamedVarsBadCast);
  EXPECT_EQ(memory.Data(), before);
  EXPECT_TRUE(Testing::RecordingFsProcessor<12>::Script().formats.empty());

  Fdisk::NamedVars::VarContainer full;
  (void)full.Set(Key::BlockSize, static_cast<unsigned char>(8));
  (void)full.Set(Key::ReservedSectors, static_cast<unsigned short>(32));
  (void)full.Set(Key::FATCount, static_cast<unsigned char>(1));
  (void)full.Set(Key::MinimizeSize, true);
  (void)full.Set(Key::MergeDirName, GptTest::Wide("dir"));
  ASSERT_TRUE(fs().Format(full).IsSuccess());
  const auto& f = Testing::RecordingFsProcessor<12>::Script().formats.at(0);
  EXPECT_EQ(static_cast<int>(f.format.FS), 12);
  EXPECT_EQ(f.format.BlockSize, 8u);
  EXPECT_EQ(f.format.ReservedSectors, 32u);
  EXPECT_EQ(f.format.FATCount, 1u);
  EXPECT_TRUE(f.format.MinimizeSize);
  EXPECT_EQ(f.sectors, 4096u);
  EXPECT_FALSE(fs().IsDetected());  // formatting sets no flag

  // No file system: the raw format clears the volume's head, not the disk's.
  Fdisk::NamedVars::VarContainer none;
  (void)none.Set(Key::FS, FsType::kNone);
  ASSERT_TRUE(fs().Format(none).IsSuccess());
  EXPECT_EQ(memory.Sector(2048)[0], 0);
  EXPECT_EQ(memory.Sector(2047)[511], 0xAB);
  EXPECT_EQ(memory.Sector(2048 + 4096)[0], 0xAB);

  Fdisk::NamedVars::VarContainer any;
  EXPECT_EQ(fs().Label(any).GetCode(), Code::kNotImplemented);
  EXPECT_EQ(fs().Resize(volume, any).GetCode(), Code::kNotImplemented);
  EXPECT_EQ(fs().Merge(volume, volume, any).GetCode(), Code::kNotImplemented);
}

TEST_F(FileSystemTest, ScansRunOnceUntilResetAndAgainAfterAFailure) {
  Testing::RecordingFsProcessor<12>::Installer fat;
  EnableNONE();
  auto& script = Testing::RecordingFsProcessor<12>::Script();
  // The dummy state runs nothing.
  EXPECT_TRUE(fs().GetCheckParameters().GetMap().empty());
  EXPECT_TRUE(fs().GetDetectParameters().GetMap().empty());
  EXPECT_EQ(script.detections, 0u);

  fs().SetState(std::make_unique<Fdisk::FAT_State>(fs(), fs().GetParameters()));
  faulty.FailAll();
  EXPECT_TRUE(fs().Detect().Failed());
  EXPECT_FALSE(fs().IsDetected());
  EXPECT_NE(CodeOf([&] { (void)fs().GetDetectParameters(); }), 0u);
  faulty.FailAll(false);
  const unsigned int tried = script.detections;
  const Common::Error again = fs().Detect();
  ASSERT_TRUE(again.IsSuccess()) << std::hex << again.GetCode() << " " << GptTest::Narrow(again.GetText());
  fs().Reset();
  (void)fs().GetDetectParameters();
  EXPECT_TRUE(fs().IsDetected());
  EXPECT_EQ(script.detections, tried + 2);
  (void)fs().GetDetectParameters();
  EXPECT_EQ(script.detections, tried + 2);
  fs().Reset();
  EXPECT_FALSE(fs().IsDetected());
  (void)fs().GetDetectParameters();
  EXPECT_EQ(script.detections, tried + 3);

  EXPECT_FALSE(fs().IsFastCheked());
  ASSERT_TRUE(fs().FastCheck().IsSuccess());
  EXPECT_TRUE(fs().IsFastCheked());
}

TEST(LocationVisitors, CullingFindingAndInvalidating) {
  Testing::MemoryDisk device(64);
  Fdisk::PortionMap layer;
  auto add = [&](unsigned int id, std::unique_ptr<Fdisk::PSPortion::Location> location) {
    Fdisk::PSPortion portion(1, std::move(location), false, Fdisk::SimpleDiskRestricted::IOMode::Normal);
    layer.emplace(id, portion);
  };
  add(5, std::make_unique<Fdisk::SFLocation>(1, &device));
  add(7, std::make_unique<Fdisk::SFLocation>(2, &device));
  add(9, std::make_unique<Fdisk::SFLocation>(1, &device));
  Fdisk::LdmLocation::LocationList pieces;
  pieces.emplace(1, Fdisk::LDMSubdiskLocation(2, 0, 10, 0, 0, 0, 1, 1));
  pieces.emplace(2, Fdisk::LDMSubdiskLocation(3, 0, 10, 10, 0, 1, 1, 1));
  add(11, std::make_unique<Fdisk::LdmLocation>(pieces, nullptr, false, false));
  add(13, std::make_unique<Fdisk::UnsupportedLocation>(1, std::vector<Fdisk::UnsupportedLocation::Chip>{}));
  add(15, std::make_unique<Fdisk::UnsupportedLocation>(1, std::vector<Fdisk::UnsupportedLocation::Chip>{{3, 0, 1}}));
  add(17, std::make_unique<Fdisk::RawLocation>(3, &device));

  EXPECT_EQ(Fdisk::Operation::GetCulledLayerByDisk(layer, 1), (std::list<unsigned int>{5, 9}));
  EXPECT_EQ(Fdisk::Operation::GetCulledLayerByDisk(layer, 2), (std::list<unsigned int>{7, 11}));
  EXPECT_EQ(Fdisk::Operation::GetCulledLayerByDisk(layer, 3), (std::list<unsigned int>{11, 15, 17}));
  EXPECT_TRUE(Fdisk::Operation::GetCulledLayerByDisk(layer, 4).empty());
  EXPECT_EQ(Fdisk::Operation::GetRawPortionByDisk(layer, 3), std::make_pair(true, 17u));
  EXPECT_FALSE(Fdisk::Operation::GetRawPortionByDisk(layer, 1).first);
  EXPECT_EQ(Fdisk::Operation::SortLayerByDriver(layer).at(1).size(), layer.size());

  Testing::FdiskClassicDisk one(&device), two(&device);
  Fdisk::Computer::DiskMap disks{{2, &one}, {3, &two}};
  std::vector<unsigned int> log;
  one.invalidationLog = two.invalidationLog = &log;
  Fdisk::Operations::InvalidateDiskVisitor invalidate(disks);
  layer.at(11).GetLocation()->Accept(&invalidate);
  EXPECT_EQ(log, (std::vector<unsigned int>{one.GetID(), two.GetID()}));
  EXPECT_EQ(CodeOf([&] { layer.at(5).GetLocation()->Accept(&invalidate); }), Code::kNoDisk);
  two.refuseInvalidate = true;
  log.clear();
  EXPECT_EQ(CodeOf([&] { layer.at(11).GetLocation()->Accept(&invalidate); }), Fdisk::ErrorCode::kTest);
  EXPECT_EQ(log.size(), 2u);  // the first disk stays invalidated
  // Unsupported locations invalidate nothing.
  log.clear();
  layer.at(15).GetLocation()->Accept(&invalidate);
  EXPECT_TRUE(log.empty());
}

class ErrorAreas : public Fixture {};

TEST_F(ErrorAreas, SetOnTheComputerTheyTakeEffectAtRefresh) {
  const std::string mbr = Image("e1.img", 16, Sfdisk("label: dos\\nstart=2048, size=8192, type=83\\n"));
  const std::string gpt = Image("e2.img", 16, "sgdisk -o -n 1:2048:+4M");
  computer().SetDiskError(Fdisk::DiskUid(Fdisk::HDInterfaceAta, 0, 0, 1),
                          {Fdisk::ErrorArea(Fdisk::DiskOpRead, 0, 1, Fdisk::ErrorSimulation::ErrorTypeNone,
                                            Fdisk::ErrorArea::Aborted, 0)});
  computer().SetDiskError(Fdisk::DiskUid(Fdisk::HDInterfaceAta, 0, 0, 2),
                          {Fdisk::ErrorArea(Fdisk::DiskOpRead, 1, 1, Fdisk::ErrorSimulation::ErrorTypeZero,
                                            Fdisk::ErrorArea::NotAborted, 0)});
  const std::string gptBefore = Copy(gpt);
  Testing::FdiskClassicDisk* unreadable = Add(mbr, 1);
  Testing::FdiskClassicDisk* damaged = Add(gpt, 2);
  Testing::FdiskClassicDisk* plain = Add(Image("e3.img", 16, Sfdisk("label: dos\\nstart=2048, size=4096, type=7\\n")), 3);
  EXPECT_NE(dynamic_cast<Fdisk::ErrorSimulation::DiskErrorSimulator*>(computer().GetDisks().at(unreadable->GetID())),
            nullptr);
  EXPECT_EQ(dynamic_cast<Fdisk::ErrorSimulation::DiskErrorSimulator*>(computer().GetDisks().at(plain->GetID())),
            nullptr);
  Refresh();
  // The disk whose sector 0 cannot be read has no raw portion.
  EXPECT_FALSE(Fdisk::Operation::GetRawPortionByDisk(manager().GetRawLayer(), unreadable->GetID()).first);
  EXPECT_TRUE(Fdisk::Operation::GetRawPortionByDisk(manager().GetRawLayer(), plain->GetID()).first);
  // The zeroed primary header: the table comes from the alternate.
  EXPECT_NE(HeadPortion(damaged, false, 2048), 0u);
  EXPECT_NE(HeadPortion(plain, false, 2048), 0u);
  EXPECT_TRUE(SameFile(gpt, gptBefore));  // reading changed nothing on the disk
}

}  // namespace
