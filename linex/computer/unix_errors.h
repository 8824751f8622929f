#pragma once

// Errors of the local Linux computer, its disks and volume handlers: plain
// records with the message formatted from one value, and the three typed
// records whose fields (token1, token2) fill the message when it is shown.

#include <string>

#include "common/error.h"

namespace UnixError {

constexpr unsigned int kVolGetFlags = 0x100083;
constexpr unsigned int kOpenFail = 0x1000F8;
constexpr unsigned int kNoAccess = 0x1000F9;
constexpr unsigned int kNoModule = 0x1000FA;
constexpr unsigned int kInitFailed = 0x1000FB;
constexpr unsigned int kCannotLock = 0x1000FC;
constexpr unsigned int kNotSupportedMedia = 0x1000FD;
constexpr unsigned int kNoSize = 0x1000FE;
constexpr unsigned int kDiskNotFound = 0x1000FF;
constexpr unsigned int kDisksNotInitialized = 0x100100;
constexpr unsigned int kVolNotFound = 0x100104;
constexpr unsigned int kHandleCreate = 0x100105;
constexpr unsigned int kNotFoundByMajorMinor = 0x100106;
constexpr unsigned int kVolsNotInitialized = 0x100107;
constexpr unsigned int kTargetUnknown = 0x100108;
constexpr unsigned int kNotUpdated = 0x100109;
constexpr unsigned int kNoLocations = 0x10010A;
constexpr unsigned int kFullLock = 0x10010B;
constexpr unsigned int kNoDiskHandle = 0x10010C;
constexpr unsigned int kFastLock = 0x10010F;
constexpr unsigned int kOpenProcMounts = 0x100110;
constexpr unsigned int kNoMountPoint = 0x100111;
constexpr unsigned int kInternal = 0x10047F;

// The message with {0} replaced by the text (widened byte by byte) or the
// decimal number.
Common::Error Formatted(unsigned long long location, unsigned int code, const unsigned short* message,
                        const std::string& value);
Common::Error Formatted(unsigned long long location, unsigned int code, const unsigned short* message,
                        unsigned long long value);

}  // namespace UnixError

// "token1,$module" with a number, "token1,$module" with a narrow text, and
// "token1,token2,$module" with two numbers (major and minor).
Common::Error ErrorImplOpNumber(unsigned long long location, unsigned int code, const unsigned short* message,
                                unsigned long long token1);
Common::Error ErrorImplOpString(unsigned long long location, unsigned int code, const unsigned short* message,
                                const std::string& token1);
Common::Error ErrorImplMajorMinor(unsigned long long location, unsigned int code, const unsigned short* message,
                                  unsigned int major, unsigned int minor);
