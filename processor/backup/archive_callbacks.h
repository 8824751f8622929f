#pragma once

// The volume layer's questions routed to the image archive, and the key
// catcher of a password check.
//
// The archive kinds hand a read and a write callback to the volume layer,
// which keeps them with the volume file they serve; Process() asks the
// archive's ProcessReadCallback or ProcessWriteCallback, which an operation
// may override. A callback does not keep the archive alive: the archive
// closes everything that holds such files before it goes.

#include <memory>
#include <vector>

#include "backup/archive_callback.h"
#include "backup/crypt/genkey.h"

namespace DaProcessor {

class ImageArchive;

class BackupArchiveCallback : public ArchiveCallback {
 public:
  // How often a medium that is not ready is waited for, per volume, before
  // the request stops with its error.
  static constexpr unsigned int kNotReadyRetries = 3;

  explicit BackupArchiveCallback(ImageArchive& archive) : m_archive(&archive) {}

  // Counts one go-on for a medium of `volume` that is not ready; false once
  // that volume had its share. Kept apart from the record's fields, which
  // the volume layer resets before every request.
  bool TakeNotReadyRetry(unsigned long long volume);

 protected:
  ImageArchive* m_archive;  // not counted

 private:
  unsigned long long m_notReadyVolume = ~0ull;
  unsigned int m_notReadyAnswers = 0;
};

class BackupReadCallback : public BackupArchiveCallback {
 public:
  using BackupArchiveCallback::BackupArchiveCallback;
  void Process() override;
};

class BackupWriteCallback : public BackupArchiveCallback {
 public:
  using BackupArchiveCallback::BackupArchiveCallback;
  void Process() override;
};

// New callbacks for `archive` in their reset state. A null archive raises
// the null-reference error.
std::unique_ptr<ArchiveCallback> CreateReadArchiveCallback(ImageArchive* archive);
std::unique_ptr<ArchiveCallback> CreateWriteArchiveCallback(ImageArchive* archive);

// Forwards to an opener and keeps the key it accepted.
class EncryptedObjectOpenerDelegator : public Crypto::EncryptedObjectOpener {
 public:
  explicit EncryptedObjectOpenerDelegator(Crypto::EncryptedObjectOpener& target) : m_target(target) {}

  bool IsEncrypted() const override { return m_target.IsEncrypted(); }
  Common::Error GetKeyInformation(std::vector<unsigned char>& keyInformation) const override {
    return m_target.GetKeyInformation(keyInformation);
  }
  // Kept only when the target takes it.
  Common::Error SetRecoveredKey(const std::vector<unsigned char>& key) override;

  const std::vector<unsigned char>& GetRecoveredKey() const { return m_key; }
  bool IsInitialized() const { return m_initialized; }

 private:
  Crypto::EncryptedObjectOpener& m_target;
  std::vector<unsigned char> m_key;
  bool m_initialized = false;
};

}  // namespace DaProcessor
