#pragma once

// Control requests that merge and split send to the file-system drivers of
// the volumes they move files between. A directory or file that does not
// know a request answers 0x4000E; senders drop that error.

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
