#include "resizer/reiserfs/fs_reis.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/reiserfs/reiserfs_format.h"
#include "resizer/text_helpers.h"

namespace resizer {

namespace fs_reis_cpp { namespace {

bool IsReiserBlockSize(unsigned int size) {
  return size == 512 || size == 1024 || size == 2048 || size == 4096 || size == 8192;
}

// Set bits of [from, to) within the bitmap (the bitmap of a large volume
// has billions of bits: counted a word at a time).
unsigned long long CountUsed(const Bitmap& bitmap, unsigned long long from, unsigned long long to) {
  to = std::min(to, bitmap.Count());
  return from < to ? CountSetBits(bitmap.Bits(), from, to) : 0;
}

[[noreturn]] void ThrowUnsupportedVersion(unsigned long long location) {
  throw ErrorInSuperblock(location, UnsupportedFSVersion::kCode, TEXT_RESERR_UnsupportedFSVersion);
}

} }  // namespace fs_reis_cpp

// --- Saved information area ---

void ReiserSavedInformation::EncodeTo(unsigned char* area) const { Common::StoreLE64(area, usedEndSectors); }
void ReiserSavedInformation::DecodeFrom(const unsigned char* area) { usedEndSectors = Common::LoadLE64(area); }
static_assert(ReiserSavedInformation::kBytes <= sizeof(PartitionParameters::FSSpecific));

// --- Construction ---

ReiserFSProcessor::ReiserFSProcessor() = default;
ReiserFSProcessor::~ReiserFSProcessor() = default;

unsigned char* ReiserFSProcessor::Scratch(unsigned long long blocks) {
  const unsigned long long bytes = blocks * m_blockSize;
  if (m_scratch.Size() < bytes) m_scratch.Allocate(bytes, std::max(sectorSize, 8u));
  return m_scratch.Data();
}

// --- Superblock ---

void ReiserFSProcessor::ReadSuperblock() {
  if (sectorSize == 0) ThrowInternal(COMMON_LOCATION, "Internal error: sector size not specified");
  using namespace reiserfs;
  const unsigned long long sectors = (kSuperblockBytes36 - 1) / sectorSize + 1;
  if (kSuperblockOffset % sectorSize != 0 || fsSectors < kSuperblockOffset / sectorSize + sectors)
    TryOldSuperBlock();

  AlignedBuffer head;
  head.Allocate(sectors * sectorSize, sectorSize);
  Read(kSuperblockOffset / sectorSize, sectors, head.Data());
  Superblock sb;
  if (!sb.DecodeFrom(head.Data(), head.Size())) ThrowInternal(COMMON_LOCATION, "Internal error: short superblock");

  const bool journalMagic = sb.magic == SuperblockMagic::kNonStandardJournal;
  // A journal on another device is not read from here, under any magic:
  // the kernel looks for the device the superblock names under the plain
  // magics too, and a resize that put the journal magic on such a volume
  // gave one that does not open.
  if (sb.magic != SuperblockMagic::kNone && sb.journalDevice != 0)
    fs_reis_cpp::ThrowUnsupportedVersion(COMMON_LOCATION);
  switch (sb.magic) {
    case SuperblockMagic::kFormat35:
      if (sb.version != kVersion35) throw InvalidFileSystem(COMMON_LOCATION);
      m_format35 = true;
      break;
    case SuperblockMagic::kNonStandardJournal:
      if (sb.version != kVersion35 && sb.version != kVersion36) fs_reis_cpp::ThrowUnsupportedVersion(COMMON_LOCATION);
      m_format35 = sb.version == kVersion35;
      break;
    case SuperblockMagic::kFormat36:
      if (sb.version != 0 && sb.version != kVersion36) fs_reis_cpp::ThrowUnsupportedVersion(COMMON_LOCATION);
      m_format35 = false;
      break;
    case SuperblockMagic::kNone:
      TryOldSuperBlock();
  }

  if (!fs_reis_cpp::IsReiserBlockSize(sb.blockSize) || sb.blockSize % sectorSize != 0) throw InvalidFileSystem(COMMON_LOCATION);
  const unsigned int blockSize = sb.blockSize;
  const unsigned long long superblockBlock = kSuperblockOffset / blockSize;
  const unsigned int mapHead = m_format35 ? kSuperblockBytes35 : kSuperblockBytes36;
  // A non-standard journal anywhere but after the first bitmap block lies
  // on a journal device or file of its own (its first block names a place
  // there); under the plain magics such a superblock is damaged.
  if (sb.journalFirst != superblockBlock + 2) {
    if (journalMagic) fs_reis_cpp::ThrowUnsupportedVersion(COMMON_LOCATION);
    throw InvalidFileSystem(COMMON_LOCATION);
  }
  if (sb.objectIdMax > (blockSize - mapHead) / 4 || sb.objectIdUsed > sb.objectIdMax)
    throw InvalidFileSystem(COMMON_LOCATION);

  const unsigned long long n = sb.blockCount, f = sb.journalFirst, j = sb.journalSize;
  const unsigned long long bpb = static_cast<unsigned long long>(blockSize) * 8;
  if (f >= n || j >= n - f || sb.bitmapCount != (n - 1) / bpb + 1) throw InvalidFileSystem(COMMON_LOCATION);
  const unsigned long long d = f + j + 1;
  const unsigned long long root = sb.rootBlock;
  if (d > bpb || root < d || root >= n || root % bpb == 0) throw InvalidFileSystem(COMMON_LOCATION);
  if (sb.freeBlocks >= n - sb.bitmapCount) throw InvalidFileSystem(COMMON_LOCATION);

  const unsigned int spb = blockSize / sectorSize;
  if (partitionSectors / spb < n) ThrowLargerThanPartition(COMMON_LOCATION, n * spb, partitionSectors);

  m_blockSize = blockSize;
  blockSectors = spb;
  m_superblockBlock = superblockBlock;
  blockCount = n;
  m_journalSize = j;
  m_firstDataBlock = d;
  m_rootBlock = root;
  freeBlocks = sb.freeBlocks;
  fsSectors = n * spb;
  if (m_format35) {
    std::memset(volumeId, 0, sizeof volumeId);
    std::memset(label, 0, sizeof label);
  } else {
    std::memcpy(volumeId, sb.uuid, sizeof volumeId);
    ConvertFromUtf8(label, reinterpret_cast<const char*>(sb.label), kLabelBytes);
  }
  m_stage = kNothingLoaded;
}

void ReiserFSProcessor::TryOldSuperBlock() {
  using namespace reiserfs;
  const unsigned long long sectors = (kSuperblockBytes35 - 1) / sectorSize + 1;
  if (kOldSuperblockOffset % sectorSize != 0 || fsSectors < kOldSuperblockOffset / sectorSize + sectors)
    throw InvalidFileSystem(COMMON_LOCATION);
  AlignedBuffer head;
  head.Allocate(sectors * sectorSize, sectorSize);
  Read(kOldSuperblockOffset / sectorSize, sectors, head.Data());
  // Two layouts of the old superblock put the magic at 52 or at 20.
  if (std::memcmp(head.Data() + 52, kMagic35, 8) == 0 || std::memcmp(head.Data() + 20, kMagic35, 8) == 0)
    fs_reis_cpp::ThrowUnsupportedVersion(COMMON_LOCATION);
  throw InvalidFileSystem(COMMON_LOCATION);
}

void ReiserFSProcessor::UpdateSuperblock(unsigned char* image, unsigned long long bytes) const {
  reiserfs::Superblock sb;
  sb.blockCount = static_cast<std::uint32_t>(blockCount);
  sb.freeBlocks = static_cast<std::uint32_t>(freeBlocks);
  sb.rootBlock = static_cast<std::uint32_t>(m_rootBlock);
  sb.bitmapCount = static_cast<std::uint16_t>(BitmapCount());
  std::memcpy(sb.uuid, volumeId, sizeof sb.uuid);
  ConvertToUtf8(reinterpret_cast<char*>(sb.label), label, reiserfs::kLabelBytes);
  if (!sb.EncodeFiguresTo(image, bytes, m_format35) ||
      !reiserfs::EncodeJournalKindTo(image, bytes, m_format35, m_journalSize, m_blockSize))
    ThrowInternal(COMMON_LOCATION, "Internal error: short superblock");
}

// --- Label ---

void ReiserFSProcessor::SetVolumeLabel(const FormatParameters& format) {
  if (!format.SetVolumeLabel || m_format35) return;
  DisableCancel();
  std::memcpy(label, format.VolumeLabel, sizeof label);
  label[255] = 0;
  unsigned char* block = Scratch(1);
  ReadBlocks(m_superblockBlock, 1, block);
  char text[reiserfs::kLabelBytes];
  ConvertToUtf8(text, label, sizeof text);
  std::memcpy(block + offsetof(reiserfs::RawSuperblock, label), text, sizeof text);
  Write(m_superblockBlock * blockSectors, blockSectors, block);
}

// --- Saved information ---

void ReiserFSProcessor::SaveInformation(PartitionParameters& params) const {
  FSProcessor::SaveInformation(params);
  params.Flags = (fsFlags & ~kFormat35Flag) | (m_format35 ? kFormat35Flag : 0);
  params.HardLinkCount = m_hardLinks;
  params.SymLinkCount = m_symlinks;
  params.BlockDeviceCount = m_blockDevices;
  params.CharDeviceCount = m_charDevices;
  params.SocketCount = m_sockets;
  params.FifoCount = m_fifos;
  params.JournalSize = m_journalSize;
  ReiserSavedInformation saved;
  saved.usedEndSectors = m_usedEnd * blockSectors;
  saved.EncodeTo(params.FSSpecific);
}

void ReiserFSProcessor::LoadInformation(const PartitionParameters& params) {
  FSProcessor::LoadInformation(params);
  m_hardLinks = params.HardLinkCount;
  m_symlinks = params.SymLinkCount;
  m_blockDevices = params.BlockDeviceCount;
  m_charDevices = params.CharDeviceCount;
  m_sockets = params.SocketCount;
  m_fifos = params.FifoCount;
  m_journalSize = params.JournalSize;
  ReiserSavedInformation saved;
  saved.DecodeFrom(params.FSSpecific);
  m_usedEnd = saved.usedEndSectors / blockSectors;
  m_blockSize = blockSectors * sectorSize;
  if (!fs_reis_cpp::IsReiserBlockSize(m_blockSize))
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid generic partition information");
  m_superblockBlock = reiserfs::kSuperblockOffset / m_blockSize;
  m_firstDataBlock = m_superblockBlock + 3 + m_journalSize;
  m_format35 = (fsFlags & kFormat35Flag) != 0;
}

// --- Block reads through the journal ---

void ReiserFSProcessor::ReadBlocks(unsigned long long first, unsigned long long count, void* buffer) {
  ReadRemappedBlocks(
      m_journal, blockCount, m_blockSize, first, count, static_cast<unsigned char*>(buffer),
      [this](unsigned long long block, unsigned long long n, unsigned char* out) {
        Read(block * blockSectors, n * blockSectors, out);
      },
      [](unsigned char*) {});
}

void ReiserFSProcessor::ReadBlocks(const unsigned long long* blocks, unsigned long long count, void* buffer) {
  ReadBlockList(blocks, count, m_blockSize, static_cast<unsigned char*>(buffer),
                [this](unsigned long long first, unsigned long long n, unsigned char* out) { ReadBlocks(first, n, out); });
}

// --- The used-block bitmap ---

void ReiserFSProcessor::LoadBitmap() {
  if (m_stage >= kBitmapLoaded) return;
  RecoverJournal();
  const unsigned long long bpb = BlocksPerBitmap();
  const unsigned long long groups = BitmapCount();
  m_used.Init(blockCount, 0);
  unsigned char* bits = m_used.Bits();
  // Bitmap blocks lie a group apart, so each is a request of its own; a
  // batch only bounds the scratch area.
  const unsigned long long batch = std::max<unsigned long long>(1, (4ull << 20) / m_blockSize);
  unsigned char* data = Scratch(std::min(batch, groups));
  std::vector<unsigned long long> numbers;
  for (unsigned long long k0 = 0; k0 < groups; k0 += batch) {
    const unsigned long long n = std::min(batch, groups - k0);
    numbers.clear();
    for (unsigned long long k = k0; k < k0 + n; ++k) numbers.push_back(k == 0 ? m_superblockBlock + 1 : k * bpb);
    ReadBlocks(numbers.data(), n, data);
    for (unsigned long long k = k0; k < k0 + n; ++k) {
      const unsigned long long first = k * bpb;
      const unsigned long long count = std::min(blockCount, first + bpb) - first;
      const unsigned char* src = data + (k - k0) * m_blockSize;
      std::memcpy(bits + first / 8, src, count / 8);
      if (count % 8 != 0)
        bits[first / 8 + count / 8] = static_cast<unsigned char>(src[count / 8] & ((1u << (count % 8)) - 1));
    }
  }

  const unsigned long long reserved = std::min<unsigned long long>(blockCount, m_firstDataBlock);
  if (fs_reis_cpp::CountUsed(m_used, 0, reserved) != m_firstDataBlock)
    ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block bitmap", kDamageSingle, kDamageNoOffset,
                                    "%llu of the %llu reserved blocks in use",
                                    static_cast<unsigned long long>(fs_reis_cpp::CountUsed(m_used, 0, reserved)),
                                    static_cast<unsigned long long>(m_firstDataBlock));
  for (unsigned long long k = 1; k < groups; ++k)
    if (!m_used.Get(k * bpb))
      ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block", k * bpb, k * bpb * m_blockSize,
                                      "a bitmap block marked free");

  const unsigned long long used = fs_reis_cpp::CountUsed(m_used, 0, blockCount);
  freeBlocks = blockCount - used;
  // The smallest clone: the used blocks, plus those at or above that count.
  minimalCloneSectors = (used + fs_reis_cpp::CountUsed(m_used, used, blockCount)) * blockSectors;
  MarkReservedBlocks(false);
  if (!m_used.Get(m_rootBlock))
    ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block", m_rootBlock, m_rootBlock * m_blockSize,
                                    "the tree's root marked free");
  m_stage = kBitmapLoaded;
}

void ReiserFSProcessor::MarkReservedBlocks(bool set) {
  m_used.SetRange(0, std::min<unsigned long long>(m_firstDataBlock, m_used.Count()), set);
  for (unsigned long long b = BlocksPerBitmap(); b < m_used.Count(); b += BlocksPerBitmap()) m_used.Set(b, set);
}

unsigned long long ReiserFSProcessor::IndexToBlock(unsigned long long index) const {
  const unsigned long long a = index + m_firstDataBlock;
  return a + (a - 1) / (BlocksPerBitmap() - 1);
}

void ReiserFSProcessor::GetBitmap(Bitmap& out) {
  LoadBitmap();
  MarkReservedBlocks(true);
  // The caller gets the bitmap; the processor keeps what the caller held.
  Bitmap former(out);
  out = m_used;
  m_used = former;
}

}  // namespace resizer

void EnableREISERFS() {
  resizer::RegisterCreator(FsType::kReiser, resizer::Registrator<resizer::ReiserFSProcessor>::Create);
}
