#include "processor/backup/backup_error.h"

#include <memory>

#include "archive/item_writer.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_error.h"
#include "processor/backup/file_backup_builder.h"
#include "processor/message.h"
#include "processor/message_format.h"
#include "processor/messenger.h"
#include "processor/variant.h"

namespace DaProcessor {

namespace backup_error_cpp { namespace {

// Codes the engines raise for items.
constexpr unsigned int kSecurityNotWritten = 0x170001;
constexpr unsigned int kStreamNotWritten = 0x17001D;
constexpr unsigned int kCloneFailed = 0x17000C;
// Logged without asking.
constexpr unsigned int kLoggedOnly = 0x40006A;

Processor::String Fill(const Processor::String& pattern, const Processor::String& value) {
  const Processor::Variant arg(value);
  return Processor::FormatMessageText(pattern, &arg, 1);
}
Processor::String Fill(const unsigned short* pattern, const Processor::String& value) {
  return Fill(Processor::String(pattern), value);
}

} }  // namespace backup_error_cpp

BackupErrorProcessor::BackupErrorProcessor(Processor::ProgressCommit* commit) : m_commit(commit) {}

BackupErrorProcessor::~BackupErrorProcessor() = default;

void BackupErrorProcessor::FindLockers(const i_dir::dir_and_ident& item, const unsigned short* path,
                                       std::list<std::basic_string<unsigned short>>& lockers) {
  FindFileLockers(item, path, lockers);
}

unsigned int BackupErrorProcessor::ReportError(Processor::String message, const Common::Error& error,
                                               const Processor::String& details, bool retry, bool* ignoreAll) {
  if (error.GetCode() == File::kCanceled) return kStop;
  Processor::String shown = details;
  if (shown.isEmpty()) {
    const Processor::Variant arg(error);
    shown = Processor::FormatMessageText(Processor::String(u"{0}"), &arg, 1);
  }
  Processor::AutoRef<Processor::Messenger> messenger;
  if (m_commit) messenger = m_commit->GetMessenger();
  if (!messenger) {
    Processor::Message(Common::kEventError, Common::GetModuleCode(error.GetCode()),
                       Common::GetErrorCode(error.GetCode()), nullptr, Processor::String(u"{0}\n{1}"), message, shown);
    return kStop;
  }
  using M = Processor::Messenger;
  Processor::Messenger::ShowMessageParams params;
  params.code = error.GetCode();
  params.message = message;
  params.details = shown;
  params.title = Processor::String(TEXT_ERROR_DIALOG_TITLE);
  params.flags = M::kStyleError | M::kLogged | M::kButtonIgnore | M::kButtonCancel;
  if (ignoreAll) params.flags |= M::kButtonIgnoreAll;
  if (retry) params.flags |= M::kButtonRetry;
  switch (messenger->ShowMessage(params)) {
    case M::kButtonIgnore:
      return kSkip;
    case M::kButtonIgnoreAll:
      if (ignoreAll) *ignoreAll = true;
      return kSkip;
    case M::kButtonRetry:
      return kRetry;
    default:
      return kStop;
  }
}

unsigned int BackupErrorProcessor::ProcessError(rio_dir*, const std::basic_string<unsigned short>& name,
                                                const Common::Error& error) {
  const Processor::String item(name);
  switch (error.GetCode()) {
    case backup_error_cpp::kSecurityNotWritten:
      if (m_ignoreAllSecurity) return kSkip;
      return ReportError(Processor::String(TEXT_ERROR_CANNOT_WRITE_SECURITY_INFO), error,
                         backup_error_cpp::Fill(TEXT_ERROR_CANNOT_WRITE_SECURITY_INFO_DESC, item), false, &m_ignoreAllSecurity);
    case backup_error_cpp::kStreamNotWritten:
      if (m_ignoreAllStreams) return kSkip;
      return ReportError(Processor::String(TEXT_ERROR_CANNOT_WRITE_ALTERNATE_STREAM), error,
                         backup_error_cpp::Fill(TEXT_ERROR_CANNOT_WRITE_ALTERNATE_STREAM_DESC, item), false, &m_ignoreAllStreams);
    default:
      return ReportError(backup_error_cpp::Fill(TEXT_ERROR_FAILED_TO_RESTORE_FILE, item), error, Processor::String(), true, nullptr);
  }
}

unsigned int BackupErrorProcessor::ProcessError(const i_dir::dir_and_ident& item, const Common::Error& error) {
  // A cancel stops the operation even after Ignore All: skipping it would
  // let the operation go on.
  if (error.GetCode() == File::kCanceled) return kStop;
  if (m_ignoreAllBackup) return kSkip;
  if (error.GetCode() == backup_error_cpp::kLoggedOnly) {
    Common::Event(Common::kEventError, error);
    return kStop;
  }
  if (error.GetCode() == backup_error_cpp::kCloneFailed) {
    const Common::Error cause = error.GetSuberror();
    const Common::Error& shown = cause.Failed() ? cause : error;
    return ReportError(Processor::String(TEXT_ERROR_FAILED_TO_CLONE_ARCHIVE), shown, Processor::String(), true,
                       nullptr);
  }
  // An entry this process may not read, or one gone since the walk listed
  // it, is skipped without a question (the engine's warning names it)
  // rather than stopping the whole backup, as tar does.
  if (Archive::BackupContext::KindOf(error) != Archive::BackupContext::EntryFailure::kOther) return kSkip;
  std::basic_string<unsigned short> path;
  if (item.dir) {
    if (const unsigned short* full = item.dir->FullPath()) path = full;
    std::unique_ptr<i_dir::iterator> entry(item.id ? item.dir->GetIterator(item.id) : nullptr);
    if (entry) {
      if (const unsigned short* name = entry->FileName()) path += name;
    } else {
      // A failed look-up leaves its reason in the directory; it is not the
      // error being reported.
      item.dir->ClearError();
    }
  }
  std::list<std::basic_string<unsigned short>> lockers;
  FindLockers(item, path.c_str(), lockers);
  Processor::String details;
  if (lockers.size() == 1) {
    details = backup_error_cpp::Fill(TEXT_ADVICE_FILE_LOCKED, Processor::String(lockers.front()));
  } else if (lockers.size() > 1) {
    Processor::String names;
    for (const auto& locker : lockers) names += backup_error_cpp::Fill(Processor::String(u"\"{0}\", "), Processor::String(locker));
    names.truncate(names.length() - 2);
    details = backup_error_cpp::Fill(TEXT_ADVICE_FILE_MULTILOCKED, names);
  }
  return ReportError(backup_error_cpp::Fill(TEXT_ERROR_FAILED_TO_BACKUP_FILE, Processor::String(path)), error, details, true,
                     &m_ignoreAllBackup);
}

}  // namespace DaProcessor
