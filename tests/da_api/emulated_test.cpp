// Emulated disks and computers over image files made by the partitioning
// tools, opened as a host would through the host-like driver.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/guid.h"
#include "da_api/da_errors.h"
#include "da_api/emulated_computer.h"
#include "da_api/emulated_disk.h"
#include "fdisk/classic_errors.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder.h"
#include "fdisk/refresh.h"
#include "fdisk/stddisk.h"
#include "testing/file_emulated_reader.h"
#include "testing/host_driver.h"

namespace emulated_test {

using Testing::FileEmulatedComputerReader;
using Testing::HostDriver;
using State = FileEmulatedComputerReader::State;

constexpr unsigned int kInjected = 0x102801;

std::vector<unsigned char> Pattern(std::size_t bytes, unsigned char seed) {
  std::vector<unsigned char> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(seed + i * 7 + i / 512);
  return out;
}

// A computer over a reader, not loaded: disks are opened one by one.
struct BareComputer {
  explicit BareComputer(const std::vector<std::string>& images, FileEmulatedComputerReader::Options options = {})
      : reader(new FileEmulatedComputerReader(images, std::move(options))),
        state(reader->GetState()),
        computer(reader) {}
  FileEmulatedComputerReader* reader;
  std::shared_ptr<State> state;
  emulated_computer computer;
};

// ---- the emulated disk ----

TEST(EmulatedDisk, SetUpFromTheReadersDescriptionAndDevice) {
  HostDriver host;
  const std::string image = host.MakeBlankImage("a.img", 4);
  BareComputer bare({image, image});
  bare.state->biosNumber[2] = 0x00;

  struct Row {
    unsigned int index;
    bool hasBios;
    unsigned char bios;
    const char* strId;
  };
  for (const Row& row : {Row{1, true, 0x80, "vnt1"}, Row{2, false, 0x00, "vnt2"}}) {
    SCOPED_TRACE(row.index);
    stddisk* opened = nullptr;
    ASSERT_TRUE(bare.computer.SbOpenDisk(row.index, opened).IsSuccess());
    std::unique_ptr<stddisk> owned(opened);
    auto* disk = AsEmulatedDisk(opened);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->GetEmulatedDiskId(), FileEmulatedComputerReader::IdOf(row.index));
    EXPECT_EQ(disk->GetIndex(), row.index);
    EXPECT_FALSE(disk->IsRemoved());
    EXPECT_TRUE(disk->IsPresent());
    EXPECT_EQ(disk->HasBiosNumber(), row.hasBios);
    EXPECT_EQ(disk->GetBiosNumber(), row.bios);
    EXPECT_STREQ(disk->GetEmulatedId(), row.strId);
    EXPECT_STREQ(disk->GetModel(), ("Kestrom image " + std::to_string(row.index)).c_str());
    EXPECT_EQ(disk->GetIfaceHost(), 1u);
    EXPECT_EQ(disk->GetIfaceTarget(), row.index);
    EXPECT_EQ(disk->GetSectorSize(), 512u);
    EXPECT_EQ(disk->GetMaxAbsSector(), 4u * 2048 - 1);
    EXPECT_TRUE(disk->Disable().IsSuccess());
    EXPECT_TRUE(disk->FixMaxAbsSector(0x7FFFF));
    EXPECT_EQ(disk->GetMaxAbsSector() + 1, 0x80000u);
    disk->SetAsRemoved();
    EXPECT_TRUE(disk->IsRemoved());
  }
  EXPECT_TRUE(bare.computer.GetCommonError().IsSuccess());
}

TEST(EmulatedDisk, FailuresAreKeptAsTheComputersLastError) {
  HostDriver host;
  const std::string image = host.MakeBlankImage("a.img", 4);

  // An index the computer has no id for: nothing asked, nothing stored.
  {
    BareComputer bare({image});
    bool ok = true;
    emulated_disk disk(&bare.computer, 1, ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(disk.GetEmulatedDiskId(), ~0ull);
    EXPECT_TRUE(disk.IsRemoved());
    EXPECT_EQ(disk.GetDevice(), nullptr);
    EXPECT_TRUE(bare.computer.GetCommonError().IsSuccess());
    EXPECT_EQ(bare.state->parameterByIdCalls[1], 0u);
    // Without a device every transfer fails with the no-device error.
    unsigned char sector[512];
    EXPECT_EQ(disk.OpInt(Fdisk::DiskOpRead, 0, sector, 1).GetCode(), DaError::kEmuDiskNoDevice);
  }

  struct Row {
    const char* name;
    void (*inject)(State&);
    unsigned int diskCode;  // what the disk keeps as the computer's error
    unsigned int causeCode;
  };
  const Row rows[] = {
      {"parameters by id", [](State& s) { s.failParametersById[1] = true; }, DaError::kEmuOpenDiskParams, kInjected},
      {"device refused", [](State& s) { s.failDevice[1] = true; }, DaError::kEmuDiskNoDevice, kInjected},
      {"no device", [](State& s) { s.noDevice[1] = true; }, DaError::kEmuDiskNoDevice, 0},
      {"sector size 1000", [](State& s) { s.reportedSectorSize[1] = 1000; }, DaError::kEmuDiskSectorSize,
       ClassicError::kSectorSizeNotPowerOf2},
      {"sector size 0", [](State& s) { s.reportedSectorSize[1] = 0; }, DaError::kEmuDiskSectorSize,
       ClassicError::kZeroSectorSize},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BareComputer bare({image});
    row.inject(*bare.state);
    stddisk* disk = nullptr;
    const Common::Error error = bare.computer.SbOpenDisk(1, disk);
    EXPECT_EQ(disk, nullptr);
    EXPECT_EQ(error.GetCode(), DaError::kEmuOpenDiskConstruct);
    const Common::Error kept = error.GetSuberror();
    EXPECT_EQ(kept.GetCode(), row.diskCode);
    EXPECT_EQ(kept.GetSuberror().GetCode(), row.causeCode);
    EXPECT_EQ(bare.computer.GetCommonError().GetCode(), DaError::kEmuOpenDiskConstruct);
    if (row.diskCode == DaError::kEmuDiskSectorSize) {
      EXPECT_EQ(kept.GetNumber("size"), bare.state->reportedSectorSize[1]);
    }
  }
}

TEST(EmulatedDisk, TransfersNeedABufferOthersReachTheDevice) {
  HostDriver host;
  const std::string image = host.MakeBlankImage("a.img", 4);
  BareComputer bare({image});
  stddisk* opened = nullptr;
  ASSERT_TRUE(bare.computer.SbOpenDisk(1, opened).IsSuccess());
  std::unique_ptr<stddisk> owned(opened);
  auto* disk = AsEmulatedDisk(opened);
  bare.state->transfers.clear();
  EXPECT_EQ(disk->OpInt(Fdisk::DiskOpRead, 0, nullptr, 1).GetCode(), DaError::kEmuDiskNoBuffer);
  EXPECT_EQ(disk->OpInt(Fdisk::DiskOpWrite, 0, nullptr, 1).GetCode(), DaError::kEmuDiskNoBuffer);
  EXPECT_TRUE(bare.state->transfers.empty());
  EXPECT_TRUE(disk->OpInt(kDiskOpVerify, 7, nullptr, 3).IsSuccess());
  ASSERT_EQ(bare.state->transfers.size(), 1u);
  EXPECT_EQ(bare.state->transfers[0].op, 5);
  EXPECT_EQ(bare.state->transfers[0].sector, 7u);
  EXPECT_EQ(bare.state->transfers[0].count, 3u);
  EXPECT_FALSE(bare.state->transfers[0].buffer);
}

TEST(EmulatedDisk, SectorsThroughTheModelEqualTheImage) {
  for (const unsigned int sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    HostDriver host;
    const std::string image = host.MakeBlankImage("a.img", 8);
    ASSERT_EQ(Testing::RunShell("head -c 2M /dev/urandom | dd of='" + image + "' conv=notrunc status=none"), 0);
    FileEmulatedComputerReader::Options options;
    options.sectorSize = sectorSize;
    BareComputer bare({image}, options);
    stddisk* opened = nullptr;
    ASSERT_TRUE(bare.computer.SbOpenDisk(1, opened).IsSuccess());
    std::unique_ptr<stddisk> disk(opened);
    ASSERT_EQ(disk->GetSectorSize(), sectorSize);
    EXPECT_EQ(disk->GetMaxAbsSector() + 1, 8ull * 1024 * 1024 / sectorSize);

    // Read through the classic disk, compared with dd's copy.
    const unsigned int first = 37;
    const unsigned int count = 19;
    std::vector<unsigned char> read(count * sectorSize);
    ASSERT_TRUE(disk->IoOp(Fdisk::DiskOpRead, first, read.data(), count).IsSuccess());
    const std::string got = host.Dir().Join("read.bin");
    const std::string expected = host.Dir().Join("dd.bin");
    ASSERT_EQ(Testing::RunShell("truncate -s 0 '" + got + "'"), 0);
    Testing::WriteFile(got, 0, read);
    ASSERT_EQ(Testing::RunShell("dd if='" + image + "' of='" + expected + "' bs=" + std::to_string(sectorSize) +
                                " skip=" + std::to_string(first) + " count=" + std::to_string(count) + " status=none"),
              0);
    EXPECT_EQ(Testing::RunShell("cmp -s '" + got + "' '" + expected + "'"), 0);

    // Written through it, read back by dd.
    const std::vector<unsigned char> pattern = Pattern(count * sectorSize, 0x5A);
    ASSERT_TRUE(disk->IoOp(Fdisk::DiskOpWrite, 1000, const_cast<unsigned char*>(pattern.data()), count).IsSuccess());
    const std::string written = host.Dir().Join("pattern.bin");
    ASSERT_EQ(Testing::RunShell("truncate -s 0 '" + written + "'"), 0);
    Testing::WriteFile(written, 0, pattern);
    EXPECT_EQ(Testing::RunShell("dd if='" + image + "' bs=" + std::to_string(sectorSize) +
                                " skip=1000 count=" + std::to_string(count) + " status=none | cmp -s - '" + written +
                                "'"),
              0);
  }
}

// ---- the emulated computer ----

std::vector<holder*> PartitionsOf(stddisk* disk) {
  std::vector<holder*> out;
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsPartition()) out.push_back(h);
  return out;
}

std::string TypeHex(unsigned char type) {
  char text[8];
  std::snprintf(text, sizeof text, "%x", type);
  return text;
}

TEST(EmulatedComputer, DisksAndHoldersEqualThePartitioningTools) {
  HostDriver host;
  const std::string mbr = host.MakeMbrImage("mbr.img");
  const std::string gpt = host.MakeGptImage("gpt.img");
  ASSERT_TRUE(host.ToolsOk());

  Common::Error error;
  emulated_computer* computer = host.OpenEmulated({mbr, gpt}, {}, &error);
  ASSERT_NE(computer, nullptr) << error.GetCode();
  EXPECT_TRUE(GetLoadedComputers().Contains(computer));
  EXPECT_TRUE(IsComputerEmulated(computer));
  EXPECT_EQ(GetEmulatedComputerReader(computer), host.Reader());
  EXPECT_TRUE(computer->IsEmulated());
  EXPECT_EQ(computer->GetPlatformState(), kPlatformStateReady);
  EXPECT_EQ(computer->GetOsKind(), 1u);
  EXPECT_EQ(computer->GetStartupFlags() & kStartupUefi, 0u);
  ASSERT_NE(host.State()->handler, nullptr);

  std::vector<stddisk*> disks;
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext())
    if (AsEmulatedDisk(d)) disks.push_back(d);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0]->GetIndex(), 1u);
  EXPECT_EQ(disks[1]->GetIndex(), 2u);
  EXPECT_EQ(computer->GetDiskIdByIndex(2), FileEmulatedComputerReader::IdOf(2));
  EXPECT_EQ(computer->GetDiskIdByIndex(3), ~0ull);

  // MBR: every partition sfdisk lists but the extended one, logical included.
  std::vector<Testing::ToolPartition> tool;
  for (const Testing::ToolPartition& p : HostDriver::SfdiskPartitions(mbr))
    if (p.type != "5") tool.push_back(p);
  // The model lists its holders in disk order, sfdisk in table order.
  std::sort(tool.begin(), tool.end(), [](const auto& x, const auto& y) { return x.start < y.start; });
  const std::vector<holder*> mbrParts = PartitionsOf(disks[0]);
  ASSERT_EQ(mbrParts.size(), tool.size());
  ASSERT_EQ(tool.size(), 3u);
  for (std::size_t i = 0; i < tool.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mbrParts[i]->GetStart(), tool[i].start);
    EXPECT_EQ(mbrParts[i]->GetSize(), tool[i].size);
    EXPECT_EQ(TypeHex(mbrParts[i]->GetPartitionType()), tool[i].type);
    EXPECT_NE(mbrParts[i]->GetVolHandler(), nullptr);
  }
  EXPECT_EQ(disks[0]->GetNtSerial(), 0x1a2b3c4du);

  // GPT: as sgdisk -i reports each partition.
  const std::vector<holder*> gptParts = PartitionsOf(disks[1]);
  ASSERT_EQ(gptParts.size(), 2u);
  for (unsigned int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const Testing::ToolPartition p = HostDriver::SgdiskPartition(gpt, n);
    EXPECT_EQ(gptParts[n - 1]->GetStart(), p.start);
    EXPECT_EQ(gptParts[n - 1]->GetSize(), p.size);
    ASSERT_NE(gptParts[n - 1]->GetGptPartitionType(), nullptr);
    EXPECT_EQ(Common::Guid2Text(*gptParts[n - 1]->GetGptPartitionType()), p.type);
  }

  // The volumes read through their disk.
  vol_handler* volume = mbrParts[1]->GetVolHandler();
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->GetComputer(), computer);
  std::vector<unsigned char> viaVolume(512);
  std::vector<unsigned char> viaDisk(512);
  ASSERT_TRUE(volume->IoOp(Fdisk::DiskOpRead, 3, viaVolume.data(), 1).IsSuccess());
  ASSERT_TRUE(disks[0]->IoOp(Fdisk::DiskOpRead, mbrParts[1]->GetStart() + 3, viaDisk.data(), 1).IsSuccess());
  EXPECT_EQ(viaVolume, viaDisk);

  // Destroying lets go of the reader's handler and the reader.
  const unsigned int id = computer->GetId();
  computer->Destroy();
  EXPECT_EQ(GetComputerById(id), nullptr);
  EXPECT_EQ(host.State()->handler, nullptr);
  EXPECT_TRUE(host.State()->deleted);
}

TEST(EmulatedComputer, UefiFollowsTheReader) {
  HostDriver host;
  const std::string image = host.MakeBlankImage("a.img", 4);
  for (const bool uefi : {false, true}) {
    FileEmulatedComputerReader::Options options;
    options.uefi = uefi;
    emulated_computer* computer = host.OpenEmulated({image}, options);
    ASSERT_NE(computer, nullptr);
    EXPECT_EQ((computer->GetStartupFlags() & kStartupUefi) != 0, uefi);
    EXPECT_EQ(host.State()->uefiCalls, 1u);
    computer->Destroy();
  }
  // A reader that cannot answer opens no computer.
  auto reader = std::make_unique<FileEmulatedComputerReader>(std::vector<std::string>{image},
                                                             FileEmulatedComputerReader::Options{});
  reader->GetState()->failUefi = true;
  Common::Error error;
  EXPECT_EQ(host.OpenEmulated(std::move(reader), &error), nullptr);
  EXPECT_EQ(error.GetCode(), kInjected);
  EXPECT_TRUE(host.State()->deleted);
}

TEST(EmulatedComputer, NoComputerOpensWithoutOneOfItsDisks) {
  HostDriver host;
  const std::string a = host.MakeMbrImage("a.img");
  const std::string b = host.MakeGptImage("b.img");
  struct Row {
    const char* name;
    void (*inject)(State&);
    unsigned int code;
    unsigned int cause;
  };
  const Row rows[] = {
      {"parameters", [](State& s) { s.failParameters[2] = true; }, DaError::kEmuOpenDiskParams, kInjected},
      {"device", [](State& s) { s.failDevice[2] = true; }, DaError::kEmuOpenDiskConstruct, DaError::kEmuDiskNoDevice},
      {"sector size", [](State& s) { s.reportedSectorSize[2] = 520; }, DaError::kEmuOpenDiskConstruct,
       DaError::kEmuDiskSectorSize},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const unsigned int loaded = GetLoadedComputers().GetLen();
    auto reader = std::make_unique<FileEmulatedComputerReader>(std::vector<std::string>{a, b},
                                                               FileEmulatedComputerReader::Options{});
    row.inject(*reader->GetState());
    Common::Error error;
    EXPECT_EQ(host.OpenEmulated(std::move(reader), &error), nullptr);
    EXPECT_EQ(error.GetCode(), row.code);
    EXPECT_EQ(error.GetSuberror().GetCode(), row.cause);
    EXPECT_EQ(GetLoadedComputers().GetLen(), loaded);
    EXPECT_TRUE(host.State()->deleted);
  }
}

TEST(EmulatedComputer, OpeningAnIndexTwiceAsksTheReaderOnce) {
  HostDriver host;
  const std::string image = host.MakeBlankImage("a.img", 4);
  BareComputer bare({image});
  for (int i = 0; i < 2; ++i) {
    stddisk* disk = nullptr;
    ASSERT_TRUE(bare.computer.SbOpenDisk(1, disk).IsSuccess());
    delete disk;
  }
  EXPECT_EQ(bare.state->parameterCalls[1], 1u);
  EXPECT_EQ(bare.state->parameterByIdCalls[1], 2u);

  // A reader failing GetDiskParameters: no disk, 0x1000BD with its error.
  bare.state->failParameters[2] = true;
  stddisk* disk = nullptr;
  const Common::Error error = bare.computer.SbOpenDisk(2, disk);
  EXPECT_EQ(disk, nullptr);
  EXPECT_EQ(error.GetCode(), DaError::kEmuOpenDiskParams);
  EXPECT_EQ(error.GetSuberror().GetCode(), kInjected);
  EXPECT_EQ(bare.computer.GetCommonError().GetCode(), DaError::kEmuOpenDiskParams);
  EXPECT_EQ(bare.computer.GetDiskIdByIndex(2), ~0ull);

  // Without a reader there is nothing to count.
  emulated_computer none(nullptr);
  unsigned int count = 7;
  EXPECT_EQ(none.SbGetDiskCnt(count).GetCode(), DaError::kEmuDiskCount);
  EXPECT_EQ(count, 0u);
  none.SetEmulatedComputerReader(nullptr);
  EXPECT_EQ(none.GetEmulatedComputerReader(), nullptr);
}

TEST(EmulatedComputer, ASignalledChangeWhoseParametersFailMarksTheDiskRemoved) {
  HostDriver host;
  const std::string a = host.MakeMbrImage("a.img");
  const std::string b = host.MakeGptImage("b.img");
  emulated_computer* computer = host.OpenEmulated({a, b});
  ASSERT_NE(computer, nullptr);
  FileEmulatedComputerReader* reader = host.Reader();
  ASSERT_NE(reader, nullptr);

  // A change the reader still describes: nothing is removed.
  reader->SignalChange();
  EXPECT_NE(computer->GetPendingNotifications() & kRefreshChangedTrees, 0u);
  (void)GeneralRefresh(computer, 0);
  EXPECT_TRUE(computer->GetCommonError().IsSuccess());
  stddisk* first = computer->GetDisks().GetFirst();
  stddisk* second = first->GetNext();
  EXPECT_FALSE(first->IsRemoved());

  // The second disk's parameters fail: it is marked removed, not deleted.
  host.State()->failParametersById[2] = true;
  reader->SignalChange();
  (void)GeneralRefresh(computer, 0);
  EXPECT_FALSE(first->IsRemoved());
  EXPECT_TRUE(second->IsRemoved());
  EXPECT_EQ(computer->GetDisks().GetFirst()->GetNext(), second);
  EXPECT_EQ(computer->GetDiskIdByIndex(2), ~0ull);
  EXPECT_EQ(computer->GetCommonError().GetCode(), DaError::kEmuOpenDiskParams);
  EXPECT_EQ(computer->GetCommonError().GetSuberror().GetCode(), kInjected);
  EXPECT_NE(second->GetRefreshFlags() & kDiskRefreshRemoved, 0u);
  computer->Destroy();
}

TEST(EmulatedComputer, VolumesKeepTheirLettersAsABitSet) {
  HostDriver host;
  const std::string image = host.MakeBlankImage("a.img", 4);
  BareComputer bare({image});
  emulated_computer& computer = bare.computer;
  computer.SetCurrentFreeLetters(0xFFFFFFFFu & ~(1u << ('F' - 'C')));
  EmulatedVolHandler volume(&computer);
  struct Row {
    char letter;
    unsigned int cleared;
  };
  for (const Row& row : {Row{'B', 0}, Row{'F', 0}, Row{'E', 1u << ('E' - 'C')}, Row{'E', 0}, Row{0, 0}}) {
    SCOPED_TRACE(row.letter);
    const unsigned int before = computer.GetCurrentFreeLetters();
    ASSERT_TRUE(volume.VolCreateInt(nullptr, 0, 0, row.letter).IsSuccess());
    EXPECT_EQ(before & ~computer.GetCurrentFreeLetters(), row.cleared);
  }
  bool changed = true;
  ASSERT_TRUE(volume.VolSetLetter('G', changed).IsSuccess());
  EXPECT_FALSE(changed);
  EXPECT_EQ(computer.GetCurrentFreeLetters() & (1u << ('G' - 'C')), 0u);
  unsigned long bitmap = 0;
  ASSERT_TRUE(computer.SbGetFreeLetters(bitmap).IsSuccess());
  EXPECT_EQ(bitmap, computer.GetCurrentFreeLetters());
  unsigned int flags = 9;
  EXPECT_TRUE(volume.VolGetFlags(flags).IsSuccess());
  EXPECT_EQ(flags, 0u);
  EXPECT_TRUE(volume.VolUmount().IsSuccess());
  EXPECT_TRUE(volume.VolDelete().IsSuccess());
  EXPECT_EQ(volume.GetVolumeDisk(), nullptr);
  // Without a disk the volume has no sectors to give.
  unsigned char sector[512];
  EXPECT_EQ(volume.OpInt(Fdisk::DiskOpRead, 0, sector, 1).GetCode(), ClassicError::kBaseOpInt);
}

}  // namespace
