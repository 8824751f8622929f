#pragma once

// An archive file double for the sector-image writers and readers: a memory
// file that records every control request it is sent and answers the ones a
// test chooses (padding with a granularity, a target recorder, the archive
// time); all others answer 0x4000E, as a plain file does. A request can be
// made to fail with a given code, and writes can stop short (SetCapacity).
// Header-only.

#include <cstring>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/crypt/crypt_ioctl.h"
#include "backup/volume_ioctl.h"
#include "common/async_operation.h"
#include "file/file_error.h"
#include "resizer/backup/reader_ioctl.h"
#include "testing/memory_file.h"

namespace Testing {

// A read of the archive's bytes done on a thread of its own.
class ScriptedAsyncRead : public Common::AsyncOperation {
 public:
  ScriptedAsyncRead(const std::string& data, unsigned long long offset, unsigned long long size, void* buffer)
      : m_data(data), m_offset(offset), m_size(size), m_buffer(buffer) {}
  ~ScriptedAsyncRead() override {
    if (m_thread.joinable()) m_thread.join();
  }
  Common::Error Execute() override { return Copy(); }
  Common::Error Start(resizer::AsyncController*) override {
    m_thread = std::thread([this] {
      m_result = Copy();
      m_done = true;
    });
    return Common::Error();
  }
  Common::Error Wait() override {
    if (m_thread.joinable()) m_thread.join();
    return m_result;
  }
  bool IsDone() override { return m_done; }

 private:
  Common::Error Copy() {
    if (m_offset > m_data.size() || m_size > m_data.size() - m_offset)
      return Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF);
    std::memcpy(m_buffer, m_data.data() + m_offset, m_size);
    return Common::Error();
  }

  const std::string& m_data;
  unsigned long long m_offset;
  unsigned long long m_size;
  void* m_buffer;
  std::thread m_thread;
  Common::Error m_result;
  std::atomic<bool> m_done{false};
};

class ScriptedArchiveFile : public MemoryFile {
 public:
  ScriptedArchiveFile() = default;
  explicit ScriptedArchiveFile(std::string content) : MemoryFile(std::move(content)) {}

  // "WPAD": pad to `granularity` (a power of two) by writing zero bytes
  // through the file itself, or answer with `extra` bytes reported but not
  // written (to test position bookkeeping).
  void AnswerPadding(unsigned int granularity, bool padNow = true, long long reportedExtra = 0) {
    m_padding = true;
    m_granularity = granularity;
    m_padNow = padNow;
    m_reportedExtra = reportedExtra;
  }
  void AnswerRecorder(unsigned int kind) {
    m_recorder.kind = kind;
    m_hasRecorder = true;
  }
  void AnswerArchiveTime(unsigned long long milliseconds, unsigned long long seed) {
    m_time = milliseconds;
    m_seed = seed;
    m_hasTime = true;
  }
  // The request with this four-letter code fails with `code`.
  void FailRequest(unsigned long long request, unsigned int code) { m_failures[request] = code; }
  // "ASYR" is answered with reads that run on threads of their own.
  void AnswerAsyncReads() { m_asyncReads = true; }
  unsigned int AsyncReads() const { return m_asyncCount; }
  // The request with this code succeeds (without changing its fields).
  void AnswerRequest(unsigned long long request) { m_answered.insert(request); }

  // A range request ("VNTD", "SDAT"): backupmedia::volume_ioctl with first =
  // start, second = length, fourth = data type.
  struct RangeRequest {
    unsigned long long code;
    unsigned long long start;
    unsigned long long length;
    unsigned int type;
  };

  void IOCTL(ioctl_argument& request) override {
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
      m_pitIds.emplace_back(std::string(reinterpret_cast<const char*>(r.uniqueId), 16),
                            std::string(reinterpret_cast<const char*>(r.baseUniqueId), 16));
      SetErrorIfNone(Unsupported());
    } else {
      SetErrorIfNone(Unsupported());
    }
  }

  void Flush() override { ++m_flushes; }

  const std::vector<unsigned long long>& Requests() const { return m_requests; }
  unsigned int CountRequests(unsigned long long code) const {
    unsigned int n = 0;
    for (unsigned long long c : m_requests) n += c == code ? 1 : 0;
    return n;
  }
  const std::vector<int>& AnnouncedTypes() const { return m_types; }
  const std::vector<RangeRequest>& Ranges() const { return m_ranges; }
  const std::vector<std::pair<std::string, std::string>>& PointIds() const { return m_pitIds; }
  unsigned int Flushes() const { return m_flushes; }

 private:
  static Common::Error Unsupported() {
    return Common::Error(COMMON_LOCATION, File::kUnsupported, File::ErrorText(File::kUnsupported));
  }

  bool m_padding = false;
  unsigned int m_granularity = 1;
  bool m_padNow = true;
  long long m_reportedExtra = 0;
  backupmedia::target_recorder_info m_recorder;
  bool m_hasRecorder = false;
  unsigned long long m_time = 0;
  unsigned long long m_seed = 0;
  bool m_hasTime = false;
  std::map<unsigned long long, unsigned int> m_failures;
  std::set<unsigned long long> m_answered;
  bool m_asyncReads = false;
  std::atomic<unsigned int> m_asyncCount{0};
  std::vector<RangeRequest> m_ranges;
  std::vector<unsigned long long> m_requests;
  std::vector<int> m_types;
  std::vector<std::pair<std::string, std::string>> m_pitIds;
  unsigned int m_flushes = 0;
};

}  // namespace Testing
