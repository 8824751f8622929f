#pragma once

// A computer of the boot-manager model that shows only a chosen set of its
// partitions (with the disks and computers that own them). GRUB is
// re-activated only on what the restore wrote while operating systems are
// looked for everywhere, so the walkers run over such a view without
// knowing it: its iterators, owners and searches see the collected objects
// only. The set can be widened later to everything of the collected
// computers; views taken earlier see the wider set too.
//
// Objects are the same when the identifier of one says it is equal to the
// identifier of the other; addresses mean nothing. An object without an
// identifier is equal to nothing.

#include <list>
#include <memory>
#include <type_traits>
#include <vector>

#include "products/kiv/kiv_da/base.h"
#include "products/kiv/kiv_da/kiv_da.h"

namespace RestoreAnywhere {

// Type tags: the model's object, identifier and iterator of one kind.
struct Computer {
  using Object = kiv::computer_info;
  using Identifier = kiv::computer_identifier;
  using Iterator = kiv::computer_iterator;
};
struct Disk {
  using Object = kiv::disk_info;
  using Identifier = kiv::disk_identifier;
  using Iterator = kiv::disk_iterator;
};
struct Partition {
  using Object = kiv::partition_info;
  using Identifier = kiv::partition_identifier;
  using Iterator = kiv::partition_iterator;
};

// An object with its identifier, fetched with GetIdentifier on the first
// comparison that needs it (also through read-only access) and kept.
template <class Tag>
class ComparableObject {
 public:
  using Object = typename Tag::Object;
  using Identifier = typename Tag::Identifier;

  explicit ComparableObject(std::shared_ptr<Object> object) : m_object(std::move(object)) {}

  const std::shared_ptr<Object>& GetObject() const { return m_object; }

  // Null when the object has none (or there is no object).
  const Identifier* GetIdentifier() const {
    if (!m_fetched) {
      m_fetched = true;
      if (m_object) m_identifier = std::shared_ptr<Identifier>(m_object->GetIdentifier());
    }
    return m_identifier.get();
  }

  // True when this element's identifier says it equals `other`.
  bool IsEqu(const Identifier* other) const {
    const Identifier* mine = GetIdentifier();
    return mine && other && mine->IsEqu(other);
  }
  bool IsEqu(const ComparableObject& other) const { return IsEqu(other.GetIdentifier()); }

 private:
  std::shared_ptr<Object> m_object;
  mutable std::shared_ptr<Identifier> m_identifier;
  mutable bool m_fetched = false;
};

// A computer iterator over its own copy of a list; hands out clones.
class IteratorFromContainer : public kiv::computer_iterator {
 public:
  explicit IteratorFromContainer(std::vector<std::shared_ptr<kiv::computer_info>> computers)
      : m_computers(std::move(computers)) {}

  bool IsValid() const override { return m_at < m_computers.size(); }
  void Next() override {
    if (m_at < m_computers.size()) ++m_at;
  }
  std::unique_ptr<kiv::computer_info> GetObject() const override {
    return IsValid() && m_computers[m_at] ? m_computers[m_at]->Clone() : nullptr;
  }

 private:
  std::vector<std::shared_ptr<kiv::computer_info>> m_computers;
  std::size_t m_at = 0;
};

// Objects in insertion order, no two of equal identity. Searched linearly;
// each element fetches its identifier once.
template <class Tag>
class ObjectsSet {
 public:
  using Object = typename Tag::Object;
  using Element = ComparableObject<Tag>;

  // False (and nothing added) when an element of equal identity is there.
  // The element keeps the identifier the candidate had already fetched.
  bool AddObject(const Element& candidate) {
    if (!candidate.GetObject()) return false;
    if (Find(candidate.GetIdentifier())) return false;
    m_elements.push_back(candidate);
    return true;
  }
  bool AddObject(std::shared_ptr<Object> object) { return AddObject(Element(std::move(object))); }

  // The first element of equal identity, or null.
  const Element* Find(const typename Tag::Identifier* identifier) const {
    if (!identifier) return nullptr;
    for (const Element& element : m_elements)
      if (element.IsEqu(identifier)) return &element;
    return nullptr;
  }
  bool Contains(const Element& probe) const { return Find(probe.GetIdentifier()) != nullptr; }

  const std::list<Element>& Elements() const { return m_elements; }
  std::vector<std::shared_ptr<Object>> Objects() const {
    std::vector<std::shared_ptr<Object>> objects;
    for (const Element& element : m_elements) objects.push_back(element.GetObject());
    return objects;
  }

  // Computer sets: an iterator over the computers as they are now; later
  // additions do not reach it.
  std::unique_ptr<kiv::computer_iterator> GetObjects() const
    requires std::is_same_v<Tag, Computer>
  {
    return std::make_unique<IteratorFromContainer>(Objects());
  }

 private:
  std::list<Element> m_elements;
};

// An iterator that shows the objects of another one turned into others, and
// skips those that turn into nothing.
template <class Tag>
class TransformIterator : public Tag::Iterator {
 public:
  using Object = typename Tag::Object;

  explicit TransformIterator(std::unique_ptr<typename Tag::Iterator> inner) : m_inner(std::move(inner)) {}

  bool IsValid() const override {
    Start();
    return m_current != nullptr;
  }
  void Next() override {
    Start();
    if (!m_inner || !m_inner->IsValid()) {
      m_current.reset();
      return;
    }
    m_inner->Next();
    Position();
  }
  std::unique_ptr<Object> GetObject() const override {
    Start();
    return m_current ? m_current->Clone() : nullptr;
  }

 protected:
  // Another object for the one given, or null to skip it.
  virtual std::unique_ptr<Object> TransformObject(std::unique_ptr<Object> object) const = 0;

 private:
  void Start() const {
    if (m_started) return;
    m_started = true;
    Position();
  }
  void Position() const {
    m_current.reset();
    while (m_inner && m_inner->IsValid()) {
      std::unique_ptr<Object> transformed = TransformObject(m_inner->GetObject());
      if (transformed) {
        m_current = std::move(transformed);
        return;
      }
      m_inner->Next();
    }
  }

  // Positioning happens on first use, which may be a read-only call.
  mutable std::unique_ptr<typename Tag::Iterator> m_inner;
  mutable std::shared_ptr<Object> m_current;
  mutable bool m_started = false;
};

// The dispatcher's side that the views ask: the view of the dispatched
// object of equal identity, or null. The object handed in is consumed.
class WrapperCore {
 public:
  virtual ~WrapperCore() = default;
  virtual std::unique_ptr<kiv::computer_info> Process(std::unique_ptr<kiv::computer_info> object) const = 0;
  virtual std::unique_ptr<kiv::disk_info> Process(std::unique_ptr<kiv::disk_info> object) const = 0;
  virtual std::unique_ptr<kiv::partition_info> Process(std::unique_ptr<kiv::partition_info> object) const = 0;
};

// The objects of the underlying iterator that are dispatched, as views.
template <class Tag>
class WrappedIterator : public TransformIterator<Tag> {
 public:
  WrappedIterator(std::unique_ptr<typename Tag::Iterator> inner, std::shared_ptr<const WrapperCore> core)
      : TransformIterator<Tag>(std::move(inner)), m_core(std::move(core)) {}

 protected:
  std::unique_ptr<typename Tag::Object> TransformObject(std::unique_ptr<typename Tag::Object> object) const override {
    return m_core->Process(std::move(object));
  }

 private:
  std::shared_ptr<const WrapperCore> m_core;
};

// Forwards every operation but the disk-level searches (which the model's
// base answers through this object's own GetIterator) and Clone.
class DelegatedDiskInfo : public kiv::disk_info_base {
 public:
  unsigned long long GetSize() const override;
  unsigned int GetBiosNumber() const override;
  kiv::GUID GetGuid() const override;
  unsigned int GetNtSerial() const override;
  std::unique_ptr<kiv::computer_info> GetOwner() const override;
  std::unique_ptr<kiv::partition_iterator> GetIterator() const override;
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override;
  unsigned int GetSectorSize() const override;
  void GetMaxLocus(Fdisk::Locus& locus) const override;
  Common::Error ActivateSector(const kiv::disk_info* disk, unsigned long long sector,
                               void* sectorImage) const override;
  std::unique_ptr<kiv::volume_location> GetLocationBySector(unsigned long long sector) const override;
  std::unique_ptr<kiv::disk_identifier> GetIdentifier() const override;
  std::unique_ptr<kiv::disk_identifier> GetRestoredIdentifier() const override;
  std::unique_ptr<kiv::pit_identifier> GetPitIdentifier() const override;
  std::unique_ptr<Fdisk::SimpleDisk> GetSimpleDisk() const override;
  unsigned char GetPartitionSchemeType() const override;
  Fdisk::PS::Type GetPSType() const override;
  kiv::wstring GetStrid() const override;
  unsigned int GetInterface() const override;
  unsigned int GetHost() const override;
  unsigned int GetBus() const override;
  unsigned int GetTarget() const override;

  virtual kiv::disk_info& GetDelegate() = 0;
  virtual const kiv::disk_info& GetDelegate() const = 0;
};

// Forwards every operation but GetFsStartSector, GetIndex and SetLabel
// (the model's base answers them) and Clone.
class DelegatedPartitionInfo : public kiv::partition_info_base {
 public:
  unsigned long long GetBegin() const override;
  unsigned long long GetSize() const override;
  unsigned int GetNumber(number_order order) const override;
  char GetLetter(letter_order order) const override;
  char GetAssignedLetter() const override;
  std::unique_ptr<kiv::disk_info> GetOwner() const override;
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override;
  unsigned int GetClusterSize() const override;
  unsigned int GetFatSize() const override;
  unsigned int GetFatCnt() const override;
  unsigned int GetRootSize() const override;
  unsigned int GetBootSize() const override;
  fs_type GetFsType() const override;
  unsigned char GetPartitionType() const override;
  std::unique_ptr<rio_dir> MountRootFolder() const override;
  std::unique_ptr<kiv::partition_identifier> GetIdentifier() const override;
  std::unique_ptr<kiv::partition_identifier> GetRestoredIdentifier() const override;
  kiv::GUID GetGuid() const override;
  kiv::GUID GetType() const override;
  std::string GetSerialNumber() const override;
  kiv::wstring GetLabel() const override;
  kiv::wstring GetDeviceName() const override;
  kiv::wstring GetHumanReadableDeviceName() const override;
  std::unique_ptr<Fdisk::SimpleDisk> GetSimpleDisk() const override;
  kiv::wstring GetStrid() const override;
  bool IsPrimary() const override;
  bool IsActive() const override;
  kiv::volume_location_list GetLocations() const override;
  unsigned int GetSectorSize() const override;

  virtual kiv::partition_info& GetDelegate() = 0;
  virtual const kiv::partition_info& GetDelegate() const = 0;
};

// The views of dispatched objects. Each keeps the dispatcher alive.
class WrappedComputerInfo : public kiv::computer_info_base {
 public:
  WrappedComputerInfo(std::shared_ptr<kiv::computer_info> delegate, std::shared_ptr<const WrapperCore> core);

  // Only dispatched disks, as views.
  std::unique_ptr<kiv::disk_iterator> GetIterator() const override;
  std::unique_ptr<kiv::computer_info> Clone() const override;
  bool IsLocal() const override;
  bool IsArchive() const override;
  bool IsEmulated() const override;
  kiv::BootType GetBootType() const override;
  std::unique_ptr<kiv::partition_info> GetPartitionByDir(const i_dir* dir) const override;
  kiv::GUID GetPrimaryGroupId() const override;
  std::string GetPrimaryGroupName() const override;
  // Success, resolving nothing.
  Common::Error ResolveStrid(const kiv::wstring& strid, std::unique_ptr<kiv::partition_info>& partition,
                             std::unique_ptr<kiv::disk_info>& disk) const override;
  std::unique_ptr<kiv::volume_location> GetActivatableVolumeLocation(i_dir* dir) const override;
  std::unique_ptr<kiv::computer_identifier> GetIdentifier() const override;

 private:
  std::shared_ptr<kiv::computer_info> m_delegate;
  std::shared_ptr<const WrapperCore> m_core;
};

class WrappedDiskInfo : public DelegatedDiskInfo {
 public:
  WrappedDiskInfo(std::shared_ptr<kiv::disk_info> delegate, std::shared_ptr<const WrapperCore> core);

  // The computer's view, or null when the computer is not dispatched.
  std::unique_ptr<kiv::computer_info> GetOwner() const override;
  // Only dispatched partitions, as views.
  std::unique_ptr<kiv::partition_iterator> GetIterator() const override;
  std::unique_ptr<kiv::disk_info> Clone() const override;
  kiv::disk_info& GetDelegate() override { return *m_delegate; }
  const kiv::disk_info& GetDelegate() const override { return *m_delegate; }

 private:
  std::shared_ptr<kiv::disk_info> m_delegate;
  std::shared_ptr<const WrapperCore> m_core;
};

class WrappedPartitionInfo : public DelegatedPartitionInfo {
 public:
  WrappedPartitionInfo(std::shared_ptr<kiv::partition_info> delegate, std::shared_ptr<const WrapperCore> core);

  // The disk's view, or null when the disk is not dispatched.
  std::unique_ptr<kiv::disk_info> GetOwner() const override;
  std::unique_ptr<kiv::partition_info> Clone() const override;
  kiv::partition_info& GetDelegate() override { return *m_delegate; }
  const kiv::partition_info& GetDelegate() const override { return *m_delegate; }

 private:
  std::shared_ptr<kiv::partition_info> m_delegate;
  std::shared_ptr<const WrapperCore> m_core;
};

class PartitionsDispatcher {
 public:
  virtual ~PartitionsDispatcher() = default;
  // Adds the partition, its disk and its computer. A partition whose disk
  // or computer cannot be found adds nothing and sends a warning (0x1D0002).
  virtual void AddPartition(const std::shared_ptr<kiv::partition_info>& partition) = 0;
  // As AddRestPartitions, and every disk of the dispatched computers, also
  // one without partitions.
  virtual void AddRestObjects() = 0;
  // Every partition of every disk of the dispatched computers, and the
  // disks that received one.
  virtual void AddRestPartitions() = 0;
  // The dispatched computers as views; the caller owns the iterator.
  virtual std::unique_ptr<kiv::computer_iterator> GetComputers() const = 0;

  static std::shared_ptr<PartitionsDispatcher> Create();
};

// The dispatcher proper; only ever held through shared references, so that
// the views it hands out can keep it alive.
class WrapperCoreImpl : public PartitionsDispatcher, public WrapperCore {
 public:
  static std::shared_ptr<WrapperCoreImpl> Create();

  void AddPartition(const std::shared_ptr<kiv::partition_info>& partition) override;
  void AddRestObjects() override;
  void AddRestPartitions() override;
  std::unique_ptr<kiv::computer_iterator> GetComputers() const override;

  std::unique_ptr<kiv::computer_info> Process(std::unique_ptr<kiv::computer_info> object) const override;
  std::unique_ptr<kiv::disk_info> Process(std::unique_ptr<kiv::disk_info> object) const override;
  std::unique_ptr<kiv::partition_info> Process(std::unique_ptr<kiv::partition_info> object) const override;

  const ObjectsSet<Computer>& DispatchedComputers() const { return dispatchedComputers; }
  const ObjectsSet<Disk>& DispatchedDisks() const { return dispatchedDisks; }
  const ObjectsSet<Partition>& DispatchedPartitions() const { return dispatchedPartitions; }

 private:
  WrapperCoreImpl() = default;
  std::shared_ptr<const WrapperCore> Self() const;
  // Every partition of the disk; the disk too when one of them was new.
  void AddRestPartitionsOnDisk(const std::shared_ptr<kiv::disk_info>& disk);
  template <class AfterDisk>
  void ForEachDispatchedDisk(AfterDisk after);

  std::weak_ptr<WrapperCoreImpl> m_self;
  ObjectsSet<Computer> dispatchedComputers;
  ObjectsSet<Disk> dispatchedDisks;
  ObjectsSet<Partition> dispatchedPartitions;
};

// The one dispatched computer, as a view. Throws a Common::Error of code 1
// when none or several were dispatched; its text says which.
std::shared_ptr<kiv::computer_info> GetDispatchedComputer(const PartitionsDispatcher& dispatcher);

}  // namespace RestoreAnywhere
