// The context's operations that hand work on: the archive check on archives
// that the host's disk-level backup made, the queued file renames carried
// out over the mount stand-in, and the split set-up over the scripted split.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/text.h"
#include "backup/multi_reader.h"
#include "da_api/context.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_helpers.h"
#include "da_api/da_interface.h"
#include "da_api/file_op_list.h"
#include "da_api/history.h"
#include "da_api/progress.h"
#include "fdisk/computer_list.h"
#include "fdisk/fs_state.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/plain_computer.h"
#include "host/backup_common.h"
#include "host/backup_info.h"
#include "host/disk_backup.h"
#include "host/image_snapshot.h"
#include "host/proxy_local.h"
#include "file/file_error.h"
#include "file/filesys/mount_function.h"
#include "testing/fdisk_disks.h"
#include "testing/host_driver.h"
#include "testing/mount_standin.h"
#include "testing/scripted_split.h"
#include "testing/temp_dir.h"

namespace context_file_ops_test {

using Testing::HostDriver;

constexpr unsigned int kRecordingFlags = 0x1310;

unsigned long long Get(da_property p) { return DaGetProperty(p); }
unsigned int Error() { return static_cast<unsigned int>(DaGetProperty(prop_error)); }

struct ErrorSeen {
  unsigned int id;
  da_property property;
  unsigned int code;
  // The direct cause's code, 0 without one.
  unsigned int cause;
};
std::vector<ErrorSeen> g_errors;
std::vector<da_property> g_commits;
bool g_cancelOnCheck = false;

void RecordError(unsigned int, unsigned int id, da_property property, const Common::Error& error, bool) {
  g_errors.push_back({id, property, error.GetCode(), error.GetSuberror().GetCode()});
}
void RecordCommit(da_property property) {
  g_commits.push_back(property);
  if (g_cancelOnCheck && property == prop_archive_check) *DaGetCancelFlag() = true;
}

unsigned short* NewText(const std::string& text) {
  auto* out = new unsigned short[text.size() + 1];
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
  out[text.size()] = 0;
  return out;
}
unsigned long long TextValue(const std::string& text) { return reinterpret_cast<unsigned long long>(NewText(text)); }

class ContextOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
    ASSERT_TRUE(Common::SetEnvVariable(Common::Utf8ToWString("KESTROM_PROC_PARTITIONS_LOCATION").c_str(),
                                       Common::Utf8ToWString("/dev/null").c_str()));
    g_errors.clear();
    g_commits.clear();
    g_cancelOnCheck = false;
    DaStartup(kRecordingFlags);
    DaSetErrorCallBack(&RecordError);
    DaSetCommitCallBack(&RecordCommit);
  }
  void TearDown() override {
    DaSetErrorCallBack(nullptr);
    DaSetCommitCallBack(nullptr);
    DaCleanup();
  }

  // Opens the MBR image as an emulated computer; its first disk current.
  void OpenImage() {
    m_image = m_host.MakeMbrImage("ops.img");
    ASSERT_NE(m_host.OpenEmulatedByProperty({m_image}), 0u);
    DaSetProperty(prop_disk_next, 0);
    m_disk = Get(prop_cur_disk);
    ASSERT_NE(m_disk, 0u);
  }
  // The partition at `sector` becomes current; its id.
  unsigned int Select(unsigned long long sector) {
    DaSetProperty(prop_cur_disk, m_disk);
    DaSetProperty(prop_find_interior, sector);
    return static_cast<unsigned int>(Get(prop_id));
  }

  HostDriver m_host;
  std::string m_image;
  unsigned long long m_disk = 0;
};

// ---- archive check ----

// One archive of an sfdisk disk with a FAT16 volume full of random data,
// made by the host's disk-level backup, and a copy with one byte of the
// volume's data flipped.
struct Archives {
  Testing::TempDir dir;
  std::string clean;
  std::string damaged;
};

Archives* g_archives = nullptr;

class ArchiveCheckTest : public ContextOpsTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.fat", "mcopy"}), "");
    g_archives = new Archives;
    const std::string image = g_archives->dir.Join("fat.img");
    const std::string data = g_archives->dir.Join("data.bin");
    ASSERT_EQ(Testing::RunShell("truncate -s 24M '" + image + "' && printf 'label: dos\\nstart=2048, size=40960, type=6\\n' | "
                                "sfdisk -q '" + image + "' && mkfs.fat -F 16 --offset 2048 '" + image +
                                "' 20480 >/dev/null && head -c 3000000 /dev/urandom > '" + data + "' && mcopy -i '" +
                                image + "'@@1M '" + data + "' ::data.bin"),
              0);
    const std::string archive = g_archives->dir.Join("backup.kst");
    {
      Vantorell::Backup::Initer library;
      std::unique_ptr<KBackupProxyLocal> proxy(CreateLocalProxyDir(""));
      Common::Error error;
      std::unique_ptr<Vantorell::Backup::ImageSnapshot> snapshot =
          Vantorell::Backup::ImageSnapshot::Open(image, false, 512, error);
      ASSERT_TRUE(proxy && snapshot);
      snapshot->SetDiskName(image);
      const Common::WString name = Common::Utf8ToWString(archive);
      CBackupInfo info{};
      info.archiveDir = proxy.get();
      info.archiveName = name.c_str();
      info.compression = 1;
      ASSERT_EQ(DiskBackup_Emulated(&info, snapshot.get()), 0u);
    }
    g_archives->clean = archive;
    std::string bytes = Testing::ReadWholeFile(archive);
    ASSERT_GT(bytes.size(), 2000000u);
    // The volume's data makes up most of the archive: its middle lies in it.
    bytes[bytes.size() / 2] ^= 0x5A;
    g_archives->damaged = g_archives->dir.Join("damaged.kst");
    std::ofstream(g_archives->damaged, std::ios::binary) << bytes;
  }
  static void TearDownTestSuite() {
    delete g_archives;
    g_archives = nullptr;
  }

  // Opens the archive's volumes as the host's reader does, and the reader
  // as open_archive.
  void Open(const std::string& path) {
    m_proxy.reset(CreateLocalProxyDir(""));
    KBackupProxyLocal* proxy = m_proxy.get();
    const Common::WString name = Common::Utf8ToWString(path);
    Common::Error error;
    ri_file* file = backupmedia::OpenMultiFileArchive(proxy, name.c_str(), nullptr, error, true);
    ASSERT_TRUE(file) << std::hex << error.GetCode();
    resizer::BackupImageReader* reader = nullptr;
    ASSERT_TRUE(resizer::BackupImageReader::Create(file, reader).IsSuccess());
    DaSetProperty(prop_open_archive, reinterpret_cast<unsigned long long>(reader));
    ASSERT_NE(Get(prop_computer), 0u);
  }
  std::unique_ptr<KBackupProxyLocal> m_proxy;
  static unsigned long long Points(std::vector<unsigned int> words) {
    auto* list = new unsigned int[words.size()];
    std::copy(words.begin(), words.end(), list);
    return reinterpret_cast<unsigned long long>(list);
  }
  static unsigned int Checks() {
    unsigned int n = 0;
    for (da_property p : g_commits) n += p == prop_archive_check;
    return n;
  }
};

TEST_F(ArchiveCheckTest, ACleanArchiveChecksCleanNowAndInTheCommit) {
  Open(g_archives->clean);
  // At once, even in queue mode: nothing is queued, no commit is told.
  DaSetProperty(prop_archive_check_now, 0);
  EXPECT_EQ(Error(), 0u);
  DaSetProperty(prop_archive_check_pits_now, Points({1, 0}));
  EXPECT_EQ(Error(), 0u);
  EXPECT_TRUE(g_commits.empty());
  for (history_item* i = GetHistory().GetFirst(); i; i = i->GetNext()) EXPECT_NE(i->property, prop_archive_check);

  DaSetProperty(prop_archive_check, 0);
  DaSetProperty(prop_archive_check_pits, Points({0}));
  EXPECT_EQ(Error(), 0u);
  DaCommit();
  EXPECT_EQ(Error(), 0u);
  EXPECT_EQ(Checks(), 2u);
  EXPECT_TRUE(g_errors.empty());
  EXPECT_FALSE(GetContext().resizer_error.Failed());
}

TEST_F(ArchiveCheckTest, AFlippedByteIsError8WithTheRecordToTheErrorCallback) {
  Open(g_archives->damaged);
  struct Case {
    const char* what;
    da_property property;
    std::vector<unsigned int> list;  // empty: no list
  };
  for (const Case& k : {Case{"whole", prop_archive_check_now, {}}, Case{"point 0", prop_archive_check_pits_now, {1, 0}},
                        Case{"count 0 checks everything", prop_archive_check_pits_now, {0}}}) {
    g_errors.clear();
    DaSetProperty(k.property, k.list.empty() ? 0 : Points(k.list));
    EXPECT_EQ(Error(), 8u) << k.what;
    ASSERT_EQ(g_errors.size(), 1u) << k.what;
    EXPECT_EQ(g_errors[0].property, prop_archive_check);
    EXPECT_EQ(g_errors[0].code, GetContext().resizer_error.GetCode());
    EXPECT_NE(g_errors[0].code, 0u);
  }
  // Queued with a count of 0 and committed: the whole archive again.
  g_errors.clear();
  DaSetProperty(prop_archive_check_pits, Points({0}));
  DaCommit();
  EXPECT_EQ(Error(), 8u);
  EXPECT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(Checks(), 1u);
}

TEST_F(ArchiveCheckTest, ACancelledCheckStopsTheCommitAndTheFlagStaysRaised) {
  Open(g_archives->clean);
  DaSetProperty(prop_archive_check, 0);
  DaSetProperty(prop_archive_check, 0);
  g_cancelOnCheck = true;
  DaCommit();
  EXPECT_EQ(Checks(), 1u);  // the second check never ran
  EXPECT_TRUE(*DaGetCancelFlag());
  EXPECT_FALSE(GetContext().resizer_error.Failed());
  EXPECT_TRUE(g_errors.empty());
  // Only an explicit write of 0 (or a new start) clears it.
  DaSetProperty(prop_archive_check_now, 0);
  EXPECT_TRUE(*DaGetCancelFlag());
  DaSetProperty(prop_cancel_flag, 0);
  EXPECT_FALSE(*DaGetCancelFlag());
}

TEST_F(ArchiveCheckTest, NoArchiveBehindTheComputerIs19) {
  OpenImage();
  DaSetProperty(prop_archive_check_now, 0);
  EXPECT_EQ(Error(), 19u);
  DaSetProperty(prop_archive_check_pits_now, Points({1, 0}));
  EXPECT_EQ(Error(), 19u);
}

// ---- queued file operations ----

// A local machine without disks: the rename list runs only where there is
// one.
class DisklessLocalComputer : public local_computer {
 public:
  static local_computer* Make() { return new DisklessLocalComputer; }
  Common::Error PlatformCleanup() override { return Common::Error(); }
  void StopNotifications() override {}
  Common::Error SbGetDiskCnt(unsigned int& count) override {
    count = 0;
    return Common::Error();
  }
  Common::Error SbGetVolumeCnt(unsigned int& count) override {
    count = 0;
    return Common::Error();
  }
};

class FileOpsTest : public ContextOpsTest {
 protected:
  void SetUp() override {
    SetLocalComputerMaker(&DisklessLocalComputer::Make);
    ContextOpsTest::SetUp();
    DaSetProperty(prop_open_local, 0);
    ASSERT_NE(GetLocalComputer(), nullptr);
    OpenImage();
    m_first = Select(2048);
    m_second = Select(53248);
    ASSERT_NE(m_first, 0u);
    ASSERT_NE(m_second, 0u);
    for (const char* name : {"one", "two"}) {
      const std::string root = m_host.Dir().Join(name);
      ASSERT_EQ(Testing::RunShell("mkdir -p '" + root + "/sub' && printf old > '" + root +
                                  "/sub/target.txt' && head -c 5000 /dev/urandom > '" + root + "/sub/new.txt' && cp '" +
                                  root + "/sub/new.txt' '" + root + ".expected'"),
                0);
    }
    m_one = m_mount.Add(m_first, Testing::MountStandinVolume::Kind::kSystem, m_host.Dir().Join("one"));
    m_two = m_mount.Add(m_second, Testing::MountStandinVolume::Kind::kSystem, m_host.Dir().Join("two"));
  }
  void TearDown() override {
    ContextOpsTest::TearDown();
    SetLocalComputerMaker(nullptr);
  }
  void QueueRename(unsigned int partition) {
    DaSetProperty(prop_id, partition);
    DaSetProperty(prop_file_delete, TextValue("/sub/target.txt"));
    DaSetProperty(prop_file_rename, TextValue("/sub/new.txt"));
  }
  std::string List(const char* volume) { return Testing::Capture("ls '" + m_host.Dir().Join(volume) + "/sub'"); }
  int Compare(const char* volume) {
    return Testing::RunShell("cmp -s '" + m_host.Dir().Join(volume) + "/sub/target.txt' '" +
                             m_host.Dir().Join(volume) + ".expected'");
  }

  Testing::MountStandin m_mount;
  std::shared_ptr<Testing::MountStandinVolume> m_one;
  std::shared_ptr<Testing::MountStandinVolume> m_two;
  unsigned int m_first = 0;
  unsigned int m_second = 0;
};

TEST_F(FileOpsTest, TwoRenamesOnTwoPartitionsAreAppliedEachOnItsOwnMountedOnce) {
  QueueRename(m_first);
  QueueRename(m_second);
  DaSetProperty(prop_file_start, 0);
  EXPECT_EQ(Error(), 0u);
  // Queueing changes nothing.
  EXPECT_EQ(m_mount.MountCalls(), 0);
  EXPECT_EQ(List("one"), "new.txt\ntarget.txt\n");
  DaCommit();
  EXPECT_EQ(Error(), 0u);
  EXPECT_TRUE(g_errors.empty());
  EXPECT_EQ(m_mount.MountCalls(), 2);
  EXPECT_EQ(m_one->mountedRoots + m_two->mountedRoots, 0);
  for (const char* volume : {"one", "two"}) {
    EXPECT_EQ(List(volume), "target.txt\n") << volume;
    EXPECT_EQ(Compare(volume), 0) << volume;
  }
  EXPECT_TRUE(GetFileOpItemList().IsEmpty());
}

TEST_F(FileOpsTest, ARefusedRenameLeavesTheNamedFileInPlaceAndIsError8) {
  m_two->refusedRenames.insert("sub/new.txt");
  QueueRename(m_first);
  QueueRename(m_second);
  DaSetProperty(prop_file_start, 0);
  DaCommit();
  EXPECT_EQ(Error(), 8u);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0].property, prop_file_start);
  EXPECT_EQ(g_errors[0].id, m_second);
  EXPECT_EQ(g_errors[0].code, 0x40009u);
  // The other partition's rename is done; the refused one changed nothing.
  EXPECT_EQ(List("one"), "target.txt\n");
  EXPECT_EQ(List("two"), "new.txt\ntarget.txt\n");
  EXPECT_EQ(Testing::ReadWholeFile(m_host.Dir().Join("two") + "/sub/target.txt"), "old");
}

TEST_F(FileOpsTest, NamesOutsideTheVolumeAreRefusedAndNothingIsTouched) {
  const std::string outside = m_host.Dir().Join("outside.txt");
  ASSERT_EQ(Testing::RunShell("printf keep > '" + outside + "'"), 0);
  DaSetProperty(prop_id, m_first);
  DaSetProperty(prop_file_delete, TextValue("/../outside.txt"));
  DaSetProperty(prop_file_start, 0);
  DaCommit();
  EXPECT_EQ(Error(), 8u);
  EXPECT_EQ(Testing::ReadWholeFile(outside), "keep");
}

// Every partition mounts as one ext4 image whose superblock says a group
// holds no inodes: the driver takes it for its own and stops on it.
class DamagedVolumeMount : public MountFileSystemFunction {
 public:
  explicit DamagedVolumeMount(const std::string& image)
      : MountFileSystemFunction(&MountAnyFileSystemImplementation, 0x35F1), m_disk(Testing::FileDisk::Open(image)) {}
  rio_dir* Mount(unsigned int, unsigned int) override {
    return m_disk ? MountFileSystemFunction::Mount(m_disk.get(), 0, m_disk->GetMaxAbsSector() + 1) : nullptr;
  }

 private:
  std::unique_ptr<Testing::FileDisk> m_disk;
};

TEST_F(FileOpsTest, DamageMetWhileMountingIsTheCauseOfTheOpenError) {
  ASSERT_TRUE(Testing::HaveProgram("mke2fs")) << "mke2fs (package e2fsprogs)";
  const std::string image = m_host.Dir().Join("damaged.img");
  // s_inodes_per_group, at byte 40 of the superblock.
  ASSERT_EQ(Testing::RunShell("truncate -s 8M '" + image + "' && mke2fs -q -F -t ext4 '" + image +
                              "' && printf '\\000\\000\\000\\000' | dd of='" + image +
                              "' bs=1 seek=1064 conv=notrunc status=none"),
            0);
  DamagedVolumeMount damaged(image);
  MountFileSystemFunction* before = MountFileSystemFunction::SetDefault(&damaged);
  QueueRename(m_first);
  DaSetProperty(prop_file_start, 0);
  DaCommit();
  MountFileSystemFunction::SetDefault(before);
  EXPECT_EQ(Error(), 8u);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0].id, m_first);
  // The code callers know, with the driver's finding under it.
  EXPECT_EQ(g_errors[0].code, File::kOpenError);
  EXPECT_EQ(g_errors[0].cause, File::kCorrupted);
  EXPECT_EQ(List("one"), "new.txt\ntarget.txt\n");
}

TEST_F(FileOpsTest, TheProgressPassCountsTheItemsAndTheNoHistorySwitchFreesTheTexts) {
  QueueRename(m_first);
  DaSetProperty(prop_file_start, 0);
  DaProgress(1);
  EXPECT_TRUE(GetFileOpItemList().IsEmpty());
  EXPECT_EQ(m_mount.MountCalls(), 0);
  DaSetProperty(prop_tmp, 1);
  DaSetProperty(prop_file_delete, TextValue("/x"));  // freed at once (ASan sees a leak otherwise)
  DaSetProperty(prop_tmp, 0);
}

// ---- split set-up ----

class SplitTest : public ContextOpsTest {
 protected:
  void SetUp() override {
    ContextOpsTest::SetUp();
    OpenImage();
  }
  static unsigned char Marker(unsigned long long block) { return reinterpret_cast<unsigned char*>(block)[4]; }
  static unsigned long long Block(unsigned char marker) {
    return reinterpret_cast<unsigned long long>(new unsigned char[5]{5, 0, 0, 0, marker});
  }
  static void Free(unsigned long long block) { delete[] reinterpret_cast<unsigned char*>(block); }
};

TEST_F(SplitTest, WithoutTheSeamSplitInitIs31) {
  Select(2048);
  DaSetProperty(prop_split_init, 0);
  EXPECT_EQ(Error(), 31u);
}

TEST_F(SplitTest, MissingSplitIs6AndMissingPartitionIs7) {
  Testing::ScriptedSplit::Scope scope;
  for (da_property p : {prop_split_params, prop_split_add_path, prop_split_del_path, prop_split_percent,
                        prop_split_start}) {
    Select(2048);
    const unsigned long long value = p == prop_split_params ? Block(1)
                                     : p == prop_split_add_path || p == prop_split_del_path ? TextValue("a")
                                                                                           : 1;
    DaSetProperty(p, value);
    EXPECT_EQ(Error(), 6u) << p;
  }
  (void)Get(prop_split_params);
  EXPECT_EQ(Error(), 6u);
  DaSetProperty(prop_id, 0);
  DaSetProperty(prop_split_init, 0);
  EXPECT_EQ(Error(), 7u);
  Select(2048);
  DaSetProperty(prop_split_init, 0);
  ASSERT_EQ(Error(), 0u);
  DaSetProperty(prop_split_init, 0);
  EXPECT_EQ(Error(), 6u);
  DaSetProperty(prop_id, 0);
  DaSetProperty(prop_split_add_path, TextValue("a"));
  EXPECT_EQ(Error(), 7u);
  DaSetProperty(prop_split_percent, 5000);
  EXPECT_EQ(Error(), 7u);
  EXPECT_TRUE(scope.script->paths.empty());
}

TEST_F(SplitTest, InTmpModeTheChecksAnswerTheirBlocks) {
  Testing::ScriptedSplit::Scope scope;
  Select(2048);
  DaSetProperty(prop_tmp, 1);
  const unsigned long long pre = DaSetProperty(prop_split_init, 0);
  EXPECT_EQ(Error(), 0u);
  ASSERT_NE(pre, 0u);
  EXPECT_EQ(Marker(pre), Testing::ScriptedSplit::kPreCheckMarker);
  Free(pre);
  // A block answers the file check and keeps the split.
  const unsigned long long files = DaSetProperty(prop_split_start, Block(0x77));
  EXPECT_EQ(Error(), 0u);
  ASSERT_NE(files, 0u);
  EXPECT_EQ(Marker(files), Testing::ScriptedSplit::kFileCheckMarker);
  Free(files);
  EXPECT_EQ(scope.script->destroyed, 0u);
  EXPECT_EQ(scope.script->blockMarkers, std::vector<unsigned char>{0x77});
  EXPECT_EQ(scope.script->calls, (std::vector<std::string>{"Check(quick)", "GetPreCheckParametrs",
                                                           "SetPreCheckParametrs", "Check(files)",
                                                           "GetFileCheckParametrs"}));
  // A path in tmp mode goes to the split as a copy; the caller's is freed.
  DaSetProperty(prop_split_add_path, TextValue("docs"));
  EXPECT_EQ(scope.script->paths, std::vector<std::string>{"+docs"});
  // 0 answers 0 and deletes the split.
  EXPECT_EQ(DaSetProperty(prop_split_start, 0), 0u);
  EXPECT_EQ(scope.script->destroyed, 1u);
  EXPECT_EQ(GetContext().split, nullptr);
  // A failed quick check deletes it at once.
  scope.script->quickCheck = 4;
  const unsigned long long refused = DaSetProperty(prop_split_init, 0);
  EXPECT_EQ(Error(), 4u);
  Free(refused);
  EXPECT_EQ(GetContext().split, nullptr);
  DaSetProperty(prop_tmp, 0);
}

TEST_F(SplitTest, ThePercentIsHandedAsAShare) {
  Testing::ScriptedSplit::Scope scope;
  Select(2048);
  DaSetProperty(prop_split_init, 0);
  DaSetProperty(prop_split_percent, 5000);
  DaSetProperty(prop_split_percent, 10000);
  EXPECT_EQ(scope.script->shares, (std::vector<float>{0.5f, 1.0f}));
}

TEST_F(SplitTest, AQueuedSplitIsReplayedAndTheProgressPassSetsItsWarnings) {
  Testing::ScriptedSplit::Scope scope;
  const unsigned int second = Select(53248);
  const unsigned int first = Select(2048);
  scope.script->resultId = second;
  scope.script->usedSource = 1 << 20;
  DaSetProperty(prop_split_init, 0);
  DaSetProperty(prop_split_params, Block(0x31));
  DaSetProperty(prop_split_add_path, TextValue("docs"));
  DaSetProperty(prop_split_del_path, TextValue("docs/tmp"));
  DaSetProperty(prop_split_start, 0);
  EXPECT_EQ(Error(), 0u);
  EXPECT_EQ(GetContext().split, nullptr);
  EXPECT_EQ(scope.script->paths, (std::vector<std::string>{"+docs", "-docs/tmp"}));
  const std::shared_ptr<virt_fs> view = GetVirtFs(GetHolderById(first));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->unusableFs, 1u);

  struct Case {
    unsigned int crypted, compressed, warnings;
  };
  for (const Case& k : {Case{1, 0, 8}, Case{0, 1, 16}, Case{1, 1, 24}}) {
    scope.script->crypted = k.crypted;
    scope.script->compressed = k.compressed;
    scope.script->paths.clear();
    DaSetProperty(prop_discard_redo, 1);  // the records are made again
    DaProgress(1);
    EXPECT_EQ(GetContext().warning_flags & 24u, k.warnings);
    // The replay handed the queued texts and block again, to a new split.
    EXPECT_EQ(scope.script->paths, (std::vector<std::string>{"+docs", "-docs/tmp"}));
  }
  EXPECT_EQ(scope.script->made, scope.script->destroyed);

  // A split that moves nothing is error 8.
  scope.script->resultId = 0;
  Select(2048);
  DaSetProperty(prop_split_init, 0);
  DaSetProperty(prop_split_start, 0);
  EXPECT_EQ(Error(), 8u);
}

}  // namespace
