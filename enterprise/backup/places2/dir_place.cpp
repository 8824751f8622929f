#include "enterprise/backup/places2/dir_place.h"

#include <set>

#include "backup/appender.h"
#include "backup/archive_create.h"
#include "backup/archive_name.h"
#include "backup/multi_reader.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "enterprise/backup/places2/place_delegate.h"
#include "enterprise/backup/places2/places_error.h"
#include "file/dir_helpers.h"
#include "file/file_error.h"

namespace Places {

namespace dir_place_cpp { namespace {

constexpr unsigned int kCannotOpenIStreamCode = 0x00400002;
constexpr unsigned int kCannotOpenOStreamCode = 0x00400003;
constexpr unsigned int kCannotOpenIOStreamCode = 0x00400004;
constexpr unsigned int kRemovableDrive = 130;

[[noreturn]] void ThrowPlaceError(unsigned long long location, unsigned int code, const unsigned short* message,
                                  const Common::Uri& uri, const Common::Error& cause) {
  PlacesError error(location, code, message, uri);
  if (cause.Failed()) error.AddSuberror(cause);
  RaisePlacesError(error);
}

Common::WString Text(const unsigned short* text) { return text ? Common::WString(text) : Common::WString(); }

// The numbers n in [1, below) for which the listing of the volume's
// directory holds exactly the generator's name of n.
std::set<unsigned int> ListedNumbers(ri_dir& dir, const Common::WString& name,
                                     backupmedia::ArchiveNameGenerator& names, unsigned int below) {
  std::set<unsigned int> numbers;
  std::size_t split = Common::WString::npos;
  for (std::size_t i = name.size(); i-- > 0;) {
    if (dir.IsPathSeparator(name[i])) {
      split = i;
      break;
    }
  }
  std::unique_ptr<i_dir> owned;
  i_dir* listed = &dir;
  Common::WString folder;
  if (split != Common::WString::npos) {
    folder = name.substr(0, split + 1);
    const Common::WString sub = split == 0 ? folder : name.substr(0, split);
    owned.reset(dir.OpenDir(sub.c_str()));
    if (!owned) {
      (void)dir.GetError();
      return numbers;
    }
    listed = owned.get();
  }
  const Common::WString base = Text(names.GetName(0));
  const Common::WString one = Text(names.GetName(1));
  std::size_t prefix = 0;
  while (prefix < base.size() && prefix < one.size() && base[prefix] == one[prefix]) ++prefix;
  const Common::WString head = base.substr(0, prefix);
  const Common::WString tail = base.substr(prefix);

  std::unique_ptr<i_dir::iterator> it(listed->GetIterator());
  if (!it) {
    (void)listed->GetError();
    return numbers;
  }
  while (!it->IsErrorPending()) {
    const Common::WString entry = folder + Text(it->FileName());
    it->Next();
    if (entry.size() <= head.size() + tail.size() || entry.compare(0, head.size(), head) != 0 ||
        entry.compare(entry.size() - tail.size(), tail.size(), tail) != 0)
      continue;
    const std::size_t digits = entry.size() - head.size() - tail.size();
    if (digits > 10) continue;
    unsigned long long n = 0;
    bool ok = true;
    for (std::size_t i = head.size(); i < head.size() + digits; ++i) {
      if (entry[i] < '0' || entry[i] > '9') {
        ok = false;
        break;
      }
      n = n * 10 + (entry[i] - '0');
    }
    if (!ok || n < 1 || n >= below) continue;
    if (Text(names.GetName(static_cast<unsigned int>(n))) == entry) numbers.insert(static_cast<unsigned int>(n));
  }
  return numbers;
}

} }  // namespace dir_place_cpp

VolumesContainer::~VolumesContainer() = default;

bool OrdinaryVolumesContainer::Find(unsigned int tag, VolumeEntry& entry) const {
  auto it = m_volumes.find(tag);
  if (it == m_volumes.end()) return false;
  entry = it->second;
  return true;
}

bool OrdinaryVolumesContainer::IsBeyondTheLastVolume(unsigned int number) const {
  for (const auto& [tag, entry] : m_volumes)
    if (entry.second.volumeNumber >= number) return false;
  return true;
}

bool OrdinaryVolumesContainer::Insert(const Common::WString& name, const ArchiveVolumeInfo& info) {
  m_volumes.emplace(info.volumeId, VolumeEntry(name, info));
  return true;
}

unsigned int OrdinaryVolumesContainer::GetFirstVolumeIndex() const {
  return m_volumes.empty() ? 0 : m_volumes.begin()->second.second.volumeNumber;
}

bool OrdinaryVolumesContainer::IsEmpty() const { return m_volumes.empty(); }

Common::Error AddVolumeInfo(ri_dir& dir, const Common::WString& name, VolumesContainer& volumes) {
  ArchiveVolumeInfo info;
  Common::Error error = GetArchiveVolumeInfo(&dir, name.c_str(), info);
  if (error.Failed()) return error;
  volumes.Insert(name, info);
  return Common::Error();
}

std::unique_ptr<VolumesContainer> CollectVolumeInfos(ri_dir& dir, const Common::WString& name, bool& gapFound) {
  auto volumes = std::make_unique<OrdinaryVolumesContainer>();
  const Common::Error first_error = AddVolumeInfo(dir, name, *volumes);
  if (first_error.Failed()) {
    Common::Event(Common::kEventDebug, first_error);
    return volumes;
  }
  const unsigned int first = volumes->GetFirstVolumeIndex();
  backupmedia::ArchiveNameGenerator names(name.c_str());
  names.StripOutIndex(first, &dir);
  if (first <= 1) {
    gapFound = false;
    return volumes;
  }
  // Walking every number below `first` would trust the header's number;
  // absent numbers fail anyway, so only those the listing holds are tried.
  const std::set<unsigned int> listed = dir_place_cpp::ListedNumbers(dir, name, names, first);
  unsigned int lowest = first;
  bool gap = false;
  bool one_found = false;
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    const unsigned int n = *it;
    if (AddVolumeInfo(dir, dir_place_cpp::Text(names.GetName(n)), *volumes).Failed()) continue;
    if (n == 1) one_found = true;
    if (!gap) {
      gap = lowest - n != 1;
      lowest = n;
    }
  }
  if (!one_found && !AddVolumeInfo(dir, dir_place_cpp::Text(names.GetName(0)), *volumes).Failed()) {
    if (!gap) {
      gap = lowest != 2;
      lowest = 1;
    }
  }
  gapFound = gap && !volumes->IsEmpty();
  return volumes;
}

MissedVolumesReadCallback::MissedVolumesReadCallback(std::unique_ptr<ArchiveCallback> userCallback,
                                                     std::unique_ptr<VolumesContainer> volumes)
    : m_volumes(std::move(volumes)), m_userCallback(std::move(userCallback)) {
  Reset();
}

MissedVolumesReadCallback::~MissedVolumesReadCallback() {
  m_volumes.reset();
  m_userCallback.reset();
}

void MissedVolumesReadCallback::Process() {
  if (error.GetCode() == File::kNotFound && m_volumes) {
    VolumeEntry entry;
    if (m_volumes->Find(volumeId, entry)) {
      Reset();
      nextVolumeName = entry.first;
      answer = kGoOn;
      return;
    }
    // A volume numbered at or above the wanted one was found: the wanted
    // one is missing from the middle, and asking the user cannot help.
    const unsigned long long wanted = volumeNumber;
    if (wanted <= 0xFFFFFFFFull && !m_volumes->IsBeyondTheLastVolume(static_cast<unsigned int>(wanted))) {
      const Common::Error missing = error;
      Reset();
      answer = kCancel;
      error = missing;
      return;
    }
  }
  if (m_userCallback) {
    m_userCallback->CopyFrom(*this);
    m_userCallback->Process();
    CopyFrom(*m_userCallback);
  }
}

DirPlace::DirPlace(const Common::Uri& uri) : Place(uri) {}

DirPlace::~DirPlace() = default;

std::unique_ptr<ArchiveCallback> DirPlace::CreateMissedVolumesReadCallback(
    std::unique_ptr<ArchiveCallback> userCallback, std::unique_ptr<VolumesContainer> volumes) {
  return std::make_unique<MissedVolumesReadCallback>(std::move(userCallback), std::move(volumes));
}

void DirPlace::OpenDir() { OpenDir(false); }

void DirPlace::OpenDir(bool create) {
  if (m_dir) return;
  if (create || GetCreateBeforeOpen()) {
    std::unique_ptr<rio_dir> created = DoCreateDir();
    m_dir = std::move(created);
    MakeDir();
    SetCreateBeforeOpen(false);
  } else {
    m_dir = DoOpenDir();
  }
}

void DirPlace::MakeDir() {
  std::unique_ptr<i_dir::iterator> self(m_dir->GetSelfIterator());
  if (self) return;
  (void)m_dir->GetError();
  CreateDirRecursive(m_dir.get());
  if (m_dir->IsErrorPending())
    dir_place_cpp::ThrowPlaceError(COMMON_LOCATION, kCannotOpenPlaceCode, TEXT_ERROR_CANNOT_OPEN_PLACE, Uri(), m_dir->GetError());
  self.reset(m_dir->GetSelfIterator());
  if (!self)
    dir_place_cpp::ThrowPlaceError(COMMON_LOCATION, kCannotOpenPlaceCode, TEXT_ERROR_CANNOT_OPEN_PLACE, Uri(), m_dir->GetError());
  if (self->IsErrorPending())
    dir_place_cpp::ThrowPlaceError(COMMON_LOCATION, kCannotOpenPlaceCode, TEXT_ERROR_CANNOT_OPEN_PLACE, Uri(), self->GetError());
}

void DirPlace::PropagateCredentials() { SetCredentialsOnDir(m_dir.get(), GetCredentials(), Uri().Path()); }

std::unique_ptr<rio_dir> DirPlace::DoCreateDir() { return DoOpenDir(); }

std::unique_ptr<VolumesContainer> DirPlace::CollectVolumeInfos(const Common::WString& name, bool& gapFound) {
  return Places::CollectVolumeInfos(*m_dir, name, gapFound);
}

std::unique_ptr<i_dir> DirPlace::AsDir() {
  OpenDir();
  if (!m_dir) return nullptr;
  const unsigned short dot[] = {'.', 0};
  return std::unique_ptr<i_dir>(m_dir->OpenDir(dot));
}

void DirPlace::SetCredentials(const Common::Credentials& credentials) {
  m_dir.reset();
  Place::SetCredentials(credentials);
}

std::unique_ptr<ArchiveCallback> DirPlace::MakeReadCallback(const Common::WString& name) {
  std::unique_ptr<ArchiveCallback> callback = Backup::Impl::MakeArchiveCallbackDelegate(GetReadCallback());
  if (GetPlaceParameters().GetUseDefaultMissedVolumeCallback()) {
    bool gap = false;
    std::unique_ptr<VolumesContainer> volumes = CollectVolumeInfos(name, gap);
    if (m_dir->DriveType() != dir_place_cpp::kRemovableDrive || gap)
      callback = CreateMissedVolumesReadCallback(std::move(callback), std::move(volumes));
  }
  return callback;
}

std::unique_ptr<ri_file> DirPlace::OpenForRead(const Common::WString& name) {
  OpenDir();
  PropagateCredentials();
  std::unique_ptr<ArchiveCallback> callback = MakeReadCallback(name);
  Common::Error error;
  const bool find_last = GetPlaceParameters().slice_index == 0xFFFFFFFFu;
  std::unique_ptr<ri_file> file(
      backupmedia::OpenMultiFileArchive(m_dir.get(), name.c_str(), callback.release(), error, find_last));
  if (file) return file;
  dir_place_cpp::ThrowPlaceError(COMMON_LOCATION, dir_place_cpp::kCannotOpenIStreamCode, TEXT_ERROR_CANNOT_OPEN_ISTREAM, Uri(), error);
}

std::unique_ptr<o_file> DirPlace::OpenForWrite(const Common::WString& name) {
  // A new archive may start a folder of its own: reaching the directory
  // as one being made lets a missing folder and its parents be created.
  OpenDir(true);
  PropagateCredentials();
  MakeDir();
  // A new archive never goes over one already there: its volumes would be
  // replaced one by one as the new archive grows.
  backupmedia::ArchiveNameGenerator names(name.c_str());
  for (const Common::WString& taken : {name, dir_place_cpp::Text(names.GetName(1))}) {
    std::unique_ptr<i_dir::iterator> entry(m_dir->GetIterator(taken.c_str()));
    if (entry && !entry->IsErrorPending())
      dir_place_cpp::ThrowPlaceError(COMMON_LOCATION, dir_place_cpp::kCannotOpenOStreamCode, TEXT_ERROR_CANNOT_OPEN_OSTREAM, Uri(),
                      Common::Error(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST));
    (void)m_dir->GetError();
  }
  std::unique_ptr<ArchiveCallback> callback = Backup::Impl::MakeArchiveCallbackDelegate(GetWriteCallback());
  std::unique_ptr<o_file> file(CreateMultiFileArchive(m_dir.get(), name.c_str(), callback.release(), GetParameters()));
  if (file) return file;
  dir_place_cpp::ThrowPlaceError(COMMON_LOCATION, dir_place_cpp::kCannotOpenOStreamCode, TEXT_ERROR_CANNOT_OPEN_OSTREAM, Uri(), Common::Error());
}

std::unique_ptr<rio_file> DirPlace::OpenForReadWrite(const Common::WString& name) {
  // Appending needs the archive there: a folder that cannot be reached is
  // an archive that cannot be opened for appending.
  try {
    OpenDir();
  } catch (const Common::Error& error) {
    dir_place_cpp::ThrowPlaceError(COMMON_LOCATION, dir_place_cpp::kCannotOpenIOStreamCode, TEXT_ERROR_CANNOT_OPEN_IOSTREAM, Uri(), error);
  }
  PropagateCredentials();
  std::unique_ptr<ArchiveCallback> read = MakeReadCallback(name);
  std::unique_ptr<ArchiveCallback> write = Backup::Impl::MakeArchiveCallbackDelegate(GetWriteCallback());
  Common::Error error;
  std::unique_ptr<rio_file> file(AppendMultiFileArchive(m_dir.get(), name.c_str(), read.release(), write.release(),
                                                        GetParameters(), error, true));
  if (file) return file;
  dir_place_cpp::ThrowPlaceError(COMMON_LOCATION, dir_place_cpp::kCannotOpenIOStreamCode, TEXT_ERROR_CANNOT_OPEN_IOSTREAM, Uri(), error);
}

}  // namespace Places
