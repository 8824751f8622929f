// The tape drive over a virtual tape: opening with the driver options, the
// block size of written, blank and refusing tapes, the end of the tape,
// sticky errors and the control requests; discovery over device nodes made
// with mknod.

#include "backup/tape_drive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "backup/volume_ioctl.h"
#include "file/file_error.h"
#include "testing/temp_dir.h"
#include "testing/virtual_tape.h"

namespace tape_drive_test {

using backupmedia::TapeDrive;

RecorderInfo TapeAt(const char* path) {
  RecorderInfo info{};
  info.kind = kRecorderTape;
  std::strncpy(info.device, path, sizeof info.device - 1);
  return info;
}

long long ErrnoOf(const Common::Error& error) {
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    if (e.GetCode() == 0xFFF1) return static_cast<long long>(e.GetNumber("errno"));
  }
  return 0;
}

Testing::Cartridge Written(std::size_t block, int blocks) {
  Testing::Cartridge tape;
  for (int i = 0; i < blocks; ++i) {
    tape.records.emplace_back();
    tape.records.back().data.assign(block, static_cast<char>('a' + i));
  }
  tape.records.emplace_back();
  tape.records.back().mark = true;
  return tape;
}

TEST(TapeDriveTest, OpeningSetsTheDriverOptionsAndAnEmptyDriveIsNotReady) {
  Testing::VirtualTape tape;
  Testing::VirtualTapeScope scope(tape);
  TapeDrive empty(TapeAt("/dev/nst0"), true);
  empty.Open();
  const Common::Error notReady = empty.GetError();
  EXPECT_EQ(notReady.GetCode(), File::kNotReady);
  EXPECT_EQ(ErrnoOf(notReady), ENOMEDIUM);
  EXPECT_FALSE(empty.IsOpen());

  Testing::Cartridge cartridge;
  tape.cartridge = &cartridge;
  TapeDrive drive(TapeAt("/dev/nst0"), true);
  drive.Open();
  ASSERT_FALSE(drive.IsErrorPending());
  ASSERT_GE(tape.operations.size(), 2u);
  EXPECT_EQ(tape.operations[0], std::make_pair(static_cast<int>(MTSETDRVBUFFER), 0x10000C20));
  EXPECT_EQ(tape.operations[1], std::make_pair(static_cast<int>(MTCOMPRESSION), 0));

  // A refused unload is ignored; a refused movement is stored and sticks.
  tape.refuseUnload = true;
  drive.EjectMedia();
  EXPECT_FALSE(drive.IsErrorPending());
  drive.SetPartition(1);
  EXPECT_EQ(drive.PeekError().GetCode(), File::kSeekError);
  EXPECT_EQ(ErrnoOf(drive.PeekError()), EINVAL);
  const std::size_t before = tape.operations.size();
  drive.Rewind();
  EXPECT_EQ(tape.operations.size(), before);
  EXPECT_EQ(drive.GetPosition(), 0xFFFFFFFFu);
  drive.ClearError();
  drive.Close();
  drive.Rewind();
  EXPECT_EQ(drive.GetError().GetCode(), File::kOpenError);
}

TEST(TapeDriveTest, TheBlockSizeOfWrittenBlankAndRefusingTapes) {
  std::vector<char> buffer(65536);
  bool mark = false;
  {
    Testing::Cartridge blank;
    Testing::VirtualTape tape;
    tape.cartridge = &blank;
    Testing::VirtualTapeScope scope(tape);
    TapeDrive drive(TapeAt("/dev/nst0"), false);
    drive.Open();
    EXPECT_EQ(drive.DetectBlockSize(buffer.data(), 65536, mark), 0u);
    EXPECT_EQ(drive.PeekError().GetCode(), File::kEof);
    EXPECT_EQ(tape.BlockSizesSet(), std::vector<int>{0});
  }
  {
    Testing::Cartridge fixed = Written(16384, 3);
    Testing::VirtualTape tape;
    tape.cartridge = &fixed;
    Testing::VirtualTapeScope scope(tape);
    TapeDrive drive(TapeAt("/dev/nst0"), false);
    drive.Open();
    EXPECT_EQ(drive.DetectBlockSize(buffer.data(), 65536, mark), 16384u);
    EXPECT_FALSE(drive.IsErrorPending());
    EXPECT_EQ(tape.BlockSizesSet(), (std::vector<int>{0, 16384}));
    // Whole blocks follow, then the file mark, then the end of data.
    EXPECT_EQ(drive.Read(buffer.data(), 32768, mark), 32768u);
    EXPECT_EQ(buffer[0], 'b');
    EXPECT_EQ(drive.GetPosition(), 3u);
    EXPECT_EQ(drive.Read(buffer.data(), 16384, mark), 0u);
    EXPECT_TRUE(mark);
    EXPECT_FALSE(drive.IsErrorPending());
    EXPECT_EQ(drive.Read(buffer.data(), 16384, mark), 0u);
    EXPECT_EQ(drive.GetError().GetCode(), File::kEof);
  }
  {
    Testing::Cartridge fixed = Written(16384, 2);
    Testing::VirtualTape tape;
    tape.cartridge = &fixed;
    tape.refuseVariable = true;
    Testing::VirtualTapeScope scope(tape);
    TapeDrive drive(TapeAt("/dev/nst0"), false);
    drive.Open();
    EXPECT_EQ(drive.DetectBlockSize(buffer.data(), 65536, mark), 16384u);
    EXPECT_FALSE(drive.IsErrorPending());
    EXPECT_EQ(tape.BlockSizesSet(), (std::vector<int>{0, 65536, 32768, 16384, 16384}));
  }
  {
    Testing::Cartridge marked;
    marked.records.push_back({true, {}});
    Testing::VirtualTape tape;
    tape.cartridge = &marked;
    Testing::VirtualTapeScope scope(tape);
    TapeDrive drive(TapeAt("/dev/nst0"), false);
    drive.Open();
    EXPECT_EQ(drive.DetectBlockSize(buffer.data(), 65536, mark), 0u);
    EXPECT_TRUE(mark);
    EXPECT_FALSE(drive.IsErrorPending());
    EXPECT_EQ(tape.BlockSizesSet(), (std::vector<int>{0, 0}));
  }
}

TEST(TapeDriveTest, AWriteThatReachesTheEndOfTheTapeGivesItsCountAndDiskFull) {
  Testing::Cartridge cartridge;
  cartridge.capacity = 3 * 16384;
  Testing::VirtualTape tape;
  tape.cartridge = &cartridge;
  Testing::VirtualTapeScope scope(tape);
  TapeDrive drive(TapeAt("/dev/nst0"), true);
  drive.Open();
  drive.SetBlockSize(16384);
  const std::vector<char> blocks(5 * 16384, 'w');
  EXPECT_EQ(drive.Write(blocks.data(), static_cast<unsigned>(blocks.size())), 3u * 16384);
  const Common::Error full = drive.GetError();
  EXPECT_EQ(full.GetCode(), File::kDiskFull);
  EXPECT_EQ(ErrnoOf(full), 0);
  EXPECT_EQ(drive.Write(blocks.data(), 16384), 0u);
  EXPECT_EQ(drive.GetError().GetCode(), File::kDiskFull);
  drive.WriteFileMarks(1);
  EXPECT_EQ(cartridge.records.back().mark, true);
}

TEST(TapeDriveTest, ControlRequestsNameReopenAndEject) {
  Testing::Cartridge cartridge;
  Testing::VirtualTape tape;
  tape.cartridge = &cartridge;
  Testing::VirtualTapeScope scope(tape);
  TapeDrive drive(TapeAt("/dev/nst0"), true);
  drive.Open();
  backupmedia::target_recorder_ioctl gtri{};
  gtri.code = backupmedia::kIoctlTargetRecorderInfo;
  drive.IOCTL(gtri);
  ASSERT_NE(gtri.recorder, nullptr);
  EXPECT_EQ(gtri.recorder->kind, kRecorderTape);
  backupmedia::reopen_tape_ioctl rotd{};
  rotd.code = backupmedia::kIoctlReopenTape;
  drive.IOCTL(rotd);
  EXPECT_EQ(tape.opened, std::vector<std::string>{"/dev/nst0"});
  const RecorderInfo other = TapeAt("/dev/nst5");
  rotd.recorder = &other;
  drive.IOCTL(rotd);
  EXPECT_EQ(tape.opened, (std::vector<std::string>{"/dev/nst0", "/dev/nst5"}));
  EXPECT_STREQ(drive.Recorder().device, "/dev/nst5");
  ioctl_argument eject{backupmedia::kIoctlEjectMedia};
  drive.IOCTL(eject);
  EXPECT_EQ(tape.operations.back().first, MTOFFL);
  ioctl_argument unknown{IoctlCode("ZZZZ")};
  drive.IOCTL(unknown);
  EXPECT_EQ(drive.GetError().GetCode(), File::kUnsupported);
}

bool CannedInquiry(const char*, unsigned char* answer) {
  std::memset(answer, 0, 36);
  answer[4] = 20;  // additional length: the revision bytes lie past it
  std::memcpy(answer + 8, "HP      ", 8);
  std::memcpy(answer + 16, "Ultrium 6-SCSI  ", 16);
  std::memcpy(answer + 32, "J4DB", 4);
  return true;
}

TEST(TapeDiscovery, EachDriveOnceNeverARewindingNode) {
  Testing::TempDir dir;
  const std::string tapes = dir.Join("tapes");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + tapes + "/tape0 " + tapes + "/tape1"), 0);
  ASSERT_EQ(::mknod((tapes + "/tape0/mtn").c_str(), S_IFCHR | 0600, makedev(9, 128)), 0) << std::strerror(errno);
  ASSERT_EQ(::mknod((tapes + "/tape1/mtn").c_str(), S_IFCHR | 0600, makedev(206, 130)), 0);
  ASSERT_EQ(::mknod(dir.Join("nst0").c_str(), S_IFCHR | 0600, makedev(9, 128)), 0);  // the same drive again
  ASSERT_EQ(::mknod(dir.Join("st0").c_str(), S_IFCHR | 0600, makedev(9, 0)), 0);     // rewinding
  ASSERT_EQ(Testing::RunShell("touch " + dir.Join("plain")), 0);
  backupmedia::TapeDiscovery where;
  where.directories = {dir.Join("missing"), tapes};
  where.nodes = {dir.Join("nst0"), dir.Join("st0"), dir.Join("plain"), dir.Join("absent"),
                 "/" + std::string(300, 'x')};
  where.inquiry = CannedInquiry;
  RecorderList list;
  backupmedia::GetTapeRecordersList(list, where);
  ASSERT_EQ(list.size(), 2u);
  std::vector<std::string> devices{list[0].device, list[1].device};
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(devices, (std::vector<std::string>{tapes + "/tape0/mtn", tapes + "/tape1/mtn"}));
  for (const RecorderInfo& info : list) {
    EXPECT_EQ(info.kind, kRecorderTape);
    EXPECT_STREQ(info.vendor, "HP");
    EXPECT_STREQ(info.product, "Ultrium 6");  // bytes past the additional length are cleared
    EXPECT_STREQ(info.revision, "");
    EXPECT_EQ(info.name[0], 0);
  }
  char field[9] = {};
  const unsigned char raw[8] = {'A', 0x01, 'B', ' ', 0x00, ' ', 0x1F, ' '};
  InquiryFieldText(field, raw, 8);
  EXPECT_STREQ(field, "A B");
}

}  // namespace
