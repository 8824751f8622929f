#pragma once

// The small shared services of the archive layer: paths split into root,
// parent and name and rewritten for a restore to another location, full
// names of directory entries, counted strings in streams and files, the
// content hash of a byte array and two file-type tests. Temporary files:
// archive/temp_file.h and archive/temp_path.h.
//
// Paths are UTF-16 with "/" as separator. A root is "smb://host/share",
// "nfs://host/share", "//host/share", a drive "C:", "/" or nothing.

#include <string>
#include <vector>

#include "archive/sized_byte_array.h"
#include "backup/crypt/hash.h"
#include "common/error.h"
#include "file/file.h"

class file_backup_stream;

// The number of leading units that form the path's root.
std::size_t FullPathGetRootLength(const Common::WString& path);

namespace Archive {

// The MD5 digest of the array's bytes into `hash`.
[[nodiscard]] Common::Error CalculateHash(const SizedByteArray& data, Crypto::Hash& hash);

namespace Utility {

// The path when the root is the whole path, else what follows its last "/"
// (empty for a path that ends in "/").
Common::WString FullPathGetName(const Common::WString& path);
// Empty when the root is the whole path; "/" for "/a"; the path itself when
// it holds no "/".
Common::WString FullPathGetParent(const Common::WString& path);
// The number of "/" once trailing ones are dropped.
unsigned int GetRelativePathLevel(const Common::WString& path);
void NormalizeSlashes(Common::WString& path, unsigned short from, unsigned short to);

// Restore to another location. A name: "/" becomes "_", and ":" and "\" too
// unless `keepColonAndBackslash`.
void NormalizeFileForNonOriginalLocationRestore(Common::WString& name, bool keepColonAndBackslash);
// The folder name a drive root is restored under: the name a copied drive
// gets (CreateNameForDrive, file/backup/advanced_copy.h) with the root as
// its name and display name and no label: "C:" gives "Drive(C)".
Common::WString NormalizeRootForNonOriginalLocationRestore(const Common::WString& root);
// A relative path under the restore target: the root (with `hasRoot`)
// becomes its folder name, every other piece a normalised name. Empty
// pieces, "." and ".." pieces and NUL units are dropped, so an item path
// never climbs out of the target.
Common::WString NormalizePathForNonOriginalLocationRestore(const Common::WString& path, bool hasRoot,
                                                           bool keepColonAndBackslash);

// underInclude: the path is a prefix, unit by unit, of an include path;
// isMountPoint / isNoDescend: it equals one of the list. A null list leaves
// its answer false.
void SearchPathInIncludesAndMounts(const Common::WString& path, const std::vector<Common::WString>* includePaths,
                                   const std::vector<Common::WString>* mountPoints,
                                   const std::vector<Common::WString>* noDescendPaths, bool& underInclude,
                                   bool& isMountPoint, bool& isNoDescend);

// Whether `folder` lies above one of `includes` (ends of "/" aside): the walk
// passes it only on the way down to what is backed up, none of its other
// entries. False for a null list.
bool AboveIncludes(const Common::WString& folder, const std::vector<Common::WString>* includes);

// The full path of `dir`, or of its entry `entry`.
Common::WString GetFullName(i_dir* dir, i_dir::iterator* entry);
// `dir` opened anew through its parents, so that every component carries the
// letter case stored on disk; the caller's, null on failure.
ri_dir* GetOriginDirCaseSensitive(ri_dir* dir);
// The path with its stored letter case where the file system can tell it.
// Answers the path unchanged until the Unix namespace root exists.
Common::WString GetRealCaseForFilename(const Common::WString& path);

// Counted strings: a u32 count of units (UTF-16 units or bytes), then the
// units little-endian, no terminator. Writing answers true when the stream or
// file carries no error afterwards; a short write to a file keeps 0x40004.
// Reading replaces the string; a count larger than the bytes the file has
// left is refused as a short read (0x40002) before anything is allocated,
// and where the size is unknown the text is read in bounded steps.
bool WriteStringToFile(file_backup_stream* stream, const Common::WString& text);
bool WriteStringToFile(file_backup_stream* stream, const std::string& text);
bool WriteStringToFile(o_file* file, const Common::WString& text);
bool WriteStringToFile(o_file* file, const std::string& text);
bool ReadStringFromFile(i_file* file, Common::WString& text);
bool ReadStringFromFile(i_file* file, std::string& text);

// 129 to 143: the topmost special directories.
bool FileTypeIsTopmost(file_type type);
// 150, 151, 154 and 155.
bool FileTypeIsLink(file_type type);

}  // namespace Utility

}  // namespace Archive
