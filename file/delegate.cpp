#include "file/delegate.h"

// --- rio_dir_delegate / ri_dir_delegate ---------------------------------------

rio_dir_delegate::~rio_dir_delegate() { delete m_wrapped; }

ri_file* rio_dir_delegate::OpenI(const unsigned short* name, bool shared) { return Take(m_wrapped->OpenI(name, shared)); }

ri_file* rio_dir_delegate::OpenI(i_dir::iterator* entry, bool shared) { return Take(m_wrapped->OpenI(entry, shared)); }

ri_file* rio_dir_delegate::OpenI(const file_identifier* id, bool shared) { return Take(m_wrapped->OpenI(id, shared)); }

rio_dir* rio_dir_delegate::OpenDir(const unsigned short* name) { return Take(m_wrapped->OpenDir(name)); }

rio_dir* rio_dir_delegate::OpenDir(i_dir::iterator* entry) { return Take(m_wrapped->OpenDir(entry)); }

rio_dir* rio_dir_delegate::OpenDir(const file_identifier* id) { return Take(m_wrapped->OpenDir(id)); }

rio_dir* rio_dir_delegate::OpenDirOfFile(const unsigned short*& name) { return Take(m_wrapped->OpenDirOfFile(name)); }

rio_dir* rio_dir_delegate::OpenSpecialDir(file_type kind) { return Take(m_wrapped->OpenSpecialDir(kind)); }

i_dir::iterator* rio_dir_delegate::GetIterator() { return Take(m_wrapped->GetIterator()); }

i_dir::iterator* rio_dir_delegate::GetIterator(const unsigned short* name) { return Take(m_wrapped->GetIterator(name)); }

i_dir::iterator* rio_dir_delegate::GetIterator(const file_identifier* id) { return Take(m_wrapped->GetIterator(id)); }

i_dir::iterator* rio_dir_delegate::GetSelfIterator() { return Take(m_wrapped->GetSelfIterator()); }

const unsigned short* rio_dir_delegate::FullPath() { return Take(m_wrapped->FullPath()); }

dir_compare rio_dir_delegate::CompareDir(i_dir* other) { return Take(m_wrapped->CompareDir(other)); }

int rio_dir_delegate::CompareIDs(const file_identifier* a, const file_identifier* b) { return Take(m_wrapped->CompareIDs(a, b)); }

file_type rio_dir_delegate::DriveType() { return Take(m_wrapped->DriveType()); }

void rio_dir_delegate::GetDriveSize(long long& total, long long& free, long long& available) {
  m_wrapped->GetDriveSize(total, free, available);
  Take();
}

void rio_dir_delegate::GetVolumeLabel(unsigned short* buffer, unsigned int size) {
  m_wrapped->GetVolumeLabel(buffer, size);
  Take();
}

void rio_dir_delegate::IOCTL(ioctl_argument& request) {
  m_wrapped->IOCTL(request);
  Take();
}

void rio_dir_delegate::EnableNotification(i_dir::notification* sink) {
  m_wrapped->EnableNotification(sink);
  Take();
}

void rio_dir_delegate::ResumeNotification() {
  m_wrapped->ResumeNotification();
  Take();
}

std::pair<i_dir*, file_identifier*> rio_dir_delegate::ResolveSymLinks(const file_identifier* id, unsigned int flags) { return Take(m_wrapped->ResolveSymLinks(id, flags)); }

void* rio_dir_delegate::GetShellIDLIST(const file_identifier* id, bool flag) { return Take(m_wrapped->GetShellIDLIST(id, flag)); }

std::pair<void*, void*> rio_dir_delegate::ResolveShellIDLIST(const void* list) { return Take(m_wrapped->ResolveShellIDLIST(list)); }

void* rio_dir_delegate::GetShellObject() { return Take(m_wrapped->GetShellObject()); }

ro_file* rio_dir_delegate::OpenO(const unsigned short* name, bool shared) { return Take(m_wrapped->OpenO(name, shared)); }

ro_file* rio_dir_delegate::OpenO(i_dir::iterator* entry, bool shared) { return Take(m_wrapped->OpenO(entry, shared)); }

ro_file* rio_dir_delegate::OpenO(const file_identifier* id, bool shared) { return Take(m_wrapped->OpenO(id, shared)); }

rio_file* rio_dir_delegate::OpenIO(const unsigned short* name, bool shared) { return Take(m_wrapped->OpenIO(name, shared)); }

rio_file* rio_dir_delegate::OpenIO(i_dir::iterator* entry, bool shared) { return Take(m_wrapped->OpenIO(entry, shared)); }

rio_file* rio_dir_delegate::OpenIO(const file_identifier* id, bool shared) { return Take(m_wrapped->OpenIO(id, shared)); }

rio_file* rio_dir_delegate::Create(const unsigned short* name, bool shared, const file_access_internals* access) { return Take(m_wrapped->Create(name, shared, access)); }

void rio_dir_delegate::Remove(const unsigned short* name) {
  m_wrapped->Remove(name);
  Take();
}

void rio_dir_delegate::Rename(const unsigned short* from, const unsigned short* to) {
  m_wrapped->Rename(from, to);
  Take();
}

void rio_dir_delegate::CreateHardLink(const unsigned short* name, const unsigned short* existing) {
  m_wrapped->CreateHardLink(name, existing);
  Take();
}

void rio_dir_delegate::CreateSymLink(const unsigned short* name, const unsigned short* target, file_type kind, const file_access_internals* access) {
  m_wrapped->CreateSymLink(name, target, kind, access);
  Take();
}

void rio_dir_delegate::CreateDir(const unsigned short* name, const file_access_internals* access) {
  m_wrapped->CreateDir(name, access);
  Take();
}

void rio_dir_delegate::RemoveDir(const unsigned short* name) {
  m_wrapped->RemoveDir(name);
  Take();
}

void rio_dir_delegate::SetAccessRights(const unsigned short* name, const file_access_internals* access) {
  m_wrapped->SetAccessRights(name, access);
  Take();
}

void rio_dir_delegate::SetDOSAttributes(const unsigned short* name, unsigned int attributes) {
  m_wrapped->SetDOSAttributes(name, attributes);
  Take();
}

void rio_dir_delegate::SetUnixPermissions(const unsigned short* name, unsigned int mode) {
  m_wrapped->SetUnixPermissions(name, mode);
  Take();
}

void rio_dir_delegate::SetUnixOwner(const unsigned short* name, unsigned int uid, unsigned int gid) {
  m_wrapped->SetUnixOwner(name, uid, gid);
  Take();
}

void rio_dir_delegate::CreateDeviceNode(const unsigned short* name, file_type kind, unsigned int mode, unsigned int major, unsigned int minor) {
  m_wrapped->CreateDeviceNode(name, kind, mode, major, minor);
  Take();
}

bool rio_dir_delegate::IsPathSeparator(unsigned short c) const { return m_wrapped->IsPathSeparator(c); }

unsigned short rio_dir_delegate::PathSeparator() const { return m_wrapped->PathSeparator(); }

bool rio_dir_delegate::IsNativePath() const { return m_wrapped->IsNativePath(); }


ri_dir_delegate::~ri_dir_delegate() { delete m_wrapped; }

ri_file* ri_dir_delegate::OpenI(const unsigned short* name, bool shared) { return Take(m_wrapped->OpenI(name, shared)); }

ri_file* ri_dir_delegate::OpenI(i_dir::iterator* entry, bool shared) { return Take(m_wrapped->OpenI(entry, shared)); }

ri_file* ri_dir_delegate::OpenI(const file_identifier* id, bool shared) { return Take(m_wrapped->OpenI(id, shared)); }

ri_dir* ri_dir_delegate::OpenDir(const unsigned short* name) { return Take(m_wrapped->OpenDir(name)); }

ri_dir* ri_dir_delegate::OpenDir(i_dir::iterator* entry) { return Take(m_wrapped->OpenDir(entry)); }

ri_dir* ri_dir_delegate::OpenDir(const file_identifier* id) { return Take(m_wrapped->OpenDir(id)); }

ri_dir* ri_dir_delegate::OpenDirOfFile(const unsigned short*& name) { return Take(m_wrapped->OpenDirOfFile(name)); }

ri_dir* ri_dir_delegate::OpenSpecialDir(file_type kind) { return Take(m_wrapped->OpenSpecialDir(kind)); }

i_dir::iterator* ri_dir_delegate::GetIterator() { return Take(m_wrapped->GetIterator()); }

i_dir::iterator* ri_dir_delegate::GetIterator(const unsigned short* name) { return Take(m_wrapped->GetIterator(name)); }

i_dir::iterator* ri_dir_delegate::GetIterator(const file_identifier* id) { return Take(m_wrapped->GetIterator(id)); }

i_dir::iterator* ri_dir_delegate::GetSelfIterator() { return Take(m_wrapped->GetSelfIterator()); }

const unsigned short* ri_dir_delegate::FullPath() { return Take(m_wrapped->FullPath()); }

dir_compare ri_dir_delegate::CompareDir(i_dir* other) { return Take(m_wrapped->CompareDir(other)); }

int ri_dir_delegate::CompareIDs(const file_identifier* a, const file_identifier* b) { return Take(m_wrapped->CompareIDs(a, b)); }

file_type ri_dir_delegate::DriveType() { return Take(m_wrapped->DriveType()); }

void ri_dir_delegate::GetDriveSize(long long& total, long long& free, long long& available) {
  m_wrapped->GetDriveSize(total, free, available);
  Take();
}

void ri_dir_delegate::GetVolumeLabel(unsigned short* buffer, unsigned int size) {
  m_wrapped->GetVolumeLabel(buffer, size);
  Take();
}

void ri_dir_delegate::IOCTL(ioctl_argument& request) {
  m_wrapped->IOCTL(request);
  Take();
}

void ri_dir_delegate::EnableNotification(i_dir::notification* sink) {
  m_wrapped->EnableNotification(sink);
  Take();
}

void ri_dir_delegate::ResumeNotification() {
  m_wrapped->ResumeNotification();
  Take();
}

std::pair<i_dir*, file_identifier*> ri_dir_delegate::ResolveSymLinks(const file_identifier* id, unsigned int flags) { return Take(m_wrapped->ResolveSymLinks(id, flags)); }

void* ri_dir_delegate::GetShellIDLIST(const file_identifier* id, bool flag) { return Take(m_wrapped->GetShellIDLIST(id, flag)); }

std::pair<void*, void*> ri_dir_delegate::ResolveShellIDLIST(const void* list) { return Take(m_wrapped->ResolveShellIDLIST(list)); }

void* ri_dir_delegate::GetShellObject() { return Take(m_wrapped->GetShellObject()); }

bool ri_dir_delegate::IsPathSeparator(unsigned short c) const { return m_wrapped->IsPathSeparator(c); }

unsigned short ri_dir_delegate::PathSeparator() const { return m_wrapped->PathSeparator(); }

bool ri_dir_delegate::IsNativePath() const { return m_wrapped->IsNativePath(); }


// --- idir_iterator_delegate ---------------------------------------------------

idir_iterator_delegate::~idir_iterator_delegate() { delete m_wrapped; }

void idir_iterator_delegate::Next() {
  if (IsErrorPending()) return;
  m_wrapped->Next();
  Take();
}

file_identifier* idir_iterator_delegate::GetIdentifier() {
  if (IsErrorPending()) return nullptr;
  file_identifier* result = m_wrapped->GetIdentifier();
  Take();
  return result;
}

const unsigned short* idir_iterator_delegate::FileName() {
  if (IsErrorPending()) return nullptr;
  const unsigned short* result = m_wrapped->FileName();
  Take();
  return result;
}

const unsigned short* idir_iterator_delegate::ShortName() {
  if (IsErrorPending()) return nullptr;
  const unsigned short* result = m_wrapped->ShortName();
  Take();
  return result;
}

const unsigned short* idir_iterator_delegate::DisplayName() {
  if (IsErrorPending()) return nullptr;
  const unsigned short* result = m_wrapped->DisplayName();
  Take();
  return result;
}

const unsigned short* idir_iterator_delegate::PrincipalName() {
  if (IsErrorPending()) return nullptr;
  const unsigned short* result = m_wrapped->PrincipalName();
  Take();
  return result;
}

long long idir_iterator_delegate::Size() {
  if (IsErrorPending()) return 0;
  long long const result = m_wrapped->Size();
  Take();
  return result;
}

long long idir_iterator_delegate::SizeOnDisk() {
  if (IsErrorPending()) return 0;
  long long const result = m_wrapped->SizeOnDisk();
  Take();
  return result;
}

file_type idir_iterator_delegate::FileType() {
  if (IsErrorPending()) return FILE_TYPE_UNKNOWN_DRIVE;
  file_type const result = m_wrapped->FileType();
  Take();
  return result;
}

long long idir_iterator_delegate::ModificationTime() {
  if (IsErrorPending()) return 0;
  long long const result = m_wrapped->ModificationTime();
  Take();
  return result;
}

long long idir_iterator_delegate::StatusChangeTime() {
  if (IsErrorPending()) return 0;
  long long const result = m_wrapped->StatusChangeTime();
  Take();
  return result;
}

long long idir_iterator_delegate::CreationTime() {
  if (IsErrorPending()) return 0;
  long long const result = m_wrapped->CreationTime();
  Take();
  return result;
}

long long idir_iterator_delegate::AccessTime() {
  if (IsErrorPending()) return 0;
  long long const result = m_wrapped->AccessTime();
  Take();
  return result;
}

unsigned int idir_iterator_delegate::DOSAttributes() {
  if (IsErrorPending()) return 0;
  unsigned int const result = m_wrapped->DOSAttributes();
  Take();
  return result;
}

unsigned int idir_iterator_delegate::UnixPermissions() {
  if (IsErrorPending()) return 0;
  unsigned int const result = m_wrapped->UnixPermissions();
  Take();
  return result;
}

bool idir_iterator_delegate::IsHidden() {
  if (IsErrorPending()) return false;
  bool const result = m_wrapped->IsHidden();
  Take();
  return result;
}

unsigned int idir_iterator_delegate::OwnerID() {
  if (IsErrorPending()) return 0;
  unsigned int const result = m_wrapped->OwnerID();
  Take();
  return result;
}

unsigned int idir_iterator_delegate::GroupID() {
  if (IsErrorPending()) return 0;
  unsigned int const result = m_wrapped->GroupID();
  Take();
  return result;
}

const void* idir_iterator_delegate::OwnerSID() {
  if (IsErrorPending()) return nullptr;
  const void* result = m_wrapped->OwnerSID();
  Take();
  return result;
}

unsigned int idir_iterator_delegate::HardLinkCount() {
  if (IsErrorPending()) return 0;
  unsigned int const result = m_wrapped->HardLinkCount();
  Take();
  return result;
}

unsigned int idir_iterator_delegate::DeviceMajor() {
  if (IsErrorPending()) return 0;
  unsigned int const result = m_wrapped->DeviceMajor();
  Take();
  return result;
}

unsigned int idir_iterator_delegate::DeviceMinor() {
  if (IsErrorPending()) return 0;
  unsigned int const result = m_wrapped->DeviceMinor();
  Take();
  return result;
}

bool idir_iterator_delegate::HasSubdirectories() {
  if (IsErrorPending()) return false;
  bool const result = m_wrapped->HasSubdirectories();
  Take();
  return result;
}

unsigned long long idir_iterator_delegate::InodeId() {
  if (IsErrorPending()) return 0;
  unsigned long long const result = m_wrapped->InodeId();
  Take();
  return result;
}

const unsigned short* idir_iterator_delegate::SymbolicLinkTarget() {
  if (IsErrorPending()) return nullptr;
  const unsigned short* result = m_wrapped->SymbolicLinkTarget();
  Take();
  return result;
}

void idir_iterator_delegate::IOCTL(ioctl_argument& request) {
  if (IsErrorPending()) return;
  m_wrapped->IOCTL(request);
  Take();
}

// --- rio_file_delegate -----------------------------------------------------

rio_file_delegate::~rio_file_delegate() { delete m_wrapped; }

void rio_file_delegate::Read(void* buffer, unsigned long size, unsigned long& done) {
  done = 0;
  if (IsErrorPending()) return;
  m_wrapped->Read(buffer, size, done);
  Take();
}

void rio_file_delegate::LockShared(long long start, long long length, bool wait) {
  if (IsErrorPending()) return;
  m_wrapped->LockShared(start, length, wait);
  Take();
}

long long rio_file_delegate::Rewind() {
  if (IsErrorPending()) return 0;
  long long const result = m_wrapped->Rewind();
  Take();
  return result;
}

long long rio_file_delegate::Size() {
  if (IsErrorPending()) return 0;
  long long const result = m_wrapped->Size();
  Take();
  return result;
}

long long rio_file_delegate::Seek(long long position) {
  if (IsErrorPending()) return 0;
  long long const result = m_wrapped->Seek(position);
  Take();
  return result;
}

long long rio_file_delegate::SeekRel(long long delta) {
  if (IsErrorPending()) return 0;
  long long const result = m_wrapped->SeekRel(delta);
  Take();
  return result;
}

long long rio_file_delegate::SeekEnd(long long delta) {
  if (IsErrorPending()) return 0;
  long long const result = m_wrapped->SeekEnd(delta);
  Take();
  return result;
}

void rio_file_delegate::Unlock(long long start, long long length) {
  if (IsErrorPending()) return;
  m_wrapped->Unlock(start, length);
  Take();
}

void rio_file_delegate::IOCTL(ioctl_argument& request) {
  if (IsErrorPending()) return;
  m_wrapped->IOCTL(request);
  Take();
}

void rio_file_delegate::Write(const void* data, unsigned long size, unsigned long& done) {
  done = 0;
  if (IsErrorPending()) return;
  m_wrapped->Write(data, size, done);
  Take();
}

void rio_file_delegate::Flush() {
  if (IsErrorPending()) return;
  m_wrapped->Flush();
  Take();
}

void rio_file_delegate::Truncate(long long size) {
  if (IsErrorPending()) return;
  m_wrapped->Truncate(size);
  Take();
}

void rio_file_delegate::LockExclusive(long long start, long long length, bool wait) {
  if (IsErrorPending()) return;
  m_wrapped->LockExclusive(start, length, wait);
  Take();
}

// --- ri_file_delegate ------------------------------------------------------

ri_file_delegate::~ri_file_delegate() { delete m_wrapped; }

void ri_file_delegate::Read(void* buffer, unsigned long size, unsigned long& done) {
  done = 0;
  if (IsErrorPending()) return;
  m_wrapped->Read(buffer, size, done);
  Take();
}

void ri_file_delegate::LockShared(long long start, long long length, bool wait) {
  if (IsErrorPending()) return;
  m_wrapped->LockShared(start, length, wait);
  Take();
}

long long ri_file_delegate::Rewind() {
  if (IsErrorPending()) return 0;
  long long const result = m_wrapped->Rewind();
  Take();
  return result;
}

long long ri_file_delegate::Size() {
  if (IsErrorPending()) return 0;
  long long const result = m_wrapped->Size();
  Take();
  return result;
}

long long ri_file_delegate::Seek(long long position) {
  if (IsErrorPending()) return 0;
  long long const result = m_wrapped->Seek(position);
  Take();
  return result;
}

long long ri_file_delegate::SeekRel(long long delta) {
  if (IsErrorPending()) return 0;
  long long const result = m_wrapped->SeekRel(delta);
  Take();
  return result;
}

long long ri_file_delegate::SeekEnd(long long delta) {
  if (IsErrorPending()) return 0;
  long long const result = m_wrapped->SeekEnd(delta);
  Take();
  return result;
}

void ri_file_delegate::Unlock(long long start, long long length) {
  if (IsErrorPending()) return;
  m_wrapped->Unlock(start, length);
  Take();
}

void ri_file_delegate::IOCTL(ioctl_argument& request) {
  if (IsErrorPending()) return;
  m_wrapped->IOCTL(request);
  Take();
}
