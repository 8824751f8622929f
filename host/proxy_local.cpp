#include "host/proxy_local.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "backup/archive_lock.h"
#include "backup/volume_ioctl.h"
#include "common/text.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "host/archive_target.h"
#include "linex/fd_io.h"

namespace proxy_local_cpp { namespace {

rio_dir* NewRootDir() { return new posix_dir(OSFiles()->Path()); }

} }  // namespace proxy_local_cpp

KBackupProxyLocal::KBackupProxyLocal(const char* listPath)
    : m_inner(proxy_local_cpp::NewRootDir()), m_listPath(listPath ? listPath : "") {}

KBackupProxyLocal::KBackupProxyLocal(rio_dir* inner, const char* listPath)
    : m_inner(inner ? inner : proxy_local_cpp::NewRootDir()), m_listPath(listPath ? listPath : "") {}

KBackupProxyLocal::~KBackupProxyLocal() = default;

void KBackupProxyLocal::TakeInnerError() { SetError(m_inner->GetError()); }

rio_dir* KBackupProxyLocal::Wrap(rio_dir* inner) {
  TakeInnerError();
  if (!inner) return nullptr;
  return new KBackupProxyLocal(inner, m_listPath.c_str());
}

// Best effort: a list that cannot be written never fails the creation.
namespace proxy_local_cpp { namespace {

bool ListLine(const unsigned short* name, std::string& line) {
  return Common::ConvertToUtf8(line, name, static_cast<unsigned long>(Common::WString(name).size()));
}

std::vector<std::string> ReadList(const std::string& path) {
  std::vector<std::string> lines;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lines;
  std::string text;
  (void)LinuxEx::ReadToEnd(fd, text, std::string::npos);  // best effort, as the whole list is
  ::close(fd);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

} }  // namespace proxy_local_cpp

void KBackupProxyLocal::AppendToList(const unsigned short* name) {
  // The volumes of an archive written beside an existing one are listed
  // only when they take the archive's names; an archive's writer lock is
  // no file of the archive.
  if (m_listPath.empty() || !name || Host::IsTemporaryVolumeName(name) || backupmedia::IsArchiveLockName(name)) return;
  std::string line;
  if (!proxy_local_cpp::ListLine(name, line)) return;
  // A name created again (an archive written anew) is listed once.
  for (const std::string& listed : proxy_local_cpp::ReadList(m_listPath))
    if (listed == line) return;
  line.push_back('\n');
  const int fd = ::open(m_listPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The host reads the list to find what was created, also after a crash:
  // the line is on disk before the file exists.
  if (LinuxEx::WriteAll(fd, line.data(), line.size())) (void)::fdatasync(fd);  // best effort, as the write
  ::close(fd);
}

void KBackupProxyLocal::DropFromList(const unsigned short* name) {
  if (m_listPath.empty() || !name) return;
  std::string line;
  if (!proxy_local_cpp::ListLine(name, line)) return;
  std::vector<std::string> lines = proxy_local_cpp::ReadList(m_listPath);
  const std::size_t before = lines.size();
  lines.erase(std::remove(lines.begin(), lines.end(), line), lines.end());
  if (lines.size() == before) return;
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  // Rewritten beside and renamed over, so that a reader sees the old list
  // or the new one, never half of one.
  const std::string fresh = m_listPath + ".new";
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = LinuxEx::WriteAll(fd, text.data(), text.size()) && ::fdatasync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(fresh.c_str(), m_listPath.c_str()) != 0) ::unlink(fresh.c_str());
}

ri_file* KBackupProxyLocal::OpenI(const unsigned short* name, bool shared) {
  ri_file* file = m_inner->OpenI(name, shared);
  TakeInnerError();
  return file;
}
ri_file* KBackupProxyLocal::OpenI(iterator* entry, bool shared) {
  ri_file* file = m_inner->OpenI(entry, shared);
  TakeInnerError();
  return file;
}
ri_file* KBackupProxyLocal::OpenI(const file_identifier* id, bool shared) {
  ri_file* file = m_inner->OpenI(id, shared);
  TakeInnerError();
  return file;
}

rio_dir* KBackupProxyLocal::OpenDir(const unsigned short* name) { return Wrap(m_inner->OpenDir(name)); }
rio_dir* KBackupProxyLocal::OpenDir(iterator* entry) { return Wrap(m_inner->OpenDir(entry)); }
rio_dir* KBackupProxyLocal::OpenDir(const file_identifier* id) { return Wrap(m_inner->OpenDir(id)); }
rio_dir* KBackupProxyLocal::OpenDirOfFile(const unsigned short*& name) {
  return Wrap(m_inner->OpenDirOfFile(name));
}

i_dir::iterator* KBackupProxyLocal::GetIterator() {
  iterator* it = m_inner->GetIterator();
  TakeInnerError();
  return it;
}
i_dir::iterator* KBackupProxyLocal::GetIterator(const unsigned short* name) {
  iterator* it = m_inner->GetIterator(name);
  TakeInnerError();
  return it;
}
i_dir::iterator* KBackupProxyLocal::GetIterator(const file_identifier* id) {
  iterator* it = m_inner->GetIterator(id);
  TakeInnerError();
  return it;
}
i_dir::iterator* KBackupProxyLocal::GetSelfIterator() {
  iterator* it = m_inner->GetSelfIterator();
  TakeInnerError();
  return it;
}

dir_compare KBackupProxyLocal::CompareDir(i_dir* other) {
  // A wrapper compares as the directory it wraps.
  if (auto* local = dynamic_cast<KBackupProxyLocal*>(other)) other = local->m_inner.get();
  const dir_compare result = m_inner->CompareDir(other);
  TakeInnerError();
  return result;
}

int KBackupProxyLocal::CompareIDs(const file_identifier* a, const file_identifier* b) {
  const int result = m_inner->CompareIDs(a, b);
  TakeInnerError();
  return result;
}

void KBackupProxyLocal::IOCTL(ioctl_argument& request) {
  if (request.code == backupmedia::kIoctlNoCacheDir) {
    static_cast<backupmedia::nocache_dir_ioctl&>(request).dir = this;
    ClearError();
    return;
  }
  m_inner->IOCTL(request);
  TakeInnerError();
}

ro_file* KBackupProxyLocal::OpenO(const unsigned short* name, bool shared) {
  ro_file* file = m_inner->OpenO(name, shared);
  TakeInnerError();
  return file;
}
ro_file* KBackupProxyLocal::OpenO(iterator* entry, bool shared) {
  ro_file* file = m_inner->OpenO(entry, shared);
  TakeInnerError();
  return file;
}
ro_file* KBackupProxyLocal::OpenO(const file_identifier* id, bool shared) {
  ro_file* file = m_inner->OpenO(id, shared);
  TakeInnerError();
  return file;
}
rio_file* KBackupProxyLocal::OpenIO(const unsigned short* name, bool shared) {
  rio_file* file = m_inner->OpenIO(name, shared);
  TakeInnerError();
  return file;
}
rio_file* KBackupProxyLocal::OpenIO(iterator* entry, bool shared) {
  rio_file* file = m_inner->OpenIO(entry, shared);
  TakeInnerError();
  return file;
}
rio_file* KBackupProxyLocal::OpenIO(const file_identifier* id, bool shared) {
  rio_file* file = m_inner->OpenIO(id, shared);
  TakeInnerError();
  return file;
}

rio_file* KBackupProxyLocal::Create(const unsigned short* name, bool shared,
                                    const file_access_internals* access) {
  AppendToList(name);
  rio_file* file = m_inner->Create(name, shared, access);
  TakeInnerError();
  return file;
}

void KBackupProxyLocal::Remove(const unsigned short* name) {
  m_inner->Remove(name);
  TakeInnerError();
  if (!IsErrorPending()) DropFromList(name);
}

void KBackupProxyLocal::Rename(const unsigned short* from, const unsigned short* to) {
  m_inner->Rename(from, to);
  TakeInnerError();
  // A final name that a rename creates is listed; the temporary one never
  // was.
  if (!IsErrorPending()) {
    DropFromList(from);
    AppendToList(to);
  }
}

void KBackupProxyLocal::CreateDir(const unsigned short* name, const file_access_internals* access) {
  m_inner->CreateDir(name, access);
  TakeInnerError();
}

void KBackupProxyLocal::RemoveDir(const unsigned short* name) {
  m_inner->RemoveDir(name);
  TakeInnerError();
}

rio_file* KBackupProxyLocal::OpenNoCache(const unsigned short* name, OpenMode mode, bool shared) {
  if (mode == OPEN_MODE_EXISTING) return OpenIO(name, shared);
  if (mode == OPEN_MODE_CREATE_NEW) {
    const file_access_internals access{kFileAccessCreateNew, 0644};
    return Create(name, shared, &access);
  }
  return Create(name, shared, nullptr);
}

unsigned int KBackupProxyLocal::GetSectorSize() {
  backupmedia::nocache_dir_ioctl request;
  request.code = backupmedia::kIoctlNoCacheDir;
  m_inner->IOCTL(request);
  Common::Error error = m_inner->GetError();
  // "NCDR" is optional: a directory that does not know it simply has no
  // no-cache interface.
  if (error.GetCode() == File::kUnsupported) error = Common::Error();
  SetError(std::move(error));
  if (!request.dir || IsErrorPending()) return 512;
  const unsigned int size = request.dir->GetSectorSize();
  SetError(request.dir->GetError());
  return size ? size : 512;
}

KBackupProxyLocal* CreateLocalProxyDir(const char* path) {
  return new KBackupProxyLocal(path);
}

rio_dir* Wrap_OSFiles() { return proxy_local_cpp::NewRootDir(); }
