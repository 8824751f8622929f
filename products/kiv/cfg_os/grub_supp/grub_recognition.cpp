// Which GRUB sector 0 of a layout's boot device holds, and its loader or
// activator.

#include <array>
#include <memory>

#include "common/text_table.h"
#include "common/trace.h"
#include "products/kiv/cfg_os/grub_supp/grub1_activation.h"
#include "products/kiv/cfg_os/grub_supp/grub1_loader.h"
#include "products/kiv/cfg_os/grub_supp/grub2_loader.h"
#include "products/kiv/cfg_os/grub_supp/grub_errors.h"
#include "products/kiv/cfg_os/grub_supp/grub_layout.h"
#include "products/kiv/cfg_os/grub_supp/grub_loader.h"

namespace kiv {

namespace grub_recognition_cpp { namespace {

std::array<unsigned char, 512> ReadBootSector(Fdisk::SimpleDisk& device) {
  std::array<unsigned char, 512> sector{};
  Common::Error error = device.IoOp(Fdisk::DiskOpRead, 0, sector.data(), 1);
  if (error.Failed()) throw error;
  return sector;
}

void Attach(Common::Error* err, const unsigned short* text, const Common::Error& cause) {
  if (!err) return;
  Common::Error error(COMMON_LOCATION, kKivGrubStage, text);
  error.AddSuberror(cause);
  err->AddSuberror(error);
}

// The activator, or null; throws what recognition raised.
std::shared_ptr<GrubActivator> RecogniseActivator(const std::shared_ptr<GrubLayout>& layout) {
  Fdisk::SimpleDisk* device = layout ? layout->GetBootDevice() : nullptr;
  if (!device || device->GetSectorSize() != 512) {
    throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_INVALID_SECTOR_SIZE);
  }
  const std::array<unsigned char, 512> sector = ReadBootSector(*device);
  Grub1::MBR legacy;
  legacy.bytes = sector;
  if (legacy.Check()) return Grub1::CreateActivator(legacy, layout);
  Grub2::MBR boot;
  boot.bytes = sector;
  if (boot.Check()) return Grub2::CreateActivator(boot, layout);
  return nullptr;
}

} }  // namespace grub_recognition_cpp

std::shared_ptr<GrubLoader> GrubLoader::Create(std::shared_ptr<GrubLayout> layout, Common::Error* err) {
  Fdisk::SimpleDisk* device = layout ? layout->GetBootDevice() : nullptr;
  if (!device || device->GetSectorSize() != 512) return nullptr;
  try {
    const std::array<unsigned char, 512> sector = grub_recognition_cpp::ReadBootSector(*device);
    Grub1::MBR legacy;
    legacy.bytes = sector;
    // GRUB 2 is not tried once the sector is GRUB legacy's, even when its
    // loader fails.
    if (legacy.Check()) return Grub1::CreateLoader(legacy, layout);
    Grub2::MBR boot;
    boot.bytes = sector;
    if (boot.Check()) return Grub2::CreateLoader(boot, layout);
    return nullptr;
  } catch (const Common::Error& cause) {
    grub_recognition_cpp::Attach(err, TEXT_KIV_FAILED_PROCESS_GRUB_LOADER, cause);
    return nullptr;
  }
}

std::shared_ptr<GrubActivator> GrubActivator::Create(std::shared_ptr<GrubLayout> layout) {
  try {
    return grub_recognition_cpp::RecogniseActivator(layout);
  } catch (const Common::Error& cause) {
    Common::Error error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_FAILED_PROCESS_GRUB_ACTIVATOR);
    error.AddSuberror(cause);
    Common::Event(Common::kEventError, error);
    return nullptr;
  }
}

std::shared_ptr<GrubActivator> GrubActivator::Create(std::shared_ptr<GrubLayout> layout, Common::Error* err) {
  if (!err) return Create(std::move(layout));
  try {
    return grub_recognition_cpp::RecogniseActivator(layout);
  } catch (const Common::Error& cause) {
    grub_recognition_cpp::Attach(err, TEXT_KIV_FAILED_PROCESS_GRUB_ACTIVATOR, cause);
    return nullptr;
  }
}

}  // namespace kiv
