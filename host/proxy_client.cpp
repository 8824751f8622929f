#include "host/proxy_client.h"

#include <algorithm>

#include "backup/volume_ioctl.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "host/log.h"

extern "C" {
int proxy_error = 0;
}

namespace proxy_client_cpp { namespace {

// A record the host hands back is a few hundred bytes; anything beyond this
// is not a record of ours, and is not read.
constexpr unsigned int kMaxProxyErrorRecord = 1u << 20;
// The host's transfer counts are 32-bit; larger requests go in pieces.
constexpr unsigned long kMaxProxyTransfer = 1ul << 30;

Common::Error ProxyNetworkError() {
  return Common::Error(COMMON_LOCATION, File::kNetworkError, TEXT_FILE_NETWORK_ERROR);
}

// The record the host handed back with status -1. A missing, oversized or
// malformed record, or one that claims success, is a failure of the host's
// side all the same: the network error.
Common::Error ProxyRecordError(const IBackupProxyClient& client) {
  if (!client.errorData || client.errorLength == 0 || client.errorLength > kMaxProxyErrorRecord)
    return ProxyNetworkError();
  Common::Error record = Common::Error::Deserialize(client.errorData, client.errorLength);
  if (record.IsSuccess()) return ProxyNetworkError();
  if (record.GetCode() == Common::kCorruptErrorRecordCode && !record.GetSuberror().Failed() &&
      record.GetText() == Common::WString(TEXT_ERROR_RECORD_CORRUPT))
    return ProxyNetworkError();
  return record;
}

// The client's status after a call as the object's error; failures are also
// published in proxy_error.
Common::Error TranslateProxyStatus(const IBackupProxyClient& client) {
  Common::Error error;
  switch (client.status) {
    case 0: break;
    case -1: error = ProxyRecordError(client); break;
    default: error = ProxyNetworkError(); break;
  }
  if (error.GetCode() != 0) proxy_error = static_cast<int>(error.GetCode());
  return error;
}

Common::Error ProxyUnsupportedError() {
  return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

Common::Error ProxyNoClientError() {
  return Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
}

// Moves `size` bytes in pieces the proxy carries: `piece` moves one of the
// length it is given and answers how much it moved. Stops at the first short
// piece or once an error is pending in `file`.
template <class Piece>
void InPieces(file_object& file, unsigned long size, unsigned long& done, Piece piece) {
  do {
    const auto chunk = static_cast<unsigned int>(std::min(size - done, kMaxProxyTransfer));
    // The host cannot have moved more than it was asked for.
    const unsigned int moved = std::min(piece(chunk), chunk);
    done += moved;
    if (file.IsErrorPending() || moved < chunk) return;
  } while (done < size);
}

} }  // namespace proxy_client_cpp

// --- directory ------------------------------------------------------------------

KBackupProxyDir::KBackupProxyDir(IBackupProxyClient* client) : m_client(client) { proxy_error = 0; }

KBackupProxyDir::~KBackupProxyDir() = default;

void KBackupProxyDir::TranslateStatus() { SetError(proxy_client_cpp::TranslateProxyStatus(*m_client)); }

void KBackupProxyDir::SetUnsupported() { SetError(proxy_client_cpp::ProxyUnsupportedError()); }

rio_file* KBackupProxyDir::OpenHostFile(const unsigned short* name, int create) {
  if (!m_client) {
    SetError(proxy_client_cpp::ProxyNoClientError());
    return nullptr;
  }
  const int handle = m_client->Open(name, create);
  if (handle != -1) return new KBackupProxyRIOFile(handle, m_client);
  TranslateStatus();
  // A failed open is a failure even when the host forgot to say so.
  if (!IsErrorPending()) {
    SetError(proxy_client_cpp::ProxyNetworkError());
    proxy_error = static_cast<int>(File::kNetworkError);
  }
  return nullptr;
}

ri_file* KBackupProxyDir::OpenI(const unsigned short* name, bool) { return OpenHostFile(name, 0); }
ri_file* KBackupProxyDir::OpenI(iterator*, bool) { SetUnsupported(); return nullptr; }
ri_file* KBackupProxyDir::OpenI(const file_identifier*, bool) { SetUnsupported(); return nullptr; }

rio_dir* KBackupProxyDir::OpenDir(const unsigned short*) {
  ClearError();
  return new KBackupProxyDir(m_client);
}
rio_dir* KBackupProxyDir::OpenDir(iterator*) { SetUnsupported(); return nullptr; }
rio_dir* KBackupProxyDir::OpenDir(const file_identifier*) { SetUnsupported(); return nullptr; }

rio_dir* KBackupProxyDir::OpenDirOfFile(const unsigned short*& name) {
  if (!m_client) {
    SetError(proxy_client_cpp::ProxyNoClientError());
    return nullptr;
  }
  if (m_client->OpenDirOfFile(name) == 0) {
    ClearError();
    return new KBackupProxyDir(m_client);
  }
  TranslateStatus();
  if (!IsErrorPending()) {
    SetError(proxy_client_cpp::ProxyNetworkError());
    proxy_error = static_cast<int>(File::kNetworkError);
  }
  return nullptr;
}

i_dir::iterator* KBackupProxyDir::GetIterator() { SetUnsupported(); return nullptr; }
i_dir::iterator* KBackupProxyDir::GetIterator(const unsigned short*) { SetUnsupported(); return nullptr; }
i_dir::iterator* KBackupProxyDir::GetIterator(const file_identifier*) { SetUnsupported(); return nullptr; }
i_dir::iterator* KBackupProxyDir::GetSelfIterator() { SetUnsupported(); return nullptr; }
const unsigned short* KBackupProxyDir::FullPath() { SetUnsupported(); return nullptr; }
dir_compare KBackupProxyDir::CompareDir(i_dir*) { SetUnsupported(); return DIR_COMPARE_UNRELATED; }
int KBackupProxyDir::CompareIDs(const file_identifier*, const file_identifier*) { SetUnsupported(); return 0; }

file_type KBackupProxyDir::DriveType() {
  ClearError();
  return FILE_TYPE_PROXY_DRIVE;
}

void KBackupProxyDir::GetDriveSize(long long& total, long long& free, long long& available) {
  total = free = available = 0;
  SetUnsupported();
}

void KBackupProxyDir::GetVolumeLabel(unsigned short* buffer, unsigned int size) {
  if (buffer && size > 0) buffer[0] = 0;
  SetUnsupported();
}

bool KBackupProxyDir::IsPathSeparator(unsigned short c) const { return c == u'/'; }
unsigned short KBackupProxyDir::PathSeparator() const { return u'/'; }
bool KBackupProxyDir::IsNativePath() const { return false; }

void KBackupProxyDir::IOCTL(ioctl_argument& request) {
  if (request.code == backupmedia::kIoctlNoCacheDir) {
    static_cast<backupmedia::nocache_dir_ioctl&>(request).dir = this;
    ClearError();
    return;
  }
  if (request.code == backupmedia::kIoctlDismount && m_client) {
    m_client->Dismount(-1);
    TranslateStatus();
    return;
  }
  SetUnsupported();
}

void KBackupProxyDir::EnableNotification(notification*) { SetUnsupported(); }
void KBackupProxyDir::ResumeNotification() { SetUnsupported(); }
void* KBackupProxyDir::GetShellIDLIST(const file_identifier*, bool) { SetUnsupported(); return nullptr; }
std::pair<void*, void*> KBackupProxyDir::ResolveShellIDLIST(const void*) {
  SetUnsupported();
  return {nullptr, nullptr};
}
void* KBackupProxyDir::GetShellObject() { SetUnsupported(); return nullptr; }

ro_file* KBackupProxyDir::OpenO(const unsigned short*, bool) { SetUnsupported(); return nullptr; }
ro_file* KBackupProxyDir::OpenO(iterator*, bool) { SetUnsupported(); return nullptr; }
ro_file* KBackupProxyDir::OpenO(const file_identifier*, bool) { SetUnsupported(); return nullptr; }
rio_file* KBackupProxyDir::OpenIO(const unsigned short*, bool) { SetUnsupported(); return nullptr; }
rio_file* KBackupProxyDir::OpenIO(iterator*, bool) { SetUnsupported(); return nullptr; }
rio_file* KBackupProxyDir::OpenIO(const file_identifier*, bool) { SetUnsupported(); return nullptr; }

rio_file* KBackupProxyDir::Create(const unsigned short* name, bool, const file_access_internals* access) {
  if (access != nullptr && (access->reserved & kFileAccessCreateNew) != 0) return CreateNewHostFile(name);
  return OpenHostFile(name, 1);
}

rio_file* KBackupProxyDir::CreateNewHostFile(const unsigned short* name) {
  if (!m_client) {
    SetError(proxy_client_cpp::ProxyNoClientError());
    return nullptr;
  }
  // The host opens or creates, never exclusively: a file that opens is
  // someone else's and stays as it is. The probe's "not found" is the
  // answer hoped for, no failure to publish.
  const int saved = proxy_error;
  const int handle = m_client->Open(name, 0);
  if (handle != -1) {
    m_client->Close(handle);
    SetError(Common::Error(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST));
    return nullptr;
  }
  proxy_error = saved;
  return OpenHostFile(name, 1);
}

void KBackupProxyDir::Remove(const unsigned short*) { SetUnsupported(); }

void KBackupProxyDir::Rename(const unsigned short* from, const unsigned short* to) {
  if (!m_client) {
    SetError(proxy_client_cpp::ProxyNoClientError());
    return;
  }
  m_client->Rename(from, to);
  TranslateStatus();
}

void KBackupProxyDir::CreateDir(const unsigned short*, const file_access_internals*) { SetUnsupported(); }
void KBackupProxyDir::RemoveDir(const unsigned short*) { SetUnsupported(); }
void KBackupProxyDir::SetAccessRights(const unsigned short*, const file_access_internals*) {
  SetUnsupported();
}

rio_file* KBackupProxyDir::OpenNoCache(const unsigned short* name, OpenMode mode, bool) {
  if (mode == OPEN_MODE_CREATE_NEW) return CreateNewHostFile(name);
  return OpenHostFile(name, mode == OPEN_MODE_EXISTING ? 0 : 1);
}

unsigned int KBackupProxyDir::GetSectorSize() {
  if (!m_client) {
    SetError(proxy_client_cpp::ProxyNoClientError());
    return 512;
  }
  const int size = m_client->GetSectorSize();
  TranslateStatus();
  return size > 0 ? static_cast<unsigned int>(size) : 512u;
}

KBackupProxyDir* CreateProxyDir(IBackupProxyClient* client) {
  if (!client) return nullptr;
  return new KBackupProxyDir(client);
}

// --- file -------------------------------------------------------------------------

KBackupProxyRIOFile::KBackupProxyRIOFile(int handle, IBackupProxyClient* client)
    : m_id(handle), m_client(client) {}

KBackupProxyRIOFile::~KBackupProxyRIOFile() {
  if (m_id != -1 && m_client) m_client->Close(m_id);
}

void KBackupProxyRIOFile::TranslateStatus() { SetError(proxy_client_cpp::TranslateProxyStatus(*m_client)); }

int KBackupProxyRIOFile::Open(const char* path, int flag) {
  if (!m_client) {
    SetError(proxy_client_cpp::ProxyNoClientError());
    return -1;
  }
  if (m_id != -1) {
    VNT_LOG(0, "[KBackupProxyRIOFile::Open] for already opened file: m_id=%d, new path=%s", m_id,
            path ? path : "");
    // The handle would otherwise stay open on the host's side for good.
    m_client->Close(m_id);
    m_id = -1;
  }
  const int handle = m_client->OpenPath(path, flag);
  if (handle == -1) {
    TranslateStatus();
    if (!IsErrorPending()) {
      SetError(proxy_client_cpp::ProxyNetworkError());
      proxy_error = static_cast<int>(File::kNetworkError);
    }
    return -1;
  }
  m_id = handle;
  ClearError();
  return 0;
}

void KBackupProxyRIOFile::Read(void* buffer, unsigned long size, unsigned long& done) {
  done = 0;
  if (!m_client) {
    SetError(proxy_client_cpp::ProxyNoClientError());
    return;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  proxy_client_cpp::InPieces(*this, size, done, [&](unsigned int chunk) {
    unsigned int got = 0;
    m_client->Read(m_id, bytes + done, chunk, got);
    TranslateStatus();
    return got;
  });
}

void KBackupProxyRIOFile::Write(const void* data, unsigned long size, unsigned long& done) {
  done = 0;
  if (!m_client) {
    SetError(proxy_client_cpp::ProxyNoClientError());
    return;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  proxy_client_cpp::InPieces(*this, size, done, [&](unsigned int chunk) {
    unsigned int put = 0;
    m_client->Write(m_id, bytes + done, chunk, put);
    TranslateStatus();
    return put;
  });
}

void KBackupProxyRIOFile::Flush() {
  if (!m_client) return SetError(proxy_client_cpp::ProxyNoClientError());
  m_client->Flush(m_id);
  TranslateStatus();
}

long long KBackupProxyRIOFile::Rewind() {
  if (!m_client) {
    SetError(proxy_client_cpp::ProxyNoClientError());
    return 0;
  }
  m_client->Rewind(m_id);
  TranslateStatus();
  return 0;
}

long long KBackupProxyRIOFile::Size() {
  if (!m_client) {
    SetError(proxy_client_cpp::ProxyNoClientError());
    return 0;
  }
  const long long size = m_client->Size(m_id);
  TranslateStatus();
  return size;
}

long long KBackupProxyRIOFile::Seek(long long position) {
  if (!m_client) {
    SetError(proxy_client_cpp::ProxyNoClientError());
    return 0;
  }
  const long long at = m_client->Seek(m_id, position);
  TranslateStatus();
  return at;
}

long long KBackupProxyRIOFile::SeekRel(long long delta) {
  if (!m_client) {
    SetError(proxy_client_cpp::ProxyNoClientError());
    return 0;
  }
  const long long at = m_client->SeekRel(m_id, delta);
  TranslateStatus();
  return at;
}

long long KBackupProxyRIOFile::SeekEnd(long long delta) {
  if (!m_client) {
    SetError(proxy_client_cpp::ProxyNoClientError());
    return 0;
  }
  const long long at = m_client->SeekEnd(m_id, delta);
  TranslateStatus();
  return at;
}

void KBackupProxyRIOFile::Truncate(long long size) {
  if (!m_client) return SetError(proxy_client_cpp::ProxyNoClientError());
  m_client->Truncate(m_id, size);
  TranslateStatus();
}

void KBackupProxyRIOFile::IOCTL(ioctl_argument& request) {
  if (!m_client) return SetError(proxy_client_cpp::ProxyNoClientError());
  switch (request.code) {
    case backupmedia::kIoctlWritePadding:
      m_client->HandleWPAD(m_id, static_cast<backupmedia::write_padding_ioctl&>(request));
      break;
    case backupmedia::kIoctlDismount:
      m_client->Dismount(m_id);
      break;
    case backupmedia::kIoctlVolumeBounds:
      m_client->HandleGVBN(m_id, static_cast<backupmedia::volume_ioctl&>(request));
      break;
    case backupmedia::kIoctlOpenVolumes:
      m_client->HandleVNTD(m_id, static_cast<backupmedia::volume_ioctl&>(request));
      break;
    default:
      SetError(proxy_client_cpp::ProxyUnsupportedError());
      return;
  }
  TranslateStatus();
}
