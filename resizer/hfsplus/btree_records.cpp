#include "resizer/hfsplus/btree_records.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "resizer/errors.h"

namespace resizer::hfsplus {

unsigned char ReverseBits(unsigned char b) {
  unsigned char r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1u << i)) r = static_cast<unsigned char>(r | (0x80u >> i));
  return r;
}

namespace btree_records_cpp { namespace {

class EditorQueueFaults final : public RecordQueueErrors {
 public:
  [[noreturn]] void NoSlots(unsigned long long location) const override { ThrowInternal(location, kBufferHasNoFreeSpace); }
  [[noreturn]] void Full(unsigned long long location) const override { ThrowInternal(location, kBufferHasNoFreeSpace); }
  [[noreturn]] void NoRoom(unsigned long long) const override { throw; }
  [[noreturn]] void Past(unsigned long long location, const char*, unsigned int, unsigned int) const override {
    ThrowInternal(location, kIndexOutOfOrder);
  }
  [[noreturn]] void TooManyLevels(unsigned long long location) const override { ThrowInternal(location, kBufferHasNoFreeSpace); }
};

} }  // namespace btree_records_cpp

const RecordQueueErrors& EditorQueueErrors() {
  static const btree_records_cpp::EditorQueueFaults faults;
  return faults;
}

RecordBufferArray::RecordBufferArray(unsigned short slots, unsigned short bytes, const RecordQueueErrors& errors) try
    : m_errors(&errors), slotSize(bytes), slotsPerBuffer(slots), memoryBuffers(8), records(8) {
  if (slots == 0 || bytes == 0) errors.NoSlots(COMMON_LOCATION);
  usedSlots.Init(slots, 0);
  memoryBuffers.Add(CheckAllocated(new (std::nothrow) MemoryBuffer(slots, bytes)));
} catch (const Common::Error&) {
  // The shape's own fault passes as it was thrown; the rest is room.
  if (slots == 0 || bytes == 0) throw;
  errors.NoRoom(COMMON_LOCATION);
}

unsigned char* RecordBufferArray::Slot(const PositionAndLength& entry) {
  if (entry.position.array >= memoryBuffers.Count() || entry.position.item >= slotsPerBuffer ||
      entry.length > slotSize)
    ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
  return (*memoryBuffers[entry.position.array])[entry.position.item];
}

ArrayAndItemIndexPair<unsigned short, unsigned short> RecordBufferArray::CalculatePosition(unsigned int slot) const {
  const unsigned int b = slot / slotsPerBuffer;
  if (b >= memoryBuffers.Count())
    m_errors->Past(COMMON_LOCATION, "slot", slot, static_cast<unsigned int>(memoryBuffers.Count()) * slotsPerBuffer);
  return {static_cast<unsigned short>(b), static_cast<unsigned short>(slot % slotsPerBuffer)};
}

void RecordBufferArray::Add(const unsigned char* data, unsigned short length) { Insert(recordCount, data, length); }

void RecordBufferArray::Insert(unsigned int index, const unsigned char* data, unsigned short length) {
  if (index > recordCount) m_errors->Past(COMMON_LOCATION, "record", index, recordCount);
  if (length > slotSize) m_errors->Full(COMMON_LOCATION);
  // Only 16-bit indexes reach a record, so more are never taken.
  if (recordCount >= 0xFFFFu) m_errors->Full(COMMON_LOCATION);
  unsigned long long s = usedSlots.FindZero(0, 0, usedSlots.Count());
  if (s == ~0ull && (memoryBuffers.Count() == 0xFFFFu ||
                     (static_cast<unsigned long long>(memoryBuffers.Count()) + 1) * slotsPerBuffer > 0xFFFFFFFFull))
    m_errors->Full(COMMON_LOCATION);
  try {
    if (s == ~0ull) {
      // Everything is made aside first, so a failure leaves the buffer as it was.
      auto* memory = CheckAllocated(new (std::nothrow) MemoryBuffer(slotsPerBuffer, slotSize));
      Bitmap grown;
      try {
        grown.Init(usedSlots.Count() + slotsPerBuffer, 0);
        grown.SetRange(0, usedSlots.Count(), true);
        memoryBuffers.Add(memory);
      } catch (...) {
        delete memory;
        throw;
      }
      std::swap(grown, usedSlots);
      s = usedSlots.FindZero(0, 0, usedSlots.Count());
    }
    PositionAndLength entry;
    entry.position = CalculatePosition(static_cast<unsigned int>(s));
    entry.length = length;
    unsigned char* slot = Slot(entry);
    if (index == recordCount)
      records.Add(entry);
    else
      records.Split(index, entry);
    std::memset(slot, 0, slotSize);
    if (data != nullptr && length != 0) std::memcpy(slot, data, length);
  } catch (const Common::Error&) {
    m_errors->NoRoom(COMMON_LOCATION);
  }
  usedSlots.Set(s, true);
  ++recordCount;
}

PointerAndLength RecordBufferArray::operator[](unsigned int index) {
  if (index >= recordCount) m_errors->Past(COMMON_LOCATION, "record", index, recordCount);
  const PositionAndLength entry = records.At(index);
  return PointerAndLength(Slot(entry), entry.length);
}

void RecordBufferArray::Delete(unsigned int index) {
  if (index >= recordCount) m_errors->Past(COMMON_LOCATION, "record", index, recordCount);
  const PositionAndLength entry = records.At(index);
  std::memset(Slot(entry), 0, slotSize);
  records.Delete(index);
  usedSlots.Set(static_cast<unsigned long long>(entry.position.array) * slotsPerBuffer + entry.position.item, false);
  --recordCount;
}

unsigned int RecordBufferArray::Count() const { return recordCount; }

unsigned int RecordBufferArray::TotalLength() {
  unsigned int sum = 0;
  for (unsigned int i = 0; i < recordCount; ++i) sum += records.At(i).length;
  return sum;
}

RecordBufferTree::RecordBufferTree(signed char count, unsigned short slots, unsigned short bytes,
                                   const RecordQueueErrors& errors)
    : m_errors(&errors), levels(8), slotsPerBuffer(slots), slotSize(bytes) {
  for (signed char i = 0; i < count; ++i) AddLevel();
}

void RecordBufferTree::AddLevel() {
  if (levelCount == 127) m_errors->TooManyLevels(COMMON_LOCATION);
  auto* level = new (std::nothrow) RecordBufferArray(slotsPerBuffer, slotSize, *m_errors);
  try {
    levels.Add(CheckAllocated(level));
  } catch (const Common::Error&) {
    delete level;
    m_errors->NoRoom(COMMON_LOCATION);
  }
  ++levelCount;
}

RecordBufferArray& RecordBufferTree::operator[](unsigned int level) {
  if (level >= static_cast<unsigned int>(levelCount))
    m_errors->Past(COMMON_LOCATION, "level", level, static_cast<unsigned int>(levelCount));
  return *levels[static_cast<unsigned char>(level)];
}

void RecordBufferTree::Delete(unsigned int level) {
  if (level >= static_cast<unsigned int>(levelCount))
    m_errors->Past(COMMON_LOCATION, "level", level, static_cast<unsigned int>(levelCount));
  levels.Delete(static_cast<unsigned char>(level));
  --levelCount;
}

namespace btree_records_cpp { namespace {

class EditorMapFaults final : public BTreeMapErrors {
 public:
  [[noreturn]] void NoMap(unsigned long long location) const override { ThrowInternal(location, kBTreeMapNotRead); }
  void BlankRecord(unsigned long long) const override {}
  [[noreturn]] void NoRoom(unsigned long long) const override { throw; }
  [[noreturn]] void TooLarge(unsigned long long location, unsigned long long bits) const override {
    ThrowDamage<CorruptNode>(location, "B-tree node map", kDamageSingle, kDamageNoOffset, "%llu bits", bits);
  }
  [[noreturn]] void NotCounted(unsigned long long location) const override {
    ThrowInternal(location, kBTreeMapNotCounted);
  }
  [[noreturn]] void PastMap(unsigned long long location, std::uint32_t node, std::uint32_t bits) const override {
    ThrowDamage<CorruptNode>(location, "B-tree node", node, kDamageNoOffset, "past the node map's %u bits",
                             static_cast<unsigned int>(bits));
  }
  [[noreturn]] void TakenTwice(unsigned long long location, std::uint32_t node) const override {
    ThrowDamage<CorruptNode>(location, "B-tree node", node, kDamageNoOffset, "in use already");
  }
  [[noreturn]] void PastBytes(unsigned long long location, std::uint32_t index, std::uint32_t bits) const override {
    ThrowDamage<CorruptNode>(location, "B-tree node map", kDamageSingle, kDamageNoOffset, "byte %u past its %u bits",
                             static_cast<unsigned int>(index), static_cast<unsigned int>(bits));
  }
};

} }  // namespace btree_records_cpp

const BTreeMapErrors& EditorMapErrors() {
  static const btree_records_cpp::EditorMapFaults faults;
  return faults;
}

BTreeMap::BTreeMap(const BTreeMapErrors& errors, std::uint32_t count) : m_errors(&errors) {
  if (count == 0) return;
  try {
    bits.Init(count, 0);
  } catch (const Common::Error&) {
    errors.NoRoom(COMMON_LOCATION);
  }
  m_present = true;
}

void BTreeMap::Increase(const unsigned char* mapRecord, unsigned int length, unsigned int node) {
  if (mapRecord == nullptr) m_errors->BlankRecord(COMMON_LOCATION);
  const unsigned long long oldBits = bits.Count();
  const unsigned long long newBits = oldBits + 8ull * length;
  // Node numbers are 32-bit: a longer map names nodes no tree has.
  if (newBits > 0xFFFFFFF0ull) m_errors->TooLarge(COMMON_LOCATION, newBits);
  const unsigned long long oldBytes = oldBits / 8;
  Bitmap grown;
  try {
    grown.Init(newBits, 0);
    if (oldBytes != 0) std::memcpy(grown.Bits(), bits.Bits(), oldBytes);
    if (mapRecord != nullptr)
      for (unsigned int i = 0; i < length; ++i) grown.Bits()[oldBytes + i] = ReverseBits(mapRecord[i]);
    try {
      m_nodes.reserve(m_nodes.size() + 1);
      m_firstBits.reserve(m_firstBits.size() + 1);
    } catch (const std::bad_alloc&) {
      throw NotEnoughMemory(COMMON_LOCATION);
    }
  } catch (const Common::Error&) {
    m_errors->NoRoom(COMMON_LOCATION);
  }
  m_nodes.push_back(node);
  m_firstBits.push_back(static_cast<std::uint32_t>(oldBits));
  std::swap(grown, bits);
  m_present = true;
  m_counted = false;
}

void BTreeMap::Store(unsigned long long firstByte, unsigned int length, unsigned char* out) const {
  if (firstByte * 8 + 8ull * length > bits.Count()) Bitmap::InvalidBitmapIndex();
  for (unsigned int i = 0; i < length; ++i) out[i] = ReverseBits(bits.Bits()[firstByte + i]);
}

unsigned int BTreeMap::Holder(unsigned int i) const {
  if (i >= m_nodes.size()) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
  return m_nodes[i];
}

bool BTreeMap::IsHolder(unsigned int node) const {
  return std::find(m_nodes.begin(), m_nodes.end(), node) != m_nodes.end();
}

void BTreeMap::Initialize() {
  if (!m_present) m_errors->NoMap(COMMON_LOCATION);
  std::uint32_t used = 0;
  for (unsigned long long i = 0; i < bits.Count(); ++i)
    if (bits.Get(i)) ++used;
  m_used = used;
  m_counted = true;
}

void BTreeMap::Require() const {
  if (!m_present) m_errors->NoMap(COMMON_LOCATION);
  if (!m_counted) m_errors->NotCounted(COMMON_LOCATION);
}

void BTreeMap::RequireNode(std::uint32_t node) const {
  Require();
  if (node >= bits.Count()) m_errors->PastMap(COMMON_LOCATION, node, BitCount());
}

bool BTreeMap::operator[](std::uint32_t node) const {
  RequireNode(node);
  return bits.Get(node);
}

std::uint32_t BTreeMap::FindZeroBelow(std::uint32_t limit) const {
  Require();
  const unsigned long long end = std::min<unsigned long long>(limit, bits.Count());
  const unsigned long long zero = bits.FindZero(0, 0, end);
  return zero < end ? static_cast<std::uint32_t>(zero) : 0xFFFFFFFF;
}

std::uint32_t BTreeMap::ClearBitsBelow(std::uint32_t limit) const {
  Require();
  limit = std::min(limit, BitCount());
  std::uint32_t clear = 0;
  for (std::uint32_t i = 0; i < limit; ++i)
    if (!bits.Get(i)) ++clear;
  return clear;
}

void BTreeMap::SetInBTreeMap(std::uint32_t node, bool value) {
  RequireNode(node);
  const bool was = bits.Get(node);
  if (value && was) m_errors->TakenTwice(COMMON_LOCATION, node);
  bits.Set(node, value);
  if (value != was) m_used = value ? m_used + 1 : m_used - 1;
  modified = true;
}

std::uint32_t BTreeMap::Count() const {
  Require();
  return m_used;
}

std::uint32_t BTreeMap::BitCount() const {
  if (!m_present) m_errors->NoMap(COMMON_LOCATION);
  return static_cast<std::uint32_t>(bits.Count());
}

const unsigned char* BTreeMap::BTreeMapRawData() const {
  Require();
  const std::uint32_t bytes = (BitCount() + 7u) / 8u;
  m_diskBytes.resize(bytes);
  for (std::uint32_t i = 0; i < bytes; ++i) m_diskBytes[i] = ReverseBits(bits.Bits()[i]);
  return m_diskBytes.data();
}

unsigned char BTreeMap::DiskByte(std::uint32_t index) const {
  Require();
  if (index >= (BitCount() + 7u) / 8u) m_errors->PastBytes(COMMON_LOCATION, index, BitCount());
  return ReverseBits(bits.Bits()[index]);
}

}  // namespace resizer::hfsplus

KESTROM_HFSPLUS_POINTER_ARRAY(, unsigned short, ::resizer::hfsplus::FreePointers, ::resizer::hfsplus::MemoryBuffer);
KESTROM_HFSPLUS_DATA_POOL(, unsigned int, ::resizer::hfsplus::PositionAndLength);
KESTROM_HFSPLUS_POINTER_ARRAY(, unsigned char, ::resizer::hfsplus::FreePointers, ::resizer::hfsplus::RecordBufferArray);
