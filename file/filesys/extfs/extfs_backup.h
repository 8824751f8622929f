#pragma once

// extfs::ExtfsBackupObject: the file-level backup of one inode, pulled piece
// by piece by the framework's backup pump. Kinds in order: 1 attribute word,
// 6 POSIX attributes, 7 extended attributes (when the inode has any), 2 the
// data as a Win32 backup stream (regular files of non-zero size, unless the
// no-data flag is given), 5 times, 8 inode flags; kind 0 ends it.
//
// Extended attributes are read from the in-inode area (after the inode's
// used size) and then from the attribute block; POSIX ACLs are turned from
// their on-disk form into the extended-attribute form (version 2, one 8-byte
// entry each). Every entry and value is checked against its area first.

#include <cstdint>
#include <string>

#include "file/filesys/driver.h"
#include "file/filesys/extfs/extfs_inode.h"

namespace extfs {

// Backup flag: the data (kind 2) is left out.
constexpr unsigned int kBackupNoData = 0x4;

// Name indexes with an ACL value.
constexpr unsigned int kXattrIndexAclAccess = 2;
constexpr unsigned int kXattrIndexAclDefault = 3;

// The prefix of a name index ("user" for any index not known).
const char* GetNameByXattrIndex(unsigned int index);
// The full name: the prefix, then "." and the entry's name, except for the
// two ACL indexes, whose prefix is the whole name.
std::string ComposeXAttrName(unsigned int index, const unsigned char* name, unsigned int length);
// The bytes a value takes in a kind-7 record (ACLs converted). 0x4000D for
// an ACL whose length fits no entry pattern. Damage of these three is
// placed from `valueByte`, the byte of the volume where the value lies,
// when the caller knows it.
unsigned long long CalculateXAttrValueSize(unsigned int index, const unsigned char* value, unsigned long long size,
                                           unsigned long long valueByte = Common::kNoDamageOffset);
// Writes the value for the record; answers the bytes written. 0x4000D when
// it does not fit `room` or an ACL is damaged.
unsigned long long WriteXAttrValue(unsigned int index, const unsigned char* value, unsigned long long size,
                                   unsigned char* output, unsigned long long room,
                                   unsigned long long valueByte = Common::kNoDamageOffset);
// An on-disk ACL (version 1) in the extended-attribute form (version 2);
// answers the bytes written. 0x4000D for a damaged ACL or too little room.
unsigned long long ConvertAclToXAttr(const unsigned char* value, unsigned long long size, unsigned char* output,
                                     unsigned long long room, unsigned long long valueByte = Common::kNoDamageOffset);

class ExtfsBackupObject : public FileSystemDriver::BackupObject {
 public:
  enum EABackupStage : unsigned int { kStageInInode = 0, kStageBlock = 1, kStageDone = 2 };

  // Buffer sizes the pieces ask for.
  static constexpr unsigned long long kRecordBufferSize = 262144;
  static constexpr unsigned long long kSparseHeaderSize = 28;
  static constexpr unsigned long long kDataBufferSize = 262144 + kSparseHeaderSize;

  ExtfsBackupObject(ExtfsDriver& driver, InodeLink inode, unsigned int flags);
  ~ExtfsBackupObject() override;

  unsigned long long Read(void* buffer) override;

 private:
  void NextID();
  bool EAPresent();
  void SetEAStage(EABackupStage stage);
  unsigned long long BackupPosixAttributes(unsigned char* out);
  unsigned long long BackupPosixEA(unsigned char* out);
  unsigned long long BackupData(unsigned char* out);
  // Walks the entries of one area from the current offset; false when one
  // did not fit (the offset stays at it).
  // `baseByte` is the byte of the volume where `base` lies.
  bool ProcessEASpace(const unsigned char* base, unsigned long long end, unsigned char* out,
                      unsigned long long baseByte);
  bool DoBackupEntry(const unsigned char* base, const unsigned char* entry, unsigned char* out,
                     unsigned long long baseByte);
  unsigned long long FileBlocks() const;

  ExtfsDriver& m_driver;
  InodeLink m_inode;
  unsigned int m_flags;
  unsigned long long m_dataPosition = 0;
  unsigned long long m_runEnd = 0;
  EABackupStage m_eaStage = kStageInInode;
  unsigned long long m_eaOffset = 0;
  unsigned long long m_eaFill = 0;
};

}  // namespace extfs
