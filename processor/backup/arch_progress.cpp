#include "processor/backup/arch_progress.h"

#include <chrono>
#include <new>
#include <utility>

#include "backup/volume_ioctl.h"
#include "common/time.h"
#include "file/unix/unix_tree.h"
#include "processor/message.h"
#include "processor/utils.h"
#include "xml/xml_parser.h"

namespace DaProcessor {

namespace arch_progress_cpp { namespace {

class SystemClock final : public ProgressClock {
 public:
  unsigned long long Now() override { return static_cast<unsigned long long>(::CurrentTime()); }
  void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, unsigned long long ms,
            const bool& stop) override {
    wake.wait_for(lock, std::chrono::milliseconds(ms), [&stop] { return stop; });
  }
};

// Entry kinds of directories that take credentials: network shares (0x92)
// and the remote containers that lead to them.
bool TakesCredentials(file_type kind) {
  const unsigned int k = static_cast<unsigned int>(kind);
  return k == 0x84 || (k >= 0x8B && k <= 0x8E) || k == 0x92;
}

void PutText(Processor::ProgressHandler::_tagProgressState& state, const char* key, const Common::WString& value) {
  auto item = std::make_unique<xml_parser::tag>(std::string(key));
  item->setString("value", value);
  state.ReplaceXmlData(item.release());
}

} }  // namespace arch_progress_cpp

std::shared_ptr<ProgressClock> SystemProgressClock() {
  static const std::shared_ptr<ProgressClock> clock = std::make_shared<arch_progress_cpp::SystemClock>();
  return clock;
}

ArchProgress::ArchProgress(Processor::ProgressCommit* commit, Processor::RenameScheduler* scheduler,
                           std::unique_ptr<RestorerResolver> resolver, bool resetArchiveBit,
                           const Common::WString& user, const Common::WString& password, bool deduplication,
                           std::shared_ptr<ProgressClock> clock)
    : m_commit(commit),
      m_user(user),
      m_password(password),
      m_scheduler(scheduler),
      m_resolver(std::move(resolver)),
      m_resetArchiveBit(resetArchiveBit),
      m_deduplication(deduplication),
      m_clock(clock ? std::move(clock) : SystemProgressClock()),
      m_errors(commit) {
  m_startTime = m_clock->Now();
  m_lastReportTime = m_startTime;
  m_thread = std::thread([this] { Run(); });
}

ArchProgress::~ArchProgress() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void ArchProgress::Run() {
  std::unique_lock<std::mutex> lock(m_lock);
  m_lastReportTime = m_clock->Now();
  for (;;) {
    const unsigned long long now = m_clock->Now();
    const unsigned long long since = now >= m_lastReportTime ? now - m_lastReportTime : 0;
    if (since < kReportInterval && !m_stop) m_clock->Wait(lock, m_wake, kReportInterval - since, m_stop);
    if (m_stop) break;
    lock.unlock();
    ReportIfMemory();
    lock.lock();
    m_lastReportTime = m_clock->Now();
  }
  lock.unlock();
  ReportIfMemory();
}

void ArchProgress::ReportIfMemory() noexcept {
  // A report is only news: one that cannot have its memory is left out (the
  // next tells the same sums), while the work that ran out of it fails in
  // its own words. Thrown out of this thread, it would end the process.
  try {
    Report();
  } catch (const std::bad_alloc&) {
  } catch (const Common::Error&) {
  }
}

void ArchProgress::Report() {
  if (!m_commit) return;
  Processor::ProgressHandler::_tagProgressState state;
  bool any = false;
  const unsigned long long now = m_clock->Now();

  bool nameChanged, bytesChanged, itemsChanged;
  Common::WString name;
  unsigned int percent = 0, items = 0;
  unsigned long long processed = 0, transmitted = 0, saved = 0, previous = 0, start = 0, last = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    nameChanged = m_nameChanged;
    if (nameChanged) {
      name = m_fileName;
      m_nameChanged = false;
    }
    bytesChanged = m_bytesChanged;
    if (bytesChanged) {
      percent = m_percent;
      processed = m_bytesProcessed;
      transmitted = m_bytesTransmitted;
      saved = m_bytesSaved;
      m_bytesChanged = false;
      previous = m_bytesAtLastReport;
      m_bytesAtLastReport = processed;
      start = m_startTime;
      last = m_lastReportTime;
    }
    itemsChanged = m_itemsChanged;
    if (itemsChanged) {
      items = m_itemsProcessed;
      m_itemsChanged = false;
    }
  }

  if (nameChanged) {
    state.flags |= Processor::ProgressHandler::_tagProgressState::kActivityText;
    state.activityText = Processor::String(name);
    arch_progress_cpp::PutText(state, "xml_data_item_name", name);
    any = true;
  }
  if (bytesChanged) {
    // A percentage above 100 would make the remaining share negative.
    const unsigned int perMille = (percent > 100 ? 100 : percent) * 1000 / 100;
    using State = Processor::ProgressHandler::_tagProgressState;
    state.flags |= State::kMode | State::kOverallTotal | State::kOverallDone | State::kStepTotal | State::kStepDone;
    state.mode = 2;
    state.overallTotal = 1000;
    state.overallDone = perMille;
    state.stepTotal = 1000;
    state.stepDone = perMille;
    Processor::SetULongLongToState(state, "xml_data_bytes_processed", processed);
    if (m_deduplication) Processor::SetULongLongToState(state, "xml_data_bytes_deduped", transmitted);
    Processor::SetULongLongToState(state, "xml_data_bytes_saved", saved);
    const unsigned long long elapsed = now >= start ? now - start : 0;
    const unsigned long long estimate =
        (elapsed == 0 || perMille == 0) ? 0 : elapsed / perMille * (1000 - perMille);
    // An engine that starts its count again reports fewer bytes than last
    // time: that is no speed at all, not a wrapped-around one.
    const unsigned long long interval = now >= last ? now - last : 0;
    const unsigned long long speed =
        (processed <= previous || interval == 0) ? 0 : (processed - previous) / interval;
    Processor::Utils::SetElapsedTime(state, elapsed);
    Processor::Utils::SetSafelyEstimatedTime(state, estimate);
    Processor::Utils::SetSafelyProcessingSpeed(state, speed);
    any = true;
  }
  if (itemsChanged) {
    Processor::SetULongLongToState(state, "xml_data_items_processed", items);
    any = true;
  }
  if (any) m_commit->SetProgressState(state);
}

void ArchProgress::SetFileName(const Common::WString& name) {
  if (!m_commit) return;
  std::lock_guard<std::mutex> guard(m_lock);
  m_fileName = name;
  m_nameChanged = true;
}

void ArchProgress::SetProgress(unsigned int percent, unsigned long long processed, unsigned long long saved) {
  if (!m_commit) return;
  std::lock_guard<std::mutex> guard(m_lock);
  m_percent = percent;
  m_bytesProcessed = processed;
  m_bytesSaved = saved;
  m_bytesChanged = true;
}

void ArchProgress::Complete() {
  if (!m_commit) return;
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_percent == 100 && !m_bytesChanged) return;
  m_percent = 100;
  m_bytesChanged = true;
}

void ArchProgress::AddBytesTransmitted(unsigned long long count) {
  if (!m_commit) return;
  // Stores call this from their own threads: the sum is kept under the
  // lock the reporting thread reads it under.
  std::lock_guard<std::mutex> guard(m_lock);
  m_bytesTransmitted += count;
  m_bytesChanged = true;
}

int ArchProgress::OnError(const i_dir::dir_and_ident& entry, const Common::Error& error) {
  // The user decides (retry, skip, stop); without a messenger the failure
  // is one error event and the run stops.
  return static_cast<int>(m_errors.ProcessError(entry, error));
}

int ArchProgress::OnError(rio_dir* dir, const Common::WString& name, const Common::Error& error) {
  return static_cast<int>(m_errors.ProcessError(dir, name, error));
}

rio_dir* ArchProgress::Root() { return GUIFiles(); }

void ArchProgress::ClearArchiveBit(const Common::WString& path, long long time) {
  rio_dir* root = Root();
  if (!root) return;
  const unsigned short* name = path.c_str();
  std::unique_ptr<rio_dir> dir(root->OpenDirOfFile(name));
  static_cast<void>(root->GetError());
  if (!dir || !name) return;
  std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(name));
  if (entry && !entry->IsErrorPending()) {
    const unsigned int attributes = entry->DOSAttributes();
    const long long modified = entry->ModificationTime();
    if (attributes != 0xFFFFFFFFu && (attributes & 0x20u) != 0 && modified <= time) {
      entry.reset();
      dir->SetDOSAttributes(name, attributes & ~0x20u);
    }
  }
  static_cast<void>(dir->GetError());
}

void ArchProgress::OnFileBackuped(const Common::WString& path, long long time) {
  if (m_resetArchiveBit) ClearArchiveBit(path, time);
  if (!m_commit) return;
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_itemsProcessed;
  m_itemsChanged = true;
}

void ArchProgress::OnFileRestored(i_dir*, const Common::WString&) {
  if (!m_commit) return;
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_itemsProcessed;
  m_itemsChanged = true;
}

void ArchProgress::OnBeforeRestoreItem(i_dir* dir, const Common::WString& name) {
  if (!dir || (m_user.empty() && m_password.empty())) return;
  std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
  if (!self) {
    static_cast<void>(dir->GetError());
    return;
  }
  const bool network = arch_progress_cpp::TakesCredentials(self->FileType());
  self.reset();
  if (!network) return;
  backupmedia::set_password_ioctl request;
  request.code = IoctlCode("SPWD");
  request.userName = m_user.empty() ? nullptr : m_user.c_str();
  request.password = m_password.empty() ? nullptr : m_password.c_str();
  request.path = name.c_str();
  dir->IOCTL(request);
  static_cast<void>(dir->GetError());
}

bool ArchProgress::OnScheduleRename(rio_dir* dir, const Common::WString& from, const Common::WString& to) {
  if (!m_scheduler || !dir) return false;
  const unsigned short* full = dir->FullPath();
  const Common::WString base = full ? Common::WString(full) : Common::WString();
  m_scheduler->ScheduleRename(Processor::String(base + from), Processor::String(base + to));
  return true;
}

std::unique_ptr<Restorer> ArchProgress::OnResolveRestorer(const Common::WString& name, unsigned int first,
                                                          unsigned int second, Common::Error& error) {
  if (!m_resolver) return nullptr;
  return m_resolver->Resolve(name, first, second, error);
}

std::unique_ptr<Archive::BackupCallback> CreateCloneProgress(Processor::ProgressCommit* commit) {
  return std::make_unique<ArchProgress>(commit, nullptr, nullptr, false, Common::WString(), Common::WString(), false);
}

std::unique_ptr<Archive::Progress> CreateValidateProgress(Processor::ProgressCommit* commit) {
  // Seen as a backup callback first: the progress base is a virtual one.
  std::unique_ptr<Archive::BackupCallback> progress = CreateCloneProgress(commit);
  return std::unique_ptr<Archive::Progress>(progress.release());
}

std::unique_ptr<Archive::RestoreCallback> CreateRestoreCallback(Processor::ProgressCommit* commit,
                                                                Processor::RenameScheduler* scheduler,
                                                                std::unique_ptr<RestorerResolver> resolver) {
  return std::make_unique<ArchProgress>(commit, scheduler, std::move(resolver), false, Common::WString(),
                                        Common::WString(), false);
}

}  // namespace DaProcessor
