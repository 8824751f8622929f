// What the partition mounter shows of file systems filled by their own
// tools with long and non-ASCII names: a FAT16 partition by mmd and mcopy,
// an ext4 partition by debugfs -w and an NTFS partition by ntfscp. Every
// folder's listing equals what mdir, debugfs and ntfsls list, and every
// file read through the mounter equals what mcopy, debugfs and ntfscat
// take out, in both layouts, over the image and over the archive of it that
// kestrom-host backup writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "common/text.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "processor/diskadm/factories.h"
#include "processor/diskadm/mounter.h"
#include "testing/driver_archive.h"
#include "testing/host_driver.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace mounter_names_test {

using Processor::AutoRef;
using Testing::Capture;
using Testing::Quote;
using Testing::RunShell;

constexpr unsigned long long kFat = 2048, kExt = 34816, kNtfs = 59392, kPartSectors = 24576;

const std::string kLong = "Grüße aus Köln – ein recht langer Dateiname für die Prüfung.bin";
const std::string kFatDir = "Ordner mit langem Namen äöü";
const std::string kFatInner = "inner ß.bin";
const std::string kExtDir = "Verzeichnis ñ lang";
const std::string kExtInner = "日本語のファイル名.bin";
const std::string kNtfsOther = "Ünïcödé.bin";

// The tools read and write names in the locale's encoding.
const std::string kEnv = "export LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1; ";

class Fixture {
 public:
  Fixture()
      : image(dir.Join("names.img")),
        archive(dir.Join("names.kst")),
        fat(dir.Join("fat")),
        ext(dir.Join("ext")),
        ntfs(dir.Join("ntfs")) {
    failure = Testing::MissingPrograms({"sfdisk", "truncate", "mkfs.vfat", "mmd", "mcopy", "mdir", "mkfs.ext4",
                                        "debugfs", "mkfs.ntfs", "ntfscp", "ntfsls", "ntfscat", "dd", "head"});
    if (!failure.empty()) return;
    const std::string a = dir.Join("a.bin"), b = dir.Join("b.bin"), c = dir.Join("c.bin");
    auto place = [&](const std::string& part, unsigned long long start) {
      return "dd if=" + Quote(part) + " of=" + Quote(image) + " bs=512 seek=" + std::to_string(start) +
             " conv=notrunc status=none; ";
    };
    const std::string script =
        "set -e; " + kEnv + "truncate -s 48M " + Quote(image) +
        "; printf 'label: dos\\nstart=2048, size=24576, type=6\\nstart=34816, size=24576, type=83\\n"
        "start=59392, size=24576, type=7\\n' | sfdisk -q " + Quote(image) + " >/dev/null; " +
        "head -c 70000 /dev/urandom > " + Quote(a) + "; head -c 5000 /dev/urandom > " + Quote(b) +
        "; head -c 123457 /dev/urandom > " + Quote(c) + "; truncate -s 12M " + Quote(fat) + " " + Quote(ext) + " " +
        Quote(ntfs) + "; mkfs.vfat -F 16 -n DATA " + Quote(fat) + " >/dev/null; mmd -i " + Quote(fat) + " " +
        Quote("::" + kFatDir) + "; mcopy -i " + Quote(fat) + " " + Quote(a) + " " + Quote("::" + kLong) +
        "; mcopy -i " + Quote(fat) + " " + Quote(b) + " " + Quote("::" + kFatDir + "/" + kFatInner) + "; " +
        place(fat, kFat) +
        "mkfs.ext4 -q -F -b 4096 " + Quote(ext) + "; printf '%s\\n' " +
        Quote("mkdir \"" + kExtDir + "\"") + " " + Quote("write " + a + " \"" + kLong + "\"") + " " +
        Quote("write " + c + " \"" + kExtDir + "/" + kExtInner + "\"") + " | debugfs -w -f - " + Quote(ext) +
        " >/dev/null 2>&1; " + place(ext, kExt) + "mkfs.ntfs -q -f -F -L SYSTEM " + Quote(ntfs) +
        " >/dev/null 2>&1; ntfscp " + Quote(ntfs) + " " + Quote(a) + " " + Quote(kLong) + " >/dev/null; ntfscp " +
        Quote(ntfs) + " " + Quote(c) + " " + Quote(kNtfsOther) + " >/dev/null; " + place(ntfs, kNtfs);
    if (RunShell(script) != 0) {
      failure = "making the image failed";
      return;
    }
    std::string out;
    if (Testing::RunHostTool("backup", archive, image, &out) != 0) failure = "kestrom-host backup failed: " + out;
  }
  ~Fixture() { RunShell("rm -f " + Quote(fat) + " " + Quote(ext) + " " + Quote(ntfs)); }

  const Testing::TempDir dir;
  const std::string image;
  const std::string archive;
  // The partitions as made, for the tools to read.
  const std::string fat;
  const std::string ext;
  const std::string ntfs;
  std::string failure;
};

const Fixture& Made() {
  static const Fixture made;
  return made;
}

std::string Utf8(const unsigned short* text) {
  return text != nullptr ? Common::WStringToUtf8(Common::WString(text)) : "";
}
Common::WString Wide(const std::string& text) { return Common::Utf8ToWString(text); }

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

// The names in a folder opened through the mounter, "." and ".." left out.
std::set<std::string> Listing(i_dir* root, const std::string& path) {
  std::set<std::string> out;
  std::unique_ptr<i_dir> dir(root->OpenDir(Wide(path).c_str()));
  if (!dir) return {"<not opened>"};
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  for (; it && !it->IsErrorPending(); it->Next()) {
    const std::string name = Utf8(it->FileName());
    if (name != "." && name != "..") out.insert(name);
  }
  return out;
}

std::string Read(i_dir* root, const std::string& path) {
  std::unique_ptr<i_file> file(root->OpenI(Wide(path).c_str(), true));
  if (!file) return "<not opened>";
  std::string out;
  char buffer[8192];
  for (;;) {
    unsigned long done = 0;
    file->Read(buffer, sizeof buffer, done);
    if (file->IsErrorPending() || done == 0) break;
    out.append(buffer, done);
  }
  return out;
}

// What a tool writes to `out`, read back whole.
std::string Taken(const std::string& command) {
  const std::string out = Made().dir.Join("taken");
  if (RunShell(kEnv + command + " > " + Quote(out) + " 2>/dev/null") != 0) return "<tool failed>";
  std::ifstream in(out, std::ios::binary);
  std::ostringstream read;
  read << in.rdbuf();
  std::string bytes = read.str();
  RunShell("rm -f " + Quote(out));
  return bytes;
}

// The names mdir -b lists in a FAT folder.
std::set<std::string> FatListing(const std::string& folder) {
  std::set<std::string> out;
  const std::string prefix = "::/" + (folder.empty() ? "" : folder + "/");
  for (std::string line : Lines(Capture(kEnv + "mdir -b -i " + Quote(Made().fat) + " " + Quote("::/" + folder)))) {
    if (line.rfind(prefix, 0) != 0) continue;
    line.erase(0, prefix.size());
    if (!line.empty() && line.back() == '/') line.pop_back();
    out.insert(line);
  }
  return out;
}

// The names debugfs ls -p lists in an ext4 folder ("/inode/mode/uid/gid/name/size/").
std::set<std::string> ExtListing(const std::string& folder) {
  std::set<std::string> out;
  const std::string request = "ls -p \"/" + folder + "\"";
  for (const std::string& line : Lines(Capture(kEnv + "debugfs -R " + Quote(request) + " " + Quote(Made().ext) +
                                              " 2>/dev/null"))) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '/')) fields.push_back(field);
    if (fields.size() >= 6 && fields[5] != "." && fields[5] != "..") out.insert(fields[5]);
  }
  return out;
}

// The layout (letters or Unix) and what the computer is opened over (the
// image or its archive).
struct Layout {
  bool letters;
  bool archive;
};

class MounterNames : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    ASSERT_EQ(Made().failure, "");
    m_fatProbe = FileSystemProbes::SetProbe(FileSystemProbes::kFat, &MountFATFileSystemImplementation);
    m_extProbe = FileSystemProbes::SetProbe(FileSystemProbes::kExt, &MountExt2FileSystemImplementation);
    m_ntfsProbe = FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, &MountNTFSFileSystemImplementation);
    DaStartup(0x1310);
    DaEnableResizer();
    const unsigned int computer = GetParam().archive ? m_host.OpenArchiveFileByProperty(Made().archive)
                                                     : m_host.OpenEmulatedByProperty({Made().image});
    ASSERT_NE(computer, 0u);
    DaSetProperty(prop_computer, computer);
    EXPECT_EQ(DaGetProperty(prop_computer_archive) != 0, GetParam().archive);
  }
  void TearDown() override {
    DaCleanup();
    FileSystemProbes::SetProbe(FileSystemProbes::kFat, m_fatProbe);
    FileSystemProbes::SetProbe(FileSystemProbes::kExt, m_extProbe);
    FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, m_ntfsProbe);
  }

  Testing::HostDriver m_host;
  MountImplementation m_fatProbe = nullptr;
  MountImplementation m_extProbe = nullptr;
  MountImplementation m_ntfsProbe = nullptr;
};

// Equal bytes, reported by size only.
::testing::AssertionResult Same(const std::string& read, const std::string& taken) {
  if (read == taken) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "read " << read.size() << " bytes, the tool took out " << taken.size();
}

// The drive showing the partition at `begin`, in either layout.
template <class Manager>
std::string DriveOf(const Manager& manager, const DaProcessor::PartitionList& list, unsigned long long begin) {
  unsigned int id = 0;
  for (const auto& p : list)
    if (p->GetBegin() == begin) id = static_cast<unsigned int>(p->GetId());
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string name = std::string(1, letter) + ":";
    const MountManagerBase::DriveHandler* handler = nullptr;
    if constexpr (std::is_base_of_v<MountManager, Manager>) {
      handler = manager.Handler(static_cast<unsigned int>(letter - 'A'));
    } else {
      handler = manager.Find(name);
    }
    if (handler != nullptr && handler->GetPartitionID() == id) return name;
  }
  return "<none>";
}

template <class Manager>
void Check(const DaProcessor::PartitionList& list, const std::string& sep) {
  auto* manager = new Manager(list);
  manager->AddRef();
  i_dir* root = manager->GetRoot();
  ASSERT_NE(root, nullptr);
  const std::string c = DriveOf(*manager, list, kFat), d = DriveOf(*manager, list, kExt),
                    e = DriveOf(*manager, list, kNtfs);
  ASSERT_EQ((std::set<std::string>{c, d, e}).size(), 3u) << c << d << e;

  EXPECT_EQ(Listing(root, c), FatListing(""));
  EXPECT_EQ(Listing(root, c + sep + kFatDir), FatListing(kFatDir));
  EXPECT_EQ(Listing(root, c + sep + kFatDir), (std::set<std::string>{kFatInner}));
  const std::string fat = Quote(Made().fat);
  EXPECT_TRUE(Same(Read(root, c + sep + kLong), Taken("mcopy -n -i " + fat + " " + Quote("::" + kLong) + " -")));
  EXPECT_TRUE(Same(Read(root, c + sep + kFatDir + sep + kFatInner),
                   Taken("mcopy -n -i " + fat + " " + Quote("::" + kFatDir + "/" + kFatInner) + " -")));

  EXPECT_EQ(Listing(root, d), ExtListing(""));
  EXPECT_EQ(Listing(root, d + sep + kExtDir), ExtListing(kExtDir));
  EXPECT_EQ(Listing(root, d + sep + kExtDir), (std::set<std::string>{kExtInner}));
  const std::string ext = Quote(Made().ext);
  EXPECT_TRUE(Same(Read(root, d + sep + kLong), Taken("debugfs -R " + Quote("cat \"/" + kLong + "\"") + " " + ext)));
  EXPECT_TRUE(Same(Read(root, d + sep + kExtDir + sep + kExtInner),
                   Taken("debugfs -R " + Quote("cat \"/" + kExtDir + "/" + kExtInner + "\"") + " " + ext)));

  // ntfsls leaves out the file system's own files, as a folder's listing
  // of a mounted NTFS volume does.
  EXPECT_EQ(Listing(root, e), Lines(Capture(kEnv + "ntfsls " + Quote(Made().ntfs) + " 2>/dev/null")));
  const std::string ntfs = Quote(Made().ntfs);
  for (const std::string& name : {kLong, kNtfsOther})
    EXPECT_TRUE(Same(Read(root, e + sep + name), Taken("ntfscat " + ntfs + " " + Quote(name)))) << name;
  manager->Release();
}

TEST_P(MounterNames, ListingsAndFilesEqualWhatTheToolsShow) {
  const AutoRef<DaProcessor::Holder> computer = DaProcessor::CreateComputer(DaProcessor::kCurrentId);
  ASSERT_TRUE(computer);
  DaProcessor::PartitionList list;
  ASSERT_EQ(DaProcessor::GetPartitionList(*computer, list), 3);
  if (GetParam().letters) {
    Check<DaProcessor::PartMounter>(list, "\\");
  } else {
    Check<DaProcessor::LinuxPartMounter>(list, "/");
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MounterNames,
                         ::testing::Values(Layout{true, false}, Layout{false, false}, Layout{true, true},
                                           Layout{false, true}),
                         [](const ::testing::TestParamInfo<Layout>& layout) {
                           return std::string(layout.param.letters ? "Letters" : "Unix") +
                                  (layout.param.archive ? "OverTheArchive" : "");
                         });

}  // namespace mounter_names_test
