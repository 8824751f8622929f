// File archive runs one layer below the operations: a tree made by
// make_tree.sh is written by the full builder into a file, changed with
// coreutils, appended to as incremental and then as differential; the
// independent decoder reads the three points, the reader lists them and
// restores each into a fresh folder that diff -r and stat compare with a
// cp -a copy taken before that backup. Overwrite modes over a prepared
// destination (sha256sum, stat), encryption (grep, a right and a wrong
// password), cancels before and during a run (cmp), verification and
// cloning, the points as browser items, and the builders' refusals.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive_files.h"
#include "archive/facade.h"
#include "archive/selection_dir.h"
#include "backup/crypt/recover.h"
#include "common/text.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "processor/backup/file_backup_builder.h"
#include "processor/backup/file_backup_reader.h"
#include "processor/backup/file_filter.h"
#include "processor/backup/file_pit.h"
#include "processor/date.h"
#include "processor/date_format.h"
#include "testing/data_dir.h"
#include "testing/dedup_store_standin.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "xml/xml_parser.h"

namespace file_archive_road_test {

using DaProcessor::FileBackupIncrementalBuilder;
using DaProcessor::FileBackupReader;
using DaProcessor::SimpleFileBackupBuilder;
using ArchiveFiles::CreateFile;
using ArchiveFiles::HasCode;
using ArchiveFiles::OpenRead;
using ArchiveFiles::OpenReadWrite;
using ArchiveFiles::Text;
using Guid = Common::GuidTemplate<Common::LittleEndian>;
using Testing::Quote;

Common::WString W(const std::string& text) { return Common::Utf8ToWString(text); }

Guid IdOf(unsigned char seed) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(seed * 16 + i);
  return Guid::FromBytes(bytes);
}

std::string Hex(const Guid& id) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < Guid::kSize; ++i) {
    out += digits[id.Bytes()[i] >> 4];
    out += digits[id.Bytes()[i] & 15];
  }
  return out;
}

std::string MakeTreeScript() { return Testing::SourcePath("tests/archive") + "/make_tree.sh"; }
std::string Decoder() { return Testing::SourcePath("tests/archive") + "/decode_file_archive.py"; }

// A folder in memory (the tree's large xattrs need tmpfs), removed at the
// end.
class ShmDir : public ArchiveFiles::ShmDir {
 public:
  ShmDir() : ArchiveFiles::ShmDir("kestrom-road") {}
};

Common::Error WriteFull(const std::string& archive, const std::string& source, const std::string& description,
                        const Guid* id, const Crypto::EncryptionParameters* encryption = nullptr) {
  SimpleFileBackupBuilder builder(CreateFile(archive));
  builder.SetDescription(W(description));
  if (id) builder.SetID(*id);
  if (encryption) {
    Common::Error error = builder.SetEncryptionParameters(*encryption);
    if (error.Failed()) return error;
  }
  posix_dir dir(source);
  return builder.Write(&dir, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The full point of the road goes through a selection directory that
// holds the source folder, as a file backup process hands it over.
Common::Error WriteSelected(const std::string& archive, const std::string& source, const std::string& description,
                            const Guid& id) {
  posix_dir dir(source);
  DaProcessor::FileFilterer filterer;
  Common::Error error;
  Archive::PathStrings chosen;
  std::unique_ptr<ri_dir> selection(Archive::CreateSelectedDir({i_dir::dir_and_ident{&dir, nullptr}}, filterer,
                                                               nullptr, &error, false, false, false, &chosen,
                                                               nullptr, nullptr, nullptr));
  if (!selection) return error.Failed() ? error : Common::Error(COMMON_LOCATION, File::kNotFound);
  SimpleFileBackupBuilder builder(CreateFile(archive));
  builder.SetDescription(W(description));
  builder.SetID(id);
  return builder.Write(selection.get(), nullptr, false, &filterer, nullptr, &chosen, nullptr, nullptr, nullptr);
}

Common::Error Append(const std::string& archive, const std::string& source, Archive::IncrementType type,
                     const std::string& description, const Guid* id) {
  FileBackupIncrementalBuilder builder(OpenReadWrite(archive), type);
  if (builder.GetOpenError().Failed()) return builder.GetOpenError();
  builder.SetDescription(W(description));
  if (id) builder.SetID(*id);
  posix_dir dir(source);
  return builder.Write(&dir, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::unique_ptr<FileBackupReader> OpenReader(const std::string& archive, Common::Error* error = nullptr) {
  std::unique_ptr<ri_file> file = OpenRead(archive);
  std::unique_ptr<FileBackupReader> reader;
  Common::Error outcome = FileBackupReader::Create(file, reader);
  if (error) *error = outcome;
  return reader;
}

// Items keep the full path they were backed up from: restored elsewhere,
// `source` lands below the destination.
std::string Landed(const std::string& into, const std::string& source) { return into + source; }

// Restores the reader's current point into a new folder `into`.
Common::Error ReadInto(FileBackupReader& reader, const std::string& into) {
  if (Testing::RunShell("mkdir -p " + Quote(into)) != 0) return Common::Error(COMMON_LOCATION, File::kCreateError);
  posix_dir destination(into);
  return reader.Read(&destination, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// What diff -r and stat say of a restored tree against its reference; empty
// when both agree. FIFOs are compared by stat only (diff calls two FIFOs
// different).
std::string Compare(const std::string& reference, const std::string& restored) {
  std::string out = Testing::Capture("diff -r --no-dereference -x fifo " + Quote(reference) + " " + Quote(restored) +
                                     " 2>&1");
  const std::string times = "find . -type f -exec stat -c '%n %Y' {} + | LC_ALL=C sort";
  const std::string a = Testing::Capture("cd " + Quote(reference) + " && " + times);
  const std::string b = Testing::Capture("cd " + Quote(restored) + " && " + times);
  if (a != b) out += "modification times differ";
  if (a.empty()) out += "no files in the reference";
  return out;
}

// The tree, its copies before each backup and the three-point archive;
// made once per program.
struct Road {
  ShmDir top;
  std::string src, ref[3], archive;
  Guid ids[3] = {IdOf(1), IdOf(2), IdOf(3)};
  std::string why;
};

const Road& TheRoad() {
  // Destroyed at the program's end, which removes the folder in /dev/shm.
  static const std::unique_ptr<Road> road = [] {
    auto r = std::make_unique<Road>();
    const std::string missing = Testing::MissingPrograms(
        {"bash", "setfattr", "getfattr", "truncate", "dd", "cp", "touch", "mkdir", "rm", "diff", "stat", "find",
         "sort", "python3", "jq", "mkfifo"});
    if (!missing.empty()) {
      r->why = missing;
      return r;
    }
    const std::string top = r->top.Path();
    if (top.empty()) {
      r->why = "no folder in /dev/shm";
      return r;
    }
    r->src = top + "/src";
    r->archive = top + "/road.arc";
    for (int i = 0; i < 3; ++i) r->ref[i] = top + "/ref" + std::to_string(i + 1);
    if (Testing::RunShell("bash " + Quote(MakeTreeScript()) + " " + Quote(r->src) + " 200 2>/dev/null && cd " +
                          Quote(r->src) +
                          " && touch -d '2021-06-15 10:20:30 UTC' sizes/sparse && cp -a . " +
                          Quote(r->ref[0])) != 0) {
      r->why = "make_tree.sh failed";
      return r;
    }
    Common::Error error = WriteSelected(r->archive, r->src, "full point", r->ids[0]);
    if (error.Failed()) {
      r->why = "full: " + Text(error);
      return r;
    }
    if (Testing::RunShell("cd " + Quote(r->src) +
                          " && touch -d '2022-01-01 00:00:00 UTC' sizes/one"
                          " && printf CHANGED | dd of=sizes/4095 conv=notrunc status=none"
                          " && touch -d '2022-01-02 00:00:00 UTC' sizes/4095"
                          " && rm sizes/empty && mkdir -p added/deeper && printf new > added/deeper/file"
                          " && cp -a . " + Quote(r->ref[1])) != 0) {
      r->why = "first change failed";
      return r;
    }
    error = Append(r->archive, r->src, Archive::kIncremental, "incremental point", &r->ids[1]);
    if (error.Failed()) {
      r->why = "incremental: " + Text(error);
      return r;
    }
    if (Testing::RunShell("cd " + Quote(r->src) +
                          " && printf again | dd of=sizes/one conv=notrunc status=none"
                          " && touch -d '2023-03-03 00:00:00 UTC' sizes/one && rm -r added && mkdir later"
                          " && cp -a . " + Quote(r->ref[2])) != 0) {
      r->why = "second change failed";
      return r;
    }
    error = Append(r->archive, r->src, Archive::kDifferential, "differential point", &r->ids[2]);
    if (error.Failed()) r->why = "differential: " + Text(error);
    return r;
  }();
  return *road;
}

TEST(FileArchiveRoad, TheDecoderFindsThreeFramedPointsWithTheirDescriptionsAndIds) {
  const Road& road = TheRoad();
  ASSERT_EQ(road.why, "");
  const std::string pits = Testing::Capture(
      "python3 " + Quote(Decoder()) + " --pits " + Quote(road.archive) +
      " | jq -r '.pits[] | \"\\(.number) \\(.title.backup_type) \\(.gapless) \\(.title.description) \\(.title.id)\"'");
  EXPECT_EQ(pits, "0 2 true full point " + Hex(road.ids[0]) + "\n" + "1 0 true incremental point " +
                      Hex(road.ids[1]) + "\n" + "2 1 true differential point " + Hex(road.ids[2]) + "\n");
}

TEST(FileArchiveRoad, TheReaderListsThePointsAndFindsThemByIdAndTime) {
  const Road& road = TheRoad();
  ASSERT_EQ(road.why, "");
  Common::Error error;
  std::unique_ptr<FileBackupReader> reader = OpenReader(road.archive, &error);
  ASSERT_TRUE(reader) << Text(error);
  EXPECT_FALSE(reader->IsEncrypted());
  EXPECT_EQ(reader->GetPitCount(), 3u);
  EXPECT_EQ(reader->GetPitType(1), 0u);
  EXPECT_EQ(reader->GetPitType(2), 1u);
  EXPECT_EQ(reader->GetPitType(3), 2u);
  EXPECT_EQ(reader->GetPitType(0), 2u);
  EXPECT_EQ(reader->GetPitType(4), 0xFFFFFFFFu);
  EXPECT_EQ(Common::WStringToUtf8(reader->GetDescription(0)), "differential point");
  EXPECT_EQ(Common::WStringToUtf8(reader->GetDescription(1)), "full point");
  EXPECT_EQ(reader->GetDescription(4), Common::WString());
  EXPECT_TRUE(reader->GetPitID(0) == road.ids[2]);
  EXPECT_TRUE(reader->GetPitID(9) == Guid());
  EXPECT_EQ(reader->FindPitIndex(road.ids[1]), 2u);
  EXPECT_EQ(reader->FindPitIndex(IdOf(9)), 0u);
  EXPECT_EQ(reader->GetPitTime(7), 0);
  // Times are milliseconds of the backups' clock, in the order they ran;
  // a time in whole seconds finds the oldest point of that second.
  const long long now = static_cast<long long>(std::time(nullptr)) * 1000;
  for (unsigned int n = 1; n <= 3; ++n) {
    const long long t = reader->GetPitTime(n);
    EXPECT_GT(t, now - 3'600'000);
    EXPECT_LE(t, now + 1000);
    if (n > 1) {
      EXPECT_GE(t, reader->GetPitTime(n - 1));
    }
    const unsigned int found = reader->FindPitId(t / 1000);
    ASSERT_GE(found, 1u);
    EXPECT_LE(found, n);
    EXPECT_EQ(reader->GetPitTime(found) / 1000, t / 1000);
    if (found > 1) {
      EXPECT_NE(reader->GetPitTime(found - 1) / 1000, t / 1000);
    }
  }
  EXPECT_EQ(reader->FindPitId(1), 0u);
  std::unique_ptr<ri_dir> dir = reader->GetDir();
  EXPECT_NE(dir, nullptr);
  EXPECT_EQ(reader->GetDir(5), nullptr);
}

TEST(FileArchiveRoad, EachPointRestoresAsTheTreeWasBeforeItsBackup) {
  const Road& road = TheRoad();
  ASSERT_EQ(road.why, "");
  // The tree's large extended attributes need tmpfs on this side too.
  ShmDir out;
  ASSERT_FALSE(out.Path().empty());
  for (int choice = 0; choice < 3; ++choice) {
    SCOPED_TRACE(choice == 2 ? "no point chosen" : "point " + std::to_string(choice + 1));
    std::unique_ptr<FileBackupReader> reader = OpenReader(road.archive);
    ASSERT_TRUE(reader);
    if (choice < 2) reader->SetCurrentPit(choice + 1);
    const std::string into = out.Path() + "/p" + std::to_string(choice + 1);
    const Common::Error error = ReadInto(*reader, into);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(Compare(road.ref[choice], Landed(into, road.src)), "");
  }
}

TEST(FileArchiveRoad, TheArchiveVerifiesAndAFlippedByteFailsWithAClearError) {
  const Road& road = TheRoad();
  ASSERT_EQ(road.why, "");
  std::unique_ptr<FileBackupReader> reader = OpenReader(road.archive);
  ASSERT_TRUE(reader);
  const Common::Error verified = reader->Verify(nullptr);
  EXPECT_TRUE(verified.IsSuccess()) << Text(verified);
  reader.reset();
  // One byte of the first point's data, its bits flipped (whatever it
  // was) and written back with dd.
  const std::string damaged = road.top.Path() + "/damaged.arc";
  ASSERT_EQ(Testing::RunShell("cp " + Quote(road.archive) + " " + Quote(damaged) +
                              " && old=$(od -An -tu1 -j5000 -N1 " + Quote(damaged) +
                              ") && printf \"$(printf '\\\\%03o' $((old ^ 0x5A)))\" | dd of=" + Quote(damaged) +
                              " bs=1 seek=5000 count=1 conv=notrunc status=none"),
            0);
  ASSERT_NE(Testing::RunShell("cmp -s " + Quote(road.archive) + " " + Quote(damaged)), 0);
  reader = OpenReader(damaged);
  ASSERT_TRUE(reader);
  const Common::Error error = reader->Verify(nullptr);
  EXPECT_TRUE(error.Failed());
  EXPECT_TRUE(HasCode(error, File::kSeekError) || HasCode(error, File::kCorrupted) ||
              HasCode(error, File::kReadError))
      << Text(error);
  EXPECT_FALSE(error.GetText().empty());
}

TEST(FileArchiveRoad, ClonedPointsOneAndThreeRestoreAsTheirSourcePoints) {
  const Road& road = TheRoad();
  ASSERT_EQ(road.why, "");
  ShmDir temp;
  std::unique_ptr<FileBackupReader> reader = OpenReader(road.archive);
  ASSERT_TRUE(reader);
  const std::string copy = temp.Path() + "/clone.arc";
  {
    SimpleFileBackupBuilder builder(CreateFile(copy));
    // The reader's points 1 and 3: the archive's 0 and 2.
    const Common::Error error = reader->Clone(builder, {0, 2}, nullptr);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
  }
  std::unique_ptr<FileBackupReader> cloned = OpenReader(copy);
  ASSERT_TRUE(cloned);
  ASSERT_EQ(cloned->GetPitCount(), 2u);
  EXPECT_EQ(cloned->GetPitType(1), 0u);
  EXPECT_TRUE(cloned->GetPitID(1) == road.ids[0]);
  EXPECT_TRUE(cloned->GetPitID(2) == road.ids[2]);
  EXPECT_TRUE(cloned->Verify(nullptr).IsSuccess());
  const int sources[2] = {0, 2};
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    cloned->SetCurrentPit(n);
    const std::string into = temp.Path() + "/restored" + std::to_string(n);
    const Common::Error error = ReadInto(*cloned, into);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(Compare(road.ref[sources[n - 1]], Landed(into, road.src)), "");
  }
}

// ---------------------------------------------------------------------------
// Points in time as browser items.

TEST(FileArchivePits, TheIteratorGivesThreeItemsThatOutliveTheReader) {
  const Road& road = TheRoad();
  ASSERT_EQ(road.why, "");
  std::unique_ptr<FileBackupReader> reader = OpenReader(road.archive);
  ASSERT_TRUE(reader);
  long long times[3];
  for (unsigned int n = 1; n <= 3; ++n) times[n - 1] = reader->GetPitTime(n) / 1000;
  std::unique_ptr<Processor::Browser::Iterator> it = reader->GetPitIterator();
  std::vector<Processor::AutoRef<Processor::BrowserItem>> items;
  for (; it->valid(); it->next()) items.push_back(it->GetItem());
  ASSERT_EQ(items.size(), 3u);
  // The items and the iterator keep the archive open on their own.
  reader.reset();
  const char* descriptions[] = {"full point", "incremental point", "differential point"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Processor::AutoRef<DaProcessor::ArchivePit> pit = items[i].QueryInterface<DaProcessor::ArchivePit>();
    ASSERT_TRUE(pit);
    EXPECT_EQ(pit->GetId(), i + 1);
    EXPECT_EQ(pit->GetTime(), times[i]);
    EXPECT_EQ(pit->GetType(), static_cast<unsigned int>(i));
    EXPECT_TRUE(*pit->GetUID() == road.ids[i]);
    Processor::String text;
    EXPECT_TRUE(pit->GetDescription(text));
    EXPECT_EQ(text.ToUtf8(), descriptions[i]);
    Processor::AutoRef<Processor::TextInterface> texts = items[i].QueryInterface<Processor::TextInterface>();
    ASSERT_TRUE(texts);
    for (const unsigned int flags : {0u, 1u}) {
      std::unique_ptr<Processor::DateFormat> format(
          Processor::CreateDateTimeFormat(flags ? Processor::dp_short : Processor::dp_medium));
      Processor::String expected;
      format->Format(expected, Processor::Date(static_cast<double>(times[i]) * 1000.0));
      Processor::String date;
      EXPECT_TRUE(texts->GetText(0, date, flags));
      EXPECT_EQ(date.ToUtf8(), expected.ToUtf8());
    }
    Processor::String column;
    EXPECT_TRUE(texts->GetText(1, column, 0));
    EXPECT_EQ(column.ToUtf8(), descriptions[i]);
    EXPECT_FALSE(texts->GetText(2, column, 0));
    // Equal by number alone; a copy is equal, the next point is not.
    Processor::AutoRef<Processor::BrowserItem> copy = items[i]->Clone();
    EXPECT_TRUE(items[i]->Equal(copy.get()));
    EXPECT_FALSE(items[i]->Equal(items[(i + 1) % 3].get()));
    EXPECT_FALSE(items[i]->Equal(nullptr));
  }
  it.reset();
  items.clear();
}

// An archive object whose first point has no record and whose runs cannot
// start.
class FirstRecordMissing : public Archive::Essence {
 public:
  explicit FirstRecordMissing(std::unique_ptr<Archive::Essence> real) : m_real(std::move(real)) {}
  bool IsEncrypted() const override { return false; }
  Common::Error GetKeyInformation(std::vector<unsigned char>&) const override { return Common::Error(); }
  Common::Error SetRecoveredKey(const std::vector<unsigned char>&) override { return Common::Error(); }
  void SetFileRestoreDedupCallback(Deduplication::FileRestoreDedupCallback&) override {}
  void SetDedupFactory(RaderidaVedavid::RemoteDedupFactory&) override {}
  // Verification cannot start and says why; restore and clone give
  // neither an operation nor an error.
  std::unique_ptr<Archive::Activity> Verify(Archive::Progress*, Common::Error& error) override {
    error = Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED);
    return nullptr;
  }
  std::unique_ptr<Archive::Activity> VerifyPits(Archive::Progress*, const std::vector<unsigned int>&,
                                                Common::Error&) override {
    return nullptr;
  }
  std::unique_ptr<Archive::Activity> Clone(o_file*, CompressionLevel, const Crypto::EncryptionParameters&,
                                           const std::vector<unsigned int>&, Archive::BackupCallback*,
                                           Common::Error&, Archive::ItemDedupReceiver*, bool, long long, bool,
                                           RaderidaVedavid::StorageWriter*) override {
    return nullptr;
  }
  std::unique_ptr<Archive::Activity> Restore(unsigned int, rio_dir*, Common::Error&, unsigned int, i_dir*,
                                             const Archive::FileFilterer*, Archive::RestoreCallback*,
                                             const Archive::PathStrings*) override {
    return nullptr;
  }
  Common::Error GetPitNumber(unsigned int* count) const override { return m_real->GetPitNumber(count); }
  Common::Error GetPitInfo(unsigned int number, const Archive::PitInfo*& pit) const override {
    return m_real->GetPitInfo(number, pit);
  }
  Common::Error GetPit(unsigned int number, const Archive::Pit*& pit) const override {
    pit = nullptr;
    if (number == 0) return Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
    return m_real->GetPit(number, pit);
  }
  Archive::Applications GetApplications(unsigned int number) const override {
    return m_real->GetApplications(number);
  }

 private:
  std::unique_ptr<Archive::Essence> m_real;
};

TEST(FileArchivePits, AnIteratorOverAMissingFirstRecordStartsAtTheSecond) {
  const Road& road = TheRoad();
  ASSERT_EQ(road.why, "");
  auto opened = std::make_shared<DaProcessor::OpenedFileArchive>();
  opened->file = OpenRead(road.archive);
  Common::Error error;
  std::unique_ptr<Archive::Essence> real = Archive::Open(opened->file.get(), &error);
  ASSERT_TRUE(real) << Text(error);
  opened->essence = std::make_unique<FirstRecordMissing>(std::move(real));
  DaProcessor::FileArchivePitIterator it(opened);
  ASSERT_TRUE(it.valid());
  Processor::AutoRef<Processor::BrowserItem> item = it.GetItem();
  ASSERT_TRUE(item);
  EXPECT_EQ(it.GetPosition(), 1u);
  EXPECT_EQ(item.QueryInterface<DaProcessor::ArchivePit>()->GetId(), 2);
  // A point beyond the count has no number.
  Processor::AutoRef<DaProcessor::ArchivePitImpl> beyond = Processor::MakeRef<DaProcessor::ArchivePitImpl>(
      std::shared_ptr<Archive::Essence>(opened, opened->essence.get()), 3);
  EXPECT_EQ(beyond->GetId(), 0);
  EXPECT_EQ(beyond->GetTime(), 0);
}

TEST(FileArchivePits, RunsThatCannotStartAreBackupErrorsWithTheirCause) {
  const Road& road = TheRoad();
  ASSERT_EQ(road.why, "");
  auto opened = std::make_shared<DaProcessor::OpenedFileArchive>();
  opened->file = OpenRead(road.archive);
  Common::Error error;
  std::unique_ptr<Archive::Essence> real = Archive::Open(opened->file.get(), &error);
  ASSERT_TRUE(real) << Text(error);
  opened->essence = std::make_unique<FirstRecordMissing>(std::move(real));
  DaProcessor::FileBackupReaderImpl reader(opened);
  EXPECT_EQ(reader.GetPitCount(), 3u);
  EXPECT_EQ(reader.GetPitType(1), 0xFFFFFFFFu);
  EXPECT_EQ(reader.GetPitType(2), 1u);
  EXPECT_EQ(Text(reader.Verify(nullptr)), "0x40019 <- 0x4000d");
  Testing::TempDir temp;
  posix_dir destination(temp.Path());
  EXPECT_EQ(Text(reader.Read(&destination, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)), "0x40019");
  SimpleFileBackupBuilder builder(CreateFile(temp.Join("clone.arc")));
  EXPECT_EQ(Text(reader.Clone(builder, {1, 3}, nullptr)), "0x40019");
  EXPECT_EQ(Testing::Capture("ls -A " + Quote(temp.Path())), "clone.arc\n");
}

// ---------------------------------------------------------------------------
// Overwrite modes, encryption, cancels and refusals over small trees.

TEST(FileArchiveRestore, OverwriteModesOverAPreparedDestination) {
  ASSERT_EQ(Testing::MissingPrograms({"sha256sum", "stat", "touch"}), "");
  Testing::TempDir temp;
  const std::string src = temp.Join("src"), archive = temp.Join("small.arc");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(src) + " && cd " + Quote(src) +
                              " && printf archived > older && printf archived > newer"
                              " && touch -d '2021-01-01 UTC' older newer"),
            0);
  ASSERT_TRUE(WriteFull(archive, src, "small", nullptr).IsSuccess());
  const std::string archived = Testing::Capture("printf archived | sha256sum | cut -d' ' -f1");
  const std::string local = Testing::Capture("printf local | sha256sum | cut -d' ' -f1");
  struct Case {
    unsigned int mode;
    bool olderReplaced, newerReplaced;
  };
  for (const Case c : {Case{0, false, false}, Case{1, true, false}, Case{2, true, true}}) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    const std::string top = temp.Join("dest" + std::to_string(c.mode)), into = Landed(top, src);
    // "older" predates the archived file, "newer" postdates it.
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(into) + " && cd " + Quote(into) +
                                " && printf local > older && printf local > newer"
                                " && touch -d '2000-01-01 UTC' older && touch -d '2030-01-01 UTC' newer"),
              0);
    std::unique_ptr<FileBackupReader> reader = OpenReader(archive);
    ASSERT_TRUE(reader);
    reader->SetOverwriteMode(c.mode, false, false, false);
    posix_dir destination(top);
    const Common::Error error =
        reader->Read(&destination, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    auto sum = [&](const char* name) {
      return Testing::Capture("sha256sum " + Quote(into + "/" + name) + " | cut -d' ' -f1");
    };
    auto year = [&](const char* name) { return Testing::Capture("date -u -r " + Quote(into + "/" + name) + " +%Y"); };
    EXPECT_EQ(sum("older"), c.olderReplaced ? archived : local);
    EXPECT_EQ(year("older"), c.olderReplaced ? "2021\n" : "2000\n");
    EXPECT_EQ(sum("newer"), c.newerReplaced ? archived : local);
    EXPECT_EQ(year("newer"), c.newerReplaced ? "2021\n" : "2030\n");
  }
}

TEST(FileArchiveRestore, OverwriteModeBitsAndTheOtherRestoreSwitches) {
  Testing::TempDir temp;
  const std::string src = temp.Join("src"), archive = temp.Join("a.arc");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(src) + " && printf x > " + Quote(src + "/f")), 0);
  ASSERT_TRUE(WriteFull(archive, src, "", nullptr).IsSuccess());
  std::unique_ptr<ri_file> file = OpenRead(archive);
  DaProcessor::FileBackupReaderImpl reader(std::move(file));
  ASSERT_NE(reader.EnsureArchive(nullptr), nullptr);
  EXPECT_EQ(reader.GetRestoreFlags(), 0u);
  reader.SetOverwriteMode(1, true, false, false);
  EXPECT_EQ(reader.GetRestoreFlags(), 0x28u);
  // An unknown mode keeps the earlier bits and adds the switches.
  reader.SetOverwriteMode(5, false, true, false);
  EXPECT_EQ(reader.GetRestoreFlags(), 0x68u);
  reader.SetOverwriteMode(0, false, false, true);
  EXPECT_EQ(reader.GetRestoreFlags(), 0x90u);
  reader.SetOverwriteMode(2, false, false, false);
  EXPECT_EQ(reader.GetRestoreFlags(), 0u);
  reader.SetProcessSecurity(false);
  reader.SetIsOriginalLocation(true);
  reader.SetTouchRestored(true);
  reader.SetUseCommonRoot(true);
  reader.SetRestoreMountpointContent(true);
  reader.SetUseSequentialRestore(true);
  reader.SetDontRenameUntilReboot(true);
  reader.SetUseOptimizedRestoreForSlowInput(true);
  EXPECT_EQ(reader.GetRestoreFlags(), 0x3D07u);
  reader.SetProcessSecurity(true);
  reader.SetUseSequentialRestore(false);
  EXPECT_EQ(reader.GetRestoreFlags(), 0x3505u);
  EXPECT_EQ(reader.GetCurrentPit(), -1);
  reader.SetCurrentPit(1);
  EXPECT_EQ(reader.GetCurrentPit(), 0);
  EXPECT_EQ(reader.SetEncryptionParameters(Crypto::EncryptionParameters()).GetCode(), File::kUnsupported);
}

TEST(FileArchiveRestore, AnEncryptedArchiveHidesItsTextAndOpensOnlyWithTheRightPassword) {
  ASSERT_EQ(Testing::MissingPrograms({"grep", "sha256sum"}), "");
  Testing::TempDir temp;
  const std::string src = temp.Join("src"), archive = temp.Join("secret.arc");
  const std::string marker = "kestrom-marker-5e1f0c";
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(src) + " && for i in 1 2 3; do printf '" + marker +
                              " %s\\n' $i >> " + Quote(src + "/notes.txt") + "; done"),
            0);
  Crypto::EncryptionParameters encryption;
  encryption.algorithm = Crypto::kAlgorithmAES256;
  encryption.recipients.push_back({{}, W("correct horse")});
  const Common::Error written = WriteFull(archive, src, "secret", nullptr, &encryption);
  ASSERT_TRUE(written.IsSuccess()) << Text(written);
  EXPECT_EQ(Testing::Capture("grep -c -a " + Quote(marker) + " " + Quote(archive)), "0\n");

  {
    std::unique_ptr<FileBackupReader> reader = OpenReader(archive);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->IsEncrypted());
    EXPECT_TRUE(Crypto::SetPassword(*reader, W("wrong horse")).Failed());
    const std::string into = temp.Join("wrong");
    const Common::Error error = ReadInto(*reader, into);
    EXPECT_TRUE(error.Failed());
    EXPECT_FALSE(error.GetText().empty());
    EXPECT_EQ(Testing::Capture("ls -A " + Quote(into)), "");
  }
  {
    std::unique_ptr<FileBackupReader> reader = OpenReader(archive);
    ASSERT_TRUE(reader);
    const Common::Error key = Crypto::SetPassword(*reader, W("correct horse"));
    ASSERT_TRUE(key.IsSuccess()) << Text(key);
    const std::string into = temp.Join("right");
    const Common::Error error = ReadInto(*reader, into);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(Testing::Capture("diff -r " + Quote(src) + " " + Quote(Landed(into, src))), "");
  }
  {
    // A new archive has nothing to open: the full builder's key operations
    // are unsupported.
    SimpleFileBackupBuilder builder(CreateFile(temp.Join("unused.arc")));
    std::vector<unsigned char> info;
    EXPECT_FALSE(builder.IsEncrypted());
    EXPECT_EQ(builder.GetKeyInformation(info).GetCode(), File::kUnsupported);
    EXPECT_EQ(builder.SetRecoveredKey(info).GetCode(), File::kUnsupported);
  }
  {
    // The appending builder opens the archive and forwards to it.
    FileBackupIncrementalBuilder builder(OpenReadWrite(archive), Archive::kIncremental);
    ASSERT_TRUE(builder.GetOpenError().IsSuccess()) << Text(builder.GetOpenError());
    EXPECT_TRUE(builder.IsEncrypted());
    std::vector<unsigned char> info;
    EXPECT_TRUE(builder.GetKeyInformation(info).IsSuccess());
    EXPECT_FALSE(info.empty());
    const std::string before = Testing::Capture("sha256sum < " + Quote(archive));
    const std::string plain = temp.Join("plain.arc");
    ASSERT_TRUE(WriteFull(plain, src, "plain", nullptr).IsSuccess());
    std::unique_ptr<ri_file> file = OpenRead(plain);
    Common::Error error;
    std::unique_ptr<Archive::Essence> source = Archive::Open(file.get(), &error);
    ASSERT_TRUE(source) << Text(error);
    const Common::Error cloned = builder.Clone(*source, {1}, nullptr);
    EXPECT_EQ(cloned.GetCode(), File::kBackupError);
    EXPECT_EQ(Testing::Capture("sha256sum < " + Quote(archive)), before);
  }
}

TEST(FileArchiveRestore, ANonArchiveOrAMissingFileGivesNoReaderAndKeepsTheFile) {
  Testing::TempDir temp;
  ASSERT_EQ(Testing::RunShell("printf 'no archive here' > " + Quote(temp.Join("plain"))), 0);
  std::unique_ptr<ri_file> file = OpenRead(temp.Join("plain"));
  ASSERT_TRUE(file);
  std::unique_ptr<FileBackupReader> reader;
  const Common::Error error = FileBackupReader::Create(file, reader);
  EXPECT_TRUE(error.Failed());
  EXPECT_EQ(reader, nullptr);
  EXPECT_NE(file, nullptr);

  FileBackupIncrementalBuilder builder(OpenReadWrite(temp.Join("plain")), Archive::kIncremental);
  EXPECT_TRUE(builder.GetOpenError().Failed());
  posix_dir dir(temp.Path());
  EXPECT_TRUE(builder.Write(&dir, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr).Failed());
  std::vector<unsigned char> info;
  EXPECT_TRUE(builder.GetKeyInformation(info).Failed());
  EXPECT_FALSE(builder.IsEncrypted());
  EXPECT_EQ(Testing::Capture("cat " + Quote(temp.Join("plain"))), "no archive here");
}

TEST(FileArchiveCancel, ACancelDuringAnAppendLeavesTheArchiveAsItWas) {
  ASSERT_EQ(Testing::MissingPrograms({"head", "cmp", "cp"}), "");
  ShmDir top;
  ASSERT_FALSE(top.Path().empty());
  const std::string src = top.Path() + "/src", archive = top.Path() + "/c.arc";
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(src) + " && printf small > " + Quote(src + "/small")), 0);
  ASSERT_TRUE(WriteFull(archive, src, "base", nullptr).IsSuccess());
  ASSERT_EQ(Testing::RunShell("head -c 200M /dev/urandom > " + Quote(src + "/big") + " && cp " + Quote(archive) +
                              " " + Quote(archive + ".before")),
            0);
  {
    FileBackupIncrementalBuilder builder(OpenReadWrite(archive), Archive::kIncremental);
    ASSERT_TRUE(builder.GetOpenError().IsSuccess());
    // Cancelled once the append has added a MiB to the archive, of some
    // 200: a fixed wait let a fast machine end the append before it.
    std::error_code ec;
    const auto start = std::filesystem::file_size(archive, ec);
    ASSERT_FALSE(ec);
    std::thread canceller([&builder, archive, start] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (;;) {
        std::error_code sized;
        const auto now = std::filesystem::file_size(archive, sized);
        if ((!sized && now >= start + (1u << 20)) || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      builder.Cancel();
    });
    posix_dir dir(src);
    const Common::Error error =
        builder.Write(&dir, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    canceller.join();
    EXPECT_TRUE(HasCode(error, File::kCanceled)) << Text(error);
  }
  EXPECT_EQ(Testing::RunShell("cmp -s " + Quote(archive) + " " + Quote(archive + ".before")), 0);

  {
    // A restore cancelled during the big file leaves no name of its own.
    const std::string full = top.Path() + "/big.arc";
    ASSERT_TRUE(WriteFull(full, src, "big", nullptr).IsSuccess());
    std::unique_ptr<FileBackupReader> reader = OpenReader(full);
    ASSERT_TRUE(reader);
    const std::string into = top.Path() + "/cancelled";
    // Cancelled as soon as the first file shows up in the destination.
    std::atomic<bool> done{false};
    std::thread canceller([&reader, &done, into] {
      for (int i = 0; i < 20000 && !done; ++i) {
        std::error_code ec;
        bool any = false;
        for (auto it = std::filesystem::recursive_directory_iterator(into, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
          if (!it->is_directory(ec)) any = true;
        if (any) break;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      if (!done) reader->Cancel();
    });
    const Common::Error error = ReadInto(*reader, into);
    done = true;
    canceller.join();
    EXPECT_TRUE(HasCode(error, File::kCanceled)) << Text(error);
    EXPECT_EQ(Testing::Capture("find " + Quote(into) + " ! -type d"), "");
    ASSERT_EQ(Testing::RunShell("rm " + Quote(full)), 0);
  }
  {
    // A cancel that comes before the run starts ends it all the same.
    FileBackupIncrementalBuilder builder(OpenReadWrite(archive), Archive::kIncremental);
    builder.Cancel();
    posix_dir dir(src);
    const Common::Error error =
        builder.Write(&dir, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(HasCode(error, File::kCanceled)) << Text(error);
    EXPECT_EQ(Testing::RunShell("cmp -s " + Quote(archive) + " " + Quote(archive + ".before")), 0);
    // The cancel ended with that run: the next one writes.
    ASSERT_EQ(Testing::RunShell("rm " + Quote(src + "/big")), 0);
    const Common::Error next = builder.Write(&dir, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(next.IsSuccess()) << Text(next);
  }
  {
    SimpleFileBackupBuilder builder(CreateFile(top.Path() + "/new.arc"));
    builder.Cancel();
    posix_dir dir(src);
    const Common::Error error =
        builder.Write(&dir, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(HasCode(error, File::kCanceled)) << Text(error);
  }
  {
    std::unique_ptr<FileBackupReader> reader = OpenReader(archive);
    ASSERT_TRUE(reader);
    reader->Cancel();
    const std::string into = top.Path() + "/restored";
    const Common::Error error = ReadInto(*reader, into);
    EXPECT_TRUE(HasCode(error, File::kCanceled)) << Text(error);
    EXPECT_EQ(Testing::Capture("ls -A " + Quote(into)), "");
  }
}

class RecordingCommit : public Processor::ProgressCommitImpl {
 public:
  void SetProgressState(const Processor::ProgressHandler::_tagProgressState& state) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_last = state;
    ++m_count;
  }
  std::string Value(const char* name) {
    std::lock_guard<std::mutex> guard(m_mutex);
    const xml_parser::tag* tag = m_count ? m_last.FindXmlData(name) : nullptr;
    return tag ? Common::WStringToUtf8(tag->getString("value", Common::WString())) : "absent";
  }

 private:
  std::mutex m_mutex;
  Processor::ProgressHandler::_tagProgressState m_last;
  int m_count = 0;
};

// The in-memory store, telling the progress what it "sent".
class ReportingStore : public Testing::MemoryDedupStore {
 public:
  void SetNetworkProgress(RaderidaVedavid::NetworkProgress* progress) override {
    attached.push_back(progress != nullptr);
    m_progress = progress;
  }
  Common::Error Put(RaderidaVedavid::ItemList& items) override {
    for (const auto& item : items) {
      sent += item->data.Size();
      if (m_progress) m_progress->AddBytesTransmitted(item->data.Size());
    }
    return MemoryDedupStore::Put(items);
  }
  std::vector<bool> attached;
  unsigned long long sent = 0;

 private:
  RaderidaVedavid::NetworkProgress* m_progress = nullptr;
};

// What the builder owns: a writer in front of the test's store.
class ForwardingWriter : public RaderidaVedavid::StorageWriter {
 public:
  explicit ForwardingWriter(RaderidaVedavid::StorageWriter& store) : m_store(store) {}
  void SetNetworkProgress(RaderidaVedavid::NetworkProgress* progress) override { m_store.SetNetworkProgress(progress); }
  Common::Error Put(RaderidaVedavid::ItemList& items) override { return m_store.Put(items); }
  Common::Error Finish() override { return m_store.Finish(); }

 private:
  RaderidaVedavid::StorageWriter& m_store;
};

TEST(FileBackupBuilder, ADeduplicatingStoreTakesTheBlocksAndReportsWhatItSent) {
  ASSERT_EQ(Testing::MissingPrograms({"head", "diff"}), "");
  Testing::TempDir temp;
  const std::string src = temp.Join("src"), archive = temp.Join("dedup.arc");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(src) + " && head -c 600000 /dev/urandom > " + Quote(src + "/data") +
                              " && printf small > " + Quote(src + "/small")),
            0);
  ReportingStore store;
  {
    SimpleFileBackupBuilder builder(CreateFile(archive));
    auto* writer = new ForwardingWriter(store);
    builder.SetDedupWriter(std::unique_ptr<RaderidaVedavid::StorageWriter>(writer));
    // The same writer again is kept, not freed.
    builder.SetDedupWriter(std::unique_ptr<RaderidaVedavid::StorageWriter>(writer));
    EXPECT_EQ(builder.GetDedupWriter(), writer);
    builder.SetBackupFileByBlocks(true);
    Processor::AutoRef<RecordingCommit> commit(new RecordingCommit());
    posix_dir dir(src);
    const Common::Error error =
        builder.Write(&dir, commit.get(), false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_GT(store.puts.load(), 0);
    EXPECT_GT(store.sent, 0u);
    EXPECT_EQ(store.attached, (std::vector<bool>{true, false}));
    EXPECT_EQ(commit->Value("xml_data_bytes_deduped"), std::to_string(store.sent));
  }

  Common::Error opened;
  std::unique_ptr<FileBackupReader> reader = OpenReader(archive, &opened);
  ASSERT_TRUE(reader) << Text(opened);
  reader->SetDedupFactory(&store);
  const std::string into = temp.Join("restored");
  const Common::Error read = ReadInto(*reader, into);
  ASSERT_TRUE(read.IsSuccess()) << Text(read);
  EXPECT_EQ(Testing::Capture("diff -r " + Quote(src) + " " + Quote(Landed(into, src)) + " 2>&1"), "");
}

TEST(FileBackupBuilder, ThePointKeepsTheLevelTheInformationAndAnIdOfItsOwn) {
  Testing::TempDir temp;
  const std::string src = temp.Join("src"), archive = temp.Join("info.arc");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(src) + " && printf x > " + Quote(src + "/f")), 0);
  {
    SimpleFileBackupBuilder builder(CreateFile(archive));
    builder.SetCompressionLevel(DaProcessor::High);
    builder.SetAdditionalInformation({{W("product_info"), W("kestrom test")}, {W("note"), W("two")}});
    posix_dir dir(src);
    const Common::Error error =
        builder.Write(&dir, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
  }
  std::unique_ptr<ri_file> file = OpenRead(archive);
  Common::Error error;
  std::unique_ptr<Archive::Essence> essence = Archive::Open(file.get(), &error);
  ASSERT_TRUE(essence) << Text(error);
  const Archive::Pit* pit = nullptr;
  ASSERT_TRUE(essence->GetPit(0, pit).IsSuccess());
  EXPECT_EQ(pit->GetCompressionLevel(), 4);
  const Archive::Header::Title::Information info = pit->GetAdditionalInformation();
  ASSERT_EQ(info.count(W("product_info")), 1u);
  EXPECT_EQ(Common::WStringToUtf8(info.at(W("product_info"))), "kestrom test");
  EXPECT_EQ(info.count(W("note")), 1u);
  // No id was set: the archive gave the point one of its own.
  EXPECT_FALSE(pit->GetID() == Guid());
}

TEST(FileBackupBuilder, SettingsFlagsAndLevels) {
  Testing::TempDir temp;
  SimpleFileBackupBuilder builder(CreateFile(temp.Join("x.arc")));
  EXPECT_EQ(builder.GetCompressionLevel(), 2);
  EXPECT_EQ(builder.GetFlags(), 0u);
  builder.SetProcessSecurity(false);
  builder.SetIgnoreEncryption(true);
  builder.SetRequireSnapshot(true);
  builder.SetBackupMountPointContent(true);
  builder.SetBackupFileByBlocks(true);
  EXPECT_EQ(builder.GetFlags(), 0x1Fu);
  builder.SetProcessSecurity(true);
  builder.SetRequireSnapshot(false);
  EXPECT_EQ(builder.GetFlags(), 0x1Au);
  const struct {
    unsigned int compression;
    int level;
    unsigned int algorithm;
  } table[] = {{0, 0, 0}, {1, 2, 1}, {2, 4, 5}, {3, 10, 11}, {7, 2, 3}};
  for (const auto& row : table) {
    const auto compression = static_cast<DaProcessor::Compression>(row.compression);
    builder.SetCompressionLevel(compression);
    EXPECT_EQ(builder.GetCompressionLevel(), row.level) << row.compression;
    EXPECT_EQ(DaProcessor::GetCompressionAlgorithm(compression), row.algorithm) << row.compression;
  }

  std::list<Common::WString> lockers;
  EXPECT_FALSE(DaProcessor::FindFileLockers(i_dir::dir_and_ident{nullptr, nullptr}, nullptr, lockers));
  EXPECT_FALSE(DaProcessor::FindFileLockers(i_dir::dir_and_ident{nullptr, nullptr},
                                            W(temp.Join("x.arc")).c_str(), lockers));
  EXPECT_TRUE(lockers.empty());
}

}  // namespace file_archive_road_test
