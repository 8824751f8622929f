#pragma once

// The place whose archives are sets of volume files in one directory, and
// the scan of the volumes that precede a named one. Subclasses only say how
// the directory is opened or created; the directory is opened on first use,
// made with its parents when an archive is written, and dropped when the
// credentials change.
//
// For reading, the volumes found below the named one stand in front of the
// user's read callback: a volume the reader cannot find is answered from
// them, a volume missing from the middle of the archive fails at once, and
// only volumes beyond the last one found reach the user.

#include <map>
#include <memory>
#include <utility>

#include "backup/archive_callback.h"
#include "backup/volume_info.h"
#include "common/noncopyable.h"
#include "enterprise/backup/places2/place.h"
#include "file/file.h"

namespace Places {

using VolumeEntry = std::pair<Common::WString, ArchiveVolumeInfo>;

// The volumes found in a directory, keyed by their volume tag.
class VolumesContainer : public Common::NonCopyable {
 public:
  virtual ~VolumesContainer();
  virtual bool Find(unsigned int tag, VolumeEntry& entry) const = 0;
  // True when every volume found is numbered below `number` (also when none).
  virtual bool IsBeyondTheLastVolume(unsigned int number) const = 0;
  // A tag already present keeps its first entry; true in both cases.
  virtual bool Insert(const Common::WString& name, const ArchiveVolumeInfo& info) = 0;
  // The number of the entry with the lowest tag; 0 when empty.
  virtual unsigned int GetFirstVolumeIndex() const = 0;
  virtual bool IsEmpty() const = 0;
};

class OrdinaryVolumesContainer : public VolumesContainer {
 public:
  bool Find(unsigned int tag, VolumeEntry& entry) const override;
  bool IsBeyondTheLastVolume(unsigned int number) const override;
  bool Insert(const Common::WString& name, const ArchiveVolumeInfo& info) override;
  unsigned int GetFirstVolumeIndex() const override;
  bool IsEmpty() const override;

 private:
  std::map<unsigned int, VolumeEntry> m_volumes;
};

// Reads the volume information of `name` in `dir` into `volumes`; nothing
// is inserted on failure.
Common::Error AddVolumeInfo(ri_dir& dir, const Common::WString& name, VolumesContainer& volumes);

// The named volume and the volumes numbered below it that lie in `dir`
// under the names of the same archive. `gapFound` is set when a number
// between the lowest volume found and the named one is missing; it is left
// untouched when `name` is no volume (the result is then empty). The
// directory is listed once and only the numbers it holds are tried, so a
// damaged header claiming a huge number costs nothing.
std::unique_ptr<VolumesContainer> CollectVolumeInfos(ri_dir& dir, const Common::WString& name,
                                                     bool& gapFound);

// Answers the reader's not-found requests from scanned volumes; everything
// else goes to the user's callback.
class MissedVolumesReadCallback : public ArchiveCallback {
 public:
  MissedVolumesReadCallback(std::unique_ptr<ArchiveCallback> userCallback,
                            std::unique_ptr<VolumesContainer> volumes);
  ~MissedVolumesReadCallback() override;
  void Process() override;

 private:
  std::unique_ptr<VolumesContainer> m_volumes;
  std::unique_ptr<ArchiveCallback> m_userCallback;
};

class DirPlace : public Place {
 public:
  ~DirPlace() override;

  std::unique_ptr<ri_file> OpenForRead(const Common::WString& name) override;
  std::unique_ptr<o_file> OpenForWrite(const Common::WString& name) override;
  std::unique_ptr<rio_file> OpenForReadWrite(const Common::WString& name) override;
  std::unique_ptr<i_dir> AsDir() override;
  void SetCredentials(const Common::Credentials& credentials) override;

  // The scan of CollectVolumeInfos in the opened directory.
  virtual std::unique_ptr<VolumesContainer> CollectVolumeInfos(const Common::WString& name, bool& gapFound);
  // Makes sure the opened directory exists, with its parents; 0x40002E
  // wrapping the directory's error otherwise.
  virtual void MakeDir();
  virtual void PropagateCredentials();
  // Open the existing directory (create it: by default the same); throw on
  // failure.
  virtual std::unique_ptr<rio_dir> DoOpenDir() = 0;
  virtual std::unique_ptr<rio_dir> DoCreateDir();

  // Opens (or, when asked to create before opening, creates) the directory
  // once.
  void OpenDir();

  static std::unique_ptr<ArchiveCallback> CreateMissedVolumesReadCallback(
      std::unique_ptr<ArchiveCallback> userCallback, std::unique_ptr<VolumesContainer> volumes);

 protected:
  explicit DirPlace(const Common::Uri& uri);
  rio_dir* Dir() const { return m_dir.get(); }

 private:
  std::unique_ptr<ArchiveCallback> MakeReadCallback(const Common::WString& name);
  // With `create` the directory is reached as DoCreateDir makes it.
  void OpenDir(bool create);

  std::unique_ptr<rio_dir> m_dir;
};

}  // namespace Places
