#include "archive/layout.h"

#include <cstring>

#include "common/endian.h"
#include "file/file_backup_stream.h"
#include "file/file_error.h"

namespace Archive {

namespace layout_cpp { namespace {

void StoreEofIfShort(i_file* file, unsigned long done, unsigned long wanted) {
  if (done < wanted && !file->IsErrorPending())
    file->SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
}

void WriteBytes(file_backup_stream* stream, const unsigned char* bytes, std::size_t size) {
  if (!stream || stream->IsErrorPending()) return;
  std::unique_ptr<file_backup_raw_data_factory::raw_data> block = stream->CreateRawData(size);
  if (!block || !block->Fits() || block->length < size) {
    stream->SetErrorIfNone(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    return;
  }
  block->length = size;
  std::memcpy(block->Data(), bytes, size);
  stream->Write(std::move(block));
}

} }  // namespace layout_cpp

bool IsQM91FileArchive(const unsigned long long& version) noexcept {
  return version == kVersion30 || version == kVersion35;
}

Signature::Signature(ri_file* file) : m_value(0) {
  if (!file || file->IsErrorPending()) return;
  const long long position = file->SeekRel(0);
  if (file->IsErrorPending()) return;
  // A file shorter than the signature ends before it: the end-of-file error,
  // not whatever a position before the start would give.
  const long long size = file->Size();
  if (file->IsErrorPending()) return;
  if (size < 4) {
    file->SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
    return;
  }
  file->SeekEnd(-4);
  if (file->IsErrorPending()) return;
  unsigned char bytes[4] = {};
  unsigned long done = 0;
  file->Read(bytes, sizeof bytes, done);
  layout_cpp::StoreEofIfShort(file, done, sizeof bytes);
  if (file->IsErrorPending()) return;
  m_value = Common::LoadLE32(bytes);
  file->Seek(position);
}

Signature::Signature(i_file* file) : m_value(0) {
  if (!file) return;
  unsigned char bytes[4] = {};
  unsigned long done = 0;
  file->Read(bytes, sizeof bytes, done);
  layout_cpp::StoreEofIfShort(file, done, sizeof bytes);
  if (!file->IsErrorPending()) m_value = Common::LoadLE32(bytes);
}

void Signature::Save(file_backup_stream* stream) const {
  unsigned char bytes[4];
  Common::StoreLE32(bytes, m_value);
  layout_cpp::WriteBytes(stream, bytes, sizeof bytes);
}

void Tail::EncodeTo(unsigned char (&out)[kSize]) const noexcept {
  Common::StoreLE64(out + kHeaderOffsetAt, headerOffset);
  Common::StoreLE32(out + kSignatureAt, signature);
}

Tail Tail::DecodeFrom(const unsigned char (&in)[kSize]) noexcept {
  Tail tail;
  tail.headerOffset = Common::LoadLE64(in + kHeaderOffsetAt);
  tail.signature = Common::LoadLE32(in + kSignatureAt);
  return tail;
}

void WriteTail(file_backup_stream* stream, std::uint64_t headerOffset) {
  unsigned char offset[8];
  Common::StoreLE64(offset, headerOffset);
  layout_cpp::WriteBytes(stream, offset, sizeof offset);
  Signature().Save(stream);
}

}  // namespace Archive
