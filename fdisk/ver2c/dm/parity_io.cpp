#include "fdisk/ver2c/dm/parity_io.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "fdisk/ver2c/aligned_buffer.h"
#include "fdisk/ver2c/named_var_keys.h"

namespace Fdisk {
namespace DM {

namespace Key = NamedVars::Key;

namespace parity_io_cpp { namespace {

// XORs `bytes` (a multiple of 4, both 4-aligned) of `from` into `into`.
void XorInto(char* into, const char* from, std::size_t bytes) {
  int* a = reinterpret_cast<int*>(into);
  const int* b = reinterpret_cast<const int*>(from);
  std::transform(a, a + bytes / sizeof(int), b, a, BiteXor<int>());
}

// Runs of consecutive set lines: calls f(first, count) for each.
template <class F>
Common::Error ForEachRun(unsigned int lines, const std::vector<bool>& selected, F f) {
  for (unsigned int line = 0; line < lines;) {
    if (!selected[line]) {
      ++line;
      continue;
    }
    unsigned int end = line;
    while (end < lines && selected[end]) ++end;
    Common::Error error = f(line, end - line);
    if (error.Failed()) return error;
    line = end;
  }
  return Common::Error();
}

Common::Error PlexSkipped() { return MakeError(COMMON_LOCATION, ErrorCode::kDmPlexSkipped); }

} }  // namespace parity_io_cpp

ChunkResult ChunkIndex4::Evalute(LayoutType, unsigned long long q, unsigned int d, unsigned int) {
  parity = d;
  column = static_cast<unsigned int>(q % d);
  row = q / d;
  return *this;
}

ChunkResult ChunkIndex5::Evalute(LayoutType layout, unsigned long long q, unsigned int d, unsigned int n) {
  const unsigned int i = static_cast<unsigned int>(q % d);
  row = q / d;
  const unsigned int rotation = static_cast<unsigned int>(row % n);
  switch (layout) {
    case LayoutLeftSymmetric:
      parity = d - rotation;
      column = (parity + 1 + i) % n;
      break;
    case LayoutRightAsymmetric:
      parity = rotation;
      column = i >= parity ? i + 1 : i;
      break;
    case LayoutRightSymmetric:
      parity = rotation;
      column = (parity + 1 + i) % n;
      break;
    case LayoutLeftAsymmetric:
    default:  // refused when the plex is made
      parity = d - rotation;
      column = i >= parity ? i + 1 : i;
      break;
  }
  return *this;
}

RaidParityBase::RaidParityBase(const NamedVars::VarContainer& vars, const ColumnMap& columns, unsigned int plexId,
                               std::unique_ptr<ChunkIndex> index)
    : PlexIO(vars, columns, plexId),
      m_chunk(NamedVars::GetOptional(vars, Key::ChunkSize, kDefaultChunkSize)),
      m_layout(NamedVars::GetOptional(vars, Key::LayoutName, LayoutLeftAsymmetric)),
      m_index(std::move(index)) {}

RaidParityBase::~RaidParityBase() = default;

unsigned long long RaidParityBase::GetIOBufferSize() const {
  const unsigned int n = Columns();
  return n < 2 ? 0 : static_cast<unsigned long long>(n - 1) * m_chunk;
}

const SubIO* RaidParityBase::Column(unsigned int k) const {
  auto it = m_columns.find(k);
  return it == m_columns.end() ? nullptr : it->second.get();
}

RaidParityBase::Mapped RaidParityBase::Map(unsigned long long sector) const {
  const unsigned int n = Columns();
  std::lock_guard<std::mutex> lock(m_indexMutex);
  return {m_index->Evalute(m_layout, sector / m_chunk, n - 1, n), static_cast<unsigned int>(sector % m_chunk)};
}

unsigned int RaidParityBase::RowParity(unsigned long long row) const {
  const unsigned int n = Columns();
  std::lock_guard<std::mutex> lock(m_indexMutex);
  return m_index->Evalute(m_layout, row * (n - 1), n - 1, n).parity;
}

Common::Error RaidParityBase::IoOp(DiskOp op, unsigned long long sector, char* buffer,
                                   unsigned long long count) const {
  if (count == 0 || (op != DiskOpRead && op != DiskOpWrite)) return Common::Error();
  // One column cannot hold a row of data and its parity.
  if (Columns() < 2 || m_chunk == 0) return parity_io_cpp::PlexSkipped();
  if (op == DiskOpRead) return Read(sector, buffer, count);
  std::lock_guard<std::recursive_mutex> lock(m_bufferMutex);
  Common::Error error = Write(sector, buffer, count);
  if (error.Failed()) return error;
  return Flush();
}

Common::Error RaidParityBase::Read(unsigned long long sector, char* buffer, unsigned long long count) const {
  for (unsigned long long remaining = count; remaining != 0;) {
    const Mapped at = Map(sector);
    const unsigned int n = static_cast<unsigned int>(std::min<unsigned long long>(m_chunk - at.offset, remaining));
    const unsigned long long columnSector = at.chunk.row * m_chunk + at.offset;
    const SubIO* column = Column(at.chunk.column);
    if (!column || column->IoOp(DiskOpRead, columnSector, buffer, n).Failed()) {
      m_status.RaiseTo(PlexStatusDegraded);
      Common::Error error = ReadSkipped(at.chunk.column, columnSector, buffer, n);
      if (error.Failed()) return error;
    }
    sector += n;
    remaining -= n;
    buffer += static_cast<unsigned long long>(n) * kSectorSize;
  }
  return Common::Error();
}

Common::Error RaidParityBase::ReadSkipped(unsigned int k, unsigned long long columnSector, char* piece,
                                          unsigned int n) const {
  const std::size_t bytes = static_cast<std::size_t>(n) * kSectorSize;
  std::memset(piece, 0, bytes);
  // The caller's buffer may have any alignment: the XOR runs in buffers of
  // its own.
  AlignedBuffer sum;
  AlignedBuffer scratch;
  try {
    sum.Create(static_cast<unsigned long>(bytes), kSectorSize);
    scratch.Create(static_cast<unsigned long>(bytes), kSectorSize);
  } catch (const Fdisk::Error& error) {
    return error;
  }
  std::memset(sum.GetData(), 0, bytes);
  char* into = reinterpret_cast<char*>(sum.GetData());
  char* from = reinterpret_cast<char*>(scratch.GetData());
  for (unsigned int c = 0; c < Columns(); ++c) {
    if (c == k) continue;
    const SubIO* column = Column(c);
    // A second column lost leaves nothing to rebuild from.
    if (!column || column->IoOp(DiskOpRead, columnSector, from, n).Failed()) {
      m_status.RaiseTo(PlexStatusFailed);
      return parity_io_cpp::PlexSkipped();
    }
    parity_io_cpp::XorInto(into, from, bytes);
  }
  std::memcpy(piece, into, bytes);
  return Common::Error();
}

Common::Error RaidParityBase::EnsureBuffer() const {
  const unsigned int n = Columns();
  if (m_buffer && m_buffer->GetColumns() == n) return Common::Error();
  try {
    m_buffer = std::make_unique<BufferIO>(n, 0, m_chunk, kSectorSize);
  } catch (const Fdisk::Error& error) {
    return error;
  } catch (const std::bad_alloc&) {
    return MakeError(COMMON_LOCATION, ErrorCode::kOutOfMemory);
  }
  return Common::Error();
}

Common::Error RaidParityBase::Write(unsigned long long sector, const char* buffer, unsigned long long count) const {
  if (m_status.Get() == PlexStatusFailed) return parity_io_cpp::PlexSkipped();
  Common::Error error = EnsureBuffer();
  if (error.Failed()) return error;
  for (unsigned long long remaining = count; remaining != 0;) {
    const Mapped at = Map(sector);
    const unsigned int n = static_cast<unsigned int>(std::min<unsigned long long>(m_chunk - at.offset, remaining));
    // A row whose flush failed keeps its data only in the buffer: going on
    // would drop it and report the transfer as done.
    error = PrepareBuffer(at.chunk.row);
    if (error.Failed()) return error;
    std::memcpy(m_buffer->GetBuffer(at.chunk.column, at.offset), buffer,
                static_cast<std::size_t>(n) * kSectorSize);
    m_buffer->SetDirty(at.chunk.column, at.offset, n);
    sector += n;
    remaining -= n;
    buffer += static_cast<unsigned long long>(n) * kSectorSize;
  }
  return Common::Error();
}

Common::Error RaidParityBase::PrepareBuffer(unsigned long long row) const {
  if (m_buffer->GetStripeNumber() == row) return Common::Error();
  Common::Error error = Flush();
  m_buffer->Reset(row);
  return error;
}

Common::Error RaidParityBase::Flush() const {
  if (!m_buffer || !m_buffer->NeedFlush()) return Common::Error();
  const std::vector<bool> mask = m_buffer->GetLinesMask();
  ReadNeccessary(mask);
  Common::Error error = RecoveryStripe(mask);
  if (error.Failed()) return error;
  CalculateRedundancy(mask);
  return FlushBuffer();
}

void RaidParityBase::ReadNeccessary(const std::vector<bool>& mask) const {
  const unsigned long long row = m_buffer->GetStripeNumber();
  const unsigned int parity = RowParity(row);
  for (unsigned int c = 0; c < m_buffer->GetColumns(); ++c) {
    if (c == parity) continue;
    if (ReadRow(row, c, mask).Failed()) m_status.RaiseTo(PlexStatusDegraded);
  }
}

Common::Error RaidParityBase::ReadRow(unsigned long long row, unsigned int c, const std::vector<bool>& mask) const {
  const unsigned int lines = m_buffer->GetLines();
  std::vector<bool> wanted(lines, false);
  for (unsigned int line = 0; line < lines; ++line) wanted[line] = mask[line] && !m_buffer->GetIsDirty(c, line);
  const SubIO* column = Column(c);
  Common::Error error = parity_io_cpp::ForEachRun(lines, wanted, [&](unsigned int first, unsigned int count) -> Common::Error {
    if (!column) return parity_io_cpp::PlexSkipped();
    Common::Error e = column->IoOp(DiskOpRead, row * m_chunk + first, m_buffer->GetBuffer(c, first), count);
    if (e.IsSuccess()) m_buffer->SetExists(c, first, count);
    return e;
  });
  if (error.Failed()) m_buffer->SetMissed(c);
  return error;
}

Common::Error RaidParityBase::RecoveryStripe(const std::vector<bool>& mask) const {
  const unsigned int missed = m_buffer->GetMissedCount();
  if (missed == 0) return Common::Error();
  if (missed > 1) return parity_io_cpp::PlexSkipped();
  const unsigned long long row = m_buffer->GetStripeNumber();
  const unsigned int parity = RowParity(row);
  const unsigned int m = m_buffer->GetFirstMissedRow();
  // A lost parity column is not written anyway.
  if (m == parity) return Common::Error();
  Common::Error error = ReadRow(row, parity, mask);
  if (error.Failed()) return error;
  return RecoveryRow(row, m, parity, mask);
}

Common::Error RaidParityBase::RecoveryRow(unsigned long long row, unsigned int missed, unsigned int parity,
                                          const std::vector<bool>& mask) const {
  const unsigned int lines = m_buffer->GetLines();
  const std::size_t chunkBytes = static_cast<std::size_t>(lines) * kSectorSize;
  // The parity chunk gathers the missed column's content as on disk. The
  // scratch is a chunk of its own: the missed column's slot may hold what
  // the caller wrote into it, which the new parity must carry.
  AlignedBuffer scratch;
  try {
    scratch.Create(static_cast<unsigned long>(chunkBytes), kSectorSize);
  } catch (const Fdisk::Error& error) {
    return error;
  }
  char* accumulator = m_buffer->GetBuffer(parity, 0);
  char* into = reinterpret_cast<char*>(scratch.GetData());
  for (unsigned int c = 0; c < m_buffer->GetColumns(); ++c) {
    if (c == missed || c == parity) continue;
    Common::Error error = CachedReadToBuffer(row, c, mask, into);
    if (error.Failed()) return error;
    parity_io_cpp::XorInto(accumulator, into, chunkBytes);
  }
  for (unsigned int line = 0; line < lines; ++line) {
    if (mask[line] && !m_buffer->GetIsDirty(missed, line))
      std::memcpy(m_buffer->GetBuffer(missed, line), m_buffer->GetBuffer(parity, line), kSectorSize);
  }
  m_buffer->SetExistsMask(missed, mask);
  m_buffer->SetExistsMask(parity, std::vector<bool>(lines, false));
  return Common::Error();
}

Common::Error RaidParityBase::CachedReadToBuffer(unsigned long long row, unsigned int c,
                                                 const std::vector<bool>& mask, char* scratch) const {
  const SubIO* column = Column(c);
  if (!column) return parity_io_cpp::PlexSkipped();
  const unsigned int lines = m_buffer->GetLines();
  std::memcpy(scratch, m_buffer->GetBuffer(c, 0), static_cast<std::size_t>(lines) * kSectorSize);
  for (unsigned int line = 0; line < lines; ++line) {
    // A dirty line holds what is to be written, not what the parity on
    // disk was made from, so it is read too.
    if (!mask[line] || (m_buffer->GetIsExists(c, line) && !m_buffer->GetIsDirty(c, line))) continue;
    // Read failures fail the flush: a guess would become data and parity.
    if (column->IoOp(DiskOpRead, row * m_chunk + line, scratch + static_cast<std::size_t>(line) * kSectorSize, 1)
            .Failed())
      return parity_io_cpp::PlexSkipped();
  }
  return Common::Error();
}

void RaidParityBase::CalculateRedundancy(const std::vector<bool>& mask) const {
  const unsigned long long row = m_buffer->GetStripeNumber();
  const unsigned int parity = RowParity(row);
  const std::size_t chunkBytes = static_cast<std::size_t>(m_buffer->GetLines()) * kSectorSize;
  char* into = m_buffer->GetBuffer(parity, 0);
  std::memset(into, 0, chunkBytes);
  for (unsigned int c = 0; c < m_buffer->GetColumns(); ++c)
    if (c != parity) parity_io_cpp::XorInto(into, m_buffer->GetBuffer(c, 0), chunkBytes);
  m_buffer->SetDirtyMask(parity, mask);
}

Common::Error RaidParityBase::FlushBuffer() const {
  const unsigned long long row = m_buffer->GetStripeNumber();
  for (unsigned int c = 0; c < m_buffer->GetColumns(); ++c) {
    // A failing column is marked missed and raises the status; the status
    // decides the answer below.
    (void)WriteRow(row, c);
  }
  return m_status.Get() == PlexStatusFailed ? parity_io_cpp::PlexSkipped() : Common::Error();
}

Common::Error RaidParityBase::WriteRow(unsigned long long row, unsigned int c) const {
  if (m_buffer->GetIsMissed(c)) return Common::Error();
  const unsigned int lines = m_buffer->GetLines();
  std::vector<bool> dirty(lines, false);
  for (unsigned int line = 0; line < lines; ++line) dirty[line] = m_buffer->GetIsDirty(c, line);
  const SubIO* column = Column(c);
  Common::Error error = parity_io_cpp::ForEachRun(lines, dirty, [&](unsigned int first, unsigned int count) -> Common::Error {
    if (!column) return parity_io_cpp::PlexSkipped();
    return column->IoOp(DiskOpWrite, row * m_chunk + first, m_buffer->GetBuffer(c, first), count);
  });
  if (error.IsSuccess()) return error;
  m_buffer->SetMissed(c);
  if (m_buffer->GetMissedCount() == 1) {
    m_status.RaiseTo(PlexStatusDegraded);
    return error;
  }
  m_status.RaiseTo(PlexStatusFailed);
  return parity_io_cpp::PlexSkipped();
}

Common::Error RaidParityBase::RecalculateParity(unsigned long long offset) const {
  if (Columns() < 2 || m_chunk == 0) return parity_io_cpp::PlexSkipped();
  std::lock_guard<std::recursive_mutex> lock(m_bufferMutex);
  Common::Error error = EnsureBuffer();
  if (error.Failed()) return error;
  const Mapped at = Map(offset);
  error = PrepareBuffer(at.chunk.row);
  if (error.Failed()) return error;
  const std::vector<bool> all(m_buffer->GetLines(), true);
  for (unsigned int c = 0; c < m_buffer->GetColumns(); ++c) {
    if (c == at.chunk.parity) continue;
    error = ReadRow(at.chunk.row, c, all);
    if (error.Failed()) return error;
  }
  CalculateRedundancy(all);
  // Unlike a transfer's flush, the parity is all this does: its failure is
  // the answer.
  return WriteRow(at.chunk.row, at.chunk.parity);
}

}  // namespace DM
}  // namespace Fdisk
