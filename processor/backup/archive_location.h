#pragma once

// Archives named by URI, as the image archive reaches them: the URI is
// opened as a backup location (enterprise/backup/impl/), the location
// gives the place and the archive data, and a stream access policy
// (stream_access.h) opens the one stream of the image archive there.
//
// ArchiveLocation holds the stream as a named file of its place (the
// URI's file name in the folder the rest names); TapeArchiveLocation
// ("velm:/tape?<archive path>#<stream id>") and RemovableArchiveLocation
// (a query whose "archive_name" is a file URI) hold multi-full archives
// whose streams the location itself creates and finds.
//
// The location opens once, on the first writer or reader; the volume
// settings, place parameters and credentials are those of that moment
// (Logon is refused afterwards). The medium questions open a short-lived
// location of their own on every call. Every text made from the URI (the
// path, traces, messages) leaves out a password written in it, and the
// credentials of Logon appear in none.

#include <memory>

#include "backup/archive_params.h"
#include "backup/deviceid.h"
#include "common/error.h"
#include "common/uri/credentials.h"
#include "common/uri/uri.h"
#include "enterprise/backup/impl/location.h"
#include "file/file.h"
#include "processor/backup/image_stream.h"
#include "processor/backup/stream_access.h"
#include "processor/refs.h"
#include "processor/string.h"

namespace DaProcessor {

class ArchiveLocation : public ImageStream, public RecorderInfoSaver {
 public:
  ArchiveLocation(ImageArchive* owner, const Processor::String& uri);
  ~ArchiveLocation() override;

  // Keeps the credentials for the location's first open (empty ones keep
  // none); once it is open, true only for the credentials it opened with,
  // and the earlier ones are kept.
  bool Logon(const Processor::String& user, const Processor::String& password) override;
  // The URI's text without a password.
  bool GetPath(Processor::String& path) const override;
  const RecorderInfo* GetDeviceInfo() const override { return &m_recorderInfo; }
  Processor::AutoRef<BackupPlace> GetPlace() const override { return {}; }
  // "LGNI" to the open location's root; false before it is open.
  bool GetLoginInfo(get_login_info_ioctl& info) override;
  // The place URI and the stream name; false when the place URI is empty.
  bool GetArchiveUri(Processor::String& placeUri, Processor::String& name) const override;
  bool IsFixed() const override { return GetPlaceDriveType() == FILE_TYPE_LOCAL_DRIVE; }
  bool IsRemovable() const override;
  bool IsNetwork() const override;
  bool IsFtp() const override;
  bool IsDevice() const override { return IsTape() || IsCDRecorder(); }
  bool IsTape() const override { return GetPlaceDriveType() == FILE_TYPE_TAPE_DRIVE; }
  bool IsCDRecorder() const override;
  bool IsHidden() const override;
  bool IsUnknown() const override { return GetPlaceDriveType() == FILE_TYPE_UNKNOWN_DRIVE; }
  bool IsStorserv() const override;
  bool IsOnlineStorage() const override;
  bool IsLSRArchive() const override;
  bool IsISArchive() const override;
  // Makes sure the open location's root opens; the null-reference error
  // when the location is not open.
  void PrepareLocation() override;
  bool IsLocation() const override { return true; }
  bool CanProtected() const override { return true; }
  bool GetUsername(Processor::String& user) const override;
  bool GetPassword(Processor::String& password) const override;
  long long GetWriteSpeed() override;
  Deduplication::FileRestoreDedupCallback* GetFileRestoreDedupCallback() override;
  RaderidaVedavid::RemoteDedupFactory* GetRemoteDedupFactory() override;

  // "GTRI" to a stream file just opened; the file is left without error.
  void SaveRecorderInfo(file_object* file) override;
  virtual std::unique_ptr<StreamAccessPolicy> CreateStreamAccessPolicy();
  virtual Common::WString GetPlaceUri() const;
  virtual Common::WString GetImageStreamName() const;

  // The drive type the location's root reports; 137 for places that are
  // not asked (storage servers, FTP, the Safenook, network places) and
  // whenever the root cannot be had.
  unsigned int GetPlaceDriveType() const;
  // Opens the location once and pushes the volume settings down.
  void PreparePlace(long long size);

  const Common::Uri& GetUri() const { return m_uri; }
  const MultiFileArchiveParameters& GetParameters() const { return m_parameters; }
  bool IsOpen() const { return static_cast<bool>(m_location); }
  ::Backup::Impl::Location* GetLocation() const { return m_location.get(); }
  // The URI text fit for traces and messages.
  Common::WString ShownUri() const;

 protected:
  // The URI as passed, password and all: for the location layer only.
  const Common::WString& GetUriText() const { return m_text; }
  // A fresh location for the URI, with the credentials and the owner's
  // callbacks; every call opens anew.
  Processor::AutoRef<::Backup::Location> DoOpenLocation() const;
  // The location layer's location for the URI text.
  virtual Processor::AutoRef<::Backup::Location> OpenBackupLocation() const;

  std::unique_ptr<o_file> _CreateWriter(bool& append, long long size, Common::Error& error) override;
  std::unique_ptr<ri_file> _CreateReader(const Guid& id, Common::Error& error) override;

 protected:
  // Whether the stream is a named file of the place (false for the
  // multi-full kinds, whose accessors make archive data per stream).
  virtual bool HoldsStreamAsFile() const { return true; }

 private:
  bool IsNetworkPlaceUri() const;
  ::Backup::Impl::ArchiveData& ArchiveData();
  std::unique_ptr<::Backup::Impl::ArchiveData> FreshArchiveData() const;

  Common::WString m_text;
  Common::Uri m_uri;
  Processor::AutoRef<::Backup::Impl::Location> m_location;
  MultiFileArchiveParameters m_parameters;
  std::unique_ptr<rio_dir> m_rootDir;
  std::unique_ptr<Common::Credentials> m_credentials;
  RecorderInfo m_recorderInfo{};
  std::unique_ptr<StreamAccessPolicy> m_accessPolicy;
  std::unique_ptr<::Backup::Impl::ArchiveData> m_archiveData;
};

class TapeArchiveLocation : public ArchiveLocation {
 public:
  using ArchiveLocation::ArchiveLocation;
  std::unique_ptr<StreamAccessPolicy> CreateStreamAccessPolicy() override;
  // The whole URI: the accessor takes the id and the name out of it.
  Common::WString GetImageStreamName() const override;

 protected:
  bool HoldsStreamAsFile() const override { return false; }
};

class RemovableArchiveLocation : public ArchiveLocation {
 public:
  using ArchiveLocation::ArchiveLocation;
  std::unique_ptr<StreamAccessPolicy> CreateStreamAccessPolicy() override;
  Common::WString GetImageStreamName() const override;

 protected:
  bool HoldsStreamAsFile() const override { return false; }
};

// The location stream `uri` names for `archive`: a tape location, a
// removable multi-full one or a plain one. A text that is no URI throws
// its Common::Error.
std::unique_ptr<ImageStream> CreateArchiveLocation(ImageArchive* archive, const Processor::String& uri);

}  // namespace DaProcessor
