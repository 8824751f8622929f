#pragma once

// NTFS index trees: the keys and collators of the indexes the driver keeps
// (directories, object ids, reparse points, security ids and hashes) and
// the B-tree engine over $INDEX_ROOT, $INDEX_ALLOCATION and $BITMAP.
//
// Index buffers come from the disk: every node is checked whole when it is
// first read (offsets, lengths, flags and keys), a descent refuses a buffer
// already on its path and stops at a fixed depth, so no damaged tree can
// make a walk loop or read outside a buffer. Changes keep positions as
// offsets inside checked nodes and are written through at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "file/filesys/ntfs/ntfs_file_record.h"
#include "file/filesys/ntfs/ntfs_tables.h"
#include "common/fs_formats/ntfs_format.h"

namespace ntfs {

class NTFSDriver;
class NamesCollator;

// Collation rules carried by an index root.
constexpr std::uint32_t kCollationFileName = 0x01;
constexpr std::uint32_t kCollationUlong = 0x10;
constexpr std::uint32_t kCollationSecurityHash = 0x12;
constexpr std::uint32_t kCollationUlongs = 0x13;

// No NTFS volume needs more levels than this; a deeper descent is damage.
constexpr std::size_t kMaxIndexDepth = 32;
constexpr std::uint32_t kMaxIndexBlockSize = 65536;

// Keys of the view indexes.
struct NTFSObjectID {
  unsigned char id[16];
};
struct NTFSReparsePoint {
  resizer::NTFSLe32 tag;
  resizer::NTFSLe64 file;
};
struct NTFSSecurityIDData {
  resizer::NTFSLe32 id;
};
struct NTFSSecurityHashData {
  resizer::NTFSLe32 hash;
  resizer::NTFSLe32 id;
};
// The descriptor header in front of each $SDS entry, and the data of the
// $SII and $SDH entries.
struct NTFSSecurityDescriptorHeader {
  resizer::NTFSLe32 hash;
  resizer::NTFSLe32 id;
  resizer::NTFSLe64 offset;
  resizer::NTFSLe32 length;
};
static_assert(sizeof(NTFSObjectID) == 16);
static_assert(sizeof(NTFSReparsePoint) == 12);
static_assert(offsetof(NTFSReparsePoint, file) == 4);
static_assert(sizeof(NTFSSecurityIDData) == 4);
static_assert(sizeof(NTFSSecurityHashData) == 8);
static_assert(sizeof(NTFSSecurityDescriptorHeader) == 20);
static_assert(offsetof(NTFSSecurityDescriptorHeader, offset) == 8);
static_assert(offsetof(NTFSSecurityDescriptorHeader, length) == 16);

// A collator answers the sign of (entry key − search key). Keys are raw
// bytes; Valid says whether bytes read from a disk make a key of the type,
// and every key in a loaded node has passed it.

// Directory names: folded through the upcase table first; names equal
// under folding (a POSIX pair such as "abc" and "ABC") by their code units.
class FileNamesCollator {
 public:
  using Key = resizer::NTFSFileName;
  static constexpr std::uint32_t kRule = kCollationFileName;
  explicit FileNamesCollator(const NamesCollator& names) : m_names(&names) {}
  static bool Valid(const unsigned char* key, std::uint32_t length);
  int Compare(const unsigned char* a, std::uint32_t aLength, const unsigned char* b, std::uint32_t bLength) const;
  // Folded only: the match a lookup falls back to.
  int CompareFolded(const unsigned char* a, std::uint32_t aLength, const unsigned char* b, std::uint32_t bLength) const;

 private:
  const NamesCollator* m_names;
};

// Unsigned 32-bit words compared first to last.
template <typename K, std::uint32_t Rule>
class WordsCollator {
 public:
  using Key = K;
  static constexpr std::uint32_t kRule = Rule;
  static constexpr std::uint32_t kWords = sizeof(K) / 4;
  static bool Valid(const unsigned char*, std::uint32_t length) { return length >= sizeof(K); }
  int Compare(const unsigned char* a, std::uint32_t aLength, const unsigned char* b, std::uint32_t bLength) const;
};
using ObjectIdCollator = WordsCollator<NTFSObjectID, kCollationUlongs>;
using ReparsePointCollator = WordsCollator<NTFSReparsePoint, kCollationUlongs>;
using SecurityIdCollator = WordsCollator<NTFSSecurityIDData, kCollationUlong>;
using SecurityHashCollator = WordsCollator<NTFSSecurityHashData, kCollationSecurityHash>;

// Loads a root without knowing its key type: no rule, no order.
class FakeCollator {
 public:
  using Key = int;
  static constexpr std::uint32_t kRule = 0;
  static bool Valid(const unsigned char*, std::uint32_t) { return true; }
  int Compare(const unsigned char*, std::uint32_t, const unsigned char*, std::uint32_t) const { return 0; }
};

// A position: the node's VCN (all ones for the root), its header and the
// current entry. A null entry is no position.
struct ITreeNode {
  static constexpr std::uint64_t kRootVcn = ~0ull;
  std::uint64_t vcn = kRootVcn;
  const resizer::NTFSIndexNode* header = nullptr;
  const resizer::NTFSIndexRecord* entry = nullptr;
  explicit operator bool() const { return entry != nullptr; }
};

class IndexIterator {
 public:
  const resizer::NTFSIndexRecord& Entry() const { return *m_current.entry; }
  const unsigned char* Key() const { return reinterpret_cast<const unsigned char*>(m_current.entry) + 16; }
  std::uint32_t KeyLength() const { return m_current.entry->keyLength.Get(); }
  // Bytes of the entry, child VCN included.
  const unsigned char* Bytes() const { return reinterpret_cast<const unsigned char*>(m_current.entry); }
  std::uint32_t Length() const { return m_current.entry->entryLength.Get(); }
  std::uint64_t NodeVcn() const { return m_current.vcn; }
  // The entry's offset from the start of its node: its buffer, or the root
  // value.
  std::size_t OffsetInNode() const {
    const std::size_t before = m_current.vcn == ITreeNode::kRootVcn ? 16 : 24;
    return static_cast<std::size_t>(Bytes() - reinterpret_cast<const unsigned char*>(m_current.header)) + before;
  }
  // Nodes above the current one.
  std::size_t Depth() const { return m_path.size(); }

 private:
  friend class IndexTree;
  ITreeNode m_current;
  std::vector<ITreeNode> m_path;
};

// The $BITMAP of an index's buffers: bit n is the buffer at VCN n × units.
// Built for each allocation or release.
class IndexBufferAllocator final : public Bitmap {
 public:
  IndexBufferAllocator(Attribute* bitmap, std::uint32_t units) : Bitmap(bitmap), m_units(units) {}
  std::uint32_t Units() const { return m_units; }

 private:
  std::uint32_t m_units;
};

// The engine behind every ITreeT: the root copy, the holders and the
// buffer cache, with the order given by a compare function.
//
// Changes are written through at once. Before a change touches the tree,
// what it needs is made sure of: an entry that would not fit the half of
// a split that receives it is refused (0x40004), and the index buffers a
// cascade of splits (or a deletion's re-insertions) may take are reserved
// in $INDEX_ALLOCATION and $BITMAP first, so that a full volume fails
// the change before any entry moved.
class IndexTree {
 public:
  using KeyCheck = bool (*)(const unsigned char*, std::uint32_t);
  // The sign of (a − b) for two keys of the index.
  using KeyCompare = std::function<int(const unsigned char*, std::uint32_t, const unsigned char*, std::uint32_t)>;
  // The order: the sign of (entry key − search key).
  struct Order {
    virtual int Compare(const unsigned char* entryKey, std::uint32_t entryLength) const = 0;

   protected:
    ~Order() = default;
  };

  IndexTree(NTFSDriver& driver, BaseFileRecordImpl& record, std::u16string name, std::uint32_t rule,
            KeyCheck check);
  // A new, empty index of that name in the record, indexing `indexedType`
  // (0x30 for a directory); the record is registered as holding it.
  IndexTree(NTFSDriver& driver, BaseFileRecordImpl& record, std::u16string name, std::uint32_t rule,
            KeyCheck check, std::uint32_t indexedType);
  IndexTree(const IndexTree&) = delete;
  IndexTree& operator=(const IndexTree&) = delete;
  ~IndexTree();

  // The whole $INDEX_ROOT value of the given name, checked as a root.
  static std::vector<unsigned char> Initialize(NTFSDriver& driver, BaseFileRecordImpl& record,
                                               const std::u16string& name, attribute_t& holder);

  const resizer::NTFSIndexRoot& Root() const;
  bool Large() const;

  std::unique_ptr<IndexIterator> Find(const Order& order);
  std::unique_ptr<IndexIterator> LowerBound(const Order& order);
  // The greatest key entry of the tree, or none in an empty tree.
  std::unique_ptr<IndexIterator> Last();
  // In key order: the first entry, then each next one; none past the end.
  std::unique_ptr<IndexIterator> First();
  bool Next(IndexIterator& it);
  // An iterator before the first entry: its Next goes to the first one.
  std::unique_ptr<IndexIterator> BeforeFirst() const { return std::make_unique<IndexIterator>(); }

  // Overwrites the current entry with one of the same length and writes
  // that node through at once.
  void Update(IndexIterator& it, const unsigned char* entry, std::uint32_t length);

  // The order of keys, for the entries the tree moves on its own (the
  // re-insertions of a deletion).
  void SetCompare(KeyCompare compare) { m_compare = std::move(compare); }

  // Inserts a leaf entry (flags 0, no child): 0x40013 when its key is
  // present, 0x4001F for an entry that is not one; an iterator at it.
  std::unique_ptr<IndexIterator> Insert(const unsigned char* entry, std::uint32_t length);
  // Removes the current key entry; the iterator is consumed.
  void Delete(std::unique_ptr<IndexIterator> it);
  // The new index buffers a Delete of the entry may take. A caller that
  // changes more than the index reserves them first, so that the change
  // is refused before anything moved.
  std::uint32_t DeleteNeeds(const IndexIterator& it);
  // Makes sure `buffers` new buffers can be taken without new clusters:
  // $INDEX_ALLOCATION and $BITMAP grow now (0x40004 with nothing changed
  // when the volume is full).
  void Reserve(std::uint32_t buffers);
  // Makes the root an empty small index (48 bytes, one end entry).
  void ReCreateIndex();

  // Index buffers read so far.
  std::size_t CachedBuffers() const { return m_cache.size(); }
  // The largest entry (its child VCN included) that any split can place.
  std::uint32_t MaxEntryLength() const;

 private:
  enum class Stop { kExact, kLowerBound, kInsertion };
  // A position kept across changes: the node and the entry's offset from
  // the node header.
  struct Pos {
    std::uint64_t vcn;
    std::uint32_t at;
  };
  struct SplitPlan {
    std::uint32_t index;     // of the key that goes up, among the keys with the new entry
    std::uint32_t promoted;  // its length as it goes up
  };
  std::unique_ptr<IndexIterator> Descend(const Order& order, Stop stop);
  ITreeNode RootNode() const;
  ITreeNode Child(IndexIterator& it);
  void Descend(IndexIterator& it);
  bool Settle(IndexIterator& it);
  const std::vector<unsigned char>& Buffer(std::uint64_t vcn);

  // `where` is the node's byte on the volume, named by its damage.
  void CheckNode(const resizer::NTFSIndexNode& node, std::uint64_t available, bool root,
                 unsigned long long where) const;
  unsigned long long RecordByte() const;
  unsigned long long NodeByte(std::uint64_t vcn) const;
  void FlushBuffer(std::uint64_t vcn);

  // Changes.
  static Pos PosOf(const ITreeNode& node);
  std::vector<Pos> PathOf(const IndexIterator& it) const;
  resizer::NTFSIndexNode& NodeOf(std::uint64_t vcn);
  resizer::NTFSIndexRecord* EntryAt(const Pos& pos);
  std::uint32_t NewEntriesOffset() const;
  void FindAllocation(bool create = false);
  SplitPlan PlanSplit(std::uint64_t vcn, std::uint32_t at, std::uint32_t length);
  std::uint32_t CheckFit(const IndexIterator& it, std::uint32_t length);
  void InsertAt(std::vector<Pos>& path, Pos node, std::vector<unsigned char> entry);
  std::optional<std::vector<unsigned char>> InsertStep(std::vector<Pos>& path, Pos& node,
                                                       const std::vector<unsigned char>& entry);
  void InsertSimpleInIndexRoot(const Pos& node, const std::vector<unsigned char>& entry);
  void InsertSimpleInIndexBuffer(const Pos& node, const std::vector<unsigned char>& entry);
  std::vector<unsigned char> InsertWithSplitInIndexBuffer(std::vector<Pos>& path, Pos& node,
                                                          const std::vector<unsigned char>& entry);
  std::uint64_t PushIndexRoot();
  std::uint64_t CreateIndexBuffer();
  void DeleteIndexBuffer(std::uint64_t vcn);
  void WriteRoot(const std::vector<unsigned char>& value);
  void DeleteSimple(const Pos& pos);
  std::optional<Pos> PruneIndex(std::vector<Pos>& path, std::uint64_t vcn);
  struct DeletePlan {
    Pos target{};   // the entry removed
    std::vector<Pos> above;
    bool inner = false;
    Pos removed{};  // the entry that leaves its node: the target or its predecessor
    std::vector<unsigned char> predecessor;
    std::vector<Pos> path;
  };
  DeletePlan PlanDelete(IndexIterator& it);
  std::uint32_t BuffersFor(const DeletePlan& plan);
  bool OrphanFits(const std::vector<Pos>& path);
  void DeleteWithout(const Pos& removed, const Pos& target, const std::vector<Pos>& above, bool inner,
                     std::vector<unsigned char>& predecessor, std::vector<Pos>& path);

  // What one insertion or deletion changed, so that a failure part-way
  // puts the tree back as it was: the root, the buffers before their first
  // change, and the buffers taken and given back.
  struct Journal {
    std::vector<unsigned char> root;
    std::map<std::uint64_t, std::vector<unsigned char>> buffers;
    std::vector<std::uint64_t> created;
    std::vector<std::uint64_t> released;
  };
  bool BeginChange();
  void Touch(std::uint64_t vcn);
  void Rollback() noexcept;

  NTFSDriver& m_driver;
  BaseFileRecordImpl& m_record;
  std::u16string m_name;
  std::uint32_t m_rule;
  KeyCheck m_check;
  attribute_t m_rootHolder;
  std::vector<unsigned char> m_root;
  attribute_t m_allocation;
  std::map<std::uint64_t, std::vector<unsigned char>> m_cache;
  attribute_t m_bitmap;
  bool m_allocationLooked = false;
  std::uint32_t m_indexedType = 0;
  KeyCompare m_compare;
  std::optional<Journal> m_journal;
};

// One index over one key type in the order of its collator.
template <typename Key, typename Collator>
class ITreeT {
 public:
  using iterator = IndexIterator;
  ITreeT(NTFSDriver& driver, BaseFileRecordImpl& record, std::u16string name, Collator collator)
      : m_tree(driver, record, std::move(name), Collator::kRule, &Collator::Valid), m_collator(collator) {
    SetCompare();
  }
  // Creates the index in the record (a new, empty root).
  ITreeT(NTFSDriver& driver, BaseFileRecordImpl& record, std::u16string name, std::uint32_t indexedType,
         Collator collator)
      : m_tree(driver, record, std::move(name), Collator::kRule, &Collator::Valid, indexedType),
        m_collator(collator) {
    SetCompare();
  }
  ITreeT(const ITreeT&) = delete;
  ITreeT& operator=(const ITreeT&) = delete;

  std::unique_ptr<iterator> Find(const unsigned char* key, std::uint32_t length) {
    return m_tree.Find(Against{m_collator, key, length});
  }
  std::unique_ptr<iterator> LowerBound(const unsigned char* key, std::uint32_t length) {
    return m_tree.LowerBound(Against{m_collator, key, length});
  }
  std::unique_ptr<iterator> Last() { return m_tree.Last(); }
  std::unique_ptr<iterator> First() { return m_tree.First(); }
  std::unique_ptr<iterator> BeforeFirst() const { return m_tree.BeforeFirst(); }
  bool Next(iterator& it) { return m_tree.Next(it); }
  void Update(iterator& it, const unsigned char* entry, std::uint32_t length) { m_tree.Update(it, entry, length); }
  std::unique_ptr<iterator> Insert(const unsigned char* entry, std::uint32_t length) {
    return m_tree.Insert(entry, length);
  }
  void Delete(std::unique_ptr<iterator> it) { m_tree.Delete(std::move(it)); }
  void ReCreateIndex() { m_tree.ReCreateIndex(); }
  IndexTree& Tree() { return m_tree; }
  const Collator& GetCollator() const { return m_collator; }

 private:
  void SetCompare() {
    const Collator* collator = &m_collator;
    m_tree.SetCompare([collator](const unsigned char* a, std::uint32_t al, const unsigned char* b, std::uint32_t bl) {
      return collator->Compare(a, al, b, bl);
    });
  }
  struct Against final : IndexTree::Order {
    Against(const Collator& c, const unsigned char* k, std::uint32_t l) : collator(c), key(k), length(l) {}
    int Compare(const unsigned char* entryKey, std::uint32_t entryLength) const override {
      return collator.Compare(entryKey, entryLength, key, length);
    }
    const Collator& collator;
    const unsigned char* key;
    std::uint32_t length;
  };
  IndexTree m_tree;
  Collator m_collator;
};

using DirectoryIndex = ITreeT<resizer::NTFSFileName, FileNamesCollator>;
using ObjIdIndex = ITreeT<NTFSObjectID, ObjectIdCollator>;
using ReparseIndex = ITreeT<NTFSReparsePoint, ReparsePointCollator>;
using SecurityIdIndex = ITreeT<NTFSSecurityIDData, SecurityIdCollator>;
using SecurityHashIndex = ITreeT<NTFSSecurityHashData, SecurityHashCollator>;

// A directory lookup: the exact name first, else the one name equal to it
// under folding. Null when neither is present.
std::unique_ptr<IndexIterator> FindName(DirectoryIndex& index, const char16_t* name, std::uint32_t length);

template <typename K, std::uint32_t Rule>
int WordsCollator<K, Rule>::Compare(const unsigned char* a, std::uint32_t, const unsigned char* b,
                                    std::uint32_t) const {
  for (std::uint32_t i = 0; i < kWords; ++i) {
    const std::uint32_t x = Common::LoadLE32(a + 4 * i);
    const std::uint32_t y = Common::LoadLE32(b + 4 * i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace ntfs
