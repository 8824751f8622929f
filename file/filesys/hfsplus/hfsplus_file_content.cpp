#include "file/filesys/hfsplus/hfsplus_file_content.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace hfsplus {

namespace hfsplus_file_content_cpp { namespace {

[[noreturn]] void Fail(unsigned long long location, unsigned int code, const unsigned short* text) {
  throw Common::Error(location, code, text);
}
#define HFS_FAIL(code, text) hfsplus_file_content_cpp::Fail(COMMON_LOCATION, code, text)

} }  // namespace hfsplus_file_content_cpp

FileContent::FileContent(HFSPlusDriver* driver, const unsigned char* record) : m_driver(driver) {
  if (driver == nullptr || record == nullptr || Common::LoadBE16(record) != kFileRecord)
    ThrowCorrupted(COMMON_LOCATION, "catalog record", File::kSingle, "not a file record");
  tHFSPlusCatalogFile file{};
  std::memcpy(&file, record, sizeof file);
  m_id = file.fileID.Get();
  m_unit = driver->VolumeHeader().blockSize.Get();
  const unsigned int volumeBlocks = driver->VolumeHeader().totalBlocks.Get();
  DriverExtentList::CheckAgainstVolume(file.dataFork.extents.extent, 8, 0, volumeBlocks);
  DriverExtentList::CheckAgainstVolume(file.resourceFork.extents.extent, 8, 0, volumeBlocks);
  m_data.Add(file.dataFork.extents.extent, 8);
  if (m_data.TotalBlocks() < file.dataFork.totalBlocks.Get())
    driver->ExtentsFile().ExtentsForFile(m_id, ExtentsOverflowFile::kDataFork, m_data);
  m_resource.Add(file.resourceFork.extents.extent, 8);
  if (m_resource.TotalBlocks() < file.resourceFork.totalBlocks.Get())
    driver->ExtentsFile().ExtentsForFile(m_id, ExtentsOverflowFile::kResourceFork, m_resource);
  // A fork whose extents do not hold its size would read or write blocks
  // of other files.
  if (m_data.TotalBlocks() != file.dataFork.totalBlocks.Get() ||
      file.dataFork.logicalSize.Get() > static_cast<unsigned long long>(m_data.TotalBlocks()) * m_unit)
    ThrowCorrupted(COMMON_LOCATION, "CNID", m_id, "a data fork of %llu bytes in extents of %u blocks for a total of %u", static_cast<unsigned long long>(file.dataFork.logicalSize.Get()), m_data.TotalBlocks(), static_cast<unsigned int>(file.dataFork.totalBlocks.Get()));
}

const unsigned char* FileContent::GetRecord() {
  const unsigned char* record = m_driver->Catalog().FindByFileID(m_id);
  if (Common::LoadBE16(record) != kFileRecord) ThrowCorrupted(COMMON_LOCATION, "CNID", m_id, "no file record");
  return record;
}

unsigned long long FileContent::Size() {
  return Common::LoadBE64(GetRecord() + offsetof(tHFSPlusCatalogFile, dataFork));
}

unsigned long long FileContent::ResourcesSize() {
  return Common::LoadBE64(GetRecord() + offsetof(tHFSPlusCatalogFile, resourceFork));
}

void FileContent::RequireWritable() const {
  if (m_driver->IsReadOnly()) HFS_FAIL(File::kReadOnly, TEXT_FILE_READONLY);
}

tHFSPlusCatalogFile FileContent::CopyRecord() {
  tHFSPlusCatalogFile record{};
  std::memcpy(&record, GetRecord(), sizeof record);
  return record;
}

void FileContent::Store(const tHFSPlusCatalogFile& record) {
  m_driver->Catalog().UpdateRecordFor(m_id, record);
  m_recordChanged = true;
}

// ---- areas ----

SectorArea FileContent::AreaInSectorsFor(const BlockArea& area) const {
  if (area.IsEmpty()) return {};
  const unsigned long long s = m_unit / m_driver->GetSectorSize();
  return SectorArea(area.First() * s, (static_cast<unsigned long long>(area.Last()) + 1) * s - 1);
}

SectorArea FileContent::AreaByOffset(unsigned long long offset, const DriverExtentList& list) const {
  if (offset >= static_cast<unsigned long long>(list.TotalBlocks()) * m_unit) ThrowCorrupted(COMMON_LOCATION, "CNID", m_id, "offset %llu past its %u blocks", offset, list.TotalBlocks());
  const BlockArea part = list.ExtractExtentPartByBlockIndex(static_cast<unsigned int>(offset / m_unit));
  const SectorArea sectors = AreaInSectorsFor(part);
  if (part.IsEmpty() || sectors.IsEmpty()) ThrowCorrupted(COMMON_LOCATION, "CNID", m_id, "offset %llu in no extent", offset);
  const unsigned long long skip = (offset % m_unit) / m_driver->GetSectorSize();
  return SectorArea(sectors.First() + skip, sectors.Last());
}

SectorArea FileContent::BufferedAreaFor(unsigned long long offset, const DriverExtentList& list) const {
  if (offset >= static_cast<unsigned long long>(list.TotalBlocks()) * m_unit) ThrowCorrupted(COMMON_LOCATION, "CNID", m_id, "offset %llu past its %u blocks", offset, list.TotalBlocks());
  const BlockArea part = list.ExtractExtentPartByBlockIndex(static_cast<unsigned int>(offset / m_unit));
  if (part.IsEmpty()) ThrowCorrupted(COMMON_LOCATION, "CNID", m_id, "offset %llu in no extent", offset);
  const SectorArea sectors = AreaInSectorsFor(BlockArea(part.First(), part.First()));
  if (sectors.IsEmpty()) ThrowCorrupted(COMMON_LOCATION, "CNID", m_id, "block %u without sectors", part.First());
  return sectors;
}

unsigned long long FileContent::Transfer(unsigned char* out, const unsigned char* in, unsigned long long offset,
                                         unsigned long long count) {
  unsigned long long done = 0;
  while (done < count) {
    const unsigned long long at = offset + done;
    if (at >= static_cast<unsigned long long>(m_data.TotalBlocks()) * m_unit) break;
    const BlockArea part = m_data.ExtractExtentPartByBlockIndex(static_cast<unsigned int>(at / m_unit));
    if (part.IsEmpty()) break;
    const unsigned long long inUnit = at % m_unit;
    // One block at a time, as the cache holds it.
    const unsigned long long n = std::min(count - done, m_unit - inUnit);
    const SectorArea block = AreaInSectorsFor(BlockArea(part.First(), part.First()));
    if (out != nullptr) {
      m_driver->CopyFromVolume(out + done, block.First(), inUnit, n);
    } else {
      static const unsigned char kNothing = 0;
      if (in != nullptr)
        m_driver->CopyToVolume(in + done, block.First(), inUnit, n);
      else
        m_driver->CopyToVolume(&kNothing, block.First(), inUnit, 0, n);
      PrepareForFlush(block);
    }
    done += n;
  }
  return done;
}

// ---- file operations ----

void FileContent::Read(void* buffer, long long offset, unsigned long count, unsigned long& done) {
  if (buffer == nullptr) HFS_FAIL(File::kReadError, TEXT_FILE_READ_ERROR);
  done = 0;
  const unsigned long long size = Size();
  if (offset < 0 || static_cast<unsigned long long>(offset) >= size || count == 0) return;
  const unsigned long long limit = std::min<unsigned long long>(count, size - static_cast<unsigned long long>(offset));
  done = static_cast<unsigned long>(
      Transfer(static_cast<unsigned char*>(buffer), nullptr, static_cast<unsigned long long>(offset), limit));
}

void FileContent::Write(const void* buffer, long long offset, unsigned long count, unsigned long& done) {
  RequireWritable();
  SetAccessDate();
  tHFSPlusCatalogFile record = CopyRecord();
  if ((record.flags.Get() & kLockedFlag) != 0) HFS_FAIL(File::kLockError, TEXT_FILE_LOCK_ERROR);
  if (count == 0) return;
  if (buffer == nullptr || offset < 0) HFS_FAIL(File::kWriteError, TEXT_FILE_WRITE_ERROR);
  const unsigned long long end = static_cast<unsigned long long>(offset) + count;
  if (end > Size()) Truncate(static_cast<long long>(end));
  if (done >= count) return;
  done += static_cast<unsigned long>(Transfer(nullptr, static_cast<const unsigned char*>(buffer) + done,
                                              static_cast<unsigned long long>(offset) + done, count - done));
  record = CopyRecord();
  record.contentModDate.Set(HFSPlusDates::CurrentGMT());
  Store(record);
}

void FileContent::Truncate(long long size) {
  RequireWritable();
  SetAccessDate();
  tHFSPlusCatalogFile record = CopyRecord();
  if ((record.flags.Get() & kLockedFlag) != 0) HFS_FAIL(File::kLockError, TEXT_FILE_LOCK_ERROR);
  const unsigned long long old = record.dataFork.logicalSize.Get();
  if (size >= 0 && static_cast<unsigned long long>(size) == old) return;
  if (size < 0) HFS_FAIL(File::kWriteError, TEXT_FILE_WRITE_ERROR);
  const unsigned long long z = static_cast<unsigned long long>(size);
  const unsigned long long newBlocks = (z + m_unit - 1) / m_unit;
  const unsigned long long oldBlocks = (old + m_unit - 1) / m_unit;
  AllocationFile& allocation = m_driver->Allocation();
  if (z < old) {
    if (newBlocks != oldBlocks) {
      if (oldBlocks - newBlocks > m_data.TotalBlocks()) HFS_FAIL(File::kWriteError, TEXT_FILE_WRITE_ERROR);
      DriverExtentList cut;
      m_data.Shrink(static_cast<unsigned int>(m_data.TotalBlocks() - (oldBlocks - newBlocks)), cut);
      if (cut.ExtentCount() == 0) HFS_FAIL(File::kWriteError, TEXT_FILE_WRITE_ERROR);
      allocation.Free(cut);
      m_dataExtentsChanged = true;
    }
  } else {
    if (newBlocks != oldBlocks) {
      // A size the volume cannot hold, or more blocks than are free, is a
      // full disk before anything changes (the count never passes 32 bits).
      const unsigned long long more = newBlocks - oldBlocks;
      if (newBlocks > m_driver->VolumeHeader().totalBlocks.Get() || more > allocation.FreeBits())
        HFS_FAIL(File::kDiskFull, TEXT_FILE_DISK_FULL);
      if (!allocation.Allocate(m_id, static_cast<unsigned int>(more), m_data)) {
        if (old == 0 || m_data.TotalBlocks() == 0) HFS_FAIL(File::kDiskFull, TEXT_FILE_DISK_FULL);
        DriverExtentList moved;
        moved = allocation.DefragmentAndAllocate(m_id, static_cast<unsigned int>(more), m_data);
        if (moved.ExtentCount() == 0) HFS_FAIL(File::kDiskFull, TEXT_FILE_DISK_FULL);
        Move(m_data, moved);
        m_data = moved;
      }
      m_dataExtentsChanged = true;
    }
    // The bytes between the old end and the new one read as zeros.
    Transfer(nullptr, nullptr, old, z - old);
  }
  record = CopyRecord();
  record.dataFork.logicalSize.Set(z);
  record.dataFork.totalBlocks.Set(m_data.TotalBlocks());
  record.contentModDate.Set(HFSPlusDates::CurrentGMT());
  record.attributeModDate.Set(HFSPlusDates::CurrentGMT());
  Store(record);
}

void FileContent::Move(const DriverExtentList& from, const DriverExtentList& to) {
  RequireWritable();
  if (from.ExtentCount() == 0 || to.ExtentCount() == 0 || to.TotalBlocks() < from.TotalBlocks())
    HFS_FAIL(File::kWriteError, TEXT_FILE_WRITE_ERROR);
  for (unsigned int k = 0; k < from.TotalBlocks(); ++k) {
    const unsigned long long offset = static_cast<unsigned long long>(k) * m_unit;
    const SectorArea p = BufferedAreaFor(offset, from);
    const SectorArea q = BufferedAreaFor(offset, to);
    if (p.IsEmpty() || q.IsEmpty() || p.First() == q.First() || p.Length() != q.Length())
      HFS_FAIL(File::kWriteError, TEXT_FILE_WRITE_ERROR);
    // The driver drops a cached copy of the destination before it re-keys
    // the source block onto it.
    m_driver->MoveUnit(p.First(), q.First());
    PrepareForFlush(q);
  }
  m_recordChanged = true;
}

unsigned long long FileContent::GetSector(long long offset) {
  if (offset < 0 || static_cast<unsigned long long>(offset) >= Size()) HFS_FAIL(File::kSeekError, TEXT_FILE_SEEK_ERROR);
  return AreaByOffset(static_cast<unsigned long long>(offset), m_data).First();
}

unsigned char* FileContent::GetAllocationMap(long long offset, long long count) {
  const unsigned long long size = Size();
  if (count <= 0 || offset < 0 || static_cast<unsigned long long>(offset) >= size)
    HFS_FAIL(File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  const unsigned long long from = static_cast<unsigned long long>(offset);
  const unsigned long long end = std::min(size, from + static_cast<unsigned long long>(count));
  std::vector<std::pair<unsigned long long, unsigned long long>> ranges;
  for (unsigned long long q = from; q < end;) {
    const BlockArea part = m_data.ExtractExtentPartByBlockIndex(static_cast<unsigned int>(q / m_unit));
    if (part.IsEmpty()) ThrowCorrupted(COMMON_LOCATION, "CNID", m_id, "offset %llu in no extent", q);
    const unsigned long long extentEnd = (q / m_unit + part.Length()) * m_unit;
    const unsigned long long stop = std::min(extentEnd, end);
    ranges.emplace_back(q, stop - q);
    q = stop;
  }
  const std::size_t bytes = ranges.empty() ? 24 : 8 + 16 * ranges.size();
  auto* out = new unsigned char[bytes]();
  const unsigned long long n = ranges.size();
  std::memcpy(out, &n, 8);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const long long at = static_cast<long long>(ranges[i].first);
    const long long length = static_cast<long long>(ranges[i].second);
    std::memcpy(out + 8 + 16 * i, &at, 8);
    std::memcpy(out + 16 + 16 * i, &length, 8);
  }
  return out;
}

void FileContent::Flush() {
  if (!m_recordChanged) return;
  tHFSPlusCatalogFile record = CopyRecord();
  if (m_driver->IsReadOnly()) {
    m_recordChanged = false;
    return;
  }
  InternalFlush();
  if (m_dataExtentsChanged) {
    ExtentsOverflowFile& overflow = m_driver->ExtentsFile();
    const unsigned int groups = (m_data.ExtentCount() + 7) / 8;
    // The new records' nodes are secured before the old records go, so a
    // full volume cannot leave the fork without its layout.
    if (groups > 1) overflow.SecureNodesFor(groups - 1);
    overflow.DeleteAllExtentRecordsForFileId(m_id, ExtentsOverflowFile::kDataFork);
    if (m_data.ExtentCount() == 0) {
      record.dataFork.logicalSize.Set(0);
      record.dataFork.totalBlocks.Set(0);
      std::memset(&record.dataFork.extents, 0, sizeof record.dataFork.extents);
    } else {
      record.dataFork.totalBlocks.Set(m_data.TotalBlocks());
      record.dataFork.extents = m_data.ExtentRecordByIndex(0);
      for (unsigned int g = 1; g < groups; ++g)
        overflow.AddExtentRecordForFileId(m_id, m_data.CalculateStartBlockForRecord(g), m_data.ExtentRecordByIndex(g));
    }
    m_dataExtentsChanged = false;
  }
  m_driver->Catalog().UpdateRecordFor(m_id, record);
  m_recordChanged = false;
}

// ---- record setters ----

void FileContent::SetTime(long long modification, long long creation, long long access) {
  RequireWritable();
  tHFSPlusCatalogFile record = CopyRecord();
  record.contentModDate.Set(HFSPlusDates::ConvertToGMT(modification));
  record.createDate.Set(HFSPlusDates::ConvertToGMT(creation));
  record.accessDate.Set(HFSPlusDates::ConvertToGMT(access));
  record.attributeModDate.Set(HFSPlusDates::CurrentGMT());
  Store(record);
}

void FileContent::SetUnixOwner(unsigned int owner, unsigned int group) {
  RequireWritable();
  tHFSPlusCatalogFile record = CopyRecord();
  record.permissions.ownerID.Set(owner);
  record.permissions.groupID.Set(group);
  record.accessDate.Set(HFSPlusDates::CurrentGMT());
  record.attributeModDate.Set(HFSPlusDates::CurrentGMT());
  Store(record);
}

void FileContent::SetUnixPermissions(unsigned int mode) {
  RequireWritable();
  tHFSPlusCatalogFile record = CopyRecord();
  const unsigned int old = record.permissions.fileMode.Get();
  record.permissions.fileMode.Set(static_cast<std::uint16_t>((old & 0xF000u) | (mode & 0x0FFFu)));
  record.accessDate.Set(HFSPlusDates::CurrentGMT());
  record.attributeModDate.Set(HFSPlusDates::CurrentGMT());
  Store(record);
}

void FileContent::SetRawSecurity(const void* data, unsigned int length) {
  RequireWritable();
  if (data == nullptr || length != sizeof(tHFSPlusBSDInfo)) ThrowCorrupted(COMMON_LOCATION, "CNID", m_id, "BSD info of %u bytes", length);
  tHFSPlusCatalogFile record = CopyRecord();
  tHFSPlusBSDInfo given{};
  std::memcpy(&given, data, sizeof given);
  const unsigned int type = record.permissions.fileMode.Get() & 0xF000u;
  const std::uint32_t special = record.permissions.special.Get();
  record.permissions = given;
  record.permissions.fileMode.Set(static_cast<std::uint16_t>(type | (given.fileMode.Get() & 0x0FFFu)));
  record.permissions.special.Set(special);
  record.accessDate.Set(HFSPlusDates::CurrentGMT());
  record.attributeModDate.Set(HFSPlusDates::CurrentGMT());
  Store(record);
}

void FileContent::SetAccessDate() {
  RequireWritable();
  tHFSPlusCatalogFile record = CopyRecord();
  record.accessDate.Set(HFSPlusDates::CurrentGMT());
  m_driver->Catalog().UpdateRecordFor(m_id, record);
}

void FileContent::PrepareForFlush(const SectorArea& area) {
  RequireWritable();
  if ((Common::LoadBE16(GetRecord() + 2) & kLockedFlag) != 0) HFS_FAIL(File::kLockError, TEXT_FILE_LOCK_ERROR);
  if (!area.IsEmpty()) m_areasToFlush.insert(area);
}

void FileContent::InternalFlush() {
  if (m_areasToFlush.empty()) return;
  m_driver->FlushBuffersFor(m_areasToFlush);
}

}  // namespace hfsplus
