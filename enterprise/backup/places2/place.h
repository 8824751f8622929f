#pragma once

// The abstract backup place: the location that holds an archive's volume
// files. It keeps the place's URI, the credentials to reach it, the
// split-volume settings, the place parameters and the user's read and write
// callbacks; the concrete places open archives in it.

#include <memory>

#include "backup/archive_callback.h"
#include "backup/archive_params.h"
#include "common/uri/credentials.h"
#include "common/uri/uri.h"
#include "enterprise/backup/places2/place_params.h"
#include "file/file.h"

namespace FileManagement {

// Copies the rest of `source` to `target` through one buffer of
// `bufferSize` bytes. An error already held by either file is taken and
// returned before anything moves; a short write without an error becomes
// 0x40004 stored in the target. The failing file's error is taken out of it
// and returned; empty means success. Throws nothing of its own.
Common::Error Copy(i_file& source, o_file& target, const unsigned long long& bufferSize);

}  // namespace FileManagement

namespace Places {

class Place {
 public:
  virtual ~Place();
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  virtual const Common::Uri& Uri() const;
  virtual std::unique_ptr<ri_file> OpenForRead(const Common::WString& name) = 0;
  virtual std::unique_ptr<o_file> OpenForWrite(const Common::WString& name) = 0;
  virtual std::unique_ptr<rio_file> OpenForReadWrite(const Common::WString& name) = 0;
  // Writes the whole source as the archive `name` of this place (through
  // OpenForWrite, 512 KiB at a time). Throws the copy's or the flush's error
  // after a debug trace; a partly written archive stays.
  virtual void Upload(std::unique_ptr<ri_file> source, const Common::WString& name);

  virtual void SetParameters(const MultiFileArchiveParameters& parameters);
  virtual const MultiFileArchiveParameters& GetParameters() const;
  virtual void SetPlaceParameters(const PlaceParameters& parameters);
  virtual const PlaceParameters& GetPlaceParameters() const;
  // The place takes the callback over (null leaves none).
  virtual void SetReadCallback(std::unique_ptr<ArchiveCallback> callback);
  virtual std::shared_ptr<ArchiveCallback> GetReadCallback() const;
  virtual void SetWriteCallback(std::unique_ptr<ArchiveCallback> callback);
  virtual std::shared_ptr<ArchiveCallback> GetWriteCallback() const;
  virtual std::unique_ptr<i_dir> AsDir() = 0;
  virtual void SetCredentials(const Common::Credentials& credentials);
  virtual const Common::Credentials& GetCredentials() const;
  // No deduplication in this system: both answer null.
  virtual void* GetFileRestoreDedupCallback() const;
  virtual void* GetRemoteDedupFactory();
  virtual bool IsStorserv() const;
  virtual bool IsRemovable() const;
  virtual void SetCreateBeforeOpen(bool create);
  virtual bool GetCreateBeforeOpen();

  // The bytes Upload copies at a time.
  static constexpr unsigned long long kUploadBufferSize = 0x80000;

 protected:
  // The user name starts as the URI's user part (without a password written
  // there), the password empty.
  explicit Place(const Common::Uri& uri);

 private:
  Common::Uri m_uri;
  Common::Credentials m_credentials;
  MultiFileArchiveParameters m_parameters;
  PlaceParameters m_placeParameters;
  std::shared_ptr<ArchiveCallback> m_readCallback;
  std::shared_ptr<ArchiveCallback> m_writeCallback;
  bool m_createBeforeOpen = false;
};

}  // namespace Places
