// Automatic layout of a new volume, a new mirror or a growth: which disk of
// the group gives how many sectors, to which plex and column. The pools are
// short lists rebuilt on every call; nothing here allocates on disk.

#include <algorithm>
#include <list>
#include <vector>

#include "common/text_table.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {

namespace auto_size_cpp { namespace {

constexpr unsigned int kBestFit = 1;
constexpr unsigned int kSpread = 2;

// A candidate: first what the disk or stretch offers, later its share.
struct LdmResponseSpace {
  unsigned long long disk = 0;
  bool marked = false;
  unsigned long long size = 0;
  unsigned int plexIndex = 0;
  unsigned int columnIndex = 0;
};
using Pool = std::list<LdmResponseSpace>;
using Iter = Pool::iterator;

LdmResponseSpace CreateResponseSpace(unsigned long long rid, bool marked, unsigned long long size) {
  LdmResponseSpace e;
  e.disk = rid;
  e.marked = marked;
  e.size = size;
  return e;
}

Common::Error NoRequest(unsigned long long location) {
  return Common::Error(location, ErrorCode::kLdmNoAutoRequest, TEXT_FDISK_ERROR_DRIVER_LDM_NO_AUTO_REQUEST);
}

// The unmarked entry of largest size, the first of equals.
Iter MaxElement(Iter first, Iter last) {
  Iter best = last;
  for (Iter i = first; i != last; ++i)
    if (!i->marked && (best == last || i->size > best->size)) best = i;
  return best;
}

// The unmarked entry of smallest size, the first of equals.
Iter MinElement(Iter first, Iter last) {
  Iter best = last;
  for (Iter i = first; i != last; ++i)
    if (!i->marked && (best == last || i->size < best->size)) best = i;
  return best;
}

unsigned long long Align(unsigned long long a, unsigned long long b) {
  if (b == 0 || a % b == 0) return a;
  return a + (b - a % b);
}

unsigned long long Total(const Pool& pool) {
  unsigned long long total = 0;
  for (const LdmResponseSpace& e : pool) total += e.size;
  return total;
}

unsigned int MarkedCount(const Pool& pool) {
  return static_cast<unsigned int>(std::count_if(pool.begin(), pool.end(), [](const auto& e) { return e.marked; }));
}

void UnmarkAll(Pool& pool) {
  for (LdmResponseSpace& e : pool) e.marked = false;
}

// Whole disks first, largest first, until one is large enough for the rest;
// that rest goes to the first (or with best fit the smallest) entry that
// holds it. A rest of 0 marks nothing more: an empty member would be an
// empty sub-disk in the database.
bool GreedyFinalFit(Pool& pool, unsigned long long remaining, unsigned int flags) {
  Iter stop = pool.end();
  while (remaining != 0) {
    stop = MaxElement(pool.begin(), pool.end());
    if (stop == pool.end()) return false;
    if (stop->size >= remaining) break;
    stop->marked = true;
    remaining -= stop->size;
  }
  if (remaining == 0) return true;
  Iter chosen = stop;
  if ((flags & kBestFit) != 0) {
    for (Iter i = pool.begin(); i != pool.end(); ++i)
      if (!i->marked && i->size >= remaining && i->size < chosen->size) chosen = i;
  } else {
    for (Iter i = pool.begin(); i != pool.end(); ++i)
      if (!i->marked && i->size >= remaining) {
        chosen = i;
        break;
      }
  }
  chosen->marked = true;
  chosen->size = remaining;
  return true;
}

// Small disks give all they have, the rest is shared evenly; the remainder
// of the division goes to the entry being handled.
void EvenSpread(Pool& pool, unsigned long long remaining) {
  unsigned long long k = pool.size();
  Iter i = MinElement(pool.begin(), pool.end());
  while (remaining > 0 && k > 0 && i != pool.end()) {
    i->marked = true;
    const unsigned long long share = remaining / k + remaining % k;
    if (i->size > share) i->size = share;
    remaining -= i->size;
    if (k > 1) i = MinElement(pool.begin(), pool.end());
    --k;
  }
  // A share of 0 is no member.
  for (LdmResponseSpace& e : pool)
    if (e.marked && e.size == 0) e.marked = false;
}

// The column count and per-disk share of a striped kind: the size rounded
// up to whole stripes over the data columns.
bool FindDisksForVolume(Pool& pool, unsigned long long size, unsigned long long stripe, unsigned int min,
                        unsigned int max, unsigned int parity, unsigned int flags, unsigned long long& perDisk,
                        unsigned int& count) {
  perDisk = 0;
  count = min;
  if (min == 0) return true;
  if (min > max || min <= parity) {
    UnmarkAll(pool);
    return false;
  }
  const bool down = (flags & kSpread) != 0;
  for (unsigned int step = 0; step <= max - min; ++step) {
    const unsigned int n = down ? max - step : min + step;
    count = n;
    const unsigned long long data = n - parity;
    perDisk = Align(size, stripe * data) / data;
    for (LdmResponseSpace& e : pool) e.marked = e.size >= perDisk;
    unsigned int marked = MarkedCount(pool);
    if (marked < n) continue;
    if ((flags & kBestFit) != 0) {
      while (marked > n) {
        Iter largest = pool.end();
        for (Iter i = pool.begin(); i != pool.end(); ++i)
          if (i->marked && (largest == pool.end() || i->size >= largest->size)) largest = i;
        largest->marked = false;
        --marked;
      }
    } else {
      unsigned int kept = 0;
      for (LdmResponseSpace& e : pool)
        if (e.marked && ++kept > n) e.marked = false;
    }
    return true;
  }
  UnmarkAll(pool);
  return false;
}

unsigned int SetParametersForMarkedDisks(Pool& pool, unsigned long long size, LdmVolType type,
                                         unsigned int& counter) {
  unsigned int marked = 0, column = 0;
  for (LdmResponseSpace& e : pool) {
    if (!e.marked) continue;
    ++marked;
    e.size = size;
    if (type == LdmVolTypeMirror) {
      e.plexIndex = counter++;
    } else {
      e.plexIndex = counter;
      e.columnIndex = column++;
    }
  }
  ++counter;
  return marked;
}

void CreateRequestSpaceArray(const Pool& pool, LdmRequestSpace** out, unsigned int* outCount) {
  const unsigned int count = MarkedCount(pool);
  auto* array = new LdmRequestSpace[count]();
  unsigned int k = 0;
  for (const LdmResponseSpace& e : pool) {
    if (!e.marked) continue;
    array[k].diskRid = e.disk;
    array[k].size = e.size;
    array[k].plexIndex = e.plexIndex;
    array[k].columnIndex = e.columnIndex;
    ++k;
  }
  *out = array;
  *outCount = count;
}

bool Eligible(const LdmDisk* disk) {
  return disk->state == LdmDiskDynamic || disk->state == LdmDiskNoName || disk->state == LdmDiskStalled;
}

// The given request as the answer, when each of its entries names a disk.
Common::Error CopyGiven(const LdmRequestSpace* given, unsigned int count, LdmRequestSpace** out,
                        unsigned int* outCount) {
  for (unsigned int i = 0; i < count; ++i)
    if (given[i].diskRid == 0) return NoRequest(COMMON_LOCATION);
  auto* array = new LdmRequestSpace[count]();
  std::copy(given, given + count, array);
  *out = array;
  *outCount = count;
  return Common::Error();
}

// The group's eligible disks with free space (at least `minimum` of it),
// each with its total free space; `exclude` tells disks to leave out.
template <class Exclude>
Pool DiskPool(LdmDisk* disks, unsigned long long minimum, Exclude exclude) {
  Pool pool;
  for (LdmDisk* d = disks; d != nullptr; d = d->nextInGroup) {
    if (!Eligible(d) || exclude(d)) continue;
    d->GetLdmFreeSpaces();
    const unsigned long long free = d->GetTotalFreeSpace();
    if (free == 0 || free < minimum) continue;
    pool.push_back(CreateResponseSpace(d->rid, false, free));
  }
  return pool;
}

} }  // namespace auto_size_cpp

Common::Error LdmDgAccess::AutoSizeCreateVolume(LdmVolType type, unsigned long long size, unsigned int mirrors,
                                                unsigned int stripeSize, const LdmRequestSpace* given,
                                                unsigned int givenCount, unsigned int flags, LdmRequestSpace** out,
                                                unsigned int* outCount) {
  if (givenCount == 0) return AutoSizeCreateVolumeAll(type, size, mirrors, stripeSize, flags, out, outCount);
  return auto_size_cpp::CopyGiven(given, givenCount, out, outCount);
}

Common::Error LdmDgAccess::AutoSizeCreateVolumeAll(LdmVolType type, unsigned long long size, unsigned int mirrors,
                                                   unsigned int stripeSize, unsigned int flags,
                                                   LdmRequestSpace** out, unsigned int* outCount) {
  auto none = [](const LdmDisk*) { return false; };
  auto_size_cpp::Pool pool;
  switch (type) {
    case LdmVolTypeSimpleInOneRegion: {
      for (LdmDisk* d = disks; d != nullptr; d = d->nextInGroup) {
        if (!auto_size_cpp::Eligible(d)) continue;
        d->GetLdmFreeSpaces();
        if (d->GetTotalFreeSpace() < size) continue;
        for (const LdmFreeSpace* s = d->GetFreeSpaces().First(); s != nullptr; s = s->next)
          if (s->size >= size) pool.push_back(auto_size_cpp::CreateResponseSpace(d->rid, false, s->size));
      }
      [[fallthrough]];
    }
    case LdmVolTypeSimple: {
      if (type == LdmVolTypeSimple) pool = auto_size_cpp::DiskPool(disks, size, none);
      if (pool.empty() || size == 0) return auto_size_cpp::NoRequest(COMMON_LOCATION);
      auto_size_cpp::Iter chosen = (flags & auto_size_cpp::kBestFit) != 0 ? MinElement(pool.begin(), pool.end()) : pool.begin();
      chosen->marked = true;
      chosen->size = size;
      break;
    }
    case LdmVolTypeSpanned: {
      pool = auto_size_cpp::DiskPool(disks, 1, none);
      if (size == 0 || pool.size() < 2 || auto_size_cpp::Total(pool) < size) return auto_size_cpp::NoRequest(COMMON_LOCATION);
      if ((flags & auto_size_cpp::kSpread) != 0) {
        auto_size_cpp::EvenSpread(pool, size);
      } else if (!auto_size_cpp::GreedyFinalFit(pool, size, flags)) {
        return auto_size_cpp::NoRequest(COMMON_LOCATION);
      }
      break;
    }
    case LdmVolTypeStriped:
    case LdmVolTypeParity:
    case LdmVolTypeParityFlagged: {
      const bool parity = type != LdmVolTypeStriped;
      const unsigned int least = parity ? 3 : 2;
      pool = auto_size_cpp::DiskPool(disks, 1, none);
      if (size == 0 || stripeSize == 0 || pool.size() < least || auto_size_cpp::Total(pool) < size)
        return auto_size_cpp::NoRequest(COMMON_LOCATION);
      unsigned long long perDisk = 0;
      unsigned int n = 0;
      if (!auto_size_cpp::FindDisksForVolume(pool, size, stripeSize, least, static_cast<unsigned int>(pool.size()), parity ? 1 : 0,
                              flags, perDisk, n))
        return auto_size_cpp::NoRequest(COMMON_LOCATION);
      unsigned int counter = 0;
      auto_size_cpp::SetParametersForMarkedDisks(pool, perDisk, type, counter);
      break;
    }
    case LdmVolTypeMirror: {
      pool = auto_size_cpp::DiskPool(disks, size, none);
      if (size == 0 || pool.size() < mirrors + 1ull) return auto_size_cpp::NoRequest(COMMON_LOCATION);
      if ((flags & auto_size_cpp::kBestFit) != 0) {
        for (unsigned int i = 0; i <= mirrors; ++i) auto_size_cpp::MinElement(pool.begin(), pool.end())->marked = true;
      } else {
        unsigned int i = 0;
        for (auto_size_cpp::LdmResponseSpace& e : pool)
          if (i++ <= mirrors) e.marked = true;
      }
      unsigned int counter = 0;
      auto_size_cpp::SetParametersForMarkedDisks(pool, size, type, counter);
      break;
    }
    case LdmVolTypeMirrorOfStripes: {
      pool = auto_size_cpp::DiskPool(disks, 1, none);
      const unsigned long long copies = mirrors + 1ull;
      if (size == 0 || stripeSize == 0 || copies * size > auto_size_cpp::Total(pool) || pool.size() < 2 * copies)
        return auto_size_cpp::NoRequest(COMMON_LOCATION);
      unsigned int lo = 2, hi = static_cast<unsigned int>(pool.size() / copies);
      if (hi <= 1) return auto_size_cpp::NoRequest(COMMON_LOCATION);
      auto_size_cpp::Pool result;
      while (lo <= hi) {
        result.clear();
        auto_size_cpp::Pool working = pool;
        auto_size_cpp::UnmarkAll(working);
        unsigned int counter = 0, min = lo, max = hi;
        unsigned long long placed = 0;
        for (; placed < copies; ++placed) {
          unsigned long long perDisk = 0;
          unsigned int n = 0;
          if (!auto_size_cpp::FindDisksForVolume(working, size, stripeSize, min, max, 0, flags, perDisk, n)) break;
          auto_size_cpp::SetParametersForMarkedDisks(working, perDisk, type, counter);
          for (auto_size_cpp::Iter i = working.begin(); i != working.end();) {
            if (i->marked) {
              result.push_back(*i);
              i = working.erase(i);
            } else {
              ++i;
            }
          }
          min = max = n;
        }
        if (placed == copies) break;
        result.clear();
        if ((flags & auto_size_cpp::kSpread) != 0) {
          --hi;
        } else {
          ++lo;
        }
      }
      if (result.empty()) return auto_size_cpp::NoRequest(COMMON_LOCATION);
      pool = std::move(result);
      break;
    }
    default: return auto_size_cpp::NoRequest(COMMON_LOCATION);
  }
  auto_size_cpp::CreateRequestSpaceArray(pool, out, outCount);
  return Common::Error();
}

Common::Error LdmDgAccess::AutoSizeAddMirror(LdmRecord* volume, const LdmRequestSpace* given,
                                             unsigned int givenCount, unsigned int flags, LdmRequestSpace** out,
                                             unsigned int* outCount) {
  if (givenCount == 0) return AutoSizeAddMirrorAll(volume, flags, out, outCount);
  return auto_size_cpp::CopyGiven(given, givenCount, out, outCount);
}

Common::Error LdmDgAccess::AutoSizeAddMirrorAll(LdmRecord* volume, unsigned int flags, LdmRequestSpace** out,
                                                unsigned int* outCount) {
  if (volume == nullptr || volume->firstChild == nullptr) return auto_size_cpp::NoRequest(COMMON_LOCATION);
  std::vector<unsigned long long> used;
  std::vector<unsigned int> indexes;
  for (const LdmRecord* plex = volume->firstChild; plex != nullptr; plex = plex->nextSibling) {
    if (plex->firstChild == nullptr) return auto_size_cpp::NoRequest(COMMON_LOCATION);
    indexes.push_back(plex->GetPlexVolIndex());
    for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) {
      const LdmDisk* d = FindLdmDiskByRid(sd->diskRid);
      const unsigned long long rid = d != nullptr ? d->rid : sd->diskRid;
      if (std::find(used.begin(), used.end(), rid) == used.end()) used.push_back(rid);
    }
  }
  unsigned int index = 1;
  while (std::find(indexes.begin(), indexes.end(), index) != indexes.end()) ++index;
  auto_size_cpp::Pool pool = auto_size_cpp::DiskPool(disks, 1, [&used](const LdmDisk* d) {
    return std::find(used.begin(), used.end(), d->rid) != used.end();
  });
  const LdmRecord* first = volume->firstChild;
  switch (GetVolumeType(volume)) {
    case LdmVolTypeSimpleInOneRegion:
    case LdmVolTypeSimple:
    case LdmVolTypeSpanned:
    case LdmVolTypeMirror: {
      const unsigned long long length = GetPlexPerDiskSize(first);
      if (length == 0 || auto_size_cpp::Total(pool) < length) return auto_size_cpp::NoRequest(COMMON_LOCATION);
      if ((flags & auto_size_cpp::kSpread) != 0) {
        auto_size_cpp::EvenSpread(pool, length);
      } else if (!auto_size_cpp::GreedyFinalFit(pool, length, flags)) {
        return auto_size_cpp::NoRequest(COMMON_LOCATION);
      }
      unsigned int column = 1;
      for (auto_size_cpp::LdmResponseSpace& e : pool)
        if (e.marked) {
          e.plexIndex = index;
          e.columnIndex = column++;
        }
      break;
    }
    case LdmVolTypeStriped:
    case LdmVolTypeMirrorOfStripes: {
      const unsigned int n = first->columnCount;
      const unsigned long long length = GetPlexPerDiskSize(first);
      if (n == 0 || length == 0 || auto_size_cpp::Total(pool) < n * length) return auto_size_cpp::NoRequest(COMMON_LOCATION);
      unsigned long long perDisk = 0;
      unsigned int found = 0;
      if (!auto_size_cpp::FindDisksForVolume(pool, n * length, first->stripeSize, n, n, 0, flags, perDisk, found))
        return auto_size_cpp::NoRequest(COMMON_LOCATION);
      unsigned int counter = index;
      auto_size_cpp::SetParametersForMarkedDisks(pool, perDisk, LdmVolTypeStriped, counter);
      break;
    }
    default: return auto_size_cpp::NoRequest(COMMON_LOCATION);
  }
  if (auto_size_cpp::MarkedCount(pool) == 0) return auto_size_cpp::NoRequest(COMMON_LOCATION);
  auto_size_cpp::CreateRequestSpaceArray(pool, out, outCount);
  return Common::Error();
}

Common::Error LdmDgAccess::AutoSizeGrowVolume(LdmRecord* volume, unsigned long long size,
                                              const LdmRequestSpace* given, unsigned int givenCount,
                                              unsigned char mayChangeType, unsigned int flags, LdmRequestSpace** out,
                                              unsigned int* outCount) {
  if (givenCount == 0) return AutoSizeGrowVolumeAll(volume, size, mayChangeType, flags, out, outCount);
  return auto_size_cpp::CopyGiven(given, givenCount, out, outCount);
}

Common::Error LdmDgAccess::AutoSizeGrowVolumeAll(LdmRecord* volume, unsigned long long size,
                                                 unsigned char mayChangeType, unsigned int flags,
                                                 LdmRequestSpace** out, unsigned int* outCount) {
  if (volume == nullptr || size <= volume->volumeSize) return auto_size_cpp::NoRequest(COMMON_LOCATION);
  const unsigned long long delta = size - volume->volumeSize;
  auto_size_cpp::Pool listed;
  auto isListed = [&listed](unsigned long long rid) {
    return std::any_of(listed.begin(), listed.end(), [rid](const auto& e) { return e.disk == rid; });
  };
  // Every distinct disk of the plex gets the share of its column.
  auto plexShares = [&](const LdmRecord* plex, unsigned int parity) {
    auto_size_cpp::Pool one;
    for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling)
      if (std::none_of(one.begin(), one.end(), [sd](const auto& e) { return e.disk == sd->diskRid; }))
        one.push_back(auto_size_cpp::CreateResponseSpace(sd->diskRid, true, 0));
    const unsigned long long data = one.size() > parity ? one.size() - parity : 0;
    if (data == 0) return false;
    const unsigned long long share = auto_size_cpp::Align(delta, plex->stripeSize * data) / data;
    for (auto_size_cpp::LdmResponseSpace& e : one) {
      LdmDisk* d = FindLdmDiskByRid(e.disk);
      if (d == nullptr) return false;
      d->GetLdmFreeSpaces();
      if (d->GetTotalFreeSpace() < share) return false;
      e.size = share;
      e.plexIndex = plex->GetPlexVolIndex();
    }
    listed.splice(listed.end(), one);
    return true;
  };
  const LdmRecord* first = volume->firstChild;
  switch (GetVolumeType(volume)) {
    case LdmVolTypeStriped:
    case LdmVolTypeParity:
    case LdmVolTypeParityFlagged:
      if (first == nullptr || first->firstChild == nullptr ||
          !plexShares(first, GetVolumeType(volume) == LdmVolTypeStriped ? 0 : 1))
        return auto_size_cpp::NoRequest(COMMON_LOCATION);
      break;
    case LdmVolTypeMirror:
      for (const LdmRecord* plex = first; plex != nullptr; plex = plex->nextSibling) {
        if (plex->firstChild == nullptr) return auto_size_cpp::NoRequest(COMMON_LOCATION);
        for (const LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) {
          if (isListed(sd->diskRid)) continue;
          LdmDisk* d = FindLdmDiskByRid(sd->diskRid);
          if (d == nullptr) return auto_size_cpp::NoRequest(COMMON_LOCATION);
          d->GetLdmFreeSpaces();
          if (d->GetTotalFreeSpace() < delta) return auto_size_cpp::NoRequest(COMMON_LOCATION);
          auto_size_cpp::LdmResponseSpace e = auto_size_cpp::CreateResponseSpace(sd->diskRid, true, delta);
          e.plexIndex = plex->GetPlexVolIndex();
          listed.push_back(e);
        }
      }
      if (listed.empty()) return auto_size_cpp::NoRequest(COMMON_LOCATION);
      break;
    case LdmVolTypeMirrorOfStripes: {
      unsigned int plexes = 0;
      for (const LdmRecord* plex = first; plex != nullptr; plex = plex->nextSibling) {
        if (plex->firstChild == nullptr) return auto_size_cpp::NoRequest(COMMON_LOCATION);
        ++plexes;
      }
      if (plexes < 2) return auto_size_cpp::NoRequest(COMMON_LOCATION);
      for (const LdmRecord* plex = first; plex != nullptr; plex = plex->nextSibling)
        if (!plexShares(plex, 0)) return auto_size_cpp::NoRequest(COMMON_LOCATION);
      break;
    }
    case LdmVolTypeSimpleInOneRegion:
    case LdmVolTypeSimple:
    case LdmVolTypeSpanned: {
      const LdmRecord* sd = first != nullptr ? first->firstChild : nullptr;
      LdmDisk* disk = sd != nullptr ? FindLdmDiskByRid(sd->diskRid) : nullptr;
      if (disk == nullptr) return auto_size_cpp::NoRequest(COMMON_LOCATION);
      disk->GetLdmFreeSpaces();
      if (mayChangeType == 0) {
        if (GetVolumeType(volume) == LdmVolTypeSimpleInOneRegion) {
          const LdmFreeSpace* after = disk->FindFreeSpaceAtLocation(sd->start + sd->size + disk->publicStart);
          if (after == nullptr || after->size < delta) return auto_size_cpp::NoRequest(COMMON_LOCATION);
        }
        if (disk->GetTotalFreeSpace() < delta) return auto_size_cpp::NoRequest(COMMON_LOCATION);
      }
      unsigned long long remaining = delta;
      for (; sd != nullptr && remaining != 0; sd = sd->nextSibling) {
        if (isListed(sd->diskRid)) continue;
        LdmDisk* d = FindLdmDiskByRid(sd->diskRid);
        if (d == nullptr) continue;
        d->GetLdmFreeSpaces();
        const unsigned long long free = d->GetTotalFreeSpace();
        if (free == 0) continue;
        auto_size_cpp::LdmResponseSpace e = auto_size_cpp::CreateResponseSpace(sd->diskRid, true, std::min(free, remaining));
        e.plexIndex = first->GetPlexVolIndex();
        remaining -= e.size;
        listed.push_back(e);
      }
      if (remaining != 0) {
        auto_size_cpp::Pool pool = auto_size_cpp::DiskPool(disks, 1, [&](const LdmDisk* d) { return isListed(d->rid); });
        if (auto_size_cpp::Total(pool) < remaining || !auto_size_cpp::GreedyFinalFit(pool, remaining, flags)) return auto_size_cpp::NoRequest(COMMON_LOCATION);
        for (const auto_size_cpp::LdmResponseSpace& e : pool)
          if (e.marked) listed.push_back(e);
      }
      break;
    }
    default: return auto_size_cpp::NoRequest(COMMON_LOCATION);
  }
  auto_size_cpp::CreateRequestSpaceArray(listed, out, outCount);
  return Common::Error();
}

}  // namespace Fdisk
