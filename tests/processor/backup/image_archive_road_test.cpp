// The image archive as the backup and restore operations will drive it, on
// real files: a test operation that is its own archive writes the tree of
// make_tree.sh as an encrypted file archive split into 1 MiB volumes (stat,
// and the independent decoder over the volumes joined by their trailers),
// opens it with a wrong and the right password, appends a point, and meets
// a base that is missing, cut or in a folder it cannot write; and a VM disk
// backed up twice by kestrom-host opens as an archive computer whose points
// it finds by UID, and fails with one clear error once a volume is damaged.

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "common/text.h"
#include "da_api/da_interface.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "host/backup_common.h"
#include "processor/backup/file_backup_builder.h"
#include "processor/backup/file_backup_reader.h"
#include "processor/backup/image_archive.h"
#include "processor/diskadm/archive_operation.h"
#include "processor/error.h"
#include "processor/error_format.h"
#include "testing/data_dir.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace image_archive_road_test {

using DaProcessor::ImageArchive;
using Processor::AutoRef;
using Processor::String;
using Testing::Quote;

std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }

// A code as the messages show it.
std::string Hex(unsigned int code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", code);
  return text;
}

std::string Decoder() { return Testing::SourcePath("tests/archive") + "/decode_file_archive.py"; }
std::string Joiner() { return Testing::SourcePath("tests/processor/backup") + "/join_volumes.py"; }
std::string MakeTree() { return Testing::SourcePath("tests/archive") + "/make_tree.sh"; }

// An archive operation that is its own image archive, as the backup and
// the restore are; its open hook answers go-on when told to.
class RoadOperation : public DaProcessor::ArchiveOperationImpl {
 public:
  RoadOperation() : ImageArchive(nullptr) {}
  Common::Error DisplayOpenMessage(Common::Error error) override {
    ++shown;
    lastShown = error.GetCode();
    // The host's cancel command, given while it is asked.
    if (shown == cancelAt) Cancel();
    // An asking that would never end fails the test rather than hang it.
    if (shown >= kGiveUpAt) return error;
    return goOn ? Common::Error() : error;
  }
  static constexpr int kGiveUpAt = 50;
  bool goOn = false;
  int cancelAt = 0;  // 0: never
  int shown = 0;
  unsigned int lastShown = 0;
};

// A folder in memory (make_tree.sh's large xattrs need tmpfs), removed at
// the end.
class ShmDir {
 public:
  ShmDir() {
    char name[] = "/dev/shm/kestrom-image-archive.XXXXXX";
    if (mkdtemp(name)) m_path = name;
  }
  ~ShmDir() {
    if (!m_path.empty()) Testing::RunShell("rm -rf " + Quote(m_path));
  }
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// Selects `name` in `folder` and opens it for writing.
unsigned int OpenForWrite(RoadOperation& op, const std::string& folder, const std::string& name) {
  posix_dir dir(folder);
  if (!op.SelectArchive(String::FromUtf8(name), &dir)) return 100;
  return op.OpenWrite();
}

// Writes `source` through the stream's file builder and closes the archive.
Common::Error WriteTree(RoadOperation& op, const std::string& source) {
  DaProcessor::FileBackupBuilder* builder = op.GetImageStream()->GetFileBuilder();
  if (!builder) return Common::Error(COMMON_LOCATION, File::kCreateError);
  posix_dir dir(source);
  Common::Error error = builder->Write(&dir, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  op.Close();
  return error;
}

// The decoder's points of the archive `first` names (its volumes joined):
// "<backup type> <encrypted>" per point.
std::string Points(const std::string& first) {
  return Sh("python3 " + Quote(Joiner()) + " " + Quote(first) + " > " + Quote(first + ".joined") +
            " && python3 " + Quote(Decoder()) + " --pits " + Quote(first + ".joined") +
            " | jq -r '.pits[] | \"\\(.title.backup_type) \\(.title.key_information != null)\"'; rm -f " +
            Quote(first + ".joined"));
}

// The tree and an encrypted archive of it, made once.
struct Road {
  ShmDir top;
  std::string src, folder, why;
};

const Road& TheRoad() {
  static const std::unique_ptr<Road> road = [] {
    auto r = std::make_unique<Road>();
    const std::string missing = Testing::MissingPrograms(
        {"bash", "setfattr", "truncate", "dd", "stat", "python3", "jq", "cmp", "ls", "mkfifo", "setpriv"});
    if (!missing.empty()) {
      r->why = missing;
      return r;
    }
    if (r->top.Path().empty()) {
      r->why = "no folder in /dev/shm";
      return r;
    }
    r->src = r->top.Path() + "/src";
    r->folder = r->top.Path() + "/out";
    if (Testing::RunShell("bash " + Quote(MakeTree()) + " " + Quote(r->src) + " 200 2>/dev/null && cd " +
                          Quote(r->src) + " && rm sizes/sparse && truncate -s 8M sizes/sparse && mkdir " +
                          Quote(r->folder)) != 0)
      r->why = "make_tree.sh failed";
    return r;
  }();
  return *road;
}

TEST(ImageArchiveFiles, AnEncryptedSplitArchiveIsWrittenReadAndAppendedTo) {
  const Road& road = TheRoad();
  ASSERT_EQ(road.why, "");
  const std::string first = road.folder + "/tree.kst";
  {
    AutoRef<RoadOperation> op(new RoadOperation());
    op->SetPassword(String(u"pa\u00dfword"));
    op->SetSplitSize(1 << 20);
    ASSERT_EQ(OpenForWrite(*op, road.folder, "tree.kst"), ImageArchive::kOpened);
    EXPECT_EQ(op->GetArchiveType(), ImageArchive::kFileArchive);
    EXPECT_EQ(op->GetOpenState(), ImageArchive::kOpened);
    const Common::Error written = WriteTree(*op, road.src);
    ASSERT_TRUE(written.IsSuccess()) << std::hex << written.GetCode();
    EXPECT_EQ(op->GetOpenState(), ImageArchive::kClosed);
  }
  // Several volumes, none above the split size.
  const std::string sizes = Sh("cd " + Quote(road.folder) + " && stat -c %s tree*.kst");
  int volumes = 0;
  for (std::size_t at = 0; at < sizes.size();) {
    const std::size_t end = sizes.find('\n', at);
    EXPECT_LE(std::stoll(sizes.substr(at, end - at)), 1 << 20) << sizes;
    ++volumes;
    at = end == std::string::npos ? sizes.size() : end + 1;
  }
  EXPECT_GT(volumes, 3) << sizes;
  EXPECT_EQ(Points(first), "2 true\n");

  {
    AutoRef<RoadOperation> op(new RoadOperation());
    posix_dir dir(road.folder);
    ASSERT_TRUE(op->SelectArchive(String(u"tree.kst"), &dir));
    EXPECT_EQ(op->GetOpenState(), ImageArchive::kClosed);
    op->SetPassword(String(u"password"));
    {
      Testing::RecordingTraceSink trace;
      EXPECT_EQ(op->OpenRead(), ImageArchive::kPasswordRejected);
      const auto errors = trace.Events(4);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(Common::CreateMessageCode(errors[0].module, errors[0].code), 0x103FAu);
      EXPECT_EQ(DaProcessor::MakeOpenArchiveError(0, ImageArchive::kPasswordRejected, String()).GetCode(), 0x103FAu);
    }
    std::vector<unsigned char> key;
    EXPECT_FALSE(op->GetRecoveredKey(key));
    op->SetPassword(String(u"pa\u00dfword"));
    EXPECT_EQ(op->OpenRead(), ImageArchive::kOpened);
    EXPECT_EQ(op->GetArchiveType(), ImageArchive::kFileArchive);
    EXPECT_TRUE(op->GetRecoveredKey(key));
    EXPECT_FALSE(key.empty());
    EXPECT_EQ(op->GetOpenState(), ImageArchive::kOpened);
    // One point: listed, not empty, but no second one.
    std::unique_ptr<ImageArchive::Iterator> it = op->GetPitsIterator();
    ASSERT_TRUE(it->valid());
    AutoRef<DaProcessor::ArchivePit> pit = static_cast<AutoRef<DaProcessor::ArchivePit>>(*it);
    ASSERT_TRUE(pit);
    EXPECT_EQ(pit->GetId(), 1);
    EXPECT_FALSE(op->IsEmpty());
    EXPECT_FALSE(op->HasPits());
    // Found by its UID.
    EXPECT_TRUE(op->SelectPitUID(*pit->GetUID()));
    EXPECT_EQ(op->GetPit(), 1u);
    op->Close();
    EXPECT_EQ(op->GetOpenState(), ImageArchive::kClosed);
  }

  // An incremental point with the same password: a second point, the
  // first volume untouched.
  // A split archive's first volume carries the number 1.
  const std::string volume1 = road.folder + "/tree1.kst";
  ASSERT_EQ(Testing::RunShell("cp " + Quote(volume1) + " " + Quote(first + ".copy") + " && echo more > " +
                              Quote(road.src + "/sizes/added")),
            0);
  {
    AutoRef<RoadOperation> op(new RoadOperation());
    op->SetPassword(String(u"pa\u00dfword"));
    op->SetSplitSize(1 << 20);
    op->SetIncrementType(1);
    ASSERT_EQ(OpenForWrite(*op, road.folder, "tree.kst"), ImageArchive::kOpened);
    EXPECT_EQ(op->GetIncrementType(), 1u);
    EXPECT_EQ(op->shown, 0);
    const Common::Error written = WriteTree(*op, road.src);
    ASSERT_TRUE(written.IsSuccess()) << std::hex << written.GetCode();
  }
  EXPECT_EQ(Points(first), "2 true\n0 true\n");
  EXPECT_EQ(Sh("cmp " + Quote(volume1) + " " + Quote(first + ".copy") + " && echo same"), "same\n");
  Testing::RunShell("rm -f " + Quote(first + ".copy") + " " + Quote(road.src + "/sizes/added"));
}

// A small plain archive `name` of one file in `folder`.
void SmallArchive(const std::string& folder, const std::string& name, const std::string& password = "") {
  Testing::RunShell("mkdir -p " + Quote(folder + "/small") + " && echo small > " + Quote(folder + "/small/f"));
  AutoRef<RoadOperation> op(new RoadOperation());
  op->SetPassword(String::FromUtf8(password));
  ASSERT_EQ(OpenForWrite(*op, folder, name), ImageArchive::kOpened);
  ASSERT_TRUE(WriteTree(*op, folder + "/small").IsSuccess());
}

// Runs `body` in a child process as user and group 65534; its answer, or
// "child failed".
std::string AsNobody(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "child failed";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(3);
    const std::string out = body();
    if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}

// An archive that is not there, with a hook that goes on: its open is tried
// again until the operation's cancel, then no more, and fails as cancelled.
TEST(ImageArchiveFiles, AnOpenTriedAgainOnGoOnStopsAtTheOperationsCancel) {
  Testing::TempDir temp;
  AutoRef<RoadOperation> op(new RoadOperation());
  op->goOn = true;
  op->cancelAt = 3;
  posix_dir dir(temp.Path());
  ASSERT_TRUE(op->SelectArchive(String(u"none.kst"), &dir));
  EXPECT_EQ(op->OpenRead(), ImageArchive::kStreamFailed);
  EXPECT_EQ(op->shown, 3);
  EXPECT_EQ(op->GetLastOpenError().GetCode(), Processor::kOperationCanceledCode);
  EXPECT_EQ(Sh("ls -A " + Quote(temp.Path())), "");
}

TEST(ImageArchiveFiles, OnlyAMissingBaseMayBecomeAFullArchive) {
  const Road& road = TheRoad();
  ASSERT_EQ(road.why, "");
  Testing::TempDir temp;
  // Missing, with the archive's own hook: no archive, the cause kept.
  {
    AutoRef<RoadOperation> op(new RoadOperation());
    op->SetIncrementType(1);
    Testing::RecordingTraceSink trace;
    EXPECT_EQ(OpenForWrite(*op, temp.Path(), "gone.kst"), ImageArchive::kStreamFailed);
    EXPECT_EQ(op->GetLastOpenError().GetCode(), File::kNotFound);
    EXPECT_EQ(op->lastShown, File::kNotFound);
    EXPECT_EQ(trace.Count(4, 1), 1u);
    EXPECT_EQ(Sh("ls -A " + Quote(temp.Path())), "");
  }
  // Missing, with a hook that goes on: a full archive and the note.
  {
    AutoRef<RoadOperation> op(new RoadOperation());
    op->SetIncrementType(1);
    op->goOn = true;
    Testing::RecordingTraceSink trace;
    ASSERT_EQ(OpenForWrite(*op, temp.Path(), "gone.kst"), ImageArchive::kOpened);
    EXPECT_EQ(op->GetIncrementType(), 0u);
    ASSERT_EQ(trace.Count(2, 1), 1u);
    EXPECT_NE(trace.Events(2, 1)[0].text.find("gone.kst"), std::string::npos);
    Testing::RunShell("mkdir -p " + Quote(temp.Join("src")) + " && echo x > " + Quote(temp.Join("src/x")));
    ASSERT_TRUE(WriteTree(*op, temp.Join("src")).IsSuccess());
  }
  EXPECT_EQ(Points(temp.Join("gone.kst")), "2 false\n");

  // A password for a point appended to an archive that is not encrypted
  // cannot be had: refused, nothing added.
  {
    const std::string before = Sh("sha256sum < " + Quote(temp.Join("gone.kst")));
    AutoRef<RoadOperation> op(new RoadOperation());
    op->SetIncrementType(1);
    op->SetPassword(String(u"secret"));
    Testing::RecordingTraceSink trace;
    EXPECT_EQ(OpenForWrite(*op, temp.Path(), "gone.kst"), ImageArchive::kPasswordRejected);
    EXPECT_EQ(trace.Count(4, 1), 1u);
    op->Close();
    EXPECT_EQ(Sh("sha256sum < " + Quote(temp.Join("gone.kst"))), before);
    EXPECT_EQ(Points(temp.Join("gone.kst")), "2 false\n");
  }

  // A base that is cut: the cause, not a new archive under its name, even
  // for a hook that would go on.
  SmallArchive(temp.Path(), "cut.kst");
  ASSERT_EQ(Testing::RunShell("truncate -s 100 " + Quote(temp.Join("cut.kst")) + " && cp " +
                              Quote(temp.Join("cut.kst")) + " " + Quote(temp.Join("cut.copy"))),
            0);
  for (const bool goOn : {false, true}) {
    AutoRef<RoadOperation> op(new RoadOperation());
    op->SetIncrementType(1);
    op->goOn = goOn;
    Testing::RecordingTraceSink trace;
    EXPECT_EQ(OpenForWrite(*op, temp.Path(), "cut.kst"), ImageArchive::kStreamFailed) << goOn;
    const unsigned int cause = op->GetLastOpenError().GetCode();
    EXPECT_NE(cause, 0u);
    EXPECT_NE(cause, File::kNotFound);
    EXPECT_EQ(op->shown, 0) << "no question for a damaged base";
    ASSERT_EQ(trace.Count(4, 1), 1u);
    // The refusal says why in the error's own words, not by its number.
    const std::string words = Processor::GetErrorDisplayText(op->GetLastOpenError()).ToUtf8();
    ASSERT_FALSE(words.empty());
    EXPECT_NE(trace.Events(4, 1)[0].text.find(words), std::string::npos) << trace.Events(4, 1)[0].text;
    EXPECT_EQ(trace.Events(4, 1)[0].text.find(Hex(cause)), std::string::npos) << trace.Events(4, 1)[0].text;
    EXPECT_EQ(Sh("cmp " + Quote(temp.Join("cut.kst")) + " " + Quote(temp.Join("cut.copy")) + " && echo same"),
              "same\n");
    EXPECT_EQ(Sh("ls " + Quote(temp.Path()) + " | grep -c cut"), "2\n");
  }

  // A base in a folder its user cannot write: the cause, the base as it was.
  const std::string locked = temp.Join("locked");
  SmallArchive(temp.Path(), "locked.kst");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(locked) + " && mv " + Quote(temp.Join("locked.kst")) + " " +
                              Quote(locked) + " && cp " + Quote(locked + "/locked.kst") + " " +
                              Quote(temp.Join("locked.copy")) + " && chmod 755 " + Quote(temp.Path()) + " " +
                              Quote(locked) + " && chmod 644 " + Quote(locked + "/locked.kst")),
            0);
  const std::string answer = AsNobody([&] {
    AutoRef<RoadOperation> op(new RoadOperation());
    op->SetIncrementType(1);
    op->goOn = true;
    const unsigned int result = OpenForWrite(*op, locked, "locked.kst");
    return std::to_string(result) + " " + std::to_string(op->GetLastOpenError().GetCode() != 0) + " " +
           std::to_string(op->GetIncrementType());
  });
  EXPECT_EQ(answer, "3 1 1");
  EXPECT_EQ(Sh("cmp " + Quote(locked + "/locked.kst") + " " + Quote(temp.Join("locked.copy")) + " && ls " +
               Quote(locked)),
            "locked.kst\n");
}

// ---------------------------------------------------------------------------
// Sector images written by the stand-in host tool.

class ImageArchiveImages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_why = Testing::MissingPrograms({"sfdisk", "mkfs.fat", "mkfs.ext4", "mmd", "mcopy", "debugfs", "dd", "cp"});
    if (!s_why.empty()) return;
    s_dir = new Testing::TempDir();
    const std::string examples = Testing::SourcePath("examples");
    const std::string disk = s_dir->Join("vm-disk.img");
    const std::string tool = KESTROM_HOST_TOOL;
    const std::string archive = s_dir->Join("vm.kst");
    if (Testing::RunShell("bash " + Quote(examples + "/make-vm-disk") + " " + Quote(s_dir->Path()) +
                          " >/dev/null 2>&1 && " + Quote(tool) + " backup " + Quote(archive) + " " + Quote(disk) +
                          " >/dev/null 2>&1 && " + Quote(tool) + " backup --append " + Quote(archive) + " " +
                          Quote(disk) + " >/dev/null 2>&1") != 0)
      s_why = "make-vm-disk or kestrom-host backup failed";
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(s_why, "");
    DaStartup(0x1310);
  }
  void TearDown() override { DaCleanup(); }

  static std::string s_why;
  static Testing::TempDir* s_dir;
  Vantorell::Backup::Initer m_library;
};
std::string ImageArchiveImages::s_why;
Testing::TempDir* ImageArchiveImages::s_dir = nullptr;

TEST_F(ImageArchiveImages, AnImageOpensAsAnArchiveComputerWithItsPoints) {
  AutoRef<RoadOperation> op(new RoadOperation());
  posix_dir dir(s_dir->Path());
  ASSERT_TRUE(op->SelectArchive(String(u"vm.kst"), &dir));
  ASSERT_EQ(op->OpenRead(), ImageArchive::kOpened);
  EXPECT_EQ(op->GetArchiveType(), ImageArchive::kSectorImage);
  const unsigned long long computer = op->GetArchiveComputer();
  ASSERT_NE(computer, 0u);
  EXPECT_EQ(op->GetOpenState(), ImageArchive::kOpened);
  // The second point's UID, as the engine lists it.
  unsigned long long second = 0;
  ImageArchive::Guid uid;
  {
    DaProcessor::CurrentSection section;
    DaSetProperty(prop_computer, computer);
    EXPECT_NE(DaGetProperty(prop_computer_archive), 0u);
    DaSetProperty(prop_archive_pit_cur, 0xFFFFFFFF);
    DaSetProperty(prop_archive_pit_next, 0);
    DaSetProperty(prop_archive_pit_next, 0);
    second = DaGetProperty(prop_archive_pit_cur);
    ASSERT_NE(second, 0xFFFFFFFFu);
    const auto* bytes = reinterpret_cast<const unsigned char*>(DaGetProperty(prop_archive_pit_uuid));
    ASSERT_NE(bytes, nullptr);
    uid = ImageArchive::Guid::FromBytes(bytes);
  }
  DaSetProperty(prop_computer, computer);
  EXPECT_TRUE(op->SelectPitUID(uid));
  EXPECT_EQ(op->GetPit(), second);
  unsigned int pit = 0;
  EXPECT_EQ(op->GetComputer(pit), computer);
  EXPECT_EQ(pit, second);
  // A UID the archive does not have.
  {
    Testing::RecordingTraceSink trace;
    unsigned char other[16];
    std::memset(other, 0x5A, sizeof other);
    EXPECT_FALSE(op->SelectPitUID(ImageArchive::Guid::FromBytes(other)));
    EXPECT_EQ(trace.Count(4, 1), 1u);
  }
  // Opened already: no password is asked again, even a wrong one.
  op->SetPassword(String(u"not this one"));
  EXPECT_EQ(op->OpenRead(), ImageArchive::kOpened);
  EXPECT_EQ(op->GetArchiveComputer(), computer);
  op->Close();
  EXPECT_EQ(op->GetArchiveComputer(), 0u);
  EXPECT_EQ(op->GetOpenState(), ImageArchive::kClosed);
  DaSetProperty(prop_computer, computer);
  EXPECT_NE(DaGetProperty(prop_computer), computer) << "the archive computer is closed";
  {
    Testing::RecordingTraceSink trace;
    EXPECT_EQ(op->GetComputer(pit), 0u);
    EXPECT_EQ(trace.Count(4), 1u);
  }
}

// Each damage that matters to the image list is always seen: the tail's
// records merged into one record of an id no reader knows (it left no list
// to read, and the archive opened as one of no points), its list start
// changed, the last item's check record or its id; and 64 random bytes over
// the last item and the tail.
TEST_F(ImageArchiveImages, ADamagedVolumeIsOneErrorWithTheReadersCode) {
  // The volume's header, then the archive's image list near the data's end.
  const std::string archive = s_dir->Join("vm.kst");
  // The end of the stream data in the one volume (its header's data offset
  // plus the size its trailer's link gives) and the size of the list's tail
  // in the 8 bytes before that end.
  const std::string end = Sh("python3 -c " +
                             Quote("import struct,sys; d=open(sys.argv[1],'rb').read(); "
                                   "o=struct.unpack_from('<I',d,28)[0]; s=struct.unpack_from('<Q',d,len(d)-40)[0]; "
                                   "print(o+s, struct.unpack_from('<I',d,o+s-8)[0])") +
                             " " + Quote(archive));
  std::istringstream numbers(end);
  long long dataEnd = 0;
  unsigned int tailSize = 0;
  ASSERT_TRUE(numbers >> dataEnd >> tailSize) << end;
  ASSERT_GT(tailSize, 16u);
  ASSERT_LT(tailSize, 128u);
  const long long tail = dataEnd - 8 - tailSize;
  // printf's octal escapes of the record header 0x9000 with the length of
  // the tail's other bytes.
  auto octal = [](unsigned int byte) {
    char text[8];
    std::snprintf(text, sizeof text, "\\%03o", byte & 0xFF);
    return std::string(text);
  };
  const std::string merged = octal(0x00) + octal(0x90) + octal(0x80 | ((tailSize - 4) >> 8)) + octal(tailSize - 4);
  struct Case {
    const char* what;
    long long offset;
    std::string bytes;  // a printf format; none: 64 random bytes, or with `flip` the byte there XORed with 0x5A
    bool flip;
  };
  const Case cases[] = {{"header", 8, "", false},
                        {"the tail's records merged into one unknown record", tail, merged, false},
                        {"the tail's list start", tail + 3, "", true},
                        {"the last item's check record", tail - 4, "", true},
                        {"the id of the last item's check record", tail - 11, "", true},
                        {"image list", dataEnd - 96, "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Testing::TempDir copy;
    if (c.flip) {
      ASSERT_EQ(Testing::RunShell("cp " + Quote(archive) + " " + Quote(copy.Join("vm.kst"))), 0);
      std::fstream file(copy.Join("vm.kst"), std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(c.offset);
      const int byte = file.get();
      ASSERT_NE(byte, EOF);
      file.seekp(c.offset);
      file.put(static_cast<char>(byte ^ 0x5A));
      file.close();
      ASSERT_FALSE(file.fail());
    } else {
      const std::string source = c.bytes.empty() ? "head -c 64 /dev/urandom" : "printf " + Quote(c.bytes);
      ASSERT_EQ(Testing::RunShell("cp " + Quote(archive) + " " + Quote(copy.Join("vm.kst")) + " && " + source +
                                  " | dd of=" + Quote(copy.Join("vm.kst")) + " bs=1 seek=" +
                                  std::to_string(c.offset) + " conv=notrunc status=none"),
                0);
    }
    ASSERT_NE(Testing::RunShell("cmp -s " + Quote(archive) + " " + Quote(copy.Join("vm.kst"))), 0);
    AutoRef<RoadOperation> op(new RoadOperation());
    posix_dir dir(copy.Path());
    ASSERT_TRUE(op->SelectArchive(String(u"vm.kst"), &dir));
    Testing::RecordingTraceSink trace;
    EXPECT_EQ(op->OpenRead(), ImageArchive::kStreamFailed);
    EXPECT_EQ(op->GetArchiveComputer(), 0u);
    const unsigned int cause = op->GetLastOpenError().GetCode();
    EXPECT_NE(cause, 0u);
    const auto errors = trace.Events(4);
    ASSERT_EQ(errors.size(), 1u);
    const std::string words = Processor::GetErrorDisplayText(op->GetLastOpenError()).ToUtf8();
    ASSERT_FALSE(words.empty());
    EXPECT_NE(errors[0].text.find(words), std::string::npos) << errors[0].text;
  }
}

}  // namespace image_archive_road_test
