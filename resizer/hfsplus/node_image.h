#pragma once

// The record arithmetic both HFS+ editors share, on a node image as the
// trees store it (big-endian, borrowed): the node kinds, record placement
// and removal, free space, the layout of new nodes. The images were checked
// when they loaded (::hfsplus::NodeLayoutValid) or were written by
// InitializeNodeImage.

#include <cstdint>
#include <span>

#include "common/fs_formats/hfsplus_format.h"
#include "resizer/hfsplus/btree_records.h"

namespace resizer::hfsplus {

constexpr signed char kLeafNode = -1;
constexpr signed char kIndexNode = 0;
constexpr signed char kHeaderNode = 1;
constexpr signed char kMapNode = 2;

// Removes record `index` from a node image whose layout was checked when it
// loaded: the records behind it move down, the bytes freed at the end of the
// records are zeroed and the offset table loses its last entry. False, with
// nothing changed, for a record past the count. Both HFS+ editors (this one
// and the mounted volume's) delete records through it.
bool RemoveNodeRecord(std::span<unsigned char> node, unsigned int index);

// The header's fields once the root node `node` of kind `kind` is deleted:
// an index root over a level of one leaf hands the root to that leaf, and a
// leaf root that is the tree's only leaf leaves the tree empty. Any other
// root still has siblings on its level, which only damage makes: false, with
// the header as it was. Both HFS+ editors delete their roots through it.
bool DropDeletedRoot(::hfsplus::tBTHeaderRec& header, std::uint32_t node, signed char kind);

// The rest of the record arithmetic both HFS+ editors share, on node images
// whose layout was checked when they loaded (or that InitializeNodeImage
// wrote). A node holds its records from byte 14, then its free space, then
// one 2-byte offset per record and the free space's own offset at the end:
// a new record takes its bytes and one more offset entry.
inline constexpr unsigned int kNoRoomInNode = 0xFFFFFFFFu;

// A record as the trees store it: the key with its length word, padded to
// even, then the data, padded to even.
constexpr unsigned int NodeRecordBytes(unsigned int keyLength, unsigned int dataLength) {
  return ((keyLength + 1u) & ~1u) + ((dataLength + 1u) & ~1u);
}
// Lays such a record out at the start of `out`, every other byte of it
// zeroed; false, with nothing written, when `out` is too short for it.
bool LayNodeRecord(std::span<unsigned char> out, const unsigned char* key, unsigned int keyLength,
                   const unsigned char* data, unsigned int dataLength);

// The free bytes between the records and the offset table; -1 when the
// free-space offset lies past the table or the table past the node (damage).
int NodeFreeBytes(std::span<const unsigned char> node);
constexpr bool RecordFitsIn(unsigned int freeBytes, unsigned int length) { return length + 2u <= freeBytes; }
// An empty node of `kind`: the descriptor, no records, the free space from
// byte 14; every byte behind the descriptor is zeroed.
void InitializeNodeImage(std::span<unsigned char> node, signed char kind, std::uint32_t bLink, std::uint32_t fLink,
                         unsigned char height);
// The one record of a map node: the bytes behind the descriptor less its
// two offsets and two spare bytes.
constexpr unsigned int MapNodeRecordBytes(unsigned int nodeSize) { return nodeSize - 20u; }
// An empty map node: one zeroed map record.
void InitializeMapNodeImage(std::span<unsigned char> node, std::uint32_t bLink);
// Where the tail must start to leave the node (it and every record behind
// it) so that a record of `length` fits at `position` (at most the count):
// the record count when it fits as the node is, kNoRoomInNode when even the
// whole tail from `position` on frees too little. As few records as
// possible leave.
unsigned int NodeOverflowBegin(std::span<const unsigned char> node, unsigned int position, unsigned int length);
// Appends the queued records in order while the next one fits; true when
// any was placed.
bool AppendQueuedRecords(std::span<unsigned char> node, RecordBufferArray& queue);
// Inserts the queued records in order from `position` (below the count),
// each pushing out as few of the node's last records as it needs. Those go
// into the queue behind the records still to insert and before the ones
// pushed out earlier (which came from further right), so the queue stays in
// key order. Stops once the tail from `position` is gone or the next record
// cannot fit; true when any was placed. A failure to queue leaves the node
// and the queue as they were.
bool InsertQueuedRecords(std::span<unsigned char> node, unsigned int position, RecordBufferArray& queue);

}  // namespace resizer::hfsplus
