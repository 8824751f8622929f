// The host's snapshot as the engine sees it: the adapter, the one-disk
// emulated computer over it, the image snapshot the host tool hands in, and
// the archive and builder a disk backup writes into.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backup/archive_callback.h"
#include "file/file_error.h"
#include "host/image_builder.h"
#include "host/proxy_local.h"
#include "host/snapshot_adapter.h"
#include "host_test_util.h"
#include "testing/cancel_holder.h"
#include "testing/host_snapshot_standin.h"

namespace snapshot_computer_test {

using HostTest::W;

// An image whose sector n starts with the text "sector n".
std::string MakeImage(const HostTest::TempDir& temp, unsigned long long sectors, unsigned int sectorSize = 512) {
  const std::string path = temp.Join("disk.img");
  std::vector<char> data(sectors * sectorSize);
  for (unsigned long long n = 0; n < sectors; ++n)
    std::snprintf(&data[n * sectorSize], sectorSize, "sector %llu", n);
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return path;
}

std::string SectorText(const std::vector<char>& buffer, std::size_t at) { return std::string(&buffer[at]); }

TEST(HostSnapshot, TheComputerHasOneDiskAndHandsOutIndependentAdapters) {
  HostTest::TempDir temp;
  auto snapshot = Testing::StandInSnapshot::Open(MakeImage(temp, 64));
  ASSERT_TRUE(snapshot);
  std::unique_ptr<EmulatedComputerReader> reader(Backup_CreateEmulatedComputer(snapshot.get()));
  auto* computer = dynamic_cast<VantorellEmulatedComputer*>(reader.get());
  ASSERT_NE(computer, nullptr);
  EXPECT_EQ(computer->GetDisksCount(), 1u);

  struct Case {
    unsigned long long id;
    bool found;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{2, false}, Case{(1ull << 32) | 1, true},
                        Case{(1ull << 32), false}}) {
    std::unique_ptr<Fdisk::SimpleDisk> disk(new SnapshotAdapter(snapshot.get()));
    const Common::Error error = computer->GetDiskById(c.id, disk);
    EXPECT_EQ(error.GetCode(), c.found ? 0u : 1u) << c.id;
    EXPECT_EQ(disk != nullptr, c.found) << c.id << ": the disk held before is replaced, also by none";
  }
  EXPECT_EQ(computer->GetDisk(0u), nullptr);
  EXPECT_EQ(computer->GetDisk(2u), nullptr);

  std::unique_ptr<Fdisk::SimpleDisk> a = computer->GetDisk(1u), b = computer->GetDisk(1u);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->GetSectorSize(), 512u);
  EXPECT_EQ(a->GetMaxAbsSector(), 63u);
  a.reset();
  std::vector<char> buffer(2 * 512);
  ASSERT_TRUE(b->IoOp(Fdisk::DiskOpRead, 10, buffer.data(), 2).IsSuccess());
  EXPECT_EQ(SectorText(buffer, 0), "sector 10");
  EXPECT_EQ(SectorText(buffer, 512), "sector 11");
  EXPECT_NE(dynamic_cast<Fdisk::SnapshotVolume*>(b.get()), nullptr);
}

TEST(HostSnapshot, DiskParametersDescribeABiosDiskNamedByTheHost) {
  HostTest::TempDir temp;
  auto snapshot = Testing::StandInSnapshot::Open(MakeImage(temp, 8));
  ASSERT_TRUE(snapshot);
  const std::string name(100, 'm');
  snapshot->SetDiskName(name);
  // As the engine sees it: through the reader's interface.
  VantorellEmulatedComputer vantorell(snapshot.get());
  EmulatedComputerReader& computer = vantorell;

  EmulatedDiskParameters p;
  std::memset(&p, 0x5A, sizeof p);
  ASSERT_TRUE(computer.GetDiskParameters(1, p).IsSuccess());
  EXPECT_EQ(p.id, 1u);
  EXPECT_STREQ(p.strId, "vnt1");
  EXPECT_EQ(p.biosNumber, 0x80);
  EXPECT_EQ(p.ifaceType, 0u);
  EXPECT_EQ(p.ifaceHost, 1u);
  EXPECT_EQ(p.ifaceBus, 1u);
  EXPECT_EQ(p.ifaceTarget, 1u);
  EXPECT_EQ(std::string(p.model), name.substr(0, 63));
  EXPECT_EQ(p.strId[5], 0) << "the record is zeroed before it is filled";

  EmulatedDiskParameters untouched;
  std::memset(&untouched, 0x5A, sizeof untouched);
  EmulatedDiskParameters q = untouched;
  EXPECT_EQ(computer.GetDiskParameters(0, q).GetCode(), 1u);
  EXPECT_EQ(computer.GetDiskParametersById(2, q).GetCode(), 1u);
  EXPECT_EQ(std::memcmp(&q, &untouched, sizeof q), 0);
  EXPECT_TRUE(computer.GetDiskParametersById((7ull << 32) | 1, q).IsSuccess());

  bool uefi = true;
  EXPECT_TRUE(computer.IsUefi(uefi).IsSuccess());
  EXPECT_FALSE(uefi);
  EXPECT_EQ(computer.Id(), "Vantorell test emulated computer");
}

// The computer of several snapshots: disk N is the Nth snapshot, with the
// string id "vntN", BIOS number 0x7F + N and the host's name; a number or id
// past the last is no disk.
TEST(HostSnapshot, TheComputerOfSeveralSnapshotsHasADiskOfEachInTheirOrder) {
  HostTest::TempDir temp;
  const std::string first = temp.Join("first.img");
  ASSERT_EQ(std::rename(MakeImage(temp, 64).c_str(), first.c_str()), 0);
  auto a = Testing::StandInSnapshot::Open(first);
  auto b = Testing::StandInSnapshot::Open(MakeImage(temp, 32));
  ASSERT_TRUE(a && b);
  a->SetDiskName("first");
  b->SetDiskName("second");
  Vantorell::Backup::ISnapshot* const snapshots[] = {a.get(), b.get()};
  VantorellEmulatedComputer vantorell(snapshots, 2);
  EmulatedComputerReader& computer = vantorell;
  EXPECT_EQ(computer.GetDisksCount(), 2u);
  struct Row {
    unsigned int index;
    const char* strId;
    unsigned char bios;
    const char* model;
    unsigned long long last;
  };
  for (const Row& row : {Row{1, "vnt1", 0x80, "first", 63}, Row{2, "vnt2", 0x81, "second", 31}}) {
    SCOPED_TRACE(row.index);
    EmulatedDiskParameters p{};
    ASSERT_TRUE(computer.GetDiskParameters(row.index, p).IsSuccess());
    EXPECT_EQ(p.id, row.index);
    EXPECT_STREQ(p.strId, row.strId);
    EXPECT_EQ(p.biosNumber, row.bios);
    EXPECT_EQ(p.ifaceTarget, row.index);
    EXPECT_STREQ(p.model, row.model);
    EmulatedDiskParameters q{};
    ASSERT_TRUE(computer.GetDiskParametersByStrId(row.strId, q).IsSuccess());
    EXPECT_EQ(q.id, row.index);
    std::unique_ptr<Fdisk::SimpleDisk> byId, byStrId;
    ASSERT_TRUE(computer.GetDiskById(row.index, byId).IsSuccess());
    ASSERT_TRUE(computer.GetDiskByStrId(row.strId, byStrId).IsSuccess());
    EXPECT_EQ(byId->GetMaxAbsSector(), row.last);
    EXPECT_EQ(byStrId->GetMaxAbsSector(), row.last);
    std::vector<char> buffer(512);
    ASSERT_TRUE(byId->IoOp(Fdisk::DiskOpRead, row.last, buffer.data(), 1).IsSuccess());
    EXPECT_EQ(SectorText(buffer, 0), "sector " + std::to_string(row.last));
  }
  EmulatedDiskParameters p{};
  EXPECT_EQ(computer.GetDiskParameters(3, p).GetCode(), 1u);
  std::unique_ptr<Fdisk::SimpleDisk> none;
  testing::internal::CaptureStdout();
  EXPECT_EQ(computer.GetDiskByStrId("vnt3", none).GetCode(), 1u);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(computer.GetDiskById(3, none).GetCode(), 1u);
  EXPECT_EQ(none, nullptr);
}

TEST(HostSnapshot, AnUnknownStringIdIsPrintedAndRefused) {
  HostTest::TempDir temp;
  auto snapshot = Testing::StandInSnapshot::Open(MakeImage(temp, 8));
  ASSERT_TRUE(snapshot);
  VantorellEmulatedComputer vantorell(snapshot.get());
  EmulatedComputerReader& computer = vantorell;
  for (const char* id : {"vnt2", "", "VNT1", "vnt1 "}) {
    EmulatedDiskParameters p{};
    testing::internal::CaptureStdout();
    const Common::Error error = computer.GetDiskParametersByStrId(id, p);
    std::unique_ptr<Fdisk::SimpleDisk> disk;
    const Common::Error diskError = computer.GetDiskByStrId(id, disk);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error.GetCode(), 1u) << id;
    EXPECT_EQ(diskError.GetCode(), 1u) << id;
    EXPECT_EQ(disk, nullptr);
    EXPECT_EQ(printed, "strId not equal to 'vnt1'\nstrId not equal to 'vnt1'\n") << id;
  }
  EmulatedDiskParameters p{};
  EXPECT_TRUE(computer.GetDiskParametersByStrId("vnt1", p).IsSuccess());
  EXPECT_EQ(p.id, 1u);
  std::unique_ptr<Fdisk::SimpleDisk> found;
  EXPECT_TRUE(computer.GetDiskByStrId("vnt1", found).IsSuccess());
  EXPECT_NE(found, nullptr);
}

TEST(HostSnapshot, HostErrorsBecomeErrorRecordsOfTheSameCode) {
  HostTest::TempDir temp;
  auto snapshot = Testing::StandInSnapshot::Open(MakeImage(temp, 16));
  ASSERT_TRUE(snapshot);
  snapshot->FailSector(5, static_cast<int>(File::kReadError));
  SnapshotAdapter adapter(snapshot.get());
  std::vector<char> buffer(4 * 512);
  EXPECT_TRUE(adapter.IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 4).IsSuccess());
  EXPECT_EQ(snapshot->GetLastError(), 0);
  EXPECT_EQ(adapter.IoOp(Fdisk::DiskOpRead, 4, buffer.data(), 2).GetCode(), File::kReadError);
  EXPECT_EQ(snapshot->GetLastError(), static_cast<int>(File::kReadError));

  Fdisk::SnapshotVolume* next = &adapter;
  unsigned long long sector = 0;
  snapshot->SetNextSector(nullptr, 77, static_cast<int>(File::kNotReady));
  EXPECT_EQ(adapter.GetNextSector(next, sector).GetCode(), File::kNotReady);
  EXPECT_EQ(next, nullptr);
  EXPECT_EQ(sector, 77u);

  snapshot->SetOpenFiles({3, 9});
  unsigned long long* ids = nullptr;
  unsigned int count = 0;
  ASSERT_TRUE(adapter.GetOpenFiles(ids, count).IsSuccess());
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(ids[1], 9u);
  void* memory = &count;
  EXPECT_EQ(adapter.AllocateSharedMemory(memory, 4096).GetCode(), File::kUnsupported);
  EXPECT_TRUE(adapter.IsFullyLocked());
  EXPECT_FALSE(adapter.HonorsBitmap());
}

TEST(HostSnapshot, TheImageSnapshotReadsAndWritesWholeSectorsInsideTheImage) {
  HostTest::TempDir temp;
  const std::string path = MakeImage(temp, 4, 4096);
  Common::Error error;
  auto ro = Vantorell::Backup::ImageSnapshot::Open(path, false, 4096, error);
  ASSERT_TRUE(ro) << error.GetCode();
  EXPECT_EQ(ro->GetMaxAbsSector(), 3u);
  EXPECT_EQ(std::string(ro->GetDiskName()), path);
  std::vector<char> buffer(2 * 4096);
  ASSERT_EQ(ro->IoOp(Fdisk::DiskOpRead, 2, buffer.data(), 2), 0);
  EXPECT_EQ(SectorText(buffer, 4096), "sector 3");
  // Past the end, and a count that would wrap, fail and change nothing.
  EXPECT_EQ(ro->IoOp(Fdisk::DiskOpRead, 3, buffer.data(), 2), static_cast<int>(File::kReadError));
  EXPECT_EQ(ro->IoOp(Fdisk::DiskOpRead, 1, buffer.data(), ~0ull), static_cast<int>(File::kReadError));
  EXPECT_EQ(ro->GetLastError(), static_cast<int>(File::kReadError));
  EXPECT_EQ(ro->IoOp(Fdisk::DiskOpWrite, 0, buffer.data(), 1), static_cast<int>(File::kWriteError))
      << "an image opened for reading is not written";

  auto rw = Vantorell::Backup::ImageSnapshot::Open(path, true, 4096, error);
  ASSERT_TRUE(rw);
  std::vector<char> sector(4096, 'w');
  ASSERT_EQ(rw->IoOp(Fdisk::DiskOpWrite, 1, sector.data(), 1), 0);
  ASSERT_EQ(ro->IoOp(Fdisk::DiskOpRead, 1, buffer.data(), 1), 0);
  EXPECT_EQ(std::string(buffer.data(), 4096), std::string(4096, 'w'));
  EXPECT_EQ(rw->IoOp(Fdisk::DiskOpWrite, 4, sector.data(), 1), static_cast<int>(File::kWriteError));

  struct Refused {
    std::string path;
    unsigned int sectorSize;
    unsigned int code;
  };
  std::ofstream(temp.Join("odd.img"), std::ios::binary) << std::string(1000, 'x');
  std::ofstream(temp.Join("empty.img"), std::ios::binary);
  for (const Refused& r : {Refused{temp.Join("missing.img"), 512, File::kNotFound},
                           Refused{temp.Join("odd.img"), 512, File::kCorrupted},
                           Refused{temp.Join("empty.img"), 512, File::kCorrupted},
                           Refused{path, 1024, File::kInvalidUsage}}) {
    EXPECT_EQ(Vantorell::Backup::ImageSnapshot::Open(r.path, false, r.sectorSize, error), nullptr) << r.path;
    EXPECT_EQ(error.GetCode(), r.code) << r.path;
  }
}

// A new target made of holes keeps the zero pages of a write as holes, but
// only where nothing was written before: zeros written over data, over
// part of an earlier write or over an image that was not made of holes
// are written. Every byte reads back as written.
TEST(HostSnapshot, AHoleMadeImageLeavesZeroPagesHolesOnlyWhereNothingWasWritten) {
  HostTest::TempDir temp;
  constexpr unsigned long long kPage = 4096;
  constexpr unsigned long long kPages = 64;
  const std::string path = temp.Join("holes.img");
  { std::ofstream(path, std::ios::binary); }
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kPages * kPage)), 0);
  Common::Error error;
  auto image = Vantorell::Backup::ImageSnapshot::Open(path, true, 512, error);
  ASSERT_TRUE(image) << error.GetCode();
  image->WriteZerosAsHoles();
  std::vector<char> expected(kPages * kPage, 0);
  const auto write = [&](unsigned long long byte, const std::vector<char>& data) {
    ASSERT_EQ(image->IoOp(Fdisk::DiskOpWrite, byte / 512, const_cast<char*>(data.data()), data.size() / 512), 0);
    std::copy(data.begin(), data.end(), expected.begin() + static_cast<std::ptrdiff_t>(byte));
  };
  // 32 pages from page 0: data in pages 1 and 20 (its last sector), a
  // sector of data in the middle of page 9; the rest zeros.
  std::vector<char> first(32 * kPage, 0);
  std::fill_n(first.begin() + kPage, kPage, 'a');
  std::fill_n(first.begin() + 9 * kPage + 1024, 512, 'b');
  std::fill_n(first.begin() + 21 * kPage - 512, 512, 'c');
  write(0, first);
  // Zeros over data (page 1), and a write that starts inside the first one
  // and goes on past it: its zeros over the first one's holes stay holes.
  write(kPage, std::vector<char>(kPage, 0));
  std::vector<char> second(16 * kPage, 0);
  std::fill_n(second.begin() + 14 * kPage + 512, 512, 'd');
  write(24 * kPage, second);
  // Sectors that do not make a whole page, between the writes' ends.
  std::vector<char> tail(1024, 'e');
  write(50 * kPage + 512, tail);

  std::vector<char> back(kPages * kPage);
  ASSERT_EQ(image->IoOp(Fdisk::DiskOpRead, 0, back.data(), back.size() / 512), 0);
  EXPECT_TRUE(back == expected);
  image.reset();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Pages 1 (written, then zeroed), 9, 20, 38 and 50: no more are taken.
  EXPECT_LE(static_cast<unsigned long long>(st.st_blocks) * 512, 5 * kPage);

  // Over an image that was not made of holes, zeros are written as zeros.
  const std::string full = MakeImage(temp, 16, 512);
  auto plain = Vantorell::Backup::ImageSnapshot::Open(full, true, 512, error);
  ASSERT_TRUE(plain);
  std::vector<char> zeros(16 * 512, 0);
  ASSERT_EQ(plain->IoOp(Fdisk::DiskOpWrite, 0, zeros.data(), 16), 0);
  std::vector<char> read(16 * 512, 'x');
  ASSERT_EQ(plain->IoOp(Fdisk::DiskOpRead, 0, read.data(), 16), 0);
  EXPECT_TRUE(read == zeros);
}

// The large runs of a write to a new target take their blocks ahead of
// the write: they take no more than the pages that hold data, the holes
// between them stay holes, and every byte reads back as written.
TEST(HostSnapshot, AHoleMadeImageAllocatesOnlyTheLargeRunsItWrites) {
  HostTest::TempDir temp;
  constexpr unsigned long long kPage = 4096;
  constexpr unsigned long long kPages = 512;
  const std::string path = temp.Join("runs.img");
  { std::ofstream(path, std::ios::binary); }
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kPages * kPage)), 0);
  Common::Error error;
  auto image = Vantorell::Backup::ImageSnapshot::Open(path, true, 512, error);
  ASSERT_TRUE(image) << error.GetCode();
  image->WriteZerosAsHoles();
  // Pages 16 to 79 and 200 to 263 hold data, the rest of the 320 pages from
  // page 0 are zeros; a second write of 64 pages of data from page 400.
  std::vector<char> expected(kPages * kPage, 0);
  std::vector<char> first(320 * kPage, 0);
  for (unsigned long long i = 16 * kPage; i < 80 * kPage; ++i) first[i] = static_cast<char>('a' + i % 7);
  for (unsigned long long i = 200 * kPage; i < 264 * kPage; ++i) first[i] = static_cast<char>('k' + i % 5);
  std::vector<char> second(64 * kPage, 'z');
  ASSERT_EQ(image->IoOp(Fdisk::DiskOpWrite, 0, first.data(), first.size() / 512), 0);
  ASSERT_EQ(image->IoOp(Fdisk::DiskOpWrite, 400 * kPage / 512, second.data(), second.size() / 512), 0);
  std::copy(first.begin(), first.end(), expected.begin());
  std::copy(second.begin(), second.end(), expected.begin() + 400 * kPage);
  std::vector<char> back(kPages * kPage);
  ASSERT_EQ(image->IoOp(Fdisk::DiskOpRead, 0, back.data(), back.size() / 512), 0);
  EXPECT_TRUE(back == expected);
  image.reset();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_LE(static_cast<unsigned long long>(st.st_blocks) * 512, 192 * kPage);
}

TEST(HostBuilder, TheVolumeCheckStopsAnAppendBelowTheExpectedIndex) {
  struct Case {
    unsigned int kind;
    unsigned long long volume;
    unsigned int expected;
    bool stops;
  };
  for (const Case& c : {Case{ArchiveCallback::kVolumeNeeded, 3, 5, true}, Case{ArchiveCallback::kVolumeNeeded, 5, 5, false},
                        Case{ArchiveCallback::kVolumeNeeded, 6, 5, false}, Case{ArchiveCallback::kVolumeNeeded, 0, 0, false},
                        Case{ArchiveCallback::kVolumeNeeded, 1, 0, false}, Case{ArchiveCallback::kVolumeClosed, 1, 5, false}}) {
    VntArchiveCallback callback(c.expected);
    EXPECT_EQ(callback.kind, ArchiveCallback::kNothing) << "made reset";
    callback.kind = c.kind;
    callback.volumeNumber = c.volume;
    HostLogStandIn_Clear();
    callback.Process();
    EXPECT_EQ(callback.answer, c.stops ? ArchiveCallback::kCancel : ArchiveCallback::kGoOn) << c.volume;
    EXPECT_EQ(callback.error.GetCode(), c.stops ? File::kCreateError : 0u) << c.volume;
    EXPECT_EQ(HostTest::Logged("0 vnt_backup: Invalid volume index: created: " + std::to_string(c.volume) +
                               ", expected: " + std::to_string(c.expected)),
              c.stops);
  }
  // A volume asked for again after a failed attempt (here a full target):
  // the host has no user to ask, so the writer stops with that failure
  // instead of trying the same volume for ever.
  for (const unsigned int expected : {0u, 2u}) {
    VntArchiveCallback callback(expected);
    callback.kind = ArchiveCallback::kVolumeNeeded;
    callback.volumeNumber = 2;
    callback.error = Common::Error(COMMON_LOCATION, File::kDiskFull);
    HostLogStandIn_Clear();
    callback.Process();
    EXPECT_EQ(callback.answer, ArchiveCallback::kCancel) << expected;
    EXPECT_EQ(callback.error.GetCode(), File::kDiskFull) << expected;
    EXPECT_TRUE(HostTest::Logged("0 vnt_backup: Volume 2 can't be written: 0x40004")) << expected;
  }
}

TEST(HostBuilder, ANewArchiveGetsTheHostsParameters) {
  HostTest::TempDir temp;
  const std::string list = temp.Join("list.txt");
  std::unique_ptr<KBackupProxyLocal> dir(CreateLocalProxyDir(list.c_str()));
  ASSERT_TRUE(dir);
  for (unsigned long long value : {0ull, 0x1234ull}) {
    const Common::WString name = W(temp.Join("vm" + std::to_string(value) + ".kst"));
    CBackupInfo info{};
    info.archiveDir = dir.get();
    info.archiveName = name.c_str();
    info.compression = 5;
    info.imageType = 0;
    info.builderValue = value;
    HostLogStandIn_Clear();
    std::unique_ptr<BackupImageBuilder> builder(CreateBackupImageBuilder(&info));
    ASSERT_TRUE(builder);
    BackupImageBuilderBase::Parameters p;
    builder->GetParameters(p);
    EXPECT_EQ(static_cast<int>(p.compression), 5);
    EXPECT_EQ(p.chunk_size, 0x1000000u);
    EXPECT_EQ(p.backup_type, 0u);
    EXPECT_EQ(p.exclude_page_files, 1);
    EXPECT_EQ(p.uninit_data_inodes[0], value) << "0 keeps the builder's own default";
    EXPECT_TRUE(HostTest::Logged("0 vnt_backup: Creating backup image builder..."));
  }
}

TEST(HostBuilder, ABuilderThatCannotBeMadeThrows) {
  HostTest::TempDir temp;
  const Common::WString name = W(temp.Join("vm.kst"));
  CBackupInfo info{};
  info.archiveName = name.c_str();
  EXPECT_THROW(std::unique_ptr<BackupImageBuilder>(CreateBackupImageBuilder(&info)), Common::Error) << "no directory";
  std::unique_ptr<KBackupProxyLocal> dir(CreateLocalProxyDir(temp.Join("list.txt").c_str()));
  info.archiveDir = dir.get();
  const Common::WString missing = W(temp.Join("no/such/dir/vm.kst"));
  info.archiveName = missing.c_str();
  // The first volume is created when the first bytes go out: the commit
  // reports it.
  std::unique_ptr<BackupImageBuilder> builder(CreateBackupImageBuilder(&info));
  ASSERT_TRUE(builder);
  EXPECT_NE(builder->CommitBackup(nullptr, nullptr, nullptr).GetCode(), 0u);
}

TEST(HostCancel, TheHolderExecutesTheAttachedCommandOnAnotherThread) {
  struct Recorder : Vantorell::Backup::Cancel::Command {
    std::thread::id where;
    void execute() override { where = std::this_thread::get_id(); }
  } command;
  Testing::CancelHolder holder;
  EXPECT_FALSE(holder.Fire()) << "nothing attached";
  ASSERT_TRUE(holder.attach(&command));
  holder.CountAndFire(1, 2);
  EXPECT_EQ(holder.Fired(), 0u);
  holder.CountAndFire(2, 2);
  holder.CountAndFire(2, 2);
  EXPECT_EQ(holder.Fired(), 1u);
  EXPECT_NE(command.where, std::this_thread::get_id());
  holder.detach();
  EXPECT_FALSE(holder.Fire());
  Testing::CancelHolder refusing(true);
  EXPECT_FALSE(refusing.attach(&command));
}

}  // namespace
