// The stand-in host tool run as the user runs it: a subprocess whose exit
// status is the host interface's result code.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fdisk/ver2c/simple_disk.h"
#include "host/backup_common.h"
#include "host/backup_info.h"
#include "host/image_builder.h"
#include "host/proxy_local.h"
#include "resizer/backup/builder_base.h"
#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace kestrom_host_test {

std::string Tool() { return KESTROM_HOST_TOOL; }

// The tool's exit status (its result code), with its output in `output`.
int RunTool(const std::string& arguments, std::string* output = nullptr) {
  int status = -1;
  const std::string text = HostTest::Capture(Testing::Cat(Tool(), " ", arguments, " 2>&1"), &status);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

using HostTest::TempDir;

// Byte ranges [begin, end).
using Ranges = std::vector<std::pair<unsigned long long, unsigned long long>>;

// The file's data as its file system maps it (SEEK_DATA, SEEK_HOLE): the
// bytes it holds blocks for, not the blocks of its own bookkeeping (the
// extent-tree block that an ext4 file of more than four extents needs counts
// in stat's %b, yet holds none of the file's bytes).
Ranges DataOf(const std::string& path) {
  Ranges data;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
  if (fd < 0) return data;
  for (off_t at = 0;;) {
    const off_t begin = ::lseek(fd, at, SEEK_DATA);
    if (begin < 0) {
      EXPECT_EQ(errno, ENXIO) << path << ": " << std::strerror(errno);
      break;
    }
    const off_t end = ::lseek(fd, begin, SEEK_HOLE);
    EXPECT_GT(end, begin) << path;
    if (end <= begin) break;
    data.emplace_back(begin, end);
    at = end;
  }
  ::close(fd);
  return data;
}

// Each range widened to whole `grain`s and the overlapping ones joined.
Ranges Widened(Ranges ranges, unsigned long long grain) {
  for (auto& [begin, end] : ranges) {
    begin = begin / grain * grain;
    end = (end + grain - 1) / grain * grain;
  }
  std::sort(ranges.begin(), ranges.end());
  Ranges joined;
  for (const auto& range : ranges)
    if (!joined.empty() && range.first <= joined.back().second)
      joined.back().second = std::max(joined.back().second, range.second);
    else
      joined.push_back(range);
  return joined;
}

// That the file at `path` holds every byte of `written` ({offset, bytes}
// each) as data and nothing outside those ranges widened to `grain`s.
void ExpectDataOnlyIn(const std::string& path, const Ranges& written, unsigned long long grain) {
  const Ranges data = DataOf(path);
  Ranges wanted;
  for (const auto& [at, bytes] : written) wanted.emplace_back(at, at + bytes);
  const Ranges allowed = Widened(wanted, grain);
  auto within = [](const Ranges& outer, unsigned long long begin, unsigned long long end) {
    for (const auto& [b, e] : outer)
      if (b <= begin && end <= e) return true;
    return false;
  };
  std::ostringstream map;
  for (const auto& [b, e] : data) map << " [" << b << ", " << e << ")";
  for (const auto& [b, e] : data) EXPECT_TRUE(within(allowed, b, e)) << "data at [" << b << ", " << e << "):" << map.str();
  for (const auto& [b, e] : wanted) EXPECT_TRUE(within(data, b, e)) << "no data at [" << b << ", " << e << "):" << map.str();
}

TEST(KestromHost, UsageAndArgumentErrorsGiveTheInvalidArgumentCode) {
  std::string out;
  EXPECT_EQ(RunTool("", &out), 65) << out;
  EXPECT_NE(out.find("usage: kestrom-host"), std::string::npos) << out;
  EXPECT_EQ(RunTool("--help", &out), 0) << out;
  EXPECT_EQ(RunTool("backup --help", &out), 0) << out;
  EXPECT_NE(out.find("--raw"), std::string::npos) << out;
  struct Case {
    std::string arguments;
    const char* says;
  };
  // One archive and 33 images or targets: one more than a machine's disks
  // the tool takes.
  std::string images;
  for (int i = 0; i < 33; ++i) images += " i" + std::to_string(i);
  const Case cases[] = {
      {"frobnicate", "unknown command"},
      {"backup", "usage: kestrom-host backup"},
      {"backup only-one", "usage: kestrom-host backup"},
      {"backup a" + images, "usage: kestrom-host backup"},
      {"backup --compression 10 a b", "--compression"},
      {"backup --compression x a b", "--compression"},
      {"backup --sector-size 1024 a b", "--sector-size"},
      {"backup --bogus a b", "unknown option"},
      {"info", "usage: kestrom-host info"},
      {"info a b", "usage: kestrom-host info"},
      {"info --bogus a", "unknown option"},
      {"read a", "usage: kestrom-host read"},
      {"read --pit 0 a b", "--point"},
      {"read --disk -1 a b", "--disk"},
      {"restore a", "usage: kestrom-host restore"},
      {"restore a" + images, "usage: kestrom-host restore"},
      {"restore --pit 0 a b", "--point"},
      {"restore --size x a b", "--size"},
      {"restore --partition x a b", "--partition takes N=SIZE[@START]"},
      // Said before the archive is opened (there is none): a second size
      // for one partition would otherwise quietly replace the first.
      {"restore --partition 1=10M --partition 1=20M a b", "--partition names partition 1 twice"},
      {"restore --partition 2=10M --partition 1=5M@1M --partition 2=10M@20M a b", "--partition names partition 2 twice"},
      // A name that is not UTF-8 is refused naming which argument it is:
      // the words were "a name is not UTF-8" for each.
      {"file-backup '\xff' b", "the archive \xff is not UTF-8"},
      {"file-backup a '\xfe'", "SOURCE \xfe is not UTF-8"},
      {"file-backup --second '\xfd' a b", "--second \xfd is not UTF-8"},
      {"file-restore a '\xfc'", "TARGET \xfc is not UTF-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunTool(c.arguments, &out), 65) << c.arguments << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.arguments << ": " << out;
  }
}

// Each command's --help lists every option the README's synopsis gives it:
// info, file-backup and file-restore had left out --verbose. The synopsis
// lines are read from the README itself, so a new option in either place
// is held to the other.
TEST(KestromHost, EachCommandsHelpListsTheOptionsOfItsReadmeSynopsis) {
  std::ifstream readme(std::string(KESTROM_EXAMPLES_DIR) + "/../README.md");
  ASSERT_TRUE(readme.good());
  const std::string prefix = "    kestrom-host ";
  std::vector<std::string> commands;
  std::string line;
  while (std::getline(readme, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream words(line.substr(prefix.size()));
    std::string command;
    words >> command;
    commands.push_back(command);
    std::string help;
    ASSERT_EQ(RunTool(command + " --help", &help), 0) << command << ": " << help;
    EXPECT_NE(help.find("usage: kestrom-host " + command), std::string::npos) << help;
    std::string word;
    while (words >> word) {
      const std::size_t start = word.find("--");
      if (start == std::string::npos) continue;
      std::size_t end = start + 2;
      while (end < word.size() && (std::isalnum(static_cast<unsigned char>(word[end])) || word[end] == '-')) ++end;
      const std::string option = word.substr(start, end - start);
      // As an option's own line in the help, not only somewhere in a sentence.
      EXPECT_NE(help.find("\n  " + option + " "), std::string::npos) << command << " --help lacks " << option << ":\n" << help;
    }
  }
  // Every command the tool has, so that a synopsis line lost from the
  // README fails here too.
  EXPECT_EQ(commands, (std::vector<std::string>{"backup", "info", "read", "restore", "file-backup", "file-restore"}));
}

// A disk without a table whose file system cannot be read is stored sector
// by sector under the disk's own name, in the words of the disk's other
// warnings: it had been warned of as "partition 65535 (first sector 0)", a
// number no tool shows, and its damage's byte as one "of the partition".
TEST(KestromHost, AWholeDiskFileSystemThatCannotBeReadIsWarnedOfAsTheDisk) {
  TempDir dir;
  const struct {
    const char* name;
    std::string damage;  // of $I, an ext4 of 4 KiB blocks; leaves the byte in $I.at, if any
    std::string says;
  } cases[] = {
      {"a journal it cannot replay",
       "debugfs -w -R 'feature needs_recovery' \"$I\" >/dev/null 2>&1; b=$(debugfs -R 'bmap <8> 0' \"$I\" "
       "2>/dev/null); printf '\\0\\0\\0\\0' | dd of=\"$I\" bs=1 seek=$(($b * 4096)) conv=notrunc status=none",
       "Journal contains unfinished transactions"},
      // A folder whose first entry is 5 bytes long (as e2fsprogs'
      // f_dir_bad_csum): damage at a byte of the disk.
      {"a damaged folder",
       "debugfs -w -R 'mkdir sub' \"$I\" >/dev/null 2>&1; b=$(debugfs -R 'blocks sub' \"$I\" 2>/dev/null | tr -d ' '); "
       "[ -n \"$b\" ]; printf '\\005\\000' | dd of=\"$I\" bs=1 seek=$(($b * 4096 + 4)) conv=notrunc status=none; "
       "echo $(($b * 4096)) > \"$I.at\"",
       "Directory corrupted: inode 12: directory block "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.Join("whole.img");
    ASSERT_EQ(HostTest::Run("I='" + image + "'; set -e; rm -f \"$I.at\"; truncate -s 0 \"$I\"; truncate -s 32M \"$I\"; "
                            "mkfs.ext4 -q -F -b 4096 \"$I\"; " + c.damage),
              0)
        << c.damage;
    const std::string archive = dir.Join(std::string(c.name) + ".kes");
    std::string out;
    ASSERT_EQ(RunTool("backup '" + archive + "' " + image, &out), 0) << out;
    const std::size_t warning = out.find("warning: disk 0 (" + image +
                                         ") is backed up sector by sector: the file system on the whole disk (ID 0x83) "
                                         "cannot be read: " + c.says);
    ASSERT_NE(warning, std::string::npos) << out;
    const std::string line = out.substr(warning, out.find('\n', warning) - warning);
    if (const std::string at = HostTest::Capture("cat '" + image + ".at' 2>/dev/null"); !at.empty()) {
      EXPECT_NE(line.find(", at byte " + at.substr(0, at.find('\n')) + " of the whole disk"), std::string::npos) << line;
    }
    EXPECT_EQ(out.find("partition 65535"), std::string::npos) << out;
    EXPECT_EQ(out.find("of the partition"), std::string::npos) << out;
    const std::string back = dir.Join(std::string(c.name) + ".back");
    ASSERT_EQ(RunTool("read '" + archive + "' '" + back + "'", &out), 0) << out;
    EXPECT_EQ(HostTest::Run("cmp '" + image + "' '" + back + "'"), 0);
  }
}

// A credentials file that cannot serve is refused before any server is
// asked, each in words that name what is wrong with it: a missing file
// was called one "that others can read", and one that names no user went
// to the server as a guest, which answered "access denied".
TEST(KestromHost, ACredentialsFileThatCannotServeIsRefusedNamingWhy) {
  TempDir dir;
  const std::string good = "username = someone\npassword = Pw-1\n";
  struct Case {
    const char* name;
    const char* text;  // null: no such file
    const char* mode;  // chmod's argument, or a link's target (":TARGET")
    const char* says;
  };
  const Case cases[] = {
      {"missing", nullptr, "", "cannot be opened: No such file or directory"},
      {"open", good.c_str(), "644", "is no regular file that only its owner can read"},
      {"group", good.c_str(), "640", "is no regular file that only its owner can read"},
      {"link", nullptr, ":private", "is no regular file that only its owner can read"},
      {"private", good.c_str(), "600", nullptr},
      {"nouser", "user-name: someone\npass = Pw-1\n", "600", "names no user: it needs a line \"username = NAME\""},
      {"onlypassword", "password = Pw-1\n", "600", "names no user"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Join(c.name);
    if (c.text != nullptr) {
      std::ofstream(path) << c.text;
      ASSERT_EQ(HostTest::Run(Testing::Cat("chmod ", c.mode, " '", path, "'")), 0);
    } else if (c.mode[0] == ':') {
      ASSERT_EQ(symlink(c.mode + 1, path.c_str()), 0);
    }
  }
  for (const Case& c : cases) {
    if (c.says == nullptr) continue;
    SCOPED_TRACE(c.name);
    std::string out;
    // The file is refused before any share is asked for: no mount is
    // tried, and no server needs to be there.
    EXPECT_EQ(RunTool(Testing::Cat("info --credentials '", dir.Join(c.name), "' smb://127.0.0.1/share/a.kfa"), &out), 65)
        << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(out.find("cannot mount"), std::string::npos) << out;
  }
  // A good file beside an archive that is on no share is refused as such.
  std::string out;
  EXPECT_EQ(RunTool("info --credentials '" + dir.Join("private") + "' '" + dir.Join("a.kfa") + "'", &out), 65) << out;
  EXPECT_NE(out.find("--credentials is for an archive on a share"), std::string::npos) << out;
}

// A share URI that names no archive is a wrong argument (65), said with
// what it lacks, before any server is asked; a password is never shown.
TEST(KestromHost, AMalformedShareUriIsAWrongArgumentThatSaysWhatItLacks) {
  const struct {
    const char* uri;
    const char* says;
  } cases[] = {
      {"smb://127.0.0.1/share", "the archive's folder path and name after the share or export are missing"},
      {"smb://127.0.0.1/share/", "the archive's folder path and name after the share or export are missing"},
      {"nfs://127.0.0.1/export", "the archive's folder path and name after the share or export are missing"},
      {"smb://127.0.0.1", "names no share or export after its server"},
      {"nfs://127.0.0.1/", "names no share or export after its server"},
      {"smb:///share/a.kfa", "names no server"},
      {"smb://127.0.0.1/share//a.kfa", "an empty, \".\" or \"..\" part"},
      {"nfs://127.0.0.1/export/../a.kfa", "an empty, \".\" or \"..\" part"},
      {"smb://user:Pw-1@127.0.0.1/share/a.kfa", "credentials go beside it, never in it"},
      // A slash after a folder names the folder, no archive in it.
      {"smb://127.0.0.1/share/dir/", "ends with a /, which names a folder, and an archive is a file"},
      {"nfs://127.0.0.1/export/dir/a.kfa/", "ends with a /, which names a folder, and an archive is a file"},
      // The SMB client decodes %XX in every path it is handed: x%2Fy was
      // the folder x/y, a%20b.kfa the file "a b.kfa".
      {"smb://127.0.0.1/share/x%2Fy/a.kfa", "holds a % before two hexadecimal digits"},
      {"smb://127.0.0.1/share/a%20b.kfa", "holds a % before two hexadecimal digits"},
      {"smb://127.0.0.1/my%2fshare/a.kfa", "holds a % before two hexadecimal digits"},
      // The browsers find servers over IPv4 alone: the address was said to
      // be a name no name service knows.
      {"smb://[fd00::2]/share/a.kfa", "names its server by an IPv6 address, which this client does not reach"},
      {"nfs://[::1]/export/a.kfa", "names its server by an IPv6 address, which this client does not reach"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    for (const char* verb : {"info", "file-backup"}) {
      std::string out;
      const std::string arguments = std::string(verb) + " '" + c.uri + "'" + (verb[0] == 'f' ? " /etc/hostname" : "");
      EXPECT_EQ(RunTool(arguments, &out), 65) << out;
      EXPECT_NE(out.find(c.says), std::string::npos) << out;
      EXPECT_EQ(out.find("cannot mount"), std::string::npos) << out;
      EXPECT_EQ(out.find("Pw-1"), std::string::npos) << out;
    }
  }
}

// An archive's path through a file where a folder belongs (on a share as
// locally) said no more than "Error opening the file".
TEST(KestromHost, AnArchivePathThroughAFileSaysAFolderIsWanted) {
  TempDir dir;
  { std::ofstream(dir.Join("plain")) << "a file\n"; }
  { std::ofstream(dir.Join("disk.img")) << std::string(1 << 20, '\0'); }
  const struct {
    const char* verb;
    std::string source;
    int code;
  } cases[] = {{"file-backup", "/etc/hostname", 7}, {"backup", dir.Join("disk.img"), 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    std::string out;
    EXPECT_EQ(RunTool(std::string(c.verb) + " '" + dir.Join("plain/a.kfa") + "' '" + c.source + "'", &out), c.code) << out;
    EXPECT_NE(out.find("The path " + dir.Join("plain") + " that is to hold the archive leads through a file, not a folder"),
              std::string::npos)
        << out;
  }
  std::ifstream kept(dir.Join("plain"));
  std::string line;
  EXPECT_TRUE(std::getline(kept, line) && line == "a file");
}

TEST(KestromHost, ADiskImageThatCannotBeOpenedIsAClearFailureAndNoArchive) {
  TempDir dir;
  { std::ofstream(dir.Join("empty.img")); }
  { std::ofstream(dir.Join("odd.img")) << "not a multiple of a sector"; }
  for (const char* image : {"missing.img", "empty.img", "odd.img"}) {
    std::string out;
    const int code = RunTool("backup " + dir.Join("vm.kst") + " " + dir.Join(image), &out);
    EXPECT_NE(code, 0) << image;
    EXPECT_LT(code, 256) << image << ": " << out;
    EXPECT_NE(out.find("cannot open the disk image"), std::string::npos) << image << ": " << out;
    EXPECT_NE(HostTest::Run("test -e '" + dir.Join("vm.kst") + "'"), 0) << image;
  }
}

TEST(KestromHost, AnArchiveThatIsNotThereIsAClearFailureAndNothingIsWritten) {
  TempDir dir;
  HostTest::Run("mkdir '" + dir.Join("empty") + "'");
  for (const std::string& archive : {dir.Join("missing.kst"), dir.Join("empty/vm.kst")}) {
    std::string out;
    EXPECT_NE(RunTool("info " + archive, &out), 0) << archive;
    EXPECT_NE(out.find("cannot open the archive"), std::string::npos) << out;
    EXPECT_NE(RunTool("read " + archive + " " + dir.Join("out.img"), &out), 0) << archive;
    EXPECT_NE(out.find("cannot open the archive"), std::string::npos) << out;
    EXPECT_NE(HostTest::Run("test -e '" + dir.Join("out.img") + "'"), 0) << archive;
  }
}

// A raw disk image file as a sector device.
class FileDisk : public Fdisk::SimpleDisk {
 public:
  explicit FileDisk(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    m_sectorSize = 512;
    m_maxAbsSector = static_cast<unsigned long long>(::lseek(m_fd, 0, SEEK_END)) / 512 - 1;
  }
  ~FileDisk() override { ::close(m_fd); }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    const auto bytes = static_cast<ssize_t>(count * 512);
    if (op != Fdisk::DiskOpRead || ::pread(m_fd, buffer, bytes, static_cast<off_t>(start * 512)) != bytes)
      return Common::Error(COMMON_LOCATION, 0x40001);
    return Common::Error();
  }

 private:
  int m_fd;
};

// An archive holding every sector of `image` as its one disk, made by the
// host's own image builder.
void MakeArchive(const std::string& image, const std::string& archive) {
  Vantorell::Backup::Initer library;
  std::unique_ptr<KBackupProxyLocal> dir(CreateLocalProxyDir(nullptr));
  const Common::WString name = HostTest::W(archive);
  CBackupInfo info{};
  info.archiveDir = dir.get();
  info.archiveName = name.c_str();
  info.compression = 1;
  std::unique_ptr<BackupImageBuilder> builder(CreateBackupImageBuilder(&info));
  ASSERT_TRUE(builder);
  FileDisk disk(image);
  HardDiskParameters hd;
  hd.Number = 1;
  hd.SectorSize = 512;
  hd.LastSector = disk.GetMaxAbsSector();
  hd.Heads = 255;
  hd.SectorsPerTrack = 63;
  const unsigned long long ranges[2] = {0, disk.GetMaxAbsSector() + 1};
  builder->BackupHardDisk(0, &disk, hd, ranges, 1, false);
  ASSERT_EQ(builder->CommitBackup(nullptr, nullptr, nullptr).GetCode(), 0u);
}

TEST(KestromHost, InfoAndReadGiveBackTheDiskOfAnArchive) {
  TempDir dir;
  const std::string image = dir.Join("disk.img");
  ASSERT_EQ(HostTest::Run("truncate -s 8M '" + image + "' && printf 'label: dos\\n2048,,c\\n' | sfdisk -q '" +
                          image + "' && mkfs.fat --offset 2048 '" + image +
                          "' 7168 >/dev/null && head -c 65536 /dev/urandom | dd of='" + image +
                          "' bs=512 seek=9000 conv=notrunc status=none"),
            0);
  const std::string archive = dir.Join("vm.kst");
  MakeArchive(image, archive);

  std::string out;
  ASSERT_EQ(RunTool("info --json " + archive, &out), 0) << out;
  EXPECT_NE(out.find("\"disks\": [{\"disk\": 0, \"sectors\": 16384, \"sector_size\": 512}]}]}"), std::string::npos)
      << out;
  ASSERT_EQ(RunTool("info " + archive, &out), 0) << out;
  EXPECT_NE(out.find("16384"), std::string::npos) << out;
  // A listing that succeeds logs no failure, though it counts the points
  // by opening one past the last.
  int status = -1;
  out = HostTest::Capture("VNT_HOSTLOG_ECHO=1 " + Tool() + " info " + archive + " 2>&1", &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("vnt_backup: Opening backup"), std::string::npos) << "the log is shown: " << out;
  EXPECT_EQ(out.find("ailed"), std::string::npos) << out;
  // The file road's try says what it found at a level below the failures'.
  {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.find("is not a file archive") != std::string::npos) {
        EXPECT_NE(line.rfind("0 ", 0), 0u) << line;
      }
  }

  const std::string back = dir.Join("out.img");
  ASSERT_EQ(RunTool("read " + archive + " " + back, &out), 0) << out;
  EXPECT_EQ(HostTest::Run("cmp '" + image + "' '" + back + "'"), 0);
  // A read never writes over an existing file.
  const std::string before = HostTest::Capture("md5sum < '" + back + "'");
  EXPECT_EQ(RunTool("read " + archive + " " + back, &out), 65);
  EXPECT_NE(out.find(back + " already exists and a read-back never writes over it"), std::string::npos) << out;
  EXPECT_EQ(HostTest::Capture("md5sum < '" + back + "'"), before);
  // Points and disks that are not there.
  EXPECT_NE(RunTool("read --pit 2 " + archive + " " + dir.Join("p2.img"), &out), 0);
  EXPECT_NE(RunTool("read --disk 1 " + archive + " " + dir.Join("d1.img"), &out), 0);
  EXPECT_NE(HostTest::Run("test -e '" + dir.Join("p2.img") + "'"), 0);
  EXPECT_NE(HostTest::Run("test -e '" + dir.Join("d1.img") + "'"), 0);
}

// The read-back finds data and holes wherever they fall: across the tool's
// 2 MiB pieces and the smaller parts it reads them in, off the 64 KiB hole
// test, in the disk's last sector. Every byte comes back and the free space
// stays holes.
TEST(KestromHost, AReadBackKeepsDataAcrossItsPiecesAndLeavesTheRestHoles) {
  TempDir dir;
  const std::string image = dir.Join("disk.img");
  // {byte offset, bytes} of random data on a 12 MiB disk of zeros.
  const std::vector<std::pair<unsigned long long, unsigned long long>> data = {
      {(2ull << 20) - 4096, 300 * 1024},            // over a piece's end
      {(5ull << 20) + 64 * 1024 - 512, 1024},       // over a hole test's end
      {(7ull << 20) + 256 * 1024 - 512, 512},       // a part's last sector
      {(12ull << 20) - 512, 512}};                  // the disk's last sector
  std::string make = "truncate -s 12M '" + image + "'";
  for (const auto& [at, bytes] : data)
    make += " && head -c " + std::to_string(bytes) + " /dev/urandom | dd of='" + image + "' bs=512 seek=" +
            std::to_string(at / 512) + " conv=notrunc status=none";
  ASSERT_EQ(HostTest::Run(make), 0);
  std::string out;
  ASSERT_EQ(RunTool("backup --raw " + dir.Join("raw.kst") + " " + image, &out), 0) << out;
  const std::string back = dir.Join("back.img");
  ASSERT_EQ(RunTool("read " + dir.Join("raw.kst") + " " + back, &out), 0) << out;
  EXPECT_EQ(HostTest::Run("cmp '" + image + "' '" + back + "'"), 0);
  EXPECT_EQ(HostTest::Capture("stat -c %s '" + back + "'"), "12582912\n");
  // Data: the 64 KiB pieces of the hole test that hold data (6, 2, 1 and 1
  // of them), the rest holes.
  ExpectDataOnlyIn(back, data, 64 * 1024);
}

// A restore onto a target it makes leaves the disk's zeros holes, as the
// read-back does; onto a target that stands, whatever was there becomes the
// disk's zeros.
TEST(KestromHost, ARestoreLeavesZerosHolesOnlyInATargetItMakes) {
  TempDir dir;
  const std::string image = dir.Join("disk.img");
  std::string make = "truncate -s 12M '" + image + "'";
  const Ranges data = {{(2ull << 20) - 4096, 300 * 1024}, {(9ull << 20) + 512, 1024}, {(12ull << 20) - 512, 512}};
  for (const auto& [at, bytes] : data)
    make += " && head -c " + std::to_string(bytes) + " /dev/urandom | dd of='" + image + "' bs=512 seek=" +
            std::to_string(at / 512) + " conv=notrunc status=none";
  ASSERT_EQ(HostTest::Run(make), 0);
  std::string out;
  ASSERT_EQ(RunTool("backup --raw " + dir.Join("raw.kst") + " " + image, &out), 0) << out;
  const std::string made = dir.Join("made.img");
  ASSERT_EQ(RunTool("restore " + dir.Join("raw.kst") + " " + made, &out), 0) << out;
  EXPECT_EQ(HostTest::Run("cmp '" + image + "' '" + made + "'"), 0);
  // Data: the pages that hold data (75, 1 and 1 of them), the rest holes.
  ExpectDataOnlyIn(made, data, 4096);
  const std::string standing = dir.Join("standing.img");
  ASSERT_EQ(HostTest::Run("dd if=/dev/urandom of='" + standing + "' bs=1M count=12 status=none"), 0);
  ASSERT_EQ(RunTool("restore " + dir.Join("raw.kst") + " " + standing, &out), 0) << out;
  EXPECT_EQ(HostTest::Run("cmp '" + image + "' '" + standing + "'"), 0);
}

// A restore reported done outlives a crash of the host: the target's writes
// are put on its disk (one data sync of the target) before the tool ends,
// onto a target it makes and onto one that stands. A made target is synced
// while it has no name yet, and its folder after it is named.
TEST(KestromHost, ARestoreSyncsItsTargetBeforeItEnds) {
  TempDir dir;
  const std::string image = dir.Join("disk.img");
  ASSERT_EQ(HostTest::Run("truncate -s 4M '" + image + "' && head -c 65536 /dev/urandom | dd of='" + image +
                          "' bs=512 seek=2048 conv=notrunc status=none"),
            0);
  std::string out;
  ASSERT_EQ(RunTool("backup --raw " + dir.Join("raw.kst") + " " + image, &out), 0) << out;
  for (const std::string& name : {std::string("made.img"), std::string("standing.img")}) {
    SCOPED_TRACE(name);
    const std::string target = dir.Join(name);
    if (name == "standing.img") {
      ASSERT_EQ(HostTest::Run("truncate -s 4M '" + target + "'"), 0);
    }
    const std::string trace = dir.Join(name + ".trace");
    int status = -1;
    out = HostTest::Capture("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -e trace=fdatasync,fsync -o '" + trace +
                                "' " + Tool() + " restore " + dir.Join("raw.kst") + " '" + target + "' 2>&1",
                            &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(HostTest::Run("cmp '" + image + "' '" + target + "'"), 0);
    if (name == "standing.img") {
      const std::string synced = HostTest::Capture("grep -c 'sync([0-9]*<" + target + ">) = 0' '" + trace + "'");
      EXPECT_NE(synced, "0\n") << HostTest::Capture("cat '" + trace + "'");
      continue;
    }
    // The unnamed file's data, then the folder that now holds its name.
    const std::string order = HostTest::Capture(
        "grep -noE 'fdatasync\\([0-9]+<" + dir.Path() + "/#[0-9]+>\\(deleted\\)\\) = 0|fsync\\([0-9]+<" + dir.Path() +
        ">\\) = 0' '" + trace + "' | sed -e 's/:fdatasync.*/ data/' -e 's/:fsync.*/ folder/' | cut -d' ' -f2 | uniq | tr '\\n' ' '");
    EXPECT_EQ(order, "data folder ") << HostTest::Capture("cat '" + trace + "'");
  }
}

// An image file, unlike a host's snapshot, can be written while it is read:
// a backup of one that changed says so by name, and one of a quiet image
// says nothing of the kind.
TEST(KestromHost, ADiskImageThatChangesWhileItIsBackedUpIsWarnedAboutByName) {
  TempDir dir;
  const std::string image = dir.Join("disk.img");
  ASSERT_EQ(HostTest::Run("truncate -s 4M '" + image + "' && head -c 65536 /dev/urandom | dd of='" + image +
                          "' bs=512 seek=64 conv=notrunc status=none"),
            0);
  std::string out;
  ASSERT_EQ(RunTool("backup --raw " + dir.Join("quiet.kst") + " " + image, &out), 0) << out;
  EXPECT_EQ(out.find("changed while it was read"), std::string::npos) << out;
  out = HostTest::Capture(Testing::Cat("KESTROM_HOST_CHANGE_IMAGE_ON_READ=1 ", Tool(), " backup --raw ",
                                       dir.Join("torn.kst"), " ", image, " 2>&1"));
  EXPECT_NE(out.find("warning: The disk image " + image + " changed while it was read"), std::string::npos) << out;
}

// --compression takes a level as people give it: 0 stores, 1 the fast code,
// 2 to 9 the zlib levels. The level used to go on as the archive's code, so
// that 2 stored nothing compressed and zlib's strongest level was out of
// reach.
TEST(KestromHost, TheCompressionLevelGoesFromNoneToTheStrongestZlibLevel) {
  TempDir dir;
  const std::string image = dir.Join("text.img");
  // Text that compresses, with enough variety for the levels to differ.
  ASSERT_EQ(HostTest::Run("for i in $(seq 1 60000); do echo \"line $i of a disk that compresses $((i * 7919 % 1000))\"; "
                          "done | head -c 4M > '" + image + "' && truncate -s 4M '" + image + "'"),
            0);
  std::string out;
  unsigned long long bytes[10] = {};
  for (const unsigned int level : {0u, 1u, 2u, 9u}) {
    SCOPED_TRACE(level);
    const std::string archive = dir.Join("level" + std::to_string(level) + ".kst");
    ASSERT_EQ(RunTool("backup --raw --compression " + std::to_string(level) + " " + archive + " " + image, &out), 0)
        << out;
    bytes[level] = std::stoull(HostTest::Capture("stat -c %s '" + archive + "'"));
    const std::string back = dir.Join("back" + std::to_string(level) + ".img");
    ASSERT_EQ(RunTool("read " + archive + " " + back, &out), 0) << out;
    EXPECT_EQ(HostTest::Run("cmp '" + image + "' '" + back + "'"), 0);
  }
  // Level 0 stores the disk as it is; each level above it compresses, and
  // 9 at least as well as 2.
  EXPECT_GT(bytes[0], 4000000u);
  EXPECT_LT(bytes[1], bytes[0] / 2);
  EXPECT_LT(bytes[2], bytes[0] / 2);
  EXPECT_LE(bytes[9], bytes[2]);
  EXPECT_LT(bytes[9], bytes[1]);
  ASSERT_EQ(RunTool("backup --help", &out), 0);
  EXPECT_NE(out.find("zlib"), std::string::npos) << out;
}

// A small VM disk made with Debian's tools: an MBR with a FAT partition and
// an ext4 partition (its file system half its size), each holding a file, and random bytes everywhere else
// (free space a used-block backup leaves out). The ext4 volume is made with
// the distribution's defaults (metadata checksums).
std::string MakeVmDisk(const TempDir& dir) {
  const std::string image = dir.Join("disk.img");
  const std::string ext = dir.Join("ext.img");
  const std::string script =
      "set -e; head -c 64M /dev/urandom > '" + image + "'; printf 'label: dos\\n2048,40960,c\\n43008,,83\\n' | sfdisk -q '" +
      image + "'; mkfs.fat --offset 2048 '" + image + "' 20480 >/dev/null; mmd -i '" + image +
      "'@@1M ::docs; head -c 300000 /dev/urandom > '" + dir.Join("a.bin") + "'; mcopy -i '" + image + "'@@1M '" +
      dir.Join("a.bin") + "' ::docs/a.bin; truncate -s 20M '" + ext + "'; mkfs.ext4 -q -F '" + ext +
      "'; head -c 500000 /dev/urandom > '" + dir.Join("b.bin") + "'; debugfs -w -R 'write " + dir.Join("b.bin") +
      " b.bin' '" + ext + "' >/dev/null 2>&1; dd if='" + ext + "' of='" + image +
      "' bs=1M oflag=seek_bytes seek=$((43008 * 512)) conv=notrunc status=none";
  EXPECT_EQ(HostTest::Run("bash -c \"" + script + "\" 2>&1"), 0) << script;
  return image;
}

// `count` sectors of `image` from `first` into `out`.
void Extract(const std::string& image, unsigned long long first, unsigned long long count, const std::string& out) {
  EXPECT_EQ(HostTest::Run("dd if='" + image + "' of='" + out + "' bs=1M iflag=skip_bytes,count_bytes skip=" +
                          std::to_string(first * 512) + " count=" + std::to_string(count * 512) + " status=none"),
            0);
}

TEST(KestromHost, ABackupReadsBackEverySectorInRawModeAndEveryFileByUsedBlocks) {
  TempDir dir;
  const std::string image = MakeVmDisk(dir);
  std::string out;
  // Every sector.
  ASSERT_EQ(RunTool("backup --raw " + dir.Join("raw.kst") + " " + image, &out), 0) << out;
  ASSERT_EQ(RunTool("read " + dir.Join("raw.kst") + " " + dir.Join("raw.img"), &out), 0) << out;
  EXPECT_EQ(HostTest::Run("cmp '" + image + "' '" + dir.Join("raw.img") + "'"), 0);
  // Used blocks: the same table, the same files, clean checkers, a smaller
  // archive.
  ASSERT_EQ(RunTool("backup " + dir.Join("used.kst") + " " + image, &out), 0) << out;
  ASSERT_EQ(RunTool("read " + dir.Join("used.kst") + " " + dir.Join("used.img"), &out), 0) << out;
  const std::string back = dir.Join("used.img");
  const std::string table = " | sed -e 1,3d -e 's/^[^:]*://'";
  EXPECT_EQ(HostTest::Capture("sfdisk -d '" + back + "'" + table), HostTest::Capture("sfdisk -d '" + image + "'" + table));
  EXPECT_LT(std::stoull(HostTest::Capture("stat -c %s '" + dir.Join("used.kst") + "'")),
            std::stoull(HostTest::Capture("stat -c %s '" + dir.Join("raw.kst") + "'")));
  EXPECT_EQ(HostTest::Run("mcopy -n -i '" + back + "'@@1M ::docs/a.bin '" + dir.Join("a.back") + "' && cmp '" +
                          dir.Join("a.bin") + "' '" + dir.Join("a.back") + "'"),
            0);
  Extract(back, 43008, 88064, dir.Join("ext.back"));
  int status = -1;
  const std::string check = HostTest::Capture("e2fsck -fn '" + dir.Join("ext.back") + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_EQ(HostTest::Run("debugfs -R 'dump b.bin " + dir.Join("b.back") + "' '" + dir.Join("ext.back") +
                          "' >/dev/null 2>&1 && cmp '" + dir.Join("b.bin") + "' '" + dir.Join("b.back") + "'"),
            0);
}

// An NTFS partition read back from a used-block archive carries the backup
// boot sector in its last sector, past the volume's clusters, as a restored
// one does: ntfsfix finds the alternate boot sector good. It used to read as
// zeros there.
TEST(KestromHost, AnNtfsPartitionReadBackByUsedBlocksHasItsBackupBootSector) {
  TempDir dir;
  const std::string image = dir.Join("disk.img");
  const std::string part = dir.Join("part.img");
  ASSERT_EQ(HostTest::Run("truncate -s 40M '" + image + "' && printf 'label: dos\\n2048,,7\\n' | sfdisk -q '" + image +
                          "' && truncate -s $((79872 * 512)) '" + part + "' && mkntfs -Q -F -q -p 2048 '" + part +
                          "' >/dev/null 2>&1 && ntfsfix -n '" + part + "' >/dev/null 2>&1 && dd if='" + part + "' of='" +
                          image + "' bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none"),
            0)
      << "needs sfdisk (fdisk) and mkntfs, ntfsfix (ntfs-3g)";
  std::string out;
  ASSERT_EQ(RunTool("backup " + dir.Join("vm.kst") + " " + image, &out), 0) << out;
  const std::string back = dir.Join("back.img");
  ASSERT_EQ(RunTool("read " + dir.Join("vm.kst") + " " + back, &out), 0) << out;
  Extract(back, 2048, 79872, dir.Join("back.part"));
  int status = -1;
  const std::string check = HostTest::Capture("ntfsfix -n '" + dir.Join("back.part") + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_NE(check.find("alternate boot sector... OK"), std::string::npos) << check;
  // Byte for byte the partition that was backed up, but for the clusters
  // no file uses.
  EXPECT_EQ(HostTest::Run("cmp -s -i $((79871 * 512)):$((79871 * 512)) '" + part + "' '" + dir.Join("back.part") + "'"),
            0);
}

// A point appended for an unchanged NTFS partition adds its metadata, not
// the partition again; with one file in twenty changed it adds the chunks
// that changed (with the host's 16 MiB chunks, here all the data there is)
// and each point reads back as its volume was. Each point stored the whole
// volume again: its identifier held bytes past the 8-byte serial that
// differed on every reading, and the earlier point never matched.
TEST(KestromHost, AnAppendedPointOfAnNtfsPartitionAddsWhatChanged) {
  TempDir dir;
  const std::string image = dir.Join("disk.img");
  const std::string part = dir.Join("part.img");
  std::string script = "set -e; truncate -s 40M '" + image + "'; printf 'label: dos\\n2048,,7\\n' | sfdisk -q '" + image +
                       "'; truncate -s $((79872 * 512)) '" + part + "'; mkntfs -Q -F -q -p 2048 '" + part +
                       "' >/dev/null 2>&1; for i in $(seq 1 20); do head -c 150000 /dev/urandom > '" + dir.Join("f") +
                       "'; ntfscp -q '" + part + "' '" + dir.Join("f") + "' /f$i.bin; done";
  ASSERT_EQ(HostTest::Run(script), 0) << "needs sfdisk (fdisk), mkntfs and ntfscp (ntfs-3g)";
  const auto put = [&] {
    return HostTest::Run("dd if='" + part + "' of='" + image +
                         "' bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none");
  };
  ASSERT_EQ(put(), 0);
  const std::string archive = dir.Join("vm.kst");
  std::string out;
  ASSERT_EQ(RunTool("backup " + archive + " " + image, &out), 0) << out;
  const auto bytes = [&] { return std::stoull(HostTest::Capture("cat '" + dir.Join("") + "'vm*.kst | wc -c")); };
  const unsigned long long first = bytes();
  ASSERT_GT(first, 3000000u);
  ASSERT_EQ(RunTool("backup --append " + archive + " " + image, &out), 0) << out;
  const unsigned long long unchanged = bytes() - first;
  EXPECT_LT(unchanged, 100000u) << first;
  // One file of twenty rewritten in place.
  ASSERT_EQ(HostTest::Run("head -c 150000 /dev/urandom > '" + dir.Join("g") + "' && ntfscp -q -f '" + part + "' '" +
                          dir.Join("g") + "' /f7.bin"),
            0);
  ASSERT_EQ(put(), 0);
  const unsigned long long before = bytes();
  ASSERT_EQ(RunTool("backup --append " + archive + " " + image, &out), 0) << out;
  const unsigned long long changed = bytes() - before;
  EXPECT_GT(changed, 140000u);
  EXPECT_LT(changed, first + first / 10);
  for (const unsigned int pit : {1u, 3u}) {
    SCOPED_TRACE(pit);
    const std::string back = dir.Join("back" + std::to_string(pit) + ".img");
    ASSERT_EQ(RunTool("read --pit " + std::to_string(pit) + " " + archive + " " + back, &out), 0) << out;
    Extract(back, 2048, 79872, back + ".part");
    EXPECT_EQ(HostTest::Run("ntfsfix -n '" + back + ".part'"), 0);
    // The rewritten file as it was at each point; the others as they are.
    const int same = HostTest::Run("ntfscat '" + back + ".part' /f7.bin | cmp -s - '" + dir.Join("g") + "'");
    if (pit == 1)
      EXPECT_NE(same, 0);
    else
      EXPECT_EQ(same, 0);
    EXPECT_EQ(HostTest::Run("ntfscat '" + back + ".part' /f8.bin > '" + back + ".f8' && ntfscat '" + part +
                            "' /f8.bin | cmp -s - '" + back + ".f8'"),
              0);
  }
}

// Every sector of a disk without partitions comes back: one with no table at
// all, an empty GPT and an empty MBR. The first two used to give an archive
// holding nothing, reported as a success.
TEST(KestromHost, ADiskWithoutPartitionsBacksUpEverySector) {
  TempDir dir;
  const struct {
    const char* name;
    const char* table;
  } cases[] = {{"none", "true"}, {"gpt", "sgdisk -o"}, {"mbr", "printf 'label: dos\\n' | sfdisk -q"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.Join(std::string(c.name) + ".img");
    ASSERT_EQ(HostTest::Run("head -c 4M /dev/urandom > '" + image + "' && " + c.table + " '" + image + "' >/dev/null"),
              0);
    const std::string archive = dir.Join(std::string(c.name) + ".kst");
    std::string out;
    ASSERT_EQ(RunTool("backup --raw " + archive + " " + image, &out), 0) << out;
    const std::string back = dir.Join(std::string(c.name) + "-back.img");
    ASSERT_EQ(RunTool("read " + archive + " " + back, &out), 0) << out;
    EXPECT_EQ(HostTest::Run("cmp '" + image + "' '" + back + "'"), 0);
  }
}

// The library's warnings reach the user without the log's echo: one line
// each on stderr, naming the disk they are about; what they name as kept
// sector by sector comes back from the archive byte for byte.
TEST(KestromHost, TheLibrarysWarningsAreShownOneLineEachWithTheDiskTheyName) {
  TempDir dir;
  const struct {
    const char* name;
    std::string (*make)(const std::string& image);
    const char* says;
    unsigned long long first;    // the sectors kept whole: from `first`,
    unsigned long long sectors;  // `sectors` of them (0: the whole image)
    std::size_t warnings = 1;    // partitions kept whole
  } cases[] = {
      {"bare", [](const std::string& image) { return "head -c 4M /dev/urandom > '" + image + "'"; },
       "is backed up sector by sector: it holds no partition table", 0, 0},
      {"short",
       [](const std::string& image) {
         return "truncate -s 8M '" + image + "' && mkfs.fat -C '" + image + ".fs' 4096 >/dev/null && dd if='" + image +
                ".fs' of='" + image + "' conv=notrunc status=none";
       },
       "is backed up sector by sector: the file system on the whole disk ends", 0, 0},
      // An ext4 whose descriptor of group 1 fails its checksum (as
      // e2fsprogs' f_bad_gdt_csum): kept whole, and said so with the group.
      {"ext4-descriptor",
       [](const std::string& image) {
         return "truncate -s 40M '" + image + "' && printf 'label: dos\\n2048,65536,83\\n' | sfdisk -q '" + image +
                "' && truncate -s 32M '" + image + ".fs' && mke2fs -q -F -t ext4 -b 1024 '" + image +
                ".fs' && debugfs -w -R 'set_bg 1 checksum 0x1234' '" + image + ".fs' >/dev/null 2>&1 && dd if='" +
                image + ".fs' of='" + image + "' bs=1M seek=1 conv=notrunc status=none";
       },
       "is backed up sector by sector: its file system (ID 0x83) cannot be read: the checksum of the ext4 descriptor "
       "of group 1 does not match its contents",
       2048, 65536},
      // An ext4 whose block bitmap alone fails its checksum, its descriptor
      // sealed again (as e2fsprogs' f_bad_bmap_csum): the scan takes it, its
      // used blocks are not chosen from that bitmap; kept whole, and said so
      // with the group.
      {"ext4-block-bitmap",
       [](const std::string& image) {
         return "truncate -s 40M '" + image + "' && printf 'label: dos\\n2048,65536,83\\n' | sfdisk -q '" + image +
                "' && truncate -s 32M '" + image + ".fs' && mke2fs -q -F -t ext4 -b 1024 '" + image +
                ".fs' && printf 'set_bg 0 block_bitmap_csum 0x1234\\nset_bg 0 checksum calc\\n' > '" + image +
                ".cmd' && debugfs -w -f '" + image + ".cmd' '" + image + ".fs' >/dev/null 2>&1 && e2fsck -fn '" +
                image + ".fs' 2>&1 | grep -q 'block bitmap does not match checksum' && dd if='" + image + ".fs' of='" +
                image + "' bs=1M seek=1 conv=notrunc status=none";
       },
       "is backed up sector by sector: its file system (ID 0x83) cannot be read: Block bitmap corrupted: block "
       "bitmap 0: checksum does not match its contents, at byte ",
       2048, 65536},
      // An ext4 whose descriptors are sound but one folder's block is not
      // (its first entry's length is 5, as in e2fsprogs' f_dir_bad_csum):
      // the scan takes it, the commit's full check does not, and the
      // partition goes whole all the same.
      {"ext4-folder",
       [](const std::string& image) {
         return "truncate -s 40M '" + image + "' && printf 'label: dos\n2048,65536,83\n' | sfdisk -q '" + image +
                "' && truncate -s 32M '" + image + ".fs' && mke2fs -q -F -t ext4 -b 1024 '" + image +
                ".fs' && debugfs -w -R 'mkdir sub' '" + image + ".fs' >/dev/null 2>&1 && block=$(debugfs -R 'blocks sub' '" +
                image + ".fs' 2>/dev/null | tr -d ' ') && [ -n \"$block\" ] && printf '\\005\\000' | dd of='" + image +
                ".fs' bs=1 seek=$((block * 1024 + 4)) conv=notrunc status=none && ! e2fsck -fn '" + image +
                ".fs' >/dev/null 2>&1 && dd if='" + image + ".fs' of='" + image + "' bs=1M seek=1 conv=notrunc status=none";
       },
       "is backed up sector by sector: its file system (ID 0x83) cannot be read: Directory corrupted", 2048, 65536},
      // A sound ext4 under an MBR entry whose size (100000 sectors) runs
      // past the 40 MiB disk: the entry, not the file system, is named.
      {"entry-past-end",
       [](const std::string& image) {
         return "truncate -s 40M '" + image + "' && printf 'label: dos\\n2048,65536,83\\n' | sfdisk -q '" + image +
                "' && truncate -s 32M '" + image + ".fs' && mke2fs -q -F -t ext4 '" + image + ".fs' && dd if='" + image +
                ".fs' of='" + image + "' bs=1M seek=1 conv=notrunc status=none && printf '\\240\\206\\001\\000' | dd of='" +
                image + "' bs=1 seek=458 conv=notrunc status=none";
       },
       "is backed up sector by sector: its table entry runs past the disk's end (ID 0x83)", 2048, 79872},
      // Two ext4 whose MBR entries overlap (the first's size grown over the
      // second's start): each is kept whole, naming the other.
      {"entries-overlap",
       [](const std::string& image) {
         return "truncate -s 40M '" + image + "' && printf 'label: dos\\n2048,40960,83\\n43008,30720,83\\n' | sfdisk -q '" +
                image + "' && truncate -s 20M '" + image + ".fs' && mke2fs -q -F -t ext4 '" + image + ".fs' && dd if='" +
                image + ".fs' of='" + image + "' bs=1M seek=1 conv=notrunc status=none && truncate -s 15M '" + image +
                ".fs2' && mke2fs -q -F -t ext4 '" + image + ".fs2' && dd if='" + image + ".fs2' of='" + image +
                "' bs=1M seek=21 conv=notrunc status=none && printf '\\000\\260\\000\\000' | dd of='" + image +
                "' bs=1 seek=458 conv=notrunc status=none";
       },
       "is backed up sector by sector: its table entry overlaps the partition at sector 43008 (ID 0x83)", 2048, 45056,
       2},
      // An MBR entry that begins at sector 0, over the MBR itself, beside a
      // sound ext4: the disk was stored without its MBR, and neither `read`
      // nor `restore` opened the archive.
      {"entry-at-sector-0",
       [](const std::string& image) {
         return "truncate -s 32M '" + image + "' && printf 'label: dos\\n2048,,83\\n' | sfdisk -q '" + image +
                "' && mke2fs -q -F -t ext4 -E offset=1048576 '" + image + "' 31M && printf '\\203\\000\\000\\000"
                "\\000\\000\\000\\000\\350\\003\\000\\000' | dd of='" + image +
                "' bs=1 seek=466 conv=notrunc status=none";
       },
       "partition 2 (first sector 0) of disk 0", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.Join(std::string(c.name) + ".img");
    const std::string make = c.make(image);
    ASSERT_EQ(HostTest::Run("(" + make + ")"), 0) << make;
    std::string err;
    int status = -1;
    err = HostTest::Capture("VNT_HOSTLOG_ECHO=0 " + Tool() + " backup '" + dir.Join(std::string(c.name) + ".kst") +
                                "' '" + image + "' 2>&1 >/dev/null",
                            &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    std::string line;
    for (std::size_t start = 0; start < err.size();) {
      std::size_t end = err.find('\n', start);
      if (end == std::string::npos) end = err.size();
      const std::string candidate = err.substr(start, end - start);
      if (candidate.rfind("kestrom-host: warning: ", 0) == 0 && candidate.find(c.says) != std::string::npos)
        line = candidate;
      start = end + 1;
    }
    EXPECT_NE(line, "") << err;
    EXPECT_NE(line.find(image), std::string::npos) << line;
    if (c.sectors != 0) {
      EXPECT_NE(line.find("partition 1 (first sector " + std::to_string(c.first) + ")"), std::string::npos) << line;
    }
    // Told once, by the scan or by the commit, never by both.
    std::size_t told = 0;
    for (std::size_t at = err.find("is backed up sector by sector"); at != std::string::npos;
         at = err.find("is backed up sector by sector", at + 1))
      ++told;
    EXPECT_EQ(told, c.warnings) << err;
    const std::string back = dir.Join(std::string(c.name) + "-back.img");
    std::string out;
    ASSERT_EQ(RunTool("restore '" + dir.Join(std::string(c.name) + ".kst") + "' '" + back + "'", &out), 0) << out;
    if (c.sectors == 0) {
      EXPECT_EQ(HostTest::Run("cmp '" + image + "' '" + back + "'"), 0);
    } else {
      Extract(image, c.first, c.sectors, image + ".kept");
      Extract(back, c.first, c.sectors, back + ".kept");
      EXPECT_EQ(HostTest::Run("cmp '" + image + ".kept' '" + back + ".kept'"), 0);
    }
  }
}

// GPTs at their edges, as sgdisk -v finds them: entries that overlap, an
// entry doubled, entries of 256 bytes, a table of 8 entries, and a table
// written for a larger disk than the one it is on (a disk cut short, its
// protective MBR and backup header past its end). Each is backed up with a
// warning that says what is wrong (the tables of other entry sizes and
// counts, which the engine does not read, had been said to list no
// partition), and what the archive keeps comes back byte for byte through
// `read` and `restore`. The cut-short disk's archive was taken as damaged
// by every reader. A GPT partition is named by its type GUID (and the name
// the engine knows it by): a LUKS one was called "ID 0x07", the MBR type
// the engine derives for a GUID it does not know, as if it were NTFS.
TEST(KestromHost, GptsAtTheirEdgesAreKeptWithWordsThatSayWhatIsWrong) {
  TempDir dir;
  const std::string kLinuxType = "GPT type 0FC63DAF-8483-4772-8E79-3D69D8477DE4 (Linux filesystem)";
  const std::string entry = KESTROM_EXAMPLES_TESTS_DIR "/gpt-entry";
  // Two partitions of 20 MiB, ext4 and FAT, on zeros elsewhere: every
  // sector the archive leaves out reads as zeros in the copy too.
  const auto make = [&](const std::string& image) {
    return "truncate -s 64M '" + image + "' && sgdisk -n1:2048:+20M -n2:0:+20M '" + image +
           "' >/dev/null && truncate -s 20M '" + image + ".fs' && mke2fs -q -F -t ext4 '" + image +
           ".fs' && dd if='" + image + ".fs' of='" + image + "' bs=1M seek=1 conv=notrunc status=none && rm '" + image +
           ".fs' && mkfs.fat -C '" + image + ".fs' 20480 >/dev/null && dd if='" + image + ".fs' of='" + image +
           "' bs=1M seek=21 conv=notrunc status=none && rm '" + image + ".fs'";
  };
  const struct {
    const char* name;
    std::string damage;          // run on the image
    const char* verify;          // what sgdisk -v says of it
    std::vector<std::string> says;  // the warnings, one each
  } cases[] = {
      {"overlap", entry + " IMAGE 512 0 2048 50000", "partitions 2 and 1 overlap",
       {"partition 1 (first sector 2048) of disk 0 (IMAGE) is backed up sector by sector: its table entry overlaps "
        "the partition at sector 43008 (" + kLinuxType + ")",
        "partition 2 (first sector 43008) of disk 0 (IMAGE) is backed up sector by sector: its table entry overlaps "
        "the partition at sector 2048 (" + kLinuxType + ")"}},
      // Two entries of the same sectors: each overlaps the other, not "lies
      // outside the sectors its table may use"
      // (the FAT that the second entry held goes: no entry holds it now).
      {"doubled", entry + " IMAGE 512 1 2048 43007 && dd if=/dev/zero of=IMAGE bs=1M seek=21 count=20 conv=notrunc status=none",
       "partitions 2 and 1 overlap",
       {"partition 1 (first sector 2048) of disk 0 (IMAGE) is backed up sector by sector: its table entry overlaps "
        "the partition at sector 2048 (" + kLinuxType + ")",
        "partition 2 (first sector 2048) of disk 0 (IMAGE) is backed up sector by sector: its table entry overlaps "
        "the partition at sector 2048 (" + kLinuxType + ")"}},
      // A LUKS header where the ext4 was (its type 8309, a GUID the engine
      // has no name for).
      {"luks",
       "sgdisk -t1:8309 IMAGE >/dev/null && dd if=/dev/zero of=IMAGE bs=1M seek=1 count=2 conv=notrunc status=none && "
       "printf 'LUKS\\272\\276\\000\\002' | dd of=IMAGE bs=512 seek=2048 conv=notrunc status=none",
       "No problems found",
       {"partition 1 (first sector 2048) of disk 0 (IMAGE) is backed up sector by sector: no processor reads its file "
        "system (GPT type CA7D7CCB-63ED-4C53-861C-1742536059CC, no known superblock)"}},
      // Entries of 256 bytes (64 of them, in the same sectors; both copies
      // and their CRCs rewritten), which the engine does not read: it had
      // been said to list no partition.
      {"entry-size",
       "python3 -c 'import struct, sys, zlib\n"
       "f = open(sys.argv[1], \"r+b\")\n"
       "def fix(at):\n"
       "    f.seek(at * 512); h = bytearray(f.read(512))\n"
       "    lba, n, size = struct.unpack_from(\"<QII\", h, 72)\n"
       "    f.seek(lba * 512); e = f.read(n * size); wide = bytearray(n * size)\n"
       "    for i in range(n // 2): wide[i * 256:i * 256 + 128] = e[i * 128:i * 128 + 128]\n"
       "    f.seek(lba * 512); f.write(wide)\n"
       "    struct.pack_into(\"<III\", h, 80, n // 2, 256, zlib.crc32(wide))\n"
       "    struct.pack_into(\"<I\", h, 16, 0); struct.pack_into(\"<I\", h, 16, zlib.crc32(bytes(h[:92])))\n"
       "    f.seek(at * 512); f.write(h)\n"
       "    return struct.unpack_from(\"<Q\", h, 32)[0]\n"
       "fix(fix(1))' IMAGE",
       "entries is 256 bytes",
       {"disk 0 (IMAGE) is backed up sector by sector: its GPT's entries are 256 bytes each; the engine reads only "
        "128-byte ones"}},
      // The same partitions in a table of 8 entries (sfdisk's table-length),
      // which the kernel reads and the engine does not.
      {"short-array",
       "printf 'label: gpt\\ntable-length: 8\\n2048,40960\\n43008,40960\\n' | sfdisk -q --wipe never IMAGE",
       "There is a gap between the main partition table",
       {"disk 0 (IMAGE) is backed up sector by sector: its GPT's entry array holds 8 entries, 1024 bytes; the engine "
        "reads arrays of 16384 bytes or more"}},
      // 64 MiB of table on a 60 MiB disk: sectors 122880 on, and the backup
      // header at 131071, are not there.
      {"cut-short", "truncate -s 60M IMAGE", "GPT header",
       {"disk 0 (IMAGE) is backed up sector by sector: its GPT was written for a larger disk (it places sector 131071 "
        "past the disk's last sector 122879)"}},
  };
  const auto replace = [](std::string text, const std::string& image) {
    for (std::size_t at = text.find("IMAGE"); at != std::string::npos; at = text.find("IMAGE", at + image.size()))
      text.replace(at, 5, image);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.Join(std::string(c.name) + ".img");
    ASSERT_EQ(HostTest::Run("(" + make(image) + ") && " + replace(c.damage, "'" + image + "'")), 0);
    const std::string verify = HostTest::Capture("sgdisk -v '" + image + "' 2>&1");
    ASSERT_NE(verify.find(c.verify), std::string::npos) << verify;
    const std::string archive = dir.Join(std::string(c.name) + ".kst");
    int status = -1;
    const std::string err = HostTest::Capture(
        "VNT_HOSTLOG_ECHO=0 " + Tool() + " backup '" + archive + "' '" + image + "' 2>&1 >/dev/null", &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    std::size_t warnings = 0;
    for (std::size_t at = err.find("kestrom-host: warning: "); at != std::string::npos;
         at = err.find("kestrom-host: warning: ", at + 1))
      ++warnings;
    EXPECT_EQ(warnings, c.says.size()) << err;
    for (const std::string& said : c.says)
      EXPECT_NE(err.find("kestrom-host: warning: " + replace(said, image) + "\n"), std::string::npos) << said << "\n"
                                                                                                    << err;
    std::string out;
    EXPECT_EQ(RunTool("info '" + archive + "'", &out), 0) << out;
    EXPECT_EQ(out.find("damaged"), std::string::npos) << out;
    const std::string read = dir.Join(std::string(c.name) + "-read.img");
    ASSERT_EQ(RunTool("read '" + archive + "' '" + read + "'", &out), 0) << out;
    EXPECT_EQ(HostTest::Run("cmp '" + image + "' '" + read + "'"), 0);
    const std::string back = dir.Join(std::string(c.name) + "-back.img");
    ASSERT_EQ(RunTool("restore '" + archive + "' '" + back + "'", &out), 0) << out;
    EXPECT_EQ(HostTest::Run("cmp '" + image + "' '" + back + "'"), 0);
    // A new layout of a doubled entry would give each entry its own copy
    // of the one file system: it is refused, naming both, before the
    // target (larger, with data of its own) is touched.
    if (std::string(c.name) == "doubled") {
      const std::string larger = dir.Join("doubled-fit.img");
      ASSERT_EQ(HostTest::Run("head -c 1M /dev/urandom > '" + larger + "' && truncate -s 96M '" + larger +
                              "' && cp '" + larger + "' '" + larger + ".copy'"),
                0);
      for (const std::string& how : {std::string("--fit"), std::string("--partition 1=") + std::to_string(41u << 20)}) {
        EXPECT_EQ(RunTool("restore " + how + " '" + archive + "' '" + larger + "'", &out), 65) << how << "\n" << out;
        EXPECT_NE(out.find("partitions 1 and 2 are two table entries of one area (sectors 2048 to 43007): a new "
                           "layout would make them two copies of one file system; the disk is restored as stored, "
                           "without --fit and --partition"),
                  std::string::npos)
            << how << "\n"
            << out;
        EXPECT_EQ(HostTest::Run("cmp '" + larger + "' '" + larger + ".copy'"), 0) << how;
      }
      HostTest::Run("rm -f '" + larger + "' '" + larger + ".copy'");
    }
    HostTest::Run("rm -f '" + image + "' '" + read + "' '" + back + "' '" + archive + "'*");
  }
}

// A partition kept sector by sector is named by the number its table gives
// it, as `info`, `--partition` and sfdisk name it: logical ones from 5,
// whatever the primary entries before them.
TEST(KestromHost, APartitionKeptSectorBySectorIsNamedByItsTablesNumber) {
  TempDir dir;
  const std::string image = dir.Join("logical.img");
  // Nothing any processor reads: a primary partition, an extended (0x0F)
  // one, and two logical ones in it.
  ASSERT_EQ(HostTest::Run("truncate -s 20M '" + image +
                          "' && printf 'label: dos\\n2048,8192,83\\n10240,,f\\n12288,8192,83\\n22528,8192,82\\n' | "
                          "sfdisk -q '" + image + "'"),
            0);
  ASSERT_EQ(HostTest::Capture("sfdisk -d '" + image + "' | grep -c start="), "4\n");
  int status = -1;
  const std::string err = HostTest::Capture(
      "VNT_HOSTLOG_ECHO=0 " + Tool() + " backup '" + dir.Join("a.kst") + "' '" + image + "' 2>&1 >/dev/null", &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  for (const char* named : {"partition 1 (first sector 2048)", "partition 5 (first sector 12288)",
                            "partition 6 (first sector 22528)"})
    EXPECT_NE(err.find(std::string("warning: ") + named + " of disk 0 (" + image + ") is backed up sector by sector"),
              std::string::npos)
        << named << "\n"
        << err;
  EXPECT_EQ(err.find("partition 3 "), std::string::npos) << err;
  EXPECT_EQ(err.find("partition 4 "), std::string::npos) << err;
  std::string out;
  ASSERT_EQ(RunTool("info --json '" + dir.Join("a.kst") + "'", &out), 0) << out;
  EXPECT_EQ(HostTest::Capture("printf '%s' '" + out + "' | jq -c '[.points[0].disks[0].partitions[].partition]'"),
            "[1,5,6]\n");
}

// The warnings name a disk by the number `info`, `read --disk` and
// `restore --disk` take for it: the images in their order, from 0.
TEST(KestromHost, AWarningNamesItsDiskByTheNumberTheReadBackTakes) {
  TempDir dir;
  const std::string fat = dir.Join("fat.img"), bare = dir.Join("bare.img"), raw = dir.Join("raw.img");
  // A disk the engine reads whole, one without a table, and one whose only
  // partition holds no file system.
  ASSERT_EQ(HostTest::Run("truncate -s 4M '" + fat + "' && printf 'label: dos\n2048,,6\n' | sfdisk -q '" + fat +
                          "' && mkfs.fat -C '" + fat + ".fs' 1024 >/dev/null && dd if='" + fat + ".fs' of='" + fat +
                          "' bs=1M seek=1 conv=notrunc status=none && head -c 4M /dev/urandom > '" + bare +
                          "' && truncate -s 4M '" + raw + "' && printf 'label: dos\n2048,,83\n' | sfdisk -q '" + raw +
                          "'"),
            0);
  int status = -1;
  const std::string err = HostTest::Capture("VNT_HOSTLOG_ECHO=0 " + Tool() + " backup '" + dir.Join("a.kst") + "' '" +
                                                fat + "' '" + bare + "' '" + raw + "' 2>&1 >/dev/null",
                                            &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  EXPECT_NE(err.find("warning: disk 1 (" + bare + ") is backed up sector by sector"), std::string::npos) << err;
  EXPECT_NE(err.find("warning: partition 1 (first sector 2048) of disk 2 (" + raw + ") is backed up sector by sector"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("of disk 3"), std::string::npos) << err;
  // The numbers named are those the read-back gives these images under.
  std::string out;
  for (const auto& [disk, image] : {std::pair{"1", bare}, std::pair{"2", raw}}) {
    const std::string back = dir.Join(std::string("back") + disk + ".img");
    ASSERT_EQ(RunTool(std::string("read --disk ") + disk + " '" + dir.Join("a.kst") + "' '" + back + "'", &out), 0)
        << out;
    EXPECT_EQ(HostTest::Run("cmp '" + image + "' '" + back + "'"), 0) << disk;
  }
}

// The engine reads FAT12 and FAT16 as one type; the listing and the
// messages name the one the volume is, as fsck.fat does.
TEST(KestromHost, AFat12VolumeIsNamedFat12AndAFat16OneFat16) {
  TempDir dir;
  const std::string image = dir.Join("d.img");
  ASSERT_EQ(HostTest::Run("truncate -s 20M '" + image + "' && printf 'label: dos\\n2048,8192,1\\n10240,,6\\n' | sfdisk -q '" +
                          image + "' && mkfs.fat -F 12 -C '" + image + ".1' 4096 >/dev/null && mkfs.fat -F 16 -C '" +
                          image + ".2' 15360 >/dev/null && dd if='" + image + ".1' of='" + image +
                          "' bs=512 seek=2048 conv=notrunc status=none && dd if='" + image + ".2' of='" + image +
                          "' bs=512 seek=10240 conv=notrunc status=none"),
            0);
  ASSERT_EQ(HostTest::Capture("fsck.fat -nv '" + image + ".1' | grep -o '12 bit entries'; fsck.fat -nv '" + image +
                              ".2' | grep -o '16 bit entries'"),
            "12 bit entries\n16 bit entries\n");
  std::string out;
  ASSERT_EQ(RunTool("backup '" + dir.Join("a.kst") + "' '" + image + "'", &out), 0) << out;
  ASSERT_EQ(RunTool("info --json '" + dir.Join("a.kst") + "' 2>/dev/null", &out), 0) << out;
  EXPECT_EQ(HostTest::Capture("printf '%s' '" + out + "' | jq -c '[.points[0].disks[0].partitions[].fs]'"),
            "[\"fat12\",\"fat16\"]\n")
      << out;
  EXPECT_EQ(RunTool("restore --partition 1=10K '" + dir.Join("a.kst") + "' '" + dir.Join("small.img") + "'", &out), 64)
      << out;
  EXPECT_NE(out.find("partition 1 (fat12) needs at least "), std::string::npos) << out;
}

// A disk of two partitions whose second one is damaged: the warning names
// the partition, the damaged object and the byte of the partition where it
// lies, and the sound first partition keeps its used blocks. Each recipe
// leaves the damaged volume in $FS and the byte in $FS.at.
TEST(KestromHost, DamageOnOnePartitionIsNamedByThePartitionTheObjectAndTheByte) {
  TempDir dir;
  const std::string examples = KESTROM_EXAMPLES_DIR;
  const std::string normalise = examples.substr(0, examples.rfind('/')) + "/tests/resizer/hfsplus/normalise.py";
  // xorriso's HFS+ volume cut out of its hybrid image; the catalog's start
  // in $FS.cat.
  const std::string hfs = "mkdir -p \"$FS.src\" && seq 1 5000 > \"$FS.src/numbers\" && xorriso -as mkisofs -hfsplus "
                          "-hfsplus-block-size 2048 -V DAMAGED -o \"$FS.iso\" \"$FS.src\" >/dev/null 2>&1 && "
                          "start=$(xorriso -indev \"$FS.iso\" -report_system_area plain 2>&1 | awk '/APM start and "
                          "size :  *2 / {print $7}') && python3 '" + normalise + "' \"$FS.iso\" $start \"$FS\" --free 1500"
                          " && cat=$(( $(od -An -tu1 -j 1312 -N 4 \"$FS\" | awk '{print (($1*256+$2)*256+$3)*256+$4}')"
                          " * 2048 ))";
  const struct {
    const char* name;
    std::string recipe;
    const char* type;  // the partition's MBR type
    const char* says;
  } cases[] = {
      // The first entry of a folder's block 5 bytes long (as e2fsprogs'
      // f_dir_bad_csum): the block's byte.
      {"ext4-folder",
       "truncate -s 32M \"$FS\" && mke2fs -q -F -t ext4 -b 1024 \"$FS\" && debugfs -w -R 'mkdir sub' \"$FS\" "
       ">/dev/null 2>&1 && block=$(debugfs -R 'blocks sub' \"$FS\" 2>/dev/null | tr -d ' ') && [ -n \"$block\" ] && "
       "printf '\\005\\000' | dd of=\"$FS\" bs=1 seek=$((block * 1024 + 4)) conv=notrunc status=none && "
       "echo $((block * 1024)) > \"$FS.at\"",
       "83", "Directory corrupted: inode 12: directory block "},
      // The catalog's header node of kind 0: the node's byte.
      {"hfsplus-catalog",
       hfs + " && printf '\\000' | dd of=\"$FS\" bs=1 seek=$((cat + 8)) conv=notrunc status=none && echo $cat > "
             "\"$FS.at\"",
       "af", "Node corrupted: catalog node 0: BTree node descriptor is corrupted"},
      // Journaled, with block 3 as its journal info block, which holds no
      // journal: the block's byte.
      {"hfsplus-journal",
       hfs + " && printf '\\000\\000\\041\\000' | dd of=\"$FS\" bs=1 seek=1028 conv=notrunc status=none && "
             "printf '\\000\\000\\000\\003' | dd of=\"$FS\" bs=1 seek=1036 conv=notrunc status=none && echo 6144 > "
             "\"$FS.at\"",
       "af", "Invalid block list: journal info block 3: Journal info block is corrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = dir.Join(c.name);
    const std::string fs = stem + ".fs";
    const std::string image = stem + ".img";
    const std::string make = "FS='" + fs + "' && " + c.recipe;
    ASSERT_EQ(HostTest::Run("(" + make + ")"), 0) << make << "\n(xorriso, python3, e2fsprogs)";
    const unsigned long long sectors = (std::stoull(HostTest::Capture("stat -c %s '" + fs + "'")) + 511) / 512;
    const unsigned long long second = 2048 + 16384;
    ASSERT_EQ(HostTest::Run("truncate -s " + std::to_string((second + sectors + 2048) * 512) + " '" + image +
                            "' && printf 'label: dos\\n2048,16384,c\\n" + std::to_string(second) + "," +
                            std::to_string(sectors) + "," + c.type + "\\n' | sfdisk -q '" + image + "' && mkfs.fat -C '" + stem +
                            ".fat' 8192 >/dev/null && dd if='" + stem + ".fat' of='" + image +
                            "' bs=512 seek=2048 conv=notrunc status=none && dd if='" + fs + "' of='" + image +
                            "' bs=512 seek=" + std::to_string(second) + " conv=notrunc status=none"),
              0);
    const std::string at = HostTest::Capture("cat '" + fs + ".at'");
    const std::string byte = ", at byte " + at.substr(0, at.find('\n')) + " of the partition";
    int status = -1;
    const std::string err = HostTest::Capture(
        "VNT_HOSTLOG_ECHO=0 " + Tool() + " backup '" + stem + ".kst' '" + image + "' 2>&1 >/dev/null", &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    const std::size_t warning = err.find("kestrom-host: warning: partition 2 (first sector " + std::to_string(second) +
                                         ")");
    ASSERT_NE(warning, std::string::npos) << err;
    const std::string line = err.substr(warning, err.find('\n', warning) - warning);
    EXPECT_NE(line.find("is backed up sector by sector: its file system (ID 0x"), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("cannot be read: ") + c.says), std::string::npos) << line;
    EXPECT_NE(line.find(byte), std::string::npos) << line << "\nexpected: " << byte;
    // The partition is named once, by the warning's head.
    std::size_t named = 0;
    for (std::size_t p = line.find("partition 2"); p != std::string::npos; p = line.find("partition 2", p + 1))
      ++named;
    EXPECT_EQ(named, 1u) << line;
    // Only the damaged partition goes whole.
    EXPECT_EQ(err.find("warning: partition 1 "), std::string::npos) << err;
    const std::string back = stem + "-back.img";
    std::string out;
    ASSERT_EQ(RunTool("read '" + stem + ".kst' '" + back + "'", &out), 0) << out;
    Extract(image, second, sectors, image + ".kept");
    Extract(back, second, sectors, back + ".kept");
    EXPECT_EQ(HostTest::Run("cmp '" + image + ".kept' '" + back + ".kept'"), 0);
  }
}

// ---- the main job: examples/make-vm-disk's disk backed up, read back and
// restored ----

std::string Examples() { return KESTROM_EXAMPLES_DIR; }
std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }

// Makes the VM disk of scripts/example in `dir` (dir/vm-disk.img).
std::string MakeExampleDisk(const TempDir& dir) {
  EXPECT_EQ(HostTest::Run(Testing::Cat(Q(Testing::Cat(Examples(), "/make-vm-disk")), " ", Q(dir.Join("")), " 2>&1")), 0);
  return dir.Join("vm-disk.img");
}

// examples/check-vm-disk: the original table, clean checkers (ntfsfix -n
// too, for a disk read back as for one restored), equal files.
int CheckDisk(const TempDir& dir, const std::string& image, std::string* out) {
  int status = -1;
  *out = HostTest::Capture(Testing::Cat(Q(Testing::Cat(Examples(), "/check-vm-disk")), " ", Q(image), " ", Q(dir.Join("")), " 2>&1"),
                           &status);
  return status;
}

// The bytes of every volume of `archive` (name.kst, name2.kst, ...).
unsigned long long ArchiveBytes(const std::string& archive) {
  const std::string stem = archive.substr(0, archive.size() - 4);
  return std::stoull(HostTest::Capture("cat " + Q(stem) + "*.kst | wc -c"));
}

// On the tool as users get it, loading libkestrom.so (the test build links
// the kestrom-host the other tests start from the static libraries).
TEST(KestromHost, TheMainJobOfTheExampleRuns) {
  TempDir dir;
  std::string out;
  int status = -1;
  out = HostTest::Capture(Testing::Cat(Q(Testing::Cat(Examples(), "/main-job")), " ", KESTROM_HOST_TOOL_SHARED, " ",
                                       Q(dir.Join("job")), " 2>&1"),
                          &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("The main job ran"), std::string::npos) << out;
  const std::string libraries = HostTest::Capture(Testing::Cat("ldd ", KESTROM_HOST_TOOL_SHARED));
  EXPECT_NE(libraries.find("libkestrom.so"), std::string::npos) << libraries;
}

TEST(KestromHost, RestoreGivesTheDiskBackInEitherModeOntoTheSameSizeAndALargerImage) {
  TempDir dir;
  const std::string image = MakeExampleDisk(dir);
  std::string out;
  for (const bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw" : "used blocks");
    const std::string archive = dir.Join(raw ? "raw.kst" : "used.kst");
    ASSERT_EQ(RunTool(std::string("backup ") + (raw ? "--raw " : "") + archive + " " + image, &out), 0) << out;
    const std::string same = dir.Join(raw ? "raw-same.img" : "used-same.img");
    ASSERT_EQ(RunTool("restore " + archive + " " + same, &out), 0) << out;
    if (raw) {
      EXPECT_EQ(HostTest::Run("cmp " + Q(image) + " " + Q(same)), 0);
    }
    EXPECT_EQ(CheckDisk(dir, same, &out), 0) << out;
    const std::string larger = dir.Join(raw ? "raw-large.img" : "used-large.img");
    ASSERT_EQ(RunTool("restore --size 201326592 " + archive + " " + larger, &out), 0) << out;
    EXPECT_EQ(HostTest::Capture("stat -c %s " + Q(larger)), "201326592\n");
    EXPECT_EQ(CheckDisk(dir, larger, &out), 0) << out;
  }
}

// A disk stored sector by sector (--raw) keeps its free sectors and the
// GPT's backup at its end: as it is, it goes back only onto a target that
// holds them all, and a smaller one is refused before any write (it was
// written up to its end, then the restore failed). Laid out anew it fits
// where its partitions do, as the disk stored by used blocks does as it is.
TEST(KestromHost, ADiskStoredSectorBySectorGoesOntoASmallerTargetOnlyLaidOutAnew) {
  TempDir dir;
  const std::string image = dir.Join("d.img");
  ASSERT_EQ(HostTest::Run("truncate -s 64M " + Q(image) + " && sgdisk -n1:2048:+20M -n2:0:+20M " + Q(image) +
                          " >/dev/null && mke2fs -q -F -t ext4 -E offset=1048576 " + Q(image) +
                          " 20M && mkfs.fat --offset 43008 " + Q(image) + " 20480 >/dev/null"),
            0);
  std::string out;
  const std::string raw = dir.Join("raw.kst"), used = dir.Join("used.kst");
  ASSERT_EQ(RunTool("backup --raw " + Q(raw) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(RunTool("backup " + Q(used) + " " + Q(image), &out), 0) << out;
  // 48 MiB: past the partitions' end (sector 83967), short of the disk's.
  const std::string target = dir.Join("t.img"), before = dir.Join("t-before.img");
  ASSERT_EQ(HostTest::Run("yes kestrom | head -c 48M > " + Q(target) + " && cp " + Q(target) + " " + Q(before)), 0);
  EXPECT_EQ(RunTool("restore " + Q(raw) + " " + Q(target), &out), 64) << out;
  EXPECT_NE(out.find("The target disk is smaller than the backed-up layout, which needs 131072 sectors; nothing was "
                     "written to it."),
            std::string::npos)
      << out;
  EXPECT_EQ(HostTest::Run("cmp " + Q(target) + " " + Q(before)), 0) << out;
  for (const std::string& how : {"--fit " + Q(raw), Q(used)}) {
    SCOPED_TRACE(how);
    ASSERT_EQ(RunTool("restore " + how + " " + Q(target), &out), 0) << out;
    const std::string verify = HostTest::Capture("sgdisk -v " + Q(target) + " 2>&1");
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    // Each file system where the new table puts it, whole.
    for (const auto& [index, check] : {std::pair<int, std::string>{0, "e2fsck -fn"}, {1, "fsck.fat -n"}}) {
      const std::string place = HostTest::Capture("sfdisk -J " + Q(target) + " | jq -r '.partitiontable.partitions[" +
                                                  std::to_string(index) + "] | \"\\(.start) \\(.size)\"'");
      unsigned long long start = 0, size = 0;
      ASSERT_EQ(std::sscanf(place.c_str(), "%llu %llu", &start, &size), 2) << place;
      const std::string part = target + ".part" + std::to_string(index);
      Extract(target, start, size, part);
      EXPECT_EQ(HostTest::Run(check + " " + Q(part) + " >/dev/null 2>&1"), 0) << check << " at " << start;
    }
  }
}

// A disk goes onto a block device as it was stored, whatever the device's
// own sectors (a loop device over a VM's image the VM presents with the
// stored ones); where they differ the restore says so, since read through
// the device's own sectors the disk shows no table. Where they agree it
// says nothing.
TEST(KestromHost, ARestoreOntoADeviceOfOtherSectorsSaysSo) {
  ASSERT_EQ(geteuid(), 0u) << "the targets are loop devices";
  TempDir dir;
  struct Case {
    unsigned int stored, device;
  };
  for (const Case c : {Case{4096, 512}, Case{512, 4096}, Case{512, 512}}) {
    SCOPED_TRACE(std::to_string(c.stored) + " onto " + std::to_string(c.device));
    const std::string image = dir.Join("d.img"), archive = dir.Join("d" + std::to_string(c.stored) + "-" + std::to_string(c.device) + ".kst");
    const std::string target = dir.Join("t.img");
    ASSERT_EQ(HostTest::Run("rm -f " + Q(image) + " " + Q(target) + " && truncate -s 8M " + Q(image) + " " +
                            Q(target) + " && sgdisk -n1:0:0 " + Q(image) + " >/dev/null"),
              0);
    if (c.stored == 4096) {
      // A table written for 4096-byte sectors: through a loop device of them.
      const std::string loop = HostTest::Capture("losetup -b 4096 -f --show " + Q(image));
      ASSERT_EQ(loop.rfind("/dev/loop", 0), 0u) << loop;
      const std::string device = loop.substr(0, loop.find('\n'));
      ASSERT_EQ(HostTest::Run("sgdisk -Z " + Q(device) + " >/dev/null 2>&1; sgdisk -n1:0:0 " + Q(device) +
                              " >/dev/null; losetup -d " + Q(device)),
                0);
    }
    std::string out;
    ASSERT_EQ(RunTool("backup --raw --sector-size " + std::to_string(c.stored) + " " + Q(archive) + " " + Q(image), &out),
              0)
        << out;
    std::string device = HostTest::Capture("losetup -b " + std::to_string(c.device) + " -f --show " + Q(target));
    device = device.substr(0, device.find('\n'));
    ASSERT_EQ(device.rfind("/dev/loop", 0), 0u) << device;
    struct Detach {
      std::string device;
      ~Detach() { HostTest::Run("losetup -d " + Q(device)); }
    } detach{device};
    EXPECT_EQ(RunTool("restore " + Q(archive) + " " + Q(device), &out), 0) << out;
    const std::string said = "kestrom-host: warning: " + device + " has " + std::to_string(c.device) +
                             "-byte sectors and the disk was stored with " + std::to_string(c.stored) + "-byte ones";
    EXPECT_EQ(out.find(said) != std::string::npos, c.stored != c.device) << out;
    EXPECT_EQ(out.find("sectors and the disk was stored") != std::string::npos, c.stored != c.device) << out;
    // Written as stored, byte for byte.
    EXPECT_EQ(HostTest::Run("cmp " + Q(image) + " " + Q(target)), 0) << out;
  }
}

TEST(KestromHost, ASecondPointHoldsTheChangedDataAndEachPointComesBack) {
  TempDir dir;
  const std::string image = MakeExampleDisk(dir);
  const std::string archive = dir.Join("vm.kst");
  std::string out;
  ASSERT_EQ(RunTool("backup " + archive + " " + image, &out), 0) << out;
  const unsigned long long first = ArchiveBytes(archive);
  // What a point of the unchanged disk adds (each volume's metadata).
  const std::string baseline = dir.Join("same.kst");
  ASSERT_EQ(RunTool("backup " + baseline + " " + image, &out), 0) << out;
  ASSERT_EQ(RunTool("backup --append " + baseline + " " + image, &out), 0) << out;
  const unsigned long long unchanged = ArchiveBytes(baseline) - first;
  // One file changed on the FAT and one on the ext4 partition.
  const std::string fatV2 = dir.Join("fat-v2.bin");
  const std::string motdV2 = dir.Join("motd-v2");
  const std::string ext = dir.Join("ext.part");
  ASSERT_EQ(HostTest::Run("head -c 300000 /dev/urandom > " + Q(fatV2) + " && mcopy -o -i " + Q(image) + "@@1M " +
                          Q(fatV2) + " ::data.bin && echo changed > " + Q(motdV2)),
            0);
  Extract(image, 83968, 65536, ext);
  ASSERT_EQ(HostTest::Run("debugfs -w -R 'rm etc/motd' " + Q(ext) + " >/dev/null 2>&1 && debugfs -w -R 'write " +
                          motdV2 + " etc/motd' " + Q(ext) + " >/dev/null 2>&1 && dd if=" + Q(ext) + " of=" + Q(image) +
                          " bs=1M oflag=seek_bytes seek=$((83968 * 512)) conv=notrunc status=none"),
            0);
  ASSERT_EQ(RunTool("backup --append " + archive + " " + image, &out), 0) << out;
  const unsigned long long second = ArchiveBytes(archive);
  // About the 300 KB changed on the FAT volume, beyond what any point adds;
  // the ext4 volume stores the 500 KB file beside the changed one again
  // (its incremental unit is coarser than a file), never the whole disk.
  ASSERT_GT(second, first + unchanged);
  const unsigned long long grown = second - first - unchanged;
  EXPECT_GT(grown, 250000u) << first << ", " << unchanged << ", " << second;
  EXPECT_LT(grown, 1000000u) << first << ", " << unchanged << ", " << second;
  ASSERT_EQ(RunTool("info --json " + archive, &out), 0) << out;
  EXPECT_NE(out.find("\"point\": 2"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"point\": 3"), std::string::npos) << out;

  const std::string fatV1 = dir.Join("files/fat/data.bin");
  const std::string motdV1 = dir.Join("files/ext4/motd");
  for (const unsigned int pit : {1u, 2u}) {
    SCOPED_TRACE(pit);
    for (const std::string verb : {"read", "restore"}) {
      const std::string back = dir.Join(verb + std::to_string(pit) + ".img");
      ASSERT_EQ(RunTool(verb + " --pit " + std::to_string(pit) + " " + archive + " " + back, &out), 0) << out;
      EXPECT_EQ(HostTest::Run("mcopy -n -i " + Q(back) + "@@1M ::data.bin " + Q(back + ".fat") + " && cmp -s " +
                              Q(back + ".fat") + " " + Q(pit == 1 ? fatV1 : fatV2)),
                0)
          << verb;
      Extract(back, 83968, 65536, back + ".ext");
      EXPECT_EQ(HostTest::Run("e2fsck -fn " + Q(back + ".ext") + " >/dev/null 2>&1"), 0) << verb;
      EXPECT_EQ(HostTest::Run("debugfs -R 'dump etc/motd " + back + ".motd' " + Q(back + ".ext") +
                              " >/dev/null 2>&1 && cmp -s " + Q(back + ".motd") + " " + Q(pit == 1 ? motdV1 : motdV2)),
                0)
          << verb;
    }
  }
  // A point or a disk past the archive's is the caller's mistake (65), in
  // the same words from both verbs.
  for (const std::string verb : {"read", "restore"}) {
    SCOPED_TRACE(verb);
    EXPECT_EQ(RunTool(verb + " --pit 3 " + archive + " " + dir.Join("none.img"), &out), 65) << out;
    EXPECT_NE(out.find("has 2 point(s) in time, not 3"), std::string::npos) << out;
    EXPECT_NE(HostTest::Run("test -e " + Q(dir.Join("none.img"))), 0);
  }
  EXPECT_EQ(RunTool("read --disk 1 " + archive + " " + dir.Join("none.img"), &out), 65) << out;
  EXPECT_NE(out.find("holds 1 disk(s), not disk 1"), std::string::npos) << out;
  EXPECT_NE(HostTest::Run("test -e " + Q(dir.Join("none.img"))), 0);
}

// Runs the tool with --progress and sends SIGINT at its first line that
// starts with `at` (its first progress line), which waits for the signal
// with `hold` set; its exit status, and what it said in `said` when given.
int RunAndInterrupt(const std::string& arguments, const char* at = "progress:",
                    const char* hold = "KESTROM_HOST_HOLD_FOR_SIGNAL", std::string* said = nullptr) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The tool holds its first progress line until the signal has come: a
    // small job on a busy machine would otherwise be done before it.
    ::setenv(hold, "1", 1);
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::execl("/bin/sh", "sh", "-c", ("exec " + Tool() + " --progress " + arguments).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  FILE* err = ::fdopen(pipeFds[0], "r");
  char line[512];
  bool sent = false;
  while (std::fgets(line, sizeof line, err) != nullptr) {
    if (said != nullptr) *said += line;
    if (!sent && std::strncmp(line, at, std::strlen(at)) == 0) {
      ::kill(pid, SIGINT);
      sent = true;
    }
  }
  std::fclose(err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!sent) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

TEST(KestromHost, ACtrlCCancelsAndLeavesTheEarlierArchiveAsItWas) {
  TempDir dir;
  const std::string image = MakeExampleDisk(dir);
  const std::string archive = dir.Join("vm.kst");
  std::string out;
  ASSERT_EQ(RunTool("backup " + archive + " " + image, &out), 0) << out;
  const std::string before = HostTest::Capture("b2sum " + Q(dir.Join("")) + "vm*");
  // A point of every sector added, cancelled at once.
  EXPECT_EQ(RunAndInterrupt("backup --raw --append " + archive + " " + image), 15);
  EXPECT_EQ(HostTest::Capture("b2sum " + Q(dir.Join("")) + "vm*"), before);
  ASSERT_EQ(RunTool("info " + archive, &out), 0) << out;
  ASSERT_EQ(RunTool("read " + archive + " " + dir.Join("back.img"), &out), 0) << out;
  EXPECT_EQ(CheckDisk(dir, dir.Join("back.img"), &out), 0) << out;
  // A cancelled restore leaves no target it made.
  EXPECT_EQ(RunAndInterrupt("restore " + archive + " " + dir.Join("restored.img")), 15);
  EXPECT_NE(HostTest::Run("test -e " + Q(dir.Join("restored.img"))), 0);
}

// A disk whose primary GPT is damaged goes back sector for sector, its
// first MiB (the table) last. A copy that stops on its way, a target whose
// file system fills or a Ctrl-C, ends with that cause's code, as the
// engine's copy does (a full target 4, not 64), and leaves no table over
// what it wrote: the target's old table, never rewritten, described its
// partitions over sectors of the restored disk.
TEST(KestromHost, ASectorCopyThatStopsOnItsWayEndsWithItsCauseAndLeavesNoTable) {
  ASSERT_EQ(geteuid(), 0u) << "the full target lies on a tmpfs of 12 MiB";
  TempDir dir;
  std::string out;
  ASSERT_EQ(HostTest::Run("cd " + Q(dir.Join("")) +
                          " && truncate -s 24M disk.img && printf 'label: gpt\\n2048,12M\\n,,\\n' | sfdisk -q disk.img"
                          " && truncate -s 12M p && mkfs.ext2 -q -F p && head -c 8M /dev/urandom > r"
                          " && debugfs -w -R 'write r r' p >/dev/null 2>&1"
                          " && dd if=p of=disk.img bs=1M seek=1 conv=notrunc status=none"
                          " && dd if=/dev/zero of=disk.img bs=512 seek=1 count=1 conv=notrunc status=none"),
            0);
  const std::string archive = dir.Join("disk.kst");
  ASSERT_EQ(RunTool("backup " + Q(archive) + " " + Q(dir.Join("disk.img")), &out), 0) << out;
  ASSERT_NE(out.find("backed up sector by sector: its primary GPT header is missing"), std::string::npos) << out;
  // An old table on each target, over random sectors.
  const auto target = [](const std::string& image, const char* make) {
    return HostTest::Run(std::string(make) + " " + Q(image) + " && printf 'label: dos\\n2048,,83\\n' | sfdisk -q " +
                         Q(image) + " && cp --sparse=always " + Q(image) + " " + Q(image + ".before"));
  };
  const auto noTable = [](const std::string& image) {
    return HostTest::Run("sfdisk -d " + Q(image) + " >/dev/null 2>&1") != 0 &&
           HostTest::Capture("blkid -p -s PTTYPE -o value " + Q(image) + " 2>/dev/null").empty();
  };
  {
    const std::string full = dir.Join("full");
    ASSERT_EQ(HostTest::Run("mkdir " + Q(full) + " && mount -t tmpfs -o size=12m tmpfs " + Q(full)), 0);
    struct Unmount {
      std::string at;
      ~Unmount() { HostTest::Run("umount " + Q(at)); }
    } unmount{full};
    const std::string image = full + "/target.img";
    ASSERT_EQ(target(image, "truncate -s 24M"), 0);
    EXPECT_EQ(RunTool("restore " + Q(archive) + " " + Q(image), &out), 4) << out;
    EXPECT_NE(out.find("There is not enough space on the disk."), std::string::npos) << out;
    EXPECT_TRUE(noTable(image)) << HostTest::Capture("sfdisk -d " + Q(image) + " 2>&1");
  }
  // Cancelled at its first progress line, after its first MiB past the
  // table.
  const std::string image = dir.Join("cancelled.img");
  ASSERT_EQ(target(image, "head -c 24M /dev/urandom >"), 0);
  std::string said;
  EXPECT_EQ(RunAndInterrupt("restore " + Q(archive) + " " + Q(image), "progress:", "KESTROM_HOST_HOLD_FOR_SIGNAL", &said),
            15)
      << said;
  EXPECT_NE(HostTest::Run("cmp -s " + Q(image) + " " + Q(image + ".before")), 0) << "the copy wrote before its cancel";
  EXPECT_TRUE(noTable(image)) << said << HostTest::Capture("sfdisk -d " + Q(image) + " 2>&1");
  // With the room it needs, the same target takes the disk whole.
  EXPECT_EQ(RunTool("restore " + Q(archive) + " " + Q(image), &out), 0) << out;
  EXPECT_EQ(HostTest::Run("cmp " + Q(image) + " " + Q(dir.Join("disk.img"))), 0);
}

// A Ctrl-C that comes once a command's work is done (a restore's target
// written and named) cancels nothing: the command ends 0 and says so in one
// line after "cancelling...", its result as it was.
TEST(KestromHost, ACancelThatComesOnceTheWorkIsDoneSaysNothingWasCancelled) {
  TempDir dir;
  const std::string image = dir.Join("d.img"), archive = dir.Join("d.kst");
  ASSERT_EQ(HostTest::Run("truncate -s 16M " + Q(image) + " && printf 'label: dos\\n2048,,83\\n' | sfdisk -q " + Q(image) +
                          " && mkfs.ext4 -q -E offset=1048576 " + Q(image) + " 15M"),
            0);
  std::string out;
  ASSERT_EQ(RunTool("backup " + archive + " " + image, &out), 0) << out;
  const struct {
    std::string arguments, target, work;
  } cases[] = {
      {"restore " + Q(archive) + " " + Q(dir.Join("r.img")), dir.Join("r.img"), "restore"},
      {"read " + Q(archive) + " " + Q(dir.Join("b.img")), dir.Join("b.img"), "read-back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string said;
    EXPECT_EQ(RunAndInterrupt(c.arguments, "kestrom-host: held after the work", "KESTROM_HOST_HOLD_AFTER_WORK", &said), 0)
        << said;
    const std::size_t cancelling = said.find("cancelling...");
    ASSERT_NE(cancelling, std::string::npos) << said;
    EXPECT_NE(said.find("kestrom-host: the " + c.work + " had finished; nothing was cancelled\n", cancelling),
              std::string::npos)
        << said;
    Extract(c.target, 2048, 30720, c.target + ".ext");
    EXPECT_EQ(HostTest::Run("e2fsck -fn " + Q(c.target + ".ext") + " >/dev/null 2>&1"), 0) << said;
  }
}

TEST(KestromHost, ADamagedArchiveOrABadTargetIsAClearFailure) {
  TempDir dir;
  const std::string image = MakeExampleDisk(dir);
  const std::string archive = dir.Join("vm.kst");
  std::string out;
  ASSERT_EQ(RunTool("backup " + archive + " " + image, &out), 0) << out;
  const unsigned long long bytes = ArchiveBytes(archive);
  // A target that is no whole number of sectors.
  { std::ofstream(dir.Join("odd.img")) << "not a disk"; }
  int code = RunTool("restore " + archive + " " + dir.Join("odd.img"), &out);
  EXPECT_NE(code, 0) << out;
  EXPECT_LT(code, 256) << out;
  EXPECT_NE(out.find("cannot open the target image"), std::string::npos) << out;
  // A truncated and a byte-flipped archive.
  struct Damage {
    const char* name;
    std::string command;
  };
  const Damage damages[] = {
      {"truncated", "truncate -s " + std::to_string(bytes / 2) + " "},
      {"flipped", "printf '\\\\377\\\\377\\\\377\\\\377' | dd conv=notrunc bs=1 seek=" + std::to_string(bytes / 3) + " of="},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    const std::string copy = dir.Join(std::string(d.name) + ".kst");
    ASSERT_EQ(HostTest::Run("cp " + Q(archive) + " " + Q(copy) + " && " + d.command + Q(copy) + " 2>/dev/null"), 0);
    for (const std::string verb : {"read", "restore"}) {
      const std::string target = dir.Join(std::string(d.name) + "-" + verb + ".img");
      code = RunTool(verb + " " + copy + " " + target, &out);
      EXPECT_NE(code, 0) << verb << ": " << out;
      EXPECT_LT(code, 256) << verb << ": " << out;
      EXPECT_NE(HostTest::Run("test -e " + Q(target)), 0) << verb;
    }
  }
}

// XFS through the whole road: a version-4 volume and a swap partition are
// backed up by used blocks, a version-5 volume (which the XFS processor
// refuses) sector by sector with a warning naming it; both come back clean.
TEST(KestromHost, XfsAndSwapComeBackThroughTheTool) {
  TempDir dir;
  const std::string v4 = dir.Join("v4.img");
  const std::string v5 = dir.Join("v5.img");
  const std::string part = dir.Join("part");
  auto into = [&](const std::string& disk, unsigned long long first) {
    return " && dd if=" + Q(part) + " of=" + Q(disk) + " bs=1M oflag=seek_bytes seek=" + std::to_string(first * 512) +
           " conv=notrunc,sparse status=none && rm -f " + Q(part);
  };
  ASSERT_EQ(HostTest::Run("truncate -s 360M " + Q(v4) + " && printf 'label: dos\\n2048,655360,83\\n657408,65536,82\\n' | sfdisk -q " +
                          Q(v4) + " && truncate -s 320M " + Q(part) + " && mkfs.xfs -q -f -m crc=0 -L xfs4 " + Q(part) +
                          into(v4, 2048) + " && truncate -s 32M " + Q(part) + " && chmod 600 " + Q(part) + " && mkswap -L swp " + Q(part) +
                          " >/dev/null 2>&1" + into(v4, 657408) + " && truncate -s 330M " + Q(v5) +
                          " && printf 'label: dos\\n2048,655360,83\\n' | sfdisk -q " + Q(v5) + " && truncate -s 320M " +
                          Q(part) + " && mkfs.xfs -q -f " + Q(part) + into(v5, 2048)),
            0);
  std::string out;
  ASSERT_EQ(RunTool("backup " + dir.Join("v4.kst") + " " + v4, &out), 0) << out;
  ASSERT_EQ(RunTool("restore " + dir.Join("v4.kst") + " " + dir.Join("v4-back.img"), &out), 0) << out;
  // Used blocks: far less than the 320 MiB volume.
  EXPECT_LT(ArchiveBytes(dir.Join("v4.kst")), 8u << 20);
  int status = -1;
  const std::string xfs4 = dir.Join("xfs4");
  Extract(dir.Join("v4-back.img"), 2048, 655360, xfs4);
  out = HostTest::Capture("xfs_repair -n -f " + Q(xfs4) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  Extract(dir.Join("v4-back.img"), 657408, 65536, dir.Join("swap"));
  EXPECT_NE(HostTest::Capture("blkid -p " + Q(dir.Join("swap"))).find("TYPE=\"swap\""), std::string::npos);

  // The host log (the stand-in echoes it): no warning, version 5 is imaged
  // by its used blocks too.
  status = -1;
  out = HostTest::Capture("VNT_HOSTLOG_ECHO=1 VNT_LOG_LEVEL=2 " + Tool() + " backup " + dir.Join("v5.kst") + " " + v5 +
                              " 2>&1",
                          &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(out.find("is backed up sector by sector"), std::string::npos) << out;
  EXPECT_LT(ArchiveBytes(dir.Join("v5.kst")), 8u << 20);
  ASSERT_EQ(RunTool("restore " + dir.Join("v5.kst") + " " + dir.Join("v5-back.img"), &out), 0) << out;
  EXPECT_EQ(HostTest::Run("cmp " + Q(v5) + " " + Q(dir.Join("v5-back.img"))), 0);
  const std::string xfs5 = dir.Join("xfs5");
  Extract(dir.Join("v5-back.img"), 2048, 655360, xfs5);
  out = HostTest::Capture("xfs_repair -n -f " + Q(xfs5) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
}

// An XFS on a disk of 4096-byte sectors, which the XFS processor does not
// address, is stored sector by sector as before and still taken for no file
// system a processor reads, but named as the XFS it is: it had been warned
// of as "no known superblock", as if the partition held nothing known. An
// empty partition beside it keeps those words, and both come back byte for
// byte.
TEST(KestromHost, AnXfsOn4096ByteSectorsIsStoredWholeAndNamedAsXfs) {
  TempDir dir;
  const std::string image = dir.Join("d.img"), part = dir.Join("part"), archive = dir.Join("d.kst");
  // An MBR of 4096-byte sectors: the XFS at sector 256 (1 MiB), 320 MiB of
  // it, then 1 MiB of nothing.
  ASSERT_EQ(HostTest::Run("truncate -s 330M " + Q(image) + " && printf 'label: dos\\n256,81920,83\\n82176,256,83\\n' | "
                          "sfdisk -q " + Q(image) + " && truncate -s 320M " + Q(part) + " && mkfs.xfs -q -f -s size=4096 " +
                          Q(part) + " && dd if=" + Q(part) + " of=" + Q(image) +
                          " bs=1M seek=1 conv=notrunc,sparse status=none && rm -f " + Q(part)),
            0)
      << "(fdisk, xfsprogs)";
  std::string out;
  ASSERT_EQ(RunTool("backup --sector-size 4096 " + Q(archive) + " " + Q(image), &out), 0) << out;
  EXPECT_NE(out.find("warning: partition 1 (first sector 256) of disk 0 (" + image +
                     ") is backed up sector by sector: no processor reads its file system (ID 0x83, an XFS, which is "
                     "read on disks of 512-byte sectors only, not of 4096-byte ones)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("warning: partition 2 (first sector 82176) of disk 0 (" + image +
                     ") is backed up sector by sector: no processor reads its file system (ID 0x83, no known superblock)"),
            std::string::npos)
      << out;
  ASSERT_EQ(RunTool("info --json " + Q(archive), &out), 0) << out;
  EXPECT_NE(out.find("{\"partition\": 1, \"start\": 256, \"sectors\": 81920, \"fs\": \"none\", \"min_sectors\": 81920, "
                     "\"resizable\": false}"),
            std::string::npos)
      << out;
  const std::string back = dir.Join("back.img");
  ASSERT_EQ(RunTool("read " + Q(archive) + " " + Q(back), &out), 0) << out;
  EXPECT_EQ(HostTest::Run("cmp " + Q(image) + " " + Q(back)), 0);
}


// A file system larger than its partition (the entry rewritten smaller, or
// the partition cut) is stored sector by sector, with words that say so and
// give both sizes: it had been "Invalid partition size", which told nothing
// of which was wrong. Each partition comes back sector for sector.
TEST(KestromHost, AFileSystemLargerThanItsPartitionIsWarnedOfWithBothSizes) {
  TempDir dir;
  const std::string image = dir.Join("d.img");
  // Partitions of 12288 sectors 20480 apart, each holding the first
  // 12288 of a file system of 16384 (the rest lies in the gap after it).
  const struct {
    const char* recipe;  // makes the 8 MiB file system "$F"
    const char* type;
    unsigned long long first;
    const char* id;
    const char* sectors;  // as the file system gives its size (NTFS's backup boot sector after it)
  } cases[] = {{"mkfs.ext4 -q -F \"$F\"", "83", 2048, "0x83", "16384"},
               {"mkfs.fat -F 32 \"$F\" >/dev/null", "c", 22528, "0x0c", "16384"},
               {"mkntfs -q -F -s 512 \"$F\" >/dev/null", "7", 43008, "0x07", "16383"}};
  std::string table = "label: dos\\n";
  for (const auto& c : cases) table += std::to_string(c.first) + ",12288," + c.type + "\\n";
  ASSERT_EQ(HostTest::Run("truncate -s 32M " + Q(image) + " && printf '" + table + "' | sfdisk -q " + Q(image)), 0);
  for (const auto& c : cases) {
    ASSERT_EQ(HostTest::Run("F=" + Q(dir.Join("fs")) + "; rm -f \"$F\" && truncate -s 8M \"$F\" && " + c.recipe +
                            " && dd if=\"$F\" of=" + Q(image) + " bs=512 seek=" + std::to_string(c.first) +
                            " conv=notrunc status=none"),
              0)
        << c.recipe << " (e2fsprogs, dosfstools, ntfs-3g)";
  }
  std::string out;
  ASSERT_EQ(RunTool("backup " + Q(dir.Join("a.kst")) + " " + Q(image), &out), 0) << out;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_NE(out.find("warning: partition " + std::to_string(i + 1) + " (first sector " + std::to_string(cases[i].first) +
                       ") of disk 0 (" + image + ") is backed up sector by sector: its file system (ID " + cases[i].id +
                       ") cannot be read: The file system is larger than its partition: " + cases[i].sectors +
                       " sectors in a partition of 12288\n"),
              std::string::npos)
        << out;
  }
  const std::string back = dir.Join("back.img");
  ASSERT_EQ(RunTool("read " + Q(dir.Join("a.kst")) + " " + Q(back), &out), 0) << out;
  for (const auto& c : cases) {
    Extract(image, c.first, 12288, dir.Join("was"));
    Extract(back, c.first, 12288, dir.Join("is"));
    EXPECT_EQ(HostTest::Run("cmp " + Q(dir.Join("was")) + " " + Q(dir.Join("is"))), 0) << c.id;
  }
}

// What a person reads when a restore or a read fails: the message table's
// English text filled with the values of the failure, valid UTF-8 however the
// paths are spelt, never a symbol name or a bare placeholder.
void ExpectFilledEnglish(const std::string& log, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(log.find("TEXT_"), std::string::npos) << log;
  EXPECT_EQ(log.find("{0"), std::string::npos) << log;
  EXPECT_EQ(log.find("{1"), std::string::npos) << log;
  EXPECT_EQ(log.find("{2"), std::string::npos) << log;
  TempDir scratch;
  const std::string file = scratch.Join("log.txt");
  { std::ofstream(file, std::ios::binary) << log; }
  EXPECT_EQ(HostTest::Run("iconv -f UTF-8 -t UTF-8 " + Q(file) + " >/dev/null 2>&1"), 0)
      << "the log is no UTF-8 (iconv, package libc-bin, is needed): " << log;
}

TEST(KestromHost, AFailedRestoreAndAFailedReadLogTheirFilledMessage) {
  TempDir dir;
  const std::string image = dir.Join("disk.img");
  ASSERT_EQ(HostTest::Run("truncate -s 8M " + Q(image) + " && printf 'label: dos\\n2048,,c\\n' | sfdisk -q " +
                          Q(image) + " && mkfs.fat --offset 2048 " + Q(image) + " >/dev/null && head -c 3M " +
                          "/dev/urandom > " + Q(dir.Join("r.bin")) + " && mcopy -i " + Q(image) + "@@1M " +
                          Q(dir.Join("r.bin")) + " ::r.bin"),
            0)
      << "sfdisk (fdisk), mkfs.fat (dosfstools) and mcopy (mtools) are needed";
  const std::string archive = dir.Join("vm.kst");
  std::string out;
  ASSERT_EQ(RunTool("backup " + archive + " " + image, &out), 0) << out;

  // A target nobody may write: as root, the tool runs as nobody, since root
  // writes through any mode bits.
  const std::string target = dir.Join("m\xC3\xA5l-\xC3\xB8.img");
  ASSERT_EQ(HostTest::Run("cp " + Q(image) + " " + Q(target) + " && chmod a-w " + Q(target) + " && chmod 755 " +
                          Q(dir.Path())),
            0);
  const std::string asUser = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  int status = -1;
  out = HostTest::Capture("VNT_HOSTLOG_ECHO=1 " + asUser + Tool() + " restore " + Q(archive) + " " + Q(target) +
                              " 2>&1",
                          &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << out;
  EXPECT_NE(out.find("The disk image " + target + " cannot be opened for writing: Permission denied."),
            std::string::npos)
      << "setpriv (util-linux) is needed to drop root: " << out;
  EXPECT_NE(out.find("Error code: 0x40014"), std::string::npos) << out;
  EXPECT_NE(out.find("path = \"" + target + "\""), std::string::npos) << out;
  ExpectFilledEnglish(out, "restore onto a read-only target");

  // A byte flipped inside the stored data: the read names the chunk.
  const std::string flipped = dir.Join("flipped.kst");
  const unsigned long long bytes = std::stoull(HostTest::Capture("stat -c %s " + Q(archive)));
  ASSERT_EQ(HostTest::Run("cp " + Q(archive) + " " + Q(flipped) + " && printf '\\377\\377\\377\\377' | dd conv=notrunc "
                          "bs=1 seek=" + std::to_string(bytes / 3) + " of=" + Q(flipped) + " 2>/dev/null"),
            0);
  out = HostTest::Capture("VNT_HOSTLOG_ECHO=1 " + Tool() + " read " + Q(flipped) + " " + Q(dir.Join("back.img")) +
                              " 2>&1",
                          &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << out;
  EXPECT_NE(out.find("is damaged: its data does not decode."), std::string::npos) << out;
  EXPECT_NE(out.find("Chunk "), std::string::npos) << out;
  EXPECT_NE(out.find(" of the image, "), std::string::npos) << out;
  EXPECT_NE(out.find("Error code: 0x70020"), std::string::npos) << out;
  ExpectFilledEnglish(out, "read of a flipped archive");
}

// A flipped byte in the stored data of a two-point archive: a restore or a
// read that meets it ends as damage naming the image, the chunk, the archive
// byte and the volume with the byte of its data; a point whose data lies in
// the sound volume restores equal.
TEST(KestromHost, ARestoreOrAReadThatMeetsADamagedChunkNamesItsVolumeAndByte) {
  TempDir dir;
  const std::string image = dir.Join("disk.img");
  const std::string first = dir.Join("first.img");
  ASSERT_EQ(HostTest::Run("truncate -s 16M " + Q(image) + " && printf 'label: dos\\n2048,,c\\n' | sfdisk -q " +
                          Q(image) + " && mkfs.fat --offset 2048 " + Q(image) + " >/dev/null && head -c 3M " +
                          "/dev/urandom > " + Q(dir.Join("a.bin")) + " && mcopy -i " + Q(image) + "@@1M " +
                          Q(dir.Join("a.bin")) + " ::a.bin && cp " + Q(image) + " " + Q(first)),
            0)
      << "sfdisk (fdisk), mkfs.fat (dosfstools) and mcopy (mtools) are needed";
  const std::string archive = dir.Join("vm.kst");
  std::string out;
  ASSERT_EQ(RunTool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(HostTest::Run("head -c 3M /dev/urandom > " + Q(dir.Join("b.bin")) + " && mcopy -i " + Q(image) +
                          "@@1M " + Q(dir.Join("b.bin")) + " ::b.bin"),
            0);
  ASSERT_EQ(RunTool("backup --append " + Q(archive) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(HostTest::Run("cd " + Q(dir.Path()) + " && mkdir keep && cp -a vm*.kst ./~kestrom-lock-* keep/"), 0);
  struct Case {
    const char* volume;  // the file flipped half way
    int volumeNumber;
    int point;             // the point restored, which needs the flipped chunk
    bool firstPointSound;
  };
  for (const Case& c : {Case{"vm2.kst", 2, 2, true}, Case{"vm.kst", 1, 1, false}}) {
    SCOPED_TRACE(c.volume);
    const std::string flipped = dir.Join(c.volume);
    ASSERT_EQ(HostTest::Run("cd " + Q(dir.Path()) + " && cp -a keep/vm*.kst . && rm -f back.img"), 0);
    const unsigned long long bytes = std::stoull(HostTest::Capture("stat -c %s " + Q(flipped)));
    ASSERT_EQ(HostTest::Run("printf '\\377\\377\\377\\377' | dd conv=notrunc bs=1 seek=" +
                            std::to_string(bytes / 2) + " of=" + Q(flipped) + " 2>/dev/null"),
              0);
    for (const char* command : {"restore", "read"}) {
      SCOPED_TRACE(command);
      int status = -1;
      out = HostTest::Capture(Tool() + " " + command + " --point " + std::to_string(c.point) + " " + Q(archive) +
                                  " " + Q(dir.Join("back.img")) + " 2>&1",
                              &status);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 13) << out;
      EXPECT_NE(out.find("the stored chunk does not decode in volume " + std::to_string(c.volumeNumber) + ", byte "),
                std::string::npos)
          << out;
      EXPECT_NE(out.find(" of image "), std::string::npos) << out;
      EXPECT_NE(out.find(" at byte 0x"), std::string::npos) << out;
      ASSERT_EQ(HostTest::Run("rm -f " + Q(dir.Join("back.img"))), 0);
    }
    if (c.firstPointSound) {
      ASSERT_EQ(RunTool("restore --point 1 " + Q(archive) + " " + Q(dir.Join("back.img")), &out), 0) << out;
      EXPECT_EQ(HostTest::Run("cmp " + Q(first) + " " + Q(dir.Join("back.img"))), 0);
    }
  }
}

// The same for the chunk of the stored disk itself (its table and the
// sectors before the first partition), which a read meets first: named by
// the image, the archive byte and the volume with the byte of its data,
// and the point in the sound volume reads back equal. The gap holds a mark
// that an archive without compression stores as it is, so the flip lands
// in that chunk.
TEST(KestromHost, ADamagedChunkOfTheStoredDiskNamesItsVolumeAndByte) {
  TempDir dir;
  const std::string image = dir.Join("disk.img");
  const std::string first = dir.Join("first.img");
  ASSERT_EQ(HostTest::Run("truncate -s 16M " + Q(image) + " && printf 'label: dos\\n2048,,c\\n' | sfdisk -q " +
                          Q(image) + " && mkfs.fat --offset 2048 " + Q(image) + " >/dev/null && yes KESTROM-GAP-MARK " +
                          "| head -c 100000 | dd of=" + Q(image) + " bs=512 seek=100 conv=notrunc status=none && cp " +
                          Q(image) + " " + Q(first)),
            0)
      << "sfdisk (fdisk), mkfs.fat (dosfstools) and mcopy (mtools) are needed";
  const std::string archive = dir.Join("vm.kst");
  std::string out;
  ASSERT_EQ(RunTool("backup --compression 0 " + Q(archive) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(HostTest::Run("head -c 300000 /dev/urandom > " + Q(dir.Join("b.bin")) + " && mcopy -i " + Q(image) +
                          "@@1M " + Q(dir.Join("b.bin")) + " ::b.bin"),
            0);
  ASSERT_EQ(RunTool("backup --append --compression 0 " + Q(archive) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(HostTest::Run("cd " + Q(dir.Path()) + " && mkdir keep && cp -a vm*.kst ./~kestrom-lock-* keep/"), 0);
  for (const int volume : {2, 1}) {
    SCOPED_TRACE(volume);
    const std::string flipped = dir.Join(volume == 1 ? "vm.kst" : "vm2.kst");
    ASSERT_EQ(HostTest::Run("cd " + Q(dir.Path()) + " && cp -a keep/vm*.kst . && rm -f back.img"), 0);
    const std::string at =
        HostTest::Capture("grep -a -b -o -m 1 KESTROM-GAP-MARK " + Q(flipped) + " | head -n 1 | cut -d: -f1");
    ASSERT_FALSE(at.empty()) << "the mark is stored as it is";
    ASSERT_EQ(HostTest::Run("printf X | dd conv=notrunc bs=1 seek=$((" + at.substr(0, at.size() - 1) +
                            " + 5000)) of=" + Q(flipped) + " 2>/dev/null"),
              0);
    int status = -1;
    out = HostTest::Capture(Tool() + " read --point " + std::to_string(volume) + " " + Q(archive) + " " +
                                Q(dir.Join("back.img")) + " 2>&1",
                            &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 13) << out;
    EXPECT_NE(out.find("the stored chunk does not decode in volume " + std::to_string(volume) + ", byte "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" of image "), std::string::npos) << out;
    EXPECT_NE(out.find("Chunk 0 of the image, "), std::string::npos) << "the chunk's own account follows\n" << out;
    ASSERT_EQ(HostTest::Run("rm -f " + Q(dir.Join("back.img"))), 0);
    if (volume == 2) {
      ASSERT_EQ(RunTool("read --point 1 " + Q(archive) + " " + Q(dir.Join("back.img")), &out), 0) << out;
      EXPECT_EQ(HostTest::Run("cmp " + Q(first) + " " + Q(dir.Join("back.img"))), 0);
    }
  }
}

}  // namespace

namespace kestrom_host_test {

// A failed command says, in the library's own words, what failed and why:
// not only the result number (the host log is not echoed here).
TEST(KestromHost, AFailedCommandPrintsTheLibrarysReason) {
  TempDir dir;
  std::string out;
  const std::string image = dir.Join("disk.img");
  ASSERT_EQ(HostTest::Run("truncate -s 8M " + Q(image) + " && printf 'label: dos\\n2048,,83\\n' | sfdisk -q " + Q(image) +
                          " && truncate -s 7M " + Q(dir.Join("p")) + " && mkfs.ext2 -q -F " + Q(dir.Join("p")) +
                          " && dd if=" + Q(dir.Join("p")) + " of=" + Q(image) +
                          " bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none"),
            0);
  const std::string archive = dir.Join("disk.kst");
  ASSERT_EQ(RunTool("backup " + archive + " " + image, &out), 0) << out;
  // A target too small for the stored partition.
  ASSERT_EQ(HostTest::Run("truncate -s 4M " + Q(dir.Join("small.img"))), 0);
  EXPECT_NE(RunTool("restore " + archive + " " + dir.Join("small.img"), &out), 0) << out;
  EXPECT_NE(out.find("kestrom-host: The restore is refused: The target disk is smaller than the backed-up layout, "
                     "which needs 16384 sectors"),
            std::string::npos)
      << out;
  // An archive cut short: the reader's reason.
  ASSERT_EQ(HostTest::Run("head -c 4096 " + Q(archive) + " > " + Q(dir.Join("cut.kst"))), 0);
  EXPECT_NE(RunTool("read " + dir.Join("cut.kst") + " " + dir.Join("cut.img"), &out), 0) << out;
  EXPECT_NE(out.find("kestrom-host: can't create backup reader: "), std::string::npos) << out;
}

}  // namespace
