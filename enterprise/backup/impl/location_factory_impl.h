#pragma once

// Opening locations. The URI form picks a constructor by the scheme: folder
// kinds get a proxy that opens its place on first use and then becomes a
// folder location (the URI names an existing folder) or a file location (it
// names a file, or nothing yet, inside a folder). The place form makes the
// kind of the place's own scheme at once.
//
// Only a text without a scheme is a local path ("avfs:/local" with the text
// as its query); a scheme without a location kind or without a place gives
// 0x40000D, so no text is ever handed back and forth between the
// virtual file system and the places.

#include <memory>

#include "enterprise/backup/impl/location_impl.h"

namespace Places {

Common::WString GetSmbLiteral();       // "smb"
Common::WString GetVaultrelLiteral();  // "vaultrel"

}  // namespace Places

namespace Backup {

// The lazy location of a URI. Every operation but Uri and SetCredentials
// opens the location first (once) and forwards to it; credentials set since
// the last operation reach the opened location before the next one.
class FolderLocationProxy : public Processor::InterfaceImpl<FolderLocationProxy, Impl::Location> {
 public:
  FolderLocationProxy(const Common::Uri& uri, bool createBeforeOpen);
  ~FolderLocationProxy() override;

  Common::Uri Uri() const override;
  void SetCredentials(const Common::Credentials& credentials) override;
  std::unique_ptr<ArchiveEnumerator> EnumArchives(const Common::WString& password, bool tolerant) override;
  Processor::ResultRef<Archive> OpenArchiveById(const Common::WString& id, const Common::WString& password) override;
  void SetReadCallback(std::unique_ptr<ArchiveCallback> callback) override;
  void SetWriteCallback(std::unique_ptr<ArchiveCallback> callback) override;
  Common::WString GenerateArchivePath(Impl::ArchiveType type, const Common::WString& baseName, bool addDate) override;
  Common::WString GetArchivePath(const Common::WString& name) override;
  std::unique_ptr<i_dir> GetMetaInfoDirectory() override;
  std::unique_ptr<i_dir> GetRootDirectory() override;
  void SetPlaceParameters(const Places::PlaceParameters& parameters) override;
  Places::PlaceParameters GetPlaceParameters() const override;
  void SetParameters(const MultiFileArchiveParameters& parameters) override;
  MultiFileArchiveParameters GetParameters() const override;
  void Delete() override;
  void CheckForAvailability() const override;
  Common::WString GetPlaceUri() const override;
  std::unique_ptr<Impl::ArchiveData> CreateArchiveData(Impl::ArchiveType type, const Common::WString& name,
                                                       bool generateName) override;
  std::unique_ptr<Impl::ArchiveData> CreateArchiveData(const Common::WString& name) override;
  std::unique_ptr<Impl::ArchiveData> OpenArchiveData(const Common::WString& name) override;
  Processor::ResultRef<Impl::ArchiveCreator> BeginArchiveCreation(Impl::ArchiveType type, const Common::WString& name,
                                                             const Common::WString& password,
                                                             Crypto::Algorithm algorithm) override;

  // The opened location; empty before the first forwarded operation.
  Processor::ResultRef<Impl::Location> GetOpenedLocation() const;
  // Opens the location when it is not open yet, or hands it the credentials.
  void DoOpenImpl() const;

 private:
  Processor::ResultRef<Impl::Location> Opened() const;
  std::shared_ptr<Places::Place> OpenConfiguredPlace(const Common::Uri& uri) const;

  Common::Uri m_uri;
  Common::Credentials m_credentials;
  mutable Processor::MemberRef<Impl::Location, 5> m_location;
  bool m_createBeforeOpen;
};

// A proxy of the URI that opens nothing until its first use.
Processor::ResultRef<Location> CreateFolderLocationProxy(const Common::Uri& uri, bool createBeforeOpen);

class LocationFactory {
 public:
  // The place of the URI, with empty credentials.
  static std::shared_ptr<Places::Place> OpenPlace(const Common::Uri& uri);

  static Processor::ResultRef<Location> CreateFileLocation(const Common::Uri& uri, bool createBeforeOpen);
  static Processor::ResultRef<Location> CreateBspLocation(const Common::Uri& uri, bool createBeforeOpen);
  static Processor::ResultRef<Location> CreateVelmLocation(const Common::Uri& uri, bool createBeforeOpen);

  static Processor::ResultRef<Location> CreateFolderLocation(std::shared_ptr<Places::Place> place);
  static Processor::ResultRef<Location> CreateBspLocation(std::shared_ptr<Places::Place> place);
  static Processor::ResultRef<Location> CreateVelmLocation(std::shared_ptr<Places::Place> place);
  static Processor::ResultRef<Location> CreateVfsLocation(std::shared_ptr<Places::Place> place);
  static Processor::ResultRef<Location> CreateNookLocation(std::shared_ptr<Places::Place> place);
};

// The URI a text opens as: the text itself when it names a scheme that has
// a location kind and a place, "avfs:/local" with the text as query for a
// text without a scheme. Throws 0x40000D otherwise.
Common::Uri LocationUriOfText(const Common::WString& text);

}  // namespace Backup
