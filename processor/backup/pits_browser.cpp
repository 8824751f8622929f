#include "processor/backup/pits_browser.h"

#include <vector>

#include "processor/backup/backup_place.h"
#include "processor/backup/file_backup_reader.h"
#include "processor/backup/image_archive.h"
#include "processor/backup/image_pits.h"
#include "processor/backup/service_partition.h"
#include "processor/diskadm/computer.h"

namespace DaProcessor {

Processor::Browser::Iterator* PitsBrowser::_CreateIterator(Processor::Interface* parent) {
  if (!parent) return nullptr;
  const Processor::AutoRef<ImageArchive> archive(parent->_QueryInterface(ImageArchive::InterfaceId));
  if (archive) {
    ImageStream* stream = archive->GetImageStream();
    if (archive->GetArchiveType() == ImageArchive::kFileArchive) {
      FileBackupReader* reader = stream ? stream->GetFileReader() : nullptr;
      return reader ? reader->GetPitIterator().release() : nullptr;
    }
    if (archive->IsArchiveOnHidden()) {
      const Processor::AutoRef<BackupPlace> place = stream ? stream->GetPlace() : Processor::AutoRef<BackupPlace>();
      rio_dir* dir = place ? place->GetRIODir() : nullptr;
      if (!dir) return nullptr;
      Processor::String password;
      // The partition's records are keyed by the password in UTF-8, as the
      // archive itself passes it.
      const std::string text = archive->GetPassword(password) ? password.ToUtf8() : std::string();
      const char* key = text.empty() ? nullptr : text.c_str();
      std::vector<PointInTimeInfo> points, images;
      EnumImagesOnServicePartition(dir, kHiddenFileArchive, points, key);
      EnumImagesOnServicePartition(dir, kHiddenImageArchive, images, key);
      points.insert(points.end(), images.begin(), images.end());
      return new HiddenPitsIteratorRegular(std::move(points));
    }
    // Listing points must never create or append to an archive, so it is
    // opened for reading whatever the operation's own Open does.
    if (archive->GetOpenState() == ImageArchive::kClosed) archive->OpenRead();
    if (archive->GetOpenState() != ImageArchive::kOpened) return nullptr;
    unsigned int pit = 0;
    const unsigned long long computer = archive->GetComputer(pit);
    if (computer == 0) return nullptr;
    return new PitsIteratorRegular(static_cast<unsigned int>(computer));
  }
  const Processor::AutoRef<Archive> computer(parent->_QueryInterface(Archive::InterfaceId));
  if (computer) return new PitsIteratorRegular(computer->GetId());
  return nullptr;
}

}  // namespace DaProcessor
