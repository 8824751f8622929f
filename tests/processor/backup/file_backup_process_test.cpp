// The file backup process over a selection of paths: a tree made at run
// time is backed up without snapshots and with snapshots where possible
// (none can be had here), through the full builder into a file, and
// restored by the reader into a fresh folder; diff -r compares it with a
// cp -a copy from which the excluded items were removed, and the
// independent decoder lists none of them. Page files at the root of a FAT
// image read through the engine's driver, nothing to back up, and cancels
// during and before the backup.

#include "processor/backup/file_backup_process.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "enterprise/file_manager/vfs/local_provider.h"
#include "enterprise/file_manager/vfs/vfs_provider.h"
#include "file/file_error.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_handler.h"
#include "file/unix/posix_dir.h"
#include "processor/backup/file_backup_reader.h"
#include "processor/file/file_holder.h"
#include "processor/file/file_selection.h"
#include "processor/stl_iterator.h"
#include "testing/fdisk_disks.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/data_dir.h"
#include "testing/temp_dir.h"
#include "tests/processor/backup/file_selection_fixture.h"

namespace file_backup_process_test {

using DaProcessor::DirAndIdent;
using DaProcessor::FileBackupProcessImpl;
using DaProcessor::SimpleFileBackupBuilder;
using Processor::AutoRef;
using Processor::String;
using Testing::Quote;
using BackupTestSelection::LazyFile;
using BackupTestSelection::ListSelection;
using BackupTestSelection::PathItem;
using BackupTestSelection::RegisterLocalProviders;
using BackupTestSelection::WorkDir;

String S(const std::string& text) { return String::FromUtf8(text); }
Common::WString W(const std::string& text) { return Common::Utf8ToWString(text); }

std::string Codes(const Common::Error& error) {
  std::string out;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    char code[16];
    std::snprintf(code, sizeof code, "%#x", e.GetCode());
    out += std::string(out.empty() ? "" : " <- ") + code + " " + String(e.GetText()).ToUtf8();
  }
  return out.empty() ? "success" : out;
}

bool HasCode(const Common::Error& error, unsigned int code) {
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror())
    if (e.GetCode() == code) return true;
  return false;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::unique_ptr<DaProcessor::FileBackupReader> OpenReader(const std::string& archive) {
  const std::size_t slash = archive.rfind('/');
  posix_dir dir(archive.substr(0, slash));
  std::unique_ptr<ri_file> file(dir.OpenI(W(archive.substr(slash + 1)).c_str(), false));
  std::unique_ptr<DaProcessor::FileBackupReader> reader;
  if (DaProcessor::FileBackupReader::Create(file, reader).Failed()) return nullptr;
  return reader;
}

// Restores the archive's last point into `into` (made here).
Common::Error RestoreInto(const std::string& archive, const std::string& into) {
  if (Testing::RunShell("mkdir -p " + Quote(into)) != 0) return Common::Error(COMMON_LOCATION, File::kCreateError);
  std::unique_ptr<DaProcessor::FileBackupReader> reader = OpenReader(archive);
  if (!reader) return Common::Error(COMMON_LOCATION, File::kOpenError);
  posix_dir destination(into);
  return reader->Read(&destination, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The item paths the independent decoder finds in the archive, one a line.
std::string DecodedPaths(const std::string& archive, const std::string& scratch) {
  const std::string decoder = Testing::SourcePath("tests/archive") + "/decode_file_archive.py";
  return Testing::Capture("mkdir -p " + Quote(scratch) + " && python3 " + Quote(decoder) + " " + Quote(archive) +
                          " --items " + Quote(scratch) + " | jq -r '.tree.entries[].path'");
}

class FileBackupProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"cp", "diff", "rm", "python3", "jq", "dd"}), "");
    RegisterLocalProviders();
    // Two namesakes of the excluded file, one of them kept; a folder
    // excluded with what lies in it; page-file names outside a volume's
    // root, of which only the swap file counts.
    const std::string script =
        "set -e; mkdir -p src/a src/b src/skip/deep src/sub; cd src; printf keep > keep.txt; printf n > a/note.txt;"
        "printf gone > a/same.txt; printf stays > b/same.txt; printf s > skip/inner.txt; printf d > skip/deep/x;"
        "printf p > PAGEFILE.SYS; printf w > sub/WIN386.SWP; printf ok > sub/ok.txt; cd ..; cp -a src ref;"
        "rm -r ref/a/same.txt ref/skip ref/sub/WIN386.SWP";
    ASSERT_EQ(Testing::RunShell("cd " + Quote(m_work.Path()) + " && " + script), 0);
  }

  std::unique_ptr<ListSelection> Selection() {
    auto selection = std::make_unique<ListSelection>();
    selection->Include(m_work.Join("src"));
    selection->Exclude(m_work.Join("src/skip"));
    selection->Exclude(m_work.Join("src/a/same.txt"));
    return selection;
  }

  WorkDir m_work;
};

TEST_F(FileBackupProcessTest, ExcludedItemsAndSwapFilesStayOutWithAndWithoutSnapshots) {
  struct Case {
    DaProcessor::SnapshotMode mode;
    const char* name;
  };
  for (const Case& c : {Case{DaProcessor::NoSnapshot, "none"}, Case{DaProcessor::SnapshotIfPossible, "possible"}}) {
    SCOPED_TRACE(c.name);
    const std::string archive = m_work.Join(std::string(c.name) + ".arc");
    AutoRef<ListSelection> selection(Selection().release());
    {
      SimpleFileBackupBuilder builder(std::make_unique<LazyFile>(archive));
      FileBackupProcessImpl process(&builder, 0);
      const Common::Error init = process.Init(selection.get(), S(archive), nullptr, nullptr, c.mode, false);
      ASSERT_TRUE(init.IsSuccess()) << Codes(init);
      ASSERT_NE(process.GetSelectionDir(), nullptr);
      // No partition of this tree is known: nothing was snapshotted, and
      // the excluded items are the live ones.
      EXPECT_TRUE(process.GetSnapshotCreator().SnapshottedPartitions().empty());
      // The two excluded items and the mounts of pseudo file systems.
      EXPECT_GE(process.GetSnapshottedExcluded().size(), 2u);
      for (const DaProcessor::SnapshottedFile& item : process.GetSnapshottedExcluded())
        EXPECT_EQ(item.partitionId, 0u);
      process.AllowResetArchiveBit(false);
      const Common::Error backup = process.Backup(nullptr);
      ASSERT_TRUE(backup.IsSuccess()) << Codes(backup);
      process.RunPostBackupAction(0);
    }
    const std::string into = m_work.Join(std::string("restored-") + c.name);
    const Common::Error restored = RestoreInto(archive, into);
    ASSERT_TRUE(restored.IsSuccess()) << Codes(restored);
    // Items keep the full path they were backed up from.
    EXPECT_EQ(Testing::Capture("diff -r " + Quote(m_work.Join("ref")) + " " + Quote(into + m_work.Join("src")) +
                               " 2>&1"),
              "");
    const std::string paths = DecodedPaths(archive, m_work.Join(std::string("items-") + c.name));
    EXPECT_NE(paths.find("b/same.txt"), std::string::npos) << paths;
    EXPECT_NE(paths.find("PAGEFILE.SYS"), std::string::npos) << paths;
    for (const char* gone : {"a/same.txt", "skip", "inner.txt", "WIN386.SWP"})
      EXPECT_EQ(paths.find(gone), std::string::npos) << gone << " in\n" << paths;
  }
}

TEST_F(FileBackupProcessTest, IncludedPathsThatAllFailAreNothingToBackUp) {
  const std::string archive = m_work.Join("nothing.arc");
  AutoRef<ListSelection> selection(new ListSelection());
  selection->Include(m_work.Join("missing"));
  selection->Include(m_work.Join("src/missing/deeper"));
  SimpleFileBackupBuilder builder(std::make_unique<LazyFile>(archive));
  FileBackupProcessImpl process(&builder, 0);
  const Common::Error init =
      process.Init(selection.get(), S(archive), nullptr, nullptr, DaProcessor::SnapshotIfPossible, false);
  EXPECT_EQ(init.GetCode(), DaProcessor::kNothingToBackupCode);
  EXPECT_EQ(String(init.GetText()).ToUtf8(), "There is nothing to backup.");
  EXPECT_EQ(process.GetSelectionDir(), nullptr);
  EXPECT_FALSE(process.Backup(nullptr).IsSuccess());
  EXPECT_FALSE(Exists(archive));
}

TEST_F(FileBackupProcessTest, AnExcludedItemThatCannotBeOpenedIsNamedInOneWarning) {
  // The excluded items go away after the sources were resolved: the
  // process cannot look at them any more, and says so once for each,
  // however often it looks.
  Testing::RecordingTraceSink trace;
  const std::string archive = m_work.Join("gone.arc");
  AutoRef<ListSelection> selection(Selection().release());
  SimpleFileBackupBuilder builder(std::make_unique<LazyFile>(archive));
  FileBackupProcessImpl process(&builder, 0);
  ASSERT_TRUE(
      process.Init(selection.get(), S(archive), nullptr, nullptr, DaProcessor::NoSnapshot, false).IsSuccess());
  const std::size_t before = process.GetSnapshottedExcluded().size();
  ASSERT_GE(before, 2u);
  EXPECT_TRUE(trace.Events(Common::kEventWarning).empty());
  ASSERT_EQ(Testing::RunShell("rm -r " + Quote(m_work.Join("src/skip")) + " " + Quote(m_work.Join("src/a/same.txt"))),
            0);
  EXPECT_TRUE(process.SnapshotExcluded().IsSuccess());
  EXPECT_TRUE(process.SnapshotExcluded().IsSuccess());
  // The excluded items hold the machine's mounts of pseudo file systems
  // too: one another process takes away meanwhile goes the same way, named
  // once as well. The count is held for this tree's two and those.
  std::size_t othersGone = 0;
  for (const Testing::RecordedEvent& event : trace.Events(Common::kEventWarning))
    if (event.text.find(m_work.Join("src/")) == std::string::npos) ++othersGone;
  EXPECT_EQ(process.GetSnapshottedExcluded().size(), before - 2 - othersGone);
  // The filter still answers.
  posix_dir a(m_work.Join("src/a"));
  std::unique_ptr<i_dir::iterator> note(a.GetIterator(S("note.txt").GetTerminatedBuffer()));
  ASSERT_TRUE(note);
  std::unique_ptr<file_identifier> id(note->GetIdentifier());
  const Common::WString where = W(m_work.Join("src/a/"));
  EXPECT_TRUE(process.ResolveFile(0, &a, id.get(), note.get(), where.c_str()));
  std::vector<std::string> texts;
  for (const Testing::RecordedEvent& event : trace.Events(Common::kEventWarning))
    if (event.text.find(m_work.Join("src/")) != std::string::npos) texts.push_back(event.text);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find(m_work.Join("src/skip")), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find(m_work.Join("src/a/same.txt")), std::string::npos) << texts[1];
}

// The archive's file, which calls `hook` once, from the thread that writes,
// when the first MiB of the archive has gone into it.
class HookedArchive final : public LazyFile {
 public:
  HookedArchive(std::string path, std::function<void()> hook) : LazyFile(std::move(path)), m_hook(std::move(hook)) {}
  void Write(const void* data, unsigned long size, unsigned long& done) override {
    LazyFile::Write(data, size, done);
    m_written += done;
    if (m_hook && m_written >= (1u << 20)) std::exchange(m_hook, nullptr)();
  }

 private:
  std::function<void()> m_hook;
  unsigned long long m_written = 0;
};

TEST_F(FileBackupProcessTest, ACancelDuringTheBackupEndsItAndOneBeforeItEndsItAtOnce) {
  ASSERT_EQ(Testing::RunShell("head -c 96M /dev/urandom > " + Quote(m_work.Join("src/big"))), 0);
  {
    // Cancelled from another thread once the backup is under way: with a
    // MiB of the archive written, of some 96.
    const std::string archive = m_work.Join("during.arc");
    AutoRef<ListSelection> selection(Selection().release());
    FileBackupProcessImpl* running = nullptr;
    std::thread canceller;
    SimpleFileBackupBuilder builder(std::make_unique<HookedArchive>(
        archive, [&running, &canceller] { canceller = std::thread([process = running] { process->Cancel(); }); }));
    FileBackupProcessImpl process(&builder, 0);
    running = &process;
    ASSERT_TRUE(
        process.Init(selection.get(), S(archive), nullptr, nullptr, DaProcessor::NoSnapshot, false).IsSuccess());
    const Common::Error error = process.Backup(nullptr);
    ASSERT_TRUE(canceller.joinable());
    canceller.join();
    EXPECT_TRUE(HasCode(error, File::kCanceled)) << Codes(error);
    process.RunPostBackupAction(1);
  }
  {
    const std::string archive = m_work.Join("before.arc");
    AutoRef<ListSelection> selection(Selection().release());
    SimpleFileBackupBuilder builder(std::make_unique<LazyFile>(archive));
    FileBackupProcessImpl process(&builder, 0);
    ASSERT_TRUE(
        process.Init(selection.get(), S(archive), nullptr, nullptr, DaProcessor::NoSnapshot, false).IsSuccess());
    process.Cancel();
    const Common::Error error = process.Backup(nullptr);
    EXPECT_TRUE(HasCode(error, File::kCanceled)) << Codes(error);
  }
}

TEST(FileBackupProcessPageFiles, AtTheRootOfAFatVolumeThePageFileStaysOutAndTheSwapFileEverywhere) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.vfat", "mcopy", "mmd", "truncate", "diff", "cp", "rm"}), "");
  RegisterLocalProviders();
  WorkDir work;
  ASSERT_EQ(Testing::RunShell("set -e; cd " + Quote(work.Path()) +
                              "; mkdir -p fat/SUB; printf p > fat/PAGEFILE.SYS; printf n > fat/NOTE.TXT;"
                              "printf s > fat/SUB/WIN386.SWP; printf k > fat/SUB/PAGEFILE.SYS;"
                              "truncate -s 4M fat.img; mkfs.vfat fat.img > /dev/null; mcopy -s -i fat.img fat/* ::/;"
                              "cp -a fat ref; rm -r ref/PAGEFILE.SYS ref/SUB/WIN386.SWP; mkdir anchor"),
            0);
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(work.Join("fat.img"));
  ASSERT_TRUE(disk);
  FileSystemMountHandler* handler = MountFATFileSystemImplementation(disk.get(), 0, disk->GetMaxAbsSector() + 1,
                                                                     0x42110002u, nullptr, nullptr, 0);
  ASSERT_NE(handler, nullptr);
  handler->AddRef();
  const std::string archive = work.Join("fat.arc");
  {
    std::unique_ptr<rio_dir> root(handler->GetRootDir());
    ASSERT_TRUE(root);
    // The volume comes in as an application's item; the selection itself
    // holds an empty folder.
    DaProcessor::apps_includes_list includes;
    DirAndIdent volume;
    volume.dir.reset(root->OpenDir(S(".").GetTerminatedBuffer()));
    includes.push_back(std::move(volume));
    AutoRef<ListSelection> selection(new ListSelection());
    selection->Include(work.Join("anchor"));
    SimpleFileBackupBuilder builder(std::make_unique<LazyFile>(archive));
    FileBackupProcessImpl process(&builder, 0);
    const Common::Error init =
        process.Init(selection.get(), S(archive), nullptr, &includes, DaProcessor::NoSnapshot, false);
    ASSERT_TRUE(init.IsSuccess()) << Codes(init);
    EXPECT_FALSE(includes.front().dir);
    const Common::Error backup = process.Backup(nullptr);
    ASSERT_TRUE(backup.IsSuccess()) << Codes(backup);
    process.RunPostBackupAction(0);
  }
  handler->Release();
  const std::string into = work.Join("restored");
  ASSERT_TRUE(RestoreInto(archive, into).IsSuccess());
  const std::string note = Testing::Capture("cd " + Quote(into) + " && find . -name NOTE.TXT");
  ASSERT_FALSE(note.empty());
  const std::string landed = into + "/" + note.substr(0, note.rfind('/'));
  // The restore also leaves an empty folder named by the separator of the
  // volume root's own path ("Drive(C):\\"); only the files count here.
  EXPECT_EQ(Testing::Capture("diff -r -x '\\' " + Quote(work.Join("ref")) + " " + Quote(landed) + " 2>&1"), "");
  const std::string paths = DecodedPaths(archive, work.Join("items"));
  EXPECT_NE(paths.find("SUB/PAGEFILE.SYS"), std::string::npos) << paths;
  EXPECT_EQ(paths.find("WIN386.SWP"), std::string::npos) << paths;
  std::size_t pageFiles = 0;
  for (std::size_t at = paths.find("PAGEFILE.SYS"); at != std::string::npos; at = paths.find("PAGEFILE.SYS", at + 1))
    ++pageFiles;
  EXPECT_EQ(pageFiles, 1u) << paths;
}

}  // namespace file_backup_process_test
