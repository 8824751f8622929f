#pragma once

// ntfs::BaseFileRecord: an opened NTFS file as its attributes see it. The
// full record (extension records, the attribute list, attribute placement)
// builds on this; attributes use only what is declared here.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "file/filesys/ntfs/ntfs_attribute_list.h"
#include "common/fs_formats/ntfs_format.h"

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
  // The extent of the same attribute that follows `extent` (its first VCN
  // is the extent's last + 1), open once more; null when there is none.
  virtual Attribute* FindNextNonres(const resizer::NTFSNonresAttr* extent);
  // Gives back one open count of an attribute this record handed out.
  virtual void Close(Attribute* attribute);
  // Gives back the caller's open count of a later extent and removes its
  // attribute record (with its clusters) once nobody has it open.
  virtual void RemoveExtent(Attribute* extent);
  // The record that holds the attribute record `header`, for the words of
  // its damage: its number and its bytes (memory form, RecordSize() long).
  // The base record, or an extension record the attribute list points
  // into; the base record's number and null bytes for a header none holds.
  struct Holding {
    std::uint64_t number = 0;
    const unsigned char* bytes = nullptr;
  };
  virtual Holding HolderOf(const resizer::NTFSAttrHeader* header) const;

 protected:
  // Records are released only by their owners (the file-records manager):
  // `delete` on one does not compile outside the classes.
  static void operator delete(void* p) { ::operator delete(p); }

  virtual bool AttributeMoveable(const resizer::NTFSAttrHeader* header) = 0;
  virtual bool ResizeAttributeRecord(resizer::NTFSAttrHeader* header, std::uint32_t newLength, bool makeRoom) = 0;
  virtual bool Extend(const resizer::NTFSAttrHeader* header, std::uint32_t count) = 0;
};

// Gives an attribute back to the record that opened it, so that an
// attribute_t matches every open with a close. An empty record closes
// nothing.
struct attribute_eliminator_t {
  BaseFileRecord* record = nullptr;
  void operator()(Attribute* attribute) const {
    if (record != nullptr && attribute != nullptr) record->Close(attribute);
  }
};
// The owning hold of one opened attribute.
using attribute_t = std::unique_ptr<Attribute, attribute_eliminator_t>;

// An opened NTFS file: its base record, the extension records its
// attribute list points into, and one shared attribute object per open
// attribute record. Every walk over a record checks each attribute's
// length, name and value ranges (0x4000D for damage). Attribute records
// are placed, grown, shrunk and removed inside their record, moving the
// ones that follow and re-keying their open objects; a full record makes
// room by converting a large resident value, moving a large non-resident
// one into an extension record of its own, or splitting the record.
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
  // The base record, then every extension record in ascending number.
  void Flush() override;
  resizer::NTFSFileReference Reference() const override;
  const unsigned char* RecordBytes() const override { return reinterpret_cast<const unsigned char*>(&m_bytes); }
  std::uint32_t RecordSize() const override;

  std::uint64_t RecordNumber() const { return m_number; }
  // The byte of the volume where the record starts, for the words of its
  // damage.
  unsigned long long RecordByte() const;
  // The same for this record or one of its open extensions; none for any
  // other record.
  unsigned long long ByteOf(const resizer::NTFSFileRecord& record) const;
  // The byte of the volume where the value of `header`, a resident
  // attribute of this record, starts; kNoDamageOffset for one in clusters
  // or in an extension record.
  unsigned long long ResidentValueByte(const resizer::NTFSAttrHeader* header) const;
  resizer::NTFSFileRecord& Record() { return m_bytes; }

  // The first attribute record after `after` (the first one for null) in
  // a record of `recordSize` bytes, or null at the end marker. Damage is
  // placed at `recordByte` (the record's byte on the volume) plus the
  // attribute's offset, when the record's place is known.
  static resizer::NTFSAttrHeader* NextInRecord(resizer::NTFSFileRecord& record, std::uint32_t recordSize,
                                               const resizer::NTFSAttrHeader* after,
                                               unsigned long long recordByte = Common::kNoDamageOffset);
  // The attribute record of the type with exactly this name whose first
  // VCN is `lowestVcn` (a resident one only for 0), and the instance when
  // one is given. The walk stops at the first greater type.
  static resizer::NTFSAttrHeader* Find(resizer::NTFSFileRecord& record, std::uint32_t recordSize, std::uint32_t type,
                                       const char16_t* name, std::uint32_t nameLength, std::uint64_t lowestVcn,
                                       const std::uint16_t* instance,
                                       unsigned long long recordByte = Common::kNoDamageOffset);

  // The attribute of the type and exact name (its first extent), open once
  // more; close it with Close. Null when there is none.
  Attribute* Find(std::uint32_t type, const char16_t* name, std::uint32_t nameLength);
  Attribute* FindNextNonres(const resizer::NTFSNonresAttr* extent) override;
  Holding HolderOf(const resizer::NTFSAttrHeader* header) const override;
  // The object of the attribute record, one per record, counted.
  Attribute* Open(resizer::NTFSAttrHeader* header);
  void Close(Attribute* attribute) override;
  void RemoveExtent(Attribute* extent) override;
  // The attribute record after the attribute's (the first for null), open;
  // in the order of the attribute list when the file has one.
  Attribute* Next(const Attribute* attribute);
  // The same, each non-resident attribute once, at its first extent.
  Attribute* NextEx(const Attribute* attribute);
  // The loaded attribute list, or null when the file has none. The value
  // must hold 1 to 262,144 bytes (0x4000D) and read whole (0x40001).
  const attribute_list_t* GetAttributeList();
  // Reads every value but the unnamed $DATA, to check that it reads.
  void ReadAllAttributesToNull();
  // Checks that the named index indexes `indexedType` (0x4000D if not)
  // and marks the record a directory (type 0x30) or a view index.
  void RegisterIndex(const char16_t* name, std::uint32_t nameLength, std::uint32_t indexedType);
  // Whether room-making may move the attribute record out of its record:
  // lists always, others from 5/16 of the record size on; the MFT's own
  // $DATA extents in extension records never.
  virtual bool AttributeMoveable(const resizer::NTFSFileRecord& record, const resizer::NTFSAttrHeader& header) const;
  std::size_t OpenAttributes() const { return m_open.size(); }

  // The first attribute of the type without a name, as an object the
  // caller owns; null when there is none.
  std::unique_ptr<Attribute> OpenUnnamed(std::uint32_t type);
  static private_func_t Functions();

  // Placement of attribute records. Insert opens the new attribute (null
  // when no room could be made); a file with an attribute list gets its
  // entry and the list is written.
  Attribute* Insert(std::uint32_t type, const char16_t* name, std::uint32_t nameLength, bool resident);
  // Insert; a $FILE_NAME is marked indexed and counted as a link.
  Attribute* InsertEx(std::uint32_t type, const char16_t* name, std::uint32_t nameLength, bool resident);
  // Inserts a copy of a whole attribute record at its place, making room
  // first; the inserted header, or null when no room was made.
  resizer::NTFSAttrHeader* Insert(std::uint64_t number, resizer::NTFSFileRecord* record,
                                  const resizer::NTFSAttrHeader* header);
  // Removes the attribute's record once nobody else has it open (at the
  // last close). With `onlyIfLast` and other users, nothing is removed and
  // the attribute is returned; null when the removal is done or waits.
  Attribute* Remove(Attribute* attribute, bool onlyIfLast);
  // Remove; a $FILE_NAME removed (or waiting) no longer counts as a link.
  Attribute* RemoveEx(Attribute* attribute, bool onlyIfLast);
  // The most names the record's 16-bit count holds.
  static constexpr std::uint16_t kMaxLinkCount = 0xFFFF;
  // Adds a $FILE_NAME holding the first `size` bytes of `name`; 0x4000A
  // with nothing changed when the count is at kMaxLinkCount.
  void CreateLink(const resizer::NTFSFileName* name, std::uint16_t size);
  // Removes the link `name` describes (the exact name first, one equal
  // under case folding otherwise) and its Win32/DOS partner; the two
  // names removed (the second empty without a partner).
  std::pair<std::u16string, std::u16string> DeleteLink(const resizer::NTFSFileName* name);
  // Removes the held $FILE_NAME when nobody else has it open; the holder
  // keeps it otherwise. True when it was removed.
  bool DeleteLink(attribute_t& holder);
  // A new list with an entry for every attribute record, base record
  // first, then the extension records in ascending number.
  const attribute_list_t& BuildAttributeList();
  // Writes the list into $ATTRIBUTE_LIST (made when missing).
  void FlushAttributeList();

  // The record's free bytes.
  std::uint32_t FreeSpace(const resizer::NTFSFileRecord& record) const;

  static constexpr std::uint64_t kMaxAttributeListBytes = 0x40000;

 protected:
  bool AttributeMoveable(const resizer::NTFSAttrHeader* header) override;
  bool ResizeAttributeRecord(resizer::NTFSAttrHeader* header, std::uint32_t newLength, bool makeRoom) override;
  bool Extend(const resizer::NTFSAttrHeader* header, std::uint32_t count) override;

  // Room-making steps the MFT's own file does its own way.
  virtual void MoveAttributeToOwnRecord(std::uint64_t number, resizer::NTFSFileRecord& record,
                                        resizer::NTFSAttrHeader* header);
  virtual void SplitFileRecord(std::uint64_t number, resizer::NTFSFileRecord& record,
                               const resizer::NTFSAttrHeader* position, std::uint32_t needed);
  virtual resizer::NTFSFileRecord* CreateExtendedFileRecord(resizer::NTFSFileReference& reference);
  virtual void RemoveExtendedFileRecord(const resizer::NTFSFileReference& reference);

  struct Handle {
    std::uint32_t openCount = 0;
    bool removeOnClose = false;
    std::unique_ptr<Attribute> attribute;
  };
  resizer::NTFSAttrHeader* FindAttrHeader(std::uint32_t type, std::uint64_t lowestVcn, const char16_t* name,
                                          std::uint32_t nameLength);
  resizer::NTFSAttrHeader* Open(const attribute_list_t::const_iterator& entry);
  // The record holding the header and its reference; null when none does.
  resizer::NTFSFileRecord* Holder(const resizer::NTFSAttrHeader* header, resizer::NTFSFileReference& reference);
  resizer::NTFSAttrHeader* NextHeader(const resizer::NTFSAttrHeader* header);

  // Placement inside one record.
  std::uint32_t EndOffset(resizer::NTFSFileRecord& record);
  void MoveAttributeRecords(resizer::NTFSFileRecord& record, std::uint32_t destination, std::uint32_t source);
  resizer::NTFSAttrHeader* FindInsertationPoint(resizer::NTFSFileRecord& record, const resizer::NTFSAttrHeader& header);
  bool IncreaseAttributeRecord(std::uint64_t number, resizer::NTFSFileRecord& record, resizer::NTFSAttrHeader* header,
                               std::uint32_t newLength, bool makeRoom);
  void DecreaseAttributeRecord(resizer::NTFSFileRecord& record, resizer::NTFSAttrHeader* header,
                               std::uint32_t newLength);
  // Takes an attribute record out of its record for good.
  void Remove(const resizer::NTFSFileReference& reference, resizer::NTFSFileRecord& record,
              resizer::NTFSAttrHeader* header);
  void AddListEntry(const resizer::NTFSFileReference& reference, const resizer::NTFSAttrHeader* header);
  void RemoveListEntry(const resizer::NTFSFileReference& reference, const resizer::NTFSAttrHeader* header);
  void FlushRecord(std::uint64_t number);
  // Empties a list built for a change that failed, and takes out an
  // $ATTRIBUTE_LIST that change left in the base record.
  void DropBuiltList();
  // Room-making: changes the record once, or raises 0x40004 when it
  // cannot change it at all.
  void MakeRoomForAttribute(std::uint64_t number, resizer::NTFSFileRecord& record,
                            const resizer::NTFSAttrHeader* position, std::uint32_t needed);
  bool ConvertToNonresident(std::uint64_t number, resizer::NTFSFileRecord& record, resizer::NTFSAttrHeader* header);
  // The converted form, longer than the old record and the free space,
  // inserted anew in place of the old record; 0x40004 (the old record
  // back, the clusters freed) when no room can be made.
  void ReinsertConverted(std::uint64_t number, resizer::NTFSFileRecord& record, resizer::NTFSAttrHeader* header,
                         const unsigned char* form);
  // A new extension record holding copies of `count` attribute records
  // from `first` on (all up to the end marker for ~0), renumbered from 0,
  // written and entered in the map; the first copy.
  resizer::NTFSAttrHeader* Extend(resizer::NTFSFileReference& reference, const resizer::NTFSAttrHeader* first,
                                  std::uint32_t count);
  // Moves the handles keyed in [from, end) of one record to the same
  // places behind `to` (another buffer).
  void RekeyHandles(unsigned char* from, unsigned char* end, unsigned char* to);
  void ChangeLinkCount(int delta);

  NTFSDriver& m_driver;
  std::uint64_t m_number;
  resizer::NTFSFileRecord& m_bytes;
  std::map<std::uint64_t, resizer::NTFSFileRecord*> m_extensions;
  std::map<const resizer::NTFSAttrHeader*, Handle> m_open;
  attribute_list_t m_list;
  bool m_closing = false;
  bool m_flushingList = false;
};

// The MFT's own file (record 0). Its base record keeps the runs of the
// first 16 records, through which every other record (its own extension
// records among them) is found: a full record 0 cuts its $DATA there and
// puts the rest into an extension record, the first being record 15, and
// is never split. Records 0 to 16 are never deleted as extension records.
class MftBaseFileRecordImpl final : public BaseFileRecordImpl {
 public:
  using BaseFileRecordImpl::BaseFileRecordImpl;
  using BaseFileRecordImpl::AttributeMoveable;
  bool AttributeMoveable(const resizer::NTFSFileRecord& record, const resizer::NTFSAttrHeader& header) const override;

  // The record the first extension record of $MFT is.
  static constexpr std::uint64_t kFirstExtension = 15;

 protected:
  void MoveAttributeToOwnRecord(std::uint64_t number, resizer::NTFSFileRecord& record,
                                resizer::NTFSAttrHeader* header) override;
  void SplitFileRecord(std::uint64_t number, resizer::NTFSFileRecord& record, const resizer::NTFSAttrHeader* position,
                       std::uint32_t needed) override;
  resizer::NTFSFileRecord* CreateExtendedFileRecord(resizer::NTFSFileReference& reference) override;
  void RemoveExtendedFileRecord(const resizer::NTFSFileReference& reference) override;

 private:
  // Cuts the $DATA of record 0 after the clusters of the first 16 records.
  void CutData(resizer::NTFSAttrHeader* header);
};

// The one way to a base record: one shared object per record number, with
// the count of its users. The objects live in place in the map.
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
    std::optional<BaseFileRecordImpl> record;
    std::optional<MftBaseFileRecordImpl> mft;  // record 0 only
    BaseFileRecordImpl* Get() { return mft ? static_cast<BaseFileRecordImpl*>(&*mft) : record ? &*record : nullptr; }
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
