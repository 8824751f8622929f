#pragma once

// NTFS records as the driver framework's objects: ntfs::NTFSFileObject (the
// view of one record shared by directories and files: standard
// information, every $FILE_NAME with its index entries, the security
// descriptor), ntfs::NTFSDirectory (a record with its $I30 index),
// ntfs::NTFSIterator (a cursor over one directory that finds its place
// again by name after a change) and ntfs::NTFSFile (the unnamed data
// stream).
//
// These objects reach records only through the file-records manager,
// attributes only through the records and names only through the index
// trees. Names come from callers and from the disk: a name is 1 to 255
// UTF-16 units or it is refused before anything changes.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file/filesys/driver.h"
#include "file/filesys/ntfs/ntfs_attribute.h"
#include "file/filesys/ntfs/ntfs_file_record.h"
#include "file/filesys/ntfs/ntfs_index.h"
#include "file/filesys/reference_count.h"
#include "common/fs_formats/ntfs_format.h"

namespace ntfs {

class NTFSDriver;
class NTFSDirectory;
class NTFSIterator;
class NTFSFile;
class RestoreObject;

// The file attribute bits a caller may set (the bits themselves are the
// codec's kFileAttr*).
constexpr std::uint32_t kSettableAttributes = 0x3127;

constexpr std::uint32_t kMaxNameUnits = 255;
// Standard information lengths: before NTFS 3.0 and from it on.
constexpr std::uint32_t kStdInfoShort = 48;
constexpr std::uint32_t kStdInfoLong = 72;
constexpr std::uint32_t kStdInfoSecurityId = 0x34;

// The 100-byte self-relative descriptor of a record that has none.
extern const unsigned char kDefaultSecurityDescriptor[100];

// NT time now.
std::uint64_t NtfsNow();
// The whole reference (record number and sequence) as one number.
std::uint64_t ReferenceValue(const resizer::NTFSFileReference& reference);
resizer::NTFSFileReference ReferenceFrom(std::uint64_t value);
// 0x4000A unless the name has 1 to 255 units.
void CheckName(const std::u16string& name);
// A $FILE_NAME value: the header zeroed but for the name's fields.
std::vector<unsigned char> FileNameValue(const resizer::NTFSFileReference& parent, const std::u16string& name,
                                         unsigned char nameSpace);
std::u16string NameOf(const resizer::NTFSFileName& key);
std::u16string ToU16(const FileSystemDriver::ustring& name);
FileSystemDriver::ustring ToUstring(const std::u16string& name);

class NTFSFileObject {
 public:
  // Seven optional fields; an empty pointer leaves its field unchanged.
  struct std_info_t {
    const std::uint64_t* creation = nullptr;
    const std::uint64_t* modification = nullptr;
    const std::uint64_t* access = nullptr;
    const std::uint32_t* attributes = nullptr;
    const std::uint64_t* dataSize = nullptr;
    const std::uint64_t* allocatedSize = nullptr;
    const std::uint32_t* reparseTag = nullptr;
  };
  using filename_info_t = std_info_t;

  NTFSFileObject(NTFSDriver& driver, const BaseFileRecord& record);
  // Opens the record of that number.
  NTFSFileObject(NTFSDriver& driver, std::uint64_t record);
  NTFSFileObject(const NTFSFileObject& other);
  // Creates a record and links it under `name` into `parent`. A failure
  // leaves no record behind: one that was made is deleted again.
  NTFSFileObject(NTFSDriver& driver, NTFSDirectory& parent, const std::u16string& name, bool directory);
  NTFSFileObject& operator=(const NTFSFileObject&) = delete;
  virtual ~NTFSFileObject();

  resizer::NTFSFileReference FileReference() const { return m_record->Reference(); }
  BaseFileRecordImpl& Record() const { return *m_record; }
  NTFSDriver& Ntfs() const { return *m_ntfs; }

  std::uint32_t DOSAttributes();
  bool IsEncrypted();
  std::uint32_t SecurityDescriptorId();
  // The descriptor in a new[] buffer the caller frees; its length.
  std::uint32_t SecurityDescriptor(void*& out);
  void SetSecurityDescriptor(const void* data, std::uint32_t size);

  void SetStdInfo(const std_info_t& info, bool masking);
  void SetFileNameInfo(const filename_info_t& info, bool masking);
  void SetFileNameInfo(Attribute& name, const filename_info_t& info, bool masking);
  // NT times, in this order; the time-stamping flag is false afterwards.
  void SetTime(std::uint64_t modification, std::uint64_t creation, std::uint64_t access);
  void SetDOSAttributes(std::uint32_t attributes);

  bool TimeStamping() const { return m_timeStamping; }
  // The restore sub-objects every record takes: attribute word, times,
  // Win32 backup stream, and the refusal of raw encrypted data.
  std::unique_ptr<RestoreObject> RestoreBase(unsigned int flags);

 protected:
  NTFSDriver* m_ntfs;
  std::unique_ptr<BaseFileRecordImpl, file_record_eliminator_t> m_record;
  bool m_timeStamping = true;

 private:
  // The unnamed $STANDARD_INFORMATION, open; 0x4000D when missing.
  attribute_t StandardInformation();
};

// Deletes a record that has lost its last name: its reparse point and
// object id leave their indexes first (a refusal there changes nothing),
// then its clusters and extension records are given back and the record
// goes at its last close.
void PrepareRecordDeletion(NTFSDriver& driver, BaseFileRecordImpl& record);
void DeleteRecord(NTFSDriver& driver, BaseFileRecordImpl& record);

// The mount-point reparse data of a junction to `target` (0x4000A when it
// would exceed 16,384 bytes).
std::vector<unsigned char> MountPointReparseData(const std::u16string& target);

class NTFSDirectory : public FileSystemDriver::DirectoryObject, public NTFSFileObject {
 public:
  using ustring = FileSystemDriver::ustring;
  using IteratorObject = FileSystemDriver::IteratorObject;
  using FileObject = FileSystemDriver::FileObject;
  using DirectoryObject = FileSystemDriver::DirectoryObject;

  // An existing directory by id: 0x40011 for ids 1 to 10.
  NTFSDirectory(NTFSDriver* driver, unsigned int id);
  // Completes a directory whose record `created` was just made; takes
  // `created` over and deletes it.
  NTFSDirectory(NTFSDriver* driver, NTFSDirectory* parent, const std::u16string* name, NTFSFileObject* created);
  ~NTFSDirectory() override;

  // r - 5 for record r of 5 or above 15; 0x40007 for the other system
  // records.
  static unsigned int GetDirId(const resizer::NTFSFileReference& reference);

  void InitializeDirTree(bool create);
  DirectoryIndex& Tree();
  // The entry of the name (exact first, then folded); 0x40011 when absent.
  std::unique_ptr<IndexIterator> FindFile(const std::u16string& name);
  void MarkIteratorsDirty();
  void CreateLink(const resizer::NTFSFileReference& reference, const resizer::NTFSFileName* name, std::uint16_t size);
  void DeleteLink(const resizer::NTFSFileName* name);
  void UpdateEntry(const resizer::NTFSFileName* name);
  // Gives the name `old` (a key of this index, of `reference`) the case of
  // `text`, in place; false when the rename is no change of case alone.
  bool ChangeCase(const resizer::NTFSFileReference& reference, const std::vector<unsigned char>& old,
                  const std::u16string& text);

  NTFSFile* OpenAsFile(const IndexIterator& entry, bool* created);
  NTFSFile* OpenAsFile(const std::u16string& name, bool* created);
  NTFSFileObject* OpenAsObject(const IndexIterator& entry, bool* created);
  NTFSFileObject* OpenAsObject(const std::u16string& name, bool* created);

  std::uint64_t GetStartSector(const IndexIterator& entry);
  void GetRawSecurity(const IndexIterator& entry, void*& data, std::uint32_t& size);
  std::uint32_t GetHardLinkCount(const IndexIterator& entry);
  // The links of this directory's own record: each POSIX name, and one
  // per parent for the Win32 and DOS names.
  std::uint32_t SelfLinkCount();
  // Creation, modification and access time of the entry's record, as its
  // standard information holds them; false when it cannot be read.
  bool GetRecordTimes(const IndexIterator& entry, std::uint64_t (&times)[3]);
  bool GetShortName(const IndexIterator& entry, std::u16string& name);
  // The target of a junction or symbolic link; false (target unchanged)
  // for an entry without reparse point. 0x40007 for another tag or an
  // absolute target without the NT prefix, 0x4000D for names outside the
  // reparse data.
  bool GetSymlinkTarget(const IndexIterator& entry, std::u16string& target);

  NTFSIterator* GetIterator(bool filter);
  NTFSIterator* GetIterator(const std::u16string& name, bool filter);

  IteratorObject* GetIterator() override;
  IteratorObject* GetIterator(const ustring& name) override;
  IteratorObject* GetIterator(const the_identifier* id) override;
  unsigned int FindSubdir(const ustring& name) override;
  FileObject* Open(const ustring& name) override;
  FileObject* Open(IteratorObject* entry) override;
  FileObject* Open(const the_identifier* id) override;
  FileObject* Create(const ustring& name) override;
  void Remove(const ustring& name) override;
  void RemoveDir(const ustring& name) override;
  void CreateDir(const ustring& name) override;
  void Rename(const ustring& name, DirectoryObject* target, const ustring& newName) override;
  void CreateHardLink(const ustring& name, DirectoryObject* targetDir, const ustring& targetName) override;
  void CreateSymLink(const ustring& name, const ustring& target) override;
  void SetRawSecurity(const ustring& name, const void* data, unsigned int size) override;
  void SetDOSAttributes(const ustring& name, unsigned int attributes) override;
  // Gives the entry `name` the DOS name `shortName`: 0x4000A for a name of
  // no unit or of more than 255, 0x40009 for one that breaks the 8.3 rules
  // or that the directory has, or a POSIX name beside a Win32 one.
  void SetShortName(const ustring& name, const unsigned short* shortName) override;
  // The entry's record (a file's or a directory's list by its record), or
  // this directory itself for a null entry.
  FileSystemDriver::BackupObject* Backup(IteratorObject* entry, unsigned int flags) override;
  FileSystemDriver::RestoreObject* Restore(unsigned int flags) override;

  // The removal of one entry and its DOS or Win32 partner.
  // `lastWayIn`: no other name of the record is held by an index, so the
  // record goes with this name, names only it holds included (each name
  // has its index entry or is not written).
  void Remove(std::unique_ptr<IndexIterator> entry, bool lastWayIn = false);

  // Iterators live on this directory; they enter and leave themselves.
  LRUList<NTFSIterator>& Iterators() { return m_iterators; }

 private:
  // Whether the moved directory `moved` is this one or lies above it.
  bool InSubtreeOf(std::uint32_t moved);
  // The names of the entry's record in this directory that its removal
  // takes (the name and its DOS or Win32 partner), and whether they are
  // all the record's names.
  bool LosesLastName(BaseFileRecordImpl& record, const resizer::NTFSFileName& key);
  // Whether the subdirectory `sub` still has a name that its parent's
  // index holds once its entry `key` here is removed.
  bool KeepsReachableName(NTFSDirectory& sub, const resizer::NTFSFileName& key);

  std::unique_ptr<NamesCollator> m_names;
  std::unique_ptr<DirectoryIndex> m_tree;
  LRUList<NTFSIterator> m_iterators;
};

class NTFSIterator : public FileSystemDriver::IteratorObject, public LRUList<NTFSIterator> {
 public:
  NTFSIterator(NTFSDirectory* directory, bool filter);
  // On the entry of `name`: 0x40011 when it is absent or protected while
  // filtering.
  NTFSIterator(NTFSDirectory* directory, const std::u16string& name, bool filter);
  ~NTFSIterator() override;

  bool Protected(const IndexIterator& entry) const;
  void MarkDirty();
  void UpdateIfNeeded();

  bool Next() override;
  the_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  long long Size() override;
  long long SizeOnDisk() override;
  file_type FileType() override;
  long long ModificationTime() override;
  long long CreationTime() override;
  long long AccessTime() override;
  bool IsHidden() override;
  unsigned long long InodeId() override;
  unsigned long long StartSector() override;
  const unsigned short* ShortName() override;
  unsigned int DOSAttributes() override;
  unsigned int GetRawSecurity(void*& data) override;
  unsigned int HardLinkCount() override;
  const unsigned short* SymbolicLinkTarget() override;

  NTFSDirectory* Directory() const { return m_directory; }
  // The current entry; 0x40011 when there is none.
  const IndexIterator& Current();
  const resizer::NTFSFileName& Key();
  // Time `which` (0 creation, 1 modification, 2 access), milliseconds.
  long long Time(int which);

 private:
  NTFSDirectory* m_directory;
  std::unique_ptr<IndexIterator> m_position;
  FileSystemDriver::ustring m_name;
  FileSystemDriver::ustring m_shortName;
  FileSystemDriver::ustring m_linkTarget;
  std::unique_ptr<unsigned char[]> m_security;
  // Creation, modification and access time of the current entry.
  std::uint64_t m_times[3] = {};
  bool m_timesRead = false;
  bool m_filter;
  bool m_dirty = false;
};

class NTFSFile : public FileSystemDriver::FileObject, public NTFSFileObject {
 public:
  // An existing record.
  NTFSFile(NTFSDirectory* parent, std::uint64_t record);
  // A new record, created under `name`, with an empty resident $DATA.
  NTFSFile(NTFSDirectory* parent, const std::u16string& name);
  ~NTFSFile() override;

  std::uint64_t InitializeData();
  Attribute& Data() { return *m_data; }

  long long Size() override;
  unsigned long long GetSector(long long offset) override;
  void Read(void* buffer, long long offset, unsigned long size, unsigned long& done) override;
  void Write(const void* buffer, long long offset, unsigned long size, unsigned long& done) override;
  void Truncate(long long size) override;
  void SetTime(long long modification, long long creation, long long access) override;
  void Flush() override;
  void IOCTL(ioctl_argument& request) override;
  unsigned char* GetAllocationMap(long long offset, long long length) override;
  FileSystemDriver::BackupObject* Backup(unsigned int flags) override;
  FileSystemDriver::RestoreObject* Restore(unsigned int flags) override;

 private:
  // Puts the data's sizes and the current time into every name.
  void StampSizes();
  // Write's steps: the cached head, the whole sectors and the cached tail.
  void WriteParts(const void* buffer, std::uint64_t from, unsigned long size, unsigned long& done);
  // An empty non-resident $DATA (a file emptied for a restore) becomes an
  // empty resident one, as a new file has, so that the restore can give it
  // a compressed or sparse form; left as it is while others hold it.
  void ResetEmptyData();

  attribute_t m_data;
};

}  // namespace ntfs
