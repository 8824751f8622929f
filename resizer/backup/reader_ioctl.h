#pragma once

// Control requests that the sector-image reader sends down the archive's
// file stack, beside the volume layer's ("GVIN", "VNTD", "DMNT",
// backup/volume_ioctl.h) and the encryption layer's ("ASYR",
// backup/crypt/crypt_ioctl.h). Every layer may answer 0x4000E: none of the
// system's own files knows these; the layer that does decides what they mean.

#include <cstdint>

#include "backup/crypt/crypt_ioctl.h"
#include "backup/volume_ioctl.h"
#include "file/file.h"

namespace Common {
class AsyncOperation;
}

namespace resizer {

// Keep the archive's files as they are while blocks are rewritten in place.
constexpr unsigned long long kIoctlPreserveFiles = IoctlCode("PRSV");
// Make the blocks rewritten since "PRSV" the archive's content.
constexpr unsigned long long kIoctlCommitChanges = IoctlCode("COMT");
// Deallocate one byte range (backupmedia::volume_ioctl: first = start,
// second = length).
constexpr unsigned long long kIoctlDeallocate = IoctlCode("SDAT");
// The ranges to deallocate are complete.
constexpr unsigned long long kIoctlDeallocateDone = IoctlCode("SLCO");

// "ASYR": start reading `size` bytes at `offset` into `buffer`; a layer that
// can answers the pending operation, which the sender then owns. A layer
// that cannot stores an error (or 0x4000E) and leaves `operation` null.
struct async_read_ioctl : ioctl_argument {
  void* buffer = nullptr;                        // in
  std::uint64_t offset = 0;                      // in
  std::uint64_t size = 0;                        // in
  Common::AsyncOperation* operation = nullptr;  // out
};

}  // namespace resizer
