// File restores from a disk image: a VM disk of examples/make-vm-disk
// (FAT32, ext4, NTFS) backed up by kestrom-host backup, its point in time
// opened as an archive computer and its partitions mounted from the archive
// by the engine's drivers, as the restore operation shows them; chosen
// folders restored through FileRestoreProcessFromImage in tree order and in
// the archive's order compare by diff -r with what make-vm-disk stored. The
// restore flags as a table; the common root over real folders and over a
// crafted FAT image whose folder lists its own parent; a cancel from
// another thread during a 20,000-file restore.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/unix/posix_dir.h"
#include "processor/backup/file_restore_process.h"
#include "processor/diskadm/factories.h"
#include "processor/diskadm/mounter.h"
#include "testing/data_dir.h"
#include "testing/driver_archive.h"
#include "testing/fdisk_disks.h"
#include "testing/host_driver.h"
#include "testing/linked_driver.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace file_restore_image_test {

using DaProcessor::FileRestoreProcessFromImage;
using Processor::AutoRef;
using Processor::String;
using Testing::Quote;

Common::WString W(const std::string& text) { return Common::Utf8ToWString(text); }
String S(const std::string& text) { return String(W(text).c_str()); }
const unsigned short kDot[] = {'.', 0};

std::string Text(const Common::Error& error) {
  std::string out;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    char code[16];
    std::snprintf(code, sizeof code, "%#x", e.GetCode());
    out += std::string(out.empty() ? "" : " <- ") + code + " " + Common::WStringToUtf8(e.GetText());
  }
  return out.empty() ? "success" : out;
}

bool HasCode(const Common::Error& error, unsigned int code) {
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror())
    if (e.GetCode() == code) return true;
  return false;
}

std::list<String> Strings(const std::vector<std::string>& texts) {
  std::list<String> out;
  for (const std::string& t : texts) out.push_back(S(t));
  return out;
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> lines;
  std::istringstream in(Testing::Capture("cd " + Quote(dir) + " && find . -mindepth 1 -printf '%P\\n' | LC_ALL=C sort"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Restores `items` of `source` into `into` with the flags the setters
// give; the process's error.
Common::Error RestoreFrom(std::unique_ptr<i_dir> source, const std::string& into, const std::vector<std::string>& items,
                          const std::function<void(FileRestoreProcessFromImage&)>& set = nullptr) {
  FileRestoreProcessFromImage process(std::move(source), nullptr);
  if (set) set(process);
  const Common::Error init =
      process.Init(S(into), String(), String(), Strings(items), {}, 0, {}, nullptr, nullptr);
  if (init.Failed()) return init;
  return process.Restore(nullptr);
}

// ---------------------------------------------------------------------------
// The VM disk, its archive and its mounted partitions.

struct VmDisk {
  Testing::TempDir temp;
  std::string work, archive, why;
};

const VmDisk& TheVmDisk() {
  static const std::unique_ptr<VmDisk> made = [] {
    auto m = std::make_unique<VmDisk>();
    m->why = Testing::MissingPrograms(
        {"sfdisk", "mkfs.fat", "mmd", "mcopy", "mkfs.ext4", "debugfs", "mkntfs", "ntfscp", "diff", "find"});
    if (!m->why.empty()) return m;
    m->work = m->temp.Join("vm");
    if (Testing::RunShell(Quote(Testing::SourcePath("examples/make-vm-disk")) + " " + Quote(m->work) +
                          " >/dev/null 2>&1") != 0) {
      m->why = "make-vm-disk failed";
      return m;
    }
    m->archive = m->work + "/vm.kst";
    std::string out;
    if (Testing::RunHostTool("backup", m->archive, m->work + "/vm-disk.img", &out) != 0)
      m->why = "kestrom-host backup failed: " + out;
    return m;
  }();
  return *made;
}

// The archive's last point in time as the restore operation mounts it.
class FromImage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TheVmDisk().why, "");
    m_fat = FileSystemProbes::SetProbe(FileSystemProbes::kFat, &MountFATFileSystemImplementation);
    m_ext = FileSystemProbes::SetProbe(FileSystemProbes::kExt, &MountExt2FileSystemImplementation);
    m_ntfs = FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, &MountNTFSFileSystemImplementation);
    DaStartup(0x1310);
    DaEnableResizer();
    const unsigned int computer = m_host.OpenArchiveFileByProperty(TheVmDisk().archive);
    ASSERT_NE(computer, 0u);
    DaSetProperty(prop_computer, computer);
    DaSetProperty(prop_archive_pit_cur, 0xFFFFFFFFull);
    DaSetProperty(prop_archive_pit_next, 0);
    const auto pit = static_cast<unsigned int>(DaGetProperty(prop_archive_pit_cur));
    ASSERT_NE(pit, 0xFFFFFFFFu);
    m_point = DaProcessor::CreateArchive(computer, pit);
    ASSERT_TRUE(m_point);
    m_mounter.reset(DaProcessor::MountPartitions(*m_point, true));
    ASSERT_TRUE(m_mounter);
    ASSERT_NE(m_mounter->GetRoot(), nullptr);
  }
  void TearDown() override {
    m_mounter.reset();
    m_point = nullptr;
    DaCleanup();
    FileSystemProbes::SetProbe(FileSystemProbes::kFat, m_fat);
    FileSystemProbes::SetProbe(FileSystemProbes::kExt, m_ext);
    FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, m_ntfs);
  }
  // A directory of the mounted contents of the process's own.
  std::unique_ptr<i_dir> Contents() const { return std::unique_ptr<i_dir>(m_mounter->GetRoot()->OpenDir(kDot)); }

  // Where make-vm-disk put the files of each chosen folder.
  std::string Expected(const std::string& name, const std::string& layout) {
    const std::string dir = m_expected.Join(name);
    EXPECT_EQ(Testing::RunShell("mkdir -p " + Quote(dir) + " && cd " + Quote(dir) + " && F=" +
                                Quote(TheVmDisk().work + "/files") + " && " + layout),
              0);
    return dir;
  }

  Testing::HostDriver m_host;
  AutoRef<DaProcessor::Holder> m_point;
  std::unique_ptr<DaProcessor::Mounter> m_mounter;
  Testing::TempDir m_expected;
  MountImplementation m_fat = nullptr, m_ext = nullptr, m_ntfs = nullptr;
};

std::string Diff(const std::string& expected, const std::string& restored) {
  return Testing::Capture("diff -r -x lost+found -x '$*' -x 'System Volume Information' " + Quote(expected) + " " +
                          Quote(restored) + " 2>&1");
}

// The drives the mounter shows for make-vm-disk's partitions: the FAT and
// NTFS volumes take the first letters, the ext4 volume the next.
std::vector<std::string> DriveNames(i_dir* root) {
  std::vector<std::string> out;
  std::unique_ptr<i_dir::iterator> it(root->GetIterator());
  for (; it && !it->IsErrorPending(); it->Next()) out.push_back(Common::WStringToUtf8(it->FileName()));
  return out;
}

TEST_F(FromImage, OneChosenFolderPerPartitionRestoresInTreeOrderAndInArchiveOrder) {
  ASSERT_EQ(DriveNames(m_mounter->GetRoot()), (std::vector<std::string>{"C:", "D:", "E:"}));
  const std::string docs = Expected("docs", "cp $F/fat/readme.txt .");
  const std::string ntfs = Expected("ntfs", "cp $F/ntfs/hello.txt $F/ntfs/data.bin .");
  const std::string etc = Expected("etc", "cp $F/ext4/motd .");
  Testing::TempDir out;
  for (const bool sequential : {false, true}) {
    SCOPED_TRACE(sequential ? "archive order" : "tree order");
    const std::string into = out.Join(sequential ? "sequential" : "tree");
    Testing::RecordingTraceSink trace;
    const Common::Error error =
        RestoreFrom(Contents(), into, {"C:/docs", "D:", "E:/etc/"}, [&](FileRestoreProcessFromImage& p) {
          p.SetUseSequentialRestore(sequential);
          EXPECT_EQ(p.RestoreFlags() & FileRestoreProcessFromImage::kSequential, sequential ? 0x800u : 0u);
        });
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(trace.Count(Common::kEventError, 4), 0u);
    EXPECT_EQ(Testing::Capture("ls " + Quote(into)), "Drive(C)\nDrive(D)\nDrive(E)\n");
    EXPECT_EQ(Listing(into + "/Drive(C)"), (std::vector<std::string>{"docs", "docs/readme.txt"}));
    EXPECT_EQ(Diff(docs, into + "/Drive(C)/docs"), "");
    EXPECT_EQ(Diff(ntfs, into + "/Drive(D)"), "");
    EXPECT_EQ(Listing(into + "/Drive(E)"), (std::vector<std::string>{"etc", "etc/motd"}));
    EXPECT_EQ(Diff(etc, into + "/Drive(E)/etc"), "");
  }
}

TEST_F(FromImage, TheCommonRootOverADriveThatHoldsOneChosenFolderCopiesTheDrivesContent) {
  const std::string docs = Expected("docs", "cp $F/fat/readme.txt .");
  Testing::TempDir out;
  const std::string into = out.Join("common");
  const Common::Error error = RestoreFrom(Contents(), into, {"C:/docs"},
                                          [](FileRestoreProcessFromImage& p) { p.SetUseCommonRoot(true); });
  ASSERT_TRUE(error.IsSuccess()) << Text(error);
  // Down to the drive, which holds the chosen folder alone; the chosen
  // folder itself is where the descent stops.
  EXPECT_EQ(Listing(into), (std::vector<std::string>{"docs", "docs/readme.txt"}));
  EXPECT_EQ(Diff(docs, into + "/docs"), "");
}

TEST_F(FromImage, AnUnknownItemIsOneEventAndNothingLeftIsNothingToRestore) {
  Testing::TempDir out;
  {
    Testing::RecordingTraceSink trace;
    const Common::Error error = RestoreFrom(Contents(), out.Join("some"), {"C:/docs", "C:/none"});
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    const std::vector<Testing::RecordedEvent> events = trace.Events(Common::kEventError, 4);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 0x11u);
    EXPECT_EQ(events[0].text, "File or folder 'C:/none' not found within specified backup archive file.");
    EXPECT_EQ(Listing(out.Join("some")), (std::vector<std::string>{"Drive(C)", "Drive(C)/docs", "Drive(C)/docs/readme.txt"}));
  }
  {
    Testing::RecordingTraceSink trace;
    const Common::Error error = RestoreFrom(Contents(), out.Join("none"), {"C:/none"});
    EXPECT_EQ(error.GetCode(), 0x40011u) << Text(error);
    EXPECT_EQ(Common::WStringToUtf8(error.GetText()), "There is nothing to restore.");
    EXPECT_EQ(Listing(out.Join("none")), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------------------
// Over volume images made at run time.

// The tree at `tree` as an ext4 volume image, mounted by the engine's
// driver; null when it could not be made.
std::unique_ptr<rio_dir> Ext4Volume(const std::string& tree, const std::string& image) {
  EXPECT_TRUE(Testing::ProbeInstalled(FileSystemProbes::kExt, &MountExt2FileSystemImplementation));
  if (Testing::RunShell("mkfs.ext4 -q -F -N 24000 -b 1024 -d " + Quote(tree) + " " + Quote(image) +
                        " 48M") != 0)
    return nullptr;
  std::unique_ptr<Fdisk::SimpleDisk> disk = Testing::FileDisk::Open(image, 512);
  if (!disk) return nullptr;
  return std::unique_ptr<rio_dir>(MountAnyFileSystem.Mount(std::move(disk)));
}

std::unique_ptr<i_dir> Reopened(rio_dir& volume) { return std::unique_ptr<i_dir>(volume.OpenDir(kDot)); }

TEST(FromImageFlags, EachSetterSetsAndClearsItsBitAndTheOverwriteModesReplaceTheirs) {
  using P = FileRestoreProcessFromImage;
  const struct {
    const char* what;
    std::function<void(P&)> set;
    unsigned int flags;
  } cases[] = {
      {"nothing", [](P&) {}, 0},
      {"original location", [](P& p) { p.SetIsOriginalLocation(true); }, 0x1},
      {"no security", [](P& p) { p.SetProcessSecurity(false); }, 0x2},
      {"security back on", [](P& p) { p.SetProcessSecurity(false); p.SetProcessSecurity(true); }, 0},
      {"touch", [](P& p) { p.SetTouchRestored(true); }, 0x4},
      {"common root", [](P& p) { p.SetUseCommonRoot(true); }, 0x100},
      {"mount point content", [](P& p) { p.SetRestoreMountpointContent(true); }, 0x400},
      {"sequential", [](P& p) { p.SetUseSequentialRestore(true); }, 0x800},
      {"no rename until reboot", [](P& p) { p.SetDontRenameUntilReboot(true); }, 0x1000},
      {"slow input", [](P& p) { p.SetUseOptimizedRestoreForSlowInput(true); }, 0x2000},
      {"slow input off again",
       [](P& p) { p.SetUseOptimizedRestoreForSlowInput(true); p.SetUseOptimizedRestoreForSlowInput(false); }, 0},
      {"mode 0", [](P& p) { p.SetOverwriteMode(0, false, false, false); }, 0x10},
      {"mode 1", [](P& p) { p.SetOverwriteMode(1, false, false, false); }, 0x8},
      {"mode 0 with every switch", [](P& p) { p.SetOverwriteMode(0, true, true, true); }, 0xF0},
      {"mode 2 after mode 0 with every switch",
       [](P& p) { p.SetOverwriteMode(0, true, true, true); p.SetOverwriteMode(2, false, false, false); }, 0},
      {"mode 1 after mode 0", [](P& p) { p.SetOverwriteMode(0, false, false, false); p.SetOverwriteMode(1, false, true, false); }, 0x48},
      {"another mode keeps the bits",
       [](P& p) { p.SetOverwriteMode(1, false, false, false); p.SetOverwriteMode(7, false, false, true); }, 0x88},
      {"overwrite modes leave the rest", [](P& p) { p.SetTouchRestored(true); p.SetUseCommonRoot(true); p.SetOverwriteMode(2, true, false, false); }, 0x124},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    P process(nullptr, nullptr);
    c.set(process);
    EXPECT_EQ(process.RestoreFlags(), c.flags);
    EXPECT_EQ(process.RestoreFlags() & 0x200u, 0u);
  }
}

TEST(FromImageFolders, WithoutASourceOrOnASecondRunThereIsNothingToRestore) {
  Testing::TempDir temp;
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(temp.Join("src/a")) + " && printf x > " + Quote(temp.Join("src/a/f"))), 0);
  FileRestoreProcessFromImage none(nullptr, nullptr);
  ASSERT_TRUE(none.Init(S(temp.Join("out0")), String(), String(), {}, Strings({"a"}), 0, {}, nullptr, nullptr).IsSuccess());
  EXPECT_EQ(none.Restore(nullptr).GetCode(), 0x40011u);
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4"}), "");
  std::unique_ptr<rio_dir> volume = Ext4Volume(temp.Join("src"), temp.Join("src.img"));
  ASSERT_TRUE(volume);
  FileRestoreProcessFromImage twice(Reopened(*volume), nullptr);
  // A cancel before the restore stops nothing.
  twice.Cancel();
  ASSERT_TRUE(twice.Init(S(temp.Join("out")), String(), String(), Strings({"a"}), {}, 0, {}, nullptr, nullptr).IsSuccess());
  twice.Cancel();
  const Common::Error first = twice.Restore(nullptr);
  ASSERT_TRUE(first.IsSuccess()) << Text(first);
  // A volume restored into a plain folder lands in its drive folder.
  EXPECT_EQ(Listing(temp.Join("out")), (std::vector<std::string>{"Drive", "Drive/a", "Drive/a/f"}));
  EXPECT_EQ(twice.Restore(nullptr).GetCode(), 0x40011u);
  EXPECT_FALSE(twice.NeedReboot());
  EXPECT_FALSE(twice.Rebooting());
}

TEST(FromImageFolders, TheCommonRootGoesDownSingleFoldersAndStopsAtAChosenOneOrAtTwoEntries) {
  Testing::TempDir temp;
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4"}), "");
  ASSERT_EQ(Testing::RunShell("cd " + Quote(temp.Path()) +
                              " && mkdir -p src/top/only/deeper/x src/top/only/deeper/y && printf 1 > src/top/only/deeper/x/f"
                              " && printf 2 > src/top/only/deeper/y/g"),
            0);
  std::unique_ptr<rio_dir> volume = Ext4Volume(temp.Join("src"), temp.Join("src.img"));
  ASSERT_TRUE(volume);
  const struct {
    std::vector<std::string> items;
    bool common;
    std::vector<std::string> listing;
  } cases[] = {
      // Down to deeper, which holds the two chosen folders.
      {{"top/only/deeper/x", "top/only/deeper/y"}, true, {"x", "x/f", "y", "y/g"}},
      // A chosen folder is where the descent stops: above it.
      {{"top/only/deeper"}, true, {"deeper", "deeper/x", "deeper/x/f", "deeper/y", "deeper/y/g"}},
      {{"top"}, true, {"top", "top/only", "top/only/deeper", "top/only/deeper/x", "top/only/deeper/x/f",
                       "top/only/deeper/y", "top/only/deeper/y/g"}},
      // Without the flag the volume lands in its drive folder.
      {{"top"}, false, {"Drive", "Drive/top", "Drive/top/only", "Drive/top/only/deeper", "Drive/top/only/deeper/x",
                        "Drive/top/only/deeper/x/f", "Drive/top/only/deeper/y", "Drive/top/only/deeper/y/g"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string into = temp.Join("out" + std::to_string(n++));
    const Common::Error error = RestoreFrom(Reopened(*volume), into, c.items,
                                            [&](FileRestoreProcessFromImage& p) { p.SetUseCommonRoot(c.common); });
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(Listing(into), c.listing);
  }
}

TEST(FromImageFolders, OverwriteModesAndPreserveMasksDecideOverAnExistingFile) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4"}), "");
  Testing::TempDir temp;
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(temp.Join("src/a")) + " && printf new > " + Quote(temp.Join("src/a/f")) +
                              " && printf new > " + Quote(temp.Join("src/a/g"))),
            0);
  std::unique_ptr<rio_dir> volume = Ext4Volume(temp.Join("src"), temp.Join("src.img"));
  ASSERT_TRUE(volume);
  const struct {
    const char* what;
    unsigned int mode;
    bool check;
    unsigned int maskMode;
    std::vector<std::string> masks;
    const char* f;  // what a/f holds afterwards
  } cases[] = {
      {"never overwrite", 0, false, 0, {}, "old"},
      {"always overwrite", 2, false, 0, {}, "new"},
      {"a preserve mask keeps it", 2, true, 2, {"F"}, "old"},
      {"a preserve mask of another name", 2, true, 2, {"g"}, "new"},
      {"a name mask that only excludes does not keep it", 2, true, 0, {"f"}, "new"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string into = temp.Join("out" + std::to_string(n++));
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(into + "/Drive/a") + " && printf old > " + Quote(into + "/Drive/a/f")), 0);
    FileRestoreProcessFromImage process(Reopened(*volume), nullptr);
    process.SetOverwriteMode(c.mode, c.check, false, false);
    ASSERT_TRUE(process.Init(S(into), String(), String(), Strings({"a"}), {}, c.maskMode, Strings(c.masks), nullptr,
                             nullptr)
                    .IsSuccess());
    const Common::Error error = process.Restore(nullptr);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(Testing::Capture("cat " + Quote(into + "/Drive/a/f")), c.f);
    // The missing file comes in every case.
    EXPECT_EQ(Testing::Capture("cat " + Quote(into + "/Drive/a/g")), "new");
  }
}

// A FAT image whose folder a holds one folder b that points back at a:
// b's listing is a's, so the single-folder descent would go round for ever.
TEST(FromImageFolders, ACraftedFolderLoopEndsTheCommonRootWithTheDamageNamedAndNothingWritten) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.fat", "mmd", "dd"}), "");
  ASSERT_TRUE(Testing::ProbeInstalled(FileSystemProbes::kFat, &MountFATFileSystemImplementation));
  Testing::TempDir temp;
  const std::string image = temp.Join("loop.img");
  ASSERT_EQ(Testing::RunShell("mkfs.fat -C -F 12 " + Quote(image) + " 1024 >/dev/null && MTOOLS_SKIP_CHECK=1 mmd -i " +
                              Quote(image) + " ::a ::a/b"),
            0);
  // The layout from the boot sector; a's entry in the root folder and b's
  // in a's first cluster.
  const std::vector<unsigned char> boot = Testing::ReadFile(image, 0, 512);
  const unsigned int sector = boot[11] | boot[12] << 8, perCluster = boot[13], reserved = boot[14] | boot[15] << 8;
  const unsigned int fats = boot[16], rootEntries = boot[17] | boot[18] << 8, perFat = boot[22] | boot[23] << 8;
  const std::size_t rootAt = static_cast<std::size_t>(reserved + fats * perFat) * sector;
  const std::size_t dataAt = rootAt + static_cast<std::size_t>(rootEntries) * 32;
  auto findEntry = [&](std::size_t at, std::size_t count, const char* name) -> std::size_t {
    const std::vector<unsigned char> entries = Testing::ReadFile(image, at, count * 32);
    for (std::size_t i = 0; i < count; ++i)
      if (std::equal(name, name + 11, entries.begin() + static_cast<std::ptrdiff_t>(i * 32))) return at + i * 32;
    return 0;
  };
  const std::size_t aEntry = findEntry(rootAt, rootEntries, "A          ");
  ASSERT_NE(aEntry, 0u);
  const std::vector<unsigned char> aBytes = Testing::ReadFile(image, aEntry + 26, 2);
  const unsigned int aCluster = aBytes[0] | aBytes[1] << 8;
  const std::size_t aData = dataAt + static_cast<std::size_t>(aCluster - 2) * perCluster * sector;
  const std::size_t bEntry = findEntry(aData, perCluster * sector / 32, "B          ");
  ASSERT_NE(bEntry, 0u);
  char patch[64];
  std::snprintf(patch, sizeof patch, "printf '\\%03o\\%03o'", aCluster & 0xFF, aCluster >> 8);
  ASSERT_EQ(Testing::RunShell(std::string(patch) + " | dd of=" + Quote(image) + " bs=1 seek=" + std::to_string(bEntry + 26) +
                              " conv=notrunc status=none"),
            0);
  std::unique_ptr<Fdisk::SimpleDisk> disk = Testing::FileDisk::Open(image, 512);
  ASSERT_TRUE(disk);
  std::unique_ptr<rio_dir> volume(MountAnyFileSystem.Mount(std::move(disk)));
  ASSERT_TRUE(volume);
  const std::string into = temp.Join("target");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(into)), 0);
  const std::string before = Testing::Capture("cd " + Quote(temp.Path()) + " && find . | LC_ALL=C sort");
  FileRestoreProcessFromImage process(std::unique_ptr<i_dir>(volume->OpenDir(kDot)), nullptr);
  process.SetUseCommonRoot(true);
  ASSERT_TRUE(process.Init(S(into), String(), String(), Strings({"/"}), {}, 0, {}, nullptr, nullptr).IsSuccess());
  const Common::Error error = process.Restore(nullptr);
  EXPECT_EQ(error.GetCode(), 0x4000Du) << Text(error);
  const unsigned short* named = error.GetWString("Path");
  ASSERT_NE(named, nullptr);
  EXPECT_NE(Common::WStringToUtf8(named).find("a\\b"), std::string::npos) << Common::WStringToUtf8(named);
  EXPECT_EQ(Listing(into), std::vector<std::string>{});
  EXPECT_EQ(Testing::Capture("cd " + Quote(temp.Path()) + " && find . | LC_ALL=C sort"), before + "");
}

// 20,000 small files in 40 folders; a cancel from another thread stops the
// copy with the file layer's code and no temporary name is left.
TEST(FromImageFolders, ACancelFromAnotherThreadStopsTheCopyAndLeavesNoTemporaryName) {
  Testing::TempDir temp;
  const std::string src = temp.Join("many");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(src) + " && cd " + Quote(src) +
                              " && for d in $(seq 0 39); do mkdir d$d; (cd d$d && seq 0 499 | xargs -n 500 touch"
                              " && for f in 0 1 2 3; do printf x > $f; done); done"),
            0);
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4"}), "");
  std::unique_ptr<rio_dir> volume = Ext4Volume(src, temp.Join("many.img"));
  ASSERT_TRUE(volume);
  const std::string into = temp.Join("out");
  FileRestoreProcessFromImage process(Reopened(*volume), nullptr);
  ASSERT_TRUE(process.Init(S(into), String(), String(), Strings({"/"}), {}, 0, {}, nullptr, nullptr).IsSuccess());
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done && Testing::Capture("find " + Quote(into) + " -type f 2>/dev/null | head -n 50 | wc -l") != "50\n")
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    process.Cancel();
  });
  const Common::Error error = process.Restore(nullptr);
  done = true;
  canceller.join();
  EXPECT_TRUE(HasCode(error, 0x4000F)) << Text(error);
  const std::vector<std::string> theirs = Listing(src);
  for (const std::string& line : Listing(into)) {
    // Restored under the source's folder name or as its content.
    const std::string inside = line.rfind("many/", 0) == 0 ? line.substr(5) : line;
    EXPECT_TRUE(line == "many" || std::binary_search(theirs.begin(), theirs.end(), inside)) << line;
  }
}

}  // namespace file_restore_image_test
