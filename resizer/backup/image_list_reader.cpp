#include "resizer/backup/image_list_reader.h"

#include "resizer/backup/image_damage.h"

#include <cstring>

#include "backup/crypt/file_crypt.h"
#include "backup/crypt/recover.h"
#include "backup/volume_ioctl.h"
#include "common/endian.h"
#include "common/md5.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "resizer/backup/image_damage.h"
#include "resizer/backup/image_list_format.h"
#include "resizer/errors.h"
#include "resizer/generic/image_parameters.h"
#include "resizer/library/store.h"

namespace resizer {

namespace R = ImageListRecords;

namespace image_list_reader_cpp { namespace {

[[noreturn]] void ThrowListReadError(const Common::Error& cause) {
  ThrowFileError(COMMON_LOCATION, ReadError::kCode, TEXT_RESERR_ReadError, cause);
}

// Reads exactly `size` bytes at `position`; a short read is recorded in the
// file as the end of the file and raised as the read error.
void ReadListBytes(ri_file& file, unsigned long long position, void* buffer, unsigned long size) {
  file.Seek(static_cast<long long>(position));
  if (file.IsErrorPending()) ThrowListReadError(file.GetError());
  unsigned long done = 0;
  file.Read(buffer, size, done);
  if (file.IsErrorPending()) ThrowListReadError(file.GetError());
  if (done != size) {
    file.SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
    ThrowListReadError(file.GetError());
  }
}

Common::Error EncryptionFailure(const Common::Error& cause) {
  Common::Error error = EncryptionError(COMMON_LOCATION);
  error.AddSuberror(cause);
  return error;
}

// The records of the tail, into the info.
void DecodeTail(StoreReader& r, ImageStreamInfo& info) {
  r.GetU64(R::kListStart, info.listStart);
  r.GetU64(R::kListLength, info.listLength);
  const unsigned char* value = nullptr;
  unsigned int length = 0;
  if (r.GetPtr(R::kKeyInformation, value, length)) {
    info.keyInformation.assign(value, value + length);
  } else {
    unsigned char old[20];
    if (r.Get(R::kOldKeyInformation, old, sizeof old)) {
      info.keyInformation.assign(1, 0);
      info.keyInformation.insert(info.keyInformation.end(), old, old + sizeof old);
    } else {
      r.Get(R::kOldKeyCheck, old, sizeof old);
    }
  }
  unsigned long long ignored = 0;
  r.GetU64(R::kOldSize, ignored);
  const SizesPresent present = DecodeSizes(r, info.lastSizes);
  DecodeDescription(r, true, info.description, info.lastSizes, present.data, present.whole);
  info.ownsDescription = true;
  r.GetU32(R::kBlockSize, info.blockSize);
  std::uint32_t v157 = 0;
  info.value157 = r.GetU32(R::kValue157, v157) ? static_cast<int>(v157) : 0x7FFFFFFF;
  info.hasLastUniqueId = r.Get(R::kUniqueId, info.lastUniqueId, sizeof info.lastUniqueId);
  info.lastType = BackupImageBuilderBase::kIncremental;
  GetTypeFromFlags(r, info.lastType);
  r.GetU32(R::kTime, info.lastTime);
  std::uint32_t folded = 0;
  r.GetU32(R::kBias, folded);
  info.lastBias = UnfoldBias(folded);
  info.lastSectorBySector = r.Has(R::kSectorBySector);
  info.hybrid = r.Has(R::kHybrid);
  r.Done();
}

// Whether the tail matches its check record (older tails carry none, and
// `carried` tells which); asked before any record of it is read, so that a
// record id that damage changed is named as damage, not taken for a newer
// writer's record.
bool TailMatchesCheck(StoreReader& r, bool& carried) {
  unsigned long long check = 0;
  carried = r.GetU64(R::kItemCheck, check);
  return !carried || check == R::ItemCheck(r);
}

// Every writer, the oldest too, stores where the list starts and how long it
// is: a tail without them is damage that merged or renamed its records (it
// would else open as an archive of no points).
bool TailPlacesList(StoreReader& r) {
  const unsigned char* value = nullptr;
  unsigned int length = 0;
  return r.GetPtr(R::kListStart, value, length) && r.GetPtr(R::kListLength, value, length);
}

// The whole list must parse as items before any is built.
// Where a list's framing first fails: the record's ordinal and its byte in
// the list.
struct FramingFault {
  unsigned int record = 0;
  std::size_t at = 0;
};

bool CheckItemFraming(const unsigned char* data, std::size_t length, FramingFault& fault) {
  std::size_t at = 0;
  unsigned int record = 0;
  for (; at < length; ++record) {
    fault = FramingFault{record, at};
    if (length - at < 2) return false;
    const unsigned int size = Common::LoadLE16(data + at);
    if (size < 2 || size > length - at) return false;
    try {
      StoreReader check(data + at + 2, size - 2);
    } catch (const Common::Error&) {
      return false;
    }
    at += size;
  }
  return true;
}

// Damage of record `record` of the image list at `position` in the archive:
// the record becomes image `record` of the list.
Common::Error ListRecordDamage(unsigned long long location, unsigned int record, unsigned long long position,
                               const char* reason) {
  return ImageDamage(location, record, kNoChunk, position, reason);
}

// Whether the framed list's items carry check records: a writer puts one
// in each item or in none (older lists).
bool ListIsChecked(const unsigned char* data, std::size_t length) {
  for (std::size_t at = 0; at < length;) {
    const unsigned int size = Common::LoadLE16(data + at);
    const StoreReader item(data + at + 2, size - 2);
    for (unsigned int i = 0; i < item.GetCount(); ++i)
      if (item.GetId(i) == R::kItemCheck) return true;
    at += size;
  }
  return false;
}

// Item `record` of the list, at `position` in the archive `file`, against
// its check record, which a checked list has in every item.
void CheckItem(StoreReader& r, bool checked, unsigned int record, unsigned long long position, ri_file& file) {
  unsigned long long check = 0;
  const bool carried = r.GetU64(R::kItemCheck, check);
  if (carried ? check == R::ItemCheck(r) : !checked) return;
  const std::string reason = std::string(carried ? "its records do not match their check record"
                                                 : "its check record is missing or misframed") +
                             InVolume(file, position);
  throw ImageDamage(COMMON_LOCATION, record, kNoChunk, position, reason.c_str());
}

} }  // namespace image_list_reader_cpp

ImageListReader::ImageListReader(ri_file* archive) : m_current(archive), m_base(archive) {
  const long long size = archive != nullptr ? archive->Size() : -1;
  if (archive != nullptr && archive->IsErrorPending()) (void)archive->GetError();  // read as "no size" below
  m_archiveSize = size > 0 ? static_cast<unsigned long long>(size) : 0;
}

ImageListReader::ImageListReader(const ImageListReader& other, unsigned long long archiveSize)
    : m_current(other.m_current), m_base(other.m_base), m_archiveSize(archiveSize), m_borrowed(true) {}

ImageListReader::~ImageListReader() {
  if (!m_borrowed && m_current != m_base) delete m_current;
}

void ImageListReader::DeleteStream() {
  if (!m_borrowed) {
    if (m_current != m_base) delete m_current;
    delete m_base;
  }
  m_current = m_base = nullptr;
}

void ImageListReader::GenerateUniqueID(unsigned char* out, unsigned long long seed, unsigned int value1,
                                       unsigned int value2) const {
  unsigned char bytes[20];
  Common::StoreLE64(bytes, seed);
  Common::StoreLE32(bytes + 8, value1);
  Common::StoreLE32(bytes + 12, value2);
  Common::StoreLE32(bytes + 16, GetCount());
  MD5Context md5;
  md5.Update(bytes, sizeof bytes);
  md5.Final(out);
}

void ImageListReader::LoadImageList() {
  Clear();
  m_itemsStart = m_itemsLength = 0;
  m_startFromEnd = -1;
  if (m_base == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no archive stream");
  if (m_archiveSize < 8)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "archive tail", kDamageSingle, kDamageNoOffset,
                              "an archive of %llu bytes",
                              static_cast<unsigned long long>(m_archiveSize));  // the archive's tail: no image or record yet

  unsigned char trailer[8];
  image_list_reader_cpp::ReadListBytes(*m_base, m_archiveSize - 8, trailer, sizeof trailer);
  const unsigned int tailSize = Common::LoadLE32(trailer);
  // The archive's tail: no image or record yet.
  if (Common::LoadLE32(trailer + 4) != kImageListMagic || tailSize == 0)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "archive tail", kDamageSingle, m_archiveSize - 8,
                              "magic 0x%08X with a tail of %u bytes",
                              static_cast<unsigned int>(Common::LoadLE32(trailer + 4)), tailSize);
  // Everything below is sized from the archive's own numbers: each is
  // checked against the archive size first.
  const unsigned long long beforeTail = m_archiveSize - 8;
  // Behind the magic the archive is a sector image: what does not fit is
  // its damage.
  if (tailSize > beforeTail)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "image list's trailer", kDamageSingle, m_archiveSize - 8,
                              "at byte 0x%llX%s, a tail of %u bytes in an archive of %llu", m_archiveSize - 8,
                              InVolume(*m_base, m_archiveSize - 8).c_str(), tailSize,
                              static_cast<unsigned long long>(m_archiveSize));
  std::vector<unsigned char> tail(tailSize);
  image_list_reader_cpp::ReadListBytes(*m_base, beforeTail - tailSize, tail.data(), tailSize);
  const unsigned long long room = beforeTail - tailSize;
  m_tailSize = tailSize;
  // A tail behind a sound trailer that does not decode is damage at the
  // tail's byte; one from a newer writer keeps its own error.
  bool sealed = true;
  bool placed = true;
  m_tailChecked = false;
  try {
    StoreReader reader(tail.data(), tailSize);
    sealed = image_list_reader_cpp::TailMatchesCheck(reader, m_tailChecked);
    placed = image_list_reader_cpp::TailPlacesList(reader);
    if (sealed && placed) image_list_reader_cpp::DecodeTail(reader, *this);
  } catch (const Common::Error& e) {
    if (e.GetCode() != CorruptImage::kCode) throw;
    Common::Error damage = Damage(COMMON_LOCATION, CorruptImage::kCode, CorruptImage::Text(), "image list's tail",
                                  kDamageSingle, room, "its records at byte 0x%llX%s do not decode", room,
                                  InVolume(*m_base, room).c_str());
    damage.AddSuberror(e);
    throw damage;
  }
  if (!sealed)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "image list's tail", kDamageSingle, room,
                              "its records at byte 0x%llX%s do not match their check record", room,
                              InVolume(*m_base, room).c_str());
  if (!placed)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "image list's tail", kDamageSingle, room,
                              "its records at byte 0x%llX%s hold no list start or length", room,
                              InVolume(*m_base, room).c_str());
  // The archive's tail: no image or record yet.
  if (listLength > room || listStart > room - listLength)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "image list", kDamageSingle, room,
                              "%llu bytes at %llu beyond the %llu before the tail at byte 0x%llX%s",
                              static_cast<unsigned long long>(listLength), static_cast<unsigned long long>(listStart),
                              room, room, InVolume(*m_base, room).c_str());
  m_itemsStart = listStart;
  m_itemsLength = listLength;
  m_startFromEnd = static_cast<long long>(room - listLength);

  if (!m_borrowed && !keyInformation.empty()) {
    std::unique_ptr<Crypto::RecoverKeyProcessor> processor;
    Common::Error error = Crypto::CreateRecoverKeyProcessor(keyInformation, processor);
    if (error.Failed()) throw image_list_reader_cpp::EncryptionFailure(error);
    if (processor->RecoverCompleted()) {
      std::vector<unsigned char> key;
      error = processor->GetRecoveredKey(key);
      if (error.Failed()) throw image_list_reader_cpp::EncryptionFailure(error);
      SetKey(key);
      std::fill(key.begin(), key.end(), 0);
      return;
    }
    error = processor->GetIntermediateResult(m_recoveryResult);
    if (error.Failed()) throw image_list_reader_cpp::EncryptionFailure(error);
    if (m_recoveryResult.empty()) m_recoveryResult = keyInformation;
    return;
  }
  // The record that does not frame is named (m_framingFault); a list with
  // no framed record has none to name.
  if (!LoadHeader())
    throw m_framingFault.Failed() ? m_framingFault
                                  : Damage(COMMON_LOCATION, CorruptImage::kCode, CorruptImage::Text(), "image list",
                                           kDamageSingle, m_itemsStart, "no record frames");
}

bool ImageListReader::LoadHeader() {
  if (m_itemsLength == 0) {
    if (m_deferred.Failed()) throw m_deferred;
    return true;
  }
  try {
    bool loaded = DoLoadHeader(m_itemsStart);
    const Common::Error firstFault = m_framingFault;
    if (!loaded && m_startFromEnd >= 0 && static_cast<unsigned long long>(m_startFromEnd) != m_itemsStart)
      loaded = DoLoadHeader(static_cast<unsigned long long>(m_startFromEnd));
    // Neither copy frames: the first one's fault is the one to name.
    if (!loaded) {
      if (firstFault.Failed()) m_framingFault = firstFault;
      return false;
    }
  } catch (const Common::Error& e) {
    ClearImageList();
    m_deferred = e;
    m_itemsLength = 0;
    throw;
  }
  m_itemsLength = 0;
  return true;
}

bool ImageListReader::DoLoadHeader(unsigned long long start) {
  const unsigned long long length = m_itemsLength;
  if (length == 0) ThrowInternal(COMMON_LOCATION, "Internal error: header size is zero");
  std::vector<unsigned char> items(length);
  image_list_reader_cpp::ReadListBytes(*m_current, start, items.data(), static_cast<unsigned long>(length));
  image_list_reader_cpp::FramingFault fault;
  if (!image_list_reader_cpp::CheckItemFraming(items.data(), items.size(), fault)) {
    const std::string reason =
        "the image list's record is not framed" + InVolume(*m_base, start + fault.at);
    m_framingFault =
        image_list_reader_cpp::ListRecordDamage(COMMON_LOCATION, fault.record, start + fault.at, reason.c_str());
    return false;
  }

  // The writer that checks its items checks its tail too: a tail without
  // its check before checked items lost it to damage, and the records it
  // holds were taken on trust.
  if (!m_tailChecked && image_list_reader_cpp::ListIsChecked(items.data(), items.size())) {
    const unsigned long long tailAt = m_archiveSize - 8 - m_tailSize;
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "image list's tail", kDamageSingle, tailAt,
                              "its records at byte 0x%llX%s lack the check record its list's items carry", tailAt,
                              InVolume(*m_base, tailAt).c_str());
  }

  backupmedia::volume_ioctl request;
  request.code = backupmedia::kIoctlArchiveTime;
  m_current->IOCTL(request);
  if (m_current->IsErrorPending()) {
    Common::Error error = m_current->GetError();
    if (error.GetCode() != File::kUnsupported) image_list_reader_cpp::ThrowListReadError(error);
    request.first = request.second = 0;
  }
  ClearImageList();
  m_itemsAt = start;
  ParseItems(items.data(), items.size(), start, request.first, request.second);
  return true;
}

void ImageListReader::ParseItems(const unsigned char* data, std::size_t length, unsigned long long position,
                                 unsigned long long fileTime, unsigned long long seed) {
  unsigned int record = 0;
  std::size_t at = 0;
  try {
    ParseRecords(data, length, fileTime, seed, record, at);
  } catch (const Common::Error& error) {
    throw AsImageDamage(error, COMMON_LOCATION, record, kNoChunk, position + at, "the image list's record is damaged");
  }
}

void ImageListReader::ParseRecords(const unsigned char* data, std::size_t length, unsigned long long fileTime,
                                   unsigned long long seed, unsigned int& record, std::size_t& recordAt) {
  ImageItem* previousPoint = nullptr;
  bool previousHadCompressed = true;
  std::size_t at = 0;
  bool first = true;
  const bool checked = image_list_reader_cpp::ListIsChecked(data, length);
  for (; at < length; ++record) {
    recordAt = at;
    const unsigned int size = Common::LoadLE16(data + at);
    StoreReader r(data + at + 2, size - 2);
    at += size;
    if (at == length) {
      const unsigned char* padding = nullptr;
      unsigned int paddingSize = 0;
      r.GetPtr(R::kPadding, padding, paddingSize);
    }
    // Before anything of it is decoded: a record id that damage changed is
    // named as damage, not taken for a newer writer's record.
    image_list_reader_cpp::CheckItem(r, checked, record, m_itemsAt + recordAt, *m_base);
    std::uint32_t time = 0;
    if (r.GetU32(R::kTime, time)) {
      PointInTimeBody p;
      p.time = time;
      p.type = first ? BackupImageBuilderBase::kFull : BackupImageBuilderBase::kIncremental;
      GetTypeFromFlags(r, p.type);
      std::uint32_t folded = 0;
      r.GetU32(R::kBias, folded);
      p.bias = UnfoldBias(folded);
      if (!r.Get(R::kUniqueId, p.uniqueId, sizeof p.uniqueId)) GenerateUniqueID(p.uniqueId, seed, time, folded);
      unsigned long long position = 0;
      r.GetU64(R::kArchivePosition, position);
      p.archivePosition = static_cast<long long>(position);
      r.GetU64(R::kMetadataPosition, p.metadataPosition);
      r.GetU64(R::kMetadataSize, p.metadataSize);
      Decode(p.compression, r);
      const SizesPresent present = DecodeSizes(r, p.sizes);
      DecodeDescription(r, false, p.description, p.sizes, present.data, present.whole);
      r.Done();
      if (previousPoint != nullptr && !previousHadCompressed)
        previousPoint->pointInTime.sizes.compressedDataSize =
            static_cast<unsigned long long>(p.archivePosition - previousPoint->pointInTime.archivePosition);
      if (!present.compressed)
        p.sizes.compressedDataSize = m_archiveSize - static_cast<unsigned long long>(p.archivePosition);
      ImageItem* item = AddPointInTime(p.time, p.bias, nullptr, p.type, p.uniqueId, p.archivePosition);
      item->pointInTime = p;
      previousPoint = item;
      previousHadCompressed = present.compressed;
      first = false;
      continue;
    }
    if (first) {
      // Lists of older writers may begin without a point in time.
      unsigned char id[16];
      GenerateUniqueID(id, seed, 0, 0);
      AddPointInTime(static_cast<unsigned int>(fileTime / 1000), kUnknownBias, nullptr,
                     BackupImageBuilderBase::kFull, id, 0);
      first = false;
      ++record;  // the made point is image 0: each record is one image further on
    }
    if (r.Has(R::kVolumeGroup)) {
      auto item = std::make_unique<ImageItem>();
      item->type = kItemVolumeGroup;
      Decode(item->group, r);  // owned by the item from here on
      r.Done();
      AddItem(item.release());
    } else if (r.Has(R::kHardDisk)) {
      HardDiskParameters disk;
      Decode(disk, r);
      // Older lists carry no check; a size or geometry that differs from
      // the check would make a restore's disk another than the one stored.
      unsigned long long check = 0;
      if (r.GetU64(R::kDiskShapeCheck, check) && check != R::DiskShapeCheck(disk))
        throw ImageDamage(COMMON_LOCATION, GetCount(), kNoChunk, m_itemsAt + (at - size),
                          "the disk's size or geometry record does not match its check record");
      PositionAndSize map;
      r.GetU64(R::kListStart, map.position);
      r.GetU64(R::kListLength, map.size);
      r.Done();
      AddHardDisk(disk, map);
    } else {
      auto item = std::make_unique<ImageItem>();
      item->type = kItemPartition;
      PartitionBody& body = item->partition;
      DecodePositions(r, body.positions);
      Decode(body.params, r);
      Decode(body.extra, r);  // owned by the item from here on
      body.extra.FilterBitmap = body.positions.filterBitmap.size != 0;
      r.Done();
      AddItem(item.release());
    }
  }
  // The last point in time and the archive share one description. An
  // encrypted archive keeps it only inside its items, never in the tail.
  if (previousPoint != nullptr) {
    if (!description.empty()) {
      previousPoint->pointInTime.description = description;
    } else {
      description = previousPoint->pointInTime.description;
    }
    ownsDescription = false;
  }
}

Common::Error ImageListReader::GetKeyInformation(std::vector<unsigned char>& information) const {
  information = m_recoveryResult;
  return Common::Error();
}

void ImageListReader::SetKey(const std::vector<unsigned char>& key) {
  if (m_borrowed) ThrowInternal(COMMON_LOCATION, "Internal error: shouldn't be called");
  if (m_current != m_base) {
    delete m_current;
    m_current = m_base;
  }
  ri_file* file = m_base;
  Common::Error error = Crypto::WrapForDecryption(file, key);
  if (error.Failed()) throw image_list_reader_cpp::EncryptionFailure(error);
  m_current = file;
  // A list that does not frame under a key is most likely a wrong key: no
  // record is named.
  if (!LoadHeader())
    throw Damage(COMMON_LOCATION, CorruptImage::kCode, CorruptImage::Text(), "image list", kDamageSingle, m_itemsStart,
                 "no record frames under this key");
  InitEncryption(key);
}

Common::Error ImageListReader::SetRecoveredKey(const std::vector<unsigned char>& key) {
  NewHandler handler;
  try {
    if (m_recoveryResult.empty()) return Common::Error();
    Common::Error error = Crypto::ValidateRecoveredKey(m_recoveryResult, key);
    if (error.Failed()) return image_list_reader_cpp::EncryptionFailure(error);
    SetKey(key);
    m_recoveryResult.clear();
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

Common::Error ImageListReader::SetPassword(const Common::WString& password) {
  Common::Error error = Crypto::SetPassword(*this, password);
  if (error.Failed() && error.GetCode() != EncryptionError::kCode) return image_list_reader_cpp::EncryptionFailure(error);
  return error;
}

void ImageListReader::InitEncryption(const std::vector<unsigned char>&) {}

}  // namespace resizer
