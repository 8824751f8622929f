#include "da_api/merge_split/movers.h"

#include <algorithm>

#include "common/text_table.h"
#include "file/file_error.h"
#include "file/file_ioctl.h"
#include "file/filesys/driver_ioctl.h"

namespace parter_operation {

Mover::~Mover() = default;

// --- buffers ----------------------------------------------------------------

namespace movers_cpp { namespace {

std::unique_ptr<unsigned char[]> g_moverBuffer0;
std::unique_ptr<unsigned char[]> g_moverBuffer1;

unsigned char* MoverBuffer(std::unique_ptr<unsigned char[]>& buffer, bool release) {
  if (release) {
    buffer.reset();
    return nullptr;
  }
  if (!buffer) buffer = std::make_unique<unsigned char[]>(kMoverChunk);
  return buffer.get();
}

// The source keeps this much of its free space for itself.
constexpr unsigned long long kMoverSourceReserve = 8ull * 1024 * 1024;

// Error code of a file that lies split between the two file systems: the
// code the operation reports a failed merge or split with.
constexpr unsigned int kMoverFileSplitCode = 0x70024;

// Drops an error the caller has decided to answer by its result alone.
void MoverDrop(file_object& object) { (void)object.GetError(); }

bool MoverFailed(file_object* object) { return !object || object->IsErrorPending(); }

unsigned long long MoverFreeBytes(rio_dir& folder) {
  long long total = 0;
  long long free = 0;
  long long available = 0;
  folder.GetDriveSize(total, free, available);
  // A folder that cannot tell offers no room.
  if (folder.GetError().Failed() || available < 0) return 0;
  return static_cast<unsigned long long>(available);
}

// The file's size, or false (its error taken).
bool MoverSize(rio_file& file, unsigned long long& size) {
  const long long answer = file.Size();
  if (file.IsErrorPending() || answer < 0) {
    MoverDrop(file);
    return false;
  }
  size = static_cast<unsigned long long>(answer);
  return true;
}

// Exactly `count` bytes at `offset`; false when fewer moved (errors taken).
bool MoverReadAt(rio_file& file, unsigned long long offset, unsigned char* buffer, unsigned long long count) {
  file.Seek(static_cast<long long>(offset));
  unsigned long done = 0;
  if (!file.IsErrorPending()) file.Read(buffer, static_cast<unsigned long>(count), done);
  if (file.IsErrorPending()) {
    MoverDrop(file);
    return false;
  }
  return done == count;
}

bool MoverWriteAt(rio_file& file, unsigned long long offset, const unsigned char* buffer, unsigned long long count) {
  file.Seek(static_cast<long long>(offset));
  unsigned long done = 0;
  if (!file.IsErrorPending()) file.Write(buffer, static_cast<unsigned long>(count), done);
  if (file.IsErrorPending()) {
    MoverDrop(file);
    return false;
  }
  return done == count;
}

bool MoverTruncate(rio_file& file, unsigned long long size) {
  file.Truncate(static_cast<long long>(size));
  if (file.IsErrorPending()) {
    MoverDrop(file);
    return false;
  }
  return true;
}

} }  // namespace movers_cpp

unsigned char* GetBuffer0(bool release) { return movers_cpp::MoverBuffer(movers_cpp::g_moverBuffer0, release); }
unsigned char* GetBuffer1(bool release) { return movers_cpp::MoverBuffer(movers_cpp::g_moverBuffer1, release); }

void FreeMoverBuffer() {
  GetBuffer0(true);
  GetBuffer1(true);
}

// --- MoverAttribute -----------------------------------------------------------

void MoverAttribute::Save(rio_dir& folder, i_dir::iterator& entry, const Common::WString& name) {
  m_modification = entry.ModificationTime();
  m_creation = entry.CreationTime();
  m_access = entry.AccessTime();
  m_dos = entry.DOSAttributes();
  m_unix = entry.UnixPermissions();
  movers_cpp::MoverDrop(entry);
  if (m_moveSecurity) {
    ioctl_get_security request{};
    request.code = kIoctlGetSecurity;
    entry.IOCTL(request);
    // A driver without security data answers 0x4000E; nothing to carry.
    if (!entry.GetError().Failed() && request.data && request.length != 0) {
      m_security.reset(request.data);
      m_securityLength = request.length;
    } else {
      delete[] request.data;
    }
  }
  if (m_dos != 0xFFFFFFFFu && (m_dos & 1)) {
    folder.SetDOSAttributes(name.c_str(), m_dos & ~1u);
    m_clearedReadOnly = !folder.GetError().Failed();
  }
}

void MoverAttribute::RestoreSourceReadOnly(rio_dir& folder, const Common::WString& name) {
  if (!m_clearedReadOnly) return;
  folder.SetDOSAttributes(name.c_str(), m_dos);
  // The source may be gone (moved after all); then there is nothing to mark.
  movers_cpp::MoverDrop(folder);
  m_clearedReadOnly = false;
}

void MoverAttribute::RestoreBefore(rio_dir& folder, i_dir::iterator& entry, const Common::WString& name) {
  if (m_dos == 0xFFFFFFFFu || (m_dos & (0x4000 | 0x800)) == 0) return;
  // Requests on a link would reach the object it names.
  if (entry.FileType() == FILE_TYPE_SYMLINK) return;
  // Errors of these requests are dropped: they never fail a move.
  if (m_dos & 0x4000) {
    ioctl_set_encrypted request{};
    request.code = kIoctlSetEncrypted;
    request.name = name.c_str();
    request.value = 1;
    folder.IOCTL(request);
    movers_cpp::MoverDrop(folder);
  }
  if (m_dos & 0x800) {
    ioctl_set_compressed request{};
    request.code = kIoctlSetCompressed;
    request.value = 1;
    if (entry.FileType() < FILE_TYPE_DIRECTORY) {
      std::unique_ptr<rio_file> file(folder.OpenIO(&entry, false));
      if (file) {
        file->IOCTL(request);
        movers_cpp::MoverDrop(*file);
      }
    } else {
      std::unique_ptr<rio_dir> dir(folder.OpenDir(&entry));
      if (dir) {
        dir->IOCTL(request);
        movers_cpp::MoverDrop(*dir);
      }
    }
    movers_cpp::MoverDrop(folder);
  }
  // Not read-only yet: the data is still to be written. RestoreAfter sets
  // the whole word once the object is complete.
  folder.SetDOSAttributes(name.c_str(), m_dos & ~1u);
  movers_cpp::MoverDrop(folder);
  movers_cpp::MoverDrop(entry);
}

void MoverAttribute::RestoreAfter(rio_dir& folder, i_dir::iterator& entry, const Common::WString& name) {
  // Errors of these requests are dropped: they never fail a move.
  const unsigned int type = entry.FileType();
  if (type == FILE_TYPE_SYMLINK) {
    // Times, attributes and permissions set through a link would land on the
    // object it names; the link itself only carries its security data.
    movers_cpp::MoverDrop(entry);
    SetSecurity(folder, name);
    return;
  }
  if (type < FILE_TYPE_DIRECTORY) {
    std::unique_ptr<rio_file> file(folder.OpenIO(&entry, false));
    if (file) {
      ioctl_set_file_times request{};
      request.code = kIoctlSetFileTimes;
      request.modification = m_modification;
      request.creation = m_creation;
      request.access = m_access;
      file->IOCTL(request);
      movers_cpp::MoverDrop(*file);
    }
    movers_cpp::MoverDrop(folder);
  }
  movers_cpp::MoverDrop(entry);
  if (m_dos != 0xFFFFFFFFu) {
    folder.SetDOSAttributes(name.c_str(), m_dos);
    movers_cpp::MoverDrop(folder);
  }
  if (m_unix != 0xFFFFFFFFu) {
    folder.SetUnixPermissions(name.c_str(), m_unix & 07777);
    movers_cpp::MoverDrop(folder);
  }
  SetSecurity(folder, name);
}

void MoverAttribute::SetSecurity(rio_dir& folder, const Common::WString& name) {
  if (m_moveSecurity && m_security && m_securityLength != 0) {
    ioctl_set_security request{};
    request.code = kIoctlSetSecurity;
    request.name = name.c_str();
    request.data = m_security.get();
    request.length = m_securityLength;
    folder.IOCTL(request);
    movers_cpp::MoverDrop(folder);
  }
}

// --- MoverObjectBase ----------------------------------------------------------

MoverObjectBase::MoverObjectBase(Mounter& source, Mounter& target, Common::WString sourceFolder,
                                 Common::WString name, Common::WString targetFolder, Common::WString targetName)
    : m_source(source),
      m_target(target),
      m_sourceFolder(std::move(sourceFolder)),
      m_name(std::move(name)),
      m_targetFolder(std::move(targetFolder)),
      m_targetName(std::move(targetName)) {}

MoverObjectBase::~MoverObjectBase() {
  if (m_answer == kMoverMoved || !m_attributes.ClearedReadOnly()) return;
  std::unique_ptr<rio_dir> folder = m_source.OpenDir(GetPathInput());
  if (folder) m_attributes.RestoreSourceReadOnly(*folder, m_name);
}

bool MoverObjectBase::Prepare() {
  SetError(kMoverWorking);
  return true;
}

void MoverObjectBase::SetError(MoverObjectError answer) {
  m_answer = answer;
  m_answerChanged = true;
}

unsigned int MoverObjectBase::ProgressTotal() {
  return static_cast<unsigned int>(std::min<unsigned long long>(ProgressTotalBytes(), 0xFFFFFFFFu));
}

unsigned int MoverObjectBase::ProgressCurrent() {
  return static_cast<unsigned int>(std::min<unsigned long long>(ProgressCurrentBytes(), 0xFFFFFFFFu));
}

Common::WString MoverObjectBase::GetPathInput() {
  Common::WString path = m_sourceFolder;
  m_source.AddPathSeparator(path);
  return path;
}

Common::WString MoverObjectBase::GetPathOutput() {
  Common::WString path = m_targetFolder;
  m_target.AddPathSeparator(path);
  return path;
}

bool MoverObjectBase::Execute() {
  ClearErrorChanged();
  bool ok = true;
  if (m_answer == kMoverNotStarted) {
    ok = BeforeExecute();
  } else if (m_answer == kMoverInPlace) {
    ok = AfterExecute();
  }
  // A step that began or finished the object does nothing else.
  if (!ok || ErrorChanged()) return false;
  return ExecuteStep();
}

bool MoverObjectBase::BeforeExecute() {
  std::unique_ptr<rio_dir> folder = m_source.OpenDir(GetPathInput());
  if (movers_cpp::MoverFailed(folder.get())) {
    SetError(kMoverSourceFolder);
    return false;
  }
  std::unique_ptr<i_dir::iterator> entry(folder->GetIterator(m_name.c_str()));
  if (movers_cpp::MoverFailed(entry.get())) {
    SetError(kMoverSourceError);
    return false;
  }
  m_attributes.Save(*folder, *entry, m_name);
  std::unique_ptr<rio_dir> target = m_target.CreateAllDirs(GetPathOutput());
  if (movers_cpp::MoverFailed(target.get())) {
    SetError(kMoverTargetFolder);
    return false;
  }
  SetError(kMoverWorking);
  return true;
}

bool MoverObjectBase::OpenFolders(std::unique_ptr<rio_dir>& source, std::unique_ptr<rio_dir>& target) {
  source = m_source.OpenDir(GetPathInput());
  if (movers_cpp::MoverFailed(source.get())) {
    SetError(kMoverSourceFolder);
    return false;
  }
  target = m_target.OpenDir(GetPathOutput());
  if (movers_cpp::MoverFailed(target.get())) {
    SetError(kMoverTargetFolder);
    return false;
  }
  return true;
}

bool MoverObjectBase::AfterExecute() {
  if (RestoreAttribute(false)) SetError(kMoverMoved);
  return false;
}

bool MoverObjectBase::RestoreAttribute(bool before) { return RestoreAttribute(before, m_targetName); }

bool MoverObjectBase::RestoreAttribute(bool before, const Common::WString& name) {
  std::unique_ptr<rio_dir> folder = m_target.OpenDir(GetPathOutput());
  std::unique_ptr<i_dir::iterator> entry;
  if (!movers_cpp::MoverFailed(folder.get())) entry.reset(folder->GetIterator(name.c_str()));
  if (movers_cpp::MoverFailed(folder.get()) || movers_cpp::MoverFailed(entry.get())) {
    SetError(kMoverTargetAttributes);
    return false;
  }
  if (before) {
    m_attributes.RestoreBefore(*folder, *entry, name);
  } else {
    m_attributes.RestoreAfter(*folder, *entry, name);
  }
  return true;
}

// --- MoverFile ----------------------------------------------------------------

bool MoverFile::BeforeExecute() {
  if (!MoverObjectBase::BeforeExecute()) return false;
  std::unique_ptr<rio_dir> sourceFolder = m_source.OpenDir(GetPathInput());
  if (movers_cpp::MoverFailed(sourceFolder.get())) {
    SetError(kMoverSourceFolder);
    return false;
  }
  std::unique_ptr<rio_dir> targetFolder = m_target.CreateAllDirs(GetPathOutput());
  if (movers_cpp::MoverFailed(targetFolder.get())) {
    SetError(kMoverTargetFolder);
    return false;
  }
  {
    std::unique_ptr<rio_file> source(sourceFolder->OpenIO(m_name.c_str(), false));
    if (movers_cpp::MoverFailed(source.get()) || !movers_cpp::MoverSize(*source, m_size)) {
      SetError(kMoverSourceError);
      return false;
    }
  }
  const unsigned long long sourceFree = movers_cpp::MoverFreeBytes(*sourceFolder);
  const unsigned long long targetFree = movers_cpp::MoverFreeBytes(*targetFolder);
  const unsigned long long sourceSpare = sourceFree > movers_cpp::kMoverSourceReserve ? sourceFree - movers_cpp::kMoverSourceReserve : 0;
  const double need = static_cast<double>(m_size) * (GetPercent() + 100.0) / 100.0;
  if (static_cast<double>(targetFree) >= need) {
    SetError(kMoverWorking);
  } else {
    const unsigned long long available = targetFree + sourceSpare;
    if (available < kMoverChunk) {
      SetError(kMoverNoRoom);
      return false;
    }
    if (need > static_cast<double>(available)) {
      m_tail = true;
      SetError(kMoverWorking);
    } else {
      SetError(kMoverRoomNeeded);
    }
  }
  // The copy is made under a name of its own: a file already under the
  // target name stays as it is until the copy is whole.
  m_copyName = FreeCopyName();
  if (m_copyName.empty()) {
    SetError(kMoverTargetError);
    return false;
  }
  std::unique_ptr<rio_file> created(targetFolder->Create(m_copyName.c_str(), false, nullptr));
  if (movers_cpp::MoverFailed(created.get())) {
    created.reset();
    // Whatever the failed create left goes.
    DropCopy(*targetFolder);
    SetError(kMoverTargetError);
    return false;
  }
  created.reset();
  m_rearrange = false;
  if (!RestoreAttribute(true, m_copyName)) {
    DropCopy(*targetFolder);
    return false;
  }
  return true;
}

MoverFile::~MoverFile() {
  // A mover that ends before its file arrived (a cancelled list) takes its
  // copy with it while the source holds every byte.
  if (m_copyName.empty() || !SourceWhole() || Error() == kMoverMoved) return;
  std::unique_ptr<rio_dir> folder = m_target.OpenDir(GetPathOutput());
  if (!movers_cpp::MoverFailed(folder.get())) DropCopy(*folder);
}

Common::WString MoverFile::FreeCopyName() {
  // Room for the mark within the 255 units most file systems take.
  Common::WString base = m_targetName;
  if (base.size() > 200) {
    base.resize(200);
    if (base.back() >= 0xD800 && base.back() <= 0xDBFF) base.pop_back();
  }
  base += Common::ToWString(u".kestrom-part");
  const Common::WString folder = GetPathOutput();
  for (unsigned int i = 1; i <= 100; ++i) {
    Common::WString name = base;
    if (i > 1) {
      for (char c : std::to_string(i)) name.push_back(static_cast<unsigned short>(c));
    }
    if (m_target.GetFileType(folder, name) == 137) return name;
  }
  return Common::WString();
}

void MoverFile::DropCopy(rio_dir& targetFolder) {
  if (m_copyName.empty() || !SourceWhole()) return;
  targetFolder.Remove(m_copyName.c_str());
  movers_cpp::MoverDrop(targetFolder);
}

bool MoverFile::Publish(rio_dir& targetFolder) {
  targetFolder.Rename(m_copyName.c_str(), m_targetName.c_str());
  if (!targetFolder.GetError().Failed()) {
    m_published = true;
    return true;
  }
  // A file system that does not rename over an existing name: the file
  // there (a copy made under the target name would have replaced it) moves
  // aside first and comes back if the copy cannot take its name.
  const Common::WString folder = GetPathOutput();
  const unsigned int there = m_target.GetFileType(folder, m_targetName);
  bool named = false;
  if (there != 137 && there < FILE_TYPE_DIRECTORY) {
    Common::WString aside = m_copyName;
    aside += Common::ToWString(u"-old");
    if (m_target.GetFileType(folder, aside) == 137) {
      targetFolder.Rename(m_targetName.c_str(), aside.c_str());
      if (!targetFolder.GetError().Failed()) {
        targetFolder.Rename(m_copyName.c_str(), m_targetName.c_str());
        if (!targetFolder.GetError().Failed()) {
          named = true;
          targetFolder.Remove(aside.c_str());
          movers_cpp::MoverDrop(targetFolder);
        } else {
          targetFolder.Rename(aside.c_str(), m_targetName.c_str());
          movers_cpp::MoverDrop(targetFolder);
        }
      }
    }
  }
  if (named) {
    m_published = true;
    return true;
  }
  // The source still holds everything: the copy goes, the object fails.
  if (SourceWhole()) {
    m_removeSource = false;
    SetError(kMoverTargetError);
    return false;
  }
  return Split("rename");
}

bool MoverFile::Split(const char* phase) {
  const Common::WString source = GetPathInput() + m_name;
  // Where the moved part is: the copy's own name until it is whole.
  const Common::WString target = GetPathOutput() + TargetEntry();
  const Common::ErrorFieldValue fields[] = {
      {"path", Common::ErrorFieldType::Wide, 0, {}, source},
      {"target", Common::ErrorFieldType::Wide, 0, {}, target},
      {"position", Common::ErrorFieldType::Number, m_position, {}, {}},
      {"phase", Common::ErrorFieldType::Narrow, 0, phase, {}},
  };
  SetFatal(Common::MakeFieldError(COMMON_LOCATION, movers_cpp::kMoverFileSplitCode, TEXT_MERGE_FILE_SPLIT,
                                  "path,target,position,phase", fields, 4));
  SetError(kMoverFileSplit);
  return false;
}

bool MoverFile::UndoTail(rio_dir* sourceFolder, rio_dir* targetFolder, rio_file* source, rio_file* target,
                         MoverObjectError failure) {
  if (!sourceFolder || !targetFolder || !source || !target) return Split("tail");
  unsigned long long length = 0;
  unsigned long long pieces = 0;
  if (!movers_cpp::MoverSize(*source, length) || !movers_cpp::MoverSize(*target, pieces)) return Split("tail");
  // Every piece of the tail phase is one whole chunk: only the last one,
  // which empties the source, can be shorter, and that one ends the phase.
  if (pieces % kMoverChunk != 0) return Split("tail");
  unsigned char* buffer = GetBuffer0();
  while (pieces != 0) {
    if (!movers_cpp::MoverReadAt(*target, pieces - kMoverChunk, buffer, kMoverChunk)) return Split("tail");
    if (!movers_cpp::MoverWriteAt(*source, length, buffer, kMoverChunk)) {
      // Not even a part of the piece may stay behind in the source.
      if (!movers_cpp::MoverTruncate(*source, length)) return Split("tail");
      return Split("tail");
    }
    if (!movers_cpp::MoverTruncate(*target, pieces - kMoverChunk)) return Split("tail");
    length += kMoverChunk;
    pieces -= kMoverChunk;
  }
  if (length != m_size) return Split("tail");
  // The source is whole again; the empty target goes once it is closed.
  m_removeTarget = true;
  m_tail = false;
  m_tailStarted = false;
  m_done = 0;
  SetError(failure);
  return false;
}

bool MoverFile::Fail(MoverObjectError failure, rio_dir* sourceFolder, rio_dir* targetFolder, rio_file* source,
                     rio_file* target) {
  if (m_rearrange) return Split("rearrangement");
  if (m_tailStarted) return UndoTail(sourceFolder, targetFolder, source, target, failure);
  if (m_tail && targetFolder) {
    // Nothing moved yet: the empty target made for the tail phase goes.
    unsigned long long size = 1;
    if (target && movers_cpp::MoverSize(*target, size) && size == 0) m_removeTarget = true;
  }
  SetError(failure);
  return false;
}

bool MoverFile::ExecuteStep() {
  if (Error() != kMoverWorking && Error() != kMoverRoomNeeded) return false;
  std::unique_ptr<rio_dir> sourceFolder = m_source.OpenDir(GetPathInput());
  if (movers_cpp::MoverFailed(sourceFolder.get())) return Fail(kMoverSourceFolder, nullptr, nullptr, nullptr, nullptr);
  std::unique_ptr<rio_dir> targetFolder = m_target.OpenDir(GetPathOutput());
  if (movers_cpp::MoverFailed(targetFolder.get())) return Fail(kMoverTargetFolder, sourceFolder.get(), nullptr, nullptr, nullptr);
  std::unique_ptr<rio_file> source;
  if (!m_rearrange) {
    // In the rearrangement the source is gone.
    source.reset(sourceFolder->OpenIO(m_name.c_str(), false));
    if (movers_cpp::MoverFailed(source.get())) {
      movers_cpp::MoverDrop(*sourceFolder);
      return Fail(kMoverSourceError, sourceFolder.get(), targetFolder.get(), nullptr, nullptr);
    }
  }
  std::unique_ptr<rio_file> target = m_target.OpenFile(GetPathOutput(), TargetEntry());
  if (movers_cpp::MoverFailed(target.get())) {
    target.reset();
    const bool result = Fail(kMoverTargetError, sourceFolder.get(), targetFolder.get(), source.get(), nullptr);
    source.reset();
    DropCopy(*targetFolder);
    return result;
  }
  bool result = false;
  if (m_tail && m_rearrange) {
    result = RearrangeStep(*target);
  } else if (m_tail) {
    result = TailStep(*sourceFolder, *targetFolder, source, *target);
  } else {
    result = ForwardStep(*sourceFolder, *targetFolder, source, target);
  }
  // No handle survives a step; what is to be removed or named is once it
  // is closed.
  source.reset();
  target.reset();
  if (m_removeTarget) {
    m_removeTarget = false;
    targetFolder->Remove(TargetEntry().c_str());
    movers_cpp::MoverDrop(*targetFolder);
  }
  if (m_publish) {
    m_publish = false;
    if (!Publish(*targetFolder)) {
      result = false;
    } else if (m_removeSource) {
      // The file is whole under its name: only now does the source go (a
      // source that stays only costs room).
      m_removeSource = false;
      sourceFolder->Remove(m_name.c_str());
      movers_cpp::MoverDrop(*sourceFolder);
    }
  }
  // A failure takes the copy away while the source holds every byte.
  if (Error() > kMoverMoved && Error() != kMoverFileSplit) DropCopy(*targetFolder);
  return result;
}

bool MoverFile::ForwardStep(rio_dir& sourceFolder, rio_dir& targetFolder, std::unique_ptr<rio_file>& sourceFile,
                            std::unique_ptr<rio_file>& targetFile) {
  rio_file& source = *sourceFile;
  rio_file& target = *targetFile;
  unsigned long long t = 0;
  unsigned long long length = 0;
  if (!movers_cpp::MoverSize(target, t)) return Fail(kMoverTargetError, &sourceFolder, &targetFolder, &source, &target);
  if (!movers_cpp::MoverSize(source, length)) return Fail(kMoverSourceError, &sourceFolder, &targetFolder, &source, &target);
  if (t > length) return Fail(kMoverTargetError, &sourceFolder, &targetFolder, &source, &target);
  const unsigned long long n = std::min(kMoverChunk, length - t);
  unsigned char* buffer = GetBuffer0();
  if (!movers_cpp::MoverReadAt(source, t, buffer, n)) return Fail(kMoverSourceError, &sourceFolder, &targetFolder, &source, &target);
  if (!movers_cpp::MoverWriteAt(target, t, buffer, n)) {
    if (Error() == kMoverRoomNeeded) {
      // Room was asked for and the copy still does not fit: start again from
      // the end of the file, with an empty target to append to.
      targetFile.reset();
      targetFolder.Remove(m_copyName.c_str());
      movers_cpp::MoverDrop(targetFolder);
      std::unique_ptr<rio_file> created(targetFolder.Create(m_copyName.c_str(), false, nullptr));
      if (movers_cpp::MoverFailed(created.get())) {
        movers_cpp::MoverDrop(targetFolder);
        SetError(kMoverTargetError);
        return false;
      }
      created.reset();
      if (!RestoreAttribute(true, m_copyName)) return false;
      m_tail = true;
      m_done = 0;
      SetError(kMoverWorking);
      return true;
    }
    // The target never keeps a partial chunk.
    if (!movers_cpp::MoverTruncate(target, t)) {
      SetError(kMoverTargetError);
      return false;
    }
    SetError(kMoverRoomNeeded);
    return true;
  }
  m_done += n;
  if (t + n == length) {
    // The copy takes its name, then the source goes, both once the files
    // are closed.
    m_publish = true;
    m_removeSource = true;
    SetError(kMoverInPlace);
    return true;
  }
  SetError(kMoverWorking);
  return true;
}

bool MoverFile::TailStep(rio_dir& sourceFolder, rio_dir& targetFolder, std::unique_ptr<rio_file>& source,
                         rio_file& target) {
  const bool roomAsked = Error() == kMoverRoomNeeded;
  unsigned long long length = 0;
  if (!movers_cpp::MoverSize(*source, length)) return Fail(kMoverSourceError, &sourceFolder, &targetFolder, source.get(), &target);
  const unsigned long long n = std::min(kMoverChunk, length);
  const unsigned long long from = length - n;
  if (movers_cpp::MoverFreeBytes(targetFolder) < n) {
    if (roomAsked) return Fail(kMoverNoRoom, &sourceFolder, &targetFolder, source.get(), &target);
    SetError(kMoverRoomNeeded);
    return true;
  }
  unsigned char* buffer = GetBuffer0();
  if (!movers_cpp::MoverReadAt(*source, from, buffer, n)) {
    return Fail(kMoverSourceError, &sourceFolder, &targetFolder, source.get(), &target);
  }
  unsigned long long t = 0;
  if (!movers_cpp::MoverSize(target, t)) return Fail(kMoverTargetError, &sourceFolder, &targetFolder, source.get(), &target);
  if (!movers_cpp::MoverWriteAt(target, t, buffer, n)) {
    if (!movers_cpp::MoverTruncate(target, t)) return Split("tail");
    if (roomAsked) return Fail(kMoverNoRoom, &sourceFolder, &targetFolder, source.get(), &target);
    SetError(kMoverRoomNeeded);
    return true;
  }
  m_tailStarted = true;
  m_done += n / 2;
  if (!movers_cpp::MoverTruncate(*source, from)) {
    // The piece is in both files now: drop it from the target, then put the
    // earlier pieces back.
    unsigned long long now = 0;
    if (!movers_cpp::MoverSize(*source, now)) return Split("tail");
    if (now == length && !movers_cpp::MoverTruncate(target, t)) return Split("tail");
    if (now != length && now != from) return Split("tail");
    if (now == length) return Fail(kMoverSourceError, &sourceFolder, &targetFolder, source.get(), &target);
  }
  if (from == 0) {
    m_position = 0;
    m_rearrange = true;
    source.reset();
    sourceFolder.Remove(m_name.c_str());
    movers_cpp::MoverDrop(sourceFolder);
    // A single piece is in order already; rearranging it would read past
    // its end.
    unsigned long long size = 0;
    if (!movers_cpp::MoverSize(target, size)) return Split("rearrangement");
    if (size <= kMoverChunk) {
      m_done = m_size;
      m_publish = true;
      SetError(kMoverInPlace);
      return true;
    }
  }
  SetError(kMoverWorking);
  return true;
}

bool MoverFile::RearrangeStep(rio_file& target) {
  // The target holds the source's pieces in reverse order: its last chunk
  // first, its head of r bytes last. Each step puts one chunk from the front
  // and one from the back at their places; the back one is written in the
  // next step, from buffer 1.
  unsigned long long s = 0;
  if (!movers_cpp::MoverSize(target, s)) return Split("rearrangement");
  if (s <= kMoverChunk) {
    m_done = m_size;
    m_publish = true;
    SetError(kMoverInPlace);
    return true;
  }
  const unsigned long long c = kMoverChunk;
  const unsigned long long r = s % c;
  const unsigned long long n = (s - c) / (2 * c);
  const bool middle = (s - c) % (2 * c) >= c;
  unsigned long long pos = m_position;
  const unsigned long long k = pos / c;
  unsigned char* buffer0 = GetBuffer0();
  unsigned char* buffer1 = GetBuffer1();
  unsigned long long read = 0;

  if (pos + c > s || !movers_cpp::MoverReadAt(target, pos, buffer0, c)) return Split("rearrangement");
  read += c;
  if (pos != 0) {
    if (!movers_cpp::MoverWriteAt(target, pos + r - c, buffer1, c)) return Split("rearrangement");
  } else if (r != 0) {
    if (!movers_cpp::MoverReadAt(target, s - r, buffer1, r) || !movers_cpp::MoverWriteAt(target, 0, buffer1, r)) {
      return Split("rearrangement");
    }
    read += r;
  }
  if (n > k || middle) {
    if (s < r + pos + 2 * c || !movers_cpp::MoverReadAt(target, s - r - pos - c, buffer1, c)) return Split("rearrangement");
    read += c;
  }
  if (!movers_cpp::MoverWriteAt(target, s - pos - c, buffer0, c)) return Split("rearrangement");
  pos += c;
  m_position = pos;
  m_done += read / 2;
  if (n > k) {
    SetError(kMoverWorking);
    return true;
  }
  if (middle && !movers_cpp::MoverWriteAt(target, r + pos - c, buffer1, c)) return Split("rearrangement");
  m_done = m_size;
  m_publish = true;
  SetError(kMoverInPlace);
  return true;
}

// --- MoverDirectory -------------------------------------------------------------

bool MoverDirectory::BeforeExecute() {
  if (!MoverObjectBase::BeforeExecute()) return false;
  std::unique_ptr<rio_dir> created = m_target.CreateAllDirs(GetPathOutput() + m_targetName);
  if (movers_cpp::MoverFailed(created.get())) {
    SetError(kMoverTargetFolder);
    return false;
  }
  RestoreAttribute(true);
  return true;
}

bool MoverDirectory::ExecuteStep() {
  std::unique_ptr<rio_dir> folder = m_source.OpenDir(GetPathInput());
  if (movers_cpp::MoverFailed(folder.get())) {
    SetError(kMoverSourceFolder);
    return false;
  }
  // A folder that still holds objects that were not moved stays.
  folder->RemoveDir(m_name.c_str());
  movers_cpp::MoverDrop(*folder);
  SetError(kMoverInPlace);
  return true;
}

// --- MoverHardLink --------------------------------------------------------------

bool MoverHardLink::ExecuteStep() {
  std::unique_ptr<rio_dir> sourceFolder;
  std::unique_ptr<rio_dir> targetFolder;
  if (!OpenFolders(sourceFolder, targetFolder)) return false;
  const Common::WString existing = m_target.GetFullPath(m_firstTargetPath);
  targetFolder->CreateHardLink(m_targetName.c_str(), existing.c_str());
  const Common::Error error = targetFolder->GetError();
  if (error.Failed() || existing.empty()) {
    // The source name stays.
    SetError(error.GetCode() == File::kUnsupported ? kMoverNoLinks : kMoverTargetError);
    return false;
  }
  sourceFolder->Remove(m_name.c_str());
  movers_cpp::MoverDrop(*sourceFolder);
  SetError(kMoverInPlace);
  return true;
}

// --- MoverSymbolicLink ----------------------------------------------------------

bool MoverSymbolicLink::ExecuteStep() {
  std::unique_ptr<rio_dir> sourceFolder;
  std::unique_ptr<rio_dir> targetFolder;
  if (!OpenFolders(sourceFolder, targetFolder)) return false;
  Common::WString link;
  {
    std::unique_ptr<i_dir::iterator> entry(sourceFolder->GetIterator(m_name.c_str()));
    const unsigned short* text = movers_cpp::MoverFailed(entry.get()) ? nullptr : entry->SymbolicLinkTarget();
    if (!text) {
      SetError(kMoverSourceError);
      return false;
    }
    link = text;
  }
  targetFolder->CreateSymLink(m_targetName.c_str(), link.c_str(), FILE_TYPE_SYMLINK, nullptr);
  const Common::Error error = targetFolder->GetError();
  if (error.Failed()) {
    // The source stays.
    SetError(error.GetCode() == File::kUnsupported ? kMoverNoLinks : kMoverTargetError);
    return false;
  }
  if (m_source.GetFileType(m_sourceFolder, m_name) > 127) {
    sourceFolder->RemoveDir(m_name.c_str());
  } else {
    sourceFolder->Remove(m_name.c_str());
  }
  movers_cpp::MoverDrop(*sourceFolder);
  SetError(kMoverInPlace);
  return true;
}

// --- creation -------------------------------------------------------------------

std::unique_ptr<MoverObjectBase> CreateMoverSimple(Mounter& source, Mounter& target,
                                                   const Common::WString& sourceFolder, const Common::WString& name,
                                                   const Common::WString& targetFolder,
                                                   const Common::WString& targetName) {
  if (!source.IsValid(sourceFolder, name)) return nullptr;
  unsigned int type = FILE_TYPE_REGULAR;
  unsigned int dos = 0xFFFFFFFFu;
  {
    std::unique_ptr<i_dir::iterator> entry = source.GetIterator(sourceFolder, name);
    if (movers_cpp::MoverFailed(entry.get())) return nullptr;
    type = entry->FileType();
    dos = entry->DOSAttributes();
  }
  const bool reparse = dos != 0xFFFFFFFFu && (dos & 0x400) != 0;
  if (type == FILE_TYPE_SYMLINK || (type >= FILE_TYPE_DIRECTORY && reparse)) {
    return std::make_unique<MoverSymbolicLink>(source, target, sourceFolder, name, targetFolder, targetName);
  }
  if (type >= FILE_TYPE_DIRECTORY) {
    return std::make_unique<MoverDirectory>(source, target, sourceFolder, name, targetFolder, targetName);
  }
  return std::make_unique<MoverFile>(source, target, sourceFolder, name, targetFolder, targetName);
}

std::unique_ptr<MoverObjectBase> CreateMoverHard(Mounter& source, Mounter& target,
                                                 const Common::WString& sourceFolder, const Common::WString& name,
                                                 const Common::WString& targetFolder, const Common::WString& targetName,
                                                 const Common::WString& firstTargetPath) {
  return std::make_unique<MoverHardLink>(source, target, sourceFolder, name, targetFolder, targetName,
                                         firstTargetPath);
}

}  // namespace parter_operation
