#pragma once

// A model of the disk-administration engine's archive road, installed
// under the host interface: open_archive makes a real archive computer of
// the classic model over the reader (LoadArchiveComputer), points in time
// are selected as the engine selects them, disks are walked per point, and
// the sorted holder walk gives the archive disk's holders in the classic
// model's sort order with the free space between them. disk_object
// answers the archive disk's plain disk. Only what the host's read road
// asks is modelled; the engine's own property dispatch takes its place once
// it sorts.

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "da_api/archive_computer.h"
#include "da_api/archive_disk.h"
#include "da_api/archive_pit.h"
#include "fdisk/computer.h"
#include "fdisk/holder.h"
#include "fdisk/holder_sort.h"
#include "fdisk/stddisk.h"
#include "host/da_engine.h"
#include "resizer/backup/image_list.h"
#include "resizer/backup/image_reader.h"

namespace HostEngineTest {

class ArchiveEngine {
 public:
  static ArchiveEngine*& Current() {
    static ArchiveEngine* current = nullptr;
    return current;
  }

  ArchiveEngine() {
    Current() = this;
    const Host::DaEngine table = {nullptr, nullptr, &SetProperty, &GetProperty, nullptr, nullptr};
    m_previous = Host::InstallDaEngine(&table);
  }
  ~ArchiveEngine() {
    Host::InstallDaEngine(&m_previous);
    for (auto& [id, c] : m_computers) c.computer->Destroy();
    Current() = nullptr;
  }
  ArchiveEngine(const ArchiveEngine&) = delete;
  ArchiveEngine& operator=(const ArchiveEngine&) = delete;

  // Knobs of the tests.
  bool refuseOpen = false;          // open_archive is refused (the reader stays the caller's)
  bool dropPartitionHolder = false;  // the walk's partitions read holder 0
  // The walk gives partitions whose holders have no stored image behind
  // them (classic holders over the same extents).
  bool partitionsWithoutImage = false;
  unsigned int opens = 0, closes = 0;

  std::size_t OpenComputers() const { return m_computers.size(); }

 private:
  struct Computer {
    archive_computer* computer = nullptr;
    long long pit = -1;  // image-list index of the selected point; -1 none
  };
  enum Kind { kPartition, kFree, kTable, kOther };
  struct Entry {
    Kind kind;
    holder* h;
  };

  static unsigned int SetProperty(da_property p, unsigned long long v) { return Current()->Set(p, v); }
  static unsigned long long GetProperty(da_property p) { return Current()->Get(p); }

  Computer* Cur() {
    auto it = m_computers.find(m_computer);
    return it == m_computers.end() ? nullptr : &it->second;
  }

  // The image-list index of the point after `from` (-1: the first).
  static long long NextPit(resizer::BackupImageReader* reader, long long from) {
    const unsigned int n = reader->GetImagesCount();
    for (unsigned int i = from < 0 ? 0 : static_cast<unsigned int>(from + 1); i < n; ++i)
      if (reader->GetImageType(i) == resizer::kItemPointInTime) return i;
    return -1;
  }

  stddisk* NextDisk(stddisk* after) {
    Computer* c = Cur();
    if (!c) return nullptr;
    stddisk* d = after ? after->GetNext() : c->computer->GetDisks().GetFirst();
    for (; d; d = d->GetNext())
      if (c->pit < 0 || static_cast<long long>(GetArchivePitIndex(d)) == c->pit) return d;
    return nullptr;
  }

  stddisk* DiskById(unsigned long long id) {
    Computer* c = Cur();
    if (!c) return nullptr;
    for (stddisk* d = c->computer->GetDisks().GetFirst(); d; d = d->GetNext())
      if (d->GetDiskId() == id) return d;
    return nullptr;
  }

  // The disk's holders in the classic model's sort order (by first sector),
  // with the free space between them, as the engine's sorted walk gives
  // them.
  void BuildSort(stddisk* disk) {
    m_sorted.clear();
    m_pos = -1;
    if (!disk) return;
    sort_params params;
    params.computerId = disk->GetComputer() ? disk->GetComputer()->GetId() : 0;
    params.diskId = disk->GetDiskId();
    params.includeSkipping = true;
    sort_result result;
    CreateHolderSorting(result, params);
    unsigned long long at = 0;
    for (holder* h = result.head; h; h = h->GetSortLink()) {
      Kind kind = h->IsPartition() ? kPartition : h->IsFree() ? kFree : h->IsTable() ? kTable : kOther;
      holder* walked = h;
      if (kind == kPartition && partitionsWithoutImage) {
        m_standIns.push_back(std::make_unique<holder>(nullptr, h->GetStart(), h->GetSize(), 0, nullptr));
        walked = m_standIns.back().get();
      }
      if (h->GetStart() > at) m_sorted.push_back({kFree, nullptr});
      m_sorted.push_back({kind, walked});
      at = std::max(at, h->GetStart() + h->GetSize());
    }
    if (at <= disk->GetMaxAbsSector()) m_sorted.push_back({kFree, nullptr});
  }

  const Entry* Walked() const {
    return m_pos >= 0 && static_cast<std::size_t>(m_pos) < m_sorted.size() ? &m_sorted[m_pos] : nullptr;
  }

  unsigned int Set(da_property p, unsigned long long v) {
    m_error = 0;
    switch (p) {
      case prop_open_archive: {
        if (refuseOpen) return 0;
        ++opens;
        auto* reader = reinterpret_cast<resizer::BackupImageReader*>(v);
        archive_computer* computer = LoadArchiveComputer(reader, nullptr);
        const unsigned long long id = ++m_lastId;
        m_computers[id] = Computer{computer, computer->GetLastPitIndex()};
        m_computer = id;
        m_disk = nullptr;
        break;
      }
      case prop_computer:
        m_computer = v;
        if (Computer* c = Cur()) c->pit = c->computer->GetLastPitIndex();
        m_disk = nullptr;
        break;
      case prop_close_computer:
        if (Computer* c = Cur()) {
          ++closes;
          c->computer->Destroy();
          m_computers.erase(m_computer);
        }
        m_computer = 0;
        m_disk = nullptr;
        break;
      case prop_archive_pit_cur:
        if (Computer* c = Cur()) c->pit = v == 0xFFFFFFFFull ? -1 : static_cast<long long>(v);
        break;
      case prop_archive_pit_next:
        if (Computer* c = Cur()) c->pit = NextPit(c->computer->GetReader(), c->pit);
        break;
      case prop_sort_computer: break;
      case prop_cur_disk: m_disk = v == 0 ? nullptr : DiskById(v); break;
      case prop_disk_next: m_disk = NextDisk(m_disk); break;
      case prop_sort_disk:
        m_disk = DiskById(v);
        BuildSort(m_disk);
        break;
      case prop_holder: m_pos = -1; break;
      case prop_next_sort: ++m_pos; break;
      default: break;
    }
    return 1;
  }

  unsigned long long Get(da_property p) {
    const Entry* e = Walked();
    switch (p) {
      case prop_error: return m_error;
      case prop_computer: return Cur() ? m_computer : 0;
      case prop_archive_pit_cur: return Cur() && Cur()->pit >= 0 ? static_cast<unsigned long long>(Cur()->pit) : 0xFFFFFFFFull;
      case prop_cur_disk: return m_disk ? m_disk->GetDiskId() : 0;
      case prop_disk_object: return m_disk ? Value(GetArcPlnDisk(m_disk)) : 0;
      case prop_disk_size1: return m_disk ? m_disk->GetMaxAbsSector() : 0;
      case prop_sector_size: return m_disk ? m_disk->GetSectorSize() : 0;
      case prop_holder:
        if (!e) return 0;
        if (e->kind == kFree) return Value(&m_freeToken);
        if (e->kind == kPartition && dropPartitionHolder && m_holderReadsOfPartition++ % 2 == 1) return 0;
        return Value(e->h);
      case prop_is_partition: return e && e->kind == kPartition ? 1 : 0;
      case prop_is_free: return e && e->kind == kFree ? 1 : 0;
      case prop_is_table: return e && e->kind == kTable ? 1 : 0;
      default: return 0;
    }
  }

  template <class T>
  static unsigned long long Value(T* pointer) {
    return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer));
  }

  Host::DaEngine m_previous{};
  std::map<unsigned long long, Computer> m_computers;
  unsigned long long m_computer = 0, m_lastId = 0, m_error = 0;
  stddisk* m_disk = nullptr;
  std::vector<Entry> m_sorted;
  long long m_pos = -1;
  char m_freeToken = 0;
  std::vector<std::unique_ptr<holder>> m_standIns;
  unsigned long long m_holderReadsOfPartition = 0;
};

}  // namespace HostEngineTest
