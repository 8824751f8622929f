#include "products/kiv/cfg_os/grub_supp/grub2_image.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/endian.h"
#include "common/int_math.h"
#include "common/text_table.h"
#include "products/kiv/cfg_os/grub_supp/grub_errors.h"
#include "products/kiv/cfg_os/grub_supp/grub_partition_helper.h"
#include "products/kiv/kiv_da/supp.h"

namespace kiv {

namespace grub2_image_cpp { namespace {

Common::Error InvalidCore(unsigned long long location) {
  return Common::Error(location, kKivGrubStage, TEXT_KIV_GRUB2_INVALID_CORE_FILE);
}

Common::WString Decimal(unsigned long long n) {
  const std::string text = std::to_string(n);
  return Common::WString(text.begin(), text.end());
}

bool HasText(const unsigned char* data, size_t size, const char* text) {
  const size_t n = std::strlen(text);
  if (n > size) return false;
  for (size_t at = 0; at + n <= size; ++at)
    if (std::memcmp(data + at, text, n) == 0) return true;
  return false;
}

unsigned int SlotOffset(unsigned int slot) { return DiskBootBlock::kFirstEntry - slot * DiskBootBlock::kSize; }

// GRUB's units in one sector of `disk`; throws for a sector size that is no
// whole number of them.
unsigned long long UnitsPerSector(const disk_info& disk) {
  const unsigned int sectorSize = disk.GetSectorSize();
  if (sectorSize < kCoreSectorSize || sectorSize % kCoreSectorSize != 0) throw InvalidCore(COMMON_LOCATION);
  return sectorSize / kCoreSectorSize;
}

} }  // namespace grub2_image_cpp

namespace Grub2 {

unsigned int MBR::KernelAddress() const { return Common::LoadLE16(bytes.data() + kKernelAddress); }
unsigned long long MBR::KernelSector() const { return Common::LoadLE64(bytes.data() + kKernelSector); }
void MBR::SetKernelAddress(unsigned int address) {
  Common::StoreLE16(bytes.data() + kKernelAddress, static_cast<unsigned short>(address));
}
void MBR::SetKernelSector(unsigned long long sector) { Common::StoreLE64(bytes.data() + kKernelSector, sector); }

bool MBR::Check() const {
  if (Common::LoadLE16(bytes.data() + kSignature) != 0xAA55) return false;
  if (bytes[0] != 0xEB || bytes[1] != 0x63 || bytes[2] != 0x90) return false;
  return grub2_image_cpp::HasText(bytes.data() + kCodeBegin, kCodeEnd - kCodeBegin, "GRUB ");
}

}  // namespace Grub2

DiskBootBlock DiskBootBlock::Decode(const unsigned char* p) {
  DiskBootBlock b;
  b.start = Common::LoadLE64(p);
  b.len = Common::LoadLE16(p + 8);
  b.segment = Common::LoadLE16(p + 10);
  return b;
}

void DiskBootBlock::Encode(unsigned char* p) const {
  Common::StoreLE64(p, start);
  Common::StoreLE16(p + 8, len);
  Common::StoreLE16(p + 10, segment);
}

namespace Grub2 {

// ---------------------------------------------------------------------------
// Core image header

int BootInformation::CheckVersion(const unsigned char* header) {
  if (header[0] != 0xEA && header[2] != 0x82) throw grub2_image_cpp::InvalidCore(COMMON_LOCATION);
  // The jump lands behind the fields the header holds: at 0x1C or before
  // there is no room for the u32 a version 2 header keeps there.
  if (header[1] < 0x20) return 2;
  return header[1] <= 0x5B ? 1 : 0;
}

std::shared_ptr<BootInformation> BootInformation::Create(unsigned char* header, size_t length, bool copy) {
  if (header == nullptr || length <= 2) throw grub2_image_cpp::InvalidCore(COMMON_LOCATION);
  switch (CheckVersion(header)) {
    case 1:
      return std::make_shared<BootInformationVer2>(header, length, copy);
    case 2:
      return std::make_shared<BootInformationGrub200>(header, length, copy);
    default:
      return std::make_shared<BootInformationVer1>(header, length, copy);
  }
}

BootInformation::BootInformation(unsigned char* header, size_t length, bool copy, size_t minimum) {
  if (length < minimum) throw grub2_image_cpp::InvalidCore(COMMON_LOCATION);
  if (copy) {
    m_copy.assign(header, header + length);
    m_header = m_copy.data();
  } else {
    m_header = header;
  }
}

namespace grub2_image_cpp { namespace {
constexpr unsigned int kBootPartition = 0x14;
constexpr unsigned int kSubPartition = 0x18;
constexpr unsigned int kVer2Zero = 0x1C;
} }  // namespace grub2_image_cpp

int BootInformationVer1::GetBootPartition() const {
  return static_cast<int>(Common::LoadLE32(m_header + grub2_image_cpp::kBootPartition));
}

void BootInformationVer1::SetBootPartition(const int& partition) {
  Common::StoreLE32(m_header + grub2_image_cpp::kBootPartition, static_cast<unsigned int>(partition));
  Common::StoreLE32(m_header + grub2_image_cpp::kSubPartition, 0xFFFFFFFFu);
}

void BootInformationVer1::SetBootPrefix(const std::string& prefix) {
  if (prefix.size() >= kPrefixSize || prefix.find('\0') != std::string::npos) {
    throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_INVALID_PARTITION);
  }
  std::memset(m_header + kPrefix, 0, kPrefixSize);
  std::memcpy(m_header + kPrefix, prefix.data(), prefix.size());
}

std::string BootInformationVer1::GetBootPrefix() const {
  const unsigned char* p = m_header + kPrefix;
  const unsigned char* end = std::find(p, p + kPrefixSize, 0);
  return std::string(p, end);
}

int BootInformationVer2::GetBootPartition() const {
  return static_cast<int>(Common::LoadLE32(m_header + grub2_image_cpp::kBootPartition));
}

void BootInformationVer2::SetBootPartition(const int& partition) {
  Common::StoreLE32(m_header + grub2_image_cpp::kBootPartition, static_cast<unsigned int>(partition));
  Common::StoreLE32(m_header + grub2_image_cpp::kSubPartition, 0xFFFFFFFFu);
  Common::StoreLE32(m_header + grub2_image_cpp::kVer2Zero, 0);
}

void BootInformationGrub200::SetBootPartition(const int&) {
  throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_NOT_REINSTALLED);
}

void BootInformationGrub200::SetBootPrefix(const std::string&) {
  throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_NOT_REINSTALLED);
}

// ---------------------------------------------------------------------------
// Core image

DiskBoot::DiskBoot(const MBR& boot, std::unique_ptr<disk_info> disk) : m_disk(std::move(disk)) {
  if (!m_disk) throw ::kiv::grub2_image_cpp::InvalidCore(COMMON_LOCATION);
  // The boot image counts in GRUB's 512-byte units whatever the disk's
  // sector size; the first core sector must begin a sector of the disk.
  const unsigned long long units = ::kiv::grub2_image_cpp::UnitsPerSector(*m_disk);
  const unsigned long long kernel = boot.KernelSector();
  if (kernel % units != 0 || kernel / units >= m_disk->GetSize()) throw ::kiv::grub2_image_cpp::InvalidCore(COMMON_LOCATION);
  // One whole sector of the disk, of which the first 512 bytes are GRUB's.
  std::vector<unsigned char> sector(m_disk->GetSectorSize(), 0);
  Common::Error error = m_disk->IoOp(Fdisk::DiskOpRead, kernel / units, sector.data(), 1);
  if (error.Failed()) throw error;
  if (!::kiv::grub2_image_cpp::HasText(sector.data(), kCoreSectorSize, "loading")) throw ::kiv::grub2_image_cpp::InvalidCore(COMMON_LOCATION);
  m_blocks.push_back(DiskBootBlock{kernel, 1, static_cast<unsigned short>(boot.KernelAddress() >> 4)});
  for (unsigned int slot = 0; slot < DiskBootBlock::kSlots; ++slot) {
    const DiskBootBlock block = DiskBootBlock::Decode(sector.data() + ::kiv::grub2_image_cpp::SlotOffset(slot));
    if (block.IsLast()) break;
    m_blocks.push_back(block);
  }
  CheckBlocks();
}

void DiskBoot::CheckBlocks() const {
  unsigned long long total = 0;
  for (const DiskBootBlock& b : m_blocks) {
    // A run must load below 640 KiB; the sum bounds what a crafted list can
    // make us read.
    const unsigned long long bytes = static_cast<unsigned long long>(b.len) * kCoreSectorSize;
    const unsigned long long load = static_cast<unsigned long long>(b.segment) * 16;
    if (load + bytes > kCoreMemoryEnd) throw ::kiv::grub2_image_cpp::InvalidCore(COMMON_LOCATION);
    total += bytes;
    if (total > kCoreMemoryEnd) throw ::kiv::grub2_image_cpp::InvalidCore(COMMON_LOCATION);
  }
  // Whether the runs lie on the disk in whole sectors of it.
  (void)GetRuns();
}

std::unique_ptr<DiskBoot> DiskBoot::CreateFromData(disk_info& disk, const std::vector<DiskHelper::Chunk>& runs,
                                                   const std::vector<unsigned char>& data) {
  std::unique_ptr<DiskBoot> boot(new DiskBoot(disk.Clone()));
  if (!boot->m_disk) throw ::kiv::grub2_image_cpp::InvalidCore(COMMON_LOCATION);
  if (data.size() > kCoreMemoryEnd) throw ::kiv::grub2_image_cpp::InvalidCore(COMMON_LOCATION);
  boot->m_cache = data;
  // The runs are the disk's sectors; the list GRUB reads counts 512 bytes.
  const unsigned long long units = ::kiv::grub2_image_cpp::UnitsPerSector(*boot->m_disk);
  constexpr unsigned long long segmentStep = kCoreSectorSize / 16;
  unsigned long long segment = 0x800;
  for (const DiskHelper::Chunk& run : runs) {
    if (run.size > 0xFFFF / units || run.begin > ~0ull / units || segment > 0xFFFF) {
      throw ::kiv::grub2_image_cpp::InvalidCore(COMMON_LOCATION);
    }
    const unsigned long long start = run.begin * units;
    const unsigned long long len = run.size * units;
    if (boot->m_blocks.empty() && len > 1) {
      boot->m_blocks.push_back(DiskBootBlock{start, 1, static_cast<unsigned short>(segment)});
      boot->m_blocks.push_back(DiskBootBlock{start + 1, static_cast<unsigned short>(len - 1),
                                             static_cast<unsigned short>(segment + segmentStep)});
    } else {
      boot->m_blocks.push_back(DiskBootBlock{start, static_cast<unsigned short>(len), static_cast<unsigned short>(segment)});
    }
    segment += len * segmentStep;
  }
  boot->CheckBlocks();
  return boot;
}

std::vector<DiskHelper::Chunk> DiskBoot::GetRuns() const {
  const unsigned long long units = ::kiv::grub2_image_cpp::UnitsPerSector(*m_disk);
  const unsigned long long size = m_disk->GetSize();
  // GRUB's blocks joined where one follows the other: grub-install on a disk
  // of 4096-byte sectors lists its core's first 512 bytes alone and the
  // rest from the next 512 on.
  std::vector<DiskHelper::Chunk> runs;
  unsigned long long start = 0, len = 0;
  bool open = false;
  const auto close = [&](bool last) {
    // A run starts a sector of the disk; only the last may end inside one,
    // whose rest is read and written back as it is.
    if (start % units != 0 || (!last && len % units != 0)) throw ::kiv::grub2_image_cpp::InvalidCore(COMMON_LOCATION);
    const DiskHelper::Chunk run{start / units, Common::CeilDiv(len, units)};
    if (run.begin >= size || run.size > size - run.begin) throw ::kiv::grub2_image_cpp::InvalidCore(COMMON_LOCATION);
    runs.push_back(run);
  };
  for (const DiskBootBlock& b : m_blocks) {
    if (b.start > ~0ull - b.len) throw ::kiv::grub2_image_cpp::InvalidCore(COMMON_LOCATION);
    if (open && start + len == b.start) {
      len += b.len;
      continue;
    }
    if (open) close(false);
    start = b.start;
    len = b.len;
    open = true;
  }
  if (open) close(true);
  return runs;
}

void DiskBoot::ObtainCacheIfNeeded() const {
  if (m_content.empty()) {
    std::vector<unsigned char> data;
    try {
      DiskHelper(m_disk.get()).ReadFragmentedData(GetRuns(), data);
    } catch (const Common::Error& cause) {
      throw ::kiv::grub2_image_cpp::InvalidCore(COMMON_LOCATION).AddSuberror(cause);
    }
    if (data.size() < 2ull * kCoreSectorSize) throw ::kiv::grub2_image_cpp::InvalidCore(COMMON_LOCATION);
    m_content = std::move(data);
  }
  if (m_cache.empty()) m_cache = m_content;
}

unsigned int DiskBoot::BlockListRoom(const unsigned char* first) {
  unsigned int slot = 0;
  while (slot < DiskBootBlock::kSlots && !DiskBootBlock::Decode(first + ::kiv::grub2_image_cpp::SlotOffset(slot)).IsLast()) ++slot;
  while (slot < DiskBootBlock::kSlots && DiskBootBlock::Decode(first + ::kiv::grub2_image_cpp::SlotOffset(slot)).IsUnused()) ++slot;
  return slot;
}

void DiskBoot::AffectBootLocation() {
  ObtainCacheIfNeeded();
  if (m_cache.size() < kCoreSectorSize) throw ::kiv::grub2_image_cpp::InvalidCore(COMMON_LOCATION);
  unsigned char* first = m_cache.data();
  const unsigned int room = BlockListRoom(first);
  if (room < m_blocks.size()) {
    throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_INVALID_CORE_LOCATION);
  }
  for (unsigned int slot = 0; slot < room; ++slot) std::memset(first + ::kiv::grub2_image_cpp::SlotOffset(slot), 0, DiskBootBlock::kSize);
  for (size_t i = 1; i < m_blocks.size(); ++i) m_blocks[i].Encode(first + ::kiv::grub2_image_cpp::SlotOffset(static_cast<unsigned int>(i - 1)));
}

std::shared_ptr<BootInformation> DiskBoot::GetGrub2HeaderImpl() const {
  if (m_blocks.empty()) throw ::kiv::grub2_image_cpp::InvalidCore(COMMON_LOCATION);
  // The header is GRUB's second 512 bytes: the disk's sectors that hold
  // the first two of them.
  const unsigned long long units = ::kiv::grub2_image_cpp::UnitsPerSector(*m_disk);
  std::vector<DiskHelper::Chunk> runs;
  unsigned long long missing = 2;
  for (const DiskHelper::Chunk& run : GetRuns()) {
    if (missing == 0) break;
    const unsigned long long take = std::min(Common::CeilDiv(missing, units), run.size);
    if (take == 0) continue;
    runs.push_back(DiskHelper::Chunk{run.begin, take});
    missing -= std::min(missing, take * units);
  }
  if (missing != 0) throw ::kiv::grub2_image_cpp::InvalidCore(COMMON_LOCATION);
  std::vector<unsigned char> data;
  try {
    DiskHelper(m_disk.get()).ReadFragmentedData(runs, data);
  } catch (const Common::Error& cause) {
    throw ::kiv::grub2_image_cpp::InvalidCore(COMMON_LOCATION).AddSuberror(cause);
  }
  if (data.size() < 2 * kCoreSectorSize) throw ::kiv::grub2_image_cpp::InvalidCore(COMMON_LOCATION);
  return BootInformation::Create(data.data() + kCoreSectorSize, kCoreSectorSize, true);
}

// ---------------------------------------------------------------------------

disk_info& BootLocation::GetBootDisk() const {
  if (!m_bootDisk) {
    m_bootDisk = m_layout->FindDiskByBiosNumber(m_boot.BootDrive());
    if (!m_bootDisk) {
      throw MakeFormattedError(COMMON_LOCATION, kKivGrubStage, Common::WString(TEXT_KIV_GRUB2_INVALID_DISK),
                               ::kiv::grub2_image_cpp::Decimal(m_boot.BootDrive()));
    }
  }
  return *m_bootDisk;
}

std::unique_ptr<disk_info> BootLocation::TakeBootDisk() {
  GetBootDisk();
  return std::move(m_bootDisk);
}

bool BootLocation::IsSupported() const {
  disk_info& disk = GetBootDisk();
  // The kernel sector counts GRUB's 512-byte units; the area the disk's.
  const unsigned long long units = ::kiv::grub2_image_cpp::UnitsPerSector(disk);
  if (m_boot.KernelSector() % units != 0) return false;
  const unsigned long long begin = m_boot.KernelSector() / units;
  DiskHelper::Chunk area;
  if (std::shared_ptr<partition_info> bios = m_layout->GetBiosBootPartition()) {
    area = GrubPartitionHelper(bios.get()).GetWholePartition();
  } else {
    area = DiskHelper(&disk).GetTrack0();
  }
  return begin >= area.begin && begin < ChunksHelper<DiskHelper::Chunk>::End(area) &&
         begin + 1 <= ChunksHelper<DiskHelper::Chunk>::End(area);
}

}  // namespace Grub2
}  // namespace kiv
