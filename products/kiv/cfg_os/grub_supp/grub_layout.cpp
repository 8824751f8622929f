#include "products/kiv/cfg_os/grub_supp/grub_layout.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "common/text_table.h"
#include "fdisk/holder.h"
#include "fdisk/ver2c/format_message.h"
#include "fdisk/ver2c/mbr/mbr_format.h"
#include "fdisk/ver2c/ps_driver.h"
#include "products/kiv/cfg_os/grub_supp/grub_errors.h"
#include "products/kiv/kiv_da/computer_helper.h"

namespace kiv {

Common::Error MakeFormattedError(unsigned long long location, unsigned int code, const Common::WString& templateText,
                                 const Common::WString& text, unsigned long long number) {
  Fdisk::FormatMessage message(templateText.c_str());
  message << text;
  message << number;
  return Common::Error(location, code, message.Text().c_str());
}

bool IsTrack0RunFree(disk_info& disk, unsigned long long count) {
  if (disk.GetPSType() != Fdisk::PS::Mbr) return false;
  if (disk.GetSectorSize() != 512) return false;
  unsigned long long firstStart = disk.GetSize();
  std::array<unsigned char, 512> sector{};
  Common::Error error = disk.IoOp(Fdisk::DiskOpRead, 0, sector.data(), 1);
  if (error.Failed()) throw error;
  Fdisk::Mbr::PartitionTableData table;
  if (!table.DecodeFrom(sector) || !table.HasSignature()) return false;
  for (unsigned int slot = 0; slot < 4; ++slot) {
    const Fdisk::Mbr::PartitionTableEntry entry = table.GetEntry(slot);
    if (!entry.IsFree()) firstStart = std::min<unsigned long long>(firstStart, entry.GetStart());
  }
  for (std::unique_ptr<partition_iterator> it = disk.GetIterator(); it && it->IsValid(); it->Next()) {
    std::unique_ptr<partition_info> p = it->GetObject();
    if (p) firstStart = std::min(firstStart, p->GetBegin());
  }
  return count < firstStart && 1 + count <= firstStart;
}

// ---------------------------------------------------------------------------

DiskHelper::Chunk DiskHelper::GetTrack0() const {
  Fdisk::Locus locus;
  m_disk->GetMaxLocus(locus);
  if (locus.sector == 0) return Chunk{1, 0};
  return Chunk{1, static_cast<unsigned long long>(locus.sector) - 1};
}

unsigned int DiskHelper::GetSectorSize() const { return m_disk->GetSectorSize(); }

DiskHelper::Chunk DiskHelper::GetWholeDisk() const { return Chunk{0, m_disk->GetSize()}; }

unsigned long long DiskHelper::TotalBytes(const std::vector<Chunk>& runs) const {
  const unsigned long long sectorSize = GetSectorSize();
  unsigned long long total = 0;
  for (const Chunk& run : runs) {
    // Callers bound their runs; a sum past the 64-bit range is refused
    // rather than wrapped into a small buffer.
    if (run.size > ~0ull - total) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB1_INVALID_STAGE);
    total += run.size;
  }
  if (sectorSize != 0 && total > ~0ull / sectorSize) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB1_INVALID_STAGE);
  return total * sectorSize;
}

void DiskHelper::ReadFragmentedData(const std::vector<Chunk>& runs, std::vector<unsigned char>& data) const {
  const unsigned long long sectorSize = GetSectorSize();
  std::vector<unsigned char> buffer(TotalBytes(runs), 0);
  unsigned long long at = 0;
  for (const Chunk& run : runs) {
    if (run.size == 0) continue;
    Common::Error error = m_disk->IoOp(Fdisk::DiskOpRead, run.begin, buffer.data() + at, run.size);
    if (error.Failed()) throw error;
    at += run.size * sectorSize;
  }
  data = std::move(buffer);
}

void DiskHelper::WriteFragmentedData(const std::vector<Chunk>& runs, const std::vector<unsigned char>& data) const {
  const unsigned long long sectorSize = GetSectorSize();
  std::vector<unsigned char> buffer(TotalBytes(runs), 0);
  std::memcpy(buffer.data(), data.data(), std::min<size_t>(buffer.size(), data.size()));
  unsigned long long at = 0;
  for (const Chunk& run : runs) {
    if (run.size == 0) continue;
    Common::Error error = m_disk->IoOp(Fdisk::DiskOpWrite, run.begin, buffer.data() + at, run.size);
    if (error.Failed()) throw error;
    at += run.size * sectorSize;
  }
}

// ---------------------------------------------------------------------------

std::unique_ptr<volume_location> SimpleWrapperObjectCreator::CreateVolumeLocation(
    std::unique_ptr<volume_location> object) {
  return object;
}
std::unique_ptr<partition_info> SimpleWrapperObjectCreator::CreatePartitionInfo(
    std::unique_ptr<partition_info> object) {
  return object;
}
std::unique_ptr<partition_iterator> SimpleWrapperObjectCreator::CreatePartitionIterator(
    std::unique_ptr<partition_iterator> object) {
  return object;
}
std::unique_ptr<disk_info> SimpleWrapperObjectCreator::CreateDiskInfo(std::unique_ptr<disk_info> object) {
  return object;
}
std::unique_ptr<disk_iterator> SimpleWrapperObjectCreator::CreateDiskIterator(std::unique_ptr<disk_iterator> object) {
  return object;
}
std::unique_ptr<computer_info> SimpleWrapperObjectCreator::CreateComputerInfo(std::unique_ptr<computer_info> object) {
  return object;
}
std::unique_ptr<computer_iterator> SimpleWrapperObjectCreator::CreateComputerIterator(
    std::unique_ptr<computer_iterator> object) {
  return object;
}
std::unique_ptr<computers_workspace> SimpleWrapperObjectCreator::CreateComputersWorkspace(
    std::unique_ptr<computers_workspace> object) {
  return object;
}

// ---------------------------------------------------------------------------

PartitionedIODiskInfo::PartitionedIODiskInfo(std::unique_ptr<disk_info> inner)
    : DiskInfoWrapper(&simpleCreator, std::move(inner)) {}

std::unique_ptr<disk_info> PartitionedIODiskInfo::Clone() const {
  std::unique_ptr<disk_info> inner = Wrapped().Clone();
  if (!inner) return nullptr;
  return std::make_unique<PartitionedIODiskInfo>(std::move(inner));
}

Common::Error PartitionedIODiskInfo::IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                          unsigned long long count) {
  if (op == Fdisk::DiskOpRead || op == Fdisk::DiskOpWrite) return SafeIoOp(op, sector, buffer, count);
  return Wrapped().IoOp(op, sector, buffer, count);
}

Common::Error PartitionedIODiskInfo::SafeIoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                              unsigned long long count) {
  const unsigned long long sectorSize = Wrapped().GetSectorSize();
  const Common::WString text(op == Fdisk::DiskOpRead ? TEXT_KIV_FAILED_READ_DEVICE : TEXT_KIV_FAILED_WRITE_DEVICE);
  auto* at = static_cast<unsigned char*>(buffer);
  while (count != 0) {
    std::unique_ptr<partition_info> partition = Wrapped().GetPartitionBySector(sector);
    // A partition that claims the sector but does not hold it (a damaged
    // table) is passed over, so the run always moves on.
    if (partition && (sector < partition->GetBegin() || sector - partition->GetBegin() >= partition->GetSize())) {
      partition.reset();
    }
    if (partition) {
      const unsigned long long offset = sector - partition->GetBegin();
      const unsigned long long n = std::min(partition->GetSize() - offset, count);
      Common::Error error = partition->IoOp(op, offset, at, n);
      if (error.Failed()) {
        return MakeFormattedError(COMMON_LOCATION, kKivFailedDeviceIo, text, partition->GetStrid(), offset)
            .AddSuberror(error);
      }
      sector += n;
      at += n * sectorSize;
      count -= n;
    } else {
      Common::Error error = Wrapped().IoOp(op, sector, at, 1);
      if (error.Failed()) {
        return MakeFormattedError(COMMON_LOCATION, kKivFailedDeviceIo, text, Wrapped().GetStrid(), sector)
            .AddSuberror(error);
      }
      ++sector;
      at += sectorSize;
      --count;
    }
  }
  return Common::Error();
}

std::unique_ptr<disk_info> CreatePartitionedIODiskInfo(std::unique_ptr<disk_info> disk) {
  if (!disk) return nullptr;
  return std::make_unique<PartitionedIODiskInfo>(std::move(disk));
}

// ---------------------------------------------------------------------------

namespace grub_layout_cpp { namespace {

class RegularGrubLayout : public GrubLayout {
 public:
  RegularGrubLayout(std::unique_ptr<disk_info> rootDisk, std::unique_ptr<Fdisk::SimpleDisk> bootDevice)
      : m_rootDisk(std::move(rootDisk)), m_bootDevice(std::move(bootDevice)) {}

  Fdisk::SimpleDisk* GetBootDevice() const override { return m_bootDevice.get(); }
  disk_info* GetRootDisk() const override { return m_rootDisk.get(); }
  std::shared_ptr<partition_info> GetBiosBootPartition() const override { return nullptr; }

  std::unique_ptr<disk_info> FindDiskByBiosNumber(unsigned int bios) const override {
    if (!m_rootDisk) return nullptr;
    std::unique_ptr<disk_info> found;
    if (bios == 0xFF || bios == m_rootDisk->GetBiosNumber()) {
      found = m_rootDisk->Clone();
    } else {
      std::unique_ptr<computer_info> owner = m_rootDisk->GetOwner();
      std::unique_ptr<pit_identifier> pit = m_rootDisk->GetPitIdentifier();
      if (owner) found = ComputerInfoHelper(owner.get(), pit.get()).GetDiskByBiosNumber(bios);
    }
    return CreatePartitionedIODiskInfo(std::move(found));
  }

  std::unique_ptr<partition_info> FindPartitionBySector(disk_info& disk, unsigned long long sector) const override {
    return disk.GetPartitionBySector(sector);
  }

  std::unique_ptr<partition_info> FindPartitionByIndex(disk_info& disk, unsigned int index) const override {
    if (index == ~0u) return nullptr;
    return disk.GetPartitionByNumber(number_order_0, index + 1);
  }

  std::unique_ptr<disk_info> FindPartitionOwner(partition_info& partition) const override {
    return CreatePartitionedIODiskInfo(partition.GetOwner());
  }

 private:
  std::unique_ptr<disk_info> m_rootDisk;
  std::unique_ptr<Fdisk::SimpleDisk> m_bootDevice;
};

class BiosGptGrubLayout : public RegularGrubLayout {
 public:
  BiosGptGrubLayout(std::unique_ptr<disk_info> rootDisk, std::unique_ptr<Fdisk::SimpleDisk> bootDevice,
                    std::shared_ptr<partition_info> biosBootPartition)
      : RegularGrubLayout(std::move(rootDisk), std::move(bootDevice)),
        m_biosBootPartition(std::move(biosBootPartition)) {}

  std::shared_ptr<partition_info> GetBiosBootPartition() const override { return m_biosBootPartition; }

 private:
  std::shared_ptr<partition_info> m_biosBootPartition;
};

} }  // namespace grub_layout_cpp

std::shared_ptr<GrubLayout> GrubLayout::Create(disk_info& disk, std::unique_ptr<Fdisk::SimpleDisk> bootDevice) {
  return std::make_shared<grub_layout_cpp::RegularGrubLayout>(disk.Clone(), std::move(bootDevice));
}

std::shared_ptr<GrubLayout> GrubLayout::Create(disk_info& disk, std::unique_ptr<Fdisk::SimpleDisk> bootDevice,
                                               partition_info& biosBootPartition) {
  return std::make_shared<grub_layout_cpp::BiosGptGrubLayout>(disk.Clone(), std::move(bootDevice),
                                             std::shared_ptr<partition_info>(biosBootPartition.Clone()));
}

}  // namespace kiv
