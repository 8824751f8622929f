#include "host/result_codes.h"

#include <new>
#include <string>

#include "common/text_table.h"
#include "da_api/boot_restore.h"
#include "da_api/da_property.h"
#include "file/file.h"
#include "file/file_error.h"
#include "host/da_engine.h"
#include "host/isnapshot.h"
#include "host/last_error.h"
#include "host/log.h"
#include "host/proxy_client.h"
#include "processor/error_format.h"
#include "resizer/errors.h"

namespace result_codes_cpp { namespace {

struct FileResultRow {
  unsigned int error;
  unsigned int result;
};

// File error codes and their result codes.
constexpr FileResultRow kFileResults[] = {
    {File::kReadError, 1},     {File::kEof, 2},           {File::kWriteError, 3},
    {File::kDiskFull, 4},      {File::kSeekError, 5},     {File::kOutOfMemory, 6},
    {File::kOpenError, 7},     {File::kRemoveError, 8},   {File::kRenameError, 9},
    {File::kCreateError, 10},  {File::kNotReady, 11},     {File::kReadOnly, 12},
    {File::kCorrupted, 13},    {File::kUnsupported, 14},  {File::kCanceled, 15},
    {File::kDeviceBusy, 16},   {File::kNotFound, 17},     {File::kNotLastVolume, 18},
    {File::kAlreadyExist, 19}, {File::kAccessDenied, 20}, {File::kNetworkError, 21},
    {File::kNetworkTimeout, 22}, {File::kLockError, 23},  {File::kReserved18, 24},
    {File::kBackupError, 25},  {File::kRestoreError, 26}, {File::kDecryptError, 27},
    {File::kUmountError, 28},
};
static_assert(sizeof(kFileResults) / sizeof(kFileResults[0]) == 28);

struct DaResultRow {
  unsigned int result;
  unsigned int diskFullResult;  // when resizer_error reports a full disk; 0: same as result
};

// Engine error numbers 0 to 39, in order.
constexpr DaResultRow kDaResults[] = {
    {0, 0},  {30, 0}, {4, 0},  {31, 0}, {32, 0}, {33, 0}, {34, 0}, {35, 0}, {36, 4}, {2, 0},
    {37, 0}, {38, 0}, {39, 0}, {40, 0}, {41, 0}, {42, 0}, {43, 0}, {44, 0}, {45, 0}, {46, 0},
    {47, 0}, {25, 4}, {12, 0}, {48, 0}, {49, 0}, {50, 0}, {51, 0}, {52, 0}, {23, 0}, {53, 0},
    {54, 0}, {55, 0}, {56, 0}, {57, 0}, {58, 0}, {59, 0}, {60, 0}, {61, 0}, {62, 0}, {63, 0},
    {Host::kResultBootRepairIncomplete, 0},
};
static_assert(sizeof(kDaResults) / sizeof(kDaResults[0]) == 41);
// The engine's error of a commit whose boot repair is incomplete.
constexpr unsigned long long kEngineBootRepairIncomplete = 40;

// The message table's text of `code`: the file errors' and the imaging
// core's; empty for a code neither knows.
std::string TableText(unsigned int code) {
  if (const unsigned short* text = File::ErrorText(code); text != nullptr && *text != 0)
    return Processor::String(text).ToUtf8();
  if ((code >> 16) == resizer::kModule && code != resizer::kInternalError) {
    const Common::Error known = resizer::DecodeResizerError(code & 0xFFFFu);
    if (known.GetCode() == code) return Processor::GetErrorDisplayText(known).ToUtf8();
  }
  return std::string();
}

// A code with no result of its own is logged by what it says where the
// record or the table says it, by its number only where neither does.
unsigned int Untranslated(unsigned int value, const Common::Error* record) {
  std::string text = record != nullptr ? Processor::GetErrorDisplayText(*record).ToUtf8() : std::string();
  if (text.empty()) text = TableText(value);
  if (text.empty())
    VNT_LOG(1, "Failed to translate error 0x%08X into a result code", value);
  else
    VNT_LOG(1, "Failed to translate the error \"%s\" into a result code", text.c_str());
  return Host::kResultFailure;
}

unsigned int Translate(unsigned int value, const Common::Error* record) {
  if (value == 0) return Host::kResultOk;
  // The imaging core's words for memory that ran out are the file error's.
  if (value == resizer::NotEnoughMemory::kCode) value = Common::kOutOfMemoryCode;
  // An archive that holds what this version does not know is one it cannot
  // read: the damage code, which the file road answers for an archive of a
  // newer version too; the text says which of the two it may be.
  if (value == resizer::UnsupportedImageVersion::kCode) value = File::kCorrupted;
  for (const FileResultRow& row : kFileResults)
    if (row.error == value) return row.result;
  return Untranslated(value, record);
}

// Damage the archive's readers found: their corrupted-image record (named
// with its image, chunk or map) or the archive file's own "corrupted",
// anywhere in the cause chain.
bool IsArchiveDamage(const Common::Error& e) {
  for (Common::Error cause = e; cause.Failed(); cause = cause.GetSuberror())
    if (cause.GetCode() == resizer::CorruptImage::kCode || cause.GetCode() == File::kCorrupted) return true;
  return false;
}

} }  // namespace result_codes_cpp

bool RanOutOfMemory(const Common::Error& e) {
  for (Common::Error cause = e; cause.Failed(); cause = cause.GetSuberror())
    if (cause.GetCode() == Common::kOutOfMemoryCode || cause.GetCode() == resizer::NotEnoughMemory::kCode) return true;
  return false;
}

unsigned int CommonErrorCode2RetCode(int code) {
  return result_codes_cpp::Translate(static_cast<unsigned int>(code), nullptr);
}

unsigned int GetFirstErrorCode(const Common::Error& e) {
  if (e.IsSuccess()) return 0;
  Common::Error current = e;
  for (;;) {
    Common::Error cause = current.GetSuberror();
    if (cause.IsSuccess()) return current.GetCode();
    current = std::move(cause);
  }
}

unsigned int CommonError2RetCode(const Common::Error& e) {
  // The innermost real error decides, and names itself when it has no result.
  // The system's errno under a record is that record's reason, no error of
  // its own: the record it explains decides (a read that failed with EIO is
  // the read error).
  Common::Error innermost = e;
  for (Common::Error cause = innermost.GetSuberror(); cause.Failed() && cause.GetCode() != Common::kPosixErrorCode;
       cause = innermost.GetSuberror())
    innermost = std::move(cause);
  return result_codes_cpp::Translate(innermost.GetCode(), &innermost);
}

unsigned int DaErrorCode2RetCode(unsigned long long error) {
  VNT_LOG(0, "DaError code=%llu", error);
  if (error >= sizeof(result_codes_cpp::kDaResults) / sizeof(result_codes_cpp::kDaResults[0])) return Host::kResultFailure;
  const result_codes_cpp::DaResultRow& row = result_codes_cpp::kDaResults[error];
  if (row.diskFullResult != 0 && Host::EngineGetProperty(prop_resizer_error) == Host::kResizerDiskFull)
    return row.diskFullResult;
  // The engine's number says which step failed; damage of the archive that
  // step met (a chunk that does not decode, a chunk map that does not
  // load) is the damage code whichever step it was.
  if (error != 0 && result_codes_cpp::IsArchiveDamage(Host::EngineGetError(prop_resizer_error)))
    return CommonErrorCode2RetCode(File::kCorrupted);
  // Memory that ran out is the one code, whichever step it stopped.
  if (error != 0 && RanOutOfMemory(Host::EngineGetError(prop_resizer_error)))
    return CommonErrorCode2RetCode(static_cast<int>(Common::kOutOfMemoryCode));
  return row.result;
}

void DisplayError(const char* message, const Common::Error& e) {
  Host::NoteError(message, e);
  if (message) VNT_LOG(0, "%s", message);
  if (e.IsSuccess()) {
    VNT_LOG(2, "No error");
    return;
  }
  // The full layout of the record and of each cause, each text filled with
  // its fields; ICU writes UTF-8, so a name in any script reaches the log
  // whole.
  const std::string text = Processor::DoErrorFormat(e).ToUtf8();
  VNT_LOG(0, "%s", text.c_str());
}

unsigned int Commit::getResult() const {
  const unsigned long long error = Host::EngineGetProperty(prop_error);
  if (error == 0) {
    // A boot repair that left undone only what the systems can do without
    // says so beside the success, one warning each.
    if (const Common::Error record = Host::EngineGetError(prop_resizer_error);
        record.GetCode() == kiv::kBootRepairWarnings)
      for (Common::Error warning = record.GetSuberror(); warning.Failed(); warning = warning.GetSuberror())
        Host::NoteWarning("boot repair", Common::Error(COMMON_LOCATION, warning.GetCode(),
                                                               warning.GetText().c_str()));
    return Host::EngineGetProperty(prop_cancel_flag) != 0 ? Host::kResultCancelled : Host::kResultOk;
  }
  // A cancelled imaging step ends the operation with an engine error; the
  // host sees the cancellation, never that error.
  if (Host::EngineGetProperty(prop_resizer_error) == Host::kResizerCancelled)
    return Host::kResultCancelled;
  VNT_LOG(0, "DaApi error: %llu", error);
  // The engine's record says what failed (a read error with its sector, a
  // full target): the code alone does not.
  if (const Common::Error record = Host::EngineGetError(prop_resizer_error); record.Failed()) {
    if (error == result_codes_cpp::kEngineBootRepairIncomplete) {
      // The data is restored; each repair that failed is a sub-error, and
      // each is told once, on a line of its own.
      const auto alone = [](const Common::Error& e) {
        return Common::Error(COMMON_LOCATION, e.GetCode(), e.GetText().c_str());
      };
      DisplayError(nullptr, alone(record));
      for (Common::Error step = record.GetSuberror(); step.Failed(); step = step.GetSuberror())
        DisplayError(nullptr, alone(step));
    } else {
      DisplayError("The engine's operation failed:", record);
    }
  }
  if (proxy_error != 0) return CommonErrorCode2RetCode(proxy_error);
  for (unsigned int i = 0; i < m_count; ++i)
    if (m_snapshots[i] != nullptr)
      if (const int last = m_snapshots[i]->GetLastError(); last != 0) return CommonErrorCode2RetCode(last);
  return DaErrorCode2RetCode(error);
}

unsigned int Commit::operator()() {
  VNT_LOG(3, "Commiting");
  Host::ClearWarnings();
  try {
    Host::EngineCommit();
    return getResult();
  } catch (const Common::Error& e) {
    DisplayError("Common error exception during restoring disk", e);
    // A thrown record always reports a failure, even one without a code.
    const unsigned int result = CommonErrorCode2RetCode(static_cast<int>(e.GetCode()));
    return result == Host::kResultOk ? Host::kResultFailure : result;
  } catch (const std::bad_alloc&) {
    DisplayError("Common error exception during restoring disk", Common::OutOfMemoryError());
    return CommonErrorCode2RetCode(static_cast<int>(Common::kOutOfMemoryCode));
  } catch (...) {
    VNT_LOG(0, "Unknown exception during restoring disk. Commit failed.");
    return Host::kResultFailure;
  }
}

char* getKestromError(unsigned int code, unsigned int& length) {
  length = 0;
  return Common::Error(COMMON_LOCATION, code).Serialize(length);
}

char* getKestromFileError(file_object* file, int& code, unsigned int& length) {
  if (!file) return nullptr;
  const Common::Error error = file->GetError();
  if (error.IsSuccess()) return nullptr;
  code = static_cast<int>(error.GetCode());
  length = 0;
  return error.Serialize(length);
}

char* getKestromNetworkError(int& code, unsigned int& length) {
  code = static_cast<int>(File::kNetworkError);
  length = 0;
  return Common::Error(COMMON_LOCATION, File::kNetworkError, TEXT_FILE_NETWORK_ERROR).Serialize(length);
}

void deleteKestromSerializedError(char* record) { delete[] record; }
