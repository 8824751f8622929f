#pragma once

// A virtual tape drive behind the tape-operations seam: cartridges of
// records and file marks (a mark takes a block number of its own), fixed
// and variable block modes, end of data and end of tape, a capacity, and
// an empty drive. Header only.

#include <sys/mtio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backup/tape_drive.h"
#include "common/endian.h"

namespace Testing {

struct TapeRecord {
  bool mark = false;
  std::string data;
};

struct Cartridge {
  std::vector<TapeRecord> records;
  long long capacity = -1;  // bytes it takes; -1: unlimited
  long long markCost = 0;   // bytes of the capacity a file mark takes
  long long Used() const {
    long long used = 0;
    for (const TapeRecord& r : records) used += r.mark ? markCost : static_cast<long long>(r.data.size());
    return used;
  }
};

// A cartridge from a dump file: records as a little-endian u32 length and
// the bytes, the length 0xFFFFFFFF a file mark.
inline Cartridge LoadCartridge(const std::string& path) {
  Cartridge cartridge;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return cartridge;
  unsigned char length[4];
  while (std::fread(length, 1, 4, f) == 4) {
    const unsigned int n = Common::LoadLE32(length);
    if (n == 0xFFFFFFFFu) {
      cartridge.records.push_back({true, {}});
      continue;
    }
    std::string data(n, '\0');
    if (std::fread(data.data(), 1, n, f) != n) break;
    cartridge.records.push_back({false, std::move(data)});
  }
  std::fclose(f);
  return cartridge;
}

// Writes a cartridge as a dump file of the form LoadCartridge reads.
inline bool SaveCartridge(const std::string& path, const Cartridge& cartridge) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = true;
  for (const TapeRecord& r : cartridge.records) {
    const unsigned int n = r.mark ? 0xFFFFFFFFu : static_cast<unsigned int>(r.data.size());
    const unsigned char length[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                     static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    ok = ok && std::fwrite(length, 1, 4, f) == 4;
    if (!r.mark) ok = ok && std::fwrite(r.data.data(), 1, r.data.size(), f) == r.data.size();
  }
  return std::fclose(f) == 0 && ok;
}

class VirtualTape : public backupmedia::TapeOperations {
 public:
  bool failReads = false;  // every read fails with EIO

  // Puts a cartridge in (null: takes it out), wound back to its start.
  void Insert(Cartridge* inserted) {
    cartridge = inserted;
    m_at = 0;
    m_block = 0;
  }
  // The cartridge in the drive (null: none); not owned.
  Cartridge* cartridge = nullptr;
  bool refuseVariable = false;
  bool refuseUnload = false;
  bool refuseRewind = false;
  std::vector<int> refusedBlockSizes;  // fixed sizes the drive will not take
  std::vector<std::pair<int, int>> operations;  // every MTIOCTOP: operation, count
  std::vector<std::string> opened;

  int Open(const char* path, int) override {
    opened.push_back(path);
    if (cartridge == nullptr) {
      errno = ENOMEDIUM;
      return -1;
    }
    m_open = true;
    return 77;
  }
  int Close(int) override {
    m_open = false;
    return 0;
  }
  ssize_t Read(int, void* buffer, size_t size) override {
    if (!Ready()) return -1;
    m_markRead = false;
    if (failReads) {
      errno = EIO;
      return -1;
    }
    if (m_at >= cartridge->records.size()) return 0;
    const TapeRecord& record = cartridge->records[m_at];
    if (record.mark) {
      ++m_at;
      m_markRead = true;
      return 0;
    }
    if ((m_block != 0 && record.data.size() != m_block) || record.data.size() > size ||
        (m_block != 0 && size % m_block != 0)) {
      errno = EINVAL;
      return -1;
    }
    // Fixed blocks: as many whole blocks as the buffer takes.
    size_t done = 0;
    auto* out = static_cast<char*>(buffer);
    do {
      const TapeRecord& r = cartridge->records[m_at];
      std::memcpy(out + done, r.data.data(), r.data.size());
      done += r.data.size();
      ++m_at;
    } while (m_block != 0 && done < size && m_at < cartridge->records.size() && !cartridge->records[m_at].mark &&
             cartridge->records[m_at].data.size() == m_block);
    return static_cast<ssize_t>(done);
  }
  ssize_t Write(int, const void* buffer, size_t size) override {
    if (!Ready()) return -1;
    const size_t block = m_block != 0 ? m_block : size;
    if (block == 0 || size % block != 0) {
      errno = EINVAL;
      return -1;
    }
    cartridge->records.resize(m_at);  // a write in the middle discards what follows
    size_t done = 0;
    for (; done < size; done += block) {
      if (cartridge->capacity >= 0 && cartridge->Used() + static_cast<long long>(block) > cartridge->capacity) break;
      cartridge->records.push_back({false, std::string(static_cast<const char*>(buffer) + done, block)});
      ++m_at;
    }
    if (done == 0 && size != 0) {
      errno = ENOSPC;
      return -1;
    }
    return static_cast<ssize_t>(done);
  }
  int Operation(int, const mtop& op) override {
    operations.emplace_back(op.mt_op, op.mt_count);
    m_markRead = false;
    if (!Ready()) return -1;
    switch (op.mt_op) {
      case MTSETDRVBUFFER:
      case MTCOMPRESSION:
      case MTMKPART:
        return 0;
      case MTSETPART:
        return op.mt_count == 0 ? 0 : Refuse(EINVAL);
      case MTSETBLK:
        if (op.mt_count == 0 && refuseVariable) return Refuse(EINVAL);
        if (op.mt_count != 0 && (op.mt_count > 65536 || (op.mt_count & (op.mt_count - 1)) != 0)) return Refuse(EINVAL);
        for (int refused : refusedBlockSizes) {
          if (op.mt_count == refused) return Refuse(EINVAL);
        }
        m_block = static_cast<size_t>(op.mt_count);
        return 0;
      case MTREW:
        if (refuseRewind) return Refuse(EIO);
        m_at = 0;
        return 0;
      case MTOFFL:
        if (refuseUnload) return Refuse(EIO);
        m_at = 0;
        return 0;
      case MTEOM:
        m_at = cartridge->records.size();
        return 0;
      case MTSEEK:
        if (static_cast<size_t>(op.mt_count) > cartridge->records.size()) return Refuse(EIO);
        m_at = static_cast<size_t>(op.mt_count);
        return 0;
      case MTWEOF:
        cartridge->records.resize(m_at);
        for (int i = 0; i < op.mt_count; ++i) {
          if (cartridge->capacity >= 0 && cartridge->Used() + cartridge->markCost > cartridge->capacity) {
            m_at = cartridge->records.size();
            return Refuse(ENOSPC);
          }
          cartridge->records.push_back({true, {}});
        }
        m_at = cartridge->records.size();
        return 0;
      case MTFSF:
        for (int i = 0; i < op.mt_count; ++i) {
          while (m_at < cartridge->records.size() && !cartridge->records[m_at].mark) ++m_at;
          if (m_at >= cartridge->records.size()) return Refuse(EIO);
          ++m_at;
        }
        return 0;
      case MTBSF:
        for (int i = 0; i < op.mt_count; ++i) {
          do {
            if (m_at == 0) return Refuse(EIO);
            --m_at;
          } while (!cartridge->records[m_at].mark);
        }
        return 0;
      default:
        return Refuse(EINVAL);
    }
  }
  int Status(int, mtget& status) override {
    if (!Ready()) return -1;
    std::memset(&status, 0, sizeof status);
    // After a file mark the driver reports the mark, not the end of data.
    if (m_at >= cartridge->records.size() && !m_markRead)
      status.mt_gstat = static_cast<long>(backupmedia::kTapeStatusEndOfData);
    return 0;
  }
  int Position(int, mtpos& position) override {
    if (!Ready()) return -1;
    position.mt_blkno = static_cast<long>(m_at);
    return 0;
  }

  // The block sizes set, in order (MTSETBLK counts).
  std::vector<int> BlockSizesSet() const {
    std::vector<int> sizes;
    for (const auto& [op, count] : operations) {
      if (op == MTSETBLK) sizes.push_back(count);
    }
    return sizes;
  }

 private:
  bool Ready() {
    if (m_open && cartridge != nullptr) return true;
    errno = ENOMEDIUM;
    return false;
  }
  static int Refuse(int error) {
    errno = error;
    return -1;
  }

  bool m_open = false;
  bool m_markRead = false;
  size_t m_at = 0;
  size_t m_block = 0;
};

// Installs a virtual tape for a scope.
class VirtualTapeScope {
 public:
  explicit VirtualTapeScope(VirtualTape& tape) : m_before(backupmedia::InstallTapeOperations(&tape)) {}
  ~VirtualTapeScope() { backupmedia::InstallTapeOperations(m_before); }
  VirtualTapeScope(const VirtualTapeScope&) = delete;
  VirtualTapeScope& operator=(const VirtualTapeScope&) = delete;

 private:
  backupmedia::TapeOperations* m_before;
};

}  // namespace Testing
