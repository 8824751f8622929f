#include "processor/backup/pits_browser.h"

#include "processor/backup/file_backup_reader.h"
#include "processor/backup/image_archive.h"

namespace DaProcessor {

Processor::Browser::Iterator* PitsBrowser::_CreateIterator(Processor::Interface* parent) {
  if (!parent) return nullptr;
  const Processor::AutoRef<ImageArchive> archive(parent->_QueryInterface(ImageArchive::InterfaceId));
  if (!archive || archive->GetArchiveType() != ImageArchive::kFileArchive) return nullptr;
  ImageStream* stream = archive->GetImageStream();
  FileBackupReader* reader = stream ? stream->GetFileReader() : nullptr;
  return reader ? reader->GetPitIterator().release() : nullptr;
}

}  // namespace DaProcessor
