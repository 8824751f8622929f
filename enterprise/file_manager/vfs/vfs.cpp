#include "enterprise/file_manager/vfs/vfs.h"

#include "backup/volume_ioctl.h"
#include "common/latin_text.h"
#include "common/text.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "enterprise/file_manager/vfs/dir_delegate.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"

namespace FileManagement {

namespace vfs_cpp { namespace {

const unsigned short kVfsDot[] = {'.', 0};

[[noreturn]] void VfsThrowTraced(Common::Error error) {
  Common::Event(Common::kEventDebug, error);
  throw error;
}

[[noreturn]] void VfsThrow(unsigned long long location, unsigned int code, const unsigned short* text) {
  VfsThrowTraced(Common::Error(location, code, text));
}

// The first `count` characters lower-cased, the rest as they are; the text
// unchanged when `count` lies past its end.
WString PartialToLowerCase(const WString& text, WString::size_type count) {
  if (count == WString::npos || count > text.size()) return text;
  WString head = text.substr(0, count);
  if (!Common::ConvertToLowerCase(head)) return text;
  return head + text.substr(count);
}

} }  // namespace vfs_cpp

// --- VFS -----------------------------------------------------------------------------

VFS::~VFS() = default;

std::unique_ptr<i_dir> VFS::Open(const WString& path) {
  std::unique_ptr<i_dir> root = Open();
  if (path.empty()) return root;
  std::unique_ptr<i_dir> dir(root->OpenDir(path.c_str()));
  CheckOpenResult(dir.get(), root.get());
  return dir;
}

void CheckOpenResult(file_object* result, file_object* parent) {
  if (!result) {
    if (parent && parent->PeekError().Failed()) vfs_cpp::VfsThrowTraced(parent->GetError());
    vfs_cpp::VfsThrow(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  }
  if (result->PeekError().Failed()) vfs_cpp::VfsThrowTraced(result->GetError());
}

// --- SimpleVFSBase ---------------------------------------------------------------------

SimpleVFSBase::~SimpleVFSBase() = default;

void SimpleVFSBase::SetCredentials(const Common::Credentials& credentials) { m_credentials = credentials; }

std::unique_ptr<ro_file> SimpleVFSBase::CreateFile(bool existing) { return CreateFile(existing, false); }

std::unique_ptr<ro_file> SimpleVFSBase::CreateFileShared(bool existing) { return CreateFile(existing, true); }

std::unique_ptr<ro_file> SimpleVFSBase::CreateFile(bool existing, bool shared) {
  std::unique_ptr<i_dir> place = Open();
  if (existing && !IsDirectoryExist(*place)) vfs_cpp::VfsThrow(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);

  WString full = GetDirFullPath(*place);
  if (full.empty()) vfs_cpp::VfsThrow(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  if (place->IsPathSeparator(full.back())) {
    // A place that ends in a separator is a directory: no existing file can
    // be opened there, and a new one takes the name without the separator.
    if (existing) vfs_cpp::VfsThrow(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
    full.pop_back();
  }

  const unsigned short* name = full.c_str();
  std::unique_ptr<i_dir> parent(place->OpenDirOfFile(name));
  CheckOpenResult(parent.get(), place.get());
  std::unique_ptr<rio_dir> writable(parent->OpenRIODir());
  CheckOpenResult(writable.get(), parent.get());
  std::unique_ptr<ro_file> file(existing ? writable->OpenO(name, shared)
                                         : static_cast<ro_file*>(writable->Create(name, shared, nullptr)));
  CheckOpenResult(file.get(), writable.get());
  return file;
}

WString SimpleVFSBase::MakeID(i_dir* dir) const { return MakeUri(Uri(), GetDirFullPath(*dir)); }

WString SimpleVFSBase::MakeID(i_dir::iterator* entry) const {
  if (!FileTypeIsFolder(entry->FileType())) return MakeIDByIter(Uri(), entry);
  std::unique_ptr<i_dir> opened;
  {
    // Opening changes no state of the VFS: it only makes a new directory.
    std::unique_ptr<i_dir> root = const_cast<SimpleVFSBase*>(this)->Open();
    opened.reset(root->OpenDir(UnwrapIterator(entry)));
  }
  if (opened) return MakeID(opened.get());
  return MakeIDByIter(Uri(), entry);
}

WString SimpleVFSBase::MakeUri(const Common::Uri& uri, const WString& query) {
  Common::Uri out(uri);
  out.SetQuery(query);
  return out.AsString();
}

WString SimpleVFSBase::MakeUri(const WString& uri, const WString& query) {
  return MakeUri(Common::Uri(uri), query);
}

// --- SimpleVFS -------------------------------------------------------------------------

SimpleVFS::SimpleVFS(std::unique_ptr<i_dir> root, WString uri)
    : m_root(std::move(root)), m_uri(std::move(uri)) {}

SimpleVFS::~SimpleVFS() = default;

std::unique_ptr<i_dir> SimpleVFS::Open() {
  std::unique_ptr<i_dir> dir;
  if (m_root) dir.reset(m_root->OpenDir(vfs_cpp::kVfsDot));
  CheckOpenResult(dir.get(), m_root.get());
  SetCredential(*dir, Credentials(), WString(), false);
  return dir;
}

void SimpleVFS::GetProperties(std::map<WString, WString>&) const {}

// --- SimpleVFS2 ------------------------------------------------------------------------

SimpleVFS2::SimpleVFS2(WString uri, std::unique_ptr<i_dir> root, WString path)
    : m_uri(std::move(uri)), m_root(std::move(root)), m_path(std::move(path)) {}

SimpleVFS2::~SimpleVFS2() = default;

WString SimpleVFS2::Uri() const { return MakeUri(m_uri, m_path); }

std::unique_ptr<i_dir> SimpleVFS2::Open() {
  const WString inner = CutFileScheme(m_path);
  std::unique_ptr<i_dir> dir;
  if (m_root) {
    SetCredential(*m_root, Credentials(), inner, false);
    dir.reset(m_root->OpenDir(inner.empty() ? vfs_cpp::kVfsDot : inner.c_str()));
  }
  CheckOpenResult(dir.get(), m_root.get());
  return dir;
}

void SimpleVFS2::GetProperties(std::map<WString, WString>&) const {}

std::unique_ptr<VFS> CreateVFS(std::unique_ptr<i_dir> root, const WString& uri) {
  return std::make_unique<SimpleVFS>(std::move(root), uri);
}

std::unique_ptr<VFS> CreateVFS(const WString& uri, std::unique_ptr<i_dir> root, const WString& path) {
  return std::make_unique<SimpleVFS2>(uri, std::move(root), path);
}

// --- separators ------------------------------------------------------------------------

PathSeparator::~PathSeparator() = default;

OSFilesBasedPathSeparator::~OSFilesBasedPathSeparator() = default;

bool OSFilesBasedPathSeparator::IsPathSeparator(unsigned short c) const {
  return OSFiles()->IsPathSeparator(c);
}

unsigned short OSFilesBasedPathSeparator::GetPathSeparator() const { return OSFiles()->PathSeparator(); }

// --- helpers ---------------------------------------------------------------------------

WString CutFileScheme(const WString& text) {
  static const WString kFileScheme = Common::LatinToWString("file:");
  if (text.compare(0, kFileScheme.size(), kFileScheme) != 0) return text;
  return Common::DecodeSymbols(text.substr(kFileScheme.size()));
}

void SetCredential(file_object& object, const Common::Credentials& credentials, const WString& path,
                   bool force) {
  if (credentials.user.empty() && !force) return;
  backupmedia::set_password_ioctl request;
  request.code = backupmedia::kIoctlSetPassword;
  request.userName = credentials.user.c_str();
  request.password = credentials.password.c_str();
  request.path = path.empty() ? nullptr : path.c_str();
  object.IOCTL(request);
  Common::Error error = object.GetError();
  const unsigned int code = error.GetCode();
  // A directory that takes no credentials, or already holds these, opens as
  // well without them.
  if (code == 0 || code == File::kUnsupported || code == File::kAlreadyExist) return;
  vfs_cpp::VfsThrowTraced(std::move(error));
}

WString MakeIDByIter(const WString& uri, i_dir::iterator* entry) {
  const unsigned short* name = entry ? entry->FileName() : nullptr;
  if (!name) vfs_cpp::VfsThrow(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  Common::Uri parsed(uri);
  parsed.SetQuery(ExtendID(parsed.Query(), WString(name), OSFilesBasedPathSeparator()));
  return parsed.AsString();
}

WString ExtendID(const WString& base, const WString& name, const PathSeparator& separator) {
  WString out = base;
  if (!out.empty() && !separator.IsPathSeparator(out.back())) out.push_back(separator.GetPathSeparator());
  out += name;
  return out;
}

bool IsLocalUri(const Common::Uri& uri) {
  static const Common::Uri kLocal(Common::LatinToWString("avfs:/local"));
  if (uri.Scheme() == Common::LatinToWString("file") && uri.Host().empty()) return true;
  return uri.Scheme() == kLocal.Scheme() && uri.Path() == kLocal.Path();
}

bool IsLocalUri(const WString& text) {
  if (text.empty()) return false;
  return IsLocalUri(Common::Uri(text));
}

WString NormalizeSmbIDCase(const WString& id) {
  if (id.empty()) return id;
  Common::Uri uri(id);
  if (uri.Scheme() != Common::LatinToWString("avfs") || uri.Path() != Common::LatinToWString("/smb")) return id;
  const WString& query = uri.Query();
  const WString::size_type start = query.find(Common::LatinToWString("//"));
  if (start == WString::npos || start + 2 >= query.size()) return id;
  const WString::size_type end = query.find('/', start + 2);
  uri.SetQuery(vfs_cpp::PartialToLowerCase(query, end == WString::npos ? query.size() : end));
  return uri.AsString();
}

WString GetDirFullPath(i_dir& dir) {
  const unsigned short* full = dir.FullPath();
  if (!full || !full[0]) return WString();
  WString path(full);
  std::unique_ptr<i_dir::iterator> self(dir.GetSelfIterator());
  if (self && !self->PeekError().Failed() && !FileTypeIsFolder(self->FileType()) && path.size() > 1 &&
      dir.IsPathSeparator(path.back())) {
    path.pop_back();
  }
  return path;
}

bool IsDirectoryExist(i_dir& dir) {
  std::unique_ptr<i_dir::iterator> self(dir.GetSelfIterator());
  if (!self) return false;
  if (self->FileType() != kListableDirKind) return true;
  std::unique_ptr<i_dir::iterator> listing(dir.GetIterator());
  return listing != nullptr;
}

bool IsRemoteDrive(i_dir::iterator& entry) { return entry.FileType() == FILE_TYPE_PROXY_DRIVE; }

bool IsDirectoryOnRemoteDrive(i_dir& dir) {
  const file_type kind = dir.DriveType();
  if (kind == FILE_TYPE_PROXY_DRIVE) return true;
  if (kind != FILE_TYPE_UNKNOWN_DRIVE) return false;
  std::unique_ptr<i_dir::iterator> self(dir.GetSelfIterator());
  if (self) return IsRemoteDrive(*self);
  // No self entry: the answer is no, and the failure is not the caller's.
  dir.ClearError();
  return false;
}

WString ResolveUncPath(const WString&) { return WString(); }

unsigned short PathTransformer(unsigned short c) { return c == 0x5C ? 0x2F : c; }

WString UriTextWithoutPassword(const WString& text) {
  static const WString kMask = Common::LatinToWString("***");
  WString out;
  WString::size_type pos = 0;
  for (;;) {
    const WString::size_type start = text.find(Common::LatinToWString("//"), pos);
    if (start == WString::npos) break;
    const WString::size_type authority = start + 2;
    WString::size_type end = text.find_first_of(Common::LatinToWString("/?#"), authority);
    if (end == WString::npos) end = text.size();
    const WString::size_type at = text.rfind('@', end == 0 ? 0 : end - 1);
    const WString::size_type colon = text.find(':', authority);
    out.append(text, pos, authority - pos);
    if (at != WString::npos && at >= authority && at < end && colon < at) {
      out.append(text, authority, colon + 1 - authority);
      out += kMask;
      out.append(text, at, end - at);
    } else {
      out.append(text, authority, end - authority);
    }
    pos = end;
  }
  out.append(text, pos, WString::npos);
  return out;
}

}  // namespace FileManagement
