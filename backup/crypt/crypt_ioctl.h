#pragma once

// Control requests of the encrypted stream layer.

#include "backup/volume_ioctl.h"
#include "file/file.h"

// "WPAD" (opens an encrypted segment, after the layers below have padded)
// and "GVBN" (the range one read may cover) use the volume layer's records:
// backupmedia::write_padding_ioctl and backupmedia::volume_ioctl (first =
// start, second = length).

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

// "STNF": move to the start of the next file of the medium.
constexpr unsigned long long kIoctlStartNextFile = IoctlCode("STNF");

// "ASYR", "ASYW": asynchronous access, which the encryption layer refuses.
constexpr unsigned long long kIoctlAsyncRead = IoctlCode("ASYR");
constexpr unsigned long long kIoctlAsyncWrite = IoctlCode("ASYW");
