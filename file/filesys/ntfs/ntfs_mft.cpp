#include "file/filesys/ntfs/ntfs_mft.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_attribute.h"
#include "file/filesys/ntfs/ntfs_attribute_list.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_file_record.h"

namespace ntfs {

namespace ntfs_mft_cpp { namespace {

// Byte `at` of a record that starts at `recordByte` on the volume.
unsigned long long ByteWithin(unsigned long long recordByte, std::uint32_t at) {
  return recordByte == Common::kNoDamageOffset ? recordByte : recordByte + at;
}

// The byte of the mapping pairs of `attribute`, which lies in `record`, a
// record that starts at `recordByte` on the volume.
unsigned long long PairsByte(unsigned long long recordByte, const resizer::NTFSFileRecord& record,
                             const void* attribute, std::uint32_t runsOffset) {
  return ByteWithin(recordByte, static_cast<std::uint32_t>(static_cast<const unsigned char*>(attribute) -
                                                           reinterpret_cast<const unsigned char*>(&record)) +
                                    runsOffset);
}

} }  // namespace ntfs_mft_cpp

void UnpatchRecord(resizer::NTFSStructHeader& record, std::uint32_t minimumOffset, std::uint32_t bytes,
                   unsigned long long recordByte) {
  if (!resizer::UnpatchRecord(record, minimumOffset, bytes)) File::ThrowCorruptedAt(COMMON_LOCATION, "multi-sector record", File::kSingle, recordByte, "update sequence array does not match");
}

void PatchRecord(resizer::NTFSStructHeader& record, std::uint32_t bytes, unsigned long long recordByte) {
  if (!resizer::PatchRecord(record, bytes)) File::ThrowCorruptedAt(COMMON_LOCATION, "multi-sector record", File::kSingle, recordByte, "update sequence array does not match");
}

bool UnpackStructure(resizer::NTFSStructHeader& record, std::uint32_t bytes, std::uint32_t minimumOffset) {
  return resizer::UnpatchRecord(record, minimumOffset, bytes);
}

bool PackStructure(resizer::NTFSStructHeader& record, std::uint32_t bytes) {
  if (record.usaOffset.Get() < 8 || record.usaCount.Get() == 0) return false;
  return resizer::PatchRecord(record, bytes);
}

unsigned long long RecordNumberOf(const resizer::NTFSFileRecord& record) {
  return record.attrOffset.Get() >= sizeof(resizer::NTFSFileRecord) ? record.recordNumber.Get() : File::kSingle;
}

const resizer::NTFSAttrHeader* FindUnnamedAttribute(const resizer::NTFSFileRecord& record, std::uint32_t recordSize,
                                                    std::uint32_t type, unsigned long long recordByte) {
  const auto* base = reinterpret_cast<const unsigned char*>(&record);
  const std::uint32_t used = std::min(record.bytesInUse.Get(), recordSize);
  std::uint32_t at = record.attrOffset.Get();
  for (;;) {
    if (at > used || used - at < 4) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", RecordNumberOf(record), ntfs_mft_cpp::ByteWithin(recordByte, at), "attribute at byte %u past the record's %u used bytes", at, used);
    const auto& attr = *reinterpret_cast<const resizer::NTFSAttrHeader*>(base + at);
    if (attr.attrType.Get() == resizer::kAttrEnd) return nullptr;
    if (used - at < sizeof(resizer::NTFSResidentAttr)) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", RecordNumberOf(record), ntfs_mft_cpp::ByteWithin(recordByte, at), "attribute at byte %u cut", at);
    const std::uint32_t length = attr.attrLength.Get();
    if (length < sizeof(resizer::NTFSResidentAttr) || length % 8 != 0 || length > used - at ||
        !resizer::CheckAttributeHeader(attr))
      File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", RecordNumberOf(record), ntfs_mft_cpp::ByteWithin(recordByte, at), "attribute 0x%x at byte %u of %u bytes", static_cast<unsigned int>(attr.attrType.Get()), at, length);
    if (attr.attrType.Get() == type && attr.nameLength == 0) return &attr;
    at += length;
  }
}

Mft::Mft(NTFSDriver& driver) : m_driver(driver), m_recordSize(driver.MftRecordSize()) {
  std::unique_ptr<unsigned char[]> zero(new (std::nothrow) unsigned char[m_recordSize]);
  if (!zero) throw Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  ReadMftFileRecord(zero.get());
  auto& record = *reinterpret_cast<resizer::NTFSFileRecord*>(zero.get());
  ntfs::UnpatchRecord(record.header, resizer::kNTFSFileUsaOffset, m_recordSize, RecordByte(0));
  if (record.header.magic.Get() != resizer::kNTFSFileMagic) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 0, RecordByte(0), "magic 0x%08x", static_cast<unsigned int>(record.header.magic.Get()));
  Buffer& entry = m_buffers[0];
  entry.bytes = std::move(zero);
  try {
    LoadRuns();
  } catch (...) {
    m_buffers.clear();
    throw;
  }
}

std::vector<unsigned char> Mft::MftAttributeList() {
  const resizer::NTFSAttrHeader* list = FindUnnamedAttribute(Record0(), m_recordSize, resizer::kAttrAttributeList, RecordByte(0));
  if (list == nullptr) return {};
  if (list->nonResident == 0) {
    const auto& res = reinterpret_cast<const resizer::NTFSResidentAttr&>(*list);
    const unsigned char* value = resizer::ResidentValue(*list);
    return std::vector<unsigned char>(value, value + res.valueLength.Get());
  }
  // A list in clusters is read through its own runs, which the base
  // extent of $MFT does not need.
  const auto& non = reinterpret_cast<const resizer::NTFSNonresAttr&>(*list);
  if (list->attrLength.Get() < resizer::NonresHeaderSize(*list) || non.startVcn.Get() != 0 ||
      non.runsOffset.Get() >= list->attrLength.Get() || non.dataSize.Get() > 0x40000 ||
      non.dataSize.Get() > non.allocatedSize.Get())
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 0, RecordByte(0), "attribute list of %llu bytes", static_cast<unsigned long long>(non.dataSize.Get()));
  const RunList runs(reinterpret_cast<const unsigned char*>(list) + non.runsOffset.Get(),
                     list->attrLength.Get() - non.runsOffset.Get(), 0, non.lastVcn.Get(), m_driver.ClusterCount(),
                     ntfs_mft_cpp::PairsByte(RecordByte(0), Record0(), list, non.runsOffset.Get()));
  const std::uint64_t size = std::min(non.dataSize.Get(), non.initializedSize.Get());
  std::vector<unsigned char> out(static_cast<std::size_t>(non.dataSize.Get()), 0);
  const unsigned int sectorSize = m_driver.SectorSize();
  const unsigned int perCluster = m_driver.SectorsPerCluster();
  for (std::uint64_t at = 0; at < size; at += sectorSize) {
    const std::uint64_t fileSector = at / sectorSize;
    const auto run = runs.find_for(fileSector / perCluster);
    if (run == runs.end() || run->IsSparse()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 0, RecordByte(0), "attribute list sector %llu not stored", static_cast<unsigned long long>(fileSector));
    FileSystemDriver::Buffer buffer =
        m_driver.GetBuffer((run->lcn + (fileSector / perCluster - run->vcn)) * perCluster + fileSector % perCluster,
                           1, false);
    std::memcpy(out.data() + at, buffer.Data(), static_cast<std::size_t>(std::min<std::uint64_t>(sectorSize, size - at)));
  }
  return out;
}

void Mft::LoadRuns() {
  const resizer::NTFSAttrHeader* data = FindUnnamedAttribute(Record0(), m_recordSize, resizer::kAttrData, RecordByte(0));
  if (data == nullptr || data->nonResident == 0 || data->attrLength.Get() < resizer::NonresHeaderSize(*data))
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 0, RecordByte(0), "no $DATA runs");
  const auto& non = reinterpret_cast<const resizer::NTFSNonresAttr&>(*data);
  if (non.startVcn.Get() != 0 || non.runsOffset.Get() >= data->attrLength.Get()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 0, RecordByte(0), "$DATA runs at %u", static_cast<unsigned int>(non.runsOffset.Get()));
  RunList runs(reinterpret_cast<const unsigned char*>(data) + non.runsOffset.Get(),
               data->attrLength.Get() - non.runsOffset.Get(), 0, non.lastVcn.Get(), m_driver.ClusterCount(),
               ntfs_mft_cpp::PairsByte(RecordByte(0), Record0(), data, non.runsOffset.Get()));
  // The first records must lie in the base extent, record 0 at its start.
  if (runs.empty() || runs[0].IsSparse() || runs[0].lcn != m_driver.MftLcn()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 0, RecordByte(0), "$DATA does not start at the MFT's cluster %llu", static_cast<unsigned long long>(m_driver.MftLcn()));
  const std::uint64_t dataSize = non.dataSize.Get();
  std::uint64_t nextVcn = non.lastVcn.Get() + 1;
  const std::vector<unsigned char> value = MftAttributeList();
  if (!value.empty()) {
    attribute_list_t list;
    try {
      list.load(value.data(), static_cast<std::uint32_t>(value.size()));
    } catch (const Common::Error& error) {
      throw File::Within(error, "MFT record", 0, RecordByte(0));
    }
    // Each further extent lies in a record that the runs before it reach;
    // the walk is bounded by the list.
    for (;;) {
      const auto entry = list.find(resizer::kAttrData, nullptr, 0, nextVcn, nullptr, nullptr);
      if (entry == list.end()) break;
      const std::uint64_t number = entry->reference.recordLow.Get();
      if (number == 0) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 0, RecordByte(0), "attribute list names record 0 for an extent");
      std::unique_ptr<unsigned char[]> own;
      resizer::NTFSFileRecord* record = nullptr;
      const auto open = m_buffers.find(number);
      if (open != m_buffers.end()) {
        record = reinterpret_cast<resizer::NTFSFileRecord*>(open->second.bytes.get());
      } else {
        own.reset(new (std::nothrow) unsigned char[m_recordSize]);
        if (!own) throw Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
        const unsigned int sectorSize = m_driver.SectorSize();
        for (unsigned int k = 0; k < m_driver.SectorsPerMftRecord(); ++k) {
          FileSystemDriver::Buffer buffer = m_driver.GetBuffer(RecordSector(runs, number, k), 1, false);
          std::memcpy(own.get() + static_cast<std::size_t>(k) * sectorSize, buffer.Data(), sectorSize);
        }
        record = reinterpret_cast<resizer::NTFSFileRecord*>(own.get());
        ntfs::UnpatchRecord(record->header, resizer::kNTFSFileUsaOffset, m_recordSize,
                            static_cast<unsigned long long>(RecordSector(runs, number, 0)) * sectorSize);
      }
      // The extension record must belong to $MFT and hold the extent.
      if (record->header.magic.Get() != resizer::kNTFSFileMagic || resizer::IsNull(record->baseRecord) ||
          resizer::Get(record->baseRecord) != 0)
        File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", number, RecordByte(number), "not an extension record of the MFT");
      const std::uint16_t instance = entry->attrId.Get();
      const resizer::NTFSAttrHeader* found = nullptr;
      {
        const auto* base = reinterpret_cast<const unsigned char*>(record);
        const std::uint32_t used = std::min(record->bytesInUse.Get(), m_recordSize);
        std::uint32_t at = record->attrOffset.Get();
        for (;;) {
          if (at > used || used - at < 4) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", number, RecordByte(number), "attribute at byte %u past the record's %u used bytes", at, used);
          const auto& attr = *reinterpret_cast<const resizer::NTFSAttrHeader*>(base + at);
          if (attr.attrType.Get() == resizer::kAttrEnd) break;
          const std::uint32_t length = attr.attrLength.Get();
          if (used - at < sizeof(resizer::NTFSResidentAttr) || length < sizeof(resizer::NTFSResidentAttr) ||
              length % 8 != 0 || length > used - at || !resizer::CheckAttributeHeader(attr))
            File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", number, RecordByte(number), "attribute at byte %u of %u bytes", at, length);
          if (attr.attrType.Get() == resizer::kAttrData && attr.nameLength == 0 && attr.attrId.Get() == instance) {
            found = &attr;
            break;
          }
          at += length;
        }
      }
      if (found == nullptr || found->nonResident == 0 || found->attrLength.Get() < resizer::kNonresHeaderSize)
        File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", number, RecordByte(number), "no $DATA extent %u", static_cast<unsigned int>(instance));
      const auto& extent = reinterpret_cast<const resizer::NTFSNonresAttr&>(*found);
      if (extent.startVcn.Get() != nextVcn || extent.lastVcn.Get() < nextVcn ||
          extent.runsOffset.Get() >= found->attrLength.Get())
        File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", number, RecordByte(number), "$DATA extent at VCN %llu, wanted %llu", static_cast<unsigned long long>(extent.startVcn.Get()), static_cast<unsigned long long>(nextVcn));
      const RunList more(reinterpret_cast<const unsigned char*>(found) + extent.runsOffset.Get(),
                         found->attrLength.Get() - extent.runsOffset.Get(), nextVcn, extent.lastVcn.Get(),
                         m_driver.ClusterCount(),
                         ntfs_mft_cpp::PairsByte(static_cast<unsigned long long>(RecordSector(runs, number, 0)) *
                                                     m_driver.SectorSize(),
                                                 *record, found, extent.runsOffset.Get()));
      runs.add(more.begin(), more.end());
      nextVcn = extent.lastVcn.Get() + 1;
    }
  }
  m_runs = std::move(runs);
  m_dataSize = dataSize;
}

Mft::~Mft() {
  // A spare nobody took goes back to the bitmap.
  if (m_spareBytes == nullptr) return;
  try {
    Delete(m_spareRecord, *m_spareBytes);
  } catch (const Common::Error&) {
    // The record stays allocated and in use: a check of the volume finds
    // a file no directory names, nothing worse.
  }
  m_buffers.erase(m_spareRecord);
}

resizer::NTFSFileRecord& Mft::Record0() const {
  return *reinterpret_cast<resizer::NTFSFileRecord*>(m_buffers.at(0).bytes.get());
}

resizer::NTFSNonresAttr& Mft::MftAttribute(std::uint32_t type) const {
  auto* found = const_cast<resizer::NTFSAttrHeader*>(FindUnnamedAttribute(Record0(), m_recordSize, type, RecordByte(0)));
  if (found == nullptr || found->nonResident == 0 ||
      found->attrLength.Get() < resizer::NonresHeaderSize(*found))
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 0, RecordByte(0), "no non-resident attribute 0x%x", type);
  return reinterpret_cast<resizer::NTFSNonresAttr&>(*found);
}

// --- the record bitmap ---

FileSystemDriver::Buffer Mft::BitmapSector(std::uint64_t byte, std::uint32_t& offset) {
  const resizer::NTFSNonresAttr& bitmap = MftAttribute(resizer::kAttrBitmap);
  if (bitmap.startVcn.Get() != 0 || bitmap.runsOffset.Get() >= bitmap.header.attrLength.Get())
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 0, RecordByte(0), "$BITMAP runs at %u", static_cast<unsigned int>(bitmap.runsOffset.Get()));
  const RunList runs(reinterpret_cast<const unsigned char*>(&bitmap) + bitmap.runsOffset.Get(),
                     bitmap.header.attrLength.Get() - bitmap.runsOffset.Get(), 0, bitmap.lastVcn.Get(),
                     m_driver.ClusterCount());
  const unsigned int cluster = m_driver.ClusterSize();
  const unsigned int sector = m_driver.SectorSize();
  const auto run = runs.find_for(byte / cluster);
  if (run == runs.end() || run->IsSparse()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 0, RecordByte(0), "record bitmap byte %llu not stored", static_cast<unsigned long long>(byte));
  const std::uint64_t at = (run->lcn + (byte / cluster - run->vcn)) * cluster + byte % cluster;
  offset = static_cast<std::uint32_t>(at % sector);
  return m_driver.GetBuffer(at / sector, 1, false);
}

std::uint64_t Mft::BitmapBits() {
  const resizer::NTFSNonresAttr& bitmap = MftAttribute(resizer::kAttrBitmap);
  // Bits past the initialised part read as zero on disk: none is counted.
  return std::min(bitmap.dataSize.Get(), bitmap.initializedSize.Get()) * 8;
}

bool Mft::RecordInUse(std::uint64_t record) {
  if (record >= BitmapBits()) return false;
  std::uint32_t offset = 0;
  const FileSystemDriver::Buffer buffer = BitmapSector(record / 8, offset);
  return (buffer.Data()[offset] & (1u << (record % 8))) != 0;
}

void Mft::SetRecordBit(std::uint64_t record, bool value) {
  if (record >= BitmapBits()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", record, RecordByte(record), "past the record bitmap's %llu bits", static_cast<unsigned long long>(BitmapBits()));
  std::uint32_t offset = 0;
  FileSystemDriver::Buffer buffer = BitmapSector(record / 8, offset);
  const unsigned char bit = static_cast<unsigned char>(1u << (record % 8));
  if (((buffer.Data()[offset] & bit) != 0) == value) return;
  m_driver.OnWrite();
  buffer.MarkDirty();
  buffer.Data()[offset] = static_cast<unsigned char>(value ? buffer.Data()[offset] | bit : buffer.Data()[offset] & ~bit);
}

void Mft::FreeRecords(std::uint64_t first, std::uint64_t count) {
  // The system records keep their bits whatever a caller asks.
  const std::uint64_t end = count > ~0ull - first ? ~0ull : first + count;
  for (std::uint64_t n = std::max(first, kFirstUserRecord); n < end && n < BitmapBits(); ++n) {
    SetRecordBit(n, false);
    m_cursor = std::min(m_cursor, n);
  }
}

void Mft::GrowAllocation(std::uint32_t type, std::uint64_t size) {
  if (m_growing) throw Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL);
  m_growing = true;
  struct Guard {
    bool& flag;
    ~Guard() { flag = false; }
  } guard{m_growing};
  BaseFileRecordImpl& mft = m_driver.GetFileRecordsManager().Open(resizer::kRecordMFT);
  std::unique_ptr<BaseFileRecord, file_record_eliminator_t> hold(&mft, file_record_eliminator_t{&m_driver});
  attribute_t attribute(mft.Find(type, nullptr, 0), attribute_eliminator_t{&mft});
  auto* value = dynamic_cast<NonresAttribute*>(attribute.get());
  if (value == nullptr) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 0, RecordByte(0), "attribute 0x%x is resident", type);
  const std::uint64_t before = value->Size();
  if (value->SetSize(size, true) >= size) return;
  // Too few clusters: the size goes back, the clusters taken stay
  // allocated to the attribute (allocated above data is sound).
  MftAttribute(type).dataSize.Set(before);
  Flush(0);
  throw Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL);
}

void Mft::GrowBitmap() {
  {
    resizer::NTFSNonresAttr& bitmap = MftAttribute(resizer::kAttrBitmap);
    if (bitmap.initializedSize.Get() != bitmap.dataSize.Get())
      throw Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
    const std::uint64_t size = bitmap.dataSize.Get();
    if (bitmap.allocatedSize.Get() < size + 8) {
      GrowAllocation(resizer::kAttrBitmap, size + 8);
      // The size follows below, once the new bytes are zeroed.
      MftAttribute(resizer::kAttrBitmap).dataSize.Set(size);
    }
  }
  resizer::NTFSNonresAttr& bitmap = MftAttribute(resizer::kAttrBitmap);
  const std::uint64_t size = bitmap.dataSize.Get();
  // The new bytes lie in allocated clusters that may hold anything.
  for (std::uint64_t byte = size; byte < size + 8; ++byte) {
    std::uint32_t offset = 0;
    FileSystemDriver::Buffer buffer = BitmapSector(byte, offset);
    if (buffer.Data()[offset] == 0) continue;
    m_driver.OnWrite();
    buffer.MarkDirty();
    buffer.Data()[offset] = 0;
  }
  bitmap.dataSize.Set(size + 8);
  bitmap.initializedSize.Set(size + 8);
  Flush(0);
}

std::uint64_t Mft::AllocateRecord() {
  for (;;) {
    const std::uint64_t bits = BitmapBits();
    for (std::uint64_t n = std::max(m_cursor, kFirstFreeRecord); n < bits; ++n) {
      // A whole byte of set bits is passed in one step.
      if (n % 8 == 0 && bits - n >= 8) {
        std::uint32_t offset = 0;
        const FileSystemDriver::Buffer buffer = BitmapSector(n / 8, offset);
        if (buffer.Data()[offset] == 0xFF) {
          n += 7;
          continue;
        }
      }
      if (!RecordInUse(n)) {
        SetRecordBit(n, true);
        m_cursor = n + 1;
        return n;
      }
    }
    m_cursor = bits;
    // Record numbers are 32-bit values here: the bitmap stops there.
    if (bits + 64 > 0xFFFFFFFFull) throw Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL);
    GrowBitmap();
  }
}

void Mft::GrowData(std::uint64_t record) {
  const std::uint64_t size = (record + 1) * m_recordSize;
  {
    resizer::NTFSNonresAttr& data = MftAttribute(resizer::kAttrData);
    if (data.dataSize.Get() >= size) return;
    if (data.initializedSize.Get() != data.dataSize.Get())
      throw Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  }
  const std::uint64_t first = m_dataSize / m_recordSize;
  if (MftAttribute(resizer::kAttrData).allocatedSize.Get() < size) {
    GrowAllocation(resizer::kAttrData, size);
    // The new runs may lie in further extents.
    LoadRuns();
    m_dataSize = first * m_recordSize;
  }
  std::unique_ptr<unsigned char[]> zero(new (std::nothrow) unsigned char[m_recordSize]());
  if (!zero) throw Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  m_driver.OnWrite();
  for (std::uint64_t n = first; n <= record; ++n) {
    WriteSectors(RecordSectors(m_runs, n), zero.get());
    if (n < MirroredRecords()) MirrorFileRecord(n, zero.get());
  }
  resizer::NTFSNonresAttr& data = MftAttribute(resizer::kAttrData);
  data.dataSize.Set(size);
  data.initializedSize.Set(size);
  m_dataSize = size;
  Flush(0);
}

// --- creating and deleting ---

resizer::NTFSFileRecord* Mft::CreatePlain(resizer::NTFSFileReference& reference) {
  const std::uint64_t n = AllocateRecord();
  try {
    GrowData(n);
    std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[m_recordSize]);
    if (!bytes) throw Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
    // An open record is in use whatever its bit says.
    if (IsOpen(n)) return nullptr;
    ReadGeneralFileRecord(n, bytes.get());
    auto& record = *reinterpret_cast<resizer::NTFSFileRecord*>(bytes.get());
    // The bitmap said free, the record says in use: neither is trusted
    // with a new file, and the bit stays as it is.
    if (record.header.magic.Get() == resizer::kNTFSFileMagic &&
        (record.recordFlags.Get() & resizer::kRecordInUse) != 0)
      return nullptr;
    // Only a sequence number from a real FILE record is carried on.
    if (record.header.magic.Get() != resizer::kNTFSFileMagic) record.sequenceNumber.Set(0);
    BaseFileRecord::Initialize(record, m_recordSize);
    record.recordFlags.Set(resizer::kRecordInUse);
    Flush(n, record);
    Buffer& entry = m_buffers[n];
    entry.openCount = 1;
    entry.deletePending = false;
    entry.bytes = std::move(bytes);
    reference.recordLow.Set(static_cast<std::uint32_t>(n));
    reference.recordHigh.Set(static_cast<std::uint16_t>(n >> 32));
    reference.sequence.Set(record.sequenceNumber.Get());
    return &record;
  } catch (const Common::Error&) {
    try {
      SetRecordBit(n, false);
    } catch (const Common::Error&) {
      // The first failure is the one to report; a bit left set only wastes
      // a record.
    }
    throw;
  }
}

resizer::NTFSFileRecord* Mft::Create(resizer::NTFSFileReference& reference) { return CreatePlain(reference); }

resizer::NTFSFileRecord* Mft::Create(resizer::NTFSFileReference& reference, bool forMft) {
  if (m_spareBytes == nullptr) {
    if (m_spareBusy) throw Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL);
    m_spareBusy = true;
    try {
      resizer::NTFSFileReference spare{};
      resizer::NTFSFileRecord* bytes = nullptr;
      // A free bit over a record in use is skipped (its bit stays set).
      for (std::uint64_t tries = BitmapBits(); bytes == nullptr && tries != 0; --tries) bytes = CreatePlain(spare);
      if (bytes == nullptr) throw Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL);
      m_spareRecord = spare.recordLow.Get();
      m_spareBytes = bytes;
    } catch (const Common::Error&) {
      m_spareBusy = false;
      throw;
    }
    m_spareBusy = false;
  }
  if (!forMft) return CreatePlain(reference);
  // The MFT's own state after taking a spare record, not a byte of the volume.
  if (m_spareBytes == nullptr) File::ThrowCorrupted(COMMON_LOCATION, "MFT record", File::kSingle, "no spare record for the MFT's own extension");
  resizer::NTFSFileRecord* bytes = m_spareBytes;
  reference.recordLow.Set(static_cast<std::uint32_t>(m_spareRecord));
  reference.recordHigh.Set(0);
  reference.sequence.Set(bytes->sequenceNumber.Get());
  m_spareRecord = kNoSpare;
  m_spareBytes = nullptr;
  m_spareBusy = false;
  return bytes;
}

void Mft::Delete(std::uint64_t record, resizer::NTFSFileRecord& bytes) {
  if (record < kFirstUserRecord || (bytes.recordFlags.Get() & resizer::kRecordInUse) == 0) return;
  bytes.sequenceNumber.Set(static_cast<std::uint16_t>(bytes.sequenceNumber.Get() + 1));
  bytes.recordFlags.Set(static_cast<std::uint16_t>(bytes.recordFlags.Get() & ~resizer::kRecordInUse));
  Flush(record, bytes);
  FreeRecords(record, 1);
}

void Mft::Delete(const resizer::NTFSFileReference& reference) {
  const std::uint64_t record = reference.recordLow.Get();
  const auto found = m_buffers.find(record);
  if (found != m_buffers.end()) {
    found->second.deletePending = true;
    return;
  }
  if (record < kFirstUserRecord) return;
  if (record >= RecordCount()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", record, RecordByte(record), "past the MFT's %llu records", static_cast<unsigned long long>(RecordCount()));
  std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[m_recordSize]);
  if (!bytes) throw Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  ReadGeneralFileRecord(record, bytes.get());
  auto& head = *reinterpret_cast<resizer::NTFSFileRecord*>(bytes.get());
  try {
    ntfs::UnpatchRecord(head.header, resizer::kNTFSFileUsaOffset, m_recordSize, RecordByte(record));
  } catch (const Common::Error& error) {
    if (error.GetCode() != File::kCorrupted) throw;
    throw File::Within(error, "MFT record", record, RecordByte(record));
  }
  Delete(record, head);
}

void Mft::ReadMftFileRecord(unsigned char* out) {
  // Record 0 is read where the boot sector puts it, so that opening $MFT
  // never depends on $MFT itself.
  const unsigned int sectorSize = m_driver.SectorSize();
  const unsigned long long first = m_driver.MftLcn() * m_driver.SectorsPerCluster();
  for (unsigned int k = 0; k < m_driver.SectorsPerMftRecord(); ++k) {
    FileSystemDriver::Buffer sector = m_driver.GetBuffer(first + k, 1, false);
    std::memcpy(out + static_cast<std::size_t>(k) * sectorSize, sector.Data(), sectorSize);
  }
}

unsigned long long Mft::RecordByte(std::uint64_t record) const {
  // Record 0 is read before the runs are known; it lies at the MFT's start.
  if (record == 0) return static_cast<unsigned long long>(m_driver.MftLcn()) * m_driver.ClusterSize();
  const unsigned int perCluster = m_driver.SectorsPerCluster();
  if (perCluster == 0 || m_runs.empty()) return Common::kNoDamageOffset;
  const std::uint64_t fileSector = record * m_driver.SectorsPerMftRecord();
  const auto run = m_runs.find_for(fileSector / perCluster);
  if (run == m_runs.end() || run->IsSparse()) return Common::kNoDamageOffset;
  return ((run->lcn + (fileSector / perCluster - run->vcn)) * perCluster + fileSector % perCluster) *
         static_cast<unsigned long long>(m_driver.SectorSize());
}

std::uint64_t Mft::RecordSector(const RunList& runs, std::uint64_t record, unsigned int k) const {
  const unsigned int perCluster = m_driver.SectorsPerCluster();
  const std::uint64_t fileSector = record * m_driver.SectorsPerMftRecord() + k;
  const auto run = runs.find_for(fileSector / perCluster);
  if (run == runs.end() || run->IsSparse()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", record, RecordByte(record), "sector %u not stored", k);
  return (run->lcn + (fileSector / perCluster - run->vcn)) * perCluster + fileSector % perCluster;
}

void Mft::ReadGeneralFileRecord(std::uint64_t record, unsigned char* out) {
  const unsigned int sectorSize = m_driver.SectorSize();
  for (unsigned int k = 0; k < m_driver.SectorsPerMftRecord(); ++k) {
    FileSystemDriver::Buffer buffer = m_driver.GetBuffer(RecordSector(m_runs, record, k), 1, false);
    std::memcpy(out + static_cast<std::size_t>(k) * sectorSize, buffer.Data(), sectorSize);
  }
}

void Mft::WriteSectors(const std::vector<std::uint64_t>& sectors, const unsigned char* in) {
  // Every buffer is at hand before the first one changes, so a read error
  // cannot leave half a record in the cache. The buffers are read: one
  // left unfilled by a refused write would be served to the next reader.
  std::vector<FileSystemDriver::Buffer> buffers;
  buffers.reserve(sectors.size());
  for (const std::uint64_t sector : sectors) buffers.push_back(m_driver.GetBuffer(sector, 1, false));
  const unsigned int sectorSize = m_driver.SectorSize();
  for (std::size_t k = 0; k < buffers.size(); ++k) {
    buffers[k].MarkDirty();
    std::memcpy(buffers[k].Data(), in + k * sectorSize, sectorSize);
  }
}

void Mft::WriteMftFileRecord(const unsigned char* in) {
  const unsigned long long first = m_driver.MftLcn() * m_driver.SectorsPerCluster();
  std::vector<std::uint64_t> sectors;
  for (unsigned int k = 0; k < m_driver.SectorsPerMftRecord(); ++k) sectors.push_back(first + k);
  WriteSectors(sectors, in);
}

void Mft::WriteGeneralFileRecord(std::uint64_t record, const unsigned char* in) {
  if (record >= RecordCount()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", record, RecordByte(record), "past the MFT's %llu records", static_cast<unsigned long long>(RecordCount()));
  WriteSectors(RecordSectors(m_runs, record), in);
}

std::vector<std::uint64_t> Mft::RecordSectors(const RunList& runs, std::uint64_t record) const {
  std::vector<std::uint64_t> sectors;
  for (unsigned int k = 0; k < m_driver.SectorsPerMftRecord(); ++k) sectors.push_back(RecordSector(runs, record, k));
  return sectors;
}

void Mft::MirrorFileRecord(std::uint64_t record, const unsigned char* in) {
  resizer::NTFSFileRecord& mirror = Open(resizer::kRecordMFTMirr);
  struct Closer {
    Mft& mft;
    ~Closer() { mft.Close(resizer::kRecordMFTMirr); }
  } closer{*this};
  const resizer::NTFSAttrHeader* data = FindUnnamedAttribute(mirror, m_recordSize, resizer::kAttrData);
  if (data == nullptr || data->nonResident == 0) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 1, RecordByte(1), "no non-resident $DATA");
  const auto& non = reinterpret_cast<const resizer::NTFSNonresAttr&>(*data);
  if (non.startVcn.Get() != 0 || non.runsOffset.Get() >= data->attrLength.Get()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 1, RecordByte(1), "$DATA runs at %u", static_cast<unsigned int>(non.runsOffset.Get()));
  // A mirror too short for the record is as damaged as a missing one; the
  // records past its length in its last cluster are kept all the same.
  if (record < kMinimumMirroredRecords ? non.dataSize.Get() / m_recordSize <= record
                                       : non.allocatedSize.Get() / m_recordSize <= record)
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 1, RecordByte(1), "the mirror is too short for record %llu", static_cast<unsigned long long>(record));
  const RunList runs(reinterpret_cast<const unsigned char*>(data) + non.runsOffset.Get(),
                     data->attrLength.Get() - non.runsOffset.Get(), 0, non.lastVcn.Get(), m_driver.ClusterCount());
  WriteSectors(RecordSectors(runs, record), in);
}

std::uint64_t Mft::MirroredRecords() {
  if (m_mirroredRecords != 0) return m_mirroredRecords;
  resizer::NTFSFileRecord& mirror = Open(resizer::kRecordMFTMirr);
  struct Closer {
    Mft& mft;
    ~Closer() { mft.Close(resizer::kRecordMFTMirr); }
  } closer{*this};
  const resizer::NTFSAttrHeader* data = FindUnnamedAttribute(mirror, m_recordSize, resizer::kAttrData);
  if (data == nullptr || data->nonResident == 0) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 1, RecordByte(1), "no non-resident $DATA");
  const auto& non = reinterpret_cast<const resizer::NTFSNonresAttr&>(*data);
  // The mirror keeps its data length's worth of records, and the checkers
  // compare as many as one cluster holds (four at least), so a mirror whose
  // cluster holds more than its length says is kept whole. Fewer than four
  // is damage, found when the first of them is written.
  const std::uint64_t kept = non.dataSize.Get() / m_recordSize;
  const std::uint64_t room = non.allocatedSize.Get() / m_recordSize;
  const std::uint64_t perCluster = m_driver.ClusterSize() / m_recordSize;
  m_mirroredRecords = std::max({kMinimumMirroredRecords, kept, std::min(perCluster, room)});
  return m_mirroredRecords;
}

void Mft::Flush(std::uint64_t record) {
  const auto found = m_buffers.find(record);
  if (found == m_buffers.end() || found->second.deletePending) return;
  Flush(record, *reinterpret_cast<resizer::NTFSFileRecord*>(found->second.bytes.get()));
}

void Mft::Flush(std::uint64_t record, resizer::NTFSFileRecord& bytes) {
  // First, before the copy is taken: the log-file step may itself change
  // and write this record (the volume's dirty flag).
  m_driver.OnWrite();
  // The sequence goes onto a copy: a write that fails half-way must not
  // leave the caller's record in disk form.
  std::unique_ptr<unsigned char[]> copy(new (std::nothrow) unsigned char[m_recordSize]);
  if (!copy) throw Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  std::memcpy(copy.get(), &bytes, m_recordSize);
  auto& disk = *reinterpret_cast<resizer::NTFSFileRecord*>(copy.get());
  ntfs::PatchRecord(disk.header, m_recordSize, RecordByte(record));
  if (record == 0)
    WriteMftFileRecord(copy.get());
  else
    WriteGeneralFileRecord(record, copy.get());
  // The caller's record takes the new sequence number and the saved words,
  // as undoing the sequence on the written copy would give them.
  const std::uint32_t usa = disk.header.usaOffset.Get();
  std::memcpy(reinterpret_cast<unsigned char*>(&bytes) + usa, copy.get() + usa, 2u * disk.header.usaCount.Get());
  if (record >= kMinimumMirroredRecords && record >= MirroredRecords()) return;
  try {
    MirrorFileRecord(record, copy.get());
  } catch (const Common::Error& cause) {
    // The MFT copy is written; a mirror left behind would disagree with it
    // and the next check of the volume would find it.
    Common::Error failed(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
    failed.AddSuberror(cause);
    throw failed;
  }
}

resizer::NTFSFileRecord& Mft::Open(std::uint64_t record) {
  const auto found = m_buffers.find(record);
  if (found != m_buffers.end()) {
    ++found->second.openCount;
    return *reinterpret_cast<resizer::NTFSFileRecord*>(found->second.bytes.get());
  }
  if (record >= RecordCount()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", record, RecordByte(record), "past the MFT's %llu records", static_cast<unsigned long long>(RecordCount()));
  std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[m_recordSize]);
  if (!bytes) throw Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  ReadGeneralFileRecord(record, bytes.get());
  auto& head = *reinterpret_cast<resizer::NTFSFileRecord*>(bytes.get());
  try {
    ntfs::UnpatchRecord(head.header, resizer::kNTFSFileUsaOffset, m_recordSize, RecordByte(record));
  } catch (const Common::Error& error) {
    if (error.GetCode() != File::kCorrupted) throw;
    throw File::Within(error, "MFT record", record, RecordByte(record));
  }
  Buffer& entry = m_buffers[record];
  entry.openCount = 1;
  entry.bytes = std::move(bytes);
  return head;
}

void Mft::Close(const resizer::NTFSFileReference& reference) { Close(reference.recordLow.Get()); }

void Mft::Close(std::uint64_t record) {
  const auto found = m_buffers.find(record);
  // Record 0 stays for the MFT's life: its runs are the way to every other.
  if (found == m_buffers.end() || record == 0) return;
  if (--found->second.openCount != 0) return;
  // The buffer goes whatever the pending deletion answers.
  struct Eraser {
    std::map<std::uint64_t, Buffer>& buffers;
    std::map<std::uint64_t, Buffer>::iterator at;
    ~Eraser() { buffers.erase(at); }
  } eraser{m_buffers, found};
  if (found->second.deletePending)
    Delete(record, *reinterpret_cast<resizer::NTFSFileRecord*>(found->second.bytes.get()));
}

}  // namespace ntfs
