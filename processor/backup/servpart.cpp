#include "processor/backup/servpart.h"

#include <algorithm>
#include <cstring>

#include "backup/appender.h"
#include "backup/archive_create.h"
#include "backup/crypt/recover.h"
#include "backup/multi_reader.h"
#include "backup/volume_ioctl.h"
#include "common/endian.h"
#include "file/file_error.h"
#include "processor/backup/file_backup_reader.h"
#include "resizer/backup/builder_base.h"
#include "resizer/backup/image_reader.h"

namespace DaProcessor {

namespace servpart_cpp { namespace {

const unsigned short kDotName[] = {u'.', 0};

// Volumes of a Safenook archive have no size limit and no speed limit: the
// partition is the limit, and the write callback makes room.
MultiFileArchiveParameters SafenookVolumeParameters() {
  MultiFileArchiveParameters parameters;
  parameters.firstVolumeFlag = false;
  parameters.noCacheFlag = true;
  parameters.splitSize = backupmedia::kUnlimitedSize;
  parameters.speedLimit = 0;
  return parameters;
}

void CopyName(const Common::WString& name, unsigned short (&out)[256]) {
  const std::size_t length = std::min<std::size_t>(name.size(), 255);
  std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(length), out);
  out[length] = 0;
}

// Volume numbers are only meaningful below this; a last volume past it is
// not trusted and the archive is opened through its first.
constexpr unsigned int kLargestLastVolume = 99999;

} }  // namespace servpart_cpp

// ---------------------------------------------------------------------------
// Points.

void PointInTimeInfo::GenerateGUIDForHiddenArchive(unsigned long long value, unsigned int index,
                                                   unsigned char guid[16]) {
  Common::StoreLE64(guid, value);
  Common::StoreLE32(guid + 8, 0);
  Common::StoreLE32(guid + 12, index);
}

bool PointInTimeInfoCompareByTime(const PointInTimeInfo& a, const PointInTimeInfo& b) { return a.time < b.time; }

// ---------------------------------------------------------------------------
// The read-only side.

ServicePartitionRO::ServicePartitionRO(const char* password) : m_password(password ? password : "") {}

ServicePartitionRO::~ServicePartitionRO() {
  // The password is a secret: leave nothing of it in freed memory.
  std::fill(m_password.begin(), m_password.end(), '\0');
}

bool ServicePartitionRO::GetStorageIndex(unsigned int type, unsigned int& storage) {
  if (type > 1) return false;
  storage = type;
  return true;
}

bool ServicePartitionRO::GetArchiveType(unsigned int storage, unsigned int& type) {
  if (storage > 1) return false;
  type = storage;
  return true;
}

ArchiveStorage* ServicePartitionRO::Storage(unsigned int type) {
  unsigned int storage = 0;
  return GetStorageIndex(type, storage) ? &m_storages[storage] : nullptr;
}

unsigned int ServicePartitionRO::NewestArchiveIndex(unsigned int type) const {
  unsigned int storage = 0;
  return GetStorageIndex(type, storage) ? m_newest[storage] : 0;
}

bool ServicePartitionRO::Scan(rio_dir* directory) {
  if (!directory) return false;
  std::unique_ptr<i_dir::iterator> it(directory->GetIterator());
  if (!it) {
    directory->ClearError();
    return false;
  }
  for (; !it->IsErrorPending(); it->Next()) {
    const std::unique_ptr<VolumeInfo> info = VolumeInfo::Create(it->FileName());
    if (!info) continue;
    if (ArchiveStorage* storage = Storage(info->type)) storage->AddVolumeInfo(*info);
  }
  UpdateLastArchiveIndexes();
  return true;
}

void ServicePartitionRO::UpdateLastArchiveIndexes() {
  for (unsigned int s = 0; s < 2; ++s) {
    ArchiveStorage& storage = m_storages[s];
    if (storage.Empty()) {
      m_newest[s] = 0;
      continue;
    }
    LastArchiveFinder finder;
    storage.ForEachArchive(finder, 0);
    const unsigned int first = finder.values[0], last = finder.values[1];
    const unsigned int gapStart = finder.values[2], gap = finder.values[3];
    // A gap inside the numbers wider than the way round from the highest to
    // the lowest means the numbering has wrapped: the newest is before it.
    m_newest[s] = first + VolumeInfo::kMaxArchiveCount - last < gap ? gapStart : last;
  }
}

bool ServicePartitionRO::GetIncrementBounds(ArchiveStorage& storage, const MapKeyProxy& archive,
                                            unsigned int& first, unsigned int& last) const {
  IncrementChecker checker;
  storage.ForEachIncrement(archive, checker, 0);
  if (checker.numbers.empty()) return false;
  first = last = checker.numbers[0];
  if (checker.numbers[0] > 1) return false;
  if (checker.numbers.size() >= 2 && checker.numbers[1] == 2) last = 2;
  if (checker.numbers.size() >= 3 && checker.numbers[2] == storage.GetIncrementCount(archive))
    last = checker.numbers[2];
  return true;
}

void ServicePartitionRO::EnumImages(rio_dir* directory, unsigned int type, std::vector<PointInTimeInfo>& list) {
  ArchiveStorage* storage = Storage(type);
  if (!directory || !storage) return;
  ArchiveIndexesExtractor extractor;
  storage->ForEachArchive(extractor, NewestArchiveIndex(type) + 1);
  for (const std::unique_ptr<MapKeyProxy>& archive : extractor.handles) {
    unsigned int first = 0, last = 0;
    if (!GetIncrementBounds(*storage, *archive, first, last)) continue;
    if (last > servpart_cpp::kLargestLastVolume) last = first;
    std::unique_ptr<VolumeInfo> volume = storage->GetVolumeInfo(archive->ArchiveIndex(), last);
    if (!volume) continue;
    Common::Error error;
    std::unique_ptr<ri_file> opened(
        backupmedia::OpenMultiFileArchive(directory, volume->GetName().c_str(), nullptr, error, true));
    if (!opened && first != last) {
      volume = storage->GetVolumeInfo(archive->ArchiveIndex(), first);
      if (!volume) continue;
      error = Common::Error();
      opened.reset(backupmedia::OpenMultiFileArchive(directory, volume->GetName().c_str(), nullptr, error, true));
    }
    if (opened) EnumIncrements(std::move(opened), *volume, list);
  }
}

void ServicePartitionRO::EnumImages(rio_dir* directory, std::vector<PointInTimeInfo>& list) {
  EnumImages(directory, kHiddenImageArchive, list);
  EnumImages(directory, kHiddenFileArchive, list);
}

void ServicePartitionRO::EnumIncrements(std::unique_ptr<ri_file> archive, const VolumeInfo& volume,
                                        std::vector<PointInTimeInfo>& list) const {
  if (!archive || volume.type > 1) return;
  // The archive's own number names its points within the partition; asked
  // before a reader takes the archive over.
  backupmedia::volume_ioctl request;
  request.code = backupmedia::kIoctlArchiveTime;
  archive->IOCTL(request);
  const bool haveArchiveId = !archive->IsErrorPending();
  archive->ClearError();
  const unsigned long long archiveId = request.second;

  // The writer keyed the archive with the whole UTF-16 password, so the
  // UTF-8 form is decoded here, never widened byte by byte.
  Common::WString password = Common::Utf8ToWString(m_password);
  struct Wipe {
    Common::WString& text;
    ~Wipe() { std::fill(text.begin(), text.end(), 0); }
  } wipe{password};

  const Common::WString name = volume.GetName();
  auto add = [&](unsigned int index, unsigned long long time, const unsigned char* uniqueId, unsigned int kind,
                 const Common::WString& description) {
    PointInTimeInfo info;
    info.type = volume.type;
    servpart_cpp::CopyName(name, info.volumeName);
    info.index = index;
    info.time = time;
    if (uniqueId) std::memcpy(info.uniqueId, uniqueId, 16);
    info.kind = kind;
    info.description = description;
    if (haveArchiveId)
      PointInTimeInfo::GenerateGUIDForHiddenArchive(archiveId, index, info.hiddenGuid);
    else
      std::memcpy(info.hiddenGuid, info.uniqueId, 16);
    list.push_back(std::move(info));
  };

  if (volume.type == kHiddenImageArchive) {
    resizer::BackupImageReader* made = nullptr;
    const Common::Error created = resizer::BackupImageReader::Create(archive.release(), made);
    std::unique_ptr<resizer::BackupImageReader> reader(made);
    if (created.Failed() || !reader) return;
    if (Crypto::SetPassword(*reader, password).Failed()) return;
    for (unsigned int i = 0; i < reader->GetImagesCount(); ++i) {
      if (reader->GetImageType(i) != 1) continue;
      unsigned int kind = 0;
      switch (reader->GetBackupType(i)) {
        case 2: kind = 1; break;
        case 3: kind = 3; break;
        case 1: kind = 2; break;
        default: kind = 0; break;
      }
      add(i, reader->GetImageTime(i), reader->GetImageUniqueID(i), kind, reader->GetImageDescription(i));
    }
    return;
  }

  std::unique_ptr<FileBackupReader> reader;
  if (FileBackupReader::Create(archive, reader).Failed() || !reader) return;
  if (Crypto::SetPassword(*reader, password).Failed()) return;
  const unsigned int count = reader->GetPitCount();
  for (unsigned int i = 1; i <= count; ++i) {
    const unsigned int type = reader->GetPitType(i);
    const unsigned int kind = type == 1 ? 1 : type == 2 ? 2 : 0;
    const long long milliseconds = reader->GetPitTime(i);
    const unsigned long long seconds = milliseconds > 0 ? static_cast<unsigned long long>(milliseconds / 1000) : 0;
    const FileBackupReader::Guid id = reader->GetPitID(i);
    add(i, seconds, id.Bytes(), kind, reader->GetDescription(i));
  }
}

// ---------------------------------------------------------------------------
// The writing side.

ServicePartition::ServicePartition(rio_dir* directory, const char* password) : ServicePartitionRO(password) {
  if (directory) {
    m_dir.reset(directory->OpenDir(servpart_cpp::kDotName));
    directory->ClearError();
  }
}

ServicePartition::~ServicePartition() = default;

void ServicePartition::Release() {
  if (--m_uses == 0) delete this;
}

ri_file* ServicePartition::OpenArchive(const unsigned short* volumeName) {
  if (!m_dir || !volumeName) return nullptr;
  Common::Error error;
  return backupmedia::OpenMultiFileArchive(m_dir.get(), volumeName, nullptr, error, true);
}

o_file* ServicePartition::CreateArchive(unsigned int type) {
  ArchiveStorage* storage = Storage(type);
  if (!storage || !m_dir) return nullptr;
  unsigned int index = NewestArchiveIndex(type);
  if (storage->GetArchiveIndexProxy(index)) index = (index + 1) % VolumeInfo::kMaxArchiveCount;
  m_newest[type] = index;
  const std::unique_ptr<VolumeInfo> volume = VolumeInfo::Create(type, index, 0);
  // A number still held by a first volume means the ring is full up to
  // here; that archive is left alone.
  if (!volume || !storage->AddVolumeInfo(*volume)) return nullptr;
  AddRef();
  auto* callback = new WriteCallback(this, type, index);
  return CreateMultiFileArchive(m_dir.get(), volume->GetName().c_str(), callback, servpart_cpp::SafenookVolumeParameters());
}

rio_file* ServicePartition::AppendArchive(unsigned int type) {
  ArchiveStorage* storage = Storage(type);
  if (!storage || !m_dir) return nullptr;
  const unsigned int index = NewestArchiveIndex(type);
  const std::unique_ptr<MapKeyProxy> archive = storage->GetArchiveIndexProxy(index);
  if (!archive) return nullptr;
  unsigned int first = 0, last = 0;
  if (!GetIncrementBounds(*storage, *archive, first, last)) return nullptr;
  const std::unique_ptr<VolumeInfo> lastVolume = storage->GetVolumeInfo(index, last);
  if (!lastVolume) return nullptr;
  Common::Error error;
  AddRef();
  rio_file* appender =
      AppendMultiFileArchive(m_dir.get(), lastVolume->GetName().c_str(), nullptr, new WriteCallback(this, type, index),
                             servpart_cpp::SafenookVolumeParameters(), error, true);
  if (!appender && first != last) {
    const std::unique_ptr<VolumeInfo> firstVolume = storage->GetVolumeInfo(index, first);
    if (!firstVolume) return nullptr;
    error = Common::Error();
    AddRef();
    appender = AppendMultiFileArchive(m_dir.get(), firstVolume->GetName().c_str(), nullptr,
                                      new WriteCallback(this, type, index), servpart_cpp::SafenookVolumeParameters(), error, true);
  }
  return appender;
}

bool ServicePartition::DeleteVolumes(ArchiveStorage& storage, const MapKeyProxy& archive) {
  IncrementRemover remover(m_dir.get());
  storage.ForEachIncrement(archive, remover, 0);
  // Whatever stayed behind is seen as an archive again by the next scan.
  storage.RemoveArchive(archive);
  return true;
}

bool ServicePartition::Cleanup(unsigned int type, unsigned int writtenIndex) {
  std::vector<PointInTimeInfo> points;
  EnumImages(m_dir.get(), points);
  // Each pass either deletes or leaves out the archive being written, so
  // two passes settle it.
  for (int pass = 0; pass < 2; ++pass) {
    if (points.empty()) return false;
    const auto oldest = std::min_element(points.begin(), points.end(), PointInTimeInfoCompareByTime);
    const std::unique_ptr<VolumeInfo> volume = VolumeInfo::Create(oldest->volumeName);
    if (!volume) return false;
    ArchiveStorage* storage = Storage(volume->type);
    if (!storage) return false;
    if (volume->type == type && volume->archiveIndex == writtenIndex) {
      // Never the archive under its own writer, even when a clock set back
      // makes its points the oldest.
      points.erase(std::remove_if(points.begin(), points.end(),
                                  [&](const PointInTimeInfo& p) {
                                    const std::unique_ptr<VolumeInfo> v = VolumeInfo::Create(p.volumeName);
                                    return v && v->type == type && v->archiveIndex == writtenIndex;
                                  }),
                   points.end());
      continue;
    }
    const std::unique_ptr<MapKeyProxy> archive = storage->GetArchiveIndexProxy(volume->archiveIndex);
    if (!archive) return false;
    return DeleteVolumes(*storage, *archive);
  }
  return false;
}

WriteCallback::WriteCallback(ServicePartition* partition, unsigned int type, unsigned int archiveIndex)
    : m_partition(partition), m_type(type), m_archiveIndex(archiveIndex) {}

WriteCallback::~WriteCallback() {
  if (m_partition) m_partition->Release();
}

void WriteCallback::Process() {
  if (error.IsSuccess()) return;
  const unsigned int code = error.GetCode();
  if ((code == File::kDiskFull || code == File::kCreateError) && m_partition &&
      m_partition->Cleanup(m_type, m_archiveIndex)) {
    Reset();
    error = Common::Error();
    return;
  }
  // The writer takes go-on as leave to try again: with no room made, that
  // would try for ever. The error stands and ends the write.
  answer = kCancel;
}

bool IncrementRemover::Visit(const VolumeInfo& volume) {
  if (!m_dir) return false;
  m_dir->Remove(volume.GetName().c_str());
  const Common::Error error = m_dir->GetError();
  return error.IsSuccess() || error.GetCode() == File::kNotFound;
}

// ---------------------------------------------------------------------------
// The free functions.

void EnumImagesOnServicePartition(rio_dir* directory, unsigned int type, std::vector<PointInTimeInfo>& list,
                                  const char* password) {
  list.clear();
  ServicePartitionRO partition(password);
  if (partition.Scan(directory)) partition.EnumImages(directory, type, list);
}

void EnumImagesOnServicePartition(rio_dir* directory, std::vector<PointInTimeInfo>& list, const char* password) {
  EnumImagesOnServicePartition(directory, kHiddenImageArchive, list, password);
}

unsigned int GetIndexForHiddenArchiveGUID(const unsigned char guid[16], const std::vector<PointInTimeInfo>& list,
                                          bool* found) {
  for (const PointInTimeInfo& point : list) {
    if (std::memcmp(point.hiddenGuid, guid, 16) == 0) {
      if (found) *found = true;
      return point.index;
    }
  }
  if (found) *found = false;
  return 0;
}

unsigned int GetIndexForHiddenArchiveGUID(const unsigned char guid[16], rio_dir* directory, unsigned int type,
                                          const char* password, bool* found) {
  std::vector<PointInTimeInfo> list;
  EnumImagesOnServicePartition(directory, type, list, password);
  return GetIndexForHiddenArchiveGUID(guid, list, found);
}

void GetRealGUIDForHiddenArchive(const unsigned char guid[16], rio_dir* directory, unsigned int type,
                                 const char* password, unsigned char out[16]) {
  std::memset(out, 0, 16);
  std::vector<PointInTimeInfo> list;
  EnumImagesOnServicePartition(directory, type, list, password);
  for (const PointInTimeInfo& point : list) {
    if (std::memcmp(point.hiddenGuid, guid, 16) == 0) {
      std::memcpy(out, point.uniqueId, 16);
      return;
    }
  }
}

ri_file* OpenArchiveForRestore(rio_dir* directory, const PointInTimeInfo& point) {
  auto* partition = new ServicePartition(directory);
  ri_file* reader = partition->OpenArchive(point.volumeName);
  partition->Release();
  return reader;
}

o_file* OpenArchiveForBackup(rio_dir* directory, unsigned int type, bool& append) {
  auto* partition = new ServicePartition(directory);
  if (!partition->Scan()) {
    partition->Release();
    return nullptr;
  }
  if (append) {
    if (rio_file* appender = partition->AppendArchive(type)) {
      partition->Release();
      return appender;
    }
    append = false;
  }
  o_file* writer = partition->CreateArchive(type);
  partition->Release();
  return writer;
}

BackupImageBuilder* BackupToServicePartition(rio_dir* directory, unsigned int type, bool append) {
  auto* partition = new ServicePartition(directory);
  if (!partition->Scan()) {
    partition->Release();
    return nullptr;
  }
  BackupImageBuilder* builder = nullptr;
  if (append) {
    if (rio_file* appender = partition->AppendArchive(type)) {
      // The builder owns the appender from here on, also when it fails.
      if (BackupImageBuilder::Append(appender, builder).Failed()) {
        delete builder;
        builder = nullptr;
      }
      if (builder && Crypto::SetPassword(*builder, Common::WString()).Failed()) {
        delete builder;
        builder = nullptr;
      }
    }
  }
  if (!builder) {
    if (o_file* writer = partition->CreateArchive(type)) {
      if (BackupImageBuilder::Create(writer, builder).Failed()) {
        delete builder;
        builder = nullptr;
      }
    }
  }
  partition->Release();
  if (builder) builder->SetServicePartitionMode(true);
  return builder;
}

BackupImageBuilder* BackupToServicePartition(rio_dir* directory, bool append) {
  return BackupToServicePartition(directory, kHiddenImageArchive, append);
}

}  // namespace DaProcessor
