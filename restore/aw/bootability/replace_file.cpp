#include "restore/aw/bootability/replace_file.h"

#include <memory>

#include "common/text_table.h"
#include "file/file_error.h"

namespace RestoreAnywhere {

const char kTemporarySuffix[] = ".kestrom-new";

namespace replace_file_cpp { namespace {

Common::Error WriteTemporary(rio_dir& directory, const Common::WString& temporary, const std::string& text) {
  std::unique_ptr<rio_file> file(directory.Create(temporary.c_str(), false, nullptr));
  if (!file) {
    Common::Error error = directory.GetError();
    return error.Failed() ? error : Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_OPEN_ERROR);
  }
  unsigned long done = 0;
  if (!text.empty()) file->Write(text.data(), static_cast<unsigned long>(text.size()), done);
  if (file->IsErrorPending()) return file->GetError();
  if (done < text.size()) return Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL);
  file->Flush();
  if (file->IsErrorPending()) return file->GetError();
  return {};
}

} }  // namespace replace_file_cpp

Common::Error ReplaceFile(rio_dir& directory, const Common::WString& name, const std::string& text) {
  unsigned int mode = 0;
  unsigned int uid = 0;
  unsigned int gid = 0;
  bool haveOwner = false;
  if (std::unique_ptr<i_dir::iterator> entry(directory.GetIterator(name.c_str())); entry && !entry->IsErrorPending()) {
    mode = entry->UnixPermissions();
    uid = entry->OwnerID();
    gid = entry->GroupID();
    haveOwner = !entry->IsErrorPending();
  }
  (void)directory.GetError();  // an entry that cannot be listed only keeps the defaults

  // The new text is written beside the old one, which is freed only after:
  // a volume without room for it is refused before the temporary file is
  // made, since a write refused half way leaves the folder's times, entry
  // and inode slot changed. A volume that does not tell its room is tried.
  long long total = 0, free = 0, available = 0;
  directory.GetDriveSize(total, free, available);
  (void)directory.GetError();
  if (total > 0 && available >= 0 && static_cast<unsigned long long>(available) < text.size())
    return Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL);

  const Common::WString temporary = name + Common::Utf8ToWString(kTemporarySuffix);
  auto dropTemporary = [&] {
    directory.Remove(temporary.c_str());
    (void)directory.GetError();  // the answer is the write's error, not this one
  };
  if (Common::Error error = replace_file_cpp::WriteTemporary(directory, temporary, text); error.Failed()) {
    dropTemporary();
    return error;
  }
  if (haveOwner) {
    directory.SetUnixPermissions(temporary.c_str(), mode & 07777u);
    directory.SetUnixOwner(temporary.c_str(), uid, gid);
    Common::Error error = directory.GetError();
    // A directory that keeps no Unix rights has nothing to keep.
    if (error.Failed() && error.GetCode() != File::kUnsupported) {
      dropTemporary();
      return error;
    }
  }
  directory.Remove(name.c_str());
  if (Common::Error error = directory.GetError(); error.Failed()) {
    dropTemporary();
    return error;
  }
  // From here the old file is gone: a refused rename leaves the whole new
  // text under its temporary name rather than nothing.
  directory.Rename(temporary.c_str(), name.c_str());
  return directory.GetError();
}

}  // namespace RestoreAnywhere
