// The file-level backup of one ext inode. Extended attributes are read
// where they lie (the inode copy and the cached attribute block) and every
// entry is checked against its area before a byte of it is used; the data
// is read uncached straight into the piece buffer, holes never.

#include "file/filesys/extfs/extfs_backup.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "file/file_backup_stream.h"

namespace extfs {

namespace extfs_backup_cpp { namespace {

constexpr unsigned int kDirectoryAttribute = 0x10;
constexpr unsigned int kKindAttributes = 1;
constexpr unsigned int kKindWin32 = 2;
constexpr unsigned int kKindTimes = 5;
constexpr unsigned int kKindPosix = 6;
constexpr unsigned int kKindXattr = 7;
constexpr unsigned int kKindFlags = 8;

constexpr unsigned int kPosixRecordSize = 20;
constexpr unsigned int kDeviceRecordSize = 28;
constexpr unsigned long long kMaxLinkChars = 65534;

// A kind-7 record: u16 name length, u64 value length, name, value.
constexpr unsigned long long kXattrRecordHead = 10;

// ACLs.
constexpr std::uint32_t kAclDiskVersion = 1;
constexpr std::uint32_t kAclXattrVersion = 2;
constexpr unsigned int kAclShortEntry = 4;
constexpr unsigned int kAclLongEntry = 8;
constexpr unsigned int kAclXattrEntry = 8;
constexpr std::uint16_t kAclUserObj = 0x01;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclOther = 0x20;
constexpr std::uint32_t kAclNoId = 0xFFFFFFFF;

bool IsAclIndex(unsigned int index) { return index == kXattrIndexAclAccess || index == kXattrIndexAclDefault; }

unsigned int EntryLength(unsigned int nameLength) { return (kExtAttrEntryHead + nameLength + 3) & ~3u; }

bool EndsList(const unsigned char* entry) { return Common::LoadLE32(entry) == 0; }

} }  // namespace extfs_backup_cpp

// --- names and values ---

const char* GetNameByXattrIndex(unsigned int index) {
  switch (index) {
    case 2:
      return "system.posix_acl_access";
    case 3:
      return "system.posix_acl_default";
    case 4:
      return "trusted";
    case 5:
      return "lustre";
    case 6:
      return "security";
    default:
      return "user";
  }
}

std::string ComposeXAttrName(unsigned int index, const unsigned char* name, unsigned int length) {
  std::string full = GetNameByXattrIndex(index);
  if (extfs_backup_cpp::IsAclIndex(index)) return full;
  full += '.';
  full.append(reinterpret_cast<const char*>(name), length);
  return full;
}

unsigned long long CalculateXAttrValueSize(unsigned int index, const unsigned char*, unsigned long long size,
                                           unsigned long long valueByte) {
  if (!extfs_backup_cpp::IsAclIndex(index)) return size;
  // The length is the value's own, so the value is placed at its start.
  if (size < 4) ThrowCorruptedAt(COMMON_LOCATION, "ACL", File::kSingle, valueByte, "%llu bytes", size);
  const unsigned long long rest = size - 4;
  unsigned long long count = 0;
  if (rest < 4 * extfs_backup_cpp::kAclShortEntry) {
    if (rest % extfs_backup_cpp::kAclShortEntry != 0) ThrowCorruptedAt(COMMON_LOCATION, "ACL", File::kSingle, valueByte, "%llu bytes of entries", rest);
    count = rest / extfs_backup_cpp::kAclShortEntry;
  } else {
    if ((rest - 4 * extfs_backup_cpp::kAclShortEntry) % extfs_backup_cpp::kAclLongEntry != 0) ThrowCorruptedAt(COMMON_LOCATION, "ACL", File::kSingle, valueByte, "%llu bytes of entries", rest);
    count = (rest - 4 * extfs_backup_cpp::kAclShortEntry) / extfs_backup_cpp::kAclLongEntry + 4;
  }
  return 4 + extfs_backup_cpp::kAclXattrEntry * count;
}

unsigned long long ConvertAclToXAttr(const unsigned char* value, unsigned long long size, unsigned char* output,
                                     unsigned long long room, unsigned long long valueByte) {
  const auto byteOf = [valueByte](unsigned long long at) {
    return valueByte == Common::kNoDamageOffset ? valueByte : valueByte + at;
  };
  if (size < 4 || Common::LoadLE32(value) != extfs_backup_cpp::kAclDiskVersion) ThrowCorruptedAt(COMMON_LOCATION, "ACL", File::kSingle, byteOf(0), "no version header");
  if (room < 4) ThrowCorruptedAt(COMMON_LOCATION, "ACL", File::kSingle, byteOf(0), "no room for the header");
  Common::StoreLE32(output, extfs_backup_cpp::kAclXattrVersion);
  unsigned long long written = 4;
  unsigned long long at = 4;
  while (at < size) {
    if (size - at < extfs_backup_cpp::kAclShortEntry) ThrowCorruptedAt(COMMON_LOCATION, "ACL", File::kSingle, byteOf(at), "an entry cut at byte %llu", at);
    const std::uint16_t tag = Common::LoadLE16(value + at);
    const std::uint16_t permissions = Common::LoadLE16(value + at + 2);
    std::uint32_t id = extfs_backup_cpp::kAclNoId;
    switch (tag) {
      case extfs_backup_cpp::kAclUserObj:
      case extfs_backup_cpp::kAclGroupObj:
      case extfs_backup_cpp::kAclMask:
      case extfs_backup_cpp::kAclOther:
        at += extfs_backup_cpp::kAclShortEntry;
        break;
      case extfs_backup_cpp::kAclUser:
      case extfs_backup_cpp::kAclGroup:
        if (size - at < extfs_backup_cpp::kAclLongEntry) ThrowCorruptedAt(COMMON_LOCATION, "ACL", File::kSingle, byteOf(at), "an entry cut at byte %llu", at);
        id = Common::LoadLE32(value + at + 4);
        at += extfs_backup_cpp::kAclLongEntry;
        break;
      default:
        ThrowCorruptedAt(COMMON_LOCATION, "ACL", File::kSingle, byteOf(at), "entry tag 0x%x at byte %llu", static_cast<unsigned int>(tag), at);
    }
    if (room - written < extfs_backup_cpp::kAclXattrEntry) ThrowCorruptedAt(COMMON_LOCATION, "ACL", File::kSingle, byteOf(at), "no room for the entry at byte %llu", at);
    Common::StoreLE16(output + written, tag);
    Common::StoreLE16(output + written + 2, permissions);
    Common::StoreLE32(output + written + 4, id);
    written += extfs_backup_cpp::kAclXattrEntry;
  }
  return written;
}

unsigned long long WriteXAttrValue(unsigned int index, const unsigned char* value, unsigned long long size,
                                   unsigned char* output, unsigned long long room, unsigned long long valueByte) {
  if (extfs_backup_cpp::IsAclIndex(index)) return ConvertAclToXAttr(value, size, output, room, valueByte);
  if (room < size) ThrowCorruptedAt(COMMON_LOCATION, "extended attribute", index, valueByte, "value of %llu bytes for %llu of room", size, room);
  if (size != 0) std::memcpy(output, value, static_cast<std::size_t>(size));
  return size;
}

// --- the object ---

ExtfsBackupObject::ExtfsBackupObject(ExtfsDriver& driver, InodeLink inode, unsigned int flags)
    : m_driver(driver), m_inode(std::move(inode)), m_flags(flags) {
  NextID();
}

ExtfsBackupObject::~ExtfsBackupObject() = default;

void ExtfsBackupObject::NextID() {
  alignment = 1;
  switch (kind) {
    case 0:
      kind = extfs_backup_cpp::kKindAttributes;
      chunkSize = 4;
      return;
    case extfs_backup_cpp::kKindAttributes:
      kind = extfs_backup_cpp::kKindPosix;
      chunkSize = kRecordBufferSize;
      return;
    case extfs_backup_cpp::kKindPosix:
      if (EAPresent()) {
        kind = extfs_backup_cpp::kKindXattr;
        chunkSize = kRecordBufferSize;
        return;
      }
      [[fallthrough]];
    case extfs_backup_cpp::kKindXattr:
      if (m_inode->IsRegular() && m_inode->Size() != 0 && (m_flags & kBackupNoData) == 0) {
        kind = extfs_backup_cpp::kKindWin32;
        chunkSize = kDataBufferSize;
        alignment = m_driver.SectorSize();
        return;
      }
      [[fallthrough]];
    case extfs_backup_cpp::kKindWin32:
      kind = extfs_backup_cpp::kKindTimes;
      chunkSize = 16;
      return;
    case extfs_backup_cpp::kKindTimes:
      kind = extfs_backup_cpp::kKindFlags;
      chunkSize = 4;
      return;
    case extfs_backup_cpp::kKindFlags:
      kind = 0;
      chunkSize = 0;
      return;
    default:
      // A kind the caller asked for, not a byte of the volume.
      ThrowCorrupted(COMMON_LOCATION, "backup stream", kind, "unknown stream kind");
  }
}

bool ExtfsBackupObject::EAPresent() {
  if (m_inode->HasEABlock()) return true;
  unsigned int size = 0;
  const unsigned char* area = m_inode->GetEASpace(size);
  return area != nullptr && size >= 4 && Common::LoadLE32(area) == kExtAttrMagic;
}

void ExtfsBackupObject::SetEAStage(EABackupStage stage) {
  m_eaStage = stage;
  m_eaOffset = 0;
}

unsigned long long ExtfsBackupObject::Read(void* buffer) {
  auto* out = static_cast<unsigned char*>(buffer);
  switch (kind) {
    case extfs_backup_cpp::kKindAttributes:
      Common::StoreLE32(out, m_inode->IsDirectory() ? extfs_backup_cpp::kDirectoryAttribute : 0);
      NextID();
      return 4;
    case extfs_backup_cpp::kKindPosix:
      return BackupPosixAttributes(out);
    case extfs_backup_cpp::kKindXattr:
      return BackupPosixEA(out);
    case extfs_backup_cpp::kKindWin32:
      return BackupData(out);
    case extfs_backup_cpp::kKindTimes:
      Common::StoreLE64(out, static_cast<std::uint64_t>(m_inode->ModificationTime()));
      Common::StoreLE64(out + 8, static_cast<std::uint64_t>(m_inode->CreationTime()));
      NextID();
      return 16;
    case extfs_backup_cpp::kKindFlags:
      Common::StoreLE32(out, m_inode->GetFlags());
      NextID();
      return 4;
    default:
      ThrowCorrupted(COMMON_LOCATION, "backup stream", kind, "unknown stream kind");
  }
}

unsigned long long ExtfsBackupObject::BackupPosixAttributes(unsigned char* out) {
  const std::uint16_t mode = m_inode->GetFileMode();
  const file_type type = ConvertFileMode(mode, m_inode->RecordByte());
  FileSystemDriver::ustring target;
  unsigned long long length = extfs_backup_cpp::kPosixRecordSize;
  if (type == FILE_TYPE_CHAR_DEVICE || type == FILE_TYPE_BLOCK_DEVICE) {
    length = extfs_backup_cpp::kDeviceRecordSize;
  } else if (type == FILE_TYPE_SYMLINK) {
    const std::string* raw = m_inode->GetSymbolicLinkTarget();
    if (raw != nullptr)
      target = ConvertFromFs(reinterpret_cast<const unsigned char*>(raw->data()), static_cast<unsigned long>(raw->size()));
    if (target.size() > extfs_backup_cpp::kMaxLinkChars) target.resize(extfs_backup_cpp::kMaxLinkChars);
    length = 24 + 2 * target.size();
  }
  if (length > chunkSize) {
    NextID();
    return 0;
  }
  Common::StoreLE32(out, static_cast<std::uint32_t>(length));
  Common::StoreLE32(out + 4, static_cast<std::uint32_t>(type));
  Common::StoreLE32(out + 8, m_inode->GetUID());
  Common::StoreLE32(out + 12, m_inode->GetGID());
  Common::StoreLE32(out + 16, mode & 0xFFFu);
  if (length == extfs_backup_cpp::kDeviceRecordSize && type != FILE_TYPE_SYMLINK) {
    Common::StoreLE32(out + 20, m_inode->DeviceMajor());
    Common::StoreLE32(out + 24, m_inode->DeviceMinor());
  } else if (type == FILE_TYPE_SYMLINK) {
    Common::StoreLE16(out + 20, static_cast<std::uint16_t>(target.size()));
    for (std::size_t i = 0; i < target.size(); ++i) Common::StoreLE16(out + 22 + 2 * i, target[i]);
    Common::StoreLE16(out + 22 + 2 * target.size(), 0);
  }
  NextID();
  return length;
}

// --- extended attributes ---

unsigned long long ExtfsBackupObject::BackupPosixEA(unsigned char* out) {
  m_eaFill = 0;
  if (m_eaStage == kStageInInode) {
    unsigned int size = 0;
    const unsigned char* area = m_inode->GetEASpace(size);
    if (area == nullptr || size < 4 || Common::LoadLE32(area) != kExtAttrMagic || m_eaOffset >= size - 4) {
      SetEAStage(kStageBlock);
    } else {
      // The area is the record's tail, after the used inode bytes.
      const unsigned long long record = m_inode->RecordByte();
      const unsigned long long areaByte =
          record == Common::kNoDamageOffset ? record : record + (m_driver.InodeSize() - size) + 4;
      if (!ProcessEASpace(area + 4, size - 4, out, areaByte)) return m_eaFill;
      SetEAStage(kStageBlock);
    }
  }
  if (m_eaStage == kStageBlock) {
    const unsigned long long block = m_inode->GetEABlock();
    if (block == 0) {
      SetEAStage(kStageDone);
    } else {
      if (block < m_driver.FirstDataBlock() || block >= m_driver.BlocksCount()) ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode->Number(), m_inode->RecordByte(), "attribute block %llu outside the volume", block);
      FileSystemDriver::Buffer buffer = m_driver.GetBlockBuffer(block, false);
      const unsigned char* data = buffer.Data();
      if (m_eaOffset == 0) {
        const auto& header = *reinterpret_cast<const ext2_ext_attr_header*>(data);
        if (header.h_magic.get() != kExtAttrMagic || header.h_refcount.get() == 0 || header.h_blocks.get() != 1)
          ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode->Number(), m_driver.BlockByte(block),
                           "attribute block %llu header", block);
        m_eaOffset = kExtAttrHeaderSize;
      }
      if (!ProcessEASpace(data, m_driver.BlockSize(), out, m_driver.BlockByte(block))) return m_eaFill;
      SetEAStage(kStageDone);
    }
  }
  if (m_eaStage == kStageDone) {
    NextID();
  }
  return m_eaFill;
}

bool ExtfsBackupObject::ProcessEASpace(const unsigned char* base, unsigned long long end, unsigned char* out,
                                       unsigned long long baseByte) {
  while (m_eaOffset + kExtAttrEntryHead <= end && !extfs_backup_cpp::EndsList(base + m_eaOffset)) {
    const unsigned char* entry = base + m_eaOffset;
    const auto& head = *reinterpret_cast<const ext2_ext_attr_entry*>(entry);
    const unsigned long long entryEnd = m_eaOffset + extfs_backup_cpp::EntryLength(head.e_name_len);
    if (entryEnd > end) ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode->Number(), m_inode->RecordByte(), "attribute entry at byte %llu cut", m_eaOffset);
    // An empty value is stored with offset 0 by the kernel; its offset is
    // never used, so only values with bytes are placed.
    const unsigned long long valueSize = head.e_value_size.get();
    if (valueSize != 0) {
      const unsigned long long valueOffset = head.e_value_offs.get();
      if (valueOffset < entryEnd || valueOffset > end || valueSize > end - valueOffset) ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode->Number(), m_inode->RecordByte(), "attribute value at byte %llu of %llu bytes", valueOffset, valueSize);
    }
    if (!DoBackupEntry(base, entry, out, baseByte)) return false;
    m_eaOffset = entryEnd;
  }
  m_eaOffset = end;
  return true;
}

bool ExtfsBackupObject::DoBackupEntry(const unsigned char* base, const unsigned char* entry, unsigned char* out,
                                      unsigned long long baseByte) {
  const auto& head = *reinterpret_cast<const ext2_ext_attr_entry*>(entry);
  const unsigned int index = head.e_name_index;
  const std::string name = ComposeXAttrName(index, entry + kExtAttrEntryHead, head.e_name_len);
  const unsigned long long valueSize = head.e_value_size.get();
  const unsigned char* value = valueSize == 0 ? entry : base + head.e_value_offs.get();
  const unsigned long long valueByte =
      baseByte == Common::kNoDamageOffset ? baseByte : baseByte + static_cast<unsigned long long>(value - base);
  const auto inInode = [&](const Common::Error& error) {
    return File::Within(error, "inode", m_inode->Number(), m_inode->RecordByte());
  };
  unsigned long long length = 0;
  try {
    length = CalculateXAttrValueSize(index, value, valueSize, valueByte);
  } catch (const Common::Error& error) {
    throw inInode(error);
  }
  const unsigned long long nameLength = name.size() + 1;
  const unsigned long long need = extfs_backup_cpp::kXattrRecordHead + nameLength + length;
  if (m_eaFill + need > chunkSize) {
    // A record larger than a whole piece asks for a larger buffer rather
    // than being offered the same one again.
    if (m_eaFill == 0) chunkSize = need;
    return false;
  }
  unsigned char* record = out + m_eaFill;
  Common::StoreLE16(record, static_cast<std::uint16_t>(nameLength));
  Common::StoreLE64(record + 2, length);
  std::memcpy(record + extfs_backup_cpp::kXattrRecordHead, name.c_str(), static_cast<std::size_t>(nameLength));
  unsigned char* valueOut = record + extfs_backup_cpp::kXattrRecordHead + nameLength;
  // The record's length was promised from the ACL's size; a walk that gives
  // another length (long and short entries mixed against the usual order)
  // would leave bytes of the record unwritten.
  unsigned long long written = 0;
  try {
    written = WriteXAttrValue(index, value, valueSize, valueOut, length, valueByte);
  } catch (const Common::Error& error) {
    throw inInode(error);
  }
  if (written != length) ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode->Number(), m_inode->RecordByte(), "ACL of another length than its record");
  m_eaFill += need;
  return true;
}

// --- data ---

unsigned long long ExtfsBackupObject::FileBlocks() const {
  const unsigned long long size = static_cast<unsigned long long>(m_inode->Size());
  const unsigned long long b = m_driver.BlockSize();
  return (size + b - 1) / b;
}

unsigned long long ExtfsBackupObject::BackupData(unsigned char* out) {
  const unsigned long long b = m_driver.BlockSize();
  const unsigned long long size = static_cast<unsigned long long>(m_inode->Size());
  const unsigned long long n = FileBlocks();
  const auto bytesTo = [&](unsigned long long block) { return std::min(block * b, size); };

  unsigned char header[kSparseHeaderSize];
  unsigned long long headerLength = 0;
  if (m_dataPosition >= m_runEnd) {
    unsigned long long position = m_dataPosition;
    while (position < n) {
      unsigned long long run = 0;
      if (m_inode->Lookup(position, run) != kNoBlock) break;
      position += run;
    }
    position = std::min(position, n);
    unsigned long long end = position;
    while (end < n) {
      unsigned long long run = 0;
      if (m_inode->Lookup(end, run) == kNoBlock) break;
      end += run;
    }
    end = std::min(end, n);
    m_dataPosition = position;
    m_runEnd = end;

    FileBackup::Win32StreamHeader stream;
    unsigned char encoded[FileBackup::kWin32StreamHeaderSize];
    if (position == 0 && end == n) {
      stream.id = FileBackup::kWin32StreamData;
      stream.size = size;
      stream.EncodeTo(encoded);
      std::memcpy(header, encoded, sizeof encoded);
      headerLength = FileBackup::kWin32StreamHeaderSize;
    } else {
      stream.id = FileBackup::kWin32StreamSparseBlock;
      stream.attributes = FileBackup::kWin32StreamAttributeSparse;
      stream.size = bytesTo(end) - bytesTo(position) + FileBackup::kWin32SparseOffsetSize;
      stream.EncodeTo(encoded);
      std::memcpy(header, encoded, sizeof encoded);
      Common::StoreLE64(header + FileBackup::kWin32StreamHeaderSize, bytesTo(position));
      headerLength = kSparseHeaderSize;
    }
  }

  const unsigned long long start = m_dataPosition;
  const unsigned long long runEnd = std::min(m_runEnd, n);
  const unsigned long long fit = (kDataBufferSize - kSparseHeaderSize) / b;
  unsigned long long position = start;
  while (position < runEnd && position - start < fit) {
    unsigned long long mapped = 0;
    const unsigned long long block = m_inode->Lookup(position, mapped);
    const unsigned long long take = std::min({runEnd - position, mapped, fit - (position - start)});
    unsigned char* at = out + (position - start) * b;
    // The map may have changed between pieces: what is no longer mapped
    // reads as zeros, as the file itself would.
    if (block == kNoBlock)
      std::memset(at, 0, static_cast<std::size_t>(take * b));
    else
      m_driver.ReadBlocksNoCache(at, block, take);
    position += take;
  }
  const unsigned long long data = bytesTo(position) - bytesTo(start);
  if (headerLength != 0) {
    if (data != 0) std::memmove(out + headerLength, out, static_cast<std::size_t>(data));
    std::memcpy(out, header, static_cast<std::size_t>(headerLength));
  }
  m_dataPosition = position;
  if (m_dataPosition >= n) NextID();
  return headerLength + data;
}

}  // namespace extfs
