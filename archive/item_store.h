#pragma once

// The item store of one point in time: every item under its full path in a
// path index (an ordered store in a throw-away file, keys in the slash-first
// path order of item_path_key.h, records in the item's temporary form), with
// only the items callers hold as objects, in a cache. It offers lookup by
// path, a walk with three kinds of step, a merge of another store, an index
// by data offset for reading an archive in storage order, and the serialised
// item tree of the archive header (Write and Read).
//
// Failures are kept as the store's error (file_object: GetError hands it
// over and clears it); while one is pending, lookups, walks, merges and the
// tree's reading and writing do nothing. Failures of the ordered store are
// kept too, so a full disk makes InsertItem answer false. Only CollateItems
// throws (the offset index's errors, and 0x40006 when 65,536 hard links
// share one offset).
//
// A visited item read from the index and written back keeps its visited
// mark as the row's mark of the ordered store, its record saying not
// visited: an item the walk found as the previous point left it is then
// neither written back nor written again when the tree is saved, as its
// record is already the settled one. Items read see the mark. One let go
// with nothing but its mark moved only sets the row's mark: its record is
// not encoded again to find that out.
//
// The attached items own the store together: the item whose release empties
// the cache deletes it. Before the first item is attached the constructing
// caller owns it. One recursive mutex; a merge takes the target's before the
// source's.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/dictionary.h"
#include "archive/header_item.h"
#include "archive/offset_index.h"
#include "common/sync.h"
#include "file/file.h"

class file_backup_stream;

namespace Archive::Header {

class DataBaseTreeHolder;

// The longest path the store takes, in units, and the longest record.
constexpr std::size_t kMaxItemPathUnits = 32767;
constexpr std::size_t kMaxItemRecordBytes = 65535;

// A position in the path index; a plain value.
class ItemIterator {
 public:
  ItemIterator() = default;
  ItemIterator(long long reference, int index, DataBaseTreeHolder* store)
      : m_reference(reference), m_index(index), m_store(store) {}
  bool IsValid() const { return m_store && m_reference != -1 && m_index >= 0; }
  bool operator==(const ItemIterator& other) const {
    return m_store == other.m_store && m_reference == other.m_reference && m_index == other.m_index;
  }
  // The item, or none when the iterator is not valid or the item cannot
  // be read (then the store keeps why).
  std::shared_ptr<Item> operator*() const;
  ItemIterator& operator++();
  ItemIterator& DoNextInDir();
  ItemIterator& DoNextSkipSubitems();

  long long Reference() const { return m_reference; }
  int Index() const { return m_index; }
  DataBaseTreeHolder* Store() const { return m_store; }

 private:
  friend class DataBaseTreeHolder;
  long long m_reference = -1;
  int m_index = -1;
  DataBaseTreeHolder* m_store = nullptr;
};

class DataBaseTreeHolder : public file_object {
 public:
  using ArchiveOffsetKey = Header::ArchiveOffsetKey;
  using ItzamCoordinates = Header::ItzamCoordinates;

  enum IteratorInrcementType { IncrementNext = 0, IncrementInDir = 1, IncrementSkipSubitems = 2 };

  using Iterator = ItemIterator;

  // Never throws: a failure is kept; check GetError right after.
  DataBaseTreeHolder();
  ~DataBaseTreeHolder() override;
  DataBaseTreeHolder(const DataBaseTreeHolder&) = delete;
  DataBaseTreeHolder& operator=(const DataBaseTreeHolder&) = delete;

  // Attaches the item under the path; the empty path (the root) is only
  // cached. Its record is written when the item is let go, or before
  // anything reads the index in order (a walk, a count, the tree): an item
  // a backup makes is changed again before it is final, and a lookup of
  // its path finds the attached item. False for no item, a path of 32,768
  // units or more or a record over 65,535 bytes (0x40006), or a failure
  // kept; the item then stays detached.
  bool InsertItem(const Common::WString& path, const std::shared_ptr<Item>& item);
  // Writes one item's record to the path index (not for the empty path).
  void Flush(Item& item);
  // A dying item's path: true when no item is attached any more.
  bool DetachItem(const Common::WString& path);
  // A dying item: its record written back when it was modified (only the
  // row's mark when nothing else moved), then detached as DetachItem.
  bool Release(Item& item);

  // The item of a path ("a/b/" finds "a/b"; in a path not beginning with
  // "/", "\" is "/"), or none with the reason kept.
  std::shared_ptr<Item> Get(const Common::WString& path);
  std::shared_ptr<Item> Get(const Common::WString& path) const {
    return const_cast<DataBaseTreeHolder*>(this)->Get(path);
  }
  std::shared_ptr<Item> Get(const Iterator& it);
  // The same for the entry a walk stands on, which lists its folders one
  // at a time: the first lookup in a folder reads the records of the
  // folder's other entries ahead, for the lookups that follow. A path the
  // store never held is none with no reason kept: a walk meets many.
  std::shared_ptr<Item> GetListed(const Common::WString& path);
  // For tests: the next look-up of `path` fails with `error`, as over a
  // store file that can no longer be read.
  void FailLookUpForTests(const Common::WString& path, const Common::Error& error) {
    m_lookUpFaultPath = path;
    m_lookUpFault = error;
  }
  // The item of the smallest path of the index (never the root item).
  std::shared_ptr<Item> GetRoot();

  Iterator Begin();
  Iterator End() { return Iterator(-1, -1, this); }
  // Exactly that path, or End().
  Iterator GetItemIterator(const Common::WString& path);
  // The first path of the index not before `path` in the index's order
  // (the path itself, else the first below it, else whatever follows), or
  // End(). Attached items whose records are not written yet are not seen.
  Iterator LowerBound(const Common::WString& path);
  Iterator GetItemIterator(const std::shared_ptr<Item>& item);
  void DoIncrement(Iterator& it, IteratorInrcementType kind);

  // Files the item in the offset index: number 0, or for a hard link the
  // first free number at its offset. Throws.
  void CollateItems(const std::shared_ptr<Item>& item);
  std::unique_ptr<Dictionary::Iterator<ItzamCoordinates>> GetSequentialIterator();
  std::shared_ptr<Item> GetItem(Dictionary::Iterator<ItzamCoordinates>* it);

  // Copies the path index entries of `other` from `from` up to `to`.
  void Insert(DataBaseTreeHolder* other);
  void Insert(DataBaseTreeHolder* other, Iterator from, Iterator to);

  // The serialised item tree: a u32 count, then per item the path frame
  // (the path and a zero unit) and the record frame (archive form, a zero
  // byte after an odd length). Read adds what it reads; a path that is
  // empty, holds a zero unit before its last or a "." or ".." component is
  // damage (0x4000D).
  void Write(file_backup_stream* stream);
  void Read(i_file* file, const unsigned long long& version);
  // A store that a base point's tree seeds for a new point reads every
  // present item (new, changed or unchanged there) as unchanged: the walk
  // gives each item it finds its status anyway, and one it does not find
  // becomes removed whatever it was, so this changes nothing that is
  // written. But the record of an item the walk finds as it was is then
  // the one read, so it needs no rewrite: after a first point every
  // item's row was rewritten, a tenth of an append that found nothing
  // changed.
  void SetSeedsNewPoint(bool seeds) { m_seedsNewPoint = seeds; }

  // The number of items in the path index.
  long long Count();
  // Whether the path index holds no item; a failure is kept.
  bool Empty();
  // Empties the path index (a tree that failed to read into an empty store
  // leaves nothing of itself behind); a failure is kept.
  void Clear();
  // The path index's file (UTF-16), empty when it could not be made.
  const Common::WString& IndexPath() const { return m_indexPath; }

 private:
  struct CacheEntry {
    std::weak_ptr<Item> item;
    std::shared_ptr<ItemData> data;
    // The row the record was read from (-1 for none) and the record it
    // holds, while known.
    long long row = -1;
    Itzam::Bytes stored;
    // Inserted and its record not written yet.
    bool unwritten = false;
    // The visited field of `stored` (a record put as a new row holds the
    // item's mark in itself; one rewritten in its row holds it clear).
    bool storedVisited = false;
  };

  // Writes the records of the attached items inserted and not written yet,
  // so that the index holds every item. The mutex is held.
  void WriteUnwritten();

  // Writes the item's record under the path (not the empty one); a
  // failure is kept. The mutex is held.
  void PutRecord(const Common::WString& path, const Item& item);
  // Writes a record of the temporary form under the path as it is.
  void PutStored(const Common::WString& path, Itzam::BytesView record);
  // The same, the cached entry of the path seen to already.
  void PutRow(const Common::WString& path, Itzam::BytesView record);
  // After rows were written from elsewhere: the cached records no longer
  // say what the rows hold.
  void ForgetStoredRecords() {
    m_aheadFolders.clear();
    for (auto& entry : m_cache) {
      entry.second.row = -1;
      entry.second.stored.clear();
    }
  }
  std::shared_ptr<Item> GetFromCache(const Common::WString& path);
  // Get and GetListed: the cached item, else the stored one, its folder's
  // records read ahead first for a listed path.
  std::shared_ptr<Item> Look(const Common::WString& path, bool listed);
  // Get's lookup of a normalised path in the index. The mutex is held.
  std::shared_ptr<Item> GetStored(const Common::WString& path, Itzam::BytesView key);
  // Reads ahead the folder of the key, the walk's folders outside it let go.
  void ReadAheadFolder(Itzam::BytesView key);
  // `owned`, when given, holds the record's bytes and is taken for the
  // cached copy instead of copying them.
  std::shared_ptr<Item> FillFromRecord(const Common::WString& path, Itzam::BytesView record, long long row = -1,
                                       bool marked = false, Itzam::Bytes* owned = nullptr);
  Itzam::Position Position(const Iterator& it) const { return Itzam::Position{it.m_reference, it.m_index}; }
  // The ordered store's failure as the kept error; an error already
  // pending stays, as the first failure is the one that explains the rest.
  void Keep(const Common::Error& error) { SetErrorIfNone(error); }
  bool WriteBlock(file_backup_stream* stream, const void* data, std::size_t size);
  bool WriteFrames(file_backup_stream* stream, std::string& frames);

  std::unique_ptr<Itzam::Store> m_index;
  Common::WString m_indexPath;
  Common::WString m_lookUpFaultPath;
  Common::Error m_lookUpFault;
  // Looked up by path only (every walk step), never walked in order.
  struct PathHash {
    // The library's hash of the units' bytes, eight at a time: a walk
    // hashes every path it meets a few times, and a hash a unit took a
    // tenth of its look-ups. Not noexcept on purpose: the map then keeps
    // each path's hash in its node, so erasing a released item and growing
    // the table hash no path again, and a look-up compares the paths only
    // where the hashes match.
    std::size_t operator()(const Common::WString& path) const {
      return std::hash<std::string_view>{}(
          std::string_view(reinterpret_cast<const char*>(path.data()), path.size() * sizeof(path[0])));
    }
  };
  static_assert(!std::is_nothrow_invocable_v<const PathHash&, const Common::WString&>,
                "the path map keeps its hashes only for a hash that may throw");
  std::unordered_map<Common::WString, CacheEntry, PathHash> m_cache;
  // PutRecord with the path's cache entry found already (or the end): a
  // walk releases every item it made, and each path is hashed once less.
  void PutRecord(const Common::WString& path, const Item& item, decltype(m_cache)::iterator cached);
  // The entries of m_cache marked unwritten.
  std::size_t m_unwritten = 0;
  bool m_seedsNewPoint = false;
  // The keys of the folders read ahead for the walk (each the folder's key
  // and the slash's form), outermost first: the group of each in the index.
  std::vector<Itzam::Bytes> m_aheadFolders;
  Mutex m_mutex;
  std::unique_ptr<rio_file> m_scratch;
  // The record PutRecord writes, kept for its capacity.
  Itzam::Bytes m_record;
  std::unique_ptr<Itzam::TemporaryItzamBtreeDictionary<ArchiveOffsetKey, ItzamCoordinates>> m_offsets;
};

}  // namespace Archive::Header
