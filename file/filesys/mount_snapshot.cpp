// Snapshot mounts: the partitions of one call are snapshotted together,
// their bitmaps made in one pass, and each snapshot is mounted by a driver
// of its own that owns the partition image (and with it the snapshot).

#include <algorithm>
#include <memory>
#include <vector>

#include "common/text.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/vol_handler.h"
#include "file/enum_mount_points.h"
#include "file/file.h"
#include "file/file_error.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/mount_handler.h"
#include "resizer/snapshot_bitmap.h"

namespace mount_snapshot_cpp { namespace {

using ustring = std::basic_string<unsigned short>;

// Volume flag of a volume that may be snapshotted only with one of the
// control bits 0x388.
constexpr unsigned int kVolumeNeedsPermission = 0x8;
constexpr unsigned int kPermissionControls = 0x388;

Common::Error Unsupported(unsigned long long location) {
  return Common::Error(location, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

// Opens a snapshot's internal path through the operating system; this
// platform has no such path.
rio_dir* OpenNativeSnapshotRoot(const ustring&, std::shared_ptr<VirtualPartitionImage>) { return nullptr; }

struct SnapshotRecord {
  FileSystemParams* entry = nullptr;
  holder* partition = nullptr;
  Fdisk::SnapshotVolume* snapshot = nullptr;
  VirtualPartitionImage* image = nullptr;
  rio_dir* root = nullptr;
  ustring internalPath;

  SnapshotRecord() = default;
  SnapshotRecord(const SnapshotRecord&) = delete;
  SnapshotRecord& operator=(const SnapshotRecord&) = delete;
  SnapshotRecord(SnapshotRecord&&) = default;
  ~SnapshotRecord() {
    delete root;
    delete image;
    delete snapshot;
  }
};

} }  // namespace mount_snapshot_cpp

Common::Error MountFileSystemFunction::MountSnapshot(FileSystemParams* partitions, unsigned int count,
                                                     const MountSnapshotParams& params) {
  if (partitions == nullptr || count == 0) return mount_snapshot_cpp::Unsupported(COMMON_LOCATION);
  {
    std::vector<unsigned int> ids;
    ids.reserve(count);
    for (unsigned int i = 0; i < count; ++i) ids.push_back(partitions[i].partitionId);
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return mount_snapshot_cpp::Unsupported(COMMON_LOCATION);
  }
  if (m_function == nullptr) return mount_snapshot_cpp::Unsupported(COMMON_LOCATION);

  try {
    FileSystemMountHandler::NewHandler scope;
    Common::ScopedLock<Common::StaticMutex> lock(FileSystemMountHandler::GlobalMountLock());
    std::vector<mount_snapshot_cpp::SnapshotRecord> records;
    records.reserve(count);
    std::vector<SnapshotVolumeParams> volumes(count);

    for (unsigned int i = 0; i < count; ++i) {
      holder* h = GetOrigHolderById(partitions[i].partitionId);
      if (h == nullptr) return mount_snapshot_cpp::Unsupported(COMMON_LOCATION);
      vol_handler* volume = h->GetVolHandler();
      if (volume == nullptr || volume->GetHandle() == 0) return mount_snapshot_cpp::Unsupported(COMMON_LOCATION);
      unsigned int flags = 0;
      const Common::Error got = volume->VolGetFlags(flags);
      if (got.GetCode() != 0) return got;
      if ((flags & mount_snapshot_cpp::kVolumeNeedsPermission) != 0 && (params.controlFlags & mount_snapshot_cpp::kPermissionControls) == 0)
        return mount_snapshot_cpp::Unsupported(COMMON_LOCATION);
      mount_snapshot_cpp::SnapshotRecord& record = records.emplace_back();
      record.entry = &partitions[i];
      record.partition = h;
      record.snapshot = volume->CreateSnapshot();
      if (record.snapshot == nullptr) return mount_snapshot_cpp::Unsupported(COMMON_LOCATION);
      // The open-file list is a hint for the backup: a volume that has none
      // is snapshotted all the same.
      if (partitions[i].openFiles != nullptr) (void)GetVolumeOpenFiles(record.snapshot, partitions[i].openFiles);
      if (params.vssParams != nullptr) {
        const Common::Error set = record.snapshot->SetVssParams(*params.vssParams);
        if (set.GetCode() != 0) return set;
      }
      const Common::Error controlled = record.snapshot->Control(params.controlFlags);
      if (controlled.GetCode() != 0) return controlled;
      volumes[i].Volume = record.snapshot;
    }

    InitBitmapParams bitmap;
    bitmap.CandidateTypes = TypeMask();
    bitmap.ExcludePagefiles = params.bitmapOption;
    bitmap.Filter = params.filter;
    Common::Error pending = InitSnapshotBitmap(volumes.data(), count, bitmap);
    for (unsigned int i = 0; i < count; ++i) {
      mount_snapshot_cpp::SnapshotRecord& record = records[i];
      if (params.native && pending.GetCode() == 0 && record.snapshot != nullptr) {
        Common::WString path;
        pending = record.snapshot->GetInternalPath(path);
        record.internalPath.assign(path.begin(), path.end());
      }
      // The initialisation may have taken the snapshot into the image.
      if (volumes[i].Volume == nullptr) record.snapshot = nullptr;
      record.image = volumes[i].Image;
      volumes[i].Image = nullptr;
    }
    if (pending.GetCode() != 0) return pending;

    for (mount_snapshot_cpp::SnapshotRecord& record : records) {
      if (record.image == nullptr) return mount_snapshot_cpp::Unsupported(COMMON_LOCATION);
      if (params.native) {
        std::shared_ptr<VirtualPartitionImage> image(record.image);
        record.image = nullptr;
        record.root = mount_snapshot_cpp::OpenNativeSnapshotRoot(record.internalPath, image);
        if (record.root == nullptr) return mount_snapshot_cpp::Unsupported(COMMON_LOCATION);
        continue;
      }
      FileSystemMountHandler* handler =
          m_function(record.image, 0, record.image->GetMaxAbsSector() + 1, GetComputerId(record.partition), nullptr,
                     record.image->Bitmap(), static_cast<unsigned long>(record.image->BitmapSize()));
      if (handler == nullptr) return mount_snapshot_cpp::Unsupported(COMMON_LOCATION);
      // The driver owns the image from here on, and is never shared.
      handler->SetMountFlags(handler->MountFlags() | FileSystemMountHandler::kMountOwnsDisk);
      record.image = nullptr;
      handler->AddRef();
      try {
        record.root = handler->GetRootDir();
      } catch (...) {
        handler->Release();
        throw;
      }
      handler->Release();
      if (record.root == nullptr) return mount_snapshot_cpp::Unsupported(COMMON_LOCATION);
    }

    for (mount_snapshot_cpp::SnapshotRecord& record : records) {
      record.entry->root = record.root;
      record.root = nullptr;
    }
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

rio_dir* MountFileSystemFunction::MountSnapshot(unsigned int partitionId, bool bitmapOption,
                                                unsigned int controlFlags, std::set<mount_snapshot_cpp::ustring>* openFiles,
                                                Common::Error* failure) {
  FileSystemParams one;
  one.partitionId = partitionId;
  one.openFiles = openFiles;
  MountSnapshotParams params;
  params.bitmapOption = bitmapOption;
  params.controlFlags = controlFlags;
  const Common::Error made = MountSnapshot(&one, 1, params);
  if (failure != nullptr) *failure = made;
  if (made.GetCode() == 0) return one.root;

  // Without a snapshot the volume must be taken from the system; that is
  // done only for a volume the system has mounted nowhere.
  holder* h = GetOrigHolderById(partitionId);
  vol_handler* volume = h != nullptr ? h->GetVolHandler() : nullptr;
  if (volume != nullptr) {
    const unsigned short* path = nullptr;
    if (volume->VolGetPath(path).IsSuccess() && path != nullptr && *path != 0) {
      Common::EventField fields[2] = {
          {"partition_id", Common::LongULongVariant(partitionId)},
          {"path", Common::StringVariant(path)},
      };
      Common::Event(Common::kEventWarning, File::kModule, Common::GetErrorCode(File::kDeviceBusy),
                    TEXT_FILESYS_SNAPSHOT_VOLUME_IN_USE, fields, 2);
      Common::CleanEventVariant(fields[1].value);
      return nullptr;
    }
  }
  return Mount(partitionId, MountMode::DriverOnly);
}
