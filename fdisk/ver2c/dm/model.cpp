#include "fdisk/ver2c/dm/model.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "fdisk/ver2c/dm/parity_io.h"
#include "fdisk/ver2c/dm/plex_io.h"
#include "fdisk/ver2c/named_var_keys.h"

namespace Fdisk {
namespace DM {

namespace Key = NamedVars::Key;

SubDiskStatus LoadStatus(const SubDisk& subDisk) {
  // atomic_ref takes no const object; the load writes nothing.
  return std::atomic_ref<SubDiskStatus>(const_cast<SubDiskStatus&>(subDisk.status)).load(std::memory_order_acquire);
}

void SkipSubDisk(SubDisk& subDisk) {
  std::atomic_ref<SubDiskStatus>(subDisk.status).store(SubDiskSkipped, std::memory_order_release);
}

void NotifyObservers(const DeviceMapperObserver& observers, Message* message) {
  for (const auto& weak : observers) {
    std::shared_ptr<ObserverInterface<Message*>> observer = weak.lock();
    if (observer) observer->Notify(message);
  }
}

SubDiskUnion::Position SubDiskUnion::GetPosition(unsigned long long offset) const {
  auto [first, last] = std::equal_range(m_subDisks.begin(), m_subDisks.end(), m_column, SubDiskSearch());
  for (auto it = first; it != last; ++it) {
    if (offset < it->size) return {offset, static_cast<std::size_t>(it - m_subDisks.begin())};
    offset -= it->size;
  }
  throw Error::Make(COMMON_LOCATION, ErrorCode::kDmRangeOverflow);
}

Common::Error SubDiskUnion::IoOp(DiskOp op, unsigned long long sector, char* buffer,
                                 unsigned long long count) const {
  Position first{};
  Position last{};
  try {
    // A range that wraps lies past every column's end.
    if (count != 0 && count - 1 > std::numeric_limits<unsigned long long>::max() - sector)
      throw Error::Make(COMMON_LOCATION, ErrorCode::kDmRangeOverflow);
    first = GetPosition(sector);
    last = GetPosition(count == 0 ? sector : sector + count - 1);
  } catch (const Fdisk::Error& error) {
    return error;
  }
  if (count == 0) return Common::Error();
  if (LoadStatus(m_subDisks[first.index]) == SubDiskSkipped)
    return MakeError(COMMON_LOCATION, ErrorCode::kDmSubDiskSkipped);

  unsigned long long offset = first.offset;
  unsigned long long remaining = count;
  for (std::size_t index = first.index;; ++index) {
    SubDisk& subDisk = m_subDisks[index];
    auto disk = m_pool.find(subDisk.diskId);
    if (disk == m_pool.end() || !disk->second) return MakeError(COMMON_LOCATION, ErrorCode::kNoDisk);
    // The buffer advances 512 bytes a sector: a member of larger sectors
    // would be given more bytes than the caller has.
    if (disk->second->GetSectorSize() != kSectorSize) return MakeError(COMMON_LOCATION, ErrorCode::kBadSectorSize);
    const unsigned long long n = std::min(subDisk.size - offset, remaining);
    Common::Error error = disk->second->IoOp(op, subDisk.start + offset, buffer, n);
    if (error.Failed()) {
      SkipSubDisk(subDisk);
      SubDiskErrorMessage message(subDisk.column, subDisk.start, subDisk.size, subDisk.diskId, SubDiskSkipped,
                                  Error(error));
      NotifyObservers(m_observers, &message);
      return MakeError(COMMON_LOCATION, ErrorCode::kDmSubDiskSkipped);
    }
    remaining -= n;
    if (index == last.index || remaining == 0) return Common::Error();
    if (LoadStatus(m_subDisks[index + 1]) == SubDiskSkipped)
      return MakeError(COMMON_LOCATION, ErrorCode::kDmSubDiskSkipped);
    offset = 0;
    buffer += n * kSectorSize;
  }
}

Plex::Plex() = default;
Plex::~Plex() = default;

SimplePlex::SimplePlex(const NamedVars::VarContainer& vars, const DiskPool& pool) : m_pool(pool) {
  const PlexType type = NamedVars::GetVerified(vars, Key::PlexTypeName);
  // A chunk of no sectors would divide by zero, and a layout outside the
  // four known ones places no parity: both are refused here rather than
  // met on the first transfer.
  if (type == PlexStriped || type == PlexRaid4 || type == PlexRaid5) {
    if (NamedVars::GetOptional(vars, Key::ChunkSize, kDefaultChunkSize) == 0)
      throw Error::Make(COMMON_LOCATION, ErrorCode::kInvalidParameter);
  }
  if (type == PlexRaid5) {
    const LayoutType layout = NamedVars::GetOptional(vars, Key::LayoutName, LayoutLeftAsymmetric);
    if (layout < LayoutLeftAsymmetric || layout > LayoutRightSymmetric)
      throw Error::Make(COMMON_LOCATION, ErrorCode::kDmInvalidLayout);
  }
  switch (type) {
    case PlexStriped:
      m_io = std::make_unique<Raid0PlexIO>(vars, m_columns, GetID());
      break;
    case PlexSimple:
      m_io = std::make_unique<SimplePlexIO>(vars, m_columns, GetID());
      break;
    case PlexRaid4:
      m_io = std::make_unique<Raid4PlexIO>(vars, m_columns, GetID());
      break;
    case PlexRaid5:
      m_io = std::make_unique<Raid5PlexIO>(vars, m_columns, GetID());
      break;
    default:
      break;
  }
}

SimplePlex::~SimplePlex() {
  // The I/O object and the columns refer to the sub-disks: they go first.
  m_io.reset();
  m_columns.clear();
}

void SimplePlex::AddSubDisk(unsigned int column, unsigned long long start, unsigned long long size,
                            unsigned int diskId, const DeviceMapperObserver& observers, bool usable) {
  SubDisk subDisk{column, start, size, diskId, usable ? SubDiskAvailable : SubDiskSkipped};
  m_subDisks.insert(std::upper_bound(m_subDisks.begin(), m_subDisks.end(), subDisk, SubDiskSort()), subDisk);
  if (m_columns.find(column) == m_columns.end())
    m_columns.emplace(column, std::make_unique<SubDiskUnion>(m_subDisks, m_pool, column, observers));
}

PlextorImpl::PlextorImpl(const NamedVars::VarContainer& volume)
    : m_io(std::make_unique<FastPlextorIO>(m_plexes,
                                           NamedVars::GetOptional(volume, Key::VolumeStatus, VolumeStatusHealthy))) {}

PlextorImpl::~PlextorImpl() {
  m_plexes.clear();
  m_io.reset();
}

PlextorIO* PlextorImpl::GetPlextorIO() const { return m_io.get(); }

Plex* PlextorImpl::GetPlex(unsigned int id) const {
  auto it = m_plexes.find(id);
  if (it == m_plexes.end()) throw Error::Make(COMMON_LOCATION, ErrorCode::kDmInvalidPlexId);
  return it->second.get();
}

unsigned int PlextorImpl::AddPlex(const NamedVars::VarContainer& plex, const DiskPool& pool) {
  auto made = std::make_unique<SimplePlex>(plex, pool);
  const unsigned int id = made->GetID();
  m_plexes.emplace(id, std::move(made));
  return id;
}

DeviceMapperImpl& DMBuilderImpl::Product() {
  // After GetProduct the builder holds nothing to add to.
  if (!m_product) throw Error::Make(COMMON_LOCATION, ErrorCode::kInvalidParameter);
  return *m_product;
}

unsigned int DMBuilderImpl::AddPlex(const NamedVars::VarContainer& plex) {
  DeviceMapperImpl& product = Product();
  if (NamedVars::GetOptional(plex, Key::Composite, false)) return 0;
  return product.GetPlextor()->AddPlex(plex, product.GetDisksPool());
}

void DMBuilderImpl::AddSubDisk(unsigned int plex, unsigned int column, unsigned long long start,
                               unsigned long long size, unsigned int disk, bool usable) {
  DeviceMapperImpl& product = Product();
  BuildSubDisk visitor(column, start, size, disk, product.GetObserver(), usable);
  product.GetPlextor()->GetPlex(plex)->Accept(&visitor);
}

DMBuilderMaker InstallDeviceMapper() {
  return SetDMBuilderMaker([](const NamedVars::VarContainer& volume, const DiskPool& pool) {
    return std::unique_ptr<DMBuilder>(std::make_unique<DMBuilderImpl>(volume, pool));
  });
}

namespace model_cpp { namespace {
// Installed at load; the library is linked whole for this.
const bool kDeviceMapperInstalled = (InstallDeviceMapper(), true);
} }  // namespace model_cpp

}  // namespace DM
}  // namespace Fdisk
