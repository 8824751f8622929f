// Index keys, their order, and the index tree: reading, searching, walking
// in key order and in-place changes of one entry.

#include "file/filesys/ntfs/ntfs_index.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_attribute.h"
#include "file/filesys/ntfs/ntfs_attribute_list.h"
#include "file/filesys/ntfs/ntfs_driver.h"

namespace ntfs {

namespace {

[[noreturn]] void ThrowCode(unsigned long long location, unsigned int code) {
  throw Common::Error(location, code, File::ErrorText(code));
}

constexpr std::uint32_t kRootHeaderSize = 16;   // before the node header of a root
constexpr std::uint32_t kBufferHeaderSize = 24;  // before the node header of a buffer
constexpr std::uint32_t kMinRootSize = 48;

std::uint32_t Flags(const resizer::NTFSIndexRecord* e) { return e->entryFlags.Get(); }
bool IsEnd(const resizer::NTFSIndexRecord* e) { return (Flags(e) & resizer::kIndexEntryLast) != 0; }
bool HasChild(const resizer::NTFSIndexRecord* e) { return (Flags(e) & resizer::kIndexEntryHasChild) != 0; }
const unsigned char* Raw(const void* p) { return static_cast<const unsigned char*>(p); }
const resizer::NTFSIndexRecord* NextEntry(const resizer::NTFSIndexRecord* e) {
  return reinterpret_cast<const resizer::NTFSIndexRecord*>(Raw(e) + e->entryLength.Get());
}
std::uint64_t ChildVcn(const resizer::NTFSIndexRecord* e) {
  return Common::LoadLE64(Raw(e) + e->entryLength.Get() - 8);
}
const unsigned char* NameUnits(const unsigned char* key) { return key + resizer::kFileNameHeaderSize; }

}  // namespace

// --- collators ---

bool FileNamesCollator::Valid(const unsigned char* key, std::uint32_t length) {
  return length >= resizer::kFileNameHeaderSize && resizer::kFileNameHeaderSize + 2u * key[64] <= length;
}

int FileNamesCollator::CompareFolded(const unsigned char* a, std::uint32_t, const unsigned char* b,
                                     std::uint32_t) const {
  return m_names->Compare(reinterpret_cast<const char16_t*>(NameUnits(a)), a[64],
                          reinterpret_cast<const char16_t*>(NameUnits(b)), b[64], false);
}

int FileNamesCollator::Compare(const unsigned char* a, std::uint32_t aLength, const unsigned char* b,
                               std::uint32_t bLength) const {
  const int folded = CompareFolded(a, aLength, b, bLength);
  if (folded != 0) return folded;
  return m_names->Compare(reinterpret_cast<const char16_t*>(NameUnits(a)), a[64],
                          reinterpret_cast<const char16_t*>(NameUnits(b)), b[64], true);
}

// --- IndexTree ---

std::vector<unsigned char> IndexTree::Initialize(BaseFileRecordImpl& record, const std::u16string& name,
                                                 attribute_t& holder) {
  holder = attribute_t(record.Find(resizer::kAttrIndexRoot, name.data(), static_cast<std::uint32_t>(name.size())),
                       attribute_eliminator_t{&record});
  if (!holder) ThrowCode(COMMON_LOCATION, File::kCorrupted);
  if (holder->Header()->nonResident != 0) ThrowCode(COMMON_LOCATION, File::kCorrupted);
  const std::uint64_t size = holder->Size();
  if (size < kMinRootSize || size > record.RecordSize()) ThrowCode(COMMON_LOCATION, File::kCorrupted);
  std::vector<unsigned char> value(static_cast<std::size_t>(size));
  if (holder->Read(0, size, value.data()) != size) ThrowCode(COMMON_LOCATION, File::kReadError);
  return value;
}

IndexTree::IndexTree(NTFSDriver& driver, BaseFileRecordImpl& record, std::u16string name, std::uint32_t rule,
                     KeyCheck check)
    : m_driver(driver), m_record(record), m_name(std::move(name)), m_rule(rule), m_check(check),
      m_rootHolder(nullptr, attribute_eliminator_t{&record}), m_allocation(nullptr, attribute_eliminator_t{&record}),
      m_bitmap(nullptr, attribute_eliminator_t{&record}) {
  m_root = Initialize(m_record, m_name, m_rootHolder);
  const resizer::NTFSIndexRoot& root = Root();
  if (m_rule != 0 && root.collationRule.Get() != m_rule) ThrowCode(COMMON_LOCATION, File::kCorrupted);
  const std::uint32_t block = root.indexBlockSize.Get();
  if (block < 512 || block % 512 != 0 || block % m_rootHolder->SectorSize() != 0 || block > kMaxIndexBlockSize ||
      root.indexBlockClusters == 0) {
    ThrowCode(COMMON_LOCATION, File::kCorrupted);
  }
  CheckNode(root.node, m_root.size() - kRootHeaderSize, true);
}

IndexTree::~IndexTree() = default;

const resizer::NTFSIndexRoot& IndexTree::Root() const {
  return *reinterpret_cast<const resizer::NTFSIndexRoot*>(m_root.data());
}

bool IndexTree::Large() const { return (Root().node.nodeFlags & resizer::kIndexNodeHasChildren) != 0; }

// A node is checked whole before any of it is used: afterwards every entry
// walk stays inside the node and ends at its end entry.
void IndexTree::CheckNode(const resizer::NTFSIndexNode& node, std::uint64_t available, bool root) const {
  const std::uint64_t first = node.entriesOffset.Get();
  const std::uint64_t used = node.indexLength.Get();
  const std::uint64_t allocated = node.indexAllocated.Get();
  if (first < sizeof(resizer::NTFSIndexNode) || first > used || used > allocated || allocated > available) {
    ThrowCode(COMMON_LOCATION, File::kCorrupted);
  }
  if (root && used > available) ThrowCode(COMMON_LOCATION, File::kCorrupted);
  const bool children = (node.nodeFlags & resizer::kIndexNodeHasChildren) != 0;
  const unsigned char* bytes = Raw(&node);
  for (std::uint64_t at = first;;) {
    if (used - at < resizer::kIndexEntryHeaderSize) ThrowCode(COMMON_LOCATION, File::kCorrupted);
    const auto* e = reinterpret_cast<const resizer::NTFSIndexRecord*>(bytes + at);
    const std::uint32_t length = e->entryLength.Get();
    if (length < resizer::kIndexEntryHeaderSize || length > used - at) ThrowCode(COMMON_LOCATION, File::kCorrupted);
    if (HasChild(e) != children) ThrowCode(COMMON_LOCATION, File::kCorrupted);
    const std::uint32_t tail = HasChild(e) ? 8 : 0;
    if (length < resizer::kIndexEntryHeaderSize + tail) ThrowCode(COMMON_LOCATION, File::kCorrupted);
    if (IsEnd(e)) return;
    const std::uint32_t key = e->keyLength.Get();
    if (resizer::kIndexEntryHeaderSize + key + tail > length || !m_check(Raw(e) + 16, key)) {
      ThrowCode(COMMON_LOCATION, File::kCorrupted);
    }
    at += length;
  }
}

void IndexTree::FindAllocation() {
  if (m_allocationLooked) return;
  m_allocationLooked = true;
  const auto length = static_cast<std::uint32_t>(m_name.size());
  m_allocation.reset(m_record.Find(resizer::kAttrIndexAllocation, m_name.data(), length));
  m_bitmap.reset(m_record.Find(resizer::kAttrBitmap, m_name.data(), length));
  if (!m_allocation != !m_bitmap) ThrowCode(COMMON_LOCATION, File::kCorrupted);
}

const std::vector<unsigned char>& IndexTree::Buffer(std::uint64_t vcn) {
  const auto cached = m_cache.find(vcn);
  if (cached != m_cache.end()) return cached->second;
  FindAllocation();
  if (!m_allocation) ThrowCode(COMMON_LOCATION, File::kCorrupted);
  const std::uint32_t units = Root().indexBlockClusters;
  const std::uint32_t block = Root().indexBlockSize.Get();
  if (vcn % units != 0 || vcn / units >= m_allocation->Size() / block) ThrowCode(COMMON_LOCATION, File::kCorrupted);
  std::vector<unsigned char> bytes(block);
  if (m_allocation->Read(vcn / units * block, block, bytes.data()) != block) {
    ThrowCode(COMMON_LOCATION, File::kReadError);
  }
  if (Common::LoadLE32(bytes.data()) != resizer::kNTFSIndexMagic ||
      !resizer::UnpatchRecord(bytes.data(), resizer::kNTFSIndexUsaOffset, block)) {
    ThrowCode(COMMON_LOCATION, File::kCorrupted);
  }
  const auto& header = *reinterpret_cast<const resizer::NTFSIndexHeader*>(bytes.data());
  if (header.vcn.Get() != vcn) ThrowCode(COMMON_LOCATION, File::kCorrupted);
  CheckNode(header.node, block - kBufferHeaderSize, false);
  return m_cache.emplace(vcn, std::move(bytes)).first->second;
}

ITreeNode IndexTree::RootNode() const {
  const resizer::NTFSIndexNode* node = &Root().node;
  return {ITreeNode::kRootVcn, node,
          reinterpret_cast<const resizer::NTFSIndexRecord*>(Raw(node) + node->entriesOffset.Get())};
}

// Into the child of the current entry. The path never holds a buffer
// twice and never grows past the fixed depth, whatever the disk says.
ITreeNode IndexTree::Child(IndexIterator& it) {
  const std::uint64_t vcn = ChildVcn(it.m_current.entry);
  if (it.m_path.size() + 1 >= kMaxIndexDepth) ThrowCode(COMMON_LOCATION, File::kCorrupted);
  if (it.m_current.vcn == vcn) ThrowCode(COMMON_LOCATION, File::kCorrupted);
  for (const ITreeNode& above : it.m_path) {
    if (above.vcn == vcn) ThrowCode(COMMON_LOCATION, File::kCorrupted);
  }
  const std::vector<unsigned char>& buffer = Buffer(vcn);
  const auto* node = &reinterpret_cast<const resizer::NTFSIndexHeader*>(buffer.data())->node;
  it.m_path.push_back(it.m_current);
  it.m_current = {vcn, node, reinterpret_cast<const resizer::NTFSIndexRecord*>(Raw(node) + node->entriesOffset.Get())};
  return it.m_current;
}

// Down the first entries to a leaf.
void IndexTree::Descend(IndexIterator& it) {
  while (HasChild(it.m_current.entry)) Child(it);
}

// From an end entry up to the separator through which the descent came:
// the next key in order. False past the last key.
bool IndexTree::Settle(IndexIterator& it) {
  while (IsEnd(it.m_current.entry)) {
    if (it.m_path.empty()) return false;
    it.m_current = it.m_path.back();
    it.m_path.pop_back();
  }
  return true;
}

std::unique_ptr<IndexIterator> IndexTree::Descend(const Order& order, Stop stop) {
  auto it = std::make_unique<IndexIterator>();
  it->m_current = RootNode();
  for (;;) {
    const resizer::NTFSIndexRecord* e = it->m_current.entry;
    if (!IsEnd(e)) {
      const int c = order.Compare(Raw(e) + 16, e->keyLength.Get());
      if (c == 0) return it;
      if (c < 0) {
        it->m_current.entry = NextEntry(e);
        continue;
      }
    }
    if (HasChild(e)) {
      Child(*it);
      continue;
    }
    if (stop == Stop::kExact) return nullptr;
    // In a leaf every key left of here is smaller; at its end entry the
    // first greater key is the separator on the path.
    return Settle(*it) ? std::move(it) : nullptr;
  }
}

std::unique_ptr<IndexIterator> IndexTree::Find(const Order& order) { return Descend(order, Stop::kExact); }

std::unique_ptr<IndexIterator> IndexTree::LowerBound(const Order& order) { return Descend(order, Stop::kLowerBound); }

std::unique_ptr<IndexIterator> IndexTree::First() {
  auto it = std::make_unique<IndexIterator>();
  it->m_current = RootNode();
  Descend(*it);
  return Settle(*it) ? std::move(it) : nullptr;
}

bool IndexTree::Next(IndexIterator& it) {
  if (it.m_current.entry == nullptr || IsEnd(it.m_current.entry)) return false;
  it.m_current.entry = NextEntry(it.m_current.entry);
  Descend(it);
  if (Settle(it)) return true;
  it.m_current.entry = nullptr;
  return false;
}

std::unique_ptr<IndexIterator> IndexTree::Last() {
  auto it = std::make_unique<IndexIterator>();
  it->m_current = RootNode();
  std::unique_ptr<IndexIterator> best;
  for (;;) {
    const resizer::NTFSIndexRecord* previous = nullptr;
    while (!IsEnd(it->m_current.entry)) {
      previous = it->m_current.entry;
      it->m_current.entry = NextEntry(previous);
    }
    if (previous != nullptr) {
      best = std::make_unique<IndexIterator>(*it);
      best->m_current.entry = previous;
    }
    if (!HasChild(it->m_current.entry)) return best;
    Child(*it);
  }
}

void IndexTree::Update(IndexIterator& it, const unsigned char* entry, std::uint32_t length) {
  const resizer::NTFSIndexRecord* old = it.m_current.entry;
  if (old == nullptr || IsEnd(old) || length != old->entryLength.Get()) {
    ThrowCode(COMMON_LOCATION, File::kInvalidUsage);
  }
  // The replacement keeps the entry's place in the tree: its flags, its
  // child and a key of the type inside it.
  const auto* fresh = reinterpret_cast<const resizer::NTFSIndexRecord*>(entry);
  const std::uint32_t tail = HasChild(old) ? 8 : 0;
  if (fresh->entryLength.Get() != length || Flags(fresh) != Flags(old) ||
      resizer::kIndexEntryHeaderSize + fresh->keyLength.Get() + tail > length ||
      !m_check(entry + 16, fresh->keyLength.Get()) ||
      (tail != 0 && Common::LoadLE64(entry + length - 8) != ChildVcn(old))) {
    ThrowCode(COMMON_LOCATION, File::kInvalidUsage);
  }
  if (it.m_current.vcn == ITreeNode::kRootVcn) {
    std::vector<unsigned char> value = m_root;
    const std::size_t at = static_cast<std::size_t>(Raw(old) - m_root.data());
    std::memcpy(value.data() + at, entry, length);
    if (m_rootHolder->Write(0, value.size(), value.data()) != value.size()) {
      ThrowCode(COMMON_LOCATION, File::kWriteError);
    }
    std::memcpy(m_root.data() + at, entry, length);
    return;
  }
  std::vector<unsigned char>& buffer = m_cache.at(it.m_current.vcn);
  const std::size_t at = static_cast<std::size_t>(Raw(old) - buffer.data());
  std::vector<unsigned char> kept(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                                  buffer.begin() + static_cast<std::ptrdiff_t>(at + length));
  std::memcpy(buffer.data() + at, entry, length);
  try {
    FlushBuffer(it.m_current.vcn);
  } catch (...) {
    std::memcpy(buffer.data() + at, kept.data(), length);
    throw;
  }
}

// Written through at once. The cached copy stays in memory form: the
// protected form is made on a copy, which becomes the cached one (with its
// new update sequence number) only once the write succeeded.
void IndexTree::FlushBuffer(std::uint64_t vcn) {
  std::vector<unsigned char>& buffer = m_cache.at(vcn);
  const std::uint32_t units = Root().indexBlockClusters;
  const std::uint32_t block = Root().indexBlockSize.Get();
  std::vector<unsigned char> disk = buffer;
  if (!resizer::PatchRecord(disk.data(), block)) ThrowCode(COMMON_LOCATION, File::kWriteError);
  if (m_allocation->Write(vcn / units * block, block, disk.data()) != block) {
    ThrowCode(COMMON_LOCATION, File::kWriteError);
  }
  if (!resizer::UnpatchRecord(disk.data(), resizer::kNTFSIndexUsaOffset, block)) {
    ThrowCode(COMMON_LOCATION, File::kWriteError);
  }
  // Copied over, not swapped: iterators point into the cached bytes.
  std::memcpy(buffer.data(), disk.data(), block);
}

void IndexTree::Insert(const unsigned char*, std::uint32_t) { ThrowCode(COMMON_LOCATION, File::kUnsupported); }

void IndexTree::Delete(std::unique_ptr<IndexIterator>) { ThrowCode(COMMON_LOCATION, File::kUnsupported); }

// --- lookups ---

namespace {

struct FoldedName final : IndexTree::Order {
  FoldedName(const FileNamesCollator& c, const std::vector<unsigned char>& k) : collator(c), key(k) {}
  int Compare(const unsigned char* entryKey, std::uint32_t entryLength) const override {
    return collator.CompareFolded(entryKey, entryLength, key.data(), static_cast<std::uint32_t>(key.size()));
  }
  const FileNamesCollator& collator;
  const std::vector<unsigned char>& key;
};

}  // namespace

std::unique_ptr<IndexIterator> FindName(DirectoryIndex& index, const char16_t* name, std::uint32_t length) {
  if (length > 255) return nullptr;
  std::vector<unsigned char> key(resizer::kFileNameHeaderSize + 2u * length, 0);
  key[64] = static_cast<unsigned char>(length);
  if (length != 0) std::memcpy(key.data() + resizer::kFileNameHeaderSize, name, 2u * length);
  auto exact = index.Find(key.data(), static_cast<std::uint32_t>(key.size()));
  if (exact) return exact;
  return index.Tree().Find(FoldedName(index.GetCollator(), key));
}

}  // namespace ntfs
