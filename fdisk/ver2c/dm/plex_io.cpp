#include "fdisk/ver2c/dm/plex_io.h"

#include <algorithm>

#include "fdisk/ver2c/aligned_buffer.h"
#include "fdisk/ver2c/dm/parity_io.h"
#include "fdisk/ver2c/named_var_keys.h"

namespace Fdisk {
namespace Synch {

namespace plex_io_cpp { namespace {
bool Overlap(const Zone::LockedZone& a, unsigned long long start, unsigned long long count) {
  // Written so that no end is computed, which could wrap.
  return a.start <= start ? start - a.start < a.count : a.start - start < count;
}
} }  // namespace plex_io_cpp

void Zone::Lock(unsigned long long start, unsigned long long count) {
  if (count == 0) return;
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    auto it = std::lower_bound(m_zones.begin(), m_zones.end(), start, ZoneLess());
    const bool before = it != m_zones.begin() && plex_io_cpp::Overlap(*(it - 1), start, count);
    if (!before && (it == m_zones.end() || !plex_io_cpp::Overlap(*it, start, count))) {
      m_zones.insert(it, LockedZone(start, count));
      return;
    }
    // Every release wakes all waiters, so none sleeps past the zone it
    // waits for.
    m_released.wait(lock);
  }
}

void Zone::UnLock(unsigned long long start) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find_if(m_zones.begin(), m_zones.end(), [start](const LockedZone& z) { return z.start == start; });
    if (it != m_zones.end()) m_zones.erase(it);
  }
  m_released.notify_all();
}

}  // namespace Synch

namespace DM {

namespace Key = NamedVars::Key;

PlexIO::PlexIO(const NamedVars::VarContainer& vars, const ColumnMap& columns, unsigned int plexId)
    : m_status(NamedVars::GetOptional(vars, Key::PlexStatus, PlexStatusHealthy)), m_plexId(plexId), m_columns(columns) {}

Common::Error SimplePlexIO::IoOp(DiskOp op, unsigned long long sector, char* buffer, unsigned long long count) const {
  if (m_columns.empty()) return MakeError(COMMON_LOCATION, ErrorCode::kDmPlexSkipped);
  Common::Error error = m_columns.begin()->second->IoOp(op, sector, buffer, count);
  if (error.IsSuccess()) return error;
  m_status.RaiseTo(PlexStatusFailed);
  return MakeError(COMMON_LOCATION, ErrorCode::kDmPlexSkipped);
}

Raid0PlexIO::Raid0PlexIO(const NamedVars::VarContainer& vars, const ColumnMap& columns, unsigned int plexId)
    : PlexIO(vars, columns, plexId), m_chunk(NamedVars::GetOptional(vars, Key::ChunkSize, kDefaultChunkSize)) {}

Common::Error Raid0PlexIO::IoOp(DiskOp op, unsigned long long sector, char* buffer, unsigned long long count) const {
  const unsigned long long columns = m_columns.size();
  if (count != 0 && (columns == 0 || m_chunk == 0)) return MakeError(COMMON_LOCATION, ErrorCode::kDmPlexSkipped);
  for (unsigned long long remaining = count; remaining != 0;) {
    const unsigned long long e = sector % m_chunk;
    const unsigned long long n = std::min<unsigned long long>(m_chunk - e, remaining);
    const unsigned long long chunk = sector / m_chunk;
    const unsigned int k = static_cast<unsigned int>(chunk % columns);
    const unsigned long long columnSector = (chunk / columns) * m_chunk + e;
    auto column = m_columns.find(k);
    if (column == m_columns.end()) return MakeError(COMMON_LOCATION, ErrorCode::kDmPlexSkipped);
    if (column->second->IoOp(op, columnSector, buffer, n).Failed()) {
      m_status.RaiseTo(PlexStatusFailed);
      return MakeError(COMMON_LOCATION, ErrorCode::kDmPlexSkipped);
    }
    sector += n;
    remaining -= n;
    buffer += n * kSectorSize;
  }
  return Common::Error();
}

std::vector<const Plex*> FastPlextorIO::AllPlexes() const {
  std::vector<const Plex*> plexes;
  for (const auto& [id, plex] : m_plexes) plexes.push_back(plex.get());
  return plexes;
}

Common::Error FastPlextorIO::IoOp(DiskOp op, unsigned long long start, void* buffer, unsigned long long count) {
  Common::Error result;
  {
    Synch::ZoneGuard zone(m_zone, start, count);
    char* bytes = static_cast<char*>(buffer);
    if (op == DiskOpRead)
      result = Read(start, bytes, count);
    else if (op == DiskOpWrite)
      result = Write(start, bytes, count, AllPlexes());
  }
  if (result.GetCode() == ErrorCode::kDmNoHealthyPlex) {
    m_status.RaiseTo(VolumeStatusFailed);
  } else if (result.GetCode() == ErrorCode::kDmFailedRedundance) {
    m_status.RaiseTo(VolumeStatusDegraded);
    result = Common::Error();
  }
  return result;
}

Common::Error FastPlextorIO::Read(unsigned long long sector, char* buffer, unsigned long long count) const {
  for (const auto& [id, plex] : m_plexes) {
    const PlexIO* io = plex->GetPlexIO();
    if (io && io->IoOp(DiskOpRead, sector, buffer, count).IsSuccess()) return Common::Error();
  }
  return MakeError(COMMON_LOCATION, ErrorCode::kDmNoHealthyPlex);
}

Common::Error FastPlextorIO::Write(unsigned long long sector, char* buffer, unsigned long long count,
                                   const std::vector<const Plex*>& plexes) const {
  if (plexes.empty()) return MakeError(COMMON_LOCATION, ErrorCode::kDmNoHealthyPlex);
  std::size_t succeeded = 0;
  for (const Plex* plex : plexes) {
    const PlexIO* io = plex->GetPlexIO();
    if (io && io->IoOp(DiskOpWrite, sector, buffer, count).IsSuccess()) ++succeeded;
  }
  if (succeeded == 0) return MakeError(COMMON_LOCATION, ErrorCode::kDmNoHealthyPlex);
  if (succeeded < plexes.size()) return MakeError(COMMON_LOCATION, ErrorCode::kDmFailedRedundance);
  return Common::Error();
}

Common::Error FastPlextorIO::CopyPlex(unsigned int source, const std::set<unsigned int>& targets,
                                      unsigned long long size) {
  auto from = m_plexes.find(source);
  if (from == m_plexes.end() || targets.count(source) != 0)
    return MakeError(COMMON_LOCATION, ErrorCode::kDmInvalidPlexId);
  std::vector<const Plex*> to;
  for (unsigned int id : targets) {
    auto it = m_plexes.find(id);
    if (it == m_plexes.end()) return MakeError(COMMON_LOCATION, ErrorCode::kDmInvalidPlexId);
    to.push_back(it->second.get());
  }
  const PlexIO* reader = from->second->GetPlexIO();
  if (!reader) return MakeError(COMMON_LOCATION, ErrorCode::kDmPlexSkipped);
  if (size == 0) return Common::Error();

  AlignedBuffer buffer;
  try {
    buffer.Create(static_cast<unsigned long>(std::min(size, kCopyStep) * kSectorSize), 4096);
  } catch (const Fdisk::Error& error) {
    return error;
  }
  char* bytes = reinterpret_cast<char*>(buffer.GetData());
  for (unsigned long long offset = 0, remaining = size; remaining != 0;) {
    const unsigned long long step = std::min(remaining, kCopyStep);
    Synch::ZoneGuard zone(m_zone, offset, kCopyStep);
    Common::Error error = reader->IoOp(DiskOpRead, offset, bytes, step);
    if (error.Failed()) {
      m_status.RaiseTo(VolumeStatusFailed);
      return error;
    }
    error = Write(offset, bytes, step, to);
    if (error.GetCode() == ErrorCode::kDmNoHealthyPlex) m_status.RaiseTo(VolumeStatusFailed);
    if (error.GetCode() == ErrorCode::kDmFailedRedundance) m_status.RaiseTo(VolumeStatusDegraded);
    if (error.Failed()) return error;
    offset += step;
    remaining -= step;
  }
  return Common::Error();
}

Common::Error FastPlextorIO::RecalculateParity(unsigned int plexId, unsigned long long size) {
  auto it = m_plexes.find(plexId);
  if (it == m_plexes.end()) return MakeError(COMMON_LOCATION, ErrorCode::kDmInvalidPlexId);
  const PlexIO* io = it->second->GetPlexIO();
  if (!io) return Common::Error();
  RecommendedGranularity granularity(size);
  io->Accept(&granularity);
  const unsigned long long g = granularity.GetRecommendedSize();
  if (size == 0 || g == 0 || size < g) return Common::Error();
  // Every whole row is tried; the first row that failed is the answer, so a
  // repair that did not reach the disks is never reported as done.
  Common::Error first;
  for (unsigned long long k = 0; k < size / g; ++k) {
    Synch::ZoneGuard zone(m_zone, k * g, g);
    RecalculaterParity row(k * g);
    io->Accept(&row);
    if (row.GetResult().Failed() && first.IsSuccess()) first = row.GetResult();
  }
  return first;
}

}  // namespace DM
}  // namespace Fdisk
