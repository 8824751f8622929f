#pragma once

// What the directory places share: handing a place's credentials to the
// root directory it is reached from, walking from that root to the place's
// directory (opening with checks, or reaching one being created), a place
// that forwards to a shared place, and a callback that stands for a shared
// callback.

#include <memory>

#include "backup/archive_callback.h"
#include "common/uri/credentials.h"
#include "common/uri/uri.h"
#include "enterprise/backup/places2/place.h"
#include "file/file.h"

namespace Places {

template <class Target>
class PlaceDelegate;

// Forwards to a place held by shared reference. SetCredentials and Upload
// stay its own (Upload writes through the forwarded OpenForWrite);
// SetCredential hands credentials on to the target.
template <>
class PlaceDelegate<std::shared_ptr<Place>> : public Place {
 public:
  explicit PlaceDelegate(const std::shared_ptr<Place>& target);
  ~PlaceDelegate() override;

  const Common::Uri& Uri() const override;
  std::unique_ptr<ri_file> OpenForRead(const Common::WString& name) override;
  std::unique_ptr<o_file> OpenForWrite(const Common::WString& name) override;
  std::unique_ptr<rio_file> OpenForReadWrite(const Common::WString& name) override;
  void SetParameters(const MultiFileArchiveParameters& parameters) override;
  const MultiFileArchiveParameters& GetParameters() const override;
  void SetPlaceParameters(const PlaceParameters& parameters) override;
  const PlaceParameters& GetPlaceParameters() const override;
  void SetReadCallback(std::unique_ptr<ArchiveCallback> callback) override;
  std::shared_ptr<ArchiveCallback> GetReadCallback() const override;
  void SetWriteCallback(std::unique_ptr<ArchiveCallback> callback) override;
  std::shared_ptr<ArchiveCallback> GetWriteCallback() const override;
  std::unique_ptr<i_dir> AsDir() override;
  const Common::Credentials& GetCredentials() const override;
  void* GetFileRestoreDedupCallback() const override;
  void* GetRemoteDedupFactory() override;
  bool IsStorserv() const override;
  bool IsRemovable() const override;
  void SetCreateBeforeOpen(bool create) override;
  bool GetCreateBeforeOpen() override;

  virtual void SetCredential(const Common::Credentials& credentials);

 private:
  std::shared_ptr<Place> m_target;
};

// A place to own that forwards to the shared one.
std::unique_ptr<Place> ConvertShared2Exclusive(const std::shared_ptr<Place>& place);

// Sends the credentials to `dir` in one "SPWD" request (nothing for a null
// directory or empty credentials; no path for an empty one). The answers
// unsupported and already-exists count as success; any other error is
// thrown as the "places" error 0x00400024, which names the user and the
// path, never the password.
void SetCredentialsOnDir(i_dir* dir, const Common::Credentials& credentials,
                         const Common::WString& path);

// Walks `path` (relative to `root`, which is consumed) to an existing
// directory that can be listed; the last component must be a directory.
// Failures throw the "places" error 0x0040002E naming `uri`.
std::unique_ptr<rio_dir> OpenDir(std::unique_ptr<rio_dir> root, const unsigned short* path,
                                 const Common::Uri& uri);
// The same for a directory just made: no listing and no kind check.
std::unique_ptr<rio_dir> CreateDir(std::unique_ptr<rio_dir> root, const unsigned short* path,
                                   const Common::Uri& uri);

}  // namespace Places

namespace Backup::Impl {

template <bool Owned>
class ArchiveCallbackDelegate;

// Stands for a shared callback: Process copies this record into the target,
// runs it and copies the answer back. Without a target a request that
// carries an error is answered with cancel.
template <>
class ArchiveCallbackDelegate<false> : public ArchiveCallback {
 public:
  explicit ArchiveCallbackDelegate(std::shared_ptr<ArchiveCallback> target);
  ~ArchiveCallbackDelegate() override;
  void Process() override;

 private:
  std::shared_ptr<ArchiveCallback> m_target;
};

std::unique_ptr<ArchiveCallback> MakeArchiveCallbackDelegate(std::shared_ptr<ArchiveCallback> callback);

}  // namespace Backup::Impl
