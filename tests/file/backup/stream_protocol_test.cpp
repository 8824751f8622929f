// The pipe transport's protocol with both sides on their own threads, the
// chunk blocks that do not fit, and the common processor against damaged
// and hostile streams: each case gives its code and leaves no entry.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "common/trace.h"
#include "file/backup/chunk_records.h"
#include "file/backup/per_file_stream.h"
#include "file/delegate.h"
#include "file/file_error.h"
#include "file/memory_file.h"
#include "tests/file/backup/backup_fixture.h"

namespace FileBackupTest {
namespace stream_protocol_test {

using Testing::Quote;
using Testing::StreamChunk;

std::string Hex(unsigned int code) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", code);
  return text;
}

// One block of `bytes` written into `stream`; "ok" or the stream's code.
std::string Put(file_backup_stream& stream, const std::string& bytes) {
  auto block = stream.CreateRawData(bytes.size());
  if (!bytes.empty()) std::memcpy(block->Data(), bytes.data(), bytes.size());
  stream.Write(std::move(block));
  return stream.IsErrorPending() ? Hex(stream.GetError().GetCode()) : "ok";
}

// The rest of a chunk, read in pieces of `piece` bytes.
std::string Drain(ri_file& file, unsigned long piece = 7) {
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    unsigned long got = 0;
    file.Read(buffer.data(), piece, got);
    if (got == 0) return out;
    out.append(buffer.data(), got);
  }
}

struct PipeCase {
  const char* name;
  std::function<std::string(FileWriter&, DataPipe&)> producer;
  std::function<std::string(FileReader&)> consumer;
  const char* produced;
  const char* consumed;
};

TEST(StreamProtocol, ThePipeCarriesChunksAsTheTwoSidesAskForThem) {
  const std::string big(3 * 16384, 'b');
  const std::vector<PipeCase> cases = {
      {"an empty stream", [](FileWriter& w, DataPipe&) { w.Finish(); return std::string("finished"); },
       [](FileReader& r) {
         char kind = 9;
         std::unique_ptr<ri_file> chunk(r.NextChunk(kind));
         return std::string(chunk ? "chunk" : "end") + " " + Hex(r.GetError().GetCode()) + " " + std::to_string(kind);
       },
       "finished", "end 0 0"},
      {"a zero-length block",
       [](FileWriter& w, DataPipe&) {
         std::string log;
         {
           auto chunk = w.CreateChunk(4);
           log = Put(*chunk, "") + " " + Put(*chunk, "abc");
         }
         w.Finish();
         return log;
       },
       [](FileReader& r) {
         char kind = 0;
         std::unique_ptr<ri_file> chunk(r.NextChunk(kind));
         std::string log = std::to_string(kind) + ":" + Drain(*chunk);
         chunk.reset();
         chunk.reset(r.NextChunk(kind));
         return log + (chunk ? " more" : " end");
       },
       "ok ok", "4:abc end"},
      {"a chunk dropped half read",
       [&big](FileWriter& w, DataPipe&) {
         std::string log;
         {
           auto chunk = w.CreateChunk(4);
           for (int i = 0; i < 3; ++i) log += Put(*chunk, big.substr(0, 16384)) + " ";
         }
         {
           auto chunk = w.CreateChunk(5);
           log += Put(*chunk, "0123456789abcdef");
         }
         w.Finish();
         return log;
       },
       [](FileReader& r) {
         char kind = 0;
         std::unique_ptr<ri_file> chunk(r.NextChunk(kind));
         char part[100];
         unsigned long got = 0;
         chunk->Read(part, sizeof part, got);
         std::string log = std::to_string(kind) + ":" + std::to_string(got);
         chunk.reset();  // the rest of the chunk is not wanted
         chunk.reset(r.NextChunk(kind));
         log += " " + std::to_string(kind) + ":" + Drain(*chunk, 5);
         chunk.reset();
         chunk.reset(r.NextChunk(kind));
         return log + (chunk ? " more" : " end");
       },
       "ok ok ok ok", "4:100 5:0123456789abcdef end"},
      {"a second chunk opened on either side",
       [](FileWriter& w, DataPipe&) {
         std::string log;
         {
           auto first = w.CreateChunk(1);
           auto second = w.CreateChunk(4);
           log = std::string(second ? "second" : "none") + " " + Hex(w.GetError().GetCode()) + " " + Put(*first, "x");
         }
         w.Finish();
         return log;
       },
       [](FileReader& r) {
         char kind = 0;
         std::unique_ptr<ri_file> first(r.NextChunk(kind));
         std::unique_ptr<ri_file> second(r.NextChunk(kind));
         std::string log = std::string(second ? "second" : "none") + " " + Hex(r.GetError().GetCode());
         log += " " + Drain(*first);
         first.reset();
         first.reset(r.NextChunk(kind));
         return log + (first ? " more" : " end");
       },
       "none 4000e ok", "none 4000e x end"},
      {"a reader that finishes early",
       [&big](FileWriter& w, DataPipe& pipe) {
         std::string log;
         {
           auto chunk = w.CreateChunk(4);
           (void)Put(*chunk, big);  // taken in part; the consumer may have finished already
           while (!pipe.IsFinished(DataPipe::READ)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
           log = Put(*chunk, big);
         }
         auto next = w.CreateChunk(5);
         log += std::string(next ? " chunk" : " none") + " " + Hex(w.GetError().GetCode());
         w.Finish();
         return log;
       },
       [](FileReader& r) {
         char kind = 0;
         std::unique_ptr<ri_file> chunk(r.NextChunk(kind));
         char part[10];
         unsigned long got = 0;
         chunk->Read(part, sizeof part, got);
         chunk.reset();
         r.Finish();
         return std::to_string(kind) + ":" + std::to_string(got) + " finished";
       },
       "4ffff none 4ffff", "4:10 finished"},
  };
  for (const PipeCase& c : cases) {
    SCOPED_TRACE(c.name);
    DataPipe pipe;
    FileWriter writer(&pipe);
    FileReader reader(&pipe);
    std::string produced;
    std::thread producer([&] { produced = c.producer(writer, pipe); });
    const std::string consumed = c.consumer(reader);
    producer.join();
    EXPECT_EQ(produced, c.produced);
    EXPECT_EQ(consumed, c.consumed);
  }
}

TEST(StreamProtocol, TheProducerOfALargeFileStopsWhenTheRestoreFails) {
  // The restore refuses the entry at once (a link stands at its name): the
  // producer's BackupFile ends with the pipe's 0x4FFFF, and the caller of
  // both sides reports the restore's own error.
  Testing::TempDir temp;
  ASSERT_EQ(Testing::RunShell("cd " + Quote(temp.Path()) + " && mkdir src out && truncate -s 64M src/big && "
                              "ln -s ../elsewhere out/big"),
            0);
  auto src = Dir(temp.Join("src"));
  auto out = Dir(temp.Join("out"));
  DataPipe pipe;
  FileWriter writer(&pipe);
  FileReader reader(&pipe);
  Common::Error produced;
  std::thread producer([&] {
    produced = BackUp(*src, "big", writer);
    writer.Finish();
  });
  const Common::WString name = W("big");
  const Common::Error restored = RestoreFile(out.get(), name.c_str(), {&reader, nullptr, 0});
  reader.Finish();
  producer.join();
  EXPECT_EQ(Code(restored), File::kAlreadyExist);
  EXPECT_EQ(Code(produced), FileBackup::kReaderFinished);
  EXPECT_FALSE(Exists(temp.Join("elsewhere")));
}

// A producer whose source fails part way through the data: the data chunk
// passes its first `kept` bytes on and then fails as a read would.
class CutWriter : public file_backup_writer {
 public:
  CutWriter(file_backup_writer& target, std::size_t kept) : m_target(target), m_kept(kept) {}
  class Stream : public file_backup_stream {
   public:
    Stream(std::unique_ptr<file_backup_stream> inner, std::size_t* left) : m_inner(std::move(inner)), m_left(left) {}
    void Write(std::unique_ptr<raw_data> data) override {
      if (m_left == nullptr) {
        m_inner->Write(std::move(data));
        if (m_inner->IsErrorPending()) SetError(m_inner->GetError());
        return;
      }
      if (data->length > *m_left) data->length = *m_left;
      *m_left -= data->length;
      m_inner->Write(std::move(data));
      SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
    }

   private:
    std::unique_ptr<file_backup_stream> m_inner;
    std::size_t* m_left;
  };
  std::unique_ptr<file_backup_stream> CreateChunk(char kind) override {
    std::unique_ptr<file_backup_stream> inner = m_target.CreateChunk(kind);
    if (!inner) {
      SetError(m_target.GetError());
      return nullptr;
    }
    return std::make_unique<Stream>(std::move(inner), kind == FileBackup::kChunkData ? &m_kept : nullptr);
  }

 private:
  file_backup_writer& m_target;
  std::size_t m_kept;
};

TEST(StreamProtocol, AProducerThatFailsPartWayThroughAChunkFailsTheRestoreWhichKeepsNothing) {
  Testing::TempDir temp;
  ASSERT_EQ(Testing::RunShell("cd " + Quote(temp.Path()) + " && mkdir src out && head -c 300000 /dev/urandom > src/f"), 0);
  auto src = Dir(temp.Join("src"));
  auto out = Dir(temp.Join("out"));
  for (const bool temporary : {false, true}) {
    SCOPED_TRACE(temporary ? "under a temporary name" : "at its name");
    ASSERT_EQ(Testing::RunShell("printf 'the old file' > " + Quote(temp.Join("out/f"))), 0);
    DataPipe pipe;
    FileWriter writer(&pipe);
    FileReader reader(&pipe);
    CutWriter cut(writer, 1000);
    Common::Error produced;
    std::thread producer([&] {
      produced = BackUp(*src, "f", cut);
      writer.Finish(produced);
    });
    const Common::WString name = W("f");
    bool pending = false;
    const Common::Error restored = RestoreFile(out.get(), name.c_str(), {&reader, nullptr, 0}, temporary, pending);
    reader.Finish();
    producer.join();
    EXPECT_EQ(Code(produced), File::kReadError);
    // The producer's own failure, not a restored file of 1000 bytes.
    EXPECT_TRUE(restored.Contains(File::kReadError)) << Common::WStringToUtf8(restored.GetText());
    EXPECT_FALSE(pending);
    // Under a temporary name the old file stays; at its name nothing half
    // made is left there.
    EXPECT_EQ(Testing::Capture("cd " + Quote(temp.Join("out")) + " && ls -A && cat f 2>/dev/null"),
              temporary ? "f\nthe old file" : "");
  }
}

TEST(StreamProtocol, BlocksThatDoNotFitTheirBufferAreRefused) {
  DataPipe pipe;
  FileWriter writer(&pipe);
  FileReader reader(&pipe);
  std::string log;
  std::thread producer([&] {
    {
      auto chunk = writer.CreateChunk(4);
      auto block = chunk->CreateRawData(16);
      block->offset = 10;  // 10 + 16 bytes in a buffer of 16
      chunk->Write(std::move(block));
      log = Hex(chunk->GetError().GetCode());
    }
    writer.Finish();
  });
  char kind = 0;
  std::unique_ptr<ri_file> chunk(reader.NextChunk(kind));
  EXPECT_EQ(Drain(*chunk), "");
  chunk.reset();
  chunk.reset(reader.NextChunk(kind));  // the end of the stream, which Finish waits for
  EXPECT_FALSE(chunk);
  producer.join();
  EXPECT_EQ(log, "4000d");

  std::unique_ptr<Common::MemoryFile> target(Common::CreateMemoryFile());
  auto simple = CreateSimpleStream(target.get());
  auto block = simple->CreateRawData(8);
  block->length = 9;
  simple->Write(std::move(block));
  EXPECT_EQ(simple->GetError().GetCode(), File::kCorrupted);
  EXPECT_EQ(target->Size(), 0);
  EXPECT_EQ(Put(*simple, "written"), "ok");
  EXPECT_EQ(target->Size(), 7);
}

// --- damaged and hostile streams ------------------------------------------------

std::string Le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

std::string PosixHead(std::uint32_t length, std::uint32_t type, std::uint32_t owner = 0) {
  return Le(length, 4) + Le(type, 4) + Le(owner, 4) + Le(0, 4) + Le(0644, 4);
}

std::string Win32Record(std::uint32_t id, std::uint64_t size, const std::string& rest) {
  return Le(id, 4) + Le(0, 4) + Le(size, 8) + Le(0, 4) + rest;
}

std::string Sparse(std::uint64_t offset, const std::string& data) {
  return Win32Record(9, 8 + data.size(), Le(offset, 8) + data);
}

TEST(DamagedStreams, EachGivesItsCodeAndLeavesNoEntry) {
  const struct {
    const char* name;
    std::vector<StreamChunk> chunks;
    unsigned int code;
  } cases[] = {
      {"a 3-byte chunk 1", {{1, "\x10\0\0", 0}}, File::kEof},
      {"a block device without its tail", {{6, PosixHead(20, 2), 0}}, File::kCorrupted},
      {"a block device with half its tail", {{6, PosixHead(24, 2) + Le(7, 4), 0}}, File::kCorrupted},
      {"a record length of 0xFFFFFFFF", {{6, PosixHead(0xFFFFFFFF, 5) + std::string(64, 'a'), 0}}, File::kCorrupted},
      {"a record cut inside its tail", {{6, PosixHead(28, 1) + Le(1, 4), 0}}, File::kEof},
      {"a 19-byte record header", {{6, PosixHead(20, 0).substr(0, 19), 0}}, File::kEof},
      {"a 12-byte chunk 5", {{4, "data", 0}, {5, std::string(12, '\1'), 0}}, File::kEof},
      {"a sparse block below the previous one", {{2, Sparse(1048576, "late") + Sparse(16, "early"), 0}}, File::kCorrupted},
      {"a sparse block overlapping the data", {{2, Win32Record(1, 32, std::string(32, 'd')) + Sparse(8, "x"), 0}},
       File::kCorrupted},
      {"an offset that overflows", {{2, Sparse(0x7FFFFFFFFFFFFFF0ull, std::string(32, 'o')), 0}}, File::kCorrupted},
      {"a negative offset", {{2, Sparse(0x8000000000000000ull, "n"), 0}}, File::kCorrupted},
      {"a size above 2^63-1", {{2, Win32Record(1, 0x8000000000000000ull, "d"), 0}}, File::kCorrupted},
      {"a sparse block shorter than its offset", {{2, Win32Record(9, 7, std::string(7, 0)), 0}}, File::kCorrupted},
      {"a 19-byte stream header", {{2, Win32Record(1, 0, "").substr(0, 19), 0}}, File::kEof},
      {"a data record cut short", {{2, Win32Record(1, 100, "short"), 0}}, File::kEof},
      {"a skipped record cut short", {{2, Win32Record(4, 100, "short"), 0}}, File::kEof},
      {"raw encrypted data of an encrypted file with nothing made", {{1, Le(0x4020, 4), 0}, {3, "raw", 0}},
       File::kUnsupported},
      {"raw encrypted data of an item with no attributes", {{3, "raw", 0}}, File::kCorrupted},
      {"raw encrypted data of a file that is not encrypted", {{1, Le(0x20, 4), 0}, {3, "raw", 0}}, File::kCorrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::TempDir temp;
    auto dir = Dir(temp.Path());
    EXPECT_EQ(Code(Restore(*dir, "x", c.chunks, nullptr, 0, true)), c.code);
    EXPECT_FALSE(Exists(temp.Join("x")));
    EXPECT_EQ(Code(Restore(*dir, "y", c.chunks)), c.code);
    EXPECT_EQ(Testing::Capture("ls -A " + Quote(temp.Path())), "");
  }
}

// Never consulted: the name is refused first.
class UnaskedReader : public file_backup_reader {
 public:
  ri_file* NextChunk(char&) override {
    ADD_FAILURE() << "the reader was asked";
    return nullptr;
  }
};

TEST(HostileNames, AreRefusedBeforeAnythingIsSentOrMade) {
  Testing::TempDir temp;
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(temp.Join("sub"))), 0);
  auto dir = Dir(temp.Path());
  for (const char* name : {"", ".", "..", "sub/x", "../x", "/x", "x/"}) {
    SCOPED_TRACE(name);
    UnaskedReader reader;
    const Common::WString wide = W(name);
    const Common::Error direct = RestoreFile(dir.get(), wide.c_str(), {&reader, nullptr, 0});
    EXPECT_EQ(Code(direct), File::kCreateError);
    EXPECT_NE(Common::WStringToUtf8(direct.GetText()).find("cannot be restored"), std::string::npos);
    bool pending = false;
    EXPECT_EQ(Code(RestoreFile(dir.get(), wide.c_str(), {&reader, nullptr, 0}, true, pending)), File::kCreateError);
  }
  EXPECT_EQ(Testing::Capture("cd " + Quote(temp.Path()) + " && find . | sort"), ".\n./sub\n");
}

TEST(HostileNames, ALinkOrSpecialFileAtTheNameIsNeverFollowed) {
  Testing::TempDir temp;
  const std::string script = "cd " + Quote(temp.Path()) +
                             " && mkdir src out outside && printf 'precious\\n' > victim && printf 'new\\n' > src/f"
                             " && mkdir src/x && ln -s ../outside out/x && ln -s ../victim out/f && mkfifo out/p"
                             " && touch -d '2020-01-01' stamp outside victim";
  ASSERT_EQ(Testing::RunShell(script), 0);
  auto src = Dir(temp.Join("src"));
  auto out = Dir(temp.Join("out"));
  Testing::RecordingChunkWriter folder, file;
  ASSERT_EQ(Code(BackUp(*src, "x", folder)), 0u);
  ASSERT_EQ(Code(BackUp(*src, "f", file)), 0u);
  ASSERT_EQ(Testing::RunShell("touch " + Quote(temp.Join("stamp"))), 0);

  // A folder entry over a link to a folder elsewhere: refused, naming it.
  const Common::Error intoLink = Restore(*out, "x", folder.chunks, nullptr, 0, true);
  EXPECT_EQ(Code(intoLink), File::kAlreadyExist);
  EXPECT_NE(Common::WStringToUtf8(intoLink.GetText()).find("x"), std::string::npos);
  // A file entry over a link or a FIFO: refused without opening either.
  EXPECT_EQ(Code(Restore(*out, "f", file.chunks, nullptr, 0, true)), File::kAlreadyExist);
  EXPECT_EQ(Code(Restore(*out, "p", file.chunks, nullptr, 0, true)), File::kAlreadyExist);
  EXPECT_EQ(Testing::Capture("cd " + Quote(temp.Path()) + " && find outside victim -newer stamp"), "");
  EXPECT_EQ(Testing::Capture("cat " + Quote(temp.Join("victim"))), "precious\n");
  EXPECT_EQ(Stat(temp.Join("out"), "x", "%F"), "symbolic link\n");
  EXPECT_EQ(Stat(temp.Join("out"), "p", "%F"), "fifo\n");

  // Under a temporary name the link itself is replaced, never its target.
  ASSERT_EQ(Code(Restore(*out, "f", file.chunks)), 0u);
  EXPECT_EQ(Stat(temp.Join("out"), "f", "%F"), "regular file\n");
  EXPECT_EQ(Testing::Capture("cat " + Quote(temp.Join("out/f"))), "new\n");
  EXPECT_EQ(Testing::Capture("cat " + Quote(temp.Join("victim"))), "precious\n");
  EXPECT_NE(Code(Restore(*out, "x", folder.chunks)), 0u);
  EXPECT_EQ(Testing::Capture("cd " + Quote(temp.Path()) + " && find outside victim -newer stamp; find out -name '*.TMP'"),
            "");
}

// --- attributes a destination cannot hold ------------------------------------------

std::vector<std::string> g_warnings;

void KeepWarning(Common::EventLevel level, unsigned int, unsigned int, const unsigned short* text) {
  if (level == Common::kEventWarning && text != nullptr) g_warnings.push_back(Common::WStringToUtf8(Common::WString(text)));
}

// The local directory with owners, modes, DOS attributes and times made
// unsupported, or owners refused.
class LimitedDir : public CommonOnlyDir {
 public:
  LimitedDir(const std::string& path, unsigned int ownerAnswer)
      : CommonOnlyDir(path), m_ownerAnswer(ownerAnswer) {}
  void SetUnixOwner(const unsigned short*, unsigned int, unsigned int) override { Refuse(m_ownerAnswer); }
  void SetUnixPermissions(const unsigned short*, unsigned int) override { Refuse(File::kUnsupported); }
  void SetDOSAttributes(const unsigned short*, unsigned int) override { Refuse(File::kUnsupported); }
  void IOCTL(ioctl_argument& request) override {
    if (request.code == IoctlCode("STME")) return Refuse(File::kUnsupported);
    CommonOnlyDir::IOCTL(request);
  }

 private:
  void Refuse(unsigned int code) { SetError(Common::Error(COMMON_LOCATION, code, "refused")); }
  unsigned int m_ownerAnswer;
};

std::vector<StreamChunk> DirectoryStream() {
  return {{1, Le(0x10 | 0x02, 4), 0}, {5, Le(1600000000000ull, 8) + Le(0, 8), 0}, {6, PosixHead(20, 128), 0}};
}

TEST(LostAttributes, EachEntryThatLostSomeGivesOneWarningNamingIt) {
  Testing::TempDir temp;
  ASSERT_TRUE(Common::AddEventFunc(&KeepWarning));
  g_warnings.clear();
  LimitedDir dir(temp.Path(), File::kUnsupported);
  EXPECT_EQ(Code(Restore(dir, "folder", DirectoryStream(), nullptr, 0, true)), 0u);
  EXPECT_EQ(Code(Restore(dir, "plain", {{1, Le(0x20, 4), 0}, {4, "data", 0}}, nullptr, 0, true)), 0u);
  Common::RemoveEventFunc(&KeepWarning);
  ASSERT_EQ(g_warnings.size(), 1u);
  EXPECT_EQ(g_warnings[0], "folder was restored without its DOS attributes, times, owner, permissions, which the "
                           "destination cannot hold.");
  EXPECT_TRUE(Exists(temp.Join("folder")));
}

TEST(LostAttributes, AnOwnerThatCannotBeSetIsPutToTheCallback) {
  Testing::TempDir temp;
  LimitedDir dir(temp.Path(), File::kAccessDenied);
  // An owner the new file does not have already (the suite runs as root,
  // whose files are made 0:0 and would need no change).
  const std::vector<StreamChunk> file = {{4, "data", 0}, {6, PosixHead(20, 0, 4242), 0}};
  Testing::CountingCallback stop;
  EXPECT_EQ(Code(Restore(dir, "stopped", file, &stop, 0, true)), File::kAccessDenied);
  EXPECT_FALSE(Exists(temp.Join("stopped")));
  ASSERT_EQ(stop.errors.size(), 1u);
  EXPECT_EQ(stop.errors[0].first, backup_callback::kSecurityWriting);

  ASSERT_TRUE(Common::AddEventFunc(&KeepWarning));
  g_warnings.clear();
  Testing::CountingCallback ignore;
  ignore.answer = backup_callback::kIgnore;
  EXPECT_EQ(Code(Restore(dir, "kept", file, &ignore, 0, true)), 0u);
  Common::RemoveEventFunc(&KeepWarning);
  EXPECT_EQ(Testing::Capture("cat " + Quote(temp.Join("kept"))), "data");
  ASSERT_EQ(g_warnings.size(), 1u);
  // The mode is still tried without the owner (this folder refuses it as
  // well), so the warning names both.
  EXPECT_NE(g_warnings[0].find("kept was restored without its permissions, owner"), std::string::npos) << g_warnings[0];
  // What the destination refused is told apart from what it cannot hold,
  // with the refusal's own cause.
  EXPECT_EQ(g_warnings[0], "kept was restored without its permissions, owner: the destination cannot hold its "
                           "permissions; the destination refused its owner (refused).");
}

TEST(TemporaryNames, AreEightCharactersOfTheAlphabetAndTmp) {
  for (int i = 0; i < 200; ++i) {
    unsigned short name[13];
    ASSERT_TRUE(GenerateTempName(name));
    const std::string text = Common::WStringToUtf8(Common::WString(name));
    ASSERT_EQ(text.size(), 12u);
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUV"), 8u) << text;
    EXPECT_EQ(text.substr(8), ".TMP");
  }
}

// The local directory whose renames answer from a script (0: done as
// asked), and which accepts or refuses a rename left for later ("PDRN").
class ScriptedRenameDir : public CommonOnlyDir {
 public:
  ScriptedRenameDir(const std::string& path, std::vector<unsigned int> renames, unsigned int later)
      : CommonOnlyDir(path), m_renames(std::move(renames)), m_later(later) {}
  void Rename(const unsigned short* from, const unsigned short* to) override {
    const unsigned int answer = m_calls < m_renames.size() ? m_renames[m_calls] : 0;
    ++m_calls;
    if (answer != 0) return SetError(Common::Error(COMMON_LOCATION, answer, "scripted"));
    rio_dir_delegate::Rename(from, to);
  }
  void IOCTL(ioctl_argument& request) override {
    if (request.code != IoctlCode("PDRN")) return CommonOnlyDir::IOCTL(request);
    asked = true;
    if (m_later != 0) return SetError(Common::Error(COMMON_LOCATION, m_later, "scripted"));
    ClearError();
  }
  bool asked = false;

 private:
  std::vector<unsigned int> m_renames;
  std::size_t m_calls = 0;
  unsigned int m_later;
};

TEST(TemporaryNames, TheFinalRenameMovesTheOldEntryAsideOrLeavesTheRenameForLater) {
  const unsigned int taken = File::kAlreadyExist, denied = File::kAccessDenied;
  const struct {
    const char* name;
    std::vector<unsigned int> renames;  // temporary onto the name, the name aside, temporary onto the name, back
    unsigned int later;
    unsigned int code;
    bool pending;
    const char* content;   // of the entry at the name afterwards
    const char* leftover;  // what else stands in the folder
  } cases[] = {
      {"the name is taken: the old entry moves aside", {taken, 0, 0}, 0, 0, false, "new", ""},
      {"the new entry cannot take the name: the old one comes back", {taken, 0, denied, 0}, 0, denied, false, "old", ""},
      {"the old entry cannot move: the rename is left for later", {taken, denied}, 0, 0, true, "old", "1"},
      {"nor can it be left for later", {taken, denied}, denied, denied, false, "old", ""},
      {"the rename fails otherwise", {denied}, 0, denied, false, "old", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::TempDir temp;
    ASSERT_EQ(Testing::RunShell("printf old > " + Quote(temp.Join("f"))), 0);
    ScriptedRenameDir dir(temp.Path(), c.renames, c.later);
    Testing::ListChunkReader reader({{4, "new", 0}});
    bool pending = false;
    const Common::WString name = W("f");
    EXPECT_EQ(Code(RestoreFile(&dir, name.c_str(), {&reader, nullptr, 0}, true, pending)), c.code);
    EXPECT_EQ(pending, c.pending);
    EXPECT_EQ(dir.asked, c.pending || c.later != 0);
    EXPECT_EQ(Testing::Capture("cat " + Quote(temp.Join("f"))), c.content);
    EXPECT_EQ(Testing::Capture("cd " + Quote(temp.Path()) + " && ls -A | grep -v '^f$' | wc -l | tr -d ' '"),
              std::string(c.leftover[0] != 0 ? c.leftover : "0") + "\n");
  }
}

// The local directory that reports the first temporary names it is asked
// about as taken.
class TakenNamesDir : public CommonOnlyDir {
 public:
  TakenNamesDir(const std::string& path, int taken) : CommonOnlyDir(path), m_taken(taken) {}
  using rio_dir_delegate::GetIterator;
  i_dir::iterator* GetIterator(const unsigned short* name) override {
    const std::string text = Common::WStringToUtf8(Common::WString(name));
    if (text.size() == 12 && text.substr(8) == ".TMP") {
      asked.push_back(text);
      if (m_taken-- > 0) return GetSelfIterator();
    }
    return rio_dir_delegate::GetIterator(name);
  }
  std::vector<std::string> asked;

 private:
  int m_taken;
};

TEST(TemporaryNames, ATakenNameDrawsAnother) {
  Testing::TempDir temp;
  TakenNamesDir dir(temp.Path(), 3);
  EXPECT_EQ(Code(Restore(dir, "f", {{4, "data", 0}})), 0u);
  EXPECT_EQ(Testing::Capture("cd " + Quote(temp.Path()) + " && ls -A && cat f"), "f\ndata");
  ASSERT_GE(dir.asked.size(), 4u);
  const std::set<std::string> distinct(dir.asked.begin(), dir.asked.begin() + 4);
  EXPECT_EQ(distinct.size(), 4u);
}

TEST(TemporaryNames, WithoutRandomBytesThereIsNoFixedName) {
  if (InChild()) {
    // getrandom(2) fails here: the restore fails clearly and makes nothing.
    Testing::TempDir temp;
    auto dir = Dir(temp.Path());
    const Common::Error failed = Restore(*dir, "f", {{4, "data", 0}});
    EXPECT_EQ(Code(failed), File::kCreateError);
    EXPECT_EQ(Common::WStringToUtf8(failed.GetText()), "No random bytes could be had for the temporary name of f.");
    EXPECT_EQ(Testing::Capture("ls -A " + Quote(temp.Path())), "");
    return;
  }
  ASSERT_EQ(Testing::MissingPrograms({"cc"}), "");
  Testing::TempDir temp;
  const std::string source = temp.Join("norandom.c");
  const std::string library = temp.Join("norandom.so");
  ASSERT_EQ(Testing::RunShell("printf '%s\\n' '#include <errno.h>' '#include <stddef.h>' '#include <sys/types.h>' "
                              "'ssize_t getrandom(void* b, size_t n, unsigned f) { (void)b; (void)n; (void)f; "
                              "errno = ENOSYS; return -1; }' > " +
                              Quote(source) + " && cc -shared -fPIC -o " + Quote(library) + " " + Quote(source)),
            0);
  int status = -1;
  const std::string run = RunChild("ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + Quote(library), &status);
  EXPECT_EQ(status, 0) << run;
  EXPECT_NE(run.find("[  PASSED  ] 1 test"), std::string::npos) << run;
}

}  // namespace
}  // namespace FileBackupTest
