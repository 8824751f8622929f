#pragma once

// The file filter of a disk backup that leaves files out: a file-system
// processor walks its volume's directory tree, describes each file to the
// filter and keeps or drops the file by the answer.

#include "file/file.h"

// One file as a processor describes it to the filter: the directory
// iterator's questions, and where the file lies.
class BackupFileInfo : public i_dir::iterator {
 public:
  ~BackupFileInfo() override = default;
  // The partition id the traversal was given.
  virtual unsigned int PartitionID() = 0;
  // "/"-separated from the volume root; owned by the description.
  virtual const unsigned short* Path() = 0;
};

class BackupFileFilter {
 public:
  enum Result : unsigned int {
    // Included; a directory's entries are not visited.
    kInclude = 0,
    // Included; a directory's entries are asked about.
    kIncludeAndAsk = 1,
    // Included with everything below it, without asking.
    kIncludeAll = 2,
    kExclude = 3,
    // Excluded itself, but a directory is descended and kept when anything
    // below it is included.
    kExcludeButDescend = 4,
    // Any other value ends the traversal; the disk backup's filter answers
    // this for a missing description.
    kAbort = 5,
  };

  BackupFileFilter() = default;
  BackupFileFilter(const BackupFileFilter&) = delete;
  BackupFileFilter& operator=(const BackupFileFilter&) = delete;
  virtual ~BackupFileFilter() = default;

  // The filter may ask any question of `file` but keeps nothing of it.
  virtual Result Filter(BackupFileInfo* file) = 0;
};
