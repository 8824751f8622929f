#include "backup/file_space.h"

#include <algorithm>
#include <new>

#include "backup/archive_lock.h"
#include "backup/limiters.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace backupmedia {

namespace file_space_cpp { namespace {

const unsigned short kEmpty[] = {0};
const unsigned short kDot[] = {u'.', 0};

Common::Error MakeError(unsigned long long location, unsigned int code) {
  return Common::Error(location, code, File::ErrorText(code));
}

} }  // namespace file_space_cpp

Common::Error VolumeNameTaken(unsigned long long location, const Common::WString& directory,
                              const unsigned short* name) {
  const Common::WString path = directory + (name != nullptr ? name : file_space_cpp::kEmpty);
  Common::ErrorFieldValue field;
  field.name = kVolumeNameTakenField;
  field.type = Common::ErrorFieldType::Wide;
  field.wide = std::basic_string_view<unsigned short>(path.data(), path.size());
  const Common::WString text = WithArgument(TEXT_FILE_VOLUME_NAME_TAKEN, path);
  return Common::MakeFieldError(location, File::kAlreadyExist,
                                std::basic_string_view<unsigned short>(text.data(), text.size()), "name,$module",
                                &field, 1);
}

ExtendedFileSpace::~ExtendedFileSpace() = default;

void ExtendedFileSpace::FormatDisk() { SetError(file_space_cpp::MakeError(COMMON_LOCATION, File::kUnsupported)); }

long long ExtendedFileSpace::MaxFileSize(const unsigned short*, bool) { return kUnlimitedSize; }

void ExtendedFileSpace::SetCredentials(set_password_ioctl&) {
  SetError(file_space_cpp::MakeError(COMMON_LOCATION, File::kUnsupported));
}

const unsigned short* ExtendedFileSpace::GetPath() const { return file_space_cpp::kEmpty; }

// ---------------------------------------------------------------------------

FileSpaceWrapper::FileSpaceWrapper(o_dir* baseDirectory, bool noCache)
    : m_base(baseDirectory), m_noCache(noCache) {
  const unsigned short* dot = file_space_cpp::kDot;
  OpenDirOfFile(dot);
}

FileSpaceWrapper::~FileSpaceWrapper() {
  m_current.reset();
  m_base.reset();
}

void FileSpaceWrapper::OpenDirOfFile(const unsigned short*& path) {
  if (!m_base) {
    SetError(file_space_cpp::MakeError(COMMON_LOCATION, File::kNotFound));
    return;
  }
  const unsigned short* start = path;
  ro_dir* dir = m_base->OpenDirOfFileO(path);
  SetError(m_base->GetError());
  if (!dir) return;
  std::unique_ptr<o_dir> handle(dir);
  Common::WString lead(start, static_cast<std::size_t>(path - start));
  if (m_current && lead == m_currentPath) return;
  m_current = std::move(handle);
  m_currentPath = std::move(lead);
  m_noCacheDir = nullptr;
  m_sectorSize = 1;
  if (!m_noCache) return;
  nocache_dir_ioctl request;
  request.code = kIoctlNoCacheDir;
  m_current->IOCTL(request);
  if (m_current->IsErrorPending()) {
    // The directory cannot bypass the page cache; volumes go the usual way.
    m_current->ClearError();
    return;
  }
  if (!request.dir) return;
  const unsigned int sector = request.dir->GetSectorSize();
  if (sector == 0 || (sector & (sector - 1)) != 0) return;  // not a usable alignment
  m_noCacheDir = request.dir;
  m_sectorSize = sector;
}

o_file* FileSpaceWrapper::Create(const unsigned short* name, long long minimumSize,
                                 long long maximumSize) {
  if (!m_current) {
    SetErrorIfNone(file_space_cpp::MakeError(COMMON_LOCATION, File::kCreateError));
    return nullptr;
  }
  const long long s = m_sectorSize;
  const long long mask = ~(s - 1);
  long long minimum = std::max(0ll, minimumSize);
  if (minimum > kUnlimitedSize - (s - 1)) minimum = kUnlimitedSize & mask;
  else minimum = (minimum + s - 1) & mask;
  if (minimum > maximumSize) {
    SetError(file_space_cpp::MakeError(COMMON_LOCATION, File::kCreateError));
    return nullptr;
  }
  const long long free = FreeSpace();
  if (IsErrorPending()) return nullptr;
  const long long freeAligned = free & mask;
  if (minimum > freeAligned) {
    SetError(file_space_cpp::MakeError(COMMON_LOCATION, File::kDiskFull));
    return nullptr;
  }

  // A volume is a file this writer makes: whatever else carries its name
  // (another archive's volume, the disk image being backed up, any file) is
  // left as it is, so volumes are created exclusively.
  o_file* file = nullptr;
  if (m_noCacheDir) {
    rio_file* direct = m_noCacheDir->OpenNoCache(name, nocache_dir::OPEN_MODE_CREATE_NEW, false);
    SetError(m_noCacheDir->GetError());
    file = direct;
  }
  // A directory that bypasses the cache only for some opens (a driver's,
  // which cannot create exclusively that way) writes the volume through
  // its ordinary create.
  if (!file && (!m_noCacheDir || PeekError().GetCode() == File::kUnsupported)) {
    ClearError();
    const file_access_internals access{kFileAccessCreateNew, 0644};
    file = m_current->CreateO(name, false, &access);
    SetError(m_current->GetError());
  }
  if (!file && PeekError().GetCode() == File::kAlreadyExist) {
    SetError(VolumeNameTaken(COMMON_LOCATION, m_currentPath, name));
    return nullptr;
  }
  if (!file) {
    if (!IsErrorPending()) SetError(file_space_cpp::MakeError(COMMON_LOCATION, File::kCreateError));
    return nullptr;
  }

  const long long v = m_speedLimit;
  if (v != 0 && v > -100) {
    if (v < 0) {
      file = new PercentSpeedLimitator(file, static_cast<unsigned int>(v + 100));
    } else {
      unsigned long long chunk = static_cast<unsigned long long>(v) + static_cast<unsigned long long>(s) - 1;
      chunk = std::min<unsigned long long>(chunk, 0xFFFFFFFFull);
      chunk &= static_cast<unsigned long long>(mask);
      file = new AbsoluteSpeedLimitator(file, v, static_cast<unsigned int>(chunk));
    }
  }
  const long long limit = std::max(minimum, m_splitSize & mask);
  SizeLimitator* limited = limit < freeAligned ? new SizeLimitator(file, limit, true)
                                               : new SizeLimitator(file, freeAligned, false);
  SetError(limited->GetError());
  return limited;
}

bool FileSpaceWrapper::Close(o_file* file) {
  bool split = false;
  if (auto* limited = dynamic_cast<SizeLimitator*>(file))
    split = limited->SplitLimited() && limited->Remaining() == 0;
  delete file;
  return split;
}

void FileSpaceWrapper::Finalize() {
  if (!m_current) return;
  ioctl_argument request{kIoctlDismount};
  m_current->IOCTL(request);
}

void FileSpaceWrapper::Remove(const unsigned short* name) {
  if (!m_current) {
    SetError(file_space_cpp::MakeError(COMMON_LOCATION, File::kRemoveError));
    return;
  }
  m_current->Remove(name);
  SetError(m_current->GetError());
}

void FileSpaceWrapper::Rename(const unsigned short* from, const unsigned short* to) {
  if (!m_current) {
    SetError(file_space_cpp::MakeError(COMMON_LOCATION, File::kRenameError));
    return;
  }
  m_current->Rename(from, to);
  SetError(m_current->GetError());
}

void FileSpaceWrapper::SetCredentials(set_password_ioctl& request) {
  m_base->IOCTL(request);
  SetError(m_base->GetError());
}

void FileSpaceWrapper::IOCTL(ioctl_argument& request) {
  if (request.code == kIoctlSetPassword) {
    SetCredentials(static_cast<set_password_ioctl&>(request));
    return;
  }
  if (request.code == kIoctlSplit) {
    const auto& split = static_cast<split_ioctl&>(request);
    m_splitSize = split.parameters.splitSize;
    m_speedLimit = split.parameters.speedLimit;
    ClearError();
    return;
  }
  if (!m_current) {
    file_object::IOCTL(request);
    return;
  }
  m_current->IOCTL(request);
  SetError(m_current->GetError());
}

long long FileSpaceWrapper::MaxFileSize(const unsigned short*, bool final) {
  if (!final) return kUnlimitedSize;
  const long long free = FreeSpace();
  if (IsErrorPending()) return 0;
  if (free == kUnlimitedSize) return kUnlimitedSize;
  const long long mask = ~(static_cast<long long>(m_sectorSize) - 1);
  return std::min(free, m_splitSize) & mask;
}

long long FileSpaceWrapper::FreeSpace() {
  ClearError();
  return kUnlimitedSize;
}

// ---------------------------------------------------------------------------

FileSpaceWrapperWithReserve::~FileSpaceWrapperWithReserve() = default;

long long FileSpaceWrapperWithReserve::FreeSpace() {
  auto* dir = dynamic_cast<i_dir*>(CurrentDirectory());
  if (!dir) {
    SetError(file_space_cpp::MakeError(COMMON_LOCATION, File::kReadError));
    return 0;
  }
  long long total = 0, free = 0, available = 0;
  dir->GetDriveSize(total, free, available);
  SetError(dir->GetError());
  if (IsErrorPending()) return 0;
  const long long rest = free - kReserve;
  if (rest >= 0) return rest;
  SetError(file_space_cpp::MakeError(COMMON_LOCATION, File::kDiskFull));
  return 0;
}

}  // namespace backupmedia
