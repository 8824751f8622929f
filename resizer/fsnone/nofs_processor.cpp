#include "resizer/fsnone/nofs_processor.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/endian.h"
#include "common/pipeline/job_queue.h"
#include "resizer/aligned_buffer.h"
#include "resizer/errors.h"
#include "resizer/factory.h"

namespace resizer {

namespace nofs_processor_cpp { namespace {

constexpr unsigned long long kCopyBufferBytes = 16ull * 1024 * 1024;
constexpr unsigned long long kMinCopyUnits = 64;
constexpr unsigned int kBootSignatureOffset = 510;
constexpr unsigned int kSectorsPerTrackOffset = 24;
constexpr unsigned int kHeadsOffset = 26;
constexpr unsigned int kHiddenSectorsOffset = 28;

bool IsBootSectorType(int type, int low, int high) { return type >= low && type <= high; }

class NoFSChunkEnumerator : public ChunkEnumerator {
 public:
  NoFSChunkEnumerator(unsigned int sectorSize, unsigned int length, unsigned long long sectors)
      : m_sectorSize(sectorSize), m_length(length), m_sectors(sectors) {
    if (m_length == 0) ThrowInternal(COMMON_LOCATION, "Internal error: invalid chunk size");
  }
  bool NextChunk() override {
    if (m_start > ~0ull - m_length) return false;
    const unsigned long long next = m_start + m_length;
    if (next >= m_sectors) return false;
    m_start = next;
    return true;
  }
  void FindChunk(unsigned long long sector) override {
    if (sector >= m_sectors)
      ThrowInternal(COMMON_LOCATION, "Internal error: attempt to map sector ouside of partition");
    m_start = sector - sector % m_length;
  }
  unsigned long long GetKey() const override { return m_start; }
  unsigned int GetReadAreas(Area* areas) const override {
    areas[0].sector = m_start;
    areas[0].count = Length();
    return 1;
  }
  unsigned int PostProcess(void*) const override { return Length() * m_sectorSize; }
  bool PostProcessUsesData() const override { return false; }
  bool CustomAddressing() const override { return false; }

 private:
  unsigned int Length() const {
    return static_cast<unsigned int>(std::min<unsigned long long>(m_length, m_sectors - m_start));
  }
  unsigned int m_sectorSize;
  unsigned int m_length;
  unsigned long long m_sectors;
  unsigned long long m_start = 0;
};

// One part of the copy buffer: `capacity` units, and what it holds.
struct CopySlot {
  unsigned char* buffer = nullptr;
  unsigned long long capacity = 0;
  unsigned long long start = 0;
  unsigned long long count = 0;
};

class NoFSWriteThread : public Common::JobQueue::Thread {
 public:
  explicit NoFSWriteThread(NoFSProcessor* target) : m_target(target) {}
  void Process(void* job) override {
    const auto* slot = static_cast<const CopySlot*>(job);
    m_target->WriteAndShow(slot->start, slot->count, slot->buffer);
  }
  // The slots belong to the copy.
  void Recycle(void*) override {}

 private:
  NoFSProcessor* m_target;
};

// Four slots over the copy buffer, written in turn by one writer thread, or
// one slot written at once in synchronous mode.
class NoFSCopyQueue {
 public:
  NoFSCopyQueue(unsigned long long capacity, unsigned int unit, unsigned char* buffer, NoFSProcessor* target,
                bool synchronous)
      : m_target(target) {
    if (synchronous) {
      m_slots[0].buffer = buffer;
      m_slots[0].capacity = capacity;
      return;
    }
    m_queue = std::make_unique<Common::JobQueue>(new NoFSWriteThread(target), 2);
    unsigned long long remaining = capacity;
    unsigned char* next = buffer;
    for (unsigned int i = 0; i < 4; ++i) {
      m_slots[i].buffer = next;
      m_slots[i].capacity = remaining / (4 - i);
      remaining -= m_slots[i].capacity;
      next += m_slots[i].capacity * unit;
    }
  }

  CopySlot& Current() { return m_slots[m_current]; }

  void Write(unsigned long long start, unsigned long long count) {
    CopySlot& slot = m_slots[m_current];
    if (!m_queue) {
      m_target->WriteAndShow(start, count, slot.buffer);
      return;
    }
    slot.start = start;
    slot.count = count;
    m_queue->NewJob(&slot);
    m_current = (m_current + 1) % 4;
  }

  void Finish() {
    if (m_queue) m_queue->DoFinish(true);
  }

 private:
  NoFSProcessor* m_target;
  CopySlot m_slots[4];
  std::unique_ptr<Common::JobQueue> m_queue;
  unsigned int m_current = 0;
};

} }  // namespace nofs_processor_cpp

NoFSProcessor::NoFSProcessor() {
  directoryCount = 0;
  std::memset(volumeId, 0, sizeof volumeId);
}

NoFSProcessor::~NoFSProcessor() = default;

void NoFSProcessor::ReadSuperblock() { blockCount = fsSectors; }

void NoFSProcessor::ReadControlStructures(unsigned int, const PartitionParameters*) {}

void NoFSProcessor::ReadControlStructuresSnapshot() {}

void NoFSProcessor::GetBitmap(Bitmap&) {}

ChunkEnumerator* NoFSProcessor::GetChunkEnumerator(const Bitmap&) {
  return new nofs_processor_cpp::NoFSChunkEnumerator(sectorSize, blocksPerChunk, fsSectors);
}

void NoFSProcessor::SetParameters(const FormatParameters& format) {
  const int type = static_cast<int>(m_source.FSType);
  if (format.DoNotFixGeometry || !nofs_processor_cpp::IsBootSectorType(type, 10, 14)) {
    m_fixGeometry = false;
    return;
  }
  m_fixGeometry = true;
  m_hiddenSectors = static_cast<unsigned int>(firstSector - format.ExtPartitionStart);
}

void NoFSProcessor::CalculateParameters(const FormatParameters& format, FSProcessor* source) {
  if (format.BlockSize > 1) throw FormatImpossible(COMMON_LOCATION);
  if (source == nullptr) {
    if (format.MinimizeSize) fsSectors = 1;
    freeBlocks = fsSectors;
    blockCount = fsSectors;
    SetParameters(format);
    return;
  }
  source->SaveInformation(m_source);
  const unsigned long long s = m_source.SectorSize;
  const unsigned long long t = sectorSize;
  // A description without sizes cannot be copied.
  if (s == 0 || t == 0 || m_source.FSSize == 0) throw ResizeImpossible(COMMON_LOCATION);
  const unsigned long long up = std::max<unsigned long long>(1, t / s);
  const unsigned long long down = std::max<unsigned long long>(1, s / t);
  if (up * s != down * t) throw ResizeImpossible(COMMON_LOCATION);
  const int type = static_cast<int>(m_source.FSType);
  if ((up != 1 || down != 1) && nofs_processor_cpp::IsBootSectorType(type, 9, 14)) throw SectorSizeMismatch(COMMON_LOCATION);
  if (type != 0 && m_source.BlockSize % up != 0) throw SectorSizeMismatch(COMMON_LOCATION);
  const unsigned long long needed = (m_source.FSSize - 1) / up + 1;
  if (needed > fsSectors / down) throw ResizeImpossible(COMMON_LOCATION);
  fsSectors = needed * down;
  for (unsigned int i = 0; i < 4; ++i) {
    const unsigned long long r = m_source.RecordedSectors[i];
    if (r < m_source.FirstSector || r - m_source.FirstSector >= m_source.FSSize) continue;
    const unsigned long long offset = r - m_source.FirstSector;
    if (offset % up != 0) continue;
    recordedSectors[i] = offset / up * down + firstSector;
  }
  blockCount = fsSectors;
  SetParameters(format);
}

bool NoFSProcessor::FixGeometry(unsigned char* sector, unsigned int hidden) const {
  if (sectorSize < 512) return false;
  const unsigned int signature = Common::LoadLE16(sector + nofs_processor_cpp::kBootSignatureOffset);
  if (signature != 0xAA55 || (sector[0] != 0xEB && sector[0] != 0xE9)) return false;
  const unsigned int geometry = GetGeometry();
  Common::StoreLE16(sector + nofs_processor_cpp::kSectorsPerTrackOffset, static_cast<std::uint16_t>(geometry & 0xFFFF));
  Common::StoreLE16(sector + nofs_processor_cpp::kHeadsOffset, static_cast<std::uint16_t>(geometry >> 16));
  Common::StoreLE32(sector + nofs_processor_cpp::kHiddenSectorsOffset, hidden);
  return true;
}

void NoFSProcessor::FixGeometry() {
  if (!m_fixGeometry) return;
  AlignedBuffer buffer;
  buffer.Allocate(sectorSize, std::max(sectorSize, 8u));
  Read(0, 1, buffer.Data());
  if (FixGeometry(buffer.Data(), m_hiddenSectors)) Write(0, 1, buffer.Data());
  const unsigned long long copy = recordedSectors[0];
  if (copy > firstSector && copy - firstSector < fsSectors) {
    Read(copy - firstSector, 1, buffer.Data());
    if (FixGeometry(buffer.Data(), static_cast<unsigned int>(firstSector)))
      Write(copy - firstSector, 1, buffer.Data());
    else
      recordedSectors[0] = 0;
  }
}

void NoFSProcessor::Update(unsigned long long start, unsigned long long count, void* buffer) {
  if (!m_fixGeometry) return;
  auto* bytes = static_cast<unsigned char*>(buffer);
  if (start == 0) (void)FixGeometry(bytes, m_hiddenSectors);
  const unsigned long long copy = recordedSectors[0];
  if (copy <= firstSector) return;
  const unsigned long long relative = copy - firstSector;
  if (relative < start || relative - start >= count) return;
  if (!FixGeometry(bytes + (relative - start) * sectorSize, static_cast<unsigned int>(firstSector)))
    recordedSectors[0] = 0;
}

void NoFSProcessor::WriteAndShow(unsigned long long start, unsigned long long count, const void* buffer) {
  Write(start, count, buffer);
  UpdateProgress();
}

void NoFSProcessor::Resize(FSProcessor* source) {
  if (disk == m_source.Disk && firstSector == m_source.FirstSector) {
    FixGeometry();
    return;
  }
  const unsigned int s = m_source.SectorSize;
  const unsigned int t = sectorSize;
  if (s == 0 || t == 0 || source == nullptr) throw ResizeImpossible(COMMON_LOCATION);
  const unsigned int unit = std::max(s, t);
  const unsigned long long units = std::max(nofs_processor_cpp::kCopyBufferBytes / unit, nofs_processor_cpp::kMinCopyUnits);
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(units * unit), std::max(unit, 8u));
  const unsigned long long sourceSectors = m_source.FSSize;

  sectorsToCopy = fsSectors;
  progress.Init(fsSectors, sectorSize);

  const bool sameDisk = disk == m_source.Disk;
  if (sameDisk && m_source.FirstSector < firstSector && firstSector - m_source.FirstSector < fsSectors) {
    // The target overlaps the source from above: copy from the end.
    unsigned long long remaining = fsSectors;
    while (remaining != 0) {
      const unsigned long long k = std::min(units, remaining);
      remaining -= k;
      source->Read(remaining, k, buffer.Data());
      Update(remaining, k, buffer.Data());
      WriteAndShow(remaining, k, buffer.Data());
    }
    return;
  }

  nofs_processor_cpp::NoFSCopyQueue queue(units, unit, buffer.Data(), this, sameDisk);
  if (s >= t) {
    const unsigned long long r = s / t;
    for (unsigned long long g = 0; g < sourceSectors;) {
      nofs_processor_cpp::CopySlot& slot = queue.Current();
      const unsigned long long o = std::min(slot.capacity, sourceSectors - g);
      source->Read(g, o, slot.buffer);
      Update(r * g, r * o, slot.buffer);
      queue.Write(r * g, r * o);
      g += o;
    }
  } else {
    const unsigned long long r = t / s;
    for (unsigned long long h = 0; h < fsSectors;) {
      nofs_processor_cpp::CopySlot& slot = queue.Current();
      const unsigned long long n = std::min(slot.capacity, fsSectors - h);
      if (h + n > sourceSectors / r) {
        const unsigned long long k = sourceSectors - h * r;
        source->Read(h * r, k, slot.buffer);
        std::memset(slot.buffer + k * s, 0, static_cast<std::size_t>(n * t - k * s));
      } else {
        source->Read(h * r, r * n, slot.buffer);
      }
      Update(h, n, slot.buffer);
      queue.Write(h, n);
      h += n;
    }
  }
  queue.Finish();
}

void NoFSProcessor::Format() {
  const unsigned long long head = std::min<unsigned long long>(0x100FFF / sectorSize + 1, fsSectors);
  const unsigned long long tail = std::min<unsigned long long>(0x1FFFF / sectorSize + 1, fsSectors - head);
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(head * sectorSize), std::max(sectorSize, 8u));
  std::memset(buffer.Data(), 0, buffer.Size());
  Write(0, head, buffer.Data());
  if (tail != 0) Write(fsSectors - tail, tail, buffer.Data());
}

void NoFSProcessor::FixAfterRestore(const FormatParameters& format) {
  SetParameters(format);
  FixGeometry();
}

void NoFSProcessor::SaveInformation(PartitionParameters& params) const {
  if (static_cast<int>(m_source.FSType) == 0) {
    FSProcessor::SaveInformation(params);
    return;
  }
  params = m_source;
  SavePlacement(params);
  params.BlockSize = sectorSize == 0 ? 0
                                     : static_cast<unsigned int>(static_cast<unsigned long long>(m_source.SectorSize) *
                                                                 m_source.BlockSize / sectorSize);
}

void NoFSProcessor::LoadInformation(const PartitionParameters& params) {
  if (params.FSSize == 0 || params.SectorSize == 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid FS NONE partition information");
  m_source = params;
  sectorSize = params.SectorSize;
  fsSectors = params.FSSize;
  blockCount = fsSectors;
}

}  // namespace resizer

void EnableNONE() {
  resizer::RegisterCreator(FsType::kNone, &resizer::Registrator<resizer::NoFSProcessor>::Create);
}
