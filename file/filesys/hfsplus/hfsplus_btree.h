#pragma once

// The B-tree logic shared by the catalog, extents overflow and attributes
// files. It inserts and deletes leaf records, splits full nodes into the next
// node or a new one, keeps index records and the root current and keeps the
// node map and the header record's counters. What keys mean, where a key
// belongs and how nodes reach the disk are the owner's, through the hooks.
//
// Two rules keep a failed insertion from leaving a damaged tree: before the
// first change, an insertion secures the free nodes it may take, judged on
// the tree as it is (none where its leaf has room, one or two for a leaf
// split its parent holds, else its worst case), growing the tree file
// through the owner, else 0x40004 with nothing changed; and a full root
// splits like any node, with a new root above its halves. No walk takes its
// bound from the disk: links are followed at most as many times as the tree
// has nodes, and a depth above `kMaxDepth` is damage.

#include <cstdint>
#include <memory>
#include <vector>

#include "file/filesys/hfsplus/hfsplus_btree_node.h"

namespace hfsplus {

// The node map is the imaging editor's (resizer/hfsplus/btree_records.h:
// the bits of every map record in one bitmap, with the nodes they came
// from), made with the driver's faults: 0x4000D naming the map for a node
// past it or a node taken twice, 0x4000E for a map of no record.
using BTreeMap = resizer::hfsplus::BTreeMap;
const resizer::hfsplus::BTreeMapErrors& DriverMapErrors();

class DriverBTree {
 public:
  static constexpr unsigned int kMaxDepth = 16;
  static constexpr unsigned char kCacheCapacity = 8;

  DriverBTree(std::uint16_t nodeSize, unsigned char cacheCapacity, std::uint16_t maxKeyLength, std::uint16_t maxDataLength);
  virtual ~DriverBTree();
  DriverBTree(const DriverBTree&) = delete;
  DriverBTree& operator=(const DriverBTree&) = delete;
  // How damage names this tree's nodes.
  virtual const char* NodeKind() const { return "B-tree node"; }

  static std::uint16_t CalculateBufferSize(std::uint16_t keyLength, std::uint16_t dataLength);
  static void MakeRecordInBuffer(unsigned char* buffer, std::uint16_t bufferLength, const unsigned char* key,
                                 std::uint16_t keyLength, const unsigned char* data, std::uint16_t dataLength);

  DriverNodeBlock& Node(std::uint32_t node);
  NodeDescriptionType& NodeDescription(std::uint32_t node);
  DriverNodeBlock& HeaderNode() { return *m_header; }
  tBTHeaderRec& HeaderRecord() { return m_header->HeaderRecord(); }
  bool IsRootNodeHasLeafKind();
  BTreeMap& Map() { return *m_map; }
  NodesCache& Cache() { return m_cache; }
  std::uint16_t NodeSize() const { return m_nodeSize; }
  std::uint32_t TotalNodes() const { return m_totalNodes; }

  void LoadBTreeMap();
  void AddRecord(const unsigned char* key, std::uint16_t keyLength, const unsigned char* data, std::uint16_t dataLength,
                 unsigned char height);
  void DeleteRecord(const unsigned char* key, std::uint16_t keyLength, const RecordPosition& position);
  // Secures the free nodes that `changes` insertions or deletions may take
  // at worst, growing the tree file (0x40004 with nothing changed when the
  // volume cannot give them): a change that deletes before it inserts calls
  // it first.
  void SecureNodesFor(unsigned int changes);
  // What `changes` insertions or deletions may take at worst once the tree
  // has `levelsAdded` more levels than now (0x40004 past 32 bits).
  std::uint32_t WorstCaseNodesFor(unsigned int changes, unsigned int levelsAdded = 0);
  // The free nodes a DeleteRecord at `position` may take. Most take none:
  // only a first key that changes into a longer one than an index node
  // has room for moves that record, and the move may split its level.
  std::uint32_t NodesForDeletion(const unsigned char* key, std::uint16_t keyLength, const RecordPosition& position);
  // The same for two deletions, `first` then `second`, in one change.
  std::uint32_t NodesForDeletions(const unsigned char* firstKey, std::uint16_t firstLength,
                                  const RecordPosition& first, const unsigned char* secondKey,
                                  std::uint16_t secondLength, const RecordPosition& second);
  // The free nodes an AddRecord of a record of `size` bytes at `height` may
  // take, judged on the tree as it is: none where its node has room for it
  // (and a leaf's parent for a new first key), two for a leaf split that
  // its parent holds, else the worst case.
  std::uint32_t NodesForInsertion(const unsigned char* key, std::uint16_t keyLength, std::uint16_t size,
                                  unsigned char height);
  // The same for two leaf insertions, `first` then `second`, in one change.
  std::uint32_t NodesForInsertions(const unsigned char* firstKey, std::uint16_t firstLength, std::uint16_t firstSize,
                                   const unsigned char* secondKey, std::uint16_t secondLength,
                                   std::uint16_t secondSize);
  // Secures `need` free nodes (0x40004 with nothing changed when the
  // volume cannot give them).
  void SecureNodes(std::uint32_t need);
  // How many times, over the whole process, a change took a node past what
  // it had secured or had to grow the tree file after securing. A change is
  // what follows a Secure* call up to the end of its tree's outermost
  // `Changing` (or a lone AddRecord or DeleteRecord); either may fail it
  // half-way with a full disk, so every test of changes wants this to stay
  // where it was.
  static unsigned long long NodesTakenPastSecured();
  // How many records this tree has begun to add, delete or rewrite in place:
  // bumped once a top-level AddRecord or DeleteRecord has secured its own
  // nodes and starts to change the tree. A caller that sees it move while
  // its change ran knows a failure then left the tree part-changed, whatever
  // the error's code.
  unsigned long long RecordChangesBegun() const { return m_recordChangesBegun; }

 protected:
  // Ends the change the last Secure* call opened: what the tree does next
  // is judged on its own.
  void CloseChange() { m_changeOpen = false; }
  // An owner that rewrites a record in place says so first.
  void NoteRecordChangeBegun() { ++m_recordChangesBegun; }
  unsigned int m_changingDepth = 0;
  // ---- hooks ----
  virtual void LoadNode(std::uint32_t node, DriverNodeBlock& block) = 0;
  virtual void AllocateNewUnusedNodesBunch() = 0;
  virtual void Flush() = 0;
  virtual RecordPosition FindPositionByKey(const unsigned char* key, std::uint16_t keyLength, unsigned char height) = 0;
  virtual bool IsPositionContainsLastRecordOnHeight(const RecordPosition& position, unsigned char height) = 0;
  virtual void UpdateNodeKeyLimits(std::uint32_t node) = 0;
  virtual bool IsBTreeNeedNewRoot() = 0;
  virtual bool IsRootNodeHeightHasMoreThanOneNode() = 0;
  virtual void MakeRootNode(std::uint32_t newRoot, std::uint32_t firstOfLevel, RecordBufferArray& scratch) = 0;
  virtual std::uint32_t LastNodeIndexForHeight(unsigned char height) = 0;
  virtual void CorrectIndexRecordsForNode(std::uint32_t node, unsigned char height, const unsigned char* previousKey,
                                          std::uint16_t previousKeyLength) = 0;
  virtual bool IsNodeFull(std::uint32_t node) = 0;
  virtual const unsigned char* FirstKeyForNode(std::uint32_t node) = 0;
  virtual std::uint16_t FirstKeyLengthForNode(std::uint32_t node) = 0;
  // The bytes of the key of record `index` of the node, its length field
  // included; a tree that cannot tell answers the whole record.
  virtual std::uint16_t KeyLengthAt(std::uint32_t node, unsigned int index);

  // ---- for owners ----
  // Sets the node count and builds the cache with one node object per node.
  void SetTotalNodes(std::uint32_t total);
  // Raises the node count after the owner grew the tree file.
  void IncreaseTotalNodes(std::uint32_t total);
  // One index record (first key, node) per node of the level that starts at
  // `firstOfLevel`, added to `newRoot`; the walk is bounded by the node count.
  void FillRootFromLevel(std::uint32_t newRoot, std::uint32_t firstOfLevel, RecordBufferArray& scratch);
  // Whether every key of the tree has the same length (the extents overflow
  // file): then a corrected index key never grows its node.
  bool m_fixedKeys = false;

 private:
  void RequireCache() const;
  void CheckHeader();
  std::uint32_t Depth();
  void SetDepth(std::uint32_t depth);
  void SetRoot(std::uint32_t root);
  std::uint32_t Root();
  signed char KindOf(std::uint32_t node);
  unsigned char HeightOf(std::uint32_t node);
  std::vector<unsigned char> CopyFirstKey(std::uint32_t node);

  void Reserve(std::uint32_t need);
  // Opens a change that may take `need` nodes; `explicitly` when an owner
  // secured it, so the records it adds or deletes count against it.
  void OpenChange(std::uint32_t need, bool explicitly);
  // Counts one node taken by a change.
  void TakeSecuredNode();
  // Where a record of `size` bytes goes into its node with no node taken
  // and no index record that outgrows its node; none when the tree cannot
  // tell so.
  // The free nodes a leaf insertion that does not fit as it is may take:
  // two when the leaf's split stays below its parent (with `before`'s
  // bytes already spoken for there), else the worst case.
  // What an insertion judged as it goes takes of its parent's room: the
  // parent, the bytes, the leaf it goes into and, for a split, the next.
  struct ParentClaim {
    std::uint32_t parent = 0;
    unsigned int bytes = 0;
    std::uint32_t leaf = 0;
    std::uint32_t next = 0;
  };
  // The parent of `leaf` on the key's path and the index of the leaf's
  // record there; false when the tree cannot tell.
  bool LeafParent(const unsigned char* key, std::uint16_t keyLength, std::uint32_t leaf, std::uint32_t& parent,
                  unsigned int& index);
  std::uint32_t LeafSplitNodes(const unsigned char* key, std::uint16_t keyLength, const ParentClaim& before,
                               ParentClaim* claim);
  RecordPosition PlaceAsIs(const unsigned char* key, std::uint16_t keyLength, std::uint16_t size,
                           unsigned char height, const ParentClaim& before, ParentClaim* claim);
  std::uint32_t WorstCaseNodes();
  void AddMapNode();
  DriverNodeBlock& FreeNodeBuffer(std::uint32_t node);
  void SetMapBit(std::uint32_t node, bool value);

  void AddRestOfRecords(unsigned char height, std::uint32_t node);
  void IndexNewNode(std::uint32_t node, unsigned char height);
  void CreateRootNodeOnNextHeightFor(unsigned char height);
  std::uint32_t InsertNodeAfter(std::uint32_t node, signed char kind);
  std::uint32_t AddNode(signed char kind, unsigned char height, std::uint32_t previous);
  void DeleteNode(std::uint32_t node);
  // This engine's side of the node upkeep both engines share
  // (resizer/hfsplus/btree_engine_body.h).
  struct DriverEngineSide;

  std::uint16_t m_nodeSize;
  std::uint16_t m_maxKeyLength;
  NodesCache m_cache;
  std::unique_ptr<unsigned char[]> m_headerBuffer;
  std::unique_ptr<DriverNodeBlock> m_header;
  std::unique_ptr<BTreeMap> m_map;
  std::uint32_t m_totalNodes = 0;
  RecordBufferTree m_queues;
  unsigned int m_nesting = 0;
  bool m_changeOpen = false;
  bool m_reserving = false;
  std::uint32_t m_securedLeft = 0;
  unsigned long long m_recordChangesBegun = 0;
};

}  // namespace hfsplus
