#pragma once

// What the framework sees of a mounted HFS+ volume: the walk over a folder's
// catalog records (checked against the folder's valence at every step), the
// directory-entry iterator that hides the volume's own entries and answers
// hard links from their iNode file, the open file over its content (a hard
// link shares the object of its iNode file), and the directory object with
// its set of open files.

#include <cstdint>
#include <map>
#include <memory>

#include "file/filesys/hfsplus/hfsplus_catalog.h"
#include "file/filesys/hfsplus/hfsplus_file_content.h"
#include "file/filesys/reference_count.h"

namespace hfsplus {

class HFSPlusFileObject;
class HFSPlusAbstractDirectoryObject;

// The folder a cursor walks: its id and, read anew at every use, its valence.
class HFSPlusAbstractDirectoryContent {
 public:
  virtual ~HFSPlusAbstractDirectoryContent() = default;
  virtual std::uint32_t Size() const = 0;
  virtual std::uint32_t GetFolderID() const = 0;
};

class HFSPlusDirectoryItemsBaseIterator {
 public:
  static constexpr std::uint32_t kNoId = 0xFFFFFFFF;
  explicit HFSPlusDirectoryItemsBaseIterator(std::uint32_t folderId) : m_folderId(folderId) {}
  virtual ~HFSPlusDirectoryItemsBaseIterator() = default;
  HFSPlusDirectoryItemsBaseIterator(const HFSPlusDirectoryItemsBaseIterator&) = default;
  HFSPlusDirectoryItemsBaseIterator& operator=(const HFSPlusDirectoryItemsBaseIterator&) = default;

  // Cursors of different folders are never compared: 0x4000D.
  bool operator==(const HFSPlusDirectoryItemsBaseIterator& other) const;
  bool operator!=(const HFSPlusDirectoryItemsBaseIterator& other) const { return !(*this == other); }

  std::uint32_t FolderId() const { return m_folderId; }
  std::uint32_t CurrentId() const { return m_currentId; }
  const RecordPosition& Position() const { return m_position; }

 protected:
  std::uint32_t m_folderId;
  std::uint32_t m_currentId = kNoId;
  RecordPosition m_position;
};

class HFSPlusDirectoryItemsIterator;

class HFSPlusDirectoryContent : public HFSPlusAbstractDirectoryContent {
 public:
  HFSPlusDirectoryContent(HFSPlusMetadata* metadata, std::uint32_t folderId)
      : m_metadata(metadata), m_folderId(folderId) {}
  std::uint32_t Size() const override;
  std::uint32_t GetFolderID() const override { return m_folderId; }
  HFSPlusDirectoryItemsIterator Begin() const;
  HFSPlusDirectoryItemsBaseIterator End() const { return HFSPlusDirectoryItemsBaseIterator(m_folderId); }
  HFSPlusDirectoryItemsIterator GetFor(const HostString& name) const;

 private:
  HFSPlusMetadata* m_metadata;
  std::uint32_t m_folderId;
};

// Moves forward only; every access to the current record checks that the
// position still holds the entry it was on (catalog changes move records).
class HFSPlusDirectoryItemsIterator : public HFSPlusDirectoryItemsBaseIterator {
 public:
  HFSPlusDirectoryItemsIterator(HFSPlusMetadata* metadata, const HFSPlusAbstractDirectoryContent* content,
                                std::uint32_t index);
  HFSPlusDirectoryItemsIterator(HFSPlusMetadata* metadata, const HFSPlusAbstractDirectoryContent* content,
                                const HostString& name);
  HFSPlusDirectoryItemsIterator(const HFSPlusDirectoryItemsIterator& other);
  HFSPlusDirectoryItemsIterator& operator=(const HFSPlusDirectoryItemsIterator&) = delete;

  const HFSPlusString& FileName() const;
  const unsigned char* Record() const;
  CatalogFileKey Key() const;
  bool IsValid(const unsigned char* record) const;
  bool IsLast() const;
  RecordPosition Next() const;
  HFSPlusDirectoryItemsIterator& operator++(int);
  std::uint32_t Index() const { return m_index; }
  bool AtEnd() const { return m_currentId == kNoId && m_position.IsNone(); }

 private:
  CatalogFile& Catalog() const;
  std::uint32_t Valence() const { return m_content->Size(); }
  void TakeRecordAt(const RecordPosition& position);

  HFSPlusMetadata* m_metadata;
  const HFSPlusAbstractDirectoryContent* m_content;
  std::uint32_t m_index = 0;
  HFSPlusString m_name;
};

// The driver-wide index of open file objects, per folder with a directory
// object.
using OpenFilesSet = std::map<std::uint32_t, HFSPlusFileObject*>;

class OpenedFilesInDirectoriesMap {
 public:
  virtual ~OpenedFilesInDirectoriesMap() = default;
  // 0x40011 when the folder has no registered directory object.
  OpenFilesSet& operator[](std::uint32_t folderId);
  OpenFilesSet* Find(std::uint32_t folderId);
  // 0x40013 when the folder has one already.
  void Add(std::uint32_t folderId, OpenFilesSet* set);
  void Delete(std::uint32_t folderId);
  static OpenedFilesInDirectoriesMap& ReferenceFor(OpenedFilesInDirectoriesMap* map);

 private:
  std::map<std::uint32_t, OpenFilesSet*> m_sets;
};

class HFSPlusAbstractDirectoryObject : public FileSystemDriver::DirectoryObject {
 public:
  HFSPlusAbstractDirectoryObject(HFSPlusDriver* driver, std::uint32_t folderId)
      : DirectoryObject(driver, folderId), m_hfs(driver), m_folderId(folderId == 0 ? CatalogFile::kRootFolderId : folderId) {}
  virtual void MarkFileAsClosedBy(std::uint32_t id) = 0;
  virtual std::uint32_t FolderID() const = 0;
  HFSPlusDriver* Hfs() const { return m_hfs; }

 protected:
  HFSPlusDriver* m_hfs;
  std::uint32_t m_folderId;
};

class HFSPlusDirectoryObject : public HFSPlusAbstractDirectoryObject {
 public:
  using ustring = FileSystemDriver::ustring;
  using IteratorObject = FileSystemDriver::IteratorObject;
  using FileObject = FileSystemDriver::FileObject;
  using DirectoryObject = FileSystemDriver::DirectoryObject;
  using BackupObject = FileSystemDriver::BackupObject;

  // Id 0 is the root folder. 0x40007 for an id that is no folder, 0x40013
  // when the folder has a directory object already.
  HFSPlusDirectoryObject(HFSPlusDriver* driver, std::uint32_t folderId);
  ~HFSPlusDirectoryObject() override;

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
  void SetUnixPermissions(const ustring& name, unsigned int mode) override;
  void SetUnixOwner(const ustring& name, unsigned int uid, unsigned int gid) override;
  void SetTime(const ustring& name, long long modification, long long creation, long long access) override;
  void CreateDeviceNode(const ustring& name, file_type kind, unsigned int mode, unsigned int major,
                        unsigned int minor) override;
  BackupObject* Backup(IteratorObject* entry, unsigned int flags) override;

  void MarkFileAsClosedBy(std::uint32_t id) override;
  std::uint32_t FolderID() const override { return m_folderId; }

  // The open object of the file record's id, or a new one put in the set.
  HFSPlusFileObject* Open(const unsigned char* record);
  HFSPlusFileObject* FindOpen(std::uint32_t id) const;
  void Register(HFSPlusFileObject* file);
  void SetAccessDate();
  bool CanDelete(const HostString& name);
  // The driver's object of the private data folder, opened on first need;
  // a writable volume without the folder gets one made.
  static HFSPlusDirectoryObject& PrivateDataDirectoryRef(HFSPlusDriver& driver);
  HFSPlusFileObject* OpenIndirectNodeFile(std::uint32_t linkId);
  // The entry's record in this folder, or null when absent.
  const unsigned char* LookupOrNull(const HostString& name);

 private:
  CatalogFile& Catalog() const;
  void RequireWritable() const;
  // The set of the folder's directory object, or null when none is open:
  // such a folder has no open file.
  OpenFilesSet* SetOf(std::uint32_t folderId) const;
  template <class FileChange, class RecordChange>
  void ChangeEntry(const ustring& name, FileChange onFile, RecordChange onRecord);

  OpenFilesSet m_open;
};

// A counted hold on a directory object for as long as something that walks
// or names its entries lives: the driver's cache trims only objects nobody
// holds, so a cursor's folder stays while the cursor does.
class HFSPlusHeldDirectory {
 public:
  explicit HFSPlusHeldDirectory(HFSPlusDirectoryObject* object) noexcept : m_object(object) { m_object->AddRef(); }
  ~HFSPlusHeldDirectory() { m_object->DecRef(); }
  HFSPlusHeldDirectory(const HFSPlusHeldDirectory&) = delete;
  HFSPlusHeldDirectory& operator=(const HFSPlusHeldDirectory&) = delete;
  HFSPlusDirectoryObject* operator->() const noexcept { return m_object; }
  HFSPlusDirectoryObject* get() const noexcept { return m_object; }

 private:
  HFSPlusDirectoryObject* m_object;
};

// Hides the private data folder and the root's journal files; a hard link is
// answered from its iNode file except for its kind and its id. Holds its
// directory object for its whole life.
class HFSPlusIteratorObject : public FileSystemDriver::IteratorObject {
 public:
  HFSPlusIteratorObject(HFSPlusDriver* driver, HFSPlusDirectoryObject* directory);
  HFSPlusIteratorObject(HFSPlusDriver* driver, HFSPlusDirectoryObject* directory, const HostString& name);

  bool Valid() const { return !m_cursor.AtEnd(); }

  bool Next() override;
  the_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  long long Size() override;
  long long SizeOnDisk() override;
  file_type FileType() override;
  long long ModificationTime() override;
  long long StatusChangeTime() override;
  long long CreationTime() override;
  long long AccessTime() override;
  bool IsHidden() override;
  unsigned long long InodeId() override;
  unsigned long long StartSector() override;
  unsigned int UnixPermissions() override;
  unsigned int GetRawSecurity(void*& data) override;
  unsigned int HardLinkCount() override;
  unsigned int OwnerID() override;
  unsigned int GroupID() override;
  unsigned int DeviceMajor() override;
  unsigned int DeviceMinor() override;
  const unsigned short* SymbolicLinkTarget() override;

 private:
  // The current record (0x40002 at the end), and the same resolved through
  // a hard link to its iNode file (copied: a second lookup moves the nodes).
  tHFSPlusCatalogFile Own();
  tHFSPlusCatalogFile Resolved();
  bool SkipHidden();

  HFSPlusDriver* m_driver;
  // Before the cursor: it is taken first and let go last.
  HFSPlusHeldDirectory m_directory;
  HFSPlusDirectoryContent m_content;
  HFSPlusDirectoryItemsIterator m_cursor;
  HostString m_name;
  HostString m_target;
  std::unique_ptr<unsigned char[]> m_security;
};

class HFSPlusFileReference {
 public:
  explicit HFSPlusFileReference(HFSPlusFileObject* object);
  virtual ~HFSPlusFileReference();
  HFSPlusFileReference(const HFSPlusFileReference&) = delete;
  HFSPlusFileReference& operator=(const HFSPlusFileReference&) = delete;
  HFSPlusFileObject* Get() const { return m_object; }

 private:
  HFSPlusFileObject* m_object;
};

class HFSPlusFileObject : public ReferenceCount, public FileSystemDriver::FileObject {
 public:
  // 0x40011 for an id without a record, 0x40007 for a folder.
  HFSPlusFileObject(HFSPlusDriver* driver, HFSPlusAbstractDirectoryObject* directory, std::uint32_t id);
  ~HFSPlusFileObject() override;

  long long Size() override;
  unsigned long long GetSector(long long offset) override;
  void Read(void* buffer, long long offset, unsigned long size, unsigned long& done) override;
  void Write(const void* buffer, long long offset, unsigned long size, unsigned long& done) override;
  void Truncate(long long size) override;
  void SetTime(long long modification, long long creation, long long access) override;
  void SetRawSecurity(const void* data, unsigned int length);
  void SetUnixPermissions(unsigned int mode);
  void SetUnixOwner(unsigned int owner, unsigned int group);
  void Flush() override;
  unsigned char* GetAllocationMap(long long offset, long long length) override;
  FileSystemDriver::BackupObject* Backup(unsigned int flags) override;

  std::uint32_t Id() const { return m_id; }
  bool IsHardlink() const { return m_hardlink; }
  HFSPlusAbstractDirectoryObject* Directory() const { return m_directory; }
  // The object that holds the data: itself, or its iNode file's object.
  HFSPlusFileObject& Target();
  FileContent& Content();
  // The file has just been given a hard link: its record, with its id and
  // data, moved into the private data folder and `linkId` now names it
  // here. Handles held on this object reach the file through the link.
  void BecomeLink(std::uint32_t linkId);

 private:
  std::uint32_t m_id;
  bool m_hardlink = false;
  HFSPlusDriver* m_driver;
  HFSPlusAbstractDirectoryObject* m_directory;
  std::unique_ptr<FileContent> m_content;
  std::unique_ptr<HFSPlusFileReference> m_reference;
};

}  // namespace hfsplus
