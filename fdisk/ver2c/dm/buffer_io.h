#pragma once

// The stripe buffer of a parity plex: one row of N columns × lines × line
// bytes (a line is one sector of a chunk), column-major, with a dirty and an
// existing mark per (column, line) and a missed mark per column.

#include <vector>

#include "fdisk/ver2c/aligned_buffer.h"

namespace Fdisk {
namespace DM {

class BufferIO {
 public:
  // Throws Fdisk::Error when the storage cannot be had.
  BufferIO(unsigned int columns, unsigned long long row, unsigned int lines, unsigned int lineSize);

  unsigned long long GetStripeNumber() const { return m_row; }
  unsigned int GetColumns() const { return m_columns; }
  unsigned int GetLines() const { return m_lines; }
  // No range check.
  char* GetBuffer(unsigned int column, unsigned int line) const {
    return reinterpret_cast<char*>(m_storage.GetData()) +
           (static_cast<unsigned long long>(column) * m_lines + line) * m_lineSize;
  }

  void SetDirty(unsigned int column, unsigned int first, unsigned int count);
  void SetExists(unsigned int column, unsigned int first, unsigned int count);
  void SetDirtyMask(unsigned int column, const std::vector<bool>& mask);
  void SetExistsMask(unsigned int column, const std::vector<bool>& mask);
  // Throw std::out_of_range past the end.
  bool GetIsDirty(unsigned int column, unsigned int line) const;
  bool GetIsExists(unsigned int column, unsigned int line) const;
  bool GetIsMissed(unsigned int column) const;

  void SetMissed(unsigned int column) { m_missed.at(column) = true; }
  unsigned int GetMissedCount() const;
  // The lowest missed column; only asked when one is.
  unsigned int GetFirstMissedRow() const;

  // Per line: dirty in any column.
  std::vector<bool> GetLinesMask() const;
  bool NeedFlush() const;

  // Another row clears every mark and takes it; the bytes stay.
  void Reset(unsigned long long row);

 private:
  std::size_t Index(unsigned int column, unsigned int line) const {
    return static_cast<std::size_t>(column) * m_lines + line;
  }

  unsigned int m_columns;
  unsigned long long m_row;
  unsigned int m_lines;
  unsigned int m_lineSize;
  AlignedBuffer m_storage;
  std::vector<bool> m_dirty;
  std::vector<bool> m_exists;
  std::vector<bool> m_missed;
};

}  // namespace DM
}  // namespace Fdisk
