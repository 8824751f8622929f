#include "file/filesys/hfsplus/hfsplus_btree_node.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_pool.h"
#include "resizer/hfsplus/btree_node.h"

namespace hfsplus {

namespace hfsplus_btree_node_cpp { namespace {

[[noreturn]] void ThrowNotFound(unsigned long long location) {
  throw Common::Error(location, File::kNotFound, TEXT_FILE_NOT_FOUND);
}

// The key part of record i: 2 + key length, even; past the record is damage.
template <typename View>
std::uint16_t NamedKeyPart(const View& node, unsigned int i, unsigned char* record, std::uint16_t recordLength) {
  if (recordLength < 2) ThrowCorrupted(COMMON_LOCATION, node.DamageKind(), node.DamageNumber(), "record %u of %u bytes", i, static_cast<unsigned int>(recordLength));
  const unsigned int part = (2u + Common::LoadBE16(record) + 1u) & ~1u;
  if (part > recordLength) ThrowCorrupted(COMMON_LOCATION, node.DamageKind(), node.DamageNumber(), "record %u: a key of %u bytes past its %u", i, part, static_cast<unsigned int>(recordLength));
  return static_cast<std::uint16_t>(part);
}

} }  // namespace hfsplus_btree_node_cpp

// ---- views ----

tBTHeaderRec& DriverNodeBlock::HeaderRecord() {
  if (NodeRecordLength(0) < sizeof(tBTHeaderRec)) ThrowCorrupted(COMMON_LOCATION, DamageKind(), DamageNumber(), "a header record of %u bytes", static_cast<unsigned int>(NodeRecordLength(0)));
  return *reinterpret_cast<tBTHeaderRec*>(NodeRecord(0));
}

using ExtentsRules = DriverTreeRules<resizer::hfsplus::ExtentsTree>;
using CatalogRules = DriverTreeRules<resizer::hfsplus::CatalogTree>;
using AttributesRules = DriverTreeRules<resizer::hfsplus::AttributesTree>;

std::uint16_t ExtentsRules::KeyPartLength(View& v, RecordIndex i) {
  if (v.NodeRecordLength(i) < kExtentKeyBytes) ThrowCorrupted(COMMON_LOCATION, v.DamageKind(), v.DamageNumber(), "record %u of %u bytes, shorter than its key", i, static_cast<unsigned int>(v.NodeRecordLength(i)));
  return kExtentKeyBytes;
}
std::uint16_t CatalogRules::KeyPartLength(View& v, RecordIndex i) { return hfsplus_btree_node_cpp::NamedKeyPart(v, i, v.NodeRecord(i), v.NodeRecordLength(i)); }
std::uint16_t CatalogRules::FirstKeyLength(View& v) {
  hfsplus_btree_node_cpp::NamedKeyPart(v, 0, v.NodeRecord(0), v.NodeRecordLength(0));
  return static_cast<std::uint16_t>(2 + Common::LoadBE16(v.NodeRecord(0)));
}
std::uint16_t AttributesRules::KeyPartLength(View& v, RecordIndex i) { return hfsplus_btree_node_cpp::NamedKeyPart(v, i, v.NodeRecord(i), v.NodeRecordLength(i)); }
std::uint16_t AttributesRules::FirstKeyLength(View& v) {
  hfsplus_btree_node_cpp::NamedKeyPart(v, 0, v.NodeRecord(0), v.NodeRecordLength(0));
  return static_cast<std::uint16_t>(2 + Common::LoadBE16(v.NodeRecord(0)));
}

template <class Tree>
std::uint32_t DriverTreeRecords<Tree>::IndexData(View& v, RecordIndex i) {
  const std::uint16_t part = v.KeyPartLength(i);
  if (v.NodeRecordLength(i) < part + 4u) ThrowCorrupted(COMMON_LOCATION, v.DamageKind(), v.DamageNumber(), "index record %u without its child", i);
  return Common::LoadBE32(v.NodeRecord(i) + part);
}
template struct DriverTreeRecords<resizer::hfsplus::ExtentsTree>;
template struct DriverTreeRecords<resizer::hfsplus::CatalogTree>;
template struct DriverTreeRecords<resizer::hfsplus::AttributesTree>;

std::uint16_t ExtentsRules::DataLength(View& v, RecordIndex i) {
  return static_cast<std::uint16_t>(v.NodeRecordLength(i) - v.KeyPartLength(i));
}

std::uint16_t CatalogRules::DataLength(View& v, RecordIndex i) {
  const std::uint16_t part = v.KeyPartLength(i);
  const std::uint16_t length = static_cast<std::uint16_t>(v.NodeRecordLength(i) - part);
  if (length < 2) ThrowCorrupted(COMMON_LOCATION, v.DamageKind(), v.DamageNumber(), "record %u: %u bytes after its key", i, static_cast<unsigned int>(length));
  const std::uint16_t type = Common::LoadBE16(v.NodeRecord(i) + part);
  if (type < 1 || type > 4) ThrowCorrupted(COMMON_LOCATION, v.DamageKind(), v.DamageNumber(), "record %u: record type %u", i, static_cast<unsigned int>(type));
  return length;
}

std::uint16_t AttributesRules::DataLength(View& v, RecordIndex i) {
  const std::uint16_t part = v.KeyPartLength(i);
  const std::uint16_t length = static_cast<std::uint16_t>(v.NodeRecordLength(i) - part);
  if (length < 4) ThrowCorrupted(COMMON_LOCATION, v.DamageKind(), v.DamageNumber(), "record %u: %u bytes after its key", i, static_cast<unsigned int>(length));
  const unsigned char* data = v.NodeRecord(i) + part;
  const std::uint32_t type = Common::LoadBE32(data);
  if (type == kAttrInlineData) {
    if (length < 16) ThrowCorrupted(COMMON_LOCATION, v.DamageKind(), v.DamageNumber(), "record %u: inline data of %u bytes", i, static_cast<unsigned int>(length));
    return (Common::LoadBE32(data + 12) & 1u) ? static_cast<std::uint16_t>(length - 1) : length;
  }
  if (type == kAttrForkData || type == kAttrExtents) return length;
  ThrowCorrupted(COMMON_LOCATION, v.DamageKind(), v.DamageNumber(), "record %u: record type 0x%x", i, static_cast<unsigned int>(type));
}

// ---- node ----

void DriverNodeSide::NullBuffer() { ThrowUnsupported(COMMON_LOCATION); }
void DriverNodeSide::NoBuffer() { ThrowUnsupported(COMMON_LOCATION); }
void DriverNodeSide::NotLoaded() { ThrowUnsupported(COMMON_LOCATION); }
void DriverNodeSide::NoRecord(const DriverNodeBlock&, unsigned int) { hfsplus_btree_node_cpp::ThrowNotFound(COMMON_LOCATION); }
void DriverNodeSide::BadOffset(const DriverNodeBlock& node) {
  ThrowCorrupted(COMMON_LOCATION, node.DamageKind(), node.DamageNumber(), "record offsets past the node");
}
void DriverNodeSide::FreeSpaceDamage(const DriverNodeBlock& node) {
  ThrowCorrupted(COMMON_LOCATION, node.DamageKind(), node.DamageNumber(), "records past its free space");
}
void DriverNodeSide::BadKind(const DriverNodeBlock& node, signed char kind) {
  ThrowCorrupted(COMMON_LOCATION, node.DamageKind(), node.DamageNumber(), "node kind %d", static_cast<int>(kind));
}
void DriverNodeSide::BadPosition(const DriverNodeBlock& node, unsigned int i, unsigned int count) {
  ThrowCorrupted(COMMON_LOCATION, node.DamageKind(), node.DamageNumber(), "record %u of %u", i, count);
}
void DriverNodeSide::NoRoom(const DriverNodeBlock& node, unsigned int size) {
  ThrowCorrupted(COMMON_LOCATION, node.DamageKind(), node.DamageNumber(), "no records hold %u bytes", size);
}

bool DriverNodeBlock::IsLayoutValid(const unsigned char* bytes, std::uint16_t nodeSize) {
  return bytes != nullptr && NodeLayoutValid(std::span<const unsigned char>(bytes, nodeSize));
}

void DriverNodeBlock::SetLoaded(const char* kind, unsigned long long number) {
  if (!m_buffer) ThrowUnsupported(COMMON_LOCATION);
  m_loaded = false;
  m_damageKind = kind != nullptr ? kind : "B-tree node";
  m_damageNumber = number;
  if (!IsLayoutValid(m_buffer, m_size))
    ThrowCorrupted(COMMON_LOCATION, kind, number, "%u record offsets out of order or past the node",
                   static_cast<unsigned int>(Common::LoadBE16(m_buffer + 10)));
  const signed char type = static_cast<signed char>(m_buffer[8]);
  if (type < kLeafNodeKind || type > kMapNodeKind) ThrowCorrupted(COMMON_LOCATION, kind, number, "node kind %d", type);
  m_loaded = true;
}

void DriverNodeBlock::SetLoadedFresh() {
  if (!m_buffer) ThrowUnsupported(COMMON_LOCATION);
  m_loaded = true;
}

void DriverNodeBlock::SetForwardLink(std::uint32_t link) {
  Require();
  Common::StoreBE32(m_buffer, link);
  if (m_description) m_description->SetForwardLink(link);
}

void DriverNodeBlock::SetBackwardLink(std::uint32_t link) {
  Require();
  Common::StoreBE32(m_buffer + 4, link);
  if (m_description) m_description->SetBackwardLink(link);
}

NodeDescriptionType& DriverNodeBlock::NodeDescription() {
  if (!m_description) ThrowCorrupted(COMMON_LOCATION, DamageKind(), DamageNumber(), "no description");
  return *m_description;
}

// ---- record buffers ----

namespace hfsplus_btree_node_cpp { namespace {

class DriverQueueFaults final : public resizer::hfsplus::RecordQueueErrors {
 public:
  [[noreturn]] void NoSlots(unsigned long long location) const override { ThrowUnsupported(location); }
  [[noreturn]] void Full(unsigned long long location) const override { ThrowOutOfMemory(location); }
  [[noreturn]] void NoRoom(unsigned long long location) const override { ThrowOutOfMemory(location); }
  [[noreturn]] void Past(unsigned long long location, const char* what, unsigned int index, unsigned int count) const override {
    ThrowCorrupted(location, "record queue", File::kSingle, "%s %u of %u", what, index, count);
  }
  [[noreturn]] void TooManyLevels(unsigned long long location) const override {
    ThrowCorrupted(location, "record queue", File::kSingle, "more than 127 levels");
  }
};

} }  // namespace hfsplus_btree_node_cpp

const resizer::hfsplus::RecordQueueErrors& DriverQueueErrors() {
  static const hfsplus_btree_node_cpp::DriverQueueFaults faults;
  return faults;
}

// ---- cache ----

void DriverCacheSide::NoSlots() { ThrowUnsupported(COMMON_LOCATION); }
void DriverCacheSide::OutOfMemory() {
  throw Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
}
void DriverCacheSide::BadIndex() { ThrowUnsupported(COMMON_LOCATION); }
void DriverCacheSide::Shrinks() { ThrowUnsupported(COMMON_LOCATION); }
void DriverCacheSide::Missing(std::uint32_t node) {
  ThrowCorrupted(COMMON_LOCATION, "node cache", File::kSingle, "no place for node %u", static_cast<unsigned int>(node));
}
void DriverCacheSide::Modified(std::uint32_t node) {
  ThrowCorrupted(COMMON_LOCATION, "node cache", File::kSingle, "node %u evicted while changed",
                 static_cast<unsigned int>(node));
}
void DriverCacheSide::EmptyEntry(std::uint32_t node, unsigned int entry) {
  ThrowCorrupted(COMMON_LOCATION, "node cache", File::kSingle, "no node %u in entry %u", static_cast<unsigned int>(node),
                 entry);
}

}  // namespace hfsplus
