#pragma once

// The ordered store behind the archive's temporary indexes: one throw-away
// SQLite database per store. Keys and records are byte strings; keys are
// ordered as memcmp orders them, a shorter key before every longer key that
// it begins, so every key type hands the store an order-keeping byte form.
//
// The database lives in a file made empty beforehand (the archive's private
// temporary directory, exclusive creation) and is never read by a later run:
// no journal, no syncing, one transaction that is never committed, and the
// few temporary files SQLite itself may want are made in the same directory
// and unlinked at once. A row's rowid is its position: (rowid, 0), with
// (-1, -1) for none. Positions stay valid while their rows exist.
//
// Each row may carry a mark, one bit beside the table in memory (so one
// bit a row, whatever the records hold): set by Update, dropped by every
// Put or PutAll that writes the row, and by ClearMarks. Its owner says
// what a mark means.
//
// Expected outcomes are answered as states (0 done, 3 at the end, 4 at the
// beginning, 5 key not found); a failure of SQLite itself is thrown as an
// ItzamErrorWithFunctionName whose code is the extended result code and
// whose description is SQLite's text for it.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/pipeline/work_stage.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Itzam {

enum State : int {
  kSuccess = 0,
  kFailed = 1,
  kAtEnd = 3,
  kAtBeginning = 4,
  kNotFound = 5,
};

// The store's own text for a state.
const char* StateDescription(int state) noexcept;

struct Position {
  long long reference = -1;
  int index = -1;
  bool IsValid() const noexcept { return reference != -1 && index >= 0; }
  bool operator==(const Position&) const = default;
};

using Bytes = std::string;
using BytesView = std::string_view;

// The keys a store was given, as blocked Bloom filters: a key never added
// is answered no at once, almost always, and one added always yes. Each
// filter takes twice as many keys as the one before, so its memory grows
// with the keys (about 10 bits a key) and a lookup reads one block of
// each.
class KeyFilter {
 public:
  void Add(BytesView key);
  bool MayHold(BytesView key) const;
  void Clear();

 private:
  struct Level {
    std::vector<std::uint64_t> words;
    std::size_t blocks = 0;
    std::size_t capacity = 0;
    std::size_t count = 0;
  };
  static std::uint64_t Hash(BytesView key);
  // Calls `visit(word, bit)` for each bit of `hash` in `level` until it
  // answers false; whether none did.
  template <class Visit>
  static bool Probe(const Level& level, std::uint64_t hash, Visit visit);
  std::vector<Level> m_levels;
};

class Store {
 public:
  // Opens the empty file at `path` (UTF-8) as a new store; throws the
  // ItzamError of the failed step. The file is not removed here.
  // `pageBytes` (a power of two from 512 to 65,536; 0 for SQLite's own
  // 4,096) sizes the database's pages for good.
  explicit Store(const std::string& path, std::size_t pageBytes = 0);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // How much of the database SQLite keeps in memory, in KiB (its default
  // is 2,000); a store that every step of a walk reads wants more.
  void SetCacheSize(std::size_t kib);

  // Inserts the pair, or replaces the record of the equal key (which keeps
  // its position). Pairs are held back and written in key order in groups
  // (a walk puts one item at a time, in no order the index keeps); Get sees
  // them at once, and everything else writes them first. So a failure to
  // write one may be thrown by a later call.
  void Put(BytesView key, BytesView record);
  // The same, taking the key's bytes instead of copying them: the item
  // tree puts every entry of a walk with a key made for the call.
  void PutTaking(Bytes&& key, BytesView record);
  // A bulk load: pairs put in key order from the start are held back and
  // written in batches on another thread too (they are otherwise written
  // as they come, each with its row at once), while the caller goes on;
  // its end writes every pair, so that each has its row after it. Reading
  // a previous point's tree back row by row took a third of an append
  // that found nothing changed.
  void BeginBulkLoad() noexcept;
  void EndBulkLoad();
  // kSuccess with the record, or kNotFound. `row` (when given) gets the
  // row's position reference, or -1 while the pair is held back, and
  // `marked` its mark.
  int Get(BytesView key, Bytes& record, long long* row = nullptr, bool* marked = nullptr);
  // Replaces the record of the row `row` (whose key is `key`, as Get or a
  // position named it) and sets or drops its mark; a pair of that key held
  // back is superseded. kNotFound when no row has that reference.
  int Update(long long row, BytesView key, BytesView record, bool mark);
  // Update(row, key, record, false) of each, in their order; a record as
  // long as the one it replaces is written where that one lies. The
  // indexes of those whose row is gone are put into `missing`.
  struct Replacement {
    long long row;
    BytesView key;
    BytesView record;
  };
  void UpdateEach(const std::vector<Replacement>& replacements, std::vector<std::size_t>& missing);
  // Sets or drops the mark of a row that exists (as Get or a position
  // named it); the record stays.
  void Mark(long long row, bool mark) {
    Settle();
    SetMark(row, mark);
  }
  bool IsMarked(long long row) const;
  bool HasMarks() const { return m_markCount != 0; }
  void ClearMarks();
  // The position of exactly `key`, or none.
  Position Find(BytesView key);
  // The position of the smallest key not below `bound` (all keys when it
  // is empty), or none.
  Position Seek(BytesView bound);
  // The smallest and the largest key's positions, or none.
  Position First();
  Position Last();
  // Moves to the next (previous) key in order: kSuccess, or kAtEnd
  // (kAtBeginning) with the position made none. A position whose row is
  // gone answers kNotFound.
  int Next(Position& position);
  int Previous(Position& position);
  // The key or record at a position: kSuccess or kNotFound.
  int KeyAt(const Position& position, Bytes& key);
  int RecordAt(const Position& position, Bytes& record, bool* marked = nullptr);
  long long Count();
  // Calls `visit` with every row's reference, key and record in key order
  // until it answers false; one pass over the index instead of a lookup per
  // step. The views live until `visit` returns. Put or Update may replace
  // the record of any key that is there (keys stay, so the order does not
  // change); no key may be added during the scan.
  void Scan(const std::function<bool(long long row, BytesView key, BytesView record)>& visit);
  // Puts every pair of `source`, another store, in one pass over it in key
  // order, with its marks; a scan of `source` in progress is not disturbed.
  void PutAll(Store& source);
  // Removes every pair, those held back and their marks too.
  void Clear();

  // Whether the key may have been put (never false for one that was).
  bool MayHold(BytesView key) const { return m_keys.MayHold(key); }

  // What ReadAhead does with a key: takes its record, seeks on to `bound`
  // (skipping the rows between), or stops.
  enum class Ahead { kTake, kSeek, kStop };
  // Reads ahead the rows a walk is about to look up one by one: from the
  // smallest key not below `from`, rows in the order they were written
  // while their keys keep rising (a tree read back was written in key
  // order, so that is one pass over the table instead of a search a key).
  // The records `classify` takes are held under `group`, all groups
  // together at most `limit` bytes: the next Get of such a key answers
  // from memory and lets the record go, and any write to the key lets it
  // go too. Groups `group` and above are dropped first.
  void ReadAhead(std::size_t group, BytesView from, const std::function<Ahead(BytesView key, Bytes& bound)>& classify,
                 std::size_t limit);
  // Lets go of what groups `group` and above hold.
  void DropAhead(std::size_t group);

 private:
  void Close() noexcept;
  // Writes the held-back pairs, in key order.
  void WritePending();
  // The same on a thread of its own while the caller goes on: the pairs
  // become the batch, read by Get until they are written. Only without
  // marks, whose writes name their rows.
  void WritePendingAway();
  // `reusing`: the pairs written before stay for a bulk load's next pairs.
  void WriteBatch(bool reusing) noexcept;
  // Writes the kRowsPerPut pairs from `at` through one statement, which
  // costs SQLite one run of its program for them all; `at` ends past them.
  void PutRows(std::map<Bytes, Bytes, std::less<>>::const_iterator& at);
  // Waits for the batch; its failure is thrown here, its pairs held back
  // again. Everything that writes or walks the database settles first.
  void Settle(bool keepSpent = false);
  // The row written, when marks are kept (else -1): its mark is dropped.
  long long Write(BytesView key, BytesView record);
  // Put's work; `owned` (when given) holds the key's bytes, which `key`
  // views, and is moved into the pair held back.
  void PutPair(BytesView key, Bytes* owned, BytesView record);
  void SetMark(long long row, bool mark);
  sqlite3_stmt* Prepare(const char* function, const char* sql);
  [[noreturn]] void Fail(const char* function, int result);
  int Step(const char* function, sqlite3_stmt* statement);
  void Reset(sqlite3_stmt* statement);
  Position PositionOf(const char* function, sqlite3_stmt* statement);
  // A write to the key: a record read ahead for it is stale.
  void Unhold(BytesView key) {
    if (!m_held.empty()) UnholdSlow(key);
  }
  void UnholdSlow(BytesView key);
  void DropAllAhead();

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_put = nullptr;
  sqlite3_stmt* m_putMany = nullptr;
  sqlite3_stmt* m_putRow = nullptr;
  sqlite3_stmt* m_update = nullptr;
  sqlite3_stmt* m_get = nullptr;
  sqlite3_stmt* m_find = nullptr;
  sqlite3_stmt* m_seek = nullptr;
  sqlite3_stmt* m_first = nullptr;
  sqlite3_stmt* m_last = nullptr;
  sqlite3_stmt* m_next = nullptr;
  sqlite3_stmt* m_previous = nullptr;
  sqlite3_stmt* m_key = nullptr;
  sqlite3_stmt* m_record = nullptr;
  sqlite3_stmt* m_count = nullptr;
  sqlite3_stmt* m_scan = nullptr;
  sqlite3_stmt* m_copy = nullptr;
  sqlite3_stmt* m_rows = nullptr;
  // Pairs put and not yet written, with the bytes they hold; a Scan in
  // progress writes through instead, so that it reads what was put.
  std::map<Bytes, Bytes, std::less<>> m_pending;
  std::size_t m_pendingBytes = 0;
  // The pairs being written on m_writer, and how that failed.
  std::map<Bytes, Bytes, std::less<>> m_batch;
  // The last batch written, freed on the next one's thread (in a bulk
  // load, reused by the loading thread for the pairs it puts next).
  std::map<Bytes, Bytes, std::less<>> m_spent;
  // One worker, a batch a job; the failure is the job's, read once the job
  // came back.
  Common::WorkStage m_writer{Common::FunctionWorkers(), 0};
  bool m_batchOut = false;
  // The batch out leaves the pairs written before it to a bulk load.
  bool m_batchReusing = false;
  std::exception_ptr m_writeFailure;
  // While the batch is written, its thread and Get's and ReadAhead's
  // queries take turns on the connection (which SQLite allows, one at a
  // time), a statement each.
  std::mutex m_dbLock;
  bool m_scanning = false;
  // Every pair put so far came in key order, the last of them this one.
  bool m_inOrder = true;
  bool m_anyWritten = false;
  bool m_bulk = false;
  Bytes m_lastInOrder;
  std::vector<bool> m_marks;
  std::size_t m_markCount = 0;
  // Every key put, so that a walk's lookup of a path the store never held
  // (every one of a first point's) costs no query.
  KeyFilter m_keys;

  // The records read ahead, by key, and the keys each group took with how
  // many of them it still holds.
  struct Held {
    long long row = -1;
    Bytes record;
    std::size_t group = 0;
    // What holding it costs, counted against ReadAhead's limit.
    std::size_t cost = 0;
  };
  struct Group {
    std::vector<Bytes> keys;
    std::size_t held = 0;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(BytesView key) const noexcept { return std::hash<BytesView>{}(key); }
  };
  using HeldMap = std::unordered_map<Bytes, Held, KeyHash, std::equal_to<>>;
  // Lets go of one held record.
  void Release(HeldMap::iterator at);
  HeldMap m_held;
  std::vector<Group> m_groups;
  std::size_t m_heldBytes = 0;
};

// The store handle as the dictionaries' implementation knows it.
using ItzamBtreeDictionaryImplementation = Store;

}  // namespace Itzam
