#include "archive/nt_stream_merger.h"

#include <algorithm>

#include "archive/hash_to_data.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Archive {

NTStreamMergerCallback::~NTStreamMergerCallback() = default;

namespace nt_stream_merger_cpp { namespace {

Common::Error MergerReadError(unsigned long long location) {
  return Common::Error(location, File::kReadError, TEXT_FILE_READ_ERROR);
}

} }  // namespace nt_stream_merger_cpp

NTStreamMerger::NTStreamMerger(HashToDataProcessor* processor, Crypto::Hash hash,
                               std::unique_ptr<NTStreamMergerCallback> callback, bool strict)
    : m_processor(processor), m_hash(std::move(hash)), m_callback(std::move(callback)), m_strict(strict) {
  if (m_processor) m_processor->PushHash(m_hash);
}

NTStreamMerger::~NTStreamMerger() {
  m_data = nullptr;
  if (m_processor) m_processor->ReleaseFileDataByHash(m_hash);
  m_callback.reset();
  m_service.reset();
}

bool NTStreamMerger::TakeOver(ri_file& part) {
  if (!part.IsErrorPending()) return false;
  SetError(part.GetError());
  return true;
}

void NTStreamMerger::SetServiceStream(std::unique_ptr<ri_file> service) {
  m_service = std::move(service);
  m_serviceSize = 0;
  if (!m_service) return;
  m_serviceSize = m_service->Size();
  SetError(m_service->GetError());
  if (m_serviceSize < 0) m_serviceSize = 0;
}

void NTStreamMerger::InitDataStream() {
  if (m_dataOpened) return;
  m_dataOpened = true;
  m_data = m_processor ? m_processor->GetFileDataByHash(m_hash) : nullptr;
  if (m_data && !m_data->IsErrorPending()) {
    m_dataSize = m_data->Size();
    if (!m_data->IsErrorPending()) {
      if (m_dataSize < 0) m_dataSize = 0;
      return;
    }
    m_dataSize = 0;
  }
  if (!m_strict) {
    // The shared stream keeps its error for the next merger to see.
    m_data = nullptr;
    return;
  }
  if (!m_data) {
    SetError(Common::Error(COMMON_LOCATION, File::kRestoreError, TEXT_FILE_RESTORE_ERROR));
    return;
  }
  Common::Error cause = m_data->GetError();
  m_data = nullptr;
  SetError(Common::Error(COMMON_LOCATION, File::kRestoreError, TEXT_FILE_RESTORE_ERROR).AddSuberror(cause));
}

void NTStreamMerger::Read(void* buffer, unsigned long length, unsigned long& got) {
  got = 0;
  if (IsErrorPending() || length == 0) return;
  auto* out = static_cast<unsigned char*>(buffer);
  while (got < length) {
    if (m_position < 0) {
      SetError(Common::Error(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR));
      return;
    }
    unsigned long done = 0;
    const unsigned long want = length - got;
    if (m_position < m_serviceSize) {
      if (m_callback && !m_callback->ReadServiceStream()) {
        SetError(nt_stream_merger_cpp::MergerReadError(COMMON_LOCATION));
        return;
      }
      m_service->Seek(m_position);
      if (TakeOver(*m_service)) return;
      const unsigned long n =
          static_cast<unsigned long>(std::min<long long>(want, m_serviceSize - m_position));
      m_service->Read(out + got, n, done);
      if (TakeOver(*m_service)) return;
    } else {
      if (m_callback && !m_callback->ReadDataStream()) {
        SetError(nt_stream_merger_cpp::MergerReadError(COMMON_LOCATION));
        return;
      }
      InitDataStream();
      if (!m_data || IsErrorPending()) return;
      const long long total = m_serviceSize + m_dataSize;
      if (m_position >= total) return;
      m_data->Seek(m_position - m_serviceSize);
      if (TakeOver(*m_data)) return;
      const unsigned long n = static_cast<unsigned long>(std::min<long long>(want, total - m_position));
      m_data->Read(out + got, n, done);
      if (TakeOver(*m_data)) return;
    }
    if (done == 0) {
      // A part shorter than it said it was.
      SetError(nt_stream_merger_cpp::MergerReadError(COMMON_LOCATION));
      return;
    }
    got += done;
    m_position += static_cast<long long>(done);
  }
}

long long NTStreamMerger::Seek(long long position) { return m_position = position; }

long long NTStreamMerger::SeekRel(long long distance) { return m_position += distance; }

long long NTStreamMerger::SeekEnd(long long distance) { return m_position = Size() + distance; }

long long NTStreamMerger::Size() {
  if (IsErrorPending()) return 0;
  InitDataStream();
  if (IsErrorPending()) return 0;
  return m_serviceSize + m_dataSize;
}

}  // namespace Archive
