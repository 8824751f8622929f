// Archive data over a real folder written by the volume writer: an archive
// of three volumes among files of other archives that share its base, and
// one whose base ends in a digit. Sizes are checked with stat, ids with the
// header bytes od reads, renames with ls and sha256sum, slices against the
// volume reader with cmp.

#include "enterprise/backup/impl/archive_data_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backup/appender.h"
#include "backup/archive_create.h"
#include "backup/multi_reader.h"
#include "common/text.h"
#include "enterprise/backup/impl/location_factory_impl.h"
#include "enterprise/backup/impl/location_traits.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace archive_data_test {

using Backup::Impl::ArchiveData;
using Backup::Impl::ArchiveDataImpl;
using Common::WString;
using LocationRef = Processor::ResultRef<Backup::Location>;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const WString& text) { return Common::WStringToUtf8(text); }
std::string Q(const std::string& text) { return Testing::Quote(text); }

Common::Error Thrown(const std::function<void()>& run) {
  try {
    run();
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

std::vector<unsigned char> Bytes(std::size_t size, unsigned seed) {
  std::vector<unsigned char> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * seed + i / 251 + seed);
  return data;
}

void CopyOut(ri_file& file, const std::string& path) {
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::vector<char> buffer(65536);
  for (;;) {
    unsigned long done = 0;
    file.Read(buffer.data(), static_cast<unsigned long>(buffer.size()), done);
    if (done == 0) break;
    std::fwrite(buffer.data(), 1, done, out);
  }
  std::fclose(out);
}

// A place over a folder whose directory renames through `rename` (when
// set) and answers `driveType` (when not 0).
class ScriptedDir : public posix_dir {
 public:
  ScriptedDir(const std::string& path, std::function<bool(const std::string&)> failRename, unsigned int driveType)
      : posix_dir(path), m_failRename(std::move(failRename)), m_driveType(driveType) {}
  void Rename(const unsigned short* from, const unsigned short* to) override {
    if (m_failRename && m_failRename(N(from))) {
      SetError(Common::Error(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED));
      return;
    }
    posix_dir::Rename(from, to);
  }
  file_type DriveType() override {
    return m_driveType ? static_cast<file_type>(m_driveType) : posix_dir::DriveType();
  }

 private:
  std::function<bool(const std::string&)> m_failRename;
  unsigned int m_driveType;
};

class ScriptedPlace : public Places::Place {
 public:
  ScriptedPlace(const std::string& uri, std::string path, bool root = true)
      : Place(Common::Uri(W(uri))), m_path(std::move(path)), m_root(root) {}
  std::unique_ptr<ri_file> OpenForRead(const WString&) override { return nullptr; }
  std::unique_ptr<o_file> OpenForWrite(const WString&) override { return nullptr; }
  std::unique_ptr<rio_file> OpenForReadWrite(const WString&) override { return nullptr; }
  std::unique_ptr<i_dir> AsDir() override {
    if (!m_root) return nullptr;
    return std::make_unique<ScriptedDir>(m_path, failRename, driveType);
  }
  std::function<bool(const std::string&)> failRename;
  unsigned int driveType = 0;

 private:
  std::string m_path;
  bool m_root;
};

// Records what the read callback was asked and the names the archive data
// had collected by then.
class RecordingCallback : public ArchiveCallback {
 public:
  explicit RecordingCallback(const ArchiveDataImpl** data) : m_data(data) {}
  void Process() override {
    kinds.push_back(kind);
    if (*m_data) namesSeen.push_back((*m_data)->VolumeNames());
    answer = kCancel;
  }
  std::vector<unsigned int> kinds;
  std::vector<Backup::Impl::VolumeNameSet> namesSeen;

 private:
  const ArchiveDataImpl** m_data;
};

class ArchiveDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"stat", "od", "sha256sum", "dd", "mv", "cmp", "ls", "mkdir"}), "");
    Shell("mkdir -p loc spare");
    // Archive A: three volumes from the base arch.kaf.
    WriteArchive("loc", "arch.kaf", Bytes(2 * kSplit + 5000, 7));
    // Other archives' files that share A's base, and one beside it.
    for (const char* name : {"arch4.kaf", "archive.kaf", "arch_old3.kaf", "backup1.kaf"}) Foreign(name);
    // Archive B, whose base ends in a digit.
    WriteArchive("loc", "vm1.kaf", Bytes(2 * kSplit + 3000, 11));
    m_a = Volumes("arch");
    m_b = Volumes("vm");
    ASSERT_EQ(m_a.size(), 3u);
    ASSERT_EQ(m_b.size(), 3u);
  }

  static constexpr long long kSplit = 40000;

  std::string Loc() { return m_tmp.Join("loc"); }
  void Shell(const std::string& command) {
    ASSERT_EQ(Testing::RunShell("cd " + Q(m_tmp.Path()) + " && " + command), 0) << command;
  }
  std::string Capture(const std::string& command) {
    return Testing::Capture("cd " + Q(m_tmp.Path()) + " && " + command);
  }
  void WriteArchive(const std::string& dir, const std::string& name, const std::vector<unsigned char>& bytes) {
    posix_dir target(m_tmp.Join(dir));
    MultiFileArchiveParameters parameters;
    parameters.splitSize = kSplit;
    std::unique_ptr<o_file> out(
        CreateMultiFileArchive(&target, W(name).c_str(), static_cast<ArchiveCallback*>(nullptr), parameters));
    ASSERT_NE(out, nullptr);
    unsigned long done = 0;
    out->Write(bytes.data(), static_cast<unsigned long>(bytes.size()), done);
    out->Flush();
    ASSERT_EQ(out->GetError().GetCode(), 0u);
  }
  // A one-volume archive of its own under `name` in loc.
  void Foreign(const std::string& name) {
    Shell("rm -rf spare/* && mkdir -p spare");
    WriteArchive("spare", "x.kaf", Bytes(1000, static_cast<unsigned>(name.size())));
    Shell("mv spare/*.kaf loc/" + Q(name));
  }
  // The files of loc that the writer made for the base `stem`, as ls shows.
  std::vector<std::string> Volumes(const std::string& stem) {
    std::vector<std::string> names;
    std::istringstream in(Capture("ls loc"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(stem, 0) != 0 || line.size() < stem.size() + 5) continue;
      const std::string middle = line.substr(stem.size(), line.size() - stem.size() - 4);
      if (!middle.empty() && std::all_of(middle.begin(), middle.end(), ::isdigit)) names.push_back(line);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    if (stem == "vm") {  // vm11.kaf and so on: numbers after the base's own digit
      names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n.size() != 8; }),
                  names.end());
    } else {  // arch1..arch3 of A; arch4.kaf is another archive's
      names.erase(std::remove(names.begin(), names.end(), "arch4.kaf"), names.end());
    }
    return names;
  }
  unsigned long long StatSum(const std::vector<std::string>& names) {
    unsigned long long total = 0;
    for (const std::string& name : names) total += std::stoull(Capture("stat -c %s loc/" + Q(name)));
    return total;
  }
  std::map<std::string, std::string> Sums() {
    std::map<std::string, std::string> sums;
    std::istringstream in(Capture("cd loc && sha256sum *"));
    for (std::string sum, name; in >> sum >> name;) sums[name] = sum;
    return sums;
  }
  std::set<std::string> Ls() {
    std::set<std::string> names;
    std::istringstream in(Capture("ls loc"));
    for (std::string line; std::getline(in, line);) names.insert(line);
    return names;
  }
  LocationRef Open() { return Backup::Location::Open(W("file://" + Loc()), false); }
  static std::unique_ptr<ArchiveData> Data(const LocationRef& location, const std::string& name) {
    return location.QueryInterface<Backup::Impl::Location>()->OpenArchiveData(W(name));
  }
  static const ArchiveDataImpl& Impl(const std::unique_ptr<ArchiveData>& data) {
    return dynamic_cast<const ArchiveDataImpl&>(*data);
  }

  Testing::TempDir m_tmp;
  std::vector<std::string> m_a;
  std::vector<std::string> m_b;
};

TEST_F(ArchiveDataTest, AnyVolumeNamesTheFirstAndTheArchiveIsMeasuredByItsOwnVolumesOnly) {
  LocationRef location = Open();
  const std::string idInHeader = Capture("od -An -t u8 -j 8 -N 8 loc/" + Q(m_a[1]));
  for (const std::vector<std::string>* archive : {&m_a, &m_b}) {
    for (const std::string& volume : *archive) {
      SCOPED_TRACE(volume);
      std::unique_ptr<ArchiveData> data = Data(location, volume);
      EXPECT_EQ(N(data->Name()), archive->front());
      EXPECT_EQ(data->Size(), StatSum(*archive));
      EXPECT_EQ(N(Impl(data).LastVolumeName()), archive->back());
    }
  }
  std::unique_ptr<ArchiveData> a = Data(location, m_a[0]);
  EXPECT_EQ(std::to_string(a->ArchiveID()), idInHeader.substr(idInHeader.find_first_not_of(' '), idInHeader.find('\n') - idInHeader.find_first_not_of(' ')));
  EXPECT_EQ(N(a->Uri()), "file://" + Loc() + "/" + m_a.back());
  EXPECT_EQ(N(a->GetVolumeFullPath(0)), "file://" + Loc() + "/" + m_a[0]);
  EXPECT_EQ(N(a->GetVolumeFullPath(2)), "file://" + Loc() + "/" + m_a[2]);

  // Characters a URI component may not hold are escaped in the URI.
  EXPECT_EQ(N(Data(location, "a b#%.kaf")->Uri()), "file://" + Loc() + "/a%20b%23%25.kaf");
  // A name that is no readable volume stays its own first volume.
  std::unique_ptr<ArchiveData> none = Data(location, "missing.kaf");
  EXPECT_EQ(N(none->Name()), "missing.kaf");
  EXPECT_EQ(Thrown([&] { none->ArchiveID(); }).GetCode(), Backup::Impl::kCannotFindSliceCode);
  // Names that leave the folder are refused before anything is read.
  EXPECT_EQ(Thrown([&] { Data(location, "../x.kaf"); }).GetCode(), Backup::Impl::kInvalidUriCode);
}

TEST_F(ArchiveDataTest, RenameMovesTheWholeNumberingAndLeavesOtherArchivesAlone) {
  const std::map<std::string, std::string> before = Sums();
  LocationRef location = Open();
  std::unique_ptr<ArchiveData> a = Data(location, m_a[1]);
  a->Rename(W("Weekly5.kaf"));
  std::set<std::string> expected = Ls();
  EXPECT_EQ(expected.count("Weekly5.kaf") + expected.count("Weekly6.kaf") + expected.count("Weekly7.kaf"), 3u);
  const std::map<std::string, std::string> after = Sums();
  for (const auto& [name, sum] : before) {
    if (std::find(m_a.begin(), m_a.end(), name) != m_a.end()) {
      EXPECT_EQ(after.count(name), 0u) << name;
      continue;
    }
    ASSERT_EQ(after.count(name), 1u) << name;
    EXPECT_EQ(after.at(name), sum) << name;
  }
  EXPECT_EQ(after.at("Weekly5.kaf"), before.at(m_a[0]));
  EXPECT_EQ(after.at("Weekly7.kaf"), before.at(m_a[2]));

  // Names that are no single file, one without a base, and a name taken by
  // another archive are refused; nothing moves.
  std::unique_ptr<ArchiveData> b = Data(location, m_b[0]);
  const std::set<std::string> listed = Ls();
  for (const char* refused : {"a/b.kaf", "..", ".", "x\\y.kaf", "2024.kaf", ""}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(Thrown([&] { b->Rename(W(refused)); }).GetCode(), Backup::Impl::kInvalidArchiveDataCode);
  }
  WString withNul = W("ab.kaf");
  withNul[1] = 0;
  EXPECT_EQ(Thrown([&] { b->Rename(withNul); }).GetCode(), Backup::Impl::kInvalidArchiveDataCode);
  const Common::Error taken = Thrown([&] { b->Rename(W("archive.kaf")); });
  EXPECT_EQ(taken.GetCode(), Backup::Impl::kCannotReplaceVolumeCode);
  EXPECT_TRUE(taken.Contains(File::kAlreadyExist));
  EXPECT_EQ(Ls(), listed);
  EXPECT_EQ(Sums(), after);

  // Known by the writer's base name, B is renamed the way the writer would
  // have named it: the first volume keeps its 1.
  Data(location, "vm1.kaf")->Rename(W("db.kaf"));
  const std::map<std::string, std::string> renamed = Sums();
  for (std::size_t i = 0; i < m_b.size(); ++i) {
    const std::string name = "db" + std::to_string(i + 1) + ".kaf";
    ASSERT_EQ(renamed.count(name), 1u) << name;
    EXPECT_EQ(renamed.at(name), after.at(m_b[i])) << name;
    EXPECT_EQ(renamed.count(m_b[i]), 0u);
  }
  EXPECT_EQ(renamed.size(), after.size());
}

TEST_F(ArchiveDataTest, ARenameThatFailsHalfWayPutsTheRenamedVolumesBack) {
  auto place = std::make_shared<ScriptedPlace>("file://" + Loc(), Loc());
  place->failRename = [this](const std::string& from) { return from == m_a[1]; };
  LocationRef location = Backup::Location::Open(place);
  std::unique_ptr<ArchiveData> a = Data(location, m_a[0]);
  const std::set<std::string> listed = Ls();
  const std::map<std::string, std::string> sums = Sums();
  const Common::Error error = Thrown([&] { a->Rename(W("Daily.kaf")); });
  EXPECT_EQ(error.GetCode(), Backup::Impl::kCannotReplaceVolumeCode);
  ASSERT_NE(error.GetWString("volume"), nullptr);
  EXPECT_EQ(N(error.GetWString("volume")), m_a[1]);
  EXPECT_TRUE(error.Contains(File::kAccessDenied));
  EXPECT_EQ(Ls(), listed);
  EXPECT_EQ(Sums(), sums);
}

TEST_F(ArchiveDataTest, ValidationCountsTheArchivesOwnVolumesBesideItsNeighbours) {
  LocationRef location = Open();
  std::unique_ptr<ArchiveData> a = Data(location, m_a[0]);
  std::unique_ptr<ArchiveData> b = Data(location, m_b[1]);
  EXPECT_TRUE(a->ValidateVolumes({0, 1, 2}).IsSuccess());
  EXPECT_TRUE(b->ValidateVolumes({0, 1, 2}).IsSuccess());
  // The neighbours were seen by the discovery, and left out as foreign.
  EXPECT_TRUE(Impl(a).VolumeNames().count(W("archive.kaf")));
  EXPECT_TRUE(Impl(a).GetRemainderOfVolumes({0, 1, 2}).empty());

  Testing::RecordingTraceSink trace;
  const Common::Error error = a->ValidateVolumes({0, 2});
  EXPECT_EQ(error.GetCode(), Backup::Impl::kArchiveCorruptedCode);
  std::vector<std::string> reported;
  for (const Testing::RecordedEvent& event : trace.Events())
    if (event.level == Common::kEventError && event.error.GetCode() == Backup::Impl::kInvalidBackupFormatCode)
      reported.push_back(N(event.error.GetText()));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find(Loc() + "/" + m_a[1]), std::string::npos) << reported[0];
  EXPECT_EQ(Impl(a).GetRemainderOfVolumes({0, 2}), std::vector<unsigned int>{1});
}

TEST_F(ArchiveDataTest, TheFolderListsEachArchiveOnceAndADamagedFirstVolumeToo) {
  Shell("mkdir loc/x.KAF && echo note > loc/notes.txt && cp loc/backup1.kaf loc/backup1.kaf.bak");
  Shell("dd if=/dev/zero of=loc/" + m_a[0] + " bs=64 count=1 conv=notrunc status=none");
  LocationRef location = Open();
  location->CheckForAvailability();
  auto* opened = dynamic_cast<Backup::FolderLocationProxy*>(location.get());
  ASSERT_NE(opened, nullptr);
  auto* folder = dynamic_cast<Backup::Impl::LocationBase*>(opened->GetOpenedLocation().get());
  ASSERT_NE(folder, nullptr);
  std::multiset<std::string> listed;
  std::unique_ptr<Backup::Impl::ArchiveDataEnumerator> archives = folder->EnumArchiveData();
  for (; archives->IsValid(); archives->Next()) listed.insert(N(archives->Value()->Name()));
  EXPECT_EQ(listed, (std::multiset<std::string>{m_a[0], m_b[0], "arch4.kaf", "archive.kaf", "arch_old3.kaf",
                                                "backup1.kaf"}));
  archives->Reset();
  ASSERT_TRUE(archives->IsValid());

  // Without an accessor for the format, the tolerant list of archives is
  // empty and the strict one fails.
  EXPECT_FALSE(location->EnumArchives(W(""), true)->IsValid());
  EXPECT_EQ(Thrown([&] { location->EnumArchives(W(""), false); }).GetCode(), File::kUnsupported);
  // The first archive data of the folder opens for an empty name.
  EXPECT_EQ(listed.count(N(Data(location, "")->Name())), 1u);

  // A file location named like the writer's base finds the volumes
  // numbered from it; its listing finds the first volume numbered 1.
  LocationRef file = Backup::Location::Open(W("file://" + Loc() + "/vm1.kaf"), false);
  std::unique_ptr<ArchiveData> fileData = Data(file, "");
  EXPECT_EQ(N(fileData->Name()), "vm1.kaf");
  EXPECT_EQ(fileData->Size(), StatSum(m_b));
  EXPECT_EQ(N(fileData->Uri()), "file://" + Loc() + "/vm1.kaf");
  auto* fileLocation = dynamic_cast<Backup::Impl::LocationBase*>(
      dynamic_cast<Backup::FolderLocationProxy*>(file.get())->GetOpenedLocation().get());
  ASSERT_NE(fileLocation, nullptr);
  std::unique_ptr<Backup::Impl::ArchiveDataEnumerator> one = fileLocation->EnumArchiveData();
  ASSERT_TRUE(one->IsValid());
  EXPECT_EQ(N(one->Value()->Name()), m_b[0]);
  one->Next();
  EXPECT_FALSE(one->IsValid());
  EXPECT_EQ(Thrown([&] { Data(file, "archive.kaf"); }).GetCode(), Backup::Impl::kInvalidUriCode);
}

TEST(ArchiveNames, HelpersAndTheArchiveFileTest) {
  using namespace Backup::Impl;
  EXPECT_EQ(ExtractVolumeNameAndIndex(W("backup12")), std::make_pair(W("backup"), 12ull));
  EXPECT_EQ(ExtractVolumeNameAndIndex(W("2024")), std::make_pair(W(""), 2024ull));
  EXPECT_EQ(ExtractVolumeNameAndIndex(W("plain")), std::make_pair(W("plain"), 0ull));
  EXPECT_EQ(GetBaseName(W("arch3.kaf"), 3), W("arch"));
  EXPECT_EQ(GetBaseName(W("arch3.kaf"), 2), W("arch3"));
  EXPECT_EQ(GetBaseName(W("arch10.kaf"), 0), W("arch1"));
  EXPECT_EQ(GetSuffix(W("a.b.kaf")), W(".kaf"));
  EXPECT_EQ(DropExtention(W("noext")), W("noext"));
  const std::pair<const char*, bool> names[] = {{".kaf", true}, {"a.KaF", true}, {"a.kaf.bak", false},
                                                {"kaf", false}, {"a.k\u00e1f", false}, {"akaf", false}};
  for (const auto& [name, kaf] : names) EXPECT_EQ(IsKafFile(W(name)), kaf) << name;
}

TEST_F(ArchiveDataTest, SlicesAreStreamsOfTheirOwnAndThePlaceReadsTheWholeArchiveAfterwards) {
  Shell("rm -f loc/*");
  WriteArchive("loc", "s.kaf", Bytes(kSplit / 2, 3));
  const std::string firstVolume = *Ls().begin();
  for (unsigned seed : {5u, 9u}) {
    posix_dir dir(Loc());
    MultiFileArchiveParameters parameters;
    parameters.splitSize = kSplit;
    Common::Error error;
    std::unique_ptr<rio_file> out(
        AppendMultiFileArchive(&dir, W(firstVolume).c_str(), nullptr, nullptr, parameters, error, true));
    ASSERT_NE(out, nullptr) << std::hex << error.GetCode();
    out->SeekEnd(0);
    const std::vector<unsigned char> bytes = Bytes(kSplit + 2000, seed);
    unsigned long done = 0;
    out->Write(bytes.data(), static_cast<unsigned long>(bytes.size()), done);
    out->Flush();
    ASSERT_EQ(out->GetError().GetCode(), 0u);
  }
  const std::set<std::string> listed = Ls();
  std::vector<std::string> volumes(listed.begin(), listed.end());
  std::sort(volumes.begin(), volumes.end(),
            [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() < b.size() : a < b; });
  ASSERT_GE(volumes.size(), 4u);
  // Another archive named like the next volume.
  const std::string next = "s" + std::to_string(volumes.size() + 1) + ".kaf";
  Foreign(next);

  LocationRef location = Open();
  std::unique_ptr<ArchiveData> data = Data(location, volumes[0]);
  const ArchiveDataImpl& impl = Impl(data);
  const std::uint32_t earlier = location->GetPlaceParameters().slice_index;
  std::unique_ptr<Backup::Impl::StreamEnumerator> slices = data->GetStreamsBySlices();
  ASSERT_EQ(impl.Slices().size(), 3u);
  posix_dir dir(Loc());
  int count = 0;
  for (; slices->IsValid(); slices->Next(), ++count) {
    SCOPED_TRACE(count);
    EXPECT_EQ(location->GetPlaceParameters().slice_index, earlier);
    std::unique_ptr<ri_file> stream = slices->Value();
    CopyOut(*stream, m_tmp.Join("slice"));
    Common::Error error;
    std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(backupmedia::OpenMultiFileArchive(
        &dir, impl.Slices()[static_cast<std::size_t>(count)].back().c_str(), nullptr, error, false));
    ASSERT_NE(reader, nullptr) << std::hex << error.GetCode();
    CopyOut(*reader, m_tmp.Join("reader"));
    EXPECT_EQ(Testing::RunShell("cmp " + Q(m_tmp.Join("slice")) + " " + Q(m_tmp.Join("reader"))), 0);
  }
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Thrown([&] { slices->Value(); }).GetCode(), File::kEof);
  for (const auto& slice : impl.Slices())
    for (const std::string& name : {next})
      EXPECT_EQ(std::count(slice.begin(), slice.end(), W(name)), 0);
  slices->Reset();
  slices->Skip(1);
  EXPECT_TRUE(slices->IsValid());
  EXPECT_EQ(location->GetPlaceParameters().slice_index, earlier);

  // The whole archive reads as the reader reads it from its last volume.
  std::unique_ptr<ri_file> whole = data->OpenForRead();
  ASSERT_NE(whole, nullptr);
  CopyOut(*whole, m_tmp.Join("whole"));
  Common::Error error;
  std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(
      backupmedia::OpenMultiFileArchive(&dir, W(volumes.back()).c_str(), nullptr, error, true));
  ASSERT_NE(reader, nullptr);
  CopyOut(*reader, m_tmp.Join("reader"));
  EXPECT_EQ(Testing::RunShell("cmp " + Q(m_tmp.Join("whole")) + " " + Q(m_tmp.Join("reader"))), 0);

  // An archive whose first volume cannot be read has no slices.
  std::unique_ptr<Backup::Impl::StreamEnumerator> none = Data(location, "missing.kaf")->GetStreamsBySlices();
  EXPECT_FALSE(none->IsValid());
  EXPECT_EQ(Thrown([&] { none->Value(); }).GetCode(), File::kEof);
}

TEST_F(ArchiveDataTest, AMissingVolumeFillsTheNamesBeforeThePlacesCallbackIsAsked) {
  LocationRef location = Open();
  const ArchiveDataImpl* current = nullptr;
  auto own = std::make_unique<RecordingCallback>(&current);
  RecordingCallback* recorder = own.get();
  location->SetReadCallback(std::move(own));
  // The place's own answer to a gap would come first otherwise.
  Places::PlaceParameters parameters = location->GetPlaceParameters();
  parameters.SetUseDefaultMissedVolumeCallback(false);
  location->SetPlaceParameters(parameters);
  std::unique_ptr<ArchiveData> data = Data(location, m_a.back());
  current = &Impl(data);
  EXPECT_TRUE(current->VolumeNames().empty());
  Shell("mv loc/" + m_a[1] + " spare/");
  try {
    std::unique_ptr<ri_file> file = data->OpenForRead();
    if (file) CopyOut(*file, m_tmp.Join("out"));
  } catch (const Common::Error&) {
    // The place's callback gave up: the read fails, as it should.
  }
  ASSERT_FALSE(recorder->namesSeen.empty());
  EXPECT_EQ(recorder->kinds.front(), static_cast<unsigned int>(ArchiveCallback::kVolumeNeeded));
  const Backup::Impl::VolumeNameSet& seen = recorder->namesSeen.front();
  EXPECT_TRUE(seen.count(W(m_a[0])) && seen.count(W(m_a[2])));
  EXPECT_FALSE(seen.count(W(m_a[1])));

  // Forty archive data objects of one archive leave one link on the place.
  std::vector<std::unique_ptr<ArchiveData>> many;
  for (int i = 0; i < 40; ++i) many.push_back(Data(location, m_a[i % 3 == 1 ? 0 : 2]));
  auto* opened = dynamic_cast<Backup::FolderLocationProxy*>(location.get());
  ASSERT_NE(opened, nullptr);
  auto* base = dynamic_cast<Backup::Impl::LocationBase*>(opened->GetOpenedLocation().get());
  int links = 0;
  for (ArchiveCallback* link = base->GetReadCallback().get(); link;) {
    auto* impl = dynamic_cast<Backup::Impl::ArchiveCallbackImpl*>(link);
    if (!impl) break;
    ++links;
    link = impl->Previous().get();
  }
  EXPECT_EQ(links, 1);
  EXPECT_EQ(&Impl(many.back()).VolumeNames(), &current->VolumeNames());
  // Another archive gets a link of its own in front.
  std::unique_ptr<ArchiveData> b = Data(location, m_b[0]);
  auto* front = dynamic_cast<Backup::Impl::ArchiveCallbackImpl*>(base->GetReadCallback().get());
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(N(front->ArchiveName()), m_b[0]);
  EXPECT_NE(dynamic_cast<Backup::Impl::ArchiveCallbackImpl*>(front->Previous().get()), nullptr);
}

TEST_F(ArchiveDataTest, NoLinkOnACdRecorderAndALinkHandedBackIsKeptAsItIs) {
  auto place = std::make_shared<ScriptedPlace>("file://" + Loc(), Loc());
  place->driveType = 134;
  LocationRef location = Backup::Location::Open(place);
  std::unique_ptr<ArchiveData> onCd = Data(location, m_a[0]);
  EXPECT_EQ(place->GetReadCallback(), nullptr);

  LocationRef folder = Open();
  std::unique_ptr<ArchiveData> a = Data(folder, m_a[0]);
  auto link = std::make_unique<Backup::Impl::ArchiveCallbackImpl>(
      nullptr, nullptr, nullptr, W("other.kaf"), std::make_shared<Backup::Impl::VolumeNameSet>());
  link->Names()->insert(W("other2.kaf"));
  ArchiveCallback* given = link.get();
  std::unique_ptr<ArchiveCallback> wrapped = Impl(a).CreateCallbackWrapper(std::move(link));
  EXPECT_EQ(wrapped.get(), given);
  EXPECT_TRUE(Impl(a).VolumeNames().count(W("other2.kaf")));
}

TEST_F(ArchiveDataTest, WritingAndAppendingGoThroughThePlace) {
  LocationRef location = Open();
  MultiFileArchiveParameters parameters;
  parameters.splitSize = kSplit;
  std::unique_ptr<ArchiveData> fresh =
      location.QueryInterface<Backup::Impl::Location>()->CreateArchiveData(0, W("new.kaf"), false);
  {
    std::unique_ptr<o_file> out = fresh->OpenForWrite(parameters);
    ASSERT_NE(out, nullptr);
    const std::vector<unsigned char> bytes = Bytes(kSplit + 100, 13);
    unsigned long done = 0;
    out->Write(bytes.data(), static_cast<unsigned long>(bytes.size()), done);
    out->Flush();
    ASSERT_EQ(out->GetError().GetCode(), 0u);
  }
  const std::vector<std::string> written = Volumes("new");
  ASSERT_EQ(written.size(), 2u);
  std::unique_ptr<ArchiveData> again = Data(location, written[0]);
  EXPECT_EQ(again->Size(), StatSum(written));
  {
    std::unique_ptr<rio_file> out = again->OpenForAppend(parameters);
    ASSERT_NE(out, nullptr);
    out->SeekEnd(0);
    const std::vector<unsigned char> bytes = Bytes(500, 17);
    unsigned long done = 0;
    out->Write(bytes.data(), static_cast<unsigned long>(bytes.size()), done);
    out->Flush();
    ASSERT_EQ(out->GetError().GetCode(), 0u);
  }
  const std::vector<std::string> appended = Volumes("new");
  EXPECT_EQ(appended.size(), 3u);
  std::unique_ptr<ArchiveData> grown = Data(location, written[0]);
  EXPECT_EQ(grown->Size(), StatSum(appended));
  grown->GetStreamsBySlices();
  EXPECT_EQ(Impl(grown).Slices().size(), 2u);
}

TEST(ArchiveCallbacks, DiscoveryRunsOnlyForAMissingFileAndDelegationAnswers) {
  Testing::TempDir tmp;
  ASSERT_EQ(Testing::RunShell("cd " + Q(tmp.Path()) + " && touch a.kaf a2.kaf b.kaf notes.txt"), 0);
  auto names = std::make_shared<Backup::Impl::VolumeNameSet>();
  const Common::Error missing(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  Common::Error wrapped(COMMON_LOCATION, 0x40004, TEXT_FILE_READ_ERROR);
  wrapped.AddSuberror(missing);
  struct Case {
    unsigned int kind;
    Common::Error error;
    bool discovers;
  };
  const Case cases[] = {{ArchiveCallback::kVolumeNeeded, wrapped, true},
                        {ArchiveCallback::kVolumeClosed, missing, false},
                        {ArchiveCallback::kVolumeNeeded, Common::Error(COMMON_LOCATION, 0x40004, TEXT_FILE_READ_ERROR), false}};
  for (const Case& c : cases) {
    names->clear();
    Backup::Impl::ArchiveCallbackImpl callback(nullptr, nullptr, std::make_unique<posix_dir>(tmp.Path()),
                                               W("a.kaf"), names);
    callback.kind = c.kind;
    callback.error = c.error;
    callback.Process();
    EXPECT_EQ(!names->empty(), c.discovers);
    // Without a callback behind it, an error is answered with cancel.
    EXPECT_EQ(callback.answer, static_cast<unsigned int>(ArchiveCallback::kCancel));
  }
  EXPECT_EQ(*names, Backup::Impl::VolumeNameSet{});
  Backup::Impl::ArchiveCallbackImpl quiet(nullptr, nullptr, nullptr, W("a.kaf"), names);
  quiet.answer = ArchiveCallback::kGoOn;
  quiet.Process();
  EXPECT_EQ(quiet.answer, static_cast<unsigned int>(ArchiveCallback::kGoOn));
  // A missing volume without a root directory cannot be looked for.
  quiet.kind = ArchiveCallback::kVolumeNeeded;
  quiet.error = missing;
  const Common::Error error = Thrown([&] { quiet.Process(); });
  EXPECT_EQ(error.GetCode(), Backup::Impl::kInvalidArchiveDataCode);
  EXPECT_TRUE(error.Contains(File::kNotFound));
  // The discovery reports every archive file that begins with the base.
  names->clear();
  Backup::Impl::ArchiveCallbackImpl found(nullptr, nullptr, std::make_unique<posix_dir>(tmp.Path()), W("a.kaf"),
                                          names);
  found.kind = ArchiveCallback::kVolumeNeeded;
  found.error = missing;
  found.Process();
  EXPECT_EQ(*names, (Backup::Impl::VolumeNameSet{W("a.kaf"), W("a2.kaf")}));
}

}  // namespace archive_data_test
