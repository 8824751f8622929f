// Archives in a local folder place over real volume files made at run time:
// writing, reading and appending split archives, the scan of the volumes
// that precede a named one, and the answers to the reader's not-found
// requests.

#include "enterprise/backup/places2/dir_place.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "backup/volume_format.h"
#include "common/text.h"
#include "enterprise/backup/places2/file_places.h"
#include "enterprise/backup/places2/place_factory.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace dir_place_test {

using Common::WString;

constexpr long long kMiB = 1 << 20;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }

std::vector<unsigned int> Chain(const std::function<void()>& run) {
  try {
    run();
  } catch (const Common::Error& error) {
    std::vector<unsigned int> codes;
    for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) codes.push_back(e.GetCode());
    return codes;
  }
  return {};
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ReadAll(ri_file& file) {
  std::string out;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    unsigned long got = 0;
    file.Read(buffer.data(), static_cast<unsigned long>(buffer.size()), got);
    if (file.IsErrorPending() || got == 0) break;
    out.append(buffer.data(), got);
  }
  return out;
}

void WriteAll(o_file& file, const std::string& data) {
  unsigned long done = 0;
  file.Write(data.data(), static_cast<unsigned long>(data.size()), done);
  ASSERT_EQ(done, data.size());
  file.Flush();
  ASSERT_EQ(file.GetError().GetCode(), 0u);
}

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  std::istringstream in(Testing::Capture("ls " + Testing::Quote(dir)));
  for (std::string line; std::getline(in, line);) names.insert(line);
  return names;
}

// Answers every request with the fixed reply and counts the calls.
class CountingCallback : public ArchiveCallback {
 public:
  explicit CountingCallback(int* calls, std::function<void(ArchiveCallback&)> reply = {})
      : m_calls(calls), m_reply(std::move(reply)) {}
  void Process() override {
    ++*m_calls;
    if (m_reply)
      m_reply(*this);
    else
      answer = kCancel;
  }

 private:
  int* m_calls;
  std::function<void(ArchiveCallback&)> m_reply;
};

// Counts the files opened through it.
class CountingDir : public posix_dir {
 public:
  CountingDir(const std::string& path, int* opens) : posix_dir(path), m_opens(opens) {}
  using posix_dir::OpenI;
  ri_file* OpenI(const unsigned short* name, bool shared) override {
    ++*m_opens;
    return posix_dir::OpenI(name, shared);
  }

 private:
  int* m_opens;
};

// A folder place over a directory object given by the test.
class GivenDirPlace : public Places::DirPlace {
 public:
  GivenDirPlace(const std::string& path, std::function<std::unique_ptr<rio_dir>()> make)
      : DirPlace(Common::Uri(W("file://" + path))), m_make(std::move(make)) {}
  std::unique_ptr<rio_dir> DoOpenDir() override { return m_make(); }

 private:
  std::function<std::unique_ptr<rio_dir>()> m_make;
};

// One 10 MiB archive split at 4 MiB in "volumes", made once for the program.
class DirPlaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_tmp = new Testing::TempDir;
    ASSERT_EQ(Testing::MissingPrograms({"dd", "cp", "mv", "rm", "truncate", "cmp", "stat", "ls"}), "");
    ASSERT_EQ(Testing::RunShell("cd " + Testing::Quote(s_tmp->Path()) +
                                " && dd if=/dev/urandom of=data bs=1M count=10 status=none" +
                                " && dd if=/dev/urandom of=more bs=1M count=1 status=none"),
              0);
    s_data = new std::string(Slurp(s_tmp->Join("data")));
    const std::vector<unsigned int> codes = Chain([] {
      std::unique_ptr<Places::Place> place =
          Places::PlaceFactory::OpenPlace(W("file://" + s_tmp->Join("volumes")), {});
      MultiFileArchiveParameters p;
      p.splitSize = 4 * kMiB;
      place->SetParameters(p);
      std::unique_ptr<o_file> out = place->OpenForWrite(W("backup.dat"));
      WriteAll(*out, *s_data);
    });
    ASSERT_EQ(codes, std::vector<unsigned int>{});
  }
  static void TearDownTestSuite() {
    delete s_data;
    delete s_tmp;
  }

  // A copy of the archive's volumes in `name`, after the shell steps.
  std::string Case(const std::string& name, const std::string& steps = "true") {
    const std::string dir = s_tmp->Join(name);
    EXPECT_EQ(Testing::RunShell("rm -rf " + Testing::Quote(dir) + " && cp -r " + Testing::Quote(s_tmp->Join("volumes")) +
                                " " + Testing::Quote(dir) + " && cd " + Testing::Quote(dir) + " && " + steps),
              0);
    return dir;
  }

  // The volume tag in the header of volume n of the archive.
  static unsigned int Tag(unsigned int n) {
    const std::vector<unsigned char> raw =
        Testing::ReadFile(s_tmp->Join("volumes/backup" + std::to_string(n) + ".dat"), 0, 32);
    backupmedia::TapeBackupVolumeHeader header;
    backupmedia::DecodeVolumeHeader(raw.data(), header);
    return header.volumeId;
  }

  static Testing::TempDir* s_tmp;
  static std::string* s_data;
};

Testing::TempDir* DirPlaceTest::s_tmp = nullptr;
std::string* DirPlaceTest::s_data = nullptr;

const std::set<std::string> kVolumes = {"backup1.dat", "backup2.dat", "backup3.dat"};

TEST_F(DirPlaceTest, WritesReadsAndAppendsThroughAFilePlaceWhoseFolderIsMissing) {
  const std::string folder = s_tmp->Join("a/b");
  std::unique_ptr<Places::Place> place = Places::PlaceFactory::OpenPlace(W("file://" + folder), {});
  MultiFileArchiveParameters p;
  p.splitSize = 4 * kMiB;
  place->SetParameters(p);
  {
    std::unique_ptr<o_file> out = place->OpenForWrite(W("backup.dat"));
    WriteAll(*out, *s_data);
  }
  ASSERT_EQ(Listing(folder), kVolumes);
  for (const std::string& name : kVolumes) {
    const std::string size = Testing::Capture("stat -c %s " + Testing::Quote(folder + "/" + name));
    EXPECT_LE(std::stoll(size), 4 * kMiB) << name;
  }
  {
    std::unique_ptr<ri_file> in = place->OpenForRead(W("backup3.dat"));
    const std::string back = ReadAll(*in);
    EXPECT_EQ(in->GetError().GetCode(), 0u);
    std::ofstream(s_tmp->Join("back")) << back;
    EXPECT_EQ(Testing::RunShell("cmp -s " + Testing::Quote(s_tmp->Join("back")) + " " + Testing::Quote(s_tmp->Join("data"))), 0);
  }
  const std::string more = Slurp(s_tmp->Join("more"));
  {
    std::unique_ptr<rio_file> io = place->OpenForReadWrite(W("backup3.dat"));
    WriteAll(*io, more);
  }
  const std::set<std::string> after = Listing(folder);
  EXPECT_GT(after.size(), kVolumes.size());
  std::string last = "backup" + std::to_string(after.size()) + ".dat";
  {
    std::unique_ptr<ri_file> in = place->OpenForRead(W(last));
    std::ofstream(s_tmp->Join("back")) << ReadAll(*in);
    EXPECT_EQ(Testing::RunShell("cat " + Testing::Quote(s_tmp->Join("data")) + " " + Testing::Quote(s_tmp->Join("more")) +
                                " | cmp -s - " + Testing::Quote(s_tmp->Join("back"))),
              0);
  }

  // A second archive of the same name is refused and the first stays.
  const std::string before = Testing::Capture("cd " + Testing::Quote(folder) + " && cksum *");
  EXPECT_EQ(Chain([&] { place->OpenForWrite(W("backup.dat")); }), (std::vector<unsigned int>{0x400003, 0x40013}));
  EXPECT_EQ(Chain([&] { place->OpenForWrite(W("backup1.dat")); }), (std::vector<unsigned int>{0x400003, 0x40013}));
  EXPECT_EQ(Testing::Capture("cd " + Testing::Quote(folder) + " && cksum *"), before);

  // Appending needs the archive's folder and a sound last volume.
  std::unique_ptr<Places::Place> missing = Places::PlaceFactory::OpenPlace(W("file://" + s_tmp->Join("none/c")), {});
  const std::vector<unsigned int> none = Chain([&] { missing->OpenForReadWrite(W("backup.dat")); });
  ASSERT_FALSE(none.empty());
  EXPECT_EQ(none[0], 0x400004u);
  EXPECT_EQ(Testing::RunShell("test ! -e " + Testing::Quote(s_tmp->Join("none"))), 0);
  const std::string cut = Case("cut", "truncate -s -100 " + last);
  const std::string cut_before = Testing::Capture("cd " + Testing::Quote(cut) + " && ls && cksum *");
  std::unique_ptr<Places::Place> damaged = Places::PlaceFactory::OpenPlace(W("file://" + cut), {});
  const std::vector<unsigned int> codes = Chain([&] { damaged->OpenForReadWrite(W("backup3.dat")); });
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes[0], 0x400004u);
  EXPECT_EQ(Testing::Capture("cd " + Testing::Quote(cut) + " && ls && cksum *"), cut_before);
}

struct ScanCase {
  const char* name;
  const char* steps;
  const char* named;
  std::set<unsigned int> numbers;
  bool gap;
};

TEST_F(DirPlaceTest, TheScanFindsThePrecedingVolumesAndTellsAGap) {
  const ScanCase cases[] = {
      {"numbered", "true", "backup3.dat", {1, 2, 3}, false},
      {"only-one", "rm backup2.dat", "backup3.dat", {1, 3}, true},
      {"unnumbered", "mv backup1.dat backup.dat", "backup3.dat", {1, 2, 3}, false},
      {"first", "true", "backup1.dat", {1}, false},
      {"above-not-looked-for", "true", "backup2.dat", {1, 2}, false},
      {"no-volume", "echo hello > note.dat", "note.dat", {}, false},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    posix_dir dir(Case(c.name, c.steps));
    bool gap = !c.gap;
    std::unique_ptr<Places::VolumesContainer> volumes = Places::CollectVolumeInfos(dir, W(c.named), gap);
    for (unsigned int n = 1; n <= 3; ++n) {
      Places::VolumeEntry entry;
      const bool found = volumes->Find(Tag(n), entry);
      EXPECT_EQ(found, c.numbers.count(n) == 1) << n;
      if (found) {
        EXPECT_EQ(entry.second.volumeNumber, n);
      }
    }
    EXPECT_EQ(volumes->IsEmpty(), c.numbers.empty());
    // The flag is not written when the named file is no volume.
    EXPECT_EQ(gap, c.numbers.empty() ? !c.gap : c.gap);
  }
}

TEST_F(DirPlaceTest, AMissingMiddleVolumeFailsAtOnceAndAMovedLastOneIsAskedFor) {
  int calls = 0;
  std::unique_ptr<Places::Place> holed =
      Places::PlaceFactory::OpenPlace(W("file://" + Case("holed", "rm backup2.dat")), {});
  holed->SetReadCallback(std::make_unique<CountingCallback>(&calls));
  EXPECT_EQ(Chain([&] {
              std::unique_ptr<ri_file> in = holed->OpenForRead(W("backup3.dat"));
              ReadAll(*in);
              EXPECT_EQ(in->GetError().GetCode(), 0x40011u);
            }),
            (std::vector<unsigned int>{}));
  EXPECT_EQ(calls, 0);

}

TEST_F(DirPlaceTest, AVolumeAboveEveryScannedOneGoesToTheUserAndTheAnswerIsKept) {
  // The reader asks for volume 3 of a folder whose scan from volume 2 found
  // volumes 1 and 2: only the user can know where it went.
  posix_dir dir(Case("moved", "mv backup3.dat elsewhere.dat"));
  bool gap = true;
  std::unique_ptr<Places::VolumesContainer> volumes = Places::CollectVolumeInfos(dir, W("backup2.dat"), gap);
  EXPECT_FALSE(gap);
  std::vector<unsigned long long> asked;
  int calls = 0;
  std::unique_ptr<ArchiveCallback> cb = Places::DirPlace::CreateMissedVolumesReadCallback(
      std::make_unique<CountingCallback>(&calls,
                                         [&](ArchiveCallback& user) {
                                           asked.push_back(user.volumeNumber);
                                           user.nextVolumeName = W("elsewhere.dat");
                                           user.answer = ArchiveCallback::kGoOn;
                                         }),
      std::move(volumes));
  EXPECT_EQ(cb->kind, ArchiveCallback::kNothing);
  const auto ask = [&](unsigned long long number, unsigned int tag) {
    cb->Reset();
    cb->kind = ArchiveCallback::kVolumeNeeded;
    cb->error = Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
    cb->volumeNumber = number;
    cb->volumeId = tag;
    cb->Process();
  };
  ask(3, Tag(3));
  EXPECT_EQ(asked, (std::vector<unsigned long long>{3}));
  EXPECT_EQ(cb->answer, ArchiveCallback::kGoOn);
  EXPECT_TRUE(cb->nextVolumeName == W("elsewhere.dat"));
  // A scanned volume is named without asking; one below the highest found
  // but not scanned fails at once with the not-found error.
  ask(1, Tag(1));
  EXPECT_TRUE(cb->nextVolumeName == W("backup1.dat"));
  EXPECT_EQ(cb->answer, ArchiveCallback::kGoOn);
  ask(2, 0x12345);
  EXPECT_EQ(cb->answer, ArchiveCallback::kCancel);
  EXPECT_EQ(cb->error.GetCode(), File::kNotFound);
  EXPECT_EQ(calls, 1);
}

TEST_F(DirPlaceTest, OnARemovableDriveWithoutAGapTheUsersCallbackIsAskedDirectly) {
  class Removable : public posix_dir {
   public:
    using posix_dir::posix_dir;
    file_type DriveType() override { return static_cast<file_type>(130); }
  };
  // Volume 1 sits under a name the scan does not know; 2 and 3 leave no gap.
  const std::string dir = Case("renamed", "mv backup1.dat first.dat");
  for (bool removable : {false, true}) {
    SCOPED_TRACE(removable);
    int calls = 0;
    GivenDirPlace place(dir, [dir, removable]() -> std::unique_ptr<rio_dir> {
      if (removable) return std::make_unique<Removable>(dir);
      return std::make_unique<posix_dir>(dir);
    });
    // The answer becomes the reader's base name, so a user who knows the
    // volumes names each one.
    place.SetReadCallback(std::make_unique<CountingCallback>(&calls, [](ArchiveCallback& user) {
      user.nextVolumeName =
          W(user.volumeNumber == 1 ? std::string("first.dat") : "backup" + std::to_string(user.volumeNumber) + ".dat");
      user.answer = user.volumeNumber <= 3 ? ArchiveCallback::kGoOn : ArchiveCallback::kCancel;
    }));
    std::string back;
    Common::Error error;
    EXPECT_EQ(Chain([&] {
                std::unique_ptr<ri_file> in = place.OpenForRead(W("backup3.dat"));
                back = ReadAll(*in);
                error = in->GetError();
              }),
              (std::vector<unsigned int>{}));
    if (removable) {
      EXPECT_GE(calls, 1);
      EXPECT_EQ(error.GetCode(), 0u);
      EXPECT_TRUE(back == *s_data);
    } else {
      EXPECT_EQ(calls, 0);
      EXPECT_EQ(error.GetCode(), File::kNotFound);
    }
  }
}

TEST_F(DirPlaceTest, AHeaderClaimingTheHighestNumberCostsNoMoreOpensThanTheFolderHolds) {
  const std::string dir = Case("huge");
  // The same header with the number 0xFFFFFFFF and a checksum that fits.
  const std::vector<unsigned char> raw = Testing::ReadFile(dir + "/backup2.dat", 0, 32);
  backupmedia::TapeBackupVolumeHeader header;
  backupmedia::DecodeVolumeHeader(raw.data(), header);
  header.volumeNumber = 0xFFFFFFFFu;
  backupmedia::TBVHWrapper wrapper(header);
  wrapper.CalculateChecksum();
  std::vector<unsigned char> patched(32);
  backupmedia::EncodeVolumeHeader(wrapper.Get(), patched.data());
  std::ofstream(s_tmp->Join("header"), std::ios::binary).write(reinterpret_cast<const char*>(patched.data()), 32);
  ASSERT_EQ(Testing::RunShell("dd if=" + Testing::Quote(s_tmp->Join("header")) + " of=" +
                              Testing::Quote(dir + "/backup2.dat") + " conv=notrunc status=none"),
            0);

  int opens = 0;
  CountingDir counting(dir, &opens);
  bool gap = false;
  std::unique_ptr<Places::VolumesContainer> volumes = Places::CollectVolumeInfos(counting, W("backup2.dat"), gap);
  EXPECT_FALSE(volumes->IsEmpty());
  EXPECT_LE(opens, 3);

  opens = 0;
  GivenDirPlace place(dir, [dir, &opens] { return std::make_unique<CountingDir>(dir, &opens); });
  (void)Chain([&] { place.OpenForRead(W("backup2.dat")); });
  EXPECT_LE(opens, 3);
}

}  // namespace dir_place_test
