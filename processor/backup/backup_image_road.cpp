// The image road of the backup: the disk model's marks, the sector-image
// builder's configuration and the engine's commit that writes the image.

#include <cstring>

#include "common/text.h"
#include "processor/backup/backup.h"
#include "processor/backup/backup_place.h"
#include "processor/backup/disk_dedup_factory.h"
#include "processor/backup/free_space_monitor.h"
#include "processor/backup/image_stream.h"
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/disk.h"
#include "processor/diskadm/engine.h"
#include "processor/diskadm/partition.h"
#include "processor/message.h"
#include "resizer/backup/backup_image_builder.h"

namespace DaProcessor {

namespace backup_image_road_cpp { namespace {

unsigned long long Ptr(const void* p) { return reinterpret_cast<unsigned long long>(p); }

} }  // namespace backup_image_road_cpp

void Backup::_ExcludeBackupPlaces() {
  // The Safenook holds the archives themselves: an image of the computer
  // that took it along would carry every earlier backup again.
  const CurrentSection section;
  DaSet(prop_push, prop_stack_mark);
  if (ComputerIdentifier* computer = GetComputerIdentifier())
    DaSet(prop_computer_remote, backup_image_road_cpp::Ptr(computer));
  else
    DaSet(prop_computer_local, 0);
  if (DaGet(prop_computer) != 0) {
    const Processor::AutoRef<PlaceBrowser> browser(new PlaceBrowser(GetComputerIdentifier()));
    const std::unique_ptr<Processor::Browser::Iterator> it = browser->GetIterator(nullptr);
    for (; it && it->valid(); it->next()) {
      const Processor::AutoRef<BackupPlace> place = it->GetItem().QueryInterface<BackupPlace>();
      if (!place || !place->IsPartitionPlace() || !place->MakeCurrent()) continue;
      DaSet(prop_backup_part, 3);
    }
  }
  DaSet(prop_pop, prop_stack_mark);
}

bool Backup::_MarkImageSources() {
  StartComputer();
  DaSet(prop_backup_discard, 0);
  const unsigned long long level = m_backupLevelRaw ? 2 : 1;
  bool marked = false;
  for (const Processor::AutoRef<Holder>& holder : m_holders) {
    if (!holder || !holder->MakeCurrent()) continue;
    if (Processor::InterfaceCast<Disk>(holder.get())) {
      DaSet(prop_backup_disk, level);
      marked = true;
    } else if (const Processor::AutoRef<Partition> partition = Processor::InterfaceCast<Partition>(holder.get())) {
      const bool excluded = partition->IsServicePartition() && !m_servicePartitionBackup;
      DaSet(prop_backup_part, excluded ? 3 : level);
      marked = true;
    }
  }
  if (!m_servicePartitionBackup) _ExcludeBackupPlaces();
  DaSet(prop_backup_fast_check, 1);
  if (!marked && !m_fileSelection && !m_appSource && m_strids.empty() && m_rules.diskTypes == 0 &&
      m_rules.volumeRule == 0 && m_rules.letters.empty() && m_rules.devices.empty()) {
    Processor::Message(Common::kEventError,
                       Common::Error(COMMON_LOCATION, Common::CreateMessageCode(1, 1005),
                                     reinterpret_cast<const unsigned short*>(TEXT_ERROR_SOURCE_NONE)));
    return false;
  }
  return true;
}

bool Backup::_PrepareImageBuilder(Commit*) {
  _SetSnapshotStorageParameters();
  ::BackupImageBuilder* builder = CatchBuilder();
  if (!builder) return true;
  Processor::String password;
  ImageStream* stream = GetImageStream();
  auto* factory = dynamic_cast<RaderidaVedavid::DiskBackupDedupFactory*>(stream ? stream->GetRemoteDedupFactory()
                                                                                 : nullptr);
  if (!GetPassword(password) && factory) {
    try {
      RaderidaVedavid::DedupParameters parameters;
      parameters.enabled = !m_disableDedupeAtSource;
      parameters.compressionLevel = static_cast<unsigned int>(ConvertCompressionLevel(m_compression));
      parameters.reserved = 0;
      parameters.fileBackup = false;
      auto progress = std::make_unique<DeduplicationProgressWrapper>(GetCommit().get());
      m_dedupCallback = factory->CreateDiskBackupDedupCallback(parameters, std::move(progress));
      builder->SetDedupCallback(m_dedupCallback.get());
    } catch (const Common::Error& error) {
      LogError(error, Processor::String(TEXT_ERROR_FAILED_TO_BACKUP));
      // Handed over by the stream and not yet to the engine: ours to drop.
      delete builder;
      return false;
    }
  }
  // The engine leaves the partition the builder writes into out of the
  // image only when the builder knows it is the Safenook.
  if (stream && stream->IsHidden()) builder->SetServicePartitionMode(true);
  _SetDescription(builder);
  _SetParameters(builder);
  _SetMetaInformation(builder);
  DaSet(prop_backup_prelock, backup_image_road_cpp::Ptr(builder));
  m_builderPrelocked = true;
  return true;
}

void Backup::_SetParameters(::BackupImageBuilder* builder) {
  BackupImageBuilderBase::Parameters parameters;
  builder->GetParameters(parameters);
  parameters.compression = static_cast<compression_algorithm>(GetCompressionAlgorithm(m_compression));
  parameters.chunk_size = m_compressionBlockSize;
  parameters.backup_type = GetIncrementType() == Differential ? BackupImageBuilderBase::kBasedOnFirst
                                                              : BackupImageBuilderBase::kIncremental;
  parameters.exclude_page_files = m_excludePagefiles ? 1 : 0;
  parameters.incremental_hashes = m_fastIncremental ? 1 : 0;
  parameters.snapshot_control = AdjustVssFlags(m_vssFlags);
  // The builder reads the filter through its parameters and does not own
  // it, so it lives as long as this backup.
  m_imageFileFilter = CreateFileFilter();
  parameters.file_filter = m_imageFileFilter.get();
  builder->SetParameters(parameters);
  const Guid& id = GetPitUID();
  static const unsigned char kZero[Guid::kSize] = {};
  if (std::memcmp(id.Bytes(), kZero, sizeof kZero) != 0) (void)builder->SetImageUniqueID(id.Bytes());
}

void Backup::_SetDescription(::BackupImageBuilder* builder) {
  const Common::WString text = m_description.ToWString();
  (void)builder->SetDescription(text.c_str());
}

bool Backup::_Commit(Commit* commit) {
  std::unique_ptr<FreeSpaceMonitor> monitor;
  if (m_freeSpaceThreshold != 0)
    monitor = std::make_unique<FreeSpaceMonitor>(static_cast<Processor::Operation*>(this), m_snapshotStoragePath,
                                                 m_freeSpaceThreshold, commit, m_freeSpacePollInterval);
  bool result = false;
  if (!m_holders.empty()) {
    m_builderPrelocked = false;
    DaSet(prop_backup_commit, backup_image_road_cpp::Ptr(CatchBuilder()));
    result = DaGet(prop_error) == 0 && DaGet(prop_cancel_flag) == 0;
  }
  monitor.reset();
  return result;
}

void Backup::_DropPrelockedBuilder() {
  if (!m_builderPrelocked) return;
  m_builderPrelocked = false;
  // The builder writes through the stream's file, which closing the
  // archive destroys: the engine lets it go first.
  DaSet(prop_backup_discard, 0);
}

}  // namespace DaProcessor
