// Resynchronisation of redundant volumes: a mirror plex copied from a
// current one, a parity column rebuilt from the others, a parity volume's
// parity rewritten. The copies go through the device mapper over the
// group's engine disks, and a plex or column loses its sync mark only once
// its data is in place; until then the volume device reads around it.

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "common/text_table.h"
#include "fdisk/ver2c/aligned_buffer.h"
#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/dm/model.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/trace_log.h"
#include "fdisk/ver2c/named_var_keys.h"

namespace Fdisk {
namespace volume_sync_cpp { namespace {

constexpr unsigned int kSyncSectorSize = 512;
constexpr unsigned int kPlexMarks = kLdmPlexFlagStalled | kLdmPlexFlagNeedsSync;
// Rows of a parity plex moved per transfer of a rebuild.
constexpr unsigned long long kRebuildRows = 16;

// One plex of a mapper built for a copy; `offlineColumn` names the column
// whose pieces are read around (kLdmNoColumn: none).
struct SyncPlex {
  const LdmRecord* plex;
  unsigned int offlineColumn = kLdmNoColumn;
};

struct SyncMapper {
  std::unique_ptr<DM::DeviceMapper> mapper;
  std::vector<unsigned int> ids;
  DM::PlextorIO* Io() const { return mapper && mapper->GetPlextor() ? mapper->GetPlextor()->GetPlextorIO() : nullptr; }
};

Common::Error SyncFailure(const char* line) {
  LdmLogFast("%s", line);
  return Common::Error(COMMON_LOCATION, ErrorCode::kLdmVolumeFailed, TEXT_FDISK_ERROR_DRIVER_LDM_VOLUME_FAILED4);
}

bool IsParity(LdmVolType type) { return type == LdmVolTypeParity || type == LdmVolTypeParityFlagged; }

// The volume's plexes as the device mapper takes them: every piece on a
// present engine disk of 512-byte sectors, pieces of a column in volume
// order; a piece that cannot be reached fails the build unless it is read
// around anyway.
Common::Error BuildSyncMapper(const LdmDgAccess& group, LdmVolType type, const std::vector<SyncPlex>& plexes,
                              SyncMapper& out) {
  NamedVars::VarContainer vars;
  const unsigned int chunk = plexes.empty() ? 0 : static_cast<unsigned int>(plexes.front().plex->stripeSize);
  switch (type) {
    case LdmVolTypeMirror:
      (void)vars.Set(NamedVars::Key::PlexTypeName, DM::PlexSimple);
      break;
    case LdmVolTypeMirrorOfStripes:
      (void)vars.Set(NamedVars::Key::PlexTypeName, DM::PlexStriped);
      (void)vars.Set(NamedVars::Key::ChunkSize, chunk);
      break;
    case LdmVolTypeParity:
    case LdmVolTypeParityFlagged:
      (void)vars.Set(NamedVars::Key::PlexTypeName, DM::PlexRaid5);
      (void)vars.Set(NamedVars::Key::LayoutName, type == LdmVolTypeParity ? DM::LayoutLeftSymmetric : DM::LayoutRightAsymmetric);
      (void)vars.Set(NamedVars::Key::ChunkSize, chunk);
      break;
    default:
      return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInvalidVolumeType, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_VOLUME_TYPE);
  }
  if (type != LdmVolTypeMirror && chunk == 0)
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER);

  struct Piece {
    const LdmRecord* sd;
    const LdmDisk* disk;
    bool online;
  };
  std::vector<std::vector<Piece>> pieces(plexes.size());
  DM::DiskPool pool;
  for (std::size_t i = 0; i < plexes.size(); ++i) {
    for (const LdmRecord* sd = plexes[i].plex->firstChild; sd != nullptr; sd = sd->nextSibling) {
      const LdmDisk* d = group.FindLdmDiskByRid(sd->diskRid);
      SimpleDisk* device = d != nullptr && d->disk != nullptr ? d->disk->GetSimpleDisk() : nullptr;
      const bool online = sd->column != plexes[i].offlineColumn;
      if (device == nullptr || device->GetSectorSize() != kSyncSectorSize ||
          d->publicStart + sd->start + sd->size - 1 > device->GetMaxAbsSector()) {
        if (online) {
          LdmLogFast("Sync: sub-disk %s cannot be reached", sd->name);
          return Common::Error(COMMON_LOCATION, ErrorCode::kLdmMissingDisk, TEXT_FDISK_ERROR_DRIVER_LDM_MISSING_DISK);
        }
        continue;
      }
      pool[d->GetLuid()] = device;
      pieces[i].push_back({sd, d, online});
    }
    std::sort(pieces[i].begin(), pieces[i].end(), [](const Piece& a, const Piece& b) {
      return a.sd->column != b.sd->column ? a.sd->column < b.sd->column : a.sd->volumeOffset < b.sd->volumeOffset;
    });
  }
  try {
    DM::DMBuilderImpl builder(NamedVars::VarContainer(), pool);
    for (std::size_t i = 0; i < plexes.size(); ++i) {
      const unsigned int id = builder.AddPlex(vars);
      out.ids.push_back(id);
      for (const Piece& p : pieces[i])
        builder.AddSubDisk(id, p.sd->column, p.disk->publicStart + p.sd->start, p.sd->size, p.disk->GetLuid(),
                           p.online);
    }
    out.mapper = builder.GetProduct();
  } catch (const Fdisk::Error& error) {
    return error;
  }
  if (out.Io() == nullptr)
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInternalError, TEXT_FDISK_ERROR_DRIVER_LDM_INTERNAL_ERROR);
  return Common::Error();
}

// How much of the volume, from its start, the plex's pieces hold. A growth
// gives striped and parity columns sizes that are not whole stripe units,
// and the sectors of the last, partial row past what its first data column
// holds lie on no piece at all.
unsigned long long BackedSize(const LdmRecord* plex) {
  if (plex->layout != kLdmLayoutStripe && plex->layout != kLdmLayoutRaid) {
    unsigned long long end = 0;
    for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling)
      end = std::max(end, sd->volumeOffset + sd->size);
    return end;
  }
  const unsigned long long data = plex->layout == kLdmLayoutRaid ? plex->columnCount - 1ull : plex->columnCount;
  if (plex->columnCount == 0 || data == 0 || plex->stripeSize == 0) return 0;
  unsigned long long column = ~0ull;
  for (unsigned int c = 0; c < plex->columnCount; ++c) {
    unsigned long long end = 0;
    for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling)
      if (sd->column == c) end = std::max(end, sd->volumeOffset + sd->size);
    column = std::min(column, end);
  }
  return column / plex->stripeSize * plex->stripeSize * data + column % plex->stripeSize;
}

unsigned long long SyncSize(const LdmRecord* volume, const std::vector<SyncPlex>& plexes) {
  unsigned long long size = volume->volumeSize;
  for (const SyncPlex& p : plexes) size = std::min(size, BackedSize(p.plex));
  return size;
}

bool HasColumnMark(const LdmRecord* plex, unsigned int column) {
  for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling)
    if (sd->column == column && (sd->subdiskFlags & kLdmSubdiskFlagColumnStalled) != 0) return true;
  return false;
}

// A current copy: healthy and carrying no mark.
const LdmRecord* FirstCurrentPlex(const LdmDgAccess& group, const LdmRecord* volume,
                                         const LdmRecord* except) {
  for (const LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling)
    if (plex != except && (plex->plexFlags & kPlexMarks) == 0 && group.IsPlexHealthy(plex)) return plex;
  return nullptr;
}

} }  // namespace volume_sync_cpp

Common::Error LdmDgAccess::TaskSyncMirrorPlex(LdmRecord* volume, LdmRecord* plex) {
  const LdmVolType type = GetVolumeType(volume);
  if (type != LdmVolTypeMirror && type != LdmVolTypeMirrorOfStripes)
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInvalidVolumeType, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_VOLUME_TYPE9);
  const LdmRecord* source = volume_sync_cpp::FirstCurrentPlex(*this, volume, plex);
  if (source == nullptr) return volume_sync_cpp::SyncFailure("TaskSyncMirrorPlex: no current plex to copy from");
  volume_sync_cpp::SyncMapper mapper;
  const std::vector<volume_sync_cpp::SyncPlex> pair = {{source}, {plex}};
  if (Common::Error e = volume_sync_cpp::BuildSyncMapper(*this, type, pair, mapper); e.Failed()) return e;
  const unsigned long long size = volume_sync_cpp::SyncSize(volume, pair);
  LdmLogFast("TaskSyncMirrorPlex: %s from %s, %llu sectors", plex->name, source->name, size);
  if (Common::Error e = mapper.Io()->CopyPlex(mapper.ids[0], {mapper.ids[1]}, size); e.Failed()) {
    LdmLogFast("TaskSyncMirrorPlex: copy failed");
    return e;
  }
  if ((plex->plexFlags & volume_sync_cpp::kPlexMarks) != 0) {
    plex->plexFlags &= ~volume_sync_cpp::kPlexMarks;
    plex->commitId = GenerateLogCommitId();
  }
  return Common::Error();
}

Common::Error LdmDgAccess::TaskSyncMirrorPlexWait(LdmRecord* volume, LdmRecord* plex) {
  return TaskSyncMirrorPlex(volume, plex);
}

// Every other plex that can be reached gets the first current plex's data;
// the growth of a mirror calls this for its new stretches.
Common::Error LdmDgAccess::TaskSyncMirror(LdmRecord* volume, unsigned long long position) {
  const LdmVolType type = GetVolumeType(volume);
  const LdmRecord* source = volume_sync_cpp::FirstCurrentPlex(*this, volume, nullptr);
  if (source == nullptr) return volume_sync_cpp::SyncFailure("TaskSyncMirror: no current plex to copy from");
  std::vector<volume_sync_cpp::SyncPlex> plexes = {{source}};
  std::vector<LdmRecord*> targets;
  for (LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling) {
    if (plex == source || IsPlexFailed(plex)) continue;
    plexes.push_back({plex});
    targets.push_back(plex);
  }
  if (targets.empty() || position >= volume->volumeSize) return Common::Error();
  volume_sync_cpp::SyncMapper mapper;
  if (Common::Error e = volume_sync_cpp::BuildSyncMapper(*this, type, plexes, mapper); e.Failed()) return e;
  const std::set<unsigned int> to(mapper.ids.begin() + 1, mapper.ids.end());
  LdmLogFast("TaskSyncMirror: %s from %s", volume->name, source->name);
  if (Common::Error e = mapper.Io()->CopyPlex(mapper.ids[0], to, volume_sync_cpp::SyncSize(volume, plexes)); e.Failed()) return e;
  for (LdmRecord* plex : targets) {
    if ((plex->plexFlags & volume_sync_cpp::kPlexMarks) == 0) continue;
    plex->plexFlags &= ~volume_sync_cpp::kPlexMarks;
    plex->commitId = GenerateLogCommitId();
  }
  return Common::Error();
}

// The parity of every whole row, from the data columns; a parity volume
// with a column still to be rebuilt is left to that rebuild.
Common::Error LdmDgAccess::TaskSyncRAID5(LdmRecord* volume, unsigned long long) {
  const LdmVolType type = GetVolumeType(volume);
  LdmRecord* plex = volume->firstChild;
  if (!volume_sync_cpp::IsParity(type) || plex == nullptr) return Common::Error();
  for (unsigned int c = 0; c < plex->columnCount; ++c)
    if (volume_sync_cpp::HasColumnMark(plex, c) || !IsColumnHealthy(volume, c)) return Common::Error();
  volume_sync_cpp::SyncMapper mapper;
  if (Common::Error e = volume_sync_cpp::BuildSyncMapper(*this, type, {{plex}}, mapper); e.Failed()) return e;
  return mapper.Io()->RecalculateParity(mapper.ids[0], volume_sync_cpp::SyncSize(volume, {{plex}}));
}

// The column's data, read around it from the other columns and their
// parity, written back through a plex in which it takes part, whole rows at
// a time so the parity of each row is computed afresh; then the parity of
// every whole row once more from what now lies on the disks.
Common::Error LdmDgAccess::TaskSyncRAID5Column(LdmRecord* volume, unsigned int column) {
  const LdmVolType type = GetVolumeType(volume);
  LdmRecord* plex = volume->firstChild;
  if (!volume_sync_cpp::IsParity(type) || plex == nullptr)
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInvalidVolumeType, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_VOLUME_TYPE);
  if (plex->columnCount < 3 || column >= plex->columnCount || plex->stripeSize == 0)
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER);
  volume_sync_cpp::SyncMapper around, through;
  if (Common::Error e = volume_sync_cpp::BuildSyncMapper(*this, type, {{plex, column}}, around); e.Failed()) return e;
  if (Common::Error e = volume_sync_cpp::BuildSyncMapper(*this, type, {{plex}}, through); e.Failed()) return e;
  const unsigned long long row = plex->stripeSize * (plex->columnCount - 1ull);
  const unsigned long long step = row * volume_sync_cpp::kRebuildRows;
  AlignedBuffer buffer;
  try {
    buffer.Create(static_cast<unsigned long>(step * volume_sync_cpp::kSyncSectorSize), 4096);
  } catch (const Fdisk::Error& error) {
    return error;
  }
  LdmLogFast("TaskSyncRAID5Column: %s column %u", volume->name, column);
  const unsigned long long size = volume_sync_cpp::SyncSize(volume, {{plex}});
  for (unsigned long long at = 0; at < size; at += step) {
    const unsigned long long n = std::min(step, size - at);
    if (Common::Error e = around.Io()->IoOp(DiskOpRead, at, buffer.GetData(), n); e.Failed()) return e;
    if (Common::Error e = through.Io()->IoOp(DiskOpWrite, at, buffer.GetData(), n); e.Failed()) return e;
  }
  if (Common::Error e = through.Io()->RecalculateParity(through.ids[0], size); e.Failed()) return e;
  for (LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) {
    if (sd->column != column || (sd->subdiskFlags & kLdmSubdiskFlagColumnStalled) == 0) continue;
    sd->subdiskFlags &= ~kLdmSubdiskFlagColumnStalled;
    sd->commitId = GenerateLogCommitId();
  }
  return Common::Error();
}

Common::Error LdmDgAccess::TaskSyncRAID5ColumnWait(LdmRecord* volume, unsigned int column) {
  return TaskSyncRAID5Column(volume, column);
}

}  // namespace Fdisk
