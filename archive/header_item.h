#pragma once

// An item of a point in time's tree (a file, folder, link or special entry)
// and its record in the two byte forms: the archive form of the serialised
// item tree and the temporary form of the item store's path index (which
// adds the unpacked offset). The values live in a shared ItemData, so
// several item objects may share them.
//
// A record: name; L; the extended display-name value of L units (display
// name, 0, flags as two units, the short name's length as two units, the
// short name, 0); modification time; modification CRC; size; size on disk;
// the offset twice with the file type between them (the first copy is
// skipped on reading); the status's low 4 bits; 4 reserved bytes; the
// content item's path; the inode id; the archiver id (bytes); deduplicated;
// visited; the target; and, in the temporary form, the unpacked offset.
// Integers little-endian, strings as counted strings.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "archive/errors.h"
#include "archive/offset_setter.h"
#include "common/error.h"
#include "file/file.h"

class file_backup_stream;

namespace Archive::Header {

class DataBaseTreeHolder;
class ItemIterator;
class Item;

// What a backup gathers about a source entry's hard links; never stored.
struct PrelHardLinkInfo {
  long long inode = 0;
  unsigned int reserved = 0;
  unsigned int linkCount = 0;
  // The file system holding it (its folder's, 0 when that cannot tell):
  // file numbers repeat across file systems, and across the subvolumes of
  // one btrfs, which all lie on one device.
  unsigned long long fileSystem = 0;
  bool operator==(const PrelHardLinkInfo&) const = default;
};

// Status values: 0 unchanged, 1 new, 2 changed, 3 removed now, 4 removed
// in an earlier point in time.
constexpr unsigned int kStatusUnchanged = 0;
constexpr unsigned int kStatusNew = 1;
constexpr unsigned int kStatusChanged = 2;
constexpr unsigned int kStatusRemoved = 3;
constexpr unsigned int kStatusRemovedEarlier = 4;

constexpr unsigned int kFlagBackuped = 0x1;
constexpr unsigned int kFlagBackupedByBlocks = 0x2;
// The folder below which a restore elsewhere puts the point's entries: a
// folder backed up with everything in it ("DIR/"), or the folder of an
// entry backed up by name. Readers that do not know it pass it by.
constexpr unsigned int kFlagRestoreBase = 0x4;

// The version in which the temporary form is read, and the last version
// whose extended value is the display name alone.
constexpr unsigned long long kTemporaryFormVersion = MakeVersion(5, 2);
constexpr unsigned long long kLastPlainDisplayNameVersion = MakeVersion(5, 1);

// The largest frame of the serialised tree, in units.
constexpr unsigned int kMaxFrameUnits = 0x8000;

// Whether an item differs from its stored record. The writer's output side
// marks it too, when it moves the item's offset to where its chunk was
// placed, while the thread that owns the item may mark it for another field
// (a clone noting that the data went to the receiver). The mark carries
// nothing with it (the fields it marks are handed over by the writer's own
// ordering), so relaxed order is enough.
class ModifiedMark {
 public:
  ModifiedMark() = default;
  ModifiedMark(const ModifiedMark& other) noexcept : m_on(other.m_on.load(std::memory_order_relaxed)) {}
  ModifiedMark& operator=(const ModifiedMark& other) noexcept {
    m_on.store(other.m_on.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  ModifiedMark& operator=(bool on) noexcept {
    m_on.store(on, std::memory_order_relaxed);
    return *this;
  }
  operator bool() const noexcept { return m_on.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> m_on{false};
};

struct ItemData {
  ItemData() = default;
  explicit ItemData(file_type type) : fileType(type) {}
  ItemData(const unsigned short* name, const unsigned short* displayName, const long long& modificationTime,
           unsigned int modificationCrc, long long offset, long long unpackedOffset, file_type type,
           long long size, long long sizeOnDisk, unsigned int status, unsigned int flags,
           const unsigned short* shortName);

  ModifiedMark modified;
  // Only what the record does not hold as its fields moved since it was
  // read or written: the visited mark (the row's own mark in the store)
  // and the hard-link figures (not stored). Releasing such an item sets
  // its row's mark without encoding the record again.
  ModifiedMark markMoved;
  long long modificationTime = 0;
  unsigned int modificationCrc = 0;
  long long size = 0;
  long long sizeOnDisk = 0;
  file_type fileType = FILE_TYPE_REGULAR;
  long long offset = 0;
  long long unpackedOffset = 0;
  unsigned int status = 0;
  unsigned int flags = 0;
  Common::WString displayName;
  Common::WString name;
  Common::WString target;
  Common::WString shortName;
  std::string archiverId;
  Common::WString contentItem;
  unsigned int inodeId = 0;
  // The source's status change time and file number when it was read: a
  // later append reads the file again when either moved. Records of older
  // points have none (hasChangeStamp false) and go by the other fields.
  bool hasChangeStamp = false;
  long long changeTime = 0;
  unsigned long long fileNumber = 0;
  PrelHardLinkInfo prelHardLinkInfo;
  bool deduplicated = false;
  bool visited = false;
};

class Item : public OffsetReceiver {
 public:
  explicit Item(file_type type);
  Item(const unsigned short* name, const unsigned short* displayName, const long long& modificationTime,
       unsigned int modificationCrc, long long offset, long long unpackedOffset, file_type type, long long size,
       long long sizeOnDisk, unsigned int status, unsigned int flags, const unsigned short* shortName);
  explicit Item(std::shared_ptr<ItemData> data);
  // An attached item writes itself back when modified and detaches; the
  // last one to detach deletes the store.
  ~Item() override;
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  const Common::WString& GetFullPath() const { return m_path; }
  void SetFullPath(const Common::WString& path) { m_path = path; }
  const std::shared_ptr<ItemData>& GetData() const { return m_data; }
  // The store the item is attached to; none for a new, cloned or detached
  // item.
  DataBaseTreeHolder* GetStore() const { return m_store; }
  void SetStore(DataBaseTreeHolder* store) { m_store = store; }
  bool IsModified() const { return m_data->modified || m_data->markMoved; }
  // Settled (false) also forgets a moved mark.
  void SetModified(bool modified) {
    m_data->modified = modified;
    if (!modified) m_data->markMoved = false;
  }
  // Modified, but in nothing the record holds as its fields.
  bool IsMarkOnlyModified() const { return !m_data->modified && m_data->markMoved; }

  const Common::WString& GetName() const { return m_data->name; }
  void SetName(const unsigned short* name);
  void SetName(const Common::WString& name);
  const Common::WString& GetDisplayName() const { return m_data->displayName; }
  void SetDisplayName(const unsigned short* name);
  const Common::WString& GetShortName() const { return m_data->shortName; }
  void SetShortName(const unsigned short* name);
  const Common::WString& GetTarget() const { return m_data->target; }
  void SetTarget(const Common::WString& target);
  file_type GetFileType() const { return m_data->fileType; }
  // Every code of 128 or more.
  bool IsFolder() const { return FileTypeIsFolder(m_data->fileType); }
  void SetFileType(file_type type);
  long long GetSize() const { return m_data->size; }
  void SetSize(const long long& size);
  long long GetSizeOnDisk() const { return m_data->sizeOnDisk; }
  void SetSizeOnDisk(const long long& size);
  long long GetModificationTime() const { return m_data->modificationTime; }
  void SetModificationTime(const long long& time);
  unsigned int GetModificationCrc() const { return m_data->modificationCrc; }
  void SetModificationCrc(unsigned int crc);
  long long GetOffset() const { return m_data->offset; }
  void SetOffset(const long long& offset);
  // Adds a non-zero amount (and marks the item); 0 changes nothing.
  void IncreaseOffset(long long delta) override;
  long long GetUnpackedOffset() const { return m_data->unpackedOffset; }
  unsigned int GetStatus() const { return m_data->status; }
  void SetStatus(unsigned int status);
  bool IsBackuped() const { return (m_data->flags & kFlagBackuped) != 0; }
  void SetBackuped(bool on);
  bool IsBackupedByBlocks() const { return (m_data->flags & kFlagBackupedByBlocks) != 0; }
  void SetBackupedByBlocks(bool on);
  bool IsRestoreBase() const { return (m_data->flags & kFlagRestoreBase) != 0; }
  void SetRestoreBase(bool on);
  unsigned int GetFlags() const { return m_data->flags; }
  bool IsDeduplicated() const { return m_data->deduplicated; }
  void SetDeduplicated(bool on);
  bool IsVisited() const { return m_data->visited; }
  void SetVisited(bool on);
  bool HasChangeStamp() const { return m_data->hasChangeStamp; }
  long long GetChangeTime() const { return m_data->changeTime; }
  unsigned long long GetFileNumber() const { return m_data->fileNumber; }
  // Both 0 (a source that knows neither) leaves the item without a stamp.
  void SetChangeStamp(long long changeTime, unsigned long long fileNumber);
  unsigned int GetInodeId() const { return m_data->inodeId; }
  bool GetHardLinked() const { return m_data->inodeId != 0; }
  void SetInodeId(unsigned int id);
  const PrelHardLinkInfo& GetPrelHardLinkInfo() const { return m_data->prelHardLinkInfo; }
  // Marks the item even when the value is the same.
  void SetPrelHardLinkInfo(const PrelHardLinkInfo& info);
  const std::string& GetArchiverId() const { return m_data->archiverId; }
  void SetArchiverId(std::string id);
  bool HasContentItem() const { return !m_data->contentItem.empty(); }
  const Common::WString& GetContentItemPath() const { return m_data->contentItem; }
  // Stores the item's path; an empty reference stores the empty path.
  void SetContentItem(const std::shared_ptr<Item>& item);
  void SetContentItemPath(const Common::WString& path);

  // One record; the archive form without the unpacked offset. Failures stay
  // in the file (a short write 0x40004); the answer is the file's state.
  bool WriteToStream(o_file* file, bool archiveForm) const { return WriteToStream(file, archiveForm, IsVisited()); }
  // The same with the visited flag given.
  bool WriteToStream(o_file* file, bool archiveForm, bool visited) const;
  // The same record's bytes appended to `out`, for a record whose first
  // byte lies at `at` in its file (-1: a file without positions, where the
  // change stamp never goes). False, with nothing appended, for a text too
  // long to count.
  bool Encode(std::string& out, bool archiveForm, bool visited, long long at) const;
  // One record of `version`; marks the item modified. False on the first
  // field that fails (the file keeps a short read as 0x40002) or on a
  // malformed extended value (an error event, no file error).
  bool ReadFromStream(i_file* file, const unsigned long long& version, bool archiveForm);
  // The same for a record of the temporary form laid out as WriteToStream
  // writes it, read from its bytes where they lie (a walk's lookup of the
  // previous point reads one per entry): every field as ReadFromStream
  // sets it. False, with the item untouched, for any other record, which
  // ReadFromStream then reads.
  bool ReadTemporaryForm(std::string_view temporary);
  // One record of a tree below version 4.0 (fields by version); errors stay
  // in the file, fields read before one stay in the item.
  void ReadOldVersionFromStream(i_file* file, const unsigned long long& version);
  // The extended display-name value of the record.
  bool ReadValueWithExtendedAttributes(i_file* file, Common::WString& displayName,
                                       const unsigned long long& version);
  void PrepareBufferWithExtendedAttributes(const Common::WString& displayName,
                                           std::basic_string<unsigned short>& buffer) const;

  // The archive form of a record of the temporary form that SettleStatus
  // would leave as it is (not visited, not backed up, no content item) and
  // that names `name`, as the item would write it: the same bytes without
  // the unpacked offset, into `out`. False for any other record, which
  // then goes through an item; no field is decoded, so an unchanged item's
  // record is carried over as it stands.
  static bool SettledArchiveForm(std::string_view temporary, const Common::WString& name, std::string& out);
  // What SettleStatus and the two writes do to such a record, without an
  // item: `settled` gets the temporary form of the settled item, `archived`
  // its archive form. `visited` is the walk's mark beside the record's own
  // flag. False for a record that must go through an item: one laid out
  // otherwise, not naming `name`, or a visited hard link (which takes its
  // content item's values).
  static bool SettleRecord(std::string_view temporary, const Common::WString& name, bool visited,
                           std::string& settled, std::string& archived);

  // The reverse for a record of the archive form of a version above 5.1:
  // the temporary form an item read from it writes, into `out`. False for a
  // record the item would not write back byte for byte (a damaged one
  // among them), which then goes through an item.
  // With `presentAsUnchanged`, a status below removed reads as unchanged
  // (see DataBaseTreeHolder::SetSeedsNewPoint).
  static bool ArchivedTemporaryForm(std::string_view archived, std::string& out, bool presentAsUnchanged = false);

  // A new detached item with the same values and path; the content item's
  // path only when this item is attached to a store. Marked modified.
  std::shared_ptr<Item> CloneSingleItem() const;

  // Status rules before the archive write: the backed-up flag clears; a
  // visited item is unmarked (a hard link takes its content item's offset,
  // by-blocks flag, deduplicated flag and status from `content`); an
  // unvisited one becomes removed (3), or removed earlier (4) when it was
  // removed already. Leaves the writing to the store.
  void SettleStatus(const Item* content);

  // The store's item of the parent path; none without a store or for a
  // top-level item (empty parent path).
  std::shared_ptr<Item> GetParent() const;
  // The store's item of the content path; none when detached or unset.
  std::shared_ptr<Item> GetContentItem() const;
  // The store's position of the item; invalid without a store, and then
  // with the store's error taken into `error` when it kept one.
  ItemIterator GetSelfIterator(Common::Error& error) const;
  // SettleStatus with the content item, then the record into the store's
  // path index; the modified flag clears.
  void FinalizeBeforeDBSaving();
  // On the root item: its own size on disk and that of every item of its
  // store whose status is below 3, over all top-level items.
  long long CalcItemsSizeOnDiskRecursively() const;
  // The whole tree into the root item's store, beside what it holds
  // (versions below 4.0 as the older nested tree). A tree that fails to
  // read into an empty store leaves it empty.
  void ReadRootItem(i_file* file, const unsigned long long& version, Common::Error& error);
  void WriteRootItem(file_backup_stream* stream, Common::Error& error) const;

  static bool IsSameParentObjects(const std::shared_ptr<Item>& a, const std::shared_ptr<Item>& b);
  static bool IsItemPresentInSlice(unsigned int status) { return status < kStatusRemoved; }

  // One frame of the serialised tree into `buffer` (at least 32,768 units):
  // a u32 unit count, then the units. 0x4001F for no buffer, 0x4000D for a
  // count over 32,768, 0x40001 with the file's error as cause when reading
  // fails.
  static Common::Error ReadRecord(i_file& file, unsigned short* buffer, unsigned int& count);

 private:
  template <class T>
  void Set(T& field, const T& value) {
    if (field == value) return;
    field = value;
    m_data->modified = true;
  }
  void SetFlag(unsigned int flag, bool on);

  Common::WString m_path;
  DataBaseTreeHolder* m_store = nullptr;
  std::shared_ptr<ItemData> m_data;
};

}  // namespace Archive::Header
