// GRUB's boot code as a restore finds it on a disk: the boot sector names
// the first sector of GRUB 2's core image or of GRUB legacy's stage1.5, whose
// block list names the rest. The input is the disk's first bytes (the rest
// of 1 MiB is zeros), after an option byte (bit 0: GRUB legacy; bit 1: the
// GRUB 2 disk has 4096-byte sectors; bit 2: the legacy stage keeps a
// configuration path that names no device).
//
// Checked: every failure is a Common::Error (never another exception); no
// sector outside the disk is asked for; a core image or stage loads below
// 640 KiB; the block list written back into the working copy reads back as
// the runs the image was read from.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/ver2c/ps_driver.h"
#include "fuzz/fuzz.h"
#include "products/kiv/cfg_os/grub_supp/grub1_stage.h"
#include "products/kiv/cfg_os/grub_supp/grub2_image.h"
#include "products/kiv/kiv_da/base.h"

namespace grub_boot_fuzz_cpp { namespace {

constexpr unsigned long long kDiskBytes = 1ull << 20;

class NoPartitions : public kiv::partition_iterator {
 public:
  bool IsValid() const override { return false; }
  void Next() override {}
  std::unique_ptr<kiv::partition_info> GetObject() const override { return nullptr; }
};

// A disk of bytes in memory, shared by its clones as the engine's disks
// share their device.
class MemoryDiskInfo : public kiv::disk_info_base {
 public:
  MemoryDiskInfo(std::shared_ptr<std::vector<unsigned char>> bytes, unsigned int sectorSize)
      : m_bytes(std::move(bytes)), m_sectorSize(sectorSize) {}

  unsigned long long GetSize() const override { return m_bytes->size() / m_sectorSize; }
  unsigned int GetBiosNumber() const override { return 0x80; }
  kiv::GUID GetGuid() const override { return kiv::GUID{}; }
  unsigned int GetNtSerial() const override { return 0; }
  std::unique_ptr<kiv::computer_info> GetOwner() const override { return nullptr; }
  std::unique_ptr<kiv::partition_iterator> GetIterator() const override { return std::make_unique<NoPartitions>(); }
  std::unique_ptr<kiv::disk_info> Clone() const override { return std::make_unique<MemoryDiskInfo>(m_bytes, m_sectorSize); }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    // The readers check the runs against the disk before they read them.
    FUZZ_CHECK(sector <= GetSize() && count <= GetSize() - sector);
    unsigned char* at = m_bytes->data() + sector * m_sectorSize;
    if (op == Fdisk::DiskOpRead)
      std::memcpy(buffer, at, count * m_sectorSize);
    else
      std::memcpy(at, buffer, count * m_sectorSize);
    return Common::Error();
  }
  unsigned int GetSectorSize() const override { return m_sectorSize; }
  void GetMaxLocus(Fdisk::Locus&) const override {}
  Common::Error ActivateSector(const kiv::disk_info*, unsigned long long, void*) const override { return Common::Error(); }
  std::unique_ptr<kiv::volume_location> GetLocationBySector(unsigned long long) const override { return nullptr; }
  std::unique_ptr<kiv::disk_identifier> GetIdentifier() const override { return nullptr; }
  std::unique_ptr<kiv::disk_identifier> GetRestoredIdentifier() const override { return nullptr; }
  std::unique_ptr<kiv::pit_identifier> GetPitIdentifier() const override { return nullptr; }
  std::unique_ptr<Fdisk::SimpleDisk> GetSimpleDisk() const override { return nullptr; }
  Fdisk::PS::Type GetPSType() const override { return Fdisk::PS::Mbr; }
  kiv::wstring GetStrid() const override { return kiv::wstring(); }

 private:
  std::shared_ptr<std::vector<unsigned char>> m_bytes;
  unsigned int m_sectorSize;
};

void Grub2(MemoryDiskInfo& disk) {
  kiv::Grub2::MBR mbr;
  {
    std::vector<unsigned char> first(disk.GetSectorSize());
    FUZZ_CHECK(disk.IoOp(Fdisk::DiskOpRead, 0, first.data(), 1).IsSuccess());
    std::copy_n(first.begin(), mbr.bytes.size(), mbr.bytes.begin());
  }
  (void)mbr.Check();
  try {
    kiv::Grub2::DiskBoot boot(mbr, disk.Clone());
    // Blocks count 512-byte units; the runs read are the disk's sectors.
    const unsigned long long s = disk.GetSectorSize();
    const unsigned long long units = disk.GetSize() * (s / 512);
    unsigned long long total = 0;
    for (const kiv::DiskBootBlock& b : boot.GetBlocks()) {
      FUZZ_CHECK(b.start < units && b.len <= units - b.start);
      total += b.len * 512ull;
    }
    FUZZ_CHECK(total <= kiv::kCoreMemoryEnd);
    unsigned long long runBytes = 0;
    for (const kiv::DiskHelper::Chunk& run : boot.GetRuns()) {
      FUZZ_CHECK(run.begin < disk.GetSize() && run.size <= disk.GetSize() - run.begin);
      runBytes += run.size * s;
    }
    // Only the last run may take the rest of a sector GRUB uses in part.
    FUZZ_CHECK(runBytes >= total && runBytes - total < s);
    try {
      std::shared_ptr<kiv::Grub2::BootInformation> header = boot.GetGrub2HeaderImpl();
      (void)header->GetBootPartition();
      (void)header->GetBootPrefix();
      try {
        header->SetBootPartition(1);
        header->SetBootPrefix("(hd0,msdos1)/boot/grub");
      } catch (const Common::Error&) {
      }
    } catch (const Common::Error&) {
    }
    boot.ObtainCacheIfNeeded();
    FUZZ_CHECK(boot.GetContent().size() == runBytes);
    boot.AffectBootLocation();
    // Entries 1 onwards are in the cache's block list, then its end.
    const std::vector<kiv::DiskBootBlock>& blocks = boot.GetBlocks();
    const unsigned char* first = boot.GetCache().data();
    for (std::size_t i = 1; i <= blocks.size() && i <= kiv::DiskBootBlock::kSlots; ++i) {
      const kiv::DiskBootBlock read =
          kiv::DiskBootBlock::Decode(first + kiv::DiskBootBlock::kFirstEntry - (i - 1) * kiv::DiskBootBlock::kSize);
      if (i < blocks.size())
        FUZZ_CHECK(read == blocks[i]);
      else
        FUZZ_CHECK(read.IsLast());
    }
  } catch (const Common::Error&) {
  }
}

void Grub1(MemoryDiskInfo& disk, bool keep) {
  kiv::Grub1::MBR mbr;
  FUZZ_CHECK(disk.IoOp(Fdisk::DiskOpRead, 0, mbr.bytes.data(), 1).IsSuccess());
  (void)mbr.Check();
  try {
    std::unique_ptr<kiv::BootImage> image = kiv::BootImage::CreateStage15FromDisk(mbr, disk);
    unsigned long long total = 0;
    for (const kiv::grub_stage_extent& e : image->GetExtents()) total += e.len * 512ull;
    FUZZ_CHECK(total <= kiv::kStageMemoryEnd);
    (void)image->IsValid();
    (void)image->GetCachedContent();
    FUZZ_CHECK(image->GetContent().size() == total);
    (void)image->GetConfigPath();
    try {
      image->SetStageDevice(0x80, 1, keep);
    } catch (const Common::Error&) {
    }
    image->AffectStageLocation();
    const std::vector<kiv::grub_stage_extent>& extents = image->GetExtents();
    const unsigned char* first = image->GetCache().data();
    for (std::size_t i = 1; i < extents.size(); ++i)
      FUZZ_CHECK(kiv::grub_stage_extent::Decode(first + 512 - i * kiv::grub_stage_extent::kSize) == extents[i]);
    FUZZ_CHECK(kiv::grub_stage_extent::Decode(first + 512 - extents.size() * kiv::grub_stage_extent::kSize).IsLast());
  } catch (const Common::Error&) {
  }
}

} }  // namespace grub_boot_fuzz_cpp

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input in(data, size);
  const unsigned options = in.Byte();
  const std::string head = in.Take(grub_boot_fuzz_cpp::kDiskBytes);
  // Reused from run to run: a fresh megabyte for every input costs more than
  // the readers.
  static auto bytes = std::make_shared<std::vector<unsigned char>>();
  bytes->assign(grub_boot_fuzz_cpp::kDiskBytes, 0);
  std::copy(head.begin(), head.end(), bytes->begin());
  const bool legacy = (options & 1) != 0;
  grub_boot_fuzz_cpp::MemoryDiskInfo disk(bytes, !legacy && (options & 2) != 0 ? 4096 : 512);
  if (legacy)
    grub_boot_fuzz_cpp::Grub1(disk, (options & 4) != 0);
  else
    grub_boot_fuzz_cpp::Grub2(disk);
  return 0;
}
