#include "archive/depository.h"

#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive/data_reader.h"
#include "archive/errors.h"
#include "archive/layout.h"
#include "backup/volume_ioctl.h"
#include "common/endian.h"
#include "file/file_error.h"

namespace Archive {

namespace depository_cpp { namespace {


bool HasCode(const Common::Error& error, unsigned int code) {
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror())
    if (e.GetCode() == code) return true;
  return false;
}

// What ends a sector image, the other kind of archive.
constexpr unsigned int kSectorImageEnd = 0x94E18A2Bu;

// The first chunk of the stream: an id that can begin an archive and a raw
// deflate stream that ends within the bytes read. The file's position and
// error stay as they were.
bool BeginsAsFileArchive(ri_file* file) {
  const long long was = file->SeekRel(0);
  if (file->IsErrorPending()) {
    file->ClearError();
    return false;
  }
  std::vector<unsigned char> head(65536);
  unsigned long got = 0;
  file->Seek(0);
  if (!file->IsErrorPending()) file->Read(head.data(), static_cast<unsigned long>(head.size()), got);
  file->ClearError();
  file->Seek(was);
  file->ClearError();
  if (got < 2) return false;
  const char id = static_cast<char>(head[0]);
  if (id != ChunkId::kNodeStart && id != ChunkId::kTitle && id != ChunkId::kArchiveHeader) return false;
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return false;
  std::vector<unsigned char> out(65536);
  stream.next_in = head.data() + 1;
  stream.avail_in = static_cast<uInt>(got - 1);
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    result = inflate(&stream, Z_NO_FLUSH);
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END;
}

// Whether the chunk at the file's position has the id, the position kept;
// any failure to tell is a no, with the file as it was.
bool NextChunkIs(ri_file& file, char id) {
  const long long at = file.SeekRel(0);
  if (file.IsErrorPending()) {
    file.ClearError();
    return false;
  }
  char byte = 0;
  file.Read(&byte, 1);
  const bool is = !file.IsErrorPending() && byte == id;
  file.ClearError();
  file.Seek(at);
  if (file.IsErrorPending()) {
    file.ClearError();
    return false;
  }
  return is;
}

} }  // namespace depository_cpp

Depository::Depository(ri_file* file, Common::Error& error, HashToDataProcessor* hashProcessor)
    : m_file(file), m_hashProcessor(hashProcessor) {
  error = Common::Error();
  if (!IsFileBackupArchive(file, &error)) return;
  if (ExtractPits(error, 0xFFFFFFFFu) && !m_pits.empty()) {
    m_newest = m_pits.back();
    m_version = m_newest->GetHeader()->GetTitle()->GetVersion();
  }
}

Depository::~Depository() {
  for (PitImpl* pit : m_pits) delete pit;
}

bool Depository::IsFileBackupArchive(ri_file* file, Common::Error* error) {
  if (!file) {
    if (error) *error = Common::Error(COMMON_LOCATION, File::kInvalidUsage);
    return false;
  }
  const Signature signature(file);
  const bool valid = signature.IsValid() || (!file->IsErrorPending() && signature.Value() != depository_cpp::kSectorImageEnd &&
                                              depository_cpp::BeginsAsFileArchive(file));
  if (!error) return valid;
  *error = file->GetError();
  return valid && error->IsSuccess();
}

bool Depository::ExtractPitsByOffsetFromEnd(long long distance, Common::Error& error) {
  error = Common::Error();
  const long long size = m_file->Size();
  const long long tailAt = size - static_cast<long long>(Tail::kSize) - distance;
  if (m_file->IsErrorPending()) {
    error = WrapError(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR, m_file->GetError());
    return false;
  }
  // The tail must lie inside the file, with room for a header before it.
  if (distance < 0 || tailAt <= 0) {
    error = DamageAt(COMMON_LOCATION, *m_file, size - distance, "point",
                     DamageReason("it begins %lld bytes before the end of an archive of %lld, no room for a "
                                             "tail and a header", distance, size));
    return false;
  }
  m_file->Seek(tailAt);
  unsigned char bytes[Tail::kSize];
  if (!m_file->IsErrorPending()) m_file->Read(bytes, Tail::kSize);
  if (m_file->IsErrorPending()) {
    error = WrapError(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR, m_file->GetError());
    return false;
  }
  const Tail tail = Tail::DecodeFrom(bytes);
  if (!tail.IsValid()) {
    error = DamageAt(COMMON_LOCATION, *m_file, tailAt, "tail",
                     DamageReason("signature 0x%08x, expected 0x%08x", tail.signature, Signature::kValue));
    return false;
  }
  if (tail.headerOffset >= static_cast<unsigned long long>(tailAt)) {
    error = DamageAt(COMMON_LOCATION, *m_file, tailAt, "tail",
                     DamageReason("it names the header at archive byte %llu, not before the tail",
                                             static_cast<unsigned long long>(tail.headerOffset)));
    return false;
  }
  m_file->Seek(static_cast<long long>(tail.headerOffset));
  if (m_file->IsErrorPending()) {
    error = WrapError(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR, m_file->GetError());
    return false;
  }
  // The region's titles: its own first, then the earlier ones newest first,
  // each below the one before in number and offset, and all below what is
  // known already.
  std::list<std::unique_ptr<Header::Manager>> region;
  const PitImpl* known = m_pits.empty() ? nullptr : m_pits.front();
  for (;;) {
    Common::Error step;
    const long long titleAt = m_file->SeekRel(0);
    auto header = std::make_unique<Header::Manager>(m_file, step);
    if (step.Failed()) {
      if (region.empty()) {
        // The tail led here: it is named first, what was found here after.
        error = DamageAt(COMMON_LOCATION, *m_file, tailAt, "tail",
                         DamageReason("the header it names at archive byte %llu does not read",
                                      static_cast<unsigned long long>(tail.headerOffset)));
        if (step.GetCode() == File::kCorrupted || NamesItsPlace(step))
          error.AddSuberror(step);
        else
          error = step;
      }
      break;
    }
    const Header::Title* title = header->GetTitle();
    const Header::Title* above = region.empty() ? nullptr : region.back()->GetTitle();
    const bool below = above ? title->GetNumber() < above->GetNumber() && title->GetOffset() < above->GetOffset()
                             : !known || (title->GetNumber() < known->GetNumber() &&
                                          title->GetOffset() < known->GetHeader()->GetTitle()->GetOffset());
    if (!below || title->GetOffset() < 0 || title->GetOffset() > tailAt) {
      const Header::Title* after = above ? above : known ? known->GetHeader()->GetTitle() : nullptr;
      error = DamageAt(COMMON_LOCATION, *m_file, titleAt, "title",
                       !below ? DamageReason("point %u from archive byte %lld does not come before point %u "
                                                        "from byte %lld",
                                                        title->GetNumber() + 1, title->GetOffset(),
                                                        after ? after->GetNumber() + 1 : 0,
                                                        after ? after->GetOffset() : 0LL)
                              : DamageReason("point %u begins at archive byte %lld, outside the %lld before "
                                                        "its tail",
                                                        title->GetNumber() + 1, title->GetOffset(), tailAt));
      return false;
    }
    const unsigned long long version = title->GetVersion();
    if (version > kCurrentVersion) {
      // A newer writer may frame its chunks in ways this reader would take
      // for damage: the whole archive is refused, by its version.
      error = MakeVersionViolationError(COMMON_LOCATION, version, kCurrentVersion);
      return false;
    }
    region.push_back(std::move(header));
    if (version <= MakeVersion(1, 1) || IsQM91FileArchive(version)) break;
    // No point comes before the first: what follows its title is the item
    // tree and the region's end, and looking past the tree for a further
    // title would inflate the whole tree, on every open. A title that
    // follows at once is still read, and refused above.
    if (title->GetNumber() == 0 && depository_cpp::NextChunkIs(*m_file, ChunkId::kItemTree)) break;
  }
  if (region.empty()) return false;
  error = Common::Error();
  for (auto& header : region) m_pits.push_front(new PitImpl(std::move(header), this));
  return true;
}

bool Depository::ExtractPits(Common::Error& error, unsigned int number) {
  const long long size = m_file->Size();
  for (;;) {
    if (!m_pits.empty() && m_pits.front()->GetNumber() <= number) return true;
    long long distance = 0;
    if (!m_pits.empty()) {
      const long long offset = m_pits.front()->GetHeader()->GetTitle()->GetOffset();
      if (offset <= 0 || offset > size) {
        const Header::Title* title = m_pits.front()->GetHeader()->GetTitle();
        error = DamageAt(COMMON_LOCATION, *m_file, title->GetHeaderOffset(), "title",
                         DamageReason("point %u begins at archive byte %lld, outside an archive of %lld "
                                                 "with a point before it",
                                                 title->GetNumber() + 1, offset, size));
        return false;
      }
      distance = size - offset;
    }
    if (!ExtractPitsByOffsetFromEnd(distance, error)) return false;
  }
}

PitImpl* Depository::GetPit(unsigned int number, Common::Error& error) const {
  if (m_pits.empty()) {
    error = MakeError(COMMON_LOCATION, kNoPointInTime);
    return nullptr;
  }
  auto* self = const_cast<Depository*>(this);
  if (m_pits.front()->GetNumber() > number) self->ExtractPits(error, number);
  for (PitImpl* pit : m_pits) {
    if (pit->GetNumber() == number) {
      error = Common::Error();
      return pit;
    }
    if (pit->GetNumber() > number) break;
  }
  error = WithCause(MakeError(COMMON_LOCATION, kPointInTimeNotFound), error);
  return nullptr;
}

bool Depository::CheckPassword(const Common::WString& password) const {
  return !m_newest || m_newest->GetHeader()->CheckPassword(password);
}

std::unique_ptr<file_backup_reader> Depository::GetFileReader(std::shared_ptr<Header::Item> item, Common::Error& error) {
  // Data that cannot be fetched by its hash fails the read rather than
  // leaving a stream that ends early.
  return OpenFileReader(m_file, std::move(item), m_hasKey ? &m_key : nullptr, error, m_hashProcessor, m_version,
                        true);
}

std::unique_ptr<ri_file> Depository::OpenFile(std::shared_ptr<Header::Item> item, Common::Error& error) {
  return OpenFileStream(m_file, std::move(item), m_hasKey ? &m_key : nullptr, error, m_hashProcessor, m_version);
}

bool Depository::Extent(unsigned int number, long long& start, long long& end, Common::Error& error) const {
  const PitImpl* pit = GetPit(number, error);
  if (!pit) return false;
  start = pit->GetHeader()->GetTitle()->GetOffset();
  if (number + 1 >= GetPitNumber()) {
    end = m_file->Size();
    return true;
  }
  const PitImpl* next = GetPit(number + 1, error);
  if (!next) return false;
  end = next->GetHeader()->GetTitle()->GetOffset();
  return true;
}

Common::Error Depository::GetPitVolumeInfos(unsigned int number, std::vector<VolumeInformation>& volumes) const {
  volumes.clear();
  long long start = 0, end = 0;
  Common::Error error;
  if (!Extent(number, start, end, error)) return WithCause(MakeError(COMMON_LOCATION, kNoPointInTime), error);
  backupmedia::volume_ioctl request;
  request.code = backupmedia::kIoctlVolumeInfo;
  request.third = start;
  request.fourth = 0xFFFFFFFFu;
  m_file->IOCTL(request);
  if (m_file->IsErrorPending()) {
    Common::Error taken = m_file->GetError();
    // A file without volumes below it does not know the request.
    if (taken.GetCode() == File::kUnsupported) return Common::Error();
    return WithCause(MakeError(COMMON_LOCATION, kNoPointInTime), taken);
  }
  request.third = -1;
  // Each step names a higher index, and the volume layer answers past its
  // last one with the end-of-file error.
  while (!m_file->IsErrorPending()) {
    const long long volumeStart = static_cast<long long>(request.first);
    const long long volumeSize = static_cast<long long>(request.second);
    if (end < WrappingAdd(volumeStart, volumeSize)) break;
    volumes.push_back({volumeStart, volumeSize, request.third, request.fourth});
    if (request.fourth == 0xFFFFFFFEu) break;
    ++request.fourth;
    m_file->IOCTL(request);
  }
  Common::Error taken = m_file->GetError();
  if (taken.IsSuccess() || depository_cpp::HasCode(taken, File::kEof)) return Common::Error();
  return WithCause(MakeError(COMMON_LOCATION, kNoPointInTime), taken);
}

Common::Error Depository::EnsurePitExists(unsigned int number, bool& exists) const {
  exists = false;
  long long start = 0, end = 0;
  Common::Error error;
  if (!Extent(number, start, end, error))
    return Damage(COMMON_LOCATION, "point", DamageReason("point %u cannot be found", number + 1), error);
  backupmedia::volume_ioctl request;
  request.code = backupmedia::kIoctlOpenVolumes;
  request.first = static_cast<std::uint64_t>(start);
  request.second = static_cast<std::uint64_t>(end - start);
  request.third = 0;
  m_file->IOCTL(request);
  const Common::Error taken = m_file->GetError();
  exists = taken.IsSuccess() || taken.GetCode() == File::kUnsupported;
  return Common::Error();
}

}  // namespace Archive
