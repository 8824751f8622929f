#include "processor/backup/image_stream.h"

#include <cstdio>
#include <ctime>

#include "backup/archive_params.h"
#include "backup/volume_ioctl.h"
#include "common/text_table.h"
#include "enterprise/backup/places2/place_params.h"
#include "enterprise/file_manager/vfs/file_delegate.h"
#include "processor/backup/backup_place.h"
#include "processor/backup/compression.h"
#include "processor/backup/file_backup_builder.h"
#include "processor/backup/file_backup_reader.h"
#include "processor/backup/image_archive.h"
#include "processor/date.h"
#include "processor/date_format.h"
#include "processor/error.h"
#include "processor/error_format.h"
#include "processor/message.h"
#include "processor/operation.h"
#include "resizer/backup/builder_base.h"
#include "resizer/backup/image_reader.h"

namespace DaProcessor {

namespace image_stream_cpp { namespace {

using WriteOnlyDelegate = FileManagement::OFileDelegateTemplate<FileManagement::Traits::Reference<o_file, 2>>;
using ReadWriteDelegate = FileManagement::RioFileDelegateTemplate<FileManagement::Traits::Reference<rio_file, 2>>;

// A delegate that also holds a share of the stream's target: a builder
// handed over with CatchBuilder outlives the stream's Close and Destroy,
// and keeps writing through its file until its taker deletes it.
template <class Delegate, class File>
class SharedTargetDelegate final : public Delegate {
 public:
  SharedTargetDelegate(std::shared_ptr<o_file> target, File* file) : Delegate(file), m_target(std::move(target)) {}

 private:
  const std::shared_ptr<o_file> m_target;
};

// A file that forwards to the stream's target, so the builder made over it
// can be dropped while the target stays, and the target stays while any
// builder over it is alive.
std::unique_ptr<o_file> BorrowStreamTarget(const std::shared_ptr<o_file>& target, bool append) {
  if (append) {
    auto* readWrite = dynamic_cast<rio_file*>(target.get());
    if (!readWrite) return nullptr;
    return std::make_unique<SharedTargetDelegate<ReadWriteDelegate, rio_file>>(target, readWrite);
  }
  return std::make_unique<SharedTargetDelegate<WriteOnlyDelegate, o_file>>(target, target.get());
}

} }  // namespace image_stream_cpp

Processor::String ErrorCodeText(unsigned int code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", code);
  return Processor::String::FromUtf8(text);
}

Processor::String ErrorWords(const Common::Error& error) {
  std::string words;
  // The chain is walked in a loop, however long whoever built it made it.
  for (Common::Error current = error; current.Failed(); current = current.GetSuberror()) {
    const std::string text = Processor::GetErrorDisplayText(current).ToUtf8();
    if (text.empty()) continue;
    words += words.empty() ? text : "; cause: " + text;
  }
  if (words.empty()) return ErrorCodeText(error.GetCode());
  // The message puts its own full stop after it.
  while (!words.empty() && words.back() == '.') words.pop_back();
  return Processor::String::FromUtf8(words.c_str());
}

ImageStream::ImageStream(ImageArchive* owner) : m_owner(owner) {}

ImageStream::~ImageStream() {
  if (!m_handedOver) {
    delete m_imageBuilder;
    delete m_imageReader;
  }
  m_fileReader.reset();
  m_fileBuilder.reset();
  m_target.reset();
}

bool ImageStream::Logon(const Processor::String&, const Processor::String&) { return true; }
bool ImageStream::GetPath(Processor::String&) const { return false; }
const RecorderInfo* ImageStream::GetDeviceInfo() const { return nullptr; }
Processor::AutoRef<BackupPlace> ImageStream::GetPlace() const { return nullptr; }
bool ImageStream::GetLoginInfo(get_login_info_ioctl&) { return false; }
bool ImageStream::GetUsername(Processor::String&) const { return false; }
bool ImageStream::GetPassword(Processor::String&) const { return false; }

bool ImageStream::GetArchiveUri(Processor::String& uri, Processor::String& name) const {
  if (!GetPath(uri)) return false;
  return GetName(name);
}

bool ImageStream::GetName(Processor::String& name) const {
  name = m_name;
  return !m_name.isEmpty();
}

void ImageStream::ResetTargetFile(std::shared_ptr<o_file> file) {
  m_target.reset();
  m_target = std::move(file);
}

void ImageStream::DestroyBuilder() {
  if (!m_handedOver) {
    delete m_imageBuilder;
    m_imageBuilder = nullptr;
  }
  m_fileBuilder.reset();
  ResetTargetFile(nullptr);
}

void ImageStream::DestroyReaders() {
  if (!m_handedOver) {
    delete m_imageReader;
    m_imageReader = nullptr;
  }
  m_fileReader.reset();
}

void ImageStream::Destroy() {
  DestroyBuilder();
  DestroyReaders();
}

void ImageStream::Close() {
  if (!m_handedOver) {
    delete m_imageBuilder;
    delete m_imageReader;
  }
  m_imageBuilder = nullptr;
  m_imageReader = nullptr;
  m_fileBuilder.reset();
  m_fileReader.reset();
  ResetTargetFile(nullptr);
}

BackupImageBuilder* ImageStream::CatchBuilder() {
  m_handedOver = true;
  return m_imageBuilder;
}

resizer::BackupImageReader* ImageStream::CatchReader() {
  m_handedOver = true;
  return m_imageReader;
}

unsigned int ImageStream::GetStatus() const {
  if (m_imageBuilder || m_fileBuilder) return kWriting;
  if (m_imageReader || m_fileReader) return kReading;
  return kClosed;
}

void ImageStream::DismountMedia() {
  if (!m_target) return;
  ioctl_argument request{backupmedia::kIoctlEject};
  m_target->IOCTL(request);
  // An eject the medium cannot do changes nothing for the archive.
  (void)m_target->GetError();
}

bool ImageStream::SetSplitOptions(long long volumeSize) {
  if (!m_target) return false;
  backupmedia::split_ioctl request;
  request.code = backupmedia::kIoctlSplit;
  request.parameters.firstVolumeFlag = m_owner && m_owner->GetSilentMediaAllowed();
  request.parameters.splitSize = volumeSize;
  request.parameters.speedLimit = GetWriteSpeed();
  m_target->IOCTL(request);
  return m_target->GetError().IsSuccess();
}

void ImageStream::UpdatePlaceParameters(unsigned int sliceKind) {
  if (!m_owner || m_owner->GetPlaceParameters().empty()) return;
  Places::PlaceParameters parameters;
  parameters.Deserialize(m_owner->GetPlaceParameters());
  parameters.SetSliceKind(static_cast<::Backup::SliceKind>(sliceKind));
  std::vector<unsigned char> bytes;
  parameters.Serialize(bytes);
  m_owner->SetPlaceParameters(bytes);
}

BackupImageBuilder* ImageStream::_CreateBuilder(o_file* file, bool append) {
  m_handedOver = false;
  BackupImageBuilder* builder = nullptr;
  Common::Error error;
  if (append) {
    auto* readWrite = dynamic_cast<rio_file*>(file);
    if (readWrite) {
      error = BackupImageBuilder::Append(readWrite, builder);
    } else {
      delete file;
    }
  } else {
    error = BackupImageBuilder::Create(file, builder);
  }
  if (error.GetCode() != 0 || !builder) {
    delete builder;
    Processor::Message(Common::kEventError, 1, 1002, nullptr, Processor::String(TEXT_ERROR_TARGET_CREATE),
                       ErrorWords(error));
    return nullptr;
  }
  return builder;
}

std::unique_ptr<FileBackupBuilder> ImageStream::_CreateFileBackupBuilder(std::unique_ptr<o_file>& file,
                                                                         unsigned int incrementType,
                                                                         Common::Error* openError) {
  if (incrementType == 0) {
    auto builder = std::make_unique<SimpleFileBackupBuilder>(std::move(file));
    builder->SetCompressionLevel(Normal);
    return builder;
  }
  auto* readWrite = dynamic_cast<rio_file*>(file.get());
  if (!readWrite) return nullptr;
  file.release();
  auto builder = std::make_unique<FileBackupIncrementalBuilder>(
      std::unique_ptr<rio_file>(readWrite), incrementType == 2 ? Archive::kDifferential : Archive::kIncremental);
  if (!builder->IsOpen()) {
    // Why the archive cannot be appended to (damage in what the new point
    // builds on) is the caller's to report.
    if (openError != nullptr) *openError = builder->GetOpenError();
    return nullptr;
  }
  builder->SetCompressionLevel(Normal);
  return builder;
}

bool ImageStream::CreateBuilder(unsigned int& incrementType, long long volumeSize, Common::Error& error) {
  Destroy();
  UpdatePlaceParameters(incrementType);
  error = Common::Error();
  bool append = incrementType != 0;
  std::shared_ptr<o_file> target = _CreateWriter(append, volumeSize, error);
  if (!append) incrementType = 0;
  if (!target) return false;

  const unsigned int type = m_owner ? m_owner->GetArchiveType() : ImageArchive::kNotOpened;
  if (type != ImageArchive::kSectorImage) {
    std::unique_ptr<o_file> delegate = image_stream_cpp::BorrowStreamTarget(target, append);
    if (delegate) m_fileBuilder = _CreateFileBackupBuilder(delegate, incrementType, &error);
  }
  if (!m_fileBuilder && type != ImageArchive::kFileArchive) {
    // A new delegate: one offered to a file builder that refused went with it.
    std::unique_ptr<o_file> delegate = image_stream_cpp::BorrowStreamTarget(target, append);
    if (delegate) m_imageBuilder = _CreateBuilder(delegate.release(), append);
  }
  if (m_imageBuilder || m_fileBuilder) {
    ResetTargetFile(std::move(target));
    return true;
  }
  return false;
}

bool ImageStream::CreateReader(const Guid& pit, Common::Error& error) {
  Destroy();
  error = Common::Error();
  std::unique_ptr<ri_file> file = _CreateReader(pit, error);
  while (!file) {
    if (!m_owner) return false;
    error = m_owner->DisplayOpenMessage(error);
    if (error.GetCode() != 0) return false;
    // Tried again for as long as the owner says go on, but never past the
    // operation's own cancel: its host's way out of an archive that stays
    // out of reach.
    if (const Processor::AutoRef<Processor::Operation> operation =
            Processor::InterfaceCast<Processor::Operation>(m_owner);
        operation && operation->IsCanceled()) {
      error = Processor::MakeCanceledResult();
      return false;
    }
    file = _CreateReader(pit, error);
  }
  if (m_owner) {
    m_fileReader = m_owner->_CreateFileBackupReader(file);
    if (m_fileReader) {
      m_fileReader->SetFileRestoreDedupCallback(GetFileRestoreDedupCallback());
      m_fileReader->SetDedupFactory(GetRemoteDedupFactory());
      return true;
    }
    // A damaged file archive, reported already: no other reader is tried.
    if (!file) return false;
  }
  m_handedOver = false;
  m_imageReader = m_owner ? m_owner->_CreateReader(file.release()) : nullptr;
  return m_imageReader != nullptr;
}

Processor::String ImageStream::_GetBackupName() const {
  Processor::String result = m_name;
  std::unique_ptr<Processor::DateFormat> format(Processor::CreateDateFormat(Processor::dp_short));
  if (!format) return result;
  Processor::String date;
  format->Format(date, Processor::Date(static_cast<double>(std::time(nullptr)) * 1000.0));
  static const Processor::String placeholder(u"[date]");
  for (;;) {
    Processor::String lower(result);
    lower.toLower();
    const int32_t at = lower.lastIndexOf(placeholder);
    if (at < 0) break;
    result.replace(at, placeholder.length(), date);
    result.findAndReplace(Processor::String(u"/"), Processor::String(u"."));
  }
  return result;
}

}  // namespace DaProcessor
