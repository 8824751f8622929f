#include "file/file.h"

#include "file/file_error.h"

namespace file_cpp { namespace {

const unsigned short kFileDotName[] = {'.', 0};

Common::Error FileUnsupported(unsigned long long location) {
  return Common::Error(location, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

} }  // namespace file_cpp

// --- file_object ------------------------------------------------------------

file_object::~file_object() = default;

void file_object::IOCTL(ioctl_argument&) {
  if (!IsErrorPending()) SetError(file_cpp::FileUnsupported(COMMON_LOCATION));
}

Common::Error file_object::GetError() {
  Common::Error out = std::move(m_error);
  m_error = Common::Error();
  return out;
}

// --- files ------------------------------------------------------------------

i_file::~i_file() = default;

void i_file::Read(void* buffer, unsigned long size) {
  unsigned long done = 0;
  Read(buffer, size, done);
  if (!IsErrorPending() && done != size)
    SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
}

void o_file::Flush() {}
o_file::~o_file() = default;

sized_file::~sized_file() = default;

long long raccess_file::Rewind() { return Seek(0); }

long long raccess_file::Size() {
  const long long position = SeekRel(0);
  const long long size = SeekEnd(0);
  Seek(position);
  return size;
}

raccess_file::~raccess_file() = default;

void raccess_file::Unlock(long long, long long) {
  if (!IsErrorPending()) SetError(file_cpp::FileUnsupported(COMMON_LOCATION));
}

si_file::~si_file() = default;

ri_file::~ri_file() = default;

void ri_file::LockShared(long long, long long, bool) {
  if (!IsErrorPending()) SetError(file_cpp::FileUnsupported(COMMON_LOCATION));
}

void ro_file::Flush() {}
ro_file::~ro_file() = default;

void ro_file::LockExclusive(long long, long long, bool) {
  if (!IsErrorPending()) SetError(file_cpp::FileUnsupported(COMMON_LOCATION));
}

rio_file::~rio_file() = default;

file_identifier::~file_identifier() = default;

// --- i_dir ------------------------------------------------------------------

rio_dir* i_dir::OpenRIODir() { return nullptr; }

i_dir* i_dir::OpenSpecialDir(file_type) {
  SetError(file_cpp::FileUnsupported(COMMON_LOCATION));
  return nullptr;
}

const unsigned short* i_dir::FullPath() { return nullptr; }

file_type i_dir::DriveType() { return FILE_TYPE_UNKNOWN_DRIVE; }

void i_dir::GetDriveSize(long long& total, long long& free, long long& available) {
  total = 0;
  free = 0;
  available = 0;
  SetError(file_cpp::FileUnsupported(COMMON_LOCATION));
}

void i_dir::GetVolumeLabel(unsigned short* buffer, unsigned int size) {
  if (size != 0 && buffer) buffer[0] = 0;
  SetError(file_cpp::FileUnsupported(COMMON_LOCATION));
}

bool i_dir::IsPathSeparator(unsigned short c) const { return c == 0x5C || c == 0x2F; }

unsigned short i_dir::PathSeparator() const { return 0x5C; }

bool i_dir::IsNativePath() const { return false; }

void i_dir::IOCTL(ioctl_argument&) { SetError(file_cpp::FileUnsupported(COMMON_LOCATION)); }

void i_dir::EnableNotification(notification*) { SetError(file_cpp::FileUnsupported(COMMON_LOCATION)); }

void i_dir::ResumeNotification() {}

std::pair<i_dir*, file_identifier*> i_dir::ResolveSymLinks(const file_identifier* id,
                                                           unsigned int) {
  i_dir* self = OpenDir(file_cpp::kFileDotName);
  if (IsErrorPending() || !id) return {self, nullptr};
  file_identifier* copy = id->Clone();
  if (copy) return {self, copy};
  delete self;
  SetError(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
  return {nullptr, nullptr};
}

void* i_dir::GetShellIDLIST(const file_identifier*, bool) { return nullptr; }

std::pair<void*, void*> i_dir::ResolveShellIDLIST(const void*) { return {nullptr, nullptr}; }

void* i_dir::GetShellObject() { return nullptr; }

i_dir::~i_dir() = default;

// --- i_dir::iterator ----------------------------------------------------------

i_dir::iterator::~iterator() = default;
const unsigned short* i_dir::iterator::ShortName() { return nullptr; }
const unsigned short* i_dir::iterator::DisplayName() { return FileName(); }
const unsigned short* i_dir::iterator::PrincipalName() { return nullptr; }
long long i_dir::iterator::SizeOnDisk() { return Size(); }
long long i_dir::iterator::ModificationTime() { return 0; }
long long i_dir::iterator::StatusChangeTime() { return 0; }
long long i_dir::iterator::CreationTime() { return 0; }
long long i_dir::iterator::AccessTime() { return 0; }
unsigned int i_dir::iterator::DOSAttributes() { return 0xFFFFFFFFu; }
unsigned int i_dir::iterator::UnixPermissions() { return 0xFFFFFFFFu; }
bool i_dir::iterator::IsHidden() { return false; }
unsigned int i_dir::iterator::OwnerID() { return 0xFFFFFFFFu; }
unsigned int i_dir::iterator::GroupID() { return 0xFFFFFFFFu; }
const void* i_dir::iterator::OwnerSID() { return nullptr; }
unsigned int i_dir::iterator::HardLinkCount() { return 1; }
unsigned int i_dir::iterator::DeviceMajor() { return 0; }
unsigned int i_dir::iterator::DeviceMinor() { return 0; }
bool i_dir::iterator::HasSubdirectories() { return true; }
unsigned long long i_dir::iterator::InodeId() { return 0; }
const unsigned short* i_dir::iterator::SymbolicLinkTarget() { return nullptr; }

i_dir::notification::~notification() = default;

// --- rungs ------------------------------------------------------------------

si_dir* si_dir::OpenSpecialDir(file_type) {
  SetError(file_cpp::FileUnsupported(COMMON_LOCATION));
  return nullptr;
}
si_dir::~si_dir() = default;

ri_dir* ri_dir::OpenSpecialDir(file_type) {
  SetError(file_cpp::FileUnsupported(COMMON_LOCATION));
  return nullptr;
}
ri_dir::~ri_dir() = default;

// --- o_dir ------------------------------------------------------------------

void o_dir::CreateHardLink(const unsigned short*, const unsigned short*) {
  SetError(file_cpp::FileUnsupported(COMMON_LOCATION));
}

void o_dir::CreateSymLink(const unsigned short*, const unsigned short*, file_type,
                          const file_access_internals*) {
  SetError(file_cpp::FileUnsupported(COMMON_LOCATION));
}

void o_dir::SetAccessRights(const unsigned short*, const file_access_internals*) {
  SetError(file_cpp::FileUnsupported(COMMON_LOCATION));
}

void o_dir::SetDOSAttributes(const unsigned short*, unsigned int) {
  SetError(file_cpp::FileUnsupported(COMMON_LOCATION));
}

void o_dir::SetUnixPermissions(const unsigned short*, unsigned int) {
  SetError(file_cpp::FileUnsupported(COMMON_LOCATION));
}

void o_dir::SetUnixOwner(const unsigned short*, unsigned int, unsigned int) {
  SetError(file_cpp::FileUnsupported(COMMON_LOCATION));
}

void o_dir::CreateDeviceNode(const unsigned short*, file_type, unsigned int, unsigned int,
                             unsigned int) {
  SetError(file_cpp::FileUnsupported(COMMON_LOCATION));
}

void o_dir::IOCTL(ioctl_argument&) { SetError(file_cpp::FileUnsupported(COMMON_LOCATION)); }

o_dir::~o_dir() = default;

ro_dir::~ro_dir() = default;

// --- rio_dir ----------------------------------------------------------------

rio_dir* rio_dir::OpenRIODir() { return OpenDir(file_cpp::kFileDotName); }

rio_dir* rio_dir::OpenSpecialDir(file_type) {
  SetError(file_cpp::FileUnsupported(COMMON_LOCATION));
  return nullptr;
}

void rio_dir::IOCTL(ioctl_argument&) { SetError(file_cpp::FileUnsupported(COMMON_LOCATION)); }

rio_dir::~rio_dir() = default;

// Each of these converts a possibly null result explicitly: a null rio_file or
// rio_dir stays null instead of becoming a pointer shifted from null.
ro_file* rio_dir::CreateO(const unsigned short* name, bool shared,
                          const file_access_internals* access) {
  rio_file* file = Create(name, shared, access);
  return file ? static_cast<ro_file*>(file) : nullptr;
}

ro_dir* rio_dir::OpenDirO(const unsigned short* name) {
  rio_dir* dir = OpenDir(name);
  return dir ? static_cast<ro_dir*>(dir) : nullptr;
}

ro_dir* rio_dir::OpenDirOfFileO(const unsigned short*& name) {
  rio_dir* dir = OpenDirOfFile(name);
  return dir ? static_cast<ro_dir*>(dir) : nullptr;
}

nocache_dir::~nocache_dir() = default;
