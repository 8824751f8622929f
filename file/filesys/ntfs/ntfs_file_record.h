#pragma once

// ntfs::BaseFileRecord: an opened NTFS file as its attributes see it. The
// full record (extension records, the attribute list, attribute placement)
// builds on this; attributes use only what is declared here.

#include <cstdint>
#include <map>
#include <memory>

#include "resizer/ntfs/ntfs_format.h"

namespace ntfs {

class Attribute;
class NTFSDriver;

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

  // Formats an empty FILE record of `size` bytes in memory form: update
  // sequence at 42, no attributes, not in use. The sequence number stays
  // (0 becomes 1); everything else is cleared.
  static void Initialize(resizer::NTFSFileRecord& record, std::uint32_t size);

  // The largest attribute record this record can hold.
  virtual std::uint32_t MaxAttributeRecordSize() const = 0;
  // Writes the record's changes back.
  virtual void Flush() = 0;
  // The record's number and sequence number.
  virtual resizer::NTFSFileReference Reference() const = 0;
  // The base record's bytes (memory form) and their size.
  virtual const unsigned char* RecordBytes() const = 0;
  virtual std::uint32_t RecordSize() const = 0;

 protected:
  virtual bool AttributeMoveable(const resizer::NTFSAttrHeader* header) = 0;
  virtual bool ResizeAttributeRecord(resizer::NTFSAttrHeader* header, std::uint32_t newLength, bool makeRoom) = 0;
  virtual bool Extend(const resizer::NTFSAttrHeader* header, std::uint32_t count) = 0;
};

// A base record opened through the MFT, shared by FileRecordsManager. This
// first form holds the raw record and opens its attributes; an attribute
// record can change its length only while it is the record's last one
// (nothing else moves then). Extension records, the attribute list and
// room-making come with attribute placement.
class BaseFileRecordImpl : public BaseFileRecord {
 public:
  // Opens the raw record through the MFT (one more open count).
  BaseFileRecordImpl(NTFSDriver& driver, std::uint64_t record);
  // Takes over one open count of a record the MFT has just created.
  BaseFileRecordImpl(NTFSDriver& driver, std::uint64_t record, resizer::NTFSFileRecord& bytes);
  ~BaseFileRecordImpl() override;
  BaseFileRecordImpl(const BaseFileRecordImpl&) = delete;
  BaseFileRecordImpl& operator=(const BaseFileRecordImpl&) = delete;

  std::uint32_t MaxAttributeRecordSize() const override;
  void Flush() override;
  resizer::NTFSFileReference Reference() const override;
  const unsigned char* RecordBytes() const override { return reinterpret_cast<const unsigned char*>(&m_bytes); }
  std::uint32_t RecordSize() const override;

  std::uint64_t RecordNumber() const { return m_number; }
  resizer::NTFSFileRecord& Record() { return m_bytes; }
  // The record's first attribute of the type without a name, as an object
  // the caller owns; null when there is none.
  std::unique_ptr<Attribute> OpenUnnamed(std::uint32_t type);
  static private_func_t Functions();

 protected:
  bool AttributeMoveable(const resizer::NTFSAttrHeader* header) override;
  bool ResizeAttributeRecord(resizer::NTFSAttrHeader* header, std::uint32_t newLength, bool makeRoom) override;
  bool Extend(const resizer::NTFSAttrHeader* header, std::uint32_t count) override;

 private:
  NTFSDriver& m_driver;
  std::uint64_t m_number;
  resizer::NTFSFileRecord& m_bytes;
};

// The one way to a base record: one shared object per record number, with
// the count of its users.
class FileRecordsManager {
 public:
  explicit FileRecordsManager(NTFSDriver& driver) : m_driver(driver) {}
  ~FileRecordsManager();
  FileRecordsManager(const FileRecordsManager&) = delete;
  FileRecordsManager& operator=(const FileRecordsManager&) = delete;

  BaseFileRecordImpl& Open(std::uint64_t record);
  // Drops one use; the last one destroys the object (closing its record).
  // Records this manager does not hold are ignored.
  void Close(const BaseFileRecord& record);
  // A new record, open with one use, and its reference. A free bit over a
  // record still in use is passed over for the next free one.
  BaseFileRecordImpl& Create(resizer::NTFSFileReference& reference);
  std::size_t OpenRecords() const { return m_records.size(); }

 private:
  struct Handle {
    std::uint32_t openCount = 0;
    std::unique_ptr<BaseFileRecordImpl> record;
  };
  NTFSDriver& m_driver;
  std::map<std::uint64_t, Handle> m_records;
};

// Closes a base record through the driver's file-records manager, so that
// a hold such as std::unique_ptr<BaseFileRecord, file_record_eliminator_t>
// matches every open with a close on every path. An empty driver closes
// nothing.
struct file_record_eliminator_t {
  NTFSDriver* driver = nullptr;
  void operator()(BaseFileRecord* record) const;
};

}  // namespace ntfs
