#include "archive/slider.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "archive/selection_dir.h"
#include "file/file_error.h"

namespace Archive {

namespace slider_cpp { namespace {

// Sizes come from the archive: sums saturate instead of wrapping.
long long Add(long long a, long long b) {
  long long sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<long long>::max()
                                                       : std::numeric_limits<long long>::min();
  return sum;
}

float Share(long long part, long long whole) {
  return static_cast<float>(static_cast<long double>(part) / static_cast<long double>(whole) * 100.0L);
}

std::size_t Length(const unsigned short* text) {
  std::size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

} }  // namespace slider_cpp

Slider::Slider(i_dir* dir, Progress* sink, const std::atomic<long long>& total)
    : m_dir(dir), m_total(total), m_sink(sink) {
  if (m_sink) m_sink->SetProgress(0, 0, 0);
}

Slider::~Slider() = default;

std::time_t Slider::Now() const { return std::time(nullptr); }

void Slider::Report(float value, long long processed) {
  // Sizes come from the archive and may be wrong: a share is never below
  // none or above the whole (nor a NaN).
  if (!(value >= 0.0f)) value = 0.0f;
  if (value > 100.0f) value = 100.0f;
  if (!m_sink || value == m_lastPercentage) return;
  if (m_keepRising && value < m_lastPercentage) return;
  m_lastPercentage = value;
  m_sink->SetProgress(static_cast<unsigned int>(value), static_cast<unsigned long long>(processed),
                      static_cast<unsigned long long>(m_bytesSaved));
}

void Slider::Send(const Common::WString& text) {
  if (m_sink) m_sink->SetFileName(text);
}

long long Slider::GetCurrentPos() const {
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_position;
}

float Slider::GetPrevProgressValue() const {
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_lastPercentage;
}

void Slider::StartBlock(long long size) {
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_blockSize = size;
  m_blockDone = 0;
}

void Slider::EndBlock() {
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_position = slider_cpp::Add(m_position, m_blockSize);
  m_blockSize = 0;
  m_blockDone = 0;
}

long long Slider::Done() const {
  const long long at = slider_cpp::Add(m_position, m_blockDone);
  return slider_cpp::Add(at, m_awayDone - m_away);
}

void Slider::EndBlockAway() {
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_away = slider_cpp::Add(m_away, m_blockSize);
  EndBlock();
}

void Slider::AwayProgress(long long delta) {
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_awayDone = slider_cpp::Add(m_awayDone, delta);
  SetProcessed(m_blockDone);
}

void Slider::AwayDone(long long size, long long counted) {
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_away = slider_cpp::Add(m_away, -size);
  m_awayDone = slider_cpp::Add(m_awayDone, -counted);
  SetProcessed(m_blockDone);
}

void Slider::KeepRising() {
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_keepRising = true;
}

void Slider::SetCurrentPos(long long position) {
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_position = position;
  const long long total = m_total.load(std::memory_order_relaxed);
  if (total != 0) Report(slider_cpp::Share(position, total), position);
}

void Slider::Skip(long long size) {
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_position = slider_cpp::Add(m_position, size);
  const long long total = m_total.load(std::memory_order_relaxed);
  if (total != 0) Report(slider_cpp::Share(m_position, total), m_position);
}

void Slider::SetProcessed(long long done) {
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_blockDone = std::min(done, m_blockSize);
  if (m_sink && m_textTime != 0 && Now() - m_textTime > 5) {
    Send(m_pendingText);
    m_textTime = 0;
  }
  const long long total = m_total.load(std::memory_order_relaxed);
  const long long whole = slider_cpp::Add(total, m_extraCapacity);
  if (total != 0 && whole != 0) {
    const long long at = Done();
    Report(slider_cpp::Share(at, whole), at);
  }
}

bool Slider::GetCanceled() const { return m_canceled.value.load(std::memory_order_relaxed); }

int Slider::OnError(ErrorState, const unsigned short*) { return 0; }

void Slider::SetProgress(float value) {
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Report(value, Done());
}

void Slider::SetBytesSaved(long long saved) {
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_bytesSaved = saved;
  if (!m_sink) return;
  m_sink->SetProgress(static_cast<unsigned int>(m_lastPercentage),
                      static_cast<unsigned long long>(Done()),
                      static_cast<unsigned long long>(m_bytesSaved));
}

void Slider::_UpdateCapacityBy(long long size, bool again) {
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_extraCapacity = slider_cpp::Add(m_extraCapacity, size);
  if (again) SetProcessed(m_blockDone);
}

Common::WString Slider::CalculateDirPath(const i_dir* dir, const Common::WString& text) {
  if (!dir) return {};
  for (std::size_t i = text.size(); i-- > 1;)
    if (dir->IsPathSeparator(text[i])) return text.substr(0, i + 1);
  return {};
}

void Slider::SetText(const unsigned short* text) {
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!m_sink) return;
  if (!m_dir) {
    const std::time_t now = Now();
    if (m_textTime == 0 || now - m_textTime > 1) {
      Send(text ? Common::WString(text) : Common::WString());
      m_textTime = now;
    }
    return;
  }
  // Every file of a backup comes here: its path is kept in the room the
  // last one left, and its folder is copied out only when it changes.
  if (text)
    m_pendingText.assign(text);
  else
    m_pendingText.clear();
  std::size_t folder = 0;
  for (std::size_t i = m_pendingText.size(); folder == 0 && i-- > 1;)
    if (m_dir->IsPathSeparator(m_pendingText[i])) folder = i + 1;
  const bool same = folder == m_lastDirText.size() &&
                    std::memcmp(m_pendingText.data(), m_lastDirText.data(), folder * sizeof(unsigned short)) == 0;
  if (folder != 0 && m_textTime != 0 && !same) {
    const Common::WString part = m_pendingText.substr(0, folder);
    m_lastDirText = part;
    Send(part);
  }
  m_textTime = Now();
}

ProgressTextComposer::ProgressTextComposer() : m_buffer(256, 0) {}

void ProgressTextComposer::Reserve(std::size_t units) {
  if (m_buffer.size() < units) m_buffer.resize(units, 0);
}

void ProgressTextComposer::AddItem(const unsigned short* name) {
  const std::size_t n = slider_cpp::Length(name);
  Reserve(n + m_length + 2);
  m_saved.push_back(m_length);
  if (m_length != 0 && m_buffer[m_length - 1] != u'\\') m_buffer[m_length++] = u'\\';
  std::copy(name, name + n, m_buffer.begin() + static_cast<std::ptrdiff_t>(m_length));
  m_length += n;
  m_buffer[m_length] = 0;
}

void ProgressTextComposer::RemoveItem() {
  if (m_saved.empty()) return;
  m_length = m_saved.back();
  m_saved.pop_back();
  m_buffer[m_length] = 0;
}

void ProgressTextComposer::ProcessItem(const unsigned short* name, bool) {
  const std::size_t n = slider_cpp::Length(name);
  Reserve(n + 2);
  m_buffer[0] = u'\\';
  std::copy(name, name + n, m_buffer.begin() + 1);
  m_buffer[n + 1] = 0;
}

}  // namespace Archive

BackupProgressHelper::BackupProgressHelper(ri_dir* root) : m_count(std::make_shared<Count>()) {
  m_count->root.reset(root);
  if (root) {
    // The count needs each entry's type alone, which a local listing names
    // without the status call the walk makes anyway.
    ioctl_argument typesOnly{};
    typesOnly.code = Archive::kIoctlListTypesOnly;
    root->IOCTL(typesOnly);
    root->ClearError();
  }
  // No thread to be had: the count is made here.
  Count* count = m_count.get();
  if (count->stage.Start(1) == 0 || count->stage
                                        .Put(std::make_unique<Common::FunctionJob>([count] {
                                          count->Run();
                                          return Common::Error();
                                        }))
                                        .Failed())
    count->Run();
}

BackupProgressHelper::~BackupProgressHelper() = default;

BackupProgressHelper::BackupProgressHelper(BackupProgressHelper& other) : m_count(other.m_count) {}

BackupProgressHelper::Count::~Count() {
  // A walk that ended early does not wait for the rest of the count.
  stop.store(true, std::memory_order_relaxed);
  Wait();
}

void BackupProgressHelper::Count::Run() {
  try {
    // Each folder is listed once, for its files and the folders below it
    // alike: a local entry's type comes from the listing, a folder's own
    // status is read as it is opened.
    ListFolder(root.get(), kRoot);
    for (std::size_t i = 0; i < folders.size(); ++i) {
      std::shared_ptr<ri_dir> dir = folders[i].dir;
      ListFolder(dir.get(), i);
      folders[i].dir.reset();
    }
  } catch (const std::bad_alloc&) {
    // Only the percentage stands on the count: the folders counted so far
    // are what it goes by, and the walk meets the shortage for itself.
  }
  // The folders stay as they are from here: whoever sees it done reads them.
  done.store(true, std::memory_order_release);
}

void BackupProgressHelper::Count::Wait() {
  const std::lock_guard<std::mutex> hold(joining);
  // The count fails nothing: a folder that cannot be listed counts with no
  // files, and memory that runs out leaves the folders counted so far.
  static_cast<void>(stage.Finish(false));
}

std::size_t BackupProgressHelper::FolderCount() const {
  m_count->Wait();
  return m_count->folders.size();
}

unsigned int BackupProgressHelper::FoldersWithFiles() const {
  m_count->Wait();
  return m_count->foldersWithFiles;
}

unsigned int BackupProgressHelper::GetFilesCountInFolder(ri_dir* dir) {
  if (!dir) return 0;
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  if (!it) return 0;
  unsigned int count = 0;
  while (!it->IsErrorPending()) {
    const file_type type = it->FileType();
    if (it->IsErrorPending()) break;
    if (type == FILE_TYPE_REGULAR || type == FILE_TYPE_USER_APPDATA) ++count;
    it->Next();
  }
  return count;
}

void BackupProgressHelper::Count::ListFolder(ri_dir* dir, std::size_t at) {
  // The limit is looked at once a listing: one listing takes all it finds.
  const bool expand = folders.size() < kFolderLimit;
  if (!dir || (at == kRoot && !expand)) return;
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  if (!it) return;
  // The folder's own failure, looked at before a sub-folder's opening
  // clears it.
  Common::Error failure = dir->GetError();
  unsigned int files = 0;
  while (!it->IsErrorPending() && !stop.load(std::memory_order_relaxed)) {
    const file_type type = it->FileType();
    if (it->IsErrorPending()) break;
    if (type == FILE_TYPE_REGULAR || type == FILE_TYPE_USER_APPDATA) ++files;
    if (expand && FileTypeIsFolder(type)) {
      if (failure.IsSuccess()) failure = dir->GetError();
      std::shared_ptr<ri_dir> sub(dir->OpenDir(it.get()));
      dir->ClearError();
      const unsigned short* path = sub ? sub->FullPath() : nullptr;
      if (path) folders.push_back(FolderItem{Common::WString(path), 0, sub});
    }
    it->Next();
  }
  if (at == kRoot) return;
  if (failure.IsSuccess()) failure = dir->GetError();
  // A folder that cannot be listed counts as empty: the walk meets it too
  // and asks the callback, which may still skip it, so a count ahead of
  // the walk must not end the backup for it.
  FolderItem& folder = folders[at];
  folder.files = failure.Failed() && !failure.Contains(File::kEof) ? 0 : files;
  if (folder.files != 0) ++foldersWithFiles;
}

namespace slider_cpp { namespace {

// Called for every file with its folder's path: compared as bytes, not one
// unit at a time as the string's traits for unsigned short do.
bool SamePath(const Common::WString& known, const unsigned short* path, std::size_t length) {
  return known.size() == length && std::memcmp(known.data(), path, length * sizeof(unsigned short)) == 0;
}

} }  // namespace slider_cpp

float BackupProgressHelper::GetProgressIncrement(const Common::WString& folder) const {
  return GetProgressIncrement(folder.data(), folder.size());
}

float BackupProgressHelper::GetProgressIncrement(const unsigned short* folder, std::size_t length) const {
  if (!m_count->done.load(std::memory_order_acquire)) {
    if (m_early.empty() || !slider_cpp::SamePath(m_early.back().first, folder, length))
      m_early.emplace_back(Common::WString(folder, length), 0u);
    ++m_early.back().second;
    return 0;
  }
  float early = 0;
  for (const auto& [path, files] : m_early) early += static_cast<float>(files) * Increment(path.data(), path.size());
  m_early.clear();
  return early + Increment(folder, length);
}

float BackupProgressHelper::Increment(const unsigned short* folder, std::size_t length) const {
  const std::vector<FolderItem>& folders = m_count->folders;
  // A folder's files come one after another: the folder found last is
  // looked at first, so a walk does not compare every counted path per file.
  std::size_t at = m_lastFolder < folders.size() && slider_cpp::SamePath(folders[m_lastFolder].path, folder, length)
                       ? m_lastFolder
                       : folders.size();
  // Most folders of a deep tree are below the counted ones: their files too
  // come one after another, and each would compare every counted path.
  if (at == folders.size() && !m_lastMiss.empty() && slider_cpp::SamePath(m_lastMiss, folder, length)) return 0;
  for (std::size_t i = 0; at == folders.size() && i < folders.size(); ++i)
    if (slider_cpp::SamePath(folders[i].path, folder, length)) at = i;
  if (at == folders.size()) {
    m_lastMiss.assign(folder, length);
    return 0;
  }
  m_lastFolder = at;
  const FolderItem& f = folders[at];
  const unsigned int withFiles = m_count->foldersWithFiles;
  if (withFiles == 0 || f.files == 0) return 0;
  return 100.0f / static_cast<float>(withFiles) / static_cast<float>(f.files);
}
