#pragma once

// The item tree of archives below version 4.0: one nested tree of older
// item records, each node its u32 child count, its children, then its own
// record (the root has none), poured into an item store once read. Read
// without recursion and to a bounded depth, so hostile nesting costs
// neither stack nor unbounded memory.

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/file.h"

namespace Archive {

// The raw bytes of a security block: a presence byte and, when it is 1, a
// u32 length and that many bytes.
class RawSecurityInfo {
 public:
  RawSecurityInfo() = default;
  explicit RawSecurityInfo(i_file* file);
  const std::vector<unsigned char>& Bytes() const noexcept { return m_bytes; }

 private:
  std::vector<unsigned char> m_bytes;
};

namespace Header {

class Item;
class DataBaseTreeHolder;

class ItemTree {
 public:
  // Deeper trees are damage: a path of more levels could not be stored.
  static constexpr unsigned int kMaxDepth = 4096;

  ItemTree() = default;
  ~ItemTree();
  ItemTree(const ItemTree&) = delete;
  ItemTree& operator=(const ItemTree&) = delete;

  // Reads the node and everything below it; errors stay in the file.
  void Read(i_file* file, const unsigned long long& version, bool root);
  // Inserts the node's item (under `parentPath`) and every item below.
  void FlushToDataBase(DataBaseTreeHolder* store, const Common::WString& parentPath);

  const std::shared_ptr<Item>& GetItem() const noexcept { return m_item; }
  const std::list<std::unique_ptr<ItemTree>>& GetChildren() const noexcept { return m_children; }

 private:
  std::shared_ptr<Item> m_item;
  std::list<std::unique_ptr<ItemTree>> m_children;
};

// Reads an older tree into the root item's store: 0x40001 with the file's
// or the store's error as cause.
void ReadOldRootItem(Item& root, i_file* file, const unsigned long long& version, Common::Error& error);

}  // namespace Header
}  // namespace Archive
