#pragma once

// Backup locations: the place where archives are stored (a local or network
// folder, one archive file, a virtual file system path, the protected backup
// partition), seen through one interface. A location is opened from a URI
// text, lazily (the folder location proxy reaches its place on first use),
// or over a place that is already open.
//
// Every location object answers the ids of Backup::Location and
// Backup::Impl::Location. Operations that need an archive's data (the
// archive list, opening by id, the meta-information directory, archive
// creation) answer 0x4000E until the archive data exist.

#include <memory>

#include "backup/archive_callback.h"
#include "backup/archive_params.h"
#include "backup/crypt/engines.h"
#include "bravnik/messenger/enumerator.h"
#include "common/export.h"
#include "common/uri/credentials.h"
#include "common/uri/uri.h"
#include "enterprise/backup/impl/name_generator.h"
#include "enterprise/backup/places2/place.h"
#include "enterprise/backup/places2/place_params.h"
#include "file/file.h"
#include "processor/interface.h"
#include "processor/refs.h"

namespace Backup {

// An opened archive; the archive accessors implement it.
class KESTROM_EXPORT Archive : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("Backup::Archive", 0xA0E0BA42);
  // Where the archive lies: its URI text.
  virtual Common::WString GetPath() const = 0;
};

using ArchiveEnumerator = Bravnik::RefObjectEnumerator<Archive>;

class KESTROM_EXPORT Location : public virtual Processor::Interface {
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

// One archive in a location, and the start of a new one; their operations
// come with the archive data.
class KESTROM_EXPORT ArchiveData {
 public:
  virtual ~ArchiveData();
};

class KESTROM_EXPORT ArchiveCreator {
 public:
  virtual ~ArchiveCreator();
};

class KESTROM_EXPORT Location : public virtual Backup::Location {
 public:
  PROCESSOR_INTERFACE("Backup::Impl::Location", 0x98E72E42, Backup::Location);

  virtual std::unique_ptr<ArchiveData> CreateArchiveData(ArchiveType type, const Common::WString& name,
                                                         bool generateName) = 0;
  virtual std::unique_ptr<ArchiveData> CreateArchiveData(const Common::WString& name) = 0;
  virtual std::unique_ptr<ArchiveData> OpenArchiveData(const Common::WString& name) = 0;
  virtual std::unique_ptr<ArchiveCreator> BeginArchiveCreation(ArchiveType type, const Common::WString& name,
                                                               const Common::WString& password,
                                                               Crypto::Algorithm algorithm) = 0;
};

}  // namespace Impl

}  // namespace Backup
