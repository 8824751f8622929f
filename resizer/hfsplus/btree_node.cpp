#include "resizer/hfsplus/btree_node.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>

#include "resizer/errors.h"
#include "resizer/hfsplus/btree_keys.h"
#include "resizer/hfsplus/fs_hfsplus.h"

namespace resizer::hfsplus {

namespace btree_node_cpp { namespace {

constexpr unsigned short kDescriptorBytes = static_cast<unsigned short>(sizeof(::hfsplus::tBTNodeDescriptor));

template <typename T>
T KeyStruct(const SpecialFileWithBTreeKey& k) {
  T out{};
  std::memcpy(&out, k.Bytes(), std::min<std::size_t>(sizeof(T), k.Size()));
  return out;
}

int Sign(int r) { return r < 0 ? -1 : (r > 0 ? 1 : 0); }

} }  // namespace btree_node_cpp

void EditorKeyWords::BadStoredKey(StoredKeyKind, StoredKeyFault, std::span<const unsigned char>) {
  ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
}
void EditorKeyWords::BadKeyRoom() { ThrowInternal(COMMON_LOCATION, kInvalidRecordKey); }
void EditorKeyWords::LongCatalogName(std::uint32_t, unsigned int) { ThrowInternal(COMMON_LOCATION, kInvalidRecordKey); }

int Compare(const CatalogFileKey& a, const CatalogFileKey& b) {
  const auto ka = btree_node_cpp::KeyStruct<::hfsplus::tHFSPlusCatalogKey>(a);
  const auto kb = btree_node_cpp::KeyStruct<::hfsplus::tHFSPlusCatalogKey>(b);
  return btree_node_cpp::Sign(a.compareType == ::hfsplus::kCompareBinary ? HFSPlusProcessor::CatalogKeyCompareCaseSensitive(ka, kb)
                                                         : HFSPlusProcessor::CatalogKeyCompareCaseInsensitive(ka, kb));
}
bool operator<(const CatalogFileKey& a, const CatalogFileKey& b) { return Compare(a, b) < 0; }
bool operator>(const CatalogFileKey& a, const CatalogFileKey& b) { return Compare(a, b) > 0; }
bool operator==(const CatalogFileKey& a, const CatalogFileKey& b) { return Compare(a, b) == 0; }
bool operator!=(const CatalogFileKey& a, const CatalogFileKey& b) { return Compare(a, b) != 0; }

int Compare(const AttributeFileKey& a, const AttributeFileKey& b) {
  return btree_node_cpp::Sign(HFSPlusProcessor::AttributeKeyCompare(btree_node_cpp::KeyStruct<::hfsplus::tHFSPlusAttributeKey>(a),
                                                    btree_node_cpp::KeyStruct<::hfsplus::tHFSPlusAttributeKey>(b)));
}
bool operator<(const AttributeFileKey& a, const AttributeFileKey& b) { return Compare(a, b) < 0; }
bool operator>(const AttributeFileKey& a, const AttributeFileKey& b) { return Compare(a, b) > 0; }
bool operator==(const AttributeFileKey& a, const AttributeFileKey& b) { return Compare(a, b) == 0; }
bool operator!=(const AttributeFileKey& a, const AttributeFileKey& b) { return Compare(a, b) != 0; }

namespace btree_node_cpp { namespace {

// k + 2 of a record's key, checked against the record, and that rounded up
// to even: where the data starts.
unsigned short StoredKeySize(const unsigned char* record, unsigned short length) {
  if (length < 2) ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
  const unsigned int size = Common::LoadBE16(record) + 2u;
  if (size > length) ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
  return static_cast<unsigned short>(size);
}
unsigned short PaddedKeySize(const unsigned char* record, unsigned short length) {
  const unsigned int size = StoredKeySize(record, length);
  return static_cast<unsigned short>(size + (size & 1u));
}

} }  // namespace btree_node_cpp

using CatalogRules = EditorTreeRules<CatalogTree>;
using ExtentsRules = EditorTreeRules<ExtentsTree>;
using AttributesRules = EditorTreeRules<AttributesTree>;

unsigned char* CatalogRules::IndexData(View& v, RecordIndex index) {
  // The index view has no record lengths; EditorNodeBlock's callers check the
  // key against the record (EditorNodeBlock::DataOffset).
  unsigned char* r = v.NodeRecord(index);
  const unsigned int size = Common::LoadBE16(r) + 2u;
  return r + size + (size & 1u);
}
unsigned char* CatalogRules::LeafData(View& v, RecordIndex index) {
  return v.NodeRecord(index) + btree_node_cpp::PaddedKeySize(v.NodeRecord(index), v.NodeRecordLength(index));
}
std::uint16_t CatalogRules::DataLength(View& v, RecordIndex index) {
  return static_cast<unsigned short>(v.NodeRecordLength(index) - btree_node_cpp::PaddedKeySize(v.NodeRecord(index), v.NodeRecordLength(index)));
}
std::uint16_t CatalogRules::FirstKeyLength(View& v) { return btree_node_cpp::StoredKeySize(v.NodeRecord(0), v.NodeRecordLength(0)); }
std::uint16_t ExtentsRules::DataLength(View& v, RecordIndex index) {
  const unsigned short length = v.NodeRecordLength(index);
  if (length < ::hfsplus::kExtentKeyBytes) ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
  return static_cast<unsigned short>(length - ::hfsplus::kExtentKeyBytes);
}
std::uint16_t AttributesRules::FirstKeyLength(View& v) { return btree_node_cpp::StoredKeySize(v.NodeRecord(0), v.NodeRecordLength(0)); }
unsigned char* AttributesRules::LeafData(View& v, RecordIndex index) {
  return v.NodeRecord(index) + btree_node_cpp::PaddedKeySize(v.NodeRecord(index), v.NodeRecordLength(index));
}
std::uint16_t AttributesRules::DataLength(View& v, RecordIndex index) {
  return static_cast<unsigned short>(v.NodeRecordLength(index) - btree_node_cpp::PaddedKeySize(v.NodeRecord(index), v.NodeRecordLength(index)));
}

void EditorNodeSide::NullBuffer() { ThrowInternal(COMMON_LOCATION, kPointerHasNullValue); }
void EditorNodeSide::NoBuffer() { ThrowInternal(COMMON_LOCATION, kNodeBufferNotSet); }
void EditorNodeSide::NotLoaded() { ThrowInternal(COMMON_LOCATION, kNodeNotLoaded); }
void EditorNodeSide::NoRecord(const EditorNodeBlock&, unsigned int) { ThrowInternal(COMMON_LOCATION, kInvalidRecordOffset); }
void EditorNodeSide::BadOffset(const EditorNodeBlock& node) { node.ThrowDamaged("BTree node content is corrupted: a record offset"); }
void EditorNodeSide::FreeSpaceDamage(const EditorNodeBlock& node) { node.ThrowDamaged("BTree node content is corrupted: its free space"); }
void EditorNodeSide::BadKind(const EditorNodeBlock&, signed char) { ThrowInternal(COMMON_LOCATION, kInvalidNodeKind); }
void EditorNodeSide::BadPosition(const EditorNodeBlock&, unsigned int, unsigned int) {
  ThrowInternal(COMMON_LOCATION, kInvalidRecordOffset);
}
void EditorNodeSide::NoRoom(const EditorNodeBlock&, unsigned int) { ThrowInternal(COMMON_LOCATION, kInvalidRecord); }

void EditorNodeBlock::CheckLoaded(const char* kind, unsigned long long number, unsigned long long offset) {
  if (m_buffer == nullptr) ThrowInternal(COMMON_LOCATION, kNodeBufferNotSet);
  m_damageKind = kind;
  m_damageNumber = number;
  m_damageOffset = offset;
  // A node read from disk: the codec's layout check (the table fits behind
  // the descriptor, offsets strictly ascend from 14 and end before the
  // table), so that every length computed from them is that of bytes in
  // the node.
  if (m_size < 512 || m_size % 2 != 0)
    ThrowDamage<CorruptNode>(COMMON_LOCATION, kind, number, offset, "%s: a node of %u bytes", kDamagedNodeContent,
                             static_cast<unsigned int>(m_size));
  const signed char nodeKind = static_cast<signed char>(m_buffer[offsetof(::hfsplus::tBTNodeDescriptor, kind)]);
  if (nodeKind < kLeafNode || nodeKind > kMapNode)
    ThrowDamage<CorruptNode>(COMMON_LOCATION, kind, number, offset, "%s: kind %d", kDamagedNodeContent, nodeKind);
  if (!::hfsplus::NodeLayoutValid(std::span<const unsigned char>(m_buffer, m_size)))
    ThrowDamage<CorruptNode>(COMMON_LOCATION, kind, number, offset, "%s: the record offsets", kDamagedNodeContent);
  m_loaded = true;
}

void EditorNodeBlock::ThrowDamaged(const char* what) const {
  ThrowDamage<CorruptNode>(COMMON_LOCATION, m_damageKind, m_damageNumber, m_damageOffset, "%s", what);
}

bool DropDeletedRoot(::hfsplus::tBTHeaderRec& header, std::uint32_t node, signed char kind) {
  const std::uint32_t first = header.firstLeafNode.Get();
  const std::uint32_t last = header.lastLeafNode.Get();
  if (kind == kIndexNode && first == last) {
    header.rootNode.Set(first);
    header.treeDepth.Set(first != 0 ? 1 : 0);
    return true;
  }
  if (kind == kLeafNode && first == node && last == node) {
    header.treeDepth.Set(0);
    header.rootNode.Set(0);
    header.leafRecords.Set(0);
    header.firstLeafNode.Set(0);
    header.lastLeafNode.Set(0);
    return true;
  }
  return false;
}

bool RemoveNodeRecord(std::span<unsigned char> node, unsigned int index) {
  unsigned char* const bytes = node.data();
  const std::size_t size = node.size();
  const unsigned int n = Common::LoadBE16(bytes + offsetof(::hfsplus::tBTNodeDescriptor, numRecords));
  if (index >= n) return false;
  const auto offset = [&](unsigned int slot) -> unsigned int { return Common::LoadBE16(bytes + size - 2u * (slot + 1u)); };
  const auto setOffset = [&](unsigned int slot, unsigned int value) {
    Common::StoreBE16(bytes + size - 2u * (slot + 1u), static_cast<std::uint16_t>(value));
  };
  const unsigned int start = offset(index);
  const unsigned int length = offset(index + 1u) - start;
  const unsigned int end = offset(n);
  std::memmove(bytes + start, bytes + start + length, end - start - length);
  std::memset(bytes + end - length, 0, length);
  for (unsigned int slot = index + 1u; slot < n; ++slot) setOffset(slot, offset(slot + 1u) - length);
  setOffset(n, 0);
  Common::StoreBE16(bytes + offsetof(::hfsplus::tBTNodeDescriptor, numRecords), static_cast<std::uint16_t>(n - 1));
  return true;
}

namespace btree_node_cpp { namespace {

// Offset table access on a node image: slot 0 sits in the last two bytes.
unsigned int SlotOffset(std::span<const unsigned char> node, unsigned int slot) {
  return Common::LoadBE16(node.data() + node.size() - 2u * (slot + 1u));
}
void SetSlotOffset(std::span<unsigned char> node, unsigned int slot, unsigned int value) {
  Common::StoreBE16(node.data() + node.size() - 2u * (slot + 1u), static_cast<std::uint16_t>(value));
}
unsigned int RecordCount(std::span<const unsigned char> node) {
  return Common::LoadBE16(node.data() + offsetof(::hfsplus::tBTNodeDescriptor, numRecords));
}
void SetRecordCount(std::span<unsigned char> node, unsigned int count) {
  Common::StoreBE16(node.data() + offsetof(::hfsplus::tBTNodeDescriptor, numRecords), static_cast<std::uint16_t>(count));
}

// Drops records `from`.. of the node, zeroing their bytes and offsets.
void CutNodeTail(std::span<unsigned char> node, unsigned int from) {
  const unsigned int n = RecordCount(node);
  const unsigned int start = SlotOffset(node, from);
  const unsigned int end = SlotOffset(node, n);
  std::memset(node.data() + start, 0, end - start);
  for (unsigned int slot = from + 1u; slot <= n; ++slot) SetSlotOffset(node, slot, 0);
  SetRecordCount(node, from);
}

// Places one record at `position` (at most the count) of a node it fits in.
void PlaceRecord(std::span<unsigned char> node, unsigned int position, const unsigned char* data, unsigned int length) {
  const unsigned int n = RecordCount(node);
  const unsigned int start = SlotOffset(node, position);
  const unsigned int end = SlotOffset(node, n);
  std::memmove(node.data() + start + length, node.data() + start, end - start);
  std::memcpy(node.data() + start, data, length);
  for (unsigned int slot = n + 1u; slot > position; --slot) SetSlotOffset(node, slot, SlotOffset(node, slot - 1u) + length);
  SetRecordCount(node, n + 1u);
}

} }  // namespace btree_node_cpp

bool LayNodeRecord(std::span<unsigned char> out, const unsigned char* key, unsigned int keyLength,
                   const unsigned char* data, unsigned int dataLength) {
  if (out.data() == nullptr || out.size() < NodeRecordBytes(keyLength, dataLength)) return false;
  std::memset(out.data(), 0, out.size());
  if (keyLength != 0) std::memcpy(out.data(), key, keyLength);
  if (dataLength != 0) std::memcpy(out.data() + ((keyLength + 1u) & ~1u), data, dataLength);
  return true;
}

int NodeFreeBytes(std::span<const unsigned char> node) {
  if (node.size() < btree_node_cpp::kDescriptorBytes + 2u) return -1;
  const long long n = btree_node_cpp::RecordCount(node);
  // A count whose table would not fit the node reads no offset at all.
  if (btree_node_cpp::kDescriptorBytes + 2 * (n + 1) > static_cast<long long>(node.size())) return -1;
  const long long free = static_cast<long long>(node.size()) - (2 * n + 2 + btree_node_cpp::SlotOffset(node, static_cast<unsigned int>(n)));
  return free < 0 ? -1 : static_cast<int>(free);
}

void InitializeNodeImage(std::span<unsigned char> node, signed char kind, std::uint32_t bLink, std::uint32_t fLink,
                         unsigned char height) {
  std::memset(node.data(), 0, node.size());
  auto* descriptor = reinterpret_cast<::hfsplus::tBTNodeDescriptor*>(node.data());
  descriptor->fLink.Set(fLink);
  descriptor->bLink.Set(bLink);
  descriptor->kind = kind;
  descriptor->height = height;
  descriptor->numRecords.Set(0);
  btree_node_cpp::SetSlotOffset(node, 0, btree_node_cpp::kDescriptorBytes);
}

void InitializeMapNodeImage(std::span<unsigned char> node, std::uint32_t bLink) {
  InitializeNodeImage(node, kMapNode, bLink, 0, 0);
  btree_node_cpp::SetRecordCount(node, 1);
  btree_node_cpp::SetSlotOffset(node, 1, btree_node_cpp::kDescriptorBytes + MapNodeRecordBytes(static_cast<unsigned int>(node.size())));
}

unsigned int NodeOverflowBegin(std::span<const unsigned char> node, unsigned int position, unsigned int length) {
  const unsigned int n = btree_node_cpp::RecordCount(node);
  const int free = NodeFreeBytes(node);
  if (free < 0 || position > n) return kNoRoomInNode;
  // Each record that leaves frees its bytes and its offset entry.
  unsigned long long room = static_cast<unsigned int>(free);
  if (length + 2ull <= room) return n;
  for (unsigned int first = n; first-- > position;) {
    room += btree_node_cpp::SlotOffset(node, first + 1u) - btree_node_cpp::SlotOffset(node, first) + 2u;
    if (length + 2ull <= room) return first;
  }
  return kNoRoomInNode;
}

bool AppendQueuedRecords(std::span<unsigned char> node, RecordBufferArray& queue) {
  bool placed = false;
  while (queue.Count() != 0) {
    const PointerAndLength r = queue[0];
    const int free = NodeFreeBytes(node);
    if (free < 0 || !RecordFitsIn(static_cast<unsigned int>(free), r.length)) break;
    btree_node_cpp::PlaceRecord(node, btree_node_cpp::RecordCount(node), r.pointer, r.length);
    queue.Delete(0);
    placed = true;
  }
  return placed;
}

bool InsertQueuedRecords(std::span<unsigned char> node, unsigned int position, RecordBufferArray& queue) {
  bool placed = false;
  // Only the records queued on entry are inserted; what they push out stays
  // queued for the caller.
  for (unsigned int stillToInsert = queue.Count(); stillToInsert != 0; --stillToInsert, ++position) {
    const unsigned int n = btree_node_cpp::RecordCount(node);
    if (position >= n) break;
    const PointerAndLength r = queue[0];
    const unsigned int first = NodeOverflowBegin(node, position, r.length);
    if (first == kNoRoomInNode) break;
    if (first < n) {
      unsigned int queued = 0;
      try {
        for (unsigned int i = first; i < n; ++i, ++queued) {
          const unsigned int at = btree_node_cpp::SlotOffset(node, i);
          queue.Insert(static_cast<unsigned short>(stillToInsert + queued), node.data() + at,
                       static_cast<unsigned short>(btree_node_cpp::SlotOffset(node, i + 1u) - at));
        }
      } catch (...) {
        while (queued-- > 0) queue.Delete(static_cast<unsigned short>(stillToInsert + queued));
        throw;
      }
      btree_node_cpp::CutNodeTail(node, first);
    }
    const PointerAndLength again = queue[0];
    btree_node_cpp::PlaceRecord(node, position, again.pointer, again.length);
    queue.Delete(0);
    placed = true;
  }
  return placed;
}

unsigned short EditorNodeBlock::KeySize(unsigned short index) {
  const unsigned short length = NodeRecordLength(index);
  if (length < 2) ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
  const unsigned int size = Common::LoadBE16(NodeRecord(index)) + 2u;
  if (size > length) ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
  return static_cast<unsigned short>(size);
}

unsigned short EditorNodeBlock::DataOffset(unsigned short index) {
  const unsigned int size = KeySize(index);
  return static_cast<unsigned short>(size + (size & 1u));
}

}  // namespace resizer::hfsplus
