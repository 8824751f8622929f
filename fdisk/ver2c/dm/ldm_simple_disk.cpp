#include "fdisk/ver2c/dm/ldm_simple_disk.h"

#include <set>
#include <tuple>
#include <vector>

#include "common/text_table.h"
#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/utility.h"

namespace Fdisk {
namespace DM {
namespace ldm_simple_disk_cpp { namespace {

namespace Key = NamedVars::Key;

constexpr unsigned int kSectorSize = 512;
constexpr unsigned int kPlexStalled = 1;
constexpr int kDiskDynamic = 3;
constexpr int kDiskMissing = 5;

std::tuple<unsigned int, unsigned int, unsigned long long> Key3(const LDMSubdiskLocation& l) {
  return {l.GetPlexIndex(), l.GetInPlexIndex(), l.GetVolumeOffset()};
}

Common::Error Corrupted() {
  return Common::Error(COMMON_LOCATION, ErrorCode::kLdmDbCorrupted, TEXT_FDISK_ERROR_DRIVER_LDM_DB_CORRUPTED);
}

} }  // namespace ldm_simple_disk_cpp

LocationListIterator::LocationListIterator(std::map<unsigned int, LDMSubdiskLocation>& locations)
    : m_locations(locations) {
  m_next = FindMinimal();
}

const LDMSubdiskLocation* LocationListIterator::FindMinimal() const {
  const LDMSubdiskLocation* best = nullptr;
  for (const auto& [key, l] : m_locations)
    if (best == nullptr || ldm_simple_disk_cpp::Key3(l) < ldm_simple_disk_cpp::Key3(*best)) best = &l;
  return best;
}

const LDMSubdiskLocation* LocationListIterator::FindNext(const LDMSubdiskLocation* after) const {
  const LDMSubdiskLocation* best = nullptr;
  for (const auto& [key, l] : m_locations) {
    if (!(ldm_simple_disk_cpp::Key3(*after) < ldm_simple_disk_cpp::Key3(l))) continue;
    if (best == nullptr || ldm_simple_disk_cpp::Key3(l) < ldm_simple_disk_cpp::Key3(*best)) best = &l;
  }
  return best;
}

const LDMSubdiskLocation* LocationListIterator::Next() {
  m_last = m_next;
  if (m_next != nullptr) m_next = FindNext(m_next);
  return m_last;
}

LdmSimpleDisk::LdmSimpleDisk(std::map<unsigned int, LDMSubdiskLocation>& locations, LdmVolType type,
                             unsigned long long size, unsigned int chunkSize, unsigned int computerId,
                             unsigned int stageId, std::map<unsigned int, Disk*>& disks) {
  m_sectorSize = ldm_simple_disk_cpp::kSectorSize;
  m_maxAbsSector = size - 1;
  m_maxLocus.sector = 63;
  m_maxLocus.head = 15;
  m_maxLocus.cylinder = m_maxAbsSector / (63 * 16);
  Build(locations, type, chunkSize, computerId, stageId, disks);
}

LdmSimpleDisk::~LdmSimpleDisk() = default;

void LdmSimpleDisk::Build(std::map<unsigned int, LDMSubdiskLocation>& locations, LdmVolType type,
                          unsigned int chunkSize, unsigned int computerId, unsigned int stageId,
                          std::map<unsigned int, Disk*>& disks) {
  NamedVars::VarContainer plexVars;
  switch (type) {
    case LdmVolTypeSimple:
    case LdmVolTypeSpanned:
    case LdmVolTypeMirror:
      (void)plexVars.Set(ldm_simple_disk_cpp::Key::PlexTypeName, PlexSimple);
      break;
    case LdmVolTypeStriped:
    case LdmVolTypeMirrorOfStripes:
      (void)plexVars.Set(ldm_simple_disk_cpp::Key::PlexTypeName, PlexStriped);
      (void)plexVars.Set(ldm_simple_disk_cpp::Key::ChunkSize, chunkSize);
      break;
    case LdmVolTypeParity:
    case LdmVolTypeParityFlagged:
      (void)plexVars.Set(ldm_simple_disk_cpp::Key::PlexTypeName, PlexRaid5);
      (void)plexVars.Set(ldm_simple_disk_cpp::Key::LayoutName, type == LdmVolTypeParity ? LayoutLeftSymmetric : LayoutRightAsymmetric);
      (void)plexVars.Set(ldm_simple_disk_cpp::Key::ChunkSize, chunkSize);
      break;
    default:
      return;
  }

  // The engine disks, each once; a disk that is not dynamic is only taken
  // when the caller has it, since the registry knows no missing member.
  DiskPool pool;
  for (const auto& [key, l] : locations) {
    const unsigned int id = l.GetDiskId();
    if (pool.count(id) != 0) continue;
    Disk* disk = nullptr;
    auto it = disks.find(id);
    if (it != disks.end()) {
      disk = it->second;
    } else if (l.GetDiskState() == ldm_simple_disk_cpp::kDiskDynamic) {
      disk = Utility::GetDisk(stageId, computerId, id);
    }
    if (disk != nullptr && disk->GetSimpleDisk() != nullptr) pool[id] = disk->GetSimpleDisk();
  }

  // A plex without an index, a sub-disk past its disk's end or sub-disks of
  // one column overlapping in the volume would send transfers to sectors
  // that are not the volume's.
  std::vector<const LDMSubdiskLocation*> ordered;
  LocationListIterator walk(locations);
  for (const LDMSubdiskLocation* l = walk.Next(); l != nullptr; l = walk.Next()) ordered.push_back(l);
  std::set<std::pair<unsigned int, unsigned int>> seen;
  if (ordered.size() != locations.size()) {
    m_refusal = ldm_simple_disk_cpp::Corrupted();
    return;
  }
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const LDMSubdiskLocation& l = *ordered[i];
    if (l.GetPlexIndex() == 0 || l.GetSize() == 0 || l.GetStart() + l.GetSize() < l.GetStart() ||
        l.GetVolumeOffset() + l.GetSize() < l.GetVolumeOffset()) {
      m_refusal = ldm_simple_disk_cpp::Corrupted();
      return;
    }
    // A missing member's placeholder has no sectors to check against.
    auto disk = pool.find(l.GetDiskId());
    if (disk != pool.end() && l.GetDiskState() != ldm_simple_disk_cpp::kDiskMissing &&
        l.GetStart() + l.GetSize() - 1 > disk->second->GetMaxAbsSector()) {
      m_refusal = ldm_simple_disk_cpp::Corrupted();
      return;
    }
    if (i > 0) {
      const LDMSubdiskLocation& p = *ordered[i - 1];
      if (p.GetPlexIndex() == l.GetPlexIndex() && p.GetInPlexIndex() == l.GetInPlexIndex() &&
          p.GetVolumeOffset() + p.GetSize() > l.GetVolumeOffset()) {
        m_refusal = ldm_simple_disk_cpp::Corrupted();
        return;
      }
    }
  }

  std::unique_ptr<DMBuilder> builder = MakeDMBuilder(NamedVars::VarContainer(), pool);
  unsigned int currentPlex = 0;
  unsigned int plexNumber = 0;
  for (const LDMSubdiskLocation* l : ordered) {
    if (l->GetPlexIndex() != currentPlex) {
      plexNumber = builder->AddPlex(plexVars);
      currentPlex = l->GetPlexIndex();
    }
    const bool online = static_cast<unsigned int>(l->GetPlexState()) != ldm_simple_disk_cpp::kPlexStalled && l->GetDiskState() == ldm_simple_disk_cpp::kDiskDynamic;
    builder->AddSubDisk(plexNumber, l->GetInPlexIndex(), l->GetStart(), l->GetSize(), l->GetDiskId(), online);
  }
  m_mapper = builder->GetProduct();
  m_io = m_mapper && m_mapper->GetPlextor() != nullptr ? m_mapper->GetPlextor()->GetPlextorIO() : nullptr;
}

Common::Error LdmSimpleDisk::IoOp(DiskOp op, unsigned long long start, void* buffer, unsigned long long count) {
  if (m_refusal.Failed()) return m_refusal;
  if (m_io == nullptr)
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInternalError, TEXT_FDISK_ERROR_DRIVER_LDM_INTERNAL_ERROR);
  return m_io->IoOp(op, start, buffer, count);
}

}  // namespace DM
}  // namespace Fdisk
