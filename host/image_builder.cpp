#include "host/image_builder.h"

#include "backup/appender.h"
#include "backup/archive_create.h"
#include "backup/archive_params.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "host/log.h"

namespace image_builder_cpp { namespace {

// The archive is never split by size; the host's directory decides where
// the volumes go.
MultiFileArchiveParameters ArchiveParameters() {
  MultiFileArchiveParameters parameters;
  parameters.firstVolumeFlag = false;
  parameters.noCacheFlag = true;
  parameters.splitSize = 0x7FFFFFFFFFFFFFFFll;
  parameters.speedLimit = 0;
  return parameters;
}

constexpr unsigned int kChunkBytes = 0x1000000;

} }  // namespace image_builder_cpp

VntArchiveCallback::VntArchiveCallback(unsigned int expected) : expectedVolumeIndex(expected) { Reset(); }

void VntArchiveCallback::Process() { VntBackup_KestromWriteCallback(this, expectedVolumeIndex); }

void VntBackup_KestromWriteCallback(ArchiveCallback* callback, unsigned int expected) {
  if (callback == nullptr || callback->kind != ArchiveCallback::kVolumeNeeded) return;
  // A new volume asked for after a failed attempt (a full target, a volume
  // that could not be created or written): the host has no user to ask,
  // and going on would try the same volume again, for ever on a full
  // target. The writer stops with that failure.
  if (callback->error.Failed()) {
    VNT_LOG(0, "Volume %ld can't be written: 0x%x", static_cast<long>(callback->volumeNumber),
            callback->error.GetCode());
    callback->answer = ArchiveCallback::kCancel;
    return;
  }
  if (expected == 0) return;
  if (callback->volumeNumber >= expected) return;
  VNT_LOG(0, "Invalid volume index: created: %ld, expected: %u", static_cast<long>(callback->volumeNumber), expected);
  callback->answer = ArchiveCallback::kCancel;
  const Common::ErrorFieldValue fields[] = {
      {"volume", Common::ErrorFieldType::Number, callback->volumeNumber, {}, {}},
      {"expected", Common::ErrorFieldType::Number, expected, {}, {}},
  };
  callback->error = Common::MakeFieldError(COMMON_LOCATION, File::kCreateError,
                                           std::basic_string_view<unsigned short>(TEXT_HOST_VOLUME_BELOW_EXPECTED),
                                           "volume,expected", fields, 2);
}

BackupImageBuilder* CreateBackupImageBuilder(CBackupInfo* info) {
  VNT_LOG(0, "Creating backup image builder...");
  if (info == nullptr || info->archiveDir == nullptr || info->archiveName == nullptr)
    throw Common::Error(COMMON_LOCATION, File::kInvalidUsage, File::ErrorText(File::kInvalidUsage));
  BackupImageBuilder* created = nullptr;
  if (info->append != 0) {
    VNT_LOG(0, "Append case");
    // The appender owns the callback from here on.
    auto* callback = new VntArchiveCallback(info->expectedVolumeIndex);
    Common::Error error;
    rio_file* appender = AppendMultiFileArchive(info->archiveDir, info->archiveName, nullptr, callback,
                                                image_builder_cpp::ArchiveParameters(), error, true);
    if (appender == nullptr) {
      if (error.IsSuccess()) error = Common::Error(COMMON_LOCATION, File::kOpenError, File::ErrorText(File::kOpenError));
      throw error;
    }
    if (Common::Error held = appender->GetError(); held.Failed()) {
      delete appender;
      throw held;
    }
    VNT_LOG(0, "Appended");
    // The builder owns the appender from here on, also when it fails.
    if (Common::Error failed = BackupImageBuilder::Append(appender, created); failed.Failed()) throw failed;
  } else {
    // A new archive gets no archive callback: the volume check is an
    // append's.
    Common::Error failure;
    o_file* writer = backupmedia::CreateMultiFileArchive(info->archiveDir, info->archiveName,
                                                         static_cast<ArchiveCallback*>(nullptr),
                                                         image_builder_cpp::ArchiveParameters(), failure);
    if (writer == nullptr && failure.Failed()) throw failure;
    if (writer == nullptr) throw Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
    if (Common::Error error = writer->GetError(); error.Failed()) {
      delete writer;
      throw error;
    }
    // The builder owns the writer from here on, also when it fails.
    if (Common::Error error = BackupImageBuilder::Create(writer, created); error.Failed()) throw error;
  }
  std::unique_ptr<BackupImageBuilder> builder(created);

  BackupImageBuilderBase::Parameters parameters;
  builder->GetParameters(parameters);
  parameters.compression = static_cast<compression_algorithm>(info->compression);
  parameters.chunk_size = image_builder_cpp::kChunkBytes;
  parameters.backup_type = info->imageType;
  parameters.exclude_page_files = 1;
  if (info->builderValue != 0) parameters.uninit_data_inodes[0] = info->builderValue;
  builder->SetParameters(parameters);
  VNT_LOG(2, "Backup builder was created. Type: %d, compression: %d", static_cast<int>(info->imageType),
          static_cast<int>(info->compression));
  return builder.release();
}
