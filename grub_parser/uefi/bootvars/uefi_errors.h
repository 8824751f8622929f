#pragma once

// Codes of the UEFI layer (module 0x12F). Every fallible call returns one of
// these in a Common::Error; nothing here throws.

namespace Uefi {

constexpr unsigned int kUefiModule = 0x12F;
// Save of a variable whose value was never read or assigned.
constexpr unsigned int kUefiNotLoaded = 0x12F0003;
// A device-path node a getter needs is absent, or the device-path list is
// damaged (TEXT_UEFI_INCORRECT_PATH_TYPE).
constexpr unsigned int kUefiNoDevicePath = 0x12F0005;
// The variables directory cannot be opened or is not a directory.
constexpr unsigned int kUefiNoVariablesDirectory = 0x12F0006;
// The hard-drive node names another kind of disk than the one asked for.
constexpr unsigned int kUefiOtherDevicePathKind = 0x12F0007;
// The variable does not exist.
constexpr unsigned int kUefiVariableAbsent = 0x12F0008;
// The variable's file cannot be opened.
constexpr unsigned int kUefiCannotOpen = 0x12F000A;
// A read or write of a variable did not move exactly its bytes, or a name or
// value is too long for the store.
constexpr unsigned int kUefiBadSize = 0x12F000B;
// The load option is incomplete, or its lengths do not fit its fields.
constexpr unsigned int kUefiBadLoadOption = 0x12F000D;

}  // namespace Uefi
