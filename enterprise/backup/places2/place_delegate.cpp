#include "enterprise/backup/places2/place_delegate.h"

#include <string_view>

#include "backup/volume_ioctl.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "enterprise/backup/places2/places_error.h"
#include "file/file_error.h"

namespace Places {

// --- the delegate -------------------------------------------------------------------

PlaceDelegate<std::shared_ptr<Place>>::PlaceDelegate(const std::shared_ptr<Place>& target)
    : Place(target->Uri()), m_target(target) {}
PlaceDelegate<std::shared_ptr<Place>>::~PlaceDelegate() = default;

const Common::Uri& PlaceDelegate<std::shared_ptr<Place>>::Uri() const { return m_target->Uri(); }
std::unique_ptr<ri_file> PlaceDelegate<std::shared_ptr<Place>>::OpenForRead(const Common::WString& name) {
  return m_target->OpenForRead(name);
}
std::unique_ptr<o_file> PlaceDelegate<std::shared_ptr<Place>>::OpenForWrite(const Common::WString& name) {
  return m_target->OpenForWrite(name);
}
std::unique_ptr<rio_file> PlaceDelegate<std::shared_ptr<Place>>::OpenForReadWrite(const Common::WString& name) {
  return m_target->OpenForReadWrite(name);
}
void PlaceDelegate<std::shared_ptr<Place>>::SetParameters(const MultiFileArchiveParameters& parameters) {
  m_target->SetParameters(parameters);
}
const MultiFileArchiveParameters& PlaceDelegate<std::shared_ptr<Place>>::GetParameters() const {
  return m_target->GetParameters();
}
void PlaceDelegate<std::shared_ptr<Place>>::SetPlaceParameters(const PlaceParameters& parameters) {
  m_target->SetPlaceParameters(parameters);
}
const PlaceParameters& PlaceDelegate<std::shared_ptr<Place>>::GetPlaceParameters() const {
  return m_target->GetPlaceParameters();
}
void PlaceDelegate<std::shared_ptr<Place>>::SetReadCallback(std::unique_ptr<ArchiveCallback> callback) {
  m_target->SetReadCallback(std::move(callback));
}
std::shared_ptr<ArchiveCallback> PlaceDelegate<std::shared_ptr<Place>>::GetReadCallback() const {
  return m_target->GetReadCallback();
}
void PlaceDelegate<std::shared_ptr<Place>>::SetWriteCallback(std::unique_ptr<ArchiveCallback> callback) {
  m_target->SetWriteCallback(std::move(callback));
}
std::shared_ptr<ArchiveCallback> PlaceDelegate<std::shared_ptr<Place>>::GetWriteCallback() const {
  return m_target->GetWriteCallback();
}
std::unique_ptr<i_dir> PlaceDelegate<std::shared_ptr<Place>>::AsDir() { return m_target->AsDir(); }
const Common::Credentials& PlaceDelegate<std::shared_ptr<Place>>::GetCredentials() const {
  return m_target->GetCredentials();
}
void* PlaceDelegate<std::shared_ptr<Place>>::GetFileRestoreDedupCallback() const {
  return m_target->GetFileRestoreDedupCallback();
}
void* PlaceDelegate<std::shared_ptr<Place>>::GetRemoteDedupFactory() { return m_target->GetRemoteDedupFactory(); }
bool PlaceDelegate<std::shared_ptr<Place>>::IsStorserv() const { return m_target->IsStorserv(); }
bool PlaceDelegate<std::shared_ptr<Place>>::IsRemovable() const { return m_target->IsRemovable(); }
void PlaceDelegate<std::shared_ptr<Place>>::SetCreateBeforeOpen(bool create) { m_target->SetCreateBeforeOpen(create); }
bool PlaceDelegate<std::shared_ptr<Place>>::GetCreateBeforeOpen() { return m_target->GetCreateBeforeOpen(); }
void PlaceDelegate<std::shared_ptr<Place>>::SetCredential(const Common::Credentials& credentials) {
  m_target->SetCredentials(credentials);
}

std::unique_ptr<Place> ConvertShared2Exclusive(const std::shared_ptr<Place>& place) {
  return std::make_unique<PlaceDelegate<std::shared_ptr<Place>>>(place);
}

// --- credentials --------------------------------------------------------------------

void SetCredentialsOnDir(i_dir* dir, const Common::Credentials& credentials, const Common::WString& path) {
  if (!dir || credentials.IsEmpty()) return;
  backupmedia::set_password_ioctl request;
  request.code = backupmedia::kIoctlSetPassword;
  request.userName = credentials.user.c_str();
  request.password = credentials.password.c_str();
  request.path = path.empty() ? nullptr : path.c_str();
  dir->IOCTL(request);
  const Common::Error answer = dir->GetError();
  const unsigned int code = answer.GetCode();
  if (code == 0 || code == File::kUnsupported || code == File::kAlreadyExist) return;
  // The user and the path are named; the password is not.
  const Common::ErrorFieldValue fields[] = {
      {kPlacesPathField, Common::ErrorFieldType::Wide, 0, {}, std::basic_string_view<unsigned short>(path)},
      {"user", Common::ErrorFieldType::Wide, 0, {}, std::basic_string_view<unsigned short>(credentials.user)},
  };
  Common::Error error =
      Common::MakeFieldError(COMMON_LOCATION, kCannotAuthorizePlaceCode,
                             std::basic_string_view<unsigned short>(TEXT_ERROR_CANNOT_AUTHORIZE_PLACE),
                             "path,user,$module", fields, 2);
  error.AddSuberror(answer);
  RaisePlacesError(error);
}

// --- walking to the directory ----------------------------------------------------------

namespace place_delegate_cpp { namespace {

[[noreturn]] void ThrowLookup(unsigned long long location, const Common::Error& cause, const Common::Uri& uri) {
  PlacesError error(location, kCannotOpenPlaceCode, TEXT_ERROR_CANNOT_OPEN_PLACE, uri);
  error.AddSuberror(cause);
  RaisePlacesError(error);
}

// The error of a listing: an empty listing (0x40002) is fine.
bool ListingFailed(i_dir::iterator& it) { return it.IsErrorPending() && it.PeekError().GetCode() != File::kEof; }

// The directory holding the last component; `rest` moved to that component.
std::unique_ptr<rio_dir> HoldingDir(rio_dir& root, const unsigned short*& rest, const Common::Uri& uri) {
  std::unique_ptr<rio_dir> holder(root.OpenDirOfFile(rest));
  if (!holder) ThrowCannotOpenPlace(COMMON_LOCATION, root.GetError(), uri);
  if (holder->IsErrorPending()) ThrowCannotOpenPlace(COMMON_LOCATION, holder->GetError(), uri);
  return holder;
}

void CheckListable(rio_dir& dir, const Common::Uri& uri) {
  std::unique_ptr<i_dir::iterator> listing(dir.GetIterator());
  if (!listing) ThrowCannotOpenPlace(COMMON_LOCATION, dir.GetError(), uri);
  if (ListingFailed(*listing)) ThrowCannotOpenPlace(COMMON_LOCATION, listing->GetError(), uri);
}

} }  // namespace place_delegate_cpp

std::unique_ptr<rio_dir> OpenDir(std::unique_ptr<rio_dir> root, const unsigned short* path, const Common::Uri& uri) {
  static const unsigned short kEmpty[] = {0};
  const unsigned short* rest = path ? path : kEmpty;
  std::unique_ptr<rio_dir> holder = place_delegate_cpp::HoldingDir(*root, rest, uri);
  if (*rest == 0) {
    place_delegate_cpp::CheckListable(*holder, uri);
    return holder;
  }
  std::unique_ptr<i_dir::iterator> entry(holder->GetIterator(rest));
  if (!entry) {
    // A missing last component is no directory, like a file in its place;
    // the lookup's own error is kept below the unsupported one.
    Common::Error lookup = holder->GetError();
    if (lookup.GetCode() == File::kNotFound) {
      Common::Error notDirectory(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
      notDirectory.AddSuberror(lookup);
      place_delegate_cpp::ThrowLookup(COMMON_LOCATION, notDirectory, uri);
    }
    place_delegate_cpp::ThrowLookup(COMMON_LOCATION, lookup, uri);
  }
  if (place_delegate_cpp::ListingFailed(*entry)) place_delegate_cpp::ThrowLookup(COMMON_LOCATION, entry->GetError(), uri);
  if (entry->IsErrorPending() || entry->FileType() <= 6)
    place_delegate_cpp::ThrowLookup(COMMON_LOCATION, Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED), uri);
  std::unique_ptr<rio_dir> dir(holder->OpenDir(rest));
  if (!dir) ThrowCannotOpenPlace(COMMON_LOCATION, holder->GetError(), uri);
  if (dir->IsErrorPending()) ThrowCannotOpenPlace(COMMON_LOCATION, dir->GetError(), uri);
  place_delegate_cpp::CheckListable(*dir, uri);
  return dir;
}

std::unique_ptr<rio_dir> CreateDir(std::unique_ptr<rio_dir> root, const unsigned short* path, const Common::Uri& uri) {
  static const unsigned short kEmpty[] = {0};
  const unsigned short* rest = path ? path : kEmpty;
  std::unique_ptr<rio_dir> holder = place_delegate_cpp::HoldingDir(*root, rest, uri);
  if (*rest == 0) return holder;
  std::unique_ptr<rio_dir> dir(holder->OpenDir(rest));
  if (!dir) ThrowCannotOpenPlace(COMMON_LOCATION, holder->GetError(), uri);
  if (dir->IsErrorPending()) ThrowCannotOpenPlace(COMMON_LOCATION, dir->GetError(), uri);
  return dir;
}

}  // namespace Places

namespace Backup::Impl {

ArchiveCallbackDelegate<false>::ArchiveCallbackDelegate(std::shared_ptr<ArchiveCallback> target)
    : m_target(std::move(target)) {}
ArchiveCallbackDelegate<false>::~ArchiveCallbackDelegate() = default;

void ArchiveCallbackDelegate<false>::Process() {
  if (m_target) {
    m_target->CopyFrom(*this);
    m_target->Process();
    CopyFrom(*m_target);
    return;
  }
  if (error.Failed()) answer = kCancel;
}

std::unique_ptr<ArchiveCallback> MakeArchiveCallbackDelegate(std::shared_ptr<ArchiveCallback> callback) {
  auto delegate = std::make_unique<ArchiveCallbackDelegate<false>>(std::move(callback));
  delegate->Reset();
  return delegate;
}

}  // namespace Backup::Impl
