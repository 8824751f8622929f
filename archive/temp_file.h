#pragma once

// The archive layer's temporary files. The temporary-path callback names
// the directory; inside it each process makes one private directory (mode
// 0700, owned by the process's user, checked with lstat whenever it is used
// again, and locked while the process lives), and every temporary file is
// created in there under a fresh random name with O_CREAT|O_EXCL|O_NOFOLLOW
// and mode 0600, so nothing another user planted is ever opened, followed or
// truncated. A private directory is locked before it is published under its
// name, and the first one a process makes in a parent clears that parent of
// those which processes that are gone left there (a killed process runs no
// destructor): only this user's, locked by nobody, holding nothing but this
// layer's files; no link is followed. The unlocked directories of older
// builds are left alone: a living process's cannot be told from a dead one's.

#include <memory>
#include <string>

#include "common/error.h"
#include "file/file.h"

namespace Archive::Utility {

// The directory part of `path` (up to the later of its last "/" and last
// "\"), eight characters of "0123456789ABCDEFGHIJKLMNOPQRSTUV" from random
// bytes, "~", the name part cut to 245 bytes of its UTF-8 form (never
// inside a character), and "~": a name of at most 255 bytes, as Linux
// counts them, and so of at most 255 UTF-16 units.
Common::WString GenerateTempName(const Common::WString& path);
// The same for the name of an entry in its folder: the whole of it is the
// name part, a "\" too, which a Linux name may hold (a folder "a\b" of a
// backup must not get "a\" before its random part, where nothing that
// looks for temporary names would know it).
Common::WString GenerateTempEntryName(Common::WString name);

// The process's private directory under `parent` (a local path, UTF-8),
// made when first asked for; `parent` and its missing parents are created
// with mode 0700. Fails with 0x4000A, the system's reason as cause.
[[nodiscard]] Common::Error PrivateTemporaryDirectory(const std::string& parent, std::string& directory);

// The private directory under the directory where the callback in force
// places a temporary file called `name`.
[[nodiscard]] Common::Error TemporaryDirectoryFor(const Common::WString& name, std::string& directory);

// A new, empty file at exactly `path`, readable and writable by its owner
// only. Anything already at the path (a file, a directory, a symlink, even a
// dangling one) makes it fail with 0x4000A, the system's reason as cause,
// and is left as it is.
[[nodiscard]] Common::Error CreateExclusiveFile(const std::string& path, std::unique_ptr<rio_file>& file);

// A new temporary file for `name` in the private directory: `path` receives
// its full path (UTF-8), `file` the open file. The caller removes it.
[[nodiscard]] Common::Error CreateTemporaryFile(const Common::WString& name, std::string& path,
                                                std::unique_ptr<rio_file>& file);

// The spill file of the ordered stores: created empty (0600) in the private
// directory, closed, and its path answered. Throws the Common::Error
// 0x4000A on failure.
Common::WString MakeUpTemporaryFileName();

}  // namespace Archive::Utility
