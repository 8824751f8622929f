#pragma once

// The location kinds over an opened place. LocationBase owns the place and
// passes parameters, callbacks and credentials through to it; the kinds
// differ in how an archive name becomes an archive path and how new names
// are made:
// - FolderLocation: the name is a last path element of the place's URI;
// - VfsLocation: the name is appended to the path in an "avfs" URI's query
//   (as it stands to a plain path, as URI text to a URI there);
// - NookLocation: the name is the URI's fragment (the protected partition);
// - FileLocation: one archive file inside the folder location that holds it.
//
// Deleting a location removes archive volume files only: a folder kind
// removes every file that carries a volume header, a file location only
// the volumes of its own archive; other files and folders stay.

#include <memory>

#include "common/error.h"
#include "enterprise/backup/impl/location.h"

namespace Backup::Impl {

constexpr unsigned int kCannotOpenArchiveByIdCode = 0x004001FB;
constexpr unsigned int kArchiveDataNotFoundCode = 0x00400284;
constexpr unsigned int kFailedToDeleteDirectoryCode = 0x00400285;
constexpr unsigned int kInvalidUriCode = 0x00400286;
constexpr unsigned int kLocationNotAvailableCode = 0x004002BC;

// Sends `error` as a debug trace event and throws it.
[[noreturn]] void RaiseLocationError(const Common::Error& error);
// 0x4000E: the operation needs archive data, which do not exist yet.
[[noreturn]] void RaiseNotSupported(unsigned long long location);
// 0x400286 for `name` (shown without a password).
[[noreturn]] void RaiseInvalidUri(unsigned long long location, const Common::WString& name);

class LocationBase : public Processor::InterfaceImpl<LocationBase, Location> {
 public:
  explicit LocationBase(std::shared_ptr<Places::Place> place);
  ~LocationBase() override;

  Common::Uri Uri() const override;
  void SetCredentials(const Common::Credentials& credentials) override;
  std::unique_ptr<ArchiveEnumerator> EnumArchives(const Common::WString& password, bool tolerant) override;
  Processor::ResultRef<Archive> OpenArchiveById(const Common::WString& id, const Common::WString& password) override;
  void SetReadCallback(std::unique_ptr<ArchiveCallback> callback) override;
  void SetWriteCallback(std::unique_ptr<ArchiveCallback> callback) override;
  Common::WString GenerateArchivePath(ArchiveType type, const Common::WString& baseName, bool addDate) override;
  std::unique_ptr<i_dir> GetMetaInfoDirectory() override;
  std::unique_ptr<i_dir> GetRootDirectory() override;
  void SetPlaceParameters(const Places::PlaceParameters& parameters) override;
  Places::PlaceParameters GetPlaceParameters() const override;
  void SetParameters(const MultiFileArchiveParameters& parameters) override;
  MultiFileArchiveParameters GetParameters() const override;
  void Delete() override;
  void CheckForAvailability() const override;
  Common::WString GetPlaceUri() const override;

  std::unique_ptr<ArchiveData> CreateArchiveData(ArchiveType type, const Common::WString& name,
                                                 bool generateName) override;
  std::unique_ptr<ArchiveData> CreateArchiveData(const Common::WString& name) override;
  std::unique_ptr<ArchiveData> OpenArchiveData(const Common::WString& name) override;
  Processor::ResultRef<ArchiveCreator> BeginArchiveCreation(ArchiveType type, const Common::WString& name,
                                                       const Common::WString& password,
                                                       Crypto::Algorithm algorithm) override;

  // The archives of the location, one archive data object each.
  virtual std::unique_ptr<ArchiveDataEnumerator> EnumArchiveData() const;

  std::shared_ptr<ArchiveCallback> GetReadCallback() const;
  std::shared_ptr<ArchiveCallback> GetWriteCallback() const;
  virtual Common::WString GenerateArchiveName(ArchiveType type, const Common::WString& baseName, bool addDate) = 0;

  const std::shared_ptr<Places::Place>& GetPlace() const { return m_place; }

 protected:
  // Removes the archive volumes in the location's opened root directory.
  virtual void DeleteArchiveVolumes(rio_dir& root) = 0;

 private:
  std::shared_ptr<Places::Place> m_place;
};

class FolderLocation : public LocationBase {
 public:
  explicit FolderLocation(std::shared_ptr<Places::Place> place);
  ~FolderLocation() override;
  Common::WString GetArchivePath(const Common::WString& name) override;
  Common::WString GenerateArchiveName(ArchiveType type, const Common::WString& baseName, bool addDate) override;

 protected:
  void DeleteArchiveVolumes(rio_dir& root) override;
};

class VfsLocation : public FolderLocation {
 public:
  explicit VfsLocation(std::shared_ptr<Places::Place> place);
  ~VfsLocation() override;
  Common::WString GetArchivePath(const Common::WString& name) override;
};

class NookLocation : public FolderLocation {
 public:
  // With `ownNames` the location names archives by the protected
  // partition's letter sequence, otherwise as a folder does.
  NookLocation(std::shared_ptr<Places::Place> place, bool ownNames);
  ~NookLocation() override;
  Common::WString GetArchivePath(const Common::WString& name) override;
  Common::WString GenerateArchiveName(ArchiveType type, const Common::WString& baseName, bool addDate) override;

 private:
  bool m_ownNames;
};

class FileLocation : public LocationBase {
 public:
  // `place` is the parent's place, the folder that holds the file.
  FileLocation(Processor::SafeRef<Backup::Location> parent, std::shared_ptr<Places::Place> place,
               const Common::WString& fileName);
  ~FileLocation() override;
  Common::WString GetArchivePath(const Common::WString& name) override;
  // Always the location's own file name.
  Common::WString GenerateArchiveName(ArchiveType type, const Common::WString& baseName, bool addDate) override;

  // The archive data of the location's own file, whatever the name.
  std::unique_ptr<ArchiveData> CreateArchiveData(ArchiveType type, const Common::WString& name,
                                                 bool generateName) override;
  std::unique_ptr<ArchiveData> CreateArchiveData(const Common::WString& name) override;
  // Accepts "", the file name and the location's own URI; 0x400286 for
  // any other name.
  std::unique_ptr<ArchiveData> OpenArchiveData(const Common::WString& name) override;
  std::unique_ptr<ArchiveDataEnumerator> EnumArchiveData() const override;

  const Common::WString& GetFileName() const { return m_fileName; }
  // The archive path of the file.
  const Common::Uri& GetFileUri() const { return m_uri; }

 protected:
  // Removes the files of the folder whose volume header carries the id of
  // the archive whose volume the location's file is; nothing when the file
  // is missing or no volume.
  void DeleteArchiveVolumes(rio_dir& root) override;

 private:
  Processor::MemberRef<Backup::Location, 5> m_parent;
  Common::WString m_fileName;
  Common::Uri m_uri;
};

// The work behind OpenArchiveById: the location must be available; opening
// by id asks the registered archive accessors (0x4001FB caused by what
// they met, or by 0x4000E when none is registered).
Processor::ResultRef<Archive> OpenArchiveById(Location& location, const Common::WString& id,
                                              const Common::WString& password);

// `location` with a separator and `name` appended: for "velm" URIs into the
// query as it stands, for others after the text with the name
// percent-escaped. Throws 0x400286 for a name that is no single path
// element ("", ".", "..", or holding "/", "\" or NUL), and for "velm" also
// for one holding "#", "?" or "..".
Common::WString AddFileNameToUri(const Common::WString& location, const Common::WString& name);
// `text` and "/" unless it already ends in "/" or "\".
Common::WString AppendPathSeparator(const Common::WString& text);

// True when the directory can be listed (an empty one included).
bool IsDirectoryExists(i_dir& dir);

}  // namespace Backup::Impl

namespace Backup::Utils {

// Removes the tree of `dir` (keeping `dir` itself with `keepDirectory`);
// throws 0x400285 when something is left.
void DeleteDirectory(i_dir& dir, bool keepDirectory);

}  // namespace Backup::Utils
