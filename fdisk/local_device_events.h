#pragma once

// What the local computer does with the device maps' messages: a change of
// the machine's disks or volumes becomes the classic model's notification.

class stddisk;

namespace Fdisk {

// The 32-byte message records of the device maps (type at byte 0, major at
// 4, minor at 8, two 64-bit values at 12 and 20); the first one counts.
// Types: 1 disks changed, 2 volumes changed, 3 one disk, 4 a place of one
// disk, 5 one volume.
void HandleQuilletNotify(const void* messages, void* data);

// The local computer's classic disk of a device number, null when none.
using LocalDiskLookup = stddisk* (*)(unsigned int major, unsigned int minor);
// Takes the classic disk of a device number out of the local computer's
// table and destroys it.
using LocalDiskDestroy = void (*)(unsigned int major, unsigned int minor);
// Installed by the local computer; without them nothing is found.
void SetLocalDiskLookup(LocalDiskLookup lookup, LocalDiskDestroy destroy = nullptr);
// Marks the classic disks that are hidden members of a software device with
// the partition structure code 253.
void RefreshDisksInformation();
// The local machine's part of the local computer's cleanup: stops the
// device maps, then destroys the classic disks of composite devices.
void DiskCleanup();
// The start of the local computer's cleanup: from now on the handler
// ignores every message, and the classic model's refresh notifications
// are held (the refresh lock stays taken until the caller lets it go).
void BeginLocalCleanup();
// A new local computer: messages are handled again.
void ResetLocalCleanup();

}  // namespace Fdisk
