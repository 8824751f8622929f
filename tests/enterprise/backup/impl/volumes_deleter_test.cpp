// Volume deletion in a folder written by the volume writer: archive A
// (backup1.kaf, backup2.kaf, backup3.KAF) among another archive that
// shares its stem (backup.kaf), copies of A's volumes under names that
// are no volume of it (Backup4.kaf, backupX.kaf, backup5.txt) and a
// foreign backup7.kaf. What stays is checked with ls and sha256sum; a
// volume that cannot be removed is made with chattr +i; the user is the
// scripted messenger behind the message adapter.

#include "enterprise/backup/impl/volumes_deleter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backup/archive_create.h"
#include "bravnik/messenger/adapter.h"
#include "common/text.h"
#include "enterprise/backup/impl/archive_data_impl.h"
#include "enterprise/backup/impl/location_factory_impl.h"
#include "file/unix/posix_dir.h"
#include "testing/recording_trace_sink.h"
#include "testing/scripted_messenger.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace volumes_deleter_test {

using Backup::Impl::ArchiveData;
using Backup::Impl::kCannotDeleteVolumeCode;
using Common::WString;
using LocationRef = Processor::ResultRef<Backup::Location>;
using Msg = Processor::Messenger;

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

std::string Text(const Common::Error& error) { return N(error.GetText()); }

// The user: each question goes through the message adapter to the scripted
// messenger, whose reply code comes back as the button's name.
class ScriptedUser : public Processor::InterfaceImpl<ScriptedUser, Progress::MessageCallback> {
 public:
  explicit ScriptedUser(std::vector<unsigned int> replies)
      : m_messenger(Processor::MakeRef<Testing::ScriptedMessenger>(std::move(replies))),
        m_adapter(Messenger::CreateBravnikMessenger(m_messenger.get())) {}
  std::string Message(Processor::SafeRef<Messenger::MessageParameters> parameters) override {
    return m_adapter->ShowMessage(parameters);
  }
  std::vector<Msg::ShowMessageParams> Asked() const { return m_messenger->Asked(); }

 private:
  Processor::AutoRef<Testing::ScriptedMessenger> m_messenger;
  Processor::AutoRef<Messenger::Messenger> m_adapter;
};

class VolumesDeleterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"ls", "sha256sum", "mv", "cp", "chattr", "mkdir"}), "");
    Shell("mkdir -p loc spare");
    WriteArchive("loc", "backup.kaf", 2 * kSplit + 5000);
    Shell("mv loc/backup3.kaf loc/backup3.KAF");
    Foreign("backup.kaf");
    Foreign("backup7.kaf");
    for (const char* copy : {"Backup4.kaf", "backupX.kaf", "backup5.txt"}) Shell("cp loc/backup2.kaf loc/" + Q(copy));
    ASSERT_EQ(Ls(), (std::set<std::string>{"backup.kaf", "backup1.kaf", "backup2.kaf", "backup3.KAF", "backup7.kaf",
                                           "Backup4.kaf", "backupX.kaf", "backup5.txt"}));
  }
  void TearDown() override { Testing::RunShell("chattr -i " + Q(m_tmp.Join("loc")) + "/* 2>/dev/null"); }

  static constexpr long long kSplit = 40000;

  void Shell(const std::string& command) {
    ASSERT_EQ(Testing::RunShell("cd " + Q(m_tmp.Path()) + " && " + command), 0) << command;
  }
  std::string Capture(const std::string& command) {
    return Testing::Capture("cd " + Q(m_tmp.Path()) + " && " + command);
  }
  void WriteArchive(const std::string& dir, const std::string& name, long long size) {
    posix_dir target(m_tmp.Join(dir));
    MultiFileArchiveParameters parameters;
    parameters.splitSize = kSplit;
    std::unique_ptr<o_file> out(
        CreateMultiFileArchive(&target, W(name).c_str(), static_cast<ArchiveCallback*>(nullptr), parameters));
    ASSERT_NE(out, nullptr);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 251 + name.size());
    unsigned long done = 0;
    out->Write(bytes.data(), static_cast<unsigned long>(bytes.size()), done);
    out->Flush();
    ASSERT_EQ(out->GetError().GetCode(), 0u);
  }
  void Foreign(const std::string& name) {
    Shell("rm -rf spare/* && mkdir -p spare");
    WriteArchive("spare", "x.kaf", 1000 + static_cast<long long>(name.size()));
    Shell("mv spare/*.kaf loc/" + Q(name));
  }
  std::set<std::string> Ls() {
    std::set<std::string> names;
    std::istringstream in(Capture("ls loc"));
    for (std::string line; std::getline(in, line);) names.insert(line);
    return names;
  }
  std::map<std::string, std::string> Sums() {
    std::map<std::string, std::string> sums;
    std::istringstream in(Capture("cd loc && sha256sum *"));
    for (std::string sum, name; in >> sum >> name;) sums[name] = sum;
    return sums;
  }
  std::unique_ptr<ArchiveData> Open(const std::string& name) {
    m_location = Backup::Location::Open(W("file://" + m_tmp.Join("loc")), false);
    return m_location.QueryInterface<Backup::Impl::Location>()->OpenArchiveData(W(name));
  }
  static std::size_t CountCode(const Testing::RecordingTraceSink& trace, Common::EventLevel level) {
    std::size_t n = 0;
    for (const Testing::RecordedEvent& e : trace.Events(level))
      if (e.error.GetCode() == kCannotDeleteVolumeCode) ++n;
    return n;
  }

  Testing::TempDir m_tmp;
  LocationRef m_location;
};

TEST_F(VolumesDeleterTest, DeleteRemovesOnlyTheFilesThatCarryTheArchivesId) {
  std::map<std::string, std::string> before = Sums();
  // Opened by its second volume: the whole archive goes.
  std::unique_ptr<ArchiveData> a = Open("backup2.kaf");
  EXPECT_EQ(a->Delete(nullptr).GetCode(), 0u);
  EXPECT_EQ(dynamic_cast<Backup::Impl::ArchiveDataImpl&>(*a).LastVolumeName(), W("backup1.kaf"));
  // The neighbour whose stem is A's base, the foreign volume and every copy
  // under a name that is no volume of A stay, untouched.
  for (const char* gone : {"backup1.kaf", "backup2.kaf", "backup3.KAF"}) before.erase(gone);
  EXPECT_EQ(Sums(), before);
}

TEST_F(VolumesDeleterTest, DeleteVolumesRemovesFromTheLastAndRefusesTheFirst) {
  std::unique_ptr<ArchiveData> a = Open("backup1.kaf");
  const std::map<std::string, std::string> before = Sums();
  // Nothing to do touches nothing.
  EXPECT_EQ(a->DeleteVolumes({}, nullptr).GetCode(), 0u);
  const Common::Error first = Thrown([&] { (void)a->DeleteVolumes({0, 3}, nullptr); });
  EXPECT_EQ(first.GetCode(), kCannotDeleteVolumeCode);
  EXPECT_EQ(Sums(), before);

  Testing::RecordingTraceSink trace;
  auto user = Processor::MakeRef<ScriptedUser>(std::vector<unsigned int>{});
  EXPECT_EQ(a->DeleteVolumes({1, 2}, user.get()).GetCode(), 0u);
  EXPECT_TRUE(user->Asked().empty());
  std::map<std::string, std::string> expected = before;
  expected.erase("backup2.kaf");
  expected.erase("backup3.KAF");
  EXPECT_EQ(Sums(), expected);
  EXPECT_EQ(dynamic_cast<Backup::Impl::ArchiveDataImpl&>(*a).LastVolumeName(), W("backup1.kaf"));
}

TEST_F(VolumesDeleterTest, LastVolumeNameFollowsTheHighestThatStays) {
  std::unique_ptr<ArchiveData> a = Open("backup1.kaf");
  EXPECT_EQ(a->DeleteVolumes({2}, nullptr).GetCode(), 0u);
  auto& impl = dynamic_cast<Backup::Impl::ArchiveDataImpl&>(*a);
  EXPECT_EQ(impl.LastVolumeName(), W("backup2.kaf"));
  EXPECT_EQ(Ls().count("backup3.KAF"), 0u);
  EXPECT_EQ(Ls().count("backup2.kaf"), 1u);
}

TEST_F(VolumesDeleterTest, RetryAsksAgainAndIgnoreLeavesOneWarning) {
  Shell("chattr +i loc/backup2.kaf");
  Testing::RecordingTraceSink trace;
  auto user = Processor::MakeRef<ScriptedUser>(
      std::vector<unsigned int>{Msg::kButtonRetry, Msg::kButtonRetry, Msg::kButtonIgnore});
  std::unique_ptr<ArchiveData> a = Open("backup1.kaf");
  EXPECT_EQ(a->Delete(user.get()).GetCode(), 0u);  // the user chose to leave it
  const std::vector<Msg::ShowMessageParams> asked = user->Asked();
  ASSERT_EQ(asked.size(), 3u);
  for (const Msg::ShowMessageParams& q : asked) {
    EXPECT_EQ(q.code, kCannotDeleteVolumeCode);
    EXPECT_EQ(q.flags, 0x614u);
    EXPECT_EQ(q.details.ToUtf8(), "backup2.kaf");
  }
  EXPECT_EQ(CountCode(trace, Common::kEventDebug), 3u);  // one per failed attempt
  EXPECT_EQ(CountCode(trace, Common::kEventWarning), 1u);
  EXPECT_EQ(Ls().count("backup2.kaf"), 1u);
  EXPECT_EQ(Ls().count("backup1.kaf") + Ls().count("backup3.KAF"), 0u);
}

TEST_F(VolumesDeleterTest, IgnoreAllAsksOnceAndTheEndListsEveryVolumeGivenUpInOrder) {
  Shell("chattr +i loc/backup2.kaf loc/backup3.KAF");
  Testing::RecordingTraceSink trace;
  auto user = Processor::MakeRef<ScriptedUser>(std::vector<unsigned int>{Msg::kButtonIgnoreAll});
  std::unique_ptr<ArchiveData> a = Open("backup1.kaf");
  EXPECT_EQ(a->DeleteVolumes({1, 2}, user.get()).GetCode(), 0u);
  EXPECT_EQ(user->Asked().size(), 1u);
  std::vector<std::string> warnings;
  for (const Testing::RecordedEvent& e : trace.Events(Common::kEventWarning))
    if (e.error.GetCode() == kCannotDeleteVolumeCode) warnings.push_back(Text(e.error));
  ASSERT_EQ(warnings.size(), 1u);
  // The third volume was tried first.
  EXPECT_NE(warnings[0].find("backup3.KAF, backup2.kaf"), std::string::npos) << warnings[0];
  EXPECT_EQ(Ls().count("backup1.kaf"), 1u);
}

TEST_F(VolumesDeleterTest, AVolumeThatStaysWithoutTheUsersChoiceIsReported) {
  Shell("chattr +i loc/backup3.KAF");
  {
    // Nobody to ask: one attempt, no warning, and the error names it.
    Testing::RecordingTraceSink trace;
    std::unique_ptr<ArchiveData> a = Open("backup1.kaf");
    const Common::Error error = a->Delete(nullptr);
    EXPECT_EQ(error.GetCode(), kCannotDeleteVolumeCode);
    EXPECT_NE(Text(error).find("backup3.KAF"), std::string::npos) << Text(error);
    EXPECT_EQ(CountCode(trace, Common::kEventDebug), 1u);
    EXPECT_EQ(CountCode(trace, Common::kEventWarning), 0u);
    EXPECT_EQ(Ls().count("backup2.kaf"), 0u);
  }
  {
    // A user who closes the question without a button; the volume left
    // names the archive.
    auto user = Processor::MakeRef<ScriptedUser>(std::vector<unsigned int>{});
    std::unique_ptr<ArchiveData> a = Open("backup3.KAF");
    const Common::Error error = a->DeleteVolumes({2}, user.get());
    EXPECT_EQ(user->Asked().size(), 1u);
    EXPECT_NE(Text(error).find("backup3.KAF"), std::string::npos) << Text(error);
    EXPECT_EQ(Ls().count("backup3.KAF"), 1u);
  }
}

}  // namespace volumes_deleter_test
