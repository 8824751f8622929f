// The disc archive writer over the fake recorder: an archive written as a
// disc session and read back from the disc's mounted volume, an append
// that adds a session carrying the earlier one, the writer's states, the
// fifo report, and the entry points' callbacks.

#include "backup/cdrecord/cd_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "backup/appender.h"
#include "backup/multi_reader.h"
#include "backup/volume_ioctl.h"
#include "file/buffered_file.h"
#include "file/delegate.h"
#include "file/file_error.h"
#include "file/unix/mountable.h"
#include "file/unix/unix_tree.h"
#include "testing/data_dir.h"
#include "tests/backup/cdrecord/fake_drive.h"

namespace cd_writer_test {

using backupmedia::CDRArchiveWriter;
using Testing::Quote;

Common::WString W(const std::string& text) { return Common::Utf8ToWString(text); }

std::string Bytes(std::size_t n, unsigned seed) {
  std::string data(n, '\0');
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return data;
}

// The disc's mounted volume: a folder the fake fills from the last session;
// it unmounts on request (and counts how often it was asked).
int g_dismounts = 0;
bool g_refuse = false;
class MountedDisc : public rio_dir_delegate {
 public:
  using rio_dir_delegate::rio_dir_delegate;
  void IOCTL(ioctl_argument& request) override {
    if (request.code == kIoctlMountDismount) {
      ++g_dismounts;
      if (g_refuse) {
        SetError(Common::Error(COMMON_LOCATION, File::kDeviceBusy, TEXT_FILE_DEVICE_BUSY));
      } else {
        ClearError();
      }
      return;
    }
    rio_dir_delegate::IOCTL(request);
  }
};

rio_dir* OpenMounted(const unsigned short* name) {
  rio_dir* dir = GUIFiles()->OpenDir(name);
  return dir ? new MountedDisc(dir) : nullptr;
}

class CountingCallback : public ArchiveCallback {
 public:
  explicit CountingCallback(bool* deleted = nullptr) : m_deleted(deleted) {}
  ~CountingCallback() override {
    if (m_deleted) *m_deleted = true;
  }
  void Process() override {
    volumes.push_back(volumeNumber);
    answer = kGoOn;
    error = Common::Error();
  }
  std::vector<unsigned long long> volumes;

 private:
  bool* m_deleted;
};

class DiscArchive : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"python3", "xorriso", "isoinfo"}), "");
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(m_fake.Drive() + "/mounted")), 0);
    backupmedia::SetRecorderDirectoryOpenerForTesting(OpenMounted);
    g_dismounts = 0;
    g_refuse = false;
  }
  void TearDown() override { backupmedia::SetRecorderDirectoryOpenerForTesting(nullptr); }
  RecorderInfo Recorder(bool withDirectory = true) const {
    RecorderInfo info = m_fake.Recorder();
    if (withDirectory) {
      const Common::WString name = W(m_fake.Drive() + "/mounted");
      std::copy(name.begin(), name.end(), info.name);
    }
    return info;
  }
  // The archive read back from the disc's mounted volume.
  std::string ReadBack(const std::string& base) {
    std::unique_ptr<rio_dir> dir(GUIFiles()->OpenDir(W(m_fake.Drive() + "/mounted").c_str()));
    if (!dir) return "no folder";
    Common::Error error;
    const Common::WString name = W(base);
    std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(
        backupmedia::OpenMultiFileArchive(dir.get(), name.c_str(), nullptr, error, true));
    if (!reader) return "open failed " + std::to_string(error.GetCode());
    std::string out(static_cast<std::size_t>(reader->Size()), '\0');
    unsigned long done = 0;
    reader->Read(out.data(), static_cast<unsigned long>(out.size()), done);
    out.resize(done);
    return out;
  }
  Testing::FakeDrive m_fake{R"({"capacity": 40000, "gap": 200})"};
};

TEST_F(DiscArchive, AnArchiveBecomesASessionAndAnAppendAddsOneCarryingIt) {
  const std::string first = Bytes(3 << 20, 1), second = Bytes(1 << 20, 2);
  auto* callback = new CountingCallback;
  std::unique_ptr<backupmedia::MultiFileArchiveWriter> writer(
      CreateCDROMArchive(Recorder(), W("arc.kst").c_str(), callback, false, nullptr));
  ASSERT_TRUE(writer);
  unsigned long done = 0;
  writer->Write(first.data(), static_cast<unsigned long>(first.size()), done);
  ASSERT_EQ(done, first.size());
  writer->Flush();
  ASSERT_FALSE(writer->IsErrorPending()) << std::hex << writer->PeekError().GetCode();
  writer.reset();
  EXPECT_NE(m_fake.Runs().find("-tao -multi -data -"), std::string::npos);
  EXPECT_GT(g_dismounts, 0);
  EXPECT_TRUE(ReadBack("arc.kst") == first);

  // The append: a second session whose tree holds both volumes.
  Common::Error error;
  std::unique_ptr<backupmedia::MultiFileArchiveAppender> appender(
      AppendCDROMArchive(Recorder(), W("arc.kst").c_str(), static_cast<ArchiveCallback*>(nullptr),
                         new CountingCallback, false, error));
  ASSERT_TRUE(appender) << std::hex << error.GetCode();
  EXPECT_EQ(appender->Size(), static_cast<long long>(first.size()));
  appender->SeekEnd(0);
  appender->Write(second.data(), static_cast<unsigned long>(second.size()), done);
  ASSERT_EQ(done, second.size());
  appender->Flush();
  ASSERT_FALSE(appender->IsErrorPending()) << std::hex << appender->PeekError().GetCode();
  appender.reset();
  // Both sessions are on the disc, the second listing the first's volume.
  std::uint32_t previous = 0, next = 0;
  backupmedia::CDRWriter drive(m_fake.Recorder());
  drive.GetMultisessionInfo(previous, next);
  EXPECT_GT(previous, 0u);
  const std::string listing =
      Testing::Capture("isoinfo -T " + std::to_string(previous) + " -J -l -i " + Quote(m_fake.Disc()) + " 2>&1");
  EXPECT_NE(listing.find("arc.kst"), std::string::npos) << listing;
  const std::string whole = ReadBack("arc.kst");
  ASSERT_GE(whole.size(), first.size() + second.size()) << listing;
  EXPECT_TRUE(whole.substr(0, first.size()) == first);
  EXPECT_TRUE(whole.substr(whole.size() - second.size()) == second);
}

// Records what the writer asks of the caller's files for each disc.
class RecordingFiles : public backupmedia::AddFilesToCDImageCallBack {
 public:
  explicit RecordingFiles(std::vector<std::string>& log) : m_log(log) {}
  bool IsFreshDiscRequired(std::uint32_t disc) override {
    m_log.push_back("fresh " + std::to_string(disc));
    return false;
  }
  Common::Error AddFiles(CDImageBuilderISO* builder, std::uint32_t disc, bool first) override {
    m_log.push_back("add " + std::to_string(disc) + (first ? " first" : ""));
    const std::string text = "disc " + std::to_string(disc) + "\n";
    char* bytes = new char[text.size()];
    std::memcpy(bytes, text.data(), text.size());
    builder->AddFile(new buf_ifile<char>(bytes, static_cast<long long>(text.size()), bytes),
                     W("readme-" + std::to_string(disc) + ".txt").c_str());
    return Common::Error();
  }

 private:
  std::vector<std::string>& m_log;
};

TEST_F(DiscArchive, AnArchiveLargerThanADiscGoesOnToTheNextDiscWithItsNumber) {
  m_fake.SetState(R"({"capacity": 2200, "gap": 100})");
  const std::string data = Bytes(5 << 20, 3);
  std::vector<std::string> asked;
  int disc = 1;
  // Each request for a further volume takes the full disc out and puts a
  // blank one in.
  class SwappingCallback : public ArchiveCallback {
   public:
    SwappingCallback(Testing::FakeDrive& fake, int& disc) : m_fake(fake), m_disc(disc) {}
    void Process() override {
      answer = kGoOn;
      error = Common::Error();
      if (kind != kVolumeNeeded || volumeNumber < 2) return;
      Testing::RunShell("mv " + Quote(m_fake.Disc()) + " " + Quote(m_fake.Join("disc" + std::to_string(m_disc))) +
                        " && : > " + Quote(m_fake.Disc()));
      m_fake.SetState(R"({"capacity": 2200, "gap": 100})");
      ++m_disc;
    }

   private:
    Testing::FakeDrive& m_fake;
    int& m_disc;
  };
  std::unique_ptr<backupmedia::MultiFileArchiveWriter> writer(CreateCDROMArchive(
      Recorder(false), W("arc.kst").c_str(), new SwappingCallback(m_fake, disc), false, new RecordingFiles(asked)));
  ASSERT_TRUE(writer);
  unsigned long done = 0;
  writer->Write(data.data(), static_cast<unsigned long>(data.size()), done);
  EXPECT_EQ(done, data.size());
  writer->Flush();
  ASSERT_FALSE(writer->IsErrorPending()) << std::hex << writer->PeekError().GetCode();
  writer.reset();
  ASSERT_GE(disc, 2);
  // Every disc was asked about with its own number.
  std::vector<std::string> expected;
  for (int d = 1; d <= disc; ++d) {
    expected.push_back("fresh " + std::to_string(d));
    expected.push_back("add " + std::to_string(d) + " first");
  }
  EXPECT_EQ(asked, expected);
  Testing::RunShell("mv " + Quote(m_fake.Disc()) + " " + Quote(m_fake.Join("disc" + std::to_string(disc))));
  // Each disc holds its volume and the caller's file; together the volumes
  // are the archive.
  const std::string all = m_fake.Join("all");
  Testing::RunShell("mkdir -p " + Quote(all));
  for (int d = 1; d <= disc; ++d) {
    const std::string image = m_fake.Join("disc" + std::to_string(d));
    const std::string listing = Testing::Capture("isoinfo -J -l -i " + Quote(image) + " 2>&1");
    EXPECT_NE(listing.find("readme-" + std::to_string(d) + ".txt"), std::string::npos) << listing;
    EXPECT_EQ(Testing::RunShell("cd " + Quote(all) + " && xorriso -osirrox on -indev stdio:" + Quote(image) +
                                " -extract_l / . -- >/dev/null 2>&1 || xorriso -osirrox on -indev stdio:" +
                                Quote(image) + " -extract / " + Quote(all) + " >/dev/null 2>&1"),
              0);
  }
  std::unique_ptr<rio_dir> dir(GUIFiles()->OpenDir(W(all).c_str()));
  Common::Error error;
  std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(
      backupmedia::OpenMultiFileArchive(dir.get(), W("arc.kst").c_str(), nullptr, error, true));
  ASSERT_TRUE(reader) << std::hex << error.GetCode() << Testing::Capture("ls -la " + Quote(all));
  std::string back(static_cast<std::size_t>(reader->Size()), '\0');
  reader->Read(back.data(), static_cast<unsigned long>(back.size()), done);
  EXPECT_TRUE(back == data);
}

TEST_F(DiscArchive, WriterStates) {
  {
    SCOPED_TRACE("an empty CD-R is the first session");
    CDRArchiveWriter writer(Recorder(), nullptr);
    writer.OpenSession();
    EXPECT_FALSE(writer.IsErrorPending());
    EXPECT_EQ(writer.GetState(), CDRArchiveWriter::kSessionOpen);
    EXPECT_EQ(writer.SessionStart(), 0u);
    // A minimum over the room left cannot be created.
    EXPECT_EQ(writer.Create(W("v").c_str(), 41000ll * 2048, 50000ll * 2048), nullptr);
    EXPECT_EQ(writer.GetError().GetCode(), File::kCreateError);
    // An unchanged tree would cost a session of its own to rename in.
    EXPECT_TRUE(writer.RenameIsExpensive());
    writer.Builder()->AddFile(new buf_ifile<char>("x", 1), W("x").c_str());
    writer.Builder()->modified = true;
    EXPECT_FALSE(writer.RenameIsExpensive());
  }
  {
    SCOPED_TRACE("a full CD falls back to the folder, or is full without one");
    m_fake.SetState(R"({"capacity": 40000, "sessions": [[0, 39500]], "next": 39700})");
    CDRArchiveWriter writer(Recorder(), nullptr);
    writer.OpenSession();
    EXPECT_FALSE(writer.IsErrorPending());
    EXPECT_EQ(writer.GetState(), CDRArchiveWriter::kDirectoryMode);
    CDRArchiveWriter bare(Recorder(false), nullptr);
    bare.OpenSession();
    EXPECT_EQ(bare.GetError().GetCode(), File::kDiskFull);
  }
  {
    SCOPED_TRACE("a volume that cannot be unmounted: device busy on format");
    g_refuse = true;
    CDRArchiveWriter writer(Recorder(), nullptr);
    writer.FormatDisk();
    EXPECT_EQ(writer.GetError().GetCode(), File::kDeviceBusy);
    g_refuse = false;
  }
  {
    SCOPED_TRACE("a failed blank: a fresh disc never falls back to the folder");
    m_fake.SetState(R"({"capacity": 40000, "fail": ["blank"]})");
    CDRArchiveWriter writer(Recorder(), nullptr);
    writer.FormatDisk();
    EXPECT_EQ(writer.GetError().GetCode(), File::kDiskFull);
    EXPECT_EQ(writer.GetState(), CDRArchiveWriter::kIdle);
  }
  {
    SCOPED_TRACE("a fifo at 12 % with BURN-Free off pads 1 MiB once");
    CDRArchiveWriter writer(Recorder(), nullptr);
    writer.ScanReportLine("Track 01:    2 of   10 MB written (fifo  12%) [buf  99%].");
    EXPECT_EQ(writer.PaddingSize(), 0x100000u);
    EXPECT_EQ(writer.PaddingSize(), 0u);
    writer.ScanReportLine("BURN-Free is ON.");
    writer.ScanReportLine("Track 01:    3 of   10 MB written (fifo  10%) [buf  99%].");
    EXPECT_EQ(writer.PaddingSize(), 0u);
  }
}

TEST_F(DiscArchive, EntryPointsTakeOverTheirCallbacks) {
  bool readDeleted = false, writeDeleted = false;
  Common::Error error;
  EXPECT_EQ(AppendCDROMArchive(Recorder(false), W("arc.kst").c_str(), new CountingCallback(&readDeleted),
                               new CountingCallback(&writeDeleted), false, error),
            nullptr);
  EXPECT_EQ(error.GetCode(), File::kOpenError);
  EXPECT_TRUE(readDeleted);
  EXPECT_TRUE(writeDeleted);

  // The chain notes the volume number before the caller's callback sees
  // the request; without a next callback it answers nothing.
  CDRArchiveWriter writer(Recorder(), nullptr);
  std::unique_ptr<ArchiveCallback> lone(writer.GetCallback(static_cast<ArchiveCallback*>(nullptr)));
  lone->volumeNumber = 3;
  lone->answer = 77;
  lone->Process();
  EXPECT_EQ(writer.DiscNumber(), 3u);
  EXPECT_EQ(lone->answer, 77u);
  auto* counting = new CountingCallback;
  std::unique_ptr<ArchiveCallback> chained(writer.GetCallback(counting));
  chained->volumeNumber = 5;
  chained->Process();
  EXPECT_EQ(writer.DiscNumber(), 5u);
  EXPECT_EQ(counting->volumes, std::vector<unsigned long long>{5});
}


// An archive and two appends on one CD: three sessions, each a volume, each
// session's tree carrying every earlier volume; the archive read back from
// the last session is the three writes in order, each followed by the
// padding of its volume's end.
TEST_F(DiscArchive, AnArchiveAndTwoAppendsAreThreeSessionsOfOneDisc) {
  ASSERT_EQ(Testing::MissingPrograms({"jq"}), "");
  const std::string parts[3] = {Bytes(700 << 10, 11), Bytes(300 << 10, 12), Bytes(123457, 13)};
  {
    std::unique_ptr<backupmedia::MultiFileArchiveWriter> writer(
        CreateCDROMArchive(Recorder(), W("arc.kst").c_str(), new CountingCallback, false, nullptr));
    ASSERT_TRUE(writer);
    unsigned long done = 0;
    writer->Write(parts[0].data(), static_cast<unsigned long>(parts[0].size()), done);
    writer->Flush();
    ASSERT_FALSE(writer->IsErrorPending()) << std::hex << writer->PeekError().GetCode();
  }
  for (int i = 1; i < 3; ++i) {
    Common::Error error;
    std::unique_ptr<backupmedia::MultiFileArchiveAppender> appender(
        AppendCDROMArchive(Recorder(), W("arc.kst").c_str(), static_cast<ArchiveCallback*>(nullptr),
                           new CountingCallback, false, error));
    ASSERT_TRUE(appender) << std::hex << error.GetCode();
    appender->SeekEnd(0);
    unsigned long done = 0;
    appender->Write(parts[i].data(), static_cast<unsigned long>(parts[i].size()), done);
    appender->Flush();
    ASSERT_FALSE(appender->IsErrorPending()) << std::hex << appender->PeekError().GetCode();
  }
  // Three sessions, each the room of one volume.
  std::istringstream starts(Testing::Capture("jq -r '.sessions[][0]' " + Quote(m_fake.Drive() + "/state.json")));
  std::vector<std::string> sessions;
  for (std::string s; starts >> s;) sessions.push_back(s);
  ASSERT_EQ(sessions.size(), 3u) << m_fake.State();
  const std::string names[3] = {"arc.kst", "arc2.kst", "arc3.kst"};
  const std::string mounted = m_fake.Drive() + "/mounted/";
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE("session " + sessions[k]);
    const std::string view = "isoinfo -T " + sessions[k] + " -J -i " + Quote(m_fake.Disc());
    const std::string listing = Testing::Capture(view + " -l 2>&1");
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(listing.find(" " + names[j]) != std::string::npos, j <= k) << names[j] << "\n" << listing;
      // An earlier volume is carried unchanged: the session's copy equals
      // the last session's, which the drive's mounted folder holds.
      if (j <= k) {
        EXPECT_EQ(Testing::RunShell(view + " -x /" + names[j] + " | cmp - " + Quote(mounted + names[j])), 0) << names[j];
      }
    }
  }
  EXPECT_TRUE(ReadBack("arc.kst") == parts[0] + parts[1] + parts[2]);
}

// The same on a DVD, whose archive volumes are listed only in each
// session's UDF tree: an archive and an append are two sessions, udfinfo
// reads each (through the anchor at its last sector), each session's UDF
// tree holds every volume written so far, unchanged, and the archive read
// back from the last session's tree is both writes in order.
TEST_F(DiscArchive, OnADvdEachSessionsUdfTreeCarriesTheEarlierVolumes) {
  ASSERT_EQ(Testing::MissingPrograms({"jq", "udfinfo"}), "");
  m_fake.SetState(R"({"kind": "dvd", "capacity": 60000})");
  const std::string parts[2] = {Bytes(700 << 10, 21), Bytes(300 << 10, 22)};
  {
    std::unique_ptr<backupmedia::MultiFileArchiveWriter> writer(
        CreateCDROMArchive(Recorder(), W("arc.kst").c_str(), new CountingCallback, false, nullptr));
    ASSERT_TRUE(writer);
    unsigned long done = 0;
    writer->Write(parts[0].data(), static_cast<unsigned long>(parts[0].size()), done);
    writer->Flush();
    ASSERT_FALSE(writer->IsErrorPending()) << std::hex << writer->PeekError().GetCode();
  }
  {
    Common::Error error;
    std::unique_ptr<backupmedia::MultiFileArchiveAppender> appender(
        AppendCDROMArchive(Recorder(), W("arc.kst").c_str(), static_cast<ArchiveCallback*>(nullptr),
                           new CountingCallback, false, error));
    ASSERT_TRUE(appender) << std::hex << error.GetCode();
    appender->SeekEnd(0);
    unsigned long done = 0;
    appender->Write(parts[1].data(), static_cast<unsigned long>(parts[1].size()), done);
    appender->Flush();
    ASSERT_FALSE(appender->IsErrorPending()) << std::hex << appender->PeekError().GetCode();
  }
  EXPECT_NE(m_fake.Runs().find("growisofs"), std::string::npos);
  std::istringstream bounds(
      Testing::Capture("jq -r '.sessions[] | \"\\(.[0]) \\(.[1])\"' " + Quote(m_fake.Drive() + "/state.json")));
  std::vector<std::pair<unsigned long, unsigned long>> sessions;
  for (unsigned long a = 0, b = 0; bounds >> a >> b;) sessions.emplace_back(a, b);
  ASSERT_EQ(sessions.size(), 2u) << m_fake.State();
  const std::string names[2] = {"arc.kst", "arc2.kst"};
  const std::string mounted = m_fake.Drive() + "/mounted/";
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE("session " + std::to_string(sessions[k].first));
    const std::string info =
        Testing::Capture("udfinfo --startblock=" + std::to_string(sessions[k].first) + " --lastblock=" +
                         std::to_string(sessions[k].second - 1) + " " + Quote(m_fake.Disc()) + " 2>/dev/null");
    EXPECT_NE(info.find("numfiles=" + std::to_string(k + 1) + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("udfrev=1.02\n"), std::string::npos) << info;
    const std::string tree = m_fake.Join("session" + std::to_string(k));
    ASSERT_EQ(Testing::RunShell("python3 " + Quote(Testing::SourcePath("tests/backup/cdimage/check-udf-tags")) + " " +
                                Quote(m_fake.Disc()) + " " + std::to_string(sessions[k].second - 1) + " --extract " +
                                Quote(tree) + " >/dev/null"),
              0);
    for (std::size_t j = 0; j < 2; ++j) {
      const std::string copy = tree + "/" + names[j];
      if (j > k) {
        EXPECT_NE(Testing::RunShell("test -e " + Quote(copy)), 0) << names[j];
      } else {
        EXPECT_EQ(Testing::RunShell("cmp " + Quote(copy) + " " + Quote(mounted + names[j])), 0) << names[j];
      }
    }
  }
  EXPECT_TRUE(ReadBack("arc.kst") == parts[0] + parts[1]);
}

}  // namespace cd_writer_test
