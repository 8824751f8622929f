#include "file/file_error.h"

namespace File {

namespace {

const ErrorEntry kFileErrorTable[] = {
    {kReadError, TEXT_FILE_READ_ERROR},
    {kEof, TEXT_FILE_EOF},
    {kWriteError, TEXT_FILE_WRITE_ERROR},
    {kDiskFull, TEXT_FILE_DISK_FULL},
    {kSeekError, TEXT_FILE_SEEK_ERROR},
    {kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY},
    {kOpenError, TEXT_FILE_OPEN_ERROR},
    {kRemoveError, TEXT_FILE_REMOVE_ERROR},
    {kRenameError, TEXT_FILE_RENAME_ERROR},
    {kCreateError, TEXT_FILE_CREATE_ERROR},
    {kNotReady, TEXT_FILE_NOT_READY},
    {kReadOnly, TEXT_FILE_READONLY},
    {kCorrupted, TEXT_FILE_CORRUPTED},
    {kUnsupported, TEXT_FILE_UNSUPPORTED},
    {kCanceled, TEXT_FILE_CANCELED},
    {kDeviceBusy, TEXT_FILE_DEVICE_BUSY},
    {kNotFound, TEXT_FILE_NOT_FOUND},
    {kNotLastVolume, TEXT_FILE_NOT_LAST_VOLUME},
    {kAlreadyExist, TEXT_FILE_ALREADY_EXIST},
    {kAccessDenied, TEXT_FILE_ACCESS_DENIED},
    {kNetworkError, TEXT_FILE_NETWORK_ERROR},
    {kNetworkTimeout, TEXT_FILE_NETWORK_TIMEOUT},
    {kLockError, TEXT_FILE_LOCK_ERROR},
    {kReserved18, nullptr},
    {kBackupError, TEXT_FILE_BACKUP_ERROR},
    {kRestoreError, TEXT_FILE_RESTORE_ERROR},
    {kDecryptError, TEXT_FILE_DECRYPT_ERROR},
    {kUmountError, TEXT_FILE_UMOUNT_ERROR},
    {kInvalidUsage, TEXT_FILE_INVALID_USAGE},
};

}  // namespace

const ErrorEntry* ErrorTable(std::size_t& count) noexcept {
  count = sizeof(kFileErrorTable) / sizeof(kFileErrorTable[0]);
  return kFileErrorTable;
}

const unsigned short* ErrorText(unsigned int code) noexcept {
  for (const ErrorEntry& e : kFileErrorTable)
    if (e.code == code) return e.text;
  return nullptr;
}

}  // namespace File
