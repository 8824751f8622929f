#include "enterprise/backup/places2/place.h"

#include <vector>

#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_error.h"

namespace FileManagement {

Common::Error Copy(i_file& source, o_file& target, const unsigned long long& bufferSize) {
  if (source.IsErrorPending()) return source.GetError();
  if (target.IsErrorPending()) return target.GetError();
  // A transfer length is an unsigned long; larger buffers are not needed.
  const unsigned long chunk = static_cast<unsigned long>(bufferSize);
  if (chunk == 0) return Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  std::vector<unsigned char> buffer(chunk);
  for (;;) {
    unsigned long read = 0;
    source.Read(buffer.data(), chunk, read);
    if (source.IsErrorPending()) return source.GetError();
    if (read == 0) return Common::Error();
    if (read > chunk) return Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
    unsigned long written = 0;
    target.Write(buffer.data(), read, written);
    if (!target.IsErrorPending() && written < read)
      target.SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
    if (target.IsErrorPending()) return target.GetError();
  }
}

}  // namespace FileManagement

namespace Places {

namespace place_cpp { namespace {

Common::WString UserWithoutPassword(const Common::WString& user) {
  const auto colon = user.find(':');
  return colon == Common::WString::npos ? user : user.substr(0, colon);
}

} }  // namespace place_cpp

Place::Place(const Common::Uri& uri) : m_uri(uri) { m_credentials.user = place_cpp::UserWithoutPassword(uri.User()); }

Place::~Place() = default;

const Common::Uri& Place::Uri() const { return m_uri; }

void Place::Upload(std::unique_ptr<ri_file> source, const Common::WString& name) {
  std::unique_ptr<o_file> target = OpenForWrite(name);
  if (!target) {
    // A place answers with a file or throws; guard against one that does not.
    const Common::Error error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    Common::Event(Common::kEventDebug, error);
    throw error;
  }
  const Common::Error copied = FileManagement::Copy(*source, *target, kUploadBufferSize);
  if (copied.Failed()) {
    Common::Event(Common::kEventDebug, copied);
    throw copied;
  }
  target->Flush();
  const Common::Error flushed = target->GetError();
  if (flushed.Failed()) {
    Common::Event(Common::kEventDebug, flushed);
    throw flushed;
  }
}

void Place::SetParameters(const MultiFileArchiveParameters& parameters) { m_parameters = parameters; }
const MultiFileArchiveParameters& Place::GetParameters() const { return m_parameters; }
void Place::SetPlaceParameters(const PlaceParameters& parameters) { m_placeParameters = parameters; }
const PlaceParameters& Place::GetPlaceParameters() const { return m_placeParameters; }

void Place::SetReadCallback(std::unique_ptr<ArchiveCallback> callback) { m_readCallback = std::move(callback); }
std::shared_ptr<ArchiveCallback> Place::GetReadCallback() const { return m_readCallback; }
void Place::SetWriteCallback(std::unique_ptr<ArchiveCallback> callback) { m_writeCallback = std::move(callback); }
std::shared_ptr<ArchiveCallback> Place::GetWriteCallback() const { return m_writeCallback; }

void Place::SetCredentials(const Common::Credentials& credentials) { m_credentials = credentials; }
const Common::Credentials& Place::GetCredentials() const { return m_credentials; }
void* Place::GetFileRestoreDedupCallback() const { return nullptr; }
void* Place::GetRemoteDedupFactory() { return nullptr; }
bool Place::IsStorserv() const { return false; }
bool Place::IsRemovable() const { return false; }
void Place::SetCreateBeforeOpen(bool create) { m_createBeforeOpen = create; }
bool Place::GetCreateBeforeOpen() { return m_createBeforeOpen; }

}  // namespace Places
