#include "restore/aw/bootability/fstab_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "common/text.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "restore/aw/bootability/helpers.h"
#include "testing/mount_standin.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace fstab_config_test {

using RestoreAnywhere::CreateFstabConfig;
using RestoreAnywhere::FSSpecHelper;
using Record = RestoreAnywhere::FstabConfig::Record;

const Common::WString kFstab = Common::Utf8ToWString("fstab");

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// findmnt's count of lines libmount could not parse. A file written from an
// input must show no more of them than the input (lines libmount skips, as
// one holding a NUL, are kept as they are), and none for a clean input.
int ParseErrors(const std::string& path) {
  const std::string said = Testing::Capture("findmnt --verify --tab-file " + Testing::Quote(path) + " 2>&1");
  std::smatch m;
  return std::regex_search(said, m, std::regex("([0-9]+) parse error")) ? std::stoi(m[1].str()) : 0;
}

bool Same(const Record& a, const Record& b) {
  return a.spec == b.spec && a.mountPoint == b.mountPoint && a.type == b.type && a.options == b.options &&
         a.dump == b.dump && a.pass == b.pass;
}

std::string Show(const Record& r) {
  return "[" + r.spec + "|" + r.mountPoint + "|" + r.type + "|" + r.options + "|" + std::to_string(r.dump) + "|" +
         std::to_string(r.pass) + "]";
}

// Debian's style: a header of comments, records separated by tabs and runs
// of blanks, a mount point with "\040", records of 4, 5 and 6 fields, a
// trailing tab, a NUL inside a comment, a CR LF line and no final LF.
const char kDebianRaw[] =
    "# /etc/fstab: static file system information.\n"
    "#\n"
    "# <file system> <mount point>   <type>  <options>       <dump>  <pass>\n"
    "UUID=0a1b2c3d-1111-2222-3333-444455556666 /               ext4    errors=remount-ro 0       1\n"
    "# /boot was on /dev/sda1 during installation\n"
    "UUID=1234\t/boot\text3\tdefaults\t1\t2\t\n"
    "\n"
    "/dev/sdb1 /mnt/my\\040disk vfat rw,user\n"
    "proc /proc proc defaults 0\n"
    "# a comment with a NUL \0 inside\n"
    "tmpfs /tmp tmpfs nosuid,nodev 0 0 # the tmp\n"
    "/swapfile none swap sw 0 0\r\n"
    "LABEL=data /srv/data xfs defaults 0 2";
const std::string kDebianFstab(kDebianRaw, sizeof kDebianRaw - 1);

std::string ExpectedOut(const std::string& in) {
  std::string out = RestoreAnywhere::ReplaceAll(in, "\r\n", "\n");
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

class FstabFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"findmnt"}), "");
    m_path = m_tmp.Join("fstab");
  }
  std::unique_ptr<RestoreAnywhere::FstabConfig> Open() { return CreateFstabConfig(m_dir, kFstab); }

  Testing::TempDir m_tmp;
  posix_dir m_dir{m_tmp.Path()};
  std::string m_path;
};

TEST_F(FstabFiles, RecordsOfDebianStyle) {
  ASSERT_NE(kDebianFstab.find('\0'), std::string::npos);  // the NUL is inside
  Spit(m_path, kDebianFstab);
  auto fstab = Open();
  ASSERT_EQ(fstab->GetRecordsCount(), 7u);
  const Record expected[] = {
      {"UUID=0a1b2c3d-1111-2222-3333-444455556666", "/", "ext4", "errors=remount-ro", 0, 1},
      {"UUID=1234", "/boot", "ext3", "defaults", 1, 2},  // the trailing tab belongs to no field
      {"/dev/sdb1", "/mnt/my disk", "vfat", "rw,user", 0, 0},
      {"proc", "/proc", "proc", "defaults", 0, 0},
      {"tmpfs", "/tmp", "tmpfs", "nosuid,nodev", 0, 0},
      {"/swapfile", "none", "swap", "sw", 0, 0},
      {"LABEL=data", "/srv/data", "xfs", "defaults", 0, 2},
  };
  for (unsigned i = 0; i < 7; ++i) EXPECT_TRUE(Same(fstab->GetRecord(i), expected[i])) << i << Show(fstab->GetRecord(i));
}

TEST_F(FstabFiles, UnchangedFileComesBackWhole) {
  const std::string inputs[] = {kDebianFstab, "", "\n", "no-terminator", "a\r\nb\rc\n"};
  for (const std::string& input : inputs) {
    Spit(m_path, input);
    auto fstab = Open();
    (void)fstab->GetRecordsCount();
    ASSERT_FALSE(fstab->Commit().Failed());
    EXPECT_EQ(Slurp(m_path), ExpectedOut(input));
    const std::string copy = m_tmp.Join("input");
    Spit(copy, input);
    EXPECT_EQ(ParseErrors(m_path), ParseErrors(copy));
    EXPECT_FALSE(Exists(m_path + ".kestrom-new"));
  }
}

TEST_F(FstabFiles, EditsTouchOnlyTheirLines) {
  Spit(m_path, kDebianFstab);
  auto fstab = Open();
  Record boot = fstab->GetRecord(1);
  boot.spec = "UUID=5678";
  fstab->UpdateRecord(1, boot);
  Record disk = fstab->GetRecord(2);
  disk.mountPoint = "/mnt/other disk";
  fstab->UpdateRecord(2, disk);
  fstab->Remark(4);
  fstab->AddRecord({"LABEL=", "/mnt/x y", "auto", "noauto", 0, 0});
  ASSERT_EQ(fstab->GetRecordsCount(), 8u);
  EXPECT_TRUE(Same(fstab->GetRecord(4), {"tmpfs", "/tmp", "tmpfs", "nosuid,nodev", 0, 0}));
  EXPECT_TRUE(Same(fstab->GetRecord(7), {"LABEL=", "/mnt/x y", "auto", "noauto", 0, 0}));
  ASSERT_FALSE(fstab->Commit().Failed());

  // Each edit in its field's place: the tabs, the trailing tab and the
  // absent dump and pass of the input stay as they were.
  std::string expected = ExpectedOut(kDebianFstab);
  expected.replace(expected.find("UUID=1234\t"), std::string("UUID=1234").size(), "UUID=5678");
  expected.replace(expected.find("/dev/sdb1 "), std::string("/dev/sdb1 /mnt/my\\040disk vfat rw,user").size(),
                   "/dev/sdb1 /mnt/other\\040disk vfat rw,user");
  const std::string tmpLine = "tmpfs /tmp tmpfs nosuid,nodev 0 0 # the tmp";
  expected.insert(expected.find(tmpLine), "# " + tmpLine + " # [auto saved line]\n");
  expected += "LABEL= /mnt/x\\040y auto noauto 0 0\n";
  EXPECT_EQ(Slurp(m_path), expected);
  EXPECT_EQ(ParseErrors(m_path), 1);  // the line with the NUL, as in the input

  // Without the NUL line, libmount reads the edited file whole.
  {
    std::string clean = kDebianFstab;
    const std::size_t at = clean.find("# a comment with a NUL");
    clean.erase(at, clean.find('\n', at) + 1 - at);
    Spit(m_tmp.Join("fstab.clean"), clean);
    auto edited = CreateFstabConfig(m_dir, Common::Utf8ToWString("fstab.clean"));
    edited->UpdateRecord(1, boot);
    edited->Remark(4);
    edited->AddRecord({"LABEL=", "/mnt/x y", "auto", "noauto", 0, 0});
    ASSERT_FALSE(edited->Commit().Failed());
    EXPECT_EQ(ParseErrors(m_tmp.Join("fstab.clean")), 0);
  }

  // Read back, the edited file gives the same records.
  auto again = Open();
  ASSERT_EQ(again->GetRecordsCount(), 8u);
  EXPECT_TRUE(Same(again->GetRecord(1), boot));
  EXPECT_TRUE(Same(again->GetRecord(2), disk));
}

TEST_F(FstabFiles, LineCases) {
  struct Case {
    const char* name;
    std::string line;
    bool record;
    Record expected;
  } cases[] = {
      {"comment after the record", "UUID=1234 /boot ext3 defaults 1 2 # old disk", true,
       {"UUID=1234", "/boot", "ext3", "defaults", 1, 2}},
      {"four fields", "/dev/sda1 / ext3 defaults", true, {"/dev/sda1", "/", "ext3", "defaults", 0, 0}},
      {"five fields", "/dev/sda1 / ext3 defaults 1", true, {"/dev/sda1", "/", "ext3", "defaults", 1, 0}},
      {"tabs between fields", "/dev/sda1\t/\text3\tdefaults\t0\t1", true, {"/dev/sda1", "/", "ext3", "defaults", 0, 1}},
      {"hex dump", "/dev/sda1 / ext3 defaults 0x1 1h", true, {"/dev/sda1", "/", "ext3", "defaults", 1, 1}},
      {"three fields", "/dev/sda1 / ext3", false, {}},
      {"seven fields", "/dev/sda1 / ext3 defaults 0 1 extra", false, {}},
      {"indented comment", "   # /dev/sda1 / ext3 defaults 0 1", false, {}},
      {"negative dump", "/dev/sda1 / ext3 defaults -1 1", false, {}},
      {"word as pass", "/dev/sda1 / ext3 defaults 0 x", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spit(m_path, "# head\n" + c.line + "\nproc /proc proc defaults 0 0\n");
    Testing::RecordingTraceSink trace;
    auto fstab = Open();
    ASSERT_EQ(fstab->GetRecordsCount(), c.record ? 2u : 1u);
    EXPECT_TRUE(Same(fstab->GetRecord(fstab->GetRecordsCount() - 1), {"proc", "/proc", "proc", "defaults", 0, 0}));
    if (c.record) {
      EXPECT_TRUE(Same(fstab->GetRecord(0), c.expected)) << Show(fstab->GetRecord(0));
    }
    // A line libmount skips is kept, with one warning, and the others are
    // still records.
    const bool badNumber = std::string(c.name).find("dump") != std::string::npos && !c.record;
    const auto warnings = trace.Events(Common::kEventWarning, 29);
    if (badNumber || std::string(c.name) == "word as pass") {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].Chain(), (std::vector<unsigned>{0x1D02BD, 0x1D02BC}));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    const int errorsBefore = ParseErrors(m_path);
    if (c.record) {
      Record r = fstab->GetRecord(0);
      fstab->UpdateRecord(0, r);
    }
    ASSERT_FALSE(fstab->Commit().Failed());
    // libmount reads no hexadecimal numbers; the rewritten line is decimal.
    EXPECT_LE(ParseErrors(m_path), errorsBefore);
    EXPECT_EQ(errorsBefore, c.record && std::string(c.name) != "hex dump" ? 0 : errorsBefore);
    if (!c.record) {
      EXPECT_EQ(Slurp(m_path), "# head\n" + c.line + "\nproc /proc proc defaults 0 0\n");
    }
  }
}

TEST_F(FstabFiles, RemarkKeepsRecordNumbers) {
  Spit(m_path, "# one\n# two\n/dev/sda1 / ext4 defaults 0 1\n/dev/sda2 /home ext4 defaults 0 2\n");
  auto fstab = Open();
  const Record first = fstab->GetRecord(0);
  fstab->Remark(0);
  EXPECT_TRUE(Same(fstab->GetRecord(0), first));
  EXPECT_EQ(fstab->GetRecord(1).mountPoint, "/home");
  ASSERT_FALSE(fstab->Commit().Failed());
  EXPECT_EQ(Slurp(m_path),
            "# one\n# two\n# /dev/sda1 / ext4 defaults 0 1 # [auto saved line]\n/dev/sda1 / ext4 defaults 0 1\n"
            "/dev/sda2 /home ext4 defaults 0 2\n");
  EXPECT_EQ(ParseErrors(m_path), 0);
  EXPECT_THROW((void)fstab->GetRecord(2), Common::Error);  // out of range
}

TEST_F(FstabFiles, ModeAndOwnerAreKept) {
  Spit(m_path, "proc /proc proc defaults 0 0\n");
  ASSERT_EQ(::chmod(m_path.c_str(), 0640), 0);
  ASSERT_EQ(::chown(m_path.c_str(), 123, 456), 0);
  auto fstab = Open();
  fstab->AddRecord({"/dev/sda1", "/", "ext4", "defaults", 0, 1});
  ASSERT_FALSE(fstab->Commit().Failed());
  struct stat st {};
  ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 123u);
  EXPECT_EQ(st.st_gid, 456u);
}

TEST_F(FstabFiles, TooLargeIsRefusedBeforeItIsRead) {
  Spit(m_path, "proc /proc proc defaults 0 0\n");
  ASSERT_EQ(::truncate(m_path.c_str(), (16ll << 20) + 1), 0);
  auto fstab = Open();
  try {
    (void)fstab->GetRecordsCount();
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x1D02BEu);
  }
  EXPECT_EQ(fstab->Commit().GetCode(), 0x1D02BEu);
  struct stat st {};
  ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (16ll << 20) + 1);
  EXPECT_FALSE(Exists(m_path + ".kestrom-new"));
}

TEST_F(FstabFiles, MissingFileWritesNothing) {
  auto fstab = Open();
  EXPECT_THROW((void)fstab->GetRecordsCount(), Common::Error);
  EXPECT_TRUE(fstab->Commit().Failed());
  EXPECT_FALSE(Exists(m_path));
  EXPECT_FALSE(Exists(m_path + ".kestrom-new"));
}

// An edited record keeps its author's layout: the tabs and runs of blanks
// between its fields, the columns of the fields after one that grew or
// shrank (while a blank is left), a comment after it, absent dump and pass
// fields while they are 0; and nothing trails it.
TEST(FstabEntryHelper, AnEditKeepsSeparatorsAndColumns) {
  struct Case {
    const char* name;
    const char* line;
    const char* spec;  // nullptr: the line's own
    unsigned int pass;
    const char* expected;
  } cases[] = {
      {"longer name, blanks give way", "/dev/sda1       /boot   ext4 defaults 0 2", "LABEL=bootvol", 2,
       "LABEL=bootvol   /boot   ext4 defaults 0 2"},
      {"shorter name, blanks fill in", "/dev/sda10      /home ext4 defaults 0 2", "/dev/sdb1", 2,
       "/dev/sdb1       /home ext4 defaults 0 2"},
      {"one blank stays one", "/dev/sda1 / ext4 defaults 0 1", "UUID=0a1b2c3d-1111-2222-3333-444455556666", 1,
       "UUID=0a1b2c3d-1111-2222-3333-444455556666 / ext4 defaults 0 1"},
      {"one blank stays one, shorter", "UUID=0a1b2c3d-1111-2222-3333-444455556666 none swap sw 0 0", "/dev/sda2", 0,
       "/dev/sda2 none swap sw 0 0"},
      {"tabs", "/dev/sda1\t/\text4\tdefaults\t0\t1", "UUID=abcd", 1, "UUID=abcd\t/\text4\tdefaults\t0\t1"},
      {"a trailing tab", "/dev/sda1\t/\text4\tdefaults\t0\t1\t", "UUID=abcd", 1, "UUID=abcd\t/\text4\tdefaults\t0\t1\t"},
      {"the pass alone", "/dev/sdz9 /data   ext4 defaults 0 2", nullptr, 0, "/dev/sdz9 /data   ext4 defaults 0 0"},
      {"a comment after", "/dev/sda1 / ext4 defaults 0 1 # the root", "UUID=abcd", 1,
       "UUID=abcd / ext4 defaults 0 1 # the root"},
      {"four fields, pass still 0", "/dev/sda1 / ext4 defaults", "UUID=abcd", 0, "UUID=abcd / ext4 defaults"},
      {"four fields, a pass asked for", "/dev/sda1 / ext4 defaults", nullptr, 2, "/dev/sda1 / ext4 defaults 0 2"},
      {"Debian's columns", "/dev/sda1       /               ext4    errors=remount-ro 0       1", "/dev/sdb1", 1,
       "/dev/sdb1       /               ext4    errors=remount-ro 0       1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreAnywhere::FstabEntryHelper entry(c.line);
    ASSERT_TRUE(entry.Parse());
    Record record = entry.Get();
    if (c.spec != nullptr) record.spec = c.spec;
    record.pass = c.pass;
    ASSERT_TRUE(entry.Update(record));
    EXPECT_EQ(entry.Line(), c.expected);
    EXPECT_TRUE(Same(entry.Get(), record)) << Show(entry.Get());
  }
  RestoreAnywhere::FstabEntryHelper comment("# not a record");
  EXPECT_FALSE(comment.Update({"UUID=abcd", "/", "ext4", "defaults", 0, 1}));
  EXPECT_EQ(comment.Line(), "# not a record");
}

TEST(FSSpecHelper, Forms) {
  struct Case {
    const char* spec;
    unsigned type;
    const char* value;
  } cases[] = {
      {"", 0, ""},
      {"/dev/mapper/vg-root", 2, ""},
      {"/dev/sda1", 2, ""},
      {"/dev/disk/by-label/root", 3, "root"},
      {"/dev/disk/by-uuid/abc", 4, "abc"},
      {"/dev/disk/by-id/ata-X", 5, "ata-X"},
      {"/dev/disk/by-path/pci-0", 6, "pci-0"},
      {"/dev/disk/by-uuid/a/b", 0, ""},
      {"/dev/disk/by-foo/x", 0, ""},
      {"/dev", 0, ""},
      {"/srv/data", 0, ""},
      {"LABEL=", 7, ""},
      {"LABEL=root", 7, "root"},
      {"UUID=1234", 8, "1234"},
      {"PARTUUID=1a2b", 1, ""},
      {"LABEL=a=b", 0, ""},
      {"server:/export", 9, "/export"},
      {"a:b:c", 0, ""},
      {"tmpfs", 1, ""},
      {"none", 1, ""},
  };
  for (const Case& c : cases) {
    FSSpecHelper spec(c.spec);
    EXPECT_EQ(spec.GetType(), c.type) << c.spec;
    EXPECT_EQ(spec.GetValue(), c.value) << c.spec;
    EXPECT_EQ(spec.GetFSSpec(), c.spec);
    const bool label = c.type == 3 || c.type == 7;
    const bool uuid = c.type == 4 || c.type == 8;
    const bool device = c.type == 2 || c.type == 3 || c.type == 4;
    auto code = [](auto&& f) -> unsigned {
      try {
        (void)f();
      } catch (const Common::Error& e) {
        return e.GetCode();
      }
      return 0;
    };
    EXPECT_EQ(code([&] { return spec.GetLabel(); }), label ? 0u : 0x1D0002u) << c.spec;
    EXPECT_EQ(code([&] { return spec.GetUuid(); }), uuid ? 0u : 0x1D0002u) << c.spec;
    EXPECT_EQ(code([&] { return spec.GetDevicePath(); }), device ? 0u : 0x1D0002u) << c.spec;
    if (label) {
      EXPECT_EQ(spec.GetLabel(), c.value);
    }
    if (uuid) {
      EXPECT_EQ(spec.GetUuid(), c.value);
    }
    if (device) {
      EXPECT_EQ(spec.GetDevicePath(), c.spec);
    }
  }
  try {
    (void)FSSpecHelper("tmpfs").GetLabel();
  } catch (const Common::Error& e) {
    EXPECT_EQ(Common::WStringToUtf8(e.GetText()), "Invalid arguments for 'FSSpecHelper' are specified.");
  }
}

// Through the mount stand-in: faults of the volume never cost the old fstab.
class FstabOnAVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(m_tmp.Join("etc").c_str(), 0755), 0);
    m_path = m_tmp.Join("etc/fstab");
    Spit(m_path, kDebianFstab);
    m_volume = m_standin.Add(7, Testing::MountStandinVolume::Kind::kOwnDriver, m_tmp.Path());
    m_root.reset(m_standin.Mount(7, 0));
    ASSERT_TRUE(m_root);
    m_etc.reset(m_root->OpenDir(Common::Utf8ToWString("etc").c_str()));
    ASSERT_TRUE(m_etc);
  }
  std::unique_ptr<RestoreAnywhere::FstabConfig> OpenEdited() {
    auto fstab = CreateFstabConfig(*m_etc, kFstab);
    fstab->AddRecord({"/dev/sdc1", "/backup", "ext4", "defaults", 0, 2});
    return fstab;
  }

  Testing::TempDir m_tmp;
  Testing::MountStandin m_standin;
  std::shared_ptr<Testing::MountStandinVolume> m_volume;
  std::unique_ptr<rio_dir> m_root;
  std::unique_ptr<rio_dir> m_etc;
  std::string m_path;
};

TEST_F(FstabOnAVolume, ShortWriteLeavesTheOldFstab) {
  m_volume->shortWrites["fstab.kestrom-new"] = {1};
  auto fstab = OpenEdited();
  EXPECT_EQ(fstab->Commit().GetCode(), File::kDiskFull);
  EXPECT_EQ(Slurp(m_path), kDebianFstab);
  EXPECT_FALSE(Exists(m_path + ".kestrom-new"));
  // The next try writes.
  ASSERT_FALSE(fstab->Commit().Failed());
  EXPECT_NE(Slurp(m_path).find("/dev/sdc1 /backup ext4 defaults 0 2\n"), std::string::npos);
}

TEST_F(FstabOnAVolume, RefusedRenameKeepsTheWholeNewText) {
  m_volume->refusedRenames.insert("fstab.kestrom-new");
  auto fstab = OpenEdited();
  const Common::Error error = fstab->Commit();
  EXPECT_EQ(error.GetCode(), File::kRenameError);
  const std::string written = Slurp(m_path + ".kestrom-new");
  EXPECT_EQ(written, ExpectedOut(kDebianFstab) + "/dev/sdc1 /backup ext4 defaults 0 2\n");
  EXPECT_EQ(ParseErrors(m_path + ".kestrom-new"), 1);  // the NUL line, as before
}

TEST_F(FstabOnAVolume, ShortReadWritesNothing) {
  m_volume->shortReads["fstab"] = {2};
  auto fstab = CreateFstabConfig(*m_etc, kFstab);
  EXPECT_THROW((void)fstab->GetRecordsCount(), Common::Error);
  EXPECT_EQ(fstab->Commit().GetCode(), File::kEof);
  EXPECT_EQ(Slurp(m_path), kDebianFstab);
  EXPECT_EQ(m_volume->writes.count("fstab.kestrom-new"), 0u);
}

TEST_F(FstabOnAVolume, ModeIsKept) {
  ASSERT_EQ(::chmod(m_path.c_str(), 0600), 0);
  auto fstab = OpenEdited();
  ASSERT_FALSE(fstab->Commit().Failed());
  struct stat st {};
  ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
