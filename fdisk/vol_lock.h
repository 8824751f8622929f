#pragma once

// Disk locks under volume locks: a disk (and the BIOS boot disk) stays
// locked for writing exactly as long as one of its volumes is really
// locked.

class stddisk;

// The disk's write lock, asking the disk lock-error callback on failure.
// True when the caller may go on.
bool SmartDiskLock(stddisk* disk, unsigned int flags);
// Releases the locks of the disk and of its BIOS boot disk that no really
// locked volume needs any more.
void SmartDisksUnlock(stddisk* disk);
// Whether a failed disk lock is no longer reported (set by a reply).
bool GetIgnoreAllDiskLockErrors();
void SetIgnoreAllDiskLockErrors(bool value);
