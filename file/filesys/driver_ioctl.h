#pragma once

// Control requests that merge and split send to the file-system drivers of
// the volumes they move files between. A directory or file that does not
// know a request answers 0x4000E; senders drop that error.

#include "file/dir_ioctl.h"
#include "file/file.h"

// "ALCM": the allocated runs of a file within [start, start + length).
constexpr unsigned long long kIoctlAllocationMap = IoctlCode("ALCM");
struct ioctl_allocation_runs {
  unsigned int count = 0;     // runs found
  long long firstOffset = 0;  // the first run
  long long firstLength = 0;
};
struct ioctl_allocation_map : ioctl_argument {
  long long start;
  long long length;
  ioctl_allocation_runs* result;  // filled by the driver
};

// "GRSQ": an entry's security data, sent to its iterator. The driver
// allocates the data with new[]; the sender owns it.
constexpr unsigned long long kIoctlGetSecurity = IoctlCode("GRSQ");
struct ioctl_get_security : ioctl_argument {
  unsigned char* data;  // out
  unsigned int length;  // out
};

// "SRSQ": sets an entry's security data, sent to its directory.
constexpr unsigned long long kIoctlSetSecurity = IoctlCode("SRSQ");
struct ioctl_set_security : ioctl_argument {
  const unsigned short* name;
  const unsigned char* data;
  unsigned int length;
};

// "CRPT": makes an entry encrypted, sent to its directory.
constexpr unsigned long long kIoctlSetEncrypted = IoctlCode("CRPT");
struct ioctl_set_encrypted : ioctl_argument {
  const unsigned short* name;
  unsigned int value;  // 1
};

// "CMPR": makes the file or directory it is sent to compressed.
constexpr unsigned long long kIoctlSetCompressed = IoctlCode("CMPR");
struct ioctl_set_compressed : ioctl_argument {
  unsigned int value;  // 1
};

static_assert(kIoctlAllocationMap == 0x4D434C41ull);
static_assert(kIoctlGetSecurity == 0x51535247ull);
static_assert(kIoctlSetSecurity == 0x51535253ull);
static_assert(kIoctlSetEncrypted == 0x54505243ull);
static_assert(kIoctlSetCompressed == 0x52504D43ull);

// Requests of the program's own file-system drivers ("GSYP" is the
// directories' record of file/dir_ioctl.h; "SFTM" and "GSEC" are the files'
// of file/file_ioctl.h).

// "GPHL": where the data of the entry an iterator of the driver stands on
// begins: its first volume sector, or for a volume read from an archived
// partition image that sector's location in the archive's stored data.
constexpr unsigned long long kIoctlEntryLocation = IoctlCode("GPHL");
struct ioctl_entry_location : ioctl_argument {
  i_dir::iterator* entry;        // an iterator of this driver
  unsigned long long location;   // out; 0 for an entry without data
};

// "DMNT": the driver writes everything it holds (sent before unmounting).
constexpr unsigned long long kIoctlDriverDismount = IoctlCode("DMNT");

// "GFST": the name of the file-system type, widened to UTF-16 with its zero.
// A type name that does not fit the record answers 0x4000E.
constexpr unsigned long long kIoctlFileSystemType = IoctlCode("GFST");
struct ioctl_file_system_type : ioctl_argument {
  unsigned short name[16];  // out
};

// "DFRG": asks the driver to lay the file out anew over `length` bytes;
// needs a file opened for writing.
constexpr unsigned long long kIoctlDefragment = IoctlCode("DFRG");
struct ioctl_defragment : ioctl_argument {
  unsigned long long length;
};

static_assert(kIoctlEntryLocation == 0x4C485047ull);
static_assert(kIoctlDriverDismount == 0x544E4D44ull);
static_assert(kIoctlFileSystemType == 0x54534647ull);
static_assert(kIoctlDefragment == 0x47524644ull);
static_assert(sizeof(ioctl_entry_location) == 24);
static_assert(sizeof(ioctl_file_system_type) == 40);

// Requests of the directory trees over a driver (driver_posix.h,
// driver_windows.h).

// "NCDR": the directory's no-cache interface, for direct transfers.
constexpr unsigned long long kIoctlNoCacheDir = IoctlCode("NCDR");
struct ioctl_nocache_dir : ioctl_argument {
  nocache_dir* dir = nullptr;  // out; owned by the directory
};

// "SSFN" (a new short name) is a directory request: file/dir_ioctl.h.

static_assert(kIoctlNoCacheDir == 0x5244434Eull);
