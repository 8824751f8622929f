#include "processor/backup/free_space_monitor.h"

#include "common/text.h"
#include "file/unix/posix_dir.h"
#include "processor/message.h"
#include "processor/progress.h"

namespace DaProcessor {

void DeduplicationProgressWrapper::AddBytesTransmitted(unsigned long long bytes) {
  const Processor::AutoRef<Commit> commit = m_commit.Lock();
  if (!commit) return;
  Processor::ProgressHandler::_tagProgressState state;
  Processor::SetULongLongToState(state, "xml_data_bytes_deduped", bytes);
  const Processor::AutoRef<Processor::ProgressCommit> progress =
      Processor::InterfaceCast<Processor::ProgressCommit>(commit.get());
  if (progress) progress->SetProgressState(state);
}

namespace free_space_monitor_cpp { namespace {

std::unique_ptr<i_dir> OpenFromWorkingDir(const Processor::String& path, Common::Error& error) {
  posix_dir* files = OSFiles();
  std::unique_ptr<i_dir> working(files ? files->OpenDir(reinterpret_cast<const unsigned short*>(u".")) : nullptr);
  if (!working) {
    if (files) error = files->GetError();
    return nullptr;
  }
  const Common::WString text = path.ToWString();
  std::unique_ptr<i_dir> dir(working->OpenDir(text.c_str()));
  if (!dir) error = working->GetError();
  return dir;
}

} }  // namespace free_space_monitor_cpp

FreeSpaceMonitor::FreeSpaceMonitor(Processor::Operation* operation, const Processor::String& path,
                                   long long threshold, Commit* commit, unsigned int pollInterval,
                                   DirectoryOpener opener)
    : m_operation(operation),
      m_path(path),
      m_threshold(threshold),
      m_commit(commit),
      m_pollInterval(pollInterval),
      m_opener(opener ? std::move(opener) : DirectoryOpener(&free_space_monitor_cpp::OpenFromWorkingDir)) {
  m_thread = std::make_unique<Common::Thread>(&FreeSpaceMonitor::MonitorThreadFunction, this);
}

FreeSpaceMonitor::~FreeSpaceMonitor() {
  m_stop.Set();
  // The thread reads the references until it ends, so they go after it.
  if (m_thread && m_ownsThread && m_thread->GetId() != Common::GetCurrentThreadId()) m_thread->Wait();
  // A thread still running (only when destroyed on it) is detached.
  m_thread.reset();
}

unsigned int FreeSpaceMonitor::MonitorThreadFunction(void* monitor) {
  static_cast<FreeSpaceMonitor*>(monitor)->Run();
  return 0;
}

long long FreeSpaceMonitor::Limit(long long threshold, long long total) {
  if (threshold >= 0) return threshold;
  // The percentage is capped before it is negated (the lowest value has no
  // positive counterpart), and the product is formed in 128 bits.
  const long long percent = threshold < -100 ? 100 : -threshold;
  const __int128 limit = static_cast<__int128>(percent) * total / 100;
  return static_cast<long long>(limit);
}

Common::Error FreeSpaceMonitor::CannotCheck(const Common::Error& cause) {
  Common::Error error(COMMON_LOCATION, Common::CreateMessageCode(1, 1056),
                      reinterpret_cast<const unsigned short*>(TEXT_ERROR_CANNOT_CHECK_FREE_SPACE));
  error.AddSuberror(cause);
  return error;
}

void FreeSpaceMonitor::Run() {
  Common::Error openError;
  std::unique_ptr<i_dir> dir = m_opener(m_path, openError);
  if (!dir) {
    Processor::Message(Common::kEventWarning, CannotCheck(openError));
    return;
  }
  bool reported = false;
  for (;;) {
    long long total = 0, free = 0, available = 0;
    dir->GetDriveSize(total, free, available);
    const Common::Error error = dir->GetError();
    if (error.GetCode() != 0) {
      if (!reported) Processor::Message(Common::kEventWarning, CannotCheck(error));
      reported = true;
    } else if (Limit(m_threshold, total) > available) {
      Processor::Message(Common::kEventError,
                         Common::Error(COMMON_LOCATION, Common::CreateMessageCode(1, 1057),
                                       reinterpret_cast<const unsigned short*>(TEXT_ERROR_FREE_SPACE_TOO_LOW)));
      if (const Processor::AutoRef<Processor::Operation> operation = m_operation.Lock()) operation->Cancel();
      if (const Processor::AutoRef<Commit> commit = m_commit.Lock()) {
        const Processor::AutoRef<Processor::ProgressCommit> progress =
            Processor::InterfaceCast<Processor::ProgressCommit>(commit.get());
        if (progress)
          if (const Processor::AutoRef<Processor::Messenger> messenger = progress->GetMessenger())
            messenger->CloseAllMessages();
      }
      return;
    } else {
      reported = false;
    }
    ::Event* events[] = {&m_stop};
    if (Common::WaitForAnyEventImpl(events, 1, m_pollInterval) != Common::kWaitTimeout) return;
  }
}

}  // namespace DaProcessor
