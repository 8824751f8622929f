#include "backup/volume_info.h"

#include <memory>
#include <vector>

#include "backup/archive_name.h"
#include "backup/volume_format.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace volume_info_cpp { namespace {

Common::Error TakeOrDefault(file_object* object, unsigned int code) {
  Common::Error e = object->GetError();
  if (e.IsSuccess()) e = Common::Error(COMMON_LOCATION, code, File::ErrorText(code));
  return e;
}

unsigned int GenerationOf(unsigned int magic) {
  if (magic == backupmedia::kVolumeMagicGen1) return 1;
  if (magic == backupmedia::kVolumeMagicGen2) return 2;
  return 3;
}

} }  // namespace volume_info_cpp

Common::Error GetArchiveVolumeInfo(ri_dir* dir, const unsigned short* name, ArchiveVolumeInfo& info) {
  using namespace backupmedia;
  std::unique_ptr<ri_file> file(dir->OpenI(name, false));
  if (!file) return volume_info_cpp::TakeOrDefault(dir, File::kNotFound);
  if (file->IsErrorPending()) return file->GetError();
  TapeBackupVolumeHeader header{};
  if (Common::Error e = ReadVolumeHeader(file.get(), header); e.Failed()) return e;
  std::vector<BackupVolumeLink> links;
  unsigned int isLast = 0;
  Common::Error e = CheckLastVolume(file.get(), header.archiveId, header.volumeId, header.volumeNumber, links);
  if (e.IsSuccess())
    isLast = 1;
  else if (e.GetCode() != File::kNotLastVolume)
    return e;

  unsigned long long time = 0;
  const unsigned short* fileName = name;
  std::unique_ptr<ri_dir> parent(dir->OpenDirOfFile(fileName));
  dir->ClearError();
  if (parent && !parent->IsErrorPending()) {
    std::unique_ptr<i_dir::iterator> entry(parent->GetIterator(fileName));
    if (entry && !entry->IsErrorPending()) time = static_cast<unsigned long long>(entry->ModificationTime());
  }
  info.generation = volume_info_cpp::GenerationOf(header.magic);
  info.volumeNumber = header.volumeNumber;
  info.archiveId = header.archiveId;
  info.volumeId = header.volumeId;
  info.isLast = isLast;
  info.modificationTime = time;
  return Common::Error();
}

Common::Error GetMultiFileArchiveBaseName(ri_dir* dir, unsigned short* name, unsigned int& volumeNumber) {
  using namespace backupmedia;
  const unsigned short* p = name;
  std::unique_ptr<ri_dir> d(dir->OpenDirOfFile(p));
  if (!d) return volume_info_cpp::TakeOrDefault(dir, File::kNotFound);
  dir->ClearError();
  unsigned short* fileName = name + (p - name);
  ArchiveNameGenerator names(fileName);
  std::unique_ptr<ri_file> file(d->OpenI(names.GetName(0), false));
  if (!file) return volume_info_cpp::TakeOrDefault(d.get(), File::kNotFound);
  TapeBackupVolumeHeader header{};
  if (Common::Error e = ReadVolumeHeader(file.get(), header); e.Failed()) return e;
  const unsigned int n = header.volumeNumber;

  unsigned int k = 0;
  if (names.StripOutIndex(n, d.get())) {
    if (header.magic == kVolumeMagicGen1) {
      std::vector<BackupVolumeLink> links;
      if (CheckLastVolume(file.get(), header.archiveId, header.volumeId, n, links).IsSuccess()) k = n;
    } else if (n == 1) {
      // name1.ext is the base name itself when name12.ext is its volume 2.
      ArchiveNameGenerator asBase(fileName);
      std::unique_ptr<ri_file> second(d->OpenI(asBase.GetName(2), false));
      d->ClearError();
      TapeBackupVolumeHeader other{};
      if (second && ReadVolumeHeader(second.get(), other).IsSuccess() &&
          other.archiveId == header.archiveId && other.volumeNumber == 2)
        k = 1;
    }
  }
  volumeNumber = n;
  const unsigned short* base = names.GetName(k);
  std::size_t i = 0;
  for (; base[i]; ++i) fileName[i] = base[i];
  fileName[i] = 0;
  return Common::Error();
}
