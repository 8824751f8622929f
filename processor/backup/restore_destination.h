#pragma once

// Where a file restore writes and what it leaves standing there.
//
// ResolveDestinationForFileRestore opens the destination folder in the Unix
// tree (GUIFiles()), after handing the user's credentials to the tree for
// network folders, and creates the folder when it does not exist yet. An
// empty path opens the tree's root: every item then goes back to the path it
// was backed up from.
//
// PreserveFilterer answers the restore engine's overwrite check for a file
// that already stands in the destination: true keeps it. A mask matches the
// file's name, or its full path, or, when it ends in a separator, the
// folder the file lies in or any folder above it; case never matters. A
// folder is never kept by this filter.

#include <list>
#include <memory>

#include "archive/callback.h"
#include "common/error.h"
#include "file/file.h"
#include "processor/string.h"

namespace DaProcessor {

using Processor::String;

// Code of a destination that can be neither opened nor created (module 11).
constexpr unsigned int kDestinationNotCreatedCode = 0xB03F0;

// Opens or creates `path` through `tree`; `destination` is replaced (the old
// folder released) by what the open gave, which may be none or a folder
// that does not exist when the creation fails. Empty user name and password
// mean none; credentials go out only for a non-empty path. The answer is
// the error of the tree's last open (taken out of the tree), or
// kDestinationNotCreatedCode naming the path.
[[nodiscard]] Common::Error ResolveDestinationForFileRestore(rio_dir& tree, const String& path, const String& user,
                                                             const String& password,
                                                             std::unique_ptr<rio_dir>& destination);
// The same through the process-wide Unix tree.
[[nodiscard]] Common::Error ResolveDestinationForFileRestore(const String& path, const String& user,
                                                             const String& password,
                                                             std::unique_ptr<rio_dir>& destination);

class PreserveFilterer : public ::Archive::FileFilterer {
 public:
  // `masks` stays the caller's and must outlive the filter.
  explicit PreserveFilterer(const std::list<String>* masks) : m_masks(masks) {}
  ~PreserveFilterer() override = default;

  // Never.
  bool ResolveDir(unsigned int partition, i_dir* dir, i_dir::iterator* entry, const unsigned short* path,
                  const unsigned short* name) const override;
  // True when the existing `entry` in `dir` is to be kept (see above).
  bool ResolveFile(unsigned int partition, i_dir* dir, file_identifier* id, i_dir::iterator* entry,
                   const unsigned short* path) const override;
  // Never.
  bool MatchMask(i_dir* dir, const unsigned short* name, const unsigned short* mask) const override;

 private:
  const std::list<String>* m_masks;
};

}  // namespace DaProcessor
