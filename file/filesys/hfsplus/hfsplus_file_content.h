#pragma once

// The data fork of one open file: read and written through the framework's
// sector cache, grown and shrunk through the allocation file, and at flush
// its changed sectors written and its catalog record and overflow records
// brought up to date. The file's size is always the catalog record's.
//
// Every change checks what it can before it touches anything: a growth
// beyond the volume or its free blocks is refused with 0x40004, and a flush
// secures the overflow tree's nodes before it deletes the old records.

#include <cstdint>
#include <set>

#include "file/filesys/hfsplus/hfsplus_catalog.h"

namespace hfsplus {

class FileContent {
 public:
  static constexpr std::uint16_t kLockedFlag = 0x0001;

  // From the file's catalog record (248 bytes, record type 2).
  FileContent(HFSPlusDriver* driver, const unsigned char* record);
  virtual ~FileContent() = default;
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;

  // The record in place (valid until the next catalog call); 0x4000D when
  // the id's record is no file record.
  const unsigned char* GetRecord();
  unsigned long long Size();
  unsigned long long ResourcesSize();
  std::uint32_t Id() const { return m_id; }
  const DriverExtentList& DataExtents() const { return m_data; }

  SectorArea AreaInSectorsFor(const BlockArea& area) const;
  // From the sector that holds `offset` to the end of its extent.
  SectorArea AreaByOffset(unsigned long long offset, const DriverExtentList& list) const;
  // The sectors of the buffering unit (one block) that holds `offset`.
  SectorArea BufferedAreaFor(unsigned long long offset, const DriverExtentList& list) const;

  void Read(void* buffer, long long offset, unsigned long count, unsigned long& done);
  // `done` counts the bytes already written; the caller sets it to 0.
  void Write(const void* buffer, long long offset, unsigned long count, unsigned long& done);
  void Truncate(long long size);
  unsigned long long GetSector(long long offset);
  // A new array (the caller frees it with delete[]): a 64-bit count, then
  // (offset, length) pairs of 64 bits each.
  unsigned char* GetAllocationMap(long long offset, long long count);
  void Move(const DriverExtentList& from, const DriverExtentList& to);
  void Flush();

  void SetTime(long long modification, long long creation, long long access);
  void SetUnixOwner(unsigned int owner, unsigned int group);
  // Keeps the stored file type: only the permission bits change.
  void SetUnixPermissions(unsigned int mode);
  // The 16 bytes of BSD information; the stored file type and special word
  // (a link count or a device number) stay.
  void SetRawSecurity(const void* data, unsigned int length);
  void SetAccessDate();
  void PrepareForFlush(const SectorArea& area);
  void InternalFlush();

 private:
  void RequireWritable() const;
  tHFSPlusCatalogFile CopyRecord();
  void Store(const tHFSPlusCatalogFile& record);
  // Copies bytes in or out along the fork (null `in` writes zeros).
  unsigned long long Transfer(unsigned char* out, const unsigned char* in, unsigned long long offset,
                              unsigned long long count);

  std::uint32_t m_id;
  DriverExtentList m_data;
  DriverExtentList m_resource;
  HFSPlusDriver* m_driver;
  unsigned long long m_unit;
  bool m_recordChanged = false;
  bool m_dataExtentsChanged = false;
  SectorAreaSet m_areasToFlush;
};

}  // namespace hfsplus
