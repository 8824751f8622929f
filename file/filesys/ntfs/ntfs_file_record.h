#pragma once

// ntfs::BaseFileRecord: an opened NTFS file as its attributes see it. The
// full record (extension records, the attribute list, attribute placement)
// builds on this; attributes use only what is declared here.

#include <cstdint>

#include "resizer/ntfs/ntfs_format.h"

namespace ntfs {

class BaseFileRecord {
 public:
  // The record's ways to change the size or place of an attribute record,
  // handed to every attribute it opens.
  struct private_func_t {
    bool (BaseFileRecord::*AttributeMoveable)(const resizer::NTFSAttrHeader*);
    // False when the record could not give the length now; with `makeRoom`
    // it may first have moved other attributes out, and the caller asks
    // again.
    bool (BaseFileRecord::*ResizeAttributeRecord)(resizer::NTFSAttrHeader*, std::uint32_t newLength, bool makeRoom);
    bool (BaseFileRecord::*Extend)(const resizer::NTFSAttrHeader*, std::uint32_t count);
  };

  virtual ~BaseFileRecord() = default;

  // The largest attribute record this record can hold.
  virtual std::uint32_t MaxAttributeRecordSize() const = 0;
  // Writes the record's changes back.
  virtual void Flush() = 0;
  // The base record's bytes (memory form) and their size.
  virtual const unsigned char* RecordBytes() const = 0;
  virtual std::uint32_t RecordSize() const = 0;

 protected:
  virtual bool AttributeMoveable(const resizer::NTFSAttrHeader* header) = 0;
  virtual bool ResizeAttributeRecord(resizer::NTFSAttrHeader* header, std::uint32_t newLength, bool makeRoom) = 0;
  virtual bool Extend(const resizer::NTFSAttrHeader* header, std::uint32_t count) = 0;
};

}  // namespace ntfs
