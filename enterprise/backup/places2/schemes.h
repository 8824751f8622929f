#pragma once

// The scheme words of place URIs and the small tests that the factory, the
// backup-location layer and the backup and restore operations make on place
// URIs and place objects. Every comparison is exact: code unit by code
// unit, case-sensitive.

#include "common/error.h"
#include "file/file.h"

namespace Places {

using WString = Common::WString;

class Place;

WString GetBspLiteral();         // "bsp"
WString GetVelmLiteral();        // "velm"
WString GetNookLiteral();        // "nook"
WString GetTapeLiteral();        // "tape"
WString GetNetworkLiteral();     // "network"
WString GetFolderLiteral();      // "folder"
WString GetCdLiteral();          // "cd"
WString GetNdasLiteral();        // "ndas"
WString GetNfsLiteral();         // "nfs"
WString GetFileLiteral();        // "file"
WString GetSftpLiteral();        // "sftp"
WString GetActiveFtpLiteral();   // "aftp"
WString GetFtpLiteral();         // "ftp"
WString GetOemLiteral();         // "vendornook"
WString GetMountLiteral();       // "mount"

// True for the schemes that have a place road of their own: "velm", "ftp",
// "aftp", "sftp", "file", "smb", "nfs", "ndas", "bsp", "avfs". Every other
// text (also "nook" and "tape") is taken for a local path by the callers.
bool IsSupportedScheme(const WString& scheme);

// A "velm" URI whose path is "/nook" (resp. "/tape"); false for the empty
// text without parsing it. Parse errors of other texts are thrown.
bool IsNookStorageUri(const WString& text);
bool IsTapeStorageUri(const WString& text);

// Online storage does not exist in this system: always false.
bool IsOnlineAccountUri(const WString& text);
bool IsOnlineSubaccountUri(const WString& text);

// "LGNI": login information of a network directory. The handler puts the
// texts into one buffer allocated with new[] and hands it over in `buffer`;
// the sender frees it.
constexpr unsigned long long kIoctlGetLoginInfo = IoctlCode("LGNI");
static_assert(kIoctlGetLoginInfo == 0x494E474Cull);
struct get_login_info_ioctl : ioctl_argument {
  const char* protocol = nullptr;  // "file", "ftp", "sftp", ...
  const unsigned short* sharePath = nullptr;
  const unsigned short* userName = nullptr;
  const unsigned short* password = nullptr;
  char* buffer = nullptr;
};

// True when the object answers "LGNI" with the protocol "ftp" or "sftp". An
// object that cannot answer is left without an error.
bool IsFtp(file_object& object);

// Backup-server places have no accessor here: nothing to check.
void CheckForBspPlaceAvailability(const Place& place);

}  // namespace Places
