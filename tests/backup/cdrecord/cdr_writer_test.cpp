// The CD/DVD drive over the fake recorder programs and a disc file: a CD
// session written from a mkisofs image and read back, DVD sessions from
// the disc's start and appended, reads of every size, and a drive whose
// volume cannot be unmounted.

#include "backup/cdrecord/cdr_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "file/file_error.h"
#include "tests/backup/cdrecord/fake_drive.h"
#include "testing/temp_dir.h"

namespace cdr_writer_test {

using backupmedia::CDRWriter;
using Testing::Quote;

// Feeds `image` to a writing run and ends it.
bool Feed(CDRWriter& writer, const std::string& image) {
  for (std::size_t at = 0; at < image.size(); at += 65536) {
    if (!writer.Write(image.data() + at, std::min<std::size_t>(65536, image.size() - at))) return false;
  }
  return writer.Close();
}

std::string ReadDisc(CDRWriter& writer, std::uint64_t from, std::size_t size, std::size_t piece) {
  writer.SetReadPosition(from);
  std::string out;
  std::string buffer(piece, '\0');
  while (out.size() < size) {
    unsigned long done = 0;
    writer.Read(buffer.data(), static_cast<unsigned long>(std::min(piece, size - out.size())), done);
    if (done == 0) break;
    out.append(buffer.data(), done);
  }
  return out;
}

class Drive : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"python3", "xorriso", "isoinfo", "cmp", "dd"}), "");
  }
  // A tree of a few files, made at run time.
  std::string Tree(const std::string& name, const std::string& seed) {
    const std::string tree = m_dir.Join(name);
    EXPECT_EQ(Testing::RunShell("mkdir -p " + Quote(tree + "/sub") + " && head -c 70000 /dev/urandom > " +
                                Quote(tree + "/" + seed + ".bin") + " && echo " + seed + " > " +
                                Quote(tree + "/sub/" + seed + ".txt") + " && : > " + Quote(tree + "/empty-" + seed)),
              0);
    return tree;
  }
  std::string Image(const std::string& tree, const std::string& out, const std::string& extra = "") {
    EXPECT_EQ(Testing::RunShell("xorriso -as mkisofs -quiet -J " + extra + " -o " + Quote(out) + " " + Quote(tree) +
                                " 2>/dev/null"),
              0);
    return Testing::ReadWholeFile(out);
  }
  Testing::TempDir m_dir;
};

TEST_F(Drive, ACDSessionIsWrittenFromAnImageAndReadBackWholeWithTheHostToolsArchive) {
  Testing::FakeDrive fake;
  const std::string tree = Tree("tree", "one");
  const std::string vm = m_dir.Join("vm");
  ASSERT_EQ(Testing::RunShell(Quote(std::string(KESTROM_EXAMPLES_DIR) + "/make-vm-disk") + " " + Quote(vm + "/") +
                              " >/dev/null 2>&1 && " + KESTROM_HOST_TOOL + " backup " + Quote(tree + "/vm.kst") + " " +
                              Quote(vm + "/vm-disk.img") + " >/dev/null 2>&1"),
            0);
  const std::string image = Image(tree, m_dir.Join("s1.iso"));
  ASSERT_EQ(image.size() % 2048, 0u);
  const std::uint32_t sectors = static_cast<std::uint32_t>(image.size() / 2048);

  CDRWriter writer(fake.Recorder());
  EXPECT_EQ(writer.GetDiscSize(), 358248u);
  ASSERT_TRUE(writer.OpenForWriting(sectors));
  ASSERT_TRUE(Feed(writer, image));
  EXPECT_NE(writer.Transcript().find("BURN-Free is ON."), std::string::npos);
  EXPECT_NE(fake.Runs().find("driveropts=burnfree -v -tao -multi -data -"), std::string::npos);

  int status = 0;
  const std::string listing = Testing::Capture("xorriso -indev stdio:" + Quote(fake.Disc()) + " -find / 2>&1", &status);
  EXPECT_EQ(status, 0) << listing;
  EXPECT_EQ(listing.find("FAILURE"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("SORRY"), std::string::npos) << listing;
  for (const char* name : {"'/one.bin'", "'/sub/one.txt'", "'/vm.kst'", "'/empty-one'"})
    EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << listing;
  EXPECT_EQ(Testing::RunShell("isoinfo -J -x /one.bin -i " + Quote(fake.Disc()) + " | cmp - " + Quote(tree + "/one.bin")),
            0);

  std::uint32_t previous = 1, next = 1;
  writer.GetMultisessionInfo(previous, next);
  EXPECT_EQ(previous, 0u);
  EXPECT_EQ(next, sectors + 11400);
  std::uint32_t lastTrack = 1, leadOut = 0;
  writer.GetTrackInfo(lastTrack, leadOut);
  EXPECT_EQ(lastTrack, 0u);
  EXPECT_EQ(leadOut, sectors);

  // The whole session through the sector reader; the last read asks for
  // more than is left.
  const std::string back = ReadDisc(writer, 0, image.size() + 4096, 1 << 20);
  ASSERT_FALSE(writer.IsErrorPending()) << std::hex << writer.PeekError().GetCode();
  ASSERT_EQ(back.size(), image.size());  // the disc's end gives the short count
  EXPECT_TRUE(back == image);
  // No sector data stays in the transcript.
  EXPECT_LT(writer.Transcript().size(), 65536u);
  std::ofstream(m_dir.Join("back.iso"), std::ios::binary) << back;
  ASSERT_EQ(Testing::RunShell("isoinfo -J -x /vm.kst -i " + Quote(m_dir.Join("back.iso")) + " > " +
                              Quote(m_dir.Join("vm.kst")) + " && " + KESTROM_HOST_TOOL + " read " +
                              Quote(m_dir.Join("vm.kst")) + " " + Quote(m_dir.Join("disc.img")) + " >/dev/null 2>&1 && " +
                              KESTROM_HOST_TOOL + " read " + Quote(tree + "/vm.kst") + " " + Quote(m_dir.Join("local.img")) +
                              " >/dev/null 2>&1"),
            0);
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(m_dir.Join("disc.img")) + " " + Quote(m_dir.Join("local.img"))), 0);

  EXPECT_TRUE(writer.Eject());
  EXPECT_NE(fake.State().find("\"ejected\": 1"), std::string::npos);
  EXPECT_TRUE(writer.BlankDisc());
  writer.GetMultisessionInfo(previous, next);
  EXPECT_EQ(previous, 0u);
  EXPECT_EQ(next, 0u);
}

TEST_F(Drive, DVDSessionsFromTheStartAndAppended) {
  struct Case {
    const char* name;
    int rewrite;
    bool emulated;
    const char* form;  // how the second session's command line places it
  };
  const Case cases[] = {
      {"true multisession", 0, false, " -C 16,%u -M "},
      {"rewritable", 2, true, ",seek=%u -Z "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::FakeDrive fake("{\"kind\": \"dvd\", \"capacity\": 2295104, \"rewrite\": " + std::to_string(c.rewrite) +
                            "}");
    CDRWriter writer(fake.Recorder());
    EXPECT_EQ(writer.GetDiscSize(), backupmedia::kDiscIsDvd);
    std::uint32_t previous = 9, last = 9, next = 9, capacity = 0, mode = 9;
    ASSERT_TRUE(writer.GetDVDInformation(previous, last, next, capacity, mode, true));
    EXPECT_EQ(capacity, 2292809u);
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(mode, static_cast<std::uint32_t>(c.rewrite));

    const std::string first = Image(Tree("a", "alpha"), m_dir.Join("d1.iso"));
    ASSERT_TRUE(writer.OpenDVDForWriting(0, static_cast<std::uint32_t>(first.size() / 2048), c.emulated));
    ASSERT_TRUE(Feed(writer, first));
    ASSERT_TRUE(writer.GetDVDInformation(previous, last, next, capacity, mode, false));
    EXPECT_EQ(previous, 0u);
    ASSERT_GT(next, first.size() / 2048);
    EXPECT_EQ(next % 16, 0u);

    // The second session refers to the first, as mkisofs appends one.
    const std::string second = Image(Tree("b", "beta"), m_dir.Join("d2.iso"),
                                     "-C 16," + std::to_string(next) + " -M " + Quote(fake.Disc()));
    ASSERT_TRUE(writer.OpenDVDForWriting(next, static_cast<std::uint32_t>(second.size() / 2048), c.emulated));
    ASSERT_TRUE(Feed(writer, second));
    char form[64];
    std::snprintf(form, sizeof form, c.form, next);
    EXPECT_NE(fake.Runs().find(form), std::string::npos) << fake.Runs();
    const std::string listing =
        Testing::Capture("isoinfo -T " + std::to_string(next) + " -J -l -i " + Quote(fake.Disc()) + " 2>&1");
    EXPECT_NE(listing.find("beta.bin"), std::string::npos) << listing;
    EXPECT_NE(listing.find("alpha.bin"), std::string::npos) << listing;
    EXPECT_EQ(Testing::RunShell("isoinfo -T " + std::to_string(next) + " -J -x /alpha.bin -i " + Quote(fake.Disc()) +
                                " | cmp - " + Quote(m_dir.Join("a/alpha.bin"))),
              0);
    Testing::RunShell("rm -rf " + Quote(m_dir.Join("a")) + " " + Quote(m_dir.Join("b")));
  }
}

TEST_F(Drive, ReadsDeliverExactlyTheBytesAskedForAndShortOnlyAtTheDiscsEnd) {
  Testing::FakeDrive fake(R"({"sessions": [[0, 10]], "next": 11410})");
  ASSERT_EQ(Testing::RunShell("head -c 20480 /dev/urandom > " + Quote(fake.Disc())), 0);
  const std::string disc = Testing::ReadWholeFile(fake.Disc());
  struct Case {
    std::uint64_t at;
    std::size_t size;
    std::size_t expected;
  };
  const Case cases[] = {
      {4096, 5000, 5000}, {2048, 1, 1}, {0, 0, 0}, {0, 20480, 20480}, {16384, 8192, 4096}, {20480, 2048, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.at) + " " + std::to_string(c.size));
    CDRWriter writer(fake.Recorder());
    writer.SetReadPosition(c.at);
    std::string buffer(c.size, '\0');
    unsigned long done = 99;
    writer.Read(buffer.data(), static_cast<unsigned long>(c.size), done);
    EXPECT_EQ(done, c.expected);
    EXPECT_FALSE(writer.IsErrorPending()) << std::hex << writer.PeekError().GetCode();
    EXPECT_TRUE(buffer.substr(0, done) == disc.substr(c.at, done));
    EXPECT_EQ(writer.ReadPosition(), c.at + done);
  }
  CDRWriter writer(fake.Recorder());
  writer.SetReadPosition(100);
  char byte;
  unsigned long done = 1;
  writer.Read(&byte, 1, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(writer.PeekError().GetCode(), File::kUnsupported);
  // A pending error blocks further reads.
  writer.SetReadPosition(0);
  writer.Read(&byte, 1, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(writer.GetError().GetCode(), File::kUnsupported);
  writer.Read(&byte, 1, done);
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(byte, disc[0]);

  // A reader program that cannot run is a read error.
  backupmedia::RecordingPrograms missing = backupmedia::GetRecordingPrograms();
  missing.readcd = "/nonexistent/readcd";
  backupmedia::SetRecordingPrograms(missing);
  writer.SetReadPosition(0);
  writer.Read(&byte, 1, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(writer.PeekError().GetCode(), File::kReadError);
}

TEST_F(Drive, ADriveWhoseVolumeCannotBeUnmountedRunsNothing) {
  Testing::FakeDrive fake;
  RecorderInfo recorder = fake.Recorder();
  // A plain folder: it has no volume to unmount and refuses the request.
  const Common::WString name = Common::Utf8ToWString(m_dir.Path());
  std::copy(name.begin(), name.end(), recorder.name);
  CDRWriter writer(recorder);
  EXPECT_FALSE(writer.Lock());
  EXPECT_EQ(writer.GetDiscSize(), 0u);
  EXPECT_FALSE(writer.BlankDisc());
  EXPECT_FALSE(writer.Eject());
  EXPECT_FALSE(writer.OpenForWriting(10));
  EXPECT_EQ(fake.Runs(), "");
}

}  // namespace cdr_writer_test
