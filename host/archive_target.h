#pragma once

// Where a disk backup writes its archive. A new archive is written under
// temporary volume names and the new volumes get the archive's names only
// once its final flush has succeeded: a failed, cancelled or killed backup
// leaves an earlier archive of the name as it was, and never a half archive
// under the name. An append writes its new volumes under temporary names
// too (a directory that redirects them, WriteDir), and they take their
// numbers' names once the append is complete, the highest first: a killed
// append leaves no half-written volume under the next volume's name.

#include <memory>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "file/file.h"

namespace backupmedia {
class ArchiveNameGenerator;
}

namespace Host {

// The mark in the base name of a new archive until it is complete. The
// local proxy directory never lists a name that carries it.
extern const unsigned short kTemporaryVolumeMark[];
bool IsTemporaryVolumeName(const unsigned short* name);

// The mark of a volume that a failed append added and the directory could
// not remove: it is renamed aside, out of the archive.
extern const unsigned short kDiscardedVolumeMark[];

// The mark of a volume an append writes until it is complete; it holds
// kTemporaryVolumeMark, so the local proxy directory lists none.
extern const unsigned short kAppendedVolumeMark[];

class AppendVolumes;

class ArchiveTarget {
 public:
  enum class Kind { NewArchive, Append };
  // `dir` and `name` must outlive the target. An append writes into the
  // archive's own names (its new points go into volumes of their own); the
  // target notes the volumes that exist before it.
  ArchiveTarget(rio_dir* dir, const unsigned short* name, Kind kind = Kind::NewArchive);

  ~ArchiveTarget();

  // The base name to write the new archive under, and the directory to
  // write it into (for an append one that writes new volumes under their
  // temporary names; owned by the target).
  const unsigned short* WriteName() const;
  rio_dir* WriteDir() const;
  bool Temporary() const { return m_temporary; }

  // After the final flush: each new volume takes the archive's name of its
  // number, and old volumes the new archive does not have are removed. The
  // volumes an append wrote take their names, the highest first.
  Common::Error Publish();
  // After a failure: removes the temporary volumes only; a directory that
  // cannot remove them (a host's storage) leaves them, logged. After a
  // failed or cancelled append: the volumes it added go, the highest first,
  // so that the archive holds its earlier points only; one the directory
  // cannot remove is renamed aside (kDiscardedVolumeMark).
  void Discard();

 private:
  bool Exists(const unsigned short* name);
  // Removes whatever volumes exist under the temporary names (logged when a
  // directory cannot).
  void RemoveTemporary();
  // Takes the volumes a failed append added out of the archive.
  void DiscardAppended();
  // Removes what an append killed before it was complete left under the
  // temporary names of the volumes after the archive's last.
  void RemoveAppendLeftovers();
  // The volume numbers that exist under `names`.
  std::vector<unsigned int> Volumes(backupmedia::ArchiveNameGenerator& names);

  rio_dir* Dir() const;

  rio_dir* m_dir;
  const unsigned short* m_name;
  std::unique_ptr<rio_dir> m_parent;  // the volumes' own directory
  Common::WString m_leaf, m_tempLeaf;  // names in it
  Common::WString m_writeName;
  bool m_temporary = false;
  bool m_append = false;
  std::vector<unsigned int> m_before;  // an append's volumes before it
  std::unique_ptr<rio_dir> m_appendDir;   // redirects an append's new volumes
  std::shared_ptr<AppendVolumes> m_appended;
};

}  // namespace Host
