#include "file/file_error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace File {

namespace file_error_cpp { namespace {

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

} }  // namespace file_error_cpp

const ErrorEntry* ErrorTable(std::size_t& count) noexcept {
  count = sizeof(file_error_cpp::kFileErrorTable) / sizeof(file_error_cpp::kFileErrorTable[0]);
  return file_error_cpp::kFileErrorTable;
}

const unsigned short* ErrorText(unsigned int code) noexcept {
  for (const ErrorEntry& e : file_error_cpp::kFileErrorTable)
    if (e.code == code) return e.text;
  return nullptr;
}

Common::Error ShortWrite(unsigned long long location, int reason) {
  Common::Error full(location, kDiskFull, TEXT_FILE_DISK_FULL);
  if (reason == EFBIG || reason == EDQUOT) full.AddPosixError(reason);
  return full;
}

Common::Error Damage(unsigned long long location, const char* kind, unsigned long long number,
                     std::string_view reason, unsigned long long offset) {
  const std::string_view object = kind != nullptr ? kind : "object";
  const std::basic_string<unsigned short> text = Common::FillDamageText(TEXT_FILE_CORRUPTED, object, number, reason);
  return Common::MakeDamageError(location, kCorrupted, std::basic_string_view<unsigned short>(text), {}, object,
                                 number, offset, reason);
}

namespace file_error_cpp { namespace {

Common::Error FormattedDamage(unsigned long long location, const char* kind, unsigned long long number,
                              unsigned long long offset, const char* format, va_list args) {
  char reason[201] = {};
  if (format != nullptr) std::vsnprintf(reason, sizeof reason, format, args);
  return Damage(location, kind, number, reason, offset);
}

} }  // namespace file_error_cpp

void ThrowCorrupted(unsigned long long location, const char* kind, unsigned long long number, const char* format,
                    ...) {
  va_list args;
  va_start(args, format);
  Common::Error damage = file_error_cpp::FormattedDamage(location, kind, number, Common::kNoDamageOffset, format, args);
  va_end(args);
  throw damage;
}

void ThrowCorruptedAt(unsigned long long location, const char* kind, unsigned long long number,
                      unsigned long long offset, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Common::Error damage = file_error_cpp::FormattedDamage(location, kind, number, offset, format, args);
  va_end(args);
  throw damage;
}

Common::Error Within(const Common::Error& error, const char* kind, unsigned long long number,
                     unsigned long long offset) {
  if (error.GetCode() != kCorrupted || kind == nullptr) return error;
  const std::string_view object(kind);
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    const char* list = e.GetFieldList();
    if (list == nullptr) continue;
    const std::string_view fields(list);
    if (fields.size() > object.size() && fields.compare(0, object.size(), object) == 0 && fields[object.size()] == ',')
      return error;
  }
  std::basic_string<unsigned short> text = Common::FillDamageText(TEXT_FILE_CORRUPTED, object, number, {});
  const Common::WString inner = error.GetText();
  const std::size_t head = text.find(u':');
  if (head != std::basic_string<unsigned short>::npos && inner.size() > head &&
      inner.compare(0, head + 1, text, 0, head + 1) == 0)
    text.append(inner, head, Common::WString::npos);
  // A plain corrupted error has no offset field and answers 0 for it.
  const char* list = error.GetFieldList();
  const bool placed = list != nullptr && ("," + std::string(list) + ",").find(",offset,") != std::string::npos;
  const unsigned long long found = placed ? error.GetNumber("offset") : Common::kNoDamageOffset;
  Common::Error wrapped = Common::MakeDamageError(error.GetLocation(), kCorrupted,
                                                  std::basic_string_view<unsigned short>(text), {}, object, number,
                                                  found != Common::kNoDamageOffset ? found : offset, {});
  wrapped.AddSuberror(error);
  return wrapped;
}

Common::Error WithPartition(const Common::Error& error, unsigned int partitionId) {
  return partitionId == 0 ? error : Within(error, "partition", partitionId);
}

}  // namespace File
