#include "processor/backup/stream_access.h"

#include <map>

#include "common/text.h"
#include "common/trace.h"
#include "enterprise/backup/places2/place.h"
#include "enterprise/backup/places2/schemes.h"
#include "enterprise/backup/utils/extract_file_name.h"
#include "file/file_error.h"

namespace DaProcessor {

bool ErrorChainHolds(const Common::Error& error, unsigned int code) {
  if (error.GetCode() == 0) return false;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror())
    if (e.GetCode() == code) return true;
  return false;
}

bool IsServerBusyError(const Common::Error& error) { return ErrorChainHolds(error, kServerBusyCode); }

bool IsTryingToOpenNonExistingFull(const Common::Error& error) {
  return ErrorChainHolds(error, kNonExistingFullCode);
}

bool IsShareLogonFailure(const Common::Error& error) {
  constexpr unsigned int kShareMountFailedCode = 0x590050;
  if (error.GetCode() == 0) return false;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror())
    if (e.GetCode() == kShareMountFailedCode) return ErrorChainHolds(e, File::kAccessDenied);
  return false;
}

// ---------------------------------------------------------------------------
// Accessors.

std::unique_ptr<ri_file> DefaultStreamAccessor::OpenForRead(const Common::WString& name) {
  return m_place.OpenForRead(name);
}

std::unique_ptr<o_file> DefaultStreamAccessor::OpenForWrite(const Common::WString& name) {
  return m_place.OpenForWrite(name);
}

std::unique_ptr<rio_file> DefaultStreamAccessor::OpenForReadWrite(const Common::WString& name) {
  return m_place.OpenForReadWrite(name);
}

Backup::Impl::Location& MultiFullStreamAccessor::Location() const {
  if (!m_location) Processor::RaiseNullReferenceException();
  return *m_location;
}

std::unique_ptr<ri_file> MultiFullStreamAccessor::OpenForRead(const Common::WString& name) {
  std::unique_ptr<Backup::Impl::ArchiveData> data = Location().OpenArchiveData(ExtractStreamID(name));
  if (!data) Processor::RaiseNullReferenceException();
  return data->OpenForRead();
}

std::unique_ptr<o_file> MultiFullStreamAccessor::OpenForWrite(const Common::WString& name) {
  std::unique_ptr<Backup::Impl::ArchiveData> data = Location().CreateArchiveData(ExtractMultiFullArchiveName(name));
  if (!data) Processor::RaiseNullReferenceException();
  return data->OpenForWrite(m_parameters);
}

std::unique_ptr<rio_file> MultiFullStreamAccessor::OpenForReadWrite(const Common::WString& name) {
  std::unique_ptr<Backup::Impl::ArchiveData> data = Location().OpenArchiveData(ExtractStreamID(name));
  if (!data) Processor::RaiseNullReferenceException();
  return data->OpenForAppend(m_parameters);
}

static Common::Uri TapeUri(const Common::WString& name) {
  if (!Places::IsTapeStorageUri(name)) throw Common::Error(COMMON_LOCATION, 1, kInvalidTapeUriText);
  return Common::Uri(name);
}

Common::WString TapeStreamAccessor::ExtractStreamID(const Common::WString& name) const {
  return TapeUri(name).Fragment();
}

Common::WString TapeStreamAccessor::ExtractMultiFullArchiveName(const Common::WString& name) const {
  const Common::WString query = TapeUri(name).Query();
  for (std::size_t at = query.size(); at > 0; --at)
    if (query[at - 1] == '/' || query[at - 1] == '\\') return query.substr(at);
  return Common::WString();
}

Common::WString RemovableStreamAccessor::ExtractStreamID(const Common::WString& name) const {
  Common::Uri uri(name);
  uri.SetQuery(Common::WString());
  Common::WString directory, fileName;
  if (Backup::Utils::ExtractFileName(directory, fileName, uri)) return fileName;
  return uri.AsString();
}

Common::WString RemovableStreamAccessor::ExtractMultiFullArchiveName(const Common::WString& name) const {
  return name;
}

// ---------------------------------------------------------------------------
// Events.

bool DefaultStreamAccessEventHandler::OnError(const Common::Error& error) {
  if (!IsTryingToOpenNonExistingFull(error)) Common::Event(Common::kEventError, error);
  return IsServerBusyError(error);
}

void DefaultStreamAccessEventHandler::OnSuccess(file_object* file) { m_saver.SaveRecorderInfo(file); }

// ---------------------------------------------------------------------------
// The policy.

std::unique_ptr<ri_file> DefaultStreamAccessPolicy::CreateReader(const Guid&) {
  try {
    std::unique_ptr<ri_file> file = m_accessor->OpenForRead(m_name);
    m_handler->OnSuccess(file.get());
    return file;
  } catch (const Common::Error& error) {
    m_handler->OnError(error);
    throw;
  }
}

std::unique_ptr<o_file> DefaultStreamAccessPolicy::CreateWriter(bool& append, long long, Common::Error& error) {
  error = Common::Error();
  if (append) {
    try {
      std::unique_ptr<rio_file> file = m_accessor->OpenForReadWrite(m_name);
      m_handler->OnSuccess(file.get());
      return file;
    } catch (const Common::Error& failed) {
      const bool giveUp = m_handler->OnError(failed);
      // Only a stream that is not there may start anew: anything else that
      // stops an append would have the new stream replace the chain.
      if (giveUp || !(ErrorChainHolds(failed, File::kNotFound) || IsTryingToOpenNonExistingFull(failed))) {
        error = failed;
        return nullptr;
      }
      append = false;
    }
  }
  try {
    std::unique_ptr<o_file> file = m_accessor->OpenForWrite(m_name);
    m_handler->OnSuccess(file.get());
    return file;
  } catch (const Common::Error& failed) {
    m_handler->OnError(failed);
    error = failed;
    return nullptr;
  }
}

std::unique_ptr<StreamAccessPolicy> CreateStreamAccessPolicy(Places::Place& place, const Common::WString& name,
                                                             ImageArchive&, RecorderInfoSaver& saver) {
  return std::make_unique<DefaultStreamAccessPolicy>(std::make_unique<DefaultStreamAccessor>(place),
                                                     std::make_shared<DefaultStreamAccessEventHandler>(saver), name);
}

namespace Removable {

bool IsMultiFullArchiveUri(const Common::WString& text) {
  try {
    const Common::Uri uri(text);
    std::map<Common::WString, Common::WString> query;
    Common::ParseUriQuery(uri.Query(), query, 0);
    const auto found = query.find(Common::Utf8ToWString("archive_name"));
    if (found == query.end()) return false;
    return Common::Uri(found->second).Scheme() == Places::GetFileLiteral();
  } catch (const Common::Error&) {
    return false;
  }
}

}  // namespace Removable

}  // namespace DaProcessor
