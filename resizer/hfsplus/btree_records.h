#pragma once

// What the B-tree editor keeps beside the node images: record buffers (the
// records waiting to be placed in a node, each in a slot of bounded length)
// and the node allocation map of a tree, held as one bitmap with the list of
// nodes whose map records it came from.

#include <cstdint>
#include <vector>

#include "resizer/bitmap.h"
#include "resizer/hfsplus/containers/pointers_pool.h"
#include "resizer/hfsplus/containers/pool.h"
#include "resizer/hfsplus/containers/template_holders.h"
#include "resizer/hfsplus/btree_values.h"
#include "resizer/hfsplus/extents_descriptor_array.h"

namespace resizer::hfsplus {

// The editor reads its map through its own checks first: a map asked for
// before that is the code's fault, not the volume's.
inline constexpr const char kBTreeMapNotRead[] = "Internal error: BTree map asked for before it was read";
inline constexpr const char kBTreeMapNotCounted[] = "Internal error: BTree map asked for before it was counted";

// What a record queue's faults become for its owner. The editor's are its
// internal errors (a queue there only ever holds what the editor built); the
// driver's keep its codes: want of room 0x40006, a bad shape 0x4000E, a
// position past the queue damage of the "record queue".
class RecordQueueErrors {
 public:
  // A queue of no slots, or of slots of no bytes.
  [[noreturn]] virtual void NoSlots(unsigned long long location) const = 0;
  // A record longer than a slot, a 65536th record or a 65536th chunk.
  [[noreturn]] virtual void Full(unsigned long long location) const = 0;
  // Growth failed; called inside the handler of what it threw, which it may
  // rethrow.
  [[noreturn]] virtual void NoRoom(unsigned long long location) const = 0;
  // `what` ("record", "slot", "level") `index` of the queue's `count`.
  [[noreturn]] virtual void Past(unsigned long long location, const char* what, unsigned int index,
                                 unsigned int count) const = 0;
  // A 128th level of a record tree.
  [[noreturn]] virtual void TooManyLevels(unsigned long long location) const = 0;

 protected:
  ~RecordQueueErrors() = default;
};

// The editor's: internal errors, growth failures as they were thrown.
const RecordQueueErrors& EditorQueueErrors();

// An ordered list of records of at most `slotSize` bytes. Slots freed by
// Delete are taken again, lowest first, before a new memory buffer is made;
// record order is add order whatever slot a record sits in.
class RecordBufferArray {
 public:
  RecordBufferArray(unsigned short slotsPerBuffer, unsigned short slotSize,
                    const RecordQueueErrors& errors);
  RecordBufferArray(const RecordBufferArray&) = delete;
  RecordBufferArray& operator=(const RecordBufferArray&) = delete;
  virtual ~RecordBufferArray() = default;

  void Add(const unsigned char* data, unsigned short length);
  void Add(unsigned short length) { Add(nullptr, length); }
  // Places a record at `index` in the order (Count() appends).
  void Insert(unsigned int index, const unsigned char* data, unsigned short length);
  PointerAndLength operator[](unsigned int index);
  void Delete(unsigned int index);
  ArrayAndItemIndexPair<unsigned short, unsigned short> CalculatePosition(unsigned int slot) const;

  // Records pending: the set bits of the slot map.
  unsigned int Count() const;
  // Total bytes of the pending records.
  unsigned int TotalLength();
  unsigned short SlotSize() const { return slotSize; }
  unsigned short BufferCount() const { return memoryBuffers.Count(); }

 private:
  const RecordQueueErrors* m_errors;
  unsigned short slotSize;
  unsigned short slotsPerBuffer;
  ArrayOfPointers<MemoryBuffer, unsigned short, FreePointers> memoryBuffers;
  DataPool<PositionAndLength, unsigned int> records;
  Bitmap usedSlots;
  unsigned int recordCount = 0;

  unsigned char* Slot(const PositionAndLength& entry);
};

// One record buffer per tree height (1 = leaves) and the scratch buffer at
// level 0.
class RecordBufferTree {
 public:
  RecordBufferTree(signed char levelCount, unsigned short slotsPerBuffer, unsigned short slotSize,
                   const RecordQueueErrors& errors);
  RecordBufferTree(const RecordBufferTree&) = delete;
  RecordBufferTree& operator=(const RecordBufferTree&) = delete;
  virtual ~RecordBufferTree() = default;

  void AddLevel();
  RecordBufferArray& operator[](unsigned int level);
  void Delete(unsigned int level);
  signed char LevelCount() const { return levelCount; }

 private:
  const RecordQueueErrors* m_errors;
  ArrayOfPointers<RecordBufferArray, unsigned char, FreePointers> levels;
  signed char levelCount = 0;
  unsigned short slotsPerBuffer;
  unsigned short slotSize;
};

// What a node map's faults become for its owner: the editor reads the map
// through its own checks and never meets them; the driver keeps its codes
// (a node past the map, a node taken twice, a map too large or not counted
// is damage of the map, a map of no record is 0x4000E, want of room
// 0x40006).
class BTreeMapErrors {
 public:
  // No map record was given.
  [[noreturn]] virtual void NoMap(unsigned long long location) const = 0;
  // A record of no bytes given, which the editor takes as all clear (a new
  // map node) and the driver, which always reads its records, refuses.
  virtual void BlankRecord(unsigned long long location) const = 0;
  // Growth failed; called inside the handler of what it threw, which it may
  // rethrow.
  [[noreturn]] virtual void NoRoom(unsigned long long location) const = 0;
  // A map of more bits than 32-bit node numbers reach.
  [[noreturn]] virtual void TooLarge(unsigned long long location, unsigned long long bits) const = 0;
  // Used before Initialize counted it.
  [[noreturn]] virtual void NotCounted(unsigned long long location) const = 0;
  [[noreturn]] virtual void PastMap(unsigned long long location, std::uint32_t node, std::uint32_t bits) const = 0;
  [[noreturn]] virtual void TakenTwice(unsigned long long location, std::uint32_t node) const = 0;
  [[noreturn]] virtual void PastBytes(unsigned long long location, std::uint32_t index, std::uint32_t bits) const = 0;

 protected:
  ~BTreeMapErrors() = default;
};

// The editor's: internal errors, growth failures as they were thrown.
const BTreeMapErrors& EditorMapErrors();

// Bit n set: node n in use (node 0 in the least significant bit of byte 0;
// on disk each byte has its bit order reversed). The editor works on `bits`
// directly; the checked face (a count of nodes in use, the lowest free node,
// disk-order bytes) is the driver's.
class BTreeMap {
 public:
  BTreeMap() : BTreeMap(EditorMapErrors()) {}
  // `bits` clear bits to start with (0: no map until Increase).
  explicit BTreeMap(const BTreeMapErrors& errors, std::uint32_t bits = 0);
  BTreeMap(const BTreeMap&) = delete;
  BTreeMap& operator=(const BTreeMap&) = delete;
  virtual ~BTreeMap() = default;

  // Appends the bits of one map record (`mapRecord` null: all clear) and
  // records `node` as its holder; a failure leaves the map as it was.
  void Increase(const unsigned char* mapRecord, unsigned int length, unsigned int node);
  // Writes `bytes` bits starting at byte `first` of the map back in disk
  // order.
  void Store(unsigned long long firstByte, unsigned int length, unsigned char* out) const;

  unsigned int HolderCount() const { return static_cast<unsigned int>(m_nodes.size()); }
  unsigned int Holder(unsigned int i) const;
  bool IsHolder(unsigned int node) const;
  // The nodes the bits came from: 0 for the header node, then the map nodes.
  const std::vector<std::uint32_t>& Nodes() const { return m_nodes; }
  // The first bit each node's record holds.
  const std::vector<std::uint32_t>& FirstBits() const { return m_firstBits; }

  // ---- the checked face ----
  // Counts the nodes in use; until then the face refuses.
  void Initialize();
  bool operator[](std::uint32_t node) const;
  // The lowest clear bit, 0xFFFFFFFF for none.
  std::uint32_t FindZero() const { return FindZeroBelow(BitCount()); }
  // The lowest clear bit below `limit`, 0xFFFFFFFF for none.
  std::uint32_t FindZeroBelow(std::uint32_t limit) const;
  std::uint32_t ClearBitsBelow(std::uint32_t limit) const;
  // Marks a node in use or free; taking a node in use is damage.
  void SetInBTreeMap(std::uint32_t node, bool value);
  bool IsBTreeMapFull() const { return Count() == BitCount(); }
  std::uint32_t Count() const;
  std::uint32_t BitCount() const;
  // The map's bytes as the map records store them.
  const unsigned char* BTreeMapRawData() const;
  // Byte `index` of those.
  unsigned char DiskByte(std::uint32_t index) const;
  bool IsModified() const { return modified; }
  void SetModified(bool value) { modified = value; }

  Bitmap bits;
  bool modified = false;

 private:
  void Require() const;
  void RequireNode(std::uint32_t node) const;

  const BTreeMapErrors* m_errors;
  std::vector<std::uint32_t> m_nodes;
  std::vector<std::uint32_t> m_firstBits;
  mutable std::vector<unsigned char> m_diskBytes;
  std::uint32_t m_used = 0;
  // Given bits at construction or a record since.
  bool m_present = false;
  bool m_counted = false;
};

unsigned char ReverseBits(unsigned char b);

}  // namespace resizer::hfsplus

// Compiled once in btree_records.cpp.
KESTROM_HFSPLUS_POINTER_ARRAY(extern, unsigned short, ::resizer::hfsplus::FreePointers, ::resizer::hfsplus::MemoryBuffer);
KESTROM_HFSPLUS_DATA_POOL(extern, unsigned int, ::resizer::hfsplus::PositionAndLength);
KESTROM_HFSPLUS_POINTER_ARRAY(extern, unsigned char, ::resizer::hfsplus::FreePointers, ::resizer::hfsplus::RecordBufferArray);
