// The tape archive writer and appender on virtual cartridges: the host
// tool's archive over three tapes checked by an independent decoder and
// read back, byte-exact trailers, the checks of an inserted tape, block
// size fallbacks, and appends after the last file mark.

#include "backup/tape_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "backup/archive_params.h"
#include "backup/tape_appender.h"
#include "backup/tape_reader.h"
#include "backup/volume_format.h"
#include "backup/volume_ioctl.h"
#include "common/endian.h"
#include "file/file_error.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "testing/virtual_tape.h"

namespace tape_writer_test {

using backupmedia::TapeArchiveWriter;
using Testing::Cartridge;
using Testing::Quote;

constexpr unsigned int B = 16384;

std::string Layout(const std::string& arguments) {
  return "python3 " + std::string(KESTROM_TESTS_DIR) + "/backup/tape_layout.py " + arguments;
}

std::string Bytes(std::size_t n, unsigned seed) {
  std::string data(n, '\0');
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return data;
}

void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

RecorderInfo Tape() {
  RecorderInfo info{};
  info.kind = kRecorderTape;
  std::strcpy(info.device, "/dev/nst0");
  return info;
}

// What one request carried.
struct Seen {
  unsigned int type;
  unsigned int error;
  bool prompt;
  unsigned long long volume;
  unsigned int random;
  unsigned long long archiveId;
};

class ScriptedCallback : public ArchiveCallback {
 public:
  ScriptedCallback(std::vector<Seen>& seen, std::function<void(ArchiveCallback&)> script, bool* deleted = nullptr)
      : m_seen(seen), m_script(std::move(script)), m_deleted(deleted) {}
  ~ScriptedCallback() override {
    if (m_deleted) *m_deleted = true;
  }
  void Process() override {
    m_seen.push_back({kind, error.GetCode(), volumeRequest, volumeNumber, volumeId, archiveId});
    if (m_script) m_script(*this);
  }

 private:
  std::vector<Seen>& m_seen;
  std::function<void(ArchiveCallback&)> m_script;
  bool* m_deleted;
};

std::vector<unsigned int> Types(const std::vector<Seen>& seen) {
  std::vector<unsigned int> types;
  for (const Seen& s : seen) types.push_back(s.type);
  return types;
}

void WriteAll(o_file& file, const std::string& data, std::size_t chunk = 1 << 20) {
  for (std::size_t at = 0; at < data.size();) {
    unsigned long done = 0;
    const std::size_t n = std::min(chunk, data.size() - at);
    file.Write(data.data() + at, static_cast<unsigned long>(n), done);
    ASSERT_EQ(done, n) << at << " " << std::hex << file.PeekError().GetCode();
    at += n;
  }
}

std::string ReadAll(ri_file& file, long long from, long long size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  file.Seek(from);
  unsigned long done = 0;
  file.Read(out.data(), static_cast<unsigned long>(size), done);
  out.resize(done);
  return out;
}

std::uint64_t Padding(file_object& file) {
  backupmedia::write_padding_ioctl pad;
  pad.code = backupmedia::kIoctlWritePadding;
  pad.granularity = 7;
  pad.padded = true;
  file.IOCTL(pad);
  EXPECT_EQ(pad.granularity, 1u);
  EXPECT_FALSE(pad.padded);
  return static_cast<std::uint64_t>(pad.paddingWritten);
}

backupmedia::TapeBackupVolumeHeader HeaderOf(const Cartridge& c) {
  backupmedia::TapeBackupVolumeHeader h{};
  backupmedia::DecodeVolumeHeader(reinterpret_cast<const unsigned char*>(c.records.at(0).data.data()), h);
  return h;
}

// The trailer a one-volume archive of `size` bytes ends with.
std::string OneVolumeTrailer(std::size_t size, const backupmedia::TapeBackupVolumeHeader& h) {
  std::string t((B - (size + 12 + 64) % B) % B, '\0');
  unsigned char link[12];
  backupmedia::EncodeVolumeLink({h.volumeId, size}, link);
  t.append(reinterpret_cast<const char*>(link), 12);
  unsigned char head[32];
  backupmedia::EncodeVolumeHeader(h, head);
  std::reverse(head, head + 32);
  t.append(reinterpret_cast<const char*>(head), 32);
  return t;
}

std::string Concatenated(const Cartridge& c) {
  std::string all;
  for (const Testing::TapeRecord& r : c.records) {
    if (!r.mark) all += r.data;
  }
  return all;
}

// A volume's bytes from its first data byte on (after a header of
// `header` bytes), each file mark a block of zeros: its logical bytes.
std::string Logical(const Cartridge& c, std::size_t block, std::size_t header) {
  std::string all;
  for (const Testing::TapeRecord& r : c.records) all += r.mark ? std::string(block, '\0') : r.data;
  return all.substr(header);
}

class TapeWriter : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Testing::MissingPrograms({"python3", "cmp"}), ""); }
  std::string Dump(const std::string& name) const { return m_dir.Join(name); }
  // The decoder's verdict over the cartridges given, first volume first.
  std::string Check(const std::string& stream, const std::vector<const Cartridge*>& tapes) {
    WriteFile(m_dir.Join("stream"), stream);
    std::string dumps;
    for (std::size_t i = 0; i < tapes.size(); ++i) {
      const std::string path = Dump("check" + std::to_string(i));
      EXPECT_TRUE(Testing::SaveCartridge(path, *tapes[i]));
      dumps.append(" ").append(Quote(path));
    }
    int status = 0;
    std::string out = Testing::Capture(Layout("check " + Quote(m_dir.Join("stream")) + dumps) + " 2>&1", &status);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return status == 0 ? out : "failed: " + out;
  }
  // A writer whose callback inserts the next of `blanks` on every volume
  // request and clears the error it shows.
  std::unique_ptr<o_file> Writer(std::vector<Cartridge>& blanks) {
    auto* callback = new ScriptedCallback(m_seen, [this, &blanks](ArchiveCallback& request) {
      if (request.kind == 2) {
        m_tape.Insert(&blanks.at(m_next++));
        request.error = Common::Error();
      }
      request.answer = ArchiveCallback::kGoOn;
    });
    return std::unique_ptr<o_file>(backupmedia::CreateTapeArchive(Tape(), callback, false));
  }
  // Reads the archive back, inserting whichever cartridge is asked for.
  std::string ReadBack(std::vector<Cartridge>& tapes, std::size_t last) {
    m_tape.Insert(&tapes.at(last));
    std::vector<Seen> seen;
    auto* callback = new ScriptedCallback(seen, [this, &tapes](ArchiveCallback& request) {
      m_tape.Insert(&tapes.at(request.volumeNumber - 1));
      request.answer = ArchiveCallback::kGoOn;
    });
    Common::Error error;
    std::unique_ptr<ri_file> file(backupmedia::OpenTapeArchive(Tape(), callback, error));
    if (!file) return "open failed " + std::to_string(error.GetCode());
    return ReadAll(*file, 0, file->Size());
  }

  Testing::TempDir m_dir;
  Testing::VirtualTape m_tape;
  Testing::VirtualTapeScope m_scope{m_tape};
  std::vector<Seen> m_seen;
  std::size_t m_next = 0;
};

TEST_F(TapeWriter, TheHostToolsArchiveGoesOverThreeTapesAndReadsBack) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.ext4"}), "");
  const std::string vm = m_dir.Join("vm");
  ASSERT_EQ(Testing::RunShell(Quote(std::string(KESTROM_EXAMPLES_DIR) + "/make-vm-disk") + " " + Quote(vm + "/") +
                              " >/dev/null 2>&1 && " + KESTROM_HOST_TOOL + " backup " + Quote(vm + "/vm.kst") + " " +
                              Quote(vm + "/vm-disk.img") + " >/dev/null 2>&1"),
            0);
  const std::string archive = Testing::ReadWholeFile(vm + "/vm.kst");
  ASSERT_GT(archive.size(), 3u * B);
  std::vector<Cartridge> tapes(3);
  for (Cartridge& c : tapes) c.capacity = static_cast<long long>(archive.size() / 3 + archive.size() / 50);

  std::unique_ptr<o_file> writer = Writer(tapes);
  ASSERT_TRUE(writer);
  WriteAll(*writer, archive);
  writer->Flush();
  ASSERT_FALSE(writer->IsErrorPending()) << std::hex << writer->PeekError().GetCode();
  writer.reset();
  EXPECT_EQ(m_next, 3u);
  // Per volume: the request, the notice of a blank tape, the first block;
  // a finished volume's notice between them.
  EXPECT_EQ(Types(m_seen), (std::vector<unsigned int>{2, 5, 1, 3, 2, 5, 1, 3, 2, 5, 1}));
  EXPECT_EQ(m_seen[0].volume, 1u);
  EXPECT_TRUE(m_seen[0].prompt);
  EXPECT_EQ(m_seen[2].volume, 0xFFFFFFFFu);
  EXPECT_EQ(m_seen[4].volume, 2u);
  EXPECT_EQ(m_seen[8].volume, 3u);
  EXPECT_EQ(m_seen[8].archiveId, m_seen[0].archiveId);
  EXPECT_NE(m_seen[8].random, m_seen[4].random);

  const std::string verdict = Check(archive, {&tapes[0], &tapes[1], &tapes[2]});
  EXPECT_EQ(verdict.rfind("16384 ", 0), 0u) << verdict;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(HeaderOf(tapes[i]).volumeNumber, static_cast<unsigned>(i + 1));

  const std::string back = ReadBack(tapes, 2);
  ASSERT_EQ(back.size(), archive.size());
  WriteFile(m_dir.Join("from-tape.kst"), back);
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(m_dir.Join("from-tape.kst")) + " " + Quote(vm + "/vm.kst")), 0);
  ASSERT_EQ(Testing::RunShell(std::string(KESTROM_HOST_TOOL) + " read " + Quote(m_dir.Join("from-tape.kst")) + " " +
                              Quote(m_dir.Join("tape.img")) + " >/dev/null 2>&1 && " + KESTROM_HOST_TOOL + " read " +
                              Quote(vm + "/vm.kst") + " " + Quote(m_dir.Join("local.img")) + " >/dev/null 2>&1"),
            0);
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(m_dir.Join("tape.img")) + " " + Quote(m_dir.Join("local.img"))), 0);
}

TEST_F(TapeWriter, ASmallArchiveIsOneBlockWithItsTrailerAndItsPaddingIsCollectedBeforeMoreIsWritten) {
  std::vector<Cartridge> tapes(1);
  std::unique_ptr<o_file> writer = Writer(tapes);
  const std::string data = Bytes(1000, 1);
  WriteAll(*writer, data);
  EXPECT_EQ(m_next, 0u);  // nothing reaches the tape before the flush
  writer->Flush();
  ASSERT_FALSE(writer->IsErrorPending());
  ASSERT_EQ(tapes[0].records.size(), 2u);
  EXPECT_TRUE(tapes[0].records[1].mark);
  const auto h = HeaderOf(tapes[0]);
  EXPECT_EQ(h.volumeNumber, 1u);
  EXPECT_EQ(h.dataOffset, 32u);
  EXPECT_TRUE(tapes[0].records[0].data.substr(32) == data + OneVolumeTrailer(1000, h));
  EXPECT_EQ(OneVolumeTrailer(1000, h).size(), 15308u + 12 + 32);
  EXPECT_EQ(Check(data, {&tapes[0]}), "16384 1000");

  // The header the writer reports is the tape's.
  unsigned char header[40] = {};
  backupmedia::media_header_ioctl get;
  get.code = backupmedia::kIoctlGetMediaHeader;
  get.buffer = header;
  get.size = sizeof header;
  writer->IOCTL(get);
  EXPECT_EQ(get.size, 32u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(header), 32), tapes[0].records[0].data.substr(0, 32));
  get.size = 8;
  writer->IOCTL(get);
  EXPECT_EQ(get.size, 8u);

  unsigned long done = 1;
  writer->Write("x", 1, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(writer->GetError().GetCode(), File::kUnsupported);
  EXPECT_EQ(Padding(*writer), 31736u);
  EXPECT_EQ(Padding(*writer), 0u);
  const std::string more = Bytes(700, 2);
  WriteAll(*writer, more);
  writer->Flush();
  ASSERT_FALSE(writer->IsErrorPending());
  // The zero padding, the trailer and the file-mark block.
  EXPECT_EQ(Padding(*writer), (B - 700 - 44) + 44 + B);
  writer.reset();
  // The second flush's data starts after the first file mark: the
  // archive is the two parts with the first padding between them.
  Cartridge& t = tapes[0];
  ASSERT_EQ(t.records.size(), 4u);
  EXPECT_TRUE(t.records[3].mark);
  m_tape.Insert(&t);
  Common::Error error;
  std::unique_ptr<ri_file> file(backupmedia::OpenTapeArchive(Tape(), nullptr, error));
  ASSERT_TRUE(file) << error.GetCode();
  EXPECT_EQ(file->Size(), 32736 + 700);
  EXPECT_TRUE(ReadAll(*file, 32736, 700) == more);
  EXPECT_TRUE(ReadAll(*file, 0, 1000) == data);
}

TEST_F(TapeWriter, ASecondFlushAddsNothingAndEverythingWrittenAfterItReadsBack) {
  std::vector<Cartridge> tapes(1);
  std::unique_ptr<o_file> writer = Writer(tapes);
  const std::string parts[] = {Bytes(1000, 20), Bytes(700, 21), Bytes(3 * B + 5, 22)};
  std::vector<long long> offsets;
  long long at = 0;
  for (const std::string& part : parts) {
    offsets.push_back(at);
    WriteAll(*writer, part);
    writer->Flush();
    ASSERT_FALSE(writer->IsErrorPending());
    const std::size_t records = tapes[0].records.size();
    writer->Flush();
    writer->Flush();
    ASSERT_FALSE(writer->IsErrorPending()) << std::hex << writer->PeekError().GetCode();
    EXPECT_EQ(tapes[0].records.size(), records);  // no second trailer, no second file mark
    EXPECT_TRUE(tapes[0].records.back().mark);
    at += static_cast<long long>(part.size() + Padding(*writer));
    EXPECT_EQ(Padding(*writer), 0u);
  }
  writer.reset();
  m_tape.Insert(&tapes[0]);
  Common::Error error;
  std::unique_ptr<ri_file> file(backupmedia::OpenTapeArchive(Tape(), nullptr, error));
  ASSERT_TRUE(file) << error.GetCode();
  EXPECT_EQ(file->Size(), offsets.back() + static_cast<long long>(parts[2].size()));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(ReadAll(*file, offsets[i], parts[i].size()) == parts[i]) << i;
}

TEST_F(TapeWriter, DataAndTrailerEndingOnABlockNeedNoPadding) {
  std::vector<Cartridge> tapes(1);
  std::unique_ptr<o_file> writer = Writer(tapes);
  const std::string data = Bytes(2 * B - 12 - 64, 3);
  WriteAll(*writer, data);
  writer->Flush();
  ASSERT_FALSE(writer->IsErrorPending());
  ASSERT_EQ(tapes[0].records.size(), 3u);
  const auto h = HeaderOf(tapes[0]);
  EXPECT_TRUE(Concatenated(tapes[0]).substr(32) == data + OneVolumeTrailer(data.size(), h));
  EXPECT_EQ(OneVolumeTrailer(data.size(), h).size(), 44u);
  EXPECT_EQ(Padding(*writer), 44u + B);
}

TEST_F(TapeWriter, ATapeEndingDuringTheFlushKeepsItsDataSizeAndTheNextVolumeEndsTheArchive) {
  struct Case {
    const char* name;
    std::size_t size;  // the tape takes two blocks
    std::vector<std::size_t> links;
  };
  const Case cases[] = {
      // The data fits, ten bytes of padding too, the rest of the trailer not.
      {"inside the trailer", 2 * B - 32 - 10, {2 * B - 32 - 10, 0}},
      // The tape ends inside the data: the rest goes on the next tape.
      {"inside the data", 2 * B - 32 + 5000, {2 * B - 32, 5000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_seen.clear();
    m_next = 0;
    std::vector<Cartridge> tapes(2);
    tapes[0].capacity = 2 * B;
    std::unique_ptr<o_file> writer = Writer(tapes);
    const std::string data = Bytes(c.size, 4);
    WriteAll(*writer, data);
    writer->Flush();
    ASSERT_FALSE(writer->IsErrorPending()) << std::hex << writer->PeekError().GetCode();
    writer.reset();
    EXPECT_EQ(Types(m_seen), (std::vector<unsigned int>{2, 5, 1, 3, 2, 5, 1}));
    EXPECT_EQ(tapes[0].records.size(), 2u);
    const std::string verdict = Check(data, {&tapes[0], &tapes[1]});
    EXPECT_EQ(verdict, "16384 " + std::to_string(c.links[0]) + " " + std::to_string(c.links[1]));
    EXPECT_TRUE(ReadBack(tapes, 1) == data);
  }
}

TEST_F(TapeWriter, AFileMarkThatDoesNotFitClosesTheVolumeAndTheNextWriteStartsVolumeTwo) {
  std::vector<Cartridge> tapes(2);
  tapes[0].capacity = B;
  tapes[0].markCost = B;
  std::unique_ptr<o_file> writer = Writer(tapes);
  const std::string first = Bytes(1000, 5), second = Bytes(500, 6);
  WriteAll(*writer, first);
  writer->Flush();
  ASSERT_FALSE(writer->IsErrorPending());
  EXPECT_EQ(Types(m_seen), (std::vector<unsigned int>{2, 5, 1, 3}));
  ASSERT_EQ(tapes[0].records.size(), 1u);  // the trailer without a file mark
  EXPECT_EQ(Padding(*writer), 0u);
  WriteAll(*writer, second);
  writer->Flush();
  ASSERT_FALSE(writer->IsErrorPending());
  writer.reset();
  EXPECT_EQ(m_next, 2u);
  EXPECT_EQ(HeaderOf(tapes[1]).volumeNumber, 2u);
  const std::string whole = ReadBack(tapes, 1);
  EXPECT_TRUE(whole == first + second);
}

// Every kind of tape that may be inserted, with a callback that answers
// from a script.
TEST_F(TapeWriter, InsertedTapesAreJudgedBeforeAnythingIsWritten) {
  // Another archive's tape, laid out by the independent writer.
  WriteFile(m_dir.Join("other"), Bytes(3000, 7));
  ASSERT_EQ(Testing::RunShell(Layout("write 16384 777 " + Quote(m_dir.Join("other")) + " 0 " + Quote(Dump("o")))), 0);
  const Cartridge other = Testing::LoadCartridge(Dump("o"));
  Cartridge junk;
  junk.records.push_back({false, Bytes(512, 8)});

  struct Step {
    unsigned int answer;
    std::function<void(Testing::VirtualTape&, Cartridge&, Cartridge&)> then;  // tape, inserted, blank
  };
  struct Case {
    const char* name;
    Cartridge first;
    std::function<void(Testing::VirtualTape&)> arrange;
    std::vector<unsigned int> errors;  // of the type-2 requests after the first
    std::vector<Step> steps;
    unsigned int result;  // the writer's error at the end
    bool overwritten;     // the first tape ends up holding the archive
  };
  auto blank = [](Testing::VirtualTape& t, Cartridge&, Cartridge& b) { t.Insert(&b); };
  auto same = [](Testing::VirtualTape& t, Cartridge& c, Cartridge&) { t.Insert(&c); };
  std::vector<Case> cases;
  cases.push_back({"blank", Cartridge(), nullptr, {}, {}, 0, true});
  cases.push_back({"another archive, looked at again, then written over",
                   other,
                   nullptr,
                   {File::kAlreadyExist, File::kAlreadyExist},
                   {{0, same}, {2, same}},
                   0,
                   true});
  cases.push_back({"unrecognised data, another tape", junk, nullptr, {File::kCorrupted}, {{0, blank}}, 0, false});
  cases.push_back({"a first block that cannot be read", other,
                   [](Testing::VirtualTape& t) { t.failReads = true; },
                   {File::kReadError},
                   {{0,
                     [](Testing::VirtualTape& t, Cartridge&, Cartridge& b) {
                       t.failReads = false;
                       t.Insert(&b);
                     }}},
                   0,
                   false});
  cases.push_back({"a tape that cannot be positioned", Cartridge(),
                   [](Testing::VirtualTape& t) { t.refuseRewind = true; },
                   {File::kSeekError},
                   {{0,
                     [](Testing::VirtualTape& t, Cartridge&, Cartridge& b) {
                       t.refuseRewind = false;
                       t.Insert(&b);
                     }}},
                   0,
                   false});
  cases.push_back({"cancelled", other, nullptr, {File::kAlreadyExist}, {{1, same}}, File::kCanceled, false});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_tape.failReads = m_tape.refuseRewind = false;
    Cartridge first = c.first, spare;
    const Cartridge before = first;
    std::vector<Seen> seen;
    std::size_t step = 0;
    bool firstAsked = false;
    auto* callback = new ScriptedCallback(seen, [&](ArchiveCallback& request) {
      request.answer = ArchiveCallback::kGoOn;
      if (request.kind != 2) return;
      if (!firstAsked) {
        firstAsked = true;
        m_tape.Insert(&first);
        if (c.arrange) c.arrange(m_tape);
        request.error = Common::Error();
        return;
      }
      // Nothing is written while the user is asked.
      EXPECT_EQ(first.records.size(), before.records.size());
      ASSERT_LT(step, c.steps.size());
      request.answer = c.steps[step].answer;
      request.error = Common::Error();
      c.steps[step++].then(m_tape, first, spare);
    });
    std::unique_ptr<o_file> writer(backupmedia::CreateTapeArchive(Tape(), callback, false));
    const std::string data = Bytes(2000, 9);
    WriteAll(*writer, data);
    writer->Flush();
    EXPECT_EQ(writer->PeekError().GetCode(), c.result);
    EXPECT_EQ(step, c.steps.size());
    std::vector<unsigned int> errors;
    bool blankNoticeBeforeRequest = false;
    for (std::size_t i = 1; i < seen.size(); ++i) {
      if (seen[i].type == 2) errors.push_back(seen[i].error);
      if (seen[i].type == 5 && i + 1 < seen.size() && seen[i + 1].type == 2) blankNoticeBeforeRequest = true;
    }
    EXPECT_EQ(errors, c.errors);
    EXPECT_FALSE(blankNoticeBeforeRequest);
    if (c.result == 0) {
      // The tape taken was announced: zeros for a blank or unreadable one,
      // the other archive's identity for the one written over.
      const auto notice = std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.type == 5; });
      ASSERT_NE(notice, seen.end());
      EXPECT_EQ(notice->archiveId, c.overwritten && !c.first.records.empty() ? 777u : 0u);
      EXPECT_EQ(notice->volume, c.overwritten && !c.first.records.empty() ? 1u : 0u);
      EXPECT_EQ(Types(seen).back(), 1u);
      const Cartridge& written = c.overwritten ? first : spare;
      EXPECT_EQ(Check(data, {&written}), "16384 2000");
    }
    if (!c.overwritten) {
      EXPECT_EQ(first.records.size(), before.records.size());
      EXPECT_TRUE(Concatenated(first) == Concatenated(before));
    }
  }
}

TEST_F(TapeWriter, AnEarlierVolumeOfTheSameArchiveIsRefusedAndAnotherTapeAskedFor) {
  std::vector<Cartridge> tapes(2);
  tapes[0].capacity = 2 * B;
  std::vector<Seen> seen;
  int requests = 0;
  auto* callback = new ScriptedCallback(seen, [&](ArchiveCallback& request) {
    request.answer = ArchiveCallback::kGoOn;
    if (request.kind != 2) return;
    request.error = Common::Error();
    // Volume 2 is asked for: the full first tape goes in again first.
    ++requests;
    m_tape.Insert(requests == 1 || requests == 2 ? &tapes[0] : &tapes[1]);
  });
  std::unique_ptr<o_file> writer(backupmedia::CreateTapeArchive(Tape(), callback, false));
  const std::string data = Bytes(3 * B, 10);
  WriteAll(*writer, data);
  writer->Flush();
  ASSERT_FALSE(writer->IsErrorPending()) << std::hex << writer->PeekError().GetCode();
  writer.reset();
  std::vector<unsigned int> requestErrors;
  for (const Seen& s : seen) {
    if (s.type == 2) requestErrors.push_back(s.error);
  }
  EXPECT_EQ(requestErrors, (std::vector<unsigned int>{0, 0, File::kDiskFull}));
  EXPECT_EQ(Check(data, {&tapes[0], &tapes[1]}).rfind("16384 32736 ", 0), 0u);
}

TEST_F(TapeWriter, WithoutACallbackOnlyABlankTapeIsWritten) {
  WriteFile(m_dir.Join("other"), Bytes(3000, 7));
  ASSERT_EQ(Testing::RunShell(Layout("write 16384 777 " + Quote(m_dir.Join("other")) + " 0 " + Quote(Dump("o")))), 0);
  Cartridge junk;
  junk.records.push_back({false, Bytes(512, 8)});
  struct Case {
    const char* name;
    Cartridge tape;
    unsigned int result;
  };
  const Case cases[] = {
      {"blank", Cartridge(), 0},
      {"another archive", Testing::LoadCartridge(Dump("o")), File::kAlreadyExist},
      {"unrecognised data", junk, File::kCorrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cartridge tape = c.tape;
    m_tape.Insert(&tape);
    std::unique_ptr<o_file> writer(backupmedia::CreateTapeArchive(Tape(), nullptr, false));
    const std::string data = Bytes(200000, 11);
    unsigned long done = 0;
    writer->Write(data.data(), static_cast<unsigned long>(data.size()), done);
    writer->Flush();
    EXPECT_EQ(writer->PeekError().GetCode(), c.result);
    writer.reset();
    if (c.result == 0) {
      EXPECT_EQ(done, data.size());
      EXPECT_EQ(Check(data, {&tape}), "16384 200000");
    } else {
      EXPECT_EQ(tape.records.size(), c.tape.records.size());
      EXPECT_TRUE(Concatenated(tape) == Concatenated(c.tape));
    }
  }
}

TEST_F(TapeWriter, ARefusedBlockSizeFallsBackAndAllRefusedAsksForAnotherTape) {
  {
    std::vector<Cartridge> tapes(1);
    m_tape.refusedBlockSizes = {16384};
    std::unique_ptr<o_file> writer = Writer(tapes);
    const std::string data = Bytes(1000, 12);
    WriteAll(*writer, data);
    writer->Flush();
    ASSERT_FALSE(writer->IsErrorPending());
    EXPECT_EQ(static_cast<TapeArchiveWriter&>(*writer).BlockSize(), 8192u);
    // The trailer was laid out for the size the drive took.
    EXPECT_EQ(Check(data, {&tapes[0]}), "8192 1000");
    writer.reset();
    EXPECT_TRUE(ReadBack(tapes, 0) == data);
  }
  {
    m_seen.clear();
    m_tape.refusedBlockSizes = {16384, 8192, 4096, 2048, 1024, 512, 256, 128, 64, 32, 32768, 65536};
    Cartridge tape;
    int requests = 0;
    auto* callback = new ScriptedCallback(m_seen, [&](ArchiveCallback& request) {
      request.answer = ArchiveCallback::kGoOn;
      if (request.kind != 2) return;
      request.error = Common::Error();
      m_tape.Insert(&tape);
      if (++requests == 2) request.answer = ArchiveCallback::kCancel;
    });
    std::unique_ptr<o_file> writer(backupmedia::CreateTapeArchive(Tape(), callback, false));
    WriteAll(*writer, Bytes(1000, 12));
    writer->Flush();
    EXPECT_EQ(writer->PeekError().GetCode(), File::kCanceled);
    ASSERT_EQ(Types(m_seen), (std::vector<unsigned int>{2, 5, 2}));
    EXPECT_EQ(m_seen[2].error, File::kSeekError);
    EXPECT_TRUE(tape.records.empty());
  }
}

TEST_F(TapeWriter, SilentFirstVolumeAndCallbacksOwned) {
  Cartridge tape;
  m_tape.Insert(&tape);
  bool deleted = false;
  std::unique_ptr<o_file> writer(backupmedia::CreateTapeArchive(
      Tape(),
      new ScriptedCallback(m_seen, [](ArchiveCallback& r) { r.answer = ArchiveCallback::kGoOn; }, &deleted), true));
  backupmedia::split_ioctl split;
  split.code = backupmedia::kIoctlSplit;
  split.parameters.firstVolumeFlag = true;
  writer->IOCTL(split);
  ioctl_argument unknown{IoctlCode("XXXX")};
  writer->IOCTL(unknown);
  EXPECT_EQ(writer->GetError().GetCode(), File::kUnsupported);
  WriteAll(*writer, Bytes(100, 13));
  writer->Flush();
  ASSERT_FALSE(writer->IsErrorPending());
  ASSERT_FALSE(m_seen.empty());
  EXPECT_EQ(m_seen[0].type, 2u);
  EXPECT_FALSE(m_seen[0].prompt);  // the first request goes out silently
  writer.reset();
  EXPECT_TRUE(deleted);

  // A reader that fails takes both callbacks with it.
  Cartridge empty;
  m_tape.Insert(&empty);
  bool readDeleted = false, writeDeleted = false;
  Common::Error error;
  EXPECT_EQ(backupmedia::AppendTapeArchive(Tape(), new ScriptedCallback(m_seen, nullptr, &readDeleted),
                                           new ScriptedCallback(m_seen, nullptr, &writeDeleted), false, error),
            nullptr);
  EXPECT_TRUE(error.Failed());
  EXPECT_TRUE(readDeleted);
  EXPECT_TRUE(writeDeleted);
}

class TapeAppender : public TapeWriter {
 protected:
  // A one-volume archive of `data` written by the writer, without a
  // callback, onto `tape`.
  void Written(Cartridge& tape, const std::string& data) {
    m_tape.Insert(&tape);
    std::unique_ptr<o_file> writer(backupmedia::CreateTapeArchive(Tape(), nullptr, false));
    WriteAll(*writer, data);
    writer->Flush();
    ASSERT_FALSE(writer->IsErrorPending());
  }
  std::unique_ptr<rio_file> Appender(Cartridge& tape, ArchiveCallback* write = nullptr) {
    m_tape.Insert(&tape);
    Common::Error error;
    std::unique_ptr<rio_file> file(backupmedia::AppendTapeArchive(Tape(), nullptr, write, false, error));
    EXPECT_TRUE(file) << std::hex << error.GetCode();
    return file;
  }
};

TEST_F(TapeAppender, NewDataGoesAfterTheLastFileMarkWithATrailerListingTheGrownVolume) {
  Cartridge tape;
  const std::string data = Bytes(1000, 14), more = Bytes(500, 15);
  Written(tape, data);
  const auto h = HeaderOf(tape);
  std::unique_ptr<rio_file> file = Appender(tape);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Size(), 1000);
  EXPECT_TRUE(ReadAll(*file, 0, 1000) == data);

  // "SPLT" reaches the reader, which does not know it.
  backupmedia::split_ioctl split;
  split.code = backupmedia::kIoctlSplit;
  file->IOCTL(split);
  EXPECT_EQ(file->GetError().GetCode(), File::kUnsupported);
  unsigned long done = 1;
  file->Write(more.data(), 500, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file->GetError().GetCode(), File::kUnsupported);
  EXPECT_EQ(Padding(*file), 31736u);
  EXPECT_EQ(Padding(*file), 0u);
  WriteAll(*file, more);
  done = 1;
  char byte;
  file->Seek(0);
  file->Read(&byte, 1, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file->GetError().GetCode(), File::kUnsupported);
  file->Truncate(5);
  EXPECT_EQ(file->GetError().GetCode(), File::kUnsupported);
  file->Flush();
  ASSERT_FALSE(file->IsErrorPending());
  EXPECT_EQ(Padding(*file), (B - 500 - 44) + 44 + B);
  file.reset();

  // Block 2 holds the new data and the new trailer, whose link says
  // 32,736 + 500.
  ASSERT_EQ(tape.records.size(), 4u);
  const std::string& block2 = tape.records[2].data;
  EXPECT_TRUE(block2.substr(0, 500) == more);
  EXPECT_EQ(Common::LoadLE64(reinterpret_cast<const unsigned char*>(block2.data()) + B - 32 - 8), 33236u);
  m_tape.Insert(&tape);
  Common::Error error;
  std::unique_ptr<ri_file> reader(backupmedia::OpenTapeArchive(Tape(), nullptr, error));
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->Size(), 33236);
  // The old bytes, the first flush's padding and trailer up to its file
  // mark, and the new bytes after it.
  const std::string expected = data + OneVolumeTrailer(1000, h);
  EXPECT_TRUE(ReadAll(*reader, 0, B - 32) == expected);
  EXPECT_TRUE(ReadAll(*reader, 32736, 500) == more);
}

TEST_F(TapeAppender, ASecondFlushKeepsThePaddingOfTheFirst) {
  Cartridge tape;
  const std::string data = Bytes(1000, 23), more = Bytes(500, 24), last = Bytes(200, 25);
  Written(tape, data);
  std::unique_ptr<rio_file> file = Appender(tape);
  ASSERT_TRUE(file);
  EXPECT_EQ(Padding(*file), 31736u);
  WriteAll(*file, more);
  file->Flush();
  file->Flush();
  ASSERT_FALSE(file->IsErrorPending());
  EXPECT_EQ(tape.records.size(), 4u);
  EXPECT_EQ(Padding(*file), (B - 500 - 44) + 44 + B);
  WriteAll(*file, last);
  file->Flush();
  ASSERT_FALSE(file->IsErrorPending());
  file.reset();
  m_tape.Insert(&tape);
  Common::Error error;
  std::unique_ptr<ri_file> reader(backupmedia::OpenTapeArchive(Tape(), nullptr, error));
  ASSERT_TRUE(reader) << error.GetCode();
  ASSERT_EQ(reader->Size(), 32736 + 2 * B + 200);
  EXPECT_TRUE(ReadAll(*reader, 0, 1000) == data);
  EXPECT_TRUE(ReadAll(*reader, 32736, 500) == more);
  EXPECT_TRUE(ReadAll(*reader, 32736 + 2 * B, 200) == last);
}

TEST_F(TapeAppender, ATapeThatFillsWhileAppendingAsksForVolumeTwo) {
  std::vector<Cartridge> tapes(2);
  tapes[0].capacity = 4 * B;
  const std::string data = Bytes(1000, 16), more = Bytes(60000, 17);
  Written(tapes[0], data);
  m_next = 1;
  auto* callback = new ScriptedCallback(m_seen, [this, &tapes](ArchiveCallback& request) {
    request.answer = ArchiveCallback::kGoOn;
    if (request.kind == 2) {
      m_tape.Insert(&tapes.at(m_next++));
      request.error = Common::Error();
    }
  });
  std::unique_ptr<rio_file> file = Appender(tapes[0], callback);
  ASSERT_TRUE(file);
  Padding(*file);
  WriteAll(*file, more);
  file->Flush();
  ASSERT_FALSE(file->IsErrorPending()) << std::hex << file->PeekError().GetCode();
  file.reset();
  EXPECT_EQ(Types(m_seen), (std::vector<unsigned int>{6, 3, 2, 5, 1}));
  // Three blocks of new data fit after the file mark.
  m_tape.Insert(&tapes[1]);
  Common::Error error;
  std::vector<Seen> seen;
  std::unique_ptr<ri_file> reader(backupmedia::OpenTapeArchive(
      Tape(),
      new ScriptedCallback(seen, [this, &tapes](ArchiveCallback& r) {
        m_tape.Insert(&tapes.at(r.volumeNumber - 1));
        r.answer = ArchiveCallback::kGoOn;
      }),
      error));
  ASSERT_TRUE(reader) << error.GetCode();
  const long long first = 32736 + 3 * B;
  EXPECT_EQ(static_cast<backupmedia::TapeArchiveReader&>(*reader).Boundaries().back(), first + 60000 - 3 * B);
  ASSERT_EQ(reader->Size(), first + 60000 - 3 * B);
  EXPECT_TRUE(ReadAll(*reader, 32736, 60000) == more);
  EXPECT_TRUE(ReadAll(*reader, 0, 1000) == data);
}

// The trailer's link of the volume in the drive names another random value
// than the volume's header (damage the reader reads past): the append names
// the volume as its header does, so its trailer is the one read back.
TEST_F(TapeAppender, AnAppendOverALastLinkNamingAnotherRandomValueReadsBack) {
  Cartridge tape;
  const std::string data = Bytes(1000, 20), more = Bytes(500, 21);
  Written(tape, data);
  std::string& trailer = tape.records[tape.records.size() - 2].data;
  auto* link = reinterpret_cast<unsigned char*>(trailer.data()) + trailer.size() - 32 - 12;
  Common::StoreLE32(link, Common::LoadLE32(link) ^ 0x5A5A5A5Au);
  {
    std::unique_ptr<rio_file> file = Appender(tape);
    ASSERT_TRUE(file);
    EXPECT_TRUE(ReadAll(*file, 0, 1000) == data);
    const std::uint64_t padding = Padding(*file);
    WriteAll(*file, more);
    file->Flush();
    ASSERT_FALSE(file->IsErrorPending()) << std::hex << file->PeekError().GetCode();
    ASSERT_EQ(padding, 31736u);
  }
  m_tape.Insert(&tape);
  Common::Error error;
  std::unique_ptr<ri_file> reader(backupmedia::OpenTapeArchive(Tape(), nullptr, error));
  ASSERT_TRUE(reader) << std::hex << error.GetCode();
  ASSERT_EQ(reader->Size(), 1000 + 31736 + 500);
  EXPECT_TRUE(ReadAll(*reader, 0, 1000) == data);
  EXPECT_TRUE(ReadAll(*reader, 1000 + 31736, 500) == more);
}

// A volume whose block-0 header is of an older, shorter form (laid out by
// the independent writer) starts its data right after that header, while
// every trailer an append writes ends in a footer of the current 32 bytes:
// the appender counts the volume from the tape's own data start and pads
// for both sizes, and the reader sums them the same way, so two appends
// read back whole, with the old bytes in place and the new ones after.
TEST_F(TapeAppender, AppendsOverAVolumeOfAnOlderHeaderFormReadBackWhole) {
  struct Case {
    unsigned header, block;
    std::size_t data, more;
  };
  const Case cases[] = {
      {24, 512, 1000, 300},        // the fuzz find's form and block size
      {24, 512, 1000, 512 - 44},   // the new trailer ends a block exactly
      {24, 512, 1000, 512 - 41},   // three bytes short of it: a block of padding less 3
      {24, 16384, 40000, 700},     // the header's offset field is not stored
      {28, 512, 700, 300},         // a checksum but no offset field
      {32, 512, 1000, 300},        // the current form, as before
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("header " + std::to_string(c.header) + ", block " + std::to_string(c.block) + ", appending " +
                 std::to_string(c.more));
    const std::string data = Bytes(c.data, 30), more = Bytes(c.more, 31), last = Bytes(200, 32);
    WriteFile(m_dir.Join("old"), data);
    ASSERT_EQ(Testing::RunShell(Layout("write --header " + std::to_string(c.header) + " " + std::to_string(c.block) +
                                       " 5151 " + Quote(m_dir.Join("old")) + " 0 " + Quote(Dump("old.tape")))),
              0);
    Cartridge tape = Testing::LoadCartridge(Dump("old.tape"));
    ASSERT_EQ(HeaderOf(tape).headerSize, c.header);
    // What the archive holds before the next append's data.
    std::string stream = Logical(tape, c.block, c.header);
    const std::size_t blocks = (c.header + c.data + 12 + c.header + c.block - 1) / c.block;
    ASSERT_EQ(stream.size(), (blocks + 1) * c.block - c.header);  // the old trailer's blocks and its file mark
    ASSERT_EQ(Check(data, {&tape}), std::to_string(c.block) + " " + std::to_string(c.data));

    for (const std::string* part : {&more, &last}) {
      std::unique_ptr<rio_file> file = Appender(tape);
      ASSERT_TRUE(file);
      const long long before = file->Size();
      ASSERT_TRUE(ReadAll(*file, 0, static_cast<long long>(data.size())) == data);
      EXPECT_EQ(before + static_cast<long long>(Padding(*file)), static_cast<long long>(stream.size()));
      WriteAll(*file, *part);
      file->Flush();
      ASSERT_FALSE(file->IsErrorPending()) << std::hex << file->PeekError().GetCode();
      file.reset();
      const std::size_t at = stream.size();
      // The independent decoder: the last link ends its trailer on the
      // block before the mark and the data is the stream.
      ASSERT_EQ(Check(stream + *part, {&tape}), std::to_string(c.block) + " " + std::to_string(at + part->size()));
      m_tape.Insert(&tape);
      Common::Error error;
      std::unique_ptr<ri_file> reader(backupmedia::OpenTapeArchive(Tape(), nullptr, error));
      ASSERT_TRUE(reader) << std::hex << error.GetCode();
      ASSERT_EQ(reader->Size(), static_cast<long long>(at + part->size()));
      EXPECT_TRUE(ReadAll(*reader, 0, static_cast<long long>(data.size())) == data);
      EXPECT_TRUE(ReadAll(*reader, static_cast<long long>(at), static_cast<long long>(part->size())) == *part);
      stream = Logical(tape, c.block, c.header);
      ASSERT_TRUE(stream.compare(at, part->size(), *part) == 0);  // right after the old file mark
    }
  }
}

// Three volumes of 24-byte headers in blocks of 32: the links and a footer
// of that size fill two blocks, the current form's footer a third, which
// the reader looks at as well once an append has written it.
TEST_F(TapeAppender, AnAppendOverTheLastOfThreeOlderVolumesReadsBackWhole) {
  const std::string data = Bytes(250, 33), more = Bytes(50, 34);
  WriteFile(m_dir.Join("old"), data);
  ASSERT_EQ(Testing::RunShell(Layout("write --header 24 32 6262 " + Quote(m_dir.Join("old")) + " 100 " +
                                     Quote(Dump("1")) + " " + Quote(Dump("2")) + " " + Quote(Dump("3")))),
            0);
  std::vector<Cartridge> tapes = {Testing::LoadCartridge(Dump("1")), Testing::LoadCartridge(Dump("2")),
                                  Testing::LoadCartridge(Dump("3"))};
  ASSERT_EQ(Check(data, {&tapes[0], &tapes[1], &tapes[2]}), "32 100 100 50");
  const std::string stream = data.substr(0, 200) + Logical(tapes[2], 32, 24);
  {
    std::unique_ptr<rio_file> file = Appender(tapes[2]);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Size() + static_cast<long long>(Padding(*file)), static_cast<long long>(stream.size()));
    WriteAll(*file, more);
    file->Flush();
    ASSERT_FALSE(file->IsErrorPending()) << std::hex << file->PeekError().GetCode();
  }
  ASSERT_EQ(Check(stream + more, {&tapes[0], &tapes[1], &tapes[2]}),
            "32 100 100 " + std::to_string(stream.size() - 200 + more.size()));
  m_tape.Insert(&tapes[2]);
  std::vector<Seen> seen;
  Common::Error error;
  std::unique_ptr<ri_file> reader(backupmedia::OpenTapeArchive(
      Tape(),
      new ScriptedCallback(seen, [this, &tapes](ArchiveCallback& r) {
        m_tape.Insert(&tapes.at(r.volumeNumber - 1));
        r.answer = ArchiveCallback::kGoOn;
      }),
      error));
  ASSERT_TRUE(reader) << std::hex << error.GetCode();
  ASSERT_EQ(reader->Size(), static_cast<long long>(stream.size() + more.size()));
  EXPECT_TRUE(ReadAll(*reader, 0, 250) == data);
  EXPECT_TRUE(ReadAll(*reader, static_cast<long long>(stream.size()), 50) == more);
}

TEST_F(TapeAppender, AnAppenderDestroyedWithoutFlushLeavesTheOldArchive) {
  Cartridge tape;
  const std::string data = Bytes(1000, 18);
  Written(tape, data);
  {
    std::unique_ptr<rio_file> file = Appender(tape);
    ASSERT_TRUE(file);
    Padding(*file);
    WriteAll(*file, Bytes(300000, 19));
  }
  EXPECT_GT(tape.records.size(), 2u);  // blocks after the old file mark
  m_tape.Insert(&tape);
  Common::Error error;
  std::unique_ptr<ri_file> reader(backupmedia::OpenTapeArchive(Tape(), nullptr, error));
  ASSERT_TRUE(reader) << error.GetCode();
  EXPECT_EQ(reader->Size(), 1000);
  EXPECT_TRUE(ReadAll(*reader, 0, 1000) == data);
}

}  // namespace tape_writer_test
