#pragma once

// The archive data of a folder: an archive is its volume files side by side
// (arch.kaf or arch1.kaf first, then arch2.kaf, arch3.kaf, ...), each with a
// volume header that carries the archive id and the volume number. A file
// counts as a volume of the archive only when its header carries that id,
// so files of other archives that happen to share the numbering are never
// measured, renamed, reported or read as slices.
//
// Each archive data object puts a read callback in front of its place's
// one: when a volume is missing while the archive is read, the callback
// collects the names of the archive's files present before the place's
// own callback is asked. One link serves every object of the same archive.

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "backup/archive_callback.h"
#include "backup/volume_info.h"
#include "common/error.h"
#include "enterprise/backup/impl/location_impl.h"
#include "enterprise/backup/places2/place_delegate.h"

namespace Backup::Impl {

constexpr unsigned int kCannotFindSliceCode = 0x00400009;
constexpr unsigned int kCannotReplaceVolumeCode = 0x00400023;
constexpr unsigned int kInvalidArchiveDataCode = 0x0040026C;
constexpr unsigned int kInvalidBackupFormatCode = 0x0040028A;
constexpr unsigned int kArchiveCorruptedCode = 0x00400352;

using VolumeNameSet = std::set<Common::WString>;

// A callback that owns the one it passes every request to: Process copies
// this record into it, runs it and copies the answer back. Without one a
// request that carries an error is answered with cancel.
template <>
class ArchiveCallbackDelegate<true> : public ArchiveCallback {
 public:
  explicit ArchiveCallbackDelegate(std::unique_ptr<ArchiveCallback> target);
  ~ArchiveCallbackDelegate() override;
  void Process() override;

 protected:
  void Delegate();

 private:
  std::unique_ptr<ArchiveCallback> m_target;
};

// The link an archive data object adds to its place's read callbacks.
class ArchiveCallbackImpl : public ArchiveCallbackDelegate<true> {
 public:
  // `previous` is the callback the place had (may be empty); `root` the
  // location's root directory (may be null).
  ArchiveCallbackImpl(std::unique_ptr<ArchiveCallback> target, std::shared_ptr<ArchiveCallback> previous,
                      std::unique_ptr<i_dir> root, const Common::WString& archiveName,
                      std::shared_ptr<VolumeNameSet> names);
  ~ArchiveCallbackImpl() override;
  // A missing volume (kind 2, 0x40011 in the error's chain) first collects
  // the archive's files present; throws 0x40026C when the root directory
  // cannot be used.
  void Process() override;

  const Common::WString& ArchiveName() const { return m_archiveName; }
  const std::shared_ptr<VolumeNameSet>& Names() const { return m_names; }
  const std::shared_ptr<ArchiveCallback>& Previous() const { return m_previous; }

 private:
  std::shared_ptr<ArchiveCallback> m_previous;
  std::unique_ptr<i_dir> m_root;
  Common::WString m_archiveName;
  std::shared_ptr<VolumeNameSet> m_names;
};

class ArchiveDataImpl : public ArchiveData {
 public:
  // `name` is any volume of the archive.
  ArchiveDataImpl(Processor::SafeRef<LocationBase> location, const Common::WString& name);
  ~ArchiveDataImpl() override;

  std::unique_ptr<ri_file> OpenForRead() const override;
  std::unique_ptr<StreamEnumerator> GetStreamsBySlices() const override;
  std::unique_ptr<o_file> OpenForWrite(const MultiFileArchiveParameters& parameters) override;
  std::unique_ptr<rio_file> OpenForAppend(const MultiFileArchiveParameters& parameters) override;
  Common::Error ValidateVolumes(const std::vector<unsigned int>& indexes) const override;
  Common::WString Uri() const override;
  Places::Place* GetPlace() const override;
  Processor::ResultRef<Location> GetLocation() const override;
  Common::WString Name() const override;
  // Refuses a name with a separator or NUL, "." and ".." (0x40026C) and a
  // new name that is taken already (0x400023); a failure half-way gives the
  // volumes renamed so far their old names back.
  void Rename(const Common::WString& name) override;
  unsigned long long Size() const override;
  unsigned long long ArchiveID() const override;
  // Only files whose header carries the archive's id are removed, found by
  // their stem without trailing digits in any case of the extension.
  Common::Error Delete(Progress::MessageCallback* callback) override;
  Common::Error DeleteVolumes(const std::vector<unsigned int>& indexes, Progress::MessageCallback* callback) override;
  Common::WString GetVolumeFullPath(unsigned int index) const override;
  void* GetFileRestoreDedupCallback() const override;
  void* GetRemoteDedupFactory() const override;

  // The file name of volume `index` counted from 0.
  Common::WString GetVolumeName(unsigned int index) const;
  void UpdateLastVolumeName() const;
  // The last volume that carries the archive's id, from the last volume
  // name on; throws 0x400009 when that name cannot be read.
  void GetLastVolumeInfo(ri_dir& dir, Common::WString& name, ArchiveVolumeInfo& info) const;
  // The indexes of the archive's volumes present that `indexes` leaves out.
  std::vector<unsigned int> GetRemainderOfVolumes(const std::vector<unsigned int>& indexes) const;
  std::unique_ptr<ArchiveCallback> CreateCallbackWrapper(std::unique_ptr<ArchiveCallback> callback) const;
  void BuildVolumesToSlices() const;

  const Common::WString& LastVolumeName() const { return m_lastVolumeName; }
  const VolumeNameSet& VolumeNames() const { return *m_volumeNames; }
  const std::vector<std::vector<Common::WString>>& Slices() const { return m_slices; }

 protected:
  Processor::AutoRef<LocationBase> Owner() const;

 private:
  void InstallReadCallback();
  unsigned long long IdForDeletion(ri_dir& dir) const;

  Processor::MemberRef<LocationBase, 5> m_location;
  Common::WString m_firstVolumeName;
  mutable Common::WString m_lastVolumeName;
  mutable std::shared_ptr<VolumeNameSet> m_volumeNames;
  mutable std::vector<std::vector<Common::WString>> m_slices;
};

// The archive that a file location names.
class FileArchiveDataImpl : public ArchiveDataImpl {
 public:
  FileArchiveDataImpl(Processor::SafeRef<LocationBase> location, const Common::WString& name);
  ~FileArchiveDataImpl() override;
  Common::WString Uri() const override;

 private:
  Common::Uri m_uri;
};

// Lists the first volume of every archive in the location's folder, and
// every archive file whose header cannot be read.
class ArchiveDataEnumImpl : public ArchiveDataEnumerator {
 public:
  explicit ArchiveDataEnumImpl(Processor::SafeRef<LocationBase> location);
  ~ArchiveDataEnumImpl() override;
  bool IsValid() const override;
  std::unique_ptr<ArchiveData> Value() const override;
  void Next() override;
  void Reset() override;

 private:
  void MoveToFirstVolume();

  Processor::MemberRef<LocationBase, 5> m_location;
  std::unique_ptr<i_dir::iterator> m_entry;
  std::unique_ptr<i_dir> m_dir;
};

// The one archive of a file location (arch.kaf also finds arch1.kaf).
class FileArchiveDataEnumImpl : public ArchiveDataEnumerator {
 public:
  FileArchiveDataEnumImpl(Processor::SafeRef<LocationBase> location, const Common::WString& name);
  ~FileArchiveDataEnumImpl() override;
  bool IsValid() const override;
  std::unique_ptr<ArchiveData> Value() const override;
  void Next() override;
  void Reset() override;

 private:
  void Init();

  Processor::MemberRef<LocationBase, 5> m_location;
  std::unique_ptr<i_dir> m_dirKeeper;
  std::unique_ptr<i_dir::iterator> m_entry;
  Common::WString m_name;
};

// A plain file whose name is longer than 3 characters and ends in ".kaf"
// in any case.
bool IsKafFile(const Common::WString& name);
bool IsKafFile(i_dir::iterator& entry);

// The names of `dir`'s archive files that begin with the base of
// `archiveName` (its stem without trailing digits), added to `names`.
void DiscoverVolumes(i_dir& dir, const Common::WString& archiveName, VolumeNameSet& names);

// The volumes of the archive `id` in `dir` by number: the archive files
// whose stem without trailing digits is `base` and whose header carries
// the id.
std::multimap<unsigned long long, Common::WString> VolumesInFolder(i_dir& dir, const Common::WString& base,
                                                                 unsigned long long id);
// The highest-numbered of them; empty when none is left.
Common::WString FindLastVolumeName(i_dir& dir, const Common::WString& base, unsigned long long id);

Common::Error CreateInvalidBackupFormatError(unsigned long long location, const Common::WString& path);

// Name helpers: a name splits at its last "." into stem and suffix.
void ExtractPartOfName(const Common::WString& name, Common::WString& stem, Common::WString& suffix);
Common::WString GetSuffix(const Common::WString& name);
Common::WString DropExtention(const Common::WString& name);
Common::WString GetStreamName(const Common::WString& name);
// The text without its trailing digits, and their value (0 without digits).
std::pair<Common::WString, unsigned long long> ExtractVolumeNameAndIndex(const Common::WString& text);
// The stem without the decimal text of `number` at its end, if it ends so.
Common::WString GetBaseName(const Common::WString& name, unsigned long long number);

// The slices of an archive: the stream of slice i is the archive opened at
// the slice's last volume.
class StreamEnumeratorImpl : public StreamEnumerator {
 public:
  StreamEnumeratorImpl();
  ~StreamEnumeratorImpl() override;
  bool IsValid() const override;
  void Next() override;
  void Skip(unsigned int count) override;
  void Reset() override;
  std::unique_ptr<ri_file> Value() const override;
  // The stream of slice `index`; null when there is none.
  virtual std::unique_ptr<ri_file> GetStream(unsigned int index) const = 0;

 private:
  unsigned int m_index = 0;
  mutable std::shared_ptr<ri_file> m_current;
};

}  // namespace Backup::Impl
