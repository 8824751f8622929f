// The backup operation's image road through the operation cycle, over an
// emulated computer made from examples/make-vm-disk's disk: one backup
// selects the disk as a holder, one lists its string id (resolved when the
// backup prepares). kestrom-host info lists each archive's point and disk,
// and the disk kestrom-host read takes back out passes
// examples/check-vm-disk. Also the image builder's settings from the
// backup's parameters, and a deduplicating store's double on both roads.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/text.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "file/unix/posix_dir.h"
#include "host/backup_common.h"
#include "processor/backup/archive_kinds.h"
#include "processor/backup/backup.h"
#include "processor/diskadm/engine.h"
#include "processor/diskadm/factories.h"
#include "resizer/backup/backup_image_builder.h"
#include "testing/data_dir.h"
#include "testing/host_driver.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace backup_image_road_test {

using DaProcessor::Backup;
using Processor::AutoRef;
using Processor::String;
using Testing::Quote;

std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }

// As a host would write it: only the write questions are its own.
class HostLikeBackup : public Backup {
 public:
  HostLikeBackup() : ImageArchive(nullptr) {}
  void ProcessWriteCallback(::ArchiveCallback& callback) override { _DefaultCallbackHandler(callback); }
};

class BackupImageRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_why = Testing::MissingPrograms({"sfdisk", "mkfs.fat", "mkfs.ext4", "mmd", "mcopy", "debugfs", "fsck.fat",
                                      "e2fsck", "dd", "cmp", "bash"});
    if (!s_why.empty()) return;
    s_dir = new Testing::TempDir();
    if (Testing::RunShell("bash " + Quote(Testing::SourcePath("examples") + "/make-vm-disk") + " " +
                          Quote(s_dir->Path()) + " >/dev/null 2>&1") != 0)
      s_why = "make-vm-disk failed";
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(s_why, "");
    DaStartup(0x1310);
    DaEnableResizer();
    m_computer = m_host.OpenEmulatedByProperty({s_dir->Join("vm-disk.img")});
    ASSERT_NE(m_computer, 0u);
    DaSetProperty(prop_computer, m_computer);
    DaSetProperty(prop_cur_disk, 0);
    DaSetProperty(prop_disk_next, 0);
    m_disk = DaGetProperty(prop_cur_disk);
    ASSERT_NE(m_disk, 0u);
  }
  void TearDown() override { DaCleanup(); }

  // Runs the backup through the cycle into `name` in the test folder.
  Common::Error Run(Backup& backup, const std::string& name) {
    backup.SetComputer(m_computer);
    posix_dir dir(s_dir->Path());
    EXPECT_TRUE(backup.SelectTarget(String::FromUtf8(name), &dir));
    if (!backup.Prepare(nullptr)) return Common::Error(COMMON_LOCATION, 0x7001);
    const Common::Error result = backup.Execute(nullptr);
    backup.Done();
    return result;
  }

  // kestrom-host reads the archive's disk back and check-vm-disk finds it
  // whole.
  void CheckArchive(const std::string& name) {
    const std::string tool = KESTROM_HOST_TOOL;
    const std::string archive = s_dir->Join(name);
    // One point with the one disk of 128 MiB.
    EXPECT_EQ(Sh(Quote(tool) + " info " + Quote(archive) + " | awk 'NR > 1 { print $1, $2, $3, $4, $5 }'"),
              "1 0 262144 512 134217728\n");
    const std::string out = s_dir->Join(name + ".disk");
    ASSERT_EQ(Sh(Quote(tool) + " read " + Quote(archive) + " " + Quote(out) + " >/dev/null && echo read"), "read\n");
    const std::string checked =
        Sh("bash " + Quote(Testing::SourcePath("examples") + "/check-vm-disk") + " " + Quote(out) + " " +
           Quote(s_dir->Path()) + " >/dev/null && echo whole");
    EXPECT_EQ(checked, "whole\n") << name;
    (void)Testing::RunShell("rm -f " + Quote(out));
  }

  static std::string s_why;
  static Testing::TempDir* s_dir;
  Vantorell::Backup::Initer m_library;
  Testing::HostDriver m_host;
  unsigned int m_computer = 0;
  unsigned long long m_disk = 0;
};
std::string BackupImageRoad::s_why;
Testing::TempDir* BackupImageRoad::s_dir = nullptr;

TEST_F(BackupImageRoad, ADiskSelectedAsAHolderIsWrittenAndReadsBackWhole) {
  AutoRef<HostLikeBackup> backup(new HostLikeBackup());
  backup->SetDescription(String(u"by holder"));
  ASSERT_TRUE(backup->SelectSource(DaProcessor::CreateDisk(m_computer, static_cast<unsigned int>(m_disk)).get()));
  EXPECT_EQ(backup->GetArchiveType(), DaProcessor::ImageArchive::kSectorImage);
  const Common::Error result = Run(*backup, "holder.kst");
  ASSERT_TRUE(result.IsSuccess()) << std::hex << result.GetCode();
  CheckArchive("holder.kst");
}

TEST_F(BackupImageRoad, ADiskListedByItsStringIdIsResolvedWhenTheBackupPrepares) {
  DaSetProperty(prop_cur_disk, m_disk);
  // The engine hands the text over.
  const std::unique_ptr<unsigned short[]> text(reinterpret_cast<unsigned short*>(DaGetProperty(prop_strid_disk)));
  const String strid(text.get());
  ASSERT_FALSE(strid.isEmpty());
  AutoRef<HostLikeBackup> backup(new HostLikeBackup());
  ASSERT_TRUE(backup->AddSourceByStrid(strid));
  EXPECT_TRUE(backup->GetSelectedHolders().empty());
  const Common::Error result = Run(*backup, "strid.kst");
  ASSERT_TRUE(result.IsSuccess()) << std::hex << result.GetCode();
  std::list<String> left;
  EXPECT_FALSE(backup->GetSource(left));
  ASSERT_EQ(backup->GetSelectedHolders().size(), 1u);
  CheckArchive("strid.kst");
}

TEST_F(BackupImageRoad, APreparedBackupThatIsNotRunLetsItsBuilderGoFirst) {
  // The builder the engine holds writes through the archive's file; the
  // run's end closes the archive, so the engine must drop the builder
  // before (a use after free under ASan otherwise).
  AutoRef<HostLikeBackup> backup(new HostLikeBackup());
  ASSERT_TRUE(backup->SelectSource(DaProcessor::CreateDisk(m_computer, static_cast<unsigned int>(m_disk)).get()));
  backup->SetComputer(m_computer);
  posix_dir dir(s_dir->Path());
  ASSERT_TRUE(backup->SelectTarget(String(u"unrun.kst"), &dir));
  ASSERT_TRUE(backup->Prepare(nullptr));
  backup->Done();
  // The engine holds nothing more: a commit now has no builder.
  DaSetProperty(prop_backup_commit, 0);
  EXPECT_NE(DaGetProperty(prop_error), 0u);
}

TEST_F(BackupImageRoad, NothingSelectedStopsBeforeTheArchiveIsMade) {
  Testing::RecordingTraceSink trace;
  AutoRef<HostLikeBackup> backup(new HostLikeBackup());
  backup->_SetBackupIsFileArchive(false);
  EXPECT_EQ(Run(*backup, "none.kst").GetCode(), 0x7001u);
  ASSERT_EQ(trace.Events(4).size(), 1u);
  EXPECT_EQ(trace.Events(4)[0].code, 1005u);
  EXPECT_EQ(Sh("ls " + Quote(s_dir->Path()) + " | grep -c none || true"), "0\n");
}

// The image builder as the backup sets it up, over a builder of a file
// in memory.
TEST(BackupImageBuilderSettings, TheBackupsParametersReachTheBuilder) {
  struct Case {
    DaProcessor::Compression compression;
    unsigned int increment;
    unsigned int algorithm;
    unsigned int backupType;
  };
  const Case cases[] = {
      {DaProcessor::None, Backup::Full, 0, BackupImageBuilderBase::kIncremental},
      {DaProcessor::Normal, Backup::Incremental, 1, BackupImageBuilderBase::kIncremental},
      {DaProcessor::High, Backup::Differential, 5, BackupImageBuilderBase::kBasedOnFirst},
      {DaProcessor::Maximum, Backup::Full, 11, BackupImageBuilderBase::kIncremental},
      {static_cast<DaProcessor::Compression>(7), Backup::Full, 3, BackupImageBuilderBase::kIncremental},
  };
  for (const Case& c : cases) {
    AutoRef<Backup> backup(new Backup());
    backup->SetCompression(c.compression);
    backup->SetIncrementType(c.increment);
    backup->SetCompressionBlockSize(65536);
    backup->SetExcludePagefiles(false);
    backup->SetFastIncremental(false);
    backup->SetVssFlags(0x30);
    backup->EnableFilteringOption(Backup::ExcludeHidden, true);
    BackupImageBuilder* made = nullptr;
    ASSERT_TRUE(BackupImageBuilder::Create(new Testing::ScriptedArchiveFile(), made).IsSuccess());
    std::unique_ptr<BackupImageBuilder> builder(made);
    backup->_SetParameters(builder.get());
    BackupImageBuilderBase::Parameters p;
    builder->GetParameters(p);
    EXPECT_EQ(static_cast<unsigned int>(p.compression), c.algorithm) << c.compression;
    EXPECT_EQ(p.backup_type, c.backupType) << c.increment;
    EXPECT_EQ(p.chunk_size, 65536u);
    EXPECT_EQ(p.exclude_page_files, 0);
    EXPECT_EQ(p.incremental_hashes, 0);
    EXPECT_EQ(p.snapshot_control, 0x30u);
    EXPECT_NE(p.file_filter, nullptr);
  }
  // No filtering: no filter.
  AutoRef<Backup> plain(new Backup());
  BackupImageBuilder* made = nullptr;
  ASSERT_TRUE(BackupImageBuilder::Create(new Testing::ScriptedArchiveFile(), made).IsSuccess());
  std::unique_ptr<BackupImageBuilder> builder(made);
  plain->_SetParameters(builder.get());
  BackupImageBuilderBase::Parameters p;
  builder->GetParameters(p);
  EXPECT_EQ(p.file_filter, nullptr);
}

}  // namespace backup_image_road_test
