#pragma once

// An archive file double for the sector-image writers and readers: a memory
// file that records every control request it is sent and answers the ones a
// test chooses (padding with a granularity, a target recorder, the archive
// time); all others answer 0x4000E, as a plain file does. A request can be
// made to fail with a given code, and writes can stop short (SetCapacity).
// Defined once in the testing library (scripted_archive_file.cpp), since
// dozens of test objects use it.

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
  ScriptedAsyncRead(const std::string& data, unsigned long long offset, unsigned long long size, void* buffer);
  ~ScriptedAsyncRead() override;
  Common::Error Execute() override;
  Common::Error Start(resizer::AsyncController*) override;
  Common::Error Wait() override;
  bool IsDone() override;

 private:
  Common::Error Copy();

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
  ScriptedArchiveFile();
  explicit ScriptedArchiveFile(std::string content);
  ~ScriptedArchiveFile() override;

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

  void IOCTL(ioctl_argument& request) override;

  void Flush() override;

  const std::vector<unsigned long long>& Requests() const { return m_requests; }
  unsigned int CountRequests(unsigned long long code) const;
  const std::vector<int>& AnnouncedTypes() const { return m_types; }
  const std::vector<RangeRequest>& Ranges() const { return m_ranges; }
  const std::vector<std::pair<std::string, std::string>>& PointIds() const { return m_pitIds; }
  unsigned int Flushes() const { return m_flushes; }

 private:
  static Common::Error Unsupported();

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
