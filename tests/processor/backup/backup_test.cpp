// The backup operation's settings and the switches that do not need a
// source: the defaults a new backup starts from, a point-in-time id of its
// own for each backup, the increment type keeping or dropping a builder,
// the road switch, the rotation over the store of the base class and the
// file filter of the image builder.

#include <gtest/gtest.h>

#include <memory>

#include "file/unix/posix_dir.h"
#include "processor/backup/backup.h"
#include "processor/backup/image_stream.h"
#include "processor/file/file_selection.h"
#include "testing/temp_dir.h"

namespace backup_test {

using DaProcessor::Backup;
using Processor::AutoRef;
using Processor::String;

bool IsZero(const DaProcessor::ImageArchive::Guid& guid) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&guid);
  for (size_t i = 0; i < sizeof guid; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

TEST(BackupTest, NewBackupStartsFromTheDefaultsWithAPointIdOfItsOwn) {
  AutoRef<Backup> backup(new Backup());
  EXPECT_FALSE(backup->GetBackupLevelRaw());
  EXPECT_TRUE(backup->GetAllowIncrementalBackup());
  EXPECT_EQ(backup->GetCompression(), DaProcessor::Normal);
  EXPECT_EQ(backup->GetCompressionBlockSize(), 262144u);
  EXPECT_TRUE(backup->GetExcludePagefiles());
  EXPECT_FALSE(backup->IsHasServicePartitionBackup());
  EXPECT_FALSE(backup->GetOverwriteTapeAllowed());
  EXPECT_FALSE(backup->GetSilentMediaAllowed());
  EXPECT_FALSE(backup->GetResetArchiveBitAllowed());
  EXPECT_FALSE(backup->GetWriteVssMetadata());
  EXPECT_EQ(backup->GetVssFlags(), 0u);
  EXPECT_EQ(backup->GetBackupSnapshotMode(), DaProcessor::SnapshotIfPossible);
  EXPECT_EQ(backup->GetSnapshotStorageSizeAbs(), 0u);
  EXPECT_EQ(backup->GetSnapshotStorageSizeRel(), 0u);
  EXPECT_FALSE(backup->GetIgnoreBadSectors());
  EXPECT_FALSE(backup->GetMultiVolumeSnapshot());
  EXPECT_FALSE(backup->GetDisableDedupeAtSource());
  EXPECT_FALSE(backup->GetBackupMountPointContent());
  EXPECT_TRUE(backup->GetBackupFileByBlocks());
  EXPECT_EQ(backup->GetFtpConnectionMode(), 0u);
  EXPECT_EQ(backup->GetFtpServerCommandPort(), 21u);
  EXPECT_TRUE(backup->GetFastIncremental());
  EXPECT_EQ(backup->GetRotationScheme(), 0u);
  EXPECT_EQ(backup->GetIncrementType(), Backup::Full);
  EXPECT_EQ(backup->GetFreeSpaceThreshold(), 0);
  EXPECT_EQ(backup->GetArchiveType(), DaProcessor::ImageArchive::kNotOpened);
  for (auto flag : {Backup::ExcludeHidden, Backup::ExcludeSystem, Backup::ExcludeByMasks})
    EXPECT_FALSE(backup->RetrieveFilteringOption(flag)) << flag;
  EXPECT_TRUE(backup->_IsBackup());

  AutoRef<Backup> other(new Backup());
  EXPECT_FALSE(IsZero(backup->GetPitUID()));
  EXPECT_FALSE(IsZero(other->GetPitUID()));
  EXPECT_NE(backup->GetPitUID(), other->GetPitUID());
}

TEST(BackupTest, StringSettingsAnswerFalseAndKeepTheOutputWhileEmpty) {
  AutoRef<Backup> backup(new Backup());
  using Setter = void (Backup::*)(const String&);
  using Getter = bool (Backup::*)(String&) const;
  const struct {
    Setter set;
    Getter get;
  } rows[] = {{&Backup::SetSnapshotStoragePath, &Backup::GetSnapshotStoragePath},
              {&Backup::SetBatchBefore, &Backup::GetBatchBefore},
              {&Backup::SetBatchAfter, &Backup::GetBatchAfter},
              {&Backup::SetDescription, &Backup::GetDescription}};
  for (const auto& row : rows) {
    String out(u"kept");
    EXPECT_FALSE(((*backup).*row.get)(out));
    EXPECT_EQ(out, String(u"kept"));
    ((*backup).*row.set)(String(u"value"));
    EXPECT_TRUE(((*backup).*row.get)(out));
    EXPECT_EQ(out, String(u"value"));
  }
}

TEST(BackupTest, FilteringOptionsAreBitsSetAndClearedOneByOne) {
  AutoRef<Backup> backup(new Backup());
  backup->EnableFilteringOption(Backup::ExcludeHidden, true);
  backup->EnableFilteringOption(Backup::ExcludeByMasks, true);
  EXPECT_TRUE(backup->RetrieveFilteringOption(Backup::ExcludeHidden));
  EXPECT_FALSE(backup->RetrieveFilteringOption(Backup::ExcludeSystem));
  EXPECT_TRUE(backup->RetrieveFilteringOption(Backup::ExcludeByMasks));
  backup->EnableFilteringOption(Backup::ExcludeHidden, false);
  EXPECT_FALSE(backup->RetrieveFilteringOption(Backup::ExcludeHidden));
  EXPECT_TRUE(backup->RetrieveFilteringOption(Backup::ExcludeByMasks));
}

TEST(BackupTest, AnswersItsOwnInterfaceAndTheOperationsAndTheArchives) {
  AutoRef<Backup> backup(new Backup());
  for (unsigned long id : {Backup::InterfaceId, DaProcessor::ArchiveOperation::InterfaceId,
                           DaProcessor::ImageArchive::InterfaceId, DaProcessor::Operation::InterfaceId,
                           Processor::Operation::InterfaceId, Processor::TextInterface::InterfaceId,
                           Processor::BatchDummyInterface::InterfaceId, DaProcessor::DaNativeBatch::InterfaceId,
                           DaProcessor::SharedBatch::InterfaceId})
    EXPECT_TRUE(backup->_QueryInterface(id)) << std::hex << id;
  EXPECT_EQ(backup->GetInterfaceClass(), Processor::InterfaceMetaClass<Backup>::GetInstance());
  EXPECT_TRUE(DaProcessor::IsBackupOperation(backup.get()));
}

// An increment type that changes drops the stream's writers; the same one
// leaves them. Without a stream nothing but the type changes.
TEST(BackupTest, IncrementTypeKeepsOrDropsTheBuilder) {
  AutoRef<Backup> backup(new Backup());
  backup->SetIncrementType(Backup::Incremental);
  EXPECT_EQ(backup->GetIncrementType(), Backup::Incremental);
  EXPECT_EQ(backup->GetBuilder(), nullptr);
  EXPECT_EQ(backup->CatchBuilder(), nullptr);

  Testing::TempDir temp;
  posix_dir dir(temp.Path());
  AutoRef<Backup> fresh(new Backup());
  ASSERT_TRUE(fresh->SelectTarget(String(u"a.kst"), &dir));
  fresh->_SetBackupIsFileArchive(true);
  ASSERT_EQ(fresh->Open(), DaProcessor::ImageArchive::kOpened);
  ASSERT_NE(fresh->GetImageStream()->GetFileBuilder(), nullptr);
  fresh->SetIncrementType(Backup::Full);
  EXPECT_NE(fresh->GetImageStream()->GetFileBuilder(), nullptr);
  fresh->SetIncrementType(Backup::Differential);
  EXPECT_EQ(fresh->GetImageStream()->GetFileBuilder(), nullptr);
  EXPECT_EQ(fresh->GetIncrementType(), Backup::Differential);
}

TEST(BackupTest, RoadSwitchDropsTheOtherRoadsSource) {
  AutoRef<Backup> backup(new Backup());
  backup->_SetBackupIsFileArchive(true);
  EXPECT_EQ(backup->GetArchiveType(), DaProcessor::ImageArchive::kFileArchive);
  EXPECT_TRUE(backup->GetSelectedHolders().empty());
  backup->_SetBackupIsFileArchive(false);
  EXPECT_EQ(backup->GetArchiveType(), DaProcessor::ImageArchive::kSectorImage);
  EXPECT_FALSE(backup->GetFileSelection());
}

// The store of the base class keeps no counter, so a scheme never forces
// a full backup and the type is given back as it was.
TEST(BackupTest, RotationOverTheBaseStoreNeverForcesAFullBackup) {
  AutoRef<Backup> backup(new Backup());
  backup->SetIncrementType(Backup::Incremental);
  backup->SetRotationScheme(3);
  for (int run = 0; run < 5; ++run) {
    backup->_ReadRotationSettings();
    EXPECT_EQ(backup->GetIncrementType(), Backup::Incremental) << run;
    backup->_WriteRotationSettings();
    backup->ResetRotationIncrement();
    EXPECT_EQ(backup->GetIncrementType(), Backup::Incremental) << run;
  }
  EXPECT_EQ(backup->GetRotationsValue(), 0u);
}

// A store that keeps the counter: a count of 0, and each (N + 1)-th after
// the first, force a full backup; the type comes back afterwards.
class CountingBackup : public Backup {
 public:
  CountingBackup() : ImageArchive(nullptr) {}
  void SetRotationsValue(unsigned int value) override { stored = value; }
  unsigned int GetRotationsValue() override { return stored; }
  unsigned int stored = 0;
};

TEST(BackupTest, RotationWithAStoreForcesFullOnTheSchemesTurns) {
  AutoRef<CountingBackup> backup(new CountingBackup());
  backup->SetIncrementType(Backup::Incremental);
  backup->SetRotationScheme(3);
  const struct {
    unsigned int counter;
    bool full;
  } rows[] = {{0, true}, {1, false}, {2, false}, {4, false}, {5, true}, {9, true}, {10, false}};
  for (const auto& row : rows) {
    backup->stored = row.counter;
    backup->_ReadRotationSettings();
    EXPECT_EQ(backup->GetIncrementType(), row.full ? Backup::Full : Backup::Incremental) << row.counter;
    backup->ResetRotationIncrement();
    EXPECT_EQ(backup->GetIncrementType(), Backup::Incremental) << row.counter;
  }
  backup->stored = 9;
  backup->_ReadRotationSettings();
  backup->_WriteRotationSettings();
  EXPECT_EQ(backup->stored, 0u);  // above the scheme: starts over
  backup->stored = 2;
  backup->_ReadRotationSettings();
  backup->_WriteRotationSettings();
  EXPECT_EQ(backup->stored, 2u);
}

TEST(BackupTest, FileFilterOnlyWhenSomeFilteringApplies) {
  AutoRef<Backup> backup(new Backup());
  EXPECT_EQ(backup->CreateFileFilter(), nullptr);
  backup->EnableFilteringOption(Backup::ExcludeByMasks, true);
  EXPECT_EQ(backup->CreateFileFilter(), nullptr);  // masks on, none given

  backup->SetFileMasks({String(u"*.tmp"), String(u"cache")});
  std::unique_ptr<DaProcessor::DiskFileFilter> filter = backup->CreateFileFilter();
  ASSERT_NE(filter, nullptr);
  EXPECT_TRUE(filter->MatchMask(String(u"a.tmp"), nullptr));
  EXPECT_TRUE(filter->MatchMask(String(u"cache"), nullptr));
  EXPECT_FALSE(filter->MatchMask(String(u"a.txt"), nullptr));

  backup->EnableFilteringOption(Backup::ExcludeByMasks, false);
  backup->EnableFilteringOption(Backup::ExcludeSystem, true);
  filter = backup->CreateFileFilter();
  ASSERT_NE(filter, nullptr);
  EXPECT_FALSE(filter->MatchMask(String(u"a.tmp"), nullptr));
}

}  // namespace backup_test
