#include "fdisk/ver2c/dm/buffer_io.h"

#include <algorithm>
#include <limits>

#include "fdisk/ver2c/fdisk_error.h"

namespace Fdisk {
namespace DM {

BufferIO::BufferIO(unsigned int columns, unsigned long long row, unsigned int lines, unsigned int lineSize)
    : m_columns(columns), m_row(row), m_lines(lines), m_lineSize(lineSize) {
  // The product is checked before it sizes anything: a chunk size comes
  // from a volume's description.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(columns) * lines * lineSize;
  if (columns == 0 || lines == 0 || lineSize == 0 || bytes > std::numeric_limits<unsigned long>::max() / 2)
    throw Error::Make(COMMON_LOCATION, ErrorCode::kOutOfMemory);
  m_storage.Create(static_cast<unsigned long>(bytes), lineSize);
  m_dirty.assign(static_cast<std::size_t>(columns) * lines, false);
  m_exists.assign(static_cast<std::size_t>(columns) * lines, false);
  m_missed.assign(columns, false);
}

void BufferIO::SetDirty(unsigned int column, unsigned int first, unsigned int count) {
  for (unsigned int i = 0; i < count; ++i) m_dirty.at(Index(column, first + i)) = true;
}

void BufferIO::SetExists(unsigned int column, unsigned int first, unsigned int count) {
  for (unsigned int i = 0; i < count; ++i) m_exists.at(Index(column, first + i)) = true;
}

void BufferIO::SetDirtyMask(unsigned int column, const std::vector<bool>& mask) {
  for (unsigned int line = 0; line < m_lines && line < mask.size(); ++line) m_dirty.at(Index(column, line)) = mask[line];
}

void BufferIO::SetExistsMask(unsigned int column, const std::vector<bool>& mask) {
  for (unsigned int line = 0; line < m_lines && line < mask.size(); ++line)
    m_exists.at(Index(column, line)) = mask[line];
}

bool BufferIO::GetIsDirty(unsigned int column, unsigned int line) const {
  if (column >= m_columns || line >= m_lines) throw std::out_of_range("stripe buffer line");
  return m_dirty[Index(column, line)];
}

bool BufferIO::GetIsExists(unsigned int column, unsigned int line) const {
  if (column >= m_columns || line >= m_lines) throw std::out_of_range("stripe buffer line");
  return m_exists[Index(column, line)];
}

bool BufferIO::GetIsMissed(unsigned int column) const { return m_missed.at(column); }

unsigned int BufferIO::GetMissedCount() const {
  return static_cast<unsigned int>(std::count(m_missed.begin(), m_missed.end(), true));
}

unsigned int BufferIO::GetFirstMissedRow() const {
  return static_cast<unsigned int>(std::find(m_missed.begin(), m_missed.end(), true) - m_missed.begin());
}

std::vector<bool> BufferIO::GetLinesMask() const {
  std::vector<bool> mask(m_lines, false);
  for (unsigned int c = 0; c < m_columns; ++c)
    for (unsigned int line = 0; line < m_lines; ++line)
      if (m_dirty[Index(c, line)]) mask[line] = true;
  return mask;
}

bool BufferIO::NeedFlush() const { return std::find(m_dirty.begin(), m_dirty.end(), true) != m_dirty.end(); }

void BufferIO::Reset(unsigned long long row) {
  if (row == m_row) return;
  m_row = row;
  std::fill(m_dirty.begin(), m_dirty.end(), false);
  std::fill(m_exists.begin(), m_exists.end(), false);
  std::fill(m_missed.begin(), m_missed.end(), false);
}

}  // namespace DM
}  // namespace Fdisk
