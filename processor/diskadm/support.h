#pragma once

// Small services of the backup operations: starting an operation's
// computer silently, telling a backup from other archive operations, logging an error with a context,
// escaping text for mark-up, and resolving paths to a directory and an item
// identifier in it.
//
// Every function runs on the caller's thread.

#include <list>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/uri/credentials.h"
#include "file/file.h"
#include "processor/string.h"

namespace DaProcessor {

using Processor::String;

class Operation;
class ImageArchive;

// The interface id of the backup operation.
constexpr unsigned long kBackupInterfaceId = 0xa4918064;

// Starts the operation's computer (Operation::StartComputer) with no check
// progress reported meanwhile; the engine's check callback is put back
// afterwards, also when starting throws. The answer of StartComputer.
bool StartComputerSilently(Operation* operation);

// Whether the archive is a backup operation's own; false for null.
bool IsBackupOperation(ImageArchive* archive);

// A directory and an item in it; the identifier is empty when the pair
// stands for the directory itself.
struct DirAndIdent {
  std::unique_ptr<i_dir> dir;
  std::unique_ptr<file_identifier> ident;
};

// Logs `error` at error level, under the module and code of its code (the
// high and low 16 bits). An error with a message of its own is logged alone;
// one without gets `context`, a line break and the error.
void LogError(const Common::Error& error, const String& context);

// `out` becomes `source` with every unit found in `specials` written as
// "&#", its decimal value and ";".
void ApplyEscapement(const String& source, String& out, const String& specials);
// The mark-up specials: < > & " ' \ / and |.
void ApplyEscapement(const String& source, String& out);

// The parent directory of the folder `path` names and the folder's
// identifier in it; `out` is filled only on success, and the caller owns
// what it holds. A path without a parent (the root) or without an
// identifier is an error naming the path, as is a path that cannot be
// opened.
Common::Error ResolvePathInVFS(const Common::WString& path, const Common::Credentials& credentials,
                               i_dir::dir_and_ident& out);
// As ResolvePathInVFS, for a path chosen to back up: a tree's root (`/`, a
// share's top) comes back as the folder itself, `out.dir` the root and
// `out.id` null, as a folder chosen with everything in it is held.
Common::Error ResolveChosenPathInVFS(const Common::WString& path, const Common::Credentials& credentials,
                                     i_dir::dir_and_ident& out);

// Finds `path` (relative to `base`, trailing separators ignored) as a
// directory and an item identifier in it. Without `identOut` only the
// directory is asked for. False when nothing was found; every replaced
// output is freed first.
bool FindInDirectory(i_dir* base, const unsigned short* path, std::unique_ptr<i_dir>* dirOut,
                     std::unique_ptr<file_identifier>* identOut);

// Resolves each path in order and appends it to `out`; an empty path stands
// for `base` itself. A path that cannot be found is logged (module 4, code
// 17, `warning` with the path as argument 0), skipped and handed back: the
// answer lists the unresolved paths in order, for the caller to report.
std::vector<String> ResolvePaths(i_dir* base, const std::list<String>& paths, std::list<DirAndIdent>* out,
                                 const String& warning);

}  // namespace DaProcessor
