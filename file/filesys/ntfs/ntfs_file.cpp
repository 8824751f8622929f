// NTFSFile: the unnamed data stream of one file for the driver framework.
// Large transfers split into a cached head, a body that bypasses the block
// cache and a cached tail; sizes and times reach the standard information
// and every name at Flush and Truncate.

#include <algorithm>
#include <cstring>

#include "common/error.h"
#include "common/int_math.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/driver_ioctl.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_backup.h"
#include "file/filesys/ntfs/ntfs_objects.h"

namespace ntfs {

namespace ntfs_file_cpp { namespace {

[[noreturn]] void ThrowCode(unsigned long long location, unsigned int code) {
  throw Common::Error(location, code, File::ErrorText(code));
}

constexpr unsigned long long kIoctlReadAllStreams = IoctlCode("IBSI");

bool Aligned(const void* p, std::uint64_t unit) { return reinterpret_cast<std::uintptr_t>(p) % unit == 0; }

} }  // namespace ntfs_file_cpp

NTFSFile::NTFSFile(NTFSDirectory* parent, std::uint64_t record)
    : FileObject(parent), NTFSFileObject(*static_cast<NTFSDriver*>(parent->Driver()), record) {
  m_ntfs->OnOpenFile(FileReference(), this);
}

NTFSFile::NTFSFile(NTFSDirectory* parent, const std::u16string& name)
    : FileObject(parent), NTFSFileObject(*static_cast<NTFSDriver*>(parent->Driver()), *parent, name, false) {
  BaseFileRecordImpl& record = *m_record;
  try {
    m_data = attribute_t(record.Insert(resizer::kAttrData, nullptr, 0, true), attribute_eliminator_t{&record});
    if (!m_data) ntfs_file_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
    record.Flush();
  } catch (...) {
    // The name is in place already; a file without data is damage, so
    // the name goes again and the record with it.
    try {
      parent->Remove(parent->FindFile(name));
    } catch (const Common::Error&) {
    }
    throw;
  }
  m_ntfs->OnOpenFile(FileReference(), this);
}

NTFSFile::~NTFSFile() {
  m_ntfs->OnCloseFile(FileReference());
  m_data.reset();
}

std::uint64_t NTFSFile::InitializeData() {
  if (!m_data) {
    m_data = attribute_t(m_record->Find(resizer::kAttrData, nullptr, 0), attribute_eliminator_t{m_record.get()});
    if (!m_data) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record->Reference().recordLow.Get(), m_record->RecordByte(), "no unnamed $DATA");
  }
  return m_data->Size();
}

long long NTFSFile::Size() { return static_cast<long long>(InitializeData()); }

unsigned long long NTFSFile::GetSector(long long offset) {
  InitializeData();
  if (offset < 0) ntfs_file_cpp::ThrowCode(COMMON_LOCATION, File::kEof);
  return m_data->GetSector(static_cast<std::uint64_t>(offset));
}

void NTFSFile::Read(void* buffer, long long offset, unsigned long size, unsigned long& done) {
  done = 0;
  const std::uint64_t length = InitializeData();
  if (offset < 0) ntfs_file_cpp::ThrowCode(COMMON_LOCATION, File::kEof);
  const auto from = static_cast<std::uint64_t>(offset);
  if (from >= length) return;
  const std::uint64_t n = std::min<std::uint64_t>(size, length - from);
  if (n == 0) return;
  auto* out = static_cast<unsigned char*>(buffer);
  const std::uint64_t sector = m_ntfs->SectorSize();
  const std::uint64_t cluster = m_ntfs->ClusterSize();
  const std::uint64_t a = Common::RoundUp(from, sector);
  const std::uint64_t head = a - from;
  if (head > n) {
    done = static_cast<unsigned long>(m_data->Read(from, n, out));
    return;
  }
  const std::uint64_t e = from + n;
  std::uint64_t b = Common::RoundDown(e, sector);
  if (ntfs_file_cpp::Aligned(out + head, sector) && e % sector != 0) b = Common::RoundDown(e, cluster);
  // The uncached body needs an aligned destination.
  if (a >= b || !ntfs_file_cpp::Aligned(out + head, sector)) {
    done = static_cast<unsigned long>(m_data->Read(from, n, out));
    return;
  }
  std::uint64_t total = 0;
  if (head > 0) {
    total = m_data->Read(from, head, out);
    if (total < head) {
      done = static_cast<unsigned long>(total);
      return;
    }
  }
  total += m_data->ReadNoCache(a, b - a, out + head);
  if (total < head + (b - a) || e == b) {
    done = static_cast<unsigned long>(total);
    return;
  }
  total += m_data->Read(b, n - (b - from), out + (b - from));
  done = static_cast<unsigned long>(total);
}

void NTFSFile::Write(const void* buffer, long long offset, unsigned long size, unsigned long& done) {
  done = 0;
  InitializeData();
  if (offset < 0) ntfs_file_cpp::ThrowCode(COMMON_LOCATION, File::kSeekError);
  if (size == 0) return;
  // A write past the end fills the gap with zeros first. When none of the
  // caller's bytes fit after it, the gap goes again with its clusters: a
  // write that stores nothing leaves the file as long as it was and the
  // volume its free space.
  const std::uint64_t before = m_data->Size();
  try {
    WriteParts(buffer, static_cast<std::uint64_t>(offset), size, done);
  } catch (const Common::Error&) {
    if (done == 0 && m_data->Size() > before) m_data->SetSize(before, false);
    throw;
  }
  if (done == 0 && m_data->Size() > before) m_data->SetSize(before, false);
}

void NTFSFile::WriteParts(const void* buffer, std::uint64_t from, unsigned long size, unsigned long& done) {
  const auto* in = static_cast<const unsigned char*>(buffer);
  const std::uint64_t sector = m_ntfs->SectorSize();
  const std::uint64_t cluster = m_ntfs->ClusterSize();
  const std::uint64_t a = Common::RoundUp(from, sector);
  const std::uint64_t head = a - from;
  if (!ntfs_file_cpp::Aligned(in + head, sector)) {
    done = static_cast<unsigned long>(m_data->Write(from, size, in));
    return;
  }
  const std::uint64_t e = from + size;
  const std::uint64_t b = e % sector == 0 ? e : Common::RoundDown(e, cluster);
  if (a >= b) {
    done = static_cast<unsigned long>(m_data->Write(from, size, in));
    return;
  }
  std::uint64_t total = 0;
  if (head > 0) {
    total = m_data->Write(from, head, in);
    if (total < head) {
      done = static_cast<unsigned long>(total);
      return;
    }
  }
  total += m_data->WriteNoCache(a, b - a, in + head);
  if (total < head + (b - a) || e == b) {
    done = static_cast<unsigned long>(total);
    return;
  }
  total += m_data->Write(b, size - (b - from), in + (b - from));
  done = static_cast<unsigned long>(total);
}

void NTFSFile::StampSizes() {
  const std::uint64_t now = NtfsNow();
  const std::uint64_t dataSize = m_data->Size();
  const std::uint64_t allocated = m_data->SizeOnDisk();
  std_info_t info;
  info.modification = &now;
  info.access = &now;
  info.dataSize = &dataSize;
  info.allocatedSize = &allocated;
  SetStdInfo(info, true);
  SetFileNameInfo(info, true);
}

void NTFSFile::Truncate(long long size) {
  if (size < 0) ntfs_file_cpp::ThrowCode(COMMON_LOCATION, File::kSeekError);
  const std::uint64_t before = InitializeData();
  const auto wanted = static_cast<std::uint64_t>(size);
  if (wanted == before) return;
  // A value grows as far as the volume has room; a size it did not reach
  // is a full volume, and the file keeps the size it had.
  if (m_data->SetSize(wanted, true) < wanted) {
    m_data->SetSize(before, false);
    m_record->Flush();
    ntfs_file_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  }
  m_record->Flush();
  StampSizes();
}

void NTFSFile::Flush() {
  InitializeData();
  StampSizes();
}

void NTFSFile::SetTime(long long modification, long long creation, long long access) {
  InitializeData();
  NTFSFileObject::SetTime(resizer::NTFSTimeFromMilliseconds(modification),
                          resizer::NTFSTimeFromMilliseconds(creation), resizer::NTFSTimeFromMilliseconds(access));
}

void NTFSFile::IOCTL(ioctl_argument& request) {
  if (request.code == ntfs_file_cpp::kIoctlReadAllStreams) {
    m_record->ReadAllAttributesToNull();
    return;
  }
  FileObject::IOCTL(request);
}

unsigned char* NTFSFile::GetAllocationMap(long long offset, long long length) {
  InitializeData();
  if (offset < 0 || length < 0) ntfs_file_cpp::ThrowCode(COMMON_LOCATION, File::kSeekError);
  AllocationMap map;
  m_data->GetAllocationMap(static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length), map);
  auto* block = new unsigned char[8 + 16 * map.size()];
  const std::uint64_t count = map.size();
  std::memcpy(block, &count, 8);
  std::size_t at = 8;
  for (const auto& [start, bytes] : map) {
    std::memcpy(block + at, &start, 8);
    std::memcpy(block + at + 8, &bytes, 8);
    at += 16;
  }
  return block;
}

FileSystemDriver::BackupObject* NTFSFile::Backup(unsigned int flags) { return BackupFile(*this, flags).release(); }

}  // namespace ntfs
