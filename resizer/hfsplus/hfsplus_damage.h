#pragma once

// Damage found in the volume's own structures, named by the object it is in:
// "Node corrupted: catalog node 12: BTree node descriptor is corrupted" with
// the node's number and the byte of the partition where it lies. These are
// the data's faults, never the program's: the classes keep the codes that
// callers compare (a B-tree node, an extent, the allocation file). A special
// file, extent or node image found wrong later in a resize, behind the checks
// that read it first, is damage of that object too; "Internal error" stays
// for the code's own state (a null buffer, an index it computed).

#include <cstddef>
#include <cstdint>

#include "common/fs_formats/hfsplus_format.h"
#include "resizer/errors.h"

namespace resizer::hfsplus_damage {

// The kind of a node of the tree that `fileId` holds ("catalog node").
inline const char* NodeKind(std::uint32_t fileId) {
  switch (fileId) {
    case ::hfsplus::kExtentsFileId: return "extents overflow node";
    case ::hfsplus::kCatalogFileId: return "catalog node";
    case ::hfsplus::kAttributesFileId: return "attributes node";
    default: return "B-tree node";
  }
}

// The kind of the special file `fileId` ("catalog file").
inline const char* FileKind(std::uint32_t fileId) {
  switch (fileId) {
    case ::hfsplus::kExtentsFileId: return "extents overflow file";
    case ::hfsplus::kCatalogFileId: return "catalog file";
    case ::hfsplus::kAllocationFileId: return "allocation file";
    case ::hfsplus::kAttributesFileId: return "attributes file";
    default: return "file";
  }
}

// The byte of the partition where the volume header keeps the fork of the
// special file `fileId`; kDamageNoOffset for a file the catalog keeps
// (the journal's two).
inline unsigned long long HeaderForkByte(std::uint32_t fileId) {
  unsigned long long field = 0;
  switch (fileId) {
    case ::hfsplus::kAllocationFileId: field = offsetof(::hfsplus::tHFSPlusVolumeHeader, allocationFile); break;
    case ::hfsplus::kExtentsFileId: field = offsetof(::hfsplus::tHFSPlusVolumeHeader, extentsFile); break;
    case ::hfsplus::kCatalogFileId: field = offsetof(::hfsplus::tHFSPlusVolumeHeader, catalogFile); break;
    case ::hfsplus::kAttributesFileId: field = offsetof(::hfsplus::tHFSPlusVolumeHeader, attributesFile); break;
    case ::hfsplus::kStartupFileId: field = offsetof(::hfsplus::tHFSPlusVolumeHeader, startupFile); break;
    default: return kDamageNoOffset;
  }
  return ::hfsplus::kVolumeHeaderOffset + field;
}

// The byte of the partition where the volume header keeps extent `index`
// of the fork of `fileId`; kDamageNoOffset for the extents the overflow
// file keeps and for a file the header does not hold.
inline unsigned long long HeaderExtentByte(std::uint32_t fileId, unsigned int index) {
  const unsigned long long fork = HeaderForkByte(fileId);
  if (fork == kDamageNoOffset || index >= 8) return kDamageNoOffset;
  return fork + offsetof(::hfsplus::tHFSPlusForkData, extents) + index * sizeof(::hfsplus::tHFSPlusExtentDescriptor);
}

// Special file `fileId` as a whole ("allocation file 6"), named at its
// fork in the volume header.
[[noreturn]] inline void ThrowFile(unsigned long long location, std::uint32_t fileId, const char* what) {
  ThrowDamage<InvalidBlockList>(location, FileKind(fileId), fileId, HeaderForkByte(fileId), "%s", what);
}

// `what` is the finding ("BTree header is corrupted"); `offset` the byte of
// the partition, kDamageNoOffset when the node could not be placed.
[[noreturn]] inline void ThrowNode(unsigned long long location, std::uint32_t fileId, unsigned long long node,
                                   unsigned long long offset, const char* what) {
  ThrowDamage<CorruptNode>(location, NodeKind(fileId), node, offset, "%s", what);
}

// An extent of file `fileId` starting at `start` with `count` blocks.
[[noreturn]] inline void ThrowExtent(unsigned long long location, std::uint32_t fileId, unsigned long long start,
                                     unsigned long long count, unsigned long long offset, const char* what) {
  ThrowDamage<InvalidBlockList>(location, "extent", start, offset, "%s: %llu blocks of %s %u", what, count,
                                FileKind(fileId), static_cast<unsigned int>(fileId));
}

// An extent whose blocks another fork (or the volume's own areas) holds
// already.
[[noreturn]] inline void ThrowClaimedTwice(unsigned long long location, std::uint32_t fileId, unsigned long long start,
                                           unsigned long long count, unsigned long long offset) {
  ThrowDamage<CorruptBlockBitmap>(location, "extent", start, offset, "blocks in use already: %llu blocks of %s %u",
                                  count, FileKind(fileId), static_cast<unsigned int>(fileId));
}

}  // namespace resizer::hfsplus_damage
