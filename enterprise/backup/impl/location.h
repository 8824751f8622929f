#pragma once

// Backup locations: the place where archives are stored (a local or network
// folder, one archive file, a virtual file system path, the protected backup
// partition), seen through one interface. A location is opened from a URI
// text, lazily (the folder location proxy reaches its place on first use),
// or over a place that is already open.
//
// Every location object answers the ids of Backup::Location and
// Backup::Impl::Location. Opening an archive needs an accessor that reads
// its format (accessor_repository.h); this library registers none, so
// opening by id, and the archive list without the tolerant flag, answer
// 0x4000E unless a component registered one.

#include <memory>
#include <vector>

#include "backup/archive_callback.h"
#include "backup/archive_params.h"
#include "backup/crypt/engines.h"
#include "bravnik/messenger/enumerator.h"
#include "common/uri/credentials.h"
#include "common/uri/uri.h"
#include "enterprise/backup/impl/message_callback.h"
#include "enterprise/backup/impl/name_generator.h"
#include "enterprise/backup/places2/place.h"
#include "enterprise/backup/places2/place_params.h"
#include "file/file.h"
#include "processor/interface.h"
#include "processor/refs.h"

namespace Backup {

// An opened archive; the archive accessors implement it.
class Archive : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("Backup::Archive", 0xA0E0BA42);
  // Where the archive lies: its URI text.
  virtual Common::WString GetPath() const = 0;
};

using ArchiveEnumerator = Bravnik::RefObjectEnumerator<Archive>;

class Location : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("Backup::Location", 0x9960BA42);

  virtual Common::Uri Uri() const = 0;
  virtual void SetCredentials(const Common::Credentials& credentials) = 0;
  // The archives of the location; the tolerant form leaves out those that
  // cannot be opened.
  virtual std::unique_ptr<ArchiveEnumerator> EnumArchives(const Common::WString& password, bool tolerant) = 0;
  virtual Processor::ResultRef<Archive> OpenArchiveById(const Common::WString& id,
                                                        const Common::WString& password) = 0;
  virtual void SetReadCallback(std::unique_ptr<ArchiveCallback> callback) = 0;
  virtual void SetWriteCallback(std::unique_ptr<ArchiveCallback> callback) = 0;
  // The archive path of a new name made from `baseName`.
  virtual Common::WString GenerateArchivePath(Impl::ArchiveType type, const Common::WString& baseName,
                                              bool addDate) = 0;
  // The archive path of the archive `name` of this location. Throws 0x400286
  // for a name that is no single path element.
  virtual Common::WString GetArchivePath(const Common::WString& name) = 0;
  virtual std::unique_ptr<i_dir> GetMetaInfoDirectory() = 0;
  // The place's root directory; null when the place has none.
  virtual std::unique_ptr<i_dir> GetRootDirectory() = 0;
  virtual void SetPlaceParameters(const Places::PlaceParameters& parameters) = 0;
  virtual Places::PlaceParameters GetPlaceParameters() const = 0;
  virtual void SetParameters(const MultiFileArchiveParameters& parameters) = 0;
  virtual MultiFileArchiveParameters GetParameters() const = 0;
  // Removes the location's archives: their volume files, never other files.
  virtual void Delete() = 0;
  // Throws 0x4002BC when the location cannot be reached.
  virtual void CheckForAvailability() const = 0;
  virtual Common::WString GetPlaceUri() const = 0;

  // A location of the URI text's kind. A text without a scheme is a local
  // path. Throws 0x40000D for a scheme that has no location kind or no place.
  static Processor::ResultRef<Location> Open(const Common::WString& text, bool createBeforeOpen);
  // A location over an opened place; 0x40000D for a place of another kind.
  static Processor::ResultRef<Location> Open(std::shared_ptr<Places::Place> place);
  static Processor::ResultRef<Archive> OpenArchiveByPath(const Common::WString& path, Processor::SafeRef<Location> location,
                                                         const Common::WString& password,
                                                         const Common::Credentials& credentials);
  static Processor::ResultRef<Archive> OpenArchiveByPath(const Common::WString& path, const Common::WString& password,
                                                         const Common::Credentials& credentials);
};

namespace Impl {

class ArchiveData;
class StreamEnumerator;
using ArchiveDataEnumerator = Bravnik::Enumerator<std::unique_ptr<ArchiveData>>;

// The start of a new archive (archive_creator.h).
class ArchiveCreator;

class Location : public virtual Backup::Location {
 public:
  PROCESSOR_INTERFACE("Backup::Impl::Location", 0x98E72E42, Backup::Location);

  virtual std::unique_ptr<ArchiveData> CreateArchiveData(ArchiveType type, const Common::WString& name,
                                                         bool generateName) = 0;
  virtual std::unique_ptr<ArchiveData> CreateArchiveData(const Common::WString& name) = 0;
  virtual std::unique_ptr<ArchiveData> OpenArchiveData(const Common::WString& name) = 0;
  virtual Processor::ResultRef<ArchiveCreator> BeginArchiveCreation(ArchiveType type, const Common::WString& name,
                                                               const Common::WString& password,
                                                               Crypto::Algorithm algorithm) = 0;
};

// The slices of an archive, one readable stream each, first slice first.
class StreamEnumerator {
 public:
  StreamEnumerator() = default;
  StreamEnumerator(const StreamEnumerator&) = delete;
  StreamEnumerator& operator=(const StreamEnumerator&) = delete;
  virtual ~StreamEnumerator();
  virtual bool IsValid() const = 0;
  virtual void Next() = 0;
  virtual void Skip(unsigned int count) = 0;
  virtual void Reset() = 0;
  // The current slice's stream; throws 0x40002 past the last slice.
  virtual std::unique_ptr<ri_file> Value() const = 0;
};

// One archive in a location: the volume files side by side in the
// location's folder, found by their headers' archive id.
class ArchiveData {
 public:
  ArchiveData() = default;
  ArchiveData(const ArchiveData&) = delete;
  ArchiveData& operator=(const ArchiveData&) = delete;
  virtual ~ArchiveData();

  // The archive from its last volume on.
  virtual std::unique_ptr<ri_file> OpenForRead() const = 0;
  virtual std::unique_ptr<StreamEnumerator> GetStreamsBySlices() const = 0;
  virtual std::unique_ptr<o_file> OpenForWrite(const MultiFileArchiveParameters& parameters) = 0;
  virtual std::unique_ptr<rio_file> OpenForAppend(const MultiFileArchiveParameters& parameters) = 0;
  // Success when no volume of the archive lies outside `indexes` (volume
  // numbers counted from 0); otherwise 0x400352, each stray volume traced.
  virtual Common::Error ValidateVolumes(const std::vector<unsigned int>& indexes) const = 0;
  virtual Common::WString Uri() const = 0;
  virtual Places::Place* GetPlace() const = 0;
  // Empty once the location is gone.
  virtual Processor::ResultRef<Location> GetLocation() const = 0;
  // The first volume's file name.
  virtual Common::WString Name() const = 0;
  // Gives every volume the matching name of the numbering of `name`.
  virtual void Rename(const Common::WString& name) = 0;
  // Removes every volume of the archive; `callback` (may be null) is asked
  // about a volume that cannot be removed. The error names the volumes
  // that stayed unless the user chose to leave them.
  virtual Common::Error Delete(Progress::MessageCallback* callback) = 0;
  // Removes the volumes of `indexes` (counted from 0), last first; index 0
  // is refused (0x400022) before anything is removed.
  virtual Common::Error DeleteVolumes(const std::vector<unsigned int>& indexes,
                                      Progress::MessageCallback* callback) = 0;
  virtual unsigned long long Size() const = 0;
  virtual unsigned long long ArchiveID() const = 0;
  virtual Common::WString GetVolumeFullPath(unsigned int index) const;
  virtual void* GetFileRestoreDedupCallback() const;
  virtual void* GetRemoteDedupFactory() const;
  virtual bool IsSupportedIndependentSliceDeletion() const;
};

}  // namespace Impl

}  // namespace Backup
