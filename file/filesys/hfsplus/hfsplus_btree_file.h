#pragma once

// The three B-tree special files (extents overflow, catalog, attributes) as
// owners of the B-tree engine: nodes are read and written through the
// journaled fork I/O, the tree file grows by whole clumps of nodes (moving to
// a new place when it cannot grow where it is), and the key-dependent hooks
// (search, key limits, index correction) follow one scheme per key class.
//
// Walks whose length a disk could set are bounded: the depth is at most 16
// when the tree loads, a descent takes exactly depth levels with each child
// one level lower and of index or leaf kind, and a walk along a level visits
// at most the tree's node count. Otherwise 0x4000D.

#include <cstdint>
#include <memory>

#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_allocation.h"
#include "file/filesys/hfsplus/hfsplus_btree.h"
#include "file/filesys/hfsplus/hfsplus_driver.h"

namespace hfsplus {

class SpecialFileWithBTree : public SpecialFile, public DriverBTree {
 public:
  SpecialFileWithBTree(unsigned int fileId, HFSPlusDriver* driver, HFSPlusJournalBase* journal,
                       HFSPlusReplayItemsMap* remap, HFSPlusVolumeHeader* header, AllocationFile* allocation,
                       std::uint16_t nodeSize, unsigned char cacheCapacity, std::uint16_t maxKeyLength,
                       std::uint16_t maxDataLength);
  // How damage names this tree's nodes ("catalog node").
  const char* NodeKind() const override;
  ~SpecialFileWithBTree() override = default;

  // Writes every modified node (the map lives in the header's map record and
  // the map nodes), then the file's sectors. A read-only driver writes
  // nothing and still clears the marks.
  void Flush() override;
  void SetDirty() override;
  // A node changed in the cache is something to write even when the file's
  // own mark was cleared by a flush earlier in the same change.
  bool HasChangedNodes();
  unsigned int BlocksPerNode() const override;
  virtual void SaveOverflowExtents() = 0;

  void FlushNode(std::uint32_t node, DriverNodeBlock& block);

  // ---- owner hooks of the engine ----
  void LoadNode(std::uint32_t node, DriverNodeBlock& block) override;
  void AllocateNewUnusedNodesBunch() override;
  bool IsPositionContainsLastRecordOnHeight(const RecordPosition& position, unsigned char height) override;
  bool IsBTreeNeedNewRoot() override;
  bool IsRootNodeHeightHasMoreThanOneNode() override;
  std::uint32_t LastNodeIndexForHeight(unsigned char height) override;
  void MakeRootNode(std::uint32_t newRoot, std::uint32_t firstOfLevel, RecordBufferArray& scratch) override;
  virtual void InitNodeDescription(DriverNodeBlock* block);
  RecordPosition FindPositionByKey(const unsigned char* key, std::uint16_t keyLength, unsigned char height) override;
  void UpdateNodeKeyLimits(std::uint32_t node) override;
  void CorrectIndexRecordsForNode(std::uint32_t node, unsigned char height, const unsigned char* previousKey,
                                  std::uint16_t previousKeyLength) override;
  bool IsNodeFull(std::uint32_t node) override;
  const unsigned char* FirstKeyForNode(std::uint32_t node) override;
  std::uint16_t FirstKeyLengthForNode(std::uint32_t node) override;
  std::uint16_t KeyLengthAt(std::uint32_t node, unsigned int index) override;

  static void ChangeKeyInBuffer(unsigned char* buffer, std::uint16_t bufferLength, const unsigned char* key);
  static void ChangeNodeIndexInBuffer(unsigned char* buffer, std::uint16_t bufferLength, std::uint16_t offset,
                                      std::uint32_t node);

  AllocationFile& Allocation() const { return *m_allocation; }
  std::uint32_t Depth() { return HeaderRecord().treeDepth.Get(); }
  // The child pointer of index record `i` of `node` (0x4000D unless the node
  // is an index node whose record holds one).
  std::uint32_t ChildOf(std::uint32_t node, unsigned int i);

 protected:
  // Reads the header node and builds the node objects; the subclass calls it
  // once its fork's extents are complete.
  void Open();
  void Require() const;
  void RequireWritable() const;
  // Runs the changing part of a call. An error other than a refusal (which
  // comes before anything changed: read-only, unsupported, a full disk the
  // engine saw before it touched the tree) may leave the tree half changed,
  // so the driver is told and never stamps the volume clean.
  template <class F>
  void Changing(F&& change) {
    // The outermost call ends the change its Secure* call opened.
    struct Depth {
      SpecialFileWithBTree& file;
      explicit Depth(SpecialFileWithBTree& f) : file(f) { ++file.m_changingDepth; }
      ~Depth() {
        if (--file.m_changingDepth == 0) file.CloseChange();
      }
      Depth(const Depth&) = delete;
      Depth& operator=(const Depth&) = delete;
    } depth(*this);
    const unsigned long long begun = RecordChangesBegun();
    try {
      change();
    } catch (const Common::Error& e) {
      // A refusal only while no record of the change has been touched: a
      // full disk heard after the first record went (a node taken past what
      // was secured, the tree file grown half-way) left the tree
      // part-changed like any other failure.
      const unsigned int code = e.GetCode();
      const bool refused =
          RecordChangesBegun() == begun && (code == File::kReadOnly || code == File::kUnsupported || code == File::kDiskFull);
      if (!refused) m_driver->NoteFailedChange();
      throw;
    }
  }

  // ---- what each key class brings ----
  // <0, 0, >0 as key a is below, equal to or above key b.
  virtual int CompareKeys(const unsigned char* a, std::uint16_t aLength, const unsigned char* b,
                          std::uint16_t bLength) const = 0;
  // The bytes of the key at the start of `record`, length field included.
  virtual std::uint16_t KeyLengthOf(const unsigned char* record) const = 0;
  virtual SpecialFileWithBTreeKey KeyFrom(const unsigned char* record, std::uint16_t recordLength) const = 0;
  virtual bool IsLeafFull(DriverNodeBlock& block) = 0;
  virtual bool IsIndexFull(DriverNodeBlock& block) = 0;

 private:
  void WriteModifiedNodes();
  void CheckChild(std::uint32_t child, unsigned int level);
  std::uint16_t KeyBytesIn(DriverNodeBlock& block, unsigned int i) const;
  std::uint16_t KeyPartOf(const unsigned char* record) const {
    return static_cast<std::uint16_t>((KeyLengthOf(record) + 1u) & ~1u);
  }

  AllocationFile* m_allocation;
};

// Creates the three B-tree files at mount, each from the node size its
// header node gives.
class SpecialFileWithBTreeFactory : private JournaledFileSystemObject {
 public:
  SpecialFileWithBTreeFactory(HFSPlusDriver* driver, HFSPlusJournalBase* journal, HFSPlusReplayItemsMap* remap,
                              HFSPlusVolumeHeader* header);
  ~SpecialFileWithBTreeFactory() override = default;

  // The first `length` bytes of the fork's first block, as the journal sees
  // them (the remap table is read, never changed).
  void ReadHeaderNode(unsigned char* destination, unsigned int length, const tHFSPlusExtentDescriptor& first);
  // The node size of the header node held in the buffer; 0x4000D for a
  // descriptor other than a header's or a size other than 512..32768.
  std::uint16_t NodeSize() const;
  // Reads the beginning of the header node that the extent starts with into
  // the buffer and gives its node size.
  std::uint16_t ReadNodeSize(const tHFSPlusExtentDescriptor& first);
  std::unique_ptr<class ExtentsOverflowFile> CreateExtentsOverflowFile(AllocationFile* allocation);
  // (hfsplus_catalog.cpp) The attributes file is null when the volume has
  // none (its fork's logical size is 0).
  std::unique_ptr<class CatalogFile> CreateCatalogFile(AllocationFile* allocation, ExtentsOverflowFile* extents);
  std::unique_ptr<class AttributesFile> CreateAttributesFile(AllocationFile* allocation, ExtentsOverflowFile* extents);

  long long Size() override;
  void Read(void* buffer, long long offset, unsigned long size, unsigned long& done) override;
  void Write(const void* buffer, long long offset, unsigned long size, unsigned long& done) override;
  void Flush() override;
  SectorArea AreaByOffset(long long offset) override;

  const unsigned char* Buffer() const { return m_buffer; }

 private:
  HFSPlusVolumeHeader* m_header;
  unsigned char m_buffer[512]{};
};

class ExtentsOverflowFile : public SpecialFileWithBTree {
 public:
  static constexpr unsigned char kDataFork = 0x00;
  static constexpr unsigned char kResourceFork = 0xFF;

  ExtentsOverflowFile(HFSPlusDriver* driver, HFSPlusJournalBase* journal, HFSPlusReplayItemsMap* remap,
                      HFSPlusVolumeHeader* header, AllocationFile* allocation, std::uint16_t nodeSize);
  ~ExtentsOverflowFile() override = default;

  RecordPosition FindRecordPositionByFileID(std::uint32_t fileId, unsigned char forkType);
  // Appends the fork's overflow extents in key order. Each record must start
  // at the blocks gathered so far, else 0x4000D (a missing or doubled record
  // would shift every later block of the fork).
  void ExtentsForFile(std::uint32_t fileId, unsigned char forkType, DriverExtentList& list);
  // Completes a special file's extent list; its fork's total must be met
  // exactly, else 0x4000D.
  void ExtentsForFile(SpecialFile& file);
  void AddExtentRecordForFileId(std::uint32_t fileId, std::uint32_t startBlock, const tHFSPlusExtentRecord& record);
  void DeleteAllExtentRecordsForFileId(std::uint32_t fileId, unsigned char forkType);
  // Saves a B-tree file's extents past the first eight as its records.
  void SaveOverflowExtentsOf(SpecialFile& file);

  void SaveOverflowExtents() override;
  void SetDirty() override;
  void Flush() override;

 protected:
  int CompareKeys(const unsigned char* a, std::uint16_t aLength, const unsigned char* b,
                  std::uint16_t bLength) const override;
  std::uint16_t KeyLengthOf(const unsigned char*) const override { return kExtentKeyBytes; }
  SpecialFileWithBTreeKey KeyFrom(const unsigned char* record, std::uint16_t recordLength) const override;
  bool IsLeafFull(DriverNodeBlock& block) override;
  bool IsIndexFull(DriverNodeBlock& block) override;

 private:
  template <class Visit>
  void Collect(std::uint32_t fileId, unsigned char forkType, Visit&& visit);
};

}  // namespace hfsplus
