#include "processor/backup/snap_restore_reader.h"

#include <algorithm>
#include <list>
#include <string>
#include <utility>

#include "common/text_table.h"
#include "da_api/da_property.h"
#include "processor/backup/os_detection.h"
#include "file/unix/unix_tree.h"
#include "processor/diskadm/engine.h"

// ---- BackupImageReaderDelegate: every call to the wrapped reader ----

BackupImageReaderDelegate::~BackupImageReaderDelegate() {
  if (m_owns) delete m_reader;
}

Common::Error BackupImageReaderDelegate::SetEncryptionParameters(const Crypto::EncryptionParameters& parameters) { return m_reader->SetEncryptionParameters(parameters); }
bool BackupImageReaderDelegate::IsEncrypted() const { return m_reader->IsEncrypted(); }
Common::Error BackupImageReaderDelegate::GetKeyInformation(std::vector<unsigned char>& information) const { return m_reader->GetKeyInformation(information); }
Common::Error BackupImageReaderDelegate::SetRecoveredKey(const std::vector<unsigned char>& key) { return m_reader->SetRecoveredKey(key); }
unsigned int BackupImageReaderDelegate::GetImagesCount() const { return m_reader->GetImagesCount(); }
unsigned int BackupImageReaderDelegate::GetImageType(unsigned int index) const { return m_reader->GetImageType(index); }
Common::Error BackupImageReaderDelegate::GetImageParameters(unsigned int index, PartitionParameters& params, ExtraPartitionParameters& extra) { return m_reader->GetImageParameters(index, params, extra); }
Common::Error BackupImageReaderDelegate::GetPartitionImageParameters(unsigned int index, PartitionParameters& params, ExtraPartitionParameters& extra, resizer::PartitionPositions& positions) { return m_reader->GetPartitionImageParameters(index, params, extra, positions); }
Common::Error BackupImageReaderDelegate::GetDiskImageParameters(unsigned int index, HardDiskParameters& params) { return m_reader->GetDiskImageParameters(index, params); }
Common::Error BackupImageReaderDelegate::GetVolumeGroupParameters(unsigned int index, GroupParameters& params) { return m_reader->GetVolumeGroupParameters(index, params); }
unsigned long long BackupImageReaderDelegate::ArchiveSize() const { return m_reader->ArchiveSize(); }
bool BackupImageReaderDelegate::IsHybridBackup() const { return m_reader->IsHybridBackup(); }
Common::WString BackupImageReaderDelegate::GetLastDescription() const { return m_reader->GetLastDescription(); }
unsigned int BackupImageReaderDelegate::GetLastType() const { return m_reader->GetLastType(); }
unsigned int BackupImageReaderDelegate::GetLastTime() const { return m_reader->GetLastTime(); }
const unsigned char* BackupImageReaderDelegate::GetLastUniqueID() const { return m_reader->GetLastUniqueID(); }
unsigned long long BackupImageReaderDelegate::GetLastDataSize() const { return m_reader->GetLastDataSize(); }
unsigned long long BackupImageReaderDelegate::GetLastCompressedDataSize() const { return m_reader->GetLastCompressedDataSize(); }
unsigned long long BackupImageReaderDelegate::GetLastWholeDataSize() const { return m_reader->GetLastWholeDataSize(); }
bool BackupImageReaderDelegate::GetLastSectorBySector() const { return m_reader->GetLastSectorBySector(); }
unsigned int BackupImageReaderDelegate::GetBackupType(unsigned int index) const { return m_reader->GetBackupType(index); }
Common::WString BackupImageReaderDelegate::GetImageDescription(unsigned int index) const { return m_reader->GetImageDescription(index); }
unsigned int BackupImageReaderDelegate::GetImageTime(unsigned int index) { return m_reader->GetImageTime(index); }
const unsigned char* BackupImageReaderDelegate::GetImageUniqueID(unsigned int index) const { return m_reader->GetImageUniqueID(index); }
unsigned long long BackupImageReaderDelegate::GetPitDataSize(unsigned int index) const { return m_reader->GetPitDataSize(index); }
unsigned long long BackupImageReaderDelegate::GetPitCompressedDataSize(unsigned int index) const { return m_reader->GetPitCompressedDataSize(index); }
unsigned long long BackupImageReaderDelegate::GetPitWholeDataSize(unsigned int index) const { return m_reader->GetPitWholeDataSize(index); }
Common::Error BackupImageReaderDelegate::GetMetaInformation(unsigned int index, std::string& text) { return m_reader->GetMetaInformation(index, text); }
resizer::ImageStream* BackupImageReaderDelegate::OpenStream(const resizer::PositionAndSize& where, unsigned long long sectors) { return m_reader->OpenStream(where, sectors); }
void BackupImageReaderDelegate::LoadBitmap(const resizer::PositionAndSize& where, resizer::Bitmap& bitmap) { m_reader->LoadBitmap(where, bitmap); }
void BackupImageReaderDelegate::SetDedupCallback(Deduplication::DiskRestoreDedupCallback* callback) { m_reader->SetDedupCallback(callback); }
bool BackupImageReaderDelegate::EnsurePitExists(unsigned int index) { return m_reader->EnsurePitExists(index); }
Common::Error BackupImageReaderDelegate::GetPitVolumeInfos(unsigned int index, std::vector<resizer::VolumeInformation>& volumes) { return m_reader->GetPitVolumeInfos(index, volumes); }
void BackupImageReaderDelegate::CloseVolumes() { m_reader->CloseVolumes(); }
Common::Error BackupImageReaderDelegate::CacheFSMetadata(const unsigned int* indices, unsigned int count) { return m_reader->CacheFSMetadata(indices, count); }
Common::Error BackupImageReaderDelegate::TraverseDirectoryTree(unsigned int index, BackupFileFilter* filter, unsigned int flags) { return m_reader->TraverseDirectoryTree(index, filter, flags); }
Common::Error BackupImageReaderDelegate::GetPartitionBootEntries(unsigned int index, std::vector<resizer::BootEntryInformation>& entries) { return m_reader->GetPartitionBootEntries(index, entries); }
Common::Error BackupImageReaderDelegate::SetPassword(const Common::WString& password) { return m_reader->SetPassword(password); }
Mutex& BackupImageReaderDelegate::GetMutex() { return m_reader->GetMutex(); }
Common::Error BackupImageReaderDelegate::GetVirtualPartition(unsigned int index, VirtualPartitionImage*& out) { return m_reader->GetVirtualPartition(index, out); }
Common::Error BackupImageReaderDelegate::GetRawChunkReader(unsigned int index, RawChunkReader*& out) { return m_reader->GetRawChunkReader(index, out); }
Common::Error BackupImageReaderDelegate::RestorePartition(unsigned int index, PartitionParameters& target, const FormatParameters& format) { return m_reader->RestorePartition(index, target, format); }
Common::Error BackupImageReaderDelegate::RestorePartitionChanges(unsigned int index, const PartitionParameters& target, const FormatParameters& format) { return m_reader->RestorePartitionChanges(index, target, format); }
Common::Error BackupImageReaderDelegate::RestorePartitionChanges(unsigned int index, unsigned int base, const PartitionParameters& target, const FormatParameters& format) { return m_reader->RestorePartitionChanges(index, base, target, format); }
Common::Error BackupImageReaderDelegate::FixPartitionAfterRestoreChanges(unsigned int index, const PartitionParameters& target, const FormatParameters& format) { return m_reader->FixPartitionAfterRestoreChanges(index, target, format); }
Common::Error BackupImageReaderDelegate::RestoreHardDisk(unsigned int index, Fdisk::SimpleDisk* target, bool volatile* cancel, ResizerCallback* callback, unsigned long long* counter) { return m_reader->RestoreHardDisk(index, target, cancel, callback, counter); }
Fdisk::SimpleDisk* BackupImageReaderDelegate::GetVirtualDisk(unsigned int index, Common::Error& error) { return m_reader->GetVirtualDisk(index, error); }
Common::Error BackupImageReaderDelegate::CheckPartition(unsigned int index, PartitionParameters& pp) { return m_reader->CheckPartition(index, pp); }
Common::Error BackupImageReaderDelegate::CheckArchive(bool volatile* cancel, ResizerCallback* callback) { return m_reader->CheckArchive(cancel, callback); }
Common::Error BackupImageReaderDelegate::CheckArchive(const unsigned int* points, unsigned int count, bool volatile* cancel, ResizerCallback* callback) { return m_reader->CheckArchive(points, count, cancel, callback); }
Common::Error BackupImageReaderDelegate::ClonePoints(BackupImageBuilder* builder, const unsigned int* points, unsigned int count, bool volatile* cancel, ResizerCallback* callback, ChunkTransformer* transformer, bool newIds) { return m_reader->ClonePoints(builder, points, count, cancel, callback, transformer, newIds); }
void BackupImageReaderDelegate::SetDiskCapacity(long long capacity) { m_reader->SetDiskCapacity(capacity); }

// ---- SnapRestoreBackupImageReader ----

namespace snap_restore_reader_cpp { namespace {

using DaProcessor::DaGet;
using DaProcessor::DaSet;

// Engine codes of the queued operations that restore an archive partition
// onto a target partition (the first partition is the archive's).
constexpr unsigned long long kSnapRestoreCopyCode = prop_copy;
constexpr unsigned long long kSnapRestoreCloneCode = prop_clone;
static_assert(kSnapRestoreCopyCode == 11 && kSnapRestoreCloneCode == 114);

// File-system types whose serial number locates the archive's partition.
constexpr unsigned long long kSnapRestoreNtfs = 10;
constexpr unsigned long long kSnapRestoreFat16 = 12;
constexpr unsigned long long kSnapRestoreFat32 = 13;

// The engine's selections, saved for a scope and given back at its end.
class KeeperOfDaApiParameters {
 public:
  KeeperOfDaApiParameters() {
    DaSet(prop_push, prop_stack_mark);
    DaSet(prop_push, prop_computer);
    DaSet(prop_push, prop_sort_letters);
    DaSet(prop_push, prop_sort_number);
    DaSet(prop_push, prop_cur_disk);
    DaSet(prop_push, prop_current);
  }
  ~KeeperOfDaApiParameters() { DaSet(prop_pop, prop_stack_mark); }
  KeeperOfDaApiParameters(const KeeperOfDaApiParameters&) = delete;
  KeeperOfDaApiParameters& operator=(const KeeperOfDaApiParameters&) = delete;
};

Common::Error NoRecordFor(unsigned int index) {
  const Common::ErrorFieldValue field{"index", Common::ErrorFieldType::Number, index, {}, {}};
  return Common::MakeFieldError(COMMON_LOCATION, kSnapRestoreNoRecordCode,
                                std::basic_string_view<unsigned short>(TEXT_ERROR_SNAP_RESTORE_NO_RECORD),
                                "index,$module", &field, 1);
}

} }  // namespace snap_restore_reader_cpp

Common::WString RemoveUriPrefix(const Common::WString& text) {
  static constexpr unsigned short kPrefix[] = {'f', 'i', 'l', 'e', ':'};
  constexpr std::size_t kLength = sizeof kPrefix / sizeof kPrefix[0];
  if (text.size() <= kLength || !std::equal(kPrefix, kPrefix + kLength, text.begin())) return text;
  return text.substr(kLength);
}

SnapRestoreBackupImageReader::SnapRestoreBackupImageReader(std::unique_ptr<resizer::BackupImageReader> reader,
                                                           const Processor::String& user,
                                                           const Processor::String& password)
    : BackupImageReaderDelegate(reader.release(), true), m_user(user), m_password(password) {}

SnapRestoreBackupImageReader::SnapRestoreBackupImageReader(const SnapRestoreBackupImageReader* other)
    : BackupImageReaderDelegate(other->GetWrapped(), false),
      m_context(other->m_context),
      m_location(other->m_location),
      m_key(other->m_key),
      m_user(other->m_user),
      m_password(other->m_password) {
  // The merge folder name of a copied record stays with the record it came
  // from.
  for (RestoreData& record : m_context) record.format.MergeDirName = nullptr;
}

SnapRestoreBackupImageReader::~SnapRestoreBackupImageReader() {
  // The key is the archive's secret: not left behind in freed memory.
  std::fill(m_key.begin(), m_key.end(), static_cast<unsigned char>(0));
}

SnapRestoreBackupImageReader::RestoreContext::const_iterator SnapRestoreBackupImageReader::FindRestoreDataByArchIndex(
    unsigned long long index) const {
  return std::find_if(m_context.begin(), m_context.end(),
                      [index](const RestoreData& record) { return record.archiveIndex == index; });
}

SnapRestoreBackupImageReader::RestoreContext::const_iterator SnapRestoreBackupImageReader::FindRestoreDataByDaApiIndex(
    unsigned long long id) const {
  return std::find_if(m_context.begin(), m_context.end(),
                      [id](const RestoreData& record) { return record.sourceId == id; });
}

SnapRestoreBackupImageReader::RestoreData* SnapRestoreBackupImageReader::FindByArchIndex(unsigned long long index) {
  for (RestoreData& record : m_context)
    if (record.archiveIndex == index) return &record;
  return nullptr;
}

Common::Error SnapRestoreBackupImageReader::RestorePartition(unsigned int index, PartitionParameters& target,
                                                             const FormatParameters& format) {
  RestoreData* record = FindByArchIndex(index);
  // A success here would have the commit take the partition for restored
  // while no handler knows to fill it.
  if (record == nullptr) return snap_restore_reader_cpp::NoRecordFor(index);
  record->partition = target;
  record->format = format;
  // The merge folder name belongs to the commit's record and is freed with
  // it.
  record->format.MergeDirName = nullptr;
  return Common::Error();
}

Common::Error SnapRestoreBackupImageReader::SetRecoveredKey(const std::vector<unsigned char>& key) {
  Common::Error result = BackupImageReaderDelegate::SetRecoveredKey(key);
  if (result.IsSuccess()) {
    std::fill(m_key.begin(), m_key.end(), static_cast<unsigned char>(0));
    m_key = key;
  }
  return result;
}

void SnapRestoreBackupImageReader::UpdateRestoreContext() {
  snap_restore_reader_cpp::DaSet(prop_push, prop_stack_mark);
  snap_restore_reader_cpp::DaSet(prop_push, prop_tmp);
  snap_restore_reader_cpp::DaSet(prop_tmp, 1);
  snap_restore_reader_cpp::DaSet(prop_push, prop_archive_pit_cur);
  snap_restore_reader_cpp::DaSet(prop_push, prop_computer);
  snap_restore_reader_cpp::DaSet(prop_push, prop_cur_disk);
  snap_restore_reader_cpp::DaSet(prop_push, prop_op_mode);
  snap_restore_reader_cpp::DaSet(prop_push, prop_id);

  snap_restore_reader_cpp::DaSet(prop_op_mode, 1);
  snap_restore_reader_cpp::DaSet(prop_op_merge, 0);
  for (snap_restore_reader_cpp::DaSet(prop_op_next, 0); snap_restore_reader_cpp::DaGet(prop_op_next) != 0; snap_restore_reader_cpp::DaSet(prop_op_next, 1)) {
    const unsigned long long code = snap_restore_reader_cpp::DaGet(prop_op_code);
    if (code != snap_restore_reader_cpp::kSnapRestoreCopyCode && code != snap_restore_reader_cpp::kSnapRestoreCloneCode) continue;
    snap_restore_reader_cpp::DaSet(prop_op_part, 0);
    snap_restore_reader_cpp::DaSet(prop_cur_disk, snap_restore_reader_cpp::DaGet(prop_disk));
    RestoreData record;
    record.sourceId = snap_restore_reader_cpp::DaGet(prop_id);
    if (FindRestoreDataByDaApiIndex(record.sourceId) != m_context.end()) continue;
    snap_restore_reader_cpp::DaSet(prop_op_part, 1);
    snap_restore_reader_cpp::DaSet(prop_cur_disk, snap_restore_reader_cpp::DaGet(prop_disk));
    record.targetDisk = snap_restore_reader_cpp::DaGet(prop_disk);
    record.targetId = snap_restore_reader_cpp::DaGet(prop_id);
    record.targetDiskBiosNumber = snap_restore_reader_cpp::DaGet(prop_disk_bios_num);
    m_context.push_back(std::move(record));
  }
  snap_restore_reader_cpp::DaSet(prop_op_mode, 0);

  for (RestoreData& record : m_context) {
    snap_restore_reader_cpp::DaSet(prop_id, record.sourceId);
    record.archiveIndex = snap_restore_reader_cpp::DaGet(prop_archive_index);
  }
  MarkWindowsRoles();
  snap_restore_reader_cpp::DaSet(prop_pop, prop_stack_mark);
}

void SnapRestoreBackupImageReader::MarkWindowsRoles() {
  std::vector<DaProcessor::DetectedSystem> systems;
  if (const auto list = DaProcessor::InstalledOsDetection().listSystems)
    list(snap_restore_reader_cpp::DaGet(prop_computer), snap_restore_reader_cpp::DaGet(prop_archive_pit_cur), systems);
  for (const DaProcessor::DetectedSystem& system : systems) {
    if (!system.windowsNt) continue;
    for (RestoreData& record : m_context) {
      if (record.sourceId == system.bootPartition) {
        record.bootPartition = true;
        record.osType = system.osType;
      }
      if (record.sourceId == system.systemPartition) {
        record.systemPartition = true;
        record.systemRoot = system.systemRoot;
        record.osType = system.osType;
      }
    }
  }
}

bool SnapRestoreBackupImageReader::SelectPartitionByIndex(unsigned int id) {
  snap_restore_reader_cpp::DaSet(prop_computer_local, 0);
  snap_restore_reader_cpp::DaSet(prop_sort_number, 2);
  snap_restore_reader_cpp::DaSet(prop_id, 0);
  for (snap_restore_reader_cpp::DaSet(prop_next_full, 0); snap_restore_reader_cpp::DaGet(prop_holder) != 0; snap_restore_reader_cpp::DaSet(prop_next_full, 0))
    if (snap_restore_reader_cpp::DaGet(prop_is_partition) != 0 && snap_restore_reader_cpp::DaGet(prop_id) == id) return true;
  return false;
}

bool SnapRestoreBackupImageReader::SelectPartitionByFilename(const Common::WString& path) {
  const Common::WString plain = RemoveUriPrefix(path);
  rio_dir* tree = GUIFiles();
  if (tree == nullptr) return false;
  const unsigned short* name = plain.c_str();
  std::unique_ptr<rio_dir> dir(tree->OpenDirOfFile(name));
  // A failed open leaves its error in the tree; the answer is the missing
  // folder, so the error is dropped.
  tree->ClearError();
  if (!dir) return false;
  snap_restore_reader_cpp::DaSet(prop_id, 0);
  snap_restore_reader_cpp::DaSet(prop_find_dir, reinterpret_cast<unsigned long long>(static_cast<file_object*>(dir.get())));
  dir->ClearError();
  return snap_restore_reader_cpp::DaGet(prop_id) != 0;
}

bool SnapRestoreBackupImageReader::UpdateArchiveLocation() {
  if (snap_restore_reader_cpp::DaGet(prop_disk_has_bios_num) == 0) return false;
  m_location.diskSignature = static_cast<unsigned int>(snap_restore_reader_cpp::DaGet(prop_disk_nt_signature));
  if (snap_restore_reader_cpp::DaGet(prop_error) != 0) return false;
  m_location.begin = snap_restore_reader_cpp::DaGet(prop_begin);
  if (snap_restore_reader_cpp::DaGet(prop_error) != 0) return false;
  m_location.size = snap_restore_reader_cpp::DaGet(prop_size);
  if (snap_restore_reader_cpp::DaGet(prop_error) != 0) return false;
  const unsigned long long fs = snap_restore_reader_cpp::DaGet(prop_fs);
  const auto* serial = reinterpret_cast<const unsigned char*>(snap_restore_reader_cpp::DaGet(prop_sernum));
  if (snap_restore_reader_cpp::DaGet(prop_error) != 0 || fs == 0 || serial == nullptr) return false;
  std::size_t length = 0;
  if (fs == snap_restore_reader_cpp::kSnapRestoreNtfs)
    length = 8;
  else if (fs == snap_restore_reader_cpp::kSnapRestoreFat16 || fs == snap_restore_reader_cpp::kSnapRestoreFat32)
    length = 4;
  else
    return false;
  m_location.serial.assign(serial, serial + length);
  return true;
}

bool SnapRestoreBackupImageReader::UpdateArchiveLocation(unsigned int id) {
  snap_restore_reader_cpp::KeeperOfDaApiParameters keeper;
  return SelectPartitionByIndex(id) && UpdateArchiveLocation();
}

bool SnapRestoreBackupImageReader::UpdateArchiveLocation(const Common::WString& path) {
  snap_restore_reader_cpp::KeeperOfDaApiParameters keeper;
  return SelectPartitionByFilename(path) && UpdateArchiveLocation();
}
