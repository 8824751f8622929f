#include "host/archive_target.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "backup/archive_lock.h"
#include "backup/archive_name.h"
#include "backup/file_space.h"
#include "backup/multi_reader.h"
#include "backup/volume_format.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "common/text.h"
#include "common/text_table.h"
#include "host/last_error.h"
#include "host/log.h"
#include "host/proxy_client.h"
#include "host/proxy_local.h"

namespace Host {

namespace archive_target_cpp { namespace {

// Volume numbers are probed one by one from the directory; this bounds the
// walk over a directory that answers every name.
constexpr unsigned int kMostVolumes = 100000;

// A volume name as the log shows it.
std::string Narrow(const unsigned short* name) {
  std::string out;
  // Only for the log.
  if (name != nullptr) (void)Common::ConvertToUtf8(out, name, static_cast<unsigned long>(Common::WString(name).size()));
  return out;
}

// The lock file is the first thing a writer makes beside the archive, so
// its failure is where a folder that is not there, or that this user may
// not write (a read-only share, a share's read list), shows first. The
// system's words name neither the folder nor what to do about it; the code
// stays the cause's, which callers map to their results.
// `text` with the archive's folder for its {0}, the cause's code and the
// cause below it.
Common::Error InFolder(const unsigned short* archive, const unsigned short* text, const Common::Error& cause) {
  if (text == nullptr || archive == nullptr) return cause;
  Common::WString folder(archive);
  const std::size_t slash = folder.find_last_of(u'/');
  if (slash == Common::WString::npos) return cause;
  folder.resize(slash == 0 ? 1 : slash);
  Common::ErrorFieldValue field;
  field.name = "path";
  field.type = Common::ErrorFieldType::Wide;
  field.wide = std::basic_string_view<unsigned short>(folder.data(), folder.size());
  const Common::WString filled = backupmedia::WithArgument(text, folder);
  Common::Error error = Common::MakeFieldError(
      COMMON_LOCATION, cause.GetCode(), std::basic_string_view<unsigned short>(filled.data(), filled.size()),
      "path,$module", &field, 1);
  error.AddSuberror(cause);
  return error;
}

Common::Error FolderRefused(const unsigned short* archive, const Common::Error& cause) {
  const unsigned short* text = nullptr;
  // Another writer's lock is no matter of the folder.
  if (cause.GetSuberror().GetCode() == File::kLockError) return cause;
  if (cause.GetCode() == File::kNotFound) text = TEXT_HOST_ARCHIVE_FOLDER_MISSING;
  // A file named as a folder of the path (a share's file taken for its
  // folder) came as "Error opening the file" alone.
  for (Common::Error at = cause; at.Failed(); at = at.GetSuberror())
    if (at.GetCode() == Common::kPosixErrorCode && at.GetNumber("errno") == ENOTDIR) text = TEXT_HOST_ARCHIVE_FOLDER_THROUGH_FILE;
  if (cause.GetCode() == File::kAccessDenied || cause.GetCode() == File::kReadOnly)
    text = TEXT_HOST_ARCHIVE_FOLDER_NOT_WRITABLE;
  // A share's own rule, where the lock told it apart: the folder is there
  // and writable, and what the admin changes is that rule.
  switch (backupmedia::ShareRefusalOf(cause)) {
    case backupmedia::ShareRefusal::kMadeUnwritable: text = TEXT_HOST_ARCHIVE_FOLDER_MAKES_UNWRITABLE_FILES; break;
    case backupmedia::ShareRefusal::kFileUnwritable: text = TEXT_HOST_ARCHIVE_FILES_NOT_WRITABLE; break;
    case backupmedia::ShareRefusal::kNameRefused: text = TEXT_HOST_ARCHIVE_FOLDER_REFUSES_NAMES; break;
    case backupmedia::ShareRefusal::kFolderMadeUnwritable: text = TEXT_HOST_ARCHIVE_FOLDER_MAKES_UNWRITABLE_FOLDERS; break;
    case backupmedia::ShareRefusal::kNone: break;
  }
  return InFolder(archive, text, cause);
}

} }  // namespace archive_target_cpp

const unsigned short kTemporaryVolumeMark[] = {'~', 'k', 'e', 's', 't', 'r', 'o', 'm', '-', 'n', 'e', 'w', 0};

bool IsTemporaryVolumeName(const unsigned short* name) {
  if (name == nullptr) return false;
  const Common::WString text(name);
  return text.find(kTemporaryVolumeMark) != Common::WString::npos;
}

const unsigned short kDiscardedVolumeMark[] = {'~', 'k', 'e', 's', 't', 'r', 'o', 'm', '-',
                                               'f', 'a', 'i', 'l', 'e', 'd', 0};

// The name with the mark before its extension, so that volume numbers the
// name generator adds come after the mark as they would after the name.
static Common::WString MarkedName(const Common::WString& name, const unsigned short* mark) {
  std::size_t dot = name.size();
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') break;
    if (name[i] == '.') {
      dot = i;
      break;
    }
  }
  return name.substr(0, dot) + mark + name.substr(dot);
}

// The temporary base name of a new archive: the mark before the extension
// when that fits the file system's 255-byte name limit with a volume
// number added, else a short name of its own (the mark and a hash of the
// name), so that no archive name is refused for its temporary one.
static Common::WString TemporaryLeaf(const Common::WString& leaf) {
  constexpr std::size_t kNameLimit = 255;
  constexpr std::size_t kNumberRoom = 10;
  const Common::WString marked = MarkedName(leaf, kTemporaryVolumeMark);
  if (archive_target_cpp::Narrow(marked.c_str()).size() + kNumberRoom <= kNameLimit) return marked;
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (unsigned short unit : leaf) {
    hash ^= unit;
    hash *= 0x100000001B3ull;
  }
  static const char kDigits[] = "0123456789abcdef";
  Common::WString name(kTemporaryVolumeMark);
  name.push_back('-');
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(static_cast<unsigned short>(kDigits[(hash >> shift) & 0xF]));
  return name;
}

namespace archive_target_cpp { namespace {

// The directory part of `path` ("." for none) and its last component.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Whether `a` and `b` name the same file: by device and inode when `a` is
// there, else by the same name in the same directory (a file not made yet).
bool SameFile(const std::string& a, const struct stat* existing, const std::string& b) {
  struct stat st {};
  if (existing != nullptr) return ::stat(b.c_str(), &st) == 0 && st.st_dev == existing->st_dev && st.st_ino == existing->st_ino;
  const auto [dirA, leafA] = SplitPath(a);
  const auto [dirB, leafB] = SplitPath(b);
  struct stat da {}, db {};
  return leafA == leafB && ::stat(dirA.c_str(), &da) == 0 && ::stat(dirB.c_str(), &db) == 0 &&
         da.st_dev == db.st_dev && da.st_ino == db.st_ino;
}

std::string VolumeAt(const std::string& archive, const std::string& path) {
  struct stat other {};
  const bool exists = ::stat(path.c_str(), &other) == 0;
  Common::WString wide;
  if (!Common::ConvertFromUtf8(wide, archive.c_str(), static_cast<unsigned long>(archive.size()))) return std::string();
  backupmedia::ArchiveNameGenerator names(wide.c_str());
  // The volumes there, and the name the next one (an append's) would take.
  for (unsigned int k = 0; k < kMostVolumes; ++k) {
    const unsigned short* name = names.GetName(k);
    if (name == nullptr) break;
    const std::string volume = Narrow(name);
    if (SameFile(path, exists ? &other : nullptr, volume)) return volume;
    struct stat st {};
    if (k >= 2 && ::stat(volume.c_str(), &st) != 0) break;
  }
  return std::string();
}

std::string NameTaken(const std::string& archive) {
  Common::WString wide;
  if (!Common::ConvertFromUtf8(wide, archive.c_str(), static_cast<unsigned long>(archive.size()))) return std::string();
  const std::unique_ptr<rio_dir> root(Wrap_OSFiles());
  if (!root) return std::string();
  ArchiveTarget target(root.get(), wide.c_str());
  const Common::Error taken = target.RefuseTakenName();
  if (taken.IsSuccess()) return std::string();
  const Common::WString text = taken.GetText();
  return Narrow(text.c_str());
}

} }  // namespace archive_target_cpp

Common::WString AppendTurnLeaf(const unsigned short* leaf) {
  Common::WString turn = leaf != nullptr ? Common::WString(leaf) : Common::WString();
  for (const char c : std::string(".append")) turn.push_back(static_cast<unsigned short>(c));
  return turn;
}

namespace archive_target_cpp { namespace {

// Whether another process's append holds its turn on the archive `leaf`
// in `dir`: then a note in the archive's lock file is that append's.
// Where the turn cannot be looked at (a folder that cannot be written),
// as before: the archive's own lock decides.
bool AppendUnderWay(rio_dir* dir, const unsigned short* leaf) {
  const Common::WString turn = AppendTurnLeaf(leaf);
  Common::Error locked;
  std::unique_ptr<backupmedia::ArchiveWriterLock> free = backupmedia::ArchiveWriterLock::Take(dir, turn.c_str(), 0, locked);
  if (free) return false;
  for (Common::Error at = locked; at.Failed(); at = at.GetSuberror())
    if (at.GetCode() == File::kLockError) return true;
  return false;
}

} }  // namespace archive_target_cpp

Common::Error LockRefusedInFolder(const unsigned short* archive, const Common::Error& cause) {
  return archive_target_cpp::FolderRefused(archive, cause);
}

std::size_t ArchiveVolumeAt(const char* archive, const char* path, char* volume, std::size_t size) {
  const std::string found = archive && path ? archive_target_cpp::VolumeAt(archive, path) : std::string();
  return GiveText(found, volume, size);
}

std::size_t ArchiveNameTaken(const char* archive, char* refusal, std::size_t size) {
  const std::string taken = archive ? archive_target_cpp::NameTaken(archive) : std::string();
  return GiveText(taken, refusal, size);
}

ArchiveTarget::ArchiveTarget(rio_dir* dir, const unsigned short* name, Kind kind)
    : m_dir(dir), m_name(name), m_append(kind == Kind::Append) {
  // Volumes are looked at, renamed and removed in their own directory, by
  // the names the archive writer creates them with there.
  const unsigned short* leaf = name;
  m_parent.reset(dir->OpenDirOfFile(leaf));
  dir->ClearError();
  if (m_parent == nullptr) leaf = name;
  m_leaf = leaf;
  if (m_append) return;
  // Every new archive is written under temporary names, also one whose
  // name nothing holds yet: a backup that fails, is cancelled or whose
  // process dies never leaves a half archive under the archive's name.
  // The mark goes before the extension, so that the volume numbers come
  // after it as the archive's own would.
  m_tempLeaf = TemporaryLeaf(m_leaf);
  m_writeName = Common::WString(name, static_cast<std::size_t>(leaf - name)) + m_tempLeaf;
  m_temporary = true;
}

ArchiveTarget::~ArchiveTarget() = default;

Common::Error ArchiveTarget::Open(unsigned int waitMs) {
  // One writer at a time: two appends would both take the next volume's
  // name, two new backups the same temporary names.
  Common::Error locked;
  m_lock = backupmedia::ArchiveWriterLock::Take(Dir(), m_leaf.c_str(), waitMs, locked);
  if (locked.Failed()) {
    m_temporary = false;  // nothing of ours to discard
    m_append = false;
    return archive_target_cpp::FolderRefused(m_name, locked);
  }
  backupmedia::ArchiveNameGenerator names(m_leaf.c_str());
  if (Common::Error cleared = DiscardKilledAppend(); cleared.Failed()) return cleared;
  if (m_append) {
    if (Common::Error taken = m_refuseForeignNext && !m_ownAppend ? RefuseForeignNextVolume(names) : Common::Error();
        taken.Failed()) {
      m_append = false;  // nothing noted, nothing of ours to discard
      m_refusedForeignNext = true;
      return taken;
    }
    m_before = Volumes(names);
    // Volume 1 carries name 0 or name 1: either counts once.
    unsigned int whole = 0;
    for (unsigned int k : m_before) whole = std::max(whole, std::max(k, 1u));
    // The archive was published with more volumes than are here: the
    // newest one missing is damage, as a reader tells it, which a point
    // appended in its place would hide (the archive would read whole).
    unsigned long long id = VolumeArchiveId(names.GetName(0));
    if (id == 0) id = VolumeArchiveId(names.GetName(1));
    if (!m_ownAppend && id != 0 && whole != 0 && backupmedia::PublishedVolumes(Dir(), m_leaf.c_str(), id) > whole) {
      const unsigned int missing = whole + 1;
      VNT_LOG(0, "The archive was published with more volumes than are here; volume %u is missing", missing);
      m_append = false;  // nothing noted, nothing of ours to discard
      return backupmedia::VolumeMissing(COMMON_LOCATION, Common::WString(names.GetName(missing)), missing);
    }
    if (m_lock)
      if (Common::Error noted = m_lock->NoteAppend(whole); noted.Failed()) return noted;
    return Common::Error();
  }
  // Volumes that a backup killed before it could discard them left under
  // the temporary names would be taken for this archive's own.
  RemoveTemporary();
  return RefuseVetoedName();
}

Common::Error ArchiveTarget::RefuseVetoedName() {
  // A share whose `veto files` takes the archive's extension (/*.kfa/)
  // makes the lock file and then answers the first volume's create as if
  // the folder were not there, which reached the user as "Specified file
  // does not exist" once the backup had read its sources. The folder is
  // there (the lock file is in it), so that answer is the name's: said
  // before anything is read, in words the admin can act on.
  backupmedia::ArchiveNameGenerator fresh(m_tempLeaf.c_str());
  const Common::WString first(fresh.GetName(0));
  if (Exists(first.c_str())) return Common::Error();  // a user's file, refused by the volume's own create
  const file_access_internals access{kFileAccessCreateNew, 0644};
  std::unique_ptr<rio_file> probe(Dir()->Create(first.c_str(), false, &access));
  const Common::Error made = Dir()->GetError();
  Dir()->ClearError();
  if (probe) {
    probe.reset();
    Dir()->Remove(first.c_str());
    if (Common::Error removed = Dir()->GetError(); removed.Failed())
      VNT_LOG(0, "Can't remove the empty volume %s: 0x%x", archive_target_cpp::Narrow(first.c_str()).c_str(), removed.GetCode());
    Dir()->ClearError();
    return Common::Error();
  }
  // Any other refusal is the volume's create's to tell, as before.
  if (made.GetCode() != File::kNotFound) return Common::Error();
  m_temporary = false;  // nothing of ours to publish or discard
  VNT_LOG(0, "The share refuses the name %s in a folder that holds the lock file", archive_target_cpp::Narrow(first.c_str()).c_str());
  return archive_target_cpp::InFolder(m_name, TEXT_HOST_ARCHIVE_FOLDER_REFUSES_ARCHIVE_NAME, made);
}

bool ArchiveTarget::Holds(const unsigned short* name) {
  if (name == nullptr) return false;
  std::unique_ptr<rio_dir::iterator> entry(Dir()->GetIterator(name));
  Dir()->ClearError();
  return entry != nullptr && !entry->IsErrorPending();
}

Common::Error ArchiveTarget::RefuseTakenName() {
  // The first volume goes under name 0 or, where a host's directory numbers
  // it, name 1: an earlier archive, the source itself or any other file
  // there is what a user asked to keep, or a mistyped name.
  backupmedia::ArchiveNameGenerator names(m_leaf.c_str());
  const Common::WString first(names.GetName(0));
  bool taken = Holds(first.c_str());
  if (!taken) {
    unsigned int number = 0;
    taken = VolumeArchiveId(names.GetName(1), &number) != 0 && number == 1;
  }
  if (!taken) return Common::Error();
  m_temporary = false;  // nothing of ours to publish or discard
  const Common::WString path(m_name);
  VNT_LOG(0, "The archive's name %s is taken; nothing is written", archive_target_cpp::Narrow(path.c_str()).c_str());
  Common::ErrorFieldValue field;
  field.name = backupmedia::kVolumeNameTakenField;
  field.type = Common::ErrorFieldType::Wide;
  field.wide = std::basic_string_view<unsigned short>(path.data(), path.size());
  const Common::WString text = backupmedia::WithArgument(TEXT_FILE_ARCHIVE_NAME_TAKEN, path);
  return Common::MakeFieldError(COMMON_LOCATION, File::kAlreadyExist,
                                std::basic_string_view<unsigned short>(text.data(), text.size()), "name,$module",
                                &field, 1);
}

Common::Error ArchiveTarget::RefuseForeignNextVolume(backupmedia::ArchiveNameGenerator& names) {
  unsigned long long id = VolumeArchiveId(names.GetName(0));
  if (id == 0) id = VolumeArchiveId(names.GetName(1));
  if (id == 0) return Common::Error();  // the append's own open says why
  for (unsigned int k = 2; k < archive_target_cpp::kMostVolumes; ++k) {
    const Common::WString name(names.GetName(k));
    if (!Exists(name.c_str())) return Common::Error();
    unsigned int number = 0;
    const unsigned long long other = VolumeArchiveId(name.c_str(), &number);
    if (other == id && number == k) continue;
    // Past the archive's own volumes: a file a reader takes for a damaged
    // volume of it fails the append's open in the reader's words; another
    // archive's first volume ends this archive for a reader, and the new
    // point would need its name, which the append never takes.
    if (other == 0 || other == id || number != 1) return Common::Error();
    const Common::WString whole(m_name);
    VNT_LOG(0, "The file %s is another archive's first volume under the next volume's name; nothing is written",
            archive_target_cpp::Narrow(name.c_str()).c_str());
    const Common::WString folder = m_foreignByName ? Common::WString() : whole.substr(0, whole.size() - m_leaf.size());
    return backupmedia::VolumeNameTaken(COMMON_LOCATION, folder, name.c_str());
  }
  return Common::Error();
}

Common::Error ArchiveTarget::RefuseTakenVolumeName() {
  if (m_append) return Common::Error();
  backupmedia::ArchiveNameGenerator final(m_leaf.c_str());
  const Common::WString second(final.GetName(2));
  if (!Exists(second.c_str())) return Common::Error();
  unsigned long long oldId = VolumeArchiveId(final.GetName(0));
  if (oldId == 0) oldId = VolumeArchiveId(final.GetName(1));
  unsigned int number = 0;
  const unsigned long long id = VolumeArchiveId(second.c_str(), &number);
  if (id != 0 && (number == 1 || (id == oldId && number == 2))) return Common::Error();
  const Common::WString whole(m_name);
  VNT_LOG(0, "The file %s is no volume of the archive; nothing is written",
          archive_target_cpp::Narrow(second.c_str()).c_str());
  m_temporary = false;  // nothing of ours to publish or discard
  return backupmedia::VolumeNameTaken(COMMON_LOCATION, whole.substr(0, whole.size() - m_leaf.size()), second.c_str());
}

Common::Error ArchiveTarget::DiscardKilledAppend() {
  if (!m_lock || m_lock->Pending() == 0) return Common::Error();
  if (!m_holdsTurn && archive_target_cpp::AppendUnderWay(Dir(), m_leaf.c_str())) return Common::Error();
  // An append was killed on its way: the volumes past the ones that were
  // whole when it began are its own, and never became a point.
  backupmedia::ArchiveNameGenerator names(m_leaf.c_str());
  std::vector<unsigned int> whole;
  for (unsigned int k : Volumes(names))
    if (k <= m_lock->Pending()) whole.push_back(k);
  if (m_ownAppend)
    VNT_LOG(0, "The failed append into %s is taken back", archive_target_cpp::Narrow(m_leaf.c_str()).c_str());
  else
    VNT_LOG(1, "An append into %s did not end; the volumes it left are removed", archive_target_cpp::Narrow(m_leaf.c_str()).c_str());
  DiscardAppended(whole);
  // The volumes it began over are the archive as it was published: noted
  // again, so that a volume missing later is still a gap a reader names
  // rather than the end of an archive with fewer points.
  unsigned long long id = VolumeArchiveId(names.GetName(0));
  if (id == 0) id = VolumeArchiveId(names.GetName(1));
  // Another archive's first volume among the names the append began over
  // (it stood at the name the append needed) is none of this archive's: a
  // count that took it in would make the archive read as damaged, a volume
  // missing, once that file is moved away.
  unsigned int own = m_lock->Pending();
  for (unsigned int k = 2; k <= own; ++k) {
    unsigned int number = 0;
    const unsigned long long other = VolumeArchiveId(names.GetName(k), &number);
    if (other != 0 && other != id && number == 1) {
      own = k - 1;
      break;
    }
  }
  if (id != 0) return m_lock->NoteWhole(id, own);
  return m_lock->ClearAppend();
}

void RemoveKilledAppend(rio_dir* dir, const unsigned short* name) {
  if (dir == nullptr || name == nullptr) return;
  // A probe that finds no lock file is the answer hoped for, no failure of
  // the host's storage to publish as its last error.
  const int lastError = proxy_error;
  ArchiveTarget target(dir, name, ArchiveTarget::Kind::Append);
  // Only a lock file that notes an append makes this reader a writer for a
  // moment: an archive with nothing to remove is only read, and read-only
  // storage too.
  const unsigned int pending = backupmedia::PendingAppendVolumes(target.Dir(), target.m_leaf.c_str());
  proxy_error = lastError;
  if (pending == 0) return;
  // A writer that holds the lock is alive and its volumes are its own; a
  // lock nobody holds was left by a writer that died.
  Common::Error locked;
  target.m_lock = backupmedia::ArchiveWriterLock::Take(target.Dir(), target.m_leaf.c_str(), 0, locked);
  if (!target.m_lock) return;
  if (Common::Error cleared = target.DiscardKilledAppend(); cleared.Failed())
    VNT_LOG(0, "Can't clear the note of an append that did not end: 0x%x", cleared.GetCode());
  // Nothing of this reader's to publish or discard.
  target.m_append = false;
}

Common::Error OlderVolumeCut(rio_dir* dir, const unsigned short* name) {
  if (dir == nullptr || name == nullptr) return Common::Error();
  Common::Error opened;
  std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(
      backupmedia::OpenMultiFileArchive(dir, name, nullptr, opened, true));
  if (!reader) return Common::Error();
  return reader->OlderVolumeCut();
}

rio_dir* ArchiveTarget::Dir() const { return m_parent ? m_parent.get() : m_dir; }

bool ArchiveTarget::Exists(const unsigned short* name) {
  if (name == nullptr) return false;
  std::unique_ptr<ri_file> file(Dir()->OpenI(name, true));
  Dir()->ClearError();
  return file != nullptr;
}

unsigned long long ArchiveTarget::VolumeArchiveId(const unsigned short* name, unsigned int* number) {
  if (name == nullptr) return 0;
  std::unique_ptr<ri_file> file(Dir()->OpenI(name, true));
  Dir()->ClearError();
  if (file == nullptr) return 0;
  backupmedia::TapeBackupVolumeHeader header{};
  if (backupmedia::ReadVolumeHeader(file.get(), header).Failed()) return 0;
  if (number != nullptr) *number = header.volumeNumber;
  return header.archiveId;
}

bool ArchiveTarget::IsEmptyFile(const unsigned short* name) {
  if (name == nullptr) return false;
  std::unique_ptr<ri_file> file(Dir()->OpenI(name, true));
  Dir()->ClearError();
  if (file == nullptr) return false;
  const long long size = file->Size();
  return !file->IsErrorPending() && size == 0;
}

std::vector<unsigned int> ArchiveTarget::Volumes(backupmedia::ArchiveNameGenerator& names) {
  // The first volume has either name 0 or name 1; the others follow from 2.
  std::vector<unsigned int> found;
  for (unsigned int k = 0; k < archive_target_cpp::kMostVolumes; ++k) {
    if (Exists(names.GetName(k)))
      found.push_back(k);
    else if (k >= 2)
      break;
  }
  return found;
}

void ArchiveTarget::SyncDir() {
  // Optional: a directory that cannot sync its entries says so.
  ioctl_argument request{kIoctlSyncDir};
  Dir()->IOCTL(request);
  Common::Error error = Dir()->GetError();
  if (error.Failed() && error.GetCode() != File::kUnsupported)
    VNT_LOG(0, "Can't sync the archive's directory: 0x%x", error.GetCode());
}

Common::Error ArchiveTarget::Publish() {
  if (m_append) {
    // The appended point is whole on disk; the volumes are the archive's.
    SyncDir();
    NotePublished();
    return Common::Error();
  }
  if (!m_temporary) return Common::Error();
  backupmedia::ArchiveNameGenerator fresh(m_tempLeaf.c_str()), final(m_leaf.c_str());
  const std::vector<unsigned int> written = Volumes(fresh), old = Volumes(final);
  // The old archive is the one whose first volume carries the name; a file
  // under a volume name that is no volume of it (the disk image that was
  // backed up, an unrelated archive, any file) is never replaced or
  // removed.
  unsigned long long oldId = VolumeArchiveId(final.GetName(0));
  if (oldId == 0) oldId = VolumeArchiveId(final.GetName(1));
  std::vector<unsigned int> owned;
  for (unsigned int k : old) {
    unsigned int number = 0;
    const unsigned long long id = VolumeArchiveId(final.GetName(k), &number);
    if (id != 0 && id == oldId && number == std::max(k, 1u)) {
      owned.push_back(k);
      continue;
    }
    // Such a file is in the way where a rename would replace it, and right
    // after the new archive's last volume, where a reader would take it for
    // a damaged volume of it (another archive's first volume there is just
    // another archive).
    const unsigned int next = written.empty() ? 2 : std::max(written.back(), 1u) + 1;
    const bool replaced = std::find(written.begin(), written.end(), k) != written.end();
    const bool followsLast = k == next && !(id != 0 && number == 1);
    if (!replaced && !followsLast) continue;
    const Common::WString whole(m_name);
    const Common::Error taken = backupmedia::VolumeNameTaken(
        COMMON_LOCATION, whole.substr(0, whole.size() - m_leaf.size()), final.GetName(k));
    VNT_LOG(0, "The file %s is no volume of the archive; the new archive is not given its name",
            archive_target_cpp::Narrow(final.GetName(k)).c_str());
    RemoveTemporary();
    m_temporary = false;
    return taken;
  }
  // The old archive's volumes that the new one does not replace belong to
  // no archive once it has its name. They go first, the highest first: an
  // archive without its last volumes still opens, at the points its
  // remaining volumes hold, so a process that dies here leaves no archive
  // whose volumes belong to two backups.
  for (auto k = owned.rbegin(); k != owned.rend(); ++k) {
    if (std::find(written.begin(), written.end(), *k) != written.end()) continue;
    const Common::WString name(final.GetName(*k));
    Dir()->Remove(name.c_str());
    if (Common::Error error = Dir()->GetError(); error.Failed())
      VNT_LOG(1, "Can't remove the old volume %s: %s", archive_target_cpp::Narrow(name.c_str()).c_str(),
              Host::ErrorWords(error).c_str());
  }
  for (unsigned int k : written) {
    const Common::WString source(fresh.GetName(k));
    const Common::WString target(final.GetName(k));
    // A rename over an old volume replaces it in one step.
    Dir()->Rename(source.c_str(), target.c_str());
    if (Common::Error error = Dir()->GetError(); error.Failed()) {
      VNT_LOG(0, "Can't rename volume %s: 0x%x", archive_target_cpp::Narrow(source.c_str()).c_str(), error.GetCode());
      // What was not renamed is no archive: it goes, not left beside.
      RemoveTemporary();
      m_temporary = false;
      return error;
    }
  }
  m_temporary = false;
  // A backup that answered success survives a power loss: the new names
  // are on disk.
  SyncDir();
  NotePublished();
  return Common::Error();
}

Common::Error ArchiveTarget::NoteWholeAfterAppend(rio_dir* dir, const unsigned short* name,
                                                 backupmedia::ArchiveWriterLock& lock) {
  ArchiveTarget target(dir, name, Kind::Append);
  backupmedia::ArchiveNameGenerator names(target.m_leaf.c_str());
  unsigned int volumes = 0;
  for (unsigned int k : target.Volumes(names)) volumes = std::max(volumes, std::max(k, 1u));
  unsigned long long id = target.VolumeArchiveId(names.GetName(0));
  if (id == 0) id = target.VolumeArchiveId(names.GetName(1));
  target.SyncDir();
  if (id == 0) return lock.ClearAppend();
  return lock.NoteWhole(id, volumes);
}

void ArchiveTarget::NotePublished() {
  if (!m_lock) return;
  backupmedia::ArchiveNameGenerator names(m_leaf.c_str());
  // Volume 1 carries name 0 or name 1: either counts once.
  unsigned int volumes = 0;
  for (unsigned int k : Volumes(names)) volumes = std::max(volumes, std::max(k, 1u));
  unsigned long long id = VolumeArchiveId(names.GetName(0));
  if (id == 0) id = VolumeArchiveId(names.GetName(1));
  // A volume the archive had when it was published and a reader no longer
  // finds is then a gap in it, not the archive's end.
  if (Common::Error noted = m_lock->NoteWhole(id, volumes); noted.Failed())
    VNT_LOG(0, "Can't note the archive's volumes beside it: 0x%x", noted.GetCode());
}

void ArchiveTarget::RemoveTemporary() {
  backupmedia::ArchiveNameGenerator fresh(m_tempLeaf.c_str());
  for (unsigned int k : Volumes(fresh)) {
    const Common::WString name(fresh.GetName(k));
    // Only a volume goes (its header is written first): any other file
    // under such a name is a user's, which the exclusive create of the
    // volume then refuses to write over, naming it. An empty file goes too:
    // it is what a backup killed between a volume's create and its first
    // write leaves, and its removal loses no byte of anyone's.
    if (VolumeArchiveId(name.c_str()) == 0 && !IsEmptyFile(name.c_str())) {
      VNT_LOG(0, "%s carries a temporary volume name but is no volume; it stays", archive_target_cpp::Narrow(name.c_str()).c_str());
      continue;
    }
    Dir()->Remove(name.c_str());
    if (Common::Error error = Dir()->GetError(); error.Failed())
      VNT_LOG(0, "Can't remove the temporary volume %s: 0x%x", archive_target_cpp::Narrow(name.c_str()).c_str(), error.GetCode());
  }
}

void ArchiveTarget::Discard() {
  if (m_append) {
    DiscardAppended(m_before);
    if (m_lock)
      if (Common::Error cleared = m_lock->ClearAppend(); cleared.Failed())
        VNT_LOG(0, "Can't clear the append's note: 0x%x", cleared.GetCode());
    return;
  }
  if (!m_temporary) return;
  RemoveTemporary();
  m_temporary = false;
}

void ArchiveTarget::DiscardAppended(const std::vector<unsigned int>& before) {
  backupmedia::ArchiveNameGenerator names(m_leaf.c_str());
  const std::vector<unsigned int> now = Volumes(names);
  // The highest first: the archive opens at every step, with the points of
  // the volumes still there.
  for (auto k = now.rbegin(); k != now.rend(); ++k) {
    if (std::find(before.begin(), before.end(), *k) != before.end()) continue;
    const Common::WString name(names.GetName(*k));
    Dir()->Remove(name.c_str());
    Common::Error error = Dir()->GetError();
    Dir()->ClearError();
    if (error.IsSuccess()) continue;
    // A directory that cannot remove files (a host's storage) can rename
    // them: the volume leaves the archive all the same.
    const Common::WString aside = MarkedName(name, kDiscardedVolumeMark);
    Dir()->Rename(name.c_str(), aside.c_str());
    if (Common::Error renamed = Dir()->GetError(); renamed.Failed()) {
      Dir()->ClearError();
      VNT_LOG(0, "Can't take the appended volume %s out of the archive: 0x%x", archive_target_cpp::Narrow(name.c_str()).c_str(),
              renamed.GetCode());
    } else {
      VNT_LOG(1, "The appended volume %s is kept as %s", archive_target_cpp::Narrow(name.c_str()).c_str(), archive_target_cpp::Narrow(aside.c_str()).c_str());
    }
  }
}

}  // namespace Host
