#include "products/kiv/cfg_os/grub_supp/grub1_activation.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/text_table.h"
#include "fdisk/ver2c/format_message.h"
#include "products/kiv/cfg_os/grub_supp/grub_errors.h"
#include "products/kiv/kiv_api/trace.h"

namespace kiv::Grub1 {

namespace {

constexpr unsigned int kOwnDrive = 0xFF;
constexpr unsigned int kStageAddress = 0x42;
// Stage1's code and fields end where the disk signature begins.
constexpr unsigned int kStage1End = 0x1B8;

}  // namespace

bool StartImage::SetBootDrive(unsigned int root, unsigned int owner) {
  const unsigned int b = m_workingCopy.bytes[MBR::kBootDrive];
  const unsigned int reads = b == kOwnDrive ? root : b;
  if (reads == owner) return false;
  const unsigned int value = root == owner ? kOwnDrive : owner;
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
  const unsigned int address = (Common::LoadLE16(b + kStageAddress) & 0x000F) | ((first.segment << 4) & 0xFFFF);
  Common::StoreLE16(b + kStageAddress, static_cast<unsigned short>(address));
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
  std::copy(m_workingCopy.bytes.begin(), m_workingCopy.bytes.begin() + kStage1End, now.bytes.begin());
  error = device->IoOp(Fdisk::DiskOpWrite, 0, now.bytes.data(), 1);
  if (error.Failed()) throw error;
  m_workingCopy = now;
  m_diskCopy = now;
  DebugTrace("MBR saved");
}

}  // namespace kiv::Grub1
