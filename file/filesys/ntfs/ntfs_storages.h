#pragma once

// The keyed storages over the view indexes: object ids ($Extend\$ObjId:$O),
// reparse points ($Extend\$Reparse:$R) and the shared security descriptors
// of $Secure ($SDS with its $SII and $SDH indexes).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "file/filesys/ntfs/ntfs_file_record.h"
#include "file/filesys/ntfs/ntfs_index.h"

namespace ntfs {

class NTFSDriver;

using file_record_t = std::unique_ptr<BaseFileRecordImpl, file_record_eliminator_t>;

// Opens the file of the given name in $Extend; empty when $Extend or the
// name is missing.
file_record_t OpenExtendFile(NTFSDriver& driver, const std::u16string& name);

class ObjIdStorage {
 public:
  explicit ObjIdStorage(NTFSDriver& driver);
  ~ObjIdStorage();
  ObjIdStorage(const ObjIdStorage&) = delete;
  ObjIdStorage& operator=(const ObjIdStorage&) = delete;

  bool Present() const { return m_tree != nullptr; }
  // The reference of the file carrying the id, if the index holds it.
  std::optional<std::uint64_t> Find(const NTFSObjectID& id);
  // Removes the id's entry; an absent id changes nothing.
  void RemoveObjId(const NTFSObjectID& id);

 private:
  file_record_t m_record;
  std::unique_ptr<ObjIdIndex> m_tree;
};

class ReparsePointStorage {
 public:
  explicit ReparsePointStorage(NTFSDriver& driver);
  ~ReparsePointStorage();
  ReparsePointStorage(const ReparsePointStorage&) = delete;
  ReparsePointStorage& operator=(const ReparsePointStorage&) = delete;

  bool Present() const { return m_tree != nullptr; }
  bool Find(std::uint32_t tag, std::uint64_t file);
  // A key already present (Register) or absent (Unregister) changes
  // nothing.
  void Register(std::uint32_t tag, std::uint64_t file);
  void Unregister(std::uint32_t tag, std::uint64_t file);

 private:
  file_record_t m_record;
  std::unique_ptr<ReparseIndex> m_tree;
};

class SecureStorage {
 public:
  static constexpr std::uint64_t kBlock = 0x40000;  // each block has a mirror right after it
  static constexpr std::uint32_t kFirstId = 0x100;

  explicit SecureStorage(NTFSDriver& driver);
  ~SecureStorage();
  SecureStorage(const SecureStorage&) = delete;
  SecureStorage& operator=(const SecureStorage&) = delete;

  // The descriptor stored under the id; 0x40011 when $SII lacks it.
  std::vector<unsigned char> ReadSecurityDescriptor(std::uint32_t id);
  // The id of an equal stored descriptor; 0 for an empty one. A new one is
  // stored in $SDS (with its mirror copy one block on, never across a
  // block's end) under the next id, and entered in $SII and $SDH.
  std::uint32_t WriteSecurityDescriptor(const unsigned char* data, std::uint32_t length);
  static std::uint32_t CountSecurityDescriptorHash(const unsigned char* data, std::uint32_t length);
  std::uint32_t NextId() const { return m_nextId; }

 private:
  // The checked header of an $SII or $SDH entry's data.
  NTFSSecurityDescriptorHeader Located(const IndexIterator& entry) const;
  // Where byte `offset` of $SDS lies on the volume, for the words of damage.
  unsigned long long SdsByte(std::uint64_t offset) const;

  file_record_t m_record;
  attribute_t m_sds;
  std::unique_ptr<SecurityIdIndex> m_sii;
  std::unique_ptr<SecurityHashIndex> m_sdh;
  std::uint32_t m_nextId = kFirstId;
};

}  // namespace ntfs
