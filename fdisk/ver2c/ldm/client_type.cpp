#include "fdisk/ver2c/ldm/client_type.h"

#include <optional>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/disk_group.h"

namespace Fdisk {

unsigned int LdmWindowsClientType(bool amd64, unsigned int version, unsigned int subversion,
                                  unsigned int servicePack) {
  if (!amd64) {
    switch (version) {
      case 4:
        if (subversion == 1 || subversion == 3) return 0x15;
        return subversion == 2 ? 0x16 : 0;
      case 5: return subversion == 3 ? 0x15 : 0;
      case 6: return servicePack == 0 ? 0x36 : 0x3E;
      case 7:
      case 8:
        if (subversion == 2) return 0x3EE;
        return subversion == 3 ? 0xED : 0xEC;
      default: return 0;
    }
  }
  switch (version) {
    case 1: return 0x2D;
    case 2: return subversion == 2 || subversion == 3 ? 0x2D : 0x2E;
    case 3:
    case 4:
      if (subversion == 1) return 0x3EE;
      return subversion == 2 ? 0xED : 0xEC;
    default: return 0;
  }
}

void LdmPlatformX86Visitor::Windows(SysInfo::WindowsOS* os) {
  result = LdmWindowsClientType(false, os->GetVersion(), os->GetSubversion(), os->GetServicePack());
}

void LdmPlatformAmd64Visitor::Windows(SysInfo::WindowsOSAmd64* os) {
  result = LdmWindowsClientType(true, os->GetVersion(), os->GetSubversion(), os->GetServicePack());
}

void LdmPlatformVisitor::X86(SysInfo::PlatformX86* platform) {
  LdmPlatformX86Visitor inner;
  if (auto os = platform->GetOS()) os->Accept(&inner);
  result = inner.result;
}

void LdmPlatformVisitor::Amd64(SysInfo::PlatformAmd64* platform) {
  LdmPlatformAmd64Visitor inner;
  if (auto os = platform->GetOS()) os->Accept(&inner);
  result = inner.result;
}

namespace client_type_cpp { namespace {
std::optional<unsigned int>& LdmClientTypeOverride() {
  static std::optional<unsigned int> value;
  return value;
}
} }  // namespace client_type_cpp

std::optional<unsigned int> LdmSetClientType(std::optional<unsigned int> type) {
  std::optional<unsigned int> previous = client_type_cpp::LdmClientTypeOverride();
  client_type_cpp::LdmClientTypeOverride() = type;
  return previous;
}

unsigned int LdmGetClientType() {
  if (client_type_cpp::LdmClientTypeOverride()) return *client_type_cpp::LdmClientTypeOverride();
  LdmPlatformVisitor visitor;
  if (auto platform = SysInfo::GetPlatform()) platform->Accept(&visitor);
  return visitor.result;
}

Common::Error LdmWinInit() { return MakeError(COMMON_LOCATION, ErrorCode::kLdmWindowsLdmError04); }

unsigned long long LdmWinGetRootDgRid() { return 0; }

}  // namespace Fdisk
