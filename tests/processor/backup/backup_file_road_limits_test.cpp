// The backup's file road at its limits: an append of 20,000 files
// cancelled from a second thread while it opens the 1,000th (the
// cancelled result, the archive's volumes and the source as they were),
// a target on a full 16 MiB tmpfs (root, in a private mount namespace: a
// new archive fails with disk-full as cause and leaves no volume, an
// append leaves its base as it was), a deduplicating store's writer
// (blocks forced; none with a password), and the computer a batch names.

#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "enterprise/file_manager/vfs/local_provider.h"
#include "enterprise/file_manager/vfs/vfs_provider.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "processor/backup/archive_kinds.h"
#include "processor/backup/backup.h"
#include "processor/diskadm/engine.h"
#include "processor/file/file_holder.h"
#include "processor/file/file_selection.h"
#include "processor/progress.h"
#include "processor/stl_iterator.h"
#include "testing/dedup_factory_double.h"
#include "testing/shell_quote.h"
#include "tests/processor/backup/file_selection_fixture.h"

namespace backup_file_road_limits_test {

using DaProcessor::Backup;
using Processor::AutoRef;
using Processor::String;
using Testing::Quote;
using BackupTestSelection::ListSelection;
using BackupTestSelection::PathItem;
using BackupTestSelection::RegisterLocalProviders;
using BackupTestSelection::WorkDir;

String S(const std::string& text) { return String::FromUtf8(text); }
std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }

class HostLikeBackup : public Backup {
 public:
  HostLikeBackup() : ImageArchive(nullptr) {}
  void ProcessWriteCallback(::ArchiveCallback& callback) override { _DefaultCallbackHandler(callback); }
};

// A directory stream that offers the double's store.
class StoreBackedFile : public DaProcessor::ArchiveFile {
 public:
  StoreBackedFile(DaProcessor::ImageArchive* owner, rio_dir* dir, const String& name,
                  RaderidaVedavid::RemoteDedupFactory* factory)
      : ArchiveFile(owner, dir, name), m_factory(factory) {}
  RaderidaVedavid::RemoteDedupFactory* GetRemoteDedupFactory() override { return m_factory; }

 private:
  RaderidaVedavid::RemoteDedupFactory* m_factory;
};

// One backup of `selection` into `folder`/`name` through the cycle.
Common::Error RunBackup(HostLikeBackup& backup, const std::string& folder, const std::string& name,
                        Processor::FileSelection* selection, unsigned int increment,
                        Processor::Progress* progress = nullptr) {
  RegisterLocalProviders();
  backup.SetIncrementType(increment);
  backup.SetBackupSnapshotMode(2);
  backup.SetBackupFileByBlocks(false);
  posix_dir dir(folder);
  if (!backup.SelectTarget(S(name), &dir)) return Common::Error(COMMON_LOCATION, 0x7001);
  backup.SelectSource(selection);
  if (!backup.Prepare(nullptr)) return Common::Error(COMMON_LOCATION, 0x7002);
  const Common::Error result = backup.Execute(progress);
  backup.Done();
  return result;
}

// Counts the file road's opens of the files below one folder; the 1,000th
// waits there until Cancelled() (at most a minute, so that a road that
// never returns to it fails the test instead of hanging it).
class CancelAtTheThousandth {
 public:
  static void Arm(const std::string& folder) {
    s_folder = folder + "/";
    s_opened = 0;
    s_reached = false;
    s_cancelled = false;
    s_disarmed = false;
    posix_dir::SetBeforeEntryOpenForTests(&Opening);
  }
  static void Disarm() {
    posix_dir::SetBeforeEntryOpenForTests(nullptr);
    s_disarmed = true;
  }
  // True once the 1,000th open waits; false when the run ended first.
  static bool WaitForThousandth() {
    while (!s_reached && !s_disarmed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return s_reached;
  }
  static void Cancelled() { s_cancelled = true; }
  static unsigned long long Opened() { return s_opened; }

 private:
  static void Opening(const std::string& dirPath, const char*) {
    if ((dirPath + "/").compare(0, s_folder.size(), s_folder) != 0) return;
    if (++s_opened != 1000) return;
    s_reached = true;
    for (int i = 0; i < 60000 && !s_cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  static inline std::string s_folder;
  static inline std::atomic<unsigned long long> s_opened{0};
  static inline std::atomic<bool> s_reached{false}, s_cancelled{false}, s_disarmed{false};
};

TEST(BackupFileRoadLimits, AnAppendCancelledAfterItsFirstThousandFilesLeavesEverythingAsItWas) {
  ASSERT_EQ(Testing::MissingPrograms({"cp", "diff", "python3", "find", "wc", "sort", "md5sum", "xargs", "cat"}), "");
  WorkDir work;
  ASSERT_EQ(Testing::RunShell("cd " + Quote(work.Path()) +
                              " && mkdir -p base many out && printf base > base/one && python3 -c '"
                              "import os\n"
                              "for d in range(20):\n"
                              "  os.mkdir(\"many/d%02d\" % d)\n"
                              "  for f in range(1000):\n"
                              "    open(\"many/d%02d/f%04d\" % (d, f), \"w\").write(str(f))\n'"),
            0);
  ASSERT_EQ(Sh("find " + Quote(work.Join("many")) + " -type f | wc -l"), "20000\n");
  AutoRef<ListSelection> first(new ListSelection());
  first->Include(work.Join("base"));
  {
    AutoRef<HostLikeBackup> backup(new HostLikeBackup());
    ASSERT_TRUE(RunBackup(*backup, work.Join("out"), "files.kst", first.get(), Backup::Full).IsSuccess());
  }
  // The source's names, kinds, sizes, modes and times and its bytes: what
  // diff -r against a copy would compare, without 20,000 more files to make
  // and remove.
  const std::string tree = "cd " + Quote(work.Join("many")) +
                           " && find . -printf '%p %y %s %m %T@\\n' | sort | md5sum"
                           " && find . -type f | sort | xargs cat | md5sum";
  const std::string before = Sh(tree);

  AutoRef<ListSelection> selection(new ListSelection());
  selection->Include(work.Join("base"));
  selection->Include(work.Join("many"));
  ASSERT_EQ(Testing::RunShell("cd " + Quote(work.Path()) + " && cp -a out out.before"), 0);
  AutoRef<HostLikeBackup> backup(new HostLikeBackup());
  // The road's 1,000th open of a file of `many` waits until the backup is
  // cancelled, so the cancel lands inside the run whatever the speed (a
  // cancel at the first progress report past 1,000 files found, in an
  // optimised build, a run that had done all 20,000 by then).
  CancelAtTheThousandth::Arm(work.Join("many"));
  std::thread canceller([&] {
    if (CancelAtTheThousandth::WaitForThousandth()) backup->Cancel();
    CancelAtTheThousandth::Cancelled();
  });
  const Common::Error result =
      RunBackup(*backup, work.Join("out"), "files.kst", selection.get(), Backup::Incremental);
  CancelAtTheThousandth::Disarm();
  canceller.join();
  ASSERT_GE(CancelAtTheThousandth::Opened(), 1000u) << "the road opened fewer files than it was given";
  EXPECT_LT(CancelAtTheThousandth::Opened(), 20000u);
  std::string chain;
  for (Common::Error e = result; e.Failed(); e = e.GetSuberror()) {
    char code[16];
    std::snprintf(code, sizeof code, "%X ", e.GetCode());
    chain += code + String(e.GetText()).ToUtf8() + "; ";
  }
  EXPECT_EQ(result.GetCode(), Processor::MakeCanceledResult().GetCode()) << chain;
  EXPECT_EQ(Sh("cd " + Quote(work.Path()) + " && diff -r out.before out"), "");
  EXPECT_EQ(Sh(tree), before);
}

// Child: a 16 MiB tmpfs on `out`; a new archive of `big` fails there and
// leaves nothing; a small base then made there stays as it was when an
// append of `big` fails. 77 when no tmpfs can be mounted.
int OntoAFullTmpfs(const std::string& top) {
  const std::string out = top + "/out";
  if (unshare(CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount("tmpfs", out.c_str(), "tmpfs", 0, "size=16m") != 0) return 77;
  AutoRef<ListSelection> big(new ListSelection());
  big->Include(top + "/big");
  {
    AutoRef<HostLikeBackup> backup(new HostLikeBackup());
    const Common::Error result = RunBackup(*backup, out, "new.kst", big.get(), Backup::Full);
    if (result.IsSuccess()) return 10;
    if (!result.Contains(0x40004)) {
      std::fprintf(stderr, "new archive: 0x%X without 0x40004\n", result.GetCode());
      return 11;
    }
  }
  if (Sh("ls -A " + Quote(out)) != "") {
    std::fprintf(stderr, "left: %s\n", Sh("ls -A " + Quote(out)).c_str());
    return 12;
  }
  AutoRef<ListSelection> small(new ListSelection());
  small->Include(top + "/small");
  {
    AutoRef<HostLikeBackup> backup(new HostLikeBackup());
    if (RunBackup(*backup, out, "base.kst", small.get(), Backup::Full).Failed()) return 13;
  }
  if (Testing::RunShell("cp -a " + Quote(out) + " " + Quote(top + "/before")) != 0) return 14;
  {
    AutoRef<HostLikeBackup> backup(new HostLikeBackup());
    const Common::Error result = RunBackup(*backup, out, "base.kst", big.get(), Backup::Incremental);
    if (result.IsSuccess()) return 15;
  }
  const std::string diff = Sh("diff -r " + Quote(top + "/before") + " " + Quote(out));
  if (!diff.empty()) {
    std::fprintf(stderr, "after the append: %s\n", diff.c_str());
    return 16;
  }
  umount(out.c_str());
  return 0;
}

TEST(BackupFileRoadLimits, AFullTargetFailsWithDiskFullAndKeepsWhatWasStored) {
  ASSERT_EQ(geteuid(), 0u) << "needs root for a private tmpfs";
  ASSERT_EQ(Testing::MissingPrograms({"head", "diff", "cp", "ls"}), "");
  WorkDir work;
  ASSERT_EQ(Testing::RunShell("cd " + Quote(work.Path()) +
                              " && mkdir -p out big small && head -c 24M /dev/urandom > big/random"
                              " && printf small > small/file"),
            0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(OntoAFullTmpfs(work.Path()));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BackupFileRoadLimits, AStoresWriterForcesBlocksAndAPasswordMeansNoWriter) {
  WorkDir work;
  ASSERT_EQ(Testing::RunShell("cd " + Quote(work.Path()) + " && mkdir -p src out && head -c 300000 /dev/urandom > src/data"),
            0);
  AutoRef<ListSelection> selection(new ListSelection());
  selection->Include(work.Join("src"));
  for (const bool password : {false, true}) {
    RegisterLocalProviders();
    Testing::DedupFactoryDouble store;
    AutoRef<HostLikeBackup> backup(new HostLikeBackup());
    backup->SetBackupSnapshotMode(2);
    backup->SetBackupFileByBlocks(false);
    backup->SetCompression(DaProcessor::High);
    if (password) backup->SetPassword(String(u"secret"));
    const std::string name = password ? "locked.kst" : "store.kst";
    backup->_SetImageStream(std::make_unique<StoreBackedFile>(backup.get(), new posix_dir(work.Join("out")), S(name),
                                                              &store));
    backup->SelectSource(selection.get());
    ASSERT_TRUE(backup->Prepare(nullptr)) << password;
    const Common::Error result = backup->Execute(nullptr);
    backup->Done();
    EXPECT_TRUE(result.IsSuccess()) << password << " " << std::hex << result.GetCode();
    if (password) {
      EXPECT_EQ(store.fileCalls, 0);
      EXPECT_FALSE(backup->GetBackupFileByBlocks());
      EXPECT_EQ(store.items->load(), 0);
    } else {
      EXPECT_EQ(store.fileCalls, 1);
      EXPECT_TRUE(store.last.enabled);
      EXPECT_TRUE(store.last.fileBackup);
      EXPECT_EQ(store.last.compressionLevel, 4u);
      EXPECT_TRUE(backup->GetBackupFileByBlocks());
      EXPECT_GT(store.items->load(), 0);
    }
    EXPECT_EQ(store.diskCalls, 0);
  }
}

// A batch that names the computer to work on by its string id.
class NamingBatch : public Processor::Batch {
 public:
  const Processor::MetaClass* GetInterfaceClass() const override {
    return Processor::InterfaceMetaClass<Processor::Batch>::GetInstance();
  }
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override {
    return Processor::QueryInterfaces<Processor::Batch>(this, id);
  }
  bool GetParameterText(const char* name, String& value) const override {
    asked = name;
    if (asked != "batch_param_da_computer") return false;
    value = String(u"computer-7");
    return true;
  }
  mutable std::string asked;
};

TEST(BackupFileRoadLimits, TheBatchsComputerIsTheOneStarted) {
  static std::vector<std::pair<da_property, unsigned long long>> writes;
  static std::string strid;
  writes.clear();
  DaProcessor::Engine table{};
  table.isStarted = [] { return true; };
  table.startupFlags = [] { return 0u; };
  table.getProperty = [](da_property p) -> unsigned long long { return p == prop_computer ? 7 : 0; };
  table.setProperty = [](da_property p, unsigned long long v) -> unsigned long long {
    writes.emplace_back(p, v);
    if (p == prop_strid) strid = String(reinterpret_cast<const unsigned short*>(v)).ToUtf8();
    return 0;
  };
  const DaProcessor::Engine previous = DaProcessor::InstallEngine(&table);
  AutoRef<NamingBatch> batch(new NamingBatch());
  AutoRef<Backup> backup(new Backup());
  backup->SetBatch(batch.get());
  EXPECT_TRUE(backup->StartComputer());
  DaProcessor::InstallEngine(&previous);
  EXPECT_EQ(batch->asked, "batch_param_da_computer");
  EXPECT_EQ(strid, "computer-7");
  // The string id, then the computer it made current.
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0].first, prop_strid);
  EXPECT_EQ(writes.back(), std::make_pair(prop_computer, 7ull));
}

// A folder whose volumes stop answering once armed: its copies and the
// folder of any file in it say "not ready", as an unplugged disk or a share
// whose server went away does.
class NotReadyDir : public posix_dir {
 public:
  NotReadyDir(const std::string& path, std::shared_ptr<bool> armed)
      : posix_dir(path), m_path(path), m_armed(std::move(armed)) {}
  using posix_dir::OpenDir;
  rio_dir* OpenDir(const unsigned short* name) override {
    if (name != nullptr && name[0] == '.' && name[1] == 0) return new NotReadyDir(m_path, m_armed);
    return posix_dir::OpenDir(name);
  }
  rio_dir* OpenDirOfFile(const unsigned short*& name) override {
    if (!*m_armed) return posix_dir::OpenDirOfFile(name);
    SetError(Common::Error(COMMON_LOCATION, File::kNotReady));
    return nullptr;
  }

 private:
  std::string m_path;
  std::shared_ptr<bool> m_armed;
};

// A backup that answers the volume's questions as the host does, with a
// cancel, and remembers what it was asked.
class CancellingBackup : public HostLikeBackup {
 public:
  Common::Error DisplayOpenMessage(Common::Error error) override {
    asked = error.GetCode();
    return error;
  }
  unsigned int asked = 0;
};

// An append whose volume is not ready, answered with a cancel, cancels
// that append alone: a backup prepared beside it on another thread runs on
// to a whole archive, and the append's base stays as it was.
TEST(BackupFileRoadLimits, AnAppendsCancelOnAVolumeNotReadyIsItsOwn) {
  ASSERT_EQ(Testing::MissingPrograms({"cmp", "cp"}), "");
  WorkDir work;
  ASSERT_EQ(Testing::RunShell("cd " + Quote(work.Path()) + " && mkdir -p src out beside && printf one > src/one"), 0);
  AutoRef<ListSelection> source(new ListSelection(work.Join("src")));
  {
    AutoRef<HostLikeBackup> base(new HostLikeBackup());
    ASSERT_TRUE(RunBackup(*base, work.Join("out"), "files.kst", source.get(), Backup::Full).IsSuccess());
  }
  ASSERT_EQ(Testing::RunShell("cp " + Quote(work.Join("out/files.kst")) + " " + Quote(work.Join("base.copy"))), 0);

  RegisterLocalProviders();
  AutoRef<HostLikeBackup> beside(new HostLikeBackup());
  beside->SetBackupSnapshotMode(2);
  beside->SetBackupFileByBlocks(false);
  {
    posix_dir dir(work.Join("beside"));
    ASSERT_TRUE(beside->SelectTarget(S("files.kst"), &dir));
  }
  beside->SelectSource(source.get());
  ASSERT_TRUE(beside->Prepare(nullptr));

  AutoRef<CancellingBackup> append(new CancellingBackup());
  std::thread([&] {
    append->SetIncrementType(Backup::Incremental);
    append->SetBackupSnapshotMode(2);
    append->SetBackupFileByBlocks(false);
    auto armed = std::make_shared<bool>(false);
    NotReadyDir dir(work.Join("out"), armed);
    ASSERT_TRUE(append->SelectTarget(S("files.kst"), &dir));
    append->SelectSource(source.get());
    *armed = true;
    EXPECT_FALSE(append->Prepare(nullptr));
  }).join();
  EXPECT_EQ(append->asked, File::kNotReady);
  EXPECT_TRUE(append->IsCanceled());

  EXPECT_FALSE(beside->IsCanceled()) << "the append's cancel stopped the backup beside it";
  const Common::Error result = beside->Execute(nullptr);
  beside->Done();
  EXPECT_TRUE(result.IsSuccess()) << std::hex << result.GetCode();
  EXPECT_EQ(Sh("cmp " + Quote(work.Join("out/files.kst")) + " " + Quote(work.Join("base.copy")) + " && echo same"),
            "same\n");
  EXPECT_NE(Sh("ls -A " + Quote(work.Join("beside"))).find("files.kst"), std::string::npos);
}

// A backup whose host answers go on to every question, as a user who keeps
// choosing to retry does, and cancels the operation through its command
// (from another thread) once it has been asked `cancelAt` times. It stops
// answering go on past `giveUpAt`, so that an asking that never ends fails
// the test rather than hanging it.
class RetryingBackup : public HostLikeBackup {
 public:
  Common::Error DisplayOpenMessage(Common::Error error) override {
    ++asked;
    if (asked == cancelAt) std::thread([this] { Cancel(); }).join();
    return asked < giveUpAt ? Common::Error() : error;
  }
  int cancelAt = 3;
  int giveUpAt = 50;
  int asked = 0;
};

// An append whose volume stays not ready, with a host that answers go on:
// asked again until the host's cancel, then no more; the preparation ends
// cancelled and the base stays as it was.
TEST(BackupFileRoadLimits, AVolumeThatStaysNotReadyIsAskedAgainOnlyUntilTheCancel) {
  ASSERT_EQ(Testing::MissingPrograms({"cmp", "cp"}), "");
  WorkDir work;
  ASSERT_EQ(Testing::RunShell("cd " + Quote(work.Path()) + " && mkdir -p src out && printf one > src/one"), 0);
  AutoRef<ListSelection> source(new ListSelection(work.Join("src")));
  {
    AutoRef<HostLikeBackup> base(new HostLikeBackup());
    ASSERT_TRUE(RunBackup(*base, work.Join("out"), "files.kst", source.get(), Backup::Full).IsSuccess());
  }
  ASSERT_EQ(Testing::RunShell("cp " + Quote(work.Join("out/files.kst")) + " " + Quote(work.Join("base.copy"))), 0);

  AutoRef<RetryingBackup> append(new RetryingBackup());
  append->SetIncrementType(Backup::Incremental);
  append->SetBackupSnapshotMode(2);
  append->SetBackupFileByBlocks(false);
  auto armed = std::make_shared<bool>(false);
  NotReadyDir dir(work.Join("out"), armed);
  ASSERT_TRUE(append->SelectTarget(S("files.kst"), &dir));
  append->SelectSource(source.get());
  *armed = true;
  EXPECT_FALSE(append->Prepare(nullptr));
  EXPECT_EQ(append->asked, append->cancelAt);
  EXPECT_TRUE(append->IsCanceled());
  EXPECT_EQ(Sh("cmp " + Quote(work.Join("out/files.kst")) + " " + Quote(work.Join("base.copy")) + " && echo same"),
            "same\n");
}

}  // namespace backup_file_road_limits_test
