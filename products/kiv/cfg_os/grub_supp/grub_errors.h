#pragma once

// Codes of the GRUB on-disk code (module 0x39, shared with the rest of the
// boot-manager code).

namespace kiv {

// A stage image or its file could not be read or is not a loadable stage.
constexpr unsigned int kKivGrubStage = 0x390007;
// No partition of a GRUB 2 core image's disk holds its configuration.
constexpr unsigned int kKivGrub2NoConfig = 0x39001E;
// A sector transfer through a partition-routed disk failed; the I/O error
// is the cause.
constexpr unsigned int kKivFailedDeviceIo = 0x390009;
// A partition's root directory could not be mounted.
constexpr unsigned int kKivMountFailed = 0x600000;

}  // namespace kiv
