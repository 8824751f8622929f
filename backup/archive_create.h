#pragma once

// Entry points that write a split archive into a directory.

#include "backup/archive_callback.h"
#include "backup/archive_params.h"
#include "backup/file_space.h"
#include "common/export.h"
#include "file/file.h"

// The older callback form: told of every volume request, it answers with an
// error (none, not ready, 0x40018 to format, anything else to cancel).
class MultiFileArchiveCallBack {
 public:
  virtual ~MultiFileArchiveCallBack();
  virtual Common::Error HandleVolumeEvent(unsigned long long volumeNumber, Common::Error error) = 0;
};

namespace backupmedia {

// A directory space over `directory` (owned from then on); null when it is
// null.
ExtendedFileSpace* CreateFileSpaceWrapper(o_dir* directory, const MultiFileArchiveParameters& parameters);
ExtendedFileSpace* CreateFileSpaceWrapperWithReserve(rio_dir* directory, long long splitSize);

// Adapts a MultiFileArchiveCallBack (owned, may be null).
class ArchiveCallbackWrapper : public ArchiveCallback {
 public:
  explicit ArchiveCallbackWrapper(MultiFileArchiveCallBack* callback);
  ~ArchiveCallbackWrapper() override;
  void Process() override;

 private:
  MultiFileArchiveCallBack* m_callback;
};

}  // namespace backupmedia

// The archive's output file (owned by the caller), or null. The callback
// becomes the writer's, and is deleted here on failure. The caller keeps
// `directory`.
KESTROM_EXPORT o_file* CreateMultiFileArchive(o_dir* directory, const unsigned short* path, ArchiveCallback* callback,
                               const MultiFileArchiveParameters& parameters);
KESTROM_EXPORT o_file* CreateMultiFileArchive(o_dir* directory, const unsigned short* path,
                               MultiFileArchiveCallBack* callback,
                               const MultiFileArchiveParameters& parameters);

namespace backupmedia {

// CreateMultiFileArchive, with the writer's own error in `failure` when it
// answers null and has one (memory for its volume buffer, say).
o_file* CreateMultiFileArchive(o_dir* directory, const unsigned short* path, ArchiveCallback* callback,
                               const MultiFileArchiveParameters& parameters, Common::Error& failure);

}  // namespace backupmedia
