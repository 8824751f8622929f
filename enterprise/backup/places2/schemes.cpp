#include "enterprise/backup/places2/schemes.h"

#include <cstring>
#include <memory>

#include "common/uri/uri.h"

namespace Places {

namespace {

WString SchemeLiteral(const char* text) {
  WString out;
  while (*text) out.push_back(static_cast<unsigned char>(*text++));
  return out;
}

bool IsVelmWithKind(const WString& text, const WString& kind) {
  if (text.empty()) return false;
  const Common::Uri uri(text);
  if (uri.Scheme() != GetVelmLiteral()) return false;
  WString path(1, '/');
  path += kind;
  return uri.Path() == path;
}

}  // namespace

WString GetBspLiteral() { return SchemeLiteral("bsp"); }
WString GetVelmLiteral() { return SchemeLiteral("velm"); }
WString GetNookLiteral() { return SchemeLiteral("nook"); }
WString GetTapeLiteral() { return SchemeLiteral("tape"); }
WString GetNetworkLiteral() { return SchemeLiteral("network"); }
WString GetFolderLiteral() { return SchemeLiteral("folder"); }
WString GetCdLiteral() { return SchemeLiteral("cd"); }
WString GetNdasLiteral() { return SchemeLiteral("ndas"); }
WString GetNfsLiteral() { return SchemeLiteral("nfs"); }
WString GetFileLiteral() { return SchemeLiteral("file"); }
WString GetSftpLiteral() { return SchemeLiteral("sftp"); }
WString GetActiveFtpLiteral() { return SchemeLiteral("aftp"); }
WString GetFtpLiteral() { return SchemeLiteral("ftp"); }
WString GetOemLiteral() { return SchemeLiteral("vendornook"); }
WString GetMountLiteral() { return SchemeLiteral("mount"); }

bool IsSupportedScheme(const WString& scheme) {
  static const WString kSupported[] = {
      GetVelmLiteral(), GetFtpLiteral(), GetActiveFtpLiteral(), GetSftpLiteral(), GetFileLiteral(),
      SchemeLiteral("smb"),   GetNfsLiteral(), GetNdasLiteral(),      GetBspLiteral(),  SchemeLiteral("avfs"),
  };
  for (const WString& known : kSupported)
    if (scheme == known) return true;
  return false;
}

bool IsNookStorageUri(const WString& text) { return IsVelmWithKind(text, GetNookLiteral()); }
bool IsTapeStorageUri(const WString& text) { return IsVelmWithKind(text, GetTapeLiteral()); }
bool IsOnlineAccountUri(const WString&) { return false; }
bool IsOnlineSubaccountUri(const WString&) { return false; }

bool IsFtp(file_object& object) {
  get_login_info_ioctl request;
  request.code = kIoctlGetLoginInfo;
  object.IOCTL(request);
  // The texts live in the handler's buffer: freed on every way out.
  std::unique_ptr<char[]> buffer(request.buffer);
  if (object.IsErrorPending()) {
    object.ClearError();
    return false;
  }
  if (!request.protocol) return false;
  return std::strcmp(request.protocol, "ftp") == 0 || std::strcmp(request.protocol, "sftp") == 0;
}

void CheckForBspPlaceAvailability(const Place&) {}

}  // namespace Places
