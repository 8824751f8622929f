#pragma once

// The views of a B-tree node that the code of each tree sees, one set for
// both HFS+ editors (this folder's and the mounted volume's of
// file/filesys/hfsplus): for each of the extents overflow, catalog and
// attributes trees an abstract record view, an index view, a leaf view and
// the node view that joins them. A node body (node_block_body.h) derives from
// the three node views and implements their record access.
//
// Where a record's key ends, what an index record's data is, the checks of a
// leaf record's data and the free space below which a node counts as full
// are the editor's own (each writes its trees as it always has), so they are
// the side's `Rules<Tree>`:
//   kIndexFullBelow, kLeafFullBelow   free bytes below which a node is full
//   FirstKeyLength(view)              bytes of record 0's key
//   KeyPartLength(view, i)            the key of record i with its pad byte
//   IndexData(view, i)                what an index record leads to
//   LeafData(view, i), DataLength(view, i)   a leaf record's data
// and `Naming` is the base each abstract view has, through which the side's
// words name the node in its errors. Members a side never calls need no rule.

#include <cstdint>

#include "common/fs_formats/hfsplus_format.h"

namespace resizer::hfsplus {

// The record index type of every view: a node's record count is a 16-bit
// field, so each index fits, and callers that count in either width pass
// their value unnarrowed to the range check.
using RecordIndex = unsigned int;

struct ExtentsTree {};
struct CatalogTree {};
struct AttributesTree {};

// The naming base of a side whose errors name no node.
class UnnamedNode {
 public:
  virtual ~UnnamedNode() = default;
};

template <class Tree, class Side>
class TreeAbstractView : public Side::Naming {
 public:
  using Rules = typename Side::template Rules<Tree>;
  ~TreeAbstractView() override = default;

  virtual ::hfsplus::tBTNodeDescriptor* NodeDescriptor() = 0;
  virtual std::uint16_t NumRecords() = 0;
  virtual unsigned char* NodeRecord(RecordIndex i) = 0;
  virtual std::uint16_t NodeRecordLength(RecordIndex i) = 0;
  virtual std::uint16_t FreeSpaceSize() = 0;
  virtual bool IsModified() const = 0;
  virtual void SetAsModified(bool modified = true) = 0;
  virtual std::uint32_t NextNodeIndex() = 0;

  // A key is where its record starts.
  unsigned char* Key(RecordIndex i) { return NodeRecord(i); }
  unsigned char* FirstKey() { return NodeRecord(0); }
  std::uint16_t FirstKeyLength() { return Rules::FirstKeyLength(*this); }
  std::uint16_t KeyPartLength(RecordIndex i) { return Rules::KeyPartLength(*this, i); }
};

template <class Tree, class Side>
class TreeIndexView : public virtual TreeAbstractView<Tree, Side> {
 public:
  using Rules = typename Side::template Rules<Tree>;
  auto Data(RecordIndex i) { return Rules::IndexData(*this, i); }
  bool IsFull() { return this->FreeSpaceSize() < Rules::kIndexFullBelow; }
};

template <class Tree, class Side>
class TreeLeafView : public virtual TreeAbstractView<Tree, Side> {
 public:
  using Rules = typename Side::template Rules<Tree>;
  unsigned char* Data(RecordIndex i) { return Rules::LeafData(*this, i); }
  std::uint16_t DataLength(RecordIndex i) { return Rules::DataLength(*this, i); }
  bool IsFull() { return this->FreeSpaceSize() < Rules::kLeafFullBelow; }
};

template <class Tree, class Side>
class TreeNodeView : public TreeIndexView<Tree, Side>, public TreeLeafView<Tree, Side> {
 public:
  virtual typename Side::Description& NodeDescription() = 0;
};

// The header and map views: the header node holds the header record (0) and
// the first part of the node map (2); a map node holds one more part of the
// map (0).
class HeaderNodeView {
 public:
  virtual ~HeaderNodeView() = default;
  virtual ::hfsplus::tBTNodeDescriptor* NodeDescriptor() = 0;
  virtual bool IsModified() const = 0;
  virtual void SetAsModified(bool modified = true) = 0;
  virtual unsigned char* NodeRecord(RecordIndex i) = 0;
  virtual std::uint16_t NodeRecordLength(RecordIndex i) = 0;

  unsigned char* MapRecord() { return NodeRecord(2); }
  std::uint16_t MapRecordLength() { return NodeRecordLength(2); }
};

class MapNodeView {
 public:
  virtual ~MapNodeView() = default;
  virtual ::hfsplus::tBTNodeDescriptor* NodeDescriptor() = 0;
  virtual void SetAsModified(bool modified = true) = 0;
  virtual unsigned char* NodeRecord(RecordIndex i) = 0;
  virtual std::uint16_t NodeRecordLength(RecordIndex i) = 0;

  unsigned char* MapRecord() { return NodeRecord(0); }
  std::uint16_t MapRecordLength() { return NodeRecordLength(0); }
};

}  // namespace resizer::hfsplus
