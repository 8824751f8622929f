#pragma once

// The catalog (catalog node id 4) and the attributes file (8) as B-tree
// special files: the catalog's lookups by name, by id through thread
// records, the hard-link, symbolic-link and device conventions and the
// next free id; the attributes file's names, inline values and attribute
// forks with their overflow extents, the three record kinds added, and a
// file's attributes removed with the blocks of its forks.
//
// Record pointers handed out point into a loaded node buffer and stay valid
// only until the next call on the same file.
//
// Order of catalog keys: HFS+ folds case; HFSX orders by the header
// record's key-compare type (0xBC binary, 0xCF folded, anything else is
// damage). Attribute keys are always in binary order.

#include <cstdint>
#include <vector>

#include "file/filesys/hfsplus/hfsplus_btree_file.h"

namespace hfsplus {

class CatalogFile : public SpecialFileWithBTree {
 public:
  static constexpr std::uint32_t kRootFolderId = 2;
  static constexpr std::uint16_t kFolderRecordBytes = 88;
  static constexpr std::uint16_t kFileRecordBytes = 248;
  static constexpr std::uint16_t kThreadHeadBytes = 10;

  struct HardlinkStatus {
    unsigned char isHardlink = 0;
    unsigned char mayBeHardlink = 0;
    std::uint32_t indirectNodeFileId = 0;
  };

  CatalogFile(HFSPlusDriver* driver, HFSPlusJournalBase* journal, HFSPlusReplayItemsMap* remap,
              HFSPlusVolumeHeader* header, AllocationFile* allocation, ExtentsOverflowFile* extents,
              std::uint16_t nodeSize);
  ~CatalogFile() override = default;

  // ---- predicates over record data (type field first) ----
  static bool IsFolderHasChild(const unsigned char* record);
  // "hlnk"/"hfs+" with mode type regular or 0 (the Linux kernel writes 0).
  static bool IsHardlink(const unsigned char* record);
  bool MayBeHardlink(const unsigned char* record) const;
  static bool IsSymlink(const unsigned char* record);
  static bool IsDeviceNode(const unsigned char* record);

  // ---- positions ----
  RecordPosition GetNextFor(const RecordPosition& position);
  RecordPosition FindFirstRecordPositionForParentID(std::uint32_t folderId);
  RecordPosition FindRecordPositionByName(const tHFSUniStr255& name, std::uint32_t parentId);
  RecordPosition FindThreadRecordPositionByFileID(std::uint32_t id);
  RecordPosition FindRecordPositionByFileID(std::uint32_t id);

  // ---- records: the record data after the key ----
  const unsigned char* FindByName(const HFSPlusString& name, std::uint32_t parentId);
  // The catalog name under which a host name's entry is stored in the
  // folder: the volume's own decomposition, or where only that misses and
  // the entry is there in it, the older table's that Linux and xorriso
  // write (HFSPlusString::OlderDecomposition). A name found in neither
  // gives the volume's own form, as a new entry would be made.
  HFSPlusString StoredNameFor(const HostString& name, std::uint32_t parentId);
  const unsigned char* FindByFileID(std::uint32_t id);
  void GetParentRecord(std::uint32_t id, tHFSPlusCatalogFolder& folder);
  std::uint32_t GetParentIdFor(std::uint32_t id);
  void GetNameAndParentIdByFileId(std::uint32_t id, HFSPlusString& name, std::uint32_t& parentId);
  void GetVolumeLabel(HFSPlusString& label);
  std::uint32_t PrivateDataDirectoryID();
  // The indirect node file of a hard link: the file named iNode<n> in the
  // private data folder (its id need not be n).
  const unsigned char* FindIndirectNodeFileFor(std::uint32_t id);
  void CheckHardlinkStatus(const HFSPlusString& name, std::uint32_t parentId, HardlinkStatus& status);

  std::uint32_t DefineNextFreeID();

  // ---- builders (no catalog access; buffers are zero-filled first) ----
  // The object key (8 + 2n bytes) and the thread key (8 bytes).
  static std::uint16_t MakeKey(std::uint32_t parentId, const tHFSUniStr255& name, tHFSPlusCatalogKey& key);
  static std::uint16_t MakeKey(std::uint32_t id, tHFSPlusCatalogKey& key);
  // A thread record (10 + 2n bytes) of type 3 or 4.
  static std::uint16_t MakeRecord(std::uint32_t parentId, const tHFSUniStr255& name, std::uint16_t threadType,
                                  tHFSPlusCatalogThread& thread);
  static std::uint16_t MakeRecord(std::uint32_t id, const tHFSPlusCatalogFolder& parent,
                                  tHFSPlusCatalogFolder& folder);
  static std::uint16_t MakeRecord(std::uint32_t id, const tHFSPlusCatalogFolder& parent, tHFSPlusCatalogFile& file);
  // A symbolic link: `kind` must be "slnk" (0x4000E otherwise).
  static std::uint16_t MakeRecord(std::uint32_t id, std::uint32_t kind, const tHFSPlusCatalogFolder& parent,
                                  tHFSPlusCatalogFile& file);
  // A hard link: `kind` must be "hlnk"; its dates are the root folder's
  // create date.
  std::uint16_t MakeRecord(std::uint32_t id, std::uint32_t kind, std::uint32_t indirectNode,
                           const tHFSPlusCatalogFolder& parent, tHFSPlusCatalogFile& file);

  // ---- changes ----
  // Overwrites the stored record of the id (found through its thread; the
  // stored record must be of the same kind).
  void UpdateRecordFor(std::uint32_t id, const tHFSPlusCatalogFile& file);
  void UpdateRecordFor(std::uint32_t id, const tHFSPlusCatalogFolder& folder);

  void AddFolderAndThreadRecordPair(std::uint32_t id, const HFSPlusString& name, std::uint32_t parentId);
  void AddFolderAndThreadRecordPair(const HFSPlusString& name, std::uint32_t parentId,
                                    const tHFSPlusCatalogFolder& folder);
  void AddFileAndThreadRecordPair(std::uint32_t id, const HFSPlusString& name, std::uint32_t parentId);
  void AddFileAndThreadRecordPair(const HFSPlusString& name, std::uint32_t parentId, const tHFSPlusCatalogFile& file);
  void AddSymlinkAndThreadRecordPair(std::uint32_t id, const HFSPlusString& name, std::uint32_t parentId);
  void AddHardlinkAndThreadRecordPair(std::uint32_t id, const HFSPlusString& name, std::uint32_t indirectNode,
                                      std::uint32_t parentId);
  void DeleteObjectAndThreadRecordPairWithoutVolumeHeaderCorrection(std::uint32_t id, const HFSPlusString& name,
                                                                     std::uint32_t parentId);
  void DeleteFolderAndThreadRecordPair(std::uint32_t id, const HFSPlusString& name, std::uint32_t parentId);
  void DeleteFileAndThreadRecordPair(std::uint32_t id, const HFSPlusString& name, std::uint32_t parentId);

  // Each of these secures, before its first change, the tree nodes and ids
  // that its insertions will need (0x40004 with nothing changed otherwise).
  void CreateFolder(const HFSPlusString& name, std::uint32_t parentId);
  const unsigned char* CreateFile(const HFSPlusString& name, std::uint32_t parentId);
  const unsigned char* CreateSymbolicLink(const HFSPlusString& name, std::uint32_t parentId);
  // The first link to a file moves it into the private data folder (made
  // here when the volume has none) as its indirect node file.
  void CreateHardLink(const HFSPlusString& linkName, std::uint32_t linkParentId, const HFSPlusString& targetName,
                      std::uint32_t targetId, std::uint32_t targetParentId);
  void Move(const HFSPlusString& oldName, std::uint32_t oldParentId, const HFSPlusString& newName,
            std::uint32_t newParentId);
  void MoveFolder(const HFSPlusString& oldName, std::uint32_t oldParentId, const tHFSPlusCatalogFolder& folder,
                  const HFSPlusString& newName, std::uint32_t newParentId);
  void MoveFile(const HFSPlusString& oldName, std::uint32_t oldParentId, const tHFSPlusCatalogFile& file,
                const HFSPlusString& newName, std::uint32_t newParentId);
  void RemoveFolder(const HFSPlusString& name, std::uint32_t parentId);
  void RemoveFile(const HFSPlusString& name, std::uint32_t parentId);
  void RemoveFile(std::uint32_t id);

  // The private data folder's id, or 0 when the volume has none (which then
  // holds nothing).
  std::uint32_t PrivateDataDirectoryIDIfAny();

  // The key and the checked record data at a position inside a leaf
  // (0x40011 past the node's last record, 0x4000D for a damaged record).
  const unsigned char* RecordAt(const RecordPosition& position, CatalogFileKey* key = nullptr,
                                std::uint16_t* length = nullptr);
  bool IsCaseSensitive() const { return m_binary; }

  void SaveOverflowExtents() override;
  void SetDirty() override;
  void Flush() override;

 protected:
  int CompareKeys(const unsigned char* a, std::uint16_t aLength, const unsigned char* b,
                  std::uint16_t bLength) const override;
  std::uint16_t KeyLengthOf(const unsigned char* record) const override;
  SpecialFileWithBTreeKey KeyFrom(const unsigned char* record, std::uint16_t recordLength) const override;
  bool IsLeafFull(DriverNodeBlock& block) override;
  bool IsIndexFull(DriverNodeBlock& block) override;

 private:
  int Compare(const CatalogFileKey& a, const CatalogFileKey& b) const;
  void RequireChangeable() const;
  void Secure(unsigned int changes);
  // Secures what removing the object's record and its thread may take:
  // on a full volume, a removal that moves no index record still works.
  void SecureRemovalOf(std::uint32_t id, const HFSPlusString& name, std::uint32_t parentId);
  // Secures what adding an object's record of `recordLength` bytes under
  // `name` and its thread (for `id`, 0 while it is not known) may take,
  // judged on the tree as it is: a full catalog that cannot grow still
  // takes a pair whose leaves have room.
  void SecurePairFor(const HFSPlusString& name, std::uint32_t parentId, std::uint32_t id,
                     std::uint16_t recordLength);
  // What SecurePairFor secures.
  std::uint32_t NodesForPair(const HFSPlusString& name, std::uint32_t parentId, std::uint32_t id,
                             std::uint16_t recordLength);
  // The same for a move of the pair from the old name to the new one.
  void SecureMoveOf(std::uint32_t id, const HFSPlusString& oldName, std::uint32_t oldParentId,
                    const HFSPlusString& newName, std::uint32_t newParentId, std::uint16_t recordLength);
  // The id DefineNextFreeID will give, 0 when only its search can tell.
  std::uint32_t NextIdIfKnown();
  void AddPair(const HFSPlusString& name, std::uint32_t parentId, const unsigned char* record,
               std::uint16_t recordLength, bool folder);
  // The collected extents of a fork (record plus overflow); a fork whose
  // extents miss its total, or lie past the volume, is damage.
  void CollectFork(std::uint32_t id, const tHFSPlusForkData& fork, unsigned char forkType,
                   DriverExtentList& list);
  void ThrowIfInsideOf(std::uint32_t folderId, std::uint32_t newParentId);
  RecordPosition FindExact(const CatalogFileKey& key);

  ExtentsOverflowFile* m_extentsFile;
  bool m_binary = false;
};

// One attribute of a file: the type of its first record and its name.
class AttributeNameAndTypePair {
 public:
  AttributeNameAndTypePair(std::uint32_t type, HostString name) : m_type(type), m_name(std::move(name)) {}
  virtual ~AttributeNameAndTypePair() = default;
  AttributeNameAndTypePair(const AttributeNameAndTypePair&) = default;
  AttributeNameAndTypePair& operator=(const AttributeNameAndTypePair&) = default;

  std::uint32_t Type() const { return m_type; }
  const HostString& Name() const { return m_name; }

 private:
  std::uint32_t m_type;
  HostString m_name;
};

class AttributesFile : public SpecialFileWithBTree {
 public:
  static constexpr unsigned int kMaxInlineBytes = 32768;

  AttributesFile(HFSPlusDriver* driver, HFSPlusJournalBase* journal, HFSPlusReplayItemsMap* remap,
                 HFSPlusVolumeHeader* header, AllocationFile* allocation, ExtentsOverflowFile* extents,
                 std::uint16_t nodeSize);
  ~AttributesFile() override = default;

  // The whole key length (14 + 2 x name length); 0x4000E for a name of 128
  // units or more.
  static std::uint16_t MakeKey(std::uint32_t fileId, std::uint32_t startBlock, const HFSPlusString& name,
                               tHFSPlusAttributeKey& key);
  // Where the key is or would be among the file's records; no position
  // when that place holds another file's record or lies past a node's end.
  RecordPosition FindRecordPosition(std::uint32_t fileId, std::uint32_t startBlock, const HFSPlusString& name);

  // The value is copied into a buffer of the file, overwritten by the next call.
  void GetInlineAttributeDataForFileIdByName(std::uint32_t fileId, const HFSPlusString& name,
                                             const unsigned char*& data, std::uint32_t& length);
  void GetAttributeNamesForFileId(std::uint32_t fileId, std::vector<AttributeNameAndTypePair>& list);
  const tHFSPlusForkData* GetAttributeDataForkForFileIdByName(std::uint32_t fileId, const HFSPlusString& name);
  // Appends the fork's extents past its record's eight; the list must hold
  // exactly the record's blocks.
  void GetAttributeDataOverflowExtentsForFileIdByName(std::uint32_t fileId, const HFSPlusString& name,
                                                      DriverExtentList& list);

  // A value whose record would not fit an empty node is refused (0x4000E)
  // before anything is built.
  void AddInlineAttributeDataForFileId(std::uint32_t fileId, const HFSPlusString& name, const unsigned char* data,
                                       std::uint16_t length);
  void AddAttributeDataForkForFileId(std::uint32_t fileId, const HFSPlusString& name, const tHFSPlusForkData& fork);
  void AddAttributeDataOverflowExtentsForFileId(std::uint32_t fileId, std::uint32_t startBlock,
                                                const HFSPlusString& name, const tHFSPlusExtentRecord& extents);
  // Removes every attribute record of the file and frees the blocks of its
  // attribute forks, each once.
  void DeleteAllNamedForksForFileId(std::uint32_t fileId);

  bool HasTree() const { return m_hasTree; }

  void SaveOverflowExtents() override;
  void SetDirty() override;
  void Flush() override;

 protected:
  int CompareKeys(const unsigned char* a, std::uint16_t aLength, const unsigned char* b,
                  std::uint16_t bLength) const override;
  std::uint16_t KeyLengthOf(const unsigned char* record) const override;
  SpecialFileWithBTreeKey KeyFrom(const unsigned char* record, std::uint16_t recordLength) const override;
  bool IsLeafFull(DriverNodeBlock& block) override;
  bool IsIndexFull(DriverNodeBlock& block) override;

 private:
  struct Record {
    AttributeFileKey key;
    const unsigned char* data = nullptr;
    std::uint16_t length = 0;
    std::uint32_t type = 0;
  };
  Record RecordAt(const RecordPosition& position);
  void RequireTree() const;

  ExtentsOverflowFile* m_extentsFile;
  bool m_hasTree = false;
  std::vector<unsigned char> m_value;
  std::vector<unsigned char> m_build;
};

}  // namespace hfsplus
