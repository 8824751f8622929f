#include "testing/scripted_archive_file.h"

#include <cstring>
#include <iterator>

namespace Testing {

ScriptedAsyncRead::ScriptedAsyncRead(const std::string& data, unsigned long long offset, unsigned long long size,
                                     void* buffer)
    : m_data(data), m_offset(offset), m_size(size), m_buffer(buffer) {}

ScriptedAsyncRead::~ScriptedAsyncRead() {
  if (m_thread.joinable()) m_thread.join();
}

Common::Error ScriptedAsyncRead::Execute() { return Copy(); }

Common::Error ScriptedAsyncRead::Start(resizer::AsyncController*) {
  m_thread = std::thread([this] {
    m_result = Copy();
    m_done = true;
  });
  return Common::Error();
}

Common::Error ScriptedAsyncRead::Wait() {
  if (m_thread.joinable()) m_thread.join();
  return m_result;
}

bool ScriptedAsyncRead::IsDone() { return m_done; }

Common::Error ScriptedAsyncRead::Copy() {
  if (m_offset > m_data.size() || m_size > m_data.size() - m_offset)
    return Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF);
  std::memcpy(m_buffer, m_data.data() + m_offset, m_size);
  return Common::Error();
}

ScriptedArchiveFile::ScriptedArchiveFile() = default;
ScriptedArchiveFile::ScriptedArchiveFile(std::string content) : MemoryFile(std::move(content)) {}
ScriptedArchiveFile::~ScriptedArchiveFile() = default;

void ScriptedArchiveFile::IOCTL(ioctl_argument& request) {
  m_requests.push_back(request.code);
  if (request.code == backupmedia::kIoctlOpenVolumes || request.code == IoctlCode("SDAT")) {
    const auto& r = static_cast<backupmedia::volume_ioctl&>(request);
    m_ranges.push_back({r.code, r.first, r.second, r.fourth});
  }
  auto failure = m_failures.find(request.code);
  if (failure != m_failures.end()) {
    SetError(Common::Error(COMMON_LOCATION, failure->second, File::ErrorText(failure->second)));
    return;
  }
  if (m_answered.count(request.code) != 0) return;
  if (request.code == kIoctlAsyncRead && m_asyncReads) {
    auto& r = static_cast<resizer::async_read_ioctl&>(request);
    r.operation = new ScriptedAsyncRead(Data(), r.offset, r.size, r.buffer);
    ++m_asyncCount;
    return;
  }
  if (request.code == kIoctlHeaderCache) {
    m_types.push_back(static_cast<header_cache_ioctl&>(request).type);
    SetErrorIfNone(Unsupported());
  } else if (request.code == backupmedia::kIoctlWritePadding && m_padding) {
    auto& r = static_cast<backupmedia::write_padding_ioctl&>(request);
    long long added = 0;
    if (m_padNow && m_granularity > 1) {
      const long long rest = r.position % m_granularity;
      if (rest != 0) {
        const std::string zeros(static_cast<std::size_t>(m_granularity - rest), '\0');
        unsigned long done = 0;
        MemoryFile::Write(zeros.data(), static_cast<unsigned long>(zeros.size()), done);
        added = static_cast<long long>(done);
      }
    }
    r.paddingWritten = added + m_reportedExtra;
    r.granularity = m_granularity;
    r.padded = true;
  } else if (request.code == backupmedia::kIoctlTargetRecorderInfo && m_hasRecorder) {
    static_cast<backupmedia::target_recorder_ioctl&>(request).recorder = &m_recorder;
  } else if (request.code == backupmedia::kIoctlArchiveTime && m_hasTime) {
    auto& r = static_cast<backupmedia::volume_ioctl&>(request);
    r.first = m_time;
    r.second = m_seed;
  } else if (request.code == backupmedia::kIoctlPointInTimeInfo) {
    const auto& r = static_cast<backupmedia::pit_info_ioctl&>(request);
    m_pitIds.emplace_back(std::string(std::begin(r.uniqueId), std::end(r.uniqueId)),
                          std::string(std::begin(r.baseUniqueId), std::end(r.baseUniqueId)));
    SetErrorIfNone(Unsupported());
  } else {
    SetErrorIfNone(Unsupported());
  }
}

void ScriptedArchiveFile::Flush() { ++m_flushes; }

unsigned int ScriptedArchiveFile::CountRequests(unsigned long long code) const {
  unsigned int n = 0;
  for (unsigned long long c : m_requests) n += c == code ? 1 : 0;
  return n;
}

Common::Error ScriptedArchiveFile::Unsupported() {
  return Common::Error(COMMON_LOCATION, File::kUnsupported, File::ErrorText(File::kUnsupported));
}

}  // namespace Testing
