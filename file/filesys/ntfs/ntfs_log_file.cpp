// The log file's restart pages: search, checks, read and write-back, and
// the $LogFile data as a random-access file.

#include "file/filesys/ntfs/ntfs_log_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_attribute.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_mft.h"

namespace lfs {

namespace ntfs_log_file_cpp { namespace {

constexpr std::uint32_t kBlock = 512;
// The last word of the first block carries the update sequence: the fields
// read before the page is whole must end before it.
constexpr std::uint32_t kFirstBlockFields = 510;

bool PowerOfTwoFrom512(std::uint32_t value) { return value >= kBlock && (value & (value - 1)) == 0; }

bool Layout11(const LFSRestartPageHdr& page) { return page.majorVer.Get() == 1 && page.minorVer.Get() != 0; }

unsigned int SignificantBits(std::uint64_t value) {
  unsigned int bits = 0;
  while (value != 0) {
    ++bits;
    value >>= 1;
  }
  return bits;
}

} }  // namespace ntfs_log_file_cpp

const LFSRestartArea* RestartArea(const LFSRestartPageHdr& page, std::uint32_t size) {
  const std::uint32_t at = page.restartAreaOffset.Get();
  // The 1.0 layout ends before the 1.1 fields.
  const std::uint32_t needed = ntfs_log_file_cpp::Layout11(page) ? sizeof(LFSRestartArea) : kClientArrayOffset10;
  if (size < sizeof(LFSRestartPageHdr) || at > size || size - at < needed) return nullptr;
  return reinterpret_cast<const LFSRestartArea*>(reinterpret_cast<const unsigned char*>(&page) + at);
}

std::uint32_t ClientArrayOffset(const LFSRestartPageHdr& page, const LFSRestartArea& area) {
  return ntfs_log_file_cpp::Layout11(page) ? area.clientArrayOffset.Get() : kClientArrayOffset10;
}

LFSClientRecord* Client(LFSRestartPageHdr& page, std::uint32_t size, std::uint16_t index) {
  const LFSRestartArea* area = RestartArea(page, size);
  if (area == nullptr) return nullptr;
  const std::uint64_t at = std::uint64_t{page.restartAreaOffset.Get()} + ClientArrayOffset(page, *area) +
                           std::uint64_t{index} * sizeof(LFSClientRecord);
  if (at > size || size - at < sizeof(LFSClientRecord)) return nullptr;
  return reinterpret_cast<LFSClientRecord*>(reinterpret_cast<unsigned char*>(&page) + at);
}

bool IsNtfsClient(const LFSClientRecord& client) {
  static constexpr unsigned char kName[8] = {'N', 0, 'T', 0, 'F', 0, 'S', 0};
  return client.clientNameLength.Get() == 8 && std::memcmp(client.clientName, kName, 8) == 0;
}

bool LogFileT::ReadAt(std::uint64_t offset, void* buffer, std::uint32_t length) {
  m_file.ClearError();
  m_file.Seek(static_cast<long long>(offset));
  unsigned long done = 0;
  m_file.Read(buffer, length, done);
  const bool failed = m_file.IsErrorPending();
  m_file.ClearError();
  return !failed && done == length;
}

bool LogFileT::RestartPageValid(const unsigned char* bytes, std::uint32_t size, std::uint64_t offset) {
  if (size < sizeof(LFSRestartPageHdr)) return false;
  const auto& page = *reinterpret_cast<const LFSRestartPageHdr*>(bytes);
  const std::uint32_t system = page.systemPageSize.Get();
  if (!ntfs_log_file_cpp::PowerOfTwoFrom512(page.logPageSize.Get()) || !ntfs_log_file_cpp::PowerOfTwoFrom512(system)) return false;
  // A page copy of this size is allocated next: nothing above 64 KiB, and
  // nothing the log file could not hold.
  const long long fileSize = m_file.Size();
  m_file.ClearError();
  if (system > kMaxSystemPageSize || fileSize < 0 || static_cast<std::uint64_t>(fileSize) < system) return false;
  if (offset != 0 && offset != system) return false;
  if (page.majorVer.Get() > 1) return false;
  const std::uint32_t area = page.restartAreaOffset.Get();
  const std::uint32_t usaEnd = page.usaOffset.Get() + 2 * (system / ntfs_log_file_cpp::kBlock + 1);
  return area % 8 == 0 && area <= system && area >= usaEnd;
}

bool LogFileT::RestartAreaValid(const unsigned char* bytes, std::uint32_t size) {
  if (size < sizeof(LFSRestartPageHdr)) return false;
  const auto& page = *reinterpret_cast<const LFSRestartPageHdr*>(bytes);
  const LFSRestartArea* area = RestartArea(page, size);
  if (area == nullptr) return false;
  const bool v11 = ntfs_log_file_cpp::Layout11(page);
  const std::uint64_t r = page.restartAreaOffset.Get();
  const std::uint64_t c = ClientArrayOffset(page, *area);
  const std::uint64_t system = page.systemPageSize.Get();
  const std::uint64_t clients = area->logClients.Get();
  if (r + 24 > ntfs_log_file_cpp::kFirstBlockFields) return false;
  if (v11 && c % 8 != 0) return false;
  if (r + c > ntfs_log_file_cpp::kFirstBlockFields) return false;
  if (c + sizeof(LFSClientRecord) * clients > system) return false;
  if (v11) {
    const std::uint64_t length = area->restartAreaLength.Get();
    if (r + length > system || c + sizeof(LFSClientRecord) * clients > length) return false;
  }
  const std::uint16_t freeList = area->clientFreeList.Get();
  const std::uint16_t inUse = area->clientInUseList.Get();
  if ((freeList != kNoClient && freeList >= clients) || (inUse != kNoClient && inUse >= clients)) return false;
  const std::uint64_t fileSize = area->fileSize.Get();
  if (area->seqNumberBits.Get() != 67 - ntfs_log_file_cpp::SignificantBits(fileSize)) return false;
  if (v11 && (area->logPageDataOffset.Get() % 8 != 0 || area->logRecordHeaderLength.Get() % 8 != 0)) return false;
  return true;
}

bool LogFileT::ClientAreaValid(const unsigned char* bytes, std::uint32_t size, bool checkLength) {
  if (size < sizeof(LFSRestartPageHdr)) return false;
  auto& page = *reinterpret_cast<LFSRestartPageHdr*>(const_cast<unsigned char*>(bytes));
  const LFSRestartArea* area = RestartArea(page, size);
  if (area == nullptr) return false;
  if (checkLength && std::uint32_t{page.restartAreaOffset.Get()} + area->restartAreaLength.Get() > ntfs_log_file_cpp::kFirstBlockFields)
    return false;
  const std::uint16_t clients = area->logClients.Get();
  for (const std::uint16_t head : {area->clientFreeList.Get(), area->clientInUseList.Get()}) {
    std::uint32_t count = 0;
    for (std::uint16_t index = head; index != kNoClient;) {
      if (index >= clients || ++count > clients) return false;
      const LFSClientRecord* client = Client(page, size, index);
      if (client == nullptr) return false;
      if (index == head && client->prevClient.Get() != kNoClient) return false;
      index = client->nextClient.Get();
    }
  }
  return true;
}

bool LogFileT::ReadRestart(RestartPage& page, std::uint64_t& offset) {
  page = RestartPage{};
  const long long size = m_file.Size();
  m_file.ClearError();
  if (size <= 0 || offset >= static_cast<std::uint64_t>(size)) return false;
  const std::uint64_t end = static_cast<std::uint64_t>(size);
  for (std::uint64_t at = offset; at < end; at = at == 0 ? ntfs_log_file_cpp::kBlock : at * 2) {
    unsigned char first[ntfs_log_file_cpp::kBlock];
    if (!ReadAt(at, first, ntfs_log_file_cpp::kBlock)) continue;
    const auto& head = *reinterpret_cast<const LFSRestartPageHdr*>(first);
    const std::uint32_t magic = head.magic.Get();
    if (magic == kRecordMagic) return false;
    if (magic != kRestartMagic && magic != kCheckedMagic) continue;
    offset = at;
    RestartPage copy;
    if (RestartPageValid(first, ntfs_log_file_cpp::kBlock, at) && RestartAreaValid(first, ntfs_log_file_cpp::kBlock)) {
      const std::uint32_t system = head.systemPageSize.Get();
      copy.bytes.reset(new unsigned char[system]);
      copy.size = system;
      std::memcpy(copy.bytes.get(), first, ntfs_log_file_cpp::kBlock);
      if (system > ntfs_log_file_cpp::kBlock && !ReadAt(at + ntfs_log_file_cpp::kBlock, copy.bytes.get() + ntfs_log_file_cpp::kBlock, system - ntfs_log_file_cpp::kBlock)) {
        copy = RestartPage{};
      } else {
        auto& whole = copy.Header();
        const bool unpacked = ntfs::UnpackStructure(reinterpret_cast<resizer::NTFSStructHeader&>(whole), system,
                                                    kMinRestartUsaOffset);
        const LFSRestartArea* area = RestartArea(whole, system);
        if (magic == kRestartMagic && area != nullptr && area->clientInUseList.Get() != kNoClient &&
            !ClientAreaValid(copy.bytes.get(), system, !unpacked))
          copy = RestartPage{};
      }
    }
    if (magic == kCheckedMagic) {
      if (!copy.bytes) {
        copy.bytes.reset(new unsigned char[ntfs_log_file_cpp::kBlock]);
        copy.size = ntfs_log_file_cpp::kBlock;
        std::memcpy(copy.bytes.get(), first, ntfs_log_file_cpp::kBlock);
      }
      page = std::move(copy);
      return true;
    }
    if (copy.bytes) {
      page = std::move(copy);
      return true;
    }
  }
  return false;
}

bool LogFileT::WriteRestart(const unsigned char* bytes, std::uint32_t size, std::uint64_t offset) {
  if (bytes == nullptr || size < sizeof(LFSRestartPageHdr)) return false;
  const auto& page = *reinterpret_cast<const LFSRestartPageHdr*>(bytes);
  const std::uint32_t magic = page.magic.Get();
  std::unique_ptr<unsigned char[]> copy;
  if (size == page.systemPageSize.Get()) {
    if (!RestartPageValid(bytes, size, offset) || !RestartAreaValid(bytes, size)) return false;
    copy.reset(new unsigned char[size]);
    std::memcpy(copy.get(), bytes, size);
    auto& header = *reinterpret_cast<resizer::NTFSStructHeader*>(copy.get());
    if (magic == kRestartMagic) {
      const LFSRestartArea* area = RestartArea(page, size);
      if (area == nullptr || area->clientInUseList.Get() == kNoClient) return false;
      if (!ntfs::PackStructure(header, size) || !ntfs::UnpackStructure(header, size, kMinRestartUsaOffset) ||
          !ClientAreaValid(copy.get(), size, false) || !ntfs::PackStructure(header, size))
        return false;
    } else if (magic == kCheckedMagic) {
      if (!ntfs::PackStructure(header, size)) return false;
    } else {
      return false;
    }
  } else if (size == ntfs_log_file_cpp::kBlock) {
    if (magic != kCheckedMagic || offset % ntfs_log_file_cpp::kBlock != 0) return false;
    copy.reset(new unsigned char[size]);
    std::memcpy(copy.get(), bytes, size);
  } else {
    return false;
  }
  m_file.ClearError();
  m_file.Seek(static_cast<long long>(offset));
  unsigned long done = 0;
  m_file.Write(copy.get(), size, done);
  const bool failed = m_file.IsErrorPending();
  return !failed && done == size;
}

}  // namespace lfs

namespace ntfs {

LogFile::LogFile(NTFSDriver& driver)
    : m_record(&driver.GetFileRecordsManager().Open(resizer::kRecordLogFile), file_record_eliminator_t{&driver}),
      m_data(static_cast<BaseFileRecordImpl&>(*m_record).Find(resizer::kAttrData, nullptr, 0),
             attribute_eliminator_t{m_record.get()}) {
  if (!m_data) SetError(File::Damage(COMMON_LOCATION, "MFT record", resizer::kRecordLogFile, "$LogFile without $DATA"));
}

LogFile::~LogFile() = default;

long long LogFile::Size() {
  if (!m_data) return 0;
  try {
    return static_cast<long long>(m_data->Size());
  } catch (const Common::Error& failed) {
    SetError(failed);
    return 0;
  }
}

void LogFile::Read(void* buffer, unsigned long size, unsigned long& done) {
  done = 0;
  if (IsErrorPending() || !m_data) return;
  try {
    const std::uint64_t length = m_data->Size();
    if (m_position > length) {
      SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
      return;
    }
    const std::uint64_t wanted = std::min<std::uint64_t>(size, length - m_position);
    const std::uint64_t read = wanted == 0 ? 0 : m_data->Read(m_position, wanted, buffer);
    done = static_cast<unsigned long>(read);
    m_position += read;
  } catch (const Common::Error& failed) {
    SetError(failed);
  }
}

void LogFile::Write(const void* data, unsigned long size, unsigned long& done) {
  done = 0;
  if (IsErrorPending() || !m_data || size == 0) return;
  try {
    const std::uint64_t written = m_data->Write(m_position, size, data);
    done = static_cast<unsigned long>(written);
    m_position += written;
  } catch (const Common::Error& failed) {
    // A full disk is a short write, as files report it.
    if (failed.GetCode() != File::kDiskFull) SetError(failed);
  }
}

void LogFile::Truncate(long long) {}

long long LogFile::Seek(long long position) {
  if (!IsErrorPending()) m_position = static_cast<std::uint64_t>(position);
  return static_cast<long long>(m_position);
}

long long LogFile::SeekRel(long long delta) {
  if (!IsErrorPending()) m_position = static_cast<std::uint64_t>(WrappingAdd(static_cast<long long>(m_position), delta));
  return static_cast<long long>(m_position);
}

long long LogFile::SeekEnd(long long delta) {
  if (!IsErrorPending()) {
    const long long size = Size();
    if (!IsErrorPending()) m_position = static_cast<std::uint64_t>(WrappingAdd(size, delta));
  }
  return static_cast<long long>(m_position);
}

}  // namespace ntfs
