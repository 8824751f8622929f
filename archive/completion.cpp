#include "archive/completion.h"

#include <cstring>

#include "archive/async_writer.h"
#include "archive/errors.h"
#include "archive/layout.h"
#include "archive/offset_setter.h"
#include "archive/title.h"
#include "backup/crypt/crypt_ioctl.h"
#include "backup/volume_ioctl.h"
#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Archive {

namespace completion_cpp { namespace {

Common::Error WriteFailure(const Common::Error& cause) {
  return WrapError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR, cause);
}

// The error a request left in `file`, with unsupported answers dropped.
Common::Error TakeAnswer(o_file* file) {
  Common::Error error = file->GetError();
  if (error.Failed() && error.Contains(File::kUnsupported)) return Common::Error();
  return error;
}

Common::Error Marker(Writer& writer) {
  std::unique_ptr<FileWriter> chunk;
  Common::Error error = writer.CreateChunk(chunk, ChunkId::kTreeMarker, OffsetSetter());
  if (error.Failed()) return error;
  return chunk->Close();
}

} }  // namespace completion_cpp

Common::Error SetCurrentPitInfo(o_file* file, const Common::GuidTemplate<Common::LittleEndian>& pitId,
                                const Common::GuidTemplate<Common::LittleEndian>& parentId) {
  backupmedia::pit_info_ioctl request;
  request.code = backupmedia::kIoctlPointInTimeInfo;
  std::memcpy(request.uniqueId, pitId.Bytes(), 16);
  std::memcpy(request.baseUniqueId, parentId.Bytes(), 16);
  file->IOCTL(request);
  const Common::Error error = completion_cpp::TakeAnswer(file);
  return error.Failed() ? completion_cpp::WriteFailure(error) : Common::Error();
}

Common::Error WritePadding(o_file* file, long long position, long long& padding) {
  padding = 0;
  backupmedia::write_padding_ioctl request;
  request.code = backupmedia::kIoctlWritePadding;
  request.position = position;
  request.paddingWritten = 0;
  request.granularity = 1;
  request.padded = false;
  file->IOCTL(request);
  Common::Error error = file->GetError();
  if (error.Failed() && !error.Contains(File::kUnsupported)) return completion_cpp::WriteFailure(error);
  if (error.IsSuccess()) padding = request.paddingWritten;
  return Common::Error();
}

Common::Error CompleteProcessResolvedPit(std::unique_ptr<Writer> writer, o_file* file, bool encrypted,
                                         std::unique_ptr<o_file> wrapper, Header::Manager& manager,
                                         long long dataOffset, CompressionLevel level, bool stampTime,
                                         BackupCallback* callback, long long& written) {
  written = 0;
  long long beforeHeader = 0;
  o_file* target = wrapper ? wrapper.get() : file;
  auto dataType = [&](int type) {
    header_cache_ioctl request;
    request.code = kIoctlHeaderCache;
    request.type = type;
    target->IOCTL(request);
    return completion_cpp::TakeAnswer(target);
  };
  Common::Error error;
  if (encrypted && (error = completion_cpp::Marker(*writer)).Failed()) return completion_cpp::WriteFailure(error);
  if ((error = writer->Flush(true)).Failed()) return completion_cpp::WriteFailure(error);
  if ((error = target->GetError()).Failed()) return completion_cpp::WriteFailure(error);
  manager.GetTitle()->SetCompressedDataSize(static_cast<unsigned long long>(writer->GetRawTarget()->GetWriteCount()));
  if ((error = dataType(3)).Failed()) return completion_cpp::WriteFailure(error);
  if (!encrypted) {
    manager.SkipSaveTree(false);
  } else {
    const long long treePosition = writer->GetRawTarget()->GetWriteCount();
    manager.SkipSaveTree(true);
    Common::Error treeError;
    if (!manager.SaveTree(writer.get(), treeError)) return completion_cpp::WriteFailure(treeError);
    if ((error = completion_cpp::Marker(*writer)).Failed()) return completion_cpp::WriteFailure(error);
    manager.SetTreeOffset(dataOffset + treePosition);
    if ((error = writer->Flush(true)).Failed()) return completion_cpp::WriteFailure(error);
    finish_length_ioctl finish;
    finish.code = kIoctlFinishLength;
    finish.padding = 0;
    target->IOCTL(finish);
    if ((error = completion_cpp::TakeAnswer(target)).Failed()) return completion_cpp::WriteFailure(error);
    beforeHeader = static_cast<long long>(finish.padding) + writer->GetRawTarget()->GetWriteCount();
    writer.reset();
    wrapper.reset();
    writer = CreateAsyncWriter(file, nullptr, level);
    if (!writer) return Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
    target = file;
  }
  long long headerOffset = 0;
  Common::Error saveError;
  if (!manager.Save(writer.get(), dataOffset + beforeHeader, headerOffset, saveError, stampTime))
    return completion_cpp::WriteFailure(saveError);
  FileWriter* raw = writer->GetRawTarget();
  unsigned char offsetBytes[8];
  Common::StoreLE64(offsetBytes, static_cast<std::uint64_t>(headerOffset));
  std::unique_ptr<file_backup_raw_data_factory::raw_data> block = raw->CreateRawDataCopy(offsetBytes, 8);
  if (!block) return completion_cpp::WriteFailure(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
  raw->Write(std::move(block));
  if ((error = raw->GetError()).Failed()) return completion_cpp::WriteFailure(error);
  Signature().Save(raw);
  if ((error = raw->GetError()).Failed()) return completion_cpp::WriteFailure(error);
  if ((error = writer->Flush(true)).Failed()) return completion_cpp::WriteFailure(error);
  if ((error = dataType(0)).Failed()) return completion_cpp::WriteFailure(error);
  if (callback) callback->OnPitCreated(manager.GetTitle()->GetID());
  written = writer->GetRawTarget()->GetWriteCount() + beforeHeader;
  return Common::Error();
}

}  // namespace Archive
