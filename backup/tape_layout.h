#pragma once

// How an archive lies on tape: volumes of fixed-size blocks, each beginning
// with the volume header in block 0 and ending every flush with a trailer
// (zero padding, one link per volume, the header byte-reversed) and a file
// mark. Offsets within a volume are logical: bytes from the start of block
// 0, minus the header, with every file mark counted as one block.

#include <cstdint>
#include <vector>

#include "backup/volume_format.h"

namespace backupmedia {

constexpr std::uint32_t kTapeHeaderSize = 32;
constexpr std::uint32_t kTapeLinkSize = 12;
constexpr std::uint32_t kTapeMinBlockSize = 32;
constexpr std::uint32_t kTapeMaxBlockSize = 65536;
// What a new archive asks the drive for.
constexpr std::uint32_t kTapeDefaultBlockSize = 16384;

// A power of two from 32 to 65,536.
constexpr bool IsTapeBlockSize(std::uint64_t size) {
  return size >= kTapeMinBlockSize && size <= kTapeMaxBlockSize && (size & (size - 1)) == 0;
}

// The zero bytes before the links of a trailer written when the current
// volume holds `dataSize` logical bytes and the archive `volumes` volumes:
// what ends the footer on a block boundary. `dataStart` is the tape byte of
// logical offset 0 (the offset field of the volume's block-0 header, which
// an older header form makes smaller than the footer this system writes).
std::uint32_t TrailerPadding(std::uint64_t dataSize, std::uint32_t volumes, std::uint32_t blockSize,
                             std::uint32_t dataStart = kTapeHeaderSize);
// The logical length of a volume whose last file mark is block
// `markBlock` (blocks counted from 0).
std::uint64_t LogicalLengthAfterMark(std::uint64_t markBlock, std::uint32_t blockSize);
// The blocks a reader examines for a trailer of `volumes` links after a
// header of `headerSize` bytes.
std::uint64_t TrailerBlocks(std::uint64_t volumes, std::uint32_t blockSize,
                            std::uint32_t headerSize = kTapeHeaderSize);
// The trailer bytes (padding, links, reversed header) for the links given,
// the current volume's header last.
std::vector<unsigned char> BuildTapeTrailer(std::uint64_t dataSize, const std::vector<BackupVolumeLink>& links,
                                            const TapeBackupVolumeHeader& current, std::uint32_t blockSize);

// What the links of a trailer that decoded say of the archive.
enum class TapeLinks {
  kSound,
  // A size that no volume can have: under one block (only the last of
  // several volumes may hold none, its tape having come after one that
  // filled while the trailer went out), over 2^32 blocks, or sizes whose sum
  // passes a signed 64-bit offset; or no link at all. Damage.
  kBadSize,
  // The trailer's file mark (or the end of data) is not where the last
  // link's size puts it: a trailer of an earlier flush, not the last one.
  kWrongEnd,
};
// The links of a trailer whose file mark (or end of data) is block
// `endBlock` of a volume whose data starts at tape byte `dataStart` and
// whose trailer ends in a footer of `footerSize` bytes. The two differ on a
// volume of an older, shorter header form that a later append ended with
// a footer of the current form.
TapeLinks CheckTapeLinks(const std::vector<BackupVolumeLink>& links, std::uint64_t endBlock, std::uint32_t blockSize,
                         std::uint32_t dataStart = kTapeHeaderSize, std::uint32_t footerSize = kTapeHeaderSize);

// Whether the `length` bytes before a file mark (or the end of data) at
// block `endBlock` end in a valid trailer for the volume whose block-0
// header is `first`: the reversed footer equal to that header (so the tape
// is the archive's last volume), the links before it, the end's block
// number matching the last link's size, and sound sizes (CheckTapeLinks).
// The volume count comes from the header; a count whose
// links do not fit the bytes is damage, never an allocation.
bool CheckTapeTrailer(const unsigned char* end, std::uint64_t length, const TapeBackupVolumeHeader& first,
                      std::uint64_t endBlock, std::uint32_t blockSize, std::vector<BackupVolumeLink>& links);

}  // namespace backupmedia
