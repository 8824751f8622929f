#include "resizer/backup/image_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "backup/volume_ioctl.h"
#include "common/adler32.h"
#include "common/endian.h"
#include "common/pipeline/dynamic_buffer.h"
#include "common/text.h"
#include "common/time.h"
#include "file/file_error.h"
#include "resizer/backup/guarded.h"
#include "resizer/backup/image_damage.h"
#include "resizer/backup/regions.h"
#include "resizer/backup/stream_wrapper.h"
#include "resizer/bitmap.h"
#include "resizer/errors.h"
#include "resizer/partition_operations.h"

namespace resizer {

namespace image_reader_cpp { namespace {

// Block sizes of editable images: whole sectors, at most 64 MiB.
constexpr unsigned int kMaxStorageBlock = 64u << 20;

[[noreturn]] void ThrowNotPoint() { ThrowInternal(COMMON_LOCATION, "Internal error: not point-in-time"); }

// Sends a volume request; the file's error afterwards (cleared).
Common::Error SendVolumeRequest(ri_file& file, backupmedia::volume_ioctl& request) {
  file.IOCTL(request);
  return file.GetError();
}

backupmedia::volume_ioctl VolumeInfoRequest(long long position, unsigned int number) {
  backupmedia::volume_ioctl request;
  request.code = backupmedia::kIoctlVolumeInfo;
  request.third = position;
  request.fourth = number;
  return request;
}

// Reads `size` bytes of the archive that the image list places for image
// `image`, after checking that they lie inside it.
std::vector<unsigned char> ReadListedArea(ri_file& file, unsigned int image, unsigned long long position,
                                          unsigned long long size) {
  const long long archive = file.Size();
  if (file.IsErrorPending()) ThrowFileError(COMMON_LOCATION, ReadError::kCode, TEXT_RESERR_ReadError, file.GetError());
  if (archive < 0 || position > static_cast<unsigned long long>(archive) ||
      size > static_cast<unsigned long long>(archive) - position)
    throw ImageDamage(COMMON_LOCATION, image, kNoChunk, position,
                      "the area the image list places lies outside the archive");
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  if (size != 0) ReadArchiveArea(file, position, bytes.data(), size);
  return bytes;
}

// The boot-entry area of image `image` at `position` in the archive; a
// buffer with no such place (`known` false) is damaged plainly.
struct BootEntryArea {
  unsigned int image = 0;
  unsigned long long position = 0;
  bool known = false;

  Common::Error Damage(const unsigned char* at, const unsigned char* start, const char* reason) const {
    if (!known)  // no image to name
      return resizer::Damage(COMMON_LOCATION, CorruptImage::kCode, CorruptImage::Text(), "boot entry area", kDamageSingle,
                             static_cast<unsigned long long>(at - start), "%s", reason);
    return ImageDamage(COMMON_LOCATION, image, kNoChunk, position + static_cast<unsigned long long>(at - start),
                       reason);
  }
};

// One text of a boot entry: UTF-8 up to its zero byte.
void ReadUTF8String(const BootEntryArea& area, const unsigned char* start, const unsigned char*& cursor,
                    unsigned long long& remaining, Common::WString& text) {
  if (remaining == 0) throw area.Damage(cursor, start, "a boot entry is cut short");
  const void* zero = std::memchr(cursor, 0, static_cast<std::size_t>(remaining));
  if (zero == nullptr) throw area.Damage(cursor, start, "a boot entry's text has no end");
  const unsigned long length = static_cast<unsigned long>(static_cast<const unsigned char*>(zero) - cursor);
  text.clear();
  if (!Common::ConvertFromUtf8(text, reinterpret_cast<const char*>(cursor), length))
    throw area.Damage(cursor, start, "a boot entry's text is not UTF-8");
  cursor += length + 1;
  remaining -= length + 1;
}

} }  // namespace image_reader_cpp

unsigned int NormalizeTime(unsigned int time, int zone) {
  if (zone == kUnknownBias) return time + static_cast<unsigned int>(static_cast<int>(TimeZoneBias() / 1000));
  // The local time-zone bias is always known on this platform: a stored
  // zone means the stored time is UTC already.
  return time;
}

static void FillBootEntries(const image_reader_cpp::BootEntryArea& area, const unsigned char* buffer, unsigned long long size,
                            std::vector<BootEntryInformation>& entries) {
  if (size <= 3) throw area.Damage(buffer, buffer, "the boot entries are shorter than their checksum");
  unsigned long long remaining = size - 4;
  if (remaining > 0xFFFFFFFFull) throw area.Damage(buffer, buffer, "the boot entries are too large");
  const unsigned int sum = Common::Adler32(buffer, static_cast<unsigned long>(remaining));
  const unsigned char* cursor = buffer;
  std::vector<BootEntryInformation> found;
  while (remaining > 0) {
    BootEntryInformation entry;
    image_reader_cpp::ReadUTF8String(area, buffer, cursor, remaining, entry.first);
    ReadUTF8String(area, buffer, cursor, remaining, entry.second);
    if (remaining < 2) throw area.Damage(cursor, buffer, "a boot entry is cut short");
    const unsigned int n = Common::LoadLE16(cursor);
    cursor += 2;
    remaining -= 2;
    if (n > remaining) throw area.Damage(cursor, buffer, "a boot entry's data runs past the area");
    entry.data.assign(cursor, cursor + n);
    cursor += n;
    remaining -= n;
    found.push_back(std::move(entry));
  }
  if (Common::LoadLE32(cursor) != sum) throw area.Damage(cursor, buffer, "checksum mismatch");
  for (BootEntryInformation& entry : found) entries.push_back(std::move(entry));
}

void FillBootEntriesUsingBuffer(const unsigned char* buffer, unsigned long long size,
                                std::vector<BootEntryInformation>& entries) {
  FillBootEntries(image_reader_cpp::BootEntryArea{}, buffer, size, entries);
}

// --- Opening ---

Common::Error BackupImageReader::Create(ri_file* file, BackupImageReader*& reader) {
  reader = nullptr;
  NewHandler handler;
  try {
    if (file == nullptr) throw ReadError(COMMON_LOCATION);
    if (file->IsErrorPending()) {
      const Common::Error cause = file->GetError();
      ThrowFileError(COMMON_LOCATION, ReadError::kCode, TEXT_RESERR_ReadError, cause);
    }
    reader = new BackupImageReaderImp(file);
  } catch (const Common::Error& e) {
    delete file;
    return e;
  }
  return Common::Error();
}

BackupImageReaderImp::BackupImageReaderImp(ri_file* file) : BackupImageOpener(file) {
  m_storage = std::make_unique<BlockStorage>(file);
  if (blockSize != 0) {
    // The block buffer is sized from the tail: only sizes a writer makes.
    // Damage of the archive's tail, before any image is known.
    if (blockSize < 512 || blockSize % 512 != 0 || blockSize > image_reader_cpp::kMaxStorageBlock)
      ThrowDamage<CorruptImage>(COMMON_LOCATION, "block storage", kDamageSingle, kDamageNoOffset, "blocks of %u bytes",
                                static_cast<unsigned int>(blockSize));
    m_storage->SetBlockSize(blockSize);
  }
}

BackupImageReaderImp::~BackupImageReaderImp() {
  m_storage.reset();
  DeleteStream();
}

Common::Error BackupImageReaderImp::SetEncryptionParameters(const Crypto::EncryptionParameters&) {
  return Guarded([] { ThrowInternal(COMMON_LOCATION, "Internal error: BackupImageReader::SetEncryptionParameters is dummy"); });
}

void BackupImageReaderImp::InitEncryption(const std::vector<unsigned char>& key) {
  // Called by the image-list reader once a key is accepted; the storage
  // exists only after the opener has loaded the list.
  if (m_storage) m_storage->Encrypt(key);
}

ri_file& BackupImageReaderImp::ReadingFile() const {
  ri_file* file = GetInputStream();
  if (file == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no archive stream");
  return *file;
}

const PointInTimeBody* BackupImageReaderImp::Point(unsigned int index) const {
  const ImageItem* item = GetByIndex(index);
  return item != nullptr && item->type == kItemPointInTime ? &item->pointInTime : nullptr;
}

// --- Parameters ---

Common::Error BackupImageReaderImp::GetPartitionImageParameters(unsigned int index, PartitionParameters& params,
                                                                ExtraPartitionParameters& extra,
                                                                PartitionPositions& positions) {
  return Guarded([&] {
    BackupImageOpener::GetPartitionImageParameters(index, params, extra, positions);
    if (index < m_checked.size() && m_checked[index]) params = *m_checked[index];
  });
}

Common::Error BackupImageReaderImp::GetImageParameters(unsigned int index, PartitionParameters& params,
                                                       ExtraPartitionParameters& extra) {
  PartitionPositions positions;
  return GetPartitionImageParameters(index, params, extra, positions);
}

Common::Error BackupImageReaderImp::GetDiskImageParameters(unsigned int index, HardDiskParameters& params) {
  return Guarded([&] {
    PositionAndSize map;
    GetHardDiskImageParameters(index, params, map);
  });
}

Common::Error BackupImageReaderImp::GetVolumeGroupParameters(unsigned int index, GroupParameters& params) {
  return Guarded([&] { GetGroupImageParameters(index, params); });
}

// --- Queries ---

const ImageItem* BackupImageReaderImp::GetLastPit() const {
  const ImageItem* last = nullptr;
  for (const ImageItem* item = GetFirst(); item != nullptr; item = item->next)
    if (item->type == kItemPointInTime) last = item;
  return last;
}

unsigned int BackupImageReaderImp::GetLastType() const {
  if (hasLastUniqueId) return lastType;
  const ImageItem* last = GetLastPit();
  return last != nullptr ? last->pointInTime.type : 0;
}

unsigned int BackupImageReaderImp::GetLastTime() const {
  if (hasLastUniqueId) return NormalizeTime(lastTime, lastBias);
  const ImageItem* last = GetLastPit();
  if (last == nullptr) return 0;
  const PointInTimeBody& p = last->pointInTime;
  return p.normalizedTime != -1 ? static_cast<unsigned int>(p.normalizedTime) : NormalizeTime(p.time, p.bias);
}

const unsigned char* BackupImageReaderImp::GetLastUniqueID() const {
  if (hasLastUniqueId) return lastUniqueId;
  const ImageItem* last = GetLastPit();
  return last != nullptr ? last->pointInTime.uniqueId : nullptr;
}

bool BackupImageReaderImp::GetLastSectorBySector() const {
  if (hasLastUniqueId) return lastSectorBySector;
  bool after = false;
  bool any = false;
  const ImageItem* last = GetLastPit();
  for (const ImageItem* item = GetFirst(); item != nullptr; item = item->next) {
    if (item == last) after = true;
    if (after && item->type == kItemPartition && item->partition.extra.HighBackupLevel) any = true;
  }
  return any;
}

unsigned int BackupImageReaderImp::GetBackupType(unsigned int index) const {
  const PointInTimeBody* p = Point(index);
  return p != nullptr ? p->type : 0;
}

Common::WString BackupImageReaderImp::GetImageDescription(unsigned int index) const {
  const PointInTimeBody* p = Point(index);
  return p != nullptr ? p->description : Common::WString();
}

unsigned int BackupImageReaderImp::GetImageTime(unsigned int index) {
  ImageItem* item = GetByIndex(index);
  if (item == nullptr || item->type != kItemPointInTime) return 0;
  PointInTimeBody& p = item->pointInTime;
  if (p.normalizedTime == -1) p.normalizedTime = static_cast<int>(NormalizeTime(p.time, p.bias));
  return static_cast<unsigned int>(p.normalizedTime);
}

const unsigned char* BackupImageReaderImp::GetImageUniqueID(unsigned int index) const {
  const PointInTimeBody* p = Point(index);
  return p != nullptr ? p->uniqueId : nullptr;
}

unsigned long long BackupImageReaderImp::GetPitDataSize(unsigned int index) const {
  const PointInTimeBody* p = Point(index);
  return p != nullptr ? p->sizes.dataSize : 0;
}

unsigned long long BackupImageReaderImp::GetPitCompressedDataSize(unsigned int index) const {
  const PointInTimeBody* p = Point(index);
  return p != nullptr ? p->sizes.compressedDataSize : 0;
}

unsigned long long BackupImageReaderImp::GetPitWholeDataSize(unsigned int index) const {
  const PointInTimeBody* p = Point(index);
  return p != nullptr ? p->sizes.wholeDataSize : 0;
}

Common::Error BackupImageReaderImp::GetMetaInformation(unsigned int index, std::string& text) {
  text.clear();
  return Guarded([&] {
    const PointInTimeBody* p = Point(index);
    if (p == nullptr) image_reader_cpp::ThrowNotPoint();
    if (p->metadataSize == 0) return;
    const std::vector<unsigned char> stored =
        image_reader_cpp::ReadListedArea(ReadingFile(), index, p->metadataPosition, p->metadataSize);
    std::unique_ptr<Common::Decompressor> decompressor(Common::CreateDecompressor(p->compression));
    if (auto* zlib = dynamic_cast<Common::ZLibDecompressor*>(decompressor.get())) {
      // The text's length is not stored: its inflated size is capped.
      Common::DynamicBuffer out(1 << 16, 8);
      const unsigned long long n = zlib->ProcessBounded(stored.data(), stored.size(), out, kMaxMetadataText + 1);
      if (n > kMaxMetadataText)
        throw ImageDamage(COMMON_LOCATION, index, kNoChunk, p->metadataPosition, "the metadata text is too large");
      text.assign(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
      return;
    }
    if (stored.size() < 4 || stored.size() - 4 > kMaxMetadataText)
      throw ImageDamage(COMMON_LOCATION, index, kNoChunk, p->metadataPosition, "the metadata text's size is invalid");
    std::string plain(stored.size() - 4, '\0');
    const unsigned long long n = decompressor->Process(stored.data(), stored.size(), plain.data(), plain.size());
    plain.resize(static_cast<std::size_t>(n));
    text = std::move(plain);
  });
}

// --- Streams and areas ---

ImageStream* BackupImageReaderImp::OpenStream(const PositionAndSize& where, unsigned long long sectors) {
  return ImageStream::OpenStream(&ReadingFile(), m_storage.get(), where, sectors, hybrid, m_dedup);
}

ImageStream* BackupImageReaderImp::OpenImageStream(unsigned int index, const PositionAndSize& where,
                                                   unsigned long long sectors) {
  ImageStream* stream = nullptr;
  try {
    stream = OpenStream(where, sectors);
  } catch (const Common::Error& thrown) {
    throw MapLoadDamage(thrown, COMMON_LOCATION, ReadingFile(), index, where.position, "the chunk map is damaged");
  }
  stream->SetImageIndex(index);
  return stream;
}

void BackupImageReaderImp::LoadBitmap(const PositionAndSize& where, Bitmap& bitmap) {
  resizer::LoadBitmap(ReadingFile(), where, bitmap);
}

// --- Volumes ---

bool BackupImageReaderImp::EnsurePitExists(unsigned int index) {
  NewHandler handler;
  try {
    const PointInTimeBody* p = Point(index);
    // A point that does not exist is never reported present.
    if (p == nullptr) return false;
    ri_file& file = ReadingFile();
    const long long size = file.Size();
    if (file.IsErrorPending()) {
      file.ClearError();
      return false;
    }
    const long long start = p->archivePosition;
    long long length = size - start;
    unsigned int i = index + 1;
    for (const ImageItem* item = GetByIndex(i); item != nullptr; item = item->next, ++i) {
      if (item->type != kItemPointInTime) continue;
      backupmedia::volume_ioctl request = image_reader_cpp::VolumeInfoRequest(item->pointInTime.archivePosition, 0xFFFFFFFFu);
      if (image_reader_cpp::SendVolumeRequest(file, request).Failed()) return false;
      length = static_cast<long long>(request.first) - start;
      break;
    }
    ri_file* archive = GetArchiveFile();
    if (archive == nullptr || start < 0 || length < 0) return false;
    backupmedia::volume_ioctl open;
    open.code = backupmedia::kIoctlOpenVolumes;
    open.first = static_cast<std::uint64_t>(start);
    open.second = static_cast<std::uint64_t>(length);
    open.fourth = 0;
    return !image_reader_cpp::SendVolumeRequest(*archive, open).Failed();
  } catch (...) {
    return false;
  }
}

Common::Error BackupImageReaderImp::GetPitVolumeInfos(unsigned int index, std::vector<VolumeInformation>& volumes) {
  volumes.clear();
  return Guarded([&] {
    const PointInTimeBody* p = Point(index);
    if (p == nullptr) image_reader_cpp::ThrowNotPoint();
    ri_file& file = ReadingFile();
    const long long start = p->archivePosition;
    long long end = file.Size();
    if (file.IsErrorPending()) throw file.GetError();
    unsigned int i = index + 1;
    for (const ImageItem* item = GetByIndex(i); item != nullptr; item = item->next, ++i) {
      if (item->type != kItemPointInTime) continue;
      backupmedia::volume_ioctl request = image_reader_cpp::VolumeInfoRequest(item->pointInTime.archivePosition, 0xFFFFFFFFu);
      const Common::Error error = image_reader_cpp::SendVolumeRequest(file, request);
      if (error.Failed()) throw error;
      end = static_cast<long long>(request.first);
      break;
    }
    backupmedia::volume_ioctl request = image_reader_cpp::VolumeInfoRequest(start, 0xFFFFFFFFu);
    Common::Error error = image_reader_cpp::SendVolumeRequest(file, request);
    if (error.Failed()) throw error;
    unsigned int v = request.fourth;
    // Bounded by the volumes the file has: each answer names the next one.
    for (;;) {
      const long long vstart = static_cast<long long>(request.first);
      const long long vlength = static_cast<long long>(request.second);
      if (vstart < 0 || vlength < 0 || vstart > end || vlength > end - vstart) break;
      volumes.push_back({vstart, vlength, -1, v});
      if (v == 0xFFFFFFFEu) break;
      ++v;
      request = image_reader_cpp::VolumeInfoRequest(-1, v);
      error = image_reader_cpp::SendVolumeRequest(file, request);
      if (error.Failed()) {
        if (error.GetCode() == File::kEof) break;  // past the last volume
        throw error;
      }
    }
  });
}

void BackupImageReaderImp::CloseVolumes() {
  ri_file* file = GetInputStream();
  if (file == nullptr || file->IsErrorPending()) return;
  ioctl_argument request{backupmedia::kIoctlDismount};
  file->IOCTL(request);
  file->ClearError();
}

Common::Error BackupImageReaderImp::CacheFSMetadata(const unsigned int* indices, unsigned int count) {
  return Guarded([&] {
    RegionMerger merger;
    for (unsigned int k = 0; k < count; ++k) {
      PartitionParameters params;
      ExtraPartitionParameters extra;
      PartitionPositions positions;
      BackupImageOpener::GetPartitionImageParameters(indices[k], params, extra, positions);
      FreeExtraPartitionParameters(extra);
      merger.Add(static_cast<long long>(positions.filterBitmap.position),
                 static_cast<long long>(positions.filterBitmap.size));
      if (positions.metadataChunk.size == 0) continue;
      Bitmap bitmap;
      LoadBitmap(positions.metadataChunk, bitmap);
      if (hybrid) {
        FSMetaEnumerator<HybridChunkMap> map(&ReadingFile(), positions.map);
        map.AddRegions(merger, bitmap);
      } else {
        FSMetaEnumerator<SequentialChunkMap> map(&ReadingFile(), positions.map);
        map.AddRegions(merger, bitmap);
      }
    }
    merger.Send(ReadingFile(), kDataMetadataChunk);
  });
}

Common::Error BackupImageReaderImp::TraverseDirectoryTree(unsigned int index, BackupFileFilter* filter,
                                                          unsigned int flags) {
  return Guarded([&] {
    if (filter == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: filter is missing");
    PartitionParameters params;
    ExtraPartitionParameters extra;
    PartitionPositions positions;
    BackupImageOpener::GetPartitionImageParameters(index, params, extra, positions);
    FreeExtraPartitionParameters(extra);
    if (index < m_checked.size() && m_checked[index]) params = *m_checked[index];
    std::unique_ptr<ImageStream> stream(OpenImageStream(index, positions.map, params.FSSize));
    params.Disk = stream.get();
    params.FirstSector = 0;
    params.Size = params.FSSize;
    if (positions.filterBitmap.size != 0) {
      Bitmap bitmap;
      LoadFilterBitmap(params, positions, bitmap);
      resizer::TraverseDirectoryTree(params, stream->CustomAddressing(), filter, flags, bitmap);
    } else {
      resizer::TraverseDirectoryTree(params, stream->CustomAddressing(), filter, flags);
    }
  });
}

Common::Error BackupImageReaderImp::GetPartitionBootEntries(unsigned int index,
                                                            std::vector<BootEntryInformation>& entries) {
  return Guarded([&] {
    const ImageItem* item = GetByIndex(index);
    if (item == nullptr || item->type != kItemPartition) throw InvalidFileSystem(COMMON_LOCATION);
    const PositionAndSize& area = item->partition.positions.bootEntry;
    if (area.size == 0) return;
    const std::vector<unsigned char> buffer = image_reader_cpp::ReadListedArea(ReadingFile(), index, area.position, area.size);
    FillBootEntries(image_reader_cpp::BootEntryArea{index, area.position, true}, buffer.data(), buffer.size(), entries);
  });
}

}  // namespace resizer
