#include "fdisk/ver2c/old/composite_volume_factory.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "common/endian.h"
#include "common/text_table.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm_types.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/portion.h"

namespace CompositeVolumeFactory {
namespace composite_volume_factory_cpp { namespace {

namespace Key = Fdisk::NamedVars::Key;

std::uint32_t Read32(const unsigned char* p) { return Common::LoadLE32(p); }
std::uint64_t Read64(const unsigned char* p) { return Common::LoadLE64(p); }
void Write32(unsigned char* p, std::uint64_t value) { Common::StoreLE32(p, static_cast<std::uint32_t>(value)); }
void Write64(unsigned char* p, std::uint64_t value) { Common::StoreLE64(p, value); }

const unsigned char* EntryBytes(const Plex* plex, std::uint32_t index) {
  return plex->bytes + kPlexSize + static_cast<std::size_t>(index) * kEntrySize;
}

std::uint32_t DiskHandleOf(unsigned int diskId, std::uint64_t& handle) {
  const stddisk* disk = GetDiskById(diskId);
  handle = disk ? static_cast<std::uint64_t>(disk->GetHandle()) : 0;
  return diskId;
}

[[noreturn]] void ThrowDamaged(unsigned long long location) {
  throw Fdisk::Error(location, Fdisk::ErrorCode::kInvalidParameter, TEXT_FDISK_ERROR_CREATE_REQUEST_DAMAGED);
}

} }  // namespace composite_volume_factory_cpp

std::uint32_t GetTotalSize(const VolumeCreationContext* c) { return composite_volume_factory_cpp::Read32(c->bytes); }
std::uint64_t GetVolumeSize(const VolumeCreationContext* c) { return composite_volume_factory_cpp::Read64(c->bytes + 4); }
std::uint32_t GetPlexCount(const VolumeCreationContext* c) { return composite_volume_factory_cpp::Read32(c->bytes + 12); }
Fdisk::Guid GetVolumeGuid(const VolumeCreationContext* c) {
  Fdisk::Guid guid;
  static_assert(sizeof(Fdisk::Guid) == 16);
  std::memcpy(&guid, c->bytes + 16, 16);
  return guid;
}

Plex* FirstPlex(VolumeCreationContext* c) { return reinterpret_cast<Plex*>(c->bytes + kHeaderSize); }
const Plex* FirstPlex(const VolumeCreationContext* c) {
  return reinterpret_cast<const Plex*>(c->bytes + kHeaderSize);
}
Plex* NextPlex(Plex* p) {
  return reinterpret_cast<Plex*>(p->bytes + kPlexSize + static_cast<std::size_t>(GetEntryCount(p)) * kEntrySize);
}
const Plex* NextPlex(const Plex* p) {
  return reinterpret_cast<const Plex*>(p->bytes + kPlexSize +
                                       static_cast<std::size_t>(GetEntryCount(p)) * kEntrySize);
}
std::uint32_t GetPlexType(const Plex* p) { return composite_volume_factory_cpp::Read32(p->bytes); }
std::uint32_t GetPlexLayout(const Plex* p) { return composite_volume_factory_cpp::Read32(p->bytes + 4); }
std::uint32_t GetEntryCount(const Plex* p) { return composite_volume_factory_cpp::Read32(p->bytes + 8); }
std::uint32_t GetColumnCount(const Plex* p) { return composite_volume_factory_cpp::Read32(p->bytes + 12); }
std::uint64_t GetChunkSize(const Plex* p) { return composite_volume_factory_cpp::Read64(p->bytes + 16); }

SubDisk GetSubDisk(const Plex* p, std::uint32_t index) {
  const unsigned char* e = composite_volume_factory_cpp::EntryBytes(p, index);
  SubDisk s;
  s.column = composite_volume_factory_cpp::Read32(e);
  s.diskId = composite_volume_factory_cpp::Read32(e + 4);
  s.handle = composite_volume_factory_cpp::Read64(e + 8);
  s.start = composite_volume_factory_cpp::Read64(e + 16);
  s.size = composite_volume_factory_cpp::Read64(e + 24);
  s.outOfDate = composite_volume_factory_cpp::Read32(e + 32);
  return s;
}

void SetSubDiskId(Plex* p, std::uint32_t index, std::uint32_t diskId) {
  composite_volume_factory_cpp::Write32(const_cast<unsigned char*>(composite_volume_factory_cpp::EntryBytes(p, index)) + 4, diskId);
}

bool CheckLayout(const void* block, std::size_t available, std::size_t& structuralSize) {
  if (!block || available < kHeaderSize) return false;
  const auto* c = static_cast<const VolumeCreationContext*>(block);
  const std::size_t total = GetTotalSize(c);
  if (total < kHeaderSize || total > available) return false;
  std::size_t at = kHeaderSize;
  const std::uint32_t plexes = GetPlexCount(c);
  // Each plex takes at least its record, so a count the block cannot hold
  // is refused before the walk.
  if (plexes > (total - at) / kPlexSize) return false;
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::uint32_t i = 0; i < plexes; ++i) {
    if (total - at < kPlexSize) return false;
    const std::uint32_t entries = composite_volume_factory_cpp::Read32(bytes + at + 8);
    at += kPlexSize;
    if (entries > (total - at) / kEntrySize) return false;
    at += static_cast<std::size_t>(entries) * kEntrySize;
  }
  structuralSize = at;
  return true;
}

ContextPtr Clone(const VolumeCreationContext* context) {
  const std::size_t size = GetTotalSize(context);
  ContextPtr copy(new unsigned char[size]);
  std::memcpy(copy.get(), context->bytes, size);
  return copy;
}

ContextPtr FillCreationContext(Fdisk::LdmLocation* volume) {
  std::vector<Fdisk::LDMSubdiskLocation> pieces;
  for (const auto& [key, piece] : volume->GetLocationList()) pieces.push_back(piece);
  std::sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) {
    if (a.GetPlexIndex() != b.GetPlexIndex()) return a.GetPlexIndex() < b.GetPlexIndex();
    if (a.GetInPlexIndex() != b.GetInPlexIndex()) return a.GetInPlexIndex() < b.GetInPlexIndex();
    return a.GetVolumeOffset() < b.GetVolumeOffset();
  });
  std::size_t plexes = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (i == 0 || pieces[i].GetPlexIndex() != pieces[i - 1].GetPlexIndex()) ++plexes;
  const std::size_t size = kHeaderSize + kPlexSize * plexes + kEntrySize * pieces.size();
  ContextPtr block(new unsigned char[size]());
  unsigned char* b = block.get();
  composite_volume_factory_cpp::Write32(b, size);
  composite_volume_factory_cpp::Write64(b + 4, volume->GetVolumeSize());
  composite_volume_factory_cpp::Write32(b + 12, plexes);
  // The engine keeps the GUID in on-disk field order already, which is the
  // little-endian layout the record wants.
  std::memcpy(b + 16, &volume->GetVolumeGuid(), 16);

  const int type = volume->GetVolumeType();
  std::uint32_t plexType = Fdisk::DM::PlexSimple;
  std::uint32_t layout = 0;
  if (type == Fdisk::LdmVolTypeStriped || type == Fdisk::LdmVolTypeMirrorOfStripes) {
    plexType = Fdisk::DM::PlexStriped;
  } else if (type == Fdisk::LdmVolTypeParity) {
    plexType = Fdisk::DM::PlexRaid5;
    layout = Fdisk::DM::LayoutLeftSymmetric;
  } else if (type == Fdisk::LdmVolTypeParityFlagged) {
    plexType = Fdisk::DM::PlexRaid5;
    layout = Fdisk::DM::LayoutRightAsymmetric;
  }

  std::size_t at = kHeaderSize;
  for (std::size_t i = 0; i < pieces.size();) {
    const unsigned int plexIndex = pieces[i].GetPlexIndex();
    std::size_t end = i;
    std::uint32_t columns = 1;
    unsigned int previousColumn = 0;
    for (; end < pieces.size() && pieces[end].GetPlexIndex() == plexIndex; ++end) {
      if (pieces[end].GetInPlexIndex() != previousColumn) ++columns;
      previousColumn = pieces[end].GetInPlexIndex();
    }
    unsigned char* plex = b + at;
    composite_volume_factory_cpp::Write32(plex, plexType);
    composite_volume_factory_cpp::Write32(plex + 4, layout);
    composite_volume_factory_cpp::Write32(plex + 8, end - i);
    composite_volume_factory_cpp::Write32(plex + 12, columns);
    composite_volume_factory_cpp::Write64(plex + 16, volume->GetStripeSize());
    at += kPlexSize;
    for (; i < end; ++i, at += kEntrySize) {
      const auto& piece = pieces[i];
      unsigned char* e = b + at;
      composite_volume_factory_cpp::Write32(e, piece.GetInPlexIndex());
      std::uint64_t handle = 0;
      std::uint32_t diskId = kMissingDisk;
      if (piece.GetDiskState() != 5) diskId = composite_volume_factory_cpp::DiskHandleOf(piece.GetDiskId(), handle);
      composite_volume_factory_cpp::Write32(e + 4, diskId);
      composite_volume_factory_cpp::Write64(e + 8, handle);
      composite_volume_factory_cpp::Write64(e + 16, piece.GetStart());
      composite_volume_factory_cpp::Write64(e + 24, piece.GetSize());
      const int disk = piece.GetDiskState();
      const bool stale = piece.GetPlexState() != 1 &&
                         (disk == 3 || disk == 4 || (disk == 6 && type >= 1 && type <= 4));
      composite_volume_factory_cpp::Write32(e + 32, stale ? 1 : 0);
    }
  }
  return block;
}

DiskPool GenerateDiskPool(VolumeCreationContext* context) {
  DiskPool pool;
  Plex* plex = FirstPlex(context);
  for (std::uint32_t p = 0; p < GetPlexCount(context); ++p, plex = NextPlex(plex)) {
    for (std::uint32_t i = 0; i < GetEntryCount(plex); ++i) {
      const SubDisk entry = GetSubDisk(plex, i);
      if (entry.diskId == kMissingDisk) continue;
      stddisk* disk = entry.handle != 0 ? GetDiskByHandle2(entry.handle) : GetDiskById(entry.diskId);
      if (!disk) continue;
      SetSubDiskId(plex, i, disk->GetDiskId());
      pool.emplace(disk->GetDiskId(), disk);
    }
  }
  return pool;
}

ContextPtr SerializeCreateRequest(const Fdisk::NamedVars::VarContainer& request) {
  if (!request.Contains(composite_volume_factory_cpp::Key::VolumeType.Text()) || !request.Contains(composite_volume_factory_cpp::Key::VolumeSize.Text()) ||
      !request.Contains(composite_volume_factory_cpp::Key::OpRequest.Text()))
    return nullptr;
  const int type = Fdisk::NamedVars::GetOptional(request, composite_volume_factory_cpp::Key::VolumeType, -1);
  const auto pieces = Fdisk::NamedVars::GetVerified(request, composite_volume_factory_cpp::Key::OpRequest);
  const unsigned long long volumeSize = Fdisk::NamedVars::GetVerified(request, composite_volume_factory_cpp::Key::VolumeSize);
  const bool flags[4] = {
      Fdisk::NamedVars::GetOptional(request, composite_volume_factory_cpp::Key::PrimaryFlag, false),
      Fdisk::NamedVars::GetOptional(request, composite_volume_factory_cpp::Key::ActiveBootStatus, false),
      Fdisk::NamedVars::GetOptional(request, composite_volume_factory_cpp::Key::RetainingVolume, false),
      Fdisk::NamedVars::GetOptional(request, composite_volume_factory_cpp::Key::ForceRawMode, false),
  };
  // The chunk of a striped kind travels in its plex records; none given is
  // the driver's default.
  const unsigned int stripe = Fdisk::NamedVars::GetOptional(request, composite_volume_factory_cpp::Key::StripeSize, 0u);

  std::map<unsigned int, std::vector<const Fdisk::LdmOpRequest*>> plexes;
  for (const auto& piece : pieces) plexes[piece.plexIndex].push_back(&piece);

  const std::size_t structural = kHeaderSize + kPlexSize * plexes.size() + kEntrySize * pieces.size();
  const std::size_t size = structural + kTrailerSize;
  ContextPtr block(new unsigned char[size]());
  unsigned char* b = block.get();
  for (int i = 0; i < 4; ++i) composite_volume_factory_cpp::Write32(b + structural + 4 * i, flags[i] ? 1 : 0);
  composite_volume_factory_cpp::Write32(b, size);
  composite_volume_factory_cpp::Write64(b + 4, volumeSize);
  composite_volume_factory_cpp::Write32(b + 12, plexes.size());
  std::size_t at = kHeaderSize;
  for (const auto& [index, members] : plexes) {
    composite_volume_factory_cpp::Write32(b + at, static_cast<std::uint32_t>(type));
    composite_volume_factory_cpp::Write32(b + at + 8, members.size());
    composite_volume_factory_cpp::Write64(b + at + 16, stripe);
    at += kPlexSize;
    // Pieces keep their queue order within their plex.
    for (const Fdisk::LdmOpRequest* piece : members) {
      std::uint64_t handle = 0;
      composite_volume_factory_cpp::Write32(b + at + 4, composite_volume_factory_cpp::DiskHandleOf(piece->diskId, handle));
      composite_volume_factory_cpp::Write64(b + at + 8, handle);
      composite_volume_factory_cpp::Write64(b + at + 24, piece->size);
      at += kEntrySize;
    }
  }
  return block;
}

Fdisk::NamedVars::VarContainer DeserializeCreateRequest(const void* block, std::size_t length) {
  std::size_t structural = 0;
  if (!CheckLayout(block, length, structural)) composite_volume_factory_cpp::ThrowDamaged(COMMON_LOCATION);
  const auto* c = static_cast<const VolumeCreationContext*>(block);
  const std::uint32_t plexCount = GetPlexCount(c);

  Fdisk::NamedVars::VarContainer bag;
  std::deque<Fdisk::LdmOpRequest> pieces;
  const Plex* plex = FirstPlex(c);
  // Without plex records there is no type to read back.
  int type = Fdisk::LdmVolTypeUnknown;
  if (plexCount >= 2) type = Fdisk::LdmVolTypeMirror;
  else if (plexCount == 1) type = static_cast<int>(GetPlexType(plex));
  std::uint64_t stripe = 0;
  for (std::uint32_t p = 0; p < plexCount; ++p, plex = NextPlex(plex)) {
    if (stripe == 0) stripe = GetChunkSize(plex);
    for (std::uint32_t i = 0; i < GetEntryCount(plex); ++i) {
      const SubDisk entry = GetSubDisk(plex, i);
      Fdisk::LdmOpRequest piece;
      const stddisk* disk = GetDiskByHandle2(entry.handle);
      piece.diskId = disk ? disk->GetDiskId() : entry.diskId;
      piece.size = entry.size;
      piece.plexIndex = p;
      pieces.push_back(piece);
    }
  }
  (void)bag.Set(composite_volume_factory_cpp::Key::OpRequest, pieces);
  (void)bag.Set(composite_volume_factory_cpp::Key::VolumeType, static_cast<Fdisk::LdmVolType>(type));
  (void)bag.Set(composite_volume_factory_cpp::Key::VolumeSize, GetVolumeSize(c));
  // A chunk no group could hold is not passed on: the driver's default
  // stands.
  if (stripe != 0 && stripe <= 0xFFFFFFFFull)
    (void)bag.Set(composite_volume_factory_cpp::Key::StripeSize, static_cast<unsigned int>(stripe));

  const std::size_t total = GetTotalSize(c);
  if (total != structural) {
    const auto* trailer = static_cast<const unsigned char*>(block) + structural;
    const std::size_t trailerLength = total - structural;
    const Fdisk::NamedVars::TagT<bool>* keys[4] = {&composite_volume_factory_cpp::Key::PrimaryFlag, &composite_volume_factory_cpp::Key::ActiveBootStatus,
                                                   &composite_volume_factory_cpp::Key::RetainingVolume, &composite_volume_factory_cpp::Key::ForceRawMode};
    for (std::size_t i = 0; i < 4 && trailerLength > 4 * i; ++i) {
      // A short last word reads only the bytes that are there.
      const auto have = static_cast<unsigned int>(std::min<std::size_t>(4, trailerLength - 4 * i));
      const std::uint64_t word = Common::LoadLE(trailer + 4 * i, have);
      (void)bag.Set(*keys[i], word == 1);
    }
  }
  return bag;
}

Fdisk::NamedVars::VarContainer DeserializeCreateRequest(const VolumeCreationContext* block) {
  if (!block) composite_volume_factory_cpp::ThrowDamaged(COMMON_LOCATION);
  return DeserializeCreateRequest(block, GetTotalSize(block));
}

}  // namespace CompositeVolumeFactory

stddisk* GetDiskByHandle2(unsigned long long handle) {
  if (handle == 0) return nullptr;
  for (stddisk* d = GetNextDisk(nullptr, nullptr); d; d = GetNextDisk(d, nullptr))
    if (static_cast<unsigned long long>(d->GetHandle()) == handle) return d;
  return nullptr;
}
