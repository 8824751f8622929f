#include "enterprise/backup/places2/schemes.h"

#include <cstring>
#include <memory>

#include "common/uri/uri.h"

namespace Places {

namespace {

WString Literal(const char* text) {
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

WString GetBspLiteral() { return Literal("bsp"); }
WString GetVelmLiteral() { return Literal("velm"); }
WString GetNookLiteral() { return Literal("nook"); }
WString GetTapeLiteral() { return Literal("tape"); }
WString GetNetworkLiteral() { return Literal("network"); }
WString GetFolderLiteral() { return Literal("folder"); }
WString GetCdLiteral() { return Literal("cd"); }
WString GetNdasLiteral() { return Literal("ndas"); }
WString GetNfsLiteral() { return Literal("nfs"); }
WString GetFileLiteral() { return Literal("file"); }
WString GetSftpLiteral() { return Literal("sftp"); }
WString GetActiveFtpLiteral() { return Literal("aftp"); }
WString GetFtpLiteral() { return Literal("ftp"); }
WString GetOemLiteral() { return Literal("vendornook"); }
WString GetMountLiteral() { return Literal("mount"); }

bool IsSupportedScheme(const WString& scheme) {
  static const WString kSupported[] = {
      GetVelmLiteral(), GetFtpLiteral(), GetActiveFtpLiteral(), GetSftpLiteral(), GetFileLiteral(),
      Literal("smb"),   GetNfsLiteral(), GetNdasLiteral(),      GetBspLiteral(),  Literal("avfs"),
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
