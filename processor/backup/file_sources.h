#pragma once

// The sources of a file backup: the chosen paths of a file selection turned
// into directory-and-identifier pairs, included and excluded, with network
// paths logged on to by the credentials the items carry. The lists are then
// adjusted: the archive being written is excluded, mounts of kernel pseudo
// file systems are excluded and taken out of the included items, and page
// files named directly are dropped.
//
// The password goes only to the path resolution: no event, error text or
// trace carries it.

#include <list>

#include "common/error.h"
#include "processor/browser.h"
#include "processor/diskadm/support.h"
#include "processor/file/file_selection.h"

namespace DaProcessor {

constexpr unsigned int kNothingToBackupCode = 0x40011;
// Module 8, code 1015.
constexpr unsigned int kLogonFailedCode = 0x803F7;
// The module of the sources' warnings.
constexpr unsigned int kFileSourcesMessageModule = 11;

// ExtractFileIds, then the archive path excluded, the pseudo file systems
// and page files adjusted. Nothing left to include is 0x40011.
Common::Error GetSourcesForFileBackup(Processor::FileSelection* selection, const String& archivePath,
                                      std::list<DirAndIdent>& included, std::list<DirAndIdent>& excluded);

// The selection's items resolved into the two lists. No included item
// resolved (and no log-on failed) is 0x40011; a log-on failure of an
// included item is 0x803F7 and ends the included items there (pairs
// resolved before stay). Excluded items that do not resolve are left out.
Common::Error ExtractFileIds(Processor::FileSelection* selection, std::list<DirAndIdent>& included,
                             std::list<DirAndIdent>& excluded);

// Walks `items` to its end, appending each resolved item's pair. A failure
// with a user name sets `error` (0x803F7) and answers false at once; one
// without is a warning naming the path, and the item is passed over. True
// when at least one item with a path was handled.
bool ResolveFileNames(Processor::InterfaceIterator* items, std::list<DirAndIdent>& list, Common::Error& error);

// The same for excluded items: one that does not resolve, for whatever
// reason, is left out without a word, and the walk goes on.
bool ResolveExcludedNames(Processor::InterfaceIterator* items, std::list<DirAndIdent>& list);

// Appends the pair of `path` when it resolves (no credentials); a failure
// is dropped.
void ResolveFileName(const String& path, std::list<DirAndIdent>& list);

// The mounts of tmpfs, proc, sysfs, devfs and devtmpfs in the mount table
// (the kernel's octal escapes decoded): each joins the end of `excluded`,
// and an included item at or below one leaves `included`. An unreadable
// table changes nothing.
void ExcludeSpecialFS(std::list<DirAndIdent>& included, std::list<DirAndIdent>& excluded);
void ExcludeSpecialFS(std::list<DirAndIdent>& included, std::list<DirAndIdent>& excluded,
                      const unsigned short* mountTable);

// Drops included page, swap and hibernation files (those of a drive's root
// by the root's names, elsewhere only the ones that count anywhere).
void ExcludePageFiles(std::list<DirAndIdent>& included);

// One line of the mount table: the mount point (escapes decoded, UTF-8
// read) and the type; false for a line of fewer than three fields.
bool ParseMountLine(const std::string& line, String& mountPoint, std::string& type);

}  // namespace DaProcessor
