// The backup operation's image road through the operation cycle, over an
// emulated computer made from examples/make-vm-disk's disk: one backup
// selects the disk as a holder, one lists its string id (resolved when the
// backup prepares). kestrom-host info lists each archive's point and disk,
// and the disk kestrom-host read takes back out passes
// examples/check-vm-disk. Also the image builder's settings from the
// backup's parameters, a deduplicating store's double on both roads, the
// meta text a point carries and the operation list's line.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "backup/multi_reader.h"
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
#include "resizer/backup/image_reader.h"
#include "testing/dedup_factory_double.h"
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

// A reader of the archive `path` through its volume files, completing
// deduplicated chunks through `dedup` when given.
std::unique_ptr<resizer::BackupImageReader> OpenImage(const std::string& path,
                                                      Deduplication::DiskRestoreDedupCallback* dedup = nullptr) {
  const std::size_t slash = path.rfind('/');
  posix_dir dir(path.substr(0, slash));
  Common::Error error;
  ri_file* file = backupmedia::OpenMultiFileArchive(&dir, Common::Utf8ToWString(path.substr(slash + 1)).c_str(),
                                                    nullptr, error, true);
  if (!file) return nullptr;
  resizer::BackupImageReader* opened = nullptr;
  if (resizer::BackupImageReader::Create(file, opened).Failed()) return nullptr;
  std::unique_ptr<resizer::BackupImageReader> reader(opened);
  reader->SetDedupCallback(dedup);
  return reader;
}

// The meta text of the archive's first point in time.
std::string MetaTextOf(const std::string& archive) {
  const std::unique_ptr<resizer::BackupImageReader> reader = OpenImage(archive);
  if (!reader) return "no reader";
  for (unsigned int i = 0; i < reader->GetImagesCount(); ++i) {
    if (reader->GetImageType(i) != resizer::kItemPointInTime) continue;
    std::string text;
    if (reader->GetMetaInformation(i, text).Failed()) return "unreadable";
    return text;
  }
  return "no point in time";
}

// A folder stream that offers the double's store.
class StoreBackedFile : public DaProcessor::ArchiveFile {
 public:
  StoreBackedFile(DaProcessor::ImageArchive* owner, rio_dir* dir, const String& name,
                  RaderidaVedavid::RemoteDedupFactory* factory)
      : ArchiveFile(owner, dir, name), m_factory(factory) {}
  RaderidaVedavid::RemoteDedupFactory* GetRemoteDedupFactory() override { return m_factory; }

 private:
  RaderidaVedavid::RemoteDedupFactory* m_factory;
};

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
  // The point carries the product; the disk holds no system, so no
  // machine record.
  const std::string meta = MetaTextOf(s_dir->Join("holder.kst"));
  const std::string xml = s_dir->Join("holder.xml");
  std::ofstream(xml, std::ios::binary) << meta;
  EXPECT_EQ(Sh("head -c3 " + Quote(xml) + " | od -An -tx1 | tr -d ' \\n'"), "efbbbf") << meta;
  EXPECT_EQ(Sh("xmllint --noout " + Quote(xml)), "");
  EXPECT_EQ(Sh("xmllint --xpath 'count(/metainfo/productinfo)' " + Quote(xml)), "1\n");
  EXPECT_EQ(Sh("xmllint --xpath 'count(//machineinfo)' " + Quote(xml)), "0\n");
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

TEST_F(BackupImageRoad, AStoresDiskHookDeduplicatesTheImageAndAPasswordLeavesItOut) {
  for (const bool password : {false, true}) {
    SCOPED_TRACE(password);
    Testing::BlockDictionary dictionary;
    Testing::DedupFactoryDouble store;
    store.dictionary = &dictionary;
    AutoRef<HostLikeBackup> backup(new HostLikeBackup());
    backup->SetComputer(m_computer);
    backup->SetCompression(DaProcessor::High);
    if (password) backup->SetPassword(String(u"secret"));
    ASSERT_TRUE(backup->SelectSource(DaProcessor::CreateDisk(m_computer, static_cast<unsigned int>(m_disk)).get()));
    const std::string name = password ? "locked.kst" : "dedup.kst";
    backup->_SetImageStream(
        std::make_unique<StoreBackedFile>(backup.get(), new posix_dir(s_dir->Path()), String::FromUtf8(name), &store));
    ASSERT_TRUE(backup->Prepare(nullptr));
    const Common::Error result = backup->Execute(nullptr);
    backup->Done();
    ASSERT_TRUE(result.IsSuccess()) << std::hex << result.GetCode();
    EXPECT_EQ(store.fileCalls, 0);
    const std::string archive = s_dir->Join(name);
    if (password) {
      EXPECT_EQ(store.diskCalls, 0);
      EXPECT_EQ(dictionary.Size(), 0u);
      continue;
    }
    EXPECT_EQ(store.diskCalls, 1);
    EXPECT_TRUE(store.last.enabled);
    EXPECT_FALSE(store.last.fileBackup);
    EXPECT_EQ(store.last.compressionLevel, 4u);
    EXPECT_NE(store.Progress(), nullptr);
    // The hook saw the ext4 partition's blocks; the archive cannot be read
    // whole without the store, and reads whole with it.
    EXPECT_GT(dictionary.Size(), 0u);
    const std::unique_ptr<resizer::BackupImageReader> alone = OpenImage(archive);
    ASSERT_TRUE(alone);
    EXPECT_TRUE(alone->CheckArchive(nullptr, nullptr).Failed());
    Testing::DictionaryRestoreDedup restore(dictionary);
    const std::unique_ptr<resizer::BackupImageReader> completed = OpenImage(archive, &restore);
    ASSERT_TRUE(completed);
    const Common::Error checked = completed->CheckArchive(nullptr, nullptr);
    EXPECT_FALSE(checked.Failed()) << std::hex << checked.GetCode();
    EXPECT_GT(restore.Calls(), 0u);
  }
}

TEST_F(BackupImageRoad, TheOperationListNamesTheQueuedImageBackup) {
  AutoRef<HostLikeBackup> backup(new HostLikeBackup());
  backup->SetComputer(m_computer);
  ASSERT_TRUE(backup->SelectSource(DaProcessor::CreateDisk(m_computer, static_cast<unsigned int>(m_disk)).get()));
  String text;
  const int length = backup->GetSummaryText(text);
  EXPECT_EQ(length, text.length());
  // One image per partition of the disk, then its layout.
  const std::string list = text.ToUtf8();
  auto count = [&list](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = list.find(what); at != std::string::npos; at = list.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Creating partition image"), 3u) << list;
  EXPECT_EQ(count("Saving partition structure"), 1u) << list;
  EXPECT_EQ(count(" of 4<endl/>"), 4u) << list;
  for (const char* label : {"VMDISK", "vmroot", "windows"}) EXPECT_EQ(count(label), 1u) << label;
  // The walk's items served the text only: asked again, the same list.
  String again;
  backup->GetSummaryText(again);
  EXPECT_EQ(again.ToUtf8(), list);
  // Nothing selected: no line.
  AutoRef<HostLikeBackup> none(new HostLikeBackup());
  none->SetComputer(m_computer);
  none->_SetBackupIsFileArchive(false);
  String empty;
  EXPECT_EQ(none->GetSummaryText(empty), 0);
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
