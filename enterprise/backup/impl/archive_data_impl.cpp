#include "enterprise/backup/impl/archive_data_impl.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "common/latin_text.h"
#include "common/numbers.h"
#include "common/text_table.h"
#include "common/token_replacer.h"
#include "common/trace.h"
#include "enterprise/backup/impl/location_traits.h"
#include "enterprise/backup/impl/volumes_deleter.h"
#include "enterprise/backup/places2/places_error.h"
#include "enterprise/backup/places2/schemes.h"
#include "enterprise/backup/utils/extract_file_name.h"
#include "enterprise/backup/utils/volume_name_generator.h"
#include "enterprise/file_manager/vfs/file_delegate.h"
#include "file/file_error.h"

namespace Backup::Impl {

using Common::WString;

namespace archive_data_impl_cpp { namespace {

// URI component characters that stay as they are in a volume name: "/",
// ":" and "@", "&", "=" and "+".
constexpr unsigned int kVolumeNameUriFlags = Common::kUriAllowSlash | Common::kUriAllowColonAt |
                                             Common::kUriAllowQuerySymbols;

WString Number(unsigned long long value) {
  if (value == 0) return WString();
  return Common::LatinToWString(std::to_string(value).c_str());
}

// The number that follows `k` in the numbering: the first volume carries
// no number, the second 2.
unsigned long long NextNumber(unsigned long long k) { return k == 0 ? 2 : k + 1; }

[[noreturn]] void RaiseInvalidArchiveData(const Common::Error& cause = Common::Error()) {
  Common::Error error(COMMON_LOCATION, kInvalidArchiveDataCode, TEXT_ERROR_INVALID_ARCHIVE_DATA);
  if (cause.Failed()) error.AddSuberror(cause);
  RaiseLocationError(error);
}

Common::Error CannotFindSlice(const Common::Error& cause) {
  Common::Error error(COMMON_LOCATION, kCannotFindSliceCode, TEXT_ERROR_CANNOT_FIND_SLICE);
  if (cause.Failed()) error.AddSuberror(cause);
  return error;
}

// The place's directory and its readable side; both null when the place
// has none or it cannot be listed.
struct Directory {
  std::unique_ptr<i_dir> dir;
  ri_dir* readable = nullptr;

  explicit Directory(Places::Place& place) : dir(place.AsDir()) {
    readable = dynamic_cast<ri_dir*>(dir.get());
  }
  bool Usable() const { return readable && !dir->IsErrorPending(); }
};

Common::Error ReadInfo(ri_dir& dir, const WString& name, ArchiveVolumeInfo& info) {
  Common::Error error = GetArchiveVolumeInfo(&dir, name.c_str(), info);
  dir.ClearError();
  return error;
}

// Whether `name` is a volume of the archive `id`.
bool IsVolumeOf(ri_dir& dir, const WString& name, unsigned long long id, ArchiveVolumeInfo& info) {
  ArchiveVolumeInfo found;
  if (!ReadInfo(dir, name, found).IsSuccess() || found.archiveId != id) return false;
  info = found;
  return true;
}

// The stems that volumes after `name` (volume `number`) may be numbered
// from. A first volume's own stem comes second: the writer numbers the
// volumes of vm1.kaf as vm12.kaf, vm13.kaf.
std::vector<WString> BasesOf(const WString& name, unsigned long long number) {
  std::vector<WString> bases{GetBaseName(name, number)};
  const WString stem = DropExtention(name);
  if (number <= 1 && stem != bases.front()) bases.push_back(stem);
  return bases;
}

// Volume `k` (2 or more) of the archive `id` under one of `bases`; the
// base that matched is the only one kept for later numbers.
bool FindVolume(ri_dir& dir, std::vector<WString>& bases, unsigned long long k, const WString& suffix,
                unsigned long long id, WString& name, ArchiveVolumeInfo& info) {
  for (std::size_t i = 0; i < bases.size(); ++i) {
    const WString candidate = bases[i] + Number(k) + suffix;
    if (IsVolumeOf(dir, candidate, id, info)) {
      name = candidate;
      if (bases.size() > 1) bases = {bases[i]};
      return true;
    }
  }
  return false;
}

// One volume of the archive as found in the folder.
struct Volume {
  unsigned long long number;
  WString name;
};

// The volumes 1 to `last` of the archive `id` whose first volume is
// `first`, missing ones left out.
std::vector<Volume> FindVolumes(ri_dir& dir, const WString& first, unsigned long long id, unsigned long long last) {
  std::vector<Volume> volumes;
  ArchiveVolumeInfo info;
  unsigned long long firstNumber = 1;
  WString stem, suffix;
  ExtractPartOfName(first, stem, suffix);
  // A first volume known by the writer's base name lies there numbered 1.
  for (const WString& name : {first, stem + Common::LatinToWString("1") + suffix}) {
    if (IsVolumeOf(dir, name, id, info)) {
      firstNumber = info.volumeNumber ? info.volumeNumber : 1;
      volumes.push_back({firstNumber, name});
      break;
    }
  }
  std::vector<WString> bases = BasesOf(first, firstNumber);
  for (unsigned long long k = firstNumber + 1; k <= last; ++k) {
    WString name;
    if (FindVolume(dir, bases, k, suffix, id, name, info)) volumes.push_back({k, name});
  }
  return volumes;
}

bool Exists(i_dir& dir, const WString& name) {
  std::unique_ptr<i_dir::iterator> entry(dir.GetIterator(name.c_str()));
  const bool found = entry && !entry->IsErrorPending();
  dir.ClearError();
  return found;
}

Common::Error ReplaceArchiveVolumeError(const WString& volume, const Common::Error& cause) {
  const Common::ErrorFieldValue fields[] = {
      {"volume", Common::ErrorFieldType::Wide, 0, {}, std::basic_string_view<unsigned short>(volume)},
  };
  Common::Error error = Common::MakeFieldError(COMMON_LOCATION, kCannotReplaceVolumeCode,
                                               TEXT_ERROR_CANNOT_REPLACE_VOLUME, "volume,$module", fields, 1);
  if (cause.Failed()) error.AddSuberror(cause);
  return error;
}

// A slice's stream through the place, which keeps the slice to open in
// its parameters: the earlier choice is put back after each open, so that
// later users of the place read the whole archive again.
class StreamEnumeratorFolderImpl final : public StreamEnumeratorImpl {
 public:
  StreamEnumeratorFolderImpl(Processor::SafeRef<LocationBase> location,
                             std::vector<std::vector<WString>> slices)
      : m_location(location.get()), m_slices(std::move(slices)) {}

  std::unique_ptr<ri_file> GetStream(unsigned int index) const override {
    Processor::AutoRef<LocationBase> location = m_location._MemberRefToAutoRef();
    if (!location) Processor::RaiseNullReferenceException();
    Places::Place& place = *location->GetPlace();
    Places::PlaceParameters parameters = place.GetPlaceParameters();
    const std::uint32_t earlier = parameters.slice_index;
    parameters.slice_index = index;
    place.SetPlaceParameters(parameters);
    std::unique_ptr<ri_file> stream;
    try {
      if (index < m_slices.size() && !m_slices[index].empty()) stream = place.OpenForRead(m_slices[index].back());
    } catch (const Common::Error& error) {
      // A slice that cannot be opened ends the slices like the last one.
      Common::Event(Common::kEventDebug, error);
    }
    parameters.slice_index = earlier;
    place.SetPlaceParameters(parameters);
    return stream;
  }

 private:
  Processor::MemberRef<LocationBase, 5> m_location;
  std::vector<std::vector<WString>> m_slices;
};

} }  // namespace archive_data_impl_cpp

// --- name helpers ---------------------------------------------------------

void ExtractPartOfName(const WString& name, WString& stem, WString& suffix) {
  const std::size_t dot = name.rfind('.');
  if (dot == WString::npos) {
    stem = name;
    suffix.clear();
  } else {
    stem = name.substr(0, dot);
    suffix = name.substr(dot);
  }
}

WString GetSuffix(const WString& name) {
  WString stem, suffix;
  ExtractPartOfName(name, stem, suffix);
  return suffix;
}

WString DropExtention(const WString& name) {
  WString stem, suffix;
  ExtractPartOfName(name, stem, suffix);
  return stem;
}

WString GetStreamName(const WString& name) { return DropExtention(name); }

std::pair<WString, unsigned long long> ExtractVolumeNameAndIndex(const WString& text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] >= '0' && text[end - 1] <= '9') --end;
  unsigned long long value = 0;
  if (end < text.size()) {
    WString digits = text.substr(end);
    if (!TextToNumber(value, digits.c_str(), 10)) value = 0;
  }
  return {text.substr(0, end), value};
}

WString GetBaseName(const WString& name, unsigned long long number) {
  const WString stem = DropExtention(name);
  const WString text = number == 0 ? Common::LatinToWString("0") : archive_data_impl_cpp::Number(number);
  if (stem.size() >= text.size() && stem.compare(stem.size() - text.size(), text.size(), text) == 0)
    return stem.substr(0, stem.size() - text.size());
  return stem;
}

bool IsKafFile(const WString& name) {
  if (name.size() < 4) return false;
  const std::size_t at = name.size() - 4;
  auto lower = [](unsigned short c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned short>(c + 32) : c; };
  return name[at] == '.' && lower(name[at + 1]) == 'k' && lower(name[at + 2]) == 'a' && lower(name[at + 3]) == 'f';
}

bool IsKafFile(i_dir::iterator& entry) {
  if (entry.FileType() != FILE_TYPE_REGULAR || !entry.FileName()) return false;
  return IsKafFile(WString(entry.FileName()));
}

void DiscoverVolumes(i_dir& dir, const WString& archiveName, VolumeNameSet& names) {
  const WString prefix = ExtractVolumeNameAndIndex(DropExtention(archiveName)).first;
  std::unique_ptr<i_dir::iterator> entry(dir.GetIterator());
  dir.ClearError();
  if (!entry) return;
  for (; !entry->IsErrorPending(); entry->Next()) {
    if (!IsKafFile(*entry)) continue;
    const WString name(entry->FileName());
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) names.insert(name);
  }
}

Common::Error CreateInvalidBackupFormatError(unsigned long long location, const WString& path) {
  Core::TokenReplacer text(TEXT_INVALID_BACKUP_FORMAT);
  text.AddMapping(Common::LatinToWString("{0}"), Places::ShownUriText(path));
  return Common::Error(location, kInvalidBackupFormatCode, text.GetResult().c_str());
}

// --- callbacks ------------------------------------------------------------

ArchiveCallbackDelegate<true>::ArchiveCallbackDelegate(std::unique_ptr<ArchiveCallback> target)
    : m_target(std::move(target)) {}

ArchiveCallbackDelegate<true>::~ArchiveCallbackDelegate() = default;

void ArchiveCallbackDelegate<true>::Process() { Delegate(); }

void ArchiveCallbackDelegate<true>::Delegate() {
  if (m_target) {
    m_target->CopyFrom(*this);
    m_target->Process();
    CopyFrom(*m_target);
  } else if (error.Failed()) {
    answer = kCancel;
  }
}

ArchiveCallbackImpl::ArchiveCallbackImpl(std::unique_ptr<ArchiveCallback> target,
                                         std::shared_ptr<ArchiveCallback> previous, std::unique_ptr<i_dir> root,
                                         const WString& archiveName, std::shared_ptr<VolumeNameSet> names)
    : ArchiveCallbackDelegate<true>(std::move(target)), m_previous(std::move(previous)), m_root(std::move(root)),
      m_archiveName(archiveName), m_names(std::move(names)) {
  Reset();
}

ArchiveCallbackImpl::~ArchiveCallbackImpl() = default;

void ArchiveCallbackImpl::Process() {
  if (kind == kVolumeNeeded && error.Contains(File::kNotFound)) {
    if (!m_root || m_root->IsErrorPending()) {
      archive_data_impl_cpp::RaiseInvalidArchiveData(m_root ? m_root->GetError()
                                     : Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND));
    }
    const unsigned short self[] = {'.', 0};
    std::unique_ptr<i_dir> dir(m_root->OpenDir(self));
    if (dir && !dir->IsErrorPending()) DiscoverVolumes(*dir, m_archiveName, *m_names);
    m_root->ClearError();
  }
  Delegate();
}

// --- ArchiveDataImpl ------------------------------------------------------

ArchiveData::~ArchiveData() = default;
WString ArchiveData::GetVolumeFullPath(unsigned int) const { return WString(); }
void* ArchiveData::GetFileRestoreDedupCallback() const { return nullptr; }
void* ArchiveData::GetRemoteDedupFactory() const { return nullptr; }
bool ArchiveData::IsSupportedIndependentSliceDeletion() const { return false; }
StreamEnumerator::~StreamEnumerator() = default;

ArchiveDataImpl::ArchiveDataImpl(Processor::SafeRef<LocationBase> location, const WString& name)
    : m_location(location.get()), m_firstVolumeName(name), m_lastVolumeName(name),
      m_volumeNames(std::make_shared<VolumeNameSet>()) {
  archive_data_impl_cpp::Directory dir(*location->GetPlace());
  ArchiveVolumeInfo info;
  if (dir.Usable() && archive_data_impl_cpp::ReadInfo(*dir.readable, name, info).IsSuccess()) {
    const WString base = GetBaseName(name, info.volumeNumber);
    const WString suffix = GetSuffix(name);
    for (const WString& candidate : {base + suffix, base + Common::LatinToWString("1") + suffix}) {
      ArchiveVolumeInfo first;
      if (archive_data_impl_cpp::IsVolumeOf(*dir.readable, candidate, info.archiveId, first) && first.volumeNumber == 1) {
        m_firstVolumeName = candidate;
        break;
      }
    }
  }
  dir.dir.reset();
  if (!CreateLocationTraits(Processor::SafeRef<Backup::Location>(location.get()))->IsCDRecorder()) InstallReadCallback();
}

ArchiveDataImpl::~ArchiveDataImpl() = default;

Processor::AutoRef<LocationBase> ArchiveDataImpl::Owner() const {
  Processor::AutoRef<LocationBase> location = m_location._MemberRefToAutoRef();
  if (!location) Processor::RaiseNullReferenceException();
  return location;
}

void ArchiveDataImpl::InstallReadCallback() {
  Places::Place& place = *Owner()->GetPlace();
  std::shared_ptr<ArchiveCallback> current = place.GetReadCallback();
  // Every object of one archive made on a long-lived place shares one link
  // and its names, so the chain does not grow with each of them.
  for (ArchiveCallback* link = current.get(); link;) {
    auto* own = dynamic_cast<ArchiveCallbackImpl*>(link);
    if (!own) break;
    if (own->ArchiveName() == m_firstVolumeName) {
      m_volumeNames = own->Names();
      return;
    }
    link = own->Previous().get();
  }
  auto delegate = std::make_unique<ArchiveCallbackDelegate<false>>(current);
  delegate->Reset();
  Processor::AutoRef<LocationBase> location = Owner();
  place.SetReadCallback(std::make_unique<ArchiveCallbackImpl>(std::move(delegate), current,
                                                              location->GetRootDirectory(), Name(), m_volumeNames));
}

std::unique_ptr<ArchiveCallback> ArchiveDataImpl::CreateCallbackWrapper(std::unique_ptr<ArchiveCallback> callback) const {
  if (auto* own = dynamic_cast<ArchiveCallbackImpl*>(callback.get())) {
    m_volumeNames = own->Names();
    return callback;
  }
  Processor::AutoRef<LocationBase> location = Owner();
  return std::make_unique<ArchiveCallbackImpl>(std::move(callback), nullptr, location->GetRootDirectory(), Name(),
                                               m_volumeNames);
}

WString ArchiveDataImpl::Name() const { return m_firstVolumeName; }

Processor::ResultRef<Location> ArchiveDataImpl::GetLocation() const {
  return Processor::ResultRef<Location>(m_location._MemberRefToAutoRef().get());
}

Places::Place* ArchiveDataImpl::GetPlace() const { return Owner()->GetPlace().get(); }

void* ArchiveDataImpl::GetFileRestoreDedupCallback() const { return GetPlace()->GetFileRestoreDedupCallback(); }

void* ArchiveDataImpl::GetRemoteDedupFactory() const { return GetPlace()->GetRemoteDedupFactory(); }

WString ArchiveDataImpl::Uri() const {
  const Common::Uri uri = Owner()->Uri();
  WString text = uri.AsString();
  if (m_lastVolumeName.empty()) return text;
  if (uri.Scheme() == Places::GetVelmLiteral() &&
      (uri.Path() == Common::LatinToWString("/") + Places::GetTapeLiteral() || uri.Path() == Common::LatinToWString("/nook")))
    text.push_back('#');
  else
    text = AppendPathSeparator(text);
  return text + Common::EncodeSymbols(m_lastVolumeName, archive_data_impl_cpp::kVolumeNameUriFlags);
}

WString ArchiveDataImpl::GetVolumeName(unsigned int index) const {
  if (index == 0) return m_firstVolumeName;
  // The header tells whether the first volume's own number is part of the
  // base (arch1.kaf, arch2.kaf) or not (vm11.kaf, vm12.kaf).
  archive_data_impl_cpp::Directory dir(*Owner()->GetPlace());
  if (dir.Usable()) {
    Utils::VolumeNameGenerator names(*dir.readable, m_firstVolumeName);
    return names.GetName(index + 1);
  }
  Utils::VolumeNameGenerator names(m_firstVolumeName);
  return names.GetName(index + 1);
}

WString ArchiveDataImpl::GetVolumeFullPath(unsigned int index) const {
  return Owner()->GetArchivePath(GetVolumeName(index));
}

void ArchiveDataImpl::GetLastVolumeInfo(ri_dir& dir, WString& name, ArchiveVolumeInfo& info) const {
  name = m_lastVolumeName;
  Common::Error error = archive_data_impl_cpp::ReadInfo(dir, name, info);
  if (error.GetCode() == File::kNotFound) {
    WString stem, suffix;
    ExtractPartOfName(name, stem, suffix);
    name = stem + Common::LatinToWString("1") + suffix;
    error = archive_data_impl_cpp::ReadInfo(dir, name, info);
  }
  if (error.Failed()) RaiseLocationError(archive_data_impl_cpp::CannotFindSlice(error));
  std::vector<WString> bases = archive_data_impl_cpp::BasesOf(name, info.volumeNumber);
  const WString suffix = GetSuffix(name);
  for (unsigned long long k = archive_data_impl_cpp::NextNumber(info.volumeNumber);; k = archive_data_impl_cpp::NextNumber(k)) {
    WString next;
    ArchiveVolumeInfo nextInfo;
    if (!archive_data_impl_cpp::FindVolume(dir, bases, k, suffix, info.archiveId, next, nextInfo)) break;
    name = next;
    info = nextInfo;
  }
}

void ArchiveDataImpl::UpdateLastVolumeName() const {
  archive_data_impl_cpp::Directory dir(*Owner()->GetPlace());
  if (!dir.Usable()) archive_data_impl_cpp::RaiseInvalidArchiveData();
  WString name;
  ArchiveVolumeInfo info;
  GetLastVolumeInfo(*dir.readable, name, info);
  m_lastVolumeName = name;
}

unsigned long long ArchiveDataImpl::ArchiveID() const {
  archive_data_impl_cpp::Directory dir(*Owner()->GetPlace());
  if (!dir.Usable() || m_lastVolumeName.empty()) archive_data_impl_cpp::RaiseInvalidArchiveData();
  WString name;
  ArchiveVolumeInfo info;
  GetLastVolumeInfo(*dir.readable, name, info);
  m_lastVolumeName = name;
  return info.archiveId;
}

unsigned long long ArchiveDataImpl::Size() const {
  archive_data_impl_cpp::Directory dir(*Owner()->GetPlace());
  if (!dir.Usable() || m_firstVolumeName.empty() || m_lastVolumeName.empty()) archive_data_impl_cpp::RaiseInvalidArchiveData();
  WString last;
  ArchiveVolumeInfo info;
  GetLastVolumeInfo(*dir.readable, last, info);
  m_lastVolumeName = last;
  unsigned long long total = 0;
  for (const archive_data_impl_cpp::Volume& volume : archive_data_impl_cpp::FindVolumes(*dir.readable, m_firstVolumeName, info.archiveId, info.volumeNumber)) {
    std::unique_ptr<i_dir::iterator> entry(dir.dir->GetIterator(volume.name.c_str()));
    Common::Error error = entry ? entry->GetError() : dir.dir->GetError();
    if (error.GetCode() == File::kNotFound) continue;
    if (error.Failed()) RaiseLocationError(archive_data_impl_cpp::CannotFindSlice(Common::Error()));
    total += static_cast<unsigned long long>(entry->Size());
  }
  return total;
}

void ArchiveDataImpl::Rename(const WString& newName) {
  archive_data_impl_cpp::Directory dir(*Owner()->GetPlace());
  if (!dir.Usable() || m_firstVolumeName.empty() || m_lastVolumeName.empty() || newName.empty())
    archive_data_impl_cpp::RaiseInvalidArchiveData();
  // The new name is one file of this folder.
  if (!Utils::IsSafeFileName(newName)) archive_data_impl_cpp::RaiseInvalidArchiveData();
  o_dir* writable = dynamic_cast<o_dir*>(dir.dir.get());
  std::unique_ptr<rio_dir> opened;
  if (!writable) {
    opened.reset(dir.dir->OpenRIODir());
    writable = opened.get();
  }
  if (!writable) archive_data_impl_cpp::RaiseInvalidArchiveData(dir.dir->GetError());

  WString last;
  ArchiveVolumeInfo info;
  GetLastVolumeInfo(*dir.readable, last, info);
  WString newStem, newSuffix;
  ExtractPartOfName(newName, newStem, newSuffix);
  const auto [newBase, start] = ExtractVolumeNameAndIndex(newStem);
  if (newBase.empty()) archive_data_impl_cpp::RaiseInvalidArchiveData();

  std::vector<std::pair<WString, WString>> plan;
  const std::vector<archive_data_impl_cpp::Volume> volumes =
      archive_data_impl_cpp::FindVolumes(*dir.readable, m_firstVolumeName, info.archiveId, info.volumeNumber);
  const unsigned long long firstNumber = volumes.empty() ? 1 : volumes.front().number;
  for (const archive_data_impl_cpp::Volume& volume : volumes) {
    if (&volume == &volumes.front() && volume.name != m_firstVolumeName) {
      // Known as arch.kaf, the first volume lies there as arch1.kaf.
      plan.emplace_back(volume.name, newBase + Common::LatinToWString("1") + newSuffix);
      continue;
    }
    // The new numbers run on from the new name's own: j, then the next.
    unsigned long long number = start;
    for (unsigned long long i = firstNumber; i < volume.number; ++i) number = archive_data_impl_cpp::NextNumber(number);
    plan.emplace_back(volume.name, newBase + archive_data_impl_cpp::Number(number) + newSuffix);
  }

  std::vector<std::pair<WString, WString>> done;
  auto undo = [&] {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      writable->Rename(it->second.c_str(), it->first.c_str());
      writable->ClearError();
      dir.dir->ClearError();
    }
  };
  for (const auto& [from, to] : plan) {
    if (from == to) continue;
    Common::Error error;
    // Renaming over a file would destroy it: a taken name stops the rename.
    if (archive_data_impl_cpp::Exists(*dir.dir, to)) {
      error = Common::Error(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
    } else {
      writable->Rename(from.c_str(), to.c_str());
      error = writable->GetError();
      if (error.IsSuccess()) error = dir.dir->GetError();
    }
    if (error.IsSuccess()) {
      done.emplace_back(from, to);
      continue;
    }
    undo();
    RaiseLocationError(archive_data_impl_cpp::ReplaceArchiveVolumeError(from, error));
  }
}

namespace archive_data_impl_cpp { namespace {

// The folder's writable side: the directory itself, or one opened for it.
o_dir& WritableSide(i_dir& dir, std::unique_ptr<rio_dir>& opened) {
  if (auto* writable = dynamic_cast<o_dir*>(&dir)) return *writable;
  opened.reset(dir.OpenRIODir());
  if (!opened) RaiseInvalidArchiveData(dir.GetError());
  return *opened;
}

} }  // namespace archive_data_impl_cpp

std::multimap<unsigned long long, WString> VolumesInFolder(i_dir& dir, const WString& base, unsigned long long id) {
  std::multimap<unsigned long long, WString> volumes;
  auto* readable = dynamic_cast<ri_dir*>(&dir);
  if (!readable) return volumes;
  std::vector<WString> candidates;
  {
    std::unique_ptr<i_dir::iterator> entry(dir.GetIterator());
    dir.ClearError();
    for (; entry && !entry->IsErrorPending(); entry->Next()) {
      if (!IsKafFile(*entry)) continue;
      const WString name(entry->FileName());
      if (ExtractVolumeNameAndIndex(DropExtention(name)).first == base) candidates.push_back(name);
    }
  }
  for (const WString& name : candidates) {
    ArchiveVolumeInfo info;
    if (archive_data_impl_cpp::IsVolumeOf(*readable, name, id, info)) volumes.emplace(info.volumeNumber, name);
  }
  return volumes;
}

WString FindLastVolumeName(i_dir& dir, const WString& base, unsigned long long id) {
  const std::multimap<unsigned long long, WString> volumes = VolumesInFolder(dir, base, id);
  return volumes.empty() ? WString() : volumes.rbegin()->second;
}

unsigned long long ArchiveDataImpl::IdForDeletion(ri_dir& dir) const {
  ArchiveVolumeInfo info;
  if (archive_data_impl_cpp::ReadInfo(dir, m_firstVolumeName, info).IsSuccess()) return info.archiveId;
  WString last;
  GetLastVolumeInfo(dir, last, info);
  return info.archiveId;
}

Common::Error ArchiveDataImpl::Delete(Progress::MessageCallback* callback) {
  Processor::AutoRef<LocationBase> location = Owner();
  archive_data_impl_cpp::Directory dir(*location->GetPlace());
  if (!dir.Usable() || m_firstVolumeName.empty() || m_lastVolumeName.empty()) archive_data_impl_cpp::RaiseInvalidArchiveData();
  std::unique_ptr<rio_dir> opened;
  o_dir& writable = archive_data_impl_cpp::WritableSide(*dir.dir, opened);
  const unsigned long long id = IdForDeletion(*dir.readable);
  const WString base = ExtractVolumeNameAndIndex(DropExtention(m_lastVolumeName)).first;
  const std::multimap<unsigned long long, WString> volumes = VolumesInFolder(*dir.dir, base, id);
  std::vector<WString> stayed;
  {
    MultiVolumeDeleter deleter(GetDefaultVolumesDeleter(), GetDefaultVolumeDeletionResultHandler(callback));
    // Last volume first: an interrupted deletion leaves a shorter archive.
    for (auto it = volumes.rbegin(); it != volumes.rend(); ++it) deleter.DeleteVolume(writable, it->second);
    stayed = deleter.Collector().NotRemoved();
  }
  m_lastVolumeName = m_firstVolumeName;
  if (stayed.empty()) return Common::Error();
  return MakeVolumesWasNotDeletedError(COMMON_LOCATION, stayed);
}

Common::Error ArchiveDataImpl::DeleteVolumes(const std::vector<unsigned int>& indexes,
                                             Progress::MessageCallback* callback) {
  if (indexes.empty()) return Common::Error();
  if (std::find(indexes.begin(), indexes.end(), 0u) != indexes.end())
    RaiseLocationError(DeleteArchiveVolumeError(m_firstVolumeName));
  Processor::AutoRef<LocationBase> location = Owner();
  archive_data_impl_cpp::Directory dir(*location->GetPlace());
  if (!dir.Usable() || m_firstVolumeName.empty() || m_lastVolumeName.empty()) archive_data_impl_cpp::RaiseInvalidArchiveData();
  std::unique_ptr<rio_dir> opened;
  o_dir& writable = archive_data_impl_cpp::WritableSide(*dir.dir, opened);
  WString last;
  ArchiveVolumeInfo info;
  GetLastVolumeInfo(*dir.readable, last, info);
  m_lastVolumeName = last;
  const WString base = ExtractVolumeNameAndIndex(DropExtention(last)).first;
  const std::multimap<unsigned long long, WString> volumes = VolumesInFolder(*dir.dir, base, info.archiveId);
  std::vector<WString> stayed;
  {
    MultiVolumeDeleter deleter(GetDefaultVolumesDeleter(), GetDefaultVolumeDeletionResultHandler(callback));
    for (auto index = indexes.rbegin(); index != indexes.rend(); ++index) {
      const auto [from, to] = volumes.equal_range(static_cast<unsigned long long>(*index) + 1);
      for (auto it = from; it != to; ++it) deleter.DeleteVolume(writable, it->second);
    }
    stayed = deleter.Collector().NotRemoved();
  }
  m_lastVolumeName = FindLastVolumeName(*dir.dir, base, info.archiveId);
  if (stayed.empty()) return Common::Error();
  return MakeVolumesWasNotDeletedError(COMMON_LOCATION, stayed);
}

std::unique_ptr<ri_file> ArchiveDataImpl::OpenForRead() const {
  UpdateLastVolumeName();
  return GetPlace()->OpenForRead(m_lastVolumeName);
}

std::unique_ptr<o_file> ArchiveDataImpl::OpenForWrite(const MultiFileArchiveParameters& parameters) {
  Places::Place& place = *GetPlace();
  place.SetParameters(parameters);
  return place.OpenForWrite(m_firstVolumeName);
}

std::unique_ptr<rio_file> ArchiveDataImpl::OpenForAppend(const MultiFileArchiveParameters& parameters) {
  Places::Place& place = *GetPlace();
  place.SetParameters(parameters);
  UpdateLastVolumeName();
  return place.OpenForReadWrite(m_lastVolumeName);
}

namespace archive_data_impl_cpp { namespace {

// The archive's files present that `indexes` leaves out, with their
// volume indexes (volume numbers counted from 0).
std::vector<std::pair<unsigned int, WString>> Strays(ri_dir& dir, const VolumeNameSet& names, unsigned long long id,
                                                     const std::vector<unsigned int>& indexes) {
  std::vector<std::pair<unsigned int, WString>> strays;
  for (const WString& name : names) {
    ArchiveVolumeInfo info;
    // Files of other archives that share the base are none of ours.
    if (!IsVolumeOf(dir, name, id, info)) continue;
    const unsigned int index = info.volumeNumber ? info.volumeNumber - 1 : 0;
    if (std::find(indexes.begin(), indexes.end(), index) == indexes.end()) strays.emplace_back(index, name);
  }
  return strays;
}

} }  // namespace archive_data_impl_cpp

std::vector<unsigned int> ArchiveDataImpl::GetRemainderOfVolumes(const std::vector<unsigned int>& indexes) const {
  archive_data_impl_cpp::Directory dir(*Owner()->GetPlace());
  if (!dir.Usable()) archive_data_impl_cpp::RaiseInvalidArchiveData();
  DiscoverVolumes(*dir.dir, Name(), *m_volumeNames);
  ArchiveVolumeInfo info;
  if (!archive_data_impl_cpp::ReadInfo(*dir.readable, m_firstVolumeName, info).IsSuccess()) {
    WString last;
    GetLastVolumeInfo(*dir.readable, last, info);
  }
  std::vector<unsigned int> remainder;
  for (const auto& stray : archive_data_impl_cpp::Strays(*dir.readable, *m_volumeNames, info.archiveId, indexes))
    remainder.push_back(stray.first);
  return remainder;
}

Common::Error ArchiveDataImpl::ValidateVolumes(const std::vector<unsigned int>& indexes) const {
  archive_data_impl_cpp::Directory dir(*Owner()->GetPlace());
  if (!dir.Usable()) archive_data_impl_cpp::RaiseInvalidArchiveData();
  DiscoverVolumes(*dir.dir, Name(), *m_volumeNames);
  ArchiveVolumeInfo info;
  if (!archive_data_impl_cpp::ReadInfo(*dir.readable, m_firstVolumeName, info).IsSuccess()) {
    WString last;
    GetLastVolumeInfo(*dir.readable, last, info);
  }
  const auto strays = archive_data_impl_cpp::Strays(*dir.readable, *m_volumeNames, info.archiveId, indexes);
  if (strays.empty()) return Common::Error();
  Processor::AutoRef<LocationBase> location = Owner();
  for (const auto& stray : strays) {
    // The path of the file found, which may be numbered from another stem
    // than the one the generator would use.
    Common::Event(Common::kEventError,
                  CreateInvalidBackupFormatError(COMMON_LOCATION, location->GetArchivePath(stray.second)));
  }
  return Common::Error(COMMON_LOCATION, kArchiveCorruptedCode, TEXT_ALL_OR_PART_OF_ARCHIVE_IS_CORRUPTED);
}

void ArchiveDataImpl::BuildVolumesToSlices() const {
  m_slices.clear();
  archive_data_impl_cpp::Directory dir(*Owner()->GetPlace());
  if (!dir.Usable()) return;
  ArchiveVolumeInfo info;
  if (!archive_data_impl_cpp::ReadInfo(*dir.readable, m_firstVolumeName, info).IsSuccess()) return;
  std::vector<WString> bases = archive_data_impl_cpp::BasesOf(m_firstVolumeName, info.volumeNumber);
  const WString suffix = GetSuffix(m_firstVolumeName);
  const unsigned long long id = info.archiveId;
  m_slices.push_back({m_firstVolumeName});
  bool endsSlice = info.isLast != 0;
  for (unsigned long long k = archive_data_impl_cpp::NextNumber(info.volumeNumber);; k = archive_data_impl_cpp::NextNumber(k)) {
    WString name;
    // A file of another archive named like the next volume is no slice.
    if (!archive_data_impl_cpp::FindVolume(*dir.readable, bases, k, suffix, id, name, info)) break;
    if (endsSlice) m_slices.emplace_back();
    m_slices.back().push_back(name);
    endsSlice = info.isLast != 0;
  }
}

std::unique_ptr<StreamEnumerator> ArchiveDataImpl::GetStreamsBySlices() const {
  if (m_slices.empty()) BuildVolumesToSlices();
  return std::make_unique<archive_data_impl_cpp::StreamEnumeratorFolderImpl>(Processor::SafeRef<LocationBase>(Owner().get()), m_slices);
}

// --- FileArchiveDataImpl --------------------------------------------------

FileArchiveDataImpl::FileArchiveDataImpl(Processor::SafeRef<LocationBase> location, const WString& name)
    : ArchiveDataImpl(location, name) {
  // A file location's archive URI is the file's, not its folder's.
  if (auto* file = dynamic_cast<FileLocation*>(location.get()))
    m_uri = file->GetFileUri();
  else
    m_uri = location->Uri();
}

FileArchiveDataImpl::~FileArchiveDataImpl() = default;

WString FileArchiveDataImpl::Uri() const { return m_uri.AsString(); }

// --- enumerators ----------------------------------------------------------

ArchiveDataEnumImpl::ArchiveDataEnumImpl(Processor::SafeRef<LocationBase> location)
    : m_location(location.get()), m_dir(location->GetPlace()->AsDir()) {
  Reset();
}

ArchiveDataEnumImpl::~ArchiveDataEnumImpl() {
  m_entry.reset();
  m_dir.reset();
}

bool ArchiveDataEnumImpl::IsValid() const { return m_entry && !m_entry->IsErrorPending(); }

std::unique_ptr<ArchiveData> ArchiveDataEnumImpl::Value() const {
  Processor::AutoRef<LocationBase> location = m_location._MemberRefToAutoRef();
  if (!location) Processor::RaiseNullReferenceException();
  return std::make_unique<ArchiveDataImpl>(Processor::SafeRef<LocationBase>(location.get()),
                                           WString(m_entry->FileName()));
}

void ArchiveDataEnumImpl::Next() {
  if (!IsValid()) return;
  m_entry->Next();
  MoveToFirstVolume();
}

void ArchiveDataEnumImpl::Reset() {
  m_entry.reset();
  if (!m_dir) return;
  m_entry.reset(m_dir->GetIterator());
  m_dir->ClearError();
  MoveToFirstVolume();
}

void ArchiveDataEnumImpl::MoveToFirstVolume() {
  auto* readable = dynamic_cast<ri_dir*>(m_dir.get());
  for (; IsValid(); m_entry->Next()) {
    if (!IsKafFile(*m_entry) || !readable) continue;
    ArchiveVolumeInfo info;
    // A file whose header cannot be read is listed: it may be a damaged
    // first volume, which its owner wants to see.
    if (!archive_data_impl_cpp::ReadInfo(*readable, WString(m_entry->FileName()), info).IsSuccess() || info.volumeNumber == 1) return;
  }
}

FileArchiveDataEnumImpl::FileArchiveDataEnumImpl(Processor::SafeRef<LocationBase> location, const WString& name)
    : m_location(location.get()), m_name(name) {
  Init();
}

FileArchiveDataEnumImpl::~FileArchiveDataEnumImpl() = default;

void FileArchiveDataEnumImpl::Init() {
  m_entry.reset();
  Processor::AutoRef<LocationBase> location = m_location._MemberRefToAutoRef();
  if (!location) Processor::RaiseNullReferenceException();
  std::unique_ptr<i_dir> dir = location->GetPlace()->AsDir();
  if (!dir) return;
  auto find = [&](const WString& name) {
    std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(name.c_str()));
    Common::Error error = dir->GetError();
    if (entry && entry->IsErrorPending()) error = entry->GetError();
    if (error.IsSuccess() && entry) return std::make_pair(std::move(entry), error);
    return std::make_pair(std::unique_ptr<i_dir::iterator>(), error);
  };
  auto [entry, error] = find(m_name);
  if (!entry && (error.GetCode() == File::kEof || error.GetCode() == File::kNotFound)) {
    WString stem, suffix;
    ExtractPartOfName(m_name, stem, suffix);
    entry = find(stem + Common::LatinToWString("1") + suffix).first;
  }
  // The folder stays open as long as its entry is used.
  m_entry = std::move(entry);
  m_dirKeeper = std::move(dir);
}

bool FileArchiveDataEnumImpl::IsValid() const { return m_entry && !m_entry->IsErrorPending(); }

std::unique_ptr<ArchiveData> FileArchiveDataEnumImpl::Value() const {
  Processor::AutoRef<LocationBase> location = m_location._MemberRefToAutoRef();
  if (!location) Processor::RaiseNullReferenceException();
  return std::make_unique<FileArchiveDataImpl>(Processor::SafeRef<LocationBase>(location.get()),
                                               WString(m_entry->FileName()));
}

void FileArchiveDataEnumImpl::Next() { m_entry.reset(); }

void FileArchiveDataEnumImpl::Reset() { Init(); }

// --- StreamEnumeratorImpl -------------------------------------------------

StreamEnumeratorImpl::StreamEnumeratorImpl() = default;
StreamEnumeratorImpl::~StreamEnumeratorImpl() = default;

bool StreamEnumeratorImpl::IsValid() const {
  if (m_current) return true;
  m_current = GetStream(m_index);
  return static_cast<bool>(m_current);
}

void StreamEnumeratorImpl::Next() {
  ++m_index;
  m_current.reset();
}

void StreamEnumeratorImpl::Skip(unsigned int count) {
  m_index += count;
  m_current.reset();
}

void StreamEnumeratorImpl::Reset() {
  m_index = 0;
  m_current.reset();
}

std::unique_ptr<ri_file> StreamEnumeratorImpl::Value() const {
  if (!IsValid()) throw Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF);
  m_current->ClearError();
  return std::make_unique<FileManagement::RIFileDelegate<FileManagement::Traits::Reference<ri_file, 1>>>(m_current);
}

}  // namespace Backup::Impl
