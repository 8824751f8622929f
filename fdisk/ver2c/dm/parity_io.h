#pragma once

// RAID-4 and RAID-5 plexes: N columns in chunks of C sectors; in each row
// one chunk is the XOR of the row's other N − 1. Reads rebuild one missing
// column on the fly; writes gather in a one-row stripe buffer and are
// flushed with the parity computed from the data columns.

#include <memory>
#include <mutex>
#include <vector>

#include "fdisk/ver2c/dm/buffer_io.h"
#include "fdisk/ver2c/dm/plex_io.h"

namespace Fdisk {
namespace DM {

struct ChunkResult {
  unsigned int parity = 0;       // P
  unsigned int column = 0;       // k
  unsigned long long row = 0;    // r
};

// Where chunk q of a plex with D data chunks per row and N columns lives.
class ChunkIndex : public ChunkResult {
 public:
  virtual ~ChunkIndex() = default;
  virtual ChunkResult Evalute(LayoutType layout, unsigned long long q, unsigned int d, unsigned int n) = 0;
};

// Parity always in the last column.
class ChunkIndex4 : public ChunkIndex {
 public:
  ChunkResult Evalute(LayoutType layout, unsigned long long q, unsigned int d, unsigned int n) override;
};

// Parity rotating by one of the four layouts.
class ChunkIndex5 : public ChunkIndex {
 public:
  ChunkResult Evalute(LayoutType layout, unsigned long long q, unsigned int d, unsigned int n) override;
};

// XOR of 32-bit words, for std::transform.
template <class T>
struct BiteXor {
  T operator()(T a, T b) const { return a ^ b; }
};

class RaidParityBase : public PlexIO {
 public:
  RaidParityBase(const NamedVars::VarContainer& vars, const ColumnMap& columns, unsigned int plexId,
                 std::unique_ptr<ChunkIndex> index);
  ~RaidParityBase() override;

  [[nodiscard]] Common::Error IoOp(DiskOp op, unsigned long long sector, char* buffer,
                                   unsigned long long count) const override;
  // D × C: the data sectors of one row.
  unsigned long long GetIOBufferSize() const;
  // Rewrites the parity of the row holding volume sector `offset`.
  [[nodiscard]] Common::Error RecalculateParity(unsigned long long offset) const;

  unsigned int GetChunkSize() const { return m_chunk; }
  LayoutType GetLayout() const { return m_layout; }

 private:
  struct Mapped {
    ChunkResult chunk;
    unsigned int offset;  // inside the chunk
  };
  unsigned int Columns() const { return static_cast<unsigned int>(m_columns.size()); }
  const SubIO* Column(unsigned int k) const;
  Mapped Map(unsigned long long sector) const;
  unsigned int RowParity(unsigned long long row) const;

  [[nodiscard]] Common::Error Read(unsigned long long sector, char* buffer, unsigned long long count) const;
  [[nodiscard]] Common::Error ReadSkipped(unsigned int k, unsigned long long columnSector, char* piece,
                                          unsigned int n) const;
  [[nodiscard]] Common::Error Write(unsigned long long sector, const char* buffer, unsigned long long count) const;
  [[nodiscard]] Common::Error EnsureBuffer() const;
  [[nodiscard]] Common::Error Flush() const;
  [[nodiscard]] Common::Error PrepareBuffer(unsigned long long row) const;
  void ReadNeccessary(const std::vector<bool>& mask) const;
  [[nodiscard]] Common::Error ReadRow(unsigned long long row, unsigned int c, const std::vector<bool>& mask) const;
  [[nodiscard]] Common::Error RecoveryStripe(const std::vector<bool>& mask) const;
  [[nodiscard]] Common::Error RecoveryRow(unsigned long long row, unsigned int missed, unsigned int parity,
                                          const std::vector<bool>& mask) const;
  [[nodiscard]] Common::Error CachedReadToBuffer(unsigned long long row, unsigned int c,
                                                 const std::vector<bool>& mask, char* scratch) const;
  void CalculateRedundancy(const std::vector<bool>& mask) const;
  [[nodiscard]] Common::Error FlushBuffer() const;
  [[nodiscard]] Common::Error WriteRow(unsigned long long row, unsigned int c) const;

  unsigned int m_chunk;
  LayoutType m_layout;
  std::unique_ptr<ChunkIndex> m_index;
  // The evaluator keeps its last result, so it is used under m_indexMutex.
  mutable std::mutex m_indexMutex;
  // The one stripe buffer: writes, flushes and recalculations of any row
  // hold m_bufferMutex, since the zone lock only parts overlapping ranges.
  mutable std::recursive_mutex m_bufferMutex;
  mutable std::unique_ptr<BufferIO> m_buffer;
};

class Raid4PlexIO : public RaidParityBase {
 public:
  Raid4PlexIO(const NamedVars::VarContainer& vars, const ColumnMap& columns, unsigned int plexId)
      : RaidParityBase(vars, columns, plexId, std::make_unique<ChunkIndex4>()) {}
  void Accept(PlexIoVisitor* visitor) const override { visitor->ProcessRaid4(this); }
};

class Raid5PlexIO : public RaidParityBase {
 public:
  Raid5PlexIO(const NamedVars::VarContainer& vars, const ColumnMap& columns, unsigned int plexId)
      : RaidParityBase(vars, columns, plexId, std::make_unique<ChunkIndex5>()) {}
  void Accept(PlexIoVisitor* visitor) const override { visitor->ProcessRaid5(this); }
};

// D × C for parity plexes, else the size it was made with.
class RecommendedGranularity : public PlexIoVisitor {
 public:
  explicit RecommendedGranularity(unsigned long long size) : m_size(size) {}
  void ProcessRaid4(const Raid4PlexIO* io) override { m_size = io->GetIOBufferSize(); }
  void ProcessRaid5(const Raid5PlexIO* io) override { m_size = io->GetIOBufferSize(); }
  unsigned long long GetRecommendedSize() const { return m_size; }

 private:
  unsigned long long m_size;
};

// Recalculates one row of a parity plex; other kinds do nothing.
class RecalculaterParity : public PlexIoVisitor {
 public:
  explicit RecalculaterParity(unsigned long long offset) : m_offset(offset) {}
  void ProcessRaid4(const Raid4PlexIO* io) override { Process(io); }
  void ProcessRaid5(const Raid5PlexIO* io) override { Process(io); }
  const Common::Error& GetResult() const { return m_result; }

 private:
  void Process(const RaidParityBase* io) { m_result = io->RecalculateParity(m_offset); }
  unsigned long long m_offset;
  Common::Error m_result;
};

}  // namespace DM
}  // namespace Fdisk
