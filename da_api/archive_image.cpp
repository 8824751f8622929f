#include "da_api/archive_image.h"

#include <new>

#include "common/sync.h"
#include "common/text_table.h"
#include "fdisk/classic_errors.h"
#include "resizer/backup/image_reader.h"
#include "resizer/backup/image_stream.h"
#include "resizer/bitmap.h"
#include "resizer/errors.h"
#include "resizer/parameters.h"

std::unique_ptr<Fdisk::SimpleDisk> OpenArchivePartition(resizer::BackupImageReader* reader, unsigned int index,
                                                        Common::Error& error) {
  error = Common::Error();
  if (!reader) return nullptr;
  resizer::NewHandler handler;
  // Streams of one archive share the reader's mutex around every archive
  // access; building one takes it too.
  Common::ScopedLock<Mutex> lock(reader->GetMutex());
  PartitionParameters params;
  ExtraPartitionParameters extra;
  resizer::PartitionPositions positions;
  try {
    error = reader->GetPartitionImageParameters(index, params, extra, positions);
    FreeExtraPartitionParameters(extra);
    if (error.Failed()) return nullptr;
    resizer::Bitmap bitmap;
    if (positions.filterBitmap.size != 0) reader->LoadBitmap(positions.filterBitmap, bitmap);
    std::unique_ptr<resizer::ImageStream> stream(reader->OpenStream(positions.map, params.FSSize));
    return std::unique_ptr<Fdisk::SimpleDisk>(
        resizer::SafeImageStream::Create(std::move(stream), reader->GetMutex(), bitmap));
  } catch (const Common::Error& e) {
    error = e;
  }
  return nullptr;
}

std::unique_ptr<Fdisk::SimpleDisk> OpenArchiveDisk(resizer::BackupImageReader*, unsigned int) {
  // The reader serves stored disks through its own stream, not yet here.
  return nullptr;
}

Common::Error RestoreArchivePartition(resizer::BackupImageReader* reader, unsigned int, PartitionParameters&,
                                      const FormatParameters&) {
  if (!reader)
    return Common::Error(COMMON_LOCATION, ClassicError::kNotImplemented, TEXT_FDISK_ERROR_COMMON_NOT_IMPLEMENTED);
  return Common::Error(COMMON_LOCATION, ClassicError::kNotImplemented, TEXT_FDISK_ERROR_COMMON_NOT_IMPLEMENTED);
}
