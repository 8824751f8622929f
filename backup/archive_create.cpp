#include "backup/archive_create.h"

#include <memory>
#include <new>

#include "backup/multi_writer.h"
#include "file/file_error.h"

MultiFileArchiveCallBack::~MultiFileArchiveCallBack() = default;

namespace backupmedia {

namespace archive_create_cpp { namespace {
const unsigned short kDot[] = {u'.', 0};
} }  // namespace archive_create_cpp

ExtendedFileSpace* CreateFileSpaceWrapper(o_dir* directory,
                                          const MultiFileArchiveParameters& parameters) {
  if (!directory) return nullptr;
  auto* space = new (std::nothrow) FileSpaceWrapper(directory, parameters.noCacheFlag);
  if (!space) {
    delete directory;
    return nullptr;
  }
  space->SetSplitSize(parameters.splitSize);
  space->SetSpeedLimit(parameters.speedLimit);
  return space;
}

ExtendedFileSpace* CreateFileSpaceWrapperWithReserve(rio_dir* directory, long long splitSize) {
  if (!directory) return nullptr;
  auto* space = new (std::nothrow) FileSpaceWrapperWithReserve(static_cast<o_dir*>(directory), true);
  if (!space) {
    delete directory;
    return nullptr;
  }
  space->SetSplitSize(splitSize);
  space->SetSpeedLimit(0);
  return space;
}

ArchiveCallbackWrapper::ArchiveCallbackWrapper(MultiFileArchiveCallBack* callback)
    : m_callback(callback) {
  Reset();
}

ArchiveCallbackWrapper::~ArchiveCallbackWrapper() { delete m_callback; }

void ArchiveCallbackWrapper::Process() {
  if (!m_callback || !volumeRequest) return;
  const Common::Error result = m_callback->HandleVolumeEvent(volumeNumber, error);
  const unsigned int code = result.GetCode();
  if (code == 0 || code == File::kNotReady)
    answer = kGoOn;
  else if (code == File::kReserved18)
    answer = kFormat;
  else
    answer = kCancel;
}

}  // namespace backupmedia

o_file* backupmedia::CreateMultiFileArchive(o_dir* directory, const unsigned short* path, ArchiveCallback* callback,
                                            const MultiFileArchiveParameters& parameters, Common::Error& failure) {
  std::unique_ptr<ArchiveCallback> owned(callback);
  if (!directory || !path) return nullptr;
  ro_dir* handle = directory->OpenDirO(backupmedia::archive_create_cpp::kDot);
  directory->ClearError();
  backupmedia::ExtendedFileSpace* space = backupmedia::CreateFileSpaceWrapper(handle, parameters);
  if (!space) return nullptr;
  const unsigned short* name = path;
  space->OpenDirOfFile(name);
  auto* writer = new (std::nothrow) backupmedia::MultiFileArchiveWriter(
      space, name, owned.get(), parameters.firstVolumeFlag, backupmedia::MultiFileArchiveWriter::kChunkSize);
  if (!writer) {
    delete space;
    failure = Common::Error(COMMON_LOCATION, File::kOutOfMemory, File::ErrorText(File::kOutOfMemory));
    return nullptr;
  }
  owned.release();
  if (writer->IsErrorPending()) {
    failure = writer->GetError();
    delete writer;
    return nullptr;
  }
  return writer;
}

o_file* CreateMultiFileArchive(o_dir* directory, const unsigned short* path, ArchiveCallback* callback,
                               const MultiFileArchiveParameters& parameters) {
  Common::Error failure;
  return backupmedia::CreateMultiFileArchive(directory, path, callback, parameters, failure);
}

o_file* CreateMultiFileArchive(o_dir* directory, const unsigned short* path,
                               MultiFileArchiveCallBack* callback,
                               const MultiFileArchiveParameters& parameters) {
  auto* wrapper = new (std::nothrow) backupmedia::ArchiveCallbackWrapper(callback);
  if (!wrapper) {
    delete callback;
    return nullptr;
  }
  return CreateMultiFileArchive(directory, path, wrapper, parameters);
}
