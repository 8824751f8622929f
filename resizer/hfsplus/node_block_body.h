#pragma once

// The one body of a B-tree node image that both HFS+ editors edit in place
// (this folder's and the mounted volume's of file/filesys/hfsplus): the
// borrowed buffer, the descriptor, the records packed from byte 14, the
// offset table from the node's end backwards and the free space between,
// with record insertion and deletion over the shared record arithmetic
// (node_image.h). The body derives from the views it is given (tree_views.h,
// each over the side's record rules); what differs between the editors is
// the `Side` policy:
//   Node                      the side's node class, derived from this body
//   Queue, Records(q)         the side's record queue and the shared body of it
//   WithQueueRoom(f)          runs f, turning want of memory into the side's error
//   kFreshIsModified          whether a node InitializeAs built must be written
//   [[noreturn]] hooks        NullBuffer(), NoBuffer(), NotLoaded(),
//                             NoRecord(node, i), BadOffset(node),
//                             FreeSpaceDamage(node), BadKind(node, kind),
//                             BadPosition(node, i, count), NoRoom(node, size):
//                             each side's own words and codes.
// The image stays big-endian. A node read from disk is outside input: the
// owner's loader checks the layout (::hfsplus::NodeLayoutValid) before it
// sets `m_loaded`, so nothing here reads outside the buffer.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/endian.h"
#include "common/fs_formats/hfsplus_format.h"
#include "resizer/hfsplus/node_image.h"
#include "resizer/hfsplus/tree_views.h"

namespace resizer::hfsplus {

template <class Side, class... Views>
class NodeBlockBody : public Views... {
 public:
  using Index = RecordIndex;
  using Node = typename Side::Node;
  static constexpr std::uint16_t kDescriptorBytes = 14;
  static constexpr std::uint16_t kNoOverflow = 0xFFFF;

  explicit NodeBlockBody(std::uint16_t nodeSize) : m_size(nodeSize) {}
  NodeBlockBody(const NodeBlockBody&) = delete;
  NodeBlockBody& operator=(const NodeBlockBody&) = delete;
  ~NodeBlockBody() override {
    ReleaseBuffer();
    m_size = 0;
  }

  // Takes a buffer of node-size bytes (zeroed here); the node is not loaded.
  void SetBuffer(unsigned char* buffer) {
    if (buffer == nullptr) Side::NullBuffer();
    ReleaseBuffer();
    m_buffer = buffer;
    std::memset(m_buffer, 0, m_size);
  }
  void ReleaseBuffer() {
    if (m_buffer != nullptr) std::memset(m_buffer, 0, m_size);
    m_buffer = nullptr;
    m_loaded = false;
  }
  bool HasBuffer() const { return m_buffer != nullptr; }
  unsigned char* RawData() {
    if (m_buffer == nullptr) Side::NoBuffer();
    return m_buffer;
  }
  std::uint16_t NodeSize() const { return m_size; }
  bool IsLoaded() const { return m_loaded; }

  ::hfsplus::tBTNodeDescriptor* NodeDescriptor() override {
    Require();
    return reinterpret_cast<::hfsplus::tBTNodeDescriptor*>(m_buffer);
  }
  bool IsModified() const override { return m_modified; }
  void SetAsModified(bool modified = true) override { m_modified = modified; }
  std::uint16_t NumRecords() override {
    Require();
    return Common::LoadBE16(m_buffer + offsetof(::hfsplus::tBTNodeDescriptor, numRecords));
  }
  std::uint32_t NextNodeIndex() override {
    Require();
    return Common::LoadBE32(m_buffer + offsetof(::hfsplus::tBTNodeDescriptor, fLink));
  }
  std::uint32_t PrevNodeIndex() {
    Require();
    return Common::LoadBE32(m_buffer + offsetof(::hfsplus::tBTNodeDescriptor, bLink));
  }
  bool IsEmpty() { return NumRecords() == 0; }

  unsigned char* NodeRecord(Index i) override {
    if (i >= NumRecords()) Side::NoRecord(Self(), i);
    const std::uint16_t at = OffsetAt(i);
    if (at < kDescriptorBytes || at >= m_size) Side::BadOffset(Self());
    return m_buffer + at;
  }
  std::uint16_t NodeRecordLength(Index i) override {
    if (i >= NumRecords()) Side::NoRecord(Self(), i);
    const std::uint16_t begin = OffsetAt(i);
    const std::uint16_t end = OffsetAt(i + 1u);
    if (end < begin || end > m_size) Side::BadOffset(Self());
    return static_cast<std::uint16_t>(end - begin);
  }
  unsigned char* NodeRecordOffsetReference(Index i) {
    if (i >= NumRecords()) Side::NoRecord(Self(), i);
    return m_buffer + m_size - 2u * (i + 1u);
  }
  unsigned char* FreeSpaceOffsetReference() { return m_buffer + m_size - 2u * (NumRecords() + 1u); }
  unsigned char* FreeSpaceBegin() {
    const std::uint16_t at = OffsetAt(NumRecords());
    if (at > m_size) Side::BadOffset(Self());
    return m_buffer + at;
  }
  std::uint16_t FreeSpaceSize() override {
    Require();
    const int free = NodeFreeBytes({m_buffer, m_size});
    if (free < 0) Side::FreeSpaceDamage(Self());
    return static_cast<std::uint16_t>(free);
  }
  // Whether a record of `length` bytes fits as the node is.
  bool HasRoomFor(unsigned int length) { return RecordFitsIn(FreeSpaceSize(), length); }

  void InitializeAs(signed char kind, std::uint32_t backward, std::uint32_t forward, unsigned char height) {
    if (m_buffer == nullptr) Side::NoBuffer();
    if (kind < kLeafNode || kind > kMapNode) Side::BadKind(Self(), kind);
    InitializeNodeImage({m_buffer, m_size}, kind, backward, forward, height);
    m_loaded = true;
    if (Side::kFreshIsModified) m_modified = true;
  }

  // Appends the queued records in order while the next one fits.
  void AddRecord(typename Side::Queue& records) {
    Require();
    // A changed image must reach the disk before its buffer is lent again.
    if (AppendQueuedRecords({m_buffer, m_size}, Side::Records(records))) m_modified = true;
  }
  // Inserts the queued records from `position` (below the count); the
  // records they push out stay queued behind them.
  void InsertRecord(unsigned int position, typename Side::Queue& records) {
    Require();
    const unsigned int count = NumRecords();
    if (position >= count) Side::BadPosition(Self(), position, count);
    if (Side::WithQueueRoom(
            [&] { return InsertQueuedRecords({m_buffer, m_size}, position, Side::Records(records)); }))
      m_modified = true;
  }
  void DeleteRecord(unsigned int i) {
    Require();
    if (!RemoveNodeRecord({m_buffer, m_size}, i)) Side::BadPosition(Self(), i, NumRecords());
    m_modified = true;
  }
  // The first record that must leave for a record of `size` bytes to fit
  // (the last one when it fits as the node is); kNoOverflow for an empty node.
  std::uint16_t CalculateOverflowBegin(unsigned int size) {
    const unsigned int count = NumRecords();
    if (count == 0) return kNoOverflow;
    const unsigned int first = NodeOverflowBegin({m_buffer, m_size}, 0, size);
    if (first == kNoRoomInNode) Side::NoRoom(Self(), size);
    // A record that fits as the node is would overflow from the last one.
    return static_cast<std::uint16_t>(std::min(first, count - 1u));
  }
  bool IsWeMayInsertRecordOfSizeInPosition(unsigned int position, unsigned int size) {
    const unsigned int count = NumRecords();
    return NodeOverflowBegin({m_buffer, m_size}, std::min(position, count), size) != kNoRoomInNode;
  }

 protected:
  // The side's own node, which its hooks name in their words.
  const Node& Self() const { return static_cast<const Node&>(*this); }
  void Require() const {
    if (m_buffer == nullptr) Side::NoBuffer();
    if (!m_loaded) Side::NotLoaded();
  }
  std::uint16_t OffsetAt(unsigned int slot) const { return Common::LoadBE16(m_buffer + m_size - 2u * (slot + 1u)); }

  unsigned char* m_buffer = nullptr;
  std::uint16_t m_size = 0;
  bool m_modified = false;
  bool m_loaded = false;
};

}  // namespace resizer::hfsplus
