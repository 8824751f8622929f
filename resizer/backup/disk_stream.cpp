#include "resizer/backup/disk_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/endian.h"
#include "fdisk/ver2c/simple_disk.h"
#include "resizer/aligned_buffer.h"
#include "resizer/backup/stream_progress.h"
#include "resizer/backup/stream_wrapper.h"
#include "resizer/errors.h"
#include "resizer/generic/image_parameters.h"
#include "resizer/library/store.h"
#include "resizer/library/transpond.h"

namespace resizer {

namespace disk_stream_cpp { namespace {

constexpr unsigned int kDiskMapItem = 20;
constexpr unsigned long long kMaxDiskChunks = 107374182;
constexpr unsigned int kDiskReadSectors = 63;

} }  // namespace disk_stream_cpp

StreamProgress::~StreamProgress() = default;

DiskOutputStream::DiskOutputStream(StreamWrapper& stream, unsigned int sectorSize, unsigned int sectorsPerChunk,
                                   unsigned long long capacity, compression_algorithm algorithm)
    : m_stream(stream),
      m_sectorSize(sectorSize),
      m_sectorsPerChunk(sectorsPerChunk),
      m_algorithm(algorithm),
      m_compressor(Common::CreateCompressor(algorithm)),
      m_capacity(capacity),
      m_items(static_cast<std::size_t>(capacity) * disk_stream_cpp::kDiskMapItem, 0) {}

DiskOutputStream::~DiskOutputStream() = default;

void DiskOutputStream::Write(unsigned long long sector, const void* data, unsigned long long count) {
  if (sector < m_nextSector) ThrowInternal(COMMON_LOCATION, "Internal error: attempt to seek in DiskOutputStream backward");
  m_nextSector = sector + count;
  if (m_open != 0 && (m_firstSector >> 32) != (sector >> 32)) CloseChunk();
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (unsigned long long i = 0; i < count; ++i) {
    const unsigned long long s = sector + i;
    if (m_open == 0) m_firstSector = s;
    // The records grow with the chunk: the sector ranges of a disk are
    // mostly far smaller than one chunk of 16 MiB, which need not be made
    // and cleared for them.
    const std::size_t recordBytes = m_sectorSize + 4ull;
    const std::size_t needed = (static_cast<std::size_t>(m_open) + 1) * recordBytes;
    if (m_records.size() < needed)
      m_records.resize(std::min(static_cast<std::size_t>(m_sectorsPerChunk) * recordBytes,
                                std::max(needed, 2 * m_records.size())));
    unsigned char* record = m_records.data() + static_cast<std::size_t>(m_open) * recordBytes;
    Common::StoreLE32(record, static_cast<std::uint32_t>(s));
    std::memcpy(record + 4, bytes + i * m_sectorSize, m_sectorSize);
    ++m_open;
    // A chunk's records share the high half of their sector numbers.
    if (m_open == m_sectorsPerChunk || static_cast<std::uint32_t>(s + 1) == 0) CloseChunk();
  }
}

void DiskOutputStream::CloseChunk() {
  if (m_open == 0) return;
  if (m_chunks >= m_capacity) ThrowInternal(COMMON_LOCATION, "Internal error: too many sectors");
  const unsigned long long n = static_cast<unsigned long long>(m_open) * (m_sectorSize + 4);
  m_output.resize(m_compressor->MaxOutputSize(n));
  const unsigned long long size = m_compressor->Process(m_records.data(), n, m_output.data(), m_output.size());
  const unsigned long long position = m_stream.GetPosition();
  m_stream.Write(m_output.data(), static_cast<unsigned long>(size), kDataHeader);
  unsigned char* item = m_items.data() + m_chunks * disk_stream_cpp::kDiskMapItem;
  Common::StoreLE64(item, 2 * (position - m_previousEnd));
  Common::StoreLE32(item + 8, static_cast<std::uint32_t>(size));
  Common::StoreLE64(item + 12, m_firstSector);
  ++m_chunks;
  m_open = 0;
  m_previousEnd = position + size;
  m_stream.WritePadding();
}

void DiskOutputStream::WriteMap(PositionAndSize& where) {
  CloseChunk();
  where.position = m_stream.GetPosition();
  StoreBuilder header;
  header.AddFlag(199);
  header.AddU32(2, m_sectorSize);
  header.AddU32(4, m_sectorsPerChunk);
  header.AddU64(6, m_chunks);
  Encode(m_algorithm, header);
  std::vector<unsigned char> head(1 + header.GetSize());
  head[0] = static_cast<unsigned char>(header.GetSize());
  header.Get(head.data() + 1);
  m_stream.Write(head.data(), static_cast<unsigned long>(head.size()), kDataHeader);
  const unsigned long long n = m_chunks * disk_stream_cpp::kDiskMapItem;
  Transpond(m_items.data(), disk_stream_cpp::kDiskMapItem, m_chunks);
  m_output.resize(m_compressor->MaxOutputSize(n));
  const unsigned long long size = m_compressor->Process(m_items.data(), n, m_output.data(), m_output.size());
  m_stream.Write(m_output.data(), static_cast<unsigned long>(size), kDataHeader);
  where.size = m_stream.GetPosition() - where.position;
}

void DoBackupHardDisk(StreamWrapper& stream, compression_algorithm algorithm, unsigned long long chunkBytes,
                      HardDiskParameters& params, PositionAndSize& where, Fdisk::SimpleDisk* disk,
                      const unsigned long long* ranges, unsigned int count, bool volatile* cancel,
                      ResizerCallback* callback, unsigned long long* counter) {
  where = PositionAndSize();
  params.Value = 0;  // the stored-sector count
  if (count == 0) return;
  if (disk->GetSectorSize() != params.SectorSize)
    ThrowInternal(COMMON_LOCATION, "Internal error: sector size does not match in BackupHardDisk");
  std::vector<std::pair<unsigned long long, unsigned long long>> sorted;
  for (unsigned int i = 0; i < count; ++i) {
    const unsigned long long first = ranges[2 * i];
    const unsigned long long length = ranges[2 * i + 1];
    if (length == 0) continue;
    if (first > ~0ull - length) ThrowInternal(COMMON_LOCATION, "Internal error: sector range wraps around");
    sorted.emplace_back(first, first + length);
  }
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::pair<unsigned long long, unsigned long long>> merged;
  for (const auto& range : sorted) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  unsigned long long stored = 0;
  for (const auto& range : merged) stored += range.second - range.first;
  if (stored != 0) {
    const unsigned int sectorSize = params.SectorSize;
    StreamProgress progress(callback, counter, stream);
    progress.Init(stored, sectorSize);
    AlignedBuffer buffer;
    buffer.Allocate(static_cast<std::size_t>(disk_stream_cpp::kDiskReadSectors) * sectorSize, std::max(sectorSize, 8u));
    unsigned long long perChunk = sectorSize != 0 ? chunkBytes / sectorSize : 0;
    if (perChunk == 0) perChunk = 1;
    unsigned long long capacity = stored / perChunk + 2 * merged.size();
    while (capacity > disk_stream_cpp::kMaxDiskChunks) {
      perChunk *= 2;
      capacity = stored / perChunk + 2 * merged.size();
    }
    if (perChunk > 0xFFFFFFFFull) ThrowInternal(COMMON_LOCATION, "Internal error: chunk size out of range");
    stream.ReportHeaderType(kDataHeader);
    DiskOutputStream out(stream, sectorSize, static_cast<unsigned int>(perChunk), capacity, algorithm);
    unsigned long long done = 0;
    for (const auto& range : merged) {
      for (unsigned long long s = range.first; s < range.second;) {
        const unsigned long long n = std::min<unsigned long long>(disk_stream_cpp::kDiskReadSectors, range.second - s);
        Common::Error error = disk->IoOp(Fdisk::DiskOpRead, s, buffer.Data(), n);
        if (error.Failed()) {
          Common::Error read = ReadError(COMMON_LOCATION);
          read.AddSuberror(error);
          throw read;
        }
        out.Write(s, buffer.Data(), n);
        s += n;
        done += n;
        progress.Show(done);
        if (cancel != nullptr && *cancel) throw Canceled(COMMON_LOCATION);
      }
    }
    out.WriteMap(where);
    stream.ReportHeaderType(kDataChunk);
  }
  params.Value = stored;
}

}  // namespace resizer
