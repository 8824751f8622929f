#pragma once

// The I/O objects that turn a volume's sector range into column transfers:
// the volume's FastPlextorIO (plexes as mirror copies: read from the first
// that answers, write to all, copy one onto others) and the simple and
// striped plexes. Zone keeps overlapping volume ranges apart.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "fdisk/ver2c/dm/model.h"

namespace Fdisk {
namespace Synch {

// A range lock over sector ranges: Lock waits while the range overlaps a
// locked one. Empty ranges lock nothing.
class Zone {
 public:
  struct LockedZone {
    LockedZone(unsigned long long s, unsigned long long c) : start(s), count(c) {}
    unsigned long long start;
    unsigned long long count;
  };

  void Lock(unsigned long long start, unsigned long long count);
  // Releases the range locked with that start.
  void UnLock(unsigned long long start);

 private:
  std::mutex m_mutex;
  std::condition_variable m_released;
  // Sorted by start, free of overlaps.
  std::vector<LockedZone> m_zones;
};

// A zone is before a position when its last sector is below it.
struct ZoneLess {
  bool operator()(const Zone::LockedZone& zone, unsigned long long position) const {
    return zone.count == 0 ? zone.start <= position : zone.start + (zone.count - 1) < position;
  }
};

// Holds a zone for a scope.
class ZoneGuard {
 public:
  ZoneGuard(Zone& zone, unsigned long long start, unsigned long long count)
      : m_zone(zone), m_start(start), m_locked(count != 0) {
    if (m_locked) m_zone.Lock(start, count);
  }
  ~ZoneGuard() {
    if (m_locked) m_zone.UnLock(m_start);
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  Zone& m_zone;
  unsigned long long m_start;
  bool m_locked;
};

}  // namespace Synch

namespace DM {

class Raid5PlexIO;
class Raid4PlexIO;
class Raid0PlexIO;
class SimplePlexIO;

class PlexIoVisitor {
 public:
  virtual ~PlexIoVisitor() = default;
  virtual void ProcessRaid5(const Raid5PlexIO*) {}
  virtual void ProcessRaid4(const Raid4PlexIO*) {}
  virtual void ProcessRaid0(const Raid0PlexIO*) {}
  virtual void ProcessSimple(const SimplePlexIO*) {}
};

// A status that only rises.
template <class E>
class RisingStatus {
 public:
  explicit RisingStatus(E initial) : m_value(initial) {}
  E Get() const { return static_cast<E>(m_value.load(std::memory_order_acquire)); }
  void RaiseTo(E to) const {
    int current = m_value.load(std::memory_order_acquire);
    while (current < to && !m_value.compare_exchange_weak(current, to, std::memory_order_acq_rel)) {
    }
  }

 private:
  mutable std::atomic<int> m_value;
};

class PlexIO : public DeviceMapperIO {
 public:
  PlexIO(const NamedVars::VarContainer& vars, const ColumnMap& columns, unsigned int plexId);
  virtual void Accept(PlexIoVisitor* visitor) const = 0;

  PlexStatus GetStatus() const { return m_status.Get(); }
  unsigned int GetPlexId() const { return m_plexId; }

 protected:
  RisingStatus<PlexStatus> m_status;
  unsigned int m_plexId;
  // Read at every transfer: columns are added after the plex is made.
  const ColumnMap& m_columns;
};

// One column (the lowest) carries the whole plex.
class SimplePlexIO : public PlexIO {
 public:
  using PlexIO::PlexIO;
  [[nodiscard]] Common::Error IoOp(DiskOp op, unsigned long long sector, char* buffer,
                                   unsigned long long count) const override;
  void Accept(PlexIoVisitor* visitor) const override { visitor->ProcessSimple(this); }
};

// Chunks of C sectors dealt over the columns in turn.
class Raid0PlexIO : public PlexIO {
 public:
  Raid0PlexIO(const NamedVars::VarContainer& vars, const ColumnMap& columns, unsigned int plexId);
  [[nodiscard]] Common::Error IoOp(DiskOp op, unsigned long long sector, char* buffer,
                                   unsigned long long count) const override;
  void Accept(PlexIoVisitor* visitor) const override { visitor->ProcessRaid0(this); }
  unsigned int GetChunkSize() const { return m_chunk; }

 private:
  unsigned int m_chunk;
};

class FastPlextorIO : public PlextorIO {
 public:
  FastPlextorIO(const PlexMap& plexes, VolumeStatus status) : m_status(status), m_plexes(plexes) {}

  Common::Error IoOp(DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override;
  Common::Error CopyPlex(unsigned int source, const std::set<unsigned int>& targets,
                         unsigned long long size) override;
  Common::Error RecalculateParity(unsigned int plex, unsigned long long size) override;

  VolumeStatus GetStatus() const { return m_status.Get(); }
  Synch::Zone& GetZone() { return m_zone; }

  // 65536 sectors per copy step.
  static constexpr unsigned long long kCopyStep = 65536;

 private:
  [[nodiscard]] Common::Error Read(unsigned long long sector, char* buffer, unsigned long long count) const;
  [[nodiscard]] Common::Error Write(unsigned long long sector, char* buffer, unsigned long long count,
                                    const std::vector<const Plex*>& plexes) const;
  std::vector<const Plex*> AllPlexes() const;

  RisingStatus<VolumeStatus> m_status;
  const PlexMap& m_plexes;
  Synch::Zone m_zone;
};

}  // namespace DM
}  // namespace Fdisk
