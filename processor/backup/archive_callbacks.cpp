#include "processor/backup/archive_callbacks.h"

#include "processor/backup/image_archive.h"
#include "processor/refs.h"

namespace DaProcessor {

bool BackupArchiveCallback::TakeNotReadyRetry(unsigned long long volume) {
  if (volume != m_notReadyVolume) {
    m_notReadyVolume = volume;
    m_notReadyAnswers = 0;
  }
  if (m_notReadyAnswers >= kNotReadyRetries) return false;
  ++m_notReadyAnswers;
  return true;
}

void BackupReadCallback::Process() { m_archive->ProcessReadCallback(*this); }

void BackupWriteCallback::Process() { m_archive->ProcessWriteCallback(*this); }

std::unique_ptr<ArchiveCallback> CreateReadArchiveCallback(ImageArchive* archive) {
  if (!archive) Processor::RaiseNullReferenceException();
  auto callback = std::make_unique<BackupReadCallback>(*archive);
  callback->Reset();
  return callback;
}

std::unique_ptr<ArchiveCallback> CreateWriteArchiveCallback(ImageArchive* archive) {
  if (!archive) Processor::RaiseNullReferenceException();
  auto callback = std::make_unique<BackupWriteCallback>(*archive);
  callback->Reset();
  return callback;
}

Common::Error EncryptedObjectOpenerDelegator::SetRecoveredKey(const std::vector<unsigned char>& key) {
  Common::Error error = m_target.SetRecoveredKey(key);
  if (error.GetCode() == 0) {
    m_key = key;
    m_initialized = true;
  }
  return error;
}

}  // namespace DaProcessor
