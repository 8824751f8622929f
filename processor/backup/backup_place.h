#pragma once

// Backup places: the Safenook partitions of a computer, each named by the
// disk-administration id of its partition. A partition is a Safenook when
// its type is 0xBC and its volume label is exactly "KESTROM NK"; the OEM
// service partition ("KESTROM SVC") is recognised but never listed. A place
// mounts its partition through the system once for all its copies, and
// reads the protection entries (password and reminder) stored in it.

#include <memory>
#include <vector>

#include "file/file.h"
#include "processor/browser.h"
#include "processor/refs.h"
#include "processor/string.h"

struct ComputerIdentifier;

namespace DaProcessor {

// Size and free space of a place's partition as given when it was made.
struct PlacePartitionInfo {
  unsigned long long unused = 0;
  unsigned long long size = 0;
  unsigned long long freeSpace = 0;
};

// The mounted directory of a place, shared by the place and its copies;
// dropping the last share releases the mount.
struct _PlaceDir {
  std::unique_ptr<rio_dir> dir;
};

class BackupPlace : public Processor::BrowserItem {
 public:
  PROCESSOR_INTERFACE("DaProcessor::BackupPlace", 0x9D248210, Processor::BrowserItem);

  explicit BackupPlace(unsigned int id, const PlacePartitionInfo* info = nullptr);
  // Shares the mounted directory; copies the partition info.
  BackupPlace(const BackupPlace& other);
  BackupPlace& operator=(const BackupPlace&) = delete;

  unsigned int GetPartitionId() const { return m_id; }
  // The place is a partition of the computer (every place found so far).
  bool IsPartitionPlace() const { return m_kind == 0; }
  // Makes the place's partition the engine's current object; true.
  bool MakeCurrent() const;
  // Bytes.
  unsigned long long GetSize() const;
  unsigned long long GetFreeSpace() const;
  // Appends the partition's string id; false when it has none.
  bool GetSTRID(Processor::String& text) const;
  // The place's mounted directory, kept by the place (and its copies); null
  // when it cannot be mounted, and a later call tries again.
  virtual rio_dir* GetRIODir() const;
  void Unmount() const;
  // The partition is labelled "KESTROM SVC". Leaves it current.
  bool IsOemServicePartition() const;

  // Entry 1 the password, 2 the reminder question, 3 its answer; empty
  // when absent.
  Processor::String GetPlaceEntry(unsigned int entry) const;
  Processor::String GetReminderQuestion() const;
  bool CheckReminder(const Processor::String& answer) const;
  // True when the place has no password or it is `password`.
  bool CheckPassword(const Processor::String& password) const;

  // Places compare by their partition.
  int Compare(Processor::Interface* other) const override;
  Processor::AutoRef<Processor::BrowserItem> Clone() const override;

  const Processor::MetaClass* GetInterfaceClass() const override {
    return Processor::InterfaceMetaClass<BackupPlace>::GetInstance();
  }
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override {
    return Processor::QueryInterfaces<BackupPlace>(this, id);
  }

 protected:
  ~BackupPlace() override = default;

 private:
  unsigned int m_kind = 0;
  Processor::String m_name;
  unsigned int m_id;
  std::shared_ptr<_PlaceDir> m_placeDir;
  std::unique_ptr<PlacePartitionInfo> m_info;
};

class _PlaceIterator : public Processor::Browser::Iterator {
 public:
  explicit _PlaceIterator(std::vector<Processor::AutoRef<BackupPlace>> places) : m_places(std::move(places)) {}
  void prev() override { --m_at; }
  void next() override { ++m_at; }
  bool valid() const override { return m_at < m_places.size(); }
  Processor::AutoRef<Processor::BrowserItem> GetItem() const override;

 private:
  std::vector<Processor::AutoRef<BackupPlace>> m_places;
  // Unsigned: moved before the first place it is past the end as well.
  std::size_t m_at = 0;
};

// The places of one computer, found on first use.
class PlaceBrowser : public Processor::Browser {
 public:
  // `computer` is copied by identity (null: the local computer).
  explicit PlaceBrowser(const ComputerIdentifier* computer);

  void AppendPlace(const Processor::String&) {}
  void AppendPlace(unsigned int id);
  void AppendPlace(unsigned int id, const PlacePartitionInfo& info);
  void RemovePlace(BackupPlace* place);
  // True when the browser holds at least one place.
  bool Empty();
  bool RegisterBackupPlace(BackupPlace*) { return false; }
  bool UnregisterBackupPlace(BackupPlace*) { return false; }
  void _Save() {}
  // Fills the list once; whether it holds a place.
  bool _Load();

  const Processor::MetaClass* GetInterfaceClass() const override {
    return Processor::InterfaceMetaClass<Processor::Browser>::GetInstance();
  }
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override {
    return Processor::QueryInterfaces<Processor::Browser>(this, id);
  }

 protected:
  ~PlaceBrowser() override = default;
  // Null when the computer has no place.
  Iterator* _CreateIterator(Processor::Interface* parent) override;

 private:
  bool _EnumiratePartitions();

  std::vector<Processor::AutoRef<BackupPlace>> m_places;
  bool m_loaded = false;
  const ComputerIdentifier* m_computer;
};

// The partition `id` (0: the current one) is a Safenook partition.
bool IsServicePartition(unsigned int id);
// The computer (null: the local one) has a backup place.
bool HaveServicePartition(const ComputerIdentifier* computer);
// The first place that is a Safenook partition; none when there is none.
Processor::AutoRef<BackupPlace> GetKestromSafenook(const ComputerIdentifier* computer);
// The first backup place of the computer; none when it has none.
Processor::AutoRef<BackupPlace> GetBackupPlace(const ComputerIdentifier* computer);

}  // namespace DaProcessor
