#include "enterprise/backup/places2/schemes.h"

#include <cstring>
#include <memory>

#include "common/latin_text.h"
#include "common/uri/uri.h"

namespace Places {

namespace schemes_cpp { namespace {

bool IsVelmWithKind(const WString& text, const WString& kind) {
  if (text.empty()) return false;
  const Common::Uri uri(text);
  if (uri.Scheme() != GetVelmLiteral()) return false;
  WString path(1, '/');
  path += kind;
  return uri.Path() == path;
}

} }  // namespace schemes_cpp

WString GetBspLiteral() { return Common::LatinToWString("bsp"); }
WString GetVelmLiteral() { return Common::LatinToWString("velm"); }
WString GetNookLiteral() { return Common::LatinToWString("nook"); }
WString GetTapeLiteral() { return Common::LatinToWString("tape"); }
WString GetNetworkLiteral() { return Common::LatinToWString("network"); }
WString GetFolderLiteral() { return Common::LatinToWString("folder"); }
WString GetCdLiteral() { return Common::LatinToWString("cd"); }
WString GetNdasLiteral() { return Common::LatinToWString("ndas"); }
WString GetNfsLiteral() { return Common::LatinToWString("nfs"); }
WString GetFileLiteral() { return Common::LatinToWString("file"); }
WString GetSftpLiteral() { return Common::LatinToWString("sftp"); }
WString GetActiveFtpLiteral() { return Common::LatinToWString("aftp"); }
WString GetFtpLiteral() { return Common::LatinToWString("ftp"); }
WString GetOemLiteral() { return Common::LatinToWString("vendornook"); }
WString GetMountLiteral() { return Common::LatinToWString("mount"); }

bool IsSupportedScheme(const WString& scheme) {
  static const WString kSupported[] = {
      GetVelmLiteral(), GetFtpLiteral(), GetActiveFtpLiteral(), GetSftpLiteral(), GetFileLiteral(),
      Common::LatinToWString("smb"),   GetNfsLiteral(), GetNdasLiteral(),      GetBspLiteral(),  Common::LatinToWString("avfs"),
  };
  for (const WString& known : kSupported)
    if (scheme == known) return true;
  return false;
}

bool IsNookStorageUri(const WString& text) { return schemes_cpp::IsVelmWithKind(text, GetNookLiteral()); }
bool IsTapeStorageUri(const WString& text) { return schemes_cpp::IsVelmWithKind(text, GetTapeLiteral()); }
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
