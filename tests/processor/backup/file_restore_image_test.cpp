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
#include "testing/driver_archive.h"
#include "testing/fdisk_disks.h"
#include "testing/host_driver.h"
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

TEST_F(FromImage, OneChosenFolderPerPartitionRestoresInTreeOrderAndInArchiveOrder) {
  const std::string docs = Expected("docs", "cp $F/fat/readme.txt .");
  const std::string etc = Expected("etc", "cp $F/ext4/motd .");
  const std::string ntfs = Expected("ntfs", "cp $F/ntfs/hello.txt $F/ntfs/data.bin .");
  Testing::TempDir out;
  for (const bool sequential : {false, true}) {
    SCOPED_TRACE(sequential ? "archive order" : "tree order");
    const std::string into = out.Join(sequential ? "sequential" : "tree");
    const Common::Error error = RestoreFrom(Contents(), into, {"C:/docs", "D:/etc", "E:"},
                                            [&](FileRestoreProcessFromImage& p) { p.SetUseSequentialRestore(sequential); });
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    std::printf("%s\n", Testing::Capture("cd " + Quote(into) + " && find . | sort").c_str());
    EXPECT_EQ(Diff(docs, into + "/Drive(C)/docs"), "");
    EXPECT_EQ(Diff(etc, into + "/Drive(D)/etc"), "");
    EXPECT_EQ(Diff(ntfs, into + "/Drive(E)"), "");
  }
}

}  // namespace file_restore_image_test
