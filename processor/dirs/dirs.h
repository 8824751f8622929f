#pragma once

// Where the engine's temporary files and its per-user, per-machine and
// fallback application data live. Every function returns a directory or
// file owned by the caller, or null; none throws on a file-system failure.
//
// The local places come from the local root's special directories: 143
// (the common data root, /var/lib), 144 (the home directory) and /tmp. A
// home directory is taken only as an absolute path without "." or ".."
// components, and each data level (a, b, c) only as one plain name, so
// neither the environment nor a level can lead the path elsewhere.
// Temporary names are created exclusively (mode 0600, directories 0700):
// a name that exists, a planted link included, is never opened.

#include <string>
#include <vector>

#include "file/file.h"
#include "processor/string.h"

struct ComputerIdentifier;

namespace Processor {

rio_dir* GetApplicationExecDir();
rio_dir* GetUserTempDir();
// A new file "tmpX.tmp" in the temporary directory, X 20 random decimal
// digits; `path` gets its full path (left as it was on failure). A name
// that is taken draws another, up to kTempNameTries of them.
rio_file* CreateUserTempFile(String& path);
// A new directory "tmpdX.tmp" in the temporary directory, X as above.
rio_dir* GetUserTempDirSubDir();
inline constexpr unsigned int kTempNameTries = 16;

// /var/lib/a/b/c, created; the fallback data directory when that fails.
rio_dir* GetCommonApplicationDataDir(const String& a, const String& b, const String& c);
// ~/.a/b/c, created; the fallback data directory when that fails.
rio_dir* GetUserApplicationDataDir(const String& a, const String& b, const String& c);
// ~/a/b/c of the computer (the local one when null), c with `access`.
rio_dir* GetUserApplicationStorageDir(const ComputerIdentifier* computer, const String& a, const String& b,
                                      const String& c, const file_access_internals* access);
// The common and the home a/b/c as one directory: the common one first when
// it can be written, else the home one ahead of it.
rio_dir* GetApplicationStorageDir(const ComputerIdentifier* computer, const String& a, const String& b,
                                  const String& c, const file_access_internals* access);

// The steps behind them.
rio_dir* GetUserApplicationDataDir(i_dir* base, const String& a, const String& b, const String& c,
                                   bool noCreate, const file_access_internals* access);
rio_dir* GetFallbackDataDir(const String& sub);
bool TestDirectoryForWriteAccess(rio_dir* dir);

// Tests only: serves the special directory `kind` (143, 144 or
// FILE_TYPE_TEMP) of the local root, or the executable's directory
// (kExecDirRemap), from `path` instead; an empty path ends the remap.
inline constexpr file_type kExecDirRemap = FILE_TYPE_REGULAR;
void RemapDirectoryForTests(file_type kind, const std::string& path);
// Tests only: the random parts of the next temporary names, in turn; the
// generator's again once they are used up (an empty list ends them).
void DrawTempNamesForTests(const std::vector<unsigned long long>& draws);

}  // namespace Processor
