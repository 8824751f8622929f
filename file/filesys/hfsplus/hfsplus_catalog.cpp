#include "file/filesys/hfsplus/hfsplus_catalog.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace hfsplus {

namespace hfsplus_catalog_cpp { namespace {

[[noreturn]] void ThrowNotFound(unsigned long long location) {
  throw Common::Error(location, File::kNotFound, TEXT_FILE_NOT_FOUND);
}
[[noreturn]] void ThrowCreateError(unsigned long long location) {
  throw Common::Error(location, File::kCreateError, TEXT_FILE_CREATE_ERROR);
}
[[noreturn]] void ThrowDiskFull(unsigned long long location) {
  throw Common::Error(location, File::kDiskFull, TEXT_FILE_DISK_FULL);
}

constexpr std::uint32_t kHardlinkType = 0x686C6E6B;     // "hlnk"
constexpr std::uint32_t kHardlinkCreator = 0x6866732B;  // "hfs+"
constexpr std::uint32_t kCatalogIdsReused = 0x1000;

std::uint16_t TypeOf(const unsigned char* record) { return Common::LoadBE16(record); }
unsigned int ModeTypeOf(const unsigned char* record) {
  return Common::LoadBE16(record + offsetof(tHFSPlusCatalogFile, permissions) + offsetof(tHFSPlusBSDInfo, fileMode)) &
         0xF000u;
}
std::uint32_t SpecialOf(const unsigned char* record) {
  return Common::LoadBE32(record + offsetof(tHFSPlusCatalogFile, permissions) + offsetof(tHFSPlusBSDInfo, special));
}
std::uint32_t IdOf(const unsigned char* record) { return Common::LoadBE32(record + 8); }
bool IsThread(std::uint16_t type) { return type == kFolderThreadRecord || type == kFileThreadRecord; }

// The key part of a variable-length key: 2 + key length, rounded up to even.
std::uint16_t KeyPart(const unsigned char* record) {
  return static_cast<std::uint16_t>((Common::LoadBE16(record) + 3u) & ~1u);
}

AttributeFileCaseSensitiveKey Sensitive(const AttributeFileKey& key) {
  return AttributeFileCaseSensitiveKey(std::span<const unsigned char>(key.Bytes(), key.Size()));
}

bool IsHfsx(const tHFSPlusVolumeHeader& header) { return header.signature[0] == 'H' && header.signature[1] == 'X'; }

} }  // namespace hfsplus_catalog_cpp

// ---- the factory's two trees ----

std::unique_ptr<CatalogFile> SpecialFileWithBTreeFactory::CreateCatalogFile(AllocationFile* allocation,
                                                                            ExtentsOverflowFile* extents) {
  const std::uint16_t nodeSize = ReadNodeSize(m_header->Image().catalogFile.extents.extent[0]);
  return std::make_unique<CatalogFile>(m_driver, m_journal, m_remap, m_header, allocation, extents, nodeSize);
}

std::unique_ptr<AttributesFile> SpecialFileWithBTreeFactory::CreateAttributesFile(AllocationFile* allocation,
                                                                                  ExtentsOverflowFile* extents) {
  if (m_header->Image().attributesFile.logicalSize.Get() == 0) return nullptr;
  const std::uint16_t nodeSize = ReadNodeSize(m_header->Image().attributesFile.extents.extent[0]);
  return std::make_unique<AttributesFile>(m_driver, m_journal, m_remap, m_header, allocation, extents, nodeSize);
}

// ---- CatalogFile ----

CatalogFile::CatalogFile(HFSPlusDriver* driver, HFSPlusJournalBase* journal, HFSPlusReplayItemsMap* remap,
                         HFSPlusVolumeHeader* header, AllocationFile* allocation, ExtentsOverflowFile* extents,
                         std::uint16_t nodeSize)
    : SpecialFileWithBTree(kCatalogFileId, driver, journal, remap, header, allocation, nodeSize, kCacheCapacity,
                           kCatalogKeyMaxBytes, kFileRecordBytes),
      m_extentsFile(extents) {
  if (extents == nullptr) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "no extents file");
  // The map nodes may lie anywhere in the fork: its overflow extents first.
  extents->ExtentsForFile(*this);
  Open();
  if (hfsplus_catalog_cpp::IsHfsx(header->Image())) {
    const unsigned char compare = HeaderRecord().keyCompareType;
    if (compare == kCompareBinary)
      m_binary = true;
    else if (compare != kCompareCaseFolding)
      ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "key compare type 0x%02x", static_cast<unsigned int>(compare));
  }
  LoadBTreeMap();
  driver->SetConsistent(HFSPlusDriver::kCatalogConsistent, true);
}

int CatalogFile::Compare(const CatalogFileKey& a, const CatalogFileKey& b) const {
  if (m_binary) {
    const CatalogFileCaseSensitiveKey x(a), y(b);
    return x < y ? -1 : (y < x ? 1 : 0);
  }
  const CatalogFileCaseInsensitiveKey x(a), y(b);
  return x < y ? -1 : (y < x ? 1 : 0);
}

int CatalogFile::CompareKeys(const unsigned char* a, std::uint16_t aLength, const unsigned char* b,
                             std::uint16_t bLength) const {
  return Compare(CatalogFileKey(std::span<const unsigned char>(a, aLength)),
                 CatalogFileKey(std::span<const unsigned char>(b, bLength)));
}

std::uint16_t CatalogFile::KeyLengthOf(const unsigned char* record) const {
  return static_cast<std::uint16_t>(Common::LoadBE16(record) + 2u);
}

SpecialFileWithBTreeKey CatalogFile::KeyFrom(const unsigned char* record, std::uint16_t recordLength) const {
  return CatalogFileKey(std::span<const unsigned char>(record, recordLength));
}

bool CatalogFile::IsLeafFull(DriverNodeBlock& block) { return static_cast<CatalogFileLeafNode&>(block.AsCatalog()).IsFull(); }
bool CatalogFile::IsIndexFull(DriverNodeBlock& block) {
  return static_cast<CatalogFileIndexNode&>(block.AsCatalog()).IsFull();
}

bool CatalogFile::IsFolderHasChild(const unsigned char* record) {
  return record != nullptr && hfsplus_catalog_cpp::TypeOf(record) == kFolderRecord && Common::LoadBE32(record + 4) != 0;
}

bool CatalogFile::IsHardlink(const unsigned char* record) {
  if (record == nullptr || hfsplus_catalog_cpp::TypeOf(record) != kFileRecord) return false;
  const unsigned int mode = hfsplus_catalog_cpp::ModeTypeOf(record);
  return (mode == 0x8000 || mode == 0) && Common::LoadBE32(record + 48) == hfsplus_catalog_cpp::kHardlinkType &&
         Common::LoadBE32(record + 52) == hfsplus_catalog_cpp::kHardlinkCreator;
}

bool CatalogFile::MayBeHardlink(const unsigned char* record) const {
  if (record == nullptr || hfsplus_catalog_cpp::TypeOf(record) != kFileRecord) return false;
  const unsigned int mode = hfsplus_catalog_cpp::ModeTypeOf(record);
  return mode == 0x8000 || mode == 0xA000;
}

bool CatalogFile::IsSymlink(const unsigned char* record) {
  return record != nullptr && hfsplus_catalog_cpp::TypeOf(record) == kFileRecord && hfsplus_catalog_cpp::ModeTypeOf(record) == 0xA000;
}

bool CatalogFile::IsDeviceNode(const unsigned char* record) {
  if (record == nullptr || hfsplus_catalog_cpp::TypeOf(record) != kFileRecord) return false;
  const unsigned int mode = hfsplus_catalog_cpp::ModeTypeOf(record);
  return mode == 0x2000 || mode == 0x6000 || mode == 0xC000 || mode == 0x1000;
}

const unsigned char* CatalogFile::RecordAt(const RecordPosition& position, CatalogFileKey* key, std::uint16_t* length) {
  Require();
  if (position.IsNone() || position.Node() == 0 || position.Node() >= TotalNodes()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), position.Node(), "a record position past the tree's %u nodes", TotalNodes());
  DriverNodeBlock& block = Node(position.Node());
  if (block.NodeDescriptor()->kind != kLeafNodeKind) ThrowCorrupted(COMMON_LOCATION, NodeKind(), position.Node(), "record %u of a node that is no leaf", static_cast<unsigned int>(position.Index()));
  if (position.Index() >= block.NumRecords()) hfsplus_catalog_cpp::ThrowNotFound(COMMON_LOCATION);
  const unsigned char* record = block.NodeRecord(position.Index());
  const std::uint16_t recordLength = block.NodeRecordLength(position.Index());
  if (recordLength < 2) ThrowCorrupted(COMMON_LOCATION, NodeKind(), position.Node(), "record %u of %u bytes", static_cast<unsigned int>(position.Index()), static_cast<unsigned int>(recordLength));
  const std::uint16_t keyPart = hfsplus_catalog_cpp::KeyPart(record);
  if (keyPart + 2u > recordLength) ThrowCorrupted(COMMON_LOCATION, NodeKind(), position.Node(), "record %u: a key past its %u bytes", static_cast<unsigned int>(position.Index()), static_cast<unsigned int>(recordLength));
  if (key != nullptr) *key = CatalogFileKey(std::span<const unsigned char>(record, recordLength));
  const unsigned char* data = record + keyPart;
  const auto dataLength = static_cast<std::uint16_t>(recordLength - keyPart);
  switch (hfsplus_catalog_cpp::TypeOf(data)) {
    case kFolderRecord:
      if (dataLength < kFolderRecordBytes) ThrowCorrupted(COMMON_LOCATION, NodeKind(), position.Node(), "record %u: a folder record cut short", static_cast<unsigned int>(position.Index()));
      break;
    case kFileRecord:
      if (dataLength < kFileRecordBytes) ThrowCorrupted(COMMON_LOCATION, NodeKind(), position.Node(), "record %u: a file record cut short", static_cast<unsigned int>(position.Index()));
      break;
    case kFolderThreadRecord:
    case kFileThreadRecord: {
      if (dataLength < kThreadHeadBytes) ThrowCorrupted(COMMON_LOCATION, NodeKind(), position.Node(), "record %u: a thread record cut short", static_cast<unsigned int>(position.Index()));
      const unsigned int units = Common::LoadBE16(data + 8);
      if (units > kMaxNameUnits || kThreadHeadBytes + 2u * units > dataLength) ThrowCorrupted(COMMON_LOCATION, NodeKind(), position.Node(), "record %u: a thread name of %u units", static_cast<unsigned int>(position.Index()), units);
      break;
    }
    default:
      ThrowCorrupted(COMMON_LOCATION, NodeKind(), position.Node(), "record %u: record type %u", static_cast<unsigned int>(position.Index()), static_cast<unsigned int>(hfsplus_catalog_cpp::TypeOf(data)));
  }
  if (length != nullptr) *length = dataLength;
  return data;
}

RecordPosition CatalogFile::GetNextFor(const RecordPosition& position) {
  Require();
  if (position.Node() == RecordPosition::kNoNode || position.Index() == RecordPosition::kNoIndex)
    ThrowCorrupted(COMMON_LOCATION, NodeKind(), position.Node(), "a step from no record");
  if (position.Node() == 0 || position.Node() >= TotalNodes()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), position.Node(), "a record position past the tree's %u nodes", TotalNodes());
  DriverNodeBlock& block = Node(position.Node());
  const unsigned int count = block.NumRecords();
  if (position.Index() >= count) return {};
  if (position.Index() + 1u < count) return {position.Node(), static_cast<std::uint16_t>(position.Index() + 1)};
  const std::uint32_t next = block.NextNodeIndex();
  if (next == 0) return {};
  if (next >= TotalNodes() || next == position.Node()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), position.Node(), "next node %u", next);
  DriverNodeBlock& following = Node(next);
  if (following.NodeDescriptor()->kind != kLeafNodeKind || following.NodeDescriptor()->height != 1)
    ThrowCorrupted(COMMON_LOCATION, NodeKind(), next, "a node after leaf %u that is no leaf", static_cast<unsigned int>(position.Node()));
  if (following.NumRecords() == 0) return {};
  return {next, 0};
}

RecordPosition CatalogFile::FindExact(const CatalogFileKey& key) {
  const RecordPosition at = FindPositionByKey(key.Bytes(), static_cast<std::uint16_t>(kCatalogKeyMaxBytes), 1);
  if (at.IsNone()) hfsplus_catalog_cpp::ThrowNotFound(COMMON_LOCATION);
  CatalogFileKey found;
  (void)RecordAt(at, &found);
  if (Compare(found, key) != 0) hfsplus_catalog_cpp::ThrowNotFound(COMMON_LOCATION);
  return at;
}

RecordPosition CatalogFile::FindFirstRecordPositionForParentID(std::uint32_t folderId) {
  Require();
  const CatalogFileKey key(folderId);
  const RecordPosition at = FindPositionByKey(key.Bytes(), static_cast<std::uint16_t>(kCatalogKeyMaxBytes), 1);
  if (at.IsNone()) hfsplus_catalog_cpp::ThrowNotFound(COMMON_LOCATION);
  CatalogFileKey found;
  const unsigned char* data = RecordAt(at, &found);
  if (found.ParentId() != folderId) hfsplus_catalog_cpp::ThrowNotFound(COMMON_LOCATION);
  if (!hfsplus_catalog_cpp::IsThread(hfsplus_catalog_cpp::TypeOf(data))) return at;
  const RecordPosition next = GetNextFor(at);
  if (next.IsNone()) hfsplus_catalog_cpp::ThrowNotFound(COMMON_LOCATION);
  data = RecordAt(next, &found);
  if (found.ParentId() != folderId || hfsplus_catalog_cpp::IsThread(hfsplus_catalog_cpp::TypeOf(data))) hfsplus_catalog_cpp::ThrowNotFound(COMMON_LOCATION);
  return next;
}

RecordPosition CatalogFile::FindRecordPositionByName(const tHFSUniStr255& name, std::uint32_t parentId) {
  Require();
  return FindExact(CatalogFileKey(parentId, name));
}

RecordPosition CatalogFile::FindThreadRecordPositionByFileID(std::uint32_t id) {
  Require();
  return FindExact(CatalogFileKey(id));
}

RecordPosition CatalogFile::FindRecordPositionByFileID(std::uint32_t id) {
  const RecordPosition thread = FindThreadRecordPositionByFileID(id);
  const unsigned char* data = RecordAt(thread);
  if (!hfsplus_catalog_cpp::IsThread(hfsplus_catalog_cpp::TypeOf(data))) hfsplus_catalog_cpp::ThrowNotFound(COMMON_LOCATION);
  const std::uint32_t parent = Common::LoadBE32(data + 4);
  tHFSUniStr255 name{};
  std::memcpy(&name, data + 8, 2u + 2u * Common::LoadBE16(data + 8));
  const RecordPosition at = FindRecordPositionByName(name, parent);
  // A thread that leads to the record of another node is damage, not the
  // node asked for.
  const unsigned char* record = RecordAt(at);
  if ((hfsplus_catalog_cpp::TypeOf(record) != kFolderRecord && hfsplus_catalog_cpp::TypeOf(record) != kFileRecord) || hfsplus_catalog_cpp::IdOf(record) != id)
    ThrowCorrupted(COMMON_LOCATION, "CNID", id, "its thread leads to a record of CNID %u", static_cast<unsigned int>(hfsplus_catalog_cpp::IdOf(record)));
  return at;
}

const unsigned char* CatalogFile::FindByName(const HFSPlusString& name, std::uint32_t parentId) {
  const RecordPosition at = FindRecordPositionByName(name.Record(), parentId);
  const unsigned char* data = RecordAt(at);
  if (hfsplus_catalog_cpp::TypeOf(data) != kFolderRecord && hfsplus_catalog_cpp::TypeOf(data) != kFileRecord) hfsplus_catalog_cpp::ThrowNotFound(COMMON_LOCATION);
  return data;
}

HFSPlusString CatalogFile::StoredNameFor(const HostString& name, std::uint32_t parentId) {
  HFSPlusString own(name);
  HostString older;
  if (!HFSPlusString::OlderDecomposition(name, older)) return own;
  const auto holds = [&](const HFSPlusString& candidate) {
    try {
      (void)FindRecordPositionByName(candidate.Record(), parentId);
      return true;
    } catch (const Common::Error& error) {
      if (error.GetCode() != File::kNotFound) throw;
      return false;
    }
  };
  // A name whose older form passes 255 units cannot be stored in it.
  if (holds(own) || older.size() > kMaxNameUnits) return own;
  HFSPlusString stored(older, HFSPlusString::Form::kAsGiven);
  return holds(stored) ? stored : own;
}

const unsigned char* CatalogFile::FindByFileID(std::uint32_t id) {
  const RecordPosition at = FindRecordPositionByFileID(id);
  const unsigned char* data = RecordAt(at);
  if (hfsplus_catalog_cpp::TypeOf(data) != kFolderRecord && hfsplus_catalog_cpp::TypeOf(data) != kFileRecord) hfsplus_catalog_cpp::ThrowNotFound(COMMON_LOCATION);
  return data;
}

void CatalogFile::GetParentRecord(std::uint32_t id, tHFSPlusCatalogFolder& folder) {
  const unsigned char* data = FindByFileID(id);
  if (hfsplus_catalog_cpp::TypeOf(data) != kFolderRecord) hfsplus_catalog_cpp::ThrowCreateError(COMMON_LOCATION);
  std::memcpy(&folder, data, sizeof folder);
}

std::uint32_t CatalogFile::GetParentIdFor(std::uint32_t id) {
  const unsigned char* data = RecordAt(FindThreadRecordPositionByFileID(id));
  if (!hfsplus_catalog_cpp::IsThread(hfsplus_catalog_cpp::TypeOf(data))) hfsplus_catalog_cpp::ThrowNotFound(COMMON_LOCATION);
  return Common::LoadBE32(data + 4);
}

void CatalogFile::GetNameAndParentIdByFileId(std::uint32_t id, HFSPlusString& name, std::uint32_t& parentId) {
  const unsigned char* data = RecordAt(FindThreadRecordPositionByFileID(id));
  if (hfsplus_catalog_cpp::TypeOf(data) == kFolderThreadRecord) ThrowCorrupted(COMMON_LOCATION, "CNID", id, "a folder's thread where a file's was asked for");
  if (hfsplus_catalog_cpp::TypeOf(data) != kFileThreadRecord) hfsplus_catalog_cpp::ThrowNotFound(COMMON_LOCATION);
  tHFSUniStr255 stored{};
  std::memcpy(&stored, data + 8, 2u + 2u * Common::LoadBE16(data + 8));
  name = HFSPlusString(stored);
  parentId = Common::LoadBE32(data + 4);
}

void CatalogFile::GetVolumeLabel(HFSPlusString& label) {
  const unsigned char* data = RecordAt(FindThreadRecordPositionByFileID(kRootFolderId));
  if (hfsplus_catalog_cpp::TypeOf(data) != kFolderThreadRecord) hfsplus_catalog_cpp::ThrowNotFound(COMMON_LOCATION);
  tHFSUniStr255 stored{};
  std::memcpy(&stored, data + 8, 2u + 2u * Common::LoadBE16(data + 8));
  label = HFSPlusString(stored);
}

std::uint32_t CatalogFile::PrivateDataDirectoryID() {
  HFSPlusString name;
  name.PrivateDataDirName();
  const unsigned char* data = FindByName(name, kRootFolderId);
  if (hfsplus_catalog_cpp::TypeOf(data) != kFolderRecord) ThrowCorrupted(COMMON_LOCATION, "private folder", File::kSingle, "no folder record");
  return hfsplus_catalog_cpp::IdOf(data);
}

const unsigned char* CatalogFile::FindIndirectNodeFileFor(std::uint32_t id) {
  const unsigned char* data = FindByFileID(id);
  if (hfsplus_catalog_cpp::TypeOf(data) != kFileRecord) ThrowCorrupted(COMMON_LOCATION, "CNID", id, "no file record for a hard link's indirect node");
  if (!IsHardlink(data)) hfsplus_catalog_cpp::ThrowNotFound(COMMON_LOCATION);
  // Other writers number their links freely (the Linux kernel's iNode54133078
  // has id 16): the link number names the file, it is not its id.
  const std::uint32_t number = hfsplus_catalog_cpp::SpecialOf(data);
  HFSPlusString name;
  name.IndirectNodeFileName(number);
  const std::uint32_t folder = PrivateDataDirectoryID();
  const unsigned char* node = FindByName(name, folder);
  if (hfsplus_catalog_cpp::TypeOf(node) != kFileRecord) ThrowCorrupted(COMMON_LOCATION, "private folder", File::kSingle, "an indirect node that is no file record");
  return node;
}

void CatalogFile::CheckHardlinkStatus(const HFSPlusString& name, std::uint32_t parentId, HardlinkStatus& status) {
  status = HardlinkStatus();
  const unsigned char* data = FindByName(name, parentId);
  status.isHardlink = IsHardlink(data) ? 1 : 0;
  status.mayBeHardlink = MayBeHardlink(data) ? 1 : 0;
  if (status.isHardlink == 0) return;
  const std::uint32_t id = hfsplus_catalog_cpp::IdOf(data);
  status.indirectNodeFileId = hfsplus_catalog_cpp::IdOf(FindIndirectNodeFileFor(id));
}

std::uint32_t CatalogFile::DefineNextFreeID() {
  RequireWritable();
  HFSPlusVolumeHeader& header = *Header();
  tHFSPlusVolumeHeader& image = header.Image();
  const std::uint32_t next = image.nextCatalogID.Get();
  if (next < kFirstUserId) ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "next CNID %u", static_cast<unsigned int>(next));
  if ((image.attributes.Get() & hfsplus_catalog_cpp::kCatalogIdsReused) == 0) {
    if (next == 0xFFFFFFFF) hfsplus_catalog_cpp::ThrowDiskFull(COMMON_LOCATION);
    image.nextCatalogID.Set(next + 1);
    header.SetDirty();
    return next;
  }
  for (std::uint32_t id = next == 0xFFFFFFFF ? kFirstUserId : next; id != 0xFFFFFFFF; ++id) {
    try {
      (void)FindThreadRecordPositionByFileID(id);
    } catch (const Common::Error& e) {
      if (e.GetCode() != File::kNotFound) throw;
      image.nextCatalogID.Set(id + 1);
      header.SetDirty();
      return id;
    }
  }
  image.nextCatalogID.Set(0xFFFFFFFF);
  header.SetDirty();
  hfsplus_catalog_cpp::ThrowDiskFull(COMMON_LOCATION);
}

void CatalogFile::SaveOverflowExtents() {
  RequireWritable();
  if (Extents().ExtentCount() == 0) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "no extents");
  if (Extents().ExtentCount() <= 8) return;
  m_extentsFile->SaveOverflowExtentsOf(*this);
}

void CatalogFile::SetDirty() {
  m_driver->SetConsistent(HFSPlusDriver::kCatalogConsistent, false);
  m_extentsFile->SetDirty();
  SpecialFileWithBTree::SetDirty();
}

void CatalogFile::Flush() {
  Require();
  // The node cache flushes through here to make room in the middle of a
  // change, after an earlier flush of that change cleared the mark: a
  // changed node must still be written before it gives up its buffer.
  if (!IsDirty() && !HasChangedNodes()) return;
  if (!m_driver->IsReadOnly()) Header()->SetModifyDate();
  SpecialFileWithBTree::Flush();
  m_driver->SetConsistent(HFSPlusDriver::kCatalogConsistent, true);
}

// ---- AttributesFile ----

namespace hfsplus_catalog_cpp { namespace {

// Room for the largest record an empty node takes: the node less its
// descriptor, one record offset and the free-space offset.
std::uint16_t LargestRecordData(std::uint16_t nodeSize) {
  return static_cast<std::uint16_t>(nodeSize - DriverNodeBlock::kDescriptorBytes - 4u);
}

} }  // namespace hfsplus_catalog_cpp

AttributesFile::AttributesFile(HFSPlusDriver* driver, HFSPlusJournalBase* journal, HFSPlusReplayItemsMap* remap,
                               HFSPlusVolumeHeader* header, AllocationFile* allocation, ExtentsOverflowFile* extents,
                               std::uint16_t nodeSize)
    : SpecialFileWithBTree(kAttributesFileId, driver, journal, remap, header, allocation, nodeSize, kCacheCapacity,
                           kAttributeKeyMaxBytes, hfsplus_catalog_cpp::LargestRecordData(nodeSize)),
      m_extentsFile(extents),
      m_value(kMaxInlineBytes, 0),
      m_build(nodeSize, 0) {
  if (extents == nullptr) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "no extents file");
  if (DataFork().totalBlocks.Get() != 0) {
    extents->ExtentsForFile(*this);
    Open();
    LoadBTreeMap();
    m_hasTree = true;
  }
  driver->SetConsistent(HFSPlusDriver::kAttributesConsistent, true);
}

void AttributesFile::RequireTree() const {
  Require();
  if (!m_hasTree) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "no tree");
}

int AttributesFile::CompareKeys(const unsigned char* a, std::uint16_t aLength, const unsigned char* b,
                                std::uint16_t bLength) const {
  const AttributeFileCaseSensitiveKey x(std::span<const unsigned char>(a, aLength));
  const AttributeFileCaseSensitiveKey y(std::span<const unsigned char>(b, bLength));
  return x < y ? -1 : (y < x ? 1 : 0);
}

std::uint16_t AttributesFile::KeyLengthOf(const unsigned char* record) const {
  return static_cast<std::uint16_t>(Common::LoadBE16(record) + 2u);
}

SpecialFileWithBTreeKey AttributesFile::KeyFrom(const unsigned char* record, std::uint16_t recordLength) const {
  return AttributeFileKey(std::span<const unsigned char>(record, recordLength));
}

bool AttributesFile::IsLeafFull(DriverNodeBlock& block) {
  return static_cast<AttributesFileLeafNode&>(block.AsAttributes()).IsFull();
}
bool AttributesFile::IsIndexFull(DriverNodeBlock& block) {
  return static_cast<AttributesFileIndexNode&>(block.AsAttributes()).IsFull();
}

std::uint16_t AttributesFile::MakeKey(std::uint32_t fileId, std::uint32_t startBlock, const HFSPlusString& name,
                                      tHFSPlusAttributeKey& key) {
  if (name.Length() > kMaxAttributeNameUnits) ThrowUnsupported(COMMON_LOCATION);
  const AttributeFileKey made(fileId, startBlock, name.Record());
  std::memcpy(&key, made.Bytes(), sizeof key);
  return static_cast<std::uint16_t>(made.Size());
}

AttributesFile::Record AttributesFile::RecordAt(const RecordPosition& position) {
  if (position.IsNone() || position.Node() == 0 || position.Node() >= TotalNodes()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), position.Node(), "a record position past the tree's %u nodes", TotalNodes());
  DriverNodeBlock& block = Node(position.Node());
  if (block.NodeDescriptor()->kind != kLeafNodeKind) ThrowCorrupted(COMMON_LOCATION, NodeKind(), position.Node(), "record %u of a node that is no leaf", static_cast<unsigned int>(position.Index()));
  if (position.Index() >= block.NumRecords()) hfsplus_catalog_cpp::ThrowNotFound(COMMON_LOCATION);
  const unsigned char* record = block.NodeRecord(position.Index());
  const std::uint16_t length = block.NodeRecordLength(position.Index());
  if (length < 2) ThrowCorrupted(COMMON_LOCATION, NodeKind(), position.Node(), "record %u of %u bytes", static_cast<unsigned int>(position.Index()), static_cast<unsigned int>(length));
  const std::uint16_t keyPart = hfsplus_catalog_cpp::KeyPart(record);
  if (keyPart + 4u > length) ThrowCorrupted(COMMON_LOCATION, NodeKind(), position.Node(), "record %u: a key past its %u bytes", static_cast<unsigned int>(position.Index()), static_cast<unsigned int>(length));
  Record r;
  r.key = AttributeFileKey(std::span<const unsigned char>(record, length));
  r.data = record + keyPart;
  r.length = static_cast<std::uint16_t>(length - keyPart);
  r.type = Common::LoadBE32(r.data);
  return r;
}

RecordPosition AttributesFile::FindRecordPosition(std::uint32_t fileId, std::uint32_t startBlock,
                                                  const HFSPlusString& name) {
  RequireTree();
  tHFSPlusAttributeKey key{};
  (void)MakeKey(fileId, startBlock, name, key);
  const RecordPosition at =
      FindPositionByKey(reinterpret_cast<const unsigned char*>(&key), static_cast<std::uint16_t>(sizeof key), 1);
  if (at.IsNone()) return at;
  DriverNodeBlock& block = Node(at.Node());
  if (at.Index() >= block.NumRecords()) return {};
  if (RecordAt(at).key.FileId() != fileId) return {};
  return at;
}

void AttributesFile::GetInlineAttributeDataForFileIdByName(std::uint32_t fileId, const HFSPlusString& name,
                                                           const unsigned char*& data, std::uint32_t& length) {
  data = nullptr;
  length = 0;
  const RecordPosition at = FindRecordPosition(fileId, 0, name);
  if (at.IsNone()) hfsplus_catalog_cpp::ThrowNotFound(COMMON_LOCATION);
  const Record r = RecordAt(at);
  const AttributeFileCaseSensitiveKey wanted(fileId, 0, name.Record());
  if (hfsplus_catalog_cpp::Sensitive(r.key) != wanted) hfsplus_catalog_cpp::ThrowNotFound(COMMON_LOCATION);
  if (r.type != kAttrInlineData) ThrowCorrupted(COMMON_LOCATION, NodeKind(), at.Node(), "CNID %u: attribute record type 0x%x, not inline data", static_cast<unsigned int>(fileId), static_cast<unsigned int>(r.type));
  if (r.length < sizeof(tHFSPlusAttrData)) ThrowCorrupted(COMMON_LOCATION, NodeKind(), at.Node(), "CNID %u: inline data record of %u bytes", static_cast<unsigned int>(fileId), static_cast<unsigned int>(r.length));
  length = Common::LoadBE32(r.data + offsetof(tHFSPlusAttrData, size));
  if (length > kMaxInlineBytes) ThrowCorrupted(COMMON_LOCATION, NodeKind(), at.Node(), "CNID %u: inline data of %u bytes", static_cast<unsigned int>(fileId), static_cast<unsigned int>(length));
  // A length that passes its record would read the node's next records.
  if (sizeof(tHFSPlusAttrData) + length > r.length) ThrowCorrupted(COMMON_LOCATION, NodeKind(), at.Node(), "CNID %u: inline data of %u bytes in a record of %u", static_cast<unsigned int>(fileId), static_cast<unsigned int>(length), static_cast<unsigned int>(r.length));
  std::memcpy(m_value.data(), r.data + sizeof(tHFSPlusAttrData), length);
  data = m_value.data();
}

void AttributesFile::GetAttributeNamesForFileId(std::uint32_t fileId, std::vector<AttributeNameAndTypePair>& list) {
  list.clear();
  const RecordPosition first = FindRecordPosition(fileId, 0, HFSPlusString());
  if (first.IsNone()) return;
  std::uint32_t node = first.Node();
  unsigned int i = first.Index();
  for (std::uint32_t steps = 0; steps < TotalNodes(); ++steps) {
    const unsigned int count = Node(node).NumRecords();
    for (; i < count; ++i) {
      const Record r = RecordAt({node, static_cast<std::uint16_t>(i)});
      if (r.key.FileId() > fileId) return;
      if (r.key.FileId() < fileId) continue;
      tHFSPlusAttributeKey raw{};
      std::memcpy(&raw, r.key.Bytes(), sizeof raw);
      HostString text;
      HFSPlusString(raw).ConvertTo(text);
      if (list.empty() || list.back().Name() != text) list.emplace_back(r.type, text);
    }
    const std::uint32_t next = Node(node).NextNodeIndex();
    if (next == 0) return;
    if (next >= TotalNodes() || Node(next).NodeDescriptor()->kind != kLeafNodeKind) ThrowCorrupted(COMMON_LOCATION, NodeKind(), next, "not a leaf after leaf %u", node);
    if (Node(next).NumRecords() == 0 || RecordAt({next, 0}).key.FileId() != fileId) return;
    node = next;
    i = 0;
  }
  ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "CNID %u: attribute records longer than the tree's %u nodes", static_cast<unsigned int>(fileId), static_cast<unsigned int>(TotalNodes()));
}

const tHFSPlusForkData* AttributesFile::GetAttributeDataForkForFileIdByName(std::uint32_t fileId,
                                                                            const HFSPlusString& name) {
  const RecordPosition at = FindRecordPosition(fileId, 0, name);
  if (at.IsNone()) hfsplus_catalog_cpp::ThrowNotFound(COMMON_LOCATION);
  const Record r = RecordAt(at);
  if (hfsplus_catalog_cpp::Sensitive(r.key) != AttributeFileCaseSensitiveKey(fileId, 0, name.Record())) hfsplus_catalog_cpp::ThrowNotFound(COMMON_LOCATION);
  if (r.type != kAttrForkData || r.length < sizeof(tHFSPlusAttrForkData)) ThrowCorrupted(COMMON_LOCATION, NodeKind(), at.Node(), "CNID %u: attribute record type 0x%x of %u bytes, not fork data", static_cast<unsigned int>(fileId), static_cast<unsigned int>(r.type), static_cast<unsigned int>(r.length));
  return reinterpret_cast<const tHFSPlusForkData*>(r.data + offsetof(tHFSPlusAttrForkData, theFork));
}

void AttributesFile::GetAttributeDataOverflowExtentsForFileIdByName(std::uint32_t fileId, const HFSPlusString& name,
                                                                    DriverExtentList& list) {
  const tHFSPlusForkData fork = *GetAttributeDataForkForFileIdByName(fileId, name);
  const unsigned int total = fork.totalBlocks.Get();
  if (list.TotalBlocks() == total) return;
  unsigned long long inRecord = 0;
  for (const tHFSPlusExtentDescriptor& e : fork.extents.extent)
    if (e.startBlock.Get() != 0 && e.blockCount.Get() != 0) inRecord += e.blockCount.Get();
  if (list.TotalBlocks() != inRecord) ThrowCorrupted(COMMON_LOCATION, "CNID", fileId, "an attribute fork of %u blocks in its record, %u counted", static_cast<unsigned int>(inRecord), list.TotalBlocks());
  unsigned int have = list.TotalBlocks();
  for (std::uint32_t rounds = 0; have < total; ++rounds) {
    if (rounds > HeaderRecord().leafRecords.Get()) ThrowCorrupted(COMMON_LOCATION, "CNID", fileId, "attribute extents for more rounds than the tree's records");
    const RecordPosition at = FindRecordPosition(fileId, have, name);
    if (at.IsNone()) ThrowCorrupted(COMMON_LOCATION, "CNID", fileId, "no attribute extents at block %u of %u", have, total);
    const Record r = RecordAt(at);
    if (hfsplus_catalog_cpp::Sensitive(r.key) != AttributeFileCaseSensitiveKey(fileId, have, name.Record())) ThrowCorrupted(COMMON_LOCATION, NodeKind(), at.Node(), "CNID %u: attribute extents found under another key", static_cast<unsigned int>(fileId));
    if (r.type != kAttrExtents || r.length < sizeof(tHFSPlusAttrExtents)) ThrowCorrupted(COMMON_LOCATION, NodeKind(), at.Node(), "CNID %u: attribute record type 0x%x of %u bytes, not extents", static_cast<unsigned int>(fileId), static_cast<unsigned int>(r.type), static_cast<unsigned int>(r.length));
    tHFSPlusExtentRecord extents{};
    std::memcpy(&extents, r.data + offsetof(tHFSPlusAttrExtents, extents), sizeof extents);
    DriverExtentList::CheckAgainstVolume(extents.extent, 8, list.TotalBlocks(), Header()->TotalBlocks());
    list.Add(extents.extent, 8);
    // A record of no blocks would be asked for again and again.
    if (list.TotalBlocks() <= have) ThrowCorrupted(COMMON_LOCATION, NodeKind(), at.Node(), "CNID %u: attribute extents of no blocks", static_cast<unsigned int>(fileId));
    have = list.TotalBlocks();
  }
  if (have != total) ThrowCorrupted(COMMON_LOCATION, "CNID", fileId, "attribute extents of %u blocks for a total of %u", have, total);
}

void AttributesFile::AddInlineAttributeDataForFileId(std::uint32_t fileId, const HFSPlusString& name,
                                                     const unsigned char* data, std::uint16_t length) {
  RequireWritable();
  RequireTree();
  if (data == nullptr || length == 0 || length > kMaxInlineBytes) ThrowUnsupported(COMMON_LOCATION);
  tHFSPlusAttributeKey key{};
  const std::uint16_t keyLength = MakeKey(fileId, 0, name, key);
  const unsigned int recordLength = sizeof(tHFSPlusAttrData) + length;
  // The value must fit an empty node together with its key and head.
  if (CalculateBufferSize(keyLength, static_cast<std::uint16_t>(std::min(recordLength, 0xFFFFu))) + 16u >=
          DriverBTree::NodeSize() ||
      recordLength > m_build.size())
    ThrowUnsupported(COMMON_LOCATION);
  std::fill(m_build.begin(), m_build.end(), 0);
  Common::StoreBE32(m_build.data(), kAttrInlineData);
  Common::StoreBE32(m_build.data() + offsetof(tHFSPlusAttrData, size), length);
  std::memcpy(m_build.data() + sizeof(tHFSPlusAttrData), data, length);
  Changing([&] {
    AddRecord(reinterpret_cast<const unsigned char*>(&key), keyLength, m_build.data(),
              static_cast<std::uint16_t>(recordLength), 1);
  });
  SetDirty();
}

void AttributesFile::AddAttributeDataForkForFileId(std::uint32_t fileId, const HFSPlusString& name,
                                                   const tHFSPlusForkData& fork) {
  RequireWritable();
  RequireTree();
  tHFSPlusAttributeKey key{};
  const std::uint16_t keyLength = MakeKey(fileId, 0, name, key);
  tHFSPlusAttrForkData record{};
  record.recordType.Set(kAttrForkData);
  record.theFork = fork;
  Changing([&] {
    AddRecord(reinterpret_cast<const unsigned char*>(&key), keyLength, reinterpret_cast<const unsigned char*>(&record),
              sizeof record, 1);
  });
  SetDirty();
}

void AttributesFile::AddAttributeDataOverflowExtentsForFileId(std::uint32_t fileId, std::uint32_t startBlock,
                                                              const HFSPlusString& name,
                                                              const tHFSPlusExtentRecord& extents) {
  RequireWritable();
  RequireTree();
  tHFSPlusAttributeKey key{};
  const std::uint16_t keyLength = MakeKey(fileId, startBlock, name, key);
  tHFSPlusAttrExtents record{};
  record.recordType.Set(kAttrExtents);
  record.extents = extents;
  Changing([&] {
    AddRecord(reinterpret_cast<const unsigned char*>(&key), keyLength, reinterpret_cast<const unsigned char*>(&record),
              sizeof record, 1);
  });
  SetDirty();
}

void AttributesFile::DeleteAllNamedForksForFileId(std::uint32_t fileId) {
  RequireWritable();
  RequireTree();
  DriverExtentList pending;
  unsigned long long expected = 0;
  std::uint32_t previous = 0;
  bool changed = false;
  const std::uint32_t records = HeaderRecord().leafRecords.Get();
  Changing([&] {
    // Each round takes the file's lowest record (in key order, so a fork's
    // extent records follow its fork record) and deletes it; the tree loses
    // one record a round.
    for (std::uint32_t rounds = 0;; ++rounds) {
      if (rounds > records) ThrowCorrupted(COMMON_LOCATION, "CNID", fileId, "attribute records for more rounds than the tree's %u records", static_cast<unsigned int>(records));
      const RecordPosition at = FindRecordPosition(fileId, 0, HFSPlusString());
      if (at.IsNone()) break;
      const Record r = RecordAt(at);
      switch (r.type) {
        case kAttrForkData: {
          if (r.length < sizeof(tHFSPlusAttrForkData)) ThrowCorrupted(COMMON_LOCATION, NodeKind(), at.Node(), "CNID %u: fork data record of %u bytes", static_cast<unsigned int>(fileId), static_cast<unsigned int>(r.length));
          if (pending.ExtentCount() != 0) Allocation().Free(pending);
          pending.Clear();
          tHFSPlusForkData fork{};
          std::memcpy(&fork, r.data + offsetof(tHFSPlusAttrForkData, theFork), sizeof fork);
          expected = fork.totalBlocks.Get();
          DriverExtentList::CheckAgainstVolume(fork.extents.extent, 8, 0, Header()->TotalBlocks());
          pending.Add(fork.extents.extent, 8);
          if (pending.TotalBlocks() > expected) ThrowCorrupted(COMMON_LOCATION, "CNID", fileId, "attribute extents of %u blocks past the fork's %llu", pending.TotalBlocks(), expected);
          break;
        }
        case kAttrExtents: {
          if (previous != kAttrForkData && previous != kAttrExtents) ThrowCorrupted(COMMON_LOCATION, NodeKind(), at.Node(), "CNID %u: attribute extents without a fork record", static_cast<unsigned int>(fileId));
          if (r.length < sizeof(tHFSPlusAttrExtents) || r.key.StartBlock() != pending.TotalBlocks())
            ThrowCorrupted(COMMON_LOCATION, NodeKind(), at.Node(), "CNID %u: attribute extents of %u bytes at block %u, wanted %u", static_cast<unsigned int>(fileId), static_cast<unsigned int>(r.length), static_cast<unsigned int>(r.key.StartBlock()), pending.TotalBlocks());
          tHFSPlusExtentRecord extents{};
          std::memcpy(&extents, r.data + offsetof(tHFSPlusAttrExtents, extents), sizeof extents);
          DriverExtentList::CheckAgainstVolume(extents.extent, 8, pending.TotalBlocks(), Header()->TotalBlocks());
          pending.Add(extents.extent, 8);
          if (pending.TotalBlocks() > expected) ThrowCorrupted(COMMON_LOCATION, "CNID", fileId, "attribute extents of %u blocks past the fork's %llu", pending.TotalBlocks(), expected);
          break;
        }
        case kAttrInlineData:
          if (pending.ExtentCount() != 0) Allocation().Free(pending);
          pending.Clear();
          expected = 0;
          break;
        default:
          ThrowCorrupted(COMMON_LOCATION, NodeKind(), at.Node(), "CNID %u: attribute record type 0x%x", static_cast<unsigned int>(fileId), static_cast<unsigned int>(r.type));
      }
      tHFSPlusAttributeKey key{};
      std::memcpy(&key, r.key.Bytes(), sizeof key);
      DeleteRecord(reinterpret_cast<const unsigned char*>(&key), static_cast<std::uint16_t>(sizeof key), at);
      previous = r.type;
      if (!changed) SetDirty();
      changed = true;
    }
    if (pending.ExtentCount() != 0) Allocation().Free(pending);
  });
  if (changed) SetDirty();
}

void AttributesFile::SaveOverflowExtents() {
  RequireWritable();
  if (Extents().ExtentCount() <= 8) return;
  m_extentsFile->SaveOverflowExtentsOf(*this);
}

void AttributesFile::SetDirty() {
  m_driver->SetConsistent(HFSPlusDriver::kAttributesConsistent, false);
  m_extentsFile->SetDirty();
  SpecialFileWithBTree::SetDirty();
}

void AttributesFile::Flush() {
  Require();
  // The node cache flushes through here to make room in the middle of a
  // change, after an earlier flush of that change cleared the mark: a
  // changed node must still be written before it gives up its buffer.
  if (!IsDirty() && !HasChangedNodes()) return;
  if (!m_driver->IsReadOnly()) Header()->SetModifyDate();
  SpecialFileWithBTree::Flush();
  m_driver->SetConsistent(HFSPlusDriver::kAttributesConsistent, true);
}

}  // namespace hfsplus
