#pragma once

// The generic editor of an HFS+ B-tree: adds and deletes leaf records, keeps
// the index levels, the node chains, the header record and the node map
// consistent, and takes and frees nodes. The tree's owner supplies the disk
// access and everything that depends on the key format.
//
// Heights count from 1 at the leaves. Records are given as key bytes (with
// the key's 2-byte length, counted) and data bytes; an index record's data
// is the child's node number, big-endian.

#include "resizer/hfsplus/btree_nodes_cache.h"
#include "resizer/hfsplus/btree_records.h"

namespace resizer::hfsplus {

inline constexpr const char kCacheNotConstructed[] = "Internal error: Nodes cache is not constructed";
inline constexpr const char kInvalidBTreeLevel[] = "Internal error: Invalid btree level";
inline constexpr const char kInvalidNodeNumber[] = "Internal error: Invalid node number";
inline constexpr const char kNodeNotConstructed[] = "Internal error: Node object is not constructed";
inline constexpr const char kDescriptionNotConstructed[] = "Internal error: Node description object is not constructed";
inline constexpr const char kNodeHasRecords[] = "Internal error: Node has some records yet";

class EditorBTree {
 public:
  EditorBTree(unsigned short nodeSize, unsigned char cacheSlots, unsigned short keyBufferLength,
        unsigned short recordDataLength);
  EditorBTree(const EditorBTree&) = delete;
  EditorBTree& operator=(const EditorBTree&) = delete;
  virtual ~EditorBTree();

  // The owner's operations.
  virtual void LoadNode(unsigned int node, TemplatePtr<EditorNodeBlock>& holder) = 0;
  virtual void AllocateNewUnusedNodesBunch() = 0;
  virtual void Flush() = 0;
  virtual RecordPosition FindPositionByKey(const unsigned char* key, unsigned short keyLength, signed char height) = 0;
  virtual bool IsPositionContainsLastRecordOnHeight(RecordPosition& position, signed char height) = 0;
  virtual void UpdateNodeKeyLimits(unsigned int node) = 0;
  virtual bool IsBTreeNeedNewRoot() = 0;
  virtual bool IsRootNodeHeightHasMoreThanOneNode() = 0;
  virtual void MakeRootNode(unsigned int root, unsigned int first, RecordBufferArray& buffers) = 0;
  virtual unsigned int LastNodeIndexForHeight(signed char height) = 0;
  virtual void CorrectIndexRecordsForNode(unsigned int node, signed char height, const unsigned char* oldKey,
                                          unsigned short oldKeyLength) = 0;
  virtual bool IsNodeFull(unsigned int node) = 0;
  virtual const unsigned char* FirstKeyForNode(unsigned int node) = 0;
  virtual unsigned short FirstKeyLengthForNode(unsigned int node) = 0;
  // Damage found in node `node` as the disk holds it (a link, the map, the
  // header record, record `record` unless kWholeNode): the owner names its
  // tree and the node's byte; a tree without a volume names a "B-tree node"
  // of no known place.
  static constexpr unsigned int kWholeNode = 0xFFFFFFFFu;
  [[noreturn]] virtual void ReportDamagedNode(unsigned int node, unsigned int record, const char* what);
  [[noreturn]] void ThrowDamagedNode(unsigned int node, const char* what);
  [[noreturn]] void ThrowDamagedRecord(unsigned int node, unsigned int record, const char* what);
  // The number of a node block the tree loaded or made (its description
  // knows it).
  static unsigned int NumberOf(EditorNodeBlock& node);

  static unsigned short CalculateBufferSize(unsigned short keyLength, unsigned short dataLength);
  static void MakeRecordInBuffer(unsigned char* buffer, unsigned short bufferLength, const unsigned char* key,
                                 unsigned short keyLength, const unsigned char* data, unsigned short dataLength);

  EditorNodeBlock& Node(unsigned int node);
  SpecialFileWithBTreeNodeDescription& NodeDescription(unsigned int node);
  bool IsRootNodeHasLeafKind();
  unsigned char CachedNodesSize() const { return cache.CachedNodesSize(); }
  EditorNodeBlock& CachedNodeByIndex(unsigned char slot, unsigned int& node) { return cache.CachedNodeByIndex(slot, node); }

  unsigned int AddNode(signed char kind, signed char height, unsigned int previous);
  unsigned int InsertNodeAfter(unsigned int node, signed char kind);
  void DeleteNode(unsigned int node);
  void AddRecord(const unsigned char* key, unsigned short keyLength, const unsigned char* data,
                 unsigned short dataLength, signed char height);
  void AddRestOfRecords(signed char height, unsigned int node);
  void DeleteRecord(const unsigned char* key, unsigned short keyLength, RecordPosition position);
  void LoadBTreeMap();

  // The header record in the header node's image.
  ::hfsplus::tBTHeaderRec& HeaderRecord();
  unsigned int TotalNodes() const { return totalNodes; }
  unsigned short NodeSizeBytes() const { return nodeSize; }
  BTreeMap& Map() { return map; }
  NodesCache& Cache() { return cache; }
  TemplatePtr<EditorNodeBlock>& HeaderHolder() { return header; }
  unsigned char* HeaderBuffer() { return headerBuffer.get(); }
  // Bytes of the map record of a map node (the rest of its image is its
  // descriptor and offsets).
  unsigned int MapNodeRecordBytes() const { return ::resizer::hfsplus::MapNodeRecordBytes(nodeSize); }

 protected:
  NodesCache cache;
  TemplatePtr<EditorNodeBlock> header;
  std::unique_ptr<unsigned char[]> headerBuffer;
  BTreeMap map;
  unsigned short nodeSize;
  unsigned int totalNodes = 0;
  RecordBufferTree recordBuffers;

 private:
  void RequireCache() const;
  static void RequireHeight(signed char height);
  void MarkHeader();
  EditorNodeBlock& Block(unsigned int node);
  void SetLinks(unsigned int node, unsigned int bLink, unsigned int fLink);
  // This editor's side of the node upkeep both engines share
  // (btree_engine_body.h).
  struct EditorEngineSide;
  void ParentStep(unsigned int node, signed char height, const unsigned char* key, unsigned short keyLength);
  void RootLeafRule(signed char height);
  void AddIndexRecordFor(unsigned int node, signed char height);
};

}  // namespace resizer::hfsplus
