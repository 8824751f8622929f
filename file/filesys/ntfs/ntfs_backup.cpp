// The NTFS backup objects: the composite, its leaves and the data streams.

#include "file/filesys/ntfs/ntfs_backup.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/backup/chunk_records.h"
#include "file/file_backup_stream.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_efs.h"
#include "common/fs_formats/ntfs_format.h"

namespace ntfs {

namespace ntfs_backup_cpp { namespace {

constexpr std::uint32_t kRecordIsDirectory = 0x0002;
constexpr std::uint32_t kRootRecord = 5;
constexpr std::uint32_t kVolumeRecord = 3;
constexpr std::uint64_t kMaxPiece = 65536;
constexpr std::uint32_t kObjectIdBytes = 16;
constexpr std::uint32_t kObjectIdRecord = 64;

void PutHeader(void* out, std::uint32_t id, std::uint32_t attributes, std::uint64_t size, std::uint32_t nameSize) {
  FileBackup::Win32StreamHeader header;
  header.id = id;
  header.attributes = attributes;
  header.size = size;
  header.nameSize = nameSize;
  unsigned char bytes[FileBackup::kWin32StreamHeaderSize];
  header.EncodeTo(bytes);
  std::memcpy(out, bytes, sizeof bytes);
}

void PutName(unsigned char* out, const std::u16string& name) {
  for (std::size_t i = 0; i < name.size(); ++i) Common::StoreLE16(out + 2 * i, name[i]);
}

std::uint32_t NameBytes(const std::u16string& name) { return static_cast<std::uint32_t>(2 * name.size()); }

attribute_t Open(NTFSFileObject& file, std::uint32_t type) {
  return attribute_t(file.Record().Find(type, nullptr, 0), attribute_eliminator_t{&file.Record()});
}

// --- the private stream objects ---

class BackupDataHeader : public BackupSubObject {
 public:
  BackupDataHeader(const std::u16string& name, std::uint64_t size, bool sparse)
      : m_name(name), m_size(size), m_sparse(sparse) {
    kind = FileBackup::kChunkWin32Stream;
    chunkSize = NameBytes(name) + FileBackup::kWin32StreamHeaderSize;
  }
  unsigned long long Read(void* buffer) override {
    auto* out = static_cast<unsigned char*>(buffer);
    PutHeader(out, m_name.empty() ? kStreamData : kStreamAlternateData, m_sparse ? kStreamSparse : 0,
              m_sparse ? 0 : m_size, NameBytes(m_name));
    PutName(out + FileBackup::kWin32StreamHeaderSize, m_name);
    kind = 0;
    return NameBytes(m_name) + FileBackup::kWin32StreamHeaderSize;
  }

 private:
  std::u16string m_name;
  std::uint64_t m_size;
  bool m_sparse;
};

class BackupDataBlockHeader : public BackupSubObject {
 public:
  BackupDataBlockHeader(Attribute& attribute, std::uint64_t offset, std::uint64_t length, bool sparse)
      : m_offset(offset), m_length(length) {
    if (!sparse) return;
    m_name = GetDataStreamName(attribute, false);
    kind = FileBackup::kChunkWin32Stream;
    chunkSize = NameBytes(m_name) + FileBackup::kWin32StreamHeaderSize + FileBackup::kWin32SparseOffsetSize;
  }
  unsigned long long Read(void* buffer) override {
    auto* out = static_cast<unsigned char*>(buffer);
    PutHeader(out, kStreamSparseBlock, kStreamSparse, m_length + FileBackup::kWin32SparseOffsetSize,
              NameBytes(m_name));
    PutName(out + FileBackup::kWin32StreamHeaderSize, m_name);
    Common::StoreLE64(out + FileBackup::kWin32StreamHeaderSize + NameBytes(m_name), m_offset);
    kind = 0;
    return chunkSize;
  }

 private:
  std::u16string m_name;
  std::uint64_t m_offset;
  std::uint64_t m_length;
};

class BackupDataBlockData : public BackupSubObject {
 public:
  BackupDataBlockData(Attribute& attribute, std::uint64_t offset, std::uint64_t length)
      : m_attribute(attribute), m_end(offset + length), m_position(offset) {
    Evaluate();
  }
  unsigned long long Read(void* buffer) override {
    const std::uint64_t n = std::min(m_attribute.ReadNoCache(m_position, chunkSize, buffer), m_end - m_position);
    // The value ends before its run does (runs short of the data size):
    // asking again would get nothing again.
    if (n == 0) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_attribute.RecordNumber(), m_attribute.RecordByte(), "attribute 0x%x ends at byte %llu, before its runs", static_cast<unsigned int>(m_attribute.Header()->attrType.Get()), static_cast<unsigned long long>(m_position));
    m_position += n;
    Evaluate();
    return n;
  }

 private:
  void Evaluate() {
    if (m_position >= m_end) {
      kind = 0;
      return;
    }
    const std::uint64_t sector = m_attribute.SectorSize();
    const std::uint64_t left = m_end - m_position;
    kind = FileBackup::kChunkWin32Stream;
    chunkSize = std::min((left + sector - 1) / sector * sector, kMaxPiece);
    alignment = sector;
  }

  Attribute& m_attribute;
  std::uint64_t m_end;
  std::uint64_t m_position;
};

class BackupDataBlock : public BackupSubObject, private ntfs::BackupObject {
 public:
  BackupDataBlock(Attribute& attribute, std::uint64_t offset, std::uint64_t length, bool sparse) {
    Append(std::make_unique<BackupDataBlockHeader>(attribute, offset, length, sparse));
    if (length != 0) Append(std::make_unique<BackupDataBlockData>(attribute, offset, length));
    UpdateRequirements();
  }
  unsigned long long Read(void* buffer) override { return ntfs::BackupObject::Read(buffer); }
};

class BackupDataStream : public BackupSubObject, private ntfs::BackupObject {
 public:
  explicit BackupDataStream(Attribute& attribute) {
    const std::u16string name = GetDataStreamName(attribute, false);
    const std::uint64_t size = attribute.Size();
    const resizer::NTFSAttrHeader* header = attribute.Header();
    if (header->nonResident != 0) {
      // Reads must end where the sizes say; checked before any piece.
      const auto& non = *reinterpret_cast<const resizer::NTFSNonresAttr*>(header);
      if (non.initializedSize.Get() > non.dataSize.Get() || non.dataSize.Get() > non.allocatedSize.Get())
        File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", attribute.RecordNumber(), attribute.RecordByte(), "$DATA sizes %llu, %llu, %llu (initialized, data, allocated)", static_cast<unsigned long long>(non.initializedSize.Get()), static_cast<unsigned long long>(non.dataSize.Get()), static_cast<unsigned long long>(non.allocatedSize.Get()));
    }
    AllocationMap map;
    attribute.GetAllocationMap(0, size, map);
    const bool sparse = !(map.size() == 1 && map.begin()->first == 0 && map.begin()->second == size);
    Append(std::make_unique<BackupDataHeader>(name, size, sparse));
    if (map.empty() || std::prev(map.end())->first + std::prev(map.end())->second != size) map[size] = 0;
    for (const auto& [offset, length] : map) {
      if (length == 0 && !sparse) continue;
      Append(std::make_unique<BackupDataBlock>(attribute, offset, length, sparse));
    }
    UpdateRequirements();
  }
  unsigned long long Read(void* buffer) override { return ntfs::BackupObject::Read(buffer); }
};

} }  // namespace ntfs_backup_cpp

// --- BackupSubObject, BackupObject ---

BackupSubObject::~BackupSubObject() = default;

BackupObject::BackupObject() : m_current(m_list.end()) { kind = 0; }

BackupObject::BackupObject(std::unique_ptr<BackupSubObject> first) : m_current(m_list.end()) {
  kind = 0;
  Append(std::move(first));
  UpdateRequirements();
}

BackupObject::~BackupObject() { Clear(); }

void BackupObject::Append(std::unique_ptr<BackupSubObject> sub) {
  const bool atEnd = m_current == m_list.end();
  m_list.push_back(std::move(sub));
  if (atEnd) m_current = std::prev(m_list.end());
}

void BackupObject::UpdateRequirements() { UpdateRequirements(m_list.begin()); }

void BackupObject::UpdateRequirements(List::iterator from) {
  for (m_current = from; m_current != m_list.end(); ++m_current) {
    const FileSystemDriver::BackupObject& sub = **m_current;
    kind = sub.kind;
    chunkSize = sub.chunkSize;
    alignment = sub.alignment;
    if (kind != 0) return;
  }
  kind = 0;
}

unsigned long long BackupObject::Read(void* buffer) {
  if (m_current == m_list.end()) {
    kind = 0;
    return 0;
  }
  const unsigned long long n = (*m_current)->Read(buffer);
  UpdateRequirements(m_current);
  return n;
}

void BackupObject::Clear() {
  m_list.clear();
  m_current = m_list.end();
  kind = 0;
}

// --- the leaves ---

BackupAttributes::BackupAttributes(NTFSFileObject& file, unsigned int flags) {
  m_attributes = file.DOSAttributes();
  if ((file.Record().Record().recordFlags.Get() & ntfs_backup_cpp::kRecordIsDirectory) != 0)
    m_attributes = (m_attributes & ~resizer::kFileAttrDirectory) | resizer::kFileAttrDosDirectory;
  if ((flags & kBackupPlainEncrypted) != 0) m_attributes &= ~static_cast<std::uint32_t>(resizer::kAttrFlagEncrypted);
  if (file.Record().RecordNumber() == ntfs_backup_cpp::kRootRecord) m_attributes &= ~(resizer::kFileAttrHidden | resizer::kFileAttrSystem);
  kind = FileBackup::kChunkDosAttributes;
  chunkSize = 4;
}

unsigned long long BackupAttributes::Read(void* buffer) {
  Common::StoreLE32(static_cast<unsigned char*>(buffer), m_attributes);
  kind = 0;
  return 4;
}

BackupFileTimes::BackupFileTimes(NTFSFileObject& file, unsigned int) {
  attribute_t info = ntfs_backup_cpp::Open(file, resizer::kAttrStandardInformation);
  unsigned char value[kStdInfoShort];
  if (!info || info->Read(0, sizeof value, value) < sizeof value)
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", file.Record().RecordNumber(), file.Record().RecordByte(), "no $STANDARD_INFORMATION of %u bytes", static_cast<unsigned int>(sizeof value));
  // Signed: a time before 1970 stays before 1970.
  m_modification = static_cast<std::uint64_t>(resizer::MillisecondsFromNTFS(Common::LoadLE64(value + 8)));
  m_creation = static_cast<std::uint64_t>(resizer::MillisecondsFromNTFS(Common::LoadLE64(value)));
  kind = FileBackup::kChunkTimes;
  chunkSize = FileBackup::kTimesSize;
}

unsigned long long BackupFileTimes::Read(void* buffer) {
  FileBackup::Times times;
  times.modification = static_cast<std::int64_t>(m_modification);
  times.creation = static_cast<std::int64_t>(m_creation);
  times.EncodeTo(static_cast<unsigned char*>(buffer));
  kind = 0;
  return FileBackup::kTimesSize;
}

BackupSecurity::BackupSecurity(NTFSFileObject& file, unsigned int flags) : m_file(file) {
  kind = (flags & kBackupNoSecurity) != 0 ? 0 : FileBackup::kChunkWin32Stream;
}

unsigned long long BackupSecurity::Read(void* buffer) {
  void* descriptor = nullptr;
  const std::uint32_t n = m_file.SecurityDescriptor(descriptor);
  std::unique_ptr<unsigned char[]> owned(static_cast<unsigned char*>(descriptor));
  const std::uint64_t needed = std::uint64_t{n} + FileBackup::kWin32StreamHeaderSize;
  if (chunkSize < needed) {
    chunkSize = needed;
    return 0;
  }
  auto* out = static_cast<unsigned char*>(buffer);
  ntfs_backup_cpp::PutHeader(out, kStreamSecurity, kStreamContainsSecurity, n, 0);
  if (n != 0) std::memcpy(out + FileBackup::kWin32StreamHeaderSize, owned.get(), n);
  kind = 0;
  return needed;
}

BackupReparse::BackupReparse(NTFSFileObject& file, unsigned int) : m_file(file), m_reparse(ntfs_backup_cpp::Open(m_file, resizer::kAttrReparsePoint)) {
  if (!m_reparse) {
    kind = 0;
    chunkSize = 0;
    return;
  }
  const std::uint64_t size = m_reparse->Size();
  if (size > std::numeric_limits<std::uint32_t>::max() - FileBackup::kWin32StreamHeaderSize)
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_file.Record().RecordNumber(), m_file.Record().RecordByte(), "$REPARSE_POINT of %llu bytes", static_cast<unsigned long long>(size));
  kind = FileBackup::kChunkWin32Stream;
  chunkSize = size + FileBackup::kWin32StreamHeaderSize;
}

unsigned long long BackupReparse::Read(void* buffer) {
  auto* out = static_cast<unsigned char*>(buffer);
  const std::uint64_t size = chunkSize - FileBackup::kWin32StreamHeaderSize;
  ntfs_backup_cpp::PutHeader(out, kStreamReparse, 0, size, 0);
  if (m_reparse->Read(0, size, out + FileBackup::kWin32StreamHeaderSize) != size)
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_file.Record().RecordNumber(), m_file.Record().RecordByte(), "$REPARSE_POINT shorter than its %llu bytes", static_cast<unsigned long long>(size));
  kind = 0;
  return chunkSize;
}

BackupObjectIds::BackupObjectIds(NTFSFileObject& file, unsigned int) : m_file(file) {
  kind = file.Ntfs().Version() >= 0x0300 ? FileBackup::kChunkWin32Stream : 0;
  chunkSize = FileBackup::kWin32StreamHeaderSize + ntfs_backup_cpp::kObjectIdRecord;
}

unsigned long long BackupObjectIds::Read(void* buffer) {
  kind = 0;
  attribute_t id = ntfs_backup_cpp::Open(m_file, resizer::kAttrObjectId);
  if (!id) return 0;
  auto* out = static_cast<unsigned char*>(buffer);
  unsigned char* value = out + FileBackup::kWin32StreamHeaderSize;
  std::memset(value, 0, ntfs_backup_cpp::kObjectIdRecord);
  const std::uint64_t n = id->Read(0, ntfs_backup_cpp::kObjectIdRecord, value);
  if (n < ntfs_backup_cpp::kObjectIdBytes) return 0;
  bool tailZero = true;
  for (std::uint32_t i = ntfs_backup_cpp::kObjectIdBytes; i < ntfs_backup_cpp::kObjectIdRecord; ++i) tailZero = tailZero && value[i] == 0;
  if (n == ntfs_backup_cpp::kObjectIdBytes || (n == ntfs_backup_cpp::kObjectIdRecord && tailZero)) {
    // The birth ids: the volume's object id and the file's own.
    NTFSFileObject volume(m_file.Ntfs(), ntfs_backup_cpp::kVolumeRecord);
    attribute_t volumeId = ntfs_backup_cpp::Open(volume, resizer::kAttrObjectId);
    if (volumeId) (void)volumeId->Read(0, ntfs_backup_cpp::kObjectIdBytes, value + ntfs_backup_cpp::kObjectIdBytes);
    std::memcpy(value + 2 * ntfs_backup_cpp::kObjectIdBytes, value, ntfs_backup_cpp::kObjectIdBytes);
    std::memset(value + 3 * ntfs_backup_cpp::kObjectIdBytes, 0, ntfs_backup_cpp::kObjectIdBytes);
  }
  ntfs_backup_cpp::PutHeader(out, kStreamObjectId, 0, ntfs_backup_cpp::kObjectIdRecord, 0);
  return FileBackup::kWin32StreamHeaderSize + ntfs_backup_cpp::kObjectIdRecord;
}

// --- the raw stream of encrypted files ---

namespace ntfs_backup_cpp { namespace {

constexpr std::uint32_t kEfsPrologue = 66;
constexpr std::uint32_t kEfsStreamRecord = 28;
constexpr std::uint32_t kEfsSegmentFields = 44;
constexpr std::uint64_t kEfsSegmentSectors = 128;

void PutLetters(unsigned char* out, const char (&letters)[5]) {
  for (int i = 0; i < 4; ++i) Common::StoreLE16(out + 2 * i, static_cast<unsigned char>(letters[i]));
}

unsigned char Log2(std::uint64_t value) {
  unsigned char bit = 0;
  while (value > 1) {
    value >>= 1;
    ++bit;
  }
  return bit;
}

class BackupEFSDataHeader : public BackupSubObject {
 public:
  explicit BackupEFSDataHeader(Attribute& attribute) : m_name(GetDataStreamName(attribute, true)) {
    kind = FileBackup::kChunkRawEncrypted;
    chunkSize = NameBytes(m_name) + kEfsStreamRecord;
  }
  unsigned long long Read(void* buffer) override {
    auto* out = static_cast<unsigned char*>(buffer);
    const std::uint32_t size = static_cast<std::uint32_t>(chunkSize);
    std::memset(out, 0, size);
    Common::StoreLE32(out, size);
    PutLetters(out + 4, "NTFS");
    Common::StoreLE32(out + 24, NameBytes(m_name));
    PutName(out + kEfsStreamRecord, m_name);
    kind = 0;
    return size;
  }

 private:
  std::u16string m_name;
};

class BackupEFSDataData : public BackupSubObject {
 public:
  explicit BackupEFSDataData(Attribute& attribute)
      : m_attribute(attribute), m_size(attribute.Size()), m_sector(attribute.SectorSize()) {
    m_attribute.GetAllocationMap(0, m_size, m_map);
    const bool whole = m_map.size() == 1 && m_map.begin()->first == 0 && m_map.begin()->second == m_size;
    if (!whole) {
      const resizer::NTFSAttrHeader* header = attribute.Header();
      const unsigned int shift =
          header->nonResident != 0 ? reinterpret_cast<const resizer::NTFSNonresAttr*>(header)->compressionUnit : 0;
      // A unit over 16 clusters is damage, as for compressed values.
      if (shift > 4) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", attribute.RecordNumber(), attribute.RecordByte(), "a compression unit of 2^%u clusters", shift);
      m_unit = attribute.ClusterSize() << shift;
    }
    m_run = m_map.begin();
    Evaluate();
  }

  // True with `run` on the run holding `position`; else false with `run`
  // on the first run after it, or the end.
  bool GetNextBlockInData(std::uint64_t position, AllocationMap::const_iterator& run) const {
    run = m_map.upper_bound(position);
    if (run != m_map.begin()) {
      const auto before = std::prev(run);
      if (position < before->first + before->second) {
        run = before;
        return true;
      }
    }
    return false;
  }

  unsigned long long Read(void* buffer) override {
    const std::uint64_t size = chunkSize;
    auto* out = static_cast<unsigned char*>(buffer);
    std::memset(out, 0, m_sector);
    const std::uint64_t valid = m_position + m_length > m_size ? m_size - m_position : m_length;
    const std::uint32_t cluster = m_attribute.ClusterSize();
    Common::StoreLE32(out, static_cast<std::uint32_t>(size));
    PutLetters(out + 4, "GURE");
    Common::StoreLE64(out + 16, m_position);
    Common::StoreLE32(out + 24, m_sector - 16);
    Common::StoreLE32(out + 28, static_cast<std::uint32_t>(valid));
    Common::StoreLE32(out + 32, static_cast<std::uint32_t>(valid));
    out[38] = Log2(m_unit != 0 ? m_unit : cluster);
    out[39] = out[38];
    out[40] = Log2(cluster);
    out[41] = 1;
    std::vector<std::uint32_t> blocks;
    if (m_unit == 0) {
      blocks.push_back(m_inData ? static_cast<std::uint32_t>(m_length) : 0);
    } else {
      blocks.assign(static_cast<std::size_t>(m_length / m_unit), m_inData ? m_unit : 0);
      // The remainder of a hole is a hole too.
      if (m_length % m_unit != 0) blocks.push_back(m_inData ? static_cast<std::uint32_t>(m_length % m_unit) : 0);
    }
    // Evaluate keeps the list inside the header; checked again before
    // anything is written past the fields.
    if (blocks.size() > (m_sector - kEfsSegmentFields) / 4)
      File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_attribute.RecordNumber(), m_attribute.RecordByte(), "an encrypted segment of %zu blocks at byte %llu", blocks.size(), static_cast<unsigned long long>(m_position));
    Common::StoreLE16(out + 42, static_cast<std::uint16_t>(blocks.size()));
    for (std::size_t i = 0; i < blocks.size(); ++i) Common::StoreLE32(out + kEfsSegmentFields + 4 * i, blocks[i]);
    if (m_inData && m_attribute.ReadSectors(m_position, m_length, out + m_sector, true) != m_length)
      File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_attribute.RecordNumber(), m_attribute.RecordByte(), "encrypted data at byte %llu ends before its %llu bytes", static_cast<unsigned long long>(m_position), static_cast<unsigned long long>(m_length));
    m_position += m_length;
    Evaluate();
    return size;
  }

 private:
  void Evaluate() {
    if (m_position >= m_size) {
      kind = 0;
      return;
    }
    m_inData = GetNextBlockInData(m_position, m_run);
    std::uint64_t length = m_sector * kEfsSegmentSectors;
    // The block-size list must fit the header behind its fields.
    if (m_unit != 0) length = std::min<std::uint64_t>(length, (m_sector - kEfsSegmentFields) / 4 * m_unit);
    const std::uint64_t boundary =
        m_inData ? m_run->first + m_run->second : (m_run != m_map.end() ? m_run->first : m_size);
    length = std::min(length, boundary - m_position);
    m_length = (length + m_sector - 1) / m_sector * m_sector;
    kind = FileBackup::kChunkRawEncrypted;
    chunkSize = m_inData ? m_sector + m_length : m_sector;
    alignment = m_sector;
  }

  Attribute& m_attribute;
  std::uint64_t m_size;
  AllocationMap m_map;
  AllocationMap::const_iterator m_run;
  bool m_inData = false;
  std::uint32_t m_unit = 0;
  std::uint64_t m_position = 0;
  std::uint64_t m_length = 0;
  std::uint32_t m_sector;
};

class BackupEFSDataStream : public BackupSubObject, private ntfs::BackupObject {
 public:
  explicit BackupEFSDataStream(Attribute& attribute) {
    Append(std::make_unique<BackupEFSDataHeader>(attribute));
    Append(std::make_unique<BackupEFSDataData>(attribute));
    UpdateRequirements();
  }
  unsigned long long Read(void* buffer) override { return ntfs::BackupObject::Read(buffer); }
};

// Hands `take` each data attribute of the record, in the record's order,
// held: what `take` does not move out is let go before the next one is read.
// The walk stops at the first attribute past the data ones.
template <class Take>
void EachDataAttribute(BaseFileRecordImpl& record, Take take) {
  Attribute* at = record.NextEx(nullptr);
  while (at != nullptr) {
    attribute_t held(at, attribute_eliminator_t{&record});
    const std::uint32_t type = at->Header()->attrType.Get();
    if (type > resizer::kAttrData) break;
    Attribute* next = record.NextEx(at);
    if (type == resizer::kAttrData) take(held);
    at = next;
  }
}

bool RawEncrypted(NTFSFileObject& file, unsigned int flags) {
  return (flags & kBackupPlainEncrypted) == 0 && file.IsEncrypted();
}

} }  // namespace ntfs_backup_cpp

BackupEFSStream::BackupEFSStream(NTFSFileObject& file, unsigned int flags) : m_file(file) {
  kind = 0;
  if (!ntfs_backup_cpp::RawEncrypted(m_file, flags)) return;
  m_efs = attribute_t(m_file.Record().Find(resizer::kAttrLoggedUtilityStream, kEfsStreamName, 4),
                      attribute_eliminator_t{&m_file.Record()});
  if (!m_efs) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_file.Record().RecordNumber(), m_file.Record().RecordByte(), "an encrypted file without $EFS");
  if (m_efs->Size() > kEfsValueLimit) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_file.Record().RecordNumber(), m_file.Record().RecordByte(), "$EFS of %llu bytes", static_cast<unsigned long long>(m_efs->Size()));
  kind = FileBackup::kChunkRawEncrypted;
  chunkSize = static_cast<std::uint32_t>(m_efs->Size()) + ntfs_backup_cpp::kEfsPrologue;
}

unsigned long long BackupEFSStream::Read(void* buffer) {
  auto* out = static_cast<unsigned char*>(buffer);
  const std::uint32_t size = static_cast<std::uint32_t>(chunkSize - ntfs_backup_cpp::kEfsPrologue);
  std::memset(out, 0, ntfs_backup_cpp::kEfsPrologue);
  Common::StoreLE32(out, 0x100);
  ntfs_backup_cpp::PutLetters(out + 4, "ROBS");
  Common::StoreLE32(out + 20, 30);
  ntfs_backup_cpp::PutLetters(out + 24, "NTFS");
  Common::StoreLE32(out + 44, 2);
  out[48] = 0x10;
  out[49] = 0x19;
  Common::StoreLE32(out + 50, size + 16);
  ntfs_backup_cpp::PutLetters(out + 54, "GURE");
  if (size != 0 && m_efs->Read(0, size, out + ntfs_backup_cpp::kEfsPrologue) != size)
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_file.Record().RecordNumber(), m_file.Record().RecordByte(), "$EFS shorter than its %u bytes", static_cast<unsigned int>(size));
  kind = 0;
  return chunkSize;
}

BackupEFSData::BackupEFSData(NTFSFileObject& file, unsigned int flags) : m_file(file) {
  kind = 0;
  if (!ntfs_backup_cpp::RawEncrypted(m_file, flags)) return;
  ntfs_backup_cpp::EachDataAttribute(m_file.Record(), [&](attribute_t& held) {
    Append(std::make_unique<ntfs_backup_cpp::BackupEFSDataStream>(*held));
    m_streams.push_back(std::move(held));
  });
  UpdateRequirements();
}

BackupEFSData::~BackupEFSData() {
  // The stream objects borrow the attributes: they go first.
  Clear();
  m_streams.clear();
}

// --- the data of files and directories ---

BackupFileData::BackupFileData(NTFSFileObject& file, unsigned int flags) : BackupFileData(file, flags, false) {}

BackupFileData::BackupFileData(NTFSFileObject& file, unsigned int flags, bool directory) : m_file(file) {
  if (m_file.IsEncrypted() && (flags & kBackupPlainEncrypted) == 0) return;
  ntfs_backup_cpp::EachDataAttribute(m_file.Record(), [&](attribute_t& held) {
    const bool unnamed = held->Header()->nameLength == 0;
    if (unnamed && (directory || (flags & kBackupNoUnnamedData) != 0)) return;
    Append(std::make_unique<ntfs_backup_cpp::BackupDataStream>(*held));
    m_streams.push_back(std::move(held));
  });
  UpdateRequirements();
}

BackupFileData::~BackupFileData() {
  // The stream objects borrow the attributes: they go first.
  Clear();
  m_streams.clear();
}

BackupDirectoryData::BackupDirectoryData(NTFSFileObject& file, unsigned int flags)
    : BackupFileData(file, flags, true) {}

std::u16string GetDataStreamName(Attribute& attribute, bool always) {
  const resizer::NTFSAttrHeader& header = *attribute.Header();
  if (header.nameLength == 0 && !always) return std::u16string();
  const auto* name = reinterpret_cast<const unsigned char*>(&header) + header.nameOffset.Get();
  std::u16string out = u":";
  for (unsigned int i = 0; i < header.nameLength; ++i) out.push_back(static_cast<char16_t>(Common::LoadLE16(name + 2 * i)));
  out += u":$DATA";
  return out;
}

std::unique_ptr<ntfs::BackupObject> BackupBase(NTFSFileObject& file, unsigned int flags) {
  auto object = std::make_unique<ntfs::BackupObject>();
  object->Append(std::make_unique<BackupAttributes>(file, flags));
  object->Append(std::make_unique<BackupFileTimes>(file, flags));
  object->Append(std::make_unique<BackupSecurity>(file, flags));
  object->Append(std::make_unique<BackupReparse>(file, flags));
  object->Append(std::make_unique<BackupObjectIds>(file, flags));
  return object;
}

std::unique_ptr<ntfs::BackupObject> BackupFile(NTFSFileObject& file, unsigned int flags) {
  std::unique_ptr<ntfs::BackupObject> object = BackupBase(file, flags);
  object->Append(std::make_unique<BackupFileData>(file, flags));
  object->Append(std::make_unique<BackupEFSStream>(file, flags));
  object->Append(std::make_unique<BackupEFSData>(file, flags));
  object->UpdateRequirements();
  return object;
}

std::unique_ptr<ntfs::BackupObject> BackupDirectory(NTFSFileObject& file, unsigned int flags) {
  std::unique_ptr<ntfs::BackupObject> object = BackupBase(file, flags);
  object->Append(std::make_unique<BackupDirectoryData>(file, flags));
  object->Append(std::make_unique<BackupEFSStream>(file, flags));
  object->UpdateRequirements();
  return object;
}

}  // namespace ntfs
