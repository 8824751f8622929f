// The disc archive writer over the fake recorder: an archive written as a
// disc session and read back from the disc's mounted volume, an append
// that adds a session carrying the earlier one, the writer's states, the
// fifo report, and the entry points' callbacks.

#include "backup/cdrecord/cd_writer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <algorithm>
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
  std::string ReadBack(const std::string& base) { return ReadArchive(m_fake.Drive() + "/mounted", base); }
  // The stream of the archive `base` whose volumes lie in `folder`.
  static std::string ReadArchive(const std::string& folder, const std::string& base) {
    std::unique_ptr<rio_dir> dir(GUIFiles()->OpenDir(W(folder).c_str()));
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


// The host tool's archive of a VM disk made by make-vm-disk, with `points`
// points in time (each later one over a changed disk), carried onto the
// disc as it grows: its first point through CreateCDROMArchive, each later
// one through AppendCDROMArchive, one session each. `local` is the folder of
// the host's own archive; the answer is the archive's stream, or empty
// after a failure.
class HostArchiveOnDisc : public DiscArchive {
 protected:
  // `piece`: the size of each write; `extra`: bytes of random data put
  // into the machine's FAT partition, to make the archive larger. With
  // `throughHost` (the piece is then the tool's) the host tool itself
  // records each point onto the disc, its disc script logging every
  // request into `requests`.
  std::string Carry(int points, std::size_t piece = 65536, std::size_t extra = 0, bool throughHost = false) {
    const std::string vm = m_fake.Join("vm");
    EXPECT_EQ(Testing::MissingPrograms({"jq", "cmp", "sfdisk", "mkfs.fat", "mkfs.ext4", "mcopy"}), "");
    EXPECT_EQ(Testing::RunShell("mkdir -p " + Quote(local) + " && " +
                                Quote(std::string(KESTROM_EXAMPLES_DIR) + "/make-vm-disk") + " " + Quote(vm + "/") +
                                " >/dev/null 2>&1"),
              0);
    if (extra != 0) {
      EXPECT_EQ(Testing::RunShell("head -c " + std::to_string(extra) + " /dev/urandom >" + Quote(vm + "/extra.bin") +
                                  " && mcopy -i " + Quote(vm + "/vm-disk.img@@1M") + " " + Quote(vm + "/extra.bin") +
                                  " ::extra.bin"),
                0);
    }
    std::string written;
    for (int point = 1; point <= points; ++point) {
      SCOPED_TRACE("point " + std::to_string(point));
      if (point > 1 && Testing::RunShell("printf 'point %d' " + std::to_string(point) + " | dd of=" +
                                         Quote(vm + "/vm-disk.img") +
                                         " bs=1 seek=$((40 * 1048576)) conv=notrunc status=none") != 0)
        return "";
      const std::string disc = !throughHost ? std::string()
                                            : " --disc " + Quote(m_fake.Drive()) + " --disc-mounted " +
                                                  Quote(m_fake.Drive() + "/mounted") + " --disc-programs " +
                                                  Quote(m_fake.Programs()) + " --disc-script " + Quote(Script());
      if (Testing::RunShell(host + " backup " + std::string(point > 1 ? "--append" : "") + disc + " " +
                            Quote(local + "/vm.kst") + " " + Quote(vm + "/vm-disk.img") + " >" +
                            Quote(m_fake.Join("host.log")) + " 2>&1") != 0) {
        ADD_FAILURE() << "the host backup failed\n" << Testing::Capture("cat " + Quote(m_fake.Join("host.log")));
        return "";
      }
      const std::string stream = ReadArchive(local, "vm.kst");
      // A point is added at the stream's end: what the disc holds stays.
      if (stream.size() <= written.size() || stream.compare(0, written.size(), written) != 0) {
        ADD_FAILURE() << "the new point does not extend the stream";
        return "";
      }
      if (throughHost) {
        written = stream;
        continue;
      }
      const std::string added = stream.substr(written.size());
      unsigned long done = 0;
      Common::Error error;
      if (point == 1) {
        std::unique_ptr<backupmedia::MultiFileArchiveWriter> writer(
            CreateCDROMArchive(Recorder(), W("vm.kst").c_str(), new CountingCallback, false, nullptr));
        if (!writer) return "";
        WriteInPieces(*writer, added, piece, done);
        writer->Flush();
        error = writer->GetError();
      } else {
        std::unique_ptr<backupmedia::MultiFileArchiveAppender> appender(
            AppendCDROMArchive(Recorder(), W("vm.kst").c_str(), static_cast<ArchiveCallback*>(nullptr),
                               new CountingCallback, false, error));
        if (!appender) {
          ADD_FAILURE() << "no appender: " << std::hex << error.GetCode();
          return "";
        }
        appender->SeekEnd(0);
        WriteInPieces(*appender, added, piece, done);
        appender->Flush();
        error = appender->GetError();
      }
      if (error.Failed() || done != added.size()) {
        ADD_FAILURE() << "the disc write failed: " << std::hex << error.GetCode() << "\n" << m_fake.Runs();
        return "";
      }
      written = stream;
    }
    return written;
  }
  // The host tool's disc script: notes each request and goes on.
  std::string Script() {
    const std::string script = m_fake.Join("disc-script");
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" >>" << Quote(requests) << "\n";
    Testing::RunShell("chmod +x " + Quote(script));
    return script;
  }
  std::string Requests() const { return Testing::Capture("cat " + Quote(requests) + " 2>/dev/null"); }
  // In pieces of 64 KiB, as a backup hands its chunks over, a small
  // archive stays in the writer's cache until its end is known; a larger
  // piece or archive opens the volume before that.
  template <class Out>
  static void WriteInPieces(Out& out, const std::string& data, std::size_t piece, unsigned long& done) {
    done = 0;
    for (std::size_t at = 0; at < data.size() && !out.IsErrorPending();) {
      unsigned long n = 0;
      out.Write(data.data() + at, static_cast<unsigned long>(std::min(piece, data.size() - at)), n);
      if (n == 0) break;
      at += n;
      done += n;
    }
  }
  // Session starts and ends as the drive recorded them.
  std::vector<std::pair<std::string, std::string>> Sessions() const {
    std::istringstream bounds(
        Testing::Capture("jq -r '.sessions[] | \"\\(.[0]) \\(.[1])\"' " + Quote(m_fake.Drive() + "/state.json")));
    std::vector<std::pair<std::string, std::string>> sessions;
    for (std::string a, b; bounds >> a >> b;) sessions.emplace_back(a, b);
    return sessions;
  }
  // The copy taken off the disc in `disc` reads as the local archive: the
  // same points in time, and the same disk image of each.
  void ExpectReadAsLocal(const std::string& disc, int points) {
    const std::string listing = " | jq -c '[.points[] | {point, state, disks: [.disks[] | {sectors, sector_size}]}]'";
    const std::string theirs = Testing::Capture(host + " info --json " + Quote(disc + "/vm.kst") + " 2>/dev/null" + listing);
    EXPECT_EQ(theirs, Testing::Capture(host + " info --json " + Quote(local + "/vm.kst") + " 2>/dev/null" + listing));
    EXPECT_NE(theirs.find("{\"point\":" + std::to_string(points) + ","), std::string::npos) << theirs;
    for (int point = 1; point <= points; ++point) {
      const std::string p = std::to_string(point);
      EXPECT_EQ(Testing::RunShell(host + " read --pit " + p + " " + Quote(disc + "/vm.kst") + " " +
                                  Quote(m_fake.Join("disc" + p + ".img")) + " >/dev/null 2>&1 && " + host +
                                  " read --pit " + p + " " + Quote(local + "/vm.kst") + " " +
                                  Quote(m_fake.Join("local" + p + ".img")) + " >/dev/null 2>&1 && cmp " +
                                  Quote(m_fake.Join("disc" + p + ".img")) + " " + Quote(m_fake.Join("local" + p + ".img"))),
                0)
          << "point " << p;
    }
  }
  // A fake DVD, whose sessions carry UDF.
  void UseDvd() {
    ASSERT_EQ(Testing::MissingPrograms({"udfinfo"}), "");
    m_fake.SetState(R"({"kind": "dvd", "capacity": 60000})");
  }
  // What each DVD session holds, from the recorder's runs: a point's
  // session, whose length the recorder was told when the archive's length
  // was fixed before it started, or the closing session that follows a
  // streamed one and lists its archive in the ISO 9660 and Joliet trees.
  struct DvdSession {
    std::string start, end;
    bool told = false;
    bool closing = false;
    std::size_t volumes = 0;  // listed in UDF
    std::size_t inJoliet = 0;  // listed in ISO 9660 and Joliet
  };
  std::vector<DvdSession> DvdSessions(std::size_t points) {
    const auto bounds = Sessions();
    std::vector<bool> told;
    std::istringstream runs(m_fake.Runs());
    for (std::string line; std::getline(runs, line);)
      if (line.rfind("growisofs", 0) == 0 && line.find("-dry-run") == std::string::npos)
        told.push_back(line.find(",tracksize=") != std::string::npos);
    EXPECT_EQ(told.size(), bounds.size()) << m_fake.Runs();
    std::vector<DvdSession> plan;
    std::size_t volumes = 0;
    for (std::size_t k = 0; k < bounds.size() && k < told.size(); ++k) {
      DvdSession session{bounds[k].first, bounds[k].second, told[k]};
      session.closing = !plan.empty() && !plan.back().told && !plan.back().closing;
      if (!session.closing) ++volumes;
      session.volumes = volumes;
      session.inJoliet = session.closing || told[k] ? volumes : volumes - 1;
      plan.push_back(session);
    }
    EXPECT_EQ(volumes, points) << m_fake.State();
    return plan;
  }
  // The session's plain ISO 9660 tree, as a reader without Joliet (isoinfo
  // told nothing else) sees it: the first `listed` of `points` volumes,
  // under their upper-case names, each byte-equal to the copy in `disc`.
  void ExpectIsoTreeLists(const std::string& start, const std::string& disc, std::size_t listed, std::size_t points) {
    SCOPED_TRACE("ISO 9660 tree of the session at " + start);
    const std::string view = "isoinfo -T " + start + " -i " + Quote(m_fake.Disc());
    const std::string listing = Testing::Capture(view + " -l 2>&1");
    for (std::size_t j = 0; j < points; ++j) {
      std::string upper = names[j];
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(listing.find(" " + upper + " ") != std::string::npos, j < listed) << upper << "\n" << listing;
      if (j < listed) {
        EXPECT_EQ(Testing::RunShell(view + " -x /" + upper + " | cmp - " + Quote(disc + "/" + names[j])), 0) << upper;
      }
    }
  }
  // Each session's Joliet tree, read by isoinfo and xorriso, lists the
  // volumes before its own, and its own when the recorder was told the
  // session's length (the archive's length was fixed before it started) or
  // when it closes a streamed one, each byte-equal to the copy in `disc`
  // that the UDF tree gave; its plain ISO 9660 tree lists the same.
  void ExpectJolietListsEverySessionsVolumes(const std::string& disc, std::size_t points) {
    for (const DvdSession& session : DvdSessions(points)) {
      SCOPED_TRACE("Joliet of the session at " + session.start + (session.told ? ", its length told" : "") +
                   (session.closing ? ", closing" : ""));
      const std::string view = "isoinfo -T " + session.start + " -J -i " + Quote(m_fake.Disc());
      const std::string listing = Testing::Capture(view + " -l 2>&1");
      const std::string found = Testing::Capture("xorriso -load sbsector " + session.start + " -indev stdio:" +
                                                 Quote(m_fake.Disc()) + " -find / -type f 2>/dev/null");
      for (std::size_t j = 0; j < points; ++j) {
        const bool listed = j < session.inJoliet;
        EXPECT_EQ(listing.find(" " + names[j]) != std::string::npos, listed) << names[j] << "\n" << listing;
        EXPECT_EQ(found.find("'/" + names[j] + "'") != std::string::npos, listed) << names[j] << "\n" << found;
        if (listed) {
          EXPECT_EQ(Testing::RunShell(view + " -x /" + names[j] + " | cmp - " + Quote(disc + "/" + names[j])), 0)
              << names[j];
        }
      }
      ExpectIsoTreeLists(session.start, disc, session.inJoliet, points);
    }
  }
  // udfinfo reads each session, given its bounds and the disc's 2048-byte
  // sectors (on a plain file it would try other sizes first), with every
  // volume so far and no warning; a streamed session has no anchor at its
  // sector 256 (nothing told there where its UDF area would be), and says
  // only that. 7-Zip, which reads the disc's sector 256 only, lists the
  // first session's volume byte-equal when that session has the anchor.
  void ExpectUdfReadersSeeEverySession(const std::string& disc, std::size_t points) {
    const auto plan = DvdSessions(points);
    for (const DvdSession& session : plan) {
      SCOPED_TRACE("UDF of the session at " + session.start);
      const std::string info = Testing::Capture("udfinfo --blocksize=2048 --startblock=" + session.start +
                                                " --lastblock=" + std::to_string(std::stoul(session.end) - 1) + " " +
                                                Quote(m_fake.Disc()) + " 2>&1");
      EXPECT_NE(info.find("numfiles=" + std::to_string(session.volumes) + "\n"), std::string::npos) << info;
      EXPECT_NE(info.find("udfrev=1.02\n"), std::string::npos) << info;
      std::string warnings;
      std::istringstream lines(info);
      for (std::string line; std::getline(lines, line);)
        if (line.find("Warning") != std::string::npos) warnings += line + "\n";
      EXPECT_EQ(warnings, session.told ? std::string()
                                       : "udfinfo: Warning: First Anchor Volume Descriptor Pointer not found, using "
                                         "second\n");
    }
    ASSERT_FALSE(plan.empty());
    if (!plan[0].told) return;
    const std::string out = m_fake.Join("7zz");
    int status = -1;
    const std::string listing = Testing::Capture("7zz x -tudf -y -o" + Quote(out) + " " + Quote(m_fake.Disc()) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << listing;
    EXPECT_EQ(listing.find("ERROR"), std::string::npos) << listing;
    for (std::size_t j = 0; j < plan[0].volumes; ++j)
      EXPECT_EQ(Testing::RunShell("cmp " + Quote(out + "/" + names[j]) + " " + Quote(disc + "/" + names[j])), 0) << names[j];
  }
  void ExpectDvdSessionsReadAsLocal(const std::string& written, std::size_t points = 2) {
    EXPECT_NE(m_fake.Runs().find("growisofs"), std::string::npos);
    const auto sessions = Sessions();
    ASSERT_FALSE(sessions.empty()) << m_fake.State();
    const std::string disc = m_fake.Join("from-disc");
    ASSERT_EQ(Testing::RunShell("python3 " + Quote(Testing::SourcePath("tests/backup/cdimage/check-udf-tags")) + " " +
                                Quote(m_fake.Disc()) + " " + std::to_string(std::stoul(sessions.back().second) - 1) +
                                " --extract " + Quote(disc) + " >/dev/null"),
              0);
    EXPECT_TRUE(ReadArchive(disc, "vm.kst") == written);
    ExpectReadAsLocal(disc, static_cast<int>(points));
    ExpectUdfReadersSeeEverySession(disc, points);
    ExpectJolietListsEverySessionsVolumes(disc, points);
    ExpectUdfclientReadsTheLastSession(disc, points);
  }
  // udfclient, a second UDF reader, mounts the disc (told its 2048-byte
  // sectors: on a plain file it assumes 512) and gets every volume of the
  // last session byte-equal to the walker's copy in `disc`.
  void ExpectUdfclientReadsTheLastSession(const std::string& disc, std::size_t points) {
    ASSERT_EQ(Testing::MissingPrograms({"udfclient"}), "");
    const std::string into = m_fake.Join("udfclient");
    const std::string client = "udfclient -b 2048 " + Quote(m_fake.Disc());
    const std::string root = Testing::Capture("printf 'ls\\nquit\\n' | " + client +
                                              " 2>/dev/null | sed -n 's/^.* \\([0-9A-F]\\{16\\}:.*\\)$/\\1/p' | head -n 1");
    ASSERT_FALSE(root.empty());
    std::string commands = "cd \"" + root.substr(0, root.size() - 1) + "\"\n";
    for (std::size_t j = 0; j < points; ++j) commands += "get " + names[j] + "\n";
    std::ofstream(m_fake.Join("udfclient.in")) << commands << "quit\n";
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(into) + " && cd " + Quote(into) + " && " + client + " < " +
                                Quote(m_fake.Join("udfclient.in")) + " >/dev/null 2>&1"),
              0);
    for (std::size_t j = 0; j < points; ++j)
      EXPECT_EQ(Testing::RunShell("cmp " + Quote(into + "/" + names[j]) + " " + Quote(disc + "/" + names[j])), 0)
          << names[j];
  }
  const std::string host = KESTROM_HOST_TOOL;
  const std::string local = m_fake.Join("local");
  const std::string requests = m_fake.Join("requests");
  const std::string names[3] = {"vm.kst", "vm2.kst", "vm3.kst"};
};

// Three points on a small CD, recorded by the host tool after each backup:
// three sessions, each listing the volumes written so far, the earlier ones
// as they were written; the archive taken from the last session with
// xorriso is the host's stream, read by the host tool as it reads the local
// archive. The tool's disc script is asked for each volume, by its number.
TEST_F(HostArchiveOnDisc, ThreePointsAreThreeSessionsOfACdTheHostToolRecordsAndReadsBack) {
  m_fake.SetState(R"({"capacity": 12000, "gap": 200})");
  const std::string written = Carry(3, 0, 0, true);
  ASSERT_FALSE(written.empty());
  EXPECT_NE(m_fake.Runs().find("-tao -multi -data -"), std::string::npos) << m_fake.Runs();
  EXPECT_EQ(Requests(), "volume 1\nclosed 1\nvolume 2\nclosed 2\nvolume 3\nclosed 3\n");
  const auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 3u) << m_fake.State();
  // The recorder's own account of the last session.
  EXPECT_EQ(Testing::Capture(Quote(m_fake.Programs() + "/cdrecord") + " -dev=" + Quote(m_fake.Drive()) + " -msinfo")
                .rfind(sessions[2].first + ",", 0),
            0u);
  const std::string disc = m_fake.Join("from-disc");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(disc) + " && xorriso -load sbsector " + sessions[2].first +
                              " -osirrox on -indev stdio:" + Quote(m_fake.Disc()) + " -extract / " + Quote(disc) +
                              " >/dev/null 2>&1"),
            0);
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE("session at " + sessions[k].first);
    const std::string view = "isoinfo -T " + sessions[k].first + " -J -i " + Quote(m_fake.Disc());
    const std::string listing = Testing::Capture(view + " -l 2>&1");
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(listing.find(" " + names[j]) != std::string::npos, j <= k) << names[j] << "\n" << listing;
      if (j <= k) {
        EXPECT_EQ(Testing::RunShell(view + " -x /" + names[j] + " | cmp - " + Quote(disc + "/" + names[j])), 0) << names[j];
      }
    }
    ExpectIsoTreeLists(sessions[k].first, disc, k + 1, 3);
  }
  EXPECT_TRUE(ReadArchive(disc, "vm.kst") == written);
  ExpectReadAsLocal(disc, 3);
  // Each session carries UDF too, read by udfinfo within its bounds without
  // a warning (every archive's length was known before its session), the
  // last one by udfclient as well, and the first by 7-Zip through the
  // anchor at sector 256.
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE("UDF of the session at " + sessions[k].first);
    const std::string info = Testing::Capture("udfinfo --blocksize=2048 --startblock=" + sessions[k].first +
                                              " --lastblock=" + std::to_string(std::stoul(sessions[k].second) - 1) +
                                              " " + Quote(m_fake.Disc()) + " 2>&1");
    EXPECT_NE(info.find("numfiles=" + std::to_string(k + 1) + "\n"), std::string::npos) << info;
    EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
  }
  ExpectUdfclientReadsTheLastSession(disc, 3);
  const std::string first = m_fake.Join("7zz");
  EXPECT_EQ(Testing::RunShell("7zz x -tudf -y -o" + Quote(first) + " " + Quote(m_fake.Disc()) + " >/dev/null && cmp " +
                              Quote(first + "/vm.kst") + " " + Quote(disc + "/vm.kst")),
            0);
}

// The same on a DVD through the host tool: its sessions carry their
// volumes in UDF, read by udfinfo session by session.
TEST_F(HostArchiveOnDisc, ThreePointsAreThreeSessionsOfADvdWithUdfTheHostToolRecordsAndReadsBack) {
  ASSERT_NO_FATAL_FAILURE(UseDvd());
  const std::string written = Carry(3, 0, 0, true);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(Requests(), "volume 1\nclosed 1\nvolume 2\nclosed 2\nvolume 3\nclosed 3\n");
  ExpectDvdSessionsReadAsLocal(written, 3);
}

// The same on a DVD, whose archive volumes are listed only in each
// session's UDF tree: udfinfo reads each session (through the anchor at its
// last sector) with every volume written so far, the UDF walker takes the
// last session's tree off the disc, and the host tool reads that copy as it
// reads the local archive. Each archive here ends in the writer's cache:
// its length is known before its session starts, and the recorder is told
// it.
TEST_F(HostArchiveOnDisc, TwoPointsAreTwoSessionsOfADvdWithUdfTheHostToolReadsBack) {
  ASSERT_NO_FATAL_FAILURE(UseDvd());
  const std::string written = Carry(2);
  ASSERT_FALSE(written.empty());
  EXPECT_NE(m_fake.Runs().find(",tracksize="), std::string::npos) << m_fake.Runs();
  ExpectDvdSessionsReadAsLocal(written);
}

// An archive larger than the writer's cache, recorded by the host tool onto
// a DVD: its session goes out without a length, so its first anchor and
// its ISO 9660 and Joliet records are missing there; the closing session
// after it lists the archive in every tree, read by every reader.
TEST_F(HostArchiveOnDisc, TheHostToolsStreamedDvdArchiveIsListedByTheClosingSession) {
  ASSERT_NO_FATAL_FAILURE(UseDvd());
  const std::string written = Carry(1, 0, std::size_t{6} << 20, true);
  ASSERT_FALSE(written.empty());
  EXPECT_GT(written.size(), std::size_t{5} << 20);
  EXPECT_EQ(Requests(), "volume 1\nclosed 1\n");
  ASSERT_EQ(Sessions().size(), 2u) << m_fake.State();
  ExpectDvdSessionsReadAsLocal(written, 1);
  const std::string disc = m_fake.Join("from-xorriso");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(disc) + " && xorriso -load sbsector " + Sessions()[1].first +
                              " -osirrox on -indev stdio:" + Quote(m_fake.Disc()) + " -extract / " + Quote(disc) +
                              " >/dev/null 2>&1"),
            0);
  EXPECT_TRUE(ReadArchive(disc, "vm.kst") == written);
  // The copy xorriso took reads back the same disk (the images of the UDF
  // copy's reading made way first).
  ASSERT_EQ(Testing::RunShell("rm -f " + Quote(m_fake.Join("disc1.img")) + " " + Quote(m_fake.Join("local1.img"))), 0);
  ExpectReadAsLocal(disc, 1);
}

// The host tool adds nothing to a disc whose archive of the name is not an
// earlier state of the local one (19), nor after its disc script cancels;
// the next append it records brings the disc's copy up to the local
// archive in one session.
TEST_F(HostArchiveOnDisc, TheHostToolAddsNothingToAnotherArchiveNorAfterACancelAndCatchesUpLater) {
  ASSERT_FALSE(Carry(1, 0, 0, true).empty());
  const std::string vm = m_fake.Join("vm"), before = m_fake.Join("before.img");
  const std::string disc = " --disc " + Quote(m_fake.Drive()) + " --disc-mounted " + Quote(m_fake.Drive() + "/mounted") +
                           " --disc-programs " + Quote(m_fake.Programs());
  const std::string image = Quote(vm + "/vm-disk.img");
  ASSERT_EQ(Testing::RunShell("cp " + Quote(m_fake.Disc()) + " " + Quote(before)), 0);
  const auto sessions = Sessions();
  {
    SCOPED_TRACE("another archive of the name");
    const std::string other = m_fake.Join("other");
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(other) + " && " + host + " backup " + Quote(other + "/vm.kst") +
                                " " + image + " >/dev/null 2>&1"),
              0);
    int status = 0;
    const std::string out = Testing::Capture(host + " backup --append" + disc + " --disc-script " + Quote(Script()) +
                                                 " " + Quote(other + "/vm.kst") + " " + image + " 2>&1",
                                             &status);
    EXPECT_EQ(status, 19) << out;
    EXPECT_NE(out.find("not an earlier state of the archive"), std::string::npos) << out;
  }
  {
    SCOPED_TRACE("the disc script cancels");
    int status = 0;
    const std::string out = Testing::Capture(host + " backup --append" + disc + " --disc-script /bin/false " +
                                                 Quote(local + "/vm.kst") + " " + image + " 2>&1",
                                             &status);
    EXPECT_NE(status, 0) << out;
  }
  EXPECT_EQ(Sessions(), sessions) << m_fake.State();
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(m_fake.Disc()) + " " + Quote(before)), 0);
  // The local archive kept the cancelled point; the next append records it
  // and its own.
  ASSERT_EQ(Testing::RunShell(host + " backup --append" + disc + " --disc-script " + Quote(Script()) + " " +
                              Quote(local + "/vm.kst") + " " + image + " >/dev/null 2>&1"),
            0);
  ASSERT_EQ(Sessions().size(), 2u) << m_fake.State();
  const std::string copy = m_fake.Join("from-disc");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(copy) + " && xorriso -load sbsector " + Sessions()[1].first +
                              " -osirrox on -indev stdio:" + Quote(m_fake.Disc()) + " -extract / " + Quote(copy) +
                              " >/dev/null 2>&1"),
            0);
  EXPECT_TRUE(ReadArchive(copy, "vm.kst") == ReadArchive(local, "vm.kst"));
  ExpectReadAsLocal(copy, 3);
}

// An archive larger than the small CD in the drive: the disc script takes
// each full disc out and puts a blank one in when the next volume is asked
// for; the discs' volumes together are the host's archive.
TEST_F(HostArchiveOnDisc, TheHostToolsDiscScriptPutsInABlankDiscForEachFurtherVolume) {
  const char* blank = R"({"capacity": 1400, "gap": 100})";
  m_fake.SetState(blank);
  const std::string vm = m_fake.Join("vm"), script = m_fake.Join("swap-script");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(local) + " && " +
                              Quote(std::string(KESTROM_EXAMPLES_DIR) + "/make-vm-disk") + " " + Quote(vm + "/") +
                              " >/dev/null 2>&1 && head -c 3000000 /dev/urandom >" + Quote(vm + "/extra.bin") +
                              " && mcopy -i " + Quote(vm + "/vm-disk.img@@1M") + " " + Quote(vm + "/extra.bin") +
                              " ::extra.bin"),
            0);
  std::ofstream(script) << "#!/bin/sh\necho \"$*\" >>" << Quote(requests) << "\n"
                        << "[ \"$1\" = volume ] && [ \"$2\" -ge 2 ] || exit 0\n"
                        << "mv " << Quote(m_fake.Disc()) << " " << Quote(m_fake.Join("disc")) << "$(($2 - 1))"
                        << " && : >" << Quote(m_fake.Disc()) << " && echo '" << blank << "' >"
                        << Quote(m_fake.Drive() + "/state.json") << "\n";
  ASSERT_EQ(Testing::RunShell("chmod +x " + Quote(script)), 0);
  int status = 0;
  const std::string out = Testing::Capture(
      host + " backup --disc " + Quote(m_fake.Drive()) + " --disc-programs " + Quote(m_fake.Programs()) +
          " --disc-script " + Quote(script) + " " + Quote(local + "/vm.kst") + " " + Quote(vm + "/vm-disk.img") + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out << Requests();
  const std::string last = Requests();
  const std::size_t discs = static_cast<std::size_t>(std::count(last.begin(), last.end(), '\n')) / 2;
  ASSERT_GE(discs, 2u) << last;
  ASSERT_EQ(Testing::RunShell("mv " + Quote(m_fake.Disc()) + " " + Quote(m_fake.Join("disc" + std::to_string(discs)))),
            0);
  std::string expected;
  const std::string all = m_fake.Join("all");
  for (std::size_t d = 1; d <= discs; ++d) {
    expected += "volume " + std::to_string(d) + "\nclosed " + std::to_string(d) + "\n";
    const std::string image = m_fake.Join("disc" + std::to_string(d)), one = all + "/" + std::to_string(d);
    // Each disc holds one volume of the archive, in its one session.
    EXPECT_EQ(Testing::RunShell("mkdir -p " + Quote(one) + " && xorriso -osirrox on -indev stdio:" + Quote(image) +
                                " -extract / " + Quote(one) + " >/dev/null 2>&1 && test $(ls " + Quote(one) +
                                " | grep -c '^vm[0-9]*\\.kst$') = 1 && mv " + Quote(one) + "/vm*.kst " + Quote(all)),
              0)
        << Testing::Capture("isoinfo -J -l -i " + Quote(image));
  }
  EXPECT_EQ(last, expected);
  EXPECT_TRUE(ReadArchive(all, "vm.kst") == ReadArchive(local, "vm.kst"));
  ExpectReadAsLocal(all, 1);
}

// A volume opened before the archive's end is known: by a write of 1 MiB
// or more, or by an archive larger than the writer's 4 MiB cache. The
// session ends right after the data, so the recorder must not be promised
// the whole room as its track.
struct OpenEnded {
  const char* name;
  std::size_t piece;
  std::size_t extra;
};
void PrintTo(const OpenEnded& value, std::ostream* out) { *out << value.name; }
class HostArchiveOnDvdOpenEnded : public HostArchiveOnDisc, public testing::WithParamInterface<OpenEnded> {};

TEST_P(HostArchiveOnDvdOpenEnded, TwoPointsAreTwoSessionsTheHostToolReadsBack) {
  ASSERT_NO_FATAL_FAILURE(UseDvd());
  const std::string written = Carry(2, GetParam().piece, GetParam().extra);
  ASSERT_FALSE(written.empty());
  if (GetParam().extra != 0) {
    EXPECT_GT(written.size(), std::size_t{5} << 20);
  }
  // The first point's session goes out without a length; the second
  // point's few bytes end in the cache and their length is told.
  EXPECT_NE(m_fake.Runs().find(",tty -Z "), std::string::npos) << m_fake.Runs();
  // A streamed volume's Joliet record would precede a length not known
  // yet: it is listed in UDF, and the session is followed by a closing
  // one whose trees list it, before the second point's session.
  ExpectDvdSessionsReadAsLocal(written);
  const auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 3u);
  std::string trees[3];
  for (std::size_t k = 0; k < 3; ++k)
    trees[k] = Testing::Capture("isoinfo -T " + sessions[k].first + " -J -l -i " + Quote(m_fake.Disc()));
  EXPECT_EQ(trees[0].find(" vm.kst"), std::string::npos) << trees[0];
  EXPECT_NE(trees[1].find(" vm.kst"), std::string::npos) << trees[1];
  EXPECT_EQ(trees[1].find(" vm2.kst"), std::string::npos) << trees[1];
  EXPECT_NE(trees[2].find(" vm.kst"), std::string::npos) << trees[2];
  EXPECT_NE(trees[2].find(" vm2.kst"), std::string::npos) << trees[2];
}

INSTANTIATE_TEST_SUITE_P(Pieces, HostArchiveOnDvdOpenEnded,
                         testing::Values(OpenEnded{"OneMebibyte", std::size_t{1} << 20, 0},
                                         OpenEnded{"WholeArchiveAtOnce", std::size_t{64} << 20, 0},
                                         OpenEnded{"PastTheCache", 65536, std::size_t{6} << 20}),
                         [](const testing::TestParamInfo<OpenEnded>& value) { return std::string(value.param.name); });

// A rewritable DVD (pseudo-overwrite, rewrite mode 1, or rewritable, 2)
// has no sessions of its own: each point's session grows the one volume
// that starts at the medium's first sector, and the recorder copies its
// descriptors there. Read from its start the medium lists every volume,
// each as the host wrote it, and no session lands on an earlier one.
class HostArchiveOnRewritableDvd : public HostArchiveOnDisc, public testing::WithParamInterface<int> {};

TEST_P(HostArchiveOnRewritableDvd, ThreePointsGrowOneVolumeTheHostToolReadsBack) {
  m_fake.SetState(R"({"kind": "dvd", "capacity": 60000, "rewrite": )" + std::to_string(GetParam()) + "}");
  const std::string written = Carry(3);
  ASSERT_FALSE(written.empty());
  EXPECT_NE(m_fake.Runs().find(GetParam() == 2 ? ",seek=" : " -C 16,"), std::string::npos) << m_fake.Runs();
  const auto sessions = Sessions();
  ASSERT_GE(sessions.size(), 4u) << m_fake.State();
  for (std::size_t k = 1; k < sessions.size(); ++k)
    EXPECT_GE(std::stoul(sessions[k].first), std::stoul(sessions[k - 1].second)) << m_fake.State();
  // The medium's own descriptors span everything written.
  EXPECT_NE(Testing::Capture("isoinfo -d -i " + Quote(m_fake.Disc())).find("Volume size is: " + sessions.back().second + "\n"),
            std::string::npos);
  const std::string disc = m_fake.Join("from-disc");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(disc) + " && xorriso -osirrox on -indev stdio:" + Quote(m_fake.Disc()) +
                              " -extract / " + Quote(disc) + " >/dev/null 2>&1"),
            0);
  const std::string view = "isoinfo -J -i " + Quote(m_fake.Disc());
  const std::string listing = Testing::Capture(view + " -l 2>&1");
  for (const std::string& name : names) {
    EXPECT_NE(listing.find(" " + name), std::string::npos) << name << "\n" << listing;
    EXPECT_EQ(Testing::RunShell(view + " -x /" + name + " | cmp - " + Quote(disc + "/" + name)), 0) << name;
  }
  ExpectIsoTreeLists("0", disc, 3, 3);
  EXPECT_TRUE(ReadArchive(disc, "vm.kst") == written);
  ExpectReadAsLocal(disc, 3);
}

INSTANTIATE_TEST_SUITE_P(Modes, HostArchiveOnRewritableDvd, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& value) {
                           return value.param == 1 ? std::string("PseudoOverwrite") : std::string("Rewritable");
                         });

}  // namespace cd_writer_test
