#pragma once

// How a location named by URI opens the one stream of its image archive.
// A policy knows the stream's name and asks an accessor, which knows how
// names become files on its medium: the default accessor opens the name
// as a file of a place; the tape and removable accessors treat the archive
// as a multi-full archive of a backup location, whose streams are archive
// data objects created under an archive name and opened by a stream id,
// both taken out of the name (the whole archive URI for those kinds).
//
// The policy tells its event handler of each opened file (so a recorder
// behind it can describe itself) and of each failure. An append that fails
// becomes a new stream under the same name only when the chain says that
// there is no stream to append to (0x40011, 0x270026): an I/O error, a
// permission error or a lock must never replace an archive chain that is
// there. Every other failure answers null with the error handed back.
//
// Policies and accessors keep no files: every call opens anew.

#include <memory>

#include "backup/archive_params.h"
#include "common/error.h"
#include "common/guid.h"
#include "common/uri/uri.h"
#include "enterprise/backup/impl/location.h"
#include "file/file.h"
#include "processor/refs.h"

namespace Places {
class Place;
}

namespace DaProcessor {

class ImageArchive;

// Code of a storage server that refuses more connections.
constexpr unsigned int kServerBusyCode = 0x270015;
// Code of an attempt to open a full backup that is not there.
constexpr unsigned int kNonExistingFullCode = 0x270026;
// Text of a tape accessor given a name that is no tape URI.
inline constexpr const char* kInvalidTapeUriText = "Invalid tape uri";

// Whether the code is anywhere in the error's chain; the empty error, or
// one whose own code is 0, holds nothing.
bool ErrorChainHolds(const Common::Error& error, unsigned int code);
bool IsServerBusyError(const Common::Error& error);
bool IsTryingToOpenNonExistingFull(const Common::Error& error);
// Whether a share's mount failed (0x590050) for want of access (0x40014
// below it): the credentials were refused.
bool IsShareLogonFailure(const Common::Error& error);

// What a location asks of the stream a recorder may stand behind.
class RecorderInfoSaver {
 public:
  virtual ~RecorderInfoSaver() = default;
  virtual void SaveRecorderInfo(file_object* file) = 0;
};

class StreamAccessor {
 public:
  StreamAccessor() = default;
  StreamAccessor(const StreamAccessor&) = delete;
  StreamAccessor& operator=(const StreamAccessor&) = delete;
  virtual ~StreamAccessor() = default;
  // Each throws Common::Error when the stream cannot be opened.
  virtual std::unique_ptr<ri_file> OpenForRead(const Common::WString& name) = 0;
  virtual std::unique_ptr<o_file> OpenForWrite(const Common::WString& name) = 0;
  virtual std::unique_ptr<rio_file> OpenForReadWrite(const Common::WString& name) = 0;
};

// The name as a file of `place`, which outlives the accessor.
class DefaultStreamAccessor : public StreamAccessor {
 public:
  explicit DefaultStreamAccessor(Places::Place& place) : m_place(place) {}
  std::unique_ptr<ri_file> OpenForRead(const Common::WString& name) override;
  std::unique_ptr<o_file> OpenForWrite(const Common::WString& name) override;
  std::unique_ptr<rio_file> OpenForReadWrite(const Common::WString& name) override;

 private:
  Places::Place& m_place;
};

// Streams of a multi-full archive: archive data of `location`, dropped as
// soon as their file is taken. A location that is gone is the null
// reference error, handled like any failed open.
class MultiFullStreamAccessor : public StreamAccessor {
 public:
  MultiFullStreamAccessor(Processor::AutoRef<::Backup::Impl::Location> location,
                          const MultiFileArchiveParameters& parameters)
      : m_location(std::move(location)), m_parameters(parameters) {}
  std::unique_ptr<ri_file> OpenForRead(const Common::WString& name) override;
  std::unique_ptr<o_file> OpenForWrite(const Common::WString& name) override;
  std::unique_ptr<rio_file> OpenForReadWrite(const Common::WString& name) override;

  virtual Common::WString ExtractStreamID(const Common::WString& name) const = 0;
  virtual Common::WString ExtractMultiFullArchiveName(const Common::WString& name) const = 0;

 private:
  ::Backup::Impl::Location& Location() const;

  Processor::AutoRef<::Backup::Impl::Location> m_location;
  MultiFileArchiveParameters m_parameters;
};

// "velm:/tape?<archive path>#<stream id>": the id is the fragment, the
// archive name the query's last path component. Any other URI is the error
// "Invalid tape uri" (code 1).
class TapeStreamAccessor : public MultiFullStreamAccessor {
 public:
  using MultiFullStreamAccessor::MultiFullStreamAccessor;
  Common::WString ExtractStreamID(const Common::WString& name) const override;
  Common::WString ExtractMultiFullArchiveName(const Common::WString& name) const override;
};

// A URI whose "archive_name" is a file URI: the id is the file name of the
// URI without its query (the whole text without its query when it has no
// file name); the archive name is the whole URI.
class RemovableStreamAccessor : public MultiFullStreamAccessor {
 public:
  using MultiFullStreamAccessor::MultiFullStreamAccessor;
  Common::WString ExtractStreamID(const Common::WString& name) const override;
  Common::WString ExtractMultiFullArchiveName(const Common::WString& name) const override;
};

class StreamAccessEventHandler {
 public:
  virtual ~StreamAccessEventHandler() = default;
  // True: give up (the server is busy).
  virtual bool OnError(const Common::Error& error) = 0;
  virtual void OnSuccess(file_object* file) = 0;
};

// Passes each opened file to the location's recorder record; traces each
// failure at error level but the missing full, which callers expect.
class DefaultStreamAccessEventHandler : public StreamAccessEventHandler {
 public:
  explicit DefaultStreamAccessEventHandler(RecorderInfoSaver& saver) : m_saver(saver) {}
  bool OnError(const Common::Error& error) override;
  void OnSuccess(file_object* file) override;

 private:
  RecorderInfoSaver& m_saver;
};

class StreamAccessPolicy {
 public:
  using Guid = Common::GuidTemplate<Common::LittleEndian>;
  StreamAccessPolicy() = default;
  StreamAccessPolicy(const StreamAccessPolicy&) = delete;
  StreamAccessPolicy& operator=(const StreamAccessPolicy&) = delete;
  virtual ~StreamAccessPolicy() = default;
  // Throws the Common::Error of a failed open.
  virtual std::unique_ptr<ri_file> CreateReader(const Guid& id) = 0;
  // Null with `error` set when nothing was opened; `append` comes back
  // false when a new stream was made instead of the asked-for append.
  virtual std::unique_ptr<o_file> CreateWriter(bool& append, long long size, Common::Error& error) = 0;
};

class DefaultStreamAccessPolicy : public StreamAccessPolicy {
 public:
  DefaultStreamAccessPolicy(std::unique_ptr<StreamAccessor> accessor,
                            std::shared_ptr<StreamAccessEventHandler> handler, const Common::WString& name)
      : m_accessor(std::move(accessor)), m_handler(std::move(handler)), m_name(name) {}
  // Every point opens the same stream: `id` does not choose the file.
  std::unique_ptr<ri_file> CreateReader(const Guid& id) override;
  std::unique_ptr<o_file> CreateWriter(bool& append, long long size, Common::Error& error) override;

  StreamAccessor& GetAccessor() const { return *m_accessor; }
  const Common::WString& GetStreamName() const { return m_name; }

 private:
  std::unique_ptr<StreamAccessor> m_accessor;
  std::shared_ptr<StreamAccessEventHandler> m_handler;
  Common::WString m_name;
};

// The policy of a plain location: the default accessor over `place`.
std::unique_ptr<StreamAccessPolicy> CreateStreamAccessPolicy(Places::Place& place, const Common::WString& name,
                                                             ImageArchive& archive, RecorderInfoSaver& saver);

namespace Removable {
// Whether the URI's query names an "archive_name" whose value is a "file"
// URI, whatever the outer scheme. A text that is no URI is none.
bool IsMultiFullArchiveUri(const Common::WString& uri);
}  // namespace Removable

}  // namespace DaProcessor
