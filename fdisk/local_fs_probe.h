#pragma once

// The local machine's superblock probe (linex/dsk_supp/fs_probe.h) answered
// by the imaging core's file-system detection.

namespace Fdisk {

// Enables the types the probe knows and installs the detection; idempotent.
void InstallLocalFileSystemProbe();

}  // namespace Fdisk
