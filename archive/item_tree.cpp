#include "archive/item_tree.h"

#include <utility>

#include "archive/errors.h"
#include "archive/header_item.h"
#include "archive/item_store.h"
#include "archive/layout.h"
#include "archive/utility.h"
#include "common/endian.h"
#include "file/file_error.h"

namespace Archive {

namespace item_tree_cpp { namespace {

Common::Error Eof(unsigned long long location) { return Common::Error(location, File::kEof, TEXT_FILE_EOF); }

template <unsigned int N>
bool ReadLE(i_file* file, unsigned long long& v) {
  unsigned char b[N];
  file->Read(b, N);
  if (file->IsErrorPending()) return false;
  v = Common::LoadLE(b, N);
  return true;
}

bool ReadText(i_file* file, Common::WString& text) {
  if (Utility::ReadStringFromFile(file, text)) return true;
  file->SetErrorIfNone(Eof(COMMON_LOCATION));
  return false;
}

} }  // namespace item_tree_cpp

RawSecurityInfo::RawSecurityInfo(i_file* file) {
  if (!file || file->IsErrorPending()) return;
  unsigned char present = 0;
  file->Read(&present, 1);
  if (file->IsErrorPending() || present != 1) return;
  std::string bytes;
  // The counted read refuses a length beyond what the file holds.
  if (!Utility::ReadStringFromFile(file, bytes)) {
    file->SetErrorIfNone(item_tree_cpp::Eof(COMMON_LOCATION));
    return;
  }
  m_bytes.assign(bytes.begin(), bytes.end());
}

namespace Header {

void Item::ReadOldVersionFromStream(i_file* file, const unsigned long long& version) {
  if (!file) return;
  m_data->modified = true;
  ItemData& d = *m_data;
  const bool legacy = IsQM91FileArchive(version);
  unsigned long long v = 0;
  if (!item_tree_cpp::ReadText(file, d.name)) return;
  Utility::NormalizeSlashes(d.name, '\\', '/');
  if (!item_tree_cpp::ReadText(file, d.displayName)) return;
  if (!item_tree_cpp::ReadLE<8>(file, v)) return;
  d.modificationTime = static_cast<long long>(v);
  if (!item_tree_cpp::ReadLE<4>(file, v)) return;
  d.modificationCrc = static_cast<unsigned int>(v);
  if (!item_tree_cpp::ReadLE<8>(file, v)) return;
  d.offset = static_cast<long long>(v);
  if (legacy) {
    if (version == kVersion35 ? !item_tree_cpp::ReadLE<8>(file, v) : !item_tree_cpp::ReadLE<4>(file, v)) return;
    d.unpackedOffset = static_cast<long long>(v);
  }
  if (!item_tree_cpp::ReadLE<8>(file, v)) return;
  d.sizeOnDisk = d.size = static_cast<long long>(v);
  if (!item_tree_cpp::ReadLE<4>(file, v)) return;
  d.fileType = static_cast<file_type>(v);
  if (!item_tree_cpp::ReadLE<4>(file, v)) return;
  d.status = static_cast<unsigned int>(v & 0xF);
  if (!legacy) {
    if (!item_tree_cpp::ReadLE<4>(file, v)) return;
    if (version > MakeVersion(1, 2) && !item_tree_cpp::ReadLE<8>(file, v)) return;
  }
  if (version > MakeVersion(1, 3)) {
    if (!item_tree_cpp::ReadLE<4>(file, v)) return;
    d.inodeId = static_cast<unsigned int>(v);
    if (!Utility::ReadStringFromFile(file, d.archiverId)) {
      file->SetErrorIfNone(item_tree_cpp::Eof(COMMON_LOCATION));
      return;
    }
  }
  if (legacy) {
    RawSecurityInfo dropped(file);
  } else if (version > MakeVersion(3, 0)) {
    if (!item_tree_cpp::ReadLE<1>(file, v)) return;
    d.deduplicated = v != 0;
  }
}

ItemTree::~ItemTree() {
  // Children are taken apart here level by level, so a deep tree does not
  // unwind through one destructor per level.
  std::list<std::unique_ptr<ItemTree>> pending = std::move(m_children);
  while (!pending.empty()) {
    std::unique_ptr<ItemTree> node = std::move(pending.front());
    pending.pop_front();
    pending.splice(pending.end(), node->m_children);
  }
}

void ItemTree::Read(i_file* file, const unsigned long long& version, bool root) {
  if (!file) return;
  struct Open {
    ItemTree* node;
    unsigned long long left;
    bool root;
  };
  std::vector<Open> stack;
  unsigned long long count = 0;
  if (!item_tree_cpp::ReadLE<4>(file, count)) return;
  stack.push_back({this, count, root});
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.left > 0) {
      --top.left;
      if (stack.size() >= kMaxDepth) {
        file->SetError(DamageIn(COMMON_LOCATION, *file, "item tree",
                                DamageReason("folders nested deeper than %zu", static_cast<std::size_t>(kMaxDepth))));
        return;
      }
      ItemTree* parent = top.node;
      if (!item_tree_cpp::ReadLE<4>(file, count)) {
        // The node promised more children than the input holds.
        if (file->PeekError().GetCode() == File::kEof)
          file->SetError(DamageIn(COMMON_LOCATION, *file, "item tree", "a folder promises more items than it holds"));
        return;
      }
      parent->m_children.push_back(std::make_unique<ItemTree>());
      stack.push_back({parent->m_children.back().get(), count, false});
      continue;
    }
    ItemTree* node = top.node;
    const bool isRoot = top.root;
    stack.pop_back();
    node->m_item = std::make_shared<Item>(FILE_TYPE_REGULAR);
    if (!isRoot) node->m_item->ReadOldVersionFromStream(file, version);
    if (file->IsErrorPending()) return;
  }
}

void ItemTree::FlushToDataBase(DataBaseTreeHolder* store, const Common::WString& parentPath) {
  if (!store) return;
  std::vector<std::pair<ItemTree*, Common::WString>> pending;
  pending.emplace_back(this, parentPath);
  while (!pending.empty()) {
    auto [node, parent] = std::move(pending.back());
    pending.pop_back();
    Common::WString path = parent;
    if (node->m_item) {
      // As in the current generation's tree, a NUL unit in a path is
      // damage: no item can be named by it.
      if (node->m_item->GetName().find(u'\0') != Common::WString::npos) {
        store->SetError(ItemDamage(path + node->m_item->GetName(), "a NUL in its name"));
        return;
      }
      if (!path.empty() && path.back() != '/') path.push_back('/');
      path += node->m_item->GetName();
      if (!path.empty()) store->InsertItem(path, node->m_item);
      node->m_item.reset();
    }
    if (store->IsErrorPending()) return;
    // Reversed onto the stack so that children are poured in their order.
    for (auto it = node->m_children.rbegin(); it != node->m_children.rend(); ++it)
      pending.emplace_back(it->get(), path);
  }
}

void ReadOldRootItem(Item& root, i_file* file, const unsigned long long& version, Common::Error& error) {
  error = Common::Error();
  ItemTree tree;
  tree.Read(file, version, true);
  if (file->IsErrorPending()) {
    error = WrapError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, file->GetError());
    return;
  }
  DataBaseTreeHolder* store = root.GetStore();
  tree.FlushToDataBase(store, Common::WString());
  if (store && store->IsErrorPending())
    error = WrapError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, store->GetError());
}

}  // namespace Header
}  // namespace Archive
