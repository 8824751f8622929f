#include "file/filesys/ntfs/ntfs_mft.h"

#include <cstring>
#include <new>
#include <vector>

#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_driver.h"

namespace ntfs {

namespace {

[[noreturn]] void ThrowCorrupted(unsigned long long location) {
  throw Common::Error(location, File::kCorrupted, TEXT_FILE_CORRUPTED);
}

}  // namespace

void UnpatchRecord(resizer::NTFSStructHeader& record, std::uint32_t minimumOffset, std::uint32_t bytes) {
  if (!resizer::UnpatchRecord(record, minimumOffset, bytes)) ThrowCorrupted(COMMON_LOCATION);
}

void PatchRecord(resizer::NTFSStructHeader& record, std::uint32_t bytes) {
  if (!resizer::PatchRecord(record, bytes)) ThrowCorrupted(COMMON_LOCATION);
}

bool UnpackStructure(resizer::NTFSStructHeader& record, std::uint32_t bytes, std::uint32_t minimumOffset) {
  return resizer::UnpatchRecord(record, minimumOffset, bytes);
}

bool PackStructure(resizer::NTFSStructHeader& record, std::uint32_t bytes) {
  if (record.usaOffset.Get() < 8 || record.usaCount.Get() == 0) return false;
  return resizer::PatchRecord(record, bytes);
}

const resizer::NTFSAttrHeader* FindUnnamedAttribute(const resizer::NTFSFileRecord& record, std::uint32_t recordSize,
                                                    std::uint32_t type) {
  const auto* base = reinterpret_cast<const unsigned char*>(&record);
  const std::uint32_t used = std::min(record.bytesInUse.Get(), recordSize);
  std::uint32_t at = record.attrOffset.Get();
  for (;;) {
    if (at > used || used - at < 4) ThrowCorrupted(COMMON_LOCATION);
    const auto& attr = *reinterpret_cast<const resizer::NTFSAttrHeader*>(base + at);
    if (attr.attrType.Get() == resizer::kAttrEnd) return nullptr;
    if (used - at < sizeof(resizer::NTFSResidentAttr)) ThrowCorrupted(COMMON_LOCATION);
    const std::uint32_t length = attr.attrLength.Get();
    if (length < sizeof(resizer::NTFSResidentAttr) || length % 8 != 0 || length > used - at ||
        !resizer::CheckAttributeHeader(attr))
      ThrowCorrupted(COMMON_LOCATION);
    if (attr.attrType.Get() == type && attr.nameLength == 0) return &attr;
    at += length;
  }
}

Mft::Mft(NTFSDriver& driver) : m_driver(driver), m_recordSize(driver.MftRecordSize()) {
  std::unique_ptr<unsigned char[]> zero(new (std::nothrow) unsigned char[m_recordSize]);
  if (!zero) throw Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  ReadMftFileRecord(zero.get());
  auto& record = *reinterpret_cast<resizer::NTFSFileRecord*>(zero.get());
  ntfs::UnpatchRecord(record.header, resizer::kNTFSFileUsaOffset, m_recordSize);
  if (record.header.magic.Get() != resizer::kNTFSFileMagic) ThrowCorrupted(COMMON_LOCATION);
  const resizer::NTFSAttrHeader* data = FindUnnamedAttribute(record, m_recordSize, resizer::kAttrData);
  if (data == nullptr || data->nonResident == 0) ThrowCorrupted(COMMON_LOCATION);
  const auto& non = reinterpret_cast<const resizer::NTFSNonresAttr&>(*data);
  if (non.startVcn.Get() != 0) ThrowCorrupted(COMMON_LOCATION);
  m_runs = RunList(reinterpret_cast<const unsigned char*>(data) + non.runsOffset.Get(),
                   data->attrLength.Get() - non.runsOffset.Get(), 0, non.lastVcn.Get(), driver.ClusterCount());
  m_dataSize = non.dataSize.Get();
  // The first records must lie in the base extent, record 0 at its start.
  if (m_runs.empty() || m_runs[0].IsSparse() || m_runs[0].lcn != driver.MftLcn()) ThrowCorrupted(COMMON_LOCATION);
  Buffer& entry = m_buffers[0];
  entry.bytes = std::move(zero);
}

Mft::~Mft() = default;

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

std::uint64_t Mft::RecordSector(const RunList& runs, std::uint64_t record, unsigned int k) const {
  const unsigned int perCluster = m_driver.SectorsPerCluster();
  const std::uint64_t fileSector = record * m_driver.SectorsPerMftRecord() + k;
  const auto run = runs.find_for(fileSector / perCluster);
  if (run == runs.end() || run->IsSparse()) ThrowCorrupted(COMMON_LOCATION);
  return (run->lcn + (fileSector / perCluster - run->vcn)) * perCluster + fileSector % perCluster;
}

void Mft::ReadGeneralFileRecord(std::uint64_t record, unsigned char* out) {
  const unsigned int sectorSize = m_driver.SectorSize();
  for (unsigned int k = 0; k < m_driver.SectorsPerMftRecord(); ++k) {
    FileSystemDriver::Buffer buffer = m_driver.GetBuffer(RecordSector(m_runs, record, k), 1, false);
    std::memcpy(out + static_cast<std::size_t>(k) * sectorSize, buffer.Data(), sectorSize);
  }
}

void Mft::WriteSector(std::uint64_t sector, const unsigned char* in) {
  // The sector is read first: a buffer left unfilled by a refused write
  // would be served to the next reader.
  FileSystemDriver::Buffer buffer = m_driver.GetBuffer(sector, 1, false);
  buffer.MarkDirty();
  std::memcpy(buffer.Data(), in, m_driver.SectorSize());
}

void Mft::WriteMftFileRecord(const unsigned char* in) {
  const unsigned int sectorSize = m_driver.SectorSize();
  const unsigned long long first = m_driver.MftLcn() * m_driver.SectorsPerCluster();
  for (unsigned int k = 0; k < m_driver.SectorsPerMftRecord(); ++k)
    WriteSector(first + k, in + static_cast<std::size_t>(k) * sectorSize);
}

void Mft::WriteGeneralFileRecord(std::uint64_t record, const unsigned char* in) {
  if (record >= RecordCount()) ThrowCorrupted(COMMON_LOCATION);
  const unsigned int sectorSize = m_driver.SectorSize();
  // Every sector is mapped before the first one changes.
  std::vector<std::uint64_t> sectors;
  for (unsigned int k = 0; k < m_driver.SectorsPerMftRecord(); ++k) sectors.push_back(RecordSector(m_runs, record, k));
  for (unsigned int k = 0; k < sectors.size(); ++k)
    WriteSector(sectors[k], in + static_cast<std::size_t>(k) * sectorSize);
}

void Mft::MirrorFileRecord(std::uint64_t record, const unsigned char* in) {
  resizer::NTFSFileRecord& mirror = Open(resizer::kRecordMFTMirr);
  struct Closer {
    Mft& mft;
    ~Closer() { mft.Close(resizer::kRecordMFTMirr); }
  } closer{*this};
  const resizer::NTFSAttrHeader* data = FindUnnamedAttribute(mirror, m_recordSize, resizer::kAttrData);
  if (data == nullptr || data->nonResident == 0) ThrowCorrupted(COMMON_LOCATION);
  const auto& non = reinterpret_cast<const resizer::NTFSNonresAttr&>(*data);
  if (non.startVcn.Get() != 0 || non.runsOffset.Get() >= data->attrLength.Get()) ThrowCorrupted(COMMON_LOCATION);
  // A mirror too short for the record is as damaged as a missing one.
  if (non.dataSize.Get() / m_recordSize <= record) ThrowCorrupted(COMMON_LOCATION);
  const RunList runs(reinterpret_cast<const unsigned char*>(data) + non.runsOffset.Get(),
                     data->attrLength.Get() - non.runsOffset.Get(), 0, non.lastVcn.Get(), m_driver.ClusterCount());
  const unsigned int sectorSize = m_driver.SectorSize();
  std::vector<std::uint64_t> sectors;
  for (unsigned int k = 0; k < m_driver.SectorsPerMftRecord(); ++k) sectors.push_back(RecordSector(runs, record, k));
  for (unsigned int k = 0; k < sectors.size(); ++k)
    WriteSector(sectors[k], in + static_cast<std::size_t>(k) * sectorSize);
}

void Mft::Flush(std::uint64_t record) {
  const auto found = m_buffers.find(record);
  if (found == m_buffers.end() || found->second.deletePending) return;
  Flush(record, *reinterpret_cast<resizer::NTFSFileRecord*>(found->second.bytes.get()));
}

void Mft::Flush(std::uint64_t record, resizer::NTFSFileRecord& bytes) {
  // The sequence goes onto a copy: a write that fails half-way must not
  // leave the caller's record in disk form.
  std::unique_ptr<unsigned char[]> copy(new (std::nothrow) unsigned char[m_recordSize]);
  if (!copy) throw Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  std::memcpy(copy.get(), &bytes, m_recordSize);
  auto& disk = *reinterpret_cast<resizer::NTFSFileRecord*>(copy.get());
  ntfs::PatchRecord(disk.header, m_recordSize);
  m_driver.OnWrite();
  if (record == 0)
    WriteMftFileRecord(copy.get());
  else
    WriteGeneralFileRecord(record, copy.get());
  // The caller's record takes the new sequence number and the saved words,
  // as undoing the sequence on the written copy would give them.
  const std::uint32_t usa = disk.header.usaOffset.Get();
  std::memcpy(reinterpret_cast<unsigned char*>(&bytes) + usa, copy.get() + usa, 2u * disk.header.usaCount.Get());
  if (record > resizer::kRecordVolume) return;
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
  if (record >= RecordCount()) ThrowCorrupted(COMMON_LOCATION);
  std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[m_recordSize]);
  if (!bytes) throw Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  ReadGeneralFileRecord(record, bytes.get());
  auto& head = *reinterpret_cast<resizer::NTFSFileRecord*>(bytes.get());
  ntfs::UnpatchRecord(head.header, resizer::kNTFSFileUsaOffset, m_recordSize);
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
  if (--found->second.openCount == 0) m_buffers.erase(found);
}

}  // namespace ntfs
