#pragma once

// The small values both HFS+ B-tree editors pass around (this folder's and
// the mounted volume's of file/filesys/hfsplus): a record's place, a view of
// a record buffer, what a tree keeps of a node outside its buffer, a key
// with its node and a node's lowest and highest key. One definition each, so that what one
// editor hands the other needs no conversion; the fields serve the imaging
// code, the accessors the driver's.

#include <cstdint>

#include "common/fs_formats/hfsplus_format.h"

namespace resizer::hfsplus {

// A record's node and index; (0xFFFFFFFF, 0xFFFF) is no position.
struct RecordPosition {
  static constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;
  static constexpr std::uint16_t kNoIndex = 0xFFFFu;

  virtual ~RecordPosition() = default;
  RecordPosition() = default;
  RecordPosition(std::uint32_t n, std::uint16_t r) : nodeIndex(n), recordIndex(r) {}
  RecordPosition(const RecordPosition&) = default;
  RecordPosition& operator=(const RecordPosition&) = default;

  bool IsAbsent() const { return nodeIndex == kNoNode && recordIndex == kNoIndex; }
  bool IsNone() const { return IsAbsent(); }
  std::uint32_t Node() const { return nodeIndex; }
  std::uint16_t Index() const { return recordIndex; }
  bool operator==(const RecordPosition& o) const { return nodeIndex == o.nodeIndex && recordIndex == o.recordIndex; }
  bool operator!=(const RecordPosition& o) const { return !(*this == o); }

  std::uint32_t nodeIndex = kNoNode;
  std::uint16_t recordIndex = kNoIndex;
};

// A view of one record buffer; owns nothing.
struct PointerAndLength {
  virtual ~PointerAndLength() = default;
  PointerAndLength() = default;
  PointerAndLength(unsigned char* p, std::uint16_t n) : pointer(p), length(n) {}
  PointerAndLength(const PointerAndLength&) = default;
  PointerAndLength& operator=(const PointerAndLength&) = default;

  unsigned char* Pointer() const { return pointer; }
  std::uint16_t Length() const { return length; }

  unsigned char* pointer = nullptr;
  std::uint16_t length = 0;
};

// What a tree keeps of a node outside its buffer, from its descriptor.
struct NodeBlockDescription {
  virtual ~NodeBlockDescription() = default;
  NodeBlockDescription() = default;
  NodeBlockDescription(std::uint32_t node, const ::hfsplus::tBTNodeDescriptor& descriptor)
      : nodeIndex(node), fLink(descriptor.fLink.Get()), bLink(descriptor.bLink.Get()), kind(descriptor.kind),
        height(descriptor.height) {}
  NodeBlockDescription(const NodeBlockDescription&) = default;
  NodeBlockDescription& operator=(const NodeBlockDescription&) = default;

  std::uint32_t Node() const { return nodeIndex; }
  std::uint32_t ForwardLink() const { return fLink; }
  std::uint32_t BackwardLink() const { return bLink; }
  signed char Kind() const { return kind; }
  unsigned char Height() const { return height; }
  void SetForwardLink(std::uint32_t link) { fLink = link; }
  void SetBackwardLink(std::uint32_t link) { bLink = link; }

  std::uint32_t nodeIndex = 0;
  std::uint32_t fLink = 0;
  std::uint32_t bLink = 0;
  signed char kind = 0;
  unsigned char height = 0;
};

// A key and the node it leads to (the child of an index record; none
// otherwise), over either editor's key class `K`.
template <class K>
struct KeyAndNodeIndexRecordOf {
  static constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

  virtual ~KeyAndNodeIndexRecordOf() = default;
  KeyAndNodeIndexRecordOf() = default;
  KeyAndNodeIndexRecordOf(const K& k, std::uint32_t n) : key(k), nodeIndex(n) {}
  KeyAndNodeIndexRecordOf(const KeyAndNodeIndexRecordOf&) = default;
  KeyAndNodeIndexRecordOf& operator=(const KeyAndNodeIndexRecordOf&) = default;

  const K& Key() const { return key; }
  std::uint32_t Node() const { return nodeIndex; }

  K key;
  std::uint32_t nodeIndex = kNoNode;
};

// The lowest and highest key of a node.
template <typename R>
struct NodeKeyLimits {
  virtual ~NodeKeyLimits() = default;
  NodeKeyLimits() = default;
  NodeKeyLimits(const R& lowest, const R& highest) : lower(lowest), upper(highest) {}
  NodeKeyLimits(const NodeKeyLimits&) = default;
  NodeKeyLimits& operator=(const NodeKeyLimits&) = default;

  const R& Lowest() const { return lower; }
  const R& Highest() const { return upper; }
  void SetLowest(const R& r) { lower = r; }
  void SetHighest(const R& r) { upper = r; }

  R lower;
  R upper;
};

// What a tree keeps of a node outside its buffer, with the node's key
// limits in the editor's key class `K`.
template <class K>
struct NodeDescriptionOf : NodeBlockDescription {
  using NodeBlockDescription::NodeBlockDescription;
  NodeDescriptionOf() = default;

  const NodeKeyLimits<KeyAndNodeIndexRecordOf<K>>& KeyLimits() const { return keyLimits; }
  NodeKeyLimits<KeyAndNodeIndexRecordOf<K>>& KeyLimits() { return keyLimits; }

  NodeKeyLimits<KeyAndNodeIndexRecordOf<K>> keyLimits;
};

}  // namespace resizer::hfsplus
