#include "file/filesys/driver_wrappers.h"

#include <cstring>
#include <memory>

#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_error.h"
#include "file/file_ioctl.h"
#include "file/filesys/driver_ioctl.h"

namespace driver_wrappers_cpp { namespace {

Common::Error WrapperError(unsigned long long location, unsigned int code, const unsigned short* text) {
  return Common::Error(location, code, text);
}

} }  // namespace driver_wrappers_cpp

// --- factories ---

FileSystemDriver::FileReference* FileSystemDriver::ConvertFile(FileObject* file, bool write, bool shareWrite) {
  try {
    return new FileReference(this, file, write, shareWrite);
  } catch (...) {
    // No other reference holds the object: nobody else would free it.
    if (file->m_openCount == 0) delete file;
    throw;
  }
}

FileSystemDriver::IteratorReference* FileSystemDriver::ConvertIterator(IteratorObject* cursor) {
  try {
    return new IteratorReference(this, cursor);
  } catch (...) {
    delete cursor;
    throw;
  }
}

// --- file references ---

FileSystemDriver::FileReference::FileReference(FileSystemDriver* driver, FileObject* file, bool write,
                                               bool shareWrite)
    : m_driver(driver), m_file(file), m_write(write), m_shareWrite(shareWrite) {
  Common::ScopedLock<Mutex> lock(driver->m_operationMutex);
  bool refused = false;
  if (!write) {
    refused = file->m_writerCount != 0 && (!shareWrite || file->m_denyWriteCount != 0);
  } else if (!shareWrite) {
    refused = file->m_openCount != 0;
  } else {
    refused = file->m_denyWriteCount != 0;
  }
  if (refused) throw driver_wrappers_cpp::WrapperError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  driver->AddRef();
  ++file->m_openCount;
  if (write && ++file->m_writerCount == 1) file->LinkBefore(&driver->m_writeOpenFiles);
  if (!shareWrite) ++file->m_denyWriteCount;
}

FileSystemDriver::FileReference::~FileReference() {
  {
    FileSystemMountHandler::NewHandler scope;
    Common::ScopedLock<Mutex> lock(m_driver->m_operationMutex);
    if (!m_shareWrite) --m_file->m_denyWriteCount;
    if (m_write && --m_file->m_writerCount == 0) {
      m_file->Unlink();
      try {
        m_file->Flush();
      } catch (const Common::Error& error) {
        // A destructor has nobody to hand the error to; the changes stay in
        // the driver's buffers and the volume's Flush reports them again.
        Common::Event(Common::kEventWarning, error);
      }
    }
    if (--m_file->m_openCount == 0) delete m_file;
  }
  m_driver->Release();
}

template <class Call>
bool FileSystemDriver::FileReference::Wrapped(Call&& call) {
  if (IsErrorPending()) return false;
  try {
    FileSystemMountHandler::NewHandler scope;
    Common::ScopedLock<Mutex> lock(m_driver->m_operationMutex);
    call();
    return true;
  } catch (const Common::Error& error) {
    SetError(File::WithPartition(error, m_driver->PartitionId()));
    return false;
  }
}

void FileSystemDriver::FileReference::Read(void* buffer, unsigned long size, unsigned long& done) {
  done = 0;
  Wrapped([&] { m_file->Read(buffer, m_position, size, done); });
  // What was read before a failure counts.
  m_position = WrappingAdd(m_position, static_cast<long long>(done));
}

void FileSystemDriver::FileReference::Write(const void* data, unsigned long size, unsigned long& done) {
  done = 0;
  if (IsErrorPending()) return;
  try {
    FileSystemMountHandler::NewHandler scope;
    Common::ScopedLock<Mutex> lock(m_driver->m_operationMutex);
    m_file->Write(data, m_position, size, done);
  } catch (const Common::Error& error) {
    // A full volume after part of the data is a short write the caller sees
    // by the count (the file movers rely on that); with nothing written, the
    // count alone would make the caller try again forever.
    if (error.GetCode() != File::kDiskFull || done == 0) SetError(File::WithPartition(error, m_driver->PartitionId()));
  }
  m_position = WrappingAdd(m_position, static_cast<long long>(done));
}

void FileSystemDriver::FileReference::Flush() {
  Wrapped([&] { m_driver->Flush(); });
}

long long FileSystemDriver::FileReference::Seek(long long position) {
  if (!IsErrorPending()) m_position = position;
  return m_position;
}

long long FileSystemDriver::FileReference::SeekRel(long long delta) {
  if (!IsErrorPending()) m_position = WrappingAdd(m_position, delta);
  return m_position;
}

long long FileSystemDriver::FileReference::SeekEnd(long long delta) {
  if (IsErrorPending()) return m_position;
  const long long size = Size();
  if (!IsErrorPending()) m_position = WrappingAdd(size, delta);
  return m_position;
}

long long FileSystemDriver::FileReference::Size() {
  // Asked even with an error stored: a holder may want the size of a file
  // whose last read failed.
  try {
    FileSystemMountHandler::NewHandler scope;
    Common::ScopedLock<Mutex> lock(m_driver->m_operationMutex);
    return m_file->Size();
  } catch (const Common::Error& error) {
    SetErrorIfNone(File::WithPartition(error, m_driver->PartitionId()));
    return 0;
  }
}

void FileSystemDriver::FileReference::Truncate(long long size) {
  Wrapped([&] { m_file->Truncate(size); });
}

void FileSystemDriver::FileReference::IOCTL(ioctl_argument& request) {
  Wrapped([&] {
    switch (request.code) {
      case kIoctlGetSector: {
        auto& sector = static_cast<ioctl_get_sector&>(request);
        sector.sector = m_file->GetSector(m_position);
        sector.base = false;
        return;
      }
      case kIoctlDefragment:
      case kIoctlSetFileTimes:
        if (!m_write) throw driver_wrappers_cpp::WrapperError(COMMON_LOCATION, File::kReadOnly, TEXT_FILE_READONLY);
        m_file->IOCTL(request);
        return;
      default:
        m_file->IOCTL(request);
        return;
    }
  });
}

// --- iterator references ---

FileSystemDriver::IteratorReference::IteratorReference(FileSystemDriver* driver, IteratorObject* cursor)
    : m_driver(driver), m_cursor(cursor) {
  driver->AddRef();
  if (m_cursor == nullptr) SetError(driver_wrappers_cpp::WrapperError(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
}

FileSystemDriver::IteratorReference::~IteratorReference() {
  DeleteObject();
  m_driver->Release();
}

void FileSystemDriver::IteratorReference::DeleteObject() {
  if (m_cursor == nullptr) return;
  FileSystemMountHandler::NewHandler scope;
  Common::ScopedLock<Mutex> lock(m_driver->m_operationMutex);
  delete m_cursor;
  m_cursor = nullptr;
}

FileSystemDriver::IteratorObject* FileSystemDriver::IteratorReference::GetObject() const {
  if (m_cursor == nullptr) throw driver_wrappers_cpp::WrapperError(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF);
  return m_cursor;
}

void FileSystemDriver::IteratorReference::Next() {
  if (IsErrorPending()) return;
  if (m_cursor == nullptr) {
    SetError(driver_wrappers_cpp::WrapperError(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
    return;
  }
  try {
    FileSystemMountHandler::NewHandler scope;
    Common::ScopedLock<Mutex> lock(m_driver->m_operationMutex);
    if (!m_cursor->Next()) {
      delete m_cursor;
      m_cursor = nullptr;
      SetError(driver_wrappers_cpp::WrapperError(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
    }
  } catch (const Common::Error& error) {
    DeleteObject();
    SetError(File::WithPartition(error, m_driver->PartitionId()));
  }
}

template <class Result, class Call>
Result FileSystemDriver::IteratorReference::Ask(Result fallback, Call&& call) {
  if (IsErrorPending()) return fallback;
  if (m_cursor == nullptr) {
    SetError(driver_wrappers_cpp::WrapperError(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
    return fallback;
  }
  try {
    FileSystemMountHandler::NewHandler scope;
    Common::ScopedLock<Mutex> lock(m_driver->m_operationMutex);
    return call();
  } catch (const Common::Error& error) {
    SetError(File::WithPartition(error, m_driver->PartitionId()));
    return fallback;
  }
}

file_identifier* FileSystemDriver::IteratorReference::GetIdentifier() {
  return Ask<file_identifier*>(nullptr, [&] { return m_cursor->GetIdentifier(); });
}
const unsigned short* FileSystemDriver::IteratorReference::FileName() {
  return Ask<const unsigned short*>(nullptr, [&] { return m_cursor->FileName(); });
}
const unsigned short* FileSystemDriver::IteratorReference::ShortName() {
  return Ask<const unsigned short*>(nullptr, [&] { return m_cursor->ShortName(); });
}
long long FileSystemDriver::IteratorReference::Size() {
  return Ask<long long>(0, [&] { return m_cursor->Size(); });
}
long long FileSystemDriver::IteratorReference::SizeOnDisk() {
  return Ask<long long>(0, [&] { return m_cursor->SizeOnDisk(); });
}
file_type FileSystemDriver::IteratorReference::FileType() {
  return Ask<file_type>(FILE_TYPE_REGULAR, [&] { return m_cursor->FileType(); });
}
long long FileSystemDriver::IteratorReference::ModificationTime() {
  return Ask<long long>(0, [&] { return m_cursor->ModificationTime(); });
}
long long FileSystemDriver::IteratorReference::StatusChangeTime() {
  return Ask<long long>(0, [&] { return m_cursor->StatusChangeTime(); });
}
long long FileSystemDriver::IteratorReference::CreationTime() {
  return Ask<long long>(0, [&] { return m_cursor->CreationTime(); });
}
long long FileSystemDriver::IteratorReference::AccessTime() {
  return Ask<long long>(0, [&] { return m_cursor->AccessTime(); });
}
unsigned int FileSystemDriver::IteratorReference::DOSAttributes() {
  return Ask<unsigned int>(0xFFFFFFFFu, [&] { return m_cursor->DOSAttributes(); });
}
unsigned int FileSystemDriver::IteratorReference::UnixPermissions() {
  return Ask<unsigned int>(0xFFFFFFFFu, [&] { return m_cursor->UnixPermissions(); });
}
bool FileSystemDriver::IteratorReference::IsHidden() {
  return Ask<bool>(true, [&] { return m_cursor->IsHidden(); });
}
unsigned int FileSystemDriver::IteratorReference::OwnerID() {
  return Ask<unsigned int>(0xFFFFFFFFu, [&] { return m_cursor->OwnerID(); });
}
unsigned int FileSystemDriver::IteratorReference::GroupID() {
  return Ask<unsigned int>(0xFFFFFFFFu, [&] { return m_cursor->GroupID(); });
}
unsigned int FileSystemDriver::IteratorReference::HardLinkCount() {
  return Ask<unsigned int>(1, [&] { return m_cursor->HardLinkCount(); });
}
unsigned int FileSystemDriver::IteratorReference::DeviceMajor() {
  return Ask<unsigned int>(0, [&] { return m_cursor->DeviceMajor(); });
}
unsigned int FileSystemDriver::IteratorReference::DeviceMinor() {
  return Ask<unsigned int>(0, [&] { return m_cursor->DeviceMinor(); });
}
unsigned long long FileSystemDriver::IteratorReference::InodeId() {
  return Ask<unsigned long long>(0, [&] { return m_cursor->InodeId(); });
}
const unsigned short* FileSystemDriver::IteratorReference::SymbolicLinkTarget() {
  return Ask<const unsigned short*>(nullptr, [&] { return m_cursor->SymbolicLinkTarget(); });
}

void FileSystemDriver::IteratorReference::IOCTL(ioctl_argument& request) {
  if (IsErrorPending()) return;
  if (m_cursor == nullptr) {
    SetError(driver_wrappers_cpp::WrapperError(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
    return;
  }
  if (request.code != kIoctlGetSecurity) {
    SetError(driver_wrappers_cpp::WrapperError(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
    return;
  }
  auto& security = static_cast<ioctl_get_security&>(request);
  security.data = nullptr;
  security.length = 0;
  Ask<bool>(false, [&] {
    void* bytes = nullptr;
    const unsigned int size = m_cursor->GetRawSecurity(bytes);
    if (bytes != nullptr && size != 0) {
      // The senders own what the request hands back and free it with
      // delete[]; the cursor's bytes stay the cursor's.
      std::unique_ptr<unsigned char[]> copy(new unsigned char[size]);
      std::memcpy(copy.get(), bytes, size);
      security.data = copy.release();
      security.length = size;
    }
    return true;
  });
}
