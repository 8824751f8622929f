#pragma once

// Where a disk backup writes its archive. A backup under a name whose
// volumes already exist never writes over them: it writes under temporary
// volume names and gives the new volumes the archive's names only once its
// final flush has succeeded, so a failed or cancelled backup leaves the
// earlier archive as it was.

#include <memory>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "file/file.h"

namespace backupmedia {
class ArchiveNameGenerator;
}

namespace Host {

// The mark in the base name of an archive written beside an existing one.
// The local proxy directory never lists a name that carries it.
extern const unsigned short kTemporaryVolumeMark[];
bool IsTemporaryVolumeName(const unsigned short* name);

class ArchiveTarget {
 public:
  // `dir` and `name` must outlive the target.
  ArchiveTarget(rio_dir* dir, const unsigned short* name);

  // The base name to write the new archive under.
  const unsigned short* WriteName() const { return m_temporary ? m_writeName.c_str() : m_name; }
  bool Temporary() const { return m_temporary; }

  // After the final flush: each new volume takes the archive's name of its
  // number, and old volumes the new archive does not have are removed.
  Common::Error Publish();
  // After a failure: removes the temporary volumes only; a directory that
  // cannot remove them (a host's storage) leaves them, logged.
  void Discard();

 private:
  bool Exists(const unsigned short* name);
  // The volume numbers that exist under `names`.
  std::vector<unsigned int> Volumes(backupmedia::ArchiveNameGenerator& names);

  rio_dir* Dir() const;

  rio_dir* m_dir;
  const unsigned short* m_name;
  std::unique_ptr<rio_dir> m_parent;  // the volumes' own directory
  Common::WString m_leaf, m_tempLeaf;  // names in it
  Common::WString m_writeName;
  bool m_temporary = false;
};

}  // namespace Host
