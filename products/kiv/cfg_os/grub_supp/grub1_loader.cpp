#include "products/kiv/cfg_os/grub_supp/grub1_loader.h"

#include <initializer_list>

#include "common/text_table.h"
#include "fdisk/ver2c/format_message.h"
#include "products/kiv/cfg_os/grub_supp/grub_errors.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/supp.h"

namespace kiv::Grub1 {

namespace grub1_loader_cpp { namespace {

constexpr unsigned int kStage2Segment = 0x800;

Common::WString Format(const unsigned short* templateText, std::initializer_list<Common::WString> arguments) {
  Fdisk::FormatMessage message(templateText);
  for (const Common::WString& argument : arguments) message << argument.c_str();
  return Common::WString(message.Text().begin(), message.Text().end());
}

Common::WString Decimal(unsigned int n) {
  const std::string text = std::to_string(n);
  return Common::WString(text.begin(), text.end());
}

Common::WString StridOf(const disk_info* disk) { return disk ? disk->GetStrid() : Common::WString(); }

} }  // namespace grub1_loader_cpp

disk_info& StageLocation::GetBootDisk() const {
  if (!m_bootDisk) {
    m_bootDisk = m_layout.FindDiskByBiosNumber(m_mbr.BootDrive());
    if (!m_bootDisk) {
      throw MakeFormattedError(COMMON_LOCATION, kKivGrubStage, Common::WString(TEXT_KIV_GRUB1_STAGE2_INVALID_DISK),
                               grub1_loader_cpp::Decimal(m_mbr.BootDrive()));
    }
  }
  return *m_bootDisk;
}

bool StageLocation::IsStage1_5() const {
  const DiskHelper::Chunk track = DiskHelper(&GetBootDisk()).GetTrack0();
  const unsigned long long sector = m_mbr.StageSector();
  return track.begin <= sector && sector + 1 <= track.begin + track.size;
}

std::shared_ptr<GrubLoader> CreateLoader(const MBR& mbr, std::shared_ptr<GrubLayout> layout) {
  try {
    if (mbr.BootDrive() < 0x80) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB1_UNSUPPORTED_BOOTDEVICE);
    StageLocation location(mbr, *layout);
    if (location.IsStage1_5()) {
      DoMessage(Common::WString(TEXT_KIV_GRUB_LOADER_USING_STAGE15));
      return CreateStage1_5Loader(layout, BootImage::CreateStage15FromDisk(mbr, location.GetBootDisk()));
    }
    DoMessage(Common::WString(TEXT_KIV_GRUB_LOADER_USING_STAGE2));
    disk_info& disk = location.GetBootDisk();
    std::unique_ptr<partition_info> partition = layout->FindPartitionBySector(disk, mbr.StageSector());
    if (!partition) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB1_STAGE2_INVALID_PARTITION);
    auto image = std::make_unique<BootImage>(disk, partition.get());
    image->LoadFromFile(mbr.StageSegment(), GetStage2Filename());
    return std::make_shared<Stage2LinkedLoader>(layout, std::move(image));
  } catch (const Common::Error& cause) {
    Common::Error error = MakeFormattedError(COMMON_LOCATION, kKivGrubStage, Common::WString(TEXT_KIV_GRUB1_FAILED_PROCESS),
                                             grub1_loader_cpp::StridOf(layout ? layout->GetRootDisk() : nullptr));
    error.AddSuberror(cause);
    throw error;
  }
}

std::shared_ptr<GrubLoader> CreateStage1_5Loader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image) {
  const StageHeader header(image->GetCachedContent());
  if (header.IsStage1_5()) return std::make_shared<Stage1_5Loader>(layout, std::move(image));
  if (header.IsStage2()) return std::make_shared<EmbeddedStage2Loader>(layout, std::move(image));
  std::unique_ptr<disk_info> disk = image->GetDisk().Clone();
  DoMessage(grub1_loader_cpp::Format(TEXT_KIV_GRUB1_CUSTOM_LOADER, {grub1_loader_cpp::StridOf(disk.get())}));
  return std::make_shared<CustomStage1_5Loader>(std::move(disk));
}

Stage2LinkedLoader::Stage2LinkedLoader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image)
    : m_layout(std::move(layout)), m_image(std::move(image)) {
  // An empty stage2 has no first sector to look its partition up by.
  if (m_image->IsValid() && !m_image->GetExtents().empty()) {
    m_partition = m_layout->FindPartitionBySector(m_image->GetDisk(), m_image->GetExtents().front().start);
  }
  const Common::WString disk = m_image->GetDisk().GetStrid();
  if (m_partition) {
    DoMessage(grub1_loader_cpp::Format(TEXT_KIV_GRUB1_STAGE2_ACTIVATED_LINKED_LOADER, {disk, m_partition->GetStrid()}));
  } else {
    DoMessage(grub1_loader_cpp::Format(TEXT_KIV_GRUB1_STAGE2_LINKED_LOADER, {disk}));
  }
}

EmbeddedStage2Loader::EmbeddedStage2Loader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image)
    : m_layout(std::move(layout)), m_image(std::move(image)) {
  const unsigned char* content = m_image->GetCachedContent();
  m_partition = m_layout->FindPartitionByIndex(m_image->GetDisk(), content[StageHeader::kInstallPartition + 2]);
  const Common::WString disk = m_image->GetDisk().GetStrid();
  if (m_partition) {
    DoMessage(grub1_loader_cpp::Format(TEXT_KIV_GRUB1_STAGE2_ACTIVATED_EMBEDDED_LOADER, {disk, m_partition->GetStrid()}));
  } else {
    DoMessage(grub1_loader_cpp::Format(TEXT_KIV_GRUB1_STAGE2_EMBEDDED_LOADER, {disk}));
  }
}

Stage1_5Loader::Stage1_5Loader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image)
    : m_layout(std::move(layout)), m_image(std::move(image)) {
  const StageHeader header(m_image->GetCachedContent());
  const unsigned int device = header.GetStage2Device();
  const std::string path = header.GetStage2Path();
  const unsigned int drive = (device >> 24) & 0xFF;
  std::unique_ptr<disk_info> found;
  if (drive != 0xFF && drive != 0x80) found = m_layout->FindDiskByBiosNumber(drive);
  disk_info& stage2Disk = found ? *found : m_image->GetDisk();
  std::unique_ptr<partition_info> partition = m_layout->FindPartitionByIndex(stage2Disk, (device >> 16) & 0xFF);
  std::unique_ptr<disk_info> owner = partition ? m_layout->FindPartitionOwner(*partition) : nullptr;
  if (partition && owner) {
    auto stage2 = std::make_unique<BootImage>(*owner, partition.get());
    stage2->LoadFromFile(grub1_loader_cpp::kStage2Segment, path);
    m_stage2 = std::move(stage2);
    m_partition = std::move(partition);
  }
  const Common::WString disk = m_image->GetDisk().GetStrid();
  if (m_partition) {
    DoMessage(grub1_loader_cpp::Format(TEXT_KIV_GRUB1_STAGE1_5_ACTIVATED_LOADER, {disk, m_partition->GetStrid()}));
  } else {
    DoMessage(grub1_loader_cpp::Format(TEXT_KIV_GRUB1_STAGE1_5_LOADER, {disk}));
  }
}

}  // namespace kiv::Grub1
