#include "file/filesys/hfsplus/hfsplus_btree_file.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "resizer/hfsplus/btree_search.h"

namespace hfsplus {

namespace hfsplus_btree_file_cpp { namespace {

[[noreturn]] void ThrowReadOnlyFile(unsigned long long location) {
  throw Common::Error(location, File::kReadOnly, TEXT_FILE_READONLY);
}
[[noreturn]] void ThrowDiskFull(unsigned long long location) {
  throw Common::Error(location, File::kDiskFull, TEXT_FILE_DISK_FULL);
}
[[noreturn]] void ThrowNotFound(unsigned long long location) {
  throw Common::Error(location, File::kNotFound, TEXT_FILE_NOT_FOUND);
}

// A node one level below its parent: leaves at height 1, index nodes above.
bool HeightKindIsSound(signed char kind, unsigned char height, unsigned int level) {
  if (height != level) return false;
  return level == 1 ? kind == kLeafNodeKind : kind == kIndexNodeKind;
}

} }  // namespace hfsplus_btree_file_cpp

// ---- SpecialFileWithBTree ----

SpecialFileWithBTree::SpecialFileWithBTree(unsigned int fileId, HFSPlusDriver* driver, HFSPlusJournalBase* journal,
                                           HFSPlusReplayItemsMap* remap, HFSPlusVolumeHeader* header,
                                           AllocationFile* allocation, std::uint16_t nodeSize,
                                           unsigned char cacheCapacity, std::uint16_t maxKeyLength,
                                           std::uint16_t maxDataLength)
    : SpecialFile(fileId, driver, journal, header, remap),
      DriverBTree(nodeSize, cacheCapacity, maxKeyLength, maxDataLength),
      m_allocation(allocation) {
  if (allocation == nullptr || nodeSize < 512 || nodeSize > 32768 || (nodeSize & (nodeSize - 1)) != 0)
    ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "a node size of %u", static_cast<unsigned int>(nodeSize));
}

const char* SpecialFileWithBTree::NodeKind() const {
  switch (FileId()) {
    case kExtentsFileId: return "extents node";
    case kCatalogFileId: return "catalog node";
    case kAttributesFileId: return "attributes node";
    default: return "B-tree node";
  }
}

void SpecialFileWithBTree::Require() const {
  if (!IsProperlyInitialized()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "the tree not set up");
}

void SpecialFileWithBTree::RequireWritable() const {
  if (m_driver->IsReadOnly()) hfsplus_btree_file_cpp::ThrowReadOnlyFile(COMMON_LOCATION);
  Require();
}

void SpecialFileWithBTree::Open() {
  Require();
  DriverNodeBlock& header = HeaderNode();
  unsigned long done = 0;
  if (static_cast<unsigned long long>(Size()) < DriverBTree::NodeSize()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "a file of %lld bytes for its header node", static_cast<long long>(Size()));
  SpecialFile::Read(header.RawData(), 0, DriverBTree::NodeSize(), done);
  if (done != DriverBTree::NodeSize()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "read %lu bytes of the header node", done);
  if (IsNodeDescriptorInvalid(*reinterpret_cast<const tBTNodeDescriptor*>(header.RawData())) ||
      IsNodeSizeInvalid(header.RawData() + DriverNodeBlock::kDescriptorBytes))
    ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "descriptor or node size");
  header.SetLoaded(NodeKind(), 0);
  const tBTHeaderRec& record = HeaderRecord();
  if (record.nodeSize.Get() != DriverBTree::NodeSize() || record.treeDepth.Get() > kMaxDepth) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "node size %u, depth %u", static_cast<unsigned int>(record.nodeSize.Get()), static_cast<unsigned int>(record.treeDepth.Get()));
  const std::uint32_t total = record.totalNodes.Get();
  // The nodes must lie inside the fork, and the free count inside the nodes.
  if (total == 0 || static_cast<unsigned long long>(total) * DriverBTree::NodeSize() > static_cast<unsigned long long>(Size()) ||
      record.freeNodes.Get() >= total)
    ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "%u nodes, %u free, for a file of %lld bytes", total, static_cast<unsigned int>(record.freeNodes.Get()), static_cast<long long>(Size()));
  SetTotalNodes(total);
}

unsigned int SpecialFileWithBTree::BlocksPerNode() const {
  const unsigned int block = Header()->BlockSize();
  if (block == 0) ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "block size 0");
  const unsigned int per = DriverBTree::NodeSize() / block;
  return per == 0 ? 1 : per;
}

void SpecialFileWithBTree::SetDirty() {
  m_allocation->SetDirty();
  SpecialFile::SetDirty();
}

void SpecialFileWithBTree::LoadNode(std::uint32_t node, DriverNodeBlock& block) {
  Require();
  if (node >= TotalNodes()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "past the tree's %u nodes", TotalNodes());
  unsigned long done = 0;
  SpecialFile::Read(block.RawData(), static_cast<long long>(node) * DriverBTree::NodeSize(), DriverBTree::NodeSize(), done);
  if (done != DriverBTree::NodeSize()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "read %lu bytes", done);
  block.SetLoaded(NodeKind(), node);
  if (node == 0) return;
  if (!block.HasDescription())
    block.SetDescription(std::make_unique<NodeDescriptionType>(node, *block.NodeDescriptor()));
  InitNodeDescription(&block);
}

void SpecialFileWithBTree::FlushNode(std::uint32_t node, DriverNodeBlock& block) {
  Require();
  if (node >= TotalNodes() || !block.HasBuffer()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "past the tree's %u nodes or without a buffer", TotalNodes());
  unsigned long done = 0;
  SpecialFile::Write(block.RawData(), static_cast<long long>(node) * DriverBTree::NodeSize(), DriverBTree::NodeSize(), done);
  if (done != DriverBTree::NodeSize()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "wrote %lu bytes", done);
  block.SetAsModified(false);
}

void SpecialFileWithBTree::WriteModifiedNodes() {
  const bool readOnly = m_driver->IsReadOnly();
  for (unsigned int e = 0; e < Cache().CachedNodesSize(); ++e) {
    std::uint32_t node = 0;
    DriverNodeBlock& block = Cache().CachedNodeByIndex(e, node);
    if (!block.IsModified() || !block.HasBuffer()) continue;
    if (readOnly)
      block.SetAsModified(false);
    else
      FlushNode(node, block);
  }
  if (HeaderNode().IsModified()) {
    if (readOnly)
      HeaderNode().SetAsModified(false);
    else
      FlushNode(0, HeaderNode());
  }
  Map().SetModified(false);
}

bool SpecialFileWithBTree::HasChangedNodes() {
  if (!Cache().IsInitialized()) return false;
  if (HeaderNode().IsModified()) return true;
  for (unsigned int e = 0; e < Cache().CachedNodesSize(); ++e) {
    std::uint32_t node = 0;
    if (Cache().CachedNodeByIndex(e, node).IsModified()) return true;
  }
  return false;
}

void SpecialFileWithBTree::Flush() {
  if (m_driver->IsReadOnly()) {
    if (Cache().IsInitialized()) WriteModifiedNodes();
    m_dirty = false;
    return;
  }
  if (Cache().IsInitialized()) WriteModifiedNodes();
  if (!IsDirty() && AreasToFlush().empty()) return;
  SpecialFile::Flush();
}

std::uint32_t SpecialFileWithBTree::ChildOf(std::uint32_t node, unsigned int i) {
  DriverNodeBlock& block = Node(node);
  if (block.NodeDescriptor()->kind != kIndexNodeKind || i >= block.NumRecords()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "record %u of a non-index node asked for a child", i);
  const unsigned char* record = block.NodeRecord(i);
  const std::uint16_t length = block.NodeRecordLength(i);
  if (length < 2) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "record %u of %u bytes", i, static_cast<unsigned int>(length));
  const std::uint16_t keyPart = KeyPartOf(record);
  if (static_cast<unsigned int>(keyPart) + 4 > length) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "record %u: a key of %u bytes in a %u-byte record", i, static_cast<unsigned int>(keyPart), static_cast<unsigned int>(length));
  return Common::LoadBE32(record + keyPart);
}

std::uint16_t SpecialFileWithBTree::KeyBytesIn(DriverNodeBlock& block, unsigned int i) const {
  // A key length from disk may claim more than its record holds; the key
  // class refuses a key longer than the bytes it is given.
  return std::min(KeyLengthOf(block.NodeRecord(i)), block.NodeRecordLength(i));
}

std::uint16_t SpecialFileWithBTree::KeyLengthAt(std::uint32_t node, unsigned int index) {
  DriverNodeBlock& block = Node(node);
  if (index >= block.NumRecords()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "record %u of %u", index, static_cast<unsigned int>(block.NumRecords()));
  return KeyBytesIn(block, index);
}

void SpecialFileWithBTree::CheckChild(std::uint32_t child, unsigned int level) {
  if (child == 0 || child >= TotalNodes()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), child, "a child past the tree's %u nodes", TotalNodes());
  DriverNodeBlock& block = Node(child);
  if (!hfsplus_btree_file_cpp::HeightKindIsSound(block.NodeDescriptor()->kind, block.NodeDescriptor()->height, level))
    ThrowCorrupted(COMMON_LOCATION, NodeKind(), child, "kind %d at height %u where height %u was due", static_cast<int>(block.NodeDescriptor()->kind), static_cast<unsigned int>(block.NodeDescriptor()->height), level);
}

void SpecialFileWithBTree::AllocateNewUnusedNodesBunch() {
  RequireWritable();
  const unsigned int blockSize = Header()->BlockSize();
  const std::uint32_t oldTotal = TotalNodes();
  const unsigned int oldBlocks = Extents().TotalBlocks();
  // The nodes must reach the cached sectors before the file may move.
  WriteModifiedNodes();
  if (!m_allocation->Allocate(*this)) {
    DriverExtentList old;
    old = Extents();
    const DriverExtentList& moved = m_allocation->DefragmentAndAllocate(*this);
    if (moved.ExtentCount() == 0) hfsplus_btree_file_cpp::ThrowDiskFull(COMMON_LOCATION);
    if (FileId() == kExtentsFileId && moved.ExtentCount() > 8) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "the extents file moved into %u extents", moved.ExtentCount());
    // The old blocks move one at a time (a node may span several blocks, a
    // block several nodes), in fork order.
    for (unsigned int b = 0; b < oldBlocks; ++b) {
      const BlockArea from = old.ExtractExtentPartByBlockIndex(b);
      const BlockArea to = moved.ExtractExtentPartByBlockIndex(b);
      if (from.IsEmpty() || to.IsEmpty()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "node block %u not moved", b);
      Move(AreaInSectorsFor(BlockArea(from.First(), from.First())), AreaInSectorsFor(BlockArea(to.First(), to.First())));
    }
    // Sectors set aside under their old places are nothing of this file now.
    Extents() = moved;
  }
  tHFSPlusForkData& fork = DataFork();
  const unsigned long long bytes = static_cast<unsigned long long>(Extents().TotalBlocks()) * blockSize;
  const unsigned long long nodes = bytes / DriverBTree::NodeSize();
  if (nodes <= oldTotal || nodes > 0xFFFFFFFFull) hfsplus_btree_file_cpp::ThrowDiskFull(COMMON_LOCATION);
  const std::uint32_t total = static_cast<std::uint32_t>(nodes);
  fork.logicalSize.Set(bytes);
  fork.totalBlocks.Set(Extents().TotalBlocks());
  const tHFSPlusExtentRecord& first = Extents().ExtentRecordByIndex(0);
  fork.extents = first;
  IncreaseTotalNodes(total);
  tBTHeaderRec& header = HeaderRecord();
  header.totalNodes.Set(total);
  header.freeNodes.Set(header.freeNodes.Get() + (total - oldTotal));
  HeaderNode().SetAsModified();
  if (Extents().ExtentCount() > 8) SaveOverflowExtents();
  SetDirty();
}

bool SpecialFileWithBTree::IsPositionContainsLastRecordOnHeight(const RecordPosition& position, unsigned char height) {
  Require();
  if (height < 1) ThrowCorrupted(COMMON_LOCATION, NodeKind(), position.Node(), "height %u", static_cast<unsigned int>(height));
  if (height > Depth() || position.IsNone()) return true;
  return position.Index() == Node(position.Node()).NumRecords();
}

bool SpecialFileWithBTree::IsBTreeNeedNewRoot() {
  Require();
  const std::uint32_t root = HeaderRecord().rootNode.Get();
  if (root == 0) return false;
  return NodeDescription(root).ForwardLink() != 0;
}

bool SpecialFileWithBTree::IsRootNodeHeightHasMoreThanOneNode() {
  Require();
  if (Depth() == 0) return false;
  return IsBTreeNeedNewRoot();
}

std::uint32_t SpecialFileWithBTree::LastNodeIndexForHeight(unsigned char height) {
  Require();
  const std::uint32_t depth = Depth();
  const std::uint32_t root = HeaderRecord().rootNode.Get();
  if (depth == 0 && root == 0) return 0;
  if (depth > kMaxDepth || root == 0 || root >= TotalNodes() || height < 1 || height > depth)
    ThrowCorrupted(COMMON_LOCATION, NodeKind(), root, "root of a tree of depth %u, asked for height %u", static_cast<unsigned int>(depth), static_cast<unsigned int>(height));
  std::uint32_t node = root;
  for (unsigned int level = depth; level > height; --level) {
    const unsigned int count = Node(node).NumRecords();
    if (count == 0) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "an index node without records");
    node = ChildOf(node, count - 1);
    CheckChild(node, level - 1);
  }
  return node;
}

void SpecialFileWithBTree::MakeRootNode(std::uint32_t newRoot, std::uint32_t firstOfLevel, RecordBufferArray& scratch) {
  RequireWritable();
  FillRootFromLevel(newRoot, firstOfLevel, scratch);
}

void SpecialFileWithBTree::InitNodeDescription(DriverNodeBlock* block) {
  if (block == nullptr || !block->HasDescription()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "a node without its description");
  const unsigned int count = block->NumRecords();
  if (count == 0) return;
  NodeDescriptionType& description = block->NodeDescription();
  const bool index = block->NodeDescriptor()->kind == kIndexNodeKind;
  auto limit = [&](unsigned int i) {
    std::uint32_t child = KeyAndNodeIndexRecord::kNoNode;
    const unsigned char* record = block->NodeRecord(i);
    const std::uint16_t length = block->NodeRecordLength(i);
    if (index) {
      const std::uint16_t keyPart = KeyPartOf(record);
      if (static_cast<unsigned int>(keyPart) + 4 > length) ThrowCorrupted(COMMON_LOCATION, block->DamageKind(), block->DamageNumber(), "record %u: a key of %u bytes in a record of %u", i, static_cast<unsigned int>(keyPart), static_cast<unsigned int>(length));
      child = Common::LoadBE32(record + keyPart);
    }
    return KeyAndNodeIndexRecord(KeyFrom(record, length), child);
  };
  description.KeyLimits().SetLowest(limit(0));
  description.KeyLimits().SetHighest(limit(count - 1));
}

void SpecialFileWithBTree::UpdateNodeKeyLimits(std::uint32_t node) {
  RequireWritable();
  DriverNodeBlock& block = Node(node);
  if (block.NumRecords() == 0) hfsplus_btree_file_cpp::ThrowNotFound(COMMON_LOCATION);
  if (block.NodeDescriptor()->kind == kIndexNodeKind) {
    InitNodeDescription(&block);
    return;
  }
  NodeDescriptionType& description = block.NodeDescription();
  const unsigned int last = block.NumRecords() - 1u;
  const std::uint32_t low = description.KeyLimits().Lowest().Node();
  const std::uint32_t high = description.KeyLimits().Highest().Node();
  description.KeyLimits().SetLowest(
      KeyAndNodeIndexRecord(KeyFrom(block.NodeRecord(0), block.NodeRecordLength(0)), low));
  description.KeyLimits().SetHighest(
      KeyAndNodeIndexRecord(KeyFrom(block.NodeRecord(last), block.NodeRecordLength(last)), high));
}

RecordPosition SpecialFileWithBTree::FindPositionByKey(const unsigned char* key, std::uint16_t keyLength,
                                                       unsigned char height) {
  Require();
  if (height < 1) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "a search at height %u", static_cast<unsigned int>(height));
  if (key == nullptr || keyLength < 2 || keyLength < 2u + Common::LoadBE16(key)) ThrowOutOfMemory(COMMON_LOCATION);
  const std::uint32_t depth = Depth();
  const std::uint32_t root = HeaderRecord().rootNode.Get();
  if (height > depth || root == 0) return {};
  if (depth > kMaxDepth || root >= TotalNodes()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), root, "root of a tree of depth %u and %u nodes", depth, TotalNodes());
  // The driver's side of the shared search: every node is checked as a
  // child of its level before it is read, a record's key is compared no
  // longer than its record, and the words are the driver's (an empty index
  // node is a record not found).
  struct DriverSide {
    SpecialFileWithBTree& tree;
    const unsigned char* key;
    std::uint16_t keyLength;
    std::uint32_t root;
    std::uint32_t here = 0;

    ::resizer::hfsplus::SearchedNode Visit(std::uint32_t node, unsigned int level) {
      tree.CheckChild(node, level);
      here = node;
      DriverNodeBlock& block = tree.Node(node);
      return {block.NodeDescriptor()->kind, block.NodeDescriptor()->height, block.NumRecords(),
              block.NextNodeIndex()};
    }
    int Compare(std::uint16_t record) {
      DriverNodeBlock& block = tree.Node(here);
      return tree.CompareKeys(block.NodeRecord(record), tree.KeyBytesIn(block, record), key, keyLength);
    }
    std::uint32_t Child(std::uint16_t record) { return tree.ChildOf(here, record); }
    [[noreturn]] void BadRoot(std::uint32_t node) {
      ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), node, "root of a tree of depth %u and %u nodes", tree.Depth(), tree.TotalNodes());
    }
    [[noreturn]] void BadChild(std::uint32_t, std::uint16_t, std::uint32_t child) {
      ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), child, "a child past the tree's %u nodes", tree.TotalNodes());
    }
    [[noreturn]] void BadIndexNode(std::uint32_t node, const ::resizer::hfsplus::SearchedNode& seen, unsigned int level) {
      if (seen.kind == kIndexNodeKind && seen.height == level) hfsplus_btree_file_cpp::ThrowNotFound(COMMON_LOCATION);
      BadLevelNode(node, seen, level);
    }
    [[noreturn]] void BadLevelNode(std::uint32_t node, const ::resizer::hfsplus::SearchedNode& seen, unsigned int level) {
      ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), node, "kind %d at height %u where height %u was due", static_cast<int>(seen.kind), seen.height, level);
    }
    [[noreturn]] void BadLink(std::uint32_t from, std::uint32_t next) {
      ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), from, "next node %u past the tree's %u nodes", next, tree.TotalNodes());
    }
    [[noreturn]] void LevelTooLong(std::uint32_t) {
      ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), root, "a level longer than the tree's %u nodes", tree.TotalNodes());
    }
  };
  DriverSide side{*this, key, keyLength, root};
  return ::resizer::hfsplus::FindLowerBound(side, root, depth, height, TotalNodes());
}

void SpecialFileWithBTree::CorrectIndexRecordsForNode(std::uint32_t node, unsigned char height,
                                                      const unsigned char* previousKey, std::uint16_t previousKeyLength) {
  if (m_driver->IsReadOnly()) hfsplus_btree_file_cpp::ThrowReadOnlyFile(COMMON_LOCATION);
  Require();
  if (previousKey == nullptr) ThrowUnsupported(COMMON_LOCATION);
  if (height < 1 || previousKeyLength < 2 || previousKeyLength < KeyLengthOf(previousKey)) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "a key of %u bytes at height %u", static_cast<unsigned int>(previousKeyLength), static_cast<unsigned int>(height));
  const std::vector<unsigned char> old(previousKey, previousKey + previousKeyLength);
  for (unsigned int h = height; h < Depth(); ++h) {
    const auto level = static_cast<unsigned char>(h + 1);
    const RecordPosition at = FindPositionByKey(old.data(), previousKeyLength, level);
    if (at.IsNone() || at.Index() >= Node(at.Node()).NumRecords()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "no parent record at height %u", static_cast<unsigned int>(level));
    if (ChildOf(at.Node(), at.Index()) != node) ThrowCorrupted(COMMON_LOCATION, NodeKind(), at.Node(), "record %u does not point at node %u", static_cast<unsigned int>(at.Index()), static_cast<unsigned int>(node));
    const std::vector<unsigned char> now(FirstKeyForNode(node), FirstKeyForNode(node) + FirstKeyLengthForNode(node));
    DriverNodeBlock& parent = Node(at.Node());
    const unsigned int index = at.Index();
    if (KeyLengthOf(parent.NodeRecord(index)) == now.size()) {
      std::memcpy(parent.NodeRecord(index), now.data(), now.size());
    } else {
      const std::uint16_t size = CalculateBufferSize(static_cast<std::uint16_t>(now.size()), 4);
      const std::uint16_t oldSize = parent.NodeRecordLength(index);
      unsigned char child[4];
      Common::StoreBE32(child, node);
      if (size <= oldSize || size - oldSize < parent.FreeSpaceSize()) {
        RecordBufferArray queue(8, 1024, DriverQueueErrors());
        queue.Add(size);
        MakeRecordInBuffer(queue[0].Pointer(), size, now.data(), static_cast<std::uint16_t>(now.size()), child, 4);
        parent.DeleteRecord(index);
        if (index < parent.NumRecords())
          parent.InsertRecord(index, queue);
        else
          parent.AddRecord(queue);
        if (queue.Count() != 0) ThrowCorrupted(COMMON_LOCATION, NodeKind(), at.Node(), "records left over after a key change");
      } else {
        // No room for the longer key: the record leaves its node and the
        // tree places it anew at its level.
        if (parent.NumRecords() < 2) ThrowCorrupted(COMMON_LOCATION, NodeKind(), at.Node(), "a key that does not fit a node of %u records", static_cast<unsigned int>(parent.NumRecords()));
        parent.DeleteRecord(index);
        parent.SetAsModified();
        const std::uint32_t parentNode = at.Node();
        UpdateNodeKeyLimits(parentNode);
        if (index == 0) CorrectIndexRecordsForNode(parentNode, level, old.data(), previousKeyLength);
        AddRecord(now.data(), static_cast<std::uint16_t>(now.size()), child, 4, level);
        SetDirty();
        return;
      }
    }
    Node(at.Node()).SetAsModified();
    UpdateNodeKeyLimits(at.Node());
    if (index != 0) break;
    node = at.Node();
  }
  SetDirty();
}

bool SpecialFileWithBTree::IsNodeFull(std::uint32_t node) {
  Require();
  DriverNodeBlock& block = Node(node);
  const signed char kind = block.NodeDescriptor()->kind;
  if (kind == kLeafNodeKind) return IsLeafFull(block);
  if (kind == kIndexNodeKind) return IsIndexFull(block);
  return true;
}

const unsigned char* SpecialFileWithBTree::FirstKeyForNode(std::uint32_t node) {
  Require();
  DriverNodeBlock& block = Node(node);
  if (block.NumRecords() == 0) hfsplus_btree_file_cpp::ThrowNotFound(COMMON_LOCATION);
  return block.NodeRecord(0);
}

std::uint16_t SpecialFileWithBTree::FirstKeyLengthForNode(std::uint32_t node) {
  Require();
  DriverNodeBlock& block = Node(node);
  if (block.NumRecords() == 0) hfsplus_btree_file_cpp::ThrowNotFound(COMMON_LOCATION);
  const std::uint16_t length = KeyLengthOf(block.NodeRecord(0));
  if (length > block.NodeRecordLength(0)) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "a first key of %u bytes in a record of %u", static_cast<unsigned int>(length), static_cast<unsigned int>(block.NodeRecordLength(0)));
  return length;
}

void SpecialFileWithBTree::ChangeKeyInBuffer(unsigned char* buffer, std::uint16_t bufferLength,
                                             const unsigned char* key) {
  if (bufferLength == 0 || key == nullptr || buffer == nullptr) return;
  const std::uint16_t keyLength = Common::LoadBE16(key);
  const auto bytes = static_cast<std::uint16_t>(2u + keyLength);
  if (keyLength == 0 || bytes == 0) return;
  if (bufferLength < bytes) ThrowOutOfMemory(COMMON_LOCATION);
  std::memmove(buffer, key, bytes);
}

void SpecialFileWithBTree::ChangeNodeIndexInBuffer(unsigned char* buffer, std::uint16_t bufferLength,
                                                   std::uint16_t offset, std::uint32_t node) {
  if (bufferLength == 0 || offset == 0 || buffer == nullptr) return;
  const unsigned int at = (offset + 1u) & ~1u;
  if (at + 4u > bufferLength) ThrowOutOfMemory(COMMON_LOCATION);
  Common::StoreBE32(buffer + at, node);
}

// ---- SpecialFileWithBTreeFactory ----

SpecialFileWithBTreeFactory::SpecialFileWithBTreeFactory(HFSPlusDriver* driver, HFSPlusJournalBase* journal,
                                                         HFSPlusReplayItemsMap* remap, HFSPlusVolumeHeader* header)
    : JournaledFileSystemObject(driver, journal, remap), m_header(header) {
  if (header == nullptr) ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "none given");
}

long long SpecialFileWithBTreeFactory::Size() { ThrowUnsupported(COMMON_LOCATION); }
void SpecialFileWithBTreeFactory::Read(void*, long long, unsigned long, unsigned long&) {
  ThrowUnsupported(COMMON_LOCATION);
}
void SpecialFileWithBTreeFactory::Write(const void*, long long, unsigned long, unsigned long&) {
  ThrowUnsupported(COMMON_LOCATION);
}
SectorArea SpecialFileWithBTreeFactory::AreaByOffset(long long) { ThrowUnsupported(COMMON_LOCATION); }
void SpecialFileWithBTreeFactory::Flush() {
  if (IsDirty()) JournaledFileSystemObject::Flush();
  m_dirty = false;
}

namespace hfsplus_btree_file_cpp { namespace {

// The first block of a fork as an object of its own, so that the header
// node is read through the same journaled path as every node.
class FirstBlock : public JournaledFileSystemObject {
 public:
  FirstBlock(HFSPlusDriver* driver, HFSPlusJournalBase* journal, HFSPlusReplayItemsMap* remap, SectorArea area,
             unsigned long long bytes)
      : JournaledFileSystemObject(driver, journal, remap), m_area(area), m_bytes(bytes) {}
  long long Size() override { return static_cast<long long>(m_bytes); }
  SectorArea AreaByOffset(long long offset) override {
    const unsigned long long sectorBytes = m_driver->GetSectorSize();
    const unsigned long long skip = static_cast<unsigned long long>(offset) / sectorBytes;
    if (offset < 0 || skip >= m_area.Length()) return {};
    return {m_area.First() + skip, m_area.Last()};
  }

 private:
  SectorArea m_area;
  unsigned long long m_bytes;
};

} }  // namespace hfsplus_btree_file_cpp

void SpecialFileWithBTreeFactory::ReadHeaderNode(unsigned char* destination, unsigned int length,
                                                 const tHFSPlusExtentDescriptor& first) {
  if (destination == nullptr || length == 0) ThrowUnsupported(COMMON_LOCATION);
  const unsigned int start = first.startBlock.Get();
  if (start == 0 || first.blockCount.Get() == 0) ThrowCorrupted(COMMON_LOCATION, "extent", start, "of %u blocks for a header node", static_cast<unsigned int>(first.blockCount.Get()));
  const unsigned long long blockBytes = m_header->BlockSize();
  const unsigned long long sectorBytes = m_driver->GetSectorSize();
  if (sectorBytes == 0 || blockBytes < sectorBytes || blockBytes % sectorBytes != 0) ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "block size %llu for sectors of %llu bytes", blockBytes, sectorBytes);
  if (start >= m_header->TotalBlocks()) ThrowCorrupted(COMMON_LOCATION, "extent", start, "past the volume's %u blocks", static_cast<unsigned int>(m_header->TotalBlocks()));
  const unsigned long long perBlock = blockBytes / sectorBytes;
  const SectorArea area(static_cast<unsigned long long>(start) * perBlock,
                        (static_cast<unsigned long long>(start) + 1) * perBlock - 1);
  if (area.Last() >= m_driver->SectorCount()) ThrowCorrupted(COMMON_LOCATION, "extent", start, "past the volume's %llu sectors", static_cast<unsigned long long>(m_driver->SectorCount()));
  if (length > blockBytes) throw Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
  hfsplus_btree_file_cpp::FirstBlock block(m_driver, m_journal, m_remap, area, blockBytes);
  unsigned long done = 0;
  block.Read(destination, 0, length, done);
  if (done != length) throw Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
}

std::uint16_t SpecialFileWithBTreeFactory::NodeSize() const {
  if (IsNodeDescriptorInvalid(*reinterpret_cast<const tBTNodeDescriptor*>(m_buffer)) ||
      IsNodeSizeInvalid(m_buffer + DriverNodeBlock::kDescriptorBytes))
    ThrowCorrupted(COMMON_LOCATION, "B-tree node", 0, "a header node's descriptor or node size");
  return Common::LoadBE16(m_buffer + DriverNodeBlock::kDescriptorBytes + 18);
}

std::uint16_t SpecialFileWithBTreeFactory::ReadNodeSize(const tHFSPlusExtentDescriptor& first) {
  std::memset(m_buffer, 0, sizeof m_buffer);
  ReadHeaderNode(m_buffer, sizeof m_buffer, first);
  return NodeSize();
}

std::unique_ptr<ExtentsOverflowFile> SpecialFileWithBTreeFactory::CreateExtentsOverflowFile(AllocationFile* allocation) {
  const std::uint16_t nodeSize = ReadNodeSize(m_header->Image().extentsFile.extents.extent[0]);
  return std::make_unique<ExtentsOverflowFile>(m_driver, m_journal, m_remap, m_header, allocation, nodeSize);
}

// ---- ExtentsOverflowFile ----

ExtentsOverflowFile::ExtentsOverflowFile(HFSPlusDriver* driver, HFSPlusJournalBase* journal,
                                         HFSPlusReplayItemsMap* remap, HFSPlusVolumeHeader* header,
                                         AllocationFile* allocation, std::uint16_t nodeSize)
    : SpecialFileWithBTree(kExtentsFileId, driver, journal, remap, header, allocation, nodeSize, kCacheCapacity,
                           kExtentKeyBytes, sizeof(tHFSPlusExtentRecord)) {
  m_fixedKeys = true;
  Open();
  LoadBTreeMap();
  driver->SetConsistent(HFSPlusDriver::kExtentsConsistent, true);
}

int ExtentsOverflowFile::CompareKeys(const unsigned char* a, std::uint16_t aLength, const unsigned char* b,
                                     std::uint16_t bLength) const {
  if (aLength < kExtentKeyBytes || bLength < kExtentKeyBytes) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "keys of %u and %u bytes", static_cast<unsigned int>(aLength), static_cast<unsigned int>(bLength));
  const ExtentsOverflowFileKey ka(std::span<const unsigned char>(a, kExtentKeyBytes));
  const ExtentsOverflowFileKey kb(std::span<const unsigned char>(b, kExtentKeyBytes));
  return ka < kb ? -1 : (kb < ka ? 1 : 0);
}

SpecialFileWithBTreeKey ExtentsOverflowFile::KeyFrom(const unsigned char* record, std::uint16_t recordLength) const {
  if (recordLength < kExtentKeyBytes) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "a record of %u bytes", static_cast<unsigned int>(recordLength));
  return ExtentsOverflowFileKey(std::span<const unsigned char>(record, kExtentKeyBytes));
}

bool ExtentsOverflowFile::IsLeafFull(DriverNodeBlock& block) {
  return static_cast<ExtentsOverflowFileLeafNode&>(block.AsExtents()).IsFull();
}
bool ExtentsOverflowFile::IsIndexFull(DriverNodeBlock& block) {
  return static_cast<ExtentsOverflowFileIndexNode&>(block.AsExtents()).IsFull();
}

namespace hfsplus_btree_file_cpp { namespace {

tHFSPlusExtentKey MakeKey(std::uint32_t fileId, unsigned char forkType, std::uint32_t start) {
  tHFSPlusExtentKey key{};
  key.keyLength.Set(kExtentKeyBytes - 2);
  key.forkType = forkType;
  key.pad = 0;
  key.fileID.Set(fileId);
  key.startBlock.Set(start);
  return key;
}

bool SameFork(const unsigned char* record, std::uint32_t fileId, unsigned char forkType) {
  return Common::LoadBE32(record + 4) == fileId && record[2] == forkType;
}

} }  // namespace hfsplus_btree_file_cpp

RecordPosition ExtentsOverflowFile::FindRecordPositionByFileID(std::uint32_t fileId, unsigned char forkType) {
  Require();
  const tHFSPlusExtentKey key = hfsplus_btree_file_cpp::MakeKey(fileId, forkType, 0);
  const RecordPosition at =
      FindPositionByKey(reinterpret_cast<const unsigned char*>(&key), kExtentKeyBytes, 1);
  if (at.IsNone()) return at;
  DriverNodeBlock& block = Node(at.Node());
  if (at.Index() >= block.NumRecords()) return {};
  if (block.NodeRecordLength(at.Index()) < kExtentKeyBytes || !hfsplus_btree_file_cpp::SameFork(block.NodeRecord(at.Index()), fileId, forkType))
    return {};
  return at;
}

template <class Visit>
void ExtentsOverflowFile::Collect(std::uint32_t fileId, unsigned char forkType, Visit&& visit) {
  RecordPosition at = FindRecordPositionByFileID(fileId, forkType);
  if (at.IsNone()) return;
  std::uint32_t node = at.Node();
  unsigned int i = at.Index();
  for (std::uint32_t steps = 0; steps < TotalNodes(); ++steps) {
    const unsigned int count = Node(node).NumRecords();
    for (; i < count; ++i) {
      DriverNodeBlock& block = Node(node);
      const unsigned char* record = block.NodeRecord(i);
      if (block.NodeRecordLength(i) < kExtentKeyBytes + sizeof(tHFSPlusExtentRecord))
        ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "record %u too short for an extent record", i);
      if (!hfsplus_btree_file_cpp::SameFork(record, fileId, forkType)) return;
      tHFSPlusExtentRecord extents{};
      std::memcpy(&extents, record + kExtentKeyBytes, sizeof extents);
      visit(Common::LoadBE32(record + 8), extents);
    }
    const std::uint32_t next = Node(node).NextNodeIndex();
    if (next == 0) return;
    if (next >= TotalNodes()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "next node %u past the tree's %u nodes", next, TotalNodes());
    DriverNodeBlock& following = Node(next);
    if (following.NodeDescriptor()->kind != kLeafNodeKind) ThrowCorrupted(COMMON_LOCATION, NodeKind(), next, "not a leaf after leaf %u", node);
    if (following.NumRecords() == 0 || !hfsplus_btree_file_cpp::SameFork(following.NodeRecord(0), fileId, forkType)) return;
    node = next;
    i = 0;
  }
  ThrowCorrupted(COMMON_LOCATION, NodeKind(), at.Node(), "a leaf level longer than the tree's %u nodes", TotalNodes());
}

void ExtentsOverflowFile::ExtentsForFile(std::uint32_t fileId, unsigned char forkType, DriverExtentList& list) {
  Require();
  if (fileId == kExtentsFileId) return;
  Collect(fileId, forkType, [&](std::uint32_t start, const tHFSPlusExtentRecord& extents) {
    if (start != list.TotalBlocks()) ThrowCorrupted(COMMON_LOCATION, "CNID", fileId, "fork 0x%02x: an overflow record at block %u after %u blocks", static_cast<unsigned int>(forkType), static_cast<unsigned int>(start), list.TotalBlocks());
    DriverExtentList::CheckAgainstVolume(extents.extent, 8, list.TotalBlocks(), Header()->TotalBlocks());
    list.Add(extents.extent, 8);
  });
}

void ExtentsOverflowFile::ExtentsForFile(SpecialFile& file) {
  Require();
  if (&file == this || file.FileId() == kExtentsFileId) return;
  const tHFSPlusForkData& fork = file.DataFork();
  if (!IsForkHasMoreThanEightExtents(fork)) return;
  const unsigned int total = fork.totalBlocks.Get();
  if (file.Extents().TotalBlocks() == total) return;
  if (file.Extents().TotalBlocks() > total) ThrowCorrupted(COMMON_LOCATION, "CNID", file.FileId(), "extents of %u blocks for a total of %u", file.Extents().TotalBlocks(), total);
  Collect(file.FileId(), kDataFork, [&](std::uint32_t start, const tHFSPlusExtentRecord& extents) {
    if (start != file.Extents().TotalBlocks()) ThrowCorrupted(COMMON_LOCATION, "CNID", file.FileId(), "an overflow record at block %u after %u blocks", static_cast<unsigned int>(start), file.Extents().TotalBlocks());
    file.AddOverflowExtents(extents);
    if (file.Extents().TotalBlocks() > total) ThrowCorrupted(COMMON_LOCATION, "CNID", file.FileId(), "extents of %u blocks for a total of %u", file.Extents().TotalBlocks(), total);
  });
  if (file.Extents().TotalBlocks() != total) ThrowCorrupted(COMMON_LOCATION, "CNID", file.FileId(), "extents of %u blocks for a total of %u", file.Extents().TotalBlocks(), total);
}

void ExtentsOverflowFile::AddExtentRecordForFileId(std::uint32_t fileId, std::uint32_t startBlock,
                                                   const tHFSPlusExtentRecord& record) {
  RequireWritable();
  if (fileId == kExtentsFileId) ThrowUnsupported(COMMON_LOCATION);
  const tHFSPlusExtentKey key = hfsplus_btree_file_cpp::MakeKey(fileId, kDataFork, startBlock);
  Changing([&] {
    AddRecord(reinterpret_cast<const unsigned char*>(&key), kExtentKeyBytes,
              reinterpret_cast<const unsigned char*>(&record), sizeof record, 1);
  });
  SetDirty();
}

void ExtentsOverflowFile::DeleteAllExtentRecordsForFileId(std::uint32_t fileId, unsigned char forkType) {
  RequireWritable();
  if (fileId == kExtentsFileId) return;
  // Each round deletes the fork's lowest record and searches again; a
  // search is bounded and the tree shrinks by one record per round, so the
  // loop ends with the fork's records gone.
  bool changed = false;
  const std::uint32_t records = HeaderRecord().leafRecords.Get();
  for (std::uint32_t rounds = 0;; ++rounds) {
    if (rounds > records) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "CNID %u: more rounds than the tree's %u records", static_cast<unsigned int>(fileId), static_cast<unsigned int>(records));
    const RecordPosition at = FindRecordPositionByFileID(fileId, forkType);
    if (at.IsNone()) break;
    unsigned char key[kExtentKeyBytes];
    std::memcpy(key, Node(at.Node()).NodeRecord(at.Index()), kExtentKeyBytes);
    Changing([&] { DeleteRecord(key, kExtentKeyBytes, at); });
    changed = true;
  }
  if (changed) SetDirty();
}

void ExtentsOverflowFile::SaveOverflowExtentsOf(SpecialFile& file) {
  RequireWritable();
  if (file.FileId() == kExtentsFileId) {
    SaveOverflowExtents();
    return;
  }
  DriverExtentList& list = file.Extents();
  if (list.ExtentCount() <= 8) return;
  DeleteAllExtentRecordsForFileId(file.FileId(), kDataFork);
  const unsigned int groups = (list.ExtentCount() + 7) / 8;
  for (unsigned int g = 1; g < groups; ++g) {
    const unsigned int start = list.CalculateStartBlockForRecord(g);
    const tHFSPlusExtentRecord record = list.ExtentRecordByIndex(g);
    AddExtentRecordForFileId(file.FileId(), start, record);
  }
  SetDirty();
}

void ExtentsOverflowFile::SaveOverflowExtents() {
  if (Extents().ExtentCount() > 8) ThrowCorrupted(COMMON_LOCATION, "CNID", FileId(), "%u extents for the eight of the volume header", Extents().ExtentCount());
}

void ExtentsOverflowFile::SetDirty() {
  m_driver->SetConsistent(HFSPlusDriver::kExtentsConsistent, false);
  SpecialFileWithBTree::SetDirty();
}

void ExtentsOverflowFile::Flush() {
  SpecialFileWithBTree::Flush();
  m_driver->SetConsistent(HFSPlusDriver::kExtentsConsistent, true);
}

}  // namespace hfsplus
