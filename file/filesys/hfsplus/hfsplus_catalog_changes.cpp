// The changing side of the catalog: new folders, files, symbolic links and
// hard links with their thread records, moves and removals. Every change
// checks what it can before it touches the tree and secures the nodes and
// ids its insertions need, so a refusal or a full volume leaves the catalog
// as it was; a failure after the first change marks the driver (the volume
// is then never stamped clean).

#include <cstring>

#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_catalog.h"

namespace hfsplus {

namespace hfsplus_catalog_changes_cpp { namespace {

[[noreturn]] void Throw(unsigned long long location, unsigned int code, const unsigned short* text) {
  throw Common::Error(location, code, text);
}
#define HFS_THROW(code, text) hfsplus_catalog_changes_cpp::Throw(COMMON_LOCATION, code, text)

constexpr std::uint32_t kSymlinkType = 0x736C6E6B;      // "slnk"
constexpr std::uint32_t kSymlinkCreator = 0x72686170;   // "rhap"
constexpr std::uint32_t kHardlinkType = 0x686C6E6B;     // "hlnk"
constexpr std::uint32_t kHfsPlusCreator = 0x6866732B;   // "hfs+"
constexpr std::uint16_t kHasFolderCount = 0x0010;       // folder flag: offset 84 counts subfolders
constexpr std::uint16_t kFileThreadFlag = 0x0002;       // file flag: has a thread record
constexpr std::uint16_t kFinderHasBeenInited = 0x0100;  // Finder flag of a hard link
constexpr std::uint32_t kCatalogIdsReused = 0x1000;     // volume attribute: ids past their end restart

std::uint16_t TypeOf(const unsigned char* record) { return Common::LoadBE16(record); }
std::uint32_t IdOf(const unsigned char* record) { return Common::LoadBE32(record + 8); }
const unsigned char* Bytes(const void* p) { return static_cast<const unsigned char*>(p); }

void StampNow(tHFSPlusCatalogFolder& folder) {
  folder.contentModDate.Set(HFSPlusDates::CurrentGMT());
  folder.attributeModDate.Set(HFSPlusDates::CurrentGMT());
}

} }  // namespace hfsplus_catalog_changes_cpp

// ---- builders ----

std::uint16_t CatalogFile::MakeKey(std::uint32_t parentId, const tHFSUniStr255& name, tHFSPlusCatalogKey& key) {
  std::memset(&key, 0, sizeof key);
  const unsigned int n = name.length.Get();
  if (n > kMaxNameUnits) ThrowCorrupted(COMMON_LOCATION, "CNID", parentId, "a name of %u units for a catalog key", n);
  key.keyLength.Set(static_cast<std::uint16_t>(6 + 2 * n));
  key.parentID.Set(parentId);
  std::memcpy(&key.nodeName, &name, 2 + 2 * n);
  return static_cast<std::uint16_t>(8 + 2 * n);
}

std::uint16_t CatalogFile::MakeKey(std::uint32_t id, tHFSPlusCatalogKey& key) {
  std::memset(&key, 0, sizeof key);
  key.keyLength.Set(6);
  key.parentID.Set(id);
  return 8;
}

std::uint16_t CatalogFile::MakeRecord(std::uint32_t parentId, const tHFSUniStr255& name, std::uint16_t threadType,
                                      tHFSPlusCatalogThread& thread) {
  std::memset(&thread, 0, sizeof thread);
  const unsigned int n = name.length.Get();
  if (n > kMaxNameUnits) ThrowCorrupted(COMMON_LOCATION, "CNID", parentId, "a name of %u units for a thread record", n);
  thread.recordType.Set(threadType);
  thread.parentID.Set(parentId);
  std::memcpy(&thread.nodeName, &name, 2 + 2 * n);
  return static_cast<std::uint16_t>(kThreadHeadBytes + 2 * n);
}

std::uint16_t CatalogFile::MakeRecord(std::uint32_t id, const tHFSPlusCatalogFolder& parent,
                                      tHFSPlusCatalogFolder& folder) {
  std::memset(&folder, 0, sizeof folder);
  folder.recordType.Set(kFolderRecord);
  folder.folderID.Set(id);
  folder.createDate.Set(HFSPlusDates::CurrentGMT());
  folder.contentModDate.Set(HFSPlusDates::CurrentGMT());
  folder.attributeModDate.Set(HFSPlusDates::CurrentGMT());
  folder.accessDate.Set(HFSPlusDates::CurrentGMT());
  folder.permissions.ownerID.Set(99);
  folder.permissions.groupID.Set(99);
  folder.permissions.fileMode.Set(0x41ED);
  folder.textEncoding = parent.textEncoding;
  return kFolderRecordBytes;
}

std::uint16_t CatalogFile::MakeRecord(std::uint32_t id, const tHFSPlusCatalogFolder& parent,
                                      tHFSPlusCatalogFile& file) {
  std::memset(&file, 0, sizeof file);
  file.recordType.Set(kFileRecord);
  file.flags.Set(hfsplus_catalog_changes_cpp::kFileThreadFlag);
  file.fileID.Set(id);
  file.createDate.Set(HFSPlusDates::CurrentGMT());
  file.contentModDate.Set(HFSPlusDates::CurrentGMT());
  file.attributeModDate.Set(HFSPlusDates::CurrentGMT());
  file.accessDate.Set(HFSPlusDates::CurrentGMT());
  file.permissions.ownerID.Set(99);
  file.permissions.groupID.Set(99);
  file.permissions.fileMode.Set(0x81A4);
  file.fdCreator.Set(hfsplus_catalog_changes_cpp::kHfsPlusCreator);
  file.textEncoding = parent.textEncoding;
  return kFileRecordBytes;
}

std::uint16_t CatalogFile::MakeRecord(std::uint32_t id, std::uint32_t kind, const tHFSPlusCatalogFolder& parent,
                                      tHFSPlusCatalogFile& file) {
  if (kind != hfsplus_catalog_changes_cpp::kSymlinkType) ThrowUnsupported(COMMON_LOCATION);
  MakeRecord(id, parent, file);
  file.permissions.fileMode.Set(0xA1A4);
  file.fdType.Set(hfsplus_catalog_changes_cpp::kSymlinkType);
  file.fdCreator.Set(hfsplus_catalog_changes_cpp::kSymlinkCreator);
  return kFileRecordBytes;
}

std::uint16_t CatalogFile::MakeRecord(std::uint32_t id, std::uint32_t kind, std::uint32_t indirectNode,
                                      const tHFSPlusCatalogFolder& parent, tHFSPlusCatalogFile& file) {
  if (kind != hfsplus_catalog_changes_cpp::kHardlinkType) ThrowUnsupported(COMMON_LOCATION);
  const unsigned char* root = FindByFileID(kRootFolderId);
  if (hfsplus_catalog_changes_cpp::TypeOf(root) != kFolderRecord) ThrowCorrupted(COMMON_LOCATION, "CNID", kRootFolderId, "no root folder record");
  const std::uint32_t rootCreated = Common::LoadBE32(root + offsetof(tHFSPlusCatalogFolder, createDate));
  std::memset(&file, 0, sizeof file);
  file.recordType.Set(kFileRecord);
  file.flags.Set(hfsplus_catalog_changes_cpp::kFileThreadFlag);
  file.fileID.Set(id);
  file.createDate.Set(rootCreated);
  file.contentModDate.Set(rootCreated);
  file.attributeModDate.Set(rootCreated);
  file.accessDate.Set(rootCreated);
  file.permissions.fileMode.Set(0x8000);
  file.permissions.special.Set(indirectNode);
  file.fdType.Set(hfsplus_catalog_changes_cpp::kHardlinkType);
  file.fdCreator.Set(hfsplus_catalog_changes_cpp::kHfsPlusCreator);
  file.fdFlags.Set(hfsplus_catalog_changes_cpp::kFinderHasBeenInited);
  file.textEncoding = parent.textEncoding;
  return kFileRecordBytes;
}

// ---- record updates ----

void CatalogFile::RequireChangeable() const { RequireWritable(); }

void CatalogFile::UpdateRecordFor(std::uint32_t id, const tHFSPlusCatalogFile& file) {
  RequireChangeable();
  const RecordPosition at = FindRecordPositionByFileID(id);
  std::uint16_t length = 0;
  const unsigned char* stored = RecordAt(at, nullptr, &length);
  if (hfsplus_catalog_changes_cpp::TypeOf(stored) != kFileRecord) ThrowCorrupted(COMMON_LOCATION, "CNID", id, "no file record");
  NoteRecordChangeBegun();
  std::memcpy(const_cast<unsigned char*>(stored), &file, kFileRecordBytes);
  Node(at.Node()).SetAsModified();
  SetDirty();
}

void CatalogFile::UpdateRecordFor(std::uint32_t id, const tHFSPlusCatalogFolder& folder) {
  RequireChangeable();
  const RecordPosition at = FindRecordPositionByFileID(id);
  const unsigned char* stored = RecordAt(at);
  if (hfsplus_catalog_changes_cpp::TypeOf(stored) != kFolderRecord) ThrowCorrupted(COMMON_LOCATION, "CNID", id, "no folder record");
  NoteRecordChangeBegun();
  std::memcpy(const_cast<unsigned char*>(stored), &folder, kFolderRecordBytes);
  Node(at.Node()).SetAsModified();
  SetDirty();
}

// ---- record pairs ----

void CatalogFile::AddPair(const HFSPlusString& name, std::uint32_t parentId, const unsigned char* record,
                          std::uint16_t recordLength, bool folder) {
  tHFSPlusCatalogFolder parent{};
  GetParentRecord(parentId, parent);
  tHFSPlusCatalogKey key{};
  const std::uint16_t keyLength = MakeKey(parentId, name.Record(), key);
  tHFSPlusCatalogKey threadKey{};
  const std::uint16_t threadKeyLength = MakeKey(hfsplus_catalog_changes_cpp::IdOf(record), threadKey);
  tHFSPlusCatalogThread thread{};
  const std::uint16_t threadLength =
      MakeRecord(parentId, name.Record(), folder ? kFolderThreadRecord : kFileThreadRecord, thread);
  Changing([&] {
    AddRecord(hfsplus_catalog_changes_cpp::Bytes(&key), keyLength, record, recordLength, 1);
    AddRecord(hfsplus_catalog_changes_cpp::Bytes(&threadKey), threadKeyLength, hfsplus_catalog_changes_cpp::Bytes(&thread), threadLength, 1);
    parent.valence.Set(parent.valence.Get() + 1);
    if (folder && (parent.flags.Get() & hfsplus_catalog_changes_cpp::kHasFolderCount) != 0) parent.reserved.Set(parent.reserved.Get() + 1);
    hfsplus_catalog_changes_cpp::StampNow(parent);
    UpdateRecordFor(parentId, parent);
  });
  tHFSPlusVolumeHeader& image = Header()->Image();
  if (folder)
    image.folderCount.Set(image.folderCount.Get() + 1);
  else
    image.fileCount.Set(image.fileCount.Get() + 1);
  Header()->SetDirty();
  SetDirty();
}

void CatalogFile::AddFolderAndThreadRecordPair(std::uint32_t id, const HFSPlusString& name, std::uint32_t parentId) {
  RequireChangeable();
  tHFSPlusCatalogFolder parent{};
  GetParentRecord(parentId, parent);
  tHFSPlusCatalogFolder folder{};
  const std::uint16_t length = MakeRecord(id, parent, folder);
  AddPair(name, parentId, hfsplus_catalog_changes_cpp::Bytes(&folder), length, true);
}

void CatalogFile::AddFolderAndThreadRecordPair(const HFSPlusString& name, std::uint32_t parentId,
                                               const tHFSPlusCatalogFolder& folder) {
  RequireChangeable();
  AddPair(name, parentId, hfsplus_catalog_changes_cpp::Bytes(&folder), kFolderRecordBytes, true);
}

void CatalogFile::AddFileAndThreadRecordPair(std::uint32_t id, const HFSPlusString& name, std::uint32_t parentId) {
  RequireChangeable();
  tHFSPlusCatalogFolder parent{};
  GetParentRecord(parentId, parent);
  tHFSPlusCatalogFile file{};
  const std::uint16_t length = MakeRecord(id, parent, file);
  AddPair(name, parentId, hfsplus_catalog_changes_cpp::Bytes(&file), length, false);
}

void CatalogFile::AddFileAndThreadRecordPair(const HFSPlusString& name, std::uint32_t parentId,
                                             const tHFSPlusCatalogFile& file) {
  RequireChangeable();
  AddPair(name, parentId, hfsplus_catalog_changes_cpp::Bytes(&file), kFileRecordBytes, false);
}

void CatalogFile::AddSymlinkAndThreadRecordPair(std::uint32_t id, const HFSPlusString& name, std::uint32_t parentId) {
  RequireChangeable();
  tHFSPlusCatalogFolder parent{};
  GetParentRecord(parentId, parent);
  tHFSPlusCatalogFile file{};
  const std::uint16_t length = MakeRecord(id, hfsplus_catalog_changes_cpp::kSymlinkType, parent, file);
  AddPair(name, parentId, hfsplus_catalog_changes_cpp::Bytes(&file), length, false);
}

void CatalogFile::AddHardlinkAndThreadRecordPair(std::uint32_t id, const HFSPlusString& name,
                                                 std::uint32_t indirectNode, std::uint32_t parentId) {
  RequireChangeable();
  tHFSPlusCatalogFolder parent{};
  GetParentRecord(parentId, parent);
  tHFSPlusCatalogFile file{};
  const std::uint16_t length = MakeRecord(id, hfsplus_catalog_changes_cpp::kHardlinkType, indirectNode, parent, file);
  AddPair(name, parentId, hfsplus_catalog_changes_cpp::Bytes(&file), length, false);
}

void CatalogFile::DeleteObjectAndThreadRecordPairWithoutVolumeHeaderCorrection(std::uint32_t id,
                                                                                const HFSPlusString& name,
                                                                                std::uint32_t parentId) {
  RequireChangeable();
  tHFSPlusCatalogFolder parent{};
  GetParentRecord(parentId, parent);
  auto exact = [&](const tHFSPlusCatalogKey& key) {
    const CatalogFileKey wanted(key);
    const RecordPosition at = FindPositionByKey(wanted.Bytes(), static_cast<std::uint16_t>(kCatalogKeyMaxBytes), 1);
    if (at.IsNone()) ThrowCorrupted(COMMON_LOCATION, "CNID", id, "a catalog record it names is missing");
    CatalogFileKey found;
    try {
      (void)RecordAt(at, &found);
    } catch (const Common::Error& e) {
      if (e.GetCode() == File::kNotFound) ThrowCorrupted(COMMON_LOCATION, "CNID", id, "a catalog record it names is missing");
      throw;
    }
    if (Compare(found, wanted) != 0) ThrowCorrupted(COMMON_LOCATION, "CNID", id, "a catalog record found under another key");
    return at;
  };
  tHFSPlusCatalogKey threadKey{};
  const std::uint16_t threadKeyLength = MakeKey(id, threadKey);
  tHFSPlusCatalogKey key{};
  const std::uint16_t keyLength = MakeKey(parentId, name.Record(), key);
  // Both records must be there before either goes.
  (void)exact(threadKey);
  const RecordPosition object = exact(key);
  const unsigned char* record = RecordAt(object);
  if ((hfsplus_catalog_changes_cpp::TypeOf(record) != kFolderRecord && hfsplus_catalog_changes_cpp::TypeOf(record) != kFileRecord) || hfsplus_catalog_changes_cpp::IdOf(record) != id)
    ThrowCorrupted(COMMON_LOCATION, "CNID", id, "its record names CNID %u", static_cast<unsigned int>(hfsplus_catalog_changes_cpp::IdOf(record)));
  const bool folder = hfsplus_catalog_changes_cpp::TypeOf(record) == kFolderRecord;
  Changing([&] {
    DeleteRecord(hfsplus_catalog_changes_cpp::Bytes(&threadKey), threadKeyLength, exact(threadKey));
    DeleteRecord(hfsplus_catalog_changes_cpp::Bytes(&key), keyLength, exact(key));
    if (parent.valence.Get() != 0) parent.valence.Set(parent.valence.Get() - 1);
    if (folder && (parent.flags.Get() & hfsplus_catalog_changes_cpp::kHasFolderCount) != 0 && parent.reserved.Get() != 0)
      parent.reserved.Set(parent.reserved.Get() - 1);
    hfsplus_catalog_changes_cpp::StampNow(parent);
    UpdateRecordFor(parentId, parent);
  });
  SetDirty();
}

void CatalogFile::DeleteFolderAndThreadRecordPair(std::uint32_t id, const HFSPlusString& name,
                                                  std::uint32_t parentId) {
  DeleteObjectAndThreadRecordPairWithoutVolumeHeaderCorrection(id, name, parentId);
  tHFSPlusVolumeHeader& image = Header()->Image();
  if (image.folderCount.Get() != 0) image.folderCount.Set(image.folderCount.Get() - 1);
  Header()->SetDirty();
  SetDirty();
}

void CatalogFile::DeleteFileAndThreadRecordPair(std::uint32_t id, const HFSPlusString& name, std::uint32_t parentId) {
  DeleteObjectAndThreadRecordPairWithoutVolumeHeaderCorrection(id, name, parentId);
  tHFSPlusVolumeHeader& image = Header()->Image();
  if (image.fileCount.Get() != 0) image.fileCount.Set(image.fileCount.Get() - 1);
  Header()->SetDirty();
  SetDirty();
}

// ---- helpers of the checked operations ----

void CatalogFile::Secure(unsigned int changes) { SecureNodesFor(changes); }

void CatalogFile::SecureRemovalOf(std::uint32_t id, const HFSPlusString& name, std::uint32_t parentId) {
  tHFSPlusCatalogKey threadKey{};
  const std::uint16_t threadKeyLength = MakeKey(id, threadKey);
  tHFSPlusCatalogKey key{};
  const std::uint16_t keyLength = MakeKey(parentId, name.Record(), key);
  auto at = [&](const tHFSPlusCatalogKey& k) {
    const CatalogFileKey wanted(k);
    return FindPositionByKey(wanted.Bytes(), static_cast<std::uint16_t>(kCatalogKeyMaxBytes), 1);
  };
  // In the order the removal takes them: the thread, then the record.
  SecureNodes(NodesForDeletions(hfsplus_catalog_changes_cpp::Bytes(&threadKey), threadKeyLength, at(threadKey),
                                hfsplus_catalog_changes_cpp::Bytes(&key), keyLength, at(key)));
}

std::uint32_t CatalogFile::NextIdIfKnown() {
  const tHFSPlusVolumeHeader& image = Header()->Image();
  if ((image.attributes.Get() & hfsplus_catalog_changes_cpp::kCatalogIdsReused) != 0) return 0;
  const std::uint32_t next = image.nextCatalogID.Get();
  return next < kFirstUserId || next == 0xFFFFFFFF ? 0 : next;
}

void CatalogFile::SecurePairFor(const HFSPlusString& name, std::uint32_t parentId, std::uint32_t id,
                                std::uint16_t recordLength) {
  SecureNodes(NodesForPair(name, parentId, id, recordLength));
}

std::uint32_t CatalogFile::NodesForPair(const HFSPlusString& name, std::uint32_t parentId, std::uint32_t id,
                                        std::uint16_t recordLength) {
  if (id == 0) return WorstCaseNodesFor(2);
  tHFSPlusCatalogKey key{};
  const std::uint16_t keyLength = MakeKey(parentId, name.Record(), key);
  tHFSPlusCatalogKey threadKey{};
  const std::uint16_t threadKeyLength = MakeKey(id, threadKey);
  tHFSPlusCatalogThread thread{};
  const std::uint16_t threadLength = MakeRecord(parentId, name.Record(), kFileThreadRecord, thread);
  // In the order AddPair takes them: the record, then the thread.
  return NodesForInsertions(hfsplus_catalog_changes_cpp::Bytes(&key), keyLength,
                                 CalculateBufferSize(keyLength, recordLength),
                                 hfsplus_catalog_changes_cpp::Bytes(&threadKey), threadKeyLength,
                                 CalculateBufferSize(threadKeyLength, threadLength));
}

void CatalogFile::SecureMoveOf(std::uint32_t id, const HFSPlusString& oldName, std::uint32_t oldParentId,
                               const HFSPlusString& newName, std::uint32_t newParentId, std::uint16_t recordLength) {
  tHFSPlusCatalogKey threadKey{};
  (void)MakeKey(id, threadKey);
  tHFSPlusCatalogKey key{};
  (void)MakeKey(oldParentId, oldName.Record(), key);
  auto past = [&](const tHFSPlusCatalogKey& k) {
    const CatalogFileKey wanted(k);
    const RecordPosition at = FindPositionByKey(wanted.Bytes(), static_cast<std::uint16_t>(kCatalogKeyMaxBytes), 1);
    return !at.IsNone() && at.Node() != 0 && at.Node() < TotalNodes() && at.Index() != 0 &&
           at.Index() + 1u < Node(at.Node()).NumRecords();
  };
  // Removals between their leaves' first and last records take no node,
  // leave every index record as it is and keep every key in the leaf it
  // went to, so the tree as it is judges the insertions: the room the
  // removals give only adds to it. (A leaf's last record gone, the same
  // key, as the thread's always is, may go to the next leaf instead.)
  if (Depth() >= 2 && past(threadKey) && past(key)) {
    SecurePairFor(newName, newParentId, id, recordLength);
    return;
  }
  Secure(4);
}

std::uint32_t CatalogFile::PrivateDataDirectoryIDIfAny() {
  try {
    return PrivateDataDirectoryID();
  } catch (const Common::Error& e) {
    if (e.GetCode() == File::kNotFound) return 0;
    throw;
  }
}

void CatalogFile::CollectFork(std::uint32_t id, const tHFSPlusForkData& fork, unsigned char forkType,
                              DriverExtentList& list) {
  DriverExtentList::CheckAgainstVolume(fork.extents.extent, 8, 0, Header()->TotalBlocks());
  list.Add(fork.extents.extent, 8);
  if (list.TotalBlocks() < fork.totalBlocks.Get()) m_extentsFile->ExtentsForFile(id, forkType, list);
  // Freeing a fork whose extents miss its total would free blocks that may
  // belong to another file, or leave blocks of this one marked used.
  if (list.TotalBlocks() != fork.totalBlocks.Get()) ThrowCorrupted(COMMON_LOCATION, "CNID", id, "fork 0x%02x: extents of %u blocks for a total of %u", static_cast<unsigned int>(forkType), list.TotalBlocks(), static_cast<unsigned int>(fork.totalBlocks.Get()));
}

void CatalogFile::ThrowIfInsideOf(std::uint32_t folderId, std::uint32_t newParentId) {
  // Up from the new parent through the thread records; the walk cannot be
  // longer than the volume has folders.
  const unsigned long long bound = static_cast<unsigned long long>(Header()->Image().folderCount.Get()) + 2;
  std::uint32_t at = newParentId;
  for (unsigned long long steps = 0; at != kRootFolderId; ++steps) {
    if (at == folderId) HFS_THROW(File::kRenameError, TEXT_FILE_RENAME_ERROR);
    if (steps > bound || at < kRootFolderId) ThrowCorrupted(COMMON_LOCATION, "CNID", folderId, "its parents do not lead to the root from folder %u", static_cast<unsigned int>(at));
    at = GetParentIdFor(at);
  }
  if (folderId == kRootFolderId) HFS_THROW(File::kRenameError, TEXT_FILE_RENAME_ERROR);
}

// ---- creating ----

namespace hfsplus_catalog_changes_cpp { namespace {

// Whether the folder holds the name (0x40011 is the one answer that means no).
bool Holds(CatalogFile& catalog, const HFSPlusString& name, std::uint32_t parentId) {
  try {
    (void)catalog.FindRecordPositionByName(name.Record(), parentId);
    return true;
  } catch (const Common::Error& e) {
    if (e.GetCode() == File::kNotFound) return false;
    throw;
  }
}

} }  // namespace hfsplus_catalog_changes_cpp

void CatalogFile::CreateFolder(const HFSPlusString& name, std::uint32_t parentId) {
  RequireChangeable();
  if (hfsplus_catalog_changes_cpp::Holds(*this, name, parentId)) HFS_THROW(File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
  tHFSPlusCatalogFolder parent{};
  GetParentRecord(parentId, parent);
  SecurePairFor(name, parentId, NextIdIfKnown(), kFolderRecordBytes);
  AddFolderAndThreadRecordPair(DefineNextFreeID(), name, parentId);
}

const unsigned char* CatalogFile::CreateFile(const HFSPlusString& name, std::uint32_t parentId) {
  RequireChangeable();
  if (hfsplus_catalog_changes_cpp::Holds(*this, name, parentId)) HFS_THROW(File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
  tHFSPlusCatalogFolder parent{};
  GetParentRecord(parentId, parent);
  SecurePairFor(name, parentId, NextIdIfKnown(), kFileRecordBytes);
  AddFileAndThreadRecordPair(DefineNextFreeID(), name, parentId);
  return FindByName(name, parentId);
}

const unsigned char* CatalogFile::CreateSymbolicLink(const HFSPlusString& name, std::uint32_t parentId) {
  RequireChangeable();
  if (hfsplus_catalog_changes_cpp::Holds(*this, name, parentId)) HFS_THROW(File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
  tHFSPlusCatalogFolder parent{};
  GetParentRecord(parentId, parent);
  SecurePairFor(name, parentId, NextIdIfKnown(), kFileRecordBytes);
  AddSymlinkAndThreadRecordPair(DefineNextFreeID(), name, parentId);
  return FindByName(name, parentId);
}

void CatalogFile::CreateHardLink(const HFSPlusString& linkName, std::uint32_t linkParentId,
                                 const HFSPlusString& targetName, std::uint32_t targetId,
                                 std::uint32_t targetParentId) {
  RequireChangeable();
  if (hfsplus_catalog_changes_cpp::Holds(*this, linkName, linkParentId)) HFS_THROW(File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
  tHFSPlusCatalogFolder linkParent{};
  GetParentRecord(linkParentId, linkParent);
  std::uint32_t privateId = PrivateDataDirectoryIDIfAny();
  if (privateId != 0 && (targetParentId == privateId || linkParentId == privateId))
    HFS_THROW(File::kCreateError, TEXT_FILE_CREATE_ERROR);
  const unsigned char* target = FindByName(targetName, targetParentId);
  if (hfsplus_catalog_changes_cpp::TypeOf(target) != kFileRecord || hfsplus_catalog_changes_cpp::IdOf(target) != targetId) ThrowCorrupted(COMMON_LOCATION, "CNID", targetId, "no file record under its name");

  if (IsHardlink(target)) {
    const std::uint32_t number =
        Common::LoadBE32(target + offsetof(tHFSPlusCatalogFile, permissions) + offsetof(tHFSPlusBSDInfo, special));
    const unsigned char* node = FindIndirectNodeFileFor(targetId);
    tHFSPlusCatalogFile inode{};
    std::memcpy(&inode, node, sizeof inode);
    if (inode.permissions.special.Get() == 0) ThrowCorrupted(COMMON_LOCATION, "CNID", targetId, "a hard link's indirect node without a link number");
    SecurePairFor(linkName, linkParentId, NextIdIfKnown(), kFileRecordBytes);
    AddHardlinkAndThreadRecordPair(DefineNextFreeID(), linkName, number, linkParentId);
    Changing([&] {
      inode.permissions.special.Set(inode.permissions.special.Get() + 1);
      inode.attributeModDate.Set(HFSPlusDates::CurrentGMT());
      UpdateRecordFor(inode.fileID.Get(), inode);
    });
    SetDirty();
    return;
  }
  if (!MayBeHardlink(target)) HFS_THROW(File::kCreateError, TEXT_FILE_CREATE_ERROR);
  tHFSPlusCatalogFile copy{};
  std::memcpy(&copy, target, sizeof copy);

  // The only change that makes the private data folder: its own complete
  // change, before anything of the link, so that the link's changes are
  // judged on the tree with the folder in. What both may take is secured
  // first, so a catalog with no room for the link refuses it before the
  // folder is made; the folder's pair may add a level, so the link's eight
  // changes are counted on the deeper tree.
  if (privateId == 0) {
    // The folder and the link's two records take three ids in turn.
    const std::uint32_t next = NextIdIfKnown();
    if (next != 0 && next > 0xFFFFFFFFu - 3) HFS_THROW(File::kDiskFull, TEXT_FILE_DISK_FULL);
    HFSPlusString privateName;
    privateName.PrivateDataDirName();
    const unsigned long long both =
        static_cast<unsigned long long>(NodesForPair(privateName, kRootFolderId, NextIdIfKnown(), kFolderRecordBytes)) +
        WorstCaseNodesFor(8, 1);
    if (both > 0xFFFFFFFFull) HFS_THROW(File::kDiskFull, TEXT_FILE_DISK_FULL);
    SecureNodes(static_cast<std::uint32_t>(both));
    CreateFolder(privateName, kRootFolderId);
    privateId = PrivateDataDirectoryID();
  }
  HFSPlusString inodeName;
  inodeName.IndirectNodeFileName(targetId);
  if (hfsplus_catalog_changes_cpp::Holds(*this, inodeName, privateId)) HFS_THROW(File::kCreateError, TEXT_FILE_CREATE_ERROR);
  // Two deletions and six insertions (the record pairs and the parents'
  // updates), and both ids, before the target's pair goes.
  Secure(8);
  const std::uint32_t first = DefineNextFreeID();
  const std::uint32_t second = DefineNextFreeID();
  Changing([&] {
    DeleteFileAndThreadRecordPair(targetId, targetName, targetParentId);
    AddFileAndThreadRecordPair(inodeName, privateId, copy);
    AddHardlinkAndThreadRecordPair(first, targetName, targetId, targetParentId);
    AddHardlinkAndThreadRecordPair(second, linkName, targetId, linkParentId);
    copy.permissions.special.Set(2);
    copy.attributeModDate.Set(HFSPlusDates::CurrentGMT());
    UpdateRecordFor(targetId, copy);
  });
  SetDirty();
}

// ---- moving ----

void CatalogFile::Move(const HFSPlusString& oldName, std::uint32_t oldParentId, const HFSPlusString& newName,
                       std::uint32_t newParentId) {
  RequireChangeable();
  const std::uint32_t privateId = PrivateDataDirectoryIDIfAny();
  if (privateId != 0 && (oldParentId == privateId || newParentId == privateId))
    HFS_THROW(File::kRenameError, TEXT_FILE_RENAME_ERROR);
  if (hfsplus_catalog_changes_cpp::Holds(*this, newName, newParentId)) {
    if (oldParentId == newParentId && oldName == newName) return;
    HFS_THROW(File::kRenameError, TEXT_FILE_RENAME_ERROR);
  }
  const unsigned char* record = FindByName(oldName, oldParentId);
  if (hfsplus_catalog_changes_cpp::TypeOf(record) == kFolderRecord) {
    tHFSPlusCatalogFolder folder{};
    std::memcpy(&folder, record, sizeof folder);
    MoveFolder(oldName, oldParentId, folder, newName, newParentId);
  } else if (hfsplus_catalog_changes_cpp::TypeOf(record) == kFileRecord) {
    tHFSPlusCatalogFile file{};
    std::memcpy(&file, record, sizeof file);
    MoveFile(oldName, oldParentId, file, newName, newParentId);
  } else {
    HFS_THROW(File::kRenameError, TEXT_FILE_RENAME_ERROR);
  }
  SetDirty();
}

void CatalogFile::MoveFolder(const HFSPlusString& oldName, std::uint32_t oldParentId,
                             const tHFSPlusCatalogFolder& folder, const HFSPlusString& newName,
                             std::uint32_t newParentId) {
  RequireChangeable();
  if (folder.recordType.Get() != kFolderRecord) HFS_THROW(File::kRenameError, TEXT_FILE_RENAME_ERROR);
  ThrowIfInsideOf(folder.folderID.Get(), newParentId);
  tHFSPlusCatalogFolder parent{};
  GetParentRecord(newParentId, parent);
  SecureMoveOf(folder.folderID.Get(), oldName, oldParentId, newName, newParentId, kFolderRecordBytes);
  Changing([&] {
    DeleteFolderAndThreadRecordPair(folder.folderID.Get(), oldName, oldParentId);
    AddFolderAndThreadRecordPair(newName, newParentId, folder);
  });
}

void CatalogFile::MoveFile(const HFSPlusString& oldName, std::uint32_t oldParentId, const tHFSPlusCatalogFile& file,
                           const HFSPlusString& newName, std::uint32_t newParentId) {
  RequireChangeable();
  if (file.recordType.Get() != kFileRecord) HFS_THROW(File::kRenameError, TEXT_FILE_RENAME_ERROR);
  tHFSPlusCatalogFolder parent{};
  GetParentRecord(newParentId, parent);
  SecureMoveOf(file.fileID.Get(), oldName, oldParentId, newName, newParentId, kFileRecordBytes);
  Changing([&] {
    DeleteFileAndThreadRecordPair(file.fileID.Get(), oldName, oldParentId);
    AddFileAndThreadRecordPair(newName, newParentId, file);
  });
}

// ---- removing ----

void CatalogFile::RemoveFolder(const HFSPlusString& name, std::uint32_t parentId) {
  RequireChangeable();
  const std::uint32_t privateId = PrivateDataDirectoryIDIfAny();
  if (privateId != 0 && parentId == privateId) HFS_THROW(File::kRemoveError, TEXT_FILE_REMOVE_ERROR);
  const unsigned char* record = FindByName(name, parentId);
  if (hfsplus_catalog_changes_cpp::TypeOf(record) != kFolderRecord || IsFolderHasChild(record) || (privateId != 0 && hfsplus_catalog_changes_cpp::IdOf(record) == privateId))
    HFS_THROW(File::kRemoveError, TEXT_FILE_REMOVE_ERROR);
  const std::uint32_t id = hfsplus_catalog_changes_cpp::IdOf(record);
  SecureRemovalOf(id, name, parentId);
  DeleteFolderAndThreadRecordPair(id, name, parentId);
  SetDirty();
}

void CatalogFile::RemoveFile(const HFSPlusString& name, std::uint32_t parentId) {
  RequireChangeable();
  const std::uint32_t privateId = PrivateDataDirectoryIDIfAny();
  if (privateId != 0 && parentId == privateId) HFS_THROW(File::kRemoveError, TEXT_FILE_REMOVE_ERROR);
  const unsigned char* record = FindByName(name, parentId);
  if (hfsplus_catalog_changes_cpp::TypeOf(record) != kFileRecord) HFS_THROW(File::kRemoveError, TEXT_FILE_REMOVE_ERROR);
  tHFSPlusCatalogFile file{};
  std::memcpy(&file, record, sizeof file);
  const std::uint32_t id = file.fileID.Get();
  DriverExtentList data, resource;
  CollectFork(id, file.dataFork, ExtentsOverflowFile::kDataFork, data);
  CollectFork(id, file.resourceFork, ExtentsOverflowFile::kResourceFork, resource);

  // A hard link: its indirect node file, found by name, loses one link; the
  // last link takes it along.
  bool linked = false;
  bool last = false;
  tHFSPlusCatalogFile inode{};
  HFSPlusString inodeName;
  std::uint32_t inodeParent = 0;
  DriverExtentList inodeData, inodeResource;
  if (IsHardlink(hfsplus_catalog_changes_cpp::Bytes(&file))) {
    linked = true;
    std::memcpy(&inode, FindIndirectNodeFileFor(id), sizeof inode);
    if (inode.permissions.special.Get() == 0) ThrowCorrupted(COMMON_LOCATION, "CNID", id, "a hard link's indirect node without a link number");
    GetNameAndParentIdByFileId(inode.fileID.Get(), inodeName, inodeParent);
    if (inodeParent != PrivateDataDirectoryID()) ThrowCorrupted(COMMON_LOCATION, "CNID", id, "a hard link's indirect node outside the private folder");
    last = inode.permissions.special.Get() == 1;
    if (last) {
      CollectFork(inode.fileID.Get(), inode.dataFork, ExtentsOverflowFile::kDataFork, inodeData);
      CollectFork(inode.fileID.Get(), inode.resourceFork, ExtentsOverflowFile::kResourceFork, inodeResource);
    }
  }
  // A hard link's removal changes its indirect node file as well.
  if (linked)
    Secure(4);
  else
    SecureRemovalOf(id, name, parentId);
  Changing([&] {
    if (linked && last) {
      const std::uint32_t k = inode.fileID.Get();
      DeleteFileAndThreadRecordPair(k, inodeName, inodeParent);
      Allocation().Free(inodeData);
      Allocation().Free(inodeResource);
      m_extentsFile->DeleteAllExtentRecordsForFileId(k, ExtentsOverflowFile::kDataFork);
      m_extentsFile->DeleteAllExtentRecordsForFileId(k, ExtentsOverflowFile::kResourceFork);
    } else if (linked) {
      inode.permissions.special.Set(inode.permissions.special.Get() - 1);
      inode.attributeModDate.Set(HFSPlusDates::CurrentGMT());
      UpdateRecordFor(inode.fileID.Get(), inode);
    }
    DeleteFileAndThreadRecordPair(id, name, parentId);
    Allocation().Free(data);
    Allocation().Free(resource);
    m_extentsFile->DeleteAllExtentRecordsForFileId(id, ExtentsOverflowFile::kDataFork);
    m_extentsFile->DeleteAllExtentRecordsForFileId(id, ExtentsOverflowFile::kResourceFork);
  });
  SetDirty();
}

void CatalogFile::RemoveFile(std::uint32_t id) {
  RequireChangeable();
  HFSPlusString name;
  std::uint32_t parentId = 0;
  GetNameAndParentIdByFileId(id, name, parentId);
  RemoveFile(name, parentId);
}

}  // namespace hfsplus
