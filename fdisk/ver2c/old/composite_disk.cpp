#include "fdisk/ver2c/old/composite_disk.h"

#include <utility>

#include "common/text_table.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/named_var_keys.h"

namespace Fdisk {
namespace DM {
namespace composite_disk_cpp { namespace {
DMBuilderMaker& Maker() {
  static DMBuilderMaker maker;
  return maker;
}
} }  // namespace composite_disk_cpp

DMBuilderMaker SetDMBuilderMaker(DMBuilderMaker maker) { return std::exchange(composite_disk_cpp::Maker(), std::move(maker)); }

std::unique_ptr<DMBuilder> MakeDMBuilder(const NamedVars::VarContainer& volume, const DiskPool& pool) {
  if (!composite_disk_cpp::Maker()) throw Fdisk::Error::Make(COMMON_LOCATION, ErrorCode::kNotImplemented);
  return composite_disk_cpp::Maker()(volume, pool);
}

}  // namespace DM
}  // namespace Fdisk

namespace CompositeVolumeFactory {

namespace Key = Fdisk::NamedVars::Key;

DMStdDisk::DMStdDisk(std::unique_ptr<Fdisk::DM::DeviceMapper> volume, unsigned long long sectors,
                     unsigned int sectorSize)
    : m_volume(std::move(volume)) {
  (void)SetSectorSize(sectorSize);
  SetMaxAbsSector(sectors == 0 ? 0 : sectors - 1);
  SetGeometry(63, 254);
  SetPresent(true);
}

DMStdDisk::~DMStdDisk() = default;

Common::Error DMStdDisk::OpInt(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) {
  Fdisk::DM::Plextor* plextor = m_volume ? m_volume->GetPlextor() : nullptr;
  Fdisk::DM::PlextorIO* io = plextor ? plextor->GetPlextorIO() : nullptr;
  if (!io) return Fdisk::MakeError(COMMON_LOCATION, Fdisk::ErrorCode::kSimpleDiskOffline);
  return io->IoOp(op, start, buffer, count);
}

std::unique_ptr<Fdisk::DM::DeviceMapper> CreateDeviceMapper(VolumeCreationContext* context, da_computer*) {
  const DiskPool classic = GenerateDiskPool(context);
  Fdisk::DM::DiskPool pool(classic.begin(), classic.end());
  Fdisk::NamedVars::VarContainer volume;
  std::unique_ptr<Fdisk::DM::DMBuilder> builder = Fdisk::DM::MakeDMBuilder(volume, pool);
  Plex* plex = FirstPlex(context);
  for (std::uint32_t p = 0; p < GetPlexCount(context); ++p, plex = NextPlex(plex)) {
    Fdisk::NamedVars::VarContainer bag;
    (void)bag.Set(Key::PlexTypeName, static_cast<Fdisk::DM::PlexType>(GetPlexType(plex)));
    (void)bag.Set(Key::ChunkSize, static_cast<unsigned int>(GetChunkSize(plex) & 0xFFFFFFFFu));
    (void)bag.Set(Key::LayoutName, static_cast<Fdisk::DM::LayoutType>(GetPlexLayout(plex)));
    const unsigned int index = builder->AddPlex(bag);
    for (std::uint32_t i = 0; i < GetEntryCount(plex); ++i) {
      const SubDisk entry = GetSubDisk(plex, i);
      builder->AddSubDisk(index, entry.column, entry.start, entry.size, entry.diskId, entry.outOfDate != 0);
    }
  }
  return builder->GetProduct();
}

std::unique_ptr<stddisk> CreateStdDisk(std::unique_ptr<Fdisk::DM::DeviceMapper> volume, unsigned long long sectors,
                                       unsigned int sectorSize) {
  return std::make_unique<DMStdDisk>(std::move(volume), sectors, sectorSize);
}

}  // namespace CompositeVolumeFactory
