// Index keys, their order, and the index tree: reading, searching, walking
// in key order, in-place changes of one entry, insertion with splits and
// the root's push into a buffer, and deletion with pruning. Nodes never
// merge: a node goes when it holds no key, and the root becomes small
// again when its last child goes.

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
#include "file/filesys/ntfs/ntfs_mft.h"

namespace ntfs {

namespace ntfs_index_cpp { namespace {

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

} }  // namespace ntfs_index_cpp

// --- collators ---

bool FileNamesCollator::Valid(const unsigned char* key, std::uint32_t length) {
  return length >= resizer::kFileNameHeaderSize && resizer::kFileNameHeaderSize + 2u * key[64] <= length;
}

int FileNamesCollator::CompareFolded(const unsigned char* a, std::uint32_t, const unsigned char* b,
                                     std::uint32_t) const {
  return m_names->Compare(reinterpret_cast<const char16_t*>(ntfs_index_cpp::NameUnits(a)), a[64],
                          reinterpret_cast<const char16_t*>(ntfs_index_cpp::NameUnits(b)), b[64], false);
}

int FileNamesCollator::Compare(const unsigned char* a, std::uint32_t aLength, const unsigned char* b,
                               std::uint32_t bLength) const {
  const int folded = CompareFolded(a, aLength, b, bLength);
  if (folded != 0) return folded;
  return m_names->Compare(reinterpret_cast<const char16_t*>(ntfs_index_cpp::NameUnits(a)), a[64],
                          reinterpret_cast<const char16_t*>(ntfs_index_cpp::NameUnits(b)), b[64], true);
}

// --- IndexTree ---

std::vector<unsigned char> IndexTree::Initialize(NTFSDriver& driver, BaseFileRecordImpl& record,
                                                 const std::u16string& name, attribute_t& holder) {
  const unsigned long long at = driver.GetMft().RecordByte(record.RecordNumber());
  holder = attribute_t(record.Find(resizer::kAttrIndexRoot, name.data(), static_cast<std::uint32_t>(name.size())),
                       attribute_eliminator_t{&record});
  if (!holder) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", record.RecordNumber(), at, "no index root");
  if (holder->Header()->nonResident != 0) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", record.RecordNumber(), at, "a non-resident index root");
  const std::uint64_t size = holder->Size();
  if (size < ntfs_index_cpp::kMinRootSize || size > record.RecordSize()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", record.RecordNumber(), at, "an index root of %llu bytes", static_cast<unsigned long long>(size));
  std::vector<unsigned char> value(static_cast<std::size_t>(size));
  if (holder->Read(0, size, value.data()) != size) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kReadError);
  return value;
}

IndexTree::IndexTree(NTFSDriver& driver, BaseFileRecordImpl& record, std::u16string name, std::uint32_t rule,
                     KeyCheck check)
    : m_driver(driver), m_record(record), m_name(std::move(name)), m_rule(rule), m_check(check),
      m_rootHolder(nullptr, attribute_eliminator_t{&record}), m_allocation(nullptr, attribute_eliminator_t{&record}),
      m_bitmap(nullptr, attribute_eliminator_t{&record}) {
  m_root = Initialize(m_driver, m_record, m_name, m_rootHolder);
  const resizer::NTFSIndexRoot& root = Root();
  if (m_rule != 0 && root.collationRule.Get() != m_rule) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), RecordByte(), "index collation rule %u", static_cast<unsigned int>(root.collationRule.Get()));
  const std::uint32_t block = root.indexBlockSize.Get();
  if (block < 512 || block % 512 != 0 || block % m_rootHolder->SectorSize() != 0 || block > kMaxIndexBlockSize ||
      root.indexBlockClusters == 0) {
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), RecordByte(), "index block size %u", static_cast<unsigned int>(root.indexBlockSize.Get()));
  }
  CheckNode(root.node, m_root.size() - ntfs_index_cpp::kRootHeaderSize, true, RecordByte());
}

IndexTree::IndexTree(NTFSDriver& driver, BaseFileRecordImpl& record, std::u16string name, std::uint32_t rule,
                     KeyCheck check, std::uint32_t indexedType)
    : m_driver(driver), m_record(record), m_name(std::move(name)), m_rule(rule), m_check(check),
      m_rootHolder(nullptr, attribute_eliminator_t{&record}), m_allocation(nullptr, attribute_eliminator_t{&record}),
      m_bitmap(nullptr, attribute_eliminator_t{&record}), m_indexedType(indexedType) {
  const auto length = static_cast<std::uint32_t>(m_name.size());
  if (attribute_t present(m_record.Find(resizer::kAttrIndexRoot, m_name.data(), length),
                          attribute_eliminator_t{&record});
      present) {
    ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kAlreadyExist);
  }
  m_rootHolder.reset(m_record.Insert(resizer::kAttrIndexRoot, m_name.data(), length, true));
  if (!m_rootHolder) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  ReCreateIndex();
  m_record.RegisterIndex(m_name.data(), length, m_indexedType);
}

IndexTree::~IndexTree() = default;

const resizer::NTFSIndexRoot& IndexTree::Root() const {
  return *reinterpret_cast<const resizer::NTFSIndexRoot*>(m_root.data());
}

unsigned long long IndexTree::RecordByte() const { return m_driver.GetMft().RecordByte(m_record.RecordNumber()); }

// Where a node lies on the volume, for the words of damage found in it: the
// root in its record, a block where the allocation's runs place it.
unsigned long long IndexTree::NodeByte(std::uint64_t vcn) const {
  if (vcn == ITreeNode::kRootVcn) return RecordByte();
  if (!m_allocation) return Common::kNoDamageOffset;
  const std::uint32_t units = Root().indexBlockClusters;
  if (units == 0) return Common::kNoDamageOffset;
  try {
    const std::uint64_t sector = m_allocation->GetSector(vcn / units * Root().indexBlockSize.Get());
    return static_cast<unsigned long long>(sector) * m_allocation->SectorSize();
  } catch (const Common::Error&) {
    // A block the runs do not place is named without its byte.
    return Common::kNoDamageOffset;
  }
}

bool IndexTree::Large() const { return (Root().node.nodeFlags & resizer::kIndexNodeHasChildren) != 0; }

// A node is checked whole before any of it is used: afterwards every entry
// walk stays inside the node and ends at its end entry.
void IndexTree::CheckNode(const resizer::NTFSIndexNode& node, std::uint64_t available, bool root,
                          unsigned long long where) const {
  const std::uint64_t first = node.entriesOffset.Get();
  const std::uint64_t used = node.indexLength.Get();
  const std::uint64_t allocated = node.indexAllocated.Get();
  if (first < sizeof(resizer::NTFSIndexNode) || first > used || used > allocated || allocated > available) {
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), where, "an index node with entries at %u, %u used of %u allocated", static_cast<unsigned int>(first), static_cast<unsigned int>(used), static_cast<unsigned int>(allocated));
  }
  if (root && used > available) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), where, "an index root of %u used bytes in %llu", static_cast<unsigned int>(used), static_cast<unsigned long long>(available));
  const bool children = (node.nodeFlags & resizer::kIndexNodeHasChildren) != 0;
  const unsigned char* bytes = ntfs_index_cpp::Raw(&node);
  for (std::uint64_t at = first;;) {
    if (used - at < resizer::kIndexEntryHeaderSize) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), where, "an index entry cut at byte %llu", static_cast<unsigned long long>(at));
    const auto* e = reinterpret_cast<const resizer::NTFSIndexRecord*>(bytes + at);
    const std::uint32_t length = e->entryLength.Get();
    if (length < resizer::kIndexEntryHeaderSize || length > used - at) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), where, "an index entry of %u bytes at byte %llu", length, static_cast<unsigned long long>(at));
    if (ntfs_index_cpp::HasChild(e) != children) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), where, "an index entry at byte %llu with a child where its node has none, or none where it has", static_cast<unsigned long long>(at));
    const std::uint32_t tail = ntfs_index_cpp::HasChild(e) ? 8 : 0;
    if (length < resizer::kIndexEntryHeaderSize + tail) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), where, "an index entry of %u bytes at byte %llu without room for its child", length, static_cast<unsigned long long>(at));
    if (ntfs_index_cpp::IsEnd(e)) return;
    const std::uint32_t key = e->keyLength.Get();
    if (resizer::kIndexEntryHeaderSize + key + tail > length || !m_check(ntfs_index_cpp::Raw(e) + 16, key)) {
      File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), where, "an index entry key at byte %llu", static_cast<unsigned long long>(at));
    }
    at += length;
  }
}

void IndexTree::FindAllocation(bool create) {
  const auto length = static_cast<std::uint32_t>(m_name.size());
  if (!m_allocationLooked) {
    m_allocationLooked = true;
    m_allocation.reset(m_record.Find(resizer::kAttrIndexAllocation, m_name.data(), length));
    m_bitmap.reset(m_record.Find(resizer::kAttrBitmap, m_name.data(), length));
  }
  if (!m_allocation != !m_bitmap) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), RecordByte(), "an index allocation without its bitmap, or a bitmap without it");
  if (m_allocation || !create) return;
  m_allocation.reset(m_record.Insert(resizer::kAttrIndexAllocation, m_name.data(), length, false));
  if (!m_allocation) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  m_bitmap.reset(m_record.Insert(resizer::kAttrBitmap, m_name.data(), length, true));
  if (!m_bitmap) {
    Attribute* allocation = m_allocation.release();
    m_record.Remove(allocation, false);
    ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  }
}

const std::vector<unsigned char>& IndexTree::Buffer(std::uint64_t vcn) {
  const auto cached = m_cache.find(vcn);
  if (cached != m_cache.end()) return cached->second;
  FindAllocation();
  if (!m_allocation) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), RecordByte(), "no index allocation for VCN %llu", static_cast<unsigned long long>(vcn));
  const std::uint32_t units = Root().indexBlockClusters;
  const std::uint32_t block = Root().indexBlockSize.Get();
  if (vcn % units != 0 || vcn / units >= m_allocation->Size() / block) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), RecordByte(), "index VCN %llu", static_cast<unsigned long long>(vcn));
  std::vector<unsigned char> bytes(block);
  if (m_allocation->Read(vcn / units * block, block, bytes.data()) != block) {
    ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kReadError);
  }
  if (Common::LoadLE32(bytes.data()) != resizer::kNTFSIndexMagic ||
      !resizer::UnpatchRecord(bytes.data(), resizer::kNTFSIndexUsaOffset, block)) {
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), NodeByte(vcn), "index block at VCN %llu: magic or update sequence", static_cast<unsigned long long>(vcn));
  }
  const auto& header = *reinterpret_cast<const resizer::NTFSIndexHeader*>(bytes.data());
  if (header.vcn.Get() != vcn) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), NodeByte(vcn), "index block at VCN %llu names VCN %llu", static_cast<unsigned long long>(vcn), static_cast<unsigned long long>(header.vcn.Get()));
  CheckNode(header.node, block - ntfs_index_cpp::kBufferHeaderSize, false, NodeByte(vcn));
  return m_cache.emplace(vcn, std::move(bytes)).first->second;
}

ITreeNode IndexTree::RootNode() const {
  const resizer::NTFSIndexNode* node = &Root().node;
  return {ITreeNode::kRootVcn, node,
          reinterpret_cast<const resizer::NTFSIndexRecord*>(ntfs_index_cpp::Raw(node) + node->entriesOffset.Get())};
}

// Into the child of the current entry. The path never holds a buffer
// twice and never grows past the fixed depth, whatever the disk says.
ITreeNode IndexTree::Child(IndexIterator& it) {
  const std::uint64_t vcn = ntfs_index_cpp::ChildVcn(it.m_current.entry);
  if (it.m_path.size() + 1 >= kMaxIndexDepth) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), NodeByte(it.m_current.vcn), "an index deeper than %u levels", static_cast<unsigned int>(kMaxIndexDepth));
  if (it.m_current.vcn == vcn) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), NodeByte(it.m_current.vcn), "index block at VCN %llu is its own child", static_cast<unsigned long long>(vcn));
  for (const ITreeNode& above : it.m_path) {
    if (above.vcn == vcn) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), NodeByte(it.m_current.vcn), "index block at VCN %llu is its own ancestor", static_cast<unsigned long long>(vcn));
  }
  const std::vector<unsigned char>& buffer = Buffer(vcn);
  const auto* node = &reinterpret_cast<const resizer::NTFSIndexHeader*>(buffer.data())->node;
  it.m_path.push_back(it.m_current);
  it.m_current = {vcn, node, reinterpret_cast<const resizer::NTFSIndexRecord*>(ntfs_index_cpp::Raw(node) + node->entriesOffset.Get())};
  return it.m_current;
}

// Down the first entries to a leaf.
void IndexTree::Descend(IndexIterator& it) {
  while (ntfs_index_cpp::HasChild(it.m_current.entry)) Child(it);
}

// From an end entry up to the separator through which the descent came:
// the next key in order. False past the last key.
bool IndexTree::Settle(IndexIterator& it) {
  while (ntfs_index_cpp::IsEnd(it.m_current.entry)) {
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
    if (!ntfs_index_cpp::IsEnd(e)) {
      const int c = order.Compare(ntfs_index_cpp::Raw(e) + 16, e->keyLength.Get());
      if (c == 0) return it;
      if (c < 0) {
        it->m_current.entry = ntfs_index_cpp::NextEntry(e);
        continue;
      }
    }
    if (ntfs_index_cpp::HasChild(e)) {
      Child(*it);
      continue;
    }
    if (stop == Stop::kExact) return nullptr;
    if (stop == Stop::kInsertion) return it;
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
  if (it.m_current.header == nullptr && it.m_path.empty()) {
    // Before the first entry.
    it.m_current = RootNode();
    Descend(it);
    if (Settle(it)) return true;
    it.m_current.entry = nullptr;
    return false;
  }
  if (it.m_current.entry == nullptr || ntfs_index_cpp::IsEnd(it.m_current.entry)) return false;
  it.m_current.entry = ntfs_index_cpp::NextEntry(it.m_current.entry);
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
    while (!ntfs_index_cpp::IsEnd(it->m_current.entry)) {
      previous = it->m_current.entry;
      it->m_current.entry = ntfs_index_cpp::NextEntry(previous);
    }
    if (previous != nullptr) {
      best = std::make_unique<IndexIterator>(*it);
      best->m_current.entry = previous;
    }
    if (!ntfs_index_cpp::HasChild(it->m_current.entry)) return best;
    Child(*it);
  }
}

void IndexTree::Update(IndexIterator& it, const unsigned char* entry, std::uint32_t length) {
  const resizer::NTFSIndexRecord* old = it.m_current.entry;
  if (old == nullptr || ntfs_index_cpp::IsEnd(old) || length != old->entryLength.Get()) {
    ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kInvalidUsage);
  }
  // The replacement keeps the entry's place in the tree: its flags, its
  // child and a key of the type inside it.
  const auto* fresh = reinterpret_cast<const resizer::NTFSIndexRecord*>(entry);
  const std::uint32_t tail = ntfs_index_cpp::HasChild(old) ? 8 : 0;
  if (fresh->entryLength.Get() != length || ntfs_index_cpp::Flags(fresh) != ntfs_index_cpp::Flags(old) ||
      resizer::kIndexEntryHeaderSize + fresh->keyLength.Get() + tail > length ||
      !m_check(entry + 16, fresh->keyLength.Get()) ||
      (tail != 0 && Common::LoadLE64(entry + length - 8) != ntfs_index_cpp::ChildVcn(old))) {
    ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kInvalidUsage);
  }
  if (it.m_current.vcn == ITreeNode::kRootVcn) {
    std::vector<unsigned char> value = m_root;
    const std::size_t at = static_cast<std::size_t>(ntfs_index_cpp::Raw(old) - m_root.data());
    std::memcpy(value.data() + at, entry, length);
    if (m_rootHolder->Write(0, value.size(), value.data()) != value.size()) {
      ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
    }
    std::memcpy(m_root.data() + at, entry, length);
    return;
  }
  std::vector<unsigned char>& buffer = m_cache.at(it.m_current.vcn);
  const std::size_t at = static_cast<std::size_t>(ntfs_index_cpp::Raw(old) - buffer.data());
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
  if (!resizer::PatchRecord(disk.data(), block)) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
  if (m_allocation->Write(vcn / units * block, block, disk.data()) != block) {
    ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
  }
  if (!resizer::UnpatchRecord(disk.data(), resizer::kNTFSIndexUsaOffset, block)) {
    ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
  }
  // Copied over, not swapped: iterators point into the cached bytes.
  std::memcpy(buffer.data(), disk.data(), block);
}

// --- changes ---

namespace ntfs_index_cpp { namespace {

resizer::NTFSIndexRecord* Rec(void* p) { return static_cast<resizer::NTFSIndexRecord*>(p); }
unsigned char* Mut(void* p) { return static_cast<unsigned char*>(p); }

void SetChildVcn(resizer::NTFSIndexRecord* e, std::uint64_t vcn) {
  Common::StoreLE64(Mut(e) + e->entryLength.Get() - 8, vcn);
}

std::vector<unsigned char> EndEntry(const std::uint64_t* child) {
  std::vector<unsigned char> end(child != nullptr ? 24 : 16, 0);
  Common::StoreLE16(end.data() + 8, static_cast<std::uint16_t>(end.size()));
  Common::StoreLE32(end.data() + 12, resizer::kIndexEntryLast | (child != nullptr ? resizer::kIndexEntryHasChild : 0));
  if (child != nullptr) Common::StoreLE64(end.data() + 16, *child);
  return end;
}

// An entry of the node as a copy: with a child of `vcn`, or without one.
std::vector<unsigned char> WithChild(const resizer::NTFSIndexRecord* e, std::uint64_t vcn) {
  const std::uint32_t length = e->entryLength.Get();
  const std::uint32_t bare = HasChild(e) ? length - 8 : length;
  std::vector<unsigned char> copy(Raw(e), Raw(e) + bare);
  copy.resize(bare + 8u, 0);
  auto* c = Rec(copy.data());
  c->entryLength.Set(static_cast<std::uint16_t>(copy.size()));
  c->entryFlags.Set(Flags(e) | resizer::kIndexEntryHasChild);
  SetChildVcn(c, vcn);
  return copy;
}

std::vector<unsigned char> WithoutChild(const resizer::NTFSIndexRecord* e) {
  const std::uint32_t length = e->entryLength.Get();
  std::vector<unsigned char> copy(Raw(e), Raw(e) + (HasChild(e) ? length - 8 : length));
  auto* c = Rec(copy.data());
  c->entryLength.Set(static_cast<std::uint16_t>(copy.size()));
  c->entryFlags.Set(Flags(e) & ~resizer::kIndexEntryHasChild);
  return copy;
}

struct KeyOrder final : IndexTree::Order {
  KeyOrder(const IndexTree::KeyCompare& c, const unsigned char* k, std::uint32_t l) : compare(c), key(k), length(l) {}
  int Compare(const unsigned char* entryKey, std::uint32_t entryLength) const override {
    return compare(entryKey, entryLength, key, length);
  }
  const IndexTree::KeyCompare& compare;
  const unsigned char* key;
  std::uint32_t length;
};

} }  // namespace ntfs_index_cpp

IndexTree::Pos IndexTree::PosOf(const ITreeNode& node) {
  return {node.vcn, static_cast<std::uint32_t>(ntfs_index_cpp::Raw(node.entry) - ntfs_index_cpp::Raw(node.header))};
}

std::vector<IndexTree::Pos> IndexTree::PathOf(const IndexIterator& it) const {
  std::vector<Pos> path;
  path.reserve(it.m_path.size());
  for (const ITreeNode& n : it.m_path) path.push_back(PosOf(n));
  return path;
}

resizer::NTFSIndexNode& IndexTree::NodeOf(std::uint64_t vcn) {
  if (vcn == ITreeNode::kRootVcn) return *reinterpret_cast<resizer::NTFSIndexNode*>(m_root.data() + ntfs_index_cpp::kRootHeaderSize);
  (void)Buffer(vcn);
  return *reinterpret_cast<resizer::NTFSIndexNode*>(m_cache.at(vcn).data() + ntfs_index_cpp::kBufferHeaderSize);
}

resizer::NTFSIndexRecord* IndexTree::EntryAt(const Pos& pos) { return ntfs_index_cpp::Rec(ntfs_index_cpp::Mut(&NodeOf(pos.vcn)) + pos.at); }

// The end of the update sequence array, rounded up to 8, from the header.
std::uint32_t IndexTree::NewEntriesOffset() const {
  const std::uint32_t count = Root().indexBlockSize.Get() / 512 + 1;
  return ((2 * count + 47) & ~7u) - ntfs_index_cpp::kBufferHeaderSize;
}

// After any split both halves keep at least half the node less one end
// entry, less the entries offset in the new one: an entry up to this
// length fits whichever half receives it.
std::uint32_t IndexTree::MaxEntryLength() const {
  const std::uint32_t allocated = Root().indexBlockSize.Get() - ntfs_index_cpp::kBufferHeaderSize;
  const std::uint32_t half = allocated / 2;
  const std::uint32_t reserve = std::max<std::uint32_t>(24, NewEntriesOffset());
  return half > reserve ? (half - reserve) & ~7u : 0;
}

void IndexTree::WriteRoot(const std::vector<unsigned char>& value) {
  if (m_rootHolder->Write(0, value.size(), value.data()) != value.size()) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
}

void IndexTree::ReCreateIndex() {
  std::uint32_t type = m_indexedType;
  std::uint32_t block = m_driver.IndexRecordSize();
  const std::uint32_t sectors = m_driver.SectorsPerIndexRecord();
  const std::uint32_t perCluster = m_driver.SectorsPerCluster();
  std::uint32_t units = sectors < perCluster ? sectors : sectors / perCluster;
  if (m_rootHolder->Size() != 0 && m_root.size() >= ntfs_index_cpp::kMinRootSize) {
    type = Root().indexedType.Get();
    block = Root().indexBlockSize.Get();
    units = Root().indexBlockClusters;
  }
  std::vector<unsigned char> value(ntfs_index_cpp::kMinRootSize, 0);
  auto& root = *reinterpret_cast<resizer::NTFSIndexRoot*>(value.data());
  root.indexedType.Set(type);
  root.collationRule.Set(m_rule);
  root.indexBlockSize.Set(block);
  root.indexBlockClusters = static_cast<unsigned char>(units);
  root.node.entriesOffset.Set(16);
  root.node.indexLength.Set(32);
  root.node.indexAllocated.Set(32);
  const std::vector<unsigned char> end = ntfs_index_cpp::EndEntry(nullptr);
  std::memcpy(value.data() + 32, end.data(), end.size());
  if (m_rootHolder->SetSize(ntfs_index_cpp::kMinRootSize, true) != ntfs_index_cpp::kMinRootSize) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  WriteRoot(value);
  m_root = std::move(value);
}

// --- index buffers ---

std::uint64_t IndexTree::CreateIndexBuffer() {
  FindAllocation();
  const bool made = !m_allocation;
  FindAllocation(true);
  // The attributes this first buffer made go again when it cannot be had
  // (a full volume): the folder's record stays as it was.
  const auto unmake = [&] {
    if (!made) return;
    try {
      m_record.Remove(m_bitmap.release(), false);
      m_record.Remove(m_allocation.release(), false);
    } catch (...) {
    }
  };
  const std::uint32_t units = Root().indexBlockClusters;
  const std::uint32_t block = Root().indexBlockSize.Get();
  std::uint64_t bit = 0;
  try {
    IndexBufferAllocator allocator(m_bitmap.get(), units);
    std::uint32_t obtained = 0;
    const std::vector<Bitmap::Extent> taken = allocator.Allocate(1, &obtained, true);
    if (obtained == 0 || taken.empty()) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
    bit = taken.front().first;
  } catch (...) {
    unmake();
    throw;
  }
  const std::uint64_t vcn = bit * units;
  const std::uint64_t offset = bit * block;
  std::vector<unsigned char> buffer(block, 0);
  try {
    const std::uint64_t size = m_allocation->Size();
    if (size < offset) {
      m_allocation->Write(size, offset - size, nullptr);
      if (m_allocation->Size() != offset) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
    }
    auto& header = *reinterpret_cast<resizer::NTFSIndexHeader*>(buffer.data());
    Common::StoreLE32(buffer.data(), resizer::kNTFSIndexMagic);
    Common::StoreLE16(buffer.data() + 4, resizer::kNTFSIndexUsaOffset);
    Common::StoreLE16(buffer.data() + 6, static_cast<std::uint16_t>(block / 512 + 1));
    header.vcn.Set(vcn);
    header.node.entriesOffset.Set(NewEntriesOffset());
    header.node.indexLength.Set(NewEntriesOffset());
    header.node.indexAllocated.Set(block - ntfs_index_cpp::kBufferHeaderSize);
    std::vector<unsigned char> disk = buffer;
    if (!resizer::PatchRecord(disk.data(), block)) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
    if (m_allocation->Write(offset, block, disk.data()) != block)
      // A buffer past the allocation's end that it could not grow to: no
      // cluster was left for it.
      ntfs_index_cpp::ThrowCode(COMMON_LOCATION, m_allocation->Size() < offset + block ? File::kDiskFull : File::kWriteError);
    // The first update sequence number written.
    std::memcpy(buffer.data() + resizer::kNTFSIndexUsaOffset, disk.data() + resizer::kNTFSIndexUsaOffset, 2);
  } catch (...) {
    IndexBufferAllocator(m_bitmap.get(), units).Free(bit, 1);
    unmake();
    throw;
  }
  // Not read back: a buffer without entries is not a node until its
  // caller fills it.
  m_cache[vcn] = std::move(buffer);
  if (m_journal) m_journal->created.push_back(vcn);
  return vcn;
}

void IndexTree::DeleteIndexBuffer(std::uint64_t vcn) {
  FindAllocation();
  if (m_journal) {
    auto made = std::find(m_journal->created.begin(), m_journal->created.end(), vcn);
    if (made != m_journal->created.end()) {
      m_journal->created.erase(made);
    } else {
      Touch(vcn);
      m_journal->released.push_back(vcn);
    }
  }
  const std::uint32_t units = Root().indexBlockClusters;
  if (m_bitmap) IndexBufferAllocator(m_bitmap.get(), units).Free(vcn / units, 1);
  m_cache.erase(vcn);
}

// --- the journal of one change ---

// True for the outermost change: a deletion's re-insertion is part of the
// deletion.
bool IndexTree::BeginChange() {
  if (m_journal) return false;
  m_journal.emplace();
  m_journal->root = m_root;
  return true;
}

void IndexTree::Touch(std::uint64_t vcn) {
  if (!m_journal || vcn == ITreeNode::kRootVcn) return;
  if (std::find(m_journal->created.begin(), m_journal->created.end(), vcn) != m_journal->created.end()) return;
  if (m_journal->buffers.count(vcn) != 0) return;
  (void)Buffer(vcn);
  m_journal->buffers.emplace(vcn, m_cache.at(vcn));
}

// Best effort, after a failure: each step that can be put back is, and
// the first error stays the one reported.
void IndexTree::Rollback() noexcept {
  if (!m_journal) return;
  Journal journal = std::move(*m_journal);
  m_journal.reset();
  const std::uint32_t units = Root().indexBlockClusters;
  for (std::uint64_t vcn : journal.created) {
    try {
      DeleteIndexBuffer(vcn);
    } catch (...) {
    }
  }
  for (std::uint64_t vcn : journal.released) {
    try {
      const std::uint64_t bit = vcn / units;
      unsigned char byte = 0;
      if (m_bitmap && m_bitmap->Read(bit / 8, 1, &byte) == 1) {
        byte = static_cast<unsigned char>(byte | (1u << (bit % 8)));
        m_bitmap->Write(bit / 8, 1, &byte);
      }
    } catch (...) {
    }
  }
  for (auto& [vcn, bytes] : journal.buffers) {
    try {
      auto cached = m_cache.find(vcn);
      if (cached != m_cache.end())
        std::memcpy(cached->second.data(), bytes.data(), bytes.size());
      else
        m_cache.emplace(vcn, std::move(bytes));
      FlushBuffer(vcn);
    } catch (...) {
    }
  }
  try {
    if (m_root != journal.root || m_rootHolder->Size() != journal.root.size()) {
      m_rootHolder->SetSize(journal.root.size(), true);
      WriteRoot(journal.root);
    }
  } catch (...) {
  }
  m_root = std::move(journal.root);
}

// Makes sure `buffers` new buffers can be taken without new clusters:
// $INDEX_ALLOCATION and $BITMAP grow now, before the tree changes.
void IndexTree::Reserve(std::uint32_t buffers) {
  FindAllocation();
  if (!m_allocation || buffers == 0) return;
  const std::uint32_t block = Root().indexBlockSize.Get();
  const std::uint64_t blocks = m_allocation->Size() / block;
  // Free bits below the allocation's end, read a chunk at a time: the
  // sizes come from the disk.
  const std::uint64_t bitmapBytes = m_bitmap->Size();
  std::uint64_t free = 0;
  unsigned char chunk[Bitmap::kChunk];
  for (std::uint64_t base = 0; base * 8 < blocks && free < buffers; base += sizeof chunk) {
    const std::uint64_t n = base < bitmapBytes ? std::min<std::uint64_t>(sizeof chunk, bitmapBytes - base) : 0;
    if (n != 0 && m_bitmap->Read(base, n, chunk) != n) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kReadError);
    for (std::uint64_t b = base * 8; b < blocks && b < (base + sizeof chunk) * 8 && free < buffers; ++b) {
      const std::uint64_t byte = b / 8 - base;
      if (byte >= n || (chunk[byte] & (1u << (b % 8))) == 0) ++free;
    }
  }
  if (free >= buffers) return;
  // The clusters first: on a full volume nothing else has changed.
  const std::uint64_t wanted = blocks + (buffers - free);
  const std::uint64_t size = m_allocation->Size();
  const std::uint64_t target = wanted * block;
  const std::uint64_t written = m_allocation->Write(size, target - size, nullptr);
  if (written != target - size || m_allocation->Size() < target) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  const std::uint64_t bytes = (wanted + 63) / 64 * 8;
  if (m_bitmap->Size() < bytes) {
    const std::uint64_t had = m_bitmap->Size();
    m_bitmap->Write(had, bytes - had, nullptr);
    if (m_bitmap->Size() < bytes) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  }
}

// --- insertion ---

// Where a split of the buffer cuts it: the keys of the node with the new
// entry in its place, cut at the first one that ends at half the node or
// past it, but never so that a half is left without a key (an empty node
// would stay in the tree). 0x40004 when a half would not hold its keys.
IndexTree::SplitPlan IndexTree::PlanSplit(std::uint64_t vcn, std::uint32_t at, std::uint32_t length) {
  resizer::NTFSIndexNode& node = NodeOf(vcn);
  const std::uint32_t allocated = node.indexAllocated.Get();
  const std::uint32_t first = node.entriesOffset.Get();
  // The key entries in order, as (offset in the node or ~0 for the new
  // one, length).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;
  std::uint32_t endLength = 0;
  for (std::uint32_t off = first;;) {
    if (off == at) keys.emplace_back(~0u, length);
    const resizer::NTFSIndexRecord* e = ntfs_index_cpp::Rec(ntfs_index_cpp::Mut(&node) + off);
    if (ntfs_index_cpp::IsEnd(e)) {
      endLength = e->entryLength.Get();
      break;
    }
    keys.emplace_back(off, e->entryLength.Get());
    off += e->entryLength.Get();
  }
  if (keys.size() < 3) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  std::size_t median = 0;
  for (std::uint32_t end = first; median < keys.size(); ++median) {
    end += keys[median].second;
    if (end >= allocated / 2) break;
  }
  median = std::clamp<std::size_t>(median, 1, keys.size() - 2);
  std::uint32_t lower = first;
  for (std::size_t k = 0; k < median; ++k) lower += keys[k].second;
  std::uint32_t upper = NewEntriesOffset() + endLength;
  for (std::size_t k = median + 1; k < keys.size(); ++k) upper += keys[k].second;
  const bool children = (node.nodeFlags & resizer::kIndexNodeHasChildren) != 0;
  lower += children ? 24 : 16;
  if (lower > allocated || upper > allocated) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  SplitPlan plan{};
  plan.index = static_cast<std::uint32_t>(median);
  plan.promoted = keys[median].second + (children ? 0 : 8);
  return plan;
}

// Walks the splits an insertion would cause, up to the root, without
// changing anything: 0x40004 when an entry would not fit its half (or the
// root's entries a new buffer); the number of buffers it may take.
std::uint32_t IndexTree::CheckFit(const IndexIterator& it, std::uint32_t length) {
  std::vector<Pos> path = PathOf(it);
  Pos node = PosOf(it.m_current);
  std::uint32_t buffers = 0;
  for (;;) {
    resizer::NTFSIndexNode& n = NodeOf(node.vcn);
    const std::uint32_t used = n.indexLength.Get();
    if (node.vcn == ITreeNode::kRootVcn) {
      // The root may have to move into a buffer of its own, which then
      // takes the entry or splits.
      const std::uint32_t entries = used - n.entriesOffset.Get();
      const std::uint32_t room = Root().indexBlockSize.Get() - ntfs_index_cpp::kBufferHeaderSize - NewEntriesOffset();
      if (entries > room) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
      return buffers + (entries + length > room ? 2 : 1);
    }
    if (length <= n.indexAllocated.Get() - used) return buffers;
    const SplitPlan plan = PlanSplit(node.vcn, node.at, length);
    ++buffers;
    length = plan.promoted;
    if (path.empty()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), NodeByte(node.vcn), "an index split without a parent");
    node = path.back();
    path.pop_back();
  }
}

std::unique_ptr<IndexIterator> IndexTree::Insert(const unsigned char* entry, std::uint32_t length) {
  const auto* e = reinterpret_cast<const resizer::NTFSIndexRecord*>(entry);
  if (entry == nullptr || length < resizer::kIndexEntryHeaderSize || length % 8 != 0 ||
      e->entryLength.Get() != length || ntfs_index_cpp::Flags(e) != 0 || e->keyLength.Get() == 0 ||
      resizer::kIndexEntryHeaderSize + e->keyLength.Get() > length || !m_check(entry + 16, e->keyLength.Get()) ||
      !m_compare) {
    ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kInvalidUsage);
  }
  const ntfs_index_cpp::KeyOrder order(m_compare, entry + 16, e->keyLength.Get());
  std::unique_ptr<IndexIterator> at = Descend(order, Stop::kInsertion);
  if (!ntfs_index_cpp::IsEnd(at->m_current.entry) && order.Compare(at->Key(), at->KeyLength()) == 0)
    ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kAlreadyExist);
  // Promoted entries carry a child VCN: the entry must fit with one.
  if (length + 8 > MaxEntryLength()) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  Reserve(CheckFit(*at, length));
  std::vector<Pos> path = PathOf(*at);
  const Pos node = PosOf(at->m_current);
  at.reset();
  const bool outer = BeginChange();
  try {
    InsertAt(path, node, std::vector<unsigned char>(entry, entry + length));
  } catch (...) {
    if (outer) Rollback();
    throw;
  }
  if (outer) m_journal.reset();
  return Descend(order, Stop::kExact);
}

void IndexTree::InsertAt(std::vector<Pos>& path, Pos node, std::vector<unsigned char> entry) {
  for (;;) {
    std::optional<std::vector<unsigned char>> up = InsertStep(path, node, entry);
    if (!up) return;
    entry = std::move(*up);
  }
}

std::optional<std::vector<unsigned char>> IndexTree::InsertStep(std::vector<Pos>& path, Pos& node,
                                                                const std::vector<unsigned char>& entry) {
  const auto length = static_cast<std::uint32_t>(entry.size());
  if (node.vcn != ITreeNode::kRootVcn) {
    resizer::NTFSIndexNode& n = NodeOf(node.vcn);
    if (length > n.indexAllocated.Get() - n.indexLength.Get()) return InsertWithSplitInIndexBuffer(path, node, entry);
    InsertSimpleInIndexBuffer(node, entry);
    return std::nullopt;
  }
  const std::uint64_t size = m_root.size() + length;
  try {
    if (m_rootHolder->SetSize(size, false) != size) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
  } catch (const Common::Error& error) {
    if (error.GetCode() != File::kDiskFull) throw;
    // A root that no record could hold moves into a buffer whatever its
    // size now.
    const auto& resident = *reinterpret_cast<const resizer::NTFSResidentAttr*>(m_rootHolder->Header());
    const std::uint64_t needed = (resident.valueOffset.Get() + size + 7) & ~7ull;
    if (needed <= m_record.MaxAttributeRecordSize() &&
        !m_record.AttributeMoveable(m_record.Record(), *m_rootHolder->Header())) {
      // Its write grows the root with room-making: other attributes leave.
      InsertSimpleInIndexRoot(node, entry);
      return std::nullopt;
    }
    const std::uint32_t first = Root().node.entriesOffset.Get();
    const std::uint64_t vcn = PushIndexRoot();
    path.push_back({ITreeNode::kRootVcn, Root().node.entriesOffset.Get()});
    node = {vcn, NewEntriesOffset() + (node.at - first)};
    return entry;
  }
  InsertSimpleInIndexRoot(node, entry);
  return std::nullopt;
}

void IndexTree::InsertSimpleInIndexRoot(const Pos& node, const std::vector<unsigned char>& entry) {
  const auto length = static_cast<std::uint32_t>(entry.size());
  std::vector<unsigned char> value;
  value.reserve(m_root.size() + length);
  const std::size_t at = ntfs_index_cpp::kRootHeaderSize + node.at;
  value.insert(value.end(), m_root.begin(), m_root.begin() + static_cast<std::ptrdiff_t>(at));
  value.insert(value.end(), entry.begin(), entry.end());
  value.insert(value.end(), m_root.begin() + static_cast<std::ptrdiff_t>(at), m_root.end());
  auto& root = *reinterpret_cast<resizer::NTFSIndexRoot*>(value.data());
  const std::uint32_t grown = root.node.indexAllocated.Get() + length;
  root.node.indexLength.Set(grown);
  root.node.indexAllocated.Set(grown);
  WriteRoot(value);
  m_root = std::move(value);
}

void IndexTree::InsertSimpleInIndexBuffer(const Pos& node, const std::vector<unsigned char>& entry) {
  Touch(node.vcn);
  std::vector<unsigned char>& buffer = m_cache.at(node.vcn);
  const std::vector<unsigned char> kept = buffer;
  resizer::NTFSIndexNode& n = NodeOf(node.vcn);
  unsigned char* base = ntfs_index_cpp::Mut(&n);
  const std::uint32_t used = n.indexLength.Get();
  const auto length = static_cast<std::uint32_t>(entry.size());
  std::memmove(base + node.at + length, base + node.at, used - node.at);
  std::memcpy(base + node.at, entry.data(), length);
  n.indexLength.Set(used + length);
  try {
    FlushBuffer(node.vcn);
  } catch (...) {
    std::memcpy(buffer.data(), kept.data(), buffer.size());
    throw;
  }
}

// The lower keys stay in the node, the upper ones move to a new buffer,
// and the key between them goes up, pointing to the node.
std::vector<unsigned char> IndexTree::InsertWithSplitInIndexBuffer(std::vector<Pos>& path, Pos& node,
                                                                   const std::vector<unsigned char>& entry) {
  if (path.empty()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), NodeByte(node.vcn), "an index split without a parent");
  const auto length = static_cast<std::uint32_t>(entry.size());
  const SplitPlan plan = PlanSplit(node.vcn, node.at, length);
  const std::uint64_t lowerVcn = node.vcn;
  // The node's entries with the new one in its place.
  std::vector<unsigned char> all;
  std::vector<std::uint32_t> starts;  // of the key entries in `all`
  {
    resizer::NTFSIndexNode& n = NodeOf(lowerVcn);
    const unsigned char* base = ntfs_index_cpp::Mut(&n);
    for (std::uint32_t off = n.entriesOffset.Get();;) {
      if (off == node.at) {
        starts.push_back(static_cast<std::uint32_t>(all.size()));
        all.insert(all.end(), entry.begin(), entry.end());
      }
      const resizer::NTFSIndexRecord* e = ntfs_index_cpp::Rec(ntfs_index_cpp::Mut(&n) + off);
      const std::uint32_t l = e->entryLength.Get();
      if (!ntfs_index_cpp::IsEnd(e)) starts.push_back(static_cast<std::uint32_t>(all.size()));
      all.insert(all.end(), base + off, base + off + l);
      if (ntfs_index_cpp::IsEnd(e)) break;
      off += l;
    }
  }
  const std::uint32_t cut = starts.at(plan.index);
  const auto* m = ntfs_index_cpp::Rec(all.data() + cut);
  const std::uint32_t mLength = m->entryLength.Get();
  std::vector<unsigned char> promoted = ntfs_index_cpp::WithChild(m, lowerVcn);
  const bool mChild = ntfs_index_cpp::HasChild(m);
  const std::uint64_t mChildVcn = mChild ? ntfs_index_cpp::ChildVcn(m) : 0;
  const std::vector<unsigned char> end = ntfs_index_cpp::EndEntry(mChild ? &mChildVcn : nullptr);

  Touch(lowerVcn);
  Touch(path.back().vcn);
  const std::uint64_t upperVcn = CreateIndexBuffer();
  std::vector<unsigned char>& lowerBuffer = m_cache.at(lowerVcn);
  const std::vector<unsigned char> kept = lowerBuffer;
  const Pos parent = path.back();
  const std::uint64_t parentChild = ntfs_index_cpp::ChildVcn(EntryAt(parent));
  try {
    resizer::NTFSIndexNode& n = NodeOf(lowerVcn);
    resizer::NTFSIndexNode& r = NodeOf(upperVcn);
    const std::uint32_t nFirst = n.entriesOffset.Get();
    const std::uint32_t rFirst = r.entriesOffset.Get();
    const std::uint32_t upper = static_cast<std::uint32_t>(all.size()) - (cut + mLength);
    std::memcpy(ntfs_index_cpp::Mut(&r) + rFirst, all.data() + cut + mLength, upper);
    r.indexLength.Set(rFirst + upper);
    r.nodeFlags = n.nodeFlags;
    std::memcpy(ntfs_index_cpp::Mut(&n) + nFirst, all.data(), cut);
    std::memcpy(ntfs_index_cpp::Mut(&n) + nFirst + cut, end.data(), end.size());
    n.indexLength.Set(nFirst + cut + static_cast<std::uint32_t>(end.size()));
    ntfs_index_cpp::SetChildVcn(EntryAt(parent), upperVcn);
    // The new buffer first: until the node itself is written, the disk
    // still holds the tree as it was.
    FlushBuffer(upperVcn);
    FlushBuffer(lowerVcn);
    node = parent;
    path.pop_back();
    return promoted;
  } catch (...) {
    std::memcpy(lowerBuffer.data(), kept.data(), lowerBuffer.size());
    ntfs_index_cpp::SetChildVcn(EntryAt(parent), parentChild);
    DeleteIndexBuffer(upperVcn);
    throw;
  }
}

// The root's entries move into a new buffer; the root keeps only an end
// entry pointing to it.
std::uint64_t IndexTree::PushIndexRoot() {
  const resizer::NTFSIndexNode& old = Root().node;
  const std::uint32_t first = old.entriesOffset.Get();
  const std::uint32_t entries = old.indexLength.Get() - first;
  const std::uint32_t block = Root().indexBlockSize.Get();
  if (entries > block - ntfs_index_cpp::kBufferHeaderSize - NewEntriesOffset()) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  FindAllocation();
  const std::vector<unsigned char> saved = m_root;
  bool shrunk = false;
  std::optional<std::uint64_t> vcn;
  try {
    if (!m_allocation) {
      // Its room in the record goes to the attributes that follow.
      m_rootHolder->SetSize(0, true);
      shrunk = true;
    }
    vcn = CreateIndexBuffer();
    resizer::NTFSIndexNode& b = NodeOf(*vcn);
    const resizer::NTFSIndexNode& root = *reinterpret_cast<const resizer::NTFSIndexNode*>(saved.data() + 16);
    std::memcpy(ntfs_index_cpp::Mut(&b) + b.entriesOffset.Get(), ntfs_index_cpp::Raw(&root) + first, entries);
    b.indexLength.Set(b.entriesOffset.Get() + entries);
    b.nodeFlags = root.nodeFlags;
    std::vector<unsigned char> value(saved.begin(), saved.begin() + 32);
    auto& head = *reinterpret_cast<resizer::NTFSIndexRoot*>(value.data());
    head.node.entriesOffset.Set(16);
    head.node.indexLength.Set(40);
    head.node.indexAllocated.Set(40);
    head.node.nodeFlags = resizer::kIndexNodeHasChildren;
    const std::uint64_t child = *vcn;
    const std::vector<unsigned char> end = ntfs_index_cpp::EndEntry(&child);
    value.insert(value.end(), end.begin(), end.end());
    FlushBuffer(*vcn);
    if (m_rootHolder->SetSize(value.size(), true) != value.size()) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
    shrunk = true;
    WriteRoot(value);
    m_root = std::move(value);
  } catch (...) {
    if (vcn) DeleteIndexBuffer(*vcn);
    if (shrunk) {
      try {
        m_rootHolder->SetSize(saved.size(), true);
        WriteRoot(saved);
      } catch (const Common::Error&) {
        // The first error is the one to report.
      }
    }
    m_root = saved;
    throw;
  }
  return *vcn;
}

// --- deletion ---

void IndexTree::DeleteSimple(const Pos& pos) {
  resizer::NTFSIndexNode& n = NodeOf(pos.vcn);
  unsigned char* base = ntfs_index_cpp::Mut(&n);
  const std::uint32_t used = n.indexLength.Get();
  const std::uint32_t length = ntfs_index_cpp::Rec(base + pos.at)->entryLength.Get();
  if (pos.vcn != ITreeNode::kRootVcn) {
    Touch(pos.vcn);
    std::vector<unsigned char>& buffer = m_cache.at(pos.vcn);
    const std::vector<unsigned char> kept = buffer;
    std::memmove(base + pos.at, base + pos.at + length, used - pos.at - length);
    n.indexLength.Set(used - length);
    try {
      FlushBuffer(pos.vcn);
    } catch (...) {
      std::memcpy(buffer.data(), kept.data(), buffer.size());
      throw;
    }
    return;
  }
  std::vector<unsigned char> value = m_root;
  const std::size_t at = ntfs_index_cpp::kRootHeaderSize + pos.at;
  value.erase(value.begin() + static_cast<std::ptrdiff_t>(at),
              value.begin() + static_cast<std::ptrdiff_t>(at + length));
  auto& root = *reinterpret_cast<resizer::NTFSIndexRoot*>(value.data());
  root.node.indexLength.Set(used - length);
  root.node.indexAllocated.Set(used - length);
  m_rootHolder->SetSize(value.size(), true);
  WriteRoot(value);
  m_root = std::move(value);
}

// Releases the buffer when it lost its last key, and its parents that are
// left with nothing; the entry that lost its child, if any.
std::optional<IndexTree::Pos> IndexTree::PruneIndex(std::vector<Pos>& path, std::uint64_t vcn) {
  {
    resizer::NTFSIndexNode& n = NodeOf(vcn);
    if (!ntfs_index_cpp::IsEnd(ntfs_index_cpp::Rec(ntfs_index_cpp::Mut(&n) + n.entriesOffset.Get()))) return std::nullopt;
  }
  for (;;) {
    DeleteIndexBuffer(vcn);
    if (path.empty()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), NodeByte(vcn), "an index pruned past its root");
    const Pos parent = path.back();
    path.pop_back();
    resizer::NTFSIndexRecord* through = EntryAt(parent);
    if (!ntfs_index_cpp::IsEnd(through)) return parent;
    resizer::NTFSIndexNode& p = NodeOf(parent.vcn);
    const std::uint32_t first = p.entriesOffset.Get();
    if (parent.at != first) {
      std::uint32_t previous = first;
      for (std::uint32_t off = first; off < parent.at;) {
        previous = off;
        off += ntfs_index_cpp::Rec(ntfs_index_cpp::Mut(&p) + off)->entryLength.Get();
      }
      resizer::NTFSIndexRecord* before = ntfs_index_cpp::Rec(ntfs_index_cpp::Mut(&p) + previous);
      Touch(parent.vcn);
      ntfs_index_cpp::SetChildVcn(through, ntfs_index_cpp::ChildVcn(before));
      if (parent.vcn == ITreeNode::kRootVcn)
        WriteRoot(m_root);
      else
        FlushBuffer(parent.vcn);
      return Pos{parent.vcn, previous};
    }
    if (parent.vcn == ITreeNode::kRootVcn) {
      ReCreateIndex();
      return std::nullopt;
    }
    vcn = parent.vcn;
  }
}

// The entry that leaves a node, the one that takes the place of an inner
// entry (its in-order predecessor: the last key of the rightmost leaf
// under the entry's child) and the paths to both. The iterator ends at the
// entry that leaves its node.
IndexTree::DeletePlan IndexTree::PlanDelete(IndexIterator& it) {
  if (it.m_current.entry == nullptr || ntfs_index_cpp::IsEnd(it.m_current.entry) || !m_compare)
    ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kInvalidUsage);
  DeletePlan plan;
  plan.target = PosOf(it.m_current);
  plan.above = PathOf(it);
  plan.inner = ntfs_index_cpp::HasChild(it.m_current.entry);
  plan.removed = plan.target;
  if (plan.inner) {
    Child(it);
    for (;;) {
      while (!ntfs_index_cpp::IsEnd(it.m_current.entry)) it.m_current.entry = ntfs_index_cpp::NextEntry(it.m_current.entry);
      if (!ntfs_index_cpp::HasChild(it.m_current.entry)) break;
      Child(it);
    }
    const resizer::NTFSIndexNode* leaf = it.m_current.header;
    const resizer::NTFSIndexRecord* previous = nullptr;
    for (auto* e = reinterpret_cast<const resizer::NTFSIndexRecord*>(ntfs_index_cpp::Raw(leaf) + leaf->entriesOffset.Get());
         !ntfs_index_cpp::IsEnd(e); e = ntfs_index_cpp::NextEntry(e))
      previous = e;
    if (previous == nullptr) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record.RecordNumber(), NodeByte(it.m_current.vcn), "no index entry before the one removed");
    it.m_current.entry = previous;
    plan.predecessor.assign(ntfs_index_cpp::Raw(previous), ntfs_index_cpp::Raw(previous) + previous->entryLength.Get());
    plan.removed = PosOf(it.m_current);
  }
  plan.path = PathOf(it);
  return plan;
}

// Most deletions move no entry: a key leaves a leaf that keeps another,
// or an inner key gives way to a predecessor that fits its place. Only
// those that empty a leaf (whose parent's key goes in again) or grow an
// inner node need new buffers, so that a full volume can still lose a
// name. The worst case re-inserts on both paths: the predecessor's up to
// the root (and a push with the split after it), then the orphan's from a
// leaf of a tree that may have grown by a level; an emptied leaf is free
// again before either.
std::uint32_t IndexTree::BuffersFor(const DeletePlan& plan) {
  if (plan.removed.vcn == ITreeNode::kRootVcn) return 0;
  const auto worst = static_cast<std::uint32_t>(2 * plan.path.size() + 4);
  resizer::NTFSIndexNode& leaf = NodeOf(plan.removed.vcn);
  const resizer::NTFSIndexRecord* removed = EntryAt(plan.removed);
  if (plan.removed.at == leaf.entriesOffset.Get() && ntfs_index_cpp::IsEnd(ntfs_index_cpp::NextEntry(removed)))
    return !plan.inner && OrphanFits(plan.path) ? 0 : worst - 1;
  if (!plan.inner) return 0;
  const std::uint32_t replaced = EntryAt(plan.target)->entryLength.Get();
  // The predecessor comes from a leaf: it goes up with a child VCN.
  const auto replacement = static_cast<std::uint32_t>(plan.predecessor.size() + 8);
  if (replacement <= replaced) return 0;
  if (plan.target.vcn != ITreeNode::kRootVcn) {
    const resizer::NTFSIndexNode& n = NodeOf(plan.target.vcn);
    if (n.indexLength.Get() - replaced + replacement <= n.indexAllocated.Get()) return 0;
  }
  return worst;
}

// A leaf that loses its last key leaves the tree, and the key above it
// goes in again (PruneIndex, then the orphan's insertion): into the first
// leaf under the key after it or, when the leaf hung from the node's end
// entry, the key before it into the last leaf under its own child. True
// when that leaf has room, so that nothing splits.
bool IndexTree::OrphanFits(const std::vector<Pos>& path) {
  if (path.empty()) return false;
  const Pos parent = path.back();
  resizer::NTFSIndexNode& p = NodeOf(parent.vcn);
  const resizer::NTFSIndexRecord* through = EntryAt(parent);
  const resizer::NTFSIndexRecord* orphan = through;
  const resizer::NTFSIndexRecord* below = nullptr;
  bool last = false;
  if (!ntfs_index_cpp::IsEnd(through)) {
    below = ntfs_index_cpp::NextEntry(through);
  } else {
    const std::uint32_t first = p.entriesOffset.Get();
    // An end entry alone in its node empties that node too.
    if (parent.at == first) return false;
    std::uint32_t previous = first;
    for (std::uint32_t off = first; off < parent.at;) {
      previous = off;
      off += ntfs_index_cpp::Rec(ntfs_index_cpp::Mut(&p) + off)->entryLength.Get();
    }
    orphan = ntfs_index_cpp::Rec(ntfs_index_cpp::Mut(&p) + previous);
    below = orphan;
    last = true;
  }
  if (!ntfs_index_cpp::HasChild(orphan) || !ntfs_index_cpp::HasChild(below) || orphan->entryLength.Get() < 24)
    return false;
  const std::uint32_t length = orphan->entryLength.Get() - 8;
  std::uint64_t vcn = ntfs_index_cpp::ChildVcn(below);
  // Down the first (or end) entries; the depth is bounded whatever the
  // disk says, and a walk too deep is left to the deletion to report.
  for (std::size_t depth = path.size(); depth < kMaxIndexDepth; ++depth) {
    if (vcn == ITreeNode::kRootVcn) return false;
    const resizer::NTFSIndexNode& n = NodeOf(vcn);
    const auto* e = reinterpret_cast<const resizer::NTFSIndexRecord*>(ntfs_index_cpp::Raw(&n) + n.entriesOffset.Get());
    if (last)
      while (!ntfs_index_cpp::IsEnd(e)) e = ntfs_index_cpp::NextEntry(e);
    if (!ntfs_index_cpp::HasChild(e)) return length <= n.indexAllocated.Get() - n.indexLength.Get();
    vcn = ntfs_index_cpp::ChildVcn(e);
  }
  return false;
}

std::uint32_t IndexTree::DeleteNeeds(const IndexIterator& it) {
  IndexIterator walk = it;
  return BuffersFor(PlanDelete(walk));
}

void IndexTree::Delete(std::unique_ptr<IndexIterator> it) {
  if (!it) ntfs_index_cpp::ThrowCode(COMMON_LOCATION, File::kInvalidUsage);
  DeletePlan plan = PlanDelete(*it);
  // The buffers it may take are taken now, before the first entry leaves.
  Reserve(BuffersFor(plan));
  it.reset();
  const bool outer = BeginChange();
  try {
    DeleteWithout(plan.removed, plan.target, plan.above, plan.inner, plan.predecessor, plan.path);
  } catch (...) {
    if (outer) Rollback();
    throw;
  }
  if (outer) m_journal.reset();
}

void IndexTree::DeleteWithout(const Pos& removed, const Pos& target, const std::vector<Pos>& above, bool inner,
                              std::vector<unsigned char>& predecessor, std::vector<Pos>& path) {
  DeleteSimple(removed);
  std::optional<Pos> orphan;
  if (removed.vcn != ITreeNode::kRootVcn) orphan = PruneIndex(path, removed.vcn);
  std::optional<std::vector<unsigned char>> reinsert;
  if (inner) {
    const std::uint64_t child = ntfs_index_cpp::ChildVcn(EntryAt(target));
    DeleteSimple(target);
    if (orphan && orphan->vcn == target.vcn && orphan->at == target.at) {
      orphan.reset();
      reinsert = std::move(predecessor);
    } else {
      std::vector<Pos> up = above;
      InsertAt(up, target, ntfs_index_cpp::WithChild(ntfs_index_cpp::Rec(predecessor.data()), child));
    }
  }
  if (orphan) {
    reinsert = ntfs_index_cpp::WithoutChild(EntryAt(*orphan));
    DeleteSimple(*orphan);
  }
  if (reinsert) (void)Insert(reinsert->data(), static_cast<std::uint32_t>(reinsert->size()));
}

// --- lookups ---

namespace ntfs_index_cpp { namespace {

struct FoldedName final : IndexTree::Order {
  FoldedName(const FileNamesCollator& c, const std::vector<unsigned char>& k) : collator(c), key(k) {}
  int Compare(const unsigned char* entryKey, std::uint32_t entryLength) const override {
    return collator.CompareFolded(entryKey, entryLength, key.data(), static_cast<std::uint32_t>(key.size()));
  }
  const FileNamesCollator& collator;
  const std::vector<unsigned char>& key;
};

} }  // namespace ntfs_index_cpp

std::unique_ptr<IndexIterator> FindName(DirectoryIndex& index, const char16_t* name, std::uint32_t length) {
  if (length > 255) return nullptr;
  std::vector<unsigned char> key(resizer::kFileNameHeaderSize + 2u * length, 0);
  key[64] = static_cast<unsigned char>(length);
  if (length != 0) std::memcpy(key.data() + resizer::kFileNameHeaderSize, name, 2u * length);
  auto exact = index.Find(key.data(), static_cast<std::uint32_t>(key.size()));
  if (exact) return exact;
  return index.Tree().Find(ntfs_index_cpp::FoldedName(index.GetCollator(), key));
}

}  // namespace ntfs
