#pragma once

// hive_provider: the block layer of a Windows registry hive file. It checks
// the base block and the chain of bins when the hive is opened, reads and
// writes cells, allocates new cells (first fit in the bins it holds, or in new
// bins appended at the end of the hive) and writes everything back on Flush.
//
// Everything read from the file is outside input: every cell is bounded by
// the bin that holds it, and every bin by the bin area the base block names.
//
// Nothing reaches the file before Flush. Flush first raises sequence number 1
// and writes the base block, then the new bins, then the edited ones, then the
// base block again with both numbers equal, so a torn flush leaves a hive
// that either holds its old content or fails the check at the next open.

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "common/error.h"

class i_dir;
class ri_dir;
class ri_file;
class rio_file;

namespace Common {

namespace Hive {
constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kBinHeader = 32;
constexpr std::uint32_t kNoCell = 0xFFFFFFFF;
// The bin area of a hive never reaches 2 GiB: cell indexes above it are none.
constexpr std::uint32_t kMaxArea = 0x80000000u;
constexpr unsigned int kModule = 0xBE;

constexpr unsigned int kNodeNotFound = 0xBE004E;
constexpr unsigned int kInconsistency = 0xBE004F;
constexpr unsigned int kSaveBaseBlock = 0xBE0050;
constexpr unsigned int kLoadBaseBlock = 0xBE0051;
constexpr unsigned int kFlushBin = 0xBE0052;
constexpr unsigned int kReadOnly = 0xBE0053;
constexpr unsigned int kIndexFull = 0xBE0055;

// Exclusive-or of the 127 words before offset 508; 0xFFFFFFFF reads as
// 0xFFFFFFFE and 0 as 1.
std::uint32_t HiveHeaderCheckSum(const unsigned char* baseBlock);
}  // namespace Hive

class hive_provider {
 public:
  // Opens `name` in `dir` (read-only, or for reading and writing) and checks
  // it; an empty pointer with `error` set when that fails.
  // With `binChain` false only the base block is checked: such a provider
  // knows no bins, so it serves the hive check's raw reads and writes and
  // nothing else.
  static std::shared_ptr<hive_provider> Create(ri_dir* dir, const WString& name, long long& rootCell, bool readOnly,
                                               Error& error, bool binChain = true);

  hive_provider(std::unique_ptr<i_dir> dir, std::unique_ptr<ri_file> file, rio_file* writable, bool readOnly);
  ~hive_provider();
  hive_provider(const hive_provider&) = delete;
  hive_provider& operator=(const hive_provider&) = delete;

  // Checks the base block and the chain of bins; the root cell on success.
  bool HiveIntegrityCheck(long long& rootCell, Error& error, bool binChain = true);
  std::uint32_t GetHiveMinorVersion() const { return m_minor; }
  bool IsReadOnly() const { return m_readOnly; }
  // Base block + bin area, including bins added since the last flush.
  std::uint64_t GetHiveSize() const { return Hive::kBlock + static_cast<std::uint64_t>(AreaEnd()); }

  bool GetBaseBlock(std::vector<unsigned char>& out);
  // The whole bin at file offset `position`; false (and `out` emptied) when
  // there is no sound bin there.
  bool GetBin(std::vector<unsigned char>& out, std::uint64_t position);

  // Reads at a cell index (the cell's data, 4 bytes past its size field) or,
  // raw, at a file offset. A read never crosses the end of a bin.
  bool HiveRead(long long position, void* buffer, std::uint32_t length, bool raw);
  // Writes into the in-use cell at that index (held in the cache until the
  // flush); the write must end inside that cell's data.
  bool HiveWrite(long long position, const void* buffer, std::uint32_t length);

  // The data of the in-use cell at `cell`, its length bounded by its bin.
  bool ReadCell(std::uint32_t cell, std::vector<unsigned char>& data);
  bool CellDataLength(std::uint32_t cell, std::uint32_t& length);

  // A new in-use cell of at least `length` data bytes; the pointer to its data
  // stays valid until the next Flush. Null on failure.
  unsigned char* AllocateCell(std::uint32_t length, std::uint32_t& cell);
  // Frees the in-use cell at `cell` and merges it with the free cells beside
  // it; false for a cell that is free, or not on its bin's chain of cells.
  bool MarkCellEmpty(std::uint32_t cell);

  // Reads and writes straight at a file offset, past the bin cache; only for
  // a caller that holds nothing cached (the hive check, after a flush). A
  // write is flushed to the device before it answers.
  bool RawRead(std::uint64_t position, void* buffer, std::uint32_t length) {
    return HiveReadFromFile(position, buffer, length);
  }
  bool RawWrite(std::uint64_t position, const void* buffer, std::uint32_t length, Error& error);

  // Writes the pending bins and the base block; the first error.
  Error FlushBins();
  bool HasPending() const;
  // The reason of the last failed operation (reads, writes, allocations).
  const Error& LastError() const { return m_lastError; }

 private:
  struct Bin {
    std::uint32_t offset = 0;
    std::vector<unsigned char> bytes;
    bool fresh = false;  // appended since the last flush
    bool dirty = false;
  };
  struct Span {
    std::uint32_t offset;
    std::uint32_t size;
  };

  std::uint32_t AreaEnd() const;
  // The bin (existing or new) holding area offset `at`.
  bool FindSpan(std::uint32_t at, Span& span) const;
  Bin* FindCached(std::uint32_t at);
  // The cached bin holding `at`, read into the cache when it is not there.
  Bin* LoadToCache(std::uint32_t at);
  Bin* AddToCache(Bin bin);
  bool HiveReadFromFile(std::uint64_t position, void* buffer, std::uint32_t length);
  bool HiveWriteToFile(std::uint64_t position, const void* buffer, std::uint32_t length, Error& error);
  // `at`: an offset in the bin area (a cell index + 4).
  bool HiveReadFromCache(std::uint32_t at, void* buffer, std::uint32_t length);
  bool HiveWriteToCache(std::uint32_t cell, const void* buffer, std::uint32_t length);
  // Whether `length` bytes may be written at the data of `cell`.
  bool CheckBinAccess(std::uint32_t cell, std::uint32_t length);
  bool SetBaseBlock(const std::vector<unsigned char>& base, Error& error);
  bool SetBin(const Bin& bin, Error& error);
  // First fit of a cell of `cellSize` bytes (size field included) in `bin`.
  static unsigned char* AllocateCell(Bin& bin, std::uint32_t cellSize, std::uint32_t& cell);
  // A new bin for a cell of `cellSize` bytes at the end of the bin area, cached.
  bool AllocateBin(std::uint32_t cellSize);
  bool Fail(unsigned long long location, unsigned int code);

  std::unique_ptr<i_dir> m_dir;
  std::unique_ptr<ri_file> m_file;
  rio_file* m_writable;
  std::uint32_t m_minor = 0;
  bool m_readOnly;
  std::uint32_t m_area = 0;  // bin area length at the last check or flush
  std::vector<Span> m_bins;  // bins of the file, in order
  std::list<Bin> m_cache;    // a list: allocation pointers stay valid
  Error m_lastError;
};

}  // namespace Common
