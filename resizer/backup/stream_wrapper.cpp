#include "resizer/backup/stream_wrapper.h"

#include <cstring>

#include "backup/crypt/crypt_ioctl.h"
#include "backup/crypt/file_crypt.h"
#include "backup/volume_ioctl.h"
#include "common/random.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "resizer/errors.h"

namespace resizer {

StreamWrapper::StreamWrapper(o_file* file, bool& ok) : m_base(file), m_current(file) { ok = true; }

StreamWrapper::~StreamWrapper() { DeleteEncryptor(); }

void StreamWrapper::DeleteEncryptor() {
  if (m_current != nullptr && m_current != m_base.get()) delete m_current;
  m_current = m_base.get();
}

void StreamWrapper::AddWritten(unsigned long long bytes) {
  Common::ScopedLock<Mutex> lock(m_mutex);
  m_bytesWritten += bytes;
}

unsigned long long StreamWrapper::GetBytesWritten() const {
  Common::ScopedLock<Mutex> lock(m_mutex);
  return m_bytesWritten;
}

void StreamWrapper::TakeError(file_object& file, bool strict) {
  if (!file.IsErrorPending()) return;
  Common::Error error = file.GetError();
  if (!strict && error.GetCode() == File::kUnsupported) return;
  ThrowFileError(COMMON_LOCATION, WriteError::kCode, TEXT_RESERR_WriteError, error);
}

void StreamWrapper::ReportHeaderType(int type) {
  if (type == m_lastType) return;
  header_cache_ioctl request;
  request.code = kIoctlHeaderCache;
  request.type = type;
  m_current->IOCTL(request);
  TakeError(*m_current, false);
  m_lastType = type;
}

void StreamWrapper::DoWrite(o_file& file, const void* data, unsigned long size) {
  unsigned long done = 0;
  file.Write(data, size, done);
  m_position += done;
  AddWritten(done);
  TakeError(file, true);
  if (done < size) throw DiskFull(COMMON_LOCATION);
}

void StreamWrapper::Write(const void* data, unsigned long size, int type) {
  if (m_paddingState == 0) ThrowInternal(COMMON_LOCATION, "Internal error: padding not written");
  ReportHeaderType(type);
  DoWrite(*m_current, data, size);
}

void StreamWrapper::WritePlain(const void* data, unsigned long size) {
  ReportHeaderType(kDataHeader);
  DoWrite(*m_base, data, size);
}

void StreamWrapper::WritePadding() {
  if (m_paddingState == 2) return;
  ReportHeaderType(kDataChunk);
  backupmedia::write_padding_ioctl request;
  request.code = backupmedia::kIoctlWritePadding;
  request.position = static_cast<long long>(m_position);
  request.paddingWritten = 0;
  request.granularity = 1;
  request.padded = false;
  m_current->IOCTL(request);
  if (request.paddingWritten > 0) m_position += static_cast<unsigned long long>(request.paddingWritten);
  if (m_current->IsErrorPending()) {
    Common::Error error = m_current->GetError();
    if (error.GetCode() == File::kUnsupported && m_paddingState == 0) {
      m_paddingState = 2;
      return;
    }
    ThrowFileError(COMMON_LOCATION, WriteError::kCode, TEXT_RESERR_WriteError, error);
  }
  m_paddingState = request.padded ? 1 : 2;
  // A granularity that is no power of two cannot be padded to; such a layer
  // is treated as wanting none.
  const unsigned int g = request.granularity;
  m_granularity = g != 0 && (g & (g - 1)) == 0 ? g : 1;
}

unsigned long long StreamWrapper::FlushEncryption() {
  if (!IsEncrypted()) return 0;
  finish_length_ioctl request;
  request.code = kIoctlFinishLength;
  request.padding = 0;
  m_current->IOCTL(request);
  TakeError(*m_current, false);
  m_position += request.padding;
  AddWritten(request.padding);
  return request.padding;
}

void StreamWrapper::WritePlainPadding(unsigned int unit) {
  if (unit == 0) return;
  const unsigned int r = static_cast<unsigned int>(m_position % unit);
  if (r == 0) return;
  const unsigned int n = unit - r;
  std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[n]);
  if (!bytes) throw NotEnoughMemory(COMMON_LOCATION);
  if (IsEncrypted()) {
    if (!Randomize(bytes.get(), n, false))
      ThrowFileError(COMMON_LOCATION, WriteError::kCode, TEXT_RESERR_WriteError, Common::Error());
  } else {
    std::memset(bytes.get(), 0, n);
  }
  WritePlain(bytes.get(), n);
}

void StreamWrapper::WritePitInfo(const unsigned char* uniqueId, const unsigned char* baseUniqueId) {
  backupmedia::pit_info_ioctl request;
  request.code = backupmedia::kIoctlPointInTimeInfo;
  std::memcpy(request.uniqueId, uniqueId, sizeof request.uniqueId);
  if (baseUniqueId != nullptr) std::memcpy(request.baseUniqueId, baseUniqueId, sizeof request.baseUniqueId);
  m_current->IOCTL(request);
  TakeError(*m_current, false);
}

bool StreamWrapper::DirectPlacement(unsigned int& alignment, unsigned int& residue) {
  if (m_current == nullptr || IsEncrypted() || m_current->IsErrorPending()) return false;
  backupmedia::direct_placement_ioctl request;
  request.code = backupmedia::kIoctlDirectPlacement;
  m_current->IOCTL(request);
  // A layer that does not know the request may refuse it; the refusal is
  // no failure of the stream.
  if (m_current->IsErrorPending()) {
    (void)m_current->GetError();
    return false;
  }
  if (!request.answered || request.alignment == 0) return false;
  alignment = request.alignment;
  residue = request.residue % request.alignment;
  return true;
}

bool StreamWrapper::MultipleFlushSupported() {
  if (m_current == nullptr) return false;
  backupmedia::target_recorder_ioctl request;
  request.code = backupmedia::kIoctlTargetRecorderInfo;
  m_current->IOCTL(request);
  if (m_current->IsErrorPending()) {
    Common::Error error = m_current->GetError();
    if (error.GetCode() == File::kUnsupported) return true;
    ThrowFileError(COMMON_LOCATION, WriteError::kCode, TEXT_RESERR_WriteError, error);
  }
  return request.recorder == nullptr || request.recorder->kind != backupmedia::kRecorderKindOptical;
}

void StreamWrapper::Encrypt(const std::vector<unsigned char>& key) {
  DeleteEncryptor();
  o_file* file = m_base.get();
  Common::Error error = Crypto::WrapForEncryption(file, key);
  if (error.Failed()) throw EncryptionError(COMMON_LOCATION).AddSuberror(error);
  m_current = file;
}

void StreamWrapper::Flush() {
  ReportHeaderType(kDataChunk);
  m_current->Flush();
  TakeError(*m_current, false);
  m_paddingState = 0;
}

o_file* StreamWrapper::ReleaseStream() {
  DeleteEncryptor();
  m_current = nullptr;
  return m_base.release();
}

}  // namespace resizer
