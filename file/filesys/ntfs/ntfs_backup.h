#pragma once

// The file-level backup of one NTFS file or directory: a composite of
// sub-objects pulled piece by piece by the framework's backup pump. Before
// each pull the object's kind, chunkSize and alignment say what the next
// piece is and the buffer it needs; a Read that returns 0 has raised the
// size (or finished its sub-object), never left everything as it was. The
// pieces, in order: kind 1 (the attribute word), kind 5 (modification and
// creation time), then one kind-2 chunk of Win32 backup stream records:
// security, reparse data, object id, and the data streams (a sparse or
// compressed one as sparse-block records of its allocated ranges).
//
// Backup flags: 0x1 no security record; 0x2 encrypted files as plain ones
// (no 0x4000 in the attribute word); 0x4 no unnamed data stream.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "file/filesys/driver.h"
#include "file/filesys/ntfs/ntfs_attribute.h"
#include "file/filesys/ntfs/ntfs_objects.h"

namespace ntfs {

constexpr unsigned int kBackupNoSecurity = 0x1;
constexpr unsigned int kBackupPlainEncrypted = 0x2;
constexpr unsigned int kBackupNoUnnamedData = 0x4;

// Win32 backup stream ids and attributes the NTFS backup writes.
constexpr std::uint32_t kStreamData = 1;
constexpr std::uint32_t kStreamSecurity = 3;
constexpr std::uint32_t kStreamAlternateData = 4;
constexpr std::uint32_t kStreamObjectId = 7;
constexpr std::uint32_t kStreamReparse = 8;
constexpr std::uint32_t kStreamSparseBlock = 9;
constexpr std::uint32_t kStreamContainsSecurity = 2;
constexpr std::uint32_t kStreamSparse = 8;

// A producer of pieces of one kind.
class BackupSubObject : public virtual FileSystemDriver::BackupObject {
 public:
  ~BackupSubObject() override;
};

// An ordered list of owned sub-objects; its requirements are those of the
// first one from the current position whose kind is not 0.
class BackupObject : public virtual FileSystemDriver::BackupObject {
 public:
  BackupObject();
  explicit BackupObject(std::unique_ptr<BackupSubObject> first);
  ~BackupObject() override;

  // Adds at the end without re-evaluating (see UpdateRequirements).
  void Append(std::unique_ptr<BackupSubObject> sub);
  unsigned long long Read(void* buffer) override;
  void UpdateRequirements();
  void Clear();

 private:
  using List = std::list<std::unique_ptr<BackupSubObject>>;
  void UpdateRequirements(List::iterator from);

  List m_list;
  List::iterator m_current;
};

class BackupAttributes : public BackupSubObject {
 public:
  BackupAttributes(NTFSFileObject& file, unsigned int flags);
  unsigned long long Read(void* buffer) override;

 private:
  std::uint32_t m_attributes;
};

class BackupFileTimes : public BackupSubObject {
 public:
  // 0x4000D without a readable 48-byte standard information.
  BackupFileTimes(NTFSFileObject& file, unsigned int flags);
  unsigned long long Read(void* buffer) override;

 private:
  std::uint64_t m_modification;
  std::uint64_t m_creation;
};

class BackupSecurity : public BackupSubObject {
 public:
  BackupSecurity(NTFSFileObject& file, unsigned int flags);
  unsigned long long Read(void* buffer) override;

 private:
  NTFSFileObject m_file;
};

class BackupReparse : public BackupSubObject {
 public:
  BackupReparse(NTFSFileObject& file, unsigned int flags);
  unsigned long long Read(void* buffer) override;

 private:
  NTFSFileObject m_file;
  attribute_t m_reparse;
};

class BackupObjectIds : public BackupSubObject {
 public:
  BackupObjectIds(NTFSFileObject& file, unsigned int flags);
  unsigned long long Read(void* buffer) override;

 private:
  NTFSFileObject m_file;
};

// The data streams of a file or the named ones of a directory. The inner
// list is cleared before the attributes it borrows are closed.
class BackupFileData : public BackupSubObject, private ntfs::BackupObject {
 public:
  BackupFileData(NTFSFileObject& file, unsigned int flags);
  ~BackupFileData() override;
  unsigned long long Read(void* buffer) override { return ntfs::BackupObject::Read(buffer); }

 protected:
  BackupFileData(NTFSFileObject& file, unsigned int flags, bool directory);

 private:
  NTFSFileObject m_file;
  std::vector<attribute_t> m_streams;
};

class BackupDirectoryData : public BackupFileData {
 public:
  BackupDirectoryData(NTFSFileObject& file, unsigned int flags);
};

// The raw stream of an encrypted file: not built yet, so these give no
// pieces (kind 0).
class BackupEFSStream : public BackupSubObject {
 public:
  BackupEFSStream(NTFSFileObject& file, unsigned int flags);
  unsigned long long Read(void* buffer) override;
};
class BackupEFSData : public BackupSubObject {
 public:
  BackupEFSData(NTFSFileObject& file, unsigned int flags);
  unsigned long long Read(void* buffer) override;
};

// ":name:$DATA" for a named stream, or for any when `always`; else "".
std::u16string GetDataStreamName(Attribute& attribute, bool always);

// The first five sub-objects of every record's backup.
std::unique_ptr<ntfs::BackupObject> BackupBase(NTFSFileObject& file, unsigned int flags);
// The whole backup of a file, and of a directory.
std::unique_ptr<ntfs::BackupObject> BackupFile(NTFSFileObject& file, unsigned int flags);
std::unique_ptr<ntfs::BackupObject> BackupDirectory(NTFSFileObject& file, unsigned int flags);

}  // namespace ntfs
