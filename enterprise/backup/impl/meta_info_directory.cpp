#include "enterprise/backup/impl/meta_info_directory.h"

#include <cstring>

#include "backup/deviceid.h"
#include "backup/volume_ioctl.h"
#include "common/latin_text.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "enterprise/backup/impl/archive_data_impl.h"
#include "enterprise/backup/impl/location_impl.h"
#include "enterprise/file_manager/vfs/vfs_provider.h"
#include "file/file_error.h"

namespace Backup::Impl {

using Common::WString;

namespace meta_info_directory_cpp { namespace {

constexpr unsigned int kCdReaderDrive = 133;
constexpr unsigned int kCdRecorderDrive = 134;
constexpr unsigned int kTapeDrive = 135;

WString TableText(const unsigned short* text) {
  WString out;
  for (; text && *text; ++text) out.push_back(*text);
  return out;
}

// An error other than the end of a listing.
bool HasRealError(file_object* object) {
  return object && object->IsErrorPending() && object->PeekError().GetCode() != File::kEof;
}

[[noreturn]] void Raise(unsigned long long location, unsigned int code, const unsigned short* text,
                        const Common::Error& cause) {
  Common::Error error(location, code, text);
  if (cause.Failed()) error.AddSuberror(cause);
  RaiseLocationError(error);
}

Common::Error TakeError(file_object* object) { return object ? object->GetError() : Common::Error(); }

std::unique_ptr<i_dir> OpenLocalRoot(std::unique_ptr<FileManagement::VFS>& vfs) {
  try {
    vfs = FileManagement::GetVFS(Common::LatinToWString("avfs:/localos"));
  } catch (const Common::Error& error) {
    Raise(COMMON_LOCATION, kFailedToOpenCommonDataDirectoryCode, TEXT_ERROR_FAILED_TO_OPEN_APP_DATA_COMMON_DIRECTORY,
          error);
  }
  std::unique_ptr<i_dir> root = vfs ? vfs->Open() : nullptr;
  if (!root || HasRealError(root.get()))
    Raise(COMMON_LOCATION, kFailedToOpenCommonDataDirectoryCode, TEXT_ERROR_FAILED_TO_OPEN_APP_DATA_COMMON_DIRECTORY,
          TakeError(root.get()));
  return root;
}

// The directory's full path, ending with its separator.
WString FullPathOf(i_dir& dir) {
  const unsigned short* path = dir.FullPath();
  if (HasRealError(&dir)) RaiseLocationError(dir.GetError());
  WString text = path ? WString(path) : WString();
  if (text.empty() || !dir.IsPathSeparator(text.back())) text.push_back(dir.PathSeparator());
  return text;
}

} }  // namespace meta_info_directory_cpp

WString ConvertToFolderName(const std::string& id) {
  WString name;
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'))
      name.push_back(byte);
  }
  return name;
}

std::unique_ptr<i_dir> GetProductCommonDataDirectory() {
  std::unique_ptr<FileManagement::VFS> vfs;
  std::unique_ptr<i_dir> root = meta_info_directory_cpp::OpenLocalRoot(vfs);
  std::unique_ptr<i_dir> common(root->OpenSpecialDir(FILE_TYPE_COMMON_APPDATA));
  if (meta_info_directory_cpp::HasRealError(root.get()) || !common || meta_info_directory_cpp::HasRealError(common.get()))
    meta_info_directory_cpp::Raise(COMMON_LOCATION, kFailedToOpenCommonDataDirectoryCode, TEXT_ERROR_FAILED_TO_OPEN_APP_DATA_COMMON_DIRECTORY,
          meta_info_directory_cpp::HasRealError(root.get()) ? root->GetError() : meta_info_directory_cpp::TakeError(common.get()));
  WString path = meta_info_directory_cpp::FullPathOf(*common);
  path += meta_info_directory_cpp::TableText(TEXT_BRAND_NAME);
  path.push_back(common->PathSeparator());
  path += meta_info_directory_cpp::TableText(TEXT_PRODUCT_SHORT_NAME);
  path.push_back(common->PathSeparator());
  std::unique_ptr<i_dir> product(root->OpenDir(path.c_str()));
  if (meta_info_directory_cpp::HasRealError(root.get()) || !product || meta_info_directory_cpp::HasRealError(product.get()))
    meta_info_directory_cpp::Raise(COMMON_LOCATION, kFailedToOpenCommonDataDirectoryCode, TEXT_ERROR_FAILED_TO_OPEN_APP_DATA_COMMON_DIRECTORY,
          meta_info_directory_cpp::HasRealError(root.get()) ? root->GetError() : meta_info_directory_cpp::TakeError(product.get()));
  return product;
}

std::unique_ptr<i_dir> GetRemovableDriveMetaDirectory(const std::string& id) {
  std::unique_ptr<FileManagement::VFS> vfs;
  std::unique_ptr<i_dir> root = meta_info_directory_cpp::OpenLocalRoot(vfs);
  std::unique_ptr<i_dir> common = GetProductCommonDataDirectory();
  WString path = meta_info_directory_cpp::FullPathOf(*common);
  path += Common::LatinToWString("RemovableDrivesMetaInformation");
  path.push_back(common->PathSeparator());
  const WString folder = ConvertToFolderName(id);
  if (!folder.empty()) {
    path += folder;
    path.push_back(common->PathSeparator());
  }
  std::unique_ptr<i_dir> meta(root->OpenDir(path.c_str()));
  if (!meta_info_directory_cpp::HasRealError(root.get()) && meta && !meta_info_directory_cpp::HasRealError(meta.get()) && IsDirectoryExists(*meta)) {
    meta->ClearError();
    return meta;
  }
  Common::Error cause;
  if (meta_info_directory_cpp::HasRealError(root.get()))
    cause = root->GetError();
  else if (meta && meta->IsErrorPending())
    cause = meta->GetError();
  else
    cause = Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  meta_info_directory_cpp::Raise(COMMON_LOCATION, kFailedToOpenRemovableDriveDirectoryCode, TEXT_ERROR_FAILED_TO_OPEN_REMOVABLE_DRIVE_DIRECTORY,
        cause);
}

std::unique_ptr<i_dir> GetTapeMetaInfoDirectory(i_dir& dir) {
  backupmedia::target_recorder_ioctl request;
  request.code = backupmedia::kIoctlTargetRecorderInfo;
  dir.IOCTL(request);
  Common::Error error = dir.GetError();
  if (error.Failed() && error.GetCode() != File::kUnsupported) RaiseLocationError(error);
  std::string device;
  if (error.IsSuccess() && request.recorder) {
    // Both answerers hand out a whole recorder description.
    const auto* recorder = reinterpret_cast<const RecorderInfo*>(request.recorder);
    device.assign(recorder->device, strnlen(recorder->device, sizeof(recorder->device)));
  }
  return GetRemovableDriveMetaDirectory(device);
}

std::unique_ptr<i_dir> GetMetaInfoDirectory(Places::Place& place) {
  try {
    std::unique_ptr<i_dir> root = place.AsDir();
    if (!root) meta_info_directory_cpp::Raise(COMMON_LOCATION, kInvalidArchiveDataCode, TEXT_ERROR_INVALID_ARCHIVE_DATA, Common::Error());
    if (meta_info_directory_cpp::HasRealError(root.get()))
      meta_info_directory_cpp::Raise(COMMON_LOCATION, kInvalidArchiveDataCode, TEXT_ERROR_INVALID_ARCHIVE_DATA, root->GetError());
    const auto type = static_cast<unsigned int>(root->DriveType());
    if (meta_info_directory_cpp::HasRealError(root.get())) RaiseLocationError(root->GetError());
    if (type == meta_info_directory_cpp::kCdReaderDrive || type == meta_info_directory_cpp::kCdRecorderDrive) return nullptr;
    if (type == meta_info_directory_cpp::kTapeDrive) return GetTapeMetaInfoDirectory(*root);
    return root;
  } catch (const Common::Error& error) {
    meta_info_directory_cpp::Raise(COMMON_LOCATION, kFailedToOpenMetaInfoDirectoryCode, TEXT_ERROR_FAILED_TO_OPEN_META_INFO_DIRECTORY, error);
  }
}

}  // namespace Backup::Impl
