#pragma once

// Path and file helpers of the boot code: Windows-style paths (drive
// letters, volume GUIDs), directories that must exist, the disk sector
// under a byte of a file, copies between trees, and the directories where
// Windows keeps its system files and its boot manager. Paths are UTF-16.
// Functions that answer a Common::Error take the errors of the objects they
// use out of them, so those objects are left clean; the others answer
// false or null.

#include <memory>

#include "common/error.h"
#include "products/kiv/kiv_da/kiv_da.h"

class i_dir;
class i_file;
class o_dir;
class o_file;
class ri_dir;
class ri_file;
class rio_dir;
class si_file;

namespace kiv {

// The system directory of an installation cannot be opened.
constexpr unsigned int kKivSystemDirectoryNotOpened = 0x39000E;
// Copies move at most this much at a time.
constexpr unsigned long long kCopyBufferLimit = 524288;

// "c:\..." gives true and 'C'; the letter is stored whenever the second and
// third characters are ':' and '\', even when it is no letter.
bool IsDosPath(const wstring& path, char& letter);
// "\\?\Volume{GUID}\": the 36 characters from index 11 as a GUID.
bool IsVolumeGuidPath(const wstring& path, GUID& guid);
wstring GetVolumeGuidPath(const GUID& guid);
wstring GetDosPath(char letter);
// The parts joined, the separator added only where the text so far is not
// empty and does not already end with it.
wstring AssemblePath(const wstring& first, const wstring& second, const wstring& third, unsigned short separator);
bool IsFileExist(rio_dir& dir, const wstring& path);
// The sub-directory, when it exists and is a directory; null otherwise.
std::unique_ptr<rio_dir> OpenExistentDir(rio_dir* dir, const wstring& name);
bool GetExtension(const wstring& path, wstring& extension);
bool SetExtension(wstring& path, const wstring& extension);

// The full path of the root of the directory's tree, and the directory's
// path below it, each with the directory's own separator.
Common::Error SplitDirName(i_dir* dir, wstring& rootPath, wstring& relativePath);
// The same for the folder of the path's last component, which goes to
// `fileName`; `parent` receives that folder.
Common::Error SplitPath(i_dir* dir, const wstring& path, std::unique_ptr<i_dir>& parent, wstring& rootPath,
                        wstring& relativePath, wstring& fileName);

// The disk sector under a byte of a file, from the file's "GSEC" answer:
// counted from the partition's first sector, or from the first sector of
// the file system's data area.
Common::Error GetFileSector(unsigned long long partitionBegin, unsigned long long dataBegin, ri_file* file,
                            unsigned long long offset, unsigned long long& sector);
Common::Error GetFileSector(const partition_info* partition, ri_file* file, unsigned long long offset,
                            unsigned long long& sector);
Common::Error GetFileSector(const partition_info* partition, ri_dir* dir, const wstring& name,
                            unsigned long long offset, unsigned long long& sector);
// Mounts the partition for the lookup; the root is released afterwards.
Common::Error GetFileSector(const partition_info* partition, const wstring& name, unsigned long long offset,
                            unsigned long long& sector);

// Copies to the source's end; a short write is the disk-full error 0x40004.
Common::Error CopyFileToFile(i_file* source, o_file* target, unsigned long long bufferSize);
Common::Error CopyFileToFile(si_file* source, o_file* target);
Common::Error CopyFileToFile(i_file* source, o_dir* targetDir, const wstring& targetName,
                             unsigned long long bufferSize);
Common::Error CopyFileToFile(si_file* source, o_dir* targetDir, const wstring& targetName);
Common::Error CopyFileToFile(i_dir* sourceDir, const wstring& sourcePath, o_dir* targetDir, const wstring& targetName);

// The system root directory of an installation on its system partition;
// 0x39000E when it cannot be opened. The partition's root gets "DMNT".
Common::Error OpenSystemDirectory(const partition_info& systemPartition, const wstring& systemRoot,
                                  std::unique_ptr<rio_dir>& result);
// "Boot" (BIOS) or "EFI\Microsoft\Boot" (UEFI) on the partition.
bool OpenWindowsBootManagerDirectoryOnBootPartition(const partition_info& partition, BootType type,
                                                    std::unique_ptr<rio_dir>& result);

}  // namespace kiv
