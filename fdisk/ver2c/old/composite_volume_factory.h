#pragma once

// The volume creation context: a flat little-endian record of a composite
// (multi-piece) dynamic volume that travels as one block of bytes through the
// classic computer's untyped interfaces. Layout, without padding:
//   header (32 bytes): total size u32, volume size in sectors u64, plex
//     count u32, volume GUID (16 bytes, zero in create requests);
//   plex records, each 24 bytes: type u32, parity layout u32, entry count
//     u32, column count u32, chunk size u64; followed by its entries;
//   sub-disk entries, each 36 bytes: column u32, classic disk id u32
//     (0xFFFFFFFF: missing disk), disk handle u64, start u64, sector count
//     u64, out-of-date mark u32;
//   in create requests only, a trailer of up to four u32 flags
//   (PrimaryFlag, ActiveBootStatus, RetainingVolume, ForceRawMode).
// A disk's id changes whenever the classic model builds a new disk object
// for it, its handle does not: readers look disks up by handle first.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "fdisk/ver2c/fdisk_guid.h"
#include "fdisk/ver2c/named_vars.h"

class stddisk;

namespace Fdisk {
class SimpleDisk;
class LdmLocation;
}  // namespace Fdisk

namespace CompositeVolumeFactory {

constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kPlexSize = 24;
constexpr std::size_t kEntrySize = 36;
constexpr std::size_t kTrailerSize = 16;
constexpr std::uint32_t kMissingDisk = 0xFFFFFFFF;

// Views of the record; the bytes are the only storage.
struct VolumeCreationContext {
  unsigned char bytes[kHeaderSize];
};
struct Plex {
  unsigned char bytes[kPlexSize];
};
static_assert(sizeof(VolumeCreationContext) == kHeaderSize);
static_assert(sizeof(Plex) == kPlexSize);

// A context in array storage, released with array delete.
using ContextPtr = std::unique_ptr<unsigned char[]>;
inline VolumeCreationContext* AsContext(const ContextPtr& p) {
  return reinterpret_cast<VolumeCreationContext*>(p.get());
}

// One decoded sub-disk entry.
struct SubDisk {
  std::uint32_t column = 0;
  std::uint32_t diskId = 0;
  std::uint64_t handle = 0;
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::uint32_t outOfDate = 0;
};

// Header fields.
std::uint32_t GetTotalSize(const VolumeCreationContext* context);
std::uint64_t GetVolumeSize(const VolumeCreationContext* context);
std::uint32_t GetPlexCount(const VolumeCreationContext* context);
Fdisk::Guid GetVolumeGuid(const VolumeCreationContext* context);

// Plex records and their entries. The first plex follows the header.
Plex* FirstPlex(VolumeCreationContext* context);
const Plex* FirstPlex(const VolumeCreationContext* context);
Plex* NextPlex(Plex* plex);
const Plex* NextPlex(const Plex* plex);
std::uint32_t GetPlexType(const Plex* plex);
std::uint32_t GetPlexLayout(const Plex* plex);
std::uint32_t GetEntryCount(const Plex* plex);
std::uint32_t GetColumnCount(const Plex* plex);
std::uint64_t GetChunkSize(const Plex* plex);
SubDisk GetSubDisk(const Plex* plex, std::uint32_t index);
void SetSubDiskId(Plex* plex, std::uint32_t index, std::uint32_t diskId);

// Checks that the plex records and entries the header announces lie inside
// the block's stated size and inside `available` bytes; gives the size of
// header, plexes and entries.
bool CheckLayout(const void* block, std::size_t available, std::size_t& structuralSize);

// A byte-for-byte copy, as many bytes as the size field says.
ContextPtr Clone(const VolumeCreationContext* context);

// The context of a dynamic volume, without trailer.
ContextPtr FillCreationContext(Fdisk::LdmLocation* volume);

// Classic disk id -> the classic disk, not owned.
using DiskPool = std::map<unsigned int, Fdisk::SimpleDisk*>;
// The disks of the context, found by handle, else by id; rewrites the
// entries' disk ids to the disks' current ids. Missing disks are left out.
DiskPool GenerateDiskPool(VolumeCreationContext* context);

// A create request (VolumeType, VolumeSize, OpRequest and the four optional
// flags) as a context with trailer; null when one of the three is absent.
ContextPtr SerializeCreateRequest(const Fdisk::NamedVars::VarContainer& request);
// The request read back from a block of at most `length` bytes. A block whose
// counts or sizes do not fit inside it throws Fdisk::Error 0x100404.
Fdisk::NamedVars::VarContainer DeserializeCreateRequest(const void* block, std::size_t length);
// The same trusting the block's own size field for its length.
Fdisk::NamedVars::VarContainer DeserializeCreateRequest(const VolumeCreationContext* block);

}  // namespace CompositeVolumeFactory

// The first classic disk, over all loaded computers, whose handle is
// `handle`; null for handle 0.
stddisk* GetDiskByHandle2(unsigned long long handle);
