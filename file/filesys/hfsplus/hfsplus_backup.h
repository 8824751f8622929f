#pragma once

// The backup objects of HFS+ entries: the items that each write one typed
// piece of an entry's per-file backup stream (attributes, times, POSIX
// attributes, device numbers, link target, name/value attribute records,
// Finder information, inline attribute data, fork content) and the
// aggregates that list them in stream order, built in storage that the
// aggregate reserves for them. `HFSPlusBackupObjectFactory::Create` builds
// the aggregate of one catalog node; the road drains it with `Read`.
//
// Stream kinds: 1 attributes, 4 data fork content, 5 times, 6 POSIX
// attributes, 7 a run of name/value attribute records (the Finder
// information, the resource fork and every extended attribute).

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "file/filesys/driver.h"
#include "file/filesys/hfsplus/hfsplus_catalog.h"

namespace hfsplus {

enum RegisteredBackupItems : unsigned int {
  AttributesItem = 0,
  FileTimesItem = 1,
  PosixAttributesItem = 2,
  ExtendedAttributeHeaderItem = 3,
  DataForkItem = 4,
  ResourceForkItem = 5,
  AttributeForkDataItem = 6,
  InlineAttributeDataItem = 7,
  FinderInfoItem = 8,
  SymlinkTargetItem = 9,
  AttributesSequenceItem = 10,
  DeviceContentItem = 11,
};
constexpr unsigned int kRegisteredBackupItemCount = 12;

// Flags: the content of a file's data fork is left out.
constexpr unsigned int kBackupWithoutDataFork = 4;
// The system's path limit: a longer symbolic-link target is damage.
constexpr unsigned int kMaxSymlinkTargetBytes = 4095;
constexpr unsigned int kMaxInlineAttributeBytes = 32768;
constexpr unsigned long long kBackupReadBytes = 65536;

// A catalog record copied out of its node (folder or file record, zero-filled
// past its type's length).
constexpr std::size_t kCatalogRecordCopyBytes = 520;

class HFSPlusBackupedItem : public FileSystemDriver::BackupObject {
 public:
  HFSPlusBackupedItem() {
    kind = 0;
    chunkSize = kBackupReadBytes;
    alignment = 1;
  }
  ~HFSPlusBackupedItem() override = default;
  unsigned long long Read(void* buffer) override = 0;
};

// ---- items ----

class HFSPlusBackupAttributes : public HFSPlusBackupedItem {
 public:
  HFSPlusBackupAttributes(const unsigned char* record, unsigned int flags);
  unsigned long long Read(void* buffer) override;

 private:
  std::uint32_t m_attributes;
};

class HFSPlusBackupFileTimes : public HFSPlusBackupedItem {
 public:
  HFSPlusBackupFileTimes(const unsigned char* record, unsigned int flags);
  unsigned long long Read(void* buffer) override;

 private:
  long long m_modification;
  long long m_creation;
};

class HFSPlusBackupPosixAttributes : public HFSPlusBackupedItem {
 public:
  static constexpr unsigned int kBlockBytes = 20;
  // Codes of the stream's type field.
  static constexpr unsigned int kRegular = 0, kCharDevice = 1, kBlockDevice = 2, kFifo = 3, kSocket = 4,
                                kSymlink = 5, kDirectory = 128;
  HFSPlusBackupPosixAttributes(const unsigned char* record, unsigned int flags);
  unsigned long long Read(void* buffer) override;

 protected:
  // The 20-byte block with `length` as the whole payload's length.
  void SetLength(std::uint32_t length);
  unsigned char m_block[kBlockBytes] = {};
};

class HFSPlusBackupDeviceObjectContent : public HFSPlusBackupPosixAttributes {
 public:
  HFSPlusBackupDeviceObjectContent(const unsigned char* record, unsigned int flags);
  unsigned long long Read(void* buffer) override;

 private:
  std::uint32_t m_major;
  std::uint32_t m_minor;
};

class HFSPlusBackupSymlinkTarget : public HFSPlusBackupPosixAttributes {
 public:
  HFSPlusBackupSymlinkTarget(const unsigned char* record, const Common::WString& target, unsigned int flags);
  unsigned long long Read(void* buffer) override;

 private:
  std::uint16_t m_targetBytes;
  Common::WString m_target;
};

// The header of a name/value attribute record.
class HFSPlusBackupPosixExtendedAttributes : public HFSPlusBackupedItem {
 public:
  static constexpr unsigned int kHeaderBytes = 10;
  HFSPlusBackupPosixExtendedAttributes(const std::string& name, unsigned long long valueLength, unsigned int flags);
  unsigned long long Read(void* buffer) override;

 private:
  unsigned char m_header[kHeaderBytes] = {};
  std::string m_name;
};

class HFSPlusBackupFinderInfoContent : public HFSPlusBackupedItem {
 public:
  static constexpr unsigned int kBytes = 32;
  static constexpr unsigned int kRecordOffset = 48;
  HFSPlusBackupFinderInfoContent(const unsigned char* record, unsigned int flags);
  unsigned long long Read(void* buffer) override;

 private:
  unsigned char m_info[kBytes] = {};
};

class HFSPlusBackupInlineAttributeDataStream : public HFSPlusBackupedItem {
 public:
  HFSPlusBackupInlineAttributeDataStream(const unsigned char* data, std::uint32_t length);
  unsigned long long Read(void* buffer) override;

 private:
  std::unique_ptr<unsigned char[]> m_data;
};

// A fork's content, read run by run straight from the disk into the road's
// block-aligned buffer (at most 65536 bytes per read); the last read is cut
// at the fork's logical size.
class HFSPlusBackupExtentsArray : public HFSPlusBackupedItem {
 public:
  HFSPlusBackupExtentsArray(const tHFSPlusForkData& fork, HFSPlusDriver* driver, unsigned int flags);
  unsigned long long Read(void* buffer) override;

  unsigned long long LogicalSize() const { return m_logicalSize; }
  const DriverExtentList& Extents() const { return m_extents; }

 protected:
  // Whether the subclass must append overflow extents.
  bool NeedsOverflow() const { return m_extents.TotalBlocks() < m_totalBlocks; }
  // Takes `kind` once the list is complete; the list must hold exactly the
  // fork's blocks. A fork without blocks, or without bytes, streams nothing.
  void Complete(unsigned int streamKind);
  void LeaveOut();

  HFSPlusDriver* m_driver;
  unsigned int m_flags;
  DriverExtentList m_extents;
  unsigned long long m_logicalSize = 0;
  std::uint32_t m_blocksRead = 0;
  std::uint32_t m_totalBlocks = 0;
  unsigned int m_blockSize = 0;
};

class HFSPlusBackupDataForkExtentsArray : public HFSPlusBackupExtentsArray {
 public:
  HFSPlusBackupDataForkExtentsArray(const unsigned char* record, HFSPlusDriver* driver, unsigned int flags);
};

class HFSPlusBackupResourceForkExtentsArray : public HFSPlusBackupExtentsArray {
 public:
  HFSPlusBackupResourceForkExtentsArray(const unsigned char* record, HFSPlusDriver* driver, unsigned int flags);
};

class HFSPlusBackupAttributeForkDataExtentsArray : public HFSPlusBackupExtentsArray {
 public:
  HFSPlusBackupAttributeForkDataExtentsArray(std::uint32_t nodeId, const Common::WString& name,
                                             const tHFSPlusForkData& fork, HFSPlusDriver* driver, unsigned int flags);
};

// ---- storage of the aggregates ----

class MemoryAllocator {
 public:
  MemoryAllocator() = default;
  virtual ~MemoryAllocator() = default;
  MemoryAllocator(const MemoryAllocator&) = delete;
  MemoryAllocator& operator=(const MemoryAllocator&) = delete;
  // Zeroed storage for the item of `role`; 0x40019 when there is no room.
  virtual void* operator[](RegisteredBackupItems role) = 0;
};

struct BackupSlot {
  RegisteredBackupItems role;
  std::size_t bytes;
};

constexpr std::size_t kBackupSlotAlignment = alignof(std::max_align_t);
constexpr std::size_t RoundedSlot(std::size_t bytes) {
  return (bytes + kBackupSlotAlignment - 1) / kBackupSlotAlignment * kBackupSlotAlignment;
}

[[noreturn]] void ThrowBackupError(unsigned long long location);

// One slot per role the aggregate uses, inside the allocator, in the order
// the aggregate adds its items. `Tag::kSlots` lists them.
template <class Tag>
class AggregateMemoryAllocator : public MemoryAllocator {
 public:
  AggregateMemoryAllocator() {
    for (long long& o : m_offsets) o = -1;
    std::size_t at = 0;
    for (const BackupSlot& s : Tag::kSlots) {
      m_offsets[s.role] = static_cast<long long>(at);
      at += RoundedSlot(s.bytes);
    }
  }
  void* operator[](RegisteredBackupItems role) override {
    if (role >= kRegisteredBackupItemCount || m_offsets[role] < 0) ThrowBackupError(COMMON_LOCATION);
    return m_storage + m_offsets[role];
  }

 private:
  static constexpr std::size_t Total() {
    std::size_t total = 0;
    for (const BackupSlot& s : Tag::kSlots) total += RoundedSlot(s.bytes);
    return total;
  }
  long long m_offsets[kRegisteredBackupItemCount];
  alignas(kBackupSlotAlignment) unsigned char m_storage[Total()] = {};
};

// ---- the aggregate ----

template <class Tag, class Allocator>
class HFSPlusBackupObject : public HFSPlusBackupedItem {
 public:
  template <class... A>
  explicit HFSPlusBackupObject(A&&... allocatorArguments) : m_allocator(std::forward<A>(allocatorArguments)...) {
    m_position = m_items.end();
  }
  // Items live in the allocator's storage: destroyed in place, in list order.
  ~HFSPlusBackupObject() override {
    for (HFSPlusBackupedItem* item : m_items) item->~HFSPlusBackupedItem();
    m_items.clear();
    kind = 0;
  }
  HFSPlusBackupObject(const HFSPlusBackupObject&) = delete;
  HFSPlusBackupObject& operator=(const HFSPlusBackupObject&) = delete;

  unsigned long long Read(void* buffer) override {
    if (m_position == m_items.end()) {
      kind = 0;
      return 0;
    }
    const unsigned long long n = (*m_position)->Read(buffer);
    Follow();
    while (kind == 0 && m_position != m_items.end()) {
      ++m_position;
      Follow();
    }
    return n;
  }

  std::size_t ItemCount() const { return m_items.size(); }

 protected:
  template <class T, class... A>
  T* Add(RegisteredBackupItems role, A&&... arguments) {
    void* storage = m_allocator[role];
    T* item = new (storage) T(std::forward<A>(arguments)...);
    m_items.push_back(item);
    if (m_position == m_items.end() && item->kind != 0) {
      m_position = std::prev(m_items.end());
      Follow();
    }
    return item;
  }
  // The item of the catalog record's extended attributes, when it has any
  // (defined beside the objects that call it).
  void AddAttributesSequence(const unsigned char* record, HFSPlusDriver* driver, unsigned int flags);

 private:
  void Follow() {
    if (m_position == m_items.end()) {
      kind = 0;
      return;
    }
    kind = (*m_position)->kind;
    chunkSize = (*m_position)->chunkSize;
    alignment = (*m_position)->alignment;
  }

  Allocator m_allocator;
  std::list<HFSPlusBackupedItem*> m_items;
  typename std::list<HFSPlusBackupedItem*>::iterator m_position;
};

// ---- nested aggregates ----

struct FinderInfoAggregate {
  static constexpr BackupSlot kSlots[] = {{ExtendedAttributeHeaderItem, sizeof(HFSPlusBackupPosixExtendedAttributes)},
                                          {FinderInfoItem, sizeof(HFSPlusBackupFinderInfoContent)}};
};
class HFSPlusBackupFinderInfo
    : public HFSPlusBackupObject<FinderInfoAggregate, AggregateMemoryAllocator<FinderInfoAggregate>> {
 public:
  HFSPlusBackupFinderInfo(const unsigned char* record, unsigned int flags);
};

struct DataForkAggregate {
  static constexpr BackupSlot kSlots[] = {{DataForkItem, sizeof(HFSPlusBackupDataForkExtentsArray)}};
};
class HFSPlusBackupDataFork
    : public HFSPlusBackupObject<DataForkAggregate, AggregateMemoryAllocator<DataForkAggregate>> {
 public:
  HFSPlusBackupDataFork(const unsigned char* record, HFSPlusDriver* driver, unsigned int flags);
};

struct ResourceForkAggregate {
  static constexpr BackupSlot kSlots[] = {{ExtendedAttributeHeaderItem, sizeof(HFSPlusBackupPosixExtendedAttributes)},
                                          {ResourceForkItem, sizeof(HFSPlusBackupResourceForkExtentsArray)}};
};
class HFSPlusBackupResourceFork
    : public HFSPlusBackupObject<ResourceForkAggregate, AggregateMemoryAllocator<ResourceForkAggregate>> {
 public:
  HFSPlusBackupResourceFork(const unsigned char* record, HFSPlusDriver* driver, unsigned int flags);
};

struct InlineAttributeDataAggregate {
  static constexpr BackupSlot kSlots[] = {
      {ExtendedAttributeHeaderItem, sizeof(HFSPlusBackupPosixExtendedAttributes)},
      {InlineAttributeDataItem, sizeof(HFSPlusBackupInlineAttributeDataStream)}};
};
class HFSPlusBackupInlineAttributeData
    : public HFSPlusBackupObject<InlineAttributeDataAggregate, AggregateMemoryAllocator<InlineAttributeDataAggregate>> {
 public:
  HFSPlusBackupInlineAttributeData(std::uint32_t nodeId, const Common::WString& name, HFSPlusDriver* driver,
                                   unsigned int flags);
};

struct AttributeDataForkAggregate {
  static constexpr BackupSlot kSlots[] = {
      {ExtendedAttributeHeaderItem, sizeof(HFSPlusBackupPosixExtendedAttributes)},
      {AttributeForkDataItem, sizeof(HFSPlusBackupAttributeForkDataExtentsArray)}};
};
class HFSPlusBackupAttributeDataFork
    : public HFSPlusBackupObject<AttributeDataForkAggregate, AggregateMemoryAllocator<AttributeDataForkAggregate>> {
 public:
  HFSPlusBackupAttributeDataFork(std::uint32_t nodeId, const Common::WString& name, HFSPlusDriver* driver,
                                 unsigned int flags);
};

struct AttributesAggregate {};

// One heap block of N elements, each a slot for an inline attribute and one
// for a fork attribute; the i-th attribute gets element i, whatever its kind.
template <class Tag>
class SequenceMemoryAllocator : public MemoryAllocator {
 public:
  static constexpr std::size_t kInlineBytes = RoundedSlot(sizeof(HFSPlusBackupInlineAttributeData));
  static constexpr std::size_t kForkBytes = RoundedSlot(sizeof(HFSPlusBackupAttributeDataFork));
  static constexpr std::size_t kElementBytes = kInlineBytes + kForkBytes;

  explicit SequenceMemoryAllocator(std::size_t elements)
      : m_elements(elements), m_block(new (std::align_val_t(kBackupSlotAlignment)) unsigned char[elements * kElementBytes]()) {
    for (long long& o : m_offsets) o = -1;
    m_offsets[InlineAttributeDataItem] = 0;
    m_offsets[AttributeForkDataItem] = static_cast<long long>(kInlineBytes);
  }
  ~SequenceMemoryAllocator() override { ::operator delete[](m_block, std::align_val_t(kBackupSlotAlignment)); }
  void* operator[](RegisteredBackupItems role) override {
    if (role >= kRegisteredBackupItemCount || m_offsets[role] < 0 || m_handedOut >= m_elements) ThrowBackupError(COMMON_LOCATION);
    return m_block + (m_handedOut++) * kElementBytes + m_offsets[role];
  }

 private:
  long long m_offsets[kRegisteredBackupItemCount];
  std::size_t m_elements;
  unsigned char* m_block;
  std::size_t m_handedOut = 0;
};

class HFSPlusBackupAttributesSequence
    : public HFSPlusBackupObject<AttributesAggregate, SequenceMemoryAllocator<AttributesAggregate>> {
 public:
  HFSPlusBackupAttributesSequence(std::uint32_t nodeId, const std::vector<AttributeNameAndTypePair>& list,
                                  HFSPlusDriver* driver, unsigned int flags);
};

// ---- node aggregates ----

struct DirectoryObjectAggregate {
  static constexpr BackupSlot kSlots[] = {{AttributesItem, sizeof(HFSPlusBackupAttributes)},
                                          {PosixAttributesItem, sizeof(HFSPlusBackupPosixAttributes)},
                                          {FileTimesItem, sizeof(HFSPlusBackupFileTimes)},
                                          {FinderInfoItem, sizeof(HFSPlusBackupFinderInfo)},
                                          {AttributesSequenceItem, sizeof(HFSPlusBackupAttributesSequence)}};
};
class HFSPlusDirectoryBackupObject
    : public HFSPlusBackupObject<DirectoryObjectAggregate, AggregateMemoryAllocator<DirectoryObjectAggregate>> {
 public:
  HFSPlusDirectoryBackupObject(const unsigned char* record, HFSPlusDriver* driver, unsigned int flags);
};

struct FileObjectAggregate {
  static constexpr BackupSlot kSlots[] = {{AttributesItem, sizeof(HFSPlusBackupAttributes)},
                                          {DataForkItem, sizeof(HFSPlusBackupDataFork)},
                                          {PosixAttributesItem, sizeof(HFSPlusBackupPosixAttributes)},
                                          {FileTimesItem, sizeof(HFSPlusBackupFileTimes)},
                                          {FinderInfoItem, sizeof(HFSPlusBackupFinderInfo)},
                                          {ResourceForkItem, sizeof(HFSPlusBackupResourceFork)},
                                          {AttributesSequenceItem, sizeof(HFSPlusBackupAttributesSequence)}};
};
class HFSPlusFileBackupObject
    : public HFSPlusBackupObject<FileObjectAggregate, AggregateMemoryAllocator<FileObjectAggregate>> {
 public:
  HFSPlusFileBackupObject(const unsigned char* record, HFSPlusDriver* driver, unsigned int flags);
};

struct DeviceObjectAggregate {
  static constexpr BackupSlot kSlots[] = {{AttributesItem, sizeof(HFSPlusBackupAttributes)},
                                          {DeviceContentItem, sizeof(HFSPlusBackupDeviceObjectContent)},
                                          {FileTimesItem, sizeof(HFSPlusBackupFileTimes)},
                                          {FinderInfoItem, sizeof(HFSPlusBackupFinderInfo)},
                                          {ResourceForkItem, sizeof(HFSPlusBackupResourceFork)},
                                          {AttributesSequenceItem, sizeof(HFSPlusBackupAttributesSequence)}};
};
class HFSPlusBackupDeviceObject
    : public HFSPlusBackupObject<DeviceObjectAggregate, AggregateMemoryAllocator<DeviceObjectAggregate>> {
 public:
  HFSPlusBackupDeviceObject(const unsigned char* record, HFSPlusDriver* driver, unsigned int flags);
};

struct SymlinkObjectAggregate {
  static constexpr BackupSlot kSlots[] = {{AttributesItem, sizeof(HFSPlusBackupAttributes)},
                                          {SymlinkTargetItem, sizeof(HFSPlusBackupSymlinkTarget)},
                                          {FileTimesItem, sizeof(HFSPlusBackupFileTimes)},
                                          {FinderInfoItem, sizeof(HFSPlusBackupFinderInfo)},
                                          {ResourceForkItem, sizeof(HFSPlusBackupResourceFork)},
                                          {AttributesSequenceItem, sizeof(HFSPlusBackupAttributesSequence)}};
};
class HFSPlusBackupSymlinkObject
    : public HFSPlusBackupObject<SymlinkObjectAggregate, AggregateMemoryAllocator<SymlinkObjectAggregate>> {
 public:
  HFSPlusBackupSymlinkObject(const unsigned char* record, HFSPlusDriver* driver, unsigned int flags);
};

// The target of a symbolic link: its data fork read whole, run by run, as
// UTF-8 of 1 to 4095 bytes (0x40019 without bytes, 0x4000D beyond).
Common::WString ReadSymlinkTarget(const unsigned char* record, HFSPlusDriver* driver);

class HFSPlusBackupObjectFactory {
 public:
  explicit HFSPlusBackupObjectFactory(HFSPlusDriver* driver) : m_driver(driver) {}
  virtual ~HFSPlusBackupObjectFactory() = default;
  HFSPlusBackupObjectFactory(const HFSPlusBackupObjectFactory&) = delete;
  HFSPlusBackupObjectFactory& operator=(const HFSPlusBackupObjectFactory&) = delete;
  // A new aggregate of the node (the caller owns it); a hard link gives the
  // aggregate of its iNode file.
  FileSystemDriver::BackupObject* Create(unsigned int id, unsigned int flags);

 private:
  HFSPlusDriver* m_driver;
};

}  // namespace hfsplus
