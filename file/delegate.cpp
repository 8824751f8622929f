#include "file/delegate.h"

// --- the directory delegates ------------------------------------------------

template <class Dir>
basic_dir_delegate<Dir>::~basic_dir_delegate() { delete m_wrapped; }

template <class Dir>
ri_file* basic_dir_delegate<Dir>::OpenI(const unsigned short* name, bool shared) { return Take(m_wrapped->OpenI(name, shared)); }

template <class Dir>
ri_file* basic_dir_delegate<Dir>::OpenI(i_dir::iterator* entry, bool shared) { return Take(m_wrapped->OpenI(entry, shared)); }

template <class Dir>
ri_file* basic_dir_delegate<Dir>::OpenI(const file_identifier* id, bool shared) { return Take(m_wrapped->OpenI(id, shared)); }

template <class Dir>
Dir* basic_dir_delegate<Dir>::OpenDir(const unsigned short* name) { return Take(m_wrapped->OpenDir(name)); }

template <class Dir>
Dir* basic_dir_delegate<Dir>::OpenDir(i_dir::iterator* entry) { return Take(m_wrapped->OpenDir(entry)); }

template <class Dir>
Dir* basic_dir_delegate<Dir>::OpenDir(const file_identifier* id) { return Take(m_wrapped->OpenDir(id)); }

template <class Dir>
Dir* basic_dir_delegate<Dir>::OpenDirOfFile(const unsigned short*& name) { return Take(m_wrapped->OpenDirOfFile(name)); }

template <class Dir>
Dir* basic_dir_delegate<Dir>::OpenSpecialDir(file_type kind) { return Take(m_wrapped->OpenSpecialDir(kind)); }

template <class Dir>
i_dir::iterator* basic_dir_delegate<Dir>::GetIterator() { return Take(m_wrapped->GetIterator()); }

template <class Dir>
i_dir::iterator* basic_dir_delegate<Dir>::GetIterator(const unsigned short* name) { return Take(m_wrapped->GetIterator(name)); }

template <class Dir>
i_dir::iterator* basic_dir_delegate<Dir>::GetIterator(const file_identifier* id) { return Take(m_wrapped->GetIterator(id)); }

template <class Dir>
i_dir::iterator* basic_dir_delegate<Dir>::GetSelfIterator() { return Take(m_wrapped->GetSelfIterator()); }

template <class Dir>
const unsigned short* basic_dir_delegate<Dir>::FullPath() { return Take(m_wrapped->FullPath()); }

template <class Dir>
dir_compare basic_dir_delegate<Dir>::CompareDir(i_dir* other) { return Take(m_wrapped->CompareDir(other)); }

template <class Dir>
int basic_dir_delegate<Dir>::CompareIDs(const file_identifier* a, const file_identifier* b) { return Take(m_wrapped->CompareIDs(a, b)); }

template <class Dir>
file_type basic_dir_delegate<Dir>::DriveType() { return Take(m_wrapped->DriveType()); }

template <class Dir>
void basic_dir_delegate<Dir>::GetDriveSize(long long& total, long long& free, long long& available) {
  m_wrapped->GetDriveSize(total, free, available);
  Take();
}

template <class Dir>
void basic_dir_delegate<Dir>::GetVolumeLabel(unsigned short* buffer, unsigned int size) {
  m_wrapped->GetVolumeLabel(buffer, size);
  Take();
}

template <class Dir>
void basic_dir_delegate<Dir>::IOCTL(ioctl_argument& request) {
  m_wrapped->IOCTL(request);
  Take();
}

template <class Dir>
void basic_dir_delegate<Dir>::EnableNotification(i_dir::notification* sink) {
  m_wrapped->EnableNotification(sink);
  Take();
}

template <class Dir>
void basic_dir_delegate<Dir>::ResumeNotification() {
  m_wrapped->ResumeNotification();
  Take();
}

template <class Dir>
std::pair<i_dir*, file_identifier*> basic_dir_delegate<Dir>::ResolveSymLinks(const file_identifier* id, unsigned int flags) { return Take(m_wrapped->ResolveSymLinks(id, flags)); }

template <class Dir>
void* basic_dir_delegate<Dir>::GetShellIDLIST(const file_identifier* id, bool flag) { return Take(m_wrapped->GetShellIDLIST(id, flag)); }

template <class Dir>
std::pair<void*, void*> basic_dir_delegate<Dir>::ResolveShellIDLIST(const void* list) { return Take(m_wrapped->ResolveShellIDLIST(list)); }

template <class Dir>
void* basic_dir_delegate<Dir>::GetShellObject() { return Take(m_wrapped->GetShellObject()); }

template <class Dir>
bool basic_dir_delegate<Dir>::IsPathSeparator(unsigned short c) const { return m_wrapped->IsPathSeparator(c); }

template <class Dir>
unsigned short basic_dir_delegate<Dir>::PathSeparator() const { return m_wrapped->PathSeparator(); }

template <class Dir>
bool basic_dir_delegate<Dir>::IsNativePath() const { return m_wrapped->IsNativePath(); }

template class basic_dir_delegate<ri_dir>;
template class basic_dir_delegate<rio_dir>;

ro_file* rio_dir_delegate::OpenO(const unsigned short* name, bool shared) { return Take(Wrapped()->OpenO(name, shared)); }

ro_file* rio_dir_delegate::OpenO(i_dir::iterator* entry, bool shared) { return Take(Wrapped()->OpenO(entry, shared)); }

ro_file* rio_dir_delegate::OpenO(const file_identifier* id, bool shared) { return Take(Wrapped()->OpenO(id, shared)); }

rio_file* rio_dir_delegate::OpenIO(const unsigned short* name, bool shared) { return Take(Wrapped()->OpenIO(name, shared)); }

rio_file* rio_dir_delegate::OpenIO(i_dir::iterator* entry, bool shared) { return Take(Wrapped()->OpenIO(entry, shared)); }

rio_file* rio_dir_delegate::OpenIO(const file_identifier* id, bool shared) { return Take(Wrapped()->OpenIO(id, shared)); }

rio_file* rio_dir_delegate::Create(const unsigned short* name, bool shared, const file_access_internals* access) { return Take(Wrapped()->Create(name, shared, access)); }

void rio_dir_delegate::Remove(const unsigned short* name) {
  Wrapped()->Remove(name);
  Take();
}

void rio_dir_delegate::Rename(const unsigned short* from, const unsigned short* to) {
  Wrapped()->Rename(from, to);
  Take();
}

void rio_dir_delegate::CreateHardLink(const unsigned short* name, const unsigned short* existing) {
  Wrapped()->CreateHardLink(name, existing);
  Take();
}

void rio_dir_delegate::CreateSymLink(const unsigned short* name, const unsigned short* target, file_type kind, const file_access_internals* access) {
  Wrapped()->CreateSymLink(name, target, kind, access);
  Take();
}

void rio_dir_delegate::CreateDir(const unsigned short* name, const file_access_internals* access) {
  Wrapped()->CreateDir(name, access);
  Take();
}

void rio_dir_delegate::RemoveDir(const unsigned short* name) {
  Wrapped()->RemoveDir(name);
  Take();
}

void rio_dir_delegate::SetAccessRights(const unsigned short* name, const file_access_internals* access) {
  Wrapped()->SetAccessRights(name, access);
  Take();
}

void rio_dir_delegate::SetDOSAttributes(const unsigned short* name, unsigned int attributes) {
  Wrapped()->SetDOSAttributes(name, attributes);
  Take();
}

void rio_dir_delegate::SetUnixPermissions(const unsigned short* name, unsigned int mode) {
  Wrapped()->SetUnixPermissions(name, mode);
  Take();
}

void rio_dir_delegate::SetUnixOwner(const unsigned short* name, unsigned int uid, unsigned int gid) {
  Wrapped()->SetUnixOwner(name, uid, gid);
  Take();
}

void rio_dir_delegate::CreateDeviceNode(const unsigned short* name, file_type kind, unsigned int mode, unsigned int major, unsigned int minor) {
  Wrapped()->CreateDeviceNode(name, kind, mode, major, minor);
  Take();
}

// --- idir_iterator_delegate ---------------------------------------------------

idir_iterator_delegate::~idir_iterator_delegate() { delete m_wrapped; }

void idir_iterator_delegate::Next() {
  ForwardUnlessFailed(*this, *m_wrapped, [](i_dir::iterator& it) { it.Next(); });
}

file_identifier* idir_iterator_delegate::GetIdentifier() {
  return ForwardUnlessFailed<file_identifier*>(*this, *m_wrapped, nullptr, [](i_dir::iterator& it) { return it.GetIdentifier(); });
}

const unsigned short* idir_iterator_delegate::FileName() {
  return ForwardUnlessFailed<const unsigned short*>(*this, *m_wrapped, nullptr, [](i_dir::iterator& it) { return it.FileName(); });
}

const unsigned short* idir_iterator_delegate::ShortName() {
  return ForwardUnlessFailed<const unsigned short*>(*this, *m_wrapped, nullptr, [](i_dir::iterator& it) { return it.ShortName(); });
}

const unsigned short* idir_iterator_delegate::DisplayName() {
  return ForwardUnlessFailed<const unsigned short*>(*this, *m_wrapped, nullptr, [](i_dir::iterator& it) { return it.DisplayName(); });
}

const unsigned short* idir_iterator_delegate::PrincipalName() {
  return ForwardUnlessFailed<const unsigned short*>(*this, *m_wrapped, nullptr, [](i_dir::iterator& it) { return it.PrincipalName(); });
}

long long idir_iterator_delegate::Size() {
  return ForwardUnlessFailed<long long>(*this, *m_wrapped, 0, [](i_dir::iterator& it) { return it.Size(); });
}

long long idir_iterator_delegate::SizeOnDisk() {
  return ForwardUnlessFailed<long long>(*this, *m_wrapped, 0, [](i_dir::iterator& it) { return it.SizeOnDisk(); });
}

file_type idir_iterator_delegate::FileType() {
  return ForwardUnlessFailed<file_type>(*this, *m_wrapped, FILE_TYPE_UNKNOWN_DRIVE, [](i_dir::iterator& it) { return it.FileType(); });
}

long long idir_iterator_delegate::ModificationTime() {
  return ForwardUnlessFailed<long long>(*this, *m_wrapped, 0, [](i_dir::iterator& it) { return it.ModificationTime(); });
}

long long idir_iterator_delegate::StatusChangeTime() {
  return ForwardUnlessFailed<long long>(*this, *m_wrapped, 0, [](i_dir::iterator& it) { return it.StatusChangeTime(); });
}

long long idir_iterator_delegate::CreationTime() {
  return ForwardUnlessFailed<long long>(*this, *m_wrapped, 0, [](i_dir::iterator& it) { return it.CreationTime(); });
}

long long idir_iterator_delegate::AccessTime() {
  return ForwardUnlessFailed<long long>(*this, *m_wrapped, 0, [](i_dir::iterator& it) { return it.AccessTime(); });
}

unsigned int idir_iterator_delegate::DOSAttributes() {
  return ForwardUnlessFailed<unsigned int>(*this, *m_wrapped, 0, [](i_dir::iterator& it) { return it.DOSAttributes(); });
}

unsigned int idir_iterator_delegate::UnixPermissions() {
  return ForwardUnlessFailed<unsigned int>(*this, *m_wrapped, 0, [](i_dir::iterator& it) { return it.UnixPermissions(); });
}

bool idir_iterator_delegate::IsHidden() {
  return ForwardUnlessFailed<bool>(*this, *m_wrapped, false, [](i_dir::iterator& it) { return it.IsHidden(); });
}

unsigned int idir_iterator_delegate::OwnerID() {
  return ForwardUnlessFailed<unsigned int>(*this, *m_wrapped, 0, [](i_dir::iterator& it) { return it.OwnerID(); });
}

unsigned int idir_iterator_delegate::GroupID() {
  return ForwardUnlessFailed<unsigned int>(*this, *m_wrapped, 0, [](i_dir::iterator& it) { return it.GroupID(); });
}

const void* idir_iterator_delegate::OwnerSID() {
  return ForwardUnlessFailed<const void*>(*this, *m_wrapped, nullptr, [](i_dir::iterator& it) { return it.OwnerSID(); });
}

unsigned int idir_iterator_delegate::HardLinkCount() {
  return ForwardUnlessFailed<unsigned int>(*this, *m_wrapped, 0, [](i_dir::iterator& it) { return it.HardLinkCount(); });
}

unsigned int idir_iterator_delegate::DeviceMajor() {
  return ForwardUnlessFailed<unsigned int>(*this, *m_wrapped, 0, [](i_dir::iterator& it) { return it.DeviceMajor(); });
}

unsigned int idir_iterator_delegate::DeviceMinor() {
  return ForwardUnlessFailed<unsigned int>(*this, *m_wrapped, 0, [](i_dir::iterator& it) { return it.DeviceMinor(); });
}

bool idir_iterator_delegate::HasSubdirectories() {
  return ForwardUnlessFailed<bool>(*this, *m_wrapped, false, [](i_dir::iterator& it) { return it.HasSubdirectories(); });
}

unsigned long long idir_iterator_delegate::InodeId() {
  return ForwardUnlessFailed<unsigned long long>(*this, *m_wrapped, 0, [](i_dir::iterator& it) { return it.InodeId(); });
}

const unsigned short* idir_iterator_delegate::SymbolicLinkTarget() {
  return ForwardUnlessFailed<const unsigned short*>(*this, *m_wrapped, nullptr, [](i_dir::iterator& it) { return it.SymbolicLinkTarget(); });
}

void idir_iterator_delegate::IOCTL(ioctl_argument& request) {
  ForwardUnlessFailed(*this, *m_wrapped, [&](i_dir::iterator& it) { it.IOCTL(request); });
}

// --- the file delegates ------------------------------------------------------

template <class File>
basic_file_delegate<File>::~basic_file_delegate() { delete m_wrapped; }

template <class File>
void basic_file_delegate<File>::Read(void* buffer, unsigned long size, unsigned long& done) {
  done = 0;
  ForwardUnlessFailed(*this, *m_wrapped, [&](File& f) { f.Read(buffer, size, done); });
}

template <class File>
void basic_file_delegate<File>::LockShared(long long start, long long length, bool wait) {
  ForwardUnlessFailed(*this, *m_wrapped, [&](File& f) { f.LockShared(start, length, wait); });
}

template <class File>
long long basic_file_delegate<File>::Rewind() {
  return ForwardUnlessFailed(*this, *m_wrapped, 0LL, [](File& f) { return f.Rewind(); });
}

template <class File>
long long basic_file_delegate<File>::Size() {
  return ForwardUnlessFailed(*this, *m_wrapped, 0LL, [](File& f) { return f.Size(); });
}

template <class File>
long long basic_file_delegate<File>::Seek(long long position) {
  return ForwardUnlessFailed(*this, *m_wrapped, 0LL, [&](File& f) { return f.Seek(position); });
}

template <class File>
long long basic_file_delegate<File>::SeekRel(long long delta) {
  return ForwardUnlessFailed(*this, *m_wrapped, 0LL, [&](File& f) { return f.SeekRel(delta); });
}

template <class File>
long long basic_file_delegate<File>::SeekEnd(long long delta) {
  return ForwardUnlessFailed(*this, *m_wrapped, 0LL, [&](File& f) { return f.SeekEnd(delta); });
}

template <class File>
void basic_file_delegate<File>::Unlock(long long start, long long length) {
  ForwardUnlessFailed(*this, *m_wrapped, [&](File& f) { f.Unlock(start, length); });
}

template <class File>
void basic_file_delegate<File>::IOCTL(ioctl_argument& request) {
  ForwardUnlessFailed(*this, *m_wrapped, [&](File& f) { f.IOCTL(request); });
}

template class basic_file_delegate<ri_file>;
template class basic_file_delegate<rio_file>;

void rio_file_delegate::Write(const void* data, unsigned long size, unsigned long& done) {
  done = 0;
  ForwardUnlessFailed(*this, *Wrapped(), [&](rio_file& f) { f.Write(data, size, done); });
}

void rio_file_delegate::Flush() {
  ForwardUnlessFailed(*this, *Wrapped(), [](rio_file& f) { f.Flush(); });
}

void rio_file_delegate::Truncate(long long size) {
  ForwardUnlessFailed(*this, *Wrapped(), [&](rio_file& f) { f.Truncate(size); });
}

void rio_file_delegate::LockExclusive(long long start, long long length, bool wait) {
  ForwardUnlessFailed(*this, *Wrapped(), [&](rio_file& f) { f.LockExclusive(start, length, wait); });
}
