#include "products/kiv/cfg_os/grub_supp/grub1_activation.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/text_table.h"
#include "fdisk/ver2c/format_message.h"
#include "products/kiv/cfg_os/grub_supp/grub_errors.h"
#include "products/kiv/cfg_os/grub_supp/grub_partition_helper.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/supp.h"

namespace kiv::Grub1 {

namespace grub1_activation_cpp { namespace {

constexpr unsigned int kOwnDrive = 0xFF;
constexpr unsigned int kStageAddress = 0x42;
// Stage1's code and fields end where the disk signature begins.
constexpr unsigned int kStage1End = 0x1B8;

} }  // namespace grub1_activation_cpp

bool StartImage::SetBootDrive(unsigned int root, unsigned int owner) {
  const unsigned int b = m_workingCopy.bytes[MBR::kBootDrive];
  const unsigned int reads = b == grub1_activation_cpp::kOwnDrive ? root : b;
  if (reads == owner) return false;
  const unsigned int value = root == owner ? grub1_activation_cpp::kOwnDrive : owner;
  if (value == b) return false;
  Fdisk::FormatMessage message(Common::WString(TEXT_KIV_GRUB_CHANGE_BOOTDISK).c_str());
  message << b;
  message << value;
  DoMessage(Common::WString(message.Text().begin(), message.Text().end()));
  m_workingCopy.bytes[MBR::kBootDrive] = static_cast<unsigned char>(value);
  return true;
}

void StartImage::SetStageLocation(const grub_stage_extent& first) {
  unsigned char* b = m_workingCopy.bytes.data();
  const unsigned int address = (Common::LoadLE16(b + grub1_activation_cpp::kStageAddress) & 0x000F) | ((first.segment << 4) & 0xFFFF);
  Common::StoreLE16(b + grub1_activation_cpp::kStageAddress, static_cast<unsigned short>(address));
  Common::StoreLE32(b + MBR::kStageSector, first.start);
  Common::StoreLE16(b + MBR::kStageSegment, first.segment);
}

void StartImage::Commit() {
  if (m_workingCopy.bytes == m_diskCopy.bytes) {
    DebugTrace("MBR is not changed");
    return;
  }
  DoMessage(Common::WString(TEXT_KIV_GRUB_COMMIT_MBR_CHANGES));
  Fdisk::SimpleDisk* device = m_layout ? m_layout->GetBootDevice() : nullptr;
  if (!device) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB1_INVALID_STAGE);
  // The table may have changed since the copy was read (a restore writes it
  // after the boot track); only stage1's bytes are ours to write.
  MBR now;
  Common::Error error = device->IoOp(Fdisk::DiskOpRead, 0, now.bytes.data(), 1);
  if (error.Failed()) throw error;
  std::copy(m_workingCopy.bytes.begin(), m_workingCopy.bytes.begin() + grub1_activation_cpp::kStage1End, now.bytes.begin());
  error = device->IoOp(Fdisk::DiskOpWrite, 0, now.bytes.data(), 1);
  if (error.Failed()) throw error;
  m_workingCopy = now;
  m_diskCopy = now;
  DebugTrace("MBR saved");
}

std::string Stage1_5FileFor(unsigned int fsType) {
  switch (fsType) {
    case 1:
    case 2:
      return "reiserfs_stage1_5";
    case 3:
      return "jfs_stage1_5";
    case 4:
    case 5:
    case 6:
      return "e2fs_stage1_5";
    case 9:
      return "xfs_stage1_5";
    case 12:
    case 13:
    case 14:
      return "fat_stage1_5";
    default:
      return "invalid filesystem";
  }
}

namespace grub1_activation_cpp { namespace {

Common::WString TwoStrings(const unsigned short* templateText, const Common::WString& a, const Common::WString& b) {
  Fdisk::FormatMessage message(templateText);
  message << a.c_str();
  message << b.c_str();
  return Common::WString(message.Text().begin(), message.Text().end());
}

} }  // namespace grub1_activation_cpp

GrubLegacyActivator::GrubLegacyActivator(Kind kind, std::shared_ptr<GrubLoader> delegate,
                                         std::shared_ptr<GrubLayout> layout, std::unique_ptr<StartImage> start)
    : DelegatedGrubActivator(std::move(delegate)), m_kind(kind), m_layout(std::move(layout)), m_start(std::move(start)) {
  if (!m_delegate || !m_layout || !m_start) {
    throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB1_INVALID_STAGE);
  }
}

Common::Error GrubLegacyActivator::Activate(partition_info& partition) {
  // A delegate without a boot disk is reported like any other failure.
  disk_info* bootDisk = m_delegate->GetBootDisk();
  const Common::WString d = bootDisk ? bootDisk->GetStrid() : Common::WString();
  const Common::WString p = partition.GetStrid();
  try {
    DoMessage(grub1_activation_cpp::TwoStrings(m_kind == Kind::kStage1_5 ? TEXT_KIV_GRUB1_ACTIVATE_STAGE1_5_LOADER
                                                   : TEXT_KIV_GRUB1_ACTIVATE_STAGE2_LOADER,
                         d, p));
    std::unique_ptr<disk_info> owner = m_layout->FindPartitionOwner(partition);
    disk_info* root = m_layout->GetRootDisk();
    if (!owner || !root || !bootDisk) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB1_INVALID_STAGE);
    // Step 4: the stages, looked up afresh on the partition.
    std::unique_ptr<BootImage> stage2;
    std::unique_ptr<BootImage> track0;
    if (m_kind == Kind::kLinkedStage2) {
      stage2 = std::make_unique<BootImage>(*owner, &partition);
      stage2->LoadFromFile(0x800, GetStage2Filename());
    } else if (m_kind == Kind::kEmbeddedStage2) {
      track0 = CreateStageInTrack0(*owner, partition, GetStage2Filename());
    } else {
      track0 = CreateStageInTrack0(*owner, partition, Stage1_5FileFor(partition.GetFsType()));
      const std::string path = StageHeader(track0->GetCache().data()).GetStage2Path();
      stage2 = std::make_unique<BootImage>(*owner, &partition);
      stage2->LoadFromFile(0x800, path);
    }
    // Steps 5 and 6: the boot sector's drive and stage fields.
    const unsigned int o = owner->GetBiosNumber();
    m_start->SetBootDrive(root->GetBiosNumber(), o);
    const BootImage& loaded = m_kind == Kind::kLinkedStage2 ? *stage2 : *track0;
    if (loaded.GetExtents().empty()) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB1_INVALID_STAGE);
    m_start->SetStageLocation(loaded.GetExtents().front());
    // Steps 7 and 8: devices, then the stage commits.
    const int index = GrubPartitionHelper(&partition).GetIndex();
    if (index < 0) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB1_STAGE_INVALID_LOCATION);
    const unsigned int i = static_cast<unsigned int>(index);
    if (m_kind == Kind::kLinkedStage2) {
      stage2->SetStageDevice(o, i, false);
      stage2->CommitChanges();
    } else if (m_kind == Kind::kEmbeddedStage2) {
      track0->SetStageDevice(o, i, false);
      track0->CommitChanges();
    } else {
      track0->SetStageDevice(o, i, false);
      stage2->SetStageDevice(o, i, true);
      stage2->CommitChanges();
      track0->CommitChanges();
    }
    // Step 9: the boot sector, last.
    m_start->Commit();
    // Step 10: answer for what was written.
    if (m_kind == Kind::kLinkedStage2) {
      m_delegate = std::make_shared<ActivatedGrubLoaderStub>(std::move(stage2), partition.Clone());
    } else if (m_kind == Kind::kEmbeddedStage2) {
      m_delegate = std::make_shared<EmbeddedStage2Loader>(m_layout, std::move(track0));
    } else {
      m_delegate = std::make_shared<Stage1_5Loader>(m_layout, std::move(track0));
    }
    return Common::Error();
  } catch (const Common::Error& cause) {
    Common::Error error = MakeFormattedError(COMMON_LOCATION, kKivGrubStage,
                               grub1_activation_cpp::TwoStrings(TEXT_KIV_GRUB1_ACTIVATE_ERROR, d, p), Common::WString());
    error.AddSuberror(cause);
    return error;
  }
}

std::shared_ptr<GrubActivator> CreateActivator(const MBR& mbr, std::shared_ptr<GrubLayout> layout) {
  try {
    if (mbr.BootDrive() < 0x80) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB1_UNSUPPORTED_BOOTDEVICE);
    auto start = std::make_unique<StartImage>(layout, mbr);
    StageLocation location(mbr, *layout);
    if (location.IsStage1_5()) {
      std::unique_ptr<BootImage> image = BootImage::CreateStage15FromDisk(mbr, location.GetBootDisk());
      const StageHeader header(image->GetCachedContent());
      if (header.IsStage1_5()) {
        auto loader = std::make_shared<Stage1_5Loader>(layout, std::move(image));
        return std::make_shared<GrubLegacyActivator>(GrubLegacyActivator::Kind::kStage1_5, loader, layout,
                                                     std::move(start));
      }
      if (header.IsStage2()) {
        auto loader = std::make_shared<EmbeddedStage2Loader>(layout, std::move(image));
        return std::make_shared<GrubLegacyActivator>(GrubLegacyActivator::Kind::kEmbeddedStage2, loader, layout,
                                                     std::move(start));
      }
      throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB1_STAGE_INVALID_LOCATION);
    }
    auto image = std::make_unique<BootImage>(location.GetBootDisk(), nullptr);
    image->SetExtents({grub_stage_extent{mbr.StageSector(), 1, static_cast<unsigned short>(mbr.StageSegment())}});
    auto loader = std::make_shared<Stage2LinkedLoader>(layout, std::move(image));
    return std::make_shared<GrubLegacyActivator>(GrubLegacyActivator::Kind::kLinkedStage2, loader, layout,
                                                 std::move(start));
  } catch (const Common::Error& cause) {
    disk_info* root = layout ? layout->GetRootDisk() : nullptr;
    Common::Error error = MakeFormattedError(COMMON_LOCATION, kKivGrubStage, Common::WString(TEXT_KIV_GRUB1_FAILED_PROCESS),
                                             root ? root->GetStrid() : Common::WString());
    error.AddSuberror(cause);
    throw error;
  }
}

}  // namespace kiv::Grub1
