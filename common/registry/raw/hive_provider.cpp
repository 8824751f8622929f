#include "common/registry/raw/hive_provider.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/registry/raw/hive_format.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/file.h"
#include "file/file_error.h"

namespace Common {

namespace hive_provider_cpp { namespace {

using Hive::HBASE_BLOCK;
using Hive::HBIN;
using Hive::kSignatureHbin;
using Hive::kSignatureRegf;
static_assert(sizeof(HBASE_BLOCK) == Hive::kBlock && sizeof(HBIN) == Hive::kBinHeader);

// The layouts over bytes read from the file (byte arrays: any alignment).
HBASE_BLOCK& BaseOf(unsigned char* bytes) { return *reinterpret_cast<HBASE_BLOCK*>(bytes); }
HBIN& BinOf(unsigned char* bytes) { return *reinterpret_cast<HBIN*>(bytes); }
const unsigned short kSelf[] = {u'.', 0};
constexpr std::uint32_t kUsablePerBlock = Hive::kBlock - Hive::kBinHeader;

std::uint32_t CellSizeFor(std::uint32_t length) { return (length + 4 + 7) & ~7u; }

Error TakeError(file_object& object, unsigned long long location, unsigned int fallback) {
  Error error = object.GetError();
  if (error.Failed()) return error;
  return Error(location, fallback);
}

} }  // namespace hive_provider_cpp

std::uint32_t Hive::HiveHeaderCheckSum(const unsigned char* baseBlock) {
  std::uint32_t sum = 0;
  for (std::uint32_t at = 0; at < 508; at += 4) sum ^= LoadLE32(baseBlock + at);
  if (sum == 0xFFFFFFFF) return 0xFFFFFFFE;
  if (sum == 0) return 1;
  return sum;
}

std::shared_ptr<hive_provider> hive_provider::Create(ri_dir* dir, const WString& name, long long& rootCell,
                                                     bool readOnly, Error& error, bool binChain) {
  rootCell = 0;
  if (!dir) {
    error = Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    return nullptr;
  }
  std::unique_ptr<i_dir> self(dir->OpenDir(hive_provider_cpp::kSelf));
  if (!self) {
    error = hive_provider_cpp::TakeError(*dir, COMMON_LOCATION, File::kOpenError);
    return nullptr;
  }
  std::unique_ptr<ri_file> file;
  rio_file* writable = nullptr;
  if (readOnly) {
    i_file* opened = self->OpenI(name.c_str(), false);
    file.reset(dynamic_cast<ri_file*>(opened));
    if (opened && !file) delete opened;
  } else if (auto* rw = dynamic_cast<rio_dir*>(self.get())) {
    writable = rw->OpenIO(name.c_str(), false);
    file.reset(writable);
  } else {
    error = Error(COMMON_LOCATION, File::kReadOnly, TEXT_FILE_READONLY);
    return nullptr;
  }
  if (!file) {
    error = hive_provider_cpp::TakeError(*self, COMMON_LOCATION, File::kOpenError);
    return nullptr;
  }
  auto provider = std::make_shared<hive_provider>(std::move(self), std::move(file), writable, readOnly);
  Error cause;
  if (!provider->HiveIntegrityCheck(rootCell, cause, binChain)) {
    error = Error(COMMON_LOCATION, Hive::kInconsistency, TEXT_REG_ERROR_RAW_INCONSISTENCY);
    if (cause.Failed() && cause.GetCode() != Hive::kInconsistency) error.AddSuberror(cause);
    return nullptr;
  }
  return provider;
}

hive_provider::hive_provider(std::unique_ptr<i_dir> dir, std::unique_ptr<ri_file> file, rio_file* writable,
                             bool readOnly)
    : m_dir(std::move(dir)), m_file(std::move(file)), m_writable(writable), m_readOnly(readOnly || !writable) {}

hive_provider::~hive_provider() {
  if (!HasPending()) return;
  const Error error = FlushBins();
  if (error.Failed()) Event(kEventError, error);
}

bool hive_provider::Fail(unsigned long long location, unsigned int code) {
  m_lastError = Error(location, code, TEXT_REG_ERROR_RAW_INCONSISTENCY);
  return false;
}

bool hive_provider::HiveIntegrityCheck(long long& rootCell, Error& error, bool binChain) {
  std::vector<unsigned char> base;
  if (!GetBaseBlock(base)) {
    error = m_lastError;
    return false;
  }
  const hive_provider_cpp::HBASE_BLOCK& b = hive_provider_cpp::BaseOf(base.data());
  const std::uint32_t length = LoadLE32(b.length);
  const std::uint32_t minor = LoadLE32(b.minor);
  const long long fileSize = m_file->Size();
  if (length % Hive::kBlock != 0 || length >= Hive::kMaxArea || fileSize < 0 ||
      static_cast<std::uint64_t>(fileSize) < Hive::kBlock + static_cast<std::uint64_t>(length) ||
      Hive::HiveHeaderCheckSum(base.data()) != LoadLE32(b.checksum) || LoadLE32(b.signature) != hive_provider_cpp::kSignatureRegf ||
      LoadLE32(b.major) != 1 || minor < 1 || minor > 5 || LoadLE32(b.format) != 1 ||
      LoadLE32(b.sequence1) != LoadLE32(b.sequence2)) {
    error = Error(COMMON_LOCATION, Hive::kInconsistency, TEXT_REG_ERROR_RAW_INCONSISTENCY);
    return false;
  }
  // The chain of bins must cover the area exactly; each step is at least one
  // block, so the walk is bounded by the area.
  std::vector<Span> bins;
  for (std::uint32_t at = 0; binChain && at < length;) {
    unsigned char header[sizeof(hive_provider_cpp::HBIN)];
    if (!HiveReadFromFile(Hive::kBlock + static_cast<std::uint64_t>(at), header, sizeof header)) {
      error = m_lastError;
      return false;
    }
    const hive_provider_cpp::HBIN& bin = hive_provider_cpp::BinOf(header);
    const std::uint32_t size = LoadLE32(bin.size);
    if (LoadLE32(bin.signature) != hive_provider_cpp::kSignatureHbin || LoadLE32(bin.offset) != at || size == 0 ||
        size % Hive::kBlock != 0 || size > length - at) {
      error = Error(COMMON_LOCATION, Hive::kInconsistency, TEXT_REG_ERROR_RAW_INCONSISTENCY);
      return false;
    }
    bins.push_back(Span{at, size});
    at += size;
  }
  const std::uint32_t root = LoadLE32(b.rootCell);
  if (root < Hive::kBinHeader || root >= length) {
    error = Error(COMMON_LOCATION, Hive::kInconsistency, TEXT_REG_ERROR_RAW_INCONSISTENCY);
    return false;
  }
  m_bins = std::move(bins);
  m_area = length;
  m_minor = minor;
  rootCell = root;
  return true;
}

bool hive_provider::GetBaseBlock(std::vector<unsigned char>& out) {
  out.assign(Hive::kBlock, 0);
  if (HiveReadFromFile(0, out.data(), Hive::kBlock)) return true;
  out.clear();
  return false;
}

bool hive_provider::SetBaseBlock(const std::vector<unsigned char>& base, Error& error) {
  if (base.size() != Hive::kBlock) {
    error = Error(COMMON_LOCATION, Hive::kInconsistency, TEXT_REG_ERROR_RAW_INCONSISTENCY);
    return false;
  }
  return HiveWriteToFile(0, base.data(), Hive::kBlock, error);
}

bool hive_provider::SetBin(const Bin& bin, Error& error) {
  return HiveWriteToFile(Hive::kBlock + static_cast<std::uint64_t>(bin.offset), bin.bytes.data(),
                         static_cast<std::uint32_t>(bin.bytes.size()), error);
}

bool hive_provider::HiveReadFromFile(std::uint64_t position, void* buffer, std::uint32_t length) {
  if (length == 0) return true;
  m_file->Seek(static_cast<long long>(position));
  if (m_file->IsErrorPending()) {
    m_lastError = m_file->GetError();
    return false;
  }
  unsigned long done = 0;
  m_file->Read(buffer, length, done);
  if (m_file->IsErrorPending()) {
    m_lastError = m_file->GetError();
    return false;
  }
  if (done != length) {
    m_lastError = Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF);
    return false;
  }
  return true;
}

bool hive_provider::HiveWriteToFile(std::uint64_t position, const void* buffer, std::uint32_t length, Error& error) {
  if (m_readOnly) {
    error = Error(COMMON_LOCATION, Hive::kReadOnly, TEXT_REG_ERROR_RAW_READ_ONLY);
    return false;
  }
  m_writable->Seek(static_cast<long long>(position));
  if (m_writable->IsErrorPending()) {
    error = m_writable->GetError();
    return false;
  }
  unsigned long done = 0;
  m_writable->Write(buffer, length, done);
  if (m_writable->IsErrorPending()) {
    error = m_writable->GetError();
    return false;
  }
  if (done != length) {
    error = Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL);
    return false;
  }
  return true;
}

bool hive_provider::RawWrite(std::uint64_t position, const void* buffer, std::uint32_t length, Error& error) {
  if (!HiveWriteToFile(position, buffer, length, error)) return false;
  m_writable->Flush();
  if (m_writable->IsErrorPending()) {
    error = m_writable->GetError();
    return false;
  }
  return true;
}

std::uint32_t hive_provider::AreaEnd() const {
  std::uint32_t end = m_area;
  for (const Bin& bin : m_cache)
    if (bin.fresh) end = std::max(end, bin.offset + static_cast<std::uint32_t>(bin.bytes.size()));
  return end;
}

bool hive_provider::FindSpan(std::uint32_t at, Span& span) const {
  auto it = std::upper_bound(m_bins.begin(), m_bins.end(), at,
                             [](std::uint32_t value, const Span& s) { return value < s.offset; });
  if (it != m_bins.begin()) {
    --it;
    if (at - it->offset < it->size) {
      span = *it;
      return true;
    }
  }
  for (const Bin& bin : m_cache) {
    if (bin.fresh && at >= bin.offset && at - bin.offset < bin.bytes.size()) {
      span = Span{bin.offset, static_cast<std::uint32_t>(bin.bytes.size())};
      return true;
    }
  }
  return false;
}

hive_provider::Bin* hive_provider::FindCached(std::uint32_t at) {
  for (Bin& bin : m_cache)
    if (at >= bin.offset && at - bin.offset < bin.bytes.size()) return &bin;
  return nullptr;
}

hive_provider::Bin* hive_provider::AddToCache(Bin bin) {
  m_cache.push_back(std::move(bin));
  return &m_cache.back();
}

hive_provider::Bin* hive_provider::LoadToCache(std::uint32_t at) {
  if (Bin* cached = FindCached(at)) return cached;
  Span span{};
  if (!FindSpan(at, span)) return nullptr;
  Bin bin;
  bin.offset = span.offset;
  if (!GetBin(bin.bytes, Hive::kBlock + static_cast<std::uint64_t>(span.offset))) return nullptr;
  return AddToCache(std::move(bin));
}

bool hive_provider::GetBin(std::vector<unsigned char>& out, std::uint64_t position) {
  out.clear();
  if (position < Hive::kBlock || position - Hive::kBlock >= m_area) return Fail(COMMON_LOCATION, Hive::kInconsistency);
  const std::uint32_t at = static_cast<std::uint32_t>(position - Hive::kBlock);
  std::vector<unsigned char> head(Hive::kBlock);
  bool sound = HiveReadFromFile(position, head.data(), Hive::kBlock);
  const hive_provider_cpp::HBIN& header = hive_provider_cpp::BinOf(head.data());
  const std::uint32_t size = sound ? LoadLE32(header.size) : 0;
  sound = sound && LoadLE32(header.signature) == hive_provider_cpp::kSignatureHbin && LoadLE32(header.offset) == at && size != 0 &&
          size % Hive::kBlock == 0 && size <= m_area - at;
  if (sound && size > Hive::kBlock) {
    head.resize(size);
    sound = HiveReadFromFile(position + Hive::kBlock, head.data() + Hive::kBlock, size - Hive::kBlock);
  }
  if (!sound) {
    Event(kEventDebug, Hive::kModule, 0, "It is not a hbin actually, because last one is bigger than HBLOCK_SIZE.");
    return Fail(COMMON_LOCATION, Hive::kInconsistency);
  }
  out = std::move(head);
  return true;
}

bool hive_provider::HiveRead(long long position, void* buffer, std::uint32_t length, bool raw) {
  if (position < 0 || position > static_cast<long long>(Hive::kMaxArea)) return Fail(COMMON_LOCATION, Hive::kInconsistency);
  if (length == 0) return true;
  std::uint64_t at = static_cast<std::uint64_t>(position) + (raw ? 0 : 4);
  if (raw) {
    if (at < Hive::kBlock) return HiveReadFromFile(at, buffer, length);
    at -= Hive::kBlock;
  }
  if (at >= Hive::kMaxArea) return Fail(COMMON_LOCATION, Hive::kInconsistency);
  return HiveReadFromCache(static_cast<std::uint32_t>(at), buffer, length);
}

bool hive_provider::HiveReadFromCache(std::uint32_t at, void* buffer, std::uint32_t length) {
  if (const Bin* bin = FindCached(at)) {
    if (length > bin->bytes.size() - (at - bin->offset)) {
      Event(kEventWarning, Error(COMMON_LOCATION, Hive::kInconsistency, TEXT_REG_ERROR_RAW_INCONSISTENCY));
      return Fail(COMMON_LOCATION, Hive::kInconsistency);
    }
    std::memcpy(buffer, bin->bytes.data() + (at - bin->offset), length);
    return true;
  }
  // Not cached: from the file, but never past the bin that holds it.
  Span span{};
  if (!FindSpan(at, span) || length > span.size - (at - span.offset)) {
    Event(kEventWarning, Error(COMMON_LOCATION, Hive::kInconsistency, TEXT_REG_ERROR_RAW_INCONSISTENCY));
    return Fail(COMMON_LOCATION, Hive::kInconsistency);
  }
  return HiveReadFromFile(Hive::kBlock + static_cast<std::uint64_t>(at), buffer, length);
}

bool hive_provider::CellDataLength(std::uint32_t cell, std::uint32_t& length) {
  length = 0;
  if (cell == 0 || cell >= Hive::kMaxArea) return Fail(COMMON_LOCATION, Hive::kInconsistency);
  Span span{};
  if (!FindSpan(cell, span) || cell - span.offset < Hive::kBinHeader || span.size - (cell - span.offset) < 8)
    return Fail(COMMON_LOCATION, Hive::kInconsistency);
  unsigned char field[4];
  if (!HiveRead(static_cast<long long>(cell) - 4, field, 4, false)) return false;
  const std::int32_t size = static_cast<std::int32_t>(LoadLE32(field));
  if (size >= 0 || size == INT32_MIN) return Fail(COMMON_LOCATION, Hive::kInconsistency);
  const std::uint32_t whole = static_cast<std::uint32_t>(-size);
  if (whole < 4 || whole > span.size - (cell - span.offset)) return Fail(COMMON_LOCATION, Hive::kInconsistency);
  length = whole - 4;
  return true;
}

bool hive_provider::ReadCell(std::uint32_t cell, std::vector<unsigned char>& data) {
  data.clear();
  std::uint32_t length = 0;
  if (!CellDataLength(cell, length)) return false;
  data.resize(length);
  if (HiveRead(cell, data.data(), length, false)) return true;
  data.clear();
  return false;
}

bool hive_provider::HiveWrite(long long position, const void* buffer, std::uint32_t length) {
  if (m_readOnly) {
    m_lastError = Error(COMMON_LOCATION, Hive::kReadOnly, TEXT_REG_ERROR_RAW_READ_ONLY);
    return false;
  }
  if (position <= 0 || position >= static_cast<long long>(Hive::kMaxArea)) return Fail(COMMON_LOCATION, Hive::kInconsistency);
  return HiveWriteToCache(static_cast<std::uint32_t>(position), buffer, length);
}

bool hive_provider::CheckBinAccess(std::uint32_t cell, std::uint32_t length) {
  // A write lands in the data of one in-use cell and ends inside it, so it
  // can never change another cell's size field.
  std::uint32_t cellLength = 0;
  if (!CellDataLength(cell, cellLength)) return false;
  if (length > cellLength) return Fail(COMMON_LOCATION, Hive::kInconsistency);
  return true;
}

bool hive_provider::HiveWriteToCache(std::uint32_t cell, const void* buffer, std::uint32_t length) {
  if (!CheckBinAccess(cell, length)) return false;
  if (length == 0) return true;
  Bin* bin = LoadToCache(cell);
  if (!bin) return false;
  std::memcpy(bin->bytes.data() + (cell - bin->offset) + 4, buffer, length);
  bin->dirty = true;
  return true;
}

unsigned char* hive_provider::AllocateCell(Bin& bin, std::uint32_t cellSize, std::uint32_t& cell) {
  const std::uint32_t size = static_cast<std::uint32_t>(bin.bytes.size());
  for (std::uint32_t at = Hive::kBinHeader; size - at >= 8;) {
    unsigned char* field = bin.bytes.data() + at;
    const std::int32_t stored = static_cast<std::int32_t>(LoadLE32(field));
    if (stored == 0 || stored == INT32_MIN) return nullptr;
    const std::uint32_t whole = static_cast<std::uint32_t>(stored < 0 ? -stored : stored);
    if (whole > size - at) return nullptr;
    if (stored > 0 && whole >= cellSize) {
      if (whole - cellSize <= 8) {
        StoreLE32(field, static_cast<std::uint32_t>(-static_cast<std::int32_t>(whole)));
      } else {
        StoreLE32(field, static_cast<std::uint32_t>(-static_cast<std::int32_t>(cellSize)));
        StoreLE32(field + cellSize, whole - cellSize);
      }
      cell = bin.offset + at;
      bin.dirty = true;
      return field + 4;
    }
    at += whole;
  }
  return nullptr;
}

unsigned char* hive_provider::AllocateCell(std::uint32_t length, std::uint32_t& cell) {
  cell = 0;
  if (m_readOnly) {
    m_lastError = Error(COMMON_LOCATION, Hive::kReadOnly, TEXT_REG_ERROR_RAW_READ_ONLY);
    return nullptr;
  }
  if (length > Hive::kMaxArea / 2) {
    Fail(COMMON_LOCATION, Hive::kInconsistency);
    return nullptr;
  }
  const std::uint32_t cellSize = hive_provider_cpp::CellSizeFor(length);
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (auto it = m_cache.rbegin(); it != m_cache.rend(); ++it)
      if (unsigned char* data = AllocateCell(*it, cellSize, cell)) {
        std::memset(data, 0, cellSize - 4);
        return data;
      }
    // The hive's last bin, when it is one block long, is tried once.
    const bool haveFresh = std::any_of(m_cache.begin(), m_cache.end(), [](const Bin& b) { return b.fresh; });
    if (attempt == 0 && !haveFresh && !m_bins.empty() && m_bins.back().size == Hive::kBlock &&
        !FindCached(m_bins.back().offset)) {
      if (LoadToCache(m_bins.back().offset)) continue;
    }
    if (!AllocateBin(cellSize)) return nullptr;
  }
  Fail(COMMON_LOCATION, Hive::kInconsistency);
  return nullptr;
}

bool hive_provider::AllocateBin(std::uint32_t cellSize) {
  Event(kEventDebug, Hive::kModule, 0, "New hbin allocated.");
  const std::uint32_t binSize = (cellSize + hive_provider_cpp::kUsablePerBlock - 1) / hive_provider_cpp::kUsablePerBlock * Hive::kBlock;
  const std::uint32_t offset = AreaEnd();
  if (binSize > Hive::kMaxArea - offset) return Fail(COMMON_LOCATION, Hive::kInconsistency);
  Bin bin;
  bin.offset = offset;
  bin.fresh = true;
  bin.dirty = true;
  bin.bytes.assign(binSize, 0xFF);
  hive_provider_cpp::HBIN& header = hive_provider_cpp::BinOf(bin.bytes.data());
  StoreLE32(header.signature, hive_provider_cpp::kSignatureHbin);
  StoreLE32(header.offset, offset);
  StoreLE32(header.size, binSize);
  StoreLE32(header.reserved1, 0xFFFFFFFF);
  StoreLE32(header.reserved2, 0xFFFFFFFF);
  StoreLE64(header.timeStamp, 0);
  StoreLE32(header.spare, binSize);
  // One free cell over the rest of the bin.
  StoreLE32(bin.bytes.data() + Hive::kBinHeader, binSize - Hive::kBinHeader);
  AddToCache(std::move(bin));
  return true;
}

bool hive_provider::MarkCellEmpty(std::uint32_t cell) {
  std::uint32_t length = 0;
  if (!CellDataLength(cell, length)) return false;
  if (m_readOnly) {
    m_lastError = Error(COMMON_LOCATION, Hive::kReadOnly, TEXT_REG_ERROR_RAW_READ_ONLY);
    return false;
  }
  Bin* bin = LoadToCache(cell);
  if (!bin) return false;
  unsigned char* bytes = bin->bytes.data();
  const std::uint32_t size = static_cast<std::uint32_t>(bin->bytes.size());
  const std::uint32_t at = cell - bin->offset;
  // Only a cell that lies on its bin's chain of cells is freed: an index into
  // the middle of a cell (or of a cell already merged into a free neighbour)
  // would otherwise write a size field over live data. The walk also finds
  // the free cell just before, which the freed one joins.
  std::uint32_t previousFree = 0;
  std::uint32_t walk = Hive::kBinHeader;
  while (walk < at) {
    if (size - walk < 8) return Fail(COMMON_LOCATION, Hive::kInconsistency);
    const std::int32_t stored = static_cast<std::int32_t>(LoadLE32(bytes + walk));
    if (stored == 0 || stored == INT32_MIN) return Fail(COMMON_LOCATION, Hive::kInconsistency);
    const std::uint32_t whole = static_cast<std::uint32_t>(stored < 0 ? -stored : stored);
    if (whole < 8 || whole > size - walk) return Fail(COMMON_LOCATION, Hive::kInconsistency);
    previousFree = stored > 0 ? walk : 0;
    walk += whole;
  }
  if (walk != at) return Fail(COMMON_LOCATION, Hive::kInconsistency);
  // Free neighbours are merged, so that the space of cells freed one by one
  // (old leaves, value lists and data replaced by larger copies) serves a
  // larger cell later instead of the hive growing.
  std::uint32_t whole = length + 4;
  for (std::uint32_t next = at + whole; size - next >= 8;) {
    const std::int32_t stored = static_cast<std::int32_t>(LoadLE32(bytes + next));
    if (stored < 8 || static_cast<std::uint32_t>(stored) > size - next) break;
    whole += static_cast<std::uint32_t>(stored);
    next += static_cast<std::uint32_t>(stored);
  }
  StoreLE32(bytes + at, whole);
  if (previousFree != 0) StoreLE32(bytes + previousFree, at - previousFree + whole);
  bin->dirty = true;
  return true;
}

bool hive_provider::HasPending() const {
  return std::any_of(m_cache.begin(), m_cache.end(), [](const Bin& b) { return b.dirty; });
}

Error hive_provider::FlushBins() {
  if (m_readOnly || !HasPending()) return Error();
  std::vector<unsigned char> base;
  if (!GetBaseBlock(base)) {
    Error error(COMMON_LOCATION, Hive::kLoadBaseBlock, TEXT_REG_ERROR_RAW_LOAD_BASEBLOCK);
    error.AddSuberror(m_lastError);
    return error;
  }
  hive_provider_cpp::HBASE_BLOCK& b = hive_provider_cpp::BaseOf(base.data());
  const std::uint32_t sequence = LoadLE32(b.sequence1) + 1;
  StoreLE32(b.sequence1, sequence);
  StoreLE32(b.checksum, Hive::HiveHeaderCheckSum(base.data()));
  Error cause;
  if (!SetBaseBlock(base, cause)) {
    Error error(COMMON_LOCATION, Hive::kSaveBaseBlock, TEXT_REG_ERROR_RAW_SAVE_BASEBLOCK);
    error.AddSuberror(cause);
    return error;
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (const Bin& bin : m_cache) {
      if (!bin.dirty || bin.fresh != (pass == 0)) continue;
      if (!SetBin(bin, cause)) {
        Error error(COMMON_LOCATION, Hive::kFlushBin, TEXT_REG_ERROR_RAW_FLUSH_BIN);
        error.AddSuberror(cause);
        return error;
      }
    }
  }
  const std::uint32_t area = AreaEnd();
  StoreLE32(b.sequence2, sequence);
  StoreLE32(b.length, area);
  const std::uint64_t stamp = LoadLE64(b.timeStamp);
  if (stamp != 0) StoreLE64(b.timeStamp, stamp + 1);
  StoreLE32(b.checksum, Hive::HiveHeaderCheckSum(base.data()));
  if (!SetBaseBlock(base, cause)) {
    Error error(COMMON_LOCATION, Hive::kSaveBaseBlock, TEXT_REG_ERROR_RAW_SAVE_BASEBLOCK);
    error.AddSuberror(cause);
    return error;
  }
  m_writable->Flush();
  if (m_writable->IsErrorPending()) return m_writable->GetError();
  for (const Bin& bin : m_cache)
    if (bin.fresh) m_bins.push_back(Span{bin.offset, static_cast<std::uint32_t>(bin.bytes.size())});
  m_area = area;
  m_cache.clear();
  return Error();
}

}  // namespace Common
