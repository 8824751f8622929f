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

RecordBufferArray::RecordBufferArray(unsigned short slots, unsigned short bytes)
    : slotSize(bytes), slotsPerBuffer(slots), memoryBuffers(8), records(8) {
  if (slots == 0 || bytes == 0) ThrowInternal(COMMON_LOCATION, kBufferHasNoFreeSpace);
  usedSlots.Init(slots, 0);
  memoryBuffers.Add(CheckAllocated(new (std::nothrow) MemoryBuffer(slots, bytes)));
}

unsigned char* RecordBufferArray::Slot(const PositionAndLength& entry) {
  if (entry.position.array >= memoryBuffers.Count() || entry.position.item >= slotsPerBuffer ||
      entry.length > slotSize)
    ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
  return (*memoryBuffers[entry.position.array])[entry.position.item];
}

ArrayAndItemIndexPair<unsigned short, unsigned short> RecordBufferArray::CalculatePosition(unsigned int slot) const {
  const unsigned int b = slot / slotsPerBuffer;
  if (b >= memoryBuffers.Count()) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
  return {static_cast<unsigned short>(b), static_cast<unsigned short>(slot % slotsPerBuffer)};
}

void RecordBufferArray::Add(const unsigned char* data, unsigned short length) { Insert(static_cast<unsigned short>(std::min<unsigned int>(recordCount, 0xFFFFu)), data, length); }

void RecordBufferArray::Insert(unsigned short index, const unsigned char* data, unsigned short length) {
  if (index > recordCount) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
  if (length > slotSize) ThrowInternal(COMMON_LOCATION, kBufferHasNoFreeSpace);
  // Only 16-bit indexes reach a record, so more are never taken.
  if (recordCount >= 0xFFFFu) ThrowInternal(COMMON_LOCATION, kBufferHasNoFreeSpace);
  unsigned long long s = usedSlots.FindZero(0, 0, usedSlots.Count());
  if (s == ~0ull) {
    if (memoryBuffers.Count() == 0xFFFFu ||
        (static_cast<unsigned long long>(memoryBuffers.Count()) + 1) * slotsPerBuffer > 0xFFFFFFFFull)
      ThrowInternal(COMMON_LOCATION, kBufferHasNoFreeSpace);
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
  usedSlots.Set(s, true);
  ++recordCount;
}

PointerAndLength RecordBufferArray::operator[](unsigned short index) {
  if (index >= recordCount) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
  const PositionAndLength entry = records.At(index);
  return PointerAndLength(Slot(entry), entry.length);
}

void RecordBufferArray::Delete(unsigned short index) {
  if (index >= recordCount) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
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

RecordBufferTree::RecordBufferTree(signed char count, unsigned short slots, unsigned short bytes)
    : levels(8), slotsPerBuffer(slots), slotSize(bytes) {
  for (signed char i = 0; i < count; ++i) AddLevel();
}

void RecordBufferTree::AddLevel() {
  if (levelCount == 127) ThrowInternal(COMMON_LOCATION, kBufferHasNoFreeSpace);
  auto* level = CheckAllocated(new (std::nothrow) RecordBufferArray(slotsPerBuffer, slotSize));
  try {
    levels.Add(level);
  } catch (...) {
    delete level;
    throw;
  }
  ++levelCount;
}

RecordBufferArray& RecordBufferTree::operator[](unsigned char level) {
  if (static_cast<int>(level) >= levelCount) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
  return *levels[level];
}

void RecordBufferTree::Delete(unsigned char level) {
  if (static_cast<int>(level) >= levelCount) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
  levels.Delete(level);
  --levelCount;
}

void BTreeMap::Increase(const unsigned char* mapRecord, unsigned int length, unsigned int node) {
  const unsigned long long oldBytes = bits.Count() / 8;
  Bitmap grown;
  grown.Init(bits.Count() + 8ull * length, 0);
  if (oldBytes != 0) std::memcpy(grown.Bits(), bits.Bits(), oldBytes);
  if (mapRecord != nullptr)
    for (unsigned int i = 0; i < length; ++i) grown.Bits()[oldBytes + i] = ReverseBits(mapRecord[i]);
  auto* holder = CheckAllocated(new (std::nothrow) unsigned int(node));
  try {
    holders.Add(holder);
  } catch (...) {
    delete holder;
    throw;
  }
  std::swap(grown, bits);
}

void BTreeMap::Store(unsigned long long firstByte, unsigned int length, unsigned char* out) const {
  if (firstByte * 8 + 8ull * length > bits.Count()) Bitmap::InvalidBitmapIndex();
  for (unsigned int i = 0; i < length; ++i) out[i] = ReverseBits(bits.Bits()[firstByte + i]);
}

bool BTreeMap::IsHolder(unsigned int node) {
  for (unsigned int i = 0; i < holders.Count(); ++i)
    if (*holders[i] == node) return true;
  return false;
}

}  // namespace resizer::hfsplus

KESTROM_HFSPLUS_POINTER_ARRAY(, unsigned short, ::resizer::hfsplus::FreePointers, ::resizer::hfsplus::MemoryBuffer);
KESTROM_HFSPLUS_DATA_POOL(, unsigned int, ::resizer::hfsplus::PositionAndLength);
KESTROM_HFSPLUS_POINTER_ARRAY(, unsigned char, ::resizer::hfsplus::FreePointers, ::resizer::hfsplus::RecordBufferArray);
KESTROM_HFSPLUS_POINTER_ARRAY(, unsigned int, ::resizer::hfsplus::FreePointers, unsigned int);
