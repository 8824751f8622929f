#include "archive/item_store.h"
#include "archive/errors.h"
#include "archive/item_tree.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "common/pipeline/marked_budget.h"
#include "archive/item_path_key.h"
#include "archive/temp_file.h"
#include "archive/utility.h"
#include "common/endian.h"
#include "common/text.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/buffered_file.h"
#include "file/file_backup_stream.h"
#include "file/file_error.h"
#include "file/memory_file.h"

namespace Archive::Header {

namespace item_store_cpp { namespace {

using Lock = Common::ScopedLock<Mutex>;

constexpr unsigned short kSlash = u'/';
constexpr unsigned short kBackslash = u'\\';
constexpr unsigned long long kFirstTreeVersion = MakeVersion(4, 0);
// SQLite's default 2 MB read a page back from the file for nearly every
// entry a walk looks up; 8 MiB keeps the index's upper pages and the run
// of leaves a walk is in, and leaves the rest to the page cache (the
// file is the process's own, read back at the speed of memory): at
// 150,000 entries an append with nothing changed took as long as with
// 32 MiB, which was a tenth of the full backup's peak.
constexpr std::size_t kIndexCacheKiB = 8 * 1024;
// Pages of 16 KiB rather than SQLite's 4 KiB: a tree read back, the walk's
// folders read ahead and the tree written out go through every row in
// order, a quarter of the pages to step and read back for the same rows
// (an append of 153,579 unchanged entries 1.47 s -> 1.35 s; 32 and 64 KiB
// within the noise of 16). An empty index then takes 48 KiB of its disk.
constexpr std::size_t kIndexPageBytes = 16 * 1024;
// What the walk's folders read ahead hold at most, however many entries a
// folder has (a /usr/share/man/man1 of 18,000 pages fits), and folders
// that many levels deep; deeper ones are looked up a key at a time.
constexpr std::size_t kAheadBytes = 16u << 20;
constexpr std::size_t kAheadFolders = 256;
// The bytes of settled records the tree's writing holds before they go
// back to the store.
constexpr std::size_t kSettledRunBytes = 1u << 20;

Common::Error FileError(unsigned long long location, unsigned int code) {
  return Common::Error(location, code, File::ErrorText(code));
}

Common::WString Normalised(const Common::WString& path) {
  Common::WString out = path;
  while (out.size() > 1 && out.back() == kSlash) out.pop_back();
  if (!out.empty() && out.front() != kSlash) Utility::NormalizeSlashes(out, kBackslash, kSlash);
  return out;
}

// Whether Normalised would change the path: a walk's paths never need it,
// and every entry of the walk is looked up.
bool NeedsNormalising(const Common::WString& path) {
  if (path.size() > 1 && path.back() == kSlash) return true;
  return !path.empty() && path.front() != kSlash && path.find(kBackslash) != Common::WString::npos;
}

// A path a tree from outside may carry: not empty, no zero unit, no "." or
// ".." component, so nothing restored from it can leave its place.
bool IsAcceptablePath(const Common::WString& path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(kSlash, start);
    if (end == Common::WString::npos) end = path.size();
    const std::size_t length = end - start;
    if (length == 1 && path[start] == u'.') return false;
    if (length == 2 && path[start] == u'.' && path[start + 1] == u'.') return false;
    start = end + 1;
  }
  return path.find(static_cast<unsigned short>(0)) == Common::WString::npos;
}

// The record of the temporary form with the visited flag set.
bool MarkVisited(Itzam::Bytes& record) {
  buf_ifile<char> in(record.data(), static_cast<long long>(record.size()));
  Item item(FILE_TYPE_REGULAR);
  if (!item.ReadFromStream(&in, kTemporaryFormVersion, false) || in.IsErrorPending()) return false;
  item.SetVisited(true);
  std::unique_ptr<Common::MemoryFile> out(Common::CreateMemoryFile());
  if (!out || !item.WriteToStream(out.get(), false)) return false;
  const long long size = out->SeekRel(0);
  if (size < 0) return false;
  record.assign(static_cast<const char*>(out->GetData()), static_cast<std::size_t>(size));
  return true;
}

// Whether the item's record of the temporary form stays within the
// largest record: the bound of what its fields can take settles nearly
// every item without writing the record.
bool RecordFits(const Item& item, std::string& scratch) {
  const ItemData& d = *item.GetData();
  // Counts, fixed fields, the extended value's own units, the stamp.
  constexpr std::size_t kFixed = 4 + 4 + 12 + 56 + 4 + 4 + 4 + 2 + 4 + 8 + 16;
  const std::size_t units = d.name.size() + d.displayName.size() + d.shortName.size() + d.contentItem.size() +
                            d.target.size();
  if (kFixed + 2 * units + d.archiverId.size() <= kMaxItemRecordBytes) return true;
  scratch.clear();
  return item.Encode(scratch, false, item.IsVisited(), 0) && scratch.size() <= kMaxItemRecordBytes;
}

} }  // namespace item_store_cpp

// ---------------------------------------------------------------------------
// Iterator

std::shared_ptr<Item> ItemIterator::operator*() const {
  if (!IsValid()) return nullptr;
  return m_store->Get(*this);
}

ItemIterator& ItemIterator::operator++() {
  if (m_store) m_store->DoIncrement(*this, DataBaseTreeHolder::IncrementNext);
  return *this;
}

ItemIterator& ItemIterator::DoNextInDir() {
  if (m_store) m_store->DoIncrement(*this, DataBaseTreeHolder::IncrementInDir);
  return *this;
}

ItemIterator& ItemIterator::DoNextSkipSubitems() {
  if (m_store) m_store->DoIncrement(*this, DataBaseTreeHolder::IncrementSkipSubitems);
  return *this;
}

// ---------------------------------------------------------------------------
// Life

DataBaseTreeHolder::DataBaseTreeHolder() {
  try {
    m_offsets = std::make_unique<Itzam::TemporaryItzamBtreeDictionary<ArchiveOffsetKey, ItzamCoordinates>>();
    m_indexPath = Utility::MakeUpTemporaryFileName();
    m_index = Itzam::OpenStore(m_indexPath, item_store_cpp::kIndexPageBytes);
    // A walk looks up every entry here; the cache stays bounded whatever
    // the number of items.
    m_index->SetCacheSize(item_store_cpp::kIndexCacheKiB);
  } catch (const Common::Error& error) {
    m_index.reset();
    Itzam::RemoveFile(m_indexPath);
    m_indexPath.clear();
    SetError(error);
  } catch (const std::bad_alloc&) {
    m_index.reset();
    Itzam::RemoveFile(m_indexPath);
    m_indexPath.clear();
    SetError(item_store_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory));
  }
}

DataBaseTreeHolder::~DataBaseTreeHolder() {
  item_store_cpp::Lock lock(m_mutex);
  std::unique_ptr<Itzam::Store> index = std::move(m_index);
  for (auto& entry : m_cache)
    if (std::shared_ptr<Item> item = entry.second.item.lock()) item->SetStore(nullptr);
  index.reset();
  Itzam::RemoveFile(m_indexPath);
  m_offsets.reset();
}

bool DataBaseTreeHolder::InsertItem(const Common::WString& path, const std::shared_ptr<Item>& item) {
  if (!item) return false;
  item_store_cpp::Lock lock(m_mutex);
  if (path.size() > kMaxItemPathUnits) {
    SetError(item_store_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory));
    return false;
  }
  item->SetFullPath(path);
  if (!path.empty()) {
    // What a write would refuse now is refused now; a failure kept from an
    // earlier write is the caller's to hear, before it adds more.
    if (IsErrorPending()) return false;
    if (!m_index) {
      SetError(item_store_cpp::FileError(COMMON_LOCATION, File::kInvalidUsage));
      return false;
    }
    if (!item_store_cpp::RecordFits(*item, m_record)) {
      SetError(item_store_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory));
      return false;
    }
  }
  item->SetStore(this);
  CacheEntry& entry = m_cache[path];
  if (entry.unwritten) --m_unwritten;
  entry = CacheEntry{item, item->GetData(), -1, {}, !path.empty()};
  if (entry.unwritten) {
    ++m_unwritten;
    // Its record goes in when it is let go.
    item->SetModified(true);
  } else {
    item->SetModified(false);
  }
  return true;
}

void DataBaseTreeHolder::WriteUnwritten() {
  if (m_unwritten == 0) return;
  for (auto& [path, entry] : m_cache) {
    if (!entry.unwritten) continue;
    if (std::shared_ptr<Item> item = entry.item.lock()) {
      // Written as it stands and still marked modified: the item may
      // change again, and is then written again when let go.
      PutRecord(path, *item);
    } else {
      entry.unwritten = false;
      --m_unwritten;
    }
    if (m_unwritten == 0) return;
  }
}

void DataBaseTreeHolder::Flush(Item& item) {
  if (item.GetFullPath().empty()) return;
  item_store_cpp::Lock lock(m_mutex);
  // An item's destructor flushes it: memory that runs out on the way is
  // the store's failure, heard at its next write or its close, not a throw
  // out of the destructor, which would end the process.
  try {
    PutRecord(item.GetFullPath(), item);
  } catch (const std::bad_alloc&) {
    SetErrorIfNone(item_store_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory));
  }
}

void DataBaseTreeHolder::PutRecord(const Common::WString& path, const Item& item) {
  PutRecord(path, item, m_cache.find(path));
}

void DataBaseTreeHolder::PutRecord(const Common::WString& path, const Item& item, decltype(m_cache)::iterator cached) {
  if (!m_index) {
    SetErrorIfNone(item_store_cpp::FileError(COMMON_LOCATION, File::kInvalidUsage));
    return;
  }
  // An item read from a row keeps its visited state as the row's mark and
  // its record in the settled form, so an unchanged one is no write.
  if (cached != m_cache.end() && cached->second.unwritten) {
    cached->second.unwritten = false;
    --m_unwritten;
  }
  const bool byRow = cached != m_cache.end() && cached->second.row >= 1 && cached->second.data == item.GetData();
  const bool visited = item.IsVisited();
  // Each record starts a file of its own, as the index holds it.
  auto encode = [&](bool withVisited) {
    m_record.clear();
    if (!item.Encode(m_record, false, withVisited, 0)) {
      SetErrorIfNone(WrapError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR,
                               item_store_cpp::FileError(COMMON_LOCATION, File::kInvalidUsage)));
      return false;
    }
    if (m_record.size() > kMaxItemRecordBytes) {
      SetErrorIfNone(item_store_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory));
      return false;
    }
    return true;
  };
  if (!encode(visited && !byRow)) return;
  const Itzam::BytesView record(m_record);
  try {
    if (byRow) {
      CacheEntry& entry = cached->second;
      if (record == Itzam::BytesView(entry.stored)) {
        m_index->Mark(entry.row, visited);
        return;
      }
      if (m_index->Update(entry.row, EncodePathKey(path), record, visited) == Itzam::kSuccess) {
        entry.stored.assign(record);
        entry.storedVisited = false;
        return;
      }
      // The row is gone: the pair is put as any other, with its mark in the record.
      entry.row = -1;
      entry.stored.clear();
      if (!encode(visited)) return;
      m_index->PutTaking(EncodePathKey(path), Itzam::BytesView(m_record));
      return;
    }
  } catch (const Common::Error& error) {
    Keep(error);
    return;
  }
  if (cached != m_cache.end()) {
    cached->second.row = -1;
    cached->second.stored.clear();
  }
  PutRow(path, record);
}

void DataBaseTreeHolder::PutStored(const Common::WString& path, Itzam::BytesView record) {
  if (const auto cached = m_cache.find(path); cached != m_cache.end()) {
    cached->second.row = -1;
    cached->second.stored.clear();
  }
  PutRow(path, record);
}

void DataBaseTreeHolder::PutRow(const Common::WString& path, Itzam::BytesView record) {
  try {
    m_index->PutTaking(EncodePathKey(path), record);
  } catch (const Common::Error& error) {
    Keep(error);
  }
}

bool DataBaseTreeHolder::Release(Item& item) {
  const Common::WString& path = item.GetFullPath();
  item_store_cpp::Lock lock(m_mutex);
  auto it = m_cache.find(path);
  if (item.IsModified() && !path.empty()) {
    // As Flush: a failure here is the store's, never a throw out of the
    // item's destructor.
    try {
      if (item.IsMarkOnlyModified() && it != m_cache.end() && it->second.row >= 1 && !it->second.unwritten &&
          !it->second.storedVisited && it->second.data == item.GetData()) {
        // The record is still the row's (no field moved since it was read
        // from it, and the record's own visited field is clear, as the
        // row's record is written): only the row's mark can differ. An
        // unchanged append releases mostly such items.
        m_index->Mark(it->second.row, item.IsVisited());
      } else {
        PutRecord(path, item, it);
      }
    } catch (const Common::Error& error) {
      Keep(error);
    } catch (const std::bad_alloc&) {
      SetErrorIfNone(item_store_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory));
    }
  }
  if (it == m_cache.end() || !it->second.item.expired()) return false;
  if (it->second.unwritten) --m_unwritten;
  m_cache.erase(it);
  return m_cache.empty();
}

bool DataBaseTreeHolder::DetachItem(const Common::WString& path) {
  item_store_cpp::Lock lock(m_mutex);
  auto it = m_cache.find(path);
  if (it == m_cache.end() || !it->second.item.expired()) return false;
  if (it->second.unwritten) --m_unwritten;
  m_cache.erase(it);
  return m_cache.empty();
}

// ---------------------------------------------------------------------------
// Lookup

std::shared_ptr<Item> DataBaseTreeHolder::GetFromCache(const Common::WString& path) {
  auto it = m_cache.find(path);
  if (it == m_cache.end()) return nullptr;
  if (std::shared_ptr<Item> item = it->second.item.lock()) return item;
  auto item = std::make_shared<Item>(it->second.data);
  item->SetFullPath(path);
  item->SetStore(this);
  return item;
}

std::shared_ptr<Item> DataBaseTreeHolder::FillFromRecord(const Common::WString& path, Itzam::BytesView record,
                                                         long long row, bool marked, Itzam::Bytes* owned) {
  auto item = std::make_shared<Item>(FILE_TYPE_REGULAR);
  if (!item->ReadTemporaryForm(record)) {
    buf_ifile<char> in(record.data(), static_cast<long long>(record.size()));
    if (!item->ReadFromStream(&in, kTemporaryFormVersion, false) || in.IsErrorPending()) {
      SetError(WrapError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, in.GetError()));
      return nullptr;
    }
  }
  item->SetFullPath(path);
  item->SetName(Utility::FullPathGetName(path));
  item->SetStore(this);
  const bool recordVisited = item->IsVisited();
  if (marked) item->SetVisited(true);
  item->SetModified(false);
  CacheEntry entry{item, item->GetData(), -1, {}};
  if (row >= 1) {
    entry.row = row;
    entry.storedVisited = recordVisited;
    if (owned)
      entry.stored = std::move(*owned);
    else
      entry.stored.assign(record);
  }
  m_cache.insert_or_assign(path, std::move(entry));
  return item;
}

std::shared_ptr<Item> DataBaseTreeHolder::Get(const Common::WString& path) { return Look(path, false); }

std::shared_ptr<Item> DataBaseTreeHolder::GetListed(const Common::WString& path) { return Look(path, true); }

std::shared_ptr<Item> DataBaseTreeHolder::Look(const Common::WString& path, bool listed) {
  item_store_cpp::Lock lock(m_mutex);
  if (IsErrorPending()) return nullptr;
  if (!m_index) {
    SetError(item_store_cpp::FileError(COMMON_LOCATION, File::kInvalidUsage));
    return nullptr;
  }
  if (!m_lookUpFaultPath.empty() && path == m_lookUpFaultPath) {
    m_lookUpFaultPath.clear();
    SetError(m_lookUpFault);
    return nullptr;
  }
  Common::WString changed;
  if (item_store_cpp::NeedsNormalising(path)) changed = item_store_cpp::Normalised(path);
  const Common::WString& normalised = changed.empty() ? path : changed;
  if (std::shared_ptr<Item> cached = GetFromCache(normalised)) return cached;
  const Itzam::Bytes key = EncodePathKey(normalised);
  if (listed) {
    // A path the index never held (a new entry, every one of a first point)
    // has nothing to read ahead, and its miss is no failure to name.
    if (!m_index->MayHold(key)) return nullptr;
    try {
      ReadAheadFolder(key);
    } catch (const Common::Error& error) {
      Keep(error);
      return nullptr;
    }
  }
  return GetStored(normalised, key);
}

std::shared_ptr<Item> DataBaseTreeHolder::GetStored(const Common::WString& path, Itzam::BytesView key) {
  try {
    Itzam::Bytes record;
    long long row = -1;
    bool marked = false;
    const int state = m_index->Get(key, record, &row, &marked);
    if (state == Itzam::kSuccess) return FillFromRecord(path, record, row, marked, &record);
    SetError(ItzamErrorWithItemName(COMMON_LOCATION, path, state, Itzam::StateDescription(state)));
  } catch (const Common::Error& error) {
    Keep(error);
  }
  return nullptr;
}

// On the walk's own thread, when its first lookup there comes. A read
// handed to a pooled thread as the walk opened each folder did not pay: an
// append of 153,695 unchanged entries took 0.95x and 1.07x as long in two
// runs, with 0.4-0.5 CPU-seconds more. The scans left the walk's thread,
// but a thread's wake a folder (of ten entries on average) and the records'
// move between cores cost as much, and a large folder's first lookup waits
// for its whole scan anyway.
void DataBaseTreeHolder::ReadAheadFolder(Itzam::BytesView key) {
  // A key is its path's units, two bytes each, "/" as 00 01: the folder's
  // entries are the keys that begin with everything up to the last slash
  // and hold no other one.
  std::size_t end = key.size() & ~std::size_t{1};
  while (end >= 2 && !(key[end - 2] == 0 && key[end - 1] == 1)) end -= 2;
  const Itzam::BytesView folder = key.substr(0, end);
  while (!m_aheadFolders.empty() && folder.substr(0, m_aheadFolders.back().size()) != m_aheadFolders.back()) {
    m_aheadFolders.pop_back();
    m_index->DropAhead(m_aheadFolders.size());
  }
  if (!m_aheadFolders.empty() && Itzam::BytesView(m_aheadFolders.back()) == folder) return;
  if (m_aheadFolders.size() >= item_store_cpp::kAheadFolders) return;
  m_index->ReadAhead(
      m_aheadFolders.size(), folder,
      [folder](Itzam::BytesView entry, Itzam::Bytes& bound) {
        if (entry.substr(0, folder.size()) != folder) return Itzam::Store::Ahead::kStop;
        for (std::size_t at = folder.size(); at + 2 <= entry.size(); at += 2) {
          if (entry[at] != 0 || entry[at + 1] != 1) continue;
          // Below an entry of the folder: on past that entry's own entries.
          bound.assign(entry.substr(0, at));
          bound.push_back(0);
          bound.push_back(2);
          return Itzam::Store::Ahead::kSeek;
        }
        return Itzam::Store::Ahead::kTake;
      },
      item_store_cpp::kAheadBytes);
  m_aheadFolders.emplace_back(folder);
}

std::shared_ptr<Item> DataBaseTreeHolder::Get(const Iterator& it) {
  item_store_cpp::Lock lock(m_mutex);
  if (IsErrorPending()) return nullptr;
  if (!m_index || it.m_store != this || !it.IsValid()) {
    SetError(item_store_cpp::FileError(COMMON_LOCATION, File::kInvalidUsage));
    return nullptr;
  }
  try {
    Itzam::Bytes key;
    int state = m_index->KeyAt(Position(it), key);
    Common::WString path;
    if (state == Itzam::kSuccess && !DecodePathKey(key, path)) state = Itzam::kFailed;
    if (state != Itzam::kSuccess) {
      SetError(ItzamError(COMMON_LOCATION, state, Itzam::StateDescription(state)));
      return nullptr;
    }
    if (std::shared_ptr<Item> cached = GetFromCache(path)) return cached;
    Itzam::Bytes record;
    bool marked = false;
    state = m_index->RecordAt(Position(it), record, &marked);
    if (state != Itzam::kSuccess) {
      SetError(ItzamError(COMMON_LOCATION, state, Itzam::StateDescription(state)));
      return nullptr;
    }
    return FillFromRecord(path, record, it.m_reference, marked, &record);
  } catch (const Common::Error& error) {
    Keep(error);
  }
  return nullptr;
}

std::shared_ptr<Item> DataBaseTreeHolder::GetRoot() { return Get(Begin()); }

// ---------------------------------------------------------------------------
// Walk

DataBaseTreeHolder::Iterator DataBaseTreeHolder::Begin() {
  item_store_cpp::Lock lock(m_mutex);
  if (IsErrorPending() || !m_index) return End();
  WriteUnwritten();
  try {
    const Itzam::Position first = m_index->First();
    return first.IsValid() ? Iterator(first.reference, first.index, this) : End();
  } catch (const Common::Error& error) {
    Keep(error);
  }
  return End();
}

DataBaseTreeHolder::Iterator DataBaseTreeHolder::GetItemIterator(const Common::WString& path) {
  item_store_cpp::Lock lock(m_mutex);
  if (IsErrorPending() || !m_index) return End();
  WriteUnwritten();
  try {
    const Itzam::Position at = m_index->Find(EncodePathKey(path));
    if (at.IsValid()) return Iterator(at.reference, at.index, this);
  } catch (const Common::Error& error) {
    Keep(error);
  }
  return End();
}

DataBaseTreeHolder::Iterator DataBaseTreeHolder::LowerBound(const Common::WString& path) {
  item_store_cpp::Lock lock(m_mutex);
  if (IsErrorPending() || !m_index) return End();
  try {
    const Itzam::Position at = m_index->Seek(EncodePathKey(path));
    if (at.IsValid()) return Iterator(at.reference, at.index, this);
  } catch (const Common::Error& error) {
    Keep(error);
  }
  return End();
}

DataBaseTreeHolder::Iterator DataBaseTreeHolder::GetItemIterator(const std::shared_ptr<Item>& item) {
  return item ? GetItemIterator(item->GetFullPath()) : End();
}

void DataBaseTreeHolder::DoIncrement(Iterator& it, IteratorInrcementType kind) {
  item_store_cpp::Lock lock(m_mutex);
  auto end = [&it] {
    it.m_reference = -1;
    it.m_index = -1;
  };
  if (!m_index) {
    end();
    return;
  }
  WriteUnwritten();
  try {
    if (kind == IncrementNext) {
      Itzam::Position at = Position(it);
      if (IsErrorPending() || m_index->Next(at) != Itzam::kSuccess) {
        end();
        return;
      }
      it.m_reference = at.reference;
      it.m_index = at.index;
    } else {
      const std::shared_ptr<Item> current = *it;
      if (!current) {
        it = End();
        return;
      }
      const Itzam::Bytes bound = SubtreeEndKey(current->GetFullPath());
      const Itzam::Position at = bound.empty() ? Itzam::Position() : m_index->Seek(bound);
      if (!at.IsValid()) {
        end();
        return;
      }
      it.m_reference = at.reference;
      it.m_index = at.index;
      const std::shared_ptr<Item> next = *it;
      if (kind == IncrementInDir && next && !Item::IsSameParentObjects(current, next)) end();
    }
  } catch (const Common::Error& error) {
    Keep(error);
  }
  if (IsErrorPending()) end();
}

// ---------------------------------------------------------------------------
// Data order

void DataBaseTreeHolder::CollateItems(const std::shared_ptr<Item>& item) {
  if (!item || !m_offsets) throw item_store_cpp::FileError(COMMON_LOCATION, File::kInvalidUsage);
  const unsigned long long offset = static_cast<unsigned long long>(item->GetOffset());
  const Iterator position = GetItemIterator(item);
  ArchiveOffsetKey key{offset, 0};
  if (item->GetHardLinked()) {
    unsigned int number = 0;
    while (number <= 0xFFFF && m_offsets->IsPresent({offset, static_cast<unsigned short>(number)})) ++number;
    if (number > 0xFFFF) throw item_store_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory);
    key.number = static_cast<unsigned short>(number);
  }
  m_offsets->Add(key, ItzamCoordinates{position.Reference(), position.Index()});
}

std::unique_ptr<Dictionary::Iterator<DataBaseTreeHolder::ItzamCoordinates>>
DataBaseTreeHolder::GetSequentialIterator() {
  if (!m_offsets) throw item_store_cpp::FileError(COMMON_LOCATION, File::kInvalidUsage);
  return m_offsets->GetForwardIterator();
}

std::shared_ptr<Item> DataBaseTreeHolder::GetItem(Dictionary::Iterator<ItzamCoordinates>* it) {
  if (!it || !it->IsValid()) return nullptr;
  const ItzamCoordinates at = it->GetValue();
  return Get(Iterator(at.reference, at.index, this));
}

// ---------------------------------------------------------------------------
// Merge

void DataBaseTreeHolder::Insert(DataBaseTreeHolder* other) {
  if (!other || other == this) return;
  item_store_cpp::Lock lock(m_mutex);
  if (IsErrorPending()) return;
  if (!m_index) {
    SetError(item_store_cpp::FileError(COMMON_LOCATION, File::kInvalidUsage));
    return;
  }
  item_store_cpp::Lock source(other->m_mutex);
  // A source that failed has nothing to hand over, as a walk of it would
  // end at once.
  if (other->IsErrorPending() || !other->m_index) return;
  other->WriteUnwritten();
  ForgetStoredRecords();
  try {
    m_index->PutAll(*other->m_index);
  } catch (const Common::Error& error) {
    Keep(error);
  }
}

void DataBaseTreeHolder::Insert(DataBaseTreeHolder* other, Iterator from, Iterator to) {
  item_store_cpp::Lock lock(m_mutex);
  if (IsErrorPending()) return;
  if (!m_index || !other || other == this || !other->m_index || from.m_store != other || to.m_store != other) {
    SetError(item_store_cpp::FileError(COMMON_LOCATION, File::kInvalidUsage));
    return;
  }
  {
    item_store_cpp::Lock source(other->m_mutex);
    other->WriteUnwritten();
  }
  ForgetStoredRecords();
  try {
    while (from.IsValid() && !(from == to)) {
      Itzam::Bytes key;
      Itzam::Bytes record;
      bool marked = false;
      int state = Itzam::kSuccess;
      {
        item_store_cpp::Lock source(other->m_mutex);
        state = other->m_index->KeyAt(Position(from), key);
        if (state == Itzam::kSuccess) state = other->m_index->RecordAt(Position(from), record, &marked);
      }
      if (state != Itzam::kSuccess) {
        SetError(ItzamError(COMMON_LOCATION, state, Itzam::StateDescription(state)));
        return;
      }
      // The source's mark goes into the record: it is the source's row's.
      if (marked && !item_store_cpp::MarkVisited(record)) {
        SetError(WrapError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR,
                           item_store_cpp::FileError(COMMON_LOCATION, File::kCorrupted)));
        return;
      }
      m_index->Put(key, record);
      ++from;
    }
  } catch (const Common::Error& error) {
    Keep(error);
  }
}

long long DataBaseTreeHolder::Count() {
  item_store_cpp::Lock lock(m_mutex);
  if (!m_index) return 0;
  WriteUnwritten();
  try {
    return m_index->Count();
  } catch (const Common::Error& error) {
    Keep(error);
  }
  return 0;
}

bool DataBaseTreeHolder::Empty() {
  item_store_cpp::Lock lock(m_mutex);
  if (!m_index) return true;
  WriteUnwritten();
  try {
    return !m_index->First().IsValid();
  } catch (const Common::Error& error) {
    Keep(error);
  }
  return false;
}

void DataBaseTreeHolder::Clear() {
  item_store_cpp::Lock lock(m_mutex);
  if (!m_index) return;
  ForgetStoredRecords();
  try {
    m_index->Clear();
  } catch (const Common::Error& error) {
    Keep(error);
  }
}

// ---------------------------------------------------------------------------
// The serialised tree

bool DataBaseTreeHolder::WriteBlock(file_backup_stream* stream, const void* data, std::size_t size) {
  std::unique_ptr<file_backup_raw_data_factory::raw_data> block = stream->CreateRawData(size);
  if (!block || !block->Fits() || block->length < size) {
    Common::Error cause = stream->GetError();
    if (cause.IsSuccess()) cause = item_store_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory);
    SetError(WrapError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR, cause));
    return false;
  }
  if (size) std::memcpy(block->Data(), data, size);
  block->length = size;
  stream->Write(std::move(block));
  if (stream->IsErrorPending()) {
    SetError(WrapError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR, stream->GetError()));
    return false;
  }
  return true;
}

// Hands the whole of `frames` to the stream in blocks of at most the
// writer's default size, and empties it.
bool DataBaseTreeHolder::WriteFrames(file_backup_stream* stream, std::string& frames) {
  for (std::size_t at = 0; at < frames.size(); at += Common::kBudgetDefaultBlock)
    if (!WriteBlock(stream, frames.data() + at,
                    std::min<std::size_t>(Common::kBudgetDefaultBlock, frames.size() - at)))
      return false;
  frames.clear();
  return true;
}

void DataBaseTreeHolder::Write(file_backup_stream* stream) {
  item_store_cpp::Lock lock(m_mutex);
  if (IsErrorPending()) return;
  if (!m_index || !stream) {
    SetError(item_store_cpp::FileError(COMMON_LOCATION, File::kInvalidUsage));
    return;
  }
  WriteUnwritten();
  for (auto& entry : m_cache) {
    std::shared_ptr<Item> item = entry.second.item.lock();
    if (!item || !item->IsModified()) continue;
    Flush(*item);
    if (IsErrorPending()) return;
    item->SetModified(false);
  }
  const long long count = Count();
  if (IsErrorPending()) return;
  auto appendU32 = [](std::string& out, unsigned long long value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  };
  // The frames go to the stream in blocks of the writer's size rather than
  // two blocks an item: each block is a hand-off to the chunk's worker.
  std::string frames;
  frames.reserve(Common::kBudgetDefaultBlock + 2 * kMaxItemRecordBytes);
  appendU32(frames, static_cast<unsigned long long>(count));
  long long written = 0;
  std::unique_ptr<Common::MemoryFile> record(Common::CreateMemoryFile());
  if (!m_scratch) m_scratch.reset(Common::CreateMemoryFile());
  if (!record || !m_scratch) {
    SetError(item_store_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory));
    return;
  }
  auto* settled = static_cast<Common::MemoryFile*>(m_scratch.get());
  Itzam::Bytes carried;
  Itzam::Bytes settledRecord;
  // Records settled as bytes go back to the store a run at a time, not one
  // between two steps of the scan: the scan's cursor is found again once a
  // run rather than once a record. A run ends before any item is made (that
  // may read the store) and at a bounded size.
  struct SettledRow {
    long long row;
    Itzam::Bytes key;
    Itzam::Bytes record;
  };
  std::vector<SettledRow> settledRun;
  std::size_t settledRunBytes = 0;
  std::vector<Itzam::Store::Replacement> replacements;
  std::vector<std::size_t> missing;
  auto putSettledRun = [&] {
    replacements.clear();
    missing.clear();
    for (const SettledRow& each : settledRun) replacements.push_back({each.row, each.key, each.record});
    m_index->UpdateEach(replacements, missing);
    for (std::size_t at : missing) m_index->Put(settledRun[at].key, settledRun[at].record);
    settledRun.clear();
    settledRunBytes = 0;
  };
  auto appendFrames = [&](const Common::WString& path, Itzam::BytesView archived) {
    appendU32(frames, path.size() + 1);
    const std::size_t at = frames.size();
    frames.resize(at + 2 * path.size() + 2, '\0');
    auto* units = reinterpret_cast<unsigned char*>(&frames[at]);
    for (std::size_t i = 0; i < path.size(); ++i) Common::StoreLE16(units + 2 * i, path[i]);
    appendU32(frames, (archived.size() + 1) / 2);
    frames.append(archived);
    if (archived.size() % 2) frames.push_back('\0');
    ++written;
  };
  // One pass over the index in key order: every item settled, its record
  // put back only where settling changed it, and its frames appended.
  auto visit = [&](long long row, Itzam::BytesView key, Itzam::BytesView stored) {
    Common::WString path;
    if (!DecodePathKey(key, path)) {
      SetError(ItzamError(COMMON_LOCATION, Itzam::kFailed, Itzam::StateDescription(Itzam::kFailed)));
      return false;
    }
    const bool marked = m_index->IsMarked(row);
    // An item held by no one is settled as bytes: no item is made of its
    // record, and one the walk found as the previous point left it is not
    // written back either.
    if (m_cache.find(path) == m_cache.end() &&
        Item::SettleRecord(stored, Utility::FullPathGetName(path), marked, settledRecord, carried)) {
      if (settledRecord != stored) {
        settledRunBytes += key.size() + settledRecord.size();
        settledRun.push_back(SettledRow{row, Itzam::Bytes(key), settledRecord});
        if (settledRunBytes >= item_store_cpp::kSettledRunBytes) putSettledRun();
      }
      appendFrames(path, carried);
      return frames.size() < Common::kBudgetDefaultBlock || WriteFrames(stream, frames);
    }
    putSettledRun();
    std::shared_ptr<Item> item = GetFromCache(path);
    if (!item) item = FillFromRecord(path, stored, row, marked);
    if (!item) return false;
    std::shared_ptr<Item> content;
    if (item->IsVisited() && item->HasContentItem()) content = item->GetContentItem();
    if (IsErrorPending()) return false;
    item->SettleStatus(content.get());
    settled->Rewind();
    settled->Truncate(0);
    const bool settledVisited = item->IsVisited();
    item->WriteToStream(settled, false, settledVisited);
    if (settled->IsErrorPending()) {
      SetError(WrapError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR, settled->GetError()));
      return false;
    }
    const long long settledSize = settled->SeekRel(0);
    if (settledSize < 0 || static_cast<unsigned long long>(settledSize) > kMaxItemRecordBytes) {
      SetError(item_store_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory));
      return false;
    }
    const Itzam::BytesView now(static_cast<const char*>(settled->GetData()), static_cast<std::size_t>(settledSize));
    // The store stays what the archive now says (a later walk of it reads
    // the settled statuses); `stored` is not used after the write. A
    // visited item that the walk found unchanged is settled already.
    if (now != stored) {
      if (m_index->Update(row, key, now, false) != Itzam::kSuccess) m_index->Put(key, now);
      if (auto cached = m_cache.find(path); cached != m_cache.end() && cached->second.data == item->GetData()) {
        cached->second.row = row;
        cached->second.stored.assign(now);
        cached->second.storedVisited = settledVisited;
      }
    }
    item->SetModified(false);
    record->Rewind();
    record->Truncate(0);
    item->WriteToStream(record.get(), true);
    if (record->IsErrorPending()) {
      SetError(WrapError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR, record->GetError()));
      return false;
    }
    const std::size_t size = static_cast<std::size_t>(record->SeekRel(0));
    appendFrames(path, Itzam::BytesView(static_cast<const char*>(record->GetData()), size));
    return frames.size() < Common::kBudgetDefaultBlock || WriteFrames(stream, frames);
  };
  try {
    m_index->Scan(visit);
    putSettledRun();
    // Every item is settled, so none is visited any more.
    if (!IsErrorPending()) m_index->ClearMarks();
  } catch (const Common::Error& error) {
    Keep(error);
  }
  if (IsErrorPending()) return;
  if (!frames.empty() && !WriteFrames(stream, frames)) return;
  if (written != count)
    SetError(Damage(COMMON_LOCATION, "item tree", DamageReason("%lld of its %lld items written", written, count)));
}

void DataBaseTreeHolder::Read(i_file* file, const unsigned long long& version) {
  item_store_cpp::Lock lock(m_mutex);
  if (IsErrorPending()) return;
  if (!m_index || !file) {
    SetError(item_store_cpp::FileError(COMMON_LOCATION, File::kInvalidUsage));
    return;
  }
  unsigned char raw[4] = {};
  file->Read(raw, 4);
  if (file->IsErrorPending()) {
    SetError(DamageIn(COMMON_LOCATION, *file, "item tree", "it ends before its count of items", file->GetError()));
    return;
  }
  const unsigned int count = Common::LoadLE32(raw);
  // The rows go in on another thread while the records are read, and all
  // of them have their rows before the walk looks them up.
  struct BulkLoad {
    DataBaseTreeHolder& holder;
    explicit BulkLoad(DataBaseTreeHolder& h) : holder(h) { holder.m_index->BeginBulkLoad(); }
    ~BulkLoad() {
      // Never out of a destructor: a failure is the holder's.
      try {
        holder.m_index->EndBulkLoad();
      } catch (const Common::Error& error) {
        holder.Keep(error);
      } catch (...) {
        holder.Keep(item_store_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory));
      }
    }
  } bulk(*this);
  // The count only bounds the loop; the buffers are sized by the frame limit.
  std::vector<unsigned short> pathUnits(kMaxFrameUnits);
  std::vector<unsigned short> recordUnits(kMaxFrameUnits);
  std::vector<char> recordBytes;
  Itzam::Bytes temporary;
  // Each item's path and key, made in the room of the one before.
  Common::WString path;
  Itzam::Bytes key;
  for (unsigned int i = 0; i < count; ++i) {
    unsigned int n = 0;
    Common::Error error = Item::ReadRecord(*file, pathUnits.data(), n);
    if (error.IsSuccess() && n != 0 && pathUnits[n - 1] == 0) path.assign(pathUnits.data(), n - 1);
    if (error.IsSuccess() && (n == 0 || pathUnits[n - 1] != 0 || !item_store_cpp::IsAcceptablePath(path)))
      error = DamageIn(COMMON_LOCATION, *file, "item tree",
                       DamageReason("the path of item %u of %u is empty, unterminated or no path", i + 1, count));
    if (error.Failed()) {
      SetError(DamageIn(COMMON_LOCATION, *file, "item tree", DamageReason("the path of item %u of %u does not read", i + 1, count),
                        error));
      return;
    }
    unsigned int m = 0;
    error = Item::ReadRecord(*file, recordUnits.data(), m);
    if (error.Failed()) {
      SetError(DamageIn(COMMON_LOCATION, *file, "item tree",
                        DamageReason("the record of item %u of %u does not read", i + 1, count), error));
      return;
    }
    recordBytes.resize(2ull * m);
    for (unsigned int j = 0; j < m; ++j) {
      recordBytes[2 * j] = static_cast<char>(recordUnits[j] & 0xFF);
      recordBytes[2 * j + 1] = static_cast<char>(recordUnits[j] >> 8);
    }
    // A record in the form an item writes goes in as bytes, the unpacked
    // offset added; any other is read and written through an item.
    if (version > kLastPlainDisplayNameVersion && path.size() <= kMaxItemPathUnits &&
        Item::ArchivedTemporaryForm(Itzam::BytesView(recordBytes.data(), recordBytes.size()), temporary,
                                    m_seedsNewPoint) &&
        temporary.size() <= kMaxItemRecordBytes) {
      // As PutStored, the key made in the room of the one before: the
      // index copies what it keeps into the room of the pairs it wrote.
      if (const auto cached = m_cache.find(path); cached != m_cache.end()) {
        cached->second.row = -1;
        cached->second.stored.clear();
      }
      EncodePathKey(path, key);
      try {
        m_index->Put(key, temporary);
      } catch (const Common::Error& failure) {
        Keep(failure);
      }
      if (IsErrorPending()) return;
      continue;
    }
    buf_ifile<char> in(recordBytes.data(), static_cast<long long>(recordBytes.size()));
    auto item = std::make_shared<Item>(FILE_TYPE_REGULAR);
    if (!item->ReadFromStream(&in, version, true) || in.IsErrorPending()) {
      SetError(WrapError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, in.GetError()));
      return;
    }
    if (m_seedsNewPoint && Item::IsItemPresentInSlice(item->GetStatus())) item->SetStatus(kStatusUnchanged);
    // Straight to the index: an item read here is let go at once, so it is
    // neither cached nor attached.
    if (path.size() > kMaxItemPathUnits) {
      SetError(item_store_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory));
      return;
    }
    PutRecord(path, *item);
    if (IsErrorPending()) return;
  }
}

// ---------------------------------------------------------------------------
// What an item asks of its store

Item::~Item() {
  DataBaseTreeHolder* store = m_store;
  if (!store) return;
  m_store = nullptr;
  if (store->Release(*this)) delete store;
}

std::shared_ptr<Item> Item::GetParent() const {
  if (!m_store) return nullptr;
  const Common::WString parent = Utility::FullPathGetParent(m_path);
  if (parent.empty()) return nullptr;
  return m_store->Get(parent);
}

std::shared_ptr<Item> Item::GetContentItem() const {
  if (!m_store || !HasContentItem()) return nullptr;
  return m_store->Get(m_data->contentItem);
}

bool Item::IsSameParentObjects(const std::shared_ptr<Item>& a, const std::shared_ptr<Item>& b) {
  const std::shared_ptr<Item> first = a ? a->GetParent() : nullptr;
  const std::shared_ptr<Item> second = b ? b->GetParent() : nullptr;
  return first == second;
}

ItemIterator Item::GetSelfIterator(Common::Error& error) const {
  if (!m_store) return ItemIterator();
  ItemIterator it = m_store->GetItemIterator(m_path);
  if (m_store->IsErrorPending()) {
    error = m_store->GetError();
    return ItemIterator();
  }
  return it;
}

void Item::FinalizeBeforeDBSaving() {
  std::shared_ptr<Item> content;
  if (IsVisited() && HasContentItem()) content = GetContentItem();
  SettleStatus(content.get());
  if (m_store) m_store->Flush(*this);
  SetModified(false);
}

long long Item::CalcItemsSizeOnDiskRecursively() const {
  if (!m_store || m_data->status >= kStatusRemoved) return 0;
  long long sum = m_data->sizeOnDisk;
  // Every item of the store, whatever the number of top-level items.
  ItemIterator it = m_store->Begin();
  if (m_store->IsErrorPending()) {
    (void)m_store->GetError();
    return sum;
  }
  for (; it.IsValid(); ++it) {
    const std::shared_ptr<Item> item = *it;
    if (!item || m_store->IsErrorPending()) {
      (void)m_store->GetError();
      break;
    }
    // Recorded sizes come from the archive: the sum saturates, never wraps.
    if (IsItemPresentInSlice(item->GetStatus()) && __builtin_add_overflow(sum, item->GetSizeOnDisk(), &sum))
      return item->GetSizeOnDisk() > 0 ? std::numeric_limits<long long>::max()
                                       : std::numeric_limits<long long>::min();
  }
  return sum;
}

void Item::ReadRootItem(i_file* file, const unsigned long long& version, Common::Error& error) {
  error = file ? file->GetError() : item_store_cpp::FileError(COMMON_LOCATION, File::kInvalidUsage);
  if (error.Failed()) return;
  const bool fresh = m_store && m_store->Empty();
  if (!m_store) {
    error = item_store_cpp::FileError(COMMON_LOCATION, File::kInvalidUsage);
  } else if (version < item_store_cpp::kFirstTreeVersion) {
    ReadOldRootItem(*this, file, version, error);
  } else {
    m_store->Read(file, version);
    if (m_store->IsErrorPending())
      error = WrapError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, m_store->GetError());
  }
  // The items read before the damage are no tree of the point: a store
  // that held none before holds none after.
  if (error.Failed() && fresh) {
    m_store->Clear();
    if (m_store->IsErrorPending()) (void)m_store->GetError();
  }
  m_data->modified = true;
}

void Item::WriteRootItem(file_backup_stream* stream, Common::Error& error) const {
  error = Common::Error();
  if (!m_store) return;
  m_store->Write(stream);
  error = m_store->GetError();
}

}  // namespace Archive::Header
