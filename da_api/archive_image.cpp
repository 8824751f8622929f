#include "da_api/archive_image.h"

#include "common/text_table.h"
#include "da_api/da_errors.h"
#include "resizer/backup/image_reader.h"
#include "resizer/parameters.h"
#include "resizer/snapshot_bitmap.h"

namespace archive_image_cpp { namespace {

Common::Error NoReader(unsigned long long location) {
  return Common::Error(location, DaError::kNoObject, TEXT_FDISK_ERROR_ABSENCE_NO_OBJECT);
}

} }  // namespace archive_image_cpp

std::unique_ptr<Fdisk::SimpleDisk> OpenArchivePartition(resizer::BackupImageReader* reader, unsigned int index,
                                                        Common::Error& error) {
  if (!reader) {
    error = archive_image_cpp::NoReader(COMMON_LOCATION);
    return nullptr;
  }
  VirtualPartitionImage* image = nullptr;
  error = reader->GetVirtualPartition(index, image);
  if (error.Failed()) return nullptr;
  return std::unique_ptr<Fdisk::SimpleDisk>(image);
}

std::unique_ptr<Fdisk::SimpleDisk> OpenArchiveDisk(resizer::BackupImageReader* reader, unsigned int index,
                                                   Common::Error& error) {
  if (!reader) {
    error = archive_image_cpp::NoReader(COMMON_LOCATION);
    return nullptr;
  }
  std::unique_ptr<Fdisk::SimpleDisk> disk(reader->GetVirtualDisk(index, error));
  if (!disk && error.IsSuccess()) error = archive_image_cpp::NoReader(COMMON_LOCATION);
  return disk;
}

Common::Error RestoreArchivePartition(resizer::BackupImageReader* reader, unsigned int index,
                                      PartitionParameters& target, const FormatParameters& format) {
  if (!reader) return archive_image_cpp::NoReader(COMMON_LOCATION);
  return reader->RestorePartition(index, target, format);
}

Common::Error CheckArchivePartition(resizer::BackupImageReader* reader, unsigned int index,
                                    PartitionParameters& params) {
  if (!reader) return archive_image_cpp::NoReader(COMMON_LOCATION);
  return reader->CheckPartition(index, params);
}
