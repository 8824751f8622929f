#pragma once

// The few on-disk fields of Linux swap, HPFS and GFS2 that their processors
// read: the swap header page (little-endian), the HPFS boot sector,
// superblock and spare block (little-endian), and the GFS2 magic
// (big-endian). The decoded forms are read from spans whose length the
// codec checks.

#include <cstddef>
#include <cstdint>

namespace resizer::simple {

// --- Linux swap ---

constexpr unsigned int kSwapPageBytes = 4096;
constexpr unsigned int kSwapHeaderOffset = 1024;
constexpr unsigned int kSwapBadPageListOffset = 1536;
constexpr unsigned int kSwapSignatureOffset = 4086;
constexpr unsigned int kSwapSignatureBytes = 10;
constexpr char kSwapSignature0[] = "SWAP-SPACE";
constexpr char kSwapSignature1[] = "SWAPSPACE2";
constexpr unsigned int kSwapLabelBytes = 16;
// The bad-page list fills the page up to the signature.
constexpr unsigned int kSwapMaxBadPages = 637;
// The pages a version-0 bitmap can name (bit 0 is the header page).
constexpr unsigned int kSwapVersion0Pages = 32688;

struct RawSwapHeader {
  unsigned char version[4];
  unsigned char lastPage[4];
  unsigned char badPages[4];
  unsigned char uuid[16];
  unsigned char label[kSwapLabelBytes];
};
static_assert(sizeof(RawSwapHeader) == 44);
static_assert(offsetof(RawSwapHeader, uuid) == 1036 - kSwapHeaderOffset);
static_assert(offsetof(RawSwapHeader, label) == 1052 - kSwapHeaderOffset);
static_assert(kSwapBadPageListOffset + 4 * kSwapMaxBadPages <= kSwapSignatureOffset);
static_assert(kSwapVersion0Pages / 8 == kSwapSignatureOffset);

enum class SwapLayout { kNone, kVersion0, kVersion1 };

SwapLayout ClassifySwapPage(const unsigned char* page);

// The version-1 header of a page.
struct SwapHeader {
  std::uint32_t version = 0;
  std::uint32_t lastPage = 0;
  std::uint32_t badPages = 0;
  unsigned char uuid[16] = {};
  unsigned char label[kSwapLabelBytes] = {};

  // `bytes` must cover the whole page.
  bool DecodeFrom(const unsigned char* page, std::size_t bytes);
  // Into a zeroed page: the header and the signature.
  bool EncodeTo(unsigned char* page, std::size_t bytes) const;
};

std::uint32_t SwapBadPage(const unsigned char* page, unsigned int index);
void SetSwapBadPage(unsigned char* page, unsigned int index, std::uint32_t value);

// --- HPFS ---

constexpr unsigned int kHpfsSuperblockSector = 16;
constexpr unsigned int kHpfsSpareSector = 17;
constexpr std::uint64_t kHpfsSuperblockMagic = 0xFA53E9C5F995E849ull;
constexpr std::uint64_t kHpfsSpareMagic = 0xFA5229C5F9911849ull;
constexpr unsigned int kHpfsLabelBytes = 11;

struct RawHpfsBootSector {
  unsigned char jump[3];
  unsigned char oem[8];
  unsigned char bytesPerSector[2];
  unsigned char sectorsPerCluster;
  unsigned char reservedSectors[2];
  unsigned char fatCount;
  unsigned char rootEntries[2];
  unsigned char totalSectors16[2];
  unsigned char media;
  unsigned char fatSectors[2];
  unsigned char sectorsPerTrack[2];
  unsigned char heads[2];
  unsigned char hiddenSectors[4];
  unsigned char totalSectors32[4];
  unsigned char driveNumber;
  unsigned char reserved;
  unsigned char signature;
  unsigned char serial[4];
  unsigned char label[kHpfsLabelBytes];
  unsigned char fileSystem[8];
};
static_assert(offsetof(RawHpfsBootSector, totalSectors16) == 19);
static_assert(offsetof(RawHpfsBootSector, totalSectors32) == 32);
static_assert(offsetof(RawHpfsBootSector, serial) == 39);
static_assert(offsetof(RawHpfsBootSector, label) == 43);
static_assert(offsetof(RawHpfsBootSector, fileSystem) == 54);
constexpr char kHpfsName[] = "HPFS    ";

struct HpfsBootSector {
  std::uint16_t totalSectors16 = 0;
  std::uint32_t totalSectors32 = 0;
  std::uint32_t serial = 0;
  unsigned char label[kHpfsLabelBytes] = {};
  bool nameMatches = false;
  bool signatureMatches = false;

  // `bytes` must be at least 512.
  bool DecodeFrom(const unsigned char* sector, std::size_t bytes);
};

struct RawHpfsSuperblock {
  unsigned char magic[8];
  unsigned char version[4];
  unsigned char rootFnode[4];
  unsigned char totalSectors[4];
  unsigned char badSectors[4];
  unsigned char bitmapList[4];
  unsigned char reserved1[4];
  unsigned char badList[4];
  unsigned char reserved2[4];
  unsigned char checkDate[4];
  unsigned char optimiseDate[4];
  unsigned char directoryBandSectors[4];
  unsigned char directoryBandFirst[4];
  unsigned char directoryBandLast[4];
};
static_assert(offsetof(RawHpfsSuperblock, totalSectors) == 16);
static_assert(offsetof(RawHpfsSuperblock, badSectors) == 20);
static_assert(offsetof(RawHpfsSuperblock, directoryBandSectors) == 48);
static_assert(offsetof(RawHpfsSuperblock, directoryBandLast) == 56);

struct HpfsSuperblock {
  std::uint64_t magic = 0;
  std::uint32_t totalSectors = 0;
  std::uint32_t badSectors = 0;
  std::uint32_t directoryBandSectors = 0;
  std::uint32_t directoryBandFirst = 0;
  std::uint32_t directoryBandLast = 0;

  bool DecodeFrom(const unsigned char* sector, std::size_t bytes);
};

// --- GFS2 ---

constexpr unsigned int kGfs2MagicOffset = 65536;
constexpr std::uint32_t kGfs2Magic = 0x01161970;

}  // namespace resizer::simple
