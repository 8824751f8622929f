// The tape archive reader over tapes laid out by an independent Python
// writer (tests/backup/tape_layout.py): one volume, appends, two cartridges
// with volume requests, blank, unreadable and foreign tapes, damage, and an
// archive of the host tool read back from two cartridges.

#include "backup/tape_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "backup/volume_format.h"
#include "backup/volume_ioctl.h"
#include "common/endian.h"
#include "file/file_error.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "testing/virtual_tape.h"

namespace tape_reader_test {

using backupmedia::TapeArchiveReader;
using Testing::Quote;

std::string Layout(const std::string& arguments) {
  return "python3 " + std::string(KESTROM_TESTS_DIR) + "/backup/tape_layout.py " + arguments;
}

void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string Bytes(std::size_t n, unsigned seed) {
  std::string data(n, '\0');
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return data;
}

RecorderInfo Tape() {
  RecorderInfo info{};
  info.kind = kRecorderTape;
  std::strcpy(info.device, "/dev/nst0");
  return info;
}

class ScriptedCallback : public ArchiveCallback {
 public:
  explicit ScriptedCallback(std::function<void(ArchiveCallback&)> script) : m_answer(std::move(script)) {}
  void Process() override { m_answer(*this); }

 private:
  std::function<void(ArchiveCallback&)> m_answer;
};

std::string ReadAll(ri_file& file, long long from, long long size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  file.Seek(from);
  unsigned long done = 0;
  file.Read(out.data(), static_cast<unsigned long>(size), done);
  out.resize(done);
  return out;
}

class TapeReader : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Testing::MissingPrograms({"python3"}), ""); }
  std::string Dump(const std::string& name) const { return m_dir.Join(name); }
  Testing::TempDir m_dir;
  Testing::VirtualTape m_tape;
  Testing::VirtualTapeScope m_scope{m_tape};
};

TEST_F(TapeReader, OneVolumeWrittenOnceAndAppendedTwice) {
  const std::string data = Bytes(1000, 1);
  WriteFile(m_dir.Join("a"), data);
  ASSERT_EQ(Testing::RunShell(Layout("write 16384 4242 " + Quote(m_dir.Join("a")) + " 0 " + Quote(Dump("t1")))), 0);
  Testing::Cartridge once = Testing::LoadCartridge(Dump("t1"));
  ASSERT_EQ(once.records.size(), 2u);
  m_tape.Insert(&once);
  Common::Error error;
  std::unique_ptr<ri_file> file(backupmedia::OpenTapeArchive(Tape(), nullptr, error));
  ASSERT_TRUE(file) << error.GetCode();
  auto& reader = static_cast<TapeArchiveReader&>(*file);
  EXPECT_EQ(reader.Size(), 1000);
  EXPECT_TRUE(ReadAll(reader, 0, 1000) == data);
  EXPECT_EQ(reader.GetPadding(), 31736u);
  EXPECT_EQ(reader.Boundaries(), (std::vector<long long>{0, 1000}));
  EXPECT_EQ(reader.BlockSize(), 16384u);
  backupmedia::volume_ioctl format{};
  format.code = backupmedia::kIoctlArchiveTime;
  reader.IOCTL(format);
  EXPECT_EQ(format.second, 4242u);
  file.reset();

  const std::string more = Bytes(500, 2), last = Bytes(700, 3);
  WriteFile(m_dir.Join("b"), more);
  WriteFile(m_dir.Join("c"), last);
  ASSERT_EQ(Testing::RunShell(Layout("append " + Quote(Dump("t1")) + " " + Quote(m_dir.Join("b")))), 0);
  ASSERT_EQ(Testing::RunShell(Layout("append " + Quote(Dump("t1")) + " " + Quote(m_dir.Join("c")))), 0);
  Testing::Cartridge thrice = Testing::LoadCartridge(Dump("t1"));
  m_tape.Insert(&thrice);
  file.reset(backupmedia::OpenTapeArchive(Tape(), nullptr, error));
  ASSERT_TRUE(file) << error.GetCode();
  auto& appended = static_cast<TapeArchiveReader&>(*file);
  // The second part starts at 32,736 (after the first flush's padding,
  // trailer and file mark), the third after the second flush likewise.
  const long long second = 32736, third = 3 * 16384 * 2 - 32 - 32736 + 32736;
  EXPECT_EQ(appended.Boundaries().size(), 4u);
  EXPECT_EQ(appended.Boundaries()[0], 0);
  EXPECT_EQ(appended.Boundaries()[1], 1000);
  EXPECT_EQ(appended.Boundaries()[2], second + 500);
  EXPECT_EQ(appended.Size(), appended.Boundaries()[3]);
  (void)third;
  EXPECT_TRUE(ReadAll(appended, 0, 1000) == data);
  EXPECT_TRUE(ReadAll(appended, second, 500) == more);
  EXPECT_TRUE(ReadAll(appended, appended.Size() - 700, 700) == last);
  // A read across the first part's end stops at its file mark, the end of
  // block 0.
  EXPECT_EQ(ReadAll(appended, 900, 40000).size(), 16384u - 32 - 900);

  backupmedia::volume_ioctl boundary{};
  boundary.code = backupmedia::kIoctlSkipToNextBoundary;
  appended.Seek(10);
  appended.IOCTL(boundary);
  EXPECT_EQ(appended.SeekRel(0), 1000);
  boundary.first = 1;
  appended.IOCTL(boundary);
  EXPECT_EQ(appended.SeekRel(0), 0);
  boundary.first = 0;
  appended.Seek(appended.Size());
  appended.IOCTL(boundary);
  EXPECT_EQ(appended.GetError().GetCode(), File::kEof);

  // From the end of the first part, the next file mark leads to the second.
  ioctl_argument next{backupmedia::kIoctlSkipToNextFileMark};
  appended.Seek(1000);
  appended.IOCTL(next);
  EXPECT_FALSE(appended.IsErrorPending());
  EXPECT_EQ(appended.SeekRel(0), second);
}

// From the end of an appended part, "SPDG" steps over the padding, the
// trailer and the file mark to where the next part's data begins, and
// "STNF" likewise, in a volume whose header is of the current form or of
// the older 24 bytes (its data, and so its logical offsets, start 8 bytes
// earlier on the tape).
TEST_F(TapeReader, SkippingToTheNextPartLandsOnItsFirstByteInEitherHeaderForm) {
  const std::string data = Bytes(1000, 5), more = Bytes(500, 6);
  WriteFile(m_dir.Join("a"), data);
  WriteFile(m_dir.Join("b"), more);
  for (const unsigned header : {32u, 24u}) {
    SCOPED_TRACE("header " + std::to_string(header));
    ASSERT_EQ(Testing::RunShell(Layout("write --header " + std::to_string(header) + " 512 99 " +
                                       Quote(m_dir.Join("a")) + " 0 " + Quote(Dump("t")))),
              0);
    ASSERT_EQ(Testing::RunShell(Layout("append " + Quote(Dump("t")) + " " + Quote(m_dir.Join("b")))), 0);
    Testing::Cartridge tape = Testing::LoadCartridge(Dump("t"));
    m_tape.Insert(&tape);
    Common::Error error;
    std::unique_ptr<ri_file> file(backupmedia::OpenTapeArchive(Tape(), nullptr, error));
    ASSERT_TRUE(file) << error.GetCode();
    // Three blocks of header, data and trailer, then the file mark.
    const long long second = 4 * 512 - header;
    ASSERT_EQ(static_cast<TapeArchiveReader&>(*file).Boundaries(), (std::vector<long long>{0, 1000, second + 500}));
    for (const unsigned long long code : {backupmedia::kIoctlSkipPadding, backupmedia::kIoctlSkipToNextFileMark}) {
      ioctl_argument skip{code};
      file->Seek(1000);
      file->IOCTL(skip);
      ASSERT_FALSE(file->IsErrorPending()) << std::hex << file->PeekError().GetCode();
      EXPECT_EQ(file->SeekRel(0), second) << std::hex << code;
      unsigned long done = 0;
      std::string got(more.size(), '\0');
      file->Read(got.data(), static_cast<unsigned long>(got.size()), done);
      EXPECT_TRUE(got == more) << std::hex << code;
    }
    EXPECT_TRUE(ReadAll(*file, 0, 1000) == data);
  }
}

TEST_F(TapeReader, TwoCartridgesAskForTheVolumeNotInTheDrive) {
  const std::string data = Bytes(100000, 4);
  WriteFile(m_dir.Join("a"), data);
  ASSERT_EQ(Testing::RunShell(Layout("write 4096 77 " + Quote(m_dir.Join("a")) + " 60000 " + Quote(Dump("c1")) + " " +
                                     Quote(Dump("c2")))),
            0);
  Testing::Cartridge first = Testing::LoadCartridge(Dump("c1")), second = Testing::LoadCartridge(Dump("c2"));
  const std::uint32_t firstRandom = Common::LoadLE32(reinterpret_cast<const unsigned char*>(first.records[0].data.data()) + 16);
  m_tape.Insert(&second);
  std::vector<std::string> asked;
  int requests = 0;
  auto* callback = new ScriptedCallback([&](ArchiveCallback& request) {
    asked.push_back(std::to_string(request.kind) + " " + std::to_string(request.volumeNumber) + " " +
                    std::to_string(request.volumeId == firstRandom) + " " + std::to_string(request.error.GetCode()));
    // The wrong tape first: the request comes again.
    ++requests;
    m_tape.Insert(requests == 1 || request.volumeNumber == 2 ? &second : &first);
    // A reader that keeps asking is cancelled rather than left looping.
    request.answer = requests > 6 ? ArchiveCallback::kCancel : ArchiveCallback::kGoOn;
  });
  Common::Error error;
  std::unique_ptr<ri_file> file(backupmedia::OpenTapeArchive(Tape(), callback, error));
  ASSERT_TRUE(file) << error.GetCode();
  EXPECT_EQ(file->Size(), 100000);
  // A range over both volumes: volume 2's part first, then volume 1 asked.
  EXPECT_TRUE(ReadAll(*file, 59000, 2000) == data.substr(59000, 2000));
  EXPECT_EQ(asked, (std::vector<std::string>{"2 1 1 " + std::to_string(File::kNotFound),
                                             "2 1 1 " + std::to_string(File::kNotFound)}));
  const std::string all = ReadAll(*file, 0, 100000);
  EXPECT_EQ(all.size(), data.size());
  EXPECT_TRUE(all == data);
  EXPECT_EQ(requests, 3);  // volume 1 twice, then volume 2 once
}

TEST_F(TapeReader, BlankUnreadableForeignAndDamagedTapes) {
  Common::Error error;
  Testing::Cartridge blank;
  m_tape.Insert(&blank);
  EXPECT_EQ(backupmedia::OpenTapeArchive(Tape(), nullptr, error), nullptr);
  EXPECT_EQ(error.GetCode(), File::kNotFound);
  EXPECT_FALSE(error.GetSuberror().Failed());

  WriteFile(m_dir.Join("a"), Bytes(3000, 5));
  ASSERT_EQ(Testing::RunShell(Layout("write 16384 9 " + Quote(m_dir.Join("a")) + " 0 " + Quote(Dump("t")))), 0);
  Testing::Cartridge good = Testing::LoadCartridge(Dump("t"));
  m_tape.Insert(&good);
  m_tape.failReads = true;
  EXPECT_EQ(backupmedia::OpenTapeArchive(Tape(), nullptr, error), nullptr);
  EXPECT_EQ(error.GetCode(), File::kNotFound);
  EXPECT_TRUE(error.GetSuberror().Failed());
  m_tape.failReads = false;

  // The trailer of another volume: no valid end of this one.
  Testing::Cartridge foreign = good;
  std::string& block0 = foreign.records[0].data;
  block0[20] = 1;  // keep the number, but change the random value and fix nothing else
  block0[16] ^= 0x55;
  m_tape.Insert(&foreign);
  EXPECT_EQ(backupmedia::OpenTapeArchive(Tape(), nullptr, error), nullptr);
  EXPECT_NE(error.GetCode(), 0u);

  // A trailer with 4 bytes of padding before its link.
  ASSERT_EQ(Testing::RunShell(Layout("pad4 " + Quote(Dump("t")))), 0);
  Testing::Cartridge padded = Testing::LoadCartridge(Dump("t"));
  m_tape.Insert(&padded);
  std::unique_ptr<ri_file> file(backupmedia::OpenTapeArchive(Tape(), nullptr, error));
  ASSERT_TRUE(file) << error.GetCode();
  EXPECT_TRUE(ReadAll(*file, 0, 3000) == Bytes(3000, 5));
}

TEST_F(TapeReader, ANoValidTrailerTapeIsNotTheLastVolume) {
  WriteFile(m_dir.Join("a"), Bytes(50000, 6));
  ASSERT_EQ(Testing::RunShell(Layout("write 4096 9 " + Quote(m_dir.Join("a")) + " 30000 " + Quote(Dump("c1")) + " " +
                                     Quote(Dump("c2")))),
            0);
  Testing::Cartridge first = Testing::LoadCartridge(Dump("c1"));
  m_tape.Insert(&first);
  Common::Error error;
  EXPECT_EQ(backupmedia::OpenTapeArchive(Tape(), nullptr, error), nullptr);
  EXPECT_EQ(error.GetCode(), File::kNotLastVolume);
}

}  // namespace

namespace tape_reader_test {

TEST_F(TapeReader, DamageIsReportedWithoutALargeAllocation) {
  WriteFile(m_dir.Join("a"), Bytes(3000, 7));
  ASSERT_EQ(Testing::RunShell(Layout("write 16384 9 " + Quote(m_dir.Join("a")) + " 0 " + Quote(Dump("t")))), 0);
  const Testing::Cartridge good = Testing::LoadCartridge(Dump("t"));
  Common::Error error;

  // A block-0 header claiming volume 0xFFFFFFFF: its links could never
  // fit the tape.
  Testing::Cartridge huge = good;
  backupmedia::TBVHWrapper header(9, 0xFFFFFFFF, 0);
  header.CalculateChecksum();
  backupmedia::EncodeVolumeHeader(header.Get(), reinterpret_cast<unsigned char*>(huge.records[0].data.data()));
  m_tape.Insert(&huge);
  EXPECT_EQ(backupmedia::OpenTapeArchive(Tape(), nullptr, error), nullptr);
  EXPECT_EQ(error.GetCode(), File::kCorrupted);

  // The one link's size overflows every count of blocks.
  Testing::Cartridge overflow = good;
  std::string& last = overflow.records[overflow.records.size() - 2].data;
  Common::StoreLE64(reinterpret_cast<unsigned char*>(last.data()) + last.size() - 32 - 8, 0xFFFFFFFFFFFFFFF0ull);
  m_tape.Insert(&overflow);
  EXPECT_EQ(backupmedia::OpenTapeArchive(Tape(), nullptr, error), nullptr);
  EXPECT_EQ(error.GetCode(), File::kCorrupted);
}

TEST_F(TapeReader, TheHostToolsArchiveOnTwoCartridgesReadsBackTheSameDisk) {
  const std::string vm = m_dir.Join("vm");
  ASSERT_EQ(Testing::RunShell(Quote(std::string(KESTROM_EXAMPLES_DIR) + "/make-vm-disk") + " " + Quote(vm + "/") +
                              " >/dev/null 2>&1 && " + KESTROM_HOST_TOOL + " backup " + Quote(vm + "/vm.kst") + " " +
                              Quote(vm + "/vm-disk.img") + " >/dev/null 2>&1"),
            0);
  const long long size = std::stoll(Testing::Capture("stat -c %s " + Quote(vm + "/vm.kst")));
  ASSERT_EQ(Testing::RunShell(Layout("write 65536 31337 " + Quote(vm + "/vm.kst") + " " + std::to_string(size / 2) +
                                     " " + Quote(Dump("c1")) + " " + Quote(Dump("c2")))),
            0);
  Testing::Cartridge first = Testing::LoadCartridge(Dump("c1")), second = Testing::LoadCartridge(Dump("c2"));
  m_tape.Insert(&second);
  auto* callback = new ScriptedCallback([&](ArchiveCallback& request) {
    m_tape.Insert(request.volumeNumber == 1 ? &first : &second);
    request.answer = ArchiveCallback::kGoOn;
  });
  Common::Error error;
  std::unique_ptr<ri_file> file(backupmedia::OpenTapeArchive(Tape(), callback, error));
  ASSERT_TRUE(file) << error.GetCode();
  ASSERT_EQ(file->Size(), size);
  std::ofstream out(m_dir.Join("from-tape.kst"), std::ios::binary);
  std::vector<char> chunk(1 << 20);
  for (long long at = 0; at < size;) {
    unsigned long done = 0;
    file->Read(chunk.data(), chunk.size(), done);
    ASSERT_GT(done, 0u) << at << " " << file->PeekError().GetCode();
    out.write(chunk.data(), static_cast<std::streamsize>(done));
    at += static_cast<long long>(done);
  }
  out.close();
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(m_dir.Join("from-tape.kst")) + " " + Quote(vm + "/vm.kst")), 0);
  ASSERT_EQ(Testing::RunShell(std::string(KESTROM_HOST_TOOL) + " read " + Quote(m_dir.Join("from-tape.kst")) + " " +
                              Quote(m_dir.Join("tape.img")) + " >/dev/null 2>&1 && " + KESTROM_HOST_TOOL + " read " +
                              Quote(vm + "/vm.kst") + " " + Quote(m_dir.Join("local.img")) + " >/dev/null 2>&1"),
            0);
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(m_dir.Join("tape.img")) + " " + Quote(m_dir.Join("local.img"))), 0);
}

}  // namespace
