#include "products/kiv/os_detect/bios_grub.h"

#include <array>
#include <string>

#include "common/endian.h"
#include "file/file.h"
#include "products/kiv/cfg_os/grub_supp/grub1_loader.h"
#include "products/kiv/cfg_os/grub_supp/grub_partition_helper.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/supp.h"

namespace kiv {

namespace {

constexpr unsigned int kSector = 512;
// GRUB 2's boot image keeps its messages ("GRUB ", "Geom", ...) after its
// data block and before the disk signature.
constexpr unsigned int kGrub2CodeBegin = 0x65;
constexpr unsigned int kGrub2CodeEnd = 0x1B8;

class Grub2BiosLoader : public GrubLoader {
 public:
  Grub2BiosLoader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<partition_info> partition, std::string path)
      : m_layout(std::move(layout)), m_partition(std::move(partition)), m_path(std::move(path)) {}
  disk_info* GetBootDisk() const override { return m_layout->GetRootDisk(); }
  partition_info* GetBootPartition() const override { return m_partition.get(); }
  std::string GetBootConfigPath() const override { return m_path; }
  bool IsActivated() const override { return m_partition != nullptr; }

 private:
  std::shared_ptr<GrubLayout> m_layout;
  std::unique_ptr<partition_info> m_partition;
  std::string m_path;
};

std::shared_ptr<GrubLoader> Grub2Loader(const std::shared_ptr<GrubLayout>& layout) {
  disk_info* disk = layout->GetRootDisk();
  std::unique_ptr<partition_iterator> it = disk ? disk->GetIterator() : nullptr;
  for (; it && it->IsValid(); it->Next()) {
    std::unique_ptr<partition_info> partition = it->GetObject();
    if (!partition) continue;
    std::string path;
    {
      GrubPartitionHelper helper(partition.get());
      if (!helper.GetGrubConfig(path)) continue;
    }
    DebugTrace("GRUB 2 configuration %s", path.c_str());
    return std::make_shared<Grub2BiosLoader>(layout, std::move(partition), path);
  }
  DebugTrace("GRUB 2 configuration not found");
  return std::make_shared<Grub2BiosLoader>(layout, nullptr, std::string());
}

}  // namespace

bool IsGrub2BootImage(const unsigned char* sector) {
  if (Common::LoadLE16(sector + 0x1FE) != 0xAA55) return false;
  if (sector[0] != 0xEB || sector[1] != 0x63 || sector[2] != 0x90) return false;
  return Memstr(sector + kGrub2CodeBegin, "GRUB ", static_cast<int>(kGrub2CodeEnd - kGrub2CodeBegin));
}

std::shared_ptr<GrubLoader> RecognizeBiosGrub(const std::shared_ptr<GrubLayout>& layout) {
  Fdisk::SimpleDisk* device = layout ? layout->GetBootDevice() : nullptr;
  if (!device || device->GetSectorSize() != kSector) return nullptr;
  Grub1::MBR mbr;
  if (!device->IoOp(Fdisk::DiskOpRead, 0, mbr.bytes.data(), 1).IsSuccess()) return nullptr;
  if (mbr.Check()) return Grub1::CreateLoader(mbr, layout);
  if (IsGrub2BootImage(mbr.bytes.data())) return Grub2Loader(layout);
  return nullptr;
}

}  // namespace kiv
