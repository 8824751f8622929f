#pragma once

// Where a location keeps meta information about its archives: the place's
// root itself, or for a tape (which cannot hold such files) a folder named
// after the drive under the product's common data directory on this
// machine. A CD drive has none. Nothing here creates a directory.

#include <memory>
#include <string>

#include "enterprise/backup/places2/place.h"
#include "file/file.h"

namespace Backup::Impl {

constexpr unsigned int kFailedToOpenMetaInfoDirectoryCode = 0x00400280;
constexpr unsigned int kFailedToOpenRemovableDriveDirectoryCode = 0x00400281;
constexpr unsigned int kFailedToOpenCommonDataDirectoryCode = 0x00400282;

// The product's directory for data shared by the machine's users
// (/var/lib/Kestrom/OrvantaHome/ here), opened, not created; 0x400282
// when the local file system or its common data directory cannot be had.
std::unique_ptr<i_dir> GetProductCommonDataDirectory();

// Null for a CD drive; every failure is 0x400280 with the failure as its
// cause.
std::unique_ptr<i_dir> GetMetaInfoDirectory(Places::Place& place);
// The directory of the tape drive behind `dir`, asked with "GTRI".
std::unique_ptr<i_dir> GetTapeMetaInfoDirectory(i_dir& dir);
// RemovableDrivesMetaInformation/, and the drive's folder below it when
// `id` is not empty; 0x400281 when it does not exist.
std::unique_ptr<i_dir> GetRemovableDriveMetaDirectory(const std::string& id);
// The ASCII letters and digits of `id`, in order.
Common::WString ConvertToFolderName(const std::string& id);

}  // namespace Backup::Impl
