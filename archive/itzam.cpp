#include "archive/itzam.h"

#include <sqlite3.h>

#include <cstring>
#include <limits>
#include <mutex>

#include "archive/errors.h"
#include "archive/temp_file.h"
#include "common/text.h"

namespace Itzam {

namespace itzam_cpp { namespace {

// SQLite's default file system with one change: a file SQLite asks for
// without a name (a temporary file of its own) is made in the archive's
// private temporary directory, exclusively, and unlinked as soon as it is
// open, instead of in whatever directory the environment names.
sqlite3_vfs g_vfs;
sqlite3_vfs* g_base = nullptr;
constexpr char kVfsName[] = "kestrom-archive";

int PrivateOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  if (name) return g_base->xOpen(vfs, name, file, flags, outFlags);
  std::string path;
  std::unique_ptr<rio_file> made;
  Common::Error error =
      Archive::Utility::CreateTemporaryFile(Common::ToWString(u"RadavUzid.sqlite.tmp"), path, made);
  if (error.Failed()) return SQLITE_CANTOPEN;
  made.reset();
  // The file exists already (we made it), so SQLite must not insist on
  // creating it; it unlinks a delete-on-close file right after opening.
  const int open = (flags & ~(SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_DELETEONCLOSE;
  const int result = g_base->xOpen(vfs, path.c_str(), file, open, outFlags);
  if (result != SQLITE_OK) (void)g_base->xDelete(vfs, path.c_str(), 0);
  return result;
}

const char* VfsName() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    g_base = sqlite3_vfs_find(nullptr);
    if (!g_base) return;
    g_vfs = *g_base;  // keeps the base's pAppData, which its methods read
    g_vfs.zName = kVfsName;
    g_vfs.pNext = nullptr;
    g_vfs.xOpen = PrivateOpen;
    registered = sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
  });
  return registered ? kVfsName : nullptr;
}

// The pairs one statement writes when no row needs naming; SQLite takes
// 32,766 parameters, two a pair.
constexpr std::size_t kRowsPerPut = 64;

std::string ManyRowsPut() {
  std::string sql = "INSERT INTO items(k, v) VALUES";
  for (std::size_t i = 0; i < kRowsPerPut; ++i) sql += i == 0 ? "(?, ?)" : ", (?, ?)";
  return sql + " ON CONFLICT(k) DO UPDATE SET v = excluded.v";
}

// The index's failure as thrown: memory that ran out under it is carried as
// the memory error below the index's own record, so that no reader takes a
// tree that could not be indexed for want of memory as a tree that does not
// decode.
template <class Failure>
[[noreturn]] void Throw(Failure failure, int code) {
  if ((code & 0xFF) == SQLITE_NOMEM || code == SQLITE_IOERR_NOMEM) failure.AddSuberror(Common::OutOfMemoryError());
  throw failure;
}

} }  // namespace itzam_cpp

namespace itzam_cpp { namespace {

// A filter block is one cache line of 512 bits; a key sets 6 of them.
constexpr std::size_t kBlockWords = 8;
constexpr std::size_t kBitsPerKey = 10;
constexpr std::size_t kFirstFilterKeys = 32768;
constexpr int kBitsSet = 6;

} }  // namespace itzam_cpp

std::uint64_t KeyFilter::Hash(BytesView key) {
  // FNV-1a over 8 bytes at a time, then a strong mix: the block and the
  // bits come from different parts of the result.
  std::uint64_t h = 0xCBF29CE484222325ull ^ key.size();
  const char* at = key.data();
  std::size_t left = key.size();
  while (left >= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    h = (h ^ word) * 0x100000001B3ull;
    h ^= h >> 29;
    at += 8;
    left -= 8;
  }
  std::uint64_t tail = 0;
  if (left) std::memcpy(&tail, at, left);
  h = (h ^ tail) * 0x100000001B3ull;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

template <class Visit>
bool KeyFilter::Probe(const Level& level, std::uint64_t hash, Visit visit) {
  const std::size_t block = static_cast<std::size_t>(((hash >> 32) * level.blocks) >> 32);
  const std::size_t first = block * itzam_cpp::kBlockWords;
  std::uint64_t bits = hash * 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < itzam_cpp::kBitsSet; ++i, bits >>= 9)
    if (!visit(first + ((bits >> 6) & 7), 1ull << (bits & 63))) return false;
  return true;
}

void KeyFilter::Add(BytesView key) {
  if (m_levels.empty() || m_levels.back().count >= m_levels.back().capacity) {
    Level level;
    level.capacity = m_levels.empty() ? itzam_cpp::kFirstFilterKeys : 2 * m_levels.back().capacity;
    level.blocks = level.capacity * itzam_cpp::kBitsPerKey / (64 * itzam_cpp::kBlockWords);
    level.words.assign(level.blocks * itzam_cpp::kBlockWords, 0);
    m_levels.push_back(std::move(level));
  }
  Level& level = m_levels.back();
  Probe(level, Hash(key), [&](std::size_t word, std::uint64_t bit) {
    level.words[word] |= bit;
    return true;
  });
  ++level.count;
}

bool KeyFilter::MayHold(BytesView key) const {
  if (m_levels.empty()) return false;
  const std::uint64_t hash = Hash(key);
  for (const Level& level : m_levels)
    if (Probe(level, hash, [&](std::size_t word, std::uint64_t bit) { return (level.words[word] & bit) != 0; }))
      return true;
  return false;
}

void KeyFilter::Clear() {
  m_levels.clear();
  m_levels.shrink_to_fit();
}

const char* StateDescription(int state) noexcept {
  switch (state) {
    case kSuccess: return "success";
    case kFailed: return "operation failed";
    case kAtEnd: return "iterator at end";
    case kAtBeginning: return "iterator at beginning";
    case kNotFound: return "key not found";
    default: return "unknown state";
  }
}

Store::Store(const std::string& path, std::size_t pageBytes) {
  const char* vfs = itzam_cpp::VfsName();
  if (!vfs) throw Archive::ItzamErrorWithFunctionName(COMMON_LOCATION, "sqlite3_vfs_register", SQLITE_ERROR,
                                                      sqlite3_errstr(SQLITE_ERROR));
  // The file was made empty by us; SQLite must neither create nor follow.
  const int open = sqlite3_open_v2(path.c_str(), &m_db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, vfs);
  if (open != SQLITE_OK) {
    const int code = m_db ? sqlite3_extended_errcode(m_db) : open;
    sqlite3_close(m_db);
    m_db = nullptr;
    itzam_cpp::Throw(Archive::ItzamErrorWithFunctionName(COMMON_LOCATION, "Open", code, sqlite3_errstr(code)), code);
  }
  sqlite3_extended_result_codes(m_db, 1);
  // Before the first table: the page size is the file's from then on.
  // SQLite itself takes only a power of two from 512 to 65,536.
  if (pageBytes != 0) {
    const std::string pragma = "PRAGMA page_size=" + std::to_string(pageBytes) + ";";
    if (sqlite3_exec(m_db, pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      const int code = sqlite3_extended_errcode(m_db);
      sqlite3_close(m_db);
      m_db = nullptr;
      itzam_cpp::Throw(Archive::ItzamErrorWithFunctionName(COMMON_LOCATION, "PageSize", code, sqlite3_errstr(code)),
                       code);
    }
  }
  const char* setup =
      "PRAGMA journal_mode=OFF;"
      "PRAGMA synchronous=OFF;"
      "PRAGMA temp_store=FILE;"
      "PRAGMA locking_mode=EXCLUSIVE;"
      "CREATE TABLE items(id INTEGER PRIMARY KEY, k BLOB NOT NULL UNIQUE, v BLOB NOT NULL);"
      "BEGIN;";
  if (sqlite3_exec(m_db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
    const int code = sqlite3_extended_errcode(m_db);
    sqlite3_close(m_db);
    m_db = nullptr;
    // Named as a call's failure, as every later one is: a temporary folder
    // too full for the table's first pages fails here, and only such a
    // record's SQLite code tells its callers the folder is full.
    itzam_cpp::Throw(Archive::ItzamErrorWithFunctionName(COMMON_LOCATION, "Setup", code, sqlite3_errstr(code)), code);
  }
  try {
    m_put = Prepare("Put", "INSERT INTO items(k, v) VALUES(?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v");
    m_putMany = Prepare("Put", itzam_cpp::ManyRowsPut().c_str());
    m_putRow = Prepare("Put", "INSERT INTO items(k, v) VALUES(?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v "
                               "RETURNING id");
    m_update = Prepare("Update", "UPDATE items SET v = ?2 WHERE id = ?1");
    m_get = Prepare("Get", "SELECT v, id FROM items WHERE k = ?1");
    m_find = Prepare("Find", "SELECT id FROM items WHERE k = ?1");
    m_seek = Prepare("Seek", "SELECT id FROM items WHERE k >= ?1 ORDER BY k LIMIT 1");
    m_first = Prepare("First", "SELECT id FROM items ORDER BY k LIMIT 1");
    m_last = Prepare("Last", "SELECT id FROM items ORDER BY k DESC LIMIT 1");
    m_next = Prepare("Next",
                     "SELECT id FROM items WHERE k > (SELECT k FROM items WHERE id = ?1) ORDER BY k LIMIT 1");
    m_previous = Prepare(
        "Previous", "SELECT id FROM items WHERE k < (SELECT k FROM items WHERE id = ?1) ORDER BY k DESC LIMIT 1");
    m_key = Prepare("KeyAt", "SELECT k FROM items WHERE id = ?1");
    m_record = Prepare("RecordAt", "SELECT v FROM items WHERE id = ?1");
    m_count = Prepare("Count", "SELECT count(*) FROM items");
    m_scan = Prepare("Scan", "SELECT k, v, id FROM items ORDER BY k");
    m_copy = Prepare("PutAll", "SELECT k, v, id FROM items ORDER BY k");
    m_rows = Prepare("ReadAhead", "SELECT id, k, v FROM items WHERE id >= ?1 ORDER BY id");
  } catch (...) {
    Close();
    throw;
  }
}

Store::~Store() {
  // A failure of the batch still out changes nothing now: the database goes.
  static_cast<void>(m_writer.Finish(false));
  Close();
}

void Store::SetCacheSize(std::size_t kib) {
  Settle();
  const std::string pragma = "PRAGMA cache_size=-" + std::to_string(kib) + ";";
  if (sqlite3_exec(m_db, pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Fail("SetCacheSize", SQLITE_ERROR);
}

void Store::Close() noexcept {
  for (sqlite3_stmt** s : {&m_put, &m_putMany, &m_putRow, &m_update, &m_get, &m_find, &m_seek, &m_first, &m_last, &m_next, &m_previous, &m_key,
                           &m_record, &m_count, &m_scan, &m_copy, &m_rows}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
  // The transaction is dropped unfinished: the database is thrown away.
  if (m_db) sqlite3_close_v2(m_db);
  m_db = nullptr;
}

sqlite3_stmt* Store::Prepare(const char* function, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  const int result = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  if (result != SQLITE_OK) Fail(function, result);
  return statement;
}

void Store::Fail(const char* function, int result) {
  const int code = m_db ? sqlite3_extended_errcode(m_db) : result;
  const int failed = code ? code : result;
  itzam_cpp::Throw(Archive::ItzamErrorWithFunctionName(COMMON_LOCATION, function, failed, sqlite3_errstr(failed)), failed);
}

void Store::Reset(sqlite3_stmt* statement) {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
}

// SQLITE_ROW or SQLITE_DONE; anything else throws (the statement reset).
int Store::Step(const char* function, sqlite3_stmt* statement) {
  const int result = sqlite3_step(statement);
  if (result == SQLITE_ROW || result == SQLITE_DONE) return result;
  const int code = sqlite3_extended_errcode(m_db);
  Reset(statement);
  itzam_cpp::Throw(Archive::ItzamErrorWithFunctionName(COMMON_LOCATION, function, code, sqlite3_errstr(code)), code);
}

Position Store::PositionOf(const char* function, sqlite3_stmt* statement) {
  Position out;
  if (Step(function, statement) == SQLITE_ROW) {
    out.reference = sqlite3_column_int64(statement, 0);
    out.index = 0;
  }
  Reset(statement);
  return out;
}

namespace itzam_cpp { namespace {

// What a record read ahead takes beside its bytes: the map's node and the
// strings' own parts.
constexpr std::size_t kHeldOverhead = 160;

// How much Put holds back: a few MiB at most, whatever the number of items,
// with as much again being written and as much again being let go.
constexpr std::size_t kPendingPairs = 2048;
constexpr std::size_t kPendingBytes = 2u << 20;

void BindBlob(sqlite3_stmt* statement, int index, BytesView bytes) {
  // A zero-length blob, never NULL: an empty key is a key.
  sqlite3_bind_blob64(statement, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_STATIC);
}

void ColumnBytes(sqlite3_stmt* statement, Bytes& out) {
  const void* data = sqlite3_column_blob(statement, 0);
  const int size = sqlite3_column_bytes(statement, 0);
  out.assign(static_cast<const char*>(data ? data : ""), data ? static_cast<std::size_t>(size) : 0);
}

} }  // namespace itzam_cpp

long long Store::Write(BytesView key, BytesView record) {
  Settle();
  Unhold(key);
  if (m_markCount == 0) {
    itzam_cpp::BindBlob(m_put, 1, key);
    itzam_cpp::BindBlob(m_put, 2, record);
    Step("Put", m_put);
    Reset(m_put);
    return -1;
  }
  // With marks kept, the row written is named, so that its mark goes.
  itzam_cpp::BindBlob(m_putRow, 1, key);
  itzam_cpp::BindBlob(m_putRow, 2, record);
  long long row = -1;
  if (Step("Put", m_putRow) == SQLITE_ROW) row = sqlite3_column_int64(m_putRow, 0);
  Reset(m_putRow);
  SetMark(row, false);
  return row;
}

void Store::SetMark(long long row, bool mark) {
  // References are SQLite's rowids: 1 upwards, one a row put, none reused
  // (rows are never deleted), so the bits grow with the rows only.
  if (row < 1) return;
  const auto at = static_cast<std::size_t>(row);
  if (at >= m_marks.size()) {
    if (!mark) return;
    m_marks.resize(at + 1 + at / 2, false);
  }
  if (m_marks[at] == mark) return;
  m_marks[at] = mark;
  if (mark) ++m_markCount;
  else --m_markCount;
}

bool Store::IsMarked(long long row) const {
  return row >= 1 && static_cast<std::size_t>(row) < m_marks.size() && m_marks[static_cast<std::size_t>(row)];
}

void Store::ClearMarks() {
  m_marks.clear();
  m_marks.shrink_to_fit();
  m_markCount = 0;
}

int Store::Update(long long row, BytesView key, BytesView record, bool mark) {
  Settle();
  Unhold(key);
  // A pair of the key held back is older than this record.
  if (auto at = m_pending.find(key); at != m_pending.end()) {
    m_pendingBytes -= at->first.size() + at->second.size();
    m_pending.erase(at);
  }
  sqlite3_bind_int64(m_update, 1, row);
  itzam_cpp::BindBlob(m_update, 2, record);
  Step("Update", m_update);
  Reset(m_update);
  if (sqlite3_changes(m_db) != 1) return kNotFound;
  SetMark(row, mark);
  return kSuccess;
}

void Store::UpdateEach(const std::vector<Replacement>& replacements, std::vector<std::size_t>& missing) {
  Settle();
  sqlite3_blob* blob = nullptr;
  struct Close {
    sqlite3_blob*& blob;
    ~Close() {
      if (blob) sqlite3_blob_close(blob);
    }
  } close{blob};
  for (std::size_t i = 0; i < replacements.size(); ++i) {
    const Replacement& each = replacements[i];
    const auto size = static_cast<int>(each.record.size());
    bool written = false;
    if (each.record.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      const int opened = blob ? sqlite3_blob_reopen(blob, each.row)
                              : sqlite3_blob_open(m_db, "main", "items", "v", each.row, 1, &blob);
      if (opened == SQLITE_OK && sqlite3_blob_bytes(blob) == size)
        written = sqlite3_blob_write(blob, each.record.data(), size, 0) == SQLITE_OK;
      else if (opened != SQLITE_OK && blob) {
        // A handle that failed to move is good only for closing.
        sqlite3_blob_close(blob);
        blob = nullptr;
      }
    }
    if (!written) {
      // A statement's write leaves the handle expired.
      if (blob) sqlite3_blob_close(blob);
      blob = nullptr;
      if (Update(each.row, each.key, each.record, false) != kSuccess) missing.push_back(i);
      continue;
    }
    Unhold(each.key);
    if (auto at = m_pending.find(each.key); at != m_pending.end()) {
      m_pendingBytes -= at->first.size() + at->second.size();
      m_pending.erase(at);
    }
    SetMark(each.row, false);
  }
}

void Store::Clear() {
  Settle();
  DropAllAhead();
  m_pending.clear();
  m_pendingBytes = 0;
  m_inOrder = true;
  m_anyWritten = false;
  m_lastInOrder.clear();
  ClearMarks();
  m_keys.Clear();
  if (sqlite3_exec(m_db, "DELETE FROM items", nullptr, nullptr, nullptr) != SQLITE_OK) Fail("Clear", SQLITE_ERROR);
}

void Store::Settle(bool keepSpent) {
  if (!m_batchOut) return;
  m_batchOut = false;
  // The batch's job never fails the stage, so it comes back.
  static_cast<void>(m_writer.WaitDone());
  m_writer.TakeDone().clear();
  std::exception_ptr failure = std::exchange(m_writeFailure, nullptr);
  if (failure) {
    // The batch's pairs are held back again, behind any put since, which
    // are newer; the next write tries them again.
    m_pending.merge(m_batch);
    m_pendingBytes = 0;
    for (const auto& [key, record] : m_pending) m_pendingBytes += key.size() + record.size();
  }
  // Letting go of the pairs written is left to the next batch's thread
  // when one follows at once.
  m_spent.swap(m_batch);
  m_batch.clear();
  if (!keepSpent) m_spent.clear();
  if (failure) std::rethrow_exception(failure);
}

void Store::PutRows(std::map<Bytes, Bytes, std::less<>>::const_iterator& at) {
  int parameter = 1;
  for (std::size_t i = 0; i < itzam_cpp::kRowsPerPut; ++i, ++at) {
    itzam_cpp::BindBlob(m_putMany, parameter++, at->first);
    itzam_cpp::BindBlob(m_putMany, parameter++, at->second);
  }
  Step("Put", m_putMany);
  Reset(m_putMany);
}

void Store::WriteBatch(bool reusing) noexcept {
  // The pairs written before are the loading thread's to reuse meanwhile.
  if (!reusing) m_spent.clear();
  try {
    auto at = m_batch.cbegin();
    while (at != m_batch.cend()) {
      std::size_t rows = 0;
      auto end = at;
      while (end != m_batch.cend() && rows < itzam_cpp::kRowsPerPut) ++end, ++rows;
      if (rows == itzam_cpp::kRowsPerPut) {
        const std::lock_guard<std::mutex> hold(m_dbLock);
        PutRows(at);
        continue;
      }
      const std::lock_guard<std::mutex> hold(m_dbLock);
      for (; at != end; ++at) {
        itzam_cpp::BindBlob(m_put, 1, at->first);
        itzam_cpp::BindBlob(m_put, 2, at->second);
        Step("Put", m_put);
        Reset(m_put);
      }
    }
  } catch (...) {
    m_writeFailure = std::current_exception();
  }
}

void Store::WritePendingAway() {
  // In a bulk load the caller waits for the batches, and the pairs it
  // allocates are best kept on its own thread: freed on the batch's, they
  // took two fifths of that thread's time and a fifth of the caller's in
  // the allocator's lock. The pairs of the batch written last hold the
  // pairs that follow (their nodes and their strings' room), so a loaded
  // tree allocates and frees nearly nothing a pair; a batch is a few MiB
  // at most.
  Settle(true);
  for (const auto& pair : m_pending) Unhold(pair.first);
  m_batch.swap(m_pending);
  m_pendingBytes = 0;
  const bool reusing = m_bulk;
  m_batchReusing = reusing;
  m_batchOut = m_writer.Start(1) != 0 && m_writer
                                             .Put(std::make_unique<Common::FunctionJob>([this, reusing] {
                                               WriteBatch(reusing);
                                               return Common::Error();
                                             }))
                                             .IsSuccess();
  if (!m_batchOut) {
    // No thread to be had: the pairs are written here.
    m_spent.clear();
    m_pending.swap(m_batch);
    for (const auto& [key, record] : m_pending) m_pendingBytes += key.size() + record.size();
    WritePending();
  }
}

void Store::WritePending() {
  Settle();
  // A pair leaves only once written: after a failure the rest stay, and the
  // next call tries them again (and fails again) rather than losing them.
  // Rows written before a statement failed stay written, which the retry's
  // upsert writes again in place.
  // Without marks no row needs naming: the pairs go kRowsPerPut at a time.
  while (m_markCount == 0 && m_pending.size() >= itzam_cpp::kRowsPerPut) {
    auto at = m_pending.cbegin();
    for (std::size_t i = 0; i < itzam_cpp::kRowsPerPut; ++i, ++at) Unhold(at->first);
    at = m_pending.cbegin();
    PutRows(at);
    while (m_pending.cbegin() != at) {
      const auto first = m_pending.begin();
      m_pendingBytes -= first->first.size() + first->second.size();
      m_pending.erase(first);
    }
  }
  while (!m_pending.empty()) {
    const auto first = m_pending.begin();
    Write(first->first, first->second);
    m_pendingBytes -= first->first.size() + first->second.size();
    m_pending.erase(first);
  }
}

void Store::Put(BytesView key, BytesView record) { PutPair(key, nullptr, record); }

void Store::PutTaking(Bytes&& key, BytesView record) {
  const BytesView view(key);
  PutPair(view, &key, record);
}

void Store::PutPair(BytesView key, Bytes* owned, BytesView record) {
  m_keys.Add(key);
  Unhold(key);
  if (m_scanning) {
    Write(key, record);
    return;
  }
  // Pairs put in key order from the start (a tree read back) are written
  // as they come, so that each has its row at once; in a bulk load they
  // are held back in batches like any other, which follow one another in
  // key order too, so the rows keep it.
  const bool inOrder = m_inOrder && (!m_anyWritten || key > BytesView(m_lastInOrder));
  if (inOrder && (!m_bulk || m_markCount != 0) && m_pending.empty()) {
    Write(key, record);
    m_lastInOrder.assign(key);
    m_anyWritten = true;
    return;
  }
  m_inOrder = inOrder;
  if (inOrder) {
    m_lastInOrder.assign(key);
    m_anyWritten = true;
  }
  auto at = inOrder ? m_pending.end() : m_pending.find(key);
  if (at == m_pending.end()) {
    m_pendingBytes += key.size() + record.size();
    // Not while a batch out from before the load may still let go of them.
    if (inOrder && m_bulk && (!m_batchOut || m_batchReusing) && !m_spent.empty()) {
      // A written pair's node and strings take this one.
      auto node = m_spent.extract(m_spent.begin());
      node.key().assign(key);
      node.mapped().assign(record);
      m_pending.insert(m_pending.end(), std::move(node));
    } else {
      // The view dangles once the bytes it views are moved: it is not used after.
      m_pending.emplace_hint(m_pending.end(), owned ? Bytes(std::move(*owned)) : Bytes(key), Bytes(record));
    }
  } else {
    m_pendingBytes = m_pendingBytes - at->second.size() + record.size();
    at->second.assign(record);
  }
  if (m_pending.size() < itzam_cpp::kPendingPairs && m_pendingBytes < itzam_cpp::kPendingBytes) return;
  // Without marks no row needs naming, and the walk that puts the pairs
  // goes on while another thread writes them.
  if (m_markCount == 0)
    WritePendingAway();
  else
    WritePending();
}

int Store::Get(BytesView key, Bytes& record, long long* row, bool* marked) {
  if (row) *row = -1;
  if (marked) *marked = false;
  if (!m_keys.MayHold(key)) return kNotFound;
  if (auto at = m_pending.find(key); at != m_pending.end()) {
    record = at->second;
    return kSuccess;
  }
  // The batch being written is only read, here as on its thread.
  if (auto at = m_batch.find(key); at != m_batch.end()) {
    record = at->second;
    return kSuccess;
  }
  if (!m_held.empty()) {
    if (auto at = m_held.find(key); at != m_held.end()) {
      record = std::move(at->second.record);
      if (row) *row = at->second.row;
      if (marked) *marked = IsMarked(at->second.row);
      Release(at);
      return kSuccess;
    }
  }
  // A lookup waits for the batch's statement under way, not for the batch:
  // a key the filter takes for one put (one in a hundred that were not)
  // may be any row written before it.
  const std::lock_guard<std::mutex> hold(m_dbLock);
  itzam_cpp::BindBlob(m_get, 1, key);
  const int state = Step("Get", m_get) == SQLITE_ROW ? kSuccess : kNotFound;
  if (state == kSuccess) {
    itzam_cpp::ColumnBytes(m_get, record);
    const long long id = sqlite3_column_int64(m_get, 1);
    if (row) *row = id;
    if (marked) *marked = IsMarked(id);
  }
  Reset(m_get);
  return state;
}

Position Store::Find(BytesView key) {
  WritePending();
  itzam_cpp::BindBlob(m_find, 1, key);
  return PositionOf("Find", m_find);
}

Position Store::Seek(BytesView bound) {
  WritePending();
  itzam_cpp::BindBlob(m_seek, 1, bound);
  return PositionOf("Seek", m_seek);
}

Position Store::First() {
  WritePending();
  return PositionOf("First", m_first);
}

Position Store::Last() {
  WritePending();
  return PositionOf("Last", m_last);
}

int Store::Next(Position& position) {
  WritePending();
  if (!position.IsValid()) return kNotFound;
  sqlite3_bind_int64(m_next, 1, position.reference);
  position = PositionOf("Next", m_next);
  return position.IsValid() ? kSuccess : kAtEnd;
}

int Store::Previous(Position& position) {
  WritePending();
  if (!position.IsValid()) return kNotFound;
  sqlite3_bind_int64(m_previous, 1, position.reference);
  position = PositionOf("Previous", m_previous);
  return position.IsValid() ? kSuccess : kAtBeginning;
}

int Store::KeyAt(const Position& position, Bytes& key) {
  WritePending();
  if (!position.IsValid() || position.index != 0) return kNotFound;
  sqlite3_bind_int64(m_key, 1, position.reference);
  const int state = Step("KeyAt", m_key) == SQLITE_ROW ? kSuccess : kNotFound;
  if (state == kSuccess) itzam_cpp::ColumnBytes(m_key, key);
  Reset(m_key);
  return state;
}

int Store::RecordAt(const Position& position, Bytes& record, bool* marked) {
  WritePending();
  if (marked) *marked = false;
  if (!position.IsValid() || position.index != 0) return kNotFound;
  sqlite3_bind_int64(m_record, 1, position.reference);
  const int state = Step("RecordAt", m_record) == SQLITE_ROW ? kSuccess : kNotFound;
  if (state == kSuccess) itzam_cpp::ColumnBytes(m_record, record);
  Reset(m_record);
  if (state == kSuccess && marked) *marked = IsMarked(position.reference);
  return state;
}

void Store::Scan(const std::function<bool(long long row, BytesView key, BytesView record)>& visit) {
  // Reset however the scan ends, so a thrown visit leaves no statement
  // holding the table.
  WritePending();
  struct Rewind {
    Store& store;
    ~Rewind() {
      store.Reset(store.m_scan);
      store.m_scanning = false;
    }
  } rewind{*this};
  m_scanning = true;
  // The row is copied out: SQLite's own column memory may point into a
  // page that a Put made by `visit` (or by an item it lets go) rewrites.
  Bytes key;
  Bytes record;
  auto copy = [this](int column, Bytes& out) {
    const void* data = sqlite3_column_blob(m_scan, column);
    const int size = sqlite3_column_bytes(m_scan, column);
    out.assign(static_cast<const char*>(data ? data : ""), data ? static_cast<std::size_t>(size) : 0);
  };
  while (Step("Scan", m_scan) == SQLITE_ROW) {
    copy(0, key);
    copy(1, record);
    if (!visit(sqlite3_column_int64(m_scan, 2), key, record)) return;
  }
}

void Store::PutAll(Store& source) {
  if (&source == this) return;
  WritePending();
  source.WritePending();
  struct Rewind {
    Store& store;
    ~Rewind() { store.Reset(store.m_copy); }
  } rewind{source};
  // The source's column memory is bound as it is: it stays put until the
  // source's next step, and writing this store touches no page of it.
  auto view = [&source](int column) {
    const void* data = sqlite3_column_blob(source.m_copy, column);
    const int size = sqlite3_column_bytes(source.m_copy, column);
    return data ? BytesView(static_cast<const char*>(data), static_cast<std::size_t>(size)) : BytesView();
  };
  const bool marks = source.m_markCount != 0;
  DropAllAhead();
  while (source.Step("PutAll", source.m_copy) == SQLITE_ROW) {
    const BytesView key = view(0);
    m_keys.Add(key);
    if (!marks) {
      Write(key, view(1));
      continue;
    }
    const bool marked = source.IsMarked(sqlite3_column_int64(source.m_copy, 2));
    long long row = Write(key, view(1));
    // Write names the row only while this store keeps marks already.
    if (marked && row < 0) {
      Bytes ignored;
      (void)Get(key, ignored, &row, nullptr);
    }
    if (marked) SetMark(row, true);
  }
}

void Store::Release(HeldMap::iterator at) {
  m_heldBytes -= at->second.cost;
  if (at->second.group < m_groups.size()) --m_groups[at->second.group].held;
  m_held.erase(at);
}

void Store::UnholdSlow(BytesView key) {
  if (const auto at = m_held.find(key); at != m_held.end()) Release(at);
}

void Store::DropAhead(std::size_t group) {
  for (std::size_t g = group; g < m_groups.size(); ++g) {
    // A group whose records were all looked up holds nothing to let go.
    for (std::size_t k = 0; k < m_groups[g].keys.size() && m_groups[g].held != 0; ++k)
      UnholdSlow(m_groups[g].keys[k]);
  }
  if (group < m_groups.size()) m_groups.resize(group);
}

void Store::DropAllAhead() {
  m_held.clear();
  m_groups.clear();
  m_heldBytes = 0;
}

void Store::ReadAhead(std::size_t group, BytesView from,
                      const std::function<Ahead(BytesView key, Bytes& bound)>& classify, std::size_t limit) {
  // Between the batch's statements, as a lookup.
  const std::lock_guard<std::mutex> hold(m_dbLock);
  DropAhead(group);
  m_groups.resize(group + 1);
  if (m_heldBytes >= limit) return;
  Group& taken = m_groups[group];
  struct Rewind {
    Store& store;
    ~Rewind() { store.Reset(store.m_rows); }
  } rewind{*this};
  auto column = [this](int index) {
    const void* data = sqlite3_column_blob(m_rows, index);
    const int size = sqlite3_column_bytes(m_rows, index);
    return data ? BytesView(static_cast<const char*>(data), static_cast<std::size_t>(size)) : BytesView();
  };
  Bytes bound(from);
  Bytes last;
  bool any = false;
  for (;;) {
    // The row of the smallest key not below the bound; the rows written
    // after it follow it in key order as long as they were written so.
    itzam_cpp::BindBlob(m_seek, 1, bound);
    long long start = -1;
    if (Step("ReadAhead", m_seek) == SQLITE_ROW) start = sqlite3_column_int64(m_seek, 0);
    Reset(m_seek);
    if (start < 1) return;
    sqlite3_bind_int64(m_rows, 1, start);
    bool seek = false;
    while (!seek && Step("ReadAhead", m_rows) == SQLITE_ROW) {
      const BytesView key = column(1);
      if (key < BytesView(bound) || (any && key <= BytesView(last))) return;
      last.assign(key);
      any = true;
      Bytes next;
      switch (classify(key, next)) {
        case Ahead::kStop:
          return;
        case Ahead::kSeek:
          if (BytesView(next) <= key) return;
          bound = std::move(next);
          seek = true;
          break;
        case Ahead::kTake: {
          // A pair held back is newer than its row, and Get answers it first.
          // So is one of the batch, whose row may not be written yet.
          if (m_pending.count(key) != 0 || m_batch.count(key) != 0 || m_held.count(key) != 0) break;
          const BytesView record = column(2);
          // The key twice (the map's and the group's), the record, and
          // what the map and the strings take beside them.
          const std::size_t cost = 2 * key.size() + record.size() + itzam_cpp::kHeldOverhead;
          m_heldBytes += cost;
          m_held.emplace(Bytes(key), Held{sqlite3_column_int64(m_rows, 0), Bytes(record), group, cost});
          taken.keys.emplace_back(key);
          ++taken.held;
          if (m_heldBytes >= limit) return;
          break;
        }
      }
    }
    Reset(m_rows);
    if (!seek) return;
  }
}

void Store::BeginBulkLoad() noexcept { m_bulk = true; }

void Store::EndBulkLoad() {
  m_bulk = false;
  // A batch out from the load does not touch the pairs kept for reuse; one
  // from before it lets go of them itself.
  if (!m_batchOut || m_batchReusing) m_spent.clear();
  WritePending();
}

long long Store::Count() {
  WritePending();
  Step("Count", m_count);
  const long long n = sqlite3_column_int64(m_count, 0);
  Reset(m_count);
  return n;
}

}  // namespace Itzam
