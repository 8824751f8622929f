#include "file/filesys/hfsplus/hfsplus_backup.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_names.h"

namespace hfsplus {

void ThrowBackupError(unsigned long long location) {
  throw Common::Error(location, File::kBackupError, TEXT_FILE_BACKUP_ERROR);
}

namespace hfsplus_backup_cpp { namespace {

constexpr unsigned int kOwnerOffset = 32;
constexpr unsigned int kGroupOffset = 36;
constexpr unsigned int kModeOffset = 42;
constexpr unsigned int kSpecialOffset = 44;
constexpr unsigned int kCreateDateOffset = 12;
constexpr unsigned int kModifyDateOffset = 16;
constexpr unsigned int kFileIdOffset = 8;
constexpr unsigned int kDataForkOffset = offsetof(tHFSPlusCatalogFile, dataFork);
constexpr unsigned int kResourceForkOffset = offsetof(tHFSPlusCatalogFile, resourceFork);
constexpr unsigned int kTotalBlocksInFork = offsetof(tHFSPlusForkData, totalBlocks);

// Modes that classic writers leave unset ("use the defaults").
constexpr std::uint16_t kDefaultFolderMode = 040755;
constexpr std::uint16_t kDefaultFileMode = 0100644;

std::uint16_t TypeOf(const unsigned char* record) { return Common::LoadBE16(record); }

tHFSPlusForkData ForkAt(const unsigned char* record, unsigned int offset) {
  tHFSPlusForkData fork{};
  std::memcpy(&fork, record + offset, sizeof fork);
  return fork;
}

std::uint32_t ForkBlocks(const unsigned char* record, unsigned int offset) {
  return Common::LoadBE32(record + offset + kTotalBlocksInFork);
}

std::string Utf8Of(const Common::WString& name) { return hfsplus::AttributeNameBytes(name); }

HFSPlusString AttributeName(const Common::WString& name) {
  return HFSPlusString(name, HFSPlusString::Form::kAsGiven);
}

bool HasAttributes(HFSPlusDriver* driver, std::uint32_t id, std::vector<AttributeNameAndTypePair>& list) {
  list.clear();
  if (driver->Attributes() == nullptr) return false;
  driver->Attributes()->GetAttributeNamesForFileId(id, list);
  return !list.empty();
}

struct AlignedBuffer {
  AlignedBuffer(std::size_t bytes, std::size_t align)
      : alignment(std::max<std::size_t>(align, 1)),
        data(static_cast<unsigned char*>(::operator new(bytes, std::align_val_t(alignment)))) {}
  ~AlignedBuffer() { ::operator delete(data, std::align_val_t(alignment)); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  std::size_t alignment;
  unsigned char* data;
};

} }  // namespace hfsplus_backup_cpp

// ---- items ----

HFSPlusBackupAttributes::HFSPlusBackupAttributes(const unsigned char* record, unsigned int) {
  switch (hfsplus_backup_cpp::TypeOf(record)) {
    case kFolderRecord: m_attributes = 0x10; break;
    case kFileRecord: m_attributes = 0; break;
    default: ThrowBackupError(COMMON_LOCATION);
  }
  kind = 1;
  chunkSize = 4;
}

unsigned long long HFSPlusBackupAttributes::Read(void* buffer) {
  Common::StoreLE32(static_cast<unsigned char*>(buffer), m_attributes);
  kind = 0;
  return 4;
}

HFSPlusBackupFileTimes::HFSPlusBackupFileTimes(const unsigned char* record, unsigned int) {
  if (hfsplus_backup_cpp::TypeOf(record) != kFolderRecord && hfsplus_backup_cpp::TypeOf(record) != kFileRecord) ThrowBackupError(COMMON_LOCATION);
  m_modification = HFSPlusDates::GMT(Common::LoadBE32(record + hfsplus_backup_cpp::kModifyDateOffset));
  m_creation = HFSPlusDates::GMT(Common::LoadBE32(record + hfsplus_backup_cpp::kCreateDateOffset));
  kind = 5;
  chunkSize = 16;
}

unsigned long long HFSPlusBackupFileTimes::Read(void* buffer) {
  auto* out = static_cast<unsigned char*>(buffer);
  Common::StoreLE64(out, static_cast<std::uint64_t>(m_modification));
  Common::StoreLE64(out + 8, static_cast<std::uint64_t>(m_creation));
  kind = 0;
  return 16;
}

HFSPlusBackupPosixAttributes::HFSPlusBackupPosixAttributes(const unsigned char* record, unsigned int) {
  std::uint16_t mode = Common::LoadBE16(record + hfsplus_backup_cpp::kModeOffset);
  const unsigned int type = mode & 0xF000u;
  unsigned int code = 0;
  if (hfsplus_backup_cpp::TypeOf(record) == kFolderRecord) {
    if (type == 0) mode = hfsplus_backup_cpp::kDefaultFolderMode;
    else if (type != 0x4000) ThrowBackupError(COMMON_LOCATION);
    code = kDirectory;
  } else if (hfsplus_backup_cpp::TypeOf(record) == kFileRecord) {
    switch (type) {
      case 0: mode = hfsplus_backup_cpp::kDefaultFileMode; code = kRegular; break;
      case 0x8000: code = kRegular; break;
      case 0x2000: code = kCharDevice; break;
      case 0x6000: code = kBlockDevice; break;
      case 0x1000: code = kFifo; break;
      case 0xC000: code = kSocket; break;
      case 0xA000: code = kSymlink; break;
      default: ThrowBackupError(COMMON_LOCATION);
    }
  } else {
    ThrowBackupError(COMMON_LOCATION);
  }
  Common::StoreLE32(m_block + 4, code);
  Common::StoreLE32(m_block + 8, Common::LoadBE32(record + hfsplus_backup_cpp::kOwnerOffset));
  Common::StoreLE32(m_block + 12, Common::LoadBE32(record + hfsplus_backup_cpp::kGroupOffset));
  Common::StoreLE32(m_block + 16, mode);
  SetLength(kBlockBytes);
  kind = 6;
}

void HFSPlusBackupPosixAttributes::SetLength(std::uint32_t length) {
  Common::StoreLE32(m_block, length);
  chunkSize = length;
}

unsigned long long HFSPlusBackupPosixAttributes::Read(void* buffer) {
  std::memcpy(buffer, m_block, kBlockBytes);
  kind = 0;
  return kBlockBytes;
}

HFSPlusBackupDeviceObjectContent::HFSPlusBackupDeviceObjectContent(const unsigned char* record, unsigned int flags)
    : HFSPlusBackupPosixAttributes(record, flags) {
  if (hfsplus_backup_cpp::TypeOf(record) != kFileRecord) ThrowBackupError(COMMON_LOCATION);
  // The device number as the Linux kernel stores it (its own dev_t: 12
  // bits of major number above 20 bits of minor).
  const std::uint32_t special = Common::LoadBE32(record + hfsplus_backup_cpp::kSpecialOffset);
  m_major = special >> 20;
  m_minor = special & 0xFFFFFu;
  SetLength(kBlockBytes + 8);
}

unsigned long long HFSPlusBackupDeviceObjectContent::Read(void* buffer) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::memcpy(out, m_block, kBlockBytes);
  Common::StoreLE32(out + 20, m_major);
  Common::StoreLE32(out + 24, m_minor);
  kind = 0;
  return kBlockBytes + 8;
}

HFSPlusBackupSymlinkTarget::HFSPlusBackupSymlinkTarget(const unsigned char* record, const Common::WString& target,
                                                       unsigned int flags)
    : HFSPlusBackupPosixAttributes(record, flags) {
  if (hfsplus_backup_cpp::TypeOf(record) != kFileRecord) ThrowBackupError(COMMON_LOCATION);
  // A target of up to the path limit in UTF-8 is at most as many UTF-16 units.
  if (target.empty() || target.size() > kMaxSymlinkTargetBytes) ThrowBackupError(COMMON_LOCATION);
  m_target = target;
  m_targetBytes = static_cast<std::uint16_t>(2 * target.size());
  SetLength(kBlockBytes + 4 + m_targetBytes);
}

unsigned long long HFSPlusBackupSymlinkTarget::Read(void* buffer) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::memcpy(out, m_block, kBlockBytes);
  Common::StoreLE16(out + 20, m_targetBytes);
  for (std::size_t i = 0; i < m_target.size(); ++i) Common::StoreLE16(out + 22 + 2 * i, m_target[i]);
  Common::StoreLE16(out + 22 + m_targetBytes, 0);
  kind = 0;
  return kBlockBytes + 4ull + m_targetBytes;
}

HFSPlusBackupPosixExtendedAttributes::HFSPlusBackupPosixExtendedAttributes(const std::string& name,
                                                                           unsigned long long valueLength,
                                                                           unsigned int) {
  if (name.size() >= 128) ThrowBackupError(COMMON_LOCATION);
  m_name = name;
  Common::StoreLE16(m_header, static_cast<std::uint16_t>(name.size() + 1));
  Common::StoreLE64(m_header + 2, valueLength);
  kind = 7;
  chunkSize = kHeaderBytes + name.size() + 1;
}

unsigned long long HFSPlusBackupPosixExtendedAttributes::Read(void* buffer) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::memcpy(out, m_header, kHeaderBytes);
  std::memcpy(out + kHeaderBytes, m_name.data(), m_name.size());
  out[kHeaderBytes + m_name.size()] = 0;
  kind = 0;
  return kHeaderBytes + m_name.size() + 1;
}

HFSPlusBackupFinderInfoContent::HFSPlusBackupFinderInfoContent(const unsigned char* record, unsigned int) {
  if (hfsplus_backup_cpp::TypeOf(record) != kFolderRecord && hfsplus_backup_cpp::TypeOf(record) != kFileRecord) ThrowBackupError(COMMON_LOCATION);
  std::memcpy(m_info, record + kRecordOffset, kBytes);
  kind = 7;
  chunkSize = kBytes;
}

unsigned long long HFSPlusBackupFinderInfoContent::Read(void* buffer) {
  std::memcpy(buffer, m_info, kBytes);
  kind = 0;
  return kBytes;
}

HFSPlusBackupInlineAttributeDataStream::HFSPlusBackupInlineAttributeDataStream(const unsigned char* data,
                                                                               std::uint32_t length) {
  if (length > kMaxInlineAttributeBytes || (length != 0 && data == nullptr)) ThrowBackupError(COMMON_LOCATION);
  chunkSize = length;
  if (length == 0) return;
  m_data.reset(new unsigned char[length]);
  std::memcpy(m_data.get(), data, length);
  kind = 7;
}

unsigned long long HFSPlusBackupInlineAttributeDataStream::Read(void* buffer) {
  if (m_data) std::memcpy(buffer, m_data.get(), static_cast<std::size_t>(chunkSize));
  kind = 0;
  return m_data ? chunkSize : 0;
}

// ---- fork content ----

HFSPlusBackupExtentsArray::HFSPlusBackupExtentsArray(const tHFSPlusForkData& fork, HFSPlusDriver* driver,
                                                     unsigned int flags)
    : m_driver(driver), m_flags(flags) {
  m_totalBlocks = fork.totalBlocks.Get();
  // A preallocated fork (blocks, logical size 0) still has its extents
  // loaded, so that its totals check out and it ends with nothing streamed.
  if (fork.logicalSize.Get() == 0 && m_totalBlocks == 0) {
    chunkSize = 0;
    return;
  }
  m_blockSize = driver->VolumeHeader().blockSize.Get();
  const unsigned int sector = driver->GetSectorSize();
  if (m_blockSize == 0 || sector == 0 || m_blockSize % sector != 0 || kBackupReadBytes % m_blockSize != 0)
    ThrowBackupError(COMMON_LOCATION);
  chunkSize = std::min<unsigned long long>(static_cast<unsigned long long>(m_totalBlocks) * m_blockSize,
                                           kBackupReadBytes);
  alignment = m_blockSize;
  m_logicalSize = fork.logicalSize.Get();
  DriverExtentList::CheckAgainstVolume(fork.extents.extent, 8, 0, driver->VolumeHeader().totalBlocks.Get());
  // Block 0 holds the volume header: a run that starts there is damage, and
  // the list would take it for its end.
  for (const tHFSPlusExtentDescriptor& e : fork.extents.extent) {
    if (e.blockCount.Get() == 0) break;
    if (e.startBlock.Get() == 0) ThrowCorrupted(COMMON_LOCATION, "extent", 0, "of %u blocks", static_cast<unsigned int>(e.blockCount.Get()));
  }
  m_extents.Add(fork.extents.extent, 8);
}

void HFSPlusBackupExtentsArray::Complete(unsigned int streamKind) {
  if (m_extents.TotalBlocks() != m_totalBlocks) ThrowBackupError(COMMON_LOCATION);
  // A size its blocks cannot hold would stream fewer bytes than the record
  // header announces.
  if (m_logicalSize > static_cast<unsigned long long>(m_totalBlocks) * m_blockSize) ThrowCorrupted(COMMON_LOCATION, "fork", File::kSingle, "%llu bytes in %u blocks of %u", static_cast<unsigned long long>(m_logicalSize), static_cast<unsigned int>(m_totalBlocks), static_cast<unsigned int>(m_blockSize));
  if (m_totalBlocks == 0 || m_logicalSize == 0) {
    LeaveOut();
    return;
  }
  kind = streamKind;
}

void HFSPlusBackupExtentsArray::LeaveOut() {
  kind = 0;
  chunkSize = 0;
}

unsigned long long HFSPlusBackupExtentsArray::Read(void* buffer) {
  if (m_blocksRead >= m_extents.TotalBlocks()) {
    kind = 0;
    return 0;
  }
  const BlockArea run = m_extents.ExtractExtentPartByBlockIndex(m_blocksRead);
  // Block 0 holds the volume header: no fork starts there, and the empty
  // area (0, 0) could not be told from it.
  if (run.IsEmpty() || run.First() == 0) ThrowCorrupted(COMMON_LOCATION, "fork", File::kSingle, "a run at block %u", run.First());
  const unsigned long long runBlocks = static_cast<unsigned long long>(run.Last()) - run.First() + 1;
  const unsigned long long k = std::min<unsigned long long>(runBlocks, chunkSize / m_blockSize);
  if (k == 0) ThrowCorrupted(COMMON_LOCATION, "fork", File::kSingle, "a run of %llu blocks read in none", runBlocks);
  const unsigned long long sectorsPerBlock = m_blockSize / m_driver->GetSectorSize();
  m_driver->ReadNoCache(buffer, run.First() * sectorsPerBlock, k * sectorsPerBlock, sectorsPerBlock, 0);
  const unsigned long long done = static_cast<unsigned long long>(m_blocksRead) * m_blockSize;
  const unsigned long long reported = done >= m_logicalSize ? 0 : std::min(k * m_blockSize, m_logicalSize - done);
  m_blocksRead = static_cast<std::uint32_t>(m_blocksRead + k);
  if (m_blocksRead >= m_extents.TotalBlocks()) kind = 0;
  return reported;
}

HFSPlusBackupDataForkExtentsArray::HFSPlusBackupDataForkExtentsArray(const unsigned char* record,
                                                                     HFSPlusDriver* driver, unsigned int flags)
    : HFSPlusBackupExtentsArray(hfsplus_backup_cpp::ForkAt(record, hfsplus_backup_cpp::kDataForkOffset), driver, flags) {
  if (hfsplus_backup_cpp::TypeOf(record) != kFileRecord) ThrowBackupError(COMMON_LOCATION);
  if ((flags & kBackupWithoutDataFork) != 0) {
    LeaveOut();
    return;
  }
  if (NeedsOverflow())
    driver->ExtentsFile().ExtentsForFile(Common::LoadBE32(record + hfsplus_backup_cpp::kFileIdOffset), ExtentsOverflowFile::kDataFork,
                                         m_extents);
  Complete(4);
}

HFSPlusBackupResourceForkExtentsArray::HFSPlusBackupResourceForkExtentsArray(const unsigned char* record,
                                                                             HFSPlusDriver* driver,
                                                                             unsigned int flags)
    : HFSPlusBackupExtentsArray(hfsplus_backup_cpp::ForkAt(record, hfsplus_backup_cpp::kResourceForkOffset), driver, flags) {
  if (hfsplus_backup_cpp::TypeOf(record) != kFileRecord) ThrowBackupError(COMMON_LOCATION);
  if (NeedsOverflow())
    driver->ExtentsFile().ExtentsForFile(Common::LoadBE32(record + hfsplus_backup_cpp::kFileIdOffset),
                                         ExtentsOverflowFile::kResourceFork, m_extents);
  Complete(7);
}

HFSPlusBackupAttributeForkDataExtentsArray::HFSPlusBackupAttributeForkDataExtentsArray(
    std::uint32_t nodeId, const Common::WString& name, const tHFSPlusForkData& fork, HFSPlusDriver* driver,
    unsigned int flags)
    : HFSPlusBackupExtentsArray(fork, driver, flags) {
  if (NeedsOverflow()) {
    if (driver->Attributes() == nullptr) ThrowBackupError(COMMON_LOCATION);
    driver->Attributes()->GetAttributeDataOverflowExtentsForFileIdByName(nodeId, hfsplus_backup_cpp::AttributeName(name), m_extents);
  }
  Complete(7);
}

// ---- nested aggregates ----

HFSPlusBackupFinderInfo::HFSPlusBackupFinderInfo(const unsigned char* record, unsigned int flags) {
  if (hfsplus_backup_cpp::TypeOf(record) != kFolderRecord && hfsplus_backup_cpp::TypeOf(record) != kFileRecord) ThrowBackupError(COMMON_LOCATION);
  Add<HFSPlusBackupPosixExtendedAttributes>(ExtendedAttributeHeaderItem, std::string("com.apple.FinderInfo"),
                                            static_cast<unsigned long long>(HFSPlusBackupFinderInfoContent::kBytes),
                                            flags);
  Add<HFSPlusBackupFinderInfoContent>(FinderInfoItem, record, flags);
}

HFSPlusBackupDataFork::HFSPlusBackupDataFork(const unsigned char* record, HFSPlusDriver* driver, unsigned int flags) {
  if (hfsplus_backup_cpp::TypeOf(record) != kFileRecord) ThrowBackupError(COMMON_LOCATION);
  Add<HFSPlusBackupDataForkExtentsArray>(DataForkItem, record, driver, flags);
}

HFSPlusBackupResourceFork::HFSPlusBackupResourceFork(const unsigned char* record, HFSPlusDriver* driver,
                                                     unsigned int flags) {
  if (hfsplus_backup_cpp::TypeOf(record) != kFileRecord) ThrowBackupError(COMMON_LOCATION);
  Add<HFSPlusBackupPosixExtendedAttributes>(ExtendedAttributeHeaderItem, std::string("com.apple.ResourceFork"),
                                            static_cast<unsigned long long>(
                                                Common::LoadBE64(record + hfsplus_backup_cpp::kResourceForkOffset)),
                                            flags);
  if (hfsplus_backup_cpp::ForkBlocks(record, hfsplus_backup_cpp::kResourceForkOffset) != 0)
    Add<HFSPlusBackupResourceForkExtentsArray>(ResourceForkItem, record, driver, flags);
}

HFSPlusBackupInlineAttributeData::HFSPlusBackupInlineAttributeData(std::uint32_t nodeId, const Common::WString& name,
                                                                   HFSPlusDriver* driver, unsigned int flags) {
  if (driver->Attributes() == nullptr) ThrowBackupError(COMMON_LOCATION);
  const unsigned char* data = nullptr;
  std::uint32_t length = 0;
  driver->Attributes()->GetInlineAttributeDataForFileIdByName(nodeId, hfsplus_backup_cpp::AttributeName(name), data, length);
  // The value points into a node buffer: the item copies it before the next
  // call on the attributes file.
  std::vector<unsigned char> copy;
  if (length != 0 && data != nullptr) copy.assign(data, data + length);
  Add<HFSPlusBackupPosixExtendedAttributes>(ExtendedAttributeHeaderItem, hfsplus_backup_cpp::Utf8Of(name),
                                            static_cast<unsigned long long>(length), flags);
  Add<HFSPlusBackupInlineAttributeDataStream>(InlineAttributeDataItem, copy.empty() ? nullptr : copy.data(),
                                              static_cast<std::uint32_t>(copy.size()));
}

HFSPlusBackupAttributeDataFork::HFSPlusBackupAttributeDataFork(std::uint32_t nodeId, const Common::WString& name,
                                                               HFSPlusDriver* driver, unsigned int flags) {
  if (driver->Attributes() == nullptr) ThrowBackupError(COMMON_LOCATION);
  try {
    const tHFSPlusForkData* found =
        driver->Attributes()->GetAttributeDataForkForFileIdByName(nodeId, hfsplus_backup_cpp::AttributeName(name));
    if (found == nullptr) return;
    tHFSPlusForkData fork{};
    std::memcpy(&fork, found, sizeof fork);
    Add<HFSPlusBackupPosixExtendedAttributes>(ExtendedAttributeHeaderItem, hfsplus_backup_cpp::Utf8Of(name), fork.logicalSize.Get(),
                                              flags);
    Add<HFSPlusBackupAttributeForkDataExtentsArray>(AttributeForkDataItem, nodeId, name, fork, driver, flags);
  } catch (const Common::Error& e) {
    if (e.GetCode() != File::kNotFound) throw;
  }
}

HFSPlusBackupAttributesSequence::HFSPlusBackupAttributesSequence(std::uint32_t nodeId,
                                                                 const std::vector<AttributeNameAndTypePair>& list,
                                                                 HFSPlusDriver* driver, unsigned int flags)
    : HFSPlusBackupObject(list.size()) {
  if (driver->Attributes() == nullptr || list.empty()) ThrowBackupError(COMMON_LOCATION);
  for (const AttributeNameAndTypePair& entry : list) {
    if (entry.Type() == kAttrInlineData)
      Add<HFSPlusBackupInlineAttributeData>(InlineAttributeDataItem, nodeId, entry.Name(), driver, flags);
    else if (entry.Type() == kAttrForkData)
      Add<HFSPlusBackupAttributeDataFork>(AttributeForkDataItem, nodeId, entry.Name(), driver, flags);
    else
      ThrowBackupError(COMMON_LOCATION);
  }
}

// ---- node aggregates ----

template <class Tag, class Allocator>
void HFSPlusBackupObject<Tag, Allocator>::AddAttributesSequence(const unsigned char* record, HFSPlusDriver* driver,
                                                                unsigned int flags) {
  const std::uint32_t id = Common::LoadBE32(record + hfsplus_backup_cpp::kFileIdOffset);
  std::vector<AttributeNameAndTypePair> list;
  if (hfsplus_backup_cpp::HasAttributes(driver, id, list))
    Add<HFSPlusBackupAttributesSequence>(AttributesSequenceItem, id, list, driver, flags);
}

HFSPlusDirectoryBackupObject::HFSPlusDirectoryBackupObject(const unsigned char* record, HFSPlusDriver* driver,
                                                           unsigned int flags) {
  if (hfsplus_backup_cpp::TypeOf(record) != kFolderRecord) ThrowBackupError(COMMON_LOCATION);
  Add<HFSPlusBackupAttributes>(AttributesItem, record, flags);
  Add<HFSPlusBackupPosixAttributes>(PosixAttributesItem, record, flags);
  Add<HFSPlusBackupFileTimes>(FileTimesItem, record, flags);
  Add<HFSPlusBackupFinderInfo>(FinderInfoItem, record, flags);
  AddAttributesSequence(record, driver, flags);
}

HFSPlusFileBackupObject::HFSPlusFileBackupObject(const unsigned char* record, HFSPlusDriver* driver,
                                                 unsigned int flags) {
  if (hfsplus_backup_cpp::TypeOf(record) != kFileRecord) ThrowBackupError(COMMON_LOCATION);
  Add<HFSPlusBackupAttributes>(AttributesItem, record, flags);
  if (hfsplus_backup_cpp::ForkBlocks(record, hfsplus_backup_cpp::kDataForkOffset) != 0) Add<HFSPlusBackupDataFork>(DataForkItem, record, driver, flags);
  Add<HFSPlusBackupPosixAttributes>(PosixAttributesItem, record, flags);
  Add<HFSPlusBackupFileTimes>(FileTimesItem, record, flags);
  Add<HFSPlusBackupFinderInfo>(FinderInfoItem, record, flags);
  if (hfsplus_backup_cpp::ForkBlocks(record, hfsplus_backup_cpp::kResourceForkOffset) != 0)
    Add<HFSPlusBackupResourceFork>(ResourceForkItem, record, driver, flags);
  AddAttributesSequence(record, driver, flags);
}

HFSPlusBackupDeviceObject::HFSPlusBackupDeviceObject(const unsigned char* record, HFSPlusDriver* driver,
                                                     unsigned int flags) {
  if (!CatalogFile::IsDeviceNode(record)) ThrowBackupError(COMMON_LOCATION);
  Add<HFSPlusBackupAttributes>(AttributesItem, record, flags);
  Add<HFSPlusBackupDeviceObjectContent>(DeviceContentItem, record, flags);
  Add<HFSPlusBackupFileTimes>(FileTimesItem, record, flags);
  Add<HFSPlusBackupFinderInfo>(FinderInfoItem, record, flags);
  if (hfsplus_backup_cpp::ForkBlocks(record, hfsplus_backup_cpp::kResourceForkOffset) != 0)
    Add<HFSPlusBackupResourceFork>(ResourceForkItem, record, driver, flags);
  AddAttributesSequence(record, driver, flags);
}

Common::WString ReadSymlinkTarget(const unsigned char* record, HFSPlusDriver* driver) {
  HFSPlusBackupDataForkExtentsArray fork(record, driver, 0);
  if (fork.kind == 0 || fork.chunkSize == 0) ThrowBackupError(COMMON_LOCATION);
  if (fork.LogicalSize() > kMaxSymlinkTargetBytes) ThrowCorrupted(COMMON_LOCATION, "symbolic link", File::kSingle, "a target of %llu bytes", static_cast<unsigned long long>(fork.LogicalSize()));
  hfsplus_backup_cpp::AlignedBuffer buffer(static_cast<std::size_t>(fork.chunkSize), static_cast<std::size_t>(fork.alignment));
  std::string bytes;
  // Every run is read, up to the logical size: a long target may span runs.
  while (fork.kind != 0) {
    const unsigned long long n = fork.Read(buffer.data);
    bytes.append(reinterpret_cast<const char*>(buffer.data), static_cast<std::size_t>(n));
  }
  if (bytes.empty() || bytes.size() > kMaxSymlinkTargetBytes) ThrowCorrupted(COMMON_LOCATION, "symbolic link", File::kSingle, "a target of %zu bytes", bytes.size());
  Common::WString target;
  (void)Common::ConvertFromUtf8(target, bytes.data(), static_cast<unsigned long>(bytes.size()));
  return target;
}

HFSPlusBackupSymlinkObject::HFSPlusBackupSymlinkObject(const unsigned char* record, HFSPlusDriver* driver,
                                                       unsigned int flags) {
  if (!CatalogFile::IsSymlink(record)) ThrowBackupError(COMMON_LOCATION);
  Add<HFSPlusBackupAttributes>(AttributesItem, record, flags);
  const Common::WString target = ReadSymlinkTarget(record, driver);
  Add<HFSPlusBackupSymlinkTarget>(SymlinkTargetItem, record, target, flags);
  Add<HFSPlusBackupFileTimes>(FileTimesItem, record, flags);
  Add<HFSPlusBackupFinderInfo>(FinderInfoItem, record, flags);
  if (hfsplus_backup_cpp::ForkBlocks(record, hfsplus_backup_cpp::kResourceForkOffset) != 0)
    Add<HFSPlusBackupResourceFork>(ResourceForkItem, record, driver, flags);
  AddAttributesSequence(record, driver, flags);
}

// ---- factory ----

FileSystemDriver::BackupObject* HFSPlusBackupObjectFactory::Create(unsigned int id, unsigned int flags) {
  CatalogFile& catalog = m_driver->Catalog();
  unsigned char record[kCatalogRecordCopyBytes] = {};
  auto copy = [&record](const unsigned char* found) {
    std::memset(record, 0, sizeof record);
    const std::size_t bytes =
        hfsplus_backup_cpp::TypeOf(found) == kFolderRecord ? CatalogFile::kFolderRecordBytes : CatalogFile::kFileRecordBytes;
    std::memcpy(record, found, bytes);
  };
  const unsigned char* found = catalog.FindByFileID(id);
  const std::uint16_t type = hfsplus_backup_cpp::TypeOf(found);
  if (type != kFolderRecord && type != kFileRecord) ThrowBackupError(COMMON_LOCATION);
  copy(found);
  if (type == kFolderRecord) return new HFSPlusDirectoryBackupObject(record, m_driver, flags);
  if (CatalogFile::IsHardlink(record)) {
    // The iNode file is found by name in the private data folder; other
    // writers number their links freely.
    copy(catalog.FindIndirectNodeFileFor(id));
    return new HFSPlusFileBackupObject(record, m_driver, flags);
  }
  if (CatalogFile::IsSymlink(record)) return new HFSPlusBackupSymlinkObject(record, m_driver, flags);
  if (CatalogFile::IsDeviceNode(record)) return new HFSPlusBackupDeviceObject(record, m_driver, flags);
  return new HFSPlusFileBackupObject(record, m_driver, flags);
}

}  // namespace hfsplus
