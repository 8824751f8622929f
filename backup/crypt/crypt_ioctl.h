#pragma once

// Control requests of the encrypted stream layer. The volume writer and
// reader below answer some of them too ("WPAD", "GVBN", "STNF"), so their
// records are shared.

#include "file/file.h"

// "WPAD": opens an encrypted segment (and lets the layers below pad first).
constexpr unsigned long long kIoctlWritePadding = IoctlCode("WPAD");
struct write_padding_ioctl : ioctl_argument {
  long long position = 0;         // in: the sender's stream position
  long long padding = 0;          // out: bytes of padding written by all layers
  unsigned int granularity = 1;   // out
  bool paddedByVolume = false;    // out
};

// "FLEN": closes the open segment; answers the zero bytes added to its last block.
constexpr unsigned long long kIoctlFinishLength = IoctlCode("FLEN");
struct finish_length_ioctl : ioctl_argument {
  unsigned long long padding = 0;  // out
};

// "HDCH": the producer's kind of data for the bytes that follow; layers only
// compare the values and pass them on.
constexpr unsigned long long kIoctlHeaderCache = IoctlCode("HDCH");
struct header_cache_ioctl : ioctl_argument {
  using DataType = int;
  DataType type = 0;  // in
};

// "CRBF": the output buffer size of the encrypting writer.
constexpr unsigned long long kIoctlCryptBuffer = IoctlCode("CRBF");
struct crypt_buffer_ioctl : ioctl_argument {
  unsigned int size = 0;  // in
};

// "GVBN": the range around the current position that one read may cover.
constexpr unsigned long long kIoctlVolumeBounds = IoctlCode("GVBN");
struct volume_bounds_ioctl : ioctl_argument {
  unsigned long long start = 0;   // out
  unsigned long long length = 0;  // out
};

// "STNF": move to the start of the next file of the medium.
constexpr unsigned long long kIoctlStartNextFile = IoctlCode("STNF");

// "ASYR", "ASYW": asynchronous access, which the encryption layer refuses.
constexpr unsigned long long kIoctlAsyncRead = IoctlCode("ASYR");
constexpr unsigned long long kIoctlAsyncWrite = IoctlCode("ASYW");
