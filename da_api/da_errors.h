#pragma once

// Error codes that the disk-administration layer raises in the classic
// model's module (0x10), beside those of fdisk/classic_errors.h.

namespace DaError {

// Emulated computers.
constexpr unsigned int kEmuDiskCount = 0x1000BC;
constexpr unsigned int kEmuOpenDiskParams = 0x1000BD;
constexpr unsigned int kEmuOpenDiskMemory = 0x1000BE;
constexpr unsigned int kEmuOpenDiskConstruct = 0x1000BF;
// Emulated disks.
constexpr unsigned int kEmuDiskNoBuffer = 0x1000EB;
constexpr unsigned int kEmuDiskNoDevice = 0x1000EC;
// The device reports a sector size the classic model cannot use (field
// "size"); the disk is not set up.
constexpr unsigned int kEmuDiskSectorSize = 0x1000ED;
// A conversion to a dynamic disk failed; the engine's error is the cause.
constexpr unsigned int kDeployFailed = 0x103010;

}  // namespace DaError
