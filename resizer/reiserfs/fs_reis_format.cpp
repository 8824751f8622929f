// The geometry of a new ReiserFS volume (format 3.6) and Format itself: a
// zeroed boot area, the superblock with its object-id map, the bitmaps, an
// empty journal with its header, and the root directory's leaf.

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/random.h"
#include "resizer/errors.h"
#include "resizer/reiserfs/fs_reis.h"
#include "resizer/reiserfs/reiserfs_format.h"

namespace resizer {

using namespace reiserfs;

namespace fs_reis_format_cpp { namespace {

constexpr unsigned int kBootBytes = kSuperblockOffset;
// A journal smaller than this holds no transaction the kernel would write.
constexpr unsigned long long kMinimalJournal = 512;
constexpr unsigned long long kLargestJournal = 8192;
constexpr unsigned int kRootDirectoryMode = 0x41ED;
constexpr unsigned int kR5Hash = 3;
constexpr unsigned int kEntryVisible = 4;
constexpr unsigned int kEmptyDirectoryBytes = 48;
// The kernel's transaction limits for 4 KiB blocks, scaled down for
// smaller ones, and its commit interval in seconds.
constexpr unsigned long long kTransactionMax = 1024;
constexpr unsigned long long kTransactionMin = 256;
constexpr unsigned long long kJournalMinRatio = 2;
constexpr unsigned long long kMaxBatch = 900;
constexpr unsigned int kMaxCommitAge = 30;

void SetBits(unsigned char* bits, unsigned long long from, unsigned long long to, bool value) {
  for (unsigned long long i = from; i < to; ++i) {
    if (value)
      bits[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
    else
      bits[i / 8] &= static_cast<unsigned char>(~(1u << (i % 8)));
  }
}

} }  // namespace fs_reis_format_cpp

unsigned long long ReiserFSProcessor::BlockCountFor(unsigned long long sectors, unsigned int sectorsPerBlock,
                                       unsigned long long blocksPerBitmap) {
  const unsigned long long q = sectors / sectorsPerBlock;
  const unsigned long long n = q > kMaxBlocks ? kMaxBlocks : q & ~7ull;
  return std::min(n, kMaxBitmaps * blocksPerBitmap);
}

void ReiserFSProcessor::CalculateParameters(const FormatParameters& format, FSProcessor* source) {
  if (source == nullptr) {
    CalculateFormat(format);
    return;
  }
  if (static_cast<int>(source->FSType()) != 2) throw ResizeImpossible(COMMON_LOCATION);
  auto* from = dynamic_cast<ReiserFSProcessor*>(source);
  if (from == nullptr) throw ResizeImpossible(COMMON_LOCATION);
  CalculateResize(format, *from);
}

void ReiserFSProcessor::CalculateFormat(const FormatParameters& format) {
  if (sectorSize == 0) throw FormatImpossible(COMMON_LOCATION);
  unsigned long long spb = format.BlockSize;
  if (spb == 0) spb = std::max(sectorSize, format.MinimizeSize ? 512u : 4096u) / sectorSize;
  for (;;) {
    const unsigned long long bytes = spb * sectorSize;
    if (!IsValidBlockSize(bytes)) throw FormatImpossible(COMMON_LOCATION);
    m_blockSize = static_cast<unsigned int>(bytes);
    blockSectors = static_cast<unsigned int>(spb);
    m_superblockBlock = kSuperblockOffset / bytes;
    blockCount = BlockCountFor(partitionSectors, blockSectors, BlocksPerBitmap());
    freeBlocks = 0;
    const unsigned long long u = blockCount == 0 ? 0 : UsedMinusBitmap();
    if (u >= m_superblockBlock + 3 + fs_reis_format_cpp::kMinimalJournal) {
      m_journalSize = format.MinimizeSize
                          ? fs_reis_format_cpp::kMinimalJournal
                          : std::min(fs_reis_format_cpp::kLargestJournal, std::min<unsigned long long>(u, BlocksPerBitmap()) -
                                                          m_superblockBlock - 3);
      break;
    }
    if (spb < 2 || bytes < 1024) throw FormatImpossible(COMMON_LOCATION);
    spb /= 2;
  }
  m_firstDataBlock = m_superblockBlock + 3 + m_journalSize;
  m_usedEnd = m_firstDataBlock + 1;
  m_rootBlock = m_firstDataBlock == BlocksPerBitmap() ? m_firstDataBlock + 1 : m_firstDataBlock;
  m_format35 = false;
  m_stage = kNothingLoaded;
  if (format.SetVolumeLabel) {
    std::memcpy(label, format.VolumeLabel, sizeof label);
    label[255] = 0;
  }
  if (format.MinimizeSize)
    while (UsedMinusBitmap() > m_firstDataBlock) blockCount -= UsedMinusBitmap() - m_firstDataBlock;
  freeBlocks = UsedMinusBitmap() - m_firstDataBlock;
  fsSectors = blockCount * blockSectors;
}

void ReiserFSProcessor::Format() {
  if (m_blockSize == 0 || blockCount == 0) ThrowInternal(COMMON_LOCATION, "Internal error: format parameters not calculated");
  const unsigned long long bs = m_blockSize, spb = blockSectors, bpb = BlocksPerBitmap();
  const unsigned long long s = m_superblockBlock, d = m_firstDataBlock, n = blockCount;
  const unsigned long long total = (n - freeBlocks) * spb;
  progress.Init(total, sectorSize);
  minimalCloneSectors = total;
  sectorsToCopy = sectorsWritten + total;

  AlignedBuffer area;
  area.Allocate(fs_reis_format_cpp::kBootBytes, std::max(sectorSize, 8u));
  unsigned char* buffer = area.Data();
  std::memset(buffer, 0, fs_reis_format_cpp::kBootBytes);
  Write(0, fs_reis_format_cpp::kBootBytes / sectorSize, buffer);
  UpdateProgress();

  const unsigned long long root = m_rootBlock;
  JournalParameters journal;
  journal.first = static_cast<std::uint32_t>(s + 2);
  journal.size = static_cast<std::uint32_t>(m_journalSize);
  // The kernel takes a maximum transaction length of 0 only on 4 KiB
  // blocks and refuses to mount any other block size; the limits it would
  // advise are written instead, as mkreiserfs writes them.
  const unsigned long long ratio = bs < 4096 ? 4096 / bs : 1;
  unsigned long long transaction = fs_reis_format_cpp::kTransactionMax / ratio;
  if (m_journalSize / transaction < fs_reis_format_cpp::kJournalMinRatio) transaction = m_journalSize / fs_reis_format_cpp::kJournalMinRatio;
  transaction = std::clamp(transaction, fs_reis_format_cpp::kTransactionMin / ratio, fs_reis_format_cpp::kTransactionMax / ratio);
  journal.maxTransaction = static_cast<std::uint32_t>(transaction);
  journal.maxBatch = static_cast<std::uint32_t>(transaction * fs_reis_format_cpp::kMaxBatch / fs_reis_format_cpp::kTransactionMax);
  journal.maxCommitAge = fs_reis_format_cpp::kMaxCommitAge;
  // The magic only tells this journal from another's; a clock value serves
  // when the kernel has no random bytes to give.
  if (!Randomize(&journal.magic, sizeof journal.magic, false)) journal.magic = CurrentTime();

  // The superblock block and the first bitmap block, from the start of the
  // boot-sized buffer.
  unsigned char* super = buffer;
  // The figures and the magic: a journal below the standard size (small
  // and minimized volumes) is only taken by reiserfsck under the magic of a
  // non-standard journal, with its blocks reserved.
  UpdateSuperblock(super, bs);
  NewSuperblock fields;
  fields.blockSize = static_cast<std::uint16_t>(bs);
  fields.objectIdMax = static_cast<std::uint16_t>((bs - kSuperblockBytes36) / 8 * 2);
  fields.objectIdUsed = 2;
  fields.umountState = 1;
  fields.hashCode = fs_reis_format_cpp::kR5Hash;
  fields.treeHeight = 2;
  fields.version = 2;
  if (!fields.EncodeTo(super, bs) || !journal.EncodeTo(super, bs))
    ThrowInternal(COMMON_LOCATION, "Internal error: short superblock");
  Common::StoreLE32(super + kSuperblockBytes36, 1);
  Common::StoreLE32(super + kSuperblockBytes36 + 4, 3);
  unsigned char* bitmap = buffer + bs;
  std::memset(bitmap, 0xFF, bs);
  fs_reis_format_cpp::SetBits(bitmap, root + 1, std::min(bpb, n), false);

  const unsigned long long first = std::min(2 * s, d - 1);
  Write(s * spb, (first - s) * spb, buffer);
  std::memset(buffer, 0, fs_reis_format_cpp::kBootBytes);
  const unsigned long long chunk = fs_reis_format_cpp::kBootBytes / bs;
  for (unsigned long long b = first; b < d - 1; b += chunk) Write(b * spb, std::min(chunk, d - 1 - b) * spb, buffer);
  UpdateProgress();

  // The journal header, then (in the three-block case) the second bitmap,
  // then the root leaf, in consecutive slots.
  unsigned char* header = buffer;
  if (!journal.EncodeTo(header, bs)) ThrowInternal(COMMON_LOCATION, "Internal error: short block");
  const bool three = root >= bpb;
  if (three) {
    unsigned char* second = buffer + bs;
    fs_reis_format_cpp::SetBits(second, 0, 2, true);
    if (n < 2 * bpb) fs_reis_format_cpp::SetBits(second, n - bpb, bpb, true);
  }
  unsigned char* leaf = buffer + (three ? 2 : 1) * bs;
  Common::StoreLE16(leaf, 1);
  Common::StoreLE16(leaf + 2, 2);
  Common::StoreLE16(leaf + 4, static_cast<std::uint16_t>(bs - 164));
  NewItemHead stat;
  stat.key = NewKey{1, 2, 0, kKeyTypeStatData};
  stat.length = kStatData36Bytes;
  stat.location = static_cast<std::uint16_t>(bs - kStatData36Bytes);
  NewItemHead directory;
  directory.key = NewKey{1, 2, 1, kKeyTypeDirectory};
  directory.freeOrEntries = 2;
  directory.length = fs_reis_format_cpp::kEmptyDirectoryBytes;
  directory.location = static_cast<std::uint16_t>(bs - kStatData36Bytes - fs_reis_format_cpp::kEmptyDirectoryBytes);
  if (!stat.EncodeTo(leaf + kBlockHeadBytes, kItemHeadBytes) ||
      !directory.EncodeTo(leaf + kBlockHeadBytes + kItemHeadBytes, kItemHeadBytes))
    ThrowInternal(COMMON_LOCATION, "Internal error: short block");
  auto& sd = *reinterpret_cast<RawStatData36*>(leaf + stat.location);
  Common::StoreLE16(sd.mode, fs_reis_format_cpp::kRootDirectoryMode);
  Common::StoreLE32(sd.links, 3);
  Common::StoreLE64(sd.size, fs_reis_format_cpp::kEmptyDirectoryBytes);
  const std::uint32_t now = CurrentTime();
  Common::StoreLE32(sd.accessTime, now);
  Common::StoreLE32(sd.modificationTime, now);
  Common::StoreLE32(sd.changeTime, now);
  Common::StoreLE32(sd.blocks, 1);
  unsigned char* entries = leaf + directory.location;
  auto entry = [&](unsigned int i, std::uint32_t offset, std::uint32_t dirId, std::uint32_t objectId,
                   std::uint16_t location) {
    auto& e = *reinterpret_cast<RawDirectoryEntryHead*>(entries + i * sizeof(RawDirectoryEntryHead));
    Common::StoreLE32(e.offset, offset);
    Common::StoreLE32(e.directoryId, dirId);
    Common::StoreLE32(e.objectId, objectId);
    Common::StoreLE16(e.location, location);
    Common::StoreLE16(e.state, fs_reis_format_cpp::kEntryVisible);
  };
  entry(0, 1, 1, 2, 40);
  entry(1, 2, 0, 1, 32);
  entries[32] = '.';
  entries[33] = '.';
  entries[40] = '.';
  Write((d - 1) * spb, (three ? 3 : 2) * spb, buffer);
  UpdateProgress();

  // The other groups' bitmaps: each marks itself, the last one also the
  // blocks past the end.
  for (unsigned long long k = three ? 2 : 1; k * bpb < n; ++k) {
    std::memset(buffer, 0, bs);
    fs_reis_format_cpp::SetBits(buffer, 0, 1, true);
    if (n < (k + 1) * bpb) fs_reis_format_cpp::SetBits(buffer, n - k * bpb, bpb, true);
    Write(k * bpb * spb, spb, buffer);
  }
  UpdateProgress();
  CheckSectorsCopied();
}

}  // namespace resizer
