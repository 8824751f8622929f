#include "enterprise/backup/places2/schemes.h"

#include <cstring>
#include <memory>

#include "common/uri/uri.h"

namespace Places {

namespace schemes_cpp { namespace {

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

} }  // namespace schemes_cpp

WString GetBspLiteral() { return schemes_cpp::SchemeLiteral("bsp"); }
WString GetVelmLiteral() { return schemes_cpp::SchemeLiteral("velm"); }
WString GetNookLiteral() { return schemes_cpp::SchemeLiteral("nook"); }
WString GetTapeLiteral() { return schemes_cpp::SchemeLiteral("tape"); }
WString GetNetworkLiteral() { return schemes_cpp::SchemeLiteral("network"); }
WString GetFolderLiteral() { return schemes_cpp::SchemeLiteral("folder"); }
WString GetCdLiteral() { return schemes_cpp::SchemeLiteral("cd"); }
WString GetNdasLiteral() { return schemes_cpp::SchemeLiteral("ndas"); }
WString GetNfsLiteral() { return schemes_cpp::SchemeLiteral("nfs"); }
WString GetFileLiteral() { return schemes_cpp::SchemeLiteral("file"); }
WString GetSftpLiteral() { return schemes_cpp::SchemeLiteral("sftp"); }
WString GetActiveFtpLiteral() { return schemes_cpp::SchemeLiteral("aftp"); }
WString GetFtpLiteral() { return schemes_cpp::SchemeLiteral("ftp"); }
WString GetOemLiteral() { return schemes_cpp::SchemeLiteral("vendornook"); }
WString GetMountLiteral() { return schemes_cpp::SchemeLiteral("mount"); }

bool IsSupportedScheme(const WString& scheme) {
  static const WString kSupported[] = {
      GetVelmLiteral(), GetFtpLiteral(), GetActiveFtpLiteral(), GetSftpLiteral(), GetFileLiteral(),
      schemes_cpp::SchemeLiteral("smb"),   GetNfsLiteral(), GetNdasLiteral(),      GetBspLiteral(),  schemes_cpp::SchemeLiteral("avfs"),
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
